// Playlists of internet radio stations: the NetPlaylist object the web client keeps on its stack
// while it walks into a station's playlists, and the three readers that fill one from a response
// body: M3U, PLS and ASX (the XML playlist, read with the kernel's XML reader). A reader extracts
// addresses only; titles, lengths and every other playlist field are ignored. The Content-Type of
// the response chooses the reader.
//
//   KerXmlReader xml{};
//   HTTP_S_MSG_CONTENT_TYPE_BASE type{HTTP_E_MSG_CONTENT_TYPE_AUDIO, subtype};   // e.g. x-scpls
//   NetPlaylist* p = NetPlaylistParse(&xml, body, length, &type);   // null: nothing usable
//   for (KerListNode* n = p->Items.first; n; n = n->next) use(static_cast<NetPlaylistItem*>(n->item)->Url);
//   NetPlaylistFree(p);
//
// Playlists live on the thread of their web client only.
// Calls: the kernel lists, the XML reader (zrlib/core/xml) and the HTTP content-type tables (zrlib/web/http).
#pragma once

#include <cstdint>

#include "zrlib/web/http/Http.h"
#include "zrlib/core/kernel/KerContainers.h"
#include "zrlib/core/xml/KerXml.h"

enum : uint32_t { NET_PLAYLIST_URL_MAX = 1023 };

struct NetPlaylist;

struct NetPlaylistItem {
  KerListNode Link;
  KerList SubItems;  // only ASX entries with several references have them
  NetPlaylist* Playlist;
  char Url[NET_PLAYLIST_URL_MAX + 1];
  // Empty, except for the one-item playlists pushed when a redirect is followed: the URL the redirect
  // chain started from.
  char OriginUrl[NET_PLAYLIST_URL_MAX + 1];
};

struct NetPlaylist {
  KerListNode StackLink;   // in the web client's playlist stack
  KerList Items;           // NetPlaylistItem, in the order found
  KerXmlReader* Reader;    // the web client's XML reader, used by the ASX reader
  NetPlaylistItem* Current;   // where the web client's walk stands
  NetPlaylistItem* Building;  // the ASX entry being read
  const char* Text;           // the body being read (borrowed)
  uint32_t Length;
};

NetPlaylist* NetPlaylistNew(KerXmlReader* reader);
// A new playlist from a body, or null when the content type has no reader or the reader found
// nothing usable.
NetPlaylist* NetPlaylistParse(KerXmlReader* reader, const char* text, uint32_t length,
                              const HTTP_S_MSG_CONTENT_TYPE_BASE* contentType);
bool NetPlaylistParseM3u(NetPlaylist* playlist);
bool NetPlaylistParsePls(NetPlaylist* playlist);
// Reads the ASX document; false when the XML reader rejects it (an accepted document without
// entries gives true and no item).
bool NetPlaylistParseAsx(NetPlaylist* playlist);
void NetPlaylistFree(NetPlaylist* playlist);

// A new item appended to list (a playlist's Items or an item's SubItems) with the URL cut to
// NET_PLAYLIST_URL_MAX bytes.
NetPlaylistItem* NetPlaylistItemAdd(NetPlaylist* playlist, KerList* list, const char* url, uint32_t length);
void NetPlaylistItemFree(NetPlaylistItem* item);
void NetPlaylistItemClear(NetPlaylistItem* item);
