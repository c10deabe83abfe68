// The DB module "Media": endpoint reports of the media manager and the net source's questions about
// internet radio sources. Every message is handled in one transaction; answers leave at its commit.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/media/mng/MediaMngTypes.h"

namespace {

// One second is 10,000,000 units, so an hour is 3600 times that. The ages compared with these
// limits come from AgeOf in the same unit.
constexpr uint64_t kHour = 36000000000ULL;  // 100-ns units
constexpr uint64_t kThreeDays = 2592000000000ULL;
constexpr uint64_t kSevenDays = 6048000000000ULL;
// A threshold for stopping, not a hard cap: it is compared before an entry is added, so the last
// entry may carry the answer past it.
constexpr uint32_t kAnswerEntryBytes = 32768;

// The clock the database writes now() with into the time-stamp columns: the local wall clock (the
// session's zone is the process's). Ages are measured against it, so a zone offset cannot shift the
// one-hour back-off or the three-day cache.
KER_T_TIME_STAMP LocalNow() {
  KER_S_TIME t;
  KerTimeNowLocal(&t);
  KER_T_TIME_STAMP stamp = 0;
  KerTimeToFiletime(&t, &stamp);
  return stamp;
}

uint64_t AgeOf(KER_T_TIME_STAMP stamp, KER_T_TIME_STAMP now) {
  // A stamp ahead of the clock, as after the clock was set back, counts as age 0. Plain
  // subtraction would wrap to a huge age and make a new row look ancient.
  return now > stamp ? now - stamp : 0;
}

// ---- message fields ----

uint32_t IeLen(void* ie) {
  // A negative length becomes 0 here, because the callers compare unsigned sizes and would
  // otherwise see a very large field.
  int32_t len = KerIeHeader(ie)->Len;
  return len > 0 ? uint32_t(len) : 0;
}

// A CDRI_S_ADDR field whose bytes lie within the field; its image (Size + 4 bytes) or an empty one.
DBITF_S_IMAGE AddrImage(void* ie) {
  // The first check makes Size itself readable, the second compares it with the field. With a
  // 4-byte head, a 10-byte field claiming Size 8 would need 12 bytes and yields the empty image.
  // The image points into the message and is no copy, so it must not outlive it.
  if (!ie || IeLen(ie) < sizeof(CDRI_S_ADDR)) return {0, nullptr};
  auto* a = static_cast<CDRI_S_ADDR*>(ie);
  if (sizeof(CDRI_S_ADDR) + a->Size > IeLen(ie)) return {0, nullptr};
  return {uint32_t(sizeof(CDRI_S_ADDR) + a->Size), ie};
}

bool SameImage(const DBITF_S_IMAGE& a, const DBITF_S_IMAGE& b) {
  // Two empty images do not count as equal, so a stored row without an address matches no reported
  // endpoint.
  return a.Size == b.Size && a.Size && memcmp(a.pData, b.pData, a.Size) == 0;
}

// A record followed by zero-terminated text inside the field; the text, or null when the field is
// too short or the text runs past its end.
const char* TrailingText(void* ie, uint32_t head) {
  uint32_t len = ie ? IeLen(ie) : 0;
  // This also keeps len - head from wrapping below. Once memchr has found the zero inside the
  // field, callers can use the result as an ordinary C string.
  if (len <= head) return nullptr;
  const char* text = static_cast<const char*>(ie) + head;
  return memchr(text, 0, len - head) ? text : nullptr;
}

template <typename R>
const R* Record(void* ie) {
  // A longer field is accepted too, since several records are followed by text. Callers must test
  // for null, which stands for both a missing and a short field.
  return ie && IeLen(ie) >= sizeof(R) ? static_cast<const R*>(ie) : nullptr;
}

void AddTextRecord(KerMess** slot, int32_t id, const void* head, uint32_t headLen, const char* text) {
  size_t n = strlen(text);
  // Head and text are joined in one buffer because they form a single field. The terminating zero
  // is copied as well; TrailingText refuses text without it.
  std::vector<uint8_t> field(headLen + n + 1);
  memcpy(field.data(), head, headLen);
  memcpy(field.data() + headLen, text, n + 1);
  KerMessAddIe(slot, field.data(), id, uint32_t(field.size()));
}

void Send(KerMess* answer, KerMess* request) {
  KerMessSendFrom(answer, request->SrcHandle, ApiDbItfModuleProcess());
}

// ---- net sources ----

struct StoredEntry {
  // Owns its text, so the answer can be built after the iteration has ended without relying on row
  // memory.
  int32_t BitRate, Protocol;
  std::string Url;
};

// The source's stored entries, highest bit rate first, until the payload passes 32768 bytes.
void AddStoredEntries(DbItf* itf, int32_t sourceId, KerMess** slot) {
  std::vector<StoredEntry> rows;
  DbItfIterator* it = ApiDbItfIteratorUnfiltered(itf, &MEDIA_NET_SOURCE_ENTRY_BITRATE, 1, sourceId);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it)) {
    auto* e = static_cast<MEDIA_S_NET_SOURCE_ENTRY*>(r);
    if (e->Url) rows.push_back({e->BitRate, e->Protocol, e->Url});
  }
  for (const StoredEntry& e : rows) {
    // Tested before each entry: at 32700 bytes one more is still added, and the next round stops.
    // As the rows come by falling bit rate, the lowest rates are the ones left out.
    if ((*slot)->Len > kAnswerEntryBytes) break;
    MEDIA_S_NET_SOURCE_ENTRY_INFO info{{-1, -1, -1}, uint32_t(e.BitRate), e.Protocol};
    AddTextRecord(slot, MEDIA_IE_NET_SOURCE_ENTRY_INFO, &info, sizeof info, e.Url.c_str());
  }
}

// Answers with the asked source's field and its stored entries.
void SendStoredEntries(DbItf* itf, DbMessOwner answer, void* infoIe, int32_t sourceId, KerMess* request) {
  // The request's own field is echoed unchanged, so infoIe must not be null; both calls come after
  // its record was checked. The answer is passed by value, which hands its ownership over until
  // Release gives it to Send.
  KerMessAddIeCopy(answer.Slot(), infoIe);
  AddStoredEntries(itf, sourceId, answer.Slot());
  Send(answer.Release(), request);
}

void GetUrl(DbItf* itf, KerMess* m) {
  void* ie = KerMessFindIe(m, MEDIA_IE_NET_SOURCE_INFO);
  const auto* asked = Record<MEDIA_S_NET_SOURCE_INFO>(ie);
  // A new message in place of the request itself: a rerun of this request still finds it whole.
  DbMessOwner answer(KerMessNew(KER_MESS_GROUP_MEDIA, KER_MESS_ENUM_MEDIA_NET_SOURCE_GET_URL_CONF, 512));
  // The trace id comes from the source field when there is one, else from the request's header. An
  // answer is sent in either case; for an unknown source, or one without a Url, it carries no
  // source field.
  answer->TraceId = asked ? int16_t(asked->TraceId) : m->TraceId;
  if (asked) {
    auto* row = static_cast<MEDIA_S_NET_SOURCE*>(ApiDbItfGetKey(itf, &MEDIA_NET_SOURCE, uint64_t(asked->Id)));
    if (row && row->Url) {
      MEDIA_S_NET_SOURCE_INFO info{row->Id, -1, asked->TraceId, 0, uint32_t(row->Delay)};
      // Id and age are taken from the row before AddStoredEntries runs its own query, so nothing
      // after that query depends on the row pointer.
      int32_t id = row->Id;
      bool fresh = AgeOf(row->Actualized, LocalNow()) < kThreeDays;
      AddTextRecord(answer.Slot(), MEDIA_IE_NET_SOURCE_INFO, &info, sizeof info, row->Url);
      // A source actualized three days ago or earlier is answered with its Url alone, even if
      // entries are still stored.
      if (fresh) AddStoredEntries(itf, id, answer.Slot());
    }
  }
  Send(answer.Release(), m);
}

void SetUrlEntries(DbItf* itf, KerMess* m) {
  void* infoIe = KerMessFindIe(m, MEDIA_IE_NET_SOURCE_INFO);
  const auto* info = Record<MEDIA_S_NET_SOURCE_INFO>(infoIe);
  DbMessOwner answer(
      KerMessNew(KER_MESS_GROUP_MEDIA, KER_MESS_ENUM_MEDIA_NET_SOURCE_SET_URL_ENTRY_CONF, 512));
  if (!info) {
    Send(answer.Release(), m);
    return;
  }
  answer->TraceId = int16_t(info->TraceId);
  void* first = KerMessFindIe(m, MEDIA_IE_NET_SOURCE_ENTRY_INFO);
  // Without entries the request is a plain read: it returns what is stored, whatever its age, and
  // leaves the source row untouched.
  if (!first) {
    SendStoredEntries(itf, std::move(answer), infoIe, info->Id, m);
    return;
  }
  auto* row = static_cast<MEDIA_S_NET_SOURCE*>(ApiDbItfGetKey(itf, &MEDIA_NET_SOURCE, uint64_t(info->Id)));
  // For an unknown source nothing is stored; the echoed field without entries is the whole answer.
  if (!row) {
    KerMessAddIeCopy(answer.Slot(), infoIe);
    Send(answer.Release(), m);
    return;
  }
  // Read once, so the back-off test and the seven-day cutoff below measure from the same moment.
  KER_T_TIME_STAMP now = LocalNow();
  // Stall back-off: a source whose every entry proved dead is not stored again for an hour.
  if (row->Stall && AgeOf(row->Actualized, now) < kHour) {
    Send(answer.Release(), m);
    return;
  }
  // Besides ending the stall, this renews the stamp that GetUrl compares with its three-day limit,
  // so the entries stored below are handed out again.
  ApiDbItfCommand(itf, "update MEDIA_NET_SOURCE set (Stall,Actualized)=(false,now()) where Id=$1",
                  &MEDIA_NET_SOURCE_Q1, 1, info->Id);
  // Drops entries not confirmed for over seven days. Younger ones stay even when this request
  // doesn't name them, so the final answer can list more than was just sent.
  ApiDbItfDelete(itf, &MEDIA_NET_SOURCE_ENTRY_DELETE_OLD, 2, info->Id, uint64_t(now - kSevenDays));
  for (void* e = first; e; e = KerMessFindNextIe(m, e, MEDIA_IE_NET_SOURCE_ENTRY_INFO)) {
    const char* url = TrailingText(e, sizeof(MEDIA_S_NET_SOURCE_ENTRY_INFO));
    // A field with unterminated or missing text is skipped and the rest are still stored. The cast
    // below needs no size check, since TrailingText has already found the field longer than the
    // record.
    if (!url) continue;
    const auto* entry = static_cast<const MEDIA_S_NET_SOURCE_ENTRY_INFO*>(e);
    // Source and Url identify an entry, so a Url already stored, or sent twice in one request,
    // ends as a single row with the latest protocol, bit rate and stamp.
    ApiDbItfCommand(itf,
                    "insert into MEDIA_NET_SOURCE_ENTRY (SourceId,Url,Protocol,BitRate,Actualized) values "
                    "($1,$2,$3,$4,now()) on conflict(SourceId,Url) do update set (Protocol,BitRate,Actualized)="
                    "($3,$4,now())",
                    &MEDIA_NET_SOURCE_ENTRY_Q1, 4, info->Id, url, entry->Protocol, int32_t(entry->BitRate));
  }
  SendStoredEntries(itf, std::move(answer), infoIe, info->Id, m);
}

void FlushEntries(DbItf* itf, KerMess* m) {
  const auto* info = Record<MEDIA_S_NET_SOURCE_INFO>(KerMessFindIe(m, MEDIA_IE_NET_SOURCE_INFO));
  // This request gets no answer, neither here nor after the work is done.
  if (!info) return;
  for (void* e = KerMessFindIe(m, MEDIA_IE_NET_SOURCE_ENTRY_INFO); e;
       e = KerMessFindNextIe(m, e, MEDIA_IE_NET_SOURCE_ENTRY_INFO)) {
    const char* url = TrailingText(e, sizeof(MEDIA_S_NET_SOURCE_ENTRY_INFO));
    if (url) ApiDbItfDelete(itf, &MEDIA_NET_SOURCE_ENTRY_I1, 2, info->Id, url);
  }
  // Stall is set only when no entry is left, whether the loop removed the last one or there was
  // none before. Removing two of three leaves it as it was. The statement doesn't touch
  // Actualized, from which SetUrlEntries counts its hour.
  ApiDbItfCommand(itf,
                  "update MEDIA_NET_SOURCE set Stall=true where Id=$1 and not exists(select 0 from "
                  "MEDIA_NET_SOURCE_ENTRY where SourceId=$1)",
                  &MEDIA_NET_SOURCE_Q1, 1, info->Id);
}

// ---- endpoints ----

struct ReportedControl {
  int32_t Type, Persist, Value;
};
// Addr and Desc point into the request, as does Name unless it is the empty literal, so a report
// must not outlive its message.
struct ReportedEndpoint {
  DBITF_S_IMAGE Addr;
  const MEDIA_S_AUDIO_ENDPOINT_DESC* Desc;
  const char* Name;
  std::vector<ReportedControl> Controls;
};

// The description of an address: that of the first endpoint field of the request with the same
// address (Type, Size and bytes).
void* FindEndpointDesc(KerMess* m, const DBITF_S_IMAGE& addr) {
  // The first match decides: if that field holds no description the result is null, and later
  // fields with the same address are not tried.
  for (void* env = KerMessFindIe(m, MEDIA_IE_AUDIO_ENDPOINT_ENV); env;
       env = KerMessFindNextIe(m, env, MEDIA_IE_AUDIO_ENDPOINT_ENV))
    if (SameImage(AddrImage(KerIeFindChild(env, CDRI3_IE_ADDR)), addr))
      return KerIeFindChild(env, MEDIA_IE_AUDIO_ENDPOINT_DESC);
  return nullptr;
}

std::vector<ReportedEndpoint> ReadReport(KerMess* m) {
  std::vector<ReportedEndpoint> out;
  for (void* env = KerMessFindIe(m, MEDIA_IE_AUDIO_ENDPOINT_ENV); env;
       env = KerMessFindNextIe(m, env, MEDIA_IE_AUDIO_ENDPOINT_ENV)) {
    DBITF_S_IMAGE addr = AddrImage(KerIeFindChild(env, CDRI3_IE_ADDR));
    if (!addr.Size) continue;
    // An address may occur in several fields. They all take the first one's description but keep
    // their own controls, so the same endpoint can appear more than once in the result with its
    // controls spread over the items.
    void* descIe = FindEndpointDesc(m, addr);
    const auto* desc = Record<MEDIA_S_AUDIO_ENDPOINT_DESC>(descIe);
    if (!desc) continue;
    const char* name = TrailingText(descIe, sizeof(MEDIA_S_AUDIO_ENDPOINT_DESC));
    // A missing name becomes the empty string, which lets WriteEndpoint compare it with strcmp
    // without a null test.
    ReportedEndpoint ep{addr, desc, name ? name : "", {}};
    for (void* c = KerIeFindChild(env, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_ENV); c;
         c = KerIeFindNextChild(env, c, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_ENV)) {
      const auto* key = Record<MEDIA_S_AUDIO_ENDPOINT_CONTROL_KEY>(KerIeFindChild(c, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_KEY));
      const auto* persist =
          Record<MEDIA_S_AUDIO_ENDPOINT_CONTROL_DESC>(KerIeFindChild(c, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_DESC));
      const auto* value = Record<int32_t>(KerIeFindChild(c, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_VALUE));
      // Key and value are required; a control without its description counts as not persistent.
      if (key && value) ep.Controls.push_back({key->Type, persist ? persist->Persist : 0, *value});
    }
    out.push_back(std::move(ep));
  }
  return out;
}

// The id of this node's endpoint row at the address, -1 when there is none.
int32_t EndpointIdOf(DbItf* itf, DBITF_S_IMAGE addr) {
  auto* row = static_cast<MEDIA_S_HW_ENDPOINT*>(ApiDbItfGet(itf, &MEDIA_HW_ENDPOINT_ADDR, 1, &addr));
  return row ? row->Id : -1;
}

// Writes a control of the endpoint: the reported value when persist, else the stored one is kept.
void WriteControl(DbItf* itf, int32_t endpointId, const ReportedControl& c) {
  int32_t value = c.Value;
  auto* row = static_cast<MEDIA_S_HW_ENDPOINT_CONTROL*>(
      ApiDbItfGet(itf, &MEDIA_HW_ENDPOINT_CONTROL_KEY, 2, endpointId, c.Type));
  if (!row) {
    // A control seen for the first time takes the reported value whether it is persistent or not,
    // as there is no stored one to keep.
    DBITF_S_IMAGE image{sizeof value, &value};
    ApiDbItfInsert(itf, nullptr, &MEDIA_HW_ENDPOINT_CONTROL_UPDATE, 5, endpointId, c.Type, &image, &image,
                   c.Persist ? 1 : 0);
    return;
  }
  int32_t rowId = row->Id;
  // The stored bytes are copied out so that the update does not read its new value from the row it
  // is replacing.
  std::vector<uint8_t> stored;
  if (!c.Persist && row->Value.pData)
    stored.assign(static_cast<uint8_t*>(row->Value.pData), static_cast<uint8_t*>(row->Value.pData) + row->Value.Size);
  DBITF_S_IMAGE image = c.Persist ? DBITF_S_IMAGE{sizeof value, &value}
                                  : DBITF_S_IMAGE{uint32_t(stored.size()), stored.empty() ? nullptr : stored.data()};
  // The chosen image goes into both Value and ActualValue. With 10 stored and 30 reported, Persist
  // 1 writes 30 to both and Persist 0 writes 10 to both; the PERSIST flag follows the report
  // either way.
  ApiDbItfUpdate(itf, uint64_t(rowId), &MEDIA_HW_ENDPOINT_CONTROL_UPDATE, 5, endpointId, c.Type, &image, &image,
                 c.Persist ? 1 : 0);
}

void WriteEndpoint(DbItf* itf, const ReportedEndpoint& ep) {
  DBITF_S_IMAGE addr = ep.Addr;
  const MEDIA_S_AUDIO_ENDPOINT_DESC& d = *ep.Desc;
  int32_t render = d.Render ? 1 : 0, capture = d.Capture ? 1 : 0, enable = d.Enable ? 1 : 0;
  int32_t id = -1;
  auto* row = static_cast<MEDIA_S_HW_ENDPOINT*>(ApiDbItfGet(itf, &MEDIA_HW_ENDPOINT_ADDR, 1, &addr));
  if (row) {
    id = row->Id;
    // Flags are compared as truth values, so any nonzero number equals 1. An unchanged endpoint is
    // not written again, which spares the table an update for each repeated report.
    bool same = strcmp(row->Name ? row->Name : "", ep.Name) == 0 && (row->Flags.RENDER != 0) == (render != 0) &&
                (row->Flags.CAPTURE != 0) == (capture != 0) && (row->Flags.ENABLE != 0) == (enable != 0);
    if (!same)
      ApiDbItfUpdate(itf, uint64_t(id), &MEDIA_HW_ENDPOINT_UPDATE, 5, &addr, ep.Name, render, capture, enable);
  } else if (enable) {
    // A new row is made only for an enabled endpoint. A known one is updated above even when
    // disabled, and PruneEndpoints then decides whether it goes.
    ApiDbItfInsert(itf, &id, &MEDIA_HW_ENDPOINT_UPDATE, 5, &addr, ep.Name, render, capture, enable);
  }
  // The id is still -1 for an unknown, disabled endpoint; its controls are dropped, having no row
  // to belong to.
  if (id < 0) return;
  for (const ReportedControl& c : ep.Controls) WriteControl(itf, id, c);
}

const ReportedEndpoint* Reported(const std::vector<ReportedEndpoint>& report, const DBITF_S_IMAGE& addr) {
  // The first match is enough for the caller's Enable test, because items with the same address
  // share one description.
  for (const ReportedEndpoint& ep : report)
    if (SameImage(ep.Addr, addr)) return &ep;
  return nullptr;
}

bool HasControl(const std::vector<ReportedEndpoint>& report, const DBITF_S_IMAGE& addr, int32_t type) {
  // Searches on past the first match, since the controls of one address can be spread over several
  // items of the report.
  for (const ReportedEndpoint& ep : report)
    if (SameImage(ep.Addr, addr))
      for (const ReportedControl& c : ep.Controls)
        if (c.Type == type) return true;
  return false;
}

struct StoredEndpoint {
  int32_t Id;
  std::vector<uint8_t> Addr;
};

// Rows of this node that the report no longer holds enabled go, unless something is bound to them;
// the controls of the rows that stay follow the report.
void PruneEndpoints(DbItf* itf, const std::vector<ReportedEndpoint>& report) {
  // Rows are copied into a list first, so that the deletions and further queries below don't run
  // in the middle of this iteration.
  std::vector<StoredEndpoint> rows;
  DbItfIterator* it = ApiDbItfIteratorUnfiltered(itf, &MEDIA_HW_ENDPOINT_ADDR, 0);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it)) {
    auto* e = static_cast<MEDIA_S_HW_ENDPOINT*>(r);
    auto* bytes = static_cast<uint8_t*>(e->Addr.pData);
    rows.push_back({e->Id, bytes ? std::vector<uint8_t>(bytes, bytes + e->Addr.Size) : std::vector<uint8_t>()});
  }
  for (StoredEndpoint& row : rows) {
    DBITF_S_IMAGE addr{uint32_t(row.Addr.size()), row.Addr.data()};
    const ReportedEndpoint* ep = Reported(report, addr);
    if (!ep || !ep->Desc->Enable) {
      // Looks for a binding of any object type by giving just the endpoint id. A bound row falls
      // through to the control pass, and if the report lacks its address altogether, it keeps the
      // row but loses its controls.
      if (!ApiDbItfGet(itf, &MEDIA_HW_ENDPOINT_BIND_EP_KEY, 1, row.Id)) {
        ApiDbItfDeleteKey(itf, &MEDIA_HW_ENDPOINT, uint64_t(row.Id));
        continue;
      }
    }
    std::vector<std::pair<int32_t, int32_t>> controls;  // id, type
    DbItfIterator* ci = ApiDbItfIteratorUnfiltered(itf, &MEDIA_HW_ENDPOINT_CONTROL_KEY, 1, row.Id);
    for (void* r = ci ? ApiDbItfFirst(ci) : nullptr; r; r = ApiDbItfNext(ci)) {
      auto* c = static_cast<MEDIA_S_HW_ENDPOINT_CONTROL*>(r);
      controls.emplace_back(c->Id, c->ControlType);
    }
    for (const auto& [id, type] : controls)
      if (!HasControl(report, addr, type)) ApiDbItfDeleteKey(itf, &MEDIA_HW_ENDPOINT_CONTROL, uint64_t(id));
  }
}

void EndpointUpdate(DbItf* itf, KerMess* m) {
  std::vector<ReportedEndpoint> report = ReadReport(m);
  // Writing comes first, so a known endpoint reported as disabled has that stored before pruning;
  // if it is bound, the row stays with ENABLE 0. The report is taken as the node's full list: an
  // empty one removes every unbound row.
  for (const ReportedEndpoint& ep : report) WriteEndpoint(itf, ep);
  PruneEndpoints(itf, report);
}

void EndpointDefaultsUpdate(DbItf* itf, KerMess* m) {
  for (void* env = KerMessFindIe(m, MEDIA_IE_AUDIO_DEFAULT_ENDPOINT_ENV); env;
       env = KerMessFindNextIe(m, env, MEDIA_IE_AUDIO_DEFAULT_ENDPOINT_ENV)) {
    const auto* type = Record<int32_t>(KerIeFindChild(env, MEDIA_IE_ENDPOINT_TYPE));
    const auto* role = Record<int32_t>(KerIeFindChild(env, MEDIA_IE_ROLE));
    DBITF_S_IMAGE addr = AddrImage(KerIeFindChild(env, CDRI3_IE_ADDR));
    if (!type || !role || !addr.Size) continue;
    int32_t id = EndpointIdOf(itf, addr);
    // Defaults are added by type, role and endpoint, and one already present is left alone. An
    // address without a row is skipped, so the endpoint has to be stored before its defaults can
    // be.
    if (id >= 0) ApiDbItfInsertIgnore(itf, &MEDIA_HW_ENDPOINT_DEFAULT_KEY, 3, *type, *role, id);
  }
}

// A volume the media manager reports for one endpoint: kept as the endpoint's persisted control.
void EndpointControlUpdate(DbItf* itf, KerMess* m) {
  DBITF_S_IMAGE addr = AddrImage(KerMessFindIe(m, CDRI3_IE_ADDR));
  const auto* key = Record<MEDIA_S_AUDIO_ENDPOINT_CONTROL_KEY>(KerMessFindIe(m, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_KEY));
  const auto* value = Record<int32_t>(KerMessFindIe(m, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_VALUE));
  if (!addr.Size || !key || !value) return;
  int32_t id = EndpointIdOf(itf, addr);
  // Persist is fixed at 1, so WriteControl takes the reported value even over a control stored as
  // not persistent, and marks it persistent from then on.
  if (id >= 0) WriteControl(itf, id, ReportedControl{key->Type, 1, *value});
}

void Handler(DbItf* itf, void*) {
  KerMess* m = ApiDbItfCurrentMess();
  if (!m || m->Group != KER_MESS_GROUP_MEDIA) return;
  // The handler is picked before the transaction begins, so an unknown message id returns without
  // opening one. Handlers may return early at will, as the matching end is called here.
  void (*handle)(DbItf*, KerMess*) = nullptr;
  switch (m->Id) {
    case KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_REQ:
      handle = EndpointUpdate;
      break;
    case KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_DEFAULTS_REQ:
      handle = EndpointDefaultsUpdate;
      break;
    case KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_CONTROL_REQ:
      handle = EndpointControlUpdate;
      break;
    case KER_MESS_ENUM_MEDIA_NET_SOURCE_GET_URL_REQ:
      handle = GetUrl;
      break;
    case KER_MESS_ENUM_MEDIA_NET_SOURCE_SET_URL_ENTRY_REQ:
      handle = SetUrlEntries;
      break;
    case KER_MESS_ENUM_MEDIA_NET_SOURCE_FLUSH_ENTRIES_REQ:
      handle = FlushEntries;
      break;
    default:
      return;
  }
  ApiDbItfBegin(itf);
  handle(itf, m);
  ApiDbItfEnd(itf, 2);
}

}  // namespace

const DbModDesc* MediaDbModuleDesc() {
  // One static descriptor serves all calls; the caller gets a pointer that stays valid and must
  // not free it.
  static const DbModDesc desc = {KER_MESS_GROUP_MEDIA, "Media", Handler, 0, nullptr, nullptr, nullptr, 0, 0};
  return &desc;
}

uint32_t MediaDbDefaultEndpointAddr(DbItf* itf, const MEDIA_S_HW_ENDPOINT_DEFAULT* def, void* out, uint32_t size) {
  auto* row = static_cast<MEDIA_S_HW_ENDPOINT*>(ApiDbItfGetKey(itf, &MEDIA_HW_ENDPOINT, uint64_t(def->EndpointId)));
  // An address that doesn't fit is refused, not cut: 12 bytes with size 8 return 0 and leave out
  // untouched.
  if (!row || !row->Addr.pData || row->Addr.Size > size) return 0;
  memcpy(out, row->Addr.pData, row->Addr.Size);
  return row->Addr.Size;
}
