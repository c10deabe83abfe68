// Ports of the switch: registration, release and update through the "SW" thread, the SDP port
// class's interfaces, port-pair pools and profiles, and its options answer that waits for the
// database side's update.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/sw/SwPort.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwSdpPort.h"

using pstest::Double;
using pstest::Eventually;

namespace {

// The result starts zeroed, so the bytes that the parsed text does not fill compare equal between
// two addresses made here.
NET_S_IP_ADDR Ip(const char* text) {
  NET_S_IP_ADDR a{};
  NetAddrFromText(&a, text, -1);
  return a;
}

// A session of profile id with PCMU and telephone-event (payload type te) in its audio.
void AddSession(KerMess** m, int32_t id, int32_t te) {
  KerMsgCursor c;
  KerMsgCursorInit(&c, m);
  KerMsgCursorOpen(&c, SDP_IE_SESSION);
  SDP_S_SESSION_ATTRIB sa;
  SdpSessionAttribInit(&sa);
  sa.Id = uint64_t(id);
  KerMsgCursorAdd(&c, &sa, SDP_IE_SESSION_ATTRIB, sizeof sa);
  SDP_S_MEDIA_ATTRIB ma;
  SdpMediaAttribInit(&ma);
  ma.Type = SDP_E_MEDIA_AUDIO;
  ma.Protocol = 1;
  KerMsgCursorOpen(&c, SDP_IE_MEDIA);
  KerMsgCursorAdd(&c, &ma, SDP_IE_MEDIA_ATTRIB, sizeof ma);
  // Leaves the media but stays in the session, so the codecs opened next become children of the
  // session beside the media, not inside it.
  KerMsgCursorLeave(&c, 1);
  // PCMU keeps payload type 0 in every session; only the telephone-event type differs, which lets
  // a test tell from an answer which session it was built from.
  for (auto [codec, pt] : {std::pair{int32_t(SDP_E_RTP_CODEC_PCMU), 0},
                           std::pair{int32_t(SDP_E_RTP_CODEC_TELEPHONE_EVENT), te}}) {
    SDP_S_CODEC_ATTRIB a;
    SdpCodecAttribInit(&a, codec, pt);
    a.ClockRate = 8000;
    KerMsgCursorOpen(&c, SDP_IE_CODEC);
    KerMsgCursorAdd(&c, &a, SDP_IE_RTP_CODEC_ATTRIB, sizeof a);
    KerMsgCursorLeave(&c, 1);
  }
  KerMsgCursorLeave(&c, 0);
  KerMsgCursorClear(&c);
}

// The ports go into the message unchanged, so a test can pass 0/0 or another odd range and see
// what the port makes of it.
struct Itf {
  const char* Ip;
  int32_t From, To;
};

// A PORT_UPDATE_REQ as the database side builds it; parts 0 with given=false carries every part.
KerMess* Update(int32_t addr, int32_t profile, const std::vector<Itf>& itfs,
                const std::vector<int32_t>& sessions, uint32_t parts = SW_SDP_PORT_PART_ALL,
                bool given = true) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_UPDATE_REQ, 2048);
  KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
  KerMessAddThreadHandleIe(&m, 0);
  SW_S_PORT_INFO pi{};
  pi.Type = SW_E_PORT_TYPE_SDP;
  // The PARTS_GIVEN bit tells two senders apart: parts 0 with the bit set means the base part
  // alone, while a word of 0 without it means that the sender names no parts, which the port takes
  // as all of them.
  uint32_t p = given ? parts | SW_SDP_PORT_PARTS_GIVEN : 0;
  memcpy(pi.Spec, &p, 4);
  KerMessAddIe(&m, &pi, SW_IE_PORT_INFO, sizeof pi);
  // The last field is the profile id that the port's settings report afterwards; the other values
  // are the same in every message.
  SW2_S_SDP_PORT_INFO si{27, 60, 200, 180000, 1000, profile};
  KerMessAddIe(&m, &si, SW2_IE_SDP_PORT_INFO, sizeof si);
  for (const Itf& i : itfs) {
    SW2_S_SDP_PORT_ITF_INFO info{};
    info.IpAddr = Ip(i.Ip);
    info.PortFrom = i.From;
    info.PortTo = i.To;
    KerMessAddIe(&m, &info, SW2_IE_SDP_PORT_ITF_INFO, sizeof info);
  }
  // The telephone-event type follows from the session id: session 9 gets payload type 109, the
  // number later checks look for.
  for (int32_t id : sessions) AddSession(&m, id, 100 + id);
  SW2_S_SDP_PORT_CRYPTO_INFO ci;
  // Unused suite slots hold -1; only slot 0 names a suite. This element is added whatever parts
  // say, so a message may carry a part that its mask leaves out.
  for (int32_t& s : ci.ValidSuite) s = -1;
  ci.ValidSuite[0] = 1;
  KerMessAddIe(&m, &ci, SW2_IE_SDP_PORT_CRYPTO_INFO, sizeof ci);
  return m;
}

// Allocates until the pool reports -1, so the pool is empty afterwards and holds only what is
// freed into it later.
std::vector<int32_t> Drain(SwSdpPool* p) {
  std::vector<int32_t> out;
  for (int32_t v; (v = SwSdpPoolAlloc(p)) != -1;) out.push_back(v);
  return out;
}

TEST(SwSdpPool, PairsComeOutInOrderWithPairZeroLastAndFreedOnesAtTheEnd) {
  SwSdpPool p;
  SwSdpPoolBuild(&p, 20000, 20009);
  // Ten ports at two a pair give five pairs, numbered 0 to 4.
  EXPECT_EQ(p.Pairs, 5u);
  EXPECT_EQ(p.Width, 1u);
  EXPECT_EQ(Drain(&p), (std::vector<int32_t>{1, 2, 3, 4, 0}));
  SwSdpPoolFree(&p, 3);
  SwSdpPoolFree(&p, 1);
  SwSdpPoolFree(&p, 9);  // not a pair of this pool
  // The pool was empty before the frees, so this order is purely the order of freeing: 3 went in
  // before 1 and comes out before it.
  EXPECT_EQ(Drain(&p), (std::vector<int32_t>{3, 1}));

  // The ranges sit on both sides of the width limit: 256 pairs have 255 as their highest number,
  // the last that fits one byte, and 257 pairs need two. The largest, 1024-65535, has 64512 ports
  // and so 32256 pairs.
  struct Case {
    int32_t From, To;
    uint32_t Pairs, Width;
  } cases[] = {
      {1, 400, 200, 1}, {1, 600, 300, 2}, {1, 512, 256, 1}, {1, 514, 257, 2}, {1024, 65535, 32256, 2}};
  for (const Case& c : cases) {
    SwSdpPoolBuild(&p, c.From, c.To);
    EXPECT_EQ(p.Pairs, c.Pairs) << c.From << "-" << c.To;
    EXPECT_EQ(p.Width, c.Width) << c.From << "-" << c.To;
    std::vector<int32_t> all = Drain(&p);
    ASSERT_EQ(all.size(), c.Pairs);
    EXPECT_EQ(all.back(), 0);
    // With pair 0 last, the highest pair stands just before it: for 200 pairs, all[198] is 199.
    EXPECT_EQ(all[c.Pairs - 2], int32_t(c.Pairs - 1));
  }

  SW2_S_SDP_PORT_ITF_INFO info{};
  int32_t from, to;
  SwSdpItfRange(&info, &from, &to);  // 0/0: one pair at 1 (the database side never sends it)
  EXPECT_EQ(from, 1);
  EXPECT_EQ(to, 2);
  // The start is held within 1 to 65534 and the end within start + 1 to 65535, so at least one
  // pair always remains. A start of 70000 becomes 65534 to leave room for port 65535, and
  // 20000-19000 becomes 20000-20001.
  struct Range {
    int32_t From, To, WantFrom, WantTo;
  } ranges[] = {{20000, 19000, 20000, 20001},
                {-5, 10, 1, 10},
                {70000, 80000, 65534, 65535},
                {INT32_MIN, INT32_MAX, 1, 65535},
                {1024, 65535, 1024, 65535}};
  for (const Range& r : ranges) {
    info.PortFrom = r.From;
    info.PortTo = r.To;
    SwSdpItfRange(&info, &from, &to);
    EXPECT_EQ(from, r.WantFrom) << r.From << "-" << r.To;
    EXPECT_EQ(to, r.WantTo) << r.From << "-" << r.To;
  }
}

// Drives the switch purely by messages: the client sends requests and collects the confirmations,
// while doubles take the place of the database side and of CP. A port's state shows only in what
// the switch answers.
class SwPortTest : public ::testing::Test {
 protected:
  Double rm, lang, db, cp, client;
  KER_T_HANDLE sw = 0;

  void SetUp() override {
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 1u << 12;
    p.SchedulerThreads = 2;
    KerInit(&p, nullptr);
    KerWaitStarted();
    // The type ids are set before the doubles start, and both run before the switch is created,
    // which is never handed their handles here.
    db.typeId = 26;
    cp.typeId = 34;
    ASSERT_GT(db.Start("SwDb"), 0);
    ASSERT_GT(cp.Start("SwCp"), 0);
    KerThreadDesc d;
    SwThreadDescInit(&d);
    sw = KerThreadCreate(&d);
    ASSERT_GT(sw, 0);
    // A valid handle does not yet mean that the thread is ready, so no request goes out before
    // this holds.
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(sw) == 1; }));
    ASSERT_GT(client.Start("SwClient"), 0);
  }
  void TearDown() override {
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
  }
  // The client is named as the sender so that the confirmations come back to it.
  void Send(KerMess* m) { KerMessSendFrom(m, sw, client.handle); }
  // n counts from 1 over all messages of this id since the test began, not since the last call, so
  // callers keep a running number. Returns null when the n-th does not arrive in time.
  KerMess* Answer(uint16_t group, int id, size_t n) {
    if (!client.WaitCount(group, id, n)) return nullptr;
    return client.Of(group, id)[n - 1];
  }
  // A confirmation without the error element counts as success, the same as an error of 0.
  static int32_t Error(KerMess* m) {
    auto* e = static_cast<int32_t*>(KerMessFindIe(m, HW_IE_ERROR));
    return e ? *e : 0;
  }
  // The switch returns ref in its confirmation, which is how the tests match an answer to its
  // request.
  KerMess* Options(int32_t addr, int32_t ref) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_GET_CHANNEL_OPTIONS_REQ, 64);
    KerMessAddIe(&m, &ref, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    return m;
  }
  // -1 means that the message has no session at all, -2 that it has one without attributes, so a
  // failed check shows which of the two happened.
  static int32_t SessionId(KerMess* m) {
    void* s = KerMessFindIe(m, SDP_IE_SESSION);
    if (!s) return -1;
    auto* sa = static_cast<SDP_S_SESSION_ATTRIB*>(KerIeFindChild(s, SDP_IE_SESSION_ATTRIB));
    return sa ? int32_t(sa->Id) : -2;
  }
};

TEST_F(SwPortTest, RegistrationsByTypeReleaseAndTheBuiltInPorts) {
  // All four cases use address 4097: registering it again, even with another type, is accepted,
  // and the unknown type 3 is refused with error 8 without blocking the registration after it.
  struct Case {
    int32_t Type, Error;
  } cases[] = {{SW_E_PORT_TYPE_SDP, 0}, {SW_E_PORT_TYPE_ENDPOINT, 0}, {3, 8}, {SW_E_PORT_TYPE_SDP, 0}};
  size_t n = 0;
  for (const Case& c : cases) {
    SW_S_PORT_INFO* info = nullptr;
    Send(SwPortRegisterReqCreate(4097, c.Type, client.handle, &info, 0));
    KerMess* a = Answer(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_REGISTER_CONF, ++n);
    ASSERT_TRUE(a);
    EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(a, IE_PS_VIRT_ADDR)), 4097);
    EXPECT_EQ(Error(a), c.Error) << c.Type;
  }
  // Released once; the second release finds nothing. The built-in ports exist from the start.
  for (auto [addr, error] :
       {std::pair{4097, 0}, std::pair{4097, 9}, std::pair{0x80000, 0}, std::pair{0x80001, 0}}) {
    Send(SwPortReleaseReqCreate(addr));
    // n is 4 after the registrations, so ++n - 4 counts the release confirmations from 1.
    KerMess* a = Answer(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_RELEASE_CONF, ++n - 4);
    ASSERT_TRUE(a);
    EXPECT_EQ(Error(a), error) << addr;
  }
  // Without its SW_IE_PORT_INFO an update of an unknown port is dropped; with one it makes the port.
  KerMess* bare = KerMessNew(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_UPDATE_REQ, 32);
  int32_t addr = 5000;
  KerMessAddIe(&bare, &addr, IE_PS_VIRT_ADDR, 4);
  Send(bare);
  Send(Update(5001, -1, {}, {}));
  // The updates themselves are not waited for. The releases queued behind them reveal whether a
  // port existed: error 9 for 5000, none for 5001.
  Send(SwPortReleaseReqCreate(5000));
  Send(SwPortReleaseReqCreate(5001));
  KerMess* a = Answer(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_RELEASE_CONF, 6);
  ASSERT_TRUE(a);
  // Index 4 is the fifth release confirmation, the one for 5000, after the four of the loop above.
  EXPECT_EQ(Error(client.Of(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_RELEASE_CONF)[4]), 9);
  EXPECT_EQ(Error(a), 0);
}

TEST_F(SwPortTest, OptionsAreAnsweredAfterTheDatabaseSidesUpdateOrWithoutItInTheEnd) {
  Send(Update(4097, 7, {{"127.0.0.1", 20000, 20009}}, {7, 9}));
  Send(Options(4097, 55));
  Send(Options(4097, 58));  // waits beside the first
  // Each waiting options request asks the database side on its own, hence two requests for one
  // port.
  ASSERT_TRUE(db.WaitCount(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_PORT_REQ, 2));
  KerMess* req = db.Last(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_PORT_REQ);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(req, IE_PS_VIRT_ADDR)), 4097);
  // An unknown port is answered at once and without options.
  Send(Options(4444, 56));
  // This is the first confirmation although its request was sent last, which shows that 55 and 58
  // are still waiting and do not hold up other ports.
  KerMess* a = Answer(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_GET_CHANNEL_OPTIONS_CONF, 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(a, IE_TYPE_REFERENCE)), 56);
  EXPECT_EQ(SessionId(a), -1);

  // The database side's update (profile 9 now) completes the answer of 4097.
  Send(Update(4097, 9, {{"127.0.0.1", 20000, 20009}}, {7, 9}));
  a = Answer(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_GET_CHANNEL_OPTIONS_CONF, 2);
  ASSERT_TRUE(a);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(a, IE_TYPE_REFERENCE)), 55);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(a, IE_PS_VIRT_ADDR)), 4097);
  EXPECT_EQ(SessionId(a), 9);
  SdpView v;
  ASSERT_TRUE(SdpViewInit(&v, KerMessFindIe(a, SDP_IE_SESSION)));
  EXPECT_EQ(SdpMediaTelephoneEventPt(&v.Media[SDP_E_MEDIA_AUDIO]), 109);
  a = Answer(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_GET_CHANNEL_OPTIONS_CONF, 3);
  ASSERT_TRUE(a);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(a, IE_TYPE_REFERENCE)), 58);
  EXPECT_EQ(SessionId(a), 9);

  // Nobody answers this time (no MEDIA_RTP_PORT row, or a failed read): the answer still comes.
  Send(Options(4097, 57));
  a = Answer(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_GET_CHANNEL_OPTIONS_CONF, 4);
  ASSERT_TRUE(a);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(a, IE_TYPE_REFERENCE)), 57);
  EXPECT_EQ(SessionId(a), 9);
  // Four requests, four confirmations: an answer completed by the update is not sent a second time
  // later on.
  EXPECT_EQ(client.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_GET_CHANNEL_OPTIONS_CONF), 4u);
}

// The class on a context of the test's own (the kernel only for messages).
class SwSdpPortTest : public ::testing::Test {
 protected:
  SwContext ctx{};
  SwPort* port = nullptr;
  void SetUp() override {
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 1u << 12;
    p.SchedulerThreads = 1;
    KerInit(&p, nullptr);
    KerWaitStarted();
    SwPortsInit(&ctx);
    port = SwPortCreate(&ctx, SW_E_PORT_TYPE_SDP, 4097, SwSdpPortClass());
    // No "SW" thread runs here to set up the port, so the test calls the class's Init itself,
    // before any update.
    port->Class->Init(port);
  }
  void TearDown() override {
    // The ports go first, while the kernel they were made under is still running.
    SwPortsFree(&ctx);
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
  }
  // The update leaves the message to its caller, so it is released here. Whatever the port keeps
  // must therefore outlive the message, and the checks after each Apply rely on that.
  void Apply(KerMess* m) {
    SwSdpPortUpdate(port, m);
    KerMessRelease(m);
  }
  SwSdpPortData* D() { return SwSdpPortOf(port); }
  // Gives each interface as address:from-to/generation. The generation is the one in which the
  // pool was built, so an unchanged number after an update shows that the pool was kept.
  std::vector<std::string> Itfs() {
    std::vector<std::string> out;
    for (SwSdpInterface* i : SwSdpPortInterfaces(D())) {
      char t[NET_ADDR_TEXT_SIZE];
      NetAddrToText(&i->Info.IpAddr, t, sizeof t);
      out.push_back(std::string(t) + ":" + std::to_string(i->PoolFrom) + "-" + std::to_string(i->PoolTo) +
                    "/" + std::to_string(i->PoolGeneration));
    }
    return out;
  }
  std::vector<int32_t> ProfileIds() {
    std::vector<int32_t> out;
    for (SwRtpProfile* p : SwSdpPortProfiles(D())) out.push_back(p->Id);
    return out;
  }
};

TEST_F(SwSdpPortTest, UpdatesReplaceOnlyTheirPartsAndKeepUnchangedPools) {
  EXPECT_EQ(SwSdpPortSettings(D())->ProfileId, -1);
  Apply(Update(4097, 7, {{"127.0.0.1", 20000, 20009}, {"127.0.0.2", 0, 0}}, {7, 3}));
  EXPECT_EQ(SwSdpPortGeneration(D()), 1u);
  EXPECT_EQ(Itfs(), (std::vector<std::string>{"127.0.0.1:20000-20009/1", "127.0.0.2:1-2/1"}));
  // Sent as 7, 3 and listed as 3, 7: the profiles are kept sorted by id.
  EXPECT_EQ(ProfileIds(), (std::vector<int32_t>{3, 7}));
  EXPECT_EQ(SwSdpPortSuites(D())->ValidSuite[0], 1);
  NET_S_IP_ADDR lo = Ip("127.0.0.1");
  SwSdpInterface* first = SwSdpPortInterfaceFind(D(), &lo);
  ASSERT_TRUE(first);
  // Taking one of the five pairs marks this pool: it has 4 free from now on, while a rebuilt one
  // would show 5 again. The pointer is used only as long as the interface stays.
  EXPECT_EQ(SwSdpPoolAlloc(&first->Pool), 1);

  // The base part only: settings change, interfaces, pools and profiles stay.
  Apply(Update(4097, 3, {}, {}, 0));
  EXPECT_EQ(SwSdpPortSettings(D())->ProfileId, 3);
  EXPECT_EQ(Itfs().size(), 2u);
  EXPECT_EQ(ProfileIds(), (std::vector<int32_t>{3, 7}));
  EXPECT_EQ(first->Pool.Free, 4u);

  // The interface part without 127.0.0.2: it goes; 127.0.0.1 keeps its pool (same range).
  Apply(Update(4097, 3, {{"127.0.0.1", 20000, 20009}}, {}, SW_SDP_PORT_PART_INTERFACES));
  // Still generation 1, although this is the third update.
  EXPECT_EQ(Itfs(), (std::vector<std::string>{"127.0.0.1:20000-20009/1"}));
  EXPECT_EQ(first->Pool.Free, 4u);
  // A changed range builds a new pool in this generation.
  Apply(Update(4097, 3, {{"127.0.0.1", 20000, 20099}}, {}, SW_SDP_PORT_PART_INTERFACES));
  // Every update raises the port's generation, even one that touched only the base part, so the
  // pool built by the fourth update carries 4.
  EXPECT_EQ(Itfs(), (std::vector<std::string>{"127.0.0.1:20000-20099/4"}));

  // The codec part: profiles not listed go; the nearest lower id answers an unknown one.
  Apply(Update(4097, 3, {}, {5, 9}, SW_SDP_PORT_PART_CODECS));
  EXPECT_EQ(ProfileIds(), (std::vector<int32_t>{5, 9}));
  EXPECT_EQ(Itfs().size(), 1u);
  struct Find {
    int32_t Ask, Want;
  } finds[] = {{5, 5}, {9, 9}, {7, 5}, {100, 9}, {1, 5}};
  for (const Find& f : finds) EXPECT_EQ(SwMptProfileFind(D(), f.Ask)->Id, f.Want) << f.Ask;
  EXPECT_EQ(SwMptProfileFind(D(), 9)->TelephoneEventPt, 109);

  // A sender that does not say its parts sends them all.
  Apply(Update(4097, 3, {{"127.0.0.3", 30000, 30001}}, {4}, 0, false));
  EXPECT_EQ(Itfs(), (std::vector<std::string>{"127.0.0.3:30000-30001/6"}));
  EXPECT_EQ(ProfileIds(), (std::vector<int32_t>{4}));
}

// Random updates (fields of random lengths, sessions with random children) and options answers on one
// SDP port: no fault, no leak (the sanitizer build), and the port still answers sensibly.
TEST_F(SwSdpPortTest, RandomUpdatesNeverFaultThePort) {
  // The fixed seed repeats the same messages in every run, so a failure can be reproduced.
  std::mt19937 rng(1269);
  const int32_t top[] = {SW2_IE_SDP_PORT_INFO, SW2_IE_SDP_PORT_ITF_INFO, SW2_IE_SDP_PORT_CRYPTO_INFO,
                         SW_IE_PORT_INFO, SDP_IE_SESSION};
  const int32_t inner[] = {SDP_IE_SESSION_ATTRIB, SDP_IE_MEDIA, SDP_IE_CODEC, SDP_IE_MEDIA_ATTRIB,
                           SDP_IE_RTP_CODEC_ATTRIB};
  for (int i = 0; i < 20000; ++i) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_UPDATE_REQ, 1024);
    KerMsgCursor c;
    KerMsgCursorInit(&c, &m);
    for (int f = int(rng() % 8); f > 0; --f) {
      uint8_t data[96];
      // Three bytes in four are 0, 1 or 2 and the rest are arbitrary, so that many fields hold
      // small, plausible values and get past the first checks, while some hold extreme ones.
      for (uint8_t& b : data) b = uint8_t(rng() % 4 ? rng() % 3 : rng());
      int32_t id = top[rng() % std::size(top)];
      if (id == SDP_IE_SESSION) {
        KerMsgCursorOpen(&c, SDP_IE_SESSION);
        for (int g = int(rng() % 6); g > 0; --g) {
          int32_t child = inner[rng() % std::size(inner)];
          if (child == SDP_IE_MEDIA || child == SDP_IE_CODEC) {
            KerMsgCursorOpen(&c, child);
            // The attribute kind is drawn apart from the container, so a codec may hold a media
            // attribute, and the length of 0 to 47 bytes may cut the structure short.
            KerMsgCursorAdd(&c, data,
                            rng() % 2 ? int32_t(SDP_IE_MEDIA_ATTRIB) : int32_t(SDP_IE_RTP_CODEC_ATTRIB),
                            rng() % 48);
            KerMsgCursorLeave(&c, 1);
          } else {
            KerMsgCursorAdd(&c, data, child, rng() % 96);
          }
        }
        // Each open is matched by a leave, so the next field lands at the top of the message
        // again.
        KerMsgCursorLeave(&c, 1);
      } else {
        // The length stays below the 96 bytes of data, so the test itself never reads past its
        // buffer.
        KerMsgCursorAdd(&c, data, id, rng() % 96);
      }
    }
    KerMsgCursorClear(&c);
    SwSdpPortUpdate(port, m);
    KerMessRelease(m);
    // Looks up a profile in about one round of 16, between updates. The result is not checked,
    // since random sessions leave no known set of ids.
    if (rng() % 16 == 0) (void)SwMptProfileFind(D(), int32_t(rng() % 8));
  }
  for (SwSdpInterface* itf : SwSdpPortInterfaces(D())) {
    // Ports 1 to 65535 cannot make more than 32768 pairs, and the range limits must hold whatever
    // the random fields contained.
    EXPECT_LE(itf->Pool.Pairs, 32768u);
    EXPECT_GE(itf->PoolFrom, 1);
    EXPECT_LE(itf->PoolTo, 65535);
  }
}

}  // namespace
