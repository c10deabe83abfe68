// Fuzz target: any body through the SDP parser; a description that parses is written (the count the
// writer reports must be the text it wrote) and read again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zrlib/sip/sdp/SdpParser.h"
#include "zrlib/sip/sdp/SdpWriter.h"
#include "zrlib/bus/strm/StrmDataPath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SdpParser p;
  SdpParserClear(&p);
  KerMess* m = nullptr;
  int32_t r = SdpParse(&p, &m, reinterpret_cast<const char*>(data), uint32_t(size));
  if (r == SDP_E_PARSER_RESULT_OK && KerMessFindIe(m, SDP_IE_SESSION)) {
    SdpWriter w;
    SdpWriterInit(&w, 0, KerMessFindIe(m, SDP_IE_SESSION));
    KerMess* out = StrmDataMessAlloc(256);
    uint32_t n = SdpWrite(&w, &out);
    std::string text(StrmDataMessLen(out), '\0');
    StrmDataPeek(out, text.data(), uint32_t(text.size()));
    if (n != text.size()) abort();
    KerMessRelease(out);
    KerMess* again = nullptr;
    SdpParse(&p, &again, text.data(), uint32_t(text.size()));
    KerMessRelease(again);
  }
  SdpParserRelease(&p);
  KerMessRelease(m);
  return 0;
}
