// zr-sip-net run with a --config file that the test rewrites and has read again (SIGHUP): a new
// UDP port while READY takes the port down and up on the new port (the old one closed), a UDP
// STUN mode without STUN server and a configuration without transports end in ERROR, an
// unchanged configuration changes nothing, and a good one brings the port back.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/sip/net/tests/SipNetToolProcess.h"

namespace {

using sipnettool::Sh;

// Whether the process pid has a UDP socket bound to port. Whether anything at all is bound there
// says nothing of the tool: once a port the test picked is closed, any process on the machine may
// be given it for a socket of its own.
bool UdpBoundBy(pid_t pid, uint16_t port) {
  return Sh("ss -lunpH 'sport = :" + std::to_string(port) + "'").find("pid=" + std::to_string(pid) + ",") !=
         std::string::npos;
}

// The first line of the answer to an OPTIONS on UDP (empty without one within two seconds).
std::string Options(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  std::string via = std::to_string(ntohs(sa.sin_port));
  std::string m =
      "OPTIONS sip:svc@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + via + ";branch=z9hG4bK-cfg" +
      std::to_string(port) +
      "\r\nFrom: <sip:a@127.0.0.1>;tag=f\r\nTo: <sip:svc@127.0.0.1>\r\nCall-ID: cfg\r\nCSeq: 1 OPTIONS\r\n"
      "Content-Length: 0\r\n\r\n";
  sa.sin_port = htons(port);
  sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  pollfd p{fd, POLLIN, 0};
  std::string line;
  if (poll(&p, 1, 2000) == 1) {
    char buf[4096];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    line = std::string(buf, size_t(std::max<ssize_t>(r, 0)));
    line = line.substr(0, line.find("\r\n"));
  }
  close(fd);
  return line;
}

class PortConfig : public ::testing::Test {
 protected:
  sipnettool::ToolProcess tool_;
  std::string file_;

  void SetUp() override {
    char pattern[] = "/tmp/sip-net-cfg-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    file_ = pattern;
  }
  void TearDown() override {
    tool_.Stop();
    unlink(file_.c_str());
  }
  // Replaced whole (written aside, then renamed), so a read the tool is still doing for the last
  // SIGHUP never sees half a file.
  void Write(const std::string& text) {
    std::ofstream(file_ + ".new") << text;
    ASSERT_EQ(0, rename((file_ + ".new").c_str(), file_.c_str()));
  }
  // Writes the configuration, has the tool read it again and returns the next line it prints.
  std::string Reconfigure(const std::string& text) {
    Write(text);
    kill(tool_.Pid, SIGHUP);
    return tool_.Line(20000);
  }
  bool ToolListensOnUdp(uint16_t port) { return UdpBoundBy(tool_.Pid, port); }
};

TEST_F(PortConfig, ANewConfigurationTakesThePortDownAndUpAndErrorsLeaveItDown) {
  uint16_t udp = zrtest::FreeLoopbackPort(), tcp = zrtest::FreeLoopbackPort(), next = zrtest::FreeLoopbackPort();
  ASSERT_TRUE(udp && tcp && next && udp != next && tcp != next);
  std::string base = "tcp=" + std::to_string(tcp) + "\n";
  Write(base + "udp=" + std::to_string(udp) + "\n");
  std::string line = tool_.Start({"--bind", "127.0.0.1", "--config", file_});
  ASSERT_EQ(0u, line.find("ready udp=" + std::to_string(udp))) << line;
  EXPECT_EQ("SIP/2.0 200 OK", Options(udp));

  // A new UDP port: UNREADY, the servers freed, READY again on the new port only.
  EXPECT_EQ("port unready", Reconfigure(base + "udp=" + std::to_string(next) + "\n"));
  EXPECT_EQ("port ready", tool_.Line(20000));
  EXPECT_FALSE(ToolListensOnUdp(udp));
  EXPECT_TRUE(ToolListensOnUdp(next));
  EXPECT_EQ("SIP/2.0 200 OK", Options(next));

  // The same configuration again changes nothing: the next line is the next change's.
  Write(base + "udp=" + std::to_string(next) + "\n");
  kill(tool_.Pid, SIGHUP);
  EXPECT_EQ("port unready", Reconfigure(base + "udp=" + std::to_string(next) + "\nudp-mode=stun\n"));
  EXPECT_EQ("port error STUN_ADDR_MISSING", tool_.Line(20000));
  EXPECT_FALSE(ToolListensOnUdp(next));
  // From ERROR: a STUN server that names no port, TCP in a STUN mode, and no transport at all are
  // no configuration either.
  EXPECT_EQ("port error INVALID_CONFIG", Reconfigure(base + "udp=" + std::to_string(next) +
                                                     "\nudp-mode=stun\nstun-server=stun.example:99999\n"));
  EXPECT_EQ("port error INVALID_CONFIG",
            Reconfigure(base + "udp=" + std::to_string(next) + "\ntcp-mode=stun\n"));
  EXPECT_EQ("port error INVALID_CONFIG", Reconfigure("udp=0\ntcp=0\n"));
  // A good configuration brings the port back.
  EXPECT_EQ("port ready", Reconfigure(base + "udp=" + std::to_string(udp) + "\n"));
  EXPECT_EQ("SIP/2.0 200 OK", Options(udp));
}

}  // namespace
