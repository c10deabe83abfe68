// Shared ground of the black-box tests that run graphs through zr-media-graph: shell commands, WAV
// files and a scratch folder per test. The including test target defines MEDIA_GRAPH_TOOL.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace zrlib::media::graphtest {

namespace fs = std::filesystem;

struct Result {
  int status;
  std::string out;
};

// Runs a shell command; its exit status and standard output (standard error goes to the log).
inline Result Shell(const std::string& command) {
  Result r{-1, ""};
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Interleaved S16 samples of a 44-byte-header WAV file.
inline std::vector<int16_t> Samples(const fs::path& p) {
  std::string b = ReadFile(p);
  std::vector<int16_t> s(b.size() > 44 ? (b.size() - 44) / 2 : 0);
  if (!s.empty()) memcpy(s.data(), b.data() + 44, s.size() * 2);
  return s;
}

// A scratch folder per test, skipped when one of the programs the test needs is missing.
class GraphToolTest : public ::testing::Test {
 protected:
  // tools: the programs, space separated; missing: the skip message.
  GraphToolTest(std::string tools, std::string missing) : tools_(std::move(tools)), missing_(std::move(missing)) {}

  void SetUp() override {
    if (Shell("command -v " + tools_ + " >/dev/null 2>&1").status != 0) GTEST_SKIP() << missing_;
    char tmpl[] = "/tmp/zr-media-graph-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path Path(const std::string& name) { return dir_ / name; }
  // Writes the graph to a file and runs it; stderrToOut merges the program's log into the result;
  // options go to the program before the graph (--files DIR).
  Result RunGraph(const std::string& graph, bool stderrToOut = true, const std::string& options = "") {
    fs::path g = Path("graph.txt");
    std::ofstream(g) << graph;
    return Shell(std::string(MEDIA_GRAPH_TOOL) + " --timeout 60 " + options + " " + g.string() +
                 (stderrToOut ? " 2>&1" : ""));
  }
  // RunGraph for tests whose subject is not real-time pace: the graph runs again (`runs` at most)
  // while givenRealTime finds that the machine, too busy, did not give the run its real time,
  // for such a run proves nothing about what the test checks. beforeRun clears what a run leaves
  // behind; given tells whether the last run had its real time.
  Result RunGraphUntilGivenRealTime(const std::string& graph, const std::function<bool(const Result&)>& givenRealTime,
                                    bool& given, const std::string& options = "",
                                    const std::function<void()>& beforeRun = {}, int runs = 3) {
    Result r;
    given = false;
    for (int run = 0; run < runs && !given; ++run) {
      if (beforeRun) beforeRun();
      r = RunGraph(graph, true, options);
      given = givenRealTime(r);
    }
    return r;
  }
  // The same, judged by an element's report that its clock step came over a second late;
  // lateStepError is that report as the program prints it ("ERROR 33 type 54 reason 21").
  Result RunGraphGivenRealTime(const std::string& graph, const std::string& lateStepError,
                               const std::string& options = "") {
    bool given;
    return RunGraphUntilGivenRealTime(
        graph, [&](const Result& r) { return r.out.find(lateStepError) == std::string::npos; }, given, options);
  }

  fs::path dir_;

 private:
  std::string tools_, missing_;
};

}  // namespace zrlib::media::graphtest
