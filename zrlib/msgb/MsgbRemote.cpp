// Exports and proxies: announcing local objects, standing for remote ones, and moving messages
// between them with their handles translated.
#include "msgb/MsgbRemote.h"

#include <cstring>
#include <thread>

#include "msgb/MsgbCoreChan.h"
#include "msgb/MsgbInternal.h"

namespace {

// A message that only the channel's own frames may carry: the kernel's post has no other way in.
void QueueFrom(MsgbCoreChan* c, uint16_t id, KER_T_HANDLE src, KerMess* m = nullptr) {
  if (!m) m = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, id, 0);
  KerMessSetId(m, KER_MESS_GROUP_MSGB_CHAN, id);
  m->TraceId = KER_TRACE_ID_NONE;
  m->SrcHandle = src;
  MsgbCoreChanQueue(c, m, 0);
}

MsgbRemoteObject* ProxyByRemote(MsgbCoreChan* c, KER_T_HANDLE remote) {
  auto it = c->Proxies.find(remote);
  return it == c->Proxies.end() ? nullptr : it->second;
}

void DeleteProxy(MsgbCoreChan* c, MsgbRemoteObject* p) {
  p->Alive.store(0);
  while (p->Users.load() != 0) std::this_thread::yield();
  p->Channel = nullptr;
  c->Proxies.erase(p->RemoteHandle);
  p->Ready = 0;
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
    c->Exports.erase(e->LocalHandle);
  }
  if (e->PeerProxyHandle) c->ExportsByPeerHandle.erase(e->PeerProxyHandle);
  if (e->Watching) KerHandleExportRemove(&e->Watch);
  delete e;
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

}  // namespace

void MsgbFillServices(KerServices* s) {
  s->MsgbRemoteSend = MsgbRemoteSend;
  s->MsgbRemoteLinkable = [](KerHandleObject* o) {
    return reinterpret_cast<MsgbRemoteObject*>(o)->Alive.load() ? 1 : 0;
  };
}

int MsgbRemoteSend(KerHandleObject* remote, KerMess* m) {
  auto* p = reinterpret_cast<MsgbRemoteObject*>(remote);
  p->Users.fetch_add(1);
  int done = 0;
  MsgbCoreChan* c = p->Alive.load() ? p->Channel : nullptr;
  if (c) {
    // Wrapped for the channel thread: the group waits in the envelope word, the proxy in the frame
    // word.
    m->MsgbGroup = m->Group;
    m->MsgbObject = uint32_t(p->Base.handle);
    m->Group = KER_MESS_GROUP_MSGB_CHAN;
    KER_T_HANDLE src = m->SrcHandle;
    KerMessAddRef(m);  // the post below releases the message when it fails; the kernel does too
    done = KerMessSendFrom(m, c->ChanThread, src);
    if (done) KerMessRelease(m);
  }
  p->Users.fetch_sub(1);
  return done;
}

MsgbLocalObject* MsgbExport(MsgbCoreChan* c, KER_T_HANDLE handle, int explicitExport) {
  {
    std::lock_guard<std::mutex> lock(c->ExportLock);
    auto it = c->Exports.find(handle);
    if (it != c->Exports.end()) return it->second;
  }
  KerHandleObject* o = KerHandleLookupAlive(handle);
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
      type = p->RemoteType;
    } else if (type != KER_HANDLE_TYPE_THREAD && type != KER_HANDLE_TYPE_SCHED_OBJECT) {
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
  QueueFrom(c, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_CREATED, handle, created);
  if (!o) {  // already gone: the peer learns it at once
    QueueFrom(c, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_DESTROYED, handle);
    DeleteExport(c, e);
    return nullptr;
  }
  char name[KER_HANDLE_NAME_MAX + 1];
  if (KerHandleGetName(handle, name) && name[0]) {
    KerMess* n = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_NAME, 80);
    KerMessAddStr(&n, IE_HANDLE_NAME, name);
    QueueFrom(c, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_NAME, handle, n);
  }
  KerHandleExportAdd(o, &e->Watch, c->ChanThread);
  e->Watching = true;
  KerHandleUnref(o);
  return e;
}

void MsgbCoreChanLocalMessage(MsgbCoreChan* c, KerMess* m) {
  KER_T_HANDLE proxyHandle = KER_T_HANDLE(m->MsgbObject);
  m->Group = m->MsgbGroup;
  MsgbRemoteObject* p = nullptr;
  if (proxyHandle) {
    KerHandleObject* o = KerHandleLookupAlive(proxyHandle);
    if (o && o->type == KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT) p = reinterpret_cast<MsgbRemoteObject*>(o);
    else if (o) KerHandleUnref(o);
  }
  bool send = c->Connected && (!proxyHandle || (p && p->Channel == c && p->Alive.load()));
  if (send && m->Group == KER_MESS_GROUP_SYSTEM) {
    // Only link bookkeeping crosses; 24 names an object to be exported first.
    send = m->Id >= KER_MESS_ENUM_SYSTEM_LINK_UP && m->Id <= KER_MESS_ENUM_SYSTEM_LINK_DROPPED;
    if (send && m->Id == KER_MESS_ENUM_SYSTEM_LINK_UP && m->Len >= 4) {
      KER_T_HANDLE linked;
      std::memcpy(&linked, KerMessPayload(m), 4);
      MsgbExport(c, linked, 1);
    }
  }
  if (send && !MsgbExport(c, m->SrcHandle, 0)) send = false;
  if (send && (m->Flags & KER_MESS_F_THREAD_HANDLE_IE))
    MapHandles(m, IE_THREAD_HANDLE, [&](KER_T_HANDLE h) { return MsgbExport(c, h, 1) ? h : 0; });
  KER_T_HANDLE envelope = p ? p->RemoteHandle : 0;
  if (p) KerHandleUnref(&p->Base);
  if (!send) {
    KerMessRelease(m);
    return;
  }
  m->Flags &= KER_MESS_F_THREAD_HANDLE_IE | 4u;
  MsgbCoreChanQueue(c, m, envelope);
}

int MsgbCoreChanSystemMessage(MsgbCoreChan* c, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_SYSTEM) return 0;
  MsgbLocalObject* e = nullptr;
  {
    std::lock_guard<std::mutex> lock(c->ExportLock);
    auto it = c->Exports.find(m->SrcHandle);
    if (it != c->Exports.end()) e = it->second;
  }
  if (!e) return m->Id == KER_MESS_ENUM_SYSTEM_NAME_CHANGED || m->Id == KER_MESS_ENUM_SYSTEM_OBJECT_GONE;
  if (m->Id == KER_MESS_ENUM_SYSTEM_NAME_CHANGED) {
    KerMess* n = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_NAME, m->Len + 16);
    KerMessAddStrSlice(&n, IE_HANDLE_NAME, KerStrSlice{m->Len ? m->Len - 1 : 0, reinterpret_cast<char*>(KerMessPayload(m))});
    QueueFrom(c, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_NAME, e->LocalHandle, n);
    return 1;
  }
  if (m->Id == KER_MESS_ENUM_SYSTEM_OBJECT_GONE) {
    QueueFrom(c, KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_DESTROYED, e->LocalHandle);
    e->Watching = false;  // the kernel empties the watcher list of a gone object
    DeleteExport(c, e);
    return 1;
  }
  return 0;
}

void MsgbRemotePeerMessage(MsgbCoreChan* c, KerMess* m) {
  KER_T_HANDLE src = m->SrcHandle;
  MsgbRemoteObject* p = ProxyByRemote(c, src);
  switch (m->Id) {
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_CREATED: {
      if (p || !src) break;
      auto* type = static_cast<uint32_t*>(KerMessFindIe(m, IE_HANDLE_TYPE));
      auto* r = new MsgbRemoteObject{};
      r->Channel = c;
      r->Users.store(0);
      r->Alive.store(1);
      r->RemoteHandle = src;
      r->RemoteType = type ? int32_t(*type) : KER_HANDLE_TYPE_SCHED_OBJECT;
      r->Base.Free = [](KerHandleObject* o) { delete reinterpret_cast<MsgbRemoteObject*>(o); };
      KER_T_HANDLE h = KerHandleRegister(&r->Base, KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT, 0, nullptr);
      if (!h) {
        delete r;
        break;
      }
      c->Proxies[src] = r;
      KerMess* a = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_REMOTE_OBJECT_HANDLE, 16);
      KerMessAddIe(&a, &src, KER_MSGB_IE_RO_HANDLE, sizeof src);
      QueueFrom(c, KER_MESS_ENUM_MSGB_CHAN_REMOTE_OBJECT_HANDLE, h, a);
      break;
    }
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_DESTROYED:
      if (p) DeleteProxy(c, p);
      break;
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_NAME: {
      KerStrSlice name{};
      if (p && KerMessFindStr(m, IE_HANDLE_NAME, &name)) {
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
      if (!e || e->PeerProxyHandle) break;
      e->PeerProxyHandle = src;
      c->ExportsByPeerHandle[src] = e;
      break;
    }
    default:
      break;  // type ids (17, 18) are not served yet
  }
}

void MsgbDeliver(MsgbCoreChan* c, KerMess* m, KER_T_HANDLE envelope) {
  MsgbRemoteObject* from = ProxyByRemote(c, m->SrcHandle);
  bool ok = from != nullptr;
  if (ok && m->Group == KER_MESS_GROUP_SYSTEM) {
    ok = m->Id >= KER_MESS_ENUM_SYSTEM_LINK_UP && m->Id <= KER_MESS_ENUM_SYSTEM_LINK_DROPPED;
    if (ok && (m->Id == KER_MESS_ENUM_SYSTEM_LINK_UP || m->Id == KER_MESS_ENUM_SYSTEM_LINK_BREAK) && m->Len >= 4) {
      KER_T_HANDLE h;
      std::memcpy(&h, KerMessPayload(m), 4);
      MsgbRemoteObject* q = ProxyByRemote(c, h);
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
      if (MsgbRemoteObject* q = ProxyByRemote(c, h)) return q->Base.handle;
      auto it = c->ExportsByPeerHandle.find(h);
      return it == c->ExportsByPeerHandle.end() ? KER_T_HANDLE(0) : it->second->LocalHandle;
    });
  if (!envelope) {
    KerMessBroadcastFrom(m, from->Base.handle, nullptr, nullptr);
    return;
  }
  KerMessSendFrom(m, envelope, from->Base.handle);
}

void MsgbRemoteClear(MsgbCoreChan* c) {
  while (!c->Proxies.empty()) DeleteProxy(c, c->Proxies.begin()->second);
  std::vector<MsgbLocalObject*> exports;
  {
    std::lock_guard<std::mutex> lock(c->ExportLock);
    for (auto& [h, e] : c->Exports) exports.push_back(e);
  }
  for (MsgbLocalObject* e : exports) DeleteExport(c, e);
}
