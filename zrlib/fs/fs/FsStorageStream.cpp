// The storage stream: a provider transport (one data path) on the storage's worker thread. Every
// CDRI3_XFER DATA segment it receives is one operation request; it becomes an operation record of
// the storage and is answered with one reply record (several for LIST) on the same path. Change
// notifications of watched folders travel back on the path too.
//
// Requests are read only while replies can be sent: replies wait in the stream's queue (never in
// the storage), so a client that stops taking replies stops its requests.
#include "zrlib/fs/fs/FsStorageStream.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

#include "zrlib/core/util/KerText.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/fs/fs/FsPath.h"

namespace {

enum : uint32_t { kRecord = 40, kUsageReply = 56, kItemReply = 88, kNotifyRecord = 112 };
enum : uint16_t { kEventClosed = 100, kEventUnready = 101, kEventReady = 102, kEventFlush = 104 };
constexpr uint32_t kKindOp = 0x02000000u, kKindNotify = 0x01000000u;

struct StreamState;

}  // namespace

struct FsStorageStream {
  StrmPvdTransObj Obj;  // first: the framework's object
  StreamState* St;
};

namespace {

// Its records are linked to its FsOpSource part.
struct StreamState : FsOpSource {
  FsStorageStream* Stream = nullptr;
  FsStorage* Storage = nullptr;
  FsStorageUser User;
  std::vector<FsNotifyHandle*> Handles;      // sorted by path (worker only)
  std::deque<KerMess*> Replies;              // service lock
  std::deque<KerMess*> Requests;             // worker only
  uint32_t DisableSteps = 0;
  struct ReplyBatch* Batch = nullptr;        // replies gathered until the flush event (service lock)
  bool FlushPosted = false;                  // service lock
  uint32_t AckOwed = 0;                      // request bytes read, acknowledged at the flush event
};

StrmPvdTransClassOps g_ops;
std::atomic<uint32_t> g_once{0};

FsStorageStream* StreamOfPath(StrmDataPath* p) {
  return reinterpret_cast<FsStorageStream*>(p->Owner);
}
FsStorageStream* StreamOfObj(StrmObj* o) {
  return reinterpret_cast<FsStorageStream*>(o);
}

uint32_t Pad8(uint32_t n) {
  return (n + 7) & ~7u;
}

// ---- replies ----

struct ReplyText {
  const void* Bytes = nullptr;
  uint32_t Size = 0;
};

using Images = std::initializer_list<std::pair<uint32_t, ReplyText>>;

uint32_t RecordBytes(uint32_t recLen, Images images) {
  uint32_t total = recLen;
  for (auto& [at, t] : images) total += Pad8(t.Size);
  return total;
}

// Writes a record (recLen bytes, filled except its images) and then the images' bytes, each
// padded to 8, their offsets counted from the segment head.
void FillRecord(uint8_t* out, const uint8_t* record, uint32_t recLen, Images images) {
  memset(out, 0, RecordBytes(recLen, images));
  memcpy(out, record, recLen);
  uint32_t pos = recLen;
  for (auto& [at, t] : images) {
    uint32_t size = t.Size;
    uint64_t offset = size ? sizeof(CDRI_S_DATA_SEG) + pos : 0;
    memcpy(out + at, &size, 4);
    memcpy(out + at + 8, &offset, 8);
    if (size) memcpy(out + pos, t.Bytes, size);
    pos += Pad8(size);
  }
}

// A DATA message of one segment holding one record.
KerMess* BuildRecord(FsStorageStream* st, const uint8_t* record, uint32_t recLen, Images images) {
  CDRI_S_DATA_SEG* seg;
  KerMess* m = StrmDataPathNewDataMess(&st->Obj.Path, &seg, RecordBytes(recLen, images), 0);
  FillRecord(StrmDataSegBytes(seg), record, recLen, images);
  return m;
}

// Records of one completion (a LIST) gathered into DATA messages of up to kSegsPerMess chained
// segments, one record each, so that a long listing does not cost a message per item.
constexpr uint32_t kSegsPerMess = 15;
constexpr uint32_t kBatchBytes = 60000;
struct ReplyBatch {
  FsStorageStream* St;
  StrmDataReader Reader{};
  bool Open = false;
  uint32_t Segs = 0, Bytes = 0;
};

void Flush(FsStorageStream* st);

void FlushGathered(FsStorageStream* st);
void PostFlush(StreamState* s);

void QueueReply(FsStorageStream* st, KerMess* m) {
  FlushGathered(st);  // what was gathered before goes first
  {
    std::lock_guard<std::recursive_mutex> lock(st->St->Storage->Context->Lock);
    st->St->Replies.push_back(m);
  }
  Flush(st);
}

void ItemInfo(uint8_t* at, const FsStorageItem& item) {
  FS_S_STORAGE_ITEM_INFO info{};
  info.Type = item.Type;
  info.Size = item.Size;
  info.Props.Attributes = item.Attributes;
  info.Props.CreateTime = item.CreateTime;
  info.Props.ModifyTime = item.ModifyTime;
  info.Props.AccessTime = item.AccessTime;
  memcpy(at, &info, sizeof info);
}

// A reply of recLen bytes with the request's word, the result, the user data and a path.
void Enqueue(FsStorageStream* st, KerMess* m) {
  {
    std::lock_guard<std::recursive_mutex> lock(st->St->Storage->Context->Lock);
    st->St->Replies.push_back(m);
  }
  Flush(st);
}

void BatchFlush(ReplyBatch* b) {
  if (!b->Open) return;
  b->Open = false;
  Enqueue(b->St, StrmDataReaderDetach(&b->Reader));
}

void BatchAdd(ReplyBatch* b, const uint8_t* record, uint32_t recLen, Images images) {
  uint32_t n = RecordBytes(recLen, images);
  if (b->Open && (b->Segs == kSegsPerMess || b->Bytes + n > kBatchBytes)) BatchFlush(b);
  if (!b->Open) {
    StrmDataReaderInit(&b->Reader, StrmDataPathAllocMess(&b->St->Obj.Path, kBatchBytes + 1024));
    b->Open = true;
    b->Segs = b->Bytes = 0;
  }
  FillRecord(StrmDataSegBytes(StrmDataReaderSegAppend(&b->Reader, n)), record, recLen, images);
  ++b->Segs;
  b->Bytes += n;
}

void Reply(FsStorageStream* st, uint32_t op, FS_E_RESULT result, const std::string& userData,
           const std::string* path, uint32_t recLen, const FsStorageItem* item, const FsStorageUsage* usage,
           ReplyBatch* batch = nullptr) {
  uint8_t rec[kItemReply] = {};
  uint32_t word = kKindOp | op;
  uint32_t res = result;
  memcpy(rec, &word, 4);
  memcpy(rec + 4, &res, 4);
  if (usage) {
    memcpy(rec + 40, &usage->Total, 8);
    memcpy(rec + 48, &usage->Free, 8);
  }
  if (item) ItemInfo(rec + 40, *item);
  ReplyText ud{userData.data(), uint32_t(userData.size())};
  ReplyText pt{};
  if (path) pt = ReplyText{path->c_str(), uint32_t(path->size() + 1)};
  StreamState* s = st->St;
  if (!batch) {
    // Replies of one turn of the worker travel together: they are gathered and sent by a flush
    // event the stream posts to itself once per turn. The stream's object and the worker's
    // records may run on different threads: the gathering is under the service lock.
    std::lock_guard<std::recursive_mutex> lock(s->Storage->Context->Lock);
    if (!s->Batch) s->Batch = new ReplyBatch{st};
    PostFlush(s);
    BatchAdd(s->Batch, rec, recLen, {{8, ud}, {24, pt}});
    return;
  }
  BatchAdd(batch, rec, recLen, {{8, ud}, {24, pt}});
}

// Posts the stream's flush event once per turn (service lock held).
void PostFlush(StreamState* s) {
  if (s->FlushPosted) return;
  s->FlushPosted = true;
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_FS_STORAGE, kEventFlush, 0), s->Handle, s->Handle);
}

void FlushGathered(FsStorageStream* st) {
  KerMess* m = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(st->St->Storage->Context->Lock);
    ReplyBatch* b = st->St->Batch;
    if (b && b->Open) {
      b->Open = false;
      m = StrmDataReaderDetach(&b->Reader);
    }
  }
  if (m) Enqueue(st, m);
}

void Flush(FsStorageStream* st) {
  StreamState* s = st->St;
  for (;;) {
    KerMess* m;
    {
      std::lock_guard<std::recursive_mutex> lock(s->Storage->Context->Lock);
      if (s->Replies.empty() || !StrmDataPathRxSendable(&st->Obj.Path)) return;
      m = s->Replies.front();
      s->Replies.pop_front();
    }
    StrmDataPathRxSend(&st->Obj.Path, m, st->Obj.Path.RxDataTraceId);
  }
}

void SendReadyMarker(FsStorageStream* st) {
  uint8_t rec[kRecord] = {};
  QueueReply(st, BuildRecord(st, rec, kRecord, {}));
}

// ---- completions ----

FsStorageStream* StreamOf(FsStorageOp* op) {
  return op->Source && !op->Source->Gone ? static_cast<StreamState*>(op->Source)->Stream : nullptr;
}

std::string RequestPath(FsStorageOp* op);

void DoneSimple(FsStorageOp* op) {
  if (FsStorageStream* st = StreamOf(op)) {
    std::string path = RequestPath(op);
    Reply(st, op->Op, op->Result, op->UserData, &path, kRecord, nullptr, nullptr);
  }
}

void DoneUsage(FsStorageOp* op) {
  if (FsStorageStream* st = StreamOf(op)) {
    std::string path = RequestPath(op);
    FsStorageUsage usage{};
    if (!op->Usage.empty()) usage = op->Usage.front();
    Reply(st, op->Op, op->Result, op->UserData, &path, kUsageReply, nullptr, &usage);
  }
}

void DoneInfo(FsStorageOp* op) {
  FsStorageStream* st = StreamOf(op);
  if (!st) return;
  const FsStorageItem* item = op->Items.empty() ? nullptr : &op->Items.front();
  Reply(st, op->Op, op->Result, op->UserData, item ? &item->Path : nullptr, kItemReply, item, nullptr);
}

void DoneList(FsStorageOp* op) {
  FsStorageStream* st = StreamOf(op);
  if (!st) return;
  FlushGathered(st);
  ReplyBatch batch{st};
  for (const FsStorageItem& item : op->Items)
    Reply(st, op->Op, FS_E_RESULT_OK, op->UserData, &item.Path, kItemReply, &item, nullptr, &batch);
  Reply(st, op->Op, op->Result, op->UserData, nullptr, kItemReply, nullptr, nullptr, &batch);
  BatchFlush(&batch);
}

void DropHandle(StreamState* s, FsNotifyHandle* h) {
  auto it = std::find(s->Handles.begin(), s->Handles.end(), h);
  if (it == s->Handles.end()) return;
  s->Handles.erase(it);
  FsNotifyHandleUnref(h);
}

void DoneAddNotify(FsStorageOp* op) {
  auto* h = static_cast<FsNotifyHandle*>(op->Target);
  DoneSimple(op);
  if (op->Result != FS_E_RESULT_OK && StreamOf(op)) DropHandle(static_cast<StreamState*>(op->Source), h);
}

void DoneRemoveNotify(FsStorageOp* op) {
  auto* h = static_cast<FsNotifyHandle*>(op->Target);
  DoneSimple(op);
  if (StreamOf(op)) DropHandle(static_cast<StreamState*>(op->Source), h);
}

// A record that works on a notify handle holds a reference on it until it is released.
void UnrefHandle(void* h) {
  FsNotifyHandleUnref(static_cast<FsNotifyHandle*>(h));
}
void TargetHandle(FsStorageOp* op, FsNotifyHandle* h) {
  FsNotifyHandleRef(h);
  op->Target = h;
  op->ReleaseTarget = UnrefHandle;
}

// ---- requests ----

// The bytes of an image of a request record, when they lie inside the segment.
bool Image(CDRI_S_DATA_SEG* seg, uint32_t n, const uint8_t* record, uint32_t at, std::string* out) {
  uint32_t size;
  uint64_t offset;
  memcpy(&size, record + at, 4);
  memcpy(&offset, record + at + 8, 8);
  out->clear();
  if (!size || !offset) return true;
  uint64_t span = sizeof(CDRI_S_DATA_SEG) + n;
  if (offset < sizeof(CDRI_S_DATA_SEG) || offset > span || size > span - offset) return false;
  out->assign(reinterpret_cast<const char*>(seg) + offset, size);
  return true;
}
// A text image without its final zero; a zero inside stays (the path check refuses it).
std::string Text(std::string bytes) {
  if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  return bytes;
}

std::string RequestPath(FsStorageOp* op) {
  return op->EchoPath;
}

void Submit(FsStorageStream* st, FsStorageOp* op, FsStorageOpCallback done) {
  op->Callback = done;
  // A storage without a worker of its own (a logical one) completes its records through the "Fs"
  // thread, where the stream runs then.
  if (!(op->Storage->Flags.load() & FS_ST_OWN_WORKER)) op->Flags |= FS_OP_F_ON_FS_THREAD;
  FsStorageOpSubmitFromStream(st->St, op);
}

FsStorage* FindStorage(FsContext* ctx, const std::string& address) {
  alignas(8) uint8_t bytes[64];
  if (address.size() < sizeof(CDRI_S_ADDR) || address.size() > sizeof bytes) return nullptr;
  memcpy(bytes, address.data(), address.size());
  auto* a = reinterpret_cast<const CDRI_S_ADDR*>(bytes);
  if (StrmAddrBytes(a) > address.size()) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
  for (FsPhyStorage* p : ctx->PhyStorages)
    if (StrmAddrEqual(FsStorageAddress(&p->Base), a)) return &p->Base;
  for (FsStorage* l : ctx->LogStorages)
    if (StrmAddrEqual(FsStorageAddress(l), a)) return l;
  return nullptr;
}

void Dispatch(FsStorageStream* st, KerMess* m, CDRI_S_DATA_SEG* seg, uint32_t n) {
  StreamState* s = st->St;
  FsStorage* storage = s->Storage;
  uint8_t* record = StrmDataSegBytes(seg);
  if (n < kRecord) return;
  uint32_t word;
  memcpy(&word, record, 4);
  if ((word >> 24) != 2) return;
  uint32_t code = word & 0xFFFFFF;
  std::string userData, pathBytes;
  if (!Image(seg, n, record, 8, &userData) || !Image(seg, n, record, 24, &pathBytes)) return;
  std::string path = FsPathSlashes(Text(pathBytes));
  auto answer = [&](FS_E_RESULT r, uint32_t len) {
    Reply(st, code, r, userData, len == kItemReply ? nullptr : &path, len, nullptr, nullptr);
  };
  switch (code) {
    case FS_E_STORAGE_OP_FORMAT:
      answer(FS_E_RESULT_STORAGE_INVALID_FORMAT, kItemReply);  // no formatter in this system
      return;
    case FS_E_STORAGE_OP_GET_USAGE:
    case FS_E_STORAGE_OP_GET_DIR_TREE_USAGE:
    case FS_E_STORAGE_OP_GET_INFO:
    case FS_E_STORAGE_OP_LIST:
    case FS_E_STORAGE_OP_DELETE_FILE:
    case FS_E_STORAGE_OP_CREATE_DIR:
    case FS_E_STORAGE_OP_DELETE_DIR:
    case FS_E_STORAGE_OP_DELETE_DIR_TREE:
    case FS_E_STORAGE_OP_RENAME:
    case FS_E_STORAGE_OP_SET_INFO:
    case FS_E_STORAGE_OP_ADD_NOTIFY:
    case FS_E_STORAGE_OP_REMOVE_NOTIFY:
    case FS_E_STORAGE_OP_UNZIP:
      break;
    default:
      return;  // operations that do not belong on a storage stream get no answer
  }
  FsStorageOp* op = FsStorageOpAlloc(storage, nullptr, 0);
  op->Op = code;
  op->UserData = userData;
  op->EchoPath = path;
  KerMessAddRef(m);
  op->Request = m;
  op->Path = path;
  FsStorageOpCallback done = DoneSimple;
  switch (code) {
    case FS_E_STORAGE_OP_GET_USAGE:
    case FS_E_STORAGE_OP_GET_DIR_TREE_USAGE:
      done = DoneUsage;
      break;
    case FS_E_STORAGE_OP_GET_INFO:
      done = DoneInfo;
      break;
    case FS_E_STORAGE_OP_LIST:
      done = DoneList;
      break;
    case FS_E_STORAGE_OP_RENAME: {
      std::string to;
      if (n < 56 || !Image(seg, n, record, 40, &to)) {
        FsStorageOpRelease(op);
        return;
      }
      op->Path = FsPathSlashes(Text(to));
      op->Path2 = path;
      break;
    }
    case FS_E_STORAGE_OP_SET_INFO: {
      if (n < kRecord + sizeof(FS_S_STORAGE_ITEM_PROPS)) {
        FsStorageOpRelease(op);
        return;
      }
      FS_S_STORAGE_ITEM_PROPS props;
      memcpy(&props, record + 40, sizeof props);
      op->Props.Attributes = props.Attributes;
      op->Props.CreateTime = props.CreateTime;
      op->Props.ModifyTime = props.ModifyTime;
      op->Props.AccessTime = props.AccessTime;
      break;
    }
    case FS_E_STORAGE_OP_UNZIP: {
      std::string source, sourcePath;
      if (n < 72 || !Image(seg, n, record, 40, &source) || !Image(seg, n, record, 56, &sourcePath)) {
        FsStorageOpRelease(op);
        return;
      }
      FsStorage* from = FindStorage(storage->Context, source);
      if (from != storage) {
        // The archive must lie on this storage: another storage's root is not reachable here.
        FsStorageOpRelease(op);
        answer(from ? FS_E_RESULT_STORAGE_UNSUPPORTED_OP : FS_E_RESULT_STORAGE_NOT_FOUND, kRecord);
        return;
      }
      op->Path2 = FsPathSlashes(Text(sourcePath));
      break;
    }
    case FS_E_STORAGE_OP_ADD_NOTIFY: {
      std::string filter;
      if (n < 60 || !Image(seg, n, record, 40, &filter)) {
        FsStorageOpRelease(op);
        return;
      }
      uint32_t flags;
      memcpy(&flags, record + 56, 4);
      FsNotifyHandle* h = storage->Class->NewNotifyHandle
                              ? storage->Class->NewNotifyHandle(storage, path, Text(filter), flags)
                              : nullptr;
      FS_E_RESULT refused = FS_E_RESULT_OK;
      if (!h) {
        refused = FS_E_RESULT_STORAGE_UNSUPPORTED_OP;
      } else {
        auto at = std::lower_bound(s->Handles.begin(), s->Handles.end(), path,
                                   [](FsNotifyHandle* x, const std::string& p) { return x->Path < p; });
        if (at != s->Handles.end() && (*at)->Path == path) {
          FsNotifyHandleUnref(h);
          refused = FS_E_RESULT_ALREADY_EXISTS;
        } else {
          s->Handles.insert(at, h);
          TargetHandle(op, h);
        }
      }
      if (refused != FS_E_RESULT_OK) {
        FsStorageOpRelease(op);
        answer(refused, kRecord);
        return;
      }
      done = DoneAddNotify;
      break;
    }
    case FS_E_STORAGE_OP_REMOVE_NOTIFY: {
      auto at = std::find_if(s->Handles.begin(), s->Handles.end(),
                             [&](FsNotifyHandle* x) { return x->Path == path; });
      if (at == s->Handles.end()) {
        FsStorageOpRelease(op);
        answer(FS_E_RESULT_PATH_NOT_FOUND, kRecord);
        return;
      }
      TargetHandle(op, *at);
      done = DoneRemoveNotify;
      break;
    }
    default:
      break;
  }
  Submit(st, op, done);
}

void Process(FsStorageStream* st) {
  StreamState* s = st->St;
  Flush(st);
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(s->Storage->Context->Lock);
      if (!s->Replies.empty()) return;  // requests wait until the replies have credit
    }
    if (s->Requests.empty() || !StrmDataPathRxSendable(&st->Obj.Path)) return;
    KerMess* m = s->Requests.front();
    s->Requests.pop_front();
    StrmDataReader r;
    KerMessAddRef(m);
    StrmDataReaderInit(&r, m);
    for (CDRI_S_DATA_SEG* seg = StrmDataReaderFirst(&r); seg; seg = StrmDataReaderNext(&r, seg))
      if (uint32_t n = StrmDataSegValid(seg)) Dispatch(st, m, seg, n);
    StrmDataReaderFree(&r);
    {
      // The bytes of all requests read in one turn are acknowledged together by the flush event.
      std::lock_guard<std::recursive_mutex> lock(s->Storage->Context->Lock);
      s->AckOwed += StrmDataCount(m);
      PostFlush(s);
    }
    KerMessRelease(m);
  }
}

// ---- data path slots ----

int TxData(StrmDataPath* p, KerMess* m) {
  FsStorageStream* st = StreamOfPath(p);
  KerMessAddRef(m);
  st->St->Requests.push_back(m);
  Process(st);
  return 0;
}

int RxReady(StrmDataPath* p, uint32_t) {
  Process(StreamOfPath(p));
  return 0;
}

// ---- object slots ----

void DropQueues(StreamState* s) {
  if (s->Batch) {
    if (s->Batch->Open) KerMessRelease(StrmDataReaderDetach(&s->Batch->Reader));
    delete s->Batch;
    s->Batch = nullptr;
  }
  std::deque<KerMess*> replies;
  {
    std::lock_guard<std::recursive_mutex> lock(s->Storage->Context->Lock);
    replies.swap(s->Replies);
  }
  for (KerMess* m : replies) KerMessRelease(m);
  for (KerMess* m : s->Requests) KerMessRelease(m);
  s->Requests.clear();
  for (FsNotifyHandle* h : s->Handles) FsNotifyHandleUnref(h);
  s->Handles.clear();
}

int DestroyCheck(StrmObj* o) {
  FsStorageStream* st = StreamOfObj(o);
  StreamState* s = st->St;
  if (!s) return 1;
  FsOpSourceForget(s, s->Storage->Context);
  DropQueues(s);
  FsContextTransportGone(s->Storage->Context, s->Storage);
  FsStorageUserDetach(&s->User);
  delete s;
  st->St = nullptr;
  return 1;
}

int Message(StrmObj* o, KerMess* m) {
  FsStorageStream* st = StreamOfObj(o);
  if (!st->St || m->Group != KER_MESS_GROUP_FS_STORAGE) return 0;
  switch (m->Id) {
    case KER_MESS_ENUM_FS_STORAGE_NOTIFY_EVENT:
      KerMessAddRef(m);
      if (uint32_t total = 0; StrmDataMessMeasure(m, &total)) StrmDataCountSet(m, total);
      QueueReply(st, m);
      return 0;
    case kEventClosed:
      StrmPvdTransSendInternalClose(&st->Obj.Trans);
      return 0;
    case kEventUnready:
      StrmPvdTransReportError(&st->Obj.Trans, CDRI3_E_RESULT_RUN_ERROR, CDRI_E_TYPE_FS_STORAGE, -1);
      return 0;
    case kEventFlush: {
      uint32_t ack;
      {
        std::lock_guard<std::recursive_mutex> lock(st->St->Storage->Context->Lock);
        st->St->FlushPosted = false;
        ack = std::exchange(st->St->AckOwed, 0);
      }
      FlushGathered(st);
      if (ack) StrmDataPathTxAckSend(&st->Obj.Path, int32_t(ack));
      return 0;
    }
    case kEventReady:
      if (st->Obj.Path.RxFlags & CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVE) SendReadyMarker(st);
      return 0;
    default:
      return 0;
  }
}

// ---- transport slots ----

int TransOpen(StrmPvdTrans* t) {
  auto* st = reinterpret_cast<FsStorageStream*>(t->Object);
  void* props;
  KerMess* m = StrmPvdTransGetReplyProps(t, &props);
  FS_S_STORAGE_PROPS flags{0};
  (void)st;
  KerMessAddChildIe(&m, &props, &flags, FS_IE_STORAGE_PROPS, sizeof flags);
  StrmPvdTransAddReplyItems(t, m);
  return 1;
}

void DisableStepDone(FsStorageOp* op) {
  FsStorageStream* st = StreamOf(op);
  if (!st) return;
  if (st->St->DisableSteps && --st->St->DisableSteps == 0) {
    DropQueues(st->St);
    StrmPvdTransPostStateReq(&st->Obj.Trans);
  }
}

int TransDisable(StrmPvdTrans* t) {
  auto* st = reinterpret_cast<FsStorageStream*>(t->Object);
  StreamState* s = st->St;
  std::vector<FsStorageOp*> ops;
  for (FsNotifyHandle* h : s->Handles) {
    FsStorageOp* op = FsStorageOpAlloc(s->Storage, nullptr, 0);
    op->Op = FS_E_STORAGE_OP_REMOVE_NOTIFY;
    TargetHandle(op, h);
    ops.push_back(op);
  }
  FsStorageOp* sync = FsStorageOpAlloc(s->Storage, nullptr, 0);
  sync->Op = FS_E_STORAGE_OP_SYNC;
  ops.push_back(sync);
  s->DisableSteps = uint32_t(ops.size());
  uint32_t dropped = 0;
  for (FsStorageOp* op : ops) {
    op->Callback = DisableStepDone;
    if (!FsStorageOpSubmitFromStream(s, op)) ++dropped;
  }
  if (dropped >= s->DisableSteps) {
    s->DisableSteps = 0;
    DropQueues(s);
    return 1;
  }
  s->DisableSteps -= dropped;
  return 0;
}

void FillOps(void* table) {
  auto* o = static_cast<StrmPvdTransClassOps*>(table);
  StrmPvdTransClassOpsInit(o);
  o->Obj.DestroyCheck = DestroyCheck;
  o->Obj.Message = Message;
  o->Path.TxData = TxData;
  o->Path.RxReady = RxReady;
  o->Trans.Open = TransOpen;
  o->Trans.Disable = TransDisable;
}

// Storage-user events arrive on the "Fs" thread; they are handed to the stream's own thread.
void PostEvent(FsStorageUser* u, uint16_t id) {
  KerMessSend(KerMessNew(KER_MESS_GROUP_FS_STORAGE, id, 0), u->Handle);
}
void UserClosed(FsStorageUser* u) {
  PostEvent(u, kEventClosed);
}
void UserUnready(FsStorageUser* u, const FS_S_PHY_STORAGE_KEY*) {
  PostEvent(u, kEventUnready);
}
void UserReady(FsStorageUser* u) {
  PostEvent(u, kEventReady);
}
const FsStorageUserOps kUserOps{UserClosed, UserUnready, UserReady};

}  // namespace

StrmPvdTrans* FsStorageStreamOpen(StrmResource* resource, KerMess** request, uint32_t*) {
  auto* storage = static_cast<FsStorage*>(resource->Owner);
  KER_T_HANDLE worker = storage->Worker.load();
  if (storage->State != FS_E_STORAGE_STATE_OPEN || !worker) return nullptr;
  KerHandleObject* alive = KerHandleLookupAlive(worker);
  if (!alive) return nullptr;
  KerHandleUnref(alive);
  KerOnceInit(&g_once, FillOps, &g_ops);
  auto* st = static_cast<FsStorageStream*>(calloc(1, sizeof(FsStorageStream)));
  StrmPvdTransObjDesc d;
  StrmPvdTransObjDescInit(&d, st, &g_ops, resource);
  StrmObjDescNameFromRequest(&d.Obj, request);
  // The stream's messages run on the storage's worker thread itself (its own run queue), so the
  // stream and its records never run beside each other.
  d.Obj.Flags |= STRM_OBJ_F_FREE | STRM_OBJ_F_OWN_QUEUE;
  d.Obj.OwnerHandle = worker;
  auto* s = new StreamState();
  s->Stream = st;
  s->Storage = storage;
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

KerMess* FsMessNotifyEvent(const std::string& userData, FS_E_RESULT result, const std::string& name,
                           const std::string& oldName, FS_E_STORAGE_NOTIFY_ACTION action,
                           const FsStorageItem* info) {
  uint8_t rec[kNotifyRecord] = {};
  uint32_t word = kKindNotify, res = result, act = action;
  memcpy(rec, &word, 4);
  memcpy(rec + 4, &res, 4);
  memcpy(rec + 40, &act, 4);
  if (info) ItemInfo(rec + 48, *info);
  bool names = result == FS_E_RESULT_OK;
  uint32_t nameSize = names && !name.empty() ? uint32_t(name.size() + 1) : 0;
  uint32_t oldSize = names && !oldName.empty() ? uint32_t(oldName.size() + 1) : 0;
  uint32_t total = kNotifyRecord + Pad8(uint32_t(userData.size())) + Pad8(nameSize) + Pad8(oldSize);
  KerMess* m = StrmDataMessAlloc(KerIePadded(sizeof(CDRI_S_DATA_SEG) + total) + 64);
  CDRI_S_DATA_SEG* seg = StrmDataSegAdd(&m, total);
  uint8_t* out = StrmDataSegBytes(seg);
  memset(out, 0, total);
  memcpy(out, rec, kNotifyRecord);
  uint32_t pos = kNotifyRecord;
  auto image = [&](uint32_t at, const void* bytes, uint32_t size) {
    uint64_t offset = size ? sizeof(CDRI_S_DATA_SEG) + pos : 0;
    memcpy(out + at, &size, 4);
    memcpy(out + at + 8, &offset, 8);
    if (size) memcpy(out + pos, bytes, size);
    pos += Pad8(size);
  };
  image(8, userData.data(), uint32_t(userData.size()));
  image(24, name.c_str(), nameSize);
  image(96, oldName.c_str(), oldSize);
  KerMessSetId(m, KER_MESS_GROUP_FS_STORAGE, KER_MESS_ENUM_FS_STORAGE_NOTIFY_EVENT);
  return m;
}
