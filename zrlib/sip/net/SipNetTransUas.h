// The server side of a SIP-Net transaction: the checks a received request passes before its dialog
// sees it, the dialog's answer to a first request, the body check by Content-Type, the wire
// response built from the request, the tag / Call-ID / branch generators and the serialisation.
//
// Every response to a request without To tag carries a To tag (RFC 3261 8.2.6.2): the caller
// passes the dialog's local tag, which the dialog makes at its first response.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zrlib/sip/net/SipNetPort.h"

// SIP_E_MSG_STATUS of the checks, OK when the request goes on. unsupported gets the Require tags
// outside the port's set (420), missing the port's required tags absent from Supported (421).
int32_t SipNetTransCheckRequest(const SipNetPortCaps* caps, KerMess* request, const NET_S_IP_ADDR* localIp,
                                uint64_t* unsupported, uint64_t* missing);
// The body of a received request or response by its Content-Type: OK, BAD_REQUEST (SDP that does
// not parse; reason gets the parser's text) or UNSUPPORTED_MEDIA_TYPE. An SDP body is added to the
// message as its SDP_IE_SESSION group (the message may move: hence the slot).
int32_t SipNetTransParseBody(KerMess** slot, std::string* reason);
// The dialog's answer to a request that opens it (no dialog of the port holds it): OK when it goes
// on to its owner, -1 when it is dropped without answer (ACK), else the refusal status. REGISTER
// is refused NOT_IMPLEMENTED while the port has no registrar.
int32_t SipNetDlgFirstRequestStatus(KerMess* request, bool registrarEnable);

// Sets the top Via's received address to the peer: with rport its IP and port, else its IP when
// the sent-by host differs.
void SipNetViaSetReceived(KerMess* request, const NET_S_TCPUDP_ADDR* peer);

// Digest challenges. The realm follows the request's identity (P-Asserted-Identity, then
// P-Preferred-Identity, then From): a host that is an alias of the port gives the alias's realm,
// anything else (an IP address among them: the registered users that would name its realm are not
// kept here) the port's realm.
int32_t SipNetTransChallengeRealm(const SipNetPortCaps* caps, KerMess* request, int32_t portRealm);
// The HASH_TYPE of the port's challenge: with MD5 and SHA-256 both allowed, SHA-256 only for a peer
// whose terminal type says it takes it (termSha256); -1 when the port allows neither.
int32_t SipNetTransChallengeHash(const SipNetPortCaps* caps, bool termSha256);
// Whether credentials of this HASH_TYPE may answer the port's challenges (a peer must not pick a
// weaker algorithm than the port offers).
bool SipNetTransCredentialsHashAllowed(const SipNetPortCaps* caps, int32_t hashType);
// The request's credentials (Proxy-Authorization when the port authenticates as a proxy, else
// Authorization); empty when it has none.
std::string SipNetTransCredentials(KerMess* request, bool proxy);
// The User-Agent (or else Server) text the terminal type is matched by.
std::string SipNetTransUserAgent(KerMess* request);

struct SipNetChallenge {
  std::string Header;  // the Proxy- / WWW-Authenticate value
  uint64_t SecCtxId;
};

struct SipNetResponseSpec {
  int32_t Status;        // SIP_E_MSG_STATUS
  std::string Reason;    // empty: the status's own phrase
  std::string LocalTag;  // added when the request's To has no tag
  SIP_STACK_S_TRACE_ADDR Trace{};
  int32_t VirtAddr = 0;
  bool Proxy = false;  // challenges as Proxy-Authenticate (407), else WWW-Authenticate (401)
  std::vector<SipNetChallenge> Challenges;
  uint64_t Unsupported = 0, Require = 0;
  uint32_t Accept =
      255;  // the content types a 415 names (SIP_S_MSG_ACCEPT bits): all eight unless the owner narrows them
};

// SEND_RESPONSE (93) for the request: trace address, head, every Via, From, To (tag), Call-ID,
// CSeq, the raw Record-Routes, challenges, Unsupported / Require, Accept (415) and the port's
// common headers (SipNetPortCommonHeaders). Null when the request lacks its head.
KerMess* SipNetTransBuildResponse(KerMess* request, const SipNetResponseSpec* spec,
                                  const SipNetPortCaps* caps);
// Allow, Allow-Events, Supported, Max-Forwards 70.
void SipNetPortCommonHeaders(const SipNetPortCaps* caps, KerMess** slot);

// The text of a message as the link sends it.
std::string SipNetWriteText(KerMess* m);

// Generators: a tag is the process counter as 8 hex digits, a Call-ID the generator's high 32 bits
// and the counter (16 digits), a branch key 8 hex digits drawn from the system's random source.
// The generator is seeded from getrandom, so neither tags nor branches can be guessed from the clock.
void SipNetTagNew(char out[9]);
void SipNetCallIdNew(char out[17]);
void SipNetBranchKeyNew(char out[9]);
