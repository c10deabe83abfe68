// The description both independent readers get: an audio offer with SRTP and several codecs, and
// a video media with its own address, as we write it.
#pragma once

#include <string>

#include "SdpFixture.h"

namespace anchor {

inline const std::string kKey = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

// An audio offer with SRTP and several codecs, and a video media with its own address.
inline std::string Offer() {
  return "v=0\r\no=alice 3905 3906 IN IP4 192.0.2.10\r\ns=talk\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
         "m=audio 20000 RTP/SAVP 96 9 0 8 101\r\na=rtpmap:96 opus/48000/2\r\n"
         "a=fmtp:96 maxaveragebitrate=20000;useinbandfec=1\r\na=rtpmap:9 G722/8000\r\na=rtpmap:0 "
         "PCMU/8000\r\n"
         "a=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=ptime:20\r\n"
         "a=sendonly\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
         kKey +
         "|2^20|1:4\r\n"
         "m=video 20002 RTP/AVP 97\r\nc=IN IP4 192.0.2.11\r\na=rtpmap:97 H264/90000\r\n"
         "a=fmtp:97 profile-level-id=42e01f;packetization-mode=1\r\n";
}

inline std::string Written() {
  Sdp sdp(Offer());
  EXPECT_EQ(SDP_E_PARSER_RESULT_OK, sdp.result);
  return sdp.Write();
}

}  // namespace anchor
