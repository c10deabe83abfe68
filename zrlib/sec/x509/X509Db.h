// The certificate store in the database: the X509_* tables (certificates, trusted-CA lists, client
// certificates, store requests with their node locks and results, the master public key with its
// lock and per-node state, the loader's bookkeeping, user identification policies, TLS connection
// records and CRL distribution points with their shared CRL bodies) and the "X509 Mng" DB module
// (group 90) that keeps them.
//
// Other modules' tables may reference X509_CERTS, X509_TRUSTED_CA_LISTS and
// X509_IDENTIFY_USER_POLICY; X509DbTables() must then come before theirs in the catalog list, and
// after SecItfTables() (the store references SEC_USERS and SEC_USER_CLIENTS).
//
// Calls: the client API, subscriptions and trigger generator of zrlib/db/db, the OpenSSL adapter of
// zrlib/sec/sec (certificates, keys, the sealed envelope), the kernel (messages, timers, log).
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbItf.h"
#include "zrlib/db/db/DbSchema.h"
#include "zrlib/sec/x509/X509Types.h"

// ---- rows ----
struct X509_CERTS_S {
  int32_t Id;
  char* Descr;
  int32_t SubjectHash;
  int32_t IssuerHash;
  int32_t IssuerId;  // -1 = NULL
  uint8_t Fingerprint[20];
  int32_t Flags;  // X509_CERT_FLAGS
  int32_t TrustedCa;
  int32_t CaFlags;  // X509_CA_FLAGS
  int32_t CaCrlRefresh;
  uint64_t ValidFrom;
  uint64_t ValidTo;
  DBITF_S_IMAGE Data;  // DER
  int32_t PrivateKeyType;
  DBITF_S_IMAGE PrivateKey;  // sealed
};
struct X509_STORE_REQ_S {
  int32_t Id;
  int32_t Type;
  int32_t Format;
  char* Pars;
  int64_t Owner;
  DBITF_S_IMAGE Key;
  DBITF_S_IMAGE Data;
};
struct X509_LOCK_S {  // X509_STORE_REQ_LOCK and X509_MASTER_PUBLIC_KEY_LOCK
  int32_t Id;
  int32_t NodeId;
  int64_t UniqueId;
};
struct X509_PUBLIC_KEYS_S {
  int32_t Id;
  char* Name;
  DBITF_S_IMAGE Data;
};
struct X509_CRL_DIST_POINT_S {
  int32_t Id;
  int32_t CertId;
  char* Url;
  char* EtagValue;
  int32_t EtagAny;
  int32_t EtagWeek;
  char* LastModified;
  uint8_t CrlMd5[16];
  uint64_t ValidTo;
};

extern const DbTable X509_CERTS;
extern const DbTable X509_CERTS_SUBJECT_DIST_NAME;
extern const DbTable X509_CERTS_ISSUER_DIST_NAME;
extern const DbTable X509_TRUSTED_CA_LISTS;
extern const DbTable X509_TRUSTED_CA_LISTS_CERTS;
extern const DbTable X509_CLIENT_CERTS;
extern const DbTable X509_CERTS_LOADER;
extern const DbTable X509_STORE_REQ;
extern const DbTable X509_STORE_REQ_LOCK;
extern const DbTable X509_STORE_REQ_RESULT;
extern const DbTable X509_PUBLIC_KEYS;
extern const DbTable X509_MASTER_PUBLIC_KEY;
extern const DbTable X509_MASTER_PUBLIC_KEY_LOCK;
extern const DbTable X509_MASTER_KEY_STATE;
extern const DbTable X509_IDENTIFY_USER_POLICY;
extern const DbTable X509_IDENTIFY_USER_POLICY_ITEMS;
extern const DbTable X509_IDENTIFY_USER_DIST_NAMES;
extern const DbTable X509_IDENTIFY_USER_DIST_NAMES_ITEMS;
extern const DbTable X509_SSL_CON_MNG;
extern const DbTable X509_SSL_CON_INFO;
extern const DbTable X509_SSL_CON_OWNER;
extern const DbTable X509_CRL_DIST_POINT;
extern const DbTable X509_CRL_DATA;

// Event bits of the notifications: a trusted CA changed; a live connection's owner row went.
constexpr uint32_t kX509EventTrustedCa = 256;
constexpr uint32_t kX509EventConOwnerGone = 512;

// The module's tables, null-terminated, referenced tables first.
const DbTable* const* X509DbTables();

// ---- the DB module ----
// The descriptor of the "X509 Mng" DB module (Id 90, parallel).
const DbModDesc* X509DbModuleDesc();
