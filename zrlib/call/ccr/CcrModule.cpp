// The "CCR" module's registration, its statement cache and the dispatch on the destination type of
// the first CCR_IE_ADR; the answer helpers every destination handler uses.
#include "zrlib/call/ccr/Ccr.h"

#include <cstdlib>
#include <cstring>

// The address of the request is the first element in every answer; handlers add theirs behind it.
CcrAnswer::CcrAnswer(uint16_t id, const CCR_S_ADR& adr) : m_(KerMessNew(KER_MESS_GROUP_CCR, id, 512)) {
  Add(CCR_IE_ADR, &adr, sizeof adr);
}

// Releases the message only if Post has not given it away, so a handler may return without
// posting.
CcrAnswer::~CcrAnswer() {
  if (m_) KerMessRelease(m_);
}

void CcrAnswer::Add(int32_t id, const void* data, uint32_t len) {
  KerMessAddIe(&m_, data, id, len);
}

// Hands the message over. The member is set to null first so the destructor does not release it as
// well, and nothing may be added afterwards.
void CcrAnswer::Post(DbItf* itf) {
  KerMess* m = m_;
  m_ = nullptr;
  m->Flags &= ~1u;
  ApiDbItfReply(itf, m);
}

// The short way for an answer that is only a destination; a tone of -1 adds no progress element.
void CcrRouteConfPost(DbItf* itf, const CCR_S_ADR& adr, const CC_S_DEST& dest, int32_t tone) {
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  a.AddDest(dest);
  if (tone != -1) a.AddInt(CP_IE_PROGRESS_TYPE, tone);
  a.Post(itf);
}

namespace {

// Writes the attributes, at most 255 characters and a closing zero. The text "123" takes four
// bytes after the attributes, a null text only the zero.
void AddressAppend(KerMess** slot, const CP_CALL_ADDRESS_ATTR& attr, const char* text, int32_t id) {
  size_t n = text ? strnlen(text, 255) : 0;
  auto* data = static_cast<uint8_t*>(KerMessAddIe(slot, nullptr, id, uint32_t(sizeof attr + n + 1)));
  memcpy(data, &attr, sizeof attr);
  if (n) memcpy(data + sizeof attr, text, n);
  data[sizeof attr + n] = 0;
}

}  // namespace

void CcrAddrIeAppend(KerMess** slot, const CP_S_DB_CALL_ADDRESS* a, int32_t id) {
  AddressAppend(slot, a->Attr, a->pInfo, id);
}

void CcrCallAddressAppend(KerMess** slot, const CP_S_CALL_ADDRESS* a, int32_t id) {
  AddressAppend(slot, a->Attr, a->Info, id);
}

// Clears out first, so a missing or short element leaves an empty address and not old values.
bool CcrCallAddressRead(KerMess* m, int32_t id, CP_S_CALL_ADDRESS* out) {
  memset(out, 0, sizeof *out);
  auto* data = static_cast<uint8_t*>(KerMessFindIe(m, id));
  if (!data) return false;
  uint32_t len = uint32_t(KerIeHeader(data)->Len);
  if (len < sizeof out->Attr) return false;
  memcpy(&out->Attr, data, sizeof out->Attr);
  // The text is limited by the element's length as well as by 255, so an element without a closing
  // zero is not read past its end. The zero is added below.
  size_t max = len - sizeof out->Attr;
  size_t n = strnlen(reinterpret_cast<const char*>(data + sizeof out->Attr), max < 255 ? max : 255);
  memcpy(out->Info, data + sizeof out->Attr, n);
  out->Info[n] = 0;
  return true;
}

// Leaves out untouched when it returns false, so callers can set a default beforehand. Longer
// elements are accepted and only their first four bytes are used.
bool CcrReadInt(KerMess* m, int32_t id, int32_t* out) {
  auto* f = static_cast<uint8_t*>(KerMessFindIe(m, id));
  if (!f || uint32_t(KerIeHeader(f)->Len) < sizeof(int32_t)) return false;
  memcpy(out, f, sizeof *out);
  return true;
}

int32_t CcrTermTypeAudioProfile(DbItf* itf, int32_t termTypeId) {
  constexpr int32_t kAudioProfileDefault = 100;
  auto* tt = CcrByKey<CCT_S_TERM_TYPE>(itf, CCT_TERM_TYPES, termTypeId);
  // Both an unknown terminal type and a profile of -1 lead to the default.
  return tt && tt->Pars.AudioProfile != -1 ? tt->Pars.AudioProfile : kAudioProfileDefault;
}

void CcrRingPatternAppend(KerMess** slot, const CCT_S_RING_PATTERN* row) {
  IE_S_RING_PATTERN p{};
  p.Id = row->Id;
  p.Repeat = row->Repeat;
  p.CornetMelody = row->CornetMelody;
  p.SignalId = row->SignalId;
  // The row has four separate delay fields, the element four small arrays. Both are reached
  // through pointer tables so that one loop can copy them as pairs of on and off time.
  const CCT_S_RING_DELAY* delays[4] = {&row->Delays0, &row->Delays1, &row->Delays2, &row->Delays3};
  int32_t* out[4] = {p.Delays0, p.Delays1, p.Delays2, p.Delays3};
  for (int i = 0; i < 4; ++i) {
    out[i][0] = delays[i]->OnDelay;
    out[i][1] = delays[i]->OffDelay;
  }
  KerMessAddIe(slot, &p, CC_IE_RING_PATTERN, sizeof p);
}

// Gives each slot a null before use, which CcrModExit relies on when it frees them.
void CcrModInit(DbItf*, void* ctx) {
  auto* cache = static_cast<CcrStmtCache*>(ctx);
  for (auto& kind : cache->Texts)
    for (auto& slot : kind) slot.store(nullptr, std::memory_order_relaxed);
}

// The exchange empties the slot while taking its text. Freeing null does nothing, so unused slots
// need no test, but texts stored here must come from malloc or a relative of it.
void CcrModExit(void* ctx) {
  auto* cache = static_cast<CcrStmtCache*>(ctx);
  for (auto& kind : cache->Texts)
    for (auto& slot : kind) free(slot.exchange(nullptr));
}

void CcrModHandler(DbItf* itf, void* ctx) {
  CcrDispatch(itf, static_cast<CcrStmtCache*>(ctx), ApiDbItfCurrentMess());
}

// A message without a complete address is dropped without an answer. Which request ids are served
// is up to the handlers, not decided here.
void CcrDispatch(DbItf* itf, CcrStmtCache* cache, KerMess* m) {
  if (!m) return;
  auto* data = static_cast<uint8_t*>(KerMessFindIe(m, CCR_IE_ADR));
  if (!data || uint32_t(KerIeHeader(data)->Len) < sizeof(CCR_S_ADR)) return;
  CCR_S_ADR adr;
  // Copied out of the message, so the handlers do not depend on the element's alignment or place.
  memcpy(&adr, data, sizeof adr);
  switch (adr.Dest.Type) {
    case CC_E_DEST_TYPE_USER:
      CcrUserRoute(itf, m, adr);
      break;
    case CC_E_DEST_TYPE_STATION:
      CcrStationRoute(itf, m, adr);
      break;
    case CC_E_DEST_TYPE_PORT:
      CcrPortRoute(itf, m, adr);
      break;
    case CC_E_DEST_TYPE_ROUTER:
      // The only handler that is given the statement cache.
      CcrRouterRoute(itf, cache, m, adr);
      break;
    case CC_E_DEST_TYPE_COMPLEX_ROUTER:
      CcrComplexRoute(itf, m, adr);
      break;
    case CC_E_DEST_TYPE_EXT_ROUTER:
      CcrExtRoute(itf, m, adr);
      break;
    case CC_E_DEST_TYPE_SWITCH_ROUTER:
      CcrSwitchRoute(itf, m, adr);
      break;
    case CC_E_DEST_TYPE_EMERGENCY:
      CcrEmergencyRoute(itf, m, adr);
      break;
    case CC_E_DEST_TYPE_VOICEMAIL:
      CcrVoiceMailRoute(itf, m, adr);
      break;
    case CC_E_DEST_TYPE_AUTOCLIP:
      CcrAutoClipRoute(itf, m, adr);
      break;
    case CC_E_DEST_TYPE_ACD_GROUP:
      CcrAcdGroupRoute(itf, m, adr);
      break;
    case CC_E_DEST_TYPE_RING_GROUP:
      CcrRingGroupRoute(itf, m, adr);
      break;
    case CC_E_DEST_TYPE_RING_TAB:
      CcrRingTabRoute(itf, m, adr);
      break;
    case CC_E_DEST_TYPE_BUNDLE:
      CcrBundleRoute(itf, m, adr);
      break;
    case CC_E_DEST_TYPE_SET:
      CcrSetRoute(itf, m, adr);
      break;
    default:
      break;  // no handler: no answer
  }
}

const DbModDesc* CcrModuleDesc() {
  // Built once on the first call, which C++ guarantees even with several threads; the pointer
  // stays valid until the program ends.
  static const DbModDesc desc = [] {
    DbModDesc d{};
    d.Id = KER_MESS_GROUP_CCR;
    d.Name = "CCR";
    d.Handler = CcrModHandler;
    // The module's context is one CcrStmtCache; Init, Exit and Handler cast their ctx pointer to
    // it.
    d.CtxSize = sizeof(CcrStmtCache);
    d.Init = CcrModInit;
    d.Exit = CcrModExit;
    d.Parallel = 1;
    return d;
  }();
  return &desc;
}
