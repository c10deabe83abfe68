// The SQL text builder: numbers, segments, indentation, time stamps, ranges and growth.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "zrlib/db/db/DbArena.h"
#include "zrlib/db/db/DbSchema.h"

namespace {

// A microsecond is 10 of these ticks, so kSample + 50 lies five microseconds after the sample.
constexpr uint64_t kTicksPerSecond = 10000000;
// 2024-03-05 06:07:08 UTC in 100-ns ticks since 1601.
constexpr uint64_t kSample = (13354092428ULL) * kTicksPerSecond;

// The builder starts in the buffer inside stack_ and takes further memory from the bound arena, so
// the arena is bound before any test appends text.
class SqlTest : public ::testing::Test {
 protected:
  DbArena arena_;
  DbArena* previous_ = nullptr;
  DbCatalog catalog_;
  DbSqlStack stack_;
  DbSql* sql_ = &stack_.Sql;
  void SetUp() override {
    DbArenaInit(&arena_);
    previous_ = DbArenaBind(&arena_);
    DbCatalogInit(&catalog_, "Public", nullptr);
    DbSqlStackInit(&stack_, &catalog_);
  }
  void TearDown() override {
    DbArenaBind(previous_);
    DbArenaReset(&arena_);
  }
  // The length comes from Len, not from the first NUL, so separators between segments would be
  // kept. The two arguments may be evaluated in either order, so terminating must not change Len.
  std::string Text() { return std::string(DbSqlTerminate(sql_), sql_->Len); }
};

// The smallest value of each width has no positive counterpart in its type, so code that negates
// first would overflow on it.
TEST_F(SqlTest, IntegersAreWrittenInFullIncludingTheExtremes) {
  struct Case {
    int64_t value;
    bool wide;
    const char* text;
  } cases[] = {
      {-2147483648LL, false, "-2147483648"}, {-1, false, "-1"}, {0, false, "0"}, {9, false, "9"},
      {10, false, "10"}, {99, false, "99"}, {100, false, "100"}, {2147483647, false, "2147483647"},
      {INT64_MIN, true, "-9223372036854775808"}, {INT64_MAX, true, "9223372036854775807"},
  };
  for (const Case& c : cases) {
    DbSqlReset(sql_);
    if (c.wide)
      DbSqlAppendInt64(sql_, c.value);
    else
      DbSqlAppendInt(sql_, int32_t(c.value));
    EXPECT_EQ(Text(), c.text);
  }
}

// Tabs are written right after each newline, even the last one. Lowering the indent therefore has
// to take back one tab already in the text, so that the next line starts at the new level.
TEST_F(SqlTest, NewlinesAreIndentedAndIndentDownRemovesOneTrailingTab) {
  sql_->Indent = 2;
  DbSqlAppend(sql_, "a\nb\n");
  EXPECT_EQ(Text(), "a\n\t\tb\n\t\t");
  DbSqlIndentDown(sql_);
  EXPECT_EQ(Text(), "a\n\t\tb\n\t");
  EXPECT_EQ(sql_->Indent, 1u);
}

TEST_F(SqlTest, SegmentsAreSeparatedByOneNulAndNullSegmentsGiveNullValues) {
  DbSqlNewSegment(sql_);
  DbSqlAppend(sql_, "one");
  EXPECT_EQ(sql_->Len, 3u);  // the first segment writes no separator
  DbSqlNewSegment(sql_);
  DbSqlAppend(sql_, nullptr);
  DbSqlNewSegment(sql_);
  DbSqlAppendInt(sql_, 3);
  ASSERT_EQ(sql_->SegCount, 3u);
  EXPECT_EQ(sql_->Offsets[0], 0u);
  EXPECT_EQ(sql_->Offsets[1], DB_SQL_NULL_SEGMENT);
  // "one" fills 0 to 2, and the separators opening the second and third segments sit at 3 and 4,
  // so the third starts at 5. The null segment adds no characters.
  EXPECT_EQ(sql_->Offsets[2], 5u);
  // Offsets stay valid when the text moves to a larger buffer; the pointers are made from them
  // only here.
  const char* const* values = DbSqlSegmentArray(sql_);
  EXPECT_STREQ(values[0], "one");
  EXPECT_EQ(values[1], nullptr);
  EXPECT_STREQ(values[2], "3");
}

TEST_F(SqlTest, TimestampsAreWrittenWithSixFractionDigitsAndClamped) {
  struct Case {
    const char* name;
    uint64_t ticks;
    int dateOnly;
    const char* text;
  } cases[] = {
      {"zero without segment", 0, 0, "1601/01/01 00:00:00"},
      {"zero date", 0, 1, "1601/01/01"},
      {"five microseconds", kSample + 50, 0, "2024/3/5 6:07:08.000005"},
      {"date only", kSample + 50, 1, "2024/3/5"},
      {"far beyond 9999", ~uint64_t(0), 0, "9999/1/1 0:00:00.000000"},
      // Half a microsecond below the next second rounds up into it.
      {"carry into the second", kSample + kTicksPerSecond - 4, 0, "2024/3/5 6:07:09.000000"},
      {"carry into the day", kSample + 64372 * kTicksPerSecond - 3, 0, "2024/3/6 0:00:00.000000"},
  };
  for (const Case& c : cases) {
    DbSqlReset(sql_);
    DbSqlAppendTimestamp(sql_, c.ticks, c.dateOnly);
    EXPECT_EQ(Text(), c.text) << c.name;
  }
}

// The same zero outside a segment is written as a date in 1601; only an open segment turns it into
// NULL.
TEST_F(SqlTest, ZeroTimestampInASegmentMakesTheParameterNull) {
  DbSqlNewSegment(sql_);
  DbSqlAppendTimestamp(sql_, 0, 0);
  EXPECT_EQ(DbSqlSegmentArray(sql_)[0], nullptr);
}

TEST_F(SqlTest, RangesWriteTheirBracketsAndBounds) {
  DBITF_S_TIME_STAMP_RANGE range{DBITF_E_RANGE_TYPE_INCLUSIVE, kSample, DBITF_E_RANGE_TYPE_EXCLUSIVE,
                                 kSample + kTicksPerSecond};
  DbSqlAppendRange(sql_, &range, 0);
  EXPECT_EQ(Text(), "[2024/3/5 6:07:08.000000,2024/3/5 6:07:09.000000)");
  DbSqlReset(sql_);
  // The bound type decides, not the stamp: these zeros are left out instead of appearing as 1601
  // dates, and an open side gets a round bracket.
  DBITF_S_TIME_STAMP_RANGE open{DBITF_E_RANGE_TYPE_NONE, 0, DBITF_E_RANGE_TYPE_NONE, 0};
  DbSqlAppendRange(sql_, &open, 1);
  EXPECT_EQ(Text(), "(,)");
}

TEST_F(SqlTest, FloatsAreShortestRoundTripTextWhateverTheLocale) {
  const char* previous = setlocale(LC_NUMERIC, nullptr);
  // A later setlocale call may overwrite the string it returned before, so the name is copied
  // first.
  std::string saved = previous ? previous : "C";
  setlocale(LC_NUMERIC, "de_DE.UTF-8");  // a decimal comma where the locale exists
  DbSqlAppendDouble(sql_, 0.1);
  DbSqlPutChar(sql_, ' ');
  DbSqlAppendDouble(sql_, 123456789.123456789);
  DbSqlPutChar(sql_, ' ');
  // Widened to double, 1.1f would need more digits (1.10000002...), so the float must be shortened
  // at its own precision.
  DbSqlAppendFloat(sql_, 1.1f);
  setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(Text(), "0.1 123456789.12345679 1.1");
}

TEST_F(SqlTest, StackBuilderGrowsIntoTheRequestArenaKeepingItsText) {
  std::string expected;
  for (int i = 0; i < 120; ++i) {
    DbSqlAppend(sql_, "abcde");
    expected += "abcde";
  }
  // The 600 characters no longer fit the built-in buffer, so Text must now point elsewhere.
  EXPECT_NE(sql_->Text, stack_.Text);
  EXPECT_EQ(sql_->Flags & DB_SQL_F_HEAP_TEXT, 0u);  // arena memory: nothing to free
  EXPECT_EQ(Text(), expected);
  EXPECT_GE(sql_->Cap, 1000u);
}

TEST_F(SqlTest, HeapBuilderOwnsWhatItGrows) {
  DbSql* heap = DbSqlCreate(&catalog_, 0, 4);
  for (int i = 0; i < 60; ++i) {
    DbSqlNewSegment(heap);
    DbSqlAppendInt(heap, i);
  }
  EXPECT_TRUE(heap->Flags & DB_SQL_F_HEAP_TEXT);
  EXPECT_TRUE(heap->Flags & DB_SQL_F_HEAP_OFFSETS);
  EXPECT_STREQ(DbSqlSegmentArray(heap)[59], "59");
  // The pointer array is created by DbSqlSegmentArray, so its flag can be checked only after that
  // call.
  EXPECT_TRUE(heap->Flags & DB_SQL_F_HEAP_VALUES);
  DbSqlFree(heap);  // the sanitizer build checks that everything is returned
}

TEST_F(SqlTest, HexBytesAreUpperCaseWithPrefix) {
  // The leading zero byte shows that the length argument, not a terminator, ends the input.
  const uint8_t bytes[] = {0x00, 0xab, 0x7f};
  DbSqlAppendHex(sql_, bytes, sizeof bytes);
  EXPECT_EQ(Text(), "\\x00AB7F");
}

// SetUp names the schema "Public", so the capital has to be lowered here.
TEST_F(SqlTest, SchemaPrefixIsTheLowerCaseSchemaName) {
  DbSqlAppendSchema(sql_);
  EXPECT_EQ(Text(), "public.");
}

TEST(DbStrArenaTest, AnAllocationBeyondTheBlockOpensABlockOfItsSizePlus500) {
  DbStrArena arena;
  DbStrArenaInit(&arena);
  void* a = DbStrArenaAlloc(&arena, 600);
  // Initialisation already provides one block, too small for 600 bytes; the new one has 600 + 500
  // = 1100.
  EXPECT_EQ(arena.BlockCount, 2);
  EXPECT_EQ(arena.BlockSize, 1100);
  EXPECT_EQ(a, arena.Blocks[1]);
  // By the same rule each new block holds 1500 bytes, and the 500 left over cannot take the next
  // 1000, so every call opens another block.
  for (int i = 0; i < 120; ++i) DbStrArenaAlloc(&arena, 1000);  // grows the block table past 50
  EXPECT_GT(arena.TableCap, 50);
  DbStrArenaReset(&arena);
  // A reset keeps one block for reuse, so the arena must still be freed afterwards.
  EXPECT_EQ(arena.BlockCount, 1);
  DbStrArenaFree(&arena);
}

}  // namespace
