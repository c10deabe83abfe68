// The trace client's two threads and its connection to a trace viewer (see TraceClient.h).
//
// One connection object per connection: a stream endpoint on a NET_TCP transport, created on the
// "KerCoreLibTraceClient" thread, which makes a new one whenever the last one is gone. The stream
// layer retries a connection that does not come up every second, without limit. The connection
// frees itself with its endpoint (the client object carries the free flag).
#include "zrlib/ctrl/traceclient/TraceClient.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/core/host/KerNode.h"
#include "zrlib/core/kernel/Ker.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/core/typedict/KerTypedict.h"

namespace {

constexpr const char* kSection = "Trace";
constexpr int32_t kPortRm = 0;
constexpr int32_t kPortTraceIds = 1;
constexpr uint32_t kDefaultPort = 19191;
constexpr uint32_t kReaderPeriodMs = 100;
constexpr uint32_t kReaderThreshold = 4096;
constexpr char kTraceIdsPrefix[] = "TRACEIDS:";
constexpr uint32_t kTraceIdsPrefixLen = sizeof kTraceIdsPrefix - 1;

// Where a connection stands with its viewer.
enum ConnState : uint32_t {
  CONN_CONNECTING = 0,
  CONN_CHOOSING = 1,    // description sent; waiting for 'D' or 'A'
  CONN_INTRO = 2,       // send the intro, then stream
  CONN_DICTIONARY = 3,  // send the dictionary, then the intro
  CONN_INTRO_DUE = 4,   // dictionary sent, intro next
  CONN_STREAMING = 5,
  CONN_ENDED = 6,  // ended after an error
};

// One connection; calloc'ed, freed by the stream layer with its endpoint (Ep comes first).
struct Conn {
  StrmEndpoint Ep;
  KerTraceReader* Reader;
  uint32_t State;
  uint32_t LineLen;
  char Line[KER_TRACE_CLIENT_LINE_MAX + 1];
  KER_T_HANDLE Thread;  // "KerCoreLibTraceClient"
};
static_assert(offsetof(Conn, Ep) == 0 && offsetof(StrmEndpoint, Client) == 0 && offsetof(StrmClient, Obj) == 0);

Conn* ConnOf(StrmEndpoint* e) {
  return reinterpret_cast<Conn*>(e);
}
Conn* ConnOf(StrmClient* c) {
  return ConnOf(StrmEndpointOf(c));
}

void PostRecord(Conn* c) {
  KerMessSend(KerMessNew(KER_MESS_GROUP_TRACE_CLIENT, KER_MESS_ENUM_TRACE_CLIENT_RECORD, 0), c->Ep.Client.Obj.Handle);
}

void SendBytes(Conn* c, const void* bytes, uint32_t n) {
  uint8_t* data;
  KerMess* m = StrmDataPathNewData(&c->Ep.Path, &data, n, 0);
  if (!m) return;
  memcpy(data, bytes, n);
  StrmDataPathRxSend(&c->Ep.Path, m, STRM_TRACE_NONE);
}

// A record as the viewer reads it: its serialized head and data, in one data message.
void SendRecord(Conn* c, KerTraceRec* rec) {
  SendBytes(c, &rec->Head, uint32_t(sizeof(KerTraceRecHead)) + rec->Head.Len);
  KerTraceRecRelease(rec);
}

void SendDictionary(Conn* c) {
  std::string block(4 + KerTraceDictionaryLength, '\0');
  uint32_t n = KerTraceDictionaryLength;
  block[0] = char(n >> 24);
  block[1] = char(n >> 16);
  block[2] = char(n >> 8);
  block[3] = char(n);
  memcpy(block.data() + 4, KerTraceDictionary, n);
  SendBytes(c, block.data(), uint32_t(block.size()));
}

void SendIntro(Conn* c) {
  KerTraceIntro* intro = KerTraceIntroStart(c->Reader, KER_TRACE_VIEW_INTRO_ALL);
  while (KerTraceRec* rec = KerTraceIntroNext(intro)) {
    SendRecord(c, rec);
    KerTraceIntroAdvance(intro);
  }
  KerTraceIntroFree(intro);
}

// Records go out only while the viewer's window has room; the rest stays in the cache, which drops
// what a slow viewer cannot take (the viewer then gets a LOST record). Credit coming back sends on.
void SendRecords(Conn* c) {
  while (StrmDataPathRxSendable(&c->Ep.Path) > 0) {
    uint32_t lost = 0;
    KER_T_TRACE_TIME lostTime = 0;
    KerTraceRec* rec = KerTraceReaderNext(c->Reader, &lost, &lostTime);
    if (lost) {
      if (KerTraceRec* mark = KerTraceRecMake(KER_TRACE_LOST, 0, lostTime, &lost, sizeof lost))
        SendRecord(c, mark);
    }
    if (!rec) return;
    SendRecord(c, rec);
  }
}

void SendPending(Conn* c) {
  if (!c->Reader) return;
  switch (c->State) {
    case CONN_DICTIONARY:
      SendDictionary(c);
      c->State = CONN_INTRO_DUE;
      [[fallthrough]];
    case CONN_INTRO:
    case CONN_INTRO_DUE:
      SendIntro(c);
      c->State = CONN_STREAMING;
      [[fallthrough]];
    case CONN_STREAMING:
      SendRecords(c);
      break;
    default:
      break;  // the viewer has not chosen yet, or the connection is over
  }
}

void NotifyRecords(KerTraceReader*, uint32_t, void* user) {
  PostRecord(static_cast<Conn*>(user));
}

// ---- the viewer's bytes ----

void LineEnded(Conn* c) {
  if (c->LineLen >= kTraceIdsPrefixLen && memcmp(c->Line, kTraceIdsPrefix, kTraceIdsPrefixLen) == 0) {
    uint32_t n = c->LineLen - kTraceIdsPrefixLen;
    KerMess* m = KerMessNew(KER_MESS_GROUP_TRACE_CLIENT, KER_MESS_ENUM_TRACE_CLIENT_TRACEIDS_SYNC,
                            KerIePadded(n + 1));
    c->Line[c->LineLen] = '\0';
    KerMessAddIe(&m, c->Line + kTraceIdsPrefixLen, IE_TRACEIDS_SYNC, n + 1);
    KerPortSend(kPortTraceIds, m);
  }
  c->LineLen = 0;
}

uint32_t OnSegment(StrmEndpoint* e, uint8_t* data, uint32_t n) {
  Conn* c = ConnOf(e);
  if (n == 0) return 0;
  if (c->State == CONN_CHOOSING) {
    // The chunk holding the choice carries nothing else the server reads.
    if (data[0] == 'D') c->State = CONN_DICTIONARY;
    if (data[0] == 'A') c->State = CONN_INTRO;
    PostRecord(c);
    return n;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (data[i] == 0) {
      LineEnded(c);
      continue;
    }
    c->Line[c->LineLen++] = char(data[i]);
    if (c->LineLen == KER_TRACE_CLIENT_LINE_MAX) LineEnded(c);
  }
  return n;
}

// ---- connection events ----

int OnConnected(StrmEndpoint* e) {
  Conn* c = ConnOf(e);
  if (c->Reader) return 0;
  KerTraceReaderDesc d;
  d.User = c;
  d.Cache = KerTraceGlobalCache();
  d.Notify = NotifyRecords;
  d.PeriodMs = kReaderPeriodMs;
  d.Threshold = kReaderThreshold;
  d.StartAtEnd = 0;
  d.ReleaseOnRead = 0;
  d.KeepState = 1;
  c->Reader = KerTraceReaderCreate(&d);
  c->State = CONN_CHOOSING;
  std::string line = KerTraceDescText() + "\r\n";
  SendBytes(c, line.data(), uint32_t(line.size()));
  return 0;
}

int OnMayProduce(StrmEndpoint* e, uint32_t) {
  SendPending(ConnOf(e));
  return 0;
}

int OnMessage(StrmClient* client, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group == KER_MESS_GROUP_TRACE_CLIENT && m->Id == KER_MESS_ENUM_TRACE_CLIENT_RECORD)
    SendPending(ConnOf(client));
  return 0;
}

// Ends a connection that was up: the endpoint goes, and with it this object (OnClose).
int OnError(StrmClient* client) {
  Conn* c = ConnOf(client);
  if (c->State == CONN_CONNECTING || c->State == CONN_ENDED) return 0;
  c->State = CONN_ENDED;
  StrmClientStopHard(client);
  StrmObjSchedRelease(&client->Obj);
  return 0;
}

// The endpoint is being destroyed: a new connection replaces it.
int OnClose(StrmClient* client) {
  Conn* c = ConnOf(client);
  if (c->Reader) KerTraceReaderDestroy(c->Reader);
  c->Reader = nullptr;
  KerMessSend(KerMessNew(KER_MESS_GROUP_TRACE_CLIENT, KER_MESS_ENUM_TRACE_CLIENT_TCP_DISCONNECT, 0), c->Thread);
  return 1;
}

// ---- "KerCoreLibTraceClient" ----

int OnBuildRequest(StrmClient*, KerMess** slot) {
  char* address = KerIniGetStr(kSection, "KerCoreLibTraceClientServerAddress", "127.0.0.1");
  int32_t port = KerIniGetInt(kSection, "KerCoreLibTraceClientServerPort", kDefaultPort);
  StrmReqBuildTcpConnect(slot, address, port);
  free(address);
  return 0;
}

// The operations every connection's endpoint uses.
const StrmEndpointOps* ConnOps() {
  static const StrmEndpointOps ops = [] {
    StrmEndpointOps o;
    StrmEndpointOpsDefaults(&o);
    o.Client.Destroy = OnClose;
    o.Client.Message = OnMessage;
    o.Client.Error = OnError;
    o.Client.BuildRequest = OnBuildRequest;
    o.Ready = OnConnected;
    o.Segment = OnSegment;
    o.MayProduce = OnMayProduce;
    return o;
  }();
  return &ops;
}

void Connect() {
  auto* c = static_cast<Conn*>(calloc(1, sizeof(Conn)));
  if (!c) return;
  c->Thread = KerGetThreadHandle();
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, c, ConnOps(), KerPortHandle(kPortRm));
  StrmClientDescSetName(&d.Client, "KerTraceClient");
  d.Client.AllocAttempts = UINT32_MAX;
  d.Client.OpenAttempts = UINT32_MAX;
  d.Client.Delay = 1000;
  StrmClientDescTraceCtrlSet(&d.Client, KER_TRACE_ID_TRACE_CLIENT_SRV_CTRL);
  d.Client.Obj.Flags |= STRM_OBJ_F_FREE;
  if (!StrmEndpointInit(&c->Ep, &d)) {
    free(c);
    KerLogText(1, "trace client: the connection object could not be created");
    return;
  }
  StrmClientStart(&c->Ep.Client);
}

void ClientCreate(void*, void*) {
  KerServeTypeId(KER_THREAD_TYPE_TRACE_CLIENT, 1);
  KerPortsCreate(2, 1);
  KerPortBind(kPortRm, KER_THREAD_TYPE_RM);
  KerPortBind(kPortTraceIds, KER_THREAD_TYPE_TRACE_CLIENT_TRACEIDS);
}

int ClientHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) {
    if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY) Connect();
    return KerSystemMessDefault(m);
  }
  if (m->Group == KER_MESS_GROUP_TRACE_CLIENT && m->Id == KER_MESS_ENUM_TRACE_CLIENT_TCP_DISCONNECT) Connect();
  return 0;
}

// ---- "KerCoreLibTraceClientTraceIds" ----

void TraceIdsCreate(void*, void*) {
  KerServeTypeId(KER_THREAD_TYPE_TRACE_CLIENT_TRACEIDS, 1);
  KerSetReady(1);
}

int TraceIdsHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group != KER_MESS_GROUP_TRACE_CLIENT || m->Id != KER_MESS_ENUM_TRACE_CLIENT_TRACEIDS_SYNC) return 0;
  void* ie = KerMessFindIe(m, IE_TRACEIDS_SYNC);
  if (!ie) return 0;
  int32_t len = KerIeHeader(ie)->Len;
  std::string text(static_cast<const char*>(ie), strnlen(static_cast<const char*>(ie), size_t(len > 0 ? len : 0)));
  KerTraceIdsApply(text.c_str(), nullptr);
  return 0;
}

}  // namespace

void KerTraceClientStart() {
  if (KerIniGetInt(kSection, "KerCoreLibTraceClientEnable", 0) == 0) return;
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Kind = KerThreadKind_POOLED;
  d.Create = ClientCreate;
  d.Handler = ClientHandler;
  d.Name = "KerCoreLibTraceClient";
  if (KerThreadCreate(&d) <= 0) KerLogText(1, "trace client: thread KerCoreLibTraceClient not created");
  KerThreadDescInit(&d);
  d.Kind = KerThreadKind_THREAD_LOOP;
  d.Create = TraceIdsCreate;
  d.Handler = TraceIdsHandler;
  d.Name = "KerCoreLibTraceClientTraceIds";
  if (KerThreadCreate(&d) <= 0) KerLogText(1, "trace client: thread KerCoreLibTraceClientTraceIds not created");
}
