// Provider registries: providers by element type, their resources keyed by (type, address), the
// registration of resources at the resource manager, the users' OPEN_REQ checks, requests for
// transports the registry does not know, and the simple provider.
#include <cstdlib>
#include <cstring>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/util/KerText.h"
#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmInternal.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

// Keeps providers in a list and their resources in a tree, passes users' open requests to the
// matching resource and tells the resource manager which resources exist. Messages name a resource
// by type and address, and the tree lookup turns that back into the object. Registration moves
// through flag bits: wanted, request sent, confirmed; it starts once the manager's handle is set
// and the provider is enabled. A transport holds a count on its resource, and teardown detaches
// the transports before the address and the list links go. The simple provider bundles one
// provider with one resource and, if given no registry, runs its own on a scheduled object.
struct ResKey {
  int32_t Type;
  const CDRI_S_ADDR* Address;
};
// The tree reads Type and Address of a resource in place as if they were a ResKey, so both structs
// must keep the same distance between the two fields. Moving a field in StrmResource breaks the
// build here instead of the lookups.
static_assert(offsetof(StrmResource, Address) == offsetof(StrmResource, Type) + offsetof(ResKey, Address));

const void* ResKeyOf(const void* item) {
  return &static_cast<const StrmResource*>(item)->Type;
}
int ResKeyCompare(const void* a, const void* b) {
  auto* ka = static_cast<const ResKey*>(a);
  auto* kb = static_cast<const ResKey*>(b);
  return StrmResourceKeyCompare(ka->Type, ka->Address, kb->Type, kb->Address);
}

int RegistryAllRegisteredDefault(StrmRegistry*) {
  return 0;
}
const StrmRegistryCallbacks g_defaultCallbacks{RegistryAllRegisteredDefault};

int ProviderDestroyDefault(StrmProvider*) {
  return 0;
}
const StrmProviderOps g_defaultProviderOps{ProviderDestroyDefault};

// Bit 0 of State means enabled. It is set once a resource manager is known and cleared when the
// provider is destroyed; without it no register or release request goes out.
bool ProviderEnabled(const StrmResource* r) {
  return r->Provider && (r->Provider->State & 1);
}

// The 64 bytes leave room for the fixed elements; the address is added on top because its length
// varies. The handle is included for the manager only, not in the destroy indication a registry
// sends to itself.
KerMess* ResourceMess(StrmResource* r, uint16_t id, bool withHandle) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_RM, id, 64 + (r->Address ? StrmAddrBytes(r->Address) : 0));
  Cdri3MessResourceAdd(&m, r->Type, r->Address);
  if (withHandle) KerMessAddThreadHandleIe(&m, r->Provider->Registry->OwnHandle);
  return m;
}

void SendToRm(StrmResource* r, uint16_t id) {
  StrmRegistry* g = r->Provider->Registry;
  KerMessSendFrom(ResourceMess(r, id, true), g->RmHandle, g->OwnHandle);
}

// Returns null if the element is missing or unreadable, has no address, or names a resource that
// has left the tree. A late answer about a removed resource is therefore dropped by the caller.
StrmResource* ResourceOfEnv(StrmRegistry* g, KerMess* m) {
  void* env = KerMessFindIe(m, CDRI3_IE_RESOURCE_ENV);
  int32_t type;
  CDRI_S_ADDR* address;
  if (!env || !Cdri3ResourceEnvRead(env, &type, &address) || !address) return nullptr;
  return StrmRegistryFindResource(g, type, address);
}

// Every resource in the tree counts, even one nobody asked to register, so a single such resource
// keeps the result false. An empty tree gives true.
bool AllRegistered(StrmRegistry* g) {
  for (KerAvlNode* n = KerAvlFirst(&g->Resources); n; n = KerAvlNext(n))
    if (!(static_cast<StrmResource*>(n->item)->Flags & STRM_RES_REGISTERED)) return false;
  return true;
}

// The list changes under the kernel lock: a provider may free its transports on threads of its own.
bool HasTransports(StrmResource* r) {
  KerLockGuard guard;
  return r->Transports.count != 0;
}

StrmProvider* ProviderOfType(StrmRegistry* g, int32_t type) {
  for (KerListNode* n = g->Providers.first; n; n = n->next)
    if (static_cast<StrmProvider*>(n->item)->Type == type) return static_cast<StrmProvider*>(n->item);
  return nullptr;
}

void RegistryOpenReq(StrmRegistry* g, KerMess* m) {
  auto* desc =
      static_cast<CDRI_S_TRACE_DESC*>(StrmMessFindSized(m, CDRI3_IE_TRACE_DESC, sizeof(CDRI_S_TRACE_DESC)));
  uint16_t traceId = desc ? desc->Ids[CDRI_E_TRACE_OBJECT_USR_MSG] : uint16_t(STRM_TRACE_NONE);
  // The message header has its own value for "no trace", so the element's marker is translated
  // instead of cast.
  int16_t headerTraceId = traceId == STRM_TRACE_NONE ? int16_t(KER_TRACE_ID_NONE) : int16_t(traceId);
  // The answer to a refused open; a resource's Open may fill all of it (StrmOpenResult).
  CDRI3_S_TRACE_RESULT answer{CDRI3_E_RESULT_PVD_RESOURCE_NOT_FOUND, 0, -1};
  // The branches below write straight into the answer. It starts as "resource not found", which is
  // what the user gets if Open returns null without setting a code.
  uint32_t& id = answer.Id;
  uint32_t type = 0;
  StrmMessFindU32(m, CDRI3_IE_TYPE, &type);
  auto* linkRef = static_cast<CDRI3_S_LINK_REF*>(StrmMessFindSized(m, CDRI3_IE_LINK_REF, 4));
  void* addrIe = KerMessFindIe(m, CDRI3_IE_ADDR);
  StrmProvider* provider = ProviderOfType(g, int32_t(type));
  StrmResource* resource = nullptr;
  if (!provider) {
    id = CDRI3_E_RESULT_PVD_NOT_FOUND;
  } else if (!StrmAddrFieldValid(addrIe)) {
    id = CDRI3_E_RESULT_ADDR_NOT_FOUND;
  } else if (!(resource = StrmRegistryFindResource(g, int32_t(type), static_cast<CDRI_S_ADDR*>(addrIe)))) {
    id = CDRI3_E_RESULT_PVD_RESOURCE_NOT_FOUND;
  } else if (!(resource->Flags & STRM_RES_REGISTER_SENT)) {
    // The test is for a request sent, not for a confirmed registration, so a user may open while
    // the manager's confirmation is still on its way.
    id = CDRI3_E_RESULT_PVD_RESOURCE_NOT_REGISTERED;
  } else if (!(provider->Flags & STRM_PVD_F_MULTI_TRANS) && HasTransports(resource)) {
    id = CDRI3_E_RESULT_PVD_RESOURCE_SUPPORTS_SINGLE_TRANS;
  } else if (!linkRef) {
    // Without its link reference the user could not recognise the transport.
    id = CDRI3_E_RESULT_CONFIG_NOT_SET;
  } else {
    // Open gets the address of a copy. Whatever it stores there, m still points to the request,
    // which is needed below for posting, tracing and the reply address.
    KerMess* slot = m;
    StrmPvdTrans* t = resource->Ops->Open(resource, &slot, &id);
    if (t) {
      // The link joins the requesting user and the new transport. The transport's end carries the
      // 4 byte reference the user sent, by which the user recognises it.
      KerLinkEnd user, trans;
      KerLinkEndInit(&user, m->SrcHandle);
      user.Kind = STRM_LINK_PVD;
      KerLinkEndInit(&trans, t->Identity.Handle);
      trans.Kind = STRM_LINK_USR;
      trans.UserData = &linkRef->Attach;
      trans.UserLen = 4;
      if (KerLinkCreate(&user, &trans, nullptr)) {
        // The request itself travels on to the transport, so it takes another reference. Only the
        // destination and trace id change; the source stays the user, so the transport can answer
        // directly.
        KerMessAddRef(m);
        m->TraceId = headerTraceId;
        m->DestHandle = t->Identity.Handle;
        KerMessPost(m);
        return;
      }
      // Without a link the transport has no user, so it is released again and the request is
      // refused like the other cases.
      StrmObjSchedRelease(t->Object);
    }
  }
  if (traceId != STRM_TRACE_NONE && KerTraceIsOn(traceId))
    KerTraceMess(traceId, m, uint32_t(KerGetCurrentHandle()));
  StrmSendUsrCtrlResult(KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_CONF, &answer, headerTraceId, m->SrcHandle);
}

}  // namespace

// ---- keys ----

int StrmResourceKeyCompare(int32_t typeA, const CDRI_S_ADDR* a, int32_t typeB, const CDRI_S_ADDR* b) {
  // Compares instead of subtracting, since a difference can overflow: with -2147483648 and 1 the
  // result is a correct -1. Types decide first, so resources of one type lie next to each other in
  // the tree, which StrmRegistryNextFsStorage relies on.
  if (typeA != typeB) return typeA < typeB ? -1 : 1;
  return StrmAddrCompare(a, b);
}

// ---- registry ----

void StrmRegistryCallbacksInit(StrmRegistryCallbacks* c) {
  c->AllRegistered = RegistryAllRegisteredDefault;
}

void StrmRegistryInit(StrmRegistry* g, void* owner, const StrmRegistryCallbacks* callbacks) {
  g->Owner = owner;
  g->Callbacks = callbacks ? callbacks : &g_defaultCallbacks;
  StrmLockInit(&g->Lock, 1);
  KerListInit(&g->Providers);
  KerAvlInit(&g->Resources, ResKeyOf, ResKeyCompare, 1);
  // Messages to the registry go to the handle current at this moment. An owner that runs on
  // another object must replace it afterwards, as StrmSimpleProviderInit does.
  g->OwnHandle = KerGetCurrentHandle();
  g->RmHandle = 0;
  auto* a = reinterpret_cast<CDRI_S_ADDR*>(g->DefaultAddress);
  // Size counts only the 16 UUID bytes; they are stored behind the 4 byte header. Each registry
  // thus has an address of its own for resources that are given none.
  a->Size = 16;
  a->Type = CDRI_E_ADDR_TYPE_UUID;
  KER_T_UUID uuid{};
  KerUuidCreate(&uuid);
  KerUuidToBytes(&uuid, g->DefaultAddress + 4);
}

// Providers are enabled before the resources are walked, because StrmResourceRegister does nothing
// for a disabled one. A zero handle is only stored: nothing is disabled or released.
void StrmRegistrySetRm(StrmRegistry* g, KER_T_HANDLE rm) {
  g->RmHandle = rm;
  if (!rm) return;
  for (KerListNode* n = g->Providers.first; n; n = n->next) static_cast<StrmProvider*>(n->item)->State |= 1;
  for (KerAvlNode* n = KerAvlFirst(&g->Resources); n; n = KerAvlNext(n)) {
    auto* r = static_cast<StrmResource*>(n->item);
    // Picks resources that are in the tree and wanted but not yet requested. Calling this again
    // therefore sends no second request for a resource whose request is already out.
    if ((r->Flags & (STRM_RES_IN_TREE | STRM_RES_REGISTER_WANTED | STRM_RES_REGISTER_SENT)) ==
        (STRM_RES_IN_TREE | STRM_RES_REGISTER_WANTED))
      StrmResourceRegister(r);
  }
}

// The lock goes last, since providers and their resources hold pointers to it while they are being
// destroyed.
void StrmRegistryDestroy(StrmRegistry* g) {
  while (auto* p = static_cast<StrmProvider*>(KerListPopFront(&g->Providers))) p->Ops->Destroy(p);
  StrmLockDelete(&g->Lock);
}

StrmResource* StrmRegistryFindResource(StrmRegistry* g, int32_t type, const CDRI_S_ADDR* address) {
  ResKey key{type, address};
  return static_cast<StrmResource*>(KerAvlFind(&g->Resources, &key));
}

// Pass null to start and the previous resource to continue; the result is the resource's owner,
// not the resource. A resource that has left the tree has no successor, so the walk ends there.
void* StrmRegistryNextFsStorage(StrmRegistry* g, StrmResource* resource) {
  KerAvlNode* n;
  if (resource) {
    n = resource->TreeNode.tree ? KerAvlNext(&resource->TreeNode) : nullptr;
  } else {
    static const uint8_t empty[4] = {};
    ResKey key{CDRI_E_TYPE_FS_STORAGE, reinterpret_cast<const CDRI_S_ADDR*>(empty)};
    n = KerAvlLowerBound(&g->Resources, &key);
  }
  if (!n) return nullptr;
  auto* r = static_cast<StrmResource*>(n->item);
  // The lower bound or the successor may already belong to a higher type, which marks the end of
  // the storages.
  return r->Type == CDRI_E_TYPE_FS_STORAGE ? r->Owner : nullptr;
}

int StrmRegistryHandlePvdCtrl(StrmRegistry* g, KerMess* m) {
  if (!StrmMessCheck(m)) return 0;
  switch (m->Id) {
    case KER_MESS_ENUM_CDRI3_PVD_CTRL_OPEN_REQ:
      RegistryOpenReq(g, m);
      break;
    case KER_MESS_ENUM_CDRI3_PVD_CTRL_CLOSE_REQ:
      StrmSendUsrCtrlResultCode(KER_MESS_ENUM_CDRI3_USR_CTRL_CLOSE_CONF, CDRI3_E_RESULT_TRANS_NOT_FOUND,
                                m->SrcHandle);
      break;
    case KER_MESS_ENUM_CDRI3_PVD_CTRL_ENABLE_REQ:
      StrmSendUsrCtrlResultCode(KER_MESS_ENUM_CDRI3_USR_CTRL_ENABLE_CONF, CDRI3_E_RESULT_TRANS_NOT_FOUND,
                                m->SrcHandle);
      break;
    case KER_MESS_ENUM_CDRI3_PVD_CTRL_DISABLE_REQ:
      StrmSendUsrCtrlResultCode(KER_MESS_ENUM_CDRI3_USR_CTRL_DISABLE_CONF, CDRI3_E_RESULT_TRANS_NOT_FOUND,
                                m->SrcHandle);
      break;
    // A control request has no confirmation of its own here, so the user is told by an error
    // indication.
    case KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ:
      StrmSendUsrCtrlResultCode(KER_MESS_ENUM_CDRI3_USR_CTRL_ERROR_IND, CDRI3_E_RESULT_TRANS_NOT_FOUND,
                                m->SrcHandle);
      break;
    // This is itself a response, so it is answered only if it accepts an open: it carries a thread
    // handle and its result is absent or 0. A response with an error code needs no reply.
    case KER_MESS_ENUM_CDRI3_PVD_CTRL_OPEN_RESP: {
      CDRI3_S_TRACE_RESULT* result = nullptr;
      Cdri3MessResultGet(m, &result);
      if (StrmMessFindSized(m, IE_THREAD_HANDLE, 4) && (!result || result->Id == 0))
        StrmSendUsrCtrlResultCode(KER_MESS_ENUM_CDRI3_USR_CTRL_ERROR_IND, CDRI3_E_RESULT_TRANS_NOT_FOUND,
                                  m->SrcHandle);
      break;
    }
    default:
      break;
  }
  return 0;
}

int StrmRegistryHandleRm(StrmRegistry* g, KerMess* m) {
  if (!StrmMessCheck(m)) return 0;
  uint16_t id = m->Id;
  if (id != KER_MESS_ENUM_CDRI3_RM_REGISTER_PVD_RESOURCE_CONF &&
      id != KER_MESS_ENUM_CDRI3_RM_RELEASE_PVD_RESOURCE_CONF &&
      id != KER_MESS_ENUM_CDRI3_RM_DESTROY_PVD_RESOURCE_IND)
    return 0;
  StrmResource* r = ResourceOfEnv(g, m);
  if (!r) return 0;
  if (id == KER_MESS_ENUM_CDRI3_RM_REGISTER_PVD_RESOURCE_CONF) {
    uint32_t code;
    // Only the manager currently set may confirm, and a confirmation without a result code is
    // ignored.
    if (m->SrcHandle != g->RmHandle || !StrmMessFindU32(m, CDRI3_IE_RESULT_CODE, &code)) return 0;
    if (code) {
      r->Flags &= ~STRM_RES_REGISTERED;
      r->Ops->Unregistered(r, &code);
      return 0;
    }
    r->Flags |= STRM_RES_REGISTERED;
    r->Ops->Registered(r);
    // Runs after the flag is set, so the last resource to be confirmed triggers the callback. It
    // can fire again when a later confirmation finds everything registered.
    if (g->Callbacks->AllRegistered != RegistryAllRegisteredDefault && AllRegistered(g))
      g->Callbacks->AllRegistered(g);
  } else if (id == KER_MESS_ENUM_CDRI3_RM_RELEASE_PVD_RESOURCE_CONF) {
    if (m->SrcHandle != g->RmHandle) return 0;
    r->Flags &= ~STRM_RES_REGISTERED;
    // A null code tells a requested release from a refused registration, which passes a pointer to
    // its error code.
    r->Ops->Unregistered(r, nullptr);
  } else if (r->RefCount.load() <= 0) {
    // The count is read again because a new reference may have been taken while the indication was
    // queued; in that case the resource lives on.
    r->Ops->Destroy(r);
  }
  return 0;
}

// Expects the registry exactly one pointer behind the start of the owner, at offset 8 on a 64-bit
// build. Returns null if the registry has no handle; a successful call is paired with
// StrmOwnerContextRelease.
void* StrmOwnerContextAcquire(void* owner) {
  auto* g = reinterpret_cast<StrmRegistry*>(static_cast<uint8_t*>(owner) + sizeof(void*));
  if (!g->OwnHandle) return nullptr;
  return KerExitSyncAcquire(g->OwnHandle);
}

void StrmOwnerContextRelease(void* owner) {
  auto* g = reinterpret_cast<StrmRegistry*>(static_cast<uint8_t*>(owner) + sizeof(void*));
  if (g->OwnHandle) KerHandleUnrefById(g->OwnHandle);
}

// ---- providers ----

void StrmProviderDescInit(StrmProviderDesc* d, void* owner, StrmRegistry* registry, int32_t type) {
  d->Owner = owner;
  d->Registry = registry;
  d->Ops = &g_defaultProviderOps;
  d->Type = type;
  d->Flags = 0;
}

void StrmProviderInit(StrmProvider* p, const StrmProviderDesc* d) {
  p->Owner = d->Owner;
  p->Registry = d->Registry;
  p->Ops = d->Ops ? d->Ops : &g_defaultProviderOps;
  // The lock is borrowed from the registry and handed on to each resource, so the registry must
  // outlive them all.
  p->Lock = &d->Registry->Lock;
  p->Type = d->Type;
  p->Flags = d->Flags;
  // A new provider starts disabled. StrmRegistrySetRm enables those already listed; one added
  // after that call must be enabled by whoever adds it.
  p->State = 0;
  KerListInit(&p->Resources);
  KerListNodeInit(&p->RegistryLink, p);
  KerList* list = &d->Registry->Providers;
  // One provider per type: a second one is not listed, requests keep reaching the first.
  for (KerListNode* n = list->first; n; n = n->next) {
    auto* other = static_cast<StrmProvider*>(n->item);
    // An unlisted provider is also out of reach for StrmRegistrySetRm and StrmRegistryDestroy,
    // which walk this list.
    if (other->Type == p->Type) return;
    // Keeps the list ascending by type: with 2 and 5 listed, type 3 goes in front of 5 and type 7
    // to the end.
    if (other->Type > p->Type) {
      KerListInsertBefore(&p->RegistryLink, n);
      return;
    }
  }
  KerListPushBack(list, &p->RegistryLink);
}

void StrmProviderDestroy(StrmProvider* p) {
  // Disabling comes first, so resources destroyed in the loop below send no release requests to
  // the manager.
  p->State &= ~1u;
  while (auto* r = static_cast<StrmResource*>(KerListPopFront(&p->Resources))) r->Ops->Destroy(r);
  KerListRemove(&p->RegistryLink);
}

StrmResource* StrmProviderAddDefaultResource(StrmProvider* p, StrmResourceOpenFn open) {
  // The address is copied (takeOver is 0) because it is part of the registry and must never be
  // freed with the resource.
  StrmResource* r =
      StrmResourceCreate(p, reinterpret_cast<const CDRI_S_ADDR*>(p->Registry->DefaultAddress), 0, open);
  // The wish is recorded even if no manager is known yet. StrmResourceRegister then returns
  // without sending, and StrmRegistrySetRm finds the resource by this flag later.
  r->Flags |= STRM_RES_REGISTER_WANTED;
  if ((r->Flags & STRM_RES_IN_TREE) && !(r->Flags & STRM_RES_REGISTER_SENT)) StrmResourceRegister(r);
  return r;
}

// ---- resources ----

namespace {
int ResourceZero(StrmResource*) {
  return 0;
}
int ResourceUnregisteredZero(StrmResource*, const uint32_t*) {
  return 0;
}
int ResourceDestroyAndFree(StrmResource* r) {
  // Teardown needs the live object, so it precedes the destructor. The memory came from calloc,
  // hence free and not delete.
  StrmResourceTeardown(r);
  r->~StrmResource();
  free(r);
  return 0;
}
}  // namespace

StrmResource* StrmResourceCreate(StrmProvider* p, const CDRI_S_ADDR* address, int takeOver,
                                 StrmResourceOpenFn open) {
  auto* r = new (calloc(1, sizeof(StrmResource))) StrmResource();
  // The operations live inside the resource, so each one can have its own Open function while
  // sharing the default handlers.
  r->OwnOps = StrmResourceOps{ResourceDestroyAndFree, ResourceZero, ResourceUnregisteredZero, open};
  StrmResourceInit(r, r, &r->OwnOps, p);
  StrmResourceSetAddress(r, address, takeOver);
  return r;
}

void StrmResourceInit(StrmResource* r, void* owner, const StrmResourceOps* ops, StrmProvider* p) {
  r->Owner = owner;
  r->Ops = ops;
  r->Provider = p;
  r->Lock = p->Lock;
  KerAvlNodeInit(&r->TreeNode, r);
  KerListNodeInit(&r->ProviderLink, r);
  KerListInit(&r->Transports);
  r->Type = p->Type;
  // Without an address the resource belongs to its provider but is not in the tree, and cannot be
  // found or registered until StrmResourceSetAddress is called.
  r->Address = nullptr;
  r->Flags = p->Flags & STRM_RES_LOCKED;
  // The creator holds this first reference; the resource's transports are counted on top of it.
  r->RefCount.store(1);
  KerListPushBack(&p->Resources, &r->ProviderLink);
}

// With takeOver the resource owns the block and later releases it with free, so it must come from
// malloc. A null address leaves the resource outside the tree. Do not pass the resource's current
// address: it is freed before the new one is read.
void StrmResourceSetAddress(StrmResource* r, const CDRI_S_ADDR* address, int takeOver) {
  uint32_t wanted = r->Flags & STRM_RES_REGISTER_WANTED;
  // Has to run while the old address is still set, because the release request names the resource
  // by it.
  StrmResourceUnregister(r);
  r->Flags |= wanted;  // the caller decides about registering again
  // The address is part of the tree key, so the node leaves the tree before the address is freed
  // and returns only once the new one is in place.
  if (r->TreeNode.tree) KerAvlRemove(&r->TreeNode);
  r->Flags &= ~STRM_RES_IN_TREE;
  free(r->Address);
  r->Address = nullptr;
  if (!address) return;
  if (takeOver) {
    r->Address = const_cast<CDRI_S_ADDR*>(address);
  } else {
    r->Address = static_cast<CDRI_S_ADDR*>(malloc(StrmAddrBytes(address)));
    memcpy(r->Address, address, StrmAddrBytes(address));
  }
  KerAvlInsert(&r->Provider->Registry->Resources, &r->TreeNode);
  r->Flags |= STRM_RES_IN_TREE;
}

// Does nothing unless the provider is enabled, an address is set and the manager is known. It does
// not check for an earlier request, so callers test STRM_RES_REGISTER_SENT first.
void StrmResourceRegister(StrmResource* r) {
  if (!ProviderEnabled(r) || !r->Address || !r->Provider->Registry->RmHandle) return;
  SendToRm(r, KER_MESS_ENUM_CDRI3_RM_REGISTER_PVD_RESOURCE_REQ);
  r->Flags |= STRM_RES_REGISTER_SENT;
}

// Clearing the wish keeps StrmRegistrySetRm from registering the resource again.
// STRM_RES_REGISTERED is not touched here; the manager's confirmation clears it.
void StrmResourceUnregister(StrmResource* r) {
  r->Flags &= ~STRM_RES_REGISTER_WANTED;
  if ((r->Flags & STRM_RES_REGISTER_SENT) && ProviderEnabled(r)) {
    SendToRm(r, KER_MESS_ENUM_CDRI3_RM_RELEASE_PVD_RESOURCE_REQ);
    r->Flags &= ~STRM_RES_REGISTER_SENT;
  }
}

int32_t StrmResourceUnref(StrmResource* r) {
  // fetch_sub returns the value before the subtraction: a count of 1 gives left 0, and only that
  // call sends the indication.
  int32_t left = r->RefCount.fetch_sub(1) - 1;
  if (left == 0) {
    // The resource is not destroyed on the calling thread. The indication goes to the registry's
    // own handle, and StrmRegistryHandleRm does the work there.
    KerMess* m = ResourceMess(r, KER_MESS_ENUM_CDRI3_RM_DESTROY_PVD_RESOURCE_IND, false);
    KerMessSend(m, r->Provider->Registry->OwnHandle);
  }
  return left;
}

// Transports without a handle, or whose object is no longer alive, are skipped. The function is
// called without the kernel lock and may release the transport it is given.
void StrmResourceForEachTrans(StrmResource* r, void (*fn)(StrmPvdTrans*, void*), void* arg) {
  KerLock();
  for (KerListNode* n = r->Transports.first; n;) {
    auto* t = static_cast<StrmPvdTrans*>(n->item);
    KER_T_HANDLE h = t->Identity.Handle;
    KerHandleObject* o = h ? KerHandleLookupAlive(h) : nullptr;
    if (!o) {
      n = n->next;
      continue;
    }
    KerUnlock();
    fn(t, arg);
    KerLock();
    // If the transport was unlinked during the call, its successor is unknown and the walk
    // restarts at the front, so fn may see a transport twice. The node is part of the transport,
    // so it must be read before the reference is dropped.
    n = n->list == &r->Transports ? n->next : r->Transports.first;
    KerHandleUnref(o);
  }
  KerUnlock();
}

void StrmResourceTeardown(StrmResource* r) {
  // The transports let go of the resource first, so that none reaches it after it is freed; then
  // their objects are released (each sends its user the final answers).
  KER_T_HANDLE handles[64];
  // Works in batches of 64 so that no object is released under the kernel lock. With 150
  // transports the passes handle 64, 64 and 22; with exactly 64, a second, empty pass ends the
  // loop.
  for (;;) {
    uint32_t n = 0;
    KerLock();
    while (n < 64 && r->Transports.first) {
      auto* t = static_cast<StrmPvdTrans*>(r->Transports.first->item);
      KerListRemove(&t->ResourceLink);
      t->Resource = nullptr;
      // Counts down directly instead of through StrmResourceUnref, which could send a destroy
      // indication for a resource already being torn down.
      r->RefCount.fetch_sub(1);
      if (t->Identity.Handle) handles[n++] = t->Identity.Handle;
    }
    bool more = r->Transports.first != nullptr;
    KerUnlock();
    for (uint32_t i = 0; i < n; ++i) {
      // The object may have gone since its handle was collected; then there is no context and
      // nothing to release. Otherwise the lookup's reference is given back after the release.
      if (auto* o = static_cast<StrmObj*>(KerSchedObjectGetContext(handles[i]))) {
        StrmObjSchedRelease(o);
        KerSchedObjectUnref(handles[i]);
      }
    }
    if (!more && n < 64) break;
  }
  // Comes before the address is freed, since the release request carries it.
  StrmResourceUnregister(r);
  if (r->TreeNode.tree) KerAvlRemove(&r->TreeNode);
  r->Flags &= ~STRM_RES_IN_TREE;
  free(r->Address);
  r->Address = nullptr;
  KerListRemove(&r->ProviderLink);
}

// ---- simple provider ----

namespace {

StrmPvdTrans* SimpleResourceOpen(StrmResource* r, KerMess** request, uint32_t* resultId) {
  // Steps back from the embedded resource to its provider, so these operations fit only the
  // Resource member of a StrmSimpleProvider.
  auto* sp = reinterpret_cast<StrmSimpleProvider*>(reinterpret_cast<uint8_t*>(r) -
                                                   offsetof(StrmSimpleProvider, Resource));
  return sp->UserCallbacks->Open ? sp->UserCallbacks->Open(r, request, resultId) : nullptr;
}
// The resource is a member of the provider, so there is nothing to free here; SimpleDestroy tears
// it down.
int SimpleResourceDestroy(StrmResource*) {
  return 0;
}
const StrmResourceOps g_simpleResourceOps{SimpleResourceDestroy, ResourceZero, ResourceUnregisteredZero,
                                          SimpleResourceOpen};

void SimpleDestroy(StrmSimpleProvider* sp) {
  if (sp->Flags & 2) return;  // already being destroyed
  sp->Flags |= 2;
  // The user's callback runs first and still sees the provider and its resource intact.
  if (sp->UserCallbacks->Destroy) sp->UserCallbacks->Destroy(sp);
  // Done while the provider is still enabled, so the manager gets its release request;
  // StrmProviderDestroy would disable the provider first.
  StrmResourceTeardown(&sp->Resource);
  StrmProviderDestroy(&sp->Provider);
  if (sp->Registry == &sp->OwnRegistry) StrmRegistryDestroy(&sp->OwnRegistry);
  // Bit 0 marks an object allocated by StrmSimpleProviderCreate. In any other case the memory
  // belongs to the caller.
  if (sp->Flags & 1) {
    sp->~StrmSimpleProvider();
    free(sp);
  }
}

void SimpleSchedDestroy(void* context) {
  SimpleDestroy(static_cast<StrmSimpleProvider*>(context));
}
// Messages of the two registry groups never reach the user's callback; other groups do, and are
// answered with 0 if there is none.
int SimpleSchedMessage(void* context, KerMess* m) {
  auto* sp = static_cast<StrmSimpleProvider*>(context);
  if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(sp->Registry, m);
  if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(sp->Registry, m);
  return sp->UserCallbacks->Message ? sp->UserCallbacks->Message(sp, m) : 0;
}
int SimpleLinkUp(void*, const KerLinkInfo*, void**) {
  return 0;
}
void SimpleLinkDown(void*, KER_T_HANDLE, int32_t, void*) {}
const KerSchedObjectOps g_simpleSchedOps{SimpleSchedDestroy, SimpleSchedMessage, SimpleLinkUp,
                                         SimpleLinkDown};

int SimpleProviderDestroy(StrmProvider* p) {
  // The cast relies on Provider lying at the very start of StrmSimpleProvider.
  SimpleDestroy(reinterpret_cast<StrmSimpleProvider*>(p));
  return 0;
}
const StrmProviderOps g_simpleProviderOps{SimpleProviderDestroy};

}  // namespace

void StrmResourceCallbacksInit(StrmSimpleProviderCallbacks* c) {
  c->Destroy = nullptr;
  c->Message = nullptr;
  c->Open = nullptr;
}

void StrmSimpleProviderDescInit(StrmSimpleProviderDesc* d, const StrmSimpleProviderCallbacks* callbacks,
                                StrmRegistry* registry, int32_t type) {
  d->Owner = nullptr;
  d->UserCallbacks = callbacks;
  d->Registry = registry;
  d->RmHandle = 0;
  d->SchedOps = &g_simpleSchedOps;
  d->ProviderOps = &g_simpleProviderOps;
  d->Type = type;
  d->Flags = 0;
}

// Without a registry in the description the provider gets its own and a scheduled object to
// receive its messages. With one it shares that registry, and the returned handle is the caller's
// current one.
KER_T_HANDLE StrmSimpleProviderInit(StrmSimpleProvider* sp, const StrmSimpleProviderDesc* d) {
  void* owner = d->Owner ? d->Owner : sp;
  StrmRegistryInit(&sp->OwnRegistry, owner, nullptr);
  sp->Flags = 0;
  sp->UserCallbacks = d->UserCallbacks;
  if (!d->Registry) {
    KerSchedObjectDesc k;
    KerSchedObjectDescInit(&k);
    k.Name = StrmTypeName(d->Type);
    k.Owner = KER_OWNER_CURRENT;
    k.OwnQueueAtEnd = 1;
    k.Ops = *d->SchedOps;
    k.Context = sp;
    sp->Registry = &sp->OwnRegistry;
    sp->Handle = KerSchedObjectCreate(&k);
    // Replaces the handle StrmRegistryInit took from the calling context, so that the manager's
    // answers arrive at the new object.
    sp->OwnRegistry.OwnHandle = sp->Handle;
    // No provider is listed yet, so this only stores the handle; the provider is enabled
    // separately below.
    StrmRegistrySetRm(&sp->OwnRegistry, d->RmHandle);
  } else {
    sp->Registry = d->Registry;
    sp->Handle = KerGetCurrentHandle();
  }
  StrmProviderDesc pd;
  StrmProviderDescInit(&pd, owner, sp->Registry, d->Type);
  pd.Ops = d->ProviderOps;
  pd.Flags = d->Flags & (STRM_PVD_F_LOCKED | STRM_PVD_F_MULTI_TRANS);
  StrmProviderInit(&sp->Provider, &pd);
  // Registrations wait until the resource manager is known.
  if (sp->Registry->RmHandle) sp->Provider.State |= 1;
  // Must follow the provider's setup, because the resource takes its type, lock and lock flag from
  // there.
  StrmResourceInit(&sp->Resource, owner, &g_simpleResourceOps, &sp->Provider);
  if (!(d->Flags & STRM_PVD_F_NO_DEFAULT_RESOURCE)) {
    StrmResourceSetAddress(&sp->Resource, reinterpret_cast<const CDRI_S_ADDR*>(sp->Registry->DefaultAddress),
                           0);
    sp->Resource.Flags |= STRM_RES_REGISTER_WANTED;
    if ((sp->Resource.Flags & STRM_RES_IN_TREE) && !(sp->Resource.Flags & STRM_RES_REGISTER_SENT))
      StrmResourceRegister(&sp->Resource);
  }
  return sp->Handle;
}

KER_T_HANDLE StrmSimpleProviderCreate(const StrmSimpleProviderDesc* d) {
  auto* sp = new (calloc(1, sizeof(StrmSimpleProvider))) StrmSimpleProvider();
  KER_T_HANDLE h = StrmSimpleProviderInit(sp, d);
  // Set only after the initialisation, which resets Flags to 0. From here on SimpleDestroy also
  // frees the memory.
  sp->Flags |= 1;
  return h;
}
