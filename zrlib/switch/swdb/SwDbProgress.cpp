// The progress tables and the tone load of the switch's DB module.
// The table descriptors name only the members they set; the others start empty (zero).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "zrlib/switch/swdb/SwDbProgress.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "zrlib/db/db/DbItfTables.h"

namespace {

// Builds one column descriptor. The parameters are not in the descriptor's own order: def goes in
// before flags, and kind after it. A new column is therefore best made through the helpers below,
// which fix the kind and, except for text, the 4-byte size.
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size,
                       int32_t kind = DB_KIND_VALUE, const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}
// The key column of a table. DB_COLUMN_F_GENERATED marks its value as made by the database, so
// there is no default here.
constexpr DbColumn Serial(const char* name, uint32_t offset) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED);
}
// An integer with a default. The descriptor keeps the pointer, not the number, so def must point
// to something that lives as long as the table, such as the constants below.
constexpr DbColumn Int(const char* name, uint32_t offset, const int32_t* def) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_DEFAULT, def);
}
// A boolean is held in the record as a 4-byte integer, so its default is an int32_t too and the
// member must be 4 bytes wide.
constexpr DbColumn Bool(const char* name, uint32_t offset, const int32_t* def) {
  return Col(DB_COL_BOOLEAN, name, offset, 4, DB_KIND_DEFAULT, def);
}
// A column that points to another table's row. It has no default, and the constraint itself comes
// from a separate Fk entry in the table's foreign keys.
constexpr DbColumn Ref(const char* name, uint32_t offset) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_REFERENCE);
}
constexpr DbColumn Text(const char* name, uint32_t offset, uint32_t length) {
  return Col(DB_COL_VARCHAR, name, offset, length);
}

// Works only on real arrays: the reference parameter keeps the array type, while a pointer would
// compile and give a wrong count.
template <typename A>
constexpr uint32_t Count(const A& a) {
  return uint32_t(sizeof a / sizeof a[0]);
}
// N is deduced from both column lists, so a key whose two sides differ in length does not compile.
// The lists are kept by pointer and need static lifetime.
template <size_t N>
constexpr DbForeignKey Fk(const DbColumn* const (&columns)[N], const DbTable* referenced,
                          const DbColumn* const (&referencedColumns)[N]) {
  return {uint32_t(N), columns, referenced, referencedColumns, 0};
}
// With unique 1 the column combination may occur once in the table; with 0 the index only serves
// lookup and order.
template <size_t N>
constexpr DbIndex Index(const char* name, const DbColumn* const (&columns)[N], uint32_t unique) {
  return {nullptr, name, uint32_t(N), columns, nullptr, unique};
}

// The column defaults. They are named objects because the descriptors store their addresses;
// changing one changes the default of each column that points to it.
const int32_t kZero = 0, kOne = 1, kMinusOne = -1, kPlaySound = 1, kPriority = 83;

// ---- programs ----
using Prog = SW_S_PROGRESS;
// The key and index lists below pick columns by position, here 0 for ID and 1 for NAME. A column
// inserted in front of them shifts those positions without a compile error, so the lists must be
// changed with it. The same holds for the other tables.
const DbColumn kProgCols[] = {
    Serial("ID", offsetof(Prog, Id)),
    Text("NAME", offsetof(Prog, Name), 255),
    Text("NUMBER", offsetof(Prog, Number), 64),
    Bool("FLAGS_SHARED", offsetof(Prog, FlagsShared), &kZero),
    Bool("FLAGS_AUTO_DELETE", offsetof(Prog, FlagsAutoDelete), &kZero),
};
const DbColumn* const kProgKey[] = {&kProgCols[0]};
const DbColumn* const kProgName[] = {&kProgCols[1]};
const DbIndex kProgIndexes[] = {Index("SW_PROGRESS_NAME_UK", kProgName, 1)};

// ---- sources ----
using Src = SW_S_PROGRESS_SOURCE;
const DbColumn kSrcCols[] = {
    Serial("ID", offsetof(Src, Id)),
    Int("SOURCE", offsetof(Src, Source), &kZero),
    Text("NAME", offsetof(Src, Name), 255),
};
const DbColumn* const kSrcKey[] = {&kSrcCols[0]};
const DbColumn* const kSrcName[] = {&kSrcCols[2]};
const DbIndex kSrcIndexes[] = {Index("SW_PROGRESS_SOURCE_NAME_UK", kSrcName, 1)};

// ---- commands ----
using Cmd = SW_S_PROGRESS_COMMAND;
// The source, file and sequence columns are plain integers with default -1, not references: a
// command that uses none of them needs no matching row. Only PROGRESSID is bound to another table.
// ORDER alone is a reserved word in SQL; the column name has a leading underscore.
const DbColumn kCmdCols[] = {
    Serial("ID", offsetof(Cmd, Id)),
    Ref("PROGRESSID", offsetof(Cmd, ProgressId)),
    Int("_ORDER", offsetof(Cmd, Order), &kZero),
    Int("ACTION", offsetof(Cmd, Action), &kPlaySound),
    Int("REPEAT", offsetof(Cmd, Repeat), &kOne),
    Int("DURATION", offsetof(Cmd, Duration), &kMinusOne),
    Int("PRIORITY", offsetof(Cmd, Priority), &kPriority),
    Int("TONESOURCEID", offsetof(Cmd, ToneSourceId), &kMinusOne),
    Int("FILESOURCEID", offsetof(Cmd, FileSourceId), &kMinusOne),
    Int("FILEDEFAULTID", offsetof(Cmd, FileDefaultId), &kMinusOne),
    Int("AUXSOURCEID", offsetof(Cmd, AuxSourceId), &kMinusOne),
    Int("SEQUENCEID", offsetof(Cmd, SequenceId), &kMinusOne),
    Int("PAR", offsetof(Cmd, Par), &kZero),
    Int("PARFMT", offsetof(Cmd, ParFmt), &kZero),
};
const DbColumn* const kCmdProgress[] = {&kCmdCols[1]};
// Not unique: commands of one program may share an _ORDER value, as they do when it is left at its
// default 0.
const DbColumn* const kCmdOrder[] = {&kCmdCols[1], &kCmdCols[2]};
// Only the address of SW_PROGRESS is taken, so its definition can follow further down.
const DbForeignKey kCmdFks[] = {Fk(kCmdProgress, &SW_PROGRESS, kProgKey)};
const DbIndex kCmdIndexes[] = {Index("SW_PROGRESS_COMMAND_ORDER", kCmdOrder, 0)};

// ---- the per-language rows of a source ----
using File = SW_S_PROGRESS_FILE;
const DbColumn kFileCols[] = {
    Serial("ID", offsetof(File, Id)),
    Ref("KEY_SOURCEID", offsetof(File, KeySourceId)),
    Int("KEY_LANGUAGEID", offsetof(File, KeyLanguageId), &kZero),
    Int("FILEID", offsetof(File, FileId), &kMinusOne),
};
const DbColumn* const kFileSource[] = {&kFileCols[1]};
// Unique over source and language together: a source has at most one file per language, but may
// have rows for several languages.
const DbColumn* const kFileLang[] = {&kFileCols[1], &kFileCols[2]};
const DbForeignKey kFileFks[] = {Fk(kFileSource, &SW_PROGRESS_SOURCE, kSrcKey)};
const DbIndex kFileIndexes[] = {Index("SW_PROGRESS_FILE_LANG_UK", kFileLang, 1),
                                Index("SW_PROGRESS_FILE_SOURCE", kFileSource, 0)};

using Aux = SW_S_PROGRESS_AUX;
const DbColumn kAuxCols[] = {
    Serial("ID", offsetof(Aux, Id)),
    Ref("KEY_SOURCEID", offsetof(Aux, KeySourceId)),
    Int("KEY_LANGUAGEID", offsetof(Aux, KeyLanguageId), &kZero),
    Int("PORTADDR", offsetof(Aux, PortAddr), &kMinusOne),
};
const DbColumn* const kAuxSource[] = {&kAuxCols[1]};
// As with the files, one port address per source and language.
const DbColumn* const kAuxLang[] = {&kAuxCols[1], &kAuxCols[2]};
const DbForeignKey kAuxFks[] = {Fk(kAuxSource, &SW_PROGRESS_SOURCE, kSrcKey)};
const DbIndex kAuxIndexes[] = {Index("SW_PROGRESS_AUX_LANG_UK", kAuxLang, 1)};

using Tone = SW_S_PROGRESS_TONE;
const DbColumn kToneCols[] = {
    Serial("ID", offsetof(Tone, Id)),
    Ref("KEY_SOURCEID", offsetof(Tone, KeySourceId)),
    Int("KEY_LANGUAGEID", offsetof(Tone, KeyLanguageId), &kZero),
    Int("ACTION", offsetof(Tone, Action), &kZero),
    Int("DURATION", offsetof(Tone, Duration), &kZero),
};
const DbColumn* const kToneSource[] = {&kToneCols[1]};
// Tones differ from files and aux ports: the index is not unique, since several rows of one source
// and language together form one pattern. ID as the second column gives the rows of a source in
// the order in which the load reads them.
const DbColumn* const kToneSourceId[] = {&kToneCols[1], &kToneCols[0]};
const DbForeignKey kToneFks[] = {Fk(kToneSource, &SW_PROGRESS_SOURCE, kSrcKey)};
const DbIndex kToneIndexes[] = {Index("SW_PROGRESS_TONE_SOURCE", kToneSourceId, 0)};

// Set on all the tables here. Of these, SwDbSubscribe subscribes to SW_PROGRESS_TONE, whose change
// reloads the tones, and SW_PROGRESS_COMMAND, whose change resets the parse count.
constexpr uint32_t kSub = DB_TABLE_F_SUBSCRIBABLE;

// The statement has no parameters: the 0 and the null list here must agree with the 0 that
// SwDbToneLoad passes.
const DbCursor kToneAll = {"SW_DB_PROGRESS_TONE_ALL", &SW_PROGRESS_TONE, nullptr, nullptr, 0, 0, nullptr, {}};

}  // namespace

const DbTable SW_PROGRESS = {.Name = "SW_PROGRESS",
                             .Flags = kSub,
                             .RecordSize = sizeof(Prog),
                             .Key = &kProgCols[0],
                             .ColumnCount = Count(kProgCols),
                             .Columns = kProgCols,
                             .IndexCount = Count(kProgIndexes),
                             .Indexes = kProgIndexes};
const DbTable SW_PROGRESS_SOURCE = {.Name = "SW_PROGRESS_SOURCE",
                                    .Flags = kSub,
                                    .RecordSize = sizeof(Src),
                                    .Key = &kSrcCols[0],
                                    .ColumnCount = Count(kSrcCols),
                                    .Columns = kSrcCols,
                                    .IndexCount = Count(kSrcIndexes),
                                    .Indexes = kSrcIndexes};
const DbTable SW_PROGRESS_COMMAND = {.Name = "SW_PROGRESS_COMMAND",
                                     .Flags = kSub,
                                     .RecordSize = sizeof(Cmd),
                                     .Key = &kCmdCols[0],
                                     .ColumnCount = Count(kCmdCols),
                                     .Columns = kCmdCols,
                                     .ForeignKeyCount = Count(kCmdFks),
                                     .ForeignKeys = kCmdFks,
                                     .IndexCount = Count(kCmdIndexes),
                                     .Indexes = kCmdIndexes};
const DbTable SW_PROGRESS_FILE = {.Name = "SW_PROGRESS_FILE",
                                  .Flags = kSub,
                                  .RecordSize = sizeof(File),
                                  .Key = &kFileCols[0],
                                  .ColumnCount = Count(kFileCols),
                                  .Columns = kFileCols,
                                  .ForeignKeyCount = Count(kFileFks),
                                  .ForeignKeys = kFileFks,
                                  .IndexCount = Count(kFileIndexes),
                                  .Indexes = kFileIndexes};
const DbTable SW_PROGRESS_AUX = {.Name = "SW_PROGRESS_AUX",
                                 .Flags = kSub,
                                 .RecordSize = sizeof(Aux),
                                 .Key = &kAuxCols[0],
                                 .ColumnCount = Count(kAuxCols),
                                 .Columns = kAuxCols,
                                 .ForeignKeyCount = Count(kAuxFks),
                                 .ForeignKeys = kAuxFks,
                                 .IndexCount = Count(kAuxIndexes),
                                 .Indexes = kAuxIndexes};
const DbTable SW_PROGRESS_TONE = {.Name = "SW_PROGRESS_TONE",
                                  .Flags = kSub,
                                  .RecordSize = sizeof(Tone),
                                  .Key = &kToneCols[0],
                                  .ColumnCount = Count(kToneCols),
                                  .Columns = kToneCols,
                                  .ForeignKeyCount = Count(kToneFks),
                                  .ForeignKeys = kToneFks,
                                  .IndexCount = Count(kToneIndexes),
                                  .Indexes = kToneIndexes};

// The list ends with a null pointer instead of carrying a count. Referenced tables stand before
// the tables whose foreign keys name them; keep that order when adding one.
const DbTable* const* SwDbTables() {
  static const DbTable* const kTables[] = {&SW_PROGRESS,
                                           &SW_PROGRESS_SOURCE,
                                           &SW_PROGRESS_COMMAND,
                                           &SW_PROGRESS_FILE,
                                           &SW_PROGRESS_AUX,
                                           &SW_PROGRESS_TONE,
                                           nullptr};
  return kTables;
}

// Makes one tone per run of neighbouring rows with the same source and language, so the result
// depends on the row order. Rows (5,0), (5,0), (5,1) give two tones, with two items and one. The
// source id becomes the key's ProgressId. A duration of 70000 goes in as 65535, and -5 as 0.
std::vector<SwDbTone> SwDbTonesFromRows(const std::vector<SW_S_PROGRESS_TONE>& rows) {
  std::vector<SwDbTone> tones;
  for (const SW_S_PROGRESS_TONE& r : rows) {
    // The empty test must come first, because back() on an empty vector is undefined.
    if (tones.empty() || tones.back().Key.ProgressId != r.KeySourceId ||
        tones.back().Key.LanguageId != r.KeyLanguageId)
      tones.push_back({{r.KeySourceId, r.KeyLanguageId}, {}});
    // Taken after the push, which may move the elements and would leave an earlier reference
    // dangling.
    SwDbTone& t = tones.back();
    // Rows beyond the limit are dropped, but the loop goes on, so the next key still starts its
    // own tone.
    if (t.Items.size() >= SW_DB_TONE_ITEMS_MAX) continue;
    // The duration has 16 bits beside the action: a longer or negative one would change the action.
    t.Items.push_back(SwDbToneItem(r.Action, std::clamp(r.Duration, 0, 0xffff)));
  }
  return tones;
}

// Builds the load message without sending it; the caller owns what happens to it. The capacity
// allows 32 bytes per tone and 4 per item: tones of 3 and 1 items give 64 + 16 = 80. No tones give
// a message without fields.
KerMess* SwDbToneLoadIndCreate(const std::vector<SwDbTone>& tones) {
  uint32_t size = 0;
  for (const SwDbTone& t : tones) size += 32 + uint32_t(t.Items.size()) * 4;
  KerMess* m =
      KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_TONE_LOAD_IND, size);
  // The pattern field carries no key of its own, so each key must stand directly before its
  // pattern.
  for (const SwDbTone& t : tones) {
    KerMessAddIe(&m, &t.Key, SW_IE_PROGRESS_KEY, sizeof t.Key);
    KerMessAddIe(&m, t.Items.data(), SW_IE_PROGRESS_TONE_PATTERN, uint32_t(t.Items.size() * 4));
  }
  return m;
}

// Sends the whole tone table each time, both on subscription and after a change, never just the
// changed rows. Without a destination nothing is read or sent; a missing table or a failed query
// leads to an empty load.
void SwDbToneLoad(DbItf* itf, KER_T_HANDLE dest) {
  if (!dest) return;
  std::vector<SW_S_PROGRESS_TONE> rows;
  if (ApiDbItfTableExists(itf, &SW_PROGRESS_TONE) == DBITF_E_RESULT_OK) {
    // The order by Id decides the sequence of the items in a pattern, and also which rows are
    // neighbours for the grouping in SwDbTonesFromRows.
    DbItfIterator* it =
        ApiDbItfIteratorSql(itf, 0, "select * from SW_PROGRESS_TONE order by Id", &kToneAll, 0);
    // A null iterator skips the loop. Each row is copied, so nothing points into the iterator's
    // data once it moves on.
    for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
      rows.push_back(*static_cast<SW_S_PROGRESS_TONE*>(r));
  }
  // Even without tones: the switch's programs wait for a first load.
  KerMessSendFrom(SwDbToneLoadIndCreate(SwDbTonesFromRows(rows)), dest, ApiDbItfModuleProcess());
}
