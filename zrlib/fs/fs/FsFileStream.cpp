// File streams (FS_FILE): a provider transport on the storage's worker thread that reads a stored
// file into DATA messages (mode RX) or writes the DATA it receives into the file (mode TX). Reads
// follow the client's window and demands; every data segment becomes one WRITE_FILE record. Files
// kept in the database are resolved through the database first (FILE_OPEN_REQ / FILE_OPEN_CONF
// through the "Fs" thread) and reported back when their record is dropped (FILE_CLOSE_REQ).
//
// The transport, its records' completions and the file's operations all run on the worker thread,
// so the stream's state needs no lock of its own.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/core/util/KerText.h"
#include "zrlib/fs/fs/FsPath.h"
#include "zrlib/fs/fs/FsPosixStorage.h"
#include "zrlib/fs/fs/FsStorage.h"

namespace {

enum : uint16_t { kEventClosed = 100, kEventUnready = 101 };
constexpr int32_t kFsStorageType = CDRI_E_TYPE_FS_STORAGE;
constexpr uint32_t kPvdResourceError = 12;
constexpr uint32_t kAckGather = 1 << 20;

struct FileState;

}  // namespace

struct FsFileStream {
  StrmPvdTransObj Obj;  // first: the framework's object
  FileState* St;
};

namespace {

// The open file of a stream with what the database knows of it. Shared by the stream and the
// records working on it; the last reference closes what is still open and reports a database file
// back to the database.
struct FileRecord : FsOpenFile {
  FsContext* Context = nullptr;
  int32_t DbId = -1;
  int32_t Service = -1;
  FS_S_PHY_STORAGE_KEY Key{-1, -1};
  int32_t Stats = 0;  // FS_B_FILE_STATS
  std::string Name;
  std::atomic<int32_t> Refs{1};

  ~FileRecord() {
    if (Fd >= 0) close(Fd);  // the storage went before the file could be closed through it
    if (DbId == -1) return;
    FS_S_FILE_DB_CONFIG c{};
    c.FileId = DbId;
    c.Service = Service;
    c.PhyStorageKey = PhyKey.Location != -1 ? PhyKey : Key;
    c.Mode = Mode;
    c.Stats = Stats;
    c.Size = CurrentSize;
    uint8_t field[sizeof c + 8] = {};
    memcpy(field, &c, sizeof c);  // an empty path follows the record
    KerMess* m = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_CLOSE_REQ, 128);
    KerMessAddIe(&m, field, FS_IE_FILE_DB_CONFIG, sizeof c + 1);
    KerMessSend(m, Context->OwnHandle);
  }
};

void RecordRef(FileRecord* r) {
  r->Refs.fetch_add(1);
}
void RecordUnref(FileRecord* r) {
  if (r->Refs.fetch_sub(1) - 1 == 0) delete r;
}
void UnrefTarget(void* target) {
  RecordUnref(static_cast<FileRecord*>(static_cast<FsOpenFile*>(target)));
}

struct FileState : FsOpSource {
  FsFileStream* Stream = nullptr;
  FsStorage* Storage = nullptr;      // the addressed storage (the stream runs on its worker)
  FsStorage* FileStorage = nullptr;  // where the file is opened: the addressed one, or a logical one
  FsStorageUser User;
  CDRI3_S_FS_FILE_CONFIG Config{};
  uint32_t Mode = 0;  // CDRI_E_MODE
  FileRecord* File = nullptr;
  bool FileOpen = false;
  bool AtEnd = false;        // a read found the end: no more reads until a new demand
  bool Cancelled = false;    // a submission was refused: reported once
  uint32_t ReadPending = 0;  // bytes of READ_FILE records not sent yet
  // Read DATA messages held back while more reads of the stream are queued, sent together (up to
  // kReadGather) so that a worker with a backlog wakes the client once per batch, not per message.
  uint32_t ReadsQueued = 0;
  std::vector<KerMess*> ReadHeld;
  // A reopen after a disable goes back by the bytes read that the client never consumed, so that
  // it gets every byte once: those dropped unsent, and those sent but never acknowledged (lost in
  // flight by the disable). The data path counts sent and acknowledged bytes from its activation
  // on; the bases are what was taken into Unconsumed already in the same activation.
  int64_t Unconsumed = 0;
  uint32_t SentBase = 0, AckedBase = 0;
  // Written bytes not acknowledged yet: the acknowledgement goes once no write record of the stream
  // is left queued, or once it has grown to kAckGather, so a worker with a backlog wakes the
  // client once per batch of writes rather than once per message.
  uint32_t WritesQueued = 0;
  uint32_t AckPending = 0;
  int64_t TxCount = 0, RxCount = 0;
  uint32_t SinceReport = 0, ReportStep = 0;
  int64_t SpaceOverhead = 0;
};

StrmPvdTransClassOps g_ops;
std::atomic<uint32_t> g_once{0};

FsFileStream* StreamOfObj(StrmObj* o) {
  return reinterpret_cast<FsFileStream*>(o);
}
FsFileStream* StreamOfPath(StrmDataPath* p) {
  return reinterpret_cast<FsFileStream*>(p->Owner);
}
FsFileStream* StreamOfTrans(StrmPvdTrans* t) {
  return reinterpret_cast<FsFileStream*>(t->Object);
}
FileState* StateOf(FsStorageOp* op) {
  return op->Source && !op->Source->Gone ? static_cast<FileState*>(op->Source) : nullptr;
}

bool Creates(int32_t disposition) {
  return disposition == FS_E_FILE_DISPOSITION_CREATE_ALWAYS || disposition == FS_E_FILE_DISPOSITION_CREATE_NEW ||
         disposition == FS_E_FILE_DISPOSITION_OPEN_ALWAYS;
}

// ---- reports ----

void AddFileProps(FileState* s) {
  StrmPvdTrans* t = &s->Stream->Obj.Trans;
  void* props;
  KerMess* m = StrmPvdTransGetReplyProps(t, &props);
  FS_S_FILE_PROPS fp{s->File ? s->File->CurrentSize : 0, s->File ? s->File->DbId : -1};
  KerMessAddChildIe(&m, &props, &fp, FS_IE_FILE_PROPS, sizeof fp);
  StrmPvdTransAddReplyItems(t, m);
}

void ReportError(FileState* s, uint32_t id, FS_E_RESULT result) {
  StrmPvdTransReportError(&s->Stream->Obj.Trans, int32_t(id), kFsStorageType, int32_t(result));
}

void ReportRunError(FileState* s, FS_E_RESULT result) {
  AddFileProps(s);
  ReportError(s, CDRI3_E_RESULT_RUN_ERROR, result);
}

void Progress(FileState* s, uint32_t n) {
  s->SinceReport += n;
  if (!s->ReportStep || s->SinceReport < s->ReportStep) return;
  s->SinceReport = 0;
  StrmPvdTrans* t = &s->Stream->Obj.Trans;
  KerMess* m = StrmPvdTransNewUserMess(t, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND);
  FS_S_FILE_PROGRESS p{s->TxCount, s->RxCount};
  KerMessAddIe(&m, &p, FS_IE_FILE_PROGRESS, sizeof p);
  StrmPvdTransSendToUser(t, m);
}

// ---- records ----

FsStorageOp* NewOp(FileState* s, uint32_t code) {
  FsStorageOp* op = FsStorageOpAlloc(s->FileStorage, nullptr, 0);
  op->Op = code;
  // A logical storage completes its records through the "Fs" thread, where the stream runs then.
  if (!(s->FileStorage->Flags.load() & FS_ST_OWN_WORKER)) op->Flags |= FS_OP_F_ON_FS_THREAD;
  RecordRef(s->File);
  op->Target = static_cast<FsOpenFile*>(s->File);
  op->ReleaseTarget = UnrefTarget;
  return op;
}

// 0 when the storage refused it (ending, or the stream is gone).
int Submit(FileState* s, FsStorageOp* op, FsStorageOpCallback done) {
  op->Callback = done;
  return FsStorageOpSubmitFromStream(s, op);
}

// A CLOSE_FILE that nobody waits for (the record goes with it).
void CloseQuietly(FileState* s) {
  if (!s->File || !s->FileOpen) return;
  s->FileOpen = false;
  FsStorageOp* op = NewOp(s, FS_E_STORAGE_OP_CLOSE_FILE);
  FsStorageOpSubmit(op);
}

void DropRecord(FileState* s) {
  CloseQuietly(s);
  if (s->File) RecordUnref(s->File);
  s->File = nullptr;
}

void OpenDone(FsStorageOp* op);
void ReopenDone(FsStorageOp* op);

// Adds the bytes sent to the client and not acknowledged (since the data path's activation or the
// last call) to Unconsumed. Called at a reopen, when every acknowledgement the client sent before
// asking for it has arrived.
void TakeUnacknowledged(FileState* s) {
  StrmDataPath* p = &s->Stream->Obj.Path;
  StrmLockEnter(p->Lock);
  uint32_t sent = p->RxAccept - s->SentBase, acked = p->RxAck - s->AckedBase;
  s->SentBase = p->RxAccept;
  s->AckedBase = p->RxAck;
  StrmLockLeave(p->Lock);
  s->Unconsumed += sent - std::min(sent, acked);
}

// OPEN_FILE of the record's Name; 0 when refused.
int SubmitOpen(FileState* s, FsStorageOpCallback done, bool reopen) {
  FsStorageOp* op = NewOp(s, FS_E_STORAGE_OP_OPEN_FILE);
  op->Path = FsPathSlashes(s->File->Name);
  if (reopen) {
    // A reopen after a disable goes on where the file stood; it never truncates or recreates.
    s->File->Disposition = s->File->Disposition == FS_E_FILE_DISPOSITION_TRUNCATE_EXISTING ||
                                   s->File->Disposition == FS_E_FILE_DISPOSITION_OPEN_EXISTING
                               ? FS_E_FILE_DISPOSITION_OPEN_EXISTING
                               : FS_E_FILE_DISPOSITION_OPEN_ALWAYS;
    op->SeekOrigin = FS_SEEK_BEGIN;
    TakeUnacknowledged(s);
    op->SeekOffset = std::max<int64_t>(s->File->Position - s->Unconsumed, 0);
  }
  return Submit(s, op, done);
}

void OpenDone(FsStorageOp* op) {
  FileState* s = StateOf(op);
  if (!s) return;
  StrmPvdTrans* t = &s->Stream->Obj.Trans;
  if (op->Result != FS_E_RESULT_OK) {
    ReportError(s, CDRI3_E_RESULT_OPEN_ERROR, op->Result);
  } else {
    s->FileOpen = true;
    s->AtEnd = false;
    s->File->Stats &= ~FS_B_FILE_STATS_DELETE;
  }
  StrmPvdTransPostStateReq(t);
}

void ReopenDone(FsStorageOp* op) {
  FileState* s = StateOf(op);
  if (!s) return;
  if (op->Result != FS_E_RESULT_OK) {
    ReportError(s, CDRI3_E_RESULT_ENABLE_ERROR, op->Result);
  } else {
    s->FileOpen = true;
    s->AtEnd = false;
    s->Unconsumed = 0;
    AddFileProps(s);
  }
  StrmPvdTransPostStateReq(&s->Stream->Obj.Trans);
}

void CloseStepDone(FsStorageOp* op) {
  if (FileState* s = StateOf(op)) StrmPvdTransPostStateReq(&s->Stream->Obj.Trans);
}

void CloseDone(FsStorageOp* op) {
  FileState* s = StateOf(op);
  if (!s) return;
  AddFileProps(s);
  StrmPvdTransPostStateReq(&s->Stream->Obj.Trans);
}

void Refused(FileState* s) {
  if (s->Cancelled) return;
  s->Cancelled = true;
  ReportRunError(s, FS_E_RESULT_CANCEL);
}

// ---- writing ----

void WriteDone(FsStorageOp* op) {
  FileState* s = StateOf(op);
  if (!s) return;
  s->TxCount += op->Transferred;
  Progress(s, op->Transferred);
  --s->WritesQueued;
  s->AckPending += op->AckBytes;
  if (s->AckPending && (s->WritesQueued == 0 || s->AckPending >= kAckGather)) {
    StrmDataPathTxAckSend(&s->Stream->Obj.Path, int32_t(s->AckPending));
    s->AckPending = 0;
  }
  if (op->Result != FS_E_RESULT_OK) ReportRunError(s, op->Result);
}

void SeekDone(FsStorageOp* op) {
  FileState* s = StateOf(op);
  if (s && op->Result != FS_E_RESULT_OK) ReportRunError(s, op->Result);
}

int TxData(StrmDataPath* p, KerMess* m) {
  FsFileStream* st = StreamOfPath(p);
  FileState* s = st->St;
  if (!s || !s->FileOpen || !(s->Mode & CDRI_E_MODE_TX)) {
    StrmDataPathTxAckSend(p, int32_t(StrmDataCount(m)));  // nothing to write it to
    return 0;
  }
  uint32_t method = CDRI_E_POINTER_METHOD_IGNORE;
  int64_t pointer = 0;
  if (auto* ptr = static_cast<CDRI3_S_POINTER*>(StrmMessFindSized(m, CDRI3_IE_POINTER, sizeof(CDRI3_S_POINTER)))) {
    method = ptr->PointerMethod <= CDRI_E_POINTER_METHOD_END ? ptr->PointerMethod : CDRI_E_POINTER_METHOD_IGNORE;
    pointer = ptr->Pointer;
  }
  StrmDataReader r;
  KerMessAddRef(m);
  StrmDataReaderInit(&r, m);
  std::vector<std::pair<uint8_t*, uint32_t>> segments;
  for (CDRI_S_DATA_SEG* seg = StrmDataReaderFirst(&r); seg; seg = StrmDataReaderNext(&r, seg))
    if (uint32_t n = StrmDataSegValid(seg)) segments.emplace_back(StrmDataSegBytes(seg), n);
  StrmDataReaderFree(&r);
  if (segments.empty()) {
    if (method == CDRI_E_POINTER_METHOD_IGNORE) {
      if (uint32_t n = StrmDataCount(m)) StrmDataPathTxAckSend(p, int32_t(n));
      return 0;
    }
    FsStorageOp* op = NewOp(s, FS_E_STORAGE_OP_SEEK_FILE);
    op->SeekOrigin = method;
    op->SeekOffset = pointer;
    if (!Submit(s, op, SeekDone)) Refused(s);
    return 0;
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    FsStorageOp* op = NewOp(s, FS_E_STORAGE_OP_WRITE_FILE);
    KerMessAddRef(m);
    op->Request = m;
    op->Buffer = segments[i].first;
    op->Length = segments[i].second;
    // The first segment goes where the pointer says, the others right behind it.
    op->SeekOrigin = i == 0 ? method : uint32_t(FS_SEEK_NONE);
    op->SeekOffset = i == 0 ? pointer : 0;
    if (i + 1 == segments.size()) op->AckBytes = StrmDataCount(m);
    if (!Submit(s, op, WriteDone)) {
      Refused(s);
      return 0;
    }
    ++s->WritesQueued;
  }
  return 0;
}

// ---- reading ----

void Pump(FsFileStream* st);

constexpr size_t kReadGather = 8;
// Reads run at most this far ahead of what has been sent, although the window may allow more:
// the bytes of queued and held reads sit in message buffers of their own, and a short run ahead
// keeps the buffers the worker copies into few and warm in its processor's cache where reading a
// whole wide window ahead cycles through that many cold ones. A client that falls behind still
// gets its whole window, as every send lets the next reads go.
constexpr uint32_t kReadAhead = 512 * 1024;

void DropHeldReads(FileState* s) {
  for (KerMess* m : s->ReadHeld) KerMessRelease(m);
  s->ReadHeld.clear();
}

// Sends the held read messages in their order; their bytes leave ReadPending as they go out.
void SendHeldReads(FileState* s) {
  StrmDataPath* p = &s->Stream->Obj.Path;
  std::vector<KerMess*> held;
  held.swap(s->ReadHeld);
  for (KerMess* m : held) {
    s->ReadPending -= std::min(s->ReadPending, StrmDataCount(m));
    StrmDataPathRxSend(p, m, p->RxDataTraceId);
  }
}

void ReadDone(FsStorageOp* op) {
  FileState* s = StateOf(op);
  if (!s) return;
  --s->ReadsQueued;
  s->ReadPending -= std::min(s->ReadPending, op->Length - std::min(op->Length, op->Transferred));
  if (!s->FileOpen) {
    // Disabled meanwhile: the messages go with their records, and their bytes are read again after
    // a reopen. The held ones were counted as received already; they are not any more.
    s->ReadPending -= std::min(s->ReadPending, op->Transferred);
    s->Unconsumed += op->Result == FS_E_RESULT_OK ? op->Transferred : 0;
    for (KerMess* m : s->ReadHeld) {
      uint32_t n = StrmDataCount(m);
      s->ReadPending -= std::min(s->ReadPending, n);
      s->Unconsumed += n;
      s->RxCount -= std::min<int64_t>(s->RxCount, n);
    }
    DropHeldReads(s);
    return;
  }
  if (op->Result != FS_E_RESULT_OK) {
    s->ReadPending -= std::min(s->ReadPending, op->Transferred);
    SendHeldReads(s);  // what was read before the failure
    ReportRunError(s, op->Result);
    return;
  }
  StrmDataPath* p = &s->Stream->Obj.Path;
  if (op->Transferred == 0) {
    SendHeldReads(s);
    if (!s->AtEnd) {
      s->AtEnd = true;
      StrmDataPathRxEmptyReq(p, 0);  // no more data follows
    }
    return;
  }
  s->RxCount += op->Transferred;
  Progress(s, op->Transferred);
  KerMess* m = op->Request;
  KerMessAddRef(m);
  auto* seg = reinterpret_cast<CDRI_S_DATA_SEG*>(op->Buffer) - 1;
  StrmDataSegSetLen(m, seg, op->Transferred);
  s->ReadHeld.push_back(m);
  if (s->ReadsQueued == 0 || s->ReadHeld.size() >= kReadGather) SendHeldReads(s);
  Pump(s->Stream);
}

// Turns what the client's window allows into READ_FILE records, each into its own DATA message.
void Pump(FsFileStream* st) {
  FileState* s = st->St;
  if (!s || !s->FileOpen || !(s->Mode & CDRI_E_MODE_RX) || s->AtEnd) return;
  StrmDataPath* p = &st->Obj.Path;
  for (;;) {
    StrmDataTake take{};
    StrmLockEnter(p->Lock);
    int64_t room = int64_t(p->Window) + p->CreditBytes - p->InFlight - s->ReadPending;
    StrmLockLeave(p->Lock);
    if (room <= 0 || s->ReadPending >= kReadAhead) return;
    take.Budget = uint32_t(std::min<int64_t>(room, UINT32_MAX));
    uint32_t n = StrmDataPathRxDemandTake(p, &take);
    if (n == 0) {
      if (take.Request) KerMessRelease(take.Request);
      return;
    }
    void* reference = take.Request ? KerMessFindIe(take.Request, IE_REFERENCE) : nullptr;
    uint32_t refBytes = reference ? KerIePadded(uint32_t(KerIeHeader(reference)->Len)) + 16 : 0;
    KerMess* m = StrmDataPathAllocMess(p, KerIePadded(sizeof(CDRI_S_DATA_SEG) + n) + refBytes);
    if (reference) KerMessAddIeCopy(&m, reference);
    CDRI_S_DATA_SEG* seg = StrmDataSegAdd(&m, n);  // the last field: it shrinks to what is read
    if (take.Request) KerMessRelease(take.Request);
    FsStorageOp* op = NewOp(s, FS_E_STORAGE_OP_READ_FILE);
    op->Request = m;
    op->Buffer = StrmDataSegBytes(seg);
    op->Length = n;
    op->SeekOrigin = take.PointerMethod <= CDRI_E_POINTER_METHOD_END ? take.PointerMethod : 0;
    op->SeekOffset = take.Pointer;
    if (!Submit(s, op, ReadDone)) {
      Refused(s);
      return;
    }
    s->ReadPending += n;
    ++s->ReadsQueued;
  }
}

// The data path counts its sent and acknowledged bytes afresh.
int RxActive(StrmDataPath* p) {
  if (FileState* s = StreamOfPath(p)->St) s->SentBase = s->AckedBase = 0;
  return 0;
}

int RxReady(StrmDataPath* p, uint32_t) {
  Pump(StreamOfPath(p));
  return 0;
}

int RxDataCtrl(StrmDataPath* p, KerMess*) {
  FsFileStream* st = StreamOfPath(p);
  if (st->St) st->St->AtEnd = false;  // a new demand may ask for another part of the file
  Pump(st);
  return 0;
}

// ---- database files ----

void SendOpenReq(FileState* s) {
  FS_S_DB_CREATE_FILE_DESC d{};
  d.Result = FS_E_RESULT_OK;
  d.SpaceOverhead = s->SpaceOverhead;
  d.FileDesc = s->Config.FileDesc;
  d.FileDesc.Flags &= ~uint32_t(FS_B_FILE_DESC_FLAGS_CREATE);
  if (d.FileDesc.Id == -1 && (s->Mode & CDRI_E_MODE_TX) && Creates(s->Config.Disposition))
    d.FileDesc.Flags |= FS_B_FILE_DESC_FLAGS_CREATE;
  KerMess* m = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_OPEN_REQ, sizeof d + 64);
  KER_T_HANDLE self = s->Handle;
  KerMessAddIe(&m, &self, IE_THREAD_HANDLE, sizeof self);
  KerMessAddIe(&m, &d, FS_IE_DB_CREATE_FILE_DESC, sizeof d);
  KerMessSendFrom(m, s->Storage->ServiceThread, s->Handle);
}

// The database's answer, handed on by the "Fs" thread.
void OpenConf(FileState* s, KerMess* m) {
  StrmPvdTrans* t = &s->Stream->Obj.Trans;
  if (!s->File || s->FileOpen || t->State != CDRI3_E_PVD_TRANS_STATE_OPEN) return;
  auto* d = static_cast<FS_S_DB_CREATE_FILE_DESC*>(
      StrmMessFindSized(m, FS_IE_DB_CREATE_FILE_DESC, sizeof(FS_S_DB_CREATE_FILE_DESC)));
  FS_E_RESULT result = d ? FS_E_RESULT(d->Result) : FS_E_RESULT_UNKNOWN;
  if (result == FS_E_RESULT_OK) {
    FileRecord* f = s->File;
    f->DbId = d->FileDesc.Id;
    f->Service = d->FileDesc.Service;
    f->MaxSize = d->FileDesc.MaxSize;
    f->Name.assign(d->FileDesc.Name, strnlen(d->FileDesc.Name, sizeof d->FileDesc.Name));
    if (d->FileDesc.Flags & FS_B_FILE_DESC_FLAGS_EVIDENCE_CREATED) f->Stats |= FS_B_FILE_STATS_DELETE;
    FsStorage* log = FsContextFindLogStorage(s->Storage->Context, f->Service);
    if (!log) {
      result = FS_E_RESULT_STORAGE_NOT_FOUND;
    } else if (log->State != FS_E_STORAGE_STATE_OPEN) {
      result = FS_E_RESULT_STORAGE_UNAVAILABLE;
    } else {
      s->FileStorage = log;
      FsStorageUserAttach(&s->User, log);  // the stream follows the storage its file lies on
      if (SubmitOpen(s, OpenDone, false)) return;
      result = FS_E_RESULT_CANCEL;
    }
  }
  ReportError(s, CDRI3_E_RESULT_OPEN_ERROR, result);
  StrmPvdTransPostStateReq(t);
}

// ---- transport slots ----

int TransOpen(StrmPvdTrans* t) {
  FsFileStream* st = StreamOfTrans(t);
  FileState* s = st->St;
  DropRecord(s);
  s->Unconsumed = 0;
  s->FileStorage = s->Storage;
  if (s->User.Storage != s->Storage) FsStorageUserAttach(&s->User, s->Storage);
  s->File = new FileRecord();
  s->File->Context = s->Storage->Context;
  s->File->Mode = s->Mode & (FS_FILE_MODE_READ | FS_FILE_MODE_WRITE);
  s->File->Disposition = FS_E_FILE_DISPOSITION(s->Config.Disposition);
  s->File->Flags = s->Config.Flags;
  s->File->Key = s->Storage->Key;
  const FS_S_FILE_DESC& desc = s->Config.FileDesc;
  std::string name(desc.Name, strnlen(desc.Name, sizeof desc.Name));
  if (s->Config.Flags & FS_B_FILE_FLAGS_DB_EVIDENCE) {
    if (desc.Id != -1 || !name.empty()) {
      s->File->Service = desc.Service;
      SendOpenReq(s);
      return 0;  // the answer comes back through the "Fs" thread
    }
    ReportError(s, CDRI3_E_RESULT_OPEN_ERROR, FS_E_RESULT_PATH_NOT_FOUND);
    return 1;
  }
  if (name.empty()) {
    ReportError(s, CDRI3_E_RESULT_OPEN_ERROR, FS_E_RESULT_PATH_NOT_FOUND);
    return 1;
  }
  s->File->Name = name;
  s->File->MaxSize = INT64_MAX;
  if (SubmitOpen(s, OpenDone, false)) return 0;
  ReportError(s, CDRI3_E_RESULT_OPEN_ERROR, FS_E_RESULT_CANCEL);
  return 1;
}

int TransEnable(StrmPvdTrans* t) {
  FileState* s = StreamOfTrans(t)->St;
  if (s->FileOpen) {
    AddFileProps(s);
    return 1;
  }
  if (s->File && !s->File->Name.empty() && SubmitOpen(s, ReopenDone, true)) return 0;
  ReportError(s, CDRI3_E_RESULT_ENABLE_ERROR, FS_E_RESULT_CANCEL);
  return 1;
}

int TransDisable(StrmPvdTrans* t) {
  FileState* s = StreamOfTrans(t)->St;
  if (!s->FileOpen) return 1;
  s->FileOpen = false;
  return Submit(s, NewOp(s, FS_E_STORAGE_OP_CLOSE_FILE), CloseStepDone) ? 0 : 1;
}

int TransClose(StrmPvdTrans* t) {
  FileState* s = StreamOfTrans(t)->St;
  if (s->FileOpen) {
    s->FileOpen = false;
    if (Submit(s, NewOp(s, FS_E_STORAGE_OP_CLOSE_FILE), CloseDone)) return 0;
  }
  AddFileProps(s);
  return 1;
}

// ---- object slots ----

int DestroyCheck(StrmObj* o) {
  FsFileStream* st = StreamOfObj(o);
  FileState* s = st->St;
  if (!s) return 1;
  FsOpSourceForget(s, s->Storage->Context);
  DropRecord(s);
  FsContextTransportGone(s->Storage->Context, s->Storage);
  FsStorageUserDetach(&s->User);
  DropHeldReads(s);
  delete s;
  st->St = nullptr;
  return 1;
}

// Whether a file lies on the physical storage of key ({-1, -1}: on any).
bool OnPhysical(const FileRecord* f, const FS_S_PHY_STORAGE_KEY& key) {
  if (key.Type == -1 && key.Location == -1) return true;
  const FS_S_PHY_STORAGE_KEY& own = f->PhyKey.Location != -1 ? f->PhyKey : f->Key;
  return own.Type == key.Type && own.Location == key.Location;
}

int Message(StrmObj* o, KerMess* m) {
  FsFileStream* st = StreamOfObj(o);
  FileState* s = st->St;
  if (!s) return 0;
  if (m->Group == KER_MESS_GROUP_FS && m->Id == KER_MESS_ENUM_FS_FILE_OPEN_CONF &&
      m->SrcHandle == s->Storage->ServiceThread) {
    OpenConf(s, m);
  } else if (m->Group == KER_MESS_GROUP_FS_STORAGE && m->Id == kEventClosed) {
    StrmPvdTransSendInternalClose(&st->Obj.Trans);
  } else if (m->Group == KER_MESS_GROUP_FS_STORAGE && m->Id == kEventUnready) {
    // The storage goes unready: an open file on the physical storage concerned is closed and the
    // client told.
    FS_S_PHY_STORAGE_KEY key{-1, -1};
    if (m->Len >= sizeof key) memcpy(&key, KerMessPayload(m), sizeof key);
    if (s->FileOpen && OnPhysical(s->File, key)) {
      CloseQuietly(s);
      ReportRunError(s, FS_E_RESULT_CANCEL);
    }
  }
  return 0;
}

void FillOps(void* table) {
  auto* o = static_cast<StrmPvdTransClassOps*>(table);
  StrmPvdTransClassOpsInit(o);
  o->Obj.DestroyCheck = DestroyCheck;
  o->Obj.Message = Message;
  o->Path.TxData = TxData;
  o->Path.RxActive = RxActive;
  o->Path.RxReady = RxReady;
  o->Path.RxDataCtrl = RxDataCtrl;
  o->Trans.Open = TransOpen;
  o->Trans.Enable = TransEnable;
  o->Trans.Disable = TransDisable;
  o->Trans.Close = TransClose;
}

// Storage-user events arrive on the "Fs" thread; they are handed to the stream's own thread.
void PostEvent(FsStorageUser* u, uint16_t id) {
  KerMessSend(KerMessNew(KER_MESS_GROUP_FS_STORAGE, id, 0), u->Handle);
}
void UserClosed(FsStorageUser* u) {
  PostEvent(u, kEventClosed);
}
// The physical key concerned travels with the event ({-1, -1}: every file of the storage).
void UserUnready(FsStorageUser* u, const FS_S_PHY_STORAGE_KEY* key) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_FS_STORAGE, kEventUnready, sizeof *key);
  FS_S_PHY_STORAGE_KEY any{-1, -1};
  memcpy(KerMessPayload(m), key ? key : &any, sizeof *key);
  m->Len = sizeof *key;
  KerMessSend(m, u->Handle);
}
const FsStorageUserOps kUserOps{UserClosed, UserUnready, nullptr};

StrmPvdTrans* Refuse(uint32_t* resultId, uint32_t id, FS_E_RESULT result) {
  *StrmOpenResult(resultId) = CDRI3_S_TRACE_RESULT{id, uint32_t(kFsStorageType), int32_t(result)};
  return nullptr;
}

}  // namespace

StrmPvdTrans* FsFileStreamOpen(StrmResource* resource, KerMess** request, uint32_t* resultId) {
  auto* storage = static_cast<FsStorage*>(resource->Owner);
  void* env = StrmReqFindConfigEnv(request);
  auto* trans = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmIeFindChildSized(env, CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)));
  auto* config = static_cast<CDRI3_S_FS_FILE_CONFIG*>(
      StrmIeFindChildSized(env, CDRI3_IE_FS_FILE_CONFIG, sizeof(CDRI3_S_FS_FILE_CONFIG)));
  if (!trans || !config) {
    StrmOpenResult(resultId)->Id = CDRI3_E_RESULT_CONFIG_NOT_SET;
    return nullptr;
  }
  bool db = config->Flags & FS_B_FILE_FLAGS_DB_EVIDENCE;
  // A new database file goes to the logical storage of its service: it must be there and open.
  int64_t overhead = 0;
  if (db && config->FileDesc.Service != -1 && (trans->Mode & CDRI_E_MODE_TX) && Creates(config->Disposition)) {
    FsStorage* log = FsContextFindLogStorage(storage->Context, config->FileDesc.Service);
    if (!log) return Refuse(resultId, CDRI3_E_RESULT_OPEN_ERROR, FS_E_RESULT_STORAGE_NOT_FOUND);
    if (log->State != FS_E_STORAGE_STATE_OPEN)
      return Refuse(resultId, CDRI3_E_RESULT_OPEN_ERROR, FS_E_RESULT_STORAGE_UNAVAILABLE);
    overhead = FsLogStorageSpaceOverhead(log);  // the database refuses a new file while it is above 0
  }
  if (!db && storage->State != FS_E_STORAGE_STATE_OPEN)
    return Refuse(resultId, kPvdResourceError, FS_E_RESULT_STORAGE_UNAVAILABLE);
  KER_T_HANDLE worker = storage->Worker.load();
  KerHandleObject* alive = worker ? KerHandleLookupAlive(worker) : nullptr;
  if (!alive) return nullptr;
  KerHandleUnref(alive);
  KerOnceInit(&g_once, FillOps, &g_ops);
  auto* st = static_cast<FsFileStream*>(calloc(1, sizeof(FsFileStream)));
  StrmPvdTransObjDesc d;
  StrmPvdTransObjDescInit(&d, st, &g_ops, resource);
  StrmObjDescNameFromRequest(&d.Obj, request);
  // The stream's messages run on the storage's worker thread itself, like its records.
  d.Obj.Flags |= STRM_OBJ_F_FREE | STRM_OBJ_F_OWN_QUEUE;
  d.Obj.OwnerHandle = worker;
  auto* s = new FileState();
  s->Stream = st;
  s->Storage = s->FileStorage = storage;
  s->Config = *config;
  s->Mode = trans->Mode;
  s->ReportStep = config->ProgressCounter;
  s->SpaceOverhead = overhead;
  st->St = s;
  KER_T_HANDLE h = StrmPvdTransObjInit(&st->Obj, &d);
  if (!h) {
    st->St = nullptr;
    delete s;
    StrmPvdTransDestroy(&st->Obj.Trans);
    StrmLockDelete(&st->Obj.Obj.Lock);
    free(st);
    return nullptr;
  }
  s->Handle = h;
  s->User.Handle = h;
  s->User.Context = st;
  s->User.Ops = &kUserOps;
  FsStorageUserAttach(&s->User, storage);
  return &st->Obj.Trans;
}
