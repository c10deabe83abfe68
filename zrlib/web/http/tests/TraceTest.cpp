// Traced messages, read back from the trace file with the reader tool: secrets never show.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "zrlib/web/http/tests/HttpTestUtil.h"
#include "zrlib/web/http/HttpBuilder.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/core/trace/KerTraceRead.h"

namespace fs = std::filesystem;

namespace {

// Masking works in place and keeps the length: the 18 characters after "Authorization: " become 18
// asterisks. A folded cookie line is masked too, with its leading blank, and nothing after the
// empty line is touched.
TEST(HttpMaskSecrets, MasksCredentialValuesAndUriPasswordsOnly) {
  std::string text =
      "GET http://user:pw@host/a HTTP/1.1\r\nAuthorization: Basic dXNlcjpwdw==\r\nCookie: sid=1;\r\n k=2\r\n"
      "Location: ftp://u:secret@h/x\r\nVia: keep\r\nset-cookie: a=b\r\n\r\nAuthorization: body stays";
  HttpMaskSecrets(text.data(), uint32_t(text.size()));
  EXPECT_EQ(
      "GET http://user:**@host/a HTTP/1.1\r\nAuthorization: ******************\r\nCookie: ******\r\n****\r\n"
      "Location: ftp://u:******@h/x\r\nVia: keep\r\nset-cookie: ***\r\n\r\nAuthorization: body stays",
      text);
}

class HttpTraceFile : public ::testing::Test {
 protected:
  // The process id in the name keeps test runs that happen side by side out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("http_trace_" + std::to_string(getpid()));
  // Leftovers of an earlier run go first, because the tests read whatever file they find in the
  // Trace folder. The settings are in place before the trace starts, and the ids are switched on
  // last.
  void SetUp() override {
    fs::remove_all(dir);
    KerTraceSettings s;
    s.StoreInFile = 1;
    s.OneFileSize = 1000000;
    s.AllFilesSize = 8000000;
    s.FilePrefix = (dir / "Trace" / "QovPro").string();
    s.TraceIdsPath = (dir / "TraceIds.txt").string();
    KerTraceConfigure(s);
    KerTraceInit();
    KerTraceIdsApply("Head:EnableAll", nullptr);
  }
  // The tests stop the trace before they read it, so this is a second stop. It still matters when
  // a test ends early on a failed assertion.
  void TearDown() override {
    KerTraceStop();
    fs::remove_all(dir);
  }
  // Runs the reader tool on the first entry of the Trace folder, so a trace file must exist by
  // then. If the tool can't be started, the result is empty and the searches for expected text
  // fail.
  std::string ReadTool() {
    std::string file = fs::directory_iterator(dir / "Trace")->path().string();
    std::string out;
    // Error output is joined to the normal output, so a failing tool shows its message in the test
    // report.
    FILE* p = popen((std::string(TRACE_READ_TOOL) + " " + file + " 2>&1").c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof line, p)) out += line;
    if (p) pclose(p);
    return out;
  }
};

TEST_F(HttpTraceFile, ReceivedAndSentMessagesShowOnlyMaskedSecrets) {
  const int16_t traceId = KER_TRACE_ID_MESSAGE;
  ASSERT_TRUE(KerTraceIsOn(traceId));
  std::string request =
      "GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer tok-SECRET1\r\nCookie: sid=SECRET2\r\n\r\n";
  HttpMsgParser p{};
  HttpMsgParserInit(&p, 0, traceId);
  // The first 20 bytes are the 17 of the request line and "Hos", so the input breaks off inside a
  // header name. The first pull therefore gives 0 and no message.
  HttpMsgParserInput(&p, request.data(), 20);
  KerMess* m = nullptr;
  EXPECT_EQ(0, HttpMsgParserPull(&p, &m, nullptr));
  HttpMsgParserInput(&p, request.data() + 20, uint32_t(request.size() - 20));
  ASSERT_EQ(5, HttpMsgParserPull(&p, &m, nullptr));
  KerTraceMess(uint32_t(traceId), m, 0);  // the parsed message itself, traced as a kernel message
  KerMessRelease(m);
  HttpMsgParserClear(&p);

  HttpMsgBuilder b;
  HttpMsgBuilderInit(&b, 0);
  HttpMsgBuilderBegin(&b, StrmDataMessAlloc(1280), 0);
  // Here the secret is a password inside the request target, not a header value. Its seven
  // characters must turn into seven asterisks.
  HttpMsgBuilderRequestText(&b, HTTP_E_MSG_METHOD_GET, "http://u:SECRET3@h/", -1);
  HttpMsgBuilderHeader(&b, HTTP_E_MSG_HF_PROXY_AUTHORIZATION, "Basic SECRET4", -1);
  KerMess* sent = HttpMsgBuilderFinish(&b);
  HttpMsgTraceTx(sent, traceId, nullptr, 7);
  KerMessRelease(sent);
  // Reading starts only after the stop, once nothing more is written to the file.
  KerTraceStop();

  // The reader tool lists both records and shows no secret.
  std::string out = ReadTool();
  EXPECT_NE(out.find("HTTP_MSG_TRACE.RX"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP_MSG_TRACE.TX"), std::string::npos) << out;
  // It prints the traced texts line by line and the parsed fields, secrets masked.
  EXPECT_NE(out.find("    | GET /x HTTP/1.1\n    | Host: h\n    | Authorization: ****"), std::string::npos) << out;
  EXPECT_NE(out.find("    | Cookie: ****"), std::string::npos) << out;
  EXPECT_NE(out.find("    | Proxy-Authorization: ****"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP_IE_MSG_HF_AUTHORIZATION=\"****"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP_IE_MSG_HF_COOKIE=\"****"), std::string::npos) << out;
  EXPECT_NE(out.find("      HTTP_IE_MSG_URI_PATH=\"/x\""), std::string::npos) << out;
  // The records' texts: the whole messages with their secrets masked.
  std::vector<KerTraceReadRec> recs;
  std::string error;
  ASSERT_TRUE(KerTraceReadFile(fs::directory_iterator(dir / "Trace")->path().string(), &recs, &error)) << error;
  std::string texts;
  // The stored bytes are searched as well as the tool's output. This proves that the secrets were
  // masked before they were written, and not merely hidden by the tool when printing.
  for (const auto& r : recs)
    if (r.Head.TraceId == uint32_t(traceId)) texts.append(reinterpret_cast<const char*>(r.Data.data()), r.Data.size());
  EXPECT_NE(texts.find("GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: ****"), std::string::npos) << texts;
  EXPECT_NE(texts.find("Cookie: ****"), std::string::npos);
  EXPECT_NE(texts.find("GET http://u:*******@h/ HTTP/1.1\r\nProxy-Authorization: ****"), std::string::npos) << texts;
  for (const char* secret : {"SECRET1", "SECRET2", "SECRET3", "SECRET4"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(texts.find(secret), std::string::npos) << secret;
  }
}

// Set-Cookie has no row of its own in the header table: the parser keeps it whole as an unknown
// header, and its value is masked in the traced message all the same.
TEST_F(HttpTraceFile, ParsedSetCookieIsMaskedInTheTracedMessage) {
  const int16_t traceId = KER_TRACE_ID_MESSAGE;
  std::string response =
      "HTTP/1.1 200 OK\r\nSet-Cookie: sid=SECRET5; Path=/\r\nX-Keep: visible\r\nContent-Length: 0\r\n\r\n";
  HttpMsgParser p{};
  // The parser gets -1 as its trace id, unlike in the test above, so the record examined here is
  // the one KerTraceMess writes.
  HttpMsgParserInit(&p, 0, -1);
  HttpMsgParserInput(&p, response.data(), uint32_t(response.size()));
  KerMess* m = nullptr;
  ASSERT_EQ(5, HttpMsgParserPull(&p, &m, nullptr));
  // Forwarding keeps the cookie: only the trace is masked.
  std::string fields(reinterpret_cast<const char*>(m) + sizeof(KerMess), m->Len);
  // Without this check the search at the end would also pass if the parser had dropped the cookie.
  ASSERT_NE(fields.find("SECRET5"), std::string::npos);
  KerTraceMess(uint32_t(traceId), m, 0);
  KerMessRelease(m);
  HttpMsgParserClear(&p);
  KerTraceStop();

  std::string out = ReadTool();
  EXPECT_NE(out.find("X-Keep: visible"), std::string::npos) << out;
  EXPECT_NE(out.find("Set-Cookie: ****"), std::string::npos) << out;
  EXPECT_EQ(out.find("SECRET5"), std::string::npos) << out;
}

}  // namespace
