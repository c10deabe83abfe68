// The set-up of the tests of real SDP legs: the "SW" thread with its RTP element groups opened
// through the resource manager (the socket provider's UDP element, the media engine's RTP, codec and
// processing elements, the AV matrix, and the elements a test adds), the doubles of its database and
// call-processing sides and a client, one SDP port on ten free loopback ports; and the small readers
// of the switch's answers those tests share.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/pbx/MediaPbxApElement.h"
#include "zrlib/media/rtp/MediaCodecElement.h"
#include "zrlib/media/rtp/MediaG711.h"
#include "zrlib/media/rtp/RtpElement.h"
#include "zrlib/media/rtp/tests/ElementProvider.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/net/net/tests/FakeNet.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/rtp/SwRtpMediumClass.h"
#include "zrlib/switch/sdp/SwSdpLeg.h"
#include "zrlib/switch/sdp/tests/SwSdpFixture.h"
#include "zrlib/switch/sdp/tests/SwUdpBlock.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwThread.h"

namespace swrtptest {

using swudp::Bindable;
using swudp::ClaimedPorts;

// Once ready, the socket provider opens its own STUN-response socket through the resource manager,
// a few turns later. Tests that count the providers' transports against a baseline wait for it
// first: opened after the baseline, it would count as a transport the test left behind. Called before
// anything else opens a transport, when it can be the only one.
inline bool WaitForTheSocketProvidersOwnSocket() {
  return Eventually([] { return StrmPvdTransLiveCount() >= 1; }, strmtest::kWaitMs);
}
// The program's twenty claimed ports (swudp::ClaimedPorts): the first ten are the SDP port's
// (FreeRange), the others its peers' (FreeUdpPort).
inline int FreeRange(int first) {
  return ClaimedPorts(first);
}
// A UDP port on loopback for a peer: the next free one of the program's ten peer ports, in turn.
inline uint32_t FreeUdpPort() {
  static int next = 0;
  const int base = ClaimedPorts(0);
  for (int i = 0; base && i < 10; ++i) {
    const int port = base + 10 + next;
    next = (next + 1) % 10;
    if (Bindable(port)) return uint32_t(port);
  }
  return 0;
}
inline int32_t Cause(KerMess* m) {
  auto* c = static_cast<IE_S_CAUSE*>(KerMessFindIe(m, CP_IE_CAUSE));
  return c ? c->Value : 0;
}
// The upstream id of the message's own channel, or -1.
inline int32_t OwnId(KerMess* m) {
  auto* o = static_cast<SW_S_CHANNEL*>(KerMessFindIe(m, SW_IE_OWN_CHANNEL));
  return o ? o->Upstream : -1;
}
// The RTP port of the answer's audio (or video) line, or 0.
inline int AnswerPort(KerMess* ind, const std::string& media = "audio") {
  void* info = ind ? KerMessFindIe(ind, SW_IE_CHANNEL_INFO) : nullptr;
  std::string answer = info ? SwSdpText(KerIeFindChild(info, SDP_IE_SESSION)) : "";
  size_t at = answer.find("m=" + media + " ");
  return at == std::string::npos ? 0 : atoi(answer.c_str() + at + 3 + media.size());
}

}  // namespace swrtptest

namespace strmtest {

class SwRtpLegTest : public ::testing::Test {
 protected:
  // firstPort: where this program looks for its ten ports; more: element types beside the
  // transcoding ones.
  explicit SwRtpLegTest(int firstPort, std::vector<MediaElementType> more = {})
      : pvd_("MediaPvd", Types(std::move(more))), firstPort_(firstPort) {}

  KER_T_HANDLE rm_ = 0, sw_ = 0, sock_ = 0;
  RmInitBlock rmInit_{};
  char rmName_[64];
  ElementProvider pvd_;
  pstest::Double db_, cp_, client_;
  int base_ = 0;
  static constexpr int32_t kAddr = 4097;

  // A test's own modules, registered after the SDP channels and their RTP groups, before the
  // kernel starts.
  virtual void Register() {}
  // A test's own threads, started after the database and call-processing doubles, before the
  // switch thread.
  virtual void StartBeforeSwitch() {}

  void SetUp() override {
    base_ = swrtptest::FreeRange(firstPort_);
    ASSERT_GT(base_, 0);
    SwSdpChannelRegister();
    SwRtpRegisterMediumClasses();
    Register();
    NetPvdCollectors collectors = NetLinuxCollectors();
    NetPvdSetCollectors(&collectors);
    KerStartParams p = TestParams(4, 12);
    p.InitHook = RegisterProviderState;
    KerInit(&p, nullptr);
    KerWaitStarted();
    ASSERT_TRUE(Eventually([] { return NetPvdStateGet() && NetPvdLocalAddrNext(NetPvdStateGet(), nullptr); },
                           kWaitMs));
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit_, rmName_, "QovTest");
    rm_ = KerThreadCreate(&d);
    ASSERT_GT(rm_, 0);
    NetDnsThreadDesc(&d);
    ASSERT_GT(KerThreadCreate(&d), 0);
    NetPvdSockThreadDesc(&d);
    sock_ = KerThreadCreate(&d);
    ASSERT_GT(sock_, 0);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(sock_) != 0; }, kWaitMs));
    ASSERT_TRUE(swrtptest::WaitForTheSocketProvidersOwnSocket());
    pvd_.Start(rm_);
    db_.typeId = 26;
    cp_.typeId = 34;
    ASSERT_GT(db_.Start("SwDb"), 0);
    ASSERT_GT(cp_.Start("SwCp"), 0);
    StartBeforeSwitch();
    if (HasFatalFailure()) return;
    SwThreadDescInit(&d);
    sw_ = KerThreadCreate(&d);
    ASSERT_GT(sw_, 0);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(sw_) == 1; }, kWaitMs));
    ASSERT_GT(client_.Start("SwClient"), 0);
  }
  void TearDown() override {
    pvd_.Stop();
    StopKernel();
    NetPvdSetCollectors(nullptr);
    SwChannelSetSdpClass(nullptr);
    SwSdpChannelSetMediumClass(SW_MEDIA_AUDIO, nullptr);
    SwSdpChannelSetMediumClass(SW_MEDIA_VIDEO, nullptr);
  }
  void Send(KerMess* m) { KerMessSendFrom(m, sw_, client_.handle); }
  KerMess* Nth(int id, size_t n, uint16_t group = KER_MESS_GROUP_SW) {
    if (!client_.WaitCount(group, id, n)) return nullptr;
    return client_.Of(group, id)[n - 1];
  }
  // The SDP port at kAddr on the ten ports from base_, with the fixture's profile unless given.
  void Port(int32_t addrMode = NET_PUBLIC_ADDR_NONE, int32_t flags = 27,
            const char* profile = kSwSdpProfile) {
    SwSdpLegConfig cfg;
    cfg.Profile = profile;
    cfg.PortFlags = flags;
    cfg.VirtAddr = kAddr;
    cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", base_, base_ + 9));
    cfg.Interfaces.back().AddrMode = addrMode;
    std::string error;
    KerMess* m = SwSdpLegPortUpdateReq(cfg, client_.handle, &error);
    ASSERT_NE(m, nullptr) << error;
    Send(m);
  }

 private:
  static std::vector<MediaElementType> Types(std::vector<MediaElementType> more) {
    std::vector<MediaElementType> types = {{CDRI_E_TYPE_MEDIA_RTP, RtpFactoryCreate},
                                           {CDRI_E_TYPE_MEDIA_AUDIO_CODEC, MediaCodecFactoryCreate},
                                           {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW, MediaG711Factory},
                                           {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ALAW, MediaG711Factory},
                                           {CDRI_E_TYPE_MEDIA_PBX_AP, MediaApCreate},
                                           {CDRI_E_TYPE_MEDIA_AV_MATRIX, MediaAvMatrixCreate}};
    types.insert(types.end(), more.begin(), more.end());
    return types;
  }
  int firstPort_;
};

}  // namespace strmtest
