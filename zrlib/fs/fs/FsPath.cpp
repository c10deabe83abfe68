/*
 * Vets path text and rewrites names and separators, keeping no state between calls. The check only
 * accepts or refuses, whereas the sanitiser replaces or cuts and reports no error. The check
 * splits at '/' alone, so FsPathSlashes belongs before it when '\' may occur.
 */
#include "zrlib/fs/fs/FsPath.h"

#include <algorithm>
#include <cstring>

FS_E_RESULT FsPathCheck(std::string_view path) {
  if (path.size() > FS_PATH_MAX) return FS_E_RESULT_INVALID_PATH;
  if (!path.empty() && path.front() == '/') return FS_E_RESULT_INVALID_PATH;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return FS_E_RESULT_INVALID_PATH;
  size_t start = 0;
  // Whole components are compared: "a/.." is refused at start 2, while "a..b" passes.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return FS_E_RESULT_INVALID_PATH;
    start = end + 1;
  }
  return FS_E_RESULT_OK;
}

namespace {

// Length of the valid UTF-8 sequence at s (n bytes left), 0 when it is not one.
size_t Utf8SequenceLength(const unsigned char* s, size_t n) {
  unsigned char c = s[0];
  size_t len;
  uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0)
    len = 2, min = 0x80;
  else if ((c & 0xF0) == 0xE0)
    len = 3, min = 0x800;
  else if ((c & 0xF8) == 0xF0)
    len = 4, min = 0x10000;
  else
    return 0;
  if (len > n) return 0;
  uint32_t cp = c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // The minimum refuses overlong forms: C0 AF decodes to 0x2F, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

size_t FsNameSanitise(char* buffer, size_t size, const char* text, size_t length) {
  if (size == 0) return 0;
  size_t n = length < size - 1 ? length : size - 1;
  std::memcpy(buffer, text, n);
  auto* s = reinterpret_cast<unsigned char*>(buffer);
  size_t i = 0;
  while (i < n) {
    // Must precede strchr, which would also match the terminating zero.
    if (s[i] == 0) break;
    size_t len = Utf8SequenceLength(s + i, n - i);
    // With size 3, the bytes 61 C3 A9 give n = 2; the split C3 is dropped, leaving "a".
    if (len == 0) break;
    if (len == 1 && std::strchr("\"*/:<>?\\|", s[i]) != nullptr) s[i] = '!';
    i += len;
  }
  buffer[i] = 0;
  return i;
}

std::string FsPathSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string FsPathFolder(std::string path) {
  path = FsPathSlashes(std::move(path));
  // Empty stays empty, since "/" would make an appended name absolute.
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}
