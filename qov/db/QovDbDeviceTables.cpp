// The audio tables of devices and their endpoints: devices, accessories and their controls and states,
// discovered devices, displays, sinks, sources, RTP sources and payload types, web endpoints, screening
// results and device histories.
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
const DbColumn kName_DevId = NameOnly("DevId");
// Stands for the Id column of whichever table a foreign key points at. Each FkRef array below
// holds just this entry, so the keys in these tables all reference a single Id column, and the
// table passed beside it to Fk() decides whose Id is meant.
const DbColumn kName_Id = NameOnly("Id");
// The upper-case spelling is used for MEDIA_HW_ENDPOINT_BIND, which the sink and source delete
// rules name. It is a separate entry from ObjectId because the generator works from the name as
// text, so the two should not be merged.
const DbColumn kName_OBJECTID = NameOnly("OBJECTID");
const DbColumn kName_OBJECTTYPE = NameOnly("OBJECTTYPE");
// Upper case again, here for NET_ADDR_RANGE_BIND, which the RTP source's delete rule names. The
// mixed-case OwnerId and OwnerType further down serve QOV_SESSION and QOV_PG_ANN_BIND.
const DbColumn kName_OWNERID = NameOnly("OWNERID");
const DbColumn kName_OWNERTYPE = NameOnly("OWNERTYPE");
// Used where the target table keeps a kind and an id side by side, such as QOV_COLOUR_MAP,
// QOV_PROP, QOV_TEMPORARY and QOV_DEV_SCREENING_HISTORY. The id alone does not say which table it
// belongs to, so a rule that uses this name also needs the kind column and its value.
const DbColumn kName_ObjectId = NameOnly("ObjectId");
const DbColumn kName_ObjectType = NameOnly("ObjectType");
// Paired with OwnerType. In QOV_PG_ANN_BIND an OwnerType of 2 makes this a source's Id and 1 makes
// it a site's Id, as the queries of QOV_GET_SOURCE_PG_ANN show.
const DbColumn kName_OwnerId = NameOnly("OwnerId");
const DbColumn kName_OwnerType = NameOnly("OwnerType");
// Names the PropId column of QOV_DEV_SOURCE and QOV_DEV_SINK, which points into a different table
// depending on the row's Type. The rules of the input, RTP and web endpoint tables use it to find
// the sources and sinks built on one of their rows.
const DbColumn kName_PropId = NameOnly("PropId");
// Paired with StreamType in the sink's three rules on QOV_STREAM.
const DbColumn kName_StreamId = NameOnly("StreamId");
const DbColumn kName_StreamType = NameOnly("StreamType");
// The kind column of QOV_COLOUR_MAP, QOV_DEV_HISTORY, QOV_DEV_SOURCE and QOV_DEV_SINK. The numbers
// compared with it belong to each table separately: 4 in QOV_COLOUR_MAP is a device, while 32 in
// QOV_DEV_SOURCE is an RTP source.
const DbColumn kName_Type = NameOnly("Type");

// ---- QOV_DEV ----
using QovDevRec = DRUMLT_S_QOV_DEV;
// The keys, indexes and rules below pick columns by position in this array, so a column put
// anywhere but at the end shifts them without a compile error. For example, a new column after
// SiteId would make kQovDevCols[12] mean ConnectAddr's later neighbours instead of Uuid. Text()
// gets only an offset and a number, so nothing here ties 64 or 256 to the size of the field in the
// record.
const DbColumn kQovDevCols[] = {
    Serial("Id", offsetof(QovDevRec, Id)),
    Ref("SiteId", offsetof(QovDevRec, SiteId)),
    Text("StringId", offsetof(QovDevRec, StringId), 64),
    Ref("UserId", offsetof(QovDevRec, UserId)),
    Ref("SipUserId", offsetof(QovDevRec, SipUserId)),
    Int("Type", offsetof(QovDevRec, Type), &kI0),
    Text("Name", offsetof(QovDevRec, Name), 256),
    Bool("Enable", offsetof(QovDevRec, Enable), &kTrue),
    Text("ConnectAddr", offsetof(QovDevRec, ConnectAddr), 256),
    Bool("Leader", offsetof(QovDevRec, Leader), &kFalse),
    IntEnum("TimeSync", offsetof(QovDevRec, TimeSync), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    Int("Upgrade", offsetof(QovDevRec, Upgrade), &kI0),
    Uuid("Uuid", offsetof(QovDevRec, Uuid)),
    Text("ClientData", offsetof(QovDevRec, ClientData), 512),
};
// Position 1 is SiteId. A key takes two arrays that run in parallel: the columns of this table
// and, in the FkRef array with the same number, the columns they refer to.
const DbColumn* const kQovDevFk0[] = {&kQovDevCols[1]};
const DbColumn* const kQovDevFkRef0[] = {&kName_Id};
// Position 3 is UserId, which refers to SEC_USER_CLIENTS; position 4, used by the next key, is
// SipUserId and refers to SIP_STACK_USERS. Both are plain references on the same record, so
// swapping the positions would still compile.
const DbColumn* const kQovDevFk1[] = {&kQovDevCols[3]};
const DbColumn* const kQovDevFkRef1[] = {&kName_Id};
const DbColumn* const kQovDevFk2[] = {&kQovDevCols[4]};
const DbColumn* const kQovDevFkRef2[] = {&kName_Id};
// The last argument is not the same for the three keys: 0 for the site a device belongs to, 1 for
// its two users. A new key needs a deliberate choice between them, not a copy of the line above
// it.
const DbForeignKey kQovDevFks[] = {Fk(kQovDevFk0, &QOV_SITE, kQovDevFkRef0, 0),
                                   Fk(kQovDevFk1, &SEC_USER_CLIENTS, kQovDevFkRef1, 1),
                                   Fk(kQovDevFk2, &SIP_STACK_USERS, kQovDevFkRef2, 1)};
// Position 12 is Uuid, counted from Id at 0.
const DbColumn* const kQovDevIx0[] = {&kQovDevCols[12]};
const DbColumn* const kQovDevIx1[] = {&kQovDevCols[2]};
// One mode for the one column of the StringId index. The StringId index of QOV_DIS_DEV has the
// same mode, so the two tables index that column alike; change both together.
const uint32_t kQovDevIxModes1[] = {3};
// This index and the next two cover SiteId, UserId and SipUserId, the three foreign key columns.
// PostgreSQL does not index the referencing side of a key by itself, so without them deleting a
// site or a user would scan the whole device table.
const DbColumn* const kQovDevIx2[] = {&kQovDevCols[1]};
const DbColumn* const kQovDevIx3[] = {&kQovDevCols[3]};
const DbColumn* const kQovDevIx4[] = {&kQovDevCols[4]};
// A GEN_ name is a hash over the table name and the index terms, so it belongs to one exact set of
// columns. Changing what kQovDevIx2 holds calls for a new name as well; the literal here does not
// follow by itself.
const DbIndex kQovDevIndexes[] = {Index("QOV_DEV_UUID", kQovDevIx0, 1),
                                  Index("QOV_DEV_STRING_ID", kQovDevIx1, 1, kQovDevIxModes1),
                                  Index("GEN_358d69f1d55c6fa92d8c0d0bc0a4b108", kQovDevIx2, 0),
                                  Index("GEN_2e29127664e841c1a825633919370df3", kQovDevIx3, 0),
                                  Index("GEN_6aef0ad2a878788861accc198cb83e58", kQovDevIx4, 0)};
// The target's id column for the first rule below. Each DelN array belongs to the rule in the same
// place, so the arrays and the rules must stay in step; the second one holds DevId because
// QOV_DEV_HISTORY names its id column that way.
const DbColumn* const kQovDevDel0[] = {&kName_ObjectId};
const DbColumn* const kQovDevDel1[] = {&kName_DevId};
const DbColumn* const kQovDevDel2[] = {&kName_ObjectId};
// The column on this side of each delete rule: the device's own Id, which is compared with the
// target's id column.
const DbColumn* const kQovDevKey[] = {&kQovDevCols[0]};
// These three tables keep a kind next to an id instead of a foreign key to QOV_DEV, so the
// database cannot follow the link itself. For device 7 the rules reach colour map rows with Type 4
// and ObjectId 7, history rows with Type 0 and DevId 7, and screening rows with ObjectType 2 and
// ObjectId 7. Dropping the kind would also hit rows of other objects that happen to have the
// number 7.
const DbDeleteRule kQovDevDeletes[] = {
    {1, kQovDevKey, &QOV_COLOUR_MAP, &kName_Type, 4, kQovDevDel0, 0},
    {1, kQovDevKey, &QOV_DEV_HISTORY, &kName_Type, 0, kQovDevDel1, 0},
    {1, kQovDevKey, &QOV_DEV_SCREENING_HISTORY, &kName_ObjectType, 2, kQovDevDel2, 0}};
}  // namespace

// The descriptor stands outside the unnamed namespace, which is closed before it and opened again
// after it, so that other code can refer to it by address as the keys below do. Column, key, index
// and rule counts follow from their arrays, but AfterCount and BeforeCount are written by hand and
// must grow with the callback arrays.
const DbTable QOV_DEV = {.Name = "QOV_DEV",
                         .Flags = DB_TABLE_F_SUBSCRIBABLE,
                         .RecordSize = sizeof(QovDevRec),
                         .Key = &kQovDevCols[0],
                         .ColumnCount = Count(kQovDevCols),
                         .Columns = kQovDevCols,
                         .ForeignKeyCount = Count(kQovDevFks),
                         .ForeignKeys = kQovDevFks,
                         .IndexCount = Count(kQovDevIndexes),
                         .Indexes = kQovDevIndexes,
                         .DeleteRuleCount = Count(kQovDevDeletes),
                         .DeleteRules = kQovDevDeletes,
                         .AfterCount = 1,
                         .After = kQovDevAfter,
                         .BeforeCount = 1,
                         .Before = kQovDevBefore};
namespace {

// ---- QOV_DEV_ACCESSORY ----
using QovDevAccessoryRec = DRUMLT_S_QOV_DEV_ACCESSORY;
// EndpointId starts at -1 and not at 0, so a row that was never given an endpoint differs from one
// with endpoint 0.
const DbColumn kQovDevAccessoryCols[] = {
    Serial("Id", offsetof(QovDevAccessoryRec, Id)),
    Ref("DevId", offsetof(QovDevAccessoryRec, DevId)),
    Int("EndpointId", offsetof(QovDevAccessoryRec, EndpointId), &kIM1),
    IntEnum("Type", offsetof(QovDevAccessoryRec, Type), &kI0, &kEnum_DRUMLT_E_QOV_ACCESSORY_TYPE),
    Bool("Enable", offsetof(QovDevAccessoryRec, Enable), &kTrue),
    Text("Name", offsetof(QovDevAccessoryRec, Name), 256),
};
const DbColumn* const kQovDevAccessoryFk0[] = {&kQovDevAccessoryCols[1]};
const DbColumn* const kQovDevAccessoryFkRef0[] = {&kName_Id};
// An accessory hangs on its device by a real foreign key, so QOV_DEV needs no delete rule for this
// table.
const DbForeignKey kQovDevAccessoryFks[] = {Fk(kQovDevAccessoryFk0, &QOV_DEV, kQovDevAccessoryFkRef0, 0)};
// DevId and EndpointId together: the key is looked up by device first, and an endpoint number
// means something only within its device.
const DbColumn* const kQovDevAccessoryIx0[] = {&kQovDevAccessoryCols[1], &kQovDevAccessoryCols[2]};
const DbColumn* const kQovDevAccessoryIx1[] = {&kQovDevAccessoryCols[1]};
// DevId has an index of its own although it already leads the key above it. The tables here do
// this for each foreign key column, whether or not another index starts with it.
const DbIndex kQovDevAccessoryIndexes[] = {
    Index("QOV_DEV_ACCESSORY_KEY1", kQovDevAccessoryIx0, 1),
    Index("GEN_37524773c586b27e395ec69fe63099b0", kQovDevAccessoryIx1, 0)};
}  // namespace

// The descriptor is also the parent that QOV_DEV_ACCESSORY_CONTROL, QOV_DEV_ACCESSORY_STAT and
// QOV_ZONE_ACCESSORY point their keys at. It has a trigger callback for after a change but none
// for before.
const DbTable QOV_DEV_ACCESSORY = {.Name = "QOV_DEV_ACCESSORY",
                                   .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                   .RecordSize = sizeof(QovDevAccessoryRec),
                                   .Key = &kQovDevAccessoryCols[0],
                                   .ColumnCount = Count(kQovDevAccessoryCols),
                                   .Columns = kQovDevAccessoryCols,
                                   .ForeignKeyCount = Count(kQovDevAccessoryFks),
                                   .ForeignKeys = kQovDevAccessoryFks,
                                   .IndexCount = Count(kQovDevAccessoryIndexes),
                                   .Indexes = kQovDevAccessoryIndexes,
                                   .AfterCount = 1,
                                   .After = kQovDevAccessoryAfter};
namespace {

// ---- QOV_DEV_ACCESSORY_CONTROL ----
using QovDevAccessoryControlRec = DRUMLT_S_QOV_DEV_ACCESSORY_CONTROL;
// TargetType and TargetId form a link whose table depends on the type, which is why TargetId is a
// reference without a foreign key below. AccessoryId, by contrast, has one fixed parent table and
// does have a key.
const DbColumn kQovDevAccessoryControlCols[] = {
    Serial("Id", offsetof(QovDevAccessoryControlRec, Id)),
    Ref("AccessoryId", offsetof(QovDevAccessoryControlRec, AccessoryId)),
    Bool("Enable", offsetof(QovDevAccessoryControlRec, Enable), &kTrue),
    IntEnum("Type", offsetof(QovDevAccessoryControlRec, Type), &kI0, &kEnum_DRUMLT_E_QOV_CONTROL_TYPE),
    Int("ControlId", offsetof(QovDevAccessoryControlRec, ControlId), &kI0),
    IntEnum("TargetType", offsetof(QovDevAccessoryControlRec, TargetType), &kI0,
            &kEnum_DRUMLT_E_QOV_CONTROL_TARGET_TYPE),
    Ref("TargetId", offsetof(QovDevAccessoryControlRec, TargetId)),
    Text("Name", offsetof(QovDevAccessoryControlRec, Name), 256),
};
// Position 1 is AccessoryId. The control reaches its device only through the accessory, since
// there is no DevId column here.
const DbColumn* const kQovDevAccessoryControlFk0[] = {&kQovDevAccessoryControlCols[1]};
const DbColumn* const kQovDevAccessoryControlFkRef0[] = {&kName_Id};
const DbForeignKey kQovDevAccessoryControlFks[] = {
    Fk(kQovDevAccessoryControlFk0, &QOV_DEV_ACCESSORY, kQovDevAccessoryControlFkRef0, 0)};
// Positions 1 and 4 are AccessoryId and ControlId. ControlId is a number within one accessory and
// not the row's Id, so it has to be searched together with the accessory.
const DbColumn* const kQovDevAccessoryControlIx0[] = {&kQovDevAccessoryControlCols[1],
                                                      &kQovDevAccessoryControlCols[4]};
const DbColumn* const kQovDevAccessoryControlIx1[] = {&kQovDevAccessoryControlCols[1]};
// Positions 5 and 6 are TargetType and TargetId, with the type first because an id alone does not
// name a target. The index serves searches for the controls that act on a given object.
const DbColumn* const kQovDevAccessoryControlIx2[] = {&kQovDevAccessoryControlCols[5],
                                                      &kQovDevAccessoryControlCols[6]};
const DbIndex kQovDevAccessoryControlIndexes[] = {
    Index("QOV_DEV_ACCESSORY_CONTROL_KEY", kQovDevAccessoryControlIx0, 1),
    Index("GEN_ae78acf3ad30837bde20f7fac8f3b4df", kQovDevAccessoryControlIx1, 0),
    Index("GEN_9d6b22d2e519f241d6a22d7fe4bafdce", kQovDevAccessoryControlIx2, 0)};
// QOV_SESSION calls its id column OwnerId, and the rule below pairs it with OwnerType.
const DbColumn* const kQovDevAccessoryControlDel0[] = {&kName_OwnerId};
const DbColumn* const kQovDevAccessoryControlKey[] = {&kQovDevAccessoryControlCols[0]};
// A session can belong to different kinds of owner; OwnerType 4 marks the ones that belong to an
// accessory control. With control 12 the rule selects sessions with OwnerType 4 and OwnerId 12.
// Its last value is 1 where the other delete rules here have 0, so it is not to be copied as a
// pattern for them.
const DbDeleteRule kQovDevAccessoryControlDeletes[] = {
    {1, kQovDevAccessoryControlKey, &QOV_SESSION, &kName_OwnerType, 4, kQovDevAccessoryControlDel0, 1}};
}  // namespace

const DbTable QOV_DEV_ACCESSORY_CONTROL = {.Name = "QOV_DEV_ACCESSORY_CONTROL",
                                           .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                           .RecordSize = sizeof(QovDevAccessoryControlRec),
                                           .Key = &kQovDevAccessoryControlCols[0],
                                           .ColumnCount = Count(kQovDevAccessoryControlCols),
                                           .Columns = kQovDevAccessoryControlCols,
                                           .ForeignKeyCount = Count(kQovDevAccessoryControlFks),
                                           .ForeignKeys = kQovDevAccessoryControlFks,
                                           .IndexCount = Count(kQovDevAccessoryControlIndexes),
                                           .Indexes = kQovDevAccessoryControlIndexes,
                                           .DeleteRuleCount = Count(kQovDevAccessoryControlDeletes),
                                           .DeleteRules = kQovDevAccessoryControlDeletes,
                                           .AfterCount = 1,
                                           .After = kQovDevAccessoryControlAfter};
namespace {

// ---- QOV_DEV_ACCESSORY_STAT ----
using QovDevAccessoryStatRec = DRUMLT_S_QOV_DEV_ACCESSORY_STAT;
// One row describes an accessory as seen by one node, so the same accessory can have a row for
// each node. State and UpCounter are reported values, kept apart from the configuration in
// QOV_DEV_ACCESSORY.
const DbColumn kQovDevAccessoryStatCols[] = {
    Serial("Id", offsetof(QovDevAccessoryStatRec, Id)),
    Node(offsetof(QovDevAccessoryStatRec, NodeId)),
    Ref("AccessoryId", offsetof(QovDevAccessoryStatRec, AccessoryId)),
    IntEnum("State", offsetof(QovDevAccessoryStatRec, State), &kI0, &kEnum_DRUMLT_E_QOV_ACCESSORY_STATE),
    Int("UpCounter", offsetof(QovDevAccessoryStatRec, UpCounter), &kI0),
};
// Position 1 is NodeId, the column that Node() makes. It is the same column the descriptor names
// in .Node, so moving it means changing the key, the indexes and the descriptor.
const DbColumn* const kQovDevAccessoryStatFk0[] = {&kQovDevAccessoryStatCols[1]};
const DbColumn* const kQovDevAccessoryStatFkRef0[] = {&kName_Id};
const DbColumn* const kQovDevAccessoryStatFk1[] = {&kQovDevAccessoryStatCols[2]};
const DbColumn* const kQovDevAccessoryStatFkRef1[] = {&kName_Id};
// The node key points at DB_ITF_ACTIVE_INSTANCES, not at DB_ITF_INSTANCES as in the history
// tables. A state row is thus tied to an entry for an active instance, while history refers to the
// general instance table.
const DbForeignKey kQovDevAccessoryStatFks[] = {
    Fk(kQovDevAccessoryStatFk0, &DB_ITF_ACTIVE_INSTANCES, kQovDevAccessoryStatFkRef0, 0),
    Fk(kQovDevAccessoryStatFk1, &QOV_DEV_ACCESSORY, kQovDevAccessoryStatFkRef1, 0)};
// NodeId and AccessoryId together identify a row, as either of them alone can occur many times.
// The two indexes after it cover each column separately for its foreign key.
const DbColumn* const kQovDevAccessoryStatIx0[] = {&kQovDevAccessoryStatCols[1],
                                                   &kQovDevAccessoryStatCols[2]};
const DbColumn* const kQovDevAccessoryStatIx1[] = {&kQovDevAccessoryStatCols[1]};
const DbColumn* const kQovDevAccessoryStatIx2[] = {&kQovDevAccessoryStatCols[2]};
// The second index of the two single-column ones matters most, because AccessoryId comes second in
// the key and a search by accessory alone cannot make good use of an index that starts with
// NodeId.
const DbIndex kQovDevAccessoryStatIndexes[] = {
    Index("QOV_DEV_ACCESSORY_STAT_KEY", kQovDevAccessoryStatIx0, 1),
    Index("GEN_3f3f4333b6fa51e0fb1f3d974eb7c5c5", kQovDevAccessoryStatIx1, 0),
    Index("GEN_da50219f382c12061d1845874b196e88", kQovDevAccessoryStatIx2, 0)};
}  // namespace

// .Node tells which column holds the node and must point at the column made by Node(), here
// position 1. Tables without such a column leave the member out. Unlike the accessory itself, the
// state table does not set DB_TABLE_F_SUBSCRIBABLE.
const DbTable QOV_DEV_ACCESSORY_STAT = {.Name = "QOV_DEV_ACCESSORY_STAT",
                                        .Flags = 0,
                                        .RecordSize = sizeof(QovDevAccessoryStatRec),
                                        .Key = &kQovDevAccessoryStatCols[0],
                                        .Node = &kQovDevAccessoryStatCols[1],
                                        .ColumnCount = Count(kQovDevAccessoryStatCols),
                                        .Columns = kQovDevAccessoryStatCols,
                                        .ForeignKeyCount = Count(kQovDevAccessoryStatFks),
                                        .ForeignKeys = kQovDevAccessoryStatFks,
                                        .IndexCount = Count(kQovDevAccessoryStatIndexes),
                                        .Indexes = kQovDevAccessoryStatIndexes,
                                        .AfterCount = 1,
                                        .After = kQovDevAccessoryStatAfter};
namespace {

// ---- QOV_DIS_DEV ----
using QovDisDevRec = DRUMLT_S_QOV_DIS_DEV;
// A discovered device is held apart from a configured one: there is no foreign key to QOV_DEV, and
// StringId is the column that both tables have and index in the same way. Status and product
// details live here, so that QOV_DEV holds only what was configured.
const DbColumn kQovDisDevCols[] = {
    Serial("Id", offsetof(QovDisDevRec, Id)),
    IntEnum("Status", offsetof(QovDisDevRec, Status), &kI0, &kEnum_DRUMLT_E_QOV_STATUS),
    IntEnum("PtpStatus", offsetof(QovDisDevRec, PtpStatus), &kI0, &kEnum_NET_E_PTP_STATUS),
    IntEnum("PowerStatus", offsetof(QovDisDevRec, PowerStatus), &kI0, &kEnum_DRUMLT_E_QOV_POWER_STATUS),
    Int("SyncStatus", offsetof(QovDisDevRec, SyncStatus), &kI0),
    Text("StringId", offsetof(QovDisDevRec, StringId), 64),
    Int("Type", offsetof(QovDisDevRec, Type), &kI0),
    IntEnum("Transport", offsetof(QovDisDevRec, Transport), &kI0, &kEnum_DRUMLT_E_QOV_TRANSPORT),
    Text("IpAddr", offsetof(QovDisDevRec, IpAddr), 128),
    Text("ProductName", offsetof(QovDisDevRec, ProductName), 256),
    Text("FwVersion", offsetof(QovDisDevRec, FwVersion), 256),
    Text("Url", offsetof(QovDisDevRec, Url), 1024),
    Text("SiteName", offsetof(QovDisDevRec, SiteName), 256),
    Bool("Bonjour", offsetof(QovDisDevRec, Bonjour), &kFalse),
    Bool("W7q", offsetof(QovDisDevRec, W7q), &kFalse),
    Bool("Site", offsetof(QovDisDevRec, Site), &kFalse),
    Bool("Msgb", offsetof(QovDisDevRec, Msgb), &kFalse),
    Bool("Leader", offsetof(QovDisDevRec, Leader), &kFalse),
    Bool("Defaults", offsetof(QovDisDevRec, Defaults), &kFalse),
};
// Position 5 is StringId, after Id and the four status columns. In QOV_DEV the same column is at
// position 2, so positions cannot be carried over between the two tables.
const DbColumn* const kQovDisDevIx0[] = {&kQovDisDevCols[5]};
// Has to stay equal to the mode of the QOV_DEV_STRING_ID index, so that a StringId is indexed by
// the same terms on both sides.
const uint32_t kQovDisDevIxModes0[] = {3};
const DbIndex kQovDisDevIndexes[] = {Index("QOV_DIS_DEV_STRING_ID", kQovDisDevIx0, 1, kQovDisDevIxModes0)};
}  // namespace

// Has callbacks both before and after a change. QOV_DEV_APP and QOV_DIS_DEV_SITE hang on this
// table by foreign keys, so it needs no delete rules of its own.
const DbTable QOV_DIS_DEV = {.Name = "QOV_DIS_DEV",
                             .Flags = DB_TABLE_F_SUBSCRIBABLE,
                             .RecordSize = sizeof(QovDisDevRec),
                             .Key = &kQovDisDevCols[0],
                             .ColumnCount = Count(kQovDisDevCols),
                             .Columns = kQovDisDevCols,
                             .IndexCount = Count(kQovDisDevIndexes),
                             .Indexes = kQovDisDevIndexes,
                             .AfterCount = 1,
                             .After = kQovDisDevAfter,
                             .BeforeCount = 1,
                             .Before = kQovDisDevBefore};
namespace {

// ---- QOV_DEV_APP ----
using QovDevAppRec = DRUMLT_S_QOV_DEV_APP;
// An app belongs to a discovered device through DisDevId and not to a configured device. Going
// from QOV_DEV to its apps therefore leads through QOV_DIS_DEV.
const DbColumn kQovDevAppCols[] = {
    Serial("Id", offsetof(QovDevAppRec, Id)),
    Ref("DisDevId", offsetof(QovDevAppRec, DisDevId)),
    IntEnum("Type", offsetof(QovDevAppRec, Type), &kI0, &kEnum_DRUMLT_E_QOV_APP_TYPE),
    Int("Status", offsetof(QovDevAppRec, Status), &kI0),
    Text("Version", offsetof(QovDevAppRec, Version), 256),
    Text("Name", offsetof(QovDevAppRec, Name), 256),
    Text("ShortName", offsetof(QovDevAppRec, ShortName), 256),
    Text("LicName", offsetof(QovDevAppRec, LicName), 256),
    Int("LicStatus", offsetof(QovDevAppRec, LicStatus), &kI0),
};
const DbColumn* const kQovDevAppFk0[] = {&kQovDevAppCols[1]};
const DbColumn* const kQovDevAppFkRef0[] = {&kName_Id};
// The parent is QOV_DIS_DEV; the similar name of QOV_DEV would compile here too, because both keys
// refer to an Id.
const DbForeignKey kQovDevAppFks[] = {Fk(kQovDevAppFk0, &QOV_DIS_DEV, kQovDevAppFkRef0, 0)};
// DisDevId and Type: an app is found by its kind within one device. Name and Version are not part
// of the key, so a new version is a change to the same row.
const DbColumn* const kQovDevAppIx0[] = {&kQovDevAppCols[1], &kQovDevAppCols[2]};
const DbColumn* const kQovDevAppIx1[] = {&kQovDevAppCols[1]};
const DbIndex kQovDevAppIndexes[] = {Index("QOV_DEV_APP_TYPE", kQovDevAppIx0, 1),
                                     Index("GEN_011c87351d9919db14308d5989107087", kQovDevAppIx1, 0)};
}  // namespace

// No callbacks are set, before or after, so changes to apps run no trigger body from this
// descriptor. Code that must react to an app has to be added through .After together with its
// count.
const DbTable QOV_DEV_APP = {.Name = "QOV_DEV_APP",
                             .Flags = 0,
                             .RecordSize = sizeof(QovDevAppRec),
                             .Key = &kQovDevAppCols[0],
                             .ColumnCount = Count(kQovDevAppCols),
                             .Columns = kQovDevAppCols,
                             .ForeignKeyCount = Count(kQovDevAppFks),
                             .ForeignKeys = kQovDevAppFks,
                             .IndexCount = Count(kQovDevAppIndexes),
                             .Indexes = kQovDevAppIndexes};
namespace {

// ---- QOV_DEV_DISPLAY ----
using QovDevDisplayRec = DRUMLT_S_QOV_DEV_DISPLAY;
// Like accessories, sinks and sources, a display starts with endpoint -1. ProfileUse is a separate
// switch that starts as false, so a row can name a profile through ProfileId without that flag
// being set.
const DbColumn kQovDevDisplayCols[] = {
    Serial("Id", offsetof(QovDevDisplayRec, Id)),
    Ref("DevId", offsetof(QovDevDisplayRec, DevId)),
    Int("EndpointId", offsetof(QovDevDisplayRec, EndpointId), &kIM1),
    Ref("ProfileId", offsetof(QovDevDisplayRec, ProfileId)),
    Bool("ProfileUse", offsetof(QovDevDisplayRec, ProfileUse), &kFalse),
    Text("Name", offsetof(QovDevDisplayRec, Name), 256),
};
const DbColumn* const kQovDevDisplayFk0[] = {&kQovDevDisplayCols[1]};
const DbColumn* const kQovDevDisplayFkRef0[] = {&kName_Id};
const DbColumn* const kQovDevDisplayFk1[] = {&kQovDevDisplayCols[3]};
const DbColumn* const kQovDevDisplayFkRef1[] = {&kName_Id};
// Both keys end in 0, also the one to the display profile. The profile keys of QOV_DEV_SOURCE end
// in 1 instead, so the two tables do not treat their profile references in the same way.
const DbForeignKey kQovDevDisplayFks[] = {
    Fk(kQovDevDisplayFk0, &QOV_DEV, kQovDevDisplayFkRef0, 0),
    Fk(kQovDevDisplayFk1, &QOV_DISPLAY_PROFILE, kQovDevDisplayFkRef1, 0)};
// DevId and EndpointId, the same pair and order as in the accessory key. The arrays that follow
// cover DevId and ProfileId on their own for the two foreign keys.
const DbColumn* const kQovDevDisplayIx0[] = {&kQovDevDisplayCols[1], &kQovDevDisplayCols[2]};
const DbColumn* const kQovDevDisplayIx1[] = {&kQovDevDisplayCols[1]};
const DbColumn* const kQovDevDisplayIx2[] = {&kQovDevDisplayCols[3]};
const DbIndex kQovDevDisplayIndexes[] = {Index("QOV_DEV_DISPLAY_I1", kQovDevDisplayIx0, 1),
                                         Index("GEN_0c4e3f0c4023315c97a3ba7974f98068", kQovDevDisplayIx1, 0),
                                         Index("GEN_07eb4eaad225b66798787418e6ad19b4", kQovDevDisplayIx2, 0)};
}  // namespace

// The single After callback is counted by hand. There are no delete rules, as no table here links
// to a display by a kind and an id.
const DbTable QOV_DEV_DISPLAY = {.Name = "QOV_DEV_DISPLAY",
                                 .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                 .RecordSize = sizeof(QovDevDisplayRec),
                                 .Key = &kQovDevDisplayCols[0],
                                 .ColumnCount = Count(kQovDevDisplayCols),
                                 .Columns = kQovDevDisplayCols,
                                 .ForeignKeyCount = Count(kQovDevDisplayFks),
                                 .ForeignKeys = kQovDevDisplayFks,
                                 .IndexCount = Count(kQovDevDisplayIndexes),
                                 .Indexes = kQovDevDisplayIndexes,
                                 .AfterCount = 1,
                                 .After = kQovDevDisplayAfter};
namespace {

// ---- QOV_DEV_HISTORY ----
using QovDevHistoryRec = DRUMLT_S_QOV_DEV_HISTORY;
// DevId has no foreign key here. It is read together with Type, and the rule in QOV_DEV picks the
// rows with Type 0, so a row of another type is left alone even if its DevId equals the device's
// Id.
const DbColumn kQovDevHistoryCols[] = {
    Serial("Id", offsetof(QovDevHistoryRec, Id)),
    IntEnum("Type", offsetof(QovDevHistoryRec, Type), &kI0, &kEnum_DRUMLT_E_QOV_DEV_HISTORY_TYPE),
    Ref("DevId", offsetof(QovDevHistoryRec, DevId)),
    IntEnum("Status", offsetof(QovDevHistoryRec, Status), &kI0, &kEnum_DRUMLT_E_QOV_STATUS),
    Time("Time", offsetof(QovDevHistoryRec, Time)),
};
// Position 4 is Time, which lets rows be read or cleared by age without scanning the table.
const DbColumn* const kQovDevHistoryIx0[] = {&kQovDevHistoryCols[4]};
// Type and then DevId, the two columns that the delete rule of QOV_DEV compares. Without this
// index each device that is deleted would cost a scan over the entire history.
const DbColumn* const kQovDevHistoryIx1[] = {&kQovDevHistoryCols[1], &kQovDevHistoryCols[2]};
const DbIndex kQovDevHistoryIndexes[] = {Index("QOV_DEV_HISTORY_I1", kQovDevHistoryIx0, 0),
                                         Index("GEN_e6668e22019b308664f18721a155a3af", kQovDevHistoryIx1, 0)};
}  // namespace

// The After callback is kQovHistoryIdAfter, whose name is not tied to this table, unlike the
// Before callback next to it. A change to it may therefore touch more than the device history.
const DbTable QOV_DEV_HISTORY = {.Name = "QOV_DEV_HISTORY",
                                 .Flags = 0,
                                 .RecordSize = sizeof(QovDevHistoryRec),
                                 .Key = &kQovDevHistoryCols[0],
                                 .ColumnCount = Count(kQovDevHistoryCols),
                                 .Columns = kQovDevHistoryCols,
                                 .IndexCount = Count(kQovDevHistoryIndexes),
                                 .Indexes = kQovDevHistoryIndexes,
                                 .AfterCount = 1,
                                 .After = kQovHistoryIdAfter,
                                 .BeforeCount = 1,
                                 .Before = kQovDevHistoryBefore};
namespace {

// ---- QOV_DEV_SCREENING_HISTORY ----
using QovDevScreeningHistoryRec = DRUMLT_S_QOV_DEV_SCREENING_HISTORY;
// Result is a small structure within the record, laid out as two columns: Result_Type takes the
// offset of Result.Type and Result_Id that of Result.Id. Both are needed to read an outcome,
// because the id is a number within its type; the scan result of library items is tested in the
// same two parts. Status starts at the value of kI1, while the type and the id start at 0.
const DbColumn kQovDevScreeningHistoryCols[] = {
    Serial("Id", offsetof(QovDevScreeningHistoryRec, Id)),
    Node(offsetof(QovDevScreeningHistoryRec, NodeId)),
    IntEnum("ObjectType", offsetof(QovDevScreeningHistoryRec, ObjectType), &kI0,
            &kEnum_DRUMLT_E_QOV_DEV_SCREENING_TYPE),
    Ref("ObjectId", offsetof(QovDevScreeningHistoryRec, ObjectId)),
    IntEnum("Status", offsetof(QovDevScreeningHistoryRec, Status), &kI1, &kEnum_DRUMLT_E_QOV_HISTORY_STATUS),
    IntEnum("Result_Type", offsetof(QovDevScreeningHistoryRec, Result.Type), &kI0, &kEnum_APP_E_RESULT_TYPE),
    Int("Result_Id", offsetof(QovDevScreeningHistoryRec, Result.Id), &kI0),
    Time("Time", offsetof(QovDevScreeningHistoryRec, Time)),
    Int("Duration", offsetof(QovDevScreeningHistoryRec, Duration), &kI0),
    Text("McastGroup", offsetof(QovDevScreeningHistoryRec, McastGroup), 128),
    Int("McastPort", offsetof(QovDevScreeningHistoryRec, McastPort), &kI0),
    Int("Devices", offsetof(QovDevScreeningHistoryRec, Devices), &kI0),
    Int("FailDevices", offsetof(QovDevScreeningHistoryRec, FailDevices), &kI0),
};
// Position 1 is NodeId. ObjectId at position 3 gets no key, since ObjectType decides which table
// it refers to.
const DbColumn* const kQovDevScreeningHistoryFk0[] = {&kQovDevScreeningHistoryCols[1]};
const DbColumn* const kQovDevScreeningHistoryFkRef0[] = {&kName_Id};
// Refers to DB_ITF_INSTANCES, while the state tables use DB_ITF_ACTIVE_INSTANCES. The history thus
// does not hang on the entry of a node that is active at the moment.
const DbForeignKey kQovDevScreeningHistoryFks[] = {
    Fk(kQovDevScreeningHistoryFk0, &DB_ITF_INSTANCES, kQovDevScreeningHistoryFkRef0, 0)};
// Position 7 is Time: the two Result columns at 5 and 6 count as separate positions even though
// they are one member of the record.
const DbColumn* const kQovDevScreeningHistoryIx0[] = {&kQovDevScreeningHistoryCols[7]};
const DbColumn* const kQovDevScreeningHistoryIx1[] = {&kQovDevScreeningHistoryCols[1]};
// ObjectType before ObjectId, matching the rule in QOV_DEV that looks for ObjectType 2 with the
// device's Id.
const DbColumn* const kQovDevScreeningHistoryIx2[] = {&kQovDevScreeningHistoryCols[2],
                                                      &kQovDevScreeningHistoryCols[3]};
const DbIndex kQovDevScreeningHistoryIndexes[] = {
    Index("QOV_DEV_SCREENING_HISTORY_I1", kQovDevScreeningHistoryIx0, 0),
    Index("GEN_823b1beae3bd1f520fd7a0827ccdd5d9", kQovDevScreeningHistoryIx1, 0),
    Index("GEN_cfb8aa438053f17b4948416826993901", kQovDevScreeningHistoryIx2, 0)};
}  // namespace

// .Node points at position 1, as in the other tables made with Node(). Callbacks run on both sides
// of a change, each with its own hand-written count.
const DbTable QOV_DEV_SCREENING_HISTORY = {.Name = "QOV_DEV_SCREENING_HISTORY",
                                           .Flags = 0,
                                           .RecordSize = sizeof(QovDevScreeningHistoryRec),
                                           .Key = &kQovDevScreeningHistoryCols[0],
                                           .Node = &kQovDevScreeningHistoryCols[1],
                                           .ColumnCount = Count(kQovDevScreeningHistoryCols),
                                           .Columns = kQovDevScreeningHistoryCols,
                                           .ForeignKeyCount = Count(kQovDevScreeningHistoryFks),
                                           .ForeignKeys = kQovDevScreeningHistoryFks,
                                           .IndexCount = Count(kQovDevScreeningHistoryIndexes),
                                           .Indexes = kQovDevScreeningHistoryIndexes,
                                           .AfterCount = 1,
                                           .After = kQovDevScreeningHistoryAfter,
                                           .BeforeCount = 1,
                                           .Before = kQovDevScreeningHistoryBefore};
namespace {

// ---- QOV_DEV_SCREENING_STAT ----
using QovDevScreeningStatRec = DRUMLT_S_QOV_DEV_SCREENING_STAT;
// DevId is made with Key() and not with Serial(): the row has no number of its own but takes the
// device's. A writer must supply the Id of an existing device, and a device has at most one row,
// which is updated in place instead of being added to as in the history.
const DbColumn kQovDevScreeningStatCols[] = {
    Key("DevId", offsetof(QovDevScreeningStatRec, DevId)),
    IntEnum("Status", offsetof(QovDevScreeningStatRec, Status), &kI0,
            &kEnum_DRUMLT_E_QOV_DEV_SCREENING_STATUS),
    IntEnum("Result_Type", offsetof(QovDevScreeningStatRec, Result.Type), &kI0, &kEnum_APP_E_RESULT_TYPE),
    Int("Result_Id", offsetof(QovDevScreeningStatRec, Result.Id), &kI0),
    Bool("Mcast", offsetof(QovDevScreeningStatRec, Mcast), &kFalse),
    Text("McastGroup", offsetof(QovDevScreeningStatRec, McastGroup), 128),
    Int("McastPort", offsetof(QovDevScreeningStatRec, McastPort), &kI0),
    Int("Process", offsetof(QovDevScreeningStatRec, Process), &kI0),
    Int("Lost", offsetof(QovDevScreeningStatRec, Lost), &kI0),
    Int("Resync", offsetof(QovDevScreeningStatRec, Resync), &kI0),
    Int("Error", offsetof(QovDevScreeningStatRec, Error), &kI0),
    Int("Delay", offsetof(QovDevScreeningStatRec, Delay), &kI0),
    Int("UpCounter", offsetof(QovDevScreeningStatRec, UpCounter), &kI0),
};
// Position 0 is both the table's key and its foreign key. No index is listed for it, because the
// table's key already provides one.
const DbColumn* const kQovDevScreeningStatFk0[] = {&kQovDevScreeningStatCols[0]};
const DbColumn* const kQovDevScreeningStatFkRef0[] = {&kName_Id};
const DbForeignKey kQovDevScreeningStatFks[] = {
    Fk(kQovDevScreeningStatFk0, &QOV_DEV, kQovDevScreeningStatFkRef0, 0)};
}  // namespace

// .Key points at DevId here, where the tables with a serial point at Id. There is no .Node either:
// the state is kept once per device and not once per node.
const DbTable QOV_DEV_SCREENING_STAT = {.Name = "QOV_DEV_SCREENING_STAT",
                                        .Flags = 0,
                                        .RecordSize = sizeof(QovDevScreeningStatRec),
                                        .Key = &kQovDevScreeningStatCols[0],
                                        .ColumnCount = Count(kQovDevScreeningStatCols),
                                        .Columns = kQovDevScreeningStatCols,
                                        .ForeignKeyCount = Count(kQovDevScreeningStatFks),
                                        .ForeignKeys = kQovDevScreeningStatFks,
                                        .AfterCount = 1,
                                        .After = kQovDevScreeningStatAfter};
namespace {

// ---- QOV_DEV_SINK ----
using QovDevSinkRec = DRUMLT_S_QOV_DEV_SINK;
// Type and PropId together say what lies behind a sink: Type 32 makes PropId the Id of an RTP
// source and Type 34 that of a web endpoint. That is why PropId has no foreign key. Volume starts
// from kIM2147483648 and not from 0, as a source's does, so an untouched sink volume is not the
// same as a volume of 0.
const DbColumn kQovDevSinkCols[] = {
    Serial("Id", offsetof(QovDevSinkRec, Id)),
    Ref("DevId", offsetof(QovDevSinkRec, DevId)),
    Int("EndpointId", offsetof(QovDevSinkRec, EndpointId), &kIM1),
    IntEnum("Type", offsetof(QovDevSinkRec, Type), &kI0, &kEnum_DRUMLT_E_QOV_SINK_TYPE),
    Ref("PropId", offsetof(QovDevSinkRec, PropId)),
    Text("Name", offsetof(QovDevSinkRec, Name), 256),
    Bool("Enable", offsetof(QovDevSinkRec, Enable), &kTrue),
    Int("Volume", offsetof(QovDevSinkRec, Volume), &kIM2147483648),
    Bool("Mute", offsetof(QovDevSinkRec, Mute), &kFalse),
    Bool("ContentEq", offsetof(QovDevSinkRec, ContentEq), &kTrue),
    Uuid("Uuid", offsetof(QovDevSinkRec, Uuid)),
    Text("ClientData", offsetof(QovDevSinkRec, ClientData), 512),
};
// Position 1 is DevId, the one link of a sink that has a fixed table and can be a foreign key.
const DbColumn* const kQovDevSinkFk0[] = {&kQovDevSinkCols[1]};
const DbColumn* const kQovDevSinkFkRef0[] = {&kName_Id};
const DbForeignKey kQovDevSinkFks[] = {Fk(kQovDevSinkFk0, &QOV_DEV, kQovDevSinkFkRef0, 0)};
// Position 10 is Uuid.
const DbColumn* const kQovDevSinkIx0[] = {&kQovDevSinkCols[10]};
// Type and PropId, in the order in which the rules of QOV_RTP_SOURCE and QOV_WEB_ENDPOINT compare
// them. Deleting an RTP source with Id 5 searches for Type 32 and PropId 5, which this index
// answers directly.
const DbColumn* const kQovDevSinkIx1[] = {&kQovDevSinkCols[3], &kQovDevSinkCols[4]};
const DbColumn* const kQovDevSinkIx2[] = {&kQovDevSinkCols[1]};
const DbIndex kQovDevSinkIndexes[] = {Index("QOV_DEV_SINK_UUID", kQovDevSinkIx0, 1),
                                      Index("QOV_DEV_SINK_PROP_KEY", kQovDevSinkIx1, 0),
                                      Index("GEN_4387160bc339c83be8907a7abd3fc3ff", kQovDevSinkIx2, 0)};
// MEDIA_HW_ENDPOINT_BIND uses the upper-case name. The eight Del arrays follow the order of the
// rules below, so a rule added in the middle needs its array renumbered or given a name of its
// own.
const DbColumn* const kQovDevSinkDel0[] = {&kName_OBJECTID};
const DbColumn* const kQovDevSinkDel1[] = {&kName_ObjectId};
const DbColumn* const kQovDevSinkDel2[] = {&kName_ObjectId};
// This array and the next two are equal but belong to three separate rules, one for each stream
// type that can refer to a sink.
const DbColumn* const kQovDevSinkDel3[] = {&kName_StreamId};
const DbColumn* const kQovDevSinkDel4[] = {&kName_StreamId};
const DbColumn* const kQovDevSinkDel5[] = {&kName_StreamId};
const DbColumn* const kQovDevSinkDel6[] = {&kName_ObjectId};
const DbColumn* const kQovDevSinkDel7[] = {&kName_ObjectId};
const DbColumn* const kQovDevSinkKey[] = {&kQovDevSinkCols[0]};
// The kind differs from table to table even though the object is the same sink: 5 in the colour
// map, 3 in QOV_PROP and QOV_TMPL_SET_TARGET, 2 in QOV_TEMPORARY and 983041 for hardware endpoint
// binds. A rule compares one value, so the stream types 3, 4 and 5 take three rules. For sink 9
// the first stream rule selects rows with StreamType 3 and StreamId 9.
const DbDeleteRule kQovDevSinkDeletes[] = {
    {1, kQovDevSinkKey, &MEDIA_HW_ENDPOINT_BIND, &kName_OBJECTTYPE, 983041, kQovDevSinkDel0, 0},
    {1, kQovDevSinkKey, &QOV_COLOUR_MAP, &kName_Type, 5, kQovDevSinkDel1, 0},
    {1, kQovDevSinkKey, &QOV_PROP, &kName_ObjectType, 3, kQovDevSinkDel2, 0},
    {1, kQovDevSinkKey, &QOV_STREAM, &kName_StreamType, 3, kQovDevSinkDel3, 0},
    {1, kQovDevSinkKey, &QOV_STREAM, &kName_StreamType, 4, kQovDevSinkDel4, 0},
    {1, kQovDevSinkKey, &QOV_STREAM, &kName_StreamType, 5, kQovDevSinkDel5, 0},
    {1, kQovDevSinkKey, &QOV_TMPL_SET_TARGET, &kName_ObjectType, 3, kQovDevSinkDel6, 0},
    {1, kQovDevSinkKey, &QOV_TEMPORARY, &kName_ObjectType, 2, kQovDevSinkDel7, 0}};
}  // namespace

// FuncCount comes from a function because Count() needs the length of an array, and here
// kQovDevSinkFuncs is known only by its name. The callbacks, in contrast, have their count written
// as a literal.
const DbTable QOV_DEV_SINK = {.Name = "QOV_DEV_SINK",
                              .Flags = DB_TABLE_F_SUBSCRIBABLE,
                              .RecordSize = sizeof(QovDevSinkRec),
                              .Key = &kQovDevSinkCols[0],
                              .ColumnCount = Count(kQovDevSinkCols),
                              .Columns = kQovDevSinkCols,
                              .ForeignKeyCount = Count(kQovDevSinkFks),
                              .ForeignKeys = kQovDevSinkFks,
                              .IndexCount = Count(kQovDevSinkIndexes),
                              .Indexes = kQovDevSinkIndexes,
                              .DeleteRuleCount = Count(kQovDevSinkDeletes),
                              .DeleteRules = kQovDevSinkDeletes,
                              .AfterCount = 1,
                              .After = kQovDevSinkAfter,
                              .FuncCount = QovDevSinkFuncCount(),
                              .Funcs = kQovDevSinkFuncs};
namespace {

// ---- QOV_DEV_SINK_HISTORY ----
using QovDevSinkHistoryRec = DRUMLT_S_QOV_DEV_SINK_HISTORY;
// SourceId and PropId are plain integers that start at 0, not references, and have no keys. A
// history row therefore keeps the numbers it was written with after the source or prop is gone,
// and a reader must expect ids that no longer lead to a row. SinkId is a real reference.
const DbColumn kQovDevSinkHistoryCols[] = {
    Serial("Id", offsetof(QovDevSinkHistoryRec, Id)),
    Node(offsetof(QovDevSinkHistoryRec, NodeId)),
    Ref("SinkId", offsetof(QovDevSinkHistoryRec, SinkId)),
    Int("SourceId", offsetof(QovDevSinkHistoryRec, SourceId), &kI0),
    Int("PropId", offsetof(QovDevSinkHistoryRec, PropId), &kI0),
    IntEnum("StreamType", offsetof(QovDevSinkHistoryRec, StreamType), &kI0, &kEnum_DRUMLT_E_QOV_STREAM_TYPE),
    IntEnum("Status", offsetof(QovDevSinkHistoryRec, Status), &kI1, &kEnum_DRUMLT_E_QOV_HISTORY_STATUS),
    Time("Time", offsetof(QovDevSinkHistoryRec, Time)),
};
// Position 1 is NodeId and position 2, used by the next key, is SinkId.
const DbColumn* const kQovDevSinkHistoryFk0[] = {&kQovDevSinkHistoryCols[1]};
const DbColumn* const kQovDevSinkHistoryFkRef0[] = {&kName_Id};
const DbColumn* const kQovDevSinkHistoryFk1[] = {&kQovDevSinkHistoryCols[2]};
const DbColumn* const kQovDevSinkHistoryFkRef1[] = {&kName_Id};
// Two keys for the two real references. Adding keys for SourceId or PropId would tie the history
// to rows it now outlives.
const DbForeignKey kQovDevSinkHistoryFks[] = {
    Fk(kQovDevSinkHistoryFk0, &DB_ITF_INSTANCES, kQovDevSinkHistoryFkRef0, 0),
    Fk(kQovDevSinkHistoryFk1, &QOV_DEV_SINK, kQovDevSinkHistoryFkRef1, 0)};
// Position 7 is Time, for reading or clearing the history by age.
const DbColumn* const kQovDevSinkHistoryIx0[] = {&kQovDevSinkHistoryCols[7]};
const DbColumn* const kQovDevSinkHistoryIx1[] = {&kQovDevSinkHistoryCols[1]};
const DbColumn* const kQovDevSinkHistoryIx2[] = {&kQovDevSinkHistoryCols[2]};
const DbIndex kQovDevSinkHistoryIndexes[] = {
    Index("QOV_DEV_SINK_HISTORY_I1", kQovDevSinkHistoryIx0, 0),
    Index("GEN_5dbddca350a32ced8044431d927c31f3", kQovDevSinkHistoryIx1, 0),
    Index("GEN_ecea4ae93f272429e5895a3fa401054b", kQovDevSinkHistoryIx2, 0)};
}  // namespace

// Has a callback before a change and none after it, the reverse of the accessory and display
// tables.
const DbTable QOV_DEV_SINK_HISTORY = {.Name = "QOV_DEV_SINK_HISTORY",
                                      .Flags = 0,
                                      .RecordSize = sizeof(QovDevSinkHistoryRec),
                                      .Key = &kQovDevSinkHistoryCols[0],
                                      .Node = &kQovDevSinkHistoryCols[1],
                                      .ColumnCount = Count(kQovDevSinkHistoryCols),
                                      .Columns = kQovDevSinkHistoryCols,
                                      .ForeignKeyCount = Count(kQovDevSinkHistoryFks),
                                      .ForeignKeys = kQovDevSinkHistoryFks,
                                      .IndexCount = Count(kQovDevSinkHistoryIndexes),
                                      .Indexes = kQovDevSinkHistoryIndexes,
                                      .BeforeCount = 1,
                                      .Before = kQovDevSinkHistoryBefore};
namespace {

// ---- QOV_DEV_SOURCE ----
using QovDevSourceRec = DRUMLT_S_QOV_DEV_SOURCE;
// Type decides what PropId refers to: 1 a row of QOV_DEV_SOURCE_INPUT, 32 an RTP source, 34 a
// playlist and 41 a web endpoint. The playlist triggers rely on this when they search with Type 34
// and the playlist's Id. EndpointId comes before Type and DevId here, so the positions differ from
// those of QOV_DEV_SINK: DevId is 3 and not 1.
const DbColumn kQovDevSourceCols[] = {
    Serial("Id", offsetof(QovDevSourceRec, Id)),
    Int("EndpointId", offsetof(QovDevSourceRec, EndpointId), &kIM1),
    IntEnum("Type", offsetof(QovDevSourceRec, Type), &kI0, &kEnum_DRUMLT_E_QOV_SOURCE_TYPE),
    Ref("DevId", offsetof(QovDevSourceRec, DevId)),
    Ref("PropId", offsetof(QovDevSourceRec, PropId)),
    Ref("CategoryId", offsetof(QovDevSourceRec, CategoryId)),
    Ref("MonitorId", offsetof(QovDevSourceRec, MonitorId)),
    Ref("AudioProfileId", offsetof(QovDevSourceRec, AudioProfileId)),
    Ref("AudioEqProfileId", offsetof(QovDevSourceRec, AudioEqProfileId)),
    Text("Name", offsetof(QovDevSourceRec, Name), 256),
    Bool("Enable", offsetof(QovDevSourceRec, Enable), &kTrue),
    Int("Volume", offsetof(QovDevSourceRec, Volume), &kI0),
    Int("Latency", offsetof(QovDevSourceRec, Latency), &kI0),
    Bool("Share", offsetof(QovDevSourceRec, Share), &kFalse),
    IntEnum("TextEnable", offsetof(QovDevSourceRec, TextEnable), &kIM1, &kEnum_DRUMLT_E_QOV_DEFAULT_BOOL),
    Ref("TextProfileId", offsetof(QovDevSourceRec, TextProfileId)),
    Ref("TextSourceId", offsetof(QovDevSourceRec, TextSourceId)),
    Uuid("Uuid", offsetof(QovDevSourceRec, Uuid)),
    Text("ClientData", offsetof(QovDevSourceRec, ClientData), 512),
};
// Position 3 is DevId. The keys that follow take positions 5 to 8 and then 15 and 16; position 4,
// PropId, is passed over on purpose because its table depends on Type.
const DbColumn* const kQovDevSourceFk0[] = {&kQovDevSourceCols[3]};
const DbColumn* const kQovDevSourceFkRef0[] = {&kName_Id};
const DbColumn* const kQovDevSourceFk1[] = {&kQovDevSourceCols[5]};
const DbColumn* const kQovDevSourceFkRef1[] = {&kName_Id};
const DbColumn* const kQovDevSourceFk2[] = {&kQovDevSourceCols[6]};
const DbColumn* const kQovDevSourceFkRef2[] = {&kName_Id};
const DbColumn* const kQovDevSourceFk3[] = {&kQovDevSourceCols[7]};
const DbColumn* const kQovDevSourceFkRef3[] = {&kName_Id};
const DbColumn* const kQovDevSourceFk4[] = {&kQovDevSourceCols[8]};
const DbColumn* const kQovDevSourceFkRef4[] = {&kName_Id};
const DbColumn* const kQovDevSourceFk5[] = {&kQovDevSourceCols[15]};
const DbColumn* const kQovDevSourceFkRef5[] = {&kName_Id};
const DbColumn* const kQovDevSourceFk6[] = {&kQovDevSourceCols[16]};
const DbColumn* const kQovDevSourceFkRef6[] = {&kName_Id};
// The key on MonitorId points back at QOV_DEV_SOURCE itself, so one source can name another. Only
// the key to the device ends in 0; the six for category, monitor, profiles and text source end in
// 1, which sets the owner apart from the optional settings.
const DbForeignKey kQovDevSourceFks[] = {Fk(kQovDevSourceFk0, &QOV_DEV, kQovDevSourceFkRef0, 0),
                                         Fk(kQovDevSourceFk1, &QOV_CATEGORY, kQovDevSourceFkRef1, 1),
                                         Fk(kQovDevSourceFk2, &QOV_DEV_SOURCE, kQovDevSourceFkRef2, 1),
                                         Fk(kQovDevSourceFk3, &QOV_AUDIO_PROFILE, kQovDevSourceFkRef3, 1),
                                         Fk(kQovDevSourceFk4, &QOV_AUDIO_EQ_PROFILE, kQovDevSourceFkRef4, 1),
                                         Fk(kQovDevSourceFk5, &QOV_TEXT_PROFILE, kQovDevSourceFkRef5, 1),
                                         Fk(kQovDevSourceFk6, &QOV_TEXT_SOURCE, kQovDevSourceFkRef6, 1)};
// Position 17 is Uuid. A column added before it has to be followed up here, in the keys and in the
// eight arrays below.
const DbColumn* const kQovDevSourceIx0[] = {&kQovDevSourceCols[17]};
// Type and PropId. Besides the delete rules of the input, RTP and web endpoint tables, this serves
// the playlist triggers, which look for sources with Type 34 and a given PropId.
const DbColumn* const kQovDevSourceIx1[] = {&kQovDevSourceCols[2], &kQovDevSourceCols[4]};
// From here on there is one array for each foreign key, in the order of the keys: DevId, category,
// monitor, the two audio profiles, text profile and text source.
const DbColumn* const kQovDevSourceIx2[] = {&kQovDevSourceCols[3]};
const DbColumn* const kQovDevSourceIx3[] = {&kQovDevSourceCols[5]};
const DbColumn* const kQovDevSourceIx4[] = {&kQovDevSourceCols[6]};
const DbColumn* const kQovDevSourceIx5[] = {&kQovDevSourceCols[7]};
const DbColumn* const kQovDevSourceIx6[] = {&kQovDevSourceCols[8]};
const DbColumn* const kQovDevSourceIx7[] = {&kQovDevSourceCols[15]};
const DbColumn* const kQovDevSourceIx8[] = {&kQovDevSourceCols[16]};
// Seven of the nine are GEN_ indexes, one for each of the seven foreign keys. A key added above
// calls for an index here too, or deleting a row of its parent table has to scan all sources.
const DbIndex kQovDevSourceIndexes[] = {Index("QOV_DEV_SOURCE_UUID", kQovDevSourceIx0, 1),
                                        Index("QOV_DEV_SOURCE_PROP_KEY", kQovDevSourceIx1, 0),
                                        Index("GEN_cf6bea3e474c0c34fa3b45be102aa129", kQovDevSourceIx2, 0),
                                        Index("GEN_376226d506abeccab60cb02bdca795f4", kQovDevSourceIx3, 0),
                                        Index("GEN_dc245add0ddf7d18b5717bf45c04b751", kQovDevSourceIx4, 0),
                                        Index("GEN_9766c572ecfb06285ca10261f59ffebb", kQovDevSourceIx5, 0),
                                        Index("GEN_55fad31ac402752ebe4c3aaba66d50e0", kQovDevSourceIx6, 0),
                                        Index("GEN_0885dd4c067dde7ade23cbc905c7935c", kQovDevSourceIx7, 0),
                                        Index("GEN_1ea3636a83b35014d847cfff8fe408df", kQovDevSourceIx8, 0)};
// As with the sink, the first rule needs the upper-case name and the others the mixed-case ones.
const DbColumn* const kQovDevSourceDel0[] = {&kName_OBJECTID};
const DbColumn* const kQovDevSourceDel1[] = {&kName_ObjectId};
// OwnerId, since QOV_PG_ANN_BIND speaks of owners and not of objects.
const DbColumn* const kQovDevSourceDel2[] = {&kName_OwnerId};
const DbColumn* const kQovDevSourceDel3[] = {&kName_ObjectId};
const DbColumn* const kQovDevSourceDel4[] = {&kName_ObjectId};
const DbColumn* const kQovDevSourceKey[] = {&kQovDevSourceCols[0]};
// A source counts as kind 6 in the colour map and 983040 in the hardware binds, where a sink is 5
// and 983041. OwnerType 2 is the same value that QOV_GET_SOURCE_PG_ANN uses to find a source's own
// announcements. QOV_TEMPORARY can refer to a source under two kinds, 1 and 3, and so takes two
// rules; kind 2 there is a sink.
const DbDeleteRule kQovDevSourceDeletes[] = {
    {1, kQovDevSourceKey, &MEDIA_HW_ENDPOINT_BIND, &kName_OBJECTTYPE, 983040, kQovDevSourceDel0, 0},
    {1, kQovDevSourceKey, &QOV_COLOUR_MAP, &kName_Type, 6, kQovDevSourceDel1, 0},
    {1, kQovDevSourceKey, &QOV_PG_ANN_BIND, &kName_OwnerType, 2, kQovDevSourceDel2, 0},
    {1, kQovDevSourceKey, &QOV_TEMPORARY, &kName_ObjectType, 1, kQovDevSourceDel3, 0},
    {1, kQovDevSourceKey, &QOV_TEMPORARY, &kName_ObjectType, 3, kQovDevSourceDel4, 0}};
}  // namespace

// QOV_DEV_SINK_STAT and the key on MonitorId refer to this descriptor by address. As for the sink,
// the number of functions is fetched by a call, because the length of the function array is not
// visible here.
const DbTable QOV_DEV_SOURCE = {.Name = "QOV_DEV_SOURCE",
                                .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                .RecordSize = sizeof(QovDevSourceRec),
                                .Key = &kQovDevSourceCols[0],
                                .ColumnCount = Count(kQovDevSourceCols),
                                .Columns = kQovDevSourceCols,
                                .ForeignKeyCount = Count(kQovDevSourceFks),
                                .ForeignKeys = kQovDevSourceFks,
                                .IndexCount = Count(kQovDevSourceIndexes),
                                .Indexes = kQovDevSourceIndexes,
                                .DeleteRuleCount = Count(kQovDevSourceDeletes),
                                .DeleteRules = kQovDevSourceDeletes,
                                .AfterCount = 1,
                                .After = kQovDevSourceAfter,
                                .BeforeCount = 1,
                                .Before = kQovDevSourceBefore,
                                .FuncCount = QovDevSourceFuncCount(),
                                .Funcs = kQovDevSourceFuncs};
namespace {

// ---- QOV_DEV_SINK_STAT ----
using QovDevSinkStatRec = DRUMLT_S_QOV_DEV_SINK_STAT;
// One row per node and sink with what the node last reported. SourceId and PropId are references
// here, unlike in the sink history, so the row can only name a source and a prop that exist.
// Result is split into Result_Type and Result_Id as in the screening tables. Volume starts at 0
// here, not at the special value that the sink's own Volume starts with.
const DbColumn kQovDevSinkStatCols[] = {
    Serial("Id", offsetof(QovDevSinkStatRec, Id)),
    Node(offsetof(QovDevSinkStatRec, NodeId)),
    Ref("SinkId", offsetof(QovDevSinkStatRec, SinkId)),
    Ref("SourceId", offsetof(QovDevSinkStatRec, SourceId)),
    Ref("PropId", offsetof(QovDevSinkStatRec, PropId)),
    IntEnum("StreamType", offsetof(QovDevSinkStatRec, StreamType), &kI0, &kEnum_DRUMLT_E_QOV_STREAM_TYPE),
    Int("Volume", offsetof(QovDevSinkStatRec, Volume), &kI0),
    Bool("Mute", offsetof(QovDevSinkStatRec, Mute), &kFalse),
    Text("IpAddr", offsetof(QovDevSinkStatRec, IpAddr), 128),
    Int("Port", offsetof(QovDevSinkStatRec, Port), &kI0),
    Int("Latency", offsetof(QovDevSinkStatRec, Latency), &kI0),
    Bool("Ready", offsetof(QovDevSinkStatRec, Ready), &kFalse),
    Int("Rx", offsetof(QovDevSinkStatRec, Rx), &kI0),
    Int("Lost", offsetof(QovDevSinkStatRec, Lost), &kI0),
    Int("Resync", offsetof(QovDevSinkStatRec, Resync), &kI0),
    Int("Error", offsetof(QovDevSinkStatRec, Error), &kI0),
    Int("Overrun", offsetof(QovDevSinkStatRec, Overrun), &kI0),
    Int("Underrun", offsetof(QovDevSinkStatRec, Underrun), &kI0),
    Int("Correction", offsetof(QovDevSinkStatRec, Correction), &kI0),
    Int("AvrDelay", offsetof(QovDevSinkStatRec, AvrDelay), &kI0),
    IntEnum("Result_Type", offsetof(QovDevSinkStatRec, Result.Type), &kI0, &kEnum_APP_E_RESULT_TYPE),
    Int("Result_Id", offsetof(QovDevSinkStatRec, Result.Id), &kI0),
    Time("UpdateTime", offsetof(QovDevSinkStatRec, UpdateTime)),
    Int("UpCounter", offsetof(QovDevSinkStatRec, UpCounter), &kI0),
};
// Positions 1 to 4 are NodeId, SinkId, SourceId and PropId, one key for each in that order.
const DbColumn* const kQovDevSinkStatFk0[] = {&kQovDevSinkStatCols[1]};
const DbColumn* const kQovDevSinkStatFkRef0[] = {&kName_Id};
const DbColumn* const kQovDevSinkStatFk1[] = {&kQovDevSinkStatCols[2]};
const DbColumn* const kQovDevSinkStatFkRef1[] = {&kName_Id};
const DbColumn* const kQovDevSinkStatFk2[] = {&kQovDevSinkStatCols[3]};
const DbColumn* const kQovDevSinkStatFkRef2[] = {&kName_Id};
const DbColumn* const kQovDevSinkStatFk3[] = {&kQovDevSinkStatCols[4]};
const DbColumn* const kQovDevSinkStatFkRef3[] = {&kName_Id};
// The node and the sink, which identify the row, have keys ending in 0. The source and the prop,
// which merely say what is playing, have keys ending in 1.
const DbForeignKey kQovDevSinkStatFks[] = {
    Fk(kQovDevSinkStatFk0, &DB_ITF_ACTIVE_INSTANCES, kQovDevSinkStatFkRef0, 0),
    Fk(kQovDevSinkStatFk1, &QOV_DEV_SINK, kQovDevSinkStatFkRef1, 0),
    Fk(kQovDevSinkStatFk2, &QOV_DEV_SOURCE, kQovDevSinkStatFkRef2, 1),
    Fk(kQovDevSinkStatFk3, &QOV_PROP, kQovDevSinkStatFkRef3, 1)};
// NodeId with SinkId, the pair that stands for one row. SourceId is left out because it changes
// with what the sink plays, while the row stays the same.
const DbColumn* const kQovDevSinkStatIx0[] = {&kQovDevSinkStatCols[1], &kQovDevSinkStatCols[2]};
const DbColumn* const kQovDevSinkStatIx1[] = {&kQovDevSinkStatCols[1]};
// SinkId is second in the pair above, so a search by sink alone needs this index. The next two do
// the same for SourceId and PropId, which appear in no other index.
const DbColumn* const kQovDevSinkStatIx2[] = {&kQovDevSinkStatCols[2]};
const DbColumn* const kQovDevSinkStatIx3[] = {&kQovDevSinkStatCols[3]};
const DbColumn* const kQovDevSinkStatIx4[] = {&kQovDevSinkStatCols[4]};
const DbIndex kQovDevSinkStatIndexes[] = {
    Index("QOV_DEV_SINK_STAT_I1", kQovDevSinkStatIx0, 1),
    Index("GEN_b81e4241f4a793005749ed3ee97f8eb2", kQovDevSinkStatIx1, 0),
    Index("GEN_28155a08e78ebf51b4cc0d90deb40585", kQovDevSinkStatIx2, 0),
    Index("GEN_a2cb676ec0f38b5183b884ecca767043", kQovDevSinkStatIx3, 0),
    Index("GEN_62be20f17219d455b90472e90d80f8fd", kQovDevSinkStatIx4, 0)};
}  // namespace

// .Node and the foreign key to the active instances use the same column, position 1. Callbacks run
// before and after a change to the sink's state.
const DbTable QOV_DEV_SINK_STAT = {.Name = "QOV_DEV_SINK_STAT",
                                   .Flags = 0,
                                   .RecordSize = sizeof(QovDevSinkStatRec),
                                   .Key = &kQovDevSinkStatCols[0],
                                   .Node = &kQovDevSinkStatCols[1],
                                   .ColumnCount = Count(kQovDevSinkStatCols),
                                   .Columns = kQovDevSinkStatCols,
                                   .ForeignKeyCount = Count(kQovDevSinkStatFks),
                                   .ForeignKeys = kQovDevSinkStatFks,
                                   .IndexCount = Count(kQovDevSinkStatIndexes),
                                   .Indexes = kQovDevSinkStatIndexes,
                                   .AfterCount = 1,
                                   .After = kQovDevSinkStatAfter,
                                   .BeforeCount = 1,
                                   .Before = kQovDevSinkStatBefore};
namespace {

// ---- QOV_DEV_SOURCE_INPUT ----
using QovDevSourceInputRec = DRUMLT_S_QOV_DEV_SOURCE_INPUT;
// Holds the settings that only an input source has. The link runs from the source to this row
// through PropId, so nothing in this table names the source.
const DbColumn kQovDevSourceInputCols[] = {
    Serial("Id", offsetof(QovDevSourceInputRec, Id)),
    Int("Type", offsetof(QovDevSourceInputRec, Type), &kI0),
    Int("Mode", offsetof(QovDevSourceInputRec, Mode), &kI0),
    Int("Gain", offsetof(QovDevSourceInputRec, Gain), &kI0),
    Bool("MicPower", offsetof(QovDevSourceInputRec, MicPower), &kFalse),
    Bool("EchoCanceler", offsetof(QovDevSourceInputRec, EchoCanceler), &kFalse),
    Bool("Bridge", offsetof(QovDevSourceInputRec, Bridge), &kFalse),
};
// PropId of QOV_DEV_SOURCE, matched with the Id of the input row.
const DbColumn* const kQovDevSourceInputDel0[] = {&kName_PropId};
const DbColumn* const kQovDevSourceInputKey[] = {&kQovDevSourceInputCols[0]};
// Type 1 limits the rule to input sources. Input row 4 leads to sources with Type 1 and PropId 4;
// without the type it would also reach a playlist or RTP source whose PropId is 4, as each of
// those tables numbers its rows independently.
const DbDeleteRule kQovDevSourceInputDeletes[] = {
    {1, kQovDevSourceInputKey, &QOV_DEV_SOURCE, &kName_Type, 1, kQovDevSourceInputDel0, 0}};
}  // namespace

// There are no foreign keys and no indexes: rows are reached by Id, starting from the source.
const DbTable QOV_DEV_SOURCE_INPUT = {.Name = "QOV_DEV_SOURCE_INPUT",
                                      .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                      .RecordSize = sizeof(QovDevSourceInputRec),
                                      .Key = &kQovDevSourceInputCols[0],
                                      .ColumnCount = Count(kQovDevSourceInputCols),
                                      .Columns = kQovDevSourceInputCols,
                                      .DeleteRuleCount = Count(kQovDevSourceInputDeletes),
                                      .DeleteRules = kQovDevSourceInputDeletes,
                                      .AfterCount = 1,
                                      .After = kQovDevSourceInputAfter};
namespace {

// ---- QOV_DIS_DEV_SITE ----
using QovDisDevSiteRec = DRUMLT_S_QOV_DIS_DEV_SITE;
// A pure link between sites and discovered devices, so that one device can be seen at several
// sites and one site can have several devices.
const DbColumn kQovDisDevSiteCols[] = {
    Serial("Id", offsetof(QovDisDevSiteRec, Id)),
    Ref("SiteId", offsetof(QovDisDevSiteRec, SiteId)),
    Ref("DisDevId", offsetof(QovDisDevSiteRec, DisDevId)),
};
const DbColumn* const kQovDisDevSiteFk0[] = {&kQovDisDevSiteCols[1]};
const DbColumn* const kQovDisDevSiteFkRef0[] = {&kName_Id};
const DbColumn* const kQovDisDevSiteFk1[] = {&kQovDisDevSiteCols[2]};
const DbColumn* const kQovDisDevSiteFkRef1[] = {&kName_Id};
// Both keys end in 0, as a link has no meaning once either end is gone.
const DbForeignKey kQovDisDevSiteFks[] = {Fk(kQovDisDevSiteFk0, &QOV_SITE, kQovDisDevSiteFkRef0, 0),
                                          Fk(kQovDisDevSiteFk1, &QOV_DIS_DEV, kQovDisDevSiteFkRef1, 0)};
// The same pair is indexed in both orders. This one starts with SiteId and serves the list of
// devices at a site; the next one starts with DisDevId and serves the list of sites of a device.
const DbColumn* const kQovDisDevSiteIx0[] = {&kQovDisDevSiteCols[1], &kQovDisDevSiteCols[2]};
const DbColumn* const kQovDisDevSiteIx1[] = {&kQovDisDevSiteCols[2], &kQovDisDevSiteCols[1]};
const DbColumn* const kQovDisDevSiteIx2[] = {&kQovDisDevSiteCols[1]};
const DbColumn* const kQovDisDevSiteIx3[] = {&kQovDisDevSiteCols[2]};
// The two named indexes already begin with one foreign key column each; the GEN_ ones for the
// single columns are listed nevertheless, in keeping with the other tables.
const DbIndex kQovDisDevSiteIndexes[] = {Index("QOV_DIS_DEV_SITE_DEV", kQovDisDevSiteIx0, 1),
                                         Index("QOV_DIS_DEV_SITE_SITE", kQovDisDevSiteIx1, 1),
                                         Index("GEN_f4cb7630309a7280fdce41f7c2ced446", kQovDisDevSiteIx2, 0),
                                         Index("GEN_617757103c52f582dd9527a19be0efdc", kQovDisDevSiteIx3, 0)};
}  // namespace

// Although both ends of the link are kept elsewhere, changes to the link itself have their own
// After callback.
const DbTable QOV_DIS_DEV_SITE = {.Name = "QOV_DIS_DEV_SITE",
                                  .Flags = 0,
                                  .RecordSize = sizeof(QovDisDevSiteRec),
                                  .Key = &kQovDisDevSiteCols[0],
                                  .ColumnCount = Count(kQovDisDevSiteCols),
                                  .Columns = kQovDisDevSiteCols,
                                  .ForeignKeyCount = Count(kQovDisDevSiteFks),
                                  .ForeignKeys = kQovDisDevSiteFks,
                                  .IndexCount = Count(kQovDisDevSiteIndexes),
                                  .Indexes = kQovDisDevSiteIndexes,
                                  .AfterCount = 1,
                                  .After = kQovDisDevSiteAfter};
namespace {

// ---- QOV_RTP_SOURCE ----
using QovRtpSourceRec = DRUMLT_S_QOV_RTP_SOURCE;
// HoldUpTime starts at 0 here but at 200 for a web endpoint, while DropOutTime starts at 1000 in
// both. UseMcastGroup and CheckOrigin are separate switches that start as false, so filling in
// McastGroup or OriginAddr does not set them. MasterKey is made with Secret() and not with Text(),
// and its size comes from the constant QOV_MASTER_KEY_SIZE; keep it so, as Secret() marks it apart
// from ordinary columns.
const DbColumn kQovRtpSourceCols[] = {
    Serial("Id", offsetof(QovRtpSourceRec, Id)),
    Int("Port", offsetof(QovRtpSourceRec, Port), &kI6999),
    Text("McastGroup", offsetof(QovRtpSourceRec, McastGroup), 128, &kEmptyText),
    Text("OriginAddr", offsetof(QovRtpSourceRec, OriginAddr), 256),
    Int("OriginPort", offsetof(QovRtpSourceRec, OriginPort), &kI0),
    Int("HoldUpTime", offsetof(QovRtpSourceRec, HoldUpTime), &kI0),
    Int("DropOutTime", offsetof(QovRtpSourceRec, DropOutTime), &kI1000),
    Bool("UseMcastGroup", offsetof(QovRtpSourceRec, UseMcastGroup), &kFalse),
    Bool("CheckOrigin", offsetof(QovRtpSourceRec, CheckOrigin), &kFalse),
    Int("Ttl", offsetof(QovRtpSourceRec, Ttl), &kIM1),
    Bool("Ad", offsetof(QovRtpSourceRec, Ad), &kFalse),
    Bool("Encryption", offsetof(QovRtpSourceRec, Encryption), &kFalse),
    IntEnum("CryptoSuite", offsetof(QovRtpSourceRec, CryptoSuite), &kI0, &kEnum_SDP_E_CRYPTO_SUITE),
    Secret("MasterKey", offsetof(QovRtpSourceRec, MasterKey), QOV_MASTER_KEY_SIZE),
};
// NET_ADDR_RANGE_BIND names its id column in upper case; the two rules after it use PropId.
const DbColumn* const kQovRtpSourceDel0[] = {&kName_OWNERID};
const DbColumn* const kQovRtpSourceDel1[] = {&kName_PropId};
const DbColumn* const kQovRtpSourceDel2[] = {&kName_PropId};
const DbColumn* const kQovRtpSourceKey[] = {&kQovRtpSourceCols[0]};
// An RTP source can be behind sources as well as sinks, and both use Type 32 for it. The value
// 983040 is an OWNERTYPE of NET_ADDR_RANGE_BIND and has nothing to do with the same number in the
// hardware binds of a source. For RTP source 5 the last two rules select rows with Type 32 and
// PropId 5.
const DbDeleteRule kQovRtpSourceDeletes[] = {
    {1, kQovRtpSourceKey, &NET_ADDR_RANGE_BIND, &kName_OWNERTYPE, 983040, kQovRtpSourceDel0, 0},
    {1, kQovRtpSourceKey, &QOV_DEV_SOURCE, &kName_Type, 32, kQovRtpSourceDel1, 0},
    {1, kQovRtpSourceKey, &QOV_DEV_SINK, &kName_Type, 32, kQovRtpSourceDel2, 0}};
}  // namespace

// Only a Before callback is set. The payload types are a table of their own and hang on this one
// by a foreign key, so they need no delete rule here.
const DbTable QOV_RTP_SOURCE = {.Name = "QOV_RTP_SOURCE",
                                .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                .RecordSize = sizeof(QovRtpSourceRec),
                                .Key = &kQovRtpSourceCols[0],
                                .ColumnCount = Count(kQovRtpSourceCols),
                                .Columns = kQovRtpSourceCols,
                                .DeleteRuleCount = Count(kQovRtpSourceDeletes),
                                .DeleteRules = kQovRtpSourceDeletes,
                                .BeforeCount = 1,
                                .Before = kQovRtpSourceBefore};
namespace {

// ---- QOV_RTP_SOURCE_PT ----
using QovRtpSourcePtRec = DRUMLT_S_QOV_RTP_SOURCE_PT;
// SourceId is the Id of a QOV_RTP_SOURCE row and not of a QOV_DEV_SOURCE row, although other
// tables use the same column name for the latter. The database column is called AudioProp_Bitrate
// while the record's member is AudioProp.BitRate; the text is what the schema uses, so aligning
// the spelling would rename the column.
const DbColumn kQovRtpSourcePtCols[] = {
    Serial("Id", offsetof(QovRtpSourcePtRec, Id)),
    Ref("SourceId", offsetof(QovRtpSourcePtRec, SourceId)),
    Int("PayloadType", offsetof(QovRtpSourcePtRec, PayloadType), &kI0),
    IntEnum("AudioProp_Codec", offsetof(QovRtpSourcePtRec, AudioProp.Codec), &kI12,
            &kEnum_MEDIA_E_AUDIO_CODING),
    Int("AudioProp_Bitrate", offsetof(QovRtpSourcePtRec, AudioProp.BitRate), &kI192000),
    Int("AudioProp_SampleRate", offsetof(QovRtpSourcePtRec, AudioProp.SampleRate), &kI48000),
    IntEnum("AudioProp_SampleFormat", offsetof(QovRtpSourcePtRec, AudioProp.SampleFormat), &kI1,
            &kEnum_MEDIA_E_SAMPLE_FORMAT),
    Int("AudioProp_ChannelLayout", offsetof(QovRtpSourcePtRec, AudioProp.ChannelLayout), &kI1),
};
const DbColumn* const kQovRtpSourcePtFk0[] = {&kQovRtpSourcePtCols[1]};
const DbColumn* const kQovRtpSourcePtFkRef0[] = {&kName_Id};
// Points at QOV_RTP_SOURCE, which settles which kind of source SourceId means.
const DbForeignKey kQovRtpSourcePtFks[] = {Fk(kQovRtpSourcePtFk0, &QOV_RTP_SOURCE, kQovRtpSourcePtFkRef0, 0)};
// SourceId and PayloadType: a payload type number has a meaning only within its RTP source, where
// it selects the codec, sample rate and layout of the row.
const DbColumn* const kQovRtpSourcePtIx0[] = {&kQovRtpSourcePtCols[1], &kQovRtpSourcePtCols[2]};
const DbColumn* const kQovRtpSourcePtIx1[] = {&kQovRtpSourcePtCols[1]};
const DbIndex kQovRtpSourcePtIndexes[] = {
    Index("QOV_RTP_SOURCE_PT_KEY", kQovRtpSourcePtIx0, 1),
    Index("GEN_fe412678a6ab0e368e77b1c499a9f783", kQovRtpSourcePtIx1, 0)};
}  // namespace

// The payload types have an After callback, while the RTP source they belong to has only one that
// runs before a change.
const DbTable QOV_RTP_SOURCE_PT = {.Name = "QOV_RTP_SOURCE_PT",
                                   .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                   .RecordSize = sizeof(QovRtpSourcePtRec),
                                   .Key = &kQovRtpSourcePtCols[0],
                                   .ColumnCount = Count(kQovRtpSourcePtCols),
                                   .Columns = kQovRtpSourcePtCols,
                                   .ForeignKeyCount = Count(kQovRtpSourcePtFks),
                                   .ForeignKeys = kQovRtpSourcePtFks,
                                   .IndexCount = Count(kQovRtpSourcePtIndexes),
                                   .Indexes = kQovRtpSourcePtIndexes,
                                   .AfterCount = 1,
                                   .After = kQovRtpSourcePtAfter};
namespace {

// ---- QOV_WEB_ENDPOINT ----
using QovWebEndpointRec = DRUMLT_S_QOV_WEB_ENDPOINT;
// The five audio columns have the same defaults as those of QOV_RTP_SOURCE_PT: 192000 for the bit
// rate and 48000 for the sample rate. They are written out twice, so a new default has to be set
// in both tables if they are to stay alike.
const DbColumn kQovWebEndpointCols[] = {
    Serial("Id", offsetof(QovWebEndpointRec, Id)),
    IntEnum("AudioProp_Codec", offsetof(QovWebEndpointRec, AudioProp.Codec), &kI12,
            &kEnum_MEDIA_E_AUDIO_CODING),
    Int("AudioProp_Bitrate", offsetof(QovWebEndpointRec, AudioProp.BitRate), &kI192000),
    Int("AudioProp_SampleRate", offsetof(QovWebEndpointRec, AudioProp.SampleRate), &kI48000),
    IntEnum("AudioProp_SampleFormat", offsetof(QovWebEndpointRec, AudioProp.SampleFormat), &kI1,
            &kEnum_MEDIA_E_SAMPLE_FORMAT),
    Int("AudioProp_ChannelLayout", offsetof(QovWebEndpointRec, AudioProp.ChannelLayout), &kI1),
    Int("HoldUpTime", offsetof(QovWebEndpointRec, HoldUpTime), &kI200),
    Int("DropOutTime", offsetof(QovWebEndpointRec, DropOutTime), &kI1000),
    Bool("Chunked", offsetof(QovWebEndpointRec, Chunked), &kTrue),
};
// PropId of QOV_DEV_SOURCE; the next array is the PropId of QOV_DEV_SINK.
const DbColumn* const kQovWebEndpointDel0[] = {&kName_PropId};
const DbColumn* const kQovWebEndpointDel1[] = {&kName_PropId};
const DbColumn* const kQovWebEndpointKey[] = {&kQovWebEndpointCols[0]};
// The types differ between the two tables: a web endpoint is 41 as a source but 34 as a sink. In
// QOV_DEV_SOURCE 34 is a playlist, so using the sink's number for both would make the deletion of
// web endpoint 3 reach the sources of playlist 3.
const DbDeleteRule kQovWebEndpointDeletes[] = {
    {1, kQovWebEndpointKey, &QOV_DEV_SOURCE, &kName_Type, 41, kQovWebEndpointDel0, 0},
    {1, kQovWebEndpointKey, &QOV_DEV_SINK, &kName_Type, 34, kQovWebEndpointDel1, 0}};
}  // namespace

// No callbacks, keys or indexes: the endpoint is reached by Id from the source or sink whose
// PropId names it, and the two delete rules are its only links to other tables.
const DbTable QOV_WEB_ENDPOINT = {.Name = "QOV_WEB_ENDPOINT",
                                  .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                  .RecordSize = sizeof(QovWebEndpointRec),
                                  .Key = &kQovWebEndpointCols[0],
                                  .ColumnCount = Count(kQovWebEndpointCols),
                                  .Columns = kQovWebEndpointCols,
                                  .DeleteRuleCount = Count(kQovWebEndpointDeletes),
                                  .DeleteRules = kQovWebEndpointDeletes};
namespace {

// ---- QOV_ZONE_ACCESSORY ----
using QovZoneAccessoryRec = DRUMLT_S_QOV_ZONE_ACCESSORY;
// A link that places accessories in zones. It has no settings of its own, so a change of place is
// a change of rows.
const DbColumn kQovZoneAccessoryCols[] = {
    Serial("Id", offsetof(QovZoneAccessoryRec, Id)),
    Ref("ZoneId", offsetof(QovZoneAccessoryRec, ZoneId)),
    Ref("AccessoryId", offsetof(QovZoneAccessoryRec, AccessoryId)),
};
const DbColumn* const kQovZoneAccessoryFk0[] = {&kQovZoneAccessoryCols[1]};
const DbColumn* const kQovZoneAccessoryFkRef0[] = {&kName_Id};
const DbColumn* const kQovZoneAccessoryFk1[] = {&kQovZoneAccessoryCols[2]};
const DbColumn* const kQovZoneAccessoryFkRef1[] = {&kName_Id};
// Keys to both ends. The accessory leads on to its device, so the zone table needs no link to
// QOV_DEV.
const DbForeignKey kQovZoneAccessoryFks[] = {
    Fk(kQovZoneAccessoryFk0, &QOV_ZONE, kQovZoneAccessoryFkRef0, 0),
    Fk(kQovZoneAccessoryFk1, &QOV_DEV_ACCESSORY, kQovZoneAccessoryFkRef1, 0)};
// AccessoryId at position 2 comes first and ZoneId at position 1 second, the reverse of the column
// order. The index thus answers which zones an accessory is in; the separate index on ZoneId
// answers which accessories a zone has.
const DbColumn* const kQovZoneAccessoryIx0[] = {&kQovZoneAccessoryCols[2], &kQovZoneAccessoryCols[1]};
const DbColumn* const kQovZoneAccessoryIx1[] = {&kQovZoneAccessoryCols[1]};
const DbColumn* const kQovZoneAccessoryIx2[] = {&kQovZoneAccessoryCols[2]};
const DbIndex kQovZoneAccessoryIndexes[] = {
    Index("QOV_ZONE_ACCESSORY_KEY", kQovZoneAccessoryIx0, 1),
    Index("GEN_23d0495db4330ab9eea85dc29eb0b469", kQovZoneAccessoryIx1, 0),
    Index("GEN_fe3c4d6e96b85613e9ce3185c2a4a464", kQovZoneAccessoryIx2, 0)};
}  // namespace

// The After callback is attached to the link itself, so putting an accessory into a zone or taking
// it out runs it without a change to either the zone or the accessory.
const DbTable QOV_ZONE_ACCESSORY = {.Name = "QOV_ZONE_ACCESSORY",
                                    .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                    .RecordSize = sizeof(QovZoneAccessoryRec),
                                    .Key = &kQovZoneAccessoryCols[0],
                                    .ColumnCount = Count(kQovZoneAccessoryCols),
                                    .Columns = kQovZoneAccessoryCols,
                                    .ForeignKeyCount = Count(kQovZoneAccessoryFks),
                                    .ForeignKeys = kQovZoneAccessoryFks,
                                    .IndexCount = Count(kQovZoneAccessoryIndexes),
                                    .Indexes = kQovZoneAccessoryIndexes,
                                    .AfterCount = 1,
                                    .After = kQovZoneAccessoryAfter};
