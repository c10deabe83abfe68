// DNS-SD advertiser engine: claiming names by probing, announcing, renaming on conflicts, and
// answering queries (unicast, delayed, truncated with known answers, refused from off-link).
#include <gtest/gtest.h>

#include <string>

#include "zrlib/net/net/NetMdnsResponder.h"

namespace {

// Drives the mDNS advertiser on a hand-moved clock, with no sockets or sleeping, and checks what
// it would send, when and to whom. `Claim` takes one service to Ready, `Deliver` feeds in
// datagrams built by `Query`, and `RunUntil` fires the timers in order of their due times.
// Whatever the advertiser returns passes through `Keep` and `Look`, which decode it into `sent`
// stamped with the current `now`. The clock must therefore be moved before a call, not after it.
NET_S_TCPUDP_ADDR At(const char* ip, uint32_t port) {
  NET_S_TCPUDP_ADDR a{};
  EXPECT_EQ(1, NetAddrFromText(&a.Ip, ip, -1));
  a.Port = port;
  return a;
}
// Gives "ip:port", so expected destinations can be written as plain strings.
std::string Text(const NET_S_TCPUDP_ADDR& a) {
  char text[NET_ADDR_TEXT_SIZE];
  NetAddrToText(&a.Ip, text, sizeof text);
  return std::string(text) + ":" + std::to_string(a.Port);
}

// Serves both as the interface address in `Http` and as the key by which the tests address the
// responder.
const NET_S_TCPUDP_ADDR kBind = At("10.1.0.2", 5353);
const NET_S_IP_ADDR kGroup = At("224.0.0.251", 0).Ip;

NetMdnsAdvertiseEntry Http(const char* instance = "Room 12") {
  NetMdnsAdvertiseEntry e;
  e.Domain = "local";
  e.Service = "_http._tcp";
  e.Instance = instance;
  e.Port = 8080;
  e.Itfs = {{2, 24, kBind}};
  e.Txt = {{"txtvers", "1"}, {"sn", "A1"}, {"hostname", "node1"}};
  return e;
}

// What a sent message is: "probe" or "response" with its question or PTR target names.
struct Seen {
  // The value of the fixture's `now` when the message was handed out.
  int64_t at;
  std::string to;
  bool response;
  // The reader lower-cases names, so expectations say "room 12" although the service was
  // advertised as "Room 12".
  std::vector<std::string> names;
};
// Decodes only the header, the questions and the answers. Authority and additional records are not
// looked at here, so a fault in them would not show in these tests.
Seen Look(int64_t at, const NetMdnsSend& s) {
  Seen seen{at, Text(s.To), false, {}};
  NetMdnsReader r(s.Bytes.data(), s.Bytes.size());
  NetMdnsHeader h;
  EXPECT_TRUE(NetMdnsReadHeader(&r, &h));
  seen.response = h.Flags == kNetMdnsFlagsResponse;
  for (int i = 0; i < h.QdCount; ++i) {
    NetMdnsQuestion q;
    EXPECT_TRUE(NetMdnsReadQuestion(&r, &q));
    // Class IN with the top bit set, by which a probe asks for a unicast reply.
    EXPECT_EQ(0x8001, q.Class);
    seen.names.push_back(q.Name);
  }
  for (int i = 0; i < h.AnCount; ++i) {
    NetMdnsRecord rec;
    EXPECT_TRUE(NetMdnsReadRecord(&r, &rec));
    // The target may end in a compression pointer, whose offset counts from the start of the
    // message. So a second reader covers the whole message and starts at the record's data, while
    // `r` already stands behind the record.
    NetMdnsReader at(s.Bytes.data(), s.Bytes.size());
    at.Cursor = rec.RdataOffset;
    std::string target;
    EXPECT_TRUE(NetMdnsReadName(&at, &target));
    seen.names.push_back(target);
  }
  return seen;
}

class Advertiser : public ::testing::Test {
 protected:
  // Every random delay takes its smallest value, so times are exact.
  NetMdnsAdvertiser adv{[](int32_t a, int32_t) { return a; }};
  int64_t now = 100000;
  std::vector<Seen> sent;

  void Keep(const std::vector<NetMdnsSend>& out) {
    for (const NetMdnsSend& s : out) sent.push_back(Look(now, s));
  }
  // Runs the responder's timer until it stops or passes `until`.
  void RunUntil(int64_t until) {
    // The due time is asked for again after each `Timer` call, because firing one step schedules
    // the next. A negative value means nothing is pending. A timer due exactly at `until` still
    // fires.
    for (int64_t due = adv.NextDueMs(kBind); due >= 0 && due <= until; due = adv.NextDueMs(kBind)) {
      now = due;
      Keep(adv.Timer(kBind, now));
    }
    // Time moves on to `until` even when no timer fired, so later calls see the full interval as
    // elapsed.
    now = until;
  }
  // Claiming takes 2 s with the smallest delays, so 10 s is ample, and it also leaves the 6 s
  // spacing between probing starts behind. `sent` is emptied so a test sees only what follows the
  // claim.
  void Claim() {
    adv.Advertise(Http(), now);
    adv.TransportReady(kBind, now);
    RunUntil(now + 10000);
    ASSERT_EQ(NetMdnsState::Ready, adv.State(kBind));
    sent.clear();
  }
  // `own` is the address the datagram was sent to: the group by default, our own address for a
  // direct one, null when the receiver could not tell.
  void Deliver(const NET_S_TCPUDP_ADDR& from, const std::vector<uint8_t>& bytes, const NET_S_IP_ADDR* own = &kGroup) {
    Keep(adv.Receive(kBind, from, own, bytes.data(), bytes.size(), now));
  }
};

// A query message: questions {name, type, class}, then known-answer PTR records {owner, target}.
struct Q {
  std::string name;
  uint16_t type, cls;
};
// High byte first, the byte order of DNS messages.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
// With the response flags the `known` pairs become the answers of a rival's response, so the same
// helper builds both kinds of message.
std::vector<uint8_t> Query(uint16_t flags, const std::vector<Q>& questions,
                           const std::vector<std::pair<std::string, std::string>>& known = {}) {
  NetMdnsWriter w;
  NetMdnsBegin(&w, flags);
  for (const Q& q : questions) {
    NetMdnsWriteName(&w, q.name);
    Put16(w.Bytes, q.type);
    Put16(w.Bytes, q.cls);
  }
  for (const auto& [owner, target] : known) {
    NetMdnsWriteName(&w, owner);
    Put16(w.Bytes, NET_MDNS_TYPE_PTR);
    Put16(w.Bytes, 1);
    // The 32-bit TTL in two halves: 0 and 4500 make 4500 seconds.
    Put16(w.Bytes, 0);
    Put16(w.Bytes, 4500);
    // The length of the target is known only once it is written, since compression may shorten it.
    // Two bytes are reserved and patched afterwards. For "Room 12._http._tcp.local" behind the
    // owner "_http._tcp.local" the length is 1 + 7 + 2 = 10: label length, label, pointer.
    size_t at = w.Bytes.size();
    Put16(w.Bytes, 0);
    NetMdnsWriteName(&w, target);
    uint16_t n = uint16_t(w.Bytes.size() - at - 2);
    w.Bytes[at] = uint8_t(n >> 8);
    w.Bytes[at + 1] = uint8_t(n);
  }
  // The questions and records above went straight into `Bytes`, so their counts are set by hand
  // before the message is finished.
  w.Counts[0] = uint16_t(questions.size());
  w.Counts[1] = uint16_t(known.size());
  NetMdnsFinish(&w);
  return w.Bytes;
}

TEST_F(Advertiser, ClaimsWithThreeProbes250msApartThenAnnouncesTwice1sApart) {
  NetMdnsChanges c = adv.Advertise(Http(), now);
  ASSERT_EQ(1u, c.Opened.size());
  EXPECT_EQ(NetMdnsState::Idle, adv.State(kBind));  // nothing before the transport is ready
  adv.TransportReady(kBind, now);
  RunUntil(now + 10000);
  const std::string group = "224.0.0.251:5353";
  const std::string full = "room 12._http._tcp.local";
  ASSERT_EQ(5u, sent.size());
  // The probes fall at 100000, 100250 and 100500, the announcements at 101000 and 102000.
  const int64_t t0 = 100000;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t0 + 250 * i, sent[size_t(i)].at);
    EXPECT_FALSE(sent[size_t(i)].response);
    EXPECT_EQ(std::vector<std::string>{full}, sent[size_t(i)].names);
    EXPECT_EQ(group, sent[size_t(i)].to);
  }
  EXPECT_EQ(t0 + 1000, sent[3].at);
  EXPECT_EQ(t0 + 2000, sent[4].at);
  for (int i = 3; i < 5; ++i) {
    EXPECT_TRUE(sent[size_t(i)].response);
    EXPECT_EQ(std::vector<std::string>{full}, sent[size_t(i)].names);
    EXPECT_EQ(group, sent[size_t(i)].to);
  }
  EXPECT_EQ(NetMdnsState::Ready, adv.State(kBind));
  // A ready responder has no timer left; it stays silent until a query or a new request comes.
  EXPECT_EQ(-1, adv.NextDueMs(kBind));
}

TEST_F(Advertiser, ARivalAnsweringWhileWeProbeRenamesUsAndProbingStartsAgainAfterSixSeconds) {
  adv.Advertise(Http(), now);
  adv.TransportReady(kBind, now);
  Keep(adv.Timer(kBind, now));  // the first probe
  NET_S_TCPUDP_ADDR rival = At("10.1.0.9", 5353);
  // The rival's PTR target is our full name, which is what makes it a conflict.
  Deliver(rival, Query(kNetMdnsFlagsResponse, {}, {{"_http._tcp.local", "Room 12._http._tcp.local"}}));
  EXPECT_EQ(std::vector<std::string>{"Room 12 (2)._http._tcp.local"}, adv.FullNames(kBind));
  EXPECT_EQ(NetMdnsState::HoldOff, adv.State(kBind));
  // The first probe and the conflict share the time 100000, so probing resumes at 106000.
  EXPECT_EQ(now + 6000, adv.NextDueMs(kBind));
  sent.clear();
  int64_t renamedAt = now;
  RunUntil(now + 20000);
  ASSERT_EQ(5u, sent.size());  // three probes and two announcements, all under the new name
  EXPECT_EQ(renamedAt + 6000, sent[0].at);
  for (const Seen& s : sent) EXPECT_EQ(std::vector<std::string>{"room 12 (2)._http._tcp.local"}, s.names);

  // A second request with the same instance starts over from the requested name.
  adv.Advertise(Http(), now);
  EXPECT_EQ(std::vector<std::string>{"Room 12._http._tcp.local"}, adv.FullNames(kBind));
}

TEST_F(Advertiser, ProbingStartsAtMostOnceEverySixSeconds) {
  adv.Advertise(Http(), now);
  adv.TransportReady(kBind, now);
  int64_t first = now;
  // The second announcement is due exactly at 2 s and still goes out, so the responder is Ready
  // when the next instance arrives.
  RunUntil(now + 2000);
  NetMdnsAdvertiseEntry sip = Http("Desk");
  sip.Service = "_sipuri._udp";
  EXPECT_TRUE(adv.Advertise(sip, now).Opened.empty());  // a new instance on the ready responder
  EXPECT_EQ(NetMdnsState::HoldOff, adv.State(kBind));
  EXPECT_EQ(first + 6000, adv.NextDueMs(kBind));
  // Sending the same request again replaces the instance on the same responder and transport.
  // Each start counts, held off or not: the next may come 6 s after the one at first + 2 s.
  RunUntil(first + 5000);
  NetMdnsChanges again = adv.Advertise(Http(), now);
  EXPECT_TRUE(again.Opened.empty() && again.Closed.empty());
  EXPECT_EQ(NetMdnsState::HoldOff, adv.State(kBind));
  EXPECT_EQ(first + 8000, adv.NextDueMs(kBind));
  // The replaced instance moves behind "Desk": replacing takes the old entry out and adds the new
  // one last.
  EXPECT_EQ((std::vector<std::string>{"Desk._sipuri._udp.local", "Room 12._http._tcp.local"}), adv.FullNames(kBind));
}

TEST_F(Advertiser, QueriesInReadyAreAnsweredByTheirKind) {
  const NET_S_TCPUDP_ADDR host = At("10.1.0.7", 5353), other = At("10.1.0.8", 5353);
  const std::string group = "224.0.0.251:5353";
  // Both are class IN; the top bit in `qu` asks for a unicast reply. The types in the table are 1
  // A, 12 PTR, 16 TXT, 33 SRV and 255 ANY.
  const uint16_t qu = 0x8001, qm = 0x0001;
  // Steps of one case are delivered at the same `now`, so a follow-up always arrives within the
  // wait that a truncated query starts.
  struct Step {
    NET_S_TCPUDP_ADDR from;
    std::vector<uint8_t> query;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Counted from delivery. With the smallest random delay a range shows as its lower end: 20 for
    // 20-120 ms, 400 for 400-500 ms.
    int64_t answerAfter;  // -1: no answer
    std::string to;
  };
  const std::vector<Case> cases = {
      {"unicast question from one host: answered at once, to it", {{host, Query(0, {{"_http._tcp.local", 12, qu}})}}, 0,
       "10.1.0.7:5353"},
      {"multicast question: to the group after 20-120 ms", {{host, Query(0, {{"_http._tcp.local", 12, qm}})}}, 20, group},
      {"unicast and multicast questions mixed: to the group after the delay",
       {{host, Query(0, {{"_http._tcp.local", 12, qu}, {"Room 12._http._tcp.local", 33, qm}})}}, 20, group},
      {"unicast questions of two hosts in one batch: to the group",
       {{host, Query(kNetMdnsFlagTc, {{"_http._tcp.local", 12, qu}})},
        {other, Query(0, {{"Room 12._http._tcp.local", 16, qu}})}},
       400, group},
      {"SRV of the instance, other case", {{host, Query(0, {{"ROOM 12._HTTP._TCP.LOCAL", 33, qu}})}}, 0, "10.1.0.7:5353"},
      {"address of the instance: not answered", {{host, Query(0, {{"Room 12._http._tcp.local", 1, qm}})}}, -1, ""},
      {"another service: not answered", {{host, Query(0, {{"_ipp._tcp.local", 12, qm}})}}, -1, ""},
      {"the answer is known already", {{host, Query(0, {{"_http._tcp.local", 12, qm}}, {{"_http._tcp.local", "Room 12._http._tcp.local"}})}},
       -1, ""},
      {"truncated query, known answer follows: nothing to say",
       {{host, Query(kNetMdnsFlagTc, {{"_http._tcp.local", 12, qm}})},
        {host, Query(0, {}, {{"_http._tcp.local", "Room 12._http._tcp.local"}})}},
       -1, ""},
      {"truncated query without known answers: after 400-500 ms", {{host, Query(kNetMdnsFlagTc, {{"_http._tcp.local", 255, qm}})}},
       400, group},
  };
  for (const Case& c : cases) {
    Claim();
    int64_t start = now;
    for (const Step& s : c.steps) Deliver(s.from, s.query);
    // Far beyond the longest delay of 500 ms, so an unwanted or second answer would be caught too.
    RunUntil(now + 5000);
    if (c.answerAfter < 0) {
      EXPECT_TRUE(sent.empty()) << c.name;
      // This skips the withdrawal below, so the next `Claim` replaces the instance on the open
      // responder. By then 15 s have passed since the last probing start, so no hold-off delays
      // it.
      continue;
    }
    ASSERT_EQ(1u, sent.size()) << c.name;
    EXPECT_EQ(start + c.answerAfter, sent[0].at) << c.name;
    EXPECT_EQ(c.to, sent[0].to) << c.name;
    EXPECT_TRUE(sent[0].response) << c.name;
    EXPECT_EQ(std::vector<std::string>{"room 12._http._tcp.local"}, sent[0].names) << c.name;
    // The empty interface list is what withdraws it; domain, service and instance must match those
    // of `Http`.
    adv.Advertise(NetMdnsAdvertiseEntry{"local", "_http._tcp", "Room 12", 0, {}, {}}, now);  // withdraw
  }
}

// The same query is sent three times, so only the sender and the destination address decide
// whether it is answered.
TEST_F(Advertiser, DatagramsSentToUsDirectlyMustComeFromOurLink) {
  Claim();
  std::vector<uint8_t> query = Query(0, {{"_http._tcp.local", 12, 0x8001}});
  const NET_S_IP_ADDR own = kBind.Ip;
  Deliver(At("192.0.2.50", 5353), query, &own);  // off-link, unicast
  // The sender is on our link, but without a destination address the datagram cannot be told from
  // a direct one and is dropped.
  Deliver(At("10.1.0.7", 5353), query, nullptr);  // no packet information
  RunUntil(now + 5000);
  EXPECT_TRUE(sent.empty());
  Deliver(At("10.1.0.7", 5353), query, &own);
  // No timer has to run: a unicast question is answered in the return value of `Receive`.
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("10.1.0.7:5353", sent[0].to);
}

TEST_F(Advertiser, AServiceWithoutInterfacesIsWithdrawnAndItsResponderClosed) {
  Claim();
  NetMdnsAdvertiseEntry gone = Http();
  // Only the interfaces are removed; the names stay, since they identify the instance to withdraw.
  gone.Itfs.clear();
  NetMdnsChanges c = adv.Advertise(gone, now);
  ASSERT_EQ(1u, c.Closed.size());
  EXPECT_EQ(0u, adv.ResponderCount());
  RunUntil(now + 10000);
  EXPECT_TRUE(sent.empty());  // no goodbye packets
}

}  // namespace
