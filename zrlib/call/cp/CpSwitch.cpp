// Channel switching and progress tones: what the switch is asked to play on a leg's channel, when
// the two legs of a pair are connected both ways and when a caller listens one way to an alerting
// destination. CP never waits for the switch's confirmations.
#include <cstdio>

#include "zrlib/call/cp/CpInternal.h"

namespace {

// Usable means the last channel set by CpConSetOwnChannel has at least one direction other than
// -1.
bool Usable(const CpCon* c) {
  return c->SwitchFlags & CP_SW_OWN_CHANNEL_USABLE;
}
// Valid is weaker than Usable: CpConSetOwnChannel sets it even for a channel of {-1, -1}, so a
// valid leg can still have nothing to connect.
bool Valid(const CpCon* c) {
  return c->SwitchFlags & CP_SW_OWN_CHANNEL_VALID;
}

SW_S_REF_CHANNEL RefChannel(uint32_t cr, SW_S_CHANNEL channel) {
  SW_S_REF_CHANNEL r{};
  r.Cr = cr;
  r.TypeRef = {1, -1};
  r.ChannelId = channel;
  return r;
}

// The partner for switching: the single join leg's connection when its single join leg leads back.
CpCon* MutualPartner(CpCon* con) {
  // Both directions are checked because a caller joined to several destinations is the partner of
  // each, while none of them is its single partner. Such legs get null here and are served by the
  // one-way path instead.
  CpCon* p = CpConPartner(con);
  return p && CpConPartner(p) == con ? p : nullptr;
}

// Tells whether p supplies the signal for this progress position itself. COND counts only while p
// is flagged as in-band, and a position of 3 or more is refused before it can index Generate.
bool Generates(const CpCon* p, uint8_t position) {
  if (!p->LegPropsValid || position >= 3) return false;
  int32_t g = p->LegProps.ProgressInfo.Generate[position];
  return g == CP_E_GENERATE_VALUES_YES ||
         (g == CP_E_GENERATE_VALUES_COND && (p->ToneFlags & CP_TONE_IN_BAND));
}

// ProgressToneOn records what the switch was last asked to play, while ProgressTone is what the
// leg should hear; -1 means none in both. Without a usable channel the record is cleared and no
// message goes out.
void DisconnectToneOn(CpCon* con) {
  if (con->ProgressToneOn == -1) return;
  if (Usable(con)) CpSwProgress(con, 1, con->ProgressToneOn);
  con->ProgressToneOn = -1;
}

void SendToPortCr(CpCon* con, uint16_t id) {
  KerMess* m = CpMessNew(KER_MESS_GROUP_CP, id);
  CpAddU32(&m, CP_IE_CR, con->Cr);
  CpSendToPort(con, m);
}

// Connects or disconnects one direction: what s sends downstream goes to q's upstream side. With s
// at {3, 7} and q at {4, 9}, the source is {-1, 7} and the destination {4, -1}. Both channels must
// have been checked by the caller, as CpConSimplex does.
void SimplexMess(uint16_t id, CpCon* s, CpCon* q) {
  KerMess* m = CpMessNew(KER_MESS_GROUP_SW_CONTROL, id);
  CpAddU32(&m, CP_IE_TID, s->Tid);
  SW_S_REF_CHANNEL src = RefChannel(s->Cr, {-1, s->OwnChannel.Downstream});
  SW_S_REF_CHANNEL dst = RefChannel(q->Cr, {q->OwnChannel.Upstream, -1});
  KerMessAddIe(&m, &src, SW_IE_SRC_REF_CHANNEL, sizeof src);
  KerMessAddIe(&m, &dst, SW_IE_DST_REF_CHANNEL, sizeof dst);
  CpSendToSw(m);
}

}  // namespace

// Causes 0 to 40 index the table directly and anything else falls back to entry 1: 17 gives entry
// 17, while 41 and -1 give entry 1. LegProps is read unchecked, so the caller must have tested
// LegPropsValid.
int32_t CpCongestionTone(const CpCon* con, int32_t cause) {
  int32_t index = cause > 40 || cause < 0 ? 1 : cause;
  return con->LegProps.ProgressInfo.CongestionTones[index];
}

// Kind 0 connects a tone, 2 updates the one playing, and any other value disconnects it. This
// sends the request without touching ProgressToneOn, so callers keep that record, or QueueTone, in
// step themselves.
void CpSwProgress(CpCon* con, int kind, int32_t tone) {
  if (!Valid(con)) return;
  uint16_t id = kind == 0   ? CONNECT_PROGRESS_INFO_REQ
                : kind == 2 ? UPDATE_PROGRESS_INFO_REQ
                            : DISCONNECT_PROGRESS_INFO_REQ;
  // The port is told about in-band audio before the tone is requested, so that an incoming leg can
  // open its audio path in time.
  if (kind == 0) CpConSendInBandInfo(con);
  KerMess* m = CpMessNew(KER_MESS_GROUP_SW_CONTROL, id);
  CpAddU32(&m, CP_IE_TID, con->Tid);
  SW_S_REF_CHANNEL src = RefChannel(con->Cr, con->OwnChannel);
  KerMessAddIe(&m, &src, SW_IE_SRC_REF_CHANNEL, sizeof src);
  SW_S_PROGRESS_KEY key{tone, con->LegPropsValid ? con->LegProps.ProgressInfo.LanguageId : 0};
  KerMessAddIe(&m, &key, SW_IE_PROGRESS_KEY, sizeof key);
  if (kind != 1 && con->ProgressPar) KerMessAddIeCopy(&m, con->ProgressPar);
  CpSendToSw(m);
}

// Sends a disconnect, a connect, or, when newChannel is given with connect set, a reconnect. A
// reconnect names the old channel as source and the new one separately, so it must be sent before
// OwnChannel is overwritten. The CP_SW_PARTNER_CONNECTED flags are left to the caller.
void CpSwConnectChannels(CpCon* leg, CpCon* other, int connect, const SW_S_CHANNEL* newChannel) {
  uint16_t id = DISCONNECT_CHAN_REQ;
  if (connect) {
    id = newChannel ? RECONNECT_CHAN_REQ : CONNECT_CHAN_REQ;
    // A leg that is not through-connected is about to carry audio early, so its port has to hear
    // of it first.
    if (!(leg->SwitchFlags & CP_SW_THROUGH_CONNECT)) CpConSendInBandInfo(leg);
    if (!(other->SwitchFlags & CP_SW_THROUGH_CONNECT)) CpConSendInBandInfo(other);
  }
  KerMess* m = CpMessNew(KER_MESS_GROUP_SW_CONTROL, id);
  CpAddU32(&m, CP_IE_TID, leg->Tid);
  if (Valid(leg)) {
    SW_S_REF_CHANNEL src = RefChannel(leg->Cr, leg->OwnChannel);
    KerMessAddIe(&m, &src, SW_IE_SRC_REF_CHANNEL, sizeof src);
  }
  if (Valid(other)) {
    SW_S_REF_CHANNEL dst = RefChannel(other->Cr, other->OwnChannel);
    KerMessAddIe(&m, &dst, SW_IE_DST_REF_CHANNEL, sizeof dst);
  }
  if (connect && newChannel) {
    SW_S_REF_CHANNEL re = RefChannel(leg->Cr, *newChannel);
    KerMessAddIe(&m, &re, SW_IE_RECONNECT_REF_CHANNEL, sizeof re);
  }
  CpSendToSw(m);
}

// Applies to incoming legs and sends once: CP_TONE_PROGRESS_INFO_SENT blocks repeats, which lets
// the tone and connect paths call it freely.
void CpConSendInBandInfo(CpCon* con) {
  if (!con->Incoming || (con->ToneFlags & CP_TONE_PROGRESS_INFO_SENT)) return;
  KerMess* m = CpMessNew(KER_MESS_GROUP_CP, CP_PROGRESS_INFO_REQ);
  CpAddU32(&m, CP_IE_CR, con->Cr);
  CpAddU32(&m, CP_IE_PROGRESS_INFO, CP_E_PROGRESS_INFO_IN_BAND_AVAILABLE);
  CpSendToPort(con, m);
  con->ToneFlags |= CP_TONE_PROGRESS_INFO_SENT;
}

// Records the wanted tone and its position, then lets CpConUpdateSwitching decide what the switch
// must do. A tone of -1 asks for silence.
void CpConSetProgress(CpCon* con, int32_t tone, uint8_t position) {
  // Any new progress ends the dial tone state, so CpConPlayDialTone has to set this flag after
  // calling here.
  con->ToneFlags &= ~CP_TONE_DIAL_TONE;
  con->ProgressPos = position;
  con->ProgressTone = tone;
  // A new tone also ends an operator hold, and the port is told so before the switching changes.
  if (con->ToneFlags & CP_TONE_OP_HOLDED) {
    SendToPortCr(con, CP_OP_RETRIEVED_REQ);
    con->ToneFlags &= ~CP_TONE_OP_HOLDED;
  }
  CpConUpdateSwitching(con);
}

// Brings the switch into line with the leg's flags and wanted tone. It compares what is wanted
// with what was already requested, so calling it again without a change sends no second tone or
// two-way connect. First the local tone is settled, then the path to the partner.
void CpConUpdateSwitching(CpCon* l) {
  CpCon* p = MutualPartner(l);
  l->ToneFlags &= ~CP_TONE_BY_PARTNER;
  if (l->ProgressTone == -1) {
    DisconnectToneOn(l);
  } else if (p && Generates(p, l->ProgressPos) && Usable(l) && Usable(p)) {
    // The partner's own in-band signal takes the place of the local tone.
    l->ToneFlags |= CP_TONE_BY_PARTNER;
    DisconnectToneOn(l);
  } else if (l->ProgressTone != l->ProgressToneOn && Usable(l)) {
    // The old tone goes before the new one starts: with 2 playing and 3 wanted, 2 is disconnected
    // and 3 connected. If the channel is not usable yet, ProgressTone stays pending until
    // CpConSetOwnChannel calls back here.
    DisconnectToneOn(l);
    l->ProgressToneOn = l->ProgressTone;
    CpSwProgress(l, 0, l->ProgressTone);
  }

  // A two-way path is needed after through-connect, or early when either side has an in-band
  // signal the other should hear.
  const uint32_t carries = CP_TONE_BY_PARTNER | CP_TONE_IN_BAND;
  bool needed =
      (l->SwitchFlags & CP_SW_THROUGH_CONNECT) || (l->ToneFlags & carries) || (p && (p->ToneFlags & carries));
  if (!needed) {
    if (l->SwitchFlags & CP_SW_PARTNER_CONNECTED) {
      l->SwitchFlags &= ~CP_SW_PARTNER_CONNECTED;
      if (p) {
        p->SwitchFlags &= ~CP_SW_PARTNER_CONNECTED;
        CpSwConnectChannels(l, p, 0, nullptr);
      }
    }
    // One-way listening is permitted only when no two-way path is needed.
    CpConUpdateSimplex(l, 1, CP_CR_NONE);
    return;
  }
  // The one-way link is removed before the two-way connect, since both would use the same
  // channels.
  if (p && Usable(l) && Usable(p)) CpConUpdateSimplex(l, 0, CP_CR_NONE);
  if (!(l->SwitchFlags & CP_SW_PARTNER_CONNECTED) && p && Usable(l) && Usable(p)) {
    l->SwitchFlags |= CP_SW_PARTNER_CONNECTED;
    p->SwitchFlags |= CP_SW_PARTNER_CONNECTED;
    CpSwConnectChannels(l, p, 1, nullptr);
  }
}

// Finds the hub h, the leg whose join legs are to be scanned: the other end if l has a single join
// leg, otherwise l itself. One-way links are allowed only on a hub with more than one join leg. If
// A is joined to B and C, a call with any of the three scans B and C from A. A set onlyCr limits
// removals to links of that leg.
void CpConUpdateSimplex(CpCon* l, int allow, uint32_t onlyCr) {
  CpCon* h;
  bool allowed;
  if (l->JoinLegs.count == 1) {
    h = CpConFind(l->Ctx, CpConFirstJoinLeg(l)->Cr);
    if (!h) return;
    allowed = allow && h->JoinLegs.count > 1;
  } else {
    h = l;
    allowed = allow && l->JoinLegs.count > 0;
  }
  if (!allowed && (onlyCr == CP_CR_NONE || onlyCr == h->Cr)) CpConSimplex(h, 0);
  for (CpJoinLeg* leg = CpConFirstJoinLeg(h); leg; leg = CpConNextJoinLeg(h, leg)) {
    CpCon* s = CpConFind(h->Ctx, leg->Cr);
    if (!s) continue;
    bool ringing = s->JoinLegs.count > 0 && s->State == CP_E_CON_STATE_OUT_CALL_ALERTING &&
                   ((s->ToneFlags & CP_TONE_IN_BAND) ||
                    (s->LegPropsValid && s->LegProps.ProgressInfo.Generate[CP_E_GENERATE_POSITIONS_ALERT] ==
                                             CP_E_GENERATE_VALUES_YES));
    if (allowed && ringing) {
      // A peer already recorded means the link was requested, so repeated updates do not connect
      // it twice.
      if (s->SimplexPeer == CP_CR_NONE) {
        CpCon* caller = CpConPartner(s);
        if (caller) {
          s->SimplexPeer = caller->Cr;
          CpConSimplex(s, 1);
        }
      }
    } else if (onlyCr == CP_CR_NONE || onlyCr == s->Cr || onlyCr == h->Cr) {
      // Reached when links are not allowed or the destination no longer rings with a signal of its
      // own. A leg without a recorded peer passes through CpConSimplex without a message.
      CpConSimplex(s, 0);
    }
  }
}

// s is the destination being heard and SimplexPeer names the listener, which must be set before
// switching on.
void CpConSimplex(CpCon* s, int on) {
  CpCon* q = s->SimplexPeer == CP_CR_NONE ? nullptr : CpConFind(s->Ctx, s->SimplexPeer);
  // If either end is gone or lacks the direction needed, the peer is dropped without a message.
  // The next update can then try again.
  if (!q || !Valid(s) || s->OwnChannel.Downstream == -1 || !Valid(q) || q->OwnChannel.Upstream == -1) {
    s->SimplexPeer = CP_CR_NONE;
    return;
  }
  if (on) {
    SimplexMess(CONNECT_CHAN_REQ, s, q);
    printf("Con:%i(%i) SIMPLEX CONNECT to %i(%i)\n", int(s->Cr), s->OwnChannel.Downstream, int(q->Cr),
           q->OwnChannel.Upstream);
  } else {
    SimplexMess(DISCONNECT_CHAN_REQ, s, q);
    printf("Con:%i(%i) SIMPLEX DISCONNECT from %i(%i)\n", int(s->Cr), s->OwnChannel.Downstream, int(q->Cr),
           q->OwnChannel.Upstream);
    s->SimplexPeer = CP_CR_NONE;
  }
  fflush(stdout);
}

void CpConPlayDialTone(CpCon* con) {
  if (!con->LegPropsValid) {
    CpConSetProgress(con, 0, CP_E_GENERATE_POSITIONS_DIAL);
  } else if (con->LegProps.ProgressInfo.Flags & CP_E_PROGRESS_INFO_FLAGS_REQUEST_DIAL) {
    CpConSetProgress(con, con->LegProps.ProgressInfo.DialTone, CP_E_GENERATE_POSITIONS_DIAL);
  } else {
    return;
  }
  // Set last, because CpConSetProgress clears this flag on entry.
  con->ToneFlags |= CP_TONE_DIAL_TONE;
}

void CpConPlayAlertTone(CpCon* con) {
  if (!con->LegPropsValid) {
    CpConSetProgress(con, 2, CP_E_GENERATE_POSITIONS_ALERT);
    return;
  }
  const IE_S_PROGRESS_INFO& pi = con->LegProps.ProgressInfo;
  // An operator-alerting leg gets the tone even if its properties do not request one.
  if (!(con->AlertFlags & CP_ALERT_OP_ALERTING) && !(pi.Flags & CP_E_PROGRESS_INFO_FLAGS_REQUEST_ALERT))
    return;
  bool noPort = false, joined = false;
  for (CpJoinLeg* leg = CpConFirstJoinLeg(con); leg; leg = CpConNextJoinLeg(con, leg)) {
    CpCon* j = CpConFind(con->Ctx, leg->Cr);
    if (!j) continue;
    joined = true;
    if (j->ToneFlags & CP_TONE_NO_PORT_CALLING) noPort = true;
  }
  int32_t tone;
  // The order matters: a joined destination without a port wins, then the normal tone if something
  // is joined. The queued tone is used when nothing is joined, or when the normal tone is -1, and
  // the next destination has a queue.
  if (noPort)
    tone = pi.AlertTones[CP_E_ALERT_TYPE_NO_PORT_STATION];
  else if (joined && pi.AlertTones[CP_E_ALERT_TYPE_NORMAL] != -1)
    tone = pi.AlertTones[CP_E_ALERT_TYPE_NORMAL];
  else if (con->ToneFlags & CP_TONE_NEXT_DEST_HAS_QUEUE)
    tone = pi.AlertTones[CP_E_ALERT_TYPE_QUEUED];
  else
    tone = pi.AlertTones[CP_E_ALERT_TYPE_NORMAL];
  CpConSetProgress(con, tone, CP_E_GENERATE_POSITIONS_ALERT);
}

void CpConSetDiscCause(CpCon* con, int32_t cause) {
  // The cause is stored even when no congestion tone is requested.
  con->DiscCause = cause;
  if (!con->LegPropsValid)
    CpConSetProgress(con, 3, CP_E_GENERATE_POSITIONS_CONGESTION);
  else if (con->LegProps.ProgressInfo.Flags & CP_E_PROGRESS_INFO_FLAGS_REQUEST_CONGESTION)
    CpConSetProgress(con, CpCongestionTone(con, cause), CP_E_GENERATE_POSITIONS_CONGESTION);
}

void CpConOpHoldPartner(CpCon* con) {
  CpCon* p = CpConPartner(con);
  if (!p) return;
  // CpConSetProgress clears a previous hold flag, so the flag is tested and set after it. Holding
  // a leg that is already held therefore sends a retrieve followed by a new hold.
  CpConSetProgress(p, p->LegPropsValid ? p->LegProps.HoldInfo.HoldTone : 4, CP_POS_NONE);
  if (!(p->ToneFlags & CP_TONE_OP_HOLDED)) {
    SendToPortCr(p, CP_OP_HOLDED_REQ);
    p->ToneFlags |= CP_TONE_OP_HOLDED;
  }
}

// A resetFlag of 0 clears the in-band state unconditionally; otherwise it is cleared only if the
// leg's properties carry that flag. A progress element in m then has the last word, and switching
// is updated only if the final state differs from the first.
void CpConUpdateInBand(CpCon* con, int32_t resetFlag, KerMess* m) {
  uint32_t before = con->ToneFlags & CP_TONE_IN_BAND;
  if (resetFlag == 0 || (con->LegPropsValid && (con->LegProps.ProgressInfo.Flags & resetFlag)))
    con->ToneFlags &= ~CP_TONE_IN_BAND;
  if (auto* pi = static_cast<const int32_t*>(CcIeFindRecord(m, CP_IE_PROGRESS_INFO, 4))) {
    if (*pi == CP_E_PROGRESS_INFO_IN_BAND_AVAILABLE)
      con->ToneFlags |= CP_TONE_IN_BAND;
    else if (*pi == CP_E_PROGRESS_INFO_NONE)
      con->ToneFlags &= ~CP_TONE_IN_BAND;
  }
  if ((con->ToneFlags & CP_TONE_IN_BAND) != before) CpConUpdateSwitching(con);
}

void CpConSetThroughConnect(CpCon* con) {
  CpCon* p = CpConPartner(con);
  if (!p) return;
  con->SwitchFlags |= CP_SW_THROUGH_CONNECT;
  p->SwitchFlags |= CP_SW_THROUGH_CONNECT;
  CpConUpdateSwitching(con);
}

void CpConClearThroughConnect(CpCon* con) {
  CpCon* p = CpConPartner(con);
  if (!p || !(con->SwitchFlags & CP_SW_THROUGH_CONNECT) || !(p->SwitchFlags & CP_SW_THROUGH_CONNECT)) return;
  con->SwitchFlags &= ~CP_SW_THROUGH_CONNECT;
  p->SwitchFlags &= ~CP_SW_THROUGH_CONNECT;
  CpConUpdateSwitching(con);
}

// Leaves CP_SW_THROUGH_CONNECT alone, so a later CpConUpdateSwitching on a through-connected pair
// makes the connection again.
void CpConBreakPartnerConnection(CpCon* con) {
  CpCon* p = CpConPartner(con);
  if (!p || !(con->SwitchFlags & CP_SW_PARTNER_CONNECTED)) return;
  CpSwConnectChannels(con, p, 0, nullptr);
  con->SwitchFlags &= ~CP_SW_PARTNER_CONNECTED;
  p->SwitchFlags &= ~CP_SW_PARTNER_CONNECTED;
}

// Clears tone, hold, through-connect and connection state directly, not through
// CpConUpdateSwitching, which could decide to connect again.
void CpConResetSwitching(CpCon* con) {
  con->ProgressPos = CP_POS_NONE;
  con->ProgressTone = -1;
  con->ToneFlags &= ~(CP_TONE_BY_PARTNER | CP_TONE_DIAL_TONE);
  DisconnectToneOn(con);
  if (con->ToneFlags & CP_TONE_OP_HOLDED) {
    SendToPortCr(con, CP_OP_RETRIEVED_REQ);
    con->ToneFlags &= ~CP_TONE_OP_HOLDED;
  }
  CpCon* p = CpConPartner(con);
  con->SwitchFlags &= ~CP_SW_THROUGH_CONNECT;
  // The partner loses its flag too; otherwise its next update would still see a reason to connect.
  if (p) p->SwitchFlags &= ~CP_SW_THROUGH_CONNECT;
  if (con->SwitchFlags & CP_SW_PARTNER_CONNECTED) {
    con->SwitchFlags &= ~CP_SW_PARTNER_CONNECTED;
    if (p) {
      p->SwitchFlags &= ~CP_SW_PARTNER_CONNECTED;
      CpSwConnectChannels(con, p, 0, nullptr);
    }
  }
  CpConUpdateSimplex(con, 0, CP_CR_NONE);
}

// Moves a leg to a new channel. Everything on the old channel is stopped or reconnected while
// OwnChannel still holds it; only then is the new one stored and the tones started again.
void CpConSetOwnChannel(CpCon* l, const SW_S_CHANNEL* channel) {
  CpConMonitorChannelChange(l, channel);
  CpCon* p = CpConPartner(l);
  if (l->QueueTone != -1 && l->State == CP_E_CON_STATE_ACTIVE && Usable(l)) CpSwProgress(l, 1, l->QueueTone);
  // A tone still playing is taken off the old channel before the leg moves to the new one.
  DisconnectToneOn(l);
  // One direction is enough: {-1, 5} is usable, {-1, -1} is not.
  bool usable = !(channel->Upstream == -1 && channel->Downstream == -1);
  if (usable)
    l->SwitchFlags |= CP_SW_OWN_CHANNEL_USABLE;
  else
    l->SwitchFlags &= ~CP_SW_OWN_CHANNEL_USABLE;
  CpConUpdateSimplex(l, 0, l->Cr);
  if (l->SwitchFlags & CP_SW_PARTNER_CONNECTED) {
    if (p && usable) {
      // OwnChannel is still the old channel here, which the reconnect request needs as its source.
      CpSwConnectChannels(l, p, 1, channel);
      p->SwitchFlags |= CP_SW_PARTNER_CONNECTED;
    } else if (p) {
      CpSwConnectChannels(l, p, 0, nullptr);
      l->SwitchFlags &= ~CP_SW_PARTNER_CONNECTED;
      p->SwitchFlags &= ~CP_SW_PARTNER_CONNECTED;
    } else {
      l->SwitchFlags &= ~CP_SW_PARTNER_CONNECTED;
    }
  }
  l->SwitchFlags |= CP_SW_OWN_CHANNEL_VALID;
  l->OwnChannel = *channel;
  // DisconnectToneOn cleared ProgressToneOn above, so a tone still wanted starts afresh on the new
  // channel. The partner is updated as well, because its own choices depend on whether this leg is
  // usable.
  CpConUpdateSwitching(l);
  if (p) CpConUpdateSwitching(p);
  if (l->QueueTone != -1 && l->State == CP_E_CON_STATE_ACTIVE && usable) CpSwProgress(l, 0, l->QueueTone);
}

void CpConOnProgressInfo(CpCon* con, KerMess* m) {
  auto* pi = static_cast<const int32_t*>(CcIeFindRecord(m, CP_IE_PROGRESS_INFO, 4));
  if (!pi) return;
  if (*pi == CP_E_PROGRESS_INFO_IN_BAND_AVAILABLE) {
    int32_t q = 0;
    if (con->LegPropsValid) {
      if (con->State == CP_E_CON_STATE_OUT_CALL_INIT || con->State == CP_E_CON_STATE_OUT_CALL_BUILDING ||
          con->State == CP_E_CON_STATE_OUT_CALL_ROUTING)
        q = con->LegProps.ProgressInfo.PCBeforeAlerting;
      else if (con->State == CP_E_CON_STATE_OUT_CALL_ALERTING)
        q = con->LegProps.ProgressInfo.PCWhenAlerting;
    }
    // 0 and 1 accept the signal; a larger value is used as the release cause. States other than
    // those tested above leave q at 0 and so accept.
    if (q > 1) {
      // An early in-band signal on a leg whose rules refuse it clears the leg with that cause.
      KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_RELEASE_REQ);
      CpAddU32(&r, CP_IE_CR, con->Cr);
      CpAddCause(&r, q);
      CpSendToPort(con, r);
      // The port gets a release request while CP posts itself the matching indication, so the leg
      // is cleared by the ordinary release handling once this message is done.
      KerMess* self = CpMessNew(KER_MESS_GROUP_CP, CP_RELEASE_IND);
      CpAddU32(&self, CP_IE_CR, con->Cr);
      CpAddCause(&self, q);
      KerMessAddIe(&self, nullptr, CP_IE_PROGRESS_CAUSE, 0);
      CpPostToSelf(self);
      return;
    }
    con->ToneFlags |= CP_TONE_IN_BAND;
  } else if (*pi == CP_E_PROGRESS_INFO_NONE) {
    con->ToneFlags &= ~CP_TONE_IN_BAND;
  }
  CpConUpdateSwitching(con);
  if (CpCon* p = CpConPartner(con)) CpConUpdateSwitching(p);
}
