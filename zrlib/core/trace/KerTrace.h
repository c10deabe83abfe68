// The trace facility: every module describes what it does as binary trace records under one of 327
// trace ids that can be switched on and off while the server runs (TraceIds.txt). Emitters allocate,
// fill, time-stamp and queue a record and never block on anything but two short locks; the
// "Trace Preem Buf" thread moves queued records into the bounded record cache, from which readers
// (the trace file writer, trace viewers) take them. A late reader starts with the intro: the
// description, type sizes, time zone, version, core name and a replay of the handle and core state,
// so it can decode everything that follows. The trace file writer keeps the records in rotating
// files <prefix>NNN.bin, each starting with the intro.
//
// Calls: the kernel clock, the ini store, the rotating file set and the type dictionary.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "zrlib/core/typedict/KerTypedict.h"

struct KerMess;
struct KerServices;
struct KerIni;

typedef uint16_t KER_T_TRACE_CORE_ID;
typedef uint64_t KER_T_TRACE_TIME;

// Trace ids the facility writes or treats specially.
enum : uint16_t {
  KER_TRACE_LOST = 0,
  KER_TRACE_TIMEZONE = 2,
  KER_TRACE_DEBUG = 4,
  KER_TRACE_ASSERT = 5,
  KER_TRACE_LOG = 6,
  KER_TRACE_MESSAGE = 8,
  KER_TRACE_HANDLE_MNG = 10,
  KER_TRACE_TRACE_DESC = 15,
  KER_TRACE_CORE_APP_VERSION = 16,
  KER_TRACE_CORE_TRACENAME = 17,
  KER_TRACE_CORE_TYPE_SIZES = 18,
  KER_TRACE_MSGB_CORE_MAP_ID_MNG = 24,
};

// Bit 60 of the time of intro records.
constexpr KER_T_TRACE_TIME KER_TRACE_INTRO_TIME_BIT = 0x1000000000000000ull;
// Bytes a cached record counts besides its capacity.
constexpr uint32_t KER_TRACE_REC_OVERHEAD = 72;

// The serialized record header: the unit of trace files and streams (little-endian).
struct KerTraceRecHead {
  uint32_t Len;
  KER_T_TRACE_CORE_ID CoreId;
  uint16_t TraceId;
  KER_T_TRACE_TIME Time;
};
static_assert(sizeof(KerTraceRecHead) == 16);

// Head of a traced kernel message (the dictionary's KER_S_TRACE_MESS_HEAD); the message payload
// follows it at once.
struct KerTraceMessHead {
  uint16_t Group;
  uint16_t Id;
  uint32_t Len;
  uint32_t SrcHandle;
  uint32_t DestHandle;
  uint32_t Reference;
};
static_assert(sizeof(KerTraceMessHead) == 20);

struct KerTraceReader;

// One record buffer: header, then Capacity data bytes of which Head.Len are used.
struct KerTraceRec {
  KerTraceRec* Self;  // points at the record while it is alive (checked by the abort flush)
  KerTraceRec* Prev;
  KerTraceRec* Next;
  uint32_t Capacity;
  std::atomic<int32_t> RefCount;
  uint32_t StateFlag;
  uint32_t reserved;
  KerTraceRecHead Head;
};
inline uint8_t* KerTraceRecData(KerTraceRec* rec) {
  return reinterpret_cast<uint8_t*>(rec + 1);
}
inline uint32_t KerTraceRecSize(const KerTraceRec* rec) {
  return rec->Capacity + KER_TRACE_REC_OVERHEAD;
}

// ---- settings (section [Trace] of the kernel ini store, and where the files go) ----
struct KerTraceSettings {
  uint32_t StoreInFile = 0;
  uint64_t OneFileSize = 1000000;
  uint64_t AllFilesSize = 8000000;
  uint64_t CacheSize = 10000000;
  std::string CoreUuid;
  std::string SessionUuid;
  std::string CoreName = "QovPro";
  std::string SessionName = "QovPro";
  std::string AppName = "QovPro";
  std::string AppVersion = "5.0.51";
  std::string FilePrefix;    // trace files: <FilePrefix>NNN.bin
  std::string TraceIdsPath;  // the TraceIds.txt switch file
  std::string TimeZoneName;  // IANA name; empty: "Etc/UTC"
};

// Reads the [Trace] keys of the store (absent keys are created with the defaults given in
// `settings`, unless the store is read-only); a core_uuid or session_uuid that is not a well-formed
// uuid text is replaced by a new one and stored back.
void KerTraceSettingsFromIni(KerTraceSettings* settings, KerIni* ini);
// A new uuid text in upper-case hex, 8-4-4-4-12.
std::string KerTraceNewUuid();
bool KerTraceIsUuid(const std::string& text);

// ---- start, stop and the kernel's hooks ----
// Settings used by the next KerTraceInit (kept until then).
void KerTraceConfigure(const KerTraceSettings& settings);
void KerTraceInit();
void KerTraceStop();
int KerTraceIsStarted();
// Fills the trace entries of the kernel's services (TraceIsOn, TraceWrite, TraceMess, TraceInit,
// TraceLoadIds, TraceFlush, TraceStop).
void KerTraceFillServices(KerServices* services);

// ---- ids ----
// Whether the id is on: one bit test, no lock; 0 for ids above 326. Internal linkage: the kernel
// keeps an out-of-line function of this name that reaches here through its services.
extern std::atomic<uint32_t> g_KerTraceBits[(KER_TRACE_ID_COUNT + 31) / 32];
static inline int KerTraceIsOn(uint32_t traceId) {
  if (traceId >= KER_TRACE_ID_COUNT) return 0;
  return (g_KerTraceBits[traceId >> 5].load(std::memory_order_relaxed) >> (traceId & 31)) & 1;
}
// Switches ids by a TraceIds text; null reads TraceIds.txt (creating it with the default text when
// it is missing). A given text is written to the file first.
void KerTraceIdsApply(const char* text, const char* defaultText);
// Applies a TraceIds text to a bitmap only (no file): the grammar of the switch file.
void KerTraceIdsParse(const char* text, size_t length, std::atomic<uint32_t>* bits);

// ---- emission ----
typedef void (*KerTraceFormatter)(uint8_t* data, va_list args);
void KerTraceWrite(uint32_t traceId, uint32_t n, KerTraceFormatter formatter, ...);
void KerTraceWriteData(uint32_t traceId, const void* data, uint32_t n);  // a copy of n bytes
void KerTraceWriteBytes(const void* bytes, uint32_t n);                  // one LOG record, no check
void KerTraceMess(uint32_t traceId, const KerMess* m, uint32_t destHandle);
// Fields whose contents are masked when a message is traced (besides the dictionary's), also inside
// nested fields.
void KerTraceMarkSecretIe(int32_t ieId);
int KerTraceIsSecretIe(int32_t ieId);
// Fields that hold nested fields, searched for secrets too (besides the dictionary's).
void KerTraceMarkContainerIe(int32_t ieId);
// A field that holds a secret only in some of its values (a header kept by its name, say): the
// routine masks what is secret in the field's contents (n bytes at data) in place. One per field id;
// a later call replaces the routine.
typedef void (*KerTraceIeMasker)(uint8_t* data, uint32_t n);
void KerTraceSetIeMasker(int32_t ieId, KerTraceIeMasker masker);

KerTraceRec* KerTraceRecAlloc(uint32_t traceId, uint32_t n);
KerTraceRec* KerTraceRecGrow(KerTraceRec* rec, uint32_t n);
void KerTraceRecAddRef(KerTraceRec* rec);
void KerTraceRecRelease(KerTraceRec* rec);
void KerTraceRecStamp(KerTraceRec* rec);
KER_T_TRACE_TIME KerTraceNextStamp();
void KerTraceRecQueue(KerTraceRec* rec);

// Records built piece by piece in message form.
struct KerTraceBuilder {
  KerTraceRec* Rec;
  uint32_t IeOffset;  // offset of the current field's header in the data; UINT32_MAX: none
};
void KerTraceBuilderInit(KerTraceBuilder* b);
void KerTraceBuilderDiscard(KerTraceBuilder* b);
void KerTraceBuilderBegin(KerTraceBuilder* b, uint32_t traceId, uint32_t n);
void KerTraceBuilderReserve(KerTraceBuilder* b, uint32_t n);
void KerTraceBuilderBeginMess(KerTraceBuilder* b, uint16_t group, uint16_t id);
void* KerTraceBuilderAddIe(KerTraceBuilder* b, int32_t ieId, uint32_t len);
void KerTraceBuilderAppend(KerTraceBuilder* b, const void* bytes, uint32_t n);
void KerTraceBuilderPadIe(KerTraceBuilder* b);
void* KerTraceBuilderAddIeCopy(KerTraceBuilder* b, const void* ieData);
void KerTraceBuilderEndMess(KerTraceBuilder* b);
void KerTraceBuilderCommit(KerTraceBuilder* b);

// Text line accumulators (DEBUG and ASSERT): text is appended until the record is full or flushed.
void KerTraceLineAppend(uint16_t traceId, const char* text, size_t n);
void KerTraceLineFlush(uint16_t traceId);

// Moves every queued record into the cache now, in order, after any the queue thread is adding
// (stop, crash handling, and readers that want everything recorded so far).
void KerTracePreemBufDrain();
// Asks the "Trace Preem Buf" thread to run the idle-reader check (the kernel step, every 100 ms).
void KerTraceRequestIdleCheck();
// Writes what the cache still holds to the trace file after a crash (see KerTraceFile.cpp).
void KerTraceAbortFlushAll();

// Texts of the intro and the names of this core. The description is the TRACE_DESC text:
// "TRECS2,<dictionary sum>,<core uuid>,<core name>,<session uuid>,<session name>,LITTLE".
std::string KerTraceDescText();
const char* KerTraceCoreName();
const char* KerTraceSessionName();
KER_T_TRACE_TIME KerTraceSessionStart();

// ---- record cache and readers ----
typedef void (*KerTraceNotify)(KerTraceReader* reader, uint32_t pendingBytes, void* user);
struct KerTraceCache;
struct KerTraceStateStore;

struct KerTraceReaderDesc {
  void* User = nullptr;
  KerTraceCache* Cache = nullptr;
  KerTraceNotify Notify = nullptr;
  uint32_t PeriodMs = 0;
  uint32_t Threshold = 0;
  int StartAtEnd = 0;
  int ReleaseOnRead = 0;
  int KeepState = 0;
};

KerTraceCache* KerTraceCacheCreate(uint64_t limit);
void KerTraceCacheFree(KerTraceCache* cache);  // trims everything; readers must be gone
KerTraceCache* KerTraceGlobalCache();
void KerTraceCacheAdd(KerTraceCache* cache, KerTraceRec* rec);
void KerTraceCacheTrim(KerTraceCache* cache, uint64_t limit, int stopAtWaiting);
uint64_t KerTraceCacheBytes(KerTraceCache* cache);
void KerTraceCacheIdleCheck(KerTraceCache* cache, uint64_t nowMs);

KerTraceReader* KerTraceReaderCreate(const KerTraceReaderDesc* desc);
KerTraceRec* KerTraceReaderNext(KerTraceReader* reader, uint32_t* lost, KER_T_TRACE_TIME* lostTime);
void KerTraceReaderDestroy(KerTraceReader* reader);
KerTraceStateStore* KerTraceReaderStore(KerTraceReader* reader);
// The reader's current record without a reference (abort flush only: no lock taken).
KerTraceRec* KerTraceReaderPeekUnlocked(KerTraceReader* reader, uint32_t* lost, KER_T_TRACE_TIME* lostTime);

KerTraceStateStore* KerTraceStateStoreCreate();
void KerTraceStateStoreFree(KerTraceStateStore* store);
void KerTraceStateApply(KerTraceStateStore* store, const KerTraceRec* rec);
int KerTraceIsStateId(uint32_t traceId);

// ---- intro ----
enum : uint32_t {
  KER_TRACE_VIEW_INTRO_TIMEZONE = 1,
  KER_TRACE_VIEW_INTRO_VERSION = 2,
  KER_TRACE_VIEW_INTRO_CORES = 4,
  KER_TRACE_VIEW_INTRO_CORE_TRACENAME = 8,
  KER_TRACE_VIEW_INTRO_ALL = 15,
};
struct KerTraceIntro;
KerTraceIntro* KerTraceIntroStart(KerTraceReader* reader, uint32_t flags);
KerTraceRec* KerTraceIntroNext(KerTraceIntro* intro);  // caller takes the reference; null: done
void KerTraceIntroAdvance(KerTraceIntro* intro);
void KerTraceIntroFree(KerTraceIntro* intro);  // also ends an intro early

// A record built by the facility itself (intro, LOST, markers) with the given header values.
KerTraceRec* KerTraceRecMake(uint16_t traceId, KER_T_TRACE_CORE_ID coreId, KER_T_TRACE_TIME time,
                             const void* data, uint32_t n);
