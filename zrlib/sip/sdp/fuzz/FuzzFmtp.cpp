// Fuzz target: any fmtp value through each codec plug-in (G.729, Opus, H.264, H.265, telephone-event)
// and the written form of what it read.
#include <cstdint>
#include <string>

#include "zrlib/sip/sdp/SdpParser.h"
#include "zrlib/sip/sdp/SdpWriter.h"
#include "zrlib/bus/strm/StrmDataPath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kCodecs[] = {"G729/8000", "opus/48000/2", "H264/90000", "H265/90000",
                                        "telephone-event/8000"};
  std::string value(reinterpret_cast<const char*>(data), size);
  for (char& c : value)
    if (c == '\r' || c == '\n') c = ' ';  // one line
  for (const char* codec : kCodecs) {
    std::string text =
        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 96\r\na=rtpmap:96 " +
        std::string(codec) + "\r\na=fmtp:96 " + value + "\r\n";
    SdpParser p;
    SdpParserClear(&p);
    KerMess* m = nullptr;
    if (SdpParse(&p, &m, text.data(), uint32_t(text.size())) == SDP_E_PARSER_RESULT_OK) {
      SdpWriter w;
      SdpWriterInit(&w, 0, KerMessFindIe(m, SDP_IE_SESSION));
      KerMess* out = StrmDataMessAlloc(256);
      SdpWrite(&w, &out);
      KerMessRelease(out);
    }
    SdpParserRelease(&p);
    KerMessRelease(m);
  }
  return 0;
}
