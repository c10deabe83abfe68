// The revocation registry: a process-wide kernel module (init-hook row 5) holding, per trusted CA
// with CRL checking, the CRL distribution points seen so far and the CRL last loaded for each.
// TLS verification reads it from any thread under the shared lock and asks the "X509 Mng" thread
// (group X509_MNG) for what it does not have; the revocation manager writes it under the exclusive
// lock. Also the OpenSSL primitives for CRLs and OCSP that both sides use, and the chain check that
// verification runs before any revocation request.
//
// Calls: OpenSSL, the kernel (modules, messages), the adapter's certificate helpers.
#pragma once
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/sec/sec/ApiNetOpenSsl.h"

struct X509RevRegistry;
void X509RevRegistryModuleDesc(KerModuleDesc* desc);
X509RevRegistry* X509RevRegistryGet();  // null before Init and after Stop

KER_T_HANDLE X509RevMngHandle();
void X509RevSetMngHandle(KER_T_HANDLE handle);
void X509RevCaAdd(int32_t caId);
void X509RevCaRemove(int32_t caId);
void X509RevDpAdd(int32_t caId, const char* url);
void X509RevDpRemove(int32_t caId, const char* url);
void X509RevDpSetCrl(int32_t caId, const char* url, X509_CRL* crl, KER_T_TIME_STAMP lastUpdate);
void X509RevDpSetExpiry(int32_t caId, const char* url, KER_T_TIME_STAMP expiry);
KerMess* X509MngMessAlloc(uint16_t id, uint32_t room);

// Checks, called inside verification on the connection's scheduled object; requests go to the
// "X509 Mng" handle from the calling object, so the answers come back to it.
X509_E_CHECK_RESULT X509RevCrlCheck(X509* certificate, int32_t caId, const void* copyIe);
X509_E_CHECK_RESULT X509RevOcspCheck(X509* certificate, int32_t caId);
// chain: the verified chain (leaf first); issuerIndex: the position of certificate's issuer.
X509_E_CHECK_RESULT X509RevSystemOcspCheck(X509* certificate, STACK_OF(X509) * chain, int issuerIndex);
// Every link of the chain is signed by the next one (the last by itself when self-signed). Run
// before any check that may send a request, so that a forged chain never makes us fetch the
// addresses it names.
int X509RevChainSignaturesOk(STACK_OF(X509) * chain);

// CRLs.
X509_CRL* X509CrlFromBytes(const void* bytes, size_t length);
void X509CrlUpRef(X509_CRL* crl);
void X509CrlFree(X509_CRL* crl);
KER_T_TIME_STAMP X509CrlLastUpdate(X509_CRL* crl);
KER_T_TIME_STAMP X509CrlNextUpdate(X509_CRL* crl);
int64_t X509CrlNumber(X509_CRL* crl);
int X509CrlVerify(X509_CRL* crl, X509* ca);
int X509CrlIsGood(X509_CRL* crl, X509* certificate);

// OCSP.
struct X509CaTrust {
  X509* Ca;
  STACK_OF(X509) * Stack;
  X509_STORE* Store;
};
X509CaTrust* X509CaTrustNew(X509* ca);
void X509CaTrustFree(X509CaTrust* trust);
int X509CaTrustAdd(X509CaTrust* trust, X509* certificate);
struct X509OcspQuery {
  OCSP_CERTID* Id;  // owned by the request
  OCSP_REQUEST* Request;
};
X509OcspQuery* X509OcspQueryNew(X509CaTrust* trust, X509* certificate);
void X509OcspQueryFree(X509OcspQuery* query);
size_t X509OcspQueryToDer(X509OcspQuery* query, uint8_t** out);  // out: OPENSSL_free
// 0 good, 1 revoked, 2 unknown or unusable.
int X509OcspResponseCheck(X509CaTrust* trust, X509OcspQuery* query, const void* der, size_t length);
