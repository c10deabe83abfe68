// Fixture of the TLS filter tests: a kernel with the resource manager, the socket provider, the
// "NetOpenSsl" thread, the revocation registry, a stand-in "X509 Mng" answering from the test's
// files, and stream endpoints as users; the openssl tool as the far side on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/sec/sec/tests/SecFixture.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/tests/FakeNet.h"
#include "zrlib/sec/sec/NetOpenSsl.h"
#include "zrlib/sec/sec/SslSock.h"
#include "zrlib/sec/sec/X509Rev.h"

namespace flttest {

using strmtest::EventLog;
using strmtest::Runner;


// A user of a TLS filter transport: records what arrives and the result of an error; echoes
// when asked, and may close itself once its echo has been taken.
struct TlsEp {
  // Init passes this as the owner in the endpoint's descriptor, so Of can get from a callback's
  // StrmClient or StrmEndpoint back to the TlsEp.
  StrmEndpoint ep{};
  StrmEndpointTlsFltOps ops{};
  EventLog* log = nullptr;
  std::string name;
  // Called by BuildRequest to fill the request in the given slot. It has to be set before the
  // endpoint is started, as BuildRequest calls it unchecked.
  std::function<void(KerMess**)> build;
  std::function<StrmClient*(KerMess*)> acceptChild;
  bool echo = false;
  bool closeAfterEcho = false;  // stop once a line ending in '\n' was echoed
  std::string toSend;
  // Guards received, which DataReceived extends on the user thread while the test's thread polls
  // it. The results below are atomics, so they are read without it.
  std::mutex mu;
  std::string received;
  std::atomic<uint32_t> largestData{0};  // the largest DATA message received
  // Also -1 when the error comes without a result record, so the logged "error" is what tells that
  // an error happened.
  std::atomic<int32_t> errorCode{-1};
  std::atomic<uint32_t> resultId{0};    // CDRI3_E_RESULT of the error
  std::atomic<uint32_t> resultType{0};  // the CDRI_E_TYPE of the layer that made it
  std::atomic<int32_t> verifyResult{0};
  std::atomic<int32_t> identifiedAs{-2};

  static TlsEp* Of(StrmClient* c) { return static_cast<TlsEp*>(c->Obj.Owner); }
  static TlsEp* Of(StrmEndpoint* e) { return Of(&e->Client); }
  void Log(const std::string& e) { log->Add(name + ":" + e); }

  // Cuts bytes into messages of at most 16384 bytes: 40000 bytes go out as 16384, 16384 and 7232.
  // An empty string sends nothing. It works on the endpoint's path directly, so it is called on
  // the user thread, from a callback or through user_.Run.
  void Send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      uint32_t n = uint32_t(std::min<size_t>(bytes.size() - at, 16384));
      uint8_t* data;
      KerMess* m = StrmDataPathNewData(&ep.Path, &data, n, 0);
      memcpy(data, bytes.data() + at, n);
      StrmDataPathRxSend(&ep.Path, m, STRM_TRACE_NONE);
      at += n;
    }
  }
  // Returns a copy, so the caller can compare it while more data arrives.
  std::string Received() {
    std::lock_guard<std::mutex> g(mu);
    return received;
  }

  // Runs on the user thread: NewEp goes there through user_.Run, and NewChild is already on it.
  // The endpoint is initialised but not started, which leaves the caller time to set toSend or
  // acceptChild.
  void Init(KER_T_HANDLE rm, EventLog* events, const std::string& n) {
    log = events;
    name = n;
    // The defaults come first, because the assignments below replace single entries of the table
    // they fill.
    StrmEndpointOpsTlsDefaults(&ops);
    StrmEndpointOps& o = ops.Endpoint;
    o.Client.BuildRequest = [](StrmClient* c, KerMess** slot) {
      Of(c)->build(slot);
      return 0;
    };
    o.Client.Error = [](StrmClient* c) {
      CDRI3_S_TRACE_RESULT* r = nullptr;
      StrmClientGetResult(c, &r);
      TlsEp* e = Of(c);
      e->errorCode = r ? r->TypeSpecificId : -1;
      e->resultId = r ? r->Id : 0;
      e->resultType = r ? r->Type : 0;
      // A result message is optional, and so is the verify result in it; without either,
      // verifyResult keeps its 0.
      if (c->ResultMess)
        if (void* v = KerMessFindIe(c->ResultMess, NET_OPENSSL_IE_CERT_VERIFY_RESULT)) {
          int32_t value;
          memcpy(&value, v, 4);
          e->verifyResult = value;
        }
      // Logged after the result fields are stored, so a test that waited for "error" reads the
      // final values. The second entry carries the code, which makes it visible in the joined log
      // of a failed test.
      e->Log("error");
      e->Log("error:" + std::to_string(e->errorCode.load()));
      return 0;
    };
    o.Client.Enabled = [](StrmClient* c) {
      Of(c)->Log("enabled");
      return 0;
    };
    o.Client.Disabled = [](StrmClient* c) {
      Of(c)->Log("disabled");
      return 0;
    };
    o.Client.Closed = [](StrmClient* c) {
      Of(c)->Log("closed");
      return 0;
    };
    o.Client.AcceptChild = [](StrmClient* c, KerMess* m) -> StrmClient* {
      TlsEp* e = Of(c);
      // Without an acceptChild function the offered connection gets no child.
      return e->acceptChild ? e->acceptChild(m) : nullptr;
    };
    ops.Granted = [](StrmEndpoint* e, int32_t user) {
      Of(e)->identifiedAs = user;
      return 0;
    };
    o.Ready = [](StrmEndpoint* e) {
      TlsEp* t = Of(e);
      // The configured data is sent before "ready" is logged.
      if (!t->toSend.empty()) t->Send(t->toSend);
      t->Log("ready");
      return 0;
    };
    // Second half of closeAfterEcho: DataReceived asks for the path to be emptied, and the stop
    // waits for this confirmation. Stopping straight after Send could cut off echo bytes still
    // under way.
    o.RxEmptyConfirmed = [](StrmEndpoint* e) {
      if (Of(e)->closeAfterEcho) StrmClientStop(&e->Client);
      return 0;
    };
    o.DataReceived = [](StrmEndpoint* e, KerMess* m) -> uint32_t {
      TlsEp* t = Of(e);
      uint32_t n = StrmDataMessLen(m);
      std::string bytes(n, '\0');
      StrmDataPeek(m, bytes.data(), n);
      // A separate load and store is enough, as this callback is the one writer.
      if (n > t->largestData.load()) t->largestData.store(n);
      {
        std::lock_guard<std::mutex> g(t->mu);
        t->received += bytes;
      }
      if (t->echo) {
        t->Send(bytes);
        // Looks at the last byte of the message alone: "hello\n" starts the close, while "ab\ncd"
        // does not. A test with a long stream therefore puts its single '\n' at the very end, so
        // that the child does not close halfway.
        if (t->closeAfterEcho && !bytes.empty() && bytes.back() == '\n') StrmDataPathRxEmptyReq(&e->Path, 0);
      }
      t->Log("data");
      return n;
    };
    StrmEndpointDesc d;
    StrmEndpointDescInit(&d, this, &ops.Endpoint, rm);
    StrmClientDescSetName(&d.Client, n.c_str());
    ASSERT_GT(StrmEndpointInit(&ep, &d), 0);
  }
};

// The certificates the stand-in "X509 Mng" hands out, by id.
struct MngFiles {
  // The names here are those of certificates in the test folder, made by SetUpTestSuite or by the
  // test itself. A test changes them before it starts the connection whose requests they answer.
  std::string ServerCert = "fltsrv";  // GET_CERT_CONF (with "ca" as its chain)
  std::string ClientCert;             // GET_CLIENT_CERT_CONF ("" none)
  struct Ca {
    std::string Name;
    int32_t Flags;
  };
  // A row's position gives its certificate id, starting at 1. The flags are passed on unchanged as
  // the CA's properties.
  std::vector<Ca> TrustedCas = {{"ca", X509_CA_FLAGS_CLIENT_CA}};
  // Sent in answer to IDENTIFY_USER_REQ; it should come back as identifiedAs of the endpoint that
  // was granted.
  int32_t IdentifiedUser = 7;
};

class FltTest : public ::testing::Test {
 protected:
  KER_T_HANDLE rm_ = 0;
  RmInitBlock rmInit_{};
  char rmName_[64];
  Runner dns_, user_, mngThread_;
  EventLog log_;
  // Held by pointer so that a TlsEp keeps its address while the vector grows: the endpoint's owner
  // pointer and the references returned by NewEp depend on it.
  std::vector<std::unique_ptr<TlsEp>> eps_;
  KerModuleDesc registryDesc_{};
  void* registry_ = nullptr;
  MngFiles files_;
  // Guards mngSeen_, mngOrder_ and established_, written on the "X509 Mng" thread and read by the
  // test.
  std::mutex mngMu_;
  std::map<uint16_t, int> mngSeen_;  // X509_MNG ids received
  std::vector<uint16_t> mngOrder_;   // and in their order
  struct Addresses {
    // Stays false when an address is absent from the record or has an unexpected size.
    bool Present = false;
    NET_S_TCPUDP_ADDR Local{}, Peer{};
  };
  std::vector<Addresses> established_;     // of each SSL_CON_ESTABLISHED
  std::atomic<bool> holdIdentify_{false};  // IDENTIFY_USER_REQ left unanswered
  // Turns a second TearDown into a no-op, so the registry is not freed twice.
  bool stopped_ = false;
  int listeners_ = 0;

  // Runs once for the whole suite. The CAs are made before the certificates they sign; those
  // signed by "other" serve the tests that expect a refusal.
  static void SetUpTestSuite() {
    sectest::StartModule();
    sectest::MakeCa("ca");
    sectest::MakeCa("other");
    sectest::MakeIssued("fltsrv", "srv.test", "ca");
    sectest::MakeIssued("fltuser", "user.test", "ca");
    sectest::MakeIssued("fltstranger", "stranger.test", "other");
    // Certificates for 127.0.0.1 (what a TLS socket client connecting to the address checks).
    for (const char* row : {"ipsrv ca", "ipstranger other"}) {
      // Splits the row at its blank: "ipsrv ca" gives the name "ipsrv" and the issuer "ca".
      std::string name(row, strchr(row, ' ')), ca(strchr(row, ' ') + 1);
      sectest::Sh("printf 'subjectAltName=IP:127.0.0.1\\n' >ip.ext && openssl req -newkey rsa:2048 -nodes -keyout " +
                  name + ".key -out " + name + ".csr -subj '/CN=" + name + "' && openssl x509 -req -in " + name +
                  ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " + name +
                  ".pem -days 10 -extfile ip.ext && cat " + name + ".pem " + name + ".key >" + name + ".both");
    }
    // The default trust store of the TLS socket clients holds the test CA only.
    setenv("SSL_CERT_FILE", (sectest::TempDir() + "/ca.pem").c_str(), 1);
    // Replaces the system's directory as well. OpenSSL looks certificates up there by subject
    // hash, so a plain name such as other.pem is not found through it.
    setenv("SSL_CERT_DIR", sectest::TempDir().c_str(), 1);
  }

  void SetUp() override {
    FakeNet net;
    net.itfs = {{1, "lo", {{"127.0.0.1", 8}}}};
    // Static because the collectors taken from it stay installed until TearDown, long after SetUp
    // has returned; its content is set anew for each test.
    static FakeNet g;
    g = net;
    NetPvdCollectors collectors = g.Collectors();
    NetPvdSetCollectors(&collectors);
    KerStartParams p = TestParams(4, 12);
    // Has to be in place before KerInit, which receives the parameters.
    p.InitHook = RegisterProviderState;
    KerInit(&p, nullptr);
    KerWaitStarted();
    X509RevRegistryModuleDesc(&registryDesc_);
    // The module tells its own size. The block belongs to the fixture, and TearDown frees it after
    // the module's Stop.
    registry_ = calloc(1, registryDesc_.Size());
    registryDesc_.Init(registry_, nullptr);
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit_, rmName_, "QovTest");
    rm_ = KerThreadCreate(&d);
    ASSERT_GT(rm_, 0);
    ASSERT_GT(dns_.Start("Dns"), 0);
    dns_.Run([] {
      KerServeTypeId(KER_THREAD_TYPE_DNS, 1);
      KerSetReady(1);
    });
    // Serving before the TLS threads are created, so their certificate requests find a receiver.
    StartMng();
    NetPvdSockThreadDesc(&d);
    KER_T_HANDLE sock = KerThreadCreate(&d);
    ASSERT_GT(sock, 0);
    NetOpenSslThreadDesc(&d);
    KER_T_HANDLE tls = KerThreadCreate(&d);
    ASSERT_GT(tls, 0);
    SslSockThreadDesc(&d);
    KER_T_HANDLE sslSock = KerThreadCreate(&d);
    ASSERT_GT(sslSock, 0);
    // Creating a thread does not mean that it serves yet; without this wait a test could start an
    // endpoint before its provider is there.
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(sock) && KerThreadIsReady(tls) && KerThreadIsReady(sslSock); },
                           strmtest::kWaitMs));
    ASSERT_GT(user_.Start("User"), 0);
  }
  void TearDown() override {
    if (stopped_) return;
    stopped_ = true;
    // The kernel goes first, so that no thread can still use the registry when it is stopped and
    // freed.
    StopKernel();
    registryDesc_.Stop(registry_);
    free(registry_);
    NetPvdSetCollectors(nullptr);
  }

  int MngSeen(uint16_t id) {
    std::lock_guard<std::mutex> g(mngMu_);
    // For an id not yet received, operator[] inserts a 0, so even this lookup changes the map and
    // needs the lock.
    return mngSeen_[id];
  }
  std::vector<uint16_t> MngOrder() {
    std::lock_guard<std::mutex> g(mngMu_);
    return mngOrder_;
  }
  std::vector<Addresses> Established() {
    std::lock_guard<std::mutex> g(mngMu_);
    return established_;
  }

  void StartMng() {
    // Set before the thread starts, so that no message can arrive without a handler. It records
    // first and answers afterwards: a test that sees the effect of an answer also finds the
    // request counted.
    mngThread_.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
      if (m->Group != KER_MESS_GROUP_X509_MNG) return 0;
      {
        std::lock_guard<std::mutex> g(mngMu_);
        ++mngSeen_[m->Id];
        mngOrder_.push_back(m->Id);
        if (m->Id == X509_MNG_MESS_SSL_CON_ESTABLISHED) {
          Addresses a;
          void* local = KerMessFindIe(m, X509_IE_SSL_CON_LOC_ADDR);
          void* peer = KerMessFindIe(m, X509_IE_SSL_CON_PEER_ADDR);
          // The lengths are checked before the copies below, which read a full address each. A
          // record that fails the check is still added, with Present false, so the size of
          // established_ is the number of messages.
          if (local && peer && KerIeHeader(local)->Len == sizeof a.Local &&
              KerIeHeader(peer)->Len == sizeof a.Peer) {
            a.Present = true;
            memcpy(&a.Local, local, sizeof a.Local);
            memcpy(&a.Peer, peer, sizeof a.Peer);
          }
          established_.push_back(a);
        }
      }
      // Stays null for messages that get no reply here, such as the established and closed records
      // or a revocation check; those are just counted.
      KerMess* answer = nullptr;
      switch (m->Id) {
        case X509_MNG_MESS_GET_CERT_REQ: {
          answer = sectest::CertConf(X509_MNG_MESS_GET_CERT_CONF, files_.ServerCert);
          X509* ca = sectest::Cert("ca");
          ApiNetOpenSslX509AppendIe(ca, &answer, X509_IE_CERT_ISSUER);
          X509_free(ca);
          break;
        }
        case X509_MNG_MESS_GET_CLIENT_CERT_REQ:
          // With no client certificate configured the confirmation still goes out, merely without
          // a certificate, so the requester is not left waiting.
          answer = files_.ClientCert.empty()
                       ? X509MngMessAlloc(X509_MNG_MESS_GET_CLIENT_CERT_CONF, 64)
                       : sectest::CertConf(X509_MNG_MESS_GET_CLIENT_CERT_CONF, files_.ClientCert);
          break;
        case X509_MNG_MESS_GET_TRUSTED_CA_LIST_REQ: {
          answer = X509MngMessAlloc(X509_MNG_MESS_GET_TRUSTED_CA_LIST_CONF, 8192);
          int32_t id = 1;
          for (const auto& row : files_.TrustedCas) {
            // An empty container per CA, filled with three children: the DER certificate, its
            // properties and its id. With the rows "ca" and "other" the ids are 1 and 2.
            void* container = KerMessAddIe(&answer, nullptr, X509_IE_TRUSTED_CA_CERT, 0);
            X509* x = sectest::Cert(row.Name);
            uint8_t* der = nullptr;
            size_t length = ApiNetOpenSslX509ToDer(x, &der);
            KerMessAddChildIe(&answer, &container, der, X509_IE_CERT, uint32_t(length));
            X509_S_CA_PROPS props{row.Flags, 0};
            KerMessAddChildIe(&answer, &container, &props, X509_IE_CA_PROPS, sizeof props);
            KerMessAddChildIe(&answer, &container, &id, X509_IE_CERT_ID, sizeof id);
            ++id;
            free(der);
            X509_free(x);
          }
          break;
        }
        case X509_MNG_MESS_IDENTIFY_USER_REQ:
          // The request has been counted above, so a test can check that it came although no
          // answer follows.
          if (holdIdentify_) break;
          answer = X509MngMessAlloc(X509_MNG_MESS_IDENTIFY_USER_CONF, 32);
          KerMessAddIe(&answer, &files_.IdentifiedUser, X509_IE_CLIENT_USER_ID, 4);
          break;
        default:
          break;
      }
      if (answer) KerMessSend(answer, m->SrcHandle);
      return 0;
    };
    ASSERT_GT(mngThread_.Start("X509 Mng"), 0);
    // Type and readiness are set from within the thread itself, and the handle passed on below
    // exists only after Start.
    mngThread_.Run([] {
      KerServeTypeId(NET_OPENSSL_X509_MNG_THREAD_TYPE, 1);
      KerSetReady(1);
    });
    X509RevSetMngHandle(mngThread_.handle);
  }

  // The build of a TLS socket (NET_TLS) listener on loopback port serving the certificate and key
  // of the test folder's "ipsrv.both", and of a TLS socket connecting to a loopback port.
  static std::function<void(KerMess**)> TlsSocketServerBuild(int port) {
    // Captured by value, since the returned function runs long after this one has ended.
    const std::string file = sectest::TempDir() + "/ipsrv.both";
    return [port, file](KerMess** slot) {
      void* env = StrmReqBuildTls(slot);
      auto* tcp = static_cast<CDRI3_S_NET_TCP_CONFIG*>(StrmReqFindConfig(slot, CDRI3_IE_NET_TCP_CONFIG));
      StrmTcpConfigSetServer(tcp, port, -1);
      NetAddrFromText(&tcp->BindAddr.Ip, "127.0.0.1", -1);
      StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_TLS_CERT_FILE, KerStrSliceOfStr(file.c_str()));
    };
  }
  static std::function<void(KerMess**)> TlsSocketClientBuild(int port) {
    return [port](KerMess** slot) {
      StrmReqBuildTls(slot);
      auto* tcp = static_cast<CDRI3_S_NET_TCP_CONFIG*>(StrmReqFindConfig(slot, CDRI3_IE_NET_TCP_CONFIG));
      NET_S_TCPUDP_ADDR peer{};
      NetAddrFromText(&peer.Ip, "127.0.0.1", -1);
      peer.Port = uint32_t(port);
      StrmTcpConfigSetConnect(tcp, &peer);
    };
  }

  TlsEp& NewEp(const std::string& name, std::function<void(KerMess**)> build) {
    eps_.push_back(std::make_unique<TlsEp>());
    TlsEp* e = eps_.back().get();
    e->build = std::move(build);
    // Run returns when Init is done, so the caller gets an initialised endpoint and may capture
    // name by reference here.
    user_.Run([&, e] { e->Init(rm_, &log_, name); });
    return *e;
  }
  // A child endpoint for a connection the listener offers (called on the user thread).
  StrmClient* NewChild(const std::string& name, bool echo, bool closeAfterEcho, bool socket = false) {
    // The child becomes eps_.back(), which is how tests reach it afterwards.
    eps_.push_back(std::make_unique<TlsEp>());
    TlsEp* e = eps_.back().get();
    e->echo = echo;
    e->closeAfterEcho = closeAfterEcho;
    if (socket)
      e->build = [](KerMess** slot) { StrmReqBuildTls(slot); };
    else
      e->build = [](KerMess** slot) { StrmReqBuildTlsFlt(slot, nullptr)->Server = 1; };
    // Called directly rather than through user_.Run, as this is the user thread already. The child
    // is returned unstarted to the listener that offered the connection.
    e->Init(rm_, &log_, name);
    return &e->ep.Client;
  }
  void StartEp(TlsEp& e) {
    user_.Run([&] { StrmClientStart(&e.ep.Client); });
  }
  void StopEp(TlsEp& e) {
    user_.Run([&] { StrmClientStop(&e.ep.Client); });
  }
  bool Wait(const std::string& e, size_t n = 1) {
    bool ok = log_.WaitFor(e, n);
    // Records a failure with the whole log but does not end the test; a caller that cannot go on
    // wraps the call in ASSERT_TRUE.
    if (!ok) ADD_FAILURE() << "no " << e << " in: " << log_.Joined();
    return ok;
  }

  // A listener on a free port whose children echo (and close after a line when asked).
  TlsEp& StartListener(int32_t peerVerify, int* port, bool closeAfterEcho) {
    *port = zrtest::FreeLoopbackPort();
    int p = *port;
    // Numbered because log_ is shared: with one name for all, the wait for a second listener would
    // be met by the "enabled" of the first.
    std::string name = "Lis" + std::to_string(++listeners_);
    TlsEp& l = NewEp(name, [p, peerVerify](KerMess** slot) {
      CDRI3_S_NET_TLS_FLT_CONFIG* c = StrmReqBuildTlsFlt(slot, nullptr);
      c->Server = 1;
      c->PeerVerify = peerVerify;
      // The "X509 Mng" handler above does not look at the requested ids; files_ decides which
      // certificate and CAs are handed out.
      c->ServerCertId = 3;
      c->TrustedCAListId = 1;
      CDRI3_S_NET_TCP_CONFIG* tcp = StrmReqAddTlsFltTcpServer(slot, p, -1);
      NetAddrFromText(&tcp->BindAddr.Ip, "127.0.0.1", -1);
    });
    // Shared by all copies of the function below. Each listener counts for itself, so the first
    // child of a second listener is called "Ch1" again.
    auto children = std::make_shared<int>(0);
    l.acceptChild = [this, children, closeAfterEcho](KerMess*) {
      return NewChild("Ch" + std::to_string(++*children), true, closeAfterEcho);
    };
    // Comes after acceptChild is set, since connections may be offered as soon as the listener
    // runs. The wait below lets the caller connect right away.
    StartEp(l);
    Wait(name + ":enabled");
    return l;
  }
};

}  // namespace flttest
