// What the trigger benches of the audio data share: a private cluster (scripts/pg-test-cluster)
// holding QovPro's whole catalogue made by a schema pass, one libpq connection, and a runner that
// sends single-row autocommit statements to a table with its generated trigger and to its "_hand"
// twin (like ... including all, a hand-written PL/pgSQL trigger of the same logic and payload) in
// alternating rounds of 100, which table goes first alternating too.
//
// A source file of the bench adds its twins with a static TriggerBenchTwin and its benchmarks with
// BENCHMARK(...) calling trigger_bench::RunPair; main() is in TriggerBench.cpp.
#pragma once

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace trigger_bench {

// The database's set-up SQL of one twin (or any rows a bench needs), run in order after the schema
// pass; false from any statement fails the whole set-up.
struct Twin {
  const char* Name;
  std::vector<std::string> Sql;
};

std::vector<Twin>& Twins();

// Registers a twin at static initialisation: `static trigger_bench::TwinAdd add{{"name", {...}}};`.
struct TwinAdd {
  explicit TwinAdd(Twin twin) { Twins().push_back(std::move(twin)); }
};

PGconn* Connect();

// Runs one statement; prints the error and returns false unless it succeeded.
bool Exec(PGconn* pg, const std::string& sql);

// The text of the i-th statement of a run (i counts from 0 over the whole benchmark, per table).
using Statement = std::function<std::string(int64_t i)>;

constexpr int kRound = 100;

// Sends state.range(0) statements to each side in rounds of kRound, alternating; sets the counters
// generated_per_s, hand_written_per_s, ratio (generated rate / hand-written rate over all rounds),
// round_ratio_median and failed.
void RunPair(benchmark::State& state, const Statement& generated, const Statement& hand);

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t h = v.size() / 2;
  return v.empty() ? 0 : v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

inline double Seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace trigger_bench
