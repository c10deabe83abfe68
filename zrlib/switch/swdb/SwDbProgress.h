// The progress tables of the switch's DB module: programs (SW_PROGRESS) with their commands, the named
// sounds (SW_PROGRESS_SOURCE) and their files, auxiliary ports and tone steps per language. The
// module sends the switch every tone as a pattern (DB_PROGRESS_TONE_LOAD_IND) when it subscribes
// and again whenever SW_PROGRESS_TONE changes.
#pragma once

#include <cstdint>
#include <vector>

#include "zrlib/db/db/DbItf.h"
#include "zrlib/switch/sw/SwTypes.h"

struct SW_S_PROGRESS {
  int32_t Id;
  char* Name;
  char* Number;
  int32_t FlagsShared, FlagsAutoDelete;
};
struct SW_S_PROGRESS_COMMAND {
  int32_t Id, ProgressId, Order, Action, Repeat, Duration, Priority, ToneSourceId, FileSourceId,
      FileDefaultId, AuxSourceId, SequenceId, Par, ParFmt;
};
struct SW_S_PROGRESS_SOURCE {
  int32_t Id, Source;
  char* Name;
};
struct SW_S_PROGRESS_FILE {
  int32_t Id, KeySourceId, KeyLanguageId, FileId;
};
struct SW_S_PROGRESS_AUX {
  int32_t Id, KeySourceId, KeyLanguageId, PortAddr;
};
struct SW_S_PROGRESS_TONE {
  int32_t Id, KeySourceId, KeyLanguageId, Action, Duration;
};

// SW_E_PROGRESS_SOURCE
enum : int32_t {
  SW_PROGRESS_SOURCE_NONE = 0,
  SW_PROGRESS_SOURCE_TONE = 1,
  SW_PROGRESS_SOURCE_FILE = 2,
  SW_PROGRESS_SOURCE_AUX = 3
};
// MEDIA_E_AUDIO_PAGING_TONE_ACTION, the ACTION of a tone step.
enum : int32_t {
  SW_TONE_ACTION_SILENT = 0,
  SW_TONE_ACTION_GEN_425HZ = 1,
  SW_TONE_ACTION_THROUGH = 2,
  SW_TONE_ACTION_REPEAT = 3
};
// The steps a tone keeps; later rows of the same tone are left out.
enum : uint32_t { SW_DB_TONE_ITEMS_MAX = 128 };

extern const DbTable SW_PROGRESS;
extern const DbTable SW_PROGRESS_COMMAND;
extern const DbTable SW_PROGRESS_SOURCE;
extern const DbTable SW_PROGRESS_FILE;
extern const DbTable SW_PROGRESS_AUX;
extern const DbTable SW_PROGRESS_TONE;
// The six progress tables, referenced tables first, null-terminated.
const DbTable* const* SwDbTables();

// A tone step as a pattern item: the action in the upper 16 bits, the duration (ms) in the lower.
inline uint32_t SwDbToneItem(int32_t action, int32_t duration) {
  return (uint32_t(action) << 16) | (uint32_t(duration) & 0xffffu);
}

// One tone: its key and items, in the order of the rows' ids.
struct SwDbTone {
  SW_S_PROGRESS_KEY Key;
  std::vector<uint32_t> Items;
};
// Rows in id order to tones: a row whose key differs from the previous row's starts a tone; a tone
// keeps at most SW_DB_TONE_ITEMS_MAX items.
std::vector<SwDbTone> SwDbTonesFromRows(const std::vector<SW_S_PROGRESS_TONE>& rows);
// DB_PROGRESS_TONE_LOAD_IND of the tones (SW_IE_PROGRESS_KEY, then SW_IE_PROGRESS_TONE_PATTERN, per
// tone); without fields when there are none.
KerMess* SwDbToneLoadIndCreate(const std::vector<SwDbTone>& tones);

// ---- on a DB worker ----
// DB_PROGRESS_PARSE_REQ: the program of the request's key as one SW_IE_PROGRESS_ENV per language
// (the requested one, 9 for 0, then each fallback, last 0), answered to the sender as
// DB_PROGRESS_PARSE_CONF; only SW_IE_CHANNEL_ID when the program does not exist.
void SwDbProgressParse(DbItf* itf, KerMess* req);
// Counts one parse (the TEST values of spoken parameters follow the count).
void SwDbProgressParseCounted();

// Prompt recording, inside the caller's transaction; each returns -1 when an insert or update failed.
// The source of that name, made (a FILE source) when there is none.
int32_t SwDbProgressSourceGet(DbItf* itf, const char* name);
// The file of a source in one language (updated or inserted); the source's id.
int32_t SwDbProgressFileSet(DbItf* itf, const char* sourceName, int32_t language, int32_t fileId);
// A PLAY_SOUND of the source (FILESOURCEID and priority bit 2 only when the source exists).
int32_t SwDbProgressCommandAdd(DbItf* itf, int32_t programId, int32_t sourceId);
// The auto-deleted program of that name playing the file (language 0) in its first command.
int32_t SwDbProgressDefine(DbItf* itf, const char* name, int32_t fileId);
// Deletes the program's commands and each file source they played that no other program plays.
void SwDbProgressDeleteCommands(DbItf* itf, int32_t programId);
// Deletes the source's file of the language; when it was the last, the program's commands lose
// the source and the source goes unless another program plays it.
void SwDbProgressUpdateFiles(DbItf* itf, int32_t programId, int32_t language, const char* sourceName);

// Reads SW_PROGRESS_TONE and posts the patterns to dest, a load without tones when the table is
// empty or missing: the switch holds its programs back until a first load came.
void SwDbToneLoad(DbItf* itf, KER_T_HANDLE dest);
