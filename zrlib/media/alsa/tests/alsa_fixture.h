// A private ALSA configuration for tests without sound hardware: "out" plays into a file (and only
// plays, so it also has a loopback capture device), "in" records from a file, "default" plays and
// records nothing (the null PCM). ALSA_CONFIG_PATH points at it before anything reads ALSA's
// configuration; Write() replaces it (ALSA reloads a changed file).
#pragma once

#include <stdlib.h>
#include <unistd.h>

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

}  // namespace alsatest
