// The PBX access point element (MEDIA_PBX_AP, 63): a two-path relay between a telephone channel's
// line (secondary path: line-side audio and telephone events come in, generated tones go out) and
// its switching side (primary path). Audio passes unchanged in content with flow control handed
// through; the core (MediaPbxAp.h) watches the line side for its detectors and lets the running
// generator write over the audio that leaves towards the line. A stream announcing a format other
// than the configured one is not activated on the other side.
//
// Runs on the element's scheduled object. Calls: zrlib/bus/strm (relay, data paths), zrlib/media/media
// (element frame), the core.
#pragma once

#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/pbx/MediaPbxApMess.h"

// The factory: refuses a request without CDRI3_IE_MEDIA_PBX_AP_CONFIG, or with a sample rate the
// analysis cannot run at, with OPEN_ERROR (CONFIG_INVALID).
StrmPvdTrans* MediaApCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);

// Whether an activation may pass: without a CDRI3_IE_MEDIA_STREAM_FORMAT inside its
// CDRI3_IE_MEDIA_STREAM_PROPS, or with one of Type AUDIO equal in all three fields to format.
bool MediaApFormatMatches(const MEDIA_S_AUDIO_FORMAT& format, KerMess* activation);
// Why an activation may not pass: 0 when it may, else the media result of the first field that
// differs (UNSUPPORTED_SAMPLE_FORMAT 6, UNSUPPORTED_CHANNEL_LAYOUT 4, UNSUPPORTED_SAMPLE_RATE 5;
// a format of another Type than AUDIO gives 6).
int32_t MediaApFormatMismatch(const MEDIA_S_AUDIO_FORMAT& format, KerMess* activation);
