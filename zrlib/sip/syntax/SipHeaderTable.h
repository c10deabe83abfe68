// The SIP header table: one constant entry per known header (47, entry 0 for unknown headers),
// binding the name and compact form to the SIP_E_MSG_HF value, the field id that carries the header
// in a parsed message, and the routines that parse and write its value. Entries 1 to 46 are sorted by
// name without regard to case (Refer-To before Referred-By); beside them stand the compact forms in
// the same order and an index by SIP_E_MSG_HF value. Read-only: any thread may use it.
//
//   const SipHeaderDesc* d = SipHeaderDescByName(KerStrSliceOf("v", 1));  // Via, field 599
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/KerStr.h"
#include "zrlib/sip/syntax/SipSyntaxTypes.h"

struct BnfParser;
struct BnfTokenBuf;
struct SipWriter;
struct SipHeaderDesc;

// Appends the header's fields at the cursor's level of the message being parsed; a value it cannot
// take leaves nothing behind. The result is cleared by the caller.
typedef int (*SipHeaderParseFn)(BnfParser* p, BnfTokenBuf* value, const SipHeaderDesc* desc);
// Writes the value of one header field (the data of its field).
typedef void (*SipHeaderWriteFn)(SipWriter* w, void* ie, const SipHeaderDesc* desc);

struct SipHeaderDesc {
  uint32_t NameLen;
  const char* Name;
  const char* Compact;  // one letter, or ""
  uint32_t Hf;          // SIP_E_MSG_HF
  uint32_t IeId;
  SipHeaderWriteFn Write;
  SipHeaderParseFn Parse;  // null: the value is read past and dropped
};

constexpr uint32_t SIP_HEADER_COUNT = 47;

// One letter: the compact forms; longer: the names; both ignore case. Never null (entry 0).
const SipHeaderDesc* SipHeaderDescByName(KerStrSlice name);
const SipHeaderDesc* SipHeaderDescByIe(int32_t ieId);  // 555..602 but 566; else null
const SipHeaderDesc* SipHeaderDescByHf(int32_t hf);    // 1..46; else null
const SipHeaderDesc* SipHeaderTable();                 // the 47 entries in name order
