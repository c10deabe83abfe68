// Trace frames from a peer: records re-injected with local core numbers, the owner path, and a
// record longer than its frame.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "zrlib/bus/msgb/tests/ChanHarness.h"
#include "zrlib/bus/msgb/MsgbTrace.h"
#include "zrlib/core/trace/KerTrace.h"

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

// The records a channel traced about its core numbers, taken out of g_injected: {action, local, remote}.
struct MapRecord {
  uint32_t action;
  uint16_t local, remote;
};
std::vector<MapRecord> TakeMapRecords() {
  std::vector<MapRecord> out;
  std::vector<Injected> rest;
  for (const Injected& i : g_injected) {
    if (i.core == 0 && i.traceId == KER_TRACE_ID_MSGB_CORE_MAP_ID_MNG && i.data.size() == 16) {
      MapRecord r{};
      std::memcpy(&r.action, i.data.data(), 4);
      std::memcpy(&r.local, i.data.data() + 4, 2);
      std::memcpy(&r.remote, i.data.data() + 8, 2);
      out.push_back(r);
    } else {
      rest.push_back(i);
    }
  }
  g_injected = rest;
  return out;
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
  auto maps = TakeMapRecords();
  ASSERT_EQ(g_injected.size(), 4u);
  // Each new remote core was given its number in a CREATE record, before its first record.
  ASSERT_EQ(maps.size(), 3u);
  EXPECT_EQ(maps[0].action, 0u);
  EXPECT_EQ(maps[0].local, g_injected[0].core);
  EXPECT_EQ(maps[0].remote, 0);
  EXPECT_EQ(maps[1].local, g_injected[1].core);
  EXPECT_EQ(maps[1].remote, 5);
  EXPECT_EQ(maps[2].local, g_injected[3].core);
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

// The peer traces that it dropped one of the cores behind it: this node drops its number for that
// core too, and a channel that goes gives back all of its numbers.
TEST(MsgbTrace, CoreNumbersGoWhenThePeerDropsTheCoreAndWithTheChannel) {
  g_injected.clear();
  uint16_t first, second;
  {
    Node n;
    Connect(n);
    n.Feed(TraceFrame(Record(0, 7, "a") + Record(3, 7, "b")));
    first = g_injected[1].core;  // after the CREATE of core 0
    TakeMapRecords();
    ASSERT_EQ(g_injected.size(), 2u);
    second = g_injected[1].core;
    std::string drop(16, '\0');
    uint32_t del = 1;
    uint16_t peerLocal = 3;
    std::memcpy(&drop[0], &del, 4);
    std::memcpy(&drop[4], &peerLocal, 2);
    n.Feed(TraceFrame(Record(0, KER_TRACE_ID_MSGB_CORE_MAP_ID_MNG, drop)));
    auto maps = TakeMapRecords();
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].action, 1u);
    EXPECT_EQ(maps[0].local, second);
    EXPECT_EQ(maps[0].remote, 3);
    EXPECT_EQ(g_injected.back().core, first);  // the peer's record itself is kept
    g_injected.clear();
    n.Feed(TraceFrame(Record(3, 7, "again")));  // core 3 is new again
    maps = TakeMapRecords();
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].action, 0u);
    EXPECT_EQ(maps[0].remote, 3);
    second = maps[0].local;
    g_injected.clear();
  }
  auto maps = TakeMapRecords();
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0].action + maps[1].action, 2u);
  EXPECT_EQ(std::set<uint16_t>({maps[0].local, maps[1].local}), std::set<uint16_t>({first, second}));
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
    // A thread that exists before the connect: the preamble names it.
    std::string created(12, '\0');
    uint32_t handle = 0x1234, type = 5;
    std::memcpy(&created[0], &handle, 4);
    std::memcpy(&created[4], &type, 4);
    f.Add(KER_TRACE_ID_HANDLE_MNG, created + "Worker" + std::string(1, '\0'));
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
  TakeMapRecords();
  // The preamble comes first: the stream's description, then the type sizes of its core.
  ASSERT_GE(g_injected.size(), 2u);
  EXPECT_EQ(g_injected[0].traceId, KER_TRACE_ID_TRACE_DESC);
  EXPECT_EQ(g_injected[1].traceId, KER_TRACE_ID_CORE_TYPE_SIZES);
  auto named = std::find_if(g_injected.begin(), g_injected.end(),
                            [](const Injected& i) { return i.traceId == KER_TRACE_ID_HANDLE_MNG; });
  ASSERT_NE(named, g_injected.end());
  EXPECT_NE(named->data.find("Worker"), std::string::npos);
  EXPECT_EQ(named->core, g_injected[0].core);
  std::erase_if(g_injected, [](const Injected& i) { return i.traceId != 0 && (i.traceId < 7 || i.traceId > 9); });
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

namespace {

// Every change of a channel's text states is traced: per channel and machine the records chain
// (each one's old state is the previous one's new state) from the first wait to binary.
TEST(MsgbChanState, EveryTextStateChangeIsTraced) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("msgb_state_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  KerTraceSettings s;
  s.TraceIdsPath = (dir / "TraceIds.txt").string();
  KerTraceConfigure(s);
  KerTraceInit();
  KerTraceIdsApply("Head:DisableAll MSGB_CORE_CHAN_STATE", nullptr);
  KerTraceReaderDesc d;
  d.Cache = KerTraceGlobalCache();
  KerTraceReader* reader = KerTraceReaderCreate(&d);
  {
    Node a({}, kOwner, true, nullptr, nullptr, 0x501), b({}, kOwner, true, nullptr, nullptr, 0x502);
    MsgbCoreChanLinkUp(&a.chan);
    MsgbCoreChanLinkUp(&b.chan);
    Pump(a, b);
    ASSERT_TRUE(a.chan.Connected && b.chan.Connected);
  }
  KerTracePreemBufDrain();
  std::map<std::pair<int32_t, int32_t>, std::vector<std::pair<int32_t, int32_t>>> changes;  // (id, type) -> old,new
  while (KerTraceRec* rec = KerTraceReaderNext(reader, nullptr, nullptr)) {
    if (rec->Head.TraceId == KER_TRACE_ID_MSGB_CORE_CHAN_STATE && rec->Head.Len == 16) {
      int32_t v[4];
      std::memcpy(v, KerTraceRecData(rec), 16);
      changes[{v[0], v[1]}].push_back({v[2], v[3]});
    }
    KerTraceRecRelease(rec);
  }
  KerTraceReaderDestroy(reader);
  KerTraceStop();
  std::filesystem::remove_all(dir);
  for (int32_t chan : {0x501, 0x502}) {
    for (int32_t type : {KER_MSGB_CORE_E_TRACE_TYPE_TXT_TX, KER_MSGB_CORE_E_TRACE_TYPE_TXT_RX}) {
      const auto& seq = changes[{chan, type}];
      ASSERT_FALSE(seq.empty()) << chan << "/" << type;
      EXPECT_EQ(seq.front().first, KER_MSGB_CORE_E_CHAN_TXT_STATE_IDLE);
      for (size_t i = 1; i < seq.size(); ++i) EXPECT_EQ(seq[i].first, seq[i - 1].second) << chan << "/" << type;
      // Binary at the end of the exchange, deleted with the channel.
      ASSERT_GE(seq.size(), 2u);
      EXPECT_EQ(seq[seq.size() - 2].second, KER_MSGB_CORE_E_CHAN_TXT_STATE_IN_BINARY) << chan << "/" << type;
      EXPECT_EQ(seq.back().second, KER_MSGB_CORE_E_CHAN_TXT_STATE_DELETED);
    }
  }
}

}  // namespace
