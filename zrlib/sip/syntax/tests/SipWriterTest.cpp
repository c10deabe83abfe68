// The writer: start lines, header write kinds, escaping, the added lines, text that must not add
// lines, and parsed messages written back and read again.
#include <gtest/gtest.h>

#include "zrlib/bus/msgb/MsgbCoreChan.h"
#include "zrlib/sip/syntax/SipVocabulary.h"
#include "zrlib/sip/syntax/tests/SipTestUtil.h"
#include "zrlib/core/textcodec/TextCodec.h"

namespace {

// A message under construction: head first, then headers and body in the order added.
struct Builder {
  // The cursor is bound to the address of M, so a Builder must not be copied: the copy's cursor
  // would still work on the first M, and both destructors would release the same message.
  KerMess* M = KerMessAlloc(512);
  KerMsgCursor C;
  Builder() { KerMsgCursorInit(&C, &M); }
  ~Builder() { KerMessRelease(M); }
  // A code of -1 leaves the number to the status, and a null phrase adds no phrase field. The
  // phrase goes in before the cursor leaves the head, which makes it a child of the head.
  Builder& Response(int32_t status, int32_t code, const char* phrase = nullptr) {
    KerMsgCursorOpen(&C, SIP_IE_MSG_HEAD);
    SIP_S_MSG_HEAD_BASE h;
    SipHeadBaseInitResponse(&h, status);
    h.StatusCode = code;
    KerMsgCursorAdd(&C, &h, SIP_IE_MSG_HEAD_BASE, sizeof h);
    if (phrase) KerMsgCursorAddStr(&C, phrase, SIP_IE_MSG_REASON_FRASE);
    KerMsgCursorLeave(&C, 1);
    return *this;
  }
  // A null user adds no user field, which gives a URI of the host alone. Called between Open and
  // Close, it puts the URI inside that field.
  Builder& Uri(const char* user, const char* host) {
    KerMsgCursorOpen(&C, SIP_IE_MSG_URI);
    SIP_S_MSG_URI_BASE b;
    SipUriBaseInit(&b, SIP_E_MSG_URI_SCHEME_SIP);
    KerMsgCursorAdd(&C, &b, SIP_IE_MSG_URI_BASE, sizeof b);
    if (user) KerMsgCursorAddStr(&C, user, SIP_IE_MSG_USER_INFO);
    KerMsgCursorAddStr(&C, host, SIP_IE_MSG_HOST_NAME);
    KerMsgCursorLeave(&C, 1);
    return *this;
  }
  // What is added until the matching Close becomes a child of this field; a forgotten Close would
  // put later headers inside it.
  Builder& Open(int32_t id) {
    KerMsgCursorOpen(&C, id);
    return *this;
  }
  Builder& Str(int32_t id, const char* text) {
    KerMsgCursorAddStr(&C, text, id);
    return *this;
  }
  Builder& Close() {
    KerMsgCursorLeave(&C, 1);
    return *this;
  }
  // The bytes of value become the field as they are, so T must be the plain struct or integer that
  // the id stands for: its size is the field's length.
  template <typename T>
  Builder& Add(int32_t id, const T& value) {
    KerMsgCursorAdd(&C, &value, id, sizeof value);
    return *this;
  }
  std::string Written(uint32_t flags = 0) { return Write(M, flags); }
};

// Text without a line break comes back whole, since find then gives npos.
std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find("\r\n"));
}

TEST(SipWriter, StatusLines) {
  // With code -1 the number and the phrase both come from the status.
  EXPECT_EQ("SIP/2.0 180 Ringing", FirstLine(Builder().Response(SIP_E_MSG_STATUS_RINGING, -1).Written()));
  EXPECT_EQ("SIP/2.0 406 Not acceptable",
            FirstLine(Builder().Response(SIP_E_MSG_STATUS_NOT_ACCEPTABLE, -1).Written()));
  EXPECT_EQ("SIP/2.0 484 Addresss Incomplete",
            FirstLine(Builder().Response(SIP_E_MSG_STATUS_ADDRESS_INCOMPLETE, -1).Written()));
  EXPECT_EQ("SIP/2.0 200 Fine", FirstLine(Builder().Response(SIP_E_MSG_STATUS_OK, 200, "Fine").Written()));
  // Status -1 with a code of its own works only together with a phrase. Without one, as in the
  // next line, the writer falls back to 400 Bad Request.
  EXPECT_EQ("SIP/2.0 299 Own words", FirstLine(Builder().Response(-1, 299, "Own words").Written()));
  EXPECT_EQ("SIP/2.0 400 Bad Request", FirstLine(Builder().Response(-1, 299).Written()));
}

TEST(SipWriter, AddedLinesAndSets) {
  Builder b;
  // The two numbers are bit sets of option tags. Timer has index 33, so it is bit 1 of the second
  // word, which is 2; 100rel is bit 0 of the first word, which is 1.
  b.Response(SIP_E_MSG_STATUS_OK, -1).Add(SIP_IE_MSG_HF_SUPPORTED, SIP_S_MSG_OPTION_TAG{1, 2});
  // The size 3 counts the closing zero, which is not written: the text ends in "xy".
  KerMsgCursorAdd(&b.C, "xy", SIP_IE_MSG_BODY, 3);
  std::string text = b.Written(SIP_WRITER_F_ADD_SERVER);
  EXPECT_EQ("SIP/2.0 200 OK\r\nSupported: 100rel,timer\r\nServer: " + std::string(MsgbAppIdentify()) +
                "\r\nContent-Length: 0\r\n\r\nxy",
            text);
  Builder compact;
  // An empty set still gives its header line, with nothing after the colon.
  compact.Response(SIP_E_MSG_STATUS_OK, -1).Add(SIP_IE_MSG_HF_SUPPORTED, SIP_S_MSG_OPTION_TAG{0, 0});
  // A Content-Length already in the message is used, so the text has one such line and none is
  // added.
  compact.Add(SIP_IE_MSG_HF_CONTENT_LENGTH, uint32_t(0));
  EXPECT_EQ("SIP/2.0 200 OK\r\nk: \r\nl: 0\r\n\r\n", compact.Written(SIP_WRITER_F_COMPACT));
}

TEST(SipWriter, UserPartsAreEscapedInUpperCase) {
  Builder b;
  b.Response(SIP_E_MSG_STATUS_OK, -1).Open(SIP_IE_MSG_HF_TO).Uri("a b\xC3;x", "example.com").Close();
  // The space becomes %20 and the byte 0xC3 becomes %C3, while ';' may stand in a user part and
  // stays.
  EXPECT_NE(std::string::npos, b.Written().find("To: <sip:a%20b%C3;x@example.com>\r\n"));
}

TEST(SipWriter, TextWithLineBreaksStaysOnItsLine) {
  Builder b;
  b.Response(SIP_E_MSG_STATUS_OK, -1)
      .Open(SIP_IE_MSG_HF_FROM)
      .Str(SIP_IE_MSG_DISPLAY_NAME, "Eve\r\nVia: SIP/2.0/UDP evil")
      .Uri("eve", "example.com")
      .Str(SIP_IE_MSG_TAG, "t\r\nX: y")
      .Close()
      .Str(SIP_IE_MSG_HF_SUBJECT, "a\r\n folded\r\nBad: line");
  std::string text = b.Written();
  // CR and LF each become one space, so a line break leaves two.
  EXPECT_NE(std::string::npos,
            text.find("From: \"Eve  Via: SIP/2.0/UDP evil\"<sip:eve@example.com>;tag=t  X: y\r\n"));
  // A line break followed by a space is a fold and stays, since it continues the header. The
  // second one is followed by a letter and would start a new line, so it turns into two spaces.
  EXPECT_NE(std::string::npos, text.find("Subject: a\r\n folded  Bad: line\r\n"));
  // The message has no Via field, so a line starting with Via could only come from the display
  // name.
  EXPECT_EQ(std::string::npos, text.find("\r\nVia"));

  Builder bell;  // other control bytes travel as quoted pairs, so the name reads back the same
  // The literals are split because the b after \x07 would otherwise be read as another hex digit.
  bell.Response(SIP_E_MSG_STATUS_OK, -1)
      .Open(SIP_IE_MSG_HF_TO)
      .Str(SIP_IE_MSG_DISPLAY_NAME,
           "a\x07"
           "b\x7F")
      .Uri("x", "y.example");
  bell.Close();
  EXPECT_NE(std::string::npos, bell.Written().find("To: \"a\\\x07"
                                                   "b\\\x7F\"<sip:x@y.example>\r\n"));
}

TEST(SipWriter, RoutesJoinTheirElementsWithOneComma) {
  Builder b;
  b.Response(SIP_E_MSG_STATUS_OK, -1)
      .Open(SIP_IE_MSG_HF_ROUTE)
      .Uri(nullptr, "a.example")
      .Uri(nullptr, "b.example")
      .Close();
  EXPECT_NE(std::string::npos, b.Written().find("Route: <sip:a.example>,<sip:b.example>\r\n"));
}

TEST(SipWriter, AFixedBufferTooSmallKeepsWhatFitted) {
  Builder b;
  // An empty URI goes in first, so the one to write is the second and is reached with
  // KerMessFindNextIe.
  b.Open(SIP_IE_MSG_URI).Close();
  b.Uri("someone", "a.long.host.example.com");
  void* uri = KerMessFindNextIe(b.M, KerMessFindIe(b.M, SIP_IE_MSG_URI), SIP_IE_MSG_URI);
  char small[12];
  SipWriter w;
  SipWriterInitBuffer(&w, small, sizeof small);
  SipWriterPutUri(&w, uri, 1);
  EXPECT_EQ(1u, w.Overflow);
  // Twelve bytes hold eleven characters and the closing zero: "<sip:" takes five and "someon" six.
  EXPECT_EQ("<sip:someon", std::string(small));
  char big[512];
  SipWriterInitBuffer(&w, big, sizeof big);
  // The last argument chooses the angle brackets: 1 above wrote "<", 0 leaves them out.
  SipWriterPutUri(&w, uri, 0);
  EXPECT_STREQ("sip:someone@a.long.host.example.com", big);
}

// Written back, a parsed message reads the same; routes keep every parameter.
TEST(SipWriter, ParsedMessagesReadTheSameWhenWrittenBack) {
  Parsed first = ParseDatagram(kInvite);
  ASSERT_EQ(0, Desc(first[0]).Result);
  std::string text = Write(first[0]);
  EXPECT_NE(std::string::npos,
            text.find("Record-Route: <sip:p1.example.com;lr;ftag=abc>, <sip:p2.example.com;lr>\r\n"));
  EXPECT_EQ(text.find("Record-Route:"), text.rfind("Record-Route:"));  // one line, as received
  EXPECT_NE(std::string::npos, text.find("Route: <sip:p3.example.com;lr;did=1f2.0;r2=on>\r\n"));
  // The q=0.5 that was received is not written back, and Contact is not among the fields compared
  // below.
  EXPECT_NE(std::string::npos, text.find("Contact: <sip:alice@pc33.example.com;ob>;expires=60\r\n"));
  // The writer puts parameters in its own order: rport came after branch and is written before it.
  EXPECT_NE(std::string::npos,
            text.find("Via: SIP/2.0/UDP pc33.example.com:5060;rport;branch=z9hG4bK776asdhds\r\n"));
  Parsed again = ParseDatagram(text);
  ASSERT_EQ(0, Desc(again[0]).Result);
  for (int32_t id :
       {SIP_IE_MSG_HEAD, SIP_IE_MSG_HF_VIA, SIP_IE_MSG_HF_TO, SIP_IE_MSG_HF_FROM, SIP_IE_MSG_HF_CALL_ID,
        SIP_IE_MSG_HF_CSEQ, SIP_IE_MSG_HF_RECORD_ROUTE, SIP_IE_MSG_HF_ROUTE, SIP_IE_MSG_HF_CONTENT_TYPE,
        SIP_IE_MSG_HF_CONTENT_LENGTH, SIP_IE_MSG_BODY}) {
    void* a = KerMessFindIe(first[0], id);
    void* b = KerMessFindIe(again[0], id);
    ASSERT_NE(nullptr, b) << id;
    // The raw bytes are compared, base structs included, so a difference that no text shows also
    // fails. Only the first field of each id is looked at, which is why the Record-Route count is
    // checked afterwards.
    EXPECT_EQ(std::string(static_cast<char*>(a), size_t(KerIeHeader(a)->Len)),
              std::string(static_cast<char*>(b), size_t(KerIeHeader(b)->Len)))
        << id;
  }
  // Two addresses on one header line are two fields, and written as one line they must come apart
  // again.
  EXPECT_EQ(2u, CountIe(again[0], SIP_IE_MSG_HF_RECORD_ROUTE));
}

TEST(SipWriter, UnknownMethodsAndSchemesAreWrittenBackAsTheyCame) {
  // Neither the method nor the scheme is in the vocabulary, so both can be written back only from
  // text the parser kept.
  Parsed p = ParseDatagram(
      "NEWMETHOD cid:part1@example.com SIP/2.0\r\nContact: *\r\nCSeq: 8 NEWMETHOD\r\nl: 0\r\n\r\n");
  ASSERT_EQ(0, Desc(p[0]).Result);
  std::string text = Write(p[0]);
  EXPECT_EQ("NEWMETHOD cid:part1@example.com SIP/2.0", FirstLine(text));
  EXPECT_NE(std::string::npos, text.find("Contact: *\r\n"));
  EXPECT_NE(std::string::npos, text.find("CSeq: 8 NEWMETHOD\r\n"));
}

}  // namespace
