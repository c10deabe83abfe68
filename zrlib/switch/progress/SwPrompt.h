// Spoken prompts: the builder that turns a spoken value of a progress program (the time, a date, the
// calling number, a count) into play commands of recorded prompt files, one per word, following the
// grammar of English (9) and Czech (1029). The database side's parse owns one builder per parse and
// language and appends every other command of the program through it as well.
//
// A prompt file is "<locale code>/<name>.pcm" in the LOCALES storage (2); the names are the 318
// entries of SwPromptName. What a word sounds like is the prompt file's business, not the builder's.
//
//   SwPromptBuilder b{request, param, reply, env, KER_LANG_ID_CS, 1, testCounter};
//   SwPromptRow row{progressId, SW_E_PROGRESS_ACTION_PLAY_PARAM, 1, uint32_t(-1), -1,
//                   SW_E_PROGRESS_PAR_ACTUAL_TIME, SW_E_PROGRESS_PAR_FMT_TIME_A};
//   if (!SwPromptExpandParam(&b, &row)) ...  // reply and env may have moved: read them from b
//
// Calls: the kernel's messages, its clock and its language table (zrlib/core).
#pragma once

#include <cstdint>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/kernel/Ker.h"
#include "zrlib/switch/progress/SwProgressTypes.h"

enum : uint32_t { SW_PROMPT_COUNT = 318 };

// The row of a program that a command is built from.
struct SwPromptRow {
  int32_t ProgressId;
  int32_t Action;
  uint32_t Repeat;
  uint32_t Duration;
  int32_t SequenceId;
  int32_t Par;
  int32_t ParFmt;
};

struct SwPromptBuilder {
  KerMess* Request;  // the DB_PROGRESS_PARSE_REQ being parsed
  void* Param;       // its SW_IE_PROGRESS_PAR_DATA of the command being expanded, or null
  KerMess* Reply;    // the DB_PROGRESS_PARSE_CONF being built; replaced when it grows
  void* Env;         // the open SW_IE_PROGRESS_ENV in Reply, always its last field
  uint16_t Language;
  uint32_t Sequence;     // ActionId of the next command
  uint32_t TestCounter;  // the parses since the programs last changed: the TEST values' source
};

// The enumeration name of a prompt; null above 317 and for the unused index 59.
const char* SwPromptName(uint32_t index);
// The index of a prompt name; -1 when none has it.
int32_t SwPromptIndexOf(const char* name);

// Appends a command of the row (name length n still to be written) and returns it; ActionId is the
// builder's sequence counter, which the caller advances.
SW_S_PROGRESS_CMD* SwPromptAddCmd(SwPromptBuilder* b, const SwPromptRow* row, uint32_t n);
// A PLAY_SOUND of prompt `index` from the LOCALES storage; nothing (null) for an unknown index.
SW_S_PROGRESS_CMD* SwPromptAddFile(SwPromptBuilder* b, const SwPromptRow* row, uint32_t index);
// A PLAY_PARAM row spoken from the builder's current parameter: 1 when spoken, 0 when not (wrong
// length, unsupported format or language, failed time conversion). What was appended before a
// failure stays; the parse empties the container.
int SwPromptExpandParam(SwPromptBuilder* b, const SwPromptRow* row);

// Number, date and time speakers (1 when spoken).
int SwPromptSayNumber(SwPromptBuilder* b, const SwPromptRow* row, uint32_t value);
void SwPromptEnNumber(SwPromptBuilder* b, const SwPromptRow* row, uint32_t value);
void SwPromptEnBelow1000(SwPromptBuilder* b, const SwPromptRow* row, uint32_t value);
void SwPromptCsNumber(SwPromptBuilder* b, const SwPromptRow* row, uint32_t value, int gender,
                      int grammarCase);
void SwPromptCsBelow1000(SwPromptBuilder* b, const SwPromptRow* row, uint32_t value, uint32_t whole,
                         int gender, int grammarCase);
void SwPromptCsUnit(SwPromptBuilder* b, const SwPromptRow* row, uint32_t unit, uint32_t whole, int gender,
                    int grammarCase);
int SwPromptEnDate(SwPromptBuilder* b, const SwPromptRow* row, const KER_S_TIME* time);
int SwPromptCsDate(SwPromptBuilder* b, const SwPromptRow* row, const KER_S_TIME* time);
int SwPromptSayTime(SwPromptBuilder* b, const SwPromptRow* row, const KER_S_TIME* time);

// The value spoken for a TEST parameter of a number format, by the test counter's low 6 bits.
uint32_t SwPromptTestValue(uint32_t counter);
