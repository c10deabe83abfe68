// The installation's own site and device, the volume/gain curve, and the client-side read of the
// default site id. The functions hang on QOV_GLOBAL_PROP beside the port functions of QovDbPorts.cpp.
#include <cstring>

#include "qov/db/QovDbInternal.h"
#include "zrlib/db/db/DbItf.h"

namespace qovdb {
namespace {

// The curve: volume v (1/100000 of full scale) and gain g (dB) meet at v = 1 - 1.033^-g; 96 dB is
// the end of both scales, which is where 95570 comes from.
constexpr double kBase = 1.033;
constexpr double kLnBase = 0.032467;
constexpr int kVolumeAt96 = 95570;

void DefaultIdBody(DbGen* gen, int declare, const char* table) {
  if (declare) return;
  DbGenPrintf(gen,
              "RETURN (select t.Id from %s t where t.Uuid=(select g.Uuid from QOV_GLOBAL_PROP g order by "
              "g.Id limit 1) order by t.Id limit 1);",
              table);
}
void DefaultSiteIdBody(DbGen* gen, int declare) {
  DefaultIdBody(gen, declare, "QOV_SITE");
}
void DefaultDevIdBody(DbGen* gen, int declare) {
  DefaultIdBody(gen, declare, "QOV_DEV");
}

void VolumeToGainBody(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "O real;");
    return;
  }
  DbGenPrintf(gen, "O=I;");
  DbGenPrintf(gen, "O=O/100000;");
  DbGenPrintf(gen, "IF I>0 THEN");
  // The two ends of the integer range are markers ("not set"), not volumes.
  DbGenPrintf(gen, "\tIF I=2147483647 THEN");
  DbGenPrintf(gen, "\t\tRETURN I;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF I>%d THEN", kVolumeAt96);
  DbGenPrintf(gen, "\t\tO=96.0;");
  DbGenPrintf(gen, "\tELSE");
  DbGenPrintf(gen, "\t\tO=-(ln(1.0-O)/%f);", kLnBase);
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen, "\tIF I=-2147483648 THEN");
  DbGenPrintf(gen, "\t\tRETURN I;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF I<-%d THEN", kVolumeAt96);
  DbGenPrintf(gen, "\t\tO=-96.0;");
  DbGenPrintf(gen, "\tELSE");
  DbGenPrintf(gen, "\t\tO=ln(1.0+O)/%f;", kLnBase);
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "RETURN round(O);");
}

void VolumeFromGainBody(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "O real;");
    return;
  }
  DbGenPrintf(gen, "O=I;");
  DbGenPrintf(gen, "IF I>0 THEN");
  DbGenPrintf(gen, "\tIF O>96.0 THEN");
  DbGenPrintf(gen, "\t\tO=96.0;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tO=1.0-pow(%f,-O);", kBase);
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen, "\tIF O<-96.0 THEN");
  DbGenPrintf(gen, "\t\tO=-96.0;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tO=pow(%f,O)-1.0;", kBase);
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "O=O*100000;");
  DbGenPrintf(gen, "RETURN round(O);");
}

}  // namespace

// Port functions (QovDbPorts.cpp).
void UdpOwnersBody(DbGen* gen, int declare);
void UdpClashBody(DbGen* gen, int declare);
void UdpSuggestBody(DbGen* gen, int declare);
void TcpOwnersBody(DbGen* gen, int declare);
void TcpClashBody(DbGen* gen, int declare);
void TcpSuggestBody(DbGen* gen, int declare);

#define QOV_OWNER_TABLE "table(OwnerType int,OwnerId int,AddrId int,Value int,Range int)"
#define QOV_CLASH_ARGS "ArgNodeId int,ArgOwnerType int,ArgOwnerId int,ArgValue int,ArgRange int"
const DbStoredFunc kQovGlobalPropFuncs[] = {
    {DefaultSiteIdBody, "QOV_GET_DEFAULT_SITE_ID", "", "integer"},
    {DefaultDevIdBody, "QOV_GET_DEFAULT_DEV_ID", "", "integer"},
    {VolumeToGainBody, "QOV_VOLUME_TO_GAIN", "I integer", "integer"},
    {VolumeFromGainBody, "QOV_VOLUME_FROM_GAIN", "I integer", "integer"},
    {UdpOwnersBody, "QOV_GET_UDP_PORT_OWNERS", "ArgNodeId int", QOV_OWNER_TABLE},
    {UdpClashBody, "QOV_GET_UDP_CLASH_PORT_OWNERS", QOV_CLASH_ARGS, QOV_OWNER_TABLE},
    {UdpSuggestBody, "QOV_SUGGEST_UDP_PORT", "ArgNodeId int,ArgOwnerType int,ArgRange int",
     "table(Value int,Range int)"},
    {TcpOwnersBody, "QOV_GET_TCP_PORT_OWNERS", "ArgNodeId int", QOV_OWNER_TABLE},
    {TcpClashBody, "QOV_GET_TCP_CLASH_PORT_OWNERS", QOV_CLASH_ARGS, QOV_OWNER_TABLE},
    {TcpSuggestBody, "QOV_SUGGEST_TCP_PORT", "ArgNodeId int,ArgOwnerType int,ArgRange int",
     "table(Value int,Range int)"},
};
uint32_t QovGlobalPropFuncCount() {
  return Count(kQovGlobalPropFuncs);
}

}  // namespace qovdb

namespace {

struct DefaultSiteRow {
  int32_t Id;
};
// A reference column: the function's null (no default site) reads back as -1, not as 0.
const DbColumn kDefaultSiteCols[] = {qovdb::Ref("Id", offsetof(DefaultSiteRow, Id))};
const DbTable kDefaultSiteShape = {.Name = "QOV_DEFAULT_SITE_ID",
                                   .Flags = DB_TABLE_F_SHAPE,
                                   .RecordSize = sizeof(DefaultSiteRow),
                                   .Key = &kDefaultSiteCols[0],
                                   .ColumnCount = 1,
                                   .Columns = kDefaultSiteCols};

}  // namespace

int32_t QovDbDefaultSiteId(DbItf* itf) {
  DbItfIterator* it =
      ApiDbItfIteratorSqlTable(itf, 0, "select zrf_QOV_GET_DEFAULT_SITE_ID() as Id", &kDefaultSiteShape);
  auto* row = it ? static_cast<const DefaultSiteRow*>(ApiDbItfFirst(it)) : nullptr;
  return row ? row->Id : -1;
}
