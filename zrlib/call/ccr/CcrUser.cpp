// User and station destinations: which stations of a user ring and how long each is tried, the
// forwarding a user has active and what the caller is shown; the forwarding destination asked for
// after a call was not answered, was busy or is forwarded unconditionally; a station's port,
// terminal or no-port address; and the property look-ups along a user's or station's walk.
#include <cstring>
#include <vector>

#include "zrlib/call/ccr/Ccr.h"

namespace {

// Answers routing requests aimed at a user or a station: reads the database, works out a
// destination and posts one answer. CcrUserRoute and CcrStationRoute pick the branch by message id
// and by the presence of CC_IE_IS_MSG. For a user call the order matters: properties and
// forwarding are resolved, HeldParty settles who is calling, CallingName may replace forwarding
// destinations, and Forwarding then judges the result. Stations are looked at only if no CFU
// remains active. Settings that several levels can supply are found by walking a CcPropIter until
// a level has a value.
constexpr int32_t kForwardCfu = 1, kForwardCfna = 2, kForwardCfec = 4;
// The one service id UserForward lets through as a voice mail destination; another service is
// turned into DEFAULT.
constexpr int32_t kServiceVmPost = 29;
// A forwarding destination of this type stands for "whatever CFW says".
constexpr int32_t kDestWhite = 28;
constexpr int32_t kCauseDestinationIncompatible = 9;

// One station of a user's route answer (CC_IE_STATION_DEST).
struct StationDest {
  // The struct is added to the answer as raw bytes, so member order and 32-bit width are the
  // layout of the field; ZrCallDb.cpp prints it by position in this same order.
  int32_t StationId;
  int32_t IsExternal;
  int32_t TryTimeout;
};

// Both -1 and 0 mean "no language here", so a walk that meets either goes on to the next level.
bool LanguageSet(int32_t id) {
  return id != -1 && id != 0;
}

bool TextSet(const char* text) {
  return text && text[0];
}

// Text is cut at 255 bytes and always gets its NUL. A null text still adds the field, as a single
// NUL byte, so the receiver sees an empty text and not a missing one.
void AddText(CcrAnswer& a, int32_t id, const char* text) {
  size_t n = text ? strnlen(text, 255) : 0;
  auto* data = static_cast<char*>(KerMessAddIe(a.Slot(), nullptr, id, uint32_t(n + 1)));
  if (n) memcpy(data, text, n);
  data[n] = 0;
}

// ---- CCR_ROUTE_FW_REQ ----
void UserForward(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  // DEFAULT is the answer whenever something is missing: no such user, no forwarding type, no
  // readable forwarding field, or a type other than the three known ones.
  CC_S_DEST dest{CC_E_DEST_TYPE_DEFAULT, 0};
  const CCT_S_USER* user = CcrByKey<CCT_S_USER>(itf, CCT_USERS, adr.Dest.Id);
  int32_t type = 0;
  void* fwIe = KerMessFindIe(request, CC_IE_PROP_FORWARD);
  CC_S_PROP_FORWARD fw;
  // The && chain guards its own steps: the header of fwIe is read only once fwIe is known to
  // exist, and fw is filled only when this ends up true. Later uses of fw therefore sit behind
  // usable or chosen.
  bool usable = user && CcrReadInt(request, CP_IE_FORWARDING_TYPE, &type) && fwIe &&
                CcrPropForwardRead(fwIe, uint32_t(KerIeHeader(fwIe)->Len), &fw);
  const CC_S_DEST* chosen = nullptr;
  const CC_S_DEST* voiceMail = nullptr;
  const CP_S_DB_CALL_ADDRESS* address = nullptr;
  if (usable) {
    // The type is compared as a whole value, not tested as a bit mask: 2 selects the CFNA set,
    // while 3 selects nothing and leaves chosen null. Destination, voice mail destination and
    // address are taken together so that they belong to the same forwarding.
    if (type == kForwardCfna) chosen = &fw.CFNADest, voiceMail = &fw.VmCFNADest, address = &fw.CFNAAddress;
    if (type == kForwardCfu) chosen = &fw.CFUDest, voiceMail = &fw.VmCFUDest, address = &fw.CFUAddress;
    if (type == kForwardCfec) chosen = &fw.CFECDest, voiceMail = &fw.VmCFECDest, address = &fw.CFECAddress;
  }
  bool addVoiceMail = false, addAddress = false;
  CC_S_VOICE_MAIL_INFO vm{};
  if (chosen) {
    // A real destination wins over voice mail. Voice mail is considered only if the chosen
    // destination is DEFAULT and the request does not carry CC_IE_NO_VOICE_MAIL; with that field
    // present, even DEFAULT is answered as it stands.
    if (KerMessFindIe(request, CC_IE_NO_VOICE_MAIL) || chosen->Type != CC_E_DEST_TYPE_DEFAULT) {
      dest = *chosen;
      // An ADDRESS destination does not itself hold the number, so the number has to follow in a
      // field of its own.
      addAddress = dest.Type == CC_E_DEST_TYPE_ADDRESS;
    } else {
      const CC_S_DEST& v = *voiceMail;
      // Only DEFAULT, EVOICEMAIL and the one known service pass. A voice mail destination of type
      // USER, for example, is answered as DEFAULT.
      bool kept = v.Type == CC_E_DEST_TYPE_DEFAULT || v.Type == CC_E_DEST_TYPE_EVOICEMAIL ||
                  (v.Type == CC_E_DEST_TYPE_SERVICE && v.Id == kServiceVmPost);
      dest = kept ? v : CC_S_DEST{CC_E_DEST_TYPE_DEFAULT, 0};
      // Added even if the destination was just reset to DEFAULT, so the receiver learns whose
      // mailbox and which language apply. user cannot be null here, because chosen is set only
      // when usable is true.
      vm = {user->Id, CcrUserLanguage(itf, user)};
      addVoiceMail = true;
    }
  }
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  a.AddDest(dest);
  if (addAddress) CcrFwAddressAppend(itf, a.Slot(), address, user);
  if (addVoiceMail) a.Add(CC_IE_VOICE_MAIL_INFO, &vm, sizeof vm);
  // The facility and redirecting addresses do not depend on the forwarding type. The flags field
  // says which of the two were added and is left out when neither was.
  if (usable) {
    bool fac = TextSet(fw.FacAddress.pInfo);
    bool red = TextSet(fw.RedAddress.pInfo);
    if (fac) CcrAddrIeAppend(a.Slot(), &fw.FacAddress, CP_IE_FACILITY_ADDRESS);
    if (red) CcrAddrIeAppend(a.Slot(), &fw.RedAddress, CP_IE_REDIRECTING_ADDRESS);
    if (fac || red) {
      IE_S_FACILITY_FLAGS flags{uint8_t(fac), uint8_t(red)};
      a.Add(CC_IE_FACILITY_FLAGS, &flags, sizeof flags);
    }
  }
  a.Post(itf);
}

// ---- CCR_ROUTE_REQ of a user ----
// What the caller side of the request says, after a held party took the caller's place.
struct CallerSide {
  // Info may point at HeldInfo inside the same object. Pass a CallerSide by pointer or reference;
  // a copy would keep pointing into the first one.
  bool HasCalling = false;
  CP_S_CALL_ADDRESS Calling{};
  const IE_S_DEST_INFO* Info = nullptr;
  IE_S_DEST_INFO HeldInfo{};
};

// Fills c for CallingName and LeadsBack and copies into the answer what the caller side needs to
// see. It must run before both of them.
void HeldParty(KerMess* request, const CcUserCallProps& props, CcrAnswer& a, CallerSide* c) {
  const IE_S_DEST_INFO* opInfo = CcMessReadDestInfo(request, CC_IE_OP_DEST_INFO);
  c->Info = opInfo;
  // Either the user's property or the request itself can switch this on; without it a hold address
  // in the request is ignored.
  bool holdClip =
      props.Flags.OUTGOING_HOLD_CLIP == CC_E_FLAG_YES || KerMessFindIe(request, CC_IE_HOLD_CLIP_ENABLED);
  IE_S_HOLD_ADDRESS_INFO head;
  CP_S_CALL_ADDRESS held{};
  if (holdClip && CcIeReadHoldAddressInfo(KerMessFindIe(request, CC_IE_HOLD_ADDRESS_INFO), &head, &held)) {
    c->Calling = held;
    c->HasCalling = true;
    CcrCallAddressAppend(a.Slot(), &held, CP_IE_CALLING_ADDRESS);
    // The request's own destination info describes the party that was replaced, so it is dropped
    // first. If the held party brings no valid info, Info stays null and no station name or loop
    // check is based on the wrong party.
    c->Info = nullptr;
    // The group count comes out of the message, so it is held to 0..16 before the record is used,
    // and the station number is given a closing NUL.
    if (head.DstInfoValid && head.DstInfo.Groups.Count >= 0 && head.DstInfo.Groups.Count <= 16) {
      c->HeldInfo = head.DstInfo;
      c->HeldInfo.StationNumber[sizeof c->HeldInfo.StationNumber - 1] = 0;
      c->Info = &c->HeldInfo;
      a.Add(CC_IE_OP_DEST_INFO, &c->HeldInfo, sizeof c->HeldInfo);
    }
    return;
  }
  // Without a held party the caller is whoever the request names. For a returned transfer the
  // marker and the destination info are echoed into the answer.
  c->HasCalling = CcrCallAddressRead(request, CP_IE_CALLING_ADDRESS, &c->Calling);
  if (KerMessFindIe(request, CC_IE_CT_RETURN)) {
    a.Add(CC_IE_CT_RETURN, nullptr, 0);
    if (opInfo) a.Add(CC_IE_OP_DEST_INFO, opInfo, sizeof *opInfo);
  }
}

// The calling name from the user's phone book (its entry may also bring a ring pattern and
// forwarding of its own), else the calling station's name.
void CallingName(DbItf* itf, KerMess* request, const CCT_S_USER* user, const CallerSide& c, CcrAnswer& a,
                 CC_S_PROP_FORWARD* fw) {
  CP_S_CALL_ADDRESS display;
  bool hasDisplay = CcrCallAddressRead(request, CC_IE_DISPLAY_CLIP, &display);
  // The display number is preferred for the look-up, then the calling address. An empty number is
  // not looked up.
  const CP_S_CALL_ADDRESS* shown = hasDisplay ? &display : c.HasCalling ? &c.Calling : nullptr;
  if (shown && shown->Info[0]) {
    DATA_S_TABLE_TELNUMS_GEN entry;
    const char* name = CcTelnumFind(itf, shown, user->Id, 0, &entry);
    // An entry can be found and still have no name; a KeyId other than 0 shows that. The name is
    // then added as an empty text, and the search ends here without falling back to the station
    // name.
    if (name || entry.KeyId != 0) {
      AddText(a, CP_IE_CALLING_NAME, name);
      if (auto* rp = CcrByKey<CCT_S_RING_PATTERN>(itf, CCT_RING_PATTERNS, entry.RingPatternId))
        CcrRingPatternAppend(a.Slot(), rp);
      if (!KerMessFindIe(request, CC_IE_DISABLE_FORWARDING)) {
        // DEFAULT in the phone book entry means "no opinion" and keeps the user's own forwarding.
        // Other values replace it, which is why this has to happen before Forwarding looks at fw.
        if (entry.CFUDest.Type != CC_E_DEST_TYPE_DEFAULT) fw->CFUDest = entry.CFUDest;
        if (entry.CFNADest.Type != CC_E_DEST_TYPE_DEFAULT) fw->CFNADest = entry.CFNADest;
        if (entry.CFECDest.Type != CC_E_DEST_TYPE_DEFAULT) fw->CFECDest = entry.CFECDest;
      }
      return;
    }
  }
  // A display number that was not found in the phone book gets no name: the station's name would
  // belong to a different number.
  if (hasDisplay) return;
  const CCT_S_STATION* station =
      c.Info ? CcrByKey<CCT_S_STATION>(itf, CCT_STATIONS, c.Info->Station) : nullptr;
  // If a transfer returns and the station has no name, an empty name is sent explicitly.
  if (station && TextSet(station->Name))
    AddText(a, CP_IE_CALLING_NAME, station->Name);
  else if (KerMessFindIe(request, CC_IE_CT_RETURN))
    AddText(a, CP_IE_CALLING_NAME, "");
}

// Layout is the 32-bit user id followed by the NUL-terminated text: "Away" gives 4 + 4 + 1 = 9
// bytes. An active profile that exists replaces the user's own text even when its text is null,
// which then goes out empty; if the profile row is not found, the user's text stays.
void Presence(DbItf* itf, const CCT_S_USER* user, CcrAnswer& a) {
  const char* text = user->pPresenceString;
  if (user->ActiveProfileId != -1) {
    if (auto* p = static_cast<const CCT_S_USER_PROFILE*>(
            ApiDbItfGet(itf, &CCI_USER_PROFILES_PARENT, 2, user->Id, user->ActiveProfileId)))
      text = p->pPresenceString;
  }
  size_t n = text ? strnlen(text, 255) : 0;
  auto* data = static_cast<uint8_t*>(
      KerMessAddIe(a.Slot(), nullptr, CC_IE_PRESENCE_MESSAGE, uint32_t(sizeof(int32_t) + n + 1)));
  memcpy(data, &user->Id, sizeof(int32_t));
  if (n) memcpy(data + sizeof(int32_t), text, n);
  data[sizeof(int32_t) + n] = 0;
}

// A CFU that would lead the call back to where it came from.
bool LeadsBack(const CC_S_PROP_FORWARD& fw, const CallerSide& c, bool ownCalling,
               const CP_S_CALL_ADDRESS& own) {
  // User and station are compared with the caller info HeldParty settled on, but an address is
  // compared with the calling address of the request itself. own is filled only if ownCalling is
  // true, so that test has to come first.
  const CC_S_DEST& d = fw.CFUDest;
  if (d.Type == CC_E_DEST_TYPE_USER) return c.Info && c.Info->User == d.Id;
  if (d.Type == CC_E_DEST_TYPE_STATION) return c.Info && c.Info->Station == d.Id;
  if (d.Type == CC_E_DEST_TYPE_ADDRESS)
    return ownCalling && fw.CFUAddress.pInfo && strncmp(fw.CFUAddress.pInfo, own.Info, 255) == 0;
  return false;
}

// The active forwarding set; true when CFU remains in it (the stations are not rung then).
bool Forwarding(DbItf* itf, KerMess* request, const CcUserCallProps& props, CC_S_PROP_FORWARD* fw,
                const CallerSide& c, CcrAnswer& a) {
  for (auto [dest, address] :
       {std::pair{&fw->CFNADest, &fw->CFNAAddress}, std::pair{&fw->CFECDest, &fw->CFECAddress},
        std::pair{&fw->CFUDest, &fw->CFUAddress}}) {
    // Done before anything is judged, so that the placeholder type never counts as an active
    // destination itself. Destination and address are replaced together.
    if (dest->Type != kDestWhite) continue;
    *dest = fw->CFWDest;
    *address = fw->CFWAddress;
  }
  bool voiceMail = !KerMessFindIe(request, CC_IE_NO_VOICE_MAIL);
  // Types up to DISABLED count as not set. A forwarding with only a voice mail destination is
  // still active, unless the request rules voice mail out.
  auto active = [&](const CC_S_DEST& d, const CC_S_DEST& vm) {
    return d.Type > CC_E_DEST_TYPE_DISABLED || (voiceMail && vm.Type > CC_E_DEST_TYPE_DISABLED);
  };
  // The bits equal the kForward values that UserForward later receives as a type: 1 CFU, 2 CFNA, 4
  // CFEC.
  int32_t set = 0;
  if (active(fw->CFUDest, fw->VmCFUDest)) set |= 1;
  if (active(fw->CFNADest, fw->VmCFNADest)) set |= 2;
  if (active(fw->CFECDest, fw->VmCFECDest)) set |= 4;
  CP_S_CALL_ADDRESS own;
  bool ownCalling = CcrCallAddressRead(request, CP_IE_CALLING_ADDRESS, &own);
  // Only the bit is taken away; fw still carries the destination. With CFU and CFNA active and a
  // CFU that leads back, set goes from 3 to 2, the answer announces CFNA alone and the stations
  // ring.
  if ((set & 1) && LeadsBack(*fw, c, ownCalling, own)) set &= ~1;
  if (!set) return false;
  IE_S_FORWARDING_INFO info{set, props.CFNATimeout};
  a.Add(CP_IE_FORWARDING_INFO, &info, sizeof info);
  CcrPropForwardAppend(a.Slot(), fw);
  uint8_t causes[kCcrCauseSetBytes] = {};
  // The cause list matters only to CFEC and is left out if its cause object cannot be loaded.
  if ((set & 4) && CcrCauseSetLoad(itf, causes, props.CFECCauseObjectId))
    a.Add(CC_IE_CFEC_CAUSES, causes, sizeof causes);
  return (set & 1) != 0;
}

// Whether one station rings, and how long it is tried. cause is set for a station that can never
// take a call.
bool StationRings(DbItf* itf, int32_t stationId, bool oneStation, const CcUserCallProps& props,
                  StationDest* out, int32_t* cause) {
  // A station profile, when there is one, decides both Active and NoRingOnUser in place of the
  // station row. NoRingOnUser is ignored if the caller asked for this one station.
  CcDbPropRows rows;
  CcDbLoadStation(itf, stationId, 1, &rows);
  const CCT_S_STATION* s = rows.Station;
  if (!s) return false;
  bool rings = rows.StationProfile
                   ? rows.StationProfile->Active && (oneStation || !rows.StationProfile->NoRingOnUser)
                   : s->Active && (oneStation || !s->NoRingOnUser);
  // Tested before rings, so the cause is recorded for an inactive e-mail station too. UserCall
  // uses it only if no station at all could be added.
  if (s->StationClass == CC_E_SC_EMAIL) {
    *cause = kCauseDestinationIncompatible;
    return false;
  }
  if (!rings) return false;
  bool noPortOk = props.NoPortDest.Type > CC_E_DEST_TYPE_DISABLED;
  // -1 means "not found yet": the first level with another value wins, and later levels cannot
  // override it. The walk goes on even then, because a later level may still allow a station
  // without a port. If no level sets a timeout, the user's resolved value is used.
  int32_t tryTimeout = -1;
  CcPropIter it;
  int over = CcPropIterInitStation(itf, &it, s, nullptr, true);
  while (!over && it.Level <= CC_PROP_LEVEL_STATION_TYPE) {
    if (!it.Props || it.Props->NoPortDest.Type > CC_E_DEST_TYPE_DISABLED) noPortOk = true;
    if (it.Props && tryTimeout == -1) tryTimeout = it.Props->QueueStationTimeout;
    over = CcPropIterNext(&it, it.Level);
  }
  // A station that is not logged in at a port can be tried only if some no-port destination could
  // take the call.
  if (s->Owner.PortId == -1 && !noPortOk) return false;
  *out = {s->Id, s->StationClass == CC_E_SC_EXTERNAL,
          tryTimeout != -1 ? tryTimeout : props.QueueStationTimeout};
  return true;
}

void UserMessage(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  // Back to the origin unless the user's MsgInDest gives something better; types below AUTOCLIP
  // are not accepted as a target here.
  CC_S_DEST dest{CC_E_DEST_TYPE_ORIGIN, 0};
  if (!KerMessFindIe(request, CC_IE_NO_IN_ROUTER)) {
    if (const CCT_S_USER* user = CcrByKey<CCT_S_USER>(itf, CCT_USERS, adr.Dest.Id)) {
      CC_S_DEST in;
      CcrPropDestGet(itf, &in, &CCT_S_PROPERTIES::MsgInDest, nullptr, user);
      if (in.Type >= CC_E_DEST_TYPE_AUTOCLIP) dest = in;
    }
  }
  CcrRouteConfPost(itf, adr, dest, -1);
}

void UserCall(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  const CCT_S_USER* user = nullptr;
  const CCT_S_STATION* only = nullptr;
  int32_t stationId;
  // A user id of -1 means the request names one station by CC_IE_STATION_ID; its owner becomes the
  // user, and the id is reported back since the asker did not know it.
  if (adr.Dest.Id != -1) {
    user = CcrByKey<CCT_S_USER>(itf, CCT_USERS, adr.Dest.Id);
  } else if (CcrReadInt(request, CC_IE_STATION_ID, &stationId)) {
    only = CcrByKey<CCT_S_STATION>(itf, CCT_STATIONS, stationId);
    if (only) user = CcrByKey<CCT_S_USER>(itf, CCT_USERS, only->UserId);
  }
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  // An unknown user is answered too, without a destination, so the asker is not left waiting.
  if (!user) {
    a.Post(itf);
    return;
  }
  if (only) a.AddInt(CC_IE_USER_ID, user->Id);

  CcUserCallProps props;
  CC_S_PROP_FORWARD fw;
  CcFwPropsReq req{user, &props, CcMessReadDestInfo(request, CC_IE_OP_DEST_INFO), &fw};
  CcDbFwPropsResolve(itf, &req);
  CallerSide caller;
  HeldParty(request, props, a, &caller);
  CallingName(itf, request, user, caller, a, &fw);
  if (KerMessFindIe(request, CC_IE_WANT_PRESENCE)) Presence(itf, user, a);
  // CC_IE_DISABLE_FORWARDING skips the call altogether, so no forwarding fields are added either.
  // When CFU remains, port -1 tells the asker that nothing rings, and the stations are not even
  // read.
  if (!KerMessFindIe(request, CC_IE_DISABLE_FORWARDING) && Forwarding(itf, request, props, &fw, caller, a)) {
    a.AddDest(CC_S_DEST{CC_E_DEST_TYPE_PORT, -1});
    a.Post(itf);
    return;
  }

  // Iterator rows live in a small ring: the station ids are taken first, each station read after.
  std::vector<int32_t> ids;
  if (only) {
    ids.push_back(only->Id);
  } else {
    DbItfIterator* it = ApiDbItfIterator(itf, &CCI_STATIONS_USERID, 1, user->Id);
    for (auto* s = it ? static_cast<const CCT_S_STATION*>(ApiDbItfFirst(it)) : nullptr; s;
         s = static_cast<const CCT_S_STATION*>(ApiDbItfNext(it)))
      ids.push_back(s->Id);
  }
  int32_t cause = -1;
  int added = 0;
  for (int32_t id : ids) {
    StationDest d;
    if (!StationRings(itf, id, only != nullptr, props, &d, &cause)) continue;
    a.Add(CC_IE_STATION_DEST, &d, sizeof d);
    ++added;
  }
  // Queue parameters make sense only with at least one station to try. Otherwise the answer is
  // port -1, with a cause if a station gave one.
  if (added) {
    CcrQueueParamsAppend(a.Slot(), &props);
  } else {
    a.AddDest(CC_S_DEST{CC_E_DEST_TYPE_PORT, -1});
    if (cause != -1) {
      IE_S_CAUSE c{};
      c.Value = cause;
      a.Add(CC_IE_DEST_CAUSE, &c, sizeof c);
    }
  }
  a.Post(itf);
}

}  // namespace

// Takes the first language set on the walk, then the global default, then English, so the result
// is always usable; a null user starts at the global default.
int32_t CcrUserLanguage(DbItf* itf, const CCT_S_USER* user) {
  CcPropIter it;
  int over = user ? CcPropIterInitUser(itf, &it, user, nullptr, true) : 1;
  while (!over) {
    if (it.Props && LanguageSet(it.Props->LanguageId)) return it.Props->LanguageId;
    // The level is checked after its row was read, so the port level still counts and is the last
    // one asked.
    if (it.Level >= CC_PROP_LEVEL_PORT) break;
    over = CcPropIterNext(&it, it.Level);
  }
  const CCT_S_GLOBAL* g = CcDbGetGlobal(itf);
  return g && LanguageSet(g->DefaultLanguageId) ? g->DefaultLanguageId : int32_t(KER_LANG_ID_EN);
}

// DEFAULT on a level means "ask the next one", while DISABLED is a real setting that ends the
// walk. With DEFAULT on the user and ADDRESS on the next level, the result is ADDRESS; if no level
// decides, it is DISABLED. A given station takes precedence over user as the starting point.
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
  // The prefix is only for external stations, whatever the caller asked for; a phone number of any
  // other station is marked as internal instead.
  CcCallAddressFromContact(itf, &station->Contact, out, withPrefix && external);
  if (station->Contact.Scheme == CP_E_SCHEME_PHONE_NUMBER && !external)
    out->Attr.Type = CP_E_NUMBER_TYPE_INTERNAL;
}

void CcrFwAddressAppend(DbItf* itf, KerMess** slot, const CP_S_DB_CALL_ADDRESS* address,
                        const CCT_S_USER* user) {
  // Layout is the parameter block, the address attributes and the NUL-terminated number, with no
  // gaps. The parameter block carries the user's OutDest, and UseAddress says that the number
  // behind it counts.
  IE_S_DESTINATION_ADDRESS_PAR par{};
  par.UseAddress = 1;
  CcrPropDestGet(itf, &par.Dest, &CCT_S_PROPERTIES::OutDest, nullptr, user);
  size_t n = address->pInfo ? strnlen(address->pInfo, 255) : 0;
  auto* data = static_cast<uint8_t*>(KerMessAddIe(slot, nullptr, CC_IE_DESTINATION_ADDRESS_PAR,
                                                  uint32_t(sizeof par + sizeof address->Attr + n + 1)));
  memcpy(data, &par, sizeof par);
  memcpy(data + sizeof par, &address->Attr, sizeof address->Attr);
  if (n) memcpy(data + sizeof par + sizeof address->Attr, address->pInfo, n);
  data[sizeof par + sizeof address->Attr + n] = 0;
}

// Builds a bit set with one bit per cause value: 17 sets bit 1 of byte 2. If NotEnumerated is set,
// the set starts full and the listed causes are cleared, so it then means "every cause but these".
// Returns 0 without touching out if there is no such object.
int CcrCauseSetLoad(DbItf* itf, uint8_t* out, int32_t causeObjectId) {
  if (causeObjectId < 0) return 0;
  auto* object = CcrByKey<CCT_S_CAUSE_OBJECT>(itf, CCT_CAUSE_OBJECTS, causeObjectId);
  if (!object) return 0;
  bool inverted = object->NotEnumerated != 0;
  memset(out, inverted ? 0xff : 0, kCcrCauseSetBytes);
  DbItfIterator* it = ApiDbItfIterator(itf, &CCI_CAUSE_OBJECTS_RECORDS_PARENT, 1, causeObjectId);
  for (auto* r = it ? static_cast<const CCT_S_CAUSE_OBJECT_RECORD*>(ApiDbItfFirst(it)) : nullptr; r;
       r = static_cast<const CCT_S_CAUSE_OBJECT_RECORD*>(ApiDbItfNext(it))) {
    // Keeps the byte index within 0..5 and rules out negative values before the division and the
    // shift below.
    if (r->CauseValue < 0 || r->CauseValue > 40) continue;
    uint8_t bit = uint8_t(1u << (r->CauseValue % 8));
    if (inverted)
      out[r->CauseValue / 8] &= uint8_t(~bit);
    else
      out[r->CauseValue / 8] |= bit;
  }
  return 1;
}

// Other message ids are dropped without an answer.
void CcrUserRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  if (request->Id == CCR_ROUTE_FW_REQ) {
    UserForward(itf, request, adr);
  } else if (request->Id == CCR_ROUTE_REQ) {
    if (KerMessFindIe(request, CC_IE_IS_MSG))
      UserMessage(itf, request, adr);
    else
      UserCall(itf, request, adr);
  }
}

void CcrStationRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  // Unlike a user, a station has no answer to CCR_ROUTE_FW_REQ.
  if (request->Id != CCR_ROUTE_REQ) return;
  const CCT_S_STATION* s = CcrByKey<CCT_S_STATION>(itf, CCT_STATIONS, adr.Dest.Id);
  const CCT_S_USER* user = s ? CcrByKey<CCT_S_USER>(itf, CCT_USERS, s->UserId) : nullptr;
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  if (KerMessFindIe(request, CC_IE_IS_MSG)) {
    CC_S_DEST dest{CC_E_DEST_TYPE_ORIGIN, 0};
    if (s) a.AddInt(CC_IE_USER_ID, s->UserId);
    if (!KerMessFindIe(request, CC_IE_NO_IN_ROUTER)) {
      CC_S_DEST in;
      CcrPropDestGet(itf, &in, &CCT_S_PROPERTIES::MsgInDest, s, user);
      // Same rule as in UserMessage, but the walk starts at the station, so its own setting comes
      // before the user's.
      if (in.Type >= CC_E_DEST_TYPE_AUTOCLIP) dest = in;
    }
    a.AddDest(dest);
    a.Post(itf);
    return;
  }
  if (!s) {
    a.AddDest(CC_S_DEST{CC_E_DEST_TYPE_PORT, -1});
    a.Post(itf);
    return;
  }
  bool external = s->StationClass == CC_E_SC_EXTERNAL;
  CP_S_CALL_ADDRESS called{};
  // A port id other than -1 means the station is logged in: the call goes straight to that port,
  // with the terminal on it if one is known.
  if (s->Owner.PortId != -1) {
    a.AddDest(CC_S_DEST{CC_E_DEST_TYPE_PORT, s->Owner.PortId});
    if (s->Owner.TerminalId != -1) a.AddInt(CP_IE_TERMINAL, s->Owner.TerminalId);
    CcrStationCalledAddress(itf, s, &called, true);
    CcrCallAddressAppend(a.Slot(), &called, CP_IE_CALLED_ADDRESS);
  } else {
    CC_S_DEST noPort;
    CcrPropDestGet(itf, &noPort, &CCT_S_PROPERTIES::NoPortDest, s, user);
    // No port and nothing that stands in for it: port -1, as for an unknown station.
    if (noPort.Type <= CC_E_DEST_TYPE_DISABLED) {
      a.AddDest(CC_S_DEST{CC_E_DEST_TYPE_PORT, -1});
    } else {
      a.AddDest(CC_S_DEST{CC_E_DEST_TYPE_ADDRESS, 0});
      a.Add(CC_IE_NO_PORT_CALLING, nullptr, 0);
      // For a station that is not external, called stays zeroed, so the address goes out empty and
      // UseAddress is 0: only the destination in par counts then.
      if (external) CcrStationCalledAddress(itf, s, &called, true);
      IE_S_DESTINATION_ADDRESS_PAR par{noPort, external ? 1 : 0};
      size_t n = strnlen(called.Info, 255);
      auto* data = static_cast<uint8_t*>(KerMessAddIe(a.Slot(), nullptr, CC_IE_DESTINATION_ADDRESS_PAR,
                                                      uint32_t(sizeof par + sizeof called.Attr + n + 1)));
      memcpy(data, &par, sizeof par);
      memcpy(data + sizeof par, &called.Attr, sizeof called.Attr);
      memcpy(data + sizeof par + sizeof called.Attr, called.Info, n);
      data[sizeof par + sizeof called.Attr + n] = 0;
      if (external) a.Add(CC_IE_NO_PORT_CALLING_AOC, nullptr, 0);
    }
  }
  // The profile depends on the terminal type assigned at this port, so it needs both ids and is
  // left out if there is no such assignment.
  if (s->Owner.TerminalId != -1) {
    if (auto* ta = static_cast<const CCT_S_TERM_ASSIGN*>(
            ApiDbItfGet(itf, &CCT_TERM_ASSIGN_KEY, 2, s->Owner.PortId, s->Owner.TerminalId))) {
      a.AddInt(CC_IE_AUDIO_PROFILE, CcrTermTypeAudioProfile(itf, ta->TermType));
    }
  }
  a.Post(itf);
}
