// Number normalisation and number forms against a numbering plan in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zrlib/call/ccd/CcDb.h"

namespace {

// Builds a global settings row in memory and runs the number functions on it without a database.
// Plan owns the texts and Row lends out pointers to them, so a Plan has to outlive its row and
// must not have its strings changed meanwhile. Forms walks the first/next iteration and flattens
// each result to "text/type", while the other tests call their function directly on a row. In
// those strings 4 is international, 3 national, 2 local, 1 internal and 0 unknown.
struct Plan {
  std::string Intl[3], IntlNumber, Nat[3], NatNumber;
  bool Local = true, Normalize = true;
  CCT_S_GLOBAL Row() {
    CCT_S_GLOBAL g{};
    // Reaches the prefixes by index from the first field, which relies on the three fields of each
    // kind lying side by side in the row.
    for (int i = 0; i < 3; ++i) {
      (&g.InternationalPrefix0)[i] = Intl[i].data();
      (&g.NationalPrefix0)[i] = Nat[i].data();
    }
    g.InternationalNumber = IntlNumber.data();
    g.NationalNumber = NatNumber.data();
    g.Flags.LOCAL_POSSIBLE = Local;
    g.Flags.NORMALIZE_CLIPS = Normalize;
    return g;
  }
};

// The plan behind the expected values: international prefix 00, own country 99, national prefix 0,
// own area 2. So 00992765432 reads as 00 + 99 + 2 + 765432.
Plan Example() {
  Plan p;
  p.Intl[0] = "00";
  p.IntlNumber = "99";
  p.Nat[0] = "0";
  p.NatNumber = "2";
  return p;
}

CP_S_CALL_ADDRESS Number(const std::string& text, int32_t type, int32_t scheme = CP_E_SCHEME_PHONE_NUMBER) {
  CP_S_CALL_ADDRESS a{};
  a.Attr.Scheme = scheme;
  a.Attr.Type = type;
  // For 255 characters or more strncpy writes no terminator; the zeroed structure has to supply
  // it.
  strncpy(a.Info, text.c_str(), 255);
  return a;
}

// Takes the plan by value so its strings live as long as the row in use here. An input without
// forms gives an empty vector, because the first call already returns 0.
std::vector<std::string> Forms(Plan plan, const CP_S_CALL_ADDRESS& a) {
  CCT_S_GLOBAL g = plan.Row();
  std::vector<std::string> out;
  CcNumberForms f;
  for (int ok = CcNumberFormsFirst(&g, &a, &f); ok; ok = CcNumberFormsNext(&f)) {
    // Compares addresses, not text: FormDb points into the Form beside it, so a plain copy of the
    // iterator would still point into the original.
    EXPECT_EQ(f.FormDb.pInfo, f.Form.Info);
    EXPECT_EQ(f.FormDb.Attr.Type, f.Form.Attr.Type);
    out.push_back(std::string(f.Form.Info) + "/" + std::to_string(f.Form.Attr.Type));
  }
  return out;
}

TEST(CcNumberForms, AnInternationalNumberOfTheOwnAreaHasItsThreeForms) {
  // Whichever form goes in, the subscriber 765432 is cut out and all three are rebuilt from it,
  // international first: 00+99+2+765432, 0+2+765432, then 765432.
  EXPECT_EQ(Forms(Example(), Number("00992765432", CP_E_NUMBER_TYPE_INTERNATIONAL)),
            (std::vector<std::string>{"00992765432/4", "02765432/3", "765432/2"}));
  EXPECT_EQ(Forms(Example(), Number("02765432", CP_E_NUMBER_TYPE_NATIONAL)),
            (std::vector<std::string>{"00992765432/4", "02765432/3", "765432/2"}));
  EXPECT_EQ(Forms(Example(), Number("765432", CP_E_NUMBER_TYPE_LOCAL)),
            (std::vector<std::string>{"00992765432/4", "02765432/3", "765432/2"}));
}

TEST(CcNumberForms, AForeignNumberHasOnlyItsInternationalFormsOnePerPrefix) {
  Plan p = Example();
  p.Intl[1] = "+";
  // 441234 does not start with country 99, so there is no national or local form. The empty third
  // prefix adds nothing.
  EXPECT_EQ(Forms(p, Number("00441234", CP_E_NUMBER_TYPE_INTERNATIONAL)),
            (std::vector<std::string>{"00441234/4", "+441234/4"}));
}

TEST(CcNumberForms, WithoutInternationalPrefixesANumberIsItsOnlyForm) {
  Plan p = Example();
  // The other two prefixes are empty already, so the number cannot be split and comes back as it
  // went in.
  p.Intl[0] = "";
  EXPECT_EQ(Forms(p, Number("00992765432", CP_E_NUMBER_TYPE_INTERNATIONAL)),
            (std::vector<std::string>{"00992765432/4"}));
}

TEST(CcNumberForms, LocalNumbersHaveNoFormsWithoutLocalNumbering) {
  Plan p = Example();
  p.Local = false;
  EXPECT_TRUE(Forms(p, Number("765432", CP_E_NUMBER_TYPE_LOCAL)).empty());
  // Without local numbering the national form carries no prefix: 2765432, not 02765432. The
  // international one is still 00 + 99 + 2765432.
  EXPECT_EQ(Forms(p, Number("2765432", CP_E_NUMBER_TYPE_NATIONAL)),
            (std::vector<std::string>{"00992765432/4", "2765432/3"}));
}

TEST(CcNumberForms, UrlsUnknownAndInternalNumbersAreTheirOwnForm) {
  EXPECT_EQ(Forms(Example(), Number("sip:a@b", 0, CP_E_SCHEME_URL)), (std::vector<std::string>{"sip:a@b/0"}));
  // Forms go by type, not by digits: 0049 begins with the international prefix but is not taken
  // apart while its type is unknown. An unlisted type such as 7 or scheme such as 5 has no form at
  // all.
  EXPECT_EQ(Forms(Example(), Number("0049", CP_E_NUMBER_TYPE_UNKNOWN)), (std::vector<std::string>{"0049/0"}));
  EXPECT_EQ(Forms(Example(), Number("12", CP_E_NUMBER_TYPE_INTERNAL)), (std::vector<std::string>{"12/1"}));
  EXPECT_TRUE(Forms(Example(), Number("12", 7)).empty());
  EXPECT_TRUE(Forms(Example(), Number("12", 0, 5)).empty());
}

TEST(CcNumberForms, ASubscriberLongerThan31CharactersIsCutInEveryForm) {
  // The limit counts the subscriber part alone. 40 digits become 31, and the international form is
  // then 5 + 31 = 36 characters long.
  std::string longer(40, '5');
  std::string cut(31, '5');
  auto forms = Forms(Example(), Number("00992" + longer, CP_E_NUMBER_TYPE_INTERNATIONAL));
  EXPECT_EQ(forms, (std::vector<std::string>{"00992" + cut + "/4", "02" + cut + "/3", cut + "/2"}));
}

TEST(CcNumberPrefix, APrefixMustBeFollowedByAtLeastOneCharacter) {
  EXPECT_EQ(CcNumberHasPrefix("00", "00"), 0);
  EXPECT_EQ(CcNumberHasPrefix("00", "001"), 1);
  EXPECT_EQ(CcNumberHasPrefix("", "001"), 0);
  EXPECT_EQ(CcNumberHasPrefix(nullptr, "001"), 0);
  EXPECT_EQ(CcNumberHasPrefix("01", "001"), 0);
  char buffer[32] = "12345678901234567890";
  // 20 + 17 characters would make 37; the append stops at 31, leaving the last of the 32 bytes for
  // the terminator, and returns the new length.
  EXPECT_EQ(CcNumberAppend(buffer, "abcdefghijklmnopq"), 31);
  EXPECT_STREQ(buffer, "12345678901234567890abcdefghijk");
}

// Local and Normalize are copied into the plan for each case. Name appears only in failure
// messages.
struct NormalizeCase {
  const char* Name;
  bool Local, Normalize;
  const char* Info;
  int32_t Type;
  const char* WantInfo;
  int32_t WantType;
};

TEST(CcNumberNormalize, RewritesUnknownPhoneNumbersByThePlan) {
  // International prefixes are tried before national ones, since 00 also begins with 0. The number
  // 00993111 has the own country but area 3, so it becomes 0 + 3111. A bare 00 has nothing after
  // the international prefix, so it falls through to the national prefix 0 followed by one more 0.
  const NormalizeCase cases[] = {
      {"own area from international", true, true, "00992765432", 0, "765432", CP_E_NUMBER_TYPE_LOCAL},
      {"own country, other area", true, true, "00993111", 0, "03111", CP_E_NUMBER_TYPE_NATIONAL},
      {"own country without local numbers", false, true, "00993111", 0, "3111", CP_E_NUMBER_TYPE_NATIONAL},
      {"foreign keeps its text", true, true, "0044123", 0, "0044123", CP_E_NUMBER_TYPE_INTERNATIONAL},
      {"no rewrite without NORMALIZE_CLIPS", true, false, "00992765432", 0, "00992765432",
       CP_E_NUMBER_TYPE_INTERNATIONAL},
      {"the prefix alone is not international", true, true, "00", 0, "00", CP_E_NUMBER_TYPE_NATIONAL},
      {"national of the own area", true, true, "02765", 0, "765", CP_E_NUMBER_TYPE_LOCAL},
      {"national elsewhere", true, true, "03765", 0, "03765", CP_E_NUMBER_TYPE_NATIONAL},
      {"no prefix is local", true, true, "765", 0, "765", CP_E_NUMBER_TYPE_LOCAL},
      {"no prefix without local numbers is national", false, true, "765", 0, "765",
       CP_E_NUMBER_TYPE_NATIONAL},
      {"a typed number stays", true, true, "00992765432", CP_E_NUMBER_TYPE_INTERNAL, "00992765432",
       CP_E_NUMBER_TYPE_INTERNAL},
  };
  for (const auto& c : cases) {
    Plan p = Example();
    p.Local = c.Local;
    p.Normalize = c.Normalize;
    CCT_S_GLOBAL g = p.Row();
    CP_S_CALL_ADDRESS a = Number(c.Info, c.Type);
    CcNumberNormalize(&g, &a);
    EXPECT_STREQ(a.Info, c.WantInfo) << c.Name;
    EXPECT_EQ(a.Attr.Type, c.WantType) << c.Name;
  }
  // A URL keeps type 0 although its text would be rewritten as a phone number.
  Plan p = Example();
  CCT_S_GLOBAL g = p.Row();
  CP_S_CALL_ADDRESS url = Number("00992765432", 0, CP_E_SCHEME_URL);
  CcNumberNormalize(&g, &url);
  EXPECT_EQ(url.Attr.Type, 0);
}

TEST(CcNumberMatchesContact, AnyFormWithTheSchemeAndTextMatches) {
  Plan p = Example();
  CCT_S_GLOBAL g = p.Row();
  // The contact stores only the local text, so the match has to come from the third form of this
  // number.
  CP_S_CALL_ADDRESS a = Number("00992765432", CP_E_NUMBER_TYPE_INTERNATIONAL);
  char local[] = "765432", other[] = "765433";
  CC_S_DB_CONTACT c{CP_E_SCHEME_PHONE_NUMBER, -1, local};
  EXPECT_EQ(CcNumberMatchesContact(&g, &a, &c), 1);
  c.pInfo = other;
  EXPECT_EQ(CcNumberMatchesContact(&g, &a, &c), 0);
  // The matching text is put back so that the scheme alone causes the last mismatch.
  c.pInfo = local;
  c.Scheme = CP_E_SCHEME_URL;
  EXPECT_EQ(CcNumberMatchesContact(&g, &a, &c), 0);
}

}  // namespace
