// The call-properties resolver: one walk from the most specific level to the most general, the
// first level that sets a value winning, fixed defaults for what no level sets.
#include <cstring>

#include "zrlib/call/ccd/CcDb.h"

namespace {

// These limits guard row values that are used as array indexes, so they must not exceed the
// lengths of the arrays they index.
constexpr int kAlertTones = 3;
constexpr int kCongestionTones = 41;
constexpr int kDialTypes = 11;

// The take helpers write only while the target is unset. Because the walk goes from specific to
// general, the first level that sets a value keeps it.
void TakeFlag(int32_t* to, int32_t from) {
  if (*to == CC_E_FLAG_DEFAULT) *to = from;
}
// Only -1 counts as unset. A -2 for disabled is a value like any other and blocks the more general
// levels.
void TakeNumber(int32_t* to, int32_t from) {
  if (*to == -1) *to = from;
}
// Taken as a whole, so type and id always come from the same level.
void TakeDest(CC_S_DEST* to, const CC_S_DEST& from) {
  if (to->Type == CC_E_DEST_TYPE_DEFAULT) *to = from;
}
// A text is taken only while the field is empty and the source is not null; cut to fit.
void TakeText(char* to, size_t maxChars, const char* from) {
  // The target needs maxChars + 1 bytes. An empty source leaves the field open for the next level.
  if (to[0] || !from) return;
  size_t n = strnlen(from, maxChars);
  memcpy(to, from, n);
  to[n] = 0;
}
// Copies without a length check, so the default text must fit the field.
void DefaultText(char* to, const char* text) {
  if (!to[0]) strcpy(to, text);
}
bool LanguageUnset(int32_t id) {
  return id == -1 || id == KER_LANG_ID_DEF;
}
bool AddressEmpty(const CP_S_DB_CALL_ADDRESS& a) {
  return !a.pInfo || !a.pInfo[0];
}

// Only the low 16 bits of the stored id are used. English applies when there is no global row.
int32_t GlobalLanguage(DbItf* itf) {
  const CCT_S_GLOBAL* g = CcDbGetGlobal(itf);
  return g ? int32_t(uint16_t(g->DefaultLanguageId)) : int32_t(KER_LANG_ID_EN);
}

// Fills the tone slots still at -1 from the rows of one properties id. Called once per level, it
// lets a station's tone for a type stand while the group supplies the types the station left out.
// Rows with a type or cause outside the arrays are ignored.
void MergeTones(DbItf* itf, CC_S_PROP_CALL* props, int32_t pid) {
  DbItfIterator* it = ApiDbItfIterator(itf, &CCI_ALERT_TONES_PARENT, 1, pid);
  for (auto* r = it ? static_cast<const CCT_S_ALERT_TONE*>(ApiDbItfFirst(it)) : nullptr; r;
       r = static_cast<const CCT_S_ALERT_TONE*>(ApiDbItfNext(it)))
    if (r->Type >= 0 && r->Type < kAlertTones && props->AlertTones[r->Type] == -1)
      props->AlertTones[r->Type] = int16_t(r->Tone);
  it = ApiDbItfIterator(itf, &CCI_CONGESTION_TONES_PARENT, 1, pid);
  for (auto* r = it ? static_cast<const CCT_S_CONGESTION_TONE*>(ApiDbItfFirst(it)) : nullptr; r;
       r = static_cast<const CCT_S_CONGESTION_TONE*>(ApiDbItfNext(it)))
    if (r->Cause >= 0 && r->Cause < kCongestionTones && props->CongestionTones[r->Cause] == -1)
      props->CongestionTones[r->Cause] = int16_t(r->Tone);
}

// The first row with a tone wins for each dial type. The entry also records the level's ordinal
// and the row's priority, so the reader of the table can tell where a tone came from.
void MergeDialTones(DbItf* itf, CcDialToneTable* table, int32_t pid, int32_t ordinal) {
  DbItfIterator* it = ApiDbItfIterator(itf, &CCI_DIAL_TONES_PRI, 1, pid);
  for (auto* r = it ? static_cast<const CCT_S_DIAL_TONE*>(ApiDbItfFirst(it)) : nullptr; r;
       r = static_cast<const CCT_S_DIAL_TONE*>(ApiDbItfNext(it))) {
    if (r->Type < 0 || r->Type >= kDialTypes) continue;
    CcDialToneEntry& e = table->Entries[r->Type];
    // An entry already filled, by an earlier row or a more specific level, is not replaced.
    if (e.Tone != -1) continue;
    e = {r->Tone, ordinal, r->Priority};
  }
}

// The ring row of lowest priority among the candidates found; a later one replaces it only when
// strictly lower.
struct RingChoice {
  // Since equal priorities keep the row offered first, the order of the Offer calls in
  // RingPatternSelect decides ties.
  const CCT_S_PROPERTIES_RING* Row = nullptr;
  void Offer(const CCT_S_PROPERTIES_RING* r) {
    if (r && (!Row || r->Priority < Row->Priority)) Row = r;
  }
};

// Looks for the ring pattern that one properties row assigns to this caller. Candidates come from
// the number, station, user, station type, groups, port and port type, in that order, and the
// lowest priority value wins: a group row with priority 1 beats a number row with priority 5.
const CCT_S_RING_PATTERN* RingPatternSelect(DbItf* itf, const CcPropsReq* req, int32_t pid) {
  // One lookup spares all the others when these properties have no ring rows at all.
  if (!ApiDbItfGet(itf, &CCI_PROPERTIES_RINGS_PARENT, 1, pid)) return nullptr;
  const CP_S_CALL_ADDRESS* calling = req->CallingAddress;
  // For a caller who withholds the number, whatever identifies that caller is skipped, as a
  // personal ring would give the identity away. Station type, groups and port type still count.
  bool hidden = calling && calling->Attr.Presentation == CP_E_PRESENTATION_IND_RESTRICTED;
  RingChoice choice;
  if (calling && !hidden) {
    if (const CCT_S_GLOBAL* g = CcDbGetGlobal(itf)) {
      CcNumberForms f;
      for (int ok = CcNumberFormsFirst(g, calling, &f); ok; ok = CcNumberFormsNext(&f))
        choice.Offer(static_cast<const CCT_S_PROPERTIES_RING*>(
            ApiDbItfGet(itf, &CCI_PROPERTIES_RINGS_ADDRESS, 3, pid, f.FormContact.Scheme, f.Form.Info)));
    } else {
      // Without a numbering plan the other written forms cannot be built, so only the number as
      // received is tried.
      choice.Offer(static_cast<const CCT_S_PROPERTIES_RING*>(
          ApiDbItfGet(itf, &CCI_PROPERTIES_RINGS_ADDRESS, 3, pid, calling->Attr.Scheme, calling->Info)));
    }
  }
  if (const IE_S_DEST_INFO* info = req->CallingInfo) {
    auto dest = [&](int32_t type, int32_t id) {
      // -1 means the caller has no such attribute, so no row can apply.
      if (id == -1) return;
      choice.Offer(static_cast<const CCT_S_PROPERTIES_RING*>(
          ApiDbItfGet(itf, &CCI_PROPERTIES_RINGS_DEST, 3, pid, type, id)));
    };
    if (!hidden) dest(CC_E_DEST_TYPE_STATION, info->Station);
    if (!hidden) dest(CC_E_DEST_TYPE_USER, info->User);
    dest(CC_E_DEST_TYPE_STATION_TYPE, info->StationType);
    // The count comes with the request and is limited to the 16 places of GroupIds before it is
    // used as a loop bound.
    int32_t groups = info->Groups.Count < 0 ? 0 : info->Groups.Count > 16 ? 16 : info->Groups.Count;
    for (int32_t i = 0; i < groups; ++i) dest(CC_E_DEST_TYPE_GROUP, info->Groups.GroupIds[i]);
    if (!hidden) dest(CC_E_DEST_TYPE_PORT, info->Port);
    dest(CC_E_DEST_TYPE_PORT_TYPE, info->PortType);
  }
  // A winning row without a pattern gives null, and the resolver then continues with the next
  // level.
  if (!choice.Row || choice.Row->RingPatternId == -1) return nullptr;
  return static_cast<const CCT_S_RING_PATTERN*>(
      ApiDbItfGetKey(itf, &CCT_RING_PATTERNS, uint64_t(uint32_t(choice.Row->RingPatternId))));
}

// Called first for the port and then for its type, so the take helpers let the port's own values
// win.
void TakePortPars(CC_S_PROP_CALL* p, const CC_S_PORT_PARAMS& r) {
  TakeNumber(&p->PortFirstDigitTout, r.FirstDigitTout);
  TakeNumber(&p->PortNextDigitTout, r.NextDigitTout);
  TakeNumber(&p->PortSChOutClip, r.SChOutClip);
  TakeNumber(&p->PortSChInCpn, r.SChInCpn);
  TakeNumber(&p->PortSChOutCpn, r.SChOutCpn);
  TakeNumber(&p->PortGenerateDial, r.GenerateDial);
  TakeNumber(&p->PortGenerateAlert, r.GenerateAlert);
  TakeNumber(&p->PortGenerateCongestion, r.GenerateCongestion);
  TakeFlag(&p->PCBeforeAlerting, r.PCBeforeAlerting);
  TakeFlag(&p->PCWhenAlerting, r.PCWhenAlerting);
  TakeFlag(&p->PortFlagsTones.RESET_ALERT, r.FlagsTones.RESET_ALERT);
  TakeFlag(&p->PortFlagsTones.RESET_CONNECT, r.FlagsTones.RESET_CONNECT);
  TakeFlag(&p->PortFlagsTones.RESET_DISCONNECT, r.FlagsTones.RESET_DISCONNECT);
  TakeFlag(&p->PortFlagsTones.REQUEST_DIAL, r.FlagsTones.REQUEST_DIAL);
  TakeFlag(&p->PortFlagsTones.REQUEST_ALERT, r.FlagsTones.REQUEST_ALERT);
  TakeFlag(&p->PortFlagsTones.REQUEST_CONGESTION, r.FlagsTones.REQUEST_CONGESTION);
  TakeFlag(&p->PortFlagsOverlap.SENDING_ENABLED, r.FlagsOverlap.SENDING_ENABLED);
  TakeFlag(&p->PortFlagsOverlap.RECEIVING_ENABLED, r.FlagsOverlap.RECEIVING_ENABLED);
  TakeFlag(&p->PortFlagsOverlap.DIALING, r.FlagsOverlap.DIALING);
}

// Sets what is known before the walk. The station type, the groups and the language are still open
// and are filled by CcDbPropsResolve as it passes those levels.
void DestInfoInit(const CcPropsReq* req, IE_S_DEST_INFO* d) {
  memset(d, 0, sizeof *d);
  d->DstHnd = d->QueueDstHnd = -1;
  d->LanguageId = d->StationType = d->CreatedPort = -1;
  d->Port = req->Port ? req->Port->Id : -1;
  d->PortType = req->Port ? req->Port->PortTypeId : -1;
  if (const CCT_S_STATION* s = req->Station) {
    d->MyRingGroup = s->RingGroup;
    d->Station = s->Id;
    d->User = s->UserId;
    if (s->Contact.pInfo) {
      // Cut to leave the last byte free; the terminator comes from the memset above.
      size_t n = strnlen(s->Contact.pInfo, sizeof d->StationNumber - 1);
      memcpy(d->StationNumber, s->Contact.pInfo, n);
    }
  } else {
    d->MyRingGroup = d->Station = d->User = -1;
  }
}

}  // namespace

// Puts every field in the unset state the take helpers test for. Numbers need an explicit -1
// because 0 can be a real setting; flags, destinations and texts rely on the zeros from memset. A
// new numeric field needs its -1 here, or no level could ever set it.
void CcPropCallInit(CC_S_PROP_CALL* p) {
  memset(p, 0, sizeof *p);
  p->PortFirstDigitTout = p->PortNextDigitTout = -1;
  p->PortGenerateDial = p->PortGenerateAlert = p->PortGenerateCongestion = -1;
  p->PortSChOutClip = p->PortSChInCpn = p->PortSChOutCpn = -1;
  p->NoAnswerTimeout = p->TransReturnTimeout = -1;
  p->HoldTone = p->HoldLevel = p->DialTone = -1;
  for (auto& t : p->AlertTones) t = -1;
  for (auto& t : p->CongestionTones) t = -1;
  p->MEDelay = -1;
  p->MonType = p->MonDir = p->MonDelay = p->MonTone = -1;
  p->SmsInMinAlertTime = p->SmsOutMinAlertTime = -1;
  p->LanguageId = -1;
  p->ACParam = -1;
  p->ReserveUserNATimeout = p->ReserveUserQueueTimeout = -1;
}

// Adds one level's properties row to the result, filling only what more specific levels left
// unset. It must be called in walk order, since the result depends on who comes first.
void CcPropCallMerge(CC_S_PROP_CALL* p, const CCT_S_PROPERTIES* r) {
  // The flags are handled as a plain array of 24 values. A flag added to the struct fails to
  // compile here until the count is changed, and the loop in CcPropCallFinish must follow.
  static_assert(sizeof(CC_S_PROP_FLAGS) == 24 * sizeof(int32_t));
  auto* to = reinterpret_cast<int32_t*>(&p->Flags);
  auto* from = reinterpret_cast<const int32_t*>(&r->Flags);
  for (int i = 0; i < 24; ++i) TakeFlag(&to[i], from[i]);
  TakeDest(&p->InDest, r->InDest);
  TakeDest(&p->OutDest, r->OutDest);
  TakeDest(&p->OutServDest, r->OutServDest);
  TakeDest(&p->NoPortDest, r->NoPortDest);
  TakeNumber(&p->NoAnswerTimeout, r->NoAnswerTimeout);
  TakeNumber(&p->TransReturnTimeout, r->TransReturnTimeout);
  // Disabled becomes -2, so a station that switches this off is not overruled by a value from its
  // group.
  TakeNumber(&p->ACParam, r->ACParamDisabled ? -2 : r->ACParam);
  TakeNumber(&p->HoldTone, r->HoldTone);
  TakeNumber(&p->HoldLevel, r->HoldLevel);
  TakeNumber(&p->MEDelay, r->MEDelay);
  TakeText(p->MEFlashPat, 7, r->MEFlashPat);
  TakeText(p->MEDisconnectPat, 7, r->MEDisconnectPat);
  TakeNumber(&p->MonType, r->MonType);
  TakeNumber(&p->MonDir, r->MonDir);
  TakeNumber(&p->MonDelay, r->MonDelay);
  TakeText(p->MonEnablePat, 7, r->MonEnablePat);
  TakeText(p->MonDisablePat, 7, r->MonDisablePat);
  TakeNumber(&p->MonTone, r->MonTone);
  TakeText(p->SmsIn, 167, r->pInSms);
  TakeNumber(&p->SmsInMinAlertTime, r->SmsInMinAlertTime);
  TakeDest(&p->SmsInDest, r->SmsInDest);
  TakeText(p->SmsOut, 167, r->pOutSms);
  TakeNumber(&p->SmsOutMinAlertTime, r->SmsOutMinAlertTime);
  TakeDest(&p->SmsOutDest, r->SmsOutDest);
  // Handled apart from the other numbers because KER_LANG_ID_DEF counts as unset along with -1.
  if (LanguageUnset(p->LanguageId)) p->LanguageId = r->LanguageId;
  TakeNumber(&p->ReserveUserNATimeout, r->ReserveUserNATimeout);
  TakeNumber(&p->ReserveUserQueueTimeout, r->ReserveUserQueueTimeout);
}

// Puts the fixed defaults into whatever no level has set. It must run after the last merge,
// because a default written earlier would look like a set value and block the remaining levels.
void CcPropCallFinish(DbItf* itf, CC_S_PROP_CALL* p) {
  auto num = [](int32_t* v, int32_t def) {
    if (*v == -1) *v = def;
  };
  auto flag = [](int32_t* v, int32_t def) {
    if (*v == CC_E_FLAG_DEFAULT) *v = def;
  };
  num(&p->PortFirstDigitTout, 14000);
  num(&p->PortNextDigitTout, 6000);
  auto* tones = reinterpret_cast<int32_t*>(&p->PortFlagsTones);
  // Treats the six tone flags as an array, so the count must follow the struct.
  for (int i = 0; i < 6; ++i) flag(&tones[i], CC_E_FLAG_YES);
  num(&p->PortGenerateDial, CC_E_PROGRESS_GENERATE_NO);
  num(&p->PortGenerateAlert, CC_E_PROGRESS_GENERATE_NO);
  num(&p->PortGenerateCongestion, CC_E_PROGRESS_GENERATE_NO);
  flag(&p->PortFlagsOverlap.SENDING_ENABLED, CC_E_FLAG_YES);
  flag(&p->PortFlagsOverlap.RECEIVING_ENABLED, CC_E_FLAG_YES);
  flag(&p->PortFlagsOverlap.DIALING, CC_E_FLAG_NO);
  num(&p->PortSChOutClip, CC_E_SUBTYPE_CHANGE_REMAIN);
  num(&p->PortSChInCpn, CC_E_SUBTYPE_CHANGE_REMAIN);
  num(&p->PortSChOutCpn, CC_E_SUBTYPE_CHANGE_REMAIN);
  num(&p->NoAnswerTimeout, 180000);
  num(&p->TransReturnTimeout, 20000);
  // These three default to yes and must be settled before the loop below, which turns every flag
  // still unset into no.
  flag(&p->Flags.HOLD, CC_E_FLAG_YES);
  flag(&p->Flags.ICT_PERMITTED, CC_E_FLAG_YES);
  flag(&p->Flags.IDENTIFY, CC_E_FLAG_YES);
  auto* flags = reinterpret_cast<int32_t*>(&p->Flags);
  for (int i = 0; i < 24; ++i) flag(&flags[i], CC_E_FLAG_NO);
  num(&p->DialTone, 0);
  num(&p->HoldTone, 4);
  num(&p->HoldLevel, 3);
  num(&p->MEDelay, 1000);
  DefaultText(p->MEFlashPat, "7*");
  DefaultText(p->MEDisconnectPat, "9#");
  DefaultText(p->MonEnablePat, "1*");
  DefaultText(p->MonDisablePat, "3#");
  num(&p->MonType, 0);
  num(&p->MonDir, 0);
  num(&p->MonDelay, 1000);
  num(&p->SmsInMinAlertTime, 2000);
  num(&p->SmsOutMinAlertTime, 2000);
  if (p->SmsInDest.Type == CC_E_DEST_TYPE_DEFAULT) p->SmsInDest = {CC_E_DEST_TYPE_ORIGIN, 0};
  if (p->SmsOutDest.Type == CC_E_DEST_TYPE_DEFAULT) p->SmsOutDest = {CC_E_DEST_TYPE_ORIGIN, 0};
  // The only default taken from the database: the language of the global row.
  if (LanguageUnset(p->LanguageId)) p->LanguageId = GlobalLanguage(itf);
  // A destination that no level sets becomes disabled rather than staying at the default type.
  if (p->InDest.Type == CC_E_DEST_TYPE_DEFAULT) p->InDest = {CC_E_DEST_TYPE_DISABLED, 0};
  if (p->OutDest.Type == CC_E_DEST_TYPE_DEFAULT) p->OutDest = {CC_E_DEST_TYPE_DISABLED, 0};
  if (p->NoPortDest.Type == CC_E_DEST_TYPE_DEFAULT) p->NoPortDest = {CC_E_DEST_TYPE_DISABLED, 0};
  num(&p->ReserveUserNATimeout, 180000);
  num(&p->ReserveUserQueueTimeout, 180000);
  for (auto& t : p->AlertTones)
    if (t == -1) t = 2;
  // The tone for any other cause also serves every cause without one of its own. If the levels set
  // only that tone, say to 7, all causes get 7; if they set none, all get 3.
  int16_t other =
      p->CongestionTones[CP_E_CAUSE_ANY_OTHER] != -1 ? p->CongestionTones[CP_E_CAUSE_ANY_OTHER] : int16_t(3);
  for (auto& t : p->CongestionTones)
    if (t == -1) t = other;
}

// Walks the levels once and fills each output the request asks for: call properties, address
// properties, destination information, dial tones and ring pattern. A null output pointer means
// that part is skipped. Everything is reset first, so a reused request keeps nothing from an
// earlier call.
void CcDbPropsResolve(DbItf* itf, CcPropsReq* req) {
  CC_S_PROP_CALL* props = req->CallProps;
  if (props) CcPropCallInit(props);
  if (req->AddrProps) memset(req->AddrProps, 0, sizeof *req->AddrProps);
  if (req->DestInfo) DestInfoInit(req, req->DestInfo);
  // Tone -1 marks an empty entry; the largest ordinal and priority let it rank behind any real one
  // in a comparison.
  if (req->ToneOptions & 1)
    for (auto& e : req->DialTones.Entries) e = {-1, 2147483647, 2147483647};
  req->RingPattern = nullptr;
  // The search needs both the option bit and something known about the caller; otherwise
  // RingPattern stays null.
  bool ringActive = (req->Options & 1) && (req->CallingAddress || req->CallingInfo);
  bool portReached = false;
  int32_t ordinal = 0;

  CcPropIter it;
  // A station takes precedence over a user when both are given. With neither, the station start
  // falls back to the port, and without a port the loop is never entered.
  int over = req->Station || !req->User ? CcPropIterInitStation(itf, &it, req->Station, req->Port, true)
                                        : CcPropIterInitUser(itf, &it, req->User, req->Port, true);
  while (!over) {
    // Taken before the port's own row is merged, so it tells whether monitoring was set at a
    // station, user or group level and not by the port.
    if (it.Level == CC_PROP_LEVEL_PORT && props) {
      props->MonUserEnabled = props->MonType != -1;
      portReached = true;
    }
    if (const CCT_S_PROPERTIES* p = it.Props) {
      if (CcAddrProps* a = req->AddrProps) {
        if (AddressEmpty(a->FacAddress)) a->FacAddress = p->FacAddress;
        if (AddressEmpty(a->RedAddress)) a->RedAddress = p->RedAddress;
        // Unlike the other values, these add up: a yes at any level counts, even if a more
        // specific level says no.
        if (p->Flags.ORDER_FACILITY == CC_E_FLAG_YES) a->OrderFacility = 1;
        if (p->Flags.ORDER_REDIRECTING == CC_E_FLAG_YES) a->OrderRedirecting = 1;
      }
      if (props) {
        MergeTones(itf, props, p->Id);
        CcPropCallMerge(props, p);
      }
      if (req->ToneOptions & 1) MergeDialTones(itf, &req->DialTones, p->Id, ordinal);
      // Counts only levels that have a properties row: if the station has none and its user has
      // one, the user's tones get ordinal 0.
      ++ordinal;
      if (ringActive) {
        req->RingPattern = RingPatternSelect(itf, req, p->Id);
        // The most specific level with a pattern decides; priorities are compared only within one
        // level, never across levels.
        if (req->RingPattern) ringActive = false;
      }
    }
    // Stands outside the block for properties, since a port without a properties row still has
    // parameters.
    if (props && it.PortPars) TakePortPars(props, *it.PortPars);
    if (IE_S_DEST_INFO* d = req->DestInfo) {
      // Stops collecting at 16 groups, while the walk continues so that their properties still
      // take effect.
      if (it.Level == CC_PROP_LEVEL_GROUP && d->Groups.Count <= 15)
        d->Groups.GroupIds[d->Groups.Count++] = it.OwnerId;
      if (it.Level == CC_PROP_LEVEL_STATION_TYPE) d->StationType = it.OwnerId;
      if (it.Props && LanguageUnset(d->LanguageId)) d->LanguageId = it.Props->LanguageId;
    }
    if (it.Level == CC_PROP_LEVEL_PORT_TYPE) break;
    over = CcPropIterNext(&it, it.Level);
  }
  if (req->DestInfo && LanguageUnset(req->DestInfo->LanguageId))
    req->DestInfo->LanguageId = GlobalLanguage(itf);
  if (props) {
    // For a walk that never came to a port, the answer is taken now. It has to come before
    // CcPropCallFinish, which sets an unset MonType to 0 and would make the test true every time.
    if (!portReached) props->MonUserEnabled = props->MonType != -1;
    CcPropCallFinish(itf, props);
  }
}

// Runs the resolver with only DestInfo requested, so no call properties, tones or rings are
// evaluated. An id of -1 leaves out the station or the port. In contrast to CcDbUserPortProps,
// CreatedPort is reset to -1 here.
void CcDbStationPortProps(DbItf* itf, IE_S_DEST_INFO* out, int32_t stationId, int32_t portId) {
  CcPropsReq req{};
  if (stationId != -1)
    req.Station =
        static_cast<const CCT_S_STATION*>(ApiDbItfGetKey(itf, &CCT_STATIONS, uint64_t(uint32_t(stationId))));
  if (portId != -1)
    req.Port = static_cast<const CCT_S_PORT*>(ApiDbItfGetKey(itf, &CCT_PORTS, uint64_t(uint32_t(portId))));
  req.DestInfo = out;
  CcDbPropsResolve(itf, &req);
}
