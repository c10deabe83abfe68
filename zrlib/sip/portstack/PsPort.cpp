// Virtual ports: the PS_PORT dispatch, the HW state machine (configure, start, stop, error stop),
// the CP login with its wait for the cause maps, the MS login and the DB state reports.
#include <cstdlib>
#include <cstring>

#include "zrlib/sip/portstack/PsStack.h"

namespace {

using Hw = APIPSCOMMON_E_PORT_HW_STATE;
using CpLog = APIPSCOMMON_E_PORT_CP_LOG_STATE;

constexpr int32_t kErrNone = PS_PORT_STATE_ERR_NONE;
constexpr uint32_t kStateInfoChars = 255;  // STATEINFO of PS_PORT_INFO

// Shared by the ports of all stacks in the process and therefore atomic. It starts at zero, so the
// first report carries 1.
std::atomic<uint32_t> g_stateCounter{0};

// The sender is the stack's own handle, so answers come back to the stack, which finds the port by
// the virtual address in the message.
void SendFromOwn(PsStack* s, uint32_t portIndex, KerMess* m) {
  KerPortSendFrom(int32_t(portIndex), m, s->OwnHandle);
}

void SetHw(PsPort* p, uint8_t st) {
  PsPortSetHwState(p, st);
}

// A message without the error IE counts as a success.
int32_t MsgError(KerMess* m) {
  auto* e = static_cast<const int32_t*>(PsMsgIe(m, IE_PS_PORT_ERROR, 4));
  return e ? *e : kErrNone;
}

// The state text of a message: a zero-terminated text inside its IE, or none.
const char* MsgText(KerMess* m) {
  void* ie = KerMessFindIe(m, IE_PS_PORT_STATE_DESC);
  if (!ie) return nullptr;
  uint32_t len = uint32_t(KerIeHeader(ie)->Len);
  const char* t = static_cast<const char*>(ie);
  // The terminator must lie within the length of the IE, otherwise reading the text would run on
  // into whatever follows. The pointer returned leads into the message, so it is valid only while
  // the message is held.
  if (len == 0 || memchr(t, 0, len) == nullptr) return nullptr;
  return t;
}

// Clearing the slot keeps a later call from freeing the same IE twice.
void FreeIe(void** slot) {
  KerIeFree(*slot);
  *slot = nullptr;
}

void DropMsg(KerMess** slot) {
  if (*slot) KerMessRelease(*slot);
  *slot = nullptr;
}

// Sends without comparing, and remembers the pair as last reported. Report and PsPortReportDbState
// decide against that pair whether a new message is due.
void SendDbState(PsPort* p, int32_t state, int32_t attr, const char* text) {
  p->DbState = state;
  p->DbStateAttr = attr;
  SendFromOwn(p->Stack, p->Stack->DbPort, PsPortDbStateMsgCreate(p, state, attr, text));
}

// The framework's own reports: nothing when unchanged; a new attr without text carries an empty one.
void Report(PsPort* p, int32_t state, int32_t attr, const char* text) {
  // The text isn't compared: a new text with the same state and attr is not sent.
  if (state == p->DbState && attr == p->DbStateAttr) return;
  // When just the state changes, a missing text stays missing and the message has no text IE.
  if (!text && attr != p->DbStateAttr) text = "";
  SendDbState(p, state, attr, text);
}

// The login is complete only when CP answers; until then the state is IN_LOGIN and PsPortSendCp
// queues its messages.
void SendCpLogin(PsPort* p) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND, 48);
  KerMessAddIe(&m, &p->VirtAddr, IE_PS_VIRT_ADDR, sizeof(p->VirtAddr));
  IE_S_PORT_LOGIN_PARAMS params{p->LoginParams};
  KerMessAddIe(&m, &params, CP_IE_PORT_LOGIN_PARAMS, sizeof(params));
  SendFromOwn(p->Stack, p->Stack->CpPort, m);
  PsPortSetCpLogState(p, CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_IN_LOGIN);
}

void LogoutNow(PsPort* p) {
  // Every connection is released towards CP and destroyed by the stack.
  while (KerListNode* n = p->PortConns.first) {
    // The release type and cause are set before ConnDestroy, so that the operation finds them in
    // the connection.
    auto* c = static_cast<PsConn*>(n->item);
    c->ReleaseType = KER_MESS_ENUM_CP_CP_RELEASE_IND;
    c->ReleaseCause.Value = CP_E_CAUSE_NETWORK_OUT_OF_ORDER;
    // The node leaves the list before the connection is destroyed. The loop takes the first entry
    // again each time, so an entry left in place would be met again after its destruction.
    KerListRemove(n);
    p->Ops->ConnDestroy(c);
  }
  // CP hears of the logout after the connections are gone. The login state isn't touched here; the
  // caller sets the one it needs.
  KerMess* m = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGOUT_IND, 16);
  KerMessAddIe(&m, &p->VirtAddr, IE_PS_VIRT_ADDR, sizeof(p->VirtAddr));
  SendFromOwn(p->Stack, p->Stack->CpPort, m);
}

void CpLogout(PsPort* p) {
  switch (p->CpLogState) {
    // CP still owes an answer to the login, so the logout is only noted. PsPortOnCpLoginResp
    // carries it out when the answer comes.
    case CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_IN_LOGIN:
    case CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_PENDING_LOGIN:
      PsPortSetCpLogState(p, CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_PENDING_LOGOUT);
      break;
    case CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_LOGIN:
      LogoutNow(p);
      PsPortSetCpLogState(p, CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_LOGOUT);
      break;
    // CP has not been told of the port yet, so there is nothing to send. The request for the maps
    // stays open, which CauseMapState records.
    case CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_PENDING_LOGIN_WAIT_MAP:
      PsPortSetCpLogState(p, CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_LOGOUT);
      break;
    default:
      break;
  }
}

// The login waits until the cause maps are there. They are requested once per port; a later login
// finds them ready and goes to CP at once.
void CpLoginRequest(PsPort* p) {
  PsStack* s = p->Stack;
  if (p->CpLogState == CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_LOGOUT) {
    switch (p->CauseMapState) {
      case APIPSCOMMON_E_PORT_CAUSE_MAP_STATE_NONE: {
        PsPortSetCauseMapState(p, APIPSCOMMON_E_PORT_CAUSE_MAP_STATE_WAIT_MAP);
        KerMess* m =
            KerMessNew(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_GET_REQ, 16);
        KerMessAddIe(&m, &p->VirtAddr, IE_PS_VIRT_ADDR, sizeof(p->VirtAddr));
        SendFromOwn(s, s->DbPort, m);
        PsPortSetCpLogState(p, CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_PENDING_LOGIN_WAIT_MAP);
        break;
      }
      // The port was logged out while the maps were on their way. The first request will still be
      // answered, so a second one isn't sent.
      case APIPSCOMMON_E_PORT_CAUSE_MAP_STATE_WAIT_MAP:
        PsPortSetCpLogState(p, CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_PENDING_LOGIN_WAIT_MAP);
        break;
      default:
        SendCpLogin(p);
        break;
    }
  } else if (p->CpLogState == CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_PENDING_LOGOUT) {
    // The answer to the earlier login is still due. When it comes, the port is logged out and
    // logged in anew, so CP sees a clean pair.
    PsPortSetCpLogState(p, CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_PENDING_LOGIN);
  }
}

void MsLogout(PsPort* p) {
  if (!p->MsLoggedIn) return;
  p->MsLoggedIn = 0;
  KerMess* m = KerMessNew(KER_MESS_GROUP_MS, KER_MESS_ENUM_MS_MS_VIRTUAL_PORT_LOGOUT_IND, 16);
  KerMessAddIe(&m, &p->VirtAddr, IE_PS_VIRT_ADDR, sizeof(p->VirtAddr));
  SendFromOwn(p->Stack, p->Stack->MsPort, m);
}

void MsLogin(PsPort* p) {
  if (p->MsLoggedIn) return;
  p->MsLoggedIn = 1;
  KerMess* m = KerMessNew(KER_MESS_GROUP_MS, KER_MESS_ENUM_MS_MS_VIRTUAL_PORT_LOGIN_IND, 32);
  KerMessAddIe(&m, &p->VirtAddr, IE_PS_VIRT_ADDR, sizeof(p->VirtAddr));
  // A port with MS disabled logs in all the same and tells so in the result.
  int32_t result = p->MsEnabled ? MS_E_RESULT_TRY : MS_E_RESULT_DISABLED;
  KerMessAddIe(&m, &result, MS_IE_RESULT, sizeof(result));
  SendFromOwn(p->Stack, p->Stack->MsPort, m);
}

// Restart is cleared first, so that a configuration arriving from now on counts as a new change.
// The HW state must be set before ApplyConfig, which tests for IN_HW_CONFIG when the configuration
// is missing.
void StartConfig(PsPort* p) {
  p->Restart = 0;
  SetHw(p, Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_HW_CONFIG);
  Report(p, PS_PORT_STATE_CONFIG, PS_PORT_STATE_ATTR_CONFIG, nullptr);
  p->Ops->ApplyConfig(p);
}

void WaitConfig(PsPort* p) {
  SetHw(p, Hw::APIPSCOMMON_E_PORT_HW_STATE_WAIT_CONFIG);
  p->Ops->SendConfigReq(p);
}

// The target state decides what the stop confirmation leads to: IN_HW_STOPPED goes on to a
// configuration, IN_ERROR_STOPPED ends in ERROR.
void StopTo(PsPort* p, uint8_t state) {
  p->Ops->StackStop(p);
  SetHw(p, state);
}

// Runs when the stack logs in, when it withdraws an error, and when a new configuration reaches a
// port in error.
void StackReady(PsPort* p) {
  Report(p, PS_PORT_STATE_LOGGED, PS_PORT_STATE_ATTR_OFF, nullptr);
  switch (p->HwState) {
    case Hw::APIPSCOMMON_E_PORT_HW_STATE_NULL:
      WaitConfig(p);
      break;
    // The stop sent by ErrorStop is still unconfirmed. Changing the state is enough: its
    // confirmation now leads to a configuration instead of to ERROR.
    case Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_ERROR_STOPPED:
      SetHw(p, Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_HW_STOPPED);
      break;
    // The stop is done, so the port can go on at once: with the configuration at hand if Restart
    // is set, otherwise by asking the database for one.
    case Hw::APIPSCOMMON_E_PORT_HW_STATE_ERROR:
      if (p->Restart)
        StartConfig(p);
      else
        WaitConfig(p);
      break;
    default:
      break;
  }
}

// Logs out of MS and CP first and then stops the stack, so no user still counts on the port while
// it goes down. The error is reported last.
void ErrorStop(PsPort* p, int32_t error, const char* text) {
  p->Restart = 0;
  MsLogout(p);
  CpLogout(p);
  switch (p->HwState) {
    // The stack has not been started in these states, so there is nothing to stop and the port
    // goes straight to ERROR.
    case Hw::APIPSCOMMON_E_PORT_HW_STATE_WAIT_CONFIG:
    case Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_HW_CONFIG:
      SetHw(p, Hw::APIPSCOMMON_E_PORT_HW_STATE_ERROR);
      break;
    case Hw::APIPSCOMMON_E_PORT_HW_STATE_NULL:
    case Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_HW_STARTED:
    case Hw::APIPSCOMMON_E_PORT_HW_STATE_CONFIG_CHANGED:
    case Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_HW_STOPPED:
    case Hw::APIPSCOMMON_E_PORT_HW_STATE_READY:
      StopTo(p, Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_ERROR_STOPPED);
      break;
    // A port already in ERROR or on its way there isn't stopped again; just the new error is
    // reported.
    default:
      break;
  }
  Report(p, error, PS_PORT_STATE_ATTR_ERROR, text);
}

void OnNewConfig(PsPort* p, KerMess* m) {
  // Without a stack login there is nobody to configure. The configuration isn't lost, as
  // StackReady asks for it after the login.
  if (p->HwState == Hw::APIPSCOMMON_E_PORT_HW_STATE_NULL) return;
  // A waiting port needs an answer even if the configuration equals the last one, so the
  // comparison is skipped for it.
  if (p->HwState != Hw::APIPSCOMMON_E_PORT_HW_STATE_WAIT_CONFIG && p->Ops->ConfigUnchanged(p, m)) return;
  DropMsg(&p->PendingConfig);
  // The port keeps its own reference, because the message is needed after this call: ApplyConfig
  // may read it only once the stack has stopped.
  KerMessAddRef(m);
  p->PendingConfig = m;
  MsLogin(p);
  if (p->HwState == Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_ERROR_STOPPED ||
      p->HwState == Hw::APIPSCOMMON_E_PORT_HW_STATE_ERROR) {
    // Restart makes StackReady use the configuration just stored instead of asking for another.
    p->Restart = 1;
    StackReady(p);
    return;
  }
  // A restart is already under way and will pick up PendingConfig, which now holds the newest
  // message.
  if (p->Restart) return;
  p->Restart = 1;
  switch (p->HwState) {
    case Hw::APIPSCOMMON_E_PORT_HW_STATE_WAIT_CONFIG:
      StartConfig(p);
      break;
    // The stack still owes a confirmation. The port waits for it in CONFIG_CHANGED, and only then
    // is the stack stopped.
    case Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_HW_CONFIG:
    case Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_HW_STARTED:
      SetHw(p, Hw::APIPSCOMMON_E_PORT_HW_STATE_CONFIG_CHANGED);
      break;
    // For a running port: CP logout, stop request, IN_HW_STOPPED. The stop confirmation finds
    // Restart set and calls StartConfig with the new message.
    case Hw::APIPSCOMMON_E_PORT_HW_STATE_READY:
      CpLogout(p);
      StopTo(p, Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_HW_STOPPED);
      break;
    // In IN_HW_STOPPED the flag alone does the work, since PsPortOnStackStopped reads it.
    default:
      break;
  }
}

// ---- default operations ----

PsPort* DefCreate(void* stackSelf, PS_T_VIRT_ADDR addr) {
  // The memory is zeroed, so members that PsPortInit doesn't set start as zero or null. Stack and
  // VirtAddr must be set before the call, because PsPortInit takes its settings from the stack and
  // enters the port in its hash.
  auto* p = static_cast<PsPort*>(calloc(1, sizeof(PsPort)));
  p->Self = p;
  p->Stack = static_cast<PsStack*>(stackSelf);
  p->VirtAddr = addr;
  p->LoginParams = CP_E_LOGIN_PARAMS_HOLD_LEVEL;
  p->Flags = 0;
  PsPortInit(p);
  return p;
}

void DefDestroy(void* portSelf, uint8_t) {
  auto* p = static_cast<PsPort*>(portSelf);
  PsPortFree(p);
  free(p);
}

void DefAfterPortMsg(PsPort* p) {
  if (p->HwState != Hw::APIPSCOMMON_E_PORT_HW_STATE_NULL) return;
  // A port without a stack is destroyed unless CP still owes it an answer; in IN_LOGIN and the two
  // pending states between login and logout it stays to receive that answer. After this call p may
  // be gone.
  if (p->CpLogState == CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_LOGOUT ||
      p->CpLogState == CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_PENDING_LOGIN_WAIT_MAP ||
      p->CpLogState == CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_LOGIN)
    p->Ops->Destroy(p->Self, p->CpLogState);
}

void DefAfterStackLogin(PsPort* p) {
  PsPortSetStackState(p, p->Stack->StackStateOnLogin);
}
// Serves both OnStackLogout and OnStackError.
void DefOnStackDown(PsPort* p) {
  PsPortSetStackState(p, p->Stack->StackStateOnDown);
}

void DefSendConfigReq(PsPort* p) {
  PsStack* s = p->Stack;
  KerMess* m = KerMessNew(s->Group, s->ConfigReqType, 32);
  KerMessAddIe(&m, &p->VirtAddr, IE_PS_VIRT_ADDR, sizeof(p->VirtAddr));
  // The operation gets the address of the message pointer, as KerMessAddIe does, so it can add its
  // own IEs before the request is sent.
  p->Ops->AddConfigReqIes(p, &m);
  SendFromOwn(s, s->DbPort, m);
}

int DefAddConfigReqIes(PsPort*, KerMess**) {
  return 0;
}

int DefIeEqual(PsPort*, const void* a, const void* b) {
  uint32_t la = uint32_t(KerIeHeader(const_cast<void*>(a))->Len);
  uint32_t lb = uint32_t(KerIeHeader(const_cast<void*>(b))->Len);
  // The lengths are compared first, so memcmp can't read past the shorter one.
  return la == lb && memcmp(a, b, la) == 0;
}

// Absent from both, or present in both and equal.
int SameOptional(PsPort* p, const void* kept, const void* given) {
  // At least one is null here, so the two are equal only if both are null.
  if (!kept || !given) return kept == given;
  return p->Ops->IeEqual(p, kept, given);
}

// Compares with the configuration last applied. A missing configuration on either side counts as a
// change, so the port is then configured again.
int DefConfigUnchanged(PsPort* p, KerMess* m) {
  if (!p->Config || m->Len == 0) return 0;
  void* cfg = KerMessFindIe(m, int32_t(p->Stack->ConfigIeId));
  if (!cfg || !p->Ops->IeEqual(p, cfg, p->Config)) return 0;
  return SameOptional(p, p->DisabledResources, KerMessFindIe(m, IE_PS_PORT_DISABLED_RESOURCES)) &&
         SameOptional(p, p->CptDetectorConfig, KerMessFindIe(m, IE_PS_PORT_CPT_DETECTOR_CFG));
}

// Moves the current IEs to the old slots, copies the new ones from PendingConfig and asks the
// stack to configure. The previous set stays readable until the next change.
void DefApplyConfig(PsPort* p) {
  PsStack* s = p->Stack;
  KerMess* pending = p->PendingConfig;
  FreeIe(&p->OldConfig);
  p->OldConfig = p->Config;
  // A copy is needed, since PendingConfig is released once the stack has confirmed.
  p->Config = pending ? KerIeDup(KerMessFindIe(pending, int32_t(s->ConfigIeId))) : nullptr;
  FreeIe(&p->OldDisabledResources);
  p->OldDisabledResources = p->DisabledResources;
  p->DisabledResources = pending ? KerIeDup(KerMessFindIe(pending, IE_PS_PORT_DISABLED_RESOURCES)) : nullptr;
  // For this IE no old version is kept; it is simply replaced.
  KerIeCloneReplace(&p->CptDetectorConfig,
                    pending ? KerMessFindIe(pending, IE_PS_PORT_CPT_DETECTOR_CFG) : nullptr);
  // Some stacks want the request even without a configuration and say so in the properties of
  // their login.
  if (p->Config || (p->Properties & PS_PORT_PROPERTIES_FLAGS_ALWAYS_CFG_REQ)) {
    // A nonzero result means that the operation took over, so no request goes out from here.
    if (p->Ops->BeforeStackConfigReq(p)) return;
    KerMess* m = PsPortMsgCreate(KER_MESS_ENUM_PS_PORT_STACK_CONFIG_REQ, &p->VirtAddr, 64);
    KerMessAddIeCopy(&m, p->Config);
    KerMessAddIeCopy(&m, p->DisabledResources);
    KerMessSendFrom(m, p->StackHandle, s->OwnHandle);
    return;
  }
  if (p->HwState == Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_HW_CONFIG) {
    // No configuration was found, so the message kept is of no further use. ErrorStop takes the
    // port from IN_HW_CONFIG to ERROR without a stop request.
    DropMsg(&p->PendingConfig);
    ErrorStop(p, PS_PORT_STATE_ERR_CFG_MISSING, nullptr);
  } else if (p->HwState == Hw::APIPSCOMMON_E_PORT_HW_STATE_CONFIG_CHANGED) {
    StopTo(p, Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_HW_STOPPED);
  }
}

void DefOnStackConfigConf(PsPort* p, KerMess* m) {
  PsPortOnStackConfigured(p, MsgError(m), MsgText(m));
}
int DefBeforeStackConfigReq(PsPort*) {
  return 0;
}
void DefNothing(PsPort*) {}

void SendToStack(PsPort* p, uint16_t type) {
  KerMessSendFrom(PsPortMsgCreate(type, &p->VirtAddr, 0), p->StackHandle, p->Stack->OwnHandle);
}
void DefStackStop(PsPort* p) {
  SendToStack(p, KER_MESS_ENUM_PS_PORT_STACK_STOP_REQ);
}
void DefStackStart(PsPort* p) {
  SendToStack(p, KER_MESS_ENUM_PS_PORT_STACK_START_REQ);
}
void DefOnStackStopConf(PsPort* p, KerMess*) {
  PsPortOnStackStopped(p);
}
// A stack with NoCpLogin set brings its ports to READY without logging them in to CP.
void DefOnStackStartConf(PsPort* p, KerMess*) {
  PsPortOnStackStarted(p, p->Stack->NoCpLogin ? 0 : 1);
}
void DefStackStateChanged(PsPort*, uint8_t) {}
void DefConnCountChanged(PsPort*, PsConn*, int) {}
void DefConnDestroy(PsConn*) {}
int DefHoldNoPartner(PsConn*) {
  return 1;
}
void DefConnTimerMsgCreated(PsConn*, KerMess**) {}
int DefDisconnectToneHold(PsConn*) {
  return 0;
}
void DefConnMsg(PsConn*, KerMess*) {}

}  // namespace

// Call this before putting in your own functions, since it overwrites the slots. The operations
// are called without a null test, so a slot needs a function even if it does nothing.
void PsPortOpsInitDefaults(PsPortOps* o) {
  o->Create = DefCreate;
  o->Destroy = DefDestroy;
  o->AfterPortMsg = DefAfterPortMsg;
  o->AfterStackLogin = DefAfterStackLogin;
  o->OnStackLogout = DefOnStackDown;
  o->OnStackError = DefOnStackDown;
  o->SendConfigReq = DefSendConfigReq;
  o->AddConfigReqIes = DefAddConfigReqIes;
  o->ConfigUnchanged = DefConfigUnchanged;
  o->IeEqual = DefIeEqual;
  o->ApplyConfig = DefApplyConfig;
  o->OnStackConfigConf = DefOnStackConfigConf;
  o->BeforeStackConfigReq = DefBeforeStackConfigReq;
  o->OnConfigured = DefNothing;
  o->StackStop = DefStackStop;
  o->OnStackStopConf = DefOnStackStopConf;
  o->StackStart = DefStackStart;
  o->OnStackStartConf = DefOnStackStartConf;
  o->StackStateChanged = DefStackStateChanged;
  o->ConnCountChanged = DefConnCountChanged;
  o->ConnDestroy = DefConnDestroy;
  o->HoldNoPartner = DefHoldNoPartner;
  o->ConnTimerMsgCreated = DefConnTimerMsgCreated;
  o->DisconnectToneHold = DefDisconnectToneHold;
  o->DtmfSymbol = DefConnMsg;
  o->PeerChannelChanged = DefConnMsg;
}

void PsPortInit(PsPort* p) {
  PsStack* s = p->Stack;
  KerHashEntryInit(&p->Entry, p);
  KerHashInsert(&s->Ports, &p->Entry);
  p->StackHandle = 0;
  KerListInit(&p->PortConns);
  KerListInit(&p->CpQueue);
  ++s->PortCount;
  p->Ops = s->PortOps;
  p->CpLogState = CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_LOGOUT;
  // 255 stands for no state yet. The call below thus traces a change from 255 to NULL, while
  // StackState keeps 255 until it is first set.
  p->StackState = 255;
  p->HwState = 255;
  PsPortSetHwState(p, Hw::APIPSCOMMON_E_PORT_HW_STATE_NULL);
  // Set directly and not reported, so the first report that differs from this pair is sent.
  p->DbState = PS_PORT_STATE_UNASSIGNED;
  p->DbStateAttr = PS_PORT_STATE_ATTR_OFF;
  p->LoginInd = nullptr;
  p->PendingConfig = nullptr;
  p->OldConfig = p->Config = p->OldDisabledResources = p->DisabledResources = p->CptDetectorConfig = nullptr;
  p->Restart = 0;
  p->ActiveCr = -1;
  p->DisconnectTime = s->DisconnectTime;
  p->MsEnabled = s->MsEnabled;
  p->UserValue = s->PortUserValue;
  p->MsLoggedIn = 0;
  p->ConnNumber = 0;
  p->MsgConnCount = 0;
  // The timer slots start as null; a stack without port timers gets no array at all.
  p->PortTimers = s->PortTimerCount
                      ? static_cast<KerMessTimer**>(calloc(s->PortTimerCount, sizeof(KerMessTimer*)))
                      : nullptr;
  p->CauseMapState = APIPSCOMMON_E_PORT_CAUSE_MAP_STATE_NONE;
  PsCauseMapRefInit(&p->Cp2Stack, p);
  PsCauseMapRefInit(&p->Stack2Cp, p);
  p->DtmfMode = 63;
}

// Gives up what the port holds but not the port itself, which DefDestroy frees afterwards. The
// stack must still exist, as its port count, hash and timer count are used.
void PsPortFree(PsPort* p) {
  PsStack* s = p->Stack;
  --s->PortCount;
  DropMsg(&p->LoginInd);
  DropMsg(&p->PendingConfig);
  FreeIe(&p->OldConfig);
  FreeIe(&p->Config);
  FreeIe(&p->OldDisabledResources);
  FreeIe(&p->DisabledResources);
  FreeIe(&p->CptDetectorConfig);
  PsCauseMapRefRelease(&p->Cp2Stack);
  PsCauseMapRefRelease(&p->Stack2Cp);
  if (p->PortTimers) {
    for (uint32_t i = 0; i < s->PortTimerCount; ++i) KerMessTimerDestroy(p->PortTimers[i]);
    free(p->PortTimers);
    p->PortTimers = nullptr;
  }
  KerHashRemove(&p->Entry);
  // The connections go before CpLogout, so LogoutNow finds an empty list and sends just the logout
  // of the port.
  while (KerListNode* n = p->PortConns.first) {
    KerListRemove(n);
    p->Ops->ConnDestroy(static_cast<PsConn*>(n->item));
  }
  while (auto* m = static_cast<KerMess*>(KerListPopFront(&p->CpQueue))) KerMessRelease(m);
  CpLogout(p);
  PsPortSetHwState(p, 255);
}

// Returns 1 if the port was destroyed; the caller must not use p after that. It refuses while a
// stack is logged in or CP still owes an answer.
int PsPortTryDestroy(PsPort* p) {
  if (p->HwState != Hw::APIPSCOMMON_E_PORT_HW_STATE_NULL) return 0;
  if (p->CpLogState == CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_IN_LOGIN ||
      p->CpLogState == CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_PENDING_LOGOUT ||
      p->CpLogState == CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_PENDING_LOGIN)
    return 0;
  p->Ops->Destroy(p->Self, p->CpLogState);
  return 1;
}

void PsPortSetStackState(PsPort* p, uint8_t st) {
  uint8_t old = p->StackState;
  p->StackState = st;
  PsTracePort(p, APIPSCOMMON_E_PORT_STATE_TYPE_STACK, old, st);
  // The operation learns of the change only while the port is READY. It gets the old state as an
  // argument and reads the new one from the port.
  if (p->HwState == Hw::APIPSCOMMON_E_PORT_HW_STATE_READY) p->Ops->StackStateChanged(p, old);
}

// Stores and traces, nothing more: the actions that belong to a transition are up to the caller.
void PsPortSetHwState(PsPort* p, uint8_t st) {
  uint8_t old = p->HwState;
  p->HwState = st;
  PsTracePort(p, APIPSCOMMON_E_PORT_STATE_TYPE_HW, old, st);
}

void PsPortSetCpLogState(PsPort* p, uint8_t st) {
  uint8_t old = p->CpLogState;
  p->CpLogState = st;
  PsTracePort(p, APIPSCOMMON_E_PORT_STATE_TYPE_CP_LOG, old, st);
}

void PsPortSetCauseMapState(PsPort* p, uint8_t st) {
  uint8_t old = p->CauseMapState;
  p->CauseMapState = st;
  PsTracePort(p, APIPSCOMMON_E_PORT_STATE_TYPE_CAUSE_MAP, old, st);
}

void PsPortReportDbState(PsPort* p, int32_t state, int32_t attr, const char* text) {
  if (state == p->DbState && attr == p->DbStateAttr) return;
  // After an error the port first says it is ready again, so the error does not stay shown beside
  // an active or otherwise ready port.
  if (p->DbStateAttr == PS_PORT_STATE_ATTR_ERROR && p->HwState == Hw::APIPSCOMMON_E_PORT_HW_STATE_READY &&
      (attr == PS_PORT_STATE_ATTR_ACTIVE ||
       (attr == PS_PORT_STATE_ATTR_READY && state != PS_PORT_STATE_READY)))
    SendDbState(p, PS_PORT_STATE_READY, PS_PORT_STATE_ATTR_READY, nullptr);
  // Two messages can result: from an error to ACTIVE, READY is sent first and then ACTIVE. A
  // request for READY itself gives one message, since the condition above leaves that pair out.
  Report(p, state, attr, text);
}

// The handle is stored even when the login brings an error, because ErrorStop sends its stop
// request to it.
void PsPortOnStackLogin(PsPort* p, KER_T_HANDLE stackHandle, int32_t error, const char* text) {
  p->StackHandle = stackHandle;
  if (error == kErrNone)
    StackReady(p);
  else
    ErrorStop(p, error, text);
}

// No stop is sent, as the stack is gone. With the state NULL the port may be destroyed once CP
// owes it nothing.
void PsPortOnStackLogout(PsPort* p, int32_t error, const char* text) {
  p->Restart = 0;
  MsLogout(p);
  CpLogout(p);
  SetHw(p, Hw::APIPSCOMMON_E_PORT_HW_STATE_NULL);
  if (error != kErrNone)
    Report(p, error, PS_PORT_STATE_ATTR_ERROR, text);
  else
    Report(p, PS_PORT_STATE_NOT_LOGGED, PS_PORT_STATE_ATTR_OFF, nullptr);
}

void PsPortOnStackConfigured(PsPort* p, int32_t error, const char* text) {
  if (p->HwState == Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_HW_CONFIG) {
    // ApplyConfig has already copied what it needed from the message.
    DropMsg(&p->PendingConfig);
    if (error == kErrNone) {
      p->Ops->OnConfigured(p);
      // The state changes after the start request. An operation that confirmed the start within
      // this call would still find IN_HW_CONFIG, and PsPortOnStackStarted would ignore it.
      p->Ops->StackStart(p);
      SetHw(p, Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_HW_STARTED);
    } else {
      ErrorStop(p, error, text);
    }
  } else if (p->HwState == Hw::APIPSCOMMON_E_PORT_HW_STATE_CONFIG_CHANGED) {
    // A newer configuration came in meanwhile, so the result, even an error, no longer matters.
    // PendingConfig is kept for the restart after the stop.
    StopTo(p, Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_HW_STOPPED);
  }
}

void PsPortOnStackStarted(PsPort* p, int login) {
  if (p->HwState == Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_HW_STARTED) {
    Report(p, PS_PORT_STATE_READY, PS_PORT_STATE_ATTR_READY, nullptr);
    SetHw(p, Hw::APIPSCOMMON_E_PORT_HW_STATE_READY);
    // The login comes after READY is set, so CP can't meet a port that is still starting.
    if (login) CpLoginRequest(p);
  } else if (p->HwState == Hw::APIPSCOMMON_E_PORT_HW_STATE_CONFIG_CHANGED) {
    StopTo(p, Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_HW_STOPPED);
  }
}

void PsPortOnStackStopped(PsPort* p) {
  if (p->HwState == Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_HW_STOPPED) {
    // With Restart set the new configuration is already in PendingConfig; otherwise the database
    // is asked for one.
    if (p->Restart)
      StartConfig(p);
    else
      WaitConfig(p);
  } else if (p->HwState == Hw::APIPSCOMMON_E_PORT_HW_STATE_IN_ERROR_STOPPED) {
    // The port rests here until a new configuration or a report from the stack brings it back
    // through StackReady.
    SetHw(p, Hw::APIPSCOMMON_E_PORT_HW_STATE_ERROR);
  }
}

void PsPortOnCpLoginResp(PsPort* p) {
  switch (p->CpLogState) {
    case CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_IN_LOGIN:
      // The state is set first, then the messages queued during the login go out in the order they
      // came.
      PsPortSetCpLogState(p, CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_LOGIN);
      while (auto* m = static_cast<KerMess*>(KerListPopFront(&p->CpQueue)))
        SendFromOwn(p->Stack, p->Stack->CpPort, m);
      break;
    case CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_PENDING_LOGOUT:
      // A logout was asked for while the login was open; now that CP knows the port, it can be
      // sent.
      LogoutNow(p);
      PsPortSetCpLogState(p, CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_LOGOUT);
      break;
    case CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_PENDING_LOGIN:
      // Logs out and in again. Queued messages stay in the queue until the answer to this second
      // login.
      LogoutNow(p);
      SendCpLogin(p);
      break;
    default:
      break;
  }
}

void PsPortCauseMapsComplete(PsPort* p) {
  PsPortSetCauseMapState(p, APIPSCOMMON_E_PORT_CAUSE_MAP_STATE_READY);
  // If the port was logged out meanwhile, just the state is kept, and the next CpLoginRequest goes
  // to CP without waiting.
  if (p->CpLogState == CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_PENDING_LOGIN_WAIT_MAP) SendCpLogin(p);
}

// Holds messages back until CP has accepted the login. Those still queued when the port is freed
// are released unsent.
void PsPortSendCp(PsPort* p, KerMess* m) {
  if (p->CpLogState == CpLog::APIPSCOMMON_E_PORT_CP_LOG_STATE_LOGIN) {
    SendFromOwn(p->Stack, p->Stack->CpPort, m);
    return;
  }
  // The link lies in the message itself, so a queued message can't be in another list at the same
  // time.
  KerListNodeInit(&m->link, m);
  KerListPushBack(&p->CpQueue, &m->link);
}

// Goes out at once whatever the login state, past the queue, so it can overtake messages waiting
// there.
void PsPortSendCpCr(PsPort* p, uint16_t type, CP_CR cr) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CP, type, 16);
  KerMessAddIe(&m, &cr, CP_IE_CR, sizeof(cr));
  SendFromOwn(p->Stack, p->Stack->CpPort, m);
}

// Copies at most maxChars characters and replaces each invalid byte with U+FFFD. Returns the
// length in bytes without the terminator.
uint32_t PsUtf8Clean(const char* text, uint32_t maxChars, char* out, uint32_t size) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  auto* t = reinterpret_cast<const uint8_t*>(text);
  uint32_t o = 0, chars = 0;
  while (*t && chars < maxChars) {
    uint32_t n = 0, cp = 0;
    uint8_t b = t[0];
    // The first byte gives the length of the character. Stray continuation bytes, C0, C1 and
    // values above F4 match no case, so n stays 0 and the byte is invalid.
    if (b < 0x80)
      n = 1, cp = b;
    else if (b >= 0xC2 && b <= 0xDF)
      n = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF)
      n = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4)
      n = 4, cp = b & 0x07;
    bool valid = n > 0;
    // Each further byte adds six bits: C3 A9 starts with 3, and 3 * 64 + 41 gives 233, which is
    // U+00E9. The terminating zero fails the continuation test, so a text cut off within a
    // character is not read past its end.
    for (uint32_t i = 1; valid && i < n; ++i) {
      if ((t[i] & 0xC0) != 0x80)
        valid = false;
      else
        cp = (cp << 6) | (t[i] & 0x3F);
    }
    // Overlong three- and four-byte forms, surrogates and values above U+10FFFF are not UTF-8.
    if (valid && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                  (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      valid = false;
    const char* piece = valid ? reinterpret_cast<const char*>(t) : kReplacement;
    uint32_t len = valid ? n : 3;
    // Leaves room for the terminator and stops before a character that doesn't fit whole. With
    // size 4 and two bytes written, a two-byte character would need 5, so the text ends there.
    if (o + len + 1 > size) break;
    memcpy(out + o, piece, len);
    o += len;
    ++chars;
    // An invalid sequence is skipped by one byte only, so what follows gets its own chance: C3 41
    // gives the replacement and then the letter A.
    t += valid ? n : 1;
  }
  if (size) out[o] = 0;
  return o;
}

KerMess* PsPortDbStateMsgCreate(PsPort* p, int32_t state, int32_t attr, const char* text) {
  KerMess* m = PsPortMsgCreate(KER_MESS_ENUM_PS_PORT_DB_SET_STATE_REQ, &p->VirtAddr, 64);
  PS_S_PORT_DB_STATE st{state, attr};
  KerMessAddIe(&m, &st, IE_PS_PORT_DB_STATE, sizeof(st));
  if (text) {
    // Large enough for the longest text: 255 characters of four bytes and the terminator make
    // 1021.
    char clean[1024];
    uint32_t len = PsUtf8Clean(text, kStateInfoChars, clean, sizeof(clean));
    KerMessAddIe(&m, clean, IE_PS_PORT_STATE_DESC, len + 1);
  }
  // fetch_add returns the old value, hence the added 1. The mask keeps 29 bits, so the counter
  // stays positive as a signed integer and goes from 0x1FFFFFFF back to 0.
  uint32_t counter = (g_stateCounter.fetch_add(1, std::memory_order_relaxed) + 1) & 0x1FFFFFFFu;
  KerMessAddIe(&m, &counter, DBITF_IE_STATE_COUNTER, sizeof(counter));
  return m;
}

void PsStackOnPortMsg(PsStack* s, KerMess* m) {
  const PS_T_VIRT_ADDR* addr = nullptr;
  PsPort* p = PsStackFindPortByMsg(s, m, &addr);
  if (!addr) return;
  // Whatever the message type, an unknown address gets a port. If it is still without a stack at
  // the end, AfterPortMsg destroys it again.
  if (!p) p = s->PortOps->Create(s->Self, *addr);
  if (!p) return;
  switch (m->Id) {
    case KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND:
      OnNewConfig(p, m);
      break;
    case KER_MESS_ENUM_PS_PORT_STACK_LOGIN_IND: {
      // Set before the login is handled, because ApplyConfig later reads them; a login without the
      // IE clears the earlier ones.
      auto* props = static_cast<const uint32_t*>(PsMsgIe(m, IE_PS_PORT_PROPERTIES, 4));
      p->Properties = props ? *props : 0;
      if (s->KeepLoginInd) {
        DropMsg(&p->LoginInd);
        KerMessAddRef(m);
        p->LoginInd = m;
      }
      PsPortOnStackLogin(p, m->SrcHandle, MsgError(m), MsgText(m));
      p->Ops->AfterStackLogin(p);
      break;
    }
    case KER_MESS_ENUM_PS_PORT_STACK_LOGOUT_IND:
      // Runs before the HW state changes: StackStateChanged is called only in READY, and
      // PsPortOnStackLogout sets NULL. The error case below keeps the same order.
      p->Ops->OnStackLogout(p);
      PsPortOnStackLogout(p, MsgError(m), MsgText(m));
      break;
    case KER_MESS_ENUM_PS_PORT_STACK_ERROR_IND: {
      p->Ops->OnStackError(p);
      int32_t error = MsgError(m);
      // An error message without an error means that the stack has recovered.
      if (error == kErrNone)
        StackReady(p);
      else
        ErrorStop(p, error, MsgText(m));
      break;
    }
    case KER_MESS_ENUM_PS_PORT_STACK_CONFIG_CONF:
      p->Ops->OnStackConfigConf(p, m);
      break;
    case KER_MESS_ENUM_PS_PORT_STACK_START_CONF:
      p->Ops->OnStackStartConf(p, m);
      break;
    case KER_MESS_ENUM_PS_PORT_STACK_STOP_CONF:
      p->Ops->OnStackStopConf(p, m);
      break;
    default:
      break;
  }
  // Must stay last, since the operation may destroy the port.
  p->Ops->AfterPortMsg(p);
}
