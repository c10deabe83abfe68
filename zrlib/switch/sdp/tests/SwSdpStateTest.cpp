// The SDP state of a leg: RTP port pairs from the interface's pool (order, exhaustion, a pair
// released twice, many calls with renegotiations), the offered addresses by the interface's public
// address mode, the UDP flags of the sockets, and the select values every channel gets.
#include <set>

#include "zrlib/sip/sdp/SdpSession.h"
#include "zrlib/switch/sdp/tests/SwSdpFixture.h"

namespace {

// Checks what a leg's SDP state holds after it answers a PCMU offer: the port pair it took, the
// addresses its answer shows and the flags its sockets get. Apart from the test that works on the
// pool directly, the tests make a port, initialise a leg with it, let the leg answer, read the
// state or the generated text, and release the leg. Legs on one port draw from the same pool, so a
// pair that is not given back shows up as a wrong free count or a failed answer.
const char* kPcmuMedia = "m=audio 4000 RTP/AVP 0";
const char* kPcmuAttrs = "a=rtpmap:0 PCMU/8000\r\n";

class SwSdpStateTest : public SwSdpTest {
 protected:
  // Answers a PCMU offer on a fresh leg; the leg's RTP port, or -1 with *cause set.
  int32_t Answer(SwSdpLeg* leg, int32_t* cause = nullptr, const char* local = "127.0.0.1") {
    SwSdpLegInit(leg, &ctx, port);
    SW_S_CHANNEL_SELECT_SDP select =
        SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
    NET_S_IP_ADDR addr = SwSdpIp(local);
    int32_t c = SwSdpLegAnswer(leg, &select, SwSdpOffer(kPcmuMedia, kPcmuAttrs), &addr, nullptr);
    if (cause) *cause = c;
    // RtpPort is read only after a successful answer; a failure is reported as -1, which no port
    // can equal.
    return c == 0 ? leg->Media[SW_MEDIA_AUDIO].Active.RtpPort : -1;
  }
  SwSdpInterface* Itf(const char* ip) {
    NET_S_IP_ADDR a = SwSdpIp(ip);
    return SwSdpPortInterfaceFind(SwSdpPortOf(port), &a);
  }
  static std::string Line(const std::string& text, const std::string& start) {
    // Searching for the line break together with the start rules out a match in the middle of a
    // line; it also means that the very first line of the text is never found.
    size_t at = text.find("\n" + start);
    if (at == std::string::npos) return "";
    size_t end = text.find_first_of("\r\n", at + 1);
    // For v=0, CR, LF, c=IN, CR, LF the break is at 4 and the end at 9, so 9 - 4 - 1 = 4
    // characters from position 5 give c=IN.
    return text.substr(at + 1, end - at - 1);
  }
};

TEST_F(SwSdpStateTest, TranscodedLegsTakePairsInPoolOrderAndASixthFindsNone) {
  MakePort();
  SwSdpLeg legs[6];
  std::vector<int32_t> ports;
  for (int i = 0; i < 5; ++i) ports.push_back(Answer(&legs[i]));
  // The pool hands out offset 2 first and offset 0 last, so five answers use it up and the sixth
  // leg has nothing to take.
  EXPECT_EQ(ports, (std::vector<int32_t>{SwSdpRtpPort(2), SwSdpRtpPort(4), SwSdpRtpPort(6), SwSdpRtpPort(8),
                                         SwSdpRtpPort(0)}));
  int32_t cause = 0;
  EXPECT_EQ(Answer(&legs[5], &cause), -1);
  EXPECT_EQ(cause, SW_SDP_CAUSE_DESTINATION_DISABLED);
  EXPECT_EQ(legs[5].Media[SW_MEDIA_AUDIO].Active.Result, SW_RESULT_MEDIA_NO_INTERSECTION);
  // The RTCP port follows the RTP port; the answer offers the pair.
  EXPECT_NE(SwSdpLegText(&legs[1], true).find(SwSdpAudioLine(4)), std::string::npos);
  // The refused sixth leg is released like the others and must not add a pair of its own, or the
  // count would pass 5.
  for (SwSdpLeg& l : legs) SwSdpLegRelease(&l);
  EXPECT_EQ(Itf("127.0.0.1")->Pool.Free, 5u);
}

TEST_F(SwSdpStateTest, APairReleasedTwiceIsQueuedOnceSoNoTwoCallsShareIt) {
  MakePort();
  SwSdpPool* pool = &Itf("127.0.0.1")->Pool;
  int32_t a = SwSdpPoolAlloc(pool), b = SwSdpPoolAlloc(pool);
  // If the second release queued the pair again, the loop below would draw it twice and the insert
  // would fail.
  SwSdpPoolFree(pool, a);
  SwSdpPoolFree(pool, a);  // renegotiation, then teardown
  SwSdpPoolFree(pool, b);
  std::set<int32_t> out;
  // Draws until the pool reports itself empty with -1; the count afterwards shows that no pair was
  // lost either.
  for (int32_t v; (v = SwSdpPoolAlloc(pool)) != -1;)
    EXPECT_TRUE(out.insert(v).second) << "pair " << v << " twice";
  EXPECT_EQ(out.size(), 5u);
}

TEST_F(SwSdpStateTest, AThousandCallsWithRenegotiationsLeaveEveryPairFreeOnce) {
  MakePort();
  // Five pairs serve a thousand calls, so a leak of one pair per call would already fail the sixth
  // answer.
  for (int call = 0; call < 1000; ++call) {
    SwSdpLeg leg;
    ASSERT_GT(Answer(&leg), 0) << call;
    // A renegotiation keeps the ports: the pending state takes the active one's pairs and back.
    SwSdpStateNew(&leg.Pending);
    // The duty to give the pair back moves along with the address, so only one of the two states
    // releases it.
    SwSdpStateTakeAddress(&leg.Pending, &leg.Active);
    EXPECT_FALSE(leg.Media[SW_MEDIA_AUDIO].Active.PortAllocated);
    // Calls 0, 3, 6 up to 999, 334 in all, move the pair back to Active; in the others Pending
    // still holds it when the leg is released, so both ways of giving it back are used.
    if (call % 3 == 0) {
      SwSdpStateTakeAddress(&leg.Active, &leg.Pending);
      SwSdpStreamRelease(&leg.Media[SW_MEDIA_AUDIO].Active);  // released early, then again at the end
    }
    SwSdpLegRelease(&leg);
  }
  SwSdpPool* pool = &Itf("127.0.0.1")->Pool;
  EXPECT_EQ(pool->Free, 5u);
  std::set<int32_t> out;
  for (int32_t v; (v = SwSdpPoolAlloc(pool)) != -1;) EXPECT_TRUE(out.insert(v).second);
  EXPECT_EQ(out.size(), 5u);
}

TEST_F(SwSdpStateTest, OfferedAddressesFollowThePublicAddressModeOfTheInterface) {
  struct Case {
    const char* Name;
    const char* Local;
    int32_t Mode;
    const char* Conn;  // the c= line of the answer
    const char* Orig;  // the end of its o= line
    bool Inquiry;      // STUN_INQUIRY on the sockets
  } cases[] = {
      {"none", "127.0.0.1", NET_PUBLIC_ADDR_NONE, "c=IN IP4 127.0.0.1", "IN IP4 127.0.0.1", false},
      {"fixed", "127.0.0.1", NET_PUBLIC_ADDR_FIXED, "c=IN IP4 198.51.100.9", "IN IP4 198.51.100.9", false},
      {"stun", "127.0.0.1", NET_PUBLIC_ADDR_STUN, "c=IN IP4 203.0.113.7", "IN IP4 203.0.113.7", true},
      {"stun v4 only, IPv4", "127.0.0.1", NET_PUBLIC_ADDR_STUN_V4_ONLY, "c=IN IP4 203.0.113.7",
       "IN IP4 203.0.113.7", true},
      {"stun v4 only, IPv6", "::1", NET_PUBLIC_ADDR_STUN_V4_ONLY, "c=IN IP6 ::1", "IN IP6 ::1", false},
  };
  for (const Case& c : cases) {
    SW2_S_SDP_PORT_ITF_INFO itf = SwSdpLegInterface(c.Local, SwSdpRtpPort(0), SwSdpRtpPort(9));
    itf.AddrMode = c.Mode;
    // Set in every case, though only the fixed mode may show it in the answer.
    itf.NatIpAddr = SwSdpIp("198.51.100.9");
    MakePort(27, {0, 1}, kSwSdpProfile, itf);
    SwSdpLeg leg;
    SwSdpLegInit(&leg, &ctx, port);
    SW_S_CHANNEL_SELECT_SDP select =
        SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
    NET_S_IP_ADDR local = SwSdpIp(c.Local);
    ASSERT_EQ(SwSdpLegAnswer(&leg, &select, SwSdpOffer(kPcmuMedia, kPcmuAttrs), &local, nullptr), 0)
        << c.Name;
    // What the sockets' STUN inquiry found (the mapped ports + 10000); ignored without inquiry.
    NET_S_TCPUDP_ADDR rtp{30002, SwSdpIp("203.0.113.7")}, rtcp{30003, SwSdpIp("203.0.113.7")};
    SwMediaPublicAddress(&leg.Media[SW_MEDIA_AUDIO], &rtp, &rtcp);
    std::string text = SwSdpLegText(&leg, true);
    EXPECT_EQ(Line(text, "c="), c.Conn) << c.Name;
    EXPECT_NE(Line(text, "o=").find(c.Orig), std::string::npos) << c.Name << ": " << Line(text, "o=");
    std::string m = Line(text, "m=");
    // The 14 characters are the length of "m=audio 30002 ", the trailing blank included. The IPv6
    // case has a STUN mode but no inquiry, so it must keep its own port at offset 2.
    EXPECT_EQ(m.substr(0, 14),
              c.Mode >= NET_PUBLIC_ADDR_STUN && c.Inquiry ? std::string("m=audio 30002 ") : SwSdpAudioLine(2))
        << c.Name;
    EXPECT_EQ((leg.Active.UdpFlags & SW_SDP_UDP_STUN_INQUIRY) != 0, c.Inquiry) << c.Name;
    SwSdpLegRelease(&leg);
  }
}

TEST_F(SwSdpStateTest, SocketsLatchOnlyWhereThePortAsksAndEveryChannelExcludesNackPli) {
  // Among the port flags 27 is 11 + 16 and 59 is 43 + 16: without that 16 no socket flag is
  // expected, even in 43, which has the 32 that sets 59 apart from 27.
  struct Case {
    const char* Name;
    int32_t PortFlags;
    uint32_t ChannelFlags;
    uint32_t Udp;
  } cases[] = {
      {"no symmetric sending", 11, 0, 0},
      {"symmetric sending (27) follows the latest source", 27, 0,
       SW_SDP_UDP_STUN_RESPONSE | SW_SDP_UDP_SENDTO_SYMMETRICAL},
      {"restricted (59) latches", 59, 0,
       SW_SDP_UDP_STUN_RESPONSE | SW_SDP_UDP_SENDTO_SYMMETRICAL | SW_SDP_UDP_SENDTO_SYMMETRICAL_RESTRICT},
      {"restriction without symmetric sending (43)", 43, 0, 0},
      {"exclusive", 27, SW_SDP_CHANNEL_FLAG_SYMM_SEND_EXCLUSIVE,
       SW_SDP_UDP_STUN_RESPONSE | SW_SDP_UDP_SENDTO_SYMMETRICAL | SW_SDP_UDP_SENDTO_SYMMETRICAL_ONLY},
      {"exclusive and restricted", 59, SW_SDP_CHANNEL_FLAG_SYMM_SEND_EXCLUSIVE,
       SW_SDP_UDP_STUN_RESPONSE | SW_SDP_UDP_SENDTO_SYMMETRICAL | SW_SDP_UDP_SENDTO_SYMMETRICAL_RESTRICT |
           SW_SDP_UDP_SENDTO_SYMMETRICAL_ONLY},
  };
  for (const Case& c : cases) {
    MakePort(c.PortFlags);
    SwSdpLeg leg;
    SwSdpLegInit(&leg, &ctx, port);
    SW_S_CHANNEL_SELECT_SDP select =
        SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, c.ChannelFlags, SW_SDP_SECURITY_MODE_ENABLE);
    NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
    ASSERT_EQ(SwSdpLegAnswer(&leg, &select, SwSdpOffer(kPcmuMedia, kPcmuAttrs), &local, nullptr), 0)
        << c.Name;
    EXPECT_EQ(leg.Active.UdpFlags, c.Udp) << c.Name;
    EXPECT_TRUE(leg.Active.Flags & SW_SDP_CHANNEL_FLAG_AVPF_EXCLUDE_NACK_PLI) << c.Name;
    // The RTP socket's request: our address and port, the peer's, our flags without RECVFROM_ADDR.
    KerMess* req = nullptr;
    SwSdpStream* r = &leg.Media[SW_MEDIA_AUDIO].Active;
    for (bool rtcp : {false, true}) {
      CDRI3_S_NET_UDP_CONFIG* u = SwSdpStreamUdpRequest(r, &req, rtcp);
      EXPECT_EQ(int(u->BindAddr.Port), SwSdpRtpPort(rtcp ? 3 : 2)) << c.Name;
      // The offer's m= line names port 4000; the RTCP socket connects one above it.
      EXPECT_EQ(u->ConnectAddr.Port, rtcp ? 4001u : 4000u) << c.Name;
      EXPECT_EQ(NetAddrCompare(&u->ConnectAddr.Ip, &local), 0) << c.Name;
      // The mask ignores unrelated flags: the bits of c.Udp must all be there and RECVFROM_ADDR
      // must not.
      EXPECT_EQ(u->Flags & (c.Udp | SW_SDP_UDP_RECVFROM_ADDR), c.Udp) << c.Name;
      // The slot is emptied here so that the RTCP round does not start from a released message.
      KerMessRelease(req);
      req = nullptr;
    }
    SwSdpLegRelease(&leg);
  }
}

TEST_F(SwSdpStateTest, AnOfferOnHoldMarksThePeerHeld) {
  MakePort();
  SwSdpLeg leg;
  SwSdpLegInit(&leg, &ctx, port);
  SW_S_CHANNEL_SELECT_SDP select =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  ASSERT_EQ(SwSdpLegAnswer(&leg, &select, SwSdpOffer(kPcmuMedia, std::string(kPcmuAttrs) + "a=sendonly\r\n"),
                           &local, nullptr),
            0);
  EXPECT_TRUE(leg.Active.PeerHeld);
  // The direction is mirrored: the peer only sends, so this side only receives.
  EXPECT_EQ(leg.Media[SW_MEDIA_AUDIO].Active.Mode, SDP_E_MODE_RECVONLY);
  EXPECT_NE(SwSdpLegText(&leg, false).find("a=recvonly"), std::string::npos);
  // A held peer gets no media path decided until it takes the call back.
  EXPECT_EQ(leg.Media[SW_MEDIA_AUDIO].Result, SW_RESULT_OK_BUT_HELD);
  SwSdpLegRelease(&leg);
}

}  // namespace
