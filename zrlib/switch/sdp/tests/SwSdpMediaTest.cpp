// The switch core's medium of an SDP channel: the transcoding flags the port gives it from the
// moment it is made, and the SDP part's stream records in the channel's two states.
#include "zrlib/switch/sdp/SwSdpMedium.h"
#include "zrlib/switch/sdp/tests/SwSdpFixture.h"

namespace {

const SwChannelClass kBare{};
const SwMediaOps kOps{nullptr, nullptr};

class SwSdpMediaTest : public SwSdpTest {
 protected:
  void SetUp() override {
    SwSdpTest::SetUp();
    SwChannelsInit(&ctx);
  }
  void TearDown() override {
    SwChannelsFree(&ctx);
    SwSdpTest::TearDown();
  }
};

TEST_F(SwSdpMediaTest, TheCoreMediumCarriesThePortsTranscodingFlagsFromItsFirstMoment) {
  constexpr uint32_t EN = SW2_CHANNEL_MEDIA_TRANS_EN, EXPL = SW2_CHANNEL_MEDIA_TRANS_EXPL,
                     RTP = SW2_CHANNEL_MEDIA_TRANS_EXPL_RTP;
  struct Case {
    const char* name;
    int32_t portFlags;
    int32_t type;
    uint32_t full, net;
  } cases[] = {
      {"audio, no transcoding", 16, SW_MEDIA_AUDIO, EN, EN},
      {"video, no transcoding", 16, SW_MEDIA_VIDEO, 0, EN},
      {"audio, full", MEDIA_RTP_PORT_FLAG_FULL_TRANSCODING, SW_MEDIA_AUDIO, EN | EXPL, EN},
      {"video, full goes to the network flags", MEDIA_RTP_PORT_FLAG_FULL_TRANSCODING, SW_MEDIA_VIDEO, 0,
       EN | EXPL},
      {"audio, network", MEDIA_RTP_PORT_FLAG_NET_TRANSCODING, SW_MEDIA_AUDIO, EN, EN | EXPL},
      {"full wins over network", MEDIA_RTP_PORT_FLAG_FULL_TRANSCODING | MEDIA_RTP_PORT_FLAG_NET_TRANSCODING,
       SW_MEDIA_AUDIO, EN | EXPL, EN},
      {"default flags 27: full with the RTP relay", 27, SW_MEDIA_AUDIO, EN | EXPL, EN | RTP},
      {"text, network with the RTP relay",
       MEDIA_RTP_PORT_FLAG_NET_TRANSCODING | MEDIA_RTP_PORT_FLAG_RTP_TRANSCODING, SW_MEDIA_TEXT, 0,
       EN | EXPL | RTP},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SwPort* p = MakePort(k.portFlags);
    SwSdpState active, pending;
    SwSdpStateInit(&active, &ctx, p);
    SwSdpStateInit(&pending, &ctx, p);
    SwSdpMedium m;
    SwSdpMediumInit(&m, k.type, &active, &pending, k.portFlags);
    SwChannelSpec spec{0, -1, nullptr, &kBare, &ctx, p, nullptr};
    SwChannel* ch = SwChannelCreate(&spec);
    SwChannelMedia* b = SwSdpMediaInit(&m, &kOps, ch);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ch->Media[k.type], b);
    EXPECT_EQ(b->FullTransFlags, k.full);
    EXPECT_EQ(b->NetTransFlags, k.net);
    int32_t slot = SdpMediaToMediaType(k.type);
    EXPECT_EQ(active.Streams[slot], &m.Active);
    EXPECT_EQ(pending.Streams[slot], &m.Pending);
    EXPECT_EQ(m.Active.FullTrans, k.full);
    EXPECT_EQ(m.Pending.NetTrans, k.net);
    // A second call keeps the medium the core has (its streams may carry connections by then).
    b->FullTransFlags |= SW2_CHANNEL_MEDIA_TRANS_ACTIVE;
    EXPECT_EQ(SwSdpMediaInit(&m, &kOps, ch), b);
    EXPECT_TRUE(b->FullTransFlags & SW2_CHANNEL_MEDIA_TRANS_ACTIVE);
    // A slot that holds a medium of another class is not taken over.
    const SwMediaOps other{nullptr, nullptr};
    EXPECT_EQ(SwSdpMediaInit(&m, &other, ch), nullptr);
    SwSdpMediumRelease(&m);
    EXPECT_EQ(active.Streams[slot], nullptr);
    SwChannelDropOwner(ch);
    SwSdpStateReset(&active);
    SwSdpStateReset(&pending);
  }
}

}  // namespace
