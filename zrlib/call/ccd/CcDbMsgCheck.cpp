// The incoming short-message check: who sent a message (an explicit user or station, or the port it
// came in on and its calling number), whether it is taken, and how that sender's messages are
// handled. Every request is answered, accepted or denied, to its source.
#include <cstring>

#include "zrlib/call/cc/CcCallAddress.h"
#include "zrlib/call/ccd/CcDb.h"
#include "zrlib/call/ccd/Ccd.h"

namespace {

struct Sender {
  const CCT_S_STATION* Station = nullptr;
  const CCT_S_USER* User = nullptr;
  const CCT_S_PORT* Port = nullptr;
  bool HasCalling = false;
  CP_S_CALL_ADDRESS Calling{};
  int32_t StationId = -1, UserId = -1;
};

// By user id, or by station id and the station's user. False: deny.
bool ByIds(DbItf* itf, KerMess* m, Sender* s) {
  int32_t userId = -1, stationId = -1;
  if (!CcDbReadIe(m, CC_IE_USER_ID, &userId)) {
    CcDbReadIe(m, CC_IE_STATION_ID, &stationId);
    s->Station = CcDbByKey<CCT_S_STATION>(itf, CCT_STATIONS, stationId);
    if (!s->Station) return false;
    userId = s->Station->UserId;
    s->StationId = s->Station->Id;
  }
  s->User = CcDbByKey<CCT_S_USER>(itf, CCT_USERS, userId);
  if (!s->User) return false;
  s->UserId = s->User->Id;
  if (s->User->InternalNumber && s->User->InternalNumber[0]) {
    s->HasCalling = true;
    s->Calling.Attr.Scheme = CP_E_SCHEME_PHONE_NUMBER;
    s->Calling.Attr.Type = CP_E_NUMBER_TYPE_INTERNAL;
    CcCallAddressAppendDigits(&s->Calling, s->User->InternalNumber);
  }
  return true;
}

// By the incoming port and its calling number. False: deny.
bool ByPort(DbItf* itf, KerMess* m, Sender* s) {
  int32_t addr;
  if (!CcDbReadIe(m, IE_PS_VIRT_ADDR, &addr)) return false;
  auto* info = CcDbByKey<CCT_S_PORT_INFO>(itf, CCT_PORT_INFOS, addr);
  s->Port = CcDbByKey<CCT_S_PORT>(itf, CCT_PORTS, addr);
  if (!s->Port && !(info && addr >= kCcCreatedPortBase)) return false;
  CcPortEffParams eff;
  CcDbPortEffParams(itf, s->Port, &eff);
  CcCallingStation calling{};
  CcDbCallingStation(itf, &eff, m, &calling);
  if (!calling.Station && !eff.CallEnableNoStation) return false;
  s->Station = calling.Station;
  if (calling.Replace) {
    s->HasCalling = true;
    s->Calling = calling.Address;
  }
  if (s->Station) {
    s->StationId = s->Station->Id;
    s->UserId = s->Station->UserId;
  }
  return true;
}

void Check(DbItf* itf, KerMess* m) {
  Sender s;
  int32_t id;
  bool byIds = CcDbReadIe(m, CC_IE_USER_ID, &id) || CcDbReadIe(m, CC_IE_STATION_ID, &id);
  bool accepted = byIds ? ByIds(itf, m, &s) : ByPort(itf, m, &s);
  CcMsgProps props;
  // A sender named by id is resolved without the port, as the message's own port says nothing of it.
  if (accepted)
    CcDbMsgPropsResolve(itf, &props, s.Station, byIds ? s.User : nullptr, byIds ? nullptr : s.Port);

  KerMess* a = KerMessNew(KER_MESS_GROUP_CCD, accepted ? CCD_IN_MSG_ACCEPT_CONF : CCD_IN_MSG_DENY_CONF, 512);
  if (accepted) {
    if (s.HasCalling) CcCallAddressAppend(&a, &s.Calling, CP_IE_CALLING_ADDRESS);
    if (s.StationId != -1) KerMessAddIe(&a, &s.StationId, CC_IE_STATION_ID, sizeof s.StationId);
    if (s.UserId != -1 && (byIds || s.Station)) KerMessAddIe(&a, &s.UserId, CC_IE_USER_ID, sizeof s.UserId);
    MS_IE_S_PROPERTIES f;
    CcMsgPropsToField(&props, &f);
    KerMessAddIe(&a, &f, MS_IE_PROPERTIES, sizeof f);
  }
  KerMessAddIeCopy(&a, KerMessFindIe(m, IE_REFERENCE));
  KerMessAddIeCopy(&a, KerMessFindIe(m, CP_IE_CR));
  a->Flags &= ~1u;
  ApiDbItfReply(itf, a);
}

}  // namespace

void CcMsgPropsToField(const CcMsgProps* p, MS_IE_S_PROPERTIES* f) {
  memset(f, 0, sizeof *f);
  f->InDest = p->MsgInDest;
  f->OutDest = p->MsgOutDest;
  f->NoPortDest = p->MsgNoPortDest;
  f->RepeatEnabled = p->Flags.MSG_REPEAT == CC_E_FLAG_YES;
  f->Identify = p->Flags.IDENTIFY == CC_E_FLAG_YES;
  f->RepeatTimeout = p->MsgRepeatTimeout;
  f->RepeatTryCount = p->MsgRepeatTryCount;
  f->ACParam = p->MsgACParam;
}

bool CcdMsgRequest(DbItf* itf, KerMess* m) {
  if (m->Id != CCD_IN_MSG_CHECK_REQ) return false;
  Check(itf, m);
  return true;
}
