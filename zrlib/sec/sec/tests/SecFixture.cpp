/*
 * Gives the security tests a working environment: one temporary folder per process, the adapter
 * module started against it, and certificates and TLS peers made there by the openssl tool. A
 * certificate name stands for a pair of files in that folder, name.pem and name.key, which the
 * Make functions write through Sh and which Cert and CertConf read back. A CA must therefore exist
 * before anything is issued from it. The module and the revocation CA are set up behind once
 * flags, so suites may ask for them repeatedly.
 */
#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/sec/sec/tests/SecFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "zrlib/core/kernel/KerNode.h"
#include "zrlib/bus/strm/StrmTypes.h"
#include "zrlib/sec/sec/X509Rev.h"

namespace sectest {
namespace {

struct TempFolder {
  std::string Path;
  TempFolder() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/sec-test-XXXXXX";
    char* made = mkdtemp(pattern);
    Path = made ? made : "/tmp";
  }
  ~TempFolder() {
    // The overload with an error code keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
};

size_t SecurityFolder(int kind, char* buffer, size_t size, int) {
  if (kind != 5 || size == 0) return 0;
  std::string path = TempDir() + "/sec";
  std::filesystem::create_directories(path);
  // The terminating null needs room too: /tmp/sec-test-XXXXXX/sec has 24 characters, so a buffer
  // of 24 is refused and one of 25 is enough. The returned length leaves the null out.
  if (path.size() >= size) return 0;
  memcpy(buffer, path.c_str(), path.size() + 1);
  return path.size();
}

}  // namespace

const std::string& TempDir() {
  static TempFolder folder;
  return folder.Path;
}

void StartModule() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The folder callback and the certificate directory variable are in place before Init, so
    // lookups the module makes from then on land in the temporary folder and not in the host's.
    KerProcessPathInstall(SecurityFolder);
    // The module's trust store: a folder of the test's own (empty until a test fills it).
    std::filesystem::create_directories(TempDir() + "/store");
    setenv(X509_get_default_cert_dir_env(), (TempDir() + "/store").c_str(), 1);
    static KerModuleDesc desc;
    ApiNetOpenSslModuleDesc(&desc);
    void* context = calloc(1, desc.Size());
    desc.Init(context, nullptr);
    ApiNetOpenSslMasterKeySet(ApiNetOpenSslRsaGenerate(2048), 1);
  });
}

int Sh(const std::string& command) {
  // The parentheses make the redirection cover a whole && chain, and a failed cd skips the
  // command. A shell ended by a signal gives -1.
  std::string line = "cd '" + TempDir() + "' && ( " + command + " ) >>cmd.log 2>&1";
  int status = system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

X509* LoadPem(const std::string& path) {
  return ApiNetOpenSslX509ReadPemFile(path.c_str());
}

X509* Cert(const std::string& name) {
  return LoadPem(TempDir() + "/" + name + ".pem");
}

// The key stays unencrypted (-nodes) because CertConf reads keys without a passphrase. The forged
// CA in TlsTest.cpp copies the subject "Test ca", so the two must change together.
void MakeCa(const std::string& name) {
  Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
     ".pem -days 30 -subj '/CN=Test " + name +
     "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

void MakeIssued(const std::string& name, const std::string& cn, const std::string& ca,
                const std::string& extensions) {
  // x509 -req takes the extensions from this file. The DNS name goes in as a subjectAltName, which
  // host name checks look at first.
  WriteFile(TempDir() + "/" + name + ".ext", "subjectAltName=DNS:" + cn + "\n" + extensions + "\n");
  Sh("openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name + ".csr -subj '/CN=" + cn +
     "' && openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
     ".key -CAcreateserial -out " + name + ".pem -days 10 -extfile " + name + ".ext");
}

// GET_CERT_CONF / GET_CLIENT_CERT_CONF of a certificate and key made by the tool.
KerMess* CertConf(uint16_t id, const std::string& name) {
  KerMess* m = X509MngMessAlloc(id, 4096);
  X509* x = Cert(name);
  ApiNetOpenSslX509AppendIe(x, &m, X509_IE_CERT);
  X509_free(x);
  std::string pem = ReadFile(TempDir() + "/" + name + ".key");
  // The BIO reads straight from pem's memory without copying, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  uint8_t* der = nullptr;
  X509_CERT_KEY_TYPE type;
  size_t length = ApiNetOpenSslKeyToDer(key, &der, &type);
  ApiNetOpenSslSealToIe(&m, der, X509_IE_CERT_PRIVATE_KEY, length);
  KerMessAddIe(&m, &type, X509_IE_CERT_PRIVATE_KEY_TYPE, sizeof type);
  free(der);
  EVP_PKEY_free(key);
  return m;
}

void MakeRevocationCa() {
  static std::once_flag once;
  std::call_once(once, [] {
    StartModule();
    WriteFile(TempDir() + "/ca.cnf",
              "[ca]\ndefault_ca=CA_default\n"
              "[CA_default]\ndir=.\ndatabase=index.txt\nnew_certs_dir=.\ncertificate=ca.pem\n"
              "private_key=ca.key\nserial=serial\ncrlnumber=crlnumber\ndefault_md=sha256\n"
              "default_days=10\ndefault_crl_days=2\npolicy=p\nunique_subject=no\ncopy_extensions=copy\n"
              "x509_extensions=leaf_ext\n"
              "[p]\ncommonName=supplied\n"
              "[leaf_ext]\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:9/ocsp\n"
              "crlDistributionPoints=URI:http://127.0.0.1:9/a.crl,URI:http://127.0.0.1:9/b.crl\n"
              "[odd_crl_ext]\n1.2.3.4=critical,ASN1:UTF8String:odd\n");
    MakeCa("ca");
    // openssl ca needs these files beforehand. Serials are hexadecimal and count up: good gets
    // 1000, revoked 1001, removed 1002.
    Sh("touch index.txt && echo 1000 > serial && echo 1000 > crlnumber");
    for (const char* name : {"good", "revoked", "removed"})
      Sh(std::string("openssl req -newkey rsa:2048 -nodes -keyout ") + name + ".key -out " + name +
         ".csr -subj /CN=" + name + " && openssl ca -batch -config ca.cnf -in " + name + ".csr -out " + name +
         ".pem");
    // The CRLs come last because -gencrl lists what index.txt marks as revoked at that moment.
    Sh("openssl ca -config ca.cnf -revoke revoked.pem && "
       "openssl ca -config ca.cnf -revoke removed.pem -crl_reason removeFromCRL && "
       "openssl ca -config ca.cnf -gencrl -out crl.pem && openssl crl -in crl.pem -outform DER -out crl.der "
       "&& "
       "openssl ca -config ca.cnf -gencrl -crlexts odd_crl_ext -out odd.crl");
    // MakeIssued signs with x509 -req, which bypasses index.txt; that is what makes these two
    // unknown to the database.
    MakeIssued("unlisted", "unlisted", "ca", "authorityInfoAccess=OCSP;URI:http://127.0.0.1:9/ocsp");
    MakeIssued("bare", "bare", "ca");
  });
}

void ToolServer::Start(const std::string& options) {
  Port = zrtest::FreeLoopbackPort();
  // A port comes free again once its server is gone, and the log of that earlier server would
  // say "ACCEPT" before this one listens: the client would then meet a closed or refusing port.
  std::remove((TempDir() + "/" + Log()).c_str());
  // exec replaces the shell, so Pid is the openssl process itself and the destructor's SIGTERM
  // reaches it. Start returns without waiting for the server to listen.
  std::string command = "cd '" + TempDir() +
                        "' && exec openssl s_server -accept 127.0.0.1:" + std::to_string(Port) +
                        " -naccept 1 " + options + " >" + Log() + " 2>&1";
  Pid = fork();
  if (Pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // _exit skips the static destructors; a plain exit in the child would remove the parent's
    // temporary folder.
    _exit(127);
  }
}

std::string ToolServer::Log() const {
  return "s_server-" + std::to_string(Port) + ".log";
}

std::string ToolServer::LogText() const {
  return ReadFile(TempDir() + "/" + Log());
}

ToolServer::~ToolServer() {
  // Pid is -1 before Start and after a failed fork, and kill(-1) would signal every process the
  // user may signal.
  if (Pid > 0) {
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
  }
}

}  // namespace sectest
