// Destinations that stand for several members: ring groups (all at once), ring tables (route, stop
// and wait steps that call control runs one answer at a time), bundles (members hunted by strategy,
// each member's end kept in the bundle data that travels with the call) and sets (alternatives with
// time conditions, used one after another). The answers only describe members and timers; call
// control keeps the call's state.
#include <cstring>
#include <vector>

#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/db/db/DbMessOwner.h"

namespace {

// As ActId this says that several members were offered together. It lies beyond any usual index,
// so BundleAnswer writes the next cause to all of them.
constexpr uint16_t kActAll = 0xFFFF;
// A cause object id of -2 skips CcrCauseSetLoad; the causes then come from the defaults or the
// bundle's flags.
constexpr int32_t kNoCauseObject = -2;
constexpr int32_t kQueueNoChange = 0, kQueueEnable = 1, kQueueDisable = 2;
constexpr int32_t kInvokeNever = 1;
constexpr int32_t kFwCfec = 4;

// A set holds one bit per cause, lowest bit first: cause 17 is bit 1 of byte 2. Causes beyond the
// set count as not contained, so the array is not read past its end.
bool CauseSetHas(const uint8_t* set, uint32_t cause) {
  return cause < kCcrCauseSetBytes * 8 && (set[cause / 8] & (1u << (cause % 8))) != 0;
}
// Has no range check of its own, unlike CauseSetHas: the cause must be below kCcrCauseSetBytes *
// 8.
void CauseSetClear(uint8_t* set, uint32_t cause) {
  set[cause / 8] &= uint8_t(~(1u << (cause % 8)));
}

}  // namespace

// Decides by type whether a bundle may offer a member. Types not listed are refused, so a new
// destination type has to be entered here before bundles can use it.
bool CcrMemberAllowed(bool isMessage, const CC_S_DEST& dest) {
  switch (dest.Type) {
    // These three need no object behind them, so their Id is not looked at.
    case CC_E_DEST_TYPE_DEFAULT:
    case CC_E_DEST_TYPE_DISABLED:
    case CC_E_DEST_TYPE_ORIGIN:
      return true;
    case CC_E_DEST_TYPE_USER:
    case CC_E_DEST_TYPE_STATION:
    case CC_E_DEST_TYPE_PORT:
    case CC_E_DEST_TYPE_BUNDLE:
    case CC_E_DEST_TYPE_SERVICE:
    case CC_E_DEST_TYPE_BIO:
    case CC_E_DEST_TYPE_OBJCALLBACK:
    case CC_E_DEST_TYPE_EMAIL_SERVER:
    case CC_E_DEST_TYPE_STATUS_CONTROL:
    case CC_E_DEST_TYPE_HTTPSMS_CALLBACK:
      return dest.Id != -1;
    case CC_E_DEST_TYPE_AUTOCLIP:
    case CC_E_DEST_TYPE_RING_GROUP:
    case CC_E_DEST_TYPE_RING_TAB:
    case CC_E_DEST_TYPE_DISA:
    case CC_E_DEST_TYPE_MODEM:
    case CC_E_DEST_TYPE_AUX:
    case CC_E_DEST_TYPE_VOICEMAIL:
    case CC_E_DEST_TYPE_SET:
    case CC_E_DEST_TYPE_CONTACT_CENTER:
      // These can take calls but no messages; the group above takes both. An Id of -1 means no
      // object and is refused in either.
      return dest.Id != -1 && !isMessage;
    default:
      return false;
  }
}

// The element is three 16-bit values (repeat count, number of causes, ActId) followed by one byte
// per cause. Both lengths are checked before anything is written, so out is unchanged when this
// returns false.
bool CcrBundleDataRead(KerMess* m, CcrBundleData* out) {
  auto* f = static_cast<const uint8_t*>(KerMessFindIe(m, CC_IE_BUNDLE_DATA));
  if (!f) return false;
  uint32_t len = uint32_t(KerIeHeader(const_cast<uint8_t*>(f))->Len);
  if (len < kCcrBundleDataHead) return false;
  uint16_t head[3];
  memcpy(head, f, sizeof head);
  // The stored count must fit the element: with three causes it needs the head and at least three
  // more bytes.
  if (len < kCcrBundleDataHead + uint32_t(head[1])) return false;
  out->RepeatCount = head[0];
  out->ActId = head[2];
  out->Causes.assign(f + kCcrBundleDataHead, f + kCcrBundleDataHead + head[1]);
  return true;
}

// Writes the layout that CcrBundleDataRead expects, so a change to one needs the same change in
// the other. The space is reserved first and then filled in two parts.
void CcrBundleDataAppend(KerMess** slot, const CcrBundleData& data) {
  uint32_t count = uint32_t(data.Causes.size());
  auto* f = static_cast<uint8_t*>(KerMessAddIe(slot, nullptr, CC_IE_BUNDLE_DATA, kCcrBundleDataHead + count));
  uint16_t head[3] = {data.RepeatCount, uint16_t(count), data.ActId};
  memcpy(f, head, sizeof head);
  if (count) memcpy(f + kCcrBundleDataHead, data.Causes.data(), count);
}

void CcrRingGroupRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  if (request->Id != CCR_ROUTE_REQ) return;
  const CCT_S_RING_GROUP* row = CcrByKey<CCT_S_RING_GROUP>(itf, CCT_RING_GROUPS, adr.Dest.Id);
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  a.Add(CC_IE_NO_VOICE_MAIL, nullptr, 0);
  // An unknown group still gets an answer, with the tones asked for under id -1 and no members, so
  // that call control is not left waiting.
  if (!row) {
    CcrAlertTonesAppend(itf, a.Slot(), {CC_E_DEST_TYPE_RING_GROUP, -1});
    a.Post(itf);
    return;
  }
  // Works on a copy, so the later database reads cannot affect the values used for the answer.
  const CCT_S_RING_GROUP group = *row;
  CcrAlertTonesAppend(itf, a.Slot(), {CC_E_DEST_TYPE_RING_GROUP, group.Id});
  CcrForcedAddressesAppend(a.Slot(), CcrForcedOf(group));
  DbItfIterator* it = ApiDbItfIterator(itf, &CCI_RING_GROUPS_RECORDS_PARENT, 1, group.Id);
  for (const CCT_S_RING_GROUPS_RECORD& m : CcrRowsRead<CCT_S_RING_GROUPS_RECORD>(it)) a.AddDest(m.Dest);
  a.Post(itf);
}

// One answer covers the steps up to the next wait. With route 10, route 11, wait 12 and route 13,
// the first answer has 10, 11, a timer and the mark 12; the request that brings 12 back gets 13.
// An answer without CC_IE_RINGTAB_DATA came to the end of the table.
void CcrRingTabRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  if (request->Id != CCR_ROUTE_REQ) return;
  const CCT_S_RING_TAB* row = CcrByKey<CCT_S_RING_TAB>(itf, CCT_RING_TABS, adr.Dest.Id);
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  a.Add(CC_IE_NO_VOICE_MAIL, nullptr, 0);
  if (!row) {
    a.Post(itf);
    return;
  }
  const CCT_S_RING_TAB tab = *row;
  CcrAlertTonesAppend(itf, a.Slot(), {CC_E_DEST_TYPE_RING_TAB, tab.Id});
  CcrForcedAddressesAppend(a.Slot(), CcrForcedOf(tab));
  // The walk goes on behind the row the last wait stopped at.
  int32_t after;
  DbItfIterator* it = CcrReadInt(request, CC_IE_RINGTAB_DATA, &after)
                          ? ApiDbItfIterator(itf, &CCI_RING_TABS_RECORDS_PARENT_COND, 2, tab.Id, after)
                          : ApiDbItfIterator(itf, &CCI_RING_TABS_RECORDS_PARENT, 1, tab.Id);
  for (const CCT_S_RING_TABS_RECORD& r : CcrRowsRead<CCT_S_RING_TABS_RECORD>(it)) {
    if (r.Row < 0) continue;  // cancelled or without effect (the table's trigger says so)
    switch (r.Command) {
      case CC_E_RTC_ROUT:
      case CC_E_RTC_ROUT_WITH_QUEUE: {
        // The row's Id travels as the offer's Par, the same place where bundles put the member id
        // that their cancels name. A plain route leaves the queue setting alone.
        IE_S_DEST_ID_EX x{r.Dest, r.Id, r.Command == CC_E_RTC_ROUT ? kQueueNoChange : kQueueEnable, 0};
        a.Add(CC_IE_DESTINATION_ID_EX, &x, sizeof x);
        break;
      }
      case CC_E_RTC_DONT_ROUT: {
        // The cancel carries Row, the step to be stopped, and not the Id of the row that orders
        // the stop.
        IE_S_DEST_ID_CANCEL c{r.Row};
        a.Add(CC_IE_DESTINATION_ID_CANCEL, &c, sizeof c);
        break;
      }
      case CC_E_RTC_DONT_ROUT_ALL:
        a.Add(CC_IE_DESTINATION_CANCEL_ALL, nullptr, 0);
        break;
      case CC_E_RTC_WAIT:
      case CC_E_RTC_WAIT_ALWAYS:
      case CC_E_RTC_WAIT_QUEUE: {
        // WAIT_ALWAYS gives NEVER, not ALWAYS: the invoke type is the command less 5.
        IE_S_DEST_TIMER t{r.Par1, r.Par1 > 0 ? 1 : 0, r.Command - CC_E_RTC_WAIT, r.Id};
        a.Add(CC_IE_DESTINATION_TIMER, &t, sizeof t);
        // Remembers this wait row. Without it the next request would start again at the top of the
        // table.
        a.AddInt(CC_IE_RINGTAB_DATA, r.Id);
        a.Post(itf);
        // Rows behind the wait must not go into this answer; they are due only when call control
        // asks again.
        return;
      }
      default:
        break;
    }
  }
  a.Post(itf);
}

namespace {

// One bundle request: the row, its members in Priority and Id order, the data the answer carries.
struct BundleRun {
  DbItf* Itf;
  KerMess* Request;
  const CCR_S_ADR* Adr;
  // A copy of the row, so it holds while members are read and updated.
  CCT_S_BUNDLE Bundle;
  std::vector<CCT_S_BUNDLES_RECORD> Members;
  // Causes runs parallel to Members: Causes[j] tells how member j ended, and 0 means it has not
  // been tried in this round. They match by position, so the members have to be read in the same
  // order for each request.
  CcrBundleData Data;
  bool IsMsg;
  // Set by BundleAnswer for the one extra round in which members already tried are offered again
  // with queueing on.
  bool Reoffer = false;
};

// CC_IE_DESTINATION_ID_EX {member Dest, Par = member Id, Queue = queue, NoDestCheck = (queue is 1)}.
void BundleMemberAppend(KerMess** slot, const CCT_S_BUNDLES_RECORD& member, int32_t queue) {
  IE_S_DEST_ID_EX x{member.Dest, member.Id, queue, queue == kQueueEnable ? 1 : 0};
  KerMessAddIe(slot, &x, CC_IE_DESTINATION_ID_EX, sizeof x);
}

// A member can be offered when it has no cause yet and its type suits the call or message. j must
// be valid for both vectors, which the resize in BundleAnswer ensures.
bool Free(const BundleRun& b, size_t j) {
  return b.Data.Causes[j] == 0 && CcrMemberAllowed(b.IsMsg, b.Members[j].Dest);
}

// The update needs the old row beside the new one, so the copy in Members changes only afterwards.
// It must change too, since later steps of the same run read CyclicUsed from it.
void MarkCyclic(BundleRun& b, size_t j, int32_t used) {
  CCT_S_BUNDLES_RECORD changed = b.Members[j];
  changed.CyclicUsed = used;
  ApiDbItfUpdateRecord(b.Itf, &CCT_BUNDLES_RECORDS, &b.Members[j], &changed);
  b.Members[j].CyclicUsed = used;
}

// The member the charging module gives the largest positive credit; -1 for none.
int32_t CreditWinner(BundleRun& b) {
  DbMessOwner q(KerMessNew(KER_MESS_GROUP_AOC, AOC_CREDIT_INFO_REQ, 512));
  bool any = false;
  for (size_t j = 0; j < b.Members.size(); ++j) {
    const CC_S_DEST& d = b.Members[j].Dest;
    if (!Free(b, j)) continue;
    // Credit is asked only for stations, users and ports; a member of another type is never chosen
    // by this strategy.
    if (d.Type != CC_E_DEST_TYPE_STATION && d.Type != CC_E_DEST_TYPE_USER && d.Type != CC_E_DEST_TYPE_PORT)
      continue;
    // The member's index goes out as the Id, so the answer can be traced back to Members. Only the
    // field for the member's type is filled: user 40 at index 2 gives {2, -1, 40, -1}.
    IE_S_AOC_CREDIT_DST dst{int32_t(j), d.Type == CC_E_DEST_TYPE_STATION ? d.Id : -1,
                            d.Type == CC_E_DEST_TYPE_USER ? d.Id : -1,
                            d.Type == CC_E_DEST_TYPE_PORT ? d.Id : -1};
    KerMessAddIe(q.Slot(), &dst, AOC_IE_CREDIT_DST, sizeof dst);
    any = true;
  }
  // With no candidate the charging module is not asked at all.
  if (!any) return -1;
  KerMessAddIeCopy(q.Slot(), KerMessFindIe(b.Request, AOC_IE_CREDIT_SRC));
  if (b.IsMsg) KerMessAddIe(q.Slot(), nullptr, CC_IE_IS_MSG, 0);
  KerMessAddIeCopy(q.Slot(), KerMessFindIe(b.Request, CP_IE_CALLED_ADDRESS));
  int32_t tid = int32_t(b.Adr->TID);
  KerMessAddIe(q.Slot(), &tid, CP_IE_TID, sizeof tid);
  KerMess* answer = AocDbCreditInfo(b.Itf, q.Get());
  q.Reset();
  int32_t winner = -1, best = 0;
  for (void* ie = answer ? KerMessFindIe(answer, AOC_IE_CREDIT_ANS) : nullptr; ie;
       ie = KerMessFindNextIe(answer, ie, AOC_IE_CREDIT_ANS)) {
    if (uint32_t(KerIeHeader(ie)->Len) < sizeof(IE_S_AOC_CREDIT_ANS)) continue;
    IE_S_AOC_CREDIT_ANS c;
    memcpy(&c, ie, sizeof c);
    // Id -1 speaks of the caller and not of a member. No credit there drops even a winner already
    // found; positive credit just moves on to the next element.
    if (c.Id == -1) {
      if (c.Credit < 1) {  // the caller has no credit: nobody wins
        winner = -1;
        break;
      }
      continue;
    }
    // Starting from 0 with a strict comparison, zero and negative credits never win and the first
    // of two equals stays: 5, 8, 8 picks the second. The range check keeps an Id from the answer
    // from becoming an invalid index.
    if (c.Credit > best && c.Id >= 0 && size_t(c.Id) < b.Members.size()) {
      best = c.Credit;
      winner = c.Id;
    }
  }
  if (answer) KerMessRelease(answer);
  return winner;
}

// One pass over the members: the offers it makes, true when there was one.
bool BundlePass(BundleRun& b, KerMess** slot) {
  const CCT_S_BUNDLE& bu = b.Bundle;
  const size_t c = b.Members.size();
  // In the first round of a queueing bundle, a member offered alone has its queue switched off, so
  // the other members are tried before the call waits anywhere. The re-offer round switches the
  // queue on.
  const bool queuePass = bu.Flags.QUEUE && b.Data.RepeatCount == 0;
  const int32_t queue = queuePass ? kQueueDisable : kQueueNoChange;
  int32_t offered = -1;
  bool any = false;
  // The re-offer round ignores the strategy: all permitted members whose cause is not in the set
  // are offered in one answer with queueing on. The old causes must still be there, as they are
  // the filter.
  if (b.Reoffer) {
    uint8_t set[kCcrCauseSetBytes] = {};
    if (bu.QueueCauseObjectId == kNoCauseObject || !CcrCauseSetLoad(b.Itf, set, bu.QueueCauseObjectId)) {
      // Clears whatever a failed load may have left, then leaves out the members that did not
      // answer or rejected the call.
      memset(set, 0, sizeof set);
      set[CP_E_CAUSE_USER_NOT_RESPONDING / 8] |= uint8_t(1u << (CP_E_CAUSE_USER_NOT_RESPONDING % 8));
      set[CP_E_CAUSE_CALL_REJECT / 8] |= uint8_t(1u << (CP_E_CAUSE_CALL_REJECT % 8));
    }
    for (size_t j = 0; j < c; ++j) {
      if (CauseSetHas(set, b.Data.Causes[j]) || !CcrMemberAllowed(b.IsMsg, b.Members[j].Dest)) continue;
      BundleMemberAppend(slot, b.Members[j], kQueueEnable);
      any = true;
    }
    if (any) b.Data.ActId = kActAll;
    return any;
  }
  switch (bu.AllocStrategy) {
    // Takes the first free member in priority order: causes {16, 0, 0} lead to index 1.
    case CC_E_BAS_LINEAR:
      for (size_t j = 0; j < c && offered < 0; ++j)
        if (Free(b, j)) offered = int32_t(j);
      break;
    case CC_E_BAS_CYCLIC: {
      for (size_t j = 0; j < c && offered < 0; ++j)
        if (Free(b, j) && !b.Members[j].CyclicUsed) offered = int32_t(j);
      if (offered >= 0) break;
      // Getting here means no member is both free and unused. An unused one was therefore already
      // tried by this call. Say member 2 of 0 to 2 is next: the call offers 2, clears the marks,
      // then offers 0 and 1. With all three tried, member 2 is still unused; keeping the marks
      // lets the next call start with 2 rather than 0.
      bool unusedTried = false;
      for (size_t j = 0; j < c; ++j)
        if (!b.Members[j].CyclicUsed && CcrMemberAllowed(b.IsMsg, b.Members[j].Dest)) unusedTried = true;
      if (unusedTried) break;
      // Every member had its turn: a new round.
      for (size_t j = 0; j < c; ++j)
        if (b.Members[j].CyclicUsed) MarkCyclic(b, j, 0);
      for (size_t j = 0; j < c && offered < 0; ++j)
        if (Free(b, j)) offered = int32_t(j);
      break;
    }
    // All free members go out together, with queueing on at once if the bundle queues, because
    // BundleAnswer gives this strategy no re-offer round.
    case CC_E_BAS_ALL:
      for (size_t j = 0; j < c; ++j) {
        if (!Free(b, j)) continue;
        BundleMemberAppend(slot, b.Members[j], bu.Flags.QUEUE ? kQueueEnable : kQueueNoChange);
        any = true;
      }
      if (any) b.Data.ActId = kActAll;
      break;
    case CC_E_BAS_CREDIT:
      offered = CreditWinner(b);
      // The index comes from the charging answer and could name a member that was not asked about,
      // so it is tested again.
      if (offered >= 0 && !Free(b, size_t(offered))) offered = -1;
      break;
    // An unknown strategy offers nothing, which leads BundleAnswer to the default destination.
    default:
      break;
  }
  if (offered >= 0) {
    // The mark is set when the member is offered, not when it answers, so a call coming in
    // meanwhile gets the next one.
    if (bu.AllocStrategy == CC_E_BAS_CYCLIC) MarkCyclic(b, size_t(offered), 1);
    BundleMemberAppend(slot, b.Members[size_t(offered)], queue);
    // Keeps the index of the offered member, so the cause in the next request is written to the
    // right entry.
    b.Data.ActId = uint16_t(offered);
    any = true;
  }
  // The members that rang until the timer ended their turn stop now.
  if (KerMessFindIe(b.Request, CC_IE_WAS_DESTINATION_TIMER)) {
    for (size_t j = 0; j < c; ++j) {
      if (b.Data.Causes[j] == 0 || int32_t(j) == offered) continue;
      IE_S_DEST_ID_CANCEL x{b.Members[j].Id};
      KerMessAddIe(slot, &x, CC_IE_DESTINATION_ID_CANCEL, sizeof x);
    }
  }
  return any;
}

// Adds what call control needs to come back for the next member: the no-answer timer and the
// causes on which hunting goes on.
void BundleOfferTail(BundleRun& b, KerMess** slot, bool secondPass) {
  const CCT_S_BUNDLE& bu = b.Bundle;
  IE_S_FORWARDING_INFO fw{kFwCfec, -1};
  KerMessAddIe(slot, &fw, CP_IE_FORWARDING_INFO, sizeof fw);
  if (!b.IsMsg && bu.Flags.NEXT_NO_ANSWER && !b.Reoffer) {
    size_t tried = 0;
    for (uint8_t cause : b.Data.Causes) tried += cause != 0;
    // The member offered now has no cause yet, hence the plus one. With three members and two
    // causes set, 2 + 1 reaches 3: it is the last one, gets no timer and rings on.
    bool lastRemains = bu.Flags.NA_LAST_REMAIN && tried + 1 >= b.Members.size();
    if (!lastRemains) {
      IE_S_DEST_TIMER t{bu.NoAnswerTimeOut, 1, kInvokeNever, -1};
      KerMessAddIe(slot, &t, CC_IE_DESTINATION_TIMER, sizeof t);
    }
  }
  uint8_t set[kCcrCauseSetBytes];
  // A cause object that loads takes the place of the three NEXT flags.
  bool have = bu.CauseObjectId != kNoCauseObject && CcrCauseSetLoad(b.Itf, set, bu.CauseObjectId);
  // When all three flags are set and there is no cause object, nothing is excluded and the element
  // is left out.
  if (!have && (!bu.Flags.NEXT_TARGET_BUSY || !bu.Flags.NEXT_CALL_REJECT || !bu.Flags.NEXT_NO_ANSWER)) {
    // Starts with all causes and takes out those whose flag is off. With only NEXT_TARGET_BUSY set
    // and no queueing, no answer, normal clearing and rejection are removed.
    memset(set, 0xff, sizeof set);
    if (!bu.Flags.NEXT_NO_ANSWER) CauseSetClear(set, CP_E_CAUSE_USER_NOT_RESPONDING);
    // A queueing bundle keeps busy and rejected in the set even with the flags off, because it has
    // to try every member before its queue round.
    if (!bu.Flags.NEXT_TARGET_BUSY && !bu.Flags.QUEUE) CauseSetClear(set, CP_E_CAUSE_USER_BUSY);
    if (!bu.Flags.NEXT_CALL_REJECT && !bu.Flags.QUEUE) {
      CauseSetClear(set, CP_E_CAUSE_NORMAL_CALL_CLEARING);
      CauseSetClear(set, CP_E_CAUSE_CALL_REJECT);
    }
    have = true;
  }
  if (have) KerMessAddIe(slot, set, CC_IE_CFEC_CAUSES, sizeof set);
  if (secondPass) KerMessAddIe(slot, nullptr, CC_IE_RESTART, 0);
}

void BundleAnswer(BundleRun& b, CcrAnswer& a) {
  const CCT_S_BUNDLE& bu = b.Bundle;
  KerMess* request = b.Request;
  const size_t c = b.Members.size();
  // The data the request brought, resized to the members there are now.
  CcrBundleData in;
  bool had = CcrBundleDataRead(request, &in);
  // Data in the request means an earlier offer has ended. Its cause is entered before the pass, or
  // the same member would count as free again.
  if (had) {
    uint8_t cause = CP_E_CAUSE_NORMAL_CALL_CLEARING;
    IE_S_CAUSE v;
    // A cause given in the request goes before the timer. With neither, the end counts as normal
    // clearing, so the entry does not stay untried.
    if (CcDbReadIe(request, CP_IE_CAUSE, &v)) {
      cause = uint8_t(v.Value);
    } else if (KerMessFindIe(request, CC_IE_WAS_DESTINATION_TIMER)) {
      cause = CP_E_CAUSE_USER_NOT_RESPONDING;
    }
    // With causes {16, 0, 0}, ActId 1 and cause 17 the result is {16, 17, 0}; with kActAll it is
    // {17, 17, 17}.
    if (in.ActId < in.Causes.size())
      in.Causes[in.ActId] = cause;
    else
      for (uint8_t& x : in.Causes) x = cause;
    b.Data = in;
  } else {
    b.Data = CcrBundleData{};
  }
  // Free indexes Causes by member, so both need the same length from here on. Members added since
  // then start as untried.
  b.Data.Causes.resize(c, 0);

  bool offered = false;
  bool second = false;
  // Two passes at most: the second follows a reset of the causes or the switch to the re-offer,
  // and if it finds nobody either, the default destination is used.
  for (int pass = 0; pass < 2; ++pass) {
    second = pass == 1;
    if (BundlePass(b, a.Slot())) {
      offered = true;
      break;
    }
    if (second) break;
    // The re-offer comes once per call, at the end of the first round of a queueing bundle that
    // does not offer all at once. Any other repeat is plain and starts with cleared causes.
    const bool plainRepeat = !bu.Flags.QUEUE || b.Data.RepeatCount != 0 || bu.AllocStrategy == CC_E_BAS_ALL;
    // A linear bundle with QUEUE but without REPEAT passes here at the end of its first round and
    // re-offers. When that fails too, RepeatCount is 1, the repeat would be a plain one, and the
    // loop stops unless the request has CC_IE_RESTART.
    if (!KerMessFindIe(request, CC_IE_RESTART) && !bu.Flags.REPEAT && plainRepeat) break;
    if (plainRepeat)
      std::fill(b.Data.Causes.begin(), b.Data.Causes.end(), uint8_t(0));
    else
      b.Reoffer = true;
    // The count travels with the call, which keeps the re-offer from happening twice.
    b.Data.RepeatCount = uint16_t(b.Data.RepeatCount + 1);
  }
  if (offered) {
    BundleOfferTail(b, a.Slot(), second);
  } else {
    // A default destination of a type below 2 is not used; port -1 goes out in its place.
    a.AddDest(bu.DefaultDest.Type >= 2 ? bu.DefaultDest : CC_S_DEST{CC_E_DEST_TYPE_PORT, -1});
  }
  // Added last, because the passes change the causes, ActId and the repeat count.
  CcrBundleDataAppend(a.Slot(), b.Data);
}

}  // namespace

// Serves first requests and forward requests alike; the alert tones go only into the answer to the
// first kind.
void CcrBundleRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  if (request->Id != CCR_ROUTE_REQ && request->Id != CCR_ROUTE_FW_REQ) return;
  const CCT_S_BUNDLE* row = CcrByKey<CCT_S_BUNDLE>(itf, CCT_BUNDLES, adr.Dest.Id);
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  a.Add(CC_IE_NO_VOICE_MAIL, nullptr, 0);
  if (!row) {
    a.Post(itf);
    return;
  }
  BundleRun b{itf, request, &adr, *row, {}, {}, KerMessFindIe(request, CC_IE_IS_MSG) != nullptr};
  if (request->Id == CCR_ROUTE_REQ) CcrAlertTonesAppend(itf, a.Slot(), {CC_E_DEST_TYPE_BUNDLE, b.Bundle.Id});
  CcrForcedAddressesAppend(a.Slot(), CcrForcedOf(b.Bundle));
  const bool cyclic = b.Bundle.AllocStrategy == CC_E_BAS_CYCLIC;
  // A cyclic bundle's rows stay locked from the read to the marks, so two calls get two members;
  // the transaction ends before the answer goes, so a rerun starts from the rows as stored.
  if (cyclic) ApiDbItfBegin(itf);
  DbItfIterator* it = cyclic ? ApiDbItfIteratorForUpdate(itf, &CCI_BUNDLES_RECORDS_PRIORITY, 1, b.Bundle.Id)
                             : ApiDbItfIterator(itf, &CCI_BUNDLES_RECORDS_PRIORITY, 1, b.Bundle.Id);
  b.Members = CcrRowsRead<CCT_S_BUNDLES_RECORD>(it);
  BundleAnswer(b, a);
  if (cyclic) ApiDbItfEnd(itf, 2);
  a.Post(itf);
}

// Each answer gives one alternative and the id of the row behind it. Call control sends that id
// back in CC_IE_NEXT_DEFAULT when it wants the next one.
void CcrSetRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  if (request->Id != CCR_ROUTE_REQ) return;
  const CCT_S_SET* row = CcrByKey<CCT_S_SET>(itf, CCT_SETS, adr.Dest.Id);
  // Stays in place when the set does not exist or no row is left, so the request is still
  // answered.
  CC_S_DEST dest{CC_E_DEST_TYPE_DISABLED, 0};
  bool found = false, restart = false;
  int32_t next = -1;
  if (row) {
    const int32_t setId = row->Id;
    int32_t from;
    DbItfIterator* it = CcrReadInt(request, CC_IE_NEXT_DEFAULT, &from)
                            ? ApiDbItfIterator(itf, &CCI_SETS_RECORDS_PARENT_COND, 2, setId, from)
                            : ApiDbItfIterator(itf, &CCI_SETS_RECORDS_PARENT, 1, setId);
    if (auto* first = it ? static_cast<const CCT_S_SET_RECORD*>(ApiDbItfFirst(it)) : nullptr) {
      found = true;
      dest = first->Dest;
      restart = first->Restart != 0;
      // Dest and Restart are taken over before the iterator moves on. The second row is read only
      // for its Id; next stays -1 when there is none.
      if (auto* after = static_cast<const CCT_S_SET_RECORD*>(ApiDbItfNext(it))) next = after->Id;
    }
  }
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  a.AddDest(dest);
  // Only an answer that came from a row carries CC_IE_NEXT_DEFAULT; -1 in it marks the last
  // alternative.
  if (found) {
    a.AddInt(CC_IE_NEXT_DEFAULT, next);
    if (restart) a.Add(CC_IE_RESTART_ROUTING, nullptr, 0);
  }
  a.Post(itf);
}
