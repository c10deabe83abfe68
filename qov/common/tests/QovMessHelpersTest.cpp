/*
 * Checks the message and configuration helpers without a database: packet sizes per audio coding,
 * stream defaults, config comparison, the record container inside a kernel message, and event
 * keys. The record tests build a container, through the helpers or by hand with the kernel's IE
 * calls, and then look items up or add more. Some overwrite length fields on purpose to see that
 * lookup and adding stop at a bad length. Adding can move the message, so the helpers take the
 * address of the message pointer, and item pointers from before an add may be stale after it.
 */
#include "qov/common/QovMessHelpers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/db/db/DbTypes.h"

namespace {

struct PacketCase {
  const char* name;
  int32_t coding;
  int32_t rate;
  // In units of 100 ns: 200000 is 20 ms, which at 8000 Hz gives the 160 samples of the first case.
  int64_t packetTime;
  int32_t samples;
};

class PacketSamples : public testing::TestWithParam<PacketCase> {};

// A message released at the end of the test.
struct Mess {
  // Small on purpose, so that a large item forces the message to move. The helpers update m
  // through its address, and the destructor releases whichever message m points to by then.
  KerMess* m = KerMessAlloc(64);
  ~Mess() { KerMessRelease(m); }
};

}  // namespace

TEST_P(PacketSamples, FollowTheCoding) {
  const PacketCase& c = GetParam();
  MEDIA_S_AUDIO_CODEC_FORMAT f{};
  f.Coding = c.coding;
  f.Base.SampleRate = c.rate;
  // The call returns the sample count and also writes PacketTime into the format, so it has to
  // come before the next check.
  EXPECT_EQ(QovCodecFormatPacketSamples(&f), c.samples);
  EXPECT_EQ(f.PacketTime, c.packetTime);
}

// MP2, MP3 and AAC have a fixed 1152 samples per packet, so their time follows from the rate: 1152
// * 10000000 / rate. At 48000 Hz that is 240000 (24 ms), at 44100 Hz 261224 after integer
// division. The other codings have a fixed time, and the samples follow from the rate.
INSTANTIATE_TEST_SUITE_P(
    Codings, PacketSamples,
    testing::Values(PacketCase{"G711At8000", MEDIA_E_AUDIO_CODING_G711_ULAW, 8000, 200000, 160},
                    PacketCase{"G722At16000", MEDIA_E_AUDIO_CODING_G722, 16000, 200000, 320},
                    PacketCase{"OpusAt48000", MEDIA_E_AUDIO_CODING_OPUS, 48000, 100000, 480},
                    PacketCase{"PcmAt44100", MEDIA_E_AUDIO_CODING_PCM, 44100, 100000, 441},
                    PacketCase{"Mp3At44100", MEDIA_E_AUDIO_CODING_MP3, 44100, 11520000000 / 44100, 1152},
                    PacketCase{"AacAt48000", MEDIA_E_AUDIO_CODING_AAC, 48000, 240000, 1152},
                    PacketCase{"Mp3AtRate0CountsAs48000", MEDIA_E_AUDIO_CODING_MP3, 0, 240000, 1152},
                    PacketCase{"Mp2AtNegativeRate", MEDIA_E_AUDIO_CODING_MP2, -5, 240000, 1152},
                    // 11520000000 / 1 does not fit 32 bits: it is truncated as the stored field is.
                    PacketCase{"Mp3At1HzTruncated", MEDIA_E_AUDIO_CODING_MP3, 1,
                               int64_t(uint32_t(11520000000)), 1152}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QovSinkStreamConfig, DefaultsAreOpusStereoAndLeaveTheRest) {
  DRUMLT_S_SINK_STREAM_CONFIG c;
  // The fill pattern tells fields that the init writes from those it leaves alone: an untouched
  // 32-bit field still reads 0x5A5A5A5A afterwards.
  memset(&c, 0x5A, sizeof c);
  QovSinkStreamConfigInit(&c);
  EXPECT_EQ(c.Format.Base.SampleFormat, 1);
  EXPECT_EQ(c.Format.Base.ChannelLayout, 1);
  EXPECT_EQ(c.Format.Base.SampleRate, 48000);
  EXPECT_EQ(c.Format.Coding, MEDIA_E_AUDIO_CODING_OPUS);
  EXPECT_EQ(c.Format.BitRate, 192000);
  EXPECT_EQ(c.Format.PacketTime, 100000);
  EXPECT_EQ(c.PacketSamples, 480);
  EXPECT_EQ(c.PayloadType, -1);
  EXPECT_EQ(c.Latency, -1);
  EXPECT_EQ(c.LightId, -1);
  EXPECT_EQ(c.Stats, 0);
  EXPECT_EQ(c.Flags, 0u);
  EXPECT_EQ(c.TargetAddr.Port, 0u);
  EXPECT_EQ(c.OriginAddr.Port, 0u);
  EXPECT_EQ(c.OriginAddr.Ip.Version, 0u);
  EXPECT_EQ(c.Name[0], 0);
  EXPECT_EQ(c.DropoutTout, 0x5A5A5A5A);
  EXPECT_EQ(c.TargetAddr.Ip.Version, 0x5A5A5A5Au);
}

TEST(QovConfigCompare, ReturnsTheFirstUnequalDifference) {
  DRUMLT_S_EQ_CONFIG a{1, 10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 5}}, b = a;
  EXPECT_EQ(QovEqConfigCompare(&a, &b), 0);
  b.Band[9] = -3;
  // The result is the first differing field of a minus that of b: 5 - (-3) = 8.
  EXPECT_EQ(QovEqConfigCompare(&a, &b), 8);
  b.Enable = 0;
  // Band[9] still differs, so getting 1 - 0 = 1 shows that Enable is compared before the bands.
  EXPECT_EQ(QovEqConfigCompare(&a, &b), 1);
  DRUMLT_S_DISPLAY_CONFIG d{}, e{};
  e.BrightMax = 100;
  EXPECT_EQ(QovDisplayConfigCompare(&d, &e), -100);
  // The subtraction wraps as unsigned 32-bit: INT32_MIN - 1 reads as INT32_MAX.
  d.Enable = INT32_MIN;
  e.Enable = 1;
  // BrightMax still differs by -100 here, so this result also shows that Enable is compared first.
  EXPECT_EQ(QovDisplayConfigCompare(&d, &e), INT32_MAX);
}

TEST(QovRecord, AddingTwiceReturnsTheSameItemAndAddsNothing) {
  Mess h;
  void* container = nullptr;
  auto* a = static_cast<int32_t*>(QovRecordAddItem(&h.m, &container, 7, 12));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a[0] | a[1] | a[2], 0);
  a[1] = 42;
  uint32_t len = h.m->Len;
  // Asks for 40 bytes under an id that already has 12: the existing item comes back with its old
  // length and content, so a caller must not count on the size it asked for.
  auto* again = static_cast<int32_t*>(QovRecordAddItem(&h.m, &container, 7, 40));
  EXPECT_EQ(again[1], 42);
  EXPECT_EQ(h.m->Len, len);
  EXPECT_EQ(KerIeHeader(again)->Len, 12);
  // A second item grows the container, also when the message has to move.
  auto* big = QovRecordAddItem(&h.m, &container, 8, 4000);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(KerIeHeader(container)->Len, int32_t(KerIePadded(12) + KerIePadded(4000)));
  EXPECT_EQ(QovRecordFindItem(h.m, 8), big);
  // Looked up afresh, because the 4000-byte item may have moved the message and left a and again
  // pointing into the old one.
  EXPECT_EQ(static_cast<int32_t*>(QovRecordFindItem(h.m, 7))[1], 42);
  EXPECT_EQ(QovRecordFindItem(h.m, 9), nullptr);
}

TEST(QovRecord, FindsTheContainerOfAMessageBuiltElsewhere) {
  Mess h;
  KerMessAddIe(&h.m, nullptr, 5, 4);
  void* c = KerMessAddIe(&h.m, nullptr, DRUMLT_IE_QOV_RECORD, 0);
  int32_t v = 9;
  KerMessAddChildIe(&h.m, &c, &v, 3, sizeof v);
  // Starting from null makes the helper search the message for the container, past the unrelated
  // IE 5, and hand it back through this pointer.
  void* container = nullptr;
  auto* found = static_cast<int32_t*>(QovRecordAddItem(&h.m, &container, 3, 4));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, 9);
  EXPECT_EQ(container, c);
}

TEST(QovRecord, AContainerThatIsNotLastGetsNothingAdded) {
  Mess h;
  void* container = nullptr;
  ASSERT_NE(QovRecordAddItem(&h.m, &container, 1, 4), nullptr);
  // With IE 77 behind it the container cannot grow in place, so the add is refused and both
  // lengths stay as they were. Lookup still works.
  KerMessAddIe(&h.m, nullptr, 77, 8);
  uint32_t len = h.m->Len;
  int32_t containerLen = KerIeHeader(container)->Len;
  EXPECT_EQ(QovRecordAddItem(&h.m, &container, 2, 4), nullptr);
  EXPECT_EQ(h.m->Len, len);
  EXPECT_EQ(KerIeHeader(container)->Len, containerLen);
  EXPECT_NE(QovRecordFindItem(h.m, 1), nullptr);
}

TEST(QovRecord, FindGivesNoneForLengthsPastTheContainerOrMessage) {
  Mess h;
  void* c = KerMessAddIe(&h.m, nullptr, DRUMLT_IE_QOV_RECORD, 0);
  int32_t v = 1;
  KerMessAddChildIe(&h.m, &c, &v, 3, sizeof v);
  KerMessAddChildIe(&h.m, &c, &v, 4, sizeof v);
  ASSERT_NE(QovRecordFindItem(h.m, 4), nullptr);
  // The first sub-IE claims more than its container holds.
  auto* sub = reinterpret_cast<TIEHeader*>(static_cast<uint8_t*>(c));
  sub->Len = 1000;
  EXPECT_EQ(QovRecordFindItem(h.m, 3), nullptr);
  // Item 4 is itself intact, but the walk has to step over item 3 to reach it and stops at the bad
  // length.
  EXPECT_EQ(QovRecordFindItem(h.m, 4), nullptr);
  sub->Len = -8;
  EXPECT_EQ(QovRecordFindItem(h.m, 4), nullptr);
  // Restores the true length, so that the next checks fail on the container's length alone.
  sub->Len = 4;
  // The container claims more than the message holds.
  KerIeHeader(c)->Len = 4096;
  EXPECT_EQ(QovRecordFindItem(h.m, 3), nullptr);
  EXPECT_EQ(QovRecordFindItem(nullptr, 3), nullptr);
}

TEST(QovEventKey, StampsShareTheStateCounterSequence) {
  Mess h;
  uint32_t before = *static_cast<uint32_t*>(KerMessAddStateCounter(&h.m));
  auto* key = static_cast<DBITF_S_EVENT_KEY*>(QovAppendEventKey(&h.m, 17));
  uint32_t after = *static_cast<uint32_t*>(KerMessAddStateCounter(&h.m));
  // Also shows that the second counter did not move the message, so key can still be read below.
  EXPECT_EQ(key, KerMessFindIe(h.m, DBITF_IE_EVENT_KEY));
  EXPECT_EQ(KerIeHeader(key)->Len, 24);
  EXPECT_EQ(key->PrimaryKey, 17);
  EXPECT_EQ(key->PrimaryKey64, 0);
  EXPECT_EQ(key->Tc, 0);
  // The key takes the one stamp between the two counters. Stamps have 29 bits, so 0x1FFFFFFF is
  // followed by 0.
  EXPECT_EQ(uint32_t(key->ParInt), (before + 1) & 0x1FFFFFFF);
  EXPECT_EQ(after, (before + 2) & 0x1FFFFFFF);
}

TEST(QovRecord, ABrokenContainerGetsNothingAdded) {
  Mess h;
  void* c = KerMessAddIe(&h.m, nullptr, DRUMLT_IE_QOV_RECORD, 0);
  int32_t v = 1;
  KerMessAddChildIe(&h.m, &c, &v, 3, sizeof v);
  reinterpret_cast<TIEHeader*>(static_cast<uint8_t*>(c))->Len = 100000;  // runs past the container
  uint32_t len = h.m->Len;
  // Null again, so the helper finds the container by itself and must notice the bad item length
  // before it appends anything.
  void* container = nullptr;
  EXPECT_EQ(QovRecordAddItem(&h.m, &container, 4, 4), nullptr);
  EXPECT_EQ(h.m->Len, len);
}
