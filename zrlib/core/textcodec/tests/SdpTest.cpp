// The SDP codec table: lookups by id, name and static payload type, the G729A rewrite from many
// threads, plug-in tables, codec groups copied, compared and matched in kernel messages.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zrlib/core/textcodec/TextCodec.h"

namespace {

// Checks the codec table by plain lookups and then from eight threads at once, and goes on to run
// the group operations on messages built in memory. Groups prepares that input: Add appends a
// codec group and returns an offset, and At turns the offset into a pointer just before use.
// SdpBuildSlots names the message, and optionally the container, that receives a copied or merged
// group. The plug-in test registers a table that lives on its own stack, so it unregisters it
// before it ends.
TEST(SdpCodecTable, LookupsByIdNameAndPayloadType) {
  EXPECT_EQ(nullptr, SdpRtpCodecLookup(-1));
  EXPECT_EQ(nullptr, SdpRtpCodecLookup(26));
  for (int32_t c = 0; c < 26; ++c) {
    const SdpRtpCodecInfo* row = SdpRtpCodecLookup(c);
    ASSERT_NE(nullptr, row);
    // The G729A row reports the id of G729, so its id differs from its index here.
    if (c != SDP_E_RTP_CODEC_G729A) {
      EXPECT_EQ(c, SdpRtpCodecId(row));
    }
    if (c != SDP_E_RTP_CODEC_DEPRECATED1) {
      EXPECT_EQ(row, SdpRtpCodecByName(row->Name)) << row->Name;
    }
  }
  EXPECT_STREQ("telephone-event", SdpRtpCodecLookup(11)->Name);
  EXPECT_EQ(SDP_E_MEDIA_IMAGE, SdpRtpCodecLookup(SDP_E_RTP_CODEC_T38)->MediaType);
  EXPECT_EQ(SdpRtpCodecLookup(25), SdpRtpCodecByName("OPUS"));
  EXPECT_EQ(SdpRtpCodecLookup(25), SdpRtpCodecByName("opus"));
  EXPECT_EQ(SdpRtpCodecLookup(16), SdpRtpCodecByName("ILBC"));
  EXPECT_EQ(nullptr, SdpRtpCodecByName("X"));
  EXPECT_EQ(nullptr, SdpRtpCodecByName("XXXXXXXXXXXXXXXXXXX"));
  EXPECT_EQ(nullptr, SdpRtpCodecByName(""));

  // Pairs of payload type and expected codec id, where -1 means that the type has no static codec.
  // Two types may share a codec, as 10 and 11 both give 18.
  struct {
    int32_t pt, codec;
  } statics[] = {{0, 0},  {3, 9},  {4, 2},   {8, 1},   {9, 20}, {10, 18}, {11, 18}, {14, 19},
                 {15, 7}, {18, 8}, {26, 12}, {34, 13}, {2, -1}, {35, -1}, {-1, -1}, {96, -1}};
  for (auto& s : statics) EXPECT_EQ(s.codec, SdpStaticPayloadCodec(s.pt)) << s.pt;
}

TEST(SdpCodecTable, G729AReportsG729FromAnyThreadOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        const SdpRtpCodecInfo* row = SdpRtpCodecByName(i % 2 ? "G729A" : "g729a");
        // A failed ASSERT leaves just this lambda, so the other threads still run and are joined.
        ASSERT_EQ(SDP_E_RTP_CODEC_G729, SdpRtpCodecId(row));
        ASSERT_EQ(SDP_E_RTP_CODEC_G729, SdpRtpCodecId(SdpRtpCodecLookup(SDP_E_RTP_CODEC_G729A)));
      }
    });
  for (auto& t : threads) t.join();
}

// A message holding codec groups (SDP_IE_CODEC containers) at top level.
struct Groups {
  KerMess* m = KerMessAlloc(512);
  ~Groups() { KerMessRelease(m); }
  // Offset of a group, stable while the message grows.
  uint32_t Add(int32_t id, int32_t clockRate, const char* fmtp = nullptr) {
    void* g = KerMessAddIe(&m, nullptr, SDP_IE_CODEC, 0);
    SDP_S_CODEC_ATTRIB a{id, SDP_E_MEDIA_AUDIO, 96, -1, clockRate, 1};
    KerMessAddChildIe(&m, &g, &a, SDP_IE_RTP_CODEC_ATTRIB, sizeof a);
    if (fmtp) KerMessAddChildStr(&m, &g, 7, fmtp);
    // Taken after the children are added, because each of those calls may move the message and
    // update g. Both pointers then refer to the same block.
    return uint32_t(static_cast<uint8_t*>(g) - static_cast<uint8_t*>(KerMessFirstIe(m)));
  }
  void* At(uint32_t off) { return static_cast<uint8_t*>(KerMessFirstIe(m)) + off; }
};

TEST(SdpCodecGroups, CompareCopyMatchAndNegotiate) {
  Groups g;
  uint32_t a = g.Add(SDP_E_RTP_CODEC_PCMU, 8000, "x=1");
  uint32_t b = g.Add(SDP_E_RTP_CODEC_PCMA, 8000);
  uint32_t c = g.Add(SDP_E_RTP_CODEC_PCMU, 16000);
  uint32_t d = g.Add(SDP_E_RTP_CODEC_PCMU, 0);
  EXPECT_EQ(0, SdpIeCompare(g.At(a), g.At(a)));
  EXPECT_GT(SdpIeCompare(g.At(a), g.At(b)), 0);  // longer
  EXPECT_EQ(-1, SdpCodecCompare(g.At(a), g.At(b)));
  // The expected value is the difference of the clock rates, -8000, and not merely a negative
  // number.
  EXPECT_EQ(8000 - 16000, SdpCodecCompare(g.At(a), g.At(c)));
  EXPECT_EQ(0, SdpCodecCompare(g.At(a), g.At(d)));  // a clock rate of 0 is not compared

  // Copying a group of the message into the same message: the copy equals its source even though
  // the message moved while it grew.
  Groups out;
  void* container = KerMessAddIe(&out.m, nullptr, 900, 0);
  SdpBuildSlots slots{&out.m, &container};
  void* copy = SdpCodecCopy(&slots, g.At(a));
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(0, SdpIeCompare(copy, g.At(a)));
  SdpBuildSlots top{&g.m, nullptr};
  // At runs again in each pass, since the copy before it may have moved the message and left an
  // older pointer dangling.
  for (int i = 0; i < 20; ++i) ASSERT_NE(nullptr, SdpCodecCopy(&top, g.At(a)));
  void* last = nullptr;
  for (void* ie = KerMessFirstIe(g.m); ie; ie = KerMessNextIe(g.m, ie)) last = ie;
  EXPECT_EQ(0, SdpIeCompare(last, g.At(a)));

  EXPECT_EQ(nullptr, SdpCodecMatch(&slots, g.At(a), g.At(b)));
  void* merged = SdpCodecMatch(&slots, g.At(a), g.At(d));
  ASSERT_NE(nullptr, merged);
  EXPECT_EQ(0, SdpIeCompare(merged, g.At(a)));  // the default merge copies the first group
  EXPECT_EQ(nullptr, SdpCodecNegotiate(&slots, g.At(a), g.At(b)));
  EXPECT_NE(nullptr, SdpCodecNegotiate(&slots, g.At(d), g.At(a)));
}

int Incompatible(void*, void*) {
  return 1;
}

TEST(SdpCodecGroups, PluginTablesReplaceDefaultSlots) {
  SdpCodecFmtpOps opus;
  SdpCodecFmtpOpsInitDefault(&opus);
  EXPECT_EQ(SdpCodecFmtpOpsGet(SDP_E_RTP_CODEC_OPUS)->Merge, opus.Merge);
  // An id outside the table gets the same operations as a codec without a plug-in.
  EXPECT_EQ(SdpCodecFmtpOpsGet(-3), SdpCodecFmtpOpsGet(SDP_E_RTP_CODEC_PCMU));
  opus.Compare = &Incompatible;
  SdpCodecFmtpOpsSet(SDP_E_RTP_CODEC_OPUS, &opus);
  EXPECT_EQ(&opus, SdpCodecFmtpOpsGet(SDP_E_RTP_CODEC_OPUS));
  Groups g;
  // The two groups are identical, so a failing match can come from the replaced Compare alone.
  uint32_t a = g.Add(SDP_E_RTP_CODEC_OPUS, 48000);
  uint32_t b = g.Add(SDP_E_RTP_CODEC_OPUS, 48000);
  SdpBuildSlots top{&g.m, nullptr};
  EXPECT_EQ(nullptr, SdpCodecMatch(&top, g.At(a), g.At(b)));
  // The table is held by address, as the check above shows, so it must be unregistered while opus
  // still exists.
  SdpCodecFmtpOpsSet(SDP_E_RTP_CODEC_OPUS, nullptr);
  EXPECT_NE(nullptr, SdpCodecMatch(&top, g.At(a), g.At(b)));
}

}  // namespace
