// Delivery of found destinations: one CC_DESTINATION_IND with a CP_IE_DESTINATION container per
// port to call, each gathering what the route answers on the way from the call's root to that port
// said; AOC hears of every destination, the called user's alert tones go to CP once per call.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cc/CcInternal.h"

namespace {

constexpr int32_t kRemain = 2;  // CC_E_SCHEME_CHANGE REMAIN: the number type stays as it is
// The first three are values of MonDir and kMonOnDemand is a value of MonType, so the two 1s
// belong to different fields.
constexpr int32_t kMonIncoming = 1, kMonMarked = 2, kMonIncomingMarked = 3, kMonOnDemand = 1;
// Bits of the ActivatedTypes mask, to be tested with & because Gather joins the masks of several
// nodes.
constexpr int32_t kFwCfna = 2, kFwCfec = 4;

// The value travels as four unsigned bytes, so a signed -1 handed in by a caller goes out as
// 0xFFFFFFFF.
void AddU32(KerMess** slot, int32_t ie, uint32_t value) {
  KerMessAddIe(slot, &value, ie, sizeof value);
}

// A node without a parent is the top of its frame; the step then leaves the frame through
// ParentNode, so one path can run through several nested frames. Null ends the walk.
CcDest* Above(const CcDest* n) {
  if (n->Parent) return n->Parent;
  return n->Frame ? n->Frame->ParentNode : nullptr;
}

// Null means either that the node has no kept answer or that the answer lacks the field. The
// pointer leads into StoredMess and dies with it.
void* Stored(const CcDest* n, int32_t ie) {
  return n->StoredMess ? KerMessFindIe(n->StoredMess, ie) : nullptr;
}

// A record shorter than T counts as absent, so callers can read every member without a length
// check of their own. A longer one is accepted and its tail ignored.
template <class T>
const T* StoredRec(const CcDest* n, int32_t ie) {
  void* v = Stored(n, ie);
  return v && KerIeHeader(v)->Len >= int32_t(sizeof(T)) ? static_cast<const T*>(v) : nullptr;
}

// What the path from a port up to the root said.
struct Gathered {
  // Stays null unless the port itself has USER_CONTEXT; its handle then stands for the called user
  // towards AOC and the queue.
  CcDest* userNode = nullptr;
  const CC_S_DEST* service = nullptr;
  // -1 means that no node on the path named a key; acActive has a meaning only when this is set.
  int32_t acKey = -1;
  uint32_t acActive = 0;
  bool busy = false, noCheck = false, emergency = false, noPortCalling = false, noPortCallingAoc = false;
  int32_t fwTypes = 0, fnrTout = 0;
  // The void pointers here and below lead into the stored messages of the path's nodes. Nothing is
  // owned, so a Gathered must not outlive those nodes or their answers.
  void *ssParam = nullptr, *cause = nullptr, *orderNum = nullptr, *voiceMail = nullptr, *callingName = nullptr;
  void *callType = nullptr, *extra = nullptr, *cac = nullptr, *ring = nullptr, *acProps = nullptr, *audio = nullptr;
  void *calling = nullptr, *called = nullptr, *terminal = nullptr;
  void *facility = nullptr, *redirecting = nullptr;
  bool forcedFacility = false, forcedRedirecting = false;
  uint8_t flagFacility = 0, flagRedirecting = 0;
  // Zero stands for "not said" in the r and flag members; the code below tests them for 1 (yes)
  // and 2 (no).
  uint8_t rNext = 0, rFacility = 0, rRedirecting = 0, rEndB = 0, rEndW = 0, rMark = 0;
  CcExpandFrame* frame = nullptr;
};

// Gather walks upwards, so keeping the first find means that the node nearest the port wins.
void First(void*& slot, const CcDest* n, int32_t ie) {
  if (!slot) slot = Stored(n, ie);
}

// The same nearest-wins rule for flags, where zero does not count as an answer: 0 at the lowest
// node, 2 above it and 1 at the top give 2.
void FirstNonZero(uint8_t& slot, uint8_t v) {
  if (!slot) slot = v;
}

// Walks from the port upwards until the root or a PATH_STOP node. Most values come from the
// nearest node that has them, yes/no marks are set by any node that carries them, and forwarding
// is merged.
Gathered Gather(CcTcon* t, CcDest* p) {
  Gathered g;
  // Read from the port alone: whether a user node counts is decided by the port's state, not by
  // that of the user node.
  bool userContext = (p->StateFlags & CC_DEST_STATE_USER_CONTEXT) != 0;
  for (CcDest* n = p; n; n = Above(n)) {
    // Key and active state are taken together from one node, so they cannot be mixed from two.
    if (g.acKey == -1 && n->AcKey != -1) {
      g.acKey = n->AcKey;
      g.acActive = n->AcActive;
    }
    if (n->StateFlags & CC_DEST_STATE_BUSY) g.busy = true;
    if (n->Flags2 & CC_DEST2_NO_DEST_CHECK) g.noCheck = true;
    if (!g.service && (n->StateFlags & CC_DEST_STATE_SERVICE)) g.service = &n->Dest;
    if (!g.userNode && userContext && n->Dest.Type == CC_E_DEST_TYPE_USER) g.userNode = n;
    if (auto* fw = StoredRec<IE_S_FORWARDING_INFO>(n, CP_IE_FORWARDING_INFO)) {
      // A node with mask 2 and timeout 20 under a node with mask 4 gives mask 6 and timeout 20. If
      // the upper mask also had bit 2, its timeout would replace the 20.
      g.fwTypes |= fw->ActivatedTypes;
      if (fw->ActivatedTypes & kFwCfna) g.fnrTout = fw->FNRTout;  // the highest node's stays
    }
    // An emergency node without the parameter leaves the slot empty, so one higher up can still
    // fill it.
    if (!g.ssParam && n->Dest.Type == CC_E_DEST_TYPE_EMERGENCY) g.ssParam = Stored(n, SS_IE_PARAM);
    First(g.cause, n, CC_IE_DEST_CAUSE);
    if (Stored(n, CP_IE_IS_EMERGENCY)) g.emergency = true;
    First(g.orderNum, n, AOC_IE_ORDER_NUM);
    First(g.voiceMail, n, CC_IE_VOICE_MAIL_INFO);
    First(g.callingName, n, CP_IE_CALLING_NAME);
    if (n->Dest.Type == CC_E_DEST_TYPE_STATION) {
      if (Stored(n, CC_IE_NO_PORT_CALLING)) g.noPortCalling = true;
      if (Stored(n, CC_IE_NO_PORT_CALLING_AOC)) g.noPortCallingAoc = true;
    }
    First(g.callType, n, CP_IE_CALL_TYPE);
    First(g.extra, n, SS_IE_EXTRA_PARAMETERS);
    // Call flags stored at other kinds of node are passed over here; only the two router types may
    // steer numbers, progress and monitoring.
    if (n->Dest.Type == CC_E_DEST_TYPE_ROUTER || n->Dest.Type == CC_E_DEST_TYPE_COMPLEX_ROUTER) {
      if (auto* cf = StoredRec<IE_S_CALL_FLAGS>(n, CC_IE_CALL_FLAGS)) {
        FirstNonZero(g.rNext, cf->NextNumbers);
        FirstNonZero(g.rFacility, cf->Facility);
        FirstNonZero(g.rRedirecting, cf->Redirecting);
        FirstNonZero(g.rEndB, cf->ProgressEndB);
        FirstNonZero(g.rEndW, cf->ProgressEndW);
        FirstNonZero(g.rMark, cf->MarkMonitor);
      }
    }
    // These are the pointers CcOnRouteConf set, not a fresh search: for a restarted SET node they
    // lead to the root addresses appended to its answer.
    if (!g.calling) g.calling = n->CallingIe;
    if (!g.called) g.called = n->CalledIe;
    First(g.terminal, n, CP_IE_TERMINAL);
    First(g.cac, n, CP_IE_CAC_INFO);
    // The size is checked before the slot is taken, so a pattern that is too short does not hide a
    // whole one higher up.
    if (!g.ring && StoredRec<IE_S_RING_PATTERN>(n, CC_IE_RING_PATTERN)) g.ring = Stored(n, CC_IE_RING_PATTERN);
    First(g.acProps, n, CC_IE_AC_PROPERTIES);
    // A forced number wins over any plain one, a lower one too.
    if (void* f = Stored(n, CC_IE_FORCE_FACILITY); f && !g.forcedFacility) {
      g.facility = f;
      g.forcedFacility = true;
    } else if (!g.facility) {
      // Also reached when a second forced number turns up higher on the path. The slot is full by
      // then, so the lower forced number stays.
      g.facility = Stored(n, CP_IE_FACILITY_ADDRESS);
    }
    if (void* r = Stored(n, CC_IE_FORCE_REDIRECTING); r && !g.forcedRedirecting) {
      g.redirecting = r;
      g.forcedRedirecting = true;
    } else if (!g.redirecting) {
      g.redirecting = Stored(n, CP_IE_REDIRECTING_ADDRESS);
    }
    if (auto* ff = StoredRec<IE_S_FACILITY_FLAGS>(n, CC_IE_FACILITY_FLAGS)) {
      FirstNonZero(g.flagFacility, ff->Facility);
      FirstNonZero(g.flagRedirecting, ff->Redirecting);
    }
    First(g.audio, n, CC_IE_AUDIO_PROFILE);
    // Tested last, so the stopping node still has its say and only the nodes above it are ignored.
    // Its frame then supplies the default addresses in AddDestination.
    if (n->Flags2 & CC_DEST2_PATH_STOP) {
      g.frame = n->Frame;
      break;
    }
  }
  // The walk ran to the top without a stop, so the call's own root frame supplies the addresses.
  if (!g.frame) g.frame = t->RootFrame;
  return g;
}

void AddAddr(KerMess** slot, const CP_S_CALL_ADDRESS& a, int32_t ie) {
  CcCallAddressAppend(slot, &a, uint16_t(ie));
}

// The facility or redirecting number: offered when none of the three says NO (2) and one says YES (1).
void AddNumberByFlags(KerMess** slot, int32_t ie, uint8_t a, uint8_t b, uint8_t c, void* gathered,
                      const CP_S_CALL_ADDRESS* stored, const CP_S_CALL_ADDRESS& fallback) {
  // Flags 0, 1, 0 offer the number; 1, 2, 0 do not, as one NO beats any YES; 0, 0, 0 do not
  // either, as nobody asked for it.
  if (a == 2 || b == 2 || c == 2 || !(a == 1 || b == 1 || c == 1)) return;
  CP_S_CALL_ADDRESS x;
  // A gathered address that cannot be read or has no digits falls through to the call's stored
  // one, then to the fallback.
  if (gathered && CcIeReadCallAddress(gathered, &x) && x.Info[0]) {
    AddAddr(slot, x, ie);
  } else if (stored) {
    AddAddr(slot, *stored, ie);
  } else {
    AddAddr(slot, fallback, ie);
  }
}

// Adds the expanded text message for this destination, or nothing when neither side has one
// enabled. The caller's route properties come first; the called port's own text is used only when
// they give none.
void AddNaMessage(KerMess** slot, const CcTcon* t, const CC_S_PROP_CALL* portProps, const char* name,
                  const CP_S_CALL_ADDRESS& calling) {
  const char* pattern = nullptr;
  int32_t minAlert = 0;
  CC_S_DEST dest{};
  if (t->HasRouteProps && t->RouteProps.Flags.SEND_IN_SMS == 2 && t->RouteProps.SmsIn) {
    pattern = t->RouteProps.SmsIn;
    minAlert = t->RouteProps.SmsInMinAlertTime;
    dest = t->RouteProps.SmsInDest;
  } else if (portProps && portProps->SmsOut[0] && portProps->Flags.SEND_OUT_SMS == 2) {
    pattern = portProps->SmsOut;
    minAlert = portProps->SmsOutMinAlertTime;
    dest = portProps->SmsOutDest;
  }
  if (!pattern) return;
  char text[CC_NA_TEXT_MAX + 1];
  // SmsOut is a fixed array that need not end in a zero byte, so the pattern is cut to its size
  // and terminated here. The same cut applies to SmsIn. sizeof does not evaluate portProps, so it
  // may be null.
  char bounded[sizeof portProps->SmsOut + 1];
  snprintf(bounded, sizeof bounded, "%.*s", int(sizeof portProps->SmsOut), pattern);
  CcSmsTextExpand(text, bounded, name, calling.Info);
  size_t n = strlen(text);
  // The record is a head followed directly by the text and its zero byte: a text of 11 characters
  // takes sizeof(IE_S_NA_MESSAGE) + 12 bytes. Space is reserved first and filled below.
  auto* rec = static_cast<uint8_t*>(KerMessAddIe(slot, nullptr, CC_IE_NA_MESSAGE, uint32_t(sizeof(IE_S_NA_MESSAGE) + n + 1)));
  IE_S_NA_MESSAGE head{t->Port, t->TerminalId, t->OriginInfo.Station, minAlert, dest};
  memcpy(rec, &head, sizeof head);
  memcpy(rec + sizeof head, text, n + 1);
}

// Looks for the tones from the root downwards as long as the way is unambiguous, and sends the
// first ones found. A forwarded call sends none.
void AlertTones(CcTcon* t) {
  if ((t->FwFlags & CC_FW_FORWARDED) || t->AlertTonesDone || !t->RootFrame || !t->RootFrame->Root) return;
  // Set before the search, so a call whose route has no tones is not searched again at a later
  // delivery.
  t->AlertTonesDone = 1;
  for (CcDest* n = t->RootFrame->Root; n;) {
    if (void* tones = Stored(n, CC_IE_ALERT_TONES)) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_CC, CC_ALERT_TONES_IND, 64);
      // Addressed by DestCr, fixed at the check-in, and not by ReqCr, which changes with each CC
      // request.
      CC_S_ADR adr{t->DestCr, t->Tid};
      KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
      KerMessAddIeCopy(&m, tones);
      KerPortSend(CC_PORT_CP, m);
      return;
    }
    // A single child is followed, and a childless node is followed into its sub-frame. With two or
    // more children there is no one set of tones for the call, so the search ends.
    if (n->Children.count == 1) {
      n = static_cast<CcDest*>(n->Children.first->item);
    } else if (n->Children.count == 0 && n->SubFrame && n->SubFrame->Root) {
      n = n->SubFrame->Root;
    } else {
      return;
    }
  }
}

// Without a user node the port is a new destination for AOC and is announced in full. With one,
// CcOnRouteConf has already announced the user under its node handle, so only the details known
// now are sent under that same handle.
void TellAoc(CcTcon* t, CcDest* p, const Gathered& g, const CP_S_CALL_ADDRESS& called,
             const CP_S_CALL_ADDRESS& calling, const CP_S_CALL_ADDRESS* origin) {
  if (t->FwFlags & CC_FW_NO_AOC) return;
  KerMess* m;
  if (!g.userNode) {
    bool fw = (t->FwFlags & CC_FW_FORWARDED) != 0;
    m = KerMessNew(KER_MESS_GROUP_AOC, fw ? AOC_OUTGOING_DESTINATION_FORWARDED_IND : AOC_OUTGOING_DESTINATION_CREATED_IND,
                   512);
    if (fw) {
      IE_S_AOC_FW_INFO info{int32_t(t->FwOldDest), (t->FwFlags & CC_FW_BUNDLE) ? 1 : 0};
      KerMessAddIe(&m, &info, AOC_IE_FW_INFO, sizeof info);
    }
    AddU32(&m, CP_IE_TID, t->Tid);
    if (p->DestInfo) {
      AddU32(&m, CP_IE_DESTINATION_HANDLE, p->DestInfo->DstHnd);
      AddU32(&m, IE_PS_VIRT_ADDR, uint32_t(p->DestInfo->Port));
      // -1 means that the port belongs to no user; the field is then left out.
      if (p->DestInfo->User != -1) AddU32(&m, CC_IE_USER_ID, uint32_t(p->DestInfo->User));
    }
    AddAddr(&m, called, CP_IE_CALLED_ADDRESS);
    AddAddr(&m, calling, CP_IE_CALLING_ADDRESS);
    if (origin) AddAddr(&m, *origin, CP_IE_ORIGIN_ADDRESS);
    if (g.service) KerMessAddIe(&m, g.service, CC_IE_SERVICE, sizeof *g.service);
    if (g.noPortCallingAoc) KerMessAddIe(&m, nullptr, CC_IE_NO_PORT_CALLING_AOC, 0);
    KerMessAddIeCopy(&m, g.orderNum);
  } else {
    m = KerMessNew(KER_MESS_GROUP_AOC, AOC_DESTINATION_INFO_IND, 512);
    AddU32(&m, CP_IE_TID, t->Tid);
    AddU32(&m, CP_IE_DESTINATION_HANDLE, uint32_t(g.userNode->Handle));
    AddAddr(&m, called, CP_IE_CALLED_ADDRESS);
    AddAddr(&m, calling, CP_IE_CALLING_ADDRESS);
    if (origin) AddAddr(&m, *origin, CP_IE_ORIGIN_ADDRESS);
    if (p->DestInfo) {
      AddU32(&m, CC_IE_STATION_ID, uint32_t(p->DestInfo->Station));
      AddU32(&m, IE_PS_VIRT_ADDR, uint32_t(p->DestInfo->Port));
    }
  }
  KerPortSend(CC_PORT_AOC, m);
}

// One port: its container, or false when the port was reached before (then it is pruned).
bool AddDestination(CcCtx* ctx, CcTcon* t, CcDest* p, KerMess** slot, size_t usedNumCount) {
  // Gathered before anything is written, because the reached check needs the path's terminal,
  // called number and noCheck mark.
  Gathered g = Gather(t, p);
  CcExpandFrame* f = g.frame;
  // The frame's addresses are the defaults; an address from the path replaces them below.
  CP_S_CALL_ADDRESS calling = CcHeldAddressGet(&f->CallingAddress),
                    called = CcHeldAddressGet(&f->CalledAddress);
  if (g.calling) CcIeReadCallAddress(g.calling, &calling);
  if (g.called) CcIeReadCallAddress(g.called, &called);
  int32_t terminal = -1;
  if (g.terminal && KerIeHeader(g.terminal)->Len >= 4) memcpy(&terminal, g.terminal, 4);
  // A destination with id -1 names no port and skips the loop guard. For others the terminal and
  // the called number go into the check along with the port.
  if (p->Dest.Id != -1) {
    p->Reached = CcReachedCheck(ctx, &t->ReachedTable, CC_E_DEST_TYPE_PORT, p->Dest.Id, uint32_t(terminal), &called,
                                g.noCheck);
    if (!p->Reached) {
      // Nothing has been added to the message yet, so a port refused here leaves no empty
      // container behind.
      CcDestPrune(p);
      return false;
    }
  }
  // May be null: tone hold, monitoring and leg properties are then left out, and the number types
  // stay as they are.
  const CC_S_PROP_CALL* portProps = StoredRec<CC_S_PROP_CALL>(p, CC_IE_PROPERTIES);
  // Starts empty and grows with every child. Both slot and container are handed on by address, so
  // a new step must use these variables and not a copy taken earlier.
  void* container = KerMessAddIe(slot, nullptr, CP_IE_DESTINATION, 0);
  auto child = [&](const void* data, int32_t ie, uint32_t len) {
    void* v = KerMessAddChildIe(slot, &container, data, ie, len);
    return v;
  };
  auto childU32 = [&](int32_t ie, uint32_t v) { child(&v, ie, 4); };
  auto childCopy = [&](void* ie) {
    // Null is passed over, which lets the steps below hand in gathered fields without testing
    // them.
    if (ie) child(ie, KerIeHeader(ie)->Type, uint32_t(KerIeHeader(ie)->Len));
  };
  auto childAddr = [&](const CP_S_CALL_ADDRESS& a, int32_t ie) { CcCallAddressAppendNested(slot, &container, &a, uint16_t(ie)); };
  // 1-5.
  childU32(CP_IE_DESTINATION_HANDLE, uint32_t(p->Handle));
  if (g.callType) childCopy(g.callType); else childU32(CP_IE_CALL_TYPE, uint32_t(t->CallType));
  childU32(IE_PS_VIRT_ADDR, uint32_t(p->Dest.Id));
  // A terminal field on the path is passed on even if it was too short to read or said -1; the
  // value sent is then -1.
  if (terminal != -1 || g.terminal) childU32(CP_IE_TERMINAL, uint32_t(terminal));
  childCopy(g.cac);
  // 6. The cause.
  if (p->Credit == 0 && !g.emergency) {
    IE_S_CAUSE c{CP_E_CAUSE_TYPE_NONE, CP_E_CAUSE_NO_CREDIT, {}};
    child(&c, CC_IE_DEST_CAUSE, sizeof c);
  } else if (g.busy) {
    IE_S_CAUSE c{CP_E_CAUSE_TYPE_NONE, CP_E_CAUSE_USER_BUSY, {}};
    child(&c, CC_IE_DEST_CAUSE, sizeof c);
  } else {
    childCopy(g.cause);
  }
  // 7-10. Addresses.
  if (called.Info[0]) {
    // Changed in a copy, since TellAoc below must get the number with its original type.
    CP_S_CALL_ADDRESS c = called;
    if (portProps && portProps->PortSChOutCpn != kRemain && c.Attr.Scheme == 0) c.Attr.Type = 0;
    childAddr(c, CP_IE_CALLED_ADDRESS);
  }
  {
    // Unlike the called number, this one is sent even when it is empty.
    CP_S_CALL_ADDRESS c = calling;
    if (portProps && portProps->PortSChOutClip != kRemain && c.Attr.Scheme == 0) c.Attr.Type = 0;
    childAddr(c, CP_IE_CALLING_ADDRESS);
  }
  childCopy(Stored(p, CP_IE_PS_CALLING_ADDRESS));
  // The number first dialled is the origin, even if the route changed it since, unless the
  // check-in brought an origin address of its own.
  CP_S_CALL_ADDRESS origin = t->RootFrame ? CcHeldAddressGet(&t->RootFrame->CalledAddress) : called;
  void* checkInOrigin = t->CheckInReq ? KerMessFindIe(t->CheckInReq, CP_IE_ORIGIN_ADDRESS) : nullptr;
  if (checkInOrigin) {
    childCopy(checkInOrigin);
    CcIeReadCallAddress(checkInOrigin, &origin);
  } else {
    childAddr(origin, CP_IE_ORIGIN_ADDRESS);
  }
  // 11-15.
  childCopy(g.extra);
  if (g.fwTypes) {
    IE_S_FORWARDING_INFO fw{g.fwTypes, g.fnrTout};
    (void)kFwCfec;  // reserve-user forwarding comes with the user call queues
    child(&fw, CP_IE_FORWARDING_INFO, sizeof fw);
  }
  childCopy(g.voiceMail);
  void* checkInName = t->CheckInReq ? KerMessFindIe(t->CheckInReq, CP_IE_CALLING_NAME) : nullptr;
  const char* name = nullptr;
  // A name from the check-in wins even when empty, while one from the path must have text. With
  // neither, name stays null and %N in the text message expands to nothing.
  if (checkInName) {
    childCopy(checkInName);
    name = CcIeText(checkInName);
  } else if (g.callingName && CcIeText(g.callingName) && CcIeText(g.callingName)[0]) {
    childCopy(g.callingName);
    name = CcIeText(g.callingName);
  }
  if (g.noPortCalling) child(nullptr, CC_IE_NO_PORT_CALLING, 0);
  // 16. Tone hold and monitoring by the called port's properties.
  CC_S_PROP_CALL pp{};
  if (portProps) {
    // A working copy: MonType and the two PC members are changed below, and the node's stored
    // properties must stay as they were.
    pp = *portProps;
    IE_S_TONE_HOLD_ENABLE th{};
    auto* b = reinterpret_cast<uint8_t*>(&th);
    // Delay at byte 0, patterns at 4 and 13, switches at 24 and 28. Each pattern has 8 characters,
    // and the ninth byte is its terminator, left zero by the initialisation.
    memcpy(b, &pp.MEDelay, 4);
    memcpy(b + 4, pp.MEFlashPat, 8);
    memcpy(b + 13, pp.MEDisconnectPat, 8);
    int32_t out = pp.Flags.ME_OUT_DISC_ENABLED == 2, in = pp.Flags.ME_IN_DISC_ENABLED == 2;
    memcpy(b + 24, &out, 4);
    memcpy(b + 28, &in, 4);
    child(&th, CP_IE_TONE_HOLD_ENABLE, sizeof th);
    // This is the outgoing leg, so monitoring meant for incoming calls is switched off, and
    // marked-only monitoring needs a router's mark of 1. With MonDir 3 and no mark, MonType
    // becomes 0 and no enable field follows. The leg properties below read the same changed value.
    if (pp.MonDir == kMonIncoming) pp.MonType = 0;
    if ((pp.MonDir == kMonMarked || pp.MonDir == kMonIncomingMarked) && g.rMark != 1) pp.MonType = 0;
    if (pp.MonType == kMonOnDemand) {
      IE_S_MONITOR_ENABLE me{};
      auto* e = reinterpret_cast<uint8_t*>(&me);
      memcpy(e, &pp.MonDelay, 4);
      memcpy(e + 4, pp.MonEnablePat, 8);
      memcpy(e + 13, pp.MonDisablePat, 8);
      child(&me, CP_IE_MONITOR_ENABLE, sizeof me);
    }
  }
  // 17-19.
  if (p->DestInfo) {
    IE_S_DEST_INFO di = *p->DestInfo;
    // The queue handle is that of the called user's node, or -1 when no user is on the path.
    di.QueueDstHnd = uint32_t(g.userNode ? g.userNode->Handle : -1);
    child(&di, CC_IE_DEST_INFO, sizeof di);
  }
  IE_S_ROUTED_NUM_COUNT rc{int32_t(usedNumCount), g.rNext == 1};
  child(&rc, CP_IE_ROUTED_NUM_COUNT, sizeof rc);
  if (g.ring) {
    childCopy(g.ring);
  } else {
    // No usable pattern on the path: one repeat with delays of 1000 and 3000, and -1 in the three
    // ids.
    IE_S_RING_PATTERN ring{};
    ring.Id = -1;
    ring.Repeat = 1;
    ring.CornetMelody = -1;
    ring.SignalId = -1;
    ring.Delays0[0] = 1000;
    ring.Delays0[1] = 3000;
    child(&ring, CC_IE_RING_PATTERN, sizeof ring);
  }
  // 20-24.
  IE_S_CALL_LEG_PROPERTIES leg{};
  if (portProps) {
    // Only a router's 2 has an effect here; 0 and 1 leave the port's own setting.
    if (g.rEndB == 2) pp.PCBeforeAlerting = 0;
    if (g.rEndW == 2) pp.PCWhenAlerting = 0;
    if (CcCallLegPropsFill(&pp, &leg)) child(&leg, CP_IE_CALL_LEG_PROPERTIES, sizeof leg);
  }
  if (g.service) child(g.service, CC_IE_SERVICE, sizeof *g.service);
  childCopy(g.ssParam);
  if (g.emergency) child(nullptr, CP_IE_IS_EMERGENCY, 0);
  childU32(AOC_IE_CALL_REF, uint32_t(t->AocCallRef));
  // 25-26.
  CP_S_CALL_ADDRESS rootCalled = t->RootFrame ? CcHeldAddressGet(&t->RootFrame->CalledAddress) : called;
  {
    // The helper writes top-level fields, so it works on a scratch message whose fields are then
    // copied into the container as children.
    KerMess* tmp = KerMessNew(KER_MESS_GROUP_CC, 0, 512);
    AddNumberByFlags(&tmp, CP_IE_FACILITY_ADDRESS, g.rFacility, g.flagFacility, t->FacilityFlags.Facility, g.facility,
                     t->FacilityAddress, rootCalled);
    AddNumberByFlags(&tmp, CP_IE_REDIRECTING_ADDRESS, g.rRedirecting, g.flagRedirecting, t->FacilityFlags.Redirecting,
                     g.redirecting, t->RedirectingAddress, rootCalled);
    for (void* ie = KerMessFirstIe(tmp); ie; ie = KerMessNextIe(tmp, ie)) childCopy(ie);
    KerMessRelease(tmp);
  }
  // 27-32.
  if (t->QueueDestHandle != -1) childU32(CP_IE_QUEUE_DESTINATION_HANDLE, uint32_t(t->QueueDestHandle));
  {
    KerMess* tmp = KerMessNew(KER_MESS_GROUP_CC, 0, 512);
    AddNaMessage(&tmp, t, portProps, name, calling);
    for (void* ie = KerMessFirstIe(tmp); ie; ie = KerMessNextIe(tmp, ie)) childCopy(ie);
    KerMessRelease(tmp);
  }
  childCopy(g.acProps);
  // The number counts as complete when setup or the overlap timer said so, when the path ended in
  // a frame other than the root's, or when a router refuses further digits.
  if ((t->SendingComplete & 2) || f != t->RootFrame || g.rNext == 2) child(nullptr, CP_IE_SENDING_COMPLETE, 0);
  if (g.acKey != -1) {
    IE_S_AC_USED used{int32_t(g.acActive), g.acKey};
    child(&used, CC_IE_AC_USED, sizeof used);
  }
  childCopy(g.audio);
  // After the container: the node's marks, and AOC.
  if (g.noPortCallingAoc) p->Flags2 |= CC_DEST2_NO_PORT_CALLING_AOC;
  // Kept on the node for later reports; -1 when no user stands above the port.
  p->ReportHandle = g.userNode ? g.userNode->Handle : -1;
  TellAoc(t, p, g, called, calling, &origin);
  return true;
}

}  // namespace

// Expands %N to the name, %C to the number and %% to a percent sign; any other letter after % is
// dropped with it. "%N: %C%%" with "Desk" and "100" gives "Desk: 100%". At most CC_NA_TEXT_MAX
// characters are written plus a zero byte, so out needs one more than that.
void CcSmsTextExpand(char* out, const char* pattern, const char* name, const char* number) {
  size_t n = 0;
  auto put = [&](const char* s) {
    // A null string adds nothing, so a missing name is fine.
    for (; s && *s && n < CC_NA_TEXT_MAX; s++) out[n++] = *s;
  };
  for (const char* c = pattern; *c && n < CC_NA_TEXT_MAX; c++) {
    if (*c != '%') {
      out[n++] = *c;
      continue;
    }
    char k = c[1];
    if (!k) break;  // a "%" at the end ends the text
    c++;
    if (k == 'N' || k == 'n') put(name);
    else if (k == 'C' || k == 'c') put(number);
    else if (k == '%') out[n++] = '%';
  }
  out[n] = 0;
}

// Empties FoundList into one message. A first routing sends it to CP and makes the call ROUTED; a
// re-routing adds to the pending reply and leaves the sending to CcRouteAgainEnd.
void CcTconDeliver(CcCtx* ctx, CcTcon* t) {
  bool again = t->State == CC_E_TCON_STATE_ROUTING_AGAIN;
  KerMess* m = nullptr;
  if (again && t->PendingReply) {
    // Ownership moves to m while containers are added, and the pointer is cleared so that the call
    // does not hold it too.
    m = t->PendingReply;
    t->PendingReply = nullptr;
  } else {
    m = KerMessNew(KER_MESS_GROUP_CC, CC_DESTINATION_IND, 2048);
    CC_S_ADR adr{t->ReqCr, t->Tid};
    KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
  }
  AlertTones(t);
  // The length of the dialled number, reported with each destination as the count of digits used.
  size_t used = t->RootFrame ? strlen(CcHeldAddressText(&t->RootFrame->CalledAddress)) : 0;
  while (auto* p = static_cast<CcDest*>(KerListPopFront(&t->FoundList))) {
    // Entries that are not ports, or have no kept answer, leave the list without a container.
    if (p->Dest.Type != CC_E_DEST_TYPE_PORT || !p->StoredMess) continue;
    AddDestination(ctx, t, p, &m, used);
  }
  if (again) {
    // The list is the pending reply: it is finished and sent as the end of the re-routing.
    t->PendingReply = m;
    CcRouteAgainEnd(ctx, t);
    return;
  }
  // Non-zero means that the list cannot be sent: the message is dropped here and the call rejected
  // in place of being routed.
  if (CcDestIndFinish(t, &m)) {
    KerMessRelease(m);
    CcTconReject(t);
    return;
  }
  KerPortSend(CC_PORT_CP, m);
  CcTconSetState(t, CC_E_TCON_STATE_ROUTED);
}
