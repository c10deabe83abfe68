// Fuzz target: the header value parsers. The first byte picks the header (and so the parse kind);
// the rest is that header's value, parsed inside a request and written back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zrlib/sip/syntax/SipHeaderTable.h"
#include "zrlib/sip/syntax/SipParser.h"
#include "zrlib/sip/syntax/SipWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const SipHeaderDesc* d = &SipHeaderTable()[1 + data[0] % (SIP_HEADER_COUNT - 1)];
  std::string text = "INVITE sip:a@b.example SIP/2.0\r\n";
  text += d->Name;
  text += ": ";
  text.append(reinterpret_cast<const char*>(data + 1), size - 1);
  text += "\r\nContent-Length: 0\r\n\r\n";
  BnfParser p;
  SipParserConfig c;
  SipParserConfigInit(&c);
  if (!SipParserInit(&p, &c)) return 0;
  BnfParserFeed(&p, text.data(), uint32_t(text.size()));
  BnfParserEndOfInput(&p);
  while (KerMess* m = BnfParserTakeMessage(&p, nullptr, nullptr)) {
    SipWriter w;
    SipWriterInit(&w, 0, m);
    KerMess* out = nullptr;
    SipWriterWriteMessage(&w, &out);
    if (out) KerMessRelease(out);
    KerMessRelease(m);
  }
  SipParserDestroy(&p);
  return 0;
}
