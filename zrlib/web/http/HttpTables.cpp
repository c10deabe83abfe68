// Keyword tables and the header table. Every table comes in two forms: names indexed by value, and
// (name, value) rows (for keywords made from the names at compile time), with a hashed index built
// at compile time for the reverse lookups.
#include "zrlib/web/http/Http.h"

#include <array>
#include <cstring>

namespace {

// Translates HTTP words between text and small integers, and ties each header name to its number,
// IE id, value writer and value parser. Text goes in through the From functions: methods and
// protocols are compared as folded eight-byte words, status codes by binary search, and the other
// words by hash, probe and a case-blind compare. Values go back to text by plain indexing, so a
// name's position in its array is its value. The tables are constant, so calls need no set order;
// a miss gives -1, a null pointer or an empty slice, except that HttpStatusFromCode falls back to
// a listed status.
struct KeywordRow {
  KerStrSlice Name;
  int32_t Value;
};

// The bounds check shared by the Name functions: an out-of-range value gives an empty slice with a
// null pointer, so a caller that goes on to use the pointer has to test for it.
KerStrSlice NameAt(const KerStrSlice* names, uint32_t count, int32_t value) {
  // The cast turns a negative value into a huge one, so one compare rejects both ends; the -1 of a
  // failed lookup therefore gives the empty slice.
  if (uint32_t(value) >= count) return KerStrSlice{0, nullptr};
  return names[value];
}

// Lower-cases A to Z only, independent of the locale. The table side and the input side must fold
// alike, here and in FoldWord, or a listed name would stop matching.
constexpr unsigned Fold(char c) {
  auto u = static_cast<unsigned char>(c);
  // The unsigned subtraction wraps for characters below 'A', so one compare tests both ends of the
  // range: '@' gives a huge number and stays as it is, 'G' (0x47) gives 6 and becomes 0x67.
  return unsigned(u - 'A') < 26u ? u | 0x20u : u;
}

// Slot of a name in an open-addressed index: its length and first, middle and last characters.
constexpr uint32_t NameHash(KerStrSlice s) {
  // Without this test an empty name would read s.ptr[s.len - 1] far out of range. The header and
  // URI scheme tables both hold an empty name, which is hashed while the index is built and starts
  // at slot 0.
  if (s.len == 0) return 0;
  // Example: "TLS" gives 3*31 + 116*7 + 115*3 + 108 = 1358, which in a 16-slot index starts at
  // slot 14. The characters are folded first, so "tls" starts at the same slot.
  return s.len * 31 + Fold(s.ptr[0]) * 7 + Fold(s.ptr[s.len - 1]) * 3 + Fold(s.ptr[s.len / 2]);
}

// Eight name bytes with A to Z in lower case (other bytes as they are).
inline uint64_t FoldWord(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  // With the top bit of each byte cleared, the additions below reach at most 0x7F + 0x3F = 0xBE,
  // so no byte carries into its neighbour.
  uint64_t low7 = x & ~kHigh;
  // Adds 0x25 to each byte, which sets its top bit exactly when the low seven bits are above 'Z':
  // 'Z' gives 0x7F, '[' gives 0x80.
  uint64_t aboveZ = low7 + kOnes * (0x7F - 'Z');
  // Adds 0x3F to each byte, which sets its top bit exactly when the low seven bits are 'A' or
  // more: '@' gives 0x7F, 'A' gives 0x80.
  uint64_t fromA = low7 + kOnes * (0x80 - 'A');
  // Leaves 0x80 in the bytes that are A to Z. The ~x term drops bytes of 0x80 and above, whose low
  // seven bits could look like a letter.
  uint64_t upper = fromA & ~aboveZ & ~x & kHigh;
  // Shifting 0x80 right by two gives 0x20, the case bit, inside the same byte: 'G' 0x47 becomes
  // 0x67.
  return x | (upper >> 2);
}

// memcpy allows a load from any address, aligned or not. The byte order of the result does not
// matter, because both sides of a compare are loaded this way.
inline uint64_t Word(const char* p) {
  uint64_t x;
  memcpy(&x, p, 8);
  return x;
}

// Whether a name equals a lower-case name of the same length, ignoring case. Names of eight bytes
// or more are compared a word at a time, the last word overlapping the one before so that nothing
// past the name is read.
inline bool MatchesFolded(const char* folded, KerStrSlice name) {
  // Short names go byte by byte, since an eight-byte load would read past the end of the caller's
  // text.
  if (name.len < 8) {
    for (uint32_t i = 0; i < name.len; ++i)
      if (char(Fold(name.ptr[i])) != folded[i]) return false;
    // An empty name also ends here as a match; FindFolded rejects empty names before calling.
    return true;
  }
  uint32_t i = 0;
  for (; i + 8 <= name.len; i += 8)
    if (FoldWord(Word(name.ptr + i)) != Word(folded + i)) return false;
  // For a 13-byte name such as "Cache-Control" the loop covers bytes 0 to 7, and this load covers
  // bytes 5 to 12. At a multiple of eight the loop has already compared everything.
  return i == name.len || FoldWord(Word(name.ptr + name.len - 8)) == Word(folded + name.len - 8);
}

// Both the longest name an index takes and the distance between rows of the folded copies, so the
// builder and FindFolded must use the same number. The longest name in the tables here has 24
// bytes.
constexpr uint32_t kIndexNameMax = 32;

// The row of a name in an index: slots hold row + 1 (0 empty), lengths the rows' name lengths and
// folded their lower-case names kIndexNameMax bytes apart; -1 when absent. One function for every
// table, outside the index template.
inline int FindFolded(const uint8_t* slots, uint32_t mask, const uint8_t* lengths, const char* folded, KerStrSlice name) {
  // A longer name cannot be in an index, as the builder refuses it, and comparing one would run
  // past its 32-byte folded row.
  if (name.len == 0 || name.len > kIndexNameMax) return -1;
  // Linear probing from the hash slot, wrapping by the mask, which requires a power-of-two slot
  // count. An empty slot ends the search; at least three quarters of the slots are empty, so the
  // loop ends for absent names too.
  for (uint32_t h = NameHash(name) & mask; slots[h]; h = (h + 1) & mask) {
    // Slots store row + 1 so that zero can mean empty; this takes the one off again.
    uint32_t r = slots[h] - 1u;
    // The length test comes first because MatchesFolded expects both names to have the same
    // length; it also skips most colliding rows without touching their text.
    if (lengths[r] == name.len && MatchesFolded(folded + r * kIndexNameMax, name)) return int(r);
  }
  return -1;
}

// Reverse lookup of a keyword table, built at compile time: an open-addressed table at least four
// times the rows, so that a name is found (or missed) after about one compare, made against a
// lower-case copy of the row's name eight bytes at a time.
template <typename Row, size_t N>
struct NameIndex {
  static constexpr uint32_t kSlots = [] {
    // The smallest power of two, from 8 up, that is at least four times the row count: 1 row gets
    // 8 slots, 14 rows get 64, and the 73 header rows get 512.
    uint32_t n = 8;
    while (n < 4 * N) n *= 2;
    return n;
  }();
  static constexpr uint32_t kNameMax = kIndexNameMax;
  // Points at the caller's rows instead of copying them, so the row array must outlive the index.
  // A constexpr index also needs that array to have static storage.
  const Row* Rows;
  uint8_t Slot[kSlots] = {};  // row + 1; 0 empty
  // Kept apart from the rows so that FindFolded needs only bytes and characters, whatever the row
  // type is.
  uint8_t Length[N] = {};
  // The unused tail of each row stays zero. MatchesFolded never looks at it, since it stops at the
  // name's length.
  char Folded[N][kNameMax] = {};
  constexpr explicit NameIndex(const std::array<Row, N>& rows) : NameIndex(rows.data(), 0) {}
  constexpr explicit NameIndex(const Row (&rows)[N]) : NameIndex(&rows[0], 0) {}
  // Fills the three arrays row by row. The array constructors pass on to this one, as they are the
  // forms from which Row and N can be deduced.
  constexpr NameIndex(const Row* rows, int) : Rows(rows) {
    // Keeps row + 1 within the eight bits of a slot; a larger table needs a wider slot type here
    // and in FindFolded.
    static_assert(N < 255);
    for (uint32_t r = 0; r < N; ++r) {
      // For an index declared constexpr, reaching this throw is a compile error, so a name that is
      // too long stops the build instead of failing at run time.
      if (rows[r].Name.len > kNameMax) throw "name too long for the index";
      Length[r] = uint8_t(rows[r].Name.len);
      for (uint32_t i = 0; i < rows[r].Name.len; ++i) Folded[r][i] = char(Fold(rows[r].Name.ptr[i]));
      // Must start at the same slot as FindFolded and step the same way, or a stored name would
      // not be found. If two rows had the same name, the later one would land further along the
      // probe run and the earlier would be returned.
      uint32_t h = NameHash(rows[r].Name) & (kSlots - 1);
      while (Slot[h]) h = (h + 1) & (kSlots - 1);
      Slot[h] = uint8_t(r + 1);
    }
  }
  // Returns the row itself, so one index serves keyword rows and header descriptors alike; null
  // means the name is absent.
  const Row* Find(KerStrSlice name) const {
    int r = FindFolded(Slot, kSlots - 1, Length, &Folded[0][0], name);
    return r < 0 ? nullptr : &Rows[r];
  }
};

// A name of at most eight bytes as one word, A to Z folded to lower case.
constexpr uint64_t FoldedWord(KerStrSlice s) {
  uint64_t x = 0;
  // The first character goes into the lowest byte, so "ICY" gives 0x796369. Callers must check for
  // at most eight bytes first, since a ninth would shift by 64, which is undefined.
  for (uint32_t i = 0; i < s.len; ++i) x |= uint64_t(Fold(s.ptr[i])) << (8 * i);
  return x;
}

// Reverse lookup of a small table whose names are at most eight bytes long.
template <size_t N>
struct NameWords {
  // Not a copy: the rows must outlive this object. Words[r] belongs to Rows[r].
  const KeywordRow* Rows;
  uint64_t Words[N] = {};
  constexpr explicit NameWords(const std::array<KeywordRow, N>& rows) : Rows(rows.data()) {
    for (uint32_t r = 0; r < N; ++r) {
      // In a constexpr table this is a compile error; it upholds the length limit of FoldedWord.
      if (rows[r].Name.len > 8) throw "name too long for a word";
      Words[r] = FoldedWord(rows[r].Name);
    }
  }
  int32_t Find(KerStrSlice name) const {
    // The limit must be tested before the text is packed, because the shift in FoldedWord has no
    // check of its own.
    if (name.len == 0 || name.len > 8) return -1;
    uint64_t x = FoldedWord(name);
    // A plain scan is enough for a handful of rows. The length is compared as well as the word,
    // because a missing byte and a zero byte pack alike: "GET" and "GET" followed by a NUL give
    // the same word.
    for (uint32_t r = 0; r < N; ++r)
      if (Words[r] == x && Rows[r].Name.len == name.len) return Rows[r].Value;
    return -1;
  }
};

// The rows of a keyword table: each name with its position as the value.
template <size_t N>
constexpr std::array<KeywordRow, N> RowsOf(const KerStrSlice (&names)[N]) {
  std::array<KeywordRow, N> rows{};
  // The value comes from the position, so reordering names or inserting one in the middle changes
  // the values after it, both for lookups and for the Name functions.
  for (size_t i = 0; i < N; ++i) rows[i] = {names[i], int32_t(i)};
  return rows;
}

template <size_t N>
int32_t ValueOf(const NameIndex<KeywordRow, N>& index, KerStrSlice text) {
  // Returns the row's Value and not its position, which matters for kAudioParamRows, where the two
  // differ.
  const KeywordRow* row = index.Find(text);
  return row ? row->Value : -1;
}

// The length beside each text is written by hand and drives hashing, comparing and the slices
// handed out, so it must equal the text's length. This holds for all the name arrays below.
constexpr KerStrSlice kMethodNames[] = {{3, "GET"}, {4, "HEAD"}, {4, "POST"}, {3, "PUT"}, {6, "DELETE"}, {7, "CONNECT"}, {7, "OPTIONS"}, {5, "TRACE"}, {5, "PATCH"}};
constexpr auto kMethodRows = RowsOf(kMethodNames);

constexpr KerStrSlice kProtocolNames[] = {{4, "HTTP"}, {3, "ICY"}, {4, "RTSP"}};
constexpr auto kProtocolRows = RowsOf(kProtocolNames);

constexpr KerStrSlice kUpgradeProtocolNames[] = {{4, "HTTP"}, {3, "TLS"}, {9, "websocket"}, {3, "h2c"}};
constexpr auto kUpgradeProtocolRows = RowsOf(kUpgradeProtocolNames);

constexpr KerStrSlice kTransferCodingNames[] = {{7, "chunked"}, {8, "compress"}, {7, "deflate"}, {4, "gzip"}};
constexpr auto kTransferCodingRows = RowsOf(kTransferCodingNames);

constexpr KerStrSlice kConnectionOptNames[] = {{10, "keep-alive"}, {5, "close"}, {7, "upgrade"}};
constexpr auto kConnectionOptRows = RowsOf(kConnectionOptNames);

constexpr KerStrSlice kCacheDirNames[] = {{7, "max-age"}, {9, "max-stale"}, {9, "min-fresh"}, {15, "must-revalidate"}, {8, "no-cache"}, {8, "no-store"}, {12, "no-transform"}, {14, "only-if-cached"}, {7, "private"}, {16, "proxy-revalidate"}, {6, "public"}, {8, "s-maxage"}, {14, "stale-if-error"}, {22, "stale-while-revalidate"}};
constexpr auto kCacheDirRows = RowsOf(kCacheDirNames);

// Short names have the values 0 to 6 and full names 7 to 13, both from Sunday, so the value modulo
// 7 is the weekday: "Monday" gives 8, and 8 % 7 is 1, as for "Mon".
constexpr KerStrSlice kDayNames[] = {{3, "Sun"}, {3, "Mon"}, {3, "Tue"}, {3, "Wed"}, {3, "Thu"}, {3, "Fri"}, {3, "Sat"}, {6, "Sunday"}, {6, "Monday"}, {7, "Tuesday"}, {9, "Wednesday"}, {8, "Thursday"}, {6, "Friday"}, {8, "Saturday"}};
constexpr auto kDayRows = RowsOf(kDayNames);

// Months count from zero: "Jan" is 0 and "Dec" is 11.
constexpr KerStrSlice kMonthNames[] = {{3, "Jan"}, {3, "Feb"}, {3, "Mar"}, {3, "Apr"}, {3, "May"}, {3, "Jun"}, {3, "Jul"}, {3, "Aug"}, {3, "Sep"}, {3, "Oct"}, {3, "Nov"}, {3, "Dec"}};
constexpr auto kMonthRows = RowsOf(kMonthNames);

// The first five types have subtype tables of their own below; for the rest the subtype functions
// report no match.
constexpr KerStrSlice kContentTypeNames[] = {{4, "text"}, {9, "multipart"}, {5, "audio"}, {5, "video"}, {11, "application"}, {4, "font"}, {7, "example"}, {5, "image"}, {7, "message"}, {5, "model"}};
constexpr auto kContentTypeRows = RowsOf(kContentTypeNames);

constexpr KerStrSlice kTextTypeNames[] = {{5, "plain"}, {4, "html"}, {3, "xml"}};
constexpr auto kTextTypeRows = RowsOf(kTextTypeNames);

constexpr KerStrSlice kMultipartTypeNames[] = {{5, "mixed"}, {10, "byteranges"}, {9, "form-data"}};
constexpr auto kMultipartTypeRows = RowsOf(kMultipartTypeNames);

constexpr KerStrSlice kMultipartParamNames[] = {{8, "boundary"}};
constexpr auto kMultipartParamRows = RowsOf(kMultipartParamNames);

constexpr KerStrSlice kVideoTypeNames[] = {{8, "x-ms-asf"}, {8, "x-ms-wvx"}, {7, "x-ms-wm"}, {8, "x-ms-wmx"}};
constexpr auto kVideoTypeRows = RowsOf(kVideoTypeNames);

// Subtype values mean something only together with their type: "mp4" is 13 here but 14 in the
// audio table.
constexpr KerStrSlice kAppTypeNames[] = {{12, "octet-stream"}, {4, "json"}, {15, "json-patch+json"}, {16, "merge-patch+json"}, {3, "sdp"}, {22, "simple-message-summary"}, {15, "dialog-info+xml"}, {4, "dtmf"}, {10, "dtmf-relay"}, {9, "broadsoft"}, {7, "pls+xml"}, {14, "force-download"}, {3, "ogg"}, {3, "mp4"}, {12, "vnd.api+json"}, {11, "x-pkcs7-crl"}, {12, "ocsp-request"}, {13, "ocsp-response"}, {3, "zip"}, {21, "x-www-form-urlencoded"}, {7, "mpegurl"}, {17, "vnd.apple.mpegurl"}, {9, "x-mpegurl"}};
constexpr auto kAppTypeRows = RowsOf(kAppTypeNames);

constexpr KerStrSlice kAudioTypeNames[] = {{2, "l8"}, {3, "l16"}, {3, "l24"}, {4, "ulaw"}, {4, "alaw"}, {4, "g722"}, {3, "mp3"}, {4, "mpeg"}, {7, "mpegurl"}, {3, "aac"}, {4, "aacp"}, {4, "flac"}, {4, "3gpp"}, {5, "3gpp2"}, {3, "mp4"}, {3, "ogg"}, {4, "webm"}, {4, "aiff"}, {3, "amr"}, {6, "x-ulaw"}, {6, "x-alaw"}, {5, "x-mp3"}, {6, "x-mpeg"}, {9, "x-mpegurl"}, {5, "x-aac"}, {6, "x-flac"}, {10, "x-matroska"}, {5, "x-ac3"}, {6, "x-eac3"}, {5, "x-oma"}, {7, "x-scpls"}, {5, "x-dca"}, {5, "x-wav"}, {8, "x-ms-wma"}, {8, "x-ms-wmv"}};
constexpr auto kAudioTypeRows = RowsOf(kAudioTypeNames);

// Value 0 is the empty name, which stands for no scheme. The index cannot find it, so
// HttpUriSchemeFromText handles empty text itself. Lookups do not depend on alphabetical order, as
// "mms" at the end shows, but each position is a value: "http" is 26.
constexpr KerStrSlice kUriSchemeNames[] = {{0, ""}, {3, "aaa"}, {4, "aaas"}, {5, "about"}, {4, "acap"}, {4, "acct"}, {3, "cap"}, {3, "cid"}, {4, "coap"}, {8, "coap+tcp"}, {7, "coap+ws"}, {5, "coaps"}, {9, "coaps+tcp"}, {8, "coaps+ws"}, {4, "crid"}, {4, "data"}, {3, "dav"}, {4, "dict"}, {3, "dns"}, {7, "example"}, {4, "file"}, {3, "ftp"}, {3, "geo"}, {2, "go"}, {6, "gopher"}, {4, "h323"}, {4, "http"}, {5, "https"}, {3, "iax"}, {4, "icap"}, {2, "im"}, {4, "imap"}, {4, "info"}, {3, "ipp"}, {4, "ipps"}, {4, "iris"}, {9, "iris.beep"}, {8, "iris.lwz"}, {8, "iris.xpc"}, {9, "iris.xpcs"}, {6, "jabber"}, {4, "ldap"}, {13, "leaptofrogans"}, {6, "mailto"}, {3, "mid"}, {4, "msrp"}, {5, "msrps"}, {4, "mtqp"}, {7, "mupdate"}, {4, "news"}, {3, "nfs"}, {2, "ni"}, {3, "nih"}, {4, "nntp"}, {15, "opaquelocktoken"}, {6, "pkcs11"}, {3, "pop"}, {4, "pres"}, {6, "reload"}, {4, "rtsp"}, {5, "rtsps"}, {5, "rtspu"}, {7, "service"}, {7, "session"}, {5, "sieve"}, {3, "sip"}, {4, "sips"}, {3, "sms"}, {4, "snmp"}, {9, "soap.beep"}, {10, "soap.beeps"}, {4, "stun"}, {5, "stuns"}, {3, "tag"}, {3, "tel"}, {6, "telnet"}, {4, "tftp"}, {11, "thismessage"}, {3, "tip"}, {6, "tn3270"}, {4, "turn"}, {5, "turns"}, {2, "tv"}, {3, "urn"}, {5, "vemmi"}, {3, "vnc"}, {2, "ws"}, {3, "wss"}, {4, "xcon"}, {11, "xcon-userid"}, {11, "xmlrpc.beep"}, {12, "xmlrpc.beeps"}, {4, "xmpp"}, {7, "z39.50r"}, {7, "z39.50s"}, {3, "mms"}};
constexpr auto kUriSchemeRows = RowsOf(kUriSchemeNames);

// The values are written out, as they do not follow the row order: "rate" is 0 and "channels" is
// 1.
constexpr KeywordRow kAudioParamRows[] = {{{8, "channels"}, 1}, {{4, "rate"}, 0}};

// Every start line looks up a method and a protocol or two: those small tables of short names are
// held as folded eight-byte words and compared whole.
constexpr NameWords kMethodWords{kMethodRows};
constexpr NameWords kProtocolWords{kProtocolRows};
// Being constexpr, the indexes are complete before any run-time initialisation, so static
// constructors elsewhere can already use the lookups.
constexpr NameIndex kUpgradeProtocolIndex{kUpgradeProtocolRows};
constexpr NameIndex kTransferCodingIndex{kTransferCodingRows};
constexpr NameIndex kConnectionOptIndex{kConnectionOptRows};
constexpr NameIndex kCacheDirIndex{kCacheDirRows};
constexpr NameIndex kDayIndex{kDayRows};
constexpr NameIndex kMonthIndex{kMonthRows};
constexpr NameIndex kContentTypeIndex{kContentTypeRows};
constexpr NameIndex kTextTypeIndex{kTextTypeRows};
constexpr NameIndex kMultipartTypeIndex{kMultipartTypeRows};
constexpr NameIndex kMultipartParamIndex{kMultipartParamRows};
constexpr NameIndex kVideoTypeIndex{kVideoTypeRows};
constexpr NameIndex kAppTypeIndex{kAppTypeRows};
constexpr NameIndex kAudioTypeIndex{kAudioTypeRows};
constexpr NameIndex kUriSchemeIndex{kUriSchemeRows};
constexpr NameIndex kAudioParamIndex{kAudioParamRows};

// Two rules hold the rows together: each Value equals the row's position, because HttpStatusRow
// indexes by it, and the codes ascend, because both status lookups search by halving. A new status
// in the middle means renumbering the rows after it.
const HttpStatusDesc kStatusRows[] = {
    {{3, "100"}, 0, 100, {8, "Continue"}},
    {{3, "101"}, 1, 101, {19, "Switching Protocols"}},
    {{3, "200"}, 2, 200, {2, "OK"}},
    {{3, "201"}, 3, 201, {7, "Created"}},
    {{3, "202"}, 4, 202, {8, "Accepted"}},
    {{3, "203"}, 5, 203, {29, "Non-Authoritative Information"}},
    {{3, "204"}, 6, 204, {10, "No Content"}},
    {{3, "205"}, 7, 205, {13, "Reset Content"}},
    {{3, "206"}, 8, 206, {15, "Partial Content"}},
    {{3, "300"}, 9, 300, {16, "Multiple Choices"}},
    {{3, "301"}, 10, 301, {17, "Moved Permanently"}},
    {{3, "302"}, 11, 302, {17, "Moved Temporarily"}},
    {{3, "303"}, 12, 303, {9, "See Other"}},
    {{3, "304"}, 13, 304, {12, "Not Modified"}},
    {{3, "305"}, 14, 305, {9, "Use Proxy"}},
    {{3, "307"}, 15, 307, {18, "Temporary Redirect"}},
    {{3, "400"}, 16, 400, {11, "Bad Request"}},
    {{3, "401"}, 17, 401, {12, "Unauthorized"}},
    {{3, "402"}, 18, 402, {16, "Payment Required"}},
    {{3, "403"}, 19, 403, {9, "Forbidden"}},
    {{3, "404"}, 20, 404, {9, "Not Found"}},
    {{3, "405"}, 21, 405, {18, "Method Not Allowed"}},
    {{3, "406"}, 22, 406, {14, "Not Acceptable"}},
    {{3, "407"}, 23, 407, {29, "Proxy Authentication Required"}},
    {{3, "408"}, 24, 408, {16, "Request Time-out"}},
    {{3, "410"}, 25, 410, {4, "Gone"}},
    {{3, "411"}, 26, 411, {15, "Length Required"}},
    {{3, "412"}, 27, 412, {19, "Precondition Failed"}},
    {{3, "413"}, 28, 413, {24, "Request Entity Too Large"}},
    {{3, "414"}, 29, 414, {21, "Request-URI Too Large"}},
    {{3, "415"}, 30, 415, {22, "Unsupported Media Type"}},
    {{3, "416"}, 31, 416, {31, "Requested range not satisfiable"}},
    {{3, "417"}, 32, 417, {18, "Expectation Failed"}},
    {{3, "422"}, 33, 422, {21, "Unprocessable Content"}},
    {{3, "500"}, 34, 500, {21, "Internal Server Error"}},
    {{3, "501"}, 35, 501, {15, "Not Implemented"}},
    {{3, "502"}, 36, 502, {11, "Bad Gateway"}},
    {{3, "503"}, 37, 503, {19, "Service Unavailable"}},
    {{3, "504"}, 38, 504, {16, "Gateway Time-out"}},
    {{3, "505"}, 39, 505, {26, "RTSP Version not supported"}},
};

}  // namespace

// The value writers live with the builder.
void HttpHfWriteCacheControl(HttpMsgBuilder* b, const void* data, int32_t len);
// These declarations stand between the two unnamed namespaces on purpose of linkage: inside one of
// them they would name functions local to this source, and the header table could not reach the
// definitions elsewhere.
void HttpHfWriteConnection(HttpMsgBuilder* b, const void* data, int32_t len);
void HttpHfWriteContentLength(HttpMsgBuilder* b, const void* data, int32_t len);
void HttpHfWriteContentType(HttpMsgBuilder* b, const void* data, int32_t len);
void HttpHfWriteDate(HttpMsgBuilder* b, const void* data, int32_t len);
void HttpHfWriteDateOrSeconds(HttpMsgBuilder* b, const void* data, int32_t len);
void HttpHfWriteEtag(HttpMsgBuilder* b, const void* data, int32_t len);
void HttpHfWriteEtagList(HttpMsgBuilder* b, const void* data, int32_t len);
void HttpHfWriteText(HttpMsgBuilder* b, const void* data, int32_t len);
void HttpHfWriteTransferEncoding(HttpMsgBuilder* b, const void* data, int32_t len);
void HttpHfWriteUlong(HttpMsgBuilder* b, const void* data, int32_t len);
void HttpHfWriteUnknown(HttpMsgBuilder* b, const void* data, int32_t len);
void HttpHfWriteUpgrade(HttpMsgBuilder* b, const void* data, int32_t len);
void HttpHfWriteUri(HttpMsgBuilder* b, const void* data, int32_t len);

namespace {
// Rows may stand in any order, since lookups go through the name index or ByNumber. The third
// column is the second plus 666 in every row, which lets HttpHeaderByIe subtract a base. Row 0,
// with the empty name, carries the handlers for unknown headers. "ice-audio-info" has a null
// writer, so code calling through that column must test it.
constexpr HttpHeaderDesc kHeaderRows[] = {
    {{0, ""}, 0, 666, HttpHfWriteUnknown, HttpHfParseUnknown},
    {{6, "Accept"}, 9, 675, HttpHfWriteText, HttpHfParseText},
    {{14, "Accept-Charset"}, 10, 676, HttpHfWriteText, HttpHfParseText},
    {{15, "Accept-Encoding"}, 11, 677, HttpHfWriteText, HttpHfParseText},
    {{15, "Accept-Language"}, 12, 678, HttpHfWriteText, HttpHfParseText},
    {{13, "Accept-Ranges"}, 35, 701, HttpHfWriteText, HttpHfParseText},
    {{3, "Age"}, 39, 705, HttpHfWriteText, HttpHfParseText},
    {{5, "Allow"}, 13, 679, HttpHfWriteText, HttpHfParseText},
    {{13, "Authorization"}, 44, 710, HttpHfWriteText, HttpHfParseText},
    {{13, "Cache-Control"}, 40, 706, HttpHfWriteCacheControl, HttpHfParseCacheControl},
    {{10, "Connection"}, 1, 667, HttpHfWriteConnection, HttpHfParseConnection},
    {{19, "Content-Disposition"}, 50, 716, HttpHfWriteText, HttpHfParseText},
    {{16, "Content-Encoding"}, 14, 680, HttpHfWriteText, HttpHfParseText},
    {{16, "Content-Language"}, 15, 681, HttpHfWriteText, HttpHfParseText},
    {{14, "Content-Length"}, 2, 668, HttpHfWriteContentLength, HttpHfParseContentLength},
    {{16, "Content-Location"}, 16, 682, HttpHfWriteUri, HttpHfParseUri},
    {{13, "Content-Range"}, 36, 702, HttpHfWriteText, HttpHfParseText},
    {{12, "Content-Type"}, 17, 683, HttpHfWriteContentType, HttpHfParseContentType},
    {{6, "Cookie"}, 57, 723, HttpHfWriteText, HttpHfParseText},
    {{4, "Date"}, 18, 684, HttpHfWriteDate, HttpHfParseDate},
    {{4, "ETag"}, 29, 695, HttpHfWriteEtag, HttpHfParseEtag},
    {{6, "Expect"}, 19, 685, HttpHfWriteText, HttpHfParseText},
    {{7, "Expires"}, 41, 707, HttpHfWriteDateOrSeconds, HttpHfParseDateOrSeconds},
    {{9, "Forwarded"}, 48, 714, HttpHfWriteText, HttpHfParseText},
    {{4, "From"}, 20, 686, HttpHfWriteText, HttpHfParseText},
    {{4, "Host"}, 3, 669, HttpHfWriteUri, HttpHfParseUri},
    {{14, "ice-audio-info"}, 64, 730, nullptr, HttpHfParseIceAudioInfo},
    {{6, "icy-br"}, 65, 731, HttpHfWriteUlong, HttpHfParseUlong},
    {{15, "icy-description"}, 67, 733, HttpHfWriteText, HttpHfParseText},
    {{9, "icy-genre"}, 68, 734, HttpHfWriteText, HttpHfParseText},
    {{8, "icy-name"}, 69, 735, HttpHfWriteText, HttpHfParseText},
    {{7, "icy-pub"}, 70, 736, HttpHfWriteText, HttpHfParseText},
    {{6, "icy-sr"}, 66, 732, HttpHfWriteUlong, HttpHfParseUlong},
    {{7, "icy-url"}, 71, 737, HttpHfWriteText, HttpHfParseText},
    {{8, "If-Match"}, 30, 696, HttpHfWriteEtagList, HttpHfParseEtagList},
    {{17, "If-Modified-Since"}, 31, 697, HttpHfWriteText, HttpHfParseText},
    {{13, "If-None-Match"}, 32, 698, HttpHfWriteEtagList, HttpHfParseEtagList},
    {{8, "If-Range"}, 37, 703, HttpHfWriteText, HttpHfParseText},
    {{19, "If-Unmodified-Since"}, 33, 699, HttpHfWriteText, HttpHfParseText},
    {{10, "Keep-Alive"}, 49, 715, HttpHfWriteText, HttpHfParseText},
    {{13, "Last-Modified"}, 34, 700, HttpHfWriteText, HttpHfParseText},
    {{8, "Location"}, 21, 687, HttpHfWriteUri, HttpHfParseUri},
    {{12, "Max-Forwards"}, 22, 688, HttpHfWriteText, HttpHfParseText},
    {{12, "MIME-Version"}, 23, 689, HttpHfWriteText, HttpHfParseText},
    {{6, "Origin"}, 51, 717, HttpHfWriteText, HttpHfParseText},
    {{6, "Pragma"}, 42, 708, HttpHfWriteText, HttpHfParseText},
    {{18, "Proxy-Authenticate"}, 45, 711, HttpHfWriteText, HttpHfParseText},
    {{19, "Proxy-Authorization"}, 46, 712, HttpHfWriteText, HttpHfParseText},
    {{9, "QovUserId"}, 72, 738, HttpHfWriteUlong, HttpHfParseUlong},
    {{5, "Range"}, 38, 704, HttpHfWriteText, HttpHfParseText},
    {{7, "Referer"}, 24, 690, HttpHfWriteText, HttpHfParseText},
    {{8, "Reserve3"}, 58, 724, HttpHfWriteText, HttpHfParseText},
    {{8, "Reserve4"}, 59, 725, HttpHfWriteText, HttpHfParseText},
    {{8, "Reserve5"}, 60, 726, HttpHfWriteText, HttpHfParseText},
    {{8, "Reserve6"}, 61, 727, HttpHfWriteText, HttpHfParseText},
    {{8, "Reserve7"}, 62, 728, HttpHfWriteText, HttpHfParseText},
    {{8, "Reserve8"}, 63, 729, HttpHfWriteText, HttpHfParseText},
    {{11, "Retry-After"}, 25, 691, HttpHfWriteDateOrSeconds, HttpHfParseDateOrSeconds},
    {{20, "Sec-WebSocket-Accept"}, 54, 720, HttpHfWriteText, HttpHfParseText},
    {{24, "Sec-WebSocket-Extensions"}, 53, 719, HttpHfWriteText, HttpHfParseText},
    {{17, "Sec-WebSocket-Key"}, 52, 718, HttpHfWriteText, HttpHfParseText},
    {{22, "Sec-WebSocket-Protocol"}, 55, 721, HttpHfWriteText, HttpHfParseText},
    {{21, "Sec-WebSocket-Version"}, 56, 722, HttpHfWriteUlong, HttpHfParseUlong},
    {{6, "Server"}, 26, 692, HttpHfWriteText, HttpHfParseText},
    {{2, "TE"}, 4, 670, HttpHfWriteText, HttpHfParseText},
    {{7, "Trailer"}, 5, 671, HttpHfWriteText, HttpHfParseText},
    {{17, "Transfer-Encoding"}, 6, 672, HttpHfWriteTransferEncoding, HttpHfParseTransferEncoding},
    {{7, "Upgrade"}, 7, 673, HttpHfWriteUpgrade, HttpHfParseUpgrade},
    {{10, "User-Agent"}, 27, 693, HttpHfWriteText, HttpHfParseText},
    {{4, "Vary"}, 28, 694, HttpHfWriteText, HttpHfParseText},
    {{3, "Via"}, 8, 674, HttpHfWriteText, HttpHfParseText},
    {{7, "Warning"}, 43, 709, HttpHfWriteText, HttpHfParseText},
    {{16, "WWW-Authenticate"}, 47, 713, HttpHfWriteText, HttpHfParseText},
};
constexpr uint32_t kHeaderRowCount = sizeof(kHeaderRows) / sizeof(kHeaderRows[0]);
// Ties the table to the header count declared elsewhere. Since there are as many rows as numbers,
// distinct numbers from 0 to the count minus 1 fill every entry of ByNumber.
static_assert(kHeaderRowCount == HTTP_HEADER_COUNT);

// Header number to row, built at compile time.
struct HeaderNumbers {
  // Entries start null and are filled from the rows, so a number without a row would give a null
  // descriptor.
  const HttpHeaderDesc* ByNumber[HTTP_HEADER_COUNT] = {};
  constexpr HeaderNumbers() {
    // Run at compile time, where a number beyond the array is an out-of-range write and so a
    // compile error. Two rows with one number would compile, the later replacing the earlier, so
    // numbers must be kept distinct.
    for (const HttpHeaderDesc& row : kHeaderRows) ByNumber[row.Number] = &row;
  }
};
constexpr HeaderNumbers kHeaderNumbers;
// Indexes the descriptors directly, so a name lookup yields the number, IE id, writer and parser
// in one step. The empty name of row 0 takes a slot but is never matched.
constexpr NameIndex kHeaderIndex{kHeaderRows};

}  // namespace

// The count is taken from the array itself, so adding a name widens the accepted range without a
// change here; the other Name functions work the same way.
KerStrSlice HttpMethodName(int32_t value) { return NameAt(kMethodNames, sizeof kMethodNames / sizeof kMethodNames[0], value); }
// Ignores case, so "get" is found as well as "GET"; anything not in the table gives -1.
int32_t HttpMethodFromText(KerStrSlice text) { return kMethodWords.Find(text); }
KerStrSlice HttpProtocolName(int32_t value) { return NameAt(kProtocolNames, sizeof kProtocolNames / sizeof kProtocolNames[0], value); }
int32_t HttpProtocolFromText(KerStrSlice text) { return kProtocolWords.Find(text); }
KerStrSlice HttpUpgradeProtocolName(int32_t value) { return NameAt(kUpgradeProtocolNames, sizeof kUpgradeProtocolNames / sizeof kUpgradeProtocolNames[0], value); }
int32_t HttpUpgradeProtocolFromText(KerStrSlice text) { return ValueOf(kUpgradeProtocolIndex, text); }
KerStrSlice HttpTransferCodingName(int32_t value) { return NameAt(kTransferCodingNames, sizeof kTransferCodingNames / sizeof kTransferCodingNames[0], value); }
int32_t HttpTransferCodingFromText(KerStrSlice text) { return ValueOf(kTransferCodingIndex, text); }
KerStrSlice HttpConnectionOptName(int32_t value) { return NameAt(kConnectionOptNames, sizeof kConnectionOptNames / sizeof kConnectionOptNames[0], value); }
int32_t HttpConnectionOptFromText(KerStrSlice text) { return ValueOf(kConnectionOptIndex, text); }
KerStrSlice HttpCacheDirName(int32_t value) { return NameAt(kCacheDirNames, sizeof kCacheDirNames / sizeof kCacheDirNames[0], value); }
int32_t HttpCacheDirFromText(KerStrSlice text) { return ValueOf(kCacheDirIndex, text); }
// Gives the short name for 0 to 6 and the full name for 7 to 13, so a caller wanting the short
// form must pass a weekday from 0 to 6.
KerStrSlice HttpDayName(int32_t value) { return NameAt(kDayNames, sizeof kDayNames / sizeof kDayNames[0], value); }
int32_t HttpDayFromText(KerStrSlice text) { return ValueOf(kDayIndex, text); }
KerStrSlice HttpMonthName(int32_t value) { return NameAt(kMonthNames, sizeof kMonthNames / sizeof kMonthNames[0], value); }
int32_t HttpMonthFromText(KerStrSlice text) { return ValueOf(kMonthIndex, text); }
KerStrSlice HttpContentTypeName(int32_t value) { return NameAt(kContentTypeNames, sizeof kContentTypeNames / sizeof kContentTypeNames[0], value); }
int32_t HttpContentTypeFromText(KerStrSlice text) { return ValueOf(kContentTypeIndex, text); }
KerStrSlice HttpTextTypeName(int32_t value) { return NameAt(kTextTypeNames, sizeof kTextTypeNames / sizeof kTextTypeNames[0], value); }
int32_t HttpTextTypeFromText(KerStrSlice text) { return ValueOf(kTextTypeIndex, text); }
KerStrSlice HttpMultipartTypeName(int32_t value) { return NameAt(kMultipartTypeNames, sizeof kMultipartTypeNames / sizeof kMultipartTypeNames[0], value); }
int32_t HttpMultipartTypeFromText(KerStrSlice text) { return ValueOf(kMultipartTypeIndex, text); }
KerStrSlice HttpMultipartParamName(int32_t value) { return NameAt(kMultipartParamNames, sizeof kMultipartParamNames / sizeof kMultipartParamNames[0], value); }
int32_t HttpMultipartParamFromText(KerStrSlice text) { return ValueOf(kMultipartParamIndex, text); }
KerStrSlice HttpVideoTypeName(int32_t value) { return NameAt(kVideoTypeNames, sizeof kVideoTypeNames / sizeof kVideoTypeNames[0], value); }
int32_t HttpVideoTypeFromText(KerStrSlice text) { return ValueOf(kVideoTypeIndex, text); }
KerStrSlice HttpAppTypeName(int32_t value) { return NameAt(kAppTypeNames, sizeof kAppTypeNames / sizeof kAppTypeNames[0], value); }
int32_t HttpAppTypeFromText(KerStrSlice text) { return ValueOf(kAppTypeIndex, text); }
KerStrSlice HttpAudioTypeName(int32_t value) { return NameAt(kAudioTypeNames, sizeof kAudioTypeNames / sizeof kAudioTypeNames[0], value); }
int32_t HttpAudioTypeFromText(KerStrSlice text) { return ValueOf(kAudioTypeIndex, text); }
KerStrSlice HttpUriSchemeName(int32_t value) { return NameAt(kUriSchemeNames, sizeof kUriSchemeNames / sizeof kUriSchemeNames[0], value); }
int32_t HttpUriSchemeFromText(KerStrSlice text) {
  // An empty text is the valid value 0, not a failed lookup; without this line the index would
  // answer -1 for it.
  if (text.len == 0) return 0;
  return ValueOf(kUriSchemeIndex, text);
}
// The parameter table has no matching Name function, since its rows are not ordered by value.
int32_t HttpAudioParamFromText(KerStrSlice text) { return ValueOf(kAudioParamIndex, text); }

// The table texts are string literals, so the pointer is to a NUL-terminated string that lives as
// long as the program; an out-of-range method gives null.
const char* HttpMethodText(int32_t method) { return HttpMethodName(method).ptr; }

// Picks the table by type first, because the same subtype value names different things in each: 13
// is "mp4" for application and "3gpp2" for audio.
KerStrSlice HttpContentSubtypeName(int32_t type, int32_t subtype) {
  switch (type) {
    case HTTP_E_MSG_CONTENT_TYPE_TEXT: return HttpTextTypeName(subtype);
    case HTTP_E_MSG_CONTENT_TYPE_MULTIPART: return HttpMultipartTypeName(subtype);
    case HTTP_E_MSG_CONTENT_TYPE_AUDIO: return HttpAudioTypeName(subtype);
    case HTTP_E_MSG_CONTENT_TYPE_VIDEO: return HttpVideoTypeName(subtype);
    case HTTP_E_MSG_CONTENT_TYPE_APPLICATION: return HttpAppTypeName(subtype);
    // Types without a subtype table give the same empty slice as a subtype value out of range, so
    // a caller cannot tell the two apart.
    default: return KerStrSlice{0, nullptr};
  }
}

// The inverse of HttpContentSubtypeName; both switches must list the same types, or a subtype
// could be read but not written back. A -1 means either an unlisted subtype or a type without a
// table.
int32_t HttpContentSubtypeFromText(int32_t type, KerStrSlice text) {
  switch (type) {
    case HTTP_E_MSG_CONTENT_TYPE_TEXT: return HttpTextTypeFromText(text);
    case HTTP_E_MSG_CONTENT_TYPE_MULTIPART: return HttpMultipartTypeFromText(text);
    case HTTP_E_MSG_CONTENT_TYPE_AUDIO: return HttpAudioTypeFromText(text);
    case HTTP_E_MSG_CONTENT_TYPE_VIDEO: return HttpVideoTypeFromText(text);
    case HTTP_E_MSG_CONTENT_TYPE_APPLICATION: return HttpAppTypeFromText(text);
    default: return -1;
  }
}

// Takes the table value, not the status code: 2 gives the row of 200, while passing 200 itself
// gives null.
const HttpStatusDesc* HttpStatusRow(int32_t value) {
  constexpr uint32_t count = sizeof kStatusRows / sizeof kStatusRows[0];
  return uint32_t(value) < count ? &kStatusRows[value] : nullptr;
}

// The status rows are in code order, so their code texts (all three digits) are sorted as well.
int32_t HttpStatusFromText(KerStrSlice code) {
  // The search gets a row's address and the row size as stride, so it relies on the code text
  // being the first member of HttpStatusDesc. Only listed codes are found: "409" gives -1, whereas
  // HttpStatusFromCode(409) falls back to a listed status.
  int i = KerStrSliceBsearchI(code, kStatusRows, sizeof kStatusRows / sizeof kStatusRows[0], sizeof(HttpStatusDesc));
  return i < 0 ? -1 : kStatusRows[i].Value;
}

int32_t HttpStatusFromCode(uint32_t code) {
  // Halves the range over the ascending codes. For 409 it visits 403, 414, 408, 411 and 410, then
  // lo passes hi and the fallbacks below decide.
  int lo = 0, hi = int(sizeof kStatusRows / sizeof kStatusRows[0]) - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    uint32_t c = uint32_t(kStatusRows[mid].Code);
    if (c == code) return kStatusRows[mid].Value;
    if (c < code) lo = mid + 1; else hi = mid - 1;
  }
  // From here on the code is not in the table. An unlisted code from 100 to 399 takes the first
  // status of its hundred: 299 becomes the row of 200 and 399 that of 300. The tests go upwards,
  // so each needs only its upper limit.
  if (code < 100) return HTTP_E_MSG_STATUS_BAD_REQUEST;
  if (code < 200) return HTTP_E_MSG_STATUS_CONTINUE;
  if (code < 300) return HTTP_E_MSG_STATUS_OK;
  if (code < 400) return HTTP_E_MSG_STATUS_MULTIPLE_CHOICES;
  return HTTP_E_MSG_STATUS_BAD_REQUEST;
}

const HttpHeaderDesc* HttpHeaderById(int32_t n) {
  // The unsigned compare rejects negative numbers too. Number 0 is valid and gives the row for
  // unknown headers, not null.
  return uint32_t(n) < uint32_t(HTTP_HEADER_COUNT) ? kHeaderNumbers.ByNumber[n] : nullptr;
}

// Maps the id of the unknown header to number 0; ids just below it become negative and give null
// through the range check of HttpHeaderById.
const HttpHeaderDesc* HttpHeaderByIe(int32_t ieId) { return HttpHeaderById(ieId - HTTP_IE_MSG_HF_INVALID); }

// A name outside the table gives null, not the row for unknown headers; a caller wanting that row
// can take HttpHeaderById(0). Case does not matter: "HOST" and "Host" both hash to 1315 and start
// probing at slot 291 of 512.
const HttpHeaderDesc* HttpHeaderByName(KerStrSlice name) {
  if (name.len == 0) return nullptr;
  return kHeaderIndex.Find(name);
}

const HttpHeaderDesc* HttpHeaderTable(uint32_t* count) {
  *count = kHeaderRowCount;
  // Hands out the constant table itself, in row order and not by number. A caller walking it meets
  // the empty-named row for unknown headers first. The count pointer is written without a test, so
  // it must not be null.
  return kHeaderRows;
}
