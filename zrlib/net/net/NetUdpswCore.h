// The UDP switch's bookkeeping, apart from the stream framework: which child a datagram from the
// network belongs to (one child per peer address and port), the limits that keep a flood of
// spoofed sources from making children without end, the acknowledgement FIFO that credits the
// socket provider's acknowledgements back to the children that sent the bytes, keep-alive and idle
// times, and the STUN Binding queries with their retransmissions.
//
// Nothing here locks: the provider guards the core with its own locks (the acknowledgement FIFO,
// NoteSent and Acknowledge, may have a lock of its own; FromUser may run on any thread). Time comes
// in as kernel milliseconds, so the caller's timers decide when Poll runs. Received datagrams are
// kept by reference (Item, released by the caller); nothing is copied.
//
//   NetUdpSwCore core(limits, hooks);
//   NetUdpSwRoute r = core.Route(source, ownPort, item, bytes, now);  // r.Child, r.Created, r.Verdict
//   core.NoteSent(child->Id, 200);  ... core.Acknowledge(200, &credits) -> credits per live child
//   core.Poll(now) -> keep-alive datagrams due (with the child's bind id), idle children to close
//
// Calls: the address helpers and the STUN wire format of the socket provider, OpenSSL's random bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "zrlib/net/net/NetTypes.h"

// Defaults of the limits; the provider reads the settings and passes them in.
constexpr int32_t kNetUdpSwDefaultMaxChildren = 1024;
constexpr int32_t kNetUdpSwDefaultIdleTimeoutMs = 300000;  // 5 minutes without a datagram either way
constexpr size_t kNetUdpSwAckItemsKept = 256;

struct NetUdpSwLimits {
  int32_t MaxChildren = kNetUdpSwDefaultMaxChildren;   // 0: no child is made from the network
  int32_t IdleTimeoutMs = kNetUdpSwDefaultIdleTimeoutMs;  // 0: children never time out
};

// What the core asks its provider: the IP filter's verdict on a new source (true: accept), and the
// local address and bind id that reach a peer (false when none does).
struct NetUdpSwHooks {
  std::function<bool(const NET_S_TCPUDP_ADDR& source)> Accept;
  std::function<bool(const NET_S_IP_ADDR& peer, NET_S_IP_ADDR* local, int32_t* bindId)> ChooseSource;
};

struct NetUdpSwRx {
  void* Item;  // the caller's datagram
  uint32_t Bytes;
};

struct NetUdpSwChild {
  uint64_t Id;  // the source id of what it sends; never 0 (0 marks keep-alive packets)
  NET_S_TCPUDP_ADDR Peer;
  NET_S_TCPUDP_ADDR Local;  // Ip.Version 0 when no local address reaches the peer
  int32_t BindId = -1;
  std::deque<NetUdpSwRx> Rx;  // from the peer, in arrival order, not yet taken by the user
  int64_t LastTrafficMs = 0;
  // The user's latest datagram, stored by FromUser from any thread; Poll and NextDueMs take it as
  // traffic (it only postpones keep-alive and idle times).
  std::atomic<int64_t> UserTrafficMs{0};
  int32_t KeepAliveMs = 0;  // 0: none
  int64_t KeepAliveDueMs = 0;
  std::vector<uint8_t> KeepAlivePacket;
  bool KeepAliveRunning = false;  // only while the child's data path is enabled
};

// A datagram for the lower layer: destination, the socket to send it from, and who gets the credit.
struct NetUdpSwOut {
  NET_S_TCPUDP_ADDR Peer;
  int32_t BindId;
  uint64_t Source;  // 0: nobody (keep-alive, STUN)
  std::vector<uint8_t> Bytes;
};

// Bytes to credit per child id, in the order they were sent.
using NetUdpSwCredits = std::vector<std::pair<uint64_t, uint32_t>>;

enum class NetUdpSwVerdict { Delivered, Created, FilteredOut, OverLimit };

struct NetUdpSwRoute {
  NetUdpSwVerdict Verdict;
  NetUdpSwChild* Child;  // null when dropped
};

struct NetUdpSwCounters {
  uint64_t DroppedByFilter = 0;
  uint64_t DroppedOverLimit = 0;
  uint64_t ChildrenTimedOut = 0;
};

class NetUdpSwCore {
 public:
  NetUdpSwCore(NetUdpSwLimits limits, NetUdpSwHooks hooks);
  NetUdpSwCore(const NetUdpSwCore&) = delete;
  NetUdpSwCore& operator=(const NetUdpSwCore&) = delete;

  // A datagram from the network: appended to its peer's child, made first (filter verdict, limit)
  // when the peer is new. A dropped datagram is the caller's to acknowledge and release.
  NetUdpSwRoute Route(const NET_S_TCPUDP_ADDR& source, uint32_t ownPort, void* item, uint32_t bytes, int64_t nowMs);
  // A datagram from the network for a child the caller has already found (no second look-up).
  void Append(NetUdpSwChild* child, void* item, uint32_t bytes, int64_t nowMs);
  // A child asked for by the user (CREATE_CHILD); the limit counts, the filter does not.
  NetUdpSwChild* Create(const NET_S_TCPUDP_ADDR& peer, uint32_t localPort, int64_t nowMs);
  NetUdpSwChild* Find(const NET_S_TCPUDP_ADDR& peer);
  NetUdpSwChild* FindId(uint64_t id);
  // Forgets a child; its queued datagrams are handed back for the caller to route again or release.
  std::deque<NetUdpSwRx> Remove(uint64_t id);
  size_t ChildCount() const { return children_.size(); }

  // A datagram of the child's user, on its way to the lower layer: traffic for the idle time and
  // the keep-alive; the datagram to queue carries the peer and the child's bind id. Touches only
  // the child's fixed fields and UserTrafficMs, so it may run beside the other calls.
  static NetUdpSwOut FromUser(NetUdpSwChild* child, std::vector<uint8_t> bytes, int64_t nowMs);
  static void NoteUserTraffic(NetUdpSwChild* child, int64_t nowMs);

  // Acknowledgement FIFO: the lower layer sent bytes of a source (runs of one source merge) ...
  void NoteSent(uint64_t source, uint32_t bytes);
  // ... and acknowledged n bytes: the credit of each live child, in FIFO order, into *credits (the
  // caller's, kept between calls so that no acknowledgement allocates); bytes of keep-alive packets
  // and of children that are gone are consumed.
  void Acknowledge(uint32_t bytes, NetUdpSwCredits* credits);
  size_t AckItemsAllocated() const { return ackItems_.size() + ackFree_.size(); }

  // Keep-alive: packet and time-out (0 stops it); Start/Stop follow the child's data path.
  void SetKeepAlive(NetUdpSwChild* child, std::vector<uint8_t> packet, int32_t timeoutMs, int64_t nowMs);
  void StartKeepAlive(NetUdpSwChild* child, int64_t nowMs);
  void StopKeepAlive(NetUdpSwChild* child);

  // Work due at nowMs: keep-alive datagrams (to the peer, from the child's bind id, source 0) and
  // the ids of children silent for the idle time, which the caller closes.
  struct Due {
    std::vector<NetUdpSwOut> KeepAlives;
    std::vector<uint64_t> Idle;
  };
  Due Poll(int64_t nowMs);
  // The earliest time Poll has work, or -1; of all children, or of one.
  int64_t NextDueMs() const;
  int64_t NextDueMs(const NetUdpSwChild* child) const;

  const NetUdpSwCounters& Counters() const { return counters_; }

 private:
  struct AckItem {
    uint64_t Source;
    uint32_t Bytes;
  };
  // Children by peer in a hash table: every received datagram looks its peer up.
  struct PeerHash {
    size_t operator()(const NET_S_TCPUDP_ADDR& a) const;
  };
  struct PeerEqual {
    bool operator()(const NET_S_TCPUDP_ADDR& a, const NET_S_TCPUDP_ADDR& b) const;
  };
  NetUdpSwChild* Make(const NET_S_TCPUDP_ADDR& peer, uint32_t localPort, int64_t nowMs);
  void Touch(NetUdpSwChild* child, int64_t nowMs);
  // Takes the user's latest datagram into LastTrafficMs and KeepAliveDueMs.
  static void TakeUserTraffic(NetUdpSwChild* child);
  static int64_t KeepAliveDue(const NetUdpSwChild* child);

  NetUdpSwLimits limits_;
  NetUdpSwHooks hooks_;
  std::unordered_map<NET_S_TCPUDP_ADDR, std::unique_ptr<NetUdpSwChild>, PeerHash, PeerEqual> children_;
  std::unordered_map<uint64_t, NetUdpSwChild*> byId_;
  uint64_t nextId_ = 1;
  std::deque<std::unique_ptr<AckItem>> ackItems_;
  std::vector<std::unique_ptr<AckItem>> ackFree_;
  NetUdpSwCounters counters_;
};

// ---- STUN Binding queries of the switch ----

enum class NetUdpSwStunResult { Ok = 0, Unreachable = 1, Timeout = 2 };

struct NetUdpSwStunFinished {
  uint32_t Query;
  NetUdpSwStunResult Result;
  NET_S_TCPUDP_ADDR Public;  // Ok only
};

// Queries to a server (or a peer): a request at start, then again after RTO x min(2^n, 16) ms where
// n requests went before, until Attempts requests are out; the last one's wait ends in Timeout.
// Every query has 96 random bits of transaction id (kept over its retransmissions); an answer
// counts only with that id and from the queried address and port.
class NetUdpSwStun {
 public:
  // Starts a query; the first request is due at once when the lower layer is transmit-ready,
  // else when TxReady is called.
  uint32_t Start(const NET_S_TCPUDP_ADDR& target, int32_t bindId, int32_t rtoMs, int32_t attempts, int64_t nowMs,
                 bool txReady);
  void TxReady(int64_t nowMs);
  // Requests due at nowMs (to go in front of the lower layer's send queue) and queries that ended.
  std::vector<NetUdpSwOut> Poll(int64_t nowMs, std::vector<NetUdpSwStunFinished>* finished);
  int64_t NextDueMs() const;
  // Looks at a received datagram before routing; true when it is taken (an answer to a query, or
  // with filtering on any STUN message). A matching success response ends its query in *finished.
  bool Check(const NET_S_TCPUDP_ADDR& source, const uint8_t* data, uint32_t length, bool filtering,
             std::vector<NetUdpSwStunFinished>* finished);
  // A send to the address failed: its queries end Unreachable.
  void SendFailed(const NET_S_TCPUDP_ADDR& target, std::vector<NetUdpSwStunFinished>* finished);
  void Cancel(uint32_t query);
  size_t Count() const { return queries_.size(); }

 private:
  struct Query {
    NET_S_TCPUDP_ADDR Target;
    int32_t BindId;
    int32_t Rto, Attempts, Sent = 0;
    int64_t DueMs = -1;  // -1: waiting for transmit readiness
    uint8_t TxId[12];
  };
  std::map<uint32_t, Query> queries_;
  uint32_t next_ = 1;
};
