// Shared text codecs and record helpers: see TextCodec.h.
#include "zrlib/core/textcodec/TextCodec.h"

#include <strings.h>

#include <atomic>
#include <cstring>

#include "zrlib/core/util/KerText.h"

// ---- hexadecimal ----

uint32_t KerHexEncode(const void* data, uint32_t len, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < len; ++i) {
    // The high nibble goes first, so byte 0xAB becomes "ab". No NUL is added: out needs exactly 2
    // * len characters.
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return 2 * len;
}

// Both letter cases are accepted, though the encoder writes lower case alone. out is written only
// on success, which KerHexDecode relies on when it tests the result before it uses hi and lo.
int KerHexDigitValue(char c, uint8_t* out) {
  if (c >= '0' && c <= '9')
    *out = static_cast<uint8_t>(c - '0');
  else if (c >= 'a' && c <= 'f')
    *out = static_cast<uint8_t>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F')
    *out = static_cast<uint8_t>(c - 'A' + 10);
  else
    return 0;
  return 1;
}

uint32_t KerHexDecode(const char* text, uint32_t len, uint8_t* out) {
  uint32_t n = 0;
  // The bound asks for a whole pair, so an odd last digit is ignored: "a" decodes to 0 bytes.
  for (uint32_t i = 0; i + 2 <= len; i += 2) {
    uint8_t hi, lo;
    // A bad pair ends decoding without an error code. A caller that must notice it compares the
    // result with len / 2: "12g4" gives 1 instead of 2.
    if (!KerHexDigitValue(text[i], &hi) || !KerHexDigitValue(text[i + 1], &lo)) break;
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return n;
}

// ---- base64 ----

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a base64 character, 64 for "=", -1 outside the alphabet.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // 64 is one above the largest 6-bit value, so the decoder can tell padding from data and from
  // the -1 of a bad character.
  if (c == '=') return 64;
  return -1;
}

}  // namespace

uint32_t KerBase64Encode(const void* data, uint32_t len, char* out) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t n = 0;
  for (uint32_t i = 0; i < len; i += 3) {
    uint32_t rest = len - i;
    // Bytes missing from a short last group count as 0, and the tests on rest keep p[i + 1] and
    // p[i + 2] from being read past the input. For "f" (0x66) v is 0x660000, whose top two 6-bit
    // values are 25 and 32, giving "Zg==".
    uint32_t v = uint32_t{p[i]} << 16 | (rest > 1 ? uint32_t{p[i + 1]} << 8 : 0) | (rest > 2 ? p[i + 2] : 0);
    out[n++] = kBase64[v >> 18];
    out[n++] = kBase64[(v >> 12) & 63];
    out[n++] = rest > 1 ? kBase64[(v >> 6) & 63] : '=';
    out[n++] = rest > 2 ? kBase64[v & 63] : '=';
  }
  return n;
}

uint32_t KerBase64Decode(const char* text, uint32_t len, uint8_t* out) {
  uint32_t n = 0;
  for (uint32_t i = 0; i + 4 <= len; i += 4) {
    int v[4];
    // All four characters are looked up before any byte of the group is written, so a bad one
    // leaves just the output of the groups before it.
    for (int k = 0; k < 4; ++k) {
      v[k] = Base64Value(text[i + k]);
      if (v[k] < 0) return n;
    }
    // "=" may only fill the end of a group: in the first two places the group is bad.
    if (v[0] == 64 || v[1] == 64) return n;
    // Two characters carry 12 bits, enough for one byte. "YQ==" has the values 24 and 16, so bits
    // is 0x610000 and the byte written is 0x61, "a".
    uint32_t bits = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12;
    if (v[2] == 64) {
      out[n++] = static_cast<uint8_t>(bits >> 16);
      // Padding ends the decoding, even if more text follows the group.
      return n;
    }
    bits |= uint32_t(v[2]) << 6;
    if (v[3] == 64) {
      out[n++] = static_cast<uint8_t>(bits >> 16);
      out[n++] = static_cast<uint8_t>(bits >> 8);
      return n;
    }
    bits |= uint32_t(v[3]);
    out[n++] = static_cast<uint8_t>(bits >> 16);
    out[n++] = static_cast<uint8_t>(bits >> 8);
    out[n++] = static_cast<uint8_t>(bits);
  }
  return n;
}

// ---- ARC4 ----

void SecArc4Init(SecArc4State* state, const uint8_t* key, uint32_t keyLen) {
  for (int i = 0; i < 256; ++i) state->S[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    // The cast wraps j modulo 256 and the key repeats as often as needed. With keyLen 0 the key is
    // not read, which also avoids a remainder by zero.
    j = static_cast<uint8_t>(j + state->S[i] + (keyLen ? key[i % keyLen] : 0));
    uint8_t t = state->S[i];
    state->S[i] = state->S[j];
    state->S[j] = t;
  }
  state->I = 1;
  state->J = 0;
}

namespace {

// Makes one keystream byte: j advances by S[i], the two entries are swapped, and their sum modulo
// 256 selects the output. i and j are the caller's local copies and have to be stored back into
// the state afterwards.
inline uint8_t Arc4Next(SecArc4State* st, uint8_t& i, uint8_t& j) {
  j = static_cast<uint8_t>(j + st->S[i]);
  uint8_t t = st->S[i];
  st->S[i] = st->S[j];
  st->S[j] = t;
  uint8_t k = st->S[static_cast<uint8_t>(st->S[i] + st->S[j])];
  ++i;
  return k;
}

}  // namespace

void SecArc4Crypt(SecArc4State* state, const uint8_t* in, uint8_t* out, uint32_t n) {
  uint8_t i = state->I, j = state->J;
  for (uint32_t k = 0; k < n; ++k) out[k] = in[k] ^ Arc4Next(state, i, j);
  state->I = i;
  state->J = j;
}

// Runs the generator just as SecArc4Crypt does but drops the bytes, so skipping 5 and then
// encrypting starts at keystream byte 5.
void SecArc4Skip(SecArc4State* state, uint32_t n) {
  uint8_t i = state->I, j = state->J;
  for (uint32_t k = 0; k < n; ++k) Arc4Next(state, i, j);
  state->I = i;
  state->J = j;
}

// ---- SIP base records ----

void SipHeadBaseInitRequest(SIP_S_MSG_HEAD_BASE* head, int32_t method) {
  *head = {2, 0, method, -1, -1};
}

// The values are, in order, version 2.0, Method, Status and StatusCode. A response has no method,
// hence -1; status goes into Status, while StatusCode stays -1.
void SipHeadBaseInitResponse(SIP_S_MSG_HEAD_BASE* head, int32_t status) {
  *head = {2, 0, -1, status, -1};
}

void SipContactBaseInit(SIP_S_MSG_CONTACT_BASE* contact) {
  // Neither a lifetime nor a q-value can be negative in SIP, so -1 can stand for a value that was
  // not given.
  contact->Expires = -1;
  contact->Q = -1.0;
}

void SipUriBaseInit(SIP_S_MSG_URI_BASE* uri, int32_t scheme) {
  // Clearing has to come first, as it would wipe the values set below. Transport and Ttl need an
  // explicit -1 because 0 is a real value for both: transport 0 is UDP.
  memset(uri, 0, sizeof *uri);
  uri->Scheme = scheme;
  uri->Transport = -1;
  uri->Ttl = -1;
  uri->Lr = false;
}

void SipViaBaseInit(SIP_S_MSG_VIA_BASE* via, int32_t transport) {
  memset(via, 0, sizeof *via);
  via->Transport = transport;
  // As in the URI record, -1 keeps an absent Ttl apart from a Ttl of 0.
  via->Ttl = -1;
  via->Rport = false;
}

int SipStatusIsOk(int32_t status) {
  // status is the enumeration value kept in the head's Status field, not the three-digit SIP code,
  // and just this one value passes.
  return status == SIP_E_MSG_STATUS_OK;
}

int SipStatusIsProvisional(int32_t status) {
  // The range test needs the provisional statuses to stay adjacent in the enumeration, with TRYING
  // lowest and SESSION_PROGRESS highest. The -1 of a request head falls outside it.
  return status >= SIP_E_MSG_STATUS_TRYING && status <= SIP_E_MSG_STATUS_SESSION_PROGRESS;
}

int SipFlagIsSet(int32_t value) {
  return value != 0;
}

int SipTransportIsReliable(int32_t transport) {
  return transport != 0 ? 1 : 0;
}

// ---- UTF-8 and UTF-16 ----

int KerUtf8CharCheck(KerStrSlice* c) {
  const auto* p = reinterpret_cast<const uint8_t*>(c->ptr);
  uint8_t lead = p[0];
  // The length comes from the lead byte alone and is stored before the checks, so it is set for
  // invalid characters too. A stray continuation byte (0x80 to 0xBF) gets 1; the old 5 and 6 byte
  // forms get their length but are refused below.
  uint32_t n = lead < 0x80 ? 1 : lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : lead < 0xFC ? 5 : 6;
  c->len = n;
  if (lead < 0x80) return 0;
  // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 lie beyond U+10FFFF. Stray
  // continuation bytes are below 0xC2 and end here as well.
  if (lead < 0xC2 || lead > 0xF4) return 3;
  for (uint32_t i = 1; i < n; ++i) {
    // Returning at the NUL keeps the loop from reading past the end of the text. E2 82 00 gives 1
    // (cut short), while E2 41 gives 3.
    if (p[i] == 0) return 1;
    if (p[i] < 0x80 || p[i] > 0xBF) return 3;
  }
  // The remaining faults show in the second byte: after E0 or F0 a low value means an overlong
  // form, after ED a high one means a surrogate, and after F4 a high one means a character above
  // U+10FFFF.
  uint8_t second = p[1];
  if (lead == 0xE0 && second < 0xA0) return 3;
  if (lead == 0xED && second >= 0xA0) return 3;
  if (lead == 0xF0 && second < 0x90) return 3;
  if (lead == 0xF4 && second >= 0x90) return 3;
  return 0;
}

int Utf16ToUtf8(const char16_t** src, const char16_t* srcEnd, char** dst, char* dstEnd, int lenient) {
  // The all-ones end is a marker, not an address to compare with: the source then ends at its
  // first 0 unit. With a real srcEnd, a 0 unit is converted like any other character.
  const bool terminated = srcEnd == reinterpret_cast<const char16_t*>(~uintptr_t(0));
  const char16_t* s = *src;
  char* d = *dst;
  int rc = 0;
  while (terminated ? *s != 0 : s < srcEnd) {
    // Each early stop sets s back to start, so *src points at the first unconverted character and
    // the caller can go on from there with more input or more room.
    const char16_t* start = s;
    uint32_t cp = *s++;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (terminated ? *s == 0 : s >= srcEnd) {
        s = start;
        rc = 1;
        break;
      }
      if (*s >= 0xDC00 && *s <= 0xDFFF) {
        // Each surrogate carries 10 bits. For D83D DE00 this is 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(*s) - 0xDC00);
        ++s;
      } else if (!lenient) {
        s = start;
        rc = 3;
        break;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF && !lenient) {
      s = start;
      rc = 3;
      break;
    }
    uint32_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    // Room for the whole character is checked before its first byte is written, so the output
    // never ends in a partial sequence. No NUL is added.
    if (dstEnd - d < ptrdiff_t(n)) {
      s = start;
      rc = 2;
      break;
    }
    static const uint8_t kLead[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
    // Fills from the last byte backwards, six bits at a time, until the rest of cp fits beside the
    // lead marker. U+20AC gives AC, then 82, and the remaining 2 joins 0xE0 to make E2.
    for (uint32_t i = n - 1; i > 0; --i) {
      d[i] = char(0x80 | (cp & 0x3F));
      cp >>= 6;
    }
    d[0] = char(kLead[n] | cp);
    d += n;
  }
  *src = s;
  *dst = d;
  return rc;
}

namespace {
// Length of the valid character at p, 0 at the NUL, -1 for a bad or cut sequence.
int32_t Utf8Next(const char* p) {
  // The NUL has to be caught here: KerUtf8CharCheck reports it as a valid character of length 1,
  // and the loops below would step over the end of the text.
  if (*p == 0) return 0;
  KerStrSlice c{0, p};
  return KerUtf8CharCheck(&c) == 0 ? int32_t(c.len) : -1;
}
}  // namespace

uint32_t Utf8CharCount(const char* text) {
  uint32_t count = 0;
  for (int32_t n; (n = Utf8Next(text)) > 0; text += n) ++count;
  return count;
}

uint32_t Utf8CopyPrefix(char* out, const char* text, uint32_t size) {
  // With size 0 there is no room even for the NUL, and size - 1 below would wrap to a huge limit.
  if (size == 0) return 0;
  uint32_t len = 0;
  for (int32_t n; (n = Utf8Next(text + len)) > 0 && len + uint32_t(n) < size - 1;) {
    memcpy(out + len, text + len, uint32_t(n));
    len += uint32_t(n);
  }
  out[len] = 0;
  return len;
}

int32_t Utf8Substring(const char* text, uint32_t first, uint32_t count, char* out, uint32_t size) {
  // Done before anything can fail, so the early returns leave an empty string in out.
  if (size) out[0] = 0;
  const char* p = text;
  for (uint32_t i = 0; i < first; ++i) {
    int32_t n = Utf8Next(p);
    if (n == 0) return 0;
    if (n < 0) return -1;
    p += n;
  }
  const char* start = p;
  for (uint32_t i = 0; i < count; ++i) {
    int32_t n = Utf8Next(p);
    // Text that ends inside the requested range is no error: the result is just shorter.
    if (n == 0) break;
    if (n < 0) return -1;
    p += n;
  }
  uint32_t len = uint32_t(p - start);
  // The length is known before anything is copied, so a buffer that is too small keeps its empty
  // string. size 0 is tested first because size - 1 would wrap.
  if (size == 0 || len >= size - 1) return -2;
  memcpy(out, start, len);
  out[len] = 0;
  return int32_t(len);
}

int32_t Utf8FindNth(const char* text, const char* pattern, int32_t n) {
  size_t plen = strlen(pattern);
  if (n < 1) n = 1;
  int32_t index = 0;
  for (const char* p = text;; ++index) {
    // n drops only on a match. The search then moves on by one character, not by the pattern's
    // length, so matches may overlap: "aa" occurs twice in "aaa". An empty pattern matches nowhere
    // and ends in -1.
    if (plen && strncmp(p, pattern, plen) == 0 && --n == 0) return index;
    int32_t step = Utf8Next(p);
    if (step <= 0) return -1;
    p += step;
  }
}

// ---- SDP codecs ----

namespace {

// Codec numbers serve directly as indexes into gRows and gPlugins, so this count, the rows and
// kByName have to change together.
constexpr int32_t kCodecCount = 26;

std::atomic<uint32_t> gDefaultOpsReady{0};
SdpCodecFmtpOps gDefaultOps;
// Plug-ins installed by the SIP stack's SDP code, by codec; nullptr gives the default table.
std::atomic<const SdpCodecFmtpOps*> gPlugins[kCodecCount];

void FillDefaultOps(void* table) {
  SdpCodecFmtpOpsInitDefault(static_cast<SdpCodecFmtpOps*>(table));
}

const SdpCodecFmtpOps* DefaultOps() {
  KerOnceInit(&gDefaultOpsReady, &FillDefaultOps, &gDefaultOps);
  return &gDefaultOps;
}

// GetOps takes no argument, so the codec is bound as a template parameter, with one instance for
// each row that accepts a plug-in. The acquire load pairs with the release store in
// SdpCodecFmtpOpsSet: whoever sees the pointer also sees the filled table.
template <int32_t Codec>
const SdpCodecFmtpOps* PluginOps() {
  const SdpCodecFmtpOps* ops = gPlugins[Codec].load(std::memory_order_acquire);
  return ops ? ops : DefaultOps();
}

// A row's position must equal its codec number, since SdpRtpCodecLookup indexes by it. The table
// is not const because SdpRtpCodecByName rewrites one Codec field. Rows that name DefaultOps do
// not consult gPlugins.
SdpRtpCodecInfo gRows[kCodecCount] = {
    {SDP_E_RTP_CODEC_PCMU, SDP_E_MEDIA_AUDIO, "PCMU", &DefaultOps},
    {SDP_E_RTP_CODEC_PCMA, SDP_E_MEDIA_AUDIO, "PCMA", &DefaultOps},
    {SDP_E_RTP_CODEC_G723, SDP_E_MEDIA_AUDIO, "G723", &DefaultOps},
    {SDP_E_RTP_CODEC_G726_16, SDP_E_MEDIA_AUDIO, "G726-16", &DefaultOps},
    {SDP_E_RTP_CODEC_G726_24, SDP_E_MEDIA_AUDIO, "G726-24", &DefaultOps},
    {SDP_E_RTP_CODEC_G726_32, SDP_E_MEDIA_AUDIO, "G726-32", &DefaultOps},
    {SDP_E_RTP_CODEC_G726_40, SDP_E_MEDIA_AUDIO, "G726-40", &DefaultOps},
    {SDP_E_RTP_CODEC_G728, SDP_E_MEDIA_AUDIO, "G728", &DefaultOps},
    {SDP_E_RTP_CODEC_G729, SDP_E_MEDIA_AUDIO, "G729", &PluginOps<SDP_E_RTP_CODEC_G729>},
    {SDP_E_RTP_CODEC_GSM_FR, SDP_E_MEDIA_AUDIO, "GSM", &DefaultOps},
    {SDP_E_RTP_CODEC_GSM_EFR, SDP_E_MEDIA_AUDIO, "GSM-EFR", &DefaultOps},
    {SDP_E_RTP_CODEC_TELEPHONE_EVENT, SDP_E_MEDIA_AUDIO, "telephone-event",
     &PluginOps<SDP_E_RTP_CODEC_TELEPHONE_EVENT>},
    {SDP_E_RTP_CODEC_JPEG, SDP_E_MEDIA_VIDEO, "JPEG", &DefaultOps},
    {SDP_E_RTP_CODEC_H263, SDP_E_MEDIA_VIDEO, "H263", &DefaultOps},
    {SDP_E_RTP_CODEC_H264, SDP_E_MEDIA_VIDEO, "H264", &PluginOps<SDP_E_RTP_CODEC_H264>},
    {SDP_E_RTP_CODEC_T38, SDP_E_MEDIA_IMAGE, "t38", &DefaultOps},
    {SDP_E_RTP_CODEC_ILBC, SDP_E_MEDIA_AUDIO, "iLBC", &DefaultOps},
    {SDP_E_RTP_CODEC_DEPRECATED1, SDP_E_MEDIA_AUDIO, "XXXXXXXXXXXXXXXXXX", &DefaultOps},
    {SDP_E_RTP_CODEC_L16, SDP_E_MEDIA_AUDIO, "L16", &DefaultOps},
    {SDP_E_RTP_CODEC_MPEG12, SDP_E_MEDIA_AUDIO, "MPA", &DefaultOps},
    {SDP_E_RTP_CODEC_G722, SDP_E_MEDIA_AUDIO, "G722", &DefaultOps},
    {SDP_E_RTP_CODEC_H263_1998, SDP_E_MEDIA_VIDEO, "H263-1998", &DefaultOps},
    {SDP_E_RTP_CODEC_G729A, SDP_E_MEDIA_AUDIO, "G729A", &PluginOps<SDP_E_RTP_CODEC_G729A>},
    {SDP_E_RTP_CODEC_G7221, SDP_E_MEDIA_AUDIO, "G7221", &DefaultOps},
    {SDP_E_RTP_CODEC_H265, SDP_E_MEDIA_VIDEO, "H265", &PluginOps<SDP_E_RTP_CODEC_H265>},
    {SDP_E_RTP_CODEC_OPUS, SDP_E_MEDIA_AUDIO, "opus", &PluginOps<SDP_E_RTP_CODEC_OPUS>},
};

// The rows sorted case-insensitively by name, for the lookup by name.
struct NameRow {
  const char* Name;
  int32_t Row;
};
// The binary search needs exactly the order strcasecmp gives, which is why "iLBC" stands between
// "H265" and "JPEG". Row is an index into gRows.
const NameRow kByName[kCodecCount] = {
    {"G722", 20},
    {"G7221", 23},
    {"G723", 2},
    {"G726-16", 3},
    {"G726-24", 4},
    {"G726-32", 5},
    {"G726-40", 6},
    {"G728", 7},
    {"G729", 8},
    {"G729A", 22},
    {"GSM", 9},
    {"GSM-EFR", 10},
    {"H263", 13},
    {"H263-1998", 21},
    {"H264", 14},
    {"H265", 24},
    {"iLBC", 16},
    {"JPEG", 12},
    {"L16", 18},
    {"MPA", 19},
    {"opus", 25},
    {"PCMA", 1},
    {"PCMU", 0},
    {"t38", 15},
    {"telephone-event", 11},
    {"XXXXXXXXXXXXXXXXXX", 17},
};

// Callers hold const rows, but std::atomic_ref needs a writable field, so the row's offset is used
// to reach the same field through gRows. row must therefore point into gRows.
int32_t* CodecField(const SdpRtpCodecInfo* row) {
  return &gRows[row - gRows].Codec;
}

// Gives nullptr for a null group, a missing attribute child or one too short to hold the struct,
// so callers have one test for all three.
SDP_S_CODEC_ATTRIB* Attrib(void* group) {
  void* ie = group ? KerIeFindChild(group, SDP_IE_RTP_CODEC_ATTRIB) : nullptr;
  return ie && uint32_t(KerIeHeader(ie)->Len) >= sizeof(SDP_S_CODEC_ATTRIB)
             ? static_cast<SDP_S_CODEC_ATTRIB*>(ie)
             : nullptr;
}

int DefaultCompare(void*, void*) {
  return 0;
}
// Serves as both Negotiate and Merge: without format parameters to weigh, the first group is
// copied and the second ignored.
void* DefaultCopyFirst(SdpBuildSlots* slots, void* a, void*) {
  return SdpCodecCopy(slots, a);
}
void DefaultParseFmtp(void*, const char*, uint32_t) {}
void DefaultWriteFmtp(void*, void*) {}

}  // namespace

const SdpRtpCodecInfo* SdpRtpCodecLookup(int32_t codec) {
  return codec >= 0 && codec < kCodecCount ? &gRows[codec] : nullptr;
}

int32_t SdpRtpCodecId(const SdpRtpCodecInfo* row) {
  return std::atomic_ref<int32_t>(*CodecField(row)).load(std::memory_order_relaxed);
}

const SdpRtpCodecInfo* SdpRtpCodecByName(const char* name) {
  if (!name) return nullptr;
  // Closed range: both lo and hi may still hold the name, and the search fails once they cross.
  int lo = 0, hi = kCodecCount - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = strcasecmp(name, kByName[mid].Name);
    if (c == 0) {
      SdpRtpCodecInfo* row = &gRows[kByName[mid].Row];
      // Annex A is offered as G.729: the row reports G729 from the first lookup by name on.
      if (row == &gRows[SDP_E_RTP_CODEC_G729A])
        std::atomic_ref<int32_t>(row->Codec).store(SDP_E_RTP_CODEC_G729, std::memory_order_relaxed);
      return row;
    }
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return nullptr;
}

// These are the fixed payload numbers of the RTP audio/video profile. 10 and 11 are both L16,
// differing in channel count, which the codec number does not show. Dynamic numbers such as 96
// give -1.
int32_t SdpStaticPayloadCodec(int32_t payloadType) {
  switch (payloadType) {
    case 0:
      return SDP_E_RTP_CODEC_PCMU;
    case 3:
      return SDP_E_RTP_CODEC_GSM_FR;
    case 4:
      return SDP_E_RTP_CODEC_G723;
    case 8:
      return SDP_E_RTP_CODEC_PCMA;
    case 9:
      return SDP_E_RTP_CODEC_G722;
    case 10:
    case 11:
      return SDP_E_RTP_CODEC_L16;
    case 14:
      return SDP_E_RTP_CODEC_MPEG12;
    case 15:
      return SDP_E_RTP_CODEC_G728;
    case 18:
      return SDP_E_RTP_CODEC_G729;
    case 26:
      return SDP_E_RTP_CODEC_JPEG;
    case 34:
      return SDP_E_RTP_CODEC_H263;
    default:
      return -1;
  }
}

void SdpCodecFmtpOpsInitDefault(SdpCodecFmtpOps* ops) {
  ops->Compare = &DefaultCompare;
  ops->Negotiate = &DefaultCopyFirst;
  ops->Merge = &DefaultCopyFirst;
  ops->ParseFmtp = &DefaultParseFmtp;
  ops->WriteFmtp = &DefaultWriteFmtp;
}

const SdpCodecFmtpOps* SdpCodecFmtpOpsGet(int32_t codec) {
  const SdpRtpCodecInfo* row = SdpRtpCodecLookup(codec);
  // An unknown codec gets the default table instead of nullptr, so the callers below use the
  // result without a test.
  return row ? row->GetOps() : DefaultOps();
}

void SdpCodecFmtpOpsSet(int32_t codec, const SdpCodecFmtpOps* ops) {
  // The pointer is stored, not a copy, so the table must stay alive while it is installed. A codec
  // outside the table is ignored.
  if (codec >= 0 && codec < kCodecCount) gPlugins[codec].store(ops, std::memory_order_release);
}

int SdpCodecCompare(void* a, void* b) {
  SDP_S_CODEC_ATTRIB* x = Attrib(a);
  SDP_S_CODEC_ATTRIB* y = Attrib(b);
  // A group without attributes sorts before one that has them; two without compare equal.
  if (!x || !y) return x ? 1 : (y ? -1 : 0);
  if (x->Id != y->Id) return x->Id - y->Id;
  // A rate of 0 or less matches any rate and leaves the decision to the plug-in: 8000 against
  // 16000 gives -8000, but 8000 against 0 goes on to Compare.
  if (x->ClockRate > 0 && y->ClockRate > 0 && x->ClockRate != y->ClockRate)
    return x->ClockRate - y->ClockRate;
  return SdpCodecFmtpOpsGet(x->Id)->Compare(a, b);
}

void* SdpCodecNegotiate(SdpBuildSlots* slots, void* a, void* b) {
  SDP_S_CODEC_ATTRIB* x = Attrib(a);
  SDP_S_CODEC_ATTRIB* y = Attrib(b);
  // Only the codec ids have to agree here; what the rest of the two groups means is left to the
  // plug-in.
  if (!x || !y || x->Id != y->Id) return nullptr;
  return SdpCodecFmtpOpsGet(x->Id)->Negotiate(slots, a, b);
}

void* SdpCodecMatch(SdpBuildSlots* slots, void* a, void* b) {
  SDP_S_CODEC_ATTRIB* x = Attrib(a);
  SDP_S_CODEC_ATTRIB* y = Attrib(b);
  if (!x || !y || x->Id != y->Id) return nullptr;
  const SdpCodecFmtpOps* ops = SdpCodecFmtpOpsGet(x->Id);
  // This is the plug-in's own Compare, not SdpCodecCompare, so clock rates are not compared at
  // this level.
  if (ops->Compare(a, b) != 0) return nullptr;
  return ops->Merge(slots, a, b);
}

void* SdpCodecCopy(SdpBuildSlots* slots, void* a) {
  // The source may live in the message being built, which moves when it grows: copy it first.
  void* source = KerIeDup(a);
  if (!source) return nullptr;
  void* group;
  // With an open container the new group becomes its child and the fields its grandchildren;
  // otherwise the group is added to the message itself.
  if (slots->Container) {
    group = KerMessAddChildIe(slots->Mess, slots->Container, nullptr, SDP_IE_CODEC, 0);
    for (void* c = KerIeFirstChild(source); c; c = KerIeNextChild(source, c)) {
      uint32_t len = uint32_t(KerIeHeader(c)->Len);
      // group goes by address because the message may move as it grows. c stays valid meanwhile,
      // as it points into the separate duplicate.
      void* d = KerMessAddGrandchildIe(slots->Mess, slots->Container, &group, KerIeHeader(c)->Type, len);
      if (len) memcpy(d, c, len);
    }
  } else {
    group = KerMessAddIe(slots->Mess, nullptr, SDP_IE_CODEC, 0);
    for (void* c = KerIeFirstChild(source); c; c = KerIeNextChild(source, c))
      KerMessAddChildIe(slots->Mess, &group, c, KerIeHeader(c)->Type, uint32_t(KerIeHeader(c)->Len));
  }
  // The duplicate belongs to this function. The returned group lies inside the message, so the
  // pointer holds only until the message next grows.
  KerIeFree(source);
  return group;
}

int SdpIeCompare(void* a, void* b) {
  // Total length decides first, so this is a consistent order for telling records apart, not an
  // alphabetical one.
  int32_t la = KerIeHeader(a)->Len, lb = KerIeHeader(b)->Len;
  if (la != lb) return la - lb;
  void* x = KerIeFirstChild(a);
  void* y = KerIeFirstChild(b);
  for (; x && y; x = KerIeNextChild(a, x), y = KerIeNextChild(b, y)) {
    int32_t cx = KerIeHeader(x)->Len, cy = KerIeHeader(y)->Len;
    // Equal lengths are needed before memcmp, which reads cx bytes from both children.
    if (cx != cy) return cx - cy;
    if (int c = memcmp(x, y, size_t(cx))) return c;
  }
  // Every shared child was equal, so the record with a child left over sorts last.
  if (x) return 1;
  if (y) return -1;
  return 0;
}
