// Fuzz target: both version parsers and the device-model lookup on any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qov/common/QovDevModel.h"
#include "qov/common/QovVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy lets the sanitizer see any read past the given length.
  char* exact = static_cast<char*>(malloc(size ? size : 1));
  if (size) memcpy(exact, data, size);
  QovVersion v;
  int32_t r = QovParseVersion3(exact, int32_t(size), &v);
  if (r > int32_t(size)) abort();
  int32_t t = QovDevModelToType(exact, int32_t(size));
  if (t < 0 || t >= DRUMLT_E_QOV_DEV_TYPE_COUNT) abort();
  free(exact);
  std::string text(reinterpret_cast<const char*>(data), size);  // zero-terminated, may hold zeros
  r = QovParseVersionLoose(text.c_str(), &v);
  if (r > int32_t(text.size())) abort();
  QovParseVersion3(text.c_str(), -1, &v);
  QovDevModelToType(text.c_str(), -1);
  return 0;
}
