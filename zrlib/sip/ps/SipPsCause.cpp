// Translation between CP causes and SIP statuses and Reason headers. A port's cause maps come
// first; the fixed tables below fill in where a map gives nothing.
#include <cstring>

#include "zrlib/sip/ps/SipPs.h"
#include "zrlib/sip/syntax/SipVocabulary.h"

namespace {

enum : int32_t { kQ850 = 0, kSpecValue = 1 };  // Q.850 Spec: {Location, Value}; SIP Spec: {Value}

// Leaves the CP cause in Value alone and writes only the protocol-side record. The Q.850 value
// goes in slot 1, after the location in slot 0.
void SetQ850(IE_S_CAUSE* c, int32_t location, int32_t value) {
  c->Type = CP_E_CAUSE_TYPE_Q850;
  PsCauseSetSpec(c, 0, location);
  PsCauseSetSpec(c, 1, value);
}
// Slot 0 is the status only in a SIP record. In a Q.850 record the same slot holds the location,
// so callers look at Type first when both kinds are possible.
int32_t SipValue(const IE_S_CAUSE* c) {
  return PsCauseSpec(c, 0);
}
void SetSip(IE_S_CAUSE* c, int32_t status) {
  c->Type = CP_E_CAUSE_TYPE_SIP;
  PsCauseSetSpec(c, 0, status);
}

// Picks the port's table for one direction. A null result covers a connection without a port, a
// port without a current table and a table whose LoadState is not 1; callers then go on with the
// fixed tables.
const PsCauseMapTable* Map(const SipPsConn* c, bool cp2Stack) {
  const PsPort* p = c->Ps.Port;
  if (!p) return nullptr;
  const PsCauseMapTable* t = cp2Stack ? p->Cp2Stack.Current : p->Stack2Cp.Current;
  return t && t->LoadState == 1 ? t : nullptr;
}

bool IsCancel(KerMess* m, int32_t method) {
  if (method == SIP_E_MSG_METHOD_CANCEL) return true;
  auto* cseq = static_cast<const SIP_S_MSG_CSEQ*>(PsMsgIe(m, SIP_IE_MSG_HF_CSEQ, sizeof(SIP_S_MSG_CSEQ)));
  // CSeq counts only when the head gave no method. A request whose head names another method is
  // not a CANCEL, whatever its CSeq says.
  return method < 0 && cseq && cseq->Method == SIP_E_MSG_METHOD_CANCEL;
}

}  // namespace

// Sets the location on every path, also when it returns -1 for a cause with no Q.850 counterpart
// here. Location 4 marks the remote side of a circuit shortage, which lets SipPsCpCauseFromQ850
// tell it from the local one: 34 at location 4 reads back as remote, 42 at location 1 as local.
int32_t SipPsQ850FromCpCause(int32_t cpCause, int32_t* location) {
  *location = 1;
  switch (cpCause) {
    case CP_E_CAUSE_NORMAL_CALL_CLEARING:
      return 16;
    case CP_E_CAUSE_USER_BUSY:
      return 17;
    case CP_E_CAUSE_USER_NOT_RESPONDING:
      return 18;
    case CP_E_CAUSE_CALL_REJECT:
      return 21;
    case CP_E_CAUSE_DESTINATION_UNKNOWN:
      return 3;
    case CP_E_CAUSE_DESTINATION_INVALID:
      return 28;
    case CP_E_CAUSE_DESTINATION_INCOMPATIBLE:
      return 88;
    case CP_E_CAUSE_DESTINATION_DISABLED:
      return 87;
    case CP_E_CAUSE_DESTINATION_FORWARDED:
      return 23;
    case CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL:
      return 42;
    case CP_E_CAUSE_NO_FREE_CIRCUIT_REMOTE:
      *location = 4;
      return 34;
    case CP_E_CAUSE_NETWORK_OUT_OF_ORDER:
      return 38;
    case CP_E_CAUSE_FAKE_ALERTING_TIMEOUT_CLEARING:
      return 18;
    case CP_E_CAUSE_FAKE_ALERTING_CALLER_HANGSUP:
      return 18;
    default:
      return -1;
  }
}

// Converts in place: Value is read and kept, while Type and slot 0 are overwritten with the SIP
// status. The status is an enumerator, not the number on the wire; SipStatusCodeValue makes that
// number later. An unlisted cause becomes a server internal error, so the record always ends up as
// a SIP one.
void SipPsCpCauseToSipStatus(IE_S_CAUSE* c) {
  int32_t s;
  switch (c->Value) {
    case CP_E_CAUSE_NORMAL_CALL_CLEARING:
      s = SIP_E_MSG_STATUS_REQUEST_TERMINATED;
      break;
    case CP_E_CAUSE_USER_BUSY:
      s = SIP_E_MSG_STATUS_BUSY_HERE;
      break;
    case CP_E_CAUSE_USER_NOT_RESPONDING:
    case CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL:
    case CP_E_CAUSE_NETWORK_OUT_OF_ORDER:
    case CP_E_CAUSE_FAKE_ALERTING_TIMEOUT_CLEARING:
    case CP_E_CAUSE_FAKE_ALERTING_CALLER_HANGSUP:
      s = SIP_E_MSG_STATUS_TEMPORARILY_UNAVAILABLE;
      break;
    case CP_E_CAUSE_CALL_REJECT:
      s = SIP_E_MSG_STATUS_DECLINE;
      break;
    // Both causes become OK so that SipPsReasonOf writes code 200 with the text "Call completed
    // elsewhere".
    case CP_E_CAUSE_UNSELECTED_USER_CLEARING:
    case CP_E_CAUSE_FAKE_ALERTING_ACCEPTED_ELSEWHERE:
      s = SIP_E_MSG_STATUS_OK;
      break;
    case CP_E_CAUSE_DESTINATION_UNKNOWN:
    case CP_E_CAUSE_DESTINATION_INVALID:
      s = SIP_E_MSG_STATUS_NOT_FOUND;
      break;
    case CP_E_CAUSE_DESTINATION_INCOMPATIBLE:
    case CP_E_CAUSE_NO_FREE_CIRCUIT_REMOTE:
      s = SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE;
      break;
    case CP_E_CAUSE_DESTINATION_DISABLED:
      s = SIP_E_MSG_STATUS_FORBIDDEN;
      break;
    case CP_E_CAUSE_DESTINATION_FORWARDED:
      s = SIP_E_MSG_STATUS_GONE;
      break;
    case SIP_PS_CP_CAUSE_PROTOCOL_ERROR:
      s = SIP_E_MSG_STATUS_BAD_REQUEST;
      break;
    case CP_E_CAUSE_INVALID_STATE:
      s = SIP_E_MSG_STATUS_REQUEST_PENDING;
      break;
    default:
      s = SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR;
      break;
  }
  SetSip(c, s);
}

int32_t SipPsCpCauseFromQ850(int32_t q, int32_t location) {
  // Values outside 1 to 102 get the same answer as unlisted ones inside the range, so 127 and 50
  // both give DESTINATION_INCOMPATIBLE.
  if (q < 1 || q > 102) return CP_E_CAUSE_DESTINATION_INCOMPATIBLE;
  int32_t v;
  switch (q) {
    case 1:
    case 2:
    case 3:
      v = CP_E_CAUSE_DESTINATION_UNKNOWN;
      break;
    case 16:
      v = CP_E_CAUSE_NORMAL_CALL_CLEARING;
      break;
    case 17:
      v = CP_E_CAUSE_USER_BUSY;
      break;
    case 18:
      v = CP_E_CAUSE_USER_NOT_RESPONDING;
      break;
    case 19:
    case 20:
    case 27:
    case 31:
    case 38:
    case 102:
      v = CP_E_CAUSE_NETWORK_OUT_OF_ORDER;
      break;
    case 21:
      v = CP_E_CAUSE_CALL_REJECT;
      break;
    case 22:
    case 23:
      v = CP_E_CAUSE_DESTINATION_FORWARDED;
      break;
    case 26:
      v = CP_E_CAUSE_UNSELECTED_USER_CLEARING;
      break;
    case 28:
      v = CP_E_CAUSE_DESTINATION_INVALID;
      break;
    case 34:
    case 41:
    case 42:
      v = CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL;
      break;
    case 55:
    case 57:
    case 70:
    case 87:
      v = CP_E_CAUSE_DESTINATION_DISABLED;
      break;
    default:
      v = CP_E_CAUSE_DESTINATION_INCOMPATIBLE;
      break;
  }
  // The switch files every circuit shortage as local, and location 4 then turns it into remote.
  // SipPsCauseFromSip stores a Reason header's Q.850 value with location 4, so without a port map
  // a received 42 comes out as remote.
  if (v == CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL && location == 4) v = CP_E_CAUSE_NO_FREE_CIRCUIT_REMOTE;
  return v;
}

// Takes the enumerator, not the wire number. The fixed tables are not inverses of each other:
// NORMAL_CALL_CLEARING goes out as REQUEST_TERMINATED, but that status comes back as
// DESTINATION_INVALID.
int32_t SipPsCpCauseFromSipStatus(int32_t status, int isCancel) {
  switch (status) {
    case SIP_E_MSG_STATUS_TRYING:
    case SIP_E_MSG_STATUS_RINGING:
    case SIP_E_MSG_STATUS_SESSION_PROGRESS:
      return CP_E_CAUSE_NONE;
    case SIP_E_MSG_STATUS_OK:
      // OK is no release cause in a response. In a CANCEL's Reason it means another user took the
      // call.
      return isCancel ? CP_E_CAUSE_UNSELECTED_USER_CLEARING : CP_E_CAUSE_NONE;
    case SIP_E_MSG_STATUS_MOVED_PERMANENTLY:
    case SIP_E_MSG_STATUS_MOVED_TEMPORARILY:
    case SIP_E_MSG_STATUS_GONE:
      return CP_E_CAUSE_DESTINATION_FORWARDED;
    case SIP_E_MSG_STATUS_BAD_REQUEST:
    case SIP_E_MSG_STATUS_REQUEST_ENTITY_TOO_LONG:
    case SIP_E_MSG_STATUS_REQUEST_URI_TOO_LONG:
    case SIP_E_MSG_STATUS_BAD_EXTENSION:
    case SIP_E_MSG_STATUS_EXTENSION_REQUIRED:
    case SIP_E_MSG_STATUS_INTERVAL_TOO_BRIEF:
    case SIP_E_MSG_STATUS_MESSAGE_TOO_LARGE:
      return SIP_PS_CP_CAUSE_PROTOCOL_ERROR;
    case SIP_E_MSG_STATUS_UNAUTHORIZED:
    case SIP_E_MSG_STATUS_PAYMENT_REQUIRED:
    case SIP_E_MSG_STATUS_FORBIDDEN:
    case SIP_E_MSG_STATUS_PROXY_AUTH_REQUIRED:
      return CP_E_CAUSE_DESTINATION_DISABLED;
    case SIP_E_MSG_STATUS_NOT_FOUND:
    case SIP_E_MSG_STATUS_AMBIGUOUS:
    case SIP_E_MSG_STATUS_DOES_NOT_EXIST_ANYWHERE:
      return CP_E_CAUSE_DESTINATION_UNKNOWN;
    case SIP_E_MSG_STATUS_NOT_ACCEPTABLE:
      return CP_E_CAUSE_INVALID_STATE;
    case SIP_E_MSG_STATUS_REQUEST_TIMEOUT:
    case SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR:
    case SIP_E_MSG_STATUS_BAD_GATEWAY:
    case SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE:
    case SIP_E_MSG_STATUS_SERVER_TIMEOUT:
      return CP_E_CAUSE_NETWORK_OUT_OF_ORDER;
    case SIP_E_MSG_STATUS_TEMPORARILY_UNAVAILABLE:
      return CP_E_CAUSE_USER_NOT_RESPONDING;
    case SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST:
    case SIP_E_MSG_STATUS_LOOP_DETECT:
    case SIP_E_MSG_STATUS_TOO_MANY_HOPS:
    case SIP_E_MSG_STATUS_ADDRESS_INCOMPLETE:
    case SIP_E_MSG_STATUS_REQUEST_TERMINATED:
      return CP_E_CAUSE_DESTINATION_INVALID;
    case SIP_E_MSG_STATUS_BUSY_HERE:
    case SIP_E_MSG_STATUS_BUSY_EVERYWHERE:
      return CP_E_CAUSE_USER_BUSY;
    case SIP_E_MSG_STATUS_DECLINE:
      return CP_E_CAUSE_CALL_REJECT;
    default:
      return CP_E_CAUSE_DESTINATION_INCOMPATIBLE;
  }
}

// Fills Q850Cause, SipCause and SendStatus together, from the given cause or, when that is null,
// from the connection's ReleaseCause. SipPsReasonOf reads the first two afterwards, so this has to
// run before a Reason is built.
void SipPsCauseFromCp(SipPsConn* c, const IE_S_CAUSE* cause) {
  const IE_S_CAUSE given = cause ? *cause : c->Ps.ReleaseCause;
  c->Q850Cause = given;
  c->SipCause = given;
  // The map is asked once for each protocol, on separate copies of the cause, so it may supply
  // both records, one or none.
  if (const PsCauseMapTable* map = Map(c, true)) {
    PsCauseMapCpToStack(map, &c->Q850Cause, CP_E_CAUSE_TYPE_Q850);
    PsCauseMapCpToStack(map, &c->SipCause, CP_E_CAUSE_TYPE_SIP);
  }
  // A mapped status outside the enumerator range is dropped here. Otherwise it would be copied
  // into SendStatus below.
  if (c->SipCause.Type == CP_E_CAUSE_TYPE_SIP &&
      (SipValue(&c->SipCause) < 0 || SipValue(&c->SipCause) > SIP_E_MSG_STATUS_NOT_ACCEPTABLE6))
    c->SipCause.Type = CP_E_CAUSE_TYPE_NONE;
  // The fixed tables step in only if the map gave neither record; a single mapped record is not
  // joined by a guessed one. Without a map, USER_BUSY gives Q.850 value 17 at location 1, and
  // BUSY_HERE both in SipCause and as SendStatus.
  if (c->Q850Cause.Type != CP_E_CAUSE_TYPE_Q850 && c->SipCause.Type != CP_E_CAUSE_TYPE_SIP) {
    int32_t location;
    int32_t q = SipPsQ850FromCpCause(c->Q850Cause.Value, &location);
    // UNSELECTED_USER_CLEARING has no Q.850 value in the table. Q850Cause then becomes NONE and
    // the Reason is built from SipCause instead.
    if (q >= 0)
      SetQ850(&c->Q850Cause, location, q);
    else
      c->Q850Cause.Type = CP_E_CAUSE_TYPE_NONE;
    SipPsCpCauseToSipStatus(&c->SipCause);
  }
  if (c->SipCause.Type == CP_E_CAUSE_TYPE_SIP) {
    c->SendStatus = SipValue(&c->SipCause);
  } else {
    // Only Q.850 was mapped, yet a status is still needed. It is worked out on a copy so that
    // SipCause does not pass for a mapped SIP record.
    IE_S_CAUSE tmp = c->SipCause;
    SipPsCpCauseToSipStatus(&tmp);
    c->SendStatus = SipValue(&tmp);
  }
}

void SipPsCauseFromCpValue(SipPsConn* c, int32_t value) {
  IE_S_CAUSE r{};
  r.Value = value;
  SipPsCauseFromCp(c, &r);
}

// Q.850 wins when both records are present, and it carries no text. The text pointer is never
// null, so SipPsReasonAppend can measure it without a check.
SIP_S_MSG_REASON SipPsReasonOf(const SipPsConn* c, const char** text) {
  SIP_S_MSG_REASON r{};
  *text = "";
  if (c->Q850Cause.Type == CP_E_CAUSE_TYPE_Q850) {
    r.Protocol = SIP_E_MSG_REASON_PROTOCOL_Q850;
    r.Cause = PsCauseSpec(&c->Q850Cause, 1);
    return r;
  }
  r.Protocol = SIP_E_MSG_REASON_PROTOCOL_SIP;
  int32_t status = SipValue(&c->SipCause);
  // A record never set holds value 0 (TRYING): the Reason then names 100, as peers have seen it.
  if (status < 0 || status > SIP_E_MSG_STATUS_NOT_ACCEPTABLE6)
    status = SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR;
  // From here on the number is the wire code, which is why the next test compares with 200 and not
  // with an enumerator.
  r.Cause = SipStatusCodeValue(status);
  if (r.Cause == 200)
    *text = "Call completed elsewhere";
  else if (const char* phrase = SipStatusReasonText(status))
    *text = phrase;
  return r;
}

void SipPsReasonAppend(SipPsConn* c, KerMess** slot) {
  const char* text;
  SIP_S_MSG_REASON r = SipPsReasonOf(c, &text);
  size_t n = strlen(text);
  // The element ends in a text of variable length, so its size is the offset of Text plus the text
  // and its NUL. "Call completed elsewhere" has 24 characters and adds 25 bytes; a Q.850 reason
  // adds 1.
  const uint32_t head = uint32_t(offsetof(SIP_S_MSG_REASON, Text));
  auto* ie = static_cast<SIP_S_MSG_REASON*>(
      KerMessAddIe(slot, nullptr, SIP_IE_MSG_HF_REASON, uint32_t(head + n + 1)));
  ie->Protocol = r.Protocol;
  ie->Cause = r.Cause;
  memcpy(ie->Text, text, n + 1);
}

// Works out why the peer ended or refused the call. A SIP or Q.850 Reason header outranks the
// status line, and the port's map outranks the fixed tables. The target then holds the protocol
// record with the CP cause in Value.
void SipPsCauseFromSip(SipPsConn* c, KerMess* m, IE_S_CAUSE* target) {
  // NONE doubles as the sign, tested below, that no usable Reason header was found.
  target->Type = CP_E_CAUSE_TYPE_NONE;
  int32_t method = -1, status = -1;
  if (void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD))
    if (auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE))) {
      method = base->Method;
      status = base->Status;
    }
  // The head may be absent or carry no status, so the separate status element is the second
  // source. If both are missing, the message counts as a request.
  if (status < 0)
    if (auto* st = static_cast<const int32_t*>(PsMsgIe(m, SIP_IE_MSG_STATUS, 4))) status = *st;
  bool response = status >= 0;
  const uint32_t reasonHead = uint32_t(offsetof(SIP_S_MSG_REASON, Text));
  if (auto* r = static_cast<const SIP_S_MSG_REASON*>(PsMsgIe(m, SIP_IE_MSG_HF_REASON, reasonHead))) {
    if (r->Protocol == SIP_E_MSG_REASON_PROTOCOL_SIP) {
      SetSip(target, SipStatusFromCode(r->Cause));
    } else if (r->Protocol == SIP_E_MSG_REASON_PROTOCOL_Q850) {
      SetQ850(target, 4, r->Cause);
    }
  }
  if (target->Type == CP_E_CAUSE_TYPE_NONE) {
    // A request without a usable Reason, such as a plain BYE, is an ordinary hang-up. It returns
    // before the map is consulted, and Type stays NONE.
    if (!response) {
      target->Value = CP_E_CAUSE_NORMAL_CALL_CLEARING;
      return;
    }
    SetSip(target, status);
  }
  // When the map has an answer, it is final and the fixed tables are skipped.
  if (const PsCauseMapTable* map = Map(c, false))
    if (PsCauseMapStackToCp(map, target)) return;
  if (target->Type == CP_E_CAUSE_TYPE_Q850) {
    target->Value = SipPsCpCauseFromQ850(PsCauseSpec(target, 1), PsCauseSpec(target, 0));
  } else {
    // The status may come from the Reason header even in a request, so message kind is passed
    // along. A CANCEL with SIP cause 200 gives UNSELECTED_USER_CLEARING, while a 200 response
    // gives NONE.
    int32_t s = SipValue(target);
    target->Value = s < 0 || s > SIP_E_MSG_STATUS_DOES_NOT_EXIST_ANYWHERE
                        ? int32_t(CP_E_CAUSE_DESTINATION_INCOMPATIBLE)
                        : SipPsCpCauseFromSipStatus(s, !response && IsCancel(m, method));
  }
}
