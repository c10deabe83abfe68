// UDP switch bookkeeping: children by peer, limits, acknowledgement FIFO, keep-alive and idle
// times, STUN queries.
#include "zrlib/net/net/NetUdpswCore.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "zrlib/net/net/NetBytes.h"
#include "zrlib/net/net/NetStun.h"

// Keeps one child per peer address and port and tells the provider what to send, credit or close.
// Route and Append queue received datagrams at the child. NoteSent and Acknowledge run a FIFO in
// which each acknowledged byte is matched to the oldest unacknowledged send. Poll turns the stored
// times into keep-alives and idle ids, and NextDueMs says when to call it next. The STUN class at
// the end keeps its own query table and shares no state with the children.
size_t NetUdpSwCore::PeerHash::operator()(const NET_S_TCPUDP_ADDR& a) const {
  // Peers often differ in the port alone (one host, many sockets): both halves are mixed.
  uint64_t key = (uint64_t(NetAddrHash(&a.Ip)) << 32) ^ (uint64_t(a.Ip.Version) << 24) ^ a.Port;
  key *= 0x9E3779B97F4A7C15ull;
  return size_t(key ^ (key >> 29));
}

bool NetUdpSwCore::PeerEqual::operator()(const NET_S_TCPUDP_ADDR& a, const NET_S_TCPUDP_ADDR& b) const {
  // Peers equal here must also hash alike in PeerHash, or the table would hold one peer twice;
  // change the two together.
  return a.Port == b.Port && NetAddrCompare(&a.Ip, &b.Ip) == 0;
}

NetUdpSwCore::NetUdpSwCore(NetUdpSwLimits limits, NetUdpSwHooks hooks)
    : limits_(limits), hooks_(std::move(hooks)) {}

NetUdpSwChild* NetUdpSwCore::Find(const NET_S_TCPUDP_ADDR& peer) {
  auto it = children_.find(peer);
  return it == children_.end() ? nullptr : it->second.get();
}

NetUdpSwChild* NetUdpSwCore::FindId(uint64_t id) {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

// Precondition: the peer has no child yet, which Route and Create establish with Find. A second
// child for the same peer would replace and destroy the first while byId_ still pointed at it.
NetUdpSwChild* NetUdpSwCore::Make(const NET_S_TCPUDP_ADDR& peer, uint32_t localPort, int64_t nowMs) {
  auto child = std::make_unique<NetUdpSwChild>();
  child->Id = nextId_++;
  child->Peer = peer;
  child->Local = NET_S_TCPUDP_ADDR{};
  child->Local.Port = localPort;
  // Without a usable source the child is still made, with Local.Ip.Version 0 and BindId -1. The
  // provider looks at that version to fill the address in from the received packet or to report
  // the peer unreachable.
  if (!hooks_.ChooseSource || !hooks_.ChooseSource(peer.Ip, &child->Local.Ip, &child->BindId)) {
    child->Local.Ip = NET_S_IP_ADDR{};
    child->BindId = -1;
  }
  child->LastTrafficMs = nowMs;
  NetUdpSwChild* raw = child.get();
  byId_[raw->Id] = raw;
  // children_ owns the child and byId_ only points at it. The child sits behind a unique_ptr, so
  // its address survives a rehash and callers may hold the pointer until Remove.
  children_[peer] = std::move(child);
  return raw;
}

NetUdpSwRoute NetUdpSwCore::Route(const NET_S_TCPUDP_ADDR& source, uint32_t ownPort, void* item, uint32_t bytes,
                                  int64_t nowMs) {
  NetUdpSwVerdict verdict = NetUdpSwVerdict::Delivered;
  NetUdpSwChild* child = Find(source);
  if (!child) {
    // The filter first: a refused source costs no child and no memory.
    if (hooks_.Accept && !hooks_.Accept(source)) {
      ++counters_.DroppedByFilter;
      return {NetUdpSwVerdict::FilteredOut, nullptr};
    }
    // max keeps a negative limit from turning into a huge size_t; it then acts like 0 and refuses
    // every new peer.
    if (children_.size() >= size_t(std::max(0, limits_.MaxChildren))) {
      ++counters_.DroppedOverLimit;
      return {NetUdpSwVerdict::OverLimit, nullptr};
    }
    child = Make(source, ownPort, nowMs);
    verdict = NetUdpSwVerdict::Created;
  }
  Append(child, item, bytes, nowMs);
  return {verdict, child};
}

void NetUdpSwCore::Append(NetUdpSwChild* child, void* item, uint32_t bytes, int64_t nowMs) {
  child->Rx.push_back({item, bytes});
  Touch(child, nowMs);
}

NetUdpSwChild* NetUdpSwCore::Create(const NET_S_TCPUDP_ADDR& peer, uint32_t localPort, int64_t nowMs) {
  if (NetUdpSwChild* child = Find(peer)) return child;
  if (children_.size() >= size_t(std::max(0, limits_.MaxChildren))) {
    ++counters_.DroppedOverLimit;
    return nullptr;
  }
  return Make(peer, localPort, nowMs);
}

std::deque<NetUdpSwRx> NetUdpSwCore::Remove(uint64_t id) {
  NetUdpSwChild* child = FindId(id);
  if (!child) return {};
  // The queue is moved out first because erasing from children_ destroys the child.
  std::deque<NetUdpSwRx> rx = std::move(child->Rx);
  byId_.erase(id);
  children_.erase(child->Peer);
  return rx;
}

void NetUdpSwCore::Touch(NetUdpSwChild* child, int64_t nowMs) {
  child->LastTrafficMs = nowMs;
  if (child->KeepAliveRunning) child->KeepAliveDueMs = nowMs + child->KeepAliveMs;  // traffic postpones it
}

void NetUdpSwCore::NoteUserTraffic(NetUdpSwChild* child, int64_t nowMs) {
  int64_t seen = child->UserTrafficMs.load(std::memory_order_relaxed);
  // Keeps the latest time when several threads store at once: a failed exchange reloads seen, and
  // the loop ends once the stored time is as late. With 1200 stored, a thread arriving with 1100
  // changes nothing.
  while (seen < nowMs && !child->UserTrafficMs.compare_exchange_weak(seen, nowMs, std::memory_order_relaxed)) {
  }
}

NetUdpSwOut NetUdpSwCore::FromUser(NetUdpSwChild* child, std::vector<uint8_t> bytes, int64_t nowMs) {
  NoteUserTraffic(child, nowMs);
  return NetUdpSwOut{child->Peer, child->BindId, child->Id, std::move(bytes)};
}

void NetUdpSwCore::TakeUserTraffic(NetUdpSwChild* child) {
  int64_t user = child->UserTrafficMs.load(std::memory_order_relaxed);
  if (user <= child->LastTrafficMs) return;
  child->LastTrafficMs = user;
  child->KeepAliveDueMs = KeepAliveDue(child);
}

// Traffic postpones the keep-alive, nothing brings it forward: a keep-alive just sent or started
// counts from then even when the user's datagram was earlier.
int64_t NetUdpSwCore::KeepAliveDue(const NetUdpSwChild* child) {
  // Example with KeepAliveMs 10000 and a keep-alive sent at 50000, so due at 60000: a user
  // datagram from 45000 gives 55000 and the due time stays 60000, one from 52000 moves it to
  // 62000.
  return std::max(child->KeepAliveDueMs, child->UserTrafficMs.load(std::memory_order_relaxed) + child->KeepAliveMs);
}

void NetUdpSwCore::NoteSent(uint64_t source, uint32_t bytes) {
  // Only the newest item may grow; adding to an older one would break the send order that
  // Acknowledge relies on. Sends of 100 and 50 by child 7, then 20 by child 9, leave the items
  // (7,150) and (9,20).
  if (!ackItems_.empty() && ackItems_.back()->Source == source) {
    ackItems_.back()->Bytes += bytes;
    return;
  }
  std::unique_ptr<AckItem> item;
  if (!ackFree_.empty()) {
    item = std::move(ackFree_.back());
    ackFree_.pop_back();
  } else {
    item = std::make_unique<AckItem>();
  }
  *item = AckItem{source, bytes};
  ackItems_.push_back(std::move(item));
}

void NetUdpSwCore::Acknowledge(uint32_t bytes, NetUdpSwCredits* out) {
  NetUdpSwCredits& credits = *out;
  credits.clear();
  // Example: items (7,150), (0,20), (9,100) and 200 bytes acknowledged give credits (7,150) and
  // (9,30), and (9,70) stays in front. Bytes left over once the FIFO is empty are ignored.
  while (bytes > 0 && !ackItems_.empty()) {
    AckItem& item = *ackItems_.front();
    uint32_t part = std::min(bytes, item.Bytes);
    // Bytes without a live owner still use up the acknowledgement; skipping them would credit
    // later children too early.
    if (item.Source != 0 && byId_.count(item.Source)) {
      if (!credits.empty() && credits.back().first == item.Source)
        credits.back().second += part;
      else
        credits.emplace_back(item.Source, part);
    }
    item.Bytes -= part;
    bytes -= part;
    if (item.Bytes == 0) {
      // ackItems_ still counts the item being retired, so items in use and spare ones together
      // decide. Above the bound the item is freed by the pop, and the pool shrinks again after a
      // burst.
      if (ackFree_.size() + ackItems_.size() <= kNetUdpSwAckItemsKept) ackFree_.push_back(std::move(ackItems_.front()));
      ackItems_.pop_front();
    }
  }
}

void NetUdpSwCore::SetKeepAlive(NetUdpSwChild* child, std::vector<uint8_t> packet, int32_t timeoutMs, int64_t nowMs) {
  child->KeepAlivePacket = std::move(packet);
  // Zero or less is stored as 0, which Poll and NextDueMs take as no keep-alive even while
  // KeepAliveRunning is set.
  child->KeepAliveMs = std::max(0, timeoutMs);
  if (child->KeepAliveRunning) StartKeepAlive(child, nowMs);
}

void NetUdpSwCore::StartKeepAlive(NetUdpSwChild* child, int64_t nowMs) {
  child->KeepAliveRunning = true;
  child->KeepAliveDueMs = nowMs + child->KeepAliveMs;
}

void NetUdpSwCore::StopKeepAlive(NetUdpSwChild* child) {
  child->KeepAliveRunning = false;
}

NetUdpSwCore::Due NetUdpSwCore::Poll(int64_t nowMs) {
  Due due;
  for (auto& [peer, child] : children_) {
    // Must come before the idle test, or a child whose user only sends would count as silent.
    TakeUserTraffic(child.get());
    if (limits_.IdleTimeoutMs > 0 && nowMs - child->LastTrafficMs >= limits_.IdleTimeoutMs) {
      // The child is only reported, not removed: each later Poll reports it again until the caller
      // removes it or renews LastTrafficMs.
      due.Idle.push_back(child->Id);
      ++counters_.ChildrenTimedOut;
      continue;
    }
    if (child->KeepAliveRunning && child->KeepAliveMs > 0 && nowMs >= child->KeepAliveDueMs) {
      // Counted from now, not from the missed due time, so a late Poll sends one keep-alive and no
      // burst. LastTrafficMs is left alone: keep-alives sent do not hold off the idle time.
      child->KeepAliveDueMs = nowMs + child->KeepAliveMs;
      // The child's bind id goes with it: a lower layer of several sockets needs it to pick one.
      due.KeepAlives.push_back(NetUdpSwOut{child->Peer, child->BindId, 0, child->KeepAlivePacket});
    }
  }
  return due;
}

int64_t NetUdpSwCore::NextDueMs(const NetUdpSwChild* child) const {
  int64_t next = -1;
  if (limits_.IdleTimeoutMs > 0)
    next = std::max(child->LastTrafficMs, child->UserTrafficMs.load(std::memory_order_relaxed)) + limits_.IdleTimeoutMs;
  if (child->KeepAliveRunning && child->KeepAliveMs > 0) {
    int64_t keepAlive = KeepAliveDue(child);
    if (next < 0 || keepAlive < next) next = keepAlive;
  }
  return next;
}

int64_t NetUdpSwCore::NextDueMs() const {
  int64_t next = -1;
  for (const auto& [peer, child] : children_) {
    int64_t t = NextDueMs(child.get());
    if (t >= 0 && (next < 0 || t < next)) next = t;
  }
  return next;
}

// ---- STUN ----

uint32_t NetUdpSwStun::Start(const NET_S_TCPUDP_ADDR& target, int32_t bindId, int32_t rtoMs, int32_t attempts,
                             int64_t nowMs, bool txReady) {
  // Ids start at 1, leaving 0 free to mean that no query was started.
  uint32_t id = next_++;
  Query& q = queries_[id];
  q.Target = target;
  q.BindId = bindId;
  q.Rto = rtoMs > 0 ? rtoMs : 500;
  q.Attempts = attempts > 0 ? attempts : 7;
  q.DueMs = txReady ? nowMs : -1;
  if (RAND_bytes(q.TxId, sizeof q.TxId) != 1) {
    // Without random bytes the id would be guessable; such a query cannot be trusted.
    queries_.erase(id);
    return 0;
  }
  return id;
}

void NetUdpSwStun::TxReady(int64_t nowMs) {
  for (auto& [id, q] : queries_)
    if (q.DueMs < 0) q.DueMs = nowMs;
}

std::vector<NetUdpSwOut> NetUdpSwStun::Poll(int64_t nowMs, std::vector<NetUdpSwStunFinished>* finished) {
  std::vector<NetUdpSwOut> out;
  for (auto it = queries_.begin(); it != queries_.end();) {
    Query& q = it->second;
    if (q.DueMs < 0 || nowMs < q.DueMs) {
      ++it;
      continue;
    }
    // Tested only when the query is due again, so the last request gets its full wait before the
    // time-out.
    if (q.Sent >= q.Attempts) {
      finished->push_back({it->first, NetUdpSwStunResult::Timeout, {}});
      it = queries_.erase(it);
      continue;
    }
    NetUdpSwOut request{q.Target, q.BindId, 0, std::vector<uint8_t>(NET_STUN_HEADER_SIZE)};
    NetStunRequestWrite(request.Bytes.data(), q.TxId);
    out.push_back(std::move(request));
    // Sent is still the count before this request. With Rto 500 and 7 attempts the waits are 500,
    // 1000, 2000, 4000 and three times 8000 ms, so Timeout comes 31.5 s after the first request if
    // Poll runs on time. Capping the shift at 4 also keeps it in range for large attempt counts.
    q.DueMs = nowMs + int64_t(q.Rto) * std::min(int64_t(1) << std::min(q.Sent, 4), int64_t(16));
    ++q.Sent;
    ++it;
  }
  return out;
}

int64_t NetUdpSwStun::NextDueMs() const {
  int64_t next = -1;
  for (const auto& [id, q] : queries_)
    if (q.DueMs >= 0 && (next < 0 || q.DueMs < next)) next = q.DueMs;
  return next;
}

bool NetUdpSwStun::Check(const NET_S_TCPUDP_ADDR& source, const uint8_t* data, uint32_t length, bool filtering,
                         std::vector<NetUdpSwStunFinished>* finished) {
  if (!NetStunIsMessage(data, length)) return false;
  uint16_t type = NetBe16(data);
  for (auto it = queries_.begin(); it != queries_.end(); ++it) {
    Query& q = it->second;
    // The transaction id fills bytes 8 to 19 of the STUN header.
    if (memcmp(data + 8, q.TxId, sizeof q.TxId) != 0) continue;
    // Only the address asked may answer: a response from anywhere else is not this query's.
    if (q.Sent == 0 || NetAddrCompare(&source.Ip, &q.Target.Ip) != 0 || source.Port != q.Target.Port) break;
    NET_S_TCPUDP_ADDR mapped{};
    // An answer that is no Binding success, or lacks a mapped address, leaves the query running:
    // it goes on retransmitting until a good answer or Timeout.
    if (type != 0x0101 || !NetStunMappedAttrFind(data, length, &mapped)) return filtering;
    finished->push_back({it->first, NetUdpSwStunResult::Ok, mapped});
    queries_.erase(it);
    return true;
  }
  // Unmatched STUN messages are swallowed with filtering on; otherwise false lets the caller route
  // them to a child like other data.
  return filtering;
}

void NetUdpSwStun::SendFailed(const NET_S_TCPUDP_ADDR& target, std::vector<NetUdpSwStunFinished>* finished) {
  for (auto it = queries_.begin(); it != queries_.end();) {
    // Several queries may go to one target, so the walk goes on after a match and ends each of
    // them.
    if (NetAddrCompare(&it->second.Target.Ip, &target.Ip) == 0 && it->second.Target.Port == target.Port) {
      finished->push_back({it->first, NetUdpSwStunResult::Unreachable, {}});
      it = queries_.erase(it);
    } else {
      ++it;
    }
  }
}

void NetUdpSwStun::Cancel(uint32_t query) {
  // Nothing is reported as finished, so the caller settles its own record of the query; an unknown
  // id does nothing.
  queries_.erase(query);
}
