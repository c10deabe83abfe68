/*
 * Each conversion here is a switch on the column's type code, so a new type needs a case in the
 * writer, the parser, the record comparison and the default comparison alike. DbSqlAppendValue and
 * DbColumnParse mirror each other: both treat -1 in a signed integer reference column as NULL. The
 * text parsers below them serve result rows and the database's default texts, so both are read by
 * the same rules. Variable-length values are copied into the caller's pool or into DbModAlloc
 * memory, and the record keeps only the pointer. The sole data kept between calls is the constant
 * type table.
 */
#include "zrlib/db/db/DbValue.h"

#include <strings.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/db/db/DbArena.h"

// DbColumnDefaultMatches indexes this table directly by type code, so an entry has to stand at the
// position of its code. Two record forms can share one database type: bytea serves BYTEA and
// IMAGE, bigint serves BIGINT and UINT32, so the database name alone does not tell how a field is
// laid out.
const DbTypeDesc g_DbTypeDescs[DB_COL_TYPE_COUNT] = {
    {DB_COL_SMALLINT, "smallint", 1, "smallserial", 0, 0},
    {DB_COL_INTEGER, "integer", 1, "serial", 0, 0},
    {DB_COL_BIGINT, "bigint", 1, "bigserial", 0, 0},
    {DB_COL_BOOLEAN, "boolean", 0, nullptr, 0, 0},
    {DB_COL_REAL, "real", 0, nullptr, 0, 0},
    {DB_COL_DOUBLE, "double precision", 0, nullptr, 0, 0},
    {DB_COL_VARCHAR, "character varying", 0, nullptr, 1, 1},
    {DB_COL_BYTEA, "bytea", 0, nullptr, 0, 1},
    {DB_COL_IMAGE, "bytea", 0, nullptr, 0, 1},
    {DB_COL_UINT32, "bigint", 0, nullptr, 0, 0},
    {DB_COL_TIMESTAMP, "timestamp without time zone", 2, "current_timestamp", 0, 1},
    {DB_COL_TSRANGE, "tsrange", 0, nullptr, 0, 1},
    {DB_COL_DATE, "date", 2, "current_date", 0, 1},
    {DB_COL_DATERANGE, "daterange", 0, nullptr, 0, 1},
    {DB_COL_JSONB, "jsonb", 0, nullptr, 0, 1},
    {DB_COL_UUID, "uuid", 2, "uuid_generate_zrlib()", 0, 1},
};

// Places each descriptor by its own code, not by its position. The pointers refer to the static
// table, so there is nothing to free.
void DbTypeTableInit(const DbTypeDesc* types[DB_COL_TYPE_COUNT]) {
  for (const DbTypeDesc& d : g_DbTypeDescs) types[d.Code] = &d;
}

namespace {

// Copies through memcpy because a field is reached by a byte offset into an untyped record; this
// works at any alignment and avoids type-punned access.
template <class T>
T Load(const void* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void Store(void* p, T v) {
  memcpy(p, &v, sizeof v);
}

// The kinds whose integer columns use -1 in the record to stand for NULL.
bool IsReference(int32_t kind) {
  return kind == DB_KIND_REFERENCE || kind == DB_KIND_TIME_CONDITION;
}

bool IsDateType(int32_t type) {
  return type == DB_COL_DATE || type == DB_COL_DATERANGE;
}

// Gives -1 for any other character, the string terminator included, which is what ends the
// decoding loops.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "\x" prefix: a backslash first, or "x"/"X" second.
bool HexPrefix(const char* text) {
  return text && text[0] && (text[0] == '\\' || text[1] == 'x' || text[1] == 'X');
}

// Needed grows even when the request does not fit, so after a row it holds the full demand. The
// bound is strict: with Cap 100 and Used 60, a request of 39 bytes goes into the pool and one of
// 40 goes to DbModAlloc. Pool pointers get no alignment, which suits the characters and raw bytes
// stored here.
void* PoolAlloc(DbStringPool* pool, uint32_t n) {
  if (pool) {
    pool->Needed += n;
    if (pool->Buffer && pool->Used + n < pool->Cap) {
      void* p = pool->Buffer + pool->Used;
      pool->Used += n;
      return p;
    }
  }
  return DbModAlloc(n);
}

// from_chars ignores the locale but accepts neither leading spaces nor a plus sign, so those are
// skipped first. When nothing can be converted, value keeps its initial 0.
double ParseDouble(const char* text) {
  double value = 0;
  const char* end = text + strlen(text);
  while (text < end && (*text == ' ' || *text == '+')) ++text;
  std::from_chars(text, end, value);
  return value;
}

const char* SkipToDigit(const char* p) {
  while (*p && !(*p >= '0' && *p <= '9')) ++p;
  return p;
}
const char* SkipDigits(const char* p) {
  while (*p >= '0' && *p <= '9') ++p;
  return p;
}

// Compares calendar days, so two stamps of the same day match whatever their time of day.
bool SameDate(uint64_t a, uint64_t b) {
  KER_S_TIME ta{}, tb{};
  KerTimeFromFiletime(a, &ta);
  KerTimeFromFiletime(b, &tb);
  return ta.Year == tb.Year && ta.Month == tb.Month && ta.Day == tb.Day;
}

// Widens to 64 bits with the signedness of the field, so a UINT32 of 4294967295 stays positive and
// does not turn into -1.
int64_t IntegerField(const DbColumn* c, const void* field) {
  switch (c->Type) {
    case DB_COL_SMALLINT:
      return Load<int16_t>(field);
    case DB_COL_INTEGER:
    case DB_COL_BOOLEAN:
      return Load<int32_t>(field);
    case DB_COL_UINT32:
      return Load<uint32_t>(field);
    default:
      return Load<int64_t>(field);
  }
}

}  // namespace

// Accumulates unsigned so that the lowest value works without signed overflow: "-2147483648" gives
// 2147483648, and its unsigned negation is the bit pattern of INT32_MIN. At most ten digits are
// read; null or a text without a leading digit gives 0.
int32_t DbParseInt32(const char* text) {
  if (!text) return 0;
  bool negative = *text == '-';
  if (negative) ++text;
  uint32_t value = 0;
  for (int i = 0; i < 10 && *text >= '0' && *text <= '9'; ++i, ++text) value = value * 10 + uint32_t(*text - '0');
  return negative ? int32_t(0u - value) : int32_t(value);
}

int64_t DbParseInt64(const char* text) {
  if (!text) return 0;
  bool negative = *text == '-';
  if (negative) ++text;
  uint64_t value = 0;
  // Nineteen digits are enough for both ends of the signed 64-bit range, and the unsigned sum of
  // nineteen digits cannot overflow.
  for (int i = 0; i < 19 && *text >= '0' && *text <= '9'; ++i, ++text) value = value * 10 + uint64_t(*text - '0');
  return negative ? int64_t(0 - value) : int64_t(value);
}

// With a null buffer the size argument is ignored and derived from the text: "\x0aff" has four
// digits and yields the two bytes 0a and ff. Without a prefix the buffer comes back untouched with
// length 0, so a null buffer stays null.
uint8_t* DbParseHexBytes(const char* text, uint8_t* buffer, uint32_t size, uint32_t* length, DbStringPool* pool) {
  *length = 0;
  if (!HexPrefix(text)) return buffer;
  const char* digits = text + 2;
  if (!buffer) {
    uint32_t n = 0;
    while (HexValue(digits[n]) >= 0) ++n;
    // Two digits make a byte, so an odd last digit is dropped. No digits at all means no
    // allocation and a null result.
    size = n / 2;
    if (size == 0) return nullptr;
    buffer = static_cast<uint8_t*>(PoolAlloc(pool, size));
  }
  uint32_t written = 0;
  for (; written < size; ++written) {
    int hi = HexValue(digits[2 * written]);
    // The second digit is read only after a valid first one, so decoding never steps past the
    // terminator.
    int lo = hi < 0 ? -1 : HexValue(digits[2 * written + 1]);
    if (lo < 0) break;
    buffer[written] = uint8_t(hi << 4 | lo);
  }
  *length = written;
  return buffer;
}

// Picks out up to three or six digit groups in the order year, month, day, hour, minute, second;
// whatever stands between them is only a separator, and text after the last group is ignored.
// Missing groups count as 0. The result is in 100-nanosecond units since 1601, with 0 for null or
// empty text.
uint64_t DbParseTimestamp(const char* text, int dateOnly) {
  if (!text || !*text) return 0;
  int32_t parts[6] = {0, 0, 0, 0, 0, 0};
  const char* p = text;
  int count = dateOnly ? 3 : 6;
  uint32_t micros = 0;
  for (int i = 0; i < count; ++i) {
    p = SkipToDigit(p);
    if (!*p) break;
    parts[i] = DbParseInt32(p);
    p = SkipDigits(p);
    if (i == 5 && *p == '.') {
      ++p;
      // The first fraction digit is worth 100000 microseconds, so ".5" gives 500000 and ".000001"
      // gives 1. Digits after the sixth are not read.
      uint32_t scale = 100000;
      for (int d = 0; d < 6 && *p >= '0' && *p <= '9'; ++d, ++p, scale /= 10) micros += uint32_t(*p - '0') * scale;
    }
  }
  KER_S_TIME t{};
  t.Year = uint16_t(parts[0]);
  t.Month = uint16_t(parts[1]);
  t.Day = uint16_t(parts[2]);
  // Shifts the modified Julian day so that 1601-01-01 becomes day 0. For 1970-01-01, day 40587
  // plus 94187 is 134774, which is 11644473600 seconds.
  int64_t days = int64_t(KerTimeToMjd(&t)) + 94187;
  int64_t seconds = days * 86400 + int64_t(parts[3]) * 3600 + int64_t(parts[4]) * 60 + parts[5];
  int64_t ticks = (seconds * 1000000 + micros) * 10;
  // Must come before the unsigned comparison below, where a time before 1601 would look huge and
  // be clamped to the maximum instead of 0.
  if (ticks < 0) return 0;
  return uint64_t(ticks) > DB_TIME_STAMP_MAX ? DB_TIME_STAMP_MAX : uint64_t(ticks);
}

// Builds the result in a local copy and assigns it only at the end, so a text that breaks off
// halfway leaves the range all zero. The same holds for PostgreSQL's "empty", which starts with
// neither bracket. For example, [2024-01-01,2024-02-01) gives an inclusive From and an exclusive
// To.
void DbParseRange(DBITF_S_TIME_STAMP_RANGE* range, const char* text, int dateOnly) {
  memset(range, 0, sizeof *range);
  if (!text) return;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  DBITF_S_TIME_STAMP_RANGE r{};
  if (*p == '(')
    r.FromType = DBITF_E_RANGE_TYPE_EXCLUSIVE;
  else if (*p == '[')
    r.FromType = DBITF_E_RANGE_TYPE_INCLUSIVE;
  else
    return;
  ++p;
  // Bounds containing a space arrive in double quotes, so quotes are skipped along with blanks.
  auto skip = [&]() {
    while (*p == ' ' || *p == '\t' || *p == '"') ++p;
  };
  skip();
  if (*p == ',') {
    // A missing lower bound overrides the bracket already read: "(,2024-02-01)" has no From,
    // whichever bracket opened it.
    r.FromType = DBITF_E_RANGE_TYPE_NONE;
  } else {
    r.From = DbParseTimestamp(p, dateOnly);
    p = strchr(p, ',');
    if (!p) return;
  }
  ++p;
  skip();
  if (*p == ')' || *p == ']') {
    r.ToType = DBITF_E_RANGE_TYPE_NONE;
  } else {
    r.To = DbParseTimestamp(p, dateOnly);
    // The upper bound's type is known only from the closing bracket, which is therefore searched
    // for after the time has been parsed.
    const char* close = strpbrk(p, ")]");
    if (!close) return;
    r.ToType = *close == ']' ? DBITF_E_RANGE_TYPE_INCLUSIVE : DBITF_E_RANGE_TYPE_EXCLUSIVE;
  }
  *range = r;
}

int DbSqlAppendValue(DbSql* sql, int32_t type, int32_t kind, uint32_t size, const void* value) {
  switch (type) {
    case DB_COL_SMALLINT:
    case DB_COL_INTEGER: {
      // Both widths are widened to 32 bits first, so a single -1 test covers them. In a column of
      // another kind, -1 is an ordinary number and is written as such.
      int32_t v = type == DB_COL_SMALLINT ? Load<int16_t>(value) : Load<int32_t>(value);
      if (IsReference(kind) && v == -1) {
        DbSqlMarkNull(sql);
        return 1;
      }
      DbSqlAppendInt(sql, v);
      return 0;
    }
    case DB_COL_BIGINT: {
      int64_t v = Load<int64_t>(value);
      if (IsReference(kind) && v == -1) {
        DbSqlMarkNull(sql);
        return 1;
      }
      DbSqlAppendInt64(sql, v);
      return 0;
    }
    case DB_COL_BOOLEAN:
      DbSqlAppend(sql, Load<int32_t>(value) ? "true" : "false");
      return 0;
    case DB_COL_REAL:
      DbSqlAppendFloat(sql, Load<float>(value));
      return 0;
    case DB_COL_DOUBLE:
      DbSqlAppendDouble(sql, Load<double>(value));
      return 0;
    case DB_COL_VARCHAR:
    case DB_COL_JSONB:
    case DB_COL_UUID:
      DbSqlAppend(sql, Load<const char*>(value));
      return 0;
    case DB_COL_BYTEA:
      DbSqlAppendHex(sql, value, size);
      return 0;
    case DB_COL_IMAGE: {
      auto image = Load<DBITF_S_IMAGE>(value);
      // A null data pointer is written with length 0, whatever Size says.
      DbSqlAppendHex(sql, image.pData, image.pData ? image.Size : 0);
      return 0;
    }
    case DB_COL_UINT32:
      // Goes through the 64-bit writer because the database column is bigint and values above
      // 2147483647 have to stay positive.
      DbSqlAppendInt64(sql, Load<uint32_t>(value));
      return 0;
    case DB_COL_TIMESTAMP:
    case DB_COL_DATE:
      DbSqlAppendTimestamp(sql, Load<uint64_t>(value), type == DB_COL_DATE);
      return 0;
    case DB_COL_TSRANGE:
    case DB_COL_DATERANGE: {
      auto range = Load<DBITF_S_TIME_STAMP_RANGE>(value);
      DbSqlAppendRange(sql, &range, type == DB_COL_DATERANGE);
      return 0;
    }
    default:
      return 0;
  }
}

// Fills one field of the record from a result text, where a null text stands for NULL. Strings and
// images are copied, so the record does not depend on the lifetime of the text.
void DbColumnParse(const char* text, const DbColumn* column, void* record, DbStringPool* pool) {
  void* field = static_cast<uint8_t*>(record) + column->Offset;
  switch (column->Type) {
    case DB_COL_SMALLINT:
    case DB_COL_INTEGER:
    case DB_COL_BIGINT:
    case DB_COL_UINT32: {
      int64_t v;
      if (text && *text)
        v = column->Type == DB_COL_BIGINT || column->Type == DB_COL_UINT32 ? DbParseInt64(text) : DbParseInt32(text);
      else
        v = IsReference(column->Kind) ? -1 : 0;
      if (column->Type == DB_COL_SMALLINT)
        Store(field, int16_t(v));
      else if (column->Type == DB_COL_BIGINT)
        Store(field, v);
      else
        Store(field, int32_t(v));
      break;
    }
    case DB_COL_BOOLEAN:
      Store(field, int32_t(text && (text[0] == 't' || text[0] == 'T')));
      break;
    case DB_COL_REAL:
      // NULL is stored as all bits set, which is a NaN and so distinct from every ordinary number,
      // 0 included. DOUBLE does the same with 64 bits.
      if (text)
        Store(field, float(ParseDouble(text)));
      else
        Store(field, uint32_t(0xFFFFFFFFu));
      break;
    case DB_COL_DOUBLE:
      if (text)
        Store(field, ParseDouble(text));
      else
        Store(field, ~uint64_t(0));
      break;
    case DB_COL_VARCHAR:
    case DB_COL_JSONB:
    case DB_COL_UUID: {
      char* copy = nullptr;
      // NULL becomes a null pointer, while an empty string becomes a one-byte copy, so the two
      // remain distinguishable in the record.
      if (text) {
        uint32_t n = uint32_t(strlen(text)) + 1;
        copy = static_cast<char*>(PoolAlloc(pool, n));
        memcpy(copy, text, n);
      }
      Store(field, copy);
      break;
    }
    case DB_COL_BYTEA: {
      // The decoder writes only the bytes present in the text, so clearing first zero-fills the
      // rest of a fixed-size block and clears it entirely for NULL.
      memset(field, 0, column->Size);
      uint32_t length = 0;
      if (HexPrefix(text)) DbParseHexBytes(text, static_cast<uint8_t*>(field), column->Size, &length, nullptr);
      break;
    }
    case DB_COL_IMAGE: {
      DBITF_S_IMAGE image{0, nullptr};
      uint32_t length = 0;
      uint8_t* data = DbParseHexBytes(text, nullptr, 0, &length, pool);
      // A NULL and an empty "\x" both end up as size 0 with a null pointer.
      if (data && length) {
        image.pData = data;
        image.Size = length;
      }
      Store(field, image);
      break;
    }
    case DB_COL_TIMESTAMP:
    case DB_COL_DATE:
      Store(field, DbParseTimestamp(text, column->Type == DB_COL_DATE));
      break;
    case DB_COL_TSRANGE:
    case DB_COL_DATERANGE: {
      DBITF_S_TIME_STAMP_RANGE range;
      DbParseRange(&range, text, column->Type == DB_COL_DATERANGE);
      Store(field, range);
      break;
    }
    default:
      break;
  }
}

// Database texts carry microseconds, which are 10 units here, so a stamp with a finer part cannot
// come back exactly. A difference of up to 9 units is equal: 12345 matches 12340, but 12350 does
// not match 12340. A null b never matches.
int DbTimeEqual(uint64_t a, const uint64_t* b, int dateOnly) {
  if (!b) return 0;
  if (dateOnly) return SameDate(a, *b);
  uint64_t d = a > *b ? a - *b : *b - a;
  return d <= 9;
}

// Bound types must agree exactly. The time of an open end is not compared, since it carries no
// meaning there.
int DbRangeEqual(const DBITF_S_TIME_STAMP_RANGE* a, const DBITF_S_TIME_STAMP_RANGE* b, int dateOnly) {
  if (!b) return 0;
  if (a->FromType != b->FromType || a->ToType != b->ToType) return 0;
  if (a->FromType != DBITF_E_RANGE_TYPE_NONE && !DbTimeEqual(a->From, &b->From, dateOnly)) return 0;
  if (a->ToType != DBITF_E_RANGE_TYPE_NONE && !DbTimeEqual(a->To, &b->To, dateOnly)) return 0;
  return 1;
}

// Both arguments are whole records of the same layout; the column's offset selects the field in
// each.
int DbColumnValuesEqual(const DbColumn* column, const void* a, const void* b) {
  const void* fa = static_cast<const uint8_t*>(a) + column->Offset;
  const void* fb = static_cast<const uint8_t*>(b) + column->Offset;
  switch (column->Type) {
    case DB_COL_REAL:
      return Load<float>(fa) == Load<float>(fb);
    case DB_COL_DOUBLE:
      return Load<double>(fa) == Load<double>(fb);
    case DB_COL_VARCHAR:
    case DB_COL_JSONB:
    case DB_COL_UUID: {
      auto ta = Load<const char*>(fa);
      auto tb = Load<const char*>(fb);
      // Null equals only null, so a null string and an empty one count as different.
      if (!ta || !tb) return ta == tb;
      return column->Type == DB_COL_VARCHAR ? strcmp(ta, tb) == 0 : strcasecmp(ta, tb) == 0;
    }
    case DB_COL_BYTEA:
      return memcmp(fa, fb, column->Size) == 0;
    case DB_COL_IMAGE: {
      auto ia = Load<DBITF_S_IMAGE>(fa);
      auto ib = Load<DBITF_S_IMAGE>(fb);
      if (ia.Size != ib.Size) return 0;
      // Two empty images are equal even if their pointers differ. With a size above 0, both
      // pointers must be present before the bytes are compared.
      return ia.Size == 0 || (ia.pData && ib.pData && memcmp(ia.pData, ib.pData, ia.Size) == 0);
    }
    case DB_COL_TIMESTAMP:
    case DB_COL_DATE: {
      uint64_t tb = Load<uint64_t>(fb);
      return DbTimeEqual(Load<uint64_t>(fa), &tb, column->Type == DB_COL_DATE);
    }
    case DB_COL_TSRANGE:
    case DB_COL_DATERANGE: {
      auto ra = Load<DBITF_S_TIME_STAMP_RANGE>(fa);
      auto rb = Load<DBITF_S_TIME_STAMP_RANGE>(fb);
      return DbRangeEqual(&ra, &rb, IsDateType(column->Type));
    }
    default:
      return IntegerField(column, fa) == IntegerField(column, fb);
  }
}

// Returns 1 when the described default and the database's default text agree. The catalog's
// descriptor is preferred; without one, the masked code selects an entry of the static table.
int DbColumnDefaultMatches(const DbCatalog* catalog, const DbColumn* column, const char* dbDefault) {
  const DbTypeDesc* type = catalog && column->Type >= 0 && column->Type < DB_COL_TYPE_COUNT
                               ? catalog->Types[column->Type]
                               : &g_DbTypeDescs[column->Type & 15];
  if (!type) type = &g_DbTypeDescs[column->Type & 15];
  // In mode 2 the database generates the value from an expression, so the texts themselves are
  // compared, ignoring case, as with "current_date". Mode 1 types continue with the value
  // comparison below.
  if ((column->Flags & DB_COLUMN_F_GENERATED) && type->GeneratedMode == 2) {
    if (!type->GeneratedText || !dbDefault) return !type->GeneratedText && !dbDefault;
    return strcasecmp(type->GeneratedText, dbDefault) == 0;
  }
  const void* d = column->Default;
  bool none = !d;
  if (d && IsReference(column->Kind) &&
      (column->Type == DB_COL_SMALLINT || column->Type == DB_COL_INTEGER || column->Type == DB_COL_BIGINT)) {
    int64_t v = column->Type == DB_COL_SMALLINT ? Load<int16_t>(d)
                : column->Type == DB_COL_INTEGER ? Load<int32_t>(d)
                                                 : Load<int64_t>(d);
    // A reference column described with default -1 has NULL as its default, which the database
    // reports as no default at all.
    none = v == -1;
  }
  // If either side lacks a default, they match only when both do. Past this line both d and
  // dbDefault are non-null.
  if (none || !dbDefault) return none && !dbDefault;
  switch (column->Type) {
    case DB_COL_SMALLINT:
      return Load<int16_t>(d) == DbParseInt32(dbDefault);
    case DB_COL_INTEGER:
      return Load<int32_t>(d) == DbParseInt32(dbDefault);
    case DB_COL_BIGINT:
      return Load<int64_t>(d) == DbParseInt64(dbDefault);
    case DB_COL_UINT32:
      // The 32-bit parser suffices here: it accumulates ten digits unsigned, so "4294967295"
      // passes through int32_t as -1 and the cast restores it.
      return Load<uint32_t>(d) == uint32_t(DbParseInt32(dbDefault));
    case DB_COL_BOOLEAN:
      // Any nonzero field counts as true, and only the first letter of the database text is looked
      // at.
      return (Load<int32_t>(d) != 0) == (dbDefault[0] == 't' || dbDefault[0] == 'T');
    case DB_COL_REAL:
      return Load<float>(d) == float(ParseDouble(dbDefault));
    case DB_COL_DOUBLE:
      return Load<double>(d) == ParseDouble(dbDefault);
    case DB_COL_VARCHAR:
      return strcmp(Load<const char*>(d) ? Load<const char*>(d) : "", dbDefault) == 0;
    case DB_COL_JSONB:
      // For JSON only the presence of a default on both sides is checked, not its content.
      return 1;
    case DB_COL_UUID:
      return strcasecmp(Load<const char*>(d) ? Load<const char*>(d) : "", dbDefault) == 0;
    case DB_COL_BYTEA: {
      // The zeroed block makes a short default compare as zero-padded: "\x01" matches a 4-byte
      // column holding 01 00 00 00.
      uint8_t block[256] = {};
      uint32_t n = column->Size < sizeof block ? column->Size : uint32_t(sizeof block);
      uint32_t length = 0;
      DbParseHexBytes(dbDefault, block, n, &length, nullptr);
      return memcmp(block, d, n) == 0;
    }
    case DB_COL_IMAGE: {
      auto image = Load<DBITF_S_IMAGE>(d);
      uint32_t length = 0;
      uint8_t* data = DbParseHexBytes(dbDefault, nullptr, 0, &length, nullptr);
      // Equal lengths are required first; a length of 0 then matches without memcmp, as data is
      // null in that case.
      return length == image.Size && (length == 0 || memcmp(data, image.pData, length) == 0);
    }
    case DB_COL_TIMESTAMP:
    case DB_COL_DATE: {
      uint64_t parsed = DbParseTimestamp(dbDefault, column->Type == DB_COL_DATE);
      return DbTimeEqual(Load<uint64_t>(d), &parsed, column->Type == DB_COL_DATE);
    }
    case DB_COL_TSRANGE:
    case DB_COL_DATERANGE: {
      DBITF_S_TIME_STAMP_RANGE parsed;
      DbParseRange(&parsed, dbDefault, IsDateType(column->Type));
      auto described = Load<DBITF_S_TIME_STAMP_RANGE>(d);
      return DbRangeEqual(&described, &parsed, IsDateType(column->Type));
    }
    default:
      return 0;
  }
}
