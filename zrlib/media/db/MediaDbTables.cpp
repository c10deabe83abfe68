// The media tables: columns, keys, indexes, delete actions, trigger bodies and declared queries.
// The table descriptors name only the members they set; the others start empty (zero).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <cstddef>

#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/net/netdb/NetDb.h"

namespace {

// The PS_ stand-ins are local: a program with the port stack links the real descriptors.
extern const DbTable PS_VIRT_ADDR;
// Declared extern ahead of the definitions near the end, so that foreign keys built earlier can
// already take the address of PS_VIRT_ADDR. The unnamed namespace keeps both names out of the
// linker's sight.
extern const DbTable PS_PORT_INFO;

// Four bytes wide because Bool columns have size 4 and use its address as their default.
const int32_t kFalse = 0;

// extra: a small number only the DB layer interprets (-1 none).
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind = DB_KIND_VALUE,
                       const void* def = nullptr, uint8_t flags = 0, int32_t extra = -1) {
  // The members are filled by position and not in parameter order: flags comes before kind here,
  // while Col takes kind first. The member after def stays null for every column.
  return {type, name, offset, size, def, nullptr, flags, kind, extra};
}
// Key column whose value is marked as generated. A key whose value comes from another table must
// not use this; see VIRTADDR in kPortCols and ParamId.
constexpr DbColumn Serial(const char* name, uint32_t offset, int32_t extra = -1) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED, extra);
}
// The default is kept as a pointer, so it must point to a constant with static lifetime, never to
// a local or a temporary.
constexpr DbColumn Int(const char* name, uint32_t offset, const int32_t* def, int32_t extra = -1) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_DEFAULT, def, 0, extra);
}
constexpr DbColumn Bool(const char* name, uint32_t offset) {
  return Col(DB_COL_BOOLEAN, name, offset, 4, DB_KIND_DEFAULT, &kFalse);
}
// Marks the column as a reference but names no target. The target is given by an Fk entry in the
// table's foreign key list, and some references have none, such as OBJECTID in kBindCols.
constexpr DbColumn Ref(const char* name, uint32_t offset, int32_t extra = -1) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_REFERENCE, nullptr, 0, extra);
}
// The name is fixed, so each table that belongs to a database instance calls this column NODEID.
// The table must also point its Node member at the column.
constexpr DbColumn Node(uint32_t offset) {
  return Col(DB_COL_INTEGER, "NODEID", offset, 4, DB_KIND_NODE);
}
// Has no default and no way to pass extra; a text column that needs extra calls Col directly, as
// NAME in kProfileCols does.
constexpr DbColumn Text(const char* name, uint32_t offset, uint32_t length) {
  return Col(DB_COL_VARCHAR, name, offset, length);
}
// The size is that of the DBITF_S_IMAGE structure in the record, not the length of the bytes it
// describes.
constexpr DbColumn Image(const char* name, uint32_t offset) {
  return Col(DB_COL_IMAGE, name, offset, sizeof(DBITF_S_IMAGE));
}

// Columns point at these constants, and several columns share one. Changing kMinusOne, for
// example, would change the default of REGIONID, DSCP, CHANNELS, PACKETTIME and most port info
// columns at once, so give a column with a new default its own constant.
const int32_t kZero = 0, kOne = 1, kMinusOne = -1, k46 = 46, k40 = 40, k60 = 60, k96 = 96, k200 = 200, k1000 = 1000,
              k8000 = 8000, k10000 = 10000, k180000 = 180000;
// Default of FLAGS in MEDIA_RTP_PORT: a port row inserted without flags starts with these four
// bits set.
const int32_t kPortFlags = MEDIA_RTP_PORT_FLAG_FULL_TRANSCODING | MEDIA_RTP_PORT_FLAG_RTP_TRANSCODING |
                           MEDIA_RTP_PORT_FLAG_NET_TRANSCODING | MEDIA_RTP_PORT_FLAG_SYMM_SEND;
// Must be 64 bits wide, because the ACTUALIZED columns that point to it are 8 bytes.
const int64_t kTimeZero = 0;
// One term for each index column, matched by position. Index takes a bare pointer, so the compiler
// does not check that there are as many terms as columns.
const uint32_t kDesc[] = {1, 2};  // index terms: ascending, descending

// Works on real arrays only: for kEpCols it gives 7, but for a pointer it would compile and give a
// wrong number.
template <typename A>
constexpr uint32_t Count(const A& a) {
  return uint32_t(sizeof a / sizeof a[0]);
}
// A key's column count is that of its columns, which the referenced ones match one for one.
template <size_t N>
constexpr DbForeignKey Fk(const DbColumn* const (&columns)[N], const DbTable* referenced,
                          const DbColumn* const (&referencedColumns)[N], uint32_t setNull = 0) {
  // Both lists share N, so lists of different length do not compile. Their order is not checked:
  // column i on one side is paired with column i on the other. Only the profile link of a port
  // passes a nonzero setNull.
  return {uint32_t(N), columns, referenced, referencedColumns, setNull};
}
// N comes from the column array, so the count follows when a column is added. When modes is given
// it needs at least N entries; null leaves the sort direction unstated.
template <size_t N>
constexpr DbIndex Index(const char* name, const DbColumn* const (&columns)[N], uint32_t unique,
                        const uint32_t* modes = nullptr) {
  return {nullptr, name, uint32_t(N), columns, modes, unique};
}

// Local description of the key of DB_ITF_INSTANCES, needed because a foreign key names its target
// by column descriptors as well as by table.
const DbColumn kInstanceId = Col(DB_COL_INTEGER, "ID", 0, 4, DB_KIND_KEY);
const DbColumn* const kInstanceKey[] = {&kInstanceId};

// ---- endpoints ----
using Ep = MEDIA_S_HW_ENDPOINT;
// The key lists below and the table descriptor pick columns by position: 0 is ID, 1 is NODEID, 2
// is ADDR. A column inserted before these shifts them and silently changes keys and indexes, so
// append new ones or adjust the positions. The same holds for the other column arrays.
const DbColumn kEpCols[] = {
    Serial("ID", offsetof(Ep, Id)),
    Node(offsetof(Ep, NodeId)),
    Image("ADDR", offsetof(Ep, Addr)),
    Text("NAME", offsetof(Ep, Name), 255),
    Bool("FLAGS_RENDER", offsetof(Ep, Flags.RENDER)),
    Bool("FLAGS_CAPTURE", offsetof(Ep, Flags.CAPTURE)),
    Bool("FLAGS_ENABLE", offsetof(Ep, Flags.ENABLE)),
};
const DbColumn* const kEpNode[] = {&kEpCols[1]};
const DbColumn* const kEpAddrNode[] = {&kEpCols[2], &kEpCols[1]};
// The pair that child tables refer to. Id alone is already the key, but referring to both columns
// forces a child row to carry the same NodeId as its endpoint.
const DbColumn* const kEpIdNode[] = {&kEpCols[0], &kEpCols[1]};
const DbForeignKey kEpFks[] = {Fk(kEpNode, &DB_ITF_INSTANCES, kInstanceKey)};
// An address is unique per node: address A may exist on nodes 1 and 2, but not twice on node 1.
// The last index must stay unique, since the composite foreign keys of the child tables need a
// unique target for (ID, NODEID).
const DbIndex kEpIndexes[] = {Index("MEDIA_HW_ENDPOINT_ADDR", kEpAddrNode, 1),
                              Index("GEN_9d3792c8a1340cf881d068dda8e40fc8", kEpNode, 0),
                              Index("GEN_1b2d256d57febade033c98542fc18aa5", kEpIdNode, 1)};

using Bind = MEDIA_S_HW_ENDPOINT_BIND;
// OBJECTID has a meaning only together with OBJECTTYPE, so no foreign key covers it, and the
// database does not check that the object exists.
const DbColumn kBindCols[] = {
    Serial("ID", offsetof(Bind, Id)),
    Node(offsetof(Bind, NodeId)),
    Ref("ENDPOINTID", offsetof(Bind, EndpointId)),
    Int("OBJECTTYPE", offsetof(Bind, ObjectType), &kZero),
    Ref("OBJECTID", offsetof(Bind, ObjectId)),
};
const DbColumn* const kBindNode[] = {&kBindCols[1]};
// Endpoint first, node second, to line up with kEpIdNode. Swapping them would compare an endpoint
// Id with a NodeId.
const DbColumn* const kBindEp[] = {&kBindCols[2], &kBindCols[1]};
const DbColumn* const kBindObject[] = {&kBindCols[3], &kBindCols[4]};
const DbForeignKey kBindFks[] = {Fk(kBindEp, &MEDIA_HW_ENDPOINT, kEpIdNode),
                                 Fk(kBindNode, &DB_ITF_INSTANCES, kInstanceKey)};
// The unique key leaves out the endpoint, so an object has at most one binding: once type 1,
// object 7 is bound to endpoint 3, it can't also be bound to endpoint 4. One endpoint may still
// have many objects.
const DbIndex kBindIndexes[] = {Index("MEDIA_HW_ENDPOINT_BIND_KEY", kBindObject, 1),
                                Index("GEN_3f1da93e6b98669a68afa121d35f1748", kBindNode, 0),
                                Index("GEN_c2af08a13ba521ffe590e1f8cd5c2b9b", kBindEp, 0)};

using Ctl = MEDIA_S_HW_ENDPOINT_CONTROL;
// VALUE and ACTUALVALUE are separate images in one row, and both are among the parameters in
// kCtlUpdateParams.
const DbColumn kCtlCols[] = {
    Serial("ID", offsetof(Ctl, Id)),
    Node(offsetof(Ctl, NodeId)),
    Ref("ENDPOINTID", offsetof(Ctl, EndpointId)),
    Int("CONTROLTYPE", offsetof(Ctl, ControlType), &kZero),
    Image("VALUE", offsetof(Ctl, Value)),
    Image("ACTUALVALUE", offsetof(Ctl, ActualValue)),
    Bool("FLAGS_PERSIST", offsetof(Ctl, Flags.PERSIST)),
};
const DbColumn* const kCtlNode[] = {&kCtlCols[1]};
const DbColumn* const kCtlEp[] = {&kCtlCols[2], &kCtlCols[1]};
// One row per endpoint and control type. NODEID adds no further freedom, because the foreign key
// ties it to the endpoint's node.
const DbColumn* const kCtlKey[] = {&kCtlCols[2], &kCtlCols[3], &kCtlCols[1]};
const DbForeignKey kCtlFks[] = {Fk(kCtlEp, &MEDIA_HW_ENDPOINT, kEpIdNode),
                                Fk(kCtlNode, &DB_ITF_INSTANCES, kInstanceKey)};
const DbIndex kCtlIndexes[] = {Index("MEDIA_HW_ENDPOINT_CONTROL_KEY", kCtlKey, 1),
                               Index("GEN_abc715e9a394f5064333d68cdacdf7e4", kCtlNode, 0),
                               Index("GEN_1cba4b673dc8e37fad7f47564dfcad64", kCtlEp, 0)};

using Def = MEDIA_S_HW_ENDPOINT_DEFAULT;
const DbColumn kDefCols[] = {
    Serial("ID", offsetof(Def, Id)),
    Node(offsetof(Def, NodeId)),
    Ref("ENDPOINTID", offsetof(Def, EndpointId)),
    Int("ENDPOINTTYPE", offsetof(Def, EndpointType), &kZero),
    Int("ROLE", offsetof(Def, Role), &kZero),
};
const DbColumn* const kDefNode[] = {&kDefCols[1]};
const DbColumn* const kDefEp[] = {&kDefCols[2], &kDefCols[1]};
// The endpoint is part of the unique key, so several endpoints can share a type and role: (1, 0,
// 5) and (1, 0, 6) can both exist, while a second (1, 0, 5) is refused. A reader must therefore
// expect more than one row for a type and role.
const DbColumn* const kDefKey[] = {&kDefCols[3], &kDefCols[4], &kDefCols[2]};
const DbForeignKey kDefFks[] = {Fk(kDefEp, &MEDIA_HW_ENDPOINT, kEpIdNode),
                                Fk(kDefNode, &DB_ITF_INSTANCES, kInstanceKey)};
const DbIndex kDefIndexes[] = {Index("MEDIA_HW_ENDPOINT_DEFAULT_KEY", kDefKey, 1),
                               Index("GEN_14c562543b0f6a0f4f9234dbb2168f20", kDefNode, 0),
                               Index("GEN_55041ee934aca498bec5334ac9fadf75", kDefEp, 0)};

// Writes a trigger template; the lines starting with # are directives for the generator, not SQL.
// The body needs no variables, so the declare pass writes nothing. A deleted row has no new
// values, hence OLD in the delete branch and NEW in the other.
void EndpointBindTrig(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#if(#insert or #update)");
  DbGenPrintf(gen, "    #set_parstring_json_columns(NEW,ObjectType,ObjectId)");
  DbGenPrintf(gen, "#elseif(#delete)");
  DbGenPrintf(gen, "    #set_parstring_json_columns(OLD,ObjectType,ObjectId)");
  DbGenPrintf(gen, "#endif");
}
// The table descriptor gives the number of callbacks as a literal 1, so a second entry here needs
// AfterCount raised as well. The other callback lists work the same way.
const DbGenCallback kBindAfter[] = {EndpointBindTrig};

// ---- internet radio sources ----
using Src = MEDIA_S_NET_SOURCE;
// A source inserted with only its URL gets a DELAY of 10000, REGIONID -1 and an ACTUALIZED time of
// 0, which is earlier than any later time written by an update.
const DbColumn kSrcCols[] = {
    Serial("ID", offsetof(Src, Id)),
    Text("URL", offsetof(Src, Url), 1024),
    Int("DELAY", offsetof(Src, Delay), &k10000),
    Text("NAME", offsetof(Src, Name), 255),
    Int("GENRE", offsetof(Src, Genre), &kZero),
    Int("REGIONID", offsetof(Src, RegionId), &kMinusOne),
    Int("LANGUAGEID", offsetof(Src, LanguageId), &kZero),
    Int("PREFQUALITY", offsetof(Src, PrefQuality), &kZero),
    Bool("STALL", offsetof(Src, Stall)),
    Col(DB_COL_TIMESTAMP, "ACTUALIZED", offsetof(Src, Actualized), 8, DB_KIND_DEFAULT, &kTimeZero),
};
const DbColumn* const kSrcId[] = {&kSrcCols[0]};
const DbColumn* const kSrcUrl[] = {&kSrcCols[1]};
// A URL can be stored once only, so adding a known source again must find the existing row rather
// than insert.
const DbIndex kSrcIndexes[] = {Index("MEDIA_NET_SOURCE_I1", kSrcUrl, 1)};

// The device sources of the audio application that play a deleted source go with it. The audio
// application declares that table; the delete rule needs only its name and the two column names.
const DbTable kQovDevSource = {.Name = "QOV_DEV_SOURCE"};
// This column and the next give offset 0, so they do not describe a record layout. Use them for
// the names in the delete rule, not to read or write rows.
const DbColumn kDevSourceType = Col(DB_COL_INTEGER, "TYPE", 0, 4);
const DbColumn kDevSourcePropId = Col(DB_COL_INTEGER, "PROPID", 0, 4);
const DbColumn* const kDevSourceProp[] = {&kDevSourcePropId};
// The type value is needed because PROPID alone is ambiguous: deleting source 12 selects device
// rows with PROPID 12 and the net source type, while a row with PROPID 12 and another type stays.
const DbDeleteRule kSrcDeletes[] = {
    {Count(kSrcId), kSrcId, &kQovDevSource, &kDevSourceType, uint32_t(QOV_SOURCE_TYPE_NET_SOURCE),
     kDevSourceProp, 0}};

// Writes two independent blocks, and an update passes through both. The first raises the user
// event when the URL, the delay or the preferred quality changes; the second hands over the Id for
// each operation. An update that leaves those three columns alone raises no event from here.
void NetSourceTrig(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#if(#update)");
  DbGenPrintf(gen, "#if(#changed(Url))");
  DbGenPrintf(gen, "#set_event(%i)", int(MEDIA_DB_EVENT_USER));
  // The entries were found under the old URL, so they are dropped when it changes. These deletes
  // also concern the trigger of MEDIA_NET_SOURCE_ENTRY, written by NetSourceEntryTrig, which acts
  // when a source has no entries left.
  DbGenPrintf(gen, "delete from MEDIA_NET_SOURCE_ENTRY where SourceId=#new(Id);");
  // Being an elseif, this branch is skipped when the URL changed too, so the event is set once and
  // not twice. Entries stay, since a new delay or quality does not make them invalid.
  DbGenPrintf(gen, "#elseif(#changed(Delay,PrefQuality))");
  DbGenPrintf(gen, "#set_event(%i)", int(MEDIA_DB_EVENT_USER));
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#if(#insert or #update)");
  DbGenPrintf(gen, "   #set_parjava_json_columns(NEW,Id)");
  // Only a delete gets here, where the Id can be read from the old row alone.
  DbGenPrintf(gen, "#else");
  DbGenPrintf(gen, "   #set_parjava_json_columns(OLD,Id)");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kSrcAfter[] = {NetSourceTrig};

using Entry = MEDIA_S_NET_SOURCE_ENTRY;
const DbColumn kEntryCols[] = {
    Serial("ID", offsetof(Entry, Id)),
    Ref("SOURCEID", offsetof(Entry, SourceId)),
    Text("URL", offsetof(Entry, Url), 1024),
    Int("PROTOCOL", offsetof(Entry, Protocol), &kZero),
    Int("BITRATE", offsetof(Entry, BitRate), &kZero),
    Col(DB_COL_TIMESTAMP, "ACTUALIZED", offsetof(Entry, Actualized), 8, DB_KIND_DEFAULT, &kTimeZero),
};
const DbColumn* const kEntrySource[] = {&kEntryCols[1]};
// Unique per source, not overall: two sources may list the same stream URL, but one source can't
// list it twice.
const DbColumn* const kEntryKey[] = {&kEntryCols[1], &kEntryCols[2]};
const DbForeignKey kEntryFks[] = {Fk(kEntrySource, &MEDIA_NET_SOURCE, kSrcId)};
const DbIndex kEntryIndexes[] = {Index("MEDIA_NET_SOURCE_ENTRY_I1", kEntryKey, 1),
                                 Index("GEN_f2f7d53a6108421038dc53b435c29b84", kEntrySource, 0)};

// Raises the user event only when a source loses its last entry. With three entries deleted one
// statement at a time, the first two deletes find others left and stay quiet, and the third raises
// the event. Inserts and updates only hand over the SourceId.
void NetSourceEntryTrig(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#if(#delete)");
  // Relies on running after the delete: before it, the row itself would still be found and the
  // condition could never hold.
  DbGenPrintf(gen, "#if(not exists(select 0 from MEDIA_NET_SOURCE_ENTRY where SourceId=#old(SourceId)))");
  DbGenPrintf(gen, "#set_parint(#old(SourceId))");
  DbGenPrintf(gen, "#set_event(%i)", int(MEDIA_DB_EVENT_USER));
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#if(#insert or #update)");
  DbGenPrintf(gen, "   #set_parjava_json_columns(NEW,SourceId)");
  DbGenPrintf(gen, "#else");
  DbGenPrintf(gen, "   #set_parjava_json_columns(OLD,SourceId)");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kEntryAfter[] = {NetSourceEntryTrig};

// ---- RTP settings ----
using Port = MEDIA_S_RTP_PORT;
// VIRTADDR is a key without the generated flag, because its value must be that of an existing
// PS_VIRT_ADDR row. The caller supplies it; leaving it out does not produce a new number.
const DbColumn kPortCols[] = {
    Col(DB_COL_INTEGER, "VIRTADDR", offsetof(Port, VirtAddr), 4, DB_KIND_KEY, nullptr, 0, 8),
    Int("FLAGS", offsetof(Port, Flags), &kPortFlags, 8),
    Int("JBDELAY", offsetof(Port, JbDelay), &k60),
    Int("JBDEPTH", offsetof(Port, JbDepth), &k200),
    Int("LONGTERMGLITCH", offsetof(Port, LongTermGlitch), &k180000),
    Int("RTCPREPORTINTERVAL", offsetof(Port, RtcpReportInterval), &k1000),
    Ref("PROFILEID", offsetof(Port, ProfileId), 8),
};
// Used in two directions: as the referring side towards PS_VIRT_ADDR, and as the target for the
// crypto and interface tables.
const DbColumn* const kPortKey[] = {&kPortCols[0]};
// Position 6 is PROFILEID, the last column; a column inserted before it needs this index changed.
const DbColumn* const kPortProfile[] = {&kPortCols[6]};

using Crypto = MEDIA_S_RTP_CRYPTO;
const DbColumn kCryptoCols[] = {
    Serial("ID", offsetof(Crypto, Id), 1),
    Ref("VIRTADDR", offsetof(Crypto, VirtAddr), 1),
    Int("PRIORITY", offsetof(Crypto, Priority), &kZero, 1),
    Int("SUITE", offsetof(Crypto, Suite), &kZero, 1),
};
const DbColumn* const kCryptoPort[] = {&kCryptoCols[1]};
const DbColumn* const kCryptoKey[] = {&kCryptoCols[1], &kCryptoCols[3]};
const DbColumn* const kCryptoPriority[] = {&kCryptoCols[1], &kCryptoCols[2]};
const DbForeignKey kCryptoFks[] = {Fk(kCryptoPort, &MEDIA_RTP_PORT, kPortKey)};
// A port can list a suite once, but two suites may share a priority, since the second index is not
// unique. With kDesc it runs by VIRTADDR ascending, then PRIORITY descending: priorities 1, 3, 2
// on one port are ordered 3, 2, 1.
const DbIndex kCryptoIndexes[] = {Index("MEDIA_RTP_CRYPTO_KEY", kCryptoKey, 1),
                                  Index("MEDIA_RTP_CRYPTO_PRIORITY", kCryptoPriority, 0, kDesc),
                                  Index("GEN_23dff824a26512e4e9561d07773a8612", kCryptoPort, 0)};

// Passes on the port address rather than the row's own Id, for insert, update and delete alike;
// get_column stands in place of an explicit choice between new and old row. Shared by the crypto
// and interface tables, so both must keep a column named VirtAddr.
void RtpVirtAddrTrig(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parint(#get_column(VirtAddr))");
}
const DbGenCallback kVirtAddrAfter[] = {RtpVirtAddrTrig};

using Itf = MEDIA_S_RTP_INTERFACE;
// The three DSCP columns have separate defaults: -1 for DSCP, 46 for audio and 40 for video.
const DbColumn kItfCols[] = {
    Serial("ID", offsetof(Itf, Id), 6),
    Ref("VIRTADDR", offsetof(Itf, VirtAddr)),
    Int("UDPFROM", offsetof(Itf, UdpFrom), &kZero, 6),
    Int("UDPTO", offsetof(Itf, UdpTo), &kZero, 6),
    Int("NATMETHOD", offsetof(Itf, NatMethod), &kZero),
    Int("DSCP", offsetof(Itf, Dscp), &kMinusOne),
    Int("DSCPAUDIO", offsetof(Itf, DscpAudio), &k46),
    Int("DSCPVIDEO", offsetof(Itf, DscpVideo), &k40),
};
const DbColumn* const kItfId[] = {&kItfCols[0]};
const DbColumn* const kItfPort[] = {&kItfCols[1]};
const DbForeignKey kItfFks[] = {Fk(kItfPort, &MEDIA_RTP_PORT, kPortKey)};
// Not unique, so one port may own several interface rows, and a lookup by VIRTADDR can return more
// than one.
const DbIndex kItfIndexes[] = {Index("MEDIA_RTP_INTERFACE_PORTADDR", kItfPort, 0)};
// The interface bindings of a deleted RTP interface go with it.
const DbColumn kBindObjectType = Col(DB_COL_INTEGER, "OBJECTTYPE", 0, 4);
// Like the type column above it, this has offset 0 and serves only to name the column in the
// delete rule.
const DbColumn kBindObjectId = Col(DB_COL_INTEGER, "OBJECTID", 0, 4);
const DbColumn* const kBindObjectIds[] = {&kBindObjectId};
// NET_INTERFACE_BIND holds bindings for several object types, so the rule compares the type as
// well as the Id. Without the type, deleting interface 4 would also hit bindings of unrelated
// objects numbered 4.
const DbDeleteRule kItfDeletes[] = {{Count(kItfId), kItfId, &NET_INTERFACE_BIND, &kBindObjectType,
                                     uint32_t(NET_INTERFACE_BIND_TYPE_MEDIA_RTP_INTERFACE), kBindObjectIds, 0}};

using Profile = MEDIA_S_RTP_PROFILE;
// NAME goes through Col instead of Text because it sets extra to 9. Its size is 256, and
// kProfileInsertParams must use the same size.
const DbColumn kProfileCols[] = {
    Serial("ID", offsetof(Profile, Id), 9),
    Col(DB_COL_VARCHAR, "NAME", offsetof(Profile, Name), 256, DB_KIND_VALUE, nullptr, 0, 9),
    Int("TYPE", offsetof(Profile, Type), &kZero, 9),
    Int("QUALITY", offsetof(Profile, Quality), &kZero, 9),
};
const DbColumn* const kProfileId[] = {&kProfileCols[0]};
// Placed after the profile columns because it needs kProfileId. The first key passes kPortKey for
// both sides, which works because the column is called VIRTADDR in both tables. The second sets
// setNull, so that deleting a profile clears the link and leaves the port in place.
const DbForeignKey kPortFks[] = {Fk(kPortKey, &PS_VIRT_ADDR, kPortKey),
                                 Fk(kPortProfile, &MEDIA_RTP_PROFILE, kProfileId, 1)};
const DbIndex kPortIndexes[] = {Index("GEN_eba73fbbed485d5b402842155eb1d2c9", kPortProfile, 0)};

using Codec = MEDIA_S_RTP_PROFILE_CODEC;
// Defaults make a row of payload type 96, clock rate 8000, and -1 for channels and packet time.
const DbColumn kCodecCols[] = {
    Serial("ID", offsetof(Codec, Id), 9),
    Ref("PROFILEID", offsetof(Codec, ProfileId), 9),
    Int("PRIORITY", offsetof(Codec, Priority), &kZero, 9),
    Int("PAYLOADTYPE", offsetof(Codec, PayloadType), &k96, 9),
    Int("CODEC", offsetof(Codec, Codec), &kZero, 9),
    Int("CLOCKRATE", offsetof(Codec, ClockRate), &k8000, 9),
    Int("CHANNELS", offsetof(Codec, Channels), &kMinusOne, 9),
    Int("PACKETTIME", offsetof(Codec, PacketTime), &kMinusOne, 9),
};
const DbColumn* const kCodecId[] = {&kCodecCols[0]};
const DbColumn* const kCodecProfile[] = {&kCodecCols[1]};
const DbColumn* const kCodecPayload[] = {&kCodecCols[1], &kCodecCols[3]};
const DbColumn* const kCodecPriority[] = {&kCodecCols[1], &kCodecCols[2]};
const DbForeignKey kCodecFks[] = {Fk(kCodecProfile, &MEDIA_RTP_PROFILE, kProfileId)};
// Within a profile both the payload type and the priority are unique. Two codecs inserted with the
// defaults would collide on 96 and on 0, so set both explicitly. Swapping priorities 1 and 2 row
// by row also collides halfway; move one row to an unused value first.
const DbIndex kCodecIndexes[] = {Index("MEDIA_RTP_PROFILE_CODEC_I1", kCodecPayload, 1),
                                 Index("MEDIA_RTP_PROFILE_CODEC_I2", kCodecPriority, 1),
                                 Index("GEN_9117a3403e1a55ed786af8d6271b73da", kCodecProfile, 0)};

// Reports the profile a codec belongs to, not the codec's Id, so a change to a codec shows up as a
// change of its profile.
void RtpProfileIdTrig(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parint(#get_column(ProfileId))");
}
const DbGenCallback kCodecAfter[] = {RtpProfileIdTrig};

// The codec parameter tables share the Id of their codec row.
void RtpCodecParamTrig(DbGen* gen, int declare, uint32_t) {
  // The generator calls this twice in different roles: the declare pass writes the variable, the
  // other pass the body that uses it. Without the declaration the select into VarProfileId would
  // have no target.
  if (declare) {
    DbGenPrintf(gen, "VarProfileId integer;");
    return;
  }
  // There is no delete branch: removing a parameter row sets no parameter from here.
  DbGenPrintf(gen, "#if(#insert or #update)");
  // Parameter tables have no link to the profile, so it is fetched through the codec row with the
  // same Id. This must read MEDIA_RTP_PROFILE_CODEC even for H265, whose own PROFILEID column is a
  // codec setting and not a profile row.
  DbGenPrintf(gen, "select ProfileId into VarProfileId from MEDIA_RTP_PROFILE_CODEC where Id=#new(Id);");
  // The select leaves the variable null when no codec row has this Id, and then nothing is set.
  DbGenPrintf(gen, "#if(VarProfileId is not null)");
  DbGenPrintf(gen, "#set_parint(VarProfileId)");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kParamAfter[] = {RtpCodecParamTrig};

// Offset 0 is written in, so Id must be the first member of each parameter structure that uses
// this. The key is not generated, because its value is copied from the codec row.
constexpr DbColumn ParamId(int32_t extra) {
  return Col(DB_COL_INTEGER, "ID", 0, 4, DB_KIND_KEY, nullptr, 0, extra);
}
const DbColumn kG729Cols[] = {ParamId(8), Int("CAPABILITY", offsetof(MEDIA_S_RTP_PROFILE_CODEC_G729, Capability), &kZero, 8)};
const DbColumn kH264Cols[] = {
    ParamId(8),
    Int("PROFILELEVELID", offsetof(MEDIA_S_RTP_PROFILE_CODEC_H264, ProfileLevelId), &kZero, 8),
    Int("PACKETIZATIONMODE", offsetof(MEDIA_S_RTP_PROFILE_CODEC_H264, PacketizationMode), &kZero, 8),
};
// PROFILEID here is a plain integer with default 0 and no foreign key; it does not refer to
// MEDIA_RTP_PROFILE.
const DbColumn kH265Cols[] = {
    ParamId(-1),
    Int("PROFILESPACE", offsetof(MEDIA_S_RTP_PROFILE_CODEC_H265, ProfileSpace), &kZero),
    Int("PROFILEID", offsetof(MEDIA_S_RTP_PROFILE_CODEC_H265, ProfileId), &kZero),
    Int("LEVELID", offsetof(MEDIA_S_RTP_PROFILE_CODEC_H265, LevelId), &kZero),
};
// The table has no column besides the key, so a row records only that the codec entry has Opus
// parameters.
const DbColumn kOpusCols[] = {ParamId(9)};
const DbColumn* const kG729Id[] = {&kG729Cols[0]};
const DbColumn* const kH264Id[] = {&kH264Cols[0]};
const DbColumn* const kH265Id[] = {&kH265Cols[0]};
const DbColumn* const kOpusId[] = {&kOpusCols[0]};
// Id is both the key and the reference, so a codec row has at most one G729 row, and the codec row
// must be inserted first. The H264, H265 and Opus tables follow the same rule.
const DbForeignKey kG729Fks[] = {Fk(kG729Id, &MEDIA_RTP_PROFILE_CODEC, kCodecId)};
const DbForeignKey kH264Fks[] = {Fk(kH264Id, &MEDIA_RTP_PROFILE_CODEC, kCodecId)};
const DbForeignKey kH265Fks[] = {Fk(kH265Id, &MEDIA_RTP_PROFILE_CODEC, kCodecId)};
const DbForeignKey kOpusFks[] = {Fk(kOpusId, &MEDIA_RTP_PROFILE_CODEC, kCodecId)};

// ---- stand-ins for the tables of other areas ----
struct VirtAddrRow {
  // The single member sits at offset 0, which is the offset that kVirtAddrCols gives.
  int32_t VirtAddr;
};
const DbColumn kVirtAddrCols[] = {Col(DB_COL_INTEGER, "VIRTADDR", 0, 4, DB_KIND_KEY)};
// Most numeric columns default to -1, but OWNERCNT and STATEATTR start at 0 and STATE at 1. An
// insert that omits VIRTADDR stores -1, so that row matches no port unless a port has this
// address.
const DbColumn kPortInfoCols[] = {
    Serial("ID", offsetof(PS_S_PORT_INFO, Id)),
    Node(offsetof(PS_S_PORT_INFO, NodeId)),
    Int("PHYSADDR", offsetof(PS_S_PORT_INFO, PhysAddr), &kMinusOne),
    Int("VIRTADDR", offsetof(PS_S_PORT_INFO, VirtAddr), &kMinusOne),
    Int("HSTACKID", offsetof(PS_S_PORT_INFO, hStackId), &kMinusOne),
    Int("TYPEID", offsetof(PS_S_PORT_INFO, TypeId), &kMinusOne),
    Int("STATECOUNTER", offsetof(PS_S_PORT_INFO, StateCounter), &kMinusOne),
    Int("OWNERCNT", offsetof(PS_S_PORT_INFO, OwnerCnt), &kZero),
    Int("STATE", offsetof(PS_S_PORT_INFO, State), &kOne),
    Int("STATEATTR", offsetof(PS_S_PORT_INFO, StateAttr), &kZero),
    Text("STATEINFO", offsetof(PS_S_PORT_INFO, StateInfo), 255)};

// Set on the media tables except MEDIA_HW_ENDPOINT_DEFAULT, which has flags 0 and so can't be
// relied on for change subscriptions.
constexpr uint32_t kSub = DB_TABLE_F_SUBSCRIBABLE;

// ---- declared queries ----
constexpr DbCursorParam P(const char* name, int32_t type, uint32_t size, uint32_t sort = 0) {
  // A named parameter stands for the column of that name, so the text must match the name in the
  // table's column array. Type and size repeat the column's and have to be changed along with it.
  return {name, DB_KIND_VALUE, type, size, sort, 0};
}
// The nameless parameters are identified by position alone. In the queries declared with
// MEDIA_CURSOR, lists built from them come with a HIGHEST equal to their length, and lists of
// named parameters come with 0.
constexpr DbCursorParam kIntParam = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kTextParam = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 1024, 0, 0};
constexpr DbCursorParam kTimeParam = {nullptr, DB_KIND_VALUE, DB_COL_TIMESTAMP, 8, 0, 0};
const DbCursorParam kImageAddr = P("ADDR", DB_COL_IMAGE, sizeof(DBITF_S_IMAGE));
const DbCursorParam kEpAddrParams[] = {kImageAddr};
const DbCursorParam kEpNameParams[] = {P("NAME", DB_COL_VARCHAR, 255)};
// Carries neither ID nor NODEID; the address is the only member of the endpoint's unique key here.
const DbCursorParam kEpUpdateParams[] = {kImageAddr, P("NAME", DB_COL_VARCHAR, 255), P("FLAGS_RENDER", DB_COL_BOOLEAN, 4),
                                         P("FLAGS_CAPTURE", DB_COL_BOOLEAN, 4), P("FLAGS_ENABLE", DB_COL_BOOLEAN, 4)};
const DbCursorParam kBindEpParams[] = {P("ENDPOINTID", DB_COL_INTEGER, 4), P("OBJECTTYPE", DB_COL_INTEGER, 4)};
const DbCursorParam kBindKeyParams[] = {P("OBJECTTYPE", DB_COL_INTEGER, 4), P("OBJECTID", DB_COL_INTEGER, 4)};
const DbCursorParam kCtlKeyParams[] = {P("ENDPOINTID", DB_COL_INTEGER, 4), P("CONTROLTYPE", DB_COL_INTEGER, 4)};
const DbCursorParam kCtlUpdateParams[] = {
    P("ENDPOINTID", DB_COL_INTEGER, 4), P("CONTROLTYPE", DB_COL_INTEGER, 4),
    P("VALUE", DB_COL_IMAGE, sizeof(DBITF_S_IMAGE)), P("ACTUALVALUE", DB_COL_IMAGE, sizeof(DBITF_S_IMAGE)),
    P("FLAGS_PERSIST", DB_COL_BOOLEAN, 4)};
const DbCursorParam kDefKeyParams[] = {P("ENDPOINTTYPE", DB_COL_INTEGER, 4), P("ROLE", DB_COL_INTEGER, 4),
                                       P("ENDPOINTID", DB_COL_INTEGER, 4)};
const DbCursorParam kSrcUrlParams[] = {P("URL", DB_COL_VARCHAR, 1024)};
const DbCursorParam kOneInt[] = {kIntParam};
const DbCursorParam kThreeInts[] = {kIntParam, kIntParam, kIntParam};
const DbCursorParam kEntryKeyParams[] = {P("SOURCEID", DB_COL_INTEGER, 4), P("URL", DB_COL_VARCHAR, 1024)};
// The 2 is the sort member and applies to BITRATE only; SOURCEID keeps 0.
const DbCursorParam kEntryRateParams[] = {P("SOURCEID", DB_COL_INTEGER, 4), P("BITRATE", DB_COL_INTEGER, 4, 2)};
// The order follows the condition of MEDIA_NET_SOURCE_ENTRY_DELETE_OLD: $1 is the integer
// SourceId, $2 the 8-byte time.
const DbCursorParam kEntryOldParams[] = {kIntParam, kTimeParam};
// Callers must pass integer, text, integer, integer in this order. The last two have the same
// type, so swapping them would go unnoticed.
const DbCursorParam kEntryUpsertParams[] = {kIntParam, kTextParam, kIntParam, kIntParam};
// Shared by the port and the interface queries, which works because both tables have a VIRTADDR
// column of the same type and size.
const DbCursorParam kPortPkParams[] = {P("VIRTADDR", DB_COL_INTEGER, 4)};
const DbCursorParam kCryptoKeyParams[] = {P("VIRTADDR", DB_COL_INTEGER, 4), P("SUITE", DB_COL_INTEGER, 4)};
// PRIORITY has sort 2, in line with the descending term in the index of the same columns.
const DbCursorParam kCryptoPrioParams[] = {P("VIRTADDR", DB_COL_INTEGER, 4), P("PRIORITY", DB_COL_INTEGER, 4, 2)};
const DbCursorParam kCryptoInsertParams[] = {P("VIRTADDR", DB_COL_INTEGER, 4), P("PRIORITY", DB_COL_INTEGER, 4),
                                             P("SUITE", DB_COL_INTEGER, 4)};
// QUALITY comes before TYPE here, the reverse of the column order in kProfileCols. Both are
// integers, so values passed in table order would be stored in the wrong columns without an error.
const DbCursorParam kProfileInsertParams[] = {P("NAME", DB_COL_VARCHAR, 256), P("QUALITY", DB_COL_INTEGER, 4),
                                              P("TYPE", DB_COL_INTEGER, 4)};
const DbCursorParam kCodecI1Params[] = {P("PROFILEID", DB_COL_INTEGER, 4), P("PAYLOADTYPE", DB_COL_INTEGER, 4)};
const DbCursorParam kCodecI2Params[] = {P("PROFILEID", DB_COL_INTEGER, 4), P("PRIORITY", DB_COL_INTEGER, 4)};
// CLOCKRATE, CHANNELS and PACKETTIME are not passed, so a codec with other values than 8000, -1
// and -1 needs them set separately.
const DbCursorParam kCodecInsertParams[] = {P("PROFILEID", DB_COL_INTEGER, 4), P("PRIORITY", DB_COL_INTEGER, 4),
                                            P("PAYLOADTYPE", DB_COL_INTEGER, 4), P("CODEC", DB_COL_INTEGER, 4)};
// Serves the inserts of all four codec parameter tables. The Id is the one of the existing codec
// row; the remaining columns are not passed and have defaults of 0.
const DbCursorParam kIdParams[] = {P("ID", DB_COL_INTEGER, 4)};

}  // namespace

// ---- tables ----
const DbTable MEDIA_HW_ENDPOINT = {.Name = "MEDIA_HW_ENDPOINT", .Flags = kSub, .RecordSize = sizeof(Ep),
                                   .Key = &kEpCols[0], .Node = &kEpCols[1], .ColumnCount = Count(kEpCols),
                                   .Columns = kEpCols, .ForeignKeyCount = Count(kEpFks), .ForeignKeys = kEpFks,
                                   .IndexCount = Count(kEpIndexes), .Indexes = kEpIndexes};
const DbTable MEDIA_HW_ENDPOINT_BIND = {
    .Name = "MEDIA_HW_ENDPOINT_BIND", .Flags = kSub, .RecordSize = sizeof(Bind), .Key = &kBindCols[0],
    .Node = &kBindCols[1], .ColumnCount = Count(kBindCols), .Columns = kBindCols, .ForeignKeyCount = Count(kBindFks),
    .ForeignKeys = kBindFks, .IndexCount = Count(kBindIndexes), .Indexes = kBindIndexes, .AfterCount = 1,
    .After = kBindAfter};
const DbTable MEDIA_HW_ENDPOINT_CONTROL = {
    .Name = "MEDIA_HW_ENDPOINT_CONTROL", .Flags = kSub, .RecordSize = sizeof(Ctl), .Key = &kCtlCols[0],
    .Node = &kCtlCols[1], .ColumnCount = Count(kCtlCols), .Columns = kCtlCols, .ForeignKeyCount = Count(kCtlFks),
    .ForeignKeys = kCtlFks, .IndexCount = Count(kCtlIndexes), .Indexes = kCtlIndexes};
const DbTable MEDIA_HW_ENDPOINT_DEFAULT = {
    .Name = "MEDIA_HW_ENDPOINT_DEFAULT", .Flags = 0, .RecordSize = sizeof(Def), .Key = &kDefCols[0],
    .Node = &kDefCols[1], .ColumnCount = Count(kDefCols), .Columns = kDefCols, .ForeignKeyCount = Count(kDefFks),
    .ForeignKeys = kDefFks, .IndexCount = Count(kDefIndexes), .Indexes = kDefIndexes};
// Has no Node member, unlike the endpoint tables: sources are not tied to a database instance.
const DbTable MEDIA_NET_SOURCE = {.Name = "MEDIA_NET_SOURCE", .Flags = kSub, .RecordSize = sizeof(Src),
                                  .Key = &kSrcCols[0], .ColumnCount = Count(kSrcCols), .Columns = kSrcCols,
                                  .IndexCount = Count(kSrcIndexes), .Indexes = kSrcIndexes,
                                  .DeleteRuleCount = Count(kSrcDeletes), .DeleteRules = kSrcDeletes, .AfterCount = 1,
                                  .After = kSrcAfter};
const DbTable MEDIA_NET_SOURCE_ENTRY = {
    .Name = "MEDIA_NET_SOURCE_ENTRY", .Flags = kSub, .RecordSize = sizeof(Entry), .Key = &kEntryCols[0],
    .ColumnCount = Count(kEntryCols), .Columns = kEntryCols, .ForeignKeyCount = Count(kEntryFks),
    .ForeignKeys = kEntryFks, .IndexCount = Count(kEntryIndexes), .Indexes = kEntryIndexes, .AfterCount = 1,
    .After = kEntryAfter};
// Has no trigger callback of its own; the crypto and interface tables report their changes under
// the port's address.
const DbTable MEDIA_RTP_PORT = {.Name = "MEDIA_RTP_PORT", .Flags = kSub, .RecordSize = sizeof(Port),
                                .Key = &kPortCols[0], .ColumnCount = Count(kPortCols), .Columns = kPortCols,
                                .ForeignKeyCount = Count(kPortFks), .ForeignKeys = kPortFks,
                                .IndexCount = Count(kPortIndexes), .Indexes = kPortIndexes};
const DbTable MEDIA_RTP_CRYPTO = {.Name = "MEDIA_RTP_CRYPTO", .Flags = kSub, .RecordSize = sizeof(Crypto),
                                  .Key = &kCryptoCols[0], .ColumnCount = Count(kCryptoCols), .Columns = kCryptoCols,
                                  .ForeignKeyCount = Count(kCryptoFks), .ForeignKeys = kCryptoFks,
                                  .IndexCount = Count(kCryptoIndexes), .Indexes = kCryptoIndexes, .AfterCount = 1,
                                  .After = kVirtAddrAfter};
const DbTable MEDIA_RTP_INTERFACE = {
    .Name = "MEDIA_RTP_INTERFACE", .Flags = kSub, .RecordSize = sizeof(Itf), .Key = &kItfCols[0],
    .ColumnCount = Count(kItfCols), .Columns = kItfCols, .ForeignKeyCount = Count(kItfFks), .ForeignKeys = kItfFks,
    .IndexCount = Count(kItfIndexes), .Indexes = kItfIndexes, .DeleteRuleCount = Count(kItfDeletes),
    .DeleteRules = kItfDeletes, .AfterCount = 1, .After = kVirtAddrAfter};
// Declares no foreign keys, indexes or triggers, so two profiles may have the same name.
const DbTable MEDIA_RTP_PROFILE = {.Name = "MEDIA_RTP_PROFILE", .Flags = kSub, .RecordSize = sizeof(Profile),
                                   .Key = &kProfileCols[0], .ColumnCount = Count(kProfileCols),
                                   .Columns = kProfileCols};
const DbTable MEDIA_RTP_PROFILE_CODEC = {
    .Name = "MEDIA_RTP_PROFILE_CODEC", .Flags = kSub, .RecordSize = sizeof(Codec), .Key = &kCodecCols[0],
    .ColumnCount = Count(kCodecCols), .Columns = kCodecCols, .ForeignKeyCount = Count(kCodecFks),
    .ForeignKeys = kCodecFks, .IndexCount = Count(kCodecIndexes), .Indexes = kCodecIndexes, .AfterCount = 1,
    .After = kCodecAfter};
// The counts for foreign keys and callbacks are literals here and in the next three tables; a
// longer array needs them raised by hand.
const DbTable MEDIA_RTP_PROFILE_CODEC_G729 = {
    .Name = "MEDIA_RTP_PROFILE_CODEC_G729", .Flags = kSub, .RecordSize = sizeof(MEDIA_S_RTP_PROFILE_CODEC_G729),
    .Key = &kG729Cols[0], .ColumnCount = Count(kG729Cols), .Columns = kG729Cols, .ForeignKeyCount = 1,
    .ForeignKeys = kG729Fks, .AfterCount = 1, .After = kParamAfter};
const DbTable MEDIA_RTP_PROFILE_CODEC_H264 = {
    .Name = "MEDIA_RTP_PROFILE_CODEC_H264", .Flags = kSub, .RecordSize = sizeof(MEDIA_S_RTP_PROFILE_CODEC_H264),
    .Key = &kH264Cols[0], .ColumnCount = Count(kH264Cols), .Columns = kH264Cols, .ForeignKeyCount = 1,
    .ForeignKeys = kH264Fks, .AfterCount = 1, .After = kParamAfter};
const DbTable MEDIA_RTP_PROFILE_CODEC_H265 = {
    .Name = "MEDIA_RTP_PROFILE_CODEC_H265", .Flags = kSub, .RecordSize = sizeof(MEDIA_S_RTP_PROFILE_CODEC_H265),
    .Key = &kH265Cols[0], .ColumnCount = Count(kH265Cols), .Columns = kH265Cols, .ForeignKeyCount = 1,
    .ForeignKeys = kH265Fks, .AfterCount = 1, .After = kParamAfter};
const DbTable MEDIA_RTP_PROFILE_CODEC_OPUS = {
    .Name = "MEDIA_RTP_PROFILE_CODEC_OPUS", .Flags = kSub, .RecordSize = sizeof(MEDIA_S_RTP_PROFILE_CODEC_OPUS),
    .Key = &kOpusCols[0], .ColumnCount = Count(kOpusCols), .Columns = kOpusCols, .ForeignKeyCount = 1,
    .ForeignKeys = kOpusFks, .AfterCount = 1, .After = kParamAfter};

namespace {
// Completes the declaration at the top. Foreign keys above hold only its address, so it may be
// defined after them.
const DbTable PS_VIRT_ADDR = {.Name = "PS_VIRT_ADDR", .Flags = 0, .RecordSize = sizeof(VirtAddrRow),
                              .Key = &kVirtAddrCols[0], .ColumnCount = Count(kVirtAddrCols),
                              .Columns = kVirtAddrCols};
const DbTable PS_PORT_INFO = {.Name = "PS_PORT_INFO", .Flags = 0, .RecordSize = sizeof(PS_S_PORT_INFO),
                              .Key = &kPortInfoCols[0], .ColumnCount = Count(kPortInfoCols),
                              .Columns = kPortInfoCols};
}  // namespace

// The list ends with nullptr, which callers need as there is no count. A referenced table stands
// before the tables that refer to it: profile before port, port before crypto and interface, codec
// before its parameter tables. Keep this order when adding a table, and add it before the nullptr.
// The array is static, so the returned pointer stays valid.
const DbTable* const* MediaDbTables() {
  static const DbTable* const kTables[] = {
      &MEDIA_HW_ENDPOINT,       &MEDIA_HW_ENDPOINT_BIND,       &MEDIA_HW_ENDPOINT_CONTROL,
      &MEDIA_HW_ENDPOINT_DEFAULT, &MEDIA_NET_SOURCE,           &MEDIA_NET_SOURCE_ENTRY,
      &MEDIA_RTP_PROFILE,       &MEDIA_RTP_PORT,               &MEDIA_RTP_CRYPTO,
      &MEDIA_RTP_INTERFACE,     &MEDIA_RTP_PROFILE_CODEC,      &MEDIA_RTP_PROFILE_CODEC_G729,
      &MEDIA_RTP_PROFILE_CODEC_H264, &MEDIA_RTP_PROFILE_CODEC_H265, &MEDIA_RTP_PROFILE_CODEC_OPUS,
      nullptr};
  return kTables;
}

// Kept apart from MediaDbTables so that a program with the port stack can leave these two out.
// MEDIA_RTP_PORT refers to PS_VIRT_ADDR, so one or the other source of that table has to be
// present.
const DbTable* const* MediaDbStandInTables() {
  static const DbTable* const kTables[] = {&PS_VIRT_ADDR, &PS_PORT_INFO, nullptr};
  return kTables;
}

// ---- declared queries ----
#define MEDIA_CURSOR(NAME, TABLE, ORDER, CONDITION, HIGHEST, PARAMS) \
  const DbCursor NAME = {#NAME, &TABLE, ORDER, CONDITION, HIGHEST, Count(PARAMS), PARAMS, {}};

// Each cursor's name is made from its identifier, so renaming one also changes the string. Only
// MEDIA_NET_SOURCE_ENTRY_DELETE_OLD has its own condition. Its comparison is strict: with a time
// of 100, an entry actualized at 99 matches and one at 100 does not, so entries refreshed at
// exactly the given time are kept.
MEDIA_CURSOR(MEDIA_HW_ENDPOINT_ADDR, MEDIA_HW_ENDPOINT, nullptr, nullptr, 0, kEpAddrParams)
MEDIA_CURSOR(MEDIA_HW_ENDPOINT_NAME, MEDIA_HW_ENDPOINT, nullptr, nullptr, 0, kEpNameParams)
MEDIA_CURSOR(MEDIA_HW_ENDPOINT_UPDATE, MEDIA_HW_ENDPOINT, nullptr, nullptr, 0, kEpUpdateParams)
MEDIA_CURSOR(MEDIA_HW_ENDPOINT_BIND_EP_KEY, MEDIA_HW_ENDPOINT_BIND, nullptr, nullptr, 0, kBindEpParams)
MEDIA_CURSOR(MEDIA_HW_ENDPOINT_BIND_KEY, MEDIA_HW_ENDPOINT_BIND, nullptr, nullptr, 0, kBindKeyParams)
MEDIA_CURSOR(MEDIA_HW_ENDPOINT_CONTROL_KEY, MEDIA_HW_ENDPOINT_CONTROL, nullptr, nullptr, 0, kCtlKeyParams)
MEDIA_CURSOR(MEDIA_HW_ENDPOINT_CONTROL_UPDATE, MEDIA_HW_ENDPOINT_CONTROL, nullptr, nullptr, 0, kCtlUpdateParams)
MEDIA_CURSOR(MEDIA_HW_ENDPOINT_DEFAULT_KEY, MEDIA_HW_ENDPOINT_DEFAULT, nullptr, nullptr, 0, kDefKeyParams)
MEDIA_CURSOR(MEDIA_NET_SOURCE_I1, MEDIA_NET_SOURCE, nullptr, nullptr, 0, kSrcUrlParams)
MEDIA_CURSOR(MEDIA_NET_SOURCE_Q1, MEDIA_NET_SOURCE, nullptr, nullptr, 1, kOneInt)
MEDIA_CURSOR(MEDIA_NET_SOURCE_ENTRY_I1, MEDIA_NET_SOURCE_ENTRY, nullptr, nullptr, 0, kEntryKeyParams)
MEDIA_CURSOR(MEDIA_NET_SOURCE_ENTRY_BITRATE, MEDIA_NET_SOURCE_ENTRY, nullptr, nullptr, 0, kEntryRateParams)
MEDIA_CURSOR(MEDIA_NET_SOURCE_ENTRY_DELETE_OLD, MEDIA_NET_SOURCE_ENTRY, nullptr, "SourceId=$1 and Actualized<$2", 2,
             kEntryOldParams)
MEDIA_CURSOR(MEDIA_NET_SOURCE_ENTRY_Q1, MEDIA_NET_SOURCE_ENTRY, nullptr, nullptr, 4, kEntryUpsertParams)
MEDIA_CURSOR(MEDIA_RTP_PORT_PK, MEDIA_RTP_PORT, nullptr, nullptr, 0, kPortPkParams)
MEDIA_CURSOR(MEDIA_RTP_CRYPTO_KEY, MEDIA_RTP_CRYPTO, nullptr, nullptr, 0, kCryptoKeyParams)
MEDIA_CURSOR(MEDIA_RTP_CRYPTO_PRIORITY, MEDIA_RTP_CRYPTO, nullptr, nullptr, 0, kCryptoPrioParams)
MEDIA_CURSOR(MEDIA_RTP_CRYPTO_INSERT, MEDIA_RTP_CRYPTO, nullptr, nullptr, 0, kCryptoInsertParams)
MEDIA_CURSOR(MEDIA_RTP_INTERFACE_PORTADDR, MEDIA_RTP_INTERFACE, nullptr, nullptr, 0, kPortPkParams)
MEDIA_CURSOR(MEDIA_RTP_PROFILE_INSERT, MEDIA_RTP_PROFILE, nullptr, nullptr, 0, kProfileInsertParams)
MEDIA_CURSOR(MEDIA_RTP_PROFILE_GET, MEDIA_RTP_PROFILE, nullptr, nullptr, 3, kThreeInts)
MEDIA_CURSOR(MEDIA_RTP_PROFILE_Q1, MEDIA_RTP_PROFILE, nullptr, nullptr, 1, kOneInt)
MEDIA_CURSOR(MEDIA_RTP_PROFILE_CODEC_I1, MEDIA_RTP_PROFILE_CODEC, nullptr, nullptr, 0, kCodecI1Params)
MEDIA_CURSOR(MEDIA_RTP_PROFILE_CODEC_I2, MEDIA_RTP_PROFILE_CODEC, nullptr, nullptr, 0, kCodecI2Params)
MEDIA_CURSOR(MEDIA_RTP_PROFILE_CODEC_INSERT, MEDIA_RTP_PROFILE_CODEC, nullptr, nullptr, 0, kCodecInsertParams)
MEDIA_CURSOR(MEDIA_RTP_PROFILE_CODEC_Q1, MEDIA_RTP_PROFILE_CODEC, nullptr, nullptr, 1, kOneInt)
MEDIA_CURSOR(MEDIA_RTP_PROFILE_CODEC_G729_INSERT, MEDIA_RTP_PROFILE_CODEC_G729, nullptr, nullptr, 0, kIdParams)
MEDIA_CURSOR(MEDIA_RTP_PROFILE_CODEC_H264_INSERT, MEDIA_RTP_PROFILE_CODEC_H264, nullptr, nullptr, 0, kIdParams)
MEDIA_CURSOR(MEDIA_RTP_PROFILE_CODEC_H265_INSERT, MEDIA_RTP_PROFILE_CODEC_H265, nullptr, nullptr, 0, kIdParams)
MEDIA_CURSOR(MEDIA_RTP_PROFILE_CODEC_OPUS_INSERT, MEDIA_RTP_PROFILE_CODEC_OPUS, nullptr, nullptr, 0, kIdParams)

// ---- ports by RTP profile ----
namespace {
// Gives the query below its row layout, that of PS_PORT_INFO, and its single integer parameter.
// The condition stays null because the SQL text is passed at the call.
const DbCursor kPortsByProfile = {"PS_PORT_INFO_RTP_PROFILE", &PS_PORT_INFO, nullptr, nullptr, 0, 1, kOneInt, {}};
}  // namespace

// Finds ports in two steps: the inner select collects the addresses of RTP ports with the profile,
// the outer one returns the port info rows at those addresses. If ports 10 and 11 use profile 3,
// the rows with VirtAddr 10 or 11 are returned. Ports without a profile never match, since null
// equals nothing in SQL. The result of ApiDbItfIteratorSql is returned as it is, so callers must
// handle its failure value.
DbItfIterator* MediaRtpProfilePorts(DbItf* itf, int32_t profileId) {
  // The select takes all columns, so the table has to agree with kPortInfoCols. The 1 before
  // profileId is the number of values that follow, here the one for $1.
  return ApiDbItfIteratorSql(
      itf, 0, "select * from PS_PORT_INFO where VirtAddr in (select VirtAddr from MEDIA_RTP_PORT where ProfileId=$1)",
      &kPortsByProfile, 1, profileId);
}
