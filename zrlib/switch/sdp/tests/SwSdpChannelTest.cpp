// SDP channels through the "SW" thread: an SDP port registered by PORT_UPDATE_REQ, channels allocated
// with offers or making their own, answers applied, reallocations, two legs of one call connected to
// each other (direct media, each far end told the other's address), the session record call
// processing gets when a channel goes, and answers refused until the medium gives up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/tests/FakeNet.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/sdp/SwSdpChannel.h"
#include "zrlib/switch/sdp/SwSdpLeg.h"
#include "zrlib/switch/sdp/tests/SwSdpFixture.h"
#include "zrlib/switch/sdp/tests/SwSdpThreadFixture.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwThread.h"

using pstest::Double;
using pstest::Eventually;

namespace {

using namespace swsdptest;

// The SDP text of the session inside the message's container of the id.
std::string SessionText(KerMess* m, int32_t container) {
  void* c = KerMessFindIe(m, container);
  void* s = c ? KerIeFindChild(c, SDP_IE_SESSION) : nullptr;
  return s ? SwSdpText(s) : std::string();
}
int32_t SelectType(KerMess* m) {
  void* s = SwChannelSelectInfoFind(m);
  if (!s) return -1;
  SW_S_CHANNEL_SELECT_SDP sel;
  memcpy(&sel, static_cast<uint8_t*>(s) + 4, sizeof sel);
  return sel.Type;
}
uint64_t VersionOf(const std::string& sdp) {
  size_t o = sdp.find("o=");
  if (o == std::string::npos) return 0;
  size_t a = sdp.find(' ', o), b = sdp.find(' ', a + 1);
  return std::stoull(sdp.substr(b + 1, sdp.find(' ', b + 1) - b - 1));
}

// An offer of PCMU and PCMA (and telephone-event) from 127.0.0.1 at the port.
std::string PeerSdp(int port, const std::string& formats = "0 8 101",
                    const std::string& extra =
                        "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                        "a=rtpmap:101 telephone-event/8000\r\n") {
  return SwSdpOffer("m=audio " + std::to_string(port) + " RTP/AVP " + formats, extra);
}

class SwSdpChannelTest : public SwSdpThreadTest {
 protected:
  static constexpr int32_t kAddr = 4097;

  // The SDP port at kAddr: Flags, 127.0.0.1 with the program's first ten RTP ports, the fixture's profile.
  void Port(int32_t flags) {
    SwSdpLegConfig cfg;
    cfg.Profile = kSwSdpProfile;
    cfg.PortFlags = flags;
    cfg.VirtAddr = kAddr;
    cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", SwSdpRtpPort(0), SwSdpRtpPort(9)));
    cfg.Suites = {0, 1};
    std::string error;
    KerMess* m = SwSdpLegPortUpdateReq(cfg, client.handle, &error);
    ASSERT_NE(m, nullptr) << error;
    Send(m);
  }
  KerMess* Nth(int id, size_t n, Double& d, uint16_t group = KER_MESS_GROUP_SW) {
    if (!d.WaitCount(group, id, n)) return nullptr;
    return d.Of(group, id)[n - 1];
  }
  // A channel request with a select info of the type and, when given, a peer description.
  KerMess* Request(uint16_t id, int32_t cr, int32_t type, const std::string& sdp, int32_t channel = -1,
                   int32_t srtpMode = SW_SDP_SECURITY_MODE_DISABLE) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, id, 1024);
    int32_t ref = 1, addr = kAddr;
    KerMessAddIe(&m, &ref, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    if (channel != -1) {
      SW_S_CHANNEL own{channel, channel};
      KerMessAddIe(&m, &own, SW_IE_OWN_CHANNEL, sizeof own);
    }
    void* container = nullptr;
    SW_S_CHANNEL_SELECT_INFO* si = SwChannelSelectInfoAppend(&m, &container, SW_E_CHANNEL_TYPE_SDP, 20);
    auto* sel = reinterpret_cast<SW_S_CHANNEL_SELECT_SDP*>(reinterpret_cast<uint8_t*>(si) + 4);
    sel->Type = type;
    sel->SrtpMode = srtpMode;
    NET_S_TCPUDP_ADDR peer{};
    peer.Ip = SwSdpIp("127.0.0.1");
    KerMessAddChildIe(&m, &container, &peer, SW_IE_TCPUPD_PEER_ADDR, sizeof peer);
    if (!sdp.empty()) {
      KerMess* parsed = SwSdpLegParse(sdp, nullptr);
      EXPECT_NE(parsed, nullptr);
      if (parsed) {
        void* s = KerIeDup(KerMessFindIe(parsed, SDP_IE_SESSION));
        KerMessAddChildIe(&m, &container, s, SDP_IE_SESSION, uint32_t(KerIeHeader(s)->Len));
        KerIeFree(s);
        KerMessRelease(parsed);
      }
    }
    return m;
  }
  KerMess* Alloc(int32_t cr, int32_t type, const std::string& sdp, size_t n) {
    Send(Request(KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, cr, type, sdp));
    return Nth(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, n, client);
  }
  void Connect(int32_t a, int32_t b) {
    for (auto [src, dst] : {std::pair{a, b}, std::pair{b, a}}) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, 128);
      SW_S_REF_CHANNEL s{}, d{};
      s.ChannelId = {src, src};
      d.ChannelId = {dst, dst};
      int32_t ref = 7;
      KerMessAddIe(&m, &s, SW_IE_SRC_REF_CHANNEL, sizeof s);
      KerMessAddIe(&m, &d, SW_IE_DST_REF_CHANNEL, sizeof d);
      KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
      Send(m);
    }
  }
};

TEST_F(SwSdpChannelTest, AllocationsWithoutAUsableOfferAreRefusedWithTheirCause) {
  Port(16);
  struct Case {
    const char* Name;
    int32_t Type;
    std::string Sdp;
    int32_t Cause;
  } cases[] = {
      {"no description with RECV_OFFER", SW_SDP_CHANNEL_TYPE_RECV_OFFER, "", 9},
      {"only an unknown codec", SW_SDP_CHANNEL_TYPE_RECV_OFFER,
       PeerSdp(4000, "97", "a=rtpmap:97 X-NONE/8000\r\n"), 10},
      {"PCMA only", SW_SDP_CHANNEL_TYPE_RECV_OFFER, PeerSdp(4000, "8", "a=rtpmap:8 PCMA/8000\r\n"), 0},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    ++n;
    KerMess* conf = Alloc(int32_t(10 + n), c.Type, c.Sdp, n);
    ASSERT_TRUE(conf) << c.Name;
    EXPECT_EQ(Cause(conf), c.Cause) << c.Name;
    if (c.Cause == 0) {
      std::string own = SessionText(conf, SW_IE_CHANNEL_SESSION_INFO);
      EXPECT_NE(own.find("m=audio 0 RTP/AVP 8"), std::string::npos) << own;
    }
  }
  // A refused allocation names no channel.
  KerMess* refused = client.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF)[0];
  EXPECT_EQ(OwnId(refused), INT32_MIN);
}

TEST_F(SwSdpChannelTest, TwoLegsOfOneCallGetDirectMediaEachToldTheOtherFarEnd) {
  Port(16);
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CREATE_REQ, 5);
  ASSERT_TRUE(Nth(KER_MESS_ENUM_CP_CPM_TRANSACTION_CREATE_CONF, 1, cp, KER_MESS_GROUP_CP));
  // Leg A brings the caller's offer (its far end at 4000); leg B lets the switch offer from it.
  KerMess* a = Alloc(10, SW_SDP_CHANNEL_TYPE_RECV_OFFER, PeerSdp(4000), 1);
  ASSERT_TRUE(a);
  ASSERT_EQ(Cause(a), 0);
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CR_ATTACH_REQ, 5, 10);
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CR_ATTACH_REQ, 5, 11);
  ASSERT_TRUE(Nth(KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND, 1, cp, KER_MESS_GROUP_CP));
  KerMess* b = Alloc(11, SW_SDP_CHANNEL_TYPE_SEND_OFFER, "", 2);
  ASSERT_TRUE(b);
  ASSERT_EQ(Cause(b), 0);
  EXPECT_EQ(SelectType(b), SW_SDP_CHANNEL_TYPE_SEND_OFFER);
  std::string offer = SessionText(b, SW_IE_CHANNEL_INFO);
  EXPECT_NE(offer.find("PCMU/8000"), std::string::npos) << offer;
  int32_t idA = OwnId(a), idB = OwnId(b);

  Connect(idA, idB);
  ASSERT_TRUE(Nth(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, 2, client, KER_MESS_GROUP_SW_CONTROL));
  // The callee answers PCMU from 6000: B checks the answer, A is told its new far end.
  Send(Request(KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ, 11, SW_SDP_CHANNEL_TYPE_RECV_ANSWER,
               PeerSdp(6000, "0", "a=rtpmap:0 PCMU/8000\r\n"), idB));
  KerMess* checked = Nth(KER_MESS_ENUM_SW_CHECK_CHANNEL_CONF, 1, client);
  ASSERT_TRUE(checked);
  EXPECT_EQ(Cause(checked), 0);
  ASSERT_TRUE(Eventually([&] {
    for (KerMess* m : client.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND))
      if (OwnId(m) == idA && SessionText(m, SW_IE_CHANNEL_INFO).find("m=audio 6000 ") != std::string::npos)
        return true;
    return false;
  })) << "leg A's answer names the callee";
  KerMess* ind = client.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND).back();
  std::string answer = SessionText(ind, SW_IE_CHANNEL_INFO);
  EXPECT_EQ(SelectType(ind), SW_SDP_CHANNEL_TYPE_SEND_ANSWER);
  EXPECT_NE(answer.find("a=rtpmap:0 PCMU/8000"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("PCMA"), std::string::npos) << "one committed codec: " << answer;
  // B reports its media (no description: its peer has our offer already).
  ASSERT_TRUE(Nth(KER_MESS_ENUM_SW_CHANNEL_MEDIA_INFO_IND, 1, client));

  // Leg A goes: call processing gets its session record, PCMU between the caller and the callee.
  // (A record of what leg A had committed before the callee answered may come first.)
  Send(Request(KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, 10, 0, "", idA));
  ASSERT_TRUE(Nth(KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, 1, client));
  SW_S_MEDIA_SESSION_INFO last{};
  ASSERT_TRUE(Eventually([&] {
    std::vector<KerMess*> infos = cp.Of(KER_MESS_GROUP_CP, 87);
    if (infos.empty()) return false;
    void* container = KerMessFindIe(infos.back(), 950);
    auto* rec =
        container ? static_cast<SW_S_MEDIA_SESSION_INFO*>(KerIeFindChild(container, SW_IE_MEDIA_SESSION_INFO))
                  : nullptr;
    if (!rec || rec->Codec != SDP_E_RTP_CODEC_PCMU) return false;
    last = *rec;
    return true;
  }));
  EXPECT_STREQ(last.PeerAddr, "127.0.0.1:4000");
  EXPECT_EQ(last.Type, SW_MEDIA_AUDIO);
  EXPECT_EQ(last.Protocol, SDP_E_PROTOCOL_RTP_AVP);
}

// A caller whose call runs on a committed path to the other leg holds it: the answer to its
// sendonly offer is recvonly, not the path's sendrecv, and keeps the direct-media port.
TEST_F(SwSdpChannelTest, AHoldOfferOnACommittedPathIsAnsweredRecvonly) {
  Port(16);
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CREATE_REQ, 5);
  ASSERT_TRUE(Nth(KER_MESS_ENUM_CP_CPM_TRANSACTION_CREATE_CONF, 1, cp, KER_MESS_GROUP_CP));
  KerMess* a = Alloc(10, SW_SDP_CHANNEL_TYPE_RECV_OFFER, PeerSdp(4000), 1);
  ASSERT_TRUE(a);
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CR_ATTACH_REQ, 5, 10);
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CR_ATTACH_REQ, 5, 11);
  ASSERT_TRUE(Nth(KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND, 1, cp, KER_MESS_GROUP_CP));
  KerMess* b = Alloc(11, SW_SDP_CHANNEL_TYPE_SEND_OFFER, "", 2);
  ASSERT_TRUE(b);
  int32_t idA = OwnId(a), idB = OwnId(b);
  Connect(idA, idB);
  ASSERT_TRUE(Nth(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, 2, client, KER_MESS_GROUP_SW_CONTROL));
  Send(Request(KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ, 11, SW_SDP_CHANNEL_TYPE_RECV_ANSWER,
               PeerSdp(6000, "0", "a=rtpmap:0 PCMU/8000\r\n"), idB));
  ASSERT_TRUE(Nth(KER_MESS_ENUM_SW_CHECK_CHANNEL_CONF, 1, client));
  ASSERT_TRUE(Eventually([&] {
    for (KerMess* m : client.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND))
      if (OwnId(m) == idA && SessionText(m, SW_IE_CHANNEL_INFO).find("m=audio 6000 ") != std::string::npos)
        return true;
    return false;
  })) << "leg A runs on the path to the callee";
  const std::string attrs =
      "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
  Send(Request(KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ, 10, SW_SDP_CHANNEL_TYPE_RECV_OFFER,
               PeerSdp(4000, "0 8 101", attrs + "a=sendonly\r\n"), idA));
  KerMess* held = Nth(KER_MESS_ENUM_SW_REALLOC_CHANNEL_CONF, 1, client);
  ASSERT_TRUE(held);
  EXPECT_EQ(Cause(held), 0);
  std::string answer = SessionText(held, SW_IE_CHANNEL_INFO);
  EXPECT_NE(answer.find("a=recvonly"), std::string::npos) << answer;
  // The held stream keeps its port: still the callee's address (port 0 would refuse the stream).
  EXPECT_NE(answer.find("m=audio 6000 "), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=rtpmap:0 PCMU/8000"), std::string::npos) << answer;
}

TEST_F(SwSdpChannelTest, ReallocationsAnswerWithDescriptionsOneVersionApartAndHandoverAsAnOffer) {
  Port(27);
  KerMess* a = Alloc(10, SW_SDP_CHANNEL_TYPE_RECV_OFFER, PeerSdp(4000), 1);
  ASSERT_TRUE(a);
  ASSERT_EQ(Cause(a), 0);
  int32_t id = OwnId(a);
  uint64_t v0 = VersionOf(SessionText(a, SW_IE_CHANNEL_SESSION_INFO));
  Send(Request(KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ, 10, SW_SDP_CHANNEL_TYPE_RECV_OFFER, PeerSdp(4100), id));
  Send(Request(KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ, 10, SW_SDP_CHANNEL_TYPE_RECV_HANDOVER_OFFER,
               PeerSdp(4200, "8", "a=rtpmap:8 PCMA/8000\r\n"), id));
  // Not an offer: refused, the active state kept.
  Send(Request(KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ, 10, SW_SDP_CHANNEL_TYPE_RECV_ANSWER, PeerSdp(4300), id));
  KerMess* r1 = Nth(KER_MESS_ENUM_SW_REALLOC_CHANNEL_CONF, 1, client);
  KerMess* r2 = Nth(KER_MESS_ENUM_SW_REALLOC_CHANNEL_CONF, 2, client);
  KerMess* r3 = Nth(KER_MESS_ENUM_SW_REALLOC_CHANNEL_CONF, 3, client);
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(Cause(r1), 0);
  EXPECT_EQ(Cause(r2), 0);
  EXPECT_EQ(Cause(r3), 9);
  std::string d1 = SessionText(r1, SW_IE_CHANNEL_SESSION_INFO),
              d2 = SessionText(r2, SW_IE_CHANNEL_SESSION_INFO);
  EXPECT_EQ(VersionOf(d1), v0 + 1) << d1;
  EXPECT_EQ(VersionOf(d2), v0 + 2) << d2;
  // The handover offer was answered like any offer: PCMA alone, on the port the channel kept.
  EXPECT_NE(d2.find("a=rtpmap:8 PCMA/8000"), std::string::npos) << d2;
  EXPECT_EQ(d2.find("PCMU"), std::string::npos) << d2;
  EXPECT_NE(d1.find(SwSdpAudioLine(2)), std::string::npos) << d1;
  EXPECT_NE(d2.find(SwSdpAudioLine(2)), std::string::npos) << d2;
}

TEST_F(SwSdpChannelTest, AnswersANonOfferingChannelCannotUseFailItsAudioOnTheFourth) {
  Port(27);
  KerMess* a = Alloc(10, SW_SDP_CHANNEL_TYPE_RECV_OFFER, PeerSdp(4000), 1);
  ASSERT_TRUE(a);
  ASSERT_EQ(Cause(a), 0);
  int32_t id = OwnId(a);
  auto unusable = [&] {
    Send(Request(KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_CONF, 10, SW_SDP_CHANNEL_TYPE_RECV_ANSWER,
                 PeerSdp(0, "0", "a=rtpmap:0 PCMU/8000\r\n"), id));
  };
  for (int i = 0; i < 3; ++i) unusable();
  // A check (refused: the channel made no offer) passes after the three: each was ignored.
  Send(Request(KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ, 10, SW_SDP_CHANNEL_TYPE_RECV_ANSWER, PeerSdp(4000), id));
  KerMess* c = Nth(KER_MESS_ENUM_SW_CHECK_CHANNEL_CONF, 1, client);
  ASSERT_TRUE(c);
  EXPECT_EQ(Cause(c), 9);
  EXPECT_EQ(client.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_ERROR_IND), 0u);
  unusable();
  KerMess* err = Nth(KER_MESS_ENUM_SW_CHANNEL_MEDIA_ERROR_IND, 1, client);
  ASSERT_TRUE(err);
  EXPECT_EQ(OwnId(err), id);
}

// The first SDP_IE_RTP_SECURITY_KEY inside the fields from data (len bytes), walking into every
// field that parses as nested fields.
const uint8_t* FindKey(const uint8_t* data, uint32_t len, uint32_t* keyLen, int depth = 0) {
  uint32_t off = 0;
  while (off + 8 <= len && depth < 8) {
    int32_t id, n;
    memcpy(&id, data + off, 4);
    memcpy(&n, data + off + 4, 4);
    if (n < 0 || uint64_t(n) > len - off - 8) return nullptr;
    if (id == SDP_IE_RTP_SECURITY_KEY) {
      *keyLen = uint32_t(n);
      return data + off + 8;
    }
    if (const uint8_t* k = FindKey(data + off + 8, uint32_t(n), keyLen, depth + 1)) return k;
    off += 8 + ((uint32_t(n) + 7) & ~7u);
  }
  return nullptr;
}

TEST_F(SwSdpChannelTest, TheAnswerOfATerminatedSrtpOfferCarriesOurOwnKeyAndTheTraceMasksIt) {
  Port(27);
  const std::string offer =
      SwSdpOffer("m=audio 4000 RTP/SAVP 0",
                 "a=rtpmap:0 PCMU/8000\r\n"
                 "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj\r\n"
                 "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n");
  Send(Request(KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 10, SW_SDP_CHANNEL_TYPE_RECV_OFFER, offer, -1,
               SW_SDP_SECURITY_MODE_DEMAND));
  KerMess* a = Nth(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 1, client);
  ASSERT_TRUE(a);
  ASSERT_EQ(Cause(a), 0);
  // The switch's own SP channel on the other side: the SDP channel terminates the media.
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
  int32_t cr = 11, addr = SW_PORT_BUILTIN_SP;
  KerMessAddIe(&m, &cr, CP_IE_CR, 4);
  KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
  SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_BASIC, 16);
  Send(m);
  KerMess* sp = Nth(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 2, client);
  ASSERT_TRUE(sp);
  Connect(OwnId(a), OwnId(sp));
  KerMess* ind = Nth(KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND, 1, client);
  ASSERT_TRUE(ind);
  std::string answer = SessionText(ind, SW_IE_CHANNEL_INFO);
  std::smatch key;
  ASSERT_TRUE(std::regex_search(
      answer, key, std::regex("a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:([A-Za-z0-9+/=]{40})\r\n")))
      << answer;
  EXPECT_EQ(answer.find("a=crypto:1"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"), std::string::npos)
      << "the peer's own key";
  uint32_t keyLen = 0;
  const uint8_t* raw = FindKey(reinterpret_cast<const uint8_t*>(ind + 1), ind->Len, &keyLen);
  ASSERT_NE(raw, nullptr);
  std::string secret(reinterpret_cast<const char*>(raw), keyLen);

  // Traced, the indication keeps its fields and loses the key.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("swsdp_trace_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  KerTraceSettings settings;
  settings.TraceIdsPath = (dir / "TraceIds.txt").string();
  KerTraceConfigure(settings);
  KerTraceInit();
  KerTraceIdsApply("Head:DisableAll MESSAGE", nullptr);
  KerTraceReaderDesc desc;
  desc.Cache = KerTraceGlobalCache();
  desc.StartAtEnd = 1;
  KerTraceReader* reader = KerTraceReaderCreate(&desc);
  KerTraceMess(KER_TRACE_MESSAGE, ind, 0);
  KerTraceRec* rec = nullptr;
  for (int i = 0; i < 400 && !rec; ++i) {
    rec = KerTraceReaderNext(reader, nullptr, nullptr);
    if (!rec) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(rec, nullptr);
  std::string traced(reinterpret_cast<char*>(KerTraceRecData(rec)), rec->Head.Len);
  EXPECT_EQ(traced.size(), 20u + ind->Len);
  EXPECT_EQ(traced.find(secret), std::string::npos) << "the key is in the trace";
  EXPECT_NE(traced.find(std::string(keyLen, '*')), std::string::npos);
  KerTraceRecRelease(rec);
  KerTraceReaderDestroy(reader);
  KerTraceStop();
  std::filesystem::remove_all(dir);
}

TEST_F(SwSdpChannelTest, DamagedOffersThroughTheThreadGetACauseOrAnAnswerAndLeaveNoPairTaken) {
  Port(27);
  const std::string base =
      PeerSdp(4000, "0 8 96 101",
              "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:96 L16/16000/2\r\n"
              "a=rtpmap:101 telephone-event/8000\r\na=sendonly\r\na=rtcp:4001 IN IP4 127.0.0.1\r\n"
              "m=video 4002 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n");
  // SW_SDP_FUZZ_RUNS sets the count here too (a tenth of it: each run is a round trip).
  const char* runsText = getenv("SW_SDP_FUZZ_RUNS");
  const long runs = runsText ? std::max(1L, atol(runsText) / 10) : 200;
  uint32_t seed = 777;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  const char alphabet[] = "0123456789 :/=-\r\nabcmRTPAVS";
  auto damaged = [&] {
    std::string t = base;
    for (int n = int(next() % 6); n >= 0; --n)
      t[next() % t.size()] = alphabet[next() % (sizeof alphabet - 1)];
    KerMess* parsed = SwSdpLegParse(t, nullptr);
    if (!parsed) return base;
    KerMessRelease(parsed);
    return t;
  };
  size_t allocs = 0, reallocs = 0, frees = 0;
  for (long i = 0; i < runs; ++i) {
    KerMess* a = Alloc(int32_t(1000 + i), SW_SDP_CHANNEL_TYPE_RECV_OFFER, damaged(), ++allocs);
    ASSERT_TRUE(a);
    int32_t cause = Cause(a);
    ASSERT_TRUE(cause == 0 || cause == 9 || cause == 10 || cause == 12) << cause;
    if (cause) continue;
    int32_t id = OwnId(a);
    Send(Request(KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ, int32_t(1000 + i), SW_SDP_CHANNEL_TYPE_RECV_OFFER,
                 damaged(), id));
    KerMess* r = Nth(KER_MESS_ENUM_SW_REALLOC_CHANNEL_CONF, ++reallocs, client);
    ASSERT_TRUE(r);
    Send(Request(KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, int32_t(1000 + i), 0, "", id));
    ASSERT_TRUE(Nth(KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, ++frees, client));
  }
  // Every pair is back: five transcoded channels get one each, a sixth none.
  for (int i = 0; i < 6; ++i) {
    KerMess* a = Alloc(int32_t(5000 + i), SW_SDP_CHANNEL_TYPE_RECV_OFFER, PeerSdp(4000), ++allocs);
    ASSERT_TRUE(a);
    EXPECT_EQ(Cause(a) == 0, i < 5) << "channel " << i << " cause " << Cause(a);
  }
}

// A medium class that counts the groups it is asked to make and release.
std::atomic<int> g_videoGroupsMade{0}, g_videoGroupsReleased{0};
const SwSdpMediumClass kCountingVideo = [] {
  SwSdpMediumClass c{};
  c.GroupSize = 64;
  c.Init = [](void*, SwSdpMedium*, SwChannel*) { ++g_videoGroupsMade; };
  c.Release = [](void*) { ++g_videoGroupsReleased; };
  return c;
}();

// Held calls are audio: a channel makes the group of its video medium only once video takes part
// in its negotiation, and releases every group it made when it goes.
TEST_F(SwSdpChannelTest, AVideoGroupIsMadeOnlyForAChannelWhoseOfferHasVideo) {
  SwSdpChannelSetMediumClass(SW_MEDIA_VIDEO, &kCountingVideo);
  g_videoGroupsMade = g_videoGroupsReleased = 0;
  Port(27);
  KerMess* audio = Alloc(10, SW_SDP_CHANNEL_TYPE_RECV_OFFER, PeerSdp(4000), 1);
  ASSERT_TRUE(audio);
  ASSERT_EQ(Cause(audio), 0);
  EXPECT_EQ(g_videoGroupsMade.load(), 0) << "an audio call makes no video group";
  KerMess* video = Alloc(11, SW_SDP_CHANNEL_TYPE_RECV_OFFER,
                         PeerSdp(4010, "0 8 101",
                                 "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                                 "a=rtpmap:101 telephone-event/8000\r\n"
                                 "m=video 4012 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n"),
                         2);
  ASSERT_TRUE(video);
  ASSERT_EQ(Cause(video), 0);
  EXPECT_EQ(g_videoGroupsMade.load(), 1) << "the offer with video makes its group";
  Send(Request(KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, 10, 0, "", OwnId(audio)));
  Send(Request(KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, 11, 0, "", OwnId(video)));
  ASSERT_TRUE(Nth(KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, 2, client));
  EXPECT_EQ(g_videoGroupsReleased.load(), 1);
  SwSdpChannelSetMediumClass(SW_MEDIA_VIDEO, nullptr);
}

}  // namespace
