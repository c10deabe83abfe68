// TLS on the socket provider's TCP sockets: the "SslSock" thread and the TLS variant of the TCP
// socket slots. Every slot of a socket runs on the waiter that holds it (the transmit notice is
// always posted to it), so the socket's SSL object is used by one thread at a time.
#include "zrlib/sec/sec/SslSock.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/net/net/NetPvdSock.h"
#include "zrlib/net/net/NetSockLinux.h"

namespace {

constexpr const char* kSource = "zrlib/sec/SslSock";
constexpr uint32_t kReadChunk = 16384;
constexpr uint32_t kWriteChunk = 16384;
// Ciphertext each BIO pair holds: several records, so that one wake-up reads or sends them all in
// one system call (OpenSSL's default, 17 KiB, holds one and made a recv and a send per record).
constexpr size_t kPairBytes = 64 * 1024;
// The most a record adds to its plaintext (header, and the expansion TLS allows).
constexpr size_t kRecordExpansion = 5 + 2048;
// How long a closing connection waits for the socket to take its close_notify.
std::atomic<int> g_closeFlushMs{250};
// Places of the reported failures.
enum : uint32_t {
  kPlaceNoSsl = 34,
  kPlaceNoCertFile = 42,
  kPlaceHandshake = 37,
  kPlaceRead = 159,
  kPlaceWrite = 206,
  kPlaceCertFile = 491,
};
enum : int32_t { kPortRm = 0, kPortDns = 1 };
enum CloseWait : int { kCloseWaitNone = 0, kCloseWaitShutdown, kCloseWaitClose };

struct SslSockCtx {
  NetPvdSockPool Pool;
  StrmRegistry Registry;
  NetPvdSockKind TlsKind;
  NetPvdSockKind DtlsKind;
  StrmProvider Tls;
  StrmProvider Dtls;
  SSL_CTX* Ctx;
  uint32_t PortsReady;
  int Ready;
};

struct SslSockSocket {
  NetPvdSockLinux Tcp;  // first: the TCP slots work on it unchanged
  SSL* Ssl;
  BIO* NetRx;  // network side of the receive pair: ciphertext from the socket goes in
  BIO* NetTx;  // network side of the send pair: ciphertext for the socket comes out
  int Handshaking;
  int TlsClosed;  // the peer's close_notify was read
  // A disable or close whose close_notify waits for room in the socket (g_closeFlushMs at most):
  // the step it ends, its time limit (steady clock, ns), and whether OpenSSL has put the
  // close_notify into the send pair yet (a full pair refuses it until it has been sent from).
  CloseWait Closing;
  int64_t CloseDueNs;
  int CloseNotifyQueued;
};

SslSockSocket* S(NetPvdSock* s) {
  return reinterpret_cast<SslSockSocket*>(s);
}
NetPvdSockLinux* L(NetPvdSock* s) {
  return reinterpret_cast<NetPvdSockLinux*>(s);
}
SslSockCtx* CtxOf(NetPvdSock* s) {
  return static_cast<SslSockCtx*>(static_cast<NetPvdSockPool*>(s->KindContext)->OwnerContext);
}
const NetPvdSockOps* Tcp() {
  return NetPvdSockLinuxOps(NET_PVD_KIND_TCP);
}

// The OpenSSL error queue, emptied, behind "source(place):".
void FailTls(NetPvdSock* s, uint32_t place) {
  char text[512];
  int used = snprintf(text, sizeof text, "%s(%u):", kSource, place);
  while (unsigned long e = ERR_get_error()) {
    if (used >= int(sizeof text) - 2) continue;
    ERR_error_string_n(e, text + used, sizeof text - size_t(used));
    used = int(strlen(text));
    if (used < int(sizeof text) - 1) text[used++] = '\n', text[used] = 0;
  }
  ApiNetPvdSockFail(s, NET_E_RESULT_LOCAL_HOST_ERROR, 0, text, kSource, place);
}

bool Wait(int error) {
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

void Watch(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  uint32_t events = 0;
  if (l->Fd >= 0) {
    if (l->Listening) {
      if (l->AcceptWanted) events = EPOLLIN;
    } else if (s->State & NET_PVD_SOCK_S_CONNECTING) {
      events = EPOLLOUT;
    } else {
      if (l->RxWanted) events |= EPOLLIN;
      if (l->TxBlocked) events |= EPOLLOUT;
      if (!l->CloseSeen && (s->State & NET_PVD_SOCK_S_CONNECTED)) events |= EPOLLRDHUP;
    }
  }
  NetPvdSockWatch(&l->Link, events ? l->Fd : -1, events);
}

void SeeClose(NetPvdSock* s, int error) {
  NetPvdSockLinux* l = L(s);
  if (l->CloseSeen.Set()) return;
  l->CloseError = error;
  NetPvdSockCloseEvent(s, error, 1);
}

// Sends the ciphertext the send pair holds; TxLock held.
void FlushLocked(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  SslSockSocket* t = S(s);
  while (l->Fd >= 0) {
    char* p = nullptr;
    int n = BIO_nread0(t->NetTx, &p);
    if (n <= 0) break;
    ssize_t r = send(l->Fd, p, size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      BIO_nread(t->NetTx, &p, int(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      l->TxBlocked = 1;
      break;
    }
    NetPvdSockTxAbort(s);
    SeeClose(s, r < 0 ? errno : EPIPE);
    break;
  }
}

// Every acknowledgement is a message that wakes the user: the bytes SSL_write took are
// acknowledged in batches of a quarter of the user's window (what is held goes out with the
// waiter's flush timer within NET_PVD_SOCK_FLUSH_US, and at once while the user asks for the path
// to empty). A socket no waiter has taken in holds nothing back.
void TxAckBatched(NetPvdSock* s) {
  const uint32_t held = s->Unacked.load();
  if (held == 0) return;
  if (!StrmDataPathTxAckDue(NetPvdSockPath(s), held, 4) && NetPvdSockFlushSoon(&L(s)->Link)) return;
  NetPvdSockTxAck(s);
}

void Flush(NetPvdSock* s) {
  std::lock_guard<std::mutex> g(L(s)->TxLock);
  FlushLocked(s);
}

// Puts the close_notify into the send pair (once OpenSSL takes it) and sends what the socket takes;
// TxLock held. true when nothing of it is left to send.
bool SendCloseNotifyLocked(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  SslSockSocket* t = S(s);
  l->TxBlocked = 0;
  FlushLocked(s);
  if (!t->CloseNotifyQueued && !l->TxBlocked) {
    t->CloseNotifyQueued = SSL_shutdown(t->Ssl) >= 0;
    FlushLocked(s);
  }
  ERR_clear_error();
  return l->Fd < 0 || !l->TxBlocked || (t->CloseNotifyQueued && BIO_ctrl_pending(t->NetTx) == 0);
}

// User data through SSL_write into the send pair, and on to the socket; TxLock held.
void WriteLocked(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  SslSockSocket* t = S(s);
  if (!(s->State & NET_PVD_SOCK_S_TX_ALLOWED)) {
    NetPvdSockTxAbort(s);
    return;
  }
  if (l->Fd < 0 || !(s->State & NET_PVD_SOCK_S_CONNECTED) || !t->Ssl) return;
  l->TxBlocked = 0;
  FlushLocked(s);
  while (!l->TxBlocked) {
    uint8_t* data = nullptr;
    uint32_t n = kWriteChunk;
    if (!StrmDataQueueReadChunk(&s->TxQueue, &data, &n)) break;
    if (n == 0) continue;
    // A record goes into the send pair only when all of it fits: one that did not would stay
    // half-written inside OpenSSL, and nothing, not even the close_notify, could follow it until
    // the same bytes were written again.
    if (BIO_ctrl_get_write_guarantee(SSL_get_wbio(t->Ssl)) < n + kRecordExpansion) {
      StrmDataQueueUnread(&s->TxQueue, n);
      FlushLocked(s);  // an empty pair, unless the socket is full
      if (!l->TxBlocked) continue;
      break;
    }
    int r = SSL_write(t->Ssl, data, int(n));
    if (r > 0) {
      // The records gather in the send pair and go out together when it fills or the queue ends.
      StrmDataQueueUnread(&s->TxQueue, n - uint32_t(r));
      continue;
    }
    StrmDataQueueUnread(&s->TxQueue, n);
    int error = SSL_get_error(t->Ssl, r);
    if (error == SSL_ERROR_WANT_WRITE) {
      FlushLocked(s);  // the send pair is full: what went out makes room
      if (!l->TxBlocked) continue;
    } else if (!Wait(error)) {
      NetPvdSockTxAbort(s);
      FailTls(s, kPlaceWrite);
    }
    break;
  }
  FlushLocked(s);
  StrmDataQueueReleaseRead(&s->TxQueue);
  TxAckBatched(s);
  // The user's end of stream: close_notify, then the end of the TCP stream once it is out (a full
  // socket is waited for as for data).
  if (!l->TxBlocked && (s->State & NET_PVD_SOCK_S_TX_EMPTY) && s->TxQueue.Unread == 0 && SendCloseNotifyLocked(s)) {
    if (l->Fd >= 0) shutdown(l->Fd, SHUT_WR);
    NetPvdSockTxEmptyDone(s);
  }
}

// The handshake while it runs, then plaintext to the user as the data path gives credit.
void Process(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  SslSockSocket* t = S(s);
  if (t->Handshaking) {
    int r = SSL_do_handshake(t->Ssl);
    if (r != 1) {
      if (!Wait(SSL_get_error(t->Ssl, r))) {
        t->Handshaking = 0;
        Flush(s);  // the alert
        FailTls(s, kPlaceHandshake);
      }
      return;
    }
    t->Handshaking = 0;
  }
  StrmDataPath* path = NetPvdSockPath(s);
  while (!t->TlsClosed) {
    l->RxStarved.store(1);  // before the look at the credit, so that no notice is missed
    uint32_t room = StrmDataPathRxIsActive(path) ? StrmDataPathRxSendable(path) : 0;
    if (room == 0 || !NetPvdSockRxHeldSend(s)) break;
    l->RxStarved.store(0);
    // One message takes every record the receive pair holds, as far as the credit and the packet
    // size allow: each message costs the user a turn (and its echo or answer one more), and a
    // message per record made four of them out of what one read from the socket.
    const uint32_t there = uint32_t(SSL_pending(t->Ssl)) + uint32_t(BIO_ctrl_pending(SSL_get_rbio(t->Ssl)));
    const uint32_t n = std::min({room, s->Trans->MaxPacket, std::max(kReadChunk, there)});
    uint8_t* data = NetPvdSockRxReserve(s, n, nullptr, nullptr, nullptr);
    if (!data) break;
    uint32_t got = 0;
    int r = 0;
    while (got < n && (r = SSL_read(t->Ssl, data + got, int(n - got))) > 0) got += uint32_t(r);
    const int error = r > 0 ? SSL_ERROR_NONE : SSL_get_error(t->Ssl, r);
    if (got > 0)
      s->Ops->Deliver(s, int32_t(got));
    else
      NetPvdSockRxDrop(s);
    if (r > 0) continue;  // the message is full: more may be there
    if (error == SSL_ERROR_ZERO_RETURN) {
      t->TlsClosed = 1;
      SeeClose(s, 0);
    } else if (!Wait(error)) {
      FailTls(s, kPlaceRead);
    }
    break;
  }
}

// ---- slots ----

int Construct(NetPvdSock* s, NetPvdSock* server) {
  Tcp()->Construct(s, server);
  SslSockSocket* t = S(s);
  t->Ssl = SSL_new(CtxOf(s)->Ctx);
  BIO *sslRx = nullptr, *sslTx = nullptr;
  if (!t->Ssl || !BIO_new_bio_pair(&sslRx, kPairBytes, &t->NetRx, kPairBytes) ||
      !BIO_new_bio_pair(&sslTx, kPairBytes, &t->NetTx, kPairBytes)) {
    BIO_free(sslRx);
    BIO_free(t->NetRx);
    BIO_free(sslTx);
    SSL_free(t->Ssl);
    t->Ssl = nullptr;
    t->NetRx = t->NetTx = nullptr;
    ERR_clear_error();
    return 0;
  }
  SSL_set_bio(t->Ssl, sslRx, sslTx);
  SSL_set_mode(t->Ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
  // An accepted connection answers with its server's certificate.
  if (server && S(server)->Ssl) {
    if (X509* certificate = SSL_get_certificate(S(server)->Ssl)) SSL_use_certificate(t->Ssl, certificate);
    if (EVP_PKEY* key = SSL_get_privatekey(S(server)->Ssl)) SSL_use_PrivateKey(t->Ssl, key);
    ERR_clear_error();
  }
  return 0;
}

int Destruct(NetPvdSock* s) {
  SslSockSocket* t = S(s);
  SSL_free(t->Ssl);  // with the SSL sides of both pairs
  BIO_free(t->NetRx);
  BIO_free(t->NetTx);
  t->Ssl = nullptr;
  t->NetRx = t->NetTx = nullptr;
  return Tcp()->Destruct(s);
}

int Post(NetPvdSock* s, uint32_t bits) {
  // Credit for a socket that is not waiting for it: its reads go on as the socket turns readable.
  if (bits == NET_B_PVD_SOCK_RX_READY && !L(s)->RxStarved.load()) return 0;
  NetPvdSockPost(&L(s)->Link, bits);  // everything else runs on the socket's waiter
  return 0;
}

const char* CertFile(NetPvdSock* s) {
  KerMess* request = s->Trans->Base.Trans.Request;
  void* env = request ? KerMessFindIe(request, CDRI3_IE_CONFIG_ENV) : nullptr;
  void* ie = env ? KerIeFindChild(env, CDRI3_IE_NET_TLS_CERT_FILE) : nullptr;
  if (!ie || KerIeHeader(ie)->Len <= 0 || !memchr(ie, 0, size_t(KerIeHeader(ie)->Len))) return nullptr;
  return static_cast<const char*>(ie);
}

int Open(NetPvdSock* s) {
  SslSockSocket* t = S(s);
  if (!t->Ssl) {
    ApiNetPvdSockFail(s, NET_E_RESULT_LOCAL_HOST_ERROR, 0, "no TLS object", kSource, kPlaceNoSsl);
    return 0;
  }
  if (s->Trans->Accepted) return Tcp()->Open(s);
  if (s->State & NET_PVD_SOCK_S_SERVER) {
    const char* file = CertFile(s);
    if (!file) {
      ApiNetPvdSockFail(s, NET_E_RESULT_LOCAL_HOST_ERROR, 0, "no certificate file", kSource, kPlaceNoCertFile);
      return 0;
    }
    if (SSL_use_certificate_file(t->Ssl, file, SSL_FILETYPE_PEM) != 1 ||
        SSL_use_PrivateKey_file(t->Ssl, file, SSL_FILETYPE_PEM) != 1) {
      FailTls(s, kPlaceCertFile);
      return 0;
    }
  } else {
    // A client verifies its server: the default trust store, and the name (or address) it connects to.
    SSL_set_verify(t->Ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(t->Ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (s->ConnectHost && *s->ConnectHost) {
      SSL_set_tlsext_host_name(t->Ssl, s->ConnectHost);
      if (X509_VERIFY_PARAM_set1_ip_asc(param, s->ConnectHost) != 1) SSL_set1_host(t->Ssl, s->ConnectHost);
    } else if (s->Peer.Ip.Version == 4 || s->Peer.Ip.Version == 6) {
      char text[64];
      NetAddrToText(&s->Peer.Ip, text, sizeof text);
      X509_VERIFY_PARAM_set1_ip_asc(param, text);
    }
    ERR_clear_error();
  }
  return Tcp()->Open(s);
}

int Connected(NetPvdSock* s) {
  Tcp()->Connected(s);
  SslSockSocket* t = S(s);
  if (!t->Ssl) return 0;
  if (s->Trans->Accepted)
    SSL_set_accept_state(t->Ssl);
  else
    SSL_set_connect_state(t->Ssl);
  t->Handshaking = 1;
  Process(s);
  Flush(s);
  return 0;
}

void ContinueClose(NetPvdSock* s);

int RxComplete(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  SslSockSocket* t = S(s);
  if (t->Closing) {
    // Nothing more is read for a connection that is going; a hang-up or an error ends its wait.
    l->RxWanted = 0;
    ContinueClose(s);
    return 0;
  }
  if (l->Listening || !(s->State & (NET_PVD_SOCK_S_CONNECTED | NET_PVD_SOCK_S_PEER_CLOSED)) || !t->Ssl) return 0;
  bool ended = false;
  int error = 0;
  l->RxWanted = 1;
  while (l->Fd >= 0) {
    char* region = nullptr;
    int room = BIO_nwrite0(t->NetRx, &region);
    if (room <= 0) {
      l->RxWanted = 0;  // the receive pair is full until OpenSSL reads from it
      break;
    }
    ssize_t r = recv(l->Fd, region, size_t(room), MSG_DONTWAIT);
    if (r > 0) {
      BIO_nwrite(t->NetRx, &region, int(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;
    error = r < 0 ? errno : 0;
    l->RxWanted = 0;
    break;
  }
  Process(s);
  {
    std::lock_guard<std::mutex> g(l->TxLock);
    // A finished handshake lets queued user data go; handshake answers and alerts go out too.
    if (!t->Handshaking) WriteLocked(s);
    FlushLocked(s);
  }
  if (BIO_ctrl_get_write_guarantee(t->NetRx) > 0 && !ended) l->RxWanted = 1;
  if (ended) SeeClose(s, error);
  Watch(s);
  return 0;
}

int TxComplete(NetPvdSock* s) {
  if (S(s)->Closing) {
    ContinueClose(s);
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(L(s)->TxLock);
    WriteLocked(s);
  }
  Watch(s);
  return 0;
}

int EndStep(NetPvdSock* s, CloseWait step) {
  return step == kCloseWaitClose ? Tcp()->Close(s) : Tcp()->Shutdown(s);
}

// A connection that is disabled or closed without the user's end of stream still ends TLS
// properly: its close_notify goes out before the TCP shutdown, so the peer sees a closed session
// and not a truncated one. A full socket (the last of a bulk transfer still on its way) would drop
// it with the shutdown: the step then waits for the socket to turn writable, at most
// g_closeFlushMs, while the waiter serves its other sockets (the step ends in ContinueClose).
int CloseStep(NetPvdSock* s, CloseWait step) {
  NetPvdSockLinux* l = L(s);
  SslSockSocket* t = S(s);
  if (t->Closing) {
    // A wait runs already and ends with one step done; a close met there ends with the close.
    if (step == kCloseWaitClose) t->Closing = step;
    return 0;
  }
  if (!t->Ssl || l->Listening || l->Fd < 0 || t->Handshaking || !SSL_is_init_finished(t->Ssl) ||
      !(s->State & NET_PVD_SOCK_S_CONNECTED))
    return EndStep(s, step);
  bool sent;
  {
    std::lock_guard<std::mutex> g(l->TxLock);
    sent = SendCloseNotifyLocked(s);
  }
  if (sent) return EndStep(s, step);  // the TCP close takes TxLock itself
  t->Closing = step;
  t->CloseDueNs = NetPvdSockSteadyNs() + int64_t(g_closeFlushMs.load()) * 1000000;
  l->RxWanted = 0;
  Watch(s);  // EPOLLOUT: the socket is blocked
  NetPvdSockDueAt(&l->Link, t->CloseDueNs);
  return 0;
}

// The socket of a waiting close turned writable, hung up or reached its time limit: what it takes
// goes out, and once nothing is left (or the time is up) the step ends as it would have at once.
void ContinueClose(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  SslSockSocket* t = S(s);
  {
    std::lock_guard<std::mutex> g(l->TxLock);
    if (!SendCloseNotifyLocked(s) && NetPvdSockSteadyNs() < t->CloseDueNs) return;
  }
  const CloseWait step = t->Closing;
  t->Closing = kCloseWaitNone;
  NetPvdSockDueAt(&l->Link, 0);
  if (EndStep(s, step)) NetPvdSockStepDone(s);
}

int Shutdown(NetPvdSock* s) {
  return CloseStep(s, kCloseWaitShutdown);
}

int Close(NetPvdSock* s) {
  return CloseStep(s, kCloseWaitClose);
}

const NetPvdSockOps* TlsOps() {
  static NetPvdSockOps ops;
  static std::once_flag once;
  std::call_once(once, [] {
    ops = *Tcp();
    ops.Construct = Construct;
    ops.Destruct = Destruct;
    ops.Post = Post;
    ops.Open = Open;
    ops.Connected = Connected;
    ops.RxComplete = RxComplete;
    ops.TxComplete = TxComplete;
    ops.Shutdown = Shutdown;
    ops.Close = Close;
  });
  return &ops;
}

// Every NET_DTLS open fails: the type is registered and nothing opens it.
StrmPvdTrans* DtlsOpen(StrmResource*, KerMess**, uint32_t*) {
  return nullptr;
}

// ---- the thread ----

uint32_t ThreadSize() {
  return sizeof(SslSockCtx*);
}

void AddProvider(SslSockCtx* c, StrmProvider* p, NetPvdSockKind* kind, int32_t type, StrmResourceOpenFn open) {
  StrmProviderDesc d;
  StrmProviderDescInit(&d, kind, &c->Registry, type);
  d.Flags = STRM_PVD_F_LOCKED | STRM_PVD_F_MULTI_TRANS;
  StrmProviderInit(p, &d);
  StrmProviderAddDefaultResource(p, open);
}

void ThreadCreate(void* context, void*) {
  auto* c = new SslSockCtx();
  *static_cast<SslSockCtx**>(context) = c;
  KerPortsCreate(2, 0);
  KerPortBind(kPortRm, KER_THREAD_TYPE_RM);
  KerPortBind(kPortDns, KER_THREAD_TYPE_DNS);
  StrmRegistryInit(&c->Registry, c, nullptr);
  NetPvdSockPoolInit(&c->Pool, c, "SslSock");
  c->Ctx = SSL_CTX_new(TLS_method());
  if (c->Ctx) {
    SSL_CTX_set_min_proto_version(c->Ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c->Ctx);
    ERR_clear_error();
  }
  NetPvdSockSetOps(&c->TlsKind, &c->Pool, c->Ctx ? uint32_t(sizeof(SslSockSocket)) : 0, TlsOps());
  NetPvdSockSetOps(&c->DtlsKind, &c->Pool, 0, TlsOps());
  AddProvider(c, &c->Tls, &c->TlsKind, CDRI_E_TYPE_NET_TLS, NetPvdTcpOpenResource);
  AddProvider(c, &c->Dtls, &c->DtlsKind, CDRI_E_TYPE_NET_DTLS, DtlsOpen);
}

int ThreadHandler(void* context, KerMess* m) {
  SslSockCtx* c = *static_cast<SslSockCtx**>(context);
  switch (m->Group) {
    case KER_MESS_GROUP_CDRI3_PVD_CTRL:
      return StrmRegistryHandlePvdCtrl(&c->Registry, m);
    case KER_MESS_GROUP_CDRI3_RM:
      return StrmRegistryHandleRm(&c->Registry, m);
    case KER_MESS_GROUP_SYSTEM: {
      if (m->Id == KER_MESS_ENUM_SYSTEM_PORT_PEER_READY && m->Len >= 4) {
        uint32_t index;
        memcpy(&index, KerMessPayload(m), 4);
        c->PortsReady |= 1u << (index & 31);
        if (!c->Ready && c->PortsReady == 3u) {
          c->Ready = 1;
          c->Pool.DnsService = KerPortHandle(kPortDns);
          StrmRegistrySetRm(&c->Registry, KerPortHandle(kPortRm));
          KerSetReady(1);
        }
      }
      int end = KerSystemMessDefault(m);
      if (end) KerExitSyncSignal(c->Pool.ExitSync);  // the waiters stop with the thread
      return end;
    }
    default:
      return 0;
  }
}

void ThreadDestroy(void* context) {
  SslSockCtx* c = *static_cast<SslSockCtx**>(context);
  StrmProviderDestroy(&c->Dtls);
  StrmProviderDestroy(&c->Tls);
  StrmRegistryDestroy(&c->Registry);
  NetPvdSockPoolFree(&c->Pool);
  SSL_CTX_free(c->Ctx);
  delete c;
}

}  // namespace

int SslSockSetCloseFlushMs(int ms) {
  return g_closeFlushMs.exchange(ms);
}

void SslSockThreadDesc(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Create = ThreadCreate;
  d->Handler = ThreadHandler;
  d->Destroy = ThreadDestroy;
  d->ContextSize = ThreadSize;
  d->Kind = 0;
  d->Name = "SslSock";
}
