/*
 * Holds the constant table of SIP headers and finds its entries by name, compact letter, field id
 * or header number. The lookups go through a set of indexes built from the table on first use and
 * only read afterwards. Names of two or more bytes go through a hash table, single letters through
 * a binary search, and the two numeric keys index arrays directly. A name that is not found yields
 * entry 0, while a number out of range yields null.
 */
#include "zrlib/sip/syntax/SipHeaderTable.h"

#include "zrlib/sip/syntax/SipValueParsers.h"
#include "zrlib/sip/syntax/SipVocabulary.h"
#include "zrlib/sip/syntax/SipWriter.h"

namespace {

// One word gives both the header number and the field id, so the two cannot drift apart within a
// row. sizeof counts the NUL, hence the 1 taken off.
#define HF(name, compact, hf, write, parse) \
  { sizeof(name) - 1, name, compact, SIP_E_MSG_HF_##hf, SIP_IE_MSG_HF_##hf, write, parse }

// The indexes store row positions, and row 0 must stay the unknown header. SIP_HEADER_COUNT has to
// match the rows: with too few, the last entries would have null texts, which Index() reads.
const SipHeaderDesc kTable[SIP_HEADER_COUNT] = {
    HF("", "", UNKNOWN, SipWriteText, nullptr),
    HF("Accept", "", ACCEPT, SipWriteSetComma, SipParseAcceptSet),
    HF("Allow", "", ALLOW, SipWriteSetComma, SipParseMethodSet),
    HF("Allow-Events", "u", ALLOW_EVENTS, SipWriteSetComma, SipParseEventSet),
    HF("Authorization", "", AUTHORIZATION, SipWriteText, SipParseWholeValue),
    HF("Call-ID", "i", CALL_ID, SipWriteText, SipParseCallId),
    HF("Call-Info", "", CALL_INFO, SipWriteAddressAnswerAfter, nullptr),
    HF("Contact", "m", CONTACT, SipWriteContact, SipParseContactList),
    HF("Content-Length", "l", CONTENT_LENGTH, SipWriteNumber, SipParseNumber),
    HF("Content-Type", "c", CONTENT_TYPE, SipWriteEnumText, SipParseContentType),
    HF("CSeq", "", CSEQ, SipWriteCSeq, SipParseCSeq),
    HF("Diversion", "", DIVERSION, SipWriteAddress, nullptr),
    HF("Event", "o", EVENT, SipWriteEvent, SipParseEvent),
    HF("Expires", "", EXPIRES, SipWriteNumber, SipParseNumber),
    HF("From", "f", FROM, SipWriteFromTo, SipParseFromTo),
    HF("History-info", "", HISTORY_INFO, SipWriteAddress, nullptr),
    HF("In-Reply-To", "", IN_REPLY_TO, SipWriteText, nullptr),
    HF("Max-Forwards", "", MAX_FORWARDS, SipWriteNumber, SipParseNumber),
    HF("Min-Expires", "", MIN_EXPIRES, SipWriteNumber, SipParseNumber),
    HF("P-Asserted-Identity", "", P_ASSERTED_IDENTITY, SipWriteAddress, SipParseAddressList),
    HF("P-Preferred-Identity", "", P_PREFERRED_IDENTITY, SipWriteAddress, SipParseAddressList),
    HF("Priority", "", PRIORITY, SipWriteEnumText, SipParsePriority),
    HF("Privacy", "", PRIVACY, SipWriteSetSemicolon, SipParsePrivacySet),
    HF("Proxy-Authenticate", "", PROXY_AUTHENTICATE, SipWriteText, SipParseWholeValue),
    HF("Proxy-Authorization", "", PROXY_AUTHORIZATION, SipWriteText, SipParseWholeValue),
    HF("Proxy-Require", "", PROXY_REQUIRE, SipWriteSetComma, SipParseOptionTagSet),
    HF("Reason", "", REASON, SipWriteReason, SipParseReasonList),
    HF("Record-Route", "", RECORD_ROUTE, SipWriteRawText, SipParseRouteList),
    HF("Refer-To", "", REFER_TO, SipWriteAddress, SipParseAddress),
    HF("Referred-By", "b", REFERRED_BY, SipWriteAddress, SipParseReferredBy),
    HF("Replaces", "", REPLACES, SipWriteReplaces, SipParseReplaces),
    HF("Reply-To", "", REPLY_TO, SipWriteAddress, SipParseAddress),
    HF("Require", "", REQUIRE, SipWriteSetComma, SipParseOptionTagSet),
    HF("Retry-After", "", RETRY_AFTER, SipWriteNumber, SipParseNumber),
    HF("Route", "", ROUTE, SipWriteRoute, SipParseRouteList),
    HF("RSeq", "", RSEQ, SipWriteNumber, SipParseNumber),
    HF("Server", "", SERVER, SipWriteText, SipParsePrintable),
    HF("Subject", "", SUBJECT, SipWriteText, SipParsePrintable),
    HF("Subscription-State", "", SUBSCRIPTION_STATE, SipWriteSubscState, SipParseSubscState),
    HF("Supported", "k", SUPPORTED, SipWriteSetComma, SipParseOptionTagSet),
    HF("To", "t", TO, SipWriteFromTo, SipParseFromTo),
    HF("Unsupported", "", UNSUPPORTED, SipWriteSetComma, SipParseOptionTagSet),
    HF("User-Agent", "", USER_AGENT, SipWriteText, SipParseWholeValue),
    HF("Via", "v", VIA, SipWriteVia, SipParseViaList),
    HF("Warning", "", WARNING, SipWriteText, nullptr),
    HF("WWW-Authenticate", "", WWW_AUTHENTICATE, SipWriteText, SipParseWholeValue),
    HF("X-CDR-Id", "", X_CDR_ID, SipWriteText, nullptr),
};
#undef HF

// A compact form with the row of kTable it belongs to; Text is "" for a header that has none.
struct Compact {
  const char* Text;
  uint32_t Index;
};

// Open addressing over the full names (table indexes, 0 empty: entry 0 is the unknown header),
// at most a quarter full: a header name is hashed once and compared with one entry.
constexpr uint32_t kNameSlots = [] {
  // Doubling from 4 until 188 is reached gives 256. A power of two lets the hash be reduced with a
  // mask instead of a division.
  uint32_t n = 4;
  while (n < 4 * SIP_HEADER_COUNT) n *= 2;
  return n;
}();

// Everything starts zeroed, so a place no header claims reads as null, or as 0 in ByName.
struct Indexes {
  Compact ByCompact[SIP_HEADER_COUNT];
  const SipHeaderDesc* ByHf[SIP_HEADER_COUNT];
  const SipHeaderDesc* ByIe[602 - 555 + 1];
  uint16_t ByName[kNameSlots];
};

// The local static is initialised once even when several threads make the first call together.
const Indexes& Index() {
  static const Indexes idx = [] {
    Indexes x{};
    uint32_t n = 0;
    // The forms must be in ascending order for the binary search. The 36 rows without one come
    // first, then the 11 letters from 'b' to 'v'; a form outside 'a' to 'z' would be left out.
    for (uint32_t i = 0; i < SIP_HEADER_COUNT; ++i)
      if (!kTable[i].Compact[0]) x.ByCompact[n++] = {kTable[i].Compact, i};
    for (char letter = 'a'; letter <= 'z'; ++letter)
      for (uint32_t i = 0; i < SIP_HEADER_COUNT; ++i)
        if (kTable[i].Compact[0] == letter) x.ByCompact[n++] = {kTable[i].Compact, i};
    for (const SipHeaderDesc& d : kTable) {
      // Hf and IeId are used as array positions unchecked, so a new row needs an Hf below
      // SIP_HEADER_COUNT and an id from 555 to 602.
      x.ByHf[d.Hf] = &d;
      x.ByIe[d.IeId - 555] = &d;
    }
    // Row 0 is left out because 0 marks an empty slot. On a collision the next slot is tried,
    // wrapping at the end; SipHeaderDescByName must probe in the same way.
    for (uint32_t i = 1; i < SIP_HEADER_COUNT; ++i) {
      const SipHeaderDesc& d = kTable[i];
      uint32_t slot = SipVocabHash(d.Name, d.NameLen) & (kNameSlots - 1);
      while (x.ByName[slot]) slot = (slot + 1) & (kNameSlots - 1);
      x.ByName[slot] = uint16_t(i);
    }
    return x;
  }();
  return idx;
}

}  // namespace

const SipHeaderDesc* SipHeaderTable() {
  return kTable;
}

const SipHeaderDesc* SipHeaderDescByName(KerStrSlice name) {
  if (name.len == 0) return &kTable[0];
  // A single letter is looked up only among the compact forms, since no full name in the table is
  // that short.
  if (name.len == 1) {
    const Indexes& x = Index();
    uint32_t lo = 0, hi = SIP_HEADER_COUNT;
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      const char* t = x.ByCompact[mid].Text;
      // An empty form is compared with length 0 and sorts below every letter. For "v" the search
      // visits rows 23, 35, 41, 44 and 46, where it matches.
      int c = SipVocabCompare(name.ptr, 1, t, t[0] ? 1 : 0);
      if (c == 0) return &kTable[x.ByCompact[mid].Index];
      if (c < 0)
        hi = mid;
      else
        lo = mid + 1;
    }
    return &kTable[0];
  }
  const Indexes& x = Index();
  // The loop ends because at most 46 of the 256 slots are filled, so an unknown name meets an
  // empty one.
  for (uint32_t slot = SipVocabHash(name.ptr, name.len) & (kNameSlots - 1);;
       slot = (slot + 1) & (kNameSlots - 1)) {
    uint16_t i = x.ByName[slot];
    if (!i) return &kTable[0];
    const SipHeaderDesc& d = kTable[i];
    if (d.NameLen == name.len && SipVocabEqual(name.ptr, d.Name, d.NameLen)) return &d;
  }
}

const SipHeaderDesc* SipHeaderDescByIe(int32_t ieId) {
  // The CSeq method has an id inside the range but no header row of its own.
  if (ieId < 555 || ieId > 602 || ieId == SIP_IE_MSG_HF_CSEQ_METHOD) return nullptr;
  return Index().ByIe[ieId - 555];
}

const SipHeaderDesc* SipHeaderDescByHf(int32_t hf) {
  // Number 0 gives null here, not the unknown entry that a failed name lookup returns.
  if (hf < 1 || hf >= int32_t(SIP_HEADER_COUNT)) return nullptr;
  return Index().ByHf[hf];
}
