/*
 * Copies, formats and converts text into buffers of a size the caller gives, and fills function
 * tables. The text functions write nothing when n is 0 and otherwise leave a terminating zero
 * inside the n bytes. KerOnceInit puts a flag in front of a table filler, so callers that come
 * after it pay for one atomic load and take no lock.
 */
#include "zrlib/core/util/KerText.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerContainers.h"

char* KerStrCopy(char* buffer, const char* text, size_t n) {
  if (n == 0) return buffer;
  strncpy(buffer, text ? text : "", n);
  buffer[n - 1] = 0;
  return buffer;
}

int KerStrFormat(char* buffer, size_t n, const char* format, ...) {
  if (n == 0) return 0;
  va_list args;
  va_start(args, format);
  int len = vsnprintf(buffer, n, format, args);
  va_end(args);
  if (len < 0) {
    buffer[0] = 0;
    return 0;
  }
  if (size_t(len) < n) return len;
  buffer[n - 1] = 0;
  return int(n - 1);
}

namespace {
// Length in bytes of the UTF-8 character starting at p (0 when malformed).
size_t Utf8CharLen(const unsigned char* p) {
  unsigned c = p[0];
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // Lead bytes 0xC0 and 0xC1 could only spell values below 0x80 in two bytes, and those above 0xF4
  // would start characters beyond U+10FFFF.
  if (len == 0 || (len == 2 && c < 0xC2) || (len == 4 && c > 0xF4)) return 0;
  // The terminating zero fails the continuation test, so a character cut off at the end of the
  // text is not read past it.
  for (size_t i = 1; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return len;
}
}  // namespace

void KerStrUtf8ToAnsi(char* output, size_t n, const char* text) {
  if (n == 0) return;
  output[0] = 0;
  if (!text) return;
  // The conversion goes through 260 wide characters: a longer text does not fit and gives nothing.
  constexpr size_t kWideMax = 259;
  auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t chars = 0, fitted = 0, at = 0;
  while (p[at]) {
    size_t len = Utf8CharLen(p + at);
    if (len == 0) return;
    if (++chars > kWideMax) return;
    // The walk goes on after the room runs out, because a malformed byte further on must still
    // give an empty output.
    if (at + len < n) fitted = at + len;
    at += len;
  }
  memcpy(output, text, fitted);
  output[fitted] = 0;
}

void KerOpsFill(void* table, size_t size, KerOpsFn fn) {
  auto* slots = static_cast<KerOpsFn*>(table);
  for (size_t i = 0; i < size / 8; ++i) slots[i] = fn;
}

void KerOnceInit(std::atomic<uint32_t>* flag, void (*init)(void* table), void* table) {
  if (flag->load(std::memory_order_acquire)) return;
  KerLockGuard guard;
  // Another thread may have filled the table while this one waited for the lock.
  if (!flag->load(std::memory_order_relaxed)) {
    init(table);
    flag->store(1, std::memory_order_release);
  }
}

intptr_t KerOpsReturnZero() {
  return 0;
}
intptr_t KerOpsReturnOne() {
  return 1;
}
intptr_t KerOpsReturnAllOnes() {
  return -1;
}

void KerRec20Clear(void* record) {
  memset(record, 0, 20);
}
