// The HTTP audio stream sessions of the web proxy: a NetWebStreamTrans per request whose rule names a
// web stream owner, made by NetWebStreamCreateChild (the proxy's session factory, WebProxyInit) as a
// child of the owner's NET_WEB_STREAM transport and announced to the owner's user once the body's
// format and the backend's answer head are known. Receiving (RX: upload or WebSocket audio to the
// user) the body is probed (MPEG) or read (WebM) into frames, decoded and resampled to the user's
// stream format by child transports (HTTP side -> decoder -> resampler -> stream side) and paced by
// a smoothing buffer when the session is clocked (SYNC); sending (TX: download) the user's audio
// goes to the browser as body data, wrapped in WebM for audio/webm. The transport edits the answer
// head the browser gets (status, audio Content-Type, transfer coding, keep-alive).
//
// Lives on the "WebProxy" thread, talks with the browser's connection by NetWebConnMsg messages; its
// decoder and resampler are transports of other threads, found through the resource manager.
// May call: the stream framework, the HTTP parser types, the WebM writer and reader, the MPEG frame
// headers (zrlib/media/rtp), the media formats and the smoothing buffer.
#pragma once

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/bus/strm/Strm.h"
#include "zrlib/media/media/MediaTypes.h"
#include "zrlib/web/webaudio/NetSourceTypes.h"

struct WebProxyRule;

// The session factory (WebProxyInit.CreateSession): the new transport's handle, 0 to refuse.
KER_T_HANDLE NetWebStreamCreateChild(StrmPvdTrans* owner, const WebProxyRule* rule, KerMess* request,
                                     KER_T_HANDLE connection);

// The body format of a request's parsed Content-Type field group (IE 683): 1 with the format and
// subtype; 0 without an audio type (format all -1, subtype -1); -1 when the request is refused (an
// audio subtype we do not take).
int NetWebStreamBodyFormat(void* contentType, MEDIA_S_AUDIO_CODEC_FORMAT* format, int32_t* subtype);

// The session's CDRI_E_MODE for a rule owner and its direction words; CDRI_E_MODE_NONE refuses.
int32_t NetWebStreamMode(int32_t owner, const char* direction);

// The pacing arithmetic of a SYNC session's tick: the frames due at now (ms) since *timeBase at
// rate, the division's remainder kept in *remainder for the next tick; *timeBase moves to now when
// frames are due. -1 when now is more than 1000 ms off the time base either way (a time shift): no
// frames, and the time base starts again from now.
int NetWebStreamFramesDue(uint32_t now, int32_t rate, uint32_t* timeBase, uint64_t* remainder, uint64_t* frames);

// The keep-alive of the answer head for a drop-out time (ms): two thirds, toward zero.
inline int32_t NetWebStreamKeepAlive(int32_t dropOutMs) { return 2 * dropOutMs / 3; }
