// The port and cause-map tables: columns, keys, indexes and trigger bodies, and the stand-ins of the
// two call-control tables whose cause-map columns the PsCommon module reads.
// The table descriptors name only the members they set; the others start empty (zero).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <cstddef>

#include "zrlib/db/db/DbGen.h"
#include "zrlib/sip/portstack/PsDb.h"

namespace {

// Values are placed by position, so this list must follow the member order of DbColumn. With no
// kind given the column is a plain value without default or flags.
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size,
                       int32_t kind = DB_KIND_VALUE, const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}
// A key whose value is generated, which the flag states. Keys that the inserter supplies, such as
// VIRTADDR, are built with Col directly and lack the flag.
constexpr DbColumn Serial(const char* name, uint32_t offset) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED);
}
// The column keeps the address of the default, not its value, so def must point to a constant that
// lives as long as the tables do.
constexpr DbColumn Int(const char* name, uint32_t offset, const int32_t* def) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_DEFAULT, def);
}
const int32_t kFalse = 0;
// The size is four bytes, so the row member behind the offset has to be a 32-bit field, not a C++
// bool. The default is false.
constexpr DbColumn Bool(const char* name, uint32_t offset) {
  return Col(DB_COL_BOOLEAN, name, offset, 4, DB_KIND_DEFAULT, &kFalse);
}
constexpr DbColumn Node(uint32_t offset) {
  return Col(DB_COL_INTEGER, "NODEID", offset, 4, DB_KIND_NODE);
}
// The length goes into the size member of the column. Unlike Int and Bool, a text column has no
// default.
constexpr DbColumn Text(const char* name, uint32_t offset, uint32_t length) {
  return Col(DB_COL_VARCHAR, name, offset, length);
}
// Takes the array by reference so that it doesn't decay; kVaCols gives 5. A plain pointer would
// also compile but give a meaningless count, so pass the array itself.
template <typename A>
constexpr uint32_t Count(const A& a) {
  return uint32_t(sizeof a / sizeof a[0]);
}
// N is deduced from the array, so the column count can't drift from the list: kPiUnique has three
// entries and gives 3. The index keeps a pointer to that array, which therefore needs static
// lifetime.
template <size_t N>
constexpr DbIndex Index(const char* name, const DbColumn* const (&columns)[N], uint32_t unique) {
  return {nullptr, name, uint32_t(N), columns, nullptr, unique};
}

// Shared default values. Int stores their addresses, so they have to stay at namespace scope.
const int32_t kZero = 0, kOne = 1, kMinusOne = -1;
constexpr uint32_t kSub = DB_TABLE_F_SUBSCRIBABLE;

// ---- PS_VIRT_ADDR ----
using Va = PS_S_VIRT_ADDR_ROW;
// The order matters: the key and the index below pick columns by position. A column inserted
// before PHYSADDR would silently move the index to another column.
const DbColumn kVaCols[] = {
    Col(DB_COL_INTEGER, "VIRTADDR", offsetof(Va, VirtAddr), 4, DB_KIND_KEY),
    Text("NAME", offsetof(Va, Name), 255),
    Bool("GENERATEDNAME", offsetof(Va, GeneratedName)),
    Int("PHYSADDR", offsetof(Va, PhysAddr), &kMinusOne),
    Int("STACKID", offsetof(Va, StackId), &kZero),
};
// Position 3, counted from zero, is PHYSADDR.
const DbColumn* const kVaPhys[] = {&kVaCols[3]};
// Not unique, because many rows may hold -1, the value of an unbound port. The trigger below
// refuses duplicates among the other values; this index serves its lookup.
const DbIndex kVaIndexes[] = {Index("PS_VIRT_ADDR_PHYS_ADDR", kVaPhys, 0)};

// A physical port is bound to one virtual address at most.
void VirtAddrBefore(DbGen* gen, int declare, uint32_t) {
  // The callback has two passes: with declare set it emits just the variables of the trigger,
  // otherwise the body. A variable used in the body must be declared here.
  if (declare) {
    DbGenPrintf(gen, "Addr              integer;");
    return;
  }
  DbGenPrintf(gen, "#if(#insert)");
  // -1 means no physical port, so such rows skip the search and may repeat.
  DbGenPrintf(gen, "#if(#get_column(PhysAddr) != -1)");
  DbGenPrintf(gen,
              "    SELECT PhysAddr INTO Addr FROM ps_virt_addr WHERE PhysAddr = #get_column(PhysAddr) ; ");
  // FOUND tells whether the SELECT just before it returned a row, so no other statement may come
  // between the two.
  DbGenPrintf(gen, "#if(FOUND)");
  DbGenPrintf(gen, "#invalid('Duplicit Phys addr')");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#endif");
  // This belongs to the outer #if(#insert), so both inner conditions must be closed before it.
  DbGenPrintf(gen, "#elseif(#update)");
  DbGenPrintf(gen, "#if(#new(PhysAddr) != -1)");
  // The row being changed is still stored under its old key, so it must not count as its own
  // duplicate. If row 7 with PhysAddr 3 is renumbered to 8, the search finds 3 in row 7, but the
  // test on the old VirtAddr leaves it out. Another row, say 9, with PhysAddr 3 still makes the
  // update invalid.
  DbGenPrintf(
      gen,
      "    SELECT PhysAddr INTO Addr FROM ps_virt_addr WHERE PhysAddr = #get_column(PhysAddr) and VirtAddr "
      "!= #old(VirtAddr) and VirtAddr != #new(VirtAddr); ");
  DbGenPrintf(gen, "#if(FOUND)");
  DbGenPrintf(gen, "#invalid('Duplicit Phys addr')");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kVaBefore[] = {VirtAddrBefore};

void VirtAddrAfter(DbGen* gen, int declare, uint32_t) {
  // The body uses no variables of its own, so the declaration pass emits nothing.
  if (declare) return;
  DbGenPrintf(gen, "#if(#update)");
  // An update that touches only the other columns, such as the name, sets neither the event nor
  // the parameters here.
  DbGenPrintf(gen, "#if(#changed(VirtAddr,PhysAddr,StackId))");
  DbGenPrintf(gen, "#set_event(256)");
  // The old address goes along because the key itself may have changed, and the new row no longer
  // tells under which address the port was known.
  DbGenPrintf(gen, "#set_parstring_json_vals(NewPhysAddr,#new(PhysAddr),OldVirtAddr,#old(VirtAddr))");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#else");
  // Operations other than update hand over the physical address alone, as an integer rather than
  // as named values.
  DbGenPrintf(gen, "#set_parint(#get_column(PhysAddr))");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kVaAfter[] = {VirtAddrAfter};

// ---- PS_PORT_INFO ----
using Pi = PS_S_PORT_INFO_ROW;
// The index lists and the table descriptor refer to these columns by position. A row inserted with
// defaults has -1 in both addresses and in HSTACKID, no owners and State 1.
const DbColumn kPiCols[] = {
    Serial("ID", offsetof(Pi, Id)),
    Node(offsetof(Pi, NodeId)),
    Int("PHYSADDR", offsetof(Pi, PhysAddr), &kMinusOne),
    Int("VIRTADDR", offsetof(Pi, VirtAddr), &kMinusOne),
    Int("HSTACKID", offsetof(Pi, hStackId), &kMinusOne),
    Int("TYPEID", offsetof(Pi, TypeId), &kMinusOne),
    Int("STATECOUNTER", offsetof(Pi, StateCounter), &kMinusOne),
    Int("OWNERCNT", offsetof(Pi, OwnerCnt), &kZero),
    Int("STATE", offsetof(Pi, State), &kOne),
    Int("STATEATTR", offsetof(Pi, StateAttr), &kZero),
    Text("STATEINFO", offsetof(Pi, StateInfo), 255),
};
// Together these allow one row per physical address, virtual address and node, so the same port
// may appear once on each node.
const DbColumn* const kPiUnique[] = {&kPiCols[2], &kPiCols[3], &kPiCols[1]};
const DbColumn* const kPiVirt[] = {&kPiCols[3]};
// The unique index starts with PHYSADDR and so doesn't help a search by virtual address alone; the
// second index does. It allows duplicates, since one virtual address may have rows on several
// nodes.
const DbIndex kPiIndexes[] = {Index("PS_PORT_INFO_ADDR", kPiUnique, 1),
                              Index("PS_PORT_INFO_VIRT_ADDR", kPiVirt, 0)};

// ---- PS_PORT_INFO_OWNERS ----
using Ow = PS_S_PORT_INFO_OWNER_ROW;
// INFOID holds the ID of a PS_PORT_INFO row; the trigger below uses it to find the row whose owner
// count it changes.
const DbColumn kOwCols[] = {
    Serial("ID", offsetof(Ow, Id)),
    Node(offsetof(Ow, NodeId)),
    Col(DB_COL_INTEGER, "INFOID", offsetof(Ow, InfoId), 4, DB_KIND_REFERENCE),
    Int("HANDLE", offsetof(Ow, Handle), &kZero),
};
// INFOID comes first, so the index also serves a search for the owners of one port. It isn't
// unique: a handle may be entered more than once for the same port.
const DbColumn* const kOwInfo[] = {&kOwCols[2], &kOwCols[3]};
const DbIndex kOwIndexes[] = {Index("PS_PORT_INFO_OWNERS_INSERT", kOwInfo, 0)};

// The owner count follows the rows; the owner that holds the port's state takes it with it.
void OwnersBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "StackId              integer;");
    return;
  }
  DbGenPrintf(gen, "#if(#insert)");
  // The count changes in the same transaction as the owner row, so a rolled back insert takes its
  // increment with it.
  DbGenPrintf(gen, "    update ps_port_info set ownercnt = ownercnt+1 WHERE id = #get_column(InfoId) ; ");
  DbGenPrintf(gen, "#elseif(#delete)");
  // The holder is read before anything is changed, since the update further down overwrites
  // hStackId.
  DbGenPrintf(gen, "    SELECT hStackId INTO StackId FROM ps_port_info WHERE id = #old(InfoId) ; ");
  DbGenPrintf(gen, "    update ps_port_info set ownercnt = ownercnt-1 WHERE id = #old(InfoId) ; ");
  // hStackId is compared with the ID of the owner row, not with its HANDLE. If it is 12, deleting
  // owner row 12 sets it to -1, State to 4 and clears the text; deleting row 13 merely lowers the
  // count.
  DbGenPrintf(gen, "#if(StackId = #old(Id))");
  DbGenPrintf(
      gen,
      "    update ps_port_info set hStackId = -1, State = 4, StateAttr = 0, StateInfo = null WHERE id = "
      "#old(InfoId) ; ");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kOwBefore[] = {OwnersBefore};

// ---- cause maps ----
using Cm = CPT_S_CAUSE_MAP_ROW;
// A map has the same flag columns as its items below, but they lie directly in this row, while
// those of an item lie in its nested structure.
const DbColumn kCmCols[] = {
    Serial("ID", offsetof(Cm, Id)),
    Text("PNAME", offsetof(Cm, PName), 255),
    Bool("I_FLAGS_MASK_STACK", offsetof(Cm, MaskStack)),
    Bool("I_FLAGS_Q850_VALID", offsetof(Cm, Q850Valid)),
    Bool("I_FLAGS_Q850_LOC_TEST", offsetof(Cm, Q850LocTest)),
    Bool("I_FLAGS_Q850_LOC_SET", offsetof(Cm, Q850LocSet)),
    Bool("I_FLAGS_GSM_VALID", offsetof(Cm, GsmValid)),
    Bool("I_FLAGS_SIP_VALID", offsetof(Cm, SipValid)),
};

using Ci = CPT_S_CAUSE_MAP_ITEM_ROW;
// The item fields lie in a structure nested in the row, so the offset is the sum of two. If Item
// began at byte 8 and a field at byte 4 within it, the column would get offset 12.
#define PS_ITEM(FIELD) offsetof(Ci, Item) + offsetof(PS_S_COMMON_CAUSE_TABLE_ITEM, FIELD)
// Columns with the I_ prefix lie inside Item; ID and CAUSEMAPID belong to the row around it.
const DbColumn kCiCols[] = {
    Serial("ID", offsetof(Ci, Id)),
    Col(DB_COL_INTEGER, "CAUSEMAPID", offsetof(Ci, CauseMapId), 4, DB_KIND_REFERENCE),
    Int("I_PRIORITY", PS_ITEM(Priority), &kZero),
    Bool("I_FLAGS_MASK_STACK", PS_ITEM(MaskStack)),
    Bool("I_FLAGS_Q850_VALID", PS_ITEM(Q850Valid)),
    Bool("I_FLAGS_Q850_LOC_TEST", PS_ITEM(Q850LocTest)),
    Bool("I_FLAGS_Q850_LOC_SET", PS_ITEM(Q850LocSet)),
    Bool("I_FLAGS_GSM_VALID", PS_ITEM(GsmValid)),
    Bool("I_FLAGS_SIP_VALID", PS_ITEM(SipValid)),
    Int("I_CPCAUSE", PS_ITEM(CpCause), &kZero),
    Int("I_Q850CAUSE_LOCATION", PS_ITEM(Q850Location), &kZero),
    Int("I_Q850CAUSE_VALUE", PS_ITEM(Q850Value), &kZero),
    Int("I_GSMCAUSE_TYPE", PS_ITEM(GsmType), &kZero),
    Int("I_GSMCAUSE_VALUE", PS_ITEM(GsmValue), &kZero),
    Int("I_SIPCAUSE_VALUE", PS_ITEM(SipValue), &kZero),
};
#undef PS_ITEM
const DbColumn* const kCiMap[] = {&kCiCols[1]};
const DbColumn* const kCmId[] = {&kCmCols[0]};
// One column pair: CAUSEMAPID here refers to ID of CPT_CAUSE_MAP. Only the address of that
// descriptor is needed, so it may be defined further down.
const DbForeignKey kCiFks[] = {{1, kCiMap, &CPT_CAUSE_MAP, kCmId, 0}};
const DbIndex kCiIndexes[] = {Index("CPI_CAUSE_MAP_ITEM_TABID", kCiMap, 0)};

using Ch = CPT_S_CAUSE_MAP_HANDLE_ROW;
const DbColumn kChCols[] = {
    Serial("ID", offsetof(Ch, Id)),
    Col(DB_COL_INTEGER, "CAUSEMAPID", offsetof(Ch, CauseMapId), 4, DB_KIND_REFERENCE),
    Int("HTHREAD", offsetof(Ch, hThread), &kZero),
};
// The map comes first, so the index also finds the rows of a map without knowing the thread.
const DbColumn* const kChKey[] = {&kChCols[1], &kChCols[2]};
const DbIndex kChIndexes[] = {Index("CPI_CAUSE_MAP_HANDLE_MAPID", kChKey, 0)};

// ---- call-control stand-ins ----
#define PS_MAPS(TYPE)                                                               \
  Int("PARS_CAUSEMAPCP2STACK", offsetof(TYPE, Maps.Cp2Stack), &kMinusOne),          \
      Bool("PARS_CAUSEMAPCP2STACKDISABLED", offsetof(TYPE, Maps.Cp2StackDisabled)), \
      Int("PARS_CAUSEMAPSTACK2CP", offsetof(TYPE, Maps.Stack2Cp), &kMinusOne),      \
      Bool("PARS_CAUSEMAPSTACK2CPDISABLED", offsetof(TYPE, Maps.Stack2CpDisabled))
using Cp = CCT_S_PORTS_STAND_IN;
// The key isn't generated, so the inserter gives the ID. PS_MAPS expands to the same four columns
// here and in the port types, which keeps the two tables alike.
const DbColumn kCpCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(Cp, Id), 4, DB_KIND_KEY),
    Int("PORTTYPEID", offsetof(Cp, PortTypeId), &kMinusOne),
    PS_MAPS(Cp),
};
using Ct = CCT_S_PORT_TYPES_STAND_IN;
const DbColumn kCtCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(Ct, Id), 4, DB_KIND_KEY),
    Text("NAME", offsetof(Ct, Name), 255),
    PS_MAPS(Ct),
};
#undef PS_MAPS
// Finds the ports of one type; many ports may share a type.
const DbColumn* const kCpType[] = {&kCpCols[1]};
const DbIndex kCpIndexes[] = {Index("CCI_PORTS_TYPEID", kCpType, 0)};

}  // namespace

// Designated initializers must follow the member order of DbTable. The trigger counts are written
// as plain numbers, so a callback added to kVaAfter or kVaBefore needs its count raised too.
const DbTable PS_VIRT_ADDR = {.Name = "PS_VIRT_ADDR",
                              .Flags = kSub,
                              .RecordSize = sizeof(Va),
                              .Key = &kVaCols[0],
                              .ColumnCount = Count(kVaCols),
                              .Columns = kVaCols,
                              .IndexCount = Count(kVaIndexes),
                              .Indexes = kVaIndexes,
                              .AfterCount = 1,
                              .After = kVaAfter,
                              .BeforeCount = 1,
                              .Before = kVaBefore};
// Node points to the NODEID column. Tables without such a column, like PS_VIRT_ADDR, leave it
// null.
const DbTable PS_PORT_INFO = {.Name = "PS_PORT_INFO",
                              .Flags = kSub,
                              .RecordSize = sizeof(Pi),
                              .Key = &kPiCols[0],
                              .Node = &kPiCols[1],
                              .ColumnCount = Count(kPiCols),
                              .Columns = kPiCols,
                              .IndexCount = Count(kPiIndexes),
                              .Indexes = kPiIndexes};
// There is only a before trigger, as OwnersBefore does its whole work on another table.
const DbTable PS_PORT_INFO_OWNERS = {.Name = "PS_PORT_INFO_OWNERS",
                                     .Flags = kSub,
                                     .RecordSize = sizeof(Ow),
                                     .Key = &kOwCols[0],
                                     .Node = &kOwCols[1],
                                     .ColumnCount = Count(kOwCols),
                                     .Columns = kOwCols,
                                     .IndexCount = Count(kOwIndexes),
                                     .Indexes = kOwIndexes,
                                     .BeforeCount = 1,
                                     .Before = kOwBefore};
const DbTable CPT_CAUSE_MAP = {.Name = "CPT_CAUSE_MAP",
                               .Flags = kSub,
                               .RecordSize = sizeof(Cm),
                               .Key = &kCmCols[0],
                               .ColumnCount = Count(kCmCols),
                               .Columns = kCmCols};
const DbTable CPT_CAUSE_MAP_ITEM = {.Name = "CPT_CAUSE_MAP_ITEM",
                                    .Flags = kSub,
                                    .RecordSize = sizeof(Ci),
                                    .Key = &kCiCols[0],
                                    .ColumnCount = Count(kCiCols),
                                    .Columns = kCiCols,
                                    .ForeignKeyCount = Count(kCiFks),
                                    .ForeignKeys = kCiFks,
                                    .IndexCount = Count(kCiIndexes),
                                    .Indexes = kCiIndexes};
// The one descriptor here without the subscribable flag.
const DbTable CPT_CAUSE_MAP_HANDLE = {.Name = "CPT_CAUSE_MAP_HANDLE",
                                      .Flags = 0,
                                      .RecordSize = sizeof(Ch),
                                      .Key = &kChCols[0],
                                      .ColumnCount = Count(kChCols),
                                      .Columns = kChCols,
                                      .IndexCount = Count(kChIndexes),
                                      .Indexes = kChIndexes};
// The C++ name differs from the table name: the database sees CCT_PORT_TYPES, and the same holds
// for PS_CCT_PORTS_VIEW below.
const DbTable PS_CCT_PORT_TYPES_VIEW = {.Name = "CCT_PORT_TYPES",
                                .Flags = kSub,
                                .RecordSize = sizeof(Ct),
                                .Key = &kCtCols[0],
                                .ColumnCount = Count(kCtCols),
                                .Columns = kCtCols};
const DbTable PS_CCT_PORTS_VIEW = {.Name = "CCT_PORTS",
                           .Flags = kSub,
                           .RecordSize = sizeof(Cp),
                           .Key = &kCpCols[0],
                           .ColumnCount = Count(kCpCols),
                           .Columns = kCpCols,
                           .IndexCount = Count(kCpIndexes),
                           .Indexes = kCpIndexes};

// The list ends with a null pointer in place of a count. CPT_CAUSE_MAP stands before the items
// whose foreign key refers to it, and PS_PORT_INFO before the owners whose trigger updates it;
// keep this order for a caller that creates the tables one after another.
const DbTable* const* PsDbTables() {
  static const DbTable* const kTables[] = {&PS_VIRT_ADDR,  &PS_PORT_INFO,       &PS_PORT_INFO_OWNERS,
                                           &CPT_CAUSE_MAP, &CPT_CAUSE_MAP_ITEM, &CPT_CAUSE_MAP_HANDLE,
                                           nullptr};
  return kTables;
}

// Ends with null like the list above. It is separate, so a caller can create the module's own
// tables without these two.
const DbTable* const* PsDbCallControlStandInTables() {
  static const DbTable* const kTables[] = {&PS_CCT_PORT_TYPES_VIEW, &PS_CCT_PORTS_VIEW, nullptr};
  return kTables;
}
