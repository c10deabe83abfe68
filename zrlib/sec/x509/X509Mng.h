// The "X509 Mng" thread: the one place through which the server reaches certificates. It declares
// the thread type X509_MNG (56), settles the master key at start (with the short-lived "X509 Master
// Key Loader" thread and the database), hosts the revocation manager, answers requests for the
// default certificate (Id -1) itself and forwards every other certificate request to the "X509 Mng"
// DB module, keeping the requester as sender so the answer goes straight back. Without a database
// a local responder ("X509_NoDb") answers in its place. Its one client port is bound to the
// resource manager: the start-up waits for it and for the database thread (found by type). It
// becomes ready (and registers itself with the revocation registry) once the master key is settled
// and every CA's revocation object loaded.
//
// Also here: the optional TLS key logger thread "X509 TLS Key Loader" and the certificate loader
// thread "X509 Cert Loader" (X509Loader.cpp).
//
// Calls: the kernel (threads, ports, messages, timers, log), the OpenSSL adapter and revocation
// registry of zrlib/sec/sec, the folders and ini accessors of the host.
#pragma once

#include <cstdint>
#include <string>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/sec/x509/X509Types.h"

// The init block of "X509 Mng" (all zero in QovPro): UseLocal 0 looks for the database thread;
// UseLocal 1 sends database requests to DbHandle, or to a local responder when DbHandle is 0.
struct X509MngInit {
  int32_t UseLocal;
  KER_T_HANDLE DbHandle;
};

// Settings of the manager, its key logger and its loader.
struct X509Settings {
  std::string MasterKeyFile;  // [MasterKey] File; empty: "master.key" in the security folder
  int32_t Pem = 1;            // [MasterKey] PEM
  int32_t Generate = 0;       // [MasterKey] Generate
  int32_t BuiltIn = 1;        // [MasterKey] BuiltIn: the installation's key file, made once when absent
  int32_t KeyLoggerEnabled = 0;  // [TlsKeyLogger] Enabled
  std::string KeyLoggerFile;     // [TlsKeyLogger] File; empty: "TlsKeys" in the log folder
  int32_t KeyLoggerSize = 1000000;  // [TlsKeyLogger] Size; below 10000 counts as 10000
  int32_t LoaderEnabled = 0;        // [CertLoader] Enabled
  std::string LoaderRequestFile;    // [CertLoader] RequestFile; empty: "CertLoader.req" in the DB folder
  int32_t LoaderParalel = 0;        // [CertLoader] Paralel
  int32_t LoaderDebug = 0;          // [CertLoader] Debug (writes nothing secret)
};
// The settings from the ini file ([MasterKey], [TlsKeyLogger], [CertLoader]), or those given to
// X509SettingsOverride (for programs without an ini store).
X509Settings X509SettingsRead();
void X509SettingsOverride(const X509Settings* settings);  // null: read the ini again

// The master key file: [MasterKey] File, after the older [MasterKey] Path setting has had its file
// deleted and been dropped. Its folder is made (mode 0700) when missing.
std::string X509MasterKeyPath(const X509Settings& settings);

// The thread descriptor of "X509 Mng" (pooled) and its creation with an init block (null: zeros).
void X509MngThreadDesc(KerThreadDesc* desc);
KER_T_HANDLE X509MngCreate(const X509MngInit* init);

// The key logger ("X509 TLS Key Loader"): made when [TlsKeyLogger] Enabled; its handle or 0.
KER_T_HANDLE X509KeyLoggerStart(const X509Settings& settings);
// The lines of the session keys of an SSL_CON_ESTABLISHED message, each ended by a line feed.
std::string X509SslConKeysText(KerMess* m);

// The certificate loader ("X509 Cert Loader"): the thread descriptor and its start when
// [CertLoader] Enabled (0 when not made).
void X509LoaderThreadDesc(KerThreadDesc* desc);
KER_T_HANDLE X509LoaderStart();

// Session keys are handed to the TLS connections' established records while the key logger runs
// or connection recording is on; source 0 is the logger, 1 the recording.
void X509SessionKeysWanted(int source, int on);
