// SDPs that tests tell apart by their session name ("s="): the switch doubles offer and answer
// named SDPs, and a test checks which one a message carries. SIP-Ps never looks inside an SDP, so a
// name is all a double needs; SIP-Net writes it as the body's "s=" line.
#pragma once

#include <string>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/sip/ps/SipPs.h"

namespace sipps {

constexpr int32_t kSdpSessionName = 609;  // SDP_IE_SESSION_NAME, the name that tells the SDPs apart

// The SDP channel type (select Type) of an ALLOC, REALLOC or CHECK, or -1.
inline int32_t SelectType(KerMess* m) {
  void* info = m ? KerMessFindIe(m, SW_IE_CHANNEL_INFO) : nullptr;
  auto* sel = info ? static_cast<SipPsSdpSelect*>(KerIeFindChild(info, SW_IE_CHANNEL_SELECT_INFO)) : nullptr;
  return sel ? sel->Type : -1;
}

// An SDP named by its session name, at top level or inside a channel information.
inline void AddSdp(KerMess** m, const char* name, bool hold = false, bool inInfo = false) {
  KerMsgCursor cur;
  KerMsgCursorInit(&cur, m);
  if (inInfo) KerMsgCursorOpen(&cur, SW_IE_CHANNEL_INFO);
  KerMsgCursorOpen(&cur, SIP_PS_SDP_IE_SESSION);
  KerMsgCursorAddStr(&cur, name, kSdpSessionName);
  if (hold) {
    const int32_t h[2] = {1, 1};  // SDP_S_HOLD_STATE {Mode, AudioMode}
    KerMsgCursorAdd(&cur, h, SIP_PS_SDP_IE_HOLD_STATE, sizeof h);
  }
  KerMsgCursorLeave(&cur, 0);
}

// The name of the SDP a message carries (at top level, else inside its channel information).
inline std::string SdpName(KerMess* m) {
  if (!m) return "no message";
  void* sdp = KerMessFindIe(m, SIP_PS_SDP_IE_SESSION);
  if (!sdp)
    if (void* info = KerMessFindIe(m, SW_IE_CHANNEL_INFO)) sdp = KerIeFindChild(info, SIP_PS_SDP_IE_SESSION);
  if (!sdp) return "none";
  void* name = KerIeFindChild(sdp, kSdpSessionName);
  return name ? std::string(static_cast<char*>(name)) : "?";
}

}  // namespace sipps
