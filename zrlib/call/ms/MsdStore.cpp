// Storing a message for a user or a station: which of the user's stations take it directly (with a
// credit question for stations on a port), whether and where it is stored, with the mailbox kept to
// the user's MaxMessages; and the station behind a port's calling number.
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/ccd/CcDb.h"
#include "zrlib/call/ms/Msd.h"

namespace {

void AddChildCopy(KerMess** slot, void** container, KerMess* from, int32_t id) {
  if (void* ie = KerMessFindIe(from, id))
    KerMessAddChildIe(slot, container, ie, id, uint32_t(KerIeHeader(ie)->Len));
}

struct StoreReq {
  KerMess* Request;
  MS_S_SMB Mask;
  KerMess** Answer;
};

int32_t MaskMember(const MS_S_SMB& mask, int32_t stationClass) {
  switch (stationClass) {
    case CC_E_SC_SIP:
      return mask.SIP;
    case CC_E_SC_EMAIL:
      return mask.EMAIL;
    case CC_E_SC_EXTERNAL:
      return mask.EXTERNAL;
    default:
      return -1;
  }
}

// The credit the station's owner port has for one message from the station; 0 when none answers.
int32_t StationCredit(DbItf* itf, const CCT_S_STATION* s, const CP_S_CALL_ADDRESS& called, KerMess* request) {
  IE_S_AOC_CREDIT_SRC src{s->Id, s->UserId, -1};
  IE_S_AOC_CREDIT_DST dst{0, -1, -1, s->Owner.PortId};
  KerMess* q = KerMessNew(KER_MESS_GROUP_AOC, AOC_CREDIT_INFO_REQ, 512);
  KerMessAddIe(&q, &src, AOC_IE_CREDIT_SRC, sizeof src);
  KerMessAddIe(&q, &dst, AOC_IE_CREDIT_DST, sizeof dst);
  KerMessAddIe(&q, nullptr, CC_IE_IS_MSG, 0);
  CcCallAddressAppend(&q, &called, CP_IE_CALLED_ADDRESS);
  KerMessAddIeCopy(&q, KerMessFindIe(request, CP_IE_CALLING_ADDRESS));
  KerMess* a = AocDbCreditInfo(itf, q);
  KerMessRelease(q);
  int32_t credit = 0;
  for (void* ie = a ? KerMessFindIe(a, AOC_IE_CREDIT_ANS) : nullptr; ie;
       ie = KerMessFindNextIe(a, ie, AOC_IE_CREDIT_ANS)) {
    if (uint32_t(KerIeHeader(ie)->Len) < sizeof(IE_S_AOC_CREDIT_ANS)) continue;
    IE_S_AOC_CREDIT_ANS ans;
    memcpy(&ans, ie, sizeof ans);
    if (ans.Id == 0) {
      credit = ans.Credit;
      break;
    }
  }
  if (a) KerMessRelease(a);
  return credit;
}

// Whether the station takes the message directly; if so, its destination is in the answer.
bool StationDest(DbItf* itf, const CCT_S_STATION* s, bool direct, StoreReq& req) {
  if (!s->Active && !direct) return false;
  int32_t member = MaskMember(req.Mask, s->StationClass);
  if (member == -1) return false;
  if (!(member == MS_E_SME_ALLWAYS || (member != MS_E_SME_NEVER && (s->ResendMsg || direct)))) return false;
  bool external = s->StationClass == CC_E_SC_EXTERNAL;
  if (s->StationClass == CC_E_SC_SIP && s->Owner.PortId == -1) return false;
  CP_S_CALL_ADDRESS called{};
  CcCallAddressFromContact(itf, &s->Contact, &called, external);
  if (s->Contact.Scheme == CP_E_SCHEME_PHONE_NUMBER && !external)
    called.Attr.Type = CP_E_NUMBER_TYPE_INTERNAL;
  KerMess** a = req.Answer;
  if (s->StationClass != CC_E_SC_SIP) {
    void* c = KerMessAddIe(a, nullptr, CP_IE_DESTINATION, 0);
    CC_S_DEST d{CC_E_DEST_TYPE_STATION, s->Id};
    KerMessAddChildIe(a, &c, &d, CC_IE_DESTINATION_ID, sizeof d);
    CcCallAddressAppendNested(a, &c, &called, CP_IE_CALLED_ADDRESS);
    return true;
  }
  int32_t credit = StationCredit(itf, s, called, req.Request);
  if (credit <= 0) return false;
  void* c = KerMessAddIe(a, nullptr, CP_IE_DESTINATION, 0);
  CC_S_DEST d{CC_E_DEST_TYPE_PORT, s->Owner.PortId};
  KerMessAddChildIe(a, &c, &d, CC_IE_DESTINATION_ID, sizeof d);
  if (s->Owner.TerminalId != -1) {
    IE_S_TERMINAL t{s->Owner.TerminalId};
    KerMessAddChildIe(a, &c, &t, CP_IE_TERMINAL, sizeof t);
  }
  CcCallAddressAppendNested(a, &c, &called, CP_IE_CALLED_ADDRESS);
  AddChildCopy(a, &c, req.Request, MS_IE_TEXT);
  uint32_t count = uint32_t(credit);
  KerMessAddChildIe(a, &c, &count, MS_IE_MSG_COUNT, sizeof count);
  AddChildCopy(a, &c, req.Request, CP_IE_CALLING_ADDRESS);
  IE_S_AOC_CREDIT_SRC src{s->Id, s->UserId, -1};
  IE_S_AOC_CREDIT_DST dst{0, -1, -1, s->Owner.PortId};
  KerMessAddChildIe(a, &c, &src, AOC_IE_CREDIT_SRC, sizeof src);
  KerMessAddChildIe(a, &c, &dst, AOC_IE_CREDIT_DST, sizeof dst);
  return true;
}

struct Stored {
  uint64_t Time;
  std::string Text;
  bool HasText;
  CP_CALL_ADDRESS_ATTR Attr;
  std::string Address;
};

// The stored record from the request: its time or now, its text, and the sender's address (or the
// internal number of the user named by CC_IE_USER_ID).
Stored StoredFrom(DbItf* itf, KerMess* m) {
  Stored s{};
  if (!CcDbReadIe(m, IE_TIME_STAMP, &s.Time)) KerClockNow(&s.Time);
  if (void* t = KerMessFindIe(m, MS_IE_TEXT)) {
    s.HasText = true;
    s.Text = MsdTextCut(static_cast<const char*>(t), uint32_t(KerIeHeader(t)->Len));
  }
  CP_S_CALL_ADDRESS calling;
  int32_t userId;
  s.Attr = {-1, -1, 0, 0, 0};
  if (CcMessReadCallAddress(m, CP_IE_CALLING_ADDRESS, &calling)) {
    s.Attr = calling.Attr;
    s.Address = MsdTextCut(calling.Info, strlen(calling.Info));
  } else if (CcDbReadIe(m, CC_IE_USER_ID, &userId)) {
    if (auto* u = CcDbByKey<CCT_S_USER>(itf, CCT_USERS, userId)) {
      s.Attr = {CP_E_SCHEME_PHONE_NUMBER, CP_E_NUMBER_TYPE_INTERNAL, 0, 0, 0};
      s.Address = MsdTextCut(u->InternalNumber ? u->InternalNumber : "",
                             u->InternalNumber ? strlen(u->InternalNumber) : 0);
    }
  }
  return s;
}

// Stores the message for its owner when the settings say so; true when a row was inserted. `user`
// is the owner's row when this request read it already (rows stay valid until the request ends).
bool StoreForUser(DbItf* itf, int32_t owner, const CCT_S_USER* user, const Stored& s, const MS_S_SMB& mask) {
  if (mask.SAVE == MS_E_SME_NEVER) return false;
  if (!user) user = CcDbByKey<CCT_S_USER>(itf, CCT_USERS, owner);
  if (!user) return false;
  int32_t store = mask.SAVE == MS_E_SME_ALLWAYS ? CC_E_FLAG_YES : user->Flags.STORE_MSG;
  int32_t max = user->MaxMessages;
  int32_t group = user->GroupId;
  for (int32_t level = 0; group != -1 && level < kCcMaxGroupLevels; ++level) {
    const CCT_S_GROUP* g = CcDbByKey<CCT_S_GROUP>(itf, CCT_GROUPS, group);
    if (!g) break;
    if (max == -1) max = g->MaxMessages;
    if (store == CC_E_FLAG_DEFAULT) store = g->Flags.STORE_MSG;
    group = g->GroupId;
  }
  if (max == -1) max = kMsdDefaultMaxMessages;
  if (store != CC_E_FLAG_YES || max <= 0) return false;

  // Locking the owner, trimming the mailbox and the insert are one statement: one round trip. A
  // store that fails runs the request again, as the transaction it replaces did.
  const CP_CALL_ADDRESS_ATTR& a = s.Attr;
  if (!ApiDbItfGetSqlPrepared(itf, "select zrf_MST_MESSAGES_STORE($1,$2,$3,$4,$5,$6,$7,$8,$9,$10) as ID",
                              &MSI_MESSAGES_STORE, 10, owner, max, s.Time, s.HasText ? s.Text.c_str() : nullptr,
                              a.Scheme, a.Type, a.Plan, a.Presentation, a.Screening, s.Address.c_str()))
    DbModRaise(0);
  return true;
}

}  // namespace

void MsdStore(DbItf* itf, KerMess* m) {
  CC_S_DEST dest;
  if (!CcDbReadIe(m, CC_IE_DESTINATION_ID, &dest)) return;
  StoreReq req{
      m, {MS_E_SME_BY_SETTINGS, MS_E_SME_BY_SETTINGS, MS_E_SME_BY_SETTINGS, MS_E_SME_BY_SETTINGS}, nullptr};
  CcDbReadIe(m, MS_IE_SEND_MASK, &req.Mask);
  KerMess* a = KerMessNew(KER_MESS_GROUP_MSD, MSD_STORE_MESSAGE_CONF, 1024);
  KerMessAddIeCopy(&a, KerMessFindIe(m, IE_REFERENCE));
  req.Answer = &a;
  int32_t owner = -1;
  const CCT_S_USER* user = nullptr;
  if (dest.Type == CC_E_DEST_TYPE_USER) {
    user = CcDbByKey<CCT_S_USER>(itf, CCT_USERS, dest.Id);
    if (user) {
      // Ids first: the iterator reuses its rows as it goes on, and the credit questions read between
      // two stations. Only the last row it gave stays as it is (nothing fetches after it), so that
      // station, for most users the only one, is not read a second time.
      std::vector<int32_t> stations;
      const CCT_S_STATION* last = nullptr;
      DbItfIterator* it = ApiDbItfIterator(itf, &CCI_STATIONS_USERID, 1, dest.Id);
      for (auto* s = it ? static_cast<const CCT_S_STATION*>(ApiDbItfFirst(it)) : nullptr; s;
           s = static_cast<const CCT_S_STATION*>(ApiDbItfNext(it))) {
        stations.push_back(s->Id);
        last = s;
      }
      for (size_t i = 0; i < stations.size(); ++i) {
        const CCT_S_STATION* s =
            i + 1 == stations.size() ? last : CcDbByKey<CCT_S_STATION>(itf, CCT_STATIONS, stations[i]);
        if (s) StationDest(itf, s, false, req);
      }
    }
    owner = dest.Id;
  } else if (dest.Type == CC_E_DEST_TYPE_STATION) {
    if (auto* s = CcDbByKey<CCT_S_STATION>(itf, CCT_STATIONS, dest.Id); s && !StationDest(itf, s, true, req))
      owner = s->UserId;
  }
  // SENDED only for a row actually stored: a message nobody kept must not read as delivered.
  if (owner != -1 && StoreForUser(itf, owner, user, StoredFrom(itf, m), req.Mask)) {
    int32_t result = MS_E_RESULT_SENDED;
    KerMessAddIe(&a, &result, MS_IE_RESULT, sizeof result);
  }
  a->Flags &= ~1u;
  ApiDbItfReply(itf, a);
}

void MsdPortProperties(DbItf* itf, KerMess* m) {
  int32_t port;
  if (!CcDbReadIe(m, IE_PS_VIRT_ADDR, &port)) return;
  // The port's own message properties (no station or user is known here).
  CcMsgProps props;
  CcDbMsgPropsResolve(itf, &props, nullptr, nullptr, CcDbByKey<CCT_S_PORT>(itf, CCT_PORTS, port));
  MS_IE_S_PROPERTIES field;
  CcMsgPropsToField(&props, &field);
  KerMess* a = KerMessNew(KER_MESS_GROUP_MSD, MSD_GET_PORT_PROPERTIES_CONF, 512);
  KerMessAddIeCopy(&a, KerMessFindIe(m, IE_REFERENCE));
  KerMessAddIe(&a, &field, MS_IE_PROPERTIES, sizeof field);
  CP_S_CALL_ADDRESS calling;
  const CCT_S_GLOBAL* global = CcDbGetGlobal(itf);
  if (CcMessReadCallAddress(m, CP_IE_CALLING_ADDRESS, &calling) &&
      calling.Attr.Scheme == CP_E_SCHEME_PHONE_NUMBER && global) {
    calling.Attr.Type = CP_E_NUMBER_TYPE_UNKNOWN;
    if (calling.Info[0]) CcNumberNormalize(global, &calling);
    CcCallAddressAppend(&a, &calling, CP_IE_CALLING_ADDRESS);
    CcNumberForms f;
    for (int ok = CcNumberFormsFirst(global, &calling, &f); ok; ok = CcNumberFormsNext(&f)) {
      auto* s = static_cast<const CCT_S_STATION*>(
          ApiDbItfGet(itf, &CCI_STATIONS_EXTERNAL, 2, f.FormContact.Scheme, f.Form.Info));
      if (s) {
        KerMessAddIe(&a, &s->Id, CC_IE_STATION_ID, sizeof s->Id);
        break;
      }
    }
  }
  a->Flags &= ~1u;
  ApiDbItfReply(itf, a);
}
