// Trusted issuers from the system's default trust store, and the host name.
//
// The store is the library's hash directory: files named <subject hash>.<n>. Only roots are
// taken (self-signed CA certificates), and a subject must equal the asked name exactly: an
// intermediate or a certificate whose subject merely contains the name is never made a trust
// anchor by this lookup.
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/sec/sec/ApiNetOpenSsl.h"

struct NetWinPvdSystemLookup {
  std::vector<std::string> Directories;
};

namespace {

std::vector<std::string> TrustDirectories() {
  const char* list = getenv(X509_get_default_cert_dir_env());
  if (!list || !*list) list = X509_get_default_cert_dir();
  std::vector<std::string> directories;
  std::string text = list ? list : "";
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) directories.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return directories;
}

bool IsValidRootFor(X509* certificate, const X509_NAME* name) {
  if (X509_NAME_cmp(X509_get_subject_name(certificate), name) != 0) return false;
  uint32_t flags = X509_get_extension_flags(certificate);
  if (!(flags & EXFLAG_CA) || !(flags & EXFLAG_SS)) return false;
  time_t now = time(nullptr);
  return X509_cmp_time(X509_get0_notBefore(certificate), &now) < 0 &&
         X509_cmp_time(X509_get0_notAfter(certificate), &now) > 0;
}

}  // namespace

NetWinPvdSystemLookup* ModNetWinPvdSysLookupNew() {
  auto* lookup = new NetWinPvdSystemLookup();
  lookup->Directories = TrustDirectories();
  return lookup;
}

void ModNetWinPvdSysLookupFree(NetWinPvdSystemLookup* lookup) {
  delete lookup;
}

X509* ModNetWinPvdSysLookupFind(NetWinPvdSystemLookup* lookup, const X509_NAME* name) {
  if (!lookup || !name || X509_NAME_entry_count(name) == 0) return nullptr;
  unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, nullptr);
  for (const std::string& directory : lookup->Directories) {
    for (int n = 0;; ++n) {
      char file[32];
      snprintf(file, sizeof file, "/%08lx.%d", hash, n);
      std::string path = directory + file;
      if (access(path.c_str(), R_OK) != 0) break;
      X509* certificate = ApiNetOpenSslX509ReadPemFile(path.c_str());
      if (certificate && IsValidRootFor(certificate, name)) return certificate;
      X509_free(certificate);
    }
  }
  return nullptr;
}

size_t ModNetWinPvdGetHostName(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  char name[256];
  if (gethostname(name, sizeof name) != 0) {
    buffer[0] = 0;
    return 0;
  }
  name[sizeof name - 1] = 0;
  size_t length = strnlen(name, sizeof name);
  if (length >= size) length = size - 1;
  memcpy(buffer, name, length);
  buffer[length] = 0;
  return length;
}
