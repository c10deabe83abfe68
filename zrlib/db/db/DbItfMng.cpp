/*
 * Supports the start-up and shutdown of the DBItf thread: it decides which messages count, answers
 * descriptor and hash requests, writes the hash file, deletes the node's active row and starts the
 * minute tick. A descriptor request is resolved by name in the catalog, turned into a byte block
 * by one of two builders and sent back as a confirmation. The builders keep their results in
 * function-local maps under a mutex and hand out references that outlive the lock, so an entry
 * must not be erased or changed once built.
 */
#include "zrlib/db/db/DbItfMng.h"

#include <cstdio>
#include <strings.h>

#include <cstring>
#include <map>
#include <mutex>
#include <filesystem>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/db/db/DbItfInternal.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/core/host/AppEntry.h"
#include "zrlib/core/host/KerProcess.h"
#include "zrlib/db/db/DbSubscribe.h"

bool DbItfFromMessageBus(const KerMess* m) {
  return m->MsgbObject != 0 && m->Group >= KER_MESS_GROUP_DB_ITF && m->Group <= KER_MESS_GROUP_DB_ITF + 3;
}

bool DbItfMngSenderTrusted(DbItf* itf, const KerMess* m) {
  // The ticks of the thread's own timers come without a sender; each only repeats a step that is
  // safe to repeat (another accessibility check, a minute run already handled for this minute).
  if (m->Id == DB_ITF_MNG_CHECK_DB_ACCESSIBILITY_RETRY || m->Id == DB_ITF_MNG_MINUTE_TIMER) return true;
  if (m->SrcHandle == itf->Thread) return true;
  // The destroyed notice counts here only when it comes from the monitor object itself; from
  // another sender the same id falls through to the worker lookup.
  if (m->Id == DB_ITF_MNG_SUBSCRIBER_HANDLE_MONITOR_DESTROYED && m->SrcHandle != 0 &&
      m->SrcHandle == DbHandleMonObject(itf))
    return true;
  std::lock_guard guard(itf->WorkerLock);
  return itf->WorkerHandles.count(m->SrcHandle) != 0;
}

const std::vector<uint8_t>& DbItfRecordDesc(const DbTable* table) {
  static std::mutex lock;
  static std::map<const DbTable*, std::vector<uint8_t>> built;
  std::lock_guard guard(lock);
  // The lookup creates an empty entry on first use, and empty means not built yet; a finished
  // descriptor holds at least its header.
  std::vector<uint8_t>& desc = built[table];
  if (!desc.empty()) return desc;
  auto put = [&](uint32_t v) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    desc.insert(desc.end(), b, b + 4);
  };
  put(table->RecordSize);
  put(0);  // total length, written below
  desc.insert(desc.end(), 16, 0);
  // Pass 0 collects the text offsets and pass 1 the image offsets, and each writes its end mark
  // even without a match: two text columns and no image give 24 + 8 + 4 + 4 = 40 bytes.
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t i = 0; i < table->ColumnCount; ++i) {
      int32_t type = table->Columns[i].Type;
      bool text = type == DB_COL_VARCHAR || type == DB_COL_JSONB || type == DB_COL_UUID;
      if (pass == 0 ? text : type == DB_COL_IMAGE) put(table->Columns[i].Offset);
    }
    put(0xFFFFFFFFu);
  }
  uint32_t length = uint32_t(desc.size());
  memcpy(desc.data() + 4, &length, 4);
  return desc;
}

const std::vector<uint8_t>& DbItfParamsDesc(const DbCursor* cursor) {
  static std::mutex lock;
  static std::map<const DbCursor*, std::vector<uint8_t>> built;
  std::lock_guard guard(lock);
  std::vector<uint8_t>& desc = built[cursor];
  if (!desc.empty()) return desc;
  auto put = [&](uint32_t v) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    desc.insert(desc.end(), b, b + 4);
  };
  // Without a parameter list the count is ignored, which gives a 24-byte descriptor and a record
  // size of 8.
  const uint32_t n = cursor->Params ? cursor->ParamCount : 0;
  put(0);  // parameter-record size, written below
  put(24 + 8 * n);
  desc.insert(desc.end(), 8, 0);
  uint32_t offset = 8;
  for (uint32_t i = 0; i < n; ++i) {
    const DbCursorParam& p = cursor->Params[i];
    bool text = p.Type == DB_COL_VARCHAR || p.Type == DB_COL_JSONB || p.Type == DB_COL_UUID;
    int32_t code = text ? -1 : p.Type == DB_COL_IMAGE ? -2 : int32_t(p.Size);
    // Traced for a 4-byte value, a text and an image: offsets 8, 16 and 24, codes 4, -1 and -2,
    // record size 40. A 12-byte value would take (12 + 7) / 8 * 8 = 16.
    uint32_t room = text ? 8 : p.Type == DB_COL_IMAGE ? 16 : (p.Size + 7) / 8 * 8;
    put(offset);
    put(uint32_t(code));
    offset += room;
  }
  desc.insert(desc.end(), 8, 0);
  memcpy(desc.data(), &offset, 4);
  return desc;
}

void DbItfDescriptorReply(DbItf* itf, KerMess* request) {
  // The confirmation's id is the request's id plus one, so the two must stay neighbours.
  KerMess* r = KerMessNew(KER_MESS_GROUP_DB_ITF, uint16_t(request->Id + 1), 256);
  const auto* name = static_cast<const char*>(KerMessFindIe(request, DBITF_IE_STRUCT_DESC_NAME));
  DbCatalog* catalog = DbItfCatalog(itf);
  if (request->Id == DB_ITF_GET_RECORD_DESC_REQ && name && catalog && catalog->Tables) {
    for (const DbTable* const* t = catalog->Tables; *t; ++t) {
      if (strcasecmp((*t)->Name, name) != 0) continue;
      const std::vector<uint8_t>& desc = DbItfRecordDesc(*t);
      KerMessAddIe(&r, desc.data(), DBITF_IE_STRUCT_DESC, uint32_t(desc.size()));
      break;
    }
  }
  if (request->Id == DB_ITF_GET_PARAMS_DESC_REQ && name && catalog && catalog->Cursors) {
    for (const DbCursor* const* c = catalog->Cursors; *c; ++c) {
      // Cursors may be unnamed, and strcasecmp must not get a null pointer.
      if (!(*c)->Name || strcasecmp((*c)->Name, name) != 0) continue;
      const std::vector<uint8_t>& desc = DbItfParamsDesc(*c);
      KerMessAddIe(&r, desc.data(), DBITF_IE_STRUCT_DESC, uint32_t(desc.size()));
      break;
    }
  }
  ApiDbItfReply(itf, r);
}

void DbItfSchemaHashReply(DbItf* itf, KerMess* request) {
  KerMess* r = KerMessNew(KER_MESS_GROUP_DB_ITF_MNG, DB_ITF_MNG_SCHEMA_GET_HASH_CONF, 256);
  auto* row = ApiDbItfTableExists(itf, &DB_ITF_DEBUG_CONNECTOR_HASHES) == DBITF_E_RESULT_OK
                  ? static_cast<DbItfConnectorHashesRec*>(ApiDbItfGetKey(itf, &DB_ITF_DEBUG_CONNECTOR_HASHES, 0))
                  : nullptr;
  if (row) {
    // A null hash goes out as an empty string, with its terminator, because DbItfSchemeFileWrite
    // reads both elements as C strings.
    const char* scheme = row->SchemeHash ? row->SchemeHash : "";
    const char* connector = row->ConnectorHash ? row->ConnectorHash : "";
    KerMessAddIe(&r, scheme, DBITF_IE_SCHEME_HASH, uint32_t(strlen(scheme) + 1));
    KerMessAddIe(&r, connector, DBITF_IE_TRIGER_HASH, uint32_t(strlen(connector) + 1));
  }
  KerMessSend(r, request->SrcHandle ? request->SrcHandle : itf->Thread);
}

std::string DbItfSchemeFileFolder() {
  KerProcess* process = KerProcessGet();
  if (!process || process->IniPath.empty()) return "";
  std::string folder = std::filesystem::path(process->IniPath).parent_path().string();
  // A bare "app.ini" has no parent path and gives the empty string, while "conf/app.ini" gives
  // "conf/".
  return folder.empty() ? "" : folder + "/";
}

void DbItfSchemeFileWrite(KerMess* conf) {
  std::string path = DbItfSchemeFileFolder() + "DbScheme.txt";
  // Opening for writing truncates, so hashes of an earlier run do not survive one that has none.
  FILE* f = fopen(path.c_str(), "w");
  if (!f) {
    KerLogText(1, "DbItf: cannot write %s\n", path.c_str());
    return;
  }
  auto* scheme = static_cast<const char*>(KerMessFindIe(conf, DBITF_IE_SCHEME_HASH));
  auto* trigger = static_cast<const char*>(KerMessFindIe(conf, DBITF_IE_TRIGER_HASH));
  if (scheme && trigger) fprintf(f, "%s,%s\n", scheme, trigger);
  fclose(f);
}

void DbItfActiveRowRemove(DbItf* itf) {
  // The exchange lets one caller through, even when two arrive together; a later call returns here
  // without a second delete.
  if (!itf->ActiveInstance.exchange(0)) return;
  int32_t node = itf->NodeId.load();
  if (node >= 0) ApiDbItfDeleteKey(itf, &DB_ITF_ACTIVE_INSTANCES, uint64_t(node));
}

void DbItfMinuteTimerStart(DbItf* itf) {
  // The connector's own module drives the minute run from its one-second timer when it is there.
  if (itf->MinuteTimer || itf->Table[KER_MESS_GROUP_DB_POSTGRESQL_MOD]) return;
  KerMessTimerSpec spec{};
  spec.PeriodMs = 60000;
  spec.Flags = KER_MESS_TIMER_POST | KER_MESS_TIMER_PERIODIC;
  spec.Owner = itf->Thread;
  spec.Message = KerMessNew(KER_MESS_GROUP_DB_ITF_MNG, DB_ITF_MNG_MINUTE_TIMER, 64);
  spec.Message->SrcHandle = itf->Thread;
  itf->MinuteTimer = KerMessTimerCreate(&spec);
  // When creation fails, MinuteTimer stays null and a later call can try again.
  if (itf->MinuteTimer) KerMessTimerStartPeriod(itf->MinuteTimer, 60000);
}

void DbItfExitStatusSet(int status) {
  AppSetExitStatus(status);
}
