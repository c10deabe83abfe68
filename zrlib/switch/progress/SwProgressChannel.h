// The progress channels of the switch: what call processing attaches to a call leg to make it hear a
// progress program (ringback, busy, a prompt). CONNECT_PROGRESS_INFO_REQ names a leg's channel and a
// progress key; the switch makes one progress channel per call leg and key, connects its audio to the
// leg's upstream channel with priority 200, asks the database side to parse the program
// (DB_PROGRESS_PARSE_REQ) and runs the answer in the channel's player. Each playing action is a
// stream client "PLAY<channel id>" (a tone player for a pause or a tone pattern, a storage file for a
// recorded prompt) that joins the channel's mixer as a port and is attached in the matrix to each
// connected peer that offers an element; its end (RX_EMPTY) and the group timers
// (PROGRESS_PLAYER_TIMEOUT_IND to the switch itself) move the program on. A program that ends tells
// the owner DISCONNECT_PROGRESS_INFO_IND with its result and frees the channel;
// DISCONNECT_PROGRESS_INFO_REQ removes the connection and drops the owner reference. A subscriber
// channel's CHANNEL_START_PLAY_REQ plays the same way on its own medium and ends with
// CHANNEL_STOP_PLAY_IND.
//
// The module registers itself with the switch thread (SwProgressRegister) before the thread starts;
// everything then runs on the switch thread.
//
// Calls: the switch thread's channels, media and mixers (zrlib/switch/sw), the stream framework,
// the player engine (SwProgressPlayer.h).
#pragma once

#include <cstdint>

#include "zrlib/switch/progress/SwProgressPlayer.h"
#include "zrlib/switch/sw/SwChannel.h"
#include "zrlib/switch/sw/SwThread.h"

// A player on a channel's audio medium with its play streams and timers: the record of a progress
// channel (ClassData of a channel of SwProgressChannelClass), or the player a supplementary-services
// subscriber plays with (its Player, made at its first CHANNEL_START_PLAY_REQ).
struct SwProgressChannel {
  SwChannel* Channel;
  SwProgressPlayer Player;
  SW_S_PROGRESS_KEY Key;
  SW_S_REF_CHANNEL Ref;  // of the request that made it
  bool Destroying;
  // A progress player element's channel: the element and what it hears of its player.
  void* Element = nullptr;
  const struct SwProgressElementHooks* Hooks = nullptr;

  SwProgressChannel(SwChannel* ch, const SwProgressPlayerClass* cls);
};

// What a progress player element (SwProgressElement.h) hears of the channel it plays through.
struct SwMixerPort;
struct SwProgressElementHooks {
  // The program ended (0) or failed (its SW_E_RESULT).
  void (*Finished)(void* element, int32_t result);
  // The element's port in the channel's mixer, null while it is not attached.
  SwMixerPort* (*Port)(void* element);
  // The channel went before the element forgot it (the switch thread ends): its media, mixer and
  // port attachment are gone with it.
  void (*ChannelGone)(void* element);
};

enum : uint32_t { SW_PROGRESS_CONNECT_PRIORITY = 200 };

const SwChannelClass* SwProgressChannelClass();
// The channel of a progress player element: no owner, CR -1, its audio connected to itself with
// priority 200, so that what its player plays reaches the element's port (its DN stream's element).
// Null when the switch could not make it.
SwChannel* SwProgressElementChannelCreate(SwContext* c, const SwProgressElementHooks* hooks, void* element);
// The element's port was attached or detached: the playing streams follow.
void SwProgressElementPortChanged(SwChannel* ch);
// The element goes: its channel's connection to itself is removed, its owner reference dropped,
// and the channel no longer names the element.
void SwProgressElementChannelForget(SwChannel* ch);

// The progress channel of a channel of the class (or of an element's), null for others.
SwProgressChannel* SwProgressChannelOf(SwChannel* ch);
// The player of a progress channel or of a subscriber that has played, null for others.
SwProgressChannel* SwProgressPlayerOf(SwChannel* ch);
// CHANNEL_START_PLAY_REQ of a subscriber: the program of SW_IE_PROGRESS_KEY (parsed by the
// database side), else one file of FS_IE_DB_FILE_ID or of FS_IE_LOG_STORAGE_SERVICE and FS_IE_PATH;
// a request naming none ends at once with 29.
void SwProgressStartPlay(SwProgressChannel* pc, KerMess* request);
// The switch thread's handler of the progress requests; before any switch thread starts.
void SwProgressRegister();
// DB_PROGRESS_PARSE_REQ for the player's channel with the key and a copy of every
// SW_IE_PROGRESS_PAR_DATA of the request (which may be null), counted as pending.
void SwProgressParseRequest(SwProgressPlayer* p, SwChannel* ch, const SW_S_PROGRESS_KEY& key, KerMess* request);
