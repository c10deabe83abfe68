// zr-sw-probe's --conf and --tone modes (ConfMode.cpp): SDP legs on a switch with the real media
// engine, in conference bridges or each hearing a progress program, for a load generator to drive.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

struct ConfModeOptions {
  int32_t Legs = 0;                // SDP legs in all
  int32_t BridgeSize = 0;          // --conf: legs per bridge (2-64); 0: the tone mode
  int32_t Program = 0;             // --tone: the progress program each leg hears (language 9); 0: silent legs
  int32_t RtpFrom = 0, RtpTo = 0;  // the SDP port's UDP range on 127.0.0.1
  int32_t GenPort = 0;             // leg k's offer names 127.0.0.1:GenPort + 2 (k % GenSockets)
  int32_t GenSockets = 1;
  std::string LegsFile;  // where the legs go as rtp-loadgen reads them: "INDEX GENPORT SWITCHPORT PCMU"
  int32_t Hold = 0;      // seconds the legs stay once all are ready; 0: until stopped
};

// On the running kernel, beside its database layer (the switch subscribes to it): the socket provider, the
// resource manager with the RTP, codec, processing, matrix and tone player elements, and the switch with the
// SDP channel, RTP medium and progress classes; then the legs, each answering an offer of PCMU 20 ms from its
// generator port, either K = Legs / BridgeSize bridges of BridgeSize legs (each leg connected to a
// subscriber of its bridge) or legs alone, each with the program when one is named. Once every leg
// has its answer the legs file is written and "all N legs ready" printed; after the hold (or once
// *stop is set) every channel and bridge is freed and the kernel stopped and released. 0 when all
// that was answered without a cause.
int ConfModeRun(const ConfModeOptions& o, volatile const sig_atomic_t* stop);
