// What the benchmarks report beside their figures: the median of a run's values and the machine's
// one-minute load average.
// Calls: the C library only.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

// The upper median (the middle value, or the higher of the two middle ones); 0 for no values.
inline double BenchMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The one-minute load average from /proc/loadavg; 0 when it cannot be read.
inline double BenchLoadAverage() {
  double load = 0;
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (fscanf(f, "%lf", &load) != 1) load = 0;
    fclose(f);
  }
  return load;
}
