// The DB module "SW": subscriptions, change indications and the switch's requests.
#include <atomic>
#include <cstring>
#include <vector>

#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/fs/fs/FsDbModule.h"
#include "zrlib/fs/fs/FsTypes.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/switch/swdb/SwDb.h"
#include "zrlib/switch/swdb/SwDbProgress.h"

namespace {

constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
const DbCursorParam kOneInt[] = {kInt};
const DbCursor kPort1 = {"SW_DB_PORT_Q1", &MEDIA_RTP_PORT, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kStorage1 = {"SW_DB_STORAGE_Q1", &FS_LOGICAL_STORAGE, nullptr, nullptr, 0, 1, kOneInt, {}};

constexpr uint32_t kAllEvents = 7;

// The parses since the program commands last changed (the source of the test values of spoken
// parameters); shared by the module's workers.
std::atomic<uint32_t> g_parseCount{0};

// The context: the subscribed switch thread. Workers of this parallel module read it at once.
struct SwDbContext {
  std::atomic<uint32_t> Switch;
};
static_assert(sizeof(SwDbContext) == 4);

KER_T_HANDLE Self() {
  return ApiDbItfModuleProcess();
}

template <class T>
const T* Ie(KerMess* m, int32_t id) {
  void* ie = KerMessFindIe(m, id);
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(T)) return nullptr;
  return static_cast<const T*>(ie);
}

// 1 with *on when the VOICEREC storage row exists.
int VoiceRecShortNames(DbItf* itf, int* on) {
  if (ApiDbItfTableExists(itf, &FS_LOGICAL_STORAGE) != DBITF_E_RESULT_OK) return 0;
  auto* row = static_cast<FS_LOGICAL_STORAGE_S*>(
      ApiDbItfGetSql(itf, "select * from FS_LOGICAL_STORAGE where Service=$1 order by Id", &kStorage1, 1,
                     SW_DB_VOICEREC_SERVICE));
  if (!row) return 0;
  *on = row->SaveFileEvidence != 0;
  return 1;
}

void SendGlobals(KER_T_HANDLE dest, uint32_t flags) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_GLOBALS_IND, 16);
  SW2_S_GLOBAL_INFO g{flags};
  KerMessAddIe(&m, &g, SW2_IE_GLOBAL_INFO, sizeof g);
  KerMessSendFrom(m, dest, Self());
}

void Subscribe(DbItf* itf, SwDbContext* c, KerMess* m) {
  c->Switch = m->SrcHandle;
  SwDbSubscribe(itf);
  KER_T_HANDLE dest = m->SrcHandle;
  SwDbRtpPortsUpdateAll(itf, dest, SW_DB_PART_ALL);
  SwDbToneLoad(itf, dest);
  int shortNames = 0;
  VoiceRecShortNames(itf, &shortNames);
  SendGlobals(dest, SW2_GLOBAL_MONITOR_RECORD_WAVE |
                        (shortNames ? uint32_t(SW2_GLOBAL_MONITOR_RECORD_SHORT_NAMES) : 0u));
}

// The interface-binding indication names interfaces: each one's port gets its interface part.
void ItfBindChanged(DbItf* itf, KER_T_HANDLE dest, KerMess* m) {
  std::vector<int32_t> ids;
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie; ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY))
    if (uint32_t(KerIeHeader(ie)->Len) >= kDbEventKeyHead)
      ids.push_back(static_cast<const DBITF_S_EVENT_KEY*>(ie)->PrimaryKey);
  for (int32_t id : ids) {
    auto* row = static_cast<MEDIA_S_RTP_PORT*>(ApiDbItfGetSql(
        itf,
        "select * from MEDIA_RTP_PORT where VirtAddr=(select VirtAddr from MEDIA_RTP_INTERFACE where Id=$1)",
        &kPort1, 1, id));
    if (!row) continue;
    MEDIA_S_RTP_PORT copy = *row;
    SwDbRtpPortUpdate(itf, dest, &copy, SW_DB_PART_INTERFACES);
  }
}

// The recording's file: its FS_FILE row is made here, so the storage's creating open finds it; the
// answer carries the row's id and the stored name. A description the row could not be made for
// goes back with the storage's result, which stops the monitoring at the switch. The answer is
// sent only once the row is committed: the recorder's open follows it at once and must find it.
void CreateRecord(DbItf* itf, KerMess* m) {
  const auto* channel = Ie<int32_t>(m, SW_IE_CHANNEL_ID);
  if (!channel) return;
  const int32_t id = *channel;
  FS_S_DB_CREATE_FILE_DESC desc;
  void* ie = KerMessFindIe(m, FS_IE_DB_CREATE_FILE_DESC);
  const bool whole = ie && uint32_t(KerIeHeader(ie)->Len) >= sizeof desc;
  ApiDbItfBegin(itf);
  if (whole) {
    memcpy(&desc, ie, sizeof desc);
    if (desc.Result == FS_E_RESULT_OK) {
      if (desc.FileDesc.Id == -1 && (desc.FileDesc.Flags & FS_B_FILE_DESC_FLAGS_CREATE))
        FsDbFileCreate(itf, &desc);
      else
        desc.Result = FS_E_RESULT_INVALID_PATH;  // a recording never goes into a file it did not make
    }
  }
  ApiDbItfEnd(itf, 2);
  KerMess* a = KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_MONITOR_CREATE_RECORD_CONF,
                          uint32_t(sizeof desc) + 64);
  KerMessAddIe(&a, &id, SW_IE_CHANNEL_ID, 4);
  if (whole)
    KerMessAddIe(&a, &desc, FS_IE_DB_CREATE_FILE_DESC, sizeof desc);
  else if (ie)
    KerMessAddIeCopy(&a, ie);
  KerMessSendFrom(a, m->SrcHandle, Self());
}

void Init(DbItf*, void* ctx) {
  static_cast<SwDbContext*>(ctx)->Switch = 0;
}

}  // namespace

int32_t SwDbSubscribe(DbItf* itf) {
  struct Sub {
    const DbTable* Table;
    uint16_t Id;
  };
  const Sub subs[] = {
      {&SW_PROGRESS_TONE, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_TONE_IND},
      {&SW_PROGRESS_COMMAND, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_PROGRESS_CMD_IND},
      {&NET_PUBLIC_ADDR, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_PUBLIC_ADDR_IND},
      {&NET_PUBLIC_ADDR_MAPPING, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_PUBLIC_ADDR_IND},
      {&MEDIA_RTP_PORT, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_PORT_IND},
      {&MEDIA_RTP_INTERFACE, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_ITF_IND},
      {&MEDIA_RTP_PROFILE_CODEC, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_CODEC_IND},
      {&MEDIA_RTP_PROFILE_CODEC_G729, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_CODEC_IND},
      {&MEDIA_RTP_PROFILE_CODEC_H264, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_CODEC_IND},
      {&MEDIA_RTP_PROFILE_CODEC_H265, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_CODEC_IND},
      {&MEDIA_RTP_CRYPTO, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_CRYPTO_IND},
      {&FS_LOGICAL_STORAGE, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_LOG_STORAGE_IND},
  };
  int32_t result = DBITF_E_RESULT_OK;
  for (const Sub& s : subs) {
    // A catalog without a table (a program without file storage) subscribes to the rest.
    if (ApiDbItfTableExists(itf, s.Table) != DBITF_E_RESULT_OK) continue;
    int32_t r = ApiDbItfSubscribe(itf, s.Table, kAllEvents, s.Id, nullptr);
    if (r != DBITF_E_RESULT_OK) result = r;
  }
  if (ApiDbItfTableExists(itf, &NET_INTERFACE_BIND_SUBS) == DBITF_E_RESULT_OK)
    NetDbBindSubscribe(itf, NET_INTERFACE_BIND_TYPE_MEDIA_RTP_INTERFACE,
                       KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_ITF_BIND_IND);
  return result;
}

void SwDbHandler(DbItf* itf, void* ctx) {
  KerMess* m = ApiDbItfCurrentMess();
  if (!m || m->Group != KER_MESS_GROUP_SW2_PRIVATE) return;
  auto* c = static_cast<SwDbContext*>(ctx);
  KER_T_HANDLE dest = c->Switch.load();
  switch (m->Id) {
    case KER_MESS_ENUM_SW2_PRIVATE_DB_SUBSCRIBE_REQ:
      Subscribe(itf, c, m);
      return;
    case KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_PORT_REQ:
      if (const auto* addr = Ie<int32_t>(m, IE_PS_VIRT_ADDR)) {
        auto* row = static_cast<MEDIA_S_RTP_PORT*>(
            ApiDbItfGetSql(itf, "select * from MEDIA_RTP_PORT where VirtAddr=$1", &kPort1, 1, *addr));
        if (row) {
          MEDIA_S_RTP_PORT copy = *row;
          SwDbRtpPortUpdate(itf, m->SrcHandle, &copy, SW_DB_PART_ALL);
        }
      }
      return;
    case KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_REQ:
      SwDbProgressParse(itf, m);
      return;
    case KER_MESS_ENUM_SW2_PRIVATE_DB_MONITOR_CREATE_RECORD_REQ:
      CreateRecord(itf, m);
      return;
    default:
      break;
  }
  // Change indications go to the subscribed switch; before it subscribed nothing is sent.
  if (!dest) return;
  switch (m->Id) {
    case KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_LOG_STORAGE_IND: {
      int shortNames = 0;
      if (VoiceRecShortNames(itf, &shortNames))
        SendGlobals(dest, shortNames ? uint32_t(SW2_GLOBAL_MONITOR_RECORD_SHORT_NAMES) : 0u);
      break;
    }
    case KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_PROGRESS_CMD_IND:
      g_parseCount = 0;
      break;
    case KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_TONE_IND:
      SwDbToneLoad(itf, dest);
      break;
    case KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_PUBLIC_ADDR_IND:
    case KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_ITF_IND:
      SwDbRtpPortsUpdateAll(itf, dest, SW_DB_PART_INTERFACES);
      break;
    case KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_PORT_IND:
      SwDbRtpPortChanged(itf, dest, m);
      break;
    case KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_ITF_BIND_IND:
      ItfBindChanged(itf, dest, m);
      break;
    case KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_CODEC_IND:
      SwDbRtpPortsUpdateAll(itf, dest, SW_DB_PART_CODECS);
      break;
    case KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_CRYPTO_IND:
      SwDbRtpPortsUpdateAll(itf, dest, SW_DB_PART_CRYPTO);
      break;
    default:
      break;
  }
}

uint32_t SwDbProgressParseCount() {
  return g_parseCount.load();
}

void SwDbProgressParseCounted() {
  ++g_parseCount;
}

const DbModDesc* SwDbModuleDesc() {
  static const DbModDesc desc = {
      KER_MESS_GROUP_SW2_PRIVATE, "SW", SwDbHandler, sizeof(SwDbContext), Init, nullptr, nullptr, 0, 1};
  return &desc;
}
