// The WAVE element from the outside: it writes a generator's audio into a file that soxi and ffprobe
// accept, plays a sox-made WAV byte for byte, and reports the headers it cannot use; with the
// storage service's file streams (FS_FILE) and with the graph tool's file element, which also
// announces the file's size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zrlib/media/media/tests/GraphToolFixture.h"

namespace {

using namespace zrlib::media::graphtest;

uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  memcpy(&v, b.data() + at, 4);
  return v;
}

// The file element of a run: the storage service's file stream, or the tool's own.
struct FileKind {
  const char* name;
  bool storage;
};
const FileKind kFileKinds[] = {{"FS_FILE", true}, {"TEST_FILE", false}};

class WaveGraph : public GraphToolTest {
 protected:
  WaveGraph() : GraphToolTest("sox soxi ffprobe", "sox or ffprobe not installed") {}

  // The element `file` for a file in the scratch folder (the storage service's folder).
  std::string File(const FileKind& k, const std::string& name, bool write) {
    if (k.storage) return std::string("element file FS_FILE @") + name + (write ? " mode=write" : "") + "\n";
    return std::string("element file TEST_FILE ") + (write ? "write=" : "read=") + Path(name).string() + "\n";
  }
  Result Run(const FileKind& k, const std::string& graph) { return RunGraph(graph, true, k.storage ? "--files " + dir_.string() : ""); }

  // Plays a file through a reading WAVE element into raw samples.
  Result Play(const FileKind& k, const std::string& name) {
    return Run(k, File(k, name, false) +
                      "element wave MEDIA_WAVE\n"
                      "element out TEST_ENDPOINT pcm=1 write=" +
                      Path("out.raw").string() +
                      "\n"
                      "link file wave.secondary\n"
                      "link wave.primary out\n");
  }
};

TEST_F(WaveGraph, AWrittenFileIsAcceptedBySoxiAndFfprobeWithItsSizesInTheHeader) {
  for (const FileKind& k : kFileKinds) {
    SCOPED_TRACE(k.name);
    fs::path out = Path("gen.wav");
    Result r = Run(k, "element gen MEDIA_AUDIO_GENERATOR rate=16000 channels=2 samples=12345 ch0=440 ch1=1000\n"
                      "element wave MEDIA_WAVE rate=16000 channels=2\n" +
                          File(k, "gen.wav", true) +
                          "link gen wave\n"
                          "link wave file\n");
    ASSERT_EQ(0, r.status) << r.out;
    std::string b = ReadFile(out);
    ASSERT_EQ(44u + 12345 * 4, b.size());
    EXPECT_EQ(b.size() - 8, Le32(b, 4));   // RIFF size = data + 36
    EXPECT_EQ(b.size() - 44, Le32(b, 40));  // data size
    EXPECT_EQ("16000\n", Shell("soxi -r " + out.string()).out);
    EXPECT_EQ("12345\n", Shell("soxi -s " + out.string()).out);
    EXPECT_EQ("pcm_s16le,16000,2\n",
              Shell("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " + out.string()).out);
    fs::remove(out);
  }
}

TEST_F(WaveGraph, ASoxMadeFileIsPlayedByteForByte) {
  struct Case {
    const char* name;
    std::string soxArgs;
  } cases[] = {
      {"mono 8 kHz", "-r 8000 -c 1 -b 16"},
      {"stereo 48 kHz, odd length", "-r 48000 -c 2 -b 16"},
      {"32-bit", "-r 16000 -c 1 -b 32"},
  };
  for (const FileKind& k : kFileKinds)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(k.name) + ", " + c.name);
      fs::path in = Path("in.wav");
      Shell("sox -q -n " + c.soxArgs + " " + in.string() + " synth 0.3001 sine 1000 gain -3");
      std::string wav = ReadFile(in);
      ASSERT_GT(wav.size(), 44u);
      Result r = Play(k, "in.wav");
      ASSERT_EQ(0, r.status) << r.out;
      size_t data = wav.find("data");
      ASSERT_NE(std::string::npos, data);
      EXPECT_TRUE(ReadFile(Path("out.raw")) == wav.substr(data + 8, Le32(wav, data + 4)));
    }
}

// A WAV writer behind the reading element records the format the element announces.
TEST_F(WaveGraph, TheAudioSideLearnsTheFormatOfTheAudio) {
  for (const FileKind& k : kFileKinds) {
    SCOPED_TRACE(k.name);
    Shell("sox -q -n -r 16000 -c 2 -b 16 " + Path("in.wav").string() + " synth 0.5 sine 1000");
    Result r = Run(k, File(k, "in.wav", false) + "element wave MEDIA_WAVE rate=16000 channels=2\n" +
                          "element out TEST_ENDPOINT write=" + Path("copy.wav").string() +
                          "\nlink file wave.secondary\nlink wave.primary out\n");
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ("16000\n", Shell("soxi -r " + Path("copy.wav").string()).out);
    EXPECT_EQ("2\n", Shell("soxi -c " + Path("copy.wav").string()).out);
    EXPECT_EQ("8000\n", Shell("soxi -s " + Path("copy.wav").string()).out);
  }
}

TEST_F(WaveGraph, HeadersItCannotUseAreReportedWithTheirCodes) {
  fs::path in = Path("in.wav");
  Shell("sox -q -n -r 8000 -c 1 -b 16 " + in.string() + " synth 0.1 sine 500");
  std::string wav = ReadFile(in);
  std::string foreign = wav;
  memcpy(foreign.data(), "RIFX", 4);
  std::string noData = wav.substr(0, 36);  // RIFF size still claims the data
  noData.replace(4, 4, std::string("\x1c\0\0\0", 4));  // now 28: header and format chunk only
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
    bool needsSize;  // found by the file's size, which only the tool's element announces
  } cases[] = {
      {"RIFF size beyond the file", wav.substr(0, 30), "reason 32", true},
      {"ten bytes", wav.substr(0, 10), "reason 32", false},
      {"cut inside the format chunk", wav.substr(0, 30).replace(4, 4, std::string("\x16\0\0\0", 4)), "reason 33", false},
      {"foreign", foreign, "reason 32", false},
      {"no data chunk", noData, "reason 37", false},
  };
  for (const FileKind& k : kFileKinds)
    for (const Case& c : cases) {
      if (c.needsSize && k.storage) continue;
      SCOPED_TRACE(std::string(k.name) + ", " + c.name);
      std::ofstream(Path("bad.wav"), std::ios::binary) << c.bytes;
      Result r = Play(k, "bad.wav");
      EXPECT_EQ(2, r.status) << r.out;
      EXPECT_NE(std::string::npos, r.out.find("indication wave ERROR 33 type 56 " + std::string(c.reason))) << r.out;
    }
}

TEST_F(WaveGraph, AnOpenWithoutItsConfigurationIsRefused) {
  Result r = RunGraph("element wave MEDIA_WAVE noconfig=1\n");
  EXPECT_EQ(2, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("indication wave ERROR 29 type 56 reason 11")) << r.out;
}

}  // namespace
