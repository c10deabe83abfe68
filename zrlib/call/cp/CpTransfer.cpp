// Call transfer: two calls become one. The parties that stay are joined in the master's
// transaction, the transferring party's legs are cleared, and CC and the switch merge the two
// transactions (CPM_TRANSACTION_JOIN_REQ). An explicit transfer is asked for by a port naming two
// legs (CP_ECT_IND); an implicit one happens when a terminal holding two calls hangs up both within
// 500 ms. A port may only transfer legs it serves, itself or as the partner of one of its legs, and
// a party is joined only when the admission counts of the ports between it and the master allow.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zrlib/call/ccd/CcdTypes.h"  // the flags of the identification request
#include "zrlib/call/cp/CpInternal.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

using Chain = std::vector<CpCon*>;

constexpr uint32_t kImplicitWaitMs = 500;
// Stands in for the leg's own return timeout in an implicit transfer, when the waiting connection
// has destination info but no valid leg properties.
constexpr int32_t kDefaultReturnTimeoutMs = 20000;
// Services that may hold a call (Service {SERVICE, Id}); a partner may also be DISA or a contact
// centre.
constexpr int32_t kServiceHoldA = 13, kServiceHoldB = 41;

// One half of a transfer. CollectLegs sorts the legs into kept (parties that talk on) and cleared
// (legs of the transferring party). kept may be empty when the side's next destination is still to
// come, so test it before reading kept[0].
struct Side {
  CpCon* named;  // the connection the request named for this side
  int32_t flags;
  Chain kept, cleared;
};

// Returns 0 in every case, so a caller can trace the reason and fail in one statement. A
// connection that is not known is traced as -1.
int Refuse(const CpCon* a, const CpCon* b, int32_t reason) {
  if (KerTraceIsOn(KER_TRACE_ID_CP_TRANSFER_REASON)) {
    CP_TRANSFER_REASON_CONTENTS c{a ? int32_t(a->Cr) : -1, b ? int32_t(b->Cr) : -1,
                                  CP_E_TRANSFER_REASON(reason)};
    KerTraceWriteData(KER_TRACE_ID_CP_TRANSFER_REASON, &c, sizeof c);
  }
  return 0;
}

// Both tests are ranges over the numeric order of the connection states. A state inserted between
// the named bounds silently counts as in call, and CollectLegs would then keep its leg.
bool InCall(int32_t s) {
  return (s >= CP_E_CON_STATE_IN_CALL_ALERTING && s <= CP_E_CON_STATE_ACTIVE) ||
         (s >= CP_E_CON_STATE_WAIT_CFEC_DEST && s <= CP_E_CON_STATE_WAIT_FW_DEST_CLEARING);
}

// True for a leg whose party has not answered yet: an outgoing call up to alerting, or one waiting
// for a forwarding destination. The opposite party then has to wait instead of being switched
// through.
bool Offering(int32_t s) {
  return (s >= CP_E_CON_STATE_OUT_CALL_WAIT_MESSAGE && s <= CP_E_CON_STATE_OUT_CALL_ALERTING) ||
         s == CP_E_CON_STATE_WAIT_CFEC_DEST || s == CP_E_CON_STATE_WAIT_FW_DEST;
}

// Holds for a chain of exactly one leg; an empty chain or one of several legs gives false whatever
// its flags say.
bool ExpectsNextDest(const Chain& c) {
  return c.size() == 1 && (c[0]->ClearFlags & CP_CLEAR_EXPECT_NEXT_DEST);
}

bool OpAlerting(const CpCon* c) {
  return c->AlertFlags & CP_ALERT_OP_ALERTING;
}

// Without opponent the named leg's side is kept, with it the named leg is cleared and its partner
// kept. A leg with exactly one join leg is swapped for that partner and the flag flipped, so a
// conference is seen from its centre. Example: A is joined to B alone and named with the flag; x
// becomes B, opponent false, giving kept {B} and cleared {A}. Without the flag the result is kept
// {A}, cleared {B}. A named leg that has no partner and carries the flag leaves kept empty.
void CollectLegs(CpCtx* ctx, CpCon* x, bool opponent, Chain& kept, Chain& cleared) {
  if (x->JoinLegs.count == 1) {
    if (CpCon* p = CpConFind(ctx, CpConFirstJoinLeg(x)->Cr)) {
      x = p;
      opponent = !opponent;
    }
  }
  if (opponent) {
    cleared.push_back(x);
    for (CpJoinLeg* l = CpConFirstJoinLeg(x); l; l = CpConNextJoinLeg(x, l)) {
      CpCon* j = CpConFind(ctx, l->Cr);
      if (!j) continue;
      (j->Tid == x->Tid && InCall(j->State) ? kept : cleared).push_back(j);
    }
  } else if (InCall(x->State)) {
    kept.push_back(x);
    for (CpJoinLeg* l = CpConFirstJoinLeg(x); l; l = CpConNextJoinLeg(x, l))
      if (CpCon* j = CpConFind(ctx, l->Cr)) cleared.push_back(j);
  }
}

// The pair is being dissolved, so a media change still pending on the leg is answered with
// INVALID_STATE. Zeroing the field ensures the port gets this answer only once.
void SettleMediaChange(CpCon* c) {
  if (c->MediaChange == 0) return;
  KerMess* m = CpMessNew(KER_MESS_GROUP_CP, CP_MEDIA_CHANGE_ACK_REQ);
  CpAddU32(&m, CP_IE_CR, c->Cr);
  CpAddCause(&m, CP_E_CAUSE_INVALID_STATE);
  CpSendToPort(c, m);
  c->MediaChange = 0;
}

// Works in two strengths. With cause 0 the legs only lose their switching, pending media change
// and join legs and keep their state, which is how CpTransfer detaches the parties that stay. Any
// other cause also hangs the legs up. CP_CR_NONE leaves RedirectCr as it was.
void ClearLegs(const Chain& chain, int32_t cause, int32_t flags, uint32_t redirect) {
  for (CpCon* c : chain) {
    if (redirect != CP_CR_NONE) c->RedirectCr = redirect;
    CpConResetSwitching(c);
    SettleMediaChange(c);
    for (CpJoinLeg* l = CpConFirstJoinLeg(c); l;) l = CpConJoinLegRemove(c, l);
    if (cause == 0) continue;
    // The first ACTIVE leg ends the hanging up. Legs before it in the chain have been cleared
    // already, and those after it still lose their switching and join legs. cause is a by-value
    // parameter, so the caller's value does not change.
    if ((flags & CP_E_ECT_FLAGS_NO_CLEAR) && c->State == CP_E_CON_STATE_ACTIVE) {
      cause = 0;  // this leg and the rest of the chain stay
      continue;
    }
    c->Cause = IE_S_CAUSE{CP_E_CAUSE_TYPE_NONE, cause, {}};
    c->ClearFlags |= CP_CLEAR_CAUSE_VALID;
    // RELEASE skips the disconnect phase: the leg goes straight to RELEASE_REQ. Otherwise it is
    // sent a disconnect with the cause and waits in DISCONNECT_REQ.
    if (flags & CP_E_ECT_FLAGS_RELEASE) {
      CpConSetState(c, CP_E_CON_STATE_RELEASE_REQ);
      if (c->LegPropsValid) CpConMonitor(c, 0, 0);
      CpConSendToPortId(c, CP_RELEASE_REQ);
    } else {
      CpConSetDiscCause(c, cause);
      CpConSetState(c, CP_E_CON_STATE_DISCONNECT_REQ);
      CpConSendToPortId(c, CP_DISCONNECT_REQ);
    }
  }
}

uint32_t HandleOf(const CpCon* c) {
  return c->DestInfoValid ? c->DestInfo.DstHnd : c->DestHandle;
}

void AddJoinLegs(KerMess** slot, const Chain& chain, int32_t flags) {
  for (const CpCon* c : chain) {
    IE_S_JOIN_LEG_INFO leg{flags, int32_t(c->Tid), int32_t(c->Cr), int32_t(HandleOf(c))};
    KerMessAddIe(slot, &leg, CP_IE_JOIN_LEG_INFO, sizeof leg);
  }
}

// Has to run before JoinParties, which overwrites the Tid of the other side's parties; built
// later, the request could no longer name the transaction to be merged. Kept legs carry the REMAIN
// flag, cleared legs carry 0.
KerMess* JoinReqCreate(const Side& m, const Side& o) {
  CpCon* master = m.kept[0];
  KerMess* r = KerMessNew(KER_MESS_GROUP_CP, CPM_TRANSACTION_JOIN_REQ, 256);
  CpAddU32(&r, CP_IE_TID, m.named->Tid);
  CpAddU32(&r, CP_IE_JOIN_TRANS_ID, o.named->Tid);
  if (m.flags & CP_E_ECT_FLAGS_NO_NOTIFY) KerMessAddIe(&r, nullptr, CP_IE_USE_JOIN_CLIP, 0);
  int32_t flags = CP_E_JOIN_LEG_FLAGS_REMAIN;
  // The master's legs are marked INCOMING when the other side has no party yet, or when the master
  // is alerting or active and the other party is not active. Example: master ACTIVE and other
  // OUT_CALL_ALERTING gives REMAIN and INCOMING; with both ACTIVE it is REMAIN alone.
  bool answeringSide =
      master->State == CP_E_CON_STATE_IN_CALL_ALERTING || master->State == CP_E_CON_STATE_ACTIVE;
  if ((answeringSide && (o.kept.empty() || o.kept[0]->State != CP_E_CON_STATE_ACTIVE)) || o.kept.empty())
    flags |= CP_E_JOIN_LEG_FLAGS_INCOMING;
  if (m.flags & CP_E_ECT_FLAGS_NO_NOTIFY) flags |= CP_E_JOIN_LEG_FLAGS_NO_NOTIFY;
  AddJoinLegs(&r, m.kept, flags);
  AddJoinLegs(&r, o.kept, CP_E_JOIN_LEG_FLAGS_REMAIN);
  AddJoinLegs(&r, m.cleared, 0);
  AddJoinLegs(&r, o.cleared, 0);
  return r;
}

void SendCrToPort(CpCon* c, uint16_t id) {
  KerMess* m = CpMessNew(KER_MESS_GROUP_CP, id);
  CpAddU32(&m, CP_IE_CR, c->Cr);
  CpSendToPort(c, m);
}

// The state stays ACTIVE while the opposite party rings, so the difference lives in this flag
// alone. The port is told only if it logged in with ACTIVE_ALERT, the monitor is told in both
// cases.
void SetOpAlerting(CpCon* c, bool on) {
  if (on)
    c->AlertFlags |= CP_ALERT_OP_ALERTING;
  else
    c->AlertFlags &= ~CP_ALERT_OP_ALERTING;
  if (c->LoginParams & CP_E_LOGIN_PARAMS_ACTIVE_ALERT)
    SendCrToPort(c, on ? CP_OP_ALERTING_REQ : CP_OP_NOT_ALERTING_REQ);
  CpConMonitorOnStateChange(c);
}

void SendConnect(CpCon* c) {
  KerMess* m = CpMessNew(KER_MESS_GROUP_CP, CP_CONNECT_REQ);
  CpAddU32(&m, CP_IE_CR, c->Cr);
  if (c->ToneHoldValid) KerMessAddIe(&m, &c->ToneHold, CP_IE_TONE_HOLD_ENABLE, sizeof c->ToneHold);
  if (c->MonitorEnableValid)
    KerMessAddIe(&m, &c->MonitorEnable, CP_IE_MONITOR_ENABLE, sizeof c->MonitorEnable);
  CpConAppendCallLegInfo(&m, c, 0);
  CpSendToPort(c, m);
}

// True for a leg whose caller has not been given an answer: an incoming call not yet connected, or
// an active leg still marked as hearing the opposite party ring.
bool AnswersNow(const CpCon* c) {
  return c->State == CP_E_CON_STATE_IN_CALL_PROCEEDING || c->State == CP_E_CON_STATE_IN_CALL_ALERTING ||
         (c->State == CP_E_CON_STATE_ACTIVE && OpAlerting(c));
}

// The leg that still had to answer its caller does so now, and its pair is switched through (or
// its partner held).
void Answer(CpCon* c) {
  // An active leg was connected earlier, so only its alerting mark is taken back. An incoming leg
  // gets the connect request and moves to CONNECTING, not straight to ACTIVE.
  if (c->State == CP_E_CON_STATE_ACTIVE) {
    SetOpAlerting(c, false);
  } else {
    SendConnect(c);
    CpConSetState(c, CP_E_CON_STATE_IN_CALL_CONNECTING);
  }
  // Clearing the old pairs took the through-connection marking off every kept leg: the new pair
  // is marked again, or its channels would never be connected.
  if (c->Held)
    CpConOpHoldPartner(c);
  else
    CpConSetThroughConnect(c);
  CpConSetProgress(c, -1, CP_POS_NONE);
}

// Brings a leg of an answered pair to rest. One that is just connecting gets a connect
// confirmation posted, so the ordinary handling finishes it; legs already active or still waiting
// for a destination are left alone; the others become ACTIVE here and drop their hold address.
void Settle(CpCon* c) {
  switch (c->State) {
    case CP_E_CON_STATE_OUT_CALL_CONNECTING:
      CpPostCpi(CPI_CONNECT_CONF, c->Cr, c->Cr, nullptr, nullptr);
      return;
    case CP_E_CON_STATE_OUT_CALL_WAIT_MESSAGE:
    case CP_E_CON_STATE_OUT_CALL_INIT:
    case CP_E_CON_STATE_ACTIVE:
    case CP_E_CON_STATE_WAIT_CFEC_DEST:
      return;
    default:
      CpConSetState(c, CP_E_CON_STATE_ACTIVE);
      free(c->HoldAddress);
      c->HoldAddress = nullptr;
  }
}

// Moves the address instead of copying it: the donor's pointer is nulled so that the block has one
// owner and is freed once. Only the first donor is looked at, and without an address there w keeps
// its own.
void TakeHoldAddress(CpCon* w, const Chain& donors) {
  if (donors.empty() || !donors[0]->HoldAddress) return;
  free(w->HoldAddress);
  w->HoldAddress = donors[0]->HoldAddress;
  donors[0]->HoldAddress = nullptr;
}

// Leaves w waiting for an opposite party that still rings or is yet to be named. A station of 0 or
// more also starts the return timer: station 12 with timeout 20000 runs 20 s, a negative timeout
// counts as 0. With station -1 neither timer nor hold address is touched.
void WaitForOther(CpCon* w, const Chain& r, bool alerting, const Side& m, const Side& o, int32_t station,
                  int32_t timeoutMs) {
  if (station >= 0) {
    CpConCtfwTimerStart(w, uint32_t(timeoutMs > 0 ? timeoutMs : 0));
    w->CtfwStation = station;
    free(w->HoldAddress);
    w->HoldAddress = nullptr;
    // The later call wins: an address from o.cleared replaces one taken from m.cleared. The called
    // number of r's first leg is used only when neither side gave one.
    TakeHoldAddress(w, m.cleared);
    TakeHoldAddress(w, o.cleared);
    if (!w->HoldAddress && !r.empty() && r[0]->CalledValid) {
      w->HoldAddress = static_cast<CP_S_CALL_ADDRESS*>(malloc(sizeof(CP_S_CALL_ADDRESS)));
      *w->HoldAddress = CcHeldAddressGet(&r[0]->Called);
    }
  }
  // The expectation of a next destination belonged to the transferring leg, which is now cleared,
  // so w inherits it. The old bits are removed first; if both sides expect one, the queue bit of
  // the second side stands.
  w->ClearFlags &= ~CP_CLEAR_EXPECT_NEXT_DEST;
  w->ToneFlags &= ~CP_TONE_NEXT_DEST_HAS_QUEUE;
  for (const Chain* c : {&m.cleared, &o.cleared}) {
    if (!ExpectsNextDest(*c)) continue;
    w->ClearFlags |= CP_CLEAR_EXPECT_NEXT_DEST | CP_CLEAR_NEXT_DEST_TO_ASK;
    w->ToneFlags =
        (w->ToneFlags & ~CP_TONE_NEXT_DEST_HAS_QUEUE) | ((*c)[0]->ToneFlags & CP_TONE_NEXT_DEST_HAS_QUEUE);
  }
  // Testing the mark first keeps a port that already knows of the alerting from being told again.
  if (w->State == CP_E_CON_STATE_ACTIVE && !OpAlerting(w)) SetOpAlerting(w, true);
  if (alerting)
    CpConPlayAlertTone(w);
  else
    CpConUpdateSwitching(w);
}

// Asks CC what n is to be shown about its new partner p. With p null the request describes n alone
// and PendingIdentify is not raised.
void IdentifyReq(uint16_t id, CpCon* n, const CpCon* p) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, id, 512);
  CC_S_ADR adr{n->Cr, n->Tid};
  KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
  CpAddU32(&m, IE_PS_VIRT_ADDR, uint32_t(n->Port));
  if (n->DestInfoValid) {
    CpAddU32(&m, CP_IE_DESTINATION_HANDLE, n->DestInfo.DstHnd);
    if (n->DestInfo.Station != -1) CpAddU32(&m, CC_IE_STATION_ID, uint32_t(n->DestInfo.Station));
  }
  if (p) {
    // A ring pattern matters only while n's own call is still being offered, so it is asked for in
    // the outgoing states before the answer.
    if ((n->State >= CP_E_CON_STATE_OUT_CALL_WAIT_MESSAGE && n->State <= CP_E_CON_STATE_OUT_CALL_ALERTING) ||
        n->State == CP_E_CON_STATE_WAIT_CFEC_DEST)
      KerMessAddIe(&m, nullptr, CP_IE_WANT_RING_PATTERN, 0);
    if (p->DestInfoValid) KerMessAddIe(&m, &p->DestInfo, CC_IE_DEST_INFO, sizeof p->DestInfo);
    if (p->LegProps.Identify) KerMessAddIe(&m, nullptr, CP_IE_WANT_IDENTIFY, 0);
    // The party behind an incoming leg is its caller, the one behind an outgoing leg is the number
    // that was called. Both are sent as a calling address, so for a called number the restriction
    // from ClirEnabled has to be written into the attributes here.
    if (p->Incoming && p->CallingValid) {
      CP_S_CALL_ADDRESS calling = CcHeldAddressGet(&p->Calling);
      CpAppendCallingAddress(&m, &calling);
    } else if (!p->Incoming && p->CalledValid) {
      CP_S_CALL_ADDRESS called = CcHeldAddressGet(&p->Called);
      CP_CALL_ADDRESS_ATTR* attr = CpAppendCallingAddress(&m, &called);
      if (attr && p->LegProps.ClirEnabled) {
        attr->Presentation = CP_E_PRESENTATION_IND_RESTRICTED;
        attr->Screening = CP_E_SCREENING_IND_USER_NOT_SCREENED;
      }
    }
    n->PendingIdentify++;
  }
  CpSendToCc(m);
}

// Only a single party can be shown to the other side. For an empty chain, a conference or a party
// without valid leg properties nothing is sent.
void Identify(const Chain& party, const Chain& chain) {
  if (party.size() != 1 || !party[0]->LegPropsValid) return;
  for (CpCon* n : chain) IdentifyReq(CCD_GET_IDENTIFY_NUM_REQ, n, party[0]);
}

void IdentifyNoOpponent(const Chain& chain) {
  for (CpCon* n : chain) IdentifyReq(CCD_GET_NO_OPONENT_IDENTIFY_REQ, n, nullptr);
}

// Used instead of an identification when the transfer asked for NO_NOTIFY. Legs without a port
// thread have no one to inform and are skipped.
void NotifyLegs(const Chain& chain) {
  for (CpCon* n : chain) {
    if (!n->PortThread) continue;
    KerMess* m = CpMessNew(KER_MESS_GROUP_CP, CP_NOTIFY_REQ);
    CpAddU32(&m, CP_IE_CR, n->Cr);
    CpConAppendCallLegInfo(&m, n, 0);
    CpSendToPort(n, m);
  }
}

// The other side's parties move into the master's transaction; each is joined to the master only
// when the ports between them admit one more call, else it is cleared and leaves the chain. False
// when parties were refused, none was admitted and the master expects no next destination: the
// master then has no one left to talk to.
bool JoinParties(CpCtx* ctx, CpCon* master, Chain& kept) {
  size_t refused = 0;
  for (auto it = kept.begin(); it != kept.end();) {
    CpCon* n = *it;
    // The master owns the merged transaction, so a joining party gives up its owner mark. The
    // detach must name the old Tid and therefore comes before the assignment.
    n->TidFlags &= ~CP_TID_OWNER;
    CpSendTidToCcAndSw(CPM_TRANSACTION_DETACH_REQ, n->Tid);
    CpSendTidToCcAndSw(CPM_TRANSACTION_ATTACH_REQ, master->Tid);
    n->Tid = master->Tid;
    // The admission entry has to carry the new transaction before CpCacAdmit is asked about that
    // transaction.
    CpCacEntrySetKey(ctx, &n->CacEntry, master->Tid, 0);
    if (CpCacAdmit(ctx, master->Tid, master->Port, n->Port)) {
      CpConJoinLegAdd(master, n->Cr, 1);
      CpConJoinLegAdd(n, master->Cr, 1);
      ++it;
      continue;
    }
    // Join legs are added only after admission, so a refused party was never linked to the master.
    // erase returns the next element, which is why the iterator is advanced only in the admitted
    // branch.
    ClearLegs(Chain{n}, CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL, 0, master->Cr);
    it = kept.erase(it);
    refused++;
  }
  // Example: two parties both refused and no next destination expected gives false; one of two
  // refused gives true. A chain that was empty from the start has refused 0 and gives true.
  return !(refused > 0 && kept.empty() && !(master->ClearFlags & CP_CLEAR_EXPECT_NEXT_DEST));
}

// Step 3 of a transfer: which side keeps its party as the master (0 or 1), or -1 with the reason.
int ChooseMaster(Side s[2], int32_t* reason) {
  Chain &k1 = s[0].kept, &k2 = s[1].kept;
  if (k1.empty() && k2.empty()) {
    *reason = CP_E_TRANSFER_REASON_BOTH_NULL;
    return -1;
  }
  // With one side empty the other becomes master, but only if the empty side's single cleared leg
  // still expects a destination. Otherwise no party would ever follow.
  if (k1.empty() || k2.empty()) {
    int master = k1.empty() ? 1 : 0;
    if (!ExpectsNextDest(s[1 - master].cleared)) {
      *reason = CP_E_TRANSFER_REASON_EXPECTING_NEXT_DEST_FAILED;
      return -1;
    }
    return master;
  }
  if (k1.size() > 1 && k2.size() > 1) {
    *reason = CP_E_TRANSFER_REASON_MULTIPOINT_TO_MULTIPOINT;
    return -1;
  }
  int32_t s1 = k1[0]->State, s2 = k2[0]->State;
  bool a1 = s1 == CP_E_CON_STATE_ACTIVE, a2 = s2 == CP_E_CON_STATE_ACTIVE;
  int master;
  if (a1 && a2) {
    bool anyOwner1 = false;
    for (CpCon* c : k1) anyOwner1 = anyOwner1 || (c->TidFlags & CP_TID_OWNER);
    // With both sides active the first is master by default. The second takes over if it has a
    // single party and the first is a conference, or if its party owns its transaction and no
    // party of the first does. Example: three parties against one gives 1, one against three gives
    // 0.
    master = k2.size() == 1 && (k1.size() > 1 || ((k2[0]->TidFlags & CP_TID_OWNER) && !anyOwner1)) ? 1 : 0;
  } else if (a1 || a2) {
    master = a1 ? 0 : 1;
  } else if (s1 == CP_E_CON_STATE_IN_CALL_ALERTING) {
    // A master that is itself still ringing needs an opposite party that is being called. A single
    // party in any other state is refused, while a conference is let through.
    if (k2.size() == 1 && !Offering(s2)) {
      *reason = CP_E_TRANSFER_REASON_NO_ALERTING1;
      return -1;
    }
    master = 0;
  } else if (s2 == CP_E_CON_STATE_IN_CALL_ALERTING) {
    if (k1.size() == 1 && !Offering(s1)) {
      *reason = CP_E_TRANSFER_REASON_NO_ALERTING2;
      return -1;
    }
    master = 1;
  } else {
    *reason = CP_E_TRANSFER_REASON_NOONE_ACTIVE;
    return -1;
  }
  // JoinParties links every party of the other side to one master, so where both sides have
  // parties the conference must be the other side. Example: three active parties against one in
  // OUT_CALL_ALERTING first gives 0 and is turned to 1 here.
  if (s[master].kept.size() > 1) master = 1 - master;
  return master;
}

// Hands the alert tones stored with the single cleared leg to the kept party that may hear them,
// looking at the master's side first for both roles.
void AlertTones(const Side& m, const Side& o) {
  auto qualifies = [](const Chain& k, const Chain& c) {
    return !k.empty() &&
           (k[0]->State == CP_E_CON_STATE_IN_CALL_ALERTING || k[0]->State == CP_E_CON_STATE_ACTIVE) &&
           c.size() <= 1;
  };
  CpCon* a = qualifies(m.kept, m.cleared) ? m.kept[0] : qualifies(o.kept, o.cleared) ? o.kept[0] : nullptr;
  const Chain& donor = m.cleared.size() == 1 ? m.cleared : o.cleared;
  if (!a || donor.size() != 1 || !donor[0]->AlertTonesMess) return;
  auto* tones = static_cast<const IE_S_CC_ALERT_TONES*>(
      CcIeFindRecord(donor[0]->AlertTonesMess, CC_IE_ALERT_TONES, sizeof(IE_S_CC_ALERT_TONES)));
  if (!tones) return;
  // An entry of -1 means no tone given and leaves the party's own value. Tones {-1, 5, -1} change
  // only the second one.
  for (int i = 0; i < 3; i++)
    if (tones->Tones[i] != -1) a->LegProps.ProgressInfo.AlertTones[i] = int16_t(tones->Tones[i]);
  if (a != donor[0]) {
    KerMessRelease(a->AlertTonesMess);
    a->AlertTonesMess = donor[0]->AlertTonesMess;
    donor[0]->AlertTonesMess = nullptr;
  }
}

// Whether the sender of a transfer request serves the leg (its port thread) or the leg's partner.
bool Serves(KER_T_HANDLE sender, CpCon* c) {
  if (c->PortThread == sender) return true;
  CpCon* p = CpConPartner(c);
  return p && p->PortThread == sender;
}

// Walks the leg elements of the request, from the start when after is null, else behind it.
// Elements shorter than the structure are skipped so that no field is read past their end. at is
// written only on success.
const IE_S_ECT_LEG_ID* NextLegId(KerMess* m, void* after, void** at) {
  for (void* ie = after ? KerMessFindNextIe(m, after, CP_IE_ECT_LEG_ID) : KerMessFindIe(m, CP_IE_ECT_LEG_ID);
       ie; ie = KerMessFindNextIe(m, ie, CP_IE_ECT_LEG_ID)) {
    if (uint32_t(KerIeHeader(ie)->Len) < sizeof(IE_S_ECT_LEG_ID)) continue;
    *at = ie;
    return static_cast<const IE_S_ECT_LEG_ID*>(ie);
  }
  return nullptr;
}

// The return station and timeout of a side asking for TRANSFER_RETURN.
void ReturnOf(CpCon* x, int32_t flags, int32_t* station, int32_t* timeoutMs) {
  if (!(flags & CP_E_ECT_FLAGS_TRANSFER_RETURN)) return;
  // The return station belongs to the transferring party: with OPONENT that is the named leg,
  // otherwise its partner. If nothing valid is found the outputs keep the caller's defaults.
  CpCon* r = (flags & CP_E_ECT_FLAGS_OPONENT) ? x : CpConPartner(x);
  if (r && r->DestInfoValid && r->LegPropsValid) {
    *station = r->DestInfo.Station;
    *timeoutMs = r->LegProps.TransReturnTimeout;
  }
}

bool HoldCapable(const CC_S_DEST& s, bool partner) {
  if (s.Type == CC_E_DEST_TYPE_DEFAULT) return true;
  if (s.Type == CC_E_DEST_TYPE_SERVICE) return s.Id == kServiceHoldA || s.Id == kServiceHoldB;
  return partner && (s.Type == CC_E_DEST_TYPE_DISA || s.Type == CC_E_DEST_TYPE_CONTACT_CENTER);
}

}  // namespace

// The returned attributes lie in the message and can still be changed by the caller, as
// IdentifyReq does to restrict the number; IdentifyReq allows for null.
CP_CALL_ADDRESS_ATTR* CpAppendCallingAddress(KerMess** slot, const CP_S_CALL_ADDRESS* address) {
  return static_cast<CP_CALL_ADDRESS_ATTR*>(CcCallAddressAppend(slot, address, CP_IE_CALLING_ADDRESS));
}

// Restarts the timer: a running one is destroyed first, so a leg has at most one. A leg without
// valid leg properties gets none.
void CpConCtfwTimerStart(CpCon* con, uint32_t ms) {
  if (!con->LegPropsValid) return;
  KerMessTimerDestroy(con->CtfwTimer);
  CpConTimerStart(con, &con->CtfwTimer, CPI_CTFW_TIMER_IND, ms);
}

// The answer goes to the sender of the request, which need not be the leg's own port thread, and
// repeats its reference element. The transfer runs first, so its messages to the ports are sent
// before the answer.
void CpConOnEctInd(CpCon* con, KerMess* m) {
  int done = CpEctParse(con->Ctx, con, m);
  KerMess* r = CpMessNew(KER_MESS_GROUP_CP, done ? CP_ECT_ACCEPT_RESP : CP_ECT_REJECT_RESP);
  CpAddU32(&r, CP_IE_CR, con->Cr);
  KerMessAddIeCopy(&r, KerMessFindIe(m, IE_REFERENCE));
  KerMessSend(r, m->SrcHandle);
}

int CpEctParse(CpCtx* ctx, CpCon* con, KerMess* m) {
  void* at = nullptr;
  const IE_S_ECT_LEG_ID* l1 = NextLegId(m, nullptr, &at);
  if (!l1) {
    CpTraceError(CP_E_ERROR_NO_IE, CP_IE_ECT_LEG_ID, int32_t(CpMessWord(m)), m->SrcHandle);
    return Refuse(nullptr, nullptr, CP_E_TRANSFER_REASON_LEG1_NOT_FOUND);
  }
  CpCon* x1 = CpConFind(ctx, l1->CR);
  if (!x1) return Refuse(nullptr, nullptr, CP_E_TRANSFER_REASON_CON1_NOT_FOUND);
  const IE_S_ECT_LEG_ID* l2 = NextLegId(m, at, &at);
  if (!l2) return Refuse(x1, nullptr, CP_E_TRANSFER_REASON_LEG2_NOT_FOUND);
  CpCon* x2 = CpConFind(ctx, l2->CR);
  if (!x2) return Refuse(x1, nullptr, CP_E_TRANSFER_REASON_CON2_NOT_FOUND);
  // Any two references of the process could be named: only legs the sender serves are its to join.
  if (!Serves(m->SrcHandle, x1) || !Serves(m->SrcHandle, x2)) return 0;
  int32_t station = -1, timeoutMs = 0;
  ReturnOf(x1, l1->Flags, &station, &timeoutMs);
  // The second leg is asked only when the first gave no station, so the first leg's return wish
  // takes precedence.
  if (station == -1) ReturnOf(x2, l2->Flags, &station, &timeoutMs);
  // The leg on which the request arrived is passed first, because ChooseMaster prefers the first
  // side when nothing else decides.
  if (con == x2) return CpTransfer(ctx, x2, l2->Flags, x1, l1->Flags, station, timeoutMs);
  return CpTransfer(ctx, x1, l1->Flags, x2, l2->Flags, station, timeoutMs);
}

// Returns 0 only before anything has been changed: both refusals come ahead of the first clearing.
// From then on the old pairs are gone and the result is 1, even if admission later fails.
int CpTransfer(CpCtx* ctx, CpCon* x1, int32_t f1, CpCon* x2, int32_t f2, int32_t station, int32_t timeoutMs) {
  if (x1->Tid == x2->Tid) return Refuse(x1, x2, CP_E_TRANSFER_REASON_SAME_TID);
  Side s[2] = {{x1, f1, {}, {}}, {x2, f2, {}, {}}};
  CollectLegs(ctx, x1, f1 & CP_E_ECT_FLAGS_OPONENT, s[0].kept, s[0].cleared);
  CollectLegs(ctx, x2, f2 & CP_E_ECT_FLAGS_OPONENT, s[1].kept, s[1].cleared);
  int32_t reason = 0;
  int mi = ChooseMaster(s, &reason);
  if (mi < 0) return Refuse(x1, x2, reason);
  const Side& ms = s[mi];
  Side& os = s[1 - mi];
  CpCon* master = ms.kept[0];

  AlertTones(ms, os);
  if (master->State == CP_E_CON_STATE_IN_CALL_ALERTING) {
    const Chain& donor = !ms.cleared.empty() ? ms.cleared : os.cleared;
    if (!donor.empty() && donor[0]->AcActive && donor[0]->AcKeyId != -1)
      for (CpCon* c : os.kept) {
        c->AcActive = true;
        c->AcKeyId = donor[0]->AcKeyId;
      }
  }
  // The kept legs are only detached, so that JoinParties can build the new pairs from empty join
  // lists. The cleared legs are hung up and get the master as the connection to redirect to.
  ClearLegs(ms.kept, 0, ms.flags, CP_CR_NONE);
  ClearLegs(os.kept, 0, os.flags, CP_CR_NONE);
  ClearLegs(ms.cleared, CP_E_CAUSE_NORMAL_CALL_CLEARING, ms.flags, master->Cr);
  ClearLegs(os.cleared, CP_E_CAUSE_NORMAL_CALL_CLEARING, os.flags, master->Cr);

  KerMess* join = JoinReqCreate(ms, os);
  // Switch and CC must merge the same two transactions, so both receive the same request; the copy
  // is made before the original is handed on.
  CpSendToSw(KerMessCopy(join));
  CpSendToCc(join);
  master->TidFlags |= CP_TID_OWNER;
  CpCacEntrySetKey(ctx, &master->CacEntry, master->Tid, 1);

  // These states are read before JoinParties, which may disconnect parties and shorten the chain.
  // The test for an empty chain stands first because kept[0] would not exist.
  bool mOffering = ms.kept.size() > 1 || Offering(master->State);
  bool mAlerting = false;
  for (CpCon* c : ms.kept) mAlerting = mAlerting || c->State == CP_E_CON_STATE_OUT_CALL_ALERTING;
  bool oOffering = os.kept.empty() || os.kept.size() > 1 || Offering(os.kept[0]->State);
  bool oAlerting = os.kept.empty();
  for (CpCon* c : os.kept) oAlerting = oAlerting || c->State == CP_E_CON_STATE_OUT_CALL_ALERTING;

  if (!JoinParties(ctx, master, os.kept)) {
    Chain self{master};
    ClearLegs(self, CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL, 0, master->Cr);
    return 1;
  }
  if (os.kept.empty()) oOffering = oAlerting = true;  // every party refused: the master waits on

  // Example: master ACTIVE and other OUT_CALL_ALERTING sets oOffering and oAlerting, so the master
  // waits and hears the alert tone. In the later branches os.kept has at least one party, since an
  // empty chain has set oOffering.
  if (oOffering) {
    WaitForOther(master, os.cleared, oAlerting, ms, os, station, timeoutMs);
  } else if (mOffering) {
    WaitForOther(os.kept[0], ms.cleared, mAlerting, ms, os, station, timeoutMs);
  } else {
    CpCon* other = os.kept[0];
    // One answer is enough, as Answer also switches the pair through. Example: an ACTIVE master
    // joined to a party in IN_CALL_ALERTING makes that party answer, which sends its port
    // CP_CONNECT_REQ.
    if (AnswersNow(master)) {
      Answer(master);
    } else if (AnswersNow(other)) {
      Answer(other);
    } else {
      Settle(master);
      Settle(other);
      // If exactly one of the two is on hold, its partner is held; if neither is, the pair is
      // switched through; if both are, nothing is switched here.
      if (master->Held && !other->Held)
        CpConOpHoldPartner(master);
      else if (other->Held && !master->Held)
        CpConOpHoldPartner(other);
      else if (!master->Held && !other->Held)
        CpConSetThroughConnect(master);
    }
  }

  // The flags work crosswise: those of the master's side decide what the other parties are told,
  // and the reverse. If no other party is left, the master's side asks for identification without
  // an opponent.
  if (ms.flags & CP_E_ECT_FLAGS_NO_NOTIFY)
    NotifyLegs(os.kept);
  else
    Identify(ms.kept, os.kept);
  if (os.flags & CP_E_ECT_FLAGS_NO_NOTIFY)
    NotifyLegs(ms.kept);
  else if (!os.kept.empty())
    Identify(os.kept, ms.kept);
  else
    IdentifyNoOpponent(ms.kept);
  return 1;
}

// Returns 1 only where x has been put into the waiting state. Every other path gives 0, a transfer
// that was carried out included, since x is then already being cleared.
int CpConImplicitTransfer(CpCtx* ctx, CpCon* x) {
  if (x->Cause.Value != CP_E_CAUSE_NORMAL_CALL_CLEARING)
    return Refuse(x, nullptr, CP_E_TRANSFER_REASON_BAD_CAUSE);
  if (x->LogicalTerminal == -1) return Refuse(x, nullptr, CP_E_TRANSFER_REASON_INVALID_TERMINAL);
  if (!HoldCapable(x->Service, false)) return Refuse(x, nullptr, CP_E_TRANSFER_REASON_SERVICE_CANNOT_HOLD);
  if (CpCon* p = CpConPartner(x); p && !HoldCapable(p->Service, true))
    return Refuse(x, p, CP_E_TRANSFER_REASON_OPONENT_SERVICE_CANNOT_HOLD);
  CpPort* port = CpPortFind(ctx, x->Port);
  if (!port) return Refuse(x, nullptr, CP_E_TRANSFER_REASON_PORT_NOT_FOUND);
  CpCon* y = nullptr;
  int count = 0, held = 0;
  for (KerListNode* n = port->Cons.first; n; n = n->next) {
    auto* c = static_cast<CpCon*>(n->item);
    if (c->LogicalTerminal != x->LogicalTerminal) continue;
    if (!c->LegPropsValid || !c->LegProps.CtPermitted)
      return Refuse(x, c, CP_E_TRANSFER_REASON_IMPLICIT_DISABLED);
    // x counts too, so the terminal may have x and one more connection. A third one refuses the
    // transfer because the second call would no longer be certain.
    if (++count > 2) return Refuse(x, c, CP_E_TRANSFER_REASON_TOO_MUCH_CONECTIONS);
    if (c->Held) held++;
    if (c->State != CP_E_CON_STATE_IN_CALL_PROCEEDING && c->State != CP_E_CON_STATE_IN_CALL_ALERTING &&
        c->State != CP_E_CON_STATE_ACTIVE && c->State != CP_E_CON_STATE_WAIT_IMPLICIT_CALL_TRANSFER)
      return Refuse(x, c, CP_E_TRANSFER_REASON_BAD_CON_STATE);
    if (c != x) y = c;
  }
  // The terminal must have one call on hold and the other not: held 0 or 2 is refused.
  if (count == 2 && held != 1) return Refuse(x, y, CP_E_TRANSFER_REASON_BAD_HOLD_STATE);
  if (!y) return Refuse(x, nullptr, CP_E_TRANSFER_REASON_NO_OTHER_CONNECTION);
  if (x->State == CP_E_CON_STATE_WAIT_IMPLICIT_CALL_TRANSFER)
    return Refuse(x, y, CP_E_TRANSFER_REASON_NO_IMPLICIT_SECOND);
  // The first hang-up only parks x and starts the timer; the second finds the other connection
  // parked and goes on to the transfer. Example: hang-ups at 0 and 300 ms transfer, since the
  // timer runs 500 ms.
  if (y->State != CP_E_CON_STATE_WAIT_IMPLICIT_CALL_TRANSFER) {
    CpConSetState(x, CP_E_CON_STATE_WAIT_IMPLICIT_CALL_TRANSFER);
    KerMessTimerDestroy(x->CtiTimer);
    CpConTimerStart(x, &x->CtiTimer, CPI_CTI_TIMER_IND, kImplicitWaitMs);
    return 1;
  }
  int32_t station = -1, timeoutMs = 0;
  // y hung up first and its station is preferred. x supplies one only if y has none.
  if (y->DestInfoValid) {
    station = y->DestInfo.Station;
    timeoutMs = y->LegPropsValid ? y->LegProps.TransReturnTimeout : kDefaultReturnTimeoutMs;
  }
  if (station < 0 && x->DestInfoValid) {
    station = x->DestInfo.Station;
    if (x->LegPropsValid) timeoutMs = x->LegProps.TransReturnTimeout;
  }
  // OPONENT on both sides clears the terminal's own two legs and keeps their partners. RELEASE is
  // used because the terminal has already hung up. If the transfer is refused, y keeps its waiting
  // state, its timer and its postponed messages.
  const int32_t flags = CP_E_ECT_FLAGS_OPONENT | CP_E_ECT_FLAGS_RELEASE;
  if (!CpTransfer(ctx, x, flags, y, flags, station, timeoutMs)) return 0;
  // The waiting connection's postponed hang-up now finds it cleared.
  while (auto* pm = static_cast<KerMess*>(KerListPopFront(&y->Postponed))) CpPostToSelf(pm);
  KerMessTimerDestroy(y->CtiTimer);
  y->CtiTimer = nullptr;
  CpConTryFree(y);
  return Refuse(x, y, CP_E_TRANSFER_REASON_NO_IMPLICIT_SECOND);
}
