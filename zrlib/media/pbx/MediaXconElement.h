// The PBX cross-connect element (MEDIA_PBX_XCON, 64): a hub whose every data link is a branch. Its
// user connects sources to destinations (branches by the handle of the element at the other end of
// their link, or conferences by id) with operations in CONTROL_REQ messages; the core
// (MediaXcon.h) mixes, overlays and aligns, and the element moves the audio: a source's receiving
// half runs only while one of its links leads to an active destination, a destination's output
// waits for the credit of its peer, and a source is acknowledged as far as its slowest link has
// taken its audio, so every source runs at the pace of its slowest destination.
//
// Runs on the hub's scheduled object. Calls: zrlib/bus/strm (hub ports, data paths), zrlib/media/media
// (element frame), the core.
#pragma once

#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/pbx/MediaXcon.h"

enum : int32_t {
  CDRI3_IE_MEDIA_PBX_XCON_CONFIG = 231,
  CDRI3_IE_MEDIA_PBX_XCON_OP = 232,
  CDRI3_IE_MEDIA_PBX_XCON_PROGRESS_WINDOW = 233,
  CDRI3_IE_MEDIA_PBX_XCON_CONFERENCE_ID = 234,
  // int32: whether the stream carries speech (0: a conference member is not heard), in a message
  // without audio, in order with it.
  CDRI3_IE_MEDIA_PBX_SPEECH_PRESENT = 235,
};

struct CDRI3_S_MEDIA_PBX_XCON_CONFIG {
  MEDIA_S_AUDIO_FORMAT AudioFormat;
};
struct CDRI3_S_MEDIA_PBX_XCON_PROGRESS_WINDOW {
  uint32_t Milisec;
};

// The factory: refuses a request without CDRI3_IE_MEDIA_PBX_XCON_CONFIG, or with a format the
// mixing cannot take (not S16, no rate), with OPEN_ERROR (CONFIG_INVALID).
StrmPvdTrans* MediaXconCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);

// The operations of a CONTROL_REQ, each IE 232 with the address fields after it: IE_THREAD_HANDLE
// (a branch) or CDRI3_IE_MEDIA_PBX_XCON_CONFERENCE_ID, and the progress window. At most max.
uint32_t MediaXconParseOps(KerMess* request, MediaXconOp* out, uint32_t max);
