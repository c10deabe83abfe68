// The adapter module's context, shared by the adapter's own files only.
#pragma once
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "zrlib/sec/sec/ApiNetOpenSsl.h"

struct ApiNetOpenSslCacheEntry {
  X509* Certificate;  // one reference of the cache's own
  KER_T_TIME_STAMP NotAfter;
};

struct ApiNetOpenSslModule {
  BIO_METHOD* BioMethod = nullptr;
  int SslIndex = -1;
  int X509Index = -1;
  X509_LOOKUP_METHOD* Lookup = nullptr;
  NetWinPvdSystemLookup* System = nullptr;
  std::atomic<int> SessionKeyLog{0};
  std::mutex Lock;  // guards the master key and the cache
  int32_t MasterKeyId = 0;
  EVP_PKEY* MasterKey = nullptr;
  std::mutex SelfSignedLock;  // guards the default certificate (making it seals under Lock)
  X509* SelfSigned = nullptr;
  EVP_PKEY* SelfSignedKey = nullptr;
  std::unordered_map<uint32_t, std::vector<ApiNetOpenSslCacheEntry>> Cache;  // by subject hash
};

// The "cdri3 xfer" method (ApiNetOpenSslBio.cpp).
BIO_METHOD* ApiNetOpenSslBioMethodNew();
