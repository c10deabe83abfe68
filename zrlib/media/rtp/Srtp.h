// Secure RTP and RTCP (RFC 3711) for an RTP session: per-direction contexts keyed from an SDP
// "crypto" master key and salt, with the AES counter-mode suites and HMAC-SHA1.
//
// Contract:
// - A session owns four contexts (send RTP, receive RTP, send RTCP, receive RTCP). Each context is
//   keyed once per open (SrtpContextKeyRtp / SrtpContextKeyRtcp); keying derives the session keys,
//   keys the cipher and the HMAC once and installs the context's Protect and Unprotect operations.
//   Until then they are whatever the owner installed (the session's plain operations).
// - Packets are flat buffers holding header and payload. Protect works in place and returns the new
//   packet length (payload encrypted, tag and, for RTCP, the index word appended), or a negative
//   code: the packet must then be dropped and counted as an error. Unprotect works in place, returns
//   0 or a negative code and shortens *length by the trailer.
// - Tags are compared in constant time. A payload above SRTP_PAYLOAD_MAX bytes is never cut: it is
//   refused. A failing cipher step refuses the packet and leaves the cipher in its error state, so
//   every further packet of that context is refused too until it is keyed again.
// - A 32-bit suite appends 4 bytes to RTP and 4 + 4 bytes (index word and tag) to RTCP.
// - No locks: a context belongs to one session and runs in its message context. No allocation per
//   packet.
//
//   SrtpContext tx;
//   SrtpContextInit(&tx);
//   if (SrtpContextKeyRtp(&tx, SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_80, ie, ieLength) != 0) ...
//   SrtpContextSetSource(&tx, ssrc, 0, firstSequence);
//   int32_t n = tx.Protect(&tx, packet, length, capacity, &header);
//   SrtpContextClear(&tx);
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "zrlib/core/kernel/KerStr.h"
#include "zrlib/media/rtp/RtpHeader.h"
#include "zrlib/media/rtp/RtpTypes.h"
#include "zrlib/sec/sec/ApiNetOpenSsl.h"

constexpr int32_t SRTP_PAYLOAD_MAX = 1500;
constexpr int32_t SRTP_KEY_ROOM = 128;
constexpr int32_t SRTP_WINDOW = 128;
constexpr int32_t SRTP_TAG_MAX = 10;

enum : int32_t {
  SRTP_FLAG_RECEIVE_ESTABLISHED = 1,  // the receive state belongs to the current SSRC
  SRTP_FLAG_NOTIFY = 2,               // report SSRC and ROC changes of the send context
};

// Keying results besides 0.
enum : int32_t {
  SRTP_ERROR_SUITE = 11,  // suite not supported, or the HMAC cannot be set up
  SRTP_ERROR_KEY = 12,    // key material missing or not usable
};

// Protect results below 0 (the packet is dropped).
enum : int32_t {
  SRTP_PROTECT_TOO_LONG = -1,  // payload above SRTP_PAYLOAD_MAX, or shorter than an RTCP head
  SRTP_PROTECT_NO_ROOM = -2,   // no room in the buffer for the trailer
  SRTP_PROTECT_CIPHER = -3,    // a cipher or MAC step failed
};

struct SrtpContext;
typedef int32_t (*SrtpProtectOp)(SrtpContext* context, uint8_t* packet, int32_t length, int32_t capacity,
                                 const RtpHeaderInfo* header);
typedef int32_t (*SrtpUnprotectOp)(SrtpContext* context, uint8_t* packet, int32_t* length,
                                   const RtpHeaderInfo* header);
// Called with the send context's new SSRC and ROC when it has SRTP_FLAG_NOTIFY.
typedef void (*SrtpStateReport)(void* user, uint32_t ssrc, uint32_t roc);
// Moves n decrypted payload bytes from the cipher buffer back into the packet (byte-order kernel).
typedef void (*SrtpDecodeKernel)(uint8_t* dst, const uint8_t* src, int32_t n);

struct SrtpContext {
  EVP_MAC_CTX* Hmac;             // HMAC-SHA1, keyed with the authentication key once per keying
  ApiNetOpenSslCipher* Cipher;   // keyed with the session key once; each packet sets its IV
  uint8_t* Output;               // SRTP_PAYLOAD_MAX bytes plus one cipher block
  KerBitSet* Replay;             // bit k: the packet k below the highest accepted one was seen
  SrtpProtectOp Protect;
  SrtpUnprotectOp Unprotect;
  int32_t Flags;
  int32_t CipherId;  // SYM_CIPHER_TYPE AES_128_CTR, AES_192_CTR or AES_256_CTR
  int32_t KeyLength;
  int32_t SaltLength;
  int32_t MkiLength;
  int32_t TagLength;
  int32_t Window;
  uint8_t SessionKey[SRTP_KEY_ROOM];
  uint8_t SessionSalt[SRTP_KEY_ROOM];
  uint8_t AuthKey[SRTP_KEY_ROOM];
  int64_t Ssrc;        // -1 = none
  int64_t RocOrIndex;  // RTP: rollover counter; SRTCP send: next index, receive: highest (-1 none)
  int32_t LastSequence;
  SrtpStateReport Report;
  void* ReportUser;
  SrtpDecodeKernel Decode;     // null: plain copy
  int32_t DecodePayloadType;   // payload type the decode kernel applies to
};

// Master key and salt while a context is keyed.
struct SrtpKeyDeriver {
  ApiNetOpenSslCipher* Cipher;
  uint8_t MasterKey[SRTP_KEY_ROOM];
  int32_t KeyLength;
  uint8_t MasterSalt[SRTP_KEY_ROOM];
  int32_t SaltLength;
};

// Zeroes the context: no keys, no operations, window SRTP_WINDOW, Ssrc -1.
void SrtpContextInit(SrtpContext* context);
// Frees what keying allocated and wipes the keys; the operations stay as they are.
void SrtpContextClear(SrtpContext* context);
// Clears the context and prepares suite's cipher, HMAC and buffers: 0, SRTP_ERROR_SUITE.
int32_t SrtpContextSetup(SrtpContext* context, int32_t suite);
// Keys an RTP or an RTCP context from a key field (SDP_S_RTP_SECURITY_KEY followed by master key
// and master salt, ieLength bytes in all): 0, SRTP_ERROR_SUITE or SRTP_ERROR_KEY.
int32_t SrtpContextKeyRtp(SrtpContext* context, int32_t suite, const void* keyIe, int32_t ieLength);
int32_t SrtpContextKeyRtcp(SrtpContext* context, int32_t suite, const void* keyIe, int32_t ieLength);
// A send context's new own source (ROC and first sequence for RTP; SRTCP restarts at index 0).
void SrtpContextSetSource(SrtpContext* context, uint32_t ssrc, uint32_t roc, int32_t sequence);
void SrtcpContextSetSource(SrtpContext* context, uint32_t ssrc);
// A receive context preset with the sender's SSRC and ROC.
void SrtpContextPreset(SrtpContext* context, uint32_t ssrc, uint32_t roc);
// Reports SSRC and ROC of a send context when it has SRTP_FLAG_NOTIFY and a report callback.
void SrtpReportState(SrtpContext* context);

// Key derivation (RFC 3711 section 4.3, key derivation rate 0).
int32_t SrtpKeyDeriverSet(SrtpKeyDeriver* deriver, const void* keyIe, int32_t ieLength, int32_t cipherId,
                          int32_t keyLength, int32_t saltLength);
int SrtpKeyDerive(SrtpKeyDeriver* deriver, int32_t label, uint8_t* out, int32_t n);
void SrtpKeyDeriverClear(SrtpKeyDeriver* deriver);

// The keyed operations (installed by keying).
int32_t SrtpProtectRtp(SrtpContext* context, uint8_t* packet, int32_t length, int32_t capacity,
                       const RtpHeaderInfo* header);
int32_t SrtpUnprotectRtp(SrtpContext* context, uint8_t* packet, int32_t* length, const RtpHeaderInfo* header);
int32_t SrtcpProtect(SrtpContext* context, uint8_t* packet, int32_t length, int32_t capacity,
                     const RtpHeaderInfo* header);
int32_t SrtcpUnprotect(SrtpContext* context, uint8_t* packet, int32_t* length, const RtpHeaderInfo* header);
