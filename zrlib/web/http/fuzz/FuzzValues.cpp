// Fuzz target: HttpUriParse, the date parser and every header-value parser of the header table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zrlib/web/http/HttpParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  HttpUri uri;
  HttpUriParse(text.data(), int32_t(text.size()), &uri);
  KER_S_TIME t;
  HttpDateParse(KerStrSlice{uint32_t(text.size()), text.data()}, 0, &t);
  KerMess* m = KerMessNew(0, 0, 256);
  HttpUriToIes(&m, HTTP_IE_MSG_URI, &uri);
  KerMessRelease(m);
  // Every header row parses the text as its value inside a request.
  uint32_t count;
  const HttpHeaderDesc* rows = HttpHeaderTable(&count);
  const HttpHeaderDesc& row = rows[size ? data[0] % count : 0];
  std::string msg = "GET / HTTP/1.1\r\n" + std::string(row.Name.ptr, row.Name.len) + ": ";
  for (char c : text) msg += (c == '\r' || c == '\n') ? ' ' : c;
  msg += "\r\n\r\n";
  HttpMsgParser p{};
  HttpMsgParserInit(&p, HTTP_PARSER_OPT_SINGLE_BUFFER, -1);
  HttpMsgParserInput(&p, msg.data(), uint32_t(msg.size()));
  KerMess* out;
  while (HttpMsgParserPull(&p, &out, nullptr))
    if (out) KerMessRelease(out);
  HttpMsgParserClear(&p);
  return 0;
}
