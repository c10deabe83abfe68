// Physical storages: configuration from FS_IE_PHY_STORAGE_DB_SETUP, statistics and status, the
// keep-alive tick with the stall check of network storages, and reopening after failures.
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "zrlib/db/db/DbItf.h"
#include "zrlib/fs/fs/FsPath.h"
#include "zrlib/fs/fs/FsStorage.h"

namespace {

constexpr int32_t kMinReopenMs = 10000;

// The monotonic clock keeps the stall check of FsPhyStorageKeepAliveTick independent of changes to
// the wall clock.
int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Valid only for physical storages, since it casts Owner blindly; FsPhyStorageConstruct stores p
// there. Where the kind is not known, go through FsPhyStorageOf, which compares Kind first.
FsPhyStorage* Phy(FsStorage* s) {
  return static_cast<FsPhyStorage*>(s->Owner);
}

// The bytes of an image of a received setup record: only when they lie inside the field.
bool ImageBytes(const uint8_t* record, uint32_t fieldLen, const IE_IMAGE& image, std::string* out) {
  // pData is an offset from the start of the record, and 0 means that there is no image. On
  // refusal out keeps its old content, so callers must test the result.
  if (image.Size == 0 || image.pData == 0) return false;
  // Comparing Size with the room left avoids the overflow that pData + Size could have. With a
  // field of 200 bytes and an image at 180, a Size of 20 passes and 30 is refused.
  if (image.pData > fieldLen || image.Size > fieldLen - image.pData) return false;
  out->assign(reinterpret_cast<const char*>(record + image.pData), image.Size);
  return true;
}
// A text image: its bytes up to the final zero.
bool ImageText(const uint8_t* record, uint32_t fieldLen, const IE_IMAGE& image, std::string* out) {
  if (!ImageBytes(record, fieldLen, image, out)) return false;
  // Without a zero the whole image is kept. An image that starts with a zero gives an empty text
  // and still returns true, which is why Configure tests Name for emptiness as well.
  out->resize(strnlen(out->data(), out->size()));
  return true;
}

// Keeps a margin of a tenth of the quota, at most 1000000, below the quota, and a second one below
// that. A quota of 5000000 gives 4500000 and 4000000; a quota of 100000000 gives 99000000 and
// 98000000. Callers hold the context lock.
void SetThresholds(FsPhyStorage* p, int64_t quota) {
  int64_t margin = std::min<int64_t>(quota / 10, 1000000);
  p->FullThreshold = quota - margin;
  p->LowThreshold = quota - 2 * margin;
  p->Base.HighThreshold = p->FullThreshold;
  p->Base.LowThreshold = p->LowThreshold;
}

// One timer serves both the keep-alive tick and the wait before a reopen; the id of its message
// tells them apart. The message is replaced only when the id changes, so TimerId must match what
// the timer really carries.
void ArmTimer(FsPhyStorage* p, uint32_t ms, uint16_t id) {
  KerMessTimerStop(p->Timer);
  if (p->TimerId != id) {
    p->TimerId = id;
    KerTimerReplaceMessage(p->Timer, FsMessStorageInd(id, FsStorageAddress(&p->Base)));
  }
  KerMessTimerStartPeriod(p->Timer, ms);
}

// Collecting the statistics has side effects: it may switch the status between OPEN and FULL, and
// it clears the marks of changed statistics.
void SendStats(FsPhyStorage* p, uint16_t id, KER_T_HANDLE dest) {
  FS_S_PHY_STORAGE_STATS stats;
  FsPhyStorageStats(p, &stats);
  KerMess* m = KerMessNew(KER_MESS_GROUP_FS, id, 128);
  KerMessAddIe(&m, &p->Base.Key, FS_IE_PHY_STORAGE_KEY, sizeof p->Base.Key);
  KerMessAddIe(&m, &stats, FS_IE_PHY_STORAGE_STATS, sizeof stats);
  ApiDbItfPost(m, dest, p->Base.Context->OwnHandle);
}

// Shared end of both stall checks, which log their text first. The error status goes out even for
// a destroyed storage, but marking it, the optional hook of the class and the open rule are left
// out for one.
void Stall(FsPhyStorage* p) {
  FsPhyStorageSetStatus(p, FS_E_PHY_STORAGE_STATUS_ERROR, FS_E_STORAGE_MAP_STATUS_STORAGE_OUT_OF_ORDER);
  FsStorage* s = &p->Base;
  if (s->Flags.load() & FS_ST_DESTROYED) return;
  // From here on a late KeepAliveDone returns without reporting the same stall again.
  p->StalledFlag.exchange(true);
  {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    s->Stalled = true;
  }
  if (s->Class->Stall) s->Class->Stall(s);
  FsStorageApplyOpenRule(s);
}

void KeepAliveDone(FsStorageOp* op) {
  FsPhyStorage* p = Phy(op->Storage);
  if (op->Result == FS_E_RESULT_CANCEL) return;  // the storage closed meanwhile
  // An OK without an item does not count as a sign of life and is handled as a stall, like an
  // error result.
  if (op->Result == FS_E_RESULT_OK && !op->Items.empty()) return;
  if (p->StalledFlag.load()) return;
  char text[160];
  const char* name = FsResultName(op->Result);
  char unnamed[32];
  // A result without a name is written as its number in hex, so 31 becomes "Item_1f".
  if (!*name) {
    snprintf(unnamed, sizeof unnamed, "Item_%x", unsigned(op->Result));
    name = unnamed;
  }
  snprintf(text, sizeof text, "FS.%s get stall after keepalive op result=%s\n", op->Storage->Name.c_str(), name);
  FsPhyStorageReportStall(p, text);
  Stall(p);
}

// Second half of opening, run when the GET_USAGE record submitted by Opened completes. The storage
// is reported OPEN only here, after its sizes are stored, so the first statistics sent with that
// status already carry them.
void UsageDone(FsStorageOp* op) {
  FsStorage* s = op->Storage;
  FsPhyStorage* p = Phy(s);
  if (op->Result == FS_E_RESULT_CANCEL) return;  // the storage closed before it was ready
  if (!op->Usage.empty()) {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    p->FreeBytes = op->Usage.front().Free;
    p->TotalBytes = op->Usage.front().Total;
    // Without a configured quota the total size of the medium takes its place, and the thresholds
    // follow from it. If no usage came back, the unlimited values set by Configure stay.
    if (!(s->Flags.load() & FS_ST_HAS_QUOTA)) {
      s->Quota = p->TotalBytes;
      SetThresholds(p, s->Quota);
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    // Usage is counted only against a configured quota. The -1 used otherwise lies below the
    // thresholds, so FsPhyStorageStats keeps such a storage OPEN and does not turn it FULL.
    p->UsedBytes = (s->Flags.load() & FS_ST_HAS_QUOTA) ? s->Used : -1;
    p->StatsChanged = true;
  }
  FsContextStartStatusTimer(s->Context);
  // fetch_and returns the flags from before the change, so whoever clears FS_ST_EARLY is the one
  // to release the waiting requests, and it happens once. The release comes after the status is
  // set to OPEN.
  bool wasEarly = s->Flags.fetch_and(~FS_ST_EARLY) & FS_ST_EARLY;
  FsPhyStorageSetStatus(p, FS_E_PHY_STORAGE_STATUS_OPEN, -1);
  if (wasEarly) FsContextReleaseWaiting(s->Context);
  FsLogStoragePhyOpened(s->Context, s->Key);  // its maps are prepared once their storages are quiet
}

void SyncDone(FsStorageOp* op) {
  std::lock_guard<std::recursive_mutex> lock(op->Storage->Context->Lock);
  op->Storage->ReadyForOps = false;
}

void SubmitSync(FsStorage* s) {
  FsStorageOp* op = FsStorageOpAlloc(s, nullptr, 0);
  op->Op = FS_E_STORAGE_OP_SYNC;
  op->Callback = SyncDone;
  FsStorageOpSubmit(op);
}

// ---- the kind's operations ----

void Configure(FsStorage* s, KerMess* setup) {
  FsPhyStorage* p = Phy(s);
  auto* rec = static_cast<uint8_t*>(StrmMessFindSized(setup, FS_IE_PHY_STORAGE_DB_SETUP, sizeof(FS_S_PHY_STORAGE_DB_SETUP)));
  // Without a setup record the storage keeps its present configuration.
  if (!rec) return;
  uint32_t len = uint32_t(KerIeHeader(rec)->Len);
  FS_S_PHY_STORAGE_DB_SETUP c;
  // Only the fixed part is copied. The images are still read through rec, because their offsets
  // count from the start of the received record.
  memcpy(&c, rec, sizeof c);
  std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
  // -1 stands for sizes not yet known.
  p->UsedBytes = p->FreeBytes = p->TotalBytes = -1;
  s->Key = c.Key;
  s->Id = c.Id;
  p->NetworkType = c.NetworkType;
  std::string text;
  // The root is cleared first, so a record without a path leaves it empty. Name, Share, Login and
  // Password behave differently: they keep their earlier value when their image is missing.
  s->RootPath.clear();
  if (ImageText(rec, len, c.RootPath, &text)) s->RootPath = FsPathFolder(text);
  if (ImageText(rec, len, c.Name, &text) && !text.empty()) s->Name = text;
  // A UseQuota of -1 means no configured limit. The storage then counts as unlimited until
  // UsageDone puts the total size in its place.
  if (c.UseQuota == -1) {
    s->Flags.fetch_and(~FS_ST_HAS_QUOTA);
    s->Quota = INT64_MAX;
    p->FullThreshold = p->LowThreshold = INT64_MAX;
  } else {
    s->Flags.fetch_or(FS_ST_HAS_QUOTA);
    s->Quota = c.UseQuota;
    SetThresholds(p, c.UseQuota);
  }
  if (ImageBytes(rec, len, c.Share, &text)) p->Share = text;
  if (ImageBytes(rec, len, c.Login, &text)) p->Login = text;
  if (ImageBytes(rec, len, c.Password, &text)) p->Password = text;
  // Marks an onboard storage configured before the context is subscribed. UsageDone, or Opened
  // when a close came in between, clears the mark and releases what waits for it.
  if (!(s->Context->Flags.load() & FS_CTX_SUBSCRIBED) && c.Key.Type == FS_E_STORAGE_LOCATION_TYPE_ONBOARD)
    s->Flags.fetch_or(FS_ST_EARLY);
  // Set directly and not through FsPhyStorageSetStatus, so no status update is sent from here.
  p->Status = FS_E_PHY_STORAGE_STATUS_DETECTED;
  if ((s->Context->Flags.load() & FS_CTX_WITH_DB) && s->Context->RegistrationTarget) {
    FS_S_PHY_STORAGE_STATS stats;
    // Takes the context lock again while this method holds it, which works because the mutex is
    // recursive.
    FsPhyStorageStats(p, &stats);
    KerMess* m = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_PHY_STORAGE_REGISTER_REQ, 256 + uint32_t(s->RootPath.size()));
    KerMessAddIe(&m, &s->Key, FS_IE_PHY_STORAGE_KEY, sizeof s->Key);
    KerMessAddIe(&m, &stats, FS_IE_PHY_STORAGE_STATS, sizeof stats);
    if (!s->RootPath.empty()) KerMessAddStr(&m, FS_IE_PATH, s->RootPath.c_str());
    ApiDbItfPost(m, s->Context->RegistrationTarget, s->Context->OwnHandle);
  }
  p->ReopenPeriod = c.ReopenPeriod;
  // -1 switches reopening off and stays as it is; other values below the minimum are raised to it,
  // so 2500 becomes 10000.
  if (p->ReopenPeriod != -1 && p->ReopenPeriod < kMinReopenMs) p->ReopenPeriod = kMinReopenMs;
  // The period in units of 10000 ms, rounded up: 25000 gives (25000 + 9999) / 10000 = 3 ticks.
  // FsPhyStorageKeepAliveTick counts this down.
  p->Countdown = p->ReopenPeriod > 0 ? (p->ReopenPeriod + 9999) / 10000 : 0;
  p->KeepAlive = c.Key.Type == FS_E_STORAGE_LOCATION_TYPE_NETWORK && (s->Flags.load() & FS_ST_OWN_WORKER);
  // The hook comes last because it builds on the fields above: the class for folders and shares
  // replaces the RootPath of a network storage with its Share.
  if (s->Class->ApplyConfiguration) s->Class->ApplyConfiguration(s, setup);
}

// The timer runs only when the tick has work to do, which is a stall check or a periodic request.
void Start(FsStorage* s) {
  FsPhyStorage* p = Phy(s);
  if (p->ReopenPeriod != -1 || p->KeepAlive)
    ArmTimer(p, s->Context->KeepAliveMs, KER_MESS_ENUM_FS_PHY_STORAGE_KEEPALIVE_TIMER_IND);
}

// Continues after the attempt to open. On failure the timer is switched from the tick to a reopen
// after the full ReopenPeriod, unless that is -1. On success the State decides, because a close or
// reopen may have been requested while the open was running.
void Opened(FsStorage* s, FS_E_RESULT result) {
  FsPhyStorage* p = Phy(s);
  if (result != FS_E_RESULT_OK) {
    if (p->ReopenPeriod != -1) ArmTimer(p, uint32_t(p->ReopenPeriod), KER_MESS_ENUM_FS_PHY_STORAGE_REOPEN_TIMER_IND);
    FsPhyStorageSetStatus(p, FS_E_PHY_STORAGE_STATUS_ERROR, FS_E_STORAGE_MAP_STATUS_STORAGE_OUT_OF_ORDER);
    FsStorageOpenFailed(s, result);
    return;
  }
  switch (s->State) {
    case FS_E_STORAGE_STATE_FORMAT_REQ:
    case FS_E_STORAGE_STATE_OPEN_REQ: {
      FsStorageSetState(s, FS_E_STORAGE_STATE_OPEN);
      for (StrmResource* r : {&s->StorageResource, &s->FileResource}) {
        // A resource already in the tree is registered at once, unless its registration was sent
        // before; for the others only the wish is noted.
        r->Flags |= STRM_RES_REGISTER_WANTED;
        if ((r->Flags & STRM_RES_IN_TREE) && !(r->Flags & STRM_RES_REGISTER_SENT)) StrmResourceRegister(r);
      }
      {
        std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
        p->FreeBytes = p->TotalBytes = 0;
      }
      FsStorageOp* op = FsStorageOpAlloc(s, nullptr, 0);
      op->Op = FS_E_STORAGE_OP_GET_USAGE;
      // The status does not become OPEN here but in UsageDone, the callback of this record.
      op->Flags |= FS_OP_F_ON_FS_THREAD;
      op->Callback = UsageDone;
      FsStorageOpSubmit(op);
      break;
    }
    case FS_E_STORAGE_STATE_CLOSE_REQ:
    case FS_E_STORAGE_STATE_REOPEN_REQ:
      // The storage was asked to close while it was opening, so it closes right away. The fall
      // through still releases requests waiting for an early storage, which would otherwise wait
      // for an opening that is not completed.
      FsStorageStartClosing(s);
      [[fallthrough]];
    default:
      if (s->Flags.fetch_and(~FS_ST_EARLY) & FS_ST_EARLY) FsContextReleaseWaiting(s->Context);
      break;
  }
}

// The timer stops first, so that no further tick or reopen is started for a closing storage. The
// status changes before the maps are evaluated again, so that evaluation finds the storage closed.
void Close(FsStorage* s) {
  FsPhyStorage* p = Phy(s);
  KerMessTimerStop(p->Timer);
  FsPhyStorageSetStatus(p, FS_E_PHY_STORAGE_STATUS_CLOSE, FS_E_STORAGE_MAP_STATUS_STORAGE_OUT_OF_ORDER);
  FsContextStartStatusTimer(s->Context);
  FsLogStorageReevaluateMaps(s->Context);  // its maps are detached, out of order
  FsStorageClose(s);
}

void Ready(FsStorage*) {}

// A closing storage first lets the logical storages with maps on it go unready for it: their file
// streams and channels on it close while it still runs records, and their quiet detaches the maps.
// Its SYNC, which ends its acceptance of records, follows once no map is left on it.
void Unready(FsStorage* s, const FS_S_PHY_STORAGE_KEY*) {
  // A storage still in state OPEN gets its SYNC at once; its users are not told and its maps are
  // not waited for.
  if (s->State == FS_E_STORAGE_STATE_OPEN) {
    SubmitSync(s);
    return;
  }
  FsStorageNotifyUsers(s, FS_USER_EVENT_UNREADY, nullptr);
  FsPhyStorage* p = Phy(s);
  // Set before the maps are asked to go, because FsPhyStorageMapsChanged ignores a storage without
  // this mark and would miss the last detach.
  p->WaitsForMaps = true;
  if (FsLogStoragePhyClosing(s)) return;  // STORAGE_UPDATE_IND of the last detach goes on
  p->WaitsForMaps = false;
  SubmitSync(s);
}

void Quiet(FsStorage*) {}

// A storage that is not OPEN qualifies only while no map of a logical storage lies on it.
int CanBeReady(FsStorage* s) {
  return s->State == FS_E_STORAGE_STATE_OPEN || !FsLogStorageMapsOn(s);
}

}  // namespace

// The address of this table also identifies the kind: FsPhyStorageOf compares Kind with it.
const FsStorageKindOps g_FsPhyStorageKindOps{Configure, Start, Opened, Close, Ready, Unready, Quiet, CanBeReady};

FsPhyStorage* FsPhyStorageOf(FsStorage* s) {
  return s->Kind == &g_FsPhyStorageKindOps ? Phy(s) : nullptr;
}

// Prepares a storage in memory the caller allocated. Reopening is off until Configure sets a
// period. The storage enters the context's list last and under the lock, so whoever walks the list
// finds it fully set up.
void FsPhyStorageConstruct(FsPhyStorage* p, FsContext* ctx, const CDRI_S_ADDR* address,
                           const FsStorageClass* cls, const FsStorageOpTable* ops, FS_S_PHY_STORAGE_KEY key,
                           bool ownWorker) {
  FsStorageInit(&p->Base, ctx, address, p, cls, &g_FsPhyStorageKindOps, ops);
  if (ownWorker) p->Base.Flags.fetch_or(FS_ST_OWN_WORKER);
  p->Base.Key = key;
  p->Base.Separator = '/';
  p->ReopenPeriod = -1;
  KerMessTimerSpec spec{};
  spec.PeriodMs = ctx->KeepAliveMs;
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = ctx->OwnHandle;
  // Must name the same id as the message below, because ArmTimer compares with it to decide
  // whether to replace the message.
  p->TimerId = KER_MESS_ENUM_FS_PHY_STORAGE_KEEPALIVE_TIMER_IND;
  spec.Message = FsMessStorageInd(p->TimerId, address);
  p->Timer = KerMessTimerCreate(&spec);
  std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
  ctx->PhyStorages.push_back(p);
}

// Counterpart of FsPhyStorageConstruct; the memory itself stays with the caller, which deletes it
// afterwards. The status and the release request are sent before the cleanup because they read key
// and statistics from the base storage.
void FsPhyStorageDestroy(FsPhyStorage* p) {
  FsStorage* s = &p->Base;
  FsContext* ctx = s->Context;
  FsPhyStorageSetStatus(p, FS_E_PHY_STORAGE_STATUS_DETECTED, FS_E_STORAGE_MAP_STATUS_STORAGE_OUT_OF_ORDER);
  if ((ctx->Flags.load() & FS_CTX_WITH_DB) && ctx->RegistrationTarget)
    SendStats(p, KER_MESS_ENUM_FS_PHY_STORAGE_RELEASE_REQ, ctx->RegistrationTarget);
  FsStorageCleanup(s);
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
    auto& list = ctx->PhyStorages;
    list.erase(std::remove(list.begin(), list.end(), p), list.end());
  }
  KerMessTimerDestroy(p->Timer);
  p->Timer = nullptr;
}

// Continues what Unready began, once the last map is off the storage. The mark is cleared before
// the SYNC, so a further call does not submit a second one.
void FsPhyStorageMapsChanged(FsPhyStorage* p) {
  FsStorage* s = &p->Base;
  if (!p->WaitsForMaps || FsLogStorageMapsOn(s)) return;
  p->WaitsForMaps = false;
  SubmitSync(s);
}

// More than a getter: it refreshes UsedBytes, settles OPEN against FULL for an open storage and
// clears the marks of changed statistics. With a quota of 5000000 the status becomes FULL from
// 4500000 used bytes on.
void FsPhyStorageStats(FsPhyStorage* p, FS_S_PHY_STORAGE_STATS* out) {
  FsStorage* s = &p->Base;
  std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
  if (s->Flags.load() & FS_ST_HAS_QUOTA) p->UsedBytes = s->Used;
  if (s->State == FS_E_STORAGE_STATE_OPEN && p->Status >= FS_E_PHY_STORAGE_STATUS_OPEN)
    p->Status = p->UsedBytes < p->FullThreshold ? FS_E_PHY_STORAGE_STATUS_OPEN : FS_E_PHY_STORAGE_STATUS_FULL;
  *out = FS_S_PHY_STORAGE_STATS{};
  out->Key = s->Key;
  out->Id = s->Id;
  out->UseSize = p->UsedBytes;
  out->FreeSize = p->FreeBytes;
  out->TotalSize = p->TotalBytes;
  out->Status = p->Status;
  p->StatsChanged = false;
  s->Flags.fetch_and(~FS_ST_USAGE_CHANGED);
}

void FsPhyStorageSetStatus(FsPhyStorage* p, FS_E_PHY_STORAGE_STATUS status, int32_t) {
  {
    std::lock_guard<std::recursive_mutex> lock(p->Base.Context->Lock);
    // An unchanged status sends nothing. A storage that is FULL and set to OPEN passes this test,
    // but the statistics collected for the message turn it back to FULL if it still is.
    if (p->Status == status) return;
    p->Status = status;
  }
  // Map statistics follow once logical-storage maps exist; a physical storage has none yet.
  if (KER_T_HANDLE info = p->Base.Context->InfoThread)
    SendStats(p, KER_MESS_ENUM_FS_STORAGE_UPDATE_STATUS_REQ, info);
}

void FsPhyStorageReportStall(FsPhyStorage*, const char* text) {
  fputs(text, stdout);
  // Flushed at once, so the line is not left in the buffer of stdout if the process hangs or ends.
  fflush(stdout);
  // The text goes in as an argument because it contains the storage name, where a percent sign
  // would be taken as a format.
  KerLogText(0, "%s", text);
}

void FsPhyStorageKeepAliveTick(FsPhyStorage* p) {
  FsStorage* s = &p->Base;
  if (p->KeepAlive) {
    int64_t now = NowMs(), elapsed = 0;
    bool stalled;
    {
      std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
      elapsed = now - s->OpStartMs;
      // The age counts only while a record is running, since an idle storage still holds the start
      // time of an earlier one. With StallMs 30000 an age of 30000 passes and 30001 is a stall.
      stalled = !s->Running.empty() && elapsed > int64_t(s->Context->StallMs);
    }
    if (stalled) {
      char text[160];
      snprintf(text, sizeof text, "FS.%s get stall after %" PRId64 "ms\n", s->Name.c_str(), elapsed);
      FsPhyStorageReportStall(p, text);
      Stall(p);
      return;  // the reopen starts the tick again
    }
  }
  // With a period of 25000 the count starts at 3, so every third tick asks for information.
  if (p->ReopenPeriod != -1 && --p->Countdown <= 0) {
    p->Countdown = (p->ReopenPeriod + 9999) / 10000;
    // A storage that is not READY skips this request, and the count has already started again for
    // the next one.
    if (s->OpState == FS_E_STORAGE_OP_STATE_READY) {
      FsStorageOp* op = FsStorageOpAlloc(s, nullptr, 0);
      op->Op = FS_E_STORAGE_OP_GET_INFO;
      op->Flags |= FS_OP_F_ON_FS_THREAD;
      op->Callback = KeepAliveDone;
      FsStorageOpSubmit(op);
    }
  }
  // The tick arms its own successor, so each path that should keep the tick alive must reach this
  // line.
  ArmTimer(p, s->Context->KeepAliveMs, KER_MESS_ENUM_FS_PHY_STORAGE_KEEPALIVE_TIMER_IND);
}
