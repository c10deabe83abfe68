// Key, hash and compare helpers of the kernel containers (see KerContainers.h).
#include "zrlib/core/kernel/KerContainers.h"

#include <strings.h>

#include <cstring>

// Supplies the callbacks the containers use to get, hash and compare keys. Getter and comparer
// must agree on what a key pointer is: KerKeyFirst yields the pointer stored in the item,
// KerKeyItem the item's own address.
const void* KerKeyFirst(const void* item) {
  return *static_cast<const void* const*>(item);
}
const void* KerKeyItem(const void* item) {
  return item;
}

uint32_t KerHashStr(const void* key) {
  const char* text = static_cast<const char*>(key);
  // A null key hashes to 0, which suits KerCmpStrNull.
  if (!text) return 0;
  uint32_t h = 5381;
  // Bytes count as signed on every platform; "a" gives 5381 * 33 + 97 = 177670.
  for (; *text; ++text)
    h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*text)));
  return h;
}

uint32_t KerHashU16(const void* key) {
  uint16_t v;
  memcpy(&v, key, sizeof v);
  return v;
}

uint32_t KerHashPairSum(const void* key) {
  uint32_t v[2];
  memcpy(v, key, sizeof v);
  // The sum wraps and ignores order: (1, 2) and (2, 1) both give 3.
  return v[0] + v[1];
}

int KerCmpIntDiff(const void* a, const void* b) {
  int32_t x, y;
  memcpy(&x, a, 4);
  memcpy(&y, b, 4);
  return x < y ? -1 : (x > y ? 1 : 0);  // no subtraction: it overflows for distant values
}

int KerCmpU32(const void* a, const void* b) {
  uint32_t x, y;
  memcpy(&x, a, 4);
  memcpy(&y, b, 4);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int KerCmpU16Diff(const void* a, const void* b) {
  uint16_t x, y;
  memcpy(&x, a, 2);
  memcpy(&y, b, 2);
  // Both values fit in int, so this cannot overflow.
  return int(x) - int(y);
}

int KerCmpPointer(const void* a, const void* b) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int KerCmpStrCase(const void* a, const void* b) {
  return strcasecmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

int KerCmpStr(const void* a, const void* b) {
  int r = strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Null sorts before any string and equals null.
int KerCmpStrNull(const void* a, const void* b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  return KerCmpStr(a, b);
}
