// The web client of an internet radio source: it turns the source's address into a short list of
// playable streams. It fetches the address with GET through its own HttpClient ("WEB_CLIENT"),
// follows redirects as one-item playlists (entries keep the address the chain started from),
// recognises streams by their Content-Type, reads M3U, PLS and ASX playlists and walks into them,
// and takes rtsp:// and mms:// addresses as entries without a request. At most 32 entries,
// 32 playlists and 32768 bytes of entry list per resolution; playlist bodies above 1 MiB are
// refused. A resolution that takes longer than 3 x HoldUpPlay ends with KEEP_ALIVE_ERROR (20).
//
// The entry list is a MEDIA message holding one MEDIA_IE_NET_SOURCE_INFO followed by one
// MEDIA_IE_NET_SOURCE_ENTRY_INFO per entry (URL, protocol, bit rate and format from the ICY fields).
//
//   NetSourceWebParams p{};
//   p.Owner = me; p.Ops = &ops; p.Rm = rm; p.ProxyService = net;   // on the owning kernel thread
//   NetSourceWebClient* w = NetSourceWebCreate(&p);
//   NetSourceWebResolve(w, "http://radio.example/listen.pls", 10000, 0);
//   ... ops.Resolved(w, entries, lastResult) ...   // entries: the list, the callee's to release
//   NetSourceWebDestroy(w);
//
// Everything runs on the owning thread; the HttpClient's events reach it there.
// Calls: the HTTP client connection, the HTTP message library, the playlists, the kernel messages.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "zrlib/web/httpclient/HttpClient.h"
#include "zrlib/media/mng/MediaMngTypes.h"
#include "zrlib/web/webaudio/NetPlaylist.h"

// MEDIA_E_RESULT values of a resolution.
enum : int32_t {
  MEDIA_E_RESULT_UNSUPPORTED_PROTOCOL = 7,
  MEDIA_E_RESULT_PLAYLIST_PARSE_ERROR = 14,
  MEDIA_E_RESULT_TRANSPORT_FAILED = 17,
  MEDIA_E_RESULT_KEEP_ALIVE_ERROR = 20,
  MEDIA_E_RESULT_HTTP_MISSING_HEADER_FIELD = 26,
  MEDIA_E_RESULT_HTTP_PARSE_ERROR = 28,
  MEDIA_E_RESULT_HTTP_NO_OTHER_PLAYLIST = 29,
  MEDIA_E_RESULT_HTTP_INVALID_URL = 30,
};

enum MediaNetSourceWebState : int32_t {
  MEDIA_NET_SOURCE_WEB_IDLE = 0,
  MEDIA_NET_SOURCE_WEB_CONNECTING = 1,
  MEDIA_NET_SOURCE_WEB_RECONNECTING = 2,  // the previous connection must drop before the GET goes out
  MEDIA_NET_SOURCE_WEB_AWAITING_RESPONSE = 3,
  MEDIA_NET_SOURCE_WEB_OPENING_STREAM = 4,
  MEDIA_NET_SOURCE_WEB_STREAMING = 5,
};

enum : uint32_t {
  NET_SOURCE_MAX_ENTRIES = 32,
  NET_SOURCE_MAX_PLAYLISTS = 32,
  NET_SOURCE_ENTRY_LIST_MAX = 32768,
  NET_SOURCE_PLAYLIST_BODY_MAX = 1u << 20,
  NET_SOURCE_HOLD_UP_PLAY_DEFAULT = 10000,
};

struct NetSourceWebClient;

struct NetSourceWebOps {
  // The walk ended. entries: the entry list (possibly without entry fields), the callee's to
  // release; lastResult: the last failure (-1 none).
  void (*Resolved)(NetSourceWebClient* client, KerMess* entries, int32_t lastResult);
};

struct NetSourceWebParams {
  void* Owner;
  const NetSourceWebOps* Ops;
  KER_T_HANDLE Rm;
  KER_T_HANDLE ProxyService;  // outbound proxy look-ups; 0 none
  int16_t TraceId;
  int32_t TrustedCaListId;  // test seam of the HttpClient; -1 in the system
  // Taken around every HttpClient event when set: the owner's lock, for owners whose own objects
  // run on other scheduler threads of the same kernel thread.
  std::recursive_mutex* Lock;
};

struct NetSourceWebClient {
  void* Owner;
  const NetSourceWebOps* Ops;
  HttpClient* Http;
  HttpClientOps HttpOps;
  int32_t State;
  HTTP_S_MSG_CONTENT_TYPE_BASE PlaylistType;  // Type -1: none
  KerXmlReader Xml;
  KerMess* Entries;
  uint32_t EntriesAdded;
  uint32_t PlaylistsOpened;
  int32_t Protocol;  // MEDIA_E_SOURCE_PROTOCOL of the request in flight
  int32_t LastResult;
  KerList Stack;  // NetPlaylist; the last is the current one
  uint32_t HoldUpPlay;
  int32_t OutboundProxyId;
  int16_t TraceId;
  KerMess* Pending;      // the GET whose answer is awaited (owned by the HttpClient)
  std::string Url;       // the address of the GET being sent
  std::string Body;      // a playlist body gathered from body data
  bool Collecting;       // Body gathers the pending response's body
  bool WalkWanted;       // a walk waits for the kick
  bool SendWanted;       // a GET waits for the kick
  bool KickPosted;
  // Sources kept in the media database: the DB service, the row, and whether the resolved list
  // must be stored before it is handed out.
  KER_T_HANDLE Db;
  int32_t DbId;
  bool WriteBack;
  bool FromCache;  // the last list handed out came from the database's cache
  // Watchdog of a resolution: 3 x HoldUpPlay; its expiry ends the resolution with result 20.
  KerMessTimer* Watchdog;
  bool Resolving;
  std::recursive_mutex* Lock;
};

NetSourceWebClient* NetSourceWebCreate(const NetSourceWebParams* params);
void NetSourceWebDestroy(NetSourceWebClient* client);
// Starts resolving url (the entry list's info names it). holdUpPlay 0 gives 10000.
void NetSourceWebResolve(NetSourceWebClient* client, const char* url, uint32_t holdUpPlay, int32_t outboundProxyId);
// Starts from a database row: the DB service answers with the source's URL and its cached entries.
// Cached entries are handed out without any request; a URL alone is resolved and the list stored
// (NET_SOURCE_SET_URL_ENTRY_REQ) before the confirmation hands it out.
void NetSourceWebResolveRow(NetSourceWebClient* client, KER_T_HANDLE db, int32_t dbId);
// Stops a resolution without handing anything out: no request stays, the connection drops, the
// playlists and the list go.
void NetSourceWebCancel(NetSourceWebClient* client);
// Walks on to the next item (or ends the walk).
void NetSourceWalk(NetSourceWebClient* client);
NetPlaylist* NetSourcePushPlaylist(NetSourceWebClient* client, const char* url, const char* originUrl);
MEDIA_S_NET_SOURCE_ENTRY_INFO* NetSourceAddEntry(NetSourceWebClient* client, const NetPlaylistItem* item,
                                                 int32_t protocol);

// ---- entry lists ----
KerMess* NetSourceEntryListNew(int32_t id, int32_t outboundProxyId, int16_t traceId, uint32_t holdUpPlay,
                               const char* url);
MEDIA_S_NET_SOURCE_INFO* NetSourceEntryListInfo(KerMess* list);
MEDIA_S_NET_SOURCE_ENTRY_INFO* NetSourceEntryFirst(KerMess* list);
MEDIA_S_NET_SOURCE_ENTRY_INFO* NetSourceEntryNext(KerMess* list, MEDIA_S_NET_SOURCE_ENTRY_INFO* entry);
// The zero-terminated URL after a record (empty when the field holds none).
const char* NetSourceEntryUrl(const MEDIA_S_NET_SOURCE_ENTRY_INFO* entry);
const char* NetSourceInfoUrl(const MEDIA_S_NET_SOURCE_INFO* info);
