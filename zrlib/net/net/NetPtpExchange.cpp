// PTP exchange arithmetic, the step guard and the bridge cycle.
#include "zrlib/net/net/NetPtpExchange.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Turns exchange timestamps into path delays and clock corrections, and tracks the exchanges that
// supply them. NetPtpPeerLink gathers the times of Syncs and delay requests, marking arrivals with
// flag bits; once a method reports completion, the caller runs Finish, which computes the result
// and resets the exchange. NetPtpBridgeCycle samples the offset with numbered requests, and
// NetPtpStepGuard judges whether a correction may go through. No clock is read and nothing is
// locked: times come in as arguments, and each object needs one thread at a time.
int64_t Abs(int64_t v) {
  return v < 0 ? -v : v;
}

}  // namespace

// Each difference is taken on one clock, so the offset between the clocks cancels out. With ta
// 1000, tb 1350, tc 2350 and td 2100, the delay is (1100 - 1000) / 2 = 50. The early returns leave
// *delay untouched, while a result over the limit sets it to 0; Finish relies on this difference.
NetPtpResult NetPtpDelayReqResult(int64_t ta, int64_t tb, int64_t tc, int64_t td, int syncs, int64_t limit,
                                  int64_t* delay) {
  if (syncs <= 0) return NetPtpResult::NoValidSync;
  if (tc - tb < 0) return NetPtpResult::InconsistentTime;
  if (td - ta < 0) return NetPtpResult::InconsistentPeerTime;
  *delay = ((td - ta) - (tc - tb)) / 2;
  if (Abs(*delay) <= limit) return NetPtpResult::Ok;
  *delay = 0;
  return NetPtpResult::InsufficientAccuracy;
}

// The round trip less the peer's turnaround, halved: tc 100, tf 400, td 1000 and te 1200 give (300
// - 200) / 2 = 50.
NetPtpResult NetPtpPdelayResult(int64_t tc, int64_t td, int64_t te, int64_t tf, int64_t limit, int64_t* delay) {
  if (tf - tc < 0) return NetPtpResult::InconsistentTime;
  if (te - td < 0) return NetPtpResult::InconsistentPeerTime;
  *delay = ((tf - tc) - (te - td)) / 2;
  if (Abs(*delay) <= limit) return NetPtpResult::Ok;
  *delay = 0;
  return NetPtpResult::InsufficientAccuracy;
}

// A positive result means the local clock is behind. With t1 1000, t2 1350 and delay 50 it is
// -300. A slightly negative measured delay can pass the limit check, so it is raised to 0 here.
int64_t NetPtpSyncCorrection(int64_t t1, int64_t t2, int64_t delay) {
  return t1 + std::max<int64_t>(delay, 0) - t2;
}

NetPtpStep NetPtpStepGuard::Offer(int64_t correction) {
  if (Abs(correction) <= stepLimit_) {
    // A small correction also breaks a run of large ones.
    candidates_.clear();
    return NetPtpStep::Apply;
  }
  // A step only counts with the ones just before it when they agree; otherwise it starts a new run.
  if (!candidates_.empty() && Abs(correction - candidates_.back()) > kNetPtpAccuracyLimit) candidates_.clear();
  // Each large correction is compared with the latest candidate. 20000000, 20050000 and 20090000
  // differ by at most 50000, so the first two are held and the third goes through.
  candidates_.push_back(correction);
  if (int(candidates_.size()) < kNetPtpStepAgreements) return NetPtpStep::Hold;
  candidates_.clear();
  return NetPtpStep::ApplyStep;
}

uint32_t NetPtpBridgeCycle::Request(int64_t now) {
  // The sequence is not reset with the counters, so a late answer to an earlier cycle does not
  // match a request of this one.
  if (!inProgress_) {
    inProgress_ = true;
    ended_ = false;
    attempts_ = valid_ = rejects_ = 0;
    bestOffset_ = bestRoundTrip_ = INT64_MAX;
  }
  ++attempts_;
  outstanding_ = true;
  t1_ = now;
  return sequence_++;
}

bool NetPtpBridgeCycle::Response(uint32_t sequence, int64_t t2, int64_t now) {
  // Only the newest request can match. The unsigned subtraction also holds when sequence_ has
  // wrapped to 0.
  if (!inProgress_ || !outstanding_ || sequence != sequence_ - 1) return false;
  outstanding_ = false;
  if (now - t1_ < 0) {
    ++rejects_;
  } else {
    // Compares t2 with the midpoint of sending and receiving: t1 1000, now 1200 and t2 1150 give
    // (2300 - 2200) / 2 = 50.
    int64_t offset = (2 * t2 - t1_ - now) / 2;
    // The sample with the offset nearest zero wins, and the round trip kept is that sample's, not
    // the shortest seen. INT64_MAX marks that there is none yet.
    if (bestOffset_ == INT64_MAX || Abs(offset) < Abs(bestOffset_)) {
      bestOffset_ = offset;
      bestRoundTrip_ = now - t1_;
    }
    ++valid_;
  }
  Settle();
  return true;
}

void NetPtpBridgeCycle::Timeout(int64_t) {
  if (!inProgress_ || !outstanding_) return;
  outstanding_ = false;
  ++rejects_;
  Settle();
}

void NetPtpBridgeCycle::Settle() {
  // Three valid answers end the cycle early only with a short enough round trip; at the last
  // attempt they suffice with any. Rejected and timed-out requests use up attempts too.
  if (valid_ >= kRequiredResponses && (bestRoundTrip_ <= kMaxRoundTrip || attempts_ >= kMaxAttempts)) {
    result_ = NetPtpResult::Ok;
  } else if (attempts_ >= kMaxAttempts) {
    result_ = NetPtpResult::NotEnoughResponses;
  } else {
    return;
  }
  inProgress_ = false;
  ended_ = true;
}

void NetPtpBridgeCycle::Cancel() {
  if (!inProgress_) return;
  inProgress_ = outstanding_ = false;
  ended_ = true;
  result_ = NetPtpResult::Cancel;
}

// ---- peer link ----

void NetPtpPeerLink::Process(int64_t t1, int64_t t2, int64_t* correction) {
  // Drift is the relative rate error between two Syncs: 10000000 units on the master against
  // 10000100 here gives 0.00001. The first Sync has nothing to compare with.
  if (havePrevious_) {
    double span = double(t1 - t1_);
    drift_ = double((t2 - t2_) - (t1 - t1_));
    if (span != 0) drift_ /= span;
  }
  havePrevious_ = true;
  ++syncs_;
  t1_ = t1;
  t2_ = t2;
  awaitingFollowUp_ = false;
  *correction = NetPtpSyncCorrection(t1, t2, delay_);
}

bool NetPtpPeerLink::Sync(const NetPtpMessage& m, const NET_S_IP_ADDR& sender, int64_t received, int64_t* correction) {
  // Anyone on the link can claim the master's identity: only the configured peer's address counts.
  if (NetAddrCompare(&sender, &peerIp_) != 0) return false;
  master_ = sender;
  syncSequence_ = uint16_t(m.Header.Sequence);
  // Kept because the Follow_Up brings only the master's send time. A newer Sync replaces this one,
  // and its Follow_Up is then the only one accepted.
  syncReceived_ = received;
  awaitingFollowUp_ = false;
  if (m.Header.Flags & NET_B_PTP_MSG_FLAGS_TWO_STEP) {
    awaitingFollowUp_ = true;
    return false;
  }
  Process(m.Timestamp, received, correction);
  return true;
}

bool NetPtpPeerLink::FollowUp(const NetPtpMessage& m, const NET_S_IP_ADDR& sender, int64_t* correction) {
  if (NetAddrCompare(&sender, &peerIp_) != 0) return false;
  if (!awaitingFollowUp_ || uint16_t(m.Header.Sequence) != syncSequence_) return false;
  // Process clears the wait, so a repeated Follow_Up is refused.
  Process(m.Timestamp, syncReceived_, correction);
  return true;
}

bool NetPtpPeerLink::StartDelayReq(uint16_t* sequence) {
  if (flags_ != 0 || syncs_ == 0) return false;
  // Copied so that a Sync arriving during the exchange cannot change the pair it is computed from.
  ta_ = t1_;
  tb_ = t2_;
  flags_ = kDelayReq;
  *sequence = ++requestSequence_;
  return true;
}

bool NetPtpPeerLink::StartPdelayReq(uint16_t* sequence) {
  if (flags_ != 0) return false;
  flags_ = kPdelayReq;
  *sequence = ++requestSequence_;
  return true;
}

bool NetPtpPeerLink::DelayReqSent(int64_t tc) {
  if (!(flags_ & kDelayReq)) return false;
  tc_ = tc;
  flags_ |= kDelaySent;
  // The transmit report may come after the answer; whichever arrives second completes the
  // exchange.
  return (flags_ & kDelayResp) != 0;
}

bool NetPtpPeerLink::DelayResp(const NetPtpMessage& m, const NET_S_IP_ADDR& sender) {
  if (!(flags_ & kDelayReq) || (flags_ & kDelayResp) || uint16_t(m.Header.Sequence) != requestSequence_) return false;
  if (NetAddrCompare(&sender, &master_) != 0) return false;
  td_ = m.Timestamp;
  flags_ |= kDelayResp;
  return (flags_ & kDelaySent) != 0;
}

bool NetPtpPeerLink::PdelayReqSent(int64_t tc) {
  if (!(flags_ & kPdelayReq) || (flags_ & kPdelaySent)) return false;
  tc_ = tc;
  flags_ |= kPdelaySent;
  return flags_ == kPdelayDone;
}

bool NetPtpPeerLink::PdelayResp(const NetPtpMessage& m, const NET_S_IP_ADDR& sender, int64_t received) {
  if (!(flags_ & kPdelayReq) || (flags_ & kPdelayResp) || uint16_t(m.Header.Sequence) != requestSequence_) return false;
  if (NetAddrCompare(&sender, &peerIp_) != 0) return false;
  tf_ = received;
  td_ = m.Timestamp;
  flags_ |= kPdelayResp;
  if (!(m.Header.Flags & NET_B_PTP_MSG_FLAGS_TWO_STEP)) {
    // A one-step answer brings no follow-up: the peer's turnaround is in its correction field
    // (scaled nanoseconds, 2^-16 ns).
    te_ = td_ + m.Header.Correction / 65536 / 100;
    flags_ |= kPdelayOrigin;
  }
  return flags_ == kPdelayDone;
}

bool NetPtpPeerLink::PdelayRespFollowUp(const NetPtpMessage& m, const NET_S_IP_ADDR& sender) {
  // Does not require the response to be there already, so a follow-up that overtakes it still
  // counts.
  if (!(flags_ & kPdelayReq) || (flags_ & kPdelayOrigin) || uint16_t(m.Header.Sequence) != requestSequence_)
    return false;
  if (NetAddrCompare(&sender, &peerIp_) != 0) return false;
  te_ = m.Timestamp;
  flags_ |= kPdelayOrigin;
  return flags_ == kPdelayDone;
}

NetPtpResult NetPtpPeerLink::Finish(bool timedOut, int64_t* correction, bool* corrects) {
  NetPtpResult r = NetPtpResult::NoResponse;
  if (corrects) *corrects = false;
  if (!timedOut && (flags_ & kPdelayReq)) {
    int64_t delay = delay_;
    r = NetPtpPdelayResult(tc_, td_, te_, tf_, kNetPtpAccuracyLimit, &delay);
    // An inaccurate result stores 0 and drops the old delay; inconsistent times keep the old one.
    if (r == NetPtpResult::Ok || r == NetPtpResult::InsufficientAccuracy) delay_ = delay;
    // With no Sync to go by, the peer's response serves as one: te_ is its send time and tf_ its
    // receipt.
    if (r == NetPtpResult::Ok && syncs_ == 0 && correction && corrects) {
      *correction = te_ + std::max<int64_t>(delay_, 0) - tf_;
      *corrects = true;
    }
  } else if (!timedOut) {
    int64_t delay = delay_;
    r = NetPtpDelayReqResult(ta_, tb_, tc_, td_, syncs_, kNetPtpAccuracyLimit, &delay);
    if (r == NetPtpResult::Ok || r == NetPtpResult::InsufficientAccuracy) delay_ = delay;
  }
  // Cleared whatever the result, so the next Delay_Req needs a fresh Sync. Completeness is not
  // checked here: without a timeout, call this only once the exchange is reported complete.
  syncs_ = 0;
  flags_ = 0;
  return r;
}
