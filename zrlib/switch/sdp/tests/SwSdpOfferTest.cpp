// Offer and answer of an SDP leg against the port's profile (PCMA, PCMU, L16, opus,
// telephone-event): received offers answered and compared with the files in tests/golden (the
// negotiated codec list and the answer sent), protocol choice by SRTP mode and AVPF support, and
// the peer's answer to our offer. SW_SDP_GOLDEN_UPDATE=1 rewrites the files.
#include <algorithm>
#include <cstdlib>

#include "zrlib/sip/sdp/SdpCrypto.h"
#include "zrlib/switch/sdp/SwSdpCrypto.h"
#include "zrlib/switch/sdp/SwSdpOffer.h"
#include "zrlib/switch/sdp/tests/SwSdpFixture.h"

namespace {

// Drives SDP legs through offer and answer, mostly from tables of cases, and checks the cause
// returned, the text produced, the committed crypto line and the ports left in the pool. On the
// answering side a received offer goes into a fresh leg, and the leg's negotiated and sent texts
// are read back before it is released. On the offering side the leg first makes its own offer from
// the port's profile, and the peer's answer is then applied to the whole leg or directly to its
// audio medium. A leg needs a port before it is initialised, and its release has to come after the
// last look at its state. The key generator is shared beyond a single leg, so the test that
// replaces it must also reset it.
struct AnswerCase {
  const char* Name;
  const char* MediaLine;
  const char* Attributes;
  uint32_t Flags;
  int32_t SrtpMode;
  int32_t Cause;
};

// Name doubles as part of the golden file's name, so renaming a row also means renaming its file.
// Two tests take the row "srtp-two-tags" by its index 7, so new rows belong after it, or those
// indexes must change too.
const AnswerCase kAnswers[] = {
    {"pcma-only", "m=audio 4000 RTP/AVP 8", "a=rtpmap:8 PCMA/8000\r\n", 0, SW_SDP_SECURITY_MODE_ENABLE, 0},
    {"pcmu-pcma-te", "m=audio 4000 RTP/AVP 0 8 101",
     "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 "
     "0-15\r\n",
     0, SW_SDP_SECURITY_MODE_ENABLE, 0},
    {"l16-rates", "m=audio 4000 RTP/AVP 96 97 98",
     "a=rtpmap:96 L16/48000/2\r\na=rtpmap:97 L16/16000\r\na=rtpmap:98 L16/44100\r\n", 0,
     SW_SDP_SECURITY_MODE_ENABLE, 0},
    {"l16-rates-b", "m=audio 4000 RTP/AVP 96 97 98",
     "a=rtpmap:96 L16/16000/2\r\na=rtpmap:97 L16/8000\r\na=rtpmap:98 L16/44100\r\n", 0,
     SW_SDP_SECURITY_MODE_ENABLE, 0},
    {"unknown-codec", "m=audio 4000 RTP/AVP 99", "a=rtpmap:99 X-NOTHING/8000\r\n", 0,
     SW_SDP_SECURITY_MODE_ENABLE, SW_SDP_CAUSE_DESTINATION_DISABLED},
    {"savpf-without-avpf", "m=audio 4000 RTP/SAVPF 0",
     "a=rtpmap:0 PCMU/8000\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 "
     "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n",
     0, SW_SDP_SECURITY_MODE_ENABLE, 0},
    {"avp-under-demand", "m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n", 0, SW_SDP_SECURITY_MODE_DEMAND,
     SW_SDP_CAUSE_DESTINATION_DISABLED},
    {"srtp-two-tags", "m=audio 4000 RTP/SAVP 0",
     "a=rtpmap:0 PCMU/8000\r\n"
     "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj\r\n"
     "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n",
     0, SW_SDP_SECURITY_MODE_DEMAND, 0},
    {"opus", "m=audio 4000 RTP/AVP 109 101",
     "a=rtpmap:109 opus/48000/2\r\na=fmtp:109 useinbandfec=1\r\na=rtpmap:101 telephone-event/8000\r\n", 0,
     SW_SDP_SECURITY_MODE_ENABLE, 0},
};

class SwSdpAnswerTest : public SwSdpTest {
 protected:
  // Answers one offer on a new port and returns the cause, the negotiated text and the sent text
  // as one string. SRTP answers carry a key that differs from leg to leg, so the result goes
  // through SwSdpStable before it can be compared with a stored file.
  std::string Run(const AnswerCase& c, int32_t* cause) {
    MakePort();
    SwSdpLeg leg;
    SwSdpLegInit(&leg, &ctx, port);
    SW_S_CHANNEL_SELECT_SDP select = SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, c.Flags, c.SrtpMode);
    NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
    std::string error;
    *cause = SwSdpLegAnswer(&leg, &select, SwSdpOffer(c.MediaLine, c.Attributes), &local, &error);
    // Both texts come from the leg's own state, so they are built before the release below.
    std::string out = "cause " + std::to_string(*cause) + "\n-- negotiated --\n" + SwSdpLegText(&leg, false) +
                      "-- sent --\n" + SwSdpLegText(&leg, true);
    SwSdpLegRelease(&leg);
    return SwSdpStable(out);
  }
};

TEST_F(SwSdpAnswerTest, ReceivedOffersAreAnsweredAsTheGoldenFilesSay) {
  for (const AnswerCase& c : kAnswers) {
    int32_t cause = -1;
    std::string got = Run(c, &cause);
    EXPECT_EQ(cause, c.Cause) << c.Name;
    std::string path = std::string(SW_SDP_GOLDEN_DIR) + "/answer-" + c.Name + ".txt";
    // In update mode the text is written instead of compared, so such a run cannot fail on the
    // text. The cause was already checked against the table above, and that check holds in both
    // modes.
    if (getenv("SW_SDP_GOLDEN_UPDATE")) {
      std::ofstream(path, std::ios::binary) << got;
      continue;
    }
    EXPECT_EQ(got, SwSdpReadFile(path)) << c.Name;
  }
}

TEST_F(SwSdpAnswerTest, TheSentAnswerCarriesTheCommittedTagWithAFreshKeyOfOurOwn) {
  MakePort();
  SwSdpLeg leg;
  SwSdpLegInit(&leg, &ctx, port);
  SW_S_CHANNEL_SELECT_SDP select =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_DEMAND);
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  // This offer lists the suite ending in _32 as tag 1 and the one ending in _80 as tag 2. The
  // checks below expect tag 2, so the leg must not simply take the first line.
  const AnswerCase& c = kAnswers[7];
  ASSERT_EQ(SwSdpLegAnswer(&leg, &select, SwSdpOffer(c.MediaLine, c.Attributes), &local, nullptr), 0);
  std::string sent = SwSdpLegText(&leg, true);
  std::smatch key;
  ASSERT_TRUE(
      std::regex_search(sent, key, std::regex("a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:([A-Za-z0-9+/=]+)")))
      << sent;
  // AES_CM_128 takes a 16-byte master key and a 14-byte salt. These 30 bytes become 30 / 3 * 4 =
  // 40 base64 characters without padding.
  EXPECT_EQ(key[1].str().size(), 40u);
  EXPECT_EQ(sent.find("a=crypto:1"), std::string::npos);
  // Neither of the offer's keys goes back.
  EXPECT_EQ(sent.find("WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"), std::string::npos);
  EXPECT_EQ(sent.find("d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj"), std::string::npos);
  SwSdpMedium* m = &leg.Media[SW_MEDIA_AUDIO];
  EXPECT_EQ(m->Commit.Tag, 2);
  EXPECT_EQ(m->Commit.Suite, SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_80);
  ASSERT_NE(m->Commit.RecvKey, nullptr);
  EXPECT_EQ(SdpSecurityKeyValueLength(m->Commit.RecvKey), 30u);
  // A second leg answering the same offer makes another key.
  SwSdpLeg other;
  // The second leg answers while the first is still held, on the same port and with the same
  // select, so nothing but the generated key should set the two crypto lines apart.
  SwSdpLegInit(&other, &ctx, port);
  ASSERT_EQ(SwSdpLegAnswer(&other, &select, SwSdpOffer(c.MediaLine, c.Attributes), &local, nullptr), 0);
  // Without this check the next one would also pass for an answer that has no crypto line at all.
  EXPECT_NE(SwSdpLegText(&other, true).find("a=crypto:2"), std::string::npos);
  EXPECT_EQ(SwSdpLegText(&other, true).find(key[1].str()), std::string::npos);
  SwSdpLegRelease(&other);
  SwSdpLegRelease(&leg);
}

// Reports failure by returning 0 and leaves the key untouched.
uint32_t FailingGenerator(SDP_S_RTP_SECURITY_KEY*, int32_t, uint32_t) {
  return 0;
}

TEST_F(SwSdpAnswerTest, AKeyGeneratorThatFailsFailsTheMediumInsteadOfSendingAWeakKey) {
  MakePort();
  // The replacement stays in force until the reset at the end of the test. The checks in between
  // are EXPECT, which carry on after a failure; an ASSERT would return early and leave the failing
  // generator in place for later tests.
  SwCryptoSetKeyGenerator(&FailingGenerator);
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  // Answering: the switch's own key for the committed line.
  SwSdpLeg leg;
  SwSdpLegInit(&leg, &ctx, port);
  SW_S_CHANNEL_SELECT_SDP select =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_DEMAND);
  const AnswerCase& c = kAnswers[7];
  EXPECT_EQ(SwSdpLegAnswer(&leg, &select, SwSdpOffer(c.MediaLine, c.Attributes), &local, nullptr),
            SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE);
  // The cause alone would not tell a key failure from other incompatibilities, so the medium's own
  // result is checked as well.
  EXPECT_EQ(leg.Media[SW_MEDIA_AUDIO].Result, SW_RESULT_MEDIA_INVALID_SECURITY);
  EXPECT_EQ(SwSdpLegText(&leg, true).find("a=crypto"), std::string::npos);
  SwSdpLegRelease(&leg);
  // Offering: no line at all, and the offer fails.
  SwSdpLeg offerer;
  SwSdpLegInit(&offerer, &ctx, port);
  SW_S_CHANNEL_SELECT_SDP offer =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_SEND_OFFER, 0, SW_SDP_SECURITY_MODE_DEMAND);
  EXPECT_EQ(SwSdpLegOffer(&offerer, &offer, &local), SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE);
  // When offering, the failure is read from the active stream, whereas the answering half above
  // reads it from the medium.
  EXPECT_EQ(offerer.Media[SW_MEDIA_AUDIO].Active.Result, SW_RESULT_MEDIA_INVALID_SECURITY);
  SwSdpLegRelease(&offerer);
  // Later tests in the same process expect real keys in their offers, so the failing generator
  // must not outlive this test.
  SwCryptoSetKeyGenerator(nullptr);
}

class SwSdpOfferTest : public SwSdpTest {};

TEST_F(SwSdpOfferTest, OurOfferHasOneLinePerSuiteWithFreshKeysAndTheAnswerMustMatchATag) {
  const char* srtpProfile =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=QovPro\r\nt=0 0\r\n"
      "m=audio 0 RTP/SAVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
  const char* key = "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
  // Our offer has tag 1 for the _80 suite and tag 2 for the _32 suite, and an answer has to match
  // both tag and suite. Tag 1 with _32 is therefore refused although _32 was offered under tag 2.
  // A refused answer leaves the committed tag at -1.
  struct Case {
    const char* Name;
    std::string Crypto;
    int32_t Cause;
    int32_t Tag;
  } cases[] = {
      {"offered tag and suite", std::string("a=crypto:1 AES_CM_128_HMAC_SHA1_80 ") + key + "\r\n", 0, 1},
      {"second offered tag", std::string("a=crypto:2 AES_CM_128_HMAC_SHA1_32 ") + key + "\r\n", 0, 2},
      {"unoffered tag", std::string("a=crypto:7 AES_CM_128_HMAC_SHA1_80 ") + key + "\r\n", 9, -1},
      {"offered tag, other suite", std::string("a=crypto:1 AES_CM_128_HMAC_SHA1_32 ") + key + "\r\n", 9, -1},
      {"no line", "", 9, -1},
  };
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  for (const Case& c : cases) {
    // A new port and leg per case keep a commitment made by one answer from showing up in the
    // next.
    MakePort(27, {0, 1}, srtpProfile);
    SwSdpLeg leg;
    SwSdpLegInit(&leg, &ctx, port);
    SW_S_CHANNEL_SELECT_SDP select =
        SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_SEND_OFFER, 0, SW_SDP_SECURITY_MODE_DEMAND);
    ASSERT_EQ(SwSdpLegOffer(&leg, &select, &local), 0) << c.Name;
    std::string offer = SwSdpLegText(&leg, false);
    EXPECT_TRUE(
        std::regex_search(offer, std::regex("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:[A-Za-z0-9+/]{40}")))
        << offer;
    EXPECT_TRUE(
        std::regex_search(offer, std::regex("a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:[A-Za-z0-9+/]{40}")))
        << offer;
    // The profile's media line has port 0. The offer must put a real port of the leg there and
    // keep the profile's protocol and format list.
    EXPECT_NE(offer.find(SwSdpAudioLine(2) + "RTP/SAVP 0 101"), std::string::npos) << offer;
    std::string answer =
        SwSdpOffer("m=audio 4002 RTP/SAVP 0 101",
                   "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n" + c.Crypto);
    std::string error;
    EXPECT_EQ(SwSdpLegApplyAnswer(&leg, answer, &error), c.Cause) << c.Name << " " << error;
    EXPECT_EQ(leg.Media[SW_MEDIA_AUDIO].Commit.Tag, c.Tag) << c.Name;
    if (c.Cause == 0) {
      // After a good answer the sent text must still carry our own line for the chosen tag, with
      // our key and not the peer's.
      std::string sent = SwSdpLegText(&leg, true);
      EXPECT_NE(sent.find("a=crypto:" + std::to_string(c.Tag)), std::string::npos) << sent;
      EXPECT_EQ(sent.find(key), std::string::npos) << "the peer's key went back: " << sent;
    }
    SwSdpLegRelease(&leg);
  }
}

TEST_F(SwSdpOfferTest, ProtocolChoiceBySrtpModeAvpfAndTerminatedRtp) {
  // The protocol choice needs just a state and a stream, so the state is set up without a port and
  // no leg is involved.
  SwSdpState s;
  SwSdpStateInit(&s, &ctx, nullptr);
  SwSdpStream r;
  SwSdpStreamInit(&r, &s, SDP_E_MEDIA_AUDIO, 0, 0);
  // The first four are compared directly with the stream's Protocol, so they have to keep its
  // numbering. FAIL is this test's own mark for a call that returned 0.
  enum : int32_t { AVP = 0, AVPF = 1, SAVP = 2, SAVPF = 3, FAIL = -1 };
  // An answer may drop the feedback part, SAVPF becoming SAVP without AVPF support, but it does
  // not turn AVP into SAVP even with EXPL_RTP set. An offer may switch between plain and secure if
  // EXPL_RTP is set: AVP under DEMAND becomes SAVP, and SAVP under DISABLE becomes AVP. With
  // NetTrans 0 the same two offers fail. An answer to SAVP under DISABLE stays SAVP.
  struct Case {
    const char* Name;
    int32_t Type, Mode;
    uint32_t Flags, NetTrans;
    int32_t Peer, Want;
  } cases[] = {
      {"answer SAVPF without AVPF", SW_SDP_CHANNEL_TYPE_RECV_OFFER, SW_SDP_SECURITY_MODE_ENABLE, 0, 0, SAVPF,
       SAVP},
      {"answer SAVPF with AVPF", SW_SDP_CHANNEL_TYPE_RECV_OFFER, SW_SDP_SECURITY_MODE_ENABLE,
       SW_SDP_CHANNEL_FLAG_AVPF_SUPPORTED, 0, SAVPF, SAVPF},
      {"answer AVP under DEMAND", SW_SDP_CHANNEL_TYPE_RECV_OFFER, SW_SDP_SECURITY_MODE_DEMAND, 0,
       SW2_CHANNEL_MEDIA_TRANS_EXPL_RTP, AVP, FAIL},
      {"offer AVP under DEMAND, RTP terminated", SW_SDP_CHANNEL_TYPE_SEND_OFFER, SW_SDP_SECURITY_MODE_DEMAND,
       0, SW2_CHANNEL_MEDIA_TRANS_EXPL_RTP, AVP, SAVP},
      {"offer AVP under DEMAND, relayed", SW_SDP_CHANNEL_TYPE_SEND_OFFER, SW_SDP_SECURITY_MODE_DEMAND, 0, 0,
       AVP, FAIL},
      {"offer SAVP under DISABLE, RTP terminated", SW_SDP_CHANNEL_TYPE_SEND_OFFER,
       SW_SDP_SECURITY_MODE_DISABLE, 0, SW2_CHANNEL_MEDIA_TRANS_EXPL_RTP, SAVP, AVP},
      {"offer SAVP under DISABLE, relayed", SW_SDP_CHANNEL_TYPE_SEND_OFFER, SW_SDP_SECURITY_MODE_DISABLE, 0,
       0, SAVP, FAIL},
      {"answer SAVP under DISABLE", SW_SDP_CHANNEL_TYPE_RECV_OFFER, SW_SDP_SECURITY_MODE_DISABLE, 0, 0, SAVP,
       SAVP},
  };
  for (const Case& c : cases) {
    s.Type = c.Type;
    s.SrtpMode = c.Mode;
    s.Flags = c.Flags;
    r.NetTrans = c.NetTrans;
    // -7 is none of the expected values, so a call that reports success without setting the
    // protocol is caught, as is a value left over from the previous case.
    r.Protocol = -7;
    int ok = SwSdpStreamProtocol(&r, c.Peer);
    EXPECT_EQ(ok ? r.Protocol : FAIL, c.Want) << c.Name;
  }
  SwSdpStreamRelease(&r);
}

}  // namespace

namespace {

class SwSdpBadOfferTest : public SwSdpTest {
 protected:
  // The cause of answering the text, and the answer sent (which must parse again when the leg took it).
  int32_t Answer(const std::string& offer, std::string* sent) {
    // Each text gets a fresh leg on the fixture's one port. The leg is released whatever the cause
    // was, which lets the tests compare the pool's free count after many calls.
    SwSdpLeg leg;
    SwSdpLegInit(&leg, &ctx, port);
    SW_S_CHANNEL_SELECT_SDP select =
        SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
    NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
    int32_t cause = SwSdpLegAnswer(&leg, &select, offer, &local, nullptr);
    *sent = SwSdpLegText(&leg, true);
    SwSdpLegRelease(&leg);
    return cause;
  }
};

TEST_F(SwSdpBadOfferTest, HostileOffersGiveACauseOrAValidAnswerAndNoPortIsLost) {
  MakePort();
  std::string manyMedia, manyFormats = "m=audio 4000 RTP/AVP", dupes = "m=audio 4000 RTP/AVP 0 0 8 8 0";
  // Gives 200 audio lines with the even ports 4000, 4002 and so on up to 4398.
  for (int i = 0; i < 200; ++i)
    manyMedia += "m=audio " + std::to_string(4000 + 2 * i) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  std::string formatLines;
  // The numbers wrap at 128, so 500 entries hold 0 to 127 three times and 0 to 115 a fourth time.
  // Only 96 to 127 get an rtpmap line, each with an unknown codec name, so the list mixes
  // repeated, unmapped and unknown formats.
  for (int i = 0; i < 500; ++i) {
    manyFormats += " " + std::to_string(i % 128);
    if (i < 128 && i >= 96)
      formatLines += "a=rtpmap:" + std::to_string(i) + " X-" + std::to_string(i) + "/8000\r\n";
  }
  // For cases that write their own media lines. The session-level c= line supplies the address for
  // all of them.
  const std::string head = "v=0\r\no=peer 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
  struct Case {
    const char* Name;
    std::string Text;
  } cases[] = {
      {"200 media lines", head + manyMedia},
      {"500 formats", head + manyFormats + "\r\n" + formatLines},
      {"bad crypto", SwSdpOffer("m=audio 4000 RTP/SAVP 0",
                                "a=rtpmap:0 PCMU/8000\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:!!!\r\n"
                                "a=crypto:x NO_SUCH_SUITE inline:AAAA\r\n")},
      {"port 0", SwSdpOffer("m=audio 0 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n")},
      {"port 65536", SwSdpOffer("m=audio 65536 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n")},
      {"duplicate payload types", head + dupes + "\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"},
      {"no media", head},
      {"not SDP", "hello\r\n"},
  };
  for (const Case& c : cases) {
    std::string sent;
    int32_t cause = Answer(c.Text, &sent);
    // The table does not fix which cause a text gets. It only demands that the cause is one of
    // these three, and that an answer sent with cause 0 can be parsed again.
    EXPECT_TRUE(cause == 0 || cause == 9 || cause == 10) << c.Name << ": cause " << cause;
    if (cause == 0) {
      std::string error;
      KerMess* again = SwSdpLegParse(sent, &error);
      EXPECT_NE(again, nullptr) << c.Name << ": " << error << "\n" << sent;
      // The parsed message belongs to the caller and is released here; a null result has already
      // been reported above.
      if (again) KerMessRelease(again);
    }
  }
  NET_S_IP_ADDR a = SwSdpIp("127.0.0.1");
  // All legs are released by now, so the free count has to be 5 whether their offers were taken or
  // refused. A lower number means that some path kept a port.
  EXPECT_EQ(SwSdpPortInterfaceFind(SwSdpPortOf(port), &a)->Pool.Free, 5u);
}

TEST_F(SwSdpBadOfferTest, RandomlyDamagedOffersNeverFaultTheLeg) {
  MakePort();
  const std::string base = SwSdpOffer(
      "m=audio 4000 RTP/SAVP 0 8 96 101",
      "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:96 L16/16000/2\r\na=rtpmap:101 "
      "telephone-event/8000\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\na=sendonly\r\n"
      "a=rtcp:4001 IN IP4 127.0.0.1\r\na=rtcp-fb:* nack pli\r\nm=video 4002 RTP/AVP 99\r\na=rtpmap:99 "
      "H264/90000\r\n");
  // SW_SDP_FUZZ_RUNS sets the count (10^6 for the long run under the sanitizers), SW_SDP_FUZZ_SEED
  // the start of the damage.
  const char* runsText = getenv("SW_SDP_FUZZ_RUNS");
  const char* seedText = getenv("SW_SDP_FUZZ_SEED");
  // At least one run is made: atol gives 0 for text that is not a number, and max raises that to
  // 1.
  const long runs = runsText ? std::max(1L, atol(runsText)) : 3000;
  uint32_t seed = seedText ? uint32_t(strtoul(seedText, nullptr, 10)) : 12345u;
  // Unsigned arithmetic wraps at 2^32, so the sequence depends on the seed alone and a failing run
  // can be repeated with the same seed.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  // Digits, separators, line ends and letters found in SDP keywords, so that damage can split a
  // line or change a number or name as well as spoil it. The terminating zero is left out by the
  // "sizeof alphabet - 1" below.
  const char alphabet[] = "0123456789 :/=-\r\nabcmRTPAVS";
  int answered = 0;
  for (long i = 0; i < runs; ++i) {
    std::string t = base;
    // The loop runs down to n = 0 inclusive, so 1 to 6 characters are overwritten: a draw of 0
    // changes one, a draw of 5 changes six. The text keeps its length, and the same place may be
    // hit twice.
    for (int n = next() % 6; n >= 0; --n) t[next() % t.size()] = alphabet[next() % (sizeof alphabet - 1)];
    std::string sent;
    int32_t cause = Answer(t, &sent);
    // ASSERT stops at the first unexpected cause and prints the damaged text that led to it. Cause
    // 12 is accepted here in addition to the three of the table test.
    ASSERT_TRUE(cause == 0 || cause == 9 || cause == 10 || cause == 12) << t;
    answered += cause == 0;
  }
  // With the default 3000 runs more than 300 offers must be answered. Otherwise the loop would
  // mostly exercise refusals and hardly reach the code that builds an answer.
  EXPECT_GT(answered, runs / 10) << "the damage should leave many offers answerable";
  NET_S_IP_ADDR a = SwSdpIp("127.0.0.1");
  EXPECT_EQ(SwSdpPortInterfaceFind(SwSdpPortOf(port), &a)->Pool.Free, 5u);
}

}  // namespace

namespace {

class SwSdpApplyPeerTest : public SwSdpTest {
 protected:
  // Our offer (profile of the given protocol), then the peer's description applied to the medium.
  void Offer(SwSdpLeg* leg, const char* protocol) {
    std::string profile = std::string("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=QovPro\r\nt=0 0\r\nm=audio 0 ") +
                          protocol +
                          " 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
    MakePort(27, {0}, profile.c_str());
    SwSdpLegInit(leg, &ctx, port);
    SW_S_CHANNEL_SELECT_SDP select =
        SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_SEND_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
    NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
    // ASSERT needs a function that returns void, and it leaves this helper only. The calling test
    // goes on after a failure here.
    ASSERT_EQ(SwSdpLegOffer(leg, &select, &local), 0);
  }
  // Calls SwMediaApplyPeer on the audio medium directly instead of going through
  // SwSdpLegApplyAnswer, so the tests see its return value: a count of changes, or
  // SW_SDP_APPLY_UNUSABLE.
  int32_t Apply(SwSdpLeg* leg, const std::string& mediaLine, const std::string& attributes) {
    std::string error;
    KerMess* peer = SwSdpLegParse(SwSdpOffer(mediaLine, attributes), &error);
    EXPECT_NE(peer, nullptr) << error;
    // 0 also means "no change", but the EXPECT above has already failed the test by then.
    if (!peer) return 0;
    SdpView pv, own;
    SdpViewInit(&pv, KerMessFindIe(peer, SDP_IE_SESSION));
    SdpViewInit(&own, SwSdpStateSession(&leg->Active));
    int32_t changes = SwMediaApplyPeer(&leg->Media[SW_MEDIA_AUDIO], &own, &pv);
    // The peer view was set up on the session inside this message, so the message is kept until
    // the medium has been applied.
    KerMessRelease(peer);
    return changes;
  }
};

TEST_F(SwSdpApplyPeerTest, UnusableAnswersAreRefusedAndTheSameAnswerTwiceChangesNothing) {
  // Three ways to leave no usable audio: only telephone-event, which carries digits and no voice;
  // a direction that allows no media; and port 0, by which SDP rejects a stream.
  struct Case {
    const char* Name;
    const char* MediaLine;
    const char* Attributes;
  } unusable[] = {
      {"telephone-event only", "m=audio 5000 RTP/AVP 101", "a=rtpmap:101 telephone-event/8000\r\n"},
      {"inactive", "m=audio 5000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\na=inactive\r\n"},
      {"port 0", "m=audio 0 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"},
  };
  for (const Case& c : unusable) {
    SwSdpLeg leg;
    Offer(&leg, "RTP/AVP");
    EXPECT_EQ(Apply(&leg, c.MediaLine, c.Attributes), SW_SDP_APPLY_UNUSABLE) << c.Name;
    EXPECT_EQ(leg.Media[SW_MEDIA_AUDIO].Active.Result, SW_RESULT_MEDIA_NO_PREFERENCES) << c.Name;
    SwSdpLegRelease(&leg);
  }
  // One leg takes all three answers below, because each count is measured against what the
  // previous answer left behind.
  SwSdpLeg leg;
  Offer(&leg, "RTP/AVP");
  EXPECT_GT(Apply(&leg, "m=audio 5000 RTP/AVP 0 101",
                  "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"),
            0);
  EXPECT_EQ(Apply(&leg, "m=audio 5000 RTP/AVP 0 101",
                  "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"),
            0);
  // A new peer address is a change.
  EXPECT_EQ(Apply(&leg, "m=audio 5002 RTP/AVP 0 101",
                  "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"),
            1);
  SwSdpLegRelease(&leg);
}

TEST_F(SwSdpApplyPeerTest, ATakenCryptoLineCountsEveryTime) {
  SwSdpLeg leg;
  Offer(&leg, "RTP/SAVP");
  std::string attrs =
      "a=rtpmap:0 PCMU/8000\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 "
      "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
  // The first answer counts the crypto line and other changes, hence more than 1. Repeating it
  // leaves just the crypto line to count, hence exactly 1, where the repeated answer without
  // crypto in the test above gives 0.
  EXPECT_GT(Apply(&leg, "m=audio 5000 RTP/SAVP 0", attrs), 1);
  EXPECT_EQ(Apply(&leg, "m=audio 5000 RTP/SAVP 0", attrs), 1);
  EXPECT_EQ(leg.Media[SW_MEDIA_AUDIO].Active.CryptoTag, 1);
  SwSdpLegRelease(&leg);
}

}  // namespace
