// The arithmetic of the PTP clock thread's exchanges, apart from its transports and timers: the
// path delay of a Delay_Req or Pdelay_Req exchange, the offset a Sync gives, the guard that lets a
// large step of the clock through only after several agreeing results, and the bridge cycle that
// measures the offset over the message bus when no PTP message gets through.
//
// Times are kernel-clock values (100-ns units). Pure code; the "Ptp" thread owns one guard per
// port and one bridge cycle per port and feeds them from its messages and timers.
//
//   int64_t delay;
//   NetPtpResult r = NetPtpDelayReqResult(ta, tb, tc, td, syncs, kNetPtpAccuracyLimit, &delay);
//   NetPtpStepGuard guard;  if (guard.Offer(offset) == NetPtpStep::Apply) KerClockAdjust(offset);
//
// Calls: the PTP message records and the address helpers.
#pragma once

#include <cstdint>
#include <vector>

#include "zrlib/net/net/NetPtpWire.h"

enum class NetPtpResult {
  Ok = 0,
  Cancel = 1,
  NoResponse = 2,
  InconsistentTime = 3,
  InconsistentPeerTime = 4,
  NotEnoughResponses = 5,
  TransNotFound = 6,
  TransNotReady = 7,
  NoValidSync = 8,
  InsufficientAccuracy = 9,
};

constexpr int64_t kNetPtpAccuracyLimit = 100000;      // 10 ms
constexpr int64_t kNetPtpDefaultStepLimit = 10000000;  // 1 s: a setting
constexpr int kNetPtpStepAgreements = 3;

// ta, tb: the last Sync's master send and local receive times; tc: the Delay_Req's transmit time;
// td: the master's receive time of it. syncs: Syncs processed since the last result.
NetPtpResult NetPtpDelayReqResult(int64_t ta, int64_t tb, int64_t tc, int64_t td, int syncs, int64_t limit,
                                  int64_t* delay);
// tc: Pdelay_Req transmit time; td, te: the peer's receipt and response origin; tf: our receipt.
NetPtpResult NetPtpPdelayResult(int64_t tc, int64_t td, int64_t te, int64_t tf, int64_t limit, int64_t* delay);
// The correction a Sync asks for: t1 + max(delay, 0) - t2.
int64_t NetPtpSyncCorrection(int64_t t1, int64_t t2, int64_t delay);

enum class NetPtpStep { Apply, ApplyStep, Hold };

// A correction within the step limit goes through at once. A larger one (a step of the clock,
// which moves certificates' validity and schedules) goes through only when it is the third in a
// row agreeing with the two before it within the accuracy limit; the caller logs ApplyStep.
class NetPtpStepGuard {
 public:
  explicit NetPtpStepGuard(int64_t stepLimit = kNetPtpDefaultStepLimit) : stepLimit_(stepLimit) {}
  NetPtpStep Offer(int64_t correction);

 private:
  int64_t stepLimit_;
  std::vector<int64_t> candidates_;
};

// One port's bridge cycle: requests until three valid answers with the best round trip within
// 50 ms, or 13 attempts. Answers are matched by sequence and only inside a cycle.
class NetPtpBridgeCycle {
 public:
  static constexpr int kRequiredResponses = 3;
  static constexpr int kMaxAttempts = 13;
  static constexpr int64_t kMaxRoundTrip = 500000;  // 50 ms

  bool InProgress() const { return inProgress_; }
  // A request of the running cycle is neither answered nor timed out.
  bool Outstanding() const { return inProgress_ && outstanding_; }
  // Starts a cycle when none is running, and sends the next request: its sequence.
  uint32_t Request(int64_t now);
  // An answer with the responder's time T2. False when it is not the outstanding request's (other
  // sequence, already answered, or no cycle running): nothing changed then.
  bool Response(uint32_t sequence, int64_t t2, int64_t now);
  // The outstanding request got no answer in time.
  void Timeout(int64_t now);
  // Ends a running cycle with Cancel.
  void Cancel();

  // Set when a cycle has ended: its result and, for Ok, the offset to apply.
  bool Ended() const { return ended_; }
  NetPtpResult Result() const { return result_; }
  int64_t BestOffset() const { return bestOffset_; }
  int64_t BestRoundTrip() const { return bestRoundTrip_; }
  int Attempts() const { return attempts_; }
  int ValidResponses() const { return valid_; }
  int Rejects() const { return rejects_; }

 private:
  void Settle();

  bool inProgress_ = false;
  bool outstanding_ = false;
  bool ended_ = false;
  uint32_t sequence_ = 0;  // of the next request
  int64_t t1_ = 0;
  int attempts_ = 0, valid_ = 0, rejects_ = 0;
  int64_t bestOffset_ = INT64_MAX, bestRoundTrip_ = INT64_MAX;
  NetPtpResult result_ = NetPtpResult::NotEnoughResponses;
};

// A slave port's link to its one configured peer: the Sync and Follow_Up it takes (only from the
// peer's address, Follow_Up only for the Sync waiting for it), the offset each processed Sync
// gives, and the Delay_Req exchange that measures the path delay (its answer only from the master
// address and with the request's sequence, compared on 16 bits).
class NetPtpPeerLink {
 public:
  explicit NetPtpPeerLink(const NET_S_IP_ADDR& peerIp) : peerIp_(peerIp) {}

  // A Sync from `sender` received at `received`. True with *correction set when it is processed
  // at once (one-step); a two-step Sync waits for its Follow_Up.
  bool Sync(const NetPtpMessage& m, const NET_S_IP_ADDR& sender, int64_t received, int64_t* correction);
  bool FollowUp(const NetPtpMessage& m, const NET_S_IP_ADDR& sender, int64_t* correction);

  // The delay timer: starts a Delay_Req (true, with the sequence to send) when a Sync was processed
  // since the last result; false when a request is still outstanding (the caller ends it with
  // NoResponse through Finish) or no Sync came (the caller measures with Pdelay_Req instead).
  bool StartDelayReq(uint16_t* sequence);
  // The delay timer without a Sync since the last result: a Pdelay_Req to the peer's address.
  // False when a request is still outstanding.
  bool StartPdelayReq(uint16_t* sequence);
  bool Outstanding() const { return flags_ != 0; }
  // The request's transmit report and the master's answer; each true when the exchange is complete.
  bool DelayReqSent(int64_t tc);
  bool DelayResp(const NetPtpMessage& m, const NET_S_IP_ADDR& sender);
  // The peer's answers to a Pdelay_Req: the response (received at `received`) and, when the
  // response announced it with TWO_STEP, its follow-up. Each true when the exchange is complete.
  bool PdelayReqSent(int64_t tc);
  bool PdelayResp(const NetPtpMessage& m, const NET_S_IP_ADDR& sender, int64_t received);
  bool PdelayRespFollowUp(const NetPtpMessage& m, const NET_S_IP_ADDR& sender);
  // Ends the exchange: its result (NoResponse when asked for, else computed) and the new delay.
  // A Pdelay exchange without a Sync since the last result also gives the offset: *correction set
  // and true returned through *corrects.
  NetPtpResult Finish(bool timedOut, int64_t* correction = nullptr, bool* corrects = nullptr);

  int64_t Delay() const { return delay_; }
  double Drift() const { return drift_; }
  const NET_S_IP_ADDR& Master() const { return master_; }

 private:
  void Process(int64_t t1, int64_t t2, int64_t* correction);

  NET_S_IP_ADDR peerIp_;
  NET_S_IP_ADDR master_{};
  bool awaitingFollowUp_ = false;
  uint16_t syncSequence_ = 0;
  int64_t syncReceived_ = 0;
  bool havePrevious_ = false;
  int64_t t1_ = 0, t2_ = 0;
  int syncs_ = 0;
  double drift_ = 0;
  int64_t delay_ = 0;
  // Delay_Req: outstanding, its transmit time known, answer received. Pdelay_Req: outstanding,
  // its transmit time known, response received, response origin time known.
  static constexpr uint32_t kDelayReq = 0x001, kDelaySent = 0x002, kDelayResp = 0x004;
  static constexpr uint32_t kPdelayReq = 0x100, kPdelaySent = 0x200, kPdelayResp = 0x400, kPdelayOrigin = 0x800;
  static constexpr uint32_t kPdelayDone = kPdelayReq | kPdelaySent | kPdelayResp | kPdelayOrigin;
  uint32_t flags_ = 0;
  uint16_t requestSequence_ = 0;
  int64_t ta_ = 0, tb_ = 0, tc_ = 0, td_ = 0, te_ = 0, tf_ = 0;
};
