// The progress player element (MEDIA_PBX_PG_PLAYER 66): a stream element the switch provides to the
// media graphs of the audio application, which plays a progress program into the graph. A user
// opens it through the resource manager with CDRI3_IE_MEDIA_PBX_PG_PLAYER_CONFIG {AudioFormat,
// ProgressId, LanguageId}; the switch answers with a two-path provider transport served from its
// own run queue. Behind it is a progress player channel of the switch (no owner, CR -1) whose audio
// is connected to itself with priority 200: its player's streams are attached in the channel's
// mixer to the element, which the matrix feeds on the element's secondary path (slot 2); what
// arrives there leaves on the primary path (slot 1) to the graph.
//
// Open attaches the element to the channel's mixer and asks the database side for the program
// (DB_PROGRESS_PARSE_REQ with the configuration's key and the open request's parameters); the
// program plays once the user enables the element. A program that ends with 0 sends the graph an
// empty request on the primary path (the consumer drains what it has); any other result is reported
// as a provider error {RUN_ERROR 33, type 66, the result}. Stop detaches the element from the
// mixer; close removes the channel's connection to itself and lets the channel go.
//
// Calls: the stream framework's relay, the switch's channels and mixers, the progress channels.
#pragma once

#include <cstdint>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/switch/sw/SwThread.h"

enum : int32_t {
  CDRI_E_TYPE_MEDIA_PBX_PG_PLAYER = 66,
  // The element's configuration field.
  CDRI3_IE_MEDIA_PBX_PG_PLAYER_CONFIG = 232,
};
enum : uint16_t { SW_TRANS_PLAYER = 175 };  // the element's trace id (its RX and TX messages)

struct CDRI3_S_MEDIA_PBX_PG_PLAYER_CONFIG {
  MEDIA_S_AUDIO_FORMAT AudioFormat;
  int32_t ProgressId;
  int32_t LanguageId;
};

// The resources' open: the element on the registry's switch context (null when refused).
StrmPvdTrans* SwProgressElementOpen(StrmResource* resource, KerMess** request, uint32_t* resultId);
// The element's provider in the switch context's registry (the thread's provider set; the progress
// module adds it in SwProgressRegister).
void SwProgressElementProviderStart(SwContext* c);
