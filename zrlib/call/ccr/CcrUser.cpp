// User destinations: the forwarding destination asked for after a call was not answered, was busy
// or is forwarded unconditionally, and the property look-ups along a user's or station's walk.
#include <cstring>

#include "zrlib/call/ccr/Ccr.h"

namespace {

constexpr int32_t kForwardCfu = 1, kForwardCfna = 2, kForwardCfec = 4;
constexpr int32_t kServiceVmPost = 29;

bool LanguageSet(int32_t id) {
  return id != -1 && id != 0;
}

}  // namespace

int32_t CcrUserLanguage(DbItf* itf, const CCT_S_USER* user) {
  CcPropIter it;
  int over = user ? CcPropIterInitUser(itf, &it, user, nullptr, true) : 1;
  while (!over) {
    if (it.Props && LanguageSet(it.Props->LanguageId)) return it.Props->LanguageId;
    if (it.Level >= CC_PROP_LEVEL_PORT) break;
    over = CcPropIterNext(&it, it.Level);
  }
  const CCT_S_GLOBAL* g = CcDbGetGlobal(itf);
  return g ? int32_t(uint16_t(g->DefaultLanguageId)) : int32_t(KER_LANG_ID_EN);
}

void CcrPropDestGet(DbItf* itf, CC_S_DEST* out, CC_S_DEST CCT_S_PROPERTIES::*member,
                    const CCT_S_STATION* station, const CCT_S_USER* user) {
  *out = {CC_E_DEST_TYPE_DISABLED, 0};
  CcPropIter it;
  int over = station ? CcPropIterInitStation(itf, &it, station, nullptr, true)
                     : CcPropIterInitUser(itf, &it, user, nullptr, true);
  while (!over) {
    if (it.Props && (it.Props->*member).Type != CC_E_DEST_TYPE_DEFAULT) {
      *out = it.Props->*member;
      return;
    }
    if (it.Level >= CC_PROP_LEVEL_PORT) break;
    over = CcPropIterNext(&it, it.Level);
  }
}

void CcrStationCalledAddress(DbItf* itf, const CCT_S_STATION* station, CP_S_CALL_ADDRESS* out,
                             bool withPrefix) {
  bool external = station->StationClass == CC_E_SC_EXTERNAL;
  CcCallAddressFromContact(itf, &station->Contact, out, withPrefix && external);
  if (station->Contact.Scheme == CP_E_SCHEME_PHONE_NUMBER && !external)
    out->Attr.Type = CP_E_NUMBER_TYPE_INTERNAL;
}

void CcrUserRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  if (request->Id != CCR_ROUTE_FW_REQ) return;  // route requests of users come with the call-control fields
  CC_S_DEST dest{CC_E_DEST_TYPE_DEFAULT, 0};
  const CCT_S_USER* user =
      adr.Dest.Id == -1
          ? nullptr
          : static_cast<const CCT_S_USER*>(ApiDbItfGetKey(itf, &CCT_USERS, uint64_t(uint32_t(adr.Dest.Id))));
  auto* typeIe = static_cast<uint8_t*>(KerMessFindIe(request, CP_IE_FORWARDING_TYPE));
  void* fwIe = KerMessFindIe(request, CC_IE_PROP_FORWARD);
  CC_S_PROP_FORWARD fw;
  int32_t type = 0;
  bool usable = user && typeIe && uint32_t(KerIeHeader(typeIe)->Len) >= 4 && fwIe &&
                CcrPropForwardRead(fwIe, uint32_t(KerIeHeader(fwIe)->Len), &fw);
  if (usable) memcpy(&type, typeIe, sizeof type);
  const CC_S_DEST* chosen = nullptr;
  const CC_S_DEST* voiceMail = nullptr;
  if (usable) {
    if (type == kForwardCfna) chosen = &fw.CFNADest, voiceMail = &fw.VmCFNADest;
    if (type == kForwardCfu) chosen = &fw.CFUDest, voiceMail = &fw.VmCFUDest;
    if (type == kForwardCfec) chosen = &fw.CFECDest, voiceMail = &fw.VmCFECDest;
  }
  bool addVoiceMail = false;
  CC_S_VOICE_MAIL_INFO vm{};
  if (chosen) {
    if (KerMessFindIe(request, CC_IE_NO_VOICE_MAIL) || chosen->Type != CC_E_DEST_TYPE_DEFAULT) {
      dest = *chosen;
    } else {
      const CC_S_DEST& v = *voiceMail;
      bool kept = v.Type == CC_E_DEST_TYPE_DEFAULT || v.Type == CC_E_DEST_TYPE_EVOICEMAIL ||
                  (v.Type == CC_E_DEST_TYPE_SERVICE && v.Id == kServiceVmPost);
      dest = kept ? v : CC_S_DEST{CC_E_DEST_TYPE_DEFAULT, 0};
      vm = {user->Id, CcrUserLanguage(itf, user)};
      addVoiceMail = true;
    }
  }
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  a.AddDest(dest);
  if (addVoiceMail) a.Add(CC_IE_VOICE_MAIL_INFO, &vm, sizeof vm);
  if (usable) {
    bool fac = fw.FacAddress.pInfo && fw.FacAddress.pInfo[0];
    bool red = fw.RedAddress.pInfo && fw.RedAddress.pInfo[0];
    if (fac) CcrAddrIeAppend(a.Slot(), &fw.FacAddress, CP_IE_FACILITY_ADDRESS);
    if (red) CcrAddrIeAppend(a.Slot(), &fw.RedAddress, CP_IE_REDIRECTING_ADDRESS);
    if (fac || red) {
      IE_S_FACILITY_FLAGS flags{uint8_t(fac), uint8_t(red)};
      a.Add(CC_IE_FACILITY_FLAGS, &flags, sizeof flags);
    }
  }
  a.Post(itf);
}
