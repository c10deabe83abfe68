// Transaction keys, the port's key index and the timer plan.
#include "zrlib/sip/net/SipNetTrans.h"

#include <algorithm>
#include <cstring>

namespace {

// A negative length counts as zero; cast straight to unsigned it would become huge and pass every
// size check below.
uint32_t IeLen(void* ie) {
  int32_t n = KerIeHeader(ie)->Len;
  return n > 0 ? uint32_t(n) : 0;
}

// The text ends at the first zero byte or at the field's length, whichever comes first, so a field
// without a terminator is not read past its end. Null gives an empty string.
std::string IeText(void* ie) {
  if (!ie) return {};
  uint32_t n = IeLen(ie);
  const char* s = static_cast<const char*>(ie);
  return std::string(s, strnlen(s, n));
}

// For UAS keys an ACK belongs to the INVITE transaction it acknowledges.
int32_t KeyMethod(const SipNetTransKey& k) {
  return k.Type == SIP_STACK_NETITF_E_TRANS_ID_TYPE_UAS && k.Method == SIP_E_MSG_METHOD_ACK
             ? SIP_E_MSG_METHOD_INVITE
             : k.Method;
}

}  // namespace

// The checks run in order and the first failure decides the result. Until the last one has passed,
// out holds only its Type, so the key is usable only after RESULT_OK.
int32_t SipNetTransKeyFromMessage(SipNetTransKey* out, KerMess* m, int32_t type) {
  *out = SipNetTransKey{};
  out->Type = type;
  void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
  auto* base = head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
  if (!base || IeLen(base) < sizeof(SIP_S_MSG_HEAD_BASE)) return SIP_E_MSG_PARSER_RESULT_INVALID_MSG;
  std::string requestMethodText;
  if (type == SIP_STACK_NETITF_E_TRANS_ID_TYPE_UAS) {
    // A method outside the vocabulary has a negative number, so its text is all that identifies
    // it; without that text no key can be built.
    requestMethodText = IeText(KerIeFindChild(head, SIP_IE_MSG_HEAD_METHOD));
    if (base->Method < 0 && requestMethodText.empty()) return SIP_E_MSG_PARSER_RESULT_INVALID_METHOD;
  }
  void* via = KerMessFindIe(m, SIP_IE_MSG_HF_VIA);
  if (type == SIP_STACK_NETITF_E_TRANS_ID_TYPE_UAS) {
    if (!via || !KerIeFindChild(via, SIP_IE_MSG_HOST_NAME)) return SIP_E_MSG_PARSER_RESULT_TRANS_ID_NO_VIA;
  } else {
    if (!via) return SIP_E_MSG_PARSER_RESULT_TRANS_ID_NO_VIA;
    // A response reaches the client with only the client's own Via left, since each proxy removes
    // its own on the way back. A second one means it was not meant for this element.
    if (KerMessFindNextIe(m, via, SIP_IE_MSG_HF_VIA)) return SIP_E_MSG_PARSER_RESULT_RESP_TOO_MUCH_VIAS;
  }
  auto* branch = static_cast<SIP_S_MSG_BRANCH*>(KerIeFindChild(via, SIP_IE_MSG_BRANCH));
  // The record must reach past the offset of Id, so that at least one byte of branch text is there
  // to read.
  if (!branch || IeLen(branch) <= offsetof(SIP_S_MSG_BRANCH, Id))
    return SIP_E_MSG_PARSER_RESULT_TRANS_ID_BRANCH_ID_MISSING;
  uint32_t idRoom = IeLen(branch) - uint32_t(offsetof(SIP_S_MSG_BRANCH, Id));
  std::string id(branch->Id, strnlen(branch->Id, idRoom));
  const size_t cookie = sizeof SIP_BRANCH_COOKIE - 1;
  // The cookie has 7 characters (sizeof counts the ending zero, hence the - 1), so a minimum of 8
  // leaves at least one for the key: "z9hG4bKa" gives the branch "a", a bare "z9hG4bK" is refused.
  if (id.size() < 8 || id.compare(0, cookie, SIP_BRANCH_COOKIE) != 0)
    return SIP_E_MSG_PARSER_RESULT_TRANS_ID_BRANCH_ID_INVALID;
  auto* cseq = static_cast<SIP_S_MSG_CSEQ*>(KerMessFindIe(m, SIP_IE_MSG_HF_CSEQ));
  if (!cseq || IeLen(cseq) < sizeof(SIP_S_MSG_CSEQ)) return SIP_E_MSG_PARSER_RESULT_TRANS_ID_CSEQ_MISSING;
  std::string cseqText =
      cseq->Method < 0 ? IeText(KerMessFindIe(m, SIP_IE_MSG_HF_CSEQ_METHOD)) : std::string();
  if (cseq->Method < 0 && cseqText.empty()) return SIP_E_MSG_PARSER_RESULT_TRANS_ID_CSEQ_INVALID;
  // In a request the CSeq must name the method of the request line. Two unknown methods carry the
  // same number, so their texts are compared too, with case.
  if (type == SIP_STACK_NETITF_E_TRANS_ID_TYPE_UAS &&
      (cseq->Method != base->Method || (base->Method < 0 && cseqText != requestMethodText)))
    return SIP_E_MSG_PARSER_RESULT_TRANS_ID_CSEQ_INVALID;
  out->Method = cseq->Method;
  out->MethodText = cseqText;
  out->Branch = id.substr(cookie);
  if (type == SIP_STACK_NETITF_E_TRANS_ID_TYPE_UAS)
    out->Host = IeText(KerIeFindChild(via, SIP_IE_MSG_HOST_NAME));
  return SIP_E_MSG_PARSER_RESULT_OK;
}

// Methods are compared after KeyMethod: a UAS ACK and an INVITE with the same branch are equal.
// Two unknown methods share a number and are told apart by MethodText.
bool SipNetTransKeyEqual(const SipNetTransKey& a, const SipNetTransKey& b) {
  return a.Type == b.Type && KeyMethod(a) == KeyMethod(b) &&
         (a.Method >= 0 || a.MethodText == b.MethodText) && a.Branch == b.Branch;
}

// Only the branch is hashed. An ACK must land in the bucket of its INVITE, so a hash over the raw
// method would break that lookup. Example: "a" gives 5381 * 33 + 97 = 177670, which is bucket 6
// after & 255.
uint32_t SipNetTransKeyHash(const SipNetTransKey& k) {
  uint32_t h = 5381;
  for (unsigned char c : k.Branch) h = h * 33 + c;
  return h;
}

// The layout is 12 bytes of type, method and dialog handle in the machine's byte order, then both
// texts. The buffer starts zeroed, which supplies the two terminators: branch "abc" and host "h"
// take 12 + 3 + 1 + 1 + 1 = 18 bytes. MethodText is not carried.
std::vector<uint8_t> SipNetTransKeyPack(const SipNetTransKey& k, uint32_t hDlg) {
  std::vector<uint8_t> out(12 + k.Branch.size() + 1 + k.Host.size() + 1, 0);
  uint32_t head[3] = {uint32_t(k.Type), uint32_t(k.Method), hDlg};
  memcpy(out.data(), head, 12);
  memcpy(out.data() + 12, k.Branch.data(), k.Branch.size());
  memcpy(out.data() + 12 + k.Branch.size() + 1, k.Host.data(), k.Host.size());
  return out;
}

// The shortest valid input is 14 bytes: the head and two empty texts. On failure neither out nor
// hDlg is touched; on success MethodText is empty, since the packed form has none.
int SipNetTransKeyUnpack(SipNetTransKey* out, uint32_t* hDlg, const void* data, uint32_t len) {
  if (len < 14) return 0;
  auto* p = static_cast<const uint8_t*>(data);
  const char* texts = reinterpret_cast<const char*>(p + 12);
  uint32_t room = len - 12;
  size_t b = strnlen(texts, room);
  if (b == room) return 0;
  size_t h = strnlen(texts + b + 1, room - b - 1);
  // Both texts must end inside the data. With 18 bytes, branch "abc" and host "h", room is 6 and 3
  // + 1 + 1 = 5 passes; cut the last byte and room is 5 as well, so the host is unterminated and
  // refused.
  if (b + 1 + h == room) return 0;
  uint32_t head[3];
  memcpy(head, p, 12);
  *out = SipNetTransKey{};
  out->Type = int32_t(head[0]);
  out->Method = int32_t(head[1]);
  out->Branch.assign(texts, b);
  out->Host.assign(texts + b + 1, h);
  if (hDlg) *hDlg = head[2];
  return 1;
}

// Equal keys are not checked for: a second entry goes behind the first, and SipNetTransIndexFind
// keeps returning the first until that is removed.
void SipNetTransIndexAdd(SipNetTransIndex* x, const SipNetTransKey& k, uint32_t trans, uint32_t dlg) {
  std::lock_guard<std::mutex> g(x->Mu);
  x->Buckets[k.Type & 1][SipNetTransKeyHash(k) & 255].push_back({k, trans, dlg});
}

// The key only selects the bucket and the handle selects the entry, so the caller must pass a key
// with the type and branch used for adding. A handle not found there changes nothing.
void SipNetTransIndexRemove(SipNetTransIndex* x, const SipNetTransKey& k, uint32_t trans) {
  std::lock_guard<std::mutex> g(x->Mu);
  auto& b = x->Buckets[k.Type & 1][SipNetTransKeyHash(k) & 255];
  b.erase(std::remove_if(b.begin(), b.end(), [&](const auto& e) { return e.Trans == trans; }), b.end());
}

// The handles are copied out under the lock, because a later add or remove may move the entries.
// Either output pointer may be null.
int SipNetTransIndexFind(SipNetTransIndex* x, const SipNetTransKey& k, uint32_t* trans, uint32_t* dlg) {
  std::lock_guard<std::mutex> g(x->Mu);
  for (const auto& e : x->Buckets[k.Type & 1][SipNetTransKeyHash(k) & 255])
    if (SipNetTransKeyEqual(e.Key, k)) {
      if (trans) *trans = e.Trans;
      if (dlg) *dlg = e.Dlg;
      return 1;
    }
  return 0;
}

// Separate slots let timers run side by side: A repeats in slot 0 while B limits the whole wait in
// slot 1. Two timers of the same slot replace each other.
int SipNetTransTimerSlotOf(int32_t timer) {
  switch (timer) {
    case SIP_STACK_NETITF_E_TIMER_B:
    case SIP_STACK_NETITF_E_TIMER_F:
    case SIP_STACK_NETITF_E_TIMER_H:
      return 1;
    case SIP_STACK_NETITF_E_TIMER_CANCEL:
      return 2;
    default:
      return 0;
  }
}

// This relies on the timer messages being numbered in the same order as the timer enum; the two
// must change together.
uint16_t SipNetTransTimerMessId(int32_t timer) {
  return uint16_t(KER_MESS_ENUM_SIP_STACK_TRANS_TIMER_A + timer);
}

// Nothing is started here, only the slot is updated. A timer that differs from the slot's gets its
// first period; the same timer again counts as a repeat and may get a longer one.
int SipNetTransTimerPlan(SipNetTransTimerSlot* slot, int32_t timer, int flag, bool reliable,
                         bool uasChallenged, const SipNetTransTimes& t) {
  using T = SIP_STACK_NETITF_E_TIMER;
  bool retransmitOrWait = timer == T::SIP_STACK_NETITF_E_TIMER_A || timer == T::SIP_STACK_NETITF_E_TIMER_C ||
                          timer == T::SIP_STACK_NETITF_E_TIMER_D || timer == T::SIP_STACK_NETITF_E_TIMER_E ||
                          timer == T::SIP_STACK_NETITF_E_TIMER_G || timer == T::SIP_STACK_NETITF_E_TIMER_I ||
                          timer == T::SIP_STACK_NETITF_E_TIMER_J || timer == T::SIP_STACK_NETITF_E_TIMER_K;
  if (reliable && retransmitOrWait) return 0;
  if (!reliable && uasChallenged && timer == SIP_STACK_NETITF_E_TIMER_J) return 0;
  // Repeats of timers without a rule of their own below keep this period.
  uint32_t p = slot->PeriodMs;
  if (slot->Timer != timer) {
    switch (timer) {
      case SIP_STACK_NETITF_E_TIMER_A:
        p = t.T1;
        break;
      case SIP_STACK_NETITF_E_TIMER_C:
        break;  // not used: keeps whatever the slot had
      case SIP_STACK_NETITF_E_TIMER_D:
        // D lasts at least 32 s: T1 = 500 gives 32000 ms, T1 = 1000 gives 64000 ms.
        p = std::max<uint32_t>(64 * t.T1, 32000);
        break;
      case SIP_STACK_NETITF_E_TIMER_E:
      case SIP_STACK_NETITF_E_TIMER_G:
        p = flag ? t.T2 : t.T1;
        break;
      case SIP_STACK_NETITF_E_TIMER_I:
      case SIP_STACK_NETITF_E_TIMER_K:
        p = t.T4;
        break;
      default:  // B, F, H, J, UAS_RESP, CANCEL
        p = 64 * t.T1;
        break;
    }
  } else if (timer == SIP_STACK_NETITF_E_TIMER_A) {
    // A doubles on each repeat, 500, 1000, 2000, 4000, and saturates at the maximum instead of
    // wrapping to a short period.
    p = p > UINT32_MAX / 2 ? UINT32_MAX : 2 * p;
  } else if (timer == SIP_STACK_NETITF_E_TIMER_E || timer == SIP_STACK_NETITF_E_TIMER_G) {
    // With the flag set E and G repeat at T2 at once. Otherwise they double while below T2: with
    // T1 = 500 and T2 = 4000 the periods are 500, 1000, 2000, 4000, 4000.
    if (flag)
      p = t.T2;
    else if (p < t.T2)
      p = 2 * p;
  }
  slot->Timer = timer;
  slot->PeriodMs = p;
  return 1;
}
