// Channel media, streams, stream connections and connect transactions.
#include "zrlib/switch/sw/SwMedia.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "zrlib/sip/portstack/PsStack.h"
#include "zrlib/switch/sw/SwMixer.h"
#include "zrlib/switch/sw/SwTrace.h"

// What each connect, reconnect or disconnect request keeps until it is answered.
struct SwConnTrans {
  SwContext* Context;
  // A connection stands in at most one of the two lists. Those in DisconnectList are destroyed
  // when the last reference goes; those in ConnectList are only let go.
  std::vector<SwStreamCon*> ConnectList, DisconnectList;
  KerMess* Answer;
  KER_T_HANDLE Dest;
  uint32_t Priority;
  // Zero unless something went wrong. A later failure overwrites an earlier one, and the answer
  // carries the last value.
  int32_t Result;
  // One reference for the request while it is set up, plus one for each tracked connection that
  // has not reached its target. The answer goes out when this falls to zero.
  int32_t Refs;
};

void SwConnTransForget(SwConnTrans* t, SwStreamCon* con);

namespace {

// A copy of a short list taken before a loop whose steps may change the list itself. Up to N
// entries live inside the object, so the usual stream with one or two connections, which every
// connect and disconnect walks several times, allocates nothing; a longer list goes to the heap.
template <typename T, size_t N = 8>
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(const std::vector<T>& from) {
    if (from.size() > N)
      heap_ = from;
    else
      std::copy(from.begin(), from.end(), inline_.begin());
    n_ = from.size();
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // With N = 8 the ninth entry moves the eight inline ones to the heap and follows them there.
  // From then on the heap holds everything, which is why begin() can choose by whether it is
  // empty.
  void push_back(const T& v) {
    if (heap_.empty() && n_ < N) {
      inline_[n_++] = v;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + n_);
    heap_.push_back(v);
    ++n_;
  }
  const T* begin() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  const T* end() const { return begin() + n_; }
  size_t size() const { return n_; }
  const T& operator[](size_t i) const { return begin()[i]; }

 private:
  std::array<T, N> inline_{};
  std::vector<T> heap_;  // all entries once there are more than N
  size_t n_ = 0;
};

void DefaultConnect(SwChannelStream* s) {
  SwStreamConnected(s);
}
void DefaultDisconnect(SwChannelStream* s) {
  SwStreamDisconnected(s);
}
const SwStreamOps kDefaultOps = {DefaultConnect, DefaultDisconnect, nullptr, nullptr, nullptr, nullptr};

SwConEnd* OtherEnd(SwStreamCon* con, SwConEnd* e) {
  return e == &con->Up ? &con->Dn : &con->Up;
}

// Keeps Cons in falling priority. The comparison is strict, so equals stay in order of arrival: a
// new 3 put into 5, 3, 1 lands between the 3 and the 1. SwStreamConPrioritise relies on this order
// to pick who gets the limited places.
void Insert(SwChannelStream* s, SwConEnd* e) {
  auto it = std::find_if(s->Cons.begin(), s->Cons.end(),
                         [&](SwConEnd* x) { return x->Con->Priority < e->Con->Priority; });
  s->Cons.insert(it, e);
}
void Unlink(SwChannelStream* s, SwConEnd* e) {
  auto& v = s->Cons;
  v.erase(std::remove(v.begin(), v.end(), e), v.end());
}

void StreamInit(SwChannelStream* s, int32_t dir, SwChannelMedia* m) {
  s->Direction = dir;
  s->Media = m;
  s->Channel = m->Channel;
  s->Ops = &kDefaultOps;
  // No limit by default: every valid connection of the stream may be active.
  s->ActiveLimit = UINT32_MAX;
}

void PeerUp(SwChannelStream* s, SwChannelStream* far);
void PeerGone(SwChannelStream* s, SwChannelStream* far);
void StreamTold(SwChannelStream* s);

// The flag goes up before the operation runs, because an operation may answer from inside the
// call, as the default one does through SwStreamDisconnected. The stream may therefore already be
// idle, or connecting again, on return.
void Disconnecting(SwChannelStream* s) {
  s->Flags |= SW2_CHANNEL_STREAM_FLAG_DISCONNECTING;
  SwTraceStream(s);
  s->Ops->Disconnect(s);
}
// As with Disconnecting, the operation may report back before it returns, so callers must read the
// stream's flags afresh afterwards.
void Connecting(SwChannelStream* s) {
  s->Flags |= SW2_CHANNEL_STREAM_FLAG_CONNECTING;
  SwTraceStream(s);
  s->Ops->Connect(s);
}

// Drops CONNECT of a connection: both counts, and each end that had it learns the peer went.
void DropConnect(SwStreamCon* con) {
  if (!(con->Flags & SW2_CHANNEL_CON_FLAG_CONNECT)) return;
  con->Flags &= ~SW2_CHANNEL_CON_FLAG_CONNECT;
  // Both counts fall before either end is told, because PeerGone takes a count of zero to mean
  // that the stream has lost its last peer.
  --con->Up.Stream->ConnectCons;
  --con->Dn.Stream->ConnectCons;
  for (SwConEnd* e : {&con->Up, &con->Dn}) {
    // The destination end lacks the flag while its source has not connected yet. It was never told
    // of the peer, so it is not told of the loss either.
    if (!(e->ConFlags & SW2_CHANNEL_CON_STREAM_FLAG_CONNECT)) continue;
    e->ConFlags &= ~SW2_CHANNEL_CON_STREAM_FLAG_CONNECT;
    PeerGone(e->Stream, OtherEnd(con, e)->Stream);
  }
}

// A connection is active only while both of its ends are, so losing one end ends it. A second call
// for the other end finds ACTIVE already gone and just clears that end's own flag, which keeps the
// counts from falling twice.
void DeactivateEnd(SwStreamCon* con, SwConEnd* e) {
  e->ConFlags &= ~SW2_CHANNEL_CON_STREAM_FLAG_ACTIVE;
  if (!(con->Flags & SW2_CHANNEL_CON_FLAG_ACTIVE)) return;
  con->Flags &= ~SW2_CHANNEL_CON_FLAG_ACTIVE;
  --con->Up.Stream->ActiveCons;
  --con->Dn.Stream->ActiveCons;
  // SwStreamConDestroy writes its own trace line, so a connection being destroyed is not traced
  // here as well.
  if (!(con->Flags & SW2_CHANNEL_CON_FLAG_DESTROY)) SwTraceCon(con);
  DropConnect(con);
}

SwChannelStream* Opposite(SwChannelStream* s) {
  return s->Direction == SW_STREAM_UP ? &s->Media->Dn : &s->Media->Up;
}

// The far streams of a stream's connected connections.
std::vector<SwChannelStream*> ConnectedPeers(SwChannelStream* s) {
  std::vector<SwChannelStream*> out;
  for (SwConEnd* e : s->Cons)
    if (e->Con->Flags & SW2_CHANNEL_CON_FLAG_CONNECT) out.push_back(OtherEnd(e->Con, e)->Stream);
  return out;
}

// A monitor connected to stream `at` hears (attach) or stops hearing every connected peer of the
// other stream of at's medium; that stream counts the monitors that hear its peers.
void MonitorOf(SwChannelStream* monitor, SwChannelStream* at, bool attach) {
  // A monitor connected to the Dn stream of a medium hears the peers of its Up stream, and the
  // other way round. The count sits on the stream whose peers are heard, where TellMonitors tests
  // it.
  SwChannelStream* other = Opposite(at);
  if (attach)
    ++other->MonitorCount;
  else if (other->MonitorCount > 0)
    --other->MonitorCount;
  const SwStreamMonitorOps* ops = monitor->MonitorOps;
  auto fn = !ops ? nullptr : attach ? ops->Attach : ops->Detach;
  if (!fn) return;
  // Peers already there are reported now, one by one; those that come or go later arrive through
  // TellMonitors.
  for (SwChannelStream* heard : ConnectedPeers(other)) fn(monitor, heard);
}

// A peer of s came or went while monitors hear s's peers: each monitor connected to the other
// stream of s's medium is told.
void TellMonitors(SwChannelStream* s, SwChannelStream* peer, bool attach) {
  // A stream without monitors leaves at once. The coming and going of a monitor itself is not
  // reported to other monitors.
  if (!s->MonitorCount || (peer->Flags & SW2_CHANNEL_STREAM_FLAG_MONITOR)) return;
  for (SwChannelStream* monitor : ConnectedPeers(Opposite(s))) {
    if (!(monitor->Flags & SW2_CHANNEL_STREAM_FLAG_MONITOR)) continue;
    const SwStreamMonitorOps* ops = monitor->MonitorOps;
    auto fn = !ops ? nullptr : attach ? ops->Attach : ops->Detach;
    if (fn) fn(monitor, peer);
  }
}

void PeerUp(SwChannelStream* s, SwChannelStream* far) {
  // The stream lost its last peer while still connecting and now gets a new one. The connect under
  // way was begun for the old peer, so RECONNECT makes SwStreamConnected take it down, after which
  // SwStreamDisconnected starts again.
  if ((s->Flags & SW2_CHANNEL_STREAM_FLAG_CONNECTING) && !(s->Flags & SW2_CHANNEL_STREAM_FLAG_CONNECT))
    s->Flags |= SW2_CHANNEL_STREAM_FLAG_RECONNECT;
  s->Flags |= SW2_CHANNEL_STREAM_FLAG_CONNECT;
  if (s->Ops->ConnectNotify) s->Ops->ConnectNotify(s, far);
  // Only an idle stream starts connecting here. One that is disconnecting keeps CONNECT set and is
  // started again by SwStreamDisconnected; one already connected just gains a peer.
  if (!(s->Flags & (SW2_CHANNEL_STREAM_FLAG_CONNECTED | SW2_CHANNEL_STREAM_FLAG_CONNECTING |
                    SW2_CHANNEL_STREAM_FLAG_DISCONNECTING))) {
    s->Flags &= ~SW2_CHANNEL_STREAM_FLAG_ERROR;
    Connecting(s);
  }
  if (s->Flags & SW2_CHANNEL_STREAM_FLAG_MONITOR) MonitorOf(s, far, true);
  TellMonitors(s, far, true);
}

void PeerGone(SwChannelStream* s, SwChannelStream* far) {
  if (!(s->Flags & SW2_CHANNEL_STREAM_FLAG_CONNECT)) return;
  TellMonitors(s, far, false);
  if (s->Flags & SW2_CHANNEL_STREAM_FLAG_MONITOR) MonitorOf(s, far, false);
  if (s->ConnectCons == 0) {
    s->Flags &= ~SW2_CHANNEL_STREAM_FLAG_CONNECT;
    // A stream that is still connecting is left to finish: SwStreamConnected then finds CONNECT
    // gone and disconnects it. Only an established stream is taken down right away.
    if (s->Flags & SW2_CHANNEL_STREAM_FLAG_CONNECTED) {
      s->Flags &= ~(SW2_CHANNEL_STREAM_FLAG_RECONNECT | SW2_CHANNEL_STREAM_FLAG_CONNECTED |
                    SW2_CHANNEL_STREAM_FLAG_ERROR);
      Disconnecting(s);
    }
  }
  if (s->Ops->PeerGoneNotify) s->Ops->PeerGoneNotify(s, far);
}

// ---- connect transactions ----

void TransRelease(SwConnTrans* t);

void TransLeave(SwStreamCon* con) {
  if (!con->Trans || con->Reached) return;
  // Marked before the release, so that a connection gives back its reference once only. The
  // release may end the transaction and destroy the connections of its disconnect list, this one
  // included, so the caller must not touch con afterwards.
  con->Reached = true;
  TransRelease(con->Trans);
}

// What a disconnect waits for. A stream with another valid connection stays up and counts as
// settled at once; otherwise it must be neither connected nor on its way in or out.
bool Settled(SwChannelStream* s) {
  return s->ValidCons > 0 ||
         !(s->Flags & (SW2_CHANNEL_STREAM_FLAG_CONNECTED | SW2_CHANNEL_STREAM_FLAG_CONNECTING |
                       SW2_CHANNEL_STREAM_FLAG_DISCONNECTING));
}

void CheckTarget(SwStreamCon* con) {
  if (!con->Trans || con->Reached) return;
  bool reached;
  if (con->InDisconnect)
    reached = Settled(con->Up.Stream) && Settled(con->Dn.Stream);
  else
    reached = (con->Up.Stream->Flags & SW2_CHANNEL_STREAM_FLAG_CONNECTED) &&
              (con->Dn.Stream->Flags & SW2_CHANNEL_STREAM_FLAG_CONNECTED);
  if (reached) TransLeave(con);
}

// A stream settled (connected or disconnected): the channel hears of it and every connection of
// the stream that waits for it looks again.
void StreamTold(SwChannelStream* s) {
  SwStreamNotify(s->Channel, s->Direction);
  Snapshot<SwStreamCon*> cons;
  for (SwConEnd* e : s->Cons) cons.push_back(e->Con);
  for (SwStreamCon* con : cons) CheckTarget(con);
}

}  // namespace

void SwStreamNotify(SwChannel* ch, int32_t dir) {
  if (!(ch->Flags & SW2_CHANNEL_FLAG_VALID) || !ch->Class->StreamInd || dir < 0 || dir > 1) return;
  uint32_t& state = ch->StreamState[dir];
  // While locked, a change only leaves a request mark, so nothing is worked out or sent from here.
  if (state & SW2_CHANNEL_STREAM_STATE_NOTIFY_LOCK) {
    state |= SW2_CHANNEL_STREAM_STATE_NOTIFY_REQUEST;
    return;
  }
  // After a failure has been reported, this direction reports nothing more as long as the error
  // bit stands.
  if ((state & SW2_CHANNEL_STREAM_STATE_NOTIFY_ERROR) || (ch->Flags & SW2_CHANNEL_FLAG_ALLOC)) return;
  uint32_t present = 0, failed = 0, expected = 0, connected = 0;
  bool audioFailed = false;
  for (SwChannelMedia* m : ch->Media) {
    if (!m) continue;
    ++present;
    if (m->Result >= 7) {
      ++failed;
      if (m->Type == SW_MEDIA_AUDIO) audioFailed = true;
    }
    SwChannelStream* s = dir == SW_STREAM_UP ? &m->Up : &m->Dn;
    bool expects = false;
    // A medium is waited for only when it has an active connection whose far medium is valid; one
    // without such a connection does not hold back the report.
    for (SwConEnd* e : s->Cons)
      if ((e->Con->Flags & SW2_CHANNEL_CON_FLAG_ACTIVE) &&
          (OtherEnd(e->Con, e)->Stream->Media->Flags & SW2_CHANNEL_MEDIA_FLAG_VALID))
        expects = true;
    if (!expects) continue;
    ++expected;
    if (s->Flags & SW2_CHANNEL_STREAM_FLAG_CONNECTED) ++connected;
  }
  if (!present) return;
  // A failed audio medium fails the whole channel, whatever the other media do.
  if (audioFailed) failed = present;
  bool send = false;
  if (failed == present) {
    state |= SW2_CHANNEL_STREAM_STATE_NOTIFY_ERROR;
    // With audio and video both expected, audio alone gives 1 of 2 and sends nothing; video then
    // makes 2 of 2 and sends. If one of them drops, the count is 1 and nothing is sent. Only when
    // both are down is the loss reported.
    send = true;
  } else if (expected && connected == expected) {
    // Once per connected state: the same state is not reported twice.
    send = !(state & SW2_CHANNEL_STREAM_STATE_NOTIFY_CONNECT);
    state |= SW2_CHANNEL_STREAM_STATE_NOTIFY_CONNECT;
  } else if (!connected && (state & SW2_CHANNEL_STREAM_STATE_NOTIFY_CONNECT)) {
    state &= ~SW2_CHANNEL_STREAM_STATE_NOTIFY_CONNECT;
    send = true;
  }
  if (!send) return;
  // The class may return null, and then no message goes to the owner although the state bits have
  // moved.
  if (KerMess* ind = ch->Class->StreamInd(ch, dir)) KerMessSendFrom(ind, ch->Owner, ch->Context->OwnHandle);
}

const SwStreamOps* SwStreamDefaultOps() {
  return &kDefaultOps;
}

SwChannelMedia* SwMediaCreate(SwChannel* ch, int32_t type, const SwMediaOps* ops) {
  // Null for a type outside 0 to 2 or when the channel already has a medium of that type; the
  // existing one is left alone.
  if (type < 0 || type > 2 || ch->Media[type]) return nullptr;
  auto* m = new SwChannelMedia{};
  m->Channel = ch;
  m->Ops = ops;
  m->Type = type;
  // All six low bits are set, which includes both masks (4 and 32) that SwStreamSinglePeer tests.
  m->DtmfMode = 63;
  m->Weight = 1;
  StreamInit(&m->Up, SW_STREAM_UP, m);
  StreamInit(&m->Dn, SW_STREAM_DN, m);
  ch->Media[type] = m;
  return m;
}

SwChannelMedia* SwMediumSetupBuiltIn(SwChannel* ch, int32_t type, const SwMediaOps* ops) {
  SwChannelMedia* m = SwMediaCreate(ch, type, ops);
  if (!m) return nullptr;
  SwMediaSetCapb(m);
  m->Flags |= SW2_CHANNEL_MEDIA_FLAG_VALID;
  // With full transcoding active, TransAgree connects this medium only to others that have it
  // active too, and as a source inside a group only once MXRDY is set.
  m->FullTransFlags |=
      SW2_CHANNEL_MEDIA_TRANS_EN | SW2_CHANNEL_MEDIA_TRANS_EXPL | SW2_CHANNEL_MEDIA_TRANS_ACTIVE;
  return m;
}

void SwMediaActivateStreams(SwChannelMedia* m) {
  for (SwChannelStream* s : {&m->Up, &m->Dn}) {
    if (s->Flags & SW2_CHANNEL_STREAM_FLAG_ACTIVE) continue;
    s->Flags |= SW2_CHANNEL_STREAM_FLAG_ACTIVE;
    SwTraceStream(s);
    // A connection needs ACTIVE on both of its streams, so this connects those whose far stream is
    // already active. The others follow when the far stream is activated and evaluates them.
    SwStreamEvaluate(s);
  }
}

void SwMediaDeactivateStreams(SwChannelMedia* m) {
  for (SwChannelStream* s : {&m->Up, &m->Dn}) {
    if (!(s->Flags & SW2_CHANNEL_STREAM_FLAG_ACTIVE)) continue;
    s->Flags &= ~SW2_CHANNEL_STREAM_FLAG_ACTIVE;
    SwTraceStream(s);
    // The connections lose only CONNECT. They stay valid and active, so a later
    // SwMediaActivateStreams can bring them back without a new request.
    SwStreamDropConnected(s);
  }
}

void SwMediaConsChanged(SwChannelMedia* m) {
  // Changes only ever counts up, so an equal sum means that nothing moved since the last call.
  // This lets callers call freely after each step without repeating the notification.
  uint32_t sum = m->Up.Changes + m->Dn.Changes;
  if (sum == m->ConCount) return;
  m->ConCount = sum;
  if (m->Ops && m->Ops->ConsChanged) m->Ops->ConsChanged(m);
  SwChannelNotify(m->Channel);
}

void SwMediaSetCapb(SwChannelMedia* m) {
  if (m->Flags & SW2_CHANNEL_MEDIA_FLAG_CAPB) return;
  m->Flags |= SW2_CHANNEL_MEDIA_FLAG_CAPB;
  SwChannelComplete(m->Channel);
}

void SwMediaReleaseChannel(SwChannel* ch) {
  // Two passes: the connections of all media go first, then the media. Releasing a connection
  // works on the far medium too, and that must still exist.
  for (SwChannelMedia*& m : ch->Media) {
    if (!m) continue;
    SwStreamReleaseAll(&m->Up);
    SwStreamReleaseAll(&m->Dn);
  }
  for (SwChannelMedia*& m : ch->Media) {
    if (!m) continue;
    // A copy, since detaching a port may change the medium's own list.
    std::vector<SwMixerPort*> ports = m->MixerPorts;
    for (SwMixerPort* p : ports) SwMixerPortDetach(p);
    SwMixerDetach(m);
    delete m;
    m = nullptr;
  }
}

namespace {

// The media reachable from m through connections, m first.
std::vector<SwChannelMedia*> Reachable(SwChannelMedia* m) {
  std::vector<SwChannelMedia*> seen{m};
  // Walks by index because the vector grows, and may move, during the loop. Connections count here
  // whatever their flags, even those not yet valid.
  for (size_t i = 0; i < seen.size(); ++i)
    for (SwChannelStream* s : {&seen[i]->Up, &seen[i]->Dn})
      for (SwConEnd* e : s->Cons) {
        SwChannelMedia* far = OtherEnd(e->Con, e)->Stream->Media;
        if (std::find(seen.begin(), seen.end(), far) == seen.end()) seen.push_back(far);
      }
  return seen;
}

uint32_t Weights(const SwMixer* mx) {
  uint32_t sum = 0;
  for (const SwChannelMedia* m : mx->Members) sum += m->Weight;
  return sum;
}

// Connected media share a group: the one of higher rank, then of the larger sum of member weights,
// then the source's keeps its members and takes the other's whole connected set.
void ShareGroup(SwChannelMedia* src, SwChannelMedia* dst) {
  SwMixer* a = src->Mixer;
  SwMixer* b = dst->Mixer;
  if (a && b) {
    if (a == b) return;
    uint32_t wa = Weights(a), wb = Weights(b);
    // Rank decides before weight: rank 1 with one member of weight 1 beats rank 0 with a sum of 5.
    // At equal rank 3 beats 2, and on a tie the source's group stays.
    bool srcKeeps = a->Rank != b->Rank ? a->Rank > b->Rank : wa != wb ? wa > wb : true;
    SwChannelMedia* mover = srcKeeps ? dst : src;
    // Leaving detaches everything reachable from the mover, so the join that follows finds those
    // media without a mixer and takes them along.
    SwMediaLeaveGroup(mover);
    SwMediaJoinGroup(mover, srcKeeps ? a : b);
  } else if (a) {
    SwMediaJoinGroup(dst, a);
  } else if (b) {
    SwMediaJoinGroup(src, b);
  } else {
    // The source is asked for a mixer first, then the destination. When neither can make one, the
    // two media are connected without a group.
    SwMixer* g = nullptr;
    if (src->Ops && src->Ops->CreateMixer) g = src->Ops->CreateMixer(src);
    if (!g && dst->Ops && dst->Ops->CreateMixer) g = dst->Ops->CreateMixer(dst);
    if (!g) return;
    SwMediaJoinGroup(src, g);
    SwMediaJoinGroup(dst, g);
  }
}

}  // namespace

void SwMediaJoinGroup(SwChannelMedia* m, SwMixer* group) {
  std::vector<SwChannelMedia*> joined;
  for (SwChannelMedia* x : Reachable(m)) {
    // Media that already belong to a mixer keep it; only m itself is attached without that test.
    if (x != m && x->Mixer) continue;
    SwMixerAttach(x, group);
    joined.push_back(x);
  }
  // Evaluated only after all are attached. TransAgree holds back a decoding source by its mixer,
  // so evaluating a medium before its neighbours are attached could connect a source that has to
  // wait for MXRDY.
  for (SwChannelMedia* x : joined) {
    SwStreamEvaluate(&x->Up);
    SwStreamEvaluate(&x->Dn);
  }
}

void SwMediaLeaveGroup(SwChannelMedia* m) {
  for (SwChannelMedia* x : Reachable(m))
    if (x->Mixer) SwMixerDetach(x);
}

SwStreamCon* SwStreamConCreate(uint32_t priority, SwChannelMedia* src, SwChannelMedia* dst) {
  // Must come before the new connection is linked in. Reachable would otherwise cross it, and
  // moving one side to the other's group would pull both sides out of their mixers.
  ShareGroup(src, dst);
  // The connection carries the source's Up stream to the destination's Dn stream and starts with
  // no flags. The caller must set VALID, raise both ValidCons and then have both streams
  // prioritised and evaluated.
  auto* con = new SwStreamCon{};
  con->Priority = priority;
  con->Up = {con, &src->Up, 0};
  con->Dn = {con, &dst->Dn, 0};
  Insert(&src->Up, &con->Up);
  Insert(&dst->Dn, &con->Dn);
  return con;
}

void SwStreamConSetPriority(SwStreamCon* con, uint32_t priority) {
  if (con->Priority == priority) return;
  con->Priority = priority;
  SwTraceCon(con);
  // Taken out and put back in both lists to restore their order. Which connections are active does
  // not change until SwStreamConPrioritise runs.
  for (SwConEnd* e : {&con->Up, &con->Dn}) {
    Unlink(e->Stream, e);
    Insert(e->Stream, e);
  }
}

void SwStreamConDestroy(SwStreamCon* con) {
  // Set first, because DeactivateEnd reads it. The ends stay linked until the peers have been
  // told; the streams left behind are not prioritised again here, so a caller that frees a limited
  // place must do that itself.
  con->Flags |= SW2_CHANNEL_CON_FLAG_DESTROY;
  if (con->Flags & SW2_CHANNEL_CON_FLAG_VALID) {
    con->Flags &= ~SW2_CHANNEL_CON_FLAG_VALID;
    --con->Up.Stream->ValidCons;
    --con->Dn.Stream->ValidCons;
  }
  DeactivateEnd(con, &con->Up);
  DeactivateEnd(con, &con->Dn);
  SwTraceCon(con);
  Unlink(con->Up.Stream, &con->Up);
  Unlink(con->Dn.Stream, &con->Dn);
  // Out of its transaction's lists; one that had not reached its target lets the transaction go on.
  if (con->Trans) SwConnTransForget(con->Trans, con);
  delete con;
}

// Gives the stream's ActiveLimit places to its first valid connections. With a limit of 1 and
// valid connections of priority 5 and 3, the first loop takes the place from 3 and the second
// gives it to 5. Dropping comes before adding, so the old peer is gone before a new one is made
// active.
void SwStreamConPrioritise(SwChannelStream* s) {
  uint32_t valid = 0;
  Snapshot<SwConEnd*> ends(s->Cons);
  for (SwConEnd* e : ends) {
    bool isValid = e->Con->Flags & SW2_CHANNEL_CON_FLAG_VALID;
    if (isValid) ++valid;
    // Invalid connections lose their place but do not use one up.
    if (!isValid || valid > s->ActiveLimit) {
      if (e->ConFlags & SW2_CHANNEL_CON_STREAM_FLAG_ACTIVE) ++s->Changes;
      DeactivateEnd(e->Con, e);
    }
  }
  valid = 0;
  for (SwConEnd* e : ends) {
    SwStreamCon* con = e->Con;
    if (!(con->Flags & SW2_CHANNEL_CON_FLAG_VALID)) continue;
    if (++valid > s->ActiveLimit) break;
    if (!(e->ConFlags & SW2_CHANNEL_CON_STREAM_FLAG_ACTIVE)) {
      e->ConFlags |= SW2_CHANNEL_CON_STREAM_FLAG_ACTIVE;
      ++s->Changes;
    }
    // Whichever end is prioritised second makes the connection active, so both streams must be run
    // through this function.
    if ((OtherEnd(con, e)->ConFlags & SW2_CHANNEL_CON_STREAM_FLAG_ACTIVE) &&
        !(con->Flags & SW2_CHANNEL_CON_FLAG_ACTIVE)) {
      con->Flags |= SW2_CHANNEL_CON_FLAG_ACTIVE;
      ++con->Up.Stream->ActiveCons;
      ++con->Dn.Stream->ActiveCons;
      SwTraceCon(con);
    }
  }
}

namespace {
// Both media pass the payload the same way (network and full transcoding both on or both off), and
// a source that decodes inside a group waits until the group takes its members.
bool TransAgree(const SwChannelMedia* src, const SwChannelMedia* dst) {
  const uint32_t active = SW2_CHANNEL_MEDIA_TRANS_ACTIVE;
  // The exclusive or leaves the bit set when just one of the two media has it active.
  if ((src->NetTransFlags ^ dst->NetTransFlags) & active) return false;
  if ((src->FullTransFlags ^ dst->FullTransFlags) & active) return false;
  return !((src->FullTransFlags & active) && src->Mixer && !(src->Flags & SW2_CHANNEL_MEDIA_FLAG_MXRDY));
}
}  // namespace

void SwStreamEvaluate(SwChannelStream* s) {
  Snapshot<SwConEnd*> ends(s->Cons);
  for (SwConEnd* e : ends) {
    SwStreamCon* con = e->Con;
    if (!(con->Flags & SW2_CHANNEL_CON_FLAG_ACTIVE) || (con->Flags & SW2_CHANNEL_CON_FLAG_CONNECT)) continue;
    SwChannelStream* up = con->Up.Stream;
    SwChannelStream* dn = con->Dn.Stream;
    if (!(up->Flags & SW2_CHANNEL_STREAM_FLAG_ACTIVE) || !(dn->Flags & SW2_CHANNEL_STREAM_FLAG_ACTIVE))
      continue;
    if (!TransAgree(up->Media, dn->Media)) continue;
    // Counts and flags are in place before PeerUp, which may run the whole connect through before
    // returning. With the default operations SwStreamConnected has then already told the
    // destination, and the test below finds its flag set.
    ++up->ConnectCons;
    ++dn->ConnectCons;
    con->Flags |= SW2_CHANNEL_CON_FLAG_CONNECT;
    con->Up.ConFlags |= SW2_CHANNEL_CON_STREAM_FLAG_CONNECT;
    PeerUp(up, dn);
    // The destination end follows once its source is connected (else from SwStreamConnected).
    if ((up->Flags & SW2_CHANNEL_STREAM_FLAG_CONNECTED) && (con->Flags & SW2_CHANNEL_CON_FLAG_CONNECT) &&
        !(con->Dn.ConFlags & SW2_CHANNEL_CON_STREAM_FLAG_CONNECT)) {
      con->Dn.ConFlags |= SW2_CHANNEL_CON_STREAM_FLAG_CONNECT;
      PeerUp(dn, up);
    }
  }
}

void SwStreamDropConnected(SwChannelStream* s) {
  Snapshot<SwConEnd*> ends(s->Cons);
  for (SwConEnd* e : ends) DropConnect(e->Con);
}

void SwStreamReleaseAll(SwChannelStream* s) {
  std::vector<SwConEnd*> ends = s->Cons;
  for (SwConEnd* e : ends) {
    SwStreamCon* con = e->Con;
    // The connection is made invalid before the far stream is prioritised, so its place there
    // passes on: with a limit of 1 the far stream's next valid connection becomes active now. The
    // connection itself is destroyed last, once nothing here needs it.
    DropConnect(con);
    if (con->Flags & SW2_CHANNEL_CON_FLAG_VALID) {
      con->Flags &= ~SW2_CHANNEL_CON_FLAG_VALID;
      --con->Up.Stream->ValidCons;
      --con->Dn.Stream->ValidCons;
    }
    ++s->Changes;
    SwChannelStream* far = OtherEnd(con, e)->Stream;
    SwStreamConPrioritise(far);
    SwStreamEvaluate(far);
    SwMediaConsChanged(far->Media);
    SwStreamConDestroy(con);
  }
  // PeerGone takes down a connected stream but lets a connecting one finish. Here that is cut
  // short, since the stream's medium may be about to be deleted.
  if (s->Flags & SW2_CHANNEL_STREAM_FLAG_CONNECTING) {
    s->Flags &= ~SW2_CHANNEL_STREAM_FLAG_CONNECTING;
    Disconnecting(s);
  }
}

void SwStreamConnected(SwChannelStream* s) {
  // An answer that comes when no connect is under way is ignored.
  if (!(s->Flags & SW2_CHANNEL_STREAM_FLAG_CONNECTING)) return;
  if ((s->Flags & SW2_CHANNEL_STREAM_FLAG_CONNECT) && !(s->Flags & SW2_CHANNEL_STREAM_FLAG_RECONNECT)) {
    s->Flags = (s->Flags & ~SW2_CHANNEL_STREAM_FLAG_CONNECTING) | SW2_CHANNEL_STREAM_FLAG_CONNECTED;
    SwTraceStream(s);
    // Destinations wait for their source, so each one still untold hears of its peer now. A Dn
    // stream has nothing further to start.
    if (s->Direction == SW_STREAM_UP) {
      Snapshot<SwConEnd*> ends(s->Cons);
      for (SwConEnd* e : ends) {
        SwStreamCon* con = e->Con;
        if ((con->Flags & SW2_CHANNEL_CON_FLAG_CONNECT) &&
            !(con->Dn.ConFlags & SW2_CHANNEL_CON_STREAM_FLAG_CONNECT)) {
          con->Dn.ConFlags |= SW2_CHANNEL_CON_STREAM_FLAG_CONNECT;
          PeerUp(con->Dn.Stream, s);
        }
      }
    }
    StreamTold(s);
    return;
  }
  // The peers went, or were replaced, while the connect ran. CONNECT is left as it is, and
  // SwStreamDisconnected reads it to decide whether to start over.
  s->Flags &= ~(SW2_CHANNEL_STREAM_FLAG_CONNECTING | SW2_CHANNEL_STREAM_FLAG_CONNECTED |
                SW2_CHANNEL_STREAM_FLAG_RECONNECT);
  Disconnecting(s);
}

void SwStreamDisconnected(SwChannelStream* s) {
  // Also taken while connecting, so a connect that ends without success can be reported this way.
  if (!(s->Flags & (SW2_CHANNEL_STREAM_FLAG_CONNECTING | SW2_CHANNEL_STREAM_FLAG_DISCONNECTING))) return;
  s->Flags &= ~(SW2_CHANNEL_STREAM_FLAG_CONNECTED | SW2_CHANNEL_STREAM_FLAG_DISCONNECTING |
                SW2_CHANNEL_STREAM_FLAG_CONNECTING);
  SwTraceStream(s);
  // A peer is still wanted or came in the meantime, so the stream goes straight back to
  // connecting. Nobody is told, because it has not settled.
  if (s->Flags & SW2_CHANNEL_STREAM_FLAG_CONNECT) {
    s->Flags &= ~SW2_CHANNEL_STREAM_FLAG_RECONNECT;
    Connecting(s);
    return;
  }
  StreamTold(s);
}

void SwStreamFail(SwChannelStream* s, int32_t result) {
  // Clearing ACTIVE first keeps SwStreamEvaluate from connecting the stream again while its peers
  // are being dropped.
  if (s->Flags & SW2_CHANNEL_STREAM_FLAG_ACTIVE) {
    s->Flags &= ~SW2_CHANNEL_STREAM_FLAG_ACTIVE;
    SwTraceStream(s);
    SwStreamDropConnected(s);
  }
  if (!(s->Flags & SW2_CHANNEL_STREAM_FLAG_ERROR)) {
    s->Flags |= SW2_CHANNEL_STREAM_FLAG_ERROR;
    s->Media->Result = result;
    // The channels at the far ends hear of it too (their expected media may now be all connected
    // or none).
    std::vector<SwChannel*> far;
    for (SwConEnd* e : s->Cons) {
      SwChannelStream* fs = OtherEnd(e->Con, e)->Stream;
      if (fs->Channel != s->Channel) far.push_back(fs->Channel);
    }
    // The far end of an Up stream is a Dn stream and the reverse, so the far channel is notified
    // for the opposite direction.
    for (SwChannel* ch : far) SwStreamNotify(ch, s->Direction == SW_STREAM_UP ? SW_STREAM_DN : SW_STREAM_UP);
    // The requests waiting for this stream end with the failure, once.
    std::vector<SwStreamCon*> cons;
    for (SwConEnd* e : s->Cons) cons.push_back(e->Con);
    // Works on a copy, because leaving a transaction may end it and so unlink connections from
    // this stream. The result is stored before leaving, since the answer may go out at that
    // moment.
    for (SwStreamCon* con : cons)
      if (con->Trans && !con->Reached) {
        con->Trans->Result = result;
        TransLeave(con);
      }
  }
  bool reconnect = s->Flags & SW2_CHANNEL_STREAM_FLAG_RECONNECT;
  s->Flags &= ~(SW2_CHANNEL_STREAM_FLAG_CONNECTED | SW2_CHANNEL_STREAM_FLAG_CONNECTING |
                SW2_CHANNEL_STREAM_FLAG_DISCONNECTING);
  // A connect for a newer peer was pending, so the failure of the old one is cleared and the
  // stream tries again.
  if (reconnect) {
    s->Flags &= ~(SW2_CHANNEL_STREAM_FLAG_ERROR | SW2_CHANNEL_STREAM_FLAG_RECONNECT);
    Connecting(s);
  }
  StreamTold(s);
}

// Finds the one far stream among the active connections. Null with the error untouched means there
// is none; null with it set means a second one or a missing DTMF mode. The flag is never cleared
// here, so the caller must do that.
SwChannelStream* SwStreamSinglePeer(SwChannelStream* s, uint32_t flags, bool* error) {
  constexpr int32_t kChannelTypeMft = 16;
  constexpr uint32_t kDetStack = 4, kGenStack = 32;
  SwChannelStream* found = nullptr;
  for (SwConEnd* e : s->Cons) {
    if (!(e->Con->Flags & SW2_CHANNEL_CON_FLAG_ACTIVE)) continue;
    SwChannelStream* far = OtherEnd(e->Con, e)->Stream;
    if (!far) continue;
    // Channels of this type do not count as the peer. When the caller asks for SW_MEDIA_FIND_DTMF,
    // the medium must have bit 4 set for an Up stream or bit 32 for a Dn stream: a mode of 4
    // passes for Up and is an error for Dn.
    if (far->Channel->Type == kChannelTypeMft) {
      uint32_t need = s->Direction == SW_STREAM_UP ? kDetStack : kGenStack;
      if ((flags & SW_MEDIA_FIND_DTMF) && !(uint32_t(s->Media->DtmfMode) & need)) {
        *error = true;
        return nullptr;
      }
      continue;
    }
    if (found) {
      *error = true;
      return nullptr;
    }
    found = far;
  }
  return found;
}

SwConEnd* SwStreamFindCon(SwChannelStream* s, int32_t channelId) {
  // Gives the first match in priority order whatever its flags, so callers that care must test
  // VALID themselves.
  for (SwConEnd* e : s->Cons)
    if (OtherEnd(e->Con, e)->Stream->Channel->Id == channelId) return e;
  return nullptr;
}

// ---- connect transactions ----

void SwConnTransForget(SwConnTrans* t, SwStreamCon* con) {
  for (auto* v : {&t->ConnectList, &t->DisconnectList})
    v->erase(std::remove(v->begin(), v->end(), con), v->end());
  // Read before the link is cut. A connection that had reached its target has already given back
  // its reference; the release comes last because it may delete the transaction.
  bool pending = !con->Reached;
  con->Trans = nullptr;
  if (pending) TransRelease(t);
}

namespace {

void TransRelease(SwConnTrans* t) {
  if (--t->Refs > 0) return;
  // The lists are moved out and each link is cut before its connection is destroyed, so
  // SwStreamConDestroy does not reach back into the transaction that is ending.
  std::vector<SwStreamCon*> connects = std::move(t->ConnectList), disconnects = std::move(t->DisconnectList);
  for (SwStreamCon* con : connects) con->Trans = nullptr;
  for (SwStreamCon* con : disconnects) {
    con->Trans = nullptr;
    // Noted now, because the connection is gone when the two media are told of the change.
    SwChannelMedia* a = con->Up.Stream->Media;
    SwChannelMedia* b = con->Dn.Stream->Media;
    SwStreamConDestroy(con);
    SwMediaConsChanged(a);
    SwMediaConsChanged(b);
  }
  KerMessAddIe(&t->Answer, &t->Result, SW_IE_RESULT, 4);
  KerMessSendFrom(t->Answer, t->Dest, t->Context->OwnHandle);
  delete t;
}

void Track(SwConnTrans* t, SwStreamCon* con, bool disconnect) {
  // An earlier transaction must let go of the connection first. If that one was a disconnect, its
  // end would otherwise destroy a connection that this request wants to keep. Letting go may
  // complete the earlier request and send its answer.
  if (con->Trans == t) {
    // Already listed by this request: only which list may change.
    if (con->InDisconnect == disconnect) return;
    SwConnTransForget(t, con);
  } else if (con->Trans) {
    SwConnTransForget(con->Trans, con);
  }
  con->Trans = t;
  con->InDisconnect = disconnect;
  con->Reached = false;
  ++t->Refs;
  (disconnect ? t->DisconnectList : t->ConnectList).push_back(con);
}

SwChannel* ById(SwContext* c, int32_t id) {
  return id == -1 ? nullptr : SwChannelFind(c, id);
}

void Connect(SwConnTrans* t, int32_t srcId, int32_t dstId) {
  SwChannel* src = ById(t->Context, srcId);
  SwChannel* dst = ById(t->Context, dstId);
  // A missing channel puts an error into the answer, whereas Disconnect passes over an unknown id
  // in silence.
  if (!src || !dst) {
    t->Result = SW_RESULT_NOT_FOUND;
    return;
  }
  for (int type = 0; type < 3; ++type) {
    SwChannelMedia* a = src->Media[type];
    SwChannelMedia* b = dst->Media[type];
    if (!a || !b) continue;
    SwConEnd* end = SwStreamFindCon(&b->Dn, src->Id);
    SwStreamCon* con = end ? end->Con : nullptr;
    // Ends the whole loop: media types handled before this one stay connected, later ones are not
    // tried.
    if (con && (con->Flags & SW2_CHANNEL_CON_FLAG_VALID)) {
      t->Result = SW_RESULT_ALREADY_CONNECTED;
      return;
    }
    // The connection exists but is not valid, for instance because a disconnect still waits for
    // its streams. It is reused with the new priority, and Track takes it away from that
    // disconnect.
    if (con)
      SwStreamConSetPriority(con, t->Priority);
    else
      con = SwStreamConCreate(t->Priority, a, b);
    Track(t, con, false);
    con->Flags |= SW2_CHANNEL_CON_FLAG_VALID;
    ++con->Up.Stream->ValidCons;
    ++con->Dn.Stream->ValidCons;
  }
}

void Disconnect(SwConnTrans* t, const SW_S_CHANNEL& a, const SW_S_CHANNEL& b) {
  if (a.Upstream == -1 || b.Upstream == -1) return;
  SwChannel* chA = ById(t->Context, a.Upstream);
  SwChannel* chB = ById(t->Context, b.Upstream);
  if (!chA || !chB) return;
  // Takes down one direction, from chA's Up streams to chB's Dn streams; the request calls this
  // twice with the sides exchanged. VALID is only cleared here, and the connection lives on until
  // the transaction ends.
  for (SwChannelMedia* m : chB->Media) {
    if (!m) continue;
    SwConEnd* end = SwStreamFindCon(&m->Dn, chA->Id);
    if (!end || !(end->Con->Flags & SW2_CHANNEL_CON_FLAG_VALID)) continue;
    SwStreamCon* con = end->Con;
    Track(t, con, true);
    con->Flags &= ~SW2_CHANNEL_CON_FLAG_VALID;
    --con->Up.Stream->ValidCons;
    --con->Dn.Stream->ValidCons;
  }
}

// Both endpoints apply the change of a connection.
void Apply(SwStreamCon* con) {
  SwChannelStream* up = con->Up.Stream;
  SwChannelStream* dn = con->Dn.Stream;
  // Both ends are prioritised before either is evaluated, because the connection becomes active
  // only when the second end has its place.
  SwStreamConPrioritise(up);
  SwStreamConPrioritise(dn);
  SwStreamEvaluate(up);
  SwStreamEvaluate(dn);
}

void Finish(SwStreamCon* con, SwChannel* a, SwChannel* b) {
  SwMediaConsChanged(con->Up.Stream->Media);
  SwMediaConsChanged(con->Dn.Stream->Media);
  // Needed for changes after which no stream reports anything, such as a connection between two
  // streams that are both connected already. Without it the request would wait for an event that
  // does not come.
  CheckTarget(con);
  --a->Busy;
  --b->Busy;
  SwChannelNotify(a);
  SwChannelNotify(b);
}

// Applies every change before finishing any, with Busy raised on the channels meanwhile, so
// channels are notified when the whole request is in place. The channels are noted beforehand so
// that the same ones have Busy lowered again.
void Start(SwConnTrans* t) {
  Snapshot<SwStreamCon*> all(t->ConnectList);
  for (SwStreamCon* con : t->DisconnectList) all.push_back(con);
  Snapshot<std::pair<SwChannel*, SwChannel*>> chans;
  for (SwStreamCon* con : all) {
    chans.push_back({con->Up.Stream->Channel, con->Dn.Stream->Channel});
    ++chans[chans.size() - 1].first->Busy;
    ++chans[chans.size() - 1].second->Busy;
    Apply(con);
  }
  for (size_t i = 0; i < all.size(); ++i) Finish(all[i], chans[i].first, chans[i].second);
}

SW_S_CHANNEL RefIds(KerMess* m, int32_t id) {
  const auto* r = static_cast<const SW_S_REF_CHANNEL*>(PsMsgIe(m, id, sizeof(SW_S_REF_CHANNEL)));
  // An absent element reads as -1 in both directions, which the callers treat as no channel.
  return r ? r->ChannelId : SW_S_CHANNEL{-1, -1};
}

}  // namespace

int SwConnectRequest(SwContext* c, KerMess* m) {
  if (m->Id != KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ &&
      m->Id != KER_MESS_ENUM_SW_CONTROL_RECONNECT_CHAN_REQ &&
      m->Id != KER_MESS_ENUM_SW_CONTROL_DISCONNECT_CHAN_REQ)
    return 0;
  auto* t = new SwConnTrans{};
  t->Context = c;
  t->Answer = KerMessNew(KER_MESS_GROUP_SW_CONTROL, uint16_t(m->Id + 1), 64);
  KerMessAddIeCopy(&t->Answer, KerMessFindIe(m, IE_REFERENCE));
  t->Dest = m->SrcHandle;
  t->Priority =
      KerMessFindIe(m, SW_IE_CONNECT_HIGH_PRIORITY) ? SW_CONNECT_PRIORITY_HIGH : SW_CONNECT_PRIORITY;
  // The request's own reference keeps the answer back until Start is through, even if each
  // connection reaches its target at once. When nothing was tracked, the release at the end sends
  // the answer immediately.
  t->Refs = 1;
  SW_S_CHANNEL s = RefIds(m, SW_IE_SRC_REF_CHANNEL), d = RefIds(m, SW_IE_DST_REF_CHANNEL);
  if (m->Id == KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ) {
    // Each direction stands alone and is left out when either id is -1: source {5, -1} with
    // destination {-1, 7} connects only 5 to 7.
    if (s.Upstream != -1 && d.Downstream != -1) Connect(t, s.Upstream, d.Downstream);
    if (d.Upstream != -1 && s.Downstream != -1) Connect(t, d.Upstream, s.Downstream);
  } else if (m->Id == KER_MESS_ENUM_SW_CONTROL_DISCONNECT_CHAN_REQ) {
    Disconnect(t, s, d);
    Disconnect(t, d, s);
  } else {
    SW_S_CHANNEL r = RefIds(m, SW_IE_RECONNECT_REF_CHANNEL);
    // The channel r takes the place of s towards d, and a direction is disconnected only when its
    // id changes. With s {5, 5}, r {6, 6} and d {7, 7}, both directions between 5 and 7 go and
    // those between 6 and 7 come. Disconnects are entered first.
    if (r.Downstream != s.Downstream) Disconnect(t, d, s);
    if (r.Upstream != s.Upstream) Disconnect(t, s, d);
    if (r.Upstream != -1 && d.Downstream != -1) Connect(t, r.Upstream, d.Downstream);
    if (d.Upstream != -1 && r.Downstream != -1) Connect(t, d.Upstream, r.Downstream);
  }
  Start(t);
  TransRelease(t);
  return 1;
}

int SwConnectAudio(uint32_t priority, SwChannel* a, SwChannel* b) {
  SwChannelMedia* ma = a->Media[SW_MEDIA_AUDIO];
  SwChannelMedia* mb = b->Media[SW_MEDIA_AUDIO];
  if (!ma || !mb) return 0;
  // Connects one direction, a's Up to b's Dn. An existing connection counts as success whatever
  // its state; 0 is returned only when a side has no audio medium.
  if (SwStreamFindCon(&ma->Up, b->Id)) return 1;
  SwStreamCon* con = SwStreamConCreate(priority, ma, mb);
  con->Flags |= SW2_CHANNEL_CON_FLAG_VALID;
  ++con->Up.Stream->ValidCons;
  ++con->Dn.Stream->ValidCons;
  ++a->Busy;
  ++b->Busy;
  Apply(con);
  SwMediaConsChanged(ma);
  SwMediaConsChanged(mb);
  --a->Busy;
  --b->Busy;
  SwChannelNotify(a);
  SwChannelNotify(b);
  return 1;
}

void SwDisconnectAudio(SwChannel* a, int32_t channelIdB) {
  SwChannelMedia* ma = a->Media[SW_MEDIA_AUDIO];
  if (!ma) return;
  SwConEnd* e = SwStreamFindCon(&ma->Up, channelIdB);
  if (!e) return;
  SwStreamCon* con = e->Con;
  SwChannel* b = con->Dn.Stream->Channel;
  SwChannelMedia* mb = con->Dn.Stream->Media;
  // A connection that a pending disconnect has already made invalid has had its counts lowered, so
  // they are not lowered again.
  if (con->Flags & SW2_CHANNEL_CON_FLAG_VALID) {
    con->Flags &= ~SW2_CHANNEL_CON_FLAG_VALID;
    --con->Up.Stream->ValidCons;
    --con->Dn.Stream->ValidCons;
  }
  ++a->Busy;
  ++b->Busy;
  Apply(con);
  SwMediaConsChanged(ma);
  SwMediaConsChanged(mb);
  --a->Busy;
  --b->Busy;
  SwChannelNotify(a);
  SwChannelNotify(b);
  // No transaction is waited for here: the connection goes at once, even if its streams are still
  // disconnecting. Should a request be tracking it, SwStreamConDestroy takes it out of that
  // request's lists.
  SwStreamConDestroy(con);
}
