// The device-model table, sorted once from QovDevTypes.def into the order the binary search needs.
#include "qov/common/QovDevModel.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace {

struct DevTypeRow {
  int32_t Type;
  const char* Model;
  const char* Kind;
};

constexpr DevTypeRow kTypes[] = {
#define QOV_DEV_TYPE(type, model, kind) {type, model, kind},
#include "qov/common/QovDevTypes.def"
#undef QOV_DEV_TYPE
};
static_assert(std::size(kTypes) == DRUMLT_E_QOV_DEV_TYPE_COUNT, "one row per device type");
// QovDevTypeModel and QovDevTypeKind index kTypes by the type itself, so row i must hold type i; a
// misplaced row stops the build.
constexpr bool RowsInTypeOrder() {
  for (size_t i = 0; i < std::size(kTypes); ++i)
    if (kTypes[i].Type != int32_t(i)) return false;
  return true;
}
static_assert(RowsInTypeOrder(), "QovDevTypes.def lists the types in order");

struct ModelRow {
  uint32_t Length;
  const char* Name;
  int32_t Type;
};

// Case-insensitive order in which a name that is a prefix of another sorts first.
int CompareModel(const char* a, uint32_t aLen, const char* b, uint32_t bLen) {
  uint32_t n = std::min(aLen, bLen);
  for (uint32_t i = 0; i < n; ++i) {
    // tolower is undefined for negative values, which bytes above 0x7F would give where char is
    // signed; hence the cast.
    int ca = std::tolower(static_cast<unsigned char>(a[i]));
    int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
  }
  return aLen == bLen ? 0 : (aLen < bLen ? -1 : 1);
}

// Built by the first call and read-only afterwards; initialisation of a function-local static is
// thread-safe, so concurrent first callers wait for the finished table.
const std::array<ModelRow, std::size(kTypes)>& Models() {
  static const std::array<ModelRow, std::size(kTypes)> rows = [] {
    std::array<ModelRow, std::size(kTypes)> r{};
    for (size_t i = 0; i < r.size(); ++i)
      r[i] = {uint32_t(strlen(kTypes[i].Model)), kTypes[i].Model, kTypes[i].Type};
    // The lookup has to compare with the same CompareModel, or its binary search would miss rows.
    std::stable_sort(r.begin(), r.end(), [](const ModelRow& x, const ModelRow& y) {
      return CompareModel(x.Name, x.Length, y.Name, y.Length) < 0;
    });
    return r;
  }();
  return rows;
}

}  // namespace

int32_t QovDevModelToType(const char* name, int32_t length) {
  if (!name) return DRUMLT_E_QOV_DEV_TYPE_UNKNOWN;
  uint32_t len = length < 0 ? uint32_t(strlen(name)) : uint32_t(length);
  const auto& rows = Models();
  // The range still to search is lo up to but excluding hi: with 33 rows the first probe is 16, a
  // smaller name then probes 8 and a larger one 25; lo meeting hi means no match.
  size_t lo = 0, hi = rows.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = CompareModel(name, len, rows[mid].Name, rows[mid].Length);
    if (c == 0) return rows[mid].Type;
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return DRUMLT_E_QOV_DEV_TYPE_UNKNOWN;
}

const char* QovDevTypeModel(int32_t type) {
  return type >= 0 && type < int32_t(std::size(kTypes)) ? kTypes[type].Model : "";
}

const char* QovDevTypeKind(int32_t type) {
  return type >= 0 && type < int32_t(std::size(kTypes)) ? kTypes[type].Kind : "";
}
