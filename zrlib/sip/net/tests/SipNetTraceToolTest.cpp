// zr-sip-net run --trace-dir: the object trace records of the port, a UDP link and a server
// transaction, read back from the trace files with qov-trace-read --hex.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/sip/net/SipNetObjTrace.h"
#include "zrlib/sip/net/tests/SipNetToolProcess.h"
#include "zrlib/sip/syntax/SipSyntaxTypes.h"

namespace {

using sipnettool::Sh;

// Every SIP_STACK_NETITF_OBJECT record of the trace files in dir.
std::vector<SIP_STACK_NETITF_OBJECT_CONTENTS> Records(const std::string& dir) {
  std::vector<SIP_STACK_NETITF_OBJECT_CONTENTS> out;
  // The shell expands the wildcard, so several trace files come back as one text. The records keep
  // the order in which they are printed, and the tests rely on it when they take the first, second
  // or last record of an object.
  std::istringstream text(Sh(std::string(TRACE_READ) + " --hex " + dir + "/trace*.bin"));
  for (std::string line; std::getline(text, line);) {
    size_t at = line.find(" SIP_STACK_NETITF_OBJECT ");
    // The length in this marker has to agree with the size of the contents struct. If the struct
    // grows or shrinks, change the marker with it, or no line matches and the result is empty.
    size_t len = line.find(" len=68 ");
    if (at == std::string::npos || len == std::string::npos) continue;
    // The marker " len=68 " is 8 characters long with its blanks, so the stream starts at the
    // first hex byte.
    std::istringstream bytes(line.substr(len + 8));
    std::vector<uint8_t> raw;
    // Reading stops at the end of the line or at the first word that is not hex; "0a 00" gives the
    // bytes 10 and 0.
    for (unsigned v; bytes >> std::hex >> v;) raw.push_back(uint8_t(v));
    // Only a dump of exactly one struct may reach the memcpy below, which copies as many bytes as
    // were read.
    if (raw.size() != sizeof(SIP_STACK_NETITF_OBJECT_CONTENTS)) continue;
    out.emplace_back();
    memcpy(&out.back(), raw.data(), raw.size());
  }
  return out;
}

// Reads the action bytes of a record as a T. Nothing here checks the choice, so the caller must
// pick the T that belongs to the record's ActionType and, for CREATE, its ObjType. The memcpy
// avoids alignment and aliasing trouble; T must be trivially copyable and no larger than Action.
template <class T>
T ActionOf(const SIP_STACK_NETITF_OBJECT_CONTENTS& r) {
  T v{};
  memcpy(&v, r.Action, sizeof v);
  return v;
}

// Whether one of the records is that action towards that peer.
bool HasPeer(const std::vector<SIP_STACK_NETITF_OBJECT_CONTENTS>& records, int32_t action, int32_t peerType,
             uint32_t peer) {
  for (const auto& r : records) {
    // Decoded before the action is known, so for other kinds of record these bytes mean nothing;
    // the test of ActionType below keeps them from counting.
    auto p = ActionOf<SIP_STACK_NETITF_S_TRACE_OBJ_PEER>(r);
    if (r.ActionType == action && p.ObjType == peerType && p.Handle == peer) return true;
  }
  return false;
}

// Sends one OPTIONS request over UDP, stops the tool and then checks the records by object type.
// The handles tie them together: the transaction names the link, and the link names the
// transaction.
TEST(ObjectTrace, ThePortALinkAndATransactionWriteTheirLives) {
  char pattern[] = "/tmp/sip-net-trace-XXXXXX";
  // mkdtemp writes the unique name over the six X characters, so the pattern must be a writable
  // array and not a string literal.
  std::string dir = mkdtemp(pattern);
  uint16_t port = zrtest::FreeLoopbackPort();
  sipnettool::ToolProcess tool;
  std::string p = std::to_string(port);
  std::string line = tool.Start({"--bind", "127.0.0.1", "--udp", p, "--tcp", p, "--t1", "20", "--close-delay",
                                 "200", "--trace-dir", dir});
  ASSERT_EQ(0u, line.find("ready")) << line;

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is still zero, so the system picks a free one; getsockname then reads it back
  // for the Via header.
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  // Taken before sa is reused as the destination, and in host byte order, as the link record is
  // compared with it below.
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
  // An answer within 5 seconds shows that the request was handled before the tool is stopped; its
  // content is not read.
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
    // The order of the file is kept, so front and back are the first and last records of the type.
    if (r.ObjType == SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_TRANS) trans.push_back(r);
    if (r.ObjType == SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_LINK) link.push_back(r);
  }
  EXPECT_TRUE(portCreated);
  // Guards the three indexes below; further states after READY are allowed.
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

  // The transaction: CREATE with its key, ATTACH to its link, states that follow each other up to
  // -1, DETACH and DESTROY last.
  ASSERT_GE(trans.size(), 6u);
  EXPECT_EQ(SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_CREATE, trans.front().ActionType);
  auto id = ActionOf<SIP_STACK_NETITF_S_TRACE_OBJ_TRANS_ID>(trans.front());
  EXPECT_EQ(SIP_E_MSG_METHOD_OPTIONS, id.Method);
  // The branch is recorded without the z9hG4bK cookie: 40 letters were sent after it and 31 are
  // expected. Building the string from the array needs a terminating zero within it.
  EXPECT_EQ(branch.substr(0, 31), std::string(id.Branch));
  EXPECT_EQ(link[0].Handle, trans.front().TraceAddr.Link);
  EXPECT_EQ(SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_ATTACH, trans[1].ActionType);
  EXPECT_EQ(SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_LINK,
            ActionOf<SIP_STACK_NETITF_S_TRACE_OBJ_PEER>(trans[1]).ObjType);
  EXPECT_EQ(link[0].Handle, ActionOf<SIP_STACK_NETITF_S_TRACE_OBJ_PEER>(trans[1]).Handle);
  EXPECT_EQ(SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_DETACH, trans[trans.size() - 2].ActionType);
  // An attach is written by both sides, so the link must have a record that names the
  // transaction's handle.
  EXPECT_TRUE(HasPeer(link, SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_ATTACH,
                      SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_TRANS, trans[0].Handle));
  // The first state record must leave this state; from then on the variable holds the New value of
  // the previous one.
  int32_t state = SIP_STACK_NETITF_E_TRANS_STATE_UAS_WAIT_REQUEST;
  // Skips the CREATE at the front and the DESTROY at the back; with 6 records, i runs from 1 to 4.
  for (size_t i = 1; i + 1 < trans.size(); ++i) {
    if (trans[i].ActionType == SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_ATTACH ||
        trans[i].ActionType == SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_DETACH)
      continue;
    ASSERT_EQ(SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_STATE, trans[i].ActionType) << i;
    auto s = ActionOf<SIP_STACK_NETITF_S_TRACE_OBJ_STATE>(trans[i]);
    EXPECT_EQ(state, s.Old) << i;
    state = s.New;
  }
  EXPECT_EQ(-1, state);
  EXPECT_EQ(SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_DESTROY, trans.back().ActionType);
  // A failed ASSERT returns before this line, so the trace directory then stays on disk; a failed
  // EXPECT does not prevent the removal.
  Sh("rm -rf '" + dir + "'");
}

// An incoming INVITE answered 486: its dialog writes CREATE with the Call-ID, the state changes of
// each of its parts in order, its attach to the link and its detach (the link writes the other
// side), each part's -1 and DESTROY.
TEST(ObjectTrace, AnIncomingDialogWritesItsLifeAndItsLink) {
  char pattern[] = "/tmp/sip-net-trace-XXXXXX";
  std::string dir = mkdtemp(pattern);
  uint16_t port = zrtest::FreeLoopbackPort();
  sipnettool::ToolProcess tool;
  std::string p = std::to_string(port);
  std::string line = tool.Start({"--bind", "127.0.0.1", "--udp", p, "--tcp", p, "--trace-dir", dir});
  ASSERT_EQ(0u, line.find("ready")) << line;

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  std::string me = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // A Call-ID of 40 characters: the records keep the first 31.
  std::string callId(40, 'c');
  // Shared by the INVITE and its ACK. The ACK of a refusal must carry the same branch as the
  // INVITE to reach the same server transaction.
  std::string head =
      "Via: SIP/2.0/UDP " + me + ";branch=z9hG4bK-dlgtrace\r\nFrom: <sip:a@127.0.0.1>;tag=f\r\n";
  std::string invite =
      "INVITE sip:svc@127.0.0.1 SIP/2.0\r\n" + head + "To: <sip:svc@127.0.0.1>\r\nCall-ID: " + callId +
      "\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\nContact: <sip:a@" + me + ">\r\nContent-Length: 0\r\n\r\n";
  sa.sin_port = htons(port);
  sendto(fd, invite.data(), invite.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  std::string final;
  // Provisional responses may come before the refusal, so up to five datagrams are read, each with
  // its own 5 second wait.
  for (int i = 0; i < 5 && final.empty(); ++i) {
    pollfd pf{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&pf, 1, 5000));
    char buf[4096];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    // recv gives -1 on failure; without the clamp to 0 that would turn into a huge length.
    std::string answer(buf, size_t(std::max<ssize_t>(r, 0)));
    if (answer.find("SIP/2.0 486") == 0) final = answer;
  }
  ASSERT_FALSE(final.empty());
  size_t to = final.find("\r\nTo: ");
  // Cuts out the To line without its line ends: with to at 100 and the next line end at 150, it
  // takes 48 characters from 102. The ACK repeats this line because the response's To carries the
  // tag added by the server.
  std::string toLine = final.substr(to + 2, final.find("\r\n", to + 2) - to - 2);
  std::string ack = "ACK sip:svc@127.0.0.1 SIP/2.0\r\n" + head + toLine + "\r\nCall-ID: " + callId +
                    "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  sendto(fd, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  close(fd);
  // The owner's refusal ends the dialog at once; the stop writes what else still lives.
  EXPECT_EQ("session ended", tool.Line(10000));
  tool.Stop();
  std::vector<SIP_STACK_NETITF_OBJECT_CONTENTS> all = Records(dir);
  std::vector<SIP_STACK_NETITF_OBJECT_CONTENTS> dlg, link;
  for (const auto& r : all) {
    // The range test needs the enum values of the dialog and its parts to stay contiguous, from
    // DLG to DLG_IN_REQ.
    if (r.ObjType >= SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_DLG &&
        r.ObjType <= SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_DLG_IN_REQ)
      dlg.push_back(r);
    if (r.ObjType == SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_LINK) link.push_back(r);
  }
  ASSERT_GE(dlg.size(), 4u);
  EXPECT_EQ(SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_DLG, dlg.front().ObjType);
  EXPECT_EQ(SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_CREATE, dlg.front().ActionType);
  EXPECT_EQ(callId.substr(0, 31),
            std::string(ActionOf<SIP_STACK_NETITF_S_TRACE_OBJ_DLG_ID>(dlg.front()).CallId));
  EXPECT_EQ(dlg.front().Handle, dlg.front().TraceAddr.Dlg);
  EXPECT_EQ(SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_DLG, dlg.back().ObjType);
  EXPECT_EQ(SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_DESTROY, dlg.back().ActionType);
  ASSERT_FALSE(link.empty());
  uint32_t linkHandle = link.front().Handle;
  EXPECT_TRUE(HasPeer(dlg, SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_ATTACH, SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_LINK,
                      linkHandle));
  EXPECT_TRUE(HasPeer(dlg, SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_DETACH, SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_LINK,
                      linkHandle));
  EXPECT_TRUE(HasPeer(link, SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_ATTACH, SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_DLG,
                      dlg.front().Handle));
  EXPECT_TRUE(HasPeer(link, SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_DETACH, SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_DLG,
                      dlg.front().Handle));
  // Each part's states follow each other and end at -1; the dialog itself went through states.
  std::map<int32_t, std::vector<SIP_STACK_NETITF_S_TRACE_OBJ_STATE>> states;
  // Records of different parts may be mixed in the file, so they are grouped by object type before
  // their order is checked.
  for (const auto& r : dlg)
    if (r.ActionType == SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_STATE)
      states[r.ObjType].push_back(ActionOf<SIP_STACK_NETITF_S_TRACE_OBJ_STATE>(r));
  ASSERT_EQ(4u, states.size());
  for (const auto& [part, list] : states) {
    // Starts at the second entry, as each one is compared with its predecessor. A list is created
    // only by a push, so back() below has an element.
    for (size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i - 1].New, list[i].Old) << part << " " << i;
    EXPECT_EQ(-1, list.back().New) << part;
  }
  EXPECT_GE(states[SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_DLG].size(), 2u);
  Sh("rm -rf '" + dir + "'");
}

}  // namespace
