// The channel engine between two channels and against a scripted peer: the exact text phase,
// framing both ways, end codes, timers, authentication with its hold, and the duplicate-path end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "zrlib/bus/msgb/tests/ChanHarness.h"
#include "zrlib/bus/msgb/MsgbRemote.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

using namespace msgbtest;

// With no arguments every field is zero. NOT_TIMED is then unset, so tests that do not want
// keep-alive have to pass it.
KER_MSGB_CORE_S_CHAN_CONFIG_XML Cfg(uint32_t db = 0, uint32_t code = 0, uint32_t pollTout = 0) {
  KER_MSGB_CORE_S_CHAN_CONFIG_XML c{};
  c.DbCfgFlags = db;
  c.CodeCfgFlags = code;
  c.PollTout = pollTout;
  return c;
}

// Takes a fresh channel through the text phase as a peer without options would; the channel is
// then binary and awaits the peer's CONNECT_RESULT.
void ScriptToBinary(Node& n) {
  // Each line fed here releases the channel's next line, so the two sides move in lockstep: the
  // peer's CA is answered with AA, its AA brings out CB, its CB is answered with AB, and its AB
  // ends the text phase. A failed ASSERT leaves only this helper, not the test that called it.
  MsgbCoreChanLinkUp(&n.chan);
  // Drops the channel's own hello, which holds a random UUID and so cannot be compared with a
  // fixed string.
  n.Take();
  n.Feed(PeerHello());
  ASSERT_EQ(n.Take(), Line("ACK"));
  n.Feed(Line("ACK"));
  ASSERT_EQ(n.Take(), Line("CA"));
  n.Feed(Line("CA"));
  ASSERT_EQ(n.Take(), Line("AA,:"));
  n.Feed(Line("AA,:"));
  ASSERT_EQ(n.Take(), Line("CB,0"));
  n.Feed(Line("CB,0"));
  ASSERT_EQ(n.Take(), Line("AB"));
  n.Feed(Line("AB"));
  ASSERT_EQ(n.chan.RxState, MSGB_RX_FRAME_HEAD);
}

// Checks the wire byte for byte from one side: the expected text and frame are built independently
// and compared with all that node a sent. Only a sets TRACE_RX_IE, so finding that flag in b's
// peer flags proves that it travelled in CONNECT_RESULT.
TEST(MsgbChan, TwoNodesSpeakTheExactTextPhaseThenConnectResultFrames) {
  Node a(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED, KER_MSGB_CHAN_CODE_CFG_FLAGS_TRACE_RX_IE));
  Node b(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED));
  MsgbCoreChanLinkUp(&a.chan);
  MsgbCoreChanLinkUp(&b.chan);
  Pump(a, b);

  const std::string hello = Line(MsgbHelloBuild({0, ""}, MsgbNodeOf(&a.chan)->CoreUuid));
  const std::string text = hello + Line("ACK") + Line("CA") + Line("AA,:") + Line("CB,0") + Line("AB");
  // 64 is the size of the CONNECT_RESULT frame: a 40-byte head, an 8-byte field head and 12 bytes
  // of data padded to 16.
  ASSERT_GE(a.sent.size(), text.size() + 64);
  EXPECT_EQ(a.sent.substr(0, text.size()), text);
  KER_MSGB_S_CONNECT_RESULT r{0, KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED, KER_MSGB_CHAN_CODE_CFG_FLAGS_TRACE_RX_IE};
  std::string frame = a.sent.substr(text.size());
  std::string want = Frame(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_CONNECT_RESULT, 0,
                           Ie(KER_MSGB_IE_CONNECT_RESULT, &r, sizeof r));
  want[28] = want[29] = '\xff';  // TraceId -1: none
  EXPECT_EQ(frame, want);

  EXPECT_TRUE(a.chan.Connected);
  EXPECT_TRUE(b.chan.Connected);
  EXPECT_EQ(b.chan.PeerCodeCfgFlags, uint32_t(KER_MSGB_CHAN_CODE_CFG_FLAGS_TRACE_RX_IE));
  // The comparison covers order and number, so an extra or repeated indication to the owner fails
  // as well.
  EXPECT_EQ(a.OwnerIds(), (std::vector<uint16_t>{KER_MESS_ENUM_MSGB_MNG_CREATE_IND, KER_MESS_ENUM_MSGB_MNG_PEER_INIT_INFO_IND,
                                                 KER_MESS_ENUM_MSGB_MNG_CONNECT_IND}));
  KerStrSlice fw{};
  ASSERT_TRUE(KerMessFindStr(a.LastOwner(KER_MESS_ENUM_MSGB_MNG_CONNECT_IND), KER_MSGB_IE_PEER_FW_VERSION, &fw));
  EXPECT_EQ(std::string(fw.ptr, fw.len), "5.0.51");
  EXPECT_EQ(a.timers.count(KER_MESS_ENUM_MSGB_MNG_CONNECT_TOUT), 0u);  // NOT_TIMED: no keep-alive either
  EXPECT_EQ(a.timers.count(KER_MESS_ENUM_MSGB_MNG_ACTIVITY_TOUT), 0u);
}

// Sends one message per size and compares header and data on arrival. The harness moves at most
// 4096 bytes per call, so the two larger sizes leave the sender in several pieces and have to be
// joined again by the receiver; 200000 is still below the frame limit of 262144.
TEST(MsgbChan, MessagesCrossWithTheirHeaderAndOnlyTheHandleFlags) {
  Node a(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED));
  Node b(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED));
  MsgbCoreChanLinkUp(&a.chan);
  MsgbCoreChanLinkUp(&b.chan);
  Pump(a, b);
  ASSERT_TRUE(a.chan.Connected && b.chan.Connected);

  for (uint32_t size : {0u, 64u, 16384u, 200000u}) {
    // The 16 spare bytes cover the 8-byte field head and up to 7 bytes of padding.
    KerMess* m = KerMessNew(40, 7, size + 16);
    std::string data(size, 'x');
    for (uint32_t i = 0; i < size; ++i) data[i] = char(i * 7);
    KerMessAddIe(&m, data.data(), 1234, size);
    m->SrcHandle = 0x55;
    m->Flags = 0x100 | 2;  // a peer may not bind workers to a queue
    m->TraceId = 9;
    // 0x77 is the object the message is addressed to; it crosses in the frame head and comes out
    // as MsgbObject. The queue call takes the message, so the test does not release it.
    MsgbCoreChanQueue(&a.chan, m, 0x77);
    Pump(a, b);
    ASSERT_EQ(b.delivered.size(), 1u) << size;
    KerMess* got = b.delivered.back();
    // Taking the message out of the list makes this test its owner. Left in the list, it would be
    // released again by the Node destructor.
    b.delivered.clear();
    EXPECT_EQ(got->Group, 40);
    EXPECT_EQ(got->Id, 7);
    EXPECT_EQ(got->SrcHandle, 0x55u);
    EXPECT_EQ(got->Flags, 2u);
    EXPECT_EQ(got->TraceId, 9);
    EXPECT_EQ(got->MsgbObject, 0x77u);
    void* ie = KerMessFindIe(got, 1234);
    ASSERT_NE(ie, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(ie), size), data);
    KerMessRelease(got);
  }
}

// Owner 0 and no Deliver hook must not keep the channel from connecting. An application frame that
// then arrives has nowhere to go and is counted in DroppedFrames.
TEST(MsgbChan, WithoutOwnerOrDeliveryTheChannelConnectsSilentlyAndDropsApplicationFrames) {
  Node a(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED), 0, false);
  Node b(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED), 0, false);
  MsgbCoreChanLinkUp(&a.chan);
  MsgbCoreChanLinkUp(&b.chan);
  Pump(a, b);
  EXPECT_TRUE(a.chan.Connected);
  MsgbCoreChanQueue(&a.chan, KerMessNew(40, 1, 0), 0x1234);
  Pump(a, b);
  EXPECT_EQ(b.chan.DroppedFrames, 1u);
  EXPECT_TRUE(a.owner.empty());
  EXPECT_TRUE(b.owner.empty());
}

// A scripted peer: each case drives a fresh channel and names the code it must end with.
TEST(MsgbChan, ScriptedPeerEndCodes) {
  // A well-formed 40-byte frame without a body. One case sends it too early, and the common checks
  // feed it to every ended channel.
  const std::string app = Frame(40, 1, 0, "");
  struct Case {
    const char* name;
    std::function<void(Node&)> script;
    int32_t code;
  } cases[] = {
      {"bad tag, ended at the peer's ACK",
       [](Node& n) {
         MsgbCoreChanLinkUp(&n.chan);
         n.Feed(PeerHello(":", "1", "ZRMSGX"));
         // This is the first Take, so it returns as many bytes as sent holds and the same offset
         // fits both strings. The last 4 bytes are ACK and its zero byte.
         EXPECT_EQ(n.Take().substr(n.sent.size() - 4), Line("ACK"));
         // An EndCode of -1 means the channel has not ended: the bad hello is still acknowledged,
         // and the end waits for the peer's ACK.
         EXPECT_EQ(n.chan.EndCode, -1);
         n.Feed(Line("ACK"));
       },
       KER_MSGB_CORE_E_ERRORS_DATA_STREAM},
      {"a control byte instead of the hello, ended at once",
       [](Node& n) {
         MsgbCoreChanLinkUp(&n.chan);
         // No zero byte follows, so the line never completes and the end has to come from the
         // control byte itself.
         n.Feed(std::string("ZRM\x01SGB", 7));
       },
       KER_MSGB_CORE_E_ERRORS_DATA_STREAM},
      {"random bytes after a bad hello, ended without waiting for the text phase's end",
       [](Node& n) {
         MsgbCoreChanLinkUp(&n.chan);
         n.Feed(PeerHello(":", "1", "ZRMSGX"));
         std::string noise(8192, 0);
         // The fixed seed gives the same noise on every run, so a failure can be repeated.
         uint32_t x = 2463534242u;
         for (char& b : noise) b = char((x ^= x << 13, x ^= x >> 17, x ^= x << 5) & 0xFF);
         n.Feed(noise);
       },
       KER_MSGB_CORE_E_ERRORS_DATA_STREAM},
      {"head version 2",
       [](Node& n) {
         MsgbCoreChanLinkUp(&n.chan);
         n.Feed(PeerHello(":", "2") + Line("ACK"));
       },
       KER_MSGB_CORE_E_ERRORS_HEAD_VERSION},
      {"other firmware and no firmware mode",
       [](Node& n) {
         MsgbCoreChanLinkUp(&n.chan);
         // The hello is well formed and differs from this node's 5.0.51 only in the firmware
         // version; the default configuration sets no firmware flag that would allow for that.
         n.Feed(PeerHello(":", "1", "ZRMSGB", "5.0.50") + Line("ACK"));
       },
       KER_MSGB_CORE_E_ERRORS_FW_VERSION},
      {"frame length 39",
       [](Node& n) {
         ScriptToBinary(n);
         // One less than the 40-byte head, the smallest length a frame can have.
         n.Feed(Frame(40, 1, 0, "", 0, 0, 39));
       },
       KER_MSGB_CORE_E_ERRORS_DATA_STREAM},
      {"frame length 262145",
       [](Node& n) {
         ScriptToBinary(n);
         // One more than kMsgbFrameMaxLen. Only the head is sent, so the length must be refused
         // before any body arrives.
         n.Feed(Frame(40, 1, 0, "", 0, 0, 262145));
       },
       KER_MSGB_CORE_E_ERRORS_DATA_STREAM},
      {"body length beside the frame length",
       [](Node& n) {
         ScriptToBinary(n);
         // The frame length says 48 bytes, which leaves 8 for the body, but the body length claims
         // 200.
         n.Feed(Frame(KER_MESS_GROUP_MSGB_CHAN, 7, 0, std::string(8, '\0'), 0, 0, -1, 200));
       },
       KER_MSGB_CORE_E_ERRORS_DATA_STREAM},
      {"field longer than its frame",
       [](Node& n) {
         ScriptToBinary(n);
         std::string ie = Ie(5, "abcd", 4);
         // The frame and body lengths stay consistent; only the length inside the field is wrong,
         // claiming 4000 data bytes in a 16-byte body. The check of the frame head alone cannot
         // catch this.
         uint32_t bad = 4000;
         std::memcpy(&ie[4], &bad, 4);
         n.Feed(Frame(KER_MESS_GROUP_MSGB_CHAN, 7, 0, ie));
       },
       KER_MSGB_CORE_E_ERRORS_DATA_STREAM},
      {"application frame before connect",
       [&](Node& n) {
         ScriptToBinary(n);
         // The text phase is complete but the peer's CONNECT_RESULT has not come, so even a good
         // frame is out of order.
         n.Feed(app);
       },
       KER_MSGB_CORE_E_ERRORS_DATA_STREAM},
      {"a 300 KB line",
       [](Node& n) {
         MsgbCoreChanLinkUp(&n.chan);
         std::string chunk(4096, 'x');
         // 64 chunks of 4096 bytes reach the line limit of 262144 and 75 go past it. The loop
         // stops feeding as soon as the channel has ended.
         for (int i = 0; i < 75 && n.chan.EndCode < 0; ++i) n.Feed(chunk);
       },
       KER_MSGB_CORE_E_ERRORS_DATA_STREAM},
      {"answer AB while AA is awaited",
       [](Node& n) {
         MsgbCoreChanLinkUp(&n.chan);
         n.Feed(PeerHello() + Line("ACK") + Line("AB"));
       },
       KER_MSGB_CORE_E_ERRORS_DATA_STREAM},
      {"line with neither C nor A",
       [](Node& n) {
         MsgbCoreChanLinkUp(&n.chan);
         n.Feed(PeerHello() + Line("ACK") + Line("XA"));
       },
       KER_MSGB_CORE_E_ERRORS_DATA_STREAM},
      {"CB from a peer that is not authenticated",
       [](Node& n) {
         MsgbCoreChanLinkUp(&n.chan);
         // The common loop makes every node with the default configuration, so a case that needs
         // another setting writes it into the channel itself.
         n.chan.Init.Config.DbCfgFlags |= KER_MSGB_CHAN_DB_CFG_FLAGS_AUTH_PEER_REQ;
         n.Feed(PeerHello() + Line("ACK") + Line("CB,0"));
       },
       KER_MSGB_CORE_E_ERRORS_DATA_STREAM},
      {"silence after the hello: text timer",
       [](Node& n) {
         MsgbCoreChanLinkUp(&n.chan);
         EXPECT_EQ(n.timers.at(KER_MESS_ENUM_MSGB_MNG_CONNECT_TXT_TOUT).first, 20000u);
         n.Fire(KER_MESS_ENUM_MSGB_MNG_CONNECT_TXT_TOUT);
       },
       KER_MSGB_CORE_E_ERRORS_DATA_STREAM},
      {"hello but no ACK: text timer",
       [](Node& n) {
         MsgbCoreChanLinkUp(&n.chan);
         n.Feed(PeerHello() + Line("ACKX"));  // not an ACK: ignored, the timer keeps running
         EXPECT_EQ(n.chan.EndCode, -1);
         n.Fire(KER_MESS_ENUM_MSGB_MNG_CONNECT_TXT_TOUT);
       },
       KER_MSGB_CORE_E_ERRORS_DATA_STREAM},
      {"never binary: connect timer",
       [](Node& n) {
         MsgbCoreChanLinkUp(&n.chan);
         n.Feed(PeerHello() + Line("ACK"));
         // Once the ACK has come, the connect timer of 60 seconds limits the rest of the login. It
         // has its own end code, unlike the text timer in the two cases before.
         EXPECT_EQ(n.timers.at(KER_MESS_ENUM_MSGB_MNG_CONNECT_TOUT).first, 60000u);
         n.Fire(KER_MESS_ENUM_MSGB_MNG_CONNECT_TOUT);
       },
       KER_MSGB_CORE_E_ERRORS_LOGIN_TOUT},
      {"CD with a code",
       [](Node& n) {
         MsgbCoreChanLinkUp(&n.chan);
         n.Feed(PeerHello() + Line("ACK") + Line("CD,3"));
       },
       KER_MSGB_CORE_E_ERRORS_YET_BRIDGED},
      {"keep-alive: five silent ticks",
       [](Node& n) {
         n.chan.Init.Config.PollTout = 1000;
         ScriptToBinary(n);
         // The second argument clears NOT_TIMED, which ConnectResultFrame sets by default; the
         // case needs a connection that is timed.
         n.Feed(ConnectResultFrame(0, 0));
         ASSERT_TRUE(n.chan.Connected);
         // The second value marks the timer as periodic, so Fire leaves it running and the loop
         // below can let it expire again and again.
         EXPECT_EQ(n.timers.at(KER_MESS_ENUM_MSGB_MNG_ACTIVITY_TOUT), std::make_pair(1000u, 1));
         for (int i = 0; i < 4; ++i) n.Fire(KER_MESS_ENUM_MSGB_MNG_ACTIVITY_TOUT);
         // Nothing arrives between the ticks. Four silent ones are tolerated, and the fifth
         // reaches kMsgbSilentTicksMax.
         EXPECT_EQ(n.chan.EndCode, -1);
         n.Fire(KER_MESS_ENUM_MSGB_MNG_ACTIVITY_TOUT);
       },
       KER_MSGB_CORE_E_ERRORS_DATA_STREAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    c.script(n);
    EXPECT_EQ(n.chan.EndCode, c.code);
    EXPECT_EQ(n.chan.RxState, MSGB_RX_STOPPED);
    // Exactly one close request is expected, also in cases such as the noise one, where more input
    // follows the byte that ended the channel.
    EXPECT_EQ(n.closeRequests, 1);
    KerMess* err = n.LastOwner(KER_MESS_ENUM_MSGB_MNG_ERROR_IND);
    ASSERT_NE(err, nullptr);
    auto* code = static_cast<uint32_t*>(KerMessFindIe(err, KER_MSGB_IE_ERROR));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(int32_t(*code), c.code);
    // An ended channel takes no further input and writes nothing more.
    n.Take();
    // A text line and a frame together, so neither kind of input can wake an ended channel.
    n.Feed(Line("CA") + app);
    EXPECT_EQ(n.Take(), "");
  }
}

TEST(MsgbChan, HeadVersionEndReportsThePeersVersion) {
  Node n;
  MsgbCoreChanLinkUp(&n.chan);
  n.Feed(PeerHello(":", "2") + Line("ACK"));
  auto* v = static_cast<int32_t*>(KerMessFindIe(n.LastOwner(KER_MESS_ENUM_MSGB_MNG_ERROR_IND), KER_MSGB_IE_PEER_HEAD_VERSION));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 2);
}

// The peer's TIMED_PEER_NO_RX_TEST flag lifts the limit on silence but not the sending: the ticks
// still produce EMPTY_MESS_REQ frames.
TEST(MsgbChan, KeepAliveSendsEmptyRequestsAndSparesAPeerThatAsksNotToBeTested) {
  Node n(Cfg(0, 0, 1000));
  ScriptToBinary(n);
  n.Feed(ConnectResultFrame(0, 0, KER_MSGB_CHAN_CODE_CFG_FLAGS_TIMED_PEER_NO_RX_TEST));
  n.Take();
  // Twenty silent ticks are four times the number that ends an ordinary timed channel.
  for (int i = 0; i < 20; ++i) n.Fire(KER_MESS_ENUM_MSGB_MNG_ACTIVITY_TOUT);
  EXPECT_EQ(n.chan.EndCode, -1);
  std::string req = Frame(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_EMPTY_MESS_REQ, 0, "");
  // Bytes 28 and 29 are the TraceId, which is -1 in frames the channel makes itself; Frame leaves
  // it 0.
  req[28] = req[29] = '\xff';
  std::string out = n.Take();
  // Only the first 40 bytes are compared because the ticks queue more than one request.
  EXPECT_EQ(out.substr(0, 40), req);
  // An EMPTY_MESS_REQ from the peer is answered.
  n.Feed(req);
  std::string conf = n.Take();
  ASSERT_EQ(conf.size(), 40u);
  // Byte 34 is the low byte of the message id, which Frame writes at the same offset.
  EXPECT_EQ(conf[34], KER_MESS_ENUM_MSGB_CHAN_EMPTY_MESS_CONF);
}

TEST(MsgbChan, BytesBehindTheLastLineStartTheFirstFrame) {
  Node n(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED));
  MsgbCoreChanLinkUp(&n.chan);
  n.Feed(PeerHello() + Line("ACK") + Line("CA"));
  n.Feed(Line("AA,:"));
  n.Feed(Line("CB,0"));
  n.Take();
  KerMess* m = nullptr;
  // The last text line and two frames arrive in one chunk, so the parser has to change from lines
  // to frames in the middle of it without losing a byte. The flags 0x104 also show the filter on
  // reception: 0x100 is removed and 4 is kept.
  n.Feed(Line("AB") + ConnectResultFrame() + Frame(40, 3, 9, Ie(1, "hi", 2), 0x104));
  ASSERT_TRUE(n.chan.Connected);
  ASSERT_EQ(n.delivered.size(), 1u);
  m = n.delivered[0];
  EXPECT_EQ(m->Id, 3);
  EXPECT_EQ(m->Flags, 4u);
}

// A test engine: the challenge is "nonce"; the response "good" is accepted with the given rights.
KER_MSGB_S_CORE_ACCESS_RIGHTS g_grant{};
// Both operations give their answer from inside the call, so authentication advances within Pump
// without a further event. The rights come from g_grant at the moment of the answer, so a test
// must set it before pumping.
const MsgbAuthServerOps kTestServer = {
    nullptr,
    [](MsgbCoreChan* c) {
      MsgbAuthServerChallenge(c, "nonce");
      return 1;
    },
    [](MsgbCoreChan* c, std::string_view r) {
      // The engine gets the text behind "CR,", which includes the "Auth,/," that the client
      // channel puts before its engine's answer.
      MsgbAuthServerResult(c, r == "Auth,/,good", 7, g_grant);
      return 1;
    },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
// Answers the client engine gives in turn, first one first; once the list is empty it answers
// "good".
std::vector<std::string> g_responses;
const MsgbAuthClientOps kTestClient = {
    nullptr,
    [](MsgbCoreChan* c, std::string_view challenge) {
      EXPECT_EQ(challenge, "nonce");
      // The answer is copied before its list entry is erased, so r stays valid.
      std::string r = g_responses.empty() ? "good" : g_responses.front();
      if (!g_responses.empty()) g_responses.erase(g_responses.begin());
      MsgbAuthClientResponse(c, r.c_str());
      return 1;
    },
    nullptr, nullptr, nullptr};

// Follows a login through three wrong answers, the hold and a good answer, then checks which run
// flags the granted rights leave. The server starts with trace and firmware flags set, while
// g_grant allows only viewing the trace.
TEST(MsgbChan, AuthenticationHoldsTheFourthChallengeAndRightsWithdrawRunFlags) {
  const uint32_t runDb = KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED | KER_MSGB_CHAN_DB_CFG_FLAGS_TRACE_TX_ENABLE |
                         KER_MSGB_CHAN_DB_CFG_FLAGS_TRACE_RX_ENABLE | KER_MSGB_CHAN_DB_CFG_FLAGS_FW_RX |
                         KER_MSGB_CHAN_DB_CFG_FLAGS_FW_CHECK_NEW;
  g_grant = {KER_MSGB_CORE_ACCESS_TRACE_VIEW, 0};
  g_responses = {"bad1", "bad2", "bad3"};
  Node server(Cfg(runDb | KER_MSGB_CHAN_DB_CFG_FLAGS_AUTH_PEER_REQ), kOwner, true, &kTestServer);
  Node client(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED | KER_MSGB_CHAN_DB_CFG_FLAGS_TRACE_RX_ENABLE), kOwner, true,
              nullptr, &kTestClient);
  KerTraceCache* cache = KerTraceCacheCreate(1 << 20);
  // The Node constructor has no argument for the cache, so it is set afterwards, before the link
  // comes up.
  server.chan.Init.TraceCache = cache;
  // The run flags follow the configuration as soon as the channel exists; rights can only take
  // flags away later.
  EXPECT_EQ(server.chan.RunFlags, uint32_t(KER_MSGB_CHAN_UNLOCKED_FLAGS_TRACE_TX_ENABLE | KER_MSGB_CHAN_UNLOCKED_FLAGS_TRACE_RX_ENABLE |
                                           KER_MSGB_CHAN_UNLOCKED_FLAGS_FW_RX | KER_MSGB_CHAN_UNLOCKED_FLAGS_FW_CHECK_NEW));
  MsgbCoreChanLinkUp(&server.chan);
  MsgbCoreChanLinkUp(&client.chan);
  Pump(server, client);

  // Three rejections, then the fourth CC waits for the hold.
  EXPECT_EQ(server.chan.AuthRejections, 3u);
  EXPECT_FALSE(server.chan.PeerAuthenticated);
  EXPECT_EQ(server.timers.at(KER_MESS_ENUM_MSGB_MNG_AUTH_INVALID_TOUT).first, 5000u);
  // The client has sent its fourth CC and waits for the answer, while the server keeps the
  // challenge back.
  EXPECT_EQ(client.chan.AwaitedAnswer, 'C');
  EXPECT_TRUE(server.chan.AuthHeldChallenge);
  size_t challenges = 0;
  // Counting on the wire proves the hold: three challenges went out, although the client asked
  // four times.
  for (size_t p = 0; (p = server.sent.find("AC,nonce", p)) != std::string::npos; ++p) ++challenges;
  EXPECT_EQ(challenges, 3u);

  // Expiry of the hold releases the fourth challenge. The three wrong answers are used up by now,
  // so the client engine answers "good".
  server.Fire(KER_MESS_ENUM_MSGB_MNG_AUTH_INVALID_TOUT);
  Pump(server, client);
  EXPECT_TRUE(server.chan.PeerAuthenticated);
  EXPECT_EQ(server.chan.AuthUserId, 7u);
  EXPECT_NE(client.sent.find(Line("CR,Auth,/,good")), std::string::npos);
  EXPECT_TRUE(server.chan.Connected);
  EXPECT_TRUE(client.chan.Connected);
  // TRACE_VIEW alone: trace reception and firmware run flags withdrawn; trace sending kept.
  EXPECT_EQ(server.chan.RunFlags & ~uint32_t(KER_MSGB_CHAN_UNLOCKED_FLAGS_CONNECT_RESULT_SEND |
                                             KER_MSGB_CHAN_UNLOCKED_FLAGS_ACTIVITY),
            uint32_t(KER_MSGB_CHAN_UNLOCKED_FLAGS_TRACE_TX_ENABLE));
  // The withdrawn trace reception is not offered in CONNECT_RESULT.
  EXPECT_EQ(client.chan.PeerDbCfgFlags & KER_MSGB_CHAN_DB_CFG_FLAGS_TRACE_RX_ENABLE, 0u);
  MsgbCoreChanClose(&server.chan, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);  // lets go of the trace reader
  // Both nodes live until the end of the test and so outlive the cache, which is why the server
  // channel had to be closed first.
  KerTraceCacheFree(cache);
}

TEST(MsgbChan, ClientWithoutEngineAnswersEAndIsRejected) {
  g_grant = {};
  Node server(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED | KER_MSGB_CHAN_DB_CFG_FLAGS_AUTH_PEER_REQ), kOwner, true,
              &kTestServer);
  Node client(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED));
  MsgbCoreChanLinkUp(&server.chan);
  MsgbCoreChanLinkUp(&client.chan);
  Pump(server, client);
  // A client without an engine still answers the challenge, with E in place of a response, so the
  // server can reject it instead of waiting.
  EXPECT_NE(client.sent.find(Line("CR,Auth,/,E")), std::string::npos);
  EXPECT_FALSE(server.chan.PeerAuthenticated);
  // The client keeps asking after each rejection until the hold stops it, as with wrong answers.
  EXPECT_EQ(server.chan.AuthRejections, 3u);
}

TEST(MsgbChan, LinkDownReportsOnlyAfterTheLinkCameUp) {
  Node n;
  // The link has never been up here, so the owner has nothing to be told about.
  MsgbCoreChanLinkDown(&n.chan);
  EXPECT_EQ(n.LastOwner(KER_MESS_ENUM_MSGB_MNG_DISCONNECT_IND), nullptr);
  MsgbCoreChanLinkUp(&n.chan);
  MsgbCoreChanLinkDown(&n.chan);
  EXPECT_NE(n.LastOwner(KER_MESS_ENUM_MSGB_MNG_DISCONNECT_IND), nullptr);
  EXPECT_EQ(n.chan.RxState, MSGB_RX_IDLE);
}

TEST(MsgbChan, AppIdentifyIsBuiltOnce) {
  EXPECT_STREQ(MsgbAppIdentify(), "QovPro-5.0.51");
  // Compares the two pointers, not the characters: both calls must return the same stored text.
  EXPECT_EQ(MsgbAppIdentify(), MsgbAppIdentify());
}

}  // namespace

namespace {

TEST(MsgbChan, APolledNodeSendsPollAfterEachChunkUnlessItHoldsThePeersPoll) {
  Node n(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED, KER_MSGB_CHAN_CODE_CFG_FLAGS_DATA_POLLED));
  MsgbCoreChanLinkUp(&n.chan);
  n.Feed(PeerHello() + Line("ACK") + Line("CA") + Line("AA,:") + Line("CB,0"));
  n.Feed(Line("AB") + ConnectResultFrame());
  // Throws away the text phase, CONNECT_RESULT and anything sent on connecting, so the later
  // comparisons see only what each new frame causes.
  n.Take();
  std::string poll = Frame(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_POLL, 0, "");
  poll[28] = poll[29] = '\xff';
  n.Feed(Frame(40, 1, 0, ""));
  EXPECT_EQ(n.Take(), poll);
  n.Feed(poll);  // the peer's POLL is held until its next message frame
  EXPECT_EQ(n.Take(), "");
  // This message frame uses up the held POLL, so the node sends its own again.
  n.Feed(Frame(40, 1, 0, ""));
  EXPECT_EQ(n.Take(), poll);
}

// A channel marked LOCKED is also touched by other threads: its send queue changes only under the
// kernel lock, so a queue call waits while another thread holds it. Without the mark it does not.
TEST(MsgbChan, ALockedChannelChangesItsQueueOnlyUnderTheKernelLock) {
  for (bool locked : {false, true}) {
    Node n(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED, locked ? KER_MSGB_CHAN_CODE_CFG_FLAGS_LOCKED : 0));
    std::atomic<bool> queued{false};
    // The test thread holds the kernel lock while the other thread tries to queue.
    KerLock();
    std::thread other([&] {
      MsgbCoreChanQueue(&n.chan, KerMessNew(70, 1, 0), 0);
      queued = true;
    });
    if (locked) {
      // A slow start of the other thread cannot make this check fail; it can only fail when the
      // queue call really returns under the lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(queued.load());
    } else {
      // Waits up to 5 seconds but leaves as soon as the call has returned.
      for (int i = 0; i < 5000 && !queued; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(queued.load());
    }
    // The lock must be released before the join, because in the locked case the other thread is
    // still waiting for it.
    KerUnlock();
    other.join();
    EXPECT_EQ(n.chan.TxQueue.size(), 1u) << locked;
  }
}

// The holder brackets the channel's work on its thread. With no wrapped message waiting for the
// thread, what a turn queues is sent as the turn ends, also what the sending itself queues, without
// a TX_MESS_QUEUED wake-up; otherwise the wake-up is posted once, behind those messages, so that
// their frames leave with it. Outside a turn, or from another thread, the wake-up is posted once.
TEST(MsgbChan, WhatATurnQueuesIsSentAsTheTurnEndsOrBehindTheWrappedMessagesStillWaiting) {
  Node n(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED, KER_MSGB_CHAN_CODE_CFG_FLAGS_LOCKED));
  // Static because the TxKick lambda captures nothing. Both are set to 0 below so that a repeated
  // run of the test starts afresh.
  static int kicks;
  static size_t sent;
  kicks = 0;
  sent = 0;
  n.chan.Init.TxKick = [](MsgbCoreChan* c) {
    uint8_t buf[512];
    for (size_t k; (k = MsgbCoreChanTxBytes(c, buf, sizeof buf)) != 0;) sent += k;
    // Only the first kick queues another message, so the turn's end has to notice it and kick a
    // second time.
    if (++kicks == 1) MsgbCoreChanQueue(c, KerMessNew(70, 3, 0), 0);  // the sending queues more
  };
  // Counts wake-ups that were posted but not yet handled, since Run removes them from self.
  auto wakeUps = [&] {
    size_t count = 0;
    for (KerMess* m : n.self) count += m->Id == KER_MESS_ENUM_MSGB_MNG_TX_MESS_QUEUED;
    return count;
  };
  auto takeWrapped = [&] {
    KerMess* m = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, 1, 0);
    m->MsgbGroup = 70;
    MsgbCoreChanLocalMessage(&n.chan, m);  // not connected: dropped, but taken
  };
  const size_t head = kMsgbFrameHeadLen;

  MsgbCoreChanTurnBegin(&n.chan);
  MsgbCoreChanQueue(&n.chan, KerMessNew(70, 1, 0), 0);
  KerMess* withPayload = KerMessNew(70, 2, 8);
  withPayload->Len = 8;
  MsgbCoreChanQueue(&n.chan, withPayload, 0);
  // Two 40-byte heads and one 8-byte payload are waiting, 88 bytes in all.
  EXPECT_EQ(2 * head + 8, MsgbCoreChanTxPending(&n.chan));
  MsgbCoreChanTurnEnd(&n.chan);
  EXPECT_EQ(0u, wakeUps());
  // The first kick sends those 88 bytes and queues message 3; the second sends its 40, which makes
  // 128.
  EXPECT_EQ(2, kicks);
  EXPECT_EQ(3 * head + 8, sent);
  EXPECT_EQ(0u, MsgbCoreChanTxPending(&n.chan));

  // Set by hand to stand for one wrapped message still on its way to the thread.
  n.chan.WrappedWaiting = 1;
  MsgbCoreChanTurnBegin(&n.chan);
  MsgbCoreChanQueue(&n.chan, KerMessNew(70, 4, 0), 0);
  MsgbCoreChanQueue(&n.chan, KerMessNew(70, 5, 0), 0);
  MsgbCoreChanTurnEnd(&n.chan);
  EXPECT_EQ(1u, wakeUps());
  // The turn has ended but the byte count has not moved: messages 4 and 5 wait for the single
  // wake-up.
  EXPECT_EQ(3 * head + 8, sent);
  takeWrapped();
  // The counter stood at 1, so this second call also shows that it stops at 0 and does not go
  // negative.
  takeWrapped();
  EXPECT_EQ(0, n.chan.WrappedWaiting.load());
  n.Run();
  // The static counter grows only inside TxKick. Bytes fetched by Run's own loop would land in the
  // node instead, so this proves that handling the wake-up did the sending.
  EXPECT_EQ(5 * head + 8, sent);

  MsgbCoreChanTurnBegin(&n.chan);
  std::thread([&] { MsgbCoreChanQueue(&n.chan, KerMessNew(70, 6, 0), 0); }).join();
  // The turn is still open, but the message came from another thread, so its wake-up is posted at
  // once.
  EXPECT_EQ(1u, wakeUps());
  MsgbCoreChanTurnEnd(&n.chan);
  n.Run();
  MsgbCoreChanQueue(&n.chan, KerMessNew(70, 7, 0), 0);
  MsgbCoreChanQueue(&n.chan, KerMessNew(70, 8, 0), 0);
  EXPECT_EQ(1u, wakeUps());
  n.Run();
  // Eight messages in total, of which only message 2 had a payload: 8 * 40 + 8 = 328 bytes.
  EXPECT_EQ(8 * head + 8, sent);
}

TEST(MsgbChan, LayerPropertiesAreKeptAndCleared) {
  Node n;
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGB_MNG, KER_MESS_ENUM_MSGB_MNG_LAYER_PROPS_REQ, 64);
  void* env = KerMessAddIe(&m, nullptr, KER_MSGB_IE_LL_PROPS_ENV, 0);
  uint32_t port = 6990;
  KerMessAddChildIe(&m, &env, &port, 7, sizeof port);
  n.Handle(m, 0x55);
  // The envelope's 8-byte head is followed by the child's 8-byte head and its 4 data bytes padded
  // to 8.
  ASSERT_EQ(n.chan.LinkProps.size(), 24u);
  // A request without the envelope clears the stored properties.
  n.Handle(KerMessNew(KER_MESS_GROUP_MSGB_MNG, KER_MESS_ENUM_MSGB_MNG_LAYER_PROPS_REQ, 0), 0x55);
  EXPECT_TRUE(n.chan.LinkProps.empty());
}

}  // namespace

namespace {

// With a running kernel: the channel's MSGB_CHANNEL handle, the renamed channel thread and the way
// other threads reach the channel.
TEST(MsgbChanKernel, BinaryChannelRegistersItsHandleUnderThePeersIdentity) {
  KerStartParams p;
  KerStartParamsInit(&p);
  p.SchedulerThreads = 1;
  KerInit(&p, nullptr);
  KerWaitStarted();
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "MsgBCdri3Pvd chan";
  // The channel needs a real thread handle here, because connecting renames it and the test reads
  // the name back from the kernel.
  KER_T_HANDLE thread = KerSchedObjectCreate(&d);
  ASSERT_GT(thread, 0);
  {
    // The inner scope destroys the node while the kernel still runs and the thread handle is still
    // open.
    Node n(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED), kOwner, true, nullptr, nullptr, thread);
    MsgbCoreChanLinkUp(&n.chan);
    n.Feed(PeerHello() + Line("ACK") + Line("CA") + Line("AA,:") + Line("CB,0"));
    n.Feed(Line("AB") + ConnectResultFrame());
    ASSERT_TRUE(n.chan.Connected);
    char name[KER_HANDLE_NAME_MAX + 1];
    ASSERT_TRUE(KerHandleGetName(thread, name));
    // Peer is the identity field of the hello that PeerHello builds.
    EXPECT_STREQ(name, "MSGB[Peer]");
    ASSERT_NE(n.chan.ChanHandle, 0);
    auto* h = static_cast<KER_T_HANDLE*>(KerMessFindIe(n.LastOwner(KER_MESS_ENUM_MSGB_MNG_CONNECT_IND), KER_MSGB_IE_CHAN_HANDLE));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(*h, n.chan.ChanHandle);
    auto* pi = static_cast<KER_T_HANDLE*>(KerMessFindIe(n.LastOwner(KER_MESS_ENUM_MSGB_MNG_PEER_INIT_INFO_IND), KER_MSGB_IE_CHAN_HANDLE));
    ASSERT_NE(pi, nullptr);
    // This indication is sent before the channel has its handle, so the field is present but 0.
    EXPECT_EQ(*pi, 0);

    // The lookup takes a reference that is given back with KerHandleUnref below. It keeps the
    // object usable after the close, which the check for a dead channel depends on.
    KerHandleObject* o = KerHandleLookup(n.chan.ChanHandle);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(MsgbChanFromHandle(o), &n.chan);
    // Pairs with the successful MsgbChanFromHandle above; the later call returns null and needs no
    // such release.
    MsgbChanDone(o);
    // Saved because closing sets the channel's own field to 0.
    KER_T_HANDLE chanHandle = n.chan.ChanHandle;
    MsgbCoreChanClose(&n.chan, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
    EXPECT_EQ(n.chan.ChanHandle, 0);
    EXPECT_EQ(MsgbChanFromHandle(o), nullptr);  // dead: no channel any more
    KerHandleUnref(o);
    EXPECT_EQ(KerHandleLookupAlive(chanHandle), nullptr);
  }
  KerHandleClose(thread);
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
}

}  // namespace

namespace {

// A server that rejects every response and asks for unauthenticated-access information.
const MsgbAuthServerOps kRejectingServer = {
    nullptr,
    [](MsgbCoreChan* c) {
      MsgbAuthServerChallenge(c, "nonce");
      return 1;
    },
    [](MsgbCoreChan* c, std::string_view) {
      // The zero result rejects the response whatever it contains, so no client answer can end the
      // login well.
      MsgbAuthServerResult(c, 0, 0, {});
      return 1;
    },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The server asks for information about a peer it rejected, and the client's configuration allows
// giving it. The client's owner supplies the text and also asks for the end.
TEST(MsgbChan, RejectedClientSendsTheOwnersTextAndEndsDeniedWhenTheOwnerSaysSo) {
  Node server(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED | KER_MSGB_CHAN_DB_CFG_FLAGS_AUTH_PEER_REQ,
                  KER_MSGB_CHAN_CODE_CFG_FLAGS_UNAUTH_INFO_REQ),
              kOwner, true, &kRejectingServer);
  Node client(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED, KER_MSGB_CHAN_CODE_CFG_FLAGS_UNAUTH_INFO_ENABLE), kOwner, true,
              nullptr, &kTestClient);
  g_responses = {"bad"};
  MsgbCoreChanLinkUp(&server.chan);
  MsgbCoreChanLinkUp(&client.chan);
  Pump(server, client);
  // The letters follow the fixed order of the hello, A before I, directly behind the colon.
  EXPECT_NE(server.sent.find(",:AI"), std::string::npos);
  ASSERT_NE(client.LastOwner(KER_MESS_ENUM_MSGB_MNG_AUTH_UNAUTH_INFO_GET_IND), nullptr);
  KerMess* resp = KerMessNew(KER_MESS_GROUP_MSGB_MNG, KER_MESS_ENUM_MSGB_MNG_AUTH_UNAUTH_INFO_GET_RESP, 64);
  KerMessAddStr(&resp, KER_MSGB_IE_UNAUTH_INFO, "room 12");
  // The field has no data; its presence alone asks the client to end once the text is sent.
  KerMessAddIe(&resp, nullptr, KER_MSGB_IE_UNAUTH_CLOSE_REQ, 0);
  client.Handle(resp, kOwner);
  Pump(server, client);
  // An ended channel writes nothing more, so finding this line proves that the text left before
  // the end.
  EXPECT_NE(client.sent.find(Line("CI,room 12")), std::string::npos);
  KerStrSlice text{};
  ASSERT_TRUE(KerMessFindStr(server.LastOwner(KER_MESS_ENUM_MSGB_MNG_AUTH_PEER_UNAUTH_INFO), KER_MSGB_IE_UNAUTH_INFO, &text));
  EXPECT_EQ(std::string(text.ptr, text.len).c_str(), std::string("room 12"));
  EXPECT_EQ(client.chan.EndCode, KER_MSGB_CORE_E_ERRORS_LOGIN_DENIED);
  // Pump carries only bytes and no loss of the link, so the server does not yet know that its peer
  // has ended.
  EXPECT_EQ(server.chan.EndCode, -1);
}

TEST(MsgbChan, ConnectResultCarriesTheThreadTypeTableAndRightsCanBeAsked) {
  Node a(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED));
  Node b(Cfg(KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED));
  a.chan.Init.ThreadTypes = {{26, 126}, {40, 140}};
  MsgbCoreChanLinkUp(&a.chan);
  MsgbCoreChanLinkUp(&b.chan);
  Pump(a, b);
  ASSERT_EQ(b.chan.PeerThreadTypes.size(), 2u);
  // The second pair is checked, so the whole table must have crossed, in order.
  EXPECT_EQ(b.chan.PeerThreadTypes[1].RemoteTypeId, 40);
  EXPECT_EQ(b.chan.PeerThreadTypes[1].LocalTypeId, 140);
  // These are the rights b grants to its peer. The request from a's owner therefore has to cross
  // to b and come back, which the Pump below makes possible.
  b.chan.GrantedRights = {KER_MSGB_CORE_ACCESS_TRACE_VIEW | KER_MSGB_CORE_ACCESS_REBOOT, 9};
  a.Handle(KerMessNew(KER_MESS_GROUP_MSGB_MNG, KER_MESS_ENUM_MSGB_MNG_GET_CORE_ACCESS_RIGHTS_REQ, 0), kOwner);
  Pump(a, b);
  KerMess* conf = a.LastOwner(KER_MESS_ENUM_MSGB_MNG_GET_CORE_ACCESS_RIGHTS_CONF);
  ASSERT_NE(conf, nullptr);
  auto* r = static_cast<KER_MSGB_S_CORE_ACCESS_RIGHTS*>(KerMessFindIe(conf, KER_MSGB_IE_CORE_ACCESS_RIGHTS));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->SystemFlags, uint32_t(KER_MSGB_CORE_ACCESS_TRACE_VIEW | KER_MSGB_CORE_ACCESS_REBOOT));
  EXPECT_EQ(r->AppFlags, 9u);
}

}  // namespace
