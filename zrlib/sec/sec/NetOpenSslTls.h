// The TLS connection core of the TLS filter: the OpenSSL context made from a connection's
// configuration, trusted-CA lists, the handshake step with its result classification, certificate
// verification with the revocation hook, the client certificate asked from the "X509 Mng" thread,
// revocation answers, and the established and closed records (the session keys in the first when
// their logging is on). The transport around it (lower transport, data paths, timers) drives it;
// every message to "X509 Mng" is sent from the calling object, so the answers come back to it.
//
// Calls: OpenSSL, the adapter (BIO, indexes, helpers, sealed keys), the revocation registry, the
// kernel (messages).
#pragma once
#include <openssl/ssl.h>

#include <cstdint>

#include "zrlib/bus/strm/StrmTypes.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/sec/sec/ApiNetOpenSsl.h"

// The record a trusted CA certificate carries (the adapter's X509 index).
struct NetOpenSslCaData {
  int32_t CertId;
  X509_S_CA_PROPS Props;
};

// What the context needs beyond the configuration record: accepted peer names (client, with
// verification; when none, the SNI name, else the connect host, is checked).
struct NetOpenSslCtxNames {
  const char* const* ServerNames;
  int ServerNameCount;
  const char* Sni;
  const char* ConnectHost;
};

// Makes the context of a connection or listener; null with *error set (SSL_CTX_ALLOC).
// A minimum protocol below TLS 1.2 is raised to TLS 1.2.
SSL_CTX* NetOpenSslCtxNew(const CDRI3_S_NET_TLS_FLT_CONFIG* config, const NetOpenSslCtxNames* names,
                          int* error);
// Loads a GET_TRUSTED_CA_LIST_CONF into the context's store (and, on a server, the client-CA list
// with the CAs of path length 0 or flag CLIENT_CA); 0 (CA_LIST) when a certificate is refused.
int NetOpenSslCtxLoadTrustedCaList(SSL_CTX* ctx, KerMess* conf, int server);
// Installs a GET_CERT_CONF (certificate, sealed key, chain) in the context; 0 (CERT) on failure.
int NetOpenSslCtxUseCert(SSL_CTX* ctx, KerMess* conf);

enum NET_OPENSSL_E_STEP : int {
  NET_OPENSSL_STEP_WAIT = 0,
  NET_OPENSSL_STEP_DONE = 1,
  NET_OPENSSL_STEP_FAILED = -1
};

struct NetOpenSslTls {
  SSL* Ssl;
  int Server;
  int32_t PeerVerify;
  int HostOcsp;
  int32_t ClientUserId;
  int HandshakeDone;  // OpenSSL finished; revocation answers may still be awaited
  int32_t Result;     // NET_E_TLS_FLT_RESULT of a failure
  int LastError;      // SSL_get_error of the last call
  int VerifyError;    // X509 error recorded by verification or the revocation hook
  X509* FailedCert;   // the certificate that failed verification (one reference)
  uint32_t CrlPending, AnswerPending, Checked;
  STACK_OF(X509) * Chain;  // the verified chain, kept for answers
  int ClientCertAsked;
  int ClientCertWaiting;     // the handshake is suspended until GET_CLIENT_CERT_CONF
  uint32_t IssuerHashCount;  // CA names the server announced with its certificate request
  int32_t IssuerHashes[32];
  KerMess* EstablishedMess;                // SSL_CON_ESTABLISHED being built (key lines)
  int EstablishedSent;                     // the record went out: SSL_CON_CLOSED is owed
  uint8_t ClientRandom[SSL3_RANDOM_SIZE];  // of the established record, for SSL_CON_CLOSED
  uint32_t ClientRandomLen;
};

// The connection over bio (one reference taken for both directions). 0 (SSL_ALLOC) on failure.
int NetOpenSslTlsInit(NetOpenSslTls* t, SSL_CTX* ctx, BIO* bio, const CDRI3_S_NET_TLS_FLT_CONFIG* config,
                      const char* sni);
void NetOpenSslTlsFree(NetOpenSslTls* t);
// One handshake step: WAIT (for data, room, the client certificate or revocation answers), DONE
// (OpenSSL finished and no revocation answer is awaited: the user is identified next), or FAILED
// with Result.
NET_OPENSSL_E_STEP NetOpenSslTlsHandshakeStep(NetOpenSslTls* t);
// The connection is established (its user identified and granted): the SSL_CON_ESTABLISHED record
// with the key lines gathered so far, both randoms and, when the lower transport gave them, its
// local and peer addresses, for the caller to send to "X509 Mng" from its own handle.
KerMess* NetOpenSslTlsEstablishedRecord(NetOpenSslTls* t, const CDRI3_S_NET_TCP_PROPS* lower);
// SSL_CON_CLOSED for the established record made last, once; null when none is owed.
KerMess* NetOpenSslTlsClosedRecord(NetOpenSslTls* t);
// A CRL_CHECK_CONF or OCSP_CHECK_CONF; DONE when no answer is awaited any more, FAILED (CERT) on
// a revocation, WAIT otherwise.
NET_OPENSSL_E_STEP NetOpenSslTlsRevocationAnswer(NetOpenSslTls* t, KerMess* conf);
// A GET_CLIENT_CERT_CONF; uses the certificate only when it was issued under one of the CA names
// the server announced. FAILED (CERT) when it cannot be installed; else the handshake goes on.
NET_OPENSSL_E_STEP NetOpenSslTlsClientCert(NetOpenSslTls* t, KerMess* conf);
// The fields of a failure report: the verify error with its text and the failed certificate's
// subject and issuer, the error code, and the OpenSSL error queue (emptied) as one text of at most
// 1023 characters.
void NetOpenSslTlsAddErrorReport(KerMess** m, NetOpenSslTls* t, int32_t errorCode);
