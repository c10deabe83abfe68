// The TEST_HUB element of zr-media-graph: a hub whose every link is a port. What a port receives
// leaves every other port that sends (held for one whose receiver has not answered yet), byte for
// byte and in order, in messages of at most that receiver's packet; a sender is acknowledged up to
// what the slowest of those ports has sent, so a source runs at the pace of the slowest receiver,
// and its empty request is confirmed once all its bytes have left. A port sends once another port
// has a sender, and announces that sender's stream (CDRI3_IE_MEDIA_STREAM_PROPS with its format,
// timing OFF); a port's sender is taken once another port's receiver runs. A port linked after the
// audio began gets it from then on. No configuration keys.
#pragma once

#include <cstdint>

#include "zrlib/bus/strm/Strm.h"

StrmPvdTrans* TestHubOpen(StrmResource* resource, KerMess** request, uint32_t* resultId);
