// The audio application's operations for the channel manager, as far as the message bus relies on
// them: a channel's role (speaker or administration, IE_DRUMLT_MSGB_CHAN_INFO of its configuration)
// decides its thread-type table and the one permission its peer needs; refused logins are passed on
// to the application's device server (QOV LOGIN_ERROR_IND) once it has announced itself.
#include <cstddef>
#include <cstring>
#include <deque>

#include "zrlib/bus/msgb/MsgbCdri3Pvd.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/msgb/MsgbTypes.h"
#include "zrlib/ctrl/msgbctrl/MsgbCtrl.h"
#include "zrlib/sec/secitf/SecItf.h"

namespace {

constexpr uint16_t kQovLoginErrorInd = 5, kQovSmLoginInd = 6;
// Refused logins kept for a device server that has not announced itself yet: the newest ones, so
// peers that keep being refused cannot grow the queue without bound.
constexpr size_t kHeldMax = 64;

struct AppUser {
  KER_T_HANDLE DeviceServer = 0;
  std::deque<KerMess*> Held;
};

// The channel's role, or -1 when the configuration names none.
int32_t RoleOf(void* config) {
  auto* info = config ? static_cast<DRMK_S_MSGB_CHAN_CFG*>(KerIeFindChild(config, IE_DRUMLT_MSGB_CHAN_INFO)) : nullptr;
  if (!info || KerIeHeader(info)->Len < 4) return -1;
  return info->Type;
}

void* Create(void*) {
  return new AppUser();
}

void Destroy(void* user) {
  auto* u = static_cast<AppUser*>(user);
  for (KerMess* m : u->Held) KerMessRelease(m);
  delete u;
}

int ChanConfig(void*, KerMess** request, void* config) {
  int32_t role = RoleOf(config);
  if (role == DRMK_SRV_E_MSGB_CHAN_TYPE_ADMIN) return 1;
  if (role != DRMK_SRV_E_MSGB_CHAN_TYPE_SPEAKER) return 0;
  const uint32_t pair[2] = {3, 4};  // the peer's RM is this node's RM_REMOTE
  MsgbPvdReqAddThreadTypes(request, pair, 1);
  void* env = StrmReqFindConfigEnv(request);
  auto* core = env ? static_cast<KER_MSGB_CORE_S_CHAN_CONFIG_XML*>(KerIeFindChild(env, CDRI3_IE_MSGB_CONFIG_CORE)) : nullptr;
  if (core)
    core->CodeCfgFlags |= KER_MSGB_CHAN_CODE_CFG_FLAGS_THREAD_TYPE_ENABLE | KER_MSGB_CHAN_CODE_CFG_FLAGS_THREAD_TYPE_ENUM_ONLY |
                          KER_MSGB_CHAN_CODE_CFG_FLAGS_UNAUTH_INFO_REQ;
  return 1;
}

int32_t PermissionOf(int32_t role) {
  if (role == DRMK_SRV_E_MSGB_CHAN_TYPE_ADMIN) return SEC_E_PERMISSION_QOV_ADMIN;
  if (role == DRMK_SRV_E_MSGB_CHAN_TYPE_SPEAKER) return SEC_E_PERMISSION_QOV_SPEAKER;
  return -1;
}

void RequiredGet(void*, void* config, KerMess** reply) {
  int32_t p = PermissionOf(RoleOf(config));
  if (p >= 0) SecItfMessAddPermission(reply, 0, -1, p, nullptr);
}

int RequiredCheck(void*, void* config, KerMess* indication, KER_MSGB_S_CORE_ACCESS_RIGHTS*) {
  int32_t wanted = PermissionOf(RoleOf(config));
  if (wanted < 0) return 0;
  for (void* p = KerMessFindIe(indication, SECITF_IE_PERMISSION); p;
       p = KerMessFindNextIe(indication, p, SECITF_IE_PERMISSION)) {
    int32_t permission;
    if (KerIeHeader(p)->Len < int32_t(kSecPermissionHead)) continue;
    std::memcpy(&permission, static_cast<uint8_t*>(p) + offsetof(SEC_S_PERMISSION, Permission), 4);
    if (permission == wanted) return 1;
  }
  return 0;
}

void SendOrHold(AppUser* u, KerMess* m) {
  if (u->DeviceServer)
    KerMessSendFrom(m, u->DeviceServer, KerGetCurrentHandle());
  else
    u->Held.push_back(m);
  if (u->Held.size() > kHeldMax) {
    KerMessRelease(u->Held.front());
    u->Held.pop_front();
  }
}

void PeerUnauthInfo(void* user, KerMess* indication) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_QOV, kQovLoginErrorInd, 256);
  if (void* text = KerMessFindIe(indication, KER_MSGB_IE_UNAUTH_INFO)) KerMessAddIeCopy(&m, text);
  if (void* props = KerMessFindIe(indication, KER_MSGB_IE_LL_PROPS_ENV)) KerMessAddIeCopy(&m, props);
  SendOrHold(static_cast<AppUser*>(user), m);
}

void Message(void* user, KerMess* m) {
  auto* u = static_cast<AppUser*>(user);
  if (m->Group != KER_MESS_GROUP_QOV || m->Id != kQovSmLoginInd) return;
  u->DeviceServer = m->SrcHandle;
  while (!u->Held.empty()) {
    KerMess* held = u->Held.front();
    u->Held.pop_front();
    KerMessSendFrom(held, u->DeviceServer, KerGetCurrentHandle());
  }
}

const MsgbCtrlMngUserOps kOps{Create, Destroy, ChanConfig, nullptr, nullptr, nullptr,
                              RequiredGet, RequiredCheck, PeerUnauthInfo, Message};

}  // namespace

const MsgbCtrlMngUserOps* MsgbAppOps() {
  return &kOps;
}
