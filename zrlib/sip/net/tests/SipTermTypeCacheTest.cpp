// The terminal-type table run in a block of its own: revision choice, default entry, the user-agent
// result cache and its bounds.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zrlib/sip/net/SipTermTypeCache.h"

namespace {

class TermTypes : public ::testing::Test {
 protected:
  std::unique_ptr<char[]> block_{new char[SipTermTypeCacheSize()]};
  SipTermTypeCache* c_ = nullptr;
  void SetUp() override {
    SipTermTypeCacheInit(block_.get(), nullptr);
    c_ = reinterpret_cast<SipTermTypeCache*>(block_.get());
  }
  void TearDown() override { SipTermTypeCacheStop(block_.get()); }

  int Store(int32_t id, const char* pattern, SIP_STACK_S_TERM_TYPE_REVISION rev, int32_t sha = 0) {
    SipTermTypeHead h{id, "type", 0};
    SIP_STACK_S_TERM_TYPE r{};
    r.Pattern = pattern;
    r.Revision = rev;
    r.Pars.DigestSha256 = sha;
    r.Pars.AppUaType = id;
    return SipTermTypeUpdate(c_, &h, &r);
  }
  int32_t Match(const std::string& ua) { return SipTermTypeMatch(c_, ua.c_str(), nullptr); }
  uint64_t Reports() { return SipTermTypeReportCount(c_); }
};

TEST_F(TermTypes, TheHighestRevisionNotAboveThePeersVersionWins) {
  const char* p = "Phone/([0-9]+)\\.([0-9]+)(?:\\.([0-9]+))?";
  ASSERT_EQ(1, Store(1, p, {1, 2, 0}));
  ASSERT_EQ(1, Store(2, p, {1, 10, 0}));
  ASSERT_EQ(1, Store(3, p, {3, 0, 0}));
  struct Row {
    const char* name;
    const char* ua;
    int32_t id;
  } rows[] = {
      {"between the two", "Phone/1.5", 1},
      {"minor compared as a number", "Phone/1.10.0", 2},
      {"an absent patch reads below 0", "Phone/1.10", 1},
      {"above both", "Phone/2.0", 2},
      {"equal to the highest", "Phone/3.0.0", 3},
      {"below every revision", "Phone/1.1", -1},
  };
  for (const Row& r : rows) EXPECT_EQ(r.id, Match(r.ua)) << r.name;
}

TEST_F(TermTypes, APatternWithoutVersionGroupsOnlyTakesRevisionsBelowZero) {
  ASSERT_EQ(1, Store(1, "Softphone", {0, 0, 0}));
  EXPECT_EQ(-1, Match("Softphone 7"));
  ASSERT_EQ(1, Store(2, "Softphone", {-1, -1, -1}));
  EXPECT_EQ(2, Match("Softphone 8"));
  // Anchored at the start of the text; a version group that is absent reads as -1.
  EXPECT_EQ(-1, Match("My Softphone"));
}

TEST_F(TermTypes, WithoutAMatchTheDefaultEntryAnswersAndItsParametersComeBack) {
  EXPECT_EQ(-1, Match("Anything"));
  ASSERT_EQ(1, Store(9, nullptr, {0, 0, 0}, 1));
  SIP_STACK_S_TERM_TYPE_PARS pars{};
  EXPECT_EQ(9, SipTermTypeMatch(c_, "Other", &pars));
  EXPECT_EQ(1, pars.DigestSha256);
  SipTermTypeParams(c_, 12345, &pars);  // unknown Id: the default's
  EXPECT_EQ(9, pars.AppUaType);
  SipTermTypeDelete(c_, 9);
  SipTermTypeParams(c_, 9, &pars);
  EXPECT_EQ(0, pars.AppUaType);
  EXPECT_EQ(-1, SipTermTypeMatch(c_, "Other", &pars));
  EXPECT_EQ(0, pars.DigestSha256);
}

TEST_F(TermTypes, APatternThatDoesNotCompileKeepsTheEntryButMatchesNothing) {
  EXPECT_EQ(0, Store(4, "Broken(", {0, 0, 0}));
  EXPECT_EQ(-1, Match("Broken("));
  EXPECT_EQ(1, Store(4, "Fixed", {-1, -1, -1}));
  EXPECT_EQ(4, Match("Fixed"));
}

TEST_F(TermTypes, AResultFedBackByTheDbIsServedFromTheCacheWithoutAReport) {
  ASSERT_EQ(1, Store(1, "Desk([0-9]+)", {1, 0, 0}));
  EXPECT_EQ(1, Match("Desk5"));
  EXPECT_EQ(1u, Reports());
  EXPECT_EQ(1, Match("Desk5"));  // not fed back yet: matched and reported again
  EXPECT_EQ(2u, Reports());
  SipTermTypeCachePut(c_, 1, "Desk5");
  SipTermTypeCachePut(c_, -1, "Nobody");
  EXPECT_EQ(1, Match("Desk5"));
  EXPECT_EQ(-1, Match("Nobody"));
  EXPECT_EQ(2u, Reports());
}

// A type stored again as it stands (its change notification can come after its row was read) keeps
// the cached results; any change of it lets them go.
TEST_F(TermTypes, StoringATypeAgainUnchangedKeepsTheCachedResults) {
  ASSERT_EQ(1, Store(1, "Desk", {-1, -1, -1}));
  ASSERT_EQ(1, Store(2, nullptr, {0, 0, 0}));
  SipTermTypeCachePut(c_, 1, "Known");  // a stored result the pattern alone would not give
  ASSERT_EQ(1, Store(1, "Desk", {-1, -1, -1}));
  ASSERT_EQ(1, Store(2, nullptr, {0, 0, 0}));
  EXPECT_EQ(1, Match("Known"));
  EXPECT_EQ(0u, Reports());
  ASSERT_EQ(1, Store(1, "Desk", {-1, -1, -1}, 1));
  EXPECT_EQ(2, Match("Known")) << "a changed parameter empties the cache";
  EXPECT_EQ(1u, Reports());
}

TEST_F(TermTypes, CachedResultsGoWithTheirDeletedType) {
  ASSERT_EQ(1, Store(1, "Desk", {-1, -1, -1}));
  ASSERT_EQ(1, Store(2, "Desk", {-1, -1, -1}));
  SipTermTypeCachePut(c_, 1, "Desk");
  EXPECT_EQ(1, Match("Desk"));
  SipTermTypeDelete(c_, 1);
  EXPECT_EQ(2, Match("Desk"));
  SipTermTypeCachePut(c_, 1, "Desk");  // a row of a type that is gone is not taken
  EXPECT_EQ(2, Match("Desk"));
}

TEST_F(TermTypes, UserAgentsAreCutAt255BytesOnACharacterBoundary) {
  std::string ua(254, 'a');
  ua += "\xC3\xA9";  // é across the cut
  ua += "tail";
  EXPECT_EQ(254u, SipTermTypeUaLength(ua.c_str()));
  EXPECT_EQ(255u, SipTermTypeUaLength(std::string(300, 'x').c_str()));
  ASSERT_EQ(1, Store(1, "a+$", {-1, -1, -1}));
  EXPECT_EQ(1, Match(ua));  // matched on the cut text only
}

TEST_F(TermTypes, MissesAreBoundedAndTheLeastRecentlyUsedGoesFirst) {
  for (uint32_t i = 0; i < SIP_TERM_TYPE_CACHE_MISSES; ++i)
    SipTermTypeCachePut(c_, -1, ("ua" + std::to_string(i)).c_str());
  EXPECT_EQ(-1, Match("ua0"));  // now the most recent
  SipTermTypeCachePut(c_, -1, "one more");
  uint64_t before = Reports();
  Match("ua0");
  EXPECT_EQ(before, Reports());
  Match("ua1");  // evicted: matched afresh
  EXPECT_EQ(before + 1, Reports());
}

}  // namespace
