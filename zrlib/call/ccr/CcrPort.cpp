// Port destinations: the incoming-call check (may a call come in on the port, with which
// properties, identity and dial tone) and routing a call out through the port.
#include <cstring>

#include "zrlib/call/ccr/Ccr.h"

namespace {

template <typename T>
const T* ByKey(DbItf* itf, const DbTable& table, int32_t id) {
  return CcrByKey<T>(itf, table, id);
}

bool ReadInt(KerMess* m, int32_t id, int32_t* out) {
  return CcrReadInt(m, id, out);
}

// A null pointer and an empty text both count as no address.
bool TextSet(const CP_S_DB_CALL_ADDRESS& a) {
  return a.pInfo && a.pInfo[0];
}

// A value of 2 suppresses the address it belongs to. The flags go out even then, so the receiver
// sees the 2.
void AddFacility(CcrAnswer& a, const CcAddrProps& addr, uint8_t facility, uint8_t redirecting) {
  if (facility != 2 && TextSet(addr.FacAddress))
    CcrAddrIeAppend(a.Slot(), &addr.FacAddress, CP_IE_FACILITY_ADDRESS);
  if (redirecting != 2 && TextSet(addr.RedAddress))
    CcrAddrIeAppend(a.Slot(), &addr.RedAddress, CP_IE_REDIRECTING_ADDRESS);
  IE_S_FACILITY_FLAGS flags{facility, redirecting};
  a.Add(CC_IE_FACILITY_FLAGS, &flags, sizeof flags);
}

// Finds the calling station and, where needed, a port that stands in for the one asked about, then
// resolves the properties and accepts or denies.
void CheckPort(DbItf* itf, KerMess* request, const CCR_S_ADR& adr, const CCT_S_PORT* port,
               const CCT_S_PORT_INFO* info, const CcPortEffParams& eff) {
  // A port needs its info row. The port row may be missing only for ids from kCcCreatedPortBase
  // on, which stand for ports created at run time.
  if (!info || (!port && info->Id < kCcCreatedPortBase)) {
    CcrAnswer deny(CCR_PORT_IN_CALL_DENY_CONF, adr);
    deny.Post(itf);
    return;
  }
  CcCallingStation calling{};
  bool searched = false;
  const CCT_S_PORT* reported = nullptr;
  int32_t stationId;
  // A station named in the request is taken as it is; otherwise it is searched for by what the
  // request says about the caller.
  if (ReadInt(request, CC_IE_STATION_ID, &stationId)) {
    calling.Station = ByKey<CCT_S_STATION>(itf, CCT_STATIONS, stationId);
    if (calling.Station) {
      CcCallingFromStation(itf, &calling);
      // The station's owner port, if there is one, replaces the port asked about and is reported
      // back in the answer.
      if (auto* owner = ByKey<CCT_S_PORT>(itf, CCT_PORTS, calling.Station->Owner.PortId))
        port = reported = owner;
    }
  } else {
    CcDbCallingStation(itf, &eff, request, &calling);
    // Matters below: a call without a station is let in only after a search. A station id that
    // leads to no row is denied whatever the setting says.
    searched = true;
  }
  int32_t virt;
  // The virtual address helps only when neither the request nor the station gave a port row.
  if (!port && ReadInt(request, IE_PS_VIRT_ADDR, &virt))
    port = reported = ByKey<CCT_S_PORT>(itf, CCT_PORTS, virt);
  if (!calling.Station && !(searched && eff.CallEnableNoStation)) {
    CcrAnswer deny(CCR_PORT_IN_CALL_DENY_CONF, adr);
    deny.Post(itf);
    return;
  }

  // Every read first; the answer is built and posted last.
  CC_S_PROP_CALL props;
  IE_S_DEST_INFO dest;
  CcAddrProps addr;
  CcPropsReq req{};
  req.Station = calling.Station;
  req.Port = port;
  req.CallProps = &props;
  req.DestInfo = &dest;
  req.AddrProps = &addr;
  req.ToneOptions = 1;
  CcDbPropsResolve(itf, &req);
  if (props.MonDir == 2 || props.MonDir == 3) props.MonType = 0;
  // Without a port row the info id is the only thing that identifies the port.
  if (!port && dest.Port == -1) dest.CreatedPort = info->Id;
  CP_S_CALL_ADDRESS delivered;
  bool hasDelivered = CcrCallAddressRead(request, CP_IE_CALLING_ADDRESS, &delivered);
  CP_S_CALL_ADDRESS shown = calling.Address;
  bool addShown = calling.Replace;
  // The number is replaced, but plan, presentation and screening stay as delivered. A caller who
  // withheld the number does not have it shown because of the replacement.
  if (addShown && hasDelivered) {
    shown.Attr.Plan = delivered.Attr.Plan;
    shown.Attr.Presentation = delivered.Attr.Presentation;
    shown.Attr.Screening = delivered.Attr.Screening;
  }
  // Restriction needs an address to carry it: the replaced one, else the delivered one, else an
  // empty one. This comes after the merge above, which would otherwise bring back the delivered
  // presentation.
  if (props.Flags.CLIR_ENABLED == CC_E_FLAG_YES) {
    if (!addShown) {
      if (hasDelivered)
        shown = delivered;
      else
        memset(&shown, 0, sizeof shown);
      addShown = true;
    }
    shown.Attr.Presentation = CP_E_PRESENTATION_IND_RESTRICTED;
    shown.Attr.Screening = 1;  // USER_NOT_SCREENED
  }
  // Writes its result into props, so it must run before props is copied into the answer, and after
  // the properties are resolved because it reads their CLIR flag.
  CcrDialToneSelect(itf, &props, calling.Station, &req.DialTones);
  CcUserCallProps userProps;
  bool queue = false;
  if (calling.Station && calling.Station->UserId != -1) {
    if (auto* user = ByKey<CCT_S_USER>(itf, CCT_USERS, calling.Station->UserId)) {
      CcFwPropsReq fw{user, &userProps, nullptr, nullptr};
      CcDbFwPropsResolve(itf, &fw);
      // Queue parameters go into the answer only when the station has a user whose row exists;
      // userProps is not filled otherwise.
      queue = true;
    }
  }

  CcrAnswer a(CCR_PORT_IN_CALL_ACCEPT_CONF, adr);
  if (addShown) CcrCallAddressAppend(a.Slot(), &shown, CP_IE_CALLING_ADDRESS);
  a.Add(CC_IE_DEST_INFO, &dest, sizeof dest);
  a.Add(CC_IE_PROPERTIES, &props, sizeof props);
  // Sent only if a port was found through the station or the virtual address.
  if (reported) a.AddInt(IE_PS_VIRT_ADDR, reported->Id);
  AddFacility(a, addr, addr.OrderFacility, addr.OrderRedirecting);
  IE_S_CAC_INFO cac{eff.CacExtCount, eff.CacIntCount};
  a.Add(CP_IE_CAC_INFO, &cac, sizeof cac);
  if (queue) CcrQueueParamsAppend(a.Slot(), &userProps);
  if (info->LoginFlags & 2) a.Add(CC_IE_WANT_PRESENCE, nullptr, 0);
  int32_t termType;
  if (ReadInt(request, CP_IE_TERM_TYPE, &termType))
    a.AddInt(CC_IE_AUDIO_PROFILE, CcrTermTypeAudioProfile(itf, termType));
  a.Post(itf);
}

// The outgoing prefix of a port in front of the number shown to the far end.
void OutClipAppend(DbItf* itf, CcrAnswer& a, const CP_S_CALL_ADDRESS* shown, int32_t prefixId) {
  auto* prefix = ByKey<CCT_S_PREFIX>(itf, CCT_PREFIXES, prefixId);
  if (!prefix) return;
  CP_S_CALL_ADDRESS out{};
  out.Attr = shown->Attr;
  // With the prefix in front the digits no longer fit the old number type. Prefix "0" and number
  // "49891234" become "049891234".
  out.Attr.Type = CP_E_NUMBER_TYPE_UNKNOWN;
  size_t p = prefix->Prefix ? strnlen(prefix->Prefix, 255) : 0;
  if (p) memcpy(out.Info, prefix->Prefix, p);
  // The prefix is kept whole and the number is cut, so both fit in 255 characters: a prefix of 3
  // leaves room for 252.
  size_t n = strnlen(shown->Info, 255 - p);
  memcpy(out.Info + p, shown->Info, n);
  out.Info[p + n] = 0;
  CcrCallAddressAppend(a.Slot(), &out, CP_IE_PS_CALLING_ADDRESS);
}

// Works in stages, each of which can end the request: unknown port, nothing to go by, in-router,
// and at last the full answer with the calling identity.
void RoutePort(DbItf* itf, KerMess* request, const CCR_S_ADR& adr, const CCT_S_PORT* port,
               const CCT_S_PORT_INFO* info, const CcPortEffParams& eff) {
  bool runtime = info && info->Id >= kCcCreatedPortBase;
  // An id of -1 passes because the station may still give enough to go on; any other id needs a
  // port row or a run-time port.
  if (!(adr.Dest.Id == -1 || port || runtime)) {
    CcrRouteConfPost(itf, adr, CC_S_DEST{CC_E_DEST_TYPE_PORT, -1}, -1);
    return;
  }
  int32_t stationId;
  const CCT_S_STATION* station = ReadInt(request, CC_IE_STATION_ID, &stationId)
                                     ? ByKey<CCT_S_STATION>(itf, CCT_STATIONS, stationId)
                                     : nullptr;
  // Only a request for port -1 without a known station gets here, as the check above has answered
  // the rest.
  if (!port && !station && !runtime) {
    CcrRouteConfPost(itf, adr, CC_S_DEST{CC_E_DEST_TYPE_ORIGIN, 0}, -1);
    return;
  }
  bool isMsg = KerMessFindIe(request, CC_IE_IS_MSG) != nullptr;
  CP_S_CALL_ADDRESS calling, called;
  bool hasCalling = CcrCallAddressRead(request, CP_IE_CALLING_ADDRESS, &calling);
  bool hasCalled = CcrCallAddressRead(request, CP_IE_CALLED_ADDRESS, &called);
  const IE_S_DEST_INFO* opInfo = CcMessReadDestInfo(request, CC_IE_OP_DEST_INFO);

  CcrAnswer a(CCR_ROUTE_CONF, adr);
  CC_S_DEST inRouter;
  CcAddrProps addr{};
  // Messages and calls are resolved by different functions, but both give the in-router used
  // below. For messages addr stays zeroed and no call properties are added.
  if (isMsg) {
    CcMsgProps msg;
    CcDbMsgPropsResolve(itf, &msg, station, nullptr, port);
    inRouter = msg.MsgInDest;
  } else {
    CC_S_PROP_CALL props;
    IE_S_DEST_INFO dest;
    CcPropsReq req{};
    req.Station = station;
    req.Port = port;
    req.CallProps = &props;
    req.DestInfo = &dest;
    req.AddrProps = &addr;
    req.CallingAddress = hasCalling ? &calling : nullptr;
    req.CallingInfo = opInfo;
    req.Options = 1;
    CcDbPropsResolve(itf, &req);
    a.Add(CC_IE_PROPERTIES, &props, sizeof props);
    a.Add(CC_IE_DEST_INFO, &dest, sizeof dest);
    if (req.RingPattern) CcrRingPatternAppend(a.Slot(), req.RingPattern);
    inRouter = props.InDest;
  }
  // An in-router takes over before any identity is worked out. CC_IE_NO_IN_ROUTER lets a request
  // past this point; without it, a route leading back to this port would get the same router
  // again.
  if (!KerMessFindIe(request, CC_IE_NO_IN_ROUTER) && inRouter.Type > CC_E_DEST_TYPE_DISABLED) {
    a.AddDest(inRouter);
    a.Post(itf);
    return;
  }

  // The calling identity: a held party stands in for the caller.
  IE_S_HOLD_ADDRESS_INFO holdHead;
  CP_S_CALL_ADDRESS held{};
  bool hasHeld = CcIeReadHoldAddressInfo(KerMessFindIe(request, CC_IE_HOLD_ADDRESS_INFO), &holdHead, &held);
  IE_S_DEST_INFO heldInfo{};
  if (hasHeld) {
    // The held party's address replaces the caller's in everything that follows, including the
    // identity selection and the name lookup.
    calling = held;
    hasCalling = true;
    // The group count comes from the message and is used only if it is between 0 and 16. Otherwise
    // opInfo keeps pointing at what the request gave.
    if (holdHead.DstInfoValid && holdHead.DstInfo.Groups.Count >= 0 && holdHead.DstInfo.Groups.Count <= 16) {
      heldInfo = holdHead.DstInfo;
      // Forces an end to the text, since the message need not have closed it.
      heldInfo.StationNumber[sizeof heldInfo.StationNumber - 1] = 0;
      opInfo = &heldInfo;
    }
  }
  CP_S_CALL_ADDRESS identity;
  bool hasIdentity = false, noFacility = false, noRedirecting = false;
  if (port) {
    int32_t forwardedUser = -1;
    ReadInt(request, CC_IE_FORWARDED_USER, &forwardedUser);
    bool identify = !KerMessFindIe(request, CC_IE_DISABLE_IDENTIFY);
    // Identity is valid only when the result is 1. The call may also ask for the facility or
    // redirecting address to be left out, which is passed on as 2 to AddFacility.
    hasIdentity =
        CcDbIdentifySelect(itf, identify, hasCalled ? &called : nullptr, hasCalling ? &calling : nullptr,
                           &identity, opInfo, port, &noFacility, &noRedirecting, forwardedUser) == 1;
  }
  if (!isMsg && port) {
    // The name is looked up for the number that will be shown: the selected identity first, the
    // caller's address only if there is none.
    const CP_S_CALL_ADDRESS* number = hasIdentity ? &identity : hasCalling ? &calling : nullptr;
    DATA_S_TABLE_TELNUMS_GEN entry;
    const char* name =
        eff.PhoneBookGroup >= 0 ? CcTelnumFind(itf, number, eff.PhoneBookGroup, 2, &entry) : nullptr;
    // The station's own name is the second choice, used when the phone book gave nothing and the
    // port allows it.
    if (!(name && name[0]) && eff.InsertStationName && opInfo) {
      if (auto* caller = ByKey<CCT_S_STATION>(itf, CCT_STATIONS, opInfo->Station)) name = caller->Name;
    }
    if (name && name[0]) a.Add(CP_IE_CALLING_NAME, name, uint32_t(strnlen(name, 255) + 1));
  }
  AddFacility(a, addr, noFacility ? 2 : addr.OrderFacility, noRedirecting ? 2 : addr.OrderRedirecting);
  // With neither a selected identity nor a held party, no calling address is added to the answer.
  const CP_S_CALL_ADDRESS* sent = hasIdentity ? &identity : hasHeld ? &held : nullptr;
  const CP_S_CALL_ADDRESS* shown = nullptr;
  if (sent) {
    CcrCallAddressAppend(a.Slot(), sent, CP_IE_CALLING_ADDRESS);
    // Internal numbers and addresses that are not phone numbers get no outgoing prefix.
    if (sent->Attr.Scheme == CP_E_SCHEME_PHONE_NUMBER && sent->Attr.Type != CP_E_NUMBER_TYPE_INTERNAL)
      shown = sent;
  }
  // A display number in the request is used as it is, in place of the prefixed one. The copy only
  // gets the element type that the port side reads.
  if (void* display = KerMessFindIe(request, CC_IE_DISPLAY_CLIP)) {
    void* copy = KerMessAddIeCopy(a.Slot(), display);
    if (copy) KerIeHeader(copy)->Type = CP_IE_PS_CALLING_ADDRESS;
  } else if (shown && eff.OutClipPrefixId >= 0) {
    OutClipAppend(itf, a, shown, eff.OutClipPrefixId);
  }
  // The AutoCLIP record of a message needs the short-message side's CC_IE_AC_INFO; only calls
  // carry one from here.
  int32_t acRouter = isMsg ? eff.ACRMsg : eff.ACRVoice;
  // A router of -1 or -2 means no record, and so does a missing port row or called number.
  if (!isMsg && port && hasCalled && acRouter != -1 && acRouter != -2) {
    CC_IE_S_AC_PROPERTIES ac{};
    ac.IsMsg = 0;
    ac.IdACParam = uint32_t(-1);
    ac.IdACRouter = uint32_t(acRouter);
    ac.Port = port->Id;
    ac.UserId = -1;
    ac.Clip = called;
    // An unknown type on an internal port is marked internal and its digits are left alone. All
    // other numbers are normalized, unless they are empty.
    if (ac.Clip.Attr.Scheme == CP_E_SCHEME_PHONE_NUMBER && ac.Clip.Attr.Type == CP_E_NUMBER_TYPE_UNKNOWN &&
        eff.PortIsInternal)
      ac.Clip.Attr.Type = CP_E_NUMBER_TYPE_INTERNAL;
    else if (ac.Clip.Info[0])
      CcNumberNormalize(CcDbGetGlobal(itf), &ac.Clip);
    // Uses the same order as the name lookup: the selected identity, then the calling address.
    if (hasIdentity)
      ac.Cpn = identity;
    else if (hasCalling)
      ac.Cpn = calling;
    a.Add(CC_IE_AC_PROPERTIES, &ac, sizeof ac);
  }
  if (info && hasCalled && called.Attr.Scheme == CP_E_SCHEME_PHONE_NUMBER) {
    // Only a complete match counts; a result of 1 means the digits are just the beginning of an
    // emergency number.
    if (CcrEmergencyMatch(CcDbGetGlobal(itf), called.Info) == 2) a.Add(CP_IE_IS_EMERGENCY, nullptr, 0);
  }
  IE_S_CAC_INFO cac{eff.CacExtCount, eff.CacIntCount};
  a.Add(CP_IE_CAC_INFO, &cac, sizeof cac);
  a.AddDest(CC_S_DEST{CC_E_DEST_TYPE_ORIGIN, 0});
  a.Post(itf);
}

// The supplementary services' alarm table, of which only the key is read: a row with a station's id
// means an alarm is active there. The table is not part of this catalog; it is asked for by name.
struct SstAlarmRow {
  int32_t Id;
};
const DbColumn kSstAlarmCols[] = {{DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, 0, DB_KIND_KEY, -1}};
const DbTable kSstAlarms = {"SST_ALARMS",
                            0,
                            0,
                            0,
                            sizeof(SstAlarmRow),
                            &kSstAlarmCols[0],
                            nullptr,
                            nullptr,
                            nullptr,
                            0,
                            nullptr,
                            1,
                            kSstAlarmCols,
                            0,
                            nullptr,
                            0,
                            nullptr,
                            0,
                            nullptr,
                            {}};

// The table is checked for first, so a system without it has no active alarms. The id passes
// through uint32_t so that a negative one is not sign-extended to 64 bits.
bool AlarmActive(DbItf* itf, int32_t stationId) {
  return ApiDbItfTableExists(itf, &kSstAlarms) == DBITF_E_RESULT_OK &&
         ApiDbItfGetKey(itf, &kSstAlarms, uint64_t(uint32_t(stationId))) != nullptr;
}

// Keeps the best tone offered so far: the lower level wins, then the lower priority. After tone 5
// at level 2, tone 7 at level 1 takes over; tone 8 with the same level and priority as 7 does not,
// so the order of the offers settles ties. An entry with tone -1 is skipped.
struct ToneChoice {
  int32_t Tone = -1, Level = 0, Priority = 0;
  void Offer(const CcDialToneEntry& e) {
    if (e.Tone == -1) return;
    if (Tone == -1 || e.Level < Level || (e.Level == Level && e.Priority < Priority))
      *this = {e.Tone, e.Level, e.Priority};
  }
};

}  // namespace

// Needs resolved props, because it reads their CLIR flag. Each condition that holds offers its
// table entry to ToneChoice, and the normal tone is used only if no offer was accepted.
void CcrDialToneSelect(DbItf* itf, CC_S_PROP_CALL* props, const CCT_S_STATION* station,
                       const CcDialToneTable* tones) {
  const CcDialToneEntry* e = tones->Entries;
  // The entry's -1 for no tone must not reach the properties, so it becomes 0.
  auto fallback = [&](int32_t tone) { return tone == -1 ? 0 : tone; };
  if (!station) {
    props->DialTone = e[CC_E_DIAL_TYPE_NO_STATION].Tone != -1 ? e[CC_E_DIAL_TYPE_NO_STATION].Tone
                                                              : fallback(e[CC_E_DIAL_TYPE_NORMAL].Tone);
    return;
  }
  const CCT_S_USER* user = ByKey<CCT_S_USER>(itf, CCT_USERS, station->UserId);
  // For a station without a user row, the tone already in props is kept.
  if (!user) return;
  const CCT_S_USER_PROFILE* profile = nullptr;
  const CCT_S_STATION_PROFILE* stationProfile = nullptr;
  const CCT_S_PROPERTIES* row = nullptr;
  // An active profile brings its own forwarding properties and voicemail destinations, and
  // possibly its own settings for this station.
  if (user->ActiveProfileId != -1) {
    profile = static_cast<const CCT_S_USER_PROFILE*>(
        ApiDbItfGet(itf, &CCI_USER_PROFILES_PARENT, 2, user->Id, user->ActiveProfileId));
    if (profile) row = ByKey<CCT_S_PROPERTIES>(itf, CCT_PROPERTIES, profile->PropertiesId);
    stationProfile = static_cast<const CCT_S_STATION_PROFILE*>(
        ApiDbItfGet(itf, &CCI_STATION_PROFILES_PARENT, 2, station->Id, user->ActiveProfileId));
  }
  // Falls back to the user's own properties when there is no active profile or its properties row
  // is missing.
  if (!row) row = ByKey<CCT_S_PROPERTIES>(itf, CCT_PROPERTIES, user->PropertiesId);
  ToneChoice c;
  if (row && row->CFUDest.Type != 0) c.Offer(e[CC_E_DIAL_TYPE_FW_CFU_USER]);
  if (row && row->CFNADest.Type != 0) c.Offer(e[CC_E_DIAL_TYPE_FW_CFNA_USER]);
  if (row && row->CFECDest.Type != 0) c.Offer(e[CC_E_DIAL_TYPE_FW_CFEC_USER]);
  if (AlarmActive(itf, station->Id)) c.Offer(e[CC_E_DIAL_TYPE_ALARM_ACTIVE]);
  if (props->Flags.CLIR_ENABLED == CC_E_FLAG_YES) c.Offer(e[CC_E_DIAL_TYPE_CLIR_ENABLED]);
  // The three voicemail destinations come from the profile as a whole; one left empty there is not
  // filled from the user.
  const CC_S_DEST& vmU = profile ? profile->VmCFUDest : user->VmCFUDest;
  const CC_S_DEST& vmNa = profile ? profile->VmCFNADest : user->VmCFNADest;
  const CC_S_DEST& vmEc = profile ? profile->VmCFECDest : user->VmCFECDest;
  if (vmU.Type != 0) c.Offer(e[CC_E_DIAL_TYPE_FW_CFU_VM]);
  if (vmNa.Type != 0) c.Offer(e[CC_E_DIAL_TYPE_FW_CFNA_VM]);
  if (vmEc.Type != 0) c.Offer(e[CC_E_DIAL_TYPE_FW_CFEC_VM]);
  if (stationProfile ? stationProfile->NoRingOnUser : station->NoRingOnUser)
    c.Offer(e[CC_E_DIAL_TYPE_STATION_RING_DISABLED]);
  props->DialTone = c.Tone != -1 ? c.Tone : fallback(e[CC_E_DIAL_TYPE_NORMAL].Tone);
}

// The element is the fixed structure followed by the SMS text with its closing zero. With SMS off,
// the destination is disabled and the text is just that zero.
void CcrQueueParamsAppend(KerMess** slot, const CcUserCallProps* u) {
  CC_S_QUEUE_PARAMS q{};
  q.QueueEnabled = u->Flags.QUEUE == CC_E_FLAG_YES;
  q.BusyEnabled = u->Flags.USER_BUSY == CC_E_FLAG_YES;
  q.ReserveEnabled = u->Flags.RESERVE_USER_ENABLE == CC_E_FLAG_YES;
  q.MaxItems = u->QueueMaxItems;
  q.RelaxTimeout = u->QueueTimeout;
  q.MaxTime = u->QueueMaxTime;
  // A tone of -1 says that the queue has no alert tone.
  q.Tone = u->Flags.QUEUE_ALERT == CC_E_FLAG_YES ? u->QueueTone : -1;
  const char* text = "";
  if (u->Flags.SEND_OUT_SMS == CC_E_FLAG_YES) {
    q.SmsMinAlertTime = u->SmsOutMinAlertTime;
    q.SmsDest = u->SmsOutDest;
    text = u->SmsOut;
  } else {
    q.SmsDest = {CC_E_DEST_TYPE_DISABLED, 0};
  }
  size_t n = strlen(text);
  auto* data =
      static_cast<uint8_t*>(KerMessAddIe(slot, nullptr, CC_IE_QUEUE_PARAMS, uint32_t(sizeof q + n + 1)));
  memcpy(data, &q, sizeof q);
  memcpy(data + sizeof q, text, n + 1);
}

// Compares the number with a comma-separated list: 2 is a full match, 1 means more digits could
// still make one, 0 is no match. With "110,112", "112" gives 2, "11" gives 1 and "1123" gives 0.
int CcrEmergencyMatch(const CCT_S_GLOBAL* global, const char* number) {
  if (!global || !global->pEmNumbers || !number) return 0;
  const char* entry = global->pEmNumbers;
  while (*entry) {
    const char* end = strchr(entry, ',');
    size_t len = end ? size_t(end - entry) : strlen(entry);
    size_t i = 0;
    while (i < len && number[i] && number[i] == entry[i]) ++i;
    if (i == len && !number[i]) return 2;
    if (!number[i] && i < len) return 1;
    if (!end) break;
    entry = end + 1;
  }
  return 0;
}

// Reads the port and its info row for both kinds of request. Either may be null here, and the two
// functions decide what that means.
void CcrPortRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  if (request->Id != CCR_PORT_IN_CALL_CHECK_REQ && request->Id != CCR_ROUTE_REQ) return;
  const CCT_S_PORT* port = ByKey<CCT_S_PORT>(itf, CCT_PORTS, adr.Dest.Id);
  const CCT_S_PORT_INFO* info = ByKey<CCT_S_PORT_INFO>(itf, CCT_PORT_INFOS, adr.Dest.Id);
  CcPortEffParams eff;
  CcDbPortEffParams(itf, port, &eff);
  if (request->Id == CCR_PORT_IN_CALL_CHECK_REQ)
    CheckPort(itf, request, adr, port, info, eff);
  else
    RoutePort(itf, request, adr, port, info, eff);
}
