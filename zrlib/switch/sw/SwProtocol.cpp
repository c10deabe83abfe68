// Client builders of the switch protocol and the refusal form of unplaceable requests.
#include "zrlib/switch/sw/SwProtocol.h"

#include "zrlib/sip/portstack/PsStack.h"

#include <cstring>

namespace {

// Must equal SW_PORT_BUILTIN_SS, the address under which the switch creates its own port.
constexpr PS_T_VIRT_ADDR kSsPort = 0x80000;

// The lookup result is passed on unchecked, so a field the request lacks reaches KerMessAddIeCopy
// as null.
void CopyIe(KerMess** slot, KerMess* from, int32_t id) {
  KerMessAddIeCopy(slot, KerMessFindIe(from, id));
}

// The value initialisation zeroes the fields not set here, so no stack bytes go out in the
// message.
void AddCause(KerMess** slot, int32_t value) {
  IE_S_CAUSE cause{};
  cause.Type = CP_E_CAUSE_TYPE_NONE;
  cause.Value = value;
  KerMessAddIe(slot, &cause, CP_IE_CAUSE, sizeof(cause));
}

void AddError(KerMess** slot, int32_t error) {
  KerMessAddIe(slot, &error, HW_IE_ERROR, sizeof(error));
}

}  // namespace

SW_S_CHANNEL_SELECT_INFO* SwChannelSelectInfoAppend(KerMess** slot, void** containerOut, int32_t type,
                                                    uint32_t specSize) {
  KerMsgCursor cur;
  KerMsgCursorInit(&cur, slot);
  void* container = KerMsgCursorOpen(&cur, SW_IE_CHANNEL_INFO);
  // The record is the 4-byte Type followed by the spec, so a spec of 32 bytes makes a record of
  // 36.
  auto* select = static_cast<SW_S_CHANNEL_SELECT_INFO*>(
      KerMsgCursorAdd(&cur, nullptr, SW_IE_CHANNEL_SELECT_INFO, specSize + 4));
  // The record was added without source data, so it is cleared before Type and the defaults are
  // written.
  memset(select, 0, specSize + 4);
  select->Type = type;
  // For these two fields zero would be a real value, so they are set to -1 explicitly. An SDP spec
  // shorter than 8 bytes stays zeroed.
  if (type == SW_E_CHANNEL_TYPE_SDP && specSize >= 8) {
    auto* sdp = reinterpret_cast<SW_S_CHANNEL_SELECT_SDP*>(reinterpret_cast<uint8_t*>(select) + 4);
    sdp->MptProfileId = -1;
    sdp->RecvMonitoring = -1;
  }
  // Read again from the cursor, so that the caller gets the container's place as it is after the
  // select info was added.
  container = KerMsgCursorContainer(&cur);
  KerMsgCursorLeave(&cur, 0);
  if (containerOut) *containerOut = container;
  return select;
}

// Only the first channel info is searched: a select info in a second one is not found.
void* SwChannelSelectInfoFind(KerMess* m) {
  void* info = KerMessFindIe(m, SW_IE_CHANNEL_INFO);
  return info ? KerIeFindChild(info, SW_IE_CHANNEL_SELECT_INFO) : nullptr;
}

KerMess* SwAllocChannelReqCreate(CP_CR cr, SW_S_CHANNEL_SELECT_SS** ssOut) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
  KerMessAddIe(&m, &cr, CP_IE_CR, sizeof(cr));
  PS_T_VIRT_ADDR port = kSsPort;
  KerMessAddIe(&m, &port, IE_PS_VIRT_ADDR, sizeof(port));
  // 32 is the size of the spec alone; it begins 4 bytes into the returned record, behind Type.
  SW_S_CHANNEL_SELECT_INFO* select = SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_SS, 32);
  auto* ss = reinterpret_cast<SW_S_CHANNEL_SELECT_SS*>(reinterpret_cast<uint8_t*>(select) + 4);
  ss->AttachMode = 3;
  // Set explicitly, because the zeroed record would otherwise name bridge 0.
  ss->CnfBridgeId = -1;
  // This pointer leads into the message, so it is good only while the message's storage stays
  // where it is.
  if (ssOut) *ssOut = ss;
  return m;
}

// The extra argument only enlarges the initial room, for fields the caller appends afterwards; it
// adds nothing to the message by itself.
KerMess* SwPortRegisterReqCreate(PS_T_VIRT_ADDR addr, int32_t portType, KER_T_HANDLE owner,
                                 SW_S_PORT_INFO** infoOut, uint32_t extra) {
  KerMess* m =
      KerMessNew(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_REGISTER_REQ, extra + 64);
  KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, sizeof(addr));
  KerMessAddThreadHandleIe(&m, owner);
  // Added without source data and only Type is written, so the caller has to fill every part of
  // Spec that the port class reads.
  auto* info =
      static_cast<SW_S_PORT_INFO*>(KerMessAddIe(&m, nullptr, SW_IE_PORT_INFO, sizeof(SW_S_PORT_INFO)));
  info->Type = portType;
  if (infoOut) *infoOut = info;
  return m;
}

KerMess* SwPortReleaseReqCreate(PS_T_VIRT_ADDR addr) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_RELEASE_REQ, 16);
  KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, sizeof(addr));
  return m;
}

KerMess* SwConfBridgeFreeConfCreate(int32_t bridgeId, const void* referenceIe) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_FREE_CONF, 64);
  KerMessAddIe(&m, &bridgeId, SW_IE_CHANNEL_ID, sizeof(bridgeId));
  KerMessAddIeCopy(&m, referenceIe);
  return m;
}

// A missing physical address is answered as 0, so the field is present in every answer. The error
// is always 9, so this cannot serve as a successful release.
KerMess* SwResourceReleaseConfCreate(const int32_t* physAddr, int32_t resourceType) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_RESOURCE_RELEASE_CONF, 64);
  int32_t phys = physAddr ? *physAddr : 0;
  KerMessAddIe(&m, &phys, IE_PS_PHYS_ADDR, sizeof(phys));
  KerMessAddIe(&m, &resourceType, SW_IE_RESOURCE_TYPE, sizeof(resourceType));
  AddError(&m, SW_HW_ERROR_UNKNOWN);
  return m;
}

// The message is only read, and the reply goes to its sender. The channel field decides first: a
// failed ALLOC_CHANNEL_CONF carries none, so there is nothing to free and the result is 0.
int SwRejectOrphanChannelMsg(KerMess* m, KER_T_HANDLE from) {
  if (m->Group != KER_MESS_GROUP_SW) return 0;
  void* own = PsMsgIe(m, SW_IE_OWN_CHANNEL, sizeof(SW_S_CHANNEL));
  if (!own) return 0;
  KerMess* f = nullptr;
  // The switch holds a channel that no call here will use; without the free request it would stay
  // allocated.
  if (m->Id == KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF || m->Id == KER_MESS_ENUM_SW_RESUME_CHANNEL_CONF) {
    f = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, 32);
    KerMessAddIe(&f, own, SW_IE_OWN_CHANNEL, sizeof(SW_S_CHANNEL));
  } else if (m->Id == KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_REQ) {
    // The switch is waiting for a confirmation, so the request is declined rather than dropped.
    f = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_CONF, 48);
    KerMessAddIe(&f, own, SW_IE_OWN_CHANNEL, sizeof(SW_S_CHANNEL));
    AddCause(&f, 13);
  } else {
    return 0;
  }
  return KerMessSendFrom(f, m->SrcHandle, from);
}

KerMess* SwRefusalCreate(KerMess* r) {
  // The room is the request's length plus 64: the copied fields come out of the request, and the
  // rest is for the added cause or error. The trace id is carried over for the channel group only.
  auto answer = [&](uint16_t group, uint16_t id) {
    KerMess* a = KerMessNew(group, id, r->Len + 64);
    if (group == KER_MESS_GROUP_SW) a->TraceId = r->TraceId;
    return a;
  };
  KerMess* m = nullptr;
  if (r->Group == KER_MESS_GROUP_SW) {
    switch (r->Id) {
      case KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ:
      case KER_MESS_ENUM_SW_RESUME_CHANNEL_REQ:
      case KER_MESS_ENUM_SW_FREE_SUSPENDED_CHANNEL_REQ:
        // These confirmations are numbered one above their requests, here and in the cases below:
        // PORT_RELEASE_REQ is 50/2, so its answer is 50/3. A new request may join such a case only
        // if its confirmation keeps that distance.
        m = answer(KER_MESS_GROUP_SW, uint16_t(r->Id + 1));
        CopyIe(&m, r, IE_TYPE_REFERENCE);
        CopyIe(&m, r, CP_IE_CR);
        CopyIe(&m, r, IE_PS_VIRT_ADDR);
        // An allocation has no suspended call to name; the other two are matched by it.
        if (r->Id != KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ) CopyIe(&m, r, SW_IE_SUSPEND_CR);
        AddCause(&m, SW_CAUSE_REFUSED);
        return m;
      // These requests concern a channel that already exists, so the answer names the channel
      // instead of the port address.
      case KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ:
      case KER_MESS_ENUM_SW_FREE_CHANNEL_REQ:
      case KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ:
      case KER_MESS_ENUM_SW_SUSPEND_CHANNEL_REQ:
        m = answer(KER_MESS_GROUP_SW, uint16_t(r->Id + 1));
        CopyIe(&m, r, IE_TYPE_REFERENCE);
        CopyIe(&m, r, CP_IE_CR);
        CopyIe(&m, r, SW_IE_OWN_CHANNEL);
        if (r->Id == KER_MESS_ENUM_SW_SUSPEND_CHANNEL_REQ) CopyIe(&m, r, SW_IE_SUSPEND_CR);
        AddCause(&m, SW_CAUSE_REFUSED);
        return m;
      // No cause is added, because SwPortOptions uses this same message as the start of the real
      // answer; a cause here would show up in successful answers too.
      case KER_MESS_ENUM_SW_GET_CHANNEL_OPTIONS_REQ:
        m = answer(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_GET_CHANNEL_OPTIONS_CONF);
        CopyIe(&m, r, IE_TYPE_REFERENCE);
        CopyIe(&m, r, CP_IE_CR);
        CopyIe(&m, r, IE_PS_VIRT_ADDR);
        return m;
      // No bridge exists yet, so the reference is all the client can match the answer by.
      case KER_MESS_ENUM_SW_CONF_BRIDGE_ALLOC_REQ:
        m = answer(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_ALLOC_CONF);
        CopyIe(&m, r, IE_REFERENCE);
        AddCause(&m, SW_CAUSE_REFUSED);
        return m;
      case KER_MESS_ENUM_SW_CONF_BRIDGE_REARRANGE_REQ:
      case KER_MESS_ENUM_SW_CONF_BRIDGE_FREE_REQ:
        m = answer(KER_MESS_GROUP_SW, uint16_t(r->Id + 1));
        CopyIe(&m, r, SW_IE_CHANNEL_ID);
        CopyIe(&m, r, IE_REFERENCE);
        // The answer to a free request has no cause, like the one SwConfBridgeFreeConfCreate
        // builds.
        if (r->Id == KER_MESS_ENUM_SW_CONF_BRIDGE_REARRANGE_REQ) AddCause(&m, SW_CAUSE_REFUSED);
        return m;
      // Everything else, confirmations included, gets no answer, so callers must test for null.
      default:
        return nullptr;
    }
  }
  if (r->Group == KER_MESS_GROUP_SW_PROVIDER) {
    switch (r->Id) {
      case KER_MESS_ENUM_SW_PROVIDER_PORT_REGISTER_REQ:
      case KER_MESS_ENUM_SW_PROVIDER_PORT_RELEASE_REQ:
        m = answer(KER_MESS_GROUP_SW_PROVIDER, uint16_t(r->Id + 1));
        CopyIe(&m, r, IE_PS_VIRT_ADDR);
        // The same codes SwPortRegister and SwPortRelease answer with: 8 when no class takes the
        // port, 9 when the address is unknown.
        AddError(&m, r->Id == KER_MESS_ENUM_SW_PROVIDER_PORT_REGISTER_REQ ? SW_HW_ERROR_NO_CLASS
                                                                          : SW_HW_ERROR_UNKNOWN);
        return m;
      case KER_MESS_ENUM_SW_PROVIDER_RESOURCE_REGISTER_REQ: {
        m = answer(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_RESOURCE_REGISTER_CONF);
        CopyIe(&m, r, IE_PS_PHYS_ADDR);
        // The resource type is the first 32 bits of the resource info.
        auto* info = static_cast<const int32_t*>(PsMsgIe(r, SW_IE_RESOURCE_INFO, 4));
        // A request without resource info is answered with type -1, so the type field is never
        // left out.
        int32_t type = info ? info[0] : -1;
        KerMessAddIe(&m, &type, SW_IE_RESOURCE_TYPE, sizeof(type));
        AddError(&m, SW_HW_ERROR_NO_CLASS);
        return m;
      }
      case KER_MESS_ENUM_SW_PROVIDER_RESOURCE_RELEASE_REQ: {
        auto* phys = static_cast<const int32_t*>(PsMsgIe(r, IE_PS_PHYS_ADDR, 4));
        auto* type = static_cast<const int32_t*>(PsMsgIe(r, SW_IE_RESOURCE_TYPE, 4));
        return SwResourceReleaseConfCreate(phys, type ? *type : -1);
      }
      default:
        return nullptr;
    }
  }
  return nullptr;
}
