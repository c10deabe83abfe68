// The "cdri3 xfer" BIO: TLS between two stream objects whose data paths are linked through the
// kernel, each side's OpenSSL reading and writing its path through the BIO.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "zrlib/sec/sec/tests/SecFixture.h"
#include "zrlib/bus/strm/tests/StrmEnd.h"

namespace {

using namespace strmtest;

// A stream object with one data path driven by an OpenSSL connection through the BIO.
struct TlsSide {
  Runner thread;
  StrmObj obj{};
  StrmDataPath path{};
  StrmObjClassOps classOps{};
  StrmDataPathOps ops{};
  EventLog* log = nullptr;
  std::string name;
  SSL* ssl = nullptr;
  BIO* bio = nullptr;
  bool established = false;
  std::string outgoing;  // plaintext still to write
  std::string received;
  std::atomic<size_t> receivedCount{0};

  static TlsSide* Of(void* owner) { return static_cast<TlsSide*>(owner); }
  void Log(const std::string& e) { log->Add(name + ":" + e); }

  // Runs the connection as far as it goes; on the object's turn or the test's, under the lock.
  void Pump() {
    StrmLockEnter(&obj.Lock);
    if (!established) {
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        established = true;
        Log("established");
      } else if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ &&
                 SSL_get_error(ssl, r) != SSL_ERROR_WANT_WRITE) {
        Log("handshake-failed");
      }
    }
    if (established) {
      while (!outgoing.empty()) {
        size_t written = 0;
        if (SSL_write_ex(ssl, outgoing.data(), std::min<size_t>(outgoing.size(), 16384), &written) != 1)
          break;
        outgoing.erase(0, written);
      }
      char buffer[16384];
      size_t n = 0;
      while (SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1) {
        received.append(buffer, n);
        receivedCount = received.size();
        // The plaintext is taken at once: release the ciphertext it came from.
        ApiNetOpenSslBioAck ack{uint32_t(n), int32_t(n)};
        BIO_ctrl(bio, API_NET_OPENSSL_BIO_CTRL_ACK, 0, &ack);
      }
    }
    StrmLockLeave(&obj.Lock);
  }

  void Start(const char* n, EventLog* events, SSL_CTX* ctx, bool server) {
    name = n;
    log = events;
    ASSERT_GT(thread.Start(n), 0);
    classOps = *StrmObjBaseOpsDefaults();
    classOps.PathForLink = [](StrmObj* o, const KerLinkInfo*) {
      return &static_cast<TlsSide*>(o->Owner)->path;
    };
    StrmDataPathOpsDefaults(&ops);
    static const NetOpenSslBioEvents kEvents = {
        [](void* o) { Of(o)->Pump(); },
        [](void* o, uint32_t) { Of(o)->Pump(); },
        [](void* o) { Of(o)->Log("path-active"); },
        [](void* o) { Of(o)->Log("path-lost"); },
        [](void* o) { Of(o)->Log("flushed"); },
    };
    thread.Run([&, ctx, server] {
      StrmObjDesc d;
      StrmObjDescInit(&d, this, &classOps);
      StrmObjDescNameSet(&d, "%s", name.c_str());
      d.Flags |= STRM_OBJ_F_LOCKED;
      ASSERT_GT(StrmObjCreate(&obj, &d), 0);
      obj.ObjFlags |= STRM_OBJ_OPEN;
      StrmDataPathInit(&path, this, &ops, &obj);
      ssl = SSL_new(ctx);
      bio = BIO_new(ApiNetOpenSslBioMethod());
      ApiNetOpenSslBioAttach attach{&path, API_NET_OPENSSL_BIO_DIR_RX | API_NET_OPENSSL_BIO_DIR_TX, &kEvents,
                                    this, 0};
      ASSERT_EQ(1, BIO_ctrl(bio, API_NET_OPENSSL_BIO_CTRL_ATTACH, 0, &attach));
      EXPECT_EQ(0, BIO_ctrl(bio, API_NET_OPENSSL_BIO_CTRL_ATTACH, 0, &attach));  // only once
      BIO_up_ref(bio);
      SSL_set_bio(ssl, bio, bio);
      if (server)
        SSL_set_accept_state(ssl);
      else
        SSL_set_connect_state(ssl);
    });
  }
  void Do(std::function<void()> fn) {
    thread.Run([this, fn] {
      StrmLockEnter(&obj.Lock);
      fn();
      StrmLockLeave(&obj.Lock);
    });
  }
  void Stop() {
    Do([this] {
      SSL_free(ssl);
      BIO_free(bio);
      ssl = nullptr;
    });
  }
};

class XferBio : public StrmTest {
 protected:
  EventLog log_;
  TlsSide client_, server_;
  SSL_CTX *clientCtx_ = nullptr, *serverCtx_ = nullptr;

  void SetUp() override {
    sectest::StartModule();
    StrmTest::SetUp();
    EVP_PKEY* key = ApiNetOpenSslRsaGenerate(2048);
    ApiNetOpenSslSelfSignedSpec spec;
    ApiNetOpenSslSelfSignedSpecDefault(&spec);
    spec.Key = key;
    X509* cert = ApiNetOpenSslSelfSignedMake(&spec);
    serverCtx_ = SSL_CTX_new(TLS_method());
    SSL_CTX_use_certificate(serverCtx_, cert);
    SSL_CTX_use_PrivateKey(serverCtx_, key);
    clientCtx_ = SSL_CTX_new(TLS_method());
    X509_free(cert);
    EVP_PKEY_free(key);
    client_.Start("C", &log_, clientCtx_, false);
    server_.Start("S", &log_, serverCtx_, true);
  }
  void TearDown() override {
    client_.Stop();
    server_.Stop();
    StrmTest::TearDown();
    SSL_CTX_free(clientCtx_);
    SSL_CTX_free(serverCtx_);
  }
  void LinkAndActivate() {
    StrmLinkInfo forC{
        24, CDRI_E_MODE_RXTX, 1, 0, STRM_TRACE_NONE, STRM_TRACE_NONE, STRM_TRACE_NONE, STRM_TRACE_NONE};
    StrmLinkInfo forS = forC;
    forS.Slot = 2;
    KerLinkEnd toC{server_.obj.Handle, 1, sizeof forC, &forC};
    KerLinkEnd toS{client_.obj.Handle, 2, sizeof forS, &forS};
    int linked = 0;
    client_.thread.Run([&] { linked = KerLinkCreate(&toC, &toS, nullptr); });
    ASSERT_EQ(1, linked);
    for (TlsSide* side : {&client_, &server_})
      side->Do([side] {
        StrmDataPathRxEnable(&side->path);
        StrmDataPathTxEnable(&side->path);
        StrmDataPathRxPendingActivate(&side->path);
        StrmDataPathTxPendingActivate(&side->path);
        BIO_ctrl(side->bio, API_NET_OPENSSL_BIO_CTRL_ACTIVATE, 0, nullptr);
      });
  }
  bool Wait(const std::string& e) {
    bool ok = log_.WaitFor(e);
    if (!ok) ADD_FAILURE() << "no " << e << " in: " << log_.Joined();
    return ok;
  }
};

TEST_F(XferBio, HandshakeAndAStreamLongerThanTheWindowGoThroughWithCredit) {
  // Nothing received yet: a read asks OpenSSL to wait.
  client_.Do([&] {
    char byte;
    size_t n = 7;
    BIO_read_ex(client_.bio, &byte, 1, &n);
    EXPECT_EQ(0u, n);
    EXPECT_TRUE(BIO_should_read(client_.bio));
  });
  LinkAndActivate();
  ASSERT_TRUE(Wait("C:path-active"));
  ASSERT_TRUE(Wait("C:established"));
  ASSERT_TRUE(Wait("S:established"));
  // 600 KiB is several windows: the sender goes on only as the receiver's plaintext is released.
  std::string data(600 * 1024, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + (i * 7) % 26);
  client_.Do([&] {
    client_.outgoing = data;
    client_.Pump();
  });
  WaitUntil([&] { return server_.receivedCount >= data.size(); }, kWaitMs);
  server_.Do([&] { EXPECT_TRUE(server_.received == data) << server_.received.size(); });
  EXPECT_EQ(0u, log_.Count("C:handshake-failed") + log_.Count("S:handshake-failed"));
  // Acknowledgements go to the sender in batches, but once the receiver owes nothing the last
  // bytes are acknowledged too: nothing of the client's stays in flight.
  auto inFlight = [&] {
    uint32_t n = 0;
    client_.Do([&] { n = client_.path.InFlight; });
    return n;
  };
  WaitUntil([&] { return inFlight() == 0; }, kWaitMs);
  EXPECT_EQ(0u, inFlight());
}

}  // namespace
