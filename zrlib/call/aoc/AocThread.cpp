// The advice-of-charge thread (see the header): transactions, legs, call references, the start of
// charging, credit-exhausted clearing, the missed-call list and the relays.
#include "zrlib/call/aoc/AocThread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/aoc/AocDbTables.h"
#include "zrlib/call/aoc/AocRecord.h"
#include "zrlib/call/cc/CcCallAddress.h"
#include "zrlib/call/cc/CcTypes.h"
#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/call/ms/MsTypes.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/core/registries/KerRegistries.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/core/util/KerUtil.h"

namespace {

struct AocCon;

// One leg of a call. It owns its pulse timer and so cannot be copied; transactions hold legs
// through unique_ptr, so a plain pointer to a leg stays good while the list grows or the leg moves
// to another transaction.
struct AocDest {
  uint32_t DestHandle = 0;
  KER_T_UUID CallId{};
  int32_t Port = -1, User = -1, Station = -1;
  CP_S_CALL_ADDRESS Calling{}, Called{};
  // Events on an outgoing leg set these to 1 on the incoming leg, merely to mark the phase. Join
  // tests them for non-zero; they are no measure of time there.
  uint32_t AlertStart = 0, ActiveStart = 0;  // millisecond ticks, 0: not running
  uint32_t AlertingSecs = 0, CallSecs = 0;
  int32_t OwnRef = 0, ParentRef1 = 0, ParentRef2 = 0;
  uint32_t RefFlags = 0;  // bit 0 incoming leg of its transaction, bit 1 PR1IsCall, bit 2 PR2IsCall
  AocCon* Con = nullptr;
  int32_t CallStatus = AOC_E_CS_TYPE_NORMAL;
  uint32_t FwFromHandle = 0;
  bool FwFromValid = false;
  bool HasCause = false;
  IE_S_CAUSE Cause{};
  CC_S_DEST Service{};
  int32_t OrderNum = 0;
  // AOC_DEST_* bits. WRITTEN keeps a leg from being recorded twice, DEFERRED holds its record back
  // until the leg it was forwarded to ends, and CLEAR_SENT limits the clear event to one.
  uint32_t State = 0;
  int32_t LegType = AOC_E_CALL_LEG_TYPE_UNKNOWN;
  KerMessTimer* PulseTimer = nullptr;
  // The user carried over by Join from the replaced transaction's incoming leg; Activated falls
  // back on it when it looks for the user to charge in a transferred call. -1 means none.
  int32_t ChargedUser = -1;
  KER_T_UUID FwToId{}, FwFromId{};
  bool FwToValid = false, FwFromIdValid = false;
  CP_S_CALL_ADDRESS Origin{};
  bool HasOrigin = false;
  KER_T_TIME_STAMP TimeBuild = 0, TimeFakeAlert = 0, TimeAlert = 0, TimeActive = 0, TimeClearing = 0;
  std::vector<uint64_t> StackInfo;  // the last CP_IE_CALL_LEG_STACK_INFO, its 8-byte header first
  std::string PortCallLegId;

  AocDest() = default;
  AocDest(const AocDest&) = delete;
  AocDest& operator=(const AocDest&) = delete;
  // FinishLeg turns away the leg held as Incoming before it reaches its own stop, so that leg's
  // timer ends here.
  ~AocDest() { StopPulses(); }
  void StopPulses() {
    // The pointer is cleared after the destroy so that a later stop does not hand over the same
    // timer again; AocThreadCount also takes a set pointer to mean that the leg is pulsing.
    KerMessTimerDestroy(PulseTimer);
    PulseTimer = nullptr;
  }
};

// One transaction and the owner of its legs. Records are written only while Incoming is set, since
// FinishLeg returns at once without it.
struct AocCon {
  int32_t Tid = 0;
  std::unique_ptr<AocDest> Incoming;
  std::vector<std::unique_ptr<AocDest>> Dests;  // in the order the legs were created
  uint32_t Flags = 0;
  CC_S_DEST Service{};
  int32_t OrderNum = 0;
  int32_t CallRef = 0;
  // The handle waiting for AOC_TID_CREATED_RESP. It is answered when the call reference arrives
  // and then set to 0, so the answer goes out once.
  uint32_t Requester = 0;
  // The cause of the whole transaction, copied at release to those legs that have none of their
  // own.
  bool HasCause = false;
  IE_S_CAUSE Cause{};
  KerSubscribers* Subscribers = nullptr;  // the thread's, for the leg events

  // Expects no empty slots in Dests. FreeCon does empty them one by one, so code that runs under
  // FreeCon must test each slot itself, as BuildRecord does.
  AocDest* Leg(uint32_t handle) {
    if (Incoming && Incoming->DestHandle == handle) return Incoming.get();
    for (auto& d : Dests)
      if (d->DestHandle == handle) return d.get();
    return nullptr;
  }
};

}  // namespace

struct AocContext {
  std::unordered_map<int32_t, std::unique_ptr<AocCon>> Calls;  // by TID
  std::vector<uint32_t> Missed;                                // handles told of missed calls
  uint32_t Ready = 0;
  KerSubscribers* Subscribers = nullptr;
  // The starter's variable that receives this context's address; ThreadDestroy sets it back to
  // null. Null when nobody asked for it.
  AocContext** Published = nullptr;
};

namespace {

// The kernel hands the thread zeroed memory the size of a pointer; the context itself is an object.
struct AocSlot {
  AocContext* Ctx;
};

constexpr uint16_t kTraceNoTid = 133;

// A sender counts as remote when the message carries a message-bus object or its handle resolves
// to a remote object. No handle, or one that no longer resolves, counts as local.
bool SenderIsLocal(const KerMess* m) {
  if (m->MsgbObject != 0) return false;
  if (m->SrcHandle <= 0) return true;
  KerHandleObject* o = KerHandleLookup(m->SrcHandle);
  if (!o) return true;
  const bool remote = o->type == KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT;
  // The lookup's reference is given back here, so the type has to be read before this line.
  KerHandleUnref(o);
  return !remote;
}

// Leaves *out untouched when the element is not found. Callers rely on this to keep a leg's
// earlier value or a default set beforehand, such as the message count of 1.
bool ReadI32(KerMess* m, int32_t ie, int32_t* out) {
  const void* f = CcIeFindRecord(m, ie, sizeof(int32_t));
  if (!f) return false;
  memcpy(out, f, sizeof *out);
  return true;
}

// Tick 0 means "not running" in AlertStart and ActiveStart, so a clock reading of 0 becomes 1.
uint32_t NowTick() {
  const uint32_t t = KerNowMs();
  return t ? t : 1;
}

// The unsigned subtraction stays right when the 32-bit tick wraps around once. A started phase
// counts as at least one second: 400 ms gives 1, 2999 ms gives 2.
uint32_t SecondsSince(uint32_t start) {
  const uint32_t s = (NowTick() - start) / 1000;
  return s ? s : 1;
}

KerMess* TidMess(uint16_t id, int32_t tid) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, id, 512);
  KerMessAddIe(&m, &tid, CP_IE_TID, sizeof tid);
  return m;
}

// ---- legs ----

void UpdateLeg(AocDest* d, KerMess* m) {
  // Only elements present in the message change the leg, so the same routine fills a new leg and
  // refreshes an existing one.
  ReadI32(m, IE_PS_VIRT_ADDR, &d->Port);
  ReadI32(m, CC_IE_USER_ID, &d->User);
  ReadI32(m, CC_IE_STATION_ID, &d->Station);
  CP_S_CALL_ADDRESS a;
  if (CcMessReadCallAddress(m, CP_IE_CALLING_ADDRESS, &a)) CcCallAddressCopy(&d->Calling, &a);
  // When the message names a service, its called address is not taken over as the leg's called
  // number.
  if (!KerMessFindIe(m, CC_IE_SERVICE) && CcMessReadCallAddress(m, CP_IE_CALLED_ADDRESS, &a))
    CcCallAddressCopy(&d->Called, &a);
  ReadI32(m, AOC_IE_ORDER_NUM, &d->OrderNum);
  if (CcMessReadCallAddress(m, CP_IE_ORIGIN_ADDRESS, &a)) {
    CcCallAddressCopy(&d->Origin, &a);
    d->HasOrigin = true;
  }
  KerStrSlice id;
  if (KerMessFindStr(m, CP_IE_PORT_CALL_LEG_ID, &id)) d->PortCallLegId.assign(id.ptr, id.len);
  if (void* info = KerMessFindIe(m, CP_IE_CALL_LEG_STACK_INFO)) {
    // The element is saved with its 8-byte header, rounded up to whole 64-bit words to keep it
    // aligned: a length of 13 makes 21 bytes and so 3 words. LogLeg needs the header in front to
    // walk the children.
    const uint32_t bytes = 8 + uint32_t(KerIeHeader(info)->Len);
    d->StackInfo.assign((bytes + 7) / 8, 0);
    memcpy(d->StackInfo.data(), KerIeHeader(info), bytes);
  }
}

KER_T_TIME_STAMP StampNow() {
  KER_T_TIME_STAMP t = 0;
  KerClockNow(&t);
  return t;
}

// The first event of a kind fixes its time; 0 means that it has not happened yet.
void StampOnce(KER_T_TIME_STAMP* slot, KER_T_TIME_STAMP now) {
  if (!*slot) *slot = now;
}

void AddUuidChild(KerMess** m, void** c, int32_t id, const KER_T_UUID& uuid) {
  char text[KER_UUID_TEXT_LEN];
  KerUuidToText(&uuid, text);
  KerMessAddChildStr(m, c, id, text);
}

void AddUuid(KerMess** m, int32_t id, const KER_T_UUID& uuid) {
  KerMessAddUuidText(m, id, &uuid);
}

// AOC_FAKE_ALERT_IND, AOC_ALERT_IND, AOC_CLEAR_IND for a leg, built only while a thread subscribes.
void LegEvent(AocCon* con, const AocDest* d, uint16_t id) {
  if (!con->Subscribers || !KerSubscribersHas(con->Subscribers)) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, id, 1024);
  KerMessAddNodeId(&m);
  AddUuid(&m, AOC_IE_CALL_ID, d->CallId);
  CcCallAddressAppend(&m, &d->Calling, CP_IE_CALLING_ADDRESS);
  CcCallAddressAppend(&m, &d->Called, CP_IE_CALLED_ADDRESS);
  const AocDest* in = con->Incoming.get();
  if (in && !in->PortCallLegId.empty())
    KerMessAddStr(&m, AOC_IE_INITIAL_PORT_CALL_LEG_ID, in->PortCallLegId.c_str());
  // Every leg event of a call carries the incoming leg's build time; the leg's own time serves
  // only where there is no incoming leg.
  const KER_T_TIME_STAMP build = in ? in->TimeBuild : d->TimeBuild;
  KerMessAddIe(&m, &build, AOC_IE_INITIAL_TIME_BUILD, sizeof build);
  if (id == AOC_CLEAR_IND && d->HasCause) {
    const int32_t cause = int32_t(KerCtiCauseMap(&d->Cause));
    KerMessAddIe(&m, &cause, CTI_IE_CAUSE, sizeof cause);
  }
  KerSubscribersSend(con->Subscribers, m);
}

// One AOC_IE_LEG of the call log.
void LogLeg(KerMess** m, const AocDest& d) {
  void* c = KerMessAddIe(m, nullptr, AOC_IE_LEG, 0);
  AddUuidChild(m, &c, AOC_IE_CALL_ID, d.CallId);
  KerMessAddChildIe(m, &c, &d.LegType, AOC_IE_CALL_LEG_TYPE, sizeof d.LegType);
  if (d.FwFromIdValid) AddUuidChild(m, &c, AOC_IE_FORWADED_FROM_CALL_ID, d.FwFromId);
  if (d.FwToValid) AddUuidChild(m, &c, AOC_IE_FORWADED_TO_CALL_ID, d.FwToId);
  KerMessAddChildIe(m, &c, &d.User, CC_IE_USER_ID, sizeof d.User);
  KerMessAddChildIe(m, &c, &d.Station, CC_IE_STATION_ID, sizeof d.Station);
  KerMessAddChildIe(m, &c, &d.Port, IE_PS_VIRT_ADDR, sizeof d.Port);
  CcCallAddressAppendNested(m, &c, &d.Calling, CP_IE_CALLING_ADDRESS);
  CcCallAddressAppendNested(m, &c, &d.Called, CP_IE_CALLED_ADDRESS);
  if (d.HasOrigin) CcCallAddressAppendNested(m, &c, &d.Origin, CP_IE_ORIGIN_ADDRESS);
  KerMessAddChildIe(m, &c, &d.TimeBuild, AOC_IE_TIME_BUILD, sizeof d.TimeBuild);
  const std::pair<const KER_T_TIME_STAMP*, int32_t> times[] = {{&d.TimeFakeAlert, AOC_IE_TIME_FAKE_ALERT},
                                                               {&d.TimeAlert, AOC_IE_TIME_ALERT},
                                                               {&d.TimeActive, AOC_IE_TIME_ACTIVE},
                                                               {&d.TimeClearing, AOC_IE_TIME_CLEARING}};
  // A stamp of 0 is left out, so a missing time element tells the reader that the leg never
  // reached that phase.
  for (const auto& [t, id] : times)
    if (*t) KerMessAddChildIe(m, &c, t, id, sizeof *t);
  if (!d.PortCallLegId.empty()) KerMessAddChildStr(m, &c, CP_IE_PORT_CALL_LEG_ID, d.PortCallLegId.c_str());
  if (d.HasCause) {
    const int32_t cause = int32_t(KerCtiCauseMap(&d.Cause));
    KerMessAddChildIe(m, &c, &cause, CTI_IE_CAUSE, sizeof cause);
  }
  if (!d.StackInfo.empty()) {
    // Steps over the saved header, because the element functions take a pointer to the content and
    // find the header just before it. The children are then copied straight into the leg's
    // container.
    void* info = reinterpret_cast<uint8_t*>(const_cast<uint64_t*>(d.StackInfo.data())) + 8;
    for (void* f = KerIeFirstChild(info); f; f = KerIeNextChild(info, f))
      KerMessAddChildIe(m, &c, f, KerIeHeader(f)->Type, uint32_t(KerIeHeader(f)->Len));
  }
}

// Builds a leg from its creation message, or returns null when the message has no destination
// handle, as later events could not be matched to such a leg.
std::unique_ptr<AocDest> NewLeg(AocCon* con, KerMess* m, bool incoming) {
  int32_t handle;
  if (!ReadI32(m, CP_IE_DESTINATION_HANDLE, &handle)) return nullptr;
  auto d = std::make_unique<AocDest>();
  d->DestHandle = uint32_t(handle);
  d->Con = con;
  // Set before UpdateLeg, so that an order number in the message itself replaces the
  // transaction's.
  d->OrderNum = con->OrderNum;
  d->TimeBuild = StampNow();
  UpdateLeg(d.get(), m);
  KerUuidCreate(&d->CallId);
  if (incoming)
    d->LegType = AOC_E_CALL_LEG_TYPE_INCOMING;
  else
    d->LegType = KerMessFindIe(m, CC_IE_NO_PORT_CALLING_AOC) ? AOC_E_CALL_LEG_TYPE_MOBILITY
                                                             : AOC_E_CALL_LEG_TYPE_OUTGOING;
  if (const void* s = CcIeFindRecord(m, CC_IE_SERVICE, sizeof(CC_S_DEST)))
    memcpy(&d->Service, s, sizeof d->Service);
  else if (incoming)
    d->Service = con->Service;
  return d;
}

AocDest* AddOutgoing(AocCon* con, KerMess* m) {
  auto d = NewLeg(con, m, false);
  if (!d) return nullptr;
  con->Dests.push_back(std::move(d));
  return con->Dests.back().get();
}

// Declared ahead because BuildRecord and FinishLeg call each other: recording a forwarded leg
// first finishes the leg it came from.
void FinishLeg(AocCon* con, AocDest* d, KerMess* m);

constexpr int32_t kServiceReserveUser = 73;
constexpr int32_t kServiceCallBackInternal = 28;

// A side's Type and Port from a service destination; no service: the given type and the leg's port.
void SideKind(AOC_S_CALL_LEG* side, const CC_S_DEST& service, int32_t plainType, int32_t port) {
  switch (service.Type) {
    case 0:
      side->Type = plainType;
      side->Port = port;
      return;
    case CC_E_DEST_TYPE_SERVICE:
      side->Type = AOC_E_CALL_LEG_TYPE_SERVICE;
      break;
    case CC_E_DEST_TYPE_DISA:
      side->Type = AOC_E_CALL_LEG_TYPE_DISA;
      break;
    case CC_E_DEST_TYPE_CONTACT_CENTER:
      side->Type = AOC_E_CALL_LEG_TYPE_CONTACT_CENTER;
      break;
    default:
      side->Type = AOC_E_CALL_LEG_TYPE_UNKNOWN;
      side->Port = 0;
      return;
  }
  // For the three service kinds the record's Port holds the service's id, not a port number.
  side->Port = service.Id;
}

void SideFrom(AOC_S_CALL_LEG* side, const AocDest& x) {
  // The address texts are not copied: pInfo points into the leg, so the leg must live until the
  // record has been appended to its message. Type and Port are left for SideKind to fill.
  side->User = x.User < 0 ? -1 : x.User;
  side->Clip.Attr = x.Calling.Attr;
  side->Clip.pInfo = x.Calling.Info;
  side->Cpn.Attr = x.Called.Attr;
  side->Cpn.pInfo = x.Called.Info;
  side->NoNotify = (x.State & AOC_DEST_NO_NOTIFY) ? 1 : 0;
}

bool IsCallBackService(const AOC_S_CALL_LEG& side) {
  return side.Type == AOC_E_CALL_LEG_TYPE_SERVICE && side.Port == kServiceCallBackInternal;
}

// The record of a finished leg; a leg it was forwarded from is finished (and recorded) first.
void BuildRecord(AocCon* con, AocDest* l, AOCT_S_RECORD* r) {
  memset(r, 0, sizeof *r);
  r->EndOfCall = int32_t(time(nullptr));
  AocDest* in = con->Incoming.get();
  // For a forwarded leg the calling side of the record is the leg that forwarded it, not the
  // incoming leg.
  if (l->FwFromValid) {
    AocDest* q = nullptr;
    for (auto& d : con->Dests)
      if (d && d->DestHandle == l->FwFromHandle) q = d.get();
    if (q) {
      SideFrom(&r->Calling, *q);
      SideKind(&r->Calling, in ? in->Service : CC_S_DEST{}, AOC_E_CALL_LEG_TYPE_INCOMING, q->Port);
      // The forwarding leg is recorded with the talk time of the leg it led to, except when that
      // leg is the service kServiceReserveUser.
      if (!(l->Service.Type == CC_E_DEST_TYPE_SERVICE && l->Service.Id == kServiceReserveUser))
        q->CallSecs = l->CallSecs;
      // Without this, FinishLeg would measure the time again from ActiveStart and overwrite the
      // CallSecs just handed over.
      q->ActiveStart = 0;
      // FinishLeg would return without a record while DEFERRED is set. The call below may come
      // back here for q's own forwarder, so a chain of forwardings is recorded from its oldest leg
      // on.
      q->State &= ~AOC_DEST_DEFERRED;
      FinishLeg(con, q, nullptr);
      l->ParentRef1 = q->OwnRef;
    }
  } else if (in) {
    SideFrom(&r->Calling, *in);
    SideKind(&r->Calling, in->Service, in->LegType, in->Port);
  }
  SideFrom(&r->Called, *l);
  SideKind(&r->Called, l->Service, l->LegType, l->Port);
  r->CallStatus = l->CallStatus;
  r->CallReference = con->CallRef;
  r->ParentReference1 = l->ParentRef1;
  // Yes/no columns such as this one are written as -1 and 0, while RecvValid and DialValid use 1
  // and 0. RefFlags bit 1 feeds this column and bit 2 feeds PR2IsCall.
  r->PR1IsCall = (l->RefFlags & 2) ? -1 : 0;
  r->ParentReference2 = l->ParentRef2;
  r->PR2IsCall = (l->RefFlags & 4) ? -1 : 0;
  r->AlertingTime = AocRecordTime16(l->AlertingSecs);
  r->CallTime = AocRecordTime16(l->CallSecs);
  r->OrderNum = int16_t(l->OrderNum);
  r->PrivateCall = (con->Flags & AOC_CON_PRIVATE_CALL) ? -1 : 0;
  r->CauseValue = l->HasCause ? l->Cause.Value : 0;
  r->TakenOver = (l->State & AOC_DEST_TAKEN_OVER) ? -1 : 0;
  // A leg that was joined to another call counts as received only if it had talk time.
  r->RecvValid = r->Called.User != -1 && (!(l->State & AOC_DEST_JOINED) || r->CallTime != 0) ? 1 : 0;
  // A forwarded leg was not dialled by the calling side, so it does not count as a dialled call.
  r->DialValid = r->Calling.User != -1 && r->CallStatus != AOC_E_CS_TYPE_FORWARDED ? 1 : 0;
  if (IsCallBackService(r->Calling) || IsCallBackService(r->Called)) r->DialValid = r->RecvValid = 0;
  // Must stay after the tests above: a DISA caller counts as dialling even without a user, or when
  // the called side is the call-back service.
  if (r->Calling.Type == AOC_E_CALL_LEG_TYPE_DISA) r->DialValid = 1;
}

// The end of an outgoing leg: its cause, the pulses stopped, the times measured and its record sent
// to the module; a leg waiting for the one it was forwarded to is recorded with that one.
void FinishLeg(AocCon* con, AocDest* d, KerMess* m) {
  if (d == con->Incoming.get() || !con->Incoming) return;
  // Done before the test for WRITTEN, so that data arriving with a late clear message still
  // reaches the call log.
  if (m) UpdateLeg(d, m);
  if ((d->State & AOC_DEST_WRITTEN) || (con->Flags & AOC_CON_NO_ACCOUNT)) return;
  if (m) {
    if (const void* c = CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE))) {
      memcpy(&d->Cause, c, sizeof d->Cause);
      d->HasCause = true;
      // A leg that was only fake alerting gets its own cause value here, which sets it apart from
      // a leg that really rang and was not selected.
      if ((d->State & AOC_DEST_FAKE_ALERTING) && d->Cause.Value == CP_E_CAUSE_UNSELECTED_USER_CLEARING)
        d->Cause.Value = CP_E_CAUSE_FAKE_ALERTING_ACCEPTED_ELSEWHERE;
    }
  }
  // Stands before the test for DEFERRED: subscribers hear of the clearing at once, even when the
  // record has to wait.
  if (!(d->State & AOC_DEST_CLEAR_SENT)) {
    d->State |= AOC_DEST_CLEAR_SENT;
    LegEvent(con, d, AOC_CLEAR_IND);
  }
  if (d->State & AOC_DEST_DEFERRED) return;
  d->StopPulses();
  d->ChargedUser = -1;
  d->TimeClearing = StampNow();
  // Set before BuildRecord, which can call back into this function; a leg met a second time is
  // then turned away above.
  d->State |= AOC_DEST_WRITTEN;
  // A start tick of 0 means that the phase never ran or was already measured, as Activated and
  // Forwarded do for alerting; the stored seconds then stand.
  if (d->AlertStart) d->AlertingSecs = SecondsSince(d->AlertStart);
  if (d->ActiveStart) d->CallSecs = SecondsSince(d->ActiveStart);
  AOCT_S_RECORD record;
  BuildRecord(con, d, &record);
  int32_t tid = con->Tid;
  // A TID in the clear message takes precedence; otherwise the transaction's own remains in place.
  if (m) ReadI32(m, CP_IE_TID, &tid);
  KerMess* save = TidMess(AOC_SAVE_RECORD_REQ, tid);
  // Sending gives the message away, so only the path that does not send it has to release it.
  if (CcAocRecordAppend(&save, &record))
    KerPortSend(AOC_PORT_DB, save);
  else
    KerMessRelease(save);
}

// Takes ownership and records what is still open before the legs go. The order of the passes
// matters: a leg reached by forwarding must find its deferred forwarder still in Dests to give it
// the talk time. The second pass records deferred legs whose successor never did so.
void FreeCon(std::unique_ptr<AocCon> con) {
  // Legs not waiting for another first, then the deferred ones.
  for (int pass = 0; pass < 2; ++pass)
    for (auto& d : con->Dests) {
      if (!d || (pass == 0 && (d->State & AOC_DEST_DEFERRED))) continue;
      d->State &= ~AOC_DEST_DEFERRED;
      d->StopPulses();
      if (con->HasCause && !d->HasCause) {
        d->Cause = con->Cause;
        d->HasCause = true;
      }
      FinishLeg(con.get(), d.get(), nullptr);
      d.reset();
    }
}

// The call log of a released transaction: the incoming leg, then every leg, each finished first.
void CallLog(AocContext* ctx, AocCon* con) {
  if (AocDest* in = con->Incoming.get()) StampOnce(&in->TimeClearing, StampNow());
  // Only the log message depends on subscribers; the legs are finished and recorded either way.
  const bool wanted = KerSubscribersHas(ctx->Subscribers) != 0;
  KerMess* log = wanted ? KerMessNew(KER_MESS_GROUP_AOC, AOC_CALL_LOG_IND, 4096) : nullptr;
  if (log) KerMessAddNodeId(&log);
  if (log && con->Incoming) LogLeg(&log, *con->Incoming);
  for (auto& d : con->Dests) {
    if (con->HasCause && !d->HasCause) {
      d->Cause = con->Cause;
      d->HasCause = true;
    }
    // Finishing comes before LogLeg because it sets the leg's clearing time.
    if (!(d->State & AOC_DEST_WRITTEN)) FinishLeg(con, d.get(), nullptr);
    if (log) LogLeg(&log, *d);
  }
  if (log) KerSubscribersSend(ctx->Subscribers, log);
}

// ---- short messages ----

bool ChildI32(void* container, int32_t ie, int32_t* out) {
  void* f = KerIeFindChild(container, ie);
  // A missing or short element leaves *out as it was, so the -1 set by MessageSide stays as "no
  // user" or "no port".
  if (!f || KerIeHeader(f)->Len < int32_t(sizeof *out)) return false;
  memcpy(out, f, sizeof *out);
  return true;
}

// One side of a message record from its container; the texts are copied into the caller's slots.
void MessageSide(void* c, AOC_S_CALL_LEG* side, int32_t plainType, CP_S_CALL_ADDRESS* clip,
                 CP_S_CALL_ADDRESS* cpn) {
  side->User = -1;
  ChildI32(c, CC_IE_USER_ID, &side->User);
  void* dest = KerIeFindChild(c, CC_IE_DESTINATION_ID);
  if (dest && KerIeHeader(dest)->Len >= int32_t(sizeof(CC_S_DEST))) {
    CC_S_DEST service;
    memcpy(&service, dest, sizeof service);
    if (service.Type == 0) service.Type = -1;  // present but empty: not a plain port side
    SideKind(side, service, plainType, 0);
  } else {
    side->Type = plainType;
    side->Port = -1;
    ChildI32(c, IE_PS_VIRT_ADDR, &side->Port);
  }
  if (void* a = KerIeFindChild(c, CP_IE_CALLING_ADDRESS); a && CcIeReadCallAddress(a, clip)) {
    // Only a pointer goes into the record, so the caller's slot must outlive its use.
    side->Clip.Attr = clip->Attr;
    side->Clip.pInfo = clip->Info;
  }
  if (void* a = KerIeFindChild(c, CP_IE_CALLED_ADDRESS); a && CcIeReadCallAddress(a, cpn)) {
    side->Cpn.Attr = cpn->Attr;
    side->Cpn.pInfo = cpn->Info;
  }
}

// AOC_MESSAGE_REQ: n records of a short message (MS_IE_MSG_COUNT, 1 when absent, none when 0 or less).
void MessageRecord(KerMess* m) {
  void* src = KerMessFindIe(m, AOC_IE_MSG_SRC);
  void* dst = KerMessFindIe(m, AOC_IE_MSG_DST);
  // A record needs both sides; with either container missing, nothing is written.
  if (!src || !dst) return;
  int32_t count = 1;
  ReadI32(m, MS_IE_MSG_COUNT, &count);
  if (count <= 0) return;
  AOCT_S_RECORD r;
  memset(&r, 0, sizeof r);
  r.EndOfCall = int32_t(time(nullptr));
  r.CallStatus = AOC_E_CS_TYPE_MESSAGE;
  // The record's address pointers lead into these four slots, two per side, so they have to stay
  // in scope until the last append below.
  CP_S_CALL_ADDRESS texts[4];
  MessageSide(src, &r.Calling, AOC_E_CALL_LEG_TYPE_INCOMING, &texts[0], &texts[1]);
  MessageSide(dst, &r.Called, AOC_E_CALL_LEG_TYPE_OUTGOING, &texts[2], &texts[3]);
  for (int32_t i = 0; i < count; ++i) {
    // Built without TidMess because a short message belongs to no transaction. A count of 3 sends
    // three equal messages, each holding one record.
    KerMess* save = KerMessNew(KER_MESS_GROUP_AOC, AOC_SAVE_RECORD_REQ, 512);
    if (CcAocRecordAppend(&save, &r))
      KerPortSend(AOC_PORT_DB, save);
    else
      KerMessRelease(save);
  }
}

// ---- charging ----

void CountedRequest(uint16_t id, int32_t tid, uint32_t destHandle, int32_t port, int32_t user, uint32_t cc,
                    const char* called, int32_t dests) {
  KerMess* r = TidMess(id, tid);
  KerMessAddIe(&r, &destHandle, CP_IE_DESTINATION_HANDLE, sizeof destHandle);
  IE_S_AOC_TARIF_INFO info{};
  // The port question is sent with user -1; the user question fills in both fields.
  info.DestPortId = port;
  info.DestUserId = user;
  info.CCNbHandle = cc;
  // A number longer than the field is cut off, and the text is always terminated.
  snprintf(info.CalledAddress, sizeof info.CalledAddress, "%s", called);
  info.DestsCount = dests;
  KerMessAddIe(&r, &info, AOC_IE_TARIF_INFO, sizeof info);
  KerPortSend(AOC_PORT_DB, r);
}

// Ends the alerting phase, starts the talk time and asks the database module whether the port and
// the user are charged. Pulses begin only when a confirmation comes back to OnCall, whose
// destination handle picks the leg that gets the timer.
void Activated(AocCon* con, AocDest* a, KerMess* m) {
  const KER_T_TIME_STAMP now = StampNow();
  StampOnce(&a->TimeActive, now);
  if (con->Incoming) StampOnce(&con->Incoming->TimeActive, now);
  a->State &= ~AOC_DEST_FAKE_ALERTING;
  UpdateLeg(a, m);
  if (a->AlertStart) {
    a->AlertingSecs = SecondsSince(a->AlertStart);
    // Cleared so that FinishLeg keeps the alerting time measured here and does not count the talk
    // time into it.
    a->AlertStart = 0;
  }
  a->ActiveStart = NowTick();
  AocDest* in = con->Incoming.get();
  if (in) {
    in->AlertStart = 0;
    in->ActiveStart = 1;
  }
  const int32_t dests = int32_t(con->Dests.size());
  // No tariff is asked for messages, for legs without a port, for legs that are not plain outgoing
  // ones, or when the caller is itself connected to a service.
  if (a->CallStatus == AOC_E_CS_TYPE_MESSAGE || a->Port == -1 || a->LegType != AOC_E_CALL_LEG_TYPE_OUTGOING ||
      (in && in->Service.Type == CC_E_DEST_TYPE_SERVICE))
    return;
  CountedRequest(AOC_TARIF_IS_PORT_COUNTED_REQ, con->Tid, a->DestHandle, a->Port, -1, uint32_t(m->SrcHandle),
                 a->Called.Info, dests);
  if (!in || in->CallStatus == AOC_E_CS_TYPE_MESSAGE) return;
  const bool transferred = a->CallStatus == AOC_E_CS_TYPE_TRANSFERED;
  int32_t user = -1;
  if (in->LegType == AOC_E_CALL_LEG_TYPE_OUTGOING && transferred) {
    // For a transferred call the user is sought in this order: the user of the leg that forwarded
    // the remaining one, the user Join carried over, the remaining leg's own user, and last the
    // one carried on the activated leg.
    AocDest* from = in->FwFromValid ? con->Leg(in->FwFromHandle) : nullptr;
    user = from && from->User != -1 ? from->User : in->ChargedUser;
    if (user == -1) user = in->User;
    if (user == -1) user = a->ChargedUser;
  } else if (!transferred) {
    user = in->User;
  }
  // Two cases are charged to a user: an ordinary call from a known user, and a transferred call
  // whose remaining side was once an outgoing leg. Other combinations end with the port question
  // alone.
  const bool ask = (in->LegType == AOC_E_CALL_LEG_TYPE_INCOMING && !transferred && in->User != -1) ||
                   (in->LegType == AOC_E_CALL_LEG_TYPE_OUTGOING && transferred && user != -1);
  if (!ask) return;
  int32_t port = a->Port;
  // For a forwarded call the question names the port of the leg that forwarded it, or -1 when that
  // leg is no longer in the transaction.
  if (a->CallStatus == AOC_E_CS_TYPE_FORWARDED) {
    AocDest* from = a->FwFromValid ? con->Leg(a->FwFromHandle) : nullptr;
    port = from ? from->Port : -1;
  }
  // Sent with the incoming leg's handle, so the user's pulses run on that leg, beside the port's
  // pulses on the outgoing one.
  CountedRequest(AOC_TARIF_IS_USER_COUNTED_REQ, con->Tid, in->DestHandle, port, user, uint32_t(m->SrcHandle),
                 a->Called.Info, dests);
}

// A counted confirmation: the first pseudo-pulse at once, then one every 10 s to the module.
void StartPulses(AocCon* con, AocDest* k, KerMess* m) {
  const void* info = CcIeFindRecord(m, AOC_IE_TARIF_INFO, sizeof(IE_S_AOC_TARIF_INFO));
  if (!info) return;
  // A repeated confirmation replaces the running timer; two timers would charge the leg twice.
  k->StopPulses();
  KerMess* pulse = TidMess(AOC_TARIF_PSEUDO_IMPULS_IND, con->Tid);
  KerMessAddIe(&pulse, info, AOC_IE_TARIF_INFO, sizeof(IE_S_AOC_TARIF_INFO));
  // Copied before the mark for the first pulse is added, so the timer's message stays without it
  // and only this copy is charged as the first.
  KerMess* first = KerMessCopy(pulse);
  const int32_t one = 1;
  KerMessAddIe(&first, &one, AOC_IE_TARIF_IMPULS_FIRST, sizeof one);
  KerPortSend(AOC_PORT_DB, first);
  KerMessTimerSpec spec{};
  // AocTarif.cpp takes each pulse as kAocPulseSec seconds, so this period has to stay equal to it.
  spec.PeriodMs = kAocPulsePeriodMs;
  spec.Flags = KER_MESS_TIMER_PERIODIC | KER_MESS_TIMER_POST;
  spec.Owner = KerPortHandle(AOC_PORT_DB);
  spec.Message = pulse;
  k->PulseTimer = KerMessTimerCreate(&spec);
  if (k->PulseTimer) KerMessTimerStart(k->PulseTimer);
}

// Credit exhausted: every call with a leg on the spent credit object is cleared by call control.
void CreditExhausted(AocContext* ctx, KerMess* m) {
  for (void* f = KerMessFindIe(m, AOC_IE_CREDIT); f; f = KerMessFindNextIe(m, f, AOC_IE_CREDIT)) {
    if (KerIeHeader(f)->Len < int32_t(sizeof(AOCT_S_CREDIT))) continue;
    AOCT_S_CREDIT c;
    memcpy(&c, f, sizeof c);
    // -1 must be skipped because legs without a port or user hold -1 as well, and all of them
    // would match. Credits of stations and SIMs clear nothing here.
    if (c.ObjId == -1 || (c.ObjType != AOC_TARIF_OBJ_PORT && c.ObjType != AOC_TARIF_OBJ_USER)) continue;
    auto matches = [&](const AocDest& d) {
      return c.ObjType == AOC_TARIF_OBJ_PORT ? d.Port == c.ObjId : d.User == c.ObjId;
    };
    for (auto& [tid, con] : ctx->Calls) {
      // One request goes out per matching leg: user 5 on the incoming leg and on one outgoing leg
      // makes two. The incoming leg is compared by user only, never by port.
      int clears = 0;
      for (auto& d : con->Dests)
        if (matches(*d)) clears++;
      if (con->Incoming && c.ObjType == AOC_TARIF_OBJ_USER && con->Incoming->User == c.ObjId) clears++;
      for (int i = 0; i < clears; ++i) {
        KerMess* t = TidMess(AOC_TERMINATE_REQ, con->Tid);
        IE_S_CAUSE cause{};
        cause.Type = 0;
        cause.Value = CP_E_CAUSE_NO_CREDIT;
        KerMessAddIe(&t, &cause, CP_IE_CAUSE, sizeof cause);
        // The call is not touched here; its legs are finished when call control reports them
        // cleared or the transaction released.
        KerPortSend(AOC_PORT_CC, t);
      }
    }
  }
}

// ---- transactions ----

void Created(AocContext* ctx, int32_t tid, KerMess* m, uint32_t requester) {
  auto con = std::make_unique<AocCon>();
  con->Tid = tid;
  con->Subscribers = ctx->Subscribers;
  con->Requester = requester;
  // The reference arrives later as AOC_GET_CALL_REF_CONF, so CallRef is 0 until then.
  KerPortSend(AOC_PORT_DB, TidMess(AOC_GET_CALL_REF_REQ, tid));
  // Join passes no message and no requester: the new transaction starts without flags, and its
  // confirmation is answered to nobody.
  if (!m) {
    ctx->Calls[tid] = std::move(con);
    return;
  }
  if (const void* info = CcIeFindRecord(m, AOC_IE_INFO, sizeof(IE_S_AOC_INFO))) {
    IE_S_AOC_INFO i;
    memcpy(&i, info, sizeof i);
    // Only the low four bits are taken over from the message; the rest are dropped.
    con->Flags = uint32_t(i.Flags) & 0xF;
    con->OrderNum = i.OrderNum;
  }
  if (const void* s = CcIeFindRecord(m, CC_IE_SERVICE, sizeof(CC_S_DEST)))
    memcpy(&con->Service, s, sizeof con->Service);
  ctx->Calls[tid] = std::move(con);
}

// Adds the leg a call was forwarded to and ties it to the old one. Without forwarding data, or
// when the old leg is not found, the new leg stays as an ordinary outgoing leg.
void Forwarded(AocCon* con, KerMess* m) {
  AocDest* n = AddOutgoing(con, m);
  if (!n) return;
  const void* fw = CcIeFindRecord(m, AOC_IE_FW_INFO, sizeof(IE_S_AOC_FW_INFO));
  if (!fw) return;
  IE_S_AOC_FW_INFO info;
  memcpy(&info, fw, sizeof info);
  AocDest* o = nullptr;
  for (auto& d : con->Dests)
    if (d.get() != n && d->DestHandle == uint32_t(info.OldDestId)) o = d.get();
  if (!o) return;
  o->FwToId = n->CallId;
  o->FwToValid = true;
  n->FwFromId = o->CallId;
  n->FwFromIdValid = true;
  // In a bundle the new leg takes the old one's place: the old leg is marked as written so that it
  // gets no record, and the new one inherits its status and its own forwarder, if it had one.
  if (info.IsBundle) {
    o->State |= AOC_DEST_WRITTEN;
    n->CallStatus = o->CallStatus;
    n->FwFromHandle = o->FwFromHandle;
    n->ParentRef1 = o->ParentRef1;
    n->RefFlags = (n->RefFlags & ~2u) | (o->RefFlags & 2u);
    n->FwFromValid = o->FwFromValid;
    return;
  }
  n->CallStatus = AOC_E_CS_TYPE_FORWARDED;
  n->FwFromHandle = o->DestHandle;
  n->FwFromValid = true;
  n->ParentRef1 = o->OwnRef;
  // Moves the old leg's bit 0 (incoming) to bit 1 here, so PR1IsCall tells whether the parent
  // reference belongs to an incoming leg.
  n->RefFlags = (n->RefFlags & ~2u) | ((o->RefFlags & 1u) << 1);
  if (o->AlertStart) {
    // Ringing at the old destination ends with the forwarding, so its time is fixed now and not
    // when the deferred record is written.
    o->AlertingSecs = SecondsSince(o->AlertStart);
    o->AlertStart = 0;
  }
  o->State |= AOC_DEST_DEFERRED;
}

// Takes the leg with this handle out of a transaction (its incoming leg or one of its legs).
std::unique_ptr<AocDest> TakeLeg(AocCon* con, uint32_t handle) {
  if (con->Incoming && con->Incoming->DestHandle == handle) return std::move(con->Incoming);
  for (auto it = con->Dests.begin(); it != con->Dests.end(); ++it)
    if (*it && (*it)->DestHandle == handle) {
      // The leg is moved out before the erase, which would otherwise destroy it with its slot.
      std::unique_ptr<AocDest> d = std::move(*it);
      con->Dests.erase(it);
      return d;
    }
  return nullptr;
}

std::vector<IE_S_JOIN_LEG_INFO> JoinLegs(KerMess* m) {
  std::vector<IE_S_JOIN_LEG_INFO> out;
  for (void* f = KerMessFindIe(m, CP_IE_JOIN_LEG_INFO); f; f = KerMessFindNextIe(m, f, CP_IE_JOIN_LEG_INFO)) {
    if (KerIeHeader(f)->Len < int32_t(sizeof(IE_S_JOIN_LEG_INFO))) continue;
    IE_S_JOIN_LEG_INFO g;
    memcpy(&g, f, sizeof g);
    out.push_back(g);
  }
  return out;
}

bool IsTakeOverService(const CC_S_DEST& s) {
  return s.Type == CC_E_DEST_TYPE_SERVICE && s.Id >= 7 && s.Id <= 10;  // ASSUME_USER ... ASSUME_MY_GROUP
}

// Two transactions joined (a transfer or a take-over): P's legs and L's legs are recorded as they
// stand, P is replaced by a new transaction T under the same TID that holds the legs that remain.
void Join(AocContext* ctx, int32_t tid, KerMess* m) {
  int32_t otherTid;
  // A transaction cannot be joined to itself: it would be moved out of the table and then used as
  // the other side.
  if (!ReadI32(m, CP_IE_JOIN_TRANS_ID, &otherTid) || otherTid == tid) return;
  auto pit = ctx->Calls.find(tid);
  auto lit = ctx->Calls.find(otherTid);
  if (pit == ctx->Calls.end() || lit == ctx->Calls.end()) return;
  // Kept as a plain pointer because the insertion in Created may rehash the table, which
  // invalidates iterators but leaves the transaction where it is.
  AocCon* l = lit->second.get();
  std::unique_ptr<AocCon> p = std::move(pit->second);
  ctx->Calls.erase(pit);
  const bool noTransfer = ((p->Flags | l->Flags) & AOC_CON_NO_TRANSFER) != 0;

  bool takeOver = false;
  for (auto& d : p->Dests) {
    // Set before FinishLeg, as BuildRecord reads it to decide whether the leg counts as received.
    d->State |= AOC_DEST_JOINED;
    // Deferred legs are passed over here, since their record is written along with that of the leg
    // they were forwarded to.
    if (!(d->State & AOC_DEST_DEFERRED)) FinishLeg(p.get(), d.get(), nullptr);
    takeOver = IsTakeOverService(d->Service);
  }
  for (auto& d : l->Dests) {
    if (takeOver) {
      d->State = (d->State & ~AOC_DEST_JOINED) | AOC_DEST_TAKEN_OVER;
    } else {
      d->State = (d->State & ~AOC_DEST_TAKEN_OVER) | AOC_DEST_JOINED;
    }
    if (!(d->State & AOC_DEST_DEFERRED)) FinishLeg(l, d.get(), nullptr);
  }

  Created(ctx, tid, nullptr, 0);
  AocCon* t = ctx->Calls[tid].get();
  // The old reference serves until the database module's answer to the request in Created replaces
  // it.
  t->CallRef = p->CallRef;
  const std::vector<IE_S_JOIN_LEG_INFO> legs = JoinLegs(m);
  bool tookIncoming = false;
  for (const IE_S_JOIN_LEG_INFO& g : legs) {
    if (!(g.Flags & CP_E_JOIN_LEG_FLAGS_REMAIN) || g.TID != p->Tid) continue;
    // Has to be read before TakeLeg, which empties p->Incoming when that is the leg taken.
    tookIncoming = p->Incoming && p->Incoming->DestHandle == uint32_t(g.DestHandle);
    std::unique_ptr<AocDest> d = TakeLeg(p.get(), uint32_t(g.DestHandle));
    if (!d) break;
    d->State &= ~AOC_DEST_JOINED;
    if (g.Flags & CP_E_JOIN_LEG_FLAGS_NO_NOTIFY) d->State |= AOC_DEST_NO_NOTIFY;
    // When a side is marked as transferring its incoming leg, that side's incoming user and
    // private-call flag pass to the new call. If both sides are marked, P's values are set last
    // and win.
    if ((l->Flags & AOC_CON_TRANSFER_INCOMING) && l->Incoming) {
      d->User = l->Incoming->User;
      t->Flags = (t->Flags & ~AOC_CON_PRIVATE_CALL) | (l->Flags & AOC_CON_PRIVATE_CALL);
    }
    if ((p->Flags & AOC_CON_TRANSFER_INCOMING) && p->Incoming) {
      d->User = p->Incoming->User;
      t->Flags = (t->Flags & ~AOC_CON_PRIVATE_CALL) | (p->Flags & AOC_CON_PRIVATE_CALL);
    }
    // Applies only when the leg taken was an outgoing one; otherwise p->Incoming is empty by now.
    if (p->Incoming) d->ChargedUser = p->Incoming->User;
    d->Con = t;
    t->Incoming = std::move(d);
    break;
  }
  // If no leg of P remains, nothing is taken from L and the new transaction stays empty.
  if (AocDest* in = t->Incoming.get()) {
    for (const IE_S_JOIN_LEG_INFO& g : legs) {
      if (!(g.Flags & CP_E_JOIN_LEG_FLAGS_REMAIN) || g.TID != l->Tid) continue;
      std::unique_ptr<AocDest> d = TakeLeg(l, uint32_t(g.DestHandle));
      if (!d) continue;
      d->State &= ~AOC_DEST_JOINED;
      if (noTransfer) {
        d->ParentRef1 = d->ParentRef2 = 0;
        d->CallStatus = AOC_E_CS_TYPE_NORMAL;
      } else {
        d->CallStatus = AOC_E_CS_TYPE_TRANSFERED;
        const uint32_t own = d->RefFlags & 1u, theirs = in->RefFlags & 1u;
        // If P's incoming leg remained, the moved leg's own reference becomes the first parent,
        // otherwise the second. The bits follow: own = 1 and theirs = 0 give flag 2 in the first
        // case, so PR1IsCall is set and PR2IsCall is not.
        if (tookIncoming) {
          d->ParentRef1 = d->OwnRef;
          d->ParentRef2 = in->OwnRef;
          d->RefFlags = (d->RefFlags & ~6u) | (own << 1) | (theirs << 2);
        } else {
          d->ParentRef2 = d->OwnRef;
          d->ParentRef1 = in->OwnRef;
          d->RefFlags = (d->RefFlags & ~6u) | (own << 2) | (theirs << 1);
        }
      }
      // The leg was recorded above for its old call. Clearing WRITTEN and the counters lets it be
      // recorded once more for the new one.
      d->State &= ~(AOC_DEST_WRITTEN | AOC_DEST_DEFERRED);
      d->FwFromValid = false;
      d->CallSecs = d->AlertingSecs = 0;
      d->OwnRef = 0;
      d->Con = t;
      // Times start afresh at the join. Alerting on either side makes the new call alerting; it is
      // active only when both sides were.
      if (d->AlertStart || in->AlertStart) {
        d->AlertStart = NowTick();
        d->ActiveStart = 0;
      } else if (d->ActiveStart && in->ActiveStart) {
        d->ActiveStart = NowTick();
        d->AlertStart = 0;
      } else {
        d->AlertStart = d->ActiveStart = 0;
      }
      t->Dests.push_back(std::move(d));
    }
  }
  // The old transaction ends here with the legs that did not move. L stays in the table until its
  // own release arrives.
  FreeCon(std::move(p));
}

// Digits dialled after the call was set up: the caller's number grows (or is given), and so does the
// called number of every leg not yet recorded.
void MoreDigits(AocCon* con, KerMess* m) {
  CP_S_CALL_ADDRESS a;
  if (!CcMessReadCallAddress(m, CP_IE_CALLED_ADDRESS, &a)) return;
  if (AocDest* in = con->Incoming.get()) {
    if (in->Called.Info[0])
      CcCallAddressAppendDigits(&in->Called, a.Info);
    else
      CcCallAddressCopy(&in->Called, &a);
  }
  for (auto& d : con->Dests)
    if (!(d->State & AOC_DEST_WRITTEN)) CcCallAddressAppendDigits(&d->Called, a.Info);
}

// Handles every message tied to a transaction. Apart from AOC_TID_CREATED_IND, messages for an
// unknown TID are dropped, and a second creation of a known TID changes nothing.
void OnCall(AocContext* ctx, KerMess* m) {
  int32_t tid;
  if (!ReadI32(m, CP_IE_TID, &tid)) {
    KerTraceMess(kTraceNoTid, m, uint32_t(KerGetThreadHandle()));
    return;
  }
  if (tid == -1) return;
  auto it = ctx->Calls.find(tid);
  if (it == ctx->Calls.end()) {
    if (m->Id == AOC_TID_CREATED_IND) Created(ctx, tid, m, uint32_t(m->SrcHandle));
    return;
  }
  AocCon* con = it->second.get();
  int32_t handle = 0;
  const bool hasHandle = ReadI32(m, CP_IE_DESTINATION_HANDLE, &handle);
  AocDest* leg = hasHandle ? con->Leg(uint32_t(handle)) : nullptr;
  switch (m->Id) {
    case AOC_TID_RELEASED_IND: {
      if (const void* c = CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE))) {
        memcpy(&con->Cause, c, sizeof con->Cause);
        con->HasCause = true;
      }
      // Leaves the table first but stays alive in owned. The log has to come before FreeCon, which
      // destroys the legs it lists.
      std::unique_ptr<AocCon> owned = std::move(it->second);
      ctx->Calls.erase(it);
      CallLog(ctx, owned.get());
      FreeCon(std::move(owned));
      return;
    }
    case AOC_INCOMING_DESTINATION_CREATED_IND: {
      auto d = NewLeg(con, m, true);
      if (!d) return;
      // May still be 0 when the reference has not come yet; the handling of AOC_GET_CALL_REF_CONF
      // then fills it in.
      d->OwnRef = con->CallRef;
      d->RefFlags |= 1;
      con->Incoming = std::move(d);
      return;
    }
    case AOC_OUTGOING_DESTINATION_CREATED_IND:
      AddOutgoing(con, m);
      return;
    case AOC_OUTGOING_DESTINATION_FORWARDED_IND:
      Forwarded(con, m);
      return;
    case AOC_DESTINATION_INFO_IND:
      if (leg) UpdateLeg(leg, m);
      return;
    case AOC_INFO_IND:
      MoreDigits(con, m);
      return;
    case AOC_ACTIVE_INFO_IND: {
      CP_S_CALL_ADDRESS a;
      // Digits dialled during the call extend the number only on legs that lead to a service.
      if (leg && leg->Service.Type != 0 && CcMessReadCallAddress(m, CP_IE_CALLED_ADDRESS, &a))
        CcCallAddressAppendDigits(&leg->Called, a.Info);
      return;
    }
    case AOC_NOTIFY_IND: {
      CP_S_CALL_ADDRESS a;
      // The party that really answered replaces the outgoing leg's calling address, which SideFrom
      // writes as the Clip of the called side.
      if (leg && leg->LegType != AOC_E_CALL_LEG_TYPE_INCOMING &&
          CcMessReadCallAddress(m, CP_IE_CONNECTED_ADDRESS, &a))
        CcCallAddressCopy(&leg->Calling, &a);
      return;
    }
    case AOC_DESTINATION_ACTIVATED_IND:
      if (leg) Activated(con, leg, m);
      return;
    case AOC_DESTINATION_CLEARED_IND:
      if (leg) FinishLeg(con, leg, m);
      return;
    case AOC_DESTINATION_ALERTING_IND: {
      if (!leg) return;
      leg->State &= ~AOC_DEST_FAKE_ALERTING;
      // Repeated alerting messages neither restart the measured time nor send a second event.
      if (!leg->AlertStart) {
        leg->AlertStart = NowTick();
        if (con->Incoming) con->Incoming->AlertStart = 1;
        LegEvent(con, leg, AOC_ALERT_IND);
      }
      const KER_T_TIME_STAMP now = StampNow();
      StampOnce(&leg->TimeAlert, now);
      if (con->Incoming) StampOnce(&con->Incoming->TimeAlert, now);
      return;
    }
    case AOC_DESTINATION_FAKE_ALERTING_IND: {
      if (!leg) return;
      leg->State |= AOC_DEST_FAKE_ALERTING;
      const KER_T_TIME_STAMP now = StampNow();
      if (!leg->TimeFakeAlert) {
        leg->TimeFakeAlert = now;
        LegEvent(con, leg, AOC_FAKE_ALERT_IND);
      }
      if (con->Incoming) StampOnce(&con->Incoming->TimeFakeAlert, now);
      return;
    }
    case AOC_TRANSACTION_JOIN_IND:
      Join(ctx, tid, m);
      return;
    case AOC_GET_CALL_REF_CONF: {
      int32_t ref;
      if (!ReadI32(m, AOC_IE_CALL_REFERENCE, &ref)) return;
      con->CallRef = ref;
      // An incoming leg made before the reference came takes it; a leg that came in by a join keeps its own.
      if (con->Incoming && (con->Incoming->RefFlags & 1u) && con->Incoming->OwnRef == 0)
        con->Incoming->OwnRef = ref;
      // Nobody is waiting if the transaction came from a join or the creator was already answered.
      if (!con->Requester) return;
      KerMess* r = TidMess(AOC_TID_CREATED_RESP, tid);
      KerMessAddIe(&r, &ref, AOC_IE_CALL_REF, sizeof ref);
      KerMessSend(r, KER_T_HANDLE(con->Requester));
      con->Requester = 0;
      return;
    }
    case AOC_TARIF_IS_PORT_COUNTED_CONF:
    case AOC_TARIF_IS_USER_COUNTED_CONF:
      // A confirmation can come after the leg has ended; starting the timer then would go on
      // charging a call already recorded.
      if (leg && !(leg->State & AOC_DEST_WRITTEN)) StartPulses(con, leg, m);
      return;
    default:
      return;
  }
}

void OnSystem(AocContext* ctx, KerMess* m) {
  switch (m->Id) {
    case KER_MESS_ENUM_SYSTEM_THREAD_ENDED:
      // A thread that ended without unregistering is removed, so that no more missed calls are
      // sent to its handle.
      std::erase(ctx->Missed, uint32_t(m->SrcHandle));
      break;
    case KER_MESS_ENUM_SYSTEM_PORTS_FOUND:
      // The module is told this thread's handle once per connection; losing the port resets Ready,
      // so the next time it is found the notice goes out again.
      if (!ctx->Ready) {
        KerMess* r = KerMessNew(KER_MESS_GROUP_AOC, AOC_AOC_NB_READY_IND, 64);
        const uint32_t self = uint32_t(KerGetThreadHandle());
        KerMessAddIe(&r, &self, AOC_IE_REFERENCE, sizeof self);
        KerPortSend(AOC_PORT_DB, r);
        ctx->Ready = 1;
      }
      break;
    case KER_MESS_ENUM_SYSTEM_PORT_LOST:
      ctx->Ready = 0;
      break;
    default:
      break;
  }
}

void OnAoc(AocContext* ctx, KerMess* m) {
  switch (m->Id) {
    case AOC_MISSED_IND:
      // Every registered handle gets its own copy, because a sent message is given away.
      for (uint32_t h : ctx->Missed) KerMessSend(KerMessCopy(m), KER_T_HANDLE(h));
      return;
    case AOC_TARIFFICATION_IMPULS_IND:
      KerPortSend(AOC_PORT_CP, KerMessCopy(m));
      return;
    case AOC_MESSAGE_REQ:
      MessageRecord(m);
      return;
    default:
      break;
  }
  if (m->Id == AOC_REGISTER_MISSED_NOTIFY_REQ || m->Id == AOC_UNREGISTER_MISSED_NOTIFY_REQ ||
      m->Id == AOC_TARIF_LIMIT_EXCEEDED_SEC_IND || m->Id == AOC_TARIF_LIMIT_EXCEEDED_PRICE_IND) {
    // Registrations and exhausted-credit notices are accepted only from senders SenderIsLocal
    // takes as local; others are dropped without an answer.
    if (!SenderIsLocal(m)) return;
    const uint32_t sender = uint32_t(m->SrcHandle);
    if (m->Id == AOC_REGISTER_MISSED_NOTIFY_REQ) {
      // A handle is listed once however often it registers, so it gets each missed call only once.
      if (sender && std::find(ctx->Missed.begin(), ctx->Missed.end(), sender) == ctx->Missed.end())
        ctx->Missed.push_back(sender);
    } else if (m->Id == AOC_UNREGISTER_MISSED_NOTIFY_REQ) {
      std::erase(ctx->Missed, sender);
    } else {
      CreditExhausted(ctx, m);
    }
    return;
  }
  // Relies on the order of the message ids. A call event with an id above AOC_NOTIFY_IND must be
  // named here, or OnCall never sees it.
  if (m->Id <= AOC_NOTIFY_IND || m->Id == AOC_GET_CALL_REF_CONF || m->Id == AOC_TARIF_IS_PORT_COUNTED_CONF ||
      m->Id == AOC_TARIF_IS_USER_COUNTED_CONF)
    OnCall(ctx, m);
}

// ---- the thread ----

void ThreadCreate(void* context, void* init) {
  auto* ctx = new AocContext();
  static_cast<AocSlot*>(context)->Ctx = ctx;
  AocThreadInit start{nullptr};
  if (init) memcpy(&start, init, sizeof start);
  // The ports must exist before they are bound to their services below.
  KerPortsCreate(AOC_PORT_COUNT, 1);
  KerPortBind(AOC_PORT_DB, AOC_SERVICE_DB);
  KerPortBind(AOC_PORT_CC, AOC_SERVICE_CC);
  KerPortBind(AOC_PORT_CP, AOC_SERVICE_CP);
  KerServeTypeId(AOC_SERVICE_AOC, 1);
  KerSubscribersDesc sd{ctx, nullptr};
  ctx->Subscribers = KerSubscribersCreate(&sd);
  ctx->Published = start.Context;
  // Published last, when the subscriber list is in place.
  if (ctx->Published) *ctx->Published = ctx;
}

void ThreadDestroy(void* context) {
  AocContext* ctx = static_cast<AocSlot*>(context)->Ctx;
  if (!ctx) return;
  // Done while the subscriber list still exists, because finishing the open legs sends clear
  // events through it, along with their records to the database module.
  for (auto& [tid, con] : ctx->Calls) FreeCon(std::move(con));
  ctx->Calls.clear();
  KerSubscribersFree(ctx->Subscribers);
  // Reset before the delete, so that the starter's variable is not left pointing at freed memory.
  if (ctx->Published) *ctx->Published = nullptr;
  delete ctx;
  static_cast<AocSlot*>(context)->Ctx = nullptr;
}

int Handler(void* context, KerMess* m) {
  AocContext* ctx = static_cast<AocSlot*>(context)->Ctx;
  switch (m->Group) {
    case KER_MESS_GROUP_SYSTEM:
      OnSystem(ctx, m);
      // System messages also go to the kernel's default handling, whose result is returned.
      return KerSystemMessDefault(m);
    case KER_MESS_GROUP_CTI:
      // Subscriptions to the leg events and the call log arrive as messages of the CTI group.
      KerSubscribersUpdate(ctx->Subscribers, m);
      return 0;
    case KER_MESS_GROUP_AOC:
      OnAoc(ctx, m);
      return 0;
    default:
      return 0;
  }
}

}  // namespace

void AocThreadDescFill(KerThreadDesc* d, const AocThreadInit* init) {
  KerThreadDescInit(d);
  d->Name = "AOC";
  d->Kind = KerThreadKind_THREAD_LOOP;
  d->Create = ThreadCreate;
  d->Handler = Handler;
  d->Destroy = ThreadDestroy;
  d->ContextSize = [] { return uint32_t(sizeof(AocSlot)); };
  // Static because the descriptor keeps only a pointer to it. A caller's own init must likewise
  // live until the descriptor has been used.
  static const AocThreadInit kServer{nullptr};
  d->InitBlock = const_cast<AocThreadInit*>(init ? init : &kServer);
  d->InitLen = sizeof(AocThreadInit);
}

void AocThreadDescFillServer(KerThreadDesc* d) {
  AocThreadDescFill(d, nullptr);
}

KER_T_HANDLE AocThreadStart(const AocThreadInit* init) {
  KerThreadDesc d;
  AocThreadDescFill(&d, init);
  return KerThreadCreate(&d);
}

// Counts straight from the thread's tables without a lock, so the thread must not be handling
// messages meanwhile. Null, which is also what the published pointer holds after the thread's end,
// gives all zeros.
AocThreadCounts AocThreadCount(const AocContext* ctx) {
  AocThreadCounts c{};
  if (!ctx) return c;
  c.Calls = uint32_t(ctx->Calls.size());
  for (const auto& [tid, con] : ctx->Calls) {
    for (const AocDest* d : {con->Incoming.get()})
      if (d) {
        c.Legs++;
        // Incoming and outgoing legs count alike, so a call charged to both its port and its user
        // adds two here.
        if (d->PulseTimer) c.Pulsing++;
      }
    for (const auto& d : con->Dests) {
      c.Legs++;
      if (d->PulseTimer) c.Pulsing++;
    }
  }
  c.Missed = uint32_t(ctx->Missed.size());
  c.Ready = ctx->Ready;
  return c;
}
