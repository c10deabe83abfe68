// SRTP key material for SDES (RFC 4568): fresh master keys and salts for a crypto suite, the small
// operations on SDP_S_RTP_SECURITY_KEY fields and on the fixed-size key store, and the conversion of
// a CDRI3 failure into an application result.
//
// Key material comes from OpenSSL's RAND_bytes. When the generator fails, nothing is reported as
// written (0 bytes): callers treat 0 as "no keys" and fail the medium rather than send weak keys.
// Stores and key buffers are wiped when cleared.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/sip/sdp/SdpTypes.h"
#include "zrlib/bus/strm/StrmTypes.h"
#include "zrlib/core/util/KerUtil.h"

uint32_t SdpCryptoKeySize(int32_t suite);  // master key bytes: 16, 24, 32, or 0 for other suites
uint32_t SdpCryptoRandomKey(int32_t suite, uint8_t* buffer, uint32_t room);
void SdpSecurityKeyAttribInit(SDP_S_RTP_SECURITY_KEY_ATTRIB* a);
// key points at room value bytes after its 16-byte attributes.
uint32_t SdpSecurityKeyGenerate(SDP_S_RTP_SECURITY_KEY* key, int32_t suite, uint32_t room);
uint32_t SdpSecurityKeyValueLength(const void* keyIe);
int SdpSecurityKeyCompare(const void* a, uint32_t lenA, const void* b, uint32_t lenB);
int SdpSecurityAttribCompare(const SDP_S_RTP_SECURITY_ATTRIB* a, const SDP_S_RTP_SECURITY_ATTRIB* b);
void SdpSecurityAttribInit(SDP_S_RTP_SECURITY_ATTRIB* a, int32_t tag, int32_t suite);

uint32_t SdpKeyStoreGenerate(SDP_S_RTP_SECURITY_KEY_STORE* store, int32_t suite);
void SdpKeyStoreClear(SDP_S_RTP_SECURITY_KEY_STORE* store);
void SdpKeyStoreSet(SDP_S_RTP_SECURITY_KEY_STORE* store, const void* keyIe, uint32_t valueLength);
void* SdpKeyStoreAppendIe(const SDP_S_RTP_SECURITY_KEY_STORE* store, KerMess** slot, int32_t id);
int SdpKeyStoreCompareKey(const SDP_S_RTP_SECURITY_KEY_STORE* store, const void* keyIe, uint32_t valueLength);

// By the failing element's CDRI_E_TYPE: {CDRI, Id} for INVALID, {NET, TypeSpecificId} for network
// transports, {FS, ...} for storage, {MEDIA, ...} for codecs and media elements, else
// {GENERAL, NOT_FOUND}.
void AppResultFromCdri3Result(APP_S_RESULT* out, const CDRI3_S_TRACE_RESULT* result);
