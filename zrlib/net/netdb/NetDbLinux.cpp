// The Linux side of the "Net" module: the DNS tables reloaded from resolv.conf and the hosts file,
// and the port scan of the port statistics from /proc.
#include <string>
#include <vector>

#include "zrlib/net/net/NetDnsConf.h"
#include "zrlib/net/net/NetPortUsage.h"
#include "zrlib/net/netdb/NetDb.h"

namespace {

constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 1024, 0, 0};
const DbCursorParam kNode[] = {kInt};
// The order follows the placeholders of the insert statements: $1 is the node, $2 the text.
const DbCursorParam kNodeText[] = {kInt, kText};
const DbCursorParam kNodeTwoTexts[] = {kInt, kText, kText};
const DbCursor kNsDelete = {"DNS_NS_DELETE", &DNS_NS, nullptr, nullptr, 0, 1, kNode, {}};
const DbCursor kNsInsert = {"DNS_NS_INSERT", &DNS_NS, nullptr, nullptr, 0, 2, kNodeText, {}};
const DbCursor kSearchDelete = {"DNS_SEARCH_DELETE", &DNS_SEARCH, nullptr, nullptr, 0, 1, kNode, {}};
const DbCursor kSearchInsert = {"DNS_SEARCH_INSERT", &DNS_SEARCH, nullptr, nullptr, 0, 2, kNodeText, {}};
const DbCursor kHostsDelete = {"DNS_HOSTS_DELETE", &DNS_HOSTS, nullptr, nullptr, 0, 1, kNode, {}};
const DbCursor kHostsInsert = {"DNS_HOSTS_INSERT", &DNS_HOSTS, nullptr, nullptr, 0, 3, kNodeTwoTexts, {}};

// The scan callback has room for one user pointer, so the report function and its own argument
// travel together in this struct.
struct PortScanArg {
  NetDbPortReport Report;
  void* Arg;
};

int PortScan(void*, NetDbPortReport report, void* arg) {
  PortScanArg a{report, arg};
  // The lambda captures nothing, which lets it be passed as a plain function pointer. Its user
  // pointer refers to a local of this function, so it must not be used after the call returns. The
  // last value of each entry is dropped.
  NetPvdPortUsage(
      0,
      [](void* user, const char* address, int32_t protocol, int32_t port, int32_t count, int32_t own, int32_t) {
        auto* p = static_cast<PortScanArg*>(user);
        p->Report(p->Arg, address, protocol, port, count, own);
      },
      &a);
  return 0;
}

// Only the port scan is provided. The module tests the Init, Exit, Message and ContextSize hooks
// for null before calling them.
const NetDbPlatformOps kLinuxOps{nullptr, nullptr, nullptr, nullptr, PortScan};

}  // namespace

void NetDbDnsReload(DbItf* itf, const char* resolvConf, const char* hosts) {
  int32_t node = ApiDbItfNodeId(itf);
  // Read once, before the first transaction, because both the name servers and the search list
  // come from it.
  const NetDnsResolvConf conf = NetDnsReadResolvConf(resolvConf);
  // One transaction per table: readers see a table as before or as after its reload.
  ApiDbItfBegin(itf);
  // Limited to this node, since the tables hold the rows of other nodes too. An empty list leaves
  // the node without rows.
  ApiDbItfCommand(itf, "delete from DNS_NS where NodeId=$1", &kNsDelete, 1, node);
  for (const std::string& ns : conf.NameServers)
    ApiDbItfCommand(itf, "insert into DNS_NS (NodeId,pAddr) values ($1,$2)", &kNsInsert, 2, node, ns.c_str());
  ApiDbItfEnd(itf, 2);
  ApiDbItfBegin(itf);
  ApiDbItfCommand(itf, "delete from DNS_SEARCH where NodeId=$1", &kSearchDelete, 1, node);
  for (const std::string& domain : conf.SearchList)
    ApiDbItfCommand(itf, "insert into DNS_SEARCH (NodeId,DomainName) values ($1,$2)", &kSearchInsert, 2, node,
                    domain.c_str());
  ApiDbItfEnd(itf, 2);
  ApiDbItfBegin(itf);
  ApiDbItfCommand(itf, "delete from DNS_HOSTS where NodeId=$1", &kHostsDelete, 1, node);
  // The returned rows live until the loop ends, so the text pointers handed to the insert stay
  // valid.
  for (const NetDnsHostRow& row : NetDnsHosts(hosts))
    ApiDbItfCommand(itf, "insert into DNS_HOSTS (NodeId,Name,pAddr) values ($1,$2,$3)", &kHostsInsert, 3, node,
                    row.Name.c_str(), row.Addr.c_str());
  ApiDbItfEnd(itf, 2);
}

const NetDbPlatformOps* NetDbLinuxPlatformOps() {
  return &kLinuxOps;
}
