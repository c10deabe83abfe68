// Fuzz target: the SIP parser. The first byte picks datagram or stream and the piece size; the rest
// is fed in pieces of that size, and every message that comes out is written back.
#include <cstddef>
#include <cstdint>

#include "zrlib/sip/syntax/SipParser.h"
#include "zrlib/sip/syntax/SipWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  ++data;
  --size;
  BnfParser p;
  SipParserConfig c;
  SipParserConfigInit(&c);
  c.Stream = mode & 1;
  if (!SipParserInit(&p, &c)) return 0;
  size_t step = c.Stream ? 1 + (mode >> 1) : size ? size : 1;
  for (size_t at = 0; at < size; at += step)
    BnfParserFeed(&p, data + at, uint32_t(size - at < step ? size - at : step));
  BnfParserEndOfInput(&p);
  while (KerMess* m = BnfParserTakeMessage(&p, nullptr, nullptr)) {
    SipWriter w;
    SipWriterInit(&w, mode & 2 ? SIP_WRITER_F_ADD_SERVER : SIP_WRITER_F_COMPACT, m);
    KerMess* out = nullptr;
    SipWriterWriteMessage(&w, &out);
    if (out) KerMessRelease(out);
    KerMessRelease(m);
  }
  SipParserDestroy(&p);
  return 0;
}
