// UDP switch bookkeeping: routing by peer, the limits against floods of new sources, crediting of
// acknowledgements, keep-alive and idle times, and the STUN queries' timing and answer checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "zrlib/net/net/NetStun.h"
#include "zrlib/net/net/NetUdpswCore.h"

namespace {

NET_S_TCPUDP_ADDR At(const char* ip, uint32_t port) {
  NET_S_TCPUDP_ADDR a{};
  EXPECT_EQ(1, NetAddrFromText(&a.Ip, ip, -1));
  a.Port = port;
  return a;
}

// Every peer is reached from 10.0.0.1 on socket 3, except 192.0.2.99 which nothing reaches.
NetUdpSwHooks Hooks(std::vector<std::string>* refused = nullptr) {
  NetUdpSwHooks h;
  h.Accept = [refused](const NET_S_TCPUDP_ADDR& source) {
    char text[NET_ADDR_TEXT_SIZE];
    NetAddrToText(&source.Ip, text, sizeof text);
    return !refused || std::find(refused->begin(), refused->end(), text) == refused->end();
  };
  h.ChooseSource = [](const NET_S_IP_ADDR& peer, NET_S_IP_ADDR* local, int32_t* bindId) {
    NET_S_TCPUDP_ADDR unreachable = At("192.0.2.99", 0);
    if (NetAddrCompare(&peer, &unreachable.Ip) == 0) return false;
    *local = At("10.0.0.1", 0).Ip;
    *bindId = 3;
    return true;
  };
  return h;
}

// A datagram's item is its number, so the order it comes out in can be checked.
void* Item(intptr_t n) {
  return reinterpret_cast<void*>(n);
}
std::vector<intptr_t> Items(const NetUdpSwChild* c) {
  std::vector<intptr_t> items;
  for (const NetUdpSwRx& rx : c->Rx) items.push_back(reinterpret_cast<intptr_t>(rx.Item));
  return items;
}

TEST(UdpSwCore, TwoSourcePortsGiveTwoChildrenEachWithOnlyItsOwnDatagramsInOrder) {
  NetUdpSwCore core({}, Hooks());
  NET_S_TCPUDP_ADDR a = At("198.51.100.7", 5004), b = At("198.51.100.7", 5006);
  std::vector<NetUdpSwVerdict> verdicts;
  intptr_t n = 0;
  for (const NET_S_TCPUDP_ADDR& from : {a, b, a, a, b}) verdicts.push_back(core.Route(from, 7000, Item(++n), 200, 0).Verdict);
  using V = NetUdpSwVerdict;
  EXPECT_EQ((std::vector<V>{V::Created, V::Created, V::Delivered, V::Delivered, V::Delivered}), verdicts);
  ASSERT_EQ(2u, core.ChildCount());
  EXPECT_EQ((std::vector<intptr_t>{1, 3, 4}), Items(core.Find(a)));
  EXPECT_EQ((std::vector<intptr_t>{2, 5}), Items(core.Find(b)));
  // The child's local side: the datagram's own port, the address and socket that reach the peer.
  const NetUdpSwChild* child = core.Find(a);
  EXPECT_EQ(7000u, child->Local.Port);
  EXPECT_EQ(3, child->BindId);
  NET_S_TCPUDP_ADDR own = At("10.0.0.1", 0);
  EXPECT_EQ(0, NetAddrCompare(&child->Local.Ip, &own.Ip));
  // A child without a route keeps a local address of no version (its open then fails).
  EXPECT_EQ(0u, core.Route(At("192.0.2.99", 1), 7000, Item(9), 1, 0).Child->Local.Ip.Version);
}

TEST(UdpSwCore, NewSourcesAreFilteredFirstThenHeldToTheLimitAndCounted) {
  std::vector<std::string> refused = {"203.0.113.66"};
  NetUdpSwCore core({/*MaxChildren*/ 2, 0}, Hooks(&refused));
  struct Step {
    const char* name;
    const char* ip;
    uint32_t port;
    NetUdpSwVerdict verdict;
  };
  using V = NetUdpSwVerdict;
  const Step steps[] = {
      {"refused source makes no child", "203.0.113.66", 1, V::FilteredOut},
      {"first child", "198.51.100.1", 1, V::Created},
      {"second child", "198.51.100.1", 2, V::Created},
      {"third source is over the limit", "198.51.100.2", 1, V::OverLimit},
      {"known peers still get through", "198.51.100.1", 2, V::Delivered},
      {"again over the limit", "198.51.100.3", 1, V::OverLimit},
  };
  for (const Step& s : steps) {
    NetUdpSwRoute r = core.Route(At(s.ip, s.port), 7000, Item(1), 10, 0);
    EXPECT_EQ(s.verdict, r.Verdict) << s.name;
    EXPECT_EQ(s.verdict == V::Created || s.verdict == V::Delivered, r.Child != nullptr) << s.name;
  }
  EXPECT_EQ(2u, core.ChildCount());
  EXPECT_EQ(1u, core.Counters().DroppedByFilter);
  EXPECT_EQ(2u, core.Counters().DroppedOverLimit);
  // A user's CREATE_CHILD is held to the limit too; a closed child makes room.
  EXPECT_EQ(nullptr, core.Create(At("198.51.100.4", 1), 7000, 0));
  core.Remove(core.Find(At("198.51.100.1", 1))->Id);
  EXPECT_NE(nullptr, core.Create(At("198.51.100.4", 1), 7000, 0));
}

TEST(UdpSwCore, AcknowledgementsCreditEachChildWithExactlyItsOwnBytes) {
  NetUdpSwCore core({}, Hooks());
  uint64_t a = core.Create(At("198.51.100.1", 1), 7000, 0)->Id;
  uint64_t b = core.Create(At("198.51.100.2", 1), 7000, 0)->Id;
  uint64_t gone = core.Create(At("198.51.100.3", 1), 7000, 0)->Id;
  core.NoteSent(a, 100);
  core.NoteSent(a, 50);  // one run
  core.NoteSent(0, 20);  // a keep-alive: nobody's
  core.NoteSent(b, 70);
  core.NoteSent(gone, 30);
  core.NoteSent(a, 10);
  core.Remove(gone);
  NetUdpSwCredits credits;
  auto acknowledge = [&](uint32_t n) {
    core.Acknowledge(n, &credits);  // one list for every call, as the provider keeps it
    return credits;
  };
  EXPECT_EQ((NetUdpSwCredits{{a, 120}}), acknowledge(120));  // part of a's run
  EXPECT_EQ((NetUdpSwCredits{{a, 30}, {b, 40}}), acknowledge(90));
  EXPECT_EQ((NetUdpSwCredits{{b, 30}, {a, 10}}), acknowledge(1000));  // the gone child's 30 vanish
  EXPECT_EQ(NetUdpSwCredits{}, acknowledge(5));

  // Items are recycled: however many runs come and go, at most 256 stay allocated.
  for (int i = 0; i < 1000; ++i) core.NoteSent(i % 2 ? a : b, 1);
  acknowledge(1000);
  EXPECT_LE(core.AckItemsAllocated(), kNetUdpSwAckItemsKept);
}

TEST(UdpSwCore, KeepAliveGoesFromTheChildsSocketWhenSilentAndTrafficPostponesIt) {
  NetUdpSwCore core({kNetUdpSwDefaultMaxChildren, /*IdleTimeoutMs*/ 0}, Hooks());
  NetUdpSwChild* c = core.Create(At("198.51.100.1", 5004), 7000, 0);
  core.SetKeepAlive(c, {0xCA, 0xFE}, 1000, 0);
  EXPECT_TRUE(core.Poll(5000).KeepAlives.empty());  // not before the data path is enabled
  core.StartKeepAlive(c, 5000);
  EXPECT_TRUE(core.Poll(5999).KeepAlives.empty());
  NetUdpSwCore::Due due = core.Poll(6000);
  ASSERT_EQ(1u, due.KeepAlives.size());
  const NetUdpSwOut& k = due.KeepAlives[0];
  EXPECT_EQ(3, k.BindId);
  EXPECT_EQ(0u, k.Source);
  EXPECT_EQ(5004u, k.Peer.Port);
  EXPECT_EQ((std::vector<uint8_t>{0xCA, 0xFE}), k.Bytes);
  EXPECT_EQ(7000, core.NextDueMs());
  // A datagram either way postpones the next one.
  core.FromUser(c, {1}, 6500);
  EXPECT_TRUE(core.Poll(7000).KeepAlives.empty());
  core.Route(c->Peer, 7000, Item(1), 1, 7400);
  EXPECT_TRUE(core.Poll(8000).KeepAlives.empty());
  EXPECT_EQ(1u, core.Poll(8400).KeepAlives.size());
  core.StopKeepAlive(c);
  EXPECT_TRUE(core.Poll(20000).KeepAlives.empty());
}

TEST(UdpSwCore, ChildrenSilentForTheIdleTimeAreGivenBackToClose) {
  NetUdpSwCore core({kNetUdpSwDefaultMaxChildren, 60000}, Hooks());
  NetUdpSwChild* quiet = core.Route(At("198.51.100.1", 1), 7000, Item(1), 1, 0).Child;
  NetUdpSwChild* busy = core.Route(At("198.51.100.2", 1), 7000, Item(2), 1, 0).Child;
  core.SetKeepAlive(quiet, {0}, 10000, 0);
  core.StartKeepAlive(quiet, 0);  // our own keep-alives do not keep a child alive
  core.FromUser(busy, {1}, 50000);
  EXPECT_TRUE(core.Poll(59999).Idle.empty());
  NetUdpSwCore::Due due = core.Poll(60000);
  EXPECT_EQ(std::vector<uint64_t>{quiet->Id}, due.Idle);
  EXPECT_EQ(1u, core.Counters().ChildrenTimedOut);
  std::deque<NetUdpSwRx> left = core.Remove(quiet->Id);
  EXPECT_EQ(1u, left.size());  // handed back for the caller to acknowledge and release
  EXPECT_EQ(110000, core.NextDueMs());
}

// ---- STUN ----

std::vector<uint8_t> SuccessFor(const NetUdpSwOut& request, const NET_S_TCPUDP_ADDR& mapped) {
  uint8_t out[NET_STUN_MAX_MESSAGE];
  uint32_t n = NetStunResponseWrite(out, request.Bytes.data(), &mapped);
  return std::vector<uint8_t>(out, out + n);
}

TEST(UdpSwStun, ASilentServerSeesSevenRequestsWithDoublingGapsCappedAtSixteenRto) {
  NetUdpSwStun stun;
  NET_S_TCPUDP_ADDR server = At("192.0.2.1", 3478);
  uint32_t q = stun.Start(server, 2, 500, 7, 1000, /*txReady*/ false);
  std::vector<NetUdpSwStunFinished> finished;
  EXPECT_TRUE(stun.Poll(1000, &finished).empty());  // waits for the lower layer's first acknowledgement
  stun.TxReady(1200);
  std::vector<int64_t> sentAt;
  std::vector<uint8_t> firstRequest;
  for (int64_t now = stun.NextDueMs(); now >= 0 && finished.empty(); now = stun.NextDueMs()) {
    for (const NetUdpSwOut& r : stun.Poll(now, &finished)) {
      sentAt.push_back(now);
      EXPECT_EQ(2, r.BindId);
      EXPECT_EQ(3478u, r.Peer.Port);
      if (firstRequest.empty()) firstRequest = r.Bytes;
      EXPECT_EQ(firstRequest, r.Bytes);  // retransmissions keep the transaction id
    }
  }
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < sentAt.size(); ++i) gaps.push_back(sentAt[i] - sentAt[i - 1]);
  EXPECT_EQ(1200, sentAt.front());
  EXPECT_EQ((std::vector<int64_t>{500, 1000, 2000, 4000, 8000, 8000}), gaps);
  ASSERT_EQ(1u, finished.size());
  EXPECT_EQ(q, finished[0].Query);
  EXPECT_EQ(NetUdpSwStunResult::Timeout, finished[0].Result);
  EXPECT_EQ(1200 + 31500, sentAt.back() + 8000);  // the last request's wait ends it
  EXPECT_EQ(0u, stun.Count());
}

TEST(UdpSwStun, OnlyTheAskedServerCanAnswerWithTheQuerysRandomId) {
  NetUdpSwStun stun;
  NET_S_TCPUDP_ADDR server = At("192.0.2.1", 3478), mapped = At("203.0.113.5", 40000);
  std::vector<NetUdpSwStunFinished> finished;
  stun.Start(server, 0, 500, 7, 0, true);
  stun.Start(At("192.0.2.2", 3478), 0, 500, 7, 0, true);
  std::vector<NetUdpSwOut> requests = stun.Poll(0, &finished);
  ASSERT_EQ(2u, requests.size());
  // Ids are random, not a counter with fixed words: the two differ beyond their first four bytes.
  EXPECT_NE(0, memcmp(requests[0].Bytes.data() + 12, requests[1].Bytes.data() + 12, 8));

  std::vector<uint8_t> answer = SuccessFor(requests[0], mapped);
  struct Case {
    const char* name;
    NET_S_TCPUDP_ADDR from;
    bool filtering;
    bool taken;
  };
  const Case cases[] = {
      {"another host, no filtering: goes on to the children", At("198.51.100.9", 3478), false, false},
      {"another host, filtering: kept away from the children", At("198.51.100.9", 3478), true, true},
      {"the server's address from another port", At("192.0.2.1", 3479), false, false},
      {"the other queried server answering this query's id", At("192.0.2.2", 3478), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.taken, stun.Check(c.from, answer.data(), uint32_t(answer.size()), c.filtering, &finished)) << c.name;
    EXPECT_TRUE(finished.empty()) << c.name;
  }
  std::vector<uint8_t> notStun = {1, 2, 3};
  EXPECT_FALSE(stun.Check(server, notStun.data(), 3, true, &finished));

  EXPECT_TRUE(stun.Check(server, answer.data(), uint32_t(answer.size()), false, &finished));
  ASSERT_EQ(1u, finished.size());
  EXPECT_EQ(NetUdpSwStunResult::Ok, finished[0].Result);
  EXPECT_EQ(40000u, finished[0].Public.Port);
  EXPECT_EQ(0, NetAddrCompare(&mapped.Ip, &finished[0].Public.Ip));
  // A late copy of the answer belongs to no query any more.
  EXPECT_FALSE(stun.Check(server, answer.data(), uint32_t(answer.size()), false, &finished));

  finished.clear();
  stun.SendFailed(At("192.0.2.2", 3478), &finished);
  ASSERT_EQ(1u, finished.size());
  EXPECT_EQ(NetUdpSwStunResult::Unreachable, finished[0].Result);
}

}  // namespace
