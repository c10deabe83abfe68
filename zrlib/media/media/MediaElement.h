// The media element frame: how element types are registered on a provider thread and opened by
// their factories, the order the channel-driver provider thread registers them in, and the three
// shapes of element objects.
//
// An element is a provider transport whose type is a CDRI_E_TYPE value. A user opens it with an
// OPEN_REQ through the resource manager; the provider thread's registry calls the type's factory,
// which builds the element object (class table filled once with MediaElementClassOnce, then
// StrmPvdTransObjCreate for the one-path shape) or refuses with MediaElementRefuse:
// OPEN_CONF {OPEN_ERROR 29, the element's type, its own reason}. A step routine (Open, Close,
// Enable, Disable) returns 1 when done at once and 0 when the element finishes it later with
// StrmPvdTransPostStateReq.
//
// Shapes, with the slot order of their class tables:
//   one-path  StrmPvdTransClassOps: object 0-8, data path 9-29, control 30-39; StrmPvdTransObjCreate.
//   two-path  MediaElementDualClassOps: object 0-8, primary path 9-29, secondary 30-50, control
//             51-60. Plain (StrmDualPvdClassOpsInit, StrmDualPvdTransObjCreate) or a relay with a
//             queue and an acknowledgement ledger per direction (MediaElementRelayClassOpsInit,
//             StrmRelayPvdObjCreate).
//   hub       MediaElementHubClassOps: object 0-8, new port for a link, control; no data path of
//             its own: every link gets a port (MediaElementPortOps: data path 0-20, port destroy,
//             after-enable, after-disable); StrmMultiObjCreate.
// Links pick a two-path element's side by their slot: primary 1, secondary 2.
//
// In-band items (stream reports, PBX events, time offsets, empty markers) travel as fields of DATA
// messages beside the audio. A relay built on MediaElementRelayClassOpsInit passes every message on
// in order with its items, after the audio that preceded them.
//
// Calls: zrlib/bus/strm (registry, providers, provider transports, two-path objects, relays, multi-link
// objects).
#pragma once

#include <atomic>
#include <cstdint>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmDual.h"
#include "zrlib/bus/strm/StrmRelay.h"
#include "zrlib/bus/strm/StrmReq.h"

using MediaElementDualClassOps = StrmDualClassOps;
using MediaElementHubClassOps = StrmMultiClassOps;
using MediaElementPortOps = StrmMultiChildOps;

typedef StrmResourceOpenFn MediaElementFactory;

// Registers a provider for one element type on the calling thread's registry: a simple provider
// whose default resource may carry any number of transports and opens them with the factory.
// Returns the provider (owned by the registry's thread; MediaElementUnregister frees it).
// extraFlags are added to the provider's flags (STRM_PVD_F_NO_DEFAULT_RESOURCE for a provider whose
// caller creates its resources).
StrmSimpleProvider* MediaElementRegister(StrmRegistry* registry, int32_t type, MediaElementFactory factory,
                                         uint32_t extraFlags = 0);
void MediaElementUnregister(StrmSimpleProvider* provider);

// A factory's refusal: fills the registry's answer with {OPEN_ERROR, type, reason}; returns null.
StrmPvdTrans* MediaElementRefuse(uint32_t* resultId, int32_t type, int32_t reason);

// Fills an element type's class table once per process, under the kernel lock.
void MediaElementClassOnce(std::atomic<uint32_t>* flag, void (*init)(void* table), void* table);

// The pacing tick an element sends itself: a PRIVATE-group message (id 0) every periodMs (at least
// 1). Start creates the timer when *timer is null and starts it; Stop stops and frees it (a null
// timer is left alone); IsTick recognises the message.
void MediaElementTickStart(KerMessTimer** timer, KER_T_HANDLE self, int32_t periodMs);
void MediaElementTickStop(KerMessTimer** timer);
bool MediaElementIsTick(const KerMess* m);

// The order in which the channel-driver provider thread registers its element types (the
// test-signal captures, the signal-processing set-up and the elements hosted by threads of their
// own are registered elsewhere).
extern const int32_t kMediaElementRegistrationOrder[];
extern const uint32_t kMediaElementRegistrationCount;

// One entry per type a provider thread offers.
struct MediaElementType {
  int32_t Type;
  MediaElementFactory Factory;
};
// Registers the types of a table that appear in kMediaElementRegistrationOrder in that order, then
// the others in table order; returns how many were registered (providers into out, at most max).
uint32_t MediaElementRegisterAll(StrmRegistry* registry, const MediaElementType* types, uint32_t count,
                                 StrmSimpleProvider** out, uint32_t max);

// ---- relays ----
// The relay table of a pass-through element: the provider relay's slots, forwarding from each
// side's RxActive and RxReady, and empty requests that wait for the queued input to go on first.
// Elements that transform the audio override the forwarding slots and keep the rest.
void MediaElementRelayClassOpsInit(MediaElementDualClassOps* ops);
// Sends what the other side's input queue holds onto out, oldest first, as credit allows. A message
// that fits the peer's packet size goes on whole, by reference, with all its fields; a larger one
// goes as copied pieces of at most a packet, and its in-band items ride on the last piece. Output
// is counted before the input it came from is released, so upstream is acknowledged only as far as
// downstream acknowledged.
void MediaElementRelayForward(StrmDataPath* out);
// The TxEmptyRequest slot of MediaElementRelayClassOpsInit: 1 (confirm at once) when nothing that
// arrived on in is queued, else 0, and the request waits until the queue runs dry.
int MediaElementRelayEmptyAfterQueued(StrmDataPath* in, int flush);
// For elements that pump their own queues: the input that arrived on in ran dry. True when an empty
// request waited for it (the mark is cleared); the caller sends what it still holds and then passes
// the request on with StrmDataPathTxEmptyPoll(in).
bool MediaElementRelayEmptyWaited(StrmDataPath* in);
