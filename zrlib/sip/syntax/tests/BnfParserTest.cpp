// The parser framework: token-buffer readers, feeding in pieces, the token limit and the capture of
// raw text into trace records.
#include <gtest/gtest.h>

#include "zrlib/sip/syntax/tests/SipTestUtil.h"

namespace {

// Runs the token readers on their own, without feeding a message: Value serves as their input
// buffer and Word as their output. Readers leave their error code in P.Result, where the tests
// look for it. In and Out point into this object's own P, so a Reader must not be copied.
struct Reader {
  BnfParser P;
  BnfTokenBuf* In;
  BnfTokenBuf* Out;
  explicit Reader(const std::string& text) {
    SipParserConfig c;
    SipParserConfigInit(&c);
    SipParserInit(&P, &c);
    In = &P.Value;
    Out = &P.Word;
    BnfTokenReset(In);
    BnfTokenPut(In, text.data(), uint32_t(text.size()));
  }
  ~Reader() { SipParserDestroy(&P); }
  std::string Got() const { return std::string(Out->Data, Out->Len); }
};

// The largest accepted value is 4294967289, although 32 bits would hold up to 4294967295. The rows
// fit a check made before each digit is added: 429496728 may still take a digit, 429496729 may
// not, whatever the digit is.
TEST(BnfReaders, UnsignedNumbersStopBeforeThirtyTwoBitsOverflow) {
  struct Row {
    const char* Text;
    int Ok;
    uint32_t Value;
  } rows[] = {{"4294967289", 1, 4294967289u}, {"4294967290", 0, 0}, {"0009", 1, 9}, {"x1", 0, 0}};
  for (const Row& r : rows) {
    Reader rd(r.Text);
    uint32_t v = 0;
    EXPECT_EQ(r.Ok, BnfReadUint(rd.In, &v)) << r.Text;
    // A failed read promises nothing about v, so its value is compared for the good rows alone.
    if (r.Ok) {
      EXPECT_EQ(r.Value, v) << r.Text;
    }
  }
}

// An unescaped semicolon ends the token, and an empty token still counts as success, so a caller
// that needs text has to check the length. In the UTF-8 rows C3 opens a two-byte character that (
// cannot finish, and A9 is a continuation byte without a first byte.
TEST(BnfReaders, EscapedTokensDecodeOnceAndCheckUtf8) {
  const uint32_t mask = BNF_MASK_TOKEN | BNF_PARSER_B_CHAR_FLAGS_UTF8;
  struct Row {
    const char* Text;
    int Ok;
    const char* Want;
    int32_t Result;
  } rows[] = {
      {"a%41b", 1, "aAb", 0},
      {"%2541", 1, "%41", 0},  // an escaped percent sign starts no second escape
      {"%C3%A9", 1, "\xC3\xA9", 0},
      {"%4", 0, "", BNF_PARSER_E_RESULT_INVALID_ESCAPE_CHAR},
      {"\xC3(", 0, "", BNF_PARSER_E_RESULT_INVALID_UTF8_CHAR},
      {"\xA9", 0, "", BNF_PARSER_E_RESULT_INVALID_UTF8_CHAR},
      {"plain;rest", 1, "plain", 0},
      {"pl%61in;rest", 1, "plain", 0},
      {";rest", 1, "", 0},
  };
  for (const Row& r : rows) {
    Reader rd(r.Text);
    EXPECT_EQ(r.Ok, BnfTokenReadEscaped(rd.In, mask, rd.Out)) << r.Text;
    EXPECT_EQ(r.Result, rd.P.Result) << r.Text;
    if (r.Ok) {
      EXPECT_EQ(r.Want, rd.Got()) << r.Text;
    }
    // The in-place reader gives the same text, result and read position.
    Reader view(r.Text);
    // The slice may point into the buffers of view, so it is compared while view is alive.
    KerStrSlice text{};
    EXPECT_EQ(r.Ok, BnfTokenViewEscaped(view.In, mask, view.Out, &text)) << r.Text;
    EXPECT_EQ(r.Result, view.P.Result) << r.Text;
    if (r.Ok) {
      EXPECT_EQ(r.Want, std::string(text.ptr, text.len)) << r.Text;
      EXPECT_EQ(rd.In->Pos, view.In->Pos) << r.Text;
    }
  }
}

// The blank before the opening quote is skipped, each backslash pair becomes its second character,
// and the raw line break stays in the text.
TEST(BnfReaders, QuotedStringsTakeEscapesAndLineBreaksButNeedTheirEnd) {
  Reader ok(" \"a\\\"b\\\\c\r\nd\" rest");
  EXPECT_EQ(1, BnfTokenReadQuoted(ok.In, ok.Out));
  EXPECT_EQ("a\"b\\c\r\nd", ok.Got());
  Reader open("\"never closed");
  EXPECT_EQ(0, BnfTokenReadQuoted(open.In, open.Out));
  EXPECT_EQ(BNF_PARSER_E_RESULT_INVALID_QUOTED_STRING, open.P.Result);
}

TEST(BnfParser, OneBytePiecesGiveTheSameMessagesAsOneFeed) {
  std::string two = std::string(kInvite) + "\r\n" + kInvite;
  Parsed whole = ParseText(two, true);
  // One-byte pieces put a feed boundary between every two bytes; pieces of seven put some
  // boundaries inside names, values and line ends.
  Parsed bytes = ParseText(two, true, 1);
  Parsed sevens = ParseText(two, true, 7);
  ASSERT_EQ(3u, whole.size());  // the CR LF between them is a keep-alive
  ASSERT_EQ(3u, bytes.size());
  ASSERT_EQ(3u, sevens.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Payload(whole[i]), Payload(bytes[i])) << i;
    EXPECT_EQ(Payload(whole[i]), Payload(sevens[i])) << i;
  }
  EXPECT_EQ(SIP_E_MSG_TYPE_KEEP_ALIVE_ANSW, Desc(whole[1]).Type);
  Parsed dg = ParseText(kInvite, false);
  ASSERT_EQ(1u, dg.size());
  EXPECT_EQ(Payload(whole[0]), Payload(dg[0]));
}

TEST(BnfParser, AValueOverTheTokenLimitFailsTheMessage) {
  auto with = [](size_t n) {
    return std::string("OPTIONS sip:a@b.example SIP/2.0\r\nSubject: ") + std::string(n, 'x') +
           "\r\nContent-Length: 0\r\n\r\n";
  };
  // The value buffer holds what follows the colon, the space before the text included.
  Parsed fits = ParseDatagram(with(16382));
  // With the space after the colon this value takes 16383 bytes and passes; the one below takes
  // 16386 and fails. The stored Subject has lost that space.
  EXPECT_EQ(0, Desc(fits[0]).Result);
  EXPECT_EQ(16382u, Text(KerMessFindIe(fits[0], SIP_IE_MSG_HF_SUBJECT)).size());
  Parsed over = ParseDatagram(with(16385));
  // The failed message still comes out of the parser, so a caller has to look at Result before
  // using its fields.
  EXPECT_EQ(BNF_PARSER_E_RESULT_TOKEN_TOO_LONG, Desc(over[0]).Result);
  EXPECT_EQ(SIP_E_MSG_TYPE_UNKNOWN, Desc(over[0]).Type);
}

// Capture: a trace id switched on directly in the bit map the trace facility reads.
struct Capture {
  static constexpr uint32_t kId = 240;
  // Id 240 is bit 16 of word 7: 240 >> 5 is 7 and 240 & 31 is 16. The map is shared by the whole
  // process, hence the atomic change and the clearing in the destructor.
  Capture() { g_KerTraceBits[kId >> 5].fetch_or(1u << (kId & 31)); }
  ~Capture() { g_KerTraceBits[kId >> 5].fetch_and(~(1u << (kId & 31))); }
  // Returns the type and text of the first message's trace record, or -1 and an empty text when no
  // record came. A Capture object has to be alive during the call, or the id is switched off.
  static std::pair<int32_t, std::string> Take(const std::string& text) {
    BnfParser p;
    SipParserConfig c;
    SipParserConfigInit(&c);
    c.TraceId = kId;
    SipParserInit(&p, &c);
    BnfParserFeed(&p, text.data(), uint32_t(text.size()));
    BnfParserEndOfInput(&p);
    KerTraceRec* rec = nullptr;
    KerMess* m = BnfParserTakeMessage(&p, nullptr, &rec);
    EXPECT_NE(nullptr, m);
    EXPECT_NE(nullptr, rec);
    std::pair<int32_t, std::string> out{-1, ""};
    if (rec) {
      auto* h = reinterpret_cast<TIEHeader*>(KerTraceRecData(rec));
      // The record's data is a header followed by the raw text, and Len counts the text alone. The
      // text is copied out here because the record is released below.
      out = {h->Type, std::string(reinterpret_cast<char*>(h + 1), size_t(h->Len))};
      EXPECT_EQ(0u, rec->Head.Len % 8);
      KerTraceRecRelease(rec);
    }
    if (m) KerMessRelease(m);
    SipParserDestroy(&p);
    return out;
  }
};

TEST(BnfParser, CaptureKeepsTheRawTextWithCredentialsMasked) {
  Capture on;
  std::string reg =
      "REGISTER sip:example.com SIP/2.0\r\n"
      "Authorization: Digest username=\"bob\", response=\"0123\"\r\n"
      "Proxy-Authorization: Digest\r\n  username=\"x\"\r\n"
      "Content-Length: 0\r\n\r\n";
  auto [id, text] = Capture::Take(reg);
  EXPECT_EQ(BNF_PARSER_IE_PKT, id);
  ASSERT_EQ(" \r\n", text.substr(0, 3));
  // Masking overwrites characters in place, so the length stays that of the message plus the three
  // bytes of the leading line.
  EXPECT_EQ(reg.size() + 3, text.size());
  EXPECT_EQ(std::string::npos, text.find("bob"));
  EXPECT_EQ(std::string::npos, text.find("username=\"x\""));
  EXPECT_NE(std::string::npos, text.find("Authorization: ******"));
  EXPECT_NE(std::string::npos, text.find("REGISTER sip:example.com SIP/2.0\r\n"));

  // The second blank after INVITE breaks the start line. Such a message is recorded under the
  // error type, without the leading line, and its key is still masked: eight characters become
  // eight stars, and the part from | on stays.
  auto [errId, errText] =
      Capture::Take("INVITE  sip:a@b SIP/2.0\r\na=crypto:1 AES inline:c2VjcmV0|2^20\r\n\r\n");
  EXPECT_EQ(BNF_PARSER_IE_PKT_ERR, errId);
  EXPECT_EQ("INVITE  sip", errText.substr(0, 11));
  EXPECT_NE(std::string::npos, errText.find("inline:********|2^20"));
}

}  // namespace
