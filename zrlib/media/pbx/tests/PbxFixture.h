// Shared pieces of the access point tests: an access point whose host records what leaves it, and
// audio files made by sox in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zrlib/media/pbx/MediaDtmfObj.h"

// The host callbacks get this object's address as their context, so a recorder must stay where it
// was built; a copy's access point would still report into the first one.
struct ApRecorder {
  struct Report {
    uint64_t User;
    CDRI3_S_MEDIA_PBX_AP_MFT_CMD Cmd;
    std::string Data;
  };
  MediaPbxAp ap;
  std::vector<Report> reports;
  std::vector<MEDIA_S_PBX_EVENT> lineEvents;

  // Opening fails for a rate of 0. The check is an EXPECT because gtest's ASSERT macros cannot be
  // used in a constructor, so a test runs on after a failed open.
  explicit ApRecorder(uint32_t dtmfMode, int32_t rate = 8000) {
    const MediaApHost host{this, OnReport, OnLineEvent};
    MediaApInit(&ap, &host);
    const CDRI3_S_MEDIA_PBX_AP_CONFIG config{{0, 0, rate}, dtmfMode};
    EXPECT_EQ(MediaApOpen(&ap, &config), 1);
  }
  // The destructor body runs before the members go, so a callback raised by MediaApDestroy would
  // still find both vectors alive.
  ~ApRecorder() { MediaApDestroy(&ap); }

  int Command(uint64_t user, int32_t type, int32_t mode, int32_t cmd, const std::string* data = nullptr,
              const uint32_t* delayMs = nullptr) {
    // The request only borrows the string and the delay, which must live until the call returns.
    // An empty string gives a non-null pointer with length 0, unlike no data at all.
    const MediaApMftRequest request{{type, mode, cmd}, data ? data->data() : nullptr,
                                    data ? uint32_t(data->size()) : 0, delayMs};
    return MediaApMftCommand(&ap, user, &request);
  }
  int StartDetector(uint64_t user) {
    return Command(user, CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR,
                   CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START);
  }
  // Line-side audio in packets of 20 ms at 8 kHz.
  void Feed(const std::vector<int16_t>& audio) {
    // The last packet takes what is left: 400 samples go in as 160, 160 and 80. The length counts
    // samples, while MediaApMixGenerators takes bytes.
    for (size_t pos = 0; pos < audio.size(); pos += 160)
      MediaApFeedAnalyser(&ap, audio.data() + pos, uint32_t(std::min<size_t>(160, audio.size() - pos)));
  }
  // Digits reported to a user, in order.
  std::string Digits(uint64_t user) const {
    std::string digits;
    // Only DATA reports carry detected digits; CONF reports of the same user are passed over.
    for (const auto& r : reports)
      if (r.User == user && r.Cmd.Cmd == CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA) digits += r.Data;
    return digits;
  }

 private:
  static void OnReport(void* context, uint64_t user, const CDRI3_S_MEDIA_PBX_AP_MFT_CMD* cmd, const char* data,
                       uint32_t len) {
    // Record and digits are copied, so a report outlives the callback. Null data stands for no
    // digits and has to come with len 0.
    static_cast<ApRecorder*>(context)->reports.push_back({user, *cmd, std::string(data ? data : "", len)});
  }
  static void OnLineEvent(void* context, const MEDIA_S_PBX_EVENT* event) {
    static_cast<ApRecorder*>(context)->lineEvents.push_back(*event);
  }
};

// A telephone event as a message field (8-byte header in front of the record).
struct EventField {
  // Aligning the buffer to 8 keeps the record behind the 8-byte header aligned too, as the cast in
  // get() requires.
  alignas(8) uint8_t bytes[8 + sizeof(MEDIA_S_PBX_EVENT)]{};
  EventField(int32_t appearance, int32_t code) {
    // The length counts the record alone, without these 8 bytes.
    const int32_t header[2] = {MEDIA_IE_PBX_EVENT, int32_t(sizeof(MEDIA_S_PBX_EVENT))};
    std::memcpy(bytes, header, 8);
    MEDIA_S_PBX_EVENT event{};
    event.Type = MEDIA_E_PBX_EVENT_TYPE_TELEPHONY_EVENT;
    event.Appearance = appearance;
    const MEDIA_S_TELEPHONY_PBX_EVENT telephony{code, 10, 0};
    // The telephony part is copied over the start of Spec, and EventCodeOf reads it back in the
    // same way.
    std::memcpy(&event.Spec, &telephony, sizeof telephony);
    std::memcpy(bytes + 8, &event, sizeof event);
  }
  // The pointer is valid only as long as this EventField lives.
  const MEDIA_S_PBX_EVENT* get() const { return reinterpret_cast<const MEDIA_S_PBX_EVENT*>(bytes + 8); }
};

// Meaningful only for a telephony event, as the Type is not checked here.
inline int32_t EventCodeOf(const MEDIA_S_PBX_EVENT& event) {
  MEDIA_S_TELEPHONY_PBX_EVENT telephony;
  std::memcpy(&telephony, &event.Spec, sizeof telephony);
  return telephony.Event;
}

// Every file lives in a folder that goes with the object, so returned paths must be used before
// then. Intermediate files such as burst.wav are overwritten by the next ToneFile; only the named
// result stays.
class SoxDir {
 public:
  SoxDir() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // literal pointer.
    char pattern[] = "/tmp/pbx-sox-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~SoxDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

  // Tones {Hz, linear gain} for `seconds`, repeated after a break when breakSeconds > 0, with 100 ms of
  // silence either side, coded as 8 kHz PCMU in `name`.wav. Returns the file.
  std::string ToneFile(const std::string& name, const std::vector<std::pair<double, double>>& tones, double seconds,
                       double breakSeconds = 0) {
    const std::string s16 = " -r 8000 -b 16 -e signed-integer -c 1 ";
    std::string mix = "sox -m";
    // Each tone gets its own file, and its gain is applied only in the mix: a gain of 0.3 adds "-v
    // 0.300000" before t0.wav.
    for (size_t i = 0; i < tones.size(); i++) {
      const std::string file = path_ + "/t" + std::to_string(i) + ".wav";
      Run("sox -n" + s16 + file + " synth " + std::to_string(seconds) + " sine " + std::to_string(tones[i].first));
      mix += " -v " + std::to_string(tones[i].second) + " " + file;
    }
    if (tones.size() == 1) mix += " -v 0 " + path_ + "/t0.wav";  // mixing needs two inputs
    const std::string burst = path_ + "/burst.wav";
    Run(mix + " " + burst);
    std::string body = burst;
    // The break is padded onto the first burst and the plain burst is joined after it: 40 ms with
    // a 20 ms break gives 100 ms in all.
    if (breakSeconds > 0) {
      Run("sox " + burst + " " + path_ + "/gap.wav pad 0 " + std::to_string(breakSeconds));
      Run("sox " + path_ + "/gap.wav " + burst + " " + path_ + "/twice.wav");
      body = path_ + "/twice.wav";
    }
    const std::string out = path_ + "/" + name + ".wav";
    // The silence is added in this last step, so a 40 ms tone ends up as a file of 240 ms, or 1920
    // samples.
    Run("sox " + body + " -e u-law " + out + " pad 0.1 0.1");
    return out;
  }

  // The samples of a file decoded to 8 kHz S16.
  std::vector<int16_t> Samples(const std::string& file) {
    const std::string raw = file + ".raw";
    Run("sox " + file + " -t raw -r 8000 -b 16 -e signed-integer -c 1 " + raw);
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two bytes make one sample, and an odd byte at the end would be dropped.
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }

  // Writes S16 samples at 8 kHz to a WAV file.
  std::string WriteWav(const std::string& name, const std::vector<int16_t>& samples) {
    const std::string raw = path_ + "/" + name + ".raw";
    // The temporary stream is closed at the end of this statement, so the data is on file before
    // sox opens it.
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
    const std::string wav = path_ + "/" + name + ".wav";
    Run("sox -t raw -r 8000 -b 16 -e signed-integer -c 1 " + raw + " " + wav);
    return wav;
  }

  // The digits an independent decoder hears in a file.
  static std::string Multimon(const std::string& file) {
    std::string digits;
    FILE* pipe = popen(("multimon-ng -q -a DTMF -t wav " + file + " 2>/dev/null").c_str(), "r");
    // "?" is no keypad digit, so a decoder that could not be started fails the comparison instead
    // of passing for silence.
    if (!pipe) return "?";
    char line[256];
    // In a line such as "DTMF: 5" the digit stands at index 6, right after the prefix.
    while (fgets(line, sizeof line, pipe))
      if (std::strncmp(line, "DTMF: ", 6) == 0) digits += line[6];
    pclose(pipe);
    return digits;
  }
  static bool HaveMultimon() { return std::system("command -v multimon-ng >/dev/null 2>&1") == 0; }

 private:
  static void Run(const std::string& command) {
    // ASSERT needs a function returning void and leaves only Run: the test is marked failed, but
    // the calling method goes on with its next step.
    ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
  }
  std::string path_;
};
