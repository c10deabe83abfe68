// Digest authentication helpers (RFC 7616 style) shared by the security interface and, later, the
// HTTP and SIP stacks: parsing challenges and credentials into their attributes, writing them, the
// HA1 of a user, the expected response of credentials, and preparing and writing a client's answer.
//
// Attribute texts are kept unquoted; writing quotes what the RFC quotes. A header may start with the
// scheme word "Digest " or not; Mode 1 writes it without. Everything is reentrant.
//
// Calls: OpenSSL digests and random bytes, the hex codec of zrlib/core/textcodec.
#pragma once

#include <cstdint>
#include <string>

// HASH_TYPE values (MD5 0, SHA256 3, SHA512_256 6; others are not digest algorithms).
struct DIGEST_AUTH_S_ALGORITHM {
  int32_t Id;        // 0 MD5, 1 SHA-256, 2 SHA-512-256
  int32_t HashType;  // HASH_TYPE
  int32_t SessKey;   // 1 for the "-sess" variants
};

enum : int32_t { DIGEST_AUTH_B_QOP_AUTH = 1, DIGEST_AUTH_B_QOP_AUTH_INT = 2 };

struct SipDigestHeader {
  int32_t Mode = 0;  // 1: no scheme word
  std::string Realm, Nonce, Opaque, Qop, Username, Uri, Response, Cnonce, Nc, Charset, AlgorithmText;
  bool HasRealm = false, HasNonce = false, HasOpaque = false, HasQop = false, HasUsername = false,
       HasUri = false, HasResponse = false, HasCnonce = false, HasNc = false, HasAlgorithm = false;
  DIGEST_AUTH_S_ALGORITHM Algorithm = {0, 0, 0};
};

void SipDigestHeaderInit(SipDigestHeader* header, int32_t mode);
void SipDigestHeaderClear(SipDigestHeader* header);
// A challenge: true only when realm and nonce are present.
bool SipDigestChallengeParse(SipDigestHeader* header, const char* text, int32_t length, int32_t mode);
// Credentials: realm, nonce, username, uri and response required; with qop also cnonce and nc. An
// unknown algorithm fails too.
bool SipDigestCredentialsParse(SipDigestHeader* header, const char* text, int32_t length, int32_t mode);
// Writes a challenge (realm, nonce, opaque, algorithm, qop, charset).
std::string SipDigestHeaderWrite(const SipDigestHeader* header);
// The algorithm of a name ("MD5", "SHA-256", "SHA-512-256", each with "-sess"); false when unknown.
bool SipDigestAlgorithmParse(const std::string& name, DIGEST_AUTH_S_ALGORITHM* out);
const char* SipDigestAlgorithmName(const DIGEST_AUTH_S_ALGORITHM* algorithm);

// Lower-case hex of H(username ":" realm ":" password) for HASH_TYPE MD5, SHA256 or SHA512_256 into
// out (at least 129 bytes); the length, 0 for another hash type.
uint32_t SipDigestHa1(char* out, int32_t hashType, const char* realm, const char* username, const char* password);
// The response value the credentials must carry for HA1, uri (null: the credentials' uri) and method.
std::string SipDigestResponseExpected(const SipDigestHeader* credentials, const char* ha1, const char* uri,
                                      const char* method);

// A client's prepared answer to a challenge.
struct SipDigestResponse {
  SipDigestHeader Header;  // realm, nonce, opaque, algorithm, qop, cnonce, charset, username
  std::string Ha1;
  uint32_t NonceCount = 1;
};
// Copies realm, nonce, opaque, algorithm and charset of the challenge, sets qop auth with the client
// nonce (32 lower-case hex digits of fresh random bytes when null) and nonce count 1, and computes
// HA1 of username and password. False for an unknown algorithm.
bool SipDigestResponsePrepare(SipDigestResponse* response, const SipDigestHeader* challenge, const char* username,
                              const char* password, const char* clientNonce);
// The credentials value for uri and method (scheme word as the challenge's mode); increments the
// nonce count.
std::string SipDigestResponseWrite(SipDigestResponse* response, const char* uri, const char* method);
void SipDigestResponseClear(SipDigestResponse* response);
