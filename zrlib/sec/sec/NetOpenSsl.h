// The "NetOpenSsl" thread: the TLS filter transport NET_TLS_FLT. A user opens it like any stream
// transport; it opens its own lower NET_TCP transport and runs TLS (the connection core of
// NetOpenSslTls.h) between the two data paths of a two-path object: the primary path carries the
// user's plaintext, the secondary path the lower transport's ciphertext through the "cdri3 xfer"
// BIO. A listener (Server 1) owns the server certificate and context and makes one connection
// transport for each connection its lower TCP server offers.
//
// Certificates, trusted-CA lists, client certificates and user identification come from the
// "X509 Mng" thread; every request goes out from the transport's own handle, so the answer comes
// back to it.
//
// Calls: the stream framework (registry, two-path objects, clients, data paths), the connection
// core, the adapter (BIO) and the kernel (ports, timers, trace).
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"

// Transport states, traced under NET_OPENSSL_TRACE_SSL_TRANS_STATE.
enum NET_OPENSSL_E_SSL_STATE : int32_t {
  NET_OPENSSL_SSL_STATE_CLOSED = 0,
  NET_OPENSSL_SSL_STATE_OPEN_LL = 1,
  NET_OPENSSL_SSL_STATE_CLOSE_LL = 2,
  NET_OPENSSL_SSL_STATE_WAIT_CERT = 3,
  NET_OPENSSL_SSL_STATE_WAIT_TRUSTED_CA_LIST = 4,
  NET_OPENSSL_SSL_STATE_DISABLED = 5,
  NET_OPENSSL_SSL_STATE_ENABLE_LL = 6,
  NET_OPENSSL_SSL_STATE_DISABLE_LL = 7,
  NET_OPENSSL_SSL_STATE_ENABLED = 8,
  NET_OPENSSL_SSL_STATE_HANDSHAKE = 9,
  NET_OPENSSL_SSL_STATE_IDENTIFY_USER = 10,
  NET_OPENSSL_SSL_STATE_ACTIVE = 11,
  NET_OPENSSL_SSL_STATE_SHUTDOWN_REQ = 12,
  NET_OPENSSL_SSL_STATE_SHUTDOWN = 13,
  NET_OPENSSL_SSL_STATE_SHUTDOWN_FINISH = 14,
  NET_OPENSSL_SSL_STATE_ERROR = 15,
};

// Timer messages (group NET_OPENSSL) and their lengths.
enum : uint16_t {
  NET_OPENSSL_MESS_TLS_HANDSHAKE_TIMER = 0,
  NET_OPENSSL_MESS_TLS_SHUTDOWN_TIMER = 1,
  NET_OPENSSL_MESS_TLS_CLOSE_TIMER = 2,
};
enum : uint32_t {
  NET_OPENSSL_HANDSHAKE_MS = 5000,
  NET_OPENSSL_SHUTDOWN_MS = 1000,
  NET_OPENSSL_CLOSE_MS = 3000,
};

// The trace record of a state change (New = -1: the transport is gone).
enum : uint32_t { NET_OPENSSL_TRACE_SSL_TRANS_STATE = 84 };
struct SSL_TRANS_STATE_CONTENTS {
  uint32_t Id;  // the transport's handle
  int32_t Old;
  int32_t New;
};
static_assert(sizeof(SSL_TRANS_STATE_CONTENTS) == 12);

// The service type of the "X509 Mng" thread, which the provider's second port looks for.
enum : uint32_t { NET_OPENSSL_X509_MNG_THREAD_TYPE = 56 };

// The thread descriptor: name "NetOpenSsl", pooled. Ready once the resource manager is found; the
// "X509 Mng" handle is taken when that thread is ready.
void NetOpenSslThreadDesc(KerThreadDesc* desc);
