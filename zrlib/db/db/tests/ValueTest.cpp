// The column value codec: parameter texts, parsing result texts, equality and defaults.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "zrlib/db/db/DbArena.h"
#include "zrlib/db/db/DbValue.h"

namespace {

// Timestamps here count 100-nanosecond ticks from 1601, so one second is 10,000,000 ticks and one
// microsecond is 10.
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kSample = 13354092428ULL * kTicksPerSecond;  // 2024-03-05 06:07:08
// Takes off the 22028 seconds of 06:07:08, leaving 2024-03-05 00:00:00, the value expected
// wherever a timestamp is read as a date.
constexpr uint64_t kSampleMidnight = kSample - (6 * 3600 + 7 * 60 + 8) * kTicksPerSecond;

// One field per storage shape the codec handles. Columns reach the fields by offsetof and an
// explicit size, so a changed field type needs the matching size changed in the tests too.
struct Rec {
  int16_t Small;
  int32_t Ref;
  int64_t Big;
  int32_t Flag;
  float Real;
  double Dbl;
  char* Text;
  uint8_t Block[4];
  DBITF_S_IMAGE Image;
  uint32_t Unsigned;
  uint64_t Stamp;
  DBITF_S_TIME_STAMP_RANGE Range;
};

// Builds a column with no default and no flags; tests that need either set it on the returned
// copy.
DbColumn Col(int32_t type, uint32_t offset, uint32_t size, int32_t kind = DB_KIND_VALUE) {
  return DbColumn{type, "C", offset, size, nullptr, nullptr, 0, kind, -1};
}

// Gives each test its own bound arena and an empty statement, through which Param turns a value
// into its parameter text.
class ValueTest : public ::testing::Test {
 protected:
  DbArena arena_;
  DbArena* previous_ = nullptr;
  DbSqlStack stack_;
  DbSql* sql_ = &stack_.Sql;
  void SetUp() override {
    DbArenaInit(&arena_);
    // Binding hands back the arena that was bound before; it is kept so that TearDown can put it
    // back.
    previous_ = DbArenaBind(&arena_);
    DbSqlStackInit(&stack_, nullptr);
  }
  void TearDown() override {
    // The earlier arena is bound again first, so the one being reset is no longer the current one.
    DbArenaBind(previous_);
    DbArenaReset(&arena_);
  }
  // The parameter text of a value, or "NULL".
  std::string Param(int32_t type, int32_t kind, uint32_t size, const void* value) {
    // The result is read from segment 0, so text from an earlier call has to go before the new
    // segment is opened.
    DbSqlReset(sql_);
    DbSqlNewSegment(sql_);
    int isNull = DbSqlAppendValue(sql_, type, kind, size, value);
    const char* text = DbSqlSegmentArray(sql_)[0];
    if (isNull || !text) return "NULL";
    // The conversion to std::string copies the characters, so the result outlives the next reset
    // of the statement.
    return text;
  }
};

TEST_F(ValueTest, ReferenceMinusOneTravelsAsNullAndComesBackAsMinusOne) {
  Rec r{};
  r.Ref = -1;
  EXPECT_EQ(Param(DB_COL_INTEGER, DB_KIND_REFERENCE, 4, &r.Ref), "NULL");
  EXPECT_EQ(Param(DB_COL_INTEGER, DB_KIND_VALUE, 4, &r.Ref), "-1");
  DbColumn ref = Col(DB_COL_INTEGER, offsetof(Rec, Ref), 4, DB_KIND_REFERENCE);
  DbColumn plain = Col(DB_COL_BIGINT, offsetof(Rec, Big), 8);
  // Values other than the expected -1 and 0 are set first, so the checks pass only if parsing
  // really overwrites the fields.
  r.Ref = 5;
  r.Big = 9;
  DbColumnParse(nullptr, &ref, &r, nullptr);
  DbColumnParse("", &plain, &r, nullptr);
  EXPECT_EQ(r.Ref, -1);
  EXPECT_EQ(r.Big, 0);
}

TEST_F(ValueTest, EveryTypeReadsBackWhatItWrote) {
  Rec in{};
  in.Small = -12;
  in.Big = INT64_MIN;
  in.Flag = 1;
  in.Real = 0.1f;
  in.Dbl = 1.0 / 3.0;
  in.Text = const_cast<char*>("it's \"quoted\"");
  // The block holds a zero byte in the middle, so its length has to come from the column size and
  // not from a terminator.
  memcpy(in.Block, "\x01\xab\x00\xff", 4);
  uint8_t image[] = {9, 8, 7};
  in.Image = {3, image};
  // Lies above the signed 32-bit maximum of 2147483647, so reading it back as a signed integer
  // would not give the same value.
  in.Unsigned = 4000000000u;
  // 1234560 ticks are 123456 microseconds, a whole number, so six fractional digits carry the
  // value without loss.
  in.Stamp = kSample + 1234560;
  in.Range = {DBITF_E_RANGE_TYPE_INCLUSIVE, kSample, DBITF_E_RANGE_TYPE_EXCLUSIVE, kSample + kTicksPerSecond};
  struct Case {
    int32_t type;
    uint32_t offset;
    uint32_t size;
  } cases[] = {
      {DB_COL_SMALLINT, offsetof(Rec, Small), 2}, {DB_COL_BIGINT, offsetof(Rec, Big), 8},
      {DB_COL_BOOLEAN, offsetof(Rec, Flag), 4},   {DB_COL_REAL, offsetof(Rec, Real), 4},
      {DB_COL_DOUBLE, offsetof(Rec, Dbl), 8},     {DB_COL_VARCHAR, offsetof(Rec, Text), 64},
      {DB_COL_BYTEA, offsetof(Rec, Block), 4},    {DB_COL_IMAGE, offsetof(Rec, Image), 16},
      {DB_COL_UINT32, offsetof(Rec, Unsigned), 4}, {DB_COL_TIMESTAMP, offsetof(Rec, Stamp), 8},
      {DB_COL_TSRANGE, offsetof(Rec, Range), sizeof(DBITF_S_TIME_STAMP_RANGE)},
  };
  Rec out{};
  for (const Case& c : cases) {
    DbColumn column = Col(c.type, c.offset, c.size);
    std::string text = Param(c.type, DB_KIND_VALUE, c.size, reinterpret_cast<uint8_t*>(&in) + c.offset);
    // The database answers timestamps in its ISO form.
    if (c.type == DB_COL_TIMESTAMP || c.type == DB_COL_TSRANGE)
      for (char& ch : text)
        if (ch == '/') ch = '-';
    DbColumnParse(text.c_str(), &column, &out, nullptr);
    EXPECT_TRUE(DbColumnValuesEqual(&column, &in, &out)) << "type " << c.type << " text " << text;
  }
}

TEST_F(ValueTest, TimestampTextsReadAsTicksAndDatesAsMidnight) {
  // The fraction .123456 is 123456 microseconds, or 1234560 ticks, and .5 is 5000000 ticks. A last
  // argument of 1 drops the time of day.
  EXPECT_EQ(DbParseTimestamp("2024-03-05 06:07:08.123456", 0), kSample + 1234560);
  EXPECT_EQ(DbParseTimestamp("2024-03-05 06:07:08.5", 0), kSample + 5000000);
  EXPECT_EQ(DbParseTimestamp("2024-03-05 06:07:08.123456", 1), kSampleMidnight);
  EXPECT_EQ(DbParseTimestamp("", 0), 0u);
  EXPECT_EQ(DbParseTimestamp("12000-01-01 00:00:00", 0), DB_TIME_STAMP_MAX);
}

TEST_F(ValueTest, RangeTextsGiveBoundTypesOrAClearedRange) {
  struct Case {
    const char* name;
    const char* text;
    uint32_t fromType, toType;
    uint64_t from, to;
  } cases[] = {
      {"quoted bounds", "[\"2024-03-05 06:07:08\",\"2024-03-05 06:07:09\")", DBITF_E_RANGE_TYPE_INCLUSIVE,
       DBITF_E_RANGE_TYPE_EXCLUSIVE, kSample, kSample + kTicksPerSecond},
      {"open both", "(,)", DBITF_E_RANGE_TYPE_NONE, DBITF_E_RANGE_TYPE_NONE, 0, 0},
      {"no closing bracket", "[\"2024-03-05 06:07:08\",\"2024-03-05 06:07:09\"", 0, 0, 0, 0},
      {"no bracket", "2024-03-05,", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    DBITF_S_TIME_STAMP_RANGE r;
    // The fill makes every zero expected below something the parser must have written. A range
    // without its closing bracket is cleared completely, even though both its bounds are readable.
    memset(&r, 0x5a, sizeof r);
    DbParseRange(&r, c.text, 0);
    EXPECT_EQ(r.FromType, c.fromType) << c.name;
    EXPECT_EQ(r.ToType, c.toType) << c.name;
    EXPECT_EQ(r.From, c.from) << c.name;
    EXPECT_EQ(r.To, c.to) << c.name;
  }
}

TEST_F(ValueTest, HexDigitsReadTheSameInEitherCase) {
  Rec a{}, b{};
  DbColumn block = Col(DB_COL_BYTEA, offsetof(Rec, Block), 4);
  DbColumnParse("\\x01abcdef", &block, &a, nullptr);
  DbColumnParse("\\x01ABCDEF", &block, &b, nullptr);
  EXPECT_TRUE(DbColumnValuesEqual(&block, &a, &b));
  EXPECT_EQ(a.Block[1], 0xab);
  DbColumn image = Col(DB_COL_IMAGE, offsetof(Rec, Image), 16);
  // Text without the \x prefix gives an empty image, with size 0 and a null data pointer.
  DbColumnParse("not hex", &image, &a, nullptr);
  EXPECT_EQ(a.Image.Size, 0u);
  EXPECT_EQ(a.Image.pData, nullptr);
}

TEST_F(ValueTest, TimesWithinNineTicksAreEqual) {
  // PostgreSQL keeps timestamps to the microsecond, which is 10 ticks, so a smaller difference can
  // come from storage alone: 5 ticks still count as equal, 10 do not.
  uint64_t later5 = kSample + 5, later10 = kSample + 10;
  EXPECT_TRUE(DbTimeEqual(kSample, &later5, 0));
  EXPECT_FALSE(DbTimeEqual(kSample, &later10, 0));
  EXPECT_FALSE(DbTimeEqual(kSample, nullptr, 0));
  // With the date flag the 22028 seconds between kSample and midnight do not count, and the one
  // extra tick falls within the tolerance.
  uint64_t sameDay = kSampleMidnight + 1;
  EXPECT_TRUE(DbTimeEqual(kSample, &sameDay, 1));
}

TEST_F(ValueTest, TextEqualityHonoursNullsAndCaseRules) {
  Rec a{}, b{};
  DbColumn text = Col(DB_COL_VARCHAR, offsetof(Rec, Text), 64);
  // Both columns describe the same Text field, so only the column type decides whether case
  // matters: ABC and abc differ as varchar but match as UUID.
  DbColumn uuid = Col(DB_COL_UUID, offsetof(Rec, Text), 36);
  EXPECT_TRUE(DbColumnValuesEqual(&text, &a, &b));
  a.Text = const_cast<char*>("ABC");
  EXPECT_FALSE(DbColumnValuesEqual(&text, &a, &b));
  b.Text = const_cast<char*>("abc");
  EXPECT_FALSE(DbColumnValuesEqual(&text, &a, &b));
  EXPECT_TRUE(DbColumnValuesEqual(&uuid, &a, &b));
}

TEST_F(ValueTest, DefaultsMatchOnlyWhatTheDatabaseReports) {
  const DbTypeDesc* types[DB_COL_TYPE_COUNT] = {};
  DbTypeTableInit(types);
  DbCatalog catalog;
  DbCatalogInit(&catalog, "public", nullptr);
  // Copied after DbCatalogInit, so the catalog ends up with this type table whatever the
  // initialisation put there.
  memcpy(catalog.Types, types, sizeof types);
  // For each type index, a column without a default must match a database that reports none.
  for (int32_t type = 0; type < DB_COL_TYPE_COUNT; ++type) {
    DbColumn none = Col(type, 0, 8);
    EXPECT_TRUE(DbColumnDefaultMatches(&catalog, &none, nullptr)) << type;
  }
  int32_t five = 5, minusOne = -1;
  DbColumn withDefault = Col(DB_COL_INTEGER, 0, 4);
  withDefault.Default = &five;
  EXPECT_TRUE(DbColumnDefaultMatches(&catalog, &withDefault, "5"));
  EXPECT_FALSE(DbColumnDefaultMatches(&catalog, &withDefault, "6"));
  EXPECT_FALSE(DbColumnDefaultMatches(&catalog, &withDefault, nullptr));
  DbColumn reference = Col(DB_COL_INTEGER, 0, 4, DB_KIND_REFERENCE);
  reference.Default = &minusOne;  // -1 on a reference means no default
  EXPECT_TRUE(DbColumnDefaultMatches(&catalog, &reference, nullptr));
  DbColumn stamp = Col(DB_COL_TIMESTAMP, 0, 8);
  // A generated timestamp column has no Default value of its own; the flag is what lets it match
  // CURRENT_TIMESTAMP.
  stamp.Flags = DB_COLUMN_F_GENERATED;
  EXPECT_TRUE(DbColumnDefaultMatches(&catalog, &stamp, "CURRENT_TIMESTAMP"));
}

}  // namespace
