// The upgrade-lock table, the schema check and upgrade with the data-upgrade steps, and the
// application start. Several nodes may share one database: the upgrade runs inside a transaction
// that holds DB_ITF_UPGRADE_LOCK in EXCLUSIVE mode, the application start one that holds
// DB_ITF_INSTANCES, so a second node waits until the first has committed.
#include "zrlib/db/db/DbItfUpgrade.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfInternal.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/core/install/KerMd5.h"

#ifndef DB_ITF_SCHEME_ID
// Only a fallback: a build that defines the macro keeps its own value, which goes into the upgrade
// history row.
#define DB_ITF_SCHEME_ID "00000000000000000000000000000000"
#endif

namespace {

// Borrowed, not copied: the array must stay valid as long as an upgrade can run.
std::atomic<const DbItfUpgradeStep*> g_steps{nullptr};

// Made by plain SQL rather than by the schema sync, because the sync itself runs under a lock on
// this table.
const char kCreateLock[] =
    "CREATE TABLE public.db_itf_upgrade_lock (id int4 NOT NULL,\"instance\" varchar(256) NULL,\"newdb\" bool NOT "
    "NULL,CONSTRAINT db_itf_upgrade_lock_pkey PRIMARY KEY (id));";
// Ten passes can create the table; the eleventh only looks whether it is there.
constexpr int kLockTableTries = 11;
constexpr size_t kUpgradeTextMax = 2040;

void PostConf(DbItf* itf, uint16_t id) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_DB_ITF_MNG, id, 64);
  KerMessSend(m, itf->Thread);
}

// The layer's tables lead the catalog's list whatever the application put there.
void CatalogWithOwnTables(DbItf* itf) {
  // The test on the first entry makes a repeated call harmless: a list already led by the layer's
  // tables is left alone.
  DbCatalog* catalog = DbItfCatalog(itf);
  if (catalog && (!catalog->Tables || catalog->Tables[0] != DbItfTables()[0]))
    catalog->Tables = DbItfTablesWith(catalog->Tables);
}

// One pass of the connector of the slot over a list of tables (null-terminated).
int Phase(DbItf* itf, uint32_t slot, int phase, const DbTable* const* tables, int endMode) {
  // SchemaFinish runs even after a table failed, so each SchemaInit gets its counterpart. A
  // negative endMode derives the mode from the outcome: 0 when all went well, 1 otherwise.
  DbSlot& s = itf->Slots[slot];
  const DbItfConnectorOps* ops = s.Ops;
  int ok = ops->SchemaInit(s.Instance, phase, nullptr);
  for (const DbTable* const* t = tables; ok && t && *t; ++t) {
    if ((*t)->Flags & DB_TABLE_F_SHAPE) continue;
    // A table of another slot is only announced as foreign; a refusal of that counts in phase 0
    // alone.
    ok = (*t)->Slot == slot ? ops->TableSync(s.Instance, *t) : (ops->ForeignTable(s.Instance, *t) || phase != 0);
  }
  int finished = ops->SchemaFinish(s.Instance, endMode < 0 ? (ok ? 0 : 1) : endMode);
  return ok && finished;
}

// 32 hexadecimal digits, or an empty text when slot 0 has no connector or its connector offers no
// digest.
std::string TriggerDigest(DbItf* itf) {
  DbSlot& s = itf->Slots[0];
  if (!s.Ops || !s.Ops->SchemaDigest) return "";
  KerMd5 md5;
  KerMd5Init(&md5);
  s.Ops->SchemaDigest(itf, nullptr, &md5);
  uint8_t digest[16];
  KerMd5Final(&md5, digest);
  char hex[33];
  KerMd5Hex(digest, hex);
  return hex;
}

// A check says a slot needs a change when its schema differs or a data-upgrade step is pending.
bool SchemaInLine(DbItf* itf, uint32_t slot) {
  if (slot != 0) return true;  // the second slot's connector keeps no schema of its own here
  int ok = Phase(itf, slot, DBITF_E_UPGRADE_PHASE_CHECK, DbItfCatalog(itf)->Tables, -1);
  // Matching tables are not enough: a pending step still forces the upgrade, since it converts
  // data that the table comparison does not cover.
  if (ok && DbItfUpgradeStepFirst(itf, slot) >= 0) ok = 0;
  itf->TriggerHash = TriggerDigest(itf);
  return ok != 0;
}

// Row 0 holds the stamp of the last step run. DbItfUpgradeStepFirst compares against it, so it
// must advance in the same transaction as the step's data.
void WriteStepStamp(DbItf* itf, int64_t stamp) {
  if (ApiDbItfGetKey(itf, &DB_ITF_VERSION, 0))
    ApiDbItfUpdate(itf, 0, &DB_ITF_VERSION_UPDATE, 1, stamp);
  else
    ApiDbItfInsert(itf, nullptr, &DB_ITF_VERSION_INSERT, 2, 0, stamp);
}

// Runs the pending data-upgrade steps and the full sync; returns the upgrade text (time stamps of
// the steps run, "; " between them).
std::string SchemaUpgrade(DbItf* itf, uint32_t slot) {
  Phase(itf, slot, DBITF_E_UPGRADE_PHASE_PRE, nullptr, 0);
  std::string text;
  int32_t first = DbItfUpgradeStepFirst(itf, slot);
  const DbItfUpgradeStep* steps = g_steps.load();
  if (first >= 0) {
    // The version table must exist before the first WriteStepStamp; a new database does not have
    // it yet.
    static const DbTable* const kStepTables[] = {&DB_ITF_DEBUG_CONNECTOR_HASHES, &DB_ITF_VERSION, nullptr};
    Phase(itf, slot, DBITF_E_UPGRADE_PHASE_USER, kStepTables, 0);
    // Runs from the first pending step to the end of the list. With 200 stored and steps 100, 200,
    // 300 and 400, first is 2 and the steps 300 and 400 run.
    for (int32_t i = first; steps[i].Upgrade; ++i) {
      itf->CurrentStepIndex.store(i);
      DbSql* stamp = DbSqlCreate(DbItfCatalog(itf), 1, 64);
      DbSqlAppendTimestamp(stamp, uint64_t(steps[i].Timestamp), 0);
      if (!text.empty()) text += "; ";
      text += DbSqlTerminate(stamp);
      // Brings the tables to the layout this step's function was written for, which may be older
      // than the catalog's. Null Layouts sync nothing.
      Phase(itf, slot, DBITF_E_UPGRADE_PHASE_USER, steps[i].Layouts, 0);
      itf->CurrentStep.store(&steps[i]);
      steps[i].Upgrade(itf);
      itf->CurrentStep.store(nullptr);
      WriteStepStamp(itf, steps[i].Timestamp);
    }
    itf->CurrentStepIndex.store(-1);
  }
  // Needed without steps too, when only the schema differs; after steps it takes the tables from
  // their last layouts to the current ones.
  Phase(itf, slot, DBITF_E_UPGRADE_PHASE_FULL, DbItfCatalog(itf)->Tables, 0);
  if (text.size() > kUpgradeTextMax) text.resize(kUpgradeTextMax);
  return text;
}

void IncompatibleSchema(DbItf* itf) {
  const char* text = "Incompatible DB Schema \n";
  fputs(text, stdout);
  fflush(stdout);
  KerLogText(1, "%s", text);
  DbModFatal(itf);
}

}  // namespace

void DbItfSetUpgradeSteps(const DbItfUpgradeStep* steps) {
  g_steps.store(steps);
}

// Index and step are separate loads: while a step's layouts are synced the index is already set
// and the step still null.
const DbItfUpgradeStep* DbItfCurrentUpgradeStep(const DbItf* itf, int32_t* index) {
  if (index) *index = itf->CurrentStepIndex.load();
  return itf->CurrentStep.load();
}

const char* DbItfAppVersion() {
  // The compiler fills in date and time when it compiles this source file, so rebuilding other
  // files alone leaves them unchanged.
  return "5.0.51-rel " __DATE__ " " __TIME__;
}

const char* DbItfSchemeId() {
  return DB_ITF_SCHEME_ID;
}

void DbItfUpgradeLockCreate(DbItf* itf) {
  DbSlot& s = itf->Slots[0];
  // The results of the CREATE statements are not looked at; the existence test of the next pass
  // decides, which also accepts a table another node made meanwhile.
  for (int attempt = 1; attempt <= kLockTableTries; ++attempt) {
    if (itf->Terminating.load()) DbModRaise(1);
    if (s.Ops->TableExists(s.Instance, DB_ITF_UPGRADE_LOCK.Name) == DBITF_E_RESULT_OK) return;
    if (attempt == kLockTableTries) break;
    ApiDbItfCommandText(itf, "CREATE SCHEMA IF NOT EXISTS public");
    ApiDbItfCommandText(itf, kCreateLock);
  }
  DbModFatal(itf);
}

int32_t DbItfUpgradeStepFirst(DbItf* itf, uint32_t slot) {
  const DbItfUpgradeStep* steps = g_steps.load();
  if (slot != 0 || !steps || !steps[0].Upgrade) return -1;
  int64_t stored = 0;
  // Without the table or its row the stamp stays 0, so every step with a positive time stamp is
  // pending.
  if (ApiDbItfTableExists(itf, &DB_ITF_VERSION) == DBITF_E_RESULT_OK) {
    auto* row = static_cast<DbItfVersionRec*>(ApiDbItfGetKey(itf, &DB_ITF_VERSION, 0));
    if (row) stored = row->ActTimestamp;
  }
  // Relies on the ascending order: everything after the first newer step is newer as well.
  for (int32_t i = 0; steps[i].Upgrade; ++i)
    if (steps[i].Timestamp > stored) return i;
  return -1;
}

void DbItfDataUpgrade(DbItf* itf) {
  CatalogWithOwnTables(itf);
  // PostgreSQL keeps a table lock until the transaction ends, so the check, the steps and the
  // history row all belong in this one transaction. The check comes after the lock, so a node that
  // waited sees the finished schema and does not upgrade again.
  ApiDbItfBegin(itf);
  DbItfReq lock{};
  lock.Sql = "LOCK TABLE DB_ITF_UPGRADE_LOCK in EXCLUSIVE mode";
  if (ApiDbItfCommandReq(itf, &lock) != DBITF_E_RESULT_OK) {
    DbModFatal(itf);
    ApiDbItfEnd(itf, 1);
    return;
  }
  for (uint32_t slot = 0; slot < 2; ++slot) {
    if (!itf->Slots[slot].Ops || SchemaInLine(itf, slot)) continue;
    if (itf->RefuseIncompatible) {
      IncompatibleSchema(itf);
      break;
    }
    std::string text = SchemaUpgrade(itf, slot);
    if (slot == 0) {
      // Taken again because the upgrade may have changed what SchemaInLine digested.
      itf->TriggerHash = TriggerDigest(itf);
      ApiDbItfInsert(itf, nullptr, &DB_ITF_UPGRADE_HISTORY_INSERT, 4, DbItfAppVersion(), DbItfSchemeId(),
                     itf->TriggerHash.c_str(), text.c_str());
    }
  }
  char uuid[40];
  DbItfNodeUuidText(uuid);
  // Creates row 0 with NewDb set on the first start only. An existing row keeps its flag, so a new
  // database stays marked until DbItfAppInit clears it; the update below records this node in
  // either case.
  ApiDbItfInsertIgnore(itf, &DB_ITF_UPGRADE_LOCK_INSERT, 3, 0, "", 1);
  ApiDbItfUpdate(itf, 0, &DB_ITF_UPGRADE_LOCK_INSTANCE, 1, uuid);
  // End mode 1 rolls back and 2 commits. No confirmation is posted after a rollback, and a failed
  // commit raises before PostConf is reached.
  if (itf->Fatal.load()) {
    ApiDbItfEnd(itf, 1);
    return;
  }
  ApiDbItfEnd(itf, 2);
  PostConf(itf, DB_ITF_MNG_CONN_DATA_UPGRADE_CONF);
}

void DbItfAppInitRelease(DbItf* itf) {
  // The fields are cleared before Release is called, so a second call finds nothing to release.
  const DbItfAppInitOps* ops = itf->AppInitOps;
  itf->AppInitOps = nullptr;
  if (ops && ops->Release) ops->Release(itf->AppInitArg);
  itf->AppInitArg = nullptr;
}

void DbItfAppInit(DbItf* itf) {
  ApiDbItfBegin(itf);
  DbItfReq lock{};
  lock.Sql = "LOCK TABLE DB_ITF_INSTANCES in EXCLUSIVE mode";
  if (ApiDbItfCommandReq(itf, &lock) != DBITF_E_RESULT_OK) {
    DbModFatal(itf);
    ApiDbItfEnd(itf, 1);
    return;
  }
  int32_t node = itf->NodeId.load();
  auto* lockRow = static_cast<DbItfUpgradeLockRec*>(ApiDbItfGetKey(itf, &DB_ITF_UPGRADE_LOCK, 0));
  auto* instance = static_cast<DbItfInstanceRec*>(ApiDbItfGetKey(itf, &DB_ITF_INSTANCES, uint64_t(node)));
  // Both rows must exist by now: DbItfDataUpgrade writes the lock row, and the instance row is
  // looked up under this node's id.
  if (!lockRow || !instance) {
    DbModFatal(itf);
    ApiDbItfEnd(itf, 1);
    return;
  }
  if (itf->AppInitOps) {
    // Bit 1 means a new database, bit 2 a new node: the first node on a new database gets 3, a
    // further new node 2, a plain restart 0 and no Notify.
    uint32_t bits = (lockRow->NewDb ? 1u : 0u) | (instance->NewInstance ? 2u : 0u);
    // Taken before the call: a rerun of this request (the commit failed) does not tell it twice.
    const DbItfAppInitOps* ops = itf->AppInitOps;
    void* arg = itf->AppInitArg;
    itf->AppInitOps = nullptr;
    itf->AppInitArg = nullptr;
    if (bits && ops->Notify) ops->Notify(itf, arg, bits);
    if (ops->Release) ops->Release(arg);
  }
  // Clearing both flags in the transaction that read them, under the instances lock, keeps a
  // second node from also seeing the database as new.
  if (lockRow->NewDb) ApiDbItfUpdate(itf, 0, &DB_ITF_UPGRADE_LOCK_NEWDB, 1, 0);
  if (instance->NewInstance) ApiDbItfUpdate(itf, uint64_t(node), &DB_ITF_INSTANCES_NEW, 1, 0);
  ApiDbItfEnd(itf, 2);
  PostConf(itf, DB_ITF_MNG_APP_INIT_CONF);
}
