// A REGISTER parsed with capture on and traced as a message, read back from the trace file with the
// reader tool: the credentials never show, in the captured text or in the parsed fields.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "zrlib/sip/syntax/tests/SipTestUtil.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/core/trace/KerTraceRead.h"

namespace fs = std::filesystem;

namespace {

// Sets up a fresh trace directory for each test, with tracing to a file and all trace ids on, and
// removes it afterwards. The test parses a request with capture on, queues the capture record,
// traces the parsed message, stops tracing and only then reads the file back. It looks for the
// secrets in three places: the captured text, the traced fields and the reader tool's output.
class SipTraceFile : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("sip_trace_" + std::to_string(getpid()));
  void SetUp() override {
    fs::remove_all(dir);
    KerTraceSettings s;
    s.StoreInFile = 1;
    s.FilePrefix = (dir / "Trace" / "QovPro").string();
    s.TraceIdsPath = (dir / "TraceIds.txt").string();
    KerTraceConfigure(s);
    KerTraceInit();
    KerTraceIdsApply("Head:EnableAll", nullptr);
  }
  void TearDown() override {
    KerTraceStop();
    fs::remove_all(dir);
  }
  // Takes the first entry it meets, so it counts on the trace lying in one file under Trace.
  std::string File() { return fs::directory_iterator(dir / "Trace")->path().string(); }
};

TEST_F(SipTraceFile, CapturedRegisterShowsOnlyMaskedCredentials) {
  // An id other than KER_TRACE_ID_MESSAGE, so the loop below can tell captured text from traced
  // fields.
  const uint32_t captureId = KER_TRACE_ID_MESSAGE + 1;
  ASSERT_TRUE(KerTraceIsOn(captureId));
  std::string reg =
      "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
      "Authorization: Digest username=\"alice\", response=\"SECRET1\"\r\n"
      "Proxy-Authorization: Digest response=\"SECRET2\"\r\nContent-Length: 0\r\n\r\n";
  BnfParser p;
  SipParserConfig c;
  SipParserConfigInit(&c);
  c.TraceId = int32_t(captureId);
  ASSERT_EQ(1, SipParserInit(&p, &c));
  BnfParserFeed(&p, reg.data(), uint32_t(reg.size()));
  BnfParserEndOfInput(&p);
  KerTraceRec* rec = nullptr;
  KerMess* m = BnfParserTakeMessage(&p, nullptr, &rec);
  ASSERT_NE(nullptr, m);
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(0, Desc(m).Result);
  // Taking the message also handed over its capture record; it reaches the file only once it is
  // queued here.
  KerTraceRecStamp(rec);
  KerTraceRecQueue(rec);
  KerTraceMess(KER_TRACE_ID_MESSAGE, m, 0);
  KerMessRelease(m);
  SipParserDestroy(&p);
  // Tracing ends before the file is read, so that the queued records are in it.
  KerTraceStop();

  std::vector<KerTraceReadRec> recs;
  std::string error;
  ASSERT_TRUE(KerTraceReadFile(File(), &recs, &error)) << error;
  std::string captured, traced;
  for (const auto& r : recs) {
    std::string data(reinterpret_cast<const char*>(r.Data.data()), r.Data.size());
    if (r.Head.TraceId == captureId) captured += data;
    if (r.Head.TraceId == KER_TRACE_ID_MESSAGE) traced += data;
  }
  EXPECT_NE(std::string::npos, captured.find("REGISTER sip:example.com SIP/2.0\r\n")) << captured;
  EXPECT_NE(std::string::npos, captured.find("Authorization: ******"));
  EXPECT_NE(std::string::npos, traced.find("example.com")) << "the parsed message was traced";

  std::string out;
  FILE* tool = popen((std::string(TRACE_READ_TOOL) + " " + File() + " 2>&1").c_str(), "r");
  char line[4096];
  while (tool && fgets(line, sizeof line, tool)) out += line;
  if (tool) pclose(tool);
  EXPECT_NE(std::string::npos, out.find("SIP_IE_MSG_HF_VIA")) << out;
  EXPECT_NE(std::string::npos, out.find("SIP_IE_MSG_HF_AUTHORIZATION=\"****")) << out;
  // In this request "alice" occurs only inside the Authorization value, so finding it anywhere
  // means the credentials got through.
  for (const char* secret : {"SECRET1", "SECRET2", "alice"}) {
    EXPECT_EQ(std::string::npos, captured.find(secret)) << secret;
    EXPECT_EQ(std::string::npos, traced.find(secret)) << secret;
    EXPECT_EQ(std::string::npos, out.find(secret)) << secret;
  }
}

}  // namespace
