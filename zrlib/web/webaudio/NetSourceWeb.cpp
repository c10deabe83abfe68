// Web client of an internet radio source: the resolution walk over redirects and playlists.
#include "zrlib/web/webaudio/NetSourceWeb.h"

#include <cstring>
#include <vector>

#include "zrlib/bus/msgb/MsgbCoreChan.h"

namespace {

// The kick that brings a walk or a GET out of the HttpClient's callbacks onto a clean stack.
constexpr uint16_t kMessKick = 0x5741;
// Expiry of the resolution watchdog. The timer posts it to the HttpClient's handle, so it arrives
// in OnMessage like the kick.
constexpr uint16_t kMessWatchdog = 0x5742;

// Marks the resolution as running and restarts its time limit from now: a HoldUpPlay of 10000 ms
// gives 30000 ms. HoldUpPlay must be set before the call.
void ArmWatchdog(NetSourceWebClient* w) {
  w->Resolving = true;
  if (w->Watchdog) {
    KerMessTimerStop(w->Watchdog);
    KerMessTimerStartPeriod(w->Watchdog, 3 * w->HoldUpPlay);
  }
}

NetSourceWebClient* Of(HttpClient* http) { return static_cast<NetSourceWebClient*>(http->Owner); }

// The owner's lock around an HttpClient event, when the owner gave one.
struct EventGuard {
  // Null when the owner gave no lock; the guard then does nothing. The mutex is recursive, so an
  // event raised while the same thread already holds it does not deadlock.
  std::recursive_mutex* Mu;
  explicit EventGuard(NetSourceWebClient* w) : Mu(w->Lock) {
    if (Mu) Mu->lock();
  }
  ~EventGuard() {
    if (Mu) Mu->unlock();
  }
  // A copy would unlock the mutex a second time.
  EventGuard(const EventGuard&) = delete;
  EventGuard& operator=(const EventGuard&) = delete;
};

// Keeps at most one kick under way. What it has to do is told by WalkWanted and SendWanted, which
// callers set first; one kick can serve both.
void PostKick(NetSourceWebClient* w) {
  if (w->KickPosted) return;
  w->KickPosted = true;
  KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, kMessKick, 0), HttpClientHandle(w->Http));
}

void SetResult(NetSourceWebClient* w, int32_t result) { w->LastResult = result; }

// Forgets the awaited answer and walks on once the HttpClient's callback has returned.
void WalkOn(NetSourceWebClient* w, int32_t result) {
  // A negative result leaves the earlier one standing.
  if (result >= 0) SetResult(w, result);
  // With Pending cleared, later events of this request no longer match in OnHead, OnData and
  // OnDone, so an item is judged only once.
  w->Pending = nullptr;
  w->Collecting = false;
  w->Body.clear();
  w->WalkWanted = true;
  PostKick(w);
}

int32_t Sub(int32_t type, const char* name) {
  return HttpContentSubtypeFromText(type, KerStrSlice{uint32_t(strlen(name)), name});
}

// Without the test for sub >= 0, an unrecognised subtype of -1 would match a name whose own lookup
// gave -1.
bool OneOf(int32_t type, int32_t sub, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (sub >= 0 && sub == Sub(type, n)) return true;
  return false;
}

// Decides what OnResponse does with an item: Stream becomes an entry with the walk's protocol,
// Playlist has its body read, Other becomes an entry with protocol -1.
enum class Kind { Stream, Playlist, Other };

// The same subtype can count differently under another type: audio/x-mpegurl is a playlist to
// parse here, application/x-mpegurl a stream handed on as an entry. A type not listed, such as
// text/html, gives Other.
Kind Classify(const HTTP_S_MSG_CONTENT_TYPE_BASE& ct) {
  int32_t t = ct.Type, s = ct.Subtype;
  switch (t) {
    case HTTP_E_MSG_CONTENT_TYPE_AUDIO:
      if (OneOf(t, s, {"mp3", "mpeg", "mpegurl", "aac", "aacp", "flac", "3gpp", "3gpp2", "ogg", "webm", "aiff", "amr",
                       "x-mp3", "x-mpeg", "x-aac", "x-flac", "x-matroska", "x-ac3", "x-eac3", "x-oma", "x-dca",
                       "x-wav", "x-ms-wma", "x-ms-wmv"}))
        return Kind::Stream;
      if (OneOf(t, s, {"x-mpegurl", "x-scpls"})) return Kind::Playlist;
      return Kind::Other;
    case HTTP_E_MSG_CONTENT_TYPE_APPLICATION:
      if (OneOf(t, s, {"ogg", "mp4", "vnd.apple.mpegurl", "x-mpegurl"})) return Kind::Stream;
      // The body of these types is fetched and parsed. If it turns out to be no playlist, the item
      // yields no entry, unlike one of Kind::Other.
      if (OneOf(t, s, {"octet-stream", "pls+xml", "force-download", "mpegurl"})) return Kind::Playlist;
      return Kind::Other;
    case HTTP_E_MSG_CONTENT_TYPE_VIDEO:
      return OneOf(t, s, {"x-ms-asf"}) ? Kind::Playlist : Kind::Other;
    default: return Kind::Other;
  }
}

// The last playlist on the stack is the innermost one, and the walk works on it. The loops that
// empty the stack through this function rely on NetPlaylistFree taking the playlist off it.
NetPlaylist* CurrentPlaylist(NetSourceWebClient* w) {
  return w->Stack.last ? static_cast<NetPlaylist*>(w->Stack.last->item) : nullptr;
}

// Null when the stack is empty or the walk has not yet picked an item from the top playlist.
NetPlaylistItem* CurrentItem(NetSourceWebClient* w) {
  NetPlaylist* p = CurrentPlaylist(w);
  return p ? p->Current : nullptr;
}

// Requests w->Url. It is called directly by StartRequest, or by the kick in OnMessage once an old
// connection has gone.
void SendGet(NetSourceWebClient* w) {
  w->State = MEDIA_NET_SOURCE_WEB_AWAITING_RESPONSE;
  HttpMsgBuilder b;
  HttpClientBeginRequestUrl(w->Http, &b, HTTP_E_MSG_METHOD_GET, w->Url.c_str(), -1);
  // Each target is fetched on a connection of its own, which matches StartRequest waiting for an
  // open one to close.
  HttpMsgBuilderConnection(&b, HTTP_B_MSG_CONNECTION_OPT_CLOSE);
  HttpMsgBuilderHeader(&b, HTTP_E_MSG_HF_USER_AGENT, MsgbAppIdentify(), -1);
  HttpMsgBuilderHeader(&b, HTTP_E_MSG_HF_ACCEPT, "*/*", -1);
  HttpMsgBuilderHeader(&b, HTTP_E_MSG_HF_CACHE_CONTROL, "no-cache", -1);
  HttpMsgBuilderEndHeaders(&b);
  KerMess* request = HttpMsgBuilderFinish(&b);
  // Set before the send, so that an event raised during the send call already matches. It serves
  // only to recognise the request; nothing here reads or releases the message through it.
  w->Pending = request;
  HttpClientSendRequest(w->Http, request, 0);  // no response timer, never retransmitted
}

// Without an open connection the GET goes out at once. Otherwise the state becomes RECONNECTING,
// OnDisconnected turns it into CONNECTING with SendWanted, and the kick then calls SendGet.
void StartRequest(NetSourceWebClient* w, const char* url) {
  // Read before the calls below, because they act on the very connection these flags describe.
  bool wasOpen = w->Http->Flags & (HTTP_CLIENT_F_CONNECT_STARTED | HTTP_CLIENT_F_CONNECTED | HTTP_CLIENT_F_TCP_OPEN |
                                   HTTP_CLIENT_F_TLS_OPEN);
  HttpClientCancelRequests(w->Http, nullptr);
  // Kept as a copy because SendGet may run later, from the kick.
  w->Url = url;
  if (w->Url.size() > HTTP_CLIENT_TARGET_MAX) w->Url.resize(HTTP_CLIENT_TARGET_MAX);
  HttpClientSetUrl(w->Http, w->Url.c_str(), -1);
  w->Http->OutboundProxyId = w->OutboundProxyId;
  if (wasOpen) {
    w->State = MEDIA_NET_SOURCE_WEB_RECONNECTING;  // the Disconnected event sends the GET
    return;
  }
  w->State = MEDIA_NET_SOURCE_WEB_CONNECTING;
  SendGet(w);
}

// Ends a resolution and gives the list to the owner. The list can be null, and LastResult can hold
// an error code although entries were found, so the result alone does not say that nothing was
// found.
void HandOut(NetSourceWebClient* w) {
  // An expiry that is already queued is then ignored by OnMessage.
  w->Resolving = false;
  if (w->Watchdog) KerMessTimerStop(w->Watchdog);
  KerMess* entries = w->Entries;
  // Detached before the callback, so a new resolution started from inside it does not release the
  // list just handed over.
  w->Entries = nullptr;
  if (w->Ops && w->Ops->Resolved)
    w->Ops->Resolved(w, entries, w->LastResult);
  else if (entries)
    KerMessRelease(entries);
}

// Finishes a walk in one of two ways: the list goes straight to the owner, or, for a database row
// that held only a URL, first to the database. In the second case the watchdog keeps running, so a
// database that never answers still ends the resolution.
void EndWalk(NetSourceWebClient* w) {
  // State and Pending are reset first, so that events raised by the cancel and the disconnect
  // below do not start another walk.
  w->State = MEDIA_NET_SOURCE_WEB_IDLE;
  w->Pending = nullptr;
  HttpClientCancelRequests(w->Http, nullptr);
  HttpClientDisconnect(w->Http);
  while (NetPlaylist* p = CurrentPlaylist(w)) NetPlaylistFree(p);
  if (w->WriteBack && w->Db && w->Entries) {
    // Stored first; the confirmation brings the list back.
    KerMess* m = w->Entries;
    w->Entries = nullptr;
    // The entry list itself becomes the request: only its id and trace id change.
    KerMessSetId(m, KER_MESS_GROUP_MEDIA, KER_MESS_ENUM_MEDIA_NET_SOURCE_SET_URL_ENTRY_REQ);
    m->TraceId = w->TraceId;
    // Sent in the HttpClient's name, so that the answer comes back through OnMessage to
    // OnDbAnswer.
    KerMessSendFrom(m, w->Db, HttpClientHandle(w->Http));
    return;
  }
  HandOut(w);
}

// A copy of a database answer as the entry list (the answer itself belongs to the dispatch).
KerMess* CopyList(KerMess* answer) {
  // The copy gets the id GET_URL_CONF whichever answer it was made from. Only the source record
  // and the entries are taken over, in their order; other fields are dropped.
  KerMess* m = KerMessNew(KER_MESS_GROUP_MEDIA, KER_MESS_ENUM_MEDIA_NET_SOURCE_GET_URL_CONF, answer->Len + 64);
  for (void* ie = KerMessFirstIe(answer); ie; ie = KerMessNextIe(answer, ie)) {
    int32_t type = KerIeHeader(ie)->Type;
    if (type == MEDIA_IE_NET_SOURCE_INFO || type == MEDIA_IE_NET_SOURCE_ENTRY_INFO) KerMessAddIeCopy(&m, ie);
  }
  return m;
}

// Takes a database answer over as the entry list. Returns the source's URL when the answer holds
// no entry; null when it held entries (handed out) or was unusable (the resolution ended).
const char* TakeUrlInfo(NetSourceWebClient* w, KerMess* answer) {
  MEDIA_S_NET_SOURCE_INFO* info = NetSourceEntryListInfo(answer);
  if (!info) {
    SetResult(w, MEDIA_E_RESULT_HTTP_INVALID_URL);
    HandOut(w);
    return nullptr;
  }
  if (w->Entries) KerMessRelease(w->Entries);
  w->Entries = CopyList(answer);
  // Read again from the copy: the URL returned below must point into w->Entries, not into the
  // answer, which the dispatch owns.
  info = NetSourceEntryListInfo(w->Entries);
  w->HoldUpPlay = info->HoldUpPlay ? info->HoldUpPlay : NET_SOURCE_HOLD_UP_PLAY_DEFAULT;
  w->OutboundProxyId = info->OutboundProxyId;
  if (NetSourceEntryFirst(w->Entries)) {
    // A SET_URL_ENTRY_CONF brings back entries that were resolved just now, so they do not count
    // as cached.
    w->FromCache = answer->Id == KER_MESS_ENUM_MEDIA_NET_SOURCE_GET_URL_CONF;
    HandOut(w);
    return nullptr;
  }
  return NetSourceInfoUrl(info);
}

void OnDbAnswer(NetSourceWebClient* w, KerMess* m) {
  // The test of w->Db matters after a cancel: Db is then 0, and a message whose source handle is 0
  // would otherwise match.
  if (m->SrcHandle != w->Db || !w->Db) return;
  if (m->Id == KER_MESS_ENUM_MEDIA_NET_SOURCE_GET_URL_CONF) {
    const char* url = TakeUrlInfo(w, m);
    if (!url) return;
    // Also the case when the record holds no terminated text. The list handed out then has the
    // source record but no entry.
    if (!*url) {
      SetResult(w, MEDIA_E_RESULT_HTTP_INVALID_URL);
      HandOut(w);
      return;
    }
    // Makes EndWalk store the entries, so that the next request for this row can be answered
    // without a walk.
    w->WriteBack = true;
    std::string copy = url;
    NetSourcePushPlaylist(w, copy.c_str(), nullptr);
    // Restarted because TakeUrlInfo has just set the row's own HoldUpPlay; until now the default
    // applied.
    ArmWatchdog(w);
    // The result that stands if no item of the walk sets another.
    SetResult(w, MEDIA_E_RESULT_HTTP_NO_OTHER_PLAYLIST);
    NetSourceWalk(w);
  } else if (m->Id == KER_MESS_ENUM_MEDIA_NET_SOURCE_SET_URL_ENTRY_CONF) {
    // The list has been stored; the flag must not lead to a second write.
    w->WriteBack = false;
    if (TakeUrlInfo(w, m)) {  // stored without entries: the source is stalled
      SetResult(w, MEDIA_E_RESULT_HTTP_INVALID_URL);
      HandOut(w);
    }
  }
}

// Turns an item's body into a playlist on the stack, or gives the item up. Both ways end in
// WalkOn, so the caller must not touch the walk afterwards.
void ReadPlaylist(NetSourceWebClient* w, NetPlaylistItem* item, const char* body, uint32_t length) {
  if (length > NET_SOURCE_PLAYLIST_BODY_MAX) {
    WalkOn(w, MEDIA_E_RESULT_PLAYLIST_PARSE_ERROR);
    return;
  }
  NetPlaylist* p = NetPlaylistParse(&w->Xml, body, length, &w->PlaylistType);
  if (p) {
    // On top of the stack, it is walked before the rest of its parent. If A lists 1 and 2, and 1
    // turns out to be playlist B, the order is 1, the items of B, then 2.
    KerListPushBack(&w->Stack, &p->StackLink);
    ++w->PlaylistsOpened;
    WalkOn(w, MEDIA_E_RESULT_HTTP_NO_OTHER_PLAYLIST);
    return;
  }
  // An ASX body that is no playlist may be the stream itself.
  if (w->PlaylistType.Type == HTTP_E_MSG_CONTENT_TYPE_VIDEO) {
    HttpUri uri;
    HttpUriParse(item->Url, -1, &uri);
    if (uri.Host.len && (uri.Scheme == HTTP_E_MSG_URI_SCHEME_HTTP || uri.Scheme == HTTP_E_MSG_URI_SCHEME_HTTPS))
      NetSourceAddEntry(w, item,
                        uri.Scheme == HTTP_E_MSG_URI_SCHEME_HTTP ? MEDIA_E_SOURCE_PROTOCOL_HTTP
                                                                 : MEDIA_E_SOURCE_PROTOCOL_HTTPS);
  }
  WalkOn(w, MEDIA_E_RESULT_PLAYLIST_PARSE_ERROR);
}

// Analyses a response head (body null) or a complete response.
void OnResponse(NetSourceWebClient* w, KerMess* m, const KerStrSlice* body) {
  // Called by OnHead with a null body and by OnDone with a body whose pointer may be null. Every
  // path either calls WalkOn or sets Collecting; otherwise the walk would stand still until the
  // watchdog expires.
  NetPlaylistItem* item = CurrentItem(w);
  if (!item) return;
  HTTP_S_MSG_STATUS status{};
  HttpMsgGetStatus(m, &status);
  // A redirect target is pushed as a playlist of one item and so is walked next. It counts towards
  // NET_SOURCE_MAX_PLAYLISTS, which ends a redirect loop. A target without scheme or host is
  // passed over by the walk.
  if (status.Code != 200) {
    KerStrSlice location{};
    if (status.Code >= 300 && status.Code <= 399 && HttpMsgGetLocation(m, &location))
      NetSourcePushPlaylist(w, std::string(location.ptr, location.len).c_str(),
                            item->OriginUrl[0] ? item->OriginUrl : item->Url);
    WalkOn(w, MEDIA_E_RESULT_HTTP_PARSE_ERROR);
    return;
  }
  void* ctField = KerMessFindIe(m, HTTP_IE_MSG_HF_CONTENT_TYPE);
  auto* ct = ctField ? static_cast<HTTP_S_MSG_CONTENT_TYPE_BASE*>(KerIeFindChild(ctField, HTTP_IE_MSG_CONTENT_TYPE_BASE))
                     : nullptr;
  // An item without a content type is given up, whereas one with an unknown type still becomes an
  // entry.
  if (!ct) {
    WalkOn(w, MEDIA_E_RESULT_HTTP_MISSING_HEADER_FIELD);
    return;
  }
  switch (Classify(*ct)) {
    case Kind::Stream:
      if (MEDIA_S_NET_SOURCE_ENTRY_INFO* e = NetSourceAddEntry(w, item, w->Protocol)) {
        // The header gives kbit/s: 128 becomes 128000.
        if (auto* br = static_cast<uint32_t*>(KerMessFindIe(m, HTTP_IE_MSG_HF_ICY_BR))) e->BitRate = *br * 1000;
        // The full audio info wins over the bare sample rate. With only a rate of 44100 the entry
        // gets S16, stereo, 44100; with neither header the format stays at -1 in all fields.
        if (auto* info = static_cast<HTTP_S_MSG_ICE_AUDIO_INFO*>(KerMessFindIe(m, HTTP_IE_MSG_HF_ICE_AUDIO_INFO)))
          e->Format = info->Format;
        else if (auto* sr = static_cast<uint32_t*>(KerMessFindIe(m, HTTP_IE_MSG_HF_ICY_SR)))
          e->Format = MEDIA_S_AUDIO_FORMAT{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, int32_t(*sr)};
      }
      // The walk goes on after a stream was found, so one resolution can gather several entries.
      WalkOn(w, MEDIA_E_RESULT_UNSUPPORTED_PROTOCOL);
      return;
    case Kind::Other:
      NetSourceAddEntry(w, item, -1);  // left to the stream's source to probe
      WalkOn(w, MEDIA_E_RESULT_HTTP_NO_OTHER_PLAYLIST);
      return;
    case Kind::Playlist: break;
  }
  // Must be stored before ReadPlaylist, which hands it to the parser. It also has to last from the
  // head until OnDone parses a collected body.
  w->PlaylistType = *ct;
  // The body is taken from the first place that has it: the caller's slice, the pieces collected
  // so far, or the message itself. If none has it yet, it is collected, unless its announced
  // length is already over the limit.
  KerStrSlice whole{};
  if (body && body->ptr) {
    ReadPlaylist(w, item, body->ptr, body->len);
  } else if (body) {
    ReadPlaylist(w, item, w->Body.data(), uint32_t(w->Body.size()));
  } else if (HttpMsgGetBody(m, &whole)) {
    ReadPlaylist(w, item, whole.ptr, whole.len);
  } else if (auto* length = static_cast<uint64_t*>(KerMessFindIe(m, HTTP_IE_MSG_HF_CONTENT_LENGTH));
             length && *length > NET_SOURCE_PLAYLIST_BODY_MAX) {
    WalkOn(w, MEDIA_E_RESULT_PLAYLIST_PARSE_ERROR);  // not worth downloading
  } else {
    w->Collecting = true;  // a head: the body follows
    w->Body.clear();
  }
}

// ---- HttpClient events ----

int OnHead(HttpClient* http, KerMess* request, KerMess* head) {
  // For a stream the head settles the matter while the GET is still running; the next StartRequest
  // or EndWalk cancels it.
  NetSourceWebClient* w = Of(http);
  EventGuard guard(w);
  if (request == w->Pending && w->State == MEDIA_NET_SOURCE_WEB_AWAITING_RESPONSE) OnResponse(w, head, nullptr);
  return 0;
}

int OnData(HttpClient* http, KerMess* request, KerMess* data) {
  NetSourceWebClient* w = Of(http);
  EventGuard guard(w);
  // Data is dropped unless the head announced a playlist, so the audio of a recognised stream is
  // not stored.
  if (request != w->Pending || !w->Collecting) return 0;
  uint32_t n = StrmDataMessLen(data);
  // Checked for each piece, because a response may come without a content length.
  if (w->Body.size() + n > NET_SOURCE_PLAYLIST_BODY_MAX) {
    WalkOn(w, MEDIA_E_RESULT_PLAYLIST_PARSE_ERROR);
    return 1;  // aborts the download
  }
  size_t at = w->Body.size();
  w->Body.resize(at + n);
  StrmDataPeek(data, w->Body.data() + at, n);
  return 0;
}

int OnDone(HttpClient* http, KerMess* request, KerMess* response, int32_t result) {
  NetSourceWebClient* w = Of(http);
  EventGuard guard(w);
  // When the head has already settled the item, Pending is null and the end of the request changes
  // nothing.
  if (request != w->Pending || w->State != MEDIA_NET_SOURCE_WEB_AWAITING_RESPONSE) return 0;
  if (result != HTTP_E_MSG_PARSER_RESULT_OK || !response) {
    WalkOn(w, MEDIA_E_RESULT_HTTP_PARSE_ERROR);
    return 0;
  }
  KerStrSlice body{};
  bool hasBody = HttpMsgGetBody(response, &body);
  NetPlaylistItem* item = CurrentItem(w);
  if (w->Collecting && item) {  // the head came on its own: this is the playlist's body
    w->Collecting = false;
    if (hasBody)
      ReadPlaylist(w, item, body.ptr, body.len);
    else
      ReadPlaylist(w, item, w->Body.data(), uint32_t(w->Body.size()));
    return 0;
  }
  // A null pointer tells OnResponse that the request is complete but its body, if any, lies in
  // w->Body.
  if (!hasBody) body = KerStrSlice{0, nullptr};
  OnResponse(w, response, &body);
  return 0;
}

// In RECONNECTING the disconnect is the awaited signal to go on. In the other two states it costs
// the item only while its answer is still pending; a close after the answer finds Pending null.
int OnDisconnected(HttpClient* http) {
  NetSourceWebClient* w = Of(http);
  EventGuard guard(w);
  switch (w->State) {
    case MEDIA_NET_SOURCE_WEB_RECONNECTING:
      w->State = MEDIA_NET_SOURCE_WEB_CONNECTING;
      w->SendWanted = true;
      PostKick(w);
      break;
    case MEDIA_NET_SOURCE_WEB_CONNECTING:
    case MEDIA_NET_SOURCE_WEB_AWAITING_RESPONSE:
      if (w->Pending) WalkOn(w, MEDIA_E_RESULT_TRANSPORT_FAILED);
      break;
    default: break;
  }
  return 0;
}

int OnConnected(HttpClient* http) {
  NetSourceWebClient* w = Of(http);
  EventGuard guard(w);
  if (w->State == MEDIA_NET_SOURCE_WEB_CONNECTING) w->State = MEDIA_NET_SOURCE_WEB_AWAITING_RESPONSE;
  return 0;
}

// Receives everything sent to the HttpClient's handle that concerns the walk: database answers,
// the watchdog's expiry and the kick.
int OnMessage(HttpClient* http, KerMess* m) {
  NetSourceWebClient* w = Of(http);
  EventGuard guard(w);
  if (m->Group == KER_MESS_GROUP_MEDIA) {
    OnDbAnswer(w, m);
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kMessWatchdog) {
    if (!w->Resolving) return 0;  // an expiry posted before the resolution ended
    // Too slow: what was found is dropped and the resolution fails.
    NetSourceWebCancel(w);
    // The cancel has released the list, so the owner gets null together with this result.
    SetResult(w, MEDIA_E_RESULT_KEEP_ALIVE_ERROR);
    HandOut(w);
    return 0;
  }
  if (m->Group != KER_MESS_GROUP_PRIVATE || m->Id != kMessKick) return 0;
  // Cleared before the work, because that work may need a new kick, which PostKick would otherwise
  // leave out.
  w->KickPosted = false;
  if (w->SendWanted) {
    w->SendWanted = false;
    if (w->State == MEDIA_NET_SOURCE_WEB_CONNECTING && CurrentItem(w)) SendGet(w);
  }
  if (w->WalkWanted) {
    w->WalkWanted = false;
    NetSourceWalk(w);
  }
  return 0;
}

}  // namespace

// Returns null when the HttpClient cannot be created. Owner, Ops and Lock are kept as plain
// pointers, so they must outlive the web client.
NetSourceWebClient* NetSourceWebCreate(const NetSourceWebParams* params) {
  auto* w = new NetSourceWebClient{};
  w->Owner = params->Owner;
  w->Ops = params->Ops;
  w->TraceId = params->TraceId;
  w->Lock = params->Lock;
  w->State = MEDIA_NET_SOURCE_WEB_IDLE;
  w->PlaylistType = HTTP_S_MSG_CONTENT_TYPE_BASE{-1, -1};
  w->LastResult = -1;
  KerListInit(&w->Stack);
  // The defaults must come first; they would overwrite the handlers set below.
  HttpClientOpsInitDefault(&w->HttpOps);
  w->HttpOps.Connected = OnConnected;
  w->HttpOps.Disconnected = OnDisconnected;
  w->HttpOps.ResponseHead = OnHead;
  w->HttpOps.ResponseData = OnData;
  w->HttpOps.RequestDone = OnDone;
  w->HttpOps.Message = OnMessage;
  HttpClientParams p;
  HttpClientParamsInit(&p, w, &w->HttpOps);
  p.Desc.RmHandle = params->Rm;
  StrmClientDescSetName(&p.Desc, "WEB_CLIENT");
  // OnHead depends on this option: the body of a radio stream has no end, so it must be judged by
  // its head alone.
  p.ParserOptions = HTTP_PARSER_OPT_HEAD_EVENT;
  p.ProxyService = params->ProxyService;
  p.TraceId = 100;
  p.IdleMs = 20000;
  p.RequestTimeoutMs = 5000;
  p.StrictTls = 1;
  p.TrustedCaListId = params->TrustedCaListId;
  w->Http = HttpClientCreate(&p);
  if (!w->Http) {
    delete w;
    return nullptr;
  }
  KerMessTimerSpec spec{};
  // Only a starting value: ArmWatchdog gives the period of each resolution when it starts the
  // timer.
  spec.PeriodMs = 3 * NET_SOURCE_HOLD_UP_PLAY_DEFAULT;
  spec.Flags = KER_MESS_TIMER_POST;
  // The timer needs the client's handle, which is why it is created after the HttpClient.
  spec.Owner = HttpClientHandle(w->Http);
  spec.Message = KerMessNew(KER_MESS_GROUP_PRIVATE, kMessWatchdog, 0);
  spec.Message->TraceId = 100;
  w->Watchdog = KerMessTimerCreate(&spec);
  return w;
}

// Accepts null and does not call Resolved. The timer goes first, since it posts to the handle of
// the HttpClient destroyed next.
void NetSourceWebDestroy(NetSourceWebClient* w) {
  if (!w) return;
  KerMessTimerDestroy(w->Watchdog);
  HttpClientDestroy(w->Http);
  while (NetPlaylist* p = CurrentPlaylist(w)) NetPlaylistFree(p);
  if (w->Entries) KerMessRelease(w->Entries);
  delete w;
}

// Resolves a URL without the database. Resolved can be called before this function returns, for
// example for an empty URL or one with the RTSP scheme, which needs no request.
void NetSourceWebResolve(NetSourceWebClient* w, const char* url, uint32_t holdUpPlay, int32_t outboundProxyId) {
  // The limits on entries and playlists apply to each resolution, so the counters start again.
  w->EntriesAdded = w->PlaylistsOpened = 0;
  w->WriteBack = w->FromCache = false;
  w->State = MEDIA_NET_SOURCE_WEB_IDLE;
  w->HoldUpPlay = holdUpPlay ? holdUpPlay : NET_SOURCE_HOLD_UP_PLAY_DEFAULT;
  w->OutboundProxyId = outboundProxyId;
  while (NetPlaylist* p = CurrentPlaylist(w)) NetPlaylistFree(p);
  if (w->Entries) KerMessRelease(w->Entries);
  // The id -1 says that no database row stands behind the list. The walk appends its entries to
  // this message.
  w->Entries = NetSourceEntryListNew(-1, outboundProxyId, w->TraceId, w->HoldUpPlay, url ? url : "");
  if (!url || !*url) {
    SetResult(w, MEDIA_E_RESULT_HTTP_INVALID_URL);
    EndWalk(w);
    return;
  }
  NetSourcePushPlaylist(w, url, nullptr);
  ArmWatchdog(w);
  SetResult(w, MEDIA_E_RESULT_HTTP_NO_OTHER_PLAYLIST);
  NetSourceWalk(w);
}

// Asks the database for the row and returns; OnDbAnswer goes on from there. Stored entries are
// handed out at once, while a row with only a URL is walked and then written back.
void NetSourceWebResolveRow(NetSourceWebClient* w, KER_T_HANDLE db, int32_t dbId) {
  w->EntriesAdded = w->PlaylistsOpened = 0;
  w->State = MEDIA_NET_SOURCE_WEB_IDLE;
  w->WriteBack = w->FromCache = false;
  // Stays -1 when stored entries answer the request, so the owner then sees -1 with a filled list.
  w->LastResult = -1;
  w->Db = db;
  w->DbId = dbId;
  while (NetPlaylist* p = CurrentPlaylist(w)) NetPlaylistFree(p);
  if (w->Entries) KerMessRelease(w->Entries);
  w->Entries = nullptr;
  // The question has the same form as an entry list, with only the row's id filled in.
  KerMess* ask = NetSourceEntryListNew(dbId, 0, w->TraceId, 0, "");
  KerMessSetId(ask, KER_MESS_GROUP_MEDIA, KER_MESS_ENUM_MEDIA_NET_SOURCE_GET_URL_REQ);
  ask->TraceId = w->TraceId;
  // The row's own value is not known yet, but ArmWatchdog needs one.
  w->HoldUpPlay = NET_SOURCE_HOLD_UP_PLAY_DEFAULT;
  ArmWatchdog(w);
  KerMessSendFrom(ask, db, HttpClientHandle(w->Http));
}

// Stops a resolution without calling Resolved; a caller that wants the owner told must call
// HandOut itself, as the watchdog does.
void NetSourceWebCancel(NetSourceWebClient* w) {
  w->Resolving = false;
  if (w->Watchdog) KerMessTimerStop(w->Watchdog);
  w->State = MEDIA_NET_SOURCE_WEB_IDLE;
  w->Pending = nullptr;
  // A kick already posted still arrives, finds neither wish set and only clears KickPosted.
  w->WalkWanted = w->SendWanted = false;
  w->Collecting = false;
  w->Body.clear();
  HttpClientCancelRequests(w->Http, nullptr);
  HttpClientDisconnect(w->Http);
  while (NetPlaylist* p = CurrentPlaylist(w)) NetPlaylistFree(p);
  if (w->Entries) KerMessRelease(w->Entries);
  w->Entries = nullptr;
  w->Db = 0;  // a database answer still on its way is not taken
}

// Wraps a single URL as a playlist, so that the first URL, redirect targets and parsed playlists
// all go through the same walk.
NetPlaylist* NetSourcePushPlaylist(NetSourceWebClient* w, const char* url, const char* originUrl) {
  NetPlaylist* p = NetPlaylistNew(&w->Xml);
  NetPlaylistItem* item = NetPlaylistItemAdd(p, &p->Items, url, uint32_t(strlen(url)));
  if (originUrl) {
    // A longer origin is cut to NET_PLAYLIST_URL_MAX characters; the copy is always terminated.
    size_t n = strnlen(originUrl, NET_PLAYLIST_URL_MAX);
    memcpy(item->OriginUrl, originUrl, n);
    item->OriginUrl[n] = 0;
  }
  KerListPushBack(&w->Stack, &p->StackLink);
  ++w->PlaylistsOpened;
  return p;
}

// Runs until an item needs an HTTP request, then returns. The answer leads through WalkOn and the
// kick back here, where Current tells which item comes next.
void NetSourceWalk(NetSourceWebClient* w) {
  w->PlaylistType = HTTP_S_MSG_CONTENT_TYPE_BASE{-1, -1};
  while (w->EntriesAdded < NET_SOURCE_MAX_ENTRIES && w->PlaylistsOpened < NET_SOURCE_MAX_PLAYLISTS) {
    NetPlaylist* p = CurrentPlaylist(w);
    if (!p) break;
    NetPlaylistItem* cur = p->Current;
    NetPlaylistItem* next = nullptr;
    if (!cur) {
      next = p->Items.first ? static_cast<NetPlaylistItem*>(p->Items.first->item) : nullptr;
    } else if (cur->Link.list == &p->Items) {
      KerListNode* n = cur->SubItems.first ? cur->SubItems.first : cur->Link.next;
      next = n ? static_cast<NetPlaylistItem*>(n->item) : nullptr;
    } else {
      next = cur->Link.next ? static_cast<NetPlaylistItem*>(cur->Link.next->item) : nullptr;
    }
    if (!next) {
      // The playlist below becomes the top one again and goes on after its own Current.
      NetPlaylistFree(p);
      continue;
    }
    // Set before the URL is examined, so that a skipped item still moves the walk forward, and so
    // that OnResponse finds the item its answer belongs to.
    p->Current = next;
    HttpUri uri;
    HttpUriParse(next->Url, -1, &uri);
    if (uri.Scheme < 0 || uri.Host.len == 0) continue;
    switch (uri.Scheme) {
      case HTTP_E_MSG_URI_SCHEME_HTTP:
        // Remembered for the entry that OnResponse adds if the answer is a stream.
        w->Protocol = MEDIA_E_SOURCE_PROTOCOL_HTTP;
        StartRequest(w, next->Url);
        return;
      case HTTP_E_MSG_URI_SCHEME_HTTPS:
        w->Protocol = MEDIA_E_SOURCE_PROTOCOL_HTTPS;
        StartRequest(w, next->Url);
        return;
      // RTSP and MMS addresses cannot be examined with a GET, so they become entries unseen and
      // the loop continues.
      case HTTP_E_MSG_URI_SCHEME_RTSP: NetSourceAddEntry(w, next, MEDIA_E_SOURCE_PROTOCOL_RTSP); break;
      case HTTP_E_MSG_URI_SCHEME_MMS: NetSourceAddEntry(w, next, MEDIA_E_SOURCE_PROTOCOL_MMS); break;
      default: break;
    }
  }
  // Reached when the stack is empty or a limit is hit; in the second case EndWalk frees the
  // playlists that are left.
  EndWalk(w);
}

// Returns null when there is no URL, no list, or the list has reached its size limit, so callers
// must check before filling in the record.
MEDIA_S_NET_SOURCE_ENTRY_INFO* NetSourceAddEntry(NetSourceWebClient* w, const NetPlaylistItem* item,
                                                 int32_t protocol) {
  // After redirects from A to B to C the entry holds A, the address the chain started from.
  const char* url = item->OriginUrl[0] ? item->OriginUrl : item->Url;
  if (!*url || !w->Entries || w->Entries->Len >= NET_SOURCE_ENTRY_LIST_MAX) return nullptr;
  size_t n = strlen(url);
  // Record, URL and terminator form one field: a URL of 20 characters takes the record size plus
  // 21 bytes.
  std::vector<uint8_t> field(sizeof(MEDIA_S_NET_SOURCE_ENTRY_INFO) + n + 1);
  MEDIA_S_NET_SOURCE_ENTRY_INFO e{};
  // -1 marks the format as unknown until a header or the decoder tells it.
  e.Format = MEDIA_S_AUDIO_FORMAT{-1, -1, -1};
  e.BitRate = 0;
  e.Protocol = protocol;
  memcpy(field.data(), &e, sizeof e);
  memcpy(field.data() + sizeof e, url, n + 1);
  // The message is passed by address and may be replaced as it grows, so pointers into the list
  // from before this call must not be used again.
  auto* added = static_cast<MEDIA_S_NET_SOURCE_ENTRY_INFO*>(
      KerMessAddIe(&w->Entries, field.data(), MEDIA_IE_NET_SOURCE_ENTRY_INFO, uint32_t(field.size())));
  ++w->EntriesAdded;
  return added;
}

KerMess* NetSourceEntryListNew(int32_t id, int32_t outboundProxyId, int16_t traceId, uint32_t holdUpPlay,
                               const char* url) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_MEDIA, KER_MESS_ENUM_MEDIA_NET_SOURCE_GET_URL_CONF, 512);
  size_t n = strnlen(url, NET_PLAYLIST_URL_MAX);
  // The zero fill supplies the terminator. An empty URL still takes one byte, which reads back as
  // an empty string.
  std::vector<uint8_t> field(sizeof(MEDIA_S_NET_SOURCE_INFO) + n + 1, 0);
  MEDIA_S_NET_SOURCE_INFO info{};
  info.Id = id;
  info.OutboundProxyId = outboundProxyId;
  info.TraceId = uint16_t(traceId);
  info.HoldUpPlay = holdUpPlay;
  memcpy(field.data(), &info, sizeof info);
  memcpy(field.data() + sizeof info, url, n);
  KerMessAddIe(&m, field.data(), MEDIA_IE_NET_SOURCE_INFO, uint32_t(field.size()));
  return m;
}

// A record shorter than the structure counts as absent, so callers may read all its fields.
MEDIA_S_NET_SOURCE_INFO* NetSourceEntryListInfo(KerMess* list) {
  void* ie = list ? KerMessFindIe(list, MEDIA_IE_NET_SOURCE_INFO) : nullptr;
  return ie && uint32_t(KerIeHeader(ie)->Len) >= sizeof(MEDIA_S_NET_SOURCE_INFO) ? static_cast<MEDIA_S_NET_SOURCE_INFO*>(ie)
                                                                       : nullptr;
}

MEDIA_S_NET_SOURCE_ENTRY_INFO* NetSourceEntryFirst(KerMess* list) {
  void* ie = list ? KerMessFindIe(list, MEDIA_IE_NET_SOURCE_ENTRY_INFO) : nullptr;
  // Entries too short for the structure are skipped rather than ending the list.
  while (ie && uint32_t(KerIeHeader(ie)->Len) < sizeof(MEDIA_S_NET_SOURCE_ENTRY_INFO))
    ie = KerMessFindNextIe(list, ie, MEDIA_IE_NET_SOURCE_ENTRY_INFO);
  return static_cast<MEDIA_S_NET_SOURCE_ENTRY_INFO*>(ie);
}

MEDIA_S_NET_SOURCE_ENTRY_INFO* NetSourceEntryNext(KerMess* list, MEDIA_S_NET_SOURCE_ENTRY_INFO* entry) {
  void* ie = KerMessFindNextIe(list, entry, MEDIA_IE_NET_SOURCE_ENTRY_INFO);
  while (ie && uint32_t(KerIeHeader(ie)->Len) < sizeof(MEDIA_S_NET_SOURCE_ENTRY_INFO))
    ie = KerMessFindNextIe(list, ie, MEDIA_IE_NET_SOURCE_ENTRY_INFO);
  return static_cast<MEDIA_S_NET_SOURCE_ENTRY_INFO*>(ie);
}

namespace {
// Returns the text behind a record, or an empty string when the field ends with the record or no
// terminator lies inside it, so reading never runs past the field. The result is never null.
const char* UrlAfter(const void* record, uint32_t recordSize) {
  uint32_t len = uint32_t(KerIeHeader(const_cast<void*>(record))->Len);
  if (len <= recordSize) return "";
  const char* text = static_cast<const char*>(record) + recordSize;
  return memchr(text, 0, len - recordSize) ? text : "";
}
}  // namespace

// The text lies inside the list and is valid only as long as the list is.
const char* NetSourceEntryUrl(const MEDIA_S_NET_SOURCE_ENTRY_INFO* entry) {
  return UrlAfter(entry, sizeof(MEDIA_S_NET_SOURCE_ENTRY_INFO));
}

// TakeUrlInfo relies on this never being null, since it uses null to say that the resolution is
// already over.
const char* NetSourceInfoUrl(const MEDIA_S_NET_SOURCE_INFO* info) {
  return UrlAfter(info, sizeof(MEDIA_S_NET_SOURCE_INFO));
}
