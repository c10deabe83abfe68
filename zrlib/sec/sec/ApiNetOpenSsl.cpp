// The OpenSSL adapter module: process-wide OpenSSL objects, the "SystemLookup" lookup method with
// its certificate cache, the master key, and the time and name conversions.
#include "zrlib/sec/sec/ApiNetOpenSsl.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "zrlib/sec/sec/ApiNetOpenSslInternal.h"

namespace {

// Set as the last step of ModuleInit and reset as the first of ModuleFree, so a non-null value
// points to a fully built module. The accessors below treat null as not running.
std::atomic<ApiNetOpenSslModule*> g_module{nullptr};

// Attached to trusted-CA certificates by the TLS code; freed with the certificate.
void FreeX509AppData(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
  // The attached block must come from malloc. Certificates without one pass null here, which free
  // accepts.
  free(data);
}

void CacheClear(ApiNetOpenSslModule* module) {
  for (auto& [hash, entries] : module->Cache)
    for (auto& entry : entries) X509_free(entry.Certificate);
  module->Cache.clear();
}

// Looks a subject up in the cache; an entry past its notAfter is dropped. Module lock held.
X509* CacheFind(ApiNetOpenSslModule* module, const X509_NAME* name, KER_T_TIME_STAMP now) {
  auto it = module->Cache.find(ApiNetOpenSslNameHash(name));
  if (it == module->Cache.end()) return nullptr;
  auto& entries = it->second;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Different subjects can share a 32-bit hash, so the bucket only narrows the search and the
    // full name decides.
    if (X509_NAME_cmp(X509_get_subject_name(entries[i].Certificate), name) != 0) continue;
    // An expired hit ends the search, so SystemLookupBySubject asks the system store for a
    // replacement. An entry whose notAfter could not be read holds 0 and is therefore dropped the
    // next time it is looked up.
    if (entries[i].NotAfter < now) {
      X509_free(entries[i].Certificate);
      entries.erase(entries.begin() + long(i));
      return nullptr;
    }
    return entries[i].Certificate;
  }
  return nullptr;
}

// Answers from the cache first, then from the system store, and returns 1 only with a certificate
// in result. Other object types, a null name or a stopped module give 0, which OpenSSL takes as
// not found.
int SystemLookupBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                          X509_OBJECT* result) {
  ApiNetOpenSslModule* module = g_module.load();
  if (type != X509_LU_X509 || !module || !name) return 0;
  X509* found = nullptr;
  {
    // The lock also covers the system search, so two threads missing the same subject cannot both
    // add it.
    std::lock_guard<std::mutex> guard(module->Lock);
    KER_T_TIME_STAMP now = 0;
    KerClockNow(&now);
    found = CacheFind(module, name, now);
    if (!found && module->System) {
      found = ModNetWinPvdSysLookupFind(module->System, name);
      if (found) {
        ApiNetOpenSslCacheEntry entry{found, ApiNetOpenSslTimeFromAsn1(X509_get0_notAfter(found))};
        // The reference returned by the system lookup passes to the cache here; CacheFind or
        // CacheClear frees it later.
        module->Cache[ApiNetOpenSslNameHash(name)].push_back(entry);
      }
    }
    if (found) X509_up_ref(found);  // the caller's reference; the cache keeps its own
  }
  if (!found) return 0;
  X509_STORE_add_cert(X509_LOOKUP_get_store(lookup), found);
  // The library counts a reference of its own for the answer and never lets go of the lookup's
  // one: the answer borrows the certificate, which the store and the cache keep alive.
  X509_OBJECT_set1_X509(result, found);
  // Counting from the cache's one reference: ours makes two, the store's three, the answer's four.
  // The two frees leave those of the cache and the store.
  X509_free(found);  // the answer's
  X509_free(found);  // ours
  return 1;
}

void ModuleInit(void* context, void*) {
  // The kernel supplies ModuleSize bytes and the module is constructed in place, which is why
  // ModuleFree runs the destructor but does not release the memory.
  auto* module = new (context) ApiNetOpenSslModule();
  OPENSSL_init_ssl(0, nullptr);
  module->SslIndex = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, nullptr);
  module->X509Index =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, nullptr, nullptr, FreeX509AppData);
  module->BioMethod = ApiNetOpenSslBioMethodNew();
  module->Lookup = X509_LOOKUP_meth_new("SystemLookup");
  if (module->Lookup) X509_LOOKUP_meth_set_get_by_subject(module->Lookup, SystemLookupBySubject);
  module->System = ModNetWinPvdSysLookupNew();
  g_module.store(module);
}

void ModuleThreadExit(void*) {
  OPENSSL_thread_stop();
}

void ModuleFree(void* context) {
  auto* module = static_cast<ApiNetOpenSslModule*>(context);
  g_module.store(nullptr);
  ModNetWinPvdSysLookupFree(module->System);
  X509_LOOKUP_meth_free(module->Lookup);
  // Certificates must go before the X509 index does: freeing one runs FreeX509AppData only while
  // the index is still registered, and attached data would leak otherwise.
  CacheClear(module);
  X509_free(module->SelfSigned);
  EVP_PKEY_free(module->SelfSignedKey);
  if (module->BioMethod) BIO_meth_free(module->BioMethod);
  CRYPTO_free_ex_index(CRYPTO_EX_INDEX_SSL, module->SslIndex);
  CRYPTO_free_ex_index(CRYPTO_EX_INDEX_X509, module->X509Index);
  EVP_PKEY_free(module->MasterKey);
  module->~ApiNetOpenSslModule();
  // OPENSSL_cleanup is left to the process exit: a second module in the same process (tests)
  // could not start OpenSSL again after it.
}

uint32_t ModuleSize() {
  return sizeof(ApiNetOpenSslModule);
}

}  // namespace

void ApiNetOpenSslModuleDesc(KerModuleDesc* desc) {
  KerModuleDescInit(desc);
  desc->Size = ModuleSize;
  desc->Init = ModuleInit;
  // Every kernel thread gets a zeroed 32-bit value of the module.
  desc->ThreadValueCreate = [](void*) -> void* { return calloc(1, sizeof(uint32_t)); };
  desc->ThreadValueDestroy = [](void*, void* value) { free(value); };
  desc->ThreadExit = ModuleThreadExit;
  desc->Free = ModuleFree;
}

ApiNetOpenSslModule* ApiNetOpenSslModuleGet() {
  return g_module.load();
}

// Without a module the result is -1, which is not a valid application-data index.
int ApiNetOpenSslSslIndex() {
  ApiNetOpenSslModule* module = g_module.load();
  return module ? module->SslIndex : -1;
}
int ApiNetOpenSslX509Index() {
  ApiNetOpenSslModule* module = g_module.load();
  return module ? module->X509Index : -1;
}
BIO_METHOD* ApiNetOpenSslBioMethod() {
  ApiNetOpenSslModule* module = g_module.load();
  return module ? module->BioMethod : nullptr;
}
X509_LOOKUP_METHOD* ApiNetOpenSslLookupMethod() {
  ApiNetOpenSslModule* module = g_module.load();
  return module ? module->Lookup : nullptr;
}

int32_t ApiNetOpenSslMasterKeyId() {
  ApiNetOpenSslModule* module = g_module.load();
  if (!module) return 0;
  std::lock_guard<std::mutex> guard(module->Lock);
  return module->MasterKeyId;
}

// The copy is made under the lock and belongs to the caller, so it stays usable after
// ApiNetOpenSslMasterKeySet frees the stored key.
EVP_PKEY* ApiNetOpenSslMasterKeyDup() {
  ApiNetOpenSslModule* module = g_module.load();
  if (!module) return nullptr;
  std::lock_guard<std::mutex> guard(module->Lock);
  return module->MasterKey ? EVP_PKEY_dup(module->MasterKey) : nullptr;
}

// Ownership of key passes in even when no module is running, so callers must not free it
// afterwards. A null key clears the stored one.
void ApiNetOpenSslMasterKeySet(EVP_PKEY* key, int32_t id) {
  ApiNetOpenSslModule* module = g_module.load();
  if (!module) {
    EVP_PKEY_free(key);
    return;
  }
  EVP_PKEY* previous;
  {
    std::lock_guard<std::mutex> guard(module->Lock);
    previous = module->MasterKey;
    module->MasterKey = key;
    module->MasterKeyId = id;
  }
  // The old key is out of reach once the lock is dropped, so it can be freed without holding up
  // other threads.
  EVP_PKEY_free(previous);
}

int ApiNetOpenSslSessionKeyLogOn() {
  ApiNetOpenSslModule* module = g_module.load();
  return module ? module->SessionKeyLog.load() : 0;
}

void ApiNetOpenSslSessionKeyLogSet(int on) {
  ApiNetOpenSslModule* module = g_module.load();
  if (module) module->SessionKeyLog.store(on ? 1 : 0);
}

KER_T_TIME_STAMP ApiNetOpenSslTimeFromAsn1(const ASN1_TIME* time) {
  struct tm fields {};
  // The null test matters because ASN1_TIME_to_tm reads a null time as the current time, not as an
  // error.
  if (!time || !ASN1_TIME_to_tm(time, &fields)) return 0;
  KER_S_TIME date{};
  // struct tm counts years from 1900 and months from 0: January 2022 arrives as 122 and 0 and
  // becomes 2022 and 1.
  date.Year = uint16_t(fields.tm_year + 1900);
  date.Month = uint16_t(fields.tm_mon + 1);
  date.Day = uint16_t(fields.tm_mday);
  date.Hour = uint16_t(fields.tm_hour);
  date.Minute = uint16_t(fields.tm_min);
  date.Second = uint16_t(fields.tm_sec);
  KER_T_TIME_STAMP stamp = 0;
  KerTimeToFiletime(&date, &stamp);
  // An earlier date would be negative as a signed value, and huge if left unsigned, so it becomes
  // 0 like an unreadable one.
  return int64_t(stamp) > 0 ? stamp : 0;  // nothing before 1601
}

int ApiNetOpenSslTimeToAsn1(KER_T_TIME_STAMP stamp, ASN1_TIME* out) {
  KER_S_TIME date{};
  if (!out || !KerTimeFromFiletime(stamp, &date)) return 0;
  char text[32];
  // The four-digit year selects the GeneralizedTime form: midnight on 1 January 2022 becomes
  // 20220101000000Z. Fractions of a second are lost.
  snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", date.Year, date.Month, date.Day, date.Hour,
           date.Minute, date.Second);
  return ASN1_TIME_set_string(out, text) == 1 ? 1 : 0;
}

char* ApiNetOpenSslNameText(const X509_NAME* name) {
  if (!name) return nullptr;
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return nullptr;
  char* text = nullptr;
  if (X509_NAME_print_ex(bio, name, 0, 0x1110313UL) >= 0) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The memory BIO owns its bytes and does not terminate them, so they are copied with room for
    // a NUL before BIO_free. A name that prints as nothing yields an empty string, not null.
    text = static_cast<char*>(malloc(size_t(length) + 1));
    if (text) {
      if (length > 0) memcpy(text, data, size_t(length));
      text[length] = 0;
    }
  }
  BIO_free(bio);
  return text;
}

uint32_t ApiNetOpenSslNameHash(const X509_NAME* name) {
  // With no status pointer passed, a failed hash comes back as 0 and looks like an ordinary value,
  // so equal hashes never prove equal names.
  return uint32_t(X509_NAME_hash_ex(name, nullptr, nullptr, nullptr));
}
