// Generic statement texts derived from the descriptors, and their caches.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "zrlib/db/db/DbArena.h"
#include "zrlib/db/db/DbSchema.h"

namespace {

// The descriptors below take their offsets and row size from these structs, so a field and its
// column must change together: an int32_t goes with DB_COL_INTEGER and length 4, an int64_t with
// DB_COL_BIGINT and 8. For a char* field the column length, such as 64, is not the size of the
// pointer.
struct OwnerRec {
  int32_t Id;
  char* Name;
};
struct ItemRec {
  int32_t Id;
  int32_t Owner;
  char* Name;
  int32_t Node;
  int32_t Sched;
};
struct LogRec {
  int64_t Id;
  char* Text;
};

const DbColumn kOwnerCols[] = {
    {DB_COL_INTEGER, "ID", offsetof(OwnerRec, Id), 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY, -1},
    {DB_COL_VARCHAR, "NAME", offsetof(OwnerRec, Name), 64, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
};
extern const DbTable kOwner;
const DbTable kOwner = {"OWNER", 0, 0, 0, sizeof(OwnerRec), &kOwnerCols[0], nullptr, nullptr, nullptr, 0,
                        nullptr, 2, kOwnerCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};

const DbColumn kItemCols[] = {
    {DB_COL_INTEGER, "ID", offsetof(ItemRec, Id), 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY, -1},
    {DB_COL_INTEGER, "OWNER", offsetof(ItemRec, Owner), 4, nullptr, nullptr, 0, DB_KIND_REFERENCE, -1},
    {DB_COL_VARCHAR, "NAME", offsetof(ItemRec, Name), 64, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_INTEGER, "NODE", offsetof(ItemRec, Node), 4, nullptr, nullptr, 0, DB_KIND_NODE, -1},
    {DB_COL_INTEGER, "SCHED", offsetof(ItemRec, Sched), 4, nullptr, nullptr, 0, DB_KIND_TIME_CONDITION, -1},
};
// The two arrays pair up by index: ITEM.OWNER refers to OWNER.ID. The "referenced" statement takes
// its join condition main.ID=r0.OWNER from this pair.
const DbColumn* const kItemFkCols[] = {&kItemCols[1]};
const DbColumn* const kOwnerKeyCols[] = {&kOwnerCols[0]};
const DbForeignKey kItemFks[] = {{1, kItemFkCols, &kOwner, kOwnerKeyCols, 1}};
// After the row size come pointers to the key, time condition and node columns. They must point
// into kItemCols, since the node filter and the scheduler join are built from NODE and SCHED.
// OWNER and LOG leave the last two null and get neither.
const DbTable kItem = {"ITEM", 0, 0, 0, sizeof(ItemRec), &kItemCols[0], &kItemCols[4], &kItemCols[3], nullptr, 0,
                       nullptr, 5, kItemCols, 1, kItemFks, 0, nullptr, 0, nullptr, {}};

const DbColumn kLogCols[] = {
    {DB_COL_BIGINT, "ID", offsetof(LogRec, Id), 8, nullptr, nullptr, 0, DB_KIND_KEY, -1},
    {DB_COL_VARCHAR, "TEXT", offsetof(LogRec, Text), 200, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
};
const DbTable kLog = {"LOG", 0, 0, 0, sizeof(LogRec), &kLogCols[0], nullptr, nullptr, nullptr, 0,
                      nullptr, 2, kLogCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};

// No count is passed with this list, so the closing nullptr marks its end.
const DbTable* const kTables[] = {&kOwner, &kItem, &kLog, nullptr};

// Order matters here: the values of a call bind to the first parameters, and the remaining ones
// become sort keys. A parameter with 0 in its fifth field is left out of the sort, as OWNER is
// when no value is given.
const DbCursorParam kItemParams[] = {
    {"OWNER", DB_KIND_REFERENCE, DB_COL_INTEGER, 4, 0, 0},
    {"NAME", DB_KIND_VALUE, DB_COL_VARCHAR, 64, 3, 0},
    {"SCHED", DB_KIND_TIME_CONDITION, DB_COL_INTEGER, 4, 2, 0},
};
const DbCursor kItemByOwner = {"ITEM_BY_OWNER", &kItem, "ID", nullptr, 0, 3, kItemParams, {}};
const DbCursorParam kLogParams[] = {{"TEXT", DB_KIND_VALUE, DB_COL_VARCHAR, 200, 0, 0}};
// The filter text is copied as it stands, in parentheses, and its $2 is not renumbered. With a
// null order column the rows are still sorted by the key, ID.
const DbCursor kLogByText = {"LOG_BY_TEXT", &kLog, nullptr, "ID>$2", 2, 1, kLogParams, {}};

// The descriptors are file-scope constants whose caches outlive a test. TearDown therefore empties
// them, so that texts built for one catalog are not met by the next test.
class SchemaTest : public ::testing::Test {
 protected:
  DbArena arena_;
  DbArena* previous_ = nullptr;
  DbCatalog catalog_;
  void SetUp() override {
    DbArenaInit(&arena_);
    previous_ = DbArenaBind(&arena_);
    DbCatalogInit(&catalog_, "public", kTables);
    // The node number is written into the texts as a literal, so it has to be set before the first
    // text is built and cached.
    catalog_.NodeId = 7;
  }
  void TearDown() override {
    DbCatalogFreeCaches(&catalog_);
    // The earlier binding comes back before the reset, so the bound arena is not one that has just
    // been emptied.
    DbArenaBind(previous_);
    DbArenaReset(&arena_);
  }
};

TEST_F(SchemaTest, CursorSelectWithOneValueOrdersByTheRestThenTheOrderColumn) {
  int32_t owner = 3;
  const void* values[] = {&owner};
  // The limit takes the placeholder after the last bound value: one value uses $1, so the limit is
  // $2.
  EXPECT_STREQ(DbCursorSelectText(&catalog_, &kItemByOwner, 1, values, 0, DB_SELECT),
               "select * from public.ITEM where OWNER=$1 and NODE=7 order by lower(NAME) asc,SCHED desc,"
               "ID asc limit $2");
}

TEST_F(SchemaTest, NullReferenceIsWrittenAsIsNullAndIsNotCached) {
  // For a reference column -1 stands for NULL.
  int32_t owner = -1;
  const void* values[] = {&owner};
  const char* text = DbCursorSelectText(&catalog_, &kItemByOwner, 1, values, 0, DB_SELECT_COUNT);
  EXPECT_STREQ(text, "select count(*) from public.ITEM where OWNER is null  and NODE=7");
  const char* select = DbCursorSelectText(&catalog_, &kItemByOwner, 1, values, 0, DB_SELECT);
  EXPECT_NE(std::string(select).find(" limit $1"), std::string::npos);  // no placeholder for the NULL
  int32_t real = 4;
  const void* realValues[] = {&real};
  // The value count is 1 again, but the text must now say OWNER=$1. Had the "is null" text been
  // cached for that count, this call would wrongly get it.
  const char* cached = DbCursorSelectText(&catalog_, &kItemByOwner, 1, realValues, 0, DB_SELECT);
  EXPECT_NE(select, cached);
  // This compares addresses, not characters: the same pointer shows that the second call was
  // served from the cache.
  EXPECT_EQ(cached, DbCursorSelectText(&catalog_, &kItemByOwner, 1, realValues, 0, DB_SELECT));
}

TEST_F(SchemaTest, JoinedSelectWithoutValuesStillHasWhereBeforeTheActiveFilter) {
  std::string text = DbCursorSelectText(&catalog_, &kItemByOwner, 0, nullptr, 1, DB_SELECT);
  // Finding the text at position 0 with rfind is a "starts with" check, so the remainder of the
  // active filter is left open. With the join every column is qualified by schema and table.
  EXPECT_EQ(text.rfind("select public.ITEM.* from public.ITEM left join public.DB_ITF_SCHEDULERS on "
                       "(public.ITEM.SCHED=public.DB_ITF_SCHEDULERS.Id) where public.ITEM.NODE=7 and "
                       "(public.DB_ITF_SCHEDULERS.Started is null or (",
                       0),
            0u);
  EXPECT_NE(text.find("order by lower(public.ITEM.NAME) asc"), std::string::npos);
  // A table without a time condition is never joined.
  EXPECT_STREQ(DbCursorSelectText(&catalog_, &kLogByText, 0, nullptr, 1, DB_SELECT),
               "select * from public.LOG where (ID>$2) order by ID asc limit $1");
}

TEST_F(SchemaTest, MoreValuesThanParametersGiveNoText) {
  int32_t v = 1;
  // Four values against the three parameters of kItemByOwner.
  const void* values[] = {&v, &v, &v, &v};
  EXPECT_EQ(DbCursorSelectText(&catalog_, &kItemByOwner, 4, values, 0, DB_SELECT), nullptr);
}

// NODE is written as the literal 7 and uses up no placeholder, which is why SCHED gets $3 in the
// full insert. ID is generated, so it is left out of the column list and handed back by
// "returning". In the update two values are set, and the key follows as $3.
TEST_F(SchemaTest, NodeColumnRestrictsEveryStatementAndIsFilledOnInsert) {
  // All the texts are fetched while the array is initialised and compared only afterwards, so each
  // must stay valid while the later ones are built.
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  } cases[] = {
      {"by key", DbTableSelectByKeyText(&catalog_, &kItem, 1),
       "select * from public.ITEM where ID=$1 and NODE=7 order by ID for update  limit $2"},
      {"all", DbTableSelectAllText(&catalog_, &kItem, 0, DB_SELECT),
       "select * from public.ITEM where NODE=7 order by ID limit $1"},
      {"count", DbTableSelectAllText(&catalog_, &kItem, 0, DB_SELECT_COUNT),
       "select count(*) from public.ITEM where NODE=7"},
      {"delete by key", DbTableDeleteByKeyText(&catalog_, &kItem), "delete from public.ITEM where ID=$1 and NODE=7"},
      {"delete all", DbTableDeleteAllText(&catalog_, &kItem), "delete from public.ITEM where NODE=7"},
      {"update by key", DbCursorUpdateText(&catalog_, &kItemByOwner, 2, 0),
       "update public.ITEM set OWNER=$1,NAME=$2 where ID=$3 and NODE=7"},
      {"insert", DbTableInsertText(&catalog_, &kItem),
       "insert into public.ITEM (OWNER,NAME,NODE,SCHED) values ($1,$2,7,$3) returning ID"},
      {"insert params", DbCursorInsertText(&catalog_, &kItemByOwner, 2, 1),
       "insert into public.ITEM (OWNER,NAME,NODE) values ($1,$2,7) on conflict do nothing  returning ID"},
      {"insert defaults", DbTableInsertDefaultText(&catalog_, &kItem),
       "insert into public.ITEM (NODE) values (7)  returning ID"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.text, c.expected) << c.name;
}

// ID of LOG is not flagged as generated, so the full insert writes it as $1 and returns nothing.
// The defaults insert does end in "returning ID". LOG has no node column to fill, hence "default
// values" in place of a column list.
TEST_F(SchemaTest, TableWithoutGeneratedColumnsHasNoReturning) {
  EXPECT_STREQ(DbTableInsertText(&catalog_, &kLog), "insert into public.LOG (ID,TEXT) values ($1,$2)");
  EXPECT_STREQ(DbTableInsertDefaultText(&catalog_, &kLog), "insert into public.LOG default values  returning ID");
}

TEST_F(SchemaTest, ReferencedByTextJoinsEveryReferencingTableOnce) {
  EXPECT_STREQ(DbTableReferencedText(&catalog_, &kOwner),
               "select main.ID from public.OWNER as main  left join public.ITEM as r0 on (main.ID=r0.OWNER) "
               "where main.ID=$1 and (r0.OWNER is not null) limit 1");
  // No foreign key points to LOG, so there is no text. The second call must give the same answer
  // with the cache already in place.
  EXPECT_EQ(DbTableReferencedText(&catalog_, &kLog), nullptr);
  EXPECT_EQ(DbTableReferencedText(&catalog_, &kLog), nullptr);
  EXPECT_EQ(kLog.Cache.load() != nullptr, true);
}

// One cursor text and one table text are built, so both kinds of cache are covered. The cursor is
// not listed in kTables, yet its cache must be emptied too. TearDown frees again, so a repeated
// call has to be harmless.
TEST_F(SchemaTest, FreeingTheCachesForgetsEveryText) {
  DbCursorSelectText(&catalog_, &kItemByOwner, 0, nullptr, 0, DB_SELECT);
  DbTableSelectByKeyText(&catalog_, &kLog, 0);
  DbCatalogFreeCaches(&catalog_);
  EXPECT_EQ(kItemByOwner.Cache.load(), nullptr);
  EXPECT_EQ(kLog.Cache.load(), nullptr);
}

}  // namespace
