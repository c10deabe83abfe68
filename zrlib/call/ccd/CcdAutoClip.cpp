// AutoCLIP memory: which local party last had a call or message with a number, kept per router
// until it expires, saved, used and purged on call processing's reports; and the scan routing reads
// the records through.
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/call/ccd/CcDb.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/core/clock/KerClock.h"

namespace {

// Milliseconds to the clock's 100-ns units in 64 bits: a 32-bit product wraps past 214748 ms.
int64_t ValidTillOf(int64_t now, int32_t timeOutMs) {
  // One millisecond is 10000 units, so a timeout of 60000 ms puts the limit 600000000 units after
  // now. A timeout of 0 gives now itself, which does no harm because Expired ignores ValidTill for
  // such rows.
  return now + int64_t(timeOutMs) * 10000;
}

int64_t Now() {
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  return int64_t(now);
}

// A failed delete unwinds the request through CcDbMust, and the layer then runs the request again.
void PurgeExpired(DbItf* itf, int64_t now) {
  CcDbMust(ApiDbItfDelete(itf, &CCI_AC_ROUTER_RECORDS_OLD, 1, now));
}

// A TimeOut of 0 marks a record that does not expire. The comparison is strict, so a record whose
// ValidTill equals now still counts as valid.
bool Expired(const CCT_S_AC_ROUTER_RECORD& r, int64_t now) {
  return r.ValidTill < now && r.TimeOut != 0;
}

const char* Text(const char* s) {
  return s ? s : "";
}

// A record read from an iterator with its texts held here, so it outlives the next fetch.
struct HeldRecord {
  // Until Fix runs, the text pointers in Row still point at the memory of the record it was copied
  // from.
  CCT_S_AC_ROUTER_RECORD Row;
  std::string Info, CpnText;
  bool InfoNull, CpnNull;
  // Must run again after each copy or move, once the object is in its final place: a short
  // std::string keeps its characters inside itself, so growth of a vector changes their address.
  // The two flags keep a null text apart from an empty one.
  void Fix() {
    Row.pInfo = InfoNull ? nullptr : Info.data();
    Row.Cpn.pInfo = CpnNull ? nullptr : CpnText.data();
  }
};

// Copies the texts but leaves Row's pointers on the source, so callers run Fix before they use
// them.
HeldRecord Hold(const CCT_S_AC_ROUTER_RECORD* r) {
  HeldRecord h{*r, Text(r->pInfo), Text(r->Cpn.pInfo), r->pInfo == nullptr, r->Cpn.pInfo == nullptr};
  return h;
}

// The row belongs to the party of the request: its user, or without one, a number form of its Cpn.
bool SameParty(const CCT_S_GLOBAL* global, const CcAcScanReq* req, const CCT_S_AC_ROUTER_RECORD& row) {
  // A UserId of -1 means no user. With a user, only the id counts and the number is not compared.
  if (req->UserId != -1) return row.UserId == req->UserId;
  if (!req->Cpn) return false;
  CcNumberForms f;
  for (int ok = CcNumberFormsFirst(global, req->Cpn, &f); ok; ok = CcNumberFormsNext(&f)) {
    if (f.Form.Attr.Scheme != row.Cpn.Attr.Scheme) continue;
    // The number type matters for phone numbers only; for other schemes, equal scheme and text are
    // enough.
    if (row.Cpn.Attr.Scheme == CP_E_SCHEME_PHONE_NUMBER && f.Form.Attr.Type != row.Cpn.Attr.Type) continue;
    if (strcmp(f.Form.Info, Text(row.Cpn.pInfo)) == 0) return true;
  }
  return false;
}

bool ReadAcProperties(KerMess* m, CC_IE_S_AC_PROPERTIES* out) {
  void* ie = KerMessFindIe(m, CC_IE_AC_PROPERTIES);
  // A shorter element is refused, so the copy below cannot read past its end; a longer one is
  // accepted and its tail ignored.
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof *out) return false;
  memcpy(out, ie, sizeof *out);
  // Both numbers end inside their fields, whatever the sender wrote.
  out->Clip.Info[sizeof out->Clip.Info - 1] = 0;
  out->Cpn.Info[sizeof out->Cpn.Info - 1] = 0;
  return true;
}

// Stores one record for the party that reached the number in Clip. A message without valid
// properties, or one naming an unknown router or parameter row, changes nothing. The scan runs
// before the insert, because it deletes the party's earlier records for the number and would
// otherwise delete the new one too.
void Save(DbItf* itf, KerMess* m, int64_t now) {
  CC_IE_S_AC_PROPERTIES p;
  if (!ReadAcProperties(m, &p)) return;
  auto* routerRow = static_cast<const CCT_S_AC_ROUTER*>(ApiDbItfGetKey(itf, &CCT_AC_ROUTERS, p.IdACRouter));
  if (!routerRow) return;
  // Held by value across the reads and deletes that follow; the name pointer is cleared because
  // its text is not held with it.
  CCT_S_AC_ROUTER router = *routerRow;
  router.Name = nullptr;
  auto* paramRow = static_cast<const CCT_S_AC_PARAM*>(ApiDbItfGetKey(itf, &CCT_AC_PARAMS, p.IdACParam));
  if (!paramRow) return;
  CCT_S_AC_PARAM param = *paramRow;
  // The answered and unanswered filter applies to calls only; messages pass whatever StoreType
  // says.
  if (!p.IsMsg) {
    if (param.StoreType == CCT_E_AC_PARAMS_STORE_TYPE_ANSWERED && p.Unanswered) return;
    if (param.StoreType == CCT_E_AC_PARAMS_STORE_TYPE_UNANSWERED && !p.Unanswered) return;
  }
  CcAcScanReq scan{};
  scan.Router = &router;
  scan.IsMsg = p.IsMsg != 0;
  scan.Port = p.Port;
  scan.Clip = &p.Clip;
  scan.UserId = p.UserId;
  scan.Now = now;
  scan.Cpn = &p.Cpn;
  int32_t indexUse = 0;
  // A sequential router puts the new record last. With A at 0, B at 1 and C at 2, saving B again
  // deletes its old record, finds 2 as the highest and gives B index 3. With no record left the
  // index is 0.
  if (router.Strategy == CCT_E_AC_ROUTER_STRATEGY_SEQUENTIALY) {
    CcDbAcRecordsScan(itf, &scan, CC_AC_SCAN_HIGHEST_INDEX);
    if (scan.HasFound) indexUse = scan.Found.IndexUse + 1;
  } else {
    // The last-one strategy clears every matching row, so the new record stands alone. Other
    // strategies remove only the rows of the same party.
    CcDbAcRecordsScan(itf, &scan,
                      router.Strategy == CCT_E_AC_ROUTER_STRATEGY_LAST_ONE ? CC_AC_SCAN_DELETE_ALL
                                                                           : CC_AC_SCAN_PURGE_PARTY);
  }
  CCT_S_AC_ROUTER_RECORD rec;
  ApiDbItfRecordInit(itf, &CCT_AC_ROUTER_RECORDS, &rec);
  rec.ACRouterId = router.Id;
  rec.IndexUse = indexUse;
  rec.Flags = param.FlagsAuto;
  rec.TimeOut = param.TimeOut;
  rec.ValidTill = ValidTillOf(now, param.TimeOut);
  rec.IsMsg = p.IsMsg ? 1 : 0;
  rec.Scheme = p.Clip.Attr.Scheme;
  rec.pInfo = p.Clip.Info;
  rec.Port = p.Port;
  rec.UserId = p.UserId;
  // The party's number is stored only when there is no user, matching how SameParty later tells
  // parties apart.
  if (p.UserId == -1) {
    rec.Cpn.Attr = p.Cpn.Attr;
    rec.Cpn.pInfo = p.Cpn.Info;
  }
  CcDbMust(ApiDbItfInsertRecord(itf, &CCT_AC_ROUTER_RECORDS, &rec));
}

void Used(DbItf* itf, KerMess* m, int64_t now) {
  void* keyIe = KerMessFindIe(m, CC_IE_AC_KEY);
  if (!keyIe || uint32_t(KerIeHeader(keyIe)->Len) < sizeof(int32_t)) return;
  int32_t key;
  memcpy(&key, keyIe, sizeof key);
  auto* row = static_cast<const CCT_S_AC_ROUTER_RECORD*>(
      ApiDbItfGetKey(itf, &CCT_AC_ROUTER_RECORDS, uint64_t(uint32_t(key))));
  if (!row || Expired(*row, now)) return;
  // Held with its texts, since further reads follow and the update at the end needs the row as it
  // was read.
  HeldRecord asRead = Hold(row);
  asRead.Fix();
  const bool isMsg = KerMessFindIe(m, CC_IE_IS_MSG) != nullptr;
  const bool del = isMsg ? asRead.Row.Flags.MSG_DELETE : asRead.Row.Flags.CALL_DELETE;
  const bool restart = isMsg ? asRead.Row.Flags.MSG_RESTART : asRead.Row.Flags.CALL_RESTART;
  // Deletion wins over restart: a record flagged for both is removed and its time is not extended.
  if (del) {
    CcDbMust(ApiDbItfDeleteKey(itf, &CCT_AC_ROUTER_RECORDS, uint64_t(uint32_t(key))));
    return;
  }
  HeldRecord copy = asRead;
  // The copied pointers still lead to the strings of asRead, so the copy needs its own Fix.
  copy.Fix();
  bool changed = false;
  auto* routerRow = static_cast<const CCT_S_AC_ROUTER*>(
      ApiDbItfGetKey(itf, &CCT_AC_ROUTERS, uint64_t(uint32_t(asRead.Row.ACRouterId))));
  // For these two strategies a used record moves to the front, one below the lowest index. With
  // indexes 0, 1 and 2, using the record at 2 gives it -1; a record that is already the lowest
  // keeps its index.
  if (routerRow && (routerRow->Strategy == CCT_E_AC_ROUTER_STRATEGY_SEQUENTIALY ||
                    routerRow->Strategy == CCT_E_AC_ROUTER_STRATEGY_LAST_ONE)) {
    CCT_S_AC_ROUTER router = *routerRow;
    router.Name = nullptr;
    CP_S_CALL_ADDRESS clip{};
    clip.Attr.Scheme = asRead.Row.Scheme;
    strncpy(clip.Info, Text(asRead.Row.pInfo), sizeof clip.Info - 1);
    CcAcScanReq scan{};
    scan.Router = &router;
    scan.IsMsg = asRead.Row.IsMsg != 0;
    scan.Port = asRead.Row.Port;
    scan.Clip = &clip;
    // With no user and no Cpn, SameParty is false for each row, so this scan only looks and
    // deletes nothing.
    scan.UserId = -1;
    // Zero switches off the scan's expiry test.
    scan.Now = 0;
    CcDbAcRecordsScan(itf, &scan, CC_AC_SCAN_LOWEST_INDEX);
    if (scan.HasFound && scan.Found.Id != asRead.Row.Id) {
      copy.Row.IndexUse = scan.Found.IndexUse - 1;
      changed = true;
    }
  }
  if (restart && asRead.Row.TimeOut != 0) {
    copy.Row.ValidTill = ValidTillOf(now, asRead.Row.TimeOut);
    changed = true;
  }
  if (changed) CcDbMust(ApiDbItfUpdateRecord(itf, &CCT_AC_ROUTER_RECORDS, &asRead.Row, &copy.Row));
}

}  // namespace

// Writes the attributes, then at most 255 characters of text, then a zero byte. A null address
// gives zeroed attributes and an empty text.
void CcCalledAddressAppend(KerMess** builder, const CP_S_DB_CALL_ADDRESS* a) {
  const char* text = a ? a->pInfo : nullptr;
  CP_CALL_ADDRESS_ATTR attr{};
  if (a) attr = a->Attr;
  size_t n = text ? strnlen(text, 255) : 0;
  auto* data = static_cast<uint8_t*>(
      KerMessAddIe(builder, nullptr, CP_IE_CALLED_ADDRESS, uint32_t(sizeof attr + n + 1)));
  memcpy(data, &attr, sizeof attr);
  if (n) memcpy(data + sizeof attr, text, n);
  data[sizeof attr + n] = 0;
}

// A record with a user leads to that user. Without one, the strategy decides: under ALL the
// destination names the record itself, otherwise it is the router's own destination, followed by
// the record's number as the called address.
void CcAcDestAppend(KerMess** builder, const CCT_S_AC_ROUTER* router, const CCT_S_AC_ROUTER_RECORD* r) {
  IE_S_DEST_ID_AC d{};
  d.Active = r->Flags.USED_ACTIVE ? 1 : 0;
  d.KeyId = r->Id;
  bool withAddress = false;
  if (r->UserId != -1 || !router) {
    d.Dest = {CC_E_DEST_TYPE_USER, r->UserId};
  } else if (router->Strategy == CCT_E_AC_ROUTER_STRATEGY_ALL) {
    d.Dest = {CC_E_DEST_TYPE_AUTOCLIP_REC, r->Id};
  } else {
    d.Dest = router->AddressDest;
    withAddress = true;
  }
  KerMessAddIe(builder, &d, CC_IE_DESTINATION_ID_AC, sizeof d);
  if (withAddress) CcCalledAddressAppend(builder, &r->Cpn);
}

// Visits the rows stored under each form of the number in Clip. HasFound and Hit are reset first,
// so a caller that gets an early return sees no result rather than an old one.
void CcDbAcRecordsScan(DbItf* itf, CcAcScanReq* req, int32_t mode) {
  req->HasFound = false;
  req->Hit = 0;
  const CCT_S_GLOBAL* global = CcDbGetGlobal(itf);
  if (!global || !req->Router || !req->Clip) return;
  CcNumberForms f;
  for (int ok = CcNumberFormsFirst(global, req->Clip, &f); ok; ok = CcNumberFormsNext(&f)) {
    // The rows are read whole first: deleting while the cursor is open would race its paging.
    std::vector<HeldRecord> rows;
    DbItfIterator* it = ApiDbItfIterator(itf, &CCI_AC_ROUTER_RECORDS_KEY, 4, req->Router->Id,
                                         req->IsMsg ? 1 : 0, f.FormContact.Scheme, f.Form.Info);
    for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
      rows.push_back(Hold(static_cast<const CCT_S_AC_ROUTER_RECORD*>(r)));
    for (HeldRecord& h : rows) {
      h.Fix();
      const CCT_S_AC_ROUTER_RECORD& row = h.Row;
      if (req->Now != 0 && Expired(row, req->Now)) continue;
      if (req->Router->Flags_PORT && row.Port != req->Port) continue;
      // Runs before the mode is looked at, so in every mode the request's own rows are deleted and
      // are neither counted for an index nor appended.
      if (SameParty(global, req, row)) {
        CcDbMust(ApiDbItfDeleteKey(itf, &CCT_AC_ROUTER_RECORDS, uint64_t(uint32_t(row.Id))));
        continue;
      }
      switch (mode) {
        case CC_AC_SCAN_DELETE_ALL:
          CcDbMust(ApiDbItfDeleteKey(itf, &CCT_AC_ROUTER_RECORDS, uint64_t(uint32_t(row.Id))));
          break;
        case CC_AC_SCAN_HIGHEST_INDEX:
        case CC_AC_SCAN_LOWEST_INDEX: {
          // Strict comparison: among rows with equal indexes the first one read is kept.
          bool better =
              !req->HasFound || (mode == CC_AC_SCAN_HIGHEST_INDEX ? req->Found.IndexUse < row.IndexUse
                                                                  : req->Found.IndexUse > row.IndexUse);
          if (better) {
            req->Found = row;
            // The texts belong to rows, which ends with this pass of the loop, so Found keeps only
            // the plain fields.
            req->Found.pInfo = nullptr;
            req->Found.Cpn.pInfo = nullptr;
            req->HasFound = true;
          }
          break;
        }
        case CC_AC_SCAN_APPEND:
          if (req->Builder) CcAcDestAppend(req->Builder, req->Router, &row);
          req->Hit = 1;
          break;
        default:
          break;
      }
    }
  }
}

// Each of the three requests first purges expired records; CCD_AC_DEL_OLD_REQ does nothing more.
bool CcdAcRequest(DbItf* itf, KerMess* m) {
  switch (m->Id) {
    case CCD_AC_SAVE_REQ:
    case CCD_AC_USED_REQ:
    case CCD_AC_DEL_OLD_REQ:
      break;
    default:
      return false;
  }
  // One time serves the whole request, so the purge, the expiry tests and the new ValidTill agree.
  const int64_t now = Now();
  PurgeExpired(itf, now);
  if (m->Id == CCD_AC_SAVE_REQ) Save(itf, m, now);
  if (m->Id == CCD_AC_USED_REQ) Used(itf, m, now);
  return true;
}
