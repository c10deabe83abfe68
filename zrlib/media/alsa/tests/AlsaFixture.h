// A private ALSA configuration for tests without sound hardware: "out" plays into a file (and only
// plays, so it also has a loopback capture device), "in" records from a file, "default" plays and
// records nothing (the null PCM). ALSA_CONFIG_PATH points at it before anything reads ALSA's
// configuration; Write() replaces it (ALSA reloads a changed file). Pulse is a sound server of the
// test's own whose "pulse" PCM has a mixer that pactl changes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace alsatest {

// The folder of this test program's configuration and files, removed when the program ends.
struct ScratchDir {
  std::string Path;
  ScratchDir() {
    char tmpl[] = "/tmp/media-alsa-XXXXXX";
    if (mkdtemp(tmpl)) Path = tmpl;
    setenv("ALSA_CONFIG_PATH", (Path + "/asound.conf").c_str(), 1);
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!Path.empty()) std::filesystem::remove_all(Path, ignored);
  }
};
inline const std::string& Dir() {
  static const ScratchDir dir;
  return dir.Path;
}
inline std::string Path(const std::string& name) {
  return Dir() + "/" + name;
}

inline std::string Pcm(const std::string& name, const std::string& body, const std::string& desc) {
  return "pcm." + name + " {\n" + body + "\n  hint { show on description \"" + desc + "\" }\n}\n";
}
inline std::string OutPcm() {
  return Pcm("out", "  type file\n  slave.pcm \"null\"\n  file \"" + Path("out.raw") + "\"\n  format \"raw\"",
             "Test render|IOIDOutput");
}
inline std::string InPcm() {
  return Pcm("in",
             "  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" + Path("in.raw") +
                 "\"\n  format \"raw\"",
             "Test capture|IOIDInput");
}
// Plays only two channels of float samples (a device that needs the converter); its file holds them
// as 16-bit samples.
inline std::string FloatStereoPcm() {
  return "pcm.fixedfile {\n  type file\n  slave.pcm \"null\"\n  file \"" + Path("fixed.raw") +
         "\"\n  format \"raw\"\n}\npcm.floatonly {\n  type lfloat\n  slave { pcm \"fixedfile\"; format S16_LE }\n}\n" +
         Pcm("fixed",
             "  type multi\n  slaves.a { pcm \"floatonly\"; channels 2 }\n  bindings.0 { slave a; channel 0 }\n"
             "  bindings.1 { slave a; channel 1 }",
             "Float stereo|IOIDOutput");
}
inline std::string DefaultPcm() {
  return "pcm.!default {\n  type null\n  hint { show on description \"Nothing\" }\n}\npcm.null { type null }\n";
}

// Replaces the configuration through a rename, as editors do, so a reader never sees half a file.
inline void Write(const std::string& text) {
  std::string tmp = Path("asound.conf.new");
  std::ofstream(tmp) << text;
  std::filesystem::rename(tmp, Path("asound.conf"));
}

// A PulseAudio server of the test's own (one null sink, a private socket): its ALSA "pulse" PCM
// and mixer stand for a card whose volume is changed outside the server.
struct Pulse {
  pid_t pid = -1;
  std::string dir;
  static bool Installed() { return system("command -v pulseaudio pactl >/dev/null 2>&1") == 0; }
  std::string Server() const { return "unix:" + dir + "/native"; }
  // The "pulse" PCM and its mixer in an ALSA configuration.
  std::string Pcm() const {
    std::string server = "server \"" + Server() + "\"";
    return "pcm.pulse { type pulse " + server + " hint { show on description \"Pulse\" } }\nctl.pulse { type pulse " +
           server + " }\n";
  }
  int Pactl(const std::string& args) const {
    int st = system(("pactl -s " + Server() + " " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  bool Start() {
    char tmpl[] = "/tmp/media-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    std::filesystem::create_directories(dir + "/rt");
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      setenv("HOME", dir.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
      setenv("PULSE_RUNTIME_PATH", (dir + "/rt").c_str(), 1);
      std::string socket = "module-native-protocol-unix socket=" + dir + "/native auth-anonymous=1";
      std::string log = dir + "/pulse.log";
      freopen(log.c_str(), "w", stderr);
      execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm",
             "--log-target=stderr", "--load=module-null-sink sink_name=test", ("--load=" + socket).c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (Pactl("info") == 0) return true;
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      poll(nullptr, 0, 20);  // the server is still starting: ask again shortly
    }
    return false;
  }
  ~Pulse() {
    if (pid > 0) {
      kill(-pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

}  // namespace alsatest
