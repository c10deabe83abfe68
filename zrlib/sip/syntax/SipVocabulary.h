// The SIP vocabulary: every enumerated word of the grammar (methods, status codes with their reason
// phrases, option tags, event packages, content types, priorities, privacy values, reason protocols,
// subscription states, reasons and parameters, transports, URI schemes and the parameter names of
// URIs, Via, tags, Contact and Call-Info) in constant tables read both ways. Lookups ignore case and
// match the exact length only ("INVITEX" is not INVITE); an absent text gives -1, a value outside
// its table a null entry. The tables never change: any thread may read them.
//
//   int32_t m = SipVocabLookup(SIP_VOCAB_METHOD, KerStrSliceOf("invite", 6));  // 4
//   const SipVocabEntry* e = SipVocabName(SIP_VOCAB_TRANSPORT, 1);             // "TCP"
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/KerStr.h"
#include "zrlib/sip/syntax/SipSyntaxTypes.h"

struct SipVocabEntry {
  uint32_t Len;
  const char* Text;
  int32_t Value;
  uint32_t PhraseLen;  // status codes only: the reason phrase
  const char* Phrase;
};

enum SipVocabKind : int32_t {
  SIP_VOCAB_METHOD,
  SIP_VOCAB_STATUS,  // by code text ("180")
  SIP_VOCAB_OPTION_TAG,
  SIP_VOCAB_EVENT,
  SIP_VOCAB_CONTENT_TYPE,
  SIP_VOCAB_PRIORITY,
  SIP_VOCAB_PRIVACY,
  SIP_VOCAB_REASON_PROTOCOL,
  SIP_VOCAB_SUBSC_STATE,
  SIP_VOCAB_SUBSC_REASON,
  SIP_VOCAB_SUBSC_PARAM,
  SIP_VOCAB_TRANSPORT,
  SIP_VOCAB_URI_SCHEME,
  SIP_VOCAB_URI_PARAM,
  SIP_VOCAB_VIA_PARAM,
  SIP_VOCAB_TAG_PARAM,
  SIP_VOCAB_CONTACT_PARAM,
  SIP_VOCAB_CALL_INFO_PARAM,
  SIP_VOCAB_COUNT
};

const SipVocabEntry* SipVocabName(int32_t kind, int32_t value);  // null outside the table
int32_t SipVocabLookup(int32_t kind, KerStrSlice text);          // -1 when absent
uint32_t SipVocabCount(int32_t kind);

// Case-insensitive order over the shorter length, the shorter text first: the order of every table.
int SipVocabCompare(const char* a, uint32_t aLen, const char* b, uint32_t bLen);
// Whether two texts of n bytes each are equal under SipVocabCompare: the look-ups' compare, which
// tests the bytes as they stand first (a header or parameter name mostly comes in the table's own
// case) and folds only a byte that differs.
inline int SipVocabEqual(const char* a, const char* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    char la = char(a[i] | 0x20);
    if (la != char(b[i] | 0x20) || la < 'a' || la > 'z') return 0;
  }
  return 1;
}
// A hash of text that two texts equal under SipVocabCompare share (for the tables' hash indexes):
// the length and the first, middle and last bytes with the case bit set, mixed. The tables' words
// mostly differ there; a look-up compares the whole text anyway, and hashing every byte cost more
// than the binary search it replaced.
inline uint32_t SipVocabHash(const char* text, uint32_t len) {
  if (len == 0) return 0;
  uint32_t h = len ^ uint32_t(uint8_t(text[0] | 0x20)) << 8 ^ uint32_t(uint8_t(text[len / 2] | 0x20)) << 16 ^
               uint32_t(uint8_t(text[len - 1] | 0x20)) << 24;
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  return h;
}

int32_t SipStatusByCodeText(KerStrSlice digits);  // -1 unless exactly a code of the table
// The code's own entry, else its class: below 100 and 700 up BAD_REQUEST, then TRYING, OK,
// MULTIPLE_CHOICES, BAD_REQUEST, SERVER_INTERNAL_ERROR, BUSY_EVERYWHERE.
int32_t SipStatusFromCode(int32_t code);
// These require a value inside the table (0-47, methods 0-13); callers check first.
const char* SipStatusCodeText(int32_t status);
const char* SipStatusReasonText(int32_t status);
int32_t SipStatusCodeValue(int32_t status);
const char* SipMethodText(int32_t method);
