// The IP filter tables: chains and rules, their triggers (no cycles, no orphans, lifetimes, address
// texts the engine can read) and the stored functions that build the standard chain layout.
#include <cstddef>

#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/net/netdb/NetDb.h"

namespace {

constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind = DB_KIND_VALUE,
                       const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}
const int32_t kZero = 0, kTrue = 1, kFalse = 0, kUnlimited = kNetIpfLifetimeUnlimited, kTcp = 6;

using Chain = NET_IP_FILTER_CHAIN_S;
const DbColumn kChainCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(Chain, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "NODEID", offsetof(Chain, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_INTEGER, "TYPE", offsetof(Chain, Type), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "APPTYPE", offsetof(Chain, AppType), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_VARCHAR, "NAME", offsetof(Chain, Name), 256),
    Col(DB_COL_INTEGER, "POLICY", offsetof(Chain, Policy), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_BOOLEAN, "ENABLE", offsetof(Chain, Enable), 4, DB_KIND_DEFAULT, &kTrue),
    Col(DB_COL_BOOLEAN, "TEMPORARY", offsetof(Chain, Temporary), 4, DB_KIND_DEFAULT, &kTrue),
    Col(DB_COL_INTEGER, "LIFETIME", offsetof(Chain, Lifetime), 4, DB_KIND_DEFAULT, &kUnlimited),
};

using Rule = NET_IP_FILTER_RULE_S;
const DbColumn kRuleCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(Rule, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "NODEID", offsetof(Rule, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_BOOLEAN, "ENABLE", offsetof(Rule, Enable), 4, DB_KIND_DEFAULT, &kTrue),
    Col(DB_COL_BOOLEAN, "TEMPORARY", offsetof(Rule, Temporary), 4, DB_KIND_DEFAULT, &kFalse),
    Col(DB_COL_TIMESTAMP, "EXPIRYTIME", offsetof(Rule, ExpiryTime), 8),
    Col(DB_COL_INTEGER, "CHAINID", offsetof(Rule, ChainId), 4, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "NEXTCHAINID", offsetof(Rule, NextChainId), 4, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "SEQUENCE", offsetof(Rule, Sequence), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "POLICY", offsetof(Rule, Policy), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "PROTOCOL", offsetof(Rule, Protocol), 4, DB_KIND_DEFAULT, &kTcp),
    Col(DB_COL_VARCHAR, "SRCIPADDR", offsetof(Rule, SrcIpAddr), 128),
    Col(DB_COL_INTEGER, "SRCIPPREFIXLENGTH", offsetof(Rule, SrcIpPrefixLength), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "SRCPORT", offsetof(Rule, SrcPort), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_VARCHAR, "DSTIPADDR", offsetof(Rule, DstIpAddr), 128),
    Col(DB_COL_INTEGER, "DSTIPPREFIXLENGTH", offsetof(Rule, DstIpPrefixLength), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "DSTPORT", offsetof(Rule, DstPort), 4, DB_KIND_DEFAULT, &kZero),
};

// ---- chain triggers ----
void ChainBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF TG_OP='DELETE' THEN");
  // The rules that call the chain lose their target (and so delete themselves).
  DbGenPrintf(gen, "\tupdate NET_IP_FILTER_RULE set NextChainId=null where NextChainId=OLD.Id and NodeId=OLD.NodeId;");
  DbGenPrintf(gen, "ELSIF NEW.Type<>0 AND EXISTS(select 1 from NET_IP_FILTER_CHAIN where NodeId=NEW.NodeId and "
                   "Type=NEW.Type and Id<>NEW.Id) THEN");
  DbGenPrintf(gen, "\tRAISE EXCEPTION 'Only subchain type chain can exist multiple times';");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kChainBefore[] = {ChainBefore};

// ---- rule triggers ----
void RuleBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "life integer;");
    return;
  }
  DbGenPrintf(gen, "IF TG_OP<>'DELETE' THEN");
  // Only hex digits, '.', 'x', 'X' and ':' can make an address text; anything else (a '/' prefix, a
  // blank, a zone) would make the engine drop the rule.
  DbGenPrintf(gen, "\tIF NEW.SrcIpAddr ~ '[^0-9A-Fa-f.xX:]' OR NEW.DstIpAddr ~ '[^0-9A-Fa-f.xX:]' THEN");
  DbGenPrintf(gen, "\t\tRAISE EXCEPTION 'Invalid IP address text in filter rule';");
  DbGenPrintf(gen, "\tEND IF;");
  // Only a jump can close a cycle. The test of the jump stands alone: a condition holding the
  // sub-query would be run (and planned again) as a query for every rule.
  DbGenPrintf(gen, "\tIF NEW.NextChainId IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\tIF NEW.NextChainId=NEW.ChainId OR EXISTS("
                   "with recursive reach(id) as (select r.NextChainId from NET_IP_FILTER_RULE r where "
                   "r.ChainId=NEW.NextChainId and r.NodeId=NEW.NodeId and r.NextChainId is not null union "
                   "select r.NextChainId from NET_IP_FILTER_RULE r join reach on r.ChainId=reach.id where "
                   "r.NodeId=NEW.NodeId and r.NextChainId is not null) select 1 from reach where id=NEW.ChainId) THEN");
  DbGenPrintf(gen, "\t\t\tRAISE EXCEPTION 'Cycling rules chain detected';");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF TG_OP='UPDATE' AND NEW.ChainId IS DISTINCT FROM OLD.ChainId THEN");
  DbGenPrintf(gen, "\t\tRAISE EXCEPTION 'Delete old and create new rule instead of changing ChainId.';");
  DbGenPrintf(gen, "\tEND IF;");
  // The chain's lifetime is read only for a rule that has no expiry of its own yet.
  DbGenPrintf(gen, "\tIF coalesce(NEW.ExpiryTime,'-infinity')<=localtimestamp THEN");
  DbGenPrintf(gen, "\t\tselect Lifetime into life from NET_IP_FILTER_CHAIN where Id=NEW.ChainId and NodeId=NEW.NodeId;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF life IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\tIF life=%d THEN", kNetIpfLifetimeUnlimited);
  DbGenPrintf(gen, "\t\t\tNEW.ExpiryTime='infinity';");
  DbGenPrintf(gen, "\t\tELSE");
  DbGenPrintf(gen, "\t\t\tNEW.ExpiryTime=localtimestamp+life*interval '1 second';");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\t\tret=NEW;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kRuleBefore[] = {RuleBefore};

// An emptied temporary sub-chain goes with the rules calling it. A main chain stays even when it was
// made temporary: its default policy is the filter's, and losing it would open the node.
void RuleAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF TG_OP='DELETE' THEN");
  DbGenPrintf(gen, "\tpar_int=OLD.ChainId;");
  DbGenPrintf(gen, "\tpar_java=json_build_object('Id',OLD.Id)::text;");
  DbGenPrintf(gen, "\tIF OLD.NextChainId IS NOT NULL AND NOT EXISTS(select 1 from NET_IP_FILTER_RULE where "
                   "NextChainId=OLD.NextChainId and NodeId=OLD.NodeId) THEN");
  DbGenPrintf(gen, "\t\tdelete from NET_IP_FILTER_CHAIN where Id=OLD.NextChainId and NodeId=OLD.NodeId;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF NOT EXISTS(select 1 from NET_IP_FILTER_RULE where ChainId=OLD.ChainId and NodeId=OLD.NodeId) "
                   "AND EXISTS(select 1 from NET_IP_FILTER_CHAIN where Id=OLD.ChainId and NodeId=OLD.NodeId and "
                   "Temporary and Type=0) THEN");
  DbGenPrintf(gen, "\t\tdelete from NET_IP_FILTER_RULE where NextChainId=OLD.ChainId and NodeId=OLD.NodeId;");
  DbGenPrintf(gen, "\t\tdelete from NET_IP_FILTER_CHAIN where Id=OLD.ChainId and NodeId=OLD.NodeId;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen, "\tpar_int=NEW.ChainId;");
  DbGenPrintf(gen, "\tpar_java=json_build_object('Id',NEW.Id)::text;");
  DbGenPrintf(gen, "\tIF TG_OP='UPDATE' AND OLD.NextChainId IS NOT NULL AND NEW.NextChainId IS NULL THEN");
  DbGenPrintf(gen, "\t\tdelete from NET_IP_FILTER_RULE where Id=NEW.Id;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kRuleAfter[] = {RuleAfter};

// ---- stored functions ----
void ChainNameBody(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "p text;");
    DbGenPrintf(gen, "n text;");
    return;
  }
  DbGenPrintf(gen, "p=CASE aProtocol WHEN 6 THEN 'TCP' WHEN 17 THEN 'UDP' ELSE 'NUL' END;");
  DbGenPrintf(gen, "IF aAppType=1 THEN");
  DbGenPrintf(gen, "\tn='WEB/'||aDstPort;");
  DbGenPrintf(gen, "ELSIF aAppType=2 THEN");
  DbGenPrintf(gen, "\tn='SIP/'||p||'/'||aDstPort;");
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen, "\tn='UNK/'||p||'/'||aDstPort;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "IF aPolicy=0 THEN");
  DbGenPrintf(gen, "\tn=n||'/Save';");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "RETURN n;");
}

void GetChainBody(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "L integer;");
    DbGenPrintf(gen, "T boolean;");
    DbGenPrintf(gen, "C1 integer;");
    DbGenPrintf(gen, "C2 integer;");
    DbGenPrintf(gen, "S integer;");
    return;
  }
  DbGenPrintf(gen, "L=aLifeTime;");
  DbGenPrintf(gen, "T=false;");
  DbGenPrintf(gen, "IF aLifeTime IS NULL THEN");
  DbGenPrintf(gen, "\tL=180;");
  DbGenPrintf(gen, "\tT=true;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "select Id into C1 from NET_IP_FILTER_CHAIN where NodeId=aNodeId and Type=aType and AppType=0 "
                   "limit 1 for key share;");
  DbGenPrintf(gen, "IF C1 IS NULL THEN");
  DbGenPrintf(gen, "\tinsert into NET_IP_FILTER_CHAIN (NodeId,Type,AppType,Name,Policy) values "
                   "(aNodeId,aType,0,'INCOMING',2) returning Id into C1;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "select NextChainId into C2 from NET_IP_FILTER_RULE where NodeId=aNodeId and ChainId=C1 and "
                   "Policy=1 and Protocol=aProtocol and DstPort=aDstPort and NextChainId is not null limit 1 for key "
                   "share;");
  DbGenPrintf(gen, "IF C2 IS NULL THEN");
  DbGenPrintf(gen, "\tselect coalesce(max(Sequence)+1,0) into S from NET_IP_FILTER_RULE where NodeId=aNodeId and "
                   "ChainId=C1;");
  DbGenPrintf(gen, "\tinsert into NET_IP_FILTER_CHAIN (NodeId,AppType,Name,Policy,Temporary,Lifetime) values "
                   "(aNodeId,aAppType,zrf_NET_GET_IP_FILTER_CHAIN_NAME(aAppType,2,aProtocol,aDstPort),2,T,L) "
                   "returning Id into C2;");
  DbGenPrintf(gen, "\tinsert into NET_IP_FILTER_RULE (NodeId,ChainId,NextChainId,Sequence,Policy,ExpiryTime,Protocol,"
                   "DstPort) values (aNodeId,C1,C2,S,1,'infinity',aProtocol,aDstPort);");
  DbGenPrintf(gen, "ELSIF NOT T THEN");
  DbGenPrintf(gen, "\tupdate NET_IP_FILTER_CHAIN set Temporary=false,Lifetime=L where Id=C2 and NodeId=aNodeId;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "RETURN C2;");
}

void InsertRuleBody(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "C1 integer;");
    DbGenPrintf(gen, "C2 integer;");
    DbGenPrintf(gen, "C3 integer;");
    DbGenPrintf(gen, "T timestamp;");
    DbGenPrintf(gen, "R integer;");
    DbGenPrintf(gen, "S integer;");
    return;
  }
  // Every caller waits for the one holding the table lock, so the work done under it is kept short.
  // The main chain is found before the lock: its key-share lock keeps the row (and its Id) until the
  // end of the transaction, which is what the lock would have given it. The jump to the sub-chain is
  // a rule, so it is read under the lock; the table lock also makes row locks on rules redundant.
  // Only a missing layout costs the call that builds it.
  DbGenPrintf(gen, "select Id into C1 from NET_IP_FILTER_CHAIN where NodeId=aNodeId and Type=aType and AppType=0 "
                   "limit 1 for key share;");
  DbGenPrintf(gen, "LOCK TABLE NET_IP_FILTER_RULE IN EXCLUSIVE MODE;");
  // The common case, a blocked source that is new to a built layout, is one statement under the
  // lock: it follows the jump to the sub-chain, checks that the source has no rule there, takes the
  // next sequence number and sets the expiry from the sub-chain's lifetime as the rule trigger
  // would (which then has nothing left to read). When it inserts nothing (no layout yet, or the
  // source already has its rule), the steps below run one by one; the lock keeps both views equal.
  DbGenPrintf(gen, "IF C1 IS NOT NULL AND aPolicy<>2 AND aSrcIp IS NOT NULL THEN");
  DbGenPrintf(gen, "\tinsert into NET_IP_FILTER_RULE (NodeId,ChainId,Sequence,Temporary,ExpiryTime,Policy,Protocol,"
                   "SrcIpAddr,SrcIpPrefixLength,SrcPort,DstIpAddr,DstIpPrefixLength) select aNodeId,j.NextChainId,"
                   "(select coalesce(max(Sequence)+1,1) from NET_IP_FILTER_RULE where NodeId=aNodeId and "
                   "ChainId=j.NextChainId),aTemporary,CASE WHEN aTemporary OR c.Lifetime=%d THEN 'infinity' WHEN "
                   "c.Lifetime IS NULL THEN '-infinity' ELSE localtimestamp+c.Lifetime*interval '1 second' END,"
                   "aPolicy,aProtocol,aSrcIp,aSrcPref,aSrcPort,aDstIp,aDstPref from (select NextChainId from "
                   "NET_IP_FILTER_RULE where NodeId=aNodeId and ChainId=C1 and Policy=1 and Protocol=aProtocol and "
                   "DstPort=aDstPort and NextChainId is not null limit 1) j join NET_IP_FILTER_CHAIN c on "
                   "c.Id=j.NextChainId and c.NodeId=aNodeId where not exists(select 1 from NET_IP_FILTER_RULE where "
                   "NodeId=aNodeId and ChainId=j.NextChainId and Protocol=aProtocol and SrcIpAddr=aSrcIp and "
                   "SrcPort=aSrcPort and DstIpAddr is not distinct from aDstIp) returning Id into R;",
              kNetIpfLifetimeUnlimited);
  DbGenPrintf(gen, "\tIF R IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\tRETURN R;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "IF C1 IS NOT NULL THEN");
  DbGenPrintf(gen, "\tselect NextChainId into C2 from NET_IP_FILTER_RULE where NodeId=aNodeId and ChainId=C1 and "
                   "Policy=1 and Protocol=aProtocol and DstPort=aDstPort and NextChainId is not null limit 1;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "IF C2 IS NULL THEN");
  DbGenPrintf(gen, "\tC2=zrf_NET_GET_IP_FILTER_CHAIN(aNodeId,aType,aAppType,null,aProtocol,aDstPort);");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "C3=C2;");
  DbGenPrintf(gen, "IF aPolicy=2 THEN");
  DbGenPrintf(gen, "\tC3=null;");
  DbGenPrintf(gen, "\tselect NextChainId into C3 from NET_IP_FILTER_RULE where NodeId=aNodeId and ChainId=C2 and "
                   "Sequence=0 and Policy=1 limit 1;");
  DbGenPrintf(gen, "\tIF C3 IS NULL THEN");
  DbGenPrintf(gen, "\t\tinsert into NET_IP_FILTER_CHAIN (NodeId,AppType,Name,Policy) values "
                   "(aNodeId,aAppType,zrf_NET_GET_IP_FILTER_CHAIN_NAME(aAppType,0,aProtocol,aDstPort),0) returning Id "
                   "into C3;");
  // The call matches the sub-chain's protocol: with the column's default (TCP) a UDP sub-chain would
  // never reach its accepted sources.
  DbGenPrintf(gen, "\t\tinsert into NET_IP_FILTER_RULE (NodeId,ChainId,NextChainId,Sequence,Policy,ExpiryTime,"
                   "Protocol) values (aNodeId,C2,C3,0,1,'infinity',aProtocol);");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "IF aTemporary THEN");
  DbGenPrintf(gen, "\tT='infinity';");
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen, "\tT='-infinity';");
  DbGenPrintf(gen, "END IF;");
  // The source is the selective part: with an equality (not IS NOT DISTINCT FROM) the look-up reads
  // the source index instead of every rule of the chain.
  // One statement finds the source's rule and the next sequence number of the chain.
  DbGenPrintf(gen, "IF aSrcIp IS NULL THEN");
  DbGenPrintf(gen, "\tselect (select Id from NET_IP_FILTER_RULE where NodeId=aNodeId and ChainId=C3 and "
                   "Protocol=aProtocol and SrcIpAddr is null and SrcPort=aSrcPort and DstIpAddr is not distinct from "
                   "aDstIp limit 1),(select coalesce(max(Sequence)+1,1) from NET_IP_FILTER_RULE where "
                   "NodeId=aNodeId and ChainId=C3) into R,S;");
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen, "\tselect (select Id from NET_IP_FILTER_RULE where NodeId=aNodeId and ChainId=C3 and "
                   "Protocol=aProtocol and SrcIpAddr=aSrcIp and SrcPort=aSrcPort and DstIpAddr is not distinct from "
                   "aDstIp limit 1),(select coalesce(max(Sequence)+1,1) from NET_IP_FILTER_RULE where "
                   "NodeId=aNodeId and ChainId=C3) into R,S;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "IF R IS NULL THEN");
  DbGenPrintf(gen, "\tinsert into NET_IP_FILTER_RULE (NodeId,ChainId,Sequence,Temporary,ExpiryTime,Policy,Protocol,"
                   "SrcIpAddr,SrcIpPrefixLength,SrcPort,DstIpAddr,DstIpPrefixLength) values "
                   "(aNodeId,C3,S,aTemporary,T,aPolicy,aProtocol,aSrcIp,aSrcPref,aSrcPort,aDstIp,aDstPref) returning "
                   "Id into R;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "RETURN R;");
}

const DbStoredFunc kRuleFuncs[] = {
    {ChainNameBody, "NET_GET_IP_FILTER_CHAIN_NAME", "aAppType int,aPolicy int,aProtocol int,aDstPort int", "text"},
    {GetChainBody, "NET_GET_IP_FILTER_CHAIN",
     "aNodeId int,aType int,aAppType int,aLifeTime int,aProtocol int,aDstPort int", "int"},
    {InsertRuleBody, "NET_INSERT_IP_FILTER_RULE",
     "aNodeId int,aType int,aAppType int,aTemporary bool,aPolicy int,aProtocol int,aSrcIp text,aSrcPref int,"
     "aSrcPort int,aDstIp text,aDstPref int,aDstPort int",
     "int"},
};

// ---- keys and indexes ----
const DbColumn* const kChainNode[] = {&kChainCols[1]};
const DbColumn kInstanceId = Col(DB_COL_INTEGER, "ID", 0, 4, DB_KIND_KEY);
const DbColumn* const kInstanceKey[] = {&kInstanceId};
const DbForeignKey kChainFks[] = {{1, kChainNode, &DB_ITF_INSTANCES, kInstanceKey, 0}};
const DbColumn* const kChainIdNode[] = {&kChainCols[0], &kChainCols[1]};
const DbIndex kChainIndexes[] = {{nullptr, "NET_IP_FILTER_CHAIN_ID_NODE", 2, kChainIdNode, nullptr, 1},
                                 {nullptr, "NET_IP_FILTER_CHAIN_NODE", 1, kChainNode, nullptr, 0}};

const DbColumn* const kRuleNode[] = {&kRuleCols[1]};
const DbColumn* const kRuleChain[] = {&kRuleCols[5], &kRuleCols[1]};
const DbColumn* const kRuleNext[] = {&kRuleCols[6], &kRuleCols[1]};
const DbColumn* const kRuleSeq[] = {&kRuleCols[1], &kRuleCols[5], &kRuleCols[7]};
const DbColumn* const kRuleSrc[] = {&kRuleCols[5], &kRuleCols[10]};
const DbForeignKey kRuleFks[] = {{1, kRuleNode, &DB_ITF_INSTANCES, kInstanceKey, 0},
                                 {2, kRuleChain, &NET_IP_FILTER_CHAIN, kChainIdNode, 0},
                                 {2, kRuleNext, &NET_IP_FILTER_CHAIN, kChainIdNode, 1}};
const DbIndex kRuleIndexes[] = {{nullptr, "NET_IP_FILTER_RULE_P1", 3, kRuleSeq, nullptr, 1},
                                {nullptr, "NET_IP_FILTER_RULE_NODE", 1, kRuleNode, nullptr, 0},
                                {nullptr, "NET_IP_FILTER_RULE_CHAIN", 2, kRuleChain, nullptr, 0},
                                {nullptr, "NET_IP_FILTER_RULE_NEXT", 2, kRuleNext, nullptr, 0},
                                {nullptr, "NET_IP_FILTER_RULE_SRC", 2, kRuleSrc, nullptr, 0}};

}  // namespace

const DbTable NET_IP_FILTER_CHAIN = {"NET_IP_FILTER_CHAIN", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(Chain),
                                     &kChainCols[0], nullptr, &kChainCols[1], nullptr, 0, nullptr,
                                     uint32_t(sizeof kChainCols / sizeof kChainCols[0]), kChainCols, 1, kChainFks, 2,
                                     kChainIndexes, 0, nullptr, {}, 0, nullptr, 1, kChainBefore};

const DbTable NET_IP_FILTER_RULE = {"NET_IP_FILTER_RULE", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(Rule),
                                    &kRuleCols[0], nullptr, &kRuleCols[1], nullptr, 0, nullptr,
                                    uint32_t(sizeof kRuleCols / sizeof kRuleCols[0]), kRuleCols, 3, kRuleFks, 5,
                                    kRuleIndexes, 0, nullptr, {}, 1, kRuleAfter, 1, kRuleBefore,
                                    uint32_t(sizeof kRuleFuncs / sizeof kRuleFuncs[0]), kRuleFuncs};

const DbTable* const* NetDbTables() {
  static const DbTable* const kTables[] = {&NET_INTERFACE,
                                           &NET_INTERFACE_ADDR,
                                           &NET_INTERFACE_ADDR_TYPE,
                                           &NET_INTERFACE_ADDR_ASSIGN,
                                           &NET_INTERFACE_BIND,
                                           &NET_INTERFACE_BIND_SUBS,
                                           &NET_IP_ROUTE,
                                           &NET_ADDR_CONTAINER,
                                           &NET_ADDR_RANGE,
                                           &NET_ADDR_RANGE_BIND,
                                           &NET_ADDR_HEAP,
                                           &NET_ADDR_NODE_ALLOC,
                                           &NET_IP_FILTER_CHAIN,
                                           &NET_IP_FILTER_RULE,
                                           &NET_WEB_PROXY,
                                           &NET_WEB_PROXY_CLIENT,
                                           &NET_WEB_PROXY_RULE,
                                           &NET_STUN_SERVER,
                                           &NET_PTP_PORT,
                                           &NET_NTP_SOURCES,
                                           &DNS_SEARCH,
                                           &DNS_NS,
                                           &DNS_HOSTS,
                                           &NET_IP_PORT_STAT,
                                           &NET_WEB_PROXY_STAT,
                                           &NET_LOCAL_NETWORK,
                                           &NET_INTERFACE_ADDR_ASSIGN_DEFAULT,
                                           &NET_INTERFACE_ADDR_ASSIGN_DEFAULT_USED,
                                           &NET_PUBLIC_ADDR,
                                           &NET_PUBLIC_ADDR_MAPPING,
                                           &NET_PUBLIC_ADDR_DOCKER,
                                           nullptr};
  return kTables;
}
