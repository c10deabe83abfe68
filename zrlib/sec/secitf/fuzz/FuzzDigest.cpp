// Fuzz target: any header value through the digest parser, with and without the scheme word, and
// the response of what parses as credentials.
#include <cstdint>

#include "zrlib/sec/secitf/SecDigest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  for (int32_t noScheme = 0; noScheme < 2; ++noScheme) {
    SipDigestHeader h;
    SipDigestHeaderParse(&h, text, int32_t(size), noScheme);
    SipDigestHeader c;
    if (SipDigestCredentialsParse(&c, text, int32_t(size), noScheme)) {
      char out[129];
      SipDigestComputeResponse(&c, out, "0123456789abcdef0123456789abcdef", nullptr, "REGISTER");
    }
    SipDigestHeader challenge;
    if (SipDigestChallengeParse(&challenge, text, int32_t(size), noScheme)) {
      SipDigestResponse r;
      if (SipDigestResponsePrepare(&r, &challenge, "u", "p", "c"))
        SipDigestResponseWrite(&r, "sip:x", "INVITE");
      SipDigestHeaderLength(&challenge);
    }
  }
  return 0;
}
