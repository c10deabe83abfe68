// One SDP leg of the switch on its own: an SDP port built from an RTP profile given as SDP text, and
// a leg with the active and pending SDP states and its three media that answers a received offer,
// makes an offer and applies the peer's answer as an SDP channel does, with the switch terminating
// the media (the leg has no second leg to share a codec with). zr-sw-probe's offer and answer
// commands and the tests run SDP files through it, so outside peers can follow a channel without SIP.
//
//   SwSdpLegConfig cfg;  cfg.Profile = text;  cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", 20000,
//   20009)); SwPort* port = SwSdpLegPortCreate(&ctx, cfg, &error); SwSdpLeg leg;  SwSdpLegInit(&leg, &ctx,
//   port); int32_t cause = SwSdpLegAnswer(&leg, &select, offerText, &local);   // 0, 9 or 10 std::string
//   answer = SwSdpLegText(&leg, true); SwSdpLegRelease(&leg);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zrlib/switch/sdp/SwSdpMedium.h"

struct SwSdpLegConfig {
  std::string Profile;     // SDP text; its o= session id is the profile id
  int32_t PortFlags = 27;  // MEDIA_B_RTP_PORT_FLAGS
  std::vector<SW2_S_SDP_PORT_ITF_INFO> Interfaces;
  std::vector<int32_t> Suites;  // SDP_E_CRYPTO_SUITE in order of preference
  int32_t VirtAddr = 4097;
};

SW2_S_SDP_PORT_ITF_INFO SwSdpLegInterface(const char* ip, int32_t from, int32_t to);
// PORT_UPDATE_REQ of an SDP port from the configuration (the switch thread makes the port when it is
// missing); null and *error when the profile is no SDP.
KerMess* SwSdpLegPortUpdateReq(const SwSdpLegConfig& cfg, KER_T_HANDLE owner, std::string* error);
// An SDP port of the context from the configuration; null and *error when the profile is no SDP.
SwPort* SwSdpLegPortCreate(SwContext* ctx, const SwSdpLegConfig& cfg, std::string* error);

struct SwSdpLeg {
  SwContext* Context;
  SwPort* Port;
  SwSdpState Active, Pending;
  SwSdpMedium Media[3];
  bool Present[3];
  uint64_t Version;  // session version of the next own description
  KerMess* Peer;     // the peer's last description (parsed)
};

void SwSdpLegInit(SwSdpLeg* leg, SwContext* ctx, SwPort* port);
void SwSdpLegRelease(SwSdpLeg* leg);
// Parses SDP text into a new message; null and *error (the parser's text) when it is no description.
KerMess* SwSdpLegParse(const std::string& text, std::string* error);
// The select values of an SDP channel: Type, Flags, SrtpMode; MptProfileId and RecvMonitoring -1.
SW_S_CHANNEL_SELECT_SDP SwSdpLegSelect(int32_t type, uint32_t flags, int32_t srtpMode);
// local null: chosen by the providers' source selection for the offer's connection address. The
// cause of the failed allocation (9, 10 or 12), or 0.
int32_t SwSdpLegAnswer(SwSdpLeg* leg, const SW_S_CHANNEL_SELECT_SDP* select, const std::string& offer,
                       const NET_S_IP_ADDR* local, std::string* error);
int32_t SwSdpLegOffer(SwSdpLeg* leg, const SW_S_CHANNEL_SELECT_SDP* select, const NET_S_IP_ADDR* local);
// An offer derived from the other leg's description so that both can share one codec (direct
// media without transcoding); the media of the two legs are linked.
int32_t SwSdpLegOfferFrom(SwSdpLeg* leg, const SW_S_CHANNEL_SELECT_SDP* select, const NET_S_IP_ADDR* local,
                          SwSdpLeg* other);
// The peer's answer to our offer: 0 when every offered medium took it, else 9 or 10.
int32_t SwSdpLegApplyAnswer(SwSdpLeg* leg, const std::string& answer, std::string* error);
// The description the leg sends: committed (codec, suite and send key of each medium, port 0 for a
// medium without commitment) or its own (every negotiated codec and crypto line).
std::string SwSdpLegText(SwSdpLeg* leg, bool committed);
// The text of any session group.
std::string SwSdpText(void* session);
