// The fixture of the SDP channel tests: a kernel (for messages), a switch context of the test's own
// with one SDP port made from a profile text, and SDP texts with the parts that change from run to
// run (origin numbers, key values) replaced by stand-ins.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/switch/sdp/SwSdpLeg.h"
#include "zrlib/switch/sdp/tests/SwUdpBlock.h"

// PCMA, PCMU, L16, opus and telephone-event, in that order of preference.
inline const char* kSwSdpProfile =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=QovPro\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 8 0 96 111 101\r\n"
    "a=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:96 L16/8000\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n";

inline NET_S_IP_ADDR SwSdpIp(const char* text) {
  NET_S_IP_ADDR a{};
  NetAddrFromText(&a, text, -1);
  return a;
}

// An offer from 127.0.0.1:4000 with the given media line and attribute lines.
inline std::string SwSdpOffer(const std::string& mline, const std::string& attributes) {
  return "v=0\r\no=peer 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + mline + "\r\n" +
         attributes;
}

// Port n of the program's twenty claimed UDP ports (swudp::ClaimedPorts): the SDP ports take the
// first ten, a second port the others.
inline int SwSdpRtpPort(int n) {
  return swudp::ClaimedPorts(0) + n;
}
inline std::string SwSdpAudioLine(int n) {
  return "m=audio " + std::to_string(SwSdpRtpPort(n)) + " ";
}

// The o= numbers and inline key values replaced, so that two runs compare equal.
inline std::string SwSdpStable(const std::string& text) {
  std::string s = std::regex_replace(text, std::regex("o=- [0-9]+ [0-9]+ "), "o=- ID VERSION ");
  // The golden files were written with the SDP ports at 20000-20009.
  for (int n = 0; n < 10; ++n)
    s = std::regex_replace(s, std::regex(SwSdpAudioLine(n)), "m=audio " + std::to_string(20000 + n) + " ");
  return std::regex_replace(s, std::regex("inline:[A-Za-z0-9+/=]+"), "inline:KEY");
}

inline std::string SwSdpReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SwSdpTest : public ::testing::Test {
 protected:
  SwContext ctx{};
  SwPort* port = nullptr;
  void SetUp() override {
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 1u << 12;
    p.SchedulerThreads = 1;
    KerInit(&p, nullptr);
    KerWaitStarted();
    SwPortsInit(&ctx);
  }
  void TearDown() override {
    SwPortsFree(&ctx);
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
  }
  // The port: flags, 127.0.0.1 with the program's first ten UDP ports, suites.
  SwPort* MakePort(int32_t flags = 27, std::vector<int32_t> suites = {0, 1},
                   const char* profile = kSwSdpProfile,
                   SW2_S_SDP_PORT_ITF_INFO itf = SwSdpLegInterface("127.0.0.1", SwSdpRtpPort(0), SwSdpRtpPort(9))) {
    SwSdpLegConfig cfg;
    cfg.Profile = profile;
    cfg.PortFlags = flags;
    cfg.Interfaces.push_back(itf);
    cfg.Suites = std::move(suites);
    std::string error;
    if (port) SwPortDestroy(port);
    port = SwSdpLegPortCreate(&ctx, cfg, &error);
    EXPECT_NE(port, nullptr) << error;
    return port;
  }
};
