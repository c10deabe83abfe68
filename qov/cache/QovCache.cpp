// The cache record as a kernel module, its profile rows, sessions, streams and the lookups over them.
#include "qov/cache/QovCache.h"

#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "qov/cache/QovCtrlTarget.h"
#include "qov/cache/QovPropGraph.h"
#include "qov/common/QovMessHelpers.h"
#include "zrlib/core/util/KerText.h"

namespace {

// Stays -1 until registration succeeds.
std::atomic<int32_t> g_moduleIndex{-1};
// Set once the record is constructed and cleared before it is destroyed, so it is null outside
// that span.
std::atomic<QovCache*> g_cache{nullptr};

// The offset holds only while each profile row type starts with its link, followed directly by a
// four-byte number and the Id. Reordering those fields would make the trees compare the wrong
// bytes without a compile error.
const void* RowIdOf(const void* item) {
  // Profile rows: link, notification number, Id.
  return reinterpret_cast<const uint8_t*>(item) + sizeof(KerAvlNode) + sizeof(int32_t);
}
// Session, stream and control target rows have no number, so their key follows the link directly.
const void* RowKeyOf(const void* item) {
  return reinterpret_cast<const uint8_t*>(item) + sizeof(KerAvlNode);
}
const void* PropNodeKeyOf(const void* item) {
  return &static_cast<const QovPropNode*>(item)->Key;
}
// Compares instead of subtracting, because a difference can overflow: the lowest int32 minus 1
// would wrap to a positive value and reverse the order.
int CompareId(const void* a, const void* b) {
  int32_t x = *static_cast<const int32_t*>(a), y = *static_cast<const int32_t*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}
int Cmp(int32_t x, int32_t y) {
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Compares through the wrapped difference, so numbering may run past the int32 limit: the lowest
// value against the highest gives 1 and counts as newer, while 5 against 7 gives -2 and counts as
// older. Equal numbers pass, so a repeated notification is applied again.
bool NotOlder(int32_t n, int32_t stored) {
  return int32_t(uint32_t(n) - uint32_t(stored)) >= 0;
}

// Insert-or-refresh: the row of id, created (zeroed, with number n) when absent; null when n is
// older than the stored number. A profile row is refreshed under ProfileWriteLock (held by the
// caller) and passes ProfileLock as insertLock: only adding a row changes the tree, and only that
// takes ProfileLock, so readers wait for no refresh.
template <typename Row>
Row* Refresh(KerAvlTree* tree, int32_t id, int32_t n, QovRwLock* insertLock = nullptr) {
  auto* row = static_cast<Row*>(KerAvlFind(tree, &id));
  if (!row) {
    row = new Row();
    KerAvlNodeInit(&row->link, row);
    // Taking n here makes the age check below pass for a new row, with a difference of 0.
    row->Number = n;
    row->Id = id;
    if (insertLock) {
      std::lock_guard g(*insertLock);
      KerAvlInsert(tree, &row->link);
    } else {
      KerAvlInsert(tree, &row->link);
    }
  }
  if (!NotOlder(n, row->Number)) return nullptr;
  row->Number = n;
  return row;
}

// Removes an audio or EQ row and returns 1, or 0 when it is absent or n is older than its number.
// ProfileWriteLock alone is enough for the lookup, since the tree changes only under it.
template <typename Row>
int DropProfile(QovCache* c, KerAvlTree* tree, int32_t id, int32_t n) {
  std::lock_guard w(c->ProfileWriteLock);
  auto* row = static_cast<Row*>(KerAvlFind(tree, &id));
  if (!row || !NotOlder(n, row->Number)) return 0;
  {
    std::lock_guard g(c->ProfileLock);
    KerAvlRemove(&row->link);
  }
  // Readers use a row only while they share ProfileLock, so once it is unlinked under the
  // exclusive lock nobody can still hold it and it can be freed outside.
  delete row;
  return 1;
}

// The same for the kinds under TextLock, where one exclusive lock covers lookup, removal and
// freeing.
template <typename Row>
int Drop(QovRwLock& lock, KerAvlTree* tree, int32_t id, int32_t n) {
  std::lock_guard g(lock);
  auto* row = static_cast<Row*>(KerAvlFind(tree, &id));
  if (!row || !NotOlder(n, row->Number)) return 0;
  KerAvlRemove(&row->link);
  delete row;
  return 1;
}

// Fetches the first node anew each round, because the previous one has been freed with its row.
// The caller holds the lock of the tree.
template <typename Row>
void Empty(KerAvlTree* tree) {
  while (KerAvlNode* n = KerAvlFirst(tree)) {
    KerAvlRemove(n);
    delete static_cast<Row*>(n->item);
  }
}

}  // namespace

QovCache::QovCache()
    : MonitoringLightId(-1),
      PagingLightId(-1),
      TalkbackLightId(-1),
      SourceAllocs(0),
      CategoryAllocs(0),
      EntryBlocks(nullptr),
      BindScratch(nullptr),
      BindScratchCap(0),
      BindScratchBusy(0),
      NodeSlabs(nullptr),
      FreeNodes(nullptr),
      MergeDepth(0),
      VisitEpoch(0) {
  // Each tree is tied to a function that finds the key in a row and one that orders keys; both
  // must fit the row type stored in it.
  KerAvlInit(&AudioProfiles, RowIdOf, CompareId, 1);
  KerAvlInit(&EqProfiles, RowIdOf, CompareId, 1);
  KerAvlInit(&LightProfiles, RowIdOf, CompareId, 1);
  KerAvlInit(&TextProfiles, RowIdOf, CompareId, 1);
  KerAvlInit(&TextSources, RowIdOf, CompareId, 1);
  KerAvlInit(&PropGraph, PropNodeKeyOf, QovKeyCompare, 1);
  KerListInit(&SourcePool);
  KerListInit(&CategoryPool);
  KerListInit(&WriterSources);
  KerListInit(&WriterCategories);
  KerAvlInit(&Sessions, RowKeyOf, QovKeyCompare, 1);
  KerAvlInit(&Streams, RowKeyOf, QovStreamKeyCompare, 1);
  KerAvlInit(&ControlTargets, RowKeyOf, QovKeyCompare, 1);
}

// Frees in the stop order: control targets, streams, sessions, the graph, then the profile kinds.
QovCache::~QovCache() {
  QovCtrlTargetsClear(this);
  {
    std::lock_guard g(StreamLock);
    Empty<QovCacheStreamRow>(&Streams);
  }
  {
    std::lock_guard g(SessionLock);
    Empty<QovCacheSessionRow>(&Sessions);
  }
  QovPropGraphClear(this);
  {
    std::lock_guard g(TextLock);
    Empty<QovLightProfileRow>(&LightProfiles);
    Empty<QovTextProfileRow>(&TextProfiles);
    Empty<QovTextSourceRow>(&TextSources);
  }
  // ProfileWriteLock is taken before ProfileLock here as in Refresh and DropProfile; the opposite
  // order could deadlock.
  std::lock_guard w(ProfileWriteLock);
  std::lock_guard g(ProfileLock);
  Empty<QovAudioProfileRow>(&AudioProfiles);
  Empty<QovEqProfileRow>(&EqProfiles);
}

// The first differing field decides, so a lower Type sorts first whatever the other three hold.
// The result is 0 only when all four match, which QovCacheHigherStreamActive uses to recognise its
// own stream.
int QovStreamKeyCompare(const void* a, const void* b) {
  auto* x = static_cast<const DRUMLT_S_QOV_STREAM_KEY*>(a);
  auto* y = static_cast<const DRUMLT_S_QOV_STREAM_KEY*>(b);
  if (int c = Cmp(x->Type, y->Type)) return c;
  if (int c = Cmp(x->Id, y->Id)) return c;
  if (int c = Cmp(x->PropId, y->PropId)) return c;
  return Cmp(x->SourceId, y->SourceId);
}

// ---- the kernel module ----

uint32_t QovCacheModSize() {
  return sizeof(QovCache);
}

// Builds the record in memory owned by the caller, which must hold at least QovCacheModSize()
// bytes. That is why the stop function runs the destructor and never deletes.
void QovCacheModInit(void* context, void*) {
  g_cache.store(new (context) QovCache());
}

void QovCacheModStop(void* context) {
  auto* c = static_cast<QovCache*>(context);
  QovCache* expected = c;
  // Clears the global pointer only if it still names this record, so stopping one leaves a later
  // one in place. It happens before the teardown so that new callers get null instead of a
  // half-destroyed cache.
  g_cache.compare_exchange_strong(expected, nullptr);
  c->~QovCache();
}

void QovCacheModuleDescribe(KerModuleDesc* d) {
  KerModuleDescInit(d);
  d->Size = QovCacheModSize;
  d->Init = QovCacheModInit;
  d->Stop = QovCacheModStop;
}

// Returns 1 on success and 0 when the kernel refuses, in which case the index is left as it was.
int QovCacheModuleRegister() {
  KerModuleDesc d;
  QovCacheModuleDescribe(&d);
  int32_t index = -1;
  if (!KerModuleRegister(&d, &index)) return 0;
  g_moduleIndex.store(index);
  return 1;
}

// Null before init and after stop, so callers must check.
QovCache* QovCacheGet() {
  return g_cache.load();
}

// ---- profile rows ----

void QovCacheAudioProfileUpdate(QovCache* c, const QovAudioProfileDbRow* r, int32_t n) {
  std::lock_guard w(c->ProfileWriteLock);
  auto* row = Refresh<QovAudioProfileRow>(&c->AudioProfiles, r->Id, n, &c->ProfileLock);
  if (!row) return;
  // Only this writer changes the row, so its own read needs no sequence.
  MEDIA_S_AUDIO_CODEC_FORMAT f = row->Format;
  // The copy starts from the stored format, so fields that are not set here keep their values.
  f.PacketTime = -1;
  f.Base.SampleFormat = r->SampleFormat;
  f.Base.ChannelLayout = r->ChannelLayout;
  f.Base.SampleRate = r->SampleRate;
  f.Coding = r->Codec;
  f.BitRate = r->BitRate;
  // Publishes the whole format in one sequenced write; readers holding only the shared ProfileLock
  // then get either the old or the new one, not a mixture.
  QovSeqWrite(row->Seq, &row->Format, f);
}

// Gathers the bands in a local first, so that they too are published by a single sequenced write.
void QovCacheEqProfileUpdate(QovCache* c, const QovEqProfileDbRow* r, int32_t n) {
  std::lock_guard w(c->ProfileWriteLock);
  if (auto* row = Refresh<QovEqProfileRow>(&c->EqProfiles, r->Id, n, &c->ProfileLock)) {
    QovEqBands b;
    memcpy(b.Band, r->Band, sizeof b.Band);
    QovSeqWrite(row->Seq, &row->Bands, b);
  }
}

void QovCacheLightProfileUpdate(QovCache* c, const QovLightProfileDbRow* r, int32_t n) {
  // Held exclusively for the whole update, so Refresh needs no insert lock and the row no
  // sequence.
  std::lock_guard g(c->TextLock);
  auto* row = Refresh<QovLightProfileRow>(&c->LightProfiles, r->Id, n);
  if (!row) return;
  KerStrCopy(row->Name, r->Name, sizeof row->Name);
  // The well-known ids are only ever set: renaming or dropping the profile leaves them.
  if (r->Profile.Type == DRUMLT_E_QOV_LIGHT_PROFILE_TYPE_AUDIO && r->Name) {
    if (strcmp(r->Name, "Monitoring") == 0) c->MonitoringLightId = r->Id;
    if (strcmp(r->Name, "Paging") == 0) c->PagingLightId = r->Id;
    if (strcmp(r->Name, "Talkback") == 0) c->TalkbackLightId = r->Id;
  }
  row->Profile = r->Profile;
}

void QovCacheTextProfileUpdate(QovCache* c, const QovTextProfileDbRow* r, int32_t n) {
  std::lock_guard g(c->TextLock);
  auto* row = Refresh<QovTextProfileRow>(&c->TextProfiles, r->Id, n);
  if (!row) return;
  // A profile without a light gets -1, whatever id the database row carries.
  row->LightProfileId = r->Light ? r->LightProfileId : -1;
  row->SourceId = r->SourceId;
  row->Profile = r->Profile;
}

void QovCacheTextSourceUpdate(QovCache* c, const QovTextSourceDbRow* r, int32_t n) {
  std::lock_guard g(c->TextLock);
  auto* row = Refresh<QovTextSourceRow>(&c->TextSources, r->Id, n);
  if (!row) return;
  // Reset first, so a source that lost its sentence does not keep the old text and type.
  row->Type = -1;
  row->Sentence[0] = 0;
  if (r->Sentence) {
    row->Type = r->Type;
    KerStrCopy(row->Sentence, r->Sentence, sizeof row->Sentence);
  }
}

// The five drops differ only in locking: audio and EQ rows go through DropProfile, the others
// through Drop with TextLock.
int QovCacheAudioProfileDrop(QovCache* c, int32_t id, int32_t n) {
  return DropProfile<QovAudioProfileRow>(c, &c->AudioProfiles, id, n);
}
int QovCacheEqProfileDrop(QovCache* c, int32_t id, int32_t n) {
  return DropProfile<QovEqProfileRow>(c, &c->EqProfiles, id, n);
}
int QovCacheLightProfileDrop(QovCache* c, int32_t id, int32_t n) {
  return Drop<QovLightProfileRow>(c->TextLock, &c->LightProfiles, id, n);
}
int QovCacheTextProfileDrop(QovCache* c, int32_t id, int32_t n) {
  return Drop<QovTextProfileRow>(c->TextLock, &c->TextProfiles, id, n);
}
int QovCacheTextSourceDrop(QovCache* c, int32_t id, int32_t n) {
  return Drop<QovTextSourceRow>(c->TextLock, &c->TextSources, id, n);
}

// ---- lookups ----

int QovCacheAudioProfileFind(QovCache* c, int32_t id, MEDIA_S_AUDIO_CODEC_FORMAT* out) {
  // The shared lock keeps the row from being freed, but not from being refreshed; the sequenced
  // read deals with that.
  std::shared_lock g(c->ProfileLock);
  auto* row = static_cast<QovAudioProfileRow*>(KerAvlFind(&c->AudioProfiles, &id));
  if (!row) return 0;
  QovSeqRead(row->Seq, &row->Format, out);
  return 1;
}

// Copies the bands out under the lock and fills out afterwards, so out stays untouched when the id
// is unknown.
int QovCacheEqProfileFind(QovCache* c, int32_t id, DRUMLT_S_EQ_CONFIG* out) {
  QovEqBands b;
  {
    std::shared_lock g(c->ProfileLock);
    auto* row = static_cast<QovEqProfileRow*>(KerAvlFind(&c->EqProfiles, &id));
    if (!row) return 0;
    QovSeqRead(row->Seq, &row->Bands, &b);
  }
  out->Enable = 1;
  out->Number = 10;
  memcpy(out->Band, b.Band, sizeof out->Band);
  return 1;
}

// Reads the ids under one lock, so they belong together. Any pointer may be null, and -1 means
// that no profile of that name has been seen.
void QovCacheWellKnownLights(QovCache* c, int32_t* monitoring, int32_t* paging, int32_t* talkback) {
  std::shared_lock g(c->TextLock);
  if (monitoring) *monitoring = c->MonitoringLightId;
  if (paging) *paging = c->PagingLightId;
  if (talkback) *talkback = c->TalkbackLightId;
}

int QovCacheLightProfilesAppend(QovCache* c, KerMess** slot, void** outer, void** inner) {
  std::shared_lock g(c->TextLock);
  for (KerAvlNode* n = KerAvlFirst(&c->LightProfiles); n; n = KerAvlNext(n)) {
    auto* row = static_cast<QovLightProfileRow*>(n->item);
    uint32_t nameLen = uint32_t(strlen(row->Name));
    // The element holds the four-byte id, then the name with its ending zero: "Paging" takes 4 + 6
    // + 1 = 11 bytes. The pointer is used up before the next element is added, since adding may
    // move the message.
    auto* id = static_cast<uint8_t*>(
        KerMessAddGrandchildIe(slot, outer, inner, DRUMLT_IE_LIGHT_PROFILE_ID, 5 + nameLen));
    memcpy(id, &row->Id, 4);
    memcpy(id + 4, row->Name, nameLen + 1);
    void* p = KerMessAddGrandchildIe(slot, outer, inner, DRUMLT_IE_LIGHT_PROFILE, sizeof row->Profile);
    memcpy(p, &row->Profile, sizeof row->Profile);
  }
  return 0;
}

int QovCacheTextConfigAppend(QovCache* c, KerMess** slot, void** container, uint32_t upStamp,
                             const QovPropSource* s) {
  // The config goes in first with source id -1 and stays that way whenever 0 is returned, so the
  // receiver gets one in either case.
  DRUMLT_S_TEXT_CONFIG tc{-1, upStamp};
  auto* config = static_cast<DRUMLT_S_TEXT_CONFIG*>(
      KerMessAddChildIe(slot, container, &tc, DRUMLT_IE_TEXT_CONFIG, sizeof tc));
  if (!s) return 0;
  // Kept as an offset, because later additions may move the message and leave the pointer
  // dangling.
  uint32_t configOffset = uint32_t(reinterpret_cast<uint8_t*>(config) - KerMessPayload(*slot));
  DRUMLT_S_TEXT_PROFILE profile;
  int32_t sourceId;
  std::string sentence;
  {
    std::shared_lock g(c->TextLock);
    int32_t profileId = s->TextProfileId;
    auto* tp = static_cast<QovTextProfileRow*>(KerAvlFind(&c->TextProfiles, &profileId));
    if (!tp) return 0;
    QovTextSourceRow* ts = nullptr;
    // The source's own text wins; -1 or an id that is no longer cached falls back to the one named
    // by the text profile.
    if (s->TextSourceId != -1) {
      int32_t id = s->TextSourceId;
      ts = static_cast<QovTextSourceRow*>(KerAvlFind(&c->TextSources, &id));
    }
    if (!ts) {
      int32_t id = tp->SourceId;
      ts = static_cast<QovTextSourceRow*>(KerAvlFind(&c->TextSources, &id));
    }
    if (!ts || ts->Type != DRUMLT_E_QOV_TEXT_SOURCE_TYPE_SENTENCE) return 0;
    // Copied out so that the message is built without holding TextLock.
    profile = tp->Profile;
    sourceId = ts->Id;
    sentence = ts->Sentence;
  }
  reinterpret_cast<DRUMLT_S_TEXT_CONFIG*>(KerMessPayload(*slot) + configOffset)->SourceId = sourceId;
  KerMessAddChildIe(slot, container, &profile, DRUMLT_IE_TEXT_PROFILE, sizeof profile);
  // The length includes the ending zero, so "Hello" takes 6 bytes.
  KerMessAddChildIe(slot, container, sentence.c_str(), DRUMLT_IE_TEXT_SENTENCE,
                    uint32_t(sentence.size() + 1));
  return 1;
}

DRUMLT_S_QOV_SINK_STREAM_CONFIG* QovCacheSinkStreamConfig(QovCache* c, KerMess** slot, void** container,
                                                          DRUMLT_S_QOV_STREAM_KEY key, int32_t sourceType) {
  DRUMLT_S_QOV_SINK_STREAM_CONFIG cfg;
  // Clears padding as well, since the struct is copied into the message as raw bytes.
  memset(&cfg, 0, sizeof cfg);
  {
    std::shared_lock g(c->StreamLock);
    auto* row = static_cast<QovCacheStreamRow*>(KerAvlFind(&c->Streams, &key));
    // A stream that is missing or not streaming adds nothing to the message.
    if (!row || row->Status != DRUMLT_E_QOV_SOURCE_STATUS_STREAMING) return nullptr;
    cfg.Format = row->Format;
    KerStrCopy(cfg.McastGroup, row->McastGroup, sizeof cfg.McastGroup);
    cfg.TargetPort = row->TargetPort;
    cfg.PeerSourceId = row->PeerSourceId;
    cfg.AttachHandle = row->AttachHandle;
  }
  cfg.StreamKey = key;
  cfg.PacketSamples = QovCodecFormatPacketSamples(&cfg.Format);
  cfg.Eq.Category = DRUMLT_E_QOV_SOURCE_CATEGORY_ANY;
  cfg.Eq.Graphic.Enable = 0;
  cfg.Eq.Graphic.Number = 10;
  cfg.PayloadType = 96;
  cfg.Latency = -1;
  cfg.LightId = -1;
  // Only paging and web sources get the paging light. StreamLock has been released by now, so the
  // two locks are never nested here.
  if (sourceType == DRUMLT_E_QOV_SOURCE_TYPE_PAGING || sourceType == DRUMLT_E_QOV_SOURCE_TYPE_PAGING_2WAY ||
      sourceType == DRUMLT_E_QOV_SOURCE_TYPE_WEB) {
    std::shared_lock g(c->TextLock);
    cfg.LightId = c->PagingLightId;
  }
  return static_cast<DRUMLT_S_QOV_SINK_STREAM_CONFIG*>(
      KerMessAddChildIe(slot, container, &cfg, DRUMLT_IE_QOV_SINK_STREAM_CONFIG, sizeof cfg));
}

int QovCacheHigherStreamActive(QovCache* c, DRUMLT_S_QOV_STREAM_KEY* key, DRUMLT_S_QOV_PROP_KEY sink) {
  QovPropValues snap;
  // Without a snapshot the answer is 1, so a failure counts as a higher stream being active.
  // Otherwise the sink's mode picks the stream type, which is also written back into the caller's
  // key.
  if (QovPropSnapshot(c, sink, &snap) < 0) return 1;
  int32_t type = snap.Mcast == 1 ? DRUMLT_E_QOV_STREAM_TYPE_MCAST : DRUMLT_E_QOV_STREAM_TYPE_UCAST;
  key->Type = type;
  uint32_t active = 0;
  // Walks from the last source backwards and stops at the caller's own stream, so only sources
  // sorted after it count. If the key matches none, all of them are checked.
  for (KerAvlNode* n = KerAvlLast(&snap.Sources); n; n = KerAvlPrev(n)) {
    auto* e = static_cast<QovPropSource*>(n->item);
    DRUMLT_S_QOV_STREAM_KEY k{e->SourceId, e->Key.PropId, type, e->Key.PropId};
    if (QovStreamKeyCompare(&k, key) == 0) break;
    if (e->Enable != 1) continue;
    std::shared_lock g(c->StreamLock);
    auto* row = static_cast<QovCacheStreamRow*>(KerAvlFind(&c->Streams, &k));
    if (row && row->Status == DRUMLT_E_QOV_SOURCE_STATUS_STREAMING) ++active;
  }
  // The loop ends with break rather than return so that the snapshot is released on this path too.
  QovPropValuesRelease(c, &snap);
  return active > 0 ? 1 : 0;
}

// ---- sessions and streams ----

QovCacheSessionRow* QovCacheSessionCreate(QovCache* c, DRUMLT_S_QOV_SESSION_KEY key) {
  auto* row = new QovCacheSessionRow();
  KerAvlNodeInit(&row->link, row);
  row->Key = key;
  // A key that already exists is refused: the new row is freed and null returned, leaving the
  // first one in place. The session functions take no lock themselves, so guarding the tree with
  // SessionLock is up to the caller.
  if (!KerAvlInsert(&c->Sessions, &row->link)) {
    delete row;
    return nullptr;
  }
  return row;
}

// Returns the live row, not a copy; it is valid until it is deleted.
QovCacheSessionRow* QovCacheSessionFind(QovCache* c, DRUMLT_S_QOV_SESSION_KEY key) {
  return static_cast<QovCacheSessionRow*>(KerAvlFind(&c->Sessions, &key));
}

void QovCacheSessionDelete(QovCache*, QovCacheSessionRow* row) {
  KerAvlRemove(&row->link);
  delete row;
}

// Works like the session version, with StreamLock left to the caller. The lookups above read rows
// under the shared lock, so creating, changing or deleting one needs it exclusively.
QovCacheStreamRow* QovCacheStreamCreate(QovCache* c, DRUMLT_S_QOV_STREAM_KEY key) {
  auto* row = new QovCacheStreamRow();
  KerAvlNodeInit(&row->link, row);
  row->Key = key;
  if (!KerAvlInsert(&c->Streams, &row->link)) {
    delete row;
    return nullptr;
  }
  return row;
}

QovCacheStreamRow* QovCacheStreamFind(QovCache* c, DRUMLT_S_QOV_STREAM_KEY key) {
  return static_cast<QovCacheStreamRow*>(KerAvlFind(&c->Streams, &key));
}

void QovCacheStreamDelete(QovCache*, QovCacheStreamRow* row) {
  // Unlinked before it is freed, because the link is part of the row.
  KerAvlRemove(&row->link);
  delete row;
}
