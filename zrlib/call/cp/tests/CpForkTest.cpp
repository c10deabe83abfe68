// The destination fork with real outgoing legs: references, joins and the fields each leg takes to
// its port, cancels, the next-destination marks, and what the offering connection does once its
// legs are gone; the missed-call message and the AC record of a leg that rang without answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/call/cp/tests/CpLegFixture.h"

namespace {

using cpbench::AddressOf;
using cpbench::CauseOf;
using cpbench::CpLegTest;
using cpbench::Dest;
using cpbench::Msg;
using cpbench::To;

using CpForkTest = CpLegTest;

// The profile is a property of the whole fork, not of one destination: a 30 given by the second
// destination also lowers the first leg's profile, and 100 is used when no destination names one.
TEST_F(CpForkTest, EveryDestinationBecomesAJoinedLegOnItsPortWithTheSmallestProfile) {
  struct Case {
    const char* name;
    int32_t profileOfSecond;  // -1: none
    int32_t expected;
  } cases[] = {{"no profile", -1, 100}, {"one of 30", 30, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setups of the previous case would otherwise be counted in the size check below.
    b->port.Clear();
    uint32_t in = NewCall();
    Dest second = To(9, 502);
    if (c.profileOfSecond != -1) second.U32(CC_IE_AUDIO_PROFILE, uint32_t(c.profileOfSecond));
    Offer(in, {To(8, 501), second});
    auto setups = SetupsTo();
    ASSERT_EQ(setups.size(), 2u);
    // If the caller has reference 1, the legs are 2 and 3, on ports 8 and 9, with handles 501 and
    // 502. The other tests rely on this numbering when they address a leg as in + 1.
    for (uint32_t i = 0; i < 2; i++) {
      KerMess* s = setups[i];
      uint32_t leg = Word(s, CP_IE_CR);
      EXPECT_EQ(leg, in + 1 + i) << "consecutive references in list order";
      EXPECT_EQ(Word(s, IE_PS_VIRT_ADDR), 8 + i);
      EXPECT_EQ(Word(s, CP_IE_TID), in);
      EXPECT_EQ(Word(s, CP_IE_PEER_PORT), 7u);
      auto* peer = static_cast<SW_S_CHANNEL*>(KerMessFindIe(s, SW_IE_PEER_CHANNEL));
      ASSERT_NE(peer, nullptr);
      EXPECT_EQ(peer->Upstream, 1);
      auto* mp = static_cast<IE_S_MULTIPOINT*>(KerMessFindIe(s, CP_IE_MULTIPOINT));
      ASSERT_NE(mp, nullptr);
      EXPECT_EQ(mp->AudioProfile, c.expected);
      EXPECT_EQ(StateOf(leg), CP_E_CON_STATE_OUT_CALL_INIT);
      EXPECT_EQ(Con(leg)->DestHandle, 501 + i);
    }
    EXPECT_EQ(Con(in)->JoinLegs.count, 2u);
    EXPECT_FALSE(Con(in)->Multipoint) << "cleared after the fork";
    HangUp(in);
  }
}

// A later list changes the running fork instead of replacing it: handles named for cancelling lose
// their leg, new destinations are added, and legs the list does not mention carry on.
TEST_F(CpForkTest, ASecondListCancelsByHandleAndOffersMore) {
  uint32_t in = NewCall();
  Offer(in, {To(8, 501), To(9, 502)});
  uint32_t first = in + 1, second = in + 2;
  Offer(in, {To(10, 503)}, [](KerMess** m) {
    // No leg has handle 999; it must be skipped without disturbing the cancel of 501 or the new
    // offer.
    uint32_t h = 501, unknown = 999;
    KerMessAddIe(m, &h, CP_IE_DESTINATION_CANCEL, 4);
    KerMessAddIe(m, &unknown, CP_IE_DESTINATION_CANCEL, 4);
  });
  // The cancelled leg has not rung: it releases its port and leaves the call at once.
  EXPECT_EQ(ToPort(CP_RELEASE_REQ, first), 1u);
  EXPECT_EQ(CauseOf(LastToPort(CP_RELEASE_REQ, first)), CP_E_CAUSE_NORMAL_CALL_CLEARING);
  // The leg with handle 502 was not named, so its port hears nothing.
  EXPECT_EQ(ToPort(CP_RELEASE_REQ, second) + ToPort(CP_DISCONNECT_REQ, second), 0u);
  ASSERT_EQ(SetupsTo(10).size(), 1u);
  // Two legs, less the cancelled 501, plus the new 503.
  EXPECT_EQ(Con(in)->JoinLegs.count, 2u);
  HangUp(in);
}

// Only CP_IE_NEXT_DEST: the caller rings while CC looks further; CC hears of it only when it asked
// with a reference.
TEST_F(CpForkTest, ANextDestinationMarkRingsTheCallerAndAsksOnlyWhenReferenced) {
  for (bool referenced : {true, false}) {
    SCOPED_TRACE(referenced ? "with IE_REFERENCE" : "without");
    // Both doubles keep what they received, so the counts of the referenced case have to go before
    // the second case starts.
    b->cc.Clear();
    b->port.Clear();
    uint32_t in = NewCall();
    // The destination list is empty, so no leg is created and whatever the caller sees comes from
    // the mark alone.
    Offer(in, {}, [&](KerMess** m) {
      int32_t q = 0;
      KerMessAddIe(m, &q, CP_IE_NEXT_DEST, 4);
      // Three bytes are "r1" with its null; the text must come back unchanged in the response.
      if (referenced) KerMessAddIe(m, "r1", IE_REFERENCE, 3);
    });
    EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_DESTINATION_RESP), referenced ? 1u : 0u);
    EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_NEXT_DESTINATION_IND), referenced ? 1u : 0u);
    if (referenced) {
      KerMess* r = b->cc.Last(KER_MESS_GROUP_CC, CC_DESTINATION_RESP);
      EXPECT_STREQ(static_cast<char*>(KerMessFindIe(r, IE_REFERENCE)), "r1");
      EXPECT_EQ(static_cast<CC_S_ADR*>(KerMessFindIe(r, CC_IE_ADR))->CR, in);
    }
    // The caller's side is the same in both cases; only the messages to CC depend on the
    // reference.
    EXPECT_EQ(ToPort(CP_ALERTING_REQ, in), 1u);
    EXPECT_EQ(StateOf(in), CP_E_CON_STATE_IN_CALL_ALERTING);
    EXPECT_EQ(b->swModel.ToneOf(in), 2) << "ringback";
    HangUp(in);
  }
}

TEST_F(CpForkTest, TheLastRefusedLegDisconnectsTheCallerWithItsCause) {
  uint32_t in = NewCall();
  // The destination arrives with a cause already set, so it is refused before its port is asked:
  // CC is told it is cleared, no setup goes out, and the caller inherits the cause as no other leg
  // is left.
  Offer(in, {To(8, 501).Cause(CP_E_CAUSE_USER_BUSY)});
  KerMess* cleared = b->cc.Last(KER_MESS_GROUP_CC, CC_DESTINATION_CLEARED_REQ);
  ASSERT_NE(cleared, nullptr);
  EXPECT_EQ(CauseOf(cleared), CP_E_CAUSE_USER_BUSY);
  EXPECT_EQ(SetupsTo().size(), 0u);
  EXPECT_EQ(StateOf(in), CP_E_CON_STATE_DISCONNECT_REQ);
  EXPECT_EQ(CauseOf(LastToPort(CP_DISCONNECT_REQ, in)), CP_E_CAUSE_USER_BUSY);
  // The caller stays in DISCONNECT_REQ until its port releases, so without this message the bench
  // would still hold a connection.
  FromPort(CP_RELEASE_IND, in);
  b->ExpectClean();
}

// A leg that rang is released: the missed-call message only after MinAlertTime and never when the
// call was taken elsewhere; the AC record whenever it was not taken elsewhere.
TEST_F(CpForkTest, AReleasedRingingLegSendsTheMissedCallAndTheAcRecord) {
  struct Case {
    const char* name;
    uint64_t rangMs;
    bool answeredElsewhere;
    int32_t destType;
    bool missedCall;
    bool acRecord;
  } cases[] = {
      {"rang long enough, to the origin", 5000, false, CC_E_DEST_TYPE_ORIGIN, true, true},
      {"rang long enough, to a user", 5000, false, CC_E_DEST_TYPE_USER, true, true},
      {"rang too short", 1000, false, CC_E_DEST_TYPE_ORIGIN, false, true},
      {"answered elsewhere", 5000, true, CC_E_DEST_TYPE_ORIGIN, false, false},
  };
  // ACParam has to reappear in the saved record. The no-answer value of 600000 is far above the
  // longest ring of 5000, so the ringing ends by the test's own message.
  IE_S_CALL_LEG_PROPERTIES props{};
  props.ACParam = 77;
  props.NoAnswerTOut = 600000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b->cc.Clear();
    b->ms.Clear();
    uint32_t in = NewCall("201", &props);
    // The element is a fixed header directly followed by the text, so the string is first sized to
    // the header, then overwritten with it, and the text is appended last.
    std::string na(sizeof(IE_S_NA_MESSAGE), '\0');
    IE_S_NA_MESSAGE head{};
    head.SrcPort = 7;
    // With -1 the message must carry no terminal element at all, while the station of 3 is passed
    // on.
    head.SrcTerminal = -1;
    head.SrcStation = 3;
    // The cases lie on both sides of this limit: 5000 ms of ringing passes it, 1000 ms does not.
    head.MinAlertTime = 4000;
    head.Dest = CC_S_DEST{c.destType, 55};
    memcpy(na.data(), &head, sizeof head);
    // The explicit length of 7 keeps the null in the string; without it the constructor would stop
    // after the six letters.
    na += std::string("missed\0", 7);
    CC_IE_S_AC_PROPERTIES ac{};
    snprintf(ac.Cpn.Info, sizeof ac.Cpn.Info, "100");
    // Only this destination carries the missed-call message and the AC record, so whatever is sent
    // later can be traced to the first leg.
    std::vector<cpbench::Dest> dests{To(8, 501)
                                         .Raw(CC_IE_NA_MESSAGE, na.data(), uint32_t(na.size()))
                                         .Rec(CC_IE_AC_PROPERTIES, ac)
                                         .Addr(CP_IE_CALLED_ADDRESS, "201")};
    if (c.answeredElsewhere) dests.push_back(To(9, 502));
    Offer(in, dests);
    uint32_t leg = in + 1;
    // The virtual clock starts at 0, so this makes the first case ring from 1 instead of 0.
    b->Advance(1);
    FromPort(CP_ALERTING_IND, leg);
    b->Advance(c.rangMs);
    // The ringing leg ends in one of two ways: the second leg, in + 2, answers and takes the call,
    // or the caller hangs up.
    if (c.answeredElsewhere) {
      FromPort(CP_CONNECT_IND, leg + 1);
    } else {
      b->port.Send(Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, in));
      b->Settle();
    }
    EXPECT_EQ(b->ms.Count(KER_MESS_GROUP_MS, KER_MESS_ENUM_MS_MS_SETUP_IND), c.missedCall ? 1u : 0u);
    // The content is checked only when a message came. The double was cleared at the start of the
    // case, so this cannot be one from an earlier case.
    if (KerMess* ms = b->ms.Last(KER_MESS_GROUP_MS, KER_MESS_ENUM_MS_MS_SETUP_IND)) {
      EXPECT_STREQ(static_cast<char*>(KerMessFindIe(ms, MS_IE_TEXT)), "missed");
      EXPECT_EQ(Word(ms, CC_IE_STATION_ID), 3u);
      EXPECT_EQ(Word(ms, IE_PS_VIRT_ADDR), 7u);
      EXPECT_EQ(KerMessFindIe(ms, CP_IE_TERMINAL), nullptr);
      EXPECT_EQ(AddressOf(ms, CP_IE_CALLED_ADDRESS), "201");
      auto* d = static_cast<CC_S_DEST*>(KerMessFindIe(ms, CC_IE_DESTINATION_ID));
      ASSERT_NE(d, nullptr);
      // An origin destination is resolved to the port that rang, so {origin, 55} becomes {port,
      // 8}; a user destination goes out unchanged with its 55.
      if (c.destType == CC_E_DEST_TYPE_ORIGIN) {
        EXPECT_EQ(d->Type, CC_E_DEST_TYPE_PORT);
        EXPECT_EQ(d->Id, 8) << "the leg's port";
      } else {
        EXPECT_EQ(d->Type, c.destType);
        EXPECT_EQ(d->Id, 55);
      }
    }
    auto saves = b->cc.Of(KER_MESS_GROUP_CCD, CCD_AC_SAVE_REQ);
    if (c.answeredElsewhere) {
      // The answering leg has no AC record of its own in this call; the released one sends none.
      EXPECT_TRUE(saves.empty());
    } else {
      // This also covers the case that rang too short: MinAlertTime holds back the missed-call
      // message but not the record.
      ASSERT_EQ(saves.size(), 1u);
      auto* a = static_cast<CC_IE_S_AC_PROPERTIES*>(KerMessFindIe(saves[0], CC_IE_AC_PROPERTIES));
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->Unanswered, 1);
      // The 77 comes from the caller's leg properties above; the record sent with the destination
      // left this field zero.
      EXPECT_EQ(a->IdACParam, 77u);
      EXPECT_EQ(a->UserId, 42);
    }
    // After an answer the caller's port still has to confirm the connect before the call is hung
    // up.
    if (c.answeredElsewhere) FromPort(CP_CONNECT_CONF, in);
    HangUp(in);
  }
}

// Seeded random destination lists and answers into live calls (CP_FORK_FUZZ_SEED replays one seed,
// CP_FORK_FUZZ_COUNT calls): fields of any length and value, ports known or not, forwarding of any
// kind, dial strings of any text, and port and CC answers in any order. Nothing may fault; built
// into the sanitizer target as well.
TEST_F(CpForkTest, SeededRandomDestinationsAndAnswersNeverFault) {
  const char* seedText = getenv("CP_FORK_FUZZ_SEED");
  const char* countText = getenv("CP_FORK_FUZZ_COUNT");
  uint32_t seed = seedText ? uint32_t(strtoul(seedText, nullptr, 10)) : 77u;
  long count = countText ? strtol(countText, nullptr, 10) : 15;
  // One generator feeds all calls, so call n is reproduced only by running the same seed from the
  // start with a count of at least n + 1. Adding or removing a draw anywhere changes everything
  // that follows it.
  std::mt19937 rng(seed);
  // Gives 0 to max - 1 characters, so the empty string is among the inputs.
  auto text = [&](size_t max) {
    static const std::string alphabet = "0123456789,Pp()Tt#*abcF";
    std::string t(rng() % max, ' ');
    for (char& ch : t) ch = alphabet[rng() % alphabet.size()];
    return t;
  };
  // Elements that get arbitrary bytes below, whatever record or number their reader expects in
  // them.
  const int32_t childIds[] = {
      IE_PS_VIRT_ADDR,           CP_IE_DESTINATION_HANDLE, CC_IE_DEST_CAUSE, CP_IE_FORWARDING_INFO,
      CC_IE_AUDIO_PROFILE,       CP_IE_ROUTED_NUM_COUNT,   CC_IE_NA_MESSAGE, CC_IE_AC_PROPERTIES,
      CP_IE_CALL_LEG_PROPERTIES, CC_IE_DEST_INFO,          CC_IE_AC_USED,    CP_IE_CAC_INFO};
  const uint16_t events[] = {CP_ALERTING_IND,  CP_CONNECT_IND,       CP_PROCEEDING_IND,
                             CP_MORE_INFO_IND, CP_FAKE_ALERTING_IND, CP_DISCONNECT_IND,
                             CP_RELEASE_IND,   CP_CONNECT_CONF,      CP_DIALING_DONE_IND};
  for (long n = 0; n < count; n++) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " call " + std::to_string(n));
    uint32_t in = NewCall(text(40).c_str());
    std::vector<Dest> dests;
    // Zero to three destinations; an empty list is a valid draw.
    for (uint32_t k = rng() % 4; k > 0; k--) {
      const int32_t ports[] = {7, 8, 9, 10, 11, -1};
      Dest d;
      // One destination in eight has no port at all, which differs from the -1 in the list that is
      // sent as a value.
      if (rng() % 8) d.U32(IE_PS_VIRT_ADDR, uint32_t(ports[rng() % 6]));
      if (rng() % 4) d.U32(CP_IE_DESTINATION_HANDLE, 500 + rng() % 8);
      if (rng() % 4 == 0) d.Forwarding(int32_t(rng() % 16), int32_t(rng() % 30000));
      if (rng() % 6 == 0) d.Cause(int32_t(rng() % 40));
      if (rng() % 2) d.Addr(CP_IE_CALLED_ADDRESS, text(300).c_str());
      for (uint32_t g = rng() % 3; g > 0; g--) {
        uint8_t junk[300];
        // Half of the draws stay below 12 bytes, to hit records cut short, and the others reach up
        // to 299.
        uint32_t len = rng() % 2 ? rng() % 12 : rng() % sizeof junk;
        // About two thirds of the bytes are zero, so the junk also contains small numbers and
        // early string ends, not just large random values.
        for (uint32_t i = 0; i < len; i++) junk[i] = uint8_t(rng() % 3 ? 0 : rng());
        d.Raw(childIds[rng() % std::size(childIds)], junk, len);
      }
      dests.push_back(d);
    }
    // Two independent bits: 1 adds the next-destination mark, 2 the reference, 3 both and 0
    // neither.
    uint32_t extras = rng() % 4;
    Offer(in, dests, [&](KerMess** m) {
      int32_t q = int32_t(rng() % 2);
      if (extras & 1) KerMessAddIe(m, &q, CP_IE_NEXT_DEST, 4);
      if (extras & 2) KerMessAddIe(m, "r", IE_REFERENCE, 2);
    });
    for (uint32_t e = rng() % 10; e > 0; e--) {
      // Picks the caller or one of the references after it. The leg may be refused or already
      // gone, so messages for connections that no longer exist are part of the test.
      uint32_t cr = in + rng() % (dests.size() + 1);
      // A quarter of the steps move the clock by up to 199999 ms, a quarter are CC answers, and
      // the remaining half are port events.
      switch (rng() % 4) {
        case 0:
          b->Advance(rng() % 200000);
          break;
        case 1: {
          const uint16_t answers[] = {CC_GET_CFU_DESTINATION_CONF, CC_GET_CFNA_DESTINATION_CONF,
                                      CC_GET_CFEC_DESTINATION_CONF, CC_DESTINATION_IND};
          KerMess* m = KerMessNew(KER_MESS_GROUP_CC, answers[rng() % 4], 256);
          CC_S_ADR adr{cr, in};
          KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
          // Up to two further destinations on ports 7 to 11. Their handles, 600 to 603, do not
          // overlap with the 500 to 507 of the first list.
          for (uint32_t k = rng() % 3; k > 0; k--) To(7 + int32_t(rng() % 5), 600 + rng() % 4).AppendTo(&m);
          b->cc.SendRaw(m);
          b->Settle();
          break;
        }
        default:
          FromPort(events[rng() % std::size(events)], cr);
          break;
      }
    }
  }
  // Calls are not hung up between rounds, so later ones run beside whatever legs earlier ones left
  // behind; this handles what is still queued.
  b->Settle();
  // The real check is that the run gets this far without a crash or a sanitizer report.
  EXPECT_NE(b->ctx, nullptr);
}

}  // namespace
