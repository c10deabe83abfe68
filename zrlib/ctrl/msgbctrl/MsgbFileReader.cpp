// The file reader of firmware delivery: a kernel thread "MsgbCdri File : <name> " that opens the
// file through the storage service as an FS_FILE stream and passes its bytes to the channel thread
// as MSGB_MNG FILE_DATA_IND, no faster than the peer acknowledges them (FILE_DATA_RESP).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/bus/msgb/MsgbCoreChan.h"
#include "zrlib/bus/msgb/MsgbFw.h"
#include "zrlib/bus/msgb/MsgbTypes.h"
#include "zrlib/core/util/KerText.h"
#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/ctrl/msgbctrl/MsgbCtrl.h"

namespace {

constexpr uint32_t kWindow = 2048, kPacket = 1024;

struct MsgbFileReaderInit {
  KER_T_HANDLE ChanThread;
  uint32_t TraceRef;
  void* StorageEnv;  // heap copy of the field (data pointer), or null
  char* Name;        // heap copy
};

struct MsgbFileReader : MsgbFileReaderInit {
  KER_T_HANDLE Own;
  int32_t State;
  StrmEndpoint* Endpoint;
  StrmEndpointOps EndpointOps;
};

// The file thread's state machine in the channels' state trace (type FILE_THREAD).
constexpr int32_t kTraceFileThread = 6;

void SetState(MsgbFileReader* r, int32_t state) {
  MsgbChanTraceState(r->TraceRef, kTraceFileThread, r->State, state);
  r->State = state;
}

void ToChannel(MsgbFileReader* r, uint16_t id, KerMess* m = nullptr) {
  if (!m) m = KerMessNew(KER_MESS_GROUP_MSGB_MNG, id, 0);
  m->Group = KER_MESS_GROUP_MSGB_MNG;
  m->Id = id;
  KerMessSendFrom(m, r->ChanThread, r->Own);
}

MsgbFileReader* ReaderOf(StrmEndpoint* e) {
  return static_cast<MsgbFileReader*>(e->Client.Obj.Owner);
}

// ---- the file stream's hooks ----

int OnReady(StrmEndpoint* e) {
  MsgbFileReader* r = ReaderOf(e);
  // The size travels as a signed 32-bit value: a file it cannot express is refused, not cut.
  if (e->FileProps.Size < 0 || e->FileProps.Size > INT32_MAX) {
    KerLogText(1, "Firmware file %s: %lld bytes do not fit the transfer's size field\n", r->Name,
               static_cast<long long>(e->FileProps.Size));
    ToChannel(r, KER_MESS_ENUM_MSGB_MNG_FILE_ERROR_IND);
    SetState(r, KER_MSGB_FILE_STATE_ERROR);  // reported: the stop that follows says nothing more
    StrmClientStop(&e->Client);
    return 0;
  }
  int32_t size = int32_t(e->FileProps.Size);
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGB_MNG, KER_MESS_ENUM_MSGB_MNG_FILE_OPEN_IND, 16);
  KerMessAddIe(&m, &size, KER_MSGB_IE_FILE_SIZE, 4);
  ToChannel(r, KER_MESS_ENUM_MSGB_MNG_FILE_OPEN_IND, m);
  SetState(r, KER_MSGB_FILE_STATE_OPEN);
  return 0;
}

uint32_t OnSegment(StrmEndpoint* e, uint8_t* data, uint32_t n) {
  MsgbFileReader* r = ReaderOf(e);
  if (r->State == KER_MSGB_FILE_STATE_ERROR) return 0;
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGB_MNG, KER_MESS_ENUM_MSGB_MNG_FILE_DATA_IND, n + 16);
  KerMessAddIe(&m, data, KER_MSGB_IE_FILE_DATA, n);
  ToChannel(r, KER_MESS_ENUM_MSGB_MNG_FILE_DATA_IND, m);
  return 0;  // acknowledged when the peer confirms the bytes
}

int OnEmptyRequest(StrmEndpoint* e) {
  MsgbFileReader* r = ReaderOf(e);
  if (r->State == KER_MSGB_FILE_STATE_ERROR) return 0;
  ToChannel(r, KER_MESS_ENUM_MSGB_MNG_FILE_EOF_IND);
  SetState(r, KER_MSGB_FILE_STATE_WAIT_CLOSE);
  StrmClientStop(&e->Client);
  return 0;
}

// A file the peer asked for and does not get: the operator hears which and why. The firmware folder
// is read through a storage of the storage service (the machine's root storage, location 4): with
// the database that storage needs its FS_PHYSICAL_STORAGE row.
void ReportRefusal(MsgbFileReader* r, const CDRI3_S_TRACE_RESULT& result) {
  KerStrSlice folder{};
  std::string where = r->StorageEnv && KerIeFindChildStr(r->StorageEnv, CDRI3_IE_PATH, &folder) && folder.len
                          ? "/" + std::string(folder.ptr, folder.len) + "/" + r->Name
                          : std::string(r->Name);
  const char* why =
      result.Id == CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND || result.Id == CDRI3_E_RESULT_ADDR_NOT_FOUND
          ? "its storage is not open (with the database the machine's root storage needs its "
            "FS_PHYSICAL_STORAGE row: Type 0, Location 4)"
          : "the storage service could not open it";
  KerLogText(1, "Firmware file %s refused to the peer: %s (result %u, type %u, %d)\n", where.c_str(), why,
             unsigned(result.Id), unsigned(result.Type), int(result.TypeSpecificId));
}

int OnStopped(StrmClient* c) {
  auto* r = static_cast<MsgbFileReader*>(c->Obj.Owner);
  if (r->State == KER_MSGB_FILE_STATE_ERROR) return 0;
  CDRI3_S_TRACE_RESULT* result = nullptr;
  StrmClientGetResult(c, &result);
  CDRI3_S_TRACE_RESULT last = result ? *result : c->Result;
  bool error = last.Id != 0 && !(last.Type == CDRI_E_TYPE_FS_STORAGE && last.TypeSpecificId == 0);
  if (error && r->State == KER_MSGB_FILE_STATE_WAIT_OPEN) ReportRefusal(r, last);
  ToChannel(r, error ? KER_MESS_ENUM_MSGB_MNG_FILE_ERROR_IND : KER_MESS_ENUM_MSGB_MNG_FILE_CLOSE_IND);
  SetState(r, error ? KER_MSGB_FILE_STATE_ERROR : KER_MSGB_FILE_STATE_IDLE);
  return 0;
}

// The file at the storage the environment names; a folder in the environment goes before the name.
void BuildRequest(MsgbFileReader* r) {
  auto* address = r->StorageEnv ? static_cast<CDRI_S_ADDR*>(KerIeFindChild(r->StorageEnv, CDRI3_IE_ADDR)) : nullptr;
  KerStrSlice folder{};
  std::string path = r->Name;
  if (r->StorageEnv && KerIeFindChildStr(r->StorageEnv, CDRI3_IE_PATH, &folder) && folder.len)
    path = std::string(folder.ptr, folder.len) + "/" + path;
  KerMess* t = nullptr;
  StrmReqBuildFsFileRead(&t, address && StrmAddrFieldValid(address) ? address : nullptr, path.c_str());
  if (auto* trans = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmReqFindConfig(&t, CDRI3_IE_TRANS_CONFIG))) {
    trans->TxWindow = kWindow;
    trans->TxMaxPacketSize = kPacket;
  }
  r->Endpoint->Client.Template = t;
  StrmDataPathTxPathFlagsAdd(&r->Endpoint->Path, CDRI3_B_DATA_PATH_FLAGS_RX_DEMAND);
}

void OnChanMessage(MsgbFileReader* r, KerMess* m) {
  if (m->Id == KER_MESS_ENUM_MSGB_MNG_FILE_READ_START && r->State == KER_MSGB_FILE_STATE_OPEN) {
    StrmDataPathTxPointerReq(&r->Endpoint->Path, 0xFFFFFFFF, CDRI_E_POINTER_METHOD_IGNORE, 0);
    SetState(r, KER_MSGB_FILE_STATE_READ);
  } else if (m->Id == KER_MESS_ENUM_MSGB_MNG_FILE_DATA_RESP && r->State == KER_MSGB_FILE_STATE_READ) {
    auto* n = static_cast<int32_t*>(KerMessFindIe(m, KER_MSGB_IE_FILE_SIZE));
    if (n && *n > 0) StrmDataPathTxAckSend(&r->Endpoint->Path, *n);
  }
}

// A peer may ask right after start-up, before the storage service has made its file resource
// known: that failure alone is tried again, a few times at short intervals; any other ends the read.
constexpr uint32_t kResourceWaitAttempts = 15;
constexpr int32_t kResourceWaitMs = 200;

int MayRetry(StrmClient* c) {
  CDRI3_S_TRACE_RESULT* result = nullptr;
  StrmClientGetResult(c, &result);
  CDRI3_S_TRACE_RESULT last = result ? *result : c->Result;
  return last.Id == CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND && StrmClientMayRetry(c);
}

// ---- the thread ----

void Open(MsgbFileReader* r) {
  auto* e = static_cast<StrmEndpoint*>(calloc(1, sizeof(StrmEndpoint)));
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, r, &r->EndpointOps, KerPortHandle(0));
  StrmClientDescTraceCtrlSet(&d.Client, uint16_t(KER_TRACE_ID_MSGB_CDRI3_FILE_CTRL));
  d.Client.Obj.Flags |= STRM_OBJ_F_FREE;
  d.Client.AllocAttempts = kResourceWaitAttempts;
  d.Client.Delay = kResourceWaitMs;
  if (!StrmEndpointInit(e, &d)) {
    free(e);
    ToChannel(r, KER_MESS_ENUM_MSGB_MNG_FILE_ERROR_IND);
    SetState(r, KER_MSGB_FILE_STATE_ERROR);
    return;
  }
  StrmFsFileStreamInit(e);
  r->Endpoint = e;
  BuildRequest(r);
  e->Client.AllocCount = 0;
  StrmClientStart(&e->Client);
  SetState(r, KER_MSGB_FILE_STATE_WAIT_OPEN);
}

uint32_t ReaderSize() {
  return sizeof(MsgbFileReader);
}

void ReaderCreate(void* context, void* init) {
  auto* r = static_cast<MsgbFileReader*>(context);
  std::memset(r, 0, sizeof *r);
  r->State = -1;
  static_cast<MsgbFileReaderInit&>(*r) = *static_cast<MsgbFileReaderInit*>(init);
  r->Own = KerGetCurrentHandle();
  KerPortsCreate(1, 1);
  KerPortBind(0, KER_THREAD_TYPE_RM);
  StrmEndpointOpsDefaults(&r->EndpointOps);
  r->EndpointOps.Client.Stopped = OnStopped;
  r->EndpointOps.Client.MayRetry = MayRetry;
  r->EndpointOps.Ready = OnReady;
  r->EndpointOps.Segment = OnSegment;
  r->EndpointOps.EmptyRequest = OnEmptyRequest;
  SetState(r, KER_MSGB_FILE_STATE_IDLE);
}

int ReaderHandler(void* context, KerMess* m) {
  auto* r = static_cast<MsgbFileReader*>(context);
  if (m->Group == KER_MESS_GROUP_SYSTEM) {
    if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY && !r->Endpoint) Open(r);
    return KerSystemMessDefault(m);
  }
  if (m->Group == KER_MESS_GROUP_MSGB_MNG && m->SrcHandle == r->ChanThread && r->Endpoint) OnChanMessage(r, m);
  return 0;
}

void ReaderDestroy(void* context) {
  auto* r = static_cast<MsgbFileReader*>(context);
  KerIeFree(r->StorageEnv);
  free(r->Name);
}

}  // namespace

KER_T_HANDLE MsgbFileReaderStart(const MsgbFwReaderStart* start) {
  MsgbFileReaderInit init{};
  init.ChanThread = start->ChanThread;
  init.TraceRef = start->TraceRef;
  init.StorageEnv = start->StorageEnv ? KerIeDup(start->StorageEnv) : nullptr;
  init.Name = strdup(start->Name ? start->Name : "");
  char name[64];
  std::snprintf(name, sizeof name, "MsgbCdri File : %s ", init.Name);
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Create = ReaderCreate;
  d.Handler = ReaderHandler;
  d.Destroy = ReaderDestroy;
  d.ContextSize = ReaderSize;
  d.InitBlock = &init;
  d.InitLen = sizeof init;
  d.Name = name;
  KER_T_HANDLE h = KerThreadCreate(&d);
  if (!h) {
    KerIeFree(init.StorageEnv);
    free(init.Name);
  }
  return h;
}
