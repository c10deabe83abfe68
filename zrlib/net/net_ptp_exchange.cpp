// PTP exchange arithmetic, the step guard and the bridge cycle.
#include "zrlib/net/net_ptp_exchange.h"

#include <algorithm>
#include <cstdlib>

namespace {

int64_t Abs(int64_t v) {
  return v < 0 ? -v : v;
}

}  // namespace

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

NetPtpResult NetPtpPdelayResult(int64_t tc, int64_t td, int64_t te, int64_t tf, int64_t limit, int64_t* delay) {
  if (tf - tc < 0) return NetPtpResult::InconsistentTime;
  if (te - td < 0) return NetPtpResult::InconsistentPeerTime;
  *delay = ((tf - tc) - (te - td)) / 2;
  if (Abs(*delay) <= limit) return NetPtpResult::Ok;
  *delay = 0;
  return NetPtpResult::InsufficientAccuracy;
}

int64_t NetPtpSyncCorrection(int64_t t1, int64_t t2, int64_t delay) {
  return t1 + std::max<int64_t>(delay, 0) - t2;
}

NetPtpStep NetPtpStepGuard::Offer(int64_t correction) {
  if (Abs(correction) <= stepLimit_) {
    candidates_.clear();
    return NetPtpStep::Apply;
  }
  // A step only counts with the ones just before it when they agree; otherwise it starts a new run.
  if (!candidates_.empty() && Abs(correction - candidates_.back()) > kNetPtpAccuracyLimit) candidates_.clear();
  candidates_.push_back(correction);
  if (int(candidates_.size()) < kNetPtpStepAgreements) return NetPtpStep::Hold;
  candidates_.clear();
  return NetPtpStep::ApplyStep;
}

uint32_t NetPtpBridgeCycle::Request(int64_t now) {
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
  if (!inProgress_ || !outstanding_ || sequence != sequence_ - 1) return false;
  outstanding_ = false;
  if (now - t1_ < 0) {
    ++rejects_;
  } else {
    int64_t offset = (2 * t2 - t1_ - now) / 2;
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
