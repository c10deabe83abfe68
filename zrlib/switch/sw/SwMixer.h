// Mixers: the media groups of the switch. A mixer is a media matrix element (MEDIA_AV_MATRIX) that
// the switch opens through the resource manager as a stream client "MX<n>" and controls. Channel
// media join it as members; while the element is enabled, every element a member offers (a mixer
// port) is linked to the matrix, and each pair of connected streams is attached inside it with an
// explicit audio format (S16 mono 8000 Hz). The element runs while the mixer has users (the members'
// weights plus one per attached port) and is stopped when the last goes; it is never retried after
// a failure, which fails every member with MEDIA_MATRIX_ERROR (26), and a later member opens it
// again under the same name.
//
// Calls: the stream framework (clients, links, matrix controls), the switch's channels and media.
#pragma once

#include <cstdint>
#include <vector>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/switch/sw/SwMedia.h"

struct SwMixer;

// What the mixer tells its owner: the element is enabled; it failed (17 when it could not be
// opened or failed with an error result, else 0); the last member left; elements were linked to the
// enabled matrix (a member's ports when it joins or the element is enabled, one port attached),
// so controls naming them reach the matrix after the links.
struct SwMixerOps {
  void (*Ready)(SwMixer* mx);
  void (*Failed)(SwMixer* mx, int32_t code);
  void (*Destroy)(SwMixer* mx);
  void (*Linked)(SwMixer* mx);
};
// The operations of a mixer a medium made: nothing, nothing, SwMixerDestroy.
const SwMixerOps* SwMixerDefaultOps();

enum : uint32_t { SW_MIXER_PORT_RX = 1, SW_MIXER_PORT_TX = 2 };

// One element a medium offers to its mixer (owned by the medium's class).
struct SwMixerPort {
  SwChannelMedia* Media;
  StrmClient* Element;  // null while detached
  uint32_t Mode;        // CDRI_E_MODE of the link, seen from the element (RX: it sends into the matrix)
  uint32_t Slot;        // the link kind on the element's side (0 one-path, STRM_LINK_SLOT_PRIMARY a relay's audio side)
  uint32_t Direction;   // SW_MIXER_PORT_RX (the element sends), SW_MIXER_PORT_TX (it receives), both
};

struct SwMixer {
  SwContext* Context;
  const SwMixerOps* Ops;
  void* Owner;
  StrmClient Client;
  std::vector<SwChannelMedia*> Members;  // in the order they joined
  int32_t MemberCount;
  uint32_t Users;
  int32_t Number;  // the "MX%d" suffix
  uint32_t Rank;
  uint32_t SampleRate;
  int32_t Latency, MaxLatency;  // ms; -1: the default (60, 200)
};

enum : uint32_t { SW_MIXER_LINK_SLOT = 0 };  // the matrix's audio endpoints

// A mixer numbered n (its client made, not started), rank 0, default latencies and no operations.
SwMixer* SwMixerNew(SwContext* c, int32_t n);
// The create-mixer operation of a medium class: null when the medium's channel has no port; else a
// mixer numbered with the next channel id (so every mixer uses one up), owned by itself, with the
// default operations and the latencies of the port's SDP settings (JbDelay, JbDepth) when not -1.
SwMixer* SwMixerCreate(SwChannelMedia* m);
// Frees the mixer after every member left it.
void SwMixerDestroy(SwMixer* mx);
// A holder of the mixer beside its members (a conference bridge while it lives): the element runs
// while one is counted; when the last goes with no member left, it is stopped.
void SwMixerUse(SwMixer* mx);
void SwMixerUnuse(SwMixer* mx);

void SwMixerAttach(SwChannelMedia* m, SwMixer* mx);
void SwMixerDetach(SwChannelMedia* m);
void SwMixerPortAttach(SwMixerPort* p, uint32_t mode, StrmClient* element);
void SwMixerPortDetach(SwMixerPort* p);
// ATTACH / DETACH in the matrix of this port's element (the source) and the peer port's element;
// 1 when sent (the matrix drops a control naming an element it has no link of: a caller sends it
// once both elements are linked, the monitor when the mixer tells it, SwStreamMonitorOps::Linked).
int SwMixerStreamAttach(SwMixerPort* p, SwMixerPort* peer);
// The same with the attachment's priority (SwMixerStreamAttach: the call's own, SW_CONNECT_PRIORITY):
// a sink hears only its highest (the older on a tie), so a stream that must be heard over the call
// (a progress tone) attaches above the call's own.
int SwMixerStreamAttachWith(SwMixerPort* p, SwMixerPort* peer, uint32_t priority);
int SwMixerStreamDetach(SwMixerPort* p, SwMixerPort* peer);

// The request the mixer's client opens (MEDIA_AV_MATRIX with its configuration); for tests.
void SwMixerBuildRequest(SwMixer* mx, KerMess** slot);
