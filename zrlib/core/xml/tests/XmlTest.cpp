/*
 * Feeds small XML documents to the reader and checks the status, the callback events, the filled
 * attribute records and the position of errors. A static schema of nested element descriptions is
 * built once for the suite and shared by the tests. Its callbacks write into a Log that reaches
 * them through the user pointer, and the fixture's Parse starts each run with a fresh Log and a
 * reinitialised reader. The raw mode test passes no schema and collects its events through
 * separate callbacks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/xml/KerXml.h"

namespace {

// Target of the parsed ref attributes. refAttrs gives the reader each field's offset and byte
// width, so a change of type here needs the matching width there.
struct RefRecord {
  uint8_t Small;
  int32_t Number;
  char Fixed[8];
  char* Heap;
  uint32_t Calendar;
  uint64_t Stamp;
  uint16_t Kind;
};

// The mixed case of the names lets the tests show that keywords match without regard to case. The
// entry with the null name ends the table, since the schema build counts up to it.
KerXmlEnumEntry kindNames[] = {{"audio", 1, 0}, {"Video", 2, 0}, {nullptr, 0, 0}};
KerXmlEnumTable kindTable = {0, kindNames, nullptr, 0};

// HREF is the one attribute without the optional flag, so a ref lacking it fails with 16. The
// others fall back to the default in their row when absent: 7 for small, -1 for number, "dflt" for
// fixed, 1 for kind.
KerXmlAttrDesc refAttrs[] = {
    {"HREF", KER_XML_TEXT_HEAP, 0, 0, offsetof(RefRecord, Heap), 8, nullptr, 0, nullptr, 0},
    {"small", KER_XML_INT, KER_XML_ATTR_OPTIONAL, 0, offsetof(RefRecord, Small), 1, nullptr, 7, nullptr, 0},
    {"number", KER_XML_INT, KER_XML_ATTR_OPTIONAL, 0, offsetof(RefRecord, Number), 4, nullptr, -1, nullptr,
     0},
    {"fixed", KER_XML_TEXT_FIXED, KER_XML_ATTR_OPTIONAL, 0, offsetof(RefRecord, Fixed), 8, nullptr, 0, "dflt",
     0},
    {"day", KER_XML_CALENDAR_TIME, KER_XML_ATTR_OPTIONAL, KER_XML_DATE, offsetof(RefRecord, Calendar), 4,
     nullptr, 0, nullptr, 0},
    {"at", KER_XML_TIME_STAMP, KER_XML_ATTR_OPTIONAL, KER_XML_DATE_TIME, offsetof(RefRecord, Stamp), 8,
     nullptr, 0, nullptr, 0},
    {"kind", KER_XML_KEYWORD, KER_XML_ATTR_OPTIONAL, 0, offsetof(RefRecord, Kind), 2, &kindTable, 1, nullptr,
     0},
    {nullptr, 0, 0, 0, 0, 0, nullptr, 0, nullptr, 0},
};
KerXmlAttrTable refTable = {sizeof(RefRecord), refAttrs, 0, nullptr, 0};

struct Log {
  std::vector<std::string> events;
  std::vector<RefRecord> refs;
  std::vector<std::string> hrefs;
  std::string text;
};

std::string NameOf(const KerXmlEntry* e) {
  return e->Desc ? e->Desc->Name : "?";
}

int Start(void* user, KerXmlEntry* e) {
  auto* log = static_cast<Log*>(user);
  log->events.push_back("start " + NameOf(e));
  // Comparing the table's address picks out ref elements, the only ones whose Record is a
  // RefRecord.
  if (e->Desc->Attrs == &refTable) {
    auto* rec = static_cast<RefRecord*>(e->Record);
    log->refs.push_back(*rec);
    // The copied record holds just the Heap pointer, so the text is copied too and stays
    // comparable after Parse has cleared the reader.
    log->hrefs.push_back(rec->Heap ? rec->Heap : "<none>");
  }
  return 0;
}
void End(void* user, KerXmlEntry* e) {
  static_cast<Log*>(user)->events.push_back("end " + NameOf(e));
}
// Appends, because the content of one element may arrive in several pieces. Returning 1 accepts
// the text, whereas Start returns 0 to go on.
int Text(void* user, KerXmlEntry* e, const char* bytes, size_t n) {
  static_cast<Log*>(user)->text.append(bytes, n);
  return 1;
}
// Returns 0 for a piece that contains "no", which the reader turns into status 20.
int RefuseText(void*, KerXmlEntry*, const char* bytes, size_t n) {
  return std::string(bytes, n).find("no") == std::string::npos;
}

const KerXmlElementOps ops = {Start, nullptr, End, Text};
const KerXmlElementOps refusingOps = {Start, nullptr, End, RefuseText};

KerXmlElementDesc refDesc = {"REF", &ops, &refTable, nullptr, 0};
KerXmlElementDesc titleDesc = {"TITLE", &ops, nullptr, nullptr, 0};
KerXmlElementDesc strictDesc = {"STRICT", &refusingOps, nullptr, nullptr, 0};
KerXmlElementDesc* entryChildren[] = {&refDesc, &titleDesc, &strictDesc, nullptr};
KerXmlChildren entryKids = {entryChildren, 0, nullptr, 0};
KerXmlElementDesc entryDesc = {"ENTRY", &ops, nullptr, &entryKids, 0};
KerXmlElementDesc* asxChildren[] = {&entryDesc, nullptr};
KerXmlChildren asxKids = {asxChildren, 0, nullptr, 0};
KerXmlElementDesc asxDesc = {"ASX", &ops, nullptr, &asxKids, 0};
KerXmlElementDesc* topChildren[] = {&asxDesc, nullptr};
KerXmlChildren topKids = {topChildren, 0, nullptr, 0};
// Nameless holder of the permitted top-level elements. It has no callbacks, so it leaves no events
// in the log.
KerXmlElementDesc root = {"", nullptr, nullptr, &topKids, 0};

class KerXmlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { KerXmlSchemaBuild(&root); }
  static void TearDownTestSuite() { KerXmlSchemaFree(&root); }

  // A chunk of 0 feeds the document in one call; otherwise it goes in pieces of that size, the
  // last possibly shorter. Only the last status is returned, which is enough because an error
  // repeats on later feeds. Tests read Line and Column after KerXmlClear, so those must survive
  // it.
  int Parse(const std::string& doc, uint32_t flags = 0, size_t chunk = 0) {
    log_ = Log{};
    KerXmlReaderInit(&reader_, &root, &log_, flags, nullptr);
    int status = 0;
    if (chunk == 0) {
      status = KerXmlFeed(&reader_, doc.data(), doc.size());
    } else {
      for (size_t at = 0; at < doc.size(); at += chunk)
        status = KerXmlFeed(&reader_, doc.data() + at, std::min(chunk, doc.size() - at));
    }
    KerXmlClear(&reader_);
    return status;
  }
  // Supplies the required href, so that the status depends only on the attributes under test.
  std::string Ref(const std::string& attrs) {
    return "<asx><entry><ref href='h' " + attrs + "/></entry></asx>";
  }

  KerXmlReader reader_;
  Log log_;
};

TEST_F(KerXmlTest, DocumentWithCallbacksAndCaseInsensitiveNames) {
  const std::string doc =
      "<!-- playlist -->\n<Asx>\n <entry><REF Href=\"http://a/b?x=1&amp;y=2\" SMALL='0x1F' kind=\"VIDEO\"/>"
      "<Title>A &lt;b&gt; &#65;&#x42;</TITLE></ENTRY>\n</asx>\n";
  ASSERT_EQ(Parse(doc), 0);
  EXPECT_EQ(log_.events, (std::vector<std::string>{"start ASX", "start ENTRY", "start REF", "end REF",
                                                   "start TITLE", "end TITLE", "end ENTRY", "end ASX"}));
  ASSERT_EQ(log_.refs.size(), 1u);
  EXPECT_EQ(log_.hrefs[0], "http://a/b?x=1&y=2");
  EXPECT_EQ(log_.refs[0].Small, 31);
  EXPECT_EQ(log_.refs[0].Kind, 2);
  EXPECT_EQ(log_.refs[0].Number, -1);  // defaults of optional attributes
  EXPECT_STREQ(log_.refs[0].Fixed, "dflt");
  // Searches instead of comparing the whole text, since whitespace between elements may be logged
  // as well.
  EXPECT_NE(log_.text.find("A <b> AB"), std::string::npos);
  // Lines count from 1 and the document holds four newlines, the last one after the closing tag.
  EXPECT_EQ(reader_.Line, 5u);

  // Every chunking gives the same records, events and text.
  for (size_t chunk : {1u, 2u, 3u, 7u, 13u}) {
    // Parse resets log_, so the unchunked result is saved first. Restoring it at the end of each
    // pass keeps a failed chunking from becoming the reference for the next.
    Log whole = log_;
    ASSERT_EQ(Parse(doc, 0, chunk), 0) << chunk;
    EXPECT_EQ(log_.events, whole.events) << chunk;
    EXPECT_EQ(log_.hrefs, whole.hrefs) << chunk;
    EXPECT_EQ(log_.text, whole.text) << chunk;
    EXPECT_EQ(log_.refs[0].Small, 31) << chunk;
    log_ = whole;
  }
}

// Small is one byte wide: 255 fits and 256 does not, while -1 is accepted and stored as 255. A
// leading 0 means octal, so 017 gives 15 and 09 fails on its digit. Hex may start with 0x or a
// bare X, but not after a minus sign.
TEST_F(KerXmlTest, IntegerAttributes) {
  struct Case {
    const char* attr;
    int status;
    int small;
  } cases[] = {
      {"small='255'", 0, 255}, {"small='256'", 17, 0}, {"small='0x1F'", 0, 31}, {"small='017'", 0, 15},
      {"small='X10'", 0, 16},  {"small='-1'", 0, 255}, {"small='-0x1'", 17, 0}, {"small='+5'", 0, 5},
      {"small='0x'", 17, 0},   {"small=''", 17, 0},    {"small='12a'", 17, 0},  {"small='09'", 17, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(Ref(c.attr)), c.status) << c.attr;
    if (c.status == 0) {
      EXPECT_EQ(log_.refs.at(0).Small, c.small) << c.attr;
    }
  }
  // The limit is that of 32 unsigned bits, even though the field is signed: 4294967295 is stored
  // as -1, and one more is refused.
  EXPECT_EQ(Parse(Ref("number='4294967295'")), 0);
  EXPECT_EQ(log_.refs.at(0).Number, -1);
  EXPECT_EQ(Parse(Ref("number='4294967296'")), 17);
}

// Fixed has 8 bytes, so seven characters and the terminator fit and eight do not. A keyword must
// match in full, not by prefix. The day attribute refuses 1969 and 2036, while the wider time
// stamp takes 1969 and 2999 but not 1600.
TEST_F(KerXmlTest, TextKeywordAndDateAttributes) {
  struct Case {
    const char* attr;
    int status;
  } cases[] = {
      {"fixed='1234567'", 0},
      {"fixed='12345678'", 17},
      {"kind='Audio'", 0},
      {"kind='aud'", 17},
      {"day='2024/02/29'", 0},
      {"day='2023/02/29'", 17},
      {"day='2024/2/30'", 17},
      {"day='1969/12/31'", 17},
      {"day='2036/01/01'", 17},
      {"day='2024//01'", 17},
      {"day='2024/01'", 17},
      {"at='1969/12/31 23:59:59'", 0},
      {"at='1600/12/31 00:00:00'", 17},
      {"at='2024/01/01  10:00:00'", 17},
      {"at='2024/01/01 24:00:00'", 17},
      {"at='2024/01/01 10:60:00'", 17},
      {"at='2024/01/01 10:00'", 17},
      {"at='2999/12/31 23:59:59'", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(Ref(c.attr)), c.status) << c.attr;

  // Converting the stamp back to calendar fields checks its value without writing a raw tick count
  // into the test.
  ASSERT_EQ(Parse(Ref("at='2000/01/01 12:30:15'")), 0);
  KER_S_TIME t{};
  KerTimeFromFiletime(log_.refs.at(0).Stamp, &t);
  EXPECT_EQ(t.Year, 2000);
  EXPECT_EQ(t.Hour, 12);
  EXPECT_EQ(t.Minute, 30);
  EXPECT_EQ(t.Second, 15);

  // The expected value holds only in UTC: midnight of the second day is 24 * 60 * 60 = 86400
  // seconds. tzset makes the C library pick up the changed variable.
  setenv("TZ", "UTC0", 1);
  tzset();
  ASSERT_EQ(Parse(Ref("day='1970/01/02'")), 0);
  EXPECT_EQ(log_.refs.at(0).Calendar, 86400u);
  unsetenv("TZ");
  tzset();
}

TEST_F(KerXmlTest, RequiredAndUnknownNames) {
  EXPECT_EQ(Parse("<asx><entry><ref small='1'/></entry></asx>"), 16);
  EXPECT_EQ(Parse("<asx><entry><bogus/></entry></asx>"), 18);
  // The unknown element is skipped with its whole content: the inner ref neither fails for its
  // missing href nor leaves an event, and parsing resumes at title.
  EXPECT_EQ(Parse("<asx><entry><bogus a='1'><ref/>text</bogus><title/></entry></asx>",
                  KER_XML_IGNORE_UNKNOWN_ELEMENTS),
            0);
  EXPECT_EQ(log_.events, (std::vector<std::string>{"start ASX", "start ENTRY", "start TITLE", "end TITLE",
                                                   "end ENTRY", "end ASX"}));
  EXPECT_EQ(Parse(Ref("color='red'")), 19);
  EXPECT_EQ(Parse(Ref("color='red'"), KER_XML_IGNORE_UNKNOWN_ATTRIBUTES), 0);
  EXPECT_EQ(Parse("<asx><entry></ENTRYX></asx>"), 18);
  EXPECT_EQ(Parse("<asx><entry></asx>"), 18);  // not a child of the open element's parent
  // title is a known child of entry, so the name is found but is not the open element. That gives
  // 14, where a name not found gives 18.
  EXPECT_EQ(Parse("<asx><entry><ref href='h'></title></entry></asx>"), 14);
}

// Entity names match without regard to case, but the hex marker in a reference must be a small x.
// 0xE9 becomes the two UTF-8 bytes C3 A9, and the surrogate D800 is refused. In lenient mode an
// unknown entity loses its & and ; and keeps its name, so "&nbsp;x" reads "nbspx".
TEST_F(KerXmlTest, EntitiesInContent) {
  struct Case {
    const char* content;
    uint32_t flags;
    int status;
    const char* text;
  } cases[] = {
      {"&#x41;&#65;&AMP;&quot;&apos;", 0, 0, "AA&\"'"},
      {"&#xE9;", 0, 0, "\xC3\xA9"},
      {"&#X41;", 0, 8, ""},
      {"&#x;", 0, 8, ""},
      {"&#12a;", 0, 8, ""},
      {"&#xD800;", 0, 7, ""},
      {"&nbsp;", 0, 15, ""},
      {"&nbsp;x", KER_XML_LENIENT_ENTITIES, 0, "nbspx"},
      {"&toolong;", 0, 15, ""},
      {"&a b", 0, 5, ""},
      {"& b", 0, 4, ""},
      {"a&b", KER_XML_LENIENT_ENTITIES, 0, "ab"},  // the end tag still closes the element
  };
  for (const Case& c : cases) {
    int status = Parse(std::string("<asx><entry><title>") + c.content + "</title></entry></asx>", c.flags);
    EXPECT_EQ(status, c.status) << c.content;
    if (c.status == 0) {
      EXPECT_EQ(log_.text, c.text) << c.content;
    }
  }
}

// Line and column count from 1 and point at the character on which the reader gave up. In "<asx$>"
// that is the $ in column 5. Refused text is reported at the < that ends it: "yes no" fills
// columns 21 to 26, so the error stands at 27.
TEST_F(KerXmlTest, MalformedDocuments) {
  struct Case {
    const char* doc;
    int status;
    uint32_t line, column;
  } cases[] = {
      {"<?xml version='1.0'?><asx/>", 4, 1, 2},
      {"text<asx/>", 2, 1, 1},
      {"</asx>", 3, 1, 2},
      {"<asx><!DOCTYPE x></asx>", 22, 1, 8},
      {"<asx><!-- a -- b --></asx>", 9, 1, 15},
      {"<asx>\n<entry><ref href='h' small=1/></entry></asx>", 11, 2, 28},
      {"<asx><entry><ref href='h'x/></entry></asx>", 12, 1, 26},
      {"<asx><entry><ref href 'h'/></entry></asx>", 10, 1, 23},
      {"<asx><entry><ref href='h'/ ></entry></asx>", 9, 1, 27},
      {"<asx><entry><strict>yes no</strict></entry></asx>", 20, 1, 27},
      {"<asx$>", 5, 1, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.doc), c.status) << c.doc;
    EXPECT_EQ(reader_.Line, c.line) << c.doc;
    EXPECT_EQ(reader_.Column, c.column) << c.doc;
  }
  // The status is sticky.
  KerXmlReaderInit(&reader_, &root, &log_, 0, nullptr);
  EXPECT_EQ(KerXmlFeed(&reader_, "</x>", 4), 3);
  // This document is well formed on its own, yet the earlier error 3 comes back until the reader
  // is initialised again.
  EXPECT_EQ(KerXmlFeed(&reader_, "<asx/>", 6), 3);
}

// Skipped unknown elements count towards the depth limit too, so 300 open tags hit it even though
// none is in the schema.
TEST_F(KerXmlTest, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<x>";
  KerXmlReaderInit(&reader_, &root, nullptr, KER_XML_IGNORE_UNKNOWN_ELEMENTS, nullptr);
  EXPECT_EQ(KerXmlFeed(&reader_, deep.data(), deep.size()), KER_XML_E_TOO_DEEP);
  KerXmlClear(&reader_);
  EXPECT_EQ(reader_.Stack, nullptr);
}

TEST_F(KerXmlTest, RawMode) {
  // Lambdas without captures convert to the plain function pointers of KerXmlRawOps, and such
  // lambdas can still reach a static. It outlives the test body, hence the clear before use when
  // the test is repeated.
  static std::vector<std::string> events;
  events.clear();
  KerXmlRawOps raw = {
      [](void*, const char* n) { return events.push_back("<" + std::string(n)), 0; },
      [](void*, const char* n) { return events.push_back("/" + std::string(n)), 0; },
      [](void*, const char* n) { return events.push_back("@" + std::string(n)), 0; },
      [](void*, const char* v) { return events.push_back("=" + std::string(v)), 0; },
  };
  KerXmlReaderInit(&reader_, nullptr, nullptr, 0, &raw);
  const char* doc = "<a x='1&amp;2'><b/>text</a>";
  ASSERT_EQ(KerXmlFeed(&reader_, doc, strlen(doc)), 0);
  // Attribute values arrive with entities decoded, the empty element b yields both a start and an
  // end, and the content "text" is not reported.
  EXPECT_EQ(events, (std::vector<std::string>{"<a", "@x", "=1&2", "<b", "/b", "/a"}));

  KerXmlReaderInit(&reader_, nullptr, nullptr, 0, &raw);
  EXPECT_EQ(KerXmlFeed(&reader_, "<a></A>", 7), 14);  // exact comparison in raw mode
  KerXmlClear(&reader_);
  // Checks both sides of the name length limit: 99 characters pass and 100 fail with 18.
  std::string fits = "<" + std::string(99, 'n') + "/>";
  KerXmlReaderInit(&reader_, nullptr, nullptr, 0, &raw);
  EXPECT_EQ(KerXmlFeed(&reader_, fits.data(), fits.size()), 0);
  std::string longName = "<" + std::string(100, 'n') + ">";
  KerXmlReaderInit(&reader_, nullptr, nullptr, 0, &raw);
  EXPECT_EQ(KerXmlFeed(&reader_, longName.data(), longName.size()), 18);
  KerXmlClear(&reader_);
}

}  // namespace
