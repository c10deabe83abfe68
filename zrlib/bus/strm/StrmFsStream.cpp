// The storage and file variants of a stream endpoint: op records of the file-storage provider
// travelling through the data path with the count of unanswered ops, and the file's properties.
#include <cstring>

#include "zrlib/core/util/KerText.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmInternal.h"

namespace {

StrmEndpoint* Ep(StrmClient* c) {
  return reinterpret_cast<StrmEndpoint*>(c);
}
StrmEndpoint* EpOfPath(StrmDataPath* p) {
  return static_cast<StrmEndpoint*>(p->Owner);
}

// The list owns one reference per waiting message. The cast from the popped node requires the link
// to be the message's first member.
void ReleaseWaiting(StrmEndpoint* ep) {
  while (auto* m = static_cast<KerMess*>(KerListPopFront(&ep->WaitingOps))) KerMessRelease(m);
}

// Returns the first four bytes of an element, or 0 when it is absent or shorter than minLen;
// minLen must therefore be at least 4.
uint32_t FieldU32(void* ie, uint32_t minLen) {
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < minLen) return 0;
  uint32_t v;
  memcpy(&v, ie, 4);
  return v;
}

// ---- the storage adapter ----

const StrmClientOps* g_endpointOps = nullptr;  // the endpoint adapter, set before the storage one is used

// Calls the user's slot directly rather than the endpoint adapter's Destroy, which would ask the
// user a second time. After a 0 the endpoint may be gone, so the waiting ops are released only on
// a nonzero answer.
int StDestroy(StrmClient* c) {
  StrmEndpoint* ep = Ep(c);
  int r = ep->Ops->Client.Destroy(c);
  if (!r) return 0;
  ReleaseWaiting(ep);
  StrmEndpointTearDownData(ep);  // the rest of the endpoint's destroy; the user slot has answered
  return r;
}
// Ops of the failed attempt will not be answered any more; a count left above 0 would keep
// StopWhenAnswered from ever stopping the stream.
int StMayRetry(StrmClient* c) {
  StrmEndpoint* ep = Ep(c);
  ep->Outstanding = 0;
  ReleaseWaiting(ep);
  return g_endpointOps->MayRetry(c);
}
// The flags are stored before the user's hook so that it can read them; missing properties give 0.
int StOpened(StrmClient* c) {
  StrmEndpoint* ep = Ep(c);
  ep->StorageFlags = FieldU32(StrmClientFindProp(c, FS_IE_STORAGE_PROPS), sizeof(FS_S_STORAGE_PROPS));
  return ep->Ops->Client.Opened(c);
}
// Unlike on open, an indication without complete storage properties leaves the flags as they were.
// The user sees the message in either case.
int StControl(StrmClient* c, KerMess* m) {
  StrmEndpoint* ep = Ep(c);
  if (m->Group == KER_MESS_GROUP_CDRI3_USR_CTRL && m->Id == KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND) {
    void* ie = Cdri3MessPropsFind(m, FS_IE_STORAGE_PROPS);
    if (ie && uint32_t(KerIeHeader(ie)->Len) >= sizeof(FS_S_STORAGE_PROPS)) ep->StorageFlags = FieldU32(ie, 4);
  }
  return ep->Ops->Client.Control(c, m);
}

StrmClientOps g_storage;
std::atomic<uint32_t> g_storageOnce{0};
// Starts as a copy of the endpoint adapter, so g_endpointOps must be set before the first fill.
void FillStorage(void* table) {
  auto* o = static_cast<StrmClientOps*>(table);
  *o = *g_endpointOps;
  o->Destroy = StDestroy;
  o->MayRetry = StMayRetry;
  o->Opened = StOpened;
  o->Control = StControl;
}

// ---- the storage data path ----

void SendOp(StrmEndpoint* ep, KerMess* m) {
  StrmDataPathRxSend(&ep->Path, m, ep->Path.RxDataTraceId);
}

void StopWhenAnswered(StrmEndpoint* ep) {
  if ((ep->Options & STRM_EP_STORAGE_STOP_WHEN_ANSWERED) && ep->Outstanding == 0) StrmClientStop(&ep->Client);
}

// Waiting ops go out before the user's RxActive slot, which can make the endpoint ready: ops
// queued from the Ready hook are sent at once and would otherwise overtake them. A ready stream
// with nothing outstanding is stopped here, as no reply will come to do it.
int StRxActive(StrmDataPath* p) {
  StrmEndpoint* ep = EpOfPath(p);
  while (auto* m = static_cast<KerMess*>(KerListPopFront(&ep->WaitingOps))) SendOp(ep, m);
  ep->Ops->Path.RxActive(p);
  if (ep->Flags & STRM_EP_READY) StopWhenAnswered(ep);
  return 0;
}

// Turns an offset field of a record into the address it designates. An offset outside the segment
// cannot be used: 0 then.
bool ResolveOffset(uint8_t* record, uint32_t at, CDRI_S_DATA_SEG* seg) {
  // Offsets count from the segment's head, and 0 means the field is not used. With a span of 256,
  // offset 255 is the last one accepted. The address overwrites the offset in place, so a field
  // can be resolved only once.
  uint64_t offset;
  memcpy(&offset, record + at, 8);
  if (offset == 0) return true;
  uint32_t span = reinterpret_cast<uint32_t*>(seg)[-1];  // head and data area
  if (offset < sizeof(CDRI_S_DATA_SEG) || offset >= span) return false;
  uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(seg) + offset);
  memcpy(record + at, &address, 8);
  return true;
}

// Takes the place of the user's TxData slot: records go to the op hooks, and DataReceived and
// Segment are not called from here.
int StTxData(StrmDataPath* p, KerMess* m) {
  StrmEndpoint* ep = EpOfPath(p);
  bool replied = false;
  StrmDataReader r;
  KerMessAddRef(m);
  StrmDataReaderInit(&r, m);
  for (CDRI_S_DATA_SEG* seg = StrmDataReaderFirst(&r); seg; seg = StrmDataReaderNext(&r, seg)) {
    uint32_t n = StrmDataSegValid(seg);
    if (!n) continue;
    uint8_t* record = StrmDataSegBytes(seg);
    uint32_t code;
    if (n < STRM_FS_OP_RECORD_SIZE) {
      ++p->Malformed;
      continue;
    }
    memcpy(&code, record, 4);
    // For example, 0x02000016 is kind 2, op 22: a LIST reply.
    uint32_t kind = code >> 24, op = code & 0xFFFFFF;
    if (kind > 2) continue;
    // Read before ResolveOffset replaces the field with an address.
    uint64_t partial;
    memcpy(&partial, record + 32, 8);
    bool sound = ResolveOffset(record, 16, seg) && ResolveOffset(record, 32, seg);
    // The third offset occupies bytes 104 to 111, hence the minimum of 112.
    if (kind == 1) sound = sound && n >= 112 && ResolveOffset(record, 104, seg);
    // A LIST answered in three parts leaves the count alone for the two with a nonzero field at 32
    // and lowers it at the last. The test for a nonzero count keeps a surplus reply from wrapping
    // it.
    if (kind == 2) {
      // A reply ends its op, unless it is a partial LIST reply; one with offsets outside its segment
      // ends the op with an error (no record).
      if (!(sound && op == STRM_FS_OP_LIST && partial != 0) && ep->Outstanding) --ep->Outstanding;
      replied = true;
      ep->Ops->OpReply(ep, m, sound ? record : nullptr);
    } else if (!sound) {
      ++p->Malformed;
    } else if (kind == 0) {
      ep->Ops->OpRecord(ep, m, record);
    } else {
      ep->Ops->OpRecordWithData(ep, m, record);
    }
  }
  StrmDataReaderFree(&r);
  // The whole message is acknowledged, skipped and malformed records included, so they do not hold
  // back the sender's window.
  StrmDataPathTxAckSend(p, int32_t(StrmDataCount(m)));
  // Stopping waits until every record is handled, the reader freed and the acknowledgement sent.
  if (replied) StopWhenAnswered(ep);
  return 0;
}

// The lambdas capture nothing, so they convert to plain slot pointers; the user's table is looked
// up at call time because all storage streams share this one.
#define STRM_FORWARD0(NAME) \
  [](StrmDataPath* p) { return EpOfPath(p)->Ops->Path.NAME(p); }
#define STRM_FORWARD1(NAME, T) \
  [](StrmDataPath* p, T a) { return EpOfPath(p)->Ops->Path.NAME(p, a); }

StrmDataPathOps g_storagePath;
std::atomic<uint32_t> g_storagePathOnce{0};
// Every slot is assigned by hand over a zeroed table: a slot added to StrmDataPathOps needs a line
// here or it stays null.
void FillStoragePath(void* table) {
  auto* o = static_cast<StrmDataPathOps*>(table);
  o->RxAttached = STRM_FORWARD0(RxAttached);
  o->RxDetached = STRM_FORWARD0(RxDetached);
  o->RxPeerActivate = STRM_FORWARD1(RxPeerActivate, KerMess*);
  o->RxPeerDeactivated = STRM_FORWARD0(RxPeerDeactivated);
  o->RxBuildActivate = STRM_FORWARD1(RxBuildActivate, KerMess**);
  o->RxActive = StRxActive;
  o->RxInactive = STRM_FORWARD0(RxInactive);
  o->RxReady = STRM_FORWARD1(RxReady, uint32_t);
  o->RxNotReady = STRM_FORWARD0(RxNotReady);
  o->RxEmptyConfirmed = STRM_FORWARD0(RxEmptyConfirmed);
  o->RxDataCtrl = STRM_FORWARD1(RxDataCtrl, KerMess*);
  o->RxPeerConfigUpdate = STRM_FORWARD1(RxPeerConfigUpdate, KerMess*);
  o->TxAttached = STRM_FORWARD0(TxAttached);
  o->TxDetached = STRM_FORWARD0(TxDetached);
  o->TxPeerActivate = STRM_FORWARD1(TxPeerActivate, KerMess*);
  o->TxPeerDeactivated = STRM_FORWARD0(TxPeerDeactivated);
  o->TxBuildActivate = STRM_FORWARD1(TxBuildActivate, KerMess**);
  o->TxActive = STRM_FORWARD0(TxActive);
  o->TxInactive = STRM_FORWARD0(TxInactive);
  o->TxEmptyRequest = STRM_FORWARD1(TxEmptyRequest, int);
  o->TxData = StTxData;
}

// ---- the file adapter ----

void ResetFileProps(StrmEndpoint* ep) {
  ep->FileProps = FS_S_FILE_PROPS{0, -1};
}
// Absent or short properties leave the previous values in place.
void TakeFileProps(StrmClient* c) {
  void* ie = StrmClientFindProp(c, FS_IE_FILE_PROPS);
  if (ie && uint32_t(KerIeHeader(ie)->Len) >= sizeof(FS_S_FILE_PROPS)) memcpy(&Ep(c)->FileProps, ie, sizeof(FS_S_FILE_PROPS));
}
// Cleared before the request is built, so values from an earlier open do not carry over into this
// one.
int FiBuildRequest(StrmClient* c, KerMess** request) {
  ResetFileProps(Ep(c));
  return g_endpointOps->BuildRequest(c, request);
}
// Reset only after the user's hook, which can still read the last properties.
int FiStopped(StrmClient* c) {
  int r = g_endpointOps->Stopped(c);
  ResetFileProps(Ep(c));
  return r;
}
// Here and in the next two slots the properties are refreshed first, so the user's hook sees the
// current ones.
int FiClosed(StrmClient* c) {
  TakeFileProps(c);
  return g_endpointOps->Closed(c);
}
int FiEnabled(StrmClient* c) {
  TakeFileProps(c);
  return g_endpointOps->Enabled(c);
}
int FiDisabled(StrmClient* c) {
  TakeFileProps(c);
  return g_endpointOps->Disabled(c);
}

StrmClientOps g_file;
std::atomic<uint32_t> g_fileOnce{0};
void FillFile(void* table) {
  auto* o = static_cast<StrmClientOps*>(table);
  *o = *g_endpointOps;
  o->BuildRequest = FiBuildRequest;
  o->Stopped = FiStopped;
  o->Closed = FiClosed;
  o->Enabled = FiEnabled;
  o->Disabled = FiDisabled;
}

}  // namespace

// Runs after StrmEndpointInit, whose class and path tables it replaces; the user's table stays
// reachable through Ops. The endpoint adapter is fetched first because FillStorage copies it.
void StrmFsStorageStreamInit(StrmEndpoint* ep) {
  g_endpointOps = StrmEndpointAdapterOps();
  ep->Options = ep->StorageFlags = ep->ReplyBufferSize = ep->Outstanding = 0;
  KerListInit(&ep->WaitingOps);
  KerOnceInit(&g_storageOnce, FillStorage, &g_storage);
  KerOnceInit(&g_storagePathOnce, FillStoragePath, &g_storagePath);
  ep->Client.ClassOps = &g_storage;
  ep->Path.Ops = &g_storagePath;
}

// Lays out record, reply area and text in one segment, the last two rounded up to 8. A reply size
// of 100 and the text "abc" give 40 + 104 + 8 = 152 bytes.
KerMess* StrmEndpointBuildOpMess(StrmEndpoint* ep, CDRI_S_DATA_SEG** segOut, const char* text) {
  uint32_t reply = (ep->ReplyBufferSize + 7) & ~7u;
  uint32_t textLen = text ? uint32_t(strlen(text)) + 1 : 0;
  uint32_t area = STRM_FS_OP_RECORD_SIZE + reply + ((textLen + 7) & ~7u);
  CDRI_S_DATA_SEG* seg;
  KerMess* m = StrmDataPathNewDataMess(&ep->Path, &seg, area, 0);
  uint8_t* record = StrmDataSegBytes(seg);
  memset(record, 0, area);
  uint32_t code = (2u << 24) | STRM_FS_OP_LIST;
  memcpy(record, &code, 4);
  memcpy(record + 8, &ep->ReplyBufferSize, 4);
  // Offsets include the segment head, the same base ResolveOffset uses. In the example above the
  // text starts 144 bytes into the data area, and its recorded length is the unrounded 4,
  // terminator included.
  uint64_t base = sizeof(CDRI_S_DATA_SEG) + STRM_FS_OP_RECORD_SIZE;
  uint64_t replyAt = ep->ReplyBufferSize ? base : 0;
  memcpy(record + 16, &replyAt, 8);
  if (text) {
    memcpy(record + 24, &textLen, 4);
    uint64_t textAt = base + reply;
    memcpy(record + 32, &textAt, 8);
    memcpy(record + STRM_FS_OP_RECORD_SIZE + reply, text, textLen);
  }
  *segOut = seg;
  return m;
}

// Takes over the caller's reference. The op is counted before it is sent and also while it only
// waits, so the stream cannot count as fully answered with ops still queued.
void StrmEndpointQueueOp(StrmEndpoint* ep, KerMess* m) {
  ++ep->Outstanding;
  if (ep->Flags & STRM_EP_READY)
    SendOp(ep, m);
  else
    KerListPushBack(&ep->WaitingOps, &m->link);
}

void StrmFsFileStreamInit(StrmEndpoint* ep) {
  g_endpointOps = StrmEndpointAdapterOps();
  ResetFileProps(ep);
  // Mode 0 keeps the data link from connecting until AdBuildRequest, reached through
  // FiBuildRequest, takes the mode from the request.
  ep->Entry.Mode = 0;
  KerOnceInit(&g_fileOnce, FillFile, &g_file);
  ep->Client.ClassOps = &g_file;
}
