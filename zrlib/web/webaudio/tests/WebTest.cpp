// The web client against a python3 radio server on loopback: streams with ICY fields, redirect
// chains, PLS, M3U and ASX playlists, failures and the walk's limits. The kernel, the socket
// provider and the resource manager come from the TLS filter tests' fixture.
#include <signal.h>
#include <sys/wait.h>

#include "zrlib/web/httpclient/tests/PeerProcess.h"
#include "zrlib/web/webaudio/NetSourceWeb.h"
#include "zrlib/sec/sec/tests/FltFixture.h"
#include "zrlib/web/webaudio/tests/RadioServers.h"

namespace {

using flttest::FltTest;

// The radio peers are killed outright.
struct Child : peertest::Child {
  Child() : peertest::Child(SIGKILL) {}
};

// The strings are the test's own copies, because the message an entry is read from is released
// before the callback returns.
struct Entry {
  std::string Url;
  int32_t Protocol;
  uint32_t BitRate;
  int32_t SampleRate;
};

// Done tells a finished resolution from one still running; until it is set the entries are empty
// and LastResult is -1.
struct Outcome {
  bool Done = false;
  std::vector<Entry> Entries;
  int32_t LastResult = -1;
  std::string InfoUrl;
};

// Holds one client and what it reported. The client is given the addresses of this object and of
// its Ops, so a Resolver must stay in place while its client exists; the fixture therefore keeps
// each one behind a unique_ptr.
struct Resolver {
  NetSourceWebClient* Client = nullptr;
  NetSourceWebOps Ops{};
  std::mutex Mu;
  Outcome Result;

  // A failed ASSERT_NE returns only from Create(), so callers test Client again before they use
  // it.
  void Create(KER_T_HANDLE rm) {
    // Everything wanted from the message is copied into a local Outcome before the message is
    // released; the entry pointers must not be used after that.
    Ops.Resolved = [](NetSourceWebClient* c, KerMess* entries, int32_t lastResult) {
      auto* self = static_cast<Resolver*>(c->Owner);
      Outcome o;
      o.Done = true;
      o.LastResult = lastResult;
      if (MEDIA_S_NET_SOURCE_INFO* info = NetSourceEntryListInfo(entries)) o.InfoUrl = NetSourceInfoUrl(info);
      for (auto* e = NetSourceEntryFirst(entries); e; e = NetSourceEntryNext(entries, e))
        o.Entries.push_back({NetSourceEntryUrl(e), e->Protocol, e->BitRate, e->Format.SampleRate});
      if (entries) KerMessRelease(entries);
      // The outcome is stored in one piece under the lock, so a test thread polling Get() cannot
      // see Done without the entries that belong to it.
      std::lock_guard<std::mutex> g(self->Mu);
      self->Result = o;
    };
    NetSourceWebParams p{};
    p.Owner = this;
    p.Ops = &Ops;
    p.Rm = rm;
    p.TraceId = 100;
    p.TrustedCaListId = -1;
    Client = NetSourceWebCreate(&p);
    ASSERT_NE(Client, nullptr);
  }
  Outcome Get() {
    std::lock_guard<std::mutex> g(Mu);
    return Result;
  }
};

struct FakeDb;

class NetSourceWebTest : public FltTest {
 protected:
  // Held by the fixture and not by the test body: each database thread's handler captures its
  // FakeDb, which has to outlast TearDown().
  std::vector<std::unique_ptr<FakeDb>> dbs_;
  Child peer_;
  int port_ = 0;
  std::vector<std::unique_ptr<Resolver>> resolvers_;

  // The peer start is tried again until it succeeds or the time is up. It fills in port_, so Url()
  // gives a usable address only after this.
  void SetUp() override {
    FltTest::SetUp();
    ASSERT_TRUE(Eventually(
        [&] { return radiotest::RadioPeerUp(peer_, &port_, RADIO_PEER_SCRIPT, ""); },
        2 * strmtest::kWaitMs));
  }
  // Clients go first, on the user thread that created them, while their owners and the kernel
  // still exist. Only then are the resolvers freed and the base fixture taken down. A null Client
  // was never created or has already been destroyed by its test.
  void TearDown() override {
    for (auto& r : resolvers_)
      if (r->Client) user_.Run([&] { NetSourceWebDestroy(r->Client); });
    resolvers_.clear();
    FltTest::TearDown();
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Starts the resolution on the user thread and waits for it on the test thread. A timeout is
  // recorded as a failure but still returns an Outcome, with no entries and result -1. The
  // Resolver stays in resolvers_, so a late callback still finds its owner.
  Outcome Resolve(const std::string& url, uint32_t holdUpPlay = 0) {
    resolvers_.push_back(std::make_unique<Resolver>());
    Resolver* r = resolvers_.back().get();
    user_.Run([&] {
      r->Create(rm_);
      if (r->Client) NetSourceWebResolve(r->Client, url.c_str(), holdUpPlay, 0);
    });
    EXPECT_TRUE(Eventually([&] { return r->Get().Done; }, strmtest::kWaitMs)) << url;
    return r->Get();
  }
};

// Gives one comparable line, "url/protocol" per entry and then the result. Without entries the
// text begins with a space, as in " result 28", and the expected strings below rely on that.
std::string Describe(const Outcome& o) {
  std::string s;
  for (const Entry& e : o.Entries) s += (s.empty() ? "" : " ") + e.Url + "/" + std::to_string(e.Protocol);
  return s + " result " + std::to_string(o.LastResult);
}

TEST_F(NetSourceWebTest, AStreamAnswerGivesOneEntryWithTheIcyFields) {
  Outcome o = Resolve(Url("/stream.mp3"));
  ASSERT_EQ(o.Entries.size(), 1u) << Describe(o);
  EXPECT_EQ(o.Entries[0].Url, Url("/stream.mp3"));
  EXPECT_EQ(o.Entries[0].Protocol, MEDIA_E_SOURCE_PROTOCOL_HTTP);
  EXPECT_EQ(o.Entries[0].BitRate, 128000u);
  EXPECT_EQ(o.Entries[0].SampleRate, 44100);
  EXPECT_EQ(o.InfoUrl, Url("/stream.mp3"));
}

TEST_F(NetSourceWebTest, RedirectsPlaylistsAndFailuresResolveToTheirEntries) {
  const std::string p = std::to_string(port_);
  const std::string s = "http://127.0.0.1:" + p + "/stream.mp3";
  struct Case {
    const char* name;
    std::string url;
    std::string expect;
  } cases[] = {
      {"302 chain keeps the first URL", Url("/r1"), Url("/r1") + "/0 result 7"},
      {"pls entries in file order", Url("/list.pls"), s + "?n=1/0 " + s + "?n=2/0 " + s + "?n=3/0 result 7"},
      {"m3u with an rtsp entry", Url("/list.m3u"), s + "?m=1/0 rtsp://127.0.0.1/x/1 result 7"},
      {"asx entry and its sub-item", Url("/list.asx"), s + "?a=1/0 " + s + "?a=2/0 result 7"},
      {"404 ends with 28", Url("/missing"), " result 28"},
      {"no content type counts as 26", Url("/noct"), " result 26"},
      {"other content types are left to the source", Url("/text"), Url("/text") + "/-1 result 29"},
      {"playlist body above 1 MiB", Url("/big.pls"), " result 14"},
      {"rtsp opened directly needs no request", "rtsp://127.0.0.1:554/live", "rtsp://127.0.0.1:554/live/1 result 29"},
      {"mms opened directly", "mms://127.0.0.1/live", "mms://127.0.0.1/live/2 result 29"},
      {"unparsable address", "no address", " result 29"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the name tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(Describe(Resolve(c.url)), c.expect) << c.name;
}

// Three times 200 ms is 600 ms; the check asks for 550 to leave some room for timer granularity.
// The upper bound is the wait inside Resolve().
TEST_F(NetSourceWebTest, AServerThatNeverAnswersEndsTheResolutionAfterThreeHoldUpTimes) {
  auto start = std::chrono::steady_clock::now();
  Outcome o = Resolve(Url("/stall"), 200);
  EXPECT_EQ(Describe(o), " result 20");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
}

TEST_F(NetSourceWebTest, TheWalkStopsAt32PlaylistsAnd32Entries) {
  Outcome self = Resolve(Url("/self.m3u"));
  EXPECT_TRUE(self.Entries.empty()) << Describe(self);
  Outcome forty = Resolve(Url("/forty.m3u"));
  // The size has to be asserted before element 31 is read. That element being f=31 shows that the
  // limit keeps the entries in order and drops the tail.
  ASSERT_EQ(forty.Entries.size(), 32u);
  EXPECT_EQ(forty.Entries[31].Url, Url("/stream.mp3?f=31"));
}

// A stand-in DB service: answers the URL question of row 7 with url (and a cached entry when
// cached is set) and echoes a store back as its confirmation, counting the entries stored.
struct FakeDb {
  strmtest::Runner Thread;
  std::string Url;
  bool Cached = false;
  // -1 means no store request came, which differs from 0, a store request without entries. Atomic
  // because the database thread writes it and the test thread reads it.
  std::atomic<int> Stored{-1};

  KER_T_HANDLE Start() {
    Thread.onOther = [this](KerMess* m) {
      if (m->Group != KER_MESS_GROUP_MEDIA) return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
      if (m->Id == KER_MESS_ENUM_MEDIA_NET_SOURCE_GET_URL_REQ) {
        MEDIA_S_NET_SOURCE_INFO* asked = NetSourceEntryListInfo(m);
        // The answer carries the row id of the question, or -1 if the question had no info field.
        KerMess* answer = NetSourceEntryListNew(asked ? asked->Id : -1, 0, 0, 4000, Url.c_str());
        if (Cached) {
          std::string cached = "http://127.0.0.1:1/cached.mp3";
          // The field is the fixed record followed directly by the URL and its terminating zero:
          // the 29 characters of this URL take 30 bytes after the record.
          std::vector<uint8_t> field(sizeof(MEDIA_S_NET_SOURCE_ENTRY_INFO) + cached.size() + 1);
          MEDIA_S_NET_SOURCE_ENTRY_INFO e{{-1, -1, -1}, 64000, MEDIA_E_SOURCE_PROTOCOL_HTTP};
          memcpy(field.data(), &e, sizeof e);
          memcpy(field.data() + sizeof e, cached.c_str(), cached.size() + 1);
          KerMessAddIe(&answer, field.data(), MEDIA_IE_NET_SOURCE_ENTRY_INFO, uint32_t(field.size()));
        }
        KerMessSendFrom(answer, m->SrcHandle, Thread.handle);
      } else if (m->Id == KER_MESS_ENUM_MEDIA_NET_SOURCE_SET_URL_ENTRY_REQ) {
        int n = 0;
        for (auto* e = NetSourceEntryFirst(m); e; e = NetSourceEntryNext(m, e)) ++n;
        // Sized from the request, since every one of its fields is copied into the confirmation.
        KerMess* answer = KerMessNew(KER_MESS_GROUP_MEDIA, KER_MESS_ENUM_MEDIA_NET_SOURCE_SET_URL_ENTRY_CONF, m->Len + 64);
        for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie)) KerMessAddIeCopy(&answer, ie);
        KerMessSendFrom(answer, m->SrcHandle, Thread.handle);
        Stored = n;
      }
      return 0;
    };
    return Thread.Start("FakeMediaDb");
  }
};

// Each case has its own database thread and client. The cached case expects result -1 and Stored
// -1: nothing was fetched and nothing stored. The missing URL ends with 30 here, where resolving
// it directly gives 28, and still sends a store request, with 0 entries.
TEST_F(NetSourceWebTest, DatabaseRowsPlayCachedEntriesOrAreResolvedAndStoredFirst) {
  struct Case {
    const char* name;
    bool cached;
    std::string url;
    std::string expect;
    int stored;
  } cases[] = {
      // The row's URL is unreachable: the cached entry comes without any request.
      {"cached entries", true, "http://127.0.0.1:1/listen.pls", "http://127.0.0.1:1/cached.mp3/0 result -1", -1},
      {"no cache: resolved and stored", false, Url("/list.pls"),
       Url("/stream.mp3?n=1") + "/0 " + Url("/stream.mp3?n=2") + "/0 " + Url("/stream.mp3?n=3") + "/0 result 7", 3},
      {"nothing found: stored without entries", false, Url("/missing"), " result 30", 0},
  };
  for (const Case& c : cases) {
    dbs_.push_back(std::make_unique<FakeDb>());  // lives until the kernel is torn down
    FakeDb& db = *dbs_.back();
    db.Url = c.url;
    db.Cached = c.cached;
    KER_T_HANDLE dbHandle = db.Start();
    ASSERT_GT(dbHandle, 0);
    resolvers_.push_back(std::make_unique<Resolver>());
    Resolver* r = resolvers_.back().get();
    user_.Run([&] {
      r->Create(rm_);
      if (r->Client) NetSourceWebResolveRow(r->Client, dbHandle, 7);
    });
    ASSERT_TRUE(Eventually([&] { return r->Get().Done; }, strmtest::kWaitMs)) << c.name;
    EXPECT_EQ(Describe(r->Get()), c.expect) << c.name;
    EXPECT_EQ(db.Stored.load(), c.stored) << c.name;
    // The client is destroyed before the next case starts, and the null pointer keeps TearDown()
    // from destroying it again.
    user_.Run([&] {
      NetSourceWebDestroy(r->Client);
      r->Client = nullptr;
    });
  }
}

// icecast2 with ezstream feeding an MP3 mount that announces icy-br and ice-audio-info.
TEST_F(NetSourceWebTest, AnIcecastMountGivesAnEntryWithItsBitRateAndFormat) {
  radiotest::IcecastTone ice;
  ice.Start();
  // A fatal assertion inside Start() leaves only Start(), so the test has to stop itself before it
  // asks for the mount.
  if (HasFatalFailure()) return;
  std::string mount = ice.Mount();
  Outcome o = Resolve(mount);
  ASSERT_EQ(o.Entries.size(), 1u) << Describe(o);
  EXPECT_EQ(o.Entries[0].Url, mount);
  EXPECT_EQ(o.Entries[0].BitRate, 128000u);
  EXPECT_EQ(o.Entries[0].SampleRate, 44100);
}

}  // namespace
