// The player engine on programs built as the database side builds them, with a host that records
// what the player asks of its streams and timers and reports stream ends, openings and timeouts when
// the test says.
#include "zrlib/switch/progress/SwProgressPlayer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zrlib/switch/progress/SwPrompt.h"

namespace {

const char* Name(int32_t action) {
  static const char* const kNames[] = {"PAUSE", "SOUND", "AGAIN", "REPEAT", "SEQ", "OFF", "PARAM"};
  return action >= 0 && action <= 6 ? kNames[action] : "?";
}

// A parse answer under construction: one environment after another.
struct Program {
  SwPromptBuilder b{};
  Program() {
    b.Reply = KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_CONF, 64);
    SW_S_PROGRESS_CMD_INFO info{{1, 9}, 0};
    KerMessAddIe(&b.Reply, &info, SW_IE_PROGRESS_CMD_INFO, sizeof info);
  }
  ~Program() { KerMessRelease(b.Reply); }
  Program& Env() {
    b.Env = KerMessAddIe(&b.Reply, nullptr, SW_IE_PROGRESS_ENV, 0);
    b.Sequence = 1;
    return *this;
  }
  // A command of program `progress`; sources: 't' tone, 'f' file, 'x' aux, 0 none.
  Program& Cmd(int32_t progress, int32_t action, uint32_t repeat = 1, uint32_t duration = 0xffffffffu,
               char source = 0, int32_t sequence = -1) {
    SwPromptRow row{progress, action, repeat, duration, sequence, 0, 0};
    SW_S_PROGRESS_CMD* c = SwPromptAddCmd(&b, &row, 0);
    c->PlaySource = source == 't'   ? SW_E_PROGRESS_SOURCE_TONE
                    : source == 'f' ? SW_E_PROGRESS_SOURCE_FILE
                    : source == 'x' ? SW_E_PROGRESS_SOURCE_AUX
                                    : 0;
    ++b.Sequence;
    return *this;
  }
  // Another alternative of the last step.
  Program& Alt(int32_t progress, char source) {
    --b.Sequence;
    return Cmd(progress, SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, source);
  }
};

struct Host {
  std::vector<std::string> log;
  std::vector<SwProgressAction*> opening;  // streams still opening
  bool openAtOnce = true;
  int finished = -1, ready = 0;
  SwProgressPlayer player;

  static Host* Of(SwProgressPlayer* p) { return static_cast<Host*>(p->Owner); }
  static std::string Label(SwProgressAction* a) {
    return std::to_string(a->Group->ProgressId) + ":" + std::to_string(a->ActionId) + Name(a->Action);
  }
  static int Prepare(SwProgressAction* a) {
    Host* h = Of(a->Group->Player);
    if (h->openAtOnce) return 1;
    h->opening.push_back(a);
    return 2;
  }
  static void Play(SwProgressAction* a) { Of(a->Group->Player)->log.push_back("play " + Label(a)); }
  static void Stop(SwProgressAction*) {}
  static void TimerStart(SwProgressGroup* g, uint32_t ms) {
    g->HostTimer = g;
    Of(g->Player)->log.push_back("timer " + std::to_string(ms));
  }
  static void Finished(SwProgressPlayer* p, int32_t r) {
    Of(p)->finished = r;
    Of(p)->log.push_back("finished " + std::to_string(r));
  }
  static void Ready(SwProgressPlayer* p) { ++Of(p)->ready; }
  static constexpr SwProgressHostOps kHost = {Prepare, Play, Stop, nullptr, TimerStart, nullptr, nullptr};
  static constexpr SwProgressPlayerClass kClass = {Finished, Ready, nullptr};

  Host() : player(&kClass, &kHost, this) {}
  void Run(Program& prog) {
    SwProgressParseSent(&player);
    SwProgressParseConf(&player, prog.b.Reply);
  }
  SwProgressAction* Current() { return player.Groups.empty() ? nullptr : player.Groups.front()->Current; }
  // Lets the current action's stream run empty, up to n times or until the player ends.
  void EndCurrent(int n = 1) {
    for (int i = 0; i < n && Current(); ++i) SwProgressActionEnded(Current());
  }
  std::string Plays() {
    std::string out;
    for (const std::string& l : log) out += (out.empty() ? "" : ", ") + l;
    return out;
  }
};

TEST(SwProgressPlayerTest, OneFilePlaysAfterTheLeadingPauseAndFinishes) {
  Program prog;
  prog.Env().Cmd(1, SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 'f');
  Host h;
  h.Run(prog);
  EXPECT_EQ(h.ready, 1);
  ASSERT_EQ(h.player.Groups.size(), 1u);
  EXPECT_EQ(h.player.Groups[0]->Actions[0]->PauseMs, 300u);
  SwProgressBegin(&h.player);
  h.EndCurrent(2);
  EXPECT_EQ(h.Plays(), "play 1:0PAUSE, play 1:1SOUND, finished 0");
  EXPECT_FALSE(h.player.Flags & SW_PROGRESS_PLAYER_RUNNING);
  EXPECT_EQ(h.player.Program, nullptr);
}

TEST(SwProgressPlayerTest, AgainPlaysTheGroupsStartItsRepeatCountMoreTimes) {
  Program prog;
  prog.Env()
      .Cmd(1, SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 1000, 't')
      .Cmd(1, SW_E_PROGRESS_ACTION_AGAIN, 2)
      .Cmd(1, SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 'f');
  Host h;
  h.Run(prog);
  SwProgressBegin(&h.player);
  for (int i = 0; i < 20 && h.Current(); ++i) {
    SwProgressAction* a = h.Current();
    if (a->Limit >= 0)
      SwProgressTimeout(&h.player, 1);
    else
      SwProgressActionEnded(a);
  }
  const std::string start = "play 1:0PAUSE, timer 1000, play 1:1SOUND, play 1:2AGAIN, ";
  EXPECT_EQ(h.Plays(), start + start + start + "play 1:3SOUND, finished 0");
}

// The first REPEAT goes back to the group's start (with the pause), the second only to the first.
TEST(SwProgressPlayerTest, RepeatGoesBackOnlyToThePreviousRepeat) {
  Program prog;
  prog.Env()
      .Cmd(1, SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 't')
      .Cmd(1, SW_E_PROGRESS_ACTION_REPEAT, 1)
      .Cmd(1, SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 'f')
      .Cmd(1, SW_E_PROGRESS_ACTION_REPEAT, 1);
  Host h;
  h.Run(prog);
  SwProgressBegin(&h.player);
  h.EndCurrent(20);
  EXPECT_EQ(h.Plays(),
            "play 1:0PAUSE, play 1:1SOUND, play 1:2REPEAT, play 1:0PAUSE, play 1:1SOUND, play 1:2REPEAT, "
            "play 1:3SOUND, "
            "play 1:4REPEAT, play 1:3SOUND, play 1:4REPEAT, finished 0");
}

TEST(SwProgressPlayerTest, SequencePlaysAnotherProgramAndComesBack) {
  Program prog;
  prog.Env()
      .Cmd(1, SW_E_PROGRESS_ACTION_PLAY_SEQUENCE, 1, 0xffffffffu, 0, 2)
      .Cmd(1, SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 'f')
      .Cmd(2, SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 't')
      .Cmd(2, SW_E_PROGRESS_ACTION_OFF, 1, 500);
  Host h;
  h.Run(prog);
  SwProgressBegin(&h.player);
  h.EndCurrent(2);  // the pause and the tone of program 2
  SwProgressTimeout(&h.player, 2);
  h.EndCurrent(1);
  EXPECT_EQ(h.Plays(),
            "play 1:0PAUSE, play 1:1SEQ, play 2:3SOUND, timer 500, play 2:4OFF, play 1:2SOUND, finished 0");
}

TEST(SwProgressPlayerTest, ProgramsThatCannotPlayEndWithTheirResult) {
  {
    // A sequence that never waits: OFF without duration, AGAIN without limit (the leading pause is
    // in the first program's group, not in the sequence's).
    Program prog;
    prog.Env()
        .Cmd(1, SW_E_PROGRESS_ACTION_PLAY_SEQUENCE, 1, 0xffffffffu, 0, 2)
        .Cmd(2, SW_E_PROGRESS_ACTION_OFF)
        .Cmd(2, SW_E_PROGRESS_ACTION_AGAIN, 0);
    Host h;
    h.Run(prog);
    SwProgressBegin(&h.player);
    h.EndCurrent();  // the pause
    EXPECT_EQ(h.finished, SW_PROGRESS_RESULT_INVALID_ACTION);
    EXPECT_LE(h.log.size(), size_t(SW_PROGRESS_MAX_STEPS_UNWAITED + 2));
  }
  {
    // A step whose only source is an aux port.
    Program prog;
    prog.Env().Cmd(1, SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 'x');
    Host h;
    h.Run(prog);
    EXPECT_EQ(h.finished, SW_PROGRESS_RESULT_INVALID_ACTION);
    EXPECT_EQ(h.ready, 0);
  }
  {
    // No program in the answer.
    KerMess* conf =
        KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_CONF, 16);
    int32_t channel = 3;
    KerMessAddIe(&conf, &channel, SW_IE_CHANNEL_ID, 4);
    Host h;
    SwProgressParseSent(&h.player);
    SwProgressParseConf(&h.player, conf);
    EXPECT_EQ(h.finished, SW_PROGRESS_RESULT_PARSE_ERROR);
    KerMessRelease(conf);
  }
}

TEST(SwProgressPlayerTest, AlternativesAndFailedStreams) {
  // The aux alternative is passed over for the file; the player is ready only once it opened.
  Program prog;
  prog.Env().Cmd(1, SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 'x').Alt(1, 'f');
  prog.Env().Cmd(1, SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 't');
  Host h;
  h.openAtOnce = false;
  h.Run(prog);
  ASSERT_EQ(h.opening.size(), 2u);  // the pause and the file
  EXPECT_EQ(h.player.Groups[0]->Actions[2]->PlaySource, SW_E_PROGRESS_SOURCE_FILE);
  SwProgressActionPrepared(h.opening[0]);
  EXPECT_EQ(h.ready, 0);
  // The file fails to open: no later step, so the next environment (the tone) is tried.
  SwProgressAction* file = h.opening[1];
  h.opening.clear();
  SwProgressActionFailed(file);
  ASSERT_EQ(h.opening.size(), 2u);
  EXPECT_EQ(h.player.Groups[0]->Actions[1]->PlaySource, SW_E_PROGRESS_SOURCE_TONE);
  // Its tone failing too, with no environment left, ends the player with 30.
  SwProgressActionPrepared(h.opening[0]);
  SwProgressActionFailed(h.opening[1]);
  EXPECT_EQ(h.finished, SW_PROGRESS_RESULT_INVALID_ACTION_RESOURCE);
  EXPECT_EQ(h.ready, 0);
}

TEST(SwProgressPlayerTest, OnlyTheLastOfTwoParsesLoads) {
  Program first, second;
  first.Env().Cmd(1, SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 'f');
  second.Env().Cmd(1, SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 't');
  Host h;
  SwProgressParseSent(&h.player);
  SwProgressParseSent(&h.player);
  SwProgressParseConf(&h.player, first.b.Reply);
  EXPECT_EQ(h.player.Program, nullptr);
  SwProgressParseConf(&h.player, second.b.Reply);
  EXPECT_EQ(h.player.Program, second.b.Reply);
  EXPECT_EQ(h.player.Groups[0]->Actions[1]->PlaySource, SW_E_PROGRESS_SOURCE_TONE);
  EXPECT_EQ(SwProgressStop(&h.player), 1);
  EXPECT_EQ(SwProgressStop(&h.player), 0);
}

TEST(SwProgressPlayerTest, ToneLoadReadsKeysAndPatternsAsPairs) {
  KerMess* m =
      KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_TONE_LOAD_IND, 64);
  SW_S_PROGRESS_KEY a{1, 0}, b{2, 9}, c{3, 0};
  uint32_t ring[] = {(1u << 16) | 1000, 4000, 3u << 16};
  KerMessAddIe(&m, &a, SW_IE_PROGRESS_KEY, sizeof a);
  KerMessAddIe(&m, &b, SW_IE_PROGRESS_KEY, sizeof b);  // directly after a key: the pattern is a's
  KerMessAddIe(&m, ring, SW_IE_PROGRESS_TONE_PATTERN, sizeof ring);
  KerMessAddIe(&m, &c, SW_IE_PROGRESS_KEY, sizeof c);  // no pattern: only removes
  SwTonePatterns t;
  t.Entries[{2, 9}] = {1};
  t.Entries[{3, 0}] = {1};
  SwTonePatternsLoad(&t, m);
  ASSERT_TRUE(SwTonePatternFind(&t, a));
  EXPECT_EQ(*SwTonePatternFind(&t, a), (std::vector<uint32_t>{(1u << 16) | 1000, 4000, 3u << 16}));
  EXPECT_TRUE(SwTonePatternFind(&t, b)) << "the second key was read as the first one's pattern";
  EXPECT_FALSE(SwTonePatternFind(&t, c));
  KerMessRelease(m);
}

}  // namespace
