// The IP filter engine: named chains of ordered rules, mirrored from the filter tables, and one
// binding per socket that asks for verdicts. A TCP verdict is asked on each accepted connection, a
// UDP verdict on each received datagram; only ACCEPT lets traffic through.
//
// Every change (NetIpfChainSet, NetIpfRuleSet) re-attaches the listening bindings it concerns and
// re-checks the connected ones: a connection that the incoming chain no longer accepts gets
// CDRI3_PVD_CTRL ITERNAL_CLOSE_REQ, sent to its owner with the binding's trace id. Each change is
// also collected as a journal entry (NET IPF_SUBSCRIBE_JOURNAL_IND) that NetIpfJournalFlush sends
// to the subscribed thread.
//
// Until the first chain of type INCOMING arrives every verdict is ACCEPT (the module start logs
// "IP filter not loaded" once).
//
// Locking: NetIpf::Lock guards every chain, rule, binding, tree, the queue and the journal. The
// match functions take it shared; everything else takes it exclusively. Reference counts change
// only under the exclusive lock.
//
// Calls: zrlib/core/kernel (messages, containers, KerLogText), NetAddr.h.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/net/net/NetTypes.h"

struct NetPvdState;

enum : int32_t { NET_IP_PROTOCOL_ANY = -1, NET_IP_PROTOCOL_TCP = 6, NET_IP_PROTOCOL_UDP = 17 };
enum : int { NET_IPF_MAX_DEPTH = 16 };

// One side of a rule: Protocol -1, Port 0 and PrefixLength 0 match anything.
struct NetIpfSide {
  int32_t Protocol;
  int32_t Port;
  int32_t PrefixLength;
  NET_S_IP_ADDR Addr;
};

struct NetIpfChain;
// What a verdict reads of a rule, kept in sequence order in one array per chain.
struct NetIpfMatch {
  NetIpfSide Src;
  NetIpfSide Dst;
  int32_t Policy;
  NetIpfChain* Target;
};

struct NetIpfChain {
  KerAvlNode registryNode;           // in NetIpf::Chains by Id
  KerAvlTree Rules;                  // NetIpfRule by Sequence (equal sequences kept, in arrival order)
  std::vector<NetIpfMatch> Matches;  // the rules as verdicts read them; rebuilt on every change
  KerList Callers;                   // rules whose target is this chain
  int32_t Defined;                   // the chain's row has arrived (0: a placeholder made for a CALL rule)
  int32_t Enable;
  int32_t Id;
  int32_t RefCount;  // registry, each rule in it, each rule targeting it, each binding on it
  int32_t Type;      // NET_E_IP_FILTER_TYPE
  int32_t DefaultPolicy;
  char Name[256];
};

struct NetIpfRule {
  KerAvlNode registryNode;  // in NetIpf::Rules by Id
  KerAvlNode chainNode;     // in Chain->Rules by Sequence
  KerListNode targetNode;   // in Target->Callers
  NetIpfChain* Chain;
  NetIpfChain* Target;  // CALL only
  int32_t Id;
  int32_t Sequence;
  int32_t Policy;
  NetIpfSide Src;  // the peer side
  NetIpfSide Dst;  // the local side
};

struct NetIpfBindingKey {
  int32_t Protocol;
  NET_S_IP_ADDR Addr;  // listener: local address; connected: peer address
  uint32_t Port;       // listener: local port; connected: peer port
};

struct NetIpfBinding {
  NetIpfBindingKey Key;
  KerAvlNode treeNode;    // in NetIpf::Listeners or NetIpf::Connected
  KerListNode queueNode;  // in NetIpf::Queue while queued
  NetIpfChain* Chain;
  int32_t Protocol;
  NET_S_TCPUDP_ADDR Peer;  // zero without a peer
  NET_S_TCPUDP_ADDR Local;
  int32_t FallbackVerdict;  // when no chain is attached
  KER_T_HANDLE Owner;
  uint16_t TraceId;
};

// A reader/writer lock for a read-mostly table that many threads read at once: readers take one of
// several shared locks (by thread), so they do not all write the same cache line; a writer takes all
// of them, always in the same order. Use with std::shared_lock and std::unique_lock.
class NetIpfLock {
 public:
  void lock() {
    for (Slot& slot : slots_) slot.lock.lock();
  }
  void unlock() {
    for (Slot& slot : slots_) slot.lock.unlock();
  }
  void lock_shared() { slots_[ReaderSlot()].lock.lock_shared(); }
  void unlock_shared() { slots_[ReaderSlot()].lock.unlock_shared(); }

 private:
  static constexpr unsigned kSlots = 16;
  struct alignas(64) Slot {
    std::shared_mutex lock;
  };
  static unsigned ReaderSlot();
  Slot slots_[kSlots];
};

struct NetIpf {
  NetIpfLock Lock;  // guards every member below and everything reachable from them
  KER_T_HANDLE Subscriber;
  KerMess* Journal;       // pending journal message
  KerAvlTree Chains;      // NetIpfChain by Id
  KerAvlTree Rules;       // NetIpfRule by Id
  KerAvlTree Listeners;   // bindings without a peer: {protocol, local address, local port}
  KerAvlTree Connected;   // bindings with a peer: {protocol, peer address, peer port}, duplicates kept
  KerList Queue;          // bindings waiting to be attached again
  NetIpfChain* Incoming;  // the latest chain whose row has type INCOMING
};

void NetIpfInit(NetIpf* ipf);
// Frees all bindings, rules and chains and drops an unsent journal message (module stop).
void NetIpfClear(NetPvdState* s);

// Chain and rule rows (null row: delete). A rule row that is disabled deletes the rule too; a rule
// row whose address texts do not parse deletes the rule and logs an error.
void NetIpfChainSet(NetPvdState* s, int32_t id, const NET_S_IP_FILTER_CHAIN* row);
void NetIpfRuleSet(NetPvdState* s, int32_t id, const NET_S_IP_FILTER_RULE* row);
void NetIpfJournalFlush(NetPvdState* s);
void NetIpfSetSubscriber(NetPvdState* s, KER_T_HANDLE handle);

// A binding in the listener tree (peer null) or among the connected ones, attached at once.
NetIpfBinding* NetIpfBindingCreate(NetPvdState* s, int32_t protocol, KER_T_HANDLE owner, uint16_t traceId,
                                   const NET_S_TCPUDP_ADDR* local, const NET_S_TCPUDP_ADDR* peer);
void NetIpfBindingFree(NetPvdState* s, NetIpfBinding* binding);
// Verdicts (NET_E_IP_FILTER_POLICY): for an accepted connection and for a received datagram.
int32_t NetIpfMatchTcp(NetPvdState* s, const NetIpfBinding* binding, const NET_S_TCPUDP_ADDR* local,
                       const NET_S_TCPUDP_ADDR* peer);
int32_t NetIpfMatchUdp(NetPvdState* s, const NetIpfBinding* binding, const NET_S_TCPUDP_ADDR* sender);
