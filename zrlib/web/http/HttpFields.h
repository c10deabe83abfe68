// Field writers shared by the parser and the value parsers of zrlib/web/http (internal to the module):
// a field header and a string field written straight into room a message already has.
#pragma once

#include <cstdint>
#include <cstring>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerStr.h"

// Up to seven bytes as the low bytes of a word, the rest zero, so that storing the word on this
// little-endian machine lays them out as they lie at p: two overlapping loads instead of a loop.
inline uint64_t HttpShortWord(const char* p, uint32_t n) {
  if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, p, 4);
    memcpy(&b, p + n - 4, 4);
    return a | uint64_t(b) << (8 * (n - 4));
  }
  if (n >= 2) {
    uint16_t a, b;
    memcpy(&a, p, 2);
    memcpy(&b, p + n - 2, 2);
    return a | uint64_t(b) << (8 * (n - 2));
  }
  return n ? uint64_t(static_cast<unsigned char>(p[0])) : 0;
}

// Fixed bytes go in as words: a memcpy or memset of a few dozen bytes may be expanded into a
// string instruction whose start-up costs more than the stores.
inline void HttpPutWord(uint8_t* at, uint64_t word) { memcpy(at, &word, 8); }
constexpr uint64_t HttpWordOf(int32_t low, int32_t high) { return uint32_t(low) | uint64_t(uint32_t(high)) << 32; }

// A field header at `at`; the position of the field's data.
[[gnu::always_inline]] inline uint8_t* HttpPutHeader(uint8_t* at, int32_t id, uint32_t len) {
  auto* h = reinterpret_cast<TIEHeader*>(at);
  h->Type = id;
  h->Len = int32_t(len);
  return at + 8;
}

// A string field with its NUL and padding zeroed (KerIePadded(text.len + 1) bytes); the position
// after it.
[[gnu::always_inline]] inline uint8_t* HttpPutText(uint8_t* at, int32_t id, KerStrSlice text) {
  HttpPutHeader(at, id, text.len + 1);
  if (text.len < 8) {
    uint64_t word = HttpShortWord(text.ptr, text.len);
    memcpy(at + 8, &word, 8);
    return at + 16;
  }
  uint32_t padded = KerIePadded(text.len + 1);
  memset(at + padded - 8, 0, 8);  // the NUL and the padding lie in the field's last word
  memcpy(at + 8, text.ptr, text.len);
  return at + padded;
}
