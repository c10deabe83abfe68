// Objects of one node usable from another: a local object is exported on a channel (announced to the
// peer), the peer stands for it with a proxy, a kernel object of kind MSGB_REMOTE_OBJECT. A message
// posted to a proxy reaches the kernel's MsgbRemoteSend service, travels to the channel thread
// wrapped, is framed for the exported object on the far side and delivered there from the proxy of
// its sender. Handles inside messages are translated at every hop; a handle that cannot be
// translated becomes 0.
//
// Tables are changed on the channel thread; MsgbRemoteSend runs on any thread and reads a proxy only
// while holding a use of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "zrlib/core/kernel/Ker.h"

struct MsgbCoreChan;

struct MsgbLocalObject {
  KerHandleExport Watch;  // in the exported object's watcher list
  MsgbCoreChan* Channel;
  KER_T_HANDLE LocalHandle;
  KER_T_HANDLE PeerProxyHandle;  // 0 until REMOTE_OBJECT_HANDLE arrives
  int32_t HandleType;
  bool Watching;
  int Ready;
  std::vector<int32_t> AnnouncedTypes;  // in the peer's numbering
};

struct MsgbRemoteObject {
  KerHandleObject Base;
  MsgbCoreChan* Channel;  // null once deleted
  std::atomic<int32_t> Users;
  std::atomic<int32_t> Alive;
  KER_T_HANDLE RemoteHandle;
  int32_t RemoteType;
  int Ready;
  std::vector<std::pair<uint32_t, uint32_t>> ServedTypes;  // type id in this node's numbering, version
};

// Plugs MsgbRemoteSend and MsgbRemoteLinkable into the kernel's services.
void MsgbFillServices(KerServices* services);
// An offered shared-memory object was released (the kernel's export-gone hook, any thread): every
// channel that offered it is told with SYSTEM MSGB_NOTICE {handle} and sends SHARED_MEM_FREE.
void MsgbSharedMemReleased(struct KerShm* shm);
int MsgbRemoteSend(KerHandleObject* remote, KerMess* m);
// Every broadcast of the kernel: SYSTEM notices the channel threads follow, and wrapped copies for
// channels on which the source is exported. The number of channels that took a wrapped copy.
int MsgbBroadcast(KerMess* m, KerBroadcastHook hook, void* hookArg);

// The export record of a local handle on the channel, created (and announced) when needed; null
// when the object may not be exported there.
MsgbLocalObject* MsgbExport(MsgbCoreChan* chan, KER_T_HANDLE handle, int explicitExport);
// A wrapped message (group MSGB_CHAN, from MsgbRemoteSend) on the channel thread; takes it.
void MsgbCoreChanLocalMessage(MsgbCoreChan* chan, KerMess* m);
// SYSTEM messages on the channel thread: port searches answered from proxies, type declarations and
// readiness of exported objects, watcher notices 30 and 31; borrows the message.
int MsgbCoreChanSystemMessage(MsgbCoreChan* chan, KerMess* m);
// MSGB_CHAN 4, 5 and 12 to 19 from the peer; borrows the message.
void MsgbRemotePeerMessage(MsgbCoreChan* chan, KerMess* m);
// A received application frame, connected channels only; takes the message.
void MsgbDeliver(MsgbCoreChan* chan, KerMess* m, KER_T_HANDLE envelope);
// Removes every export and proxy of the channel (reset, destroy).
void MsgbRemoteClear(MsgbCoreChan* chan);
