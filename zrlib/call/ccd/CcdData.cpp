// Global data, the start-up subscriptions, the profile-time pass and user presence. Handlers read
// everything first and send last: a request the layer runs again after an unwind never sends twice.
#include <cstdio>
#include <cstring>
#include <vector>

#include "zrlib/call/ccd/CcDb.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/db/db/DbSubscribe.h"

namespace {

struct ProfilePost {
  int32_t UserId, ProfileId;
};

// Posts to the module's own thread, one message per entry. Callers collect the whole list first,
// so no message leaves while rows are still being read.
void PostProfileActivate(DbItf* itf, const std::vector<ProfilePost>& posts) {
  KER_T_HANDLE self = DbItfThreadHandle(itf);
  for (const ProfilePost& p : posts) {
    KerMess* m = KerMessNew(kCcdSsdGroup, kCcdSsdProfileActivateReq, 64);
    KerMessAddIe(&m, &p.UserId, CC_IE_USER_ID, sizeof p.UserId);
    KerMessAddIe(&m, &p.ProfileId, SS_IE_PROFILE_ID, sizeof p.ProfileId);
    // The element has no content; its presence alone is the mark.
    KerMessAddIe(&m, nullptr, SS_IE_IS_PROFILE_TIME, 0);
    ApiDbItfPost(m, self, self);
  }
}

// Takes over the message: it is either sent or, when there is no receiver, released here. Callers
// must not touch it afterwards.
void Send(KerMess* m, KER_T_HANDLE to) {
  if (!to) {
    KerMessRelease(m);
    return;
  }
  m->Flags &= ~1u;
  KerMessSend(m, to);
}

// The user's presence: the active profile's Status when that row exists, else the user's own.
bool UserStatus(DbItf* itf, int32_t userId, int32_t* status) {
  const CCT_S_USER* user = CcDbByKey<CCT_S_USER>(itf, CCT_USERS, userId);
  // For an unknown user the result is false and status is left untouched.
  if (!user) return false;
  *status = user->Status;
  // An ActiveProfileId of -1 means no profile is active. The lookup uses user and profile id
  // together; if it finds no row, the user's own Status stands.
  if (user->ActiveProfileId != -1)
    if (auto* p = static_cast<const CCT_S_USER_PROFILE*>(
            ApiDbItfGet(itf, &CCI_USER_PROFILES_PARENT, 2, user->Id, user->ActiveProfileId)))
      *status = p->Status;
  return true;
}

// Sends one indication per pair, repeats included. Before anyone has subscribed the messages are
// built and then released by Send.
void SendStatuses(CcdContext* ctx, const std::vector<std::pair<int32_t, int32_t>>& statuses) {
  for (const auto& [user, status] : statuses) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_USER_STATUS_IND, 64);
    KerMessAddIe(&m, &user, CC_IE_USER_ID, sizeof user);
    KerMessAddIe(&m, &status, CC_IE_USER_STATUS, sizeof status);
    Send(m, ctx->Subscriber.load(std::memory_order_relaxed));
  }
}

// The keys of a change notification, in order.
std::vector<int32_t> EventKeys(KerMess* m) {
  std::vector<int32_t> keys;
  for (void* k = KerMessFindIe(m, DBITF_IE_EVENT_KEY); k; k = KerMessFindNextIe(m, k, DBITF_IE_EVENT_KEY)) {
    // A key element too short for an id is skipped, and the remaining keys are still read.
    if (uint32_t(KerIeHeader(k)->Len) < sizeof(int32_t)) continue;
    int32_t key;
    memcpy(&key, k, sizeof key);
    keys.push_back(key);
  }
  return keys;
}

// Serves two senders under one id: a client asking for the data, which becomes the subscriber, and
// the layer reporting a changed row.
void GlobalData(DbItf* itf, CcdContext* ctx, KerMess* m) {
  // A change of CCT_GLOBAL arrives as this request from the layer: it tells the subscriber and
  // neither takes its place nor subscribes again.
  bool notification = KerMessFindIe(m, DBITF_IE_EVENT) != nullptr;
  const CCT_S_GLOBAL* g = CcDbGetGlobal(itf);
  IE_S_CC_GLOBAL_DATA data{};
  if (g)
    data = {g->Flags.ME_SWITCH, g->Flags.DISABLE_CALLS, g->DestTimeout,
            g->DestMaxCount,    g->MaxMonitorCalls,     g->MaxCtcDetectors};
  // A client's request is answered to the client; a change notification goes to the stored
  // subscriber instead.
  KER_T_HANDLE to = m->SrcHandle;
  if (notification) {
    to = ctx->Subscriber.load(std::memory_order_relaxed);
  } else {
    // A subscription that cannot be made (the layer shutting down) must not cost the answer.
    ApiDbItfSubscribe(itf, &CCT_CONNECTORS, 3, CCD_GET_CONNECTOR_IND, nullptr);
    // Changes of users and of profiles both come back as CCD_USER_STATUS_IND; StatusNotification
    // tells them apart by table.
    ApiDbItfSubscribe(itf, &CCT_USERS, kCcdEventUserStatus, CCD_USER_STATUS_IND, nullptr);
    ApiDbItfSubscribe(itf, &CCT_USER_PROFILES, kCcdEventUserStatus, CCD_USER_STATUS_IND, nullptr);
    ctx->Subscriber.store(m->SrcHandle, std::memory_order_relaxed);
  }
  // Without a global row no data is sent, but a client is still registered as subscriber by then
  // and still gets what CcdAcdSendAll sends.
  if (g) {
    KerMess* a = KerMessNew(KER_MESS_GROUP_CCD, CCD_GLOBAL_DATA_IND, 64);
    KerMessAddIe(&a, &data, CC_IE_GLOBAL_DATA, sizeof data);
    Send(a, to);
  }
  if (!notification) CcdAcdSendAll(itf, ctx);
}

void Init(DbItf* itf, KerMess*) {
  // As for global data: a subscription that cannot be made does not stop the pass.
  ApiDbItfSubscribe(itf, &CCT_GLOBAL, 2, CCD_GLOBAL_DATA_REQ, nullptr);
  // Later changes of these rows return as CCD_UPDATE_PROFILE_TIME_REQ and are handled by
  // UpdateProfileTime; the pass below covers the rows that exist already.
  ApiDbItfSubscribe(itf, &CCT_USER_PROFILES_TIME, 2, CCD_UPDATE_PROFILE_TIME_REQ, nullptr);
  std::vector<ProfilePost> posts;
  DbItfIterator* it = ApiDbItfIteratorTable(itf, &CCT_USER_PROFILES_TIME);
  for (auto* r = it ? static_cast<const CCT_S_USER_PROFILE_TIME*>(ApiDbItfFirst(it)) : nullptr; r;
       r = static_cast<const CCT_S_USER_PROFILE_TIME*>(ApiDbItfNext(it))) {
    const CCT_S_USER* user = CcDbByKey<CCT_S_USER>(itf, CCT_USERS, r->UserId);
    // A user whose active profile is already the one in the row needs no activation: with 5 active
    // and 5 in the row nothing is posted, with 7 in the row profile 7 is.
    if (user && user->Flags.PROFILE_TIME != CC_E_FLAG_DEFAULT && user->ActiveProfileId != r->ActiveProfileId)
      posts.push_back({r->UserId, r->ActiveProfileId});
  }
  PostProfileActivate(itf, posts);
}

void UpdateProfileTime(DbItf* itf, KerMess* m) {
  // The keys are those of profile-time rows: the user is the row's UserId, not the key.
  std::vector<ProfilePost> posts;
  for (int32_t key : EventKeys(m)) {
    const CCT_S_USER_PROFILE_TIME* row = CcDbByKey<CCT_S_USER_PROFILE_TIME>(itf, CCT_USER_PROFILES_TIME, key);
    // The row may be gone by the time its notification is handled; there is then nothing to
    // activate.
    if (!row) continue;
    const CCT_S_USER* user = CcDbByKey<CCT_S_USER>(itf, CCT_USERS, row->UserId);
    // Unlike the start-up pass, this does not compare with the active profile, so a changed row is
    // posted even when its profile is active already.
    if (user && user->Flags.PROFILE_TIME != CC_E_FLAG_DEFAULT)
      posts.push_back({row->UserId, row->ActiveProfileId});
  }
  PostProfileActivate(itf, posts);
}

void StatusNotification(DbItf* itf, CcdContext* ctx, KerMess* m) {
  // A profile row's key names the profile: its owner is the row's UserId.
  bool profiles = DbNotifyTable(itf, m) == &CCT_USER_PROFILES;
  std::vector<std::pair<int32_t, int32_t>> statuses;
  for (int32_t key : EventKeys(m)) {
    int32_t user = key;
    if (profiles) {
      auto* p = CcDbByKey<CCT_S_USER_PROFILE>(itf, CCT_USER_PROFILES, key);
      // A profile that no longer exists has no row to name its owner, so its key is passed over.
      if (!p) continue;
      user = p->UserId;
    }
    int32_t status;
    // The status is worked out afresh rather than taken from the changed row. If a user's own
    // Status becomes 1 while the active profile says 3, the subscriber is told 3. Two changed
    // profiles of one user give two messages with the same status.
    if (UserStatus(itf, user, &status)) statuses.push_back({user, status});
  }
  SendStatuses(ctx, statuses);
}

// The calling party of a call waiting in a user queue and its name (the caller's station name).
void QueueIdentify(DbItf* itf, KerMess* m) {
  CP_S_CALL_ADDRESS calling{};
  const CCT_S_STATION* station = nullptr;
  if (void* info = KerMessFindIe(m, CC_IE_DEST_INFO);
      info && uint32_t(KerIeHeader(info)->Len) >= sizeof(IE_S_DEST_INFO)) {
    IE_S_DEST_INFO dest;
    memcpy(&dest, info, sizeof dest);
    // An unknown station gives null, and the answer then carries no name unless the number lookup
    // below finds one.
    station = CcDbByKey<CCT_S_STATION>(itf, CCT_STATIONS, dest.Station);
  }
  // The calling address in the message has priority; the station's own address is used only when
  // that element is absent or too short for its attributes.
  if (auto* field = static_cast<uint8_t*>(KerMessFindIe(m, CP_IE_CALLING_ADDRESS));
      field && uint32_t(KerIeHeader(field)->Len) >= sizeof(CP_CALL_ADDRESS_ATTR)) {
    uint32_t len = uint32_t(KerIeHeader(field)->Len);
    memcpy(&calling.Attr, field, sizeof calling.Attr);
    // The element need not end in a zero byte, so the text is bounded by what remains after the
    // attributes and by 255. With 300 bytes left and no zero among them, 255 are copied and the
    // terminator is set below.
    size_t max = len - sizeof calling.Attr;
    size_t n = strnlen(reinterpret_cast<const char*>(field + sizeof calling.Attr), max < 255 ? max : 255);
    memcpy(calling.Info, field + sizeof calling.Attr, n);
    calling.Info[n] = 0;
  } else if (station) {
    CcCallingStation from{};
    from.Station = station;
    CcCallingFromStation(itf, &from);
    calling = from.Address;
  }
  // The owner keeps the message during the lookups that follow, which may unwind the request.
  DbMessOwner a(KerMessNew(KER_MESS_GROUP_CCD, CCD_GET_QUEUE_IDENTIFY_NUM_CONF, 512));
  KerMessAddIeCopy(a.Slot(), KerMessFindIe(m, CP_IE_DESTINATION_HANDLE));
  const char* name = station ? station->Name : nullptr;
  int32_t userId;
  DATA_S_TABLE_TELNUMS_GEN entry;
  // The number lookup needs a known user and a non-empty number. A name found there replaces the
  // station's name.
  if (CcDbReadIe(m, CC_IE_USER_ID, &userId) && calling.Info[0] &&
      CcDbByKey<CCT_S_USER>(itf, CCT_USERS, userId))
    if (const char* found = CcTelnumFind(itf, &calling, userId, 0, &entry)) name = found;
  if (name) KerMessAddIe(a.Slot(), name, CP_IE_CALLING_NAME, uint32_t(strlen(name) + 1));
  size_t n = strlen(calling.Info);
  // The address is added even when no calling party is known; its text is then just the
  // terminating zero.
  auto* data = static_cast<uint8_t*>(
      KerMessAddIe(a.Slot(), nullptr, CP_IE_CALLING_ADDRESS, uint32_t(sizeof calling.Attr + n + 1)));
  memcpy(data, &calling.Attr, sizeof calling.Attr);
  memcpy(data + sizeof calling.Attr, calling.Info, n + 1);
  Send(a.Release(), m->SrcHandle);
}

// Writes attributes, text and a terminating zero as one element; an empty address still yields an
// element, with a single zero byte as its text.
void AddressAppend(KerMess** m, const CP_S_CALL_ADDRESS& a, int32_t id) {
  size_t n = strnlen(a.Info, 255);
  auto* data = static_cast<uint8_t*>(KerMessAddIe(m, nullptr, id, uint32_t(sizeof a.Attr + n + 1)));
  memcpy(data, &a.Attr, sizeof a.Attr);
  memcpy(data + sizeof a.Attr, a.Info, n);
  data[sizeof a.Attr + n] = 0;
}

void RingPatternAppend(KerMess** m, const CCT_S_RING_PATTERN* row) {
  IE_S_RING_PATTERN p{};
  if (row) {
    p.Id = row->Id;
    p.Repeat = row->Repeat;
    p.CornetMelody = row->CornetMelody;
    p.SignalId = row->SignalId;
    const CCT_S_RING_DELAY* d[4] = {&row->Delays0, &row->Delays1, &row->Delays2, &row->Delays3};
    int32_t* o[4] = {p.Delays0, p.Delays1, p.Delays2, p.Delays3};
    // Each stored delay becomes a pair with the on time first and the off time second.
    for (int i = 0; i < 4; ++i) o[i][0] = d[i]->OnDelay, o[i][1] = d[i]->OffDelay;
  } else {
    // The pattern of a call nothing else chose: one second on, three off, repeated.
    p.Id = -1;
    p.Repeat = 1;
    p.CornetMelody = -1;
    p.SignalId = -1;
    // Only the first pair is set; the other three stay zero from the initialisation of p.
    p.Delays0[0] = 1000;
    p.Delays0[1] = 3000;
  }
  KerMessAddIe(m, &p, CC_IE_RING_PATTERN, sizeof p);
}

// What the called side of a call is shown: the identity (possibly rewritten by the port's identify
// table), the name, the ring pattern and the calling number with the port's outgoing prefix.
void IdentifyNum(DbItf* itf, KerMess* m) {
  // Held by an owner because many reads follow before the answer is sent, and an unwind must not
  // lose the message.
  DbMessOwner a(KerMessNew(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_CONF, 512));
  KerMessAddIeCopy(a.Slot(), KerMessFindIe(m, CC_IE_ADR));
  KerMessAddIeCopy(a.Slot(), KerMessFindIe(m, CP_IE_DESTINATION_HANDLE));
  int32_t portId;
  // Without a port id the answer holds only the elements copied from the request. An id that
  // matches no port does not end here: the rest runs with a null port.
  if (!CcDbReadIe(m, IE_PS_VIRT_ADDR, &portId)) {
    Send(a.Release(), m->SrcHandle);
    return;
  }
  const CCT_S_PORT* port = CcDbByKey<CCT_S_PORT>(itf, CCT_PORTS, portId);
  const IE_S_DEST_INFO* caller = CcMessReadDestInfo(m, CC_IE_DEST_INFO);
  CP_S_CALL_ADDRESS calling{};
  bool hasCalling = CcMessReadCallAddress(m, CP_IE_CALLING_ADDRESS, &calling) != 0;
  const char* fallbackName = nullptr;
  // The calling identity comes from the first source that has one: the address in the message,
  // then the caller's station, then the user named in the message. The last two also supply a
  // fallback name.
  if (!hasCalling && caller) {
    if (auto* st = CcDbByKey<CCT_S_STATION>(itf, CCT_STATIONS, caller->Station)) {
      CcCallAddressFromContact(itf, &st->Contact, &calling, false);
      // Marking the number of a station that is not external as internal also keeps the outgoing
      // prefix from being added at the end.
      if (st->Contact.Scheme == CP_E_SCHEME_PHONE_NUMBER && st->StationClass != CC_E_SC_EXTERNAL)
        calling.Attr.Type = CP_E_NUMBER_TYPE_INTERNAL;
      hasCalling = true;
      fallbackName = st->Name;
    }
  }
  int32_t userId;
  if (!hasCalling && CcDbReadIe(m, CC_IE_USER_ID, &userId)) {
    if (auto* u = CcDbByKey<CCT_S_USER>(itf, CCT_USERS, userId)) {
      calling = {};
      calling.Attr = {CP_E_SCHEME_PHONE_NUMBER, CP_E_NUMBER_TYPE_INTERNAL, 0, 0, 0};
      // A user without an internal number still counts as a calling party, with an empty text.
      if (u->InternalNumber) snprintf(calling.Info, sizeof calling.Info, "%s", u->InternalNumber);
      hasCalling = true;
      fallbackName = u->Name;
    }
  }
  if (port) {
    CP_S_CALL_ADDRESS called, identity;
    bool hasCalled = CcMessReadCallAddress(m, CP_IE_CALLED_ADDRESS, &called) != 0;
    // Stays -1, meaning no forwarded user, when the message does not name one.
    int32_t forwardedUser = -1;
    CcDbReadIe(m, CC_IE_FORWARDED_USER, &forwardedUser);
    // Only a result of 1 replaces the identity; on any other result the one gathered above is
    // kept. The selection can also supply an identity where there was none.
    if (CcDbIdentifySelect(itf, KerMessFindIe(m, CP_IE_WANT_IDENTIFY) != nullptr,
                           hasCalled ? &called : nullptr, hasCalling ? &calling : nullptr, &identity, caller,
                           port, nullptr, nullptr, forwardedUser) == 1) {
      calling = identity;
      hasCalling = true;
    }
  }
  bool wantRing = KerMessFindIe(m, CP_IE_WANT_RING_PATTERN) != nullptr;
  const CCT_S_RING_PATTERN* pattern = nullptr;
  const char* name = nullptr;
  bool named = false;
  int32_t stationId;
  const CCT_S_STATION* dest = CcDbReadIe(m, CC_IE_STATION_ID, &stationId)
                                  ? CcDbByKey<CCT_S_STATION>(itf, CCT_STATIONS, stationId)
                                  : nullptr;
  if (dest && hasCalling) {
    DATA_S_TABLE_TELNUMS_GEN entry;
    name = CcTelnumFind(itf, &calling, dest->UserId, 0, &entry);
    // An entry that matched but holds no name still counts, so the fallback name is not used and
    // the answer carries no name.
    named = name || entry.KeyId != 0;
    // A ring pattern from the matched entry has priority; the property lookup below runs only when
    // this yields none.
    if (named && wantRing)
      pattern = CcDbByKey<CCT_S_RING_PATTERN>(itf, CCT_RING_PATTERNS, entry.RingPatternId);
  }
  if (wantRing && !pattern && (port || dest)) {
    // The resolver fills these two through the pointers in req, so they must live until it
    // returns. Only the ring pattern is used afterwards.
    CC_S_PROP_CALL props;
    IE_S_DEST_INFO info;
    CcPropsReq req{};
    req.Station = dest;
    req.Port = port;
    req.CallProps = &props;
    req.DestInfo = &info;
    req.CallingAddress = hasCalling ? &calling : nullptr;
    req.CallingInfo = caller;
    req.Options = 1;
    CcDbPropsResolve(itf, &req);
    pattern = req.RingPattern;
  }
  // When no pattern was found, the null passed here makes RingPatternAppend send its default.
  if (wantRing) RingPatternAppend(a.Slot(), pattern);
  if (!named) name = fallbackName;
  if (name) KerMessAddIe(a.Slot(), name, CP_IE_CALLING_NAME, uint32_t(strnlen(name, 255) + 1));
  // The connected address carries the number without the prefix; the prefixed form goes into a
  // separate element below.
  AddressAppend(a.Slot(), calling, CP_IE_CONNECTED_ADDRESS);
  if (hasCalling && port && calling.Attr.Scheme == CP_E_SCHEME_PHONE_NUMBER &&
      calling.Attr.Type != CP_E_NUMBER_TYPE_INTERNAL) {
    CcPortEffParams eff;
    CcDbPortEffParams(itf, port, &eff);
    // A negative prefix id means the port has none, and no prefixed address is sent.
    if (auto* prefix = eff.OutClipPrefixId >= 0
                           ? CcDbByKey<CCT_S_PREFIX>(itf, CCT_PREFIXES, eff.OutClipPrefixId)
                           : nullptr) {
      CP_S_CALL_ADDRESS out{};
      out.Attr = calling.Attr;
      // With the prefix in front, the digits no longer fit the original number type. Prefix 0 and
      // number 5551234 give 05551234 with type unknown.
      out.Attr.Type = CP_E_NUMBER_TYPE_UNKNOWN;
      snprintf(out.Info, sizeof out.Info, "%.255s%s", prefix->Prefix ? prefix->Prefix : "", calling.Info);
      AddressAppend(a.Slot(), out, CP_IE_PS_CALLING_ADDRESS);
    }
  }
  Send(a.Release(), m->SrcHandle);
}

// How long a reserved user is waited for, and the station it is reserved at: the user's last
// station and the first ReserveUserTimeout along its walk (40 when none sets it).
void ReserveUserProp(DbItf* itf, KerMess* m) {
  int32_t userId;
  // Without a user id nothing is answered. An unknown user does get an answer, holding the
  // defaults of 40 and station -1.
  if (!CcDbReadIe(m, CC_IE_USER_ID, &userId)) return;
  CC_IE_S_RESERVE_USER_PROP prop{40, -1};
  if (const CCT_S_USER* user = CcDbByKey<CCT_S_USER>(itf, CCT_USERS, userId)) {
    // Each station overwrites the one before, so the last in the iterator's order remains; a user
    // with no station keeps -1.
    DbItfIterator* it = ApiDbItfIterator(itf, &CCI_STATIONS_USERID, 1, userId);
    for (auto* s = it ? static_cast<const CCT_S_STATION*>(ApiDbItfFirst(it)) : nullptr; s;
         s = static_cast<const CCT_S_STATION*>(ApiDbItfNext(it)))
      prop.Station = s->Id;
    CcPropIter walk;
    int over = CcPropIterInitUser(itf, &walk, user, nullptr, true);
    while (!over) {
      // A value of -1 means this level does not set the timeout, so the walk goes on to the next;
      // the first level that sets one ends it.
      if (walk.Props && walk.Props->ReserveUserTimeout != -1) {
        prop.Timeout = walk.Props->ReserveUserTimeout;
        break;
      }
      // The walk stops once the port level has been looked at, even if no timeout was found.
      if (walk.Level >= CC_PROP_LEVEL_PORT) break;
      over = CcPropIterNext(&walk, walk.Level);
    }
  }
  KerMess* a = KerMessNew(KER_MESS_GROUP_CCD, CCD_GET_RESERVE_USER_PROP_CONF, 128);
  KerMessAddIeCopy(&a, KerMessFindIe(m, CC_IE_USER_ID));
  KerMessAddIeCopy(&a, KerMessFindIe(m, IE_REFERENCE));
  KerMessAddIe(&a, &prop, CC_IE_RESERVE_USER_PROP, sizeof prop);
  Send(a, m->SrcHandle);
}

}  // namespace

// An unknown user sends nothing. The indication goes to the subscriber, whoever asked for it.
void CcdUserStatusSend(DbItf* itf, CcdContext* ctx, int32_t userId) {
  int32_t status;
  if (UserStatus(itf, userId, &status)) SendStatuses(ctx, {{userId, status}});
}

// True means the id belongs here, not that something was sent: a request with a missing element is
// also reported as served.
bool CcdDataRequest(DbItf* itf, CcdContext* ctx, KerMess* m) {
  switch (m->Id) {
    case CCD_GLOBAL_DATA_REQ:
      GlobalData(itf, ctx, m);
      return true;
    case CCD_INIT_REQ:
      Init(itf, m);
      return true;
    case CCD_UPDATE_PROFILE_TIME_REQ:
      UpdateProfileTime(itf, m);
      return true;
    // The requester gets no direct reply; the status goes to the thread that last sent
    // CCD_GLOBAL_DATA_REQ.
    case CCD_GET_USER_STATUS_REQ: {
      int32_t user;
      if (CcDbReadIe(m, CC_IE_USER_ID, &user)) CcdUserStatusSend(itf, ctx, user);
      return true;
    }
    // The same id is used in both directions: it arrives here as the layer's change notification
    // and leaves as the indication to the subscriber.
    case CCD_USER_STATUS_IND:
      StatusNotification(itf, ctx, m);
      return true;
    case CCD_GET_QUEUE_IDENTIFY_NUM_REQ:
      QueueIdentify(itf, m);
      return true;
    case CCD_GET_IDENTIFY_NUM_REQ:
      IdentifyNum(itf, m);
      return true;
    case CCD_GET_RESERVE_USER_PROP_REQ:
      ReserveUserProp(itf, m);
      return true;
    default:
      return false;
  }
}
