// Measures of decoded test tones shared by the RTP tests: frequency from zero crossings and level.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace rtptest {

// Frequency from the positive-going zero crossings after the first tenth of a second, interpolated.
inline double Frequency(const std::vector<int16_t>& x, int32_t rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = size_t(rate / 10); i + 1 < x.size(); ++i) {
    if (x[i] < 0 && x[i + 1] >= 0) {
      double t = double(i) + double(-x[i]) / double(x[i + 1] - x[i]);
      if (first < 0) first = t;
      last = t;
      crossings++;
    }
  }
  return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0;
}

inline double RmsDb(const std::vector<int16_t>& x, size_t from) {
  double sum = 0;
  for (size_t i = from; i < x.size(); ++i) sum += double(x[i]) * x[i];
  return 10 * std::log10(sum / double(x.size() - from));
}

}  // namespace rtptest
