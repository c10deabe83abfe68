// The cache's profile rows, text configuration, sink stream configuration and the higher-stream
// check; the record also as a kernel module.
#include "qov/cache/QovCache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <shared_mutex>

#include "qov/cache/tests/QovPropFixture.h"

using namespace qovtest;

namespace {

// Duration is derived from the id (id 9 gives 90), so a reader of an encoded message can tell
// whether each profile body travelled with its own id. Name may be null.
QovLightProfileDbRow Light(int32_t id, const char* name, int32_t type) {
  QovLightProfileDbRow r{};
  r.Id = id;
  r.Name = name;
  r.Profile.Type = type;
  r.Profile.Duration = id * 10;
  return r;
}

// Owns one kernel message. The append calls take the address of m, so the destructor releases
// whatever m points to by then; a copy of this struct would release the same message twice.
struct Mess {
  KerMess* m = KerMessAlloc(64);
  ~Mess() { KerMessRelease(m); }
};

class Cache : public PropGraph {
 protected:
  // The three ids come back in the order monitoring, paging, talkback; only the second is wanted
  // here.
  int32_t PagingLight() {
    int32_t m, p, t;
    QovCacheWellKnownLights(&cache, &m, &p, &t);
    return p;
  }
  // Finds the row or creates it, both under StreamLock, so a second call with the same key only
  // moves the existing stream to another status.
  void Stream(DRUMLT_S_QOV_STREAM_KEY k, int32_t status) {
    std::lock_guard g(cache.StreamLock);
    QovCacheStreamRow* row = QovCacheStreamFind(&cache, k);
    if (!row) row = QovCacheStreamCreate(&cache, k);
    row->Status = status;
    row->Format.Coding = MEDIA_E_AUDIO_CODING_G711_ALAW;
    row->Format.Base.SampleRate = 8000;
    row->TargetPort = 5004;
    row->PeerSourceId = 12;
    snprintf(row->McastGroup, sizeof row->McastGroup, "239.1.2.3");
  }
};

}  // namespace

// A refresh needs a number equal to or above the stored one. After 10 is stored, the 32000 bit
// rate is refused with number 9 and accepted with 10. A drop is ordered too: 9 leaves the row in
// place and returns 0, while 11 removes it.
TEST_F(Cache, ProfilesRefreshOnlyWithNotOlderNumbers) {
  QovAudioProfileDbRow a{3, 1, "Voice", MEDIA_E_AUDIO_CODING_OPUS, 64000, 48000, 1, 1};
  QovCacheAudioProfileUpdate(&cache, &a, 10);
  a.BitRate = 32000;
  QovCacheAudioProfileUpdate(&cache, &a, 9);
  MEDIA_S_AUDIO_CODEC_FORMAT f;
  ASSERT_EQ(QovCacheAudioProfileFind(&cache, 3, &f), 1);
  EXPECT_EQ(f.BitRate, 64000);
  EXPECT_EQ(f.PacketTime, -1);
  EXPECT_EQ(f.Coding, MEDIA_E_AUDIO_CODING_OPUS);
  QovCacheAudioProfileUpdate(&cache, &a, 10);
  ASSERT_EQ(QovCacheAudioProfileFind(&cache, 3, &f), 1);
  EXPECT_EQ(f.BitRate, 32000);
  EXPECT_EQ(QovCacheAudioProfileDrop(&cache, 3, 9), 0);
  EXPECT_EQ(QovCacheAudioProfileDrop(&cache, 3, 11), 1);
  EXPECT_EQ(QovCacheAudioProfileFind(&cache, 3, &f), 0);

  QovEqProfileDbRow e{4, 1, "Flat", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
  QovCacheEqProfileUpdate(&cache, &e, 1);
  DRUMLT_S_EQ_CONFIG eq;
  ASSERT_EQ(QovCacheEqProfileFind(&cache, 4, &eq), 1);
  // The row carries only its ten band values; the enable flag and the band count are filled in by
  // the cache.
  EXPECT_EQ(eq.Enable, 1);
  EXPECT_EQ(eq.Number, 10);
  EXPECT_EQ(eq.Band[9], 10);
  EXPECT_EQ(QovCacheEqProfileFind(&cache, 5, &eq), 0);
}

// The remembered id follows the later of two matching updates, so 2 replaces 1. A name in another
// case or a profile of the signaling type leaves it alone.
TEST_F(Cache, WellKnownLightIdsComeOnlyFromAudioProfilesWithTheExactNameAndStay) {
  EXPECT_EQ(PagingLight(), -1);
  auto a = Light(1, "Paging", DRUMLT_E_QOV_LIGHT_PROFILE_TYPE_AUDIO);
  auto b = Light(2, "Paging", DRUMLT_E_QOV_LIGHT_PROFILE_TYPE_AUDIO);
  QovCacheLightProfileUpdate(&cache, &a, 1);
  QovCacheLightProfileUpdate(&cache, &b, 1);
  EXPECT_EQ(PagingLight(), 2);
  auto lower = Light(3, "paging", DRUMLT_E_QOV_LIGHT_PROFILE_TYPE_AUDIO);
  auto signal = Light(4, "Paging", DRUMLT_E_QOV_LIGHT_PROFILE_TYPE_SIGNALING);
  QovCacheLightProfileUpdate(&cache, &lower, 1);
  QovCacheLightProfileUpdate(&cache, &signal, 1);
  EXPECT_EQ(PagingLight(), 2);
  // Neither renaming the remembered profile nor dropping it clears the id, so callers can still be
  // given the id of a row that is gone.
  b.Name = "Renamed";
  QovCacheLightProfileUpdate(&cache, &b, 2);
  QovCacheLightProfileDrop(&cache, 2, 3);
  EXPECT_EQ(PagingLight(), 2);
  auto m = Light(5, "Monitoring", 0), t = Light(6, "Talkback", 0);
  QovCacheLightProfileUpdate(&cache, &m, 1);
  QovCacheLightProfileUpdate(&cache, &t, 1);
  int32_t mon, pag, talk;
  QovCacheWellKnownLights(&cache, &mon, &pag, &talk);
  EXPECT_EQ(mon, 5);
  EXPECT_EQ(talk, 6);
}

// The rows go in as 9, 2, 5 and must come out as 2, 5, 9.
TEST_F(Cache, LightProfilesAppendInIdOrderInsideBothContainers) {
  auto b = Light(9, "Beta", 0), a = Light(2, "Alpha", 0), n = Light(5, nullptr, 0);
  for (auto* r : {&b, &a, &n}) QovCacheLightProfileUpdate(&cache, r, 1);
  Mess h;
  void* outer = KerMessAddIe(&h.m, nullptr, 1, 0);
  void* inner = KerMessAddChildIe(&h.m, &outer, nullptr, 2, 0);
  EXPECT_EQ(QovCacheLightProfilesAppend(&cache, &h.m, &outer, &inner), 0);
  std::vector<std::pair<int32_t, std::string>> seen;
  for (void* ie = KerIeFindChild(inner, DRUMLT_IE_LIGHT_PROFILE_ID); ie;
       ie = KerIeFindNextChild(inner, ie, DRUMLT_IE_LIGHT_PROFILE_ID)) {
    int32_t id;
    memcpy(&id, ie, 4);
    // The body is a four-byte id, the name and its terminator: "Alpha" gives 4 + 5 + 1 = 10, and a
    // null name is sent as an empty string with length 5.
    EXPECT_EQ(KerIeHeader(ie)->Len, int32_t(5 + strlen(static_cast<char*>(ie) + 4)));
    seen.emplace_back(id, static_cast<char*>(ie) + 4);
    // The search starts from the id element, because the profile body follows the id it belongs
    // to.
    auto* p = static_cast<DRUMLT_S_LIGHT_PROFILE*>(KerIeFindNextChild(inner, ie, DRUMLT_IE_LIGHT_PROFILE));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Duration, id * 10);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, std::string>>{{2, "Alpha"}, {5, ""}, {9, "Beta"}}));
  // Inner is the sole child of outer, so the append has to grow both lengths, the outer one by the
  // padded size.
  EXPECT_EQ(uint32_t(KerIeHeader(outer)->Len), KerIePadded(uint32_t(KerIeHeader(inner)->Len)));
}

TEST_F(Cache, TextConfigNeedsACachedProfileAndASentenceSource) {
  QovTextProfileDbRow tp{};
  tp.Id = 1;
  tp.LightProfileId = 8;
  // With Light at 0 the LightProfileId of 8 is ignored, and the cached row holds -1 instead.
  tp.Light = 0;
  tp.SourceId = 20;
  tp.Profile.ScrollSpeed = 3;
  QovCacheTextProfileUpdate(&cache, &tp, 1);
  {
    // The row is read directly from the tree, so the lock is held for as long as the pointer is
    // used.
    std::shared_lock g(cache.TextLock);
    auto* row = static_cast<QovTextProfileRow*>(KerAvlFind(&cache.TextProfiles, &tp.Id));
    EXPECT_EQ(row->LightProfileId, -1);  // Light is false
  }
  // Source 20 is the one the profile names, and it has no sentence; 21 is reached only when the
  // prop source names it.
  QovTextSourceDbRow noSentence{20, 1, 0, nullptr}, sentence{21, 1, 0, "Closing in ten minutes"};
  QovCacheTextSourceUpdate(&cache, &noSentence, 1);
  QovCacheTextSourceUpdate(&cache, &sentence, 1);
  QovPropSource s{};
  s.TextProfileId = 1;
  // -1 makes the lookup fall back to the profile's own text source.
  s.TextSourceId = -1;
  Mess h;
  void* c = KerMessAddIe(&h.m, nullptr, 1, 0);
  EXPECT_EQ(QovCacheTextConfigAppend(&cache, &h.m, &c, 77, nullptr), 0);
  EXPECT_EQ(QovCacheTextConfigAppend(&cache, &h.m, &c, 77, &s), 0);  // the profile's source has no sentence
  s.TextSourceId = 21;
  EXPECT_EQ(QovCacheTextConfigAppend(&cache, &h.m, &c, 78, &s), 1);
  // Takes the last config element, whose stamp of 78 tells it apart from the two refused attempts
  // made with 77.
  void* last = nullptr;
  for (void* ie = KerIeFindChild(c, DRUMLT_IE_TEXT_CONFIG); ie;
       ie = KerIeFindNextChild(c, ie, DRUMLT_IE_TEXT_CONFIG))
    last = ie;
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(static_cast<DRUMLT_S_TEXT_CONFIG*>(last)->SourceId, 21);
  EXPECT_EQ(static_cast<DRUMLT_S_TEXT_CONFIG*>(last)->UpStamp, 78u);
  KerStrSlice text;
  ASSERT_TRUE(KerIeFindChildStr(c, DRUMLT_IE_TEXT_SENTENCE, &text));
  EXPECT_EQ(std::string(text.ptr, text.len), "Closing in ten minutes");
  EXPECT_EQ(static_cast<DRUMLT_S_TEXT_PROFILE*>(KerIeFindChild(c, DRUMLT_IE_TEXT_PROFILE))->ScrollSpeed, 3);
}

TEST_F(Cache, SinkStreamConfigOnlyForStreamingStreams) {
  auto paging = Light(4, "Paging", 0);
  QovCacheLightProfileUpdate(&cache, &paging, 1);
  DRUMLT_S_QOV_STREAM_KEY k{7, 8, DRUMLT_E_QOV_STREAM_TYPE_UCAST, 8};
  // A stream that is merely ready yields no config; the same row is then switched to streaming.
  Stream(k, DRUMLT_E_QOV_SOURCE_STATUS_READY);
  Mess h;
  void* c = KerMessAddIe(&h.m, nullptr, 1, 0);
  EXPECT_EQ(QovCacheSinkStreamConfig(&cache, &h.m, &c, k, DRUMLT_E_QOV_SOURCE_TYPE_PAGING), nullptr);
  Stream(k, DRUMLT_E_QOV_SOURCE_STATUS_STREAMING);
  auto* cfg = QovCacheSinkStreamConfig(&cache, &h.m, &c, k, DRUMLT_E_QOV_SOURCE_TYPE_PAGING);
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(KerIeHeader(cfg)->Len, 536);
  // 160 samples at the 8000 Hz set by Stream last 20 ms, which PacketTime expresses as 200000
  // units of 100 ns.
  EXPECT_EQ(cfg->PacketSamples, 160);
  EXPECT_EQ(cfg->Format.PacketTime, 200000);
  EXPECT_EQ(cfg->PayloadType, 96);
  EXPECT_EQ(cfg->Latency, -1);
  EXPECT_EQ(cfg->Eq.Graphic.Number, 10);
  EXPECT_EQ(cfg->LightId, 4);
  EXPECT_EQ(cfg->TargetPort, 5004);
  EXPECT_EQ(cfg->PeerSourceId, 12);
  EXPECT_STREQ(cfg->McastGroup, "239.1.2.3");
  // Only the source type differs from the call above: the paging light goes with paging sources,
  // and type 1 gets -1.
  cfg = QovCacheSinkStreamConfig(&cache, &h.m, &c, k, 1);
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->LightId, -1);
}

TEST_F(Cache, HigherStreamActiveLooksAboveTheStreamsPriority) {
  DRUMLT_S_QOV_PROP_KEY sink{SINK, 100};
  DRUMLT_S_QOV_STREAM_KEY low{5, PropIdOf(SINK, 100), 0, PropIdOf(SINK, 100)};
  // No node, or a node without owner: answered 1.
  EXPECT_EQ(QovCacheHigherStreamActive(&cache, &low, sink), 1);
  auto own = OwnRow(SINK, 100);
  own.P_Enable = 1;
  own.P_Mcast = 0;
  // Source 5 has priority 1 and source 6 has priority 9 on the same sink.
  Load({own, SourceRow(own, 5, 1), SourceRow(own, 6, 9)});
  EXPECT_EQ(QovCacheHigherStreamActive(&cache, &low, sink), 1);
  QovPropNodeSetListener(&cache, sink, nullptr, 2);
  // Source 6 outranks source 5 but has no streaming stream yet, so its priority alone does not
  // count.
  EXPECT_EQ(QovCacheHigherStreamActive(&cache, &low, sink), 0);
  // P_Mcast is 0, so the key ends up as unicast, the type under which the higher stream below is
  // stored.
  EXPECT_EQ(low.Type, DRUMLT_E_QOV_STREAM_TYPE_UCAST);
  DRUMLT_S_QOV_STREAM_KEY high{6, PropIdOf(SINK, 100), DRUMLT_E_QOV_STREAM_TYPE_UCAST, PropIdOf(SINK, 100)};
  Stream(high, DRUMLT_E_QOV_SOURCE_STATUS_STREAMING);
  EXPECT_EQ(QovCacheHigherStreamActive(&cache, &low, sink), 1);
  // The higher source's own stream sees nothing above it.
  EXPECT_EQ(QovCacheHigherStreamActive(&cache, &high, sink), 0);
}

TEST(QovCacheModule, TheKernelOwnsTheRecordFromStartToStop) {
  KerStartParams p;
  KerStartParamsInit(&p);
  p.SchedulerThreads = 1;
  // The hook must be set before KerInit, since the cache is registered as a module during kernel
  // start.
  p.InitHook = [] { QovCacheModuleRegister(); };
  KerInit(&p, nullptr);
  KerWaitStarted();
  QovCache* c = QovCacheGet();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->PagingLightId, -1);
  // A row is left in the cache on purpose of the stop below, which then has a filled record to
  // tear down.
  QovAudioProfileDbRow a{3, 1, "Voice", 12, 64000, 48000, 1, 1};
  QovCacheAudioProfileUpdate(c, &a, 1);
  MEDIA_S_AUDIO_CODEC_FORMAT f;
  EXPECT_EQ(QovCacheAudioProfileFind(c, 3, &f), 1);
  while (!KerRequestStop()) sched_yield();
  KerWaitStopped();
  KerReleaseAndJoin();
  EXPECT_EQ(QovCacheGet(), nullptr);
}
