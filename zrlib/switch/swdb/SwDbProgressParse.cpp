// Progress programs on the database side: the parse of one program into the command lists of its
// languages (DB_PROGRESS_PARSE_REQ / CONF) and the operations of prompt recording.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <cstring>
#include <vector>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/switch/progress/SwPrompt.h"
#include "zrlib/switch/swdb/SwDb.h"
#include "zrlib/switch/swdb/SwDbProgress.h"

namespace {

// Each cursor below pairs a parameter count with one of these arrays, and the call sites pass the
// same count again before the values. All three must agree with the $n placeholders of the SQL
// text, so a statement that gains a parameter needs a cursor with the longer array.
constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 255, 0, 0};
const DbCursorParam kInt1[] = {kInt};
const DbCursorParam kInt2[] = {kInt, kInt};
const DbCursorParam kInt3[] = {kInt, kInt, kInt};
const DbCursorParam kText1[] = {kText};

const DbColumn kIdColumn = {DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1};
// The result shape of statements that select a single integer named Id: one column of 4 bytes at
// offset 0. IdOf reads exactly that, which is why even a count(*) is aliased to Id further down.
const DbTable kIdShape = {"SW_DB_ID_RESULT",
                          DB_TABLE_F_SHAPE,
                          0,
                          0,
                          4,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          0,
                          nullptr,
                          1,
                          &kIdColumn,
                          0,
                          nullptr,
                          0,
                          nullptr,
                          0,
                          nullptr,
                          {}};

const DbCursor kProgById = {"SW_DB_PROGRESS_Q1", &SW_PROGRESS, nullptr, nullptr, 0, 1, kInt1, {}};
const DbCursor kCmdsOf = {
    "SW_DB_PROGRESS_COMMAND_ORDER", &SW_PROGRESS_COMMAND, nullptr, nullptr, 0, 1, kInt1, {}};
const DbCursor kFileOf = {"SW_DB_PROGRESS_FILE_LANG", &SW_PROGRESS_FILE, nullptr, nullptr, 0, 2, kInt2, {}};
const DbCursor kAuxOf = {"SW_DB_PROGRESS_AUX_LANG", &SW_PROGRESS_AUX, nullptr, nullptr, 0, 2, kInt2, {}};
const DbCursor kToneOf = {"SW_DB_PROGRESS_TONE_LANG", &SW_PROGRESS_TONE, nullptr, nullptr, 0, 2, kInt2, {}};
const DbCursor kId1 = {"SW_DB_ID_INT1", &kIdShape, nullptr, nullptr, 0, 1, kInt1, {}};
const DbCursor kId2 = {"SW_DB_ID_INT2", &kIdShape, nullptr, nullptr, 0, 2, kInt2, {}};
const DbCursor kId3 = {"SW_DB_ID_INT3", &kIdShape, nullptr, nullptr, 0, 3, kInt3, {}};
const DbCursor kIdText = {"SW_DB_ID_TEXT1", &kIdShape, nullptr, nullptr, 0, 1, kText1, {}};

// Sequences nest at most this deep; a deeper program fails for the language.
constexpr int kMaxSequenceDepth = 16;
// Languages a parse tries at most (the requested one and its fallbacks, then 0).
constexpr int kMaxLanguages = 8;

// What one parse carries through the recursion of AddProgram. The builder and the cursor are
// shared by all nested programs, so sequence numbers and spoken parameters run on from one program
// into the next; SwDbProgressParse sets them back for each language.
struct Parse {
  DbItf* Itf;
  SwPromptBuilder B;
  KerMess* Request;
  void* Cursor;  // the next SW_IE_PROGRESS_PAR_DATA of the request, or null
};

// No row becomes -1, so for an insert or update with "returning Id" the same value means that
// nothing was changed. Use it only with kIdShape results.
int32_t IdOf(void* row) {
  return row ? *static_cast<int32_t*>(row) : -1;
}

// The rows are copied out before anything else is done, because callers run further statements for
// each command and row memory does not outlive the next statement. The struct holds only integers,
// so the copy is complete.
std::vector<SW_S_PROGRESS_COMMAND> CommandsOf(DbItf* itf, int32_t progressId) {
  std::vector<SW_S_PROGRESS_COMMAND> out;
  DbItfIterator* it =
      ApiDbItfIteratorSql(itf, 0, "select * from SW_PROGRESS_COMMAND where ProgressId=$1 order by _Order,Id",
                          &kCmdsOf, 1, progressId);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
    out.push_back(*static_cast<SW_S_PROGRESS_COMMAND*>(r));
  return out;
}

// The copy in out is shallow: Name and Number still point into the row, so after the next
// statement only the integer fields may be read. Callers that merely test for existence pass null.
bool ProgramExists(DbItf* itf, int32_t id, SW_S_PROGRESS* out) {
  auto* row = static_cast<SW_S_PROGRESS*>(
      ApiDbItfGetSql(itf, "select * from SW_PROGRESS where Id=$1", &kProgById, 1, id));
  if (!row) return false;
  if (out) *out = *row;
  return true;
}

// The priority and the source ids are not carried over; Sources evaluates them itself and fills
// the command afterwards.
SwPromptRow RowOf(const SW_S_PROGRESS_COMMAND& c) {
  return {c.ProgressId, c.Action, uint32_t(c.Repeat), uint32_t(c.Duration), c.SequenceId, c.Par, c.ParFmt};
}

// A per-language row of a source: the language's own, else (for a language) the one of language 0.
template <class T>
bool LangRow(DbItf* itf, const char* sql, const DbCursor* cursor, int32_t source, uint16_t lang, T* out) {
  // Only the exact language and language 0 are tried here. The fallback languages in between get
  // containers of their own, one per pass in SwDbProgressParse. For language 0 the second query is
  // skipped, as it would be the same one.
  auto* row = static_cast<T*>(ApiDbItfGetSql(itf, sql, cursor, 2, source, int32_t(lang)));
  if (!row && lang != 0) row = static_cast<T*>(ApiDbItfGetSql(itf, sql, cursor, 2, source, 0));
  if (!row) return false;
  *out = *row;
  return true;
}

// The sound sources of a PLAY_SOUND by its priority entries; each found source is one alternative.
void Sources(Parse* p, const SW_S_PROGRESS_COMMAND& c) {
  SwPromptRow row = RowOf(c);
  uint16_t lang = p->B.Language;
  // Decides whether a tone entry may fall back to language 0. An auxiliary port sets it, and a
  // file entry sets it to whether a built-in prompt was added, so a recording alone leaves the
  // fallback open.
  bool remembered = false;
  for (int i = 0; i < 4; ++i) {
    // Priority packs four entries of 3 bits, the first choice in the lowest bits. 83 is 64+16+3
    // and reads as 3, 2, 1, 0: auxiliary port, file, tone, then an empty entry. An empty or
    // unknown entry is handled as a tone and so ends the search.
    uint32_t entry = (uint32_t(c.Priority) >> (3 * i)) & 7u;
    if (entry == SW_E_PROGRESS_SOURCE_FILE) {
      SW_S_PROGRESS_FILE f;
      if (c.FileSourceId != -1 &&
          LangRow(p->Itf, "select * from SW_PROGRESS_FILE where Key_SourceId=$1 and Key_LanguageId=$2",
                  &kFileOf, c.FileSourceId, lang, &f)) {
        // The command must be filled before the next one is added: the reply may be replaced as it
        // grows, and cmd would then point into the old message.
        SW_S_PROGRESS_CMD* cmd = SwPromptAddCmd(&p->B, &row, 0);
        cmd->PlaySource = SW_E_PROGRESS_SOURCE_FILE;
        cmd->StorageId = SW_PROGRESS_STORAGE_PROGRESS;
        cmd->FileId = f.FileId;
      }
      // The built-in prompt follows the recording, whether or not there was one.
      remembered = c.FileDefaultId >= 0 && SwPromptAddFile(&p->B, &row, uint32_t(c.FileDefaultId)) != nullptr;
    } else if (entry == SW_E_PROGRESS_SOURCE_AUX) {
      SW_S_PROGRESS_AUX a;
      if (c.AuxSourceId != -1 &&
          LangRow(p->Itf, "select * from SW_PROGRESS_AUX where Key_SourceId=$1 and Key_LanguageId=$2",
                  &kAuxOf, c.AuxSourceId, lang, &a)) {
        SW_S_PROGRESS_CMD* cmd = SwPromptAddCmd(&p->B, &row, 0);
        cmd->PlaySource = SW_E_PROGRESS_SOURCE_AUX;
        cmd->Aux = a.PortAddr;
        remembered = true;
      }
    } else {
      // Without a tone source the search ends here too, so entries behind a tone entry have no
      // effect.
      if (c.ToneSourceId == -1) return;
      const char* sql =
          "select * from SW_PROGRESS_TONE where Key_SourceId=$1 and Key_LanguageId=$2 order by Id";
      // Only the existence of a first step matters. The command carries the key of the tone, not
      // its steps; those reach the switch through SwDbToneLoadIndCreate.
      void* t = ApiDbItfGetSql(p->Itf, sql, &kToneOf, 2, c.ToneSourceId, int32_t(lang));
      uint16_t toneLang = lang;
      if (!t && lang != 0 && !remembered) {
        t = ApiDbItfGetSql(p->Itf, sql, &kToneOf, 2, c.ToneSourceId, 0);
        toneLang = 0;
      }
      if (t) {
        SW_S_PROGRESS_CMD* cmd = SwPromptAddCmd(&p->B, &row, 0);
        cmd->PlaySource = SW_E_PROGRESS_SOURCE_TONE;
        // The key has to name the language whose rows were found. For a tone stored only under
        // language 0, a key with the requested language would match no loaded pattern.
        cmd->Tone = {c.ToneSourceId, toneLang};
      }
      return;  // a tone entry ends the search, found or not
    }
  }
}

// Whether a command of the open container belongs to the program.
bool InContainer(Parse* p, int32_t progressId) {
  // This also ends cycles: when A plays B and B plays A, the sequence command of A is already in
  // the container by the time B is expanded, so A is not entered again.
  for (void* c = KerIeFindChild(p->B.Env, SW_IE_PROGRESS_CMD); c;
       c = KerIeFindNextChild(p->B.Env, c, SW_IE_PROGRESS_CMD))
    if (static_cast<SW_S_PROGRESS_CMD*>(c)->Key.ProgressId == progressId) return true;
  return false;
}

// The commands of one program for the builder's language, then the programs its sequences name.
bool AddProgram(Parse* p, int32_t progressId, int depth) {
  // The outermost program has depth 0, so depth 16 still passes and 17 fails. The false travels up
  // through all callers, and the whole container of this language is emptied, not just the nested
  // part.
  if (depth > kMaxSequenceDepth) return false;
  std::vector<SW_S_PROGRESS_COMMAND> cmds = CommandsOf(p->Itf, progressId);
  bool sequences = false;
  for (const SW_S_PROGRESS_COMMAND& c : cmds) {
    SwPromptRow row = RowOf(c);
    switch (c.Action) {
      case SW_E_PROGRESS_ACTION_PLAY_SOUND:
        Sources(p, c);
        // Raised once for the whole PLAY_SOUND, after all its alternatives, so that they share one
        // number. It is raised even if no source was found, which leaves a gap.
        ++p->B.Sequence;
        break;
      case SW_E_PROGRESS_ACTION_PLAY_PARAM:
        // Language 0 has no spoken form, so the command is skipped there and takes no parameter.
        if (p->B.Language == 0) break;
        // Each PLAY_PARAM takes the next parameter of the request. Named programs are expanded
        // only after this loop, so a program of PARAM, SEQUENCE(B), PARAM takes the first two
        // itself and B starts with the third. Once the parameters run out, the builder gets null.
        p->B.Param = p->Cursor;
        if (!SwPromptExpandParam(&p->B, &row)) return false;
        if (p->Cursor) p->Cursor = KerMessFindNextIe(p->Request, p->Cursor, SW_IE_PROGRESS_PAR_DATA);
        break;
      case SW_E_PROGRESS_ACTION_PLAY_SEQUENCE:
        sequences = true;
        [[fallthrough]];
      default:
        SwPromptAddCmd(&p->B, &row, 0);
        ++p->B.Sequence;
        break;
    }
  }
  if (!sequences) return true;
  // The second pass runs only after all commands of this program are in the container, since
  // InContainer relies on finding them there. It also keeps the commands of one program together.
  for (const SW_S_PROGRESS_COMMAND& c : cmds) {
    if (c.Action != SW_E_PROGRESS_ACTION_PLAY_SEQUENCE || InContainer(p, c.SequenceId)) continue;
    // A sequence naming a missing program is no error: its command stays in the container and
    // nothing is added for it.
    if (!ProgramExists(p->Itf, c.SequenceId, nullptr)) continue;
    if (!AddProgram(p, c.SequenceId, depth + 1)) return false;
  }
  return true;
}

}  // namespace

void SwDbProgressParse(DbItf* itf, KerMess* req) {
  DbMessOwner reply(
      KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_CONF, 512));
  void* channel = KerMessFindIe(req, SW_IE_CHANNEL_ID);
  // A missing or short channel field is answered as -1, so the reply has the field in every case.
  int32_t channelId = channel && KerIeHeader(channel)->Len >= 4 ? *static_cast<int32_t*>(channel) : -1;
  KerMessAddIe(reply.Slot(), &channelId, SW_IE_CHANNEL_ID, 4);
  void* keyIe = KerMessFindIe(req, SW_IE_PROGRESS_KEY);
  SW_S_PROGRESS program;
  if (keyIe && uint32_t(KerIeHeader(keyIe)->Len) >= sizeof(SW_S_PROGRESS_KEY)) {
    SW_S_PROGRESS_KEY key = *static_cast<SW_S_PROGRESS_KEY*>(keyIe);
    // From here on program is filled. If the test fails, the reply goes out with the channel
    // alone, which tells the sender that there is no such program.
    if (ProgramExists(itf, key.ProgressId, &program)) {
      SW_S_PROGRESS_CMD_INFO info{
          key, program.FlagsAutoDelete ? uint32_t(SW_PROGRESS_CMD_INFO_F_AUTO_DELETE) : 0u};
      KerMessAddIe(reply.Slot(), &info, SW_IE_PROGRESS_CMD_INFO, sizeof info);
      Parse p{itf, {}, req, nullptr};
      p.B.Request = req;
      // The builder replaces the reply as it grows: while it builds, the reply is its own, and a
      // statement that unwinds the request releases it there.
      p.B.Reply = reply.Release();
      p.B.TestCounter = SwDbProgressParseCount();
      uint16_t lang = key.LanguageId == 0 ? uint16_t(KER_LANG_ID_EN) : uint16_t(key.LanguageId);
      // The owner has given the reply up, so an exception from a statement must release the
      // builder's current message here. It is then thrown on to unwind the request.
      try {
        for (int pass = 0; pass < kMaxLanguages; ++pass) {
          // An empty container left by the previous language is used again.
          if (!p.B.Env || KerIeHeader(p.B.Env)->Len != 0)
            p.B.Env = KerMessAddIe(&p.B.Reply, nullptr, SW_IE_PROGRESS_ENV, 0);
          p.B.Language = lang;
          p.B.Sequence = 1;
          p.B.Param = nullptr;
          // Every language starts again at the first parameter; otherwise only the first container
          // would speak them.
          p.Cursor = KerMessFindIe(req, SW_IE_PROGRESS_PAR_DATA);
          // A failed language leaves no partial program behind: its container is cut to length 0
          // and the next pass fills it again.
          if (!AddProgram(&p, key.ProgressId, 0)) KerMessSetLastIeLen(p.B.Reply, p.B.Env, 0);
          if (lang == 0) break;
          lang = KerLangIdParent(lang);
        }
      } catch (...) {
        KerMessRelease(p.B.Reply);
        throw;
      }
      // The builder may have replaced the message, so its current pointer goes back to the owner,
      // not the one released above.
      reply.Reset(p.B.Reply);
    }
  }
  KerMessSendFrom(reply.Release(), req->SrcHandle, ApiDbItfModuleProcess());
  // Counted after the builder has read the counter, so a parse sees the number of parses before
  // it. Requests for missing programs count as well.
  SwDbProgressParseCounted();
}

// ---- prompt recording ----

int32_t SwDbProgressSourceGet(DbItf* itf, const char* name) {
  if (!name) return -1;
  // The name alone decides, whatever kind of source it belongs to; only a newly made one is
  // certain to be a FILE source.
  int32_t id =
      IdOf(ApiDbItfGetSql(itf, "select Id from SW_PROGRESS_SOURCE where Name=$1", &kIdText, 1, name));
  if (id != -1) return id;
  // Wrapping the insert in a "with" clause turns it into a select, so the new id comes back like
  // any other row. The other writes below use the same form.
  return IdOf(ApiDbItfGetSql(
      itf,
      "with r as (insert into SW_PROGRESS_SOURCE (Source,Name) values (2,$1) returning Id) select Id from r",
      &kIdText, 1, name));
}

int32_t SwDbProgressFileSet(DbItf* itf, const char* sourceName, int32_t language, int32_t fileId) {
  int32_t source = SwDbProgressSourceGet(itf, sourceName);
  if (source == -1) return -1;
  // The update is tried first and the insert follows only when it touched no row, so recording a
  // prompt again replaces the file and adds no second row for the language.
  int32_t row =
      IdOf(ApiDbItfGetSql(itf,
                          "with r as (update SW_PROGRESS_FILE set FileId=$3 where Key_SourceId=$1 and "
                          "Key_LanguageId=$2 returning Id) select Id from r",
                          &kId3, 3, source, language, fileId));
  if (row == -1)
    row = IdOf(
        ApiDbItfGetSql(itf,
                       "with r as (insert into SW_PROGRESS_FILE (Key_SourceId,Key_LanguageId,FileId) values "
                       "($1,$2,$3) returning Id) select Id from r",
                       &kId3, 3, source, language, fileId));
  return row == -1 ? -1 : source;
}

int32_t SwDbProgressCommandAdd(DbItf* itf, int32_t programId, int32_t sourceId) {
  // An unknown source does not stop the insert: the command is then stored with a file source of
  // -1, which Sources skips.
  bool known =
      IdOf(ApiDbItfGetSql(itf, "select Id from SW_PROGRESS_SOURCE where Id=$1", &kId1, 1, sourceId)) != -1;
  return IdOf(ApiDbItfGetSql(
      itf,
      "with r as (insert into SW_PROGRESS_COMMAND (ProgressId,Action,Repeat,Duration,"
      "ToneSourceId,FileSourceId,FileDefaultId,AuxSourceId,SequenceId,Priority) values ($1,1,1,-1,"
      "-1,$2,-1,-1,-1,case when $2=-1 then 83 else 83|2 end) returning Id) select Id from r",
      &kId2, 2, programId, known ? sourceId : -1));
}

int32_t SwDbProgressDefine(DbItf* itf, const char* name, int32_t fileId) {
  if (!name) return -1;
  // Defining a name again takes over the existing program: its number is cleared and it becomes
  // auto-deleted. Only a name without a program leads to an insert.
  int32_t program =
      IdOf(ApiDbItfGetSql(itf,
                          "with r as (update SW_PROGRESS set Number=null,Flags_Auto_Delete=true where "
                          "Name=$1 returning Id) select Id from r",
                          &kIdText, 1, name));
  if (program == -1)
    program = IdOf(ApiDbItfGetSql(itf,
                                  "with r as (insert into SW_PROGRESS (Name,Flags_Auto_Delete) values "
                                  "($1,true) returning Id) select Id from r",
                                  &kIdText, 1, name));
  if (program == -1) return -1;
  // The file source bears the same name as the program, so a later definition finds and reuses it.
  int32_t source = SwDbProgressFileSet(itf, name, 0, fileId);
  if (source == -1) return -1;
  // Only the first command in playing order is turned into the PLAY_SOUND; later commands of an
  // existing program stay as they are.
  int32_t first = IdOf(ApiDbItfGetSql(
      itf, "select Id from SW_PROGRESS_COMMAND where ProgressId=$1 order by _Order,Id", &kId1, 1, program));
  if (first == -1) return SwDbProgressCommandAdd(itf, program, source) == -1 ? -1 : program;
  int32_t done =
      IdOf(ApiDbItfGetSql(itf,
                          "with r as (update SW_PROGRESS_COMMAND set Action=1,Repeat=1,FileSourceId=$2,"
                          "Priority=Priority|2 where Id=$1 returning Id) select Id from r",
                          &kId2, 2, first, source));
  return done == -1 ? -1 : program;
}

namespace {

// The existence test of a source key: a source stays while a command of another program still plays
// it.
bool SourceInUse(DbItf* itf, int32_t source, int32_t programId) {
  // All three source columns are checked, since a source may be played as a file, a tone or an
  // auxiliary port. With -1 as programId no real program is left out of the test.
  return IdOf(
             ApiDbItfGetSql(itf,
                            "select Id from SW_PROGRESS_COMMAND where (FileSourceId=$1 or ToneSourceId=$1 or "
                            "AuxSourceId=$1) and ProgressId<>$2",
                            &kId2, 2, source, programId)) != -1;
}

void SourceDelete(DbItf* itf, int32_t source) {
  // The file rows go first because they refer to the source by its key.
  ApiDbItfCommand(itf, "delete from SW_PROGRESS_FILE where Key_SourceId=$1", &kId1, 1, source);
  ApiDbItfCommand(itf, "delete from SW_PROGRESS_SOURCE where Id=$1", &kId1, 1, source);
}

}  // namespace

void SwDbProgressDeleteCommands(DbItf* itf, int32_t programId) {
  // Read before the delete, because afterwards nothing tells which sources the program played.
  std::vector<SW_S_PROGRESS_COMMAND> cmds = CommandsOf(itf, programId);
  ApiDbItfCommand(itf, "delete from SW_PROGRESS_COMMAND where ProgressId=$1", &kId1, 1, programId);
  for (const SW_S_PROGRESS_COMMAND& c : cmds) {
    if (c.FileSourceId == -1) continue;
    // Two commands may share a source. The first then deletes it and the second finds it gone and
    // moves on.
    if (IdOf(ApiDbItfGetSql(itf, "select Id from SW_PROGRESS_SOURCE where Id=$1", &kId1, 1,
                            c.FileSourceId)) == -1)
      continue;
    if (!SourceInUse(itf, c.FileSourceId, programId)) SourceDelete(itf, c.FileSourceId);
  }
}

void SwDbProgressUpdateFiles(DbItf* itf, int32_t programId, int32_t language, const char* sourceName) {
  if (!sourceName) return;
  int32_t source = IdOf(ApiDbItfGetSql(itf, "select Id from SW_PROGRESS_SOURCE where Name=$1 and Source=2",
                                       &kIdText, 1, sourceName));
  if (source == -1) return;
  // Counted before the delete, so 1 means that the row about to go is the last. With files for
  // languages 9 and 0, removing 9 sees 2 and keeps the source; removing 0 afterwards sees 1 and
  // goes on below.
  int32_t files = IdOf(ApiDbItfGetSql(
      itf, "select count(*)::integer as Id from SW_PROGRESS_FILE where Key_SourceId=$1", &kId1, 1, source));
  int32_t gone = IdOf(ApiDbItfGetSql(itf,
                                     "with r as (delete from SW_PROGRESS_FILE where Key_SourceId=$1 and "
                                     "Key_LanguageId=$2 returning Id) select Id from r",
                                     &kId2, 2, source, language));
  if (gone == -1 || files != 1) return;
  ApiDbItfCommand(itf,
                  "update SW_PROGRESS_COMMAND set FileSourceId=-1 where ProgressId=$1 and FileSourceId=$2",
                  &kId2, 2, programId, source);
  // The program's own file references were cleared just above, so the test may include every
  // program, this one too. No file rows are left, so deleting the source row is enough.
  if (!SourceInUse(itf, source, -1))
    ApiDbItfCommand(itf, "delete from SW_PROGRESS_SOURCE where Id=$1", &kId1, 1, source);
}
