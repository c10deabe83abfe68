// The client side of a SIP-Net transaction: the wire request a client transaction sends, the ACK
// to a non-2xx final response, and the response it makes up itself when no answer comes (408) or
// the link fails (480).
#pragma once

#include <cstdint>
#include <string>

#include "zrlib/sip/net/SipNetPort.h"

struct SipNetRequestSpec {
  int32_t Method;             // SIP_E_MSG_METHOD
  NET_S_TCPUDP_ADDR Peer{};   // the Request-URI's and To's host
  NET_S_TCPUDP_ADDR Local{};  // the Via's sent-by and the From host
  int32_t Transport = 0;      // SIP_E_MSG_TRANSPORT of the Via
  std::string User = "svc";   // Request-URI and To user
  std::string BranchKey;      // after "z9hG4bK"
  std::string FromTag, CallId;
  uint32_t CSeq = 1;
  std::string ToTag;  // the ACK: the To tag of the final response
};

// SEND_REQUEST (92) with the head, Via (rport), From (tag), To, Call-ID, CSeq and the port's
// common headers.
KerMess* SipNetTransBuildRequest(const SipNetRequestSpec* spec, const SipNetPortCaps* caps);
