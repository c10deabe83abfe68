// The trace record cache: a bounded FIFO of records read by any number of readers, with lost-record
// counting for readers that fall behind, reader notification, the replay state (handles, remote
// cores) of what was dropped and of the newest record, and the intro that starts every view.
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/core/trace/KerTraceInternal.h"

namespace {

// Keeps trace records in a doubly linked list, oldest first, and hands them to readers that each
// hold their own position in it. Adding appends at the tail, moves waiting readers onto the new
// record and then trims from the head until the byte limit holds. Two state stores bracket the
// list: one holds the effect of the records dropped so far, the other that of the records added,
// and a new reader that keeps state copies the one that fits its start. The intro turns such a
// store back into records.
constexpr int32_t HANDLE_TYPE_UNKNOWN = -127;
constexpr int32_t HANDLE_TYPE_MSGB_REMOTE_OBJECT = 2;
enum : uint32_t { EVENT_CREATE = 0, EVENT_DESTROY = 1, EVENT_SET_NAME = 2, EVENT_SET_PARS = 3 };
enum : uint32_t { MAP_CREATE = 0, MAP_DELETE = 1 };
constexpr uint8_t TYPE_SIZES[6] = {1, 8, 2, 8, 4, 4};

struct HandleEntry {
  int32_t Type = HANDLE_TYPE_UNKNOWN;
  std::string Name;
  std::vector<uint8_t> Pars;
};

struct MapItem {
  uint16_t LocalId;
  uint16_t RemoteId;
  uint32_t Chan;
};

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint16_t U16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

}  // namespace

struct KerTraceCoreState {
  std::vector<uint8_t> TypeSizes;
  bool HasName = false;
  std::string TraceName;
  std::map<uint32_t, HandleEntry> Handles;
  std::vector<MapItem> Map;
};

struct KerTraceStateStore {
  std::mutex Lock;
  std::map<uint16_t, KerTraceCoreState> Cores;  // core 0 always present
};

struct KerTraceReader {
  KerTraceCache* Cache = nullptr;
  KerTraceRec* Current = nullptr;  // null: waiting for the next record
  uint32_t Lost = 0;
  KER_T_TRACE_TIME LostTime = 0;
  bool NotifyOn = false;
  // Stays set from a notification until the reader finds nothing left to read, so a burst of
  // records causes one callback.
  bool Signalled = false;
  // Set by the idle check when nothing was unread; the next record then notifies at once, even
  // below the threshold.
  bool NotifyNext = false;
  KerTraceNotify Notify = nullptr;
  void* User = nullptr;
  uint32_t PeriodMs = 0;
  uint32_t Threshold = 0;
  uint64_t LastReadMs = 0;
  uint64_t Pending = 0;
  bool ReleaseOnRead = false;
  // State at this reader's position. Trimming applies the state records the reader misses; those
  // it does read must be applied by whoever drives the reader, as KerTraceFileDrain does.
  KerTraceStateStore* Store = nullptr;
};

struct KerTraceCache {
  // Guards the list, the counters and the reader positions. Where a store lock is needed as well,
  // this one is taken first; the reverse order could deadlock.
  std::mutex Lock;
  KerTraceRec* Head = nullptr;
  KerTraceRec* Tail = nullptr;
  uint32_t Count = 0;
  uint64_t Bytes = 0;
  uint64_t Limit = 0;
  std::vector<KerTraceReader*> Readers;
  KerTraceStateStore* Base = nullptr;
  KerTraceStateStore* Now = nullptr;
};

// ---- state stores ----

KerTraceStateStore* KerTraceStateStoreCreate() {
  auto* store = new KerTraceStateStore;
  store->Cores[0];
  return store;
}

void KerTraceStateStoreFree(KerTraceStateStore* store) {
  delete store;
}

int KerTraceIsStateId(uint32_t traceId) {
  return traceId == KER_TRACE_HANDLE_MNG || traceId == KER_TRACE_CORE_TRACENAME ||
         traceId == KER_TRACE_CORE_TYPE_SIZES || traceId == KER_TRACE_MSGB_CORE_MAP_ID_MNG;
}

// The caller holds the store lock. Handle and map records too short for their fixed fields change
// nothing.
static void ApplyLocked(KerTraceStateStore* store, const KerTraceRec* rec) {
  const uint8_t* d = KerTraceRecData(const_cast<KerTraceRec*>(rec));
  uint32_t len = rec->Head.Len;
  uint16_t coreId = rec->Head.CoreId;
  switch (rec->Head.TraceId) {
    case KER_TRACE_HANDLE_MNG: {
      if (len < 12) return;
      KerTraceCoreState& core = store->Cores[coreId];
      uint32_t handle = U32(d);
      int32_t type = int32_t(U32(d + 4));
      uint32_t event = U32(d + 8);
      // The bound len - 12 keeps the scan inside the record when the name has no terminator; a
      // length of 12 gives an empty name.
      std::string name(reinterpret_cast<const char*>(d + 12),
                       strnlen(reinterpret_cast<const char*>(d + 12), len - 12));
      if (event == EVENT_CREATE) {
        core.Handles[handle] = HandleEntry{type, name, {}};
      } else if (event == EVENT_DESTROY) {
        core.Handles.erase(handle);
      } else if (event == EVENT_SET_NAME) {
        // Naming an unseen handle creates its entry, whereas parameters for an unseen handle are
        // ignored below.
        HandleEntry& e = core.Handles[handle];
        e.Type = type;
        e.Name = name;
      } else if (event == EVENT_SET_PARS) {
        auto it = core.Handles.find(handle);
        if (it == core.Handles.end()) return;
        it->second.Pars.clear();
        // The eight parameter bytes lie at offsets 12 to 19, hence the minimum of 20. In other
        // cases the list stays empty and nothing is replayed for it.
        if (it->second.Type == HANDLE_TYPE_MSGB_REMOTE_OBJECT && len >= 20)
          it->second.Pars.assign(d + 12, d + 20);
      }
      break;
    }
    case KER_TRACE_CORE_TRACENAME: {
      KerTraceCoreState& core = store->Cores[coreId];
      core.HasName = true;
      core.TraceName.assign(reinterpret_cast<const char*>(d), strnlen(reinterpret_cast<const char*>(d), len));
      break;
    }
    case KER_TRACE_CORE_TYPE_SIZES:
      store->Cores[coreId].TypeSizes.assign(d, d + len);
      break;
    case KER_TRACE_MSGB_CORE_MAP_ID_MNG: {
      if (len < 16) return;
      uint32_t action = U32(d);
      uint16_t local = U16(d + 4);
      // Id 0 is refused because core 0 must stay in the store; a delete sent by core 0 would
      // otherwise erase it.
      if (local == 0) return;
      // A create from core 0 starts the other core afresh, so handles and names of an earlier core
      // with the same id do not leak into it.
      if (action == MAP_CREATE && coreId == 0) store->Cores[local] = KerTraceCoreState{};
      std::vector<MapItem>& map = store->Cores[coreId].Map;
      auto it = map.begin();
      while (it != map.end() && it->LocalId != local) ++it;
      if (action == MAP_CREATE) {
        if (it == map.end()) it = map.insert(map.end(), MapItem{local, 0, 0});
        it->RemoteId = U16(d + 8);
        it->Chan = U32(d + 12);
      } else if (action == MAP_DELETE) {
        if (it != map.end()) map.erase(it);
        if (coreId == 0) store->Cores.erase(local);
      }
      break;
    }
    default:
      break;
  }
}

void KerTraceStateApply(KerTraceStateStore* store, const KerTraceRec* rec) {
  std::lock_guard<std::mutex> lock(store->Lock);
  ApplyLocked(store, rec);
}

// ---- cache ----

KerTraceCache* KerTraceCacheCreate(uint64_t limit) {
  auto* cache = new KerTraceCache;
  cache->Limit = limit;
  cache->Base = KerTraceStateStoreCreate();
  cache->Now = KerTraceStateStoreCreate();
  return cache;
}

// Trimming with limit 0 gives up the cache's reference on each record. Readers must be destroyed
// first, since their destruction locks this cache.
void KerTraceCacheFree(KerTraceCache* cache) {
  if (!cache) return;
  KerTraceCacheTrim(cache, 0, 0);
  KerTraceStateStoreFree(cache->Base);
  KerTraceStateStoreFree(cache->Now);
  delete cache;
}

uint64_t KerTraceCacheBytes(KerTraceCache* cache) {
  std::lock_guard<std::mutex> lock(cache->Lock);
  return cache->Bytes;
}

// The cache takes its own reference, so the caller still owns the one it came with.
void KerTraceCacheAdd(KerTraceCache* cache, KerTraceRec* rec) {
  if (KerTraceIsStateId(rec->Head.TraceId)) {
    // The flag must be set before the record is linked, because trimming relies on it to carry the
    // record's effect into the stores.
    rec->StateFlag = 1;
    KerTraceStateApply(cache->Now, rec);
  }
  KerTraceRecAddRef(rec);
  {
    std::lock_guard<std::mutex> lock(cache->Lock);
    uint32_t size = KerTraceRecSize(rec);
    cache->Bytes += size;
    rec->Prev = cache->Tail;
    rec->Next = nullptr;
    if (cache->Tail)
      cache->Tail->Next = rec;
    else
      cache->Head = rec;
    cache->Tail = rec;
    ++cache->Count;
    for (KerTraceReader* r : cache->Readers) {
      // A reader without a position had read everything, so the new record is the first one it has
      // not seen.
      if (!r->Current) r->Current = rec;
      if (!r->NotifyOn) continue;
      r->Pending += size;
      // With a threshold of 4096, 4000 unread bytes plus a record of 200 make 4200 and notify;
      // exactly 4096 would not.
      if (!r->Signalled && (r->Pending > r->Threshold || r->NotifyNext)) {
        r->Signalled = true;
        r->NotifyNext = false;
        // The callback runs under the cache lock. It must not call back into functions that take
        // this lock, such as KerTraceReaderNext.
        r->Notify(r, uint32_t(r->Pending), r->User);
      }
    }
  }
  KerTraceCacheTrim(cache, cache->Limit, 0);
}

// Drops records from the head, taking the lock anew for each. With limit 1000 and three records of
// 400, 1200 is too much, one goes, and 800 ends the loop. Limit 0 empties the cache, unless
// stopAtWaiting is set and a reader still waits at the oldest record.
void KerTraceCacheTrim(KerTraceCache* cache, uint64_t limit, int stopAtWaiting) {
  for (;;) {
    KerTraceRec* oldest;
    {
      std::lock_guard<std::mutex> lock(cache->Lock);
      if (limit && cache->Bytes <= limit) return;
      oldest = cache->Head;
      if (!oldest) return;
      uint32_t size = KerTraceRecSize(oldest);
      bool waited = false;
      for (KerTraceReader* r : cache->Readers) waited |= r->Current == oldest;
      if (waited && stopAtWaiting) return;
      for (KerTraceReader* r : cache->Readers) {
        if (r->Current != oldest) continue;
        // A reader that falls behind is pushed to the next record, or to null when this was the
        // last. Its loss count and the time of the latest loss are reported with the next record
        // it gets.
        r->Current = oldest->Next;
        ++r->Lost;
        r->LostTime = oldest->Head.Time;
        if (r->NotifyOn) r->Pending -= std::min<uint64_t>(size, r->Pending);
        // The skipped record will never reach this reader, so its effect goes into the reader's
        // store here; otherwise later intros would show stale handles.
        if (oldest->StateFlag && r->Store) KerTraceStateApply(r->Store, oldest);
      }
      cache->Head = oldest->Next;
      if (cache->Head)
        cache->Head->Prev = nullptr;
      else
        cache->Tail = nullptr;
      --cache->Count;
      cache->Bytes -= size;
      // Done under the same lock as the unlinking, so a reader created at the head finds a base
      // state that matches the list.
      if (oldest->StateFlag) KerTraceStateApply(cache->Base, oldest);
    }
    // Released outside the lock. A reader that fetched the record holds its own reference and can
    // go on using it.
    KerTraceRecRelease(oldest);
  }
}

void KerTraceCacheIdleCheck(KerTraceCache* cache, uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(cache->Lock);
  for (KerTraceReader* r : cache->Readers) {
    // The period must be exceeded: with 100 ms and a last read at 1000, the check acts from 1101
    // on.
    if (!r->NotifyOn || r->Signalled || !(r->PeriodMs < nowMs - r->LastReadMs)) continue;
    if (r->Pending) {
      r->Signalled = true;
      r->Notify(r, uint32_t(r->Pending), r->User);
    } else {
      r->NotifyNext = true;
    }
  }
}

// ---- readers ----

static void CopyStore(KerTraceStateStore* from, KerTraceStateStore* to) {
  std::lock_guard<std::mutex> lock(from->Lock);
  to->Cores = from->Cores;
}

KerTraceReader* KerTraceReaderCreate(const KerTraceReaderDesc* desc) {
  auto* r = new KerTraceReader;
  KerTraceCache* cache = desc->Cache;
  r->Cache = cache;
  r->User = desc->User;
  r->ReleaseOnRead = desc->ReleaseOnRead != 0;
  // Held to the end, so that position, unread bytes, copied state and registration all belong to
  // the same moment of the list.
  std::lock_guard<std::mutex> lock(cache->Lock);
  r->Current = desc->StartAtEnd ? nullptr : cache->Head;
  if (desc->Notify) {
    r->NotifyOn = true;
    r->Notify = desc->Notify;
    r->PeriodMs = desc->PeriodMs;
    r->Threshold = desc->Threshold;
    r->LastReadMs = KerTraceNowMs();
    r->Pending = desc->StartAtEnd ? 0 : cache->Bytes;
  }
  if (desc->KeepState) {
    r->Store = KerTraceStateStoreCreate();
    CopyStore(desc->StartAtEnd ? cache->Now : cache->Base, r->Store);
  }
  cache->Readers.push_back(r);
  return r;
}

// Returns the next record with a reference the caller must release, or null at the end. A null
// result reports no loss; a count still held is kept for the next record.
KerTraceRec* KerTraceReaderNext(KerTraceReader* r, uint32_t* lost, KER_T_TRACE_TIME* lostTime) {
  KerTraceCache* cache = r->Cache;
  KerTraceRec* rec;
  {
    std::lock_guard<std::mutex> lock(cache->Lock);
    rec = r->Current;
    if (rec) {
      if (lost) *lost = r->Lost;
      if (lostTime) *lostTime = r->LostTime;
      r->Lost = 0;
      r->Current = rec->Next;
      // Taken under the lock, since the trim below, or one in another thread, may drop the cache's
      // reference.
      KerTraceRecAddRef(rec);
    } else {
      if (lost) *lost = 0;
      if (lostTime) *lostTime = 0;
    }
    if (r->NotifyOn) {
      r->LastReadMs = KerTraceNowMs();
      // Clamped at zero, as an unsigned count would wrap to a huge value.
      if (rec)
        r->Pending -= std::min<uint64_t>(KerTraceRecSize(rec), r->Pending);
      else
        r->Signalled = false;
    }
  }
  // A releasing reader frees what it has passed, but only up to the first record another reader
  // still waits for.
  if (r->ReleaseOnRead)
    KerTraceCacheTrim(cache, 0, 1);
  else
    KerTraceCacheTrim(cache, cache->Limit, 0);
  return rec;
}

// Takes no lock and no reference and leaves position and loss count as they are. The result is
// valid only while nobody trims the cache.
KerTraceRec* KerTraceReaderPeekUnlocked(KerTraceReader* r, uint32_t* lost, KER_T_TRACE_TIME* lostTime) {
  if (lost) *lost = r->Lost;
  if (lostTime) *lostTime = r->LostTime;
  return r->Current;
}

KerTraceStateStore* KerTraceReaderStore(KerTraceReader* r) {
  return r->Store;
}

void KerTraceReaderDestroy(KerTraceReader* r) {
  if (!r) return;
  {
    // Unregistered before it is deleted, because adding and trimming walk this list and write to
    // the readers in it.
    std::lock_guard<std::mutex> lock(r->Cache->Lock);
    auto& readers = r->Cache->Readers;
    for (auto it = readers.begin(); it != readers.end(); ++it)
      if (*it == r) {
        readers.erase(it);
        break;
      }
  }
  KerTraceStateStoreFree(r->Store);
  delete r;
}

// ---- intro ----

struct KerTraceIntro {
  KerTraceReader* Reader;
  uint32_t Flags;
  int Step;
  KerTraceRec* Current = nullptr;
  std::deque<KerTraceRec*> Queue;
  KER_T_TRACE_TIME Time;
};

static KerTraceRec* TextRec(uint16_t id, uint16_t core, KER_T_TRACE_TIME time, const std::string& text) {
  return KerTraceRecMake(id, core, time, text.c_str(), uint32_t(text.size() + 1));
}

static KerTraceRec* HandleRec(uint16_t core, KER_T_TRACE_TIME time, uint32_t handle, int32_t type,
                              uint32_t event, const void* payload, uint32_t n) {
  // The payload starts at offset 12 and eight zero bytes follow it. Eight parameter bytes thus
  // give a record of 28, which passes the minimum of 20 in ApplyLocked.
  std::vector<uint8_t> data(20 + n, 0);
  memcpy(data.data(), &handle, 4);
  memcpy(data.data() + 4, &type, 4);
  memcpy(data.data() + 8, &event, 4);
  if (n) memcpy(data.data() + 12, payload, n);
  return KerTraceRecMake(KER_TRACE_HANDLE_MNG, core, time, data.data(), uint32_t(data.size()));
}

static void ReplayCore(KerTraceIntro* intro, uint16_t id, const KerTraceCoreState& k) {
  KER_T_TRACE_TIME t = intro->Time;
  // For core 0 these two records come from steps 2 and 5 of the intro.
  if (id != 0) {
    if (!k.TypeSizes.empty())
      intro->Queue.push_back(KerTraceRecMake(KER_TRACE_CORE_TYPE_SIZES, id, t, k.TypeSizes.data(),
                                             uint32_t(k.TypeSizes.size())));
    if (k.HasName) intro->Queue.push_back(TextRec(KER_TRACE_CORE_TRACENAME, id, t, k.TraceName));
  }
  // Channels first, so that remote objects follow the channels they refer to.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [handle, e] : k.Handles) {
      if ((e.Type == HANDLE_TYPE_MSGB_REMOTE_OBJECT) != (pass == 1)) continue;
      intro->Queue.push_back(
          HandleRec(id, t, handle, e.Type, EVENT_CREATE, e.Name.c_str(), uint32_t(e.Name.size() + 1)));
      if (!e.Pars.empty())
        intro->Queue.push_back(
            HandleRec(id, t, handle, e.Type, EVENT_SET_PARS, e.Pars.data(), uint32_t(e.Pars.size())));
    }
  }
  for (const MapItem& m : k.Map) {
    uint8_t data[16] = {};
    uint32_t action = MAP_CREATE;
    memcpy(data, &action, 4);
    memcpy(data + 4, &m.LocalId, 2);
    memcpy(data + 8, &m.RemoteId, 2);
    memcpy(data + 12, &m.Chan, 4);
    intro->Queue.push_back(KerTraceRecMake(KER_TRACE_MSGB_CORE_MAP_ID_MNG, id, t, data, 16));
  }
}

// Steps 1 and 2 are not optional. With only the version flag set, the intro runs steps 1, 2 and 4
// and then ends at 7.
static bool StepEnabled(int step, uint32_t flags) {
  switch (step) {
    case 3:
      return flags & KER_TRACE_VIEW_INTRO_TIMEZONE;
    case 4:
      return flags & KER_TRACE_VIEW_INTRO_VERSION;
    case 5:
      return flags & KER_TRACE_VIEW_INTRO_CORE_TRACENAME;
    case 6:
      return flags & KER_TRACE_VIEW_INTRO_CORES;
    default:
      return true;
  }
}

static void Produce(KerTraceIntro* intro) {
  KER_T_TRACE_TIME t = intro->Time;
  while (!intro->Current && intro->Step < 7) {
    switch (intro->Step) {
      case 1:
        intro->Current = TextRec(KER_TRACE_TRACE_DESC, 0, t, KerTraceDescText());
        break;
      case 2:
        intro->Current = KerTraceRecMake(KER_TRACE_CORE_TYPE_SIZES, 0, t, TYPE_SIZES, 6);
        break;
      case 3:
        intro->Current = TextRec(KER_TRACE_TIMEZONE, 0, t, KerTraceTimeZoneText());
        break;
      case 4:
        intro->Current = TextRec(KER_TRACE_CORE_APP_VERSION, 0, t, KerTraceVersionText());
        break;
      case 5:
        intro->Current = TextRec(KER_TRACE_CORE_TRACENAME, 0, t, KerTraceCoreName());
        break;
      case 6: {
        KerTraceStateStore* store = intro->Reader ? intro->Reader->Store : nullptr;
        if (store) {
          std::lock_guard<std::mutex> lock(store->Lock);
          // The map is sorted, so core 0 comes first with its map items. A decoder that applies
          // them as ApplyLocked does resets the named core, so that core's own records have to
          // follow.
          for (const auto& [id, core] : store->Cores) ReplayCore(intro, id, core);
        }
        if (!intro->Queue.empty()) {
          intro->Current = intro->Queue.front();
          intro->Queue.pop_front();
        } else {
          intro->Step = 7;
        }
        break;
      }
    }
  }
}

KerTraceIntro* KerTraceIntroStart(KerTraceReader* reader, uint32_t flags) {
  auto* intro = new KerTraceIntro;
  intro->Reader = reader;
  intro->Flags = flags;
  intro->Step = 1;
  intro->Time = KerTraceSessionStart() | KER_TRACE_INTRO_TIME_BIT;
  return intro;
}

// Passes ownership of the record to the caller, or returns null at the end. Call
// KerTraceIntroAdvance between two calls, or the same step is produced again.
KerTraceRec* KerTraceIntroNext(KerTraceIntro* intro) {
  Produce(intro);
  KerTraceRec* rec = intro->Current;
  intro->Current = nullptr;
  return rec;
}

void KerTraceIntroAdvance(KerTraceIntro* intro) {
  if (intro->Current) {
    KerTraceRecRelease(intro->Current);
    intro->Current = nullptr;
  }
  // Step 6 yields many records; the step number moves on only once its queue is empty.
  if (!intro->Queue.empty()) {
    intro->Current = intro->Queue.front();
    intro->Queue.pop_front();
    return;
  }
  if (intro->Step >= 7) return;
  do ++intro->Step;
  while (intro->Step < 7 && !StepEnabled(intro->Step, intro->Flags));
}

void KerTraceIntroFree(KerTraceIntro* intro) {
  if (!intro) return;
  if (intro->Current) KerTraceRecRelease(intro->Current);
  for (KerTraceRec* rec : intro->Queue) KerTraceRecRelease(rec);
  delete intro;
}
