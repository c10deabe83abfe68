// The TEST_FILE element of zr-media-graph: see TestFile.h.
#include "zrlib/media/media/tool/TestFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/media/tool/TestEndpoint.h"

namespace mediagraph {
namespace {

// Moves the bytes of one disk file over one stream link, in or out, at a position that the peer's
// pointers set and completed transfers advance. TestFileOpen picks the direction, opens the file
// and hands its state to the stream object, whose DestroyFile frees it. A reader's active, ready
// and demand callbacks run Pump, which sends until credit, demand or the file runs out; a writer's
// data callback seeks, writes and acknowledges.
struct FileState {
  int fd = -1;
  int64_t position = 0;
  bool atEnd = false;
  ~FileState() {
    if (fd >= 0) close(fd);
  }
  int64_t Size() const {
    struct stat st{};
    return fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
  }
  // A method other than these three leaves the position alone. END counts from the size at this
  // moment: -44 in a 1000-byte file gives 956. CURRENT with -100 at position 40 gives -60, which
  // is raised to 0 because pread and pwrite reject negative offsets.
  void Seek(uint32_t method, int64_t pointer) {
    if (method == CDRI_E_POINTER_METHOD_BEGIN) position = pointer;
    if (method == CDRI_E_POINTER_METHOD_CURRENT) position += pointer;
    if (method == CDRI_E_POINTER_METHOD_END) position = Size() + pointer;
    position = std::max<int64_t>(position, 0);
  }
};

// Base has to stay first: StateOf and DestroyFile cast the framework's object pointer straight to
// FileObj.
struct FileObj {
  StrmPvdTransObj Base;
  FileState* State;
};

FileState* StateOf(StrmDataPath* path) {
  return reinterpret_cast<FileObj*>(path->Owner)->State;
}

// ---- reader ----

void Pump(StrmDataPath* p) {
  FileState* s = StateOf(p);
  while (!s->atEnd) {
    StrmDataTake take{};
    // The room of the window (StrmDataPathRxSendable would take the demand it looks at).
    StrmLockEnter(p->Lock);
    // Signed 64-bit arithmetic, so that more in flight than allowed gives a negative room instead
    // of wrapping. A window of 8000 with no extra credit and 6000 in flight leaves 2000.
    int64_t room = int64_t(p->Window) + p->CreditBytes - p->InFlight;
    StrmLockLeave(p->Lock);
    if (room <= 0) return;
    take.Budget = uint32_t(std::min<int64_t>(room, UINT32_MAX));
    uint32_t n = StrmDataPathRxDemandTake(p, &take);
    // Released before the check of n, so that a take without bytes does not leak its message.
    if (take.Request) KerMessRelease(take.Request);
    if (n == 0) return;
    if (take.PointerMethod != CDRI_E_POINTER_METHOD_IGNORE) s->Seek(take.PointerMethod, take.Pointer);
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(p, &data, n, 0);
    ssize_t got = pread(s->fd, data, n, s->position);
    // A failed read ends the stream just as the end of the file does; atEnd then keeps Pump idle
    // until ReaderDemand clears it.
    if (got <= 0) {
      KerMessRelease(m);
      s->atEnd = true;
      StrmDataPathRxEmptyReq(p, 0);  // nothing more follows
      return;
    }
    s->position += got;
    if (uint32_t(got) < n) {
      // The segment header lies directly before its data. If 4096 bytes were asked and 1000
      // remained, the segment is cut to 1000, so no unread buffer bytes go out.
      CDRI_S_DATA_SEG* seg = reinterpret_cast<CDRI_S_DATA_SEG*>(data) - 1;
      StrmDataSegSetLen(m, seg, uint32_t(got));
    }
    StrmDataPathRxSend(p, m, STRM_TRACE_NONE);
  }
}

int ReaderReady(StrmDataPath* p, uint32_t) {
  Pump(p);
  return 0;
}
int ReaderActive(StrmDataPath* p) {
  Pump(p);
  return 0;
}
int ReaderDemand(StrmDataPath* p, KerMess*) {
  StateOf(p)->atEnd = false;  // a new demand may ask for another part of the file
  Pump(p);
  return 0;
}
int ReaderActivateOut(StrmDataPath* p, KerMess** m) {
  FS_S_FILE_PROPS props{StateOf(p)->Size(), -1};
  KerMessAddIe(m, &props, FS_IE_FILE_PROPS, sizeof props);
  return 0;
}

// ---- writer ----

int WriterData(StrmDataPath* p, KerMess* m) {
  FileState* s = StateOf(p);
  // Applied before the data is written, so the pointer places this message's own bytes; without
  // one they go on at the current position.
  if (auto* at = static_cast<CDRI3_S_POINTER*>(StrmMessFindSized(m, CDRI3_IE_POINTER, sizeof(CDRI3_S_POINTER))))
    s->Seek(at->PointerMethod, at->Pointer);
  StrmDataForEach(
      m,
      [](void* user, uint8_t* data, uint32_t n) {
        auto* st = static_cast<FileState*>(user);
        if (pwrite(st->fd, data, n, st->position) == ssize_t(n)) st->position += n;
      },
      s);
  // A message that carries only a pointer has a count of 0 and is not acknowledged.
  if (uint32_t n = StrmDataCount(m)) StrmDataPathTxAckSend(p, int32_t(n));
  return 0;
}

int WriterEmpty(StrmDataPath*, int) {
  return 1;  // every write is done when it is acknowledged
}

int DestroyFile(StrmObj* o) {
  auto* f = reinterpret_cast<FileObj*>(o);
  delete f->State;
  f->State = nullptr;
  return 1;
}

std::atomic<uint32_t> g_readerReady{0}, g_writerReady{0};
StrmPvdTransClassOps g_readerOps, g_writerOps;

void FillReader(void*) {
  StrmPvdTransClassOpsInit(&g_readerOps);
  g_readerOps.Obj.DestroyCheck = DestroyFile;
  g_readerOps.Path.RxActive = ReaderActive;
  g_readerOps.Path.RxReady = ReaderReady;
  g_readerOps.Path.RxDataCtrl = ReaderDemand;
  g_readerOps.Path.RxBuildActivate = ReaderActivateOut;
}
void FillWriter(void*) {
  StrmPvdTransClassOpsInit(&g_writerOps);
  g_writerOps.Obj.DestroyCheck = DestroyFile;
  g_writerOps.Path.TxData = WriterData;
  g_writerOps.Path.TxEmptyRequest = WriterEmpty;
}

}  // namespace

StrmPvdTrans* TestFileOpen(StrmResource* r, KerMess** request, uint32_t* resultId) {
  const GraphElement* e = TestEndpointGraph() ? TestEndpointGraph()->Find(StrmReqName(request)) : nullptr;
  const std::string* read = e ? e->Find("read") : nullptr;
  const std::string* write = e ? e->Find("write") : nullptr;
  // Exactly one of the two keys must be given: with both or neither the two comparisons are equal
  // and the open is refused.
  if (!e || (read != nullptr) == (write != nullptr)) return MediaElementRefuse(resultId, r->Type, kEndpointNoFile);
  auto* s = new FileState;
  s->fd = read ? open(read->c_str(), O_RDONLY | O_CLOEXEC) : open(write->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (s->fd < 0) {
    delete s;
    return MediaElementRefuse(resultId, r->Type, kEndpointCannotOpen);
  }
  MediaElementClassOnce(read ? &g_readerReady : &g_writerReady, read ? FillReader : FillWriter, nullptr);
  StrmPvdTransObj* o = StrmPvdTransObjCreate(sizeof(FileObj), r, request, read ? &g_readerOps : &g_writerOps);
  // Until State is set below, no object owns s, so it is deleted here, which also closes the file.
  if (!o) {
    delete s;
    return nullptr;
  }
  reinterpret_cast<FileObj*>(o)->State = s;
  return &o->Trans;
}

}  // namespace mediagraph
