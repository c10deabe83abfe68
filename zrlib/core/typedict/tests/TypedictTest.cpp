// The embedded type dictionary: layout, Sum and the generated tables; the generator on small inputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zrlib/core/typedict/KerTypedict.h"
#include "zrlib/core/install/KerMd5.h"

namespace {

// Checks the embedded type dictionary and the script that generates it. The TypeDictionary tests
// read the linked text directly: the helpers here cut out its Identify line and recompute the MD5
// of the rest, and other tests look for tables and rows by their exact bytes. The Generator tests
// write small definition texts to a temporary directory, run the script on them and inspect its
// exit status, its JSON and its C++ output. Because rows are compared as text, a change of key
// order or spacing in the generator breaks these tests.
std::string Md5Hex(const std::string& bytes) {
  KerMd5 md5;
  KerMd5Init(&md5);
  KerMd5Update(&md5, bytes.data(), bytes.size());
  uint8_t digest[16];
  KerMd5Final(&md5, digest);
  char hex[33];
  KerMd5Hex(digest, hex);
  return hex;
}

// Splits a dictionary into its Identify line and the bytes the Sum covers.
void SplitIdentify(const std::string& text, std::string* identify, std::string* body) {
  // The first line is the opening brace, so the Identify line lies between the first and the
  // second line end.
  size_t first = text.find("\r\n");
  size_t second = text.find("\r\n", first + 2);
  // A fatal assertion needs a function returning void, hence the out parameters. It leaves this
  // helper but not the calling test, which would go on with empty strings.
  ASSERT_NE(second, std::string::npos);
  *identify = text.substr(first + 2, second - first - 2);
  *body = text.substr(second + 2);
}

std::string SumOf(const std::string& identify) {
  // The searched key is 7 characters long, so the 32 hex digits start at at + 7. An Identify line
  // without a Sum gives an empty string, which fails the comparison in the test.
  size_t at = identify.find("\"Sum\":\"");
  return at == std::string::npos ? "" : identify.substr(at + 7, 32);
}

TEST(TypeDictionary, SumCoversEverythingAfterTheIdentifyLine) {
  std::string text(KerTraceDictionary, KerTraceDictionaryLength);
  // The text above was built from the stated length, so equal lengths also prove that no zero byte
  // lies inside the dictionary.
  EXPECT_EQ(strlen(KerTraceDictionary), KerTraceDictionaryLength);
  std::string identify, body;
  SplitIdentify(text, &identify, &body);
  // rfind with position 0 can match at the start alone, which makes it a prefix test.
  EXPECT_EQ(identify.rfind("\t\"Identify\":{\"App\":\"QovPro\",\"Ver\":", 0), 0u) << identify;
  EXPECT_EQ(SumOf(identify), KerTraceDictionarySum);
  EXPECT_EQ(Md5Hex(body), KerTraceDictionarySum);
  // A changed byte after the Identify line changes the Sum.
  body[body.size() / 2] ^= 1;
  EXPECT_NE(Md5Hex(body), KerTraceDictionarySum);
}

TEST(TypeDictionary, EveryLineEndsWithCrLfAndTablesComeInOrder) {
  std::string text(KerTraceDictionary, KerTraceDictionaryLength);
  EXPECT_EQ(text.rfind("{\r\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 3), "}\r\n");
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at " << i;
    }
  size_t last = 0;
  for (const char* table : {"TraceIds", "BaseTypes", "Enums", "Structures", "StructureMembers",
                            "StructureTraceLines", "Typedefs", "TypedefMembers", "MessGroups", "Ies",
                            "UnionSelectors", "Unions", "UnionMembers", "UnionTraceLines"}) {
    // The line end and single tab before the name and the bracket after it tie the match to a
    // table heading, so the same word inside a row is not taken for one.
    size_t at = text.find("\r\n\t\"" + std::string(table) + "\":[\r\n");
    ASSERT_NE(at, std::string::npos) << table;
    // Offsets must grow from one name to the next, which checks the order of the tables as well as
    // their presence.
    EXPECT_GT(at, last) << table;
    last = at;
  }
  // An empty table holds one line of two tabs.
  EXPECT_NE(text.find("\t\"UnionTraceLines\":[\r\n\t\t\r\n\t]\r\n}\r\n"), std::string::npos);
  EXPECT_NE(text.find("{\"Id\":8,\"Name\":\"MESSAGE\",\"ContentsType\":\"Message\""), std::string::npos);
  EXPECT_NE(text.find("{\"Id\":4,\"Name\":\"TRACE_CLIENT\",\"IdEnum\":"), std::string::npos);
}

TEST(TypeDictionary, TraceIdNamesFollowTheDefinitionsWithGapsNamedSpare) {
  EXPECT_STREQ(KerTraceIdNames[0], "LOST");
  EXPECT_STREQ(KerTraceIdNames[1], "Spare");
  EXPECT_STREQ(KerTraceIdNames[6], "LOG");
  EXPECT_STREQ(KerTraceIdNames[8], "MESSAGE");
  // With 327 ids the last index is 326, so these two lines check a gap at 325 and a name at the
  // very end.
  EXPECT_STREQ(KerTraceIdNames[KER_TRACE_ID_COUNT - 2], "Spare");
  EXPECT_STREQ(KerTraceIdNames[KER_TRACE_ID_COUNT - 1], "WINUPD_CLN");
}

TEST(TypeDictionary, TraceIdRowsCarryTheirDisplayFormats) {
  const std::string text(KerTraceDictionary, KerTraceDictionaryLength);
  EXPECT_NE(text.find("{\"Id\":7,\"Name\":\"KER_STATE\",\"ContentsType\":\"Type\",\"ContentsTypeId\":"),
            std::string::npos);
  EXPECT_NE(
      text.find(
          "\"TraceFormat\":\"{0} -> {1} \",\"TraceArgs\":\"Old[-1].,New[-1].\",\"TraceAddress\":\"MAX\"}"),
      std::string::npos);
}

// Gives a test its own directory, made before the test body and removed with its contents
// afterwards. The process id in the name keeps test processes running at the same time apart.
class Generator : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("typedict_" + std::to_string(getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Runs the generator on one definition text and returns the status of the command, 0 meaning
  // success. Json receives whatever out.json holds afterwards, or stays empty if there is none;
  // the rejection checks therefore look at the status alone.
  int Run(const std::string& defs, std::string* json) {
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the command reads it.
    std::ofstream(dir / "in.def") << defs;
    std::string cmd = std::string(TYPEDICT_PYTHON) + " " + TYPEDICT_GENERATOR + " --out " +
                      (dir / "out.cpp").string() + " --json " + (dir / "out.json").string() + " " +
                      (dir / "in.def").string() + " 2>/dev/null";
    // The command sends error output to /dev/null, so the complaints about inputs meant to fail do
    // not clutter the test log.
    int rc = std::system(cmd.c_str());
    std::stringstream s;
    s << std::ifstream(dir / "out.json", std::ios::binary).rdbuf();
    *json = s.str();
    return rc;
  }
};

TEST_F(Generator, MarksSecretFieldsAndRejectsUnknownOnes) {
  std::string json;
  ASSERT_EQ(Run("KER_DEF_IE(40, IE_PASSWORD, string)\nKER_DEF_IE(41, IE_USER, string)\n"
                "KER_DEF_SECRET_IE(IE_PASSWORD)\n",
                &json),
            0);
  EXPECT_NE(json.find("{\"Id\":40,\"Name\":\"IE_PASSWORD\",\"ContentsType\":\"String\",\"ContentsTypeId\":-1,"
                      "\"Secret\":true}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"Id\":41,\"Name\":\"IE_USER\",\"ContentsType\":\"String\",\"ContentsTypeId\":-1}"),
            std::string::npos);
  std::ifstream src(dir / "out.cpp");
  std::stringstream s;
  s << src.rdbuf();
  // The closing brace right after 40 shows that field 41, which was not marked, stayed out of the
  // table.
  EXPECT_NE(s.str().find("KerTypeDictSecretIes[] = {40}"), std::string::npos);

  EXPECT_NE(Run("KER_DEF_SECRET_IE(IE_NOWHERE)\n", &json), 0);
  // Ids run from 0 to 326, so 327 is the first one out of range.
  EXPECT_NE(Run("KER_DEF_TRACE_ID(327, TOO_HIGH)\n", &json), 0);
  // A message trace id and a record trace id may not share a number either.
  EXPECT_NE(Run("KER_DEF_MESS_TRACE_ID(233, SW_PROVIDER_MSG)\nKER_DEF_TRACE_ID(233, SIP_STACK_PS_PORT)\n", &json),
            0);
  EXPECT_NE(Run("KER_DEF_RECORD_BEGIN(R)\nKER_DEF_FIELD(R, no_such_type, X)\n", &json), 0);
}

TEST_F(Generator, ChecksTraceFormatsAgainstTheRecord) {
  const std::string record =
      "KER_DEF_TRACE_ID(7, KER_STATE)\nKER_DEF_TRACE_ID(4, DEBUG)\nKER_DEF_RECORD_BEGIN(KER_STATE_CONTENTS)\n"
      "KER_DEF_FIELD(KER_STATE_CONTENTS, int32_t, Old)\nKER_DEF_FIELD(KER_STATE_CONTENTS, int32_t, New)\n";
  std::string json;
  // The accepted case uses the arguments in reverse order, with a negative width and a hexadecimal
  // letter.
  ASSERT_EQ(
      Run(record + "KER_DEF_TRACE_FORMAT(KER_STATE, \"{1,-4}, {0:H} \", \"Old[-1].,New[-1].\")\n", &json), 0);
  EXPECT_NE(json.find("\"TraceFormat\":\"{1,-4}, {0:H} \",\"TraceArgs\":\"Old[-1].,New[-1].\""),
            std::string::npos)
      << json;
  struct Case {
    const char* name;
    const char* line;
  } rejected[] = {
      {"placeholder without argument", "KER_DEF_TRACE_FORMAT(KER_STATE, \"{2}\", \"Old[-1].,New[-1].\")"},
      {"path outside the record", "KER_DEF_TRACE_FORMAT(KER_STATE, \"{0}\", \"Older[-1].\")"},
      {"unknown trace id", "KER_DEF_TRACE_FORMAT(NO_SUCH_ID, \"{0}\", \"Old[-1].\")"},
      {"trace id without a record", "KER_DEF_TRACE_FORMAT(DEBUG, \"{0}\", \"Old[-1].\")"},
  };
  // The same record text was accepted above with a valid format, so a failure here comes from the
  // added line.
  for (const Case& c : rejected) EXPECT_NE(Run(record + c.line + "\n", &json), 0) << c.name;
}

}  // namespace
