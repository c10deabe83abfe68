// Trace files: the writer reads the record cache through its own reader and writes every record to
// the rotating file set <prefix>NNN.bin; each file starts with the full intro, so any single file
// can be decoded. After a crash the abort flush writes what the cache still holds. Files are
// readable by the owner only.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "zrlib/core/filering/KerFileRing.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/core/trace/KerTraceInternal.h"

// Drains the cache into a ring of files and, after a crash, saves the rest. A cache notification
// wakes the drain, which reads until nothing is left, writes each record as header plus data
// straight from memory, and flushes once. The reader's state store follows the records written, so
// the intro of a new file fits the place where it starts. The fields that track the record in
// progress let the abort flush resume without any lock.
static_assert(offsetof(KerTraceRec, Head) + sizeof(KerTraceRecHead) == sizeof(KerTraceRec),
              "the data must follow the serialized header at once");

struct KerTraceFileWriter {
  KerTraceReader* Reader = nullptr;
  KerFileRing* Ring = nullptr;
  std::mutex Lock;
  KerTraceRec* Writing = nullptr;
  // KerTraceReaderNext clears the reader's own count, so this copy keeps it until the loss record
  // is written.
  uint32_t PendingLost = 0;
  KER_T_TRACE_TIME PendingLostTime = 0;
  bool AbortWritable = false;
  // Called under the cache lock, so it may only signal; draining from it would lock the same mutex
  // again.
  void (*Wake)() = nullptr;
};

namespace {

const uint8_t* Serialized(const KerTraceRec* rec) {
  return reinterpret_cast<const uint8_t*>(&rec->Head);
}
size_t SerializedSize(const KerTraceRec* rec) {
  return sizeof(KerTraceRecHead) + rec->Head.Len;
}

void Notify(KerTraceReader*, uint32_t, void* user) {
  static_cast<KerTraceFileWriter*>(user)->Wake();
}

// Uses the ring passed in, because w->Ring is not yet assigned while KerFileRingOpen runs.
void OnOpen(KerFileRing* ring, void* user) {
  auto* w = static_cast<KerTraceFileWriter*>(user);
  fchmod(fileno(ring->File), S_IRUSR | S_IWUSR);
  KerTraceIntro* intro = KerTraceIntroStart(w->Reader, KER_TRACE_VIEW_INTRO_ALL);
  while (KerTraceRec* rec = KerTraceIntroNext(intro)) {
    fwrite(Serialized(rec), 1, SerializedSize(rec), ring->File);
    KerTraceRecRelease(rec);
    KerTraceIntroAdvance(intro);
  }
  KerTraceIntroFree(intro);
}

void WriteLost(KerTraceFileWriter* w, uint32_t count, KER_T_TRACE_TIME time) {
  KerTraceRec* rec = KerTraceRecMake(KER_TRACE_LOST, 0, time, &count, 4);
  if (!rec) return;
  if (w->Ring) KerFileRingWrite(w->Ring, Serialized(rec), SerializedSize(rec));
  KerTraceRecRelease(rec);
}

// Flushing each piece hands it to the system at once, so a second failure costs only what follows.
void WriteFlushed(KerTraceFileWriter* w, const void* bytes, size_t n) {
  fwrite(bytes, 1, n, w->Ring->File);
  fflush(w->Ring->File);
}

void WriteMarker(KerTraceFileWriter* w, const char* text) {
  if (!w->AbortWritable) return;
  KerTraceRecHead head{uint32_t(strlen(text)), 0, KER_TRACE_ASSERT, KerTraceNextStamp()};
  WriteFlushed(w, &head, sizeof head);
  WriteFlushed(w, text, head.Len);
}

// Fills the digits from the right: index 42 with three digits becomes 042.
std::string IndexName(const KerFileRing* ring, uint32_t index) {
  std::string name = ring->Name;
  for (uint32_t i = 0; i < ring->Digits; ++i) {
    name[ring->ExtensionPos - 1 - i] = char('0' + index % 10);
    index /= 10;
  }
  return name;
}

// Creates a folder and its parents, readable by the owner only.
void MakeFolders(const std::string& folder) {
  // The search starts at 1 to pass over a leading slash: /a/b/ makes /a and then /a/b. A folder
  // that exists just makes mkdir fail, which is ignored.
  for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1))
    mkdir(folder.substr(0, at).c_str(), S_IRWXU);
  mkdir(folder.c_str(), S_IRWXU);
}

bool Intact(const KerTraceRec* rec) {
  return rec->Self == rec && rec->Capacity >= 1 && rec->Capacity <= 65536 && rec->Head.Len <= rec->Capacity;
}

}  // namespace

KerTraceFileWriter* KerTraceFileStart(const KerTraceSettings& s, KerTraceCache* cache, void (*wakeDrain)()) {
  auto* w = new KerTraceFileWriter;
  w->Wake = wakeDrain;
  KerTraceReaderDesc desc;
  desc.User = w;
  desc.Cache = cache;
  desc.Notify = Notify;
  desc.PeriodMs = 100;
  desc.Threshold = 4096;
  desc.KeepState = 1;
  // The reader must exist before the ring is opened, since OnOpen builds the intro from it.
  w->Reader = KerTraceReaderCreate(&desc);
  // For a prefix without a slash, npos + 1 wraps to 0 and the folder is empty.
  std::string folder = s.FilePrefix.substr(0, s.FilePrefix.find_last_of('/') + 1);
  if (!folder.empty()) MakeFolders(folder);
  w->Ring = KerFileRingOpen(s.FilePrefix.c_str(), ".bin", 3, s.OneFileSize, s.AllFilesSize, OnOpen, w, 0);
  return w;
}

void KerTraceFileDrain(KerTraceFileWriter* w) {
  std::lock_guard<std::mutex> lock(w->Lock);
  // Runs until null, which also rearms the notification. Without a ring the records are still
  // consumed.
  for (bool wrote = false;; wrote = true) {
    uint32_t lost = 0;
    KER_T_TRACE_TIME lostTime = 0;
    KerTraceRec* rec = KerTraceReaderNext(w->Reader, &lost, &lostTime);
    if (!rec) {
      // One flush per batch: a reader of the file sees the records within the notify period.
      if (wrote && w->Ring) KerFileRingFlush(w->Ring);
      return;
    }
    w->Writing = rec;
    if (lost) {
      w->PendingLost = lost;
      w->PendingLostTime = lostTime;
      WriteLost(w, lost, lostTime);
      w->PendingLost = 0;
    }
    if (w->Ring) KerFileRingWrite(w->Ring, Serialized(rec), SerializedSize(rec));
    w->Writing = nullptr;
    // Applied after the write: if that write opens a new file, the intro shows the state before
    // this record.
    if (rec->StateFlag) KerTraceStateApply(KerTraceReaderStore(w->Reader), rec);
    KerTraceRecRelease(rec);
  }
}

void KerTraceFileStop(KerTraceFileWriter* w) {
  KerTraceFileDrain(w);
  if (w->Ring) KerFileRingClose(w->Ring);
  // The reader goes before the writer, because its notifications use the writer.
  KerTraceReaderDestroy(w->Reader);
  delete w;
}

// Takes neither the writer's lock nor the cache lock, as the crashed thread may hold them.
void KerTraceAbortFlush(KerTraceFileWriter* w) {
  KerFileRing* ring = w->Ring;
  if (!ring) return;
  if (ring->File && int64_t(ring->Current) == ring->LastGood) {
    w->AbortWritable = fflush(ring->File) == 0;
  } else {
    // A rotation was cut short: go back to the last file that opened.
    if (ring->File) fclose(ring->File);
    ring->File = nullptr;
    unlink(IndexName(ring, ring->Current).c_str());
    if (ring->LastGood >= 0) ring->File = fopen(IndexName(ring, uint32_t(ring->LastGood)).c_str(), "ab+");
    w->AbortWritable = ring->File != nullptr;
  }
  if (!w->AbortWritable) return;
  WriteMarker(w, "=== ABORT FLUSH ===");
  // Already taken from the reader, so the walk below would miss it; its ring write may have been
  // cut short.
  if (KerTraceRec* rec = w->Writing) WriteFlushed(w, Serialized(rec), SerializedSize(rec));
  if (w->PendingLost) {
    KerTraceRecHead head{4, 0, KER_TRACE_LOST, w->PendingLostTime};
    WriteFlushed(w, &head, sizeof head);
    WriteFlushed(w, &w->PendingLost, 4);
  }
  uint32_t lost = 0;
  KER_T_TRACE_TIME lostTime = 0;
  KerTraceRec* rec = KerTraceReaderPeekUnlocked(w->Reader, &lost, &lostTime);
  if (lost) {
    KerTraceRecHead head{4, 0, KER_TRACE_LOST, lostTime};
    WriteFlushed(w, &head, sizeof head);
    WriteFlushed(w, &lost, 4);
  }
  for (; rec; rec = rec->Next) {
    // A damaged record ends the walk, since neither its length nor its Next can be relied on.
    if (!Intact(rec)) {
      WriteMarker(w, "Corrupted trace buf ...");
      return;
    }
    WriteFlushed(w, Serialized(rec), SerializedSize(rec));
  }
}
