/*
 * Exercises the JSON writer, the tokenizer and the value tree through their public calls,
 * comparing exact output. Writer tests initialise a writer, add members, take the text through
 * Finish and free the writer last. Tokenizer tests send a text through Walk, which records each
 * token as a TokStep, and often through Kinds, which flattens the steps into one comparable
 * string. Tree tests parse into an object, look values up and print them back, so they depend on
 * both other parts. Looked-up values are read before the object holding them is freed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/core/json/KerJson.h"

namespace {

// Copies the text into a std::string, so the result stays usable after KerJsonWriterFree. The
// reported length includes the closing zero byte, hence the length - 1 in both places.
std::string Finish(KerJsonWriter* w) {
  int32_t length = 0;
  char* text = KerJsonFinish(w, &length);
  EXPECT_EQ(text[length - 1], 0);
  return std::string(text, static_cast<size_t>(length - 1));
}

TEST(KerJsonWriterTest, CompactTexts) {
  KerJsonWriter w;
  KerJsonWriterInit(&w);
  // No object is begun first: the writer supplies the outer braces itself. The result has 7
  // characters, and the length of 8 includes the terminator.
  KerJsonWriteInt(&w, "a", 1);
  int32_t length = 0;
  char* text = KerJsonFinish(&w, &length);
  EXPECT_STREQ(text, "{\"a\":1}");
  EXPECT_EQ(length, 8);

  // Reset makes the writer reusable: the member "a" from the first text must not appear in the
  // second.
  KerJsonWriterReset(&w);
  KerJsonWriteStr(&w, "s", "a/b\t\"q\"\\\x01\xC3\xA9");
  KerJsonWriteStr(&w, "n", nullptr);
  KerJsonWriteBool(&w, "t", 1);
  // The lowest value has no positive counterpart in 64 bits, so printing it by negating first
  // would overflow.
  KerJsonWriteInt64(&w, "min", INT64_MIN);
  KerJsonWriteInt(&w, "neg", INT32_MIN);
  KerJsonBeginArray(&w, "list");
  // Array elements carry no name, so null is passed in its place.
  KerJsonWriteInt(&w, nullptr, 1);
  KerJsonBeginObject(&w, nullptr);
  KerJsonWriteDouble(&w, "d", 0.25);
  // JSON has no notation for infinity; the writer puts null there.
  KerJsonWriteDouble(&w, "inf", 1.0 / 0.0);
  KerJsonEnd(&w);
  KerJsonBeginArray(&w, nullptr);
  // Left open: Finish closes everything.
  EXPECT_EQ(Finish(&w),
            "{\"s\":\"a\\/b\\t\\\"q\\\"\\\\\\u0001\xC3\xA9\",\"n\":null,\"t\":true,"
            "\"min\":-9223372036854775808,\"neg\":-2147483648,\"list\":[1,{\"d\":0.25,\"inf\":null},[]]}");
  KerJsonWriterFree(&w);
}

TEST(KerJsonWriterTest, IndentedObjectInObject) {
  KerJsonWriter w;
  KerJsonWriterInit(&w);
  w.Pretty = 1;
  KerJsonBeginObject(&w, "o");
  KerJsonWriteInt(&w, "a", 1);
  KerJsonWriteInt(&w, "b", 2);
  KerJsonEnd(&w);
  EXPECT_EQ(Finish(&w), "{\n    \"o\":\n    {\n        \"a\":1,\n        \"b\":2\n    }\n}");
  KerJsonWriterFree(&w);
}

TEST(KerJsonWriterTest, BufferGrowsForLongTexts) {
  KerJsonWriter w;
  KerJsonWriterInit(&w);
  std::string big(20000, 'x');
  for (int i = 0; i < 30; ++i) KerJsonBeginArray(&w, "deep");
  KerJsonWriteStr(&w, "big", big.c_str());
  std::string text = Finish(&w);
  // Each level adds "deep":[ which is 8 characters, since the name is written even inside an
  // array. "big": and the two value quotes add 8 more. With the outer braces and 30 closing
  // brackets the total is 1 + 240 + 20000 + 8 + 30 + 1 = 20280.
  EXPECT_EQ(text.size(), 1 + 30 * 8 + big.size() + 8 + 30 + 1u);
  EXPECT_EQ(text.substr(text.size() - 31), std::string(30, ']') + "}");
  KerJsonWriterFree(&w);
}

// One recorded token. Both pointers refer to strings held by Walk, so they need no freeing.
struct TokStep {
  int kind;
  const char* name;
  const char* value;  // integer, double, string or bool as text
};

// Records the current token before advancing, because KerJsonTokInit already stands on the first
// one. The end or error token is recorded too and is the last step. The root container yields no
// step of its own.
std::vector<TokStep> Walk(const char* text, bool enterAll) {
  // Static, so the pointers in the returned steps outlive the call; entries are not removed
  // between calls.
  static std::deque<std::string> keep;  // a deque keeps earlier strings in place
  std::vector<TokStep> steps;
  KerJsonTok t;
  KerJsonTokInit(&t, text, -1);
  // The bound turns a tokenizer that stops advancing into a failed comparison instead of an
  // endless loop.
  for (int guard = 0; guard < 100; ++guard) {
    std::string value;
    if (t.Kind == KER_JSON_TOK_INT) value = std::to_string(t.Int);
    if (t.Kind == KER_JSON_TOK_DOUBLE) value = std::to_string(t.Double);
    if (t.Kind == KER_JSON_TOK_STRING) value = t.Str;
    if (t.Kind == KER_JSON_TOK_BOOL) value = t.Bool ? "true" : "false";
    keep.push_back(t.Name);
    const char* name = keep.back().c_str();
    keep.push_back(value);
    steps.push_back({t.Kind, name, keep.back().c_str()});
    if (t.Kind == KER_JSON_TOK_EOT || t.Kind == KER_JSON_TOK_ERROR) break;
    // Entering must come before the advance; otherwise KerJsonTokNext steps over the whole
    // container.
    if (enterAll && (t.Kind == KER_JSON_TOK_OBJECT || t.Kind == KER_JSON_TOK_ARRAY)) KerJsonTokEnter(&t);
    KerJsonTokNext(&t);
  }
  KerJsonTokFree(&t);
  return steps;
}

std::string Kinds(const std::vector<TokStep>& steps) {
  std::string out;
  for (const TokStep& s : steps) out += std::to_string(s.kind) + " ";
  return out;
}

// A value is reported only once the delimiter after it has been read: {"a":1 gives just 10, while
// {"a":1] gives 1 and then 10, as the wrong closer is noticed one step later. Kind 8 ends an inner
// container and 9 the root, after which the remaining text is ignored.
TEST(KerJsonTokTest, KindSequences) {
  struct Case {
    const char* text;
    bool enter;
    const char* kinds;
  } cases[] = {
      {"{\"a\":1,\"b\":[1,2],\"c\":{\"d\":null}}", true, "1 5 1 1 8 4 7 8 9 "},
      {"{\"a\":1,\"b\":[1,{\"x\":\"]\"}],\"c\":true}", false, "1 5 6 9 "},  // containers skipped
      {"[1,2]", true, "5 1 1 9 "},
      {"{}", true, "9 "},
      {"{\"a\":1} trailing garbage", true, "1 9 "},
      {"{\"a\":1", true, "10 "},     // ends right after a value
      {"{\"a\":1,", true, "10 "},    // ends right after a ","
      {"{\"a\":1]", true, "1 10 "},  // wrong closer
      {"{\"a\" 1}", true, "10 "},
      {"{\"a\":tru}", true, "10 "},
      {"{\"a\":t r u e , b : f a l s e}", true, "6 6 9 "},
      {"{a1:1}", true, "1 9 "},
      {"{1a:1}", true, "10 "},
      {"{a#:1}", true, "10 "},
      {"{\"x\":2e3x}", true, "10 "},
      {"{\"x\":1.2.3}", true, "10 "},
      {"\"text\"", true, "10 "},
      {"", true, "10 "},
      {"  ", true, "10 "},
      {"{\"a\":\"unterminated}", true, "10 "},
  };
  for (const Case& c : cases) EXPECT_EQ(Kinds(Walk(c.text, c.enter)), c.kinds) << c.text;
}

TEST(KerJsonTokTest, NamesAndValues) {
  // Also covers lenient numbers: a space after the minus sign and an underscore between digits are
  // both dropped.
  auto steps =
      Walk("{ $id-x : \"v\\n\\u0041\\/\", \"\\u0041\\u00e9\\t\": - 12, n: 1_000, d: 2.5e-1, e: 7E+2 }", true);
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_STREQ(steps[0].name, "$id-x ");  // unquoted names keep their spaces
  EXPECT_STREQ(steps[0].value, "v\nA/");
  EXPECT_STREQ(steps[1].name, "A\xC3\xA9\t");
  EXPECT_STREQ(steps[1].value, "-12");
  EXPECT_STREQ(steps[2].value, "1000");
  EXPECT_EQ(steps[3].kind, KER_JSON_TOK_DOUBLE);
  EXPECT_STREQ(steps[3].value, "0.250000");
  EXPECT_STREQ(steps[4].value, "700.000000");

  // Pins the name limit: 1022 bytes are accepted, 1023 are an error rather than a shortened name.
  std::string longName = "{\"" + std::string(1022, 'n') + "\":1}";
  EXPECT_EQ(Kinds(Walk(longName.c_str(), true)), "1 9 ");
  longName = "{\"" + std::string(1023, 'n') + "\":1}";
  EXPECT_EQ(Kinds(Walk(longName.c_str(), true)), "10 ");
}

// Every escape decodes to the bytes it stands for, in names as in values; a malformed escape is a
// syntax error, never kept as text.
TEST(KerJsonTokTest, EscapesDecodeToUtf8AndMalformedOnesFail) {
  struct Case {
    const char* escaped;
    const char* decoded;  // null: a syntax error
  } cases[] = {
      {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
      {"\\u0001\\u001f\\u007F", "\x01\x1f\x7f"},
      {"\\u00e9\\u20AC", "\xC3\xA9\xE2\x82\xAC"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
      {"\\u12", nullptr},
      {"\\u12G4", nullptr},
      {"\\u0000", nullptr},
      {"\\ud83d", nullptr},
      {"\\ud83dx", nullptr},
      {"\\ud83d\\u0041", nullptr},
      {"\\ude00", nullptr},
      {"\\q", nullptr},
  };
  for (const Case& c : cases) {
    for (bool asName : {false, true}) {
      std::string text = asName ? "{\"" + std::string(c.escaped) + "\":1}" : "{\"v\":\"" + std::string(c.escaped) + "\"}";
      auto steps = Walk(text.c_str(), true);
      ASSERT_FALSE(steps.empty());
      if (!c.decoded) {
        EXPECT_EQ(steps[0].kind, KER_JSON_TOK_ERROR) << text;
        continue;
      }
      EXPECT_STREQ(asName ? steps[0].name : steps[0].value, c.decoded) << text;
    }
  }
}

TEST(KerJsonTreeTest, EveryByteTheWriterEscapesReadsBack) {
  std::string all;
  // Starts at 1 because a zero byte would end the C string passed to the writer.
  for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
  all += "\xC3\xA9\xF0\x9F\x98\x80";
  KerJsonWriter w;
  KerJsonWriterInit(&w);
  KerJsonWriteStr(&w, all.c_str(), all.c_str());
  std::string text = Finish(&w);
  KerJsonWriterFree(&w);
  KerJsonObject* back = KerJsonParse(text.c_str(), int32_t(text.size()));
  ASSERT_NE(back, nullptr);
  KerJsonValue* v = KerJsonObjectFirst(back);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v->Name), all);
  EXPECT_EQ(std::string(KerJsonGetStr(v)), all);
  KerJsonObjectFree(back);
}

TEST(KerJsonTokTest, IntegersBeyond64BitsBecomeDoubles) {
  auto steps = Walk(
      "{a:9223372036854775807,b:9223372036854775808,c:-123456789012345678901234,"
      "d:-9223372036854775808,e:-9223372036854775809}",
      true);
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[3].kind, KER_JSON_TOK_INT);
  EXPECT_STREQ(steps[3].value, "-9223372036854775808");
  EXPECT_EQ(steps[4].kind, KER_JSON_TOK_DOUBLE);
  EXPECT_EQ(steps[0].kind, KER_JSON_TOK_INT);
  EXPECT_STREQ(steps[0].value, "9223372036854775807");
  EXPECT_EQ(steps[1].kind, KER_JSON_TOK_DOUBLE);
  EXPECT_EQ(steps[2].kind, KER_JSON_TOK_DOUBLE);
  // Doubles of this size lie about 1.7e7 apart, so exact equality is not asked for.
  EXPECT_NEAR(std::strtod(steps[2].value, nullptr), -1.2345678901234568e23, 1e9);
}

TEST(KerJsonTreeTest, ParseValuesAndCaseInsensitiveNames) {
  KerJsonObject* map =
      KerJsonParse("{A:1,a:2,\"x\":1.5,y:2e3,z:-7,s:\"42\",o:{},arr:[1,null,\"t\"],b:false,nul:null}", -1);
  KerJsonValue* a = KerJsonObjectGet(map, "A");
  ASSERT_NE(a, nullptr);
  // A and a are the same name, and the later value replaces the earlier one.
  EXPECT_EQ(a->Int, 2);
  EXPECT_EQ(KerJsonObjectGet(map, "X")->Double, 1.5);
  EXPECT_EQ(KerJsonObjectGet(map, "y")->Double, 2000.0);
  EXPECT_EQ(KerJsonObjectGet(map, "z")->Type, KER_JSON_INT);
  EXPECT_EQ(KerJsonObjectGet(map, "z")->Int, -7);
  // KerJsonGetInt converts: the string "42" gives 42, 1.5 is cut to 1 and false gives 0. An
  // object, a null value or a null pointer gives -1.
  EXPECT_EQ(KerJsonGetInt(KerJsonObjectGet(map, "s")), 42);
  EXPECT_EQ(KerJsonGetInt(KerJsonObjectGet(map, "o")), -1);
  EXPECT_EQ(KerJsonGetInt(KerJsonObjectGet(map, "x")), 1);
  EXPECT_EQ(KerJsonGetInt(KerJsonObjectGet(map, "b")), 0);
  EXPECT_EQ(KerJsonGetInt(KerJsonObjectGet(map, "nul")), -1);
  EXPECT_EQ(KerJsonGetInt(nullptr), -1);
  EXPECT_STREQ(KerJsonGetStr(KerJsonObjectGet(map, "s")), "42");
  // KerJsonGetStr does not convert; a number gives a null pointer.
  EXPECT_EQ(KerJsonGetStr(KerJsonObjectGet(map, "z")), nullptr);
  KerJsonValue* arr = KerJsonObjectGet(map, "arr");
  ASSERT_EQ(arr->Type, KER_JSON_ARRAY);
  EXPECT_EQ(arr->Array.Count, 3);
  EXPECT_EQ(arr->Array.Items[1]->Type, KER_JSON_NULL);
  EXPECT_STREQ(arr->Array.Items[2]->Str, "t");

  int32_t length = 0;
  // Members come out in name order, not in the order parsed. The double 2e3 prints as 2000, which
  // would read back as an integer.
  char* text = KerJsonText(map, &length);
  EXPECT_STREQ(text,
               "{\"a\":2,\"arr\":[1,null,\"t\"],\"b\":false,\"nul\":null,\"o\":{},\"s\":\"42\",\"x\":1.5,"
               "\"y\":2000,\"z\":-7}");
  // The text belongs to the caller, unlike the one KerJsonFinish returns.
  free(text);
  KerJsonObjectFree(map);
}

TEST(KerJsonTreeTest, ErrorsKeepWhatWasParsed) {
  KerJsonObject* map = KerJsonObjectNew();
  EXPECT_EQ(KerJsonParseInto(map, "{\"a\":1,\"b\":{\"c\":2,\"d\":", -1), 0);
  EXPECT_EQ(KerJsonObjectGet(map, "a")->Int, 1);
  // Even the unfinished inner object stays reachable, with the members read before the text broke
  // off.
  EXPECT_EQ(KerJsonObjectGet(&KerJsonObjectGet(map, "b")->Object, "c")->Int, 2);
  KerJsonObjectFree(map);

  map = KerJsonObjectNew();
  EXPECT_EQ(KerJsonParseInto(map, "[1,[2,{\"x\":[]}]]", -1), 1);
  // A root array has no member name, so it is stored under the empty one.
  KerJsonValue* top = KerJsonObjectGet(map, "");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->Array.Count, 2);
  KerJsonObjectFree(map);

  // The brackets balance, so the 0 comes from the nesting depth, not from the syntax.
  std::string deep = "{a:" + std::string(100000, '[') + std::string(100000, ']') + "}";
  map = KerJsonObjectNew();
  EXPECT_EQ(KerJsonParseInto(map, deep.c_str(), -1), 0);
  KerJsonObjectFree(map);
}

TEST(KerJsonTreeTest, RoundTripThroughTheWriter) {
  KerJsonObject* map = KerJsonObjectNew();
  KerJsonObjectPutStr(map, "text", "line\nbreak \"quoted\" \x02 tab\t/slash\\");
  KerJsonObjectPutInt(map, "big", INT64_MIN);
  KerJsonValue* list = KerJsonObjectPut(map, "list", 0, KER_JSON_ARRAY);
  KerJsonArrayPut(&list->Array, 0, 0, KER_JSON_BOOL)->Bool = 1;
  // Writing at index 5 raises Count to 6, the highest used index plus one.
  KerJsonArrayPut(&list->Array, 5, 0, KER_JSON_DOUBLE)->Double = -0.5;  // slots 1-4 stay empty
  KerJsonValue* inner = KerJsonObjectPut(map, "inner", 0, KER_JSON_OBJECT);
  KerJsonObjectPutInt(&inner->Object, "k", 3);
  EXPECT_EQ(list->Array.Count, 6);
  EXPECT_EQ(list->Array.Capacity, 100);

  int32_t length = 0;
  char* text = KerJsonText(map, &length);
  KerJsonObject* back = KerJsonParse(text, length - 1);
  EXPECT_STREQ(KerJsonGetStr(KerJsonObjectGet(back, "text")), "line\nbreak \"quoted\" \x02 tab\t/slash\\");
  EXPECT_EQ(KerJsonObjectGet(back, "big")->Int, INT64_MIN);
  EXPECT_EQ(KerJsonObjectGet(back, "list")->Array.Count, 2);  // empty slots are not written
  // Skipping the empty slots shifts later elements down: slot 5 is read back at index 1.
  EXPECT_EQ(KerJsonObjectGet(back, "list")->Array.Items[1]->Double, -0.5);
  EXPECT_EQ(KerJsonObjectGet(&KerJsonObjectGet(back, "inner")->Object, "K")->Int, 3);
  free(text);
  KerJsonObjectFree(back);
  KerJsonObjectFree(map);
}

}  // namespace
