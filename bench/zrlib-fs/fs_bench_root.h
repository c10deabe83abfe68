// The bench folder shared by the benchmarks of this program: kFsBenchEntries small files in
// "many" and an empty "watch", made once per process and removed at its end, however it ends (the
// file benchmarks put 1 GiB there).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

inline constexpr int kFsBenchEntries = 10000;

// A guard process in a session of its own (so a Ctrl-C of the terminal leaves it alone) waits for
// the end of a pipe whose only writer is this process, and then removes the folder: after a normal
// exit, a signal or a crash alike. The writing end is close-on-exec, so dd and cat never hold it.
inline void FsBenchGuardFolder(const std::string& folder) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const char* argv[] = {"sh", "-c", "cat >/dev/null; rm -rf -- \"$1\"", "fs-bench-guard", folder.c_str(), nullptr};
  pid_t pid;
  posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);  // fds[1] stays open until this process ends
}

inline const std::string& FsBenchRoot() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/fs-bench-XXXXXX";
    std::string r = mkdtemp(tmpl);
    FsBenchGuardFolder(r);
    std::filesystem::create_directories(r + "/many");
    std::filesystem::create_directories(r + "/watch");
    for (int i = 0; i < kFsBenchEntries; ++i) std::ofstream(r + "/many/f" + std::to_string(i) + ".wav") << "x";
    std::atexit([] { std::filesystem::remove_all(FsBenchRoot()); });
    return r;
  }();
  return root;
}
