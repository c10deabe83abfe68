// The SDP parser: one pass over the session and media lines, and for each payload type of a media
// one pass over that media's attribute lines. Fields are appended at the end of the target message
// only, so the offsets of the open groups stay valid while the message grows.
#include "zrlib/sip/sdp/SdpParser.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <vector>

#include "zrlib/core/kernel/KerStr.h"
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/sip/sdp/SdpCodecFmtp.h"
#include "zrlib/sip/sdp/SdpCrypto.h"
#include "zrlib/sip/sdp/SdpSession.h"
#include "zrlib/sip/sdp/SdpText.h"
#include "zrlib/core/textcodec/TextCodec.h"

// The rows of these name tables are in alphabetical order, and SdpNameLookup is given the row
// count as a literal at the call. A new row needs its sorted place, a larger array size and a new
// count at the call.
const SdpName kSdpMediaNames[6] = {
    {"application", SDP_E_MEDIA_APPLICATION}, {"audio", SDP_E_MEDIA_AUDIO}, {"image", SDP_E_MEDIA_IMAGE},
    {"message", SDP_E_MEDIA_MESSAGE},         {"text", SDP_E_MEDIA_TEXT},   {"video", SDP_E_MEDIA_VIDEO}};
const SdpName kSdpProtocolNames[4] = {{"RTP/AVP", SDP_E_PROTOCOL_RTP_AVP},
                                      {"RTP/AVPF", SDP_E_PROTOCOL_RTP_AVPF},
                                      {"RTP/SAVP", SDP_E_PROTOCOL_RTP_SAVP},
                                      {"RTP/SAVPF", SDP_E_PROTOCOL_RTP_SAVPF}};
// A suite name that is not listed makes CryptoAttrib skip the whole line without an error.
const SdpName kSdpSuiteNames[12] = {
    {"AEAD_AES_128_GCM", 10},       {"AEAD_AES_256_GCM", 11},       {"AES_192_CM_HMAC_SHA1_32", 3},
    {"AES_192_CM_HMAC_SHA1_80", 2}, {"AES_256_CM_HMAC_SHA1_32", 5}, {"AES_256_CM_HMAC_SHA1_80", 4},
    {"AES_CM_128_HMAC_SHA1_32", 1}, {"AES_CM_128_HMAC_SHA1_80", 0}, {"F8_128_HMAC_SHA1_80", 6},
    {"SEED_128_CCM_80", 8},         {"SEED_128_GCM_96", 9},         {"SEED_CTR_128_HMAC_SHA1_80", 7}};
// For the three UNENCRYPTED and UNAUTHENTICATED flags the number is also the bit position in
// Params: UNENCRYPTED_SRTCP is 2 and sets the value 4.
const SdpName kSdpCryptoParamNames[7] = {
    {"FEC_KEY", 5},           {"FEC_ORDER", 4},        {"KDR", 0}, {"UNAUTHENTICATED_SRTP", 3},
    {"UNENCRYPTED_SRTCP", 2}, {"UNENCRYPTED_SRTP", 1}, {"WSH", 6}};
const SdpName kSdpFecOrderNames[2] = {{"FEC_SRTP", 0}, {"SRTP_FEC", 1}};
// The number is the bit position in the feedback record's Vals: nack (1) sets 2 and ccm (3) sets
// 8. The ccm names below do the same in Ccm.Vals.
const SdpName kSdpFbTypeNames[4] = {{"ack", 0}, {"ccm", 3}, {"nack", 1}, {"trr-int", 2}};
const SdpName kSdpFbNackNames[3] = {{"pli", 0}, {"rpsi", 2}, {"sli", 1}};
const SdpName kSdpFbCcmNames[4] = {{"fir", 0}, {"tmmbr", 1}, {"tstr", 2}, {"vbcm", 3}};

namespace {

using Text = SdpParserText;

// Limits host names stored with an address. MediaEnd sizes its stack copy from this value, so both
// change together.
constexpr uint32_t kAddrTextMax = 1023;
constexpr uint32_t kKeyTextMax = 344;  // base64 of 258 bytes; SRTP keys are at most 46

// Selects the branch of RunAttrib. H_IGNORE marks a name that is known but has no effect on the
// result.
enum Handler { H_IGNORE, H_MODE, H_PTIME, H_RTCP, H_CRYPTO, H_RTCP_FB, H_RTPMAP, H_FMTP };

// Levels is a mask of the places where the attribute counts. A row with two bits, such as rtcp-fb,
// is run in the media pass and again in the codec pass.
struct AttribRow {
  const char* Name;
  int32_t Attrib;
  uint32_t Levels;
  Handler Run;
};

constexpr uint32_t S = SDP_B_ATTRIB_LEVEL_SESSION, M = SDP_B_ATTRIB_LEVEL_MEDIA, C = SDP_B_ATTRIB_LEVEL_CODEC;

// Sorted by name without regard to case.
const AttribRow kAttribs[] = {
    {"cat", SDP_E_ATTRIB_CAT, S, H_IGNORE},
    {"charset", SDP_E_ATTRIB_CHARSET, S, H_IGNORE},
    {"crypto", SDP_E_ATTRIB_CRYPTO, M, H_CRYPTO},
    {"fmtp", SDP_E_ATTRIB_FMTP, C, H_FMTP},
    {"framerate", SDP_E_ATTRIB_FRAMERATE, M, H_IGNORE},
    {"inactive", SDP_E_ATTRIB_INACTIVE, S | M, H_MODE},
    {"keywds", SDP_E_ATTRIB_KEYWDS, S, H_IGNORE},
    {"lang", SDP_E_ATTRIB_LANG, S | M, H_IGNORE},
    {"maxptime", SDP_E_ATTRIB_MAXPTIME, M, H_IGNORE},
    {"orient", SDP_E_ATTRIB_ORIENT, M, H_IGNORE},
    {"ptime", SDP_E_ATTRIB_PTIME, M, H_PTIME},
    {"quality", SDP_E_ATTRIB_QUALITY, M, H_IGNORE},
    {"recvonly", SDP_E_ATTRIB_RECVONLY, S | M, H_MODE},
    {"rtcp", SDP_E_ATTRIB_RTCP, M, H_RTCP},
    {"rtcp-fb", SDP_E_ATTRIB_RTCP_FB, M | C, H_RTCP_FB},
    {"rtpmap", SDP_E_ATTRIB_RTPMAP, C, H_RTPMAP},
    {"sdplang", SDP_E_ATTRIB_SDPLANG, S | M, H_IGNORE},
    {"sendonly", SDP_E_ATTRIB_SENDONLY, S | M, H_MODE},
    {"sendrecv", SDP_E_ATTRIB_SENDRECV, S | M, H_MODE},
    {"tool", SDP_E_ATTRIB_TOOL, S, H_IGNORE},
    {"type", SDP_E_ATTRIB_TYPE, S, H_IGNORE},
};
// Makes a change in the number of rows deliberate. It does not check the sort order, which the
// binary search in FindAttrib depends on.
static_assert(sizeof kAttribs / sizeof kAttribs[0] == 21);

// Case-insensitive order over the shorter length, the shorter name first (the table's order).
int CompareName(Text name, const char* t, uint32_t tn) {
  uint32_t n = name.Len < tn ? name.Len : tn;
  for (uint32_t i = 0; i < n; ++i) {
    int a = uint8_t(name.Ptr[i]), b = uint8_t(t[i]);
    if (a >= 'A' && a <= 'Z') a += 32;
    if (a != b) return a - b;  // the table's names are lower case
  }
  // With equal beginnings the length decides: "rtcp" against "rtcp-fb" matches over four
  // characters and then sorts first.
  return name.Len < tn ? -1 : name.Len > tn ? 1 : 0;
}

// Binary search over kAttribs. The name lengths are measured once, on the first call, and reused
// by later ones.
const AttribRow* FindAttrib(Text name) {
  static const auto kLengths = [] {
    std::array<uint32_t, sizeof kAttribs / sizeof kAttribs[0]> n{};
    for (size_t i = 0; i < n.size(); ++i) n[i] = uint32_t(strlen(kAttribs[i].Name));
    return n;
  }();
  // The bounds are signed because hi becomes -1 when the name sorts before the first row.
  int32_t lo = 0, hi = int32_t(sizeof kAttribs / sizeof kAttribs[0]) - 1;
  while (lo <= hi) {
    int32_t mid = (lo + hi) / 2;
    int c = CompareName(name, kAttribs[mid].Name, kLengths[size_t(mid)]);
    if (c == 0) return &kAttribs[mid];
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return nullptr;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsBreak(char c) {
  return c == '\r' || c == '\n';
}

// ---- text views ----

Text Sub(Text t, uint32_t from, uint32_t to) {
  // Both ends are clamped, so callers may pass the position after a separator that was not found.
  // For a view of length 5, Sub(t, 6, 5) gives an empty view and not an out-of-range one.
  if (from > t.Len) from = t.Len;
  if (to > t.Len) to = t.Len;
  if (to < from) to = from;
  // The view points into the caller's text and copies nothing, so that text must stay in place
  // while the parse runs.
  return Text{t.Ptr + from, to - from};
}

uint32_t FindChar(Text t, uint32_t from, char c) {
  while (from < t.Len && t.Ptr[from] != c) ++from;
  // Not found is reported as t.Len, which callers test with "< Len" or hand straight to Sub. The
  // other Find helpers follow the same rule.
  return from;
}

uint32_t FindBlank(Text t, uint32_t from) {
  while (from < t.Len && !IsBlank(t.Ptr[from]) && !IsBreak(t.Ptr[from])) ++from;
  return from;
}

uint32_t FindBlankOr(Text t, uint32_t from, char c) {
  while (from < t.Len && !IsBlank(t.Ptr[from]) && !IsBreak(t.Ptr[from]) && t.Ptr[from] != c) ++from;
  return from;
}

uint32_t SkipBlanks(Text t, uint32_t from) {
  while (from < t.Len && IsBlank(t.Ptr[from])) ++from;
  return from;
}

bool Is(Text t, const char* s) {
  return t.Len == strlen(s) && memcmp(t.Ptr, s, t.Len) == 0;
}
bool IsI(Text t, const char* s) {
  return t.Len == strlen(s) && strncasecmp(t.Ptr, s, t.Len) == 0;
}

// Unsigned decimal filling the whole view, within max.
bool Number(Text t, uint64_t max, uint64_t* out) {
  uint64_t v;
  // On failure out stays untouched, so a field keeps its earlier value, such as -1 for "not
  // given", when the text is not a number.
  if (KerStrSliceParseUint64(KerStrSlice{t.Len, t.Ptr}, 0, &v) < 0 || v > max) return false;
  *out = v;
  return true;
}

// The default limit is the largest int32_t, which keeps the cast below from changing the value.
// Callers pass a smaller limit for ports (65535) and payload types (127).
bool Int(Text t, int32_t* out, uint64_t max = 0x7fffffff) {
  uint64_t v;
  if (!Number(t, max, &v)) return false;
  *out = int32_t(v);
  return true;
}

// ---- the target message ----

uint8_t* Payload(SdpParser* p) {
  // Fetched anew at each use because an append may move the message. This is why open groups are
  // kept as offsets and turned into pointers by At just before use.
  return KerMessPayload(p->Mess);
}
void* At(SdpParser* p, uint32_t off) {
  return Payload(p) + off;
}
uint32_t Off(SdpParser* p, void* ie) {
  return uint32_t(static_cast<uint8_t*>(ie) - Payload(p));
}

// The message slot and the session pointer are passed by address, so the call can update both when
// the message moves.
void* AddToSession(SdpParser* p, int32_t id, const void* data, uint32_t len) {
  void* s = At(p, p->SessionOff);
  return KerMessAddChildIe(&p->Mess, &s, data, id, len);
}

// The group must still be the last one in the session, since growth happens at the end of the
// message. Without data the new field's bytes are left for the caller to fill.
void* AddToGroup(SdpParser* p, uint32_t groupOff, int32_t id, const void* data, uint32_t len) {
  void* s = At(p, p->SessionOff);
  void* g = At(p, groupOff);
  void* ie = KerMessAddGrandchildIe(&p->Mess, &s, &g, id, len);
  if (data && len) memcpy(ie, data, len);
  return ie;
}

void* AddTextToSession(SdpParser* p, int32_t id, Text t) {
  // One byte more than the text is reserved for the terminating zero, so "abc" takes four bytes.
  char* d = static_cast<char*>(AddToSession(p, id, nullptr, t.Len + 1));
  if (t.Len) memcpy(d, t.Ptr, t.Len);
  d[t.Len] = 0;
  return d;
}

// Appends an address record with its text.
void* AddAddr(SdpParser* p, uint32_t groupOff, int32_t id, const SDP_S_CONN_ADDR* a, Text text) {
  if (text.Len > kAddrTextMax) text.Len = kAddrTextMax;
  uint32_t len = SDP_CONN_ADDR_FIXED_SIZE + text.Len + 1;
  // A group offset of 0 means that the record goes directly into the session. MediaOff and
  // CodecOff also use 0 for "no open group".
  auto* d = static_cast<SDP_S_CONN_ADDR*>(groupOff ? AddToGroup(p, groupOff, id, nullptr, len)
                                                   : AddToSession(p, id, nullptr, len));
  memcpy(d, a, SDP_CONN_ADDR_FIXED_SIZE);
  char* fqdn = SdpConnAddrFqdn(d);
  if (text.Len) memcpy(fqdn, text.Ptr, text.Len);
  fqdn[text.Len] = 0;
  return d;
}

void Fail(SdpParser* p, int32_t result) {
  // The first failure is kept and later ones are dropped, so the result names the original cause.
  if (p->Result == SDP_E_PARSER_RESULT_OK) p->Result = result;
}

// ---- addresses ----

// IN IP4 address[/ttl[/range]] or IN IP6 address[/range]; a host name is kept as text. Fills the IP,
// Ttl and range of a and the text view; the port fields stay.
bool ParseConnAddr(Text v, SDP_S_CONN_ADDR* a, Text* text) {
  // The layout has fixed columns: the network type at 0, the address type at 3 and the address
  // from 7. Anything shorter than 7 characters cannot hold the first two.
  if (v.Len < 7 || strncasecmp(v.Ptr, "IN", 2) != 0) return false;
  bool v4 = strncasecmp(v.Ptr + 3, "IP4", 3) == 0;
  if (!v4 && strncasecmp(v.Ptr + 3, "IP6", 3) != 0) return false;
  uint32_t end = v4 ? FindChar(v, 7, '/') : FindBlankOr(v, 7, '/');
  Text token = Sub(v, 7, end);
  NET_S_IP_ADDR ip;
  int ok = v4 ? NetAddrFromTextV4(&ip, token.Ptr, int32_t(token.Len))
              : NetAddrFromTextV6(&ip, token.Ptr, int32_t(token.Len));
  // Text that is not a numeric address is taken as a host name and accepted. The cleared IP
  // together with a non-empty text is how later code recognises this case, and a suffix after '/'
  // is not read.
  if (!ok) {
    NetAddrClear(&a->IpAddr);
    *text = token;
    return true;
  }
  a->IpAddr = ip;
  *text = Text{nullptr, 0};
  if (end >= v.Len || v.Ptr[end] != '/') return true;
  // An IPv4 suffix of /127/3 sets Ttl to 127 and the range to 3. For IPv6 there is no TTL part, so
  // a suffix of /3 is the range.
  if (v4) {
    uint32_t second = FindChar(v, end + 1, '/');
    if (!Int(Sub(v, end + 1, second), &a->Ttl)) return false;
    if (second < v.Len && !Int(Sub(v, second + 1, v.Len), &a->IpAddrRange)) return false;
    return true;
  }
  return Int(Sub(v, end + 1, v.Len), &a->IpAddrRange);
}

// ---- session lines ----

void EnterMediaPart(SdpParser* p) {
  // The session attributes are written here, at the first m= line, because earlier lines can still
  // change them. Names and contact texts were kept as views until now, while the origin and
  // connection addresses were already appended by their own lines.
  AddToSession(p, SDP_IE_SESSION_ATTRIB, &p->Session, sizeof p->Session);
  // A user name of "-" and a session name of one blank stand for "not given", so no field is
  // written for them.
  if (!Is(p->UserName, "-")) AddTextToSession(p, SDP_IE_SESSION_USER_NAME, p->UserName);
  if (!Is(p->Name, " ")) AddTextToSession(p, SDP_IE_SESSION_NAME, p->Name);
  if (p->Info.Len) AddTextToSession(p, SDP_IE_SESSION_INFO, p->Info);
  if (p->Uri.Len) AddTextToSession(p, SDP_IE_SESSION_URI, p->Uri);
  if (p->Email.Len) AddTextToSession(p, SDP_IE_SESSION_EMAIL, p->Email);
  if (p->Phone.Len) AddTextToSession(p, SDP_IE_SESSION_PHONE, p->Phone);
  p->HoldMode = p->Session.Mode;
  // From here on SdpParse sends each line to MediaLine, where letters such as c, b and i apply to
  // the open medium.
  p->InMediaPart = 1;
}

// Splits "alice 123 2 IN IP4 ..." at the blanks into user name, id 123 and version 2, and gives
// the remainder to ParseConnAddr. Where a blank is missing, the positions collapse and the next
// part becomes an empty view.
void ParseOrigin(SdpParser* p, Text v) {
  uint32_t a = FindBlank(v, 0);
  p->UserName = Sub(v, 0, a);
  uint32_t b = a < v.Len ? FindBlank(v, a + 1) : a;
  uint64_t n;
  if (!Number(Sub(v, a + 1, b), UINT64_MAX, &n)) return Fail(p, SDP_E_PARSER_RESULT_INVALID_ORIG_ID);
  p->Session.Id = n;
  uint32_t c = b < v.Len ? FindBlank(v, b + 1) : b;
  if (!Number(Sub(v, b + 1, c), UINT64_MAX, &n)) return Fail(p, SDP_E_PARSER_RESULT_INVALID_ORIG_VERSION);
  p->Session.Version = n;
  SDP_S_CONN_ADDR addr;
  SdpConnAddrInit(&addr, 1);
  addr.Port = -1;
  Text text{nullptr, 0};
  if (c >= v.Len || !ParseConnAddr(Sub(v, c + 1, v.Len), &addr, &text))
    return Fail(p, SDP_E_PARSER_RESULT_INVALID_ORIG_IP);
  AddAddr(p, 0, SDP_IE_SESSION_ORIG_ADDR, &addr, text);
  // SessionLines has one bit for each required line: v is 1, o is 2, s is 4 and t is 8. The bit is
  // set after the line has been read successfully, and SdpParse wants 15 before the first medium.
  p->SessionLines |= 2;
}

// The modifier before the colon is not looked at, so "AS:64" gives 64. Without a colon the line is
// refused and out keeps its value.
bool Bandwidth(Text v, int32_t* out) {
  uint32_t colon = FindChar(v, 0, ':');
  return colon < v.Len && Int(Sub(v, colon + 1, v.Len), out);
}

void Attribute(SdpParser* p, Text v, uint32_t level);
void MediaLine(SdpParser* p, char type, Text v, uint32_t lineStart, uint32_t next);

void SessionLine(SdpParser* p, char type, Text v) {
  uint64_t n;
  switch (type) {
    case 'v':
      if (!Number(v, 0xffffffffu, &n)) return Fail(p, SDP_E_PARSER_RESULT_INVALID_VERSION);
      p->Session.ProtocolVersion = uint32_t(n);
      p->SessionLines |= 1;
      return;
    case 'o':
      return ParseOrigin(p, v);
    case 's':
      p->Name = v;
      p->SessionLines |= 4;
      return;
    case 'i':
      p->Info = v;
      return;
    case 'u':
      p->Uri = v;
      return;
    case 'e':
      p->Email = v;
      return;
    case 'p':
      p->Phone = v;
      return;
    // These lines are accepted but leave nothing in the message.
    case 'k':
    case 'r':
    case 'z':
      return;
    // The address goes into the message at once. MediaEnd finds it there for a medium that has no
    // address of its own.
    case 'c': {
      SDP_S_CONN_ADDR addr;
      SdpConnAddrInit(&addr, 1);
      addr.Port = -1;
      Text text{nullptr, 0};
      if (!ParseConnAddr(v, &addr, &text)) return Fail(p, SDP_E_PARSER_RESULT_INVALID_CONN_IP);
      AddAddr(p, 0, SDP_IE_SESSION_CONN_ADDR, &addr, text);
      return;
    }
    case 'b':
      if (!Bandwidth(v, &p->Session.Bandwith)) Fail(p, SDP_E_PARSER_RESULT_INVALID_BANDWIDTH);
      return;
    case 't': {
      // "0 0" splits at the first blank into start and stop. Both have to be numbers before either
      // is stored.
      uint32_t blank = FindChar(v, 0, ' ');
      uint64_t start, stop;
      if (!Number(Sub(v, 0, blank), UINT64_MAX, &start) ||
          !Number(Sub(v, blank + 1, v.Len), UINT64_MAX, &stop))
        return Fail(p, SDP_E_PARSER_RESULT_INVALID_TIME);
      p->Session.StartTime = start;
      p->Session.StopTime = stop;
      p->SessionLines |= 8;
      return;
    }
    case 'a':
      return Attribute(p, v, SDP_B_ATTRIB_LEVEL_SESSION);
    default:
      return Fail(p, SDP_E_PARSER_RESULT_INVALID_DESC);
  }
}

// ---- media ----

void ParseCodecs(SdpParser* p);

// Closes the open medium: writes the values collected from its lines, then reads its codecs. With
// no medium open it does nothing, so the first m= line can go through the same path as later ones.
void MediaEnd(SdpParser* p, uint32_t endOff) {
  if (!p->MediaOff) return;
  void* session = At(p, p->SessionOff);
  // A failed medium and one with an unsupported protocol are removed together with whatever their
  // lines had added. Dropping works because the open group is still the session's last child.
  if (p->Result || p->MediaAttrib.Type == -1 || p->MediaAttrib.Protocol == -1) {
    KerMessDropLastChildIe(p->Mess, session, At(p, p->MediaOff));
    p->MediaOff = 0;
    return;
  }
  // Covers the lines after this m= line up to the next one or the end of the text. ParseCodecs
  // goes through them again for rtpmap, fmtp and rtcp-fb.
  p->MediaLines =
      Text{p->Text + p->MediaLinesStart, endOff > p->MediaLinesStart ? endOff - p->MediaLinesStart : 0};
  // The mode is -1 when neither the session nor the medium gave a direction, and it then becomes
  // sendrecv.
  if (p->MediaAttrib.Mode == -1) p->MediaAttrib.Mode = SDP_E_MODE_SENDRECV;
  // With several audio media the last one decides the audio hold mode.
  if (p->MediaAttrib.Type == SDP_E_MEDIA_AUDIO) p->HoldAudioMode = p->MediaAttrib.Mode;
  // Written at the end because a= and b= lines may have changed it. Crypto and RTCP fields were
  // appended while reading, so they stand before this one in the group.
  AddToGroup(p, p->MediaOff, SDP_IE_MEDIA_ATTRIB, &p->MediaAttrib, sizeof p->MediaAttrib);

  SDP_S_CONN_ADDR addr = p->MediaAddr;
  Text text = p->MediaAddrText;
  char copy[kAddrTextMax + 1];
  // Neither an IP nor a host name means that the medium had no usable c= line, so the session's
  // address is taken over. The port and port range stay those of the m= line.
  if (addr.IpAddr.Version == 0 && text.Len == 0) {
    auto* sc = static_cast<SDP_S_CONN_ADDR*>(KerIeFindChild(At(p, p->SessionOff), SDP_IE_SESSION_CONN_ADDR));
    if (sc) {
      addr.IpAddr = sc->IpAddr;
      addr.IpAddrRange = sc->IpAddrRange;
      addr.Ttl = sc->Ttl;
      // The session's text lives in the message, which may move: copy it out first.
      uint32_t n = uint32_t(strnlen(SdpConnAddrFqdn(sc), kAddrTextMax));
      memcpy(copy, SdpConnAddrFqdn(sc), n);
      text = Text{copy, n};
    }
  }
  AddAddr(p, p->MediaOff, SDP_IE_MEDIA_CONN_ADDR, &addr, text);
  // The flag is separate from the length so that an empty i= line still produces a field holding
  // an empty string.
  if (p->HasMediaInfo) {
    char* d =
        static_cast<char*>(AddToGroup(p, p->MediaOff, SDP_IE_MEDIA_INFO, nullptr, p->MediaInfo.Len + 1));
    if (p->MediaInfo.Len) memcpy(d, p->MediaInfo.Ptr, p->MediaInfo.Len);
    d[p->MediaInfo.Len] = 0;
  }
  // The feedback for "*" has to be written before ParseCodecs, which reuses p->Fb for each codec.
  if (p->Fb.Vals) AddToGroup(p, p->MediaOff, SDP_IE_RTCP_FB, &p->Fb, sizeof p->Fb);
  // Codec groups are appended to the session behind this medium. After this call the media group
  // is no longer last, so nothing may be added to it.
  ParseCodecs(p);
  p->MediaOff = 0;
}

void MediaStart(SdpParser* p, Text v, uint32_t next) {
  SdpConnAddrInit(&p->MediaAddr, 1);
  p->MediaAddr.Port = -1;
  p->MediaAddrText = Text{nullptr, 0};
  SdpMediaAttribInit(&p->MediaAttrib);
  // Session direction and bandwidth act as defaults, which the medium's own a= and b= lines
  // overwrite later.
  if (p->Session.Mode != -1) p->MediaAttrib.Mode = p->Session.Mode;
  if (p->Session.Bandwith != -1) p->MediaAttrib.Bandwith = p->Session.Bandwith;
  p->MediaLinesStart = next;
  p->MediaInfo = Text{nullptr, 0};
  p->HasMediaInfo = 0;
  p->Formats = Text{nullptr, 0};
  // The group is opened empty before the m= line is checked, so a failure below leaves an open
  // group for MediaEnd to drop.
  p->MediaOff = Off(p, AddToSession(p, SDP_IE_MEDIA, nullptr, 0));
  SdpRtcpFbInit(&p->Fb);

  // For "audio 49170/2 RTP/AVP 0 8", a is 5 and b stops at the '/', which gives port 49170 and
  // port range 2. The protocol follows, and Formats keeps "0 8" for ParseCodecs.
  uint32_t a = FindChar(v, 0, ' ');
  int32_t type = SdpNameLookup(kSdpMediaNames, 6, v.Ptr, a);
  if (type < 0) return Fail(p, SDP_E_PARSER_RESULT_INVALID_MEDIA_TYPE);
  p->MediaAttrib.Type = type;
  uint32_t b = a + 1;
  while (b < v.Len && v.Ptr[b] != ' ' && v.Ptr[b] != '/') ++b;
  int32_t port;
  if (!Int(Sub(v, a + 1, b), &port, 65535)) return Fail(p, SDP_E_PARSER_RESULT_INVALID_MEDIA_PORT);
  p->MediaAddr.Port = port;
  if (b < v.Len && v.Ptr[b] == '/') {
    uint32_t c = FindChar(v, b + 1, ' ');
    if (!Int(Sub(v, b + 1, c), &p->MediaAddr.PortRange))
      return Fail(p, SDP_E_PARSER_RESULT_INVALID_MEDIA_PORT_RANGE);
    b = c;
  }
  uint32_t c = FindChar(v, b + 1, ' ');
  Text proto = Sub(v, b + 1, c);
  int32_t protocol = SdpNameLookup(kSdpProtocolNames, 4, proto.Ptr, proto.Len);
  if (protocol < 0) {
    // Type -1 marks the medium as unsupported. Its remaining lines are still read, but MediaEnd
    // removes the group and the parse goes on.
    p->MediaAttrib.Type = -1;  // dropped, no error
    return;
  }
  p->MediaAttrib.Protocol = protocol;
  p->Formats = Sub(v, c + 1, v.Len);
}

void MediaLine(SdpParser* p, char type, Text v, uint32_t lineStart, uint32_t next) {
  switch (type) {
    case 'm':
      // The previous medium ends where this line starts. It must be closed before MediaStart
      // resets the fields they share.
      MediaEnd(p, lineStart);
      if (p->Result) return;
      return MediaStart(p, v, next);
    case 'a':
      return Attribute(p, v, SDP_B_ATTRIB_LEVEL_MEDIA);
    case 'b':
      if (!Bandwidth(v, &p->MediaAttrib.Bandwith)) Fail(p, SDP_E_PARSER_RESULT_INVALID_MEDIA_BANDWIDTH);
      return;
    case 'c':
      // Kept in the parser and written by MediaEnd, which can then tell whether the session's
      // address is needed.
      if (!ParseConnAddr(v, &p->MediaAddr, &p->MediaAddrText)) Fail(p, SDP_E_PARSER_RESULT_INVALID_MEDIA_IP);
      return;
    case 'i':
      p->MediaInfo = v;
      p->HasMediaInfo = 1;
      return;
    case 'k':
      return;
    default:
      // An unknown letter is an error in a supported medium but is tolerated in one that will be
      // dropped anyway.
      if (p->MediaAttrib.Type != -1) Fail(p, SDP_E_PARSER_RESULT_INVALID_MEDIA_DESC);
      return;
  }
}

// ---- attributes ----

void ModeAttrib(SdpParser* p, int32_t attrib, uint32_t level) {
  // The level decides where the mode goes. At session level it becomes the default that MediaStart
  // copies into the media that follow.
  int32_t mode = attrib == SDP_E_ATTRIB_INACTIVE   ? SDP_E_MODE_INACTIVE
                 : attrib == SDP_E_ATTRIB_RECVONLY ? SDP_E_MODE_RECVONLY
                 : attrib == SDP_E_ATTRIB_SENDONLY ? SDP_E_MODE_SENDONLY
                                                   : SDP_E_MODE_SENDRECV;
  if (level == SDP_B_ATTRIB_LEVEL_SESSION)
    p->Session.Mode = mode;
  else
    p->MediaAttrib.Mode = mode;
}

void RtcpAttrib(SdpParser* p, Text v) {
  uint32_t a = FindBlank(v, 0);
  int32_t port;
  if (!Int(Sub(v, 0, a), &port, 65535)) return Fail(p, SDP_E_PARSER_RESULT_INVALID_RTCP_PORT);
  SDP_S_CONN_ADDR addr;
  SdpConnAddrInit(&addr, 1);
  Text text{nullptr, 0};
  // The address after the port is optional. Without one the record has the port and an unset
  // address.
  if (a + 1 < v.Len && !ParseConnAddr(Sub(v, a + 1, v.Len), &addr, &text))
    return Fail(p, SDP_E_PARSER_RESULT_INVALID_RTCP_IP);
  addr.Port = port;
  // ParseConnAddr may have filled the TTL and range from a suffix, so they are set to fixed values
  // after the call, not before it.
  addr.Ttl = -1;
  addr.IpAddrRange = addr.PortRange = 1;
  AddAddr(p, p->MediaOff, SDP_IE_MEDIA_RTCP_ADDR, &addr, text);
}

// The buffer needs room for SDP_RTCP_FB_TEXT_MAX characters plus the terminating zero. Longer text
// is cut.
void CopyText(char* out, Text t) {
  uint32_t n = t.Len > SDP_RTCP_FB_TEXT_MAX ? SDP_RTCP_FB_TEXT_MAX : t.Len;
  if (n) memcpy(out, t.Ptr, n);
  out[n] = 0;
}

void RtcpFbAttrib(SdpParser* p, Text v, uint32_t level) {
  uint32_t a = FindBlank(v, 0);
  Text first = Sub(v, 0, a);
  // The same line is seen in both passes. The media pass takes the "*" lines, the codec pass those
  // with its own payload type, so a "*" line is not copied into each codec.
  if (level == SDP_B_ATTRIB_LEVEL_MEDIA) {
    if (!Is(first, "*")) return;
  } else {
    if (Is(first, "*")) return;
    int32_t pt;
    if (!Int(first, &pt)) return Fail(p, SDP_E_PARSER_RESULT_INVALID_RTCP_FB_PT);
    if (pt != p->Codec.PayloadType) return;
  }
  uint32_t ts = SkipBlanks(v, a);
  uint32_t te = FindBlank(v, ts);
  Text word = Sub(v, ts, te);
  int32_t type = SdpNameLookup(kSdpFbTypeNames, 4, word.Ptr, word.Len);
  if (type < 0) return;
  SDP_S_RTCP_FB* fb = &p->Fb;
  // The bit is set before the parameter is read, so a bare "nack" counts and Nack.Type keeps its
  // initial value. Several lines add their bits to the same record.
  fb->Vals |= 1u << type;
  uint32_t ps = SkipBlanks(v, te);
  if (ps >= v.Len) return;
  uint32_t pe = FindBlank(v, ps);
  Text param = Sub(v, ps, pe);
  Text rest = Sub(v, SkipBlanks(v, pe), v.Len);
  switch (type) {
    case SDP_E_RTCP_FB_TYPE_ACK:
      fb->Ack.Type = IsI(param, "rpsi") ? SDP_E_RTCP_FB_ACK_TYPE_RPSI : -1;
      CopyText(fb->Ack.App, rest);
      return;
    case SDP_E_RTCP_FB_TYPE_NACK:
      // An unknown parameter gives a negative Type, while the nack bit set above remains.
      fb->Nack.Type = SdpNameLookup(kSdpFbNackNames, 3, param.Ptr, param.Len);
      CopyText(fb->Nack.App, rest);
      return;
    case SDP_E_RTCP_FB_TYPE_TRR_INT: {
      int32_t trr;
      if (Int(param, &trr)) fb->Trr = trr;
      return;
    }
    default: {
      int32_t ccm = SdpNameLookup(kSdpFbCcmNames, 4, param.Ptr, param.Len);
      if (ccm < 0) return;
      fb->Ccm.Vals |= 1u << ccm;
      if (rest.Len == 0) return;
      if (ccm == SDP_E_RTCP_FB_CCM_TYPE_TMMBR) {
        // "smaxpr=120" has its number from position 7. A length above 7 makes sure that something
        // follows the equals sign.
        if (rest.Len > 7 && strncasecmp(rest.Ptr, "smaxpr=", 7) == 0) {
          int32_t maxPr;
          if (Int(Sub(rest, 7, FindBlank(rest, 7)), &maxPr)) fb->Ccm.MaxPr = maxPr;
        }
      } else if (ccm == SDP_E_RTCP_FB_CCM_TYPE_VBCM) {
        CopyText(fb->Ccm.Vbcms, rest);
      }
      return;
    }
  }
}

// For "96 opus/48000/2" the payload type is 96, the name opus, the clock rate 48000 and the
// channel count 2. A line for another payload type returns without touching the codec.
void RtpmapAttrib(SdpParser* p, Text v) {
  uint32_t a = FindBlank(v, 0);
  int32_t pt;
  if (!Int(Sub(v, 0, a), &pt)) return Fail(p, SDP_E_PARSER_RESULT_INVALID_RTPMAP_PT);
  if (pt != p->Codec.PayloadType) return;
  uint32_t ns = SkipBlanks(v, a);
  uint32_t slash = FindChar(v, ns, '/');
  Text name = slash < v.Len ? Sub(v, ns, slash) : Text{v.Ptr, 0};
  // The lookup takes a zero-terminated name, so the view is copied. A name of 64 characters or
  // more does not fit and is handled as an unknown codec.
  char buf[64];
  const SdpRtpCodecInfo* row = nullptr;
  if (name.Len < sizeof buf) {
    memcpy(buf, name.Ptr, name.Len);
    buf[name.Len] = 0;
    row = SdpRtpCodecByName(buf);
  }
  // This drops the current codec and not the session, because ParseCodecs resets the result after
  // each payload type.
  if (!row) return Fail(p, SDP_E_PARSER_RESULT_UNKNOWN_RTPMAP_CODEC);
  p->Codec.Id = SdpRtpCodecId(row);
  p->Codec.MediaType = row->MediaType;
  if (p->MediaAttrib.PacketTime != -1) p->Codec.PacketTime = p->MediaAttrib.PacketTime;
  uint32_t second = FindChar(v, slash + 1, '/');
  if (!Int(Sub(v, slash + 1, second), &p->Codec.ClockRate))
    return Fail(p, SDP_E_PARSER_RESULT_INVALID_RTPMAP_CLOCK_RATE);
  int32_t channels;
  // A missing or unreadable channel count is no error and leaves the initial value in place.
  if (second < v.Len && Int(Sub(v, second + 1, v.Len), &channels)) p->Codec.Channels = channels;
}

void FmtpAttrib(SdpParser* p, Text v) {
  uint32_t a = FindBlank(v, 0);
  int32_t pt;
  if (!Int(Sub(v, 0, a), &pt, 127)) return Fail(p, SDP_E_PARSER_RESULT_INVALID_FMTP_PT);
  if (pt != p->Codec.PayloadType) return;
  // Only the codec the line is for is dropped when nothing follows its payload type.
  if (a >= v.Len) return Fail(p, SDP_E_PARSER_RESULT_INVALID_FMTP_PT);
  Text rest = Sub(v, a + 1, v.Len);
  // The operations are chosen by Codec.Id, which RtpmapAttrib sets. The lines run in text order,
  // so the rtpmap line has to precede the fmtp line for the codec's own parser to be used.
  SdpCodecFmtpOpsGet(p->Codec.Id)->ParseFmtp(p, rest.Ptr, rest.Len);
}

// inline:<base64 key>[|lifetime][|mki:length], joined by ";". Appended to the media as id.
uint32_t KeyParams(SdpParser* p, Text v, uint32_t pos, int32_t id) {
  // Each round reads one parameter, and a ';' after it starts another. The result is the position
  // behind the last parameter, where CryptoAttrib continues with the session parameters.
  for (;;) {
    pos = SkipBlanks(v, pos);
    uint32_t end = pos;
    while (end < v.Len && !IsBlank(v.Ptr[end]) && v.Ptr[end] != ';') ++end;
    Text param = Sub(v, pos, end);
    uint32_t colon = FindChar(param, 0, ':');
    // A parameter with another key method is stepped over without adding a field.
    if (colon < param.Len && IsI(Sub(param, 0, colon), "inline")) {
      SDP_S_RTP_SECURITY_KEY_ATTRIB attrib;
      SdpSecurityKeyAttribInit(&attrib);
      uint32_t bar = FindChar(param, colon + 1, '|');
      Text key = Sub(param, colon + 1, bar);
      uint32_t field = bar;
      // At most two pieces follow the key. In "inline:KEY|2^20|1:4" the first has no colon and
      // sets Lifetime to 1048576, and the second sets MkiId 1 and MkiLength 4.
      for (int n = 0; field < param.Len && n < 2; ++n) {
        uint32_t next = FindChar(param, field + 1, '|');
        Text piece = Sub(param, field + 1, next);
        uint32_t mc = FindChar(piece, 0, ':');
        if (mc < piece.Len) {
          // An MKI may come without a lifetime before it.
          int32_t mki, mkiLen;
          if (Int(Sub(piece, 0, mc), &mki) && Int(Sub(piece, mc + 1, piece.Len), &mkiLen)) {
            attrib.MkiId = mki;
            attrib.MkiLength = mkiLen;
          }
        } else if (n == 0) {
          int32_t value;
          if (piece.Len > 2 && piece.Ptr[0] == '2' && piece.Ptr[1] == '^') {
            // The exponent is limited to 30, since 2^31 does not fit in int32_t: "2^48" is stored
            // as 1073741824.
            if (Int(Sub(piece, 2, piece.Len), &value))
              attrib.Lifetime = int32_t(1u << (value > 30 ? 30 : value));
          } else if (Int(piece, &value)) {
            attrib.Lifetime = value;
          }
        }
        field = next;
      }
      // The limit protects the buffer below: 344 characters decode to at most 258 bytes, and the
      // array has 261.
      if (key.Len > 0 && key.Len <= kKeyTextMax) {
        uint8_t bytes[kKeyTextMax / 4 * 3 + 3];
        uint32_t n = KerBase64Decode(key.Ptr, key.Len, bytes);
        auto* ie = static_cast<uint8_t*>(
            AddToGroup(p, p->MediaOff, id, nullptr, SDP_RTP_SECURITY_KEY_ATTRIB_SIZE + n));
        // The attributes come first and the raw key and salt follow, the layout that
        // SdpSecurityKeyValueLength and the compare functions expect.
        memcpy(ie, &attrib, SDP_RTP_SECURITY_KEY_ATTRIB_SIZE);
        memcpy(ie + SDP_RTP_SECURITY_KEY_ATTRIB_SIZE, bytes, n);
        // Wipes the decoded key from the stack. The message keeps its own copy.
        OPENSSL_cleanse(bytes, sizeof bytes);
      }
    }
    pos = end;
    if (pos < v.Len && v.Ptr[pos] == ';') {
      ++pos;
      continue;
    }
    return pos;
  }
}

// Looks the record up again by tag instead of keeping a pointer, because appending a key may move
// the message.
SDP_S_RTP_SECURITY_ATTRIB* FirstCryptoWithTag(SdpParser* p, int32_t tag) {
  void* media = At(p, p->MediaOff);
  for (void* c = KerIeFindChild(media, SDP_IE_RTP_SECURITY_ATTRIB); c;
       c = KerIeFindNextChild(media, c, SDP_IE_RTP_SECURITY_ATTRIB)) {
    auto* a = static_cast<SDP_S_RTP_SECURITY_ATTRIB*>(c);
    if (a->Tag == tag) return a;
  }
  return nullptr;
}

void CryptoAttrib(SdpParser* p, Text v) {
  uint32_t a = FindBlank(v, 0);
  int32_t tag;
  if (!Int(Sub(v, 0, a), &tag)) return Fail(p, SDP_E_PARSER_RESULT_INVALID_MEDIA_CRYPTO_TAG);
  uint32_t ss = SkipBlanks(v, a);
  uint32_t se = FindBlank(v, ss);
  Text suiteName = Sub(v, ss, se);
  int32_t suite = SdpNameLookup(kSdpSuiteNames, 12, suiteName.Ptr, suiteName.Len);
  // An unknown suite is skipped so that other crypto lines of the medium can still be used, while
  // a bad tag is an error.
  if (suite < 0) return;
  SDP_S_RTP_SECURITY_ATTRIB attrib;
  SdpSecurityAttribInit(&attrib, tag, suite);
  // The record is appended before its keys, so the keys follow it in the media group. Session
  // parameters further on in the line are written into this record in place.
  AddToGroup(p, p->MediaOff, SDP_IE_RTP_SECURITY_ATTRIB, &attrib, sizeof attrib);
  uint32_t pos = KeyParams(p, v, se, SDP_IE_RTP_SECURITY_KEY);
  for (;;) {
    pos = SkipBlanks(v, pos);
    if (pos >= v.Len) return;
    uint32_t end = FindBlankOr(v, pos, '=');
    Text name = Sub(v, pos, end);
    int32_t param = SdpNameLookup(kSdpCryptoParamNames, 7, name.Ptr, name.Len);
    bool eq = end < v.Len && v.Ptr[end] == '=';
    uint32_t vend = eq ? FindBlank(v, end + 1) : end;
    Text value = eq ? Sub(v, end + 1, vend) : Text{nullptr, 0};
    // This parameter has its own list of keys, so KeyParams reads it from behind the '=' and
    // returns where to continue.
    if (param == SDP_E_CRYPTO_PARAM_FEC_KEY && eq) {
      if (!FirstCryptoWithTag(p, tag)) return;
      pos = KeyParams(p, v, end + 1, SDP_IE_RTP_SECURITY_FEC_KEY);
      continue;
    }
    SDP_S_RTP_SECURITY_ATTRIB* target = FirstCryptoWithTag(p, tag);
    if (!target) return;
    int32_t n;
    switch (param) {
      case SDP_E_CRYPTO_PARAM_KDR:
        // A value outside 1 to 24 is ignored and Kdr stays -1. The WSH case treats values below 64
        // the same way.
        if (eq && Int(value, &n) && n >= 1 && n <= 24) target->Kdr = n;
        break;
      case SDP_E_CRYPTO_PARAM_FEC_ORDER:
        if (eq) target->FecOrder = SdpNameLookup(kSdpFecOrderNames, 2, value.Ptr, value.Len);
        break;
      case SDP_E_CRYPTO_PARAM_WSH:
        if (eq && Int(value, &n) && n >= 64) target->Wsh = n;
        break;
      case SDP_E_CRYPTO_PARAM_UNENCRYPTED_SRTP:
      case SDP_E_CRYPTO_PARAM_UNENCRYPTED_SRTCP:
      case SDP_E_CRYPTO_PARAM_UNAUTHENTICATED_SRTP:
        target->Params |= 1u << param;
        break;
      default:
        break;
    }
    // vend lies beyond the old position because either a name or an '=' was consumed, so the loop
    // comes to an end.
    pos = vend;
  }
}

// Line values arrive here without the attribute name. The level matters to the mode and rtcp-fb
// handlers, which behave differently in each pass.
void RunAttrib(SdpParser* p, const AttribRow* row, Text rest, uint32_t level) {
  switch (row->Run) {
    case H_IGNORE:
      return;
    case H_MODE:
      return ModeAttrib(p, row->Attrib, level);
    case H_PTIME:
      if (!Int(rest, &p->MediaAttrib.PacketTime)) Fail(p, SDP_E_PARSER_RESULT_INVALID_PTIME);
      return;
    case H_RTCP:
      return RtcpAttrib(p, rest);
    case H_CRYPTO:
      return CryptoAttrib(p, rest);
    case H_RTCP_FB:
      return RtcpFbAttrib(p, rest, level);
    case H_RTPMAP:
      return RtpmapAttrib(p, rest);
    case H_FMTP:
      return FmtpAttrib(p, rest);
  }
}

void Attribute(SdpParser* p, Text v, uint32_t level) {
  uint32_t colon = FindChar(v, 0, ':');
  const AttribRow* row = FindAttrib(Sub(v, 0, colon));
  // An unknown name or one at the wrong level is skipped without an error. In this way rtpmap and
  // fmtp are passed over in the media pass and left to ParseCodecs.
  if (!row || !(row->Levels & level)) return;
  // For an attribute without a colon, such as sendrecv, colon equals the length and the value is
  // an empty view.
  RunAttrib(p, row, Sub(v, colon + 1, v.Len), level);
}

// ---- lines ----

// The line at pos up to its line break (empty when no break follows) and the start of the next one.
Text LineAt(Text t, uint32_t pos, uint32_t* next) {
  // The first CR or LF: the LF by memchr, then a CR before it within the line.
  const char* s = t.Ptr + pos;
  const char* end = t.Ptr + t.Len;
  const char* lf = pos < t.Len ? static_cast<const char*>(memchr(s, '\n', size_t(end - s))) : nullptr;
  // The CR is searched for no further than the LF, which keeps the scan within one line instead of
  // running through the remaining text.
  const char* cr = pos < t.Len ? static_cast<const char*>(memchr(s, '\r', size_t((lf ? lf : end) - s))) : nullptr;
  uint32_t e = cr ? uint32_t(cr - t.Ptr) : lf ? uint32_t(lf - t.Ptr) : (pos < t.Len ? t.Len : pos);
  // SdpParse turns the empty view into INVALID_LINE through its length check.
  if (e >= t.Len) {
    *next = t.Len;
    return Text{t.Ptr + pos, 0};
  }
  // After the line, breaks and blanks are skipped together, so a CR LF pair or an empty line does
  // not count as a line of its own.
  Text line = Sub(t, pos, e);
  while (e < t.Len && (IsBreak(t.Ptr[e]) || IsBlank(t.Ptr[e]))) ++e;
  *next = e;
  return line;
}

void ParseCodecs(SdpParser* p) {
  // One bit for each payload type from 0 to 127: type 96 uses bit 0 of byte 12.
  uint8_t seen[16] = {};
  // The media's codec-level attribute lines, looked up once; each codec then runs them in order.
  struct CodecLine {
    const AttribRow* Row;
    Text Value;
  };
  // Keeps its capacity between calls on the same thread. The entries point into the text of the
  // current parse, so the list is emptied before use.
  thread_local std::vector<CodecLine> codecLines;
  codecLines.clear();
  Text lines = p->MediaLines;
  for (uint32_t pos = 0; pos < lines.Len;) {
    uint32_t next;
    Text line = LineAt(lines, pos, &next);
    pos = next;
    if (line.Len < 2 || line.Ptr[0] != 'a' || line.Ptr[1] != '=') continue;
    Text v = Sub(line, 2, line.Len);
    uint32_t colon = FindChar(v, 0, ':');
    const AttribRow* row = FindAttrib(Sub(v, 0, colon));
    if (row && (row->Levels & SDP_B_ATTRIB_LEVEL_CODEC)) codecLines.push_back({row, Sub(v, colon + 1, v.Len)});
  }
  Text f = p->Formats;
  uint32_t i = 0;
  while (i < f.Len) {
    uint32_t e = FindBlank(f, i);
    Text entry = Sub(f, i, e);
    i = e + 1;
    int32_t pt;
    if (!Int(entry, &pt, 127)) continue;  // INVALID_CONN_PT: only this entry is left out
    // RFC 4566 allows no repeats: a payload type already read is not read again.
    if (seen[pt >> 3] & (1u << (pt & 7))) continue;
    seen[pt >> 3] |= uint8_t(1u << (pt & 7));

    // Result serves as the status of one codec inside this loop. It is reset before and after, so
    // a codec that fails does not fail the session.
    p->Result = SDP_E_PARSER_RESULT_OK;
    // The group is a child of the session, not of the medium. Its place behind the media group is
    // what ties it to that medium.
    p->CodecOff = Off(p, AddToSession(p, SDP_IE_CODEC, nullptr, 0));
    SdpRtcpFbInit(&p->Fb);
    SdpCodecAttribInit(&p->Codec, -1, pt);
    if (p->MediaAttrib.PacketTime != -1) p->Codec.PacketTime = p->MediaAttrib.PacketTime;
    // The codec record comes first in its group; it is filled in once the lines are read.
    AddToGroup(p, p->CodecOff, SDP_IE_RTP_CODEC_ATTRIB, &p->Codec, sizeof p->Codec);
    for (size_t k = 0; k < codecLines.size() && !p->Result; ++k)
      RunAttrib(p, codecLines[k].Row, codecLines[k].Value, SDP_B_ATTRIB_LEVEL_CODEC);
    // An Id that is still -1 means that the lines did not identify the codec, so it is dropped
    // like a failed one.
    if (!p->Result && p->Codec.Id == -1) p->Result = SDP_E_PARSER_RESULT_INVALID_RTPMAP;
    // The pointers are made after the attribute lines have run, since those may have added fields
    // and moved the message.
    void* session = At(p, p->SessionOff);
    void* codec = At(p, p->CodecOff);
    if (!p->Result) {
      // Replaces the early copy of the record with the final values. Format parameters were
      // appended behind it in the meantime, so its place in the group is kept.
      memcpy(KerIeFindChild(codec, SDP_IE_RTP_CODEC_ATTRIB), &p->Codec, sizeof p->Codec);
      if (p->Fb.Vals) AddToGroup(p, p->CodecOff, SDP_IE_RTCP_FB, &p->Fb, sizeof p->Fb);
    } else {
      // Removes the group with anything fmtp lines had added. It is still the session's last
      // child, as dropping requires.
      KerMessDropLastChildIe(p->Mess, session, codec);
    }
    p->Result = SDP_E_PARSER_RESULT_OK;
    p->CodecOff = 0;
  }
  SdpRtcpFbInit(&p->Fb);
}

const char* const kResultTexts[] = {"SDP OK",
                                    "SDP Too Large",
                                    "SDP Invalid Line",
                                    "SDP Invalid Descriptor",
                                    "SDP Missing Descriptor",
                                    "SDP Invalid Version",
                                    "SDP Invalid Time",
                                    "SDP Invalid Session Connection IP",
                                    "SDP Invalid Session Connection PayloadType",
                                    "SDP Invalid Session Origin ID",
                                    "SDP Invalid Session Origin Version",
                                    "SDP Invalid Session Origin IP",
                                    "SDP Invalid Bandwidth",
                                    "SDP Invalid Media Descriptor",
                                    "SDP Invalid Media Type",
                                    "SDP Invalid Media IP",
                                    "SDP Invalid Media Port",
                                    "SDP Invalid Media Port Range",
                                    "SDP Invalid Media Protocol",
                                    "SDP Invalid Media Bandwidth",
                                    "SDP Invalid Media Crypto Tag",
                                    "SDP Invalid Packet Time",
                                    "SDP Invalid Format Parameter",
                                    "SDP Invalid Format Payload Type",
                                    "SDP Invalid RTP Map",
                                    "SDP Invalid RTP Map Payload Type",
                                    "SDP Unknown RTP Map Codec",
                                    "SDP Invalid RTP Map Clock Rate",
                                    "SDP Invalid RTCP Port",
                                    "SDP Invalid RTCP IP",
                                    "SDP Invalid RTCP Feedback Payload Type"};
// Checks the number of texts but not their order, which must follow the result codes because
// SdpResultText uses the code as the index.
static_assert(sizeof kResultTexts / sizeof kResultTexts[0] == SDP_E_PARSER_RESULT_MAX);

void Reset(SdpParser* p) {
  memset(p, 0, sizeof *p);
  // Zero could be a real mode or bandwidth, so these fields get -1 for "not given" after the
  // memset.
  p->Session.Mode = p->Session.Bandwith = -1;
  p->HoldMode = p->HoldAudioMode = -1;
  SdpRtcpFbInit(&p->Fb);
}

}  // namespace

void SdpParserClear(SdpParser* p) {
  SdpCodecFmtpInstall();
  Reset(p);
}

void SdpParserRelease(SdpParser* p) {
  // The parser holds no reference of its own once SdpParse has returned: the slot has the message.
  Reset(p);
}

const char* SdpResultText(int32_t result) {
  return result >= 0 && result < SDP_E_PARSER_RESULT_MAX ? kResultTexts[result] : "Invalid SDP";
}

// Available while ParseCodecs has a codec open, and null otherwise. The pointer is to the parser's
// working copy, which is written to the message once the codec's lines have been read.
SDP_S_CODEC_ATTRIB* SdpParserCodecAttrib(SdpParser* p) {
  return p->CodecOff ? &p->Codec : nullptr;
}

void* SdpParserCodecGroup(SdpParser* p) {
  // The pointer holds until the next append, which may move the message.
  return p->CodecOff ? At(p, p->CodecOff) : nullptr;
}

// Lets a format-parameter parser add its record to the open codec group. Outside a codec it adds
// nothing and returns null.
void* SdpParserCodecAddIe(SdpParser* p, int32_t id, const void* data, uint32_t len) {
  return p->CodecOff ? AddToGroup(p, p->CodecOff, id, data, len) : nullptr;
}

int32_t SdpParse(SdpParser* p, KerMess** slot, const char* text, uint32_t len) {
  SdpCodecFmtpInstall();
  Reset(p);
  // An empty slot gets a new message. One that already has a message keeps its fields, and the
  // session is appended to it.
  if (!*slot) *slot = KerMessAlloc(2048);
  p->Mess = *slot;
  p->Text = text;
  // A null text counts as length 0 and so ends as INVALID_LINE below.
  p->TextLen = text ? len : 0;
  p->SessionOff = Off(p, KerMessAddIe(&p->Mess, nullptr, SDP_IE_SESSION, 0));
  Text all{text, p->TextLen};
  if (all.Len == 0) Fail(p, SDP_E_PARSER_RESULT_INVALID_LINE);
  for (uint32_t pos = 0; !p->Result && pos < all.Len;) {
    uint32_t next;
    Text line = LineAt(all, pos, &next);
    // The shortest line accepted is a letter and '=', so "s=" passes with an empty value.
    if (line.Len < 2 || line.Ptr[1] != '=') {
      Fail(p, SDP_E_PARSER_RESULT_INVALID_LINE);
      break;
    }
    char type = line.Ptr[0];
    Text v = Sub(line, 2, line.Len);
    if (p->InMediaPart) {
      MediaLine(p, type, v, pos, next);
    } else if (type == 'm') {
      // 15 is 1 + 2 + 4 + 8: the v, o, s and t lines must have been read before the first medium.
      if (p->SessionLines != 15) {
        Fail(p, SDP_E_PARSER_RESULT_MISSING_DESC);
        break;
      }
      EnterMediaPart(p);
      MediaLine(p, type, v, pos, next);
    } else {
      SessionLine(p, type, v);
    }
    pos = next;
  }
  // The last medium has no m= line after it, so it is closed here. After a failure the same call
  // drops it.
  if (p->InMediaPart) MediaEnd(p, all.Len);
  void* session = At(p, p->SessionOff);
  // The hold record is added when the session or the last audio medium is inactive or sendonly. In
  // other cases its absence means no hold.
  if (!p->Result && (p->HoldMode == SDP_E_MODE_INACTIVE || p->HoldMode == SDP_E_MODE_SENDONLY ||
                     p->HoldAudioMode == SDP_E_MODE_INACTIVE || p->HoldAudioMode == SDP_E_MODE_SENDONLY)) {
    SDP_S_HOLD_STATE hold{p->HoldMode, p->HoldAudioMode};
    AddToSession(p, SDP_IE_HOLD_STATE, &hold, sizeof hold);
    session = At(p, p->SessionOff);
  }
  // On failure the whole session group is removed, and fields that were in the message before
  // stay.
  if (p->Result) KerMessDropLastIe(p->Mess, session);
  *slot = p->Mess;
  int32_t result = p->Result;
  // The slot has been updated for success and failure alike, since the message may have moved. The
  // parser then gives up its own pointer.
  p->Mess = nullptr;
  return result;
}
