// The payload parser of the change listener: which notifications are accepted and what they carry.
#include <gtest/gtest.h>

#include "zrlib/db/db/DbNotify.h"

namespace {

// `accepted` is compared for equality with the parser's return value, so it must be exactly 1 or
// 0.
struct ParseCase {
  const char* name;
  const char* payload;
  int accepted;
};

// The listening node is 7 in each parse: N of -1 or 7 passes and 8 is refused. N may also be left
// out, as the "J any scalar" row shows.
TEST(DbNotifyParseTest, AcceptsOnlyWellFormedNotificationsForThisNodeOrAll) {
  const ParseCase cases[] = {
      {"all keys", R"({"N":-1,"E":1,"T":"tab","C":0,"K":17,"I":0,"S":"","J":""})", 1},
      {"own node", R"({"N":7,"E":2,"T":"tab","K":1})", 1},
      {"J any scalar", R"({"E":2,"T":"tab","J":1.5})", 1},
      {"other node", R"({"N":8,"E":1,"T":"tab","K":1})", 0},
      {"event 0", R"({"N":-1,"E":0,"T":"tab","K":1})", 0},
      {"no event", R"({"N":-1,"T":"tab","K":1})", 0},
      {"two-letter key", R"({"E":1,"T":"tab","KK":1})", 0},
      {"unknown key", R"({"E":1,"T":"tab","X":1})", 0},
      {"S null", R"({"E":1,"T":"tab","S":null})", 0},
      {"J nested", R"({"E":1,"T":"tab","J":{"a":1}})", 0},
      {"K float", R"({"E":1,"T":"tab","K":1.5})", 0},
      {"C boolean", R"({"E":1,"T":"tab","C":true})", 0},
      {"empty table", R"({"E":1,"T":""})", 0},
      {"truncated", R"({"E":1,"T":"tab")", 0},
  };
  DbStrArena strings;
  DbStrArenaInit(&strings);
  for (const ParseCase& c : cases) {
    DbStrArenaReset(&strings);
    DbNotifyFields f;
    EXPECT_EQ(DbNotifyParse(c.payload, 7, &strings, &f), c.accepted) << c.name;
  }
  DbNotifyFields f;
  // The key is 2^33 + 1, so a parser that kept only 32 bits would deliver 1. The escaped quote in
  // S must arrive as a single character.
  ASSERT_EQ(DbNotifyParse(R"({"N":-1,"E":5,"T":"Tab","C":2,"K":8589934593,"I":-3,"S":"x\"y"})", 7, &strings, &f), 1);
  EXPECT_STREQ(f.Table, "Tab");
  EXPECT_EQ(f.Event, 5);
  EXPECT_EQ(f.Tc, 2);
  EXPECT_EQ(f.Key, 8589934593LL);
  EXPECT_EQ(f.IntPar, -3);
  EXPECT_STREQ(f.Text, "x\"y");
  // `f` still holds the text of the parse before, so a null Text below shows that the parser
  // clears the field and does not merely leave it alone.
  ASSERT_EQ(DbNotifyParse(R"({"N":-1,"E":1,"T":"t","S":""})", 7, &strings, &f), 1);
  EXPECT_EQ(f.Text, nullptr);  // an empty text is no text
  DbStrArenaFree(&strings);
}

}  // namespace
