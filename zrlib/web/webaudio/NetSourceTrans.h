// The internet radio source: the provider transport of MEDIA_AUDIO_NET_SOURCE (42),
// MediaNetSourceTrans, one per open request the "MediaAudioNetSource" thread receives.
//
// Its open resolves the source (a URL in CDRI3_IE_URL, or the row DbId of MEDIA_NET_SOURCE through
// the Media DB module) into an entry list with the web client (NetSourceWeb.h), then plays the
// entries in order through a child MEDIA_AUDIO_NET_SOURCE_PT (43) transport, the network decoder
// source: an entry whose child fails, or reports no complete format, costs only that entry. The open
// is confirmed, with the child's MEDIA_IE_AUDIO_CODEC_FORMAT, once a child plays; when every entry
// failed it ends with OPEN_ERROR / 42 / the last result (28 for a 404, 17 or 7 for dead streams).
//
// Configuration: CDRI3_IE_MEDIA_AUDIO_NET_SOURCE_CONFIG {Flags, ClockMode, Periodicity, Protocol,
// HoldUpPlay (0: 10000 ms), DbId (-1: none)}. Without a clock the child's audio is passed on as it
// comes, credited upstream as the user takes it; with ClockMode SYNC it goes through a smoothing
// buffer of HoldUpPlay and leaves one Periodicity of audio per tick. The user hears CONTROL_IND
// {OK, 42, PLAYING 1 / BUFFERING 2} on every change and the statistics record (IE 201) after every
// 20 s of audio delivered.
//
// Watchdogs: an open that does not play within 3 x HoldUpPlay, an unclocked stream without data for
// 2 x HoldUpPlay and a clocked one BUFFERING for 2 x HoldUpPlay end with KEEP_ALIVE_ERROR (20).
// Cached entries whose child failed with an HTTP result (26 to 30) are sent to the DB service in one
// NET_SOURCE_FLUSH_ENTRIES_REQ when the open step ends.
//
// Calls: the web client, the stream framework (provider transports, clients, links), the smoothing
// buffer and formats of zrlib/media/media, the kernel's timers.
#pragma once

#include <atomic>
#include <cstdint>

#include "zrlib/media/media/MediaElement.h"
#include "zrlib/web/webaudio/NetSourceTypes.h"

// What the transports read from their thread: the handles of its services (0 while not found).
struct NetSourceServices {
  std::atomic<KER_T_HANDLE> Rm{0};
  std::atomic<KER_T_HANDLE> Net{0};
  std::atomic<KER_T_HANDLE> Db{0};
  int32_t TrustedCaListId = -1;  // test seam of the web client's HttpClient
};

// The factory of the MEDIA_AUDIO_NET_SOURCE resource. The resource's registry's Owner is the
// thread's NetSourceServices.
StrmPvdTrans* MediaNetSourceTransCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);

// Bytes of one period and of the smoothing buffer's hold-up for a format (the relay's arithmetic).
uint32_t NetSourcePeriodBytes(const MEDIA_S_AUDIO_FORMAT* format, int32_t periodicityMs);
MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG NetSourceSmoothConfig(const MEDIA_S_AUDIO_FORMAT* format, uint32_t holdUpPlayMs);
