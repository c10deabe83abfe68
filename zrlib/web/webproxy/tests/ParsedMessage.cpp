// The parsed form of an HTTP message text, for the tests' owner session (kept apart from the kernel
// fixture, whose internal header declares the trace check differently).
#include <string>

#include "zrlib/web/http/HttpParser.h"

KerMess* Parsed(const std::string& text) {
  HttpMsgParser p{};
  HttpMsgParserInit(&p, 0, KER_TRACE_ID_NONE);
  HttpMsgParserSetHeadEvent(&p);  // a head with a length is whole without its body
  HttpMsgParserInput(&p, text.data(), uint32_t(text.size()));
  KerMess* m = nullptr;
  while (int32_t ev = HttpMsgParserPull(&p, &m, nullptr)) {
    if (m && (ev == HTTP_PARSER_EV_HEAD || ev == HTTP_PARSER_EV_MESSAGE)) break;
    if (m) KerMessRelease(m);
    m = nullptr;
  }
  HttpMsgParserClear(&p);
  return m;
}
