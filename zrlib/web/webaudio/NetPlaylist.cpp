// Playlist readers: M3U and PLS line by line, ASX through the XML reader.
#include "zrlib/web/webaudio/NetPlaylist.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One line of a body: [Begin, End) without its line break, and where the next line starts.
struct Line {
  const char* Begin;
  // Points at the line break or at the end of the body. The text is not zero-terminated here, so
  // readers must stay below it.
  const char* End;
};

// Cuts the next line off at *at and moves *at past the whole run of line breaks after it.
// "a\r\n\r\nb" thus gives "a" and "b" with no empty line between; an empty line comes out only
// when the body starts with a break. Returns false at the end of the body.
bool NextLine(const char** at, const char* end, Line* line) {
  const char* p = *at;
  if (p >= end) return false;
  const char* stop = p;
  while (stop < end && !IsLineBreak(*stop)) ++stop;
  line->Begin = p;
  line->End = stop;
  while (stop < end && IsLineBreak(*stop)) ++stop;
  *at = stop;
  return true;
}

// Returns end when nothing but blanks is left, so callers compare with end before they read the
// character.
const char* SkipBlanks(const char* p, const char* end) {
  while (p < end && (IsBlank(*p) || IsLineBreak(*p))) ++p;
  return p;
}

// Trailing blanks would travel into the request as %20: they are not part of an address.
const char* TrimEnd(const char* begin, const char* end) {
  while (end > begin && IsBlank(end[-1])) --end;
  // Equals begin when the text is all blanks, so a length computed from it cannot be negative.
  return end;
}

// The target needs room for NET_PLAYLIST_URL_MAX characters and the terminator. Longer addresses
// are cut without an error.
void CopyUrl(char* to, const char* url, uint32_t length) {
  if (length > NET_PLAYLIST_URL_MAX) length = NET_PLAYLIST_URL_MAX;
  memcpy(to, url, length);
  to[length] = 0;
}

// The loop ends because NetPlaylistItemFree unlinks the item it frees. Taking the first entry anew
// each round avoids stepping on from a freed node.
void FreeItemList(KerList* list) {
  while (list->first) NetPlaylistItemFree(static_cast<NetPlaylistItem*>(list->first->item));
}

// ---- ASX ----

struct AsxRecord {
  // Three slots suffice for the widest table, kAsxAttrs. What a slot means depends on the element:
  // Text[0] is HRef for REF but Version for ASX. AsxRefHref treats a null slot as an absent
  // attribute.
  char* Text[3];  // the element's attributes, in the order of its table (heap texts)
};

// The second argument picks the slot by its byte offset: ("Value", 1) stores its pointer
// sizeof(char*) bytes after Text[0]. It must stay below the three slots of AsxRecord.
#define ASX_ATTR(name, i) \
  {name, KER_XML_TEXT_HEAP, KER_XML_ATTR_OPTIONAL, 0, offsetof(AsxRecord, Text) + (i) * sizeof(char*), \
   sizeof(char*), nullptr, 0, nullptr, 0}
// The null name marks the end of an attribute table.
#define ASX_END {nullptr, 0, 0, 0, 0, 0, nullptr, 0, nullptr, 0}

// Of all these attributes the handlers read just the HRef of REF; the others are described but not
// used for the playlist.
KerXmlAttrDesc kAsxAttrs[] = {ASX_ATTR("Version", 0), ASX_ATTR("PreviewMode", 1), ASX_ATTR("BannerBar", 2), ASX_END};
KerXmlAttrDesc kEntryAttrs[] = {ASX_ATTR("ClientSkip", 0), ASX_ATTR("SkipIfRef", 1), ASX_END};
KerXmlAttrDesc kHrefAttrs[] = {ASX_ATTR("HRef", 0), ASX_END};
KerXmlAttrDesc kRefAttrs[] = {ASX_ATTR("HRef", 0), ASX_END};
KerXmlAttrDesc kCountAttrs[] = {ASX_ATTR("Count", 0), ASX_END};
KerXmlAttrDesc kEventAttrs[] = {ASX_ATTR("Name", 0), ASX_ATTR("WhenDone", 1), ASX_END};
KerXmlAttrDesc kParamAttrs[] = {ASX_ATTR("Name", 0), ASX_ATTR("Value", 1), ASX_END};
KerXmlAttrDesc kValueAttrs[] = {ASX_ATTR("Value", 0), ASX_END};
KerXmlAttrDesc kMarkerAttrs[] = {ASX_ATTR("Number", 0), ASX_ATTR("Name", 1), ASX_END};

KerXmlAttrTable kAsxTable = {sizeof(AsxRecord), kAsxAttrs, 0, nullptr, 0};
KerXmlAttrTable kEntryTable = {sizeof(AsxRecord), kEntryAttrs, 0, nullptr, 0};
KerXmlAttrTable kHrefTable = {sizeof(AsxRecord), kHrefAttrs, 0, nullptr, 0};
KerXmlAttrTable kRefTable = {sizeof(AsxRecord), kRefAttrs, 0, nullptr, 0};
KerXmlAttrTable kCountTable = {sizeof(AsxRecord), kCountAttrs, 0, nullptr, 0};
KerXmlAttrTable kEventTable = {sizeof(AsxRecord), kEventAttrs, 0, nullptr, 0};
KerXmlAttrTable kParamTable = {sizeof(AsxRecord), kParamAttrs, 0, nullptr, 0};
KerXmlAttrTable kValueTable = {sizeof(AsxRecord), kValueAttrs, 0, nullptr, 0};
KerXmlAttrTable kMarkerTable = {sizeof(AsxRecord), kMarkerAttrs, 0, nullptr, 0};

// Declared ahead because the operation tables below need their addresses, while the bodies come
// after the schema.
int AsxEntryStart(void* user, KerXmlEntry* entry);
void AsxEntryAbort(void* user, KerXmlEntry* entry);
void AsxEntryEnd(void* user, KerXmlEntry* entry);
int AsxRefHref(void* user, KerXmlEntry* entry);

// An item is created by the first handler, dropped by the second when the ENTRY is aborted and
// moved into the playlist by the third.
const KerXmlElementOps kEntryOps = {AsxEntryStart, AsxEntryAbort, AsxEntryEnd, nullptr};
// AsxRefHref sits in the same slot as AsxEntryStart, so it runs when a REF starts and its
// attributes are in the record.
const KerXmlElementOps kRefOps = {AsxRefHref, nullptr, nullptr, nullptr};

// Elements without attributes or children hold text only.
KerXmlElementDesc kAbstract = {"ABSTRACT", nullptr, nullptr, nullptr, 0};
KerXmlElementDesc kAuthor = {"AUTHOR", nullptr, nullptr, nullptr, 0};
KerXmlElementDesc kCopyright = {"COPYRIGHT", nullptr, nullptr, nullptr, 0};
KerXmlElementDesc kTitle = {"TITLE", nullptr, nullptr, nullptr, 0};
KerXmlElementDesc kBase = {"BASE", nullptr, &kHrefTable, nullptr, 0};
// Without operations nothing is recorded: a link to another playlist adds no item.
KerXmlElementDesc kEntryRef = {"ENTRYREF", nullptr, &kHrefTable, nullptr, 0};
KerXmlElementDesc kMoreInfo = {"MOREINFO", nullptr, &kHrefTable, nullptr, 0};
KerXmlElementDesc kSkin = {"SKIN", nullptr, &kHrefTable, nullptr, 0};
KerXmlElementDesc kParam = {"PARAM", nullptr, &kParamTable, nullptr, 0};
KerXmlElementDesc kDuration = {"DURATION", nullptr, &kValueTable, nullptr, 0};
KerXmlElementDesc kPreviewDuration = {"PREVIEWDURATION", nullptr, &kValueTable, nullptr, 0};
KerXmlElementDesc kStartTime = {"STARTTIME", nullptr, &kValueTable, nullptr, 0};
KerXmlElementDesc kStartMarker = {"STARTMARKER", nullptr, &kMarkerTable, nullptr, 0};
KerXmlElementDesc kEndMarker = {"ENDMARKER", nullptr, &kMarkerTable, nullptr, 0};
// The one leaf element with a handler, since its HRef is where the addresses of an ENTRY come
// from.
KerXmlElementDesc kRef = {"REF", &kRefOps, &kRefTable, nullptr, 0};

// Child lists end with a null pointer. The descriptors are defined from the leaves up, because
// each list needs the addresses of its children.
KerXmlElementDesc* kBannerChildren[] = {&kAbstract, &kMoreInfo, nullptr};
KerXmlChildren kBannerKids = {kBannerChildren, 0, nullptr, 0};
KerXmlElementDesc kBanner = {"BANNER", nullptr, &kHrefTable, &kBannerKids, 0};

// REF is listed here and under no other element, so an ENTRY is open when AsxRefHref runs.
KerXmlElementDesc* kEntryChildren[] = {&kAbstract, &kAuthor,   &kBanner,    &kBase,      &kCopyright,
                                       &kDuration, &kEndMarker, &kMoreInfo, &kParam,     &kPreviewDuration,
                                       &kRef,      &kStartMarker, &kStartTime, &kTitle,  nullptr};
KerXmlChildren kEntryKids = {kEntryChildren, 0, nullptr, 0};
KerXmlElementDesc kEntry = {"ENTRY", &kEntryOps, &kEntryTable, &kEntryKids, 0};

KerXmlElementDesc* kGroupChildren[] = {&kEntry, &kEntryRef, nullptr};
// REPEAT and EVENT share one child array but have a KerXmlChildren each. An ENTRY in either is
// added to Items once, like one directly under ASX; the Count of REPEAT is not applied.
KerXmlChildren kRepeatKids = {kGroupChildren, 0, nullptr, 0};
KerXmlChildren kEventKids = {kGroupChildren, 0, nullptr, 0};
KerXmlElementDesc kRepeat = {"REPEAT", nullptr, &kCountTable, &kRepeatKids, 0};
KerXmlElementDesc kEvent = {"EVENT", nullptr, &kEventTable, &kEventKids, 0};

KerXmlElementDesc* kAsxChildren[] = {&kAbstract, &kAuthor, &kBanner, &kBase, &kCopyright, &kEntry, &kEntryRef,
                                     &kEvent, &kMoreInfo, &kParam, &kPreviewDuration, &kRepeat, &kSkin, &kTitle,
                                     nullptr};
KerXmlChildren kAsxKids = {kAsxChildren, 0, nullptr, 0};
KerXmlElementDesc kAsx = {"ASX", nullptr, &kAsxTable, &kAsxKids, 0};

KerXmlElementDesc* kDocumentChildren[] = {&kAsx, nullptr};
KerXmlChildren kDocumentKids = {kDocumentChildren, 0, nullptr, 0};
// A root descriptor above ASX, whose child list names ASX alone.
KerXmlElementDesc kAsxEnvelope = {"ASX_ENVELOPE", nullptr, nullptr, &kDocumentKids, 0};

// The schema is shared by every web client of the process and built once.
const KerXmlElementDesc* AsxSchema() {
  static std::once_flag once;
  // Threads that come here at the same time wait until the first one has finished the build, so
  // none of them sees a half-built schema.
  std::call_once(once, [] { KerXmlSchemaBuild(&kAsxEnvelope); });
  return &kAsxEnvelope;
}

// The item is zeroed, so its addresses are empty strings, and it is in no list yet. Running out of
// memory aborts, so callers need no null check. Playlist is kept so that freeing the item can
// clear Current.
NetPlaylistItem* NewItem(NetPlaylist* playlist) {
  auto* item = static_cast<NetPlaylistItem*>(calloc(1, sizeof(NetPlaylistItem)));
  if (!item) abort();
  KerListNodeInit(&item->Link, item);
  KerListInit(&item->SubItems);
  item->Playlist = playlist;
  return item;
}

// Starts an item in Building and leaves Items alone, so that an ENTRY enters the playlist only
// when it is complete.
int AsxEntryStart(void* user, KerXmlEntry* entry) {
  auto* playlist = static_cast<NetPlaylist*>(user);
  if (!entry->Record) return 20;  // INVALID_CONTENT
  // Building is the sole pointer to an unfinished item, which would leak if it were overwritten.
  if (playlist->Building) NetPlaylistItemFree(playlist->Building);
  playlist->Building = NewItem(playlist);
  return KER_XML_OK;
}

// Drops the unfinished item together with the sub-items its REFs have added so far.
void AsxEntryAbort(void* user, KerXmlEntry*) {
  auto* playlist = static_cast<NetPlaylist*>(user);
  if (!playlist->Building) return;
  NetPlaylistItemFree(playlist->Building);
  playlist->Building = nullptr;
}

// Hands the item over from Building to the end of Items, which keeps document order. An ENTRY
// without a REF is appended too, with an empty Url.
void AsxEntryEnd(void* user, KerXmlEntry*) {
  auto* playlist = static_cast<NetPlaylist*>(user);
  NetPlaylistItem* item = playlist->Building;
  if (!item) return;
  // Cleared so that the item has one owner; otherwise NetPlaylistParseAsx would free an item that
  // is already in Items.
  playlist->Building = nullptr;
  KerListPushBack(&playlist->Items, &item->Link);
}

// The first address of an ENTRY becomes the item's Url and later ones become sub-items: REFs a, b,
// c give Url a and SubItems b, c. A REF without HRef is skipped and does not fail the document.
int AsxRefHref(void* user, KerXmlEntry* entry) {
  auto* playlist = static_cast<NetPlaylist*>(user);
  NetPlaylistItem* item = playlist->Building;
  auto* record = static_cast<AsxRecord*>(entry->Record);
  if (!item || !record || !record->Text[0]) return KER_XML_OK;
  const char* href = record->Text[0];
  // Looks at no more than one character past the limit, which is enough for CopyUrl to see that it
  // has to cut.
  uint32_t length = uint32_t(strnlen(href, NET_PLAYLIST_URL_MAX + 1));
  if (!item->Url[0])
    CopyUrl(item->Url, href, length);
  else
    NetPlaylistItemAdd(playlist, &item->SubItems, href, length);
  return KER_XML_OK;
}

// Subtypes by name, so that the choice does not hang on the order of the keyword tables.
int32_t Subtype(int32_t type, const char* name) {
  // The type goes along because the same name is looked up under different types, such as
  // "mpegurl" under audio and application.
  return HttpContentSubtypeFromText(type, KerStrSlice{uint32_t(strlen(name)), name});
}

// PlsThenM3u stands for content types that do not settle which of the two formats the body has.
enum class Reader { None, M3u, Pls, PlsThenM3u, Asx };

// Chooses by the content type alone and does not look at the body. None, also given for a null
// type, makes NetPlaylistParse return null.
Reader ReaderFor(const HTTP_S_MSG_CONTENT_TYPE_BASE* type) {
  if (!type) return Reader::None;
  int32_t sub = type->Subtype;
  switch (type->Type) {
    case HTTP_E_MSG_CONTENT_TYPE_AUDIO:
      if (sub == Subtype(type->Type, "mpegurl") || sub == Subtype(type->Type, "x-mpegurl")) return Reader::M3u;
      if (sub == Subtype(type->Type, "x-scpls")) return Reader::Pls;
      return Reader::None;
    case HTTP_E_MSG_CONTENT_TYPE_APPLICATION:
      if (sub == Subtype(type->Type, "mpegurl")) return Reader::M3u;
      if (sub == Subtype(type->Type, "octet-stream") || sub == Subtype(type->Type, "pls+xml") ||
          sub == Subtype(type->Type, "force-download"))
        return Reader::PlsThenM3u;
      return Reader::None;
    case HTTP_E_MSG_CONTENT_TYPE_VIDEO:
      return sub == Subtype(type->Type, "x-ms-asf") ? Reader::Asx : Reader::None;
    default: return Reader::None;
  }
}

// Gives each parser a new playlist, so items gathered by a failed attempt are freed and do not
// show up in the next one. The playlist points to the text without copying it, so the text must
// outlive the parse. On success the caller owns the result.
NetPlaylist* Attempt(KerXmlReader* reader, const char* text, uint32_t length, bool (*parse)(NetPlaylist*)) {
  NetPlaylist* playlist = NetPlaylistNew(reader);
  playlist->Text = text;
  playlist->Length = length;
  if (parse(playlist)) return playlist;
  NetPlaylistFree(playlist);
  return nullptr;
}

// Accepts "File" in this letter case followed by digits up to the equals sign: "File1" passes,
// while "File", "file1" and "File1 " do not. The number is checked but not returned, so entries
// keep the order of their lines.
bool ParsesFileKey(const char* key, const char* end) {
  if (end - key < 5 || memcmp(key, "File", 4) != 0) return false;
  uint64_t number = 0;
  for (const char* p = key + 4; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    number = number * 10 + uint64_t(*p - '0');
    // Checked after each digit, so the value is below 2^32 before the next multiplication and the
    // 64-bit number cannot overflow. 4294967295 passes and 4294967296 does not.
    if (number > 0xFFFFFFFFu) return false;
  }
  return true;
}

// Section header: "[" ... "]" with at least one character between. Sets *name to the text between.
bool SectionHeader(const Line& line, const char** name, uint32_t* nameLength) {
  const char* open = static_cast<const char*>(memchr(line.Begin, '[', size_t(line.End - line.Begin)));
  if (!open) return false;
  // The search starts two characters after the bracket, which rules out "[]". The comparison comes
  // first because for a "[" at the end of the line the remaining length would be -1, a huge
  // size_t.
  const char* close = open + 2 <= line.End ? static_cast<const char*>(memchr(open + 2, ']', size_t(line.End - open - 2)))
                                           : nullptr;
  if (!close) return false;
  *name = open + 1;
  *nameLength = uint32_t(close - open - 1);
  return true;
}

}  // namespace

// Zeroed memory leaves Building and Current null. The reader is borrowed: NetPlaylistFree does not
// release it.
NetPlaylist* NetPlaylistNew(KerXmlReader* reader) {
  auto* playlist = static_cast<NetPlaylist*>(calloc(1, sizeof(NetPlaylist)));
  if (!playlist) abort();
  KerListNodeInit(&playlist->StackLink, playlist);
  KerListInit(&playlist->Items);
  playlist->Reader = reader;
  return playlist;
}

// Returns null when the type names no playlist or the parser rejects the body. A playlist that is
// returned must be released with NetPlaylistFree.
NetPlaylist* NetPlaylistParse(KerXmlReader* reader, const char* text, uint32_t length,
                              const HTTP_S_MSG_CONTENT_TYPE_BASE* contentType) {
  switch (ReaderFor(contentType)) {
    case Reader::M3u: return Attempt(reader, text, length, NetPlaylistParseM3u);
    case Reader::Pls: return Attempt(reader, text, length, NetPlaylistParsePls);
    case Reader::PlsThenM3u:
      // PLS has to be tried first: the M3U parser would accept a PLS body and turn lines such as
      // "[playlist]" into addresses.
      if (NetPlaylist* p = Attempt(reader, text, length, NetPlaylistParsePls)) return p;
      return Attempt(reader, text, length, NetPlaylistParseM3u);
    case Reader::Asx: return Attempt(reader, text, length, NetPlaylistParseAsx);
    case Reader::None: return nullptr;
  }
  return nullptr;
}

bool NetPlaylistParseM3u(NetPlaylist* playlist) {
  const char* at = playlist->Text;
  const char* end = at + playlist->Length;
  Line line;
  while (NextLine(&at, end, &line)) {
    const char* url = SkipBlanks(line.Begin, line.End);
    // Lines starting with # are comments or directives such as #EXTINF, not addresses.
    if (url == line.End || *url == '#') continue;
    const char* urlEnd = TrimEnd(url, line.End);
    NetPlaylistItemAdd(playlist, &playlist->Items, url, uint32_t(urlEnd - url));
  }
  // Without a single address the body counts as not being M3U, and Attempt frees the playlist.
  return playlist->Items.count > 0;
}

bool NetPlaylistParsePls(NetPlaylist* playlist) {
  const char* at = playlist->Text;
  const char* end = at + playlist->Length;
  bool inPlaylist = false;
  Line line;
  while (NextLine(&at, end, &line)) {
    const char* name;
    uint32_t nameLength;
    if (SectionHeader(line, &name, &nameLength)) {
      // The name must be exactly "playlist" in lower case. Any other section switches reading off
      // until the next matching header, and keys before the first header are ignored.
      inPlaylist = nameLength == 8 && memcmp(name, "playlist", 8) == 0;
      continue;
    }
    if (!inPlaylist) continue;
    const char* key = SkipBlanks(line.Begin, line.End);
    const char* eq = static_cast<const char*>(memchr(key, '=', size_t(line.End - key)));
    if (!eq || !ParsesFileKey(key, eq)) continue;
    const char* url = SkipBlanks(eq + 1, line.End);
    const char* urlEnd = TrimEnd(url, line.End);
    NetPlaylistItemAdd(playlist, &playlist->Items, url, uint32_t(urlEnd - url));
  }
  return playlist->Items.count > 0;
}

bool NetPlaylistParseAsx(NetPlaylist* playlist) {
  KerXmlReader* reader = playlist->Reader;
  // The playlist is passed as the user pointer that the ASX handlers cast back, and the reader is
  // set up anew for each document.
  KerXmlReaderInit(reader, AsxSchema(), playlist, 0, nullptr);
  int status = KerXmlFeed(reader, playlist->Text, playlist->Length);
  // Finishing frees what the document left open (an ENTRY left open is dropped).
  KerXmlClear(reader);
  // The feed can stop inside an ENTRY. Its item is not in Items yet and must not stay behind in
  // Building.
  if (playlist->Building) {
    NetPlaylistItemFree(playlist->Building);
    playlist->Building = nullptr;
  }
  // The reader's status alone decides, so a well-formed ASX without entries succeeds with an empty
  // list, unlike in the two line-based parsers.
  return status == KER_XML_OK;
}

// Accepts null. The playlist leaves its stack first, so that list keeps no pointer to freed
// memory.
void NetPlaylistFree(NetPlaylist* playlist) {
  if (!playlist) return;
  if (playlist->StackLink.list) KerListRemove(&playlist->StackLink);
  // An item under construction is in no list, so freeing Items would miss it.
  if (playlist->Building) NetPlaylistItemFree(playlist->Building);
  playlist->Building = nullptr;
  // Must come before the playlist itself is freed, because NetPlaylistItemFree reads Current
  // through the item's Playlist pointer.
  FreeItemList(&playlist->Items);
  free(playlist);
}

// Appends to the given list, either the playlist's Items or the SubItems of an item, and that list
// then owns the new item. The address need not be zero-terminated, but it is cut at
// NET_PLAYLIST_URL_MAX.
NetPlaylistItem* NetPlaylistItemAdd(NetPlaylist* playlist, KerList* list, const char* url, uint32_t length) {
  NetPlaylistItem* item = NewItem(playlist);
  CopyUrl(item->Url, url, length);
  KerListPushBack(list, &item->Link);
  return item;
}

// Frees the sub-items first, which calls back into this function for each of them. Works for items
// in a list and for unlinked ones such as Building.
void NetPlaylistItemFree(NetPlaylistItem* item) {
  FreeItemList(&item->SubItems);
  if (item->Link.list) KerListRemove(&item->Link);
  // Keeps Current from pointing at freed memory when the selected item goes away.
  if (item->Playlist && item->Playlist->Current == item) item->Playlist->Current = nullptr;
  free(item);
}

// Empties the item but leaves it in its list and leaves Current alone, so it can be filled again
// in place.
void NetPlaylistItemClear(NetPlaylistItem* item) {
  FreeItemList(&item->SubItems);
  item->Url[0] = 0;
  item->OriginUrl[0] = 0;
}
