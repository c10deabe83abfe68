// The progress player engine.
#include "zrlib/switch/progress/SwProgressPlayer.h"

#include <algorithm>
#include <cstring>

namespace {

// Actions that only redirect the program. While a chain of these runs, the JUMP marks stay set, so
// a jump already taken is not taken again before something else has played.
bool Jumps(int32_t action) {
  return action == SW_E_PROGRESS_ACTION_AGAIN || action == SW_E_PROGRESS_ACTION_REPEAT ||
         action == SW_E_PROGRESS_ACTION_PLAY_SEQUENCE;
}

// A negative RepeatCount means no limit. NewAction stores -1 there for a command whose Repeat is
// 0.
bool BelowRepeat(const SwProgressAction* a) {
  return a->RepeatCount < 0 || a->TimesPlayed < a->RepeatCount;
}

// An unprepared action is skipped, and so is a jump already taken in the current chain, until
// SwProgressPlayNext clears its JUMP mark.
bool Usable(const SwProgressAction* a) {
  return (a->Flags & SW_PROGRESS_ACTION_PREPARED) && !(a->Flags & SW_PROGRESS_ACTION_JUMP);
}

SwProgressGroup* GroupOf(SwProgressPlayer* p, int32_t progressId) {
  for (SwProgressGroup* g : p->Groups)
    if (g->ProgressId == progressId) return g;
  return nullptr;
}

// The order of Groups works as a stack: the group started last is at the front, the groups it was
// called from stand behind it with Current still set, and stopped groups go to the back.
void MoveGroup(SwProgressPlayer* p, SwProgressGroup* g, bool front) {
  auto it = std::find(p->Groups.begin(), p->Groups.end(), g);
  if (it == p->Groups.end()) return;
  p->Groups.erase(it);
  if (front)
    p->Groups.insert(p->Groups.begin(), g);
  else
    p->Groups.push_back(g);
}

void StopAction(SwProgressAction* a) {
  SwProgressGroup* g = a->Group;
  SwProgressPlayer* p = g->Player;
  a->Flags &= ~uint32_t(SW_PROGRESS_ACTION_PLAYING);
  // The host's Stop runs while ENDED is still set, so it can tell a stream that ran out from one
  // cut short.
  if (p->Host && p->Host->Stop) p->Host->Stop(a);
  a->Flags &= ~uint32_t(SW_PROGRESS_ACTION_ENDED);
  if (g->HostTimer && p->Host && p->Host->TimerStop) p->Host->TimerStop(g);
  if (g->Current == a) g->Current = nullptr;
  // This reorders p->Groups, so a caller must not be iterating over that list when it stops an
  // action.
  MoveGroup(p, g, false);
}

void DestroyGroups(SwProgressPlayer* p) {
  std::vector<SwProgressGroup*> groups;
  // The list is emptied before the host is called, so a callback that looks at the player finds no
  // group that is about to be deleted.
  groups.swap(p->Groups);
  for (SwProgressGroup* g : groups) {
    if (g->Current) {
      SwProgressAction* a = g->Current;
      a->Flags &= ~uint32_t(SW_PROGRESS_ACTION_PLAYING);
      if (p->Host && p->Host->Stop) p->Host->Stop(a);
      g->Current = nullptr;
    }
    for (auto& a : g->Actions)
      if (p->Host && p->Host->Release) p->Host->Release(a.get());
    // The host's timer record refers to the group, so it is released before the group is deleted.
    if (g->HostTimer && p->Host && p->Host->TimerRelease) p->Host->TimerRelease(g);
    delete g;
  }
}

// The result is stored first because SwProgressStop clears the rest of the run but leaves Result
// alone. The Finished hook comes last, when the player is already idle and can take a new program;
// callers return straight after.
void Finish(SwProgressPlayer* p, int32_t result) {
  p->Result = result;
  SwProgressStop(p);
  if (p->Class && p->Class->Finished) p->Class->Finished(p, result);
}

SwProgressAction* NewAction(SwProgressPlayer* p, const SW_S_PROGRESS_CMD* cmd, uint32_t len) {
  SwProgressGroup* g = GroupOf(p, cmd->Key.ProgressId);
  if (!g) {
    g = new SwProgressGroup{p, cmd->Key.ProgressId, {}, nullptr, nullptr};
    p->Groups.push_back(g);
  }
  auto a = std::make_unique<SwProgressAction>();
  a->Group = g;
  // Only the fixed part is copied, since the file name has a variable length. The name is kept
  // separately, cut at its first zero or at the end of the element, and gets its own terminator.
  memcpy(&a->Cmd, cmd, SW_PROGRESS_CMD_FIXED);
  a->Cmd.FileName[0] = 0;
  a->FileName.assign(1, '\0');
  if (len > SW_PROGRESS_CMD_FIXED) {
    const char* name = cmd->FileName;
    a->FileName.assign(name, name + strnlen(name, len - SW_PROGRESS_CMD_FIXED));
    a->FileName.push_back('\0');
  }
  a->Action = cmd->Action;
  a->PlaySource = cmd->PlaySource;
  a->Flags = 0;
  a->ActionId = cmd->ActionId;
  a->SequenceId = cmd->SequenceId;
  // Duration 0xffffffff becomes -1. For a pause that gives 0 ms; for other actions both 0 and
  // 0xffffffff give Limit -1, so no group timer, while 500 gives a 500 ms limit.
  int64_t duration = cmd->Duration == 0xffffffffu ? -1 : int64_t(cmd->Duration);
  if (a->Action == SW_E_PROGRESS_ACTION_PAUSE) {
    a->PauseMs = duration < 0 ? 0 : uint32_t(duration);
    a->Limit = -1;  // the pause's stream ends by itself
  } else {
    a->PauseMs = 0;
    a->Limit = duration == 0 ? -1 : duration;
  }
  a->RepeatCount = cmd->Repeat == 0 ? -1 : int64_t(cmd->Repeat);
  a->TimesPlayed = 0;
  a->HostData = nullptr;
  SwProgressAction* out = a.get();
  g->Actions.push_back(std::move(a));
  return out;
}

// Prepares one action: 1 prepared, 2 opening, 0 unusable.
int PrepareAction(SwProgressAction* a) {
  switch (a->Action) {
    case SW_E_PROGRESS_ACTION_AGAIN:
    case SW_E_PROGRESS_ACTION_REPEAT:
      a->Limit = -1;
      // Arriving at the jump is itself counted in TimesPlayed, hence the extra one. With Repeat 2
      // the count becomes 3: arrivals 1 and 2 jump back, and arrival 3 goes on, so the section is
      // heard three times.
      if (a->RepeatCount >= 0) ++a->RepeatCount;
      a->Flags |= SW_PROGRESS_ACTION_PREPARED;
      return 1;
    case SW_E_PROGRESS_ACTION_PLAY_SEQUENCE:
    case SW_E_PROGRESS_ACTION_OFF:
      a->Flags |= SW_PROGRESS_ACTION_PREPARED;
      return 1;
    case SW_E_PROGRESS_ACTION_PAUSE:
      break;
    case SW_E_PROGRESS_ACTION_PLAY_SOUND:
      if (a->PlaySource == SW_E_PROGRESS_SOURCE_TONE || a->PlaySource == SW_E_PROGRESS_SOURCE_FILE) break;
      return 0;
    default:
      return 0;
  }
  SwProgressPlayer* p = a->Group->Player;
  // A result of 2 means the host is still opening the stream; the step is then counted later,
  // through SwProgressActionPrepared. Without a Prepare hook the action counts as prepared.
  int r = p->Host && p->Host->Prepare ? p->Host->Prepare(a) : 1;
  if (r == 1) a->Flags |= SW_PROGRESS_ACTION_PREPARED;
  return r;
}

// The first action of each step of the group, one run of equal ActionId each.
template <class F>
void ForEachStep(SwProgressGroup* g, F f) {
  // ActionIds 0, 1, 1, 2 give the ranges [0,1), [1,3) and [3,4). Only neighbours are joined, so an
  // equal id further on starts a step of its own.
  for (size_t i = 0; i < g->Actions.size();) {
    size_t end = i + 1;
    while (end < g->Actions.size() && g->Actions[end]->ActionId == g->Actions[i]->ActionId) ++end;
    f(i, end);
    i = end;
  }
}

void BecomeReady(SwProgressPlayer* p) {
  // READY is set before the hook is called, because SwProgressBegin does nothing without it and
  // the hook may want to begin at once.
  p->Flags |= SW_PROGRESS_PLAYER_READY;
  if (p->Class && p->Class->Ready) p->Class->Ready(p);
}

size_t IndexOf(SwProgressAction* a) {
  auto& v = a->Group->Actions;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].get() == a) return i;
  return v.size();
}

SwProgressAction* FirstUsable(SwProgressGroup* g, size_t from) {
  for (size_t i = from; i < g->Actions.size(); ++i)
    if (Usable(g->Actions[i].get())) return g->Actions[i].get();
  return nullptr;
}

}  // namespace

SwProgressPlayer::SwProgressPlayer(const SwProgressPlayerClass* cls, const SwProgressHostOps* host,
                                   void* owner)
    : Class(cls),
      Host(host),
      Owner(owner),
      Program(nullptr),
      Env(nullptr),
      Flags(0),
      ProgressId(-1),
      StepsToPrepare(0),
      StepsPrepared(0),
      PendingParses(0),
      Result(0) {}

// Running streams and timers are handed back to the host, but neither Stopped nor Finished is
// called.
SwProgressPlayer::~SwProgressPlayer() {
  DestroyGroups(this);
  if (Program) KerMessRelease(Program);
}

// Takes its own reference on the program, dropped by SwProgressStop, the next load or the
// destructor. Clearing Env matters because it points into the previous message.
void SwProgressLoad(SwProgressPlayer* p, KerMess* program, int32_t progressId) {
  SwProgressStop(p);
  if (p->Program) KerMessRelease(p->Program);
  KerMessAddRef(program);
  p->Program = program;
  p->ProgressId = progressId;
  p->Env = nullptr;
}

// Builds the groups from one SW_IE_PROGRESS_ENV of the program: the first one when first is set,
// otherwise the one after Env. Once the player is READY the call does nothing, so a program that
// can play is not replaced by another alternative.
void SwProgressStart(SwProgressPlayer* p, int first) {
  if (p->Flags & SW_PROGRESS_PLAYER_READY) return;
  void* env = nullptr;
  if (p->Program)
    env = first || !p->Env ? (first ? KerMessFindIe(p->Program, SW_IE_PROGRESS_ENV) : nullptr)
                           : KerMessFindNextIe(p->Program, p->Env, SW_IE_PROGRESS_ENV);
  DestroyGroups(p);
  p->StepsToPrepare = p->StepsPrepared = 0;
  // PREPARING stays off while steps are being counted. If the host reported an action prepared
  // during this time, one step of one would otherwise look like a complete program.
  p->Flags &= ~uint32_t(SW_PROGRESS_PLAYER_PREPARING);
  if (!env) {
    // Only a failed stream asks for the next alternative: none left is that failure's result.
    Finish(p, p->Program && !first ? SW_PROGRESS_RESULT_INVALID_ACTION_RESOURCE
                                   : SW_PROGRESS_RESULT_PARSE_ERROR);
    return;
  }
  p->Env = env;
  bool lead = true;
  for (void* c = KerIeFindChild(env, SW_IE_PROGRESS_CMD); c;
       c = KerIeFindNextChild(env, c, SW_IE_PROGRESS_CMD)) {
    uint32_t len = uint32_t(KerIeHeader(c)->Len);
    if (len < SW_PROGRESS_CMD_FIXED) continue;  // not a command
    auto* cmd = static_cast<SW_S_PROGRESS_CMD*>(c);
    if (lead) {
      // A moment of silence before the first sound, in the first command's group.
      SW_S_PROGRESS_CMD pause;
      // Copying the first command gives the pause its key, so NewAction puts it in the same group,
      // ahead of that command.
      memcpy(&pause, cmd, SW_PROGRESS_CMD_FIXED);
      pause.ActionId = 0;
      pause.Action = SW_E_PROGRESS_ACTION_PAUSE;
      pause.Repeat = 1;
      pause.Duration = SW_PROGRESS_LEAD_PAUSE_MS;
      pause.PlaySource = SW_E_PROGRESS_SOURCE_NONE;
      NewAction(p, &pause, SW_PROGRESS_CMD_FIXED);
      lead = false;
    }
    NewAction(p, cmd, len);
  }
  bool valid = !p->Groups.empty();
  std::vector<SwProgressGroup*> groups = p->Groups;
  for (SwProgressGroup* g : groups) {
    ForEachStep(g, [&](size_t from, size_t end) {
      if (!valid) return;
      ++p->StepsToPrepare;
      int r = 0;
      // The actions of a step are alternatives, tried until one is prepared or opening. With
      // results 0 then 2, a third is left untouched and the step waits for its stream.
      for (size_t i = from; i < end && r == 0; ++i) r = PrepareAction(g->Actions[i].get());
      if (r == 0) valid = false;
      if (r == 1) ++p->StepsPrepared;
    });
  }
  // One step without a usable alternative fails the whole program, and so does an environment that
  // holds no command.
  if (!valid) {
    Finish(p, SW_PROGRESS_RESULT_INVALID_ACTION);
    return;
  }
  p->Flags |= SW_PROGRESS_PLAYER_PREPARING;
  if (p->StepsPrepared >= p->StepsToPrepare) BecomeReady(p);
}

// Returns 1 if a program was running, 0 if there was nothing to stop. The Stopped hook still sees
// the groups and the program. PendingParses is kept, since answers already asked for will still
// arrive.
int SwProgressStop(SwProgressPlayer* p) {
  if (!(p->Flags & SW_PROGRESS_PLAYER_RUNNING)) return 0;
  if (p->Class && p->Class->Stopped) p->Class->Stopped(p);
  DestroyGroups(p);
  p->StepsToPrepare = p->StepsPrepared = 0;
  p->Flags = 0;
  p->ProgressId = -1;
  if (p->Program) KerMessRelease(p->Program);
  p->Program = nullptr;
  p->Env = nullptr;
  return 1;
}

void SwProgressParseSent(SwProgressPlayer* p) {
  ++p->PendingParses;
}

void SwProgressParseConf(SwProgressPlayer* p, KerMess* conf) {
  // Only the answer to the last request counts. With two requests sent, the first answer takes the
  // count from 2 to 1 and is dropped; the second takes it to 0 and is loaded.
  if (p->PendingParses > 0) --p->PendingParses;
  if (p->PendingParses > 0) return;  // a later request's answer follows
  void* info = KerMessFindIe(conf, SW_IE_PROGRESS_CMD_INFO);
  if (!info || uint32_t(KerIeHeader(info)->Len) < sizeof(SW_S_PROGRESS_CMD_INFO)) {
    if (p->Class && p->Class->Finished) p->Class->Finished(p, SW_PROGRESS_RESULT_PARSE_ERROR);
    return;
  }
  // Loading stops whatever was running and clears RUNNING with it, so the new program starts from
  // its first environment.
  SwProgressLoad(p, conf, static_cast<SW_S_PROGRESS_CMD_INFO*>(info)->Key.ProgressId);
  if (!(p->Flags & SW_PROGRESS_PLAYER_RUNNING)) {
    p->Result = 0;
    p->Flags |= SW_PROGRESS_PLAYER_RUNNING;
    SwProgressStart(p, 1);
  }
}

void SwProgressBegin(SwProgressPlayer* p) {
  // If no start action is found, SwProgressPlayNext gets null and ends the program with the
  // current Result.
  if (p->Flags & SW_PROGRESS_PLAYER_READY) SwProgressPlayNext(p, SwProgressFindStart(p, p->ProgressId));
}

// Chooses what follows without changing any state: the same action while it has repeats left, then
// the next usable one in its group, then whatever follows in the nearest group behind that is
// still waiting. With RepeatCount 3, an action played twice is returned once more. Null means the
// program is over.
SwProgressAction* SwProgressNextAction(SwProgressAction* a) {
  if (!a) return nullptr;
  if (!(a->Flags & SW_PROGRESS_ACTION_JUMP) && BelowRepeat(a)) return a;
  SwProgressGroup* g = a->Group;
  if (SwProgressAction* n = FirstUsable(g, IndexOf(a) + 1)) return n;
  SwProgressPlayer* p = g->Player;
  auto it = std::find(p->Groups.begin(), p->Groups.end(), g);
  if (it == p->Groups.end()) return nullptr;
  // When sequence 20 was called from group 10 the list is [20, 10], so the end of 20 continues
  // from the PLAY_SEQUENCE action that is still current in 10.
  for (++it; it != p->Groups.end(); ++it)
    if ((*it)->Current) return SwProgressNextAction((*it)->Current);
  return nullptr;
}

SwProgressAction* SwProgressFindStart(SwProgressPlayer* p, int32_t progressId) {
  SwProgressGroup* g = GroupOf(p, progressId);
  // A group that is already playing is not entered a second time; the choice then falls to
  // whatever follows the front group's current action.
  if (g && !g->Current) return FirstUsable(g, 0);
  if (p->Groups.empty() || !p->Groups.front()->Current) return nullptr;
  return SwProgressNextAction(p->Groups.front()->Current);
}

void SwProgressPlayNext(SwProgressPlayer* p, SwProgressAction* a) {
  // Jumps and an OFF without a limit take no time, so they are handled in this loop rather than by
  // recursion. The step limit ends a program that would otherwise circle here and block the
  // thread.
  for (uint32_t steps = 0;; ++steps) {
    if (!a) {
      Finish(p, p->Result);
      return;
    }
    if (steps >= SW_PROGRESS_MAX_STEPS_UNWAITED) {
      Finish(p, SW_PROGRESS_RESULT_INVALID_ACTION);
      return;
    }
    SwProgressGroup* g = a->Group;
    if (g->Current) {
      // The groups ahead of this one were started from it and are abandoned when it moves on. They
      // are collected first because StopAction reorders p->Groups.
      std::vector<SwProgressGroup*> ahead;
      for (SwProgressGroup* o : p->Groups) {
        if (o == g) break;
        ahead.push_back(o);
      }
      for (SwProgressGroup* o : ahead) {
        if (o->Current) StopAction(o->Current);
        // The counts go back to zero so that a sequence called again plays in full. For a
        // PLAY_SEQUENCE with Repeat 2, the second call finds its group stopped and unplayed.
        for (auto& x : o->Actions) x->TimesPlayed = 0;
      }
      StopAction(g->Current);
    }
    ++a->TimesPlayed;
    g->Current = a;
    MoveGroup(p, g, true);
    a->Flags |= SW_PROGRESS_ACTION_PLAYING;
    // The timer belongs to the group, not the action. A pause has Limit -1 and ends with its
    // stream instead.
    if (a->Limit >= 0 && p->Host && p->Host->TimerStart) p->Host->TimerStart(g, uint32_t(a->Limit));
    if (p->Host && p->Host->Play) p->Host->Play(a);
    // Something other than a jump has now played, so all jumps may be taken again.
    if (!Jumps(a->Action))
      for (SwProgressGroup* o : p->Groups)
        for (auto& x : o->Actions) x->Flags &= ~uint32_t(SW_PROGRESS_ACTION_JUMP);
    switch (a->Action) {
      case SW_E_PROGRESS_ACTION_OFF:
        // A limited OFF waits for the group timer, which comes in through SwProgressTimeout.
        if (a->Limit >= 0) return;
        a = SwProgressNextAction(a);
        continue;
      case SW_E_PROGRESS_ACTION_PLAY_SEQUENCE: {
        // The caller stays current in its own group while the sequence plays, which is how
        // SwProgressNextAction finds the way back.
        SwProgressAction* next = SwProgressFindStart(p, a->SequenceId);
        if (BelowRepeat(a)) a->Flags |= SW_PROGRESS_ACTION_JUMP;
        a = next;
        continue;
      }
      case SW_E_PROGRESS_ACTION_AGAIN:
      case SW_E_PROGRESS_ACTION_REPEAT: {
        size_t at = IndexOf(a);
        if ((a->Flags & SW_PROGRESS_ACTION_JUMP) || !BelowRepeat(a)) {
          a = SwProgressNextAction(a);
          continue;
        }
        // AGAIN goes back to the start of the group, REPEAT only to just after the previous
        // REPEAT. In [A, REPEAT, B, REPEAT] the last one has at = 3 and finds the other at 1, so
        // from = 2 and only B is played again.
        size_t from = 0;
        if (a->Action == SW_E_PROGRESS_ACTION_REPEAT)
          for (size_t i = at; i-- > 0;)
            if (g->Actions[i]->Action == SW_E_PROGRESS_ACTION_REPEAT) {
              from = i + 1;
              break;
            }
        // Without this reset the actions of the section would still count as played out and would
        // not get their own repeats again. Inner repeats start afresh as well.
        for (size_t i = from; i < at; ++i) g->Actions[i]->TimesPlayed = 0;
        // Marked before the search below, so the jump cannot choose itself when nothing before it
        // is usable.
        a->Flags |= SW_PROGRESS_ACTION_JUMP;
        SwProgressAction* next = FirstUsable(g, from);
        a = next;
        continue;
      }
      default:
        return;  // the stream's end or the timer goes on
    }
  }
}

void SwProgressActionPrepared(SwProgressAction* a) {
  SwProgressPlayer* p = a->Group->Player;
  // A second report for the same action must not count its step twice.
  if (a->Flags & SW_PROGRESS_ACTION_PREPARED) return;
  a->Flags |= SW_PROGRESS_ACTION_PREPARED;
  ++p->StepsPrepared;
  if ((p->Flags & SW_PROGRESS_PLAYER_PREPARING) && !(p->Flags & SW_PROGRESS_PLAYER_READY) &&
      p->StepsPrepared >= p->StepsToPrepare)
    BecomeReady(p);
}

void SwProgressActionEnded(SwProgressAction* a) {
  SwProgressGroup* g = a->Group;
  // A late end from a stream that has already been stopped or replaced must not move the program
  // on.
  if (g->Current != a) return;
  a->Flags |= SW_PROGRESS_ACTION_ENDED;
  SwProgressPlayNext(g->Player, SwProgressNextAction(a));
}

void SwProgressActionFailed(SwProgressAction* a) {
  SwProgressGroup* g = a->Group;
  SwProgressPlayer* p = g->Player;
  // From here on Usable skips the action.
  a->Flags &= ~uint32_t(SW_PROGRESS_ACTION_PREPARED);
  size_t i = IndexOf(a) + 1;
  while (i < g->Actions.size() && g->Actions[i]->ActionId == a->ActionId) ++i;
  if (i < g->Actions.size()) {
    SwProgressAction* n = g->Actions[i].get();
    int r = (n->Flags & SW_PROGRESS_ACTION_PREPARED) ? 1 : PrepareAction(n);
    if (r == 1) {
      // It stands in for the failed step.
      ++p->StepsPrepared;
      if ((p->Flags & SW_PROGRESS_PLAYER_PREPARING) && !(p->Flags & SW_PROGRESS_PLAYER_READY) &&
          p->StepsPrepared >= p->StepsToPrepare)
        BecomeReady(p);
    } else if (r == 0 && (p->Flags & SW_PROGRESS_PLAYER_PREPARING)) {
      Finish(p, SW_PROGRESS_RESULT_INVALID_ACTION_RESOURCE);
    }
    return;
  }
  // No later step is left in the group, so the next environment is tried. Unless the player is
  // READY, this deletes the groups, so the action and its group must not be touched afterwards.
  SwProgressStart(p, 0);
}

void SwProgressTimeout(SwProgressPlayer* p, int32_t progressId) {
  if (!(p->Flags & SW_PROGRESS_PLAYER_READY)) return;
  SwProgressGroup* g = GroupOf(p, progressId);
  // A timeout may still arrive after its action was stopped; with nothing current in the group it
  // is ignored.
  if (!g || !g->Current) return;
  // The group need not be at the front: the limit of a PLAY_SEQUENCE can run out while its
  // sequence plays, and SwProgressPlayNext then stops the groups ahead. An action with repeats
  // left is played again.
  SwProgressPlayNext(p, SwProgressNextAction(g->Current));
}

void SwTonePatternsLoad(SwTonePatterns* t, KerMess* ind) {
  for (void* ie = KerMessFirstIe(ind); ie; ie = KerMessNextIe(ind, ie)) {
    if (KerIeHeader(ie)->Type != SW_IE_PROGRESS_KEY ||
        uint32_t(KerIeHeader(ie)->Len) < sizeof(SW_S_PROGRESS_KEY))
      continue;
    auto* key = static_cast<SW_S_PROGRESS_KEY*>(ie);
    std::pair<int32_t, int32_t> k{key->ProgressId, key->LanguageId};
    // The old entry goes first, so a key with no pattern after it simply removes what was stored.
    t->Entries.erase(k);
    for (void* q = KerMessNextIe(ind, ie); q; q = KerMessNextIe(ind, q)) {
      if (KerIeHeader(q)->Type != SW_IE_PROGRESS_TONE_PATTERN) continue;
      auto* items = static_cast<const uint32_t*>(q);
      // The length is in bytes and a partial last item is dropped: 10 bytes give 2 items.
      t->Entries[k].assign(items, items + uint32_t(KerIeHeader(q)->Len) / 4);
      ie = q;  // reading goes on after the pattern
      break;
    }
  }
}

// Null when no pattern is stored for the key and language. The pointer leads into the table, so
// loading the same key again makes it invalid.
const std::vector<uint32_t>* SwTonePatternFind(const SwTonePatterns* t, const SW_S_PROGRESS_KEY& key) {
  auto it = t->Entries.find({key.ProgressId, key.LanguageId});
  return it == t->Entries.end() ? nullptr : &it->second;
}
