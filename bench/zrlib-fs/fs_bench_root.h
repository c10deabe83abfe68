// The bench folder shared by the benchmarks of this program: kFsBenchEntries small files in
// "many" and an empty "watch", made once per process and removed at its end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

inline constexpr int kFsBenchEntries = 10000;

inline const std::string& FsBenchRoot() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/fs-bench-XXXXXX";
    std::string r = mkdtemp(tmpl);
    std::filesystem::create_directories(r + "/many");
    std::filesystem::create_directories(r + "/watch");
    for (int i = 0; i < kFsBenchEntries; ++i) std::ofstream(r + "/many/f" + std::to_string(i) + ".wav") << "x";
    std::atexit([] { std::filesystem::remove_all(FsBenchRoot()); });
    return r;
  }();
  return root;
}
