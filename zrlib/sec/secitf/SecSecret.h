// Stored secrets: passwords the server must use again in plain (outbound client accounts, device
// passwords, identity fields on the message bus) kept as a printable, self-checking text that differs
// on every write.
//
// Texts written here are "$2$" + Base64(nonce 12 | AES-256-GCM ciphertext | tag 16) under the
// installation's 256-bit scrambler key, with "$2$" as additional data. The key lives in a file of its
// own (32 random bytes, mode 0600, outside the database), made on first use when missing; every node
// of an installation must be given the same file, as with the master key. The binary holds no key.
//
// Older texts (Base64 of salt 4 | ARC4 ciphertext | SHA-1 20) are read only when the installation's
// old 16-byte key was configured (SecSecretConfigure); they are never written.
//
// A stored text fits a 255-character column: SecSecretEncode takes plain texts up to 158 bytes
// (kSecSecretMaxPlain) and writes at most 251 characters.
//
// Thread-safe: the keys are loaded once under a lock and then only read.
//
// Calls: OpenSSL (AES-GCM, SHA-1, random bytes), the Base64 and ARC4 codecs of zrlib/core/textcodec, the
// kernel's process folders (the security folder, kind 5) and log.
#pragma once

#include <cstdint>

constexpr int32_t kSecSecretMaxPlain = 158;
constexpr int32_t kSecSecretMaxText = 252;
constexpr const char* kSecSecretKeyFileName = "scrambler.key";

// Settings of the installation: the key file (null or empty: "scrambler.key" in the security folder)
// and the old 16-byte key as 32 hexadecimal digits (null or empty: old texts do not decode). Loads the
// key file, creating it with fresh random bytes when it does not exist. 1 when a key is ready; 0 with
// the reason logged (a file of another size, an old key that is not 32 hex digits, no folder).
// Without a call the first use configures the defaults.
int SecSecretConfigure(const char* keyFile, const char* v1KeyHex);
// Forgets the configuration (the next use configures the defaults again).
void SecSecretReset();

// Writes the zero-terminated text of plain (length -1: up to the terminator); the output must hold
// SecSecretEncodeSize(n) bytes. 0 when no key is ready (the output is then empty), else the text length.
int32_t SecSecretEncodeRaw(const char* plain, int32_t length, char* out);
int32_t SecSecretEncodeSize(int32_t plainLength);
// The bounded encoder (output of 257 bytes): texts longer than 251 characters are refused with an
// empty output and 0; else the text, a second zero after its terminator, and the text length + 1.
int32_t SecSecretEncode(const char* plain, char* out);

// The largest plain length a text of that length can hold (0 or less: nothing to decode).
int32_t SecSecretDecodeLen(int32_t textLength);
// Decodes into out (zero-terminated; SecSecretDecodeLen(length) + 1 bytes). The plain length, or -1
// with an empty output when the text is malformed, was changed, was made under another key, or is an
// old text without a configured old key.
int32_t SecSecretDecodeN(const char* text, int32_t length, char* out);
// The bounded decoder (output of at least 168 bytes): texts of 29 to 252 characters; the plain length,
// or -1 with an empty output.
int32_t SecSecretDecode(const char* text, char* out);
