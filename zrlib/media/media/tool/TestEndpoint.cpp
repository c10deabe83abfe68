// The TEST_ENDPOINT element of zr-media-graph: see TestEndpoint.h.
#include "zrlib/media/media/tool/TestEndpoint.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/media/gen/MediaGenTypes.h"
#include "zrlib/media/zrf/MediaZrfTypes.h"

namespace mediagraph {

namespace {

const Graph* g_graph = nullptr;  // set before the kernel starts, read-only afterwards
void (*g_full)() = nullptr;      // likewise

constexpr uint16_t kWavPcm = 1, kWavFloat = 3, kWavExtensible = 0xFFFE;
constexpr int64_t kPacketMs = 20;
// The writer's run error (TEST_ENDPOINT): a WAV file to write without a known format.
constexpr int32_t kWriterFormatUnknown = 1;

void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}
void PutTag(std::vector<uint8_t>& v, const char* tag) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(tag[i]));
}
uint32_t Get16(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
uint32_t Get32(const uint8_t* p) {
  return Get16(p) | Get16(p + 2) << 16;
}

bool IsFloat(int32_t sampleFormat) {
  return sampleFormat == MEDIA_E_SAMPLE_FORMAT_FLOAT || sampleFormat == MEDIA_E_SAMPLE_FORMAT_DOUBLE;
}

bool EndsWith(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A reader's input file mapped read-only: a long file costs neither a copy nor zeroed memory at
// start, its pages come in as they are sent.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (base_) munmap(base_, size_);
  }
  bool Open(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && st.st_size > 0) {
      void* base = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      ok = base != MAP_FAILED;
      if (ok) {
        base_ = base;
        size_ = size_t(st.st_size);
        madvise(base_, size_, MADV_SEQUENTIAL);
      }
    }
    close(fd);
    return ok;
  }
  std::span<const uint8_t> Bytes() const { return {static_cast<const uint8_t*>(base_), size_}; }

 private:
  void* base_ = nullptr;
  size_t size_ = 0;
};

// One endpoint's own state, owned by its element object.
struct EndpointState {
  bool reader = false;
  bool writer = false;  // both: a two-way endpoint, playing and recording on its one link
  bool wav = false;     // the read file
  bool outWav = false;  // the written file
  std::string file;     // read
  std::string outFile;  // written
  MEDIA_S_AUDIO_FORMAT format{-1, -1, -1};
  // Reader.
  MappedFile input;
  std::span<const uint8_t> audio;  // the part of the input that is sent
  size_t sent = 0;
  bool emptyAsked = false;
  int32_t pacedMs = -1;  // paced=: one packet per this many ms of the clock; -1 as credit allows
  uint64_t allowed = 0;  // bytes the pace has allowed so far
  KerMessTimer* timer = nullptr;
  FILE* controls = nullptr;  // controls=: a line per timing announcement its peer sent back
  // Writer.
  FILE* out = nullptr;
  uint64_t written = 0;
  bool headerWritten = false;
  bool formatErrorReported = false;
  int64_t limitMs = -1;  // seconds= in ms; -1 for none
  bool full = false;
  bool framed = false;  // framing=len32: each message's bytes behind their 4-byte length (little end)
  // framing=NAME of a registered container: the writer's container, or the frames a reader sends.
  const EndpointFraming* container = nullptr;
  void* containerWriter = nullptr;
  std::vector<std::vector<uint8_t>> frames;
  size_t framesSent = 0;
  uint64_t framesAllowed = 0;

  FILE* timing = nullptr;  // timing=: a line "<kernel clock> <bytes>" per message received
  ~EndpointState() {
    if (containerWriter) container->writerEnd(containerWriter);
    if (out) fclose(out);
    if (timing) fclose(timing);
    if (controls) fclose(controls);
    MediaElementTickStop(&timer);
  }
  bool FormatKnown() const { return MediaAudioFormatFrameBytes(&format) != 0; }
};

struct EndpointObj {
  StrmPvdTransObj Base;
  EndpointState* State;
};
static_assert(offsetof(EndpointObj, Base) == 0);

EndpointState* StateOf(StrmDataPath* path) {
  return reinterpret_cast<EndpointObj*>(path->Owner)->State;
}

// ---- containers of coded frames ----

std::vector<const EndpointFraming*>& Framings() {
  static std::vector<const EndpointFraming*> list;  // filled before main, read only afterwards
  return list;
}

const EndpointFraming* FramingOf(const std::string& name) {
  for (const EndpointFraming* f : Framings())
    if (name == f->name) return f;
  return nullptr;
}

// ---- reader ----

// A reader of a container: one message per frame, as credit (and the pace) allows.
void ProduceFrames(StrmDataPath* path, EndpointState* s) {
  while (s->framesSent < s->frames.size()) {
    if (s->pacedMs > 0 && s->framesSent >= s->framesAllowed) return;
    const std::vector<uint8_t>& f = s->frames[s->framesSent];
    uint32_t room = std::min(StrmDataPathRxSendable(path), StrmDataPathRxPeerPacketSizeGet(path));
    if (f.size() > room) return;
    if (!f.empty()) {
      uint8_t* data;
      KerMess* m = StrmDataPathNewData(path, &data, uint32_t(f.size()), 0);
      memcpy(data, f.data(), f.size());
      StrmDataPathRxSend(path, m, STRM_TRACE_NONE);
    }
    ++s->framesSent;
  }
  if (!s->emptyAsked) {
    s->emptyAsked = true;
    StrmDataPathRxEmptyReq(path, 0);
  }
}

void Produce(StrmDataPath* path) {
  EndpointState* s = StateOf(path);
  if (s->container) {
    ProduceFrames(path, s);
    return;
  }
  uint32_t frame = MediaAudioFormatFrameBytes(&s->format);
  uint32_t packet = std::max(frame, MediaAudioFormatBytesForMs(&s->format, kPacketMs) / frame * frame);
  while (s->sent < s->audio.size()) {
    uint32_t room = std::min(StrmDataPathRxSendable(path), StrmDataPathRxPeerPacketSizeGet(path));
    if (s->pacedMs > 0) room = uint32_t(std::min<uint64_t>(room, s->allowed > s->sent ? s->allowed - s->sent : 0));
    size_t left = s->audio.size() - s->sent;
    uint32_t n = uint32_t(std::min<size_t>({room, packet, left}));
    if (n < left) n -= n % frame;  // whole frames, but a ragged tail still goes
    if (!n) return;
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(path, &data, n, 0);
    memcpy(data, s->audio.data() + s->sent, n);
    s->sent += n;
    StrmDataPathRxSend(path, m, STRM_TRACE_NONE);
  }
  if (!s->emptyAsked) {
    s->emptyAsked = true;
    StrmDataPathRxEmptyReq(path, 0);  // the user hears RX_EMPTY once everything was taken
  }
}

int ReaderActive(StrmDataPath* path) {
  EndpointState* s = StateOf(path);
  if (s->pacedMs > 0) {
    MediaElementTickStart(&s->timer, reinterpret_cast<EndpointObj*>(path->Owner)->Base.Trans.Identity.Handle,
                          s->pacedMs);
  }
  Produce(path);
  return 0;
}

// A tick of a paced reader: one more packet may go.
int ReaderMessage(StrmObj* o, KerMess* m) {
  if (!MediaElementIsTick(m)) return 0;
  auto* e = reinterpret_cast<EndpointObj*>(o);
  EndpointState* s = e->State;
  s->allowed += MediaAudioFormatBytesForMs(&s->format, s->pacedMs);
  ++s->framesAllowed;
  Produce(&e->Base.Path);
  return 0;
}
int ReaderReady(StrmDataPath* path, uint32_t) {
  Produce(path);
  return 0;
}
// The stream's description inside CDRI3_IE_MEDIA_STREAM_PROPS, as every element announces it: the
// format, and the timing of a paced reader (SYNC, its period) or an unpaced one (OFF).
int ReaderActivateOut(StrmDataPath* path, KerMess** m) {
  EndpointState* s = StateOf(path);
  void* props = KerMessAddIe(m, nullptr, CDRI3_IE_MEDIA_STREAM_PROPS, 0);
  StrmReqAddStreamFormat(m, &props, &s->format);
  StrmReqAddStreamTiming(m, &props, s->pacedMs > 0 ? MEDIA_E_CLOCK_MODE_SYNC : MEDIA_E_CLOCK_MODE_OFF,
                         s->pacedMs > 0 ? s->pacedMs : -1);
  return 0;
}

// A timing announcement (a ZRF header) from the peer, in its activation or a data control
// message: "<kernel clock> <SendTime> <PlayTime>"; messages without one are not logged.
int LogAnnouncement(StrmDataPath* path, KerMess* m) {
  EndpointState* s = StateOf(path);
  auto* h = s->controls ? static_cast<CDRI3_S_MEDIA_AUDIO_ZRF_HEADER*>(KerMessFindIe(m, CDRI3_IE_MEDIA_AUDIO_ZRF_HEADER))
                        : nullptr;
  if (!h || KerIeHeader(h)->Len < int32_t(sizeof *h)) return 0;
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  fprintf(s->controls, "%llu %llu %llu\n", static_cast<unsigned long long>(now),
          static_cast<unsigned long long>(h->SendTime), static_cast<unsigned long long>(h->PlayTime));
  fflush(s->controls);
  return 0;
}

// ---- writer ----

bool WriteHeader(EndpointState* s) {
  if (!s->outWav) return true;
  std::vector<uint8_t> h = WavHeader(s->format, uint32_t(std::min<uint64_t>(s->written, 0xFFFFFFF0u)));
  return fseek(s->out, 0, SEEK_SET) == 0 && fwrite(h.data(), 1, h.size(), s->out) == h.size() &&
         fseek(s->out, 0, SEEK_END) == 0;
}

int WriterPeerActivate(StrmDataPath* path, KerMess* m) {
  EndpointState* s = StateOf(path);
  auto* f = static_cast<MEDIA_S_FORMAT*>(KerMessFindIe(m, CDRI3_IE_MEDIA_STREAM_FORMAT));
  if (void* props = f ? nullptr : KerMessFindIe(m, CDRI3_IE_MEDIA_STREAM_PROPS))
    f = static_cast<MEDIA_S_FORMAT*>(KerIeFindChild(props, CDRI3_IE_MEDIA_STREAM_FORMAT));
  if (f && KerIeHeader(f)->Len >= int32_t(sizeof *f) && !s->FormatKnown() && f->Type == MEDIA_E_TYPE_AUDIO)
    s->format = f->Spec;
  return 0;
}

void WriteBytes(void* user, uint8_t* data, uint32_t n) {
  auto* s = static_cast<EndpointState*>(user);
  if (s->limitMs >= 0) {
    uint64_t limit = MediaAudioFormatBytesForMs(&s->format, s->limitMs);
    n = uint32_t(std::min<uint64_t>(n, limit > s->written ? limit - s->written : 0));
  }
  if (n && fwrite(data, 1, n, s->out) == n) s->written += n;
}

// A writer with a length completes its file once it has that much; the rest is discarded.
void CheckFull(EndpointState* s) {
  if (s->full || s->limitMs < 0 || !s->FormatKnown()) return;
  if (s->written < MediaAudioFormatBytesForMs(&s->format, s->limitMs)) return;
  s->full = true;
  WriteHeader(s);
  fflush(s->out);
  if (g_full) g_full();
}

int WriterData(StrmDataPath* path, KerMess* m) {
  EndpointState* s = StateOf(path);
  if (s->timing && StrmDataCount(m)) {
    KER_T_TIME_STAMP now;
    KerClockNow(&now);
    fprintf(s->timing, "%llu %u\n", static_cast<unsigned long long>(now), StrmDataCount(m));
  }
  if (s->outWav && !s->FormatKnown() && StrmDataCount(m)) {
    // A WAV header without channels or rate would be a file no player reads as it was meant.
    if (!s->formatErrorReported) {
      s->formatErrorReported = true;
      fprintf(stderr,
              "zr-media-graph: the writer knows no format: give rate=, channels= and sample=, "
              "or link it to an element that announces one\n");
      StrmPvdTransReportError(&reinterpret_cast<EndpointObj*>(path->Owner)->Base.Trans,
                              CDRI3_E_RESULT_RUN_ERROR, CDRI_E_TYPE_TEST_ENDPOINT, kWriterFormatUnknown);
    }
    StrmDataPathTxAckSend(path, int32_t(StrmDataCount(m)));
    return 0;
  }
  if (!s->headerWritten) s->headerWritten = WriteHeader(s);  // a place for it; sizes come at the end
  if (s->containerWriter && StrmDataCount(m)) {
    std::vector<uint8_t> frame, bytes;
    StrmDataForEach(
        m,
        [](void* user, uint8_t* data, uint32_t n) {
          auto* v = static_cast<std::vector<uint8_t>*>(user);
          v->insert(v->end(), data, data + n);
        },
        &frame);
    s->container->writerFrame(s->containerWriter, frame.data(), uint32_t(frame.size()), &bytes);
    if (fwrite(bytes.data(), 1, bytes.size(), s->out) == bytes.size()) s->written += bytes.size();
  } else if (s->framed && StrmDataCount(m)) {
    // Coded audio: one packet per message, kept apart for whoever reads the file.
    std::vector<uint8_t> packet;
    StrmDataForEach(
        m,
        [](void* user, uint8_t* data, uint32_t n) {
          auto* v = static_cast<std::vector<uint8_t>*>(user);
          v->insert(v->end(), data, data + n);
        },
        &packet);
    uint8_t length[4];
    for (int i = 0; i < 4; ++i) length[i] = uint8_t(packet.size() >> (8 * i));
    if (fwrite(length, 1, 4, s->out) == 4 && fwrite(packet.data(), 1, packet.size(), s->out) == packet.size())
      s->written += 4 + packet.size();
  } else if (!s->full) {
    StrmDataForEach(m, WriteBytes, s);
  }
  CheckFull(s);
  StrmDataPathTxAckSend(path, int32_t(StrmDataCount(m)));
  return 0;
}

// Everything before the empty request has been written: the file is completed now.
int WriterEmpty(StrmDataPath* path, int) {
  EndpointState* s = StateOf(path);
  WriteHeader(s);
  s->headerWritten = true;
  fflush(s->out);
  return 1;
}

// ---- the element ----

int DestroyEndpoint(StrmObj* o) {
  auto* e = reinterpret_cast<EndpointObj*>(o);
  // A run that ended without an empty request (an element failed upstream) still leaves a WAV
  // file whose header counts the audio it holds.
  if (EndpointState* s = e->State; s && s->out && s->outWav && s->headerWritten && s->FormatKnown())
    WriteHeader(s);
  delete e->State;
  e->State = nullptr;
  return 1;
}

std::atomic<uint32_t> g_readerReady{0}, g_writerReady{0}, g_duplexReady{0};
StrmPvdTransClassOps g_readerOps, g_writerOps, g_duplexOps;

void FillReader(void*) {
  StrmPvdTransClassOpsInit(&g_readerOps);
  g_readerOps.Obj.DestroyCheck = DestroyEndpoint;
  g_readerOps.Path.RxActive = ReaderActive;
  g_readerOps.Path.RxReady = ReaderReady;
  g_readerOps.Path.RxBuildActivate = ReaderActivateOut;
  g_readerOps.Obj.Message = ReaderMessage;
  g_readerOps.Path.RxPeerActivate = LogAnnouncement;
  g_readerOps.Path.RxDataCtrl = LogAnnouncement;
}
void FillWriter(void*) {
  StrmPvdTransClassOpsInit(&g_writerOps);
  g_writerOps.Obj.DestroyCheck = DestroyEndpoint;
  g_writerOps.Path.TxPeerActivate = WriterPeerActivate;
  g_writerOps.Path.TxData = WriterData;
  g_writerOps.Path.TxEmptyRequest = WriterEmpty;
}

// A two-way endpoint: the reader's sending half and the writer's receiving half on one path.
void FillDuplex(void*) {
  MediaElementClassOnce(&g_readerReady, FillReader, nullptr);
  MediaElementClassOnce(&g_writerReady, FillWriter, nullptr);
  g_duplexOps = g_readerOps;
  g_duplexOps.Path.TxPeerActivate = g_writerOps.Path.TxPeerActivate;
  g_duplexOps.Path.TxData = g_writerOps.Path.TxData;
  g_duplexOps.Path.TxEmptyRequest = g_writerOps.Path.TxEmptyRequest;
}

// The format of a raw file or of a writer that is not told one: from the configuration.
int32_t ConfiguredFormat(const GraphElement& e, MEDIA_S_AUDIO_FORMAT* f) {
  const std::string* rate = e.Find("rate");
  const std::string* channels = e.Find("channels");
  const std::string* sample = e.Find("sample");
  long r = rate ? strtol(rate->c_str(), nullptr, 10) : 8000;
  long c = channels ? strtol(channels->c_str(), nullptr, 10) : 1;
  int32_t sf = SampleFormatFromName(sample ? *sample : "S16");
  int32_t layout = LayoutForChannels(uint32_t(c));
  if (r <= 0 || r > 768000 || layout < 0 || sf < 0) return kEndpointBadConfig;
  MediaAudioFormatSet(f, layout, sf, int32_t(r));
  return 0;
}

int32_t PrepareReader(const GraphElement& e, EndpointState* s) {
  if (const std::string* paced = e.Find("paced")) {
    long ms = strtol(paced->c_str(), nullptr, 10);
    if (ms <= 0 || ms > 1000) return kEndpointBadConfig;
    s->pacedMs = int32_t(ms);
  }
  if (const std::string* controls = e.Find("controls")) {
    s->controls = fopen(controls->c_str(), "w");
    if (!s->controls) return kEndpointCannotOpen;
  }
  if (!s->input.Open(s->file)) return kEndpointCannotOpen;
  std::span<const uint8_t> bytes = s->input.Bytes();
  if (const std::string* framing = e.Find("framing")) {
    s->container = FramingOf(*framing);
    std::string why;
    if (!s->container) return kEndpointBadConfig;
    if (!s->container->readFile(bytes, &s->frames, &why)) {
      fprintf(stderr, "%s: %s: %s\n", e.name.c_str(), s->file.c_str(), why.c_str());
      return kEndpointBadFile;
    }
    return ConfiguredFormat(e, &s->format);
  }
  if (!s->wav) {
    s->audio = bytes;
    return ConfiguredFormat(e, &s->format);
  }
  size_t at, n;
  std::string why;
  if (!WavParse(bytes, &s->format, &at, &n, &why)) {
    fprintf(stderr, "%s: %s: %s\n", e.name.c_str(), s->file.c_str(), why.c_str());
    return kEndpointBadFile;
  }
  s->audio = bytes.subspan(at, n);
  return 0;
}

int32_t PrepareWriter(const GraphElement& e, EndpointState* s) {
  // Told a format, or else it takes the one its peer announces.
  if (e.Find("rate") || e.Find("channels") || e.Find("sample"))
    if (int32_t why = ConfiguredFormat(e, &s->format)) return why;
  if (const std::string* seconds = e.Find("seconds")) {
    double v = strtod(seconds->c_str(), nullptr);
    if (!(v > 0 && v < 86400)) return kEndpointBadConfig;
    s->limitMs = int64_t(v * 1000);
  }
  if (const std::string* framing = e.Find("framing")) {
    if (*framing == "len32") {
      s->framed = true;
    } else if ((s->container = FramingOf(*framing))) {
      std::string why;
      s->containerWriter = s->container->writerStart(e, &why);
      if (!s->containerWriter) {
        fprintf(stderr, "%s: framing=%s: %s\n", e.name.c_str(), framing->c_str(), why.c_str());
        return kEndpointBadConfig;
      }
    } else {
      return kEndpointBadConfig;
    }
  }
  if (const std::string* timing = e.Find("timing")) {
    s->timing = fopen(timing->c_str(), "w");
    if (!s->timing) return kEndpointCannotOpen;
  }
  s->out = fopen(s->outFile.c_str(), "w+b");
  return s->out ? 0 : kEndpointCannotOpen;
}

}  // namespace

bool TestEndpointRegisterFraming(const EndpointFraming* framing) {
  Framings().push_back(framing);
  return true;
}

const std::vector<const EndpointFraming*>& TestEndpointFramings() {
  return Framings();
}

int32_t LayoutForChannels(long channels) {
  switch (channels) {
    case 1: return MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO;
    case 2: return MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
    case 6: return MEDIA_E_AUDIO_CHANNEL_LAYOUT_THEATER_5_1;
  }
  return -1;
}

int32_t SampleFormatFromName(const std::string& s) {
  static const char* const kNames[] = {"S8", "S16", "S24", "S32", "FLOAT", "DOUBLE"};
  for (int32_t i = 0; i < int32_t(std::size(kNames)); ++i)
    if (s == kNames[i]) return i;
  return -1;
}

std::vector<uint8_t> WavHeader(const MEDIA_S_AUDIO_FORMAT& f, uint32_t dataBytes) {
  uint32_t channels = uint32_t(MediaAudioLayoutChannels(f.ChannelLayout));
  uint32_t bytes = uint32_t(MediaSampleFormatBytes(f.SampleFormat));
  bool isFloat = IsFloat(f.SampleFormat);
  std::vector<uint8_t> h;
  PutTag(h, "RIFF");
  Put32(h, (isFloat ? 50 : 36) + dataBytes);
  PutTag(h, "WAVE");
  PutTag(h, "fmt ");
  Put32(h, isFloat ? 18 : 16);
  Put16(h, isFloat ? kWavFloat : kWavPcm);
  Put16(h, channels);
  Put32(h, uint32_t(f.SampleRate));
  Put32(h, uint32_t(f.SampleRate) * channels * bytes);
  Put16(h, channels * bytes);
  Put16(h, bytes * 8);
  if (isFloat) {
    Put16(h, 0);
    PutTag(h, "fact");
    Put32(h, 4);
    uint32_t frame = channels * bytes;
    Put32(h, frame != 0 ? dataBytes / frame : 0);
  }
  PutTag(h, "data");
  Put32(h, dataBytes);
  return h;
}

bool WavParse(std::span<const uint8_t> b, MEDIA_S_AUDIO_FORMAT* format, size_t* dataAt, size_t* dataBytes,
              std::string* error) {
  if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) != 0 || memcmp(b.data() + 8, "WAVE", 4) != 0) {
    *error = "not a RIFF WAVE file";
    return false;
  }
  bool haveFormat = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint8_t* c = b.data() + at;
    size_t len = Get32(c + 4);
    size_t body = at + 8;
    if (memcmp(c, "fmt ", 4) == 0) {
      if (len < 16 || body + len > b.size()) break;
      uint32_t tag = Get16(c + 8), channels = Get16(c + 10), rate = Get32(c + 12), bits = Get16(c + 22);
      if (tag == kWavExtensible && len >= 26) tag = Get16(c + 32);
      int32_t sf = -1;
      if (tag == kWavPcm && bits == 16) sf = MEDIA_E_SAMPLE_FORMAT_S16;
      if (tag == kWavPcm && bits == 24) sf = MEDIA_E_SAMPLE_FORMAT_S24;
      if (tag == kWavPcm && bits == 32) sf = MEDIA_E_SAMPLE_FORMAT_S32;
      if (tag == kWavFloat && bits == 32) sf = MEDIA_E_SAMPLE_FORMAT_FLOAT;
      if (tag == kWavFloat && bits == 64) sf = MEDIA_E_SAMPLE_FORMAT_DOUBLE;
      int32_t layout = LayoutForChannels(channels);
      if (sf < 0 || layout < 0 || rate == 0 || rate > 768000) {
        *error = "unsupported sample format (tag " + std::to_string(tag) + ", " + std::to_string(bits) +
                 " bits, " + std::to_string(channels) + " channels)";
        return false;
      }
      MediaAudioFormatSet(format, layout, sf, int32_t(rate));
      haveFormat = true;
    } else if (memcmp(c, "data", 4) == 0) {
      if (!haveFormat) break;
      *dataAt = body;
      *dataBytes = std::min(len, b.size() - body);
      return true;
    }
    at = body + len + (len & 1);
  }
  *error = haveFormat ? "no data chunk" : "no usable format chunk before the data";
  return false;
}

void TestEndpointSetGraph(const Graph* graph) {
  g_graph = graph;
}

const Graph* TestEndpointGraph() {
  return g_graph;
}

void TestEndpointSetFullHook(void (*full)()) {
  g_full = full;
}

StrmPvdTrans* TestEndpointOpen(StrmResource* r, KerMess** request, uint32_t* resultId) {
  const GraphElement* e = g_graph ? g_graph->Find(StrmReqName(request)) : nullptr;
  const std::string* read = e ? e->Find("read") : nullptr;
  const std::string* write = e ? e->Find("write") : nullptr;
  if (!e || (!read && !write)) return MediaElementRefuse(resultId, r->Type, kEndpointNoFile);
  auto* s = new EndpointState;
  s->reader = read != nullptr;
  s->writer = write != nullptr;
  const std::string* pcm = e->Find("pcm");
  if (read) {
    s->file = *read;
    s->wav = pcm ? *pcm != "1" : EndsWith(s->file, ".wav");
  }
  if (write) {
    s->outFile = *write;
    s->outWav = pcm ? *pcm != "1" : EndsWith(s->outFile, ".wav");
  }
  // A two-way endpoint records in the format it plays.
  int32_t why = s->reader ? PrepareReader(*e, s) : 0;
  if (!why && s->writer) why = PrepareWriter(*e, s);
  if (why) {
    delete s;
    return MediaElementRefuse(resultId, r->Type, why);
  }
  const StrmPvdTransClassOps* ops = &g_readerOps;
  if (s->reader && s->writer) {
    MediaElementClassOnce(&g_duplexReady, FillDuplex, nullptr);
    ops = &g_duplexOps;
  } else if (s->writer) {
    MediaElementClassOnce(&g_writerReady, FillWriter, nullptr);
    ops = &g_writerOps;
  } else {
    MediaElementClassOnce(&g_readerReady, FillReader, nullptr);
  }
  StrmPvdTransObj* o = StrmPvdTransObjCreate(sizeof(EndpointObj), r, request, ops);
  if (!o) {
    delete s;
    return nullptr;
  }
  reinterpret_cast<EndpointObj*>(o)->State = s;
  return &o->Trans;
}

}  // namespace mediagraph
