// The user-history requests of the "AOC" DB module: the history answer and counts (no records and
// zero counts: how a history is read from AOCT_RECORDS is not settled yet) and the removal of one
// record from a dialled or received history.
#include <algorithm>
#include <cstring>

#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/cc/CcTypes.h"

namespace {

bool Params(KerMess* m, IE_S_AOC_HISTORY_PARAMS* out) {
  void* f = KerMessFindIe(m, AOC_IE_HISTORY_PARAMS);
  if (!f || KerIeHeader(f)->Len < int32_t(sizeof *out)) return false;
  memcpy(out, f, sizeof *out);
  return true;
}

// An answer can be at most this large however many records are asked for.
constexpr int32_t kMaxHistoryRecords = 1000;
constexpr uint32_t kHistoryRecordRoom = 100;

const DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
const DbCursor kByReference = {"AOCI_RECORDS_REFERENCE", &AOCT_RECORDS, nullptr, nullptr, 0, 1, &kInt, {}};

}  // namespace

void AocDbHistory(DbItf* itf, KerMess* m) {
  if (ApiDbItfRequestIsRemote()) return;  // a message-bus proxy stands for a peer nobody vouched for
  switch (m->Id) {
    case AOC_GET_USER_HISTORY_REQ: {
      IE_S_AOC_HISTORY_PARAMS p;
      if (!Params(m, &p)) return;
      const uint32_t room = uint32_t(std::clamp(p.Count, 0, kMaxHistoryRecords)) * kHistoryRecordRoom;
      KerMess* r = KerMessNew(KER_MESS_GROUP_AOC, AOC_GET_USER_HISTORY_CONF, room + 64);
      if (void* ref = KerMessFindIe(m, IE_REFERENCE)) KerMessAddIeCopy(&r, ref);
      if (p.WantCounts) {
        const IE_S_AOC_HISTORY_COUNTS zero{0, 0, 0};
        KerMessAddIe(&r, &zero, AOC_IE_HISTORY_COUNTS, sizeof zero);
      }
      KerMessSend(r, m->SrcHandle);
      return;
    }
    case AOC_GET_USER_HISTORY_COUNTS_REQ: {
      if (!KerMessFindIe(m, CC_IE_USER_ID)) return;
      KerMess* r = KerMessNew(KER_MESS_GROUP_AOC, AOC_GET_USER_HISTORY_COUNTS_CONF, 64);
      if (void* ref = KerMessFindIe(m, IE_REFERENCE)) KerMessAddIeCopy(&r, ref);
      const IE_S_AOC_HISTORY_COUNTS zero{0, 0, 0};
      KerMessAddIe(&r, &zero, AOC_IE_HISTORY_COUNTS, sizeof zero);
      KerMessSend(r, m->SrcHandle);
      return;
    }
    case AOC_DEL_USER_HISTORY_REQ: {
      IE_S_AOC_HISTORY_PARAMS p;
      if (!Params(m, &p)) return;
      IE_S_AOC_HISTORY_DEL_CONF_MSG_PARAMS conf{};
      void* given = KerMessFindIe(m, AOC_IE_HISTORY_DEL_CONF_MSG_PARAMS);
      if (given && KerIeHeader(given)->Len >= int32_t(sizeof conf)) {
        memcpy(&conf, given, sizeof conf);
        conf.ReferenceLen = std::min<uint32_t>(conf.ReferenceLen, sizeof conf.Reference);
      } else {
        conf.MsgGroup = KER_MESS_GROUP_AOC;
        conf.MsgId = AOC_DEL_USER_HISTORY_CONF;
        if (void* ref = KerMessFindIe(m, IE_REFERENCE)) {
          conf.ReferenceLen = std::min<uint32_t>(uint32_t(KerIeHeader(ref)->Len), sizeof conf.Reference);
          memcpy(conf.Reference, ref, conf.ReferenceLen);
        }
        conf.ThreadHandle = uint32_t(m->SrcHandle);
      }
      if (p.FromReference) {
        const char* sql = p.HistoryType == 0 ? "update AOCT_RECORDS set DialValid=false where Reference=$1"
                                             : "update AOCT_RECORDS set RecvValid=false where Reference=$1";
        ApiDbItfCommand(itf, sql, &kByReference, 1, p.Reference);
      }
      // Never back to this module: a confirmation of its own group would come round as a request.
      if (conf.MsgGroup == KER_MESS_GROUP_AOC && KER_T_HANDLE(conf.ThreadHandle) == ApiDbItfModuleProcess())
        return;
      if (conf.MsgGroup > 0xFFFF || conf.MsgId > 0xFFFF || !conf.ThreadHandle) return;
      KerMess* r = KerMessNew(uint16_t(conf.MsgGroup), uint16_t(conf.MsgId), 64);
      KerMessAddIe(&r, conf.Reference, IE_REFERENCE, conf.ReferenceLen);
      KerMessSend(r, KER_T_HANDLE(conf.ThreadHandle));
      return;
    }
    default:
      return;
  }
}
