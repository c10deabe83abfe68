#include "qov/common/QovVersion.h"

#include <cstring>

#include "zrlib/core/kernel/KerStr.h"

namespace {

// Reads the digit run at pos into value. followed: the run must be followed by a character. The
// index after the run, or -1 for an empty run, an overflow or a missing following character.
int32_t ReadNumber(const char* text, uint32_t length, uint32_t pos, bool followed, int32_t* value) {
  uint32_t end = pos;
  while (end < length && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == pos) return -1;
  if (followed && end >= length) return -1;
  int32_t v;
  if (KerStrSliceParseInt(KerStrSliceOf(text + pos, end - pos), 0, &v) < 0) return -1;
  *value = v;
  return int32_t(end);
}

}  // namespace

int32_t QovParseVersion3(const char* text, int32_t length, QovVersion* version) {
  *version = {-1, -1, -1};
  if (!text) return -1;
  uint32_t len = length < 0 ? uint32_t(strlen(text)) : uint32_t(length);
  int32_t at = ReadNumber(text, len, 0, true, &version->Major);
  if (at < 0) return -1;
  at = ReadNumber(text, len, uint32_t(at) + 1, true, &version->Minor);
  if (at < 0) return -1;
  return ReadNumber(text, len, uint32_t(at) + 1, false, &version->Patch);
}

int32_t QovParseVersionLoose(const char* text, QovVersion* version) {
  *version = {-1, -1, -1};
  if (!text) return -1;
  uint32_t len = uint32_t(strlen(text));
  int32_t skipped;
  int32_t at = ReadNumber(text, len, 0, true, &version->Major);
  if (at >= 0) at = ReadNumber(text, len, uint32_t(at) + 1, true, &skipped);
  if (at >= 0) at = ReadNumber(text, len, uint32_t(at) + 1, true, &skipped);
  if (at >= 0) at = ReadNumber(text, len, uint32_t(at) + 1, true, &version->Minor);
  if (at >= 0) at = ReadNumber(text, len, uint32_t(at) + 1, false, &version->Patch);
  if (at >= 0) return at;
  return QovParseVersion3(text, int32_t(len), version);
}
