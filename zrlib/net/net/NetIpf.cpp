// The IP filter engine: chains, rules, bindings, verdicts, re-checks and the journal.
#include "zrlib/net/net/NetIpf.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "zrlib/net/net/NetPvdState.h"

namespace {

// The stream framework's control ids, from their one definition.
enum NetIpfStrmIds : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) NET_IPF_##GROUP##_##NAME = number,
#include "zrlib/bus/strm/types.def"
};

using Exclusive = std::unique_lock<NetIpfLock>;
using Shared = std::shared_lock<NetIpfLock>;

constexpr int32_t kReturn = NET_E_IP_FILTER_POLICY_RETURN;
constexpr int32_t kCall = NET_E_IP_FILTER_POLICY_CALL;
constexpr int32_t kAccept = NET_E_IP_FILTER_POLICY_ACCEPT;
constexpr int32_t kDrop = NET_E_IP_FILTER_POLICY_DROP;
constexpr int32_t kReject = NET_E_IP_FILTER_POLICY_REJECT;

int Cmp(int64_t a, int64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// ---- tree keys ----

const void* ChainKey(const void* item) {
  return &static_cast<const NetIpfChain*>(item)->Id;
}
const void* RuleKey(const void* item) {
  return &static_cast<const NetIpfRule*>(item)->Id;
}
const void* RuleSequenceKey(const void* item) {
  return &static_cast<const NetIpfRule*>(item)->Sequence;
}
int IntCompare(const void* a, const void* b) {
  return Cmp(*static_cast<const int32_t*>(a), *static_cast<const int32_t*>(b));
}
const void* BindingKey(const void* item) {
  return &static_cast<const NetIpfBinding*>(item)->Key;
}
// Listeners: protocol, local port, local address.
int ListenerCompare(const void* a, const void* b) {
  auto* x = static_cast<const NetIpfBindingKey*>(a);
  auto* y = static_cast<const NetIpfBindingKey*>(b);
  if (int r = Cmp(x->Protocol, y->Protocol)) return r;
  if (int r = Cmp(x->Port, y->Port)) return r;
  return NetAddrCompare(&x->Addr, &y->Addr);
}
// Connected bindings: protocol, peer address, peer port.
int ConnectedCompare(const void* a, const void* b) {
  auto* x = static_cast<const NetIpfBindingKey*>(a);
  auto* y = static_cast<const NetIpfBindingKey*>(b);
  if (int r = Cmp(x->Protocol, y->Protocol)) return r;
  if (int r = NetAddrCompare(&x->Addr, &y->Addr)) return r;
  return Cmp(x->Port, y->Port);
}

// ---- matching ----

bool AddrFits(const NetIpfSide& side, const NET_S_IP_ADDR* addr) {
  return side.PrefixLength == 0 || NetAddrComparePrefix(addr, &side.Addr, uint32_t(side.PrefixLength)) == 0;
}
bool SideMatches(const NetIpfSide& side, int32_t protocol, uint32_t port, const NET_S_IP_ADDR* addr) {
  return (side.Port == 0 || uint32_t(side.Port) == port) &&
         (side.Protocol == NET_IP_PROTOCOL_ANY || side.Protocol == protocol) && AddrFits(side, addr);
}

// The verdict of a chain: TCP style with local given (both sides), UDP style with local null (the
// peer side only).
int32_t Evaluate(const NetIpfChain* chain, int32_t protocol, const NET_S_TCPUDP_ADDR* local,
                 const NET_S_TCPUDP_ADDR* peer, int depth) {
  if (depth >= NET_IPF_MAX_DEPTH) {
    KerLogText(
        1, local ? "NET IP filter match TCP child cycling\n" : "NET IP filter match UDP sender cycling\n");
    return kDrop;
  }
  if (!chain->Enable) return chain->DefaultPolicy;
  for (const NetIpfMatch& rule : chain->Matches) {
    if (local && !SideMatches(rule.Dst, protocol, local->Port, &local->Ip)) continue;
    if (!SideMatches(rule.Src, protocol, peer->Port, &peer->Ip)) continue;
    if (rule.Policy != kCall) return rule.Policy;
    if (!rule.Target) continue;
    int32_t verdict = Evaluate(rule.Target, protocol, local, peer, depth + 1);
    if (verdict != kReturn) return verdict;
  }
  return chain->DefaultPolicy;
}

// Whether a rule's local side can concern a binding. A binding on the any address receives on
// every local address, so every destination prefix concerns it.
bool LocalSideFits(const NetIpfSide& dst, const NetIpfBinding* b) {
  if (dst.Port != 0 && uint32_t(dst.Port) != b->Local.Port) return false;
  if (dst.Protocol != NET_IP_PROTOCOL_ANY && dst.Protocol != b->Protocol) return false;
  return dst.PrefixLength == 0 || b->Local.Ip.Version == 0 || NetAddrIsAny(&b->Local.Ip) ||
         AddrFits(dst, &b->Local.Ip);
}

// Rebuilds the array verdicts walk; called under the exclusive lock after every change of a chain's
// rules, before anything evaluates the chain again.
void Rebuild(NetIpfChain* chain) {
  chain->Matches.clear();
  chain->Matches.reserve(chain->Rules.count);
  for (KerAvlNode* n = KerAvlFirst(&chain->Rules); n; n = KerAvlNext(n)) {
    auto* rule = static_cast<const NetIpfRule*>(n->item);
    chain->Matches.push_back(NetIpfMatch{rule->Src, rule->Dst, rule->Policy, rule->Target});
  }
}

// ---- journal ----

void JournalAdd(NetIpf* ipf, int32_t id, const void* entry, uint32_t length) {
  if (!ipf->Subscriber) return;  // nobody reads it; a subscription loads the whole filter again
  if (!ipf->Journal) ipf->Journal = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_IPF_SUBSCRIBE_JOURNAL_IND, 0);
  KerMessAddIe(&ipf->Journal, entry, id, length);
}

void JournalChain(NetIpf* ipf, const NetIpfChain* chain, int32_t id) {
  NET_S_IPF_CHAIN entry{};
  memcpy(entry.Name, chain->Name, sizeof entry.Name);
  entry.Type = chain->Type;
  entry.DefaultPolicy = chain->DefaultPolicy;
  JournalAdd(ipf, id, &entry, sizeof entry);
}

void JournalRule(NetIpf* ipf, const NetIpfRule* rule, bool update) {
  if (rule->Policy == kCall && (!rule->Target || !rule->Target->Defined)) return;
  NET_S_IPF_RULE entry{};
  memcpy(entry.ChainName, rule->Chain->Name, sizeof entry.ChainName);
  if (rule->Policy == kCall) memcpy(entry.JumpName, rule->Target->Name, sizeof entry.JumpName);
  entry.Sequence = rule->Sequence;
  entry.Policy = rule->Policy;
  entry.Protocol = rule->Dst.Protocol;
  entry.SrcIpAddr = rule->Src.Addr;
  entry.SrcIpPrefixLength = rule->Src.PrefixLength;
  entry.SrcPort = rule->Src.Port;
  entry.DstIpAddr = rule->Dst.Addr;
  entry.DstIpPrefixLength = rule->Dst.PrefixLength;
  entry.DstPort = rule->Dst.Port;
  JournalAdd(ipf, update ? NET_IE_IPF_RULE_UPDATE : NET_IE_IPF_RULE_DELETE, &entry, sizeof entry);
}

// ---- chains ----

NetIpfChain* ChainFind(NetIpf* ipf, int32_t id) {
  return static_cast<NetIpfChain*>(KerAvlFind(&ipf->Chains, &id));
}

// A chain known by id; a new one is a placeholder (not defined, disabled, default RETURN).
NetIpfChain* ChainObtain(NetIpf* ipf, int32_t id) {
  if (NetIpfChain* chain = ChainFind(ipf, id)) return chain;
  auto* chain = new NetIpfChain();
  KerAvlNodeInit(&chain->registryNode, chain);
  KerAvlInit(&chain->Rules, RuleSequenceKey, IntCompare, 0);
  KerListInit(&chain->Callers);
  chain->Id = id;
  chain->RefCount = 1;  // the registry's
  chain->DefaultPolicy = kReturn;
  snprintf(chain->Name, sizeof chain->Name, "%d", id);
  KerAvlInsert(&ipf->Chains, &chain->registryNode);
  return chain;
}

void ChainRelease(NetPvdState* s, NetIpfChain* chain) {
  NetIpf* ipf = &s->Ipf;
  if (--chain->RefCount > 0) return;
  KerAvlRemove(&chain->registryNode);
  if (ipf->Incoming == chain) ipf->Incoming = nullptr;
  // Nothing refers to it any more: every rule in it and every rule calling it held a reference.
  JournalChain(ipf, chain, NET_IE_IPF_CHAIN_DELETE);
  delete chain;
}

// ---- bindings ----

void BindingSetChain(NetPvdState* s, NetIpfBinding* b, NetIpfChain* chain) {
  if (chain) ++chain->RefCount;
  if (b->Chain) ChainRelease(s, b->Chain);
  b->Chain = chain;
  b->FallbackVerdict = chain ? chain->DefaultPolicy : kAccept;
}

// The chain a binding's verdicts start from: the target of the one incoming rule that concerns
// its local side when that rule is a CALL, else the incoming chain itself.
void Attach(NetPvdState* s, NetIpfBinding* b) {
  NetIpfChain* incoming = s->Ipf.Incoming;
  NetIpfChain* chain = incoming;
  if (incoming) {
    int fits = 0;
    const NetIpfRule* last = nullptr;
    for (KerAvlNode* n = KerAvlFirst(&incoming->Rules); n; n = KerAvlNext(n)) {
      auto* rule = static_cast<const NetIpfRule*>(n->item);
      if (!LocalSideFits(rule->Dst, b)) continue;
      ++fits;
      last = rule;
    }
    if (fits == 1 && last->Policy == kCall && last->Target) chain = last->Target;
  }
  if (chain != b->Chain)
    BindingSetChain(s, b, chain);
  else if (chain)
    b->FallbackVerdict = chain->DefaultPolicy;
}

void Enqueue(NetIpf* ipf, NetIpfBinding* b) {
  if (!b->queueNode.list) KerListPushBack(&ipf->Queue, &b->queueNode);
}

// Queues the bindings whose attachment a rule's local side can change. Wildcards count: a rule
// with any protocol or any port concerns every binding it fits.
void QueueFor(NetIpf* ipf, const NetIpfSide& dst) {
  for (KerAvlTree* tree : {&ipf->Listeners, &ipf->Connected})
    for (KerAvlNode* n = KerAvlFirst(tree); n; n = KerAvlNext(n)) {
      auto* b = static_cast<NetIpfBinding*>(n->item);
      if (LocalSideFits(dst, b)) Enqueue(ipf, b);
    }
}

void QueueAll(NetIpf* ipf) {
  for (KerAvlTree* tree : {&ipf->Listeners, &ipf->Connected})
    for (KerAvlNode* n = KerAvlFirst(tree); n; n = KerAvlNext(n))
      Enqueue(ipf, static_cast<NetIpfBinding*>(n->item));
}

void ProcessQueue(NetPvdState* s) {
  while (auto* b = static_cast<NetIpfBinding*>(KerListPopFront(&s->Ipf.Queue))) Attach(s, b);
}

void SendClose(const NetIpfBinding* b) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, NET_IPF_CDRI3_PVD_CTRL_ITERNAL_CLOSE_REQ, 0);
  if (!m) return;
  m->TraceId = int16_t(b->TraceId);
  KerMessSendFrom(m, b->Owner, b->Owner);
}

// Evaluates again, on the incoming chain, every connection whose peer a rule's source side covers,
// and asks the owners of those no longer accepted to close them.
void Recheck(NetPvdState* s, const NetIpfSide& src) {
  NetIpf* ipf = &s->Ipf;
  if (!ipf->Incoming) return;
  KerAvlNode* n = KerAvlFirst(&ipf->Connected);
  if (src.Protocol != NET_IP_PROTOCOL_ANY) {
    NetIpfBindingKey from{};
    from.Protocol = src.Protocol;
    n = KerAvlLowerBound(&ipf->Connected, &from);
  }
  for (; n; n = KerAvlNext(n)) {
    auto* b = static_cast<const NetIpfBinding*>(n->item);
    if (src.Protocol != NET_IP_PROTOCOL_ANY && b->Protocol != src.Protocol) break;
    if (!AddrFits(src, &b->Peer.Ip) || (src.Port != 0 && uint32_t(src.Port) != b->Peer.Port)) continue;
    // A datagram socket is judged as its datagrams are: on the sender side only.
    const NET_S_TCPUDP_ADDR* local = b->Protocol == NET_IP_PROTOCOL_UDP ? nullptr : &b->Local;
    if (Evaluate(ipf->Incoming, b->Protocol, local, &b->Peer, 0) != kAccept) SendClose(b);
  }
}

// ---- rules ----

NetIpfRule* RuleFind(NetIpf* ipf, int32_t id) {
  return static_cast<NetIpfRule*>(KerAvlFind(&ipf->Rules, &id));
}

void DropTarget(NetPvdState* s, NetIpfRule* rule) {
  if (!rule->Target) return;
  KerListRemove(&rule->targetNode);
  NetIpfChain* target = rule->Target;
  rule->Target = nullptr;
  ChainRelease(s, target);
}

void RuleDelete(NetPvdState* s, NetIpfRule* rule) {
  NetIpf* ipf = &s->Ipf;
  QueueFor(ipf, rule->Dst);
  KerAvlRemove(&rule->registryNode);
  KerAvlRemove(&rule->chainNode);
  KerListRemove(&rule->targetNode);
  Rebuild(rule->Chain);
  if (rule->Policy == kAccept) Recheck(s, rule->Src);
  JournalRule(ipf, rule, false);
  NetIpfChain* target = rule->Target;
  NetIpfChain* chain = rule->Chain;
  delete rule;
  if (target) ChainRelease(s, target);
  ChainRelease(s, chain);
}

bool SameSide(const NetIpfSide& a, const NetIpfSide& b) {
  return a.Protocol == b.Protocol && a.Port == b.Port && a.PrefixLength == b.PrefixLength &&
         NetAddrCompare(&a.Addr, &b.Addr) == 0;
}

bool ParseAddr(const char* text, NET_S_IP_ADDR* out) {
  memset(out, 0, sizeof *out);
  if (!text || !text[0]) return true;  // a missing address: version 0
  return NetAddrFromText(out, text, int32_t(strnlen(text, 128))) == 1;
}

// Applies a row to a rule that is in the rule tree; false when an address text does not parse
// (nothing changed then).
bool RuleApply(NetPvdState* s, NetIpfRule* rule, NetIpfChain* chain, const NET_S_IP_FILTER_RULE* row) {
  NetIpf* ipf = &s->Ipf;
  NetIpfSide src{row->Protocol, row->SrcPort, row->SrcIpPrefixLength, {}};
  NetIpfSide dst{row->Protocol, row->DstPort, row->DstIpPrefixLength, {}};
  if (!ParseAddr(row->SrcIpAddr, &src.Addr) || !ParseAddr(row->DstIpAddr, &dst.Addr)) return false;

  // Which chain a binding starts from depends on the local sides, policies and targets of the
  // incoming rules: the bindings the rule concerned before and after are attached again.
  bool existed = rule->chainNode.tree != nullptr;
  if (existed) QueueFor(ipf, rule->Dst);
  KerAvlRemove(&rule->chainNode);
  if (chain != rule->Chain) {
    ++chain->RefCount;
    NetIpfChain* old = rule->Chain;
    rule->Chain = chain;
    Rebuild(old);
    ChainRelease(s, old);
  }
  rule->Sequence = row->Sequence;
  KerAvlInsert(&chain->Rules, &rule->chainNode);
  // A rule that now refuses re-checks the connections it covers: when its peer side changed, and
  // also when only its policy turned to DROP or REJECT.
  bool refuses = row->Policy == kDrop || row->Policy == kReject;
  bool recheck = refuses && (!SameSide(src, rule->Src) || rule->Policy != row->Policy);
  rule->Policy = row->Policy;
  rule->Src = src;
  rule->Dst = dst;
  DropTarget(s, rule);
  if (rule->Policy == kCall) {
    NetIpfChain* target = ChainObtain(ipf, row->NextChainId);
    ++target->RefCount;
    rule->Target = target;
    KerListPushBack(&target->Callers, &rule->targetNode);
  }
  Rebuild(rule->Chain);
  QueueFor(ipf, rule->Dst);
  if (recheck) Recheck(s, rule->Src);
  JournalRule(ipf, rule, rule->Chain->Enable != 0);
  return true;
}

}  // namespace

// Each thread keeps the slot it was given first, so a shared lock and its unlock meet.
unsigned NetIpfLock::ReaderSlot() {
  static std::atomic<unsigned> next{0};
  thread_local unsigned slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

// ---- public operations ----

void NetIpfInit(NetIpf* ipf) {
  ipf->Subscriber = 0;
  ipf->Journal = nullptr;
  KerAvlInit(&ipf->Chains, ChainKey, IntCompare, 1);
  KerAvlInit(&ipf->Rules, RuleKey, IntCompare, 1);
  KerAvlInit(&ipf->Listeners, BindingKey, ListenerCompare, 0);
  KerAvlInit(&ipf->Connected, BindingKey, ConnectedCompare, 0);
  KerListInit(&ipf->Queue);
  ipf->Incoming = nullptr;
}

void NetIpfClear(NetPvdState* s) {
  NetIpf* ipf = &s->Ipf;
  Exclusive lock(ipf->Lock);
  KerListInit(&ipf->Queue);
  // A chain whose row was deleted while rules or bindings still held it is out of the registry, so
  // every chain is collected from its holders too and each is freed once.
  std::unordered_set<NetIpfChain*> chains;
  for (KerAvlTree* tree : {&ipf->Listeners, &ipf->Connected})
    for (KerAvlNode* n = KerAvlFirst(tree); n; n = KerAvlNext(n))
      if (auto* chain = static_cast<NetIpfBinding*>(n->item)->Chain) chains.insert(chain);
  for (KerAvlNode* n = KerAvlFirst(&ipf->Rules); n; n = KerAvlNext(n)) {
    auto* rule = static_cast<NetIpfRule*>(n->item);
    chains.insert(rule->Chain);
    if (rule->Target) chains.insert(rule->Target);
  }
  for (KerAvlNode* n = KerAvlFirst(&ipf->Chains); n; n = KerAvlNext(n))
    chains.insert(static_cast<NetIpfChain*>(n->item));
  for (KerAvlTree* tree : {&ipf->Listeners, &ipf->Connected})
    KerAvlClear(tree, [](void* item) { delete static_cast<NetIpfBinding*>(item); });
  KerAvlClear(&ipf->Rules, [](void* item) { delete static_cast<NetIpfRule*>(item); });
  KerAvlClear(&ipf->Chains, [](void*) {});
  for (NetIpfChain* chain : chains) delete chain;
  ipf->Incoming = nullptr;
  if (ipf->Journal) KerMessRelease(ipf->Journal);
  ipf->Journal = nullptr;
}

void NetIpfChainSet(NetPvdState* s, int32_t id, const NET_S_IP_FILTER_CHAIN* row) {
  NetIpf* ipf = &s->Ipf;
  Exclusive lock(ipf->Lock);
  if (!row) {
    if (NetIpfChain* chain = ChainFind(ipf, id)) {
      // Bindings hold the chain until they are attached again; a deleted incoming chain must not
      // go on filtering new sockets through them, so it stops being the incoming chain now.
      if (ipf->Incoming == chain) {
        ipf->Incoming = nullptr;
        QueueAll(ipf);
      }
      KerAvlRemove(&chain->registryNode);
      ChainRelease(s, chain);
    }
    ProcessQueue(s);
    return;
  }
  NetIpfChain* chain = ChainObtain(ipf, id);
  int32_t enable = row->Enable ? 1 : 0;
  bool enableChanged = chain->Enable != enable;
  chain->Type = row->Type;
  chain->DefaultPolicy = row->Policy;
  chain->Enable = enable;
  size_t nameLength = strnlen(row->Name, sizeof chain->Name - 1);
  memcpy(chain->Name, row->Name, nameLength);
  chain->Name[nameLength] = 0;
  NetIpfChain* incomingBefore = ipf->Incoming;
  if (chain->Type == NET_E_IP_FILTER_TYPE_INCOMING)
    ipf->Incoming = chain;
  else if (ipf->Incoming == chain)
    ipf->Incoming = nullptr;
  // Bindings made before (or on another) incoming chain start from the new one.
  if (ipf->Incoming != incomingBefore) QueueAll(ipf);
  JournalChain(ipf, chain, NET_IE_IPF_CHAIN_UPDATE);
  if (!chain->Defined || enableChanged) {
    if (chain->Defined && chain->Enable)
      for (KerAvlNode* n = KerAvlFirst(&chain->Rules); n; n = KerAvlNext(n))
        Recheck(s, static_cast<NetIpfRule*>(n->item)->Src);
    chain->Defined = 1;
    for (KerListNode* n = chain->Callers.first; n; n = n->next)
      JournalRule(ipf, static_cast<NetIpfRule*>(n->item), chain->Enable != 0);
  }
  ProcessQueue(s);
}

void NetIpfRuleSet(NetPvdState* s, int32_t id, const NET_S_IP_FILTER_RULE* row) {
  NetIpf* ipf = &s->Ipf;
  Exclusive lock(ipf->Lock);
  NetIpfRule* rule = RuleFind(ipf, id);
  if (row && row->Enable) {
    NetIpfChain* chain = ChainObtain(ipf, row->ChainId);
    if (!rule) {
      rule = new NetIpfRule();
      KerAvlNodeInit(&rule->registryNode, rule);
      KerAvlNodeInit(&rule->chainNode, rule);
      KerListNodeInit(&rule->targetNode, rule);
      rule->Id = id;
      rule->Chain = chain;
      ++chain->RefCount;
      rule->Src.Protocol = rule->Dst.Protocol = NET_IP_PROTOCOL_ANY;
      KerAvlInsert(&ipf->Rules, &rule->registryNode);
    }
    if (!RuleApply(s, rule, chain, row)) {
      // The rule goes, as the row asks for something it cannot hold; say so, since a mistyped
      // refusing rule opens what it was meant to close.
      KerLogText(1,
                 "NET IP filter rule %d refused: address \"%.128s\" or \"%.128s\" does not parse; the rule "
                 "is deleted\n",
                 id, row->SrcIpAddr, row->DstIpAddr);
      RuleDelete(s, rule);
    }
  } else if (rule) {
    RuleDelete(s, rule);
  }
  ProcessQueue(s);
}

void NetIpfJournalFlush(NetPvdState* s) {
  NetIpf* ipf = &s->Ipf;
  KerMess* m;
  KER_T_HANDLE to;
  {
    Exclusive lock(ipf->Lock);
    m = ipf->Journal;
    to = ipf->Subscriber;
    ipf->Journal = nullptr;
  }
  if (!m) return;
  if (to)
    KerMessSend(m, to);
  else
    KerMessRelease(m);
}

void NetIpfSetSubscriber(NetPvdState* s, KER_T_HANDLE handle) {
  Exclusive lock(s->Ipf.Lock);
  s->Ipf.Subscriber = handle;
}

NetIpfBinding* NetIpfBindingCreate(NetPvdState* s, int32_t protocol, KER_T_HANDLE owner, uint16_t traceId,
                                   const NET_S_TCPUDP_ADDR* local, const NET_S_TCPUDP_ADDR* peer) {
  auto* b = new NetIpfBinding();
  KerAvlNodeInit(&b->treeNode, b);
  KerListNodeInit(&b->queueNode, b);
  b->Protocol = protocol;
  b->Owner = owner;
  b->TraceId = traceId;
  b->FallbackVerdict = kAccept;
  if (local) b->Local = *local;
  if (peer) b->Peer = *peer;
  b->Key.Protocol = protocol;
  b->Key.Addr = peer ? b->Peer.Ip : b->Local.Ip;
  b->Key.Port = peer ? b->Peer.Port : b->Local.Port;
  NetIpf* ipf = &s->Ipf;
  Exclusive lock(ipf->Lock);
  KerAvlInsert(peer ? &ipf->Connected : &ipf->Listeners, &b->treeNode);
  Attach(s, b);
  return b;
}

void NetIpfBindingFree(NetPvdState* s, NetIpfBinding* b) {
  if (!b) return;
  Exclusive lock(s->Ipf.Lock);
  KerAvlRemove(&b->treeNode);
  KerListRemove(&b->queueNode);
  if (b->Chain) ChainRelease(s, b->Chain);
  delete b;
}

int32_t NetIpfMatchTcp(NetPvdState* s, const NetIpfBinding* b, const NET_S_TCPUDP_ADDR* local,
                       const NET_S_TCPUDP_ADDR* peer) {
  Shared lock(s->Ipf.Lock);
  if (!b->Chain) return b->FallbackVerdict;
  return Evaluate(b->Chain, NET_IP_PROTOCOL_TCP, local, peer, 0);
}

int32_t NetIpfMatchUdp(NetPvdState* s, const NetIpfBinding* b, const NET_S_TCPUDP_ADDR* sender) {
  Shared lock(s->Ipf.Lock);
  if (!b->Chain) return b->FallbackVerdict;
  return Evaluate(b->Chain, NET_IP_PROTOCOL_UDP, nullptr, sender, 0);
}
