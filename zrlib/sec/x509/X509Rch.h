// The revocation manager inside "X509 Mng": per CA it fetches the CA certificate and its CRL
// distribution points from the database, downloads and verifies CRLs (conditional GET, redirects
// vetted hop by hop), stores them in the database and the revocation registry, refreshes them,
// answers CRL checks and runs OCSP queries. The downloads go through the registered X509HttpOps
// (X509Http.h) and answer with messages to the manager.
//
// Calls: the revocation registry and CRL/OCSP primitives of zrlib/sec/sec, the kernel (messages,
// alarms, log), the registered downloads.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"

struct X509Rch;

// Db: where database requests go; the answers come back to the manager's handle (Self). Rm: the
// resource manager the downloads open their transports at.
// AllLoaded runs once, after DB_CRL_GET_ALL_CA_CONF was handled, when no CA is loading any more.
struct X509RchHost {
  KER_T_HANDLE Self;
  KER_T_HANDLE Db;
  KER_T_HANDLE Rm;
  void (*AllLoaded)(void* user);
  void* User;
};

X509Rch* X509RchCreate(const X509RchHost& host);
void X509RchDestroy(X509Rch* rch);
// A new database thread (the old one ended and another was found).
void X509RchSetDb(X509Rch* rch, KER_T_HANDLE db);
// The group 90 messages of the revocation manager (7, 19, 21, 23, 27, 29, 39-41, 43-46, 48); false
// for any other message.
bool X509RchHandle(X509Rch* rch, KerMess* m);
