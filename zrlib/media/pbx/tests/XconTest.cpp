// The cross-connect's production: mixing of standard links, conference mix-minus, progress links
// over the mix, and the alignment of a link at its start.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "zrlib/media/pbx/MediaXcon.h"

namespace {

constexpr int32_t kStd = CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_STD_STREAM;
constexpr int32_t kProgress = CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_PROGRESS;

// Opens one mixer and records everything it hands back, so a test can drive it by hand and compare
// plain vectors afterwards. The mixer gets the address of this object as its callback context, so
// an Xcon must not be copied or moved once it is built.
struct Xcon {
  MediaPbxXcon x;
  // Output is only ever appended, so the size of a branch's vector is also its position in
  // samples. The event and item recorders use it as their clock.
  std::map<MediaXconChannel*, std::vector<int16_t>> out;
  std::vector<std::pair<MediaXconChannel*, MediaXconChannel*>> disconnects;
  std::vector<int32_t> errors;
  std::vector<int64_t> orphaned;
  // Events a branch sent: "B@n" (BEGIN after n samples of its output), "E@n", "C@n".
  std::map<MediaXconChannel*, std::vector<std::string>> events;
  std::vector<MEDIA_S_PBX_TRACE_XCON_OP_DATA> traces;
  std::map<MediaXconChannel*, std::vector<std::string>> items;  // "<field id>@n"

  Xcon() {
    const MediaXconHost host{this, OnOutput, OnDisconnect, OnError, OnOrphaned, OnEvent, OnTrace, OnItems};
    const MEDIA_S_AUDIO_FORMAT format{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};
    // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be used
    // in a constructor.
    EXPECT_EQ(MediaXconOpen(&x, &host, &format), 1);
  }
  // A branch whose both sides are active at time 0.
  MediaXconChannel* Branch(int64_t id) {
    // With both sides at time 0, a link made between such branches before any audio flows needs no
    // alignment. Tests about alignment create and activate their branches by hand instead.
    MediaXconChannel* b = MediaXconBranchCreate(&x, id);
    MediaXconSourceActivate(b, 0, true);
    MediaXconDestActivate(b, 0);
    return b;
  }
  // Delivers and then runs the mixer once. Where several sources must be seen by the same pass,
  // the tests call MediaXconDeliver for the others first and Send, or a single MediaXconRun, last.
  void Send(MediaXconChannel* b, std::vector<int16_t> samples) {
    MediaXconDeliver(b, samples.data(), uint32_t(samples.size()));
    MediaXconRun(&x);
  }

  static void OnOutput(void* c, MediaXconChannel* b, const int16_t* s, uint32_t n) {
    auto& v = static_cast<Xcon*>(c)->out[b];
    v.insert(v.end(), s, s + n);
  }
  static void OnDisconnect(void* c, MediaXconChannel* src, MediaXconChannel* dst) {
    static_cast<Xcon*>(c)->disconnects.push_back({src, dst});
  }
  static void OnError(void* c, int32_t id) { static_cast<Xcon*>(c)->errors.push_back(id); }
  static void OnOrphaned(void* c, int64_t id) { static_cast<Xcon*>(c)->orphaned.push_back(id); }
  static void OnEvent(void* c, MediaXconChannel* b, const MEDIA_S_PBX_EVENT* e) {
    auto* t = static_cast<Xcon*>(c);
    // Appearance is used as an index into "BEC", so this relies on the enum numbering BEGIN 0, END
    // 1 and CONTINUED 2. The number after the @ is what the branch had put out when the event
    // arrived.
    t->events[b].push_back(std::string(1, "BEC"[e->Appearance]) + "@" + std::to_string(t->out[b].size()));
  }
  static void OnItems(void* c, MediaXconChannel* b, const MediaXconItems* items) {
    auto* t = static_cast<Xcon*>(c);
    for (const auto& item : *items) t->items[b].push_back(std::to_string(item.first) + "@" + std::to_string(t->out[b].size()));
  }
  // The record is copied, so the pointer is not needed after the callback returns.
  static void OnTrace(void* c, MEDIA_S_PBX_TRACE_XCON_OP_DATA* r) { static_cast<Xcon*>(c)->traces.push_back(*r); }
  // Queues one event behind whatever b has delivered so far and runs the mixer, so audio that was
  // delivered without a run may come out here too.
  void Event(MediaXconChannel* b, int32_t appearance) {
    MEDIA_S_PBX_EVENT e{};
    e.Type = MEDIA_E_PBX_EVENT_TYPE_TELEPHONY_EVENT;
    e.Appearance = appearance;
    MediaXconDeliverEvent(b, &e);
    MediaXconRun(&x);
  }
};

// Many calls pass Fill(...).data() straight to MediaXconDeliver. The temporary lives only until
// the end of that statement, so these tests also depend on the samples having been taken before
// the call returns.
std::vector<int16_t> Fill(size_t n, int16_t v) { return std::vector<int16_t>(n, v); }

}  // namespace

TEST(MediaXcon, TwoStandardSourcesGiveTheirSumSaturatedNeverWrapped) {
  const struct {
    // The second and third rows leave the 16-bit range: 30000 + 30000 = 60000 is held at 32767 and
    // -60000 at -32768. The last row meets both extremes in one sum that still fits, -1.
    int16_t a, b, sum;
  } cases[] = {{1000, -300, 700}, {30000, 30000, 32767}, {-30000, -30000, -32768}, {32767, -32768, -1}};
  for (const auto& c : cases) {
    Xcon t;
    MediaXconChannel *a = t.Branch(1), *b = t.Branch(2), *d = t.Branch(3);
    ASSERT_EQ(MediaXconConnect(&t.x, a, d, kStd), 1);
    ASSERT_EQ(MediaXconConnect(&t.x, b, d, kStd), 1);
    t.Send(a, Fill(160, c.a));
    EXPECT_TRUE(t.out[d].empty()) << "a link without data holds the mix back";
    // b's audio comes in two halves against a's single block of 160. The result must not depend on
    // how a source cuts up its stream, so the output is compared only once both halves are in.
    t.Send(b, Fill(80, c.b));
    t.Send(b, Fill(80, c.b));
    EXPECT_EQ(t.out[d], Fill(160, c.sum)) << c.a << " + " << c.b;
  }
}

TEST(MediaXcon, EachConferenceMemberHearsExactlyTheOthers) {
  Xcon t;
  MediaXconChannel* conf = MediaXconConf(&t.x, 7);
  MediaXconChannel* m[3] = {t.Branch(1), t.Branch(2), t.Branch(3)};
  // Each member needs two links, one into the conference and one back. The return link is where
  // the member's own share has to be missing.
  for (MediaXconChannel* b : m) {
    ASSERT_EQ(MediaXconConnect(&t.x, b, conf, kStd), 1);
    ASSERT_EQ(MediaXconConnect(&t.x, conf, b, kStd), 1);
  }
  // The conference's own sum (30000) and two returns exceed 16 bits on the way: the returns stay exact.
  const int16_t v[3] = {30000, 30000, -30000};
  for (int round = 0; round < 3; round++) {
    // All three deliver before the single run, since a member without data would hold the sum
    // back. Adding the round number makes each block distinct, so a block that is repeated or out
    // of order shows up.
    for (int i = 0; i < 3; i++) MediaXconDeliver(m[i], Fill(160, int16_t(v[i] + round)).data(), 160);
    MediaXconRun(&t.x);
  }
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(t.out[m[i]].size(), 480u) << i;
    for (int round = 0; round < 3; round++) {
      int32_t others = 0;
      // In round 1 the members send 30001, 30001 and -29999. Member 0 should hear 30001 - 29999 =
      // 2, while member 2 should hear 60002, which is clamped to 32767. Summing in 32 bits keeps
      // the expected value exact until that clamp.
      for (int j = 0; j < 3; j++) others += j == i ? 0 : v[j] + round;
      // Samples within a block are equal, so one sample from inside each block of 160 stands for
      // the whole round.
      EXPECT_EQ(t.out[m[i]][round * 160 + 5], std::clamp(others, -32768, 32767)) << i << " round " << round;
    }
  }
}

TEST(MediaXcon, AProgressLinkOverridesTheMixAndDrainsIntoADisconnect) {
  Xcon t;
  MediaXconChannel *a = t.Branch(1), *p = t.Branch(2), *d = t.Branch(3);
  MediaXconConnect(&t.x, a, d, kStd);
  ASSERT_EQ(MediaXconConnect(&t.x, p, d, kProgress), 1);
  EXPECT_EQ(MediaXconConnect(&t.x, p, a, kStd), 0);  // p keeps the mode of its first link
  // No run here: the tone has to be waiting when a's audio arrives, so that one pass sees both
  // links.
  MediaXconDeliver(p, Fill(40, 5).data(), 40);
  // a's first 40 samples are used up beneath the tone and not saved for later. That is why the
  // output ends at 160 samples in total, which is what a sent, and not at 200.
  t.Send(a, Fill(80, 1));
  std::vector<int16_t> expected = Fill(40, 5);
  expected.resize(80, 1);  // the progress link's data replaces the mix as far as it goes
  EXPECT_EQ(t.out[d], expected);
  t.Send(a, Fill(80, 1));
  EXPECT_EQ(t.out[d].size(), 80u) << "a progress link without data holds the output";
  // Ending the source lets the empty progress link ask for its removal through OnDisconnect. The
  // second run checks that the request is not made again while the link still exists.
  MediaXconSourceEnding(p);
  MediaXconRun(&t.x);
  MediaXconRun(&t.x);
  ASSERT_EQ(t.disconnects.size(), 1u);  // once
  EXPECT_EQ(t.disconnects[0].first, p);
  // The mixer only asks, and the test makes the call in the host's place. After it, the 80 samples
  // of a that were held back come out.
  MediaXconDisconnect(&t.x, p, d);
  MediaXconRun(&t.x);
  EXPECT_EQ(t.out[d].size(), 160u);  // the mix takes over
  EXPECT_EQ(t.out[d].back(), 1);
}

TEST(MediaXcon, ALinkStartingAheadGetsSilenceAndOneBehindIsSkipped) {
  const struct {
    // The destination starts at 1000 ms and 8 kHz gives 8 samples per ms. A source at 1050 is 50
    // ms ahead and gets 50 × 8 = 400 samples of silence; one at 950 loses its first 400 samples.
    // At 31 s of difference an error is reported: the source ahead is then passed on without
    // silence, and the one behind loses all 800 samples.
    int64_t sourceStartMs;
    size_t silence;  // samples of silence in front
    size_t skipped;
    size_t errors;
  } cases[] = {{1050, 400, 0, 0}, {950, 0, 400, 0}, {1000, 0, 0, 0}, {1000 + 31000, 0, 0, 1}, {1000 - 31000, 0, 800, 1}};
  for (const auto& c : cases) {
    Xcon t;
    MediaXconChannel* src = MediaXconBranchCreate(&t.x, 1);
    MediaXconChannel* dst = MediaXconBranchCreate(&t.x, 2);
    MediaXconDestActivate(dst, 1000);
    MediaXconConnect(&t.x, src, dst, kStd);
    // The link already exists and its destination is already running, so this call supplies the
    // last start time the alignment needs.
    MediaXconSourceActivate(src, c.sourceStartMs, true);
    std::vector<int16_t> audio(800);
    // A ramp that starts at 1 names each source sample by its value. After 400 skipped samples the
    // first one heard must be 401, and no source sample can be mistaken for the silence in front.
    for (size_t i = 0; i < audio.size(); i++) audio[i] = int16_t(i + 1);
    t.Send(src, audio);
    const auto& got = t.out[dst];
    ASSERT_EQ(got.size(), c.silence + 800 - c.skipped) << c.sourceStartMs;
    for (size_t i = 0; i < c.silence; i++) ASSERT_EQ(got[i], 0) << c.sourceStartMs;
    // When everything was skipped the output is empty and there is no first sample to look at.
    if (c.skipped < 800) {
      EXPECT_EQ(got[c.silence], int16_t(c.skipped + 1)) << c.sourceStartMs;
    }
    EXPECT_EQ(t.errors.size(), c.errors) << c.sourceStartMs;
  }
}

TEST(MediaXcon, MutesAndFormatsTheMixCannotUse) {
  Xcon t;
  MediaXconChannel *a = t.Branch(1), *d = t.Branch(2);
  MediaXconConnect(&t.x, a, d, kStd);
  // The two mutes are tried in turn, one at the sender and one at the receiver. Muted audio still
  // takes its time: both blocks come out as zeros, 160 samples in all, so the output's timeline
  // does not shrink.
  a->MuteTx = true;
  t.Send(a, Fill(80, 9));
  a->MuteTx = false;
  d->MuteRx = true;
  t.Send(a, Fill(80, 9));
  EXPECT_EQ(t.out[d], Fill(160, 0));
  EXPECT_EQ(MediaXconConnect(&t.x, d, a, CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_UNKNOWN), 0);

  // A second object, because t.x is already open. The host is left empty, as opening with a float
  // format has to fail.
  MediaPbxXcon other;
  const MediaXconHost host{};
  const MEDIA_S_AUDIO_FORMAT floats{MEDIA_E_SAMPLE_FORMAT_FLOAT, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};
  EXPECT_EQ(MediaXconOpen(&other, &host, &floats), 0);
}

TEST(MediaXcon, OperationsNamingBranchesNotYetLinkedWaitForThem) {
  Xcon t;
  auto op = [](int32_t operation, int64_t src, int64_t dst, int32_t mode = kStd) {
    // The fifth field carries the conference id, as the operations on conference 9 further down
    // show; -1 means that the operation names two branches.
    return MediaXconOp{operation, mode, src, dst, -1, 0};
  };
  MediaXconChannel* a = t.Branch(1);
  const MediaXconOp connect = op(CDRI3_E_MEDIA_PBX_XCON_OP_CONNECT, 1, 2);
  MediaXconOperation(&t.x, &connect);
  const MediaXconOp mute = op(CDRI3_E_MEDIA_PBX_XCON_OP_MUTE_TX, 3, 0);
  MediaXconOperation(&t.x, &mute);
  const MediaXconOp unmute = op(CDRI3_E_MEDIA_PBX_XCON_OP_UNMUTE_TX, 3, 0);
  MediaXconOperation(&t.x, &unmute);  // cancels the kept mute, is not kept itself
  // Only the CONNECT from 1 to 2 is left. Had the UNMUTE_TX been kept as well, or had it failed to
  // cancel the mute, the count would be higher.
  ASSERT_EQ(t.x.Pending.size(), 1u);

  MediaXconChannel* d = t.Branch(2);
  // After this call the kept CONNECT has been carried out and the list is empty, so a's audio
  // reaches d with no further request.
  MediaXconBranchLinked(&t.x, d);
  EXPECT_TRUE(t.x.Pending.empty());
  t.Send(a, Fill(80, 3));
  EXPECT_EQ(t.out[d], Fill(80, 3));

  // A DISCONNECT before the branch exists drops the kept CONNECT.
  const MediaXconOp later = op(CDRI3_E_MEDIA_PBX_XCON_OP_CONNECT, 1, 4);
  MediaXconOperation(&t.x, &later);
  const MediaXconOp cancel = op(CDRI3_E_MEDIA_PBX_XCON_OP_DISCONNECT, 1, 4);
  MediaXconOperation(&t.x, &cancel);
  EXPECT_TRUE(t.x.Pending.empty());
  MediaXconChannel* e = t.Branch(4);
  MediaXconBranchLinked(&t.x, e);
  t.Send(a, Fill(80, 3));
  EXPECT_TRUE(t.out[e].empty());

  // A conference is freed only once it has no link.
  const MediaXconOp join{CDRI3_E_MEDIA_PBX_XCON_OP_CONNECT, kStd, 1, 0, 9, 0};
  MediaXconOperation(&t.x, &join);
  const MediaXconOp remove{CDRI3_E_MEDIA_PBX_XCON_OP_DELETE_CONFERENCE, 0, 0, 0, 9, 0};
  MediaXconOperation(&t.x, &remove);
  EXPECT_EQ(t.x.Conferences.count(9), 1u);
  const MediaXconOp leave{CDRI3_E_MEDIA_PBX_XCON_OP_DISCONNECT, 0, 1, 0, 9, 0};
  MediaXconOperation(&t.x, &leave);
  // The same DELETE_CONFERENCE as before, which left the conference in place while branch 1 was
  // linked to it. With that link gone it now takes effect.
  MediaXconOperation(&t.x, &remove);
  EXPECT_EQ(t.x.Conferences.count(9), 0u);
}

TEST(MediaXcon, ASourceThatEndedDoesNotHoldTheOthersRestBack) {
  Xcon t;
  MediaXconChannel *a = t.Branch(1), *b = t.Branch(2), *d = t.Branch(3);
  ASSERT_EQ(MediaXconConnect(&t.x, a, d, kStd), 1);
  ASSERT_EQ(MediaXconConnect(&t.x, b, d, kStd), 1);
  t.Send(a, Fill(160, 100));
  // Only 160 samples have a partner from a. The other 80 stay queued, because a might still
  // deliver.
  t.Send(b, Fill(240, 10));  // 80 samples more than a gave
  ASSERT_EQ(t.out[d], Fill(160, 110));
  MediaXconSourceEnding(a);
  // Once a is ending, its empty link no longer counts as one to wait for, and b's remaining 80
  // samples pass alone at their own value of 10.
  MediaXconRun(&t.x);
  std::vector<int16_t> expected = Fill(160, 110);
  const std::vector<int16_t> rest = Fill(80, 10);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(t.out[d], expected);
}

TEST(MediaXcon, AConferenceThatLosesItsLastLinkAsksToBeDeletedAndGoes) {
  Xcon t;
  MediaXconChannel *a = t.Branch(1), *b = t.Branch(2);
  MediaXconChannel* conf = MediaXconConf(&t.x, 7);
  ASSERT_EQ(MediaXconConnect(&t.x, a, conf, kStd), 1);
  ASSERT_EQ(MediaXconConnect(&t.x, conf, b, kStd), 1);
  // The conference has one link in and one link out. Losing the first is not enough, since links
  // in both directions count.
  MediaXconDisconnect(&t.x, a, conf);
  EXPECT_TRUE(t.orphaned.empty());  // still feeds b
  MediaXconDisconnect(&t.x, conf, b);
  // The id is reported once, when the last link goes. The test then sends the DELETE_CONFERENCE
  // itself, as a host would.
  EXPECT_EQ(t.orphaned, std::vector<int64_t>{7});
  const MediaXconOp remove{CDRI3_E_MEDIA_PBX_XCON_OP_DELETE_CONFERENCE, 0, 0, 0, 7, 0};
  MediaXconOperation(&t.x, &remove);
  EXPECT_EQ(t.x.Conferences.count(7), 0u);
}

TEST(MediaXcon, EventsTravelInOrderWithTheAudioAndABegunEventIsAlwaysEnded) {
  Xcon t;
  MediaXconChannel *a = t.Branch(1), *b = t.Branch(2), *d = t.Branch(3);
  ASSERT_EQ(MediaXconConnect(&t.x, a, d, kStd), 1);
  ASSERT_EQ(MediaXconConnect(&t.x, b, d, kStd), 1);
  MediaXconDeliver(a, Fill(80, 1).data(), 80);
  t.Event(a, MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN);
  MediaXconDeliver(a, Fill(80, 1).data(), 80);
  EXPECT_TRUE(t.events[d].empty()) << "behind the audio still waiting for b";
  // b's audio arrives as one block of 160, yet the event has to come out after sample 80. The
  // mixer must therefore hand over its output in two parts, with the event between them.
  t.Send(b, Fill(160, 2));
  EXPECT_EQ(t.events[d], std::vector<std::string>{"B@80"});
  EXPECT_EQ(t.out[d], Fill(160, 3));
  // a's sender goes before its END: the destination gets the END the link held.
  MediaXconSourceDeactivate(a);
  MediaXconRun(&t.x);
  EXPECT_EQ(t.events[d], (std::vector<std::string>{"B@80", "E@160"}));
  // A CONTINUED with nothing begun holds an END too; an END releases it.
  MediaXconSourceActivate(a, 0, true);
  // With b's link gone, a alone feeds d, so the following events have no other source's audio to
  // wait for.
  MediaXconDisconnect(&t.x, b, d);
  t.Event(a, MEDIA_E_PBX_EVENT_APPEARANCE_CONTINUED);
  t.Event(a, MEDIA_E_PBX_EVENT_APPEARANCE_END);
  // The END just sent has already closed what CONTINUED opened, so removing the link must not add
  // another: the list ends with a single E@160 after C@160.
  MediaXconDisconnect(&t.x, a, d);
  MediaXconRun(&t.x);
  EXPECT_EQ(t.events[d], (std::vector<std::string>{"B@80", "E@160", "C@160", "E@160"}));
}

TEST(MediaXcon, AConferenceMemberWithoutSpeechIsNotHeardAndNeverGetsItsOwnEvent) {
  Xcon t;
  MediaXconChannel* conf = MediaXconConf(&t.x, 7);
  MediaXconChannel* m[3] = {t.Branch(1), t.Branch(2), t.Branch(3)};
  for (MediaXconChannel* b : m) {
    ASSERT_EQ(MediaXconConnect(&t.x, b, conf, kStd), 1);
    ASSERT_EQ(MediaXconConnect(&t.x, conf, b, kStd), 1);
  }
  const int16_t v[3] = {100, 20, 3};
  auto round = [&] {
    // Every member delivers in each round, also the one marked as without speech. Its samples
    // still arrive then and are left out of the sum, so the timelines stay level.
    for (int i = 0; i < 3; i++) MediaXconDeliver(m[i], Fill(80, v[i]).data(), 80);
    MediaXconRun(&t.x);
  };
  round();
  // The mark takes effect from this place in m[0]'s stream, after the 80 samples of the first
  // round, and lasts until speech is set again before the third.
  MediaXconDeliverSpeech(m[0], false);
  t.Event(m[1], MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN);
  round();
  MediaXconDeliverSpeech(m[0], true);
  round();
  // In the middle round member 0 is missing from what the others hear: member 1 drops from 100 + 3
  // to 3 and member 2 from 100 + 20 to 20. Member 0 itself still hears 20 + 3 = 23 throughout.
  const int32_t heard[3][3] = {{23, 23, 23}, {103, 3, 103}, {120, 20, 120}};  // per round
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(t.out[m[i]].size(), 240u) << i;
    for (int r = 0; r < 3; r++) EXPECT_EQ(t.out[m[i]][r * 80 + 40], heard[i][r]) << "member " << i << " round " << r;
  }
  EXPECT_EQ(t.events[m[0]], std::vector<std::string>{"B@80"});
  EXPECT_EQ(t.events[m[2]], std::vector<std::string>{"B@80"});
  // The event follows the same rule as the audio: the conference passes it to the other members
  // and not back to its sender.
  EXPECT_TRUE(t.events[m[1]].empty());
}

TEST(MediaXcon, AProgressSourceTakesItsWindowInWhole20MsSteps) {
  constexpr int32_t kImmediate = CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_IMMEDIATELY;
  const struct {
    int32_t mode;
    // A destination value of 0 means no limit. A progress window of 50 ms holds two whole steps, 2
    // × 320 = 640 bytes, and 10 ms is raised to one step. A smaller destination window wins, as in
    // 500 against 640. Standard mode ignores the progress window but lowers a packet of 2000 to
    // the window of 1000.
    uint32_t progressWindow, destPacket, destWindow;
    uint32_t packet, window;  // 8 kHz mono: 20 ms are 320 bytes
  } cases[] = {
      {kProgress, 50, 0, 0, 320, 640},        {kProgress, 80, 0, 0, 320, 1280},
      {kImmediate, 50, 4096, 500, 320, 500},  {kProgress, 10, 0, 0, 320, 320},
      {kStd, 50, 0, 0, 0, 0},                 {kStd, 50, 2000, 1000, 1000, 1000},
  };
  for (const auto& c : cases) {
    Xcon t;
    MediaXconChannel *src = t.Branch(1), *dst = t.Branch(2);
    ASSERT_EQ(MediaXconConnect(&t.x, src, dst, c.mode), 1);
    src->ProgressWindow = c.progressWindow;
    // Both values go in as the destination's limits and come back as the limits for the source.
    uint32_t packet = c.destPacket, window = c.destWindow;
    MediaXconSourceLimits(src, &packet, &window);
    EXPECT_EQ(packet, c.packet) << c.mode << " " << c.progressWindow;
    EXPECT_EQ(window, c.window) << c.mode << " " << c.progressWindow;
  }
}

TEST(MediaXcon, OperationsAndLinksAreTracedWithTheirAddressesAndAlignment) {
  Xcon t;
  using A = MEDIA_E_PBX_TRACE_XCON_OP_ACTION;
  const MediaXconOp connect{CDRI3_E_MEDIA_PBX_XCON_OP_CONNECT, kStd, 1, 2, -1, 0};
  MediaXconOperation(&t.x, &connect);  // branch 2 missing: kept
  MediaXconOperation(&t.x, &connect);  // replaces the kept one
  MediaXconChannel* src = MediaXconBranchCreate(&t.x, 1);
  MediaXconChannel* dst = MediaXconBranchCreate(&t.x, 2);
  MediaXconDestActivate(dst, 1000);
  MediaXconBranchLinked(&t.x, dst);
  MediaXconSourceActivate(src, 1020, true);  // 20 ms ahead: silence in front
  MediaXconSourceDeactivate(src);
  MediaXconDisconnect(&t.x, src, dst);
  // The first STORE comes from the first operation, and STORED_FREE with the second STORE from its
  // repetition. Branch 2 being linked gives PROCESS and LINK_CREATE, the source's start gives
  // LINK_ACTIVATE and LINK_DATA_ADD, and the last two calls give one record each.
  const A expected[] = {MEDIA_E_PBX_TRACE_XCON_OP_ACTION_STORE,         MEDIA_E_PBX_TRACE_XCON_OP_ACTION_STORED_FREE,
                        MEDIA_E_PBX_TRACE_XCON_OP_ACTION_STORE,         MEDIA_E_PBX_TRACE_XCON_OP_ACTION_PROCESS,
                        MEDIA_E_PBX_TRACE_XCON_OP_ACTION_LINK_CREATE,   MEDIA_E_PBX_TRACE_XCON_OP_ACTION_LINK_ACTIVATE,
                        MEDIA_E_PBX_TRACE_XCON_OP_ACTION_LINK_DATA_ADD, MEDIA_E_PBX_TRACE_XCON_OP_ACTION_LINK_DEACTIVATE,
                        MEDIA_E_PBX_TRACE_XCON_OP_ACTION_LINK_DELETE};
  ASSERT_EQ(t.traces.size(), std::size(expected));
  for (size_t i = 0; i < t.traces.size(); i++) {
    const MEDIA_S_PBX_TRACE_XCON_OP_DATA& r = t.traces[i];
    EXPECT_EQ(r.Action, expected[i]) << i;
    // The addresses must be filled in for each record, including those written before either
    // branch existed.
    EXPECT_EQ(r.Src.Type, MEDIA_E_PBX_XCON_ADDR_TYPE_BRANCH) << i;
    EXPECT_EQ(r.Src.Id, 1u) << i;
    EXPECT_EQ(r.Dest.Id, 2u) << i;
    EXPECT_EQ(r.Mode, kStd) << i;
  }
  EXPECT_EQ(t.traces[3].Head.Operation, CDRI3_E_MEDIA_PBX_XCON_OP_CONNECT);
  const MEDIA_S_PBX_TRACE_XCON_LINK_PARAM& start = t.traces[5].Param;
  EXPECT_EQ(start.TxStamp, 1020);
  EXPECT_EQ(start.RxStamp, 1000);
  // Shift is the receiver's start minus the sender's, 1000 - 1020, so a negative value means that
  // the source is ahead.
  EXPECT_EQ(start.Shift, -20);
  // The data actions: TxTime, RxTime, Delta, Count in the same places.
  const MEDIA_S_PBX_TRACE_XCON_LINK_PARAM& add = t.traces[6].Param;
  EXPECT_EQ(add.TxIndex, 1020);
  EXPECT_EQ(add.TxStamp, 1000);
  EXPECT_EQ(add.RxIndex, -20);
  EXPECT_EQ(add.RxStamp, 160);  // 20 ms of silence
}

TEST(MediaXcon, AResetDropsLinksKeptOperationsAndConferencesButKeepsTheBranches) {
  Xcon t;
  MediaXconChannel *a = t.Branch(1), *d = t.Branch(2);
  MediaXconChannel* conf = MediaXconConf(&t.x, 7);
  ASSERT_EQ(MediaXconConnect(&t.x, a, d, kStd), 1);
  ASSERT_EQ(MediaXconConnect(&t.x, a, conf, kStd), 1);
  // Branch 9 does not exist, so this operation is kept and gives the reset something to clear from
  // Pending.
  const MediaXconOp waiting{CDRI3_E_MEDIA_PBX_XCON_OP_CONNECT, kStd, 1, 9, -1, 0};
  MediaXconOperation(&t.x, &waiting);
  // Delivered without a run, so these samples are still waiting on the links when the reset
  // removes them. The run after the reset must not bring them out.
  MediaXconDeliver(a, Fill(80, 5).data(), 80);
  MediaXconReset(&t.x);
  EXPECT_TRUE(t.x.Links.empty());
  EXPECT_TRUE(t.x.Pending.empty());
  EXPECT_TRUE(t.x.Conferences.empty());
  EXPECT_TRUE(t.orphaned.empty()) << "gone at once, not asked to be deleted later";
  EXPECT_EQ(t.x.Branches.size(), 2u);
  // The branches outlive their links, so they must not go on pointing at links that are gone.
  EXPECT_TRUE(a->Outgoing.empty());
  MediaXconRun(&t.x);
  EXPECT_TRUE(t.out[d].empty());
  // Linked again, the branches carry audio as before (a's stream is 10 ms ahead by now).
  ASSERT_EQ(MediaXconConnect(&t.x, a, d, kStd), 1);
  t.Send(a, Fill(80, 5));
  // a has delivered 80 samples and d has put out none, a lead of 10 ms. The new link therefore
  // starts with 80 samples of silence, followed by the new block.
  std::vector<int16_t> expected = Fill(80, 0);
  expected.resize(160, 5);
  EXPECT_EQ(t.out[d], expected);
}

TEST(MediaXcon, OtherInBandItemsPassFromADestinationsOneSourceOnly) {
  Xcon t;
  MediaXconChannel *a = t.Branch(1), *b = t.Branch(2), *d = t.Branch(3), *e = t.Branch(4);
  ASSERT_EQ(MediaXconConnect(&t.x, a, d, kStd), 1);  // d hears a alone
  ASSERT_EQ(MediaXconConnect(&t.x, a, e, kStd), 1);  // e mixes a and b
  ASSERT_EQ(MediaXconConnect(&t.x, b, e, kStd), 1);
  MediaXconDeliver(a, Fill(80, 1).data(), 80);
  // The item sits between two blocks of a's audio, so its position at d shows whether it kept its
  // place in the stream.
  MediaXconDeliverItems(a, {{MEDIA_IE_STREAM_REPORT, std::vector<uint8_t>(24, 1)}});
  MediaXconDeliver(a, Fill(80, 1).data(), 80);
  t.Send(b, Fill(160, 2));
  EXPECT_EQ(t.items[d], std::vector<std::string>{std::to_string(MEDIA_IE_STREAM_REPORT) + "@80"});
  EXPECT_TRUE(t.items[e].empty()) << "a stream report of one source means nothing in a mix";
  EXPECT_EQ(t.out[e], Fill(160, 3));
}

// A conference holds its members' senders to the limits of what it feeds, through chains of
// conferences, with a progress conference kept to its window and packets never above the smallest
// 20 ms count it was given.
TEST(MediaXcon, AConferenceKeepsItsOwnLimitsForItsMembers) {
  struct Peer {
    uint32_t packet = 0, window = 0;
    // Answers with the same limits whichever channel is asked about. The tests change peer between
    // updates to act as a destination whose limits have changed.
    static void Get(void* c, const MediaXconChannel*, uint32_t* packet, uint32_t* window) {
      *packet = static_cast<Peer*>(c)->packet;
      *window = static_cast<Peer*>(c)->window;
    }
  } peer{4096, 8000};
  Xcon t;
  MediaXconChannel *member = t.Branch(1), *dst = t.Branch(2);
  MediaXconChannel *a = MediaXconConf(&t.x, 7), *b = MediaXconConf(&t.x, 8);
  ASSERT_EQ(MediaXconConnect(&t.x, member, a, kStd), 1);
  ASSERT_EQ(MediaXconConnect(&t.x, a, b, kStd), 1);
  ASSERT_EQ(MediaXconConnect(&t.x, b, dst, kProgress), 1);
  // 60 ms are three steps of 320 bytes, 960 in all. That is below the destination's 8000, so b's
  // own window is the one that counts.
  b->ProgressWindow = 60;
  auto memberLimits = [&] {
    uint32_t packet = 0, window = 0;
    // Asks on behalf of the member, whose destination is conference a. The limits set at b and
    // beyond show up here only if they have travelled back through both conferences.
    MediaXconDestinationLimits(a, Peer::Get, &peer, &packet, &window);
    return std::pair{packet, window};
  };
  // One call is enough to carry the limits from dst through b to a. The result tells whether
  // anything changed, so the same call with the same input returns false just below.
  EXPECT_TRUE(MediaXconConfLimitsUpdate(&t.x, Peer::Get, &peer));
  EXPECT_EQ(memberLimits(), (std::pair<uint32_t, uint32_t>{320, 960}));  // 3 × 20 ms at 8 kHz
  EXPECT_FALSE(MediaXconConfLimitsUpdate(&t.x, Peer::Get, &peer));

  // A standard conference passes on its destination's window; its packets stay at 20 ms or less,
  // and once smaller they stay small.
  b->ConnectMode = kStd;
  EXPECT_TRUE(MediaXconConfLimitsUpdate(&t.x, Peer::Get, &peer));
  EXPECT_EQ(memberLimits(), (std::pair<uint32_t, uint32_t>{320, 8000}));
  peer = {160, 6000};
  MediaXconConfLimitsUpdate(&t.x, Peer::Get, &peer);
  EXPECT_EQ(memberLimits(), (std::pair<uint32_t, uint32_t>{160, 6000}));
  peer = {640, 6000};
  // The larger packet of 640 is not taken up, as the conference stays at 160, and the window is
  // still 6000. Nothing has changed, hence false.
  EXPECT_FALSE(MediaXconConfLimitsUpdate(&t.x, Peer::Get, &peer));
  EXPECT_EQ(memberLimits(), (std::pair<uint32_t, uint32_t>{160, 6000}));
}
