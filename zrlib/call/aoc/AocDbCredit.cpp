// Credit questions: what the credits of the called and calling sides still allow.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/aoc/AocDbTables.h"
#include "zrlib/call/aoc/AocTarif.h"
#include "zrlib/call/cc/CcCallAddress.h"
#include "zrlib/call/cc/CcTypes.h"
#include "zrlib/call/ccd/CcdTables.h"
#include "zrlib/call/ccd/CcdTypes.h"

namespace {

// Answers how much credit the sides of a planned call or message have left, and supplies the
// tariff and port lookups that charging uses too. A request's destinations and sources are each
// resolved to a credit object, the dialled number picks a tariff from that object's plan, and the
// tariff's credit row and descriptions give the answer. Destinations are handled first, because
// sources are looked up only if a destination port is charged. Nothing is written to the database
// and no state is kept between requests.
struct CreditObject {
  int32_t ObjType, ObjId, TarifNameId;
};

// No row gives an empty result, which CreditOf turns into no limit.
std::optional<CreditObject> ObjectOf(DbItf* itf, int32_t objType, int32_t objId) {
  auto* o = static_cast<const AOCT_S_CREDIT_OBJ*>(ApiDbItfGet(itf, &AOCI_CREDIT_OBJS_OBJ, 2, objType, objId));
  if (!o) return std::nullopt;
  return CreditObject{o->ObjType, o->ObjId, o->TarifNameId};
}

// Serves both zone and VIP lists by reading the rows as AOCT_S_TARIF_ZONE, so the rows of either
// cursor must match that layout. A null prefix becomes an empty string.
std::vector<AocTarifListPrefix> ListOf(DbItf* itf, const DbCursor* cursor, int32_t listId) {
  std::vector<AocTarifListPrefix> out;
  DbItfIterator* it = ApiDbItfIterator(itf, cursor, 1, listId);
  for (auto* r = it ? static_cast<const AOCT_S_TARIF_ZONE*>(ApiDbItfFirst(it)) : nullptr; r;
       r = static_cast<const AOCT_S_TARIF_ZONE*>(ApiDbItfNext(it)))
    out.push_back({r->SubId, r->Id, r->Prefix ? r->Prefix : ""});
  return out;
}

std::vector<AocTarifDesc> DescsOf(DbItf* itf, int32_t descId) {
  std::vector<AocTarifDesc> out;
  DbItfIterator* it = ApiDbItfIterator(itf, &AOCI_TARIF_DESCS_PRIOR, 1, descId);
  for (auto* r = it ? static_cast<const AOCT_S_TARIF_DESC*>(ApiDbItfFirst(it)) : nullptr; r;
       r = static_cast<const AOCT_S_TARIF_DESC*>(ApiDbItfNext(it))) {
    AocTarifDesc d;
    d.SubId = r->SubId;
    d.Id = r->Id;
    d.Priority = r->Priority;
    d.MinutePriceMult = r->MinutePriceMult;
    d.PayTimeMinimal = r->PayTimeMinimal;
    d.PayInterval = r->PayInterval;
    d.ValidTime = r->ValidTime;
    d.UnitTime = r->UnitTime;
    out.push_back(d);
  }
  return out;
}

// A missing object means unlimited credit, but an object whose number is empty or has no tariff
// gets 0. Keep the two apart: the first is not charged at all, the second has a plan that does not
// cover the number.
int32_t CreditOf(DbItf* itf, const std::optional<CreditObject>& obj, const char* number, bool message) {
  if (!obj) return kAocNoCreditLimit;
  if (!number || !number[0]) return 0;
  const int32_t tarifId = AocDbTarifOfNumber(itf, number, obj->TarifNameId);
  auto* t = tarifId >= 0
                ? static_cast<const AOCT_S_TARIF*>(ApiDbItfGetKey(itf, &AOCT_TARIFS, uint64_t(tarifId)))
                : nullptr;
  if (!t) return 0;
  // Both ids are taken out of the row before the next reads, so t is not needed after them.
  const int32_t descId = t->TarifDescId, creditId = t->CreditId;
  std::optional<AocCredit> credit;
  if (auto* c = static_cast<const AOCT_S_CREDIT*>(
          ApiDbItfGet(itf, &AOCI_CREDITS_OBJ, 3, obj->ObjType, obj->ObjId, creditId)))
    credit = AocDbCreditFromRow(*c);
  // A missing credit row is passed on as an empty optional, leaving that case to AocCreditAnswer.
  return AocCreditAnswer(DescsOf(itf, descId), credit, message);
}

}  // namespace

AocCredit AocDbCreditFromRow(const AOCT_S_CREDIT& r) {
  AocCredit c;
  c.ObjType = r.ObjType;
  c.ObjId = r.ObjId;
  c.CreditId = r.CreditId;
  c.LimitSecMon = r.LimitSecMon;
  c.LimitSec = r.LimitSec;
  c.SpentSec = r.SpentSec;
  c.LimitPriceMultMon = r.LimitPriceMultMon;
  c.LimitPriceMult = r.LimitPriceMult;
  c.SpentPriceMult = r.SpentPriceMult;
  c.LimitSmsMon = r.LimitSmsMon;
  c.LimitSms = r.LimitSms;
  c.SpentSms = r.SpentSms;
  c.MinSecToNewCall = r.MinSecToNewCall;
  return c;
}

bool AocDbPortIsCharged(DbItf* itf, int32_t port) {
  if (port < 0) return false;
  auto* p = static_cast<const CCT_S_PORT*>(ApiDbItfGetKey(itf, &CCT_PORTS, uint64_t(port)));
  if (!p) return false;
  // The port's own flag can only switch charging on. Any other value falls through to the port
  // type, which then decides.
  if (p->Pars.Flags.PORT_IS_ACCOUNTED == CC_E_FLAG_YES) return true;
  const int32_t typeId = p->PortTypeId;
  if (typeId < 0) return false;
  auto* t = static_cast<const CCT_S_PORT_TYPE*>(ApiDbItfGetKey(itf, &CCT_PORT_TYPES, uint64_t(typeId)));
  return t && t->Pars.Flags.PORT_IS_ACCOUNTED == CC_E_FLAG_YES;
}

// Finds the tariff a plan gives to a number by loading the plan's rules and their prefix lists
// into memory and leaving the match to AocTarifFind.
int32_t AocDbTarifOfNumber(DbItf* itf, const char* number, int32_t tarifNameId) {
  std::vector<AocTarifCross> crosses;
  DbItfIterator* it = ApiDbItfIterator(itf, &AOCI_TARIF_CROSSS_TNID, 1, tarifNameId);
  for (auto* r = it ? static_cast<const AOCT_S_TARIF_CROSS*>(ApiDbItfFirst(it)) : nullptr; r;
       r = static_cast<const AOCT_S_TARIF_CROSS*>(ApiDbItfNext(it))) {
    AocTarifCross c;
    c.Id = r->Id;
    c.TarifNameId = r->TarifNameId;
    c.PrefixType = r->PrefixType;
    c.PrefixId = r->PrefixId;
    c.Prefix = r->Prefix ? r->Prefix : "";
    c.TarifId = r->TarifId;
    crosses.push_back(std::move(c));
  }
  // Only the lists the plan's rules name are read.
  std::vector<AocTarifListPrefix> zones, vips;
  for (const AocTarifCross& c : crosses) {
    if (c.PrefixType == AOC_TARIF_PREFIX_ZONE) {
      std::vector<AocTarifListPrefix> l = ListOf(itf, &AOCI_TARIF_ZONES_PREFIX, c.PrefixId);
      zones.insert(zones.end(), l.begin(), l.end());
    } else if (c.PrefixType == AOC_TARIF_PREFIX_VIP) {
      std::vector<AocTarifListPrefix> l = ListOf(itf, &AOCI_TARIF_VIPS_PREFIX, c.PrefixId);
      vips.insert(vips.end(), l.begin(), l.end());
    }
  }
  // The callback reports whether a tariff id is non-negative and still has a row, so a rule can be
  // checked against deleted tariffs.
  return AocTarifFind(number, crosses, zones, vips, [&](int32_t id) {
    return id >= 0 && ApiDbItfExistsKey(itf, &AOCT_TARIFS, uint64_t(id)) != 0;
  });
}

KerMess* AocDbCreditInfo(DbItf* itf, KerMess* request) {
  CP_S_CALL_ADDRESS called{};
  const void* calledIe = KerMessFindIe(request, CP_IE_CALLED_ADDRESS);
  // Points into the local address, which lives until the answers are made. An unreadable or absent
  // address gives null, so credit objects answer 0.
  const char* number = calledIe && CcIeReadCallAddress(calledIe, &called) ? called.Info : nullptr;
  const bool message = KerMessFindIe(request, CC_IE_IS_MSG) != nullptr;

  std::vector<IE_S_AOC_CREDIT_ANS> answers;
  bool portCharged = false;
  for (void* ie = KerMessFindIe(request, AOC_IE_CREDIT_DST); ie;
       ie = KerMessFindNextIe(request, ie, AOC_IE_CREDIT_DST)) {
    // A field that is too short gets no answer, while a short source field below still gets one.
    if (KerIeHeader(ie)->Len < int32_t(sizeof(IE_S_AOC_CREDIT_DST))) continue;
    IE_S_AOC_CREDIT_DST d;
    memcpy(&d, ie, sizeof d);
    std::optional<CreditObject> obj;
    // The first id that is not -1 decides, in the order port, station, user. A port that is not
    // charged leaves the object empty and so answers no limit.
    if (d.PortId != -1) {
      if (AocDbPortIsCharged(itf, d.PortId)) {
        // Set even if the port turns out to have no credit object; being accounted is enough for
        // the sources to be checked.
        portCharged = true;
        AOCT_S_CREDIT_OBJ o;
        if (AocDbPortCreditObject(itf, d.PortId, &o)) obj = CreditObject{o.ObjType, o.ObjId, o.TarifNameId};
      }
    } else if (d.StationId != -1) {
      obj = ObjectOf(itf, AOC_TARIF_OBJ_STATION, d.StationId);
    } else if (d.UserId != -1) {
      obj = ObjectOf(itf, AOC_TARIF_OBJ_USER, d.UserId);
    }
    answers.push_back({d.Id, CreditOf(itf, obj, number, message)});
  }
  // The user's credit matters only when a charged port is among the destinations. Otherwise each
  // source answers no limit.
  for (void* ie = KerMessFindIe(request, AOC_IE_CREDIT_SRC); ie;
       ie = KerMessFindNextIe(request, ie, AOC_IE_CREDIT_SRC)) {
    std::optional<CreditObject> obj;
    if (portCharged && KerIeHeader(ie)->Len >= int32_t(sizeof(IE_S_AOC_CREDIT_SRC))) {
      IE_S_AOC_CREDIT_SRC s;
      memcpy(&s, ie, sizeof s);
      if (s.UserId != -1) obj = ObjectOf(itf, AOC_TARIF_OBJ_USER, s.UserId);
    }
    // Sources have no id of their own in the answer; -1 marks them.
    answers.push_back({-1, CreditOf(itf, obj, number, message)});
  }

  // The size allows 16 bytes for each answer, so three answers ask for 64 + 48 = 112.
  KerMess* r = KerMessNew(KER_MESS_GROUP_AOC, AOC_CREDIT_INFO_CONF, uint32_t(64 + 16 * answers.size()));
  KerMessAddIeCopy(&r, KerMessFindIe(request, IE_REFERENCE));
  KerMessAddIeCopy(&r, KerMessFindIe(request, CP_IE_TID));
  for (const IE_S_AOC_CREDIT_ANS& a : answers) KerMessAddIe(&r, &a, AOC_IE_CREDIT_ANS, sizeof a);
  return r;
}
