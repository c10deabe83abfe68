// The AV matrix element (MEDIA_AV_MATRIX, 54): a hub whose every link becomes an endpoint. Its user
// wires endpoints with control requests (ATTACH to DISCONNECT_CNF): an endpoint's upstream feeds
// other endpoints' downstream by priority, or the audio bus, which sums its sources every tick and
// gives each listener the sum less its own microphone (mix-minus). Audio endpoints (link slot 0)
// share one clock tick and the bus format (S16 mono at the highest rate among them); raw endpoints
// (link slot 1) pass messages on unchanged.
//
// Runs on the hosting thread of the matrix object, one message at a time. Calls: zrlib/bus/strm (hub
// ports, data paths), zrlib/media/media (element frame, formats), zrlib/media/avmatrix audio core.
#pragma once

#include "zrlib/media/avmatrix/MediaAvMatrixTypes.h"
#include "zrlib/media/media/MediaElement.h"

// The element's factory: refuses a request without CDRI3_IE_MEDIA_AV_MATRIX_CONFIG, or with
// MaxLatency not above Latency, with OPEN_ERROR (CONFIG_INVALID).
StrmPvdTrans* MediaAvMatrixCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);

// The tick period of a set of packet durations (ms): their greatest common divisor, taken at least
// 5 after every step; 0 for none.
int32_t MediaAvEndpointPeriod(const int32_t* packetMs, uint32_t count);

// Whether a format is one an audio endpoint accepts; *stereo tells a stereo peer.
bool MediaAvFormatAccepted(const MEDIA_S_FORMAT* format, bool* stereo);
