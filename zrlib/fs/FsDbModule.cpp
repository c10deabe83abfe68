// The FS DB module entry: descriptor, context, init, exit and the message dispatch.
#include "zrlib/fs/FsDbModule.h"

#include <cstdint>
#include <cstdlib>

#include "kernel/KerTimer.h"
#include "zrlib/fs/FsTypes.h"

namespace {

constexpr uint32_t kFileBuckets = 257;
constexpr int64_t kSecond = 10000000;       // 100 ns units
constexpr int64_t kHour = 36000000000;      // 100 ns units

struct FsDbContext {
  KER_T_HANDLE Subscriber;  // the "Fs" thread that sent SUBSCRIBE_REQ, 0 = none
  void** FileTable;         // kFileBuckets buckets of stored-file entries, keyed by file id
  KerMessTimer* Watchdog;   // expiry of stored files: SUBSCRIBE_WATCHDOG_IND to the module
  int64_t NextExpiry;       // 100 ns units; INT64_MAX = none
  int64_t Second, Hour;
};

void Init(DbItf*, void* context) {
  auto* ctx = static_cast<FsDbContext*>(context);
  *ctx = FsDbContext{};
  KerMessTimerSpec spec{};
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = KerGetCurrentHandle();
  spec.Message = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_SUBSCRIBE_WATCHDOG_IND, 0);
  ctx->Watchdog = KerMessTimerCreate(&spec);
  ctx->NextExpiry = INT64_MAX;
  ctx->Second = kSecond;
  ctx->Hour = kHour;
  ctx->FileTable = static_cast<void**>(calloc(kFileBuckets, sizeof(void*)));
}

void Exit(void* context) {
  auto* ctx = static_cast<FsDbContext*>(context);
  free(ctx->FileTable);  // entries come with the stored-file records; none exist yet
  ctx->FileTable = nullptr;
  KerMessTimerDestroy(ctx->Watchdog);
  ctx->Watchdog = nullptr;
}

void Handler(DbItf*, void* context) {
  auto* ctx = static_cast<FsDbContext*>(context);
  KerMess* m = ApiDbItfCurrentMess();
  if (!m || m->Group != KER_MESS_GROUP_FS) return;
  switch (m->Id) {
    case KER_MESS_ENUM_FS_SUBSCRIBE_REQ:
      if (m->SrcHandle <= 0) return;
      ctx->Subscriber = m->SrcHandle;
      KerMessSend(KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_SUBSCRIBE_CONF, 0), ctx->Subscriber);
      return;
    default:
      return;  // configuration, status and file records: with their tables
  }
}

const DbModDesc kDesc{32, "FS", Handler, sizeof(FsDbContext), Init, Exit, nullptr, 0, 0};

}  // namespace

const DbModDesc* FsDbModuleDesc() {
  return &kDesc;
}
