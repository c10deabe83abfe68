// The TLS connection core: context, verification with the revocation hook, handshake steps.
#include "zrlib/sec/sec/NetOpenSslTls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>

#include "zrlib/sec/sec/X509Rev.h"

namespace {

constexpr long kContextOptions = 0x80000850L;
// RevocationHook refuses a chain of 16 or more certificates, so at most 15 remain. Their subject
// positions 0 to 13 each own one bit of the CrlPending, AnswerPending and Checked masks. A larger
// limit must still leave the shift 1u << (a - 1) inside 32 bits.
constexpr int kMaxChain = 16;

// OpenSSL's callbacks get only the SSL, so the connection is found through the ex data pointer
// that NetOpenSslTlsInit stores and NetOpenSslTlsFree clears. The result is null for a null SSL,
// an unregistered index or a connection being freed, and callers have to allow for that.
NetOpenSslTls* ConnOf(SSL* ssl) {
  int index = ApiNetOpenSslSslIndex();
  return ssl && index >= 0 ? static_cast<NetOpenSslTls*>(SSL_get_ex_data(ssl, index)) : nullptr;
}

// Goes from the verification context to its SSL and from there to the connection. A context that
// belongs to no SSL gives null here as well.
NetOpenSslTls* ConnOf(X509_STORE_CTX* store) {
  return ConnOf(static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx())));
}

// Takes over the message in both cases: it is either sent or released, so the caller must not
// touch it afterwards.
void SendToMng(KerMess* m) {
  KER_T_HANDLE mng = X509RevMngHandle();
  if (mng)
    KerMessSend(m, mng);
  else
    KerMessRelease(m);
}

int MinVersionOf(int32_t protocol) {
  switch (protocol) {
    case CDRI3_E_NET_TLS_FLT_PROTOCOL_TLS_V1_3:
      return TLS1_3_VERSION;
    case CDRI3_E_NET_TLS_FLT_PROTOCOL_SSL_V3:
    case CDRI3_E_NET_TLS_FLT_PROTOCOL_TLS_V1:
    case CDRI3_E_NET_TLS_FLT_PROTOCOL_TLS_V1_1:
      // A configuration that asks for an older protocol is told why it does not get it.
      KerLogText(0, "TLS minimum protocol %d is below TLS 1.2: raised to TLS 1.2\n", int(protocol));
      return TLS1_2_VERSION;
    default:
      // "Any" is not offered either: TLS 1.2 is the least.
      return TLS1_2_VERSION;
  }
}

// The certificate that failed is kept with a reference of its own: the chain it came from may be
// gone by the time the error is reported.
void KeepFailed(NetOpenSslTls* t, X509* certificate) {
  // The new reference is taken before the old one is dropped. If the same certificate is recorded
  // twice, freeing first could destroy it while it is still needed.
  if (certificate) X509_up_ref(certificate);
  X509_free(t->FailedCert);
  t->FailedCert = certificate;
}

// Used for failures that RevocationHook finds itself. OpenSSL does not run VerifyCallback for
// those, so the error and certificate are stored here both in the connection, for the error
// report, and in the store context, from which OpenSSL takes its verify result.
void Record(NetOpenSslTls* t, X509_STORE_CTX* store, int error, X509* certificate) {
  if (!t) return;
  t->VerifyError = error;
  KeepFailed(t, certificate);
  X509_STORE_CTX_set_error(store, error);
  if (certificate) X509_STORE_CTX_set_current_cert(store, certificate);
}

// OpenSSL's verdict stands; a failure is remembered for the error report.
int VerifyCallback(int ok, X509_STORE_CTX* store) {
  if (!ok) {
    NetOpenSslTls* t = ConnOf(store);
    if (t) {
      t->VerifyError = X509_STORE_CTX_get_error(store);
      KeepFailed(t, X509_STORE_CTX_get_current_cert(store));
    }
  }
  return ok;
}

// The data is attached by NetOpenSslCtxLoadTrustedCaList. Null therefore marks an issuer that did
// not come with such data, for example one found through the host's lookup method, and
// RevocationHook and NetOpenSslTlsRevocationAnswer treat it differently.
const NetOpenSslCaData* CaDataOf(X509* issuer) {
  int index = ApiNetOpenSslX509Index();
  return index >= 0 ? static_cast<const NetOpenSslCaData*>(X509_get_ex_data(issuer, index)) : nullptr;
}

// An unknown revocation status gets one verdict, whether the hook learns it in the handshake or
// an answer brings it afterwards: a STRICT peer verification refuses what it cannot prove
// unrevoked, CHECK lets it through. Either way one line says which, once per certificate.
bool UnavailableRefused(NetOpenSslTls* t, X509* subject, int32_t result) {
  // Only STRICT refuses. For a client this is what separates STRICT from CHECK in this code, as
  // NetOpenSslCtxNew gives both the same OpenSSL verify mode.
  bool refuse = t->PeerVerify == CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT;
  char* text = ApiNetOpenSslX509SubjectText(subject);
  char escaped[512];
  KerLogEscape(escaped, sizeof escaped, text ? text : "?");
  free(text);
  KerLogText(refuse, "TLS %s certificate \"%s\": revocation status unavailable (%s): %s\n",
             t->Server ? "client" : "server", escaped,
             result == X509_E_CHECK_RESULT_CRL_UNAVAILABLE ? "no CRL" : "no OCSP answer",
             refuse ? "refused, peer verification STRICT"
                    : "accepted, peer verification CHECK (STRICT would refuse it)");
  return refuse;
}

// Runs before OpenSSL checks any signature: the chain's own signatures are checked first, so a
// forged chain is refused before a single revocation request goes out for it.
int RevocationHook(X509_STORE_CTX* store) {
  // Returning 1 lets OpenSSL carry on with its verification, 0 ends it as failed. A request still
  // under way does not hold up this call: its bit is set, the handshake may complete, and
  // AfterHandshake holds back the final step until the answer has come.
  NetOpenSslTls* t = ConnOf(store);
  if (!t || t->PeerVerify == CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE) return 1;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  int n = chain ? sk_X509_num(chain) : 0;
  // Each verification starts with empty masks, so that bits set for an earlier chain are not
  // applied to the positions of this one.
  t->CrlPending = t->AnswerPending = t->Checked = 0;
  if (n >= kMaxChain) {
    Record(t, store, X509_V_ERR_CERT_CHAIN_TOO_LONG, sk_X509_value(chain, 0));
    return 0;
  }
  if (!X509RevChainSignaturesOk(chain)) {
    Record(t, store, X509_V_ERR_CERT_SIGNATURE_FAILURE, sk_X509_value(chain, 0));
    return 0;
  }
  // The chain has the peer's own certificate at 0 and the root at the end, so the walk goes from
  // the top down and the root itself is not checked. With three certificates, a = 2 checks
  // certificate 1 under bit 2, then a = 1 checks certificate 0 under bit 1. A chain of one
  // certificate has no pair and passes without a request.
  for (int a = n - 1; a >= 1; --a) {
    X509* issuer = sk_X509_value(chain, a);
    X509* subject = sk_X509_value(chain, a - 1);
    uint32_t bit = 1u << (a - 1);
    X509_E_CHECK_RESULT result = X509_E_CHECK_RESULT_NONE;
    if (const NetOpenSslCaData* ca = CaDataOf(issuer)) {
      if (ca->Props.Flags & X509_CA_FLAGS_CRL_ENABLE) result = X509RevCrlCheck(subject, ca->CertId, nullptr);
      // OCSP is asked only where the CRL gave no verdict: still pending, not enabled, or no
      // distribution point. A CRL result of OK, REVOKED or CRL_UNAVAILABLE stands as it is.
      // Because result is overwritten here, a CRL request under way is kept in CrlPending and the
      // OCSP one goes to AnswerPending.
      if ((ca->Props.Flags & X509_CA_FLAGS_OCSP_ENABLE) &&
          (result == X509_E_CHECK_RESULT_PENDING || result == X509_E_CHECK_RESULT_NONE ||
           result == X509_E_CHECK_RESULT_CRL_NO_DIST_POINT)) {
        if (result == X509_E_CHECK_RESULT_PENDING) t->CrlPending |= bit;
        result = X509RevOcspCheck(subject, ca->CertId);
      }
    } else if (t->HostOcsp) {
      result = X509RevSystemOcspCheck(subject, chain, a);
      // For an issuer without CA data, a certificate that names no OCSP responder counts as not
      // checkable and passes as NONE. For an issuer with CA data and OCSP enabled, the same result
      // ends in a refusal below.
      if (result == X509_E_CHECK_RESULT_OCSP_NO_URL) result = X509_E_CHECK_RESULT_NONE;
    }
    switch (result) {
      case X509_E_CHECK_RESULT_PENDING:
        t->AnswerPending |= bit;
        break;
      case X509_E_CHECK_RESULT_REVOKED:
        Record(t, store, X509_V_ERR_CERT_REVOKED, subject);
        return 0;
      case X509_E_CHECK_RESULT_CRL_NO_DIST_POINT:
        Record(t, store, X509_V_ERR_UNABLE_TO_GET_CRL, subject);
        return 0;
      case X509_E_CHECK_RESULT_OCSP_NO_URL:
        Record(t, store, X509_V_ERR_OCSP_VERIFY_NEEDED, subject);
        return 0;
      case X509_E_CHECK_RESULT_CRL_UNAVAILABLE:
      case X509_E_CHECK_RESULT_OCSP_UNAVAILABLE:
        if (UnavailableRefused(t, subject, result)) {
          Record(t, store, X509_V_ERR_UNABLE_TO_GET_CRL, subject);
          return 0;
        }
        t->Checked |= bit;
        break;
      default:  // NONE and OK
        t->Checked |= bit;
        break;
    }
  }
  if (t->AnswerPending | t->CrlPending) {
    // The chain is kept, with references of its own, only when an answer is outstanding:
    // NetOpenSslTlsRevocationAnswer needs it after the store context is gone, and the bit
    // positions refer to exactly this chain. A chain left from an earlier verification is freed
    // first.
    sk_X509_pop_free(t->Chain, X509_free);
    t->Chain = X509_STORE_CTX_get1_chain(store);
  }
  return 1;
}

// The client certificate is asked once from "X509 Mng", with the hashes of the CA names the
// server announced; the handshake waits (WANT_X509_LOOKUP) for the answer.
int ClientCertCallback(SSL* ssl, void*) {
  NetOpenSslTls* t = ConnOf(ssl);
  if (!t || t->Server) return 1;
  // OpenSSL calls this again each time the suspended handshake is resumed. The flag keeps a second
  // request from going out; -1 suspends again while the answer is missing, and 1 continues once
  // NetOpenSslTlsClientCert has cleared ClientCertWaiting.
  if (t->ClientCertAsked) return t->ClientCertWaiting ? -1 : 1;  // suspended until the answer
  t->ClientCertAsked = 1;
  t->ClientCertWaiting = 1;
  KerMess* m = X509MngMessAlloc(X509_MNG_MESS_GET_CLIENT_CERT_REQ, 256);
  KerMessAddIe(&m, &t->ClientUserId, X509_IE_CLIENT_USER_ID, sizeof t->ClientUserId);
  const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl);
  t->IssuerHashCount = 0;
  for (int i = 0; names && i < sk_X509_NAME_num(names); ++i) {
    int32_t hash = int32_t(ApiNetOpenSslNameHash(sk_X509_NAME_value(names, i)));
    // The hashes are also kept in the connection, up to the size of the array, because
    // AnnouncedIssuer compares the answer with them.
    if (t->IssuerHashCount < sizeof t->IssuerHashes / sizeof t->IssuerHashes[0])
      t->IssuerHashes[t->IssuerHashCount++] = hash;
    KerMessAddIe(&m, &hash, X509_IE_ISSUER_HASH, sizeof hash);
  }
  SendToMng(m);
  return -1;
}

void KeyLogCallback(const SSL* ssl, const char* line) {
  if (!ApiNetOpenSslSessionKeyLogOn()) return;
  NetOpenSslTls* t = ConnOf(const_cast<SSL*>(ssl));
  if (!t || !line) return;
  // The first key line creates the message and later lines are added to it, until
  // NetOpenSslTlsEstablishedRecord completes it and hands it over. NetOpenSslTlsFree releases a
  // message that was not handed over.
  if (!t->EstablishedMess) t->EstablishedMess = X509MngMessAlloc(X509_MNG_MESS_SSL_CON_ESTABLISHED, 2048);
  KerMessAddIe(&t->EstablishedMess, line, X509_IE_SSL_CON_HANDSHAKE_KEY, uint32_t(strlen(line) + 1));
}

NET_OPENSSL_E_STEP Fail(NetOpenSslTls* t, int32_t result) {
  t->Result = result;
  return NET_OPENSSL_STEP_FAILED;
}

// After OpenSSL finished: wait for revocation answers, else done (the user is identified next).
NET_OPENSSL_E_STEP AfterHandshake(NetOpenSslTls* t) {
  // OpenSSL's success is not enough to report DONE: RevocationHook lets a chain pass with requests
  // still open, so both masks must be empty first. Without this test the connection would go on
  // before a REVOKED answer could stop it.
  if (t->AnswerPending | t->CrlPending) return NET_OPENSSL_STEP_WAIT;
  return NET_OPENSSL_STEP_DONE;
}

bool AnnouncedIssuer(NetOpenSslTls* t, X509* certificate, KerMess* conf) {
  if (t->IssuerHashCount == 0) return true;  // the server named no CA: any certificate may go
  auto matches = [t](X509* x) {
    int32_t hash = ApiNetOpenSslX509IssuerHash(x);
    for (uint32_t i = 0; i < t->IssuerHashCount; ++i)
      if (t->IssuerHashes[i] == hash) return true;
    return false;
  };
  if (matches(certificate)) return true;
  void* cursor = nullptr;
  while (X509* issuer = ApiNetOpenSslX509NextFromIe(conf, &cursor, X509_IE_CERT_ISSUER)) {
    bool ok = matches(issuer);
    // Each certificate taken from the message is owned here and is freed before the result is
    // looked at, so that both ways out of the loop release it.
    X509_free(issuer);
    if (ok) return true;
  }
  return false;
}

// Certificate, unsealed key and chain of a GET_CERT_CONF or GET_CLIENT_CERT_CONF.
struct CertAnswer {
  X509* Cert = nullptr;
  EVP_PKEY* Key = nullptr;
  // Frees whatever Read obtained, also after a partial failure. OpenSSL's use functions take
  // references of their own, so a certificate and key already installed stay valid. Read is meant
  // to run once per object, as it overwrites both pointers.
  ~CertAnswer() {
    X509_free(Cert);
    EVP_PKEY_free(Key);
  }
  bool Read(KerMess* conf) {
    Cert = ApiNetOpenSslX509FromIe(conf, X509_IE_CERT);
    void* typeIe = KerMessFindIe(conf, X509_IE_CERT_PRIVATE_KEY_TYPE);
    uint8_t* der = nullptr;
    size_t length = 0;
    if (!Cert || !typeIe || KerIeHeader(typeIe)->Len < 4 ||
        !ApiNetOpenSslUnsealIe(conf, X509_IE_CERT_PRIVATE_KEY, &der, &length))
      return false;
    int32_t type;
    memcpy(&type, typeIe, sizeof type);
    Key = ApiNetOpenSslKeyFromDer(der, length, X509_CERT_KEY_TYPE(type));
    // The unsealed DER holds the private key in the clear, so it is wiped before its memory goes
    // back to the heap, whether or not the key could be parsed.
    OPENSSL_cleanse(der, length);
    free(der);
    return Key != nullptr;
  }
};

}  // namespace

// The caller owns the returned context. On failure the result is null and *error is set; on
// success *error is left untouched.
SSL_CTX* NetOpenSslCtxNew(const CDRI3_S_NET_TLS_FLT_CONFIG* config, const NetOpenSslCtxNames* names,
                          int* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) {
    *error = NET_E_TLS_FLT_RESULT_SSL_CTX_ALLOC;
    return nullptr;
  }
  SSL_CTX_set_options(ctx, kContextOptions);
  SSL_CTX_set_min_proto_version(ctx, MinVersionOf(config->MinProtocol));
  SSL_CTX_set_security_level(ctx, config->SecurityLevel);
  int mode = SSL_VERIFY_NONE;
  // On a server, CHECK asks for a client certificate but accepts a client that sends none, while
  // STRICT refuses it. A certificate that is sent and fails OpenSSL's verification is refused in
  // both modes, because VerifyCallback hands the verdict back unchanged.
  if (config->PeerVerify == CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK)
    mode = config->Server ? SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE : SSL_VERIFY_PEER;
  else if (config->PeerVerify == CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT)
    mode = config->Server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE
                          : SSL_VERIFY_PEER;
  SSL_CTX_set_verify(ctx, mode, mode == SSL_VERIFY_NONE ? nullptr : VerifyCallback);
  // The callback is installed for servers too, where it returns 1 at once.
  SSL_CTX_set_cert_cb(ctx, ClientCertCallback, nullptr);
  // Session keys are handed out only while the key logger or connection recording asks for them,
  // which may change while the context lives: the callback asks at each connection.
  SSL_CTX_set_keylog_callback(ctx, KeyLogCallback);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // This replaces OpenSSL's own revocation step for every connection made from the context. The
  // hook finds the connection through the SSL's ex data.
  X509_STORE_set_check_revocation(store, RevocationHook);
  if (!config->Server && config->PeerVerify != CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int added = 0;
    // Several expected names are alternatives: the certificate has to match one of them.
    for (int i = 0; names && i < names->ServerNameCount; ++i)
      added += X509_VERIFY_PARAM_add1_host(param, names->ServerNames[i], 0) == 1;
    // Used only if no configured name was added: the SNI name if there is one, else the host being
    // connected to.
    const char* fallback = names ? (names->Sni && *names->Sni ? names->Sni : names->ConnectHost) : nullptr;
    if (!added && fallback && *fallback) {
      // A literal address is matched against the certificate's addresses, a name against its names.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, fallback) != 1)
        X509_VERIFY_PARAM_add1_host(param, fallback, 0);
    }
    if (config->HostTrustedCAEnable) X509_STORE_add_lookup(store, ApiNetOpenSslLookupMethod());
  }
  // A name that is not a literal address can leave an error in the thread's queue when it is tried
  // as one. Left there, it could disturb a later SSL_get_error or turn up in an unrelated error
  // report.
  ERR_clear_error();
  return ctx;
}

// Returns 0 as soon as the store refuses a certificate, with the earlier ones already added. An
// entry whose certificate is missing or cannot be parsed is skipped and does not count as a
// failure.
int NetOpenSslCtxLoadTrustedCaList(SSL_CTX* ctx, KerMess* conf, int server) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int index = ApiNetOpenSslX509Index();
  for (void* entry = KerMessFindIe(conf, X509_IE_TRUSTED_CA_CERT); entry;
       entry = KerMessFindNextIe(conf, entry, X509_IE_TRUSTED_CA_CERT)) {
    void* certIe = KerIeFindChild(entry, X509_IE_CERT);
    void* propsIe = KerIeFindChild(entry, X509_IE_CA_PROPS);
    void* idIe = KerIeFindChild(entry, X509_IE_CERT_ID);
    X509* ca = certIe ? ApiNetOpenSslX509FromDer(certIe, KerIeHeader(certIe)->Len) : nullptr;
    if (!ca) continue;
    // Zeroed memory matters here: an entry without properties keeps Flags at 0, so RevocationHook
    // asks for neither CRL nor OCSP under this CA.
    auto* data = static_cast<NetOpenSslCaData*>(calloc(1, sizeof(NetOpenSslCaData)));
    if (data) {
      if (idIe && KerIeHeader(idIe)->Len >= 4) memcpy(&data->CertId, idIe, 4);
      if (propsIe && uint32_t(KerIeHeader(propsIe)->Len) >= sizeof(X509_S_CA_PROPS))
        memcpy(&data->Props, propsIe, sizeof data->Props);
      if (index < 0 || !X509_set_ex_data(ca, index, data)) free(data);
    }
    bool ok = X509_STORE_add_cert(store, ca) == 1;
    if (ok && server &&
        (ApiNetOpenSslX509CaPathLen(ca) == 0 || (data && (data->Props.Flags & X509_CA_FLAGS_CLIENT_CA))))
      SSL_CTX_add_client_CA(ctx, ca);
    // The store holds a reference of its own, so the one from parsing is dropped whether or not
    // the certificate was added.
    X509_free(ca);
    if (!ok) {
      ERR_clear_error();
      return 0;
    }
  }
  return 1;
}

int NetOpenSslCtxUseCert(SSL_CTX* ctx, KerMess* conf) {
  CertAnswer answer;
  // The order counts: the certificate goes in first, then the key, and the last call confirms that
  // the two belong together.
  if (!answer.Read(conf) || SSL_CTX_use_certificate(ctx, answer.Cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, answer.Key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return 0;
  }
  // OpenSSL keeps the extra chain with the current certificate, so it is cleared after the new one
  // is installed. Otherwise, loading a certificate again would append its issuers to those of the
  // previous load.
  SSL_CTX_clear_chain_certs(ctx);
  void* cursor = nullptr;
  while (X509* issuer = ApiNetOpenSslX509NextFromIe(conf, &cursor, X509_IE_CERT_ISSUER))
    if (SSL_CTX_add0_chain_cert(ctx, issuer) != 1) X509_free(issuer);
  return 1;
}

int NetOpenSslTlsInit(NetOpenSslTls* t, SSL_CTX* ctx, BIO* bio, const CDRI3_S_NET_TLS_FLT_CONFIG* config,
                      const char* sni) {
  // Nothing is released here, so the object has to be new or already passed through
  // NetOpenSslTlsFree. After a failure, all pointers are null and NetOpenSslTlsFree may still be
  // called.
  memset(t, 0, sizeof *t);
  t->Server = config->Server;
  t->PeerVerify = config->PeerVerify;
  t->HostOcsp = config->HostTrustedCAOcspEnable;
  t->ClientUserId = config->ClientUserId;
  t->Ssl = SSL_new(ctx);
  if (!t->Ssl) {
    t->Result = NET_E_TLS_FLT_RESULT_SSL_ALLOC;
    return 0;
  }
  // SSL_set_bio takes over one reference when the same BIO serves reading and writing. The extra
  // one taken here leaves the caller's own reference intact, so the caller still has to free it.
  BIO_up_ref(bio);
  SSL_set_bio(t->Ssl, bio, bio);
  // The callbacks reach the connection through this raw pointer, so the object must stay at the
  // same address until NetOpenSslTlsFree.
  SSL_set_ex_data(t->Ssl, ApiNetOpenSslSslIndex(), t);
  if (!t->Server && sni && *sni) SSL_set_tlsext_host_name(t->Ssl, sni);
  if (t->Server)
    SSL_set_accept_state(t->Ssl);
  else
    SSL_set_connect_state(t->Ssl);
  return 1;
}

void NetOpenSslTlsFree(NetOpenSslTls* t) {
  if (t->Ssl) {
    // Cleared first, so that a callback running during SSL_free finds no connection instead of one
    // being taken apart.
    SSL_set_ex_data(t->Ssl, ApiNetOpenSslSslIndex(), nullptr);
    SSL_free(t->Ssl);
  }
  sk_X509_pop_free(t->Chain, X509_free);
  X509_free(t->FailedCert);
  if (t->EstablishedMess) KerMessRelease(t->EstablishedMess);
  // With all pointers null again, a second call does nothing and the object can go back to
  // NetOpenSslTlsInit.
  memset(t, 0, sizeof *t);
}

KerMess* NetOpenSslTlsEstablishedRecord(NetOpenSslTls* t, const CDRI3_S_NET_TCP_PROPS* lower) {
  KerMess* m =
      t->EstablishedMess ? t->EstablishedMess : X509MngMessAlloc(X509_MNG_MESS_SSL_CON_ESTABLISHED, 256);
  // The message now belongs to the caller. Clearing the pointer keeps NetOpenSslTlsFree from
  // releasing it a second time.
  t->EstablishedMess = nullptr;
  // The client random is also kept in the connection, because NetOpenSslTlsClosedRecord sends the
  // same value and so lets the two records be paired.
  t->ClientRandomLen = uint32_t(SSL_get_client_random(t->Ssl, t->ClientRandom, sizeof t->ClientRandom));
  KerMessAddIe(&m, t->ClientRandom, X509_IE_SSL_CON_CLIENT_RANDOM, t->ClientRandomLen);
  uint8_t random[SSL3_RANDOM_SIZE];
  size_t n = SSL_get_server_random(t->Ssl, random, sizeof random);
  KerMessAddIe(&m, random, X509_IE_SSL_CON_SERVER_RANDOM, uint32_t(n));
  if (lower) {
    KerMessAddIe(&m, &lower->SrcAddr, X509_IE_SSL_CON_LOC_ADDR, sizeof lower->SrcAddr);
    KerMessAddIe(&m, &lower->DstAddr, X509_IE_SSL_CON_PEER_ADDR, sizeof lower->DstAddr);
  }
  t->EstablishedSent = 1;
  return m;
}

KerMess* NetOpenSslTlsClosedRecord(NetOpenSslTls* t) {
  // A closed record is made only after an established one, and only once for it; in other cases
  // the result is null and there is nothing to send.
  if (!t->EstablishedSent) return nullptr;
  t->EstablishedSent = 0;
  if (!t->ClientRandomLen) return nullptr;
  KerMess* m = X509MngMessAlloc(X509_MNG_MESS_SSL_CON_CLOSED, 64);
  KerMessAddIe(&m, t->ClientRandom, X509_IE_SSL_CON_CLIENT_RANDOM, t->ClientRandomLen);
  return m;
}

// Can be called repeatedly, whenever new data or an answer has arrived. Once OpenSSL has finished,
// further calls only look at the open revocation requests and do not touch the handshake again.
NET_OPENSSL_E_STEP NetOpenSslTlsHandshakeStep(NetOpenSslTls* t) {
  if (t->HandshakeDone) return AfterHandshake(t);
  int r = SSL_do_handshake(t->Ssl);
  if (r == 1) {
    t->HandshakeDone = 1;
    return AfterHandshake(t);
  }
  t->LastError = SSL_get_error(t->Ssl, r);
  if (r == 0 || t->LastError == SSL_ERROR_SSL || t->LastError == SSL_ERROR_SYSCALL || t->LastError > 6) {
    // An error recorded by VerifyCallback or the revocation code comes with its certificate and
    // has priority. OpenSSL's overall verify result only fills the gap.
    if (!t->VerifyError) {
      long verify = SSL_get_verify_result(t->Ssl);
      if (verify != X509_V_OK) t->VerifyError = int(verify);
    }
    return Fail(t, NET_E_TLS_FLT_RESULT_OPENSSL_ERROR);
  }
  return NET_OPENSSL_STEP_WAIT;  // WANT_READ, WANT_WRITE, WANT_X509_LOOKUP
}

// Applies one CRL or OCSP answer to the kept chain. An incomplete answer, or one that fits no open
// position, changes nothing, and the masks then decide the result as before.
NET_OPENSSL_E_STEP NetOpenSslTlsRevocationAnswer(NetOpenSslTls* t, KerMess* conf) {
  void* idIe = KerMessFindIe(conf, X509_IE_CERT_ID);
  void* resultIe = KerMessFindIe(conf, X509_IE_CHECK_RESULT);
  if (!idIe || !resultIe || KerIeHeader(idIe)->Len < 4 || KerIeHeader(resultIe)->Len < 4 || !t->Chain)
    return NET_OPENSSL_STEP_WAIT;
  int32_t id, result;
  memcpy(&id, idIe, 4);
  memcpy(&result, resultIe, 4);
  int32_t subjectHash = 0;
  // A negative id means that the issuer has no CA data and so no certificate id. The answer then
  // carries the checked certificate, and its subject hash is used to find the position.
  if (id < 0) {
    X509* checked = ApiNetOpenSslX509FromIe(conf, X509_IE_CERT);
    if (!checked) return NET_OPENSSL_STEP_WAIT;
    subjectHash = ApiNetOpenSslX509SubjectHash(checked);
    X509_free(checked);
  }
  bool crlAnswer = conf->Id == X509_MNG_MESS_CRL_CHECK_CONF;
  int n = sk_X509_num(t->Chain);
  for (int a = n - 1; a >= 1; --a) {
    uint32_t bit = 1u << (a - 1);
    // Only positions with an open request are considered, so a repeated or late answer cannot
    // change one that is already settled.
    if ((t->Checked & bit) || !((t->AnswerPending | t->CrlPending) & bit)) continue;
    X509* issuer = sk_X509_value(t->Chain, a);
    X509* subject = sk_X509_value(t->Chain, a - 1);
    const NetOpenSslCaData* ca = CaDataOf(issuer);
    bool match =
        id < 0 ? !ca && ApiNetOpenSslX509SubjectHash(subject) == subjectHash : ca && ca->CertId == id;
    if (!match) continue;
    // A CRL answer settles the CRL request of a position that asked OCSP too; otherwise its own.
    if (crlAnswer && (t->CrlPending & bit))
      t->CrlPending &= ~bit;
    else
      t->AnswerPending &= ~bit;
    // One proof is enough: OK from either source closes the position and drops the request to the
    // other. With bit 1 set in both masks, an unavailable CRL answer clears only CrlPending and
    // the wait goes on; an OCSP OK then clears AnswerPending and sets Checked. REVOKED fails at
    // once, even with the other request open.
    if (result == X509_E_CHECK_RESULT_OK) {
      t->Checked |= bit;
      t->CrlPending &= ~bit;
      t->AnswerPending &= ~bit;
    } else if (result == X509_E_CHECK_RESULT_REVOKED ||
               (!((t->AnswerPending | t->CrlPending) & bit) && UnavailableRefused(t, subject, result))) {
      t->VerifyError = result == X509_E_CHECK_RESULT_REVOKED ? X509_V_ERR_CERT_REVOKED : X509_V_ERR_UNABLE_TO_GET_CRL;
      KeepFailed(t, subject);
      return Fail(t, NET_E_TLS_FLT_RESULT_CERT);
    } else if (!((t->AnswerPending | t->CrlPending) & bit)) {
      t->Checked |= bit;  // unavailable, and the peer verification lets it through
    }
    break;
  }
  if (t->AnswerPending | t->CrlPending) return NET_OPENSSL_STEP_WAIT;
  // Answers can arrive while OpenSSL is still in the handshake. They are then only noted in the
  // masks, and a later handshake step reads them.
  return t->HandshakeDone ? AfterHandshake(t) : NET_OPENSSL_STEP_WAIT;
}

NET_OPENSSL_E_STEP NetOpenSslTlsClientCert(NetOpenSslTls* t, KerMess* conf) {
  if (!t->ClientCertWaiting) return NET_OPENSSL_STEP_WAIT;  // not asked, or answered already
  // Cleared before the handshake is resumed below: ClientCertCallback runs again inside that call
  // and would suspend it once more if the flag were still set.
  t->ClientCertWaiting = 0;
  if (KerMessFindIe(conf, X509_IE_CERT)) {
    CertAnswer answer;
    if (!answer.Read(conf)) return Fail(t, NET_E_TLS_FLT_RESULT_CERT);
    // With no certificate in the answer, or one whose issuers the server did not name, none is
    // installed and the handshake goes on without a client certificate. Whether that is acceptable
    // is for the server to decide.
    if (AnnouncedIssuer(t, answer.Cert, conf)) {
      // Installed on this SSL and not on the context, so that other connections of the same
      // context are not affected.
      if (SSL_use_certificate(t->Ssl, answer.Cert) != 1 || SSL_use_PrivateKey(t->Ssl, answer.Key) != 1 ||
          SSL_check_private_key(t->Ssl) != 1) {
        ERR_clear_error();
        return Fail(t, NET_E_TLS_FLT_RESULT_CERT);
      }
      void* cursor = nullptr;
      while (X509* issuer = ApiNetOpenSslX509NextFromIe(conf, &cursor, X509_IE_CERT_ISSUER))
        if (SSL_add0_chain_cert(t->Ssl, issuer) != 1) X509_free(issuer);
    }
  }
  return NetOpenSslTlsHandshakeStep(t);
}

// The connection may be null, for an error that arose without one; the error code and OpenSSL's
// queue are still reported. Reading the queue empties it, so a second report does not repeat these
// texts.
void NetOpenSslTlsAddErrorReport(KerMess** m, NetOpenSslTls* t, int32_t errorCode) {
  if (t && t->VerifyError) {
    int32_t verify = t->VerifyError;
    KerMessAddIe(m, &verify, NET_OPENSSL_IE_CERT_VERIFY_RESULT, sizeof verify);
    KerMessAddStr(m, NET_OPENSSL_IE_CERT_VERIFY_DESC, X509_verify_cert_error_string(verify));
    if (t->FailedCert) {
      char* subject = ApiNetOpenSslX509SubjectText(t->FailedCert);
      char* issuer = ApiNetOpenSslX509IssuerText(t->FailedCert);
      if (subject) KerMessAddStr(m, NET_OPENSSL_IE_ERR_CERT_SUBJECT, subject);
      if (issuer) KerMessAddStr(m, NET_OPENSSL_IE_ERR_CERT_ISSUER, issuer);
      free(subject);
      free(issuer);
    }
  }
  if (errorCode) KerMessAddIe(m, &errorCode, NET_OPENSSL_IE_ERROR_CODE, sizeof errorCode);
  // The error queue, emptied into one text of at most 1023 characters, one error a line.
  char text[1024];
  size_t used = 0;
  text[0] = 0;
  while (unsigned long error = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(error, line, sizeof line);
    size_t length = strlen(line);
    // A line has at most 255 characters. Four full ones with three separators give 4 * 255 + 3 =
    // 1023, which fills the buffer up to its terminator. For a fifth, no separator is written and
    // room is 0, so nothing is copied, but the loop still runs on to empty the queue.
    if (used && used < sizeof text - 1) text[used++] = '\n';
    size_t room = sizeof text - 1 - used;
    if (length > room) length = room;
    memcpy(text + used, line, length);
    used += length;
    text[used] = 0;
  }
  if (used) KerMessAddStr(m, NET_OPENSSL_IE_ERROR_MESS, text);
}
