// "Fw Mng": the firmware manager as far as the message bus needs one. It serves MSGBCTRL_FW_MNG and
// answers each FW_GET_FILES_IND of the channel manager with the regular files of its firmware folder
// (FW_GET_FILES_RESP with the same MSGBCTRL_IE_CHAN_HND); the files are read through the storage
// service's root storage with the folder as their path.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/bus/msgb/MsgbTypes.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/ctrl/msgbctrl/MsgbCtrl.h"

namespace {

// The root storage of the storage service: {Size 4, FS_PHY_STORAGE, location 4}.
struct RootAddress {
  CDRI_S_ADDR Head;
  int32_t Location;
};

std::vector<std::string> FilesOf(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      struct stat st {};
      std::string path = folder + "/" + e->d_name;
      if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void Answer(MsgbFwMngInit* init, KerMess* m) {
  auto* con = static_cast<KER_T_HANDLE*>(KerMessFindIe(m, MSGBCTRL_IE_CHAN_HND));
  if (!con) return;
  std::string folder = init->Folder;
  KerMess* out = KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_FW_GET_FILES_RESP, 512);
  KerMessAddIe(&out, con, MSGBCTRL_IE_CHAN_HND, 4);
  void* env = KerMessAddIe(&out, nullptr, KER_MSGB_IE_FW_STORAGE_ENV, 0);
  RootAddress root{{4, CDRI_E_ADDR_TYPE_FS_PHY_STORAGE}, 4};
  KerMessAddChildIe(&out, &env, &root, CDRI3_IE_ADDR, sizeof root);
  size_t skip = folder.find_first_not_of('/');
  KerMessAddChildStr(&out, &env, CDRI3_IE_PATH, skip == std::string::npos ? "" : folder.c_str() + skip);
  for (const std::string& name : FilesOf(folder)) {
    void* desc = KerMessAddIe(&out, nullptr, KER_MSGB_IE_FW_FILE_DESC, 0);
    KerMessAddChildStr(&out, &desc, KER_MSGB_IE_FILE_OPEN_NAME, name.c_str());
    KerMessAddChildStr(&out, &desc, KER_MSGB_IE_FILE_STORE_NAME, name.c_str());
  }
  KerMessSendFrom(out, m->SrcHandle, KerGetCurrentHandle());
}

uint32_t CtxSize() {
  return sizeof(MsgbFwMngInit);
}

void Create(void* context, void* init) {
  std::memset(context, 0, sizeof(MsgbFwMngInit));
  if (init) std::memcpy(context, init, sizeof(MsgbFwMngInit));
  static_cast<MsgbFwMngInit*>(context)->Folder[sizeof(MsgbFwMngInit::Folder) - 1] = 0;
  KerServeTypeId(KER_THREAD_TYPE_MSGBCTRL_FW_MNG, 0);
  KerSetReady(1);
}

int Handler(void* context, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group == KER_MESS_GROUP_MSGBCTRL && m->Id == KER_MESS_ENUM_MSGBCTRL_FW_GET_FILES_IND)
    Answer(static_cast<MsgbFwMngInit*>(context), m);
  return 0;
}

}  // namespace

void MsgbFwMngThreadDesc(KerThreadDesc* desc) {
  KerThreadDescInit(desc);
  desc->Create = Create;
  desc->Handler = Handler;
  desc->ContextSize = CtxSize;
  desc->Name = "Fw Mng";
}
