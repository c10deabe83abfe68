// Digest credentials both ways.
//
// Incoming: an incoming-credentials object (SecInCreds, a scheduled object named "<owner>-InCreds")
// issues challenges and owns the nonce generator; a session (SecSess, "<InCreds>-Sess") verifies
// answers: nonce, HA1 (from the digest cache or the SECITF DB module), response, and per nonce the
// opaque, user, qop and a strictly increasing nonce count. At most three nonces per session.
//
// Nonces are 64 hex digits: a 16-byte record (expiry stamp and realm, masked) and the first 16 bytes
// of its HMAC-SHA256 under a random key of the InCreds object. A nonce therefore verifies only at the
// object that issued it: one object per channel means a captured answer does not replay on another
// channel, and nobody can mint a nonce. Responses are compared in constant time.
//
// Outgoing: an outgoing-credentials object (SecOutCreds, "<owner>-OutCreds") holds one outbound
// account (a SEC_USER_CLIENTS row that it follows, or a given login and password); a credentials
// context (SecCredsCtx) answers a challenge with it (qop auth, 32-hex client nonce, nonce count 1).
// A stored password that fails to decode is no password: answering then fails (and is logged), it
// never falls back to an empty password. Login and password are read under the object's lock.
//
// Results go to the asking threads as SECITF messages (group 91). Calls: the digest helpers, the
// digest cache, the stored-secret decoder, OpenSSL (HMAC, random bytes), the kernel.
#pragma once

#include <cstdint>
#include <string>

#include "zrlib/sec/secitf/SecDigest.h"
#include "zrlib/sec/secitf/SecItf.h"

// ---- incoming ----
struct SecInCredsDesc {
  KER_T_HANDLE Owner;  // notified; -2: the calling thread
  KER_T_HANDLE SecItfDb;
  int32_t Qop;      // DIGEST_AUTH_B_QOP offered (1 auth)
  int32_t Charset;  // 0 UTF-8
  SEC_S_USER_OWNER UserOwner;
  int32_t NonceLifetime;  // seconds
  KerStoredIe Identity;   // sent back with every notice; empty: none
};
void SecInCredsDescInit(SecInCredsDesc* desc);
// Creates the object and sends it START_OBJ; it answers INBOUND_CREDS_READY once the digest cache is
// ready. 0 when it cannot be created.
KER_T_HANDLE SecInCredsCreate(const SecInCredsDesc* desc);
void SecInCredsRelease(KER_T_HANDLE inCreds);

struct SecChallengeReq {
  KER_T_HANDLE Requester;  // -2: the calling thread
  KER_T_HANDLE InCreds;
  int32_t RealmId;   // -1: realm 0
  int32_t NoHeader;  // 1: without the scheme word
  KerStoredIe Identity;
  int32_t HashType;  // HASH_TYPE of the challenge's algorithm: MD5 (the default), SHA256 or SHA512_256
};
void SecChallengeReqInit(SecChallengeReq* req);
// 0 with header filled (and *stamp the nonce's stamp), 1 when the challenge will arrive as
// INBOUND_CHALLENGE (with SECITF_IE_HASH_TYPE), 3 unknown InCreds, 8 unknown realm, 7 a hash type
// the digest has no algorithm name for.
int32_t SecInCredsChallenge(const SecChallengeReq* req, SipDigestHeader* header, uint64_t* stamp);

// The nonce of an InCreds object for a realm (its stamp returned), and its check: 0, 13 INVALID_NONCE
// (wrong form, or not made by this object), 14 EXPIRED_NONCE.
uint64_t SecNonceMake(KER_T_HANDLE inCreds, int32_t realmId, char out[65]);
int32_t SecNonceCheck(KER_T_HANDLE inCreds, const char* text, int32_t* realmId, uint64_t* stamp);

struct SecSessDesc {
  KER_T_HANDLE Owner;  // -2: the calling thread
  KER_T_HANDLE InCreds;
  KerStoredIe Identity;
};
void SecSessDescInit(SecSessDesc* desc);
KER_T_HANDLE SecSessCreate(const SecSessDesc* desc);
void SecSessRelease(KER_T_HANDLE sess);

struct SecSessVerifyReq {
  const char* Credentials;
  int32_t Length;  // -1: up to the terminator
  int32_t Mode;
  const char* Method;
  KER_T_HANDLE Requester;  // 0: the session's owner
  KerStoredIe Identity;
  // Outputs on 0:
  std::string Login, Uri;
  int32_t UserId;
  SEC_S_USER_OWNER UserOwner;
  uint64_t Stamp;
  int32_t NewNonce;
};
void SecSessVerifyReqInit(SecSessVerifyReq* req);
// SECITF_E_STATUS: 0 verified (outputs filled), 1 PENDING (the result arrives as INBOUND_VERIFIED), or
// an error. Any thread may call it, also while the session handles database answers: the session's
// state is changed under its own lock, and one caller's entries are answered in its order.
int32_t SecSessVerify(KER_T_HANDLE sess, SecSessVerifyReq* req);

// ---- outgoing ----
struct SecOutCredsDesc {
  KER_T_HANDLE Owner;  // receives OUTBOUND_CREDS_READY; -2: the calling thread
  KER_T_HANDLE SecItfDb;
  int32_t ClientId;  // SEC_USER_CLIENTS.ID; -1: none
  const char* Login;
  const char* Password;  // plain
  KerStoredIe Identity;
};
void SecOutCredsDescInit(SecOutCredsDesc* desc);
KER_T_HANDLE SecOutCredsCreate(const SecOutCredsDesc* desc);
void SecOutCredsRelease(KER_T_HANDLE outCreds);

struct SecCredsCtx {
  KER_T_HANDLE OutCreds = 0;
  int32_t Status = SECITF_E_STATUS_NO_CHALLENGE;
  int32_t Mode = 0;
  SipDigestResponse Response;
};
void SecCredsCtxInit(SecCredsCtx* ctx, KER_T_HANDLE outCreds);
void SecCredsCtxClear(SecCredsCtx* ctx);
// Status: 0 OK, 3 INVALID_CREDS (no object, or its stored password failed to decode), 5
// UNKNOWN_CLIENT (no login), 6 INVALID_CHALLENGE, 7 UNKNOWN_ALOGORITHM.
int32_t SecCredsAnswerChallenge(SecCredsCtx* ctx, const char* challenge, int32_t length, const char* clientNonce);
// The Authorization value for uri and method; empty when Status is not OK. Each call counts a nonce.
std::string SecCredsWrite(SecCredsCtx* ctx, const char* uri, const char* method);
