// zr-sip-net run --trace-dir: the object trace records of the port, a UDP link and a server
// transaction, read back from the trace files with qov-trace-read --hex.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "zrlib/sip/net/SipNetObjTrace.h"
#include "zrlib/sip/net/tests/SipNetToolProcess.h"
#include "zrlib/sip/syntax/SipSyntaxTypes.h"

namespace {

using sipnettool::FreePort;
using sipnettool::Sh;

// Every SIP_STACK_NETITF_OBJECT record of the trace files in dir.
std::vector<SIP_STACK_NETITF_OBJECT_CONTENTS> Records(const std::string& dir) {
  std::vector<SIP_STACK_NETITF_OBJECT_CONTENTS> out;
  std::istringstream text(Sh(std::string(TRACE_READ) + " --hex " + dir + "/trace*.bin"));
  for (std::string line; std::getline(text, line);) {
    size_t at = line.find(" SIP_STACK_NETITF_OBJECT ");
    size_t len = line.find(" len=68 ");
    if (at == std::string::npos || len == std::string::npos) continue;
    std::istringstream bytes(line.substr(len + 8));
    std::vector<uint8_t> raw;
    for (unsigned v; bytes >> std::hex >> v;) raw.push_back(uint8_t(v));
    if (raw.size() != sizeof(SIP_STACK_NETITF_OBJECT_CONTENTS)) continue;
    out.emplace_back();
    memcpy(&out.back(), raw.data(), raw.size());
  }
  return out;
}

template <class T>
T ActionOf(const SIP_STACK_NETITF_OBJECT_CONTENTS& r) {
  T v{};
  memcpy(&v, r.Action, sizeof v);
  return v;
}

TEST(ObjectTrace, ThePortALinkAndATransactionWriteTheirLives) {
  char pattern[] = "/tmp/sip-net-trace-XXXXXX";
  std::string dir = mkdtemp(pattern);
  uint16_t port = FreePort();
  sipnettool::ToolProcess tool;
  std::string p = std::to_string(port);
  std::string line = tool.Start({"--bind", "127.0.0.1", "--udp", p, "--tcp", p, "--t1", "20", "--close-delay",
                                 "200", "--trace-dir", dir});
  ASSERT_EQ(0u, line.find("ready")) << line;

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  uint16_t mine = ntohs(sa.sin_port);
  // A branch of 40 characters after the cookie: the record keeps the first 31.
  std::string branch(40, 'b');
  std::string m =
      "OPTIONS sip:svc@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(mine) +
      ";branch=z9hG4bK" + branch +
      "\r\nFrom: <sip:a@127.0.0.1>;tag=f\r\nTo: <sip:svc@127.0.0.1>\r\nCall-ID: tr\r\nCSeq: 1 OPTIONS\r\n"
      "Content-Length: 0\r\n\r\n";
  sa.sin_port = htons(port);
  sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  pollfd pf{fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&pf, 1, 5000));
  close(fd);
  // What still lives when the tool stops ends then, with its last records.
  tool.Stop();
  std::vector<SIP_STACK_NETITF_OBJECT_CONTENTS> all = Records(dir);
  ASSERT_FALSE(all.empty());

  // The port: CREATE, then its states up to READY.
  std::vector<int32_t> portStates;
  bool portCreated = false;
  std::vector<SIP_STACK_NETITF_OBJECT_CONTENTS> trans, link;
  for (const auto& r : all) {
    if (r.ObjType == SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_PORT) {
      portCreated = portCreated || r.ActionType == SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_CREATE;
      if (r.ActionType == SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_STATE)
        portStates.push_back(ActionOf<SIP_STACK_NETITF_S_TRACE_OBJ_STATE>(r).New);
    }
    if (r.ObjType == SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_TRANS) trans.push_back(r);
    if (r.ObjType == SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_LINK) link.push_back(r);
  }
  EXPECT_TRUE(portCreated);
  ASSERT_GE(portStates.size(), 3u);
  EXPECT_EQ(SIP_STACK_NETITF_E_PORT_STATE_WAIT_CFG, portStates[0]);
  EXPECT_EQ(SIP_STACK_NETITF_E_PORT_STATE_ALLOC_RESOURCES, portStates[1]);
  EXPECT_EQ(SIP_STACK_NETITF_E_PORT_STATE_READY, portStates[2]);

  // The link: CREATE with its peer first.
  ASSERT_FALSE(link.empty());
  EXPECT_EQ(SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_CREATE, link[0].ActionType);
  auto addr = ActionOf<SIP_STACK_NETITF_S_TRACE_OBJ_LINK_ADDR>(link[0]);
  EXPECT_EQ(SIP_E_MSG_TRANSPORT_UDP, addr.Transport);
  EXPECT_EQ(mine, addr.PeerAddr.Port);

  // The transaction: CREATE with its key, states that follow each other, -1 and DESTROY last.
  ASSERT_GE(trans.size(), 4u);
  EXPECT_EQ(SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_CREATE, trans.front().ActionType);
  auto id = ActionOf<SIP_STACK_NETITF_S_TRACE_OBJ_TRANS_ID>(trans.front());
  EXPECT_EQ(SIP_E_MSG_METHOD_OPTIONS, id.Method);
  EXPECT_EQ(branch.substr(0, 31), std::string(id.Branch));
  EXPECT_EQ(link[0].Handle, trans.front().TraceAddr.Link);
  int32_t state = SIP_STACK_NETITF_E_TRANS_STATE_UAS_WAIT_REQUEST;
  for (size_t i = 1; i + 1 < trans.size(); ++i) {
    ASSERT_EQ(SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_STATE, trans[i].ActionType) << i;
    auto s = ActionOf<SIP_STACK_NETITF_S_TRACE_OBJ_STATE>(trans[i]);
    EXPECT_EQ(state, s.Old) << i;
    state = s.New;
  }
  EXPECT_EQ(-1, state);
  EXPECT_EQ(SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_DESTROY, trans.back().ActionType);
  Sh("rm -rf '" + dir + "'");
}

}  // namespace
