// A user's keep-alive on a link as scheduled object of the SIP-Net thread.
#include "zrlib/sip/net/SipNetKeepAliveObj.h"

#include <string>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/sip/net/SipNetDlgObj.h"

namespace {

struct KaObj : SipNetKeepAliveIo {
  SipNetKeepAlive K;
  SipNetNetPort* Port = nullptr;
  KER_T_HANDLE Self = 0, Link = 0;
  KerMessTimer* Timer = nullptr;
  bool Ended = false;
  bool UsesLink = false;  // counted as a user of the link (SipNetNetPortLinkUse)

  KaObj() = default;
  KaObj(const KaObj&) = delete;
  KaObj& operator=(const KaObj&) = delete;
  ~KaObj() override { KerMessTimerDestroy(Timer); }

  void TimerStart(SipNetKeepAlive*, uint64_t ms) override {
    if (!Timer) {
      KerMessTimerSpec spec{};
      spec.PeriodMs = uint32_t(ms);
      spec.Flags = KER_MESS_TIMER_POST;
      spec.Owner = Self;
      spec.Message = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_TIMER, 0);
      Timer = KerMessTimerCreate(&spec);
    }
    if (Timer) KerMessTimerStartPeriod(Timer, uint32_t(ms));
  }
  void TimerStop(SipNetKeepAlive*) override {
    if (Timer) KerMessTimerStop(Timer);
  }
  void ToPort(SipNetKeepAlive* k, KerMess* m) override {
    m->SrcHandle = Self;
    if (!SipNetPortSessionCreateReq(Port, m)) {
      // No dialog for it: the cycle fails as a refused session does.
      KerMess* conf = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF, 64);
      int32_t st = SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE;
      KerMessAddIe(&conf, &st, SIP_IE_MSG_STATUS, 4);
      SipNetKeepAliveMessage(k, conf);
      KerMessRelease(conf);
    }
    KerMessRelease(m);
  }
  void ToDlg(SipNetKeepAlive*, KER_T_HANDLE dlg, KerMess* m) override {
    KerMessSendFrom(m, dlg, Self);
  }
  void ToSubscriber(SipNetKeepAlive*, KER_T_HANDLE sub, KerMess* m) override {
    KerMessSendFrom(m, sub, Link);
  }
  void Closed(SipNetKeepAlive*) override { Ended = true; }
};

// A link probed in OPTION mode stays open while it is: the probe is what keeps its path alive.
void UseLink(KaObj* o) {
  bool want = !o->Ended && o->K.Settings.Mode == kSipNetKeepAliveOption;
  if (want == o->UsesLink) return;
  SipNetNetPortLinkUse(o->Port, uint32_t(o->Link), want ? +1 : -1);
  o->UsesLink = want;
}

int Message(void* context, KerMess* m) {
  auto* o = static_cast<KaObj*>(context);
  if (o->Ended) return 0;
  SipNetKeepAliveMessage(&o->K, m);
  UseLink(o);
  if (o->Ended) KerHandleClose(o->Self);
  return 0;
}

}  // namespace

KER_T_HANDLE SipNetKeepAliveObjCreate(SipNetNetPort* port, KER_T_HANDLE link, SIP_STACK_S_USER_ID user,
                                      const NET_S_TCPUDP_ADDR& peer, int32_t transport) {
  auto* o = new KaObj();
  o->Port = port;
  o->Link = link;
  std::string name = "SIP-Net-KeepAlive." + std::to_string(uint64_t(link));
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = name.c_str();
  d.Owner = KER_OWNER_CURRENT;
  KerSchedObjectOpsInit(&d.Ops);
  d.Ops.Message = Message;
  d.Ops.Destroy = [](void* c) {
    auto* obj = static_cast<KaObj*>(c);
    // The object ends with its link (or its link's end): a subscriber watching the link hears so.
    if (obj->K.Subscriber) {
      KerMess* gone = KerMessNew(KER_MESS_GROUP_PRIVATE, SIP_NET_PRIVATE_LINK_FAILED, 0);
      KerMessSendFrom(gone, obj->K.Subscriber, obj->Link);
    }
    SipNetKeepAliveFree(&obj->K);
    SipNetKeepAliveUsersRemove(&obj->Port->KeepAliveUsers, obj->K.User, obj->Self);
    obj->Ended = true;
    UseLink(obj);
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
  o->K.Io = o;
  o->K.VirtAddr = port->Settings.VirtAddr;
  o->K.User = user;
  o->K.Peer = peer;
  o->K.Transport = transport;
  SipNetKeepAliveUsersAdd(&port->KeepAliveUsers, user, h);
  return h;
}
