/*
 * Builds SQL statement text and NUL-separated parameter values in one growable buffer, and hands
 * out short strings from a separate block arena. Appending goes through a room check that may move
 * the text, so segments are kept as offsets and turned into pointers only when the parameter array
 * is requested. A parameter is started first, then its value is appended, and a null mark or
 * secret mark applies to the segment started last. Ownership flags record which buffers came from
 * the heap; initial and arena buffers are left alone when the builder is freed.
 */
#include "zrlib/db/db/DbSql.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/db/db/DbArena.h"
#include "zrlib/db/db/DbSchema.h"

namespace {

constexpr uint32_t kGrowStep = 500;
constexpr uint32_t kOffsetStep = 50;

void* Obtain(DbSql* sql, size_t n) {
  return (sql->Flags & DB_SQL_F_ARENA) ? DbModAlloc(n) : malloc(n);
}

// Makes room for n more characters and the terminating NUL.
void Room(DbSql* sql, uint32_t n) {
  if (sql->Len + n + 1 > sql->Cap) DbSqlGrow(sql, sql->Len + n + 1 - sql->Cap);
}

// Holds the two digits of each number from 0 to 99 at twice its value, so 42 is read from
// positions 84 and 85.
const char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void AppendUnsigned(DbSql* sql, uint64_t value) {
  if (value < 10) {
    DbSqlPutChar(sql, char('0' + value));
    DbSqlTerminate(sql);
    return;
  }
  // Counting the digits first lets the number be written backwards straight into its final place.
  // For 12345 there are 5 digits: the loop writes 45, then 23, and the remaining 1 is written
  // alone.
  uint32_t digits = 1;
  for (uint64_t v = value; v >= 10; v /= 10) ++digits;
  Room(sql, digits);
  char* end = sql->Text + sql->Len + digits;
  *end = 0;
  char* p = end;
  while (value >= 100) {
    uint64_t pair = value % 100;
    value /= 100;
    *--p = kPairs[pair * 2 + 1];
    *--p = kPairs[pair * 2];
  }
  if (value >= 10) {
    *--p = kPairs[value * 2 + 1];
    *--p = kPairs[value * 2];
  } else {
    *--p = char('0' + value);
  }
  sql->Len += digits;
}

void AppendTwoDigits(DbSql* sql, unsigned v) {
  DbSqlPutChar(sql, char('0' + v / 10));
  DbSqlPutChar(sql, char('0' + v % 10));
}

}  // namespace

// The builder points into the stack object itself, so that object must stay where it is, uncopied,
// while the builder is in use.
void DbSqlStackInit(DbSqlStack* stack, DbCatalog* catalog) {
  DbSql* sql = &stack->Sql;
  memset(sql, 0, sizeof *sql);
  sql->Catalog = catalog;
  sql->Cap = sizeof stack->Text;
  sql->Text = stack->Text;
  sql->Text[0] = 0;
  sql->Offsets = stack->Offsets;
  sql->OffCap = 50;
  sql->Values = stack->Values;
  sql->ValCap = 50;
  sql->Flags = DB_SQL_F_ARENA;
}

DbSql* DbSqlCreate(DbCatalog* catalog, int arena, uint32_t capacity) {
  // Even an empty builder needs one byte for the terminating NUL.
  if (capacity == 0) capacity = 1;
  size_t size = sizeof(DbSql) + capacity;
  auto* sql = static_cast<DbSql*>(arena ? DbModAlloc(size) : malloc(size));
  memset(sql, 0, sizeof *sql);
  sql->Catalog = catalog;
  sql->Cap = capacity;
  // The text lies directly behind the header in the same block, so it has no ownership flag and
  // goes away with the header.
  sql->Text = reinterpret_cast<char*>(sql + 1);
  sql->Text[0] = 0;
  sql->Flags = arena ? DB_SQL_F_ARENA : DB_SQL_F_HEAP_SELF;
  return sql;
}

// Keeps the current buffers and their capacities for the next use; pointers from an earlier
// segment array then refer to text that will be overwritten.
void DbSqlReset(DbSql* sql) {
  sql->Len = 0;
  sql->SegCount = 0;
  sql->Indent = 0;
  sql->SecretMask = 0;
  if (sql->Text) sql->Text[0] = 0;
}

void DbSqlFree(DbSql* sql) {
  if (!sql) return;
  if (sql->Flags & DB_SQL_F_HEAP_TEXT) free(sql->Text);
  if (sql->Flags & DB_SQL_F_HEAP_OFFSETS) free(sql->Offsets);
  if (sql->Flags & DB_SQL_F_HEAP_VALUES) free(sql->Values);
  // The header goes last because the flags tested above are stored in it.
  if (sql->Flags & DB_SQL_F_HEAP_SELF) free(sql);
}

void DbSqlGrow(DbSql* sql, uint32_t n) {
  // The argument is the shortfall, not the new size. With 498 of 500 bytes used, room for 10 more
  // characters is 9 short, and the capacity becomes 1000.
  uint32_t cap = sql->Cap + (n > kGrowStep ? n : kGrowStep);
  if (sql->Flags & DB_SQL_F_HEAP_TEXT) {
    sql->Text = static_cast<char*>(realloc(sql->Text, cap));
  } else {
    // An initial or arena buffer cannot be passed to realloc, so its content is copied out. Only a
    // heap copy gets the ownership flag, after which later growth takes the realloc branch.
    auto* text = static_cast<char*>(Obtain(sql, cap));
    memcpy(text, sql->Text, sql->Len + 1 <= sql->Cap ? sql->Len + 1 : sql->Cap);
    sql->Text = text;
    if (!(sql->Flags & DB_SQL_F_ARENA)) sql->Flags |= DB_SQL_F_HEAP_TEXT;
  }
  sql->Cap = cap;
}

void DbSqlPutChar(DbSql* sql, char c) {
  // A newline also brings the tabs of the current indentation, so room for them is reserved
  // together with it.
  uint32_t need = c == '\n' ? sql->Indent + 1 : 1;
  Room(sql, need);
  sql->Text[sql->Len++] = c;
  if (c == '\n')
    for (uint32_t i = 0; i < sql->Indent; ++i) sql->Text[sql->Len++] = '\t';
  sql->Text[sql->Len] = 0;
}

// Overwrites the offset of the current segment. Text already written for it stays in the buffer
// but is no longer reachable, and appending more does not undo the mark.
void DbSqlMarkNull(DbSql* sql) {
  if (sql->SegCount) sql->Offsets[sql->SegCount - 1] = DB_SQL_NULL_SEGMENT;
}

void DbSqlMarkSecret(DbSql* sql) {
  if (!sql->SegCount) return;
  uint32_t i = sql->SegCount - 1;
  sql->SecretMask |= uint64_t(1) << (i < 63 ? i : 63);
}

int DbSqlSegmentIsSecret(const DbSql* sql, uint32_t segment) {
  return int((sql->SecretMask >> (segment < 63 ? segment : 63)) & 1);
}

void* DbSqlAppend(DbSql* sql, const char* text) {
  if (!text) {
    DbSqlMarkNull(sql);
    return sql->SegCount ? sql->Offsets : nullptr;
  }
  // The text pointer is read after the append, which may have moved the buffer.
  return DbSqlAppendN(sql, text, SIZE_MAX), sql->Text;
}

void* DbSqlAppendN(DbSql* sql, const char* text, size_t n) {
  if (!text) {
    DbSqlMarkNull(sql);
    return sql->SegCount ? sql->Offsets : nullptr;
  }
  size_t len = strnlen(text, n);
  if (sql->Indent == 0 || !memchr(text, '\n', len)) {
    Room(sql, uint32_t(len));
    memcpy(sql->Text + sql->Len, text, len);
    sql->Len += uint32_t(len);
    sql->Text[sql->Len] = 0;
  } else {
    // Goes character by character so that each newline gets its tabs: at indent 2, "a", newline,
    // "b" puts two tabs before the "b".
    for (size_t i = 0; i < len; ++i) DbSqlPutChar(sql, text[i]);
  }
  DbSqlTerminate(sql);
  return sql->Text;
}

char* DbSqlTerminate(DbSql* sql) {
  Room(sql, 0);
  sql->Text[sql->Len] = 0;
  return sql->Text;
}

void DbSqlIndentDown(DbSql* sql) {
  if (sql->Indent == 0) return;
  --sql->Indent;
  // Takes back one tab already written by a preceding newline, so a closing word lands one level
  // further left.
  if (sql->Len && sql->Text[sql->Len - 1] == '\t') sql->Text[--sql->Len] = 0;
}

void DbSqlAppendSchema(DbSql* sql) {
  DbSqlAppend(sql, sql->Catalog ? sql->Catalog->SchemaName : "public");
  DbSqlPutChar(sql, '.');
}

char* DbSqlNewSegment(DbSql* sql) {
  if (!sql->Offsets) {
    sql->Offsets = static_cast<uint32_t*>(Obtain(sql, kOffsetStep * sizeof(uint32_t)));
    sql->OffCap = kOffsetStep;
    if (!(sql->Flags & DB_SQL_F_ARENA)) sql->Flags |= DB_SQL_F_HEAP_OFFSETS;
  } else if (sql->SegCount + 1 >= sql->OffCap + 1) {
    uint32_t cap = sql->OffCap + kOffsetStep;
    if (sql->Flags & DB_SQL_F_HEAP_OFFSETS) {
      sql->Offsets = static_cast<uint32_t*>(realloc(sql->Offsets, cap * sizeof(uint32_t)));
    } else {
      auto* offsets = static_cast<uint32_t*>(Obtain(sql, cap * sizeof(uint32_t)));
      memcpy(offsets, sql->Offsets, sql->SegCount * sizeof(uint32_t));
      sql->Offsets = offsets;
      if (!(sql->Flags & DB_SQL_F_ARENA)) sql->Flags |= DB_SQL_F_HEAP_OFFSETS;
    }
    sql->OffCap = cap;
  }
  if (sql->SegCount) {
    // Steps over a NUL that separates this segment from the previous one. Segments "42" and "abc"
    // in an empty builder get offsets 0 and 3.
    Room(sql, 1);
    sql->Text[sql->Len++] = 0;
  }
  DbSqlTerminate(sql);
  sql->Offsets[sql->SegCount++] = sql->Len;
  return sql->Text + sql->Len;
}

// Call this after the last append: the pointers refer to the current text buffer, and growth or a
// new segment makes the array out of date.
const char* const* DbSqlSegmentArray(DbSql* sql) {
  if (!sql->Values || sql->ValCap < sql->SegCount) {
    uint32_t cap = sql->SegCount > kOffsetStep ? sql->SegCount : kOffsetStep;
    if (sql->Values && sql->ValCap + kOffsetStep > cap) cap = sql->ValCap + kOffsetStep;
    if (sql->Flags & DB_SQL_F_HEAP_VALUES) {
      sql->Values = static_cast<const char**>(realloc(sql->Values, cap * sizeof(char*)));
    } else {
      sql->Values = static_cast<const char**>(Obtain(sql, cap * sizeof(char*)));
      if (!(sql->Flags & DB_SQL_F_ARENA)) sql->Flags |= DB_SQL_F_HEAP_VALUES;
    }
    sql->ValCap = cap;
  }
  for (uint32_t i = 0; i < sql->SegCount; ++i)
    sql->Values[i] = sql->Offsets[i] == DB_SQL_NULL_SEGMENT ? nullptr : sql->Text + sql->Offsets[i];
  return sql->Values;
}

void DbSqlAppendInt(DbSql* sql, int32_t value) {
  if (value < 0) {
    DbSqlPutChar(sql, '-');
    // Widening before the negation keeps the smallest 32-bit value from overflowing.
    AppendUnsigned(sql, uint64_t(-int64_t(value)));
  } else {
    AppendUnsigned(sql, uint64_t(value));
  }
}

void DbSqlAppendInt64(DbSql* sql, int64_t value) {
  if (value < 0) {
    DbSqlPutChar(sql, '-');
    // Unsigned subtraction gives the magnitude even for the smallest 64-bit value, whose signed
    // negation would overflow.
    AppendUnsigned(sql, uint64_t(0) - uint64_t(value));
  } else {
    AppendUnsigned(sql, uint64_t(value));
  }
}

void DbSqlAppendHex(DbSql* sql, const void* bytes, size_t count) {
  static const char kHex[] = "0123456789ABCDEF";
  // Reserves the prefix and two digits per byte at once, because the loop writes without further
  // checks. A byte 0x1F becomes "1F".
  Room(sql, uint32_t(2 * count + 10));
  sql->Text[sql->Len++] = '\\';
  sql->Text[sql->Len++] = 'x';
  auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    sql->Text[sql->Len++] = kHex[p[i] >> 4];
    sql->Text[sql->Len++] = kHex[p[i] & 15];
  }
  sql->Text[sql->Len] = 0;
}

void DbSqlAppendTimestamp(DbSql* sql, uint64_t ticks, int dateOnly) {
  if (ticks > DB_TIME_STAMP_MAX) ticks = DB_TIME_STAMP_MAX;
  // Zero stands for no time. A parameter can become NULL, but plain statement text has no segment
  // to mark, so the earliest date is written instead.
  if (ticks == 0) {
    if (sql->SegCount)
      DbSqlMarkNull(sql);
    else
      DbSqlAppend(sql, dateOnly ? "1601/01/01" : "1601/01/01 00:00:00");
    return;
  }
  // Round to the microsecond first, so that a remainder next to a full second carries into it.
  uint64_t micros = (ticks + 5) / 10;
  KER_S_TIME t{};
  // Only whole seconds are converted here; the fraction comes from the same rounded value. 9999996
  // ticks round to 1000000 microseconds, giving second 1 and fraction 000000.
  KerTimeFromFiletime((micros / 1000000) * 10000000, &t);
  DbSqlAppendInt(sql, t.Year);
  DbSqlPutChar(sql, '/');
  DbSqlAppendInt(sql, t.Month);
  DbSqlPutChar(sql, '/');
  DbSqlAppendInt(sql, t.Day);
  if (dateOnly) return;
  DbSqlPutChar(sql, ' ');
  DbSqlAppendInt(sql, t.Hour);
  DbSqlPutChar(sql, ':');
  AppendTwoDigits(sql, t.Minute);
  DbSqlPutChar(sql, ':');
  AppendTwoDigits(sql, t.Second);
  DbSqlPutChar(sql, '.');
  char fraction[8];
  snprintf(fraction, sizeof fraction, "%06u", unsigned(micros % 1000000));
  DbSqlAppend(sql, fraction);
}

void DbSqlAppendRange(DbSql* sql, const DBITF_S_TIME_STAMP_RANGE* range, int dateOnly) {
  // A bound of type NONE is open and is left empty, as in "[2024/3/5,)". A bound that exists but
  // has time zero makes the whole range parameter NULL.
  bool fromNull = range->FromType != DBITF_E_RANGE_TYPE_NONE && range->From == 0;
  bool toNull = range->ToType != DBITF_E_RANGE_TYPE_NONE && range->To == 0;
  if ((fromNull || toNull) && sql->SegCount) {
    DbSqlMarkNull(sql);
    return;
  }
  DbSqlPutChar(sql, range->FromType == DBITF_E_RANGE_TYPE_INCLUSIVE ? '[' : '(');
  if (range->FromType != DBITF_E_RANGE_TYPE_NONE) DbSqlAppendTimestamp(sql, range->From, dateOnly);
  DbSqlPutChar(sql, ',');
  if (range->ToType != DBITF_E_RANGE_TYPE_NONE) DbSqlAppendTimestamp(sql, range->To, dateOnly);
  DbSqlPutChar(sql, range->ToType == DBITF_E_RANGE_TYPE_INCLUSIVE ? ']' : ')');
}

void DbSqlAppendDouble(DbSql* sql, double value) {
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminating NUL, so the length must be passed on.
  DbSqlAppendN(sql, text, size_t(result.ptr - text));
}

void DbSqlAppendFloat(DbSql* sql, float value) {
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, value);
  DbSqlAppendN(sql, text, size_t(result.ptr - text));
}

void DbSqlAppendTableStar(DbSql* sql, const DbTable* table, int count) {
  DbSqlAppend(sql, "select ");
  if (count) DbSqlAppend(sql, "count(");
  DbSqlAppendSchema(sql);
  DbSqlAppend(sql, table->Name);
  DbSqlAppend(sql, count ? ".*) from " : ".* from ");
}

// Needs a table with a time condition column. The left join keeps rows without a matching
// scheduler; their scheduler columns are NULL, which the active filter accepts.
void DbSqlAppendSchedulerJoin(DbSql* sql, const DbTable* table) {
  DbSqlAppend(sql, " left join ");
  DbSqlAppendSchema(sql);
  DbSqlAppend(sql, "DB_ITF_SCHEDULERS on (");
  DbSqlAppendSchema(sql);
  DbSqlAppend(sql, table->Name);
  DbSqlPutChar(sql, '.');
  DbSqlAppend(sql, table->TimeCondition ? table->TimeCondition->Name : "");
  DbSqlPutChar(sql, '=');
  DbSqlAppendSchema(sql);
  DbSqlAppend(sql, "DB_ITF_SCHEDULERS.Id)");
}

void DbSqlAppendActiveFilter(DbSql* sql) {
  // The parts are cut where a schema prefix belongs. Together they accept a row with no Started
  // value, or one where Started and Negative differ.
  static const char* const kParts[] = {
      "DB_ITF_SCHEDULERS.Started is null or (", "DB_ITF_SCHEDULERS.Started=true and ",
      "DB_ITF_SCHEDULERS.Negative=false) or (", "DB_ITF_SCHEDULERS.Started=false and ",
      "DB_ITF_SCHEDULERS.Negative=true))"};
  DbSqlPutChar(sql, '(');
  for (const char* part : kParts) {
    DbSqlAppendSchema(sql);
    DbSqlAppend(sql, part);
  }
}

// ---- string arena ----

void DbStrArenaInit(DbStrArena* arena) {
  arena->Used = 0;
  arena->BlockSize = int32_t(kGrowStep);
  arena->BlockCount = 1;
  arena->TableCap = 50;
  arena->Blocks = static_cast<char**>(calloc(size_t(arena->TableCap), sizeof(char*)));
  arena->Blocks[0] = static_cast<char*>(malloc(kGrowStep));
}

void* DbStrArenaAlloc(DbStrArena* arena, int32_t n) {
  // BlockSize describes the newest block only. In a fresh 500-byte block a request for 499 fits,
  // while 500 opens a block of 1000 and abandons the rest of the old one.
  if (arena->Used + n >= arena->BlockSize) {
    if (arena->BlockCount == arena->TableCap) {
      arena->TableCap += 50;
      arena->Blocks = static_cast<char**>(realloc(arena->Blocks, size_t(arena->TableCap) * sizeof(char*)));
    }
    arena->BlockSize = n + int32_t(kGrowStep);
    arena->Blocks[arena->BlockCount++] = static_cast<char*>(malloc(size_t(arena->BlockSize)));
    arena->Used = 0;
  }
  char* p = arena->Blocks[arena->BlockCount - 1] + arena->Used;
  // Advances by exactly n without alignment, so the memory suits characters. Blocks never move,
  // and earlier strings stay valid until a reset or free.
  arena->Used += n;
  return p;
}

void DbStrArenaReset(DbStrArena* arena) {
  // The first block is kept and always has the initial size, which is why BlockSize can be set
  // back to it.
  for (int32_t i = 1; i < arena->BlockCount; ++i) free(arena->Blocks[i]);
  arena->Used = 0;
  arena->BlockSize = int32_t(kGrowStep);
  arena->BlockCount = 1;
}

void DbStrArenaFree(DbStrArena* arena) {
  for (int32_t i = 0; i < arena->BlockCount; ++i) free(arena->Blocks[i]);
  free(arena->Blocks);
  arena->Blocks = nullptr;
  arena->BlockCount = 0;
}
