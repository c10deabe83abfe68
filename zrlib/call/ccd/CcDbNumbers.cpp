// Number normalisation with the numbering plan of the global row, the equivalent written forms of a
// number, and the lookups built on them.
#include <cstring>

#include "zrlib/call/ccd/CcDb.h"

namespace {

// Turns a null column text into "", so the callers can use strlen and strcmp, and an absent prefix
// behaves exactly like an empty one.
const char* Text(const char* t) {
  return t ? t : "";
}

// Copies at most 255 characters.
void SetInfo(CP_S_CALL_ADDRESS* a, const char* text) {
  // memmove allows text to point into a->Info itself.
  size_t n = strnlen(text, sizeof a->Info - 1);
  memmove(a->Info, text, n);
  a->Info[n] = 0;
}

// Appends to Info, cut at 255 characters.
void AppendInfo(char* info, const char* text) {
  // info must already be terminated and hold 256 bytes, since 255 - used is unsigned and relies on
  // used being at most 255.
  size_t used = strlen(info);
  size_t n = strnlen(text, 255 - used);
  memcpy(info + used, text, n);
  info[used + n] = 0;
}

// Valid slots are 0 to 2. Any other index would silently give the third prefix, so the loops stop
// at 3.
const char* IntlPrefix(const CCT_S_GLOBAL* g, int i) {
  return Text(i == 0 ? g->InternationalPrefix0 : i == 1 ? g->InternationalPrefix1 : g->InternationalPrefix2);
}
const char* NatPrefix(const CCT_S_GLOBAL* g, int i) {
  return Text(i == 0 ? g->NationalPrefix0 : i == 1 ? g->NationalPrefix1 : g->NationalPrefix2);
}

// Emptied first because CcNumberAppend adds to what is there; the subscriber part is cut at 31
// characters.
void SetSubscriber(CcNumberForms* f, const char* rest) {
  f->Subscriber[0] = 0;
  CcNumberAppend(f->Subscriber, rest);
}

// The form shows the number as it is (State finished).
void SingleForm(CcNumberForms* f, const CP_S_CALL_ADDRESS* address) {
  // State 3 makes the following CcNumberFormsNext return 0, so the walk delivers exactly this one
  // form. The callers run SyncViews afterwards to bring the views in line.
  f->Form = *address;
  f->State = 3;
}

// Both views point into f->Form.Info rather than holding a copy. They change with each new form,
// and a struct copy of f would still point at the text of the original.
void SyncViews(CcNumberForms* f) {
  f->FormDb.Attr = f->Form.Attr;
  f->FormDb.pInfo = f->Form.Info;
  f->FormContact.pInfo = f->Form.Info;
}

}  // namespace

// True only when something follows the prefix: "00" matches "0049" but not "00" itself. An empty
// or null prefix never matches, which is why unset slots of the global row need no test of their
// own in the callers' loops.
int CcNumberHasPrefix(const char* prefix, const char* number) {
  if (!prefix || !number || !*prefix) return 0;
  size_t p = strlen(prefix);
  return strncmp(prefix, number, p) == 0 && strlen(number) > p ? 1 : 0;
}

// The buffer must have 32 bytes and be terminated. Text that does not fit is dropped without an
// error: with 30 characters used, a text of 5 adds one, and the result is the new length 31.
int CcNumberAppend(char* buffer, const char* text) {
  size_t used = strnlen(buffer, 31);
  size_t n = strnlen(Text(text), 31 - used);
  memcpy(buffer + used, text ? text : "", n);
  buffer[used + n] = 0;
  return int(used + n);
}

// Gives an untyped phone number its type and, with NORMALIZE_CLIPS, shortens it to the form used
// at home. Take prefixes "00" and "0", country "49", area "30" and LOCAL_POSSIBLE: "004930123"
// becomes local "123", "00498912" becomes national "08912", and "0043123" only gets the
// international type.
void CcNumberNormalize(const CCT_S_GLOBAL* g, CP_S_CALL_ADDRESS* a) {
  // A number that already has a type is left alone, so a caller that wants it judged again must
  // first set the type to unknown, as CcDbCallingStation does.
  if (!g || a->Attr.Scheme != CP_E_SCHEME_PHONE_NUMBER || a->Attr.Type != CP_E_NUMBER_TYPE_UNKNOWN) return;
  const char* intlNumber = Text(g->InternationalNumber);
  const char* natNumber = Text(g->NationalNumber);
  // International prefixes are tried before national ones, because a national "0" would also match
  // a number starting with "00".
  for (int i = 0; i < 3; ++i) {
    const char* prefix = IntlPrefix(g, i);
    if (!CcNumberHasPrefix(prefix, a->Info)) continue;
    // Set before the checks that follow, so a number of another country leaves as international
    // with its digits unchanged.
    a->Attr.Type = CP_E_NUMBER_TYPE_INTERNATIONAL;
    if (!g->Flags.NORMALIZE_CLIPS || !*intlNumber) return;
    const char* rest = a->Info + strlen(prefix);
    if (!CcNumberHasPrefix(intlNumber, rest)) return;
    // Keeps the digits after the country code apart from Info, which is rewritten below. As the
    // tail of Info they always fit.
    char r[256];
    strcpy(r, rest + strlen(intlNumber));
    if (g->Flags.LOCAL_POSSIBLE) {
      if (CcNumberHasPrefix(natNumber, r)) {
        a->Attr.Type = CP_E_NUMBER_TYPE_LOCAL;
        SetInfo(a, r + strlen(natNumber));
      } else {
        // With LOCAL_POSSIBLE a national number carries its national prefix, and
        // CcNumberFormsFirst looks for that prefix when it splits one. The first slot is used; if
        // it is empty, nothing is put in front.
        char info[256] = {0};
        AppendInfo(info, NatPrefix(g, 0));
        AppendInfo(info, r);
        a->Attr = CP_CALL_ADDRESS_ATTR{0, CP_E_NUMBER_TYPE_NATIONAL, 0, 0, 0};
        SetInfo(a, info);
      }
    } else {
      // Without LOCAL_POSSIBLE national numbers are kept bare, so "004930123" becomes "30123".
      a->Attr.Type = CP_E_NUMBER_TYPE_NATIONAL;
      SetInfo(a, r);
    }
    return;
  }
  // With no local numbers in the plan, whatever lacks an international prefix is national, and its
  // digits stay as they are.
  if (!g->Flags.LOCAL_POSSIBLE) {
    a->Attr.Type = CP_E_NUMBER_TYPE_NATIONAL;
    return;
  }
  for (int i = 0; i < 3; ++i) {
    const char* prefix = NatPrefix(g, i);
    if (!CcNumberHasPrefix(prefix, a->Info)) continue;
    // A number of another area ends as national and keeps its prefix: with "0" and area "30",
    // "08912" stays whole while "030123" becomes local "123".
    a->Attr.Type = CP_E_NUMBER_TYPE_NATIONAL;
    if (!g->Flags.NORMALIZE_CLIPS || !*natNumber) return;
    const char* rest = a->Info + strlen(prefix);
    if (CcNumberHasPrefix(natNumber, rest)) {
      a->Attr.Type = CP_E_NUMBER_TYPE_LOCAL;
      char r[256];
      strcpy(r, rest + strlen(natNumber));
      SetInfo(a, r);
    }
    return;
  }
  // No prefix of either kind matched, so the digits are taken as a bare local number.
  a->Attr.Type = CP_E_NUMBER_TYPE_LOCAL;
}

// Splits the number into known country, known area and remaining subscriber digits, from which
// CcNumberFormsNext builds the written forms. Returns 1 with the first form in f, or 0 when the
// number has none. The address is read only here, but g must stay valid for the whole walk.
int CcNumberFormsFirst(const CCT_S_GLOBAL* g, const CP_S_CALL_ADDRESS* a, CcNumberForms* f) {
  memset(f, 0, sizeof *f);
  f->Global = g;
  f->FormContact.Scheme = a->Attr.Scheme;
  // -1 stands for no prefix, as CcCallAddressFromContact reads it; the 0 left by memset would be
  // taken for a prefix id.
  f->FormContact.Prefix = -1;
  SyncViews(f);
  // A URL has no other written form and needs no numbering plan, so it is handled before the test
  // for a missing global row.
  if (a->Attr.Scheme == CP_E_SCHEME_URL) {
    SingleForm(f, a);
    SyncViews(f);
    return 1;
  }
  if (a->Attr.Scheme != CP_E_SCHEME_PHONE_NUMBER || !g) return 0;
  const char* info = a->Info;
  switch (a->Attr.Type) {
    // These types say nothing about country or area, so the number is offered only as written.
    case CP_E_NUMBER_TYPE_UNKNOWN:
    case CP_E_NUMBER_TYPE_INTERNAL:
      SingleForm(f, a);
      SyncViews(f);
      return 1;
    case CP_E_NUMBER_TYPE_LOCAL:
      if (!g->Flags.LOCAL_POSSIBLE) return 0;
      // A local number lies in the own area of the own country, so all forms from international
      // down to local can be built from it.
      f->HasCountry = f->HasArea = true;
      SetSubscriber(f, info);
      break;
    case CP_E_NUMBER_TYPE_NATIONAL: {
      f->HasCountry = true;
      // Here national numbers carry no prefix, so all digits belong to the subscriber part,
      // matching what CcNumberNormalize produces.
      if (!g->Flags.LOCAL_POSSIBLE) {
        SetSubscriber(f, info);
        break;
      }
      int i = 0;
      while (i < 3 && !CcNumberHasPrefix(NatPrefix(g, i), info)) ++i;
      // A national number without a known prefix cannot be split with certainty, so it is offered
      // only as written.
      if (i == 3) {
        SingleForm(f, a);
        SyncViews(f);
        return 1;
      }
      const char* rest = info + strlen(NatPrefix(g, i));
      // NationalNumber may be null here: CcNumberHasPrefix then returns 0, and the strlen below is
      // not reached.
      if (CcNumberHasPrefix(g->NationalNumber, rest)) {
        f->HasArea = true;
        rest += strlen(g->NationalNumber);
      }
      SetSubscriber(f, rest);
      break;
    }
    case CP_E_NUMBER_TYPE_INTERNATIONAL: {
      int i = 0;
      while (i < 3 && !CcNumberHasPrefix(IntlPrefix(g, i), info)) ++i;
      if (i == 3) {
        SingleForm(f, a);
        SyncViews(f);
        return 1;
      }
      const char* rest = info + strlen(IntlPrefix(g, i));
      // For another country HasCountry stays false and the foreign country code stays in the
      // subscriber part: "0043123" leaves "43123", which yields international forms only.
      if (*Text(g->InternationalNumber) && CcNumberHasPrefix(g->InternationalNumber, rest)) {
        f->HasCountry = true;
        rest += strlen(g->InternationalNumber);
        // The area is looked for only after the own country code matched, since the same digits in
        // a foreign number mean a different area.
        if (g->Flags.LOCAL_POSSIBLE && *Text(g->NationalNumber) &&
            CcNumberHasPrefix(g->NationalNumber, rest)) {
          f->HasArea = true;
          rest += strlen(g->NationalNumber);
        }
      }
      SetSubscriber(f, rest);
      break;
    }
    default:
      return 0;
  }
  // The forms keep the attributes of the original number; only Type is replaced for each form.
  f->Form.Attr = a->Attr;
  return CcNumberFormsNext(f);
}

// Runs through the states 0 international, 1 national, 2 local and 3 finished, with Count as the
// prefix slot. With international prefixes "00" and "+", country "49", national prefix "0", area
// "30", subscriber "123" and LOCAL_POSSIBLE, the calls give "004930123", "+4930123", "030123" and
// "123", then 0. Each call overwrites the previous form, so use it before asking for the next.
int CcNumberFormsNext(CcNumberForms* f) {
  const CCT_S_GLOBAL* g = f->Global;
  while (f->State != 3) {
    bool made = false;
    char info[256] = {0};
    switch (f->State) {
      case 0: {
        const char* prefix = IntlPrefix(g, f->Count);
        // An empty slot produces nothing, and the while loop goes straight on to the following
        // slot.
        if (*prefix) {
          AppendInfo(info, prefix);
          if (f->HasCountry) AppendInfo(info, Text(g->InternationalNumber));
          if (f->HasArea) AppendInfo(info, Text(g->NationalNumber));
          AppendInfo(info, f->Subscriber);
          f->Form.Attr.Type = CP_E_NUMBER_TYPE_INTERNATIONAL;
          made = true;
        }
        // Advanced after the form is built, so the next call resumes at the following slot. A
        // number of another country ends here, as it has no national form.
        if (++f->Count > 2) {
          f->State = f->HasCountry ? 1 : 3;
          f->Count = 0;
        }
        break;
      }
      case 1: {
        // In this plan the bare subscriber digits are the only national form, and no local form
        // follows.
        if (!g->Flags.LOCAL_POSSIBLE) {
          AppendInfo(info, f->Subscriber);
          f->Form.Attr.Type = CP_E_NUMBER_TYPE_NATIONAL;
          f->State = 3;
          made = true;
          break;
        }
        const char* prefix = NatPrefix(g, f->Count);
        if (*prefix) {
          AppendInfo(info, prefix);
          if (f->HasArea) AppendInfo(info, Text(g->NationalNumber));
          AppendInfo(info, f->Subscriber);
          f->Form.Attr.Type = CP_E_NUMBER_TYPE_NATIONAL;
          made = true;
        }
        // The local form is reached only for the own area; dialled without area digits, a number
        // of another area would mean someone else.
        if (++f->Count > 2) {
          f->State = f->HasArea ? 2 : 3;
          f->Count = 0;
        }
        break;
      }
      case 2:
        AppendInfo(info, f->Subscriber);
        f->Form.Attr.Type = CP_E_NUMBER_TYPE_LOCAL;
        f->State = 3;
        made = true;
        break;
    }
    if (made) {
      SetInfo(&f->Form, info);
      SyncViews(f);
      return 1;
    }
  }
  return 0;
}

// Tries every written form of the address against the contact, so "030123" finds a contact stored
// as "004930123". Scheme and text must both be equal; the contact's Prefix plays no part.
int CcNumberMatchesContact(const CCT_S_GLOBAL* g, const CP_S_CALL_ADDRESS* a,
                           const CC_S_DB_CONTACT* contact) {
  CcNumberForms f;
  const char* want = Text(contact->pInfo);
  for (int ok = CcNumberFormsFirst(g, a, &f); ok; ok = CcNumberFormsNext(&f))
    if (f.FormContact.Scheme == contact->Scheme && strcmp(f.Form.Info, want) == 0) return 1;
  return 0;
}

// Looks in the internal stations first, so a number present in both indexes gives the internal
// one. The text is compared as passed, without trying its other forms.
const CCT_S_STATION* CcDbFindStationByNumber(DbItf* itf, const char* number) {
  const char* n = Text(number);
  auto* s = static_cast<const CCT_S_STATION*>(
      ApiDbItfGet(itf, &CCI_STATIONS_INTERNAL, 2, CP_E_SCHEME_PHONE_NUMBER, n));
  if (!s)
    s = static_cast<const CCT_S_STATION*>(
        ApiDbItfGet(itf, &CCI_STATIONS_EXTERNAL, 2, CP_E_SCHEME_PHONE_NUMBER, n));
  return s;
}

// Type keeps the zero from memset, and a caller that needs a certain type sets it afterwards, as
// CcCallingFromStation does. For a URL withPrefix has no effect.
void CcCallAddressFromContact(DbItf* itf, const CC_S_DB_CONTACT* contact, CP_S_CALL_ADDRESS* out,
                              bool withPrefix) {
  memset(out, 0, sizeof *out);
  if (contact->Scheme == CP_E_SCHEME_URL) {
    out->Attr.Scheme = CP_E_SCHEME_URL;
    SetInfo(out, Text(contact->pInfo));
    return;
  }
  out->Attr.Scheme = CP_E_SCHEME_PHONE_NUMBER;
  // A prefix id without a row is treated like none. The cast through uint32_t keeps a negative id
  // from filling the upper half of the 64-bit key.
  if (withPrefix && contact->Prefix != -1) {
    if (auto* p = static_cast<const CCT_S_PREFIX*>(
            ApiDbItfGetKey(itf, &CCT_PREFIXES, uint64_t(uint32_t(contact->Prefix)))))
      AppendInfo(out->Info, Text(p->Prefix));
  }
  AppendInfo(out->Info, Text(contact->pInfo));
}

namespace {

// A port or port type's parameters over what is already collected; own is set for the port itself,
// whose prefix, routers and counts take effect only when it sets them.
void TakePars(const CC_S_PORT_PARAMS& r, CcPortEffParams* out, bool own) {
  // A default flag leaves what was collected before, so a port inherits the answer of its port
  // type.
  auto flag = [](int32_t f, bool* to) {
    if (f != CC_E_FLAG_DEFAULT) *to = f == CC_E_FLAG_YES;
  };
  flag(r.Flags.TERM_ENABLE_UNKNOWN, &out->TermEnableUnknown);
  flag(r.Flags.CALL_ENABLE_NO_STATION, &out->CallEnableNoStation);
  flag(r.Flags.PORT_IS_INTERNAL, &out->PortIsInternal);
  flag(r.Flags.INSERT_STATION_NAME, &out->InsertStationName);
  if (r.SChInClip != -1) out->SChInClip = r.SChInClip;
  if (r.PhoneBookGroup >= 0) out->PhoneBookGroup = r.PhoneBookGroup;
  // Writes -2 for disabled, which stays distinct from the -1 of an unset value. With 5 from the
  // port type, a port holding -1 keeps 5, a port holding 8 gives 8, and a disabled port gives -2.
  auto pick = [own](int32_t value, int32_t disabled, int32_t* to) {
    if (disabled)
      *to = -2;
    else if (!own || value != -1)
      *to = value;
  };
  pick(r.OutClipPrefixId, r.OutClipPrefixDisabled, &out->OutClipPrefixId);
  pick(r.ACRVoice, r.ACRVoiceDisabled, &out->ACRVoice);
  pick(r.ACRMsg, r.ACRMsgDisabled, &out->ACRMsg);
  if (!own || r.CacExtCount != -1) out->CacExtCount = r.CacExtCount;
  if (!own || r.CacIntCount != -1) out->CacIntCount = r.CacIntCount;
}

}  // namespace

// Applies the port type first and the port second, so a value set on the port wins. The order of
// the two TakePars calls is what makes this work.
void CcDbPortEffParams(DbItf* itf, const CCT_S_PORT* port, CcPortEffParams* out) {
  *out = CcPortEffParams{};
  if (!port) return;
  if (port->PortTypeId != -1) {
    if (auto* type = static_cast<const CCT_S_PORT_TYPE*>(
            ApiDbItfGetKey(itf, &CCT_PORT_TYPES, uint64_t(uint32_t(port->PortTypeId))))) {
      // Filled only when the port type row exists, so a dangling id does not reach the callers.
      out->PortTypeId = type->Id;
      TakePars(type->Pars, out, false);
    }
  }
  out->PortId = port->Id;
  TakePars(port->Pars, out, true);
}

// Needs r->Station to be set. Uses the station's own number without its prefix.
void CcCallingFromStation(DbItf* itf, CcCallingStation* r) {
  CcCallAddressFromContact(itf, &r->Station->Contact, &r->Address, false);
  if (r->Station->Contact.Scheme == CP_E_SCHEME_PHONE_NUMBER && r->Station->StationClass != CC_E_SC_EXTERNAL)
    r->Address.Attr.Type = CP_E_NUMBER_TYPE_INTERNAL;
  // A station without a number is still reported, but must not replace the caller's address with
  // an empty one.
  r->Replace = r->Address.Info[0] != 0;
}

// Finds the calling station by the port and terminal that own it and, failing that, by the calling
// address in the message. Replace tells the caller whether out->Address should take the place of
// the received address. Station may stay null while Address is filled.
void CcDbCallingStation(DbItf* itf, const CcPortEffParams* params, KerMess* m, CcCallingStation* out) {
  memset(out, 0, sizeof *out);
  if (params->PortId != -1) {
    // -2 means no lookup by terminal. -1 is a real key value, used when the port accepts calls
    // that name no terminal.
    int32_t terminal = -2;
    auto* field = static_cast<uint8_t*>(KerMessFindIe(m, CP_IE_TERMINAL));
    if (field && uint32_t(KerIeHeader(field)->Len) >= sizeof(IE_S_TERMINAL))
      memcpy(&terminal, field, sizeof terminal);
    else if (params->TermEnableUnknown)
      terminal = -1;
    if (terminal != -2) {
      out->Station = static_cast<const CCT_S_STATION*>(
          ApiDbItfGet(itf, &CCI_STATIONS_OWNER, 3, params->PortId, terminal, 0));
      if (out->Station) {
        CcCallingFromStation(itf, out);
        return;
      }
    }
  }
  auto* calling = static_cast<uint8_t*>(KerMessFindIe(m, CP_IE_CALLING_ADDRESS));
  // Without complete attributes there is nothing to read, and out stays cleared with Replace
  // false.
  if (!calling || uint32_t(KerIeHeader(calling)->Len) < sizeof(CP_CALL_ADDRESS_ATTR)) return;
  uint32_t len = uint32_t(KerIeHeader(calling)->Len);
  memcpy(&out->Address.Attr, calling, sizeof out->Address.Attr);
  // The text is bounded by the element's length as well as by Info, since it may arrive without a
  // terminator.
  size_t textMax = len - sizeof(CP_CALL_ADDRESS_ATTR);
  const char* text = reinterpret_cast<const char*>(calling + sizeof(CP_CALL_ADDRESS_ATTR));
  size_t n = strnlen(text, textMax < 255 ? textMax : 255);
  memcpy(out->Address.Info, text, n);
  out->Address.Info[n] = 0;
  // Assumed true and taken back below wherever SChInClip asks for no change.
  out->Replace = true;
  CP_CALL_ADDRESS_ATTR& attr = out->Address.Attr;
  const CCT_S_GLOBAL* global = params->PortIsInternal ? nullptr : CcDbGetGlobal(itf);
  // Without a numbering plan to apply, only the type is adjusted, and no station is searched by
  // number.
  if (params->PortIsInternal || !global) {
    if (params->PortIsInternal && attr.Scheme == CP_E_SCHEME_URL) return;
    int32_t to = params->PortIsInternal ? CP_E_NUMBER_TYPE_INTERNAL : CP_E_NUMBER_TYPE_NATIONAL;
    if (params->SChInClip == CC_E_SUBTYPE_CHANGE_REPLACE_ALWAYS)
      attr.Type = to;
    else if (params->SChInClip == CC_E_SUBTYPE_CHANGE_REPLACE_UNKNOWN) {
      if (attr.Type == CP_E_NUMBER_TYPE_UNKNOWN) attr.Type = to;
    } else
      out->Replace = false;
    return;
  }
  if (params->SChInClip == CC_E_SUBTYPE_CHANGE_REPLACE_ALWAYS ||
      params->SChInClip == CC_E_SUBTYPE_CHANGE_REPLACE_UNKNOWN) {
    // Clearing the type makes CcNumberNormalize judge the digits anew. In the other mode, a type
    // given by the sender survives.
    if (params->SChInClip == CC_E_SUBTYPE_CHANGE_REPLACE_ALWAYS) attr.Type = CP_E_NUMBER_TYPE_UNKNOWN;
    if (out->Address.Info[0]) CcNumberNormalize(global, &out->Address);
  } else {
    // The received address stays in force, yet the search for a station below still runs.
    out->Replace = false;
  }
  // An external station may be stored in any written form, so each is tried, from international to
  // local, and the first hit ends the search. If none hits, Station is null and Address remains
  // usable.
  CcNumberForms f;
  for (int ok = CcNumberFormsFirst(global, &out->Address, &f); ok; ok = CcNumberFormsNext(&f)) {
    out->Station = static_cast<const CCT_S_STATION*>(
        ApiDbItfGet(itf, &CCI_STATIONS_EXTERNAL, 2, f.FormContact.Scheme, f.Form.Info));
    if (out->Station) return;
  }
}

namespace {

// Callers of CcDbTelTabs must pass an array of at least this size.
constexpr int kTelTabsMax = 64;

bool Listed(const int32_t* list, int n, int32_t id) {
  for (int i = 0; i < n; ++i)
    if (list[i] == id) return true;
  return false;
}

}  // namespace

// Collects the telephone tables an owner may use: the user's own first, then those of the group
// and each parent group. This order is the precedence CcTelnumFind applies. Kind 2 means ownerId
// is a group; otherwise it is a user.
int CcDbTelTabs(DbItf* itf, int32_t ownerId, int32_t ownerKind, int32_t* out) {
  int n = 0;
  int32_t group = -1;
  if (ownerKind == 2) {
    group = ownerId;
  } else {
    auto* user = static_cast<const CCT_S_USER*>(
        ownerId == -1 ? nullptr : ApiDbItfGetKey(itf, &CCT_USERS, uint64_t(uint32_t(ownerId))));
    if (auto* first =
            static_cast<const DATA_S_USER_TEL*>(ApiDbItfGet(itf, &DATA_USER_TELS_USERID, 1, ownerId)))
      out[n++] = first->TelId;
    // Without a user row there is no group to climb from, so at most the one table found above is
    // returned.
    if (!user) return n;
    group = user->GroupId;
  }
  // A looping chain ends once every group of it was visited: the list cannot grow past 64 either.
  for (int steps = 0; group != -1 && steps < 1000; ++steps) {
    // A missing group row ends the climb before its tables are read. In a looping chain the step
    // limit ends the climb, while Listed keeps repeated groups from adding their tables twice.
    auto* row = static_cast<const CCT_S_GROUP*>(ApiDbItfGetKey(itf, &CCT_GROUPS, uint64_t(uint32_t(group))));
    if (!row) break;
    DbItfIterator* it = ApiDbItfIterator(itf, &DATA_USER_TELS_GROUPID, 1, group);
    for (auto* r = it ? static_cast<const DATA_S_USER_TEL*>(ApiDbItfFirst(it)) : nullptr;
         r && n < kTelTabsMax; r = static_cast<const DATA_S_USER_TEL*>(ApiDbItfNext(it)))
      if (!Listed(out, n, r->TelId)) out[n++] = r->TelId;
    if (n >= kTelTabsMax) break;
    group = row->GroupId;
  }
  return n;
}

// Finds the entry for a number in the tables open to the owner and returns its name, or null when
// nothing fits. On null, out is cleared except for RingPatternId, which is -1 for no pattern.
const char* CcTelnumFind(DbItf* itf, const CP_S_CALL_ADDRESS* address, int32_t ownerId, int32_t ownerKind,
                         DATA_S_TABLE_TELNUMS_GEN* out) {
  memset(out, 0, sizeof *out);
  out->RingPatternId = -1;
  if (!address || !address->Info[0]) return nullptr;
  int32_t tabs[kTelTabsMax];
  int count = CcDbTelTabs(itf, ownerId, ownerKind, tabs);
  // Checked before the global row and the number index are read, because no match could count
  // without a table.
  if (count == 0) return nullptr;
  const CCT_S_GLOBAL* g = CcDbGetGlobal(itf);
  if (!g) return nullptr;
  // Iterator rows live in a small ring: keep ids and read the chosen entry again by its key.
  int32_t keptKey[kTelTabsMax], keptTab[kTelTabsMax];
  int k = 0;
  // The index delivers the candidates for the address text, and CcNumberMatchesContact decides
  // which of them really are this number. At most 64 are kept.
  DbItfIterator* it = ApiDbItfIterator(itf, &DATA_TELNUMS_GEN_NUM, 1, address->Info);
  for (auto* r = it ? static_cast<const DATA_S_TABLE_TELNUMS_GEN*>(ApiDbItfFirst(it)) : nullptr;
       r && k < kTelTabsMax; r = static_cast<const DATA_S_TABLE_TELNUMS_GEN*>(ApiDbItfNext(it)))
    if (CcNumberMatchesContact(g, address, &r->Contact)) {
      keptKey[k] = r->KeyId;
      keptTab[k++] = r->ParentTabId;
    }
  // The tables form the outer loop, so the nearest table wins whatever order the matches came in:
  // with tables 7 then 3 and matches from 3 and 7, the entry of table 7 is taken.
  for (int t = 0; t < count; ++t)
    for (int i = 0; i < k; ++i)
      if (keptTab[i] == tabs[t]) {
        auto* row = static_cast<const DATA_S_TABLE_TELNUMS_GEN*>(
            ApiDbItfGetKey(itf, &DATA_TELNUMS_GEN, uint64_t(uint32_t(keptKey[i]))));
        // The entry can be gone by the time it is read again; the search then gives up and does
        // not try a further match.
        if (!row) return nullptr;
        *out = *row;
        return out->Name;
      }
  return nullptr;
}
