/*
 * Runs small records through a validator and compares failures and messages with exact texts. Make
 * builds the validator from shared templates and two custom rules, and Check reduces the failures
 * of one field to a short string, which lets rule cases fit in a table. Other tests go on from the
 * error list to the bag and its messages, and check which templates are refused at construction.
 */
#include <gtest/gtest.h>

#include "keyfold/pkg/validator/validator.h"

namespace keyfold::validator {
namespace {

// "default" must be present for New to succeed. "broken" parses, but uses a name that has no value
// when the message is built.
const std::map<std::string, std::string> kTemplates = {
    {"required", "{{.Field}} must have a value"},
    {"min", "{{.Field}} does not contain enough elements"},
    {"max", "{{.Field}} contains too many elements"},
    {"default", "{{.Field}} failed on the {{.Rule}} rule"},
    {"broken", "{{.Nope}} here"},
};

Validator Make() {
  // "even" looks at the byte length alone. "inContext" compares the value with the string stored
  // under key 7 and fails when the key is missing.
  auto v = Validator::New(kTemplates, {{"even", [](const std::string& s) { return s.size() % 2 == 0; }}},
                          {{"inContext", [](const Context& c, const std::string& s) {
                              auto it = c.find(7);
                              return it != c.end() && std::any_cast<std::string>(it->second) == s;
                            }}});
  EXPECT_TRUE(v.ok());
  return std::move(v).value();
}

// The one failure of a single-field record, as "field:rule", or "" when it passes.
std::string Check(const Validator& v, const std::string& rules, FieldValue value,
                  const Context& context = {}) {
  auto errors = v.Validate(Record{"R", {{"f,omitempty", "F", rules, std::move(value)}}}, context);
  std::string out;
  // Failures are joined with spaces because a field with "dive" can report one for each entry.
  for (const auto& e : errors) out += (out.empty() ? "" : " ") + e.Field + ":" + e.Tag;
  return out;
}

TEST(Validator, RulesOnTextsAndLists) {
  auto v = Make();
  using V = FieldValue;
  // In the longer "dive" case "abc" breaks max=2, so "even" is not tried on it, while "a" passes
  // max and then fails "even"; "cd" passes both. The two failing uuid4 values differ from the good
  // one in the version digit (1 instead of 4) and in the variant digit (7 instead of 9).
  struct Case {
    std::string rules;
    FieldValue value;
    std::string want;
  } cases[] = {
      {"required", V::Text(""), "f:required"},
      {"required", V::Text("x"), ""},
      {"required", V::AbsentList(), "f:required"},
      {"required", V::List({}), ""},  // an empty list is present
      {"omitempty,min=3", V::Text(""), ""},
      {"omitempty,min=1", V::AbsentList(), ""},
      {"omitempty,min=1", V::List({}), "f:min"},  // present but empty is not skipped
      {"min=3,max=4", V::Text("äöü"), ""},        // characters, not bytes
      {"max=2", V::Text("äöü"), "f:max"},
      {"max=2", V::List({"a", "b", "c"}), "f:max"},
      {"oneof=client_secret_basic none", V::Text("none"), ""},
      {"oneof=client_secret_basic none", V::Text("basic"), "f:oneof"},
      {"unique", V::List({"a", "b", "a"}), "f:unique"},
      {"url", V::Text("https://host.example/cb?x=1"), ""},
      {"url", V::Text("/relative/path"), "f:url"},
      {"url", V::Text("mailto:someone"), "f:url"},
      {"uuid", V::Text("0b5c1a9e-1f4d-4c4e-9a51-3f2d7e6b8a10"), ""},
      {"uuid", V::Text("0B5C1A9E-1F4D-4C4E-9A51-3F2D7E6B8A10"), "f:uuid"},
      {"uuid4", V::Text("0b5c1a9e-1f4d-4c4e-9a51-3f2d7e6b8a10"), ""},
      {"uuid4", V::Text("0b5c1a9e-1f4d-1c4e-9a51-3f2d7e6b8a10"), "f:uuid4"},
      {"uuid4", V::Text("0b5c1a9e-1f4d-4c4e-7a51-3f2d7e6b8a10"), "f:uuid4"},
      {"required,even,max=1", V::Text("abc"), "f:even"},  // the first failing rule ends the field
      {"inContext", V::Text("abc"), "f:inContext"},
      {"min=1,dive,max=2,even", V::List({"ab", "abc", "a", "cd"}), "f[1]:max f[2]:even"},
      {"min=1,dive,max=2", V::List({}), "f:min"},
      {"noSuchRule", V::Text("x"), "f:noSuchRule"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Check(v, c.rules, c.value), c.want) << c.rules << " " << c.value.ToString();
  // The table runs with an empty context, where this rule fails; with key 7 set to the same text
  // it passes.
  EXPECT_EQ(Check(v, "inContext", V::Text("abc"), {{7, std::string("abc")}}), "");
}

TEST(Validator, FieldNamesComeFromTheJsonTag) {
  EXPECT_EQ(JsonName("client_id,omitempty"), "client_id");
  EXPECT_EQ(JsonName("scope"), "scope");
  EXPECT_EQ(JsonName("-"), "");
  auto v = Make();
  auto errors = v.Validate(Record{
      "R", {{"scope", "Scopes", "required,min=1,dive,max=255", FieldValue::List({std::string(256, 's')})}}});
  ASSERT_EQ(errors.size(), 1u);
  // The index is added to the reported name only; the struct field name stays "Scopes".
  EXPECT_EQ(errors[0].Field, "scope[0]");
  EXPECT_EQ(errors[0].StructField, "Scopes");
  EXPECT_EQ(errors[0].Param, "255");
  EXPECT_EQ(v.BagToString(Validator::GetErrorBag(errors), ";"), "scope[0] contains too many elements");
}

TEST(Validator, BagMessagesAreSortedAndRecordRulesReplaceFieldErrors) {
  auto v = Make();
  // The rule reports "client_name", which has already failed "required", to show that the later
  // record error wins in the bag. Get may be dereferenced here because the record below has a
  // "grant_types" field.
  v.RegisterStructValidation("R", [](StructLevel& level) {
    if (level.Get("grant_types")->list().empty())
      level.ReportError("client_name", "ClientName", "needs grants");
    level.ReportError("zeta", "Zeta", "always");
  });
  // The empty list counts as present, so it passes "required" and fails on min=1.
  Record r{"R",
           {{"grant_types", "GrantTypes", "required,min=1", FieldValue::List({})},
            {"client_name", "ClientName", "required", FieldValue::Text("")}}};
  auto bag = Validator::GetErrorBag(v.Validate(r));
  EXPECT_TRUE(bag.FailedOn("grant_types"));
  EXPECT_EQ(bag.Errors().at("client_name").Tag, "needs grants");
  // "needs grants" and "always" have no template of their own, so the default one prints them as
  // the rule name.
  EXPECT_EQ(v.BagToString(bag, ";"),
            "client_name failed on the needs grants rule;grant_types does not contain enough elements;"
            "zeta failed on the always rule");
  // A name without an error is left out of the subset.
  auto subset = bag.GetErrorsFor({"zeta", "absent"});
  EXPECT_EQ(v.BagToSlice(subset), std::vector<std::string>{"zeta failed on the always rule"});
  EXPECT_TRUE(Validator::GetErrorBag({}).Empty());

  // Without a record rule, "required" gives its own message and sorts first by byte order.
  auto plain = Make();
  auto plainBag = Validator::GetErrorBag(plain.Validate(r));
  EXPECT_EQ(plain.BagToString(plainBag, ";"),
            "client_name must have a value;grant_types does not contain enough elements");
}

TEST(Validator, Templates) {
  auto v = Make();
  // The unknown name in the template discards the message and gives the fallback with the quoted
  // field name.
  EXPECT_EQ(v.getCustomError("broken", "a\"b"), "\"a\\\"b\" is invalid");
  EXPECT_EQ(v.getCustomError("uuid", "client_id"), "client_id failed on the uuid rule");

  auto noDefault = Validator::New({{"required", "x"}}, {}, {});
  // This must stop the test on failure, since error() may only be called on a failed result.
  ASSERT_FALSE(noDefault.ok());
  EXPECT_EQ(noDefault.error().Text(), "Validation templates must at least have a \"default\" template");
  // The first template leaves its action unclosed; the second closes it, but holds something other
  // than a dot and a name.
  EXPECT_FALSE(Validator::New({{"default", "{{.Field"}}, {}, {}).ok());
  EXPECT_FALSE(Validator::New({{"default", "{{range .X}}"}}, {}, {}).ok());
}

}  // namespace
}  // namespace keyfold::validator
