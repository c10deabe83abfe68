// Exports and proxies: announcing local objects, standing for remote ones, and moving messages
// between them with their handles translated.
#include "zrlib/bus/msgb/MsgbRemote.h"

#include <algorithm>
#include <cstring>

#include "zrlib/bus/msgb/MsgbCoreChan.h"
#include "zrlib/core/kernel/KerBackOff.h"
#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/bus/msgb/MsgbInternal.h"

namespace {

// A message that only the channel's own frames may carry: the kernel's post has no other way in.
void QueueFrom(MsgbCoreChan* c, uint16_t id, KER_T_HANDLE src, KerMess* m = nullptr) {
  // Without a message an empty one is made, for events that the id and the source handle describe
  // completely.
  if (!m) m = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, id, 0);
  KerMessSetId(m, KER_MESS_GROUP_MSGB_CHAN, id);
  m->TraceId = KER_TRACE_ID_NONE;
  m->SrcHandle = src;
  MsgbCoreChanQueue(c, m, 0);
}

// A wrapped message to the channel thread, counted until the thread takes it (a turn that finds
// more of them waiting lets their frames leave together).
int PostWrapped(MsgbCoreChan* c, KerMess* m, KER_T_HANDLE src) {
  // Counted before the send, because the channel thread may take the message and count down before
  // the send returns. A failed send takes the count back.
  c->WrappedWaiting.fetch_add(1, std::memory_order_relaxed);
  int done = KerMessSendFrom(m, c->ChanThread, src);
  if (!done) c->WrappedWaiting.fetch_sub(1, std::memory_order_relaxed);
  return done;
}

// The map is keyed by the peer's handle of the object, not by the proxy's own.
MsgbRemoteObject* ProxyByRemote(MsgbCoreChan* c, KER_T_HANDLE remote) {
  auto it = c->Proxies.find(remote);
  return it == c->Proxies.end() ? nullptr : it->second;
}

void DeleteProxy(MsgbCoreChan* c, MsgbRemoteObject* p) {
  // MsgbRemoteSend raises Users before it reads Alive. With Alive cleared first, a sender either
  // sees 0 and backs off or is waited for below, so none is still using Channel when it is set to
  // null.
  p->Alive.store(0);
  for (KerBackOff usersWait; p->Users.load() != 0;) usersWait.Wait();
  p->Channel = nullptr;
  c->Proxies.erase(p->RemoteHandle);
  p->Ready = 0;
  // Copied out because closing the handle may free the proxy. The broadcast comes before the
  // close, while the handle is still valid as a source.
  KER_T_HANDLE h = p->Base.handle;
  int32_t type = p->RemoteType;
  if (type == KER_HANDLE_TYPE_THREAD) {
    // Watchers of a remote thread learn that it ended as they would of a local one.
    KerMess* gone = KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_THREAD_ENDED, 0);
    KerMessBroadcastFrom(gone, h, nullptr, nullptr);
  }
  KerHandleClose(h);
}

void DeleteExport(MsgbCoreChan* c, MsgbLocalObject* e) {
  {
    std::lock_guard<std::mutex> lock(c->ExportLock);
    // Other threads search Exports through MsgbBroadcast, so the removal needs the lock.
    c->Exports.erase(e->LocalHandle);
  }
  // Still 0 if the peer has not yet reported its proxy; then there is no entry to remove.
  if (e->PeerProxyHandle) c->ExportsByPeerHandle.erase(e->PeerProxyHandle);
  if (e->Watching) KerHandleExportRemove(&e->Watch);
  delete e;
}

// Exports of handles that were gone already: the peer learns it after the message that named them.
void FlushDeadExports(MsgbCoreChan* c) {
  std::vector<MsgbLocalObject*> dead;
  dead.swap(c->PendingDeadExports);
  for (MsgbLocalObject* e : dead) {
    // Queued before the record is deleted, since its handle is the message's source.
    QueueFrom(c, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_DESTROYED, e->LocalHandle);
    DeleteExport(c, e);
  }
}

// Replaces every top-level field of the id by what map gives for its handle value.
template <typename Map>
void MapHandles(KerMess* m, int32_t id, Map map) {
  for (void* f = KerMessFindIe(m, id); f; f = KerMessFindNextIe(m, f, id)) {
    if (uint32_t(KerIeHeader(f)->Len) < sizeof(KER_T_HANDLE)) continue;
    KER_T_HANDLE h;
    std::memcpy(&h, f, sizeof h);
    h = map(h);
    std::memcpy(f, &h, sizeof h);
  }
}

// With len 0 the data pointer is not read and may be null.
KerMess* SystemMess(uint16_t id, const void* data, uint32_t len) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SYSTEM, id, len);
  if (len) std::memcpy(KerMessPayload(m), data, len);
  m->Len = len;
  return m;
}

// A payload too short for the word gives 0: index 1 needs a Len of at least 8.
uint32_t Word(KerMess* m, uint32_t index) {
  uint32_t v = 0;
  if (m->Len >= (index + 1) * 4) std::memcpy(&v, KerMessPayload(m) + index * 4, 4);
  return v;
}

// A port search answered for every served pair of the proxy that matches.
void AnswerFromProxy(MsgbRemoteObject* p, uint32_t wanted, KER_T_HANDLE searcher) {
  // A wanted type of 0 matches all served types. The answer carries the proxy's handle as source,
  // so the searcher finds the remote object as it would a local one.
  for (auto [type, version] : p->ServedTypes) {
    if (wanted && type != wanted) continue;
    uint32_t pair[2] = {type, version};
    KerMessSendFrom(SystemMess(KER_MESS_ENUM_SYSTEM_TYPE_DECLARED, pair, sizeof pair), searcher, p->Base.handle);
  }
}

// An id of this node in the peer's numbering: the peer's table pairs its ids with ours.
int32_t Translate(MsgbCoreChan* c, int32_t id) {
  // The pairs are written from the peer's side, so RemoteTypeId is this node's number. With the
  // pair local 7, remote 3, id 3 becomes 7; an id without a pair, such as 4, stays as it is.
  for (const auto& pair : c->PeerThreadTypes)
    if (pair.RemoteTypeId == id) return pair.LocalTypeId;
  return id;
}

// Without the enable flag no type is wanted. With it all types are, unless the enum-only flag
// limits them to those in the peer's table.
bool PeerWantsType(MsgbCoreChan* c, int32_t id) {
  if (!(c->PeerCodeCfgFlags & KER_MSGB_CHAN_CODE_CFG_FLAGS_THREAD_TYPE_ENABLE)) return false;
  if (!(c->PeerCodeCfgFlags & KER_MSGB_CHAN_CODE_CFG_FLAGS_THREAD_TYPE_ENUM_ONLY)) return true;
  for (const auto& pair : c->PeerThreadTypes)
    if (pair.RemoteTypeId == id) return true;
  return false;
}

// The lock covers the search, not the record returned. MsgbBroadcast, which calls this for
// channels of other threads, therefore tests the result and does not read through it.
MsgbLocalObject* ExportOf(MsgbCoreChan* c, KER_T_HANDLE h) {
  std::lock_guard<std::mutex> lock(c->ExportLock);
  auto it = c->Exports.find(h);
  return it == c->Exports.end() ? nullptr : it->second;
}

void QueueTypeId(MsgbCoreChan* c, uint16_t id, KER_T_HANDLE src, int32_t type) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, id, 16);
  KerMessAddIe(&m, &type, IE_THREAD_TYPE_ID, sizeof type);
  QueueFrom(c, id, src, m);
}

// A shared-memory object offered with a message: made mappable and announced once; 0 when it is
// private memory or no shared-memory object.
KER_T_HANDLE OfferSharedMem(MsgbCoreChan* c, KER_T_HANDLE h) {
  // The lookup takes a reference, which both ways out give back.
  KerHandleObject* o = KerHandleLookupAlive(h);
  if (!o) return 0;
  if (o->type != KER_HANDLE_TYPE_SHARED_MEMORY) {
    KerHandleUnref(o);
    return 0;
  }
  auto* shm = static_cast<KerShm*>(o);
  KER_T_HANDLE result = 0;
  // Heap memory exists in this process alone, so the result stays 0 and the field that named it
  // crosses as 0.
  if (!(shm->Flags & KER_SHM_HEAP)) {
    KerShmMap(shm);
    if (shm->State == KER_SHM_STATE_MAPPED && shm->Name) {
      shm->Flags |= KER_SHM_EXPORTED;
      result = h;
      bool first;
      {
        std::lock_guard<std::mutex> lock(c->ExportLock);  // the releasing thread looks too
        // True on the first offer on this channel; later messages that name the object repeat no
        // announcement.
        first = c->SharedMemExports.emplace(h, shm->Size).second;
      }
      if (first) {
        KER_MSGB_S_SHARED_MEM_INFO info{};
        info.Handle = h;
        info.Size = shm->Size;
        KerHandleGetName(h, info.Name);
        KerMess* a = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_SHARED_MEM_ALLOC, 160);
        KerMessAddIe(&a, &info, KER_MSGB_IE_SHARED_MEM_INFO, sizeof info);
        KerMessAddIe(&a, shm->Name, KER_MSGB_IE_SHARED_MEM_PLATFORM, KER_SHM_NAME_SIZE);
        // Queued while the naming message is still being prepared, so the peer can map the object
        // before it reads the handle.
        QueueFrom(c, KER_MESS_ENUM_MSGB_CHAN_SHARED_MEM_ALLOC, 0, a);
      }
    }
  }
  KerHandleUnref(o);
  return result;
}

void SharedMemFromPeer(MsgbCoreChan* c, KerMess* m) {
  auto* info = static_cast<KER_MSGB_S_SHARED_MEM_INFO*>(KerMessFindIe(m, KER_MSGB_IE_SHARED_MEM_INFO));
  // A missing or short field is ignored, because all of the structure is read below.
  if (!info || uint32_t(KerIeHeader(info)->Len) < sizeof *info) return;
  if (m->Id == KER_MESS_ENUM_MSGB_CHAN_SHARED_MEM_FREE) {
    auto it = c->SharedMemImports.find(info->Handle);
    // A release for an object that was not imported has no effect.
    if (it == c->SharedMemImports.end()) return;
    KerHandleClose(it->second);
    c->SharedMemImports.erase(it);
    return;
  }
  void* platform = KerMessFindIe(m, KER_MSGB_IE_SHARED_MEM_PLATFORM);
  // A repeated announcement keeps the first import; replacing it would leave the earlier local
  // handle open.
  if (!platform || c->SharedMemImports.count(info->Handle)) return;
  // One byte more than is ever copied, so the mapping name ends in a zero even when the field
  // fills it.
  char mapping[KER_SHM_NAME_SIZE + 1] = {};
  std::memcpy(mapping, platform, std::min<uint32_t>(KER_SHM_NAME_SIZE, uint32_t(KerIeHeader(platform)->Len)));
  KER_T_HANDLE local = KerShmCreate(info->Size, KER_SHM_OPEN_EXISTING, mapping);
  if (!local) return;
  // The name comes from the peer and need not be terminated.
  info->Name[sizeof info->Name - 1] = 0;
  if (info->Name[0])
    if (KerHandleObject* o = KerHandleLookup(local)) {
      KerHandleSetName(o, info->Name);
      KerHandleUnref(o);
    }
  // Keyed by the peer's handle, which is what MsgbDeliver finds in incoming messages.
  c->SharedMemImports[info->Handle] = local;
}

}  // namespace

// May run on a thread other than the channels' own, so it removes the offer under the lock and
// leaves the rest to the channel's thread through a notice. SystemMessage turns that notice into
// SHARED_MEM_FREE for the peer.
void MsgbSharedMemReleased(KerShm* shm) {
  const KER_T_HANDLE h = shm->handle;
  for (KerHandleObject* o = KerHandleFirst(KER_HANDLE_TYPE_MSGB_CHANNEL); o; o = KerHandleNext(o)) {
    MsgbCoreChan* c = MsgbChanFromHandle(o);
    if (!c) continue;
    bool offered;
    {
      std::lock_guard<std::mutex> lock(c->ExportLock);
      offered = c->SharedMemExports.erase(h) != 0;
    }
    if (offered) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_MSGB_NOTICE, 8);
      uint32_t word = uint32_t(h);
      std::memcpy(KerMessPayload(m), &word, sizeof word);
      m->Len = sizeof word;
      KerMessSendFrom(m, c->ChanThread, 0);
    }
    // Pairs with the successful MsgbChanFromHandle above, whether or not the object was offered
    // here.
    MsgbChanDone(o);
  }
  KerHandleIterEnd(KER_HANDLE_TYPE_MSGB_CHANNEL, nullptr);
}

void MsgbFillServices(KerServices* s) {
  KerShmSetExportGone(MsgbSharedMemReleased);
  s->MsgbRemoteSend = MsgbRemoteSend;
  s->MsgbBroadcast = MsgbBroadcast;
  // A proxy can be linked to as long as DeleteProxy has not begun to take it down.
  s->MsgbRemoteLinkable = [](KerHandleObject* o) {
    return reinterpret_cast<MsgbRemoteObject*>(o)->Alive.load() ? 1 : 0;
  };
}

int MsgbRemoteSend(KerHandleObject* remote, KerMess* m) {
  auto* p = reinterpret_cast<MsgbRemoteObject*>(remote);
  // Must come before the read of Alive: DeleteProxy clears Alive and then waits for Users to reach
  // 0, so Channel stays valid until the decrement below.
  p->Users.fetch_add(1);
  int done = 0;
  MsgbCoreChan* c = p->Alive.load() ? p->Channel : nullptr;
  if (c) {
    // Wrapped for the channel thread: the group waits in the envelope word, the proxy in the frame
    // word.
    m->MsgbGroup = m->Group;
    // MsgbCoreChanLocalMessage undoes this on the channel thread: it looks the proxy up by this
    // handle and puts the group back.
    m->MsgbObject = uint32_t(p->Base.handle);
    m->Group = KER_MESS_GROUP_MSGB_CHAN;
    KER_T_HANDLE src = m->SrcHandle;
    KerMessAddRef(m);  // the post below releases the message when it fails; the kernel does too
    done = PostWrapped(c, m, src);
    // Gives back the extra reference. Starting from one reference, success leaves one for the
    // channel thread, and failure leaves one for the kernel to release.
    if (done) KerMessRelease(m);
  }
  p->Users.fetch_sub(1);
  return done;
}

namespace {
// Compares the proxy's channel too, since a proxy of another channel is unknown to this peer.
bool IsProxyOf(MsgbCoreChan* c, KER_T_HANDLE h) {
  KerHandleObject* o = KerHandleLookupAlive(h);
  if (!o) return false;
  bool mine = o->type == KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT && reinterpret_cast<MsgbRemoteObject*>(o)->Channel == c;
  KerHandleUnref(o);
  return mine;
}
}  // namespace

// Returns the record under which the peer knows the handle, announcing the object the first time.
// Null means it may not be exported. A handle that is already exported returns its record without
// new messages.
MsgbLocalObject* MsgbExport(MsgbCoreChan* c, KER_T_HANDLE handle, int explicitExport) {
  {
    std::lock_guard<std::mutex> lock(c->ExportLock);
    auto it = c->Exports.find(handle);
    if (it != c->Exports.end()) return it->second;
  }
  KerHandleObject* o = KerHandleLookupAlive(handle);
  // Used when the object is gone already, as its real type can no longer be read.
  int32_t type = KER_HANDLE_TYPE_THREAD;
  if (o) {
    type = o->type;
    if (type == KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT) {
      auto* p = reinterpret_cast<MsgbRemoteObject*>(o);
      // Never back over its own channel; to others only when the peer takes third-node objects.
      bool allowed = p->Channel && p->Channel != c &&
                     (explicitExport || (c->PeerCodeCfgFlags & KER_MSGB_CHAN_CODE_CFG_FLAGS_THREAD_REMOTE_ENABLE));
      if (!allowed) {
        KerHandleUnref(o);
        return nullptr;
      }
      // The peer is told the type of the object behind the proxy, so a thread from a third node is
      // announced as a thread.
      type = p->RemoteType;
    } else if (type != KER_HANDLE_TYPE_THREAD && type != KER_HANDLE_TYPE_SCHED_OBJECT) {
      // Other kinds of objects are not exported.
      KerHandleUnref(o);
      return nullptr;
    }
  } else if (!handle) {
    return nullptr;
  }
  auto* e = new MsgbLocalObject{};
  e->Channel = c;
  e->LocalHandle = handle;
  e->HandleType = type;
  {
    std::lock_guard<std::mutex> lock(c->ExportLock);
    c->Exports[handle] = e;
  }
  uint32_t announced = uint32_t(type);
  KerMess* created = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_CREATED, 16);
  KerMessAddIe(&created, &announced, IE_HANDLE_TYPE, sizeof announced);
  // Queued ahead of the name and of the message that caused the export, because the peer needs its
  // proxy before it can use either.
  QueueFrom(c, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_CREATED, handle, created);
  if (!o) {  // already gone: announced as destroyed after the message that named it
    c->PendingDeadExports.push_back(e);
    return e;
  }
  char name[KER_HANDLE_NAME_MAX + 1];
  if (KerHandleGetName(handle, name) && name[0]) {
    KerMess* n = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_NAME, 80);
    KerMessAddStr(&n, IE_HANDLE_NAME, name);
    QueueFrom(c, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_NAME, handle, n);
  }
  // From here on the channel thread is told when the object is renamed or goes away. The reference
  // from the lookup is held until the watch is in place.
  KerHandleExportAdd(o, &e->Watch, c->ChanThread);
  e->Watching = true;
  KerHandleUnref(o);
  return e;
}

void MsgbCoreChanLocalMessage(MsgbCoreChan* c, KerMess* m) {
  // Never below 0: a message posted to a channel this transport replaced arrives at the new one.
  int32_t waiting = c->WrappedWaiting.load(std::memory_order_relaxed);
  // On failure the exchange reloads waiting, so the loop tries again with the current count and
  // stops at 0.
  while (waiting > 0 && !c->WrappedWaiting.compare_exchange_weak(waiting, waiting - 1, std::memory_order_relaxed)) {
  }
  KER_T_HANDLE proxyHandle = KER_T_HANDLE(m->MsgbObject);
  // Takes off the wrapping put on by MsgbRemoteSend or MsgbBroadcast, so that the tests below see
  // the real group.
  m->Group = m->MsgbGroup;
  MsgbRemoteObject* p = nullptr;
  if (proxyHandle) {
    KerHandleObject* o = KerHandleLookupAlive(proxyHandle);
    // A match keeps the reference from the lookup until the envelope has been read; another kind
    // of object gives it back at once.
    if (o && o->type == KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT) p = reinterpret_cast<MsgbRemoteObject*>(o);
    else if (o) KerHandleUnref(o);
  }
  // A broadcast has no proxy handle and needs just a connected channel. An addressed message also
  // needs a live proxy of this very channel.
  bool send = c->Connected && (!proxyHandle || (p && p->Channel == c && p->Alive.load()));
  if (send && p && m->Group == KER_MESS_GROUP_SYSTEM && m->Id == KER_MESS_ENUM_SYSTEM_TYPE_SEARCH) {
    AnswerFromProxy(p, Word(m, 0), m->SrcHandle);  // answered here, nothing crosses
    send = false;
  } else if (send && p && m->Group == KER_MESS_GROUP_SYSTEM && m->Id == KER_MESS_ENUM_SYSTEM_READY_QUERY) {
    // Answered from the state the peer last reported, with the proxy as the source.
    KerMessSendFrom(SystemMess(p->Ready ? KER_MESS_ENUM_SYSTEM_READY : KER_MESS_ENUM_SYSTEM_UNREADY, nullptr, 0),
                    m->SrcHandle, p->Base.handle);
    send = false;
  } else if (send && m->Group == KER_MESS_GROUP_SYSTEM) {
    // Only link bookkeeping crosses; 24 names an object to be exported first.
    send = m->Id >= KER_MESS_ENUM_SYSTEM_LINK_UP && m->Id <= KER_MESS_ENUM_SYSTEM_LINK_DROPPED;
    if (send && m->Id == KER_MESS_ENUM_SYSTEM_LINK_UP && m->Len >= 4) {
      KER_T_HANDLE linked;
      std::memcpy(&linked, KerMessPayload(m), 4);
      // Exported explicitly, so that a proxy from another channel is accepted even if the peer did
      // not ask for third-node objects.
      MsgbExport(c, linked, 1);
    }
  }
  // The receiving side drops messages whose sender it has no proxy for. A sender that may not be
  // exported therefore stops the message here.
  if (send && !MsgbExport(c, m->SrcHandle, 0)) send = false;
  if (send && (m->Flags & KER_MESS_F_THREAD_HANDLE_IE))
    MapHandles(m, IE_THREAD_HANDLE, [&](KER_T_HANDLE h) {
      // A proxy of this channel goes back as it is: the peer knows it as its export's proxy.
      if (IsProxyOf(c, h)) return h;
      // A handle that cannot be exported crosses as 0.
      return MsgbExport(c, h, 1) ? h : 0;
    });
  if (send && (m->Flags & 4u)) MapHandles(m, IE_SHARED_MEM_HANDLE, [&](KER_T_HANDLE h) { return OfferSharedMem(c, h); });
  // The peer's own handle for the target, or 0 for a broadcast. Read before the release, after
  // which the proxy may be gone.
  KER_T_HANDLE envelope = p ? p->RemoteHandle : 0;
  if (p) KerHandleUnref(&p->Base);
  if (!send) {
    KerMessRelease(m);
    // Needed here too: a message that is dropped in the end may already have exported a handle
    // that was gone.
    FlushDeadExports(c);
    return;
  }
  // Just the two flags that tell the receiver to translate handles cross; the others concern this
  // side alone.
  m->Flags &= KER_MESS_F_THREAD_HANDLE_IE | 4u;
  MsgbCoreChanQueue(c, m, envelope);
  // After the message, so that the peer reads about the object before it learns of its end.
  FlushDeadExports(c);
}

namespace {
int SystemMessage(MsgbCoreChan* c, KerMess* m);
}  // namespace

int MsgbCoreChanSystemMessage(MsgbCoreChan* c, KerMess* m) {
  // SystemMessage has many ways out; the wrapper makes the flush follow all of them.
  int handled = SystemMessage(c, m);
  FlushDeadExports(c);
  return handled;
}

namespace {
// Returns 0 for messages it leaves to the caller. Most of what goes to the peer needs an export of
// the sender, and e is null without one.
int SystemMessage(MsgbCoreChan* c, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_SYSTEM) return 0;
  MsgbLocalObject* e = ExportOf(c, m->SrcHandle);
  switch (m->Id) {
    case KER_MESS_ENUM_SYSTEM_TYPE_SEARCH:
      // The search names no single target, so all proxies of the channel are tried.
      for (auto& [remote, p] : c->Proxies) AnswerFromProxy(p, Word(m, 0), m->SrcHandle);
      return 1;
    case KER_MESS_ENUM_SYSTEM_TYPE_DECLARED: {
      int32_t type = int32_t(Word(m, 0));
      // A declaration whose second word is 0 or missing is ignored.
      if (Word(m, 1) == 0 || !c->Connected) return 1;
      // An object may become known to the peer just because it serves a type the peer wants.
      if (!e && PeerWantsType(c, type)) e = MsgbExport(c, m->SrcHandle, 0);
      if (!e || !PeerWantsType(c, type)) return 1;
      int32_t theirs = Translate(c, type);
      // The list holds the peer's numbers, so two local types that translate to the same number
      // are announced once.
      for (int32_t t : e->AnnouncedTypes)
        if (t == theirs) return 1;
      e->AnnouncedTypes.push_back(theirs);
      QueueTypeId(c, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_TYPE_ID_SET, e->LocalHandle, theirs);
      return 1;
    }
    case KER_MESS_ENUM_SYSTEM_TYPE_WITHDRAWN: {
      if (!e) return 1;
      // Translated in the same way as when it was announced, or the entry would not be found.
      int32_t theirs = Translate(c, int32_t(Word(m, 0)));
      auto& a = e->AnnouncedTypes;
      a.erase(std::remove(a.begin(), a.end(), theirs), a.end());
      QueueTypeId(c, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_TYPE_ID_REMOVED, e->LocalHandle, theirs);
      return 1;
    }
    case KER_MESS_ENUM_SYSTEM_READY:
    case KER_MESS_ENUM_SYSTEM_UNREADY: {
      int ready = m->Id == KER_MESS_ENUM_SYSTEM_READY;
      // Only a change is passed on; a repeated report of the same state sends nothing.
      if (!e || e->Ready == ready) return 1;
      e->Ready = ready;
      QueueFrom(c, ready ? KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_READY : KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_UNREADY,
                e->LocalHandle);
      return 1;
    }
    case KER_MESS_ENUM_SYSTEM_MSGB_NOTICE: {
      // A shared-memory object this channel offered was released: the peer lets go of it too.
      KER_MSGB_S_SHARED_MEM_INFO info{};
      // The handle is enough for the peer, which looks its import up by it; the other members stay
      // zero.
      info.Handle = KER_T_HANDLE(Word(m, 0));
      KerMess* f = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_SHARED_MEM_FREE, 160);
      KerMessAddIe(&f, &info, KER_MSGB_IE_SHARED_MEM_INFO, sizeof info);
      QueueFrom(c, KER_MESS_ENUM_MSGB_CHAN_SHARED_MEM_FREE, 0, f);
      return 1;
    }
    default:
      break;
  }
  // For an object that is not exported, a rename or its end concerns nobody on the other side and
  // counts as handled. Other ids go back to the caller.
  if (!e) return m->Id == KER_MESS_ENUM_SYSTEM_NAME_CHANGED || m->Id == KER_MESS_ENUM_SYSTEM_OBJECT_GONE;
  if (m->Id == KER_MESS_ENUM_SYSTEM_NAME_CHANGED) {
    KerMess* n = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_NAME, m->Len + 16);
    // Len counts the closing zero, which the field leaves out: a Len of 5 gives a name of 4
    // characters. The test for 0 keeps the subtraction from wrapping.
    KerMessAddStrSlice(&n, IE_HANDLE_NAME, KerStrSlice{m->Len ? m->Len - 1 : 0, reinterpret_cast<char*>(KerMessPayload(m))});
    QueueFrom(c, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_NAME, e->LocalHandle, n);
    return 1;
  }
  if (m->Id == KER_MESS_ENUM_SYSTEM_OBJECT_GONE) {
    QueueFrom(c, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_DESTROYED, e->LocalHandle);
    // With Watching cleared, DeleteExport does not try to take the watch off that list again.
    e->Watching = false;  // the kernel empties the watcher list of a gone object
    DeleteExport(c, e);
    return 1;
  }
  return 0;
}
}  // namespace

// The source handle is in the peer's numbering. Messages about an object without a proxy here are
// ignored, apart from the one that creates it.
void MsgbRemotePeerMessage(MsgbCoreChan* c, KerMess* m) {
  KER_T_HANDLE src = m->SrcHandle;
  MsgbRemoteObject* p = ProxyByRemote(c, src);
  switch (m->Id) {
    case KER_MESS_ENUM_MSGB_CHAN_SHARED_MEM_ALLOC:
    case KER_MESS_ENUM_MSGB_CHAN_SHARED_MEM_FREE:
      SharedMemFromPeer(c, m);
      break;
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_CREATED: {
      // A second announcement of the same object would replace its proxy in the map, so it is
      // ignored, as is handle 0.
      if (p || !src) break;
      auto* type = static_cast<uint32_t*>(KerMessFindIe(m, IE_HANDLE_TYPE));
      auto* r = new MsgbRemoteObject{};
      r->Channel = c;
      r->Users.store(0);
      // Set before the handle is registered, because from then on other threads can find the proxy
      // and send to it.
      r->Alive.store(1);
      r->RemoteHandle = src;
      r->RemoteType = type ? int32_t(*type) : KER_HANDLE_TYPE_SCHED_OBJECT;
      // Once registered, the proxy is freed through this when its last reference goes; before
      // that, a failed registration has to delete it directly.
      r->Base.Free = [](KerHandleObject* o) { delete reinterpret_cast<MsgbRemoteObject*>(o); };
      KER_T_HANDLE h = KerHandleRegister(&r->Base, KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT, 0, nullptr);
      if (!h) {
        delete r;
        break;
      }
      c->Proxies[src] = r;
      KerMess* a = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_REMOTE_OBJECT_HANDLE, 16);
      KerMessAddIe(&a, &src, KER_MSGB_IE_RO_HANDLE, sizeof src);
      // Tells the peer which handle stands for its object here. The peer stores it as
      // PeerProxyHandle and can then recognise the handle in messages.
      QueueFrom(c, KER_MESS_ENUM_MSGB_CHAN_REMOTE_OBJECT_HANDLE, h, a);
      break;
    }
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_DESTROYED:
      if (p) DeleteProxy(c, p);
      break;
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_NAME: {
      KerStrSlice name{};
      if (p && KerMessFindStr(m, IE_HANDLE_NAME, &name)) {
        // The slice carries a length and need not end in a zero, which the name call expects.
        std::string text(name.ptr, name.len);
        KerHandleSetName(&p->Base, text.c_str());
      }
      break;
    }
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_READY:
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_UNREADY: {
      if (!p) break;
      p->Ready = m->Id == KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_READY;
      KerMess* b = KerMessNew(KER_MESS_GROUP_SYSTEM, p->Ready ? KER_MESS_ENUM_SYSTEM_READY : KER_MESS_ENUM_SYSTEM_UNREADY, 0);
      // Local objects hear of the change from the proxy, as they would from a local object.
      KerMessBroadcastFrom(b, p->Base.handle, nullptr, nullptr);
      break;
    }
    case KER_MESS_ENUM_MSGB_CHAN_REMOTE_OBJECT_HANDLE: {
      auto* ro = static_cast<KER_T_HANDLE*>(KerMessFindIe(m, KER_MSGB_IE_RO_HANDLE));
      if (!ro || !src) break;
      MsgbLocalObject* e = nullptr;
      {
        std::lock_guard<std::mutex> lock(c->ExportLock);
        auto it = c->Exports.find(*ro);
        if (it != c->Exports.end()) e = it->second;
      }
      // The first report is kept. A second one would leave the earlier handle behind in
      // ExportsByPeerHandle, since DeleteExport erases just the stored one.
      if (!e || e->PeerProxyHandle) break;
      e->PeerProxyHandle = src;
      c->ExportsByPeerHandle[src] = e;
      break;
    }
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_TYPE_ID_SET:
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_TYPE_ID_REMOVED: {
      auto* id = static_cast<int32_t*>(KerMessFindIe(m, IE_THREAD_TYPE_ID));
      if (!p || !id) break;
      uint32_t type = uint32_t(*id);
      auto& st = p->ServedTypes;
      auto it = std::find_if(st.begin(), st.end(), [&](auto& e) { return e.first == type; });
      if (m->Id == KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_TYPE_ID_SET) {
        if (it != st.end()) break;
        // The peer sends a type id without a version, so 1 is entered; SystemMessage on this side
        // would ignore a 0.
        st.push_back({type, 1});
        uint32_t pair[2] = {type, 1};
        KerMessBroadcastFrom(SystemMess(KER_MESS_ENUM_SYSTEM_TYPE_DECLARED, pair, sizeof pair), p->Base.handle,
                             nullptr, nullptr);
      } else if (it != st.end()) {
        st.erase(it);
        KerMessBroadcastFrom(SystemMess(KER_MESS_ENUM_SYSTEM_TYPE_WITHDRAWN, &type, 4), p->Base.handle, nullptr,
                             nullptr);
      }
      break;
    }
    default:
      break;
  }
}

// Takes over the message: it is sent on, broadcast or released. An envelope of 0 means a
// broadcast; otherwise it is a local handle.
void MsgbDeliver(MsgbCoreChan* c, KerMess* m, KER_T_HANDLE envelope) {
  MsgbRemoteObject* from = ProxyByRemote(c, m->SrcHandle);
  bool ok = from != nullptr;
  if (ok && m->Group == KER_MESS_GROUP_SYSTEM) {
    // From the system group just the link messages are let in, the same range that
    // MsgbCoreChanLocalMessage lets out.
    ok = m->Id >= KER_MESS_ENUM_SYSTEM_LINK_UP && m->Id <= KER_MESS_ENUM_SYSTEM_LINK_DROPPED;
    if (ok && (m->Id == KER_MESS_ENUM_SYSTEM_LINK_UP || m->Id == KER_MESS_ENUM_SYSTEM_LINK_BREAK) && m->Len >= 4) {
      KER_T_HANDLE h;
      std::memcpy(&h, KerMessPayload(m), 4);
      MsgbRemoteObject* q = ProxyByRemote(c, h);
      // The payload names one of the peer's objects; its proxy takes its place. An unknown object
      // becomes 0.
      h = q ? q->Base.handle : 0;
      std::memcpy(KerMessPayload(m), &h, 4);
    }
  }
  // Only objects exported on this channel may be named by the peer.
  if (ok && envelope) {
    std::lock_guard<std::mutex> lock(c->ExportLock);
    ok = c->Exports.count(envelope) != 0;
  }
  if (!ok) {
    ++c->DroppedFrames;
    KerMessRelease(m);
    return;
  }
  if (m->Flags & KER_MESS_F_THREAD_HANDLE_IE)
    MapHandles(m, IE_THREAD_HANDLE, [&](KER_T_HANDLE h) {
      // A handle in a message can be one of two kinds. The peer's own object becomes its proxy
      // here, and the peer's proxy for an object of this node becomes that object's local handle
      // again. Anything else becomes 0.
      if (MsgbRemoteObject* q = ProxyByRemote(c, h)) return q->Base.handle;
      auto it = c->ExportsByPeerHandle.find(h);
      return it == c->ExportsByPeerHandle.end() ? KER_T_HANDLE(0) : it->second->LocalHandle;
    });
  if (m->Flags & 4u)
    MapHandles(m, IE_SHARED_MEM_HANDLE, [&](KER_T_HANDLE h) {
      auto it = c->SharedMemImports.find(h);
      // Objects that the peer has not announced, or has released since, become 0.
      return it == c->SharedMemImports.end() ? KER_T_HANDLE(0) : it->second;
    });
  if (!envelope) {
    // Sent in the proxy's name, as below, so that an answer goes to the proxy and from there back
    // to the peer.
    KerMessBroadcastFrom(m, from->Base.handle, nullptr, nullptr);
    return;
  }
  KerMessSendFrom(m, envelope, from->Base.handle);
}

// Ends all that this channel shares with its peer. No messages about it are queued to the peer.
void MsgbRemoteClear(MsgbCoreChan* c) {
  c->PendingDeadExports.clear();  // records of Exports, deleted below
  for (auto& [peer, local] : c->SharedMemImports) KerHandleClose(local);
  c->SharedMemImports.clear();
  {
    std::lock_guard<std::mutex> lock(c->ExportLock);
    c->SharedMemExports.clear();
  }
  while (!c->Proxies.empty()) DeleteProxy(c, c->Proxies.begin()->second);
  std::vector<MsgbLocalObject*> exports;
  {
    std::lock_guard<std::mutex> lock(c->ExportLock);
    // Collected first, because DeleteExport takes the same lock, which is not recursive, and
    // erases from the map being walked.
    for (auto& [h, e] : c->Exports) exports.push_back(e);
  }
  for (MsgbLocalObject* e : exports) DeleteExport(c, e);
}

// Returns how many channels took the wrapped message for their peer; notices are not counted. The
// caller keeps m, since the channels get copies.
int MsgbBroadcast(KerMess* m, KerBroadcastHook hook, void* hookArg) {
  int count = 0;
  const uint16_t id = m->Id;
  // These system messages also interest the channels themselves, whether or not the sender is
  // exported.
  const bool notice = m->Group == KER_MESS_GROUP_SYSTEM &&
                      (id == 2 || id == 3 || id == 4 || id == 5 || id == 9 || id == 10 || id == 19);
  for (KerHandleObject* o = KerHandleFirst(KER_HANDLE_TYPE_MSGB_CHANNEL); o; o = KerHandleNext(o)) {
    MsgbCoreChan* c = MsgbChanFromHandle(o);
    if (!c) continue;
    KER_T_HANDLE thread = c->ChanThread;
    // Sent without wrapping, so the channel thread sees it as a system message and can, for
    // instance, export a sender that declares a wanted type.
    if (notice) KerMessSendFrom(KerMessCopy(m), thread, m->SrcHandle);
    // A broadcast does not export its sender: peers that do not know it yet are left out.
    if (ExportOf(c, m->SrcHandle)) {
      KerMess* copy = KerMessCopy(m);
      copy->MsgbGroup = copy->Group;
      copy->MsgbObject = 0;  // a broadcast
      copy->Group = KER_MESS_GROUP_MSGB_CHAN;
      // Called before the post, after which the copy belongs to the channel's thread.
      if (hook) hook(hookArg, copy, thread);
      if (PostWrapped(c, copy, m->SrcHandle)) ++count;
    }
    // Reached whether or not the channel took a copy, to pair with MsgbChanFromHandle.
    MsgbChanDone(o);
  }
  KerHandleIterEnd(KER_HANDLE_TYPE_MSGB_CHANNEL, nullptr);
  return count;
}
