// The NET DB module entry: descriptor, context, init and exit, the message dispatch, and the IP
// filter's part: loading the engine, following the tables' changes and expiring timed rules.
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/net/net/NetDnsConf.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/net/netdb/NetDbInternal.h"

namespace {

constexpr uint16_t kModuleId = 22;
constexpr int32_t kBindObjectUnknown = 0;  // a bind of any object type
constexpr uint32_t kAllChanges = DBITF_T_EVENT_INSERT | DBITF_T_EVENT_UPDATE | DBITF_T_EVENT_DELETE;

// Only the leading part of the context: NetDbModuleDesc enlarges the allocation by the size the
// platform asks for, and those bytes follow this struct.
struct NetDbModCtx {
  NetDbPlatformOps Platform;
  KER_T_HANDLE IpfSubscriber;  // the journal subscriber of the filter engine, 0 = none
  KER_T_HANDLE ItfSubscriber;  // the sender of the last SUBSCRIBE_REQ, 0 = none
  KER_T_HANDLE WebProxySubscriber;  // the sender of the last WEB_PROXY_SUBSCRIBE_REQ, 0 = none
  KER_T_HANDLE PtpSubscriber;       // the sender of the last PTP_SUBSCRIBE_REQ, 0 = none
  int32_t PortStatPass;             // raised by each port statistics refresh
  KerMessTimer* ExpiryTimer;   // posts IPF_PROCESS_TIMEOUT_IND; null while no rule waits to expire
  NetDbContainers* Containers;  // the address containers this node takes slots from
};

NetDbPlatformOps g_platform;  // set with the descriptor, before the DB interface starts

constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kBool = {nullptr, DB_KIND_VALUE, DB_COL_BOOLEAN, 4, 0, 0};
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 128, 0, 0};

// The single-column results of explicit statements.
struct IntRec {
  int32_t Value;
};
const DbColumn kValueCol = {DB_COL_INTEGER, "VALUE", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1};
// Describes the shape of a result with a single integer named Value. Statements read through it
// must therefore alias their result as Value.
const DbTable kIntShape = {"NET_DB_INT_RESULT", DB_TABLE_F_SHAPE, 0, 0, sizeof(IntRec), nullptr, nullptr, nullptr,
                           nullptr, 0, nullptr, 1, &kValueCol, 0, nullptr, 0, nullptr, 0, nullptr, {}};

const DbCursorParam kNodeParams[] = {kInt};
const DbCursor kByNodeChains = {"NET_IP_FILTER_CHAIN_Q1", &NET_IP_FILTER_CHAIN, nullptr, nullptr, 0, 1, kNodeParams, {}};
const DbCursor kByNodeRules = {"NET_IP_FILTER_RULE_NODE", &NET_IP_FILTER_RULE, nullptr, nullptr, 0, 1, kNodeParams, {}};
const DbCursor kIntByNode = {"NET_DB_INT_BY_NODE", &kIntShape, nullptr, nullptr, 0, 1, kNodeParams, {}};
// Goes entry by entry with $1 to $12 in NetDbIpfBlockSip. A change to the stored function's
// arguments has to be made in both places and in the count of 12 below.
const DbCursorParam kInsertParams[] = {kInt, kInt, kInt, kBool, kInt, kInt, kText, kInt, kInt, kText, kInt, kInt};
const DbCursor kInsertRule = {"NET_INSERT_IP_FILTER_RULE", &kIntShape, nullptr, nullptr, 0, 12, kInsertParams, {}};
const DbCursorParam kIdParams[] = {kInt, kInt};
const DbCursor kRuleById = {"NET_IP_FILTER_RULE_ID", &NET_IP_FILTER_RULE, nullptr, nullptr, 0, 2, kIdParams, {}};
const DbCursor kChainById = {"NET_IP_FILTER_CHAIN_ID", &NET_IP_FILTER_CHAIN, nullptr, nullptr, 0, 2, kIdParams, {}};

NetDbModCtx* CtxOf(void* ctx) {
  return static_cast<NetDbModCtx*>(ctx);
}

// strncat adds its own terminator after at most size - 1 characters, so the result is always
// closed: with size 4, "abcdef" becomes "abc". A null text gives an empty string. The size must be
// at least 1.
void CopyText(char* out, size_t size, const char* text) {
  out[0] = 0;
  if (text) strncat(out, text, size - 1);
}

// Copies the name into the fixed buffer of the engine's struct, so the result does not depend on
// how long the database row lives.
NET_S_IP_FILTER_CHAIN EngineChain(const NET_IP_FILTER_CHAIN_S& r) {
  NET_S_IP_FILTER_CHAIN c{};
  c.Id = r.Id;
  c.NodeId = r.NodeId;
  c.Type = r.Type;
  c.AppType = r.AppType;
  CopyText(c.Name, sizeof c.Name, r.Name);
  c.Policy = r.Policy;
  c.Enable = r.Enable;
  c.Temporary = r.Temporary;
  c.Lifetime = r.Lifetime;
  return c;
}

// The counterpart of EngineChain for rules. An address that is null in the row reaches the engine
// as an empty string.
NET_S_IP_FILTER_RULE EngineRule(const NET_IP_FILTER_RULE_S& r) {
  NET_S_IP_FILTER_RULE e{};
  e.Id = r.Id;
  e.NodeId = r.NodeId;
  e.Enable = r.Enable;
  e.Temporary = r.Temporary;
  e.ExpiryTime = r.ExpiryTime;
  e.ChainId = r.ChainId;
  e.NextChainId = r.NextChainId;
  e.Sequence = r.Sequence;
  e.Policy = r.Policy;
  e.Protocol = r.Protocol;
  CopyText(e.SrcIpAddr, sizeof e.SrcIpAddr, r.SrcIpAddr);
  e.SrcIpPrefixLength = r.SrcIpPrefixLength;
  e.SrcPort = r.SrcPort;
  CopyText(e.DstIpAddr, sizeof e.DstIpAddr, r.DstIpAddr);
  e.DstIpPrefixLength = r.DstIpPrefixLength;
  e.DstPort = r.DstPort;
  return e;
}

// May be called when there is no timer. Clearing the pointer matters, because TimerArm decides by
// it whether to create a new timer or restart the old one.
void TimerDestroy(NetDbModCtx* c) {
  if (!c->ExpiryTimer) return;
  KerMessTimerStop(c->ExpiryTimer);
  KerMessTimerDestroy(c->ExpiryTimer);
  c->ExpiryTimer = nullptr;
}

void TimerArm(NetDbModCtx* c, int32_t seconds) {
  // Raises anything below one second to one second, so the period can never be 0.
  uint32_t ms = uint32_t(seconds < 1 ? 1 : seconds) * 1000u;
  if (c->ExpiryTimer) {
    // An armed timer is stopped and started again with the new period, so there is at most one per
    // context. Its message was set up when it was created.
    KerMessTimerStop(c->ExpiryTimer);
  } else {
    KerMessTimerSpec spec{};
    spec.Flags = KER_MESS_TIMER_POST;
    // The message is addressed to the module's own process, so expiry is handled in Handler like
    // other messages and not in a timer callback.
    spec.Owner = ApiDbItfModuleProcess();
    spec.Message = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_IPF_PROCESS_TIMEOUT_IND, 0);
    c->ExpiryTimer = KerMessTimerCreate(&spec);
    // The pointer stays null on failure, so the next call of IpfExpire tries to create the timer
    // again.
    if (!c->ExpiryTimer) return;
  }
  // The timer is periodic and goes on posting until IpfExpire restarts or destroys it.
  KerMessTimerStartPeriod(c->ExpiryTimer, ms);
}

// Deletes this node's expired rules and arms the timer for the next expiry. The seconds are read in
// the same statement, from the rules as they were before the delete: when one was due the timer
// goes, and the delete's own rule indications run this again. A rule due in less than half a second
// still gets its timer (one second): rounded to 0 it would otherwise wait for the next change.
void IpfExpire(DbItf* itf, NetDbModCtx* c) {
  // With the next expiry 90.4 seconds away the result is 90, with 0.3 it is 1. Rules with an
  // infinite expiry are filtered out; if no others remain, the minimum is null and the case yields
  // -1. A rule already due makes s zero or negative, which also gives -1.
  auto* r = static_cast<IntRec*>(ApiDbItfGetSql(
      itf,
      "with gone as (delete from NET_IP_FILTER_RULE where NodeId=$1 and ExpiryTime<=localtimestamp returning Id), "
      "next as (select extract(epoch from (min(ExpiryTime) filter (where isfinite(ExpiryTime))"
      "-localtimestamp)) as s from NET_IP_FILTER_RULE where NodeId=$1) "
      "select case when s>0 and s<2147483647 then greatest(round(s),1)::integer else -1 end as Value from next",
      &kIntByNode, 1, ApiDbItfNodeId(itf)));
  int32_t seconds = r ? r->Value : -1;
  if (seconds >= 0)
    TimerArm(c, seconds);
  else
    TimerDestroy(c);
}

void IpfLoad(DbItf* itf, NetDbModCtx* c, KerMess* m) {
  // Subscribed before the tables are read, so a change made during the load arrives as an
  // indication afterwards instead of being missed.
  ApiDbItfSubscribe(itf, &NET_IP_FILTER_CHAIN, kAllChanges, NET_MESS_IPF_SUBSCRIBE_CHAIN_IND, nullptr);
  ApiDbItfSubscribe(itf, &NET_IP_FILTER_RULE, kAllChanges, NET_MESS_IPF_SUBSCRIBE_RULE_IND, nullptr);
  NetPvdState* s = NetPvdStateGet();
  c->IpfSubscriber = m->SrcHandle;
  if (s) NetIpfSetSubscriber(s, m->SrcHandle);
  int32_t node = ApiDbItfNodeId(itf);
  // Temporary rules do not outlast a new subscription of the engine. Both this and the expiry run
  // before the rules are read, so neither kind is loaded.
  ApiDbItfCommand(itf, "delete from NET_IP_FILTER_RULE where NodeId=$1 and Temporary", &kIntByNode, 1, node);
  IpfExpire(itf, c);
  // The clean-up of the tables is done even without an engine state; only the loading is skipped.
  if (!s) return;
  // Rows are copied out first, so both iterations are finished before the engine is touched.
  std::vector<NET_S_IP_FILTER_CHAIN> chains;
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, "select * from NET_IP_FILTER_CHAIN where NodeId=$1 order by Id",
                                          &kByNodeChains, 1, node);
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it))
    chains.push_back(EngineChain(*static_cast<NET_IP_FILTER_CHAIN_S*>(row)));
  std::vector<NET_S_IP_FILTER_RULE> rules;
  // Sorted by sequence within a chain, with Id deciding between equal sequences, so the engine
  // receives the rules of a chain in that order.
  it = ApiDbItfIteratorSql(itf, 0, "select * from NET_IP_FILTER_RULE where NodeId=$1 order by ChainId,Sequence,Id",
                           &kByNodeRules, 1, node);
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it))
    rules.push_back(EngineRule(*static_cast<NET_IP_FILTER_RULE_S*>(row)));
  // Each chain is set before its own rules. A rule whose chain is not among those read for this
  // node is not handed over.
  for (const NET_S_IP_FILTER_CHAIN& chain : chains) {
    NetIpfChainSet(s, chain.Id, &chain);
    for (const NET_S_IP_FILTER_RULE& rule : rules)
      if (rule.ChainId == chain.Id) NetIpfRuleSet(s, rule.Id, &rule);
  }
  // Flushed once at the end, after the whole set is in place, instead of after each chain.
  NetIpfJournalFlush(s);
}

// A chain or rule change: expiry first, then each changed row (or its absence) to the engine.
void IpfChanged(DbItf* itf, NetDbModCtx* c, KerMess* m, bool chains) {
  IpfExpire(itf, c);
  NetPvdState* s = NetPvdStateGet();
  if (!s) return;
  int32_t node = ApiDbItfNodeId(itf);
  // One indication can carry several keys.
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie; ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
    int32_t id = static_cast<const DBITF_S_EVENT_KEY*>(ie)->PrimaryKey;
    if (chains) {
      // The message supplies only the key and the row is read afresh, so a late indication still
      // delivers the current state. A deleted row and one of another node both come back as null.
      auto* row = static_cast<NET_IP_FILTER_CHAIN_S*>(ApiDbItfGetSql(
          itf, "select * from NET_IP_FILTER_CHAIN where Id=$1 and NodeId=$2", &kChainById, 2, id, node));
      NET_S_IP_FILTER_CHAIN e = row ? EngineChain(*row) : NET_S_IP_FILTER_CHAIN{};
      // Null tells the engine that the chain is gone; the empty struct above only gives the
      // variable a value and is not passed.
      NetIpfChainSet(s, id, row ? &e : nullptr);
    } else {
      auto* row = static_cast<NET_IP_FILTER_RULE_S*>(ApiDbItfGetSql(
          itf, "select * from NET_IP_FILTER_RULE where Id=$1 and NodeId=$2", &kRuleById, 2, id, node));
      NET_S_IP_FILTER_RULE e = row ? EngineRule(*row) : NET_S_IP_FILTER_RULE{};
      NetIpfRuleSet(s, id, row ? &e : nullptr);
    }
  }
  NetIpfJournalFlush(s);
}

void Init(DbItf* itf, void* context) {
  auto* c = CtxOf(context);
  *c = NetDbModCtx{};
  // A copy, so the hooks used by this context do not change if NetDbModuleDesc is called again.
  c->Platform = g_platform;
  c->Containers = NetDbContainersCreate();
  // The tables exist once the start-up's schema pass ran; a DBItf without them (tests of other
  // modules) syncs nothing.
  bool tables = ApiDbItfTableExists(itf, &NET_INTERFACE) == DBITF_E_RESULT_OK;
  if (tables) {
    NetDbItfSync(itf);
    NetDbBindSubscribeGroup(itf, KER_MESS_GROUP_NET, kBindObjectUnknown, NET_MESS_ITF_RELOAD_ADDR_IND);
    NetDbPublicCacheLoad(itf);
    NetDbDnsReload(itf, NET_DNS_RESOLV_CONF, NET_DNS_HOSTS);
  }
  // The platform starts after the containers exist and, where there are tables, after the first
  // synchronisation.
  if (c->Platform.Init) c->Platform.Init(c);
  // The pass number is raised before the call, so the first refresh runs as pass 1. It follows the
  // platform's Init because it is given the platform's hooks.
  if (tables) NetDbPortStatRefresh(itf, c->Platform, c, ++c->PortStatPass);
}

void Exit(void* context) {
  auto* c = CtxOf(context);
  // Called first, while the timer and the containers are still there.
  if (c->Platform.Exit) c->Platform.Exit(c);
  TimerDestroy(c);
  NetPvdPublicCacheClear(NetPvdPublicCacheGet());
  NetDbContainersDestroy(c->Containers);
  c->Containers = nullptr;
}

void Handler(DbItf* itf, void* context) {
  auto* c = CtxOf(context);
  KerMess* m = ApiDbItfCurrentMess();
  if (!m) return;
  // Messages of other groups skip the switch but still reach the platform hook at the end.
  if (m->Group == KER_MESS_GROUP_NET) {
    switch (m->Id) {
      case NET_MESS_SUBSCRIBE_REQ:
        // A later request replaces the earlier subscriber; only one is remembered.
        c->ItfSubscriber = m->SrcHandle;
        // These three subscriptions report back to this handler, where their indications all end
        // in NetDbBindFanOut.
        ApiDbItfSubscribe(itf, &NET_INTERFACE_ADDR, kAllChanges, NET_MESS_ITF_SUBSCRIBE_ADDR_IND, nullptr);
        ApiDbItfSubscribe(itf, &NET_INTERFACE_ADDR_ASSIGN, kAllChanges, NET_MESS_ITF_SUBSCRIBE_ASSIGN_IND, nullptr);
        ApiDbItfSubscribe(itf, &NET_INTERFACE_BIND, kAllChanges, NET_MESS_ITF_SUBSCRIBE_BIND_IND, nullptr);
        NetDbStunSubscribe(itf, c->ItfSubscriber);
        break;
      case NET_MESS_ITF_GET_PUBLIC_MAPPING_REQ:
        NetDbGetPublicMapping(itf, m);
        break;
      case NET_MESS_ITF_SUBSCRIBE_STUN_SERVER_IND:
        NetDbStunChanged(itf, c->ItfSubscriber, m);
        break;
      case NET_MESS_ITF_UPDATE_IP_PORT_STAT_REQ:
        // Runs with or without a sender to answer. The confirmation goes out only after the
        // refresh call has returned.
        NetDbPortStatRefresh(itf, c->Platform, c, ++c->PortStatPass);
        if (m->SrcHandle > 0) {
          KerMess* conf = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ITF_UPDATE_IP_PORT_STAT_CONF, 0);
          KerMessSendFrom(conf, m->SrcHandle, ApiDbItfModuleProcess());
        }
        break;
      case NET_MESS_WEB_PROXY_SUBSCRIBE_REQ:
        c->WebProxySubscriber = m->SrcHandle;
        NetDbWebProxySubscribe(itf, c->WebProxySubscriber);
        break;
      case NET_MESS_WEB_PROXY_SET_STATUS_REQ:
        NetDbWebProxySetStatus(itf, m);
        break;
      case NET_MESS_WEB_PROXY_SUBSCRIBE_IND:
      case NET_MESS_WEB_PROXY_BIND_SUBSCRIBE_IND:
      case NET_MESS_WEB_PROXY_RULE_SUBSCRIBE_IND:
      case NET_MESS_WEB_PROXY_CLIENT_SUBSCRIBE_IND:
        NetDbWebProxyChanged(itf, c->WebProxySubscriber, m);
        break;
      case NET_MESS_DB_CACHE_SUBSCRIBE_PUBLIC_ADDR_IND:
      case NET_MESS_DB_CACHE_SUBSCRIBE_PUBLIC_ADDR_MAPPING_IND:
        NetDbPublicCacheChanged(itf, m);
        break;
      case NET_MESS_PTP_SUBSCRIBE_REQ:
        c->PtpSubscriber = m->SrcHandle;
        NetDbPtpSubscribe(itf, c->PtpSubscriber);
        break;
      case NET_MESS_PTP_PORT_SUBSCRIBE_IND:
      case NET_MESS_PTP_BIND_SUBSCRIBE_IND:
        NetDbPtpChanged(itf, c->PtpSubscriber, m);
        break;
      case NET_MESS_ITF_SUBSCRIBE_ADDR_IND:
      case NET_MESS_ITF_SUBSCRIBE_ASSIGN_IND:
      case NET_MESS_ITF_SUBSCRIBE_BIND_IND:
        NetDbBindFanOut(itf, m);
        break;
      case NET_MESS_ITF_RELOAD_ADDR_REQ:
        NetDbItfSync(itf);
        break;
      case NET_MESS_ADDR_CONTAINER_ALLOC_REQ:
        NetDbAddrAlloc(itf, c->Containers, m);
        break;
      case NET_MESS_ADDR_CONTAINER_FREE_REQ:
        NetDbAddrFree(itf, c->Containers, m);
        break;
      case NET_MESS_ADDR_CONTAINER_RANGE_SUBSCRIBE_IND:
        NetDbAddrRangeChanged(itf, c->Containers, m);
        break;
      case NET_MESS_IPF_SUBSCRIBE_REQ:
        // Without a sender there is no one to register as the journal's subscriber, so nothing is
        // loaded.
        if (m->SrcHandle > 0) IpfLoad(itf, c, m);
        break;
      case NET_MESS_IPF_SUBSCRIBE_CHAIN_IND:
        IpfChanged(itf, c, m, true);
        break;
      case NET_MESS_IPF_SUBSCRIBE_RULE_IND:
        IpfChanged(itf, c, m, false);
        break;
      case NET_MESS_IPF_PROCESS_TIMEOUT_IND:
        IpfExpire(itf, c);
        break;
      default:
        break;  // only the platform hook
    }
  }
  // The platform sees handled messages too, after the module has done its own part.
  if (c->Platform.Message) c->Platform.Message(c, m);
}

// Not const, because NetDbModuleDesc fills in the context size and the user data at run time.
DbModDesc g_desc{kModuleId, "Net", Handler, sizeof(NetDbModCtx), Init, Exit, nullptr, 0, 0};

}  // namespace

const DbModDesc* NetDbModuleDesc(const NetDbPlatformOps* ops) {
  // Null gives a set of empty hooks. Descriptor and hooks are single static objects, so a second
  // call overwrites what the first returned.
  g_platform = ops ? *ops : NetDbPlatformOps{};
  uint32_t extra = g_platform.ContextSize ? g_platform.ContextSize() : 0;
  g_desc.CtxSize = uint32_t(sizeof(NetDbModCtx)) + extra;
  g_desc.UserData = &g_platform;
  g_desc.UserDataSize = sizeof g_platform;
  return &g_desc;
}

int32_t NetDbIpfBlockSip(DbItf* itf, int32_t protocol, int32_t dstPort, const NET_S_IP_ADDR* source) {
  char text[NET_ADDR_TEXT_SIZE] = "";
  // Stays 0 without a source or with an unknown IP version. The address is then passed as null, so
  // the rule names no source.
  int32_t prefix = 0;
  // A full-length prefix, 32 or 128 bits, makes the rule match exactly one host.
  if (source && source->Version == NET_E_IP_VERSION_VERSION_4) prefix = 32;
  if (source && source->Version == NET_E_IP_VERSION_VERSION_6) prefix = 128;
  if (prefix) NetAddrToText(source, text, sizeof text);
  // Prepared: a source under attack is blocked call after call, and the server then parses and plans
  // the call once per connection instead of every time.
  auto* r = static_cast<IntRec*>(ApiDbItfGetSqlPrepared(
      itf, "select zrf_NET_INSERT_IP_FILTER_RULE($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12) as Value", &kInsertRule, 12,
      ApiDbItfNodeId(itf), int32_t(NET_E_IP_FILTER_TYPE_INCOMING), int32_t(NET_IPF_APP_TYPE_SIP), int32_t(1),
      int32_t(NET_E_IP_FILTER_POLICY_DROP), protocol, prefix ? text : nullptr, prefix, int32_t(0),
      static_cast<const char*>(nullptr), int32_t(0), dstPort));
  // -1 stands for a call that returned no row.
  return r ? r->Value : -1;
}

int32_t NetDbIpfRuleDelete(DbItf* itf, int32_t ruleId) {
  // Only the table is changed here. A subscribed engine learns of it through the rule indication,
  // where IpfChanged finds no row and passes null.
  return ApiDbItfDeleteKey(itf, &NET_IP_FILTER_RULE, uint64_t(ruleId));
}
