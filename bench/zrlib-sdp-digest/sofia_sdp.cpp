// sofia-sip's SDP parse + print, kept apart from libosip2's SDP declarations (same type names).
#include <sofia-sip/sdp.h>

#include <cstdlib>

void SofiaSdp(const char* text, size_t len) {
  sdp_parser_t* p = sdp_parse(nullptr, text, issize_t(len), 0);
  sdp_session_t* s = sdp_session(p);
  if (!s) abort();
  sdp_printer_t* pr = sdp_print(nullptr, s, nullptr, 0, 0);
  if (!sdp_message(pr)) abort();
  sdp_printer_free(pr);
  sdp_parser_free(p);
}
