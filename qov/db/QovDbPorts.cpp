// Who listens on which UDP and TCP port of a node, which owners clash with a proposed range, which free
// range to suggest for an owner kind, and the port of an RTP audio source taken from the default
// site's UDP port container.
#include "qov/db/QovDbInternal.h"

namespace qovdb {
namespace {

// The interface address id an object is bound to (the first row of the network side's answer).
std::string Bind(int type, const char* object) {
  // The result is a scalar subquery that Owner puts in its select list, so limit 1 is needed: a
  // second row would make the query fail. object is SQL text naming a column of the row Owner
  // reads, which ties the lookup to that row. With no bind row the address id is null.
  return "(select b.Id from zrf_NET_INTERFACE_GET_BIND(ArgNodeId," + std::to_string(type) + "," + object +
         ") b limit 1)";
}
// Stands in for Bind where an owner has no interface of its own. It gives the lowest Id in the
// table, or null when the table is empty.
const char kGlobalId[] = "(select g.Id from QOV_GLOBAL_PROP g order by g.Id limit 1)";

// RETURN QUERY adds rows to the function's result without ending it, so one body can hold a series
// of these calls. The five values must keep this order, which is that of the result columns. id,
// addr, value, range and from are pasted in as SQL text, so they may be expressions over the alias
// that from sets.
void Owner(DbGen* gen, int kind, const char* id, const std::string& addr, const char* value,
           const char* range, const char* from) {
  DbGenPrintf(gen, "RETURN QUERY select %d,%s,%s,%s,%s from %s;", kind, id, addr.c_str(), value, range, from);
}

// Reports the sockets found in the port statistics, first the external ones, then the server's
// own. ClashBody relies on that split to recognise the socket of a configured owner.
void StatOwners(DbGen* gen, int protocol) {
  for (int own = 0; own < 2; ++own) {
    // This is the one source filtered by node. The configuration tables are read whole, and
    // ArgNodeId reaches them just through Bind.
    std::string from = "NET_IP_PORT_STAT s where s.Protocol=" + std::to_string(protocol) +
                       " and s.Own=" + (own ? "true" : "false") + " and s.NodeId=ArgNodeId";
    Owner(gen, own ? DRUMLT_E_QOV_PORT_OWNER_INTERNAL : DRUMLT_E_QOV_PORT_OWNER_EXTERNAL, "s.Id", "s.AddrId",
          "s.Port", "s.Range", from.c_str());
  }
}

// The object types Bind passes on; each must be paired with the id column its call gives, such as
// the SIP stack type with c.Port.
constexpr int kBindMediaRtp = 2, kBindWebProxy = 3, kBindPtp = 4, kBindMsgbChan = 1048576,
              kBindSipStack = 1114112;

// The body uses no local variables, so the declare pass emits nothing.
void OwnersBody(DbGen* gen, int declare, bool udp) {
  if (declare) return;
  StatOwners(gen, udp ? 17 : 6);
  if (udp) {
    Owner(gen, DRUMLT_E_QOV_PORT_OWNER_SIP, "c.Port", Bind(kBindSipStack, "c.Port"), "c.Udp_Port", "1",
          "SIP_STACK_CFG c");
    // UdpTo is the last port in use, hence the +1: 10000 to 10099 gives a range of 100.
    Owner(gen, DRUMLT_E_QOV_PORT_OWNER_SIP_MEDIA, "m.Id", Bind(kBindMediaRtp, "m.Id"), "m.UdpFrom",
          "m.UdpTo-m.UdpFrom+1", "MEDIA_RTP_INTERFACE m");
    // The cast matters because RETURN QUERY demands the declared column types.
    Owner(gen, DRUMLT_E_QOV_PORT_OWNER_WEB_MEDIA, "r.Id", kGlobalId, "r.Base::integer", "r.Size",
          "NET_ADDR_RANGE r where r.Type=1");
    Owner(gen, DRUMLT_E_QOV_PORT_OWNER_RTP_ENDPOINT, "q.Id", kGlobalId, "q.Port", "1",
          "QOV_RTP_SOURCE q where q.Port<>0");
    // The event and general ports come out as two rows with the same kind and id, so a clash check
    // made for that port ignores both.
    Owner(gen, DRUMLT_E_QOV_PORT_OWNER_PTP, "p.Id", Bind(kBindPtp, "p.EventPort"), "p.EventPort", "1",
          "NET_PTP_PORT p");
    Owner(gen, DRUMLT_E_QOV_PORT_OWNER_PTP, "p.Id", Bind(kBindPtp, "p.GeneralPort"), "p.GeneralPort", "1",
          "NET_PTP_PORT p");
    return;
  }
  Owner(gen, DRUMLT_E_QOV_PORT_OWNER_SIP, "c.Port", Bind(kBindSipStack, "c.Port"), "c.Tcp_Port", "1",
        "SIP_STACK_CFG c");
  // Same id as the plain TCP row but another kind, so a stack's TLS port does clash with its own
  // TCP port.
  Owner(gen, DRUMLT_E_QOV_PORT_OWNER_SIP_TLS, "c.Port", Bind(kBindSipStack, "c.Port"), "c.Tls_Port", "1",
        "SIP_STACK_CFG c");
  Owner(gen, DRUMLT_E_QOV_PORT_OWNER_WEB, "w.Id", Bind(kBindWebProxy, "w.Id"), "w.TcpPort", "1",
        "NET_WEB_PROXY w");
  Owner(gen, DRUMLT_E_QOV_PORT_OWNER_WEB_TLS, "w.Id", Bind(kBindWebProxy, "w.Id"), "w.TlsPort", "1",
        "NET_WEB_PROXY w");
  Owner(gen, DRUMLT_E_QOV_PORT_OWNER_WEB_CLIENT, "w.Id",
        "(select a.Id from NET_INTERFACE_ADDR a where a.IpAddr=w.Host order by a.Id limit 1)", "w.Port", "1",
        "NET_WEB_PROXY_CLIENT w");
  // A server has one port, and Cfg_Tls_On decides which of the two kinds it is listed under.
  Owner(gen, DRUMLT_E_QOV_PORT_OWNER_MSGB, "t.Id", Bind(kBindMsgbChan, "t.Id"), "t.Cfg_Port", "1",
        "MSGBT_LL_TCPSRV t where not t.Cfg_Tls_On");
  Owner(gen, DRUMLT_E_QOV_PORT_OWNER_MSGB_TLS, "t.Id", Bind(kBindMsgbChan, "t.Id"), "t.Cfg_Port", "1",
        "MSGBT_LL_TCPSRV t where t.Cfg_Tls_On");
}

// Half-open ranges [a, a+ar) and [b, b+br) share a port; empty and unknown ranges share none.
std::string Overlap(const char* a, const char* ar, const char* b, const char* br) {
  // Ports 10000 with range 100 and 10099 with range 1 overlap, since 10000<10100 and 10099<10100;
  // starting the second at 10100 makes the last test false. The operands are pasted without
  // brackets, so pass plain names. A null operand cannot make the result true, which is how
  // unknown ranges drop out.
  return std::string("(") + ar + ">0 and " + br + ">0 and " + a + "<" + b + "+" + br + " and " + b + "<" + a +
         "+" + ar + ")";
}

// An owner may hold several rows (a PTP port has its event and its general port): all of them are its
// own, and an INTERNAL row (the server's own socket) overlapping any of them is that owner's socket.
void ClashBody(DbGen* gen, int declare, bool udp) {
  if (declare) return;
  const char* owners = udp ? "zrf_QOV_GET_UDP_PORT_OWNERS" : "zrf_QOV_GET_TCP_PORT_OWNERS";
  std::string asked = Overlap("q1.Value", "q1.Range", "ArgValue", "ArgRange");
  // An owner id of -1 means the asker has no rows yet, so each overlapping row counts. SuggestBody
  // calls it this way.
  DbGenPrintf(gen, "IF ArgOwnerId=-1 THEN");
  DbGenPrintf(gen, "\tRETURN QUERY select q1.* from %s(ArgNodeId) q1 where %s;", owners, asked.c_str());
  DbGenPrintf(gen, "ELSE");
  // q2 holds the asker's configured rows. If a SIP stack sits on 5060 and the server's socket is
  // on 5060 too, asking for 5060 again reports neither. Asking for 5070 while an internal socket
  // holds 5070 reports that socket, because it overlaps none of the stack's rows.
  DbGenPrintf(
      gen,
      "\tRETURN QUERY with q1 as (select * from %s(ArgNodeId)), q2 as (select * from q1 where "
      "q1.OwnerType=ArgOwnerType and q1.OwnerId=ArgOwnerId) select q1.* from q1 where not "
      "(q1.OwnerType=ArgOwnerType and q1.OwnerId=ArgOwnerId) and not (q1.OwnerType=%d and exists(select "
      "1 from q2 where %s)) and %s;",
      owners, int(DRUMLT_E_QOV_PORT_OWNER_INTERNAL),
      Overlap("q2.Value", "q2.Range", "q1.Value", "q1.Range").c_str(), asked.c_str());
  DbGenPrintf(gen, "END IF;");
}

// Vmin and Vmax limit the first port of the range. Upward walks try Base to Vmax, downward ones
// Base to Vmin. The downward UDP windows start at 49000-rng so the last port stays below 49000: a
// range of 100 starts at 48900 and ends at 48999.
struct Window {
  int Kind;
  const char* Base;  // an expression over rng
  int Vmin, Vmax, Inc;
};
const Window kUdpWindows[] = {
    {DRUMLT_E_QOV_PORT_OWNER_SIP, "5060", 1024, 9999, 1},
    {DRUMLT_E_QOV_PORT_OWNER_SIP_MEDIA, "49000-rng", 10000, 49000, -1},
    {DRUMLT_E_QOV_PORT_OWNER_WEB_MEDIA, "49000-rng", 10000, 49000, -1},
    {DRUMLT_E_QOV_PORT_OWNER_RTP_ENDPOINT, "10000", 1024, 20000, 1},
    {DRUMLT_E_QOV_PORT_OWNER_PTP, "9319", 1024, 10000, 1},
};
// The two MSGB kinds start one port apart, so on a free node they are offered 6999 and 6998.
const Window kTcpWindows[] = {
    {DRUMLT_E_QOV_PORT_OWNER_SIP, "5060", 1024, 9999, 1},
    {DRUMLT_E_QOV_PORT_OWNER_SIP_TLS, "5060", 1024, 9999, 1},
    {DRUMLT_E_QOV_PORT_OWNER_WEB, "80", 80, 9999, 1},
    {DRUMLT_E_QOV_PORT_OWNER_WEB_TLS, "443", 443, 9999, 1},
    {DRUMLT_E_QOV_PORT_OWNER_WEB_CLIENT, "8080", 1024, 9999, 1},
    {DRUMLT_E_QOV_PORT_OWNER_MSGB, "6999", 6000, 49000, -1},
    {DRUMLT_E_QOV_PORT_OWNER_MSGB_TLS, "6998", 6000, 49000, -1},
};

// Walks from Base by Inc; after a full walk of the window the range halves and the walk starts again
// at the same Base.
template <size_t N>
void SuggestBody(DbGen* gen, int declare, bool udp, const Window (&windows)[N]) {
  if (declare) {
    DbGenPrintf(gen, "vmin integer;");
    DbGenPrintf(gen, "vmax integer;");
    DbGenPrintf(gen, "inc integer;");
    DbGenPrintf(gen, "base integer;");
    DbGenPrintf(gen, "rng integer;");
    DbGenPrintf(gen, "val integer;");
    return;
  }
  DbGenPrintf(gen, "vmin=1024;");
  DbGenPrintf(gen, "vmax=49000;");
  DbGenPrintf(gen, "inc=1;");
  DbGenPrintf(gen, "base=vmin;");
  // Must come before the chain below, as Base may be an expression over rng. Base is worked out
  // once: a range of 100 starts at 48900, and after halving to 50 the walk still starts there.
  DbGenPrintf(gen, "rng=ArgRange;");
  for (size_t i = 0; i < N; ++i) {
    const Window& w = windows[i];
    DbGenPrintf(gen, "%s ArgOwnerType=%d THEN", i ? "ELSIF" : "IF", w.Kind);
    DbGenPrintf(gen, "\tbase=%s;", w.Base);
    DbGenPrintf(gen, "\tvmin=%d;", w.Vmin);
    DbGenPrintf(gen, "\tvmax=%d;", w.Vmax);
    DbGenPrintf(gen, "\tinc=%d;", w.Inc);
  }
  DbGenPrintf(gen, "ELSE");
  // A kind without a window gets a range of 0, so the loop is skipped and the function returns no
  // row.
  DbGenPrintf(gen, "\trng=0;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "val=base;");
  DbGenPrintf(gen, "WHILE rng>=1 LOOP");
  // Each step runs the whole clash query, so a walk can be long: 48900 down to 10000 is 38901
  // steps before the range is halved.
  DbGenPrintf(gen, "\tIF NOT EXISTS(select 1 from %s(ArgNodeId,ArgOwnerType,-1,val,rng)) THEN",
              udp ? "zrf_QOV_GET_UDP_CLASH_PORT_OWNERS" : "zrf_QOV_GET_TCP_CLASH_PORT_OWNERS");
  // Value and Range are the output columns, and RETURN NEXT emits them as the single row. Range
  // may be smaller than what was asked, so the caller has to read it.
  DbGenPrintf(gen, "\t\tValue=val;");
  DbGenPrintf(gen, "\t\tRange=rng;");
  DbGenPrintf(gen, "\t\tRETURN NEXT;");
  DbGenPrintf(gen, "\t\tRETURN;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tval=val+inc;");
  DbGenPrintf(gen, "\tIF val<vmin OR val>vmax THEN");
  DbGenPrintf(gen, "\t\tval=base;");
  // Integer division ends the search: 3 becomes 1, then 0, and the loop stops without a row.
  DbGenPrintf(gen, "\t\trng=rng/2;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END LOOP;");
  DbGenPrintf(gen, "RETURN;");
}

// A negative Port asks for a port of the default site's UDP container: -1 any free one, -n exactly n.
void RtpSourceBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "cont_id integer;");
    DbGenPrintf(gen, "new_port integer;");
    return;
  }
  // The old port is given back before a new one is taken. This runs for a change to a fixed port
  // as well as to a negative request.
  DbGenPrintf(gen, "IF TG_OP='UPDATE' AND NEW.Port IS DISTINCT FROM OLD.Port THEN");
  DbGenPrintf(gen, "\tPERFORM zrf_NET_FREE_ADDR(%d,OLD.Id);", int(QOV_ADDR_RANGE_BIND_RTP_SOURCE));
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "IF TG_OP<>'DELETE' AND NEW.Port<0 THEN");
  DbGenPrintf(gen,
              "\tcont_id=(select p.Id from QOV_PROP p where p.ObjectType=1 and "
              "p.ObjectId=zrf_QOV_GET_DEFAULT_SITE_ID() order by p.Id limit 1);");
  DbGenPrintf(gen, "\tIF NEW.Port=-1 THEN");
  DbGenPrintf(gen, "\t\tnew_port=zrf_NET_ALLOC_UDP_PORT(%d,cont_id,%d,NEW.Id);",
              int(QOV_ADDR_CONTAINER_UDP_PORT), int(QOV_ADDR_RANGE_BIND_RTP_SOURCE));
  DbGenPrintf(gen, "\tELSE");
  // The sign is the request mark, so -5004 reserves 5004. As -1 already means any port, port 1
  // cannot be asked for this way.
  DbGenPrintf(gen, "\t\tnew_port=zrf_NET_RESERVE_UDP_PORT(%d,cont_id,%d,NEW.Id,-NEW.Port);",
              int(QOV_ADDR_CONTAINER_UDP_PORT), int(QOV_ADDR_RANGE_BIND_RTP_SOURCE));
  DbGenPrintf(gen, "\tEND IF;");
  // Null and -1 both count as failure, and the exception aborts the write. In the message %d is
  // filled in here, while %% leaves a single % for RAISE to fill with cont_id.
  DbGenPrintf(gen, "\tIF new_port IS NULL OR new_port=-1 THEN");
  DbGenPrintf(gen, "\t\tRAISE EXCEPTION 'Failed to alloc UDP port from %d:%% container',cont_id;",
              int(QOV_ADDR_CONTAINER_UDP_PORT));
  DbGenPrintf(gen, "\tEND IF;");
  // The row is stored with the port obtained in place of the negative request.
  DbGenPrintf(gen, "\tret.Port=new_port;");
  DbGenPrintf(gen, "END IF;");
}

}  // namespace

// The bodies build on one another by function name: suggest queries clash, and clash queries
// owners, each within one protocol.
void UdpOwnersBody(DbGen* gen, int declare) {
  OwnersBody(gen, declare, true);
}
void TcpOwnersBody(DbGen* gen, int declare) {
  OwnersBody(gen, declare, false);
}
void UdpClashBody(DbGen* gen, int declare) {
  ClashBody(gen, declare, true);
}
void TcpClashBody(DbGen* gen, int declare) {
  ClashBody(gen, declare, false);
}
// The flag and the window table must be of the same protocol, or the walk would test its ports
// against the wrong owners.
void UdpSuggestBody(DbGen* gen, int declare) {
  SuggestBody(gen, declare, true, kUdpWindows);
}
void TcpSuggestBody(DbGen* gen, int declare) {
  SuggestBody(gen, declare, false, kTcpWindows);
}

const DbGenCallback kQovRtpSourceBefore[] = {RtpSourceBefore};

}  // namespace qovdb
