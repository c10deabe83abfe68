// The requests zr-media-graph builds for the FFmpeg elements from their configuration keys: the
// file source, the network source, the resampler and the codec elements.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/media/media/tool/Graph.h"

namespace mediagraph {

// Builds the request of an FFmpeg kind into slot (without address and name); false for other kinds.
bool BuildFfmpegRequest(KerMess** slot, const GraphElement& element, int32_t type);

extern const char* const kFileSourceUsage;
extern const char* const kNetSourceUsage;
extern const char* const kResamplerUsage;
extern const char* const kCodecUsage;

}  // namespace mediagraph
