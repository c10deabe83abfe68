// Trace frames from a peer: records re-injected with local core numbers, the owner path, and a
// record longer than its frame.
#include <gtest/gtest.h>

#include <set>

#include "chan_harness.h"
#include "msgb/MsgbTrace.h"
#include "trace/ker_trace.h"

namespace {

using namespace msgbtest;

struct Injected {
  uint16_t core, traceId;
  std::string data;
};
std::vector<Injected> g_injected;

std::string Record(uint16_t core, uint16_t traceId, const std::string& data, int64_t recLen = -1) {
  KerTraceRecHead h{recLen < 0 ? uint32_t(data.size()) : uint32_t(recLen), core, traceId, 12345};
  return std::string(reinterpret_cast<char*>(&h), sizeof h) + data;
}

std::string TraceFrame(const std::string& body) {
  std::string f = Frame(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_TRACE_RECORD, 0, body);
  f[8] = 1;
  f[28] = f[29] = '\xff';
  return f;
}

void Connect(Node& n) {
  n.chan.Init.TraceInject = [](MsgbCoreChan*, uint16_t core, uint16_t id, const uint8_t* d, uint32_t len) {
    g_injected.push_back({core, id, std::string(reinterpret_cast<const char*>(d), len)});
  };
  MsgbCoreChanLinkUp(&n.chan);
  n.Feed(PeerHello() + Line("ACK") + Line("CA") + Line("AA,:") + Line("CB,0"));
  n.Feed(Line("AB") + ConnectResultFrame());
  ASSERT_TRUE(n.chan.Connected);
}

TEST(MsgbTrace, RecordsAreReinjectedWithALocalCorePerRemoteCore) {
  g_injected.clear();
  Node a, b;
  Connect(a);
  Connect(b);
  // Two records of a's peer core 0 and one of its core 5; then b's core 0, split across chunks.
  a.Feed(TraceFrame(Record(0, 7, "first") + Record(5, 8, "") + Record(0, 7, "second")) +
         Frame(40, 1, 0, ""));
  std::string f = TraceFrame(Record(0, 9, std::string(300, 'z')));
  for (char ch : f) b.Feed(std::string(1, ch));
  ASSERT_EQ(g_injected.size(), 4u);
  EXPECT_EQ(g_injected[0].data, "first");
  EXPECT_EQ(g_injected[2].data, "second");
  EXPECT_EQ(g_injected[0].core, g_injected[2].core);
  EXPECT_NE(g_injected[0].core, 0);
  EXPECT_NE(g_injected[1].core, g_injected[0].core);
  EXPECT_EQ(g_injected[1].data, "");
  EXPECT_EQ(g_injected[3].data, std::string(300, 'z'));
  EXPECT_NE(g_injected[3].core, g_injected[0].core);  // another channel's core 0
  EXPECT_NE(g_injected[3].core, g_injected[1].core);
  EXPECT_EQ(a.delivered.size(), 1u);  // the frame behind the trace frame is read as usual
  EXPECT_EQ(a.chan.EndCode, -1);
}

TEST(MsgbTrace, ARecordLongerThanItsFrameEndsTheChannel) {
  for (int64_t recLen : {int64_t(6), int64_t(1000), int64_t(0xFFFFFFFF)}) {
    Node n;
    Connect(n);
    n.Feed(TraceFrame(Record(0, 7, "abcde", recLen)));
    EXPECT_EQ(n.chan.EndCode, KER_MSGB_CORE_E_ERRORS_DATA_STREAM) << recLen;
  }
  Node n;
  Connect(n);
  n.Feed(TraceFrame("short"));  // not even a record head
  EXPECT_EQ(n.chan.EndCode, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
}

TEST(MsgbTrace, FramesGoWholeToTheOwnerWhenAskedTo) {
  KER_MSGB_CORE_S_CHAN_CONFIG_XML cfg{};
  cfg.CodeCfgFlags = KER_MSGB_CHAN_CODE_CFG_FLAGS_TRACE_RX_TO_OWNER | KER_MSGB_CHAN_CODE_CFG_FLAGS_TRACE_RX_IE;
  Node n(cfg);
  Connect(n);
  std::string body = Record(3, 7, "abc");
  n.Feed(TraceFrame(body));
  KerMess* m = n.LastOwner(KER_MESS_ENUM_MSGB_MNG_TRACE_RECORD);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->TraceId, KER_TRACE_ID_NONE);
  void* data = KerMessFindIe(m, KER_MSGB_IE_TRACE_DATA);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(data), KerIeHeader(data)->Len), body);
  EXPECT_NE(KerMessFindIe(m, KER_MSGB_IE_CHAN_DESC), nullptr);
}

TEST(MsgbTrace, LocalCoreNumbersAreReusedAfterRelease) {
  uint16_t a = MsgbTraceCoreNumberTake();
  uint16_t b = MsgbTraceCoreNumberTake();
  EXPECT_NE(a, 0);
  EXPECT_NE(a, b);
  MsgbTraceCoreNumberDrop(a);
  EXPECT_EQ(MsgbTraceCoreNumberTake(), a);
  std::vector<uint16_t> many;
  for (int i = 0; i < 40; ++i) many.push_back(MsgbTraceCoreNumberTake());  // past the first 16
  EXPECT_EQ(std::set<uint16_t>(many.begin(), many.end()).size(), 40u);
  for (uint16_t x : many) MsgbTraceCoreNumberDrop(x);
  MsgbTraceCoreNumberDrop(a);
  MsgbTraceCoreNumberDrop(b);
}

}  // namespace

namespace {

struct TraceFixture {
  KerTraceCache* cache = KerTraceCacheCreate(64u << 20);
  ~TraceFixture() { KerTraceCacheFree(cache); }
  void Add(uint16_t traceId, const std::string& data) {
    KerTraceRec* rec = KerTraceRecMake(traceId, 0, 1000, data.data(), uint32_t(data.size()));
    KerTraceCacheAdd(cache, rec);
    KerTraceRecRelease(rec);
  }
};

KER_MSGB_CORE_S_CHAN_CONFIG_XML TraceCfg(uint32_t db) {
  KER_MSGB_CORE_S_CHAN_CONFIG_XML c{};
  c.DbCfgFlags = KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED | db;
  return c;
}

TEST(MsgbTraceTx, RecordsTravelToThePeerAndAnOversizedOneIsReportedLost) {
  g_injected.clear();
  TraceFixture f;
  {
    Node a(TraceCfg(KER_MSGB_CHAN_DB_CFG_FLAGS_TRACE_TX_ENABLE));
    Node b(TraceCfg(KER_MSGB_CHAN_DB_CFG_FLAGS_TRACE_RX_ENABLE));
    a.chan.Init.TraceCache = f.cache;
    b.chan.Init.TraceInject = [](MsgbCoreChan*, uint16_t core, uint16_t id, const uint8_t* d, uint32_t len) {
      g_injected.push_back({core, id, std::string(reinterpret_cast<const char*>(d), len)});
    };
    MsgbCoreChanLinkUp(&a.chan);
    MsgbCoreChanLinkUp(&b.chan);
    Pump(a, b);
    ASSERT_TRUE(a.chan.Connected && b.chan.Connected);
    ASSERT_NE(a.chan.TraceReader, nullptr);
    f.Add(7, "one");
    f.Add(7, std::string(kMsgbTraceFrameBodyMax, 'x'));  // too large for any frame
    f.Add(8, "two");
    for (int i = 0; i < 40; ++i) f.Add(9, std::string(10000, char('a' + i % 26)));  // several frames
    Pump(a, b);
  }
  ASSERT_EQ(g_injected.size(), 43u);
  EXPECT_EQ(g_injected[0].data, "one");
  EXPECT_EQ(g_injected[1].traceId, 0);  // the loss record before the next delivered one
  uint32_t lost = 0;
  std::memcpy(&lost, g_injected[1].data.data(), 4);
  EXPECT_EQ(lost, 1u);
  EXPECT_EQ(g_injected[2].data, "two");
  EXPECT_EQ(g_injected[42].data, std::string(10000, char('a' + 39 % 26)));
  EXPECT_EQ(g_injected[2].core, g_injected[0].core);
}

TEST(MsgbTraceTx, TwoNodesThatBothSendAndReceiveExchangeNoRecords) {
  TraceFixture f;
  const uint32_t both = KER_MSGB_CHAN_DB_CFG_FLAGS_TRACE_TX_ENABLE | KER_MSGB_CHAN_DB_CFG_FLAGS_TRACE_RX_ENABLE;
  Node a(TraceCfg(both)), b(TraceCfg(both));
  a.chan.Init.TraceCache = b.chan.Init.TraceCache = f.cache;
  MsgbCoreChanLinkUp(&a.chan);
  MsgbCoreChanLinkUp(&b.chan);
  Pump(a, b);
  EXPECT_EQ(a.chan.TraceReader, nullptr);
  EXPECT_EQ(b.chan.TraceReader, nullptr);
  EXPECT_EQ(a.chan.RunFlags & KER_MSGB_CHAN_UNLOCKED_FLAGS_TRACE_TX_ENABLE, 0u);
}

}  // namespace
