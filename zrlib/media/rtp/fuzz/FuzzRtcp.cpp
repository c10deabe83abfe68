// Fuzz target: RTCP compound parsing with every report type on, after a report of our own has been
// built (so report blocks about our own SSRC reach the round-trip path), then a report built from
// what was parsed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zrlib/media/rtp/Rtcp.h"
#include "zrlib/media/rtp/RtpHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RtcpState s;
  s.ReportTypes = -1;
  s.SendTypes = -1;
  s.Tool = "fuzz";
  s.OwnSsrc = size >= 12 ? RtpLoad32(data + 8) : 0;
  RtpRxSourceReset(&s, size >= 8 ? RtpLoad32(data + 4) : 1, 1, 160);
  RtpRxUpdateStats(&s, 1, 160, 20, 8000);
  RtcpParsed parsed;
  int64_t now = 133000000000000000LL;
  RtcpParse(&s, data, int32_t(size), now, &parsed);
  std::vector<uint8_t> out;
  std::vector<RtcpZ4os> z4os;
  if (parsed.HasZ4os) z4os.push_back(parsed.Z4os);
  RtcpBuildReport(&s, now + 10000000, z4os, parsed.Feedback, &out);
  RtcpState again;
  again.ReportTypes = -1;
  RtcpParsed reparsed;
  if (!out.empty() && !RtcpParse(&again, out.data(), int32_t(out.size()), now, &reparsed)) __builtin_trap();
  return 0;
}
