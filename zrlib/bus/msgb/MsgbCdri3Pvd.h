// The stream provider of element type ZR_MSGB: each opened transport holds one message-bus channel
// and is nothing but its byte pipe. Bytes the transport receives on its data path (from the TCP or
// TLS connection it is linked to) are fed to the channel; the channel's output leaves as data
// messages of at most 30720 bytes. The transport object is the channel thread: the channel's
// timers, wake-ups, wrapped messages and SYSTEM notices arrive there.
//
// The open request carries the channel configuration (CDRI3_IE_MSGB_CONFIG_CORE and
// CDRI3_IE_MSGB_CONFIG_OWNER, both required; thread types and the application identity optional);
// a request without a whole core configuration or without an owner is refused with CONFIG_NOT_SET.
// The authentication tables travel in the core configuration's VmTableAuthServer and
// VmTableAuthClient words (pointers within this process, 0 = none).
//
// Calls: the channel core, the stream framework's provider side and data path, kernel timers.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"

struct StrmRegistry;
struct StrmResource;
struct StrmPvdTrans;

enum : uint32_t { MSGB_PVD_CHUNK_MAX = 30720 };

// Adds the ZR_MSGB provider (one resource at the registry's address) to a provider registry; run on
// the registry's thread (the resource manager's start-up puts it into its own registry).
void MsgbPvdRegister(StrmRegistry* registry);
// The resource Open of ZR_MSGB.
StrmPvdTrans* MsgbPvdOpen(StrmResource* resource, KerMess** request, uint32_t* resultId);
// Adds the channel fields of a ZR_MSGB open request that StrmReqBuildMsgbChannel leaves out: the
// application identity, and count pairs {RemoteTypeId, LocalTypeId} (2 x count words).
void MsgbPvdReqAddIdentity(KerMess** request, const char* identity);
void MsgbPvdReqAddThreadTypes(KerMess** request, const uint32_t* pairs, uint32_t count);
// The peer's address (host, without the port) for the channel's login: failed logins back off per
// address across channels.
void MsgbPvdReqAddPeerAddress(KerMess** request, const char* host);
