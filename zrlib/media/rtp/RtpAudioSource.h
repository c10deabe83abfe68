// The RTP audio source (MEDIA_AUDIO_RTP_SOURCE, type 41): listens for one RTP stream on a UDP port
// (unicast, or a multicast group it joins) and delivers decoded PCM in a configured format, paced by
// its own clock through a smoothing buffer (clock mode SYNC) or as the stream arrives.
//
// Inside, the element opens a small pipeline of other elements as their client, named from its own
// name: "%s.UDP" (NET_UDP) -> "%s.RTP" (MEDIA_RTP) -> "%s.DEC" (the codec of the stream's coding,
// not for PCM) -> "%s.RES" (MEDIA_AUDIO_RESAMPLER, only when the output format differs) -> "%s.END",
// an object of its own that takes the pipeline's audio. The open completes once every client has
// opened (or failed: OPEN_ERROR with 17 for UDP and RTP, 3 for the decoder, 5 for the resampler)
// and confirms MEDIA_IE_AUDIO_CODEC_FORMAT {stream format, PCM}.
//
// Configuration: CDRI3_IE_MEDIA_AUDIO_RTP_SOURCE_CONFIG (bind, connect and multicast addresses, clock
// mode, HoldUpTime, DropOutTime, output format with -1 = the stream's, Periodicity) and one
// CDRI3_IE_MEDIA_AUDIO_RTP_PAYLOAD_CONFIG {PayloadType, the stream's coding and format}.
//
// With SYNC the clock ticks every Periodicity ms and sends (elapsed ms x SampleRate / 1000) samples
// (exact over time) from the smoothing buffer, silence where it has none; the user gets CONTROL_IND
// {OK, MEDIA_AUDIO_NET_SOURCE, 1} when audio flows and {.., 2} when silence starts. A tick more than
// 1000 ms after the last one reports RUN_ERROR 21 and sends nothing.
//
// Calls the stream framework (clients, client links, one-path provider transports), the smoothing
// buffer of zrlib/media/media and the kernel's timers. The element, its clients and its END object lock
// the element's lock around what they share.
#pragma once

#include <cstdint>

#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/media/MediaTypes.h"
#include "zrlib/media/rtp/RtpTypes.h"

// Run errors of the source: the clock jumped (21), a child's sender fell silent (15).
enum : int32_t { RTP_SOURCE_CLOCK_JUMP = 21, RTP_SOURCE_DROP_OUT = 15 };

StrmPvdTrans* RtpSourceCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);

// The clock arithmetic: samples due at nowMs since *lastMs at sampleRate, keeping the remainder in
// *remainder and moving *lastMs; -1 (nothing moved) for a gap above 1000 ms either way.
int64_t RtpSourceClockSamples(uint32_t nowMs, uint32_t* lastMs, uint64_t* remainder, int32_t sampleRate);
