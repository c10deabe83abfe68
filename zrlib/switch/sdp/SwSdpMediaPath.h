// The media path of an SDP medium: direct media between the two far ends of a call (each told the
// other's address), network transcoding, or full transcoding by the switch with a codec of its own,
// decided from the medium's link to the other leg's medium, its transcoding flags and the codecs the
// two sides have in common; and the commitment of that codec and the crypto keys.
//
// The caller links the media of the two legs (Linked, both ways) or puts a medium into another's
// MPT group (SwMediaGroupJoin), and counts their connections; the switch core's connection search
// is the caller's. An MPT group's owner commits its first own codec the MPT profile has, a member
// the codec its peer answered (MPTEXCL), and both are relayed when network transcoding is allowed.
#pragma once

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/switch/sdp/SwSdpMedium.h"

// Decides and commits; m->Result holds the outcome (0 to 6 successful, MEDIA_NO_SELECTION, ...).
void SwMediaDecide(SwSdpMedium* m);

// The connect address last sent to one socket of a medium by SwMediaPeerAddress; Sent is false
// before the first and again once the socket's transport is gone.
struct SwMediaPeerAddrMemo {
  bool Sent;
  NET_S_TCPUDP_ADDR Addr;
};
// Keeps the connect address of the medium's RTP (or RTCP) socket equal to the peer's SDP address.
// Only a socket that inquires STUN without the latch (STUN_INQUIRY, no SENDTO_SYMMETRICAL_RESTRICT)
// is told: it keeps its socket, and with it its public mapping, when the peer moves, so the switch
// sends it the new address (CONN_ADDR control) rather than reopening it; a latching socket follows
// the source that spoke and is left alone. The address goes only when it differs from the one sent
// last. Then the socket's transport is opened unless it is open. 1 when a CONN_ADDR control went.
// The client's owner thread only.
int SwMediaPeerAddress(SwSdpMedium* m, StrmClient* transport, bool rtcp, SwMediaPeerAddrMemo* last);

// The media-session record of a medium, reported to call processing when the session ends.
struct SW_S_MEDIA_SESSION_INFO {
  int32_t Type;  // MEDIA_E_TYPE
  char OwnAddr[100];
  char PeerAddr[100];
  int32_t Codec;            // SDP_E_RTP_CODEC, -1 none
  int32_t Protocol;         // SDP_E_PROTOCOL, -1 none
  int32_t CryptoSuite;      // SDP_E_CRYPTO_SUITE, -1 none
  KER_T_TIME_STAMP Launch;  // 0: not set
  uint32_t Duration;        // ms
  uint32_t TxProcess, RxProcess, RxResync, RxLost, RxError, RxOverrun, RxUnderrun;
};

// "address:port" with an IPv6 address in brackets, at most size - 1 characters.
void SwSdpAddrText(const NET_S_IP_ADDR* ip, int32_t port, char* out, uint32_t size);
// Opens the record at now from the committed state (a running one is closed into *ended first,
// when given, and 1 returned).
int SwMediaSessionStart(SwSdpMedium* m, SW_S_MEDIA_SESSION_INFO* record, KER_T_TIME_STAMP now,
                        SW_S_MEDIA_SESSION_INFO* ended);
// Closes a running record at now into *ended (Duration in ms) and resets it; 0 when none runs.
int SwMediaSessionEnd(SW_S_MEDIA_SESSION_INFO* record, int32_t type, KER_T_TIME_STAMP now,
                      SW_S_MEDIA_SESSION_INFO* ended);
