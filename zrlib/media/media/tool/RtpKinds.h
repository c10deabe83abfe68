// The requests zr-media-graph builds for the RTP kinds from their configuration keys: the RTP audio
// source (MEDIA_AUDIO_RTP_SOURCE), the RTP element (MEDIA_RTP), the codec element (MEDIA_AUDIO_CODEC,
// encoding its primary side's PCM) and a UDP socket (NET_UDP) for the RTP element to send through.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/media/media/tool/Graph.h"

namespace mediagraph {

// Builds the request of an RTP kind into slot (without address and name); false for other kinds.
bool BuildRtpRequest(KerMess** slot, const GraphElement& element, int32_t type);

// True when a graph element of this type needs the socket provider.
bool NeedsSockets(int32_t type);

extern const char* const kRtpSourceUsage;
extern const char* const kRtpUsage;
extern const char* const kCodecEncoderUsage;
extern const char* const kUdpUsage;

}  // namespace mediagraph
