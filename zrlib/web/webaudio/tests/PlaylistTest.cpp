/*
 * Checks how playlist bodies become lists of addresses, through NetPlaylistParse, with the HTTP
 * content type deciding how a body is read. The first test runs a table of bodies and compares
 * each result as one line of text, so order, nesting and a missing playlist are checked together.
 * The second works on the playlist structure itself: the address limit, and what freeing an item
 * or the whole playlist does to the pointers and lists that refer to it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zrlib/web/webaudio/NetPlaylist.h"

namespace {

HTTP_S_MSG_CONTENT_TYPE_BASE Type(int32_t type, const char* subtype) {
  // The subtype is looked up under its main type, so the same word has to be resolved again for
  // audio and for application.
  return {type, HttpContentSubtypeFromText(type, KerStrSlice{uint32_t(strlen(subtype)), subtype})};
}

// Items as "url" or "url+sub1+sub2"; "none" when the reader gave no playlist.
std::string Parse(const std::string& body, const HTTP_S_MSG_CONTENT_TYPE_BASE& type) {
  KerXmlReader xml{};
  NetPlaylist* p = NetPlaylistParse(&xml, body.data(), uint32_t(body.size()), &type);
  // A null playlist and one without items are different results: M3U comments alone give "none",
  // an ASX without entries gives "empty".
  if (!p) return "none";
  std::string out;
  for (KerListNode* n = p->Items.first; n; n = n->next) {
    auto* item = static_cast<NetPlaylistItem*>(n->item);
    out += out.empty() ? "" : "|";
    out += item->Url;
    for (KerListNode* s = item->SubItems.first; s; s = s->next) out += "+" + std::string(static_cast<NetPlaylistItem*>(s->item)->Url);
  }
  NetPlaylistFree(p);
  return out.empty() ? "empty" : out;
}

// These constants are built before main runs, so the subtype lookup must not depend on any test
// setup.
const auto kM3u = Type(HTTP_E_MSG_CONTENT_TYPE_AUDIO, "x-mpegurl");
const auto kPls = Type(HTTP_E_MSG_CONTENT_TYPE_AUDIO, "x-scpls");
const auto kOctet = Type(HTTP_E_MSG_CONTENT_TYPE_APPLICATION, "octet-stream");
const auto kAsx = Type(HTTP_E_MSG_CONTENT_TYPE_VIDEO, "x-ms-asf");

TEST(NetPlaylist, ReadersGiveTheirAddressesInOrder) {
  struct Case {
    const char* name;
    std::string body;
    HTTP_S_MSG_CONTENT_TYPE_BASE type;
    std::string items;
  } cases[] = {
      {"m3u with header, tags and an empty line", "#EXTM3U\r\n#EXTINF:-1,Radio\r\nhttp://a/1\r\n\r\nhttp://b/2",
       kM3u, "http://a/1|http://b/2"},
      {"m3u trims blanks around an address", "   http://a/1  \n\thttp://b/2\t\n", kM3u, "http://a/1|http://b/2"},
      {"m3u of comments only", "#EXTM3U\n#EXTINF:-1,x\n", kM3u, "none"},
      {"m3u as application/mpegurl", "http://a/1", Type(HTTP_E_MSG_CONTENT_TYPE_APPLICATION, "mpegurl"),
       "http://a/1"},
      {"pls keeps line order, not numbers", "[playlist]\nNumberOfEntries=2\nFile2=http://b/2\nFile1= http://a/1\nTitle1=A\n",
       kPls, "http://b/2|http://a/1"},
      {"pls keys that are not FileN", "[playlist]\nfile1=http://x\nFile=http://y\nFile1x=http://z\nFile99999999999=http://w\n",
       kPls, "none"},
      {"pls entries outside the playlist section",
       "File1=http://x\n[playlist]\nFile1=http://a/1\n[other]\nFile2=http://y\n", kPls, "http://a/1"},
      {"pls header must be exactly playlist", "[Playlist]\nFile1=http://x\n", kPls, "none"},
      {"octet-stream list of URLs falls back to m3u", "http://a/1\nhttp://b/2\n", kOctet, "http://a/1|http://b/2"},
      {"octet-stream pls", "[playlist]\nFile1=http://a/1\n", kOctet, "http://a/1"},
      {"asx entry with two refs", "<asx version='3.0'><title>T</title><entry><ref href='http://a/1'/>"
       "<REF HREF=\"http://b/2\"/></entry><Entry><Ref Href='http://c/3'/></Entry></asx>", kAsx, "http://a/1+http://b/2|http://c/3"},
      {"asx without entries is an empty playlist", "<ASX version=\"3\"><TITLE>x</TITLE></ASX>", kAsx, "empty"},
      {"asx with an element outside the schema", "<asx><entry><href/></entry></asx>", kAsx, "none"},
      {"asx entry left open is dropped", "<asx><entry><ref href='http://a/1'/></entry><entry><ref href='http://b/2'/>",
       kAsx, "http://a/1"},
      {"content type without a reader", "http://a/1", Type(HTTP_E_MSG_CONTENT_TYPE_AUDIO, "mpeg"), "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.body, c.type), c.items) << c.name;
}

TEST(NetPlaylist, LongAddressesAreCutAndFreeingAnItemClearsTheWalk) {
  // 9 + 2000 = 2009 characters, which must stay above NET_PLAYLIST_URL_MAX for the cut to happen.
  std::string url = "http://a/" + std::string(2000, 'x');
  KerXmlReader xml{};
  NetPlaylist* p = NetPlaylistParse(&xml, url.data(), uint32_t(url.size()), &kM3u);
  ASSERT_NE(p, nullptr);
  auto* item = static_cast<NetPlaylistItem*>(p->Items.first->item);
  EXPECT_EQ(strlen(item->Url), size_t(NET_PLAYLIST_URL_MAX));
  // Points the walk at the item about to be freed; unless freeing resets it, Current would dangle.
  p->Current = item;
  NetPlaylistItemFree(item);
  EXPECT_EQ(p->Current, nullptr);
  EXPECT_EQ(p->Items.count, 0u);

  KerList stack;
  KerListInit(&stack);
  // The playlist is linked into an outside list, so NetPlaylistFree has to unlink it or the list
  // would keep a freed node.
  KerListPushBack(&stack, &p->StackLink);
  NetPlaylistFree(p);
  EXPECT_EQ(stack.count, 0u);
}

}  // namespace
