// The codec plug-ins: "name=value" lists of fmtp lines into parameter records and back, and the
// offer/answer tests of the codecs whose parameters decide compatibility.
#include "zrlib/sip/sdp/SdpCodecFmtp.h"

#include <strings.h>
#include <atomic>
#include <cstring>

#include "zrlib/sip/sdp/SdpParser.h"
#include "zrlib/sip/sdp/SdpWriter.h"
#include "zrlib/core/util/KerText.h"

namespace {

// Turns the parameter text of fmtp lines into fixed records inside a codec group, writes those
// records back as "a=fmtp:" lines, and decides whether two codec groups are compatible. Parsing
// splits the text into name/value pairs, looks names up in per-codec tables and stores numbers by
// field index, so the tables and the record layouts must stay in step. Except for G.729's bit
// mask, -1 marks a parameter that was not given, and writers leave it out. SdpCodecFmtpInstall
// registers one function table per codec, each filled on first request. Negotiate and merge
// functions build their result as a copy of the first group.
struct Pair {
  const char* Name;
  uint32_t NameLen;
  const char* Value;
  uint32_t ValueLen;
};

// Calls f for every "name=value" pair separated by ";" (line breaks and blanks after ";" skipped; a
// pair without "=" is skipped).
template <typename F>
void ForEachPair(const char* s, uint32_t n, F f) {
  // The slices handed to f point into s and are not NUL-terminated, so callers must use the
  // lengths. Only the first "=" splits a pair: "a=b=c" gives name "a" and value "b=c". With
  // "stereo=1; cbr=0" the blank after ";" is dropped and the second name is "cbr". Blanks before
  // the very first name, or around "=", stay part of the slices.
  uint32_t i = 0;
  while (i < n) {
    uint32_t start = i;
    while (i < n && s[i] != ';') ++i;
    uint32_t end = i;
    uint32_t eq = start;
    while (eq < end && s[eq] != '=') ++eq;
    if (eq < end) f(Pair{s + start, eq - start, s + eq + 1, end - eq - 1});
    if (i < n) ++i;
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  }
}

// Accepts digits only: an empty value, a sign, a blank or a letter outside the base fails, and
// *out is then left untouched. Hex letters count only with base 16.
bool ParseU32(const char* s, uint32_t n, uint64_t base, uint32_t* out) {
  if (n == 0) return false;
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * base + uint64_t(d);
    // Testing after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is. "4294967295" passes, while "4294967296"
    // fails at its last digit.
    if (v > 0xffffffffull) return false;
  }
  *out = uint32_t(v);
  return true;
}

// The length test comes first because the name in the pair has no terminator; it also stops
// "max-br" from matching a longer name that begins the same way. Case is ignored.
bool NameIs(const Pair& p, const char* name) {
  return strlen(name) == p.NameLen && strncasecmp(p.Name, name, p.NameLen) == 0;
}

// A table of numeric parameters: name and the index of the i32 field in its record.
struct Param {
  const char* Name;
  int Field;
};

// Returns whether the name is in the table, not whether the value was usable. A known name with a
// bad value therefore still returns true, and the caller does not go on to try it as another kind
// of parameter. When a name is repeated, the last usable value wins.
template <size_t N>
bool SetNumeric(const Param (&table)[N], const Pair& p, int32_t* fields, uint64_t base = 10) {
  for (const Param& row : table) {
    if (!NameIs(p, row.Name)) continue;
    uint32_t v;
    // A value that does not fit the field leaves it as it was.
    if (ParseU32(p.Value, p.ValueLen, base, &v) && v <= 0x7fffffffu) fields[row.Field] = int32_t(v);
    return true;
  }
  return false;
}

// Finds the first child with this id and returns it only if it is at least size bytes long, so
// callers can cast the result to the record type. A null group, an absent child and a short child
// all give null, which callers treat as "no parameters known".
void* Child(void* group, int32_t id, uint32_t size) {
  void* ie = group ? KerIeFindChild(group, id) : nullptr;
  return ie && uint32_t(KerIeHeader(ie)->Len) >= size ? ie : nullptr;
}

// Appends a child to a group just made by SdpCodecCopy in the slots' message.
void* AddToCopy(SdpBuildSlots* slots, void** group, int32_t id, const void* data, uint32_t len) {
  void* ie;
  // With a container the group lies one level deeper, so the new element is a grandchild. That
  // call takes only a length, hence the separate memcpy, while the plain child call takes the data
  // itself. The group is passed by address, and callers go on with their updated variable.
  if (slots->Container) {
    ie = KerMessAddGrandchildIe(slots->Mess, slots->Container, group, id, len);
    if (data && len) memcpy(ie, data, len);
  } else {
    ie = KerMessAddChildIe(slots->Mess, group, data, id, len);
  }
  return ie;
}

// Writes the line up to the payload type, without a blank after it; WriteParam supplies the blank
// before the first parameter. Without a codec attribute record the payload type is written as 0.
void FmtpBegin(SdpWriter* w, void* codec) {
  SDP_S_CODEC_ATTRIB* a =
      static_cast<SDP_S_CODEC_ATTRIB*>(Child(codec, SDP_IE_RTP_CODEC_ATTRIB, sizeof(SDP_S_CODEC_ATTRIB)));
  SdpWriterText(w, "a=fmtp:");
  SdpWriterUint(w, uint64_t(a ? a->PayloadType : 0));
}

// One flag shared across a whole line gives the separators: a blank before the first parameter,
// ";" before later ones, as in "a=fmtp:97 stereo=1;cbr=0". The caller starts it as true and writes
// the value after this returns.
void WriteParam(SdpWriter* w, bool* first, const char* name) {
  SdpWriterChar(w, *first ? ' ' : ';');
  *first = false;
  SdpWriterText(w, name);
  SdpWriterChar(w, '=');
}

void WriteNumeric(SdpWriter* w, bool* first, const char* name, int32_t v) {
  WriteParam(w, first, name);
  // The step through uint32_t prevents sign extension to 64 bits: -2 would come out as 4294967294,
  // not as a 20-digit number.
  SdpWriterUint(w, uint64_t(uint32_t(v)));
}

// Tests the n consecutive int32 fields starting at f. Writers use it to avoid emitting an fmtp
// line with no parameters; a field holding 0 counts as set.
bool AllUnset(const int32_t* f, int n) {
  for (int i = 0; i < n; ++i)
    if (f[i] != -1) return false;
  return true;
}

// ---- G.729 ----

void G729Parse(void* parser, const char* s, uint32_t n) {
  auto* p = static_cast<SdpParser*>(parser);
  SDP_S_RTP_G729_ATTRIB rec;
  SdpG729AttribInit(&rec);
  ForEachPair(s, n, [&](const Pair& pair) {
    // Exact comparison on purpose: "annexb" and its values are matched as written.
    if (pair.NameLen != 6 || memcmp(pair.Name, "annexb", 6) != 0) return;
    if (pair.ValueLen == 3 && memcmp(pair.Value, "yes", 3) == 0)
      rec.Capability |= SDP_B_RTP_CODEC_G729_CAPABILITY_B;
    if (pair.ValueLen == 2 && memcmp(pair.Value, "no", 2) == 0)
      rec.Capability |= SDP_B_RTP_CODEC_G729_CAPABILITY_B_DENY;
  });
  // The record is added even when no annexb pair was found; its Capability is then 0, which
  // G729Write turns into no line at all.
  SdpParserCodecAddIe(p, SDP_IE_RTP_G729_ATTRIB, &rec, sizeof rec);
}

void G729Write(void* writer, void* codec) {
  auto* rec = static_cast<SDP_S_RTP_G729_ATTRIB*>(
      Child(codec, SDP_IE_RTP_G729_ATTRIB, sizeof(SDP_S_RTP_G729_ATTRIB)));
  if (!rec || rec->Capability == 0) return;
  auto* w = static_cast<SdpWriter*>(writer);
  FmtpBegin(w, codec);
  SdpWriterChar(w, ' ');
  if (rec->Capability & SDP_B_RTP_CODEC_G729_CAPABILITY_B)
    SdpWriterText(w, "annexb=yes");
  else if (rec->Capability & SDP_B_RTP_CODEC_G729_CAPABILITY_B_DENY)
    SdpWriterText(w, "annexb=no");
  SdpWriterText(w, "\r\n");
}

// A missing or short record reads as 0, so SdpG729Combine can OR both sides without testing for
// null.
uint32_t G729Capability(void* group) {
  auto* rec = static_cast<SDP_S_RTP_G729_ATTRIB*>(
      Child(group, SDP_IE_RTP_G729_ATTRIB, sizeof(SDP_S_RTP_G729_ATTRIB)));
  return rec ? rec->Capability : 0;
}

// ---- Opus ----

const Param kOpus[] = {{"maxplaybackrate", 0},   {"sprop-maxcapturerate", 1},
                       {"maxaveragebitrate", 2}, {"stereo", 3},
                       {"sprop-stereo", 4},      {"cbr", 5},
                       {"useinbandfec", 6},      {"usedtx", 7}};

// The address of the first field serves as the base of an int32 array, so the indexes 0 to 7 in
// kOpus must follow the declaration order of the record. Unknown names are ignored, and fields not
// named in the text stay -1.
void OpusParse(void* parser, const char* s, uint32_t n) {
  SDP_S_RTP_OPUS_ATTRIB rec;
  SdpOpusAttribInit(&rec);
  ForEachPair(s, n, [&](const Pair& pair) { SetNumeric(kOpus, pair, &rec.MaxPlaybackRate); });
  SdpParserCodecAddIe(static_cast<SdpParser*>(parser), SDP_IE_RTP_OPUS_ATTRIB, &rec, sizeof rec);
}

void OpusWrite(void* writer, void* codec) {
  auto* w = static_cast<SdpWriter*>(writer);
  bool any = false;
  // A first pass looks for at least one set parameter, because once FmtpBegin has written the
  // line's start it cannot be taken back.
  for (void* c = KerIeFindChild(codec, SDP_IE_RTP_OPUS_ATTRIB); c;
       c = KerIeFindNextChild(codec, c, SDP_IE_RTP_OPUS_ATTRIB))
    if (uint32_t(KerIeHeader(c)->Len) >= sizeof(SDP_S_RTP_OPUS_ATTRIB) &&
        !AllUnset(&static_cast<SDP_S_RTP_OPUS_ATTRIB*>(c)->MaxPlaybackRate, 8))
      any = true;
  if (!any) return;
  FmtpBegin(w, codec);
  bool first = true;
  // A group may hold several Opus records. Their set parameters go into one line, sharing the same
  // separator flag, and records too short to read are passed over.
  for (void* c = KerIeFindChild(codec, SDP_IE_RTP_OPUS_ATTRIB); c;
       c = KerIeFindNextChild(codec, c, SDP_IE_RTP_OPUS_ATTRIB)) {
    if (uint32_t(KerIeHeader(c)->Len) < sizeof(SDP_S_RTP_OPUS_ATTRIB)) continue;
    const int32_t* f = &static_cast<SDP_S_RTP_OPUS_ATTRIB*>(c)->MaxPlaybackRate;
    for (const Param& row : kOpus)
      if (f[row.Field] != -1) WriteNumeric(w, &first, row.Name, f[row.Field]);
  }
  SdpWriterText(w, "\r\n");
}

// ---- H.264 ----

// Field indexes of SDP_S_RTP_H264_ATTRIB in the order the parameters are written.
const Param kH264[] = {{"profile-level-id", 0},
                       {"packetization-mode", 1},
                       {"level-asymmetry-allowed", 2},
                       {"max-fs", 4},
                       {"max-br", 7},
                       {"max-dpb", 6},
                       {"max-cpb", 5},
                       {"max-mbps", 3}};

// Adds one record per call, holding -1 for whatever the text did not give.
void H264Parse(void* parser, const char* s, uint32_t n) {
  SDP_S_RTP_H264_ATTRIB rec;
  SdpH264AttribInit(&rec);
  int32_t* f = &rec.ProfileLevelId;
  ForEachPair(s, n, [&](const Pair& pair) {
    // This value is hexadecimal, so it is taken before the table, whose lookup reads decimal:
    // "42e01f" becomes 0x42e01f here but would be rejected at the "e" there. Returning at once
    // keeps a purely numeric one such as "640028" from being read again as decimal.
    if (NameIs(pair, "profile-level-id")) {
      uint32_t v;
      if (ParseU32(pair.Value, pair.ValueLen, 16, &v) && v <= 0x7fffffffu) f[0] = int32_t(v);
      return;
    }
    SetNumeric(kH264, pair, f);
  });
  SdpParserCodecAddIe(static_cast<SdpParser*>(parser), SDP_IE_RTP_H264_ATTRIB, &rec, sizeof rec);
}

void H264Write(void* writer, void* codec) {
  auto* rec = static_cast<SDP_S_RTP_H264_ATTRIB*>(
      Child(codec, SDP_IE_RTP_H264_ATTRIB, sizeof(SDP_S_RTP_H264_ATTRIB)));
  if (!rec || AllUnset(&rec->ProfileLevelId, 8)) return;
  auto* w = static_cast<SdpWriter*>(writer);
  FmtpBegin(w, codec);
  bool first = true;
  const int32_t* f = &rec->ProfileLevelId;
  for (const Param& row : kH264) {
    if (f[row.Field] == -1) continue;
    // The digits come out lowest first into tmp, are padded to the six the parameter needs, and
    // are then reversed into buf. For example 0x1f yields "f1", then "f10000", then "00001f". A
    // 32-bit value has at most eight hex digits, so tmp cannot overflow, and do/while gives zero a
    // digit too.
    if (row.Field == 0) {
      WriteParam(w, &first, row.Name);
      static const char kHex[] = "0123456789abcdef";
      char buf[9];
      uint32_t v = uint32_t(f[0]), len = 0;
      char tmp[8];
      do {
        tmp[len++] = kHex[v & 15];
        v >>= 4;
      } while (v);
      while (len < 6) tmp[len++] = '0';
      for (uint32_t i = 0; i < len; ++i) buf[i] = tmp[len - 1 - i];
      SdpWriterBytes(w, buf, len);
    } else {
      WriteNumeric(w, &first, row.Name, f[row.Field]);
    }
  }
  SdpWriterText(w, "\r\n");
}

SDP_S_RTP_H264_ATTRIB* H264Rec(void* g) {
  return static_cast<SDP_S_RTP_H264_ATTRIB*>(Child(g, SDP_IE_RTP_H264_ATTRIB, sizeof(SDP_S_RTP_H264_ATTRIB)));
}

// Compares only bits 16 to 23, the profile_idc byte; constraint flags and level do not matter.
// 0x42e01f and 0x42c01e agree on 0x42, while 0x64001f differs from both. If either side has no
// record or no profile-level-id, the answer is false, so an unknown profile never rules out a
// match.
bool H264ProfilesDiffer(void* a, void* b) {
  SDP_S_RTP_H264_ATTRIB *x = H264Rec(a), *y = H264Rec(b);
  return x && y && x->ProfileLevelId != -1 && y->ProfileLevelId != -1 &&
         ((x->ProfileLevelId >> 16) & 0xff) != ((y->ProfileLevelId >> 16) & 0xff);
}

// ---- H.265 ----

const Param kH265[] = {{"profile-space", 0},
                       {"profile-id", 1},
                       {"tier-flag", 2},
                       {"level-id", 3},
                       {"tx-mode", 4},
                       {"max-recv-level-id", 5},
                       {"sprop-max-don-diff", 6},
                       {"sprop-depack-buf-nalus", 7},
                       {"sprop-depack-buf-bytes", 8},
                       {"depack-buf-cap", 9},
                       {"sprop-segmentation-id", 10},
                       {"max-br", 11},
                       {"max-cpb", 12},
                       {"max-dpb", 13},
                       {"max-lsr", 14},
                       {"max-lps", 15},
                       {"max-tr", 16},
                       {"max-tc", 17},
                       {"max-fps", 18},
                       {"sprop-sub-layer-id", 19},
                       {"recv-sub-layer-id", 20}};

// The position in this array is the number stored in the tx-mode field, so reordering it changes
// the meaning of stored records. The parser and writer both rely on there being three entries.
const char* const kTxModes[] = {"SRST", "MRST", "MRMT"};

struct TextParam {
  const char* Name;
  int32_t Ie;
};
// These parameters are kept as text, each in an element of its own beside the numeric record. The
// parser maps name to element id and the writer maps the id back to the name.
const TextParam kH265Texts[] = {
    {"interop-constraints", SDP_IE_RTP_H265_INTEROP_CONSTRAINTS},
    {"profile-compatibility-indicator", SDP_IE_RTP_H265_PROFILE_COMPATIBILITY_INDICATOR},
    {"sprop-spatial-segmentation-idc", SDP_IE_RTP_H265_SPROP_SPATIAL_SEGMENTATION_IDC},
    {"sprop-vps", SDP_IE_RTP_H265_SPROP_VPS},
    {"sprop-sps", SDP_IE_RTP_H265_SPROP_SPS},
    {"sprop-pps", SDP_IE_RTP_H265_SPROP_PPS},
    {"dec-parallel-cap", SDP_IE_RTP_H265_DEC_PARALLEL_CAP},
    {"include-dph", SDP_IE_RTP_H265_INCLUDE_DPH}};

// Reserves n + 1 bytes and fills them here, because the source slice has no terminator. An empty
// value is stored as a lone NUL; if the element cannot be added, the parameter is dropped.
void AddText(SdpParser* p, int32_t ie, const char* s, uint32_t n) {
  char* d = static_cast<char*>(SdpParserCodecAddIe(p, ie, nullptr, n + 1));
  if (!d) return;
  memcpy(d, s, n);
  d[n] = 0;
}

void H265Parse(void* parser, const char* s, uint32_t n) {
  auto* p = static_cast<SdpParser*>(parser);
  SDP_S_RTP_H265_ATTRIB rec;
  SdpH265AttribInit(&rec);
  // Appending the still unset record before the texts puts it ahead of them in the group.
  // H265Write follows child order, so the numeric parameters then come first in the line.
  if (!SdpParserCodecAddIe(p, SDP_IE_RTP_H265_ATTRIB, &rec, sizeof rec)) return;
  int32_t* f = &rec.ProfileSpace;
  uint32_t i = 0;
  // ForEachPair is not used here because it would cut a dec-parallel-cap value at a ";" inside its
  // braces.
  while (i < n) {
    uint32_t start = i;
    while (i < n && s[i] != ';' && s[i] != '=') ++i;
    if (i >= n || s[i] == ';') {  // no "=": skipped
      if (i < n) ++i;
    } else {
      Pair pair{s + start, i - start, s + i + 1, 0};
      ++i;
      bool done = false;
      if (NameIs(pair, "dec-parallel-cap")) {
        // The value is the text between "{" and "}"; it may hold ";" and "=".
        uint32_t open = i;
        while (open < n && s[open] != '{' && s[open] != ';') ++open;
        // For "dec-parallel-cap={w:8;max-lsr=1};max-br=5" the stored text is "w:8;max-lsr=1", and
        // scanning resumes at "}", so max-br is the next pair. Without a closing brace the text
        // runs to the end of the input. Without an opening brace before the next ";" done stays
        // false and the parameter is ignored.
        if (open < n && s[open] == '{') {
          uint32_t close = open + 1;
          while (close < n && s[close] != '}') ++close;
          AddText(p, SDP_IE_RTP_H265_DEC_PARALLEL_CAP, s + open + 1, close - open - 1);
          i = close;
          done = true;
        }
      }
      uint32_t vstart = i;
      while (i < n && s[i] != ';') ++i;
      if (!done) {
        pair.Value = s + vstart;
        pair.ValueLen = i - vstart;
        if (NameIs(pair, "tx-mode")) {
          // Resetting first means an unknown mode leaves the field unset, even if an earlier
          // tx-mode in the same text was valid.
          f[4] = -1;
          for (int32_t m = 0; m < 3; ++m)
            if (pair.ValueLen == 4 && strncasecmp(pair.Value, kTxModes[m], 4) == 0) f[4] = m;
        } else if (!SetNumeric(kH265, pair, f)) {
          for (const TextParam& t : kH265Texts)
            if (t.Ie != SDP_IE_RTP_H265_DEC_PARALLEL_CAP && NameIs(pair, t.Name))
              AddText(p, t.Ie, pair.Value, pair.ValueLen);
        }
      }
      if (i < n) ++i;
    }
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  }
  // The record was appended first; its values are filled in now that the texts are in place.
  void* group = SdpParserCodecGroup(p);
  // The record is looked up again instead of keeping the pointer from the first append, since
  // adding the texts can move the message. A codec with several fmtp lines can hold several
  // records, and the last one belongs to this call.
  void* last = nullptr;
  for (void* c = KerIeFindChild(group, SDP_IE_RTP_H265_ATTRIB); c;
       c = KerIeFindNextChild(group, c, SDP_IE_RTP_H265_ATTRIB))
    last = c;
  if (last) memcpy(last, &rec, sizeof rec);
}

void H265Write(void* writer, void* codec) {
  auto* w = static_cast<SdpWriter*>(writer);
  FmtpBegin(w, codec);
  bool first = true;
  // Walks the children in stored order, so numeric records and texts share one separator flag and
  // form a single line.
  for (void* c = KerIeFirstChild(codec); c; c = KerIeNextChild(codec, c)) {
    int32_t id = KerIeHeader(c)->Type;
    uint32_t len = uint32_t(KerIeHeader(c)->Len);
    if (id == SDP_IE_RTP_H265_ATTRIB && len >= sizeof(SDP_S_RTP_H265_ATTRIB)) {
      const int32_t* f = &static_cast<SDP_S_RTP_H265_ATTRIB*>(c)->ProfileSpace;
      for (const Param& row : kH265) {
        int32_t v = f[row.Field];
        if (v == -1) continue;
        if (row.Field == 4) {
          // The stored number indexes kTxModes, so anything outside 0 to 2 is skipped rather than
          // read past the array.
          if (v < 0 || v > 2) continue;
          WriteParam(w, &first, row.Name);
          SdpWriterText(w, kTxModes[v]);
        } else {
          WriteNumeric(w, &first, row.Name, v);
        }
      }
      continue;
    }
    for (const TextParam& t : kH265Texts) {
      if (t.Ie != id || len == 0) continue;
      const char* text = static_cast<const char*>(c);
      // The element's length bounds the search for the terminator, so text that fills its element
      // without a NUL is still read within bounds.
      uint32_t n = uint32_t(strnlen(text, len));
      WriteParam(w, &first, t.Name);
      // The parser stored this text without its braces, so they are put back here; parsing the
      // written line gives the same text again.
      if (id == SDP_IE_RTP_H265_DEC_PARALLEL_CAP) SdpWriterChar(w, '{');
      SdpWriterBytes(w, text, n);
      if (id == SDP_IE_RTP_H265_DEC_PARALLEL_CAP) SdpWriterChar(w, '}');
    }
  }
  SdpWriterText(w, "\r\n");
}

SDP_S_RTP_H265_ATTRIB* H265Rec(void* g) {
  return static_cast<SDP_S_RTP_H265_ATTRIB*>(Child(g, SDP_IE_RTP_H265_ATTRIB, sizeof(SDP_S_RTP_H265_ATTRIB)));
}

// Only the profile ids are compared. As with H.264, a missing record or an unset id on either side
// counts as no difference.
bool H265ProfilesDiffer(void* a, void* b) {
  SDP_S_RTP_H265_ATTRIB *x = H265Rec(a), *y = H265Rec(b);
  return x && y && x->ProfileId != -1 && y->ProfileId != -1 && x->ProfileId != y->ProfileId;
}

// The telephone-event merge: it gives no merged group, whatever the two inputs hold.
void* NullMerge(SdpBuildSlots*, void*, void*) {
  return nullptr;
}

// ---- tables ----

SdpCodecFmtpOps gG729, gTelephoneEvent, gOpus, gH264, gH265;
// Each table has its own once flag, separate from gInstalled. Install runs under gInstalled and
// calls the getters, which then initialize under different flags instead of re-entering the one in
// progress.
std::atomic<uint32_t> gG729Ready{0}, gTelephoneEventReady{0}, gOpusReady{0}, gH264Ready{0}, gH265Ready{0},
    gInstalled{0};

// As in the other fill functions, the defaults must be set first, because the assignments after
// them replace single entries. One function serves both Negotiate and Merge, since combining the
// capability bits is the same in either case.
void FillG729(void* t) {
  auto* ops = static_cast<SdpCodecFmtpOps*>(t);
  SdpCodecFmtpOpsInitDefault(ops);
  ops->Compare = &SdpG729Compare;
  ops->Negotiate = ops->Merge = &SdpG729Combine;
  ops->ParseFmtp = &G729Parse;
  ops->WriteFmtp = &G729Write;
}
void FillTelephoneEvent(void* t) {
  auto* ops = static_cast<SdpCodecFmtpOps*>(t);
  SdpCodecFmtpOpsInitDefault(ops);
  ops->Merge = &NullMerge;
}
// Only parsing and writing are replaced; comparing, negotiating and merging stay with the
// defaults, so Opus parameters get no compatibility test of their own here.
void FillOpus(void* t) {
  auto* ops = static_cast<SdpCodecFmtpOps*>(t);
  SdpCodecFmtpOpsInitDefault(ops);
  ops->ParseFmtp = &OpusParse;
  ops->WriteFmtp = &OpusWrite;
}
void FillH264(void* t) {
  auto* ops = static_cast<SdpCodecFmtpOps*>(t);
  SdpCodecFmtpOpsInitDefault(ops);
  ops->Compare = &SdpH264Compare;
  ops->Negotiate = &SdpH264Negotiate;
  ops->Merge = &SdpH264Merge;
  ops->ParseFmtp = &H264Parse;
  ops->WriteFmtp = &H264Write;
}
void FillH265(void* t) {
  auto* ops = static_cast<SdpCodecFmtpOps*>(t);
  SdpCodecFmtpOpsInitDefault(ops);
  ops->Compare = &SdpH265Compare;
  ops->Negotiate = &SdpH265Negotiate;
  ops->Merge = &SdpH265Merge;
  ops->ParseFmtp = &H265Parse;
  ops->WriteFmtp = &H265Write;
}

// G.729 and G.729A share one table. The getters fill each table before its address is registered,
// and the tables are globals, so the registered pointers stay valid.
void Install(void*) {
  SdpCodecFmtpOpsSet(SDP_E_RTP_CODEC_G729, SdpG729OpsGet());
  SdpCodecFmtpOpsSet(SDP_E_RTP_CODEC_G729A, SdpG729OpsGet());
  SdpCodecFmtpOpsSet(SDP_E_RTP_CODEC_TELEPHONE_EVENT, SdpTelephoneEventOpsGet());
  SdpCodecFmtpOpsSet(SDP_E_RTP_CODEC_OPUS, SdpOpusOpsGet());
  SdpCodecFmtpOpsSet(SDP_E_RTP_CODEC_H264, SdpH264OpsGet());
  SdpCodecFmtpOpsSet(SDP_E_RTP_CODEC_H265, SdpH265OpsGet());
}

}  // namespace

// Can be called repeatedly; the once flag keeps the registration from being repeated.
void SdpCodecFmtpInstall() {
  KerOnceInit(&gInstalled, &Install, nullptr);
}

const SdpCodecFmtpOps* SdpG729OpsGet() {
  KerOnceInit(&gG729Ready, &FillG729, &gG729);
  return &gG729;
}
const SdpCodecFmtpOps* SdpTelephoneEventOpsGet() {
  KerOnceInit(&gTelephoneEventReady, &FillTelephoneEvent, &gTelephoneEvent);
  return &gTelephoneEvent;
}
const SdpCodecFmtpOps* SdpOpusOpsGet() {
  KerOnceInit(&gOpusReady, &FillOpus, &gOpus);
  return &gOpus;
}
const SdpCodecFmtpOps* SdpH264OpsGet() {
  KerOnceInit(&gH264Ready, &FillH264, &gH264);
  return &gH264;
}
const SdpCodecFmtpOps* SdpH265OpsGet() {
  KerOnceInit(&gH265Ready, &FillH265, &gH265);
  return &gH265;
}

// Capability is a bit mask, so 0 means nothing stated, unlike the -1 used in the other records.
void SdpG729AttribInit(SDP_S_RTP_G729_ATTRIB* a) {
  a->Capability = 0;
}
void SdpOpusAttribInit(SDP_S_RTP_OPUS_ATTRIB* a) {
  // Filling every byte with 0xff makes each int32 field -1. Zero cannot mark an unset field,
  // because "stereo=0" is a real value that must be written back.
  memset(a, 0xff, sizeof *a);
}
void SdpH264AttribInit(SDP_S_RTP_H264_ATTRIB* a) {
  memset(a, 0xff, sizeof *a);
}
void SdpH265AttribInit(SDP_S_RTP_H265_ATTRIB* a) {
  memset(a, 0xff, sizeof *a);
}

// Returns -1 when a denies an annex that b has, tested for A and then for B, and otherwise 0. A
// record missing on either side also gives 0.
int SdpG729Compare(void* a, void* b) {
  auto* x =
      static_cast<SDP_S_RTP_G729_ATTRIB*>(Child(a, SDP_IE_RTP_G729_ATTRIB, sizeof(SDP_S_RTP_G729_ATTRIB)));
  auto* y =
      static_cast<SDP_S_RTP_G729_ATTRIB*>(Child(b, SDP_IE_RTP_G729_ATTRIB, sizeof(SDP_S_RTP_G729_ATTRIB)));
  if (!x || !y) return 0;
  if ((x->Capability & SDP_B_RTP_CODEC_G729_CAPABILITY_A_DENY) &&
      (y->Capability & SDP_B_RTP_CODEC_G729_CAPABILITY_A))
    return -1;
  if ((x->Capability & SDP_B_RTP_CODEC_G729_CAPABILITY_B_DENY) &&
      (y->Capability & SDP_B_RTP_CODEC_G729_CAPABILITY_B))
    return -1;
  return 0;
}

void* SdpG729Combine(SdpBuildSlots* slots, void* a, void* b) {
  // Read both before the copy: either may live in the message that grows.
  uint32_t f = G729Capability(a) | G729Capability(b);
  void* group = SdpCodecCopy(slots, a);
  if (!group) return nullptr;
  auto* rec = static_cast<SDP_S_RTP_G729_ATTRIB*>(
      Child(group, SDP_IE_RTP_G729_ATTRIB, sizeof(SDP_S_RTP_G729_ATTRIB)));
  // The copied group may have had no G.729 record, for example when the codec came without an fmtp
  // line, so one is added to hold the result.
  if (!rec) {
    SDP_S_RTP_G729_ATTRIB init{0};
    rec = static_cast<SDP_S_RTP_G729_ATTRIB*>(
        AddToCopy(slots, &group, SDP_IE_RTP_G729_ATTRIB, &init, sizeof init));
  }
  // For each annex a denial from either side wins over support. With "annexb=yes" on one side and
  // "annexb=no" on the other, f holds both B bits and only the denial is kept, so the result never
  // carries both bits for one annex.
  uint32_t r = 0;
  if (f & SDP_B_RTP_CODEC_G729_CAPABILITY_A_DENY)
    r |= SDP_B_RTP_CODEC_G729_CAPABILITY_A_DENY;
  else if (f & SDP_B_RTP_CODEC_G729_CAPABILITY_A)
    r |= SDP_B_RTP_CODEC_G729_CAPABILITY_A;
  if (f & SDP_B_RTP_CODEC_G729_CAPABILITY_B_DENY)
    r |= SDP_B_RTP_CODEC_G729_CAPABILITY_B_DENY;
  else if (f & SDP_B_RTP_CODEC_G729_CAPABILITY_B)
    r |= SDP_B_RTP_CODEC_G729_CAPABILITY_B;
  rec->Capability = r;
  return group;
}

// Zero means compatible. Packetization modes are compared first, but only when both are set: 1
// against 0 gives 1. Next come the profile bytes, where 0x64 against 0x42 gives 34. Without a
// record on both sides the result is 0.
int SdpH264Compare(void* a, void* b) {
  SDP_S_RTP_H264_ATTRIB *x = H264Rec(a), *y = H264Rec(b);
  if (!x || !y) return 0;
  if (x->PacketizationMode != -1 && y->PacketizationMode != -1 &&
      x->PacketizationMode != y->PacketizationMode)
    return x->PacketizationMode - y->PacketizationMode;
  if (H264ProfilesDiffer(a, b))
    return ((x->ProfileLevelId >> 16) & 0xff) - ((y->ProfileLevelId >> 16) & 0xff);
  return 0;
}

// Different profiles give null, meaning no common codec. Otherwise the result is a copy of a; b
// only takes part in the profile test, and packetization modes are not looked at.
void* SdpH264Negotiate(SdpBuildSlots* slots, void* a, void* b) {
  if (H264ProfilesDiffer(a, b)) return nullptr;
  return SdpCodecCopy(slots, a);
}

void* SdpH264Merge(SdpBuildSlots* slots, void* a, void* b) {
  if (H264ProfilesDiffer(a, b)) return nullptr;
  // Noted before the copy, while a is still known to be readable: building the copy can grow the
  // message a lives in.
  bool had = H264Rec(a) != nullptr;
  void* group = SdpCodecCopy(slots, a);
  // When a had no record the merged group gets one with every field unset, so a merged H.264 group
  // carries a record either way; H264Write still emits no line for it.
  if (group && !had) {
    SDP_S_RTP_H264_ATTRIB rec;
    SdpH264AttribInit(&rec);
    AddToCopy(slots, &group, SDP_IE_RTP_H264_ATTRIB, &rec, sizeof rec);
  }
  return group;
}

int SdpH265Compare(void* a, void* b) {
  SDP_S_RTP_H265_ATTRIB *x = H265Rec(a), *y = H265Rec(b);
  if (!x || !y) return 0;
  // H265ProfilesDiffer is true only when both ids are set, so the difference is never taken with a
  // -1 placeholder. Profile 1 against 2 gives -1; equal or unknown ids give 0.
  return H265ProfilesDiffer(a, b) ? x->ProfileId - y->ProfileId : 0;
}

void* SdpH265Negotiate(SdpBuildSlots* slots, void* a, void* b) {
  if (H265ProfilesDiffer(a, b)) return nullptr;
  return SdpCodecCopy(slots, a);
}

// Works like the H.264 merge: null for different profile ids, otherwise a copy of a, with an unset
// record added if a had none. Parameters found only in b are not carried over.
void* SdpH265Merge(SdpBuildSlots* slots, void* a, void* b) {
  if (H265ProfilesDiffer(a, b)) return nullptr;
  bool had = H265Rec(a) != nullptr;
  void* group = SdpCodecCopy(slots, a);
  if (group && !had) {
    SDP_S_RTP_H265_ATTRIB rec;
    SdpH265AttribInit(&rec);
    AddToCopy(slots, &group, SDP_IE_RTP_H265_ATTRIB, &rec, sizeof rec);
  }
  return group;
}
