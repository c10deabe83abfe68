// The forwarding resolver of a called user with its caller-specific exceptions, and the message
// properties resolver; both walk the levels as the call-properties resolver does.
#include <cstring>

#include "zrlib/call/ccd/CcDb.h"

namespace {

// The voice-mail post service of the supplementary services.
constexpr int32_t kServiceVmPost = 29;

// Views the flags as 24 consecutive int32_t values, so CC_S_PROP_FLAGS must keep that layout. A
// flag already set stays, so levels have to be merged from the most specific down.
void TakeFlags(CC_S_PROP_FLAGS* to, const CC_S_PROP_FLAGS& from) {
  auto* t = reinterpret_cast<int32_t*>(to);
  auto* f = reinterpret_cast<const int32_t*>(&from);
  for (int i = 0; i < 24; ++i)
    if (t[i] == CC_E_FLAG_DEFAULT) t[i] = f[i];
}
void DefaultFlags(CC_S_PROP_FLAGS* flags, int32_t value) {
  auto* t = reinterpret_cast<int32_t*>(flags);
  for (int i = 0; i < 24; ++i)
    if (t[i] == CC_E_FLAG_DEFAULT) t[i] = value;
}
// -1 marks an unset number, so 0 counts as a real setting: a level with 0 keeps a later level's 30
// from applying.
void TakeNumber(int32_t* to, int32_t from) {
  if (*to == -1) *to = from;
}
void TakeDest(CC_S_DEST* to, const CC_S_DEST& from) {
  if (to->Type == CC_E_DEST_TYPE_DEFAULT) *to = from;
}
bool AddressEmpty(const CP_S_DB_CALL_ADDRESS& a) {
  return !a.pInfo || !a.pInfo[0];
}

// A voice-mail destination is kept only when it is unset, external voice mail or the voice-mail
// post service.
void TakeVoiceMail(CC_S_DEST* to, const CC_S_DEST& from) {
  if (to->Type != CC_E_DEST_TYPE_DEFAULT) return;
  *to = from;
  bool ok = to->Type == CC_E_DEST_TYPE_DEFAULT || to->Type == CC_E_DEST_TYPE_EVOICEMAIL ||
            (to->Type == CC_E_DEST_TYPE_SERVICE && to->Id == kServiceVmPost);
  // A refused destination goes back to unset, so a later call can still supply one.
  if (!ok) *to = {CC_E_DEST_TYPE_DEFAULT, 0};
}

// Describes one forwarding kind by member pointers, so that CcFwPropsMerge runs the same steps for
// each. Rows finds the exceptions by properties id; Dest, Address and Exc receive the result.
struct FwKind {
  const DbCursor* Rows;
  CC_S_DEST CC_S_PROP_FORWARD::*Dest;
  CP_S_DB_CALL_ADDRESS CC_S_PROP_FORWARD::*Address;
  int32_t CC_S_PROP_FORWARD::*Exc;
  CC_S_DEST CCT_S_PROPERTIES::*PropDest;
  CP_S_DB_CALL_ADDRESS CCT_S_PROPERTIES::*PropAddress;
};

}  // namespace

// An unknown caller matches nothing, and neither does a type without a case here, such as
// CC_E_DEST_TYPE_ANY, which ConditionHolds handles itself.
int CcFwCondMatch(const CC_S_DEST* c, const IE_S_DEST_INFO* caller) {
  if (!caller) return 0;
  switch (c->Type) {
    case CC_E_DEST_TYPE_USER:
      return caller->User == c->Id;
    case CC_E_DEST_TYPE_STATION:
      return caller->Station == c->Id;
    case CC_E_DEST_TYPE_PORT:
      return caller->Port == c->Id;
    case CC_E_DEST_TYPE_PORT_TYPE:
      return caller->PortType == c->Id;
    case CC_E_DEST_TYPE_STATION_TYPE:
      return caller->StationType == c->Id;
    case CC_E_DEST_TYPE_GROUP: {
      // Limits the count to 0..16 before it bounds the loop: 20 gives 16, -3 gives 0.
      int32_t n = caller->Groups.Count < 0 ? 0 : caller->Groups.Count > 16 ? 16 : caller->Groups.Count;
      for (int32_t i = 0; i < n; ++i)
        if (caller->Groups.GroupIds[i] == c->Id) return 1;
      return 0;
    }
    default:
      return 0;
  }
}

// Called once per level on an f that started zeroed. Addresses are copied with their pInfo
// pointer, so the text still belongs to the properties row and f must not outlive it.
void CcFwPropsMerge(DbItf* itf, CC_S_PROP_FORWARD* f, const CCT_S_PROPERTIES* p,
                    const IE_S_DEST_INFO* caller) {
  static const FwKind kinds[] = {
      {&CCI_PROPERTIES_CFU_PARENT, &CC_S_PROP_FORWARD::CFUDest, &CC_S_PROP_FORWARD::CFUAddress,
       &CC_S_PROP_FORWARD::CFUExc, &CCT_S_PROPERTIES::CFUDest, &CCT_S_PROPERTIES::CFUAddress},
      {&CCI_PROPERTIES_CFNA_PARENT, &CC_S_PROP_FORWARD::CFNADest, &CC_S_PROP_FORWARD::CFNAAddress,
       &CC_S_PROP_FORWARD::CFNAExc, &CCT_S_PROPERTIES::CFNADest, &CCT_S_PROPERTIES::CFNAAddress},
      {&CCI_PROPERTIES_CFEC_PARENT, &CC_S_PROP_FORWARD::CFECDest, &CC_S_PROP_FORWARD::CFECAddress,
       &CC_S_PROP_FORWARD::CFECExc, &CCT_S_PROPERTIES::CFECDest, &CCT_S_PROPERTIES::CFECAddress},
  };
  for (const FwKind& k : kinds) {
    // A level's exceptions come before that level's own destination but never override what a
    // more specific level already set.
    if (!(f->*k.Exc) && caller && (f->*k.Dest).Type == CC_E_DEST_TYPE_DEFAULT) {
      DbItfIterator* it = ApiDbItfIterator(itf, k.Rows, 1, p->Id);
      for (auto* r = it ? static_cast<const CCT_S_PROPERTIES_FW*>(ApiDbItfFirst(it)) : nullptr; r;
           r = static_cast<const CCT_S_PROPERTIES_FW*>(ApiDbItfNext(it))) {
        if (CcFwCondMatch(&r->Dest, caller)) {
          f->*k.Dest = r->FwDest;
          // Ends the exception search for this kind at later levels too, even if FwDest is itself
          // unset; the level's own destination is then taken below.
          f->*k.Exc = 1;
          break;
        }
      }
    }
    if ((f->*k.Dest).Type == CC_E_DEST_TYPE_DEFAULT) {
      f->*k.Dest = p->*k.PropDest;
      f->*k.Address = p->*k.PropAddress;
    }
  }
  if (f->CFWDest.Type == CC_E_DEST_TYPE_DEFAULT) {
    f->CFWDest = p->CFWDest;
    f->CFWAddress = p->CFWAddress;
  }
}

void CcUserCallPropsInit(CcUserCallProps* u) {
  memset(u, 0, sizeof *u);
  // Zero is a usable value for these numbers, so they need -1 for TakeNumber to see them as unset.
  u->CFNATimeout = u->CFECCauseObjectId = u->QueueTimeout = u->QueueMaxTime = u->QueueMaxItems = -1;
  u->QueueStationTimeout = u->QueueTone = u->SmsOutMinAlertTime = -1;
}

void CcUserCallPropsMerge(CcUserCallProps* u, const CCT_S_PROPERTIES* p) {
  TakeFlags(&u->Flags, p->Flags);
  TakeNumber(&u->CFNATimeout, p->CFNATimeout);
  // -2 records that a level disabled the cause object. As it differs from -1, a later level with
  // object 5 cannot replace it, and CcUserCallPropsFinish leaves it alone.
  TakeNumber(&u->CFECCauseObjectId, p->CFECCauseObjectDisabled ? -2 : p->CFECCauseObjectId);
  TakeNumber(&u->QueueTimeout, p->QueueTimeout);
  TakeNumber(&u->QueueMaxTime, p->QueueMaxTime);
  TakeNumber(&u->QueueMaxItems, p->QueueMaxItems);
  TakeNumber(&u->QueueStationTimeout, p->QueueStationTimeout);
  TakeNumber(&u->QueueTone, p->QueueTone);
  if (!u->SmsOut[0] && p->pOutSms) {
    // At most 167 characters and the terminator are written, so SmsOut needs 168 bytes. An empty
    // text leaves the field open for the next level.
    size_t n = strnlen(p->pOutSms, 167);
    memcpy(u->SmsOut, p->pOutSms, n);
    u->SmsOut[n] = 0;
  }
  TakeNumber(&u->SmsOutMinAlertTime, p->SmsOutMinAlertTime);
  TakeDest(&u->SmsOutDest, p->SmsOutDest);
  TakeDest(&u->NoPortDest, p->NoPortDest);
}

// Must follow the last merge, since a default set earlier would block the less specific levels.
// CFECCauseObjectId, SmsOut and NoPortDest get no default and can remain unset.
void CcUserCallPropsFinish(CcUserCallProps* u) {
  DefaultFlags(&u->Flags, CC_E_FLAG_NO);
  auto num = [](int32_t* v, int32_t def) {
    if (*v == -1) *v = def;
  };
  num(&u->CFNATimeout, 15000);
  num(&u->QueueTimeout, 0);
  num(&u->QueueMaxTime, 7200000);
  num(&u->QueueMaxItems, 0);
  num(&u->QueueStationTimeout, 10000);
  num(&u->QueueTone, 184);
  num(&u->SmsOutMinAlertTime, 2000);
  if (u->SmsOutDest.Type == CC_E_DEST_TYPE_DEFAULT) u->SmsOutDest = {CC_E_DEST_TYPE_ORIGIN, 0};
}

// Fills whichever of UserProps and Forward the request supplies. The flags and numbers are merged
// in either case, into scratch if the caller does not want them.
void CcDbFwPropsResolve(DbItf* itf, CcFwPropsReq* req) {
  CcUserCallProps scratch;
  CcUserCallProps* u = req->UserProps ? req->UserProps : &scratch;
  CcUserCallPropsInit(u);
  CC_S_PROP_FORWARD* f = req->Forward;
  if (f) memset(f, 0, sizeof *f);
  CcPropIter it;
  bool profileSeen = false;
  int over = CcPropIterInitUser(itf, &it, req->User, nullptr, true);
  while (!over) {
    if (f && it.Level == CC_PROP_LEVEL_USER_PROFILE && it.UserProfile) {
      TakeVoiceMail(&f->VmCFECDest, it.UserProfile->VmCFECDest);
      TakeVoiceMail(&f->VmCFUDest, it.UserProfile->VmCFUDest);
      TakeVoiceMail(&f->VmCFNADest, it.UserProfile->VmCFNADest);
    }
    // Once a profile level has been passed, the user's own voice-mail destinations are not
    // consulted, even for kinds the profile left unset.
    if (f && it.Level == CC_PROP_LEVEL_USER && !profileSeen && it.User) {
      TakeVoiceMail(&f->VmCFECDest, it.User->VmCFECDest);
      TakeVoiceMail(&f->VmCFUDest, it.User->VmCFUDest);
      TakeVoiceMail(&f->VmCFNADest, it.User->VmCFNADest);
    }
    if (const CCT_S_PROPERTIES* p = it.Props) {
      CcUserCallPropsMerge(u, p);
      if (f) {
        // An active profile replaces the user's own forwarding, not that of the groups.
        if (!(it.Level == CC_PROP_LEVEL_USER && profileSeen)) CcFwPropsMerge(itf, f, p, req->CallerInfo);
        // Taken even from a user level whose forwarding the profile replaced; the first non-empty
        // text wins.
        if (AddressEmpty(f->FacAddress)) f->FacAddress = p->FacAddress;
        if (AddressEmpty(f->RedAddress)) f->RedAddress = p->RedAddress;
      }
    }
    // Set even if the profile has no properties row, so such a profile still suppresses the user's
    // own forwarding.
    if (it.Level == CC_PROP_LEVEL_USER_PROFILE) profileSeen = true;
    // Tested after the merge, so the first level at or past the port still counts before the walk
    // ends.
    if (it.Level >= CC_PROP_LEVEL_PORT) break;
    over = CcPropIterNext(&it, it.Level);
  }
  CcUserCallPropsFinish(u);
  // Needs the finished flags: an unset ORDER flag has become CC_E_FLAG_NO by now and removes its
  // address. Without UserProps the addresses are kept whatever the flags say.
  if (req->UserProps && f) {
    if (u->Flags.ORDER_REDIRECTING_FW != CC_E_FLAG_YES) f->RedAddress.pInfo = nullptr;
    if (u->Flags.ORDER_FACILITY_FW != CC_E_FLAG_YES) f->FacAddress.pInfo = nullptr;
  }
}

void CcMsgPropsInit(CcMsgProps* m) {
  memset(m, 0, sizeof *m);
  m->MsgRepeatTimeout = m->MsgRepeatTryCount = m->MsgACParam = -1;
}

void CcMsgPropsMerge(CcMsgProps* m, const CCT_S_PROPERTIES* p) {
  TakeFlags(&m->Flags, p->Flags);
  TakeDest(&m->MsgInDest, p->MsgInDest);
  TakeDest(&m->MsgOutDest, p->MsgOutDest);
  TakeDest(&m->MsgNoPortDest, p->MsgNoPortDest);
  TakeNumber(&m->MsgRepeatTimeout, p->MsgRepeatTimeout);
  TakeNumber(&m->MsgRepeatTryCount, p->MsgRepeatTryCount);
  TakeNumber(&m->MsgACParam, p->MsgACParam);
}

void CcMsgPropsFinish(CcMsgProps* m) {
  for (CC_S_DEST* d : {&m->MsgInDest, &m->MsgOutDest, &m->MsgNoPortDest})
    if (d->Type == CC_E_DEST_TYPE_DEFAULT) *d = {CC_E_DEST_TYPE_DISABLED, 0};
  if (m->MsgRepeatTimeout == -1) m->MsgRepeatTimeout = 180000;
  if (m->MsgRepeatTryCount == -1) m->MsgRepeatTryCount = 200;
  // MSG_REPEAT and IDENTIFY default to yes, so they must be settled before DefaultFlags turns the
  // remaining unset flags into no.
  if (m->Flags.MSG_REPEAT == CC_E_FLAG_DEFAULT) m->Flags.MSG_REPEAT = CC_E_FLAG_YES;
  if (m->Flags.IDENTIFY == CC_E_FLAG_DEFAULT) m->Flags.IDENTIFY = CC_E_FLAG_YES;
  DefaultFlags(&m->Flags, CC_E_FLAG_NO);
}

void CcDbMsgPropsResolve(DbItf* itf, CcMsgProps* out, const CCT_S_STATION* station, const CCT_S_USER* user,
                         const CCT_S_PORT* port) {
  CcMsgPropsInit(out);
  CcPropIter it;
  // A station takes precedence when both are given. With neither, as for a port that may call
  // without a station, the station walk runs with a null station.
  int over = station || !user ? CcPropIterInitStation(itf, &it, station, port, true)
                              : CcPropIterInitUser(itf, &it, user, port, true);
  while (!over) {
    if (it.Props) CcMsgPropsMerge(out, it.Props);
    if (it.Level == CC_PROP_LEVEL_PORT_TYPE) break;
    over = CcPropIterNext(&it, it.Level);
  }
  CcMsgPropsFinish(out);
}
