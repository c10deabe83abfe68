// Fuzz target: the body readers. The first byte picks application/dtmf, application/dtmf-relay or
// application/sdp; the rest is the body of an INFO carrying it. What was read is written back as
// a body of the same kind behind the writer's head.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/sip/syntax/SipBody.h"
#include "zrlib/sip/syntax/SipParser.h"
#include "zrlib/sip/syntax/SipWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kTypes[] = {"application/dtmf", "application/dtmf-relay", "application/sdp"};
  int kind = data[0] % 3;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string text = "INFO sip:a@b.example SIP/2.0\r\nContent-Type: ";
  text += kTypes[kind];
  text += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  BnfParser p;
  SipParserConfig c;
  SipParserConfigInit(&c);
  if (!SipParserInit(&p, &c)) return 0;
  BnfParserFeed(&p, text.data(), uint32_t(text.size()));
  BnfParserEndOfInput(&p);
  while (KerMess* m = BnfParserTakeMessage(&p, nullptr, nullptr)) {
    const char* reason = nullptr;
    int32_t done = 0;
    KerMess* out = StrmDataMessAlloc(256);
    if (kind == 0) {
      SipBodyParseDtmf(&m, &reason);
      SipBodyAddDtmf(&m, &out, &done, SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF);
    } else if (kind == 1) {
      SipBodyParseDtmfRelay(&m, &reason);
      SipBodyAddDtmfRelay(&m, &out, &done);
    } else {
      SipBodyCheckSdp(&m, &reason);
      SipBodyAddSdp(&m, &out, &done);
    }
    SipWriter w;
    SipWriterInit(&w, 0, m);
    SipWriterWriteMessage(&w, &out);
    if (out) KerMessRelease(out);
    KerMessRelease(m);
  }
  SipParserDestroy(&p);
  return 0;
}
