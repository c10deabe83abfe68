// Fixture verbs of the SIP syntax tests: parse text as datagrams or as a stream fed in pieces, find
// fields, write a message back to text.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zrlib/sip/syntax/SipParser.h"
#include "zrlib/sip/syntax/SipWriter.h"

// Turns text into owned parsed messages for the tests, and messages back into text. ParseText
// takes one parser from init to destroy, feeds it the text in steps and moves each finished
// message into a Parsed, whose elements release it when the Parsed goes away. The field helpers
// look into such a message, so raw pointers from them hold only while that Parsed lives. Write
// goes the other way, through a SipWriter into a data message that is copied to a string and
// released.
struct MessDeleter {
  void operator()(KerMess* m) const { KerMessRelease(m); }
};
using MessPtr = std::unique_ptr<KerMess, MessDeleter>;

struct Parsed {
  std::vector<MessPtr> Messages;
  bool Stopped = false;
  // A missing message makes at() throw, so the test fails instead of reading past the vector; the
  // pointer stays owned by Parsed.
  KerMess* operator[](size_t i) const { return Messages.at(i).get(); }
  size_t size() const { return Messages.size(); }
};

// pieces 0: the text in one feed.
inline Parsed ParseText(const std::string& text, bool stream, size_t pieces = 0, uint32_t bodyMax = 65536) {
  BnfParser p;
  SipParserConfig c;
  SipParserConfigInit(&c);
  c.Stream = stream;
  c.BodyMax = bodyMax;
  SipParserInit(&p, &c);
  Parsed out;
  // The step is never 0, or the loop could not advance. Ten bytes with pieces 4 are fed as 4, 4
  // and 2.
  size_t step = pieces ? pieces : (text.empty() ? 1 : text.size());
  for (size_t at = 0; at < text.size(); at += step)
    BnfParserFeed(&p, text.data() + at, uint32_t(std::min(step, text.size() - at)));
  BnfParserEndOfInput(&p);
  while (KerMess* m = BnfParserTakeMessage(&p, nullptr, nullptr)) out.Messages.emplace_back(m);
  // Read before SipParserDestroy, while the parser's state still exists.
  out.Stopped = BnfParserIsStopped(&p);
  SipParserDestroy(&p);
  return out;
}

inline Parsed ParseDatagram(const std::string& text) {
  return ParseText(text, false);
}

inline SIP_S_MSG_PARSER_DESC Desc(KerMess* m) {
  // The preset keeps a desc that was left unfilled from passing for Result 0.
  SIP_S_MSG_PARSER_DESC d{-99, -99};
  SipParserDescOf(m, &d);
  return d;
}

inline SIP_S_MSG_HEAD_BASE* Head(KerMess* m) {
  void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
  return head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
}

inline std::string Text(void* ie) {
  if (!ie) return "(none)";
  uint32_t n = uint32_t(KerIeHeader(ie)->Len);
  // One closing zero is not part of the text: a field of length 4 holding "bob" and a zero gives
  // "bob".
  if (n && static_cast<char*>(ie)[n - 1] == 0) --n;
  return std::string(static_cast<char*>(ie), n);
}

inline std::string ChildText(void* container, int32_t id) {
  return container ? Text(KerIeFindChild(container, id)) : "(none)";
}

inline uint32_t CountIe(KerMess* m, int32_t id) {
  return KerMessCountIe(m, id);
}

inline std::string Write(KerMess* m, uint32_t flags = 0) {
  SipWriter w;
  SipWriterInit(&w, flags, m);
  KerMess* out = nullptr;
  SipWriterWriteMessage(&w, &out);
  std::string text(StrmDataMessLen(out), '\0');
  StrmDataPeek(out, text.data(), uint32_t(text.size()));
  KerMessRelease(out);
  return text;
}

// The whole payload: two parses that built the same fields give the same bytes.
inline std::string Payload(KerMess* m) {
  return std::string(reinterpret_cast<char*>(KerMessPayload(m)), m->Len);
}

inline const char* kInvite =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.example.com:5060;branch=z9hG4bK776asdhds;rport\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@example.com>\r\n"
    "From: \"Alice\" <sip:alice@example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@pc33.example.com;ob>;expires=60;q=0.5\r\n"
    "Record-Route: <sip:p1.example.com;lr;ftag=abc>, <sip:p2.example.com;lr>\r\n"
    "Route: <sip:p3.example.com;lr;did=1f2.0;r2=on>\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 4\r\n"
    "\r\n"
    "v=0\n";
