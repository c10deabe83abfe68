// The audio tables of the configuration: folders, sites, the global settings row, profiles, categories,
// colours, contacts, zones with their nesting and sinks, props with their categories, sources, sets and
// statistics, schedule events, display, light and text profiles, and the automatic-update settings.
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

// Builds the constant descriptors that present the audio configuration to the database layer. Each
// table gets a column array, then the foreign keys, indexes and delete rules that point into it,
// and last a DbTable that gathers them with their counts. The parts are joined by address, so a
// table may refer to itself or to one defined further down. Columns are picked by position, so a
// column array and the subscripts after it must change together. Where a row names its owner by a
// type number and an id, the owner's delete rules cover the link, and those numbers must agree
// between tables.
const char* const kProductName = "TARV Chorvel Pro";
// Columns of other tables that keys and delete rules name (the generator reads only their names).
const DbColumn kName_EXTID = NameOnly("EXTID");
// Every foreign key below refers to a column called Id, so this one name serves as the target for
// all of them, whichever table is referenced. It is built from a name alone, so it cannot stand in
// for a real column in a Cols array, where an offset into the record is needed.
const DbColumn kName_Id = NameOnly("Id");
// Spelling matters in these name-only columns, since the same idea is written differently from
// table to table. OBJECTID with OBJECTTYPE is the pair used for NET_INTERFACE_BIND, in the delete
// rule of the global settings.
const DbColumn kName_OBJECTID = NameOnly("OBJECTID");
const DbColumn kName_OBJECTTYPE = NameOnly("OBJECTTYPE");
// OBJID with OBJTYPE is the pair for SEC_ROLE_MAPS, which the folder and site delete rules both
// use with different type numbers.
const DbColumn kName_OBJID = NameOnly("OBJID");
const DbColumn kName_OBJTYPE = NameOnly("OBJTYPE");
// OWNERID with OWNERTYPE belongs to NET_ADDR_CONTAINER. The underscored OWNER_ID and OWNER_TYPE
// below are used for SEC_USERS, and the mixed-case OwnerId and OwnerType for QOV_PG_ANN_BIND, so
// the three pairs are not interchangeable.
const DbColumn kName_OWNERID = NameOnly("OWNERID");
const DbColumn kName_OWNERTYPE = NameOnly("OWNERTYPE");
const DbColumn kName_OWNER_ID = NameOnly("OWNER_ID");
const DbColumn kName_OWNER_TYPE = NameOnly("OWNER_TYPE");
// This spelling serves most delete rules that point at QOV tables. It is normally paired with
// ObjectType, but the rules on QOV_COLOUR_MAP pair it with Type, because that table selects its
// owner by Type and has an ObjectType column besides.
const DbColumn kName_ObjectId = NameOnly("ObjectId");
const DbColumn kName_ObjectType = NameOnly("ObjectType");
const DbColumn kName_OwnerId = NameOnly("OwnerId");
const DbColumn kName_OwnerType = NameOnly("OwnerType");
// StreamId and StreamType are used by the three QOV_STREAM rules of QOV_PROP, where one prop id is
// tried under three stream types.
const DbColumn kName_StreamId = NameOnly("StreamId");
const DbColumn kName_StreamType = NameOnly("StreamType");
// Upper-case TYPE is for DB_ITF_OPENING_HOURS and DB_ITF_SCHEDULERS, where it is paired with
// EXTID. The mixed-case Type further down is for QOV_COLOUR_MAP.
const DbColumn kName_TYPE = NameOnly("TYPE");
// TargetId and TargetType serve a single rule, the one from QOV_SITE to QOV_DEV_ACCESSORY_CONTROL.
const DbColumn kName_TargetId = NameOnly("TargetId");
const DbColumn kName_TargetType = NameOnly("TargetType");
const DbColumn kName_Type = NameOnly("Type");

// ---- QOV_FOLDER ----
using QovFolderRec = DRUMLT_S_QOV_FOLDER;
// Each entry ties a column name to a place in the record. The places come from offsetof, so they
// follow the record when its fields move, but the text lengths are literals and do not. The key
// has to stay first, because .Key and the delete-rule key both take element 0. Add a new column at
// the end, or renumber every subscript that follows.
const DbColumn kQovFolderCols[] = {
    Serial("Id", offsetof(QovFolderRec, Id)),
    Text("Name", offsetof(QovFolderRec, Name), 256),
    Ref("ParentId", offsetof(QovFolderRec, ParentId)),
};
// Subscripts count from zero in kQovFolderCols: 0 is Id, 1 is Name and 2 is ParentId, so this
// selects ParentId. A column inserted before it would still compile and would silently turn the
// key into one on another column.
const DbColumn* const kQovFolderFk0[] = {&kQovFolderCols[2]};
const DbColumn* const kQovFolderFkRef0[] = {&kName_Id};
// The folder tree is made by a table that refers to itself. Taking the address of QOV_FOLDER
// before its definition works because it is already declared, and only the address is needed here.
// The last argument is 1 for references such as this one, and 0 for those like a zone's SiteId.
const DbForeignKey kQovFolderFks[] = {Fk(kQovFolderFk0, &QOV_FOLDER, kQovFolderFkRef0, 1)};
const DbColumn* const kQovFolderIx0[] = {&kQovFolderCols[1], &kQovFolderCols[2]};
// One mode for each column of kQovFolderIx0, in the same order: 3 goes with Name and 0 with
// ParentId. If the columns are reordered or one is added, this array must follow. The other
// indexes in these tables pass no modes.
const uint32_t kQovFolderIxModes0[] = {3, 0};
const DbColumn* const kQovFolderIx1[] = {&kQovFolderCols[2]};
// The third argument is 1 on each index that has a schema name and 0 on each GEN_ one, throughout
// these tables. A GEN_ name is a literal and is not recomputed, so changing the columns of such an
// index means working out a new digest for it as well.
const DbIndex kQovFolderIndexes[] = {Index("QOV_FOLDER_NAME", kQovFolderIx0, 1, kQovFolderIxModes0),
                                     Index("GEN_dd81b127e0ae234b5a499cc15491878e", kQovFolderIx1, 0)};
// Holds the column on the far side of the delete rule, matched by position with kQovFolderKey: the
// folder's Id is compared with OBJID. Both arrays have one entry, which agrees with the 1 that
// begins the rule.
const DbColumn* const kQovFolderDel0[] = {&kName_OBJID};
const DbColumn* const kQovFolderKey[] = {&kQovFolderCols[0]};
// SEC_ROLE_MAPS can point at several kinds of object, so no single foreign key could express the
// link, and the rule adds a type test. For folder 7 it selects the rows with OBJTYPE 983040 and
// OBJID 7. A row with OBJID 7 and OBJTYPE 983041 is a site's and is left alone. The number is
// 0xF0000 in hexadecimal, and the site rule uses the next one.
const DbDeleteRule kQovFolderDeletes[] = {
    {1, kQovFolderKey, &SEC_ROLE_MAPS, &kName_OBJTYPE, 983040, kQovFolderDel0, 0}};
}  // namespace

// The unnamed namespace is closed just before each table and opened again after it, so that this
// defines the QOV_FOLDER other code refers to and not a private one of the same name. Counts come
// from the arrays through Count, so adding an entry updates them. The designators must keep the
// order of the members in DbTable, as C++ requires. This is the one table here with Flags 0; the
// others are subscribable.
const DbTable QOV_FOLDER = {.Name = "QOV_FOLDER",
                            .Flags = 0,
                            .RecordSize = sizeof(QovFolderRec),
                            .Key = &kQovFolderCols[0],
                            .ColumnCount = Count(kQovFolderCols),
                            .Columns = kQovFolderCols,
                            .ForeignKeyCount = Count(kQovFolderFks),
                            .ForeignKeys = kQovFolderFks,
                            .IndexCount = Count(kQovFolderIndexes),
                            .Indexes = kQovFolderIndexes,
                            .DeleteRuleCount = Count(kQovFolderDeletes),
                            .DeleteRules = kQovFolderDeletes};
namespace {

// ---- QOV_SITE ----
using QovSiteRec = DRUMLT_S_QOV_SITE;
// Defaults are passed as addresses of shared constants, which is why they appear as &kI2 or &kTrue
// and not as plain values. A new site thus starts with history limits of 100000 items and 365
// days, with HistorySink off. The Ref, Uuid and Text columns are given no default here.
const DbColumn kQovSiteCols[] = {
    Serial("Id", offsetof(QovSiteRec, Id)),
    Ref("FolderId", offsetof(QovSiteRec, FolderId)),
    Int("Type", offsetof(QovSiteRec, Type), &kI2),
    Text("Name", offsetof(QovSiteRec, Name), 256),
    Bool("Enable3rdApi", offsetof(QovSiteRec, Enable3rdApi), &kFalse),
    Bool("PagingProgress", offsetof(QovSiteRec, PagingProgress), &kTrue),
    Bool("HistorySink", offsetof(QovSiteRec, HistorySink), &kFalse),
    Int("HistoryItems", offsetof(QovSiteRec, HistoryItems), &kI100000),
    Int("HistoryDays", offsetof(QovSiteRec, HistoryDays), &kI365),
    Uuid("Uuid", offsetof(QovSiteRec, Uuid)),
    Text("ClientData", offsetof(QovSiteRec, ClientData), 512),
    Text("InstanceId", offsetof(QovSiteRec, InstanceId), 256),
    Text("OrganizationId", offsetof(QovSiteRec, OrganizationId), 256),
};
const DbColumn* const kQovSiteFk0[] = {&kQovSiteCols[1]};
const DbColumn* const kQovSiteFkRef0[] = {&kName_Id};
// A site is tied to a folder with the last argument 1, the same form as the folder's own ParentId.
// Tables below that belong to a site use 0 for SiteId, apart from the light profile, text source
// and text profile.
const DbForeignKey kQovSiteFks[] = {Fk(kQovSiteFk0, &QOV_FOLDER, kQovSiteFkRef0, 1)};
const DbColumn* const kQovSiteIx0[] = {&kQovSiteCols[9]};
const DbColumn* const kQovSiteIx1[] = {&kQovSiteCols[1]};
// Uuid is element 9 and FolderId element 1. The foreign key column gets its own plain index, a
// pattern kept throughout: each foreign key column below has a single-column index unless it is
// itself the table's key.
const DbIndex kQovSiteIndexes[] = {Index("QOV_SITE_UUID", kQovSiteIx0, 1),
                                   Index("GEN_232d052a6dbe66dc62fdaec661a3c796", kQovSiteIx1, 0)};
// The Del arrays are numbered in the order of the rules in kQovSiteDeletes, so Del0 goes with the
// first rule. Several are identical, yet each rule has its own, and one can be changed without
// touching another. The column named must be one of the table that its rule targets.
const DbColumn* const kQovSiteDel0[] = {&kName_OWNER_ID};
const DbColumn* const kQovSiteDel1[] = {&kName_OBJID};
const DbColumn* const kQovSiteDel2[] = {&kName_ObjectId};
const DbColumn* const kQovSiteDel3[] = {&kName_ObjectId};
const DbColumn* const kQovSiteDel4[] = {&kName_ObjectId};
const DbColumn* const kQovSiteDel5[] = {&kName_ObjectId};
const DbColumn* const kQovSiteDel6[] = {&kName_OwnerId};
const DbColumn* const kQovSiteDel7[] = {&kName_ObjectId};
const DbColumn* const kQovSiteDel8[] = {&kName_TargetId};
const DbColumn* const kQovSiteDel9[] = {&kName_ObjectId};
const DbColumn* const kQovSiteKey[] = {&kQovSiteCols[0]};
// One site id is looked for under several type numbers, because each target table numbers its
// owners separately. Deleting site 5 concerns colour map rows with ObjectId 5 and Type 0, 1 or 2,
// but not those with Type 3, which belong to zone 5. In QOV_PROP a site is ObjectType 1, while in
// QOV_DEV_SCREENING_HISTORY it is 0, so a number must never be copied from one rule to the next.
// The accessory control rule is the only one in these tables that ends in 1 instead of 0.
const DbDeleteRule kQovSiteDeletes[] = {
    {1, kQovSiteKey, &SEC_USERS, &kName_OWNER_TYPE, 983040, kQovSiteDel0, 0},
    {1, kQovSiteKey, &SEC_ROLE_MAPS, &kName_OBJTYPE, 983041, kQovSiteDel1, 0},
    {1, kQovSiteKey, &QOV_COLOUR_MAP, &kName_Type, 0, kQovSiteDel2, 0},
    {1, kQovSiteKey, &QOV_COLOUR_MAP, &kName_Type, 1, kQovSiteDel3, 0},
    {1, kQovSiteKey, &QOV_COLOUR_MAP, &kName_Type, 2, kQovSiteDel4, 0},
    {1, kQovSiteKey, &QOV_PROP, &kName_ObjectType, 1, kQovSiteDel5, 0},
    {1, kQovSiteKey, &QOV_PG_ANN_BIND, &kName_OwnerType, 1, kQovSiteDel6, 0},
    {1, kQovSiteKey, &QOV_DEV_SCREENING_HISTORY, &kName_ObjectType, 0, kQovSiteDel7, 0},
    {1, kQovSiteKey, &QOV_DEV_ACCESSORY_CONTROL, &kName_TargetType, 0, kQovSiteDel8, 1},
    {1, kQovSiteKey, &QOV_TMPL_SET_TARGET, &kName_ObjectType, 1, kQovSiteDel9, 0}};
}  // namespace

// AfterCount and BeforeCount are literal ones, unlike the counts taken with Count. If
// kQovSiteAfter or kQovSiteBefore gains an entry where it is defined, the number here has to be
// raised by hand, or the new entry lies beyond the count.
const DbTable QOV_SITE = {.Name = "QOV_SITE",
                          .Flags = DB_TABLE_F_SUBSCRIBABLE,
                          .RecordSize = sizeof(QovSiteRec),
                          .Key = &kQovSiteCols[0],
                          .ColumnCount = Count(kQovSiteCols),
                          .Columns = kQovSiteCols,
                          .ForeignKeyCount = Count(kQovSiteFks),
                          .ForeignKeys = kQovSiteFks,
                          .IndexCount = Count(kQovSiteIndexes),
                          .Indexes = kQovSiteIndexes,
                          .DeleteRuleCount = Count(kQovSiteDeletes),
                          .DeleteRules = kQovSiteDeletes,
                          .AfterCount = 1,
                          .After = kQovSiteAfter,
                          .BeforeCount = 1,
                          .Before = kQovSiteBefore};
namespace {

// ---- QOV_AUDIO_EQ_PROFILE ----
using QovAudioEqProfileRec = DRUMLT_S_QOV_AUDIO_EQ_PROFILE;
// The ten bands are separate columns that each start at 0. Adding a band after Band9 leaves SiteId
// at element 1, so the key and the index below stay right. Removing or inserting anything before
// SiteId would not.
const DbColumn kQovAudioEqProfileCols[] = {
    Serial("Id", offsetof(QovAudioEqProfileRec, Id)),
    Ref("SiteId", offsetof(QovAudioEqProfileRec, SiteId)),
    Text("Name", offsetof(QovAudioEqProfileRec, Name), 256),
    Int("Band0", offsetof(QovAudioEqProfileRec, Band0), &kI0),
    Int("Band1", offsetof(QovAudioEqProfileRec, Band1), &kI0),
    Int("Band2", offsetof(QovAudioEqProfileRec, Band2), &kI0),
    Int("Band3", offsetof(QovAudioEqProfileRec, Band3), &kI0),
    Int("Band4", offsetof(QovAudioEqProfileRec, Band4), &kI0),
    Int("Band5", offsetof(QovAudioEqProfileRec, Band5), &kI0),
    Int("Band6", offsetof(QovAudioEqProfileRec, Band6), &kI0),
    Int("Band7", offsetof(QovAudioEqProfileRec, Band7), &kI0),
    Int("Band8", offsetof(QovAudioEqProfileRec, Band8), &kI0),
    Int("Band9", offsetof(QovAudioEqProfileRec, Band9), &kI0),
};
const DbColumn* const kQovAudioEqProfileFk0[] = {&kQovAudioEqProfileCols[1]};
const DbColumn* const kQovAudioEqProfileFkRef0[] = {&kName_Id};
// The last argument is 0 here, the form used for a row that hangs on its parent, whereas QOV_PROP
// refers back to this table with 1. The same profile row is therefore bound to its site in one way
// and used by props in another.
const DbForeignKey kQovAudioEqProfileFks[] = {
    Fk(kQovAudioEqProfileFk0, &QOV_SITE, kQovAudioEqProfileFkRef0, 0)};
const DbColumn* const kQovAudioEqProfileIx0[] = {&kQovAudioEqProfileCols[1]};
const DbIndex kQovAudioEqProfileIndexes[] = {
    Index("GEN_6e2e9d830c94bdb3256a06e8398d0aac", kQovAudioEqProfileIx0, 0)};
}  // namespace

// The delete rule members, After, Before and Funcs are left out, which leaves them at the defaults
// that DbTable gives them. Props point at this table with a true foreign key, so no type-based
// rule is needed.
const DbTable QOV_AUDIO_EQ_PROFILE = {.Name = "QOV_AUDIO_EQ_PROFILE",
                                      .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                      .RecordSize = sizeof(QovAudioEqProfileRec),
                                      .Key = &kQovAudioEqProfileCols[0],
                                      .ColumnCount = Count(kQovAudioEqProfileCols),
                                      .Columns = kQovAudioEqProfileCols,
                                      .ForeignKeyCount = Count(kQovAudioEqProfileFks),
                                      .ForeignKeys = kQovAudioEqProfileFks,
                                      .IndexCount = Count(kQovAudioEqProfileIndexes),
                                      .Indexes = kQovAudioEqProfileIndexes};
namespace {

// ---- QOV_AUDIO_PROFILE ----
using QovAudioProfileRec = DRUMLT_S_QOV_AUDIO_PROFILE;
// The record keeps the audio settings in a nested AudioProp, and offsetof reaches through it, so
// five flat columns fill one inner structure. The column name and the field name need not match:
// AudioProp_Bitrate maps to AudioProp.BitRate. Codec and SampleFormat also carry an enumeration
// descriptor, while ChannelLayout is a plain integer. A new profile starts at a bit rate of 192000
// and a sample rate of 48000.
const DbColumn kQovAudioProfileCols[] = {
    Serial("Id", offsetof(QovAudioProfileRec, Id)),
    Ref("SiteId", offsetof(QovAudioProfileRec, SiteId)),
    Text("Name", offsetof(QovAudioProfileRec, Name), 256),
    IntEnum("AudioProp_Codec", offsetof(QovAudioProfileRec, AudioProp.Codec), &kI12,
            &kEnum_MEDIA_E_AUDIO_CODING),
    Int("AudioProp_Bitrate", offsetof(QovAudioProfileRec, AudioProp.BitRate), &kI192000),
    Int("AudioProp_SampleRate", offsetof(QovAudioProfileRec, AudioProp.SampleRate), &kI48000),
    IntEnum("AudioProp_SampleFormat", offsetof(QovAudioProfileRec, AudioProp.SampleFormat), &kI1,
            &kEnum_MEDIA_E_SAMPLE_FORMAT),
    Int("AudioProp_ChannelLayout", offsetof(QovAudioProfileRec, AudioProp.ChannelLayout), &kI1),
};
const DbColumn* const kQovAudioProfileFk0[] = {&kQovAudioProfileCols[1]};
const DbColumn* const kQovAudioProfileFkRef0[] = {&kName_Id};
// Like the equaliser profile, an audio profile belongs to a site with 0 as the last argument, and
// is referred to with 1 from QOV_PROP and QOV_PROP_STAT.
const DbForeignKey kQovAudioProfileFks[] = {Fk(kQovAudioProfileFk0, &QOV_SITE, kQovAudioProfileFkRef0, 0)};
const DbColumn* const kQovAudioProfileIx0[] = {&kQovAudioProfileCols[1]};
const DbIndex kQovAudioProfileIndexes[] = {
    Index("GEN_89260589498b39addaa9b98a4ae4387a", kQovAudioProfileIx0, 0)};
}  // namespace

// This matches the equaliser profile table in shape: one parent, one generated index, and no hooks
// or delete rules.
const DbTable QOV_AUDIO_PROFILE = {.Name = "QOV_AUDIO_PROFILE",
                                   .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                   .RecordSize = sizeof(QovAudioProfileRec),
                                   .Key = &kQovAudioProfileCols[0],
                                   .ColumnCount = Count(kQovAudioProfileCols),
                                   .Columns = kQovAudioProfileCols,
                                   .ForeignKeyCount = Count(kQovAudioProfileFks),
                                   .ForeignKeys = kQovAudioProfileFks,
                                   .IndexCount = Count(kQovAudioProfileIndexes),
                                   .Indexes = kQovAudioProfileIndexes};
namespace {

// ---- QOV_CATEGORY ----
using QovCategoryRec = DRUMLT_S_QOV_CATEGORY;
// Type is checked against an enumeration descriptor and starts at 1, not at 0, so a row created
// without a type gets the second number and not the zero value. Priority starts at 0, which leaves
// new categories level with each other until one is set.
const DbColumn kQovCategoryCols[] = {
    Serial("Id", offsetof(QovCategoryRec, Id)),
    Ref("SiteId", offsetof(QovCategoryRec, SiteId)),
    Text("Name", offsetof(QovCategoryRec, Name), 256),
    IntEnum("Type", offsetof(QovCategoryRec, Type), &kI1, &kEnum_DRUMLT_E_QOV_SOURCE_CATEGORY),
    Int("Priority", offsetof(QovCategoryRec, Priority), &kI0),
};
const DbColumn* const kQovCategoryFk0[] = {&kQovCategoryCols[1]};
const DbColumn* const kQovCategoryFkRef0[] = {&kName_Id};
// The category is owned by a site here, and is in turn a required parent of QOV_PROP_CATEGORY and
// QOV_PROP_CATEGORY_STAT, which both refer to it with 0.
const DbForeignKey kQovCategoryFks[] = {Fk(kQovCategoryFk0, &QOV_SITE, kQovCategoryFkRef0, 0)};
const DbColumn* const kQovCategoryIx0[] = {&kQovCategoryCols[1]};
const DbIndex kQovCategoryIndexes[] = {Index("GEN_6661babde6ac943d04db9993c80b8b50", kQovCategoryIx0, 0)};
}  // namespace

const DbTable QOV_CATEGORY = {.Name = "QOV_CATEGORY",
                              .Flags = DB_TABLE_F_SUBSCRIBABLE,
                              .RecordSize = sizeof(QovCategoryRec),
                              .Key = &kQovCategoryCols[0],
                              .ColumnCount = Count(kQovCategoryCols),
                              .Columns = kQovCategoryCols,
                              .ForeignKeyCount = Count(kQovCategoryFks),
                              .ForeignKeys = kQovCategoryFks,
                              .IndexCount = Count(kQovCategoryIndexes),
                              .Indexes = kQovCategoryIndexes};
namespace {

// ---- QOV_COLOUR ----
using QovColourRec = DRUMLT_S_QOV_COLOUR;
// A colour has no SiteId, so the palette is shared by all sites. Objects reach a colour through
// QOV_COLOUR_MAP and do not hold its id themselves.
const DbColumn kQovColourCols[] = {
    Serial("Id", offsetof(QovColourRec, Id)),
    Text("Name", offsetof(QovColourRec, Name), 256),
    Int("Rgb", offsetof(QovColourRec, Rgb), &kI0),
};
// The index called QOV_COLOUR_KEY is on Rgb, element 2, and not on the name or the id. The lookup
// it serves is therefore by colour value, and the name plays no part in it.
const DbColumn* const kQovColourIx0[] = {&kQovColourCols[2]};
const DbIndex kQovColourIndexes[] = {Index("QOV_COLOUR_KEY", kQovColourIx0, 1)};
}  // namespace

// No foreign key members are set because the table has no parent. The reference runs the other
// way, from ColourId in QOV_COLOUR_MAP.
const DbTable QOV_COLOUR = {.Name = "QOV_COLOUR",
                            .Flags = DB_TABLE_F_SUBSCRIBABLE,
                            .RecordSize = sizeof(QovColourRec),
                            .Key = &kQovColourCols[0],
                            .ColumnCount = Count(kQovColourCols),
                            .Columns = kQovColourCols,
                            .IndexCount = Count(kQovColourIndexes),
                            .Indexes = kQovColourIndexes};
namespace {

// ---- QOV_COLOUR_MAP ----
using QovColourMapRec = DRUMLT_S_QOV_COLOUR_MAP;
// Links one colour to one object of a kind given by Type. ObjectId is declared with Ref but gets
// no foreign key below, because the table it points into depends on Type: sites use 0, 1 and 2,
// zones 3 and prop sources 7, as their delete rules show. ObjectType is a further distinction, and
// starts at -1.
const DbColumn kQovColourMapCols[] = {
    Serial("Id", offsetof(QovColourMapRec, Id)),
    Int("Type", offsetof(QovColourMapRec, Type), &kI0),
    Ref("ObjectId", offsetof(QovColourMapRec, ObjectId)),
    Int("ObjectType", offsetof(QovColourMapRec, ObjectType), &kIM1),
    Ref("ColourId", offsetof(QovColourMapRec, ColourId)),
};
const DbColumn* const kQovColourMapFk0[] = {&kQovColourMapCols[4]};
const DbColumn* const kQovColourMapFkRef0[] = {&kName_Id};
// ColourId is the one link that a foreign key can express, since it leads to QOV_COLOUR whatever
// the Type is.
const DbForeignKey kQovColourMapFks[] = {Fk(kQovColourMapFk0, &QOV_COLOUR, kQovColourMapFkRef0, 0)};
// The named index covers Type, ObjectId and ObjectType together, so rows for the same object that
// differ in ObjectType have different index keys. Dropping ObjectType from it would make such rows
// look the same to the index.
const DbColumn* const kQovColourMapIx0[] = {&kQovColourMapCols[1], &kQovColourMapCols[2],
                                            &kQovColourMapCols[3]};
const DbColumn* const kQovColourMapIx1[] = {&kQovColourMapCols[4]};
// Type and ObjectId are the two columns that the site, zone and prop source delete rules test, so
// this index suits their lookup. Keep it in step with those rules: if they begin to test another
// column, this pair no longer covers the search.
const DbColumn* const kQovColourMapIx2[] = {&kQovColourMapCols[1], &kQovColourMapCols[2]};
const DbIndex kQovColourMapIndexes[] = {Index("QOV_COLOUR_OBJECT", kQovColourMapIx0, 1),
                                        Index("GEN_23888dd548174bb57df5692269a13357", kQovColourMapIx1, 0),
                                        Index("GEN_97575558bffe3f4b846afbbbee2d4ecb", kQovColourMapIx2, 0)};
}  // namespace

// No delete rules are set, as a map row owns nothing. It is the target of rules instead, from
// QOV_SITE, QOV_ZONE and QOV_PROP_SOURCE.
const DbTable QOV_COLOUR_MAP = {.Name = "QOV_COLOUR_MAP",
                                .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                .RecordSize = sizeof(QovColourMapRec),
                                .Key = &kQovColourMapCols[0],
                                .ColumnCount = Count(kQovColourMapCols),
                                .Columns = kQovColourMapCols,
                                .ForeignKeyCount = Count(kQovColourMapFks),
                                .ForeignKeys = kQovColourMapFks,
                                .IndexCount = Count(kQovColourMapIndexes),
                                .Indexes = kQovColourMapIndexes,
                                .AfterCount = 1,
                                .After = kQovColourMapAfter};
namespace {

// ---- QOV_CONTACT ----
using QovContactRec = DRUMLT_S_QOV_CONTACT;
// A contact stands alone, with no site or other parent. Type is a plain integer here, without an
// enumeration descriptor, and starts at 0.
const DbColumn kQovContactCols[] = {
    Serial("Id", offsetof(QovContactRec, Id)),
    Int("Type", offsetof(QovContactRec, Type), &kI0),
    Text("Name", offsetof(QovContactRec, Name), 256),
    Text("PhoneNumber", offsetof(QovContactRec, PhoneNumber), 256),
    Text("Email", offsetof(QovContactRec, Email), 256),
};
// The named index is on Type alone and carries the same flag 1 as the key indexes of the other
// tables. Two contacts created without a type would both have 0 there, so set Type when adding a
// row.
const DbColumn* const kQovContactIx0[] = {&kQovContactCols[1]};
const DbIndex kQovContactIndexes[] = {Index("QOV_CONTACT_TYPE", kQovContactIx0, 1)};
}  // namespace

// A change to the contact columns should be checked against kQovContactAfter, which is attached
// here but defined elsewhere, as are the other After and Before arrays.
const DbTable QOV_CONTACT = {.Name = "QOV_CONTACT",
                             .Flags = DB_TABLE_F_SUBSCRIBABLE,
                             .RecordSize = sizeof(QovContactRec),
                             .Key = &kQovContactCols[0],
                             .ColumnCount = Count(kQovContactCols),
                             .Columns = kQovContactCols,
                             .IndexCount = Count(kQovContactIndexes),
                             .Indexes = kQovContactIndexes,
                             .AfterCount = 1,
                             .After = kQovContactAfter};
namespace {

// ---- QOV_DISPLAY_PROFILE ----
using QovDisplayProfileRec = DRUMLT_S_QOV_DISPLAY_PROFILE;
// The brightness defaults agree with each other: level 6 lies within the range from 1 to 6, with
// adaptation on. If one of the three is changed, check that the level still falls between the
// other two. FontColour starts at 16777215, which is 0xFFFFFF, and BackColour at 0, so as 24-bit
// RGB a new profile shows white on black. The clock parts, Date, Hours24 and Secs, all start on.
const DbColumn kQovDisplayProfileCols[] = {
    Serial("Id", offsetof(QovDisplayProfileRec, Id)),
    Bool("Enable", offsetof(QovDisplayProfileRec, Enable), &kTrue),
    Bool("Detect", offsetof(QovDisplayProfileRec, Detect), &kFalse),
    Int("StandbyTime", offsetof(QovDisplayProfileRec, StandbyTime), &kI30),
    Bool("Date", offsetof(QovDisplayProfileRec, Date), &kTrue),
    Bool("Hours24", offsetof(QovDisplayProfileRec, Hours24), &kTrue),
    Bool("Secs", offsetof(QovDisplayProfileRec, Secs), &kTrue),
    IntEnum("Language", offsetof(QovDisplayProfileRec, Language), &kI0, &kEnum_DRUMLT_E_QOV_DISPLAY_LANG),
    Int("FontColour", offsetof(QovDisplayProfileRec, FontColour), &kI16777215),
    Int("BackColour", offsetof(QovDisplayProfileRec, BackColour), &kI0),
    Int("BrightLevel", offsetof(QovDisplayProfileRec, BrightLevel), &kI6),
    Bool("BrightAdapt", offsetof(QovDisplayProfileRec, BrightAdapt), &kTrue),
    Int("BrightMin", offsetof(QovDisplayProfileRec, BrightMin), &kI1),
    Int("BrightMax", offsetof(QovDisplayProfileRec, BrightMax), &kI6),
};
}  // namespace

// This table has neither foreign keys nor indexes, so those members are left out and rows are
// found by key. Its function count comes from QovDisplayProfileFuncCount and not from Count, which
// needs to see the size of an array. The function and the array it counts have to be kept
// together.
const DbTable QOV_DISPLAY_PROFILE = {.Name = "QOV_DISPLAY_PROFILE",
                                     .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                     .RecordSize = sizeof(QovDisplayProfileRec),
                                     .Key = &kQovDisplayProfileCols[0],
                                     .ColumnCount = Count(kQovDisplayProfileCols),
                                     .Columns = kQovDisplayProfileCols,
                                     .AfterCount = 1,
                                     .After = kQovDisplayProfileAfter,
                                     .BeforeCount = 1,
                                     .Before = kQovDisplayProfileBefore,
                                     .FuncCount = QovDisplayProfileFuncCount(),
                                     .Funcs = kQovDisplayProfileFuncs};
namespace {

// ---- QOV_LIGHT_PROFILE ----
using QovLightProfileRec = DRUMLT_S_QOV_LIGHT_PROFILE;
// The numbers that shape the light start at middling or fixed values: Intensity and StrobeSpeed at
// 3, Priority at 5 and Duration at 15. Type, Pattern and Colours start at 0. Type and Pattern have
// enumeration descriptors, so a new value for either must be added there too.
const DbColumn kQovLightProfileCols[] = {
    Serial("Id", offsetof(QovLightProfileRec, Id)),
    Ref("SiteId", offsetof(QovLightProfileRec, SiteId)),
    Text("Name", offsetof(QovLightProfileRec, Name), 256),
    Text("Description", offsetof(QovLightProfileRec, Description), 256),
    IntEnum("Type", offsetof(QovLightProfileRec, Type), &kI0, &kEnum_DRUMLT_E_QOV_LIGHT_TYPE),
    IntEnum("Pattern", offsetof(QovLightProfileRec, Pattern), &kI0, &kEnum_DRUMLT_E_QOV_LIGHT_PATTERN),
    Int("Colours", offsetof(QovLightProfileRec, Colours), &kI0),
    Int("Intensity", offsetof(QovLightProfileRec, Intensity), &kI3),
    Int("StrobeSpeed", offsetof(QovLightProfileRec, StrobeSpeed), &kI3),
    Int("Priority", offsetof(QovLightProfileRec, Priority), &kI5),
    Bool("AudioSync", offsetof(QovLightProfileRec, AudioSync), &kTrue),
    Int("Duration", offsetof(QovLightProfileRec, Duration), &kI15),
};
const DbColumn* const kQovLightProfileFk0[] = {&kQovLightProfileCols[1]};
const DbColumn* const kQovLightProfileFkRef0[] = {&kName_Id};
// SiteId is referenced with 1 here, not with the 0 used for audio profiles and categories. The
// text source and text profile tables do the same, so the three should be changed together if this
// is ever altered.
const DbForeignKey kQovLightProfileFks[] = {Fk(kQovLightProfileFk0, &QOV_SITE, kQovLightProfileFkRef0, 1)};
const DbColumn* const kQovLightProfileIx0[] = {&kQovLightProfileCols[1]};
const DbIndex kQovLightProfileIndexes[] = {
    Index("GEN_025294500539ac40ef100d624f33dbd6", kQovLightProfileIx0, 0)};
}  // namespace

// Both kinds of hook are attached, each with a literal count of 1. QOV_TEXT_PROFILE refers to
// these rows through LightProfileId, so removing the Id or changing its type affects that table as
// well.
const DbTable QOV_LIGHT_PROFILE = {.Name = "QOV_LIGHT_PROFILE",
                                   .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                   .RecordSize = sizeof(QovLightProfileRec),
                                   .Key = &kQovLightProfileCols[0],
                                   .ColumnCount = Count(kQovLightProfileCols),
                                   .Columns = kQovLightProfileCols,
                                   .ForeignKeyCount = Count(kQovLightProfileFks),
                                   .ForeignKeys = kQovLightProfileFks,
                                   .IndexCount = Count(kQovLightProfileIndexes),
                                   .Indexes = kQovLightProfileIndexes,
                                   .AfterCount = 1,
                                   .After = kQovLightProfileAfter,
                                   .BeforeCount = 1,
                                   .Before = kQovLightProfileBefore};
namespace {

// ---- QOV_TEXT_SOURCE ----
using QovTextSourceRec = DRUMLT_S_QOV_TEXT_SOURCE;
// Sentence is allowed 4096, sixteen times the 256 given to names and descriptions, because it
// holds the message text itself. There is no name column, so a source is told apart by its id, its
// type and its text.
const DbColumn kQovTextSourceCols[] = {
    Serial("Id", offsetof(QovTextSourceRec, Id)),
    Ref("SiteId", offsetof(QovTextSourceRec, SiteId)),
    IntEnum("Type", offsetof(QovTextSourceRec, Type), &kI0, &kEnum_DRUMLT_E_QOV_TEXT_SOURCE_TYPE),
    Text("Sentence", offsetof(QovTextSourceRec, Sentence), 4096),
};
const DbColumn* const kQovTextSourceFk0[] = {&kQovTextSourceCols[1]};
const DbColumn* const kQovTextSourceFkRef0[] = {&kName_Id};
// A text source is a child of a site but is also shared: text profiles, props, prop categories and
// schedule events each have a reference to it, all with 1 as the last argument.
const DbForeignKey kQovTextSourceFks[] = {Fk(kQovTextSourceFk0, &QOV_SITE, kQovTextSourceFkRef0, 1)};
const DbColumn* const kQovTextSourceIx0[] = {&kQovTextSourceCols[1]};
const DbIndex kQovTextSourceIndexes[] = {Index("GEN_a570413536f0f4800b0c6b121f198937", kQovTextSourceIx0, 0)};
}  // namespace

// An After hook is attached without a Before hook, whereas the text profile that uses these rows
// has both.
const DbTable QOV_TEXT_SOURCE = {.Name = "QOV_TEXT_SOURCE",
                                 .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                 .RecordSize = sizeof(QovTextSourceRec),
                                 .Key = &kQovTextSourceCols[0],
                                 .ColumnCount = Count(kQovTextSourceCols),
                                 .Columns = kQovTextSourceCols,
                                 .ForeignKeyCount = Count(kQovTextSourceFks),
                                 .ForeignKeys = kQovTextSourceFks,
                                 .IndexCount = Count(kQovTextSourceIndexes),
                                 .Indexes = kQovTextSourceIndexes,
                                 .AfterCount = 1,
                                 .After = kQovTextSourceAfter};
namespace {

// ---- QOV_TEXT_PROFILE ----
using QovTextProfileRec = DRUMLT_S_QOV_TEXT_PROFILE;
// Brings together what to show and how: SourceId leads to the text, LightProfileId to the light,
// and the remaining columns set the layout and timing. Duration starts at 15 but TimeLimit starts
// false, so the two must be read together. Repetition starts at 1. The colours have the same
// defaults as the display profile, 0xFFFFFF on 0.
const DbColumn kQovTextProfileCols[] = {
    Serial("Id", offsetof(QovTextProfileRec, Id)),
    Ref("SiteId", offsetof(QovTextProfileRec, SiteId)),
    Ref("LightProfileId", offsetof(QovTextProfileRec, LightProfileId)),
    Ref("SourceId", offsetof(QovTextProfileRec, SourceId)),
    Text("Name", offsetof(QovTextProfileRec, Name), 256),
    Text("Description", offsetof(QovTextProfileRec, Description), 256),
    Bool("Light", offsetof(QovTextProfileRec, Light), &kTrue),
    Int("TextLayout", offsetof(QovTextProfileRec, TextLayout), &kI0),
    Int("ScrollSpeed", offsetof(QovTextProfileRec, ScrollSpeed), &kI0),
    Int("FontColour", offsetof(QovTextProfileRec, FontColour), &kI16777215),
    Int("BackColour", offsetof(QovTextProfileRec, BackColour), &kI0),
    Bool("AudioSync", offsetof(QovTextProfileRec, AudioSync), &kTrue),
    Bool("TimeLimit", offsetof(QovTextProfileRec, TimeLimit), &kFalse),
    Int("Duration", offsetof(QovTextProfileRec, Duration), &kI15),
    Int("Repetition", offsetof(QovTextProfileRec, Repetition), &kI1),
};
const DbColumn* const kQovTextProfileFk0[] = {&kQovTextProfileCols[1]};
const DbColumn* const kQovTextProfileFkRef0[] = {&kName_Id};
// Element 2 is LightProfileId and element 3, used for Fk2, is SourceId. Both are declared with Ref
// and differ only in position, so swapping the subscripts would compile and tie light ids to text
// sources.
const DbColumn* const kQovTextProfileFk1[] = {&kQovTextProfileCols[2]};
const DbColumn* const kQovTextProfileFkRef1[] = {&kName_Id};
const DbColumn* const kQovTextProfileFk2[] = {&kQovTextProfileCols[3]};
const DbColumn* const kQovTextProfileFkRef2[] = {&kName_Id};
// The key arrays and the target tables are matched by hand: Fk0 with the site, Fk1 with the light
// profile and Fk2 with the text source. The 1 at the end of each is the form also used where
// QOV_PROP points at its profiles, so a text profile can be described without a light or a source.
const DbForeignKey kQovTextProfileFks[] = {
    Fk(kQovTextProfileFk0, &QOV_SITE, kQovTextProfileFkRef0, 1),
    Fk(kQovTextProfileFk1, &QOV_LIGHT_PROFILE, kQovTextProfileFkRef1, 1),
    Fk(kQovTextProfileFk2, &QOV_TEXT_SOURCE, kQovTextProfileFkRef2, 1)};
const DbColumn* const kQovTextProfileIx0[] = {&kQovTextProfileCols[1]};
const DbColumn* const kQovTextProfileIx1[] = {&kQovTextProfileCols[2]};
const DbColumn* const kQovTextProfileIx2[] = {&kQovTextProfileCols[3]};
// The three plain indexes follow the three foreign keys in the same order, which lets rows be
// found from the site, the light profile or the source when one of those is changed or removed.
const DbIndex kQovTextProfileIndexes[] = {
    Index("GEN_fa90a90063762154459a600f4fc104ac", kQovTextProfileIx0, 0),
    Index("GEN_7b9268a164e38969223f609c97b95151", kQovTextProfileIx1, 0),
    Index("GEN_e0ba4a7f46d241f16b23879edc18ea83", kQovTextProfileIx2, 0)};
}  // namespace

// Four tables refer to this one: QOV_PROP, QOV_PROP_CATEGORY and QOV_SCHED_EVENT by TextProfileId,
// and all three also have a TextSourceId of their own beside it. The text can thus be named
// directly as well as through the profile.
const DbTable QOV_TEXT_PROFILE = {.Name = "QOV_TEXT_PROFILE",
                                  .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                  .RecordSize = sizeof(QovTextProfileRec),
                                  .Key = &kQovTextProfileCols[0],
                                  .ColumnCount = Count(kQovTextProfileCols),
                                  .Columns = kQovTextProfileCols,
                                  .ForeignKeyCount = Count(kQovTextProfileFks),
                                  .ForeignKeys = kQovTextProfileFks,
                                  .IndexCount = Count(kQovTextProfileIndexes),
                                  .Indexes = kQovTextProfileIndexes,
                                  .AfterCount = 1,
                                  .After = kQovTextProfileAfter,
                                  .BeforeCount = 1,
                                  .Before = kQovTextProfileBefore};
namespace {

// ---- QOV_PROP ----
using QovPropRec = DRUMLT_S_QOV_PROP;
// Holds the settings of one object, named by ObjectType and ObjectId: 1 with a site id, 2 with a
// zone id. Many switches are enumerations that start at -1 and not Bools, so a new row says
// neither 0 nor 1 and differs from one that was set to off. MuteEnable is the exception, a plain
// Bool that starts true. McastTtl also starts at -1, while McastPort starts at 0. ObjectId has no
// foreign key, since its table depends on ObjectType.
const DbColumn kQovPropCols[] = {
    Serial("Id", offsetof(QovPropRec, Id)),
    IntEnum("ObjectType", offsetof(QovPropRec, ObjectType), &kI1, &kEnum_DRUMLT_E_QOV_PROP_TYPE),
    Ref("ObjectId", offsetof(QovPropRec, ObjectId)),
    Ref("AudioProfileId", offsetof(QovPropRec, AudioProfileId)),
    Ref("AudioEqProfileId", offsetof(QovPropRec, AudioEqProfileId)),
    IntEnum("Enable", offsetof(QovPropRec, Enable), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    IntEnum("Mute", offsetof(QovPropRec, Mute), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    IntEnum("Stats", offsetof(QovPropRec, Stats), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    IntEnum("Mcast", offsetof(QovPropRec, Mcast), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    Int("McastPort", offsetof(QovPropRec, McastPort), &kI0),
    Int("McastTtl", offsetof(QovPropRec, McastTtl), &kIM1),
    Bool("MuteEnable", offsetof(QovPropRec, MuteEnable), &kTrue),
    IntEnum("Crypt", offsetof(QovPropRec, Crypt), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    IntEnum("CryptoSuite", offsetof(QovPropRec, CryptoSuite), &kI0, &kEnum_SDP_E_CRYPTO_SUITE),
    IntEnum("TextEnable", offsetof(QovPropRec, TextEnable), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    Ref("TextProfileId", offsetof(QovPropRec, TextProfileId)),
    Ref("TextSourceId", offsetof(QovPropRec, TextSourceId)),
    Ref("DisplayProfileId", offsetof(QovPropRec, DisplayProfileId)),
    Uuid("Uuid", offsetof(QovPropRec, Uuid)),
    Text("ClientData", offsetof(QovPropRec, ClientData), 512),
};
const DbColumn* const kQovPropFk0[] = {&kQovPropCols[3]};
const DbColumn* const kQovPropFkRef0[] = {&kName_Id};
const DbColumn* const kQovPropFk1[] = {&kQovPropCols[4]};
const DbColumn* const kQovPropFkRef1[] = {&kName_Id};
// TextProfileId sits at 15, after the block of switches, so this subscript is the one most easily
// upset by adding a switch. With a new column put in before element 15, this would select
// TextEnable, an enumeration, in place of the profile id.
const DbColumn* const kQovPropFk2[] = {&kQovPropCols[15]};
const DbColumn* const kQovPropFkRef2[] = {&kName_Id};
const DbColumn* const kQovPropFk3[] = {&kQovPropCols[16]};
const DbColumn* const kQovPropFkRef3[] = {&kName_Id};
const DbColumn* const kQovPropFk4[] = {&kQovPropCols[17]};
const DbColumn* const kQovPropFkRef4[] = {&kName_Id};
// The five references are to things a prop uses, not to its owner, and all end in 1. The owner is
// absent from the list because it is given by ObjectType and ObjectId, and its side of the link is
// held by the rules in kQovSiteDeletes and kQovZoneDeletes.
const DbForeignKey kQovPropFks[] = {Fk(kQovPropFk0, &QOV_AUDIO_PROFILE, kQovPropFkRef0, 1),
                                    Fk(kQovPropFk1, &QOV_AUDIO_EQ_PROFILE, kQovPropFkRef1, 1),
                                    Fk(kQovPropFk2, &QOV_TEXT_PROFILE, kQovPropFkRef2, 1),
                                    Fk(kQovPropFk3, &QOV_TEXT_SOURCE, kQovPropFkRef3, 1),
                                    Fk(kQovPropFk4, &QOV_DISPLAY_PROFILE, kQovPropFkRef4, 1)};
const DbColumn* const kQovPropIx0[] = {&kQovPropCols[18]};
// Type comes first and id second, so the index serves the search that owners make: ObjectType 2
// with ObjectId 9 finds the settings of zone 9. The id alone would be ambiguous, as site 9 has
// settings of its own under ObjectType 1.
const DbColumn* const kQovPropIx1[] = {&kQovPropCols[1], &kQovPropCols[2]};
const DbColumn* const kQovPropIx2[] = {&kQovPropCols[3]};
const DbColumn* const kQovPropIx3[] = {&kQovPropCols[4]};
// The index numbers do not follow the foreign key numbers. DisplayProfileId, element 17, is the
// last key but has Ix4, while TextProfileId and TextSourceId have Ix5 and Ix6. Match them by the
// column subscript and not by the number in the name.
const DbColumn* const kQovPropIx4[] = {&kQovPropCols[17]};
const DbColumn* const kQovPropIx5[] = {&kQovPropCols[15]};
const DbColumn* const kQovPropIx6[] = {&kQovPropCols[16]};
const DbIndex kQovPropIndexes[] = {Index("QOV_PROP_UUID", kQovPropIx0, 1),
                                   Index("QOV_PROP_OBJECT_TYPE", kQovPropIx1, 1),
                                   Index("GEN_50660c3bb627aec0c77c855df88c80bf", kQovPropIx2, 0),
                                   Index("GEN_085004f9423f85dc971aa404e4aef044", kQovPropIx3, 0),
                                   Index("GEN_c16a088a0f004eac6c7c34043be4bba2", kQovPropIx4, 0),
                                   Index("GEN_b3504d288e4171eb43230ab41f00fa18", kQovPropIx5, 0),
                                   Index("GEN_53e53e821ee00e8e541da4207e744f6a", kQovPropIx6, 0)};
// The first two Del arrays go with the address rules, the next two with opening hours and
// schedulers, then one with schedule events and three with streams. The order is that of the rules
// below, and an array placed against the wrong rule would name a column of another table.
const DbColumn* const kQovPropDel0[] = {&kName_OWNERID};
const DbColumn* const kQovPropDel1[] = {&kName_OWNERID};
const DbColumn* const kQovPropDel2[] = {&kName_EXTID};
const DbColumn* const kQovPropDel3[] = {&kName_EXTID};
const DbColumn* const kQovPropDel4[] = {&kName_ObjectId};
const DbColumn* const kQovPropDel5[] = {&kName_StreamId};
const DbColumn* const kQovPropDel6[] = {&kName_StreamId};
const DbColumn* const kQovPropDel7[] = {&kName_StreamId};
const DbColumn* const kQovPropKey[] = {&kQovPropCols[0]};
// These cover rows that know a prop by type and id. The opening hours, schedulers and schedule
// events all use 983040 for a prop, and the same tables use 983041 for a prop source and 983042
// for a prop set, so the three rule lists must be kept apart. Prop 12 thus selects schedulers with
// TYPE 983040 and EXTID 12, but not those of prop source 12. Addresses have two numbers because
// one prop may own containers of two types, and streams have three.
const DbDeleteRule kQovPropDeletes[] = {
    {1, kQovPropKey, &NET_ADDR_CONTAINER, &kName_OWNERTYPE, 983040, kQovPropDel0, 0},
    {1, kQovPropKey, &NET_ADDR_CONTAINER, &kName_OWNERTYPE, 983041, kQovPropDel1, 0},
    {1, kQovPropKey, &DB_ITF_OPENING_HOURS, &kName_TYPE, 983040, kQovPropDel2, 0},
    {1, kQovPropKey, &DB_ITF_SCHEDULERS, &kName_TYPE, 983040, kQovPropDel3, 0},
    {1, kQovPropKey, &QOV_SCHED_EVENT, &kName_ObjectType, 983040, kQovPropDel4, 0},
    {1, kQovPropKey, &QOV_STREAM, &kName_StreamType, 0, kQovPropDel5, 0},
    {1, kQovPropKey, &QOV_STREAM, &kName_StreamType, 1, kQovPropDel6, 0},
    {1, kQovPropKey, &QOV_STREAM, &kName_StreamType, 2, kQovPropDel7, 0}};
}  // namespace

// Statistics, categories, sets and sources do not appear in the delete rules, because they refer
// to a prop with true foreign keys. Only links made by type and id need a rule.
const DbTable QOV_PROP = {.Name = "QOV_PROP",
                          .Flags = DB_TABLE_F_SUBSCRIBABLE,
                          .RecordSize = sizeof(QovPropRec),
                          .Key = &kQovPropCols[0],
                          .ColumnCount = Count(kQovPropCols),
                          .Columns = kQovPropCols,
                          .ForeignKeyCount = Count(kQovPropFks),
                          .ForeignKeys = kQovPropFks,
                          .IndexCount = Count(kQovPropIndexes),
                          .Indexes = kQovPropIndexes,
                          .DeleteRuleCount = Count(kQovPropDeletes),
                          .DeleteRules = kQovPropDeletes,
                          .AfterCount = 1,
                          .After = kQovPropAfter,
                          .BeforeCount = 1,
                          .Before = kQovPropBefore};
namespace {

// ---- QOV_GLOBAL_PROP ----
using QovGlobalPropRec = DRUMLT_S_QOV_GLOBAL_PROP;
// DnsInstance is the only text column in these tables with a default. It takes the address of
// kProductName, so that name must stay an object in its own right and could not be replaced by a
// bare literal. WsPort and WsAccess start at 0, BonjourDisc at -1, and the switches for device
// installation and HTTPS start on. There is no parent column, so these settings belong to no site.
const DbColumn kQovGlobalPropCols[] = {
    Serial("Id", offsetof(QovGlobalPropRec, Id)),
    Uuid("Uuid", offsetof(QovGlobalPropRec, Uuid)),
    Int("BonjourDisc", offsetof(QovGlobalPropRec, BonjourDisc), &kIM1),
    Bool("AutoDevIns", offsetof(QovGlobalPropRec, AutoDevIns), &kTrue),
    Bool("SiteHttps", offsetof(QovGlobalPropRec, SiteHttps), &kTrue),
    Int("FirstWeekDay", offsetof(QovGlobalPropRec, FirstWeekDay), &kI1),
    Int("WsAccess", offsetof(QovGlobalPropRec, WsAccess), &kI0),
    Text("WsHost", offsetof(QovGlobalPropRec, WsHost), 256),
    Int("WsPort", offsetof(QovGlobalPropRec, WsPort), &kI0),
    Int("IdentityDuration", offsetof(QovGlobalPropRec, IdentityDuration), &kI10),
    Int("DnsAdv", offsetof(QovGlobalPropRec, DnsAdv), &kI96),
    Text("DnsInstance", offsetof(QovGlobalPropRec, DnsInstance), 256, &kProductName),
};
const DbColumn* const kQovGlobalPropDel0[] = {&kName_OBJECTID};
const DbColumn* const kQovGlobalPropKey[] = {&kQovGlobalPropCols[0]};
// Interface bindings name their owner by OBJECTTYPE and OBJECTID. The number 983040 also appears
// in the folder and prop rules, but there it is tested in other tables, so the meanings do not
// clash.
const DbDeleteRule kQovGlobalPropDeletes[] = {
    {1, kQovGlobalPropKey, &NET_INTERFACE_BIND, &kName_OBJECTTYPE, 983040, kQovGlobalPropDel0, 0}};
}  // namespace

// There are no foreign keys or indexes to set, so rows are found by Id. The hooks are an After
// array and a set of functions, without a Before array.
const DbTable QOV_GLOBAL_PROP = {.Name = "QOV_GLOBAL_PROP",
                                 .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                 .RecordSize = sizeof(QovGlobalPropRec),
                                 .Key = &kQovGlobalPropCols[0],
                                 .ColumnCount = Count(kQovGlobalPropCols),
                                 .Columns = kQovGlobalPropCols,
                                 .DeleteRuleCount = Count(kQovGlobalPropDeletes),
                                 .DeleteRules = kQovGlobalPropDeletes,
                                 .AfterCount = 1,
                                 .After = kQovGlobalPropAfter,
                                 .FuncCount = QovGlobalPropFuncCount(),
                                 .Funcs = kQovGlobalPropFuncs};
namespace {

// ---- QOV_PROP_CATEGORY ----
using QovPropCategoryRec = DRUMLT_S_QOV_PROP_CATEGORY;
// Joins a prop to a category and holds the settings for that pair. MinVolume and MaxVolume start
// at -2147483648 and 2147483647, the ends of the signed 32-bit range, so a new row puts no
// narrower limit on the volume. Code that subtracts one limit from the other has to use a wider
// type, because the difference does not fit in 32 bits. The switches start at -1, as they do in
// QOV_PROP.
const DbColumn kQovPropCategoryCols[] = {
    Serial("Id", offsetof(QovPropCategoryRec, Id)),
    Ref("PropId", offsetof(QovPropCategoryRec, PropId)),
    Ref("CategoryId", offsetof(QovPropCategoryRec, CategoryId)),
    IntEnum("Enable", offsetof(QovPropCategoryRec, Enable), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    IntEnum("Mute", offsetof(QovPropCategoryRec, Mute), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    Int("MinVolume", offsetof(QovPropCategoryRec, MinVolume), &kIM2147483648),
    Int("MaxVolume", offsetof(QovPropCategoryRec, MaxVolume), &kI2147483647),
    Int("Volume", offsetof(QovPropCategoryRec, Volume), &kI0),
    Int("DefVolume", offsetof(QovPropCategoryRec, DefVolume), &kI0),
    IntEnum("TextEnable", offsetof(QovPropCategoryRec, TextEnable), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    Ref("TextProfileId", offsetof(QovPropCategoryRec, TextProfileId)),
    Ref("TextSourceId", offsetof(QovPropCategoryRec, TextSourceId)),
    Uuid("Uuid", offsetof(QovPropCategoryRec, Uuid)),
};
const DbColumn* const kQovPropCategoryFk0[] = {&kQovPropCategoryCols[1]};
const DbColumn* const kQovPropCategoryFkRef0[] = {&kName_Id};
const DbColumn* const kQovPropCategoryFk1[] = {&kQovPropCategoryCols[2]};
const DbColumn* const kQovPropCategoryFkRef1[] = {&kName_Id};
// Element 10 is TextProfileId and element 11, used for Fk3, is TextSourceId. They stand next to
// each other and have the same kind, so check both when the columns before them change.
const DbColumn* const kQovPropCategoryFk2[] = {&kQovPropCategoryCols[10]};
const DbColumn* const kQovPropCategoryFkRef2[] = {&kName_Id};
const DbColumn* const kQovPropCategoryFk3[] = {&kQovPropCategoryCols[11]};
const DbColumn* const kQovPropCategoryFkRef3[] = {&kName_Id};
// The keys fall into two groups. The prop and the category make up the identity of the row and end
// in 0, while the text profile and text source are things it uses and end in 1.
const DbForeignKey kQovPropCategoryFks[] = {
    Fk(kQovPropCategoryFk0, &QOV_PROP, kQovPropCategoryFkRef0, 0),
    Fk(kQovPropCategoryFk1, &QOV_CATEGORY, kQovPropCategoryFkRef1, 0),
    Fk(kQovPropCategoryFk2, &QOV_TEXT_PROFILE, kQovPropCategoryFkRef2, 1),
    Fk(kQovPropCategoryFk3, &QOV_TEXT_SOURCE, kQovPropCategoryFkRef3, 1)};
const DbColumn* const kQovPropCategoryIx0[] = {&kQovPropCategoryCols[12]};
// The pair is ordered with the prop first, which also fits listing all categories of one prop.
// Finding all props of one category needs the separate index on CategoryId further down, since the
// second column of an index cannot be searched well without the first.
const DbColumn* const kQovPropCategoryIx1[] = {&kQovPropCategoryCols[1], &kQovPropCategoryCols[2]};
const DbColumn* const kQovPropCategoryIx2[] = {&kQovPropCategoryCols[1]};
const DbColumn* const kQovPropCategoryIx3[] = {&kQovPropCategoryCols[2]};
const DbColumn* const kQovPropCategoryIx4[] = {&kQovPropCategoryCols[10]};
const DbColumn* const kQovPropCategoryIx5[] = {&kQovPropCategoryCols[11]};
// PropId appears twice, as the first column of the named pair and in a generated index of its own.
// The generated indexes follow the foreign keys one for one, so the repeat comes from that
// pattern.
const DbIndex kQovPropCategoryIndexes[] = {
    Index("QOV_PROP_CATEGORY_UUID", kQovPropCategoryIx0, 1),
    Index("QOV_PROP_CATEGORY_KEY", kQovPropCategoryIx1, 1),
    Index("GEN_89f64ead193bd709e4fba120f1d33ab2", kQovPropCategoryIx2, 0),
    Index("GEN_dcdd2859bd7d6375c841c3da0f7999f5", kQovPropCategoryIx3, 0),
    Index("GEN_6bf894a33fd3f99c70da526397138710", kQovPropCategoryIx4, 0),
    Index("GEN_e89b8684b36d3237dd42cc2e0151a2f0", kQovPropCategoryIx5, 0)};
}  // namespace

// Both hooks are attached here, whereas the statistics table that mirrors these columns has only
// an After hook.
const DbTable QOV_PROP_CATEGORY = {.Name = "QOV_PROP_CATEGORY",
                                   .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                   .RecordSize = sizeof(QovPropCategoryRec),
                                   .Key = &kQovPropCategoryCols[0],
                                   .ColumnCount = Count(kQovPropCategoryCols),
                                   .Columns = kQovPropCategoryCols,
                                   .ForeignKeyCount = Count(kQovPropCategoryFks),
                                   .ForeignKeys = kQovPropCategoryFks,
                                   .IndexCount = Count(kQovPropCategoryIndexes),
                                   .Indexes = kQovPropCategoryIndexes,
                                   .AfterCount = 1,
                                   .After = kQovPropCategoryAfter,
                                   .BeforeCount = 1,
                                   .Before = kQovPropCategoryBefore};
namespace {

// ---- QOV_PROP_CATEGORY_STAT ----
using QovPropCategoryStatRec = DRUMLT_S_QOV_PROP_CATEGORY_STAT;
// Repeats the switches and volumes of QOV_PROP_CATEGORY with the same defaults, but leaves out the
// text columns and the Uuid and adds UpCounter, which starts at 0. A setting added to the other
// table and wanted here too must be added to both, since nothing links the two column lists.
const DbColumn kQovPropCategoryStatCols[] = {
    Serial("Id", offsetof(QovPropCategoryStatRec, Id)),
    Ref("PropId", offsetof(QovPropCategoryStatRec, PropId)),
    Ref("CategoryId", offsetof(QovPropCategoryStatRec, CategoryId)),
    IntEnum("Enable", offsetof(QovPropCategoryStatRec, Enable), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    IntEnum("Mute", offsetof(QovPropCategoryStatRec, Mute), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    Int("MinVolume", offsetof(QovPropCategoryStatRec, MinVolume), &kIM2147483648),
    Int("MaxVolume", offsetof(QovPropCategoryStatRec, MaxVolume), &kI2147483647),
    Int("Volume", offsetof(QovPropCategoryStatRec, Volume), &kI0),
    Int("DefVolume", offsetof(QovPropCategoryStatRec, DefVolume), &kI0),
    Int("UpCounter", offsetof(QovPropCategoryStatRec, UpCounter), &kI0),
};
const DbColumn* const kQovPropCategoryStatFk0[] = {&kQovPropCategoryStatCols[1]};
const DbColumn* const kQovPropCategoryStatFkRef0[] = {&kName_Id};
const DbColumn* const kQovPropCategoryStatFk1[] = {&kQovPropCategoryStatCols[2]};
const DbColumn* const kQovPropCategoryStatFkRef1[] = {&kName_Id};
// The row refers to the prop and the category directly and not to the QOV_PROP_CATEGORY row, so
// statistics can be described for a pair that has no settings row.
const DbForeignKey kQovPropCategoryStatFks[] = {
    Fk(kQovPropCategoryStatFk0, &QOV_PROP, kQovPropCategoryStatFkRef0, 0),
    Fk(kQovPropCategoryStatFk1, &QOV_CATEGORY, kQovPropCategoryStatFkRef1, 0)};
// The same two columns and order as the key index of QOV_PROP_CATEGORY, so a settings row and its
// statistics row are matched by PropId and CategoryId, and not by their Ids, which are numbered
// separately.
const DbColumn* const kQovPropCategoryStatIx0[] = {&kQovPropCategoryStatCols[1],
                                                   &kQovPropCategoryStatCols[2]};
const DbColumn* const kQovPropCategoryStatIx1[] = {&kQovPropCategoryStatCols[1]};
const DbColumn* const kQovPropCategoryStatIx2[] = {&kQovPropCategoryStatCols[2]};
const DbIndex kQovPropCategoryStatIndexes[] = {
    Index("QOV_PROP_CATEGORY_STAT_KEY", kQovPropCategoryStatIx0, 1),
    Index("GEN_f623886a94b8f7caabaf6b3ee7fca722", kQovPropCategoryStatIx1, 0),
    Index("GEN_7cb1bf9a54bf717a87da0ffacc13d522", kQovPropCategoryStatIx2, 0)};
}  // namespace

// No Uuid index is listed, as the table has no such column. A statistics row is addressed by its
// pair or by its own Id.
const DbTable QOV_PROP_CATEGORY_STAT = {.Name = "QOV_PROP_CATEGORY_STAT",
                                        .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                        .RecordSize = sizeof(QovPropCategoryStatRec),
                                        .Key = &kQovPropCategoryStatCols[0],
                                        .ColumnCount = Count(kQovPropCategoryStatCols),
                                        .Columns = kQovPropCategoryStatCols,
                                        .ForeignKeyCount = Count(kQovPropCategoryStatFks),
                                        .ForeignKeys = kQovPropCategoryStatFks,
                                        .IndexCount = Count(kQovPropCategoryStatIndexes),
                                        .Indexes = kQovPropCategoryStatIndexes,
                                        .AfterCount = 1,
                                        .After = kQovPropCategoryStatAfter};
namespace {

// ---- QOV_PROP_SET ----
using QovPropSetRec = DRUMLT_S_QOV_PROP_SET;
// A set starts disabled with a true Bool, unlike the -1 switches of the prop it belongs to. Its
// members are not stored here but in QOV_PROP_SET_SOURCE.
const DbColumn kQovPropSetCols[] = {
    Serial("Id", offsetof(QovPropSetRec, Id)),
    Ref("PropId", offsetof(QovPropSetRec, PropId)),
    Bool("Enable", offsetof(QovPropSetRec, Enable), &kFalse),
    Int("Selector", offsetof(QovPropSetRec, Selector), &kI0),
};
const DbColumn* const kQovPropSetFk0[] = {&kQovPropSetCols[1]};
const DbColumn* const kQovPropSetFkRef0[] = {&kName_Id};
// A set belongs to one prop, and a prop may have several sets, because the index on PropId is a
// plain one and no named key is given.
const DbForeignKey kQovPropSetFks[] = {Fk(kQovPropSetFk0, &QOV_PROP, kQovPropSetFkRef0, 0)};
const DbColumn* const kQovPropSetIx0[] = {&kQovPropSetCols[1]};
const DbIndex kQovPropSetIndexes[] = {Index("GEN_f151a79bcb406797522bc0550b3a709e", kQovPropSetIx0, 0)};
const DbColumn* const kQovPropSetDel0[] = {&kName_EXTID};
const DbColumn* const kQovPropSetDel1[] = {&kName_EXTID};
const DbColumn* const kQovPropSetDel2[] = {&kName_ObjectId};
const DbColumn* const kQovPropSetKey[] = {&kQovPropSetCols[0]};
// A set can have opening hours, schedulers and schedule events of its own, under type number
// 983042 in all three tables. For set 4 that means TYPE 983042 with EXTID 4 in the first two, and
// ObjectType 983042 with ObjectId 4 in the last. The column names differ although the numbers
// agree, which is why the rules need different Del arrays.
const DbDeleteRule kQovPropSetDeletes[] = {
    {1, kQovPropSetKey, &DB_ITF_OPENING_HOURS, &kName_TYPE, 983042, kQovPropSetDel0, 0},
    {1, kQovPropSetKey, &DB_ITF_SCHEDULERS, &kName_TYPE, 983042, kQovPropSetDel1, 0},
    {1, kQovPropSetKey, &QOV_SCHED_EVENT, &kName_ObjectType, 983042, kQovPropSetDel2, 0}};
}  // namespace

// The rows of QOV_PROP_SET_SOURCE are not in the rules because they refer to the set by a foreign
// key.
const DbTable QOV_PROP_SET = {.Name = "QOV_PROP_SET",
                              .Flags = DB_TABLE_F_SUBSCRIBABLE,
                              .RecordSize = sizeof(QovPropSetRec),
                              .Key = &kQovPropSetCols[0],
                              .ColumnCount = Count(kQovPropSetCols),
                              .Columns = kQovPropSetCols,
                              .ForeignKeyCount = Count(kQovPropSetFks),
                              .ForeignKeys = kQovPropSetFks,
                              .IndexCount = Count(kQovPropSetIndexes),
                              .Indexes = kQovPropSetIndexes,
                              .DeleteRuleCount = Count(kQovPropSetDeletes),
                              .DeleteRules = kQovPropSetDeletes,
                              .AfterCount = 1,
                              .After = kQovPropSetAfter,
                              .BeforeCount = 1,
                              .Before = kQovPropSetBefore};
namespace {

// ---- QOV_PROP_SOURCE ----
using QovPropSourceRec = DRUMLT_S_QOV_PROP_SOURCE;
// Attaches a source device to a prop, with its own priority, volume and switches. SourceId is
// declared far from PropId, at element 6, and the two together identify the row. Enable and Mute
// start at -1, while Priority and Volume start at 0.
const DbColumn kQovPropSourceCols[] = {
    Serial("Id", offsetof(QovPropSourceRec, Id)),
    Int("Priority", offsetof(QovPropSourceRec, Priority), &kI0),
    Ref("PropId", offsetof(QovPropSourceRec, PropId)),
    IntEnum("Enable", offsetof(QovPropSourceRec, Enable), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    IntEnum("Mute", offsetof(QovPropSourceRec, Mute), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    Int("Volume", offsetof(QovPropSourceRec, Volume), &kI0),
    Ref("SourceId", offsetof(QovPropSourceRec, SourceId)),
    Uuid("Uuid", offsetof(QovPropSourceRec, Uuid)),
    Text("ClientData", offsetof(QovPropSourceRec, ClientData), 512),
};
const DbColumn* const kQovPropSourceFk0[] = {&kQovPropSourceCols[2]};
const DbColumn* const kQovPropSourceFkRef0[] = {&kName_Id};
const DbColumn* const kQovPropSourceFk1[] = {&kQovPropSourceCols[6]};
const DbColumn* const kQovPropSourceFkRef1[] = {&kName_Id};
// The two parents lie in different groups of tables: the prop is defined above, while
// QOV_DEV_SOURCE is defined elsewhere and only its address is used. Both end in 0, since the row
// makes no sense without either.
const DbForeignKey kQovPropSourceFks[] = {Fk(kQovPropSourceFk0, &QOV_PROP, kQovPropSourceFkRef0, 0),
                                          Fk(kQovPropSourceFk1, &QOV_DEV_SOURCE, kQovPropSourceFkRef1, 0)};
const DbColumn* const kQovPropSourceIx0[] = {&kQovPropSourceCols[7]};
// PropId and then SourceId, elements 2 and 6. Priority is not part of the index, so two rows for
// the same prop and source are not told apart by giving them different priorities.
const DbColumn* const kQovPropSourceIx1[] = {&kQovPropSourceCols[2], &kQovPropSourceCols[6]};
const DbColumn* const kQovPropSourceIx2[] = {&kQovPropSourceCols[2]};
const DbColumn* const kQovPropSourceIx3[] = {&kQovPropSourceCols[6]};
const DbIndex kQovPropSourceIndexes[] = {Index("QOV_PROP_SOURCE_UUID", kQovPropSourceIx0, 1),
                                         Index("QOV_PROP_SOURCE_I1", kQovPropSourceIx1, 1),
                                         Index("GEN_9e3a7c6f8698e4b0c988b502627a809d", kQovPropSourceIx2, 0),
                                         Index("GEN_c75f4dcc11b14bd2b7b4b5270a98424a", kQovPropSourceIx3, 0)};
const DbColumn* const kQovPropSourceDel0[] = {&kName_EXTID};
const DbColumn* const kQovPropSourceDel1[] = {&kName_EXTID};
const DbColumn* const kQovPropSourceDel2[] = {&kName_ObjectId};
const DbColumn* const kQovPropSourceDel3[] = {&kName_ObjectId};
const DbColumn* const kQovPropSourceKey[] = {&kQovPropSourceCols[0]};
// The first three rules use 983041, which separates the schedules of a prop source from those of
// the prop itself at 983040 and of a set at 983042. The last rule covers colours, where a prop
// source is Type 7 in the numbering of QOV_COLOUR_MAP. Prop source 3 therefore selects colour rows
// with Type 7 and ObjectId 3.
const DbDeleteRule kQovPropSourceDeletes[] = {
    {1, kQovPropSourceKey, &DB_ITF_OPENING_HOURS, &kName_TYPE, 983041, kQovPropSourceDel0, 0},
    {1, kQovPropSourceKey, &DB_ITF_SCHEDULERS, &kName_TYPE, 983041, kQovPropSourceDel1, 0},
    {1, kQovPropSourceKey, &QOV_SCHED_EVENT, &kName_ObjectType, 983041, kQovPropSourceDel2, 0},
    {1, kQovPropSourceKey, &QOV_COLOUR_MAP, &kName_Type, 7, kQovPropSourceDel3, 0}};
}  // namespace

// Membership in sets is linked by PropSourceId in QOV_PROP_SET_SOURCE with a foreign key, so it
// needs no rule in this table.
const DbTable QOV_PROP_SOURCE = {.Name = "QOV_PROP_SOURCE",
                                 .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                 .RecordSize = sizeof(QovPropSourceRec),
                                 .Key = &kQovPropSourceCols[0],
                                 .ColumnCount = Count(kQovPropSourceCols),
                                 .Columns = kQovPropSourceCols,
                                 .ForeignKeyCount = Count(kQovPropSourceFks),
                                 .ForeignKeys = kQovPropSourceFks,
                                 .IndexCount = Count(kQovPropSourceIndexes),
                                 .Indexes = kQovPropSourceIndexes,
                                 .DeleteRuleCount = Count(kQovPropSourceDeletes),
                                 .DeleteRules = kQovPropSourceDeletes,
                                 .AfterCount = 1,
                                 .After = kQovPropSourceAfter,
                                 .BeforeCount = 1,
                                 .Before = kQovPropSourceBefore};
namespace {

// ---- QOV_PROP_SET_SOURCE ----
using QovPropSetSourceRec = DRUMLT_S_QOV_PROP_SET_SOURCE;
// Makes a prop source a member of a prop set. Sequence gives its place, and starts at 0, so
// members added without one share the same place until they are numbered.
const DbColumn kQovPropSetSourceCols[] = {
    Serial("Id", offsetof(QovPropSetSourceRec, Id)),
    Ref("PropSetId", offsetof(QovPropSetSourceRec, PropSetId)),
    Ref("PropSourceId", offsetof(QovPropSetSourceRec, PropSourceId)),
    Int("Sequence", offsetof(QovPropSetSourceRec, Sequence), &kI0),
};
const DbColumn* const kQovPropSetSourceFk0[] = {&kQovPropSetSourceCols[1]};
const DbColumn* const kQovPropSetSourceFkRef0[] = {&kName_Id};
const DbColumn* const kQovPropSetSourceFk1[] = {&kQovPropSetSourceCols[2]};
const DbColumn* const kQovPropSetSourceFkRef1[] = {&kName_Id};
// PropSourceId leads to QOV_PROP_SOURCE, the attachment, and not to the device in QOV_DEV_SOURCE.
// The same device attached to two props has two attachments, and a set has to name the right one.
const DbForeignKey kQovPropSetSourceFks[] = {
    Fk(kQovPropSetSourceFk0, &QOV_PROP_SET, kQovPropSetSourceFkRef0, 0),
    Fk(kQovPropSetSourceFk1, &QOV_PROP_SOURCE, kQovPropSetSourceFkRef1, 0)};
// Sequence is left out of the pair, so moving a member within its set does not change its index
// key. It also means that the index does not order the members, and a reader that needs the order
// has to sort by Sequence.
const DbColumn* const kQovPropSetSourceIx0[] = {&kQovPropSetSourceCols[1], &kQovPropSetSourceCols[2]};
const DbColumn* const kQovPropSetSourceIx1[] = {&kQovPropSetSourceCols[1]};
const DbColumn* const kQovPropSetSourceIx2[] = {&kQovPropSetSourceCols[2]};
const DbIndex kQovPropSetSourceIndexes[] = {
    Index("QOV_PROP_SET_SOURCE_KEY", kQovPropSetSourceIx0, 1),
    Index("GEN_b4ae7f9afe276aa74cdb431b25945879", kQovPropSetSourceIx1, 0),
    Index("GEN_4d53a784ccae3849db22e31d762b6f4f", kQovPropSetSourceIx2, 0)};
}  // namespace

// Besides the After hook, the table has functions, counted by QovPropSetSourceFuncCount. As with
// the display profile, the count and the array come from elsewhere and must match.
const DbTable QOV_PROP_SET_SOURCE = {.Name = "QOV_PROP_SET_SOURCE",
                                     .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                     .RecordSize = sizeof(QovPropSetSourceRec),
                                     .Key = &kQovPropSetSourceCols[0],
                                     .ColumnCount = Count(kQovPropSetSourceCols),
                                     .Columns = kQovPropSetSourceCols,
                                     .ForeignKeyCount = Count(kQovPropSetSourceFks),
                                     .ForeignKeys = kQovPropSetSourceFks,
                                     .IndexCount = Count(kQovPropSetSourceIndexes),
                                     .Indexes = kQovPropSetSourceIndexes,
                                     .AfterCount = 1,
                                     .After = kQovPropSetSourceAfter,
                                     .FuncCount = QovPropSetSourceFuncCount(),
                                     .Funcs = kQovPropSetSourceFuncs};
namespace {

// ---- QOV_PROP_SOURCE_STAT ----
using QovPropSourceStatRec = DRUMLT_S_QOV_PROP_SOURCE_STAT;
// Keeps the state of a source for a prop: Priority, Enable, Mute and Volume have the same defaults
// as in QOV_PROP_SOURCE, and UpCounter starts at 0. The Uuid and ClientData columns have no
// counterpart here.
const DbColumn kQovPropSourceStatCols[] = {
    Serial("Id", offsetof(QovPropSourceStatRec, Id)),
    Ref("PropId", offsetof(QovPropSourceStatRec, PropId)),
    Ref("PropSourceId", offsetof(QovPropSourceStatRec, PropSourceId)),
    Ref("SourceId", offsetof(QovPropSourceStatRec, SourceId)),
    Int("Priority", offsetof(QovPropSourceStatRec, Priority), &kI0),
    IntEnum("Enable", offsetof(QovPropSourceStatRec, Enable), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    IntEnum("Mute", offsetof(QovPropSourceStatRec, Mute), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    Int("Volume", offsetof(QovPropSourceStatRec, Volume), &kI0),
    Int("UpCounter", offsetof(QovPropSourceStatRec, UpCounter), &kI0),
};
const DbColumn* const kQovPropSourceStatFk0[] = {&kQovPropSourceStatCols[1]};
const DbColumn* const kQovPropSourceStatFkRef0[] = {&kName_Id};
const DbColumn* const kQovPropSourceStatFk1[] = {&kQovPropSourceStatCols[2]};
const DbColumn* const kQovPropSourceStatFkRef1[] = {&kName_Id};
const DbColumn* const kQovPropSourceStatFk2[] = {&kQovPropSourceStatCols[3]};
const DbColumn* const kQovPropSourceStatFkRef2[] = {&kName_Id};
const DbForeignKey kQovPropSourceStatFks[] = {
    Fk(kQovPropSourceStatFk0, &QOV_PROP, kQovPropSourceStatFkRef0, 0),
    Fk(kQovPropSourceStatFk1, &QOV_PROP, kQovPropSourceStatFkRef1, 0),
    Fk(kQovPropSourceStatFk2, &QOV_DEV_SOURCE, kQovPropSourceStatFkRef2, 0)};
// Three columns are needed to tell rows apart, so one prop may have several rows for the same
// source when PropSourceId differs. The pair of prop and source, which is enough in
// QOV_PROP_SOURCE, is not enough in this table.
const DbColumn* const kQovPropSourceStatIx0[] = {&kQovPropSourceStatCols[1], &kQovPropSourceStatCols[2],
                                                 &kQovPropSourceStatCols[3]};
const DbColumn* const kQovPropSourceStatIx1[] = {&kQovPropSourceStatCols[1]};
const DbColumn* const kQovPropSourceStatIx2[] = {&kQovPropSourceStatCols[2]};
const DbColumn* const kQovPropSourceStatIx3[] = {&kQovPropSourceStatCols[3]};
const DbIndex kQovPropSourceStatIndexes[] = {
    Index("QOV_PROP_SOURCE_STAT_UNIQUE_KEY", kQovPropSourceStatIx0, 1),
    Index("GEN_f2da98034e814356e5bde4a56546d951", kQovPropSourceStatIx1, 0),
    Index("GEN_9657800ab051663d3eb738f6cf73ca3b", kQovPropSourceStatIx2, 0),
    Index("GEN_45e3252f14729c7a9fb583a3a5f66536", kQovPropSourceStatIx3, 0)};
}  // namespace

const DbTable QOV_PROP_SOURCE_STAT = {.Name = "QOV_PROP_SOURCE_STAT",
                                      .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                      .RecordSize = sizeof(QovPropSourceStatRec),
                                      .Key = &kQovPropSourceStatCols[0],
                                      .ColumnCount = Count(kQovPropSourceStatCols),
                                      .Columns = kQovPropSourceStatCols,
                                      .ForeignKeyCount = Count(kQovPropSourceStatFks),
                                      .ForeignKeys = kQovPropSourceStatFks,
                                      .IndexCount = Count(kQovPropSourceStatIndexes),
                                      .Indexes = kQovPropSourceStatIndexes};
namespace {

// ---- QOV_PROP_STAT ----
using QovPropStatRec = DRUMLT_S_QOV_PROP_STAT;
// The key is PropId itself, declared with Key and not with Serial, so the number is given by the
// prop and not generated here. This allows one row per prop. ParentType uses the same enumeration
// as ObjectType in QOV_PROP but starts at 0, not at 1. The network details McastPort and McastTtl
// are not repeated from the prop.
const DbColumn kQovPropStatCols[] = {
    Key("PropId", offsetof(QovPropStatRec, PropId)),
    Ref("ParentId", offsetof(QovPropStatRec, ParentId)),
    IntEnum("ParentType", offsetof(QovPropStatRec, ParentType), &kI0, &kEnum_DRUMLT_E_QOV_PROP_TYPE),
    Ref("AudioProfileId", offsetof(QovPropStatRec, AudioProfileId)),
    Ref("AudioEqProfileId", offsetof(QovPropStatRec, AudioEqProfileId)),
    IntEnum("Enable", offsetof(QovPropStatRec, Enable), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    IntEnum("Mute", offsetof(QovPropStatRec, Mute), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    IntEnum("Stats", offsetof(QovPropStatRec, Stats), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    IntEnum("Mcast", offsetof(QovPropStatRec, Mcast), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    IntEnum("Crypt", offsetof(QovPropStatRec, Crypt), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    IntEnum("CryptoSuite", offsetof(QovPropStatRec, CryptoSuite), &kI0, &kEnum_SDP_E_CRYPTO_SUITE),
    Int("UpCounter", offsetof(QovPropStatRec, UpCounter), &kI0),
};
// Element 0 is both the primary key and a foreign key, so a row with PropId 8 depends on prop 8.
// Inserting the statistics before the prop would break the reference.
const DbColumn* const kQovPropStatFk0[] = {&kQovPropStatCols[0]};
const DbColumn* const kQovPropStatFkRef0[] = {&kName_Id};
const DbColumn* const kQovPropStatFk1[] = {&kQovPropStatCols[1]};
const DbColumn* const kQovPropStatFkRef1[] = {&kName_Id};
const DbColumn* const kQovPropStatFk2[] = {&kQovPropStatCols[3]};
const DbColumn* const kQovPropStatFkRef2[] = {&kName_Id};
const DbColumn* const kQovPropStatFk3[] = {&kQovPropStatCols[4]};
const DbColumn* const kQovPropStatFkRef3[] = {&kName_Id};
// QOV_PROP is referred to twice. The first reference is the row's own identity and ends in 0, and
// the second is the parent and ends in 1, so a prop at the top can be described without a parent.
const DbForeignKey kQovPropStatFks[] = {Fk(kQovPropStatFk0, &QOV_PROP, kQovPropStatFkRef0, 0),
                                        Fk(kQovPropStatFk1, &QOV_PROP, kQovPropStatFkRef1, 1),
                                        Fk(kQovPropStatFk2, &QOV_AUDIO_PROFILE, kQovPropStatFkRef2, 1),
                                        Fk(kQovPropStatFk3, &QOV_AUDIO_EQ_PROFILE, kQovPropStatFkRef3, 1)};
// There is no index for PropId because it is the primary key. ParentId has one, which makes it
// possible to find the rows below a given prop, for example all rows with ParentId 8.
const DbColumn* const kQovPropStatIx0[] = {&kQovPropStatCols[1]};
const DbColumn* const kQovPropStatIx1[] = {&kQovPropStatCols[3]};
const DbColumn* const kQovPropStatIx2[] = {&kQovPropStatCols[4]};
const DbIndex kQovPropStatIndexes[] = {Index("GEN_61bd074398194e663f3a7a9ae2184ba5", kQovPropStatIx0, 0),
                                       Index("GEN_91261e16f90916e4831fd324879bf2d7", kQovPropStatIx1, 0),
                                       Index("GEN_f760c794ec81d39b5c6bdfc0b84e72b9", kQovPropStatIx2, 0)};
}  // namespace

// The rows can be reached from a prop by key, without a search, since both share one number. The
// effects of a change to a prop's own row are handled elsewhere, through the hooks.
const DbTable QOV_PROP_STAT = {.Name = "QOV_PROP_STAT",
                               .Flags = DB_TABLE_F_SUBSCRIBABLE,
                               .RecordSize = sizeof(QovPropStatRec),
                               .Key = &kQovPropStatCols[0],
                               .ColumnCount = Count(kQovPropStatCols),
                               .Columns = kQovPropStatCols,
                               .ForeignKeyCount = Count(kQovPropStatFks),
                               .ForeignKeys = kQovPropStatFks,
                               .IndexCount = Count(kQovPropStatIndexes),
                               .Indexes = kQovPropStatIndexes,
                               .AfterCount = 1,
                               .After = kQovPropStatAfter};
namespace {

// ---- QOV_SCHED_EVENT ----
using QovSchedEventRec = DRUMLT_S_QOV_SCHED_EVENT;
// Adds the audio details to a scheduler entry. Id is declared with Key, so it is taken from the
// scheduler and not generated. ObjectType is a plain integer that starts at 0, a number none of
// the delete rules above use, so it should be set when a row is added. LifeTime, Step and
// TextEnable start at -1, which keeps an unset value apart from a 0 that was set.
const DbColumn kQovSchedEventCols[] = {
    Key("Id", offsetof(QovSchedEventRec, Id)),
    Int("ObjectType", offsetof(QovSchedEventRec, ObjectType), &kI0),
    Ref("ObjectId", offsetof(QovSchedEventRec, ObjectId)),
    IntEnum("Mode", offsetof(QovSchedEventRec, Mode), &kI0, &kEnum_DRUMLT_E_QOV_SCHED_MODE),
    Ref("QueueId", offsetof(QovSchedEventRec, QueueId)),
    Int("LifeTime", offsetof(QovSchedEventRec, LifeTime), &kIM1),
    Int("Step", offsetof(QovSchedEventRec, Step), &kIM1),
    IntEnum("TextEnable", offsetof(QovSchedEventRec, TextEnable), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    Ref("TextProfileId", offsetof(QovSchedEventRec, TextProfileId)),
    Ref("TextSourceId", offsetof(QovSchedEventRec, TextSourceId)),
};
// The row's own Id refers to DB_ITF_SCHEDULERS, which makes this a one-to-one extension. The
// scheduler row has to be there first, and the event with Id 20 describes scheduler 20 and no
// other.
const DbColumn* const kQovSchedEventFk0[] = {&kQovSchedEventCols[0]};
const DbColumn* const kQovSchedEventFkRef0[] = {&kName_Id};
const DbColumn* const kQovSchedEventFk1[] = {&kQovSchedEventCols[4]};
const DbColumn* const kQovSchedEventFkRef1[] = {&kName_Id};
const DbColumn* const kQovSchedEventFk2[] = {&kQovSchedEventCols[8]};
const DbColumn* const kQovSchedEventFkRef2[] = {&kName_Id};
const DbColumn* const kQovSchedEventFk3[] = {&kQovSchedEventCols[9]};
const DbColumn* const kQovSchedEventFkRef3[] = {&kName_Id};
// Only the scheduler reference ends in 0. The queue, text profile and text source end in 1, as
// things the event may use. ObjectId is left out, since ObjectType decides whether it is a prop, a
// prop source or a prop set.
const DbForeignKey kQovSchedEventFks[] = {Fk(kQovSchedEventFk0, &DB_ITF_SCHEDULERS, kQovSchedEventFkRef0, 0),
                                          Fk(kQovSchedEventFk1, &QOV_SESSION_QUEUE, kQovSchedEventFkRef1, 1),
                                          Fk(kQovSchedEventFk2, &QOV_TEXT_PROFILE, kQovSchedEventFkRef2, 1),
                                          Fk(kQovSchedEventFk3, &QOV_TEXT_SOURCE, kQovSchedEventFkRef3, 1)};
const DbColumn* const kQovSchedEventIx0[] = {&kQovSchedEventCols[4]};
const DbColumn* const kQovSchedEventIx1[] = {&kQovSchedEventCols[8]};
const DbColumn* const kQovSchedEventIx2[] = {&kQovSchedEventCols[9]};
// The type comes before the id, in line with the delete rules of the three owners. A search for
// ObjectType 983041 with ObjectId 3 finds the events of prop source 3 without reading those of
// prop 3 or set 3.
const DbColumn* const kQovSchedEventIx3[] = {&kQovSchedEventCols[1], &kQovSchedEventCols[2]};
const DbIndex kQovSchedEventIndexes[] = {Index("GEN_60842475845c97f55e767ecc9118fbe8", kQovSchedEventIx0, 0),
                                         Index("GEN_fddc12cf4e93bb4c8d79f09d039d9bd6", kQovSchedEventIx1, 0),
                                         Index("GEN_360e5cb2b1bb701e3da5d2fe535805be", kQovSchedEventIx2, 0),
                                         Index("GEN_49b4c3cfa50a1cabdbb4bbd40dac2a17", kQovSchedEventIx3, 0)};
}  // namespace

// An owner's rules name both this table and DB_ITF_SCHEDULERS, with the same type number in each.
// The two rows describe one entry, so a type number changed in one table must be changed in the
// other.
const DbTable QOV_SCHED_EVENT = {.Name = "QOV_SCHED_EVENT",
                                 .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                 .RecordSize = sizeof(QovSchedEventRec),
                                 .Key = &kQovSchedEventCols[0],
                                 .ColumnCount = Count(kQovSchedEventCols),
                                 .Columns = kQovSchedEventCols,
                                 .ForeignKeyCount = Count(kQovSchedEventFks),
                                 .ForeignKeys = kQovSchedEventFks,
                                 .IndexCount = Count(kQovSchedEventIndexes),
                                 .Indexes = kQovSchedEventIndexes,
                                 .AfterCount = 1,
                                 .After = kQovSchedEventAfter};
namespace {

// ---- QOV_ZONE ----
using QovZoneRec = DRUMLT_S_QOV_ZONE;
// A zone belongs to one site, and its settings are kept outside it, in a QOV_PROP row with
// ObjectType 2. ClientId and ClientData are separate texts with different lengths, 256 and 512,
// and only ClientId is indexed. SubType has no enumeration descriptor, although Type has one.
const DbColumn kQovZoneCols[] = {
    Serial("Id", offsetof(QovZoneRec, Id)),
    Ref("SiteId", offsetof(QovZoneRec, SiteId)),
    IntEnum("Type", offsetof(QovZoneRec, Type), &kI0, &kEnum_DRUMLT_E_QOV_ZONE_TYPE),
    Int("SubType", offsetof(QovZoneRec, SubType), &kI0),
    Text("Name", offsetof(QovZoneRec, Name), 256),
    Text("Description", offsetof(QovZoneRec, Description), 256),
    Text("ClientId", offsetof(QovZoneRec, ClientId), 256),
    Text("ClientData", offsetof(QovZoneRec, ClientData), 512),
    Uuid("Uuid", offsetof(QovZoneRec, Uuid)),
    Int("ApiPriority", offsetof(QovZoneRec, ApiPriority), &kI0),
};
const DbColumn* const kQovZoneFk0[] = {&kQovZoneCols[1]};
const DbColumn* const kQovZoneFkRef0[] = {&kName_Id};
// The site is a required parent, so the last argument is 0. Zones inside other zones are not
// recorded by a column here but by rows in QOV_ZONE_BIND.
const DbForeignKey kQovZoneFks[] = {Fk(kQovZoneFk0, &QOV_SITE, kQovZoneFkRef0, 0)};
// QOV_ZONE_I1 is on ClientId, element 6, and QOV_ZONE_I2 on Uuid, element 8. The names do not say
// so, and the site is part of neither, so both lookups run over the zones of all sites.
const DbColumn* const kQovZoneIx0[] = {&kQovZoneCols[6]};
const DbColumn* const kQovZoneIx1[] = {&kQovZoneCols[8]};
const DbColumn* const kQovZoneIx2[] = {&kQovZoneCols[1]};
const DbIndex kQovZoneIndexes[] = {Index("QOV_ZONE_I1", kQovZoneIx0, 1), Index("QOV_ZONE_I2", kQovZoneIx1, 1),
                                   Index("GEN_47f5532c54551891a0b29b4a9dbe1f7b", kQovZoneIx2, 0)};
const DbColumn* const kQovZoneDel0[] = {&kName_ObjectId};
const DbColumn* const kQovZoneDel1[] = {&kName_ObjectId};
const DbColumn* const kQovZoneDel2[] = {&kName_ObjectId};
const DbColumn* const kQovZoneDel3[] = {&kName_ObjectId};
const DbColumn* const kQovZoneDel4[] = {&kName_ObjectId};
const DbColumn* const kQovZoneDel5[] = {&kName_ObjectId};
const DbColumn* const kQovZoneDel6[] = {&kName_ObjectId};
const DbColumn* const kQovZoneKey[] = {&kQovZoneCols[0]};
// The zone's number differs from table to table: 3 for colours, 2 for props and template set
// targets, and 1 for the screening history. User bindings, template bindings and temporary rows
// use 0. For zone 6 the colour rule selects Type 3 with ObjectId 6, and the prop rule ObjectType 2
// with ObjectId 6. In the screening history a 0 would select the rows of site 6 instead, so check
// the site rules when changing any of these.
const DbDeleteRule kQovZoneDeletes[] = {
    {1, kQovZoneKey, &QOV_COLOUR_MAP, &kName_Type, 3, kQovZoneDel0, 0},
    {1, kQovZoneKey, &QOV_PROP, &kName_ObjectType, 2, kQovZoneDel1, 0},
    {1, kQovZoneKey, &QOV_DEV_SCREENING_HISTORY, &kName_ObjectType, 1, kQovZoneDel2, 0},
    {1, kQovZoneKey, &QOV_USER_BIND, &kName_ObjectType, 0, kQovZoneDel3, 0},
    {1, kQovZoneKey, &QOV_TMPL_BIND, &kName_ObjectType, 0, kQovZoneDel4, 0},
    {1, kQovZoneKey, &QOV_TMPL_SET_TARGET, &kName_ObjectType, 2, kQovZoneDel5, 0},
    {1, kQovZoneKey, &QOV_TEMPORARY, &kName_ObjectType, 0, kQovZoneDel6, 0}};
}  // namespace

// Bindings and sinks are not among the delete rules, as both refer to the zone by foreign key.
// Only an After hook is attached, whereas the site has a Before hook as well.
const DbTable QOV_ZONE = {.Name = "QOV_ZONE",
                          .Flags = DB_TABLE_F_SUBSCRIBABLE,
                          .RecordSize = sizeof(QovZoneRec),
                          .Key = &kQovZoneCols[0],
                          .ColumnCount = Count(kQovZoneCols),
                          .Columns = kQovZoneCols,
                          .ForeignKeyCount = Count(kQovZoneFks),
                          .ForeignKeys = kQovZoneFks,
                          .IndexCount = Count(kQovZoneIndexes),
                          .Indexes = kQovZoneIndexes,
                          .DeleteRuleCount = Count(kQovZoneDeletes),
                          .DeleteRules = kQovZoneDeletes,
                          .AfterCount = 1,
                          .After = kQovZoneAfter};
namespace {

// ---- QOV_ZONE_BIND ----
using QovZoneBindRec = DRUMLT_S_QOV_ZONE_BIND;
// Records that one zone lies within another, with ZoneId for the outer one and ChildId for the
// inner one. Since the nesting is kept in rows of its own, a zone can have several children and
// also be the child of several zones.
const DbColumn kQovZoneBindCols[] = {
    Serial("Id", offsetof(QovZoneBindRec, Id)),
    Ref("ZoneId", offsetof(QovZoneBindRec, ZoneId)),
    Ref("ChildId", offsetof(QovZoneBindRec, ChildId)),
};
const DbColumn* const kQovZoneBindFk0[] = {&kQovZoneBindCols[1]};
const DbColumn* const kQovZoneBindFkRef0[] = {&kName_Id};
// Both keys lead to QOV_ZONE, so the subscripts alone tell the two ends apart: 1 is the outer zone
// and 2 the inner one. Swapping them would still satisfy both references.
const DbColumn* const kQovZoneBindFk1[] = {&kQovZoneBindCols[2]};
const DbColumn* const kQovZoneBindFkRef1[] = {&kName_Id};
const DbForeignKey kQovZoneBindFks[] = {Fk(kQovZoneBindFk0, &QOV_ZONE, kQovZoneBindFkRef0, 0),
                                        Fk(kQovZoneBindFk1, &QOV_ZONE, kQovZoneBindFkRef1, 0)};
// The outer zone comes first, so the pairs 4, 9 and 9, 4 are different entries. The index treats a
// binding as having a direction, and listing the children of zone 4 can use it.
const DbColumn* const kQovZoneBindIx0[] = {&kQovZoneBindCols[1], &kQovZoneBindCols[2]};
const DbColumn* const kQovZoneBindIx1[] = {&kQovZoneBindCols[1]};
// Serves the search upwards, from a zone to those that contain it. The pair index begins with
// ZoneId and is of little use for that.
const DbColumn* const kQovZoneBindIx2[] = {&kQovZoneBindCols[2]};
const DbIndex kQovZoneBindIndexes[] = {Index("QOV_ZONE_BIND_INDEX", kQovZoneBindIx0, 1),
                                       Index("GEN_bd68f75673592c6ad018c86bbdcf2291", kQovZoneBindIx1, 0),
                                       Index("GEN_ce13e20307ed1727ec42e9be05476fe0", kQovZoneBindIx2, 0)};
}  // namespace

// This table carries both hooks and a set of functions, more than the sink table below, which has
// only an After hook. A change to ZoneId or ChildId has to be checked against all three.
const DbTable QOV_ZONE_BIND = {.Name = "QOV_ZONE_BIND",
                               .Flags = DB_TABLE_F_SUBSCRIBABLE,
                               .RecordSize = sizeof(QovZoneBindRec),
                               .Key = &kQovZoneBindCols[0],
                               .ColumnCount = Count(kQovZoneBindCols),
                               .Columns = kQovZoneBindCols,
                               .ForeignKeyCount = Count(kQovZoneBindFks),
                               .ForeignKeys = kQovZoneBindFks,
                               .IndexCount = Count(kQovZoneBindIndexes),
                               .Indexes = kQovZoneBindIndexes,
                               .AfterCount = 1,
                               .After = kQovZoneBindAfter,
                               .BeforeCount = 1,
                               .Before = kQovZoneBindBefore,
                               .FuncCount = QovZoneBindFuncCount(),
                               .Funcs = kQovZoneBindFuncs};
namespace {

// ---- QOV_ZONE_SINK ----
using QovZoneSinkRec = DRUMLT_S_QOV_ZONE_SINK;
// Places an output device in a zone. A sink may be in several zones and a zone may have several
// sinks, since each placement is a row of its own.
const DbColumn kQovZoneSinkCols[] = {
    Serial("Id", offsetof(QovZoneSinkRec, Id)),
    Ref("ZoneId", offsetof(QovZoneSinkRec, ZoneId)),
    Ref("SinkId", offsetof(QovZoneSinkRec, SinkId)),
};
const DbColumn* const kQovZoneSinkFk0[] = {&kQovZoneSinkCols[1]};
const DbColumn* const kQovZoneSinkFkRef0[] = {&kName_Id};
const DbColumn* const kQovZoneSinkFk1[] = {&kQovZoneSinkCols[2]};
const DbColumn* const kQovZoneSinkFkRef1[] = {&kName_Id};
// The sink is defined with the device tables and is reached by address alone. Both references end
// in 0, so a placement needs its zone and its sink.
const DbForeignKey kQovZoneSinkFks[] = {Fk(kQovZoneSinkFk0, &QOV_ZONE, kQovZoneSinkFkRef0, 0),
                                        Fk(kQovZoneSinkFk1, &QOV_DEV_SINK, kQovZoneSinkFkRef1, 0)};
// Here the pair starts with the sink, element 2, and then the zone, the reverse of the column
// order and of the zone binding index. It suits finding the zones of one sink, while Ix1 serves
// the sinks of one zone.
const DbColumn* const kQovZoneSinkIx0[] = {&kQovZoneSinkCols[2], &kQovZoneSinkCols[1]};
const DbColumn* const kQovZoneSinkIx1[] = {&kQovZoneSinkCols[1]};
const DbColumn* const kQovZoneSinkIx2[] = {&kQovZoneSinkCols[2]};
const DbIndex kQovZoneSinkIndexes[] = {Index("QOV_ZONE_SINK_ID", kQovZoneSinkIx0, 1),
                                       Index("GEN_4384c48e27948365f7fee462bf005092", kQovZoneSinkIx1, 0),
                                       Index("GEN_ac477ad191dbd38a8c8e0fa154344d8a", kQovZoneSinkIx2, 0)};
}  // namespace

// No delete rules are set, because a placement has nothing that depends on it. Removing one leaves
// the zone and the sink as they are.
const DbTable QOV_ZONE_SINK = {.Name = "QOV_ZONE_SINK",
                               .Flags = DB_TABLE_F_SUBSCRIBABLE,
                               .RecordSize = sizeof(QovZoneSinkRec),
                               .Key = &kQovZoneSinkCols[0],
                               .ColumnCount = Count(kQovZoneSinkCols),
                               .Columns = kQovZoneSinkCols,
                               .ForeignKeyCount = Count(kQovZoneSinkFks),
                               .ForeignKeys = kQovZoneSinkFks,
                               .IndexCount = Count(kQovZoneSinkIndexes),
                               .Indexes = kQovZoneSinkIndexes,
                               .AfterCount = 1,
                               .After = kQovZoneSinkAfter};
