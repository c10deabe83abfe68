// The login of message-bus channels on the test cluster: a host thread runs a server and a client
// channel that talk to each other over a loopback TCP connection, plays the owner of both (identity answers, required permissions,
// the permission check) and records every text line with its time. The server's users, roles and
// permissions are rows of the test database.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <deque>
#include <functional>

#include "zrlib/bus/msgb/MsgbPath.h"
#include "zrlib/sec/secitf/SecAuthBackoff.h"
#include "zrlib/sec/secitf/SecCreds.h"
#include "zrlib/sec/secitf/SecMsgbAuth.h"
#include "zrlib/sec/secitf/SecSecret.h"
#include "zrlib/sec/secitf/tests/SecitfFixture.h"

#include "zrlib/core/kernel/KerTimer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kHostJobGroup = 87;
constexpr uint16_t kHostTimerGroup = 86;
constexpr uint16_t kHostBytesGroup = 85;
constexpr int32_t kPermTraceView = 196608;
constexpr int32_t kPermFwUpdate = 196612;

// What the client's owner answers to an identity request.
struct Identity {
  std::string Login;
  std::string StoredPassword;  // scrambled
  int32_t ClientId = -1;       // else: a SEC_USER_CLIENTS row
};

struct Line {
  int Side;  // 0 server, 1 client
  std::string Text;
  Clock::time_point At;
};

struct Host;

struct Side {
  Host* Owner = nullptr;
  int Index = 0;
  MsgbNode Node;
  MsgbCoreChan Chan;
  std::deque<KerMess*> Self;
  KerMessTimer* HoldTimer = nullptr;
  std::string Partial;
  int Fd = -1;  // this side's end of the loopback connection
  std::thread Reader;
};

// A kernel thread that holds both channels and acts as their owner.
struct Host {
  KER_T_HANDLE Handle = 0;
  KER_T_HANDLE OwnerHandle = 0;  // stands for the channels' owner: what is posted to it comes here
  std::unique_ptr<Side> Sides[2];
  std::deque<std::pair<int, KerMess*>> OwnerQueue;  // notices to the owner, by side
  // Shared with the test (under Lock).
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<Line> Lines;
  std::deque<Identity> Identities;
  std::vector<int32_t> Granted;  // permission types of the last check
  int Pumping = 0;
  uint32_t Connection = 0;  // bytes of an earlier connection are dropped

  static uint32_t Size() { return sizeof(void*); }
  static void Create(void* ctx, void* init) { *static_cast<void**>(ctx) = init; }
  static int Handler(void* ctx, KerMess* m) {
    Host* self = *static_cast<Host**>(ctx);
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    if (m->Group == kHostJobGroup && m->Len == sizeof(Job*)) {
      Job* job = nullptr;
      memcpy(&job, KerMessPayload(m), sizeof job);
      job->Fn(nullptr);
      job->Done = 1;
      return 0;
    }
    if (m->Group == kHostTimerGroup && m->Len == 4) {
      int side = 0;
      memcpy(&side, KerMessPayload(m), 4);
      if (Side* s = self->Sides[side & 1].get()) {
        KerMess* tick = KerMessNew(KER_MESS_GROUP_MSGB_MNG, m->Id, 0);
        MsgbCoreChanMngMessage(&s->Chan, tick);
        KerMessRelease(tick);
      }
    } else if (m->Group == kHostBytesGroup && m->Len >= 8) {
      uint32_t head[2];
      memcpy(head, KerMessPayload(m), 8);
      Side* s = self->Sides[head[1] & 1].get();
      if (s && head[0] == self->Connection) MsgbCoreChanRxChunk(&s->Chan, KerMessPayload(m) + 8, m->Len - 8);
    } else if (m->Group == KER_MESS_GROUP_SECITF) {
      for (auto& s : self->Sides)
        if (s) {
          MsgbSecAuthServerOps()->OnSecItfMessage(&s->Chan, m);
          MsgbSecAuthClientOps()->OnSecItfMessage(&s->Chan, m);
        }
    } else if (m->Group == KER_MESS_GROUP_MSGB_MNG) {  // the database service became known
      for (auto& s : self->Sides)
        if (s) MsgbCoreChanMngMessage(&s->Chan, m);
    }
    self->Pump();
    return 0;
  }

  void Start() {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = Create;
    d.Handler = Handler;
    d.ContextSize = Size;
    d.InitBlock = this;
    d.Kind = KerThreadKind_POOLED;
    d.Name = "ChanLoginHost";
    Handle = KerThreadCreate(&d);
  }
  bool Run(std::function<void()> fn) {
    Job job;
    job.Fn = [&](DbItf*) { fn(); };
    KerMess* m = KerMessNew(kHostJobGroup, 1, sizeof(Job*));
    Job* p = &job;
    memcpy(KerMessPayload(m), &p, sizeof p);
    m->Len = sizeof p;
    KerMessSendFrom(m, Handle, 0);
    return Eventually([&] { return job.Done.load() != 0; });
  }

  static Side* SideOf(MsgbCoreChan* c) { return static_cast<Side*>(c->Init.Provider); }

  // A new pair of channels (on the host thread): a server that demands a login and a client.
  void Connect(uint32_t serverDbFlags) {
    for (int i = 0; i < 2; ++i) {
      auto s = std::make_unique<Side>();
      s->Owner = this;
      s->Index = i;
      KerUuidCreate(&s->Node.CoreUuid);
      MsgbCoreChanInit init{};
      init.Provider = s.get();
      init.Owner = OwnerHandle;
      init.Config.DbCfgFlags = i == 0 ? serverDbFlags : 0;
      init.AuthServer = i == 0 ? MsgbSecAuthServerOps() : nullptr;
      init.AuthClient = i == 1 ? MsgbSecAuthClientOps() : nullptr;
      init.Node = &s->Node;
      init.Post = [](MsgbCoreChan* c, KerMess* m, KER_T_HANDLE dest) {
        Side* side = SideOf(c);
        if (dest == c->Init.Owner && m->Group == KER_MESS_GROUP_MSGB_MNG) {
          side->Owner->OwnerQueue.push_back({side->Index, m});
        } else if (dest == c->ChanThread && m->Group == KER_MESS_GROUP_MSGB_MNG) {
          side->Self.push_back(m);
        } else {
          KerMessRelease(m);
        }
      };
      init.TimerStart = [](MsgbCoreChan* c, uint16_t id, uint32_t ms, int) {
        if (id != KER_MESS_ENUM_MSGB_MNG_AUTH_INVALID_TOUT) return;  // only the login hold runs here
        Side* side = SideOf(c);
        KerMessTimerDestroy(side->HoldTimer);
        KerMessTimerSpec spec{};
        spec.PeriodMs = ms;
        spec.Flags = KER_MESS_TIMER_POST;
        spec.Owner = side->Owner->Handle;
        spec.Message = KerMessNew(kHostTimerGroup, id, 4);
        memcpy(KerMessPayload(spec.Message), &side->Index, 4);
        spec.Message->Len = 4;
        side->HoldTimer = KerMessTimerCreate(&spec);
        KerMessTimerStart(side->HoldTimer);
      };
      init.TimerStop = [](MsgbCoreChan* c, uint16_t id) {
        if (id != KER_MESS_ENUM_MSGB_MNG_AUTH_INVALID_TOUT) return;
        Side* side = SideOf(c);
        KerMessTimerDestroy(side->HoldTimer);
        side->HoldTimer = nullptr;
      };
      init.Deliver = [](MsgbCoreChan*, KerMess* m, KER_T_HANDLE) { KerMessRelease(m); };
      init.RequestExit = [](MsgbCoreChan*, KER_T_HANDLE) {};
      MsgbCoreChanCreate(&s->Chan, init);
      Sides[i] = std::move(s);
    }
    // A loopback TCP connection: the server side holds the accepted end and takes its peer's host.
    ++Connection;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, listen(listener, 1));
    EXPECT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
    Sides[1]->Fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(0, connect(Sides[1]->Fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    sockaddr_in peer{};
    len = sizeof peer;
    Sides[0]->Fd = accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    close(listener);
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    Sides[0]->Chan.PeerAddress = host;
    for (auto& s : Sides) {
      s->Reader = std::thread([this, fd = s->Fd, index = s->Index, connection = Connection] {
        uint8_t buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
          KerMess* m = KerMessNew(kHostBytesGroup, 0, uint32_t(8 + n));
          const uint32_t head[2] = {connection, uint32_t(index)};  // what the other side sent, for this channel
          memcpy(KerMessPayload(m), head, 8);
          memcpy(KerMessPayload(m) + 8, buf, size_t(n));
          m->Len = uint32_t(8 + n);
          KerMessSendFrom(m, Handle, 0);
        }
      });
    }
    for (auto& s : Sides) MsgbCoreChanStart(&s->Chan, Handle);
    for (auto& s : Sides) MsgbCoreChanLinkUp(&s->Chan);
    Pump();
  }

  // Ends both channels (on the host thread), as a dropped connection would.
  void Disconnect() {
    for (auto& s : Sides) {
      if (!s) continue;
      MsgbCoreChanDestroy(&s->Chan);
      KerMessTimerDestroy(s->HoldTimer);
      if (s->Fd >= 0) shutdown(s->Fd, SHUT_RDWR);
      if (s->Reader.joinable()) s->Reader.join();
      if (s->Fd >= 0) close(s->Fd);
      for (KerMess* m : s->Self) KerMessRelease(m);
      s.reset();
    }
    for (auto& [side, m] : OwnerQueue) KerMessRelease(m);
    OwnerQueue.clear();
  }

  // The owner of both channels.
  void OwnerNotice(int index, KerMess* m) {
    MsgbCoreChan* c = &Sides[index]->Chan;
    KerMess* answer = nullptr;
    if (m->Id == KER_MESS_ENUM_MSGB_MNG_AUTH_IDENTITY_IND) {
      Identity id;
      {
        std::lock_guard guard(Lock);
        if (Identities.empty()) return;  // no answer: the client waits
        id = Identities.front();
        Identities.pop_front();
      }
      answer = MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_AUTH_IDENTITY_RESP, 512);
      if (id.ClientId >= 0) KerMessAddIe(&answer, &id.ClientId, SECITF_IE_USER_ID, 4);
      void* container = KerMessAddIe(&answer, nullptr, SECITF_IE_CLIENT_IDENTITY, 0);
      KerMessAddChildStr(&answer, &container, SECITF_IE_CLIENT_LOGIN, id.Login.c_str());
      KerMessAddChildStr(&answer, &container, SECITF_IE_CLIENT_PASSWORD, id.StoredPassword.c_str());
    } else if (m->Id == KER_MESS_ENUM_MSGB_MNG_AUTH_REQUIRED_PERMISSIONS_GET_IND) {
      answer = MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_AUTH_REQUIRED_PERMISSIONS_GET_RESP, 128);
      SecItfMessAddPermission(&answer, 0, -1, kPermTraceView, nullptr);
      SecItfMessAddPermission(&answer, 0, -1, kPermFwUpdate, nullptr);
    } else if (m->Id == KER_MESS_ENUM_MSGB_MNG_AUTH_REQUIRED_PERMISSIONS_CHECK_IND) {
      KER_MSGB_S_CORE_ACCESS_RIGHTS rights{};
      std::vector<int32_t> granted;
      for (void* ie = KerMessFindIe(m, SECITF_IE_PERMISSION); ie; ie = KerMessFindNextIe(m, ie, SECITF_IE_PERMISSION)) {
        int32_t type = static_cast<SEC_S_PERMISSION*>(ie)->Permission;
        granted.push_back(type);
        if (type == kPermTraceView) rights.SystemFlags |= KER_MSGB_CORE_ACCESS_TRACE_VIEW;
        if (type == kPermFwUpdate) rights.SystemFlags |= KER_MSGB_CORE_ACCESS_FW_UPDATE;
      }
      {
        std::lock_guard guard(Lock);
        Granted = granted;
      }
      answer = MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_AUTH_REQUIRED_PERMISSIONS_CHECK_RESP, 64);
      int32_t status = granted.empty() ? 1 : 0;  // nothing granted: refused
      KerMessAddIe(&answer, &status, SECITF_IE_STATUS, 4);
      KerMessAddIe(&answer, &rights, KER_MSGB_IE_CORE_ACCESS_RIGHTS, sizeof rights);
    }
    if (answer) {
      answer->SrcHandle = Handle;
      MsgbCoreChanMngMessage(c, answer);
      KerMessRelease(answer);
    }
  }

  // Splits what a side sent into text lines (binary frames after the login give junk, never "A?,").
  void Record(Side* s, const uint8_t* data, size_t n) {
    std::lock_guard guard(Lock);
    for (size_t i = 0; i < n; ++i) {
      if (data[i] == 0) {
        Lines.push_back({s->Index, s->Partial, Clock::now()});
        s->Partial.clear();
      } else if (s->Partial.size() < 4096) {
        s->Partial.push_back(char(data[i]));
      }
    }
    Changed.notify_all();
  }

  static void Send(Side* s, const void* data, size_t n) {
    for (size_t done = 0; done < n;) {
      ssize_t w = write(s->Fd, static_cast<const uint8_t*>(data) + done, n - done);
      if (w <= 0) return;
      done += size_t(w);
    }
  }

  // Moves wake-ups and owner notices, and writes what the channels send to their sockets, until
  // nothing moves.
  void Pump() {
    if (Pumping) return;
    Pumping = 1;
    for (bool moved = true; moved;) {
      moved = false;
      for (auto& s : Sides) {
        if (!s) continue;
        while (!s->Self.empty()) {
          KerMess* m = s->Self.front();
          s->Self.pop_front();
          if (m->Id != KER_MESS_ENUM_MSGB_MNG_CLOSE_REQ) MsgbCoreChanMngMessage(&s->Chan, m);
          KerMessRelease(m);
          moved = true;
        }
      }
      while (!OwnerQueue.empty()) {
        auto [index, m] = OwnerQueue.front();
        OwnerQueue.pop_front();
        if (Sides[index]) OwnerNotice(index, m);
        KerMessRelease(m);
        moved = true;
      }
      for (int i = 0; i < 2; ++i) {
        if (!Sides[i] || !Sides[1 - i]) continue;
        uint8_t buf[4096];
        for (size_t n; (n = MsgbCoreChanTxBytes(&Sides[i]->Chan, buf, sizeof buf)) != 0;) {
          Record(Sides[i].get(), buf, n);
          Send(Sides[i].get(), buf, n);
          moved = true;
        }
      }
    }
    Pumping = 0;
  }

  // Waits for the count-th line (1-based) of a side starting with prefix; its time.
  bool WaitLine(int side, const std::string& prefix, size_t count, Clock::time_point* at = nullptr, int ms = 30000) {
    std::unique_lock guard(Lock);
    return Changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
      size_t seen = 0;
      for (const Line& l : Lines)
        if (l.Side == side && l.Text.compare(0, prefix.size(), prefix) == 0 && ++seen == count) {
          if (at) *at = l.At;
          return true;
        }
      return false;
    });
  }
  size_t Count(int side, const std::string& prefix) {
    std::lock_guard guard(Lock);
    size_t n = 0;
    for (const Line& l : Lines) n += l.Side == side && l.Text.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  void Forget() {
    std::lock_guard guard(Lock);
    Lines.clear();
  }
};

class ChanLoginTest : public secitftest::SecItfTest {
 protected:
  Host host_;
  std::string dir_;
  std::string userId_;

  void SetUp() override {
    secitftest::SecItfTest::SetUp();
    char tmpl[] = "/tmp/secitf-chan-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    ASSERT_EQ(1, SecSecretConfigure((dir_ + "/scrambler.key").c_str(), nullptr));
    SecAuthBackoffReset();
    Start();
    // A channel user granted FW_UPDATE (not TRACE_VIEW) on the global object.
    userId_ = Value("insert into sec_users (Login,Owner_Type,Owner_Id) values ('peer'," +
                    std::to_string(kMsgbAuthUserOwnerType) + ",0) returning Id");
    ASSERT_TRUE(Exec("insert into sec_users_digest_hash (UserId,RealmId) values (" + userId_ + ",0)"));
    ASSERT_EQ(DBITF_E_RESULT_OK, SetPassword(userId_, "peer-pw"));
    std::string role = Value("insert into sec_roles (Name) values ('peers') returning Id");
    ASSERT_TRUE(Exec("insert into sec_role_maps (SrcType,SrcId,ObjType,ObjId,RoleId) values (1," + userId_ +
                     ",0,null," + role + ")"));
    ASSERT_TRUE(Exec("insert into sec_role_permissions (RoleId,Type,Pars) values (" + role + "," +
                     std::to_string(kPermFwUpdate) + ",null)"));
    ASSERT_TRUE(Eventually([&] {
      SEC_S_USER_OWNER owner{kMsgbAuthUserOwnerType, -1};
      char ha1[65];
      SecItfCacheLockShared();
      int32_t s = SecItfCacheUserHa1(&owner, "peer", 0, HASH_TYPE_MD5, ha1, nullptr, nullptr);
      SecItfCacheUnlockShared();
      return s == SECITF_E_STATUS_OK;
    }));
    host_.OwnerHandle = probe_.Handle;
    host_.Start();
    ASSERT_NE(0, host_.Handle);
  }

  void TearDown() override {
    if (host_.Handle) host_.Run([&] { host_.Disconnect(); });
    SecAuthBackoffReset();
    SecSecretReset();
    secitftest::SecItfTest::TearDown();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  static std::string Stored(const char* plain) {
    char out[300];
    EXPECT_GT(SecSecretEncode(plain, out), 0);
    return out;
  }
  void Expect(std::vector<Identity> ids) {
    std::lock_guard guard(host_.Lock);
    host_.Identities.assign(ids.begin(), ids.end());
  }
  void Connect(uint32_t flags = KER_MSGB_CHAN_DB_CFG_FLAGS_AUTH_PEER_REQ) {
    ASSERT_TRUE(host_.Run([&] { host_.Connect(flags); }));
  }
};

// Right credentials: AR 1, the user's Id, and the rights the owner granted from the resolved
// permissions; a peer granted FW_UPDATE but not TRACE_VIEW keeps the firmware bits and loses trace
// sending.
TEST_F(ChanLoginTest, RightCredentialsLogInWithTheGrantedRights) {
  Expect({{"peer", Stored("peer-pw")}});
  Connect(KER_MSGB_CHAN_DB_CFG_FLAGS_AUTH_PEER_REQ | KER_MSGB_CHAN_DB_CFG_FLAGS_TRACE_TX_ENABLE |
          KER_MSGB_CHAN_DB_CFG_FLAGS_FW_RX | KER_MSGB_CHAN_DB_CFG_FLAGS_FW_CHECK_NEW);
  ASSERT_TRUE(host_.WaitLine(0, "AR,1", 1));
  EXPECT_EQ(0u, host_.Count(0, "AR,0"));
  ASSERT_TRUE(host_.WaitLine(1, "CR,Auth,/,", 1));
  uint32_t userId = 0, system = 0, runFlags = 0;
  int32_t state = 0;
  ASSERT_TRUE(host_.Run([&] {
    MsgbCoreChan& c = host_.Sides[0]->Chan;
    userId = c.AuthUserId;
    system = c.GrantedRights.SystemFlags;
    runFlags = c.RunFlags;
    state = MsgbSecAuthServerState(&c);
  }));
  EXPECT_EQ(uint32_t(atoi(userId_.c_str())), userId);
  EXPECT_EQ(uint32_t(KER_MSGB_CORE_ACCESS_FW_UPDATE), system);
  EXPECT_EQ(MSGB_AUTH_SRV_READY, state);
  EXPECT_EQ(0u, runFlags & KER_MSGB_CHAN_UNLOCKED_FLAGS_TRACE_TX_ENABLE);
  EXPECT_NE(0u, runFlags & KER_MSGB_CHAN_UNLOCKED_FLAGS_FW_RX);
  EXPECT_NE(0u, runFlags & KER_MSGB_CHAN_UNLOCKED_FLAGS_FW_CHECK_NEW);
  std::lock_guard guard(host_.Lock);
  EXPECT_EQ((std::vector<int32_t>{kPermFwUpdate}), host_.Granted);
}

// The client's identity may be an outbound account row: its stored password is read from the
// database and decoded.
TEST_F(ChanLoginTest, AnOutboundAccountRowLogsIn) {
  std::string client = Value("insert into sec_user_clients (Name,Login,Password) values ('bus','peer','" +
                             Stored("peer-pw") + "') returning Id");
  Expect({{"", "", atoi(client.c_str())}});
  Connect();
  ASSERT_TRUE(host_.WaitLine(0, "AR,1", 1));
  EXPECT_EQ(0u, host_.Count(0, "AR,0"));
}

// Three rejected logins (a wrong password; a stored password that fails to decode, answered with
// "E"; an unknown login) hold the next challenge 5 s, on the same channel and after a reconnect
// from the same address; a right login then clears the address.
TEST_F(ChanLoginTest, ThreeFailuresHoldTheNextChallengeAlsoAfterAReconnect) {
  std::string broken = Stored("peer-pw");
  broken[broken.size() / 2] = broken[broken.size() / 2] == 'A' ? 'B' : 'A';
  const std::vector<Identity> failing = {{"peer", Stored("wrong")}, {"peer", broken}, {"nobody", Stored("peer-pw")}};

  // Same channel: the fourth challenge comes 5 s after the third rejection, and a right answer to it
  // is accepted.
  std::vector<Identity> ids = failing;
  ids.push_back({"peer", Stored("peer-pw")});
  Expect(ids);
  Connect();
  Clock::time_point third, fourth;
  ASSERT_TRUE(host_.WaitLine(0, "AR,0", 3, &third));
  EXPECT_EQ(1u, host_.Count(1, "CR,Auth,/,E"));  // the failed decode: no login attempted
  ASSERT_TRUE(host_.WaitLine(0, "AC,", 4, &fourth));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(fourth - third).count(), 4900);
  ASSERT_TRUE(host_.WaitLine(0, "AR,1", 1));
  EXPECT_EQ(0u, SecAuthBackoffDelayMs("127.0.0.1", 0));

  // A reconnect from the same address right after the third rejection does not start afresh.
  host_.Run([&] { host_.Disconnect(); });
  host_.Forget();
  Expect(failing);
  Connect();
  ASSERT_TRUE(host_.WaitLine(0, "AR,0", 3, &third));
  host_.Run([&] { host_.Disconnect(); });
  host_.Forget();
  Expect({{"peer", Stored("peer-pw")}});
  Connect();
  ASSERT_TRUE(host_.WaitLine(0, "AC,", 1, &fourth));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(fourth - third).count(), 4900);
  ASSERT_TRUE(host_.WaitLine(0, "AR,1", 1));

  // Another address is not held meanwhile.
  EXPECT_EQ(0u, SecAuthBackoffDelayMs("127.0.0.2", 0));
}

// A response with only the method and uri counts as a rejection.
TEST_F(ChanLoginTest, AResponseWithoutCredentialsIsRejected) {
  Connect();  // the client's owner gives no identity: the client never answers
  ASSERT_TRUE(host_.WaitLine(0, "AC,", 1));
  ASSERT_TRUE(host_.Run([&] {
    std::string line = "CR,Auth,/";
    line.push_back('\0');
    host_.Record(host_.Sides[1].get(), reinterpret_cast<const uint8_t*>(line.data()), line.size());
    Host::Send(host_.Sides[1].get(), line.data(), line.size());
  }));
  EXPECT_TRUE(host_.WaitLine(0, "AR,0", 1));
  int32_t state = -1;
  ASSERT_TRUE(host_.Run([&] { state = MsgbSecAuthServerState(&host_.Sides[0]->Chan); }));
  EXPECT_NE(MSGB_AUTH_SRV_READY, state);
}

}  // namespace
