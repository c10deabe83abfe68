// Complex routers: the first record (by Id) whose enabled compares all hold picks the destination
// and rewrites the call's numbers, flags, text and name with bracket templates.
#include <cstring>
#include <string>

#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/call/ccr/CcrTemplate.h"

namespace {

// Pairs an address with whether the request carried it, so an absent one can fail a scheme compare
// yet still read as empty text in a pattern compare.
struct Addr {
  bool Has = false;
  CP_S_CALL_ADDRESS A{};
  const char* Info() const { return Has ? A.Info : ""; }
};

Addr ReadAddr(KerMess* m, int32_t id) {
  Addr a;
  a.Has = CcrCallAddressRead(m, id, &a.A);
  return a;
}

// A text field of the message, cut at 999 bytes; empty when absent.
std::string ReadText(KerMess* m, int32_t id) {
  KerStrSlice s{};
  if (!KerMessFindStr(m, id, &s) || !s.ptr) return std::string();
  // The copy goes by length, so the field needs no closing zero; a text of 1200 bytes keeps its
  // first 999.
  return std::string(s.ptr, std::min<uint32_t>(s.len, 999));
}

// A compare that is switched off, or whose record value is -1, passes. Otherwise the operator info
// must exist and hold exactly the wanted value, so a request without it fails here.
bool OpPass(bool on, int32_t want, const IE_S_DEST_INFO* op, int32_t IE_S_DEST_INFO::*member) {
  if (!on || want == -1) return true;
  return op && op->*member == want;
}

bool GroupPass(bool on, int32_t want, const IE_S_DEST_INFO* op) {
  if (!on || want == -1) return true;
  if (!op) return false;
  // The count arrives with the message, so it is held to 0..16 before it bounds the loop: 20 reads
  // 16 groups and -3 reads none.
  int32_t n = std::min<int32_t>(std::max<int32_t>(op->Groups.Count, 0), 16);
  for (int32_t i = 0; i < n; ++i)
    if (op->Groups.GroupIds[i] == want) return true;
  return false;
}

// The sub type counts for phone numbers alone; with other schemes an equal scheme is enough. An
// absent address fails once a scheme is demanded.
bool SchemePass(bool on, int32_t scheme, int32_t subType, const Addr& a) {
  if (!on || scheme == -1) return true;
  if (!a.Has || a.A.Attr.Scheme != scheme) return false;
  return scheme != CP_E_SCHEME_PHONE_NUMBER || subType == -1 || a.A.Attr.Type == subType;
}

// A record without a pattern passes. A result of CCR_PATTERN_NOT_YET fails here, unlike for the
// called prefix, which CcrComplexRoute checks itself because more digits may still arrive.
bool PatternPass(bool on, const char* pattern, const char* text) {
  return !on || !pattern || CcrPatternMatch(text, pattern) == CCR_PATTERN_MATCH;
}

void AddText(KerMess** slot, int32_t id, const char* text) {
  KerMessAddStr(slot, id, text);
}

// Expands a text or name template into its field: NULL gives an empty text, malformed no field.
void TextChange(KerMess** slot, CcrTemplateCtx ctx, const char* tpl, int32_t id) {
  char out[CCR_TPL_TEXT_SIZE];
  if (!tpl) {
    AddText(slot, id, "");
    return;
  }
  // ctx is this function's own copy, so setting the template and output leaves the caller's
  // context as it was for the next field.
  ctx.Template = tpl;
  ctx.Out = out;
  ctx.Size = sizeof out;
  if (CcrTemplateExpand(&ctx)) AddText(slot, id, out);
}

}  // namespace

// Adds the address field when there is something to change. A template that expands supplies the
// number; failing that, the original number is sent again if its scheme, type or attributes
// changed; otherwise no field is added.
void CcrComplexAddrAppend(KerMess** slot, const CcrTemplateCtx* templateCtx, const CP_S_CALL_ADDRESS* address,
                          const char* tpl, int32_t scheme, int32_t subType, int32_t presentation,
                          int32_t screening, int32_t plan, bool formatOn, bool schemeOn, bool attrsOn,
                          int32_t fieldId) {
  if (!formatOn && !schemeOn && !attrsOn) return;
  CP_S_CALL_ADDRESS out{};
  // The attributes alone are taken over here. The number stays empty until either the template or
  // the original text fills it.
  if (address) out.Attr = address->Attr;
  bool replaced = false;
  if (schemeOn && scheme != -1) {
    // A new scheme clears plan, presentation and screening, which described the old one. This must
    // come before the attribute step, so that a plan of 1 in the record ends as 1 and not as 0. An
    // absent address counts as replaced even if the scheme equals the zeroed default.
    if (!address || out.Attr.Scheme != scheme) {
      out.Attr.Scheme = scheme;
      out.Attr.Plan = out.Attr.Presentation = out.Attr.Screening = 0;
      replaced = true;
    }
    if (scheme == CP_E_SCHEME_PHONE_NUMBER && subType != -1 && subType != out.Attr.Type) {
      out.Attr.Type = subType;
      replaced = true;
    }
  }
  if (attrsOn) {
    // A value of -1 keeps the current attribute, and an equal value does not count as a change, so
    // it does not cause a field by itself.
    auto take = [&](int32_t value, int32_t* to) {
      if (value != -1 && value != *to) {
        *to = value;
        replaced = true;
      }
    };
    take(plan, &out.Attr.Plan);
    take(presentation, &out.Attr.Presentation);
    take(screening, &out.Attr.Screening);
  }
  const char* own = address ? address->Info : "";
  // An empty template is treated like none and keeps the original number, whereas a NULL template
  // in TextChange empties the text.
  if (formatOn && tpl && *tpl) {
    CcrTemplateCtx ctx = *templateCtx;
    ctx.Template = tpl;
    ctx.Out = out.Info;
    ctx.Size = CCR_TPL_NUMBER_SIZE;
    // If expansion fails, control goes on to the original number, so valid scheme or attribute
    // changes are still sent.
    if (CcrTemplateExpand(&ctx)) {
      CcrCallAddressAppend(slot, &out, fieldId);
      return;
    }
  }
  if (!replaced) return;
  // The length stops one byte short of the buffer, leaving room for the closing zero. The copy
  // starts at the front and so covers whatever a failed expansion left there.
  size_t n = strnlen(own, sizeof out.Info - 1);
  memcpy(out.Info, own, n);
  out.Info[n] = 0;
  CcrCallAddressAppend(slot, &out, fieldId);
}

// Turns the chosen record into answer fields. A change needs its switch in the router's change
// flags; the values come from the record, and the original addresses, text and name feed the
// templates.
void CcrComplexChangesAppend(KerMess** slot, const CC_S_COMPLEX_CHANGE& change, const CC_S_COMPLEX_CMP& cmp,
                             const CCT_S_COMPLEX_ROUTER_RECORD& rec, const CP_S_CALL_ADDRESS* calling,
                             const CP_S_CALL_ADDRESS* called, const char* text, const char* name,
                             const CP_S_CALL_ADDRESS* facility, const CP_S_CALL_ADDRESS* redirecting) {
  if (change.CALL_TYPE && rec.ChangeCallType != -1) {
    int32_t v = rec.ChangeCallType;
    KerMessAddIe(slot, &v, CP_IE_CALL_TYPE, sizeof v);
  }
  IE_S_CALL_FLAGS f{};
  // A flag whose switch is off is sent as 0, whatever the record holds.
  auto three = [](int32_t on, int32_t value) { return uint8_t(on ? value : 0); };
  f.NextNumbers = three(change.NEXT_NUMBERS, rec.Flags.NEXT_NUMBERS);
  f.Facility = three(change.FACILITY, rec.Flags.FACILITY);
  f.Redirecting = three(change.REDIRECTING, rec.Flags.REDIRECTING);
  f.ProgressEndB = three(change.PROGRESS_END, rec.Flags.PROGRESS_ENDB);
  f.ProgressEndW = three(change.PROGRESS_END, rec.Flags.PROGRESS_ENDW);
  f.QueueFirst = three(change.QUEUE_FIRST, rec.Flags.QUEUE_FIRST);
  f.MarkMonitor = three(change.MARK_MONITOR, rec.Flags.MARK_MONITOR);
  // The tone needs the dialled number to equal the prefix literally, not merely to match it as a
  // pattern: with prefix "8", a called "8" gets the tone and "81" does not.
  if (cmp.CALLED_PREFIX && change.CALLED_TONE && rec.ChangeCalledTone != -1 && called &&
      rec.pCmpCalledPrefix && strcmp(called->Info, rec.pCmpCalledPrefix) == 0) {
    int32_t tone = rec.ChangeCalledTone;
    KerMessAddIe(slot, &tone, CP_IE_PROGRESS_TYPE, sizeof tone);
  }
  // With all seven flags zero the field is left out altogether.
  if (f.NextNumbers || f.Facility || f.Redirecting || f.ProgressEndB || f.ProgressEndW || f.QueueFirst ||
      f.MarkMonitor)
    KerMessAddIe(slot, &f, CC_IE_CALL_FLAGS, sizeof f);
  // One context serves all templates. Its sources stay those of the request, so a rewritten called
  // number is not seen by the calling template that follows. An absent source is null.
  CcrTemplateCtx ctx;
  ctx.Src[CCR_TPL_SRC_CALLING] = calling ? calling->Info : nullptr;
  ctx.Src[CCR_TPL_SRC_CALLED] = called ? called->Info : nullptr;
  ctx.Src[CCR_TPL_SRC_TEXT] = text;
  ctx.Src[CCR_TPL_SRC_FACILITY] = facility ? facility->Info : nullptr;
  ctx.Src[CCR_TPL_SRC_REDIRECTING] = redirecting ? redirecting->Info : nullptr;
  ctx.Src[CCR_TPL_SRC_NAME] = name;
  // The -1 values and the false switch leave presentation, screening and plan alone; of the four
  // addresses, the calling one alone can have them set by the record.
  CcrComplexAddrAppend(slot, &ctx, called, rec.pChangeCalledInfo, rec.ChangeCalledScheme,
                       rec.ChangeCalledSubType, -1, -1, -1, change.CALLED_FORMAT, change.CALLED_SCHEME, false,
                       CP_IE_CALLED_ADDRESS);
  CcrComplexAddrAppend(slot, &ctx, calling, rec.pChangeCallingInfo, rec.ChangeCallingScheme,
                       rec.ChangeCallingSubType, rec.ChangeCallingPresentation, rec.ChangeCallingScreening,
                       rec.ChangeCallingNumPlan, change.CALLING_FORMAT, change.CALLING_SCHEME,
                       change.CALLING_ATTRS, CP_IE_CALLING_ADDRESS);
  CcrComplexAddrAppend(slot, &ctx, facility, rec.pChangeFacilityInfo, rec.ChangeFacilityScheme,
                       rec.ChangeFacilitySubType, -1, -1, -1, change.FACILITY_FORMAT, change.FACILITY_SCHEME,
                       false, CP_IE_FACILITY_ADDRESS);
  CcrComplexAddrAppend(slot, &ctx, redirecting, rec.pChangeRedirectInfo, rec.ChangeRedirectScheme,
                       rec.ChangeRedirectSubType, -1, -1, -1, change.REDIRECT_FORMAT, change.REDIRECT_SCHEME,
                       false, CP_IE_REDIRECTING_ADDRESS);
  if (change.TEXT) TextChange(slot, ctx, rec.pChangeText, MS_IE_TEXT);
  if (change.NAME) TextChange(slot, ctx, rec.pChangeName, CP_IE_CALLING_NAME);
}

// Collects the request's values once, walks the router's records until one passes each enabled
// compare, then posts one answer with that record's destination and changes, or the router's
// default destination.
void CcrComplexRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  if (request->Id != CCR_ROUTE_REQ) return;
  const CCT_S_COMPLEX_ROUTER* row = CcrByKey<CCT_S_COMPLEX_ROUTER>(itf, CCT_COMPLEX_ROUTERS, adr.Dest.Id);
  // Without a router row the confirmation is posted with no destination added.
  if (!row) {
    CcrAnswer a(CCR_ROUTE_CONF, adr);
    a.Post(itf);
    return;
  }
  const CCT_S_COMPLEX_ROUTER router = *row;
  // Local copies, because the text switches are cleared below when the request is not a message.
  CC_S_COMPLEX_CMP cmp = router.CmpFlags;
  CC_S_COMPLEX_CHANGE change = router.ChangeFlags;
  const bool complete = KerMessFindIe(request, CP_IE_SENDING_COMPLETE) != nullptr;
  const bool isMsg = KerMessFindIe(request, CC_IE_IS_MSG) != nullptr;
  int32_t callType = -1;
  const bool hasCallType = CcrReadInt(request, CP_IE_CALL_TYPE, &callType);
  IE_S_DEST_INFO opInfo{};
  const IE_S_DEST_INFO* op = nullptr;
  // A field shorter than the structure is treated as missing, so op stays null and the operator
  // compares that demand a value fail.
  if (void* f = KerMessFindIe(request, CC_IE_OP_DEST_INFO);
      f && uint32_t(KerIeHeader(f)->Len) >= sizeof opInfo) {
    memcpy(&opInfo, f, sizeof opInfo);
    op = &opInfo;
  }
  const Addr called = ReadAddr(request, CP_IE_CALLED_ADDRESS),
             calling = ReadAddr(request, CP_IE_CALLING_ADDRESS),
             facility = ReadAddr(request, CP_IE_FACILITY_ADDRESS),
             redirecting = ReadAddr(request, CP_IE_REDIRECTING_ADDRESS);
  // Kept apart from the text so that a present but empty name reaches the templates as "" and a
  // missing one as null.
  const bool hasName = KerMessFindIe(request, CP_IE_CALLING_NAME) != nullptr;
  const std::string name = ReadText(request, CP_IE_CALLING_NAME);
  const std::string text = isMsg ? ReadText(request, MS_IE_TEXT) : std::string();
  // Outside messages the text neither restricts the records nor gets rewritten, even if the router
  // enables both.
  if (!isMsg) cmp.TEXT = change.TEXT = 0;

  // The name shown for the caller: the phone book's, else the station's.
  std::string shownName;
  if (router.PhoneBookGroup >= 0) {
    // PhoneBookType indexes this list: 0 calling, 1 called, 2 facility, 3 redirecting. Another
    // value looks nothing up.
    const Addr* by[] = {&calling, &called, &facility, &redirecting};
    const Addr* chosen =
        router.PhoneBookType >= 0 && router.PhoneBookType < 4 ? by[router.PhoneBookType] : nullptr;
    DATA_S_TABLE_TELNUMS_GEN entry;
    if (chosen && chosen->Has)
      if (const char* n = CcTelnumFind(itf, &chosen->A, router.PhoneBookGroup, 2, &entry); n && *n)
        shownName = n;
  }
  // Tried after the phone book and just when that gave no name, so a phone book entry wins over
  // the station's name.
  if (shownName.empty() && router.Flags.INSERT_STATION_NAME && op && op->Station >= 0)
    if (const CCT_S_STATION* s = CcrByKey<CCT_S_STATION>(itf, CCT_STATIONS, op->Station);
        s && s->Name && *s->Name)
      shownName = s->Name;

  const CCT_S_COMPLEX_ROUTER_RECORD* chosen = nullptr;
  bool moreDigits = false;
  DbItfIterator* it = ApiDbItfIterator(itf, &CCI_COMPLEX_ROUTERS_RECORDS_PRI, 1, router.Id);
  for (auto* r = it ? static_cast<const CCT_S_COMPLEX_ROUTER_RECORD*>(ApiDbItfFirst(it)) : nullptr; r;
       r = static_cast<const CCT_S_COMPLEX_ROUTER_RECORD*>(ApiDbItfNext(it))) {
    if (!OpPass(cmp.PORT, r->CmpPort, op, &IE_S_DEST_INFO::Port) || !GroupPass(cmp.GROUP, r->CmpGroup, op) ||
        !OpPass(cmp.STATION, r->CmpStation, op, &IE_S_DEST_INFO::Station) ||
        !OpPass(cmp.PORT_TYPE, r->CmpPortType, op, &IE_S_DEST_INFO::PortType) ||
        !OpPass(cmp.STATION_TYPE, r->CmpStationType, op, &IE_S_DEST_INFO::StationType) ||
        !OpPass(cmp.USER, r->CmpUser, op, &IE_S_DEST_INFO::User))
      continue;
    // A request without a call type fails a record that demands one.
    if (cmp.CALL_TYPE && r->CmpCallType != -1 && (!hasCallType || callType != r->CmpCallType)) continue;
    if (!SchemePass(cmp.CALLING_SCHEME, r->CmpCallingScheme, r->CmpCallingSubType, calling) ||
        !SchemePass(cmp.CALLED_SCHEME, r->CmpCalledScheme, r->CmpCalledSubType, called) ||
        !SchemePass(cmp.FACILITY_SCHEME, r->CmpFacilityScheme, r->CmpFacilitySubType, facility) ||
        !SchemePass(cmp.REDIRECT_SCHEME, r->CmpRedirectScheme, r->CmpRedirectSubType, redirecting))
      continue;
    // Absent addresses give "" here, so an enabled pattern is tested against empty text instead of
    // being skipped.
    if (!PatternPass(cmp.TEXT, r->pCmpText, text.c_str()) ||
        !PatternPass(cmp.FACILITY_PREFIX, r->pCmpFacilityPrefix, facility.Info()) ||
        !PatternPass(cmp.REDIRECT_PREFIX, r->pCmpRedirectPrefix, redirecting.Info()) ||
        !PatternPass(cmp.CALLING_PREFIX, r->pCmpCallingPrefix, calling.Info()))
      continue;
    // Checked last, so a number that is still too short matters only for a record whose other
    // compares hold.
    if (cmp.CALLED_PREFIX) {
      int m = CcrPatternMatch(called.Info(), r->pCmpCalledPrefix);
      if (m == CCR_PATTERN_NO_MATCH) continue;
      // The record could still match with more digits, so the search stops here and later records
      // cannot overtake it. If the number is already complete, no digits will follow and the next
      // record is tried.
      if (m == CCR_PATTERN_NOT_YET) {
        if (complete) continue;
        moreDigits = true;
      }
    }
    chosen = r;
    break;
  }

  // When digits are missing, neither the chosen record's destination nor its changes are sent; the
  // record merely ended the search.
  CcrAnswer a(moreDigits ? CCR_ROUTE_NOT_ENOUGHT_CONF : CCR_ROUTE_CONF, adr);
  if (!moreDigits) {
    if (chosen) {
      a.AddDest(chosen->Dest);
      CcrComplexChangesAppend(a.Slot(), change, cmp, *chosen, calling.Has ? &calling.A : nullptr,
                              called.Has ? &called.A : nullptr, isMsg ? text.c_str() : nullptr,
                              hasName ? name.c_str() : nullptr, facility.Has ? &facility.A : nullptr,
                              redirecting.Has ? &redirecting.A : nullptr);
    } else {
      // No record matched: the default destination goes out without changes.
      a.AddDest(router.DefaultDest);
    }
  }
  // Runs after the record's changes, so a name field they added is kept and not doubled by the
  // looked-up name.
  if (!shownName.empty() && !KerMessFindIe(*a.Slot(), CP_IE_CALLING_NAME))
    AddText(a.Slot(), CP_IE_CALLING_NAME, shownName.c_str());
  a.Post(itf);
}
