// Name tables and number readers shared by the SDP parser and writer (internal to the module).
#pragma once

#include <strings.h>
#include <cstdint>
#include <cstring>

struct SdpName {
  const char* Text;
  int32_t Value;
};

// Binary search without regard to case over a table sorted that way; -1 when absent.
inline int32_t SdpNameLookup(const SdpName* table, uint32_t count, const char* s, uint32_t n) {
  int32_t lo = 0, hi = int32_t(count) - 1;
  while (lo <= hi) {
    int32_t mid = (lo + hi) / 2;
    const char* t = table[mid].Text;
    uint32_t tn = uint32_t(strlen(t));
    int c = strncasecmp(s, t, n < tn ? n : tn);
    if (c == 0) c = n < tn ? -1 : n > tn ? 1 : 0;
    if (c == 0) return table[mid].Value;
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return -1;
}

// The text of a value in a table (any order); null when absent.
inline const char* SdpNameOf(const SdpName* table, uint32_t count, int32_t value) {
  for (uint32_t i = 0; i < count; ++i)
    if (table[i].Value == value) return table[i].Text;
  return nullptr;
}

extern const SdpName kSdpMediaNames[6];
extern const SdpName kSdpProtocolNames[4];
extern const SdpName kSdpSuiteNames[12];
extern const SdpName kSdpCryptoParamNames[7];
extern const SdpName kSdpFecOrderNames[2];
extern const SdpName kSdpFbTypeNames[4];
extern const SdpName kSdpFbNackNames[3];
extern const SdpName kSdpFbCcmNames[4];
