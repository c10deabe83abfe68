// An account's OPTIONS keep-alive as scheduled object of the SIP-Net thread.
#include "zrlib/sip/net/SipNetAccOptObj.h"

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/sip/net/SipNetAccOpt.h"
#include "zrlib/sip/net/SipNetDlgObj.h"

namespace {

// The private messages (group PRIVATE) by which the object starts its keep-alive on its first turn
// and the account closes it.
constexpr uint16_t kAccOptStart = 101;
constexpr uint16_t kAccOptClose = 100;

// What the keep-alive starts with.
struct OptStart {
  int32_t AccountId = -1;
  std::string UserName;
  int32_t SecureMode = -1;
  SipNetSrvAddr Proxy;
  SIP_STACK_S_KEEP_ALIVE KeepAlive{0, 0};
};

struct OptObj : SipNetAccOptIo {
  SipNetAccOpt* O = nullptr;  // made on the object's first turn (kAccOptStart)
  OptStart Start;
  SipNetNetPort* Port = nullptr;
  KER_T_HANDLE Self = 0;
  KerMessTimer* Timer = nullptr;
  bool Ended = false;

  OptObj() = default;
  OptObj(const OptObj&) = delete;
  OptObj& operator=(const OptObj&) = delete;
  ~OptObj() override {
    KerMessTimerDestroy(Timer);
    SipNetAccOptFree(O);
  }

  void ToPort(SipNetAccOpt* o, KerMess* m) override {
    m->SrcHandle = Self;
    if (!SipNetPortSessionCreateReq(Port, m)) {
      // No dialog for it: the same as a refused session, answered through the queue so that the
      // object is never re-entered while it starts.
      KerMess* conf = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF, 64);
      int32_t st = SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE;
      KerMessAddIe(&conf, &st, SIP_IE_MSG_STATUS, 4);
      KerMessSendFrom(conf, Self, Self);
    }
    (void)o;
    KerMessRelease(m);
  }
  void ToDlg(SipNetAccOpt*, KER_T_HANDLE dlg, KerMess* m) override {
    if (!dlg)
      KerMessRelease(m);
    else
      KerMessSendFrom(m, dlg, Self);
  }
  bool Attach(SipNetAccOpt*, KER_T_HANDLE link) override {
    // A send that fails (the link went meanwhile) has released the request already.
    return KerMessSendFrom(KerMessNew(KER_MESS_GROUP_PRIVATE, SIP_NET_PRIVATE_LINK_ATTACH_REQ, 0), link,
                           Self) != 0;
  }
  void ToLink(SipNetAccOpt*, KER_T_HANDLE link, KerMess* m) override { KerMessSendFrom(m, link, Self); }
  void ReportOpt(SipNetAccOpt* o, int32_t status) override {
    KerMess* m = SipNetAccOptStateNew(o->VirtAddr, o->User.Id, &status);
    if (!Port->Settings.SipDb)
      KerMessRelease(m);
    else
      KerMessSendFrom(m, Port->Settings.SipDb, Self);
  }
  void TimerStart(SipNetAccOpt* o, uint32_t ms) override {
    if (!Timer) {
      KerMessTimerSpec spec{};
      spec.PeriodMs = ms;
      spec.Flags = KER_MESS_TIMER_POST;
      spec.Owner = Self;
      spec.Message = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_ACCOUNT_OPT_TIMER, 32);
      KerMessAddIe(&spec.Message, &o->User, IE_SIP_STACK_USER_ID, sizeof o->User);
      Timer = KerMessTimerCreate(&spec);
    }
    if (Timer) KerMessTimerStartPeriod(Timer, ms);
  }
  void Closed(SipNetAccOpt*) override { Ended = true; }
};

int Message(void* context, KerMess* m) {
  auto* o = static_cast<OptObj*>(context);
  if (o->Ended) return 0;
  const bool own = m->Group == KER_MESS_GROUP_PRIVATE;
  if (own && m->Id == kAccOptStart) {
    const OptStart& s = o->Start;
    o->O = SipNetAccOptCreate(o, o->Port->Settings.VirtAddr, s.AccountId, s.UserName, s.SecureMode, s.Proxy,
                              s.KeepAlive);
  } else if (!o->O) {
    // Nothing but the account's close comes before the start (nobody else knows the object yet).
    o->Ended = own && m->Id == kAccOptClose;
  } else if (own && m->Id == kAccOptClose) {
    if (SipNetAccOptClose(o->O)) o->Ended = true;
  } else {
    SipNetAccOptMessage(o->O, m);
  }
  if (o->Ended) KerHandleClose(o->Self);
  return 0;
}

}  // namespace

KER_T_HANDLE SipNetAccOptObjCreate(SipNetNetPort* port, int32_t accountId, const std::string& userName,
                                   int32_t secureMode, const SipNetSrvAddr& proxy,
                                   SIP_STACK_S_KEEP_ALIVE keepAlive) {
  auto* o = new OptObj();
  o->Port = port;
  o->Start = {accountId, userName, secureMode, proxy, keepAlive};
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "SIP-Net-Acc-Opt";
  d.Owner = KER_OWNER_CURRENT;
  KerSchedObjectOpsInit(&d.Ops);
  d.Ops.Message = Message;
  d.Ops.Destroy = [](void* c) {
    auto* obj = static_cast<OptObj*>(c);
    SipNetNetPort* held = obj->Port;
    delete obj;
    SipNetNetPortRelease(held);
  };
  d.Context = o;
  KER_T_HANDLE h = KerSchedObjectCreate(&d);
  if (!h) {
    delete o;
    return 0;
  }
  SipNetNetPortHold(port);
  o->Self = h;
  // The keep-alive starts on the object's own turn, not here: its session request names the object
  // as sender, and the answer can run on another scheduler thread before this call returns.
  if (!KerMessSendFrom(KerMessNew(KER_MESS_GROUP_PRIVATE, kAccOptStart, 0), h, h)) {
    KerHandleClose(h);
    return 0;
  }
  return h;
}

void SipNetAccOptObjClose(KER_T_HANDLE obj) {
  if (!obj) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, kAccOptClose, 0);
  KerMessSendFrom(m, obj, 0);
}
