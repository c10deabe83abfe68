// Shared text codecs and record helpers: hexadecimal and base64 (RFC 4648 standard alphabet), the
// ARC4 stream cipher primitives (kept only so that secrets scrambled with it can still be read: no
// new use), the initialisers and status predicates of the SIP message base records, and the SDP codec
// table with its per-codec format-parameter plug-ins.
//
// Everything is reentrant except the two shared SDP tables: the default plug-in table is filled once
// under the kernel's once-initialiser, and the name lookup may rewrite one row's codec (atomically,
// always to the same value).
//
// Calls: zrlib/core/kernel (message fields), zrlib/bus/strm (KerOnceInit), zrlib/net/net (address clearing).
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/siptypes/SipTypes.h"

// ---- hexadecimal ----
uint32_t KerHexEncode(const void* data, uint32_t len, char* out);     // 2 x len lower-case digits
uint32_t KerHexDecode(const char* text, uint32_t len, uint8_t* out);  // bytes up to the first bad pair
int KerHexDigitValue(char c, uint8_t* out);                           // 1, or 0 with out untouched

// ---- base64 ----
uint32_t KerBase64Encode(const void* data, uint32_t len, char* out);  // 4 x ceil(len / 3) characters
// Whole groups of four; stops before the first group holding a character outside the alphabet and
// "="; "=" third gives one byte, fourth two. Fewer than 4 characters give 0.
uint32_t KerBase64Decode(const char* text, uint32_t len, uint8_t* out);

// ---- ARC4 ----
struct SecArc4State {
  uint8_t S[256];
  uint8_t I;
  uint8_t J;
};
static_assert(sizeof(SecArc4State) == 258);
void SecArc4Init(SecArc4State* state, const uint8_t* key, uint32_t keyLen);
void SecArc4Crypt(SecArc4State* state, const uint8_t* in, uint8_t* out, uint32_t n);
void SecArc4Skip(SecArc4State* state, uint32_t n);

// ---- SIP base records ----
void SipHeadBaseInitRequest(SIP_S_MSG_HEAD_BASE* head, int32_t method);
void SipHeadBaseInitResponse(SIP_S_MSG_HEAD_BASE* head, int32_t status);
void SipContactBaseInit(SIP_S_MSG_CONTACT_BASE* contact);
void SipUriBaseInit(SIP_S_MSG_URI_BASE* uri, int32_t scheme);
void SipViaBaseInit(SIP_S_MSG_VIA_BASE* via, int32_t transport);
int SipStatusIsOk(int32_t status);
int SipStatusIsProvisional(int32_t status);
int SipFlagIsSet(int32_t value);
int SipTransportIsReliable(int32_t transport);  // 1 for every transport but UDP (0)

// ---- UTF-8 and UTF-16 ----
// The character at c->ptr: c->len gets its sequence length by the lead byte (1 to 6); 0 valid (the
// NUL byte too), 1 cut short by a NUL, 3 invalid (overlong forms, surrogates, above U+10FFFF).
int KerUtf8CharCheck(KerStrSlice* c);
// srcEnd all-ones: NUL-terminated source. 0 done, 1 source ends inside a surrogate pair, 2 target
// full, 3 an unpaired surrogate (encoded unchanged when lenient). Both pointers stop after the last
// whole character converted.
int Utf16ToUtf8(const char16_t** src, const char16_t* srcEnd, char** dst, char* dstEnd, int lenient);
uint32_t Utf8CharCount(const char* text);  // characters before the NUL or the first bad sequence
// Whole characters while the copy plus the next character stays below size - 1; NUL-terminated.
uint32_t Utf8CopyPrefix(char* out, const char* text, uint32_t size);
// count characters from character first on: bytes copied; 0 (empty) when text is shorter than
// first; -1 cut short or invalid; -2 when the result needs size - 1 bytes or more.
int32_t Utf8Substring(const char* text, uint32_t first, uint32_t count, char* out, uint32_t size);
// Character index of the n-th (n <= 1: first) occurrence of pattern; -1 when there are fewer or an
// invalid sequence comes first.
int32_t Utf8FindNth(const char* text, const char* pattern, int32_t n);

// ---- SDP codecs ----
// A codec group is an SDP_IE_CODEC container whose first child is SDP_IE_RTP_CODEC_ATTRIB.
// Slots of the message being built: the message and its open container (as KerMessAddChildIe).
struct SdpBuildSlots {
  KerMess** Mess;
  void** Container;
};

struct SdpCodecFmtpOps {
  int (*Compare)(void* a, void* b);                            // 0 when compatible
  void* (*Negotiate)(SdpBuildSlots* slots, void* a, void* b);  // new group chosen by offer/answer
  void* (*Merge)(SdpBuildSlots* slots, void* a, void* b);      // new group merging the two
  // The SIP stack's SDP parser building the codec, and the fmtp value after the payload type.
  void (*ParseFmtp)(void* parser, const char* fmtp, uint32_t len);
  // The SDP writer, and the codec group whose "a=fmtp" line (if any) is written.
  void (*WriteFmtp)(void* writer, void* codec);
};

struct SdpRtpCodecInfo {
  int32_t Codec;  // read and written atomically (the name lookup may rewrite it)
  int32_t MediaType;
  const char* Name;
  const SdpCodecFmtpOps* (*GetOps)();
};

const SdpRtpCodecInfo* SdpRtpCodecLookup(int32_t codec);  // rows 0..25, else nullptr
// Case-insensitive; "G729A" reports codec G729 (8) from then on, whichever way its row is found.
const SdpRtpCodecInfo* SdpRtpCodecByName(const char* name);
int32_t SdpRtpCodecId(const SdpRtpCodecInfo* row);  // the row's codec, read atomically
int32_t SdpStaticPayloadCodec(int32_t payloadType);
const SdpCodecFmtpOps* SdpCodecFmtpOpsGet(int32_t codec);
void SdpCodecFmtpOpsInitDefault(SdpCodecFmtpOps* ops);
// Lets the SIP stack's SDP code install the plug-in of G729/G729A, telephone-event, H264, H265 or
// opus (before the first lookup); nullptr restores the default.
void SdpCodecFmtpOpsSet(int32_t codec, const SdpCodecFmtpOps* ops);
int SdpCodecCompare(void* a, void* b);
void* SdpCodecNegotiate(SdpBuildSlots* slots, void* a, void* b);
void* SdpCodecMatch(SdpBuildSlots* slots, void* a, void* b);
void* SdpCodecCopy(SdpBuildSlots* slots, void* a);
int SdpIeCompare(void* a, void* b);
