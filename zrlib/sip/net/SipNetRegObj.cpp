// The registrar bindings as scheduled objects of the SIP-Net thread.
#include "zrlib/sip/net/SipNetRegObj.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/core/registries/KerRegistries.h"
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/sip/net/SipNetAccOptObj.h"
#include "zrlib/sip/net/SipNetDlgObj.h"
#include "zrlib/sip/net/SipNetLink.h"
#include "zrlib/sip/net/SipNetObjTrace.h"
#include "zrlib/sip/net/SipNetReg.h"
#include "zrlib/sip/net/SipNetTransUas.h"
#include "zrlib/sip/portstack/PsTypes.h"

namespace {

// The private message that fires a binding's DB guard.
constexpr uint16_t kGuardTimer = 40;
// The private message that tells a binding its registration's link is gone (IE_SIP_STACK_LINK_ID).
constexpr uint16_t kLinkGone = 41;

KerMess* New77(uint16_t id, uint32_t capacity) {
  return KerMessNew(KER_MESS_GROUP_SIP_STACK, id, capacity);
}

// Wall-clock time in 100-ns units; the added constant is the span from 1601 to 1970 in those
// units. One second and 500 ns after the Unix epoch gives 10000000 + 5 + 116444736000000000.
// Because it is the real-time clock, a clock adjustment moves the result, unlike NowUs below.
uint64_t Now1601() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 10000000ull + uint64_t(ts.tv_nsec) / 100ull + 116444736000000000ull;
}

// The table's actions for every port: bindings are closed through the kernel, a binding's
// "session" is its REGISTER dialog in the port's dialog table.
struct TableIo : SipNetUserTableIo {
  // Not held by reference: the port owns this object through UsersIo, so the pointer is good for
  // as long as the object exists.
  SipNetNetPort* Port;
  explicit TableIo(SipNetNetPort* p) : Port(p) {}
  void CloseBinding(KER_T_HANDLE b) override { KerHandleClose(b); }
  // The object mapping goes first, in its own scope, so that DlgObjMu is no longer locked when the
  // dialog table is called.
  void DestroySession(KER_T_HANDLE dlg, const SIP_STACK_S_SESSION_ID&) override {
    {
      std::lock_guard<std::mutex> g(Port->DlgObjMu);
      Port->DlgObjs.erase(uint32_t(dlg));
    }
    SipNetDlgTableRemove(&Port->Dialogs, uint32_t(dlg));
  }
  void SendToBinding(KER_T_HANDLE b, KerMess* m) override {
    KerMessSendFrom(m, b, Port->Handle);
  }
};

// One binding object lives through two phases. While the DB is asked who the user is, First holds
// the REGISTER and Rg is null; UserKnown then clears First and makes Rg, so the two are not set
// together. The destructor releases the timers and a First still waiting, but Rg is freed by the
// Destroy handler in NewRegObj, because freeing it calls back into this object.
struct RegObj : SipNetRgSIo {
  SipNetNetPort* Port = nullptr;
  KER_T_HANDLE Self = 0;
  uint32_t DlgHandle = 0;    // the REGISTER dialog in the port's dialog table
  KerMess* First = nullptr;  // the first REGISTER while its user is looked up
  SipNetRgS* Rg = nullptr;
  KerMessTimer* Timer = nullptr;
  KerMessTimer* Guard = nullptr;
  bool Closing = false;

  void ToDb(SipNetRgS*, KerMess* m) override {
    if (!Port->Settings.SipDb)
      KerMessRelease(m);
    else
      KerMessSendFrom(m, Port->Settings.SipDb, Self);
  }
  // Answers go to the link of the request they answer; the REGISTER dialog has no object of its own.
  void ToDlg(SipNetRgS* rg, KerMess* m) override {
    // Only a response goes out, and only while a request link is known. The binding's other
    // messages to its dialog, such as the session's create response, end here because the dialog
    // is just an entry in the port's table.
    if (m->Id == KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE && rg->RequestLink &&
        KerMessSendFrom(m, rg->RequestLink, Self))
      return;
    KerMessRelease(m);
  }
  void ToLink(SipNetRgS*, uint32_t link, KerMess* m) override {
    KerMessSendFrom(m, KER_T_HANDLE(link), Self);
  }
  // Self must be set before the first timer is made, as it becomes the owner that receives the
  // message. The period of 1000 is only a starting value: TimerStart and GuardStart both pass
  // their own period when they start the timer.
  KerMessTimer* Make(KerMess* msg) {
    KerMessTimerSpec spec{};
    spec.PeriodMs = 1000;
    spec.Flags = KER_MESS_TIMER_POST;
    spec.Owner = Self;
    spec.Message = msg;
    return KerMessTimerCreate(&spec);
  }
  void TimerStart(SipNetRgS*, uint32_t ms) override {
    // The timer is made at the first start and reused afterwards. A wait of 0 ms is raised to 1,
    // so an expiry that is already due still arrives as a message instead of being run inside the
    // caller.
    if (!Timer) Timer = Make(New77(KER_MESS_ENUM_SIP_STACK_REG_SRV_TIMER, 0));
    if (Timer) KerMessTimerStartPeriod(Timer, ms ? ms : 1);
  }
  void TimerStop(SipNetRgS*) override {
    if (Timer) KerMessTimerStop(Timer);
  }
  void GuardStart(SipNetRgS*, uint32_t ms) override {
    if (!Guard) Guard = Make(KerMessNew(KER_MESS_GROUP_PRIVATE, kGuardTimer, 0));
    if (Guard) KerMessTimerStartPeriod(Guard, ms);
  }
  void GuardStop(SipNetRgS*) override {
    if (Guard) KerMessTimerStop(Guard);
  }
  // Nothing is bound here: the loss of a link reaches the binding as the kLinkGone message that
  // SipNetPortLinkGone sends.
  void LinkBind(SipNetRgS*, uint32_t) override {}
  // Closing makes a second call do nothing, so the handle is closed once, and it makes Message
  // ignore what still arrives. The argument is not used, which lets the look-up phase call this
  // with null before any Rg exists.
  void Close(SipNetRgS*) override {
    if (Closing) return;
    Closing = true;
    KerHandleClose(Self);
  }
  uint64_t Now() override { return Now1601(); }
  SipNetUserTable* Users(SipNetRgS*) override { return &Port->Users; }
  void CountRequest(SipNetRgS*) override { SipNetRegStatsRequest(&Port->RegStats); }
  void Cti(SipNetRgS* rg, int32_t state) override {
    KerSubscribers* list = Port->Settings.CtiSubscribers;
    // The message is built only when somebody subscribes, so a port without CTI subscribers pays
    // nothing for a state change.
    if (list && KerSubscribersHas(list)) KerSubscribersSend(list, SipNetCtiRegMess(rg, state));
  }
  void CtiTo(SipNetRgS* rg, uint32_t subscriber) override {
    KerMessSendFrom(SipNetCtiRegMess(rg, SIP_STACK_E_REG_STATE_REGISTERED), KER_T_HANDLE(subscriber), Self);
  }
  SipObjTraceSubject Subject() const {
    SipObjTraceSubject who;
    who.VirtAddr = Port->Settings.VirtAddr;
    who.Handle = uint32_t(Self);
    who.TraceAddr = {0, 0, DlgHandle};
    who.ObjType = SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_REG_SRV;
    return who;
  }
  void StateChanged(SipNetRgS*, int32_t old, int32_t now) override {
    if (SipObjTraceOn()) SipObjTraceState(Subject(), old, now);
  }
  void Count(SipNetRgS*, int32_t transport, int delta) override {
    // Only the sign of delta counts: +1 adds a binding under the transport, and 0 or less takes
    // one away.
    SipNetRegStatsCount(&Port->RegStats, delta > 0, transport);
  }

  ~RegObj() override {
    KerMessTimerDestroy(Timer);
    KerMessTimerDestroy(Guard);
    if (First) KerMessRelease(First);
  }
};

// DbGuardMs is not taken from the port, so its default of 10000 ms applies, the same time that
// SipNetPortRegisterSession gives the user look-up.
SipNetRgSSettings SettingsOf(SipNetNetPort* port) {
  SipNetRgSSettings c;
  c.VirtAddr = port->Settings.VirtAddr;
  c.MaxExpiry = port->Settings.RegistrarMaxExpiry;
  c.MinExpiry = port->Settings.RegistrarMinExpiry;
  c.TcpPersistent = port->Settings.RegistrarTcpPersistent;
  c.TlsPersistent = port->Settings.RegistrarTlsPersistent;
  return c;
}

// A status for a REGISTER the port could not take to a binding.
void Refuse(SipNetNetPort* port, KerMess* req, int32_t status, KER_T_HANDLE from) {
  // The answer goes to the handle in req->SrcHandle, so a copied request needs that field filled
  // in before it comes here. The request is only read and stays with the caller. Without a trace
  // address in it, the response carries a zeroed one.
  SipNetResponseSpec spec{};
  spec.Status = status;
  if (auto* ta = static_cast<SIP_STACK_S_TRACE_ADDR*>(KerMessFindIe(req, IE_SIP_STACK_TRACE_ADDR)))
    spec.Trace = *ta;
  spec.VirtAddr = port->Settings.VirtAddr;
  SipNetPortCaps caps;
  SipNetNetPortCaps(port, &caps);
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 128);
  KerMessAddIe(&m, &spec.Trace, IE_SIP_STACK_TRACE_ADDR, sizeof spec.Trace);
  void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
  // The method is -1 and the status is set, which makes this the head of a response; the OPTIONS
  // request in ProbeMessage does the reverse.
  SIP_S_MSG_HEAD_BASE base{2, 0, -1, status, -1};
  KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  KerMessSendFrom(m, req->SrcHandle, from);
}

void Forget(RegObj* o) {
  // Clearing DlgHandle at the end makes a repeated call harmless. That happens in practice: a
  // refused REGISTER calls this at once, and the Destroy handler calls it again.
  if (!o->DlgHandle) return;
  {
    std::lock_guard<std::mutex> g(o->Port->DlgObjMu);
    auto it = o->Port->DlgObjs.find(o->DlgHandle);
    // The mapping is erased only if it still names this object. It is entered late, in UserKnown,
    // so an object that ends before that has none, and an entry made for another object must stay.
    if (it != o->Port->DlgObjs.end() && it->second == o->Self) o->Port->DlgObjs.erase(it);
  }
  SipNetDlgTableRemove(&o->Port->Dialogs, o->DlgHandle);
  o->DlgHandle = 0;
}

// The user is known (or not): the binding is made and takes its first REGISTER, or the REGISTER
// gets 404.
void UserKnown(RegObj* o, KerMess* conf) {
  // Ownership of the REGISTER moves from the object to this function. With First cleared, Message
  // passes later messages to the binding and the destructor does not release the request a second
  // time; both ways out of here release it.
  KerMess* req = o->First;
  o->First = nullptr;
  // The DB's answer says who the user is; what the link knew of the credentials goes.
  const int32_t ids[] = {IE_SIP_STACK_USER_ID,     IE_SIP_STACK_USER_NAME,  IE_SIP_STACK_USER_SECURE_MODE,
                         IE_SIP_STACK_USER_SEC_ID, IE_SIP_STACK_KEEP_ALIVE, IE_SIP_STACK_REG_PERSISTENT};
  // Every copy of each element is removed before the DB's one is added, so no stale value can be
  // found first. If the link said user 7 and the DB says 12, only 12 remains; if the DB sends no
  // such element, the request ends up without it.
  for (int32_t id : ids) {
    while (KerMessIgnoreIe(req, id)) {
    }
    if (void* ie = conf ? KerMessFindIe(conf, id) : nullptr) KerMessAddIeCopy(&req, ie);
  }
  SipNetRgSSettings cfg = SettingsOf(o->Port);
  o->Rg = SipNetRgSCreate(o, &cfg, req, nullptr);
  if (o->Rg && SipObjTraceOn()) SipObjTraceCreate(o->Subject(), nullptr, 0);
  if (!o->Rg) {
    Refuse(o->Port, req, SIP_E_MSG_STATUS_NOT_FOUND, o->Self);
    KerMessRelease(req);
    Forget(o);
    o->Close(nullptr);
    return;
  }
  // The handle has to be in place before SipNetRgSBinding describes the binding to the user table;
  // SipNetPortRegistrarRestore keeps the same order.
  o->Rg->Handle = o->Self;
  SIP_STACK_S_SESSION_ID session{o->DlgHandle};
  SipNetUserTableAdd(&o->Port->Users, SipNetRgSBinding(o->Rg), &session, o->DlgHandle);
  {
    std::lock_guard<std::mutex> g(o->Port->DlgObjMu);
    o->Port->DlgObjs[o->DlgHandle] = o->Self;
  }
  // The session is accepted, then its REGISTER is the binding's first request.
  KerMess* ind = New77(KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND, 64);
  KerMessAddIe(&ind, &session, IE_SIP_STACK_SESSION_ID, sizeof session);
  if (void* p = KerMessFindIe(req, IE_SIP_STACK_REG_PERSISTENT)) KerMessAddIeCopy(&ind, p);
  ind->SrcHandle = req->SrcHandle;
  SipNetRgSMessage(o->Rg, ind);
  KerMessRelease(ind);
  // The REGISTER arrived as a session create indication. Changing its Id lets the same message go
  // through the binding's ordinary request path, so a first REGISTER and a refresh are treated
  // alike.
  req->Id = KER_MESS_ENUM_SIP_STACK_RECV_REQUEST;
  SipNetRgSMessage(o->Rg, req);
  KerMessRelease(req);
}

int Message(void* context, KerMess* m) {
  // The order of the tests matters. A closing object ignores everything; the private timer and
  // link messages come next, because they are not of the SIP stack group. While First waits, only
  // the DB's answer about the user is taken and other stack messages are dropped; after that, all
  // of them go to the binding.
  auto* o = static_cast<RegObj*>(context);
  if (o->Closing) return 0;
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kGuardTimer) {
    // One guard timer serves both phases. With a binding, it means that a store was not confirmed;
    // with a REGISTER still waiting, the user look-up was not answered.
    if (o->Rg) SipNetRgSGuardExpired(o->Rg);
    if (o->First) {
      // The DB never said who the user is.
      Refuse(o->Port, o->First, SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR, o->Self);
      // First is left in place here and is released by the destructor once the object goes.
      Forget(o);
      o->Close(nullptr);
    }
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kLinkGone) {
    auto* l = static_cast<SIP_STACK_S_LINK_ID*>(KerMessFindIe(m, IE_SIP_STACK_LINK_ID));
    // The binding may have moved to another link while the message was on its way. A notice for
    // link 5 is ignored by a binding that has since registered over link 9.
    if (o->Rg && l && o->Rg->Link.Id == l->Id) SipNetRgSLinkLost(o->Rg);
    return 0;
  }
  if (m->Group != KER_MESS_GROUP_SIP_STACK) return 0;
  if (o->First) {
    if (m->Id == KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_CONF) {
      // The guard is stopped before UserKnown runs, because the binding may start the same timer
      // for its own DB request while it handles the first REGISTER. Stopping it afterwards would
      // leave that request without a time limit.
      o->GuardStop(nullptr);
      UserKnown(o, m);
    }
    return 0;
  }
  if (!o->Rg) return 0;
  SipNetRgSMessage(o->Rg, m);
  return 0;
}

TableIo* IoOf(SipNetNetPort* port) {
  // The user table is set up on first use, and one mutex shared by all ports keeps two callers
  // from doing it twice. Users.Io stays null until then, which SipNetPortRegistrarStop and
  // UserParamsChanged read as a registrar that has no table yet.
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  if (!port->UsersIo) {
    port->UsersIo = std::make_unique<TableIo>(port);
    SipNetUserTableInit(&port->Users, port->UsersIo.get());
  }
  return static_cast<TableIo*>(port->Users.Io);
}

// Gives the user part of the From URI, or an empty string when the header, its URI or the user is
// absent. The length is bounded by the element's own size, so the text is read correctly with or
// without a terminator.
std::string FromUser(KerMess* req) {
  void* from = KerMessFindIe(req, SIP_IE_MSG_HF_FROM);
  void* uri = from ? KerIeFindChild(from, SIP_IE_MSG_URI) : nullptr;
  void* user = uri ? KerIeFindChild(uri, SIP_IE_MSG_USER_INFO) : nullptr;
  if (!user) return {};
  return std::string(static_cast<const char*>(user),
                     strnlen(static_cast<const char*>(user), KerIeHeader(user)->Len));
}

}  // namespace

namespace {

// A binding object of the port (its logic made later: once the user is known, or from a record).
RegObj* NewRegObj(SipNetNetPort* port) {
  // The object takes its reference on the port only after the kernel object exists, so the failure
  // path has nothing to give back. The caller must still fill in DlgHandle and First, or Rg,
  // before the object can do any work.
  auto* o = new RegObj();
  o->Port = port;
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "SIP-Net-RgS";
  d.Owner = KER_OWNER_CURRENT;
  KerSchedObjectOpsInit(&d.Ops);
  d.Ops.Message = Message;
  d.Ops.Destroy = [](void* c) {
    auto* obj = static_cast<RegObj*>(c);
    SipNetNetPort* held = obj->Port;
    // The binding leaves the user table and the dialog table first, so that neither leads to an
    // object being taken apart.
    SipNetUserTableRemoveBinding(&held->Users, obj->Self);
    Forget(obj);
    if (obj->Rg) {
      if (SipObjTraceOn()) {
        SipObjTraceState(obj->Subject(), obj->Rg->State, -1);
        SipObjTraceDestroy(obj->Subject(), nullptr, 0);
      }
      // This comes before the object is deleted, because the binding reports its end through the
      // Io interface, which is this object. The final trace above also still needs Rg for its
      // state.
      SipNetRgSFree(obj->Rg);
    }
    delete obj;
    // The port is released last: the tables and the statistics used in the steps above belong to
    // it.
    SipNetNetPortRelease(held);
  };
  d.Context = o;
  KER_T_HANDLE h = KerSchedObjectCreate(&d);
  if (!h) {
    delete o;
    return nullptr;
  }
  o->Self = h;
  SipNetNetPortHold(port);
  return o;
}

// ---- restore probes ("SIP-Net-RgO") ----

struct ProbeObj {
  SipNetNetPort* Port = nullptr;
  KER_T_HANDLE Self = 0;
  KerMess* Record = nullptr;  // a message holding the stored record (IE_SIP_STACK_REG_RECORD)
  int32_t State = -1;         // SIP_STACK_NETITF_E_REG_OPT_STATE
  // The dialog of the probe's session, 0 until the session is confirmed and again once it has
  // ended. The Destroy handler sends a destroy request only while this is set.
  KER_T_HANDLE Dlg = 0;
  SIP_STACK_S_SESSION_ID Session{0};
  bool Closing = false;
};

SipObjTraceSubject ProbeSubject(const ProbeObj* o) {
  SipObjTraceSubject who;
  who.VirtAddr = o->Port->Settings.VirtAddr;
  who.Handle = uint32_t(o->Self);
  who.TraceAddr = {0, 0, uint32_t(o->Dlg)};
  who.ObjType = SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_REG_OPT;
  return who;
}

void ProbeState(ProbeObj* o, int32_t state) {
  if (o->State == state) return;
  if (SipObjTraceOn()) SipObjTraceState(ProbeSubject(o), o->State, state);
  o->State = state;
}

void ProbeClose(ProbeObj* o) {
  if (o->Closing) return;
  o->Closing = true;
  KerHandleClose(o->Self);
}

// The contact did not answer: its stored registration is deleted.
void ProbeFailed(ProbeObj* o) {
  // The request names the user and the Call-ID of the stored record but carries no contact and no
  // expiry, which is what makes it a removal. The probe then goes to ERROR and closes, so a probe
  // fails at most once.
  void* rec = KerMessFindIe(o->Record, IE_SIP_STACK_REG_RECORD);
  KerMess* m = New77(KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_SET_USER_REQ, 128);
  KerMessAddIe(&m, &o->Port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
  for (int32_t id : {int32_t(IE_SIP_STACK_USER_ID), int32_t(SIP_IE_MSG_HF_CALL_ID)})
    if (void* ie = rec ? KerIeFindChild(rec, id) : nullptr) KerMessAddIeCopy(&m, ie);
  if (!o->Port->Settings.SipDb)
    KerMessRelease(m);
  else
    KerMessSendFrom(m, o->Port->Settings.SipDb, o->Self);
  ProbeState(o, SIP_STACK_NETITF_E_REG_OPT_STATE_ERROR);
  ProbeClose(o);
}

int32_t StatusOf(KerMess* m) {
  // The status in the message head wins; a negative value there means that none is set, and the
  // separate status element is tried instead. The result is -1 if neither gives one, which
  // ProbeMessage treats as a failed probe.
  void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
  auto* base = head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
  if (base && base->Status >= 0) return base->Status;
  auto* st = static_cast<int32_t*>(KerMessFindIe(m, SIP_IE_MSG_STATUS));
  return st ? *st : -1;
}

int ProbeMessage(void* context, KerMess* m) {
  // A probe moves from CREATE_SESSION to TRY_OPTION once its session is confirmed, and from there
  // to OK or ERROR by the answer to its OPTIONS. Each case checks the state first, so a late or
  // repeated message cannot move it twice.
  auto* o = static_cast<ProbeObj*>(context);
  if (o->Closing || m->Group != KER_MESS_GROUP_SIP_STACK) return 0;
  switch (m->Id) {
    case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF: {
      if (o->State != SIP_STACK_NETITF_E_REG_OPT_STATE_CREATE_SESSION) break;
      auto* st = static_cast<int32_t*>(KerMessFindIe(m, SIP_IE_MSG_STATUS));
      // A confirmation without a status element counts as success; only a status other than OK
      // fails the probe.
      if (st && *st != SIP_E_MSG_STATUS_OK) {
        ProbeFailed(o);
        break;
      }
      o->Dlg = m->SrcHandle;
      if (auto* s = static_cast<SIP_STACK_S_SESSION_ID*>(KerMessFindIe(m, IE_SIP_STACK_SESSION_ID)))
        o->Session = *s;
      KerMess* req = New77(KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 128);
      void* head = KerMessAddIe(&req, nullptr, SIP_IE_MSG_HEAD, 0);
      SIP_S_MSG_HEAD_BASE base{2, 0, SIP_E_MSG_METHOD_OPTIONS, -1, -1};
      KerMessAddChildIe(&req, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
      KerMessSendFrom(req, o->Dlg, o->Self);
      ProbeState(o, SIP_STACK_NETITF_E_REG_OPT_STATE_TRY_OPTION);
      break;
    }
    case KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE: {
      int32_t status = StatusOf(m);
      // Provisional answers are passed over and the probe goes on waiting. So 100 or 183 changes
      // nothing, 200 restores the registration, and 404, or a response without a status (-1),
      // deletes it.
      if (o->State != SIP_STACK_NETITF_E_REG_OPT_STATE_TRY_OPTION ||
          (status >= 0 && status <= SIP_E_MSG_STATUS_SESSION_PROGRESS))
        break;
      if (status != SIP_E_MSG_STATUS_OK) {
        ProbeFailed(o);
        break;
      }
      // Answered: the port gives the registration its binding back.
      KerMess* back = New77(KER_MESS_ENUM_SIP_STACK_NETITF_REG_SRV_CREATE_REQ, 512);
      KerMessAddIe(&back, &o->Port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
      if (void* rec = KerMessFindIe(o->Record, IE_SIP_STACK_REG_RECORD)) KerMessAddIeCopy(&back, rec);
      KerMessSendFrom(back, o->Port->Handle, o->Self);
      ProbeState(o, SIP_STACK_NETITF_E_REG_OPT_STATE_OK);
      ProbeClose(o);
      break;
    }
    case KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND: {
      bool trying = o->State == SIP_STACK_NETITF_E_REG_OPT_STATE_TRY_OPTION;
      // Dlg is cleared before the probe can close, so that the Destroy handler does not send a
      // destroy request to a dialog that has already ended.
      o->Dlg = 0;
      if (trying) ProbeFailed(o);
      break;
    }
    default:
      break;
  }
  return 0;
}

// The session's request: OPTIONS to the stored contact, as the stored user, without keep-alive.
KerMess* ProbeRequest(SipNetNetPort* port, void* rec) {
  KerMess* m = New77(KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ, 512);
  KerMessAddIe(&m, &port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
  int32_t method = SIP_E_MSG_METHOD_OPTIONS;
  KerMessAddIe(&m, &method, IE_SIP_STACK_SESSION_METHOD, 4);
  // The request URI is built from parts of the stored contact: its base, host and user. Other
  // parts of the contact, such as its parameters, are not carried over.
  void* uri = KerIeFindChild(rec, SIP_IE_MSG_URI);
  void* r = KerMessAddIe(&m, nullptr, IE_SIP_STACK_REQUEST_URI, 0);
  auto* base = uri ? static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(uri, SIP_IE_MSG_URI_BASE)) : nullptr;
  if (base) KerMessAddChildIe(&m, &r, base, SIP_IE_MSG_URI_BASE, sizeof *base);
  void* host = uri ? KerIeFindChild(uri, SIP_IE_MSG_HOST_NAME) : nullptr;
  // A stored host name is used as it is. Only without one is the address written out as text, and
  // only if its IP version is set, so an empty address does not become a host.
  if (host) {
    KerMessAddChildIe(&m, &r, host, SIP_IE_MSG_HOST_NAME, uint32_t(KerIeHeader(host)->Len));
  } else if (base && base->HostAddr.Ip.Version) {
    // A contact stored by its address is reached by that address.
    char t[NET_ADDR_TEXT_SIZE];
    NetAddrToText(&base->HostAddr.Ip, t, sizeof t);
    KerMessAddChildStr(&m, &r, SIP_IE_MSG_HOST_NAME, t);
  }
  if (void* user = uri ? KerIeFindChild(uri, SIP_IE_MSG_USER_INFO) : nullptr)
    KerMessAddChildIe(&m, &r, user, SIP_IE_MSG_USER_INFO, uint32_t(KerIeHeader(user)->Len));
  for (int32_t id : {int32_t(IE_SIP_STACK_USER_ID), int32_t(IE_SIP_STACK_USER_SECURE_MODE)})
    if (void* ie = KerIeFindChild(rec, id)) KerMessAddIeCopy(&m, ie);
  if (void* name = KerIeFindChild(rec, IE_SIP_STACK_USER_NAME))
    KerMessAddIe(&m, name, IE_SIP_STACK_LOCAL_USER_NAME, uint32_t(KerIeHeader(name)->Len));
  SIP_STACK_S_KEEP_ALIVE none{-2, 0};
  KerMessAddIe(&m, &none, IE_SIP_STACK_KEEP_ALIVE, sizeof none);
  return m;
}

void ProbeStart(SipNetNetPort* port, void* rec) {
  auto* o = new ProbeObj();
  o->Port = port;
  // The record sits inside the caller's message, which the probe outlives, so it is copied. The
  // message with Id 0 is only a container and is not sent.
  o->Record = New77(0, 512);
  KerMessAddIeCopy(&o->Record, rec);
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "SIP-Net-RgO";
  d.Owner = KER_OWNER_CURRENT;
  KerSchedObjectOpsInit(&d.Ops);
  d.Ops.Message = ProbeMessage;
  d.Ops.Destroy = [](void* c) {
    auto* obj = static_cast<ProbeObj*>(c);
    if (obj->Dlg) {
      KerMess* m = New77(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, 64);
      KerMessAddIe(&m, &obj->Session, IE_SIP_STACK_SESSION_ID, sizeof obj->Session);
      KerMessSendFrom(m, obj->Dlg, obj->Self);
    }
    ProbeState(obj, -1);
    if (SipObjTraceOn()) SipObjTraceDestroy(ProbeSubject(obj), nullptr, 0);
    KerMessRelease(obj->Record);
    SipNetNetPort* held = obj->Port;
    delete obj;
    SipNetNetPortRelease(held);
  };
  d.Context = o;
  KER_T_HANDLE h = KerSchedObjectCreate(&d);
  if (!h) {
    KerMessRelease(o->Record);
    delete o;
    return;
  }
  o->Self = h;
  o->State = SIP_STACK_NETITF_E_REG_OPT_STATE_IDLE;
  if (SipObjTraceOn()) SipObjTraceCreate(ProbeSubject(o), nullptr, 0);
  SipNetNetPortHold(port);
  KerMess* req = ProbeRequest(port, rec);
  // The session's confirmation goes back to the sender of the request, so the probe's handle must
  // be entered by hand here.
  req->SrcHandle = h;
  // The state is set before the request is made, because a confirmation is accepted only in
  // CREATE_SESSION. If the port cannot make the session, the probe fails as if the contact had not
  // answered.
  ProbeState(o, SIP_STACK_NETITF_E_REG_OPT_STATE_CREATE_SESSION);
  if (!SipNetPortSessionCreateReq(port, req)) ProbeFailed(o);
  KerMessRelease(req);
}

}  // namespace

// Starts the registrar's work on the first REGISTER of a new dialog. After the checks it makes a
// binding object, parks a copy of the REGISTER in it and asks the DB for the user; the answer goes
// straight to that object, where UserKnown continues. The indication itself stays with the caller.
// Without a DB, or if the object cannot be made, the REGISTER gets 500 and its dialog leaves the
// table.
void SipNetPortRegisterSession(SipNetNetPort* port, KerMess* ind) {
  IoOf(port);
  auto* sid = static_cast<SIP_STACK_S_SESSION_ID*>(KerMessFindIe(ind, IE_SIP_STACK_SESSION_ID));
  if (!port->Settings.RegistrarEnable || !sid) {
    Refuse(port, ind, SIP_E_MSG_STATUS_METHOD_NOT_ALLOWED, port->Handle);
    return;
  }
  RegObj* o = port->Settings.SipDb ? NewRegObj(port) : nullptr;
  if (!o) {
    Refuse(port, ind, SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR, port->Handle);
    SipNetDlgTableRemove(&port->Dialogs, sid->Id);
    return;
  }
  o->DlgHandle = sid->Id;
  o->First = KerMessCopy(ind);
  // The sender is set on the copy explicitly, because Refuse and UserKnown later use it as the way
  // back for the answer.
  o->First->SrcHandle = ind->SrcHandle;
  // Who registers: the verified user first, else the From user (the DB service's look-up order).
  KerMess* q = New77(KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_REQ, 128);
  KerMessAddIe(&q, &port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
  // An Id of -1 means that no user was verified, so it is left out and the look-up rests on the
  // From name alone.
  if (auto* u = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(ind, IE_SIP_STACK_USER_ID)); u && u->Id != -1)
    KerMessAddIe(&q, &u->Id, IE_SIP_STACK_DB_USER_ID, 4);
  std::string name = FromUser(ind);
  if (!name.empty()) KerMessAddStr(&q, IE_SIP_STACK_USER_NAME, name.c_str());
  // The guard starts before the query leaves. If the DB stays silent for 10 seconds, Message
  // answers the parked REGISTER with 500 and closes the object.
  o->GuardStart(nullptr, 10000);
  KerMessSendFrom(q, port->Settings.SipDb, o->Self);
}

namespace {

uint32_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The value wraps after about 71.6 minutes (2^32 microseconds), so only differences between two
  // readings have a meaning. Unsigned 32-bit subtraction stays right across one wrap: from
  // 4294967290 to 10 is 16. The monotonic clock keeps clock adjustments out of the interval.
  return uint32_t(uint64_t(ts.tv_sec) * 1000000ull + uint64_t(ts.tv_nsec) / 1000ull);
}

struct StatsObj {
  SipNetNetPort* Port = nullptr;
  KER_T_HANDLE Self = 0;
  KerMessTimer* Timer = nullptr;
};

// PRIVATE 0 starts the reports, PRIVATE 1 is the timer: one report a second.
int StatsMessage(void* context, KerMess* m) {
  auto* o = static_cast<StatsObj*>(context);
  if (m->Group != KER_MESS_GROUP_PRIVATE) return 0;
  SipNetRegStats* s = &o->Port->RegStats;
  if (m->Id == 0) {
    // The start message only sets the beginning of the first interval and sends no report; it then
    // falls through to start the timer.
    s->LastUs = NowUs();
  } else if (m->Id == 1) {
    SIP_STACK_NETITF_S_REG_STATS r = SipNetRegStatsTake(s, NowUs());
    KerMess* out = New77(KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_STATS, 64);
    KerMessAddIe(&out, &o->Port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
    KerMessAddIe(&out, &r, IE_SIP_STACK_DB_NETITF_REG_STATS, sizeof r);
    if (!o->Port->Settings.SipDb || !KerMessSendFrom(out, o->Port->Settings.SipDb, o->Self))
      KerMessRelease(out);
  } else {
    return 0;
  }
  // Each tick starts the timer again after its report. Messages with another Id return above, so
  // they cannot restart it early.
  if (o->Timer) KerMessTimerStart(o->Timer);
  return 0;
}

void StatsStart(SipNetNetPort* port) {
  // The handle also marks the reports as started, so a further call of SipNetPortServicesReady
  // does not make a second object.
  if (port->RegStats.Handle) return;
  auto* o = new StatsObj();
  o->Port = port;
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "SIP-Net-Reg-Stats";
  d.Owner = KER_OWNER_CURRENT;
  KerSchedObjectOpsInit(&d.Ops);
  d.Ops.Message = StatsMessage;
  d.Ops.Destroy = [](void* c) {
    auto* obj = static_cast<StatsObj*>(c);
    KerMessTimerDestroy(obj->Timer);
    SipNetNetPort* held = obj->Port;
    delete obj;
    SipNetNetPortRelease(held);
  };
  d.Context = o;
  KER_T_HANDLE h = KerSchedObjectCreate(&d);
  if (!h) {
    delete o;
    return;
  }
  o->Self = h;
  port->RegStats.Handle = h;
  SipNetNetPortHold(port);
  KerMessTimerSpec spec{};
  spec.PeriodMs = 1000;
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = h;
  spec.Message = KerMessNew(KER_MESS_GROUP_PRIVATE, 1, 0);
  o->Timer = KerMessTimerCreate(&spec);
  // Sent last, once the timer exists: the handler starts the timer only if it finds one, and
  // without that first start no tick would follow.
  KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, 0, 0), h);
}

}  // namespace

namespace {

// ---- accounts ("SIP-Net-Acc") ----

// The private message by which a forced flush tells an account object that its port went.
constexpr uint16_t kAccPortGone = 1;

struct AccObj : SipNetAccIo {
  SipNetNetPort* Port = nullptr;
  KER_T_HANDLE Self = 0;
  SipNetAcc* A = nullptr;
  KerMessTimer* Timer = nullptr;
  KER_T_HANDLE Opt = 0;  // the account's "SIP-Net-Acc-Opt" object
  bool Closing = false;
  void ToDb(SipNetAcc*, KerMess* m) override {
    if (!Port->Settings.SipDb)
      KerMessRelease(m);
    else
      KerMessSendFrom(m, Port->Settings.SipDb, Self);
  }
  void ToPort(SipNetAcc* a, KerMess* m) override {
    m->SrcHandle = Self;
    // The request is released below in both cases, so the port does not take it over. A refusal is
    // posted to this object as a session confirmation with status 503, which lets the account
    // logic handle it in the same place as a refusal from the network.
    if (!SipNetPortSessionCreateReq(Port, m)) {
      // No dialog for it: the same as a refused session.
      KerMess* conf = New77(KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF, 32);
      int32_t st = SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE;
      KerMessAddIe(&conf, &st, SIP_IE_MSG_STATUS, 4);
      KerMessSendFrom(conf, Self, Self);
    }
    (void)a;
    KerMessRelease(m);
  }
  void ToDlg(SipNetAcc* a, KerMess* m) override {
    if (!a->Dlg)
      KerMessRelease(m);
    else
      KerMessSendFrom(m, a->Dlg, Self);
  }
  void TimerStart(SipNetAcc* a, uint32_t ms) override {
    // The timer message carries the account's user Id and is built once, at the first start. A
    // wait of 0 ms becomes 1, as for the registrar's timer.
    if (!Timer) {
      KerMessTimerSpec spec{};
      spec.PeriodMs = 1000;
      spec.Flags = KER_MESS_TIMER_POST;
      spec.Owner = Self;
      spec.Message = New77(KER_MESS_ENUM_SIP_STACK_ACCOUNT_TIMER, 32);
      SIP_STACK_S_USER_ID u{a->Id, SIP_STACK_E_USER_TYPE_ACCOUNT};
      KerMessAddIe(&spec.Message, &u, IE_SIP_STACK_USER_ID, sizeof u);
      Timer = KerMessTimerCreate(&spec);
    }
    if (Timer) KerMessTimerStartPeriod(Timer, ms ? ms : 1);
  }
  void TimerStop(SipNetAcc*) override {
    if (Timer) KerMessTimerStop(Timer);
  }
  void Applied(SipNetAcc* a) override {
    SipNetAccListSet(&Port->Accounts, uint32_t(a->Id), a->UserName, a->Proxy, a->SecUserId, a->SecureMode,
                     a->KeepAlive);
  }
  void OptStart(SipNetAcc* a) override {
    // The earlier OPTIONS object is closed before a new one is made, so an account has at most one
    // and it works with the current proxy and keep-alive values.
    OptClose(a);
    Opt = SipNetAccOptObjCreate(Port, a->Id, a->UserName, a->SecureMode, a->Proxy, a->KeepAlive);
  }
  void OptClose(SipNetAcc*) override {
    SipNetAccOptObjClose(Opt);
    Opt = 0;
  }
  void Close(SipNetAcc*) override {
    if (Closing) return;
    Closing = true;
    KerHandleClose(Self);
  }
};

int AccMessage(void* context, KerMess* m) {
  auto* o = static_cast<AccObj*>(context);
  if (o->Closing) return 0;
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kAccPortGone) {
    SipNetAccPortGone(o->A);
    return 0;
  }
  // A change an ending account cannot take over stays pending: its entry's removal makes the
  // account again, so that a deletion followed at once by a new configuration loses neither.
  if (m->Group == KER_MESS_GROUP_SIP_STACK && m->Id == KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_CHANGED &&
      o->A->State != SIP_STACK_NETITF_E_ACCOUNT_STATE_FLUSHING &&
      o->A->State != SIP_STACK_NETITF_E_ACCOUNT_STATE_TERMINATED) {
    // Pending goes down only for a change that this account will handle itself, and before it is
    // handled. The list lock is taken first, shared, and then the entry's own lock; both are free
    // again before the account runs.
    std::shared_lock g(o->Port->Accounts.Mu);
    auto it = o->Port->Accounts.ByObj.find(o->Self);
    if (it != o->Port->Accounts.ByObj.end()) {
      std::unique_lock ge(it->second->Mu);
      --it->second->Pending;
    }
  }
  SipNetAccMessage(o->A, m);
  return 0;
}

KER_T_HANDLE AccCreate(SipNetNetPort* port, int32_t id) {
  auto* o = new AccObj();
  o->Port = port;
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "SIP-Net-Acc";
  d.Owner = KER_OWNER_CURRENT;
  KerSchedObjectOpsInit(&d.Ops);
  d.Ops.Message = AccMessage;
  d.Ops.Destroy = [](void* c) {
    auto* obj = static_cast<AccObj*>(c);
    SipNetNetPort* held = obj->Port;
    // Removing the entry also tells what is left to do. With Recreate set, a change came too late
    // for this object, so the port gets the change message again and AccountChanged makes a new
    // account for the same Id.
    SipNetAccRemoved r = SipNetAccListRemove(&held->Accounts, obj->Self);
    if (r.Recreate) {
      KerMess* again = New77(KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_CHANGED, 64);
      KerMessAddIe(&again, &held->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
      SIP_STACK_S_USER_ID u{int32_t(r.Id), SIP_STACK_E_USER_TYPE_ACCOUNT};
      KerMessAddIe(&again, &u, IE_SIP_STACK_USER_ID, sizeof u);
      KerMessSend(again, held->Handle);
    }
    if (r.FlushDone) {
      // The port waits in its stop for the last account: ACCOUNT_FLUSH_REQ to the port says it went.
      KerMess* done = New77(KER_MESS_ENUM_SIP_STACK_ACCOUNT_FLUSH_REQ, 32);
      KerMessSend(done, held->Handle);
    }
    SipNetAccFree(obj->A);
    SipNetAccOptObjClose(obj->Opt);
    KerMessTimerDestroy(obj->Timer);
    delete obj;
    SipNetNetPortRelease(held);
  };
  d.Context = o;
  KER_T_HANDLE h = KerSchedObjectCreate(&d);
  if (!h) {
    delete o;
    return 0;
  }
  o->Self = h;
  SipNetNetPortHold(port);
  // The account logic is made only after Self is set, since the object stamps that handle as the
  // sender on what the account sends.
  o->A = SipNetAccCreate(o, id, port->Settings.VirtAddr);
  return h;
}

void AccountChanged(SipNetNetPort* port, KerMess* m) {
  auto* u = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(m, IE_SIP_STACK_USER_ID));
  // Changes are ignored until SipNetPortServicesReady has set the list's state to 1, and also when
  // the user element is too short to hold a full Id.
  if (!u || KerIeHeader(u)->Len < int32_t(sizeof *u) || port->Accounts.State != 1) return;
  KER_T_HANDLE obj = 0;
  {
    std::shared_lock g(port->Accounts.Mu);
    auto it = port->Accounts.ById.find(uint32_t(u->Id));
    if (it != port->Accounts.ById.end()) obj = it->second->Obj;
  }
  bool created = false;
  // The object is made outside the list lock, and SipNetAccListChanged then settles the entry. The
  // message goes to the object in the entry it returns, not directly to the one found or made
  // here. If no entry comes back, the change is dropped.
  KER_T_HANDLE fresh = obj ? 0 : AccCreate(port, u->Id);
  SipNetAccEntry* e = SipNetAccListChanged(&port->Accounts, uint32_t(u->Id), obj ? obj : fresh, &created);
  if (!e) return;
  KerMess* copy = KerMessCopy(m);
  KerMessSendFrom(copy, e->Obj, port->Handle);
}

}  // namespace

int SipNetPortAccountsFlush(SipNetNetPort* port, bool force) {
  std::vector<std::pair<KER_T_HANDLE, uint32_t>> flush;
  std::vector<KER_T_HANDLE> ended;
  // The list decides which accounts are asked to flush and which are told that the port is gone;
  // messages are sent only after that call has returned. The result is the list's count of what
  // remains, and the Destroy handler in AccCreate reports the end of the flush to the port.
  int remain = SipNetAccListFlush(&port->Accounts, force, &flush, &ended);
  for (auto [obj, id] : flush) {
    KerMess* m = New77(KER_MESS_ENUM_SIP_STACK_ACCOUNT_FLUSH_REQ, 64);
    KerMessAddIe(&m, &port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
    SIP_STACK_S_USER_ID u{int32_t(id), SIP_STACK_E_USER_TYPE_ACCOUNT};
    KerMessAddIe(&m, &u, IE_SIP_STACK_USER_ID, sizeof u);
    KerMessSendFrom(m, obj, port->Handle);
  }
  for (KER_T_HANDLE obj : ended) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, kAccPortGone, 0);
    KerMessSendFrom(m, obj, port->Handle);
  }
  return remain;
}

void SipNetPortServicesReady(SipNetNetPort* port) {
  if (!port->Settings.SipDb) return;
  // May be called again: the account list is set up and requested only the first time, while the
  // registrar's records are requested on each call. The state becomes 1 before the request is
  // sent, so AccountChanged is already accepting when accounts come in.
  if (port->Accounts.State <= 0) {
    SipNetAccListInit(&port->Accounts);
    port->Accounts.State = 1;
    KerMess* a = New77(KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_GET_ALL, 32);
    KerMessAddIe(&a, &port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
    KerMessSendFrom(a, port->Settings.SipDb, port->Handle);
  }
  if (!port->Settings.RegistrarEnable) return;
  StatsStart(port);
  KerMess* m = New77(KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_GET_ALL, 32);
  KerMessAddIe(&m, &port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessSendFrom(m, port->Settings.SipDb, port->Handle);
}

void SipNetPortRegistrarRecords(SipNetNetPort* port, KerMess* m) {
  if (!port->Settings.RegistrarEnable) return;
  IoOf(port);
  // A stored registration gets no binding yet. Each record first gets its own probe, and only a
  // contact that answers comes back through SipNetPortRegistrarRestore.
  for (void* rec = KerMessFindIe(m, IE_SIP_STACK_REG_RECORD); rec;
       rec = KerMessFindNextIe(m, rec, IE_SIP_STACK_REG_RECORD))
    ProbeStart(port, rec);
}

void SipNetPortRegistrarRestore(SipNetNetPort* port, KerMess* m) {
  void* rec = KerMessFindIe(m, IE_SIP_STACK_REG_RECORD);
  if (!rec || !port->Settings.RegistrarEnable) return;
  IoOf(port);
  RegObj* o = NewRegObj(port);
  if (!o) return;
  SipNetRgSSettings cfg = SettingsOf(port);
  o->Rg = SipNetRgSCreate(o, &cfg, m, rec);
  if (o->Rg && SipObjTraceOn()) SipObjTraceCreate(o->Subject(), nullptr, 0);
  if (!o->Rg) {
    o->Close(nullptr);
    return;
  }
  o->Rg->Handle = o->Self;
  // A user already bound keeps its binding (the table closes this one).
  if (!SipNetUserTableAdd(&port->Users, SipNetRgSBinding(o->Rg), nullptr, 0)) {
    o->Closing = true;
    return;
  }
  SipNetRgSMessage(o->Rg, m);
}

void SipNetPortLinkGone(SipNetNetPort* port, uint32_t link) {
  if (!link) return;
  std::vector<KER_T_HANDLE> bindings;
  // Handles are gathered first and messages sent after the walk. Each binding then decides in its
  // own turn, and compares the link again, since its registration may have moved in the meantime.
  SipNetUserTableEach(&port->Users, [&](SipNetUserEntry& e) {
    if (e.LinkId == link) bindings.push_back(e.Binding);
  });
  for (KER_T_HANDLE b : bindings) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, kLinkGone, 32);
    SIP_STACK_S_LINK_ID id{link, 0, -1};
    KerMessAddIe(&m, &id, IE_SIP_STACK_LINK_ID, sizeof id);
    KerMessSendFrom(m, b, port->Handle);
  }
}

void SipNetPortRegistrarStop(SipNetNetPort* port) {
  if (!port->Users.Io) return;
  std::vector<KER_T_HANDLE> bindings;
  // The handles are collected before any is closed, because an object that goes removes itself
  // from this very table.
  SipNetUserTableEach(&port->Users, [&](SipNetUserEntry& e) { bindings.push_back(e.Binding); });
  for (KER_T_HANDLE b : bindings) KerHandleClose(b);
}

// A user the registrar or a link's keep-alive knows is asked for again; its answer reaches both.
static void UserParamsChanged(SipNetNetPort* port, KerMess* m) {
  auto* user = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(m, IE_SIP_STACK_USER_ID));
  if (!user || KerIeHeader(user)->Len < int32_t(sizeof *user) || !port->Settings.SipDb) return;
  // The user table is searched with the type AOR whatever type the message gives, while the
  // keep-alive users are searched with the user as received. If neither knows the user, the DB is
  // not asked.
  SIP_STACK_S_USER_ID aor{user->Id, SIP_STACK_E_USER_TYPE_AOR};
  if (!(port->Users.Io && SipNetUserTableHas(&port->Users, aor)) &&
      !SipNetKeepAliveUsersHas(&port->KeepAliveUsers, *user))
    return;
  KerMess* q = New77(KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_REQ, 64);
  KerMessAddIe(&q, &port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessAddIe(&q, &user->Id, IE_SIP_STACK_DB_USER_ID, 4);
  KerMessSendFrom(q, port->Settings.SipDb, port->Handle);
}

// Returns true for a message that belongs to the registrar or the accounts and false for one the
// caller must handle itself. The message stays with the caller, so what is passed on to several
// receivers is copied for each.
bool SipNetPortRegistrarMessage(SipNetNetPort* port, KerMess* m) {
  switch (m->Id) {
    case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND:
      SipNetPortRegisterSession(port, m);
      return true;
    case KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_RECORDS:
      SipNetPortRegistrarRecords(port, m);
      return true;
    case KER_MESS_ENUM_SIP_STACK_NETITF_REG_SRV_CREATE_REQ:
      SipNetPortRegistrarRestore(port, m);
      return true;
    case KER_MESS_ENUM_SIP_STACK_DB_USER_AOR_CHANGED:
      SipNetUserTableForward(&port->Users, m);
      return true;
    case KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_CONF:
      // This is the answer to a query sent by the port, as in UserParamsChanged. The look-up for a
      // new REGISTER is sent from the binding object, so its answer does not pass through here.
      SipNetUserTableForward(&port->Users, m);
      for (KER_T_HANDLE ka : SipNetKeepAliveUsersOf(&port->KeepAliveUsers, m)) {
        KerMess* copy = KerMessCopy(m);
        KerMessSendFrom(copy, ka, m->SrcHandle);
      }
      return true;
    case KER_MESS_ENUM_SIP_STACK_DB_USER_PARAMS_CHANGED:
      UserParamsChanged(port, m);
      return true;
    case KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_CHANGED:
      AccountChanged(port, m);
      return true;
    case KER_MESS_ENUM_SIP_STACK_CTI_SUBSCRIBE_REQ: {
      std::vector<KER_T_HANDLE> bindings;
      SipNetUserTableEach(&port->Users, [&](SipNetUserEntry& e) { bindings.push_back(e.Binding); });
      for (KER_T_HANDLE b : bindings) {
        KerMess* copy = KerMessCopy(m);
        // The subscriber is kept as the sender of each copy, so that a registered binding can
        // report its state to that handle alone.
        KerMessSendFrom(copy, b, m->SrcHandle);
      }
      return true;
    }
    default:
      return false;
  }
}

// Settles where a new session's first request goes and leaves a usable request URI in the message.
// A URI that has a base is taken as given; with no URI at all, a request other than REGISTER goes
// to the contact its user registered; a REGISTER without a URI, or a URI without a base, gets the
// account's proxy. The result is OK, or NOT_FOUND if no target comes of it.
int32_t SipNetPortSessionTarget(SipNetUserTable* users, SipNetAccList* accounts, KerMess** req) {
  auto* method = static_cast<int32_t*>(KerMessFindIe(*req, IE_SIP_STACK_SESSION_METHOD));
  auto* user = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(*req, IE_SIP_STACK_USER_ID));
  // The user is copied out by value, since the message is changed further down. A missing or short
  // element gives Id -1, which rules out both the contact and the proxy.
  SIP_STACK_S_USER_ID u =
      user && KerIeHeader(user)->Len >= int32_t(sizeof *user) ? *user : SIP_STACK_S_USER_ID{-1, -1};
  void* ruri = KerMessFindIe(*req, IE_SIP_STACK_REQUEST_URI);
  if (!ruri && (!method || *method != SIP_E_MSG_METHOD_REGISTER)) {
    // To a registered user: the contact it registered.
    SipNetIeCopy contact;
    if (u.Id == -1 ||
        !SipNetUserTableContact(users, SIP_STACK_S_USER_ID{u.Id, SIP_STACK_E_USER_TYPE_AOR}, &contact))
      return SIP_E_MSG_STATUS_NOT_FOUND;
    void* c = contact.Get();
    KerMessAddIe(req, c, IE_SIP_STACK_REQUEST_URI, uint32_t(KerIeHeader(c)->Len));
    // The element is looked up again instead of keeping a pointer, as adding to the message may
    // replace it.
    ruri = KerMessFindIe(*req, IE_SIP_STACK_REQUEST_URI);
  }
  auto usable = [](void* uri) {
    auto* b = uri ? static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(uri, SIP_IE_MSG_URI_BASE)) : nullptr;
    void* host = uri ? KerIeFindChild(uri, SIP_IE_MSG_HOST_NAME) : nullptr;
    // A target needs an address with its IP version set or a host name longer than 1, so a name of
    // length 1 counts as empty.
    return b && (b->HostAddr.Ip.Version != 0 || (host && KerIeHeader(host)->Len > 1));
  };
  if (ruri && KerIeFindChild(ruri, SIP_IE_MSG_URI_BASE))
    return usable(ruri) ? SIP_E_MSG_STATUS_OK : SIP_E_MSG_STATUS_NOT_FOUND;
  // No base: the account's proxy.
  if (u.Id == -1) return SIP_E_MSG_STATUS_NOT_FOUND;
  // An incomplete URI, and any repeat of it, is removed first; otherwise the look-up below could
  // find it ahead of the proxy's URI.
  while (KerMessIgnoreIe(*req, IE_SIP_STACK_REQUEST_URI)) {
  }
  if (!SipNetAccProxyUri(accounts, uint32_t(u.Id), req, IE_SIP_STACK_REQUEST_URI))
    return SIP_E_MSG_STATUS_NOT_FOUND;
  return usable(KerMessFindIe(*req, IE_SIP_STACK_REQUEST_URI)) ? SIP_E_MSG_STATUS_OK
                                                               : SIP_E_MSG_STATUS_NOT_FOUND;
}
