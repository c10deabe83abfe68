// Trace ids and their switch file, record buffers and time stamps, the emit operations, the record
// builder, the line accumulators, the "Trace Preem Buf" queue thread, the "Trace" drain thread, and
// start and stop of the facility.
#include <pthread.h>
#include <sys/random.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>
#include <vector>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/ini/KerIni.h"
#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/core/trace/KerTraceInternal.h"

// Carries trace records from the emitting threads to the record cache and, when files are wanted,
// on to the file writer. An emitter allocates a record, fills it, stamps it and gives its
// reference to KerTraceRecQueue; the queue thread then moves whole batches into the cache, and the
// writer's signal wakes the drain thread. Everything shared sits in g_trace, with separate locks
// for the queue, stamps, lines, drain flags and masking sets. KerTraceConfigure has to come before
// KerTraceInit to take effect, and KerTraceStop ends the threads before it frees what they use.
std::atomic<uint32_t> g_KerTraceBits[(KER_TRACE_ID_COUNT + 31) / 32];

namespace {

constexpr uint32_t LINE_CAPACITY = 512;
constexpr uint32_t TOKEN_MAX = 261;

struct LineBuf {
  uint16_t TraceId;
  KerTraceRec* Rec = nullptr;
};

// WorkLock is held while a batch travels from the queue to the cache, QueueLock just for the short
// access to Queue and Asleep. Where both are needed, WorkLock is taken first.
struct PreemBuf {
  std::mutex QueueLock;
  std::mutex WorkLock;
  // Guarded by QueueLock: the records not yet in the cache, and whether the thread has found the
  // queue empty and waits for Wake (only a writer that finds it so wakes it; see PreemBody).
  std::vector<KerTraceRec*> Queue;
  // Starts true because the thread begins by waiting on Wake, so the first record queued has to
  // wake it.
  bool Asleep = true;
  // A permit released before the thread reaches acquire is kept, so an early wake-up is not lost.
  std::counting_semaphore<0x7fffffff> Wake{0};
  std::atomic<bool> Stop{false};
  std::atomic<bool> CheckRequested{false};
  std::atomic<uint64_t> CheckTimeMs{0};
  std::thread Thread;
};

struct TraceState {
  KerTraceSettings Settings;
  bool Started = false;
  KER_T_TRACE_TIME SessionStart = 0;
  std::mutex StampLock;
  KER_T_TRACE_TIME LastStamp = 0;
  uint64_t LastCheckMs = 0;
  KerTraceCache* Cache = nullptr;
  PreemBuf* Preem = nullptr;
  KerTraceFileWriter* Writer = nullptr;
  // The "Trace" thread: drains the file writer when the writer's reader signals.
  // On the heap, like the Preem Buf, so that a process ending without KerTraceStop does not
  // destroy a running thread object.
  std::thread* DrainThread = nullptr;
  std::mutex DrainLock;
  std::condition_variable DrainCv;
  bool DrainWanted = false;
  bool DrainStop = false;
  std::mutex LineLock;
  // LineOf relies on this order: DEBUG first, ASSERT second.
  LineBuf Lines[2] = {{KER_TRACE_DEBUG}, {KER_TRACE_ASSERT}};
  // Guards the two sets and the masker map below.
  std::mutex SecretLock;
  std::set<int32_t> SecretIes;
  std::set<int32_t> ContainerIes;
  std::map<int32_t, KerTraceIeMasker> Maskers;
};

TraceState g_trace;
KerTraceSettings g_pending;

void SetAll(std::atomic<uint32_t>* bits, bool on) {
  for (uint32_t w = 0; w < (KER_TRACE_ID_COUNT + 31) / 32; ++w) {
    uint32_t value = on ? 0xFFFFFFFFu : 0;
    // The last word is partly used. With 327 ids, word 10 holds ids 320 to 326, so its value is (1
    // << 7) - 1 = 0x7F and the bits past the last id stay clear.
    if (on && w == KER_TRACE_ID_COUNT / 32) value = (1u << (KER_TRACE_ID_COUNT % 32)) - 1;
    bits[w].store(value, std::memory_order_relaxed);
  }
}

// Id 40 is bit 8 of word 1. The atomic or/and keeps a concurrent change to another id in the same
// word; the id itself is not range-checked, so callers pass one below KER_TRACE_ID_COUNT.
void SetBit(std::atomic<uint32_t>* bits, uint32_t id, bool on) {
  if (on)
    bits[id >> 5].fetch_or(1u << (id & 31), std::memory_order_relaxed);
  else
    bits[id >> 5].fetch_and(~(1u << (id & 31)), std::memory_order_relaxed);
}

bool IsSeparator(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';';
}

void SetThreadName(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

// A woken thread lets the records of the moment gather for kGatherMs, then moves all of them into
// the cache at once, and so on until it finds the queue empty and waits again: a busy process emits
// tens of thousands of records a second, far more than one thread wake-up each could be afforded,
// and a record reaches the cache at most that much later.
constexpr auto kGatherMs = std::chrono::milliseconds(1);

void PreemBody(PreemBuf* p) {
  // Linux allows 15 characters plus the terminator in a thread name, and this one uses all 15.
  SetThreadName("Trace Preem Buf");
  std::vector<KerTraceRec*> batch;
  for (;;) {
    p->Wake.acquire();
    for (;;) {
      if (!p->Stop.load()) std::this_thread::sleep_for(kGatherMs);
      // Taken anew for each batch and not held during the sleep above, which gives
      // KerTracePreemBufDrain its chance to get in.
      std::lock_guard<std::mutex> work(p->WorkLock);
      // Records still queued are left alone here; KerTraceStop moves them after it has joined the
      // thread.
      if (p->Stop.load()) return;
      if (p->CheckRequested.exchange(false)) KerTraceCacheIdleCheck(g_trace.Cache, p->CheckTimeMs.load());
      {
        std::lock_guard<std::mutex> lock(p->QueueLock);
        if (p->Queue.empty()) {
          // Set under the same lock as the empty test. A writer that pushes afterwards therefore
          // sees Asleep and releases Wake; with a gap between the two steps its record could lie
          // in the queue with nobody woken.
          p->Asleep = true;
          break;
        }
        // The queue gets the cleared vector of the previous batch in exchange, so its memory is
        // reused and writers are held up just for a swap.
        batch.swap(p->Queue);
      }
      for (KerTraceRec* rec : batch) {
        KerTraceCacheAdd(g_trace.Cache, rec);
        KerTraceRecRelease(rec);
      }
      batch.clear();
    }
  }
}

void WakeDrain() {
  std::lock_guard<std::mutex> lock(g_trace.DrainLock);
  // The flag remembers the signal when the drain thread is busy or not yet waiting, where a bare
  // notify would be lost.
  g_trace.DrainWanted = true;
  g_trace.DrainCv.notify_one();
}

void DrainBody() {
  SetThreadName("Trace");
  std::unique_lock<std::mutex> lock(g_trace.DrainLock);
  for (;;) {
    g_trace.DrainCv.wait(lock, [] { return g_trace.DrainWanted || g_trace.DrainStop; });
    if (g_trace.DrainStop) return;
    // Cleared before draining, so a signal that arrives during the drain leads to another pass.
    g_trace.DrainWanted = false;
    // Draining runs without the lock, so WakeDrain does not have to wait for file work.
    lock.unlock();
    KerTraceFileDrain(g_trace.Writer);
    lock.lock();
  }
}

// Leading decimal digits of a setting, 0 when there are none.
uint64_t Number(const char* text) {
  uint64_t v = 0;
  // Stops at the first character that is not a digit: "8000k" gives 8000, while "-5" and null give
  // 0.
  for (const char* p = text; p && *p >= '0' && *p <= '9'; ++p) v = v * 10 + uint64_t(*p - '0');
  return v;
}

std::string IniText(KerIni* ini, const char* key, const std::string& fallback) {
  char* value = KerIniGet(ini, "Trace", key, fallback.c_str());
  std::string text = value ? value : fallback;
  free(value);
  return text;
}

// A well-formed stored uuid is kept. Otherwise a new one is made and saved, so the next start
// finds the same value; with a read-only store each load makes another.
std::string UuidSetting(KerIni* ini, const char* key) {
  std::string text = IniText(ini, key, "");
  if (KerTraceIsUuid(text)) return text;
  text = KerTraceNewUuid();
  if (!ini->ReadOnly) KerIniSet(ini, "Trace", key, text.c_str());
  return text;
}

// Limits the recursion of MaskSecrets on deeply nested fields.
constexpr int MASK_DEPTH = 32;

bool IsContainerIe(int32_t id) {
  for (uint32_t i = 0; i < KerTypeDictContainerIeCount; ++i)
    if (KerTypeDictContainerIes[i] == id) return true;
  std::lock_guard<std::mutex> lock(g_trace.SecretLock);
  return g_trace.ContainerIes.count(id) != 0;
}

// Returns the pointer by value, so the masker runs after SecretLock has been released.
KerTraceIeMasker MaskerOf(int32_t id) {
  std::lock_guard<std::mutex> lock(g_trace.SecretLock);
  auto it = g_trace.Maskers.find(id);
  return it == g_trace.Maskers.end() ? nullptr : it->second;
}

// Overwrites the contents of secret fields with '*', walking into nested fields.
void MaskSecrets(uint8_t* payload, uint32_t len, int depth) {
  uint32_t off = 0;
  // Each field is a 4-byte id, a 4-byte length and the data, padded to a multiple of 8. The walk
  // needs a full 8-byte header to go on.
  while (off + 8 <= len) {
    int32_t id, n;
    memcpy(&id, payload + off, 4);
    memcpy(&n, payload + off + 4, 4);
    if (n < 0 || uint64_t(n) > len - off - 8) return;
    // Tested first, so a secret field that is also a container is overwritten whole, nested
    // headers included.
    if (KerTraceIsSecretIe(id))
      memset(payload + off + 8, '*', uint32_t(n));
    else if (depth < MASK_DEPTH && IsContainerIe(id))
      MaskSecrets(payload + off + 8, uint32_t(n), depth + 1);
    else if (KerTraceIeMasker masker = MaskerOf(id))
      masker(payload + off + 8, uint32_t(n));
    // The length excludes padding: 5 data bytes advance by 8 + 8 = 16, and so do 8 data bytes.
    off += 8 + ((uint32_t(n) + 7) & ~7u);
  }
}

}  // namespace

// ---- settings ----

bool KerTraceIsUuid(const std::string& t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (t[i] == '-')) return false;
    // The cast matters because isxdigit is undefined for negative values, which a plain char above
    // 127 can have.
    if (!dash && !isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

std::string KerTraceNewUuid() {
  uint8_t b[16] = {};
  if (getrandom(b, sizeof b, 0) == ssize_t(sizeof b)) {
    // These two lines set the version 4 and variant bits of a random uuid: a byte 0xFF becomes
    // 0x4F here and 0xBF below.
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  } else {
    memset(b, 0, sizeof b);
  }
  char text[40];
  snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
           b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

void KerTraceSettingsFromIni(KerTraceSettings* s, KerIni* ini) {
  // Each key falls back to the value already in s, so defaults must be set before the call. The
  // two uuids are the exception, as UuidSetting does not look at s.
  s->StoreInFile = uint32_t(Number(IniText(ini, "store_in_file", std::to_string(s->StoreInFile)).c_str()));
  s->OneFileSize = Number(IniText(ini, "one_file_size", std::to_string(s->OneFileSize)).c_str());
  s->AllFilesSize = Number(IniText(ini, "all_files_size", std::to_string(s->AllFilesSize)).c_str());
  s->CacheSize = Number(IniText(ini, "cache_size", std::to_string(s->CacheSize)).c_str());
  s->CoreUuid = UuidSetting(ini, "core_uuid");
  s->SessionUuid = UuidSetting(ini, "session_uuid");
  s->CoreName = IniText(ini, "core_name", s->CoreName);
  s->SessionName = IniText(ini, "session_name", s->SessionName);
}

// ---- ids ----

void KerTraceIdsParse(const char* text, size_t length, std::atomic<uint32_t>* bits) {
  size_t pos = 0;
  bool first = true;
  bool switchOn = false;
  auto next = [&](std::string* token) {
    token->clear();
    while (pos < length && text[pos] && IsSeparator(text[pos])) ++pos;
    if (pos >= length || !text[pos]) return false;
    while (pos < length && text[pos] && !IsSeparator(text[pos])) {
      // A token of 263 characters yields its first 261, loses the next one, and the last starts a
      // new token.
      if (token->size() == TOKEN_MAX) {  // the character after the last one kept ends the token
        ++pos;
        break;
      }
      token->push_back(text[pos++]);
    }
    return true;
  };
  std::string token;
  // A text without any token switches every id on.
  if (!next(&token)) {
    SetAll(bits, true);
    return;
  }
  // After this head word the names that follow are switched on; in the other branch everything
  // starts on and the names that follow are switched off.
  if (token == "Head:DisableAll") {
    SetAll(bits, false);
    switchOn = true;
    first = false;
  } else {
    SetAll(bits, true);
    switchOn = false;
    // Without a head word the first token may itself be an id, so first stays true and the loop
    // below handles it before reading on.
    if (token == "Head:EnableAll") first = false;
  }
  do {
    if (first) {
      first = false;
    } else if (!next(&token)) {
      break;
    }
    // Names must match exactly, including case, and an unknown one changes nothing.
    for (uint32_t id = 0; id < KER_TRACE_ID_COUNT; ++id)
      if (token == KerTraceIdNames[id]) {
        SetBit(bits, id, switchOn);
        break;
      }
  } while (true);
}

void KerTraceIdsApply(const char* text, const char* defaultText) {
  const std::string& path = g_trace.Settings.TraceIdsPath;
  std::string content;
  if (text) {
    content = text;
    if (!path.empty()) {
      if (FILE* f = fopen(path.c_str(), "wb")) {
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
      }
    }
  } else {
    bool read = false;
    if (!path.empty()) {
      if (FILE* f = fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
        // An existing but empty file counts as read and so switches all ids on. A read error
        // discards what was collected and uses the default text.
        read = !ferror(f);
        fclose(f);
      }
    }
    if (!read) {
      content = defaultText ? defaultText : "Head:DisableAll";
      if (!path.empty()) {
        if (FILE* f = fopen(path.c_str(), "wb")) {
          fwrite(content.data(), 1, content.size(), f);
          fclose(f);
        }
      }
    }
  }
  KerTraceIdsParse(content.c_str(), content.size(), g_KerTraceBits);
}

// ---- records ----

KerTraceRec* KerTraceRecAlloc(uint32_t traceId, uint32_t n) {
  // Header and data share one block, which is why the release calls the destructor by hand and
  // then free. The caller gets the single reference; the data bytes are not initialised.
  void* block = malloc(sizeof(KerTraceRec) + n);
  if (!block) return nullptr;
  auto* rec = new (block) KerTraceRec;
  rec->Self = rec;
  rec->Prev = rec->Next = nullptr;
  rec->Capacity = n;
  rec->RefCount.store(1);
  rec->StateFlag = 0;
  rec->reserved = 0;
  rec->Head = KerTraceRecHead{0, 0, uint16_t(traceId), 0};
  return rec;
}

KerTraceRec* KerTraceRecGrow(KerTraceRec* rec, uint32_t n) {
  if (rec->Capacity >= n) return rec;
  // Grows by at least 256 bytes: capacity 100 with n = 120 gives 356, with n = 1000 it gives 1000.
  KerTraceRec* grown = KerTraceRecAlloc(rec->Head.TraceId, std::max(rec->Capacity + 256, n));
  if (!grown) return rec;
  grown->Head = rec->Head;
  memcpy(KerTraceRecData(grown), KerTraceRecData(rec), rec->Head.Len);
  // Gives up the caller's reference to the old record, so after the call just the returned pointer
  // may be used.
  KerTraceRecRelease(rec);
  return grown;
}

void KerTraceRecAddRef(KerTraceRec* rec) {
  rec->RefCount.fetch_add(1);
}

void KerTraceRecRelease(KerTraceRec* rec) {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  if (rec && rec->RefCount.fetch_sub(1) == 1) {
    rec->Self = nullptr;
    rec->~KerTraceRec();
    free(rec);
  }
}

KerTraceRec* KerTraceRecMake(uint16_t traceId, KER_T_TRACE_CORE_ID coreId, KER_T_TRACE_TIME time,
                             const void* data, uint32_t n) {
  KerTraceRec* rec = KerTraceRecAlloc(traceId, n);
  if (!rec) return nullptr;
  rec->Head.CoreId = coreId;
  rec->Head.Time = time;
  rec->Head.Len = n;
  if (n) memcpy(KerTraceRecData(rec), data, n);
  return rec;
}

KER_T_TRACE_TIME KerTraceNextStamp() {
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  std::lock_guard<std::mutex> lock(g_trace.StampLock);
  // Keeps stamps unique and rising even if the clock stands still or steps back: with a last stamp
  // of 500, a clock reading of 500 or 480 gives 501.
  if (g_trace.LastStamp >= now) now = g_trace.LastStamp + 1;
  g_trace.LastStamp = now;
  return now;
}

void KerTraceRecStamp(KerTraceRec* rec) {
  rec->Head.Time = KerTraceNextStamp();
}

// Takes over the caller's reference in either case, so the caller must not touch the record
// afterwards.
void KerTraceRecQueue(KerTraceRec* rec) {
  PreemBuf* p = g_trace.Preem;
  if (!p) {
    KerTraceRecRelease(rec);
    return;
  }
  // The queue's own reference is added before the push, because the thread may process and release
  // the record as soon as QueueLock is free.
  KerTraceRecAddRef(rec);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(p->QueueLock);
    p->Queue.push_back(rec);
    wake = p->Asleep;
    // The first writer to find the thread asleep clears the flag, so later writers skip the
    // wake-up until the thread sleeps again.
    p->Asleep = false;
  }
  if (wake) p->Wake.release();
  KerTraceRecRelease(rec);
}

// ---- emission ----

void KerTraceWrite(uint32_t traceId, uint32_t n, KerTraceFormatter formatter, ...) {
  KerTraceRec* rec = KerTraceRecAlloc(traceId, n);
  if (!rec) return;
  if (formatter) {
    va_list args;
    va_start(args, formatter);
    // The formatter is not told n, so it must fill exactly the size the caller passed. As with
    // KerTraceWriteData, whether the id is on is left to the caller to test.
    formatter(KerTraceRecData(rec), args);
    va_end(args);
  } else {
    memset(KerTraceRecData(rec), 0, n);
  }
  rec->Head.Len = n;
  KerTraceRecStamp(rec);
  KerTraceRecQueue(rec);
}

void KerTraceWriteData(uint32_t traceId, const void* data, uint32_t n) {
  KerTraceRec* rec = KerTraceRecMake(uint16_t(traceId), 0, 0, data, n);
  if (!rec) return;
  KerTraceRecStamp(rec);
  KerTraceRecQueue(rec);
}

void KerTraceWriteBytes(const void* bytes, uint32_t n) {
  // Longer input is cut, so 100000 bytes leave a record of 65535.
  if (n >= 65536) n = 65535;
  KerTraceWriteData(KER_TRACE_LOG, bytes, n);
}

void KerTraceMarkSecretIe(int32_t ieId) {
  std::lock_guard<std::mutex> lock(g_trace.SecretLock);
  g_trace.SecretIes.insert(ieId);
}

void KerTraceMarkContainerIe(int32_t ieId) {
  std::lock_guard<std::mutex> lock(g_trace.SecretLock);
  g_trace.ContainerIes.insert(ieId);
}

void KerTraceSetIeMasker(int32_t ieId, KerTraceIeMasker masker) {
  std::lock_guard<std::mutex> lock(g_trace.SecretLock);
  // A null masker removes the routine registered for the field.
  if (masker)
    g_trace.Maskers[ieId] = masker;
  else
    g_trace.Maskers.erase(ieId);
}

int KerTraceIsSecretIe(int32_t ieId) {
  for (uint32_t i = 0; i < KerTypeDictSecretIeCount; ++i)
    if (KerTypeDictSecretIes[i] == ieId) return 1;
  std::lock_guard<std::mutex> lock(g_trace.SecretLock);
  return g_trace.SecretIes.count(ieId) ? 1 : 0;
}

void KerTraceMess(uint32_t traceId, const KerMess* m, uint32_t destHandle) {
  if (!KerTraceIsOn(traceId)) return;
  uint32_t len = m->Len;
  KerTraceRec* rec = KerTraceRecAlloc(traceId, sizeof(KerTraceMessHead) + len);
  if (!rec) return;
  KerTraceMessHead head{m->Group, m->Id, len, uint32_t(m->SrcHandle), destHandle, m->Reference};
  uint8_t* data = KerTraceRecData(rec);
  memcpy(data, &head, sizeof head);
  memcpy(data + sizeof head, reinterpret_cast<const uint8_t*>(m) + sizeof(KerMess), len);
  // Works on the copy, so the live message keeps its contents, and must come before queueing,
  // after which other threads can read the record.
  MaskSecrets(data + sizeof head, len, 0);
  rec->Head.Len = uint32_t(sizeof head) + len;
  KerTraceRecStamp(rec);
  KerTraceRecQueue(rec);
}

// ---- builder ----

void KerTraceBuilderInit(KerTraceBuilder* b) {
  // Forgets the record without releasing it, so this suits a fresh builder or one whose reference
  // has been handed on.
  b->Rec = nullptr;
  b->IeOffset = UINT32_MAX;
}

void KerTraceBuilderDiscard(KerTraceBuilder* b) {
  KerTraceRecRelease(b->Rec);
  KerTraceBuilderInit(b);
}

void KerTraceBuilderBegin(KerTraceBuilder* b, uint32_t traceId, uint32_t n) {
  // Drops an unfinished record, which requires that the builder was initialised before.
  KerTraceBuilderDiscard(b);
  // Id 0xFFFF leaves the builder without a record, and the later builder calls then do nothing.
  if (traceId != 0xFFFF) b->Rec = KerTraceRecAlloc(traceId, n);
}

void KerTraceBuilderReserve(KerTraceBuilder* b, uint32_t n) {
  KerTraceRec* rec = b->Rec;
  if (!rec || rec->Capacity - rec->Head.Len >= n) return;
  // Growing may move the record, so pointers returned by KerTraceBuilderAddIe are good until the
  // next call that reserves room. Capacity 64 with 60 bytes used and n = 40 grows to 64 + 256 =
  // 320.
  b->Rec = KerTraceRecGrow(rec, rec->Capacity + std::max<uint32_t>(n, 256));
}

void KerTraceBuilderBeginMess(KerTraceBuilder* b, uint16_t group, uint16_t id) {
  KerTraceBuilderReserve(b, sizeof(KerTraceMessHead));
  if (!b->Rec) return;
  // The length stays 0 until KerTraceBuilderEndMess knows it.
  KerTraceMessHead head{group, id, 0, 0, 0, 0};
  memcpy(KerTraceRecData(b->Rec) + b->Rec->Head.Len, &head, sizeof head);
  b->Rec->Head.Len += sizeof head;
}

void* KerTraceBuilderAddIe(KerTraceBuilder* b, int32_t ieId, uint32_t len) {
  // Header plus data rounded up to 8: len 5 takes 8 + 8 = 16 bytes.
  uint32_t room = 8 + ((len + 7) & ~7u);
  KerTraceBuilderReserve(b, room);
  if (!b->Rec) return nullptr;
  uint8_t* at = KerTraceRecData(b->Rec) + b->Rec->Head.Len;
  int32_t header[2] = {ieId, int32_t(len)};
  memcpy(at, header, 8);
  memset(at + 8, 0, room - 8);
  b->IeOffset = b->Rec->Head.Len;
  b->Rec->Head.Len += room;
  return at + 8;
}

void KerTraceBuilderAppend(KerTraceBuilder* b, const void* bytes, uint32_t n) {
  if (!b->Rec || b->IeOffset == UINT32_MAX) return;
  int32_t len;
  memcpy(&len, KerTraceRecData(b->Rec) + b->IeOffset + 4, 4);
  uint32_t end = b->IeOffset + 8 + uint32_t(len);
  // Appended bytes follow the field's data; padding comes only with KerTraceBuilderPadIe.
  b->Rec->Head.Len = end;
  KerTraceBuilderReserve(b, n);
  if (!b->Rec) return;
  memcpy(KerTraceRecData(b->Rec) + end, bytes, n);
  len += int32_t(n);
  memcpy(KerTraceRecData(b->Rec) + b->IeOffset + 4, &len, 4);
  b->Rec->Head.Len = end + n;
}

void KerTraceBuilderPadIe(KerTraceBuilder* b) {
  if (!b->Rec || b->IeOffset == UINT32_MAX) return;
  int32_t len;
  memcpy(&len, KerTraceRecData(b->Rec) + b->IeOffset + 4, 4);
  // A 13-byte field at offset 0 ends at 8 + 16 = 24, so a record length of 21 gets 3 zero bytes.
  // Call this after the last append and before the next field, so that the next header starts
  // where a reader looks for it.
  uint32_t end = b->IeOffset + 8 + ((uint32_t(len) + 7) & ~7u);
  KerTraceBuilderReserve(b, end - b->Rec->Head.Len);
  uint8_t* data = KerTraceRecData(b->Rec);
  memset(data + b->Rec->Head.Len, 0, end - b->Rec->Head.Len);
  b->Rec->Head.Len = end;
}

void* KerTraceBuilderAddIeCopy(KerTraceBuilder* b, const void* ieData) {
  // ieData points at the contents, with the field's 8-byte header just before it. It must not lie
  // in this builder's own record, which may be freed while growing.
  const uint8_t* header = static_cast<const uint8_t*>(ieData) - 8;
  int32_t id, len;
  memcpy(&id, header, 4);
  memcpy(&len, header + 4, 4);
  void* copy = KerTraceBuilderAddIe(b, id, uint32_t(len));
  if (copy) memcpy(copy, ieData, uint32_t(len));
  return copy;
}

void KerTraceBuilderEndMess(KerTraceBuilder* b) {
  if (!b->Rec) return;
  uint32_t len = b->Rec->Head.Len - uint32_t(sizeof(KerTraceMessHead));
  // Offset 4 is Len, behind the two 16-bit values. The subtraction assumes that the message head
  // was the first thing put into the record.
  memcpy(KerTraceRecData(b->Rec) + 4, &len, 4);
  KerTraceBuilderCommit(b);
}

void KerTraceBuilderCommit(KerTraceBuilder* b) {
  if (!b->Rec) return;
  KerTraceRecStamp(b->Rec);
  KerTraceRecQueue(b->Rec);
  // The queue now owns the reference, so the builder is reset and not discarded.
  KerTraceBuilderInit(b);
}

// ---- line accumulators ----

static LineBuf* LineOf(uint16_t traceId) {
  return traceId == KER_TRACE_DEBUG    ? &g_trace.Lines[0]
         : traceId == KER_TRACE_ASSERT ? &g_trace.Lines[1]
                                       : nullptr;
}

static void LineFlushLocked(LineBuf* line) {
  KerTraceRec* rec = line->Rec;
  if (!rec) return;
  line->Rec = nullptr;
  // There is room for this terminator because KerTraceLineAppend keeps one byte free. The caller
  // holds LineLock.
  KerTraceRecData(rec)[rec->Head.Len++] = 0;
  KerTraceRecStamp(rec);
  KerTraceRecQueue(rec);
}

void KerTraceLineAppend(uint16_t traceId, const char* text, size_t n) {
  LineBuf* line = LineOf(traceId);
  if (!line) return;
  std::lock_guard<std::mutex> lock(g_trace.LineLock);
  while (n) {
    if (!line->Rec && !(line->Rec = KerTraceRecAlloc(traceId, LINE_CAPACITY))) return;
    KerTraceRec* rec = line->Rec;
    size_t room = rec->Capacity - rec->Head.Len - 1;
    size_t take = std::min(room, n);
    memcpy(KerTraceRecData(rec) + rec->Head.Len, text, take);
    rec->Head.Len += uint32_t(take);
    text += take;
    n -= take;
    // A full record goes out at once: 600 bytes of text fill one record with 511 and leave 89
    // waiting for more text or a flush.
    if (rec->Head.Len + 1 == rec->Capacity) LineFlushLocked(line);
  }
}

void KerTraceLineFlush(uint16_t traceId) {
  LineBuf* line = LineOf(traceId);
  if (!line) return;
  std::lock_guard<std::mutex> lock(g_trace.LineLock);
  LineFlushLocked(line);
}

// ---- texts ----

const char* KerTraceCoreName() {
  // The pointer is into the settings, so it holds until the next KerTraceInit replaces them.
  return g_trace.Settings.CoreName.c_str();
}
const char* KerTraceSessionName() {
  return g_trace.Settings.SessionName.c_str();
}
KER_T_TRACE_TIME KerTraceSessionStart() {
  return g_trace.SessionStart;
}

std::string KerTraceDescText() {
  const KerTraceSettings& s = g_trace.Settings;
  return "TRECS2," + std::string(KerTraceDictionarySum) + "," + s.CoreUuid + "," + s.CoreName + "," +
         s.SessionUuid + "," + s.SessionName + ",LITTLE";
}

std::string KerTraceVersionText() {
  char text[256];
  // The name is padded or cut to exactly 20 characters, so the version starts at the same column
  // for every name.
  snprintf(text, sizeof text, "%-20.20s %s", g_trace.Settings.AppName.c_str(),
           g_trace.Settings.AppVersion.c_str());
  return text;
}

std::string KerTraceTimeZoneText() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  const std::string& name = g_trace.Settings.TimeZoneName;
  // Minutes to add to local time to reach UTC, so the sign is reversed: one hour east of UTC gives
  // -60.
  return std::to_string(-local.tm_gmtoff / 60) + "," + (name.empty() ? "Etc/UTC" : name);
}

uint64_t KerTraceNowMs() {
  // A steady clock suits intervals, as changes to the system time do not affect it; the values
  // cannot be compared with record stamps.
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// ---- start and stop ----

void KerTraceConfigure(const KerTraceSettings& settings) {
  g_pending = settings;
}

int KerTraceIsStarted() {
  return g_trace.Started ? 1 : 0;
}

KerTraceCache* KerTraceGlobalCache() {
  return g_trace.Cache;
}

void KerTraceInit() {
  if (g_trace.Started) return;
  // Ids stay off until a switch text is applied.
  SetAll(g_KerTraceBits, false);
  g_trace.Settings = g_pending;
  if (!KerTraceIsUuid(g_trace.Settings.CoreUuid)) g_trace.Settings.CoreUuid = KerTraceNewUuid();
  if (!KerTraceIsUuid(g_trace.Settings.SessionUuid)) g_trace.Settings.SessionUuid = KerTraceNewUuid();
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  g_trace.SessionStart = now;
  g_trace.LastStamp = 0;
  g_trace.Cache = KerTraceCacheCreate(g_trace.Settings.CacheSize);
  g_trace.Preem = new PreemBuf;
  // Started once cache and Preem are set, since the thread uses both.
  g_trace.Preem->Thread = std::thread(PreemBody, g_trace.Preem);
  g_trace.LastCheckMs = KerTraceNowMs();
  g_trace.DrainStop = false;
  g_trace.DrainWanted = false;
  if (g_trace.Settings.StoreInFile) {
    // The drain flags are reset before this call because the writer can signal from here on, and
    // the thread below must find both the writer and any early signal.
    g_trace.Writer = KerTraceFileStart(g_trace.Settings, g_trace.Cache, WakeDrain);
    g_trace.DrainThread = new std::thread(DrainBody);
  }
  g_trace.Started = true;
}

// Moves the queue into the cache; the caller keeps the queue thread out (its work lock), so that a
// record the thread has taken but not yet added is neither overtaken nor missing afterwards.
static void DrainQueueIntoCache(PreemBuf* p) {
  std::vector<KerTraceRec*> batch;
  // Repeats until the queue is found empty, which also catches records pushed while a batch was
  // being added.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(p->QueueLock);
      if (p->Queue.empty()) return;
      batch.swap(p->Queue);
    }
    for (KerTraceRec* rec : batch) {
      KerTraceCacheAdd(g_trace.Cache, rec);
      KerTraceRecRelease(rec);
    }
    batch.clear();
  }
}

void KerTracePreemBufDrain() {
  PreemBuf* p = g_trace.Preem;
  if (!p) return;
  std::lock_guard<std::mutex> work(p->WorkLock);
  DrainQueueIntoCache(p);
}

void KerTraceRequestIdleCheck() {
  PreemBuf* p = g_trace.Preem;
  if (!p) return;
  uint64_t now = KerTraceNowMs();
  // Calls less than 100 ms after the last accepted one are ignored.
  if (now - g_trace.LastCheckMs <= 99) return;
  g_trace.LastCheckMs = now;
  // The time is stored before the flag, so the thread that sees the request also sees its time.
  p->CheckTimeMs.store(now);
  p->CheckRequested.store(true);
  p->Wake.release();
}

void KerTraceStop() {
  if (!g_trace.Started) return;
  {
    std::lock_guard<std::mutex> lock(g_trace.LineLock);
    for (LineBuf& line : g_trace.Lines) {
      // Unflushed line text is dropped, not written.
      KerTraceRecRelease(line.Rec);
      line.Rec = nullptr;
    }
  }
  PreemBuf* p = g_trace.Preem;
  p->Stop.store(true);
  p->Wake.release();
  p->Thread.join();
  // Comes after the join, so whatever the thread left behind still reaches the cache before the
  // writer is closed.
  KerTracePreemBufDrain();
  if (g_trace.Writer) {
    {
      std::lock_guard<std::mutex> lock(g_trace.DrainLock);
      g_trace.DrainStop = true;
      g_trace.DrainCv.notify_one();
    }
    // The drain thread has to be gone before the writer is stopped, as it uses the writer without
    // a lock.
    g_trace.DrainThread->join();
    delete g_trace.DrainThread;
    g_trace.DrainThread = nullptr;
    KerTraceFileStop(g_trace.Writer);
    g_trace.Writer = nullptr;
  }
  // KerTraceRecQueue reads this pointer without a lock, so emitters must have finished by now; a
  // record queued later is simply released.
  g_trace.Preem = nullptr;
  delete p;
  // The cache goes last, when the writer that read from it has been stopped.
  KerTraceCacheFree(g_trace.Cache);
  g_trace.Cache = nullptr;
  SetAll(g_KerTraceBits, false);
  g_trace.Started = false;
}

void KerTraceAbortFlushAll() {
  PreemBuf* p = g_trace.Preem;
  if (!p) return;
  // The work lock keeps the queue thread out while the queue is moved into the cache; a crash
  // inside that thread would hold it already, so only try.
  std::unique_lock<std::mutex> work(p->WorkLock, std::try_to_lock);
  // Keeps the queue thread from starting another batch. It is neither joined nor freed, as waiting
  // on a thread could hang a crashing process.
  p->Stop.store(true);
  DrainQueueIntoCache(p);
  if (g_trace.Writer) KerTraceAbortFlush(g_trace.Writer);
}


// ---- the kernel's hooks ----

static int ServiceIsOn(uint32_t traceId) {
  return KerTraceIsOn(traceId);
}
static void ServiceMess(KerMess* m, KER_T_HANDLE receiver) {
  // A negative trace id marks a message that is not to be traced; the test comes before the cast
  // to unsigned.
  if (m->TraceId >= 0) KerTraceMess(uint32_t(m->TraceId), m, uint32_t(receiver));
}
static void ServiceLoadIds(const char* defaultText) {
  KerTraceIdsApply(nullptr, defaultText);
}

void KerTraceFillServices(KerServices* s) {
  s->TraceIsOn = ServiceIsOn;
  s->TraceWrite = KerTraceWriteData;
  s->TraceMess = ServiceMess;
  s->TraceInit = KerTraceInit;
  s->TraceLoadIds = ServiceLoadIds;
  // The flush hook just requests the idle-reader check from the queue thread and returns without
  // waiting for it.
  s->TraceFlush = KerTraceRequestIdleCheck;
  s->TraceStop = KerTraceStop;
}
