// SRTP crypto lines (RFC 4568 inline keys) of an SDP channel: the lines the switch offers (one per
// valid suite of the port, tags 1, 2 ... with fresh keys), the lines it answers (copied from the
// offer in the port's order of preference), the peer's chosen line, and the pair of keys (receive,
// send) committed for the medium's RTP session. Keys are never made up when the random generator
// fails: the medium fails with MEDIA_INVALID_SECURITY instead.
#pragma once

#include <cstdint>

#include "zrlib/switch/sdp/SwSdpOffer.h"

// The first crypto attribute of the media (or the first with that tag) and the first key IE after it
// (before the next attribute); 0 when there is no such attribute.
int SwCryptoFirstLine(void* media, SDP_S_RTP_SECURITY_ATTRIB** attrib, void** key);
int SwCryptoLineByTag(void* media, int32_t tag, SDP_S_RTP_SECURITY_ATTRIB** attrib, void** key);
int SwCryptoLinesChanged(SwSdpStream* r, void* ownMedia, void* peerMedia);
int SwCryptoLinesDiffer(void* a, void* b);
int SwCryptoAnswer(SwSdpStream* r, void* offerMedia, SwSdpBuild* b);
int SwCryptoOffer(SwSdpStream* r, SwSdpBuild* b);
int SwCryptoTakePeer(SwSdpMedium* m, void* ownMedia, void* peerMedia);
int SwCryptoCommit(SwSdpMedium* m, void* ownMedia, SwSdpMedium* other);
bool SwSdpProtocolIsSecure(int32_t protocol);

// Fresh key material for a suite into a new heap key IE (16 bytes of attributes plus the value);
// null when the generator failed for a suite that needs material.
void* SwCryptoNewKey(int32_t suite);
// Tests replace the generator to see a failure handled; null restores SdpSecurityKeyGenerate.
using SwCryptoKeyGenerator = uint32_t (*)(SDP_S_RTP_SECURITY_KEY* key, int32_t suite, uint32_t room);
void SwCryptoSetKeyGenerator(SwCryptoKeyGenerator g);
