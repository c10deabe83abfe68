// Shared fixture of the security tests: the adapter module started once per process with a fresh
// master key, a temporary folder (also the process's security folder), and the openssl command
// line tool for making test certificates and peers.
#pragma once
#include <openssl/x509.h>
#include <sys/types.h>

#include <string>

#include "zrlib/sec/sec/ApiNetOpenSsl.h"

namespace sectest {

// Starts the module (once) and loads a 2048-bit master key.
void StartModule();
// The test's temporary folder (made once per process, removed at exit).
const std::string& TempDir();
// Runs a shell command in the temporary folder; its exit status. Output goes to cmd.log there.
int Sh(const std::string& command);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
X509* LoadPem(const std::string& path);
X509* Cert(const std::string& name);  // name.pem in the temporary folder
// A test CA ("ca"), and certificates issued by it: name.pem / name.key in the temporary folder.
// extraConfig is appended to the extension section of the issued certificate.
void MakeCa(const std::string& name = "ca");
void MakeIssued(const std::string& name, const std::string& cn, const std::string& ca = "ca",
                const std::string& extensions = "");

// The CA "ca" run with a database (ca.cnf, index.txt): "good" is valid, "revoked" revoked without a
// reason, "removed" listed with reason removeFromCRL (all three name CRL and OCSP addresses on
// 127.0.0.1:9), "unlisted" issued outside the database, "bare" without addresses; crl.pem/crl.der
// list them, odd.crl carries an unknown critical extension.
void MakeRevocationCa();
// A GET_CERT_CONF-like answer (id) with the certificate name.pem, its sealed key and key type.
KerMess* CertConf(uint16_t id, const std::string& name);

// "openssl s_server" serving one connection on a free loopback port, its output in a log of its
// own in the temporary folder; ended with the object.
struct ToolServer {
  pid_t Pid = -1;
  int Port = 0;
  // options follow "s_server -accept 127.0.0.1:<port> -naccept 1".
  void Start(const std::string& options);
  std::string Log() const;
  std::string LogText() const;
  ~ToolServer();
};

}  // namespace sectest
