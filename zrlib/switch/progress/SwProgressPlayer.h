// The progress player: runs a parsed progress program (the SW_IE_PROGRESS_ENV alternatives of a
// DB_PROGRESS_PARSE_CONF) on a channel's audio. The program's commands become actions in groups, one
// group per progress id (the program and each sequence it plays); consecutive actions of a group
// with the same ActionId are one step whose first usable alternative is taken. A leading 300 ms
// pause comes before the first command. The player prepares every step (opening its streams), plays
// the actions in turn as streams run empty and duration timers expire, follows AGAIN, REPEAT,
// PLAY_SEQUENCE and OFF, and reports the end with a result: 0, 28 (no program), 29 (a step without a
// usable action, or a program that never waits) or 30 (a stream failed while preparing).
//
// The engine owns no streams or timers: the channel class that embeds it gives it SwProgressHostOps
// (open an action's stream, play and stop it, run a group's timer) and tells it what happens
// (SwProgressActionPrepared, _Ended, _Failed, SwProgressTimeout). Everything runs on the switch thread.
//
// Calls: the kernel's messages; the switch's types.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/switch/progress/SwProgressTypes.h"

enum : int32_t {
  SW_PROGRESS_RESULT_OK = 0,
  SW_PROGRESS_RESULT_PARSE_ERROR = 28,
  SW_PROGRESS_RESULT_INVALID_ACTION = 29,
  SW_PROGRESS_RESULT_INVALID_ACTION_RESOURCE = 30,
};
enum : uint32_t {
  SW_PROGRESS_PLAYER_RUNNING = 1,
  SW_PROGRESS_PLAYER_PREPARING = 2,
  SW_PROGRESS_PLAYER_READY = 4,
};
enum : uint32_t {
  SW_PROGRESS_ACTION_PREPARED = 1,
  SW_PROGRESS_ACTION_PLAYING = 2,
  SW_PROGRESS_ACTION_ENDED = 4,
  SW_PROGRESS_ACTION_JUMP = 8,
};
// The leading pause and the steps a player runs without waiting before it gives up (a program of
// OFF and AGAIN without durations would spin for ever).
enum : uint32_t { SW_PROGRESS_LEAD_PAUSE_MS = 300, SW_PROGRESS_MAX_STEPS_UNWAITED = 256 };

struct SwProgressPlayer;
struct SwProgressGroup;

struct SwProgressAction {
  SwProgressGroup* Group;
  SW_S_PROGRESS_CMD Cmd;  // the fixed part; the name is in FileName below
  std::vector<char> FileName;
  int32_t Action;
  int32_t PlaySource;
  uint32_t Flags;
  int32_t ActionId;
  int32_t SequenceId;
  int64_t Limit;        // duration limit in ms, -1 none
  uint32_t PauseMs;     // of a PAUSE
  int64_t RepeatCount;  // -1 without limit
  int64_t TimesPlayed;
  void* HostData;  // the host's stream of the action
};

struct SwProgressGroup {
  SwProgressPlayer* Player;
  int32_t ProgressId;
  std::vector<std::unique_ptr<SwProgressAction>> Actions;
  SwProgressAction* Current;
  void* HostTimer;  // the host's timer of the group, made on first use
};

// What the embedding channel class does for the player.
struct SwProgressHostOps {
  // Opens the action's stream: 1 prepared at once, 2 opening (SwProgressActionPrepared follows), 0 the
  // action cannot play (its step tries its next alternative).
  int (*Prepare)(SwProgressAction* a);
  void (*Play)(SwProgressAction* a);
  // Stops the action's stream (detached unless it ended).
  void (*Stop)(SwProgressAction* a);
  // Frees the action's stream.
  void (*Release)(SwProgressAction* a);
  void (*TimerStart)(SwProgressGroup* g, uint32_t ms);
  void (*TimerStop)(SwProgressGroup* g);
  void (*TimerRelease)(SwProgressGroup* g);
};
// What the player tells its class.
struct SwProgressPlayerClass {
  void (*Finished)(SwProgressPlayer* p, int32_t result);
  void (*Ready)(SwProgressPlayer* p);
  void (*Stopped)(SwProgressPlayer* p);
};

struct SwProgressPlayer {
  const SwProgressPlayerClass* Class;
  const SwProgressHostOps* Host;
  void* Owner;
  KerMess* Program;                      // one reference, or null
  void* Env;                             // the environment in use
  std::vector<SwProgressGroup*> Groups;  // most recently played first; owned
  uint32_t Flags;
  int32_t ProgressId;
  uint32_t StepsToPrepare, StepsPrepared;
  uint32_t PendingParses;
  int32_t Result;

  SwProgressPlayer(const SwProgressPlayerClass* cls, const SwProgressHostOps* host, void* owner);
  ~SwProgressPlayer();
  SwProgressPlayer(const SwProgressPlayer&) = delete;
  SwProgressPlayer& operator=(const SwProgressPlayer&) = delete;
};

// Takes the message (one reference of its own) as the program; the player is stopped first.
void SwProgressLoad(SwProgressPlayer* p, KerMess* program, int32_t progressId);
// Prepares the first environment (first 1) or the next one (0).
void SwProgressStart(SwProgressPlayer* p, int first);
// 1 when it was running: the class's stopped operation, every group gone, the program released.
int SwProgressStop(SwProgressPlayer* p);
// A DB_PROGRESS_PARSE_CONF for the player (after SwProgressParseSent): the last one outstanding
// loads and starts the program, or finishes with 28 when it has none.
void SwProgressParseConf(SwProgressPlayer* p, KerMess* conf);
void SwProgressParseSent(SwProgressPlayer* p);
// The medium runs and the player is ready: playing begins.
void SwProgressBegin(SwProgressPlayer* p);
void SwProgressPlayNext(SwProgressPlayer* p, SwProgressAction* a);
SwProgressAction* SwProgressFindStart(SwProgressPlayer* p, int32_t progressId);
SwProgressAction* SwProgressNextAction(SwProgressAction* a);

// Events of the host.
void SwProgressActionPrepared(SwProgressAction* a);
void SwProgressActionEnded(SwProgressAction* a);
void SwProgressActionFailed(SwProgressAction* a);
// PROGRESS_PLAYER_TIMEOUT_IND for the group of the progress id.
void SwProgressTimeout(SwProgressPlayer* p, int32_t progressId);

// The tone patterns of the switch (DB_PROGRESS_TONE_LOAD_IND), by {source, language}.
struct SwTonePatterns {
  std::map<std::pair<int32_t, int32_t>, std::vector<uint32_t>> Entries;
};
// Reads the indication as pairs: each key drops its entry; the first pattern after it is the new one.
void SwTonePatternsLoad(SwTonePatterns* t, KerMess* ind);
const std::vector<uint32_t>* SwTonePatternFind(const SwTonePatterns* t, const SW_S_PROGRESS_KEY& key);
