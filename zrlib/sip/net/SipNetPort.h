// SipNetPort: what a SIP port advertises and accepts, as the request checks and the response
// builders read it. The port fixes these sets at each configuration; other objects read them
// through the port under its lock (SipNetPortCaps is the copy they work on).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/sip/net/SipNetTypes.h"
#include "zrlib/sip/syntax/SipSyntaxTypes.h"

struct SipNetPortCaps {
  uint32_t Allow = 0;        // SIP_B_MSG_METHOD: 1 << SIP_E_MSG_METHOD
  uint32_t AllowEvents = 0;  // 1 << SIP_E_MSG_EVENT
  uint64_t Supported = 0;    // 1 << SIP_E_MSG_OPTION_TAG
  uint64_t Required = 0;
  bool RegistrarEnable = false;
  bool AuthRequired = false;
  bool DigestMd5 = false, DigestSha256 = false;
  std::string LocalDomain;
  std::vector<std::pair<std::string, int32_t>> Aliases;  // {name, realm id}
};

// ACK, BYE, CANCEL, INFO, INVITE, NOTIFY, OPTIONS, SUBSCRIBE (and REGISTER with the registrar);
// events dialog, message-summary, check-sync, reboot-now, qov-control; supported tags: replaces.
void SipNetPortCapsInit(SipNetPortCaps* caps, bool registrarEnable);
// The local domain name or an alias, without regard to case.
bool SipNetPortDomainIsLocal(const SipNetPortCaps* caps, const std::string& host);
