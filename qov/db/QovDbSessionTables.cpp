// The audio tables of run-time sessions, streams, queues and temporary objects, the media library,
// playlists and paging announcements, schedule templates, users, groups and notifications, the
// maintenance queue and the histories.
// Descriptor shapes: QovDbInternal.h. Indexes the schema does not name are called "GEN_" and the MD5
// of the lower-case table name and terms.
#include "qov/db/QovDbInternal.h"
#include "zrlib/db/db/DbItfChangeTables.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sec/secitf/SecItf.h"

using namespace qovdb;

namespace {

// Columns of other tables that keys and delete rules name (the generator reads only their names).
const DbColumn kName_EXTID = NameOnly("EXTID");
// These descriptors are built from a name alone, with no record offset, size or default, so they
// can stand for a column of another table in a key list or rule but cannot serve as a table's own
// Columns, Key or Node entry. kName_Id has the widest use: each array ending in FkRef plus a
// number holds just its address, so the foreign keys below refer to the other table's Id column.
const DbColumn kName_Id = NameOnly("Id");
// ObjectId and ObjectType are used together, in the QOV_TMPL_SET delete rule that reaches
// QOV_SCHED_EVENT. One names the column compared with the set's Id, the other the column compared
// with the rule's fixed type value, so swapping them would still compile and match the wrong rows.
const DbColumn kName_ObjectId = NameOnly("ObjectId");
const DbColumn kName_ObjectType = NameOnly("ObjectType");
// OwnerId and OwnerType serve the delete rule of QOV_SESSION_QUEUE_ITEM, whose target is
// QOV_SESSION. Both columns also have full descriptors in kQovSessionCols, but the rule needs only
// their names, so a rename there has to be repeated here by hand.
const DbColumn kName_OwnerId = NameOnly("OwnerId");
const DbColumn kName_OwnerType = NameOnly("OwnerType");
const DbColumn kName_PropId = NameOnly("PropId");
// TYPE and Type are kept apart because the spelling follows the table that is named: TYPE goes
// with DB_ITF_OPENING_HOURS and DB_ITF_SCHEDULERS, Type with QOV_DEV_SOURCE. Only the name is read
// from these descriptors, so folding the two into one would change the text generated for one
// side.
const DbColumn kName_TYPE = NameOnly("TYPE");
const DbColumn kName_Type = NameOnly("Type");

// ---- QOV_GROUP ----
using QovGroupRec = DRUMLT_S_QOV_GROUP;
// The order of this array matters beyond the table itself, because the key, foreign key and index
// lists below pick columns by position: 0 is Id, 1 Name, 4 Sid and 5 SecGroupId. A column inserted
// before Sid would shift Sid to 5 and SecGroupId to 6, and the lists would still compile while
// pointing at the wrong columns. Add new columns at the end, or renumber the uses. The same holds
// for the other column arrays.
const DbColumn kQovGroupCols[] = {
    Serial("Id", offsetof(QovGroupRec, Id)),
    Text("Name", offsetof(QovGroupRec, Name), 256),
    Bool("IsDefault", offsetof(QovGroupRec, IsDefault), &kFalse),
    Bool("IsDomain", offsetof(QovGroupRec, IsDomain), &kFalse),
    Text("Sid", offsetof(QovGroupRec, Sid), 64),
    Ref("SecGroupId", offsetof(QovGroupRec, SecGroupId)),
    Text("Comment", offsetof(QovGroupRec, Comment), 512),
};
// A foreign key is described by two parallel arrays, the local columns and the referenced ones.
// Entry n of the first pairs with entry n of the second, so both need the same length and order.
// Here the single pair is SecGroupId (position 5) and the Id of SEC_GROUPS.
const DbColumn* const kQovGroupFk0[] = {&kQovGroupCols[5]};
const DbColumn* const kQovGroupFkRef0[] = {&kName_Id};
const DbForeignKey kQovGroupFks[] = {Fk(kQovGroupFk0, &SEC_GROUPS, kQovGroupFkRef0, 0)};
const DbColumn* const kQovGroupIx0[] = {&kQovGroupCols[1]};
const DbColumn* const kQovGroupIx1[] = {&kQovGroupCols[4]};
const DbColumn* const kQovGroupIx2[] = {&kQovGroupCols[5]};
// Each foreign key in these tables also has an index made of just its own column, which is what
// the third entry is for SecGroupId. When a foreign key is added, add such an index with it. The
// last argument differs on purpose between entries: QOV_GROUP_SID passes 1, the other two pass 0.
const DbIndex kQovGroupIndexes[] = {Index("QOV_GROUP_NAME", kQovGroupIx0, 0),
                                    Index("QOV_GROUP_SID", kQovGroupIx1, 1),
                                    Index("GEN_ec7dbb7ea03d50ff0fc5fbe6ff50e3f5", kQovGroupIx2, 0)};
}  // namespace

// The table object stands outside the unnamed namespace, while the arrays it points to stay local
// to this source file. The initializers must follow the order in which DbTable declares its
// members, or the compiler rejects them. Column, foreign key and index counts are taken from the
// arrays, but AfterCount and BeforeCount are written as plain 1, so they must be changed by hand
// if kQovGroupAfter or kQovGroupBefore gains an entry.
const DbTable QOV_GROUP = {.Name = "QOV_GROUP",
                           .Flags = DB_TABLE_F_SUBSCRIBABLE,
                           .RecordSize = sizeof(QovGroupRec),
                           .Key = &kQovGroupCols[0],
                           .ColumnCount = Count(kQovGroupCols),
                           .Columns = kQovGroupCols,
                           .ForeignKeyCount = Count(kQovGroupFks),
                           .ForeignKeys = kQovGroupFks,
                           .IndexCount = Count(kQovGroupIndexes),
                           .Indexes = kQovGroupIndexes,
                           .AfterCount = 1,
                           .After = kQovGroupAfter,
                           .BeforeCount = 1,
                           .Before = kQovGroupBefore};
namespace {

// ---- QOV_LIBRARY ----
using QovLibraryRec = DRUMLT_S_QOV_LIBRARY;
// Offsets come from offsetof and follow the record when its members move, but the text sizes, 256
// for Name and 1024 for RootPath, are literals. They have to be kept in step with the matching
// members of the record, because nothing here compares the two.
const DbColumn kQovLibraryCols[] = {
    Serial("Id", offsetof(QovLibraryRec, Id)),
    Ref("SiteId", offsetof(QovLibraryRec, SiteId)),
    Text("Name", offsetof(QovLibraryRec, Name), 256),
    Int("Category", offsetof(QovLibraryRec, Category), &kI0),
    Text("RootPath", offsetof(QovLibraryRec, RootPath), 1024),
    Bool("SyncDel", offsetof(QovLibraryRec, SyncDel), &kFalse),
};
const DbColumn* const kQovLibraryFk0[] = {&kQovLibraryCols[1]};
const DbColumn* const kQovLibraryFkRef0[] = {&kName_Id};
const DbForeignKey kQovLibraryFks[] = {Fk(kQovLibraryFk0, &QOV_SITE, kQovLibraryFkRef0, 0)};
const DbColumn* const kQovLibraryIx0[] = {&kQovLibraryCols[1]};
// The index name is a literal that was worked out from the table name and its terms, so it does
// not follow a change of kQovLibraryIx0. Pointing that list at another column, or adding one,
// calls for a newly computed name as well; otherwise the name no longer agrees with what it is
// meant to be derived from.
const DbIndex kQovLibraryIndexes[] = {Index("GEN_16c8803f2f3d1be0cfd2b33bd692746c", kQovLibraryIx0, 0)};
}  // namespace

// Members that a table leaves out, such as Node, Before, Funcs and DeleteRules here, take their
// default value rather than staying undefined. A count and its pointer are therefore given
// together or left out together, so that a reader of the descriptor never sees one without the
// other.
const DbTable QOV_LIBRARY = {.Name = "QOV_LIBRARY",
                             .Flags = DB_TABLE_F_SUBSCRIBABLE,
                             .RecordSize = sizeof(QovLibraryRec),
                             .Key = &kQovLibraryCols[0],
                             .ColumnCount = Count(kQovLibraryCols),
                             .Columns = kQovLibraryCols,
                             .ForeignKeyCount = Count(kQovLibraryFks),
                             .ForeignKeys = kQovLibraryFks,
                             .IndexCount = Count(kQovLibraryIndexes),
                             .Indexes = kQovLibraryIndexes,
                             .AfterCount = 1,
                             .After = kQovLibraryAfter};
namespace {

// ---- QOV_LIBRARY_ITEM ----
using QovLibraryItemRec = DRUMLT_S_QOV_LIBRARY_ITEM;
// The record member Result is a nested struct and is stored as two columns: Result_Type at the
// offset of Result.Type and Result_Id at that of Result.Id. The two together fill the one struct,
// so a query that reads or writes one without the other leaves a mixed result in the record.
const DbColumn kQovLibraryItemCols[] = {
    Serial("Id", offsetof(QovLibraryItemRec, Id)),
    Ref("LibraryId", offsetof(QovLibraryItemRec, LibraryId)),
    Text("Path", offsetof(QovLibraryItemRec, Path), 1024),
    Int("Duration", offsetof(QovLibraryItemRec, Duration), &kI0),
    Text("Artist", offsetof(QovLibraryItemRec, Artist), 256),
    Text("Title", offsetof(QovLibraryItemRec, Title), 256),
    Text("Album", offsetof(QovLibraryItemRec, Album), 256),
    IntEnum("Result_Type", offsetof(QovLibraryItemRec, Result.Type), &kI0, &kEnum_APP_E_RESULT_TYPE),
    Int("Result_Id", offsetof(QovLibraryItemRec, Result.Id), &kI0),
    Bool("URL", offsetof(QovLibraryItemRec, URL), &kFalse),
};
const DbColumn* const kQovLibraryItemFk0[] = {&kQovLibraryItemCols[1]};
const DbColumn* const kQovLibraryItemFkRef0[] = {&kName_Id};
// Items hang off QOV_LIBRARY through LibraryId. In turn this table is the target of the columns
// called FileId in QOV_PG_ANN_ITEM and QOV_PLAYLIST_ITEM, so a change to how its rows are keyed or
// removed reaches announcements and playlists too.
const DbForeignKey kQovLibraryItemFks[] = {Fk(kQovLibraryItemFk0, &QOV_LIBRARY, kQovLibraryItemFkRef0, 0)};
const DbColumn* const kQovLibraryItemIx0[] = {&kQovLibraryItemCols[1]};
const DbIndex kQovLibraryItemIndexes[] = {
    Index("GEN_28bbd1f816c4995022c39edec98cec70", kQovLibraryItemIx0, 0)};
}  // namespace

// FuncCount is the result of a call, not Count() on an array as for the columns, and so are the
// three other function counts in this source file. Count and array are thus supplied from the same
// place elsewhere: a function added there needs no edit here.
const DbTable QOV_LIBRARY_ITEM = {.Name = "QOV_LIBRARY_ITEM",
                                  .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                  .RecordSize = sizeof(QovLibraryItemRec),
                                  .Key = &kQovLibraryItemCols[0],
                                  .ColumnCount = Count(kQovLibraryItemCols),
                                  .Columns = kQovLibraryItemCols,
                                  .ForeignKeyCount = Count(kQovLibraryItemFks),
                                  .ForeignKeys = kQovLibraryItemFks,
                                  .IndexCount = Count(kQovLibraryItemIndexes),
                                  .Indexes = kQovLibraryItemIndexes,
                                  .AfterCount = 1,
                                  .After = kQovLibraryItemAfter,
                                  .FuncCount = QovLibraryItemFuncCount(),
                                  .Funcs = kQovLibraryItemFuncs};
namespace {

// ---- QOV_MAINTENANCE ----
using QovMaintenanceRec = DRUMLT_S_QOV_MAINTENANCE;
// The numbered Int, Str and ResInt1 columns are general slots whose names say nothing about their
// content; what a slot holds has to be read from the code that handles the value in Command.
// Reusing or reordering a slot therefore means checking the users of each Command value, not just
// this list.
const DbColumn kQovMaintenanceCols[] = {
    Serial("Id", offsetof(QovMaintenanceRec, Id)),
    Int("Command", offsetof(QovMaintenanceRec, Command), &kI0),
    Int("State", offsetof(QovMaintenanceRec, State), &kI0),
    IntEnum("Result_Type", offsetof(QovMaintenanceRec, Result.Type), &kI0, &kEnum_APP_E_RESULT_TYPE),
    Int("Result_Id", offsetof(QovMaintenanceRec, Result.Id), &kI0),
    Bool("Remove", offsetof(QovMaintenanceRec, Remove), &kFalse),
    Int("Int1", offsetof(QovMaintenanceRec, Int1), &kI0),
    Int("Int2", offsetof(QovMaintenanceRec, Int2), &kI0),
    Int("Int3", offsetof(QovMaintenanceRec, Int3), &kI0),
    Text("Str1", offsetof(QovMaintenanceRec, Str1), 256),
    Text("Str2", offsetof(QovMaintenanceRec, Str2), 256),
    Text("Str3", offsetof(QovMaintenanceRec, Str3), 256),
    Text("Str4", offsetof(QovMaintenanceRec, Str4), 256),
    Text("Str5", offsetof(QovMaintenanceRec, Str5), 256),
    Int("ResInt1", offsetof(QovMaintenanceRec, ResInt1), &kI0),
};
}  // namespace

// Foreign keys and indexes are left out altogether rather than given as empty lists, since C++
// does not allow an array of length zero. The only access path this descriptor offers is the Id
// key, so a search by State or Command has no index to lean on.
const DbTable QOV_MAINTENANCE = {.Name = "QOV_MAINTENANCE",
                                 .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                 .RecordSize = sizeof(QovMaintenanceRec),
                                 .Key = &kQovMaintenanceCols[0],
                                 .ColumnCount = Count(kQovMaintenanceCols),
                                 .Columns = kQovMaintenanceCols,
                                 .AfterCount = 1,
                                 .After = kQovMaintenanceAfter};
namespace {

// ---- QOV_PG_ANN ----
using QovPgAnnRec = DRUMLT_S_QOV_PG_ANN;
// An announcement is only a name here. What it plays is in QOV_PG_ANN_ITEM and where it is used is
// in QOV_PG_ANN_BIND, both of which point back to this Id through a PgAnnId column.
const DbColumn kQovPgAnnCols[] = {
    Serial("Id", offsetof(QovPgAnnRec, Id)),
    Text("Name", offsetof(QovPgAnnRec, Name), 256),
};
}  // namespace

// No triggers are attached and DB_TABLE_F_SUBSCRIBABLE is not set, unlike the bind and item tables
// that refer to this one. Code that has to react to a renamed announcement cannot count on this
// descriptor to bring it about.
const DbTable QOV_PG_ANN = {.Name = "QOV_PG_ANN",
                            .Flags = 0,
                            .RecordSize = sizeof(QovPgAnnRec),
                            .Key = &kQovPgAnnCols[0],
                            .ColumnCount = Count(kQovPgAnnCols),
                            .Columns = kQovPgAnnCols};
namespace {

// ---- QOV_PG_ANN_BIND ----
using QovPgAnnBindRec = DRUMLT_S_QOV_PG_ANN_BIND;
// OwnerId is a reference whose target depends on OwnerType in the same row, so it cannot be given
// one fixed foreign key and has none below. The database will not check it: whoever writes or
// deletes an owner must keep the pair right. Enable passes kTrue, where the Bool columns of the
// tables above pass kFalse.
const DbColumn kQovPgAnnBindCols[] = {
    Serial("Id", offsetof(QovPgAnnBindRec, Id)),
    Bool("Enable", offsetof(QovPgAnnBindRec, Enable), &kTrue),
    IntEnum("Type", offsetof(QovPgAnnBindRec, Type), &kI0, &kEnum_DRUMLT_E_QOV_PG_ANN_TYPE),
    Ref("PgAnnId", offsetof(QovPgAnnBindRec, PgAnnId)),
    IntEnum("OwnerType", offsetof(QovPgAnnBindRec, OwnerType), &kI0, &kEnum_DRUMLT_E_QOV_PG_ANN_OWNER_TYPE),
    Ref("OwnerId", offsetof(QovPgAnnBindRec, OwnerId)),
};
const DbColumn* const kQovPgAnnBindFk0[] = {&kQovPgAnnBindCols[3]};
const DbColumn* const kQovPgAnnBindFkRef0[] = {&kName_Id};
// The last argument is 1 here, whereas the foreign key from QOV_PG_ANN_ITEM to the same parent
// table passes 0. The two child tables are thus set up differently towards one announcement, so do
// not copy one entry over the other.
const DbForeignKey kQovPgAnnBindFks[] = {Fk(kQovPgAnnBindFk0, &QOV_PG_ANN, kQovPgAnnBindFkRef0, 1)};
// The terms are listed as OwnerType, OwnerId, Type (positions 4, 5, 2), not in column order. An
// index is most useful for searches on its leading terms, so with the owner first it finds the
// bindings of one owner, and with Type added the binding of one kind for that owner.
const DbColumn* const kQovPgAnnBindIx0[] = {&kQovPgAnnBindCols[4], &kQovPgAnnBindCols[5],
                                            &kQovPgAnnBindCols[2]};
const DbColumn* const kQovPgAnnBindIx1[] = {&kQovPgAnnBindCols[3]};
// This pair repeats the first two terms of kQovPgAnnBindIx0. It is kept as an index of its own in
// line with the other tables here, where a type column and the id it qualifies have an index over
// just the two.
const DbColumn* const kQovPgAnnBindIx2[] = {&kQovPgAnnBindCols[4], &kQovPgAnnBindCols[5]};
const DbIndex kQovPgAnnBindIndexes[] = {Index("QOV_PG_ANN_BIND_I1", kQovPgAnnBindIx0, 1),
                                        Index("GEN_e9cc943edf7b05dde050a2211bdfb75f", kQovPgAnnBindIx1, 0),
                                        Index("GEN_8559857d0f81d33fad0bc7132d026a98", kQovPgAnnBindIx2, 0)};
}  // namespace

// Changes pass through one After entry, and extra functions come from kQovPgAnnBindFuncs. There is
// no Before entry, so a check that must run ahead of a write to this table needs both BeforeCount
// and Before added, placed after After and ahead of FuncCount.
const DbTable QOV_PG_ANN_BIND = {.Name = "QOV_PG_ANN_BIND",
                                 .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                 .RecordSize = sizeof(QovPgAnnBindRec),
                                 .Key = &kQovPgAnnBindCols[0],
                                 .ColumnCount = Count(kQovPgAnnBindCols),
                                 .Columns = kQovPgAnnBindCols,
                                 .ForeignKeyCount = Count(kQovPgAnnBindFks),
                                 .ForeignKeys = kQovPgAnnBindFks,
                                 .IndexCount = Count(kQovPgAnnBindIndexes),
                                 .Indexes = kQovPgAnnBindIndexes,
                                 .AfterCount = 1,
                                 .After = kQovPgAnnBindAfter,
                                 .FuncCount = QovPgAnnBindFuncCount(),
                                 .Funcs = kQovPgAnnBindFuncs};
namespace {

// ---- QOV_PG_ANN_ITEM ----
using QovPgAnnItemRec = DRUMLT_S_QOV_PG_ANN_ITEM;
// Two constants differ from the usual kI0: Duration passes kIM1 and Action passes kI2. A record
// cleared to zero is therefore not the same as a row that takes these constants, which matters to
// code that fills the record itself before an insert.
const DbColumn kQovPgAnnItemCols[] = {
    Serial("Id", offsetof(QovPgAnnItemRec, Id)),
    Ref("PgAnnId", offsetof(QovPgAnnItemRec, PgAnnId)),
    Int("Sequence", offsetof(QovPgAnnItemRec, Sequence), &kI0),
    Int("Duration", offsetof(QovPgAnnItemRec, Duration), &kIM1),
    IntEnum("Action", offsetof(QovPgAnnItemRec, Action), &kI2, &kEnum_DRUMLT_E_QOV_PG_ANN_ACTION),
    IntEnum("Tone", offsetof(QovPgAnnItemRec, Tone), &kI0, &kEnum_DRUMLT_E_QOV_PG_ANN_TONE),
    Ref("FileId", offsetof(QovPgAnnItemRec, FileId)),
};
const DbColumn* const kQovPgAnnItemFk0[] = {&kQovPgAnnItemCols[1]};
const DbColumn* const kQovPgAnnItemFkRef0[] = {&kName_Id};
const DbColumn* const kQovPgAnnItemFk1[] = {&kQovPgAnnItemCols[6]};
const DbColumn* const kQovPgAnnItemFkRef1[] = {&kName_Id};
// The two references are set up differently: PgAnnId passes 0 and FileId passes 1 as the last
// argument. FileId names a row of QOV_LIBRARY_ITEM, despite a name that suggests a file; a path
// has to be fetched from that table's Path column.
const DbForeignKey kQovPgAnnItemFks[] = {Fk(kQovPgAnnItemFk0, &QOV_PG_ANN, kQovPgAnnItemFkRef0, 0),
                                         Fk(kQovPgAnnItemFk1, &QOV_LIBRARY_ITEM, kQovPgAnnItemFkRef1, 1)};
const DbColumn* const kQovPgAnnItemIx0[] = {&kQovPgAnnItemCols[1]};
const DbColumn* const kQovPgAnnItemIx1[] = {&kQovPgAnnItemCols[6]};
const DbIndex kQovPgAnnItemIndexes[] = {Index("GEN_f06644b9abfdf24e1e8fc605771b45de", kQovPgAnnItemIx0, 0),
                                        Index("GEN_81fb1383285cea9dafa783a2109dee4a", kQovPgAnnItemIx1, 0)};
}  // namespace

// The trigger is specific to this table, and no Before entry exists. Sequence, which gives the
// items an order, appears in none of the indexes, so this descriptor does not stop two items of an
// announcement from having the same number.
const DbTable QOV_PG_ANN_ITEM = {.Name = "QOV_PG_ANN_ITEM",
                                 .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                 .RecordSize = sizeof(QovPgAnnItemRec),
                                 .Key = &kQovPgAnnItemCols[0],
                                 .ColumnCount = Count(kQovPgAnnItemCols),
                                 .Columns = kQovPgAnnItemCols,
                                 .ForeignKeyCount = Count(kQovPgAnnItemFks),
                                 .ForeignKeys = kQovPgAnnItemFks,
                                 .IndexCount = Count(kQovPgAnnItemIndexes),
                                 .Indexes = kQovPgAnnItemIndexes,
                                 .AfterCount = 1,
                                 .After = kQovPgAnnItemAfter};
namespace {

// ---- QOV_PLAYLIST ----
using QovPlaylistRec = DRUMLT_S_QOV_PLAYLIST;
// A playlist row holds neither a name nor a site, and no foreign key leads out of it. The link
// runs the other way: a QOV_DEV_SOURCE row carries the playlist's Id in its PropId column, which
// the delete rule below relies on.
const DbColumn kQovPlaylistCols[] = {
    Serial("Id", offsetof(QovPlaylistRec, Id)),
    Int("RepeatCount", offsetof(QovPlaylistRec, RepeatCount), &kI1),
    Bool("SHUFFLE", offsetof(QovPlaylistRec, SHUFFLE), &kFalse),
};
// The target column is PropId in QOV_DEV_SOURCE, matched against the playlist's own Id from
// kQovPlaylistKey. Like the two sides of a foreign key, the two lists are read pairwise, and the
// leading 1 in the rule has to agree with their length.
const DbColumn* const kQovPlaylistDel0[] = {&kName_PropId};
const DbColumn* const kQovPlaylistKey[] = {&kQovPlaylistCols[0]};
// This rule covers a link that no foreign key can express, because PropId means a playlist only
// for one kind of source. For the playlist with Id 7 it picks the QOV_DEV_SOURCE rows with Type
// equal to 34 and PropId equal to 7. Without the Type test, a source of another kind whose PropId
// happened to be 7 would match too. The 34 is a bare literal and must stay equal to the value
// stored in Type.
const DbDeleteRule kQovPlaylistDeletes[] = {
    {1, kQovPlaylistKey, &QOV_DEV_SOURCE, &kName_Type, 34, kQovPlaylistDel0, 0}};
}  // namespace

// The delete rule members come after the place for foreign keys and indexes, both absent here, and
// before the triggers. That order is set by DbTable, so a foreign key added later has to go above
// DeleteRuleCount.
const DbTable QOV_PLAYLIST = {.Name = "QOV_PLAYLIST",
                              .Flags = DB_TABLE_F_SUBSCRIBABLE,
                              .RecordSize = sizeof(QovPlaylistRec),
                              .Key = &kQovPlaylistCols[0],
                              .ColumnCount = Count(kQovPlaylistCols),
                              .Columns = kQovPlaylistCols,
                              .DeleteRuleCount = Count(kQovPlaylistDeletes),
                              .DeleteRules = kQovPlaylistDeletes,
                              .AfterCount = 1,
                              .After = kQovPlaylistAfter};
namespace {

// ---- QOV_PLAYLIST_ITEM ----
using QovPlaylistItemRec = DRUMLT_S_QOV_PLAYLIST_ITEM;
// Sequence gives the playing order its column, but it is in neither index and nothing in this
// descriptor keeps its values distinct or without gaps. Code that moves items has to renumber them
// itself, and code that reads them should sort by Sequence instead of relying on Id order.
const DbColumn kQovPlaylistItemCols[] = {
    Serial("Id", offsetof(QovPlaylistItemRec, Id)),
    Ref("PlaylistId", offsetof(QovPlaylistItemRec, PlaylistId)),
    Ref("FileId", offsetof(QovPlaylistItemRec, FileId)),
    Int("Sequence", offsetof(QovPlaylistItemRec, Sequence), &kI0),
};
const DbColumn* const kQovPlaylistItemFk0[] = {&kQovPlaylistItemCols[1]};
const DbColumn* const kQovPlaylistItemFkRef0[] = {&kName_Id};
const DbColumn* const kQovPlaylistItemFk1[] = {&kQovPlaylistItemCols[2]};
const DbColumn* const kQovPlaylistItemFkRef1[] = {&kName_Id};
// Both foreign keys pass 0, including the one on FileId. In QOV_PG_ANN_ITEM the column of the same
// name and the same target passes 1, so what holds for a library item used in an announcement
// should not be assumed for one used in a playlist.
const DbForeignKey kQovPlaylistItemFks[] = {
    Fk(kQovPlaylistItemFk0, &QOV_PLAYLIST, kQovPlaylistItemFkRef0, 0),
    Fk(kQovPlaylistItemFk1, &QOV_LIBRARY_ITEM, kQovPlaylistItemFkRef1, 0)};
const DbColumn* const kQovPlaylistItemIx0[] = {&kQovPlaylistItemCols[1]};
const DbColumn* const kQovPlaylistItemIx1[] = {&kQovPlaylistItemCols[2]};
const DbIndex kQovPlaylistItemIndexes[] = {
    Index("GEN_483a0a07c869f61b49e7c83100d48dcf", kQovPlaylistItemIx0, 0),
    Index("GEN_dcb78977c1a04143c8799ba115fa934b", kQovPlaylistItemIx1, 0)};
}  // namespace

// Both the After trigger and the function list belong to this table alone. The parent QOV_PLAYLIST
// has its own trigger, so work that depends on a playlist as a whole may have to be considered in
// both places.
const DbTable QOV_PLAYLIST_ITEM = {.Name = "QOV_PLAYLIST_ITEM",
                                   .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                   .RecordSize = sizeof(QovPlaylistItemRec),
                                   .Key = &kQovPlaylistItemCols[0],
                                   .ColumnCount = Count(kQovPlaylistItemCols),
                                   .Columns = kQovPlaylistItemCols,
                                   .ForeignKeyCount = Count(kQovPlaylistItemFks),
                                   .ForeignKeys = kQovPlaylistItemFks,
                                   .IndexCount = Count(kQovPlaylistItemIndexes),
                                   .Indexes = kQovPlaylistItemIndexes,
                                   .AfterCount = 1,
                                   .After = kQovPlaylistItemAfter,
                                   .FuncCount = QovPlaylistItemFuncCount(),
                                   .Funcs = kQovPlaylistItemFuncs};
namespace {

// ---- QOV_SESSION_QUEUE ----
using QovSessionQueueRec = DRUMLT_S_QOV_SESSION_QUEUE;
// LifeTime passes kI180, so a queue created without a value for it is not left at zero. The
// entries of a queue are in QOV_SESSION_QUEUE_ITEM and carry an ExpiryTime of their own; this
// descriptor does not tie the two columns together, so changing LifeTime does not by itself alter
// entries already stored.
const DbColumn kQovSessionQueueCols[] = {
    Serial("Id", offsetof(QovSessionQueueRec, Id)),
    Ref("SiteId", offsetof(QovSessionQueueRec, SiteId)),
    Text("Name", offsetof(QovSessionQueueRec, Name), 256),
    Int("LifeTime", offsetof(QovSessionQueueRec, LifeTime), &kI180),
};
const DbColumn* const kQovSessionQueueFk0[] = {&kQovSessionQueueCols[1]};
const DbColumn* const kQovSessionQueueFkRef0[] = {&kName_Id};
const DbForeignKey kQovSessionQueueFks[] = {Fk(kQovSessionQueueFk0, &QOV_SITE, kQovSessionQueueFkRef0, 0)};
const DbColumn* const kQovSessionQueueIx0[] = {&kQovSessionQueueCols[1]};
const DbIndex kQovSessionQueueIndexes[] = {
    Index("GEN_e6bbf6a7c144e57780542a622b9628ed", kQovSessionQueueIx0, 0)};
}  // namespace

// DB_TABLE_F_SUBSCRIBABLE is set although no trigger is attached; it is the one table here with
// that combination. The flag and the After entry are thus separate settings, and removing a
// trigger elsewhere is no reason to drop the flag.
const DbTable QOV_SESSION_QUEUE = {.Name = "QOV_SESSION_QUEUE",
                                   .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                   .RecordSize = sizeof(QovSessionQueueRec),
                                   .Key = &kQovSessionQueueCols[0],
                                   .ColumnCount = Count(kQovSessionQueueCols),
                                   .Columns = kQovSessionQueueCols,
                                   .ForeignKeyCount = Count(kQovSessionQueueFks),
                                   .ForeignKeys = kQovSessionQueueFks,
                                   .IndexCount = Count(kQovSessionQueueIndexes),
                                   .Indexes = kQovSessionQueueIndexes};
namespace {

// ---- QOV_SESSION ----
using QovSessionRec = DRUMLT_S_QOV_SESSION;
// The five AudioProp columns flatten a nested struct, and QOV_STREAM repeats them with the same
// constants (kI12, kI192000, kI48000, kI1, kI1); change both together if sessions and streams are
// to start out alike. The SQL name AudioProp_Bitrate differs in case from the member BitRate, so
// neither can be derived from the other. Stamp passes kI2147483647, the largest signed 32-bit
// value if the name is right, so adding one to it in that type would overflow.
const DbColumn kQovSessionCols[] = {
    Serial("Id", offsetof(QovSessionRec, Id)),
    Node(offsetof(QovSessionRec, NodeId)),
    Ref("SourceId", offsetof(QovSessionRec, SourceId)),
    Ref("PropId", offsetof(QovSessionRec, PropId)),
    IntEnum("OwnerType", offsetof(QovSessionRec, OwnerType), &kI0, &kEnum_DRUMLT_E_QOV_SESSION_OWNER_TYPE),
    Ref("OwnerId", offsetof(QovSessionRec, OwnerId)),
    Bool("Share", offsetof(QovSessionRec, Share), &kFalse),
    Bool("Sched", offsetof(QovSessionRec, Sched), &kFalse),
    IntEnum("Status", offsetof(QovSessionRec, Status), &kI1, &kEnum_DRUMLT_E_QOV_SOURCE_STATUS),
    IntEnum("Result_Type", offsetof(QovSessionRec, Result.Type), &kI0, &kEnum_APP_E_RESULT_TYPE),
    Int("Result_Id", offsetof(QovSessionRec, Result.Id), &kI0),
    IntEnum("AudioProp_Codec", offsetof(QovSessionRec, AudioProp.Codec), &kI12, &kEnum_MEDIA_E_AUDIO_CODING),
    Int("AudioProp_Bitrate", offsetof(QovSessionRec, AudioProp.BitRate), &kI192000),
    Int("AudioProp_SampleRate", offsetof(QovSessionRec, AudioProp.SampleRate), &kI48000),
    IntEnum("AudioProp_SampleFormat", offsetof(QovSessionRec, AudioProp.SampleFormat), &kI1,
            &kEnum_MEDIA_E_SAMPLE_FORMAT),
    Int("AudioProp_ChannelLayout", offsetof(QovSessionRec, AudioProp.ChannelLayout), &kI1),
    Time("StartTime", offsetof(QovSessionRec, StartTime)),
    Int("Stamp", offsetof(QovSessionRec, Stamp), &kI2147483647),
    Int("Handle", offsetof(QovSessionRec, Handle), &kI0),
};
const DbColumn* const kQovSessionFk0[] = {&kQovSessionCols[1]};
const DbColumn* const kQovSessionFkRef0[] = {&kName_Id};
const DbColumn* const kQovSessionFk1[] = {&kQovSessionCols[2]};
const DbColumn* const kQovSessionFkRef1[] = {&kName_Id};
const DbColumn* const kQovSessionFk2[] = {&kQovSessionCols[3]};
const DbColumn* const kQovSessionFkRef2[] = {&kName_Id};
// NodeId refers to DB_ITF_ACTIVE_INSTANCES here and in QOV_STREAM, while the histories, the source
// statistics and the temporary objects refer to DB_ITF_INSTANCES. Session and stream rows are
// thereby bound to an instance that is listed as active, and the other rows only to one that is
// known. Keep the two targets apart when copying a descriptor.
const DbForeignKey kQovSessionFks[] = {Fk(kQovSessionFk0, &DB_ITF_ACTIVE_INSTANCES, kQovSessionFkRef0, 0),
                                       Fk(kQovSessionFk1, &QOV_DEV_SOURCE, kQovSessionFkRef1, 0),
                                       Fk(kQovSessionFk2, &QOV_PROP, kQovSessionFkRef2, 0)};
// QOV_SESSION_I1 is built over SourceId, PropId and NodeId in that order, positions 2, 3 and 1.
// Node comes last, so the index also serves a search for a source and property on whatever node
// they run; a search by node alone has to use kQovSessionIx1.
const DbColumn* const kQovSessionIx0[] = {&kQovSessionCols[2], &kQovSessionCols[3], &kQovSessionCols[1]};
const DbColumn* const kQovSessionIx1[] = {&kQovSessionCols[1]};
const DbColumn* const kQovSessionIx2[] = {&kQovSessionCols[2]};
const DbColumn* const kQovSessionIx3[] = {&kQovSessionCols[3]};
// OwnerType and OwnerId are indexed together because an id without its type is ambiguous. OwnerId
// has no foreign key, so this pair is how the sessions of an owner are found, and the delete rule
// of QOV_SESSION_QUEUE_ITEM matches on exactly these two columns.
const DbColumn* const kQovSessionIx4[] = {&kQovSessionCols[4], &kQovSessionCols[5]};
const DbIndex kQovSessionIndexes[] = {Index("QOV_SESSION_I1", kQovSessionIx0, 1),
                                      Index("GEN_15167c328e7f0df266dad0c8679e238e", kQovSessionIx1, 0),
                                      Index("GEN_ee8f0391866c5b00546493b2b6dbbb45", kQovSessionIx2, 0),
                                      Index("GEN_695841280b2e8fd5f335257907c119c5", kQovSessionIx3, 0),
                                      Index("GEN_890b214faa44bbd509e791862bc8acef", kQovSessionIx4, 0)};
}  // namespace

// Key and Node point at elements of kQovSessionCols instead of holding copies, so they are
// positions like the ones in the index lists. If NodeId moves within the array, Node has to move
// with it, or another column would be taken for the node. This table also has all three hooks: an
// After trigger, a Before trigger and functions.
const DbTable QOV_SESSION = {.Name = "QOV_SESSION",
                             .Flags = DB_TABLE_F_SUBSCRIBABLE,
                             .RecordSize = sizeof(QovSessionRec),
                             .Key = &kQovSessionCols[0],
                             .Node = &kQovSessionCols[1],
                             .ColumnCount = Count(kQovSessionCols),
                             .Columns = kQovSessionCols,
                             .ForeignKeyCount = Count(kQovSessionFks),
                             .ForeignKeys = kQovSessionFks,
                             .IndexCount = Count(kQovSessionIndexes),
                             .Indexes = kQovSessionIndexes,
                             .AfterCount = 1,
                             .After = kQovSessionAfter,
                             .BeforeCount = 1,
                             .Before = kQovSessionBefore,
                             .FuncCount = QovSessionFuncCount(),
                             .Funcs = kQovSessionFuncs};
namespace {

// ---- QOV_SESSION_HISTORY ----
using QovSessionHistoryRec = DRUMLT_S_QOV_SESSION_HISTORY;
// SourceId, PropId and OwnerId are plain Int columns here, not references as in QOV_SESSION, and
// none has a foreign key. A history row can therefore outlive the source or owner it tells of.
// SourceType and SourceName are stored in the row itself, so it stays readable when the id no
// longer leads anywhere; do not turn these ids into Ref columns without weighing that.
const DbColumn kQovSessionHistoryCols[] = {
    Serial("Id", offsetof(QovSessionHistoryRec, Id)),
    Node(offsetof(QovSessionHistoryRec, NodeId)),
    Int("SourceId", offsetof(QovSessionHistoryRec, SourceId), &kI0),
    Int("PropId", offsetof(QovSessionHistoryRec, PropId), &kI0),
    IntEnum("Status", offsetof(QovSessionHistoryRec, Status), &kI1, &kEnum_DRUMLT_E_QOV_HISTORY_STATUS),
    Time("Time", offsetof(QovSessionHistoryRec, Time)),
    IntEnum("OwnerType", offsetof(QovSessionHistoryRec, OwnerType), &kI0,
            &kEnum_DRUMLT_E_QOV_SESSION_OWNER_TYPE),
    Int("OwnerId", offsetof(QovSessionHistoryRec, OwnerId), &kI0),
    IntEnum("Result_Type", offsetof(QovSessionHistoryRec, Result.Type), &kI0, &kEnum_APP_E_RESULT_TYPE),
    Int("Result_Id", offsetof(QovSessionHistoryRec, Result.Id), &kI0),
    IntEnum("SourceType", offsetof(QovSessionHistoryRec, SourceType), &kI0, &kEnum_DRUMLT_E_QOV_SOURCE_TYPE),
    Int("PliId", offsetof(QovSessionHistoryRec, PliId), &kI0),
    Text("SourceName", offsetof(QovSessionHistoryRec, SourceName), 256),
};
const DbColumn* const kQovSessionHistoryFk0[] = {&kQovSessionHistoryCols[1]};
const DbColumn* const kQovSessionHistoryFkRef0[] = {&kName_Id};
// NodeId is the single enforced reference of this table, and it points at DB_ITF_INSTANCES and not
// at the active ones. A past session thus remains valid as a row after its node has dropped out of
// the active list.
const DbForeignKey kQovSessionHistoryFks[] = {
    Fk(kQovSessionHistoryFk0, &DB_ITF_INSTANCES, kQovSessionHistoryFkRef0, 0)};
// Position 5 is Time. The named index lets a history be read or trimmed by period without scanning
// the table; QOV_SYSTEM_HISTORY has the same arrangement, while QOV_UPDATE_HISTORY and
// QOV_USER_LOGIN_HISTORY have no index on Time.
const DbColumn* const kQovSessionHistoryIx0[] = {&kQovSessionHistoryCols[5]};
const DbColumn* const kQovSessionHistoryIx1[] = {&kQovSessionHistoryCols[1]};
const DbIndex kQovSessionHistoryIndexes[] = {
    Index("QOV_SESSION_HISTORY_I1", kQovSessionHistoryIx0, 0),
    Index("GEN_9672400ffd387e61eca7ffe6d45ea4e2", kQovSessionHistoryIx1, 0)};
}  // namespace

// kQovHistoryIdAfter is shared by five tables: this one, the system, update and user login
// histories, and QOV_USER_NOTIFY. An edit to that trigger acts on all five, so it must not depend
// on a column that only one of them has. The Before trigger is separate for each, which makes it
// the place for behaviour that belongs to one table.
const DbTable QOV_SESSION_HISTORY = {.Name = "QOV_SESSION_HISTORY",
                                     .Flags = 0,
                                     .RecordSize = sizeof(QovSessionHistoryRec),
                                     .Key = &kQovSessionHistoryCols[0],
                                     .Node = &kQovSessionHistoryCols[1],
                                     .ColumnCount = Count(kQovSessionHistoryCols),
                                     .Columns = kQovSessionHistoryCols,
                                     .ForeignKeyCount = Count(kQovSessionHistoryFks),
                                     .ForeignKeys = kQovSessionHistoryFks,
                                     .IndexCount = Count(kQovSessionHistoryIndexes),
                                     .Indexes = kQovSessionHistoryIndexes,
                                     .AfterCount = 1,
                                     .After = kQovHistoryIdAfter,
                                     .BeforeCount = 1,
                                     .Before = kQovSessionHistoryBefore};
namespace {

// ---- QOV_SESSION_QUEUE_ITEM ----
using QovSessionQueueItemRec = DRUMLT_S_QOV_SESSION_QUEUE_ITEM;
// Apart from its queue, an entry names the same things as a session: an owner given by type and
// id, a source and a property. There is no node column, so an entry is not bound to an instance,
// and ExpiryTime has no index, so a sweep for expired entries cannot use one.
const DbColumn kQovSessionQueueItemCols[] = {
    Serial("Id", offsetof(QovSessionQueueItemRec, Id)),
    Ref("QueueId", offsetof(QovSessionQueueItemRec, QueueId)),
    IntEnum("OwnerType", offsetof(QovSessionQueueItemRec, OwnerType), &kI0,
            &kEnum_DRUMLT_E_QOV_SESSION_OWNER_TYPE),
    Ref("OwnerId", offsetof(QovSessionQueueItemRec, OwnerId)),
    Ref("SourceId", offsetof(QovSessionQueueItemRec, SourceId)),
    Ref("PropId", offsetof(QovSessionQueueItemRec, PropId)),
    Time("ExpiryTime", offsetof(QovSessionQueueItemRec, ExpiryTime)),
};
const DbColumn* const kQovSessionQueueItemFk0[] = {&kQovSessionQueueItemCols[1]};
const DbColumn* const kQovSessionQueueItemFkRef0[] = {&kName_Id};
const DbColumn* const kQovSessionQueueItemFk1[] = {&kQovSessionQueueItemCols[4]};
const DbColumn* const kQovSessionQueueItemFkRef1[] = {&kName_Id};
const DbColumn* const kQovSessionQueueItemFk2[] = {&kQovSessionQueueItemCols[5]};
const DbColumn* const kQovSessionQueueItemFkRef2[] = {&kName_Id};
// The references to QOV_DEV_SOURCE and QOV_PROP mirror those of QOV_SESSION, so a queued entry
// cannot name a source or property that does not exist. The owner pair is left out because OwnerId
// has no single target table.
const DbForeignKey kQovSessionQueueItemFks[] = {
    Fk(kQovSessionQueueItemFk0, &QOV_SESSION_QUEUE, kQovSessionQueueItemFkRef0, 0),
    Fk(kQovSessionQueueItemFk1, &QOV_DEV_SOURCE, kQovSessionQueueItemFkRef1, 0),
    Fk(kQovSessionQueueItemFk2, &QOV_PROP, kQovSessionQueueItemFkRef2, 0)};
const DbColumn* const kQovSessionQueueItemIx0[] = {&kQovSessionQueueItemCols[1]};
const DbColumn* const kQovSessionQueueItemIx1[] = {&kQovSessionQueueItemCols[5]};
const DbColumn* const kQovSessionQueueItemIx2[] = {&kQovSessionQueueItemCols[4]};
const DbColumn* const kQovSessionQueueItemIx3[] = {&kQovSessionQueueItemCols[2],
                                                   &kQovSessionQueueItemCols[3]};
// The numbers in the array names do not line up with those of the foreign keys:
// kQovSessionQueueItemIx1 holds PropId and Ix2 holds SourceId, while Fk1 is SourceId and Fk2 is
// PropId. Go by the positions inside the arrays, 5 and 4, when matching a key to its index.
const DbIndex kQovSessionQueueItemIndexes[] = {
    Index("GEN_75675466e2ce2fb879ed8942863f70c8", kQovSessionQueueItemIx0, 0),
    Index("GEN_c9a60ae7bae07b58cb6ca7cc5dd07040", kQovSessionQueueItemIx1, 0),
    Index("GEN_eeef780909b6b996599c25fd5714b884", kQovSessionQueueItemIx2, 0),
    Index("GEN_bca58c6c83e10af3da51eb346fc0d03a", kQovSessionQueueItemIx3, 0)};
const DbColumn* const kQovSessionQueueItemDel0[] = {&kName_OwnerId};
const DbColumn* const kQovSessionQueueItemKey[] = {&kQovSessionQueueItemCols[0]};
// A session can be owned by a queue entry, and this rule ties the two. For the entry with Id 9 it
// picks the QOV_SESSION rows with OwnerType equal to 5 and OwnerId equal to 9; the type test keeps
// out sessions whose owner of another kind also has the number 9. The last member is 1, where the
// rules of QOV_PLAYLIST and QOV_TMPL_SET have 0, so the entries are not interchangeable.
const DbDeleteRule kQovSessionQueueItemDeletes[] = {
    {1, kQovSessionQueueItemKey, &QOV_SESSION, &kName_OwnerType, 5, kQovSessionQueueItemDel0, 1}};
}  // namespace

// Indexes come first and delete rules second, the order DbTable demands when a table has both. The
// Before trigger is the table's own, while the After entry is kQovEmptyAfter, which no other table
// here uses.
const DbTable QOV_SESSION_QUEUE_ITEM = {.Name = "QOV_SESSION_QUEUE_ITEM",
                                        .Flags = 0,
                                        .RecordSize = sizeof(QovSessionQueueItemRec),
                                        .Key = &kQovSessionQueueItemCols[0],
                                        .ColumnCount = Count(kQovSessionQueueItemCols),
                                        .Columns = kQovSessionQueueItemCols,
                                        .ForeignKeyCount = Count(kQovSessionQueueItemFks),
                                        .ForeignKeys = kQovSessionQueueItemFks,
                                        .IndexCount = Count(kQovSessionQueueItemIndexes),
                                        .Indexes = kQovSessionQueueItemIndexes,
                                        .DeleteRuleCount = Count(kQovSessionQueueItemDeletes),
                                        .DeleteRules = kQovSessionQueueItemDeletes,
                                        .AfterCount = 1,
                                        .After = kQovEmptyAfter,
                                        .BeforeCount = 1,
                                        .Before = kQovSessionQueueItemBefore};
namespace {

// ---- QOV_SESSION_SOURCE_STAT ----
using QovSessionSourceStatRec = DRUMLT_S_QOV_SESSION_SOURCE_STAT;
// StartTime, Sequence and Repeat are stored apart from the session row itself. NodeId goes to
// DB_ITF_INSTANCES, whereas the session's goes to DB_ITF_ACTIVE_INSTANCES, so these values are not
// tied to the node staying in the active list.
const DbColumn kQovSessionSourceStatCols[] = {
    Serial("Id", offsetof(QovSessionSourceStatRec, Id)),
    Node(offsetof(QovSessionSourceStatRec, NodeId)),
    Ref("SourceId", offsetof(QovSessionSourceStatRec, SourceId)),
    Ref("PropId", offsetof(QovSessionSourceStatRec, PropId)),
    Time("StartTime", offsetof(QovSessionSourceStatRec, StartTime)),
    Int("Sequence", offsetof(QovSessionSourceStatRec, Sequence), &kI0),
    Int("Repeat", offsetof(QovSessionSourceStatRec, Repeat), &kI0),
};
const DbColumn* const kQovSessionSourceStatFk0[] = {&kQovSessionSourceStatCols[1]};
const DbColumn* const kQovSessionSourceStatFkRef0[] = {&kName_Id};
const DbColumn* const kQovSessionSourceStatFk1[] = {&kQovSessionSourceStatCols[2]};
const DbColumn* const kQovSessionSourceStatFkRef1[] = {&kName_Id};
const DbColumn* const kQovSessionSourceStatFk2[] = {&kQovSessionSourceStatCols[3]};
const DbColumn* const kQovSessionSourceStatFkRef2[] = {&kName_Id};
const DbForeignKey kQovSessionSourceStatFks[] = {
    Fk(kQovSessionSourceStatFk0, &DB_ITF_INSTANCES, kQovSessionSourceStatFkRef0, 0),
    Fk(kQovSessionSourceStatFk1, &QOV_DEV_SOURCE, kQovSessionSourceStatFkRef1, 0),
    Fk(kQovSessionSourceStatFk2, &QOV_PROP, kQovSessionSourceStatFkRef2, 0)};
// The terms are SourceId, PropId and NodeId, the same three in the same order as in
// QOV_SESSION_I1. The row that belongs to a session is therefore found with the session's own
// three values, and if the key of one table gains a term the other should be looked at as well.
const DbColumn* const kQovSessionSourceStatIx0[] = {
    &kQovSessionSourceStatCols[2], &kQovSessionSourceStatCols[3], &kQovSessionSourceStatCols[1]};
const DbColumn* const kQovSessionSourceStatIx1[] = {&kQovSessionSourceStatCols[1]};
const DbColumn* const kQovSessionSourceStatIx2[] = {&kQovSessionSourceStatCols[2]};
const DbColumn* const kQovSessionSourceStatIx3[] = {&kQovSessionSourceStatCols[3]};
const DbIndex kQovSessionSourceStatIndexes[] = {
    Index("QOV_SESSION_SOURCE_STAT_KEY", kQovSessionSourceStatIx0, 1),
    Index("GEN_08ec9772c4eff897de75281636a676ef", kQovSessionSourceStatIx1, 0),
    Index("GEN_2b426d6a4481f97492d21773c91a02f8", kQovSessionSourceStatIx2, 0),
    Index("GEN_4fcc4f225520ac4b2ee29529eb985332", kQovSessionSourceStatIx3, 0)};
}  // namespace

// Node is set, yet there are neither triggers nor the subscription flag. Writes to this table set
// off nothing through its descriptor, so code that needs to know of a new StartTime or Sequence
// has to read the row.
const DbTable QOV_SESSION_SOURCE_STAT = {.Name = "QOV_SESSION_SOURCE_STAT",
                                         .Flags = 0,
                                         .RecordSize = sizeof(QovSessionSourceStatRec),
                                         .Key = &kQovSessionSourceStatCols[0],
                                         .Node = &kQovSessionSourceStatCols[1],
                                         .ColumnCount = Count(kQovSessionSourceStatCols),
                                         .Columns = kQovSessionSourceStatCols,
                                         .ForeignKeyCount = Count(kQovSessionSourceStatFks),
                                         .ForeignKeys = kQovSessionSourceStatFks,
                                         .IndexCount = Count(kQovSessionSourceStatIndexes),
                                         .Indexes = kQovSessionSourceStatIndexes};
namespace {

// ---- QOV_STREAM ----
using QovStreamRec = DRUMLT_S_QOV_STREAM;
// MasterKey is the one column in this source file built with Secret, and its size comes from
// QOV_MASTER_KEY_SIZE instead of a literal. Keep it that way: with Text it would be described as
// an ordinary string like IpAddr. It belongs with CryptoSuite, Ssrc and Roc in the same row, so a
// key should not be replaced without considering those columns.
const DbColumn kQovStreamCols[] = {
    Serial("Id", offsetof(QovStreamRec, Id)),
    Node(offsetof(QovStreamRec, NodeId)),
    Ref("SourceId", offsetof(QovStreamRec, SourceId)),
    Ref("PropId", offsetof(QovStreamRec, PropId)),
    IntEnum("StreamType", offsetof(QovStreamRec, StreamType), &kI0, &kEnum_DRUMLT_E_QOV_STREAM_TYPE),
    Ref("StreamId", offsetof(QovStreamRec, StreamId)),
    IntEnum("Status", offsetof(QovStreamRec, Status), &kI1, &kEnum_DRUMLT_E_QOV_SOURCE_STATUS),
    IntEnum("Result_Type", offsetof(QovStreamRec, Result.Type), &kI0, &kEnum_APP_E_RESULT_TYPE),
    Int("Result_Id", offsetof(QovStreamRec, Result.Id), &kI0),
    Text("IpAddr", offsetof(QovStreamRec, IpAddr), 128),
    Int("Port", offsetof(QovStreamRec, Port), &kI0),
    IntEnum("AudioProp_Codec", offsetof(QovStreamRec, AudioProp.Codec), &kI12, &kEnum_MEDIA_E_AUDIO_CODING),
    Int("AudioProp_Bitrate", offsetof(QovStreamRec, AudioProp.BitRate), &kI192000),
    Int("AudioProp_SampleRate", offsetof(QovStreamRec, AudioProp.SampleRate), &kI48000),
    IntEnum("AudioProp_SampleFormat", offsetof(QovStreamRec, AudioProp.SampleFormat), &kI1,
            &kEnum_MEDIA_E_SAMPLE_FORMAT),
    Int("AudioProp_ChannelLayout", offsetof(QovStreamRec, AudioProp.ChannelLayout), &kI1),
    Int("Handle", offsetof(QovStreamRec, Handle), &kI0),
    Int("Ssrc", offsetof(QovStreamRec, Ssrc), &kI0),
    Int("Roc", offsetof(QovStreamRec, Roc), &kI0),
    IntEnum("CryptoSuite", offsetof(QovStreamRec, CryptoSuite), &kI0, &kEnum_SDP_E_CRYPTO_SUITE),
    Secret("MasterKey", offsetof(QovStreamRec, MasterKey), QOV_MASTER_KEY_SIZE),
};
const DbColumn* const kQovStreamFk0[] = {&kQovStreamCols[1]};
const DbColumn* const kQovStreamFkRef0[] = {&kName_Id};
const DbColumn* const kQovStreamFk1[] = {&kQovStreamCols[2]};
const DbColumn* const kQovStreamFkRef1[] = {&kName_Id};
const DbColumn* const kQovStreamFk2[] = {&kQovStreamCols[3]};
const DbColumn* const kQovStreamFkRef2[] = {&kName_Id};
// A stream refers to its source, property and node directly, with the same three targets as
// QOV_SESSION, and not to a session row. Nothing here makes the database check that a matching
// session exists, so code that ends a session has to see to its streams itself.
const DbForeignKey kQovStreamFks[] = {Fk(kQovStreamFk0, &DB_ITF_ACTIVE_INSTANCES, kQovStreamFkRef0, 0),
                                      Fk(kQovStreamFk1, &QOV_DEV_SOURCE, kQovStreamFkRef1, 0),
                                      Fk(kQovStreamFk2, &QOV_PROP, kQovStreamFkRef2, 0)};
// The key takes SourceId, PropId and NodeId, which also identify a session, and puts StreamType
// and StreamId between them. That is what lets several streams of one source and property on one
// node be told apart. With the node last, the first four terms alone find a stream across nodes.
const DbColumn* const kQovStreamIx0[] = {&kQovStreamCols[2], &kQovStreamCols[3], &kQovStreamCols[4],
                                         &kQovStreamCols[5], &kQovStreamCols[1]};
const DbColumn* const kQovStreamIx1[] = {&kQovStreamCols[1]};
const DbColumn* const kQovStreamIx2[] = {&kQovStreamCols[2]};
const DbColumn* const kQovStreamIx3[] = {&kQovStreamCols[3]};
// StreamId is a reference qualified by StreamType, so like the owner pairs it has no foreign key
// and is indexed together with its type. This index answers a search that starts from the stream's
// target, for which the key above is of little use because it begins with SourceId.
const DbColumn* const kQovStreamIx4[] = {&kQovStreamCols[4], &kQovStreamCols[5]};
const DbIndex kQovStreamIndexes[] = {Index("QOV_STREAM_KEY", kQovStreamIx0, 1),
                                     Index("GEN_43df4258390a3de085595b5e6f7ee1c9", kQovStreamIx1, 0),
                                     Index("GEN_1d5b79b93eb758be478c6c1b94c90b09", kQovStreamIx2, 0),
                                     Index("GEN_562da392eea11daa9bf86194d928f996", kQovStreamIx3, 0),
                                     Index("GEN_2e779bb687d5097036524d5e52d972fc", kQovStreamIx4, 0)};
}  // namespace

// Streams have an After trigger but no Before trigger, whereas sessions have both. A rule that
// must hold before a row is written, and that is enforced for sessions in kQovSessionBefore, is
// not thereby enforced for streams.
const DbTable QOV_STREAM = {.Name = "QOV_STREAM",
                            .Flags = DB_TABLE_F_SUBSCRIBABLE,
                            .RecordSize = sizeof(QovStreamRec),
                            .Key = &kQovStreamCols[0],
                            .Node = &kQovStreamCols[1],
                            .ColumnCount = Count(kQovStreamCols),
                            .Columns = kQovStreamCols,
                            .ForeignKeyCount = Count(kQovStreamFks),
                            .ForeignKeys = kQovStreamFks,
                            .IndexCount = Count(kQovStreamIndexes),
                            .Indexes = kQovStreamIndexes,
                            .AfterCount = 1,
                            .After = kQovStreamAfter};
namespace {

// ---- QOV_SYSTEM_HISTORY ----
using QovSystemHistoryRec = DRUMLT_S_QOV_SYSTEM_HISTORY;
// A row tells of a node as a whole, so it names no source, property or owner. Time is the last
// column, at position 5, which the index below picks by number: a column added ahead of it would
// silently move the index to another column.
const DbColumn kQovSystemHistoryCols[] = {
    Serial("Id", offsetof(QovSystemHistoryRec, Id)),
    Node(offsetof(QovSystemHistoryRec, NodeId)),
    IntEnum("Status", offsetof(QovSystemHistoryRec, Status), &kI1, &kEnum_DRUMLT_E_QOV_HISTORY_STATUS),
    IntEnum("Result_Type", offsetof(QovSystemHistoryRec, Result.Type), &kI0, &kEnum_APP_E_RESULT_TYPE),
    Int("Result_Id", offsetof(QovSystemHistoryRec, Result.Id), &kI0),
    Time("Time", offsetof(QovSystemHistoryRec, Time)),
};
const DbColumn* const kQovSystemHistoryFk0[] = {&kQovSystemHistoryCols[1]};
const DbColumn* const kQovSystemHistoryFkRef0[] = {&kName_Id};
const DbForeignKey kQovSystemHistoryFks[] = {
    Fk(kQovSystemHistoryFk0, &DB_ITF_INSTANCES, kQovSystemHistoryFkRef0, 0)};
const DbColumn* const kQovSystemHistoryIx0[] = {&kQovSystemHistoryCols[5]};
const DbColumn* const kQovSystemHistoryIx1[] = {&kQovSystemHistoryCols[1]};
const DbIndex kQovSystemHistoryIndexes[] = {
    Index("QOV_SYSTEM_HISTORY_I1", kQovSystemHistoryIx0, 0),
    Index("GEN_5f4ecc70600ccf87b580a1028f642efc", kQovSystemHistoryIx1, 0)};
}  // namespace

// The After trigger is the shared kQovHistoryIdAfter, and the Before trigger is the table's own.
// Node is set although the subscription flag is not, which shows that the two are independent
// settings.
const DbTable QOV_SYSTEM_HISTORY = {.Name = "QOV_SYSTEM_HISTORY",
                                    .Flags = 0,
                                    .RecordSize = sizeof(QovSystemHistoryRec),
                                    .Key = &kQovSystemHistoryCols[0],
                                    .Node = &kQovSystemHistoryCols[1],
                                    .ColumnCount = Count(kQovSystemHistoryCols),
                                    .Columns = kQovSystemHistoryCols,
                                    .ForeignKeyCount = Count(kQovSystemHistoryFks),
                                    .ForeignKeys = kQovSystemHistoryFks,
                                    .IndexCount = Count(kQovSystemHistoryIndexes),
                                    .Indexes = kQovSystemHistoryIndexes,
                                    .AfterCount = 1,
                                    .After = kQovHistoryIdAfter,
                                    .BeforeCount = 1,
                                    .Before = kQovSystemHistoryBefore};
namespace {

// ---- QOV_TEMPORARY ----
using QovTemporaryRec = DRUMLT_S_QOV_TEMPORARY;
// A row marks some other object as temporary through ObjectType and ObjectId and records who owns
// it, on which node and since when. The object itself is not protected by a foreign key, since its
// table depends on ObjectType, so a row may be left behind if the object is removed by a path that
// does not know of this table.
const DbColumn kQovTemporaryCols[] = {
    Serial("Id", offsetof(QovTemporaryRec, Id)),
    Node(offsetof(QovTemporaryRec, NodeId)),
    Ref("SiteId", offsetof(QovTemporaryRec, SiteId)),
    IntEnum("ObjectType", offsetof(QovTemporaryRec, ObjectType), &kI0, &kEnum_DRUMLT_E_QOV_TEMPORARY_TYPE),
    Ref("ObjectId", offsetof(QovTemporaryRec, ObjectId)),
    Ref("OwnerId", offsetof(QovTemporaryRec, OwnerId)),
    Time("Created", offsetof(QovTemporaryRec, Created)),
};
const DbColumn* const kQovTemporaryFk0[] = {&kQovTemporaryCols[1]};
const DbColumn* const kQovTemporaryFkRef0[] = {&kName_Id};
const DbColumn* const kQovTemporaryFk1[] = {&kQovTemporaryCols[2]};
const DbColumn* const kQovTemporaryFkRef1[] = {&kName_Id};
const DbColumn* const kQovTemporaryFk2[] = {&kQovTemporaryCols[5]};
const DbColumn* const kQovTemporaryFkRef2[] = {&kName_Id};
// OwnerId here always means a row of SEC_USERS and has a foreign key. In QOV_SESSION,
// QOV_SESSION_QUEUE_ITEM and QOV_PG_ANN_BIND the column of that name is qualified by an OwnerType
// and has none, so queries on owners cannot be shared between these tables.
const DbForeignKey kQovTemporaryFks[] = {Fk(kQovTemporaryFk0, &DB_ITF_INSTANCES, kQovTemporaryFkRef0, 0),
                                         Fk(kQovTemporaryFk1, &QOV_SITE, kQovTemporaryFkRef1, 0),
                                         Fk(kQovTemporaryFk2, &SEC_USERS, kQovTemporaryFkRef2, 1)};
// The object pair is already a named index with 1 as its last argument, so no second generated
// index over the same two columns is needed. Node, site and owner follow with one index each,
// matching the three foreign keys.
const DbColumn* const kQovTemporaryIx0[] = {&kQovTemporaryCols[3], &kQovTemporaryCols[4]};
const DbColumn* const kQovTemporaryIx1[] = {&kQovTemporaryCols[1]};
const DbColumn* const kQovTemporaryIx2[] = {&kQovTemporaryCols[2]};
const DbColumn* const kQovTemporaryIx3[] = {&kQovTemporaryCols[5]};
const DbIndex kQovTemporaryIndexes[] = {Index("QOV_TEMPORARY_K1", kQovTemporaryIx0, 1),
                                        Index("GEN_a55fe5250f756a8668db39e1fbe60d02", kQovTemporaryIx1, 0),
                                        Index("GEN_103a7ecc56469e631d207445b0a4036e", kQovTemporaryIx2, 0),
                                        Index("GEN_89f882fe0b307d9304b0d2f50d85ec3e", kQovTemporaryIx3, 0)};
}  // namespace

// Both triggers belong to this table alone. As ObjectId has no foreign key, they are the hooks in
// this descriptor where work on the object itself can be tied to a change of its row; keep that in
// mind before leaving one out.
const DbTable QOV_TEMPORARY = {.Name = "QOV_TEMPORARY",
                               .Flags = 0,
                               .RecordSize = sizeof(QovTemporaryRec),
                               .Key = &kQovTemporaryCols[0],
                               .Node = &kQovTemporaryCols[1],
                               .ColumnCount = Count(kQovTemporaryCols),
                               .Columns = kQovTemporaryCols,
                               .ForeignKeyCount = Count(kQovTemporaryFks),
                               .ForeignKeys = kQovTemporaryFks,
                               .IndexCount = Count(kQovTemporaryIndexes),
                               .Indexes = kQovTemporaryIndexes,
                               .AfterCount = 1,
                               .After = kQovTemporaryAfter,
                               .BeforeCount = 1,
                               .Before = kQovTemporaryBefore};
namespace {

// ---- QOV_TMPL ----
using QovTmplRec = DRUMLT_S_QOV_TMPL;
// Type is a plain Int without an enumeration attached, unlike the Type column of QOV_PG_ANN_BIND,
// so the descriptor gives no hint of its permitted values. CategoryId sits at position 4, after
// Name, and is picked by that number below.
const DbColumn kQovTmplCols[] = {
    Serial("Id", offsetof(QovTmplRec, Id)),
    Ref("SiteId", offsetof(QovTmplRec, SiteId)),
    Int("Type", offsetof(QovTmplRec, Type), &kI0),
    Text("Name", offsetof(QovTmplRec, Name), 256),
    Ref("CategoryId", offsetof(QovTmplRec, CategoryId)),
};
const DbColumn* const kQovTmplFk0[] = {&kQovTmplCols[1]};
const DbColumn* const kQovTmplFkRef0[] = {&kName_Id};
const DbColumn* const kQovTmplFk1[] = {&kQovTmplCols[4]};
const DbColumn* const kQovTmplFkRef1[] = {&kName_Id};
// A template belongs to a site and may be filed under a category, and the two references differ in
// their last argument: 0 for SiteId, 1 for CategoryId. Deleting a site and deleting a category
// should therefore not be expected to affect a template in the same way.
const DbForeignKey kQovTmplFks[] = {Fk(kQovTmplFk0, &QOV_SITE, kQovTmplFkRef0, 0),
                                    Fk(kQovTmplFk1, &QOV_CATEGORY, kQovTmplFkRef1, 1)};
const DbColumn* const kQovTmplIx0[] = {&kQovTmplCols[1]};
const DbColumn* const kQovTmplIx1[] = {&kQovTmplCols[4]};
const DbIndex kQovTmplIndexes[] = {Index("GEN_550c764194bca1886c2fb84fd47328c8", kQovTmplIx0, 0),
                                   Index("GEN_4d211ba35381ab796e08ef8bb8af47cc", kQovTmplIx1, 0)};
}  // namespace

const DbTable QOV_TMPL = {.Name = "QOV_TMPL",
                          .Flags = 0,
                          .RecordSize = sizeof(QovTmplRec),
                          .Key = &kQovTmplCols[0],
                          .ColumnCount = Count(kQovTmplCols),
                          .Columns = kQovTmplCols,
                          .ForeignKeyCount = Count(kQovTmplFks),
                          .ForeignKeys = kQovTmplFks,
                          .IndexCount = Count(kQovTmplIndexes),
                          .Indexes = kQovTmplIndexes,
                          .AfterCount = 1,
                          .After = kQovTmplAfter};
namespace {

// ---- QOV_TMPL_BIND ----
using QovTmplBindRec = DRUMLT_S_QOV_TMPL_BIND;
// ScheduleSequence stands ahead of the reference, so TmplId is at position 2 here and not at 1 as
// in QOV_TMPL_SET. Lists copied between the two tables would compile and name the wrong column.
// ObjectType and ObjectId form a qualified pair without a foreign key.
const DbColumn kQovTmplBindCols[] = {
    Serial("Id", offsetof(QovTmplBindRec, Id)),
    Int("ScheduleSequence", offsetof(QovTmplBindRec, ScheduleSequence), &kI0),
    Ref("TmplId", offsetof(QovTmplBindRec, TmplId)),
    Int("ObjectType", offsetof(QovTmplBindRec, ObjectType), &kI0),
    Ref("ObjectId", offsetof(QovTmplBindRec, ObjectId)),
};
const DbColumn* const kQovTmplBindFk0[] = {&kQovTmplBindCols[2]};
const DbColumn* const kQovTmplBindFkRef0[] = {&kName_Id};
const DbForeignKey kQovTmplBindFks[] = {Fk(kQovTmplBindFk0, &QOV_TMPL, kQovTmplBindFkRef0, 0)};
// The named index runs over TmplId, ObjectType and ObjectId and finds the objects of a template.
// It does not help a search that begins with the object, because TmplId leads; that is why the
// object pair has its own index in kQovTmplBindIx2.
const DbColumn* const kQovTmplBindIx0[] = {&kQovTmplBindCols[2], &kQovTmplBindCols[3], &kQovTmplBindCols[4]};
const DbColumn* const kQovTmplBindIx1[] = {&kQovTmplBindCols[2]};
const DbColumn* const kQovTmplBindIx2[] = {&kQovTmplBindCols[3], &kQovTmplBindCols[4]};
const DbIndex kQovTmplBindIndexes[] = {Index("QOV_TMPL_BIND_I1", kQovTmplBindIx0, 1),
                                       Index("GEN_7c72e1508f99629fdbfbd8107363953f", kQovTmplBindIx1, 0),
                                       Index("GEN_ec806c4a76fb4b8eb8bfb96a79b958a7", kQovTmplBindIx2, 0)};
}  // namespace

// kQovTmplIdAfter is shared with QOV_TMPL_SET. Both tables have a TmplId column but at different
// positions, so anything the trigger reads from a row has to be looked up for the table at hand
// and not by a fixed place.
const DbTable QOV_TMPL_BIND = {.Name = "QOV_TMPL_BIND",
                               .Flags = 0,
                               .RecordSize = sizeof(QovTmplBindRec),
                               .Key = &kQovTmplBindCols[0],
                               .ColumnCount = Count(kQovTmplBindCols),
                               .Columns = kQovTmplBindCols,
                               .ForeignKeyCount = Count(kQovTmplBindFks),
                               .ForeignKeys = kQovTmplBindFks,
                               .IndexCount = Count(kQovTmplBindIndexes),
                               .Indexes = kQovTmplBindIndexes,
                               .AfterCount = 1,
                               .After = kQovTmplIdAfter};
namespace {

// ---- QOV_TMPL_SET ----
using QovTmplSetRec = DRUMLT_S_QOV_TMPL_SET;
// A set has almost no data of its own. Sources and targets point to it from QOV_TMPL_SET_SOURCE
// and QOV_TMPL_SET_TARGET by foreign key, while opening hours, schedulers and events are linked by
// a type value and an id, which is why only the latter need the delete rules below.
const DbColumn kQovTmplSetCols[] = {
    Serial("Id", offsetof(QovTmplSetRec, Id)),
    Ref("TmplId", offsetof(QovTmplSetRec, TmplId)),
};
const DbColumn* const kQovTmplSetFk0[] = {&kQovTmplSetCols[1]};
const DbColumn* const kQovTmplSetFkRef0[] = {&kName_Id};
const DbForeignKey kQovTmplSetFks[] = {Fk(kQovTmplSetFk0, &QOV_TMPL, kQovTmplSetFkRef0, 0)};
const DbColumn* const kQovTmplSetIx0[] = {&kQovTmplSetCols[1]};
const DbIndex kQovTmplSetIndexes[] = {Index("GEN_fe7c564a96bb9bf012c9dec4c04f4e52", kQovTmplSetIx0, 0)};
// The three lists name the id column on the other side, one per rule: EXTID for the two DB_ITF
// tables and ObjectId for QOV_SCHED_EVENT. All three are compared with the same local key, the
// set's Id.
const DbColumn* const kQovTmplSetDel0[] = {&kName_EXTID};
const DbColumn* const kQovTmplSetDel1[] = {&kName_EXTID};
const DbColumn* const kQovTmplSetDel2[] = {&kName_ObjectId};
const DbColumn* const kQovTmplSetKey[] = {&kQovTmplSetCols[0]};
// Each rule picks the rows of its table whose type column holds 983043 and whose id column holds
// the set's Id. For set 12 that means TYPE 983043 with EXTID 12 in DB_ITF_OPENING_HOURS and
// DB_ITF_SCHEDULERS, and ObjectType 983043 with ObjectId 12 in QOV_SCHED_EVENT. The literal is
// repeated three times and must stay the same in all of them, and equal to what is stored on
// insert; a rule with a differing value would miss its rows.
const DbDeleteRule kQovTmplSetDeletes[] = {
    {1, kQovTmplSetKey, &DB_ITF_OPENING_HOURS, &kName_TYPE, 983043, kQovTmplSetDel0, 0},
    {1, kQovTmplSetKey, &DB_ITF_SCHEDULERS, &kName_TYPE, 983043, kQovTmplSetDel1, 0},
    {1, kQovTmplSetKey, &QOV_SCHED_EVENT, &kName_ObjectType, 983043, kQovTmplSetDel2, 0}};
}  // namespace

// The trigger is the one also used by QOV_TMPL_BIND. A new kind of row linked to a set by type and
// id needs its own entry in kQovTmplSetDeletes, and the count follows from the array.
const DbTable QOV_TMPL_SET = {.Name = "QOV_TMPL_SET",
                              .Flags = 0,
                              .RecordSize = sizeof(QovTmplSetRec),
                              .Key = &kQovTmplSetCols[0],
                              .ColumnCount = Count(kQovTmplSetCols),
                              .Columns = kQovTmplSetCols,
                              .ForeignKeyCount = Count(kQovTmplSetFks),
                              .ForeignKeys = kQovTmplSetFks,
                              .IndexCount = Count(kQovTmplSetIndexes),
                              .Indexes = kQovTmplSetIndexes,
                              .DeleteRuleCount = Count(kQovTmplSetDeletes),
                              .DeleteRules = kQovTmplSetDeletes,
                              .AfterCount = 1,
                              .After = kQovTmplIdAfter};
namespace {

// ---- QOV_TMPL_SET_SOURCE ----
using QovTmplSetSourceRec = DRUMLT_S_QOV_TMPL_SET_SOURCE;
// This is a link table between a set and a source, with Sequence for the order within the set.
// Sequence is in no index, so equal numbers are not ruled out here and readers have to cope with
// ties.
const DbColumn kQovTmplSetSourceCols[] = {
    Serial("Id", offsetof(QovTmplSetSourceRec, Id)),
    Ref("TmplSetId", offsetof(QovTmplSetSourceRec, TmplSetId)),
    Ref("SourceId", offsetof(QovTmplSetSourceRec, SourceId)),
    Int("Sequence", offsetof(QovTmplSetSourceRec, Sequence), &kI0),
};
const DbColumn* const kQovTmplSetSourceFk0[] = {&kQovTmplSetSourceCols[1]};
const DbColumn* const kQovTmplSetSourceFkRef0[] = {&kName_Id};
const DbColumn* const kQovTmplSetSourceFk1[] = {&kQovTmplSetSourceCols[2]};
const DbColumn* const kQovTmplSetSourceFkRef1[] = {&kName_Id};
const DbForeignKey kQovTmplSetSourceFks[] = {
    Fk(kQovTmplSetSourceFk0, &QOV_TMPL_SET, kQovTmplSetSourceFkRef0, 0),
    Fk(kQovTmplSetSourceFk1, &QOV_DEV_SOURCE, kQovTmplSetSourceFkRef1, 0)};
// The named index starts with the set and adds the source, so it finds the sources of a set. The
// question which sets use a given source is answered by kQovTmplSetSourceIx2, as SourceId is not a
// leading term here.
const DbColumn* const kQovTmplSetSourceIx0[] = {&kQovTmplSetSourceCols[1], &kQovTmplSetSourceCols[2]};
const DbColumn* const kQovTmplSetSourceIx1[] = {&kQovTmplSetSourceCols[1]};
const DbColumn* const kQovTmplSetSourceIx2[] = {&kQovTmplSetSourceCols[2]};
const DbIndex kQovTmplSetSourceIndexes[] = {
    Index("QOV_TMPL_SET_SOURCE_I1", kQovTmplSetSourceIx0, 1),
    Index("GEN_082d629dd0dd0b41c1cc215df0d0a2c9", kQovTmplSetSourceIx1, 0),
    Index("GEN_46e5ccdbed80db52b8ab88df81bcefd9", kQovTmplSetSourceIx2, 0)};
}  // namespace

// The trigger is specific to this table, not the kQovTmplIdAfter used for sets and bindings: a row
// here has a TmplSetId but no TmplId, so the template is reached only by way of its set.
const DbTable QOV_TMPL_SET_SOURCE = {.Name = "QOV_TMPL_SET_SOURCE",
                                     .Flags = 0,
                                     .RecordSize = sizeof(QovTmplSetSourceRec),
                                     .Key = &kQovTmplSetSourceCols[0],
                                     .ColumnCount = Count(kQovTmplSetSourceCols),
                                     .Columns = kQovTmplSetSourceCols,
                                     .ForeignKeyCount = Count(kQovTmplSetSourceFks),
                                     .ForeignKeys = kQovTmplSetSourceFks,
                                     .IndexCount = Count(kQovTmplSetSourceIndexes),
                                     .Indexes = kQovTmplSetSourceIndexes,
                                     .AfterCount = 1,
                                     .After = kQovTmplSetSourceAfter};
namespace {

// ---- QOV_TMPL_SET_TARGET ----
using QovTmplSetTargetRec = DRUMLT_S_QOV_TMPL_SET_TARGET;
// ObjectType passes kI1, while the columns of the same name in QOV_TMPL_BIND and QOV_USER_BIND
// pass kI0. A row inserted without a type therefore gets a different value here than it would in
// those tables, and code that shares insert logic between them should set the type itself.
const DbColumn kQovTmplSetTargetCols[] = {
    Serial("Id", offsetof(QovTmplSetTargetRec, Id)),
    Ref("TmplSetId", offsetof(QovTmplSetTargetRec, TmplSetId)),
    Int("ObjectType", offsetof(QovTmplSetTargetRec, ObjectType), &kI1),
    Ref("ObjectId", offsetof(QovTmplSetTargetRec, ObjectId)),
};
const DbColumn* const kQovTmplSetTargetFk0[] = {&kQovTmplSetTargetCols[1]};
const DbColumn* const kQovTmplSetTargetFkRef0[] = {&kName_Id};
const DbForeignKey kQovTmplSetTargetFks[] = {
    Fk(kQovTmplSetTargetFk0, &QOV_TMPL_SET, kQovTmplSetTargetFkRef0, 0)};
// The three terms mirror the named index of QOV_TMPL_BIND, with the set in place of the template:
// owner first, then the object pair. The pair follows again in kQovTmplSetTargetIx2 for searches
// that start from the object.
const DbColumn* const kQovTmplSetTargetIx0[] = {&kQovTmplSetTargetCols[1], &kQovTmplSetTargetCols[2],
                                                &kQovTmplSetTargetCols[3]};
const DbColumn* const kQovTmplSetTargetIx1[] = {&kQovTmplSetTargetCols[1]};
const DbColumn* const kQovTmplSetTargetIx2[] = {&kQovTmplSetTargetCols[2], &kQovTmplSetTargetCols[3]};
const DbIndex kQovTmplSetTargetIndexes[] = {
    Index("QOV_TMPL_SET_TARGET_I1", kQovTmplSetTargetIx0, 1),
    Index("GEN_1a03d093e9166823b19643827ace8c78", kQovTmplSetTargetIx1, 0),
    Index("GEN_086b2dc0a7e0ce7fb0ef539e3adcb97c", kQovTmplSetTargetIx2, 0)};
}  // namespace

// As with QOV_TMPL_SET_SOURCE, the trigger is the table's own, since the template is known only
// through the set. ObjectId has no foreign key, so removing a target object does not by this
// descriptor remove its rows here.
const DbTable QOV_TMPL_SET_TARGET = {.Name = "QOV_TMPL_SET_TARGET",
                                     .Flags = 0,
                                     .RecordSize = sizeof(QovTmplSetTargetRec),
                                     .Key = &kQovTmplSetTargetCols[0],
                                     .ColumnCount = Count(kQovTmplSetTargetCols),
                                     .Columns = kQovTmplSetTargetCols,
                                     .ForeignKeyCount = Count(kQovTmplSetTargetFks),
                                     .ForeignKeys = kQovTmplSetTargetFks,
                                     .IndexCount = Count(kQovTmplSetTargetIndexes),
                                     .Indexes = kQovTmplSetTargetIndexes,
                                     .AfterCount = 1,
                                     .After = kQovTmplSetTargetAfter};
namespace {

// ---- QOV_TMPL_ZONE_EXCEPTION ----
using QovTmplZoneExceptionRec = DRUMLT_S_QOV_TMPL_ZONE_EXCEPTION;
// The reference to QOV_TMPL is called TemplateId here, not TmplId as in the other template tables,
// so text searches and shared queries for TmplId pass this table by.
const DbColumn kQovTmplZoneExceptionCols[] = {
    Serial("Id", offsetof(QovTmplZoneExceptionRec, Id)),
    Ref("ExceptionGroupId", offsetof(QovTmplZoneExceptionRec, ExceptionGroupId)),
    Ref("TemplateId", offsetof(QovTmplZoneExceptionRec, TemplateId)),
    Ref("ZoneId", offsetof(QovTmplZoneExceptionRec, ZoneId)),
};
const DbColumn* const kQovTmplZoneExceptionFk0[] = {&kQovTmplZoneExceptionCols[1]};
const DbColumn* const kQovTmplZoneExceptionFkRef0[] = {&kName_Id};
const DbColumn* const kQovTmplZoneExceptionFk1[] = {&kQovTmplZoneExceptionCols[2]};
const DbColumn* const kQovTmplZoneExceptionFkRef1[] = {&kName_Id};
const DbColumn* const kQovTmplZoneExceptionFk2[] = {&kQovTmplZoneExceptionCols[3]};
const DbColumn* const kQovTmplZoneExceptionFkRef2[] = {&kName_Id};
// A row joins an exception group, a template and a zone, and each of the three is enforced. All
// pass 0, and no index spans the three columns, so this descriptor has no key that treats the
// combination as one thing.
const DbForeignKey kQovTmplZoneExceptionFks[] = {
    Fk(kQovTmplZoneExceptionFk0, &DB_ITF_EXCEPTION_GROUP, kQovTmplZoneExceptionFkRef0, 0),
    Fk(kQovTmplZoneExceptionFk1, &QOV_TMPL, kQovTmplZoneExceptionFkRef1, 0),
    Fk(kQovTmplZoneExceptionFk2, &QOV_ZONE, kQovTmplZoneExceptionFkRef2, 0)};
const DbColumn* const kQovTmplZoneExceptionIx0[] = {&kQovTmplZoneExceptionCols[1]};
const DbColumn* const kQovTmplZoneExceptionIx1[] = {&kQovTmplZoneExceptionCols[2]};
const DbColumn* const kQovTmplZoneExceptionIx2[] = {&kQovTmplZoneExceptionCols[3]};
// These names begin with DB_ITF_EXCEPTION_TMPL_ZONE and not with the table's name. They are fixed
// names given by the schema, not generated ones, so they should stay as they are even though they
// do not match the table, or an index would be looked for under a name it does not have.
const DbIndex kQovTmplZoneExceptionIndexes[] = {
    Index("DB_ITF_EXCEPTION_TMPL_ZONE_GROUPID", kQovTmplZoneExceptionIx0, 0),
    Index("DB_ITF_EXCEPTION_TMPL_ZONE_TMPLID", kQovTmplZoneExceptionIx1, 0),
    Index("DB_ITF_EXCEPTION_TMPL_ZONE_ZONEID", kQovTmplZoneExceptionIx2, 0)};
}  // namespace

const DbTable QOV_TMPL_ZONE_EXCEPTION = {.Name = "QOV_TMPL_ZONE_EXCEPTION",
                                         .Flags = 0,
                                         .RecordSize = sizeof(QovTmplZoneExceptionRec),
                                         .Key = &kQovTmplZoneExceptionCols[0],
                                         .ColumnCount = Count(kQovTmplZoneExceptionCols),
                                         .Columns = kQovTmplZoneExceptionCols,
                                         .ForeignKeyCount = Count(kQovTmplZoneExceptionFks),
                                         .ForeignKeys = kQovTmplZoneExceptionFks,
                                         .IndexCount = Count(kQovTmplZoneExceptionIndexes),
                                         .Indexes = kQovTmplZoneExceptionIndexes};
namespace {

// ---- QOV_UPDATE_HISTORY ----
using QovUpdateHistoryRec = DRUMLT_S_QOV_UPDATE_HISTORY;
// ObjectId and OwnerId are plain Int columns, as in QOV_SESSION_HISTORY, so an entry can still
// tell of an object that has been deleted. SiteId is the exception: it is a Ref with a foreign
// key, which ties the history to its site.
const DbColumn kQovUpdateHistoryCols[] = {
    Serial("Id", offsetof(QovUpdateHistoryRec, Id)),
    Ref("SiteId", offsetof(QovUpdateHistoryRec, SiteId)),
    Int("ObjectType", offsetof(QovUpdateHistoryRec, ObjectType), &kI0),
    Int("ObjectId", offsetof(QovUpdateHistoryRec, ObjectId), &kI0),
    IntEnum("OwnerType", offsetof(QovUpdateHistoryRec, OwnerType), &kI0,
            &kEnum_DRUMLT_E_QOV_SESSION_OWNER_TYPE),
    Int("OwnerId", offsetof(QovUpdateHistoryRec, OwnerId), &kI0),
    Int("Event", offsetof(QovUpdateHistoryRec, Event), &kI0),
    Int("Tags", offsetof(QovUpdateHistoryRec, Tags), &kI0),
    Text("Specific", offsetof(QovUpdateHistoryRec, Specific), 512),
    Int("SpecificEvent", offsetof(QovUpdateHistoryRec, SpecificEvent), &kI0),
    Time("Time", offsetof(QovUpdateHistoryRec, Time)),
};
const DbColumn* const kQovUpdateHistoryFk0[] = {&kQovUpdateHistoryCols[1]};
const DbColumn* const kQovUpdateHistoryFkRef0[] = {&kName_Id};
const DbForeignKey kQovUpdateHistoryFks[] = {Fk(kQovUpdateHistoryFk0, &QOV_SITE, kQovUpdateHistoryFkRef0, 0)};
const DbColumn* const kQovUpdateHistoryIx0[] = {&kQovUpdateHistoryCols[1]};
// SiteId is the only indexed column apart from the key. Time, at position 10, has no index, unlike
// in the session and system histories, so a query for a period should also restrict the site if it
// is to use an index.
const DbIndex kQovUpdateHistoryIndexes[] = {
    Index("GEN_6eeaaf05d2f525c19c9f2a8067e81b6c", kQovUpdateHistoryIx0, 0)};
}  // namespace

const DbTable QOV_UPDATE_HISTORY = {.Name = "QOV_UPDATE_HISTORY",
                                    .Flags = 0,
                                    .RecordSize = sizeof(QovUpdateHistoryRec),
                                    .Key = &kQovUpdateHistoryCols[0],
                                    .ColumnCount = Count(kQovUpdateHistoryCols),
                                    .Columns = kQovUpdateHistoryCols,
                                    .ForeignKeyCount = Count(kQovUpdateHistoryFks),
                                    .ForeignKeys = kQovUpdateHistoryFks,
                                    .IndexCount = Count(kQovUpdateHistoryIndexes),
                                    .Indexes = kQovUpdateHistoryIndexes,
                                    .AfterCount = 1,
                                    .After = kQovHistoryIdAfter,
                                    .BeforeCount = 1,
                                    .Before = kQovUpdateHistoryBefore};
namespace {

// ---- QOV_USER ----
using QovUserRec = DRUMLT_S_QOV_USER;
// Three columns lead to security accounts: SipUserId at 3, ApiUserId at 4 and SecUserId at 5. They
// are easy to mix up because all refer to SEC_USERS, and an Id from this table is not an Id of
// that one.
const DbColumn kQovUserCols[] = {
    Serial("Id", offsetof(QovUserRec, Id)),
    Text("Username", offsetof(QovUserRec, Username), 256),
    Text("FullName", offsetof(QovUserRec, FullName), 256),
    Ref("SipUserId", offsetof(QovUserRec, SipUserId)),
    Ref("ApiUserId", offsetof(QovUserRec, ApiUserId)),
    Ref("SecUserId", offsetof(QovUserRec, SecUserId)),
    Text("Sid", offsetof(QovUserRec, Sid), 64),
    Bool("IsDomain", offsetof(QovUserRec, IsDomain), &kFalse),
    Text("Comment", offsetof(QovUserRec, Comment), 512),
};
const DbColumn* const kQovUserFk0[] = {&kQovUserCols[3]};
const DbColumn* const kQovUserFkRef0[] = {&kName_Id};
const DbColumn* const kQovUserFk1[] = {&kQovUserCols[4]};
const DbColumn* const kQovUserFkRef1[] = {&kName_Id};
const DbColumn* const kQovUserFk2[] = {&kQovUserCols[5]};
const DbColumn* const kQovUserFkRef2[] = {&kName_Id};
// All three keys point to SEC_USERS, but SecUserId passes 0 as the last argument and the SIP and
// API accounts pass 1. Removing the account behind SecUserId is thus set up differently from
// removing one of the other two, so keep the order of entries and arguments when editing.
const DbForeignKey kQovUserFks[] = {Fk(kQovUserFk0, &SEC_USERS, kQovUserFkRef0, 1),
                                    Fk(kQovUserFk1, &SEC_USERS, kQovUserFkRef1, 1),
                                    Fk(kQovUserFk2, &SEC_USERS, kQovUserFkRef2, 0)};
const DbColumn* const kQovUserIx0[] = {&kQovUserCols[6]};
const DbColumn* const kQovUserIx1[] = {&kQovUserCols[1]};
// QOV_USER_SEC covers the three account columns with SecUserId first (5, 3, 4). It serves searches
// that know the main account; those that know just the SIP or the API account need the
// single-column indexes that follow.
const DbColumn* const kQovUserIx2[] = {&kQovUserCols[5], &kQovUserCols[3], &kQovUserCols[4]};
const DbColumn* const kQovUserIx3[] = {&kQovUserCols[3]};
const DbColumn* const kQovUserIx4[] = {&kQovUserCols[4]};
const DbColumn* const kQovUserIx5[] = {&kQovUserCols[5]};
// QOV_USER_SID is the one entry that passes 1, as QOV_GROUP_SID does for groups, whereas the index
// on Username passes 0. Code that looks a user up by Username should therefore not take from this
// descriptor that at most one row comes back.
const DbIndex kQovUserIndexes[] = {Index("QOV_USER_SID", kQovUserIx0, 1),
                                   Index("QOV_USER_USERNAME", kQovUserIx1, 0),
                                   Index("QOV_USER_SEC", kQovUserIx2, 0),
                                   Index("GEN_1de0fec2ab9f83f82de0d579ba57874c", kQovUserIx3, 0),
                                   Index("GEN_13d3d20ed3dc228d9dcaffb58710eec0", kQovUserIx4, 0),
                                   Index("GEN_7e557163a6c2870864b7328ec90a4e38", kQovUserIx5, 0)};
}  // namespace

const DbTable QOV_USER = {.Name = "QOV_USER",
                          .Flags = DB_TABLE_F_SUBSCRIBABLE,
                          .RecordSize = sizeof(QovUserRec),
                          .Key = &kQovUserCols[0],
                          .ColumnCount = Count(kQovUserCols),
                          .Columns = kQovUserCols,
                          .ForeignKeyCount = Count(kQovUserFks),
                          .ForeignKeys = kQovUserFks,
                          .IndexCount = Count(kQovUserIndexes),
                          .Indexes = kQovUserIndexes,
                          .AfterCount = 1,
                          .After = kQovUserAfter};
namespace {

// ---- QOV_USER_BIND ----
using QovUserBindRec = DRUMLT_S_QOV_USER_BIND;
// IsPublic passes kTrue, so a binding stored without a value for it counts as public. Code that
// means to keep an object private has to set the column itself.
const DbColumn kQovUserBindCols[] = {
    Serial("Id", offsetof(QovUserBindRec, Id)),
    Int("ObjectType", offsetof(QovUserBindRec, ObjectType), &kI0),
    Ref("ObjectId", offsetof(QovUserBindRec, ObjectId)),
    Ref("UserId", offsetof(QovUserBindRec, UserId)),
    Bool("IsPublic", offsetof(QovUserBindRec, IsPublic), &kTrue),
};
const DbColumn* const kQovUserBindFk0[] = {&kQovUserBindCols[3]};
const DbColumn* const kQovUserBindFkRef0[] = {&kName_Id};
const DbForeignKey kQovUserBindFks[] = {Fk(kQovUserBindFk0, &QOV_USER, kQovUserBindFkRef0, 0)};
// The named index holds the object pair without UserId and passes 1 as its last argument. In
// QOV_TMPL_BIND the corresponding index includes the template as well, so there an object is keyed
// per template, while here it is keyed by itself.
const DbColumn* const kQovUserBindIx0[] = {&kQovUserBindCols[1], &kQovUserBindCols[2]};
const DbColumn* const kQovUserBindIx1[] = {&kQovUserBindCols[3]};
const DbIndex kQovUserBindIndexes[] = {Index("QOV_USER_BIND_OBJECT", kQovUserBindIx0, 1),
                                       Index("QOV_USER_BIND_USER", kQovUserBindIx1, 0)};
}  // namespace

const DbTable QOV_USER_BIND = {.Name = "QOV_USER_BIND",
                               .Flags = DB_TABLE_F_SUBSCRIBABLE,
                               .RecordSize = sizeof(QovUserBindRec),
                               .Key = &kQovUserBindCols[0],
                               .ColumnCount = Count(kQovUserBindCols),
                               .Columns = kQovUserBindCols,
                               .ForeignKeyCount = Count(kQovUserBindFks),
                               .ForeignKeys = kQovUserBindFks,
                               .IndexCount = Count(kQovUserBindIndexes),
                               .Indexes = kQovUserBindIndexes,
                               .AfterCount = 1,
                               .After = kQovUserBindAfter};
namespace {

// ---- QOV_USER_LOGIN_HISTORY ----
using QovUserLoginHistoryRec = DRUMLT_S_QOV_USER_LOGIN_HISTORY;
// Event is a plain Int with no enumeration attached, so its values have to be taken from the code
// that writes the rows. Time has no index, and a period query is best combined with UserId, which
// has one.
const DbColumn kQovUserLoginHistoryCols[] = {
    Serial("Id", offsetof(QovUserLoginHistoryRec, Id)),
    Ref("UserId", offsetof(QovUserLoginHistoryRec, UserId)),
    Int("Event", offsetof(QovUserLoginHistoryRec, Event), &kI0),
    Time("Time", offsetof(QovUserLoginHistoryRec, Time)),
};
const DbColumn* const kQovUserLoginHistoryFk0[] = {&kQovUserLoginHistoryCols[1]};
const DbColumn* const kQovUserLoginHistoryFkRef0[] = {&kName_Id};
// UserId refers to SEC_USERS here, but to QOV_USER in QOV_USER_BIND, QOV_USER_NOTIFY_CONFIRM and
// QOV_USER_NOTIFY_UNSUBSCRIBE. The numbers come from different tables and must not be joined
// directly; the way across is the SecUserId column of QOV_USER, or its SIP and API counterparts.
const DbForeignKey kQovUserLoginHistoryFks[] = {
    Fk(kQovUserLoginHistoryFk0, &SEC_USERS, kQovUserLoginHistoryFkRef0, 0)};
const DbColumn* const kQovUserLoginHistoryIx0[] = {&kQovUserLoginHistoryCols[1]};
const DbIndex kQovUserLoginHistoryIndexes[] = {
    Index("GEN_4ffc72bae2db6e7ea942ccbf28a2df21", kQovUserLoginHistoryIx0, 0)};
}  // namespace

const DbTable QOV_USER_LOGIN_HISTORY = {.Name = "QOV_USER_LOGIN_HISTORY",
                                        .Flags = 0,
                                        .RecordSize = sizeof(QovUserLoginHistoryRec),
                                        .Key = &kQovUserLoginHistoryCols[0],
                                        .ColumnCount = Count(kQovUserLoginHistoryCols),
                                        .Columns = kQovUserLoginHistoryCols,
                                        .ForeignKeyCount = Count(kQovUserLoginHistoryFks),
                                        .ForeignKeys = kQovUserLoginHistoryFks,
                                        .IndexCount = Count(kQovUserLoginHistoryIndexes),
                                        .Indexes = kQovUserLoginHistoryIndexes,
                                        .AfterCount = 1,
                                        .After = kQovHistoryIdAfter,
                                        .BeforeCount = 1,
                                        .Before = kQovUserLoginHistoryBefore};
namespace {

// ---- QOV_USER_NOTIFY ----
using QovUserNotifyRec = DRUMLT_S_QOV_USER_NOTIFY;
// A notice consists of a type and a time, with no user column. Which users have confirmed it, and
// which do not want its type, is kept in the two tables that follow, so neither can be read from
// the row itself.
const DbColumn kQovUserNotifyCols[] = {
    Serial("Id", offsetof(QovUserNotifyRec, Id)),
    Int("Type", offsetof(QovUserNotifyRec, Type), &kI0),
    Time("Time", offsetof(QovUserNotifyRec, Time)),
};
const DbColumn* const kQovUserNotifyIx0[] = {&kQovUserNotifyCols[1]};
// Type is indexed alone and the entry passes 1 as its last argument, where the generated indexes
// in these tables pass 0. Changing that argument would alter how rows of the same type are
// treated, so code that inserts notices should be read first.
const DbIndex kQovUserNotifyIndexes[] = {Index("QOV_USER_NOTIFY_I2", kQovUserNotifyIx0, 1)};
}  // namespace

// Although this is not a history, it uses the shared kQovHistoryIdAfter, so a change made to that
// trigger for the sake of the histories reaches notices as well. The Before trigger is its own,
// and unlike the history tables it sets the subscription flag.
const DbTable QOV_USER_NOTIFY = {.Name = "QOV_USER_NOTIFY",
                                 .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                 .RecordSize = sizeof(QovUserNotifyRec),
                                 .Key = &kQovUserNotifyCols[0],
                                 .ColumnCount = Count(kQovUserNotifyCols),
                                 .Columns = kQovUserNotifyCols,
                                 .IndexCount = Count(kQovUserNotifyIndexes),
                                 .Indexes = kQovUserNotifyIndexes,
                                 .AfterCount = 1,
                                 .After = kQovHistoryIdAfter,
                                 .BeforeCount = 1,
                                 .Before = kQovUserNotifyBefore};
namespace {

// ---- QOV_USER_NOTIFY_CONFIRM ----
using QovUserNotifyConfirmRec = DRUMLT_S_QOV_USER_NOTIFY_CONFIRM;
// One row stands for one user and one notice. The table carries no time or state, so the presence
// of the row is the whole information, and withdrawing a confirmation means deleting it.
const DbColumn kQovUserNotifyConfirmCols[] = {
    Serial("Id", offsetof(QovUserNotifyConfirmRec, Id)),
    Ref("UserId", offsetof(QovUserNotifyConfirmRec, UserId)),
    Ref("NotifyId", offsetof(QovUserNotifyConfirmRec, NotifyId)),
};
const DbColumn* const kQovUserNotifyConfirmFk0[] = {&kQovUserNotifyConfirmCols[1]};
const DbColumn* const kQovUserNotifyConfirmFkRef0[] = {&kName_Id};
const DbColumn* const kQovUserNotifyConfirmFk1[] = {&kQovUserNotifyConfirmCols[2]};
const DbColumn* const kQovUserNotifyConfirmFkRef1[] = {&kName_Id};
const DbForeignKey kQovUserNotifyConfirmFks[] = {
    Fk(kQovUserNotifyConfirmFk0, &QOV_USER, kQovUserNotifyConfirmFkRef0, 0),
    Fk(kQovUserNotifyConfirmFk1, &QOV_USER_NOTIFY, kQovUserNotifyConfirmFkRef1, 0)};
const DbColumn* const kQovUserNotifyConfirmIx0[] = {&kQovUserNotifyConfirmCols[1]};
const DbColumn* const kQovUserNotifyConfirmIx1[] = {&kQovUserNotifyConfirmCols[2]};
// Each column is indexed by itself and there is no index over the pair. The descriptor therefore
// has no key for one user and one notice taken together, and code that inserts a confirmation
// should not rely on this list to turn a repeated one away.
const DbIndex kQovUserNotifyConfirmIndexes[] = {
    Index("GEN_b53db996a50323c7c64d2cc5ce393e42", kQovUserNotifyConfirmIx0, 0),
    Index("GEN_8e8b906c0f28a286d3d8618c44902129", kQovUserNotifyConfirmIx1, 0)};
}  // namespace

const DbTable QOV_USER_NOTIFY_CONFIRM = {.Name = "QOV_USER_NOTIFY_CONFIRM",
                                         .Flags = 0,
                                         .RecordSize = sizeof(QovUserNotifyConfirmRec),
                                         .Key = &kQovUserNotifyConfirmCols[0],
                                         .ColumnCount = Count(kQovUserNotifyConfirmCols),
                                         .Columns = kQovUserNotifyConfirmCols,
                                         .ForeignKeyCount = Count(kQovUserNotifyConfirmFks),
                                         .ForeignKeys = kQovUserNotifyConfirmFks,
                                         .IndexCount = Count(kQovUserNotifyConfirmIndexes),
                                         .Indexes = kQovUserNotifyConfirmIndexes};
namespace {

// ---- QOV_USER_NOTIFY_UNSUBSCRIBE ----
using QovUserNotifyUnsubscribeRec = DRUMLT_S_QOV_USER_NOTIFY_UNSUBSCRIBE;
// Type is a plain Int and not a reference, so a row opts a user out of a kind of notice and not of
// one QOV_USER_NOTIFY row. It stays in force when notices of that type are removed and new ones
// are added.
const DbColumn kQovUserNotifyUnsubscribeCols[] = {
    Serial("Id", offsetof(QovUserNotifyUnsubscribeRec, Id)),
    Ref("UserId", offsetof(QovUserNotifyUnsubscribeRec, UserId)),
    Int("Type", offsetof(QovUserNotifyUnsubscribeRec, Type), &kI0),
};
const DbColumn* const kQovUserNotifyUnsubscribeFk0[] = {&kQovUserNotifyUnsubscribeCols[1]};
const DbColumn* const kQovUserNotifyUnsubscribeFkRef0[] = {&kName_Id};
// The user is the only enforced link. Since UserId refers to QOV_USER, the Id of a security
// account must first be translated through that table before it is stored or searched for here.
const DbForeignKey kQovUserNotifyUnsubscribeFks[] = {
    Fk(kQovUserNotifyUnsubscribeFk0, &QOV_USER, kQovUserNotifyUnsubscribeFkRef0, 0)};
const DbColumn* const kQovUserNotifyUnsubscribeIx0[] = {&kQovUserNotifyUnsubscribeCols[1]};
const DbIndex kQovUserNotifyUnsubscribeIndexes[] = {
    Index("GEN_918093c54bb8bef2c12abed94f037b51", kQovUserNotifyUnsubscribeIx0, 0)};
}  // namespace

// No triggers and no subscription flag are set, as for QOV_USER_NOTIFY_CONFIRM. A running
// component that keeps a user's choices in memory gets no signal of a change through this
// descriptor and has to read the table again.
const DbTable QOV_USER_NOTIFY_UNSUBSCRIBE = {.Name = "QOV_USER_NOTIFY_UNSUBSCRIBE",
                                             .Flags = 0,
                                             .RecordSize = sizeof(QovUserNotifyUnsubscribeRec),
                                             .Key = &kQovUserNotifyUnsubscribeCols[0],
                                             .ColumnCount = Count(kQovUserNotifyUnsubscribeCols),
                                             .Columns = kQovUserNotifyUnsubscribeCols,
                                             .ForeignKeyCount = Count(kQovUserNotifyUnsubscribeFks),
                                             .ForeignKeys = kQovUserNotifyUnsubscribeFks,
                                             .IndexCount = Count(kQovUserNotifyUnsubscribeIndexes),
                                             .Indexes = kQovUserNotifyUnsubscribeIndexes};
