// zr-media-graph's framing=webm: a TEST_ENDPOINT writes the coded frames it receives as a live WebM
// stream (the head, then one Cluster with one SimpleBlock per frame), or reads a WebM file and sends
// its audio blocks one message each, so a graph can make a WebM file and play one back.
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/media/tool/SourceKinds.h"
#include "zrlib/media/media/tool/TestEndpoint.h"
#include "zrlib/web/webm/Webm.h"

namespace {

// One endpoint's state from WriterStart to WriterEnd. Webm.FrameDuration carries ptime= from the
// start, before there is any head.
struct Writer {
  WebmWriter Webm{};
  bool HeadWritten = false;
  int32_t Coding = MEDIA_E_AUDIO_CODING_OPUS;
  MEDIA_S_AUDIO_FORMAT Format{};
};

// Appends the message's pieces to out in order; the caller still has to release the message.
void AppendMessage(KerMess* m, std::vector<uint8_t>* out) {
  StrmDataForEach(
      m,
      [](void* user, uint8_t* data, uint32_t n) {
        auto* v = static_cast<std::vector<uint8_t>*>(user);
        v->insert(v->end(), data, data + n);
      },
      out);
}

// coding=opus (the default) and its format: rate= (48000) and channels= (2); ptime= (20) is each
// block's duration.
void* WriterStart(const mediagraph::GraphElement& e, std::string* error) {
  // Returned as the opaque writer and deleted by WriterEnd. The failing paths delete it here, set
  // the error text and return null.
  auto* w = new Writer();
  const std::string* coding = e.Find("coding");
  if (coding && *coding != "opus") {
    *error = "coding= takes opus";
    delete w;
    return nullptr;
  }
  long rate = mediagraph::Number(e, "rate", 48000), channels = mediagraph::Number(e, "channels", 2);
  int32_t layout = mediagraph::LayoutForChannels(channels);
  if (rate <= 0 || layout < 0) {
    *error = "rate= and channels= must name an Opus format";
    delete w;
    return nullptr;
  }
  MediaAudioFormatSet(&w->Format, layout, MEDIA_E_SAMPLE_FORMAT_S16, int32_t(rate));
  w->Webm.FrameDuration = uint64_t(mediagraph::Number(e, "ptime", 20));
  return w;
}

// The head goes out with the first frame, so a writer that never gets one produces no bytes.
void WriterFrame(void* writer, const uint8_t* frame, uint32_t n, std::vector<uint8_t>* out) {
  auto* w = static_cast<Writer*>(writer);
  if (!w->HeadWritten) {
    // Carried over the start and finish of the head, so that ptime= still sets the step between
    // blocks.
    uint64_t duration = w->Webm.FrameDuration;
    WebmWriterStart(&w->Webm, w->Coding, &w->Format);
    KerMess* head = nullptr;
    WebmWriterFinish(&w->Webm, &head);
    w->Webm.FrameDuration = duration;
    if (head) {
      AppendMessage(head, out);
      KerMessRelease(head);
    }
    w->HeadWritten = true;
  }
  KerMess* m = StrmDataMessAlloc(n + 256);
  memcpy(StrmDataAppend(&m, n), frame, n);
  WebmWriterBlock(&w->Webm, &m);
  // The block call works on the address of m, so the pointer is checked again before use.
  if (m) {
    AppendMessage(m, out);
    KerMessRelease(m);
  }
}

void WriterEnd(void* writer) {
  auto* w = static_cast<Writer*>(writer);
  WebmWriterReset(&w->Webm);
  delete w;
}

// Target of the reader's callbacks, valid during one ReadFile call. Frames belongs to the caller;
// Error keeps the last result reported, 0 if none.
struct Reading {
  std::vector<std::vector<uint8_t>>* Frames;
  int32_t Error = 0;
};

// Feeds the whole file in one call, and the callbacks have filled frames by the time it returns.
bool ReadFile(std::span<const uint8_t> file, std::vector<std::vector<uint8_t>>* frames, std::string* error) {
  static const WebmReaderOps ops = [] {
    WebmReaderOps o{};
    o.Error = [](WebmReader* r, int32_t result) { static_cast<Reading*>(r->User)->Error = result; };
    o.FormatReady = [](WebmReader*) {};
    o.AudioFrame = [](WebmReader* r, const uint8_t* data, uint32_t len) {
      static_cast<Reading*>(r->User)->Frames->emplace_back(data, data + len);
      // The frame has been copied, so all its bytes count as finished with.
      return len;
    };
    // Video is dropped but reported as taken in full.
    o.VideoFrame = [](WebmReader*, const uint8_t*, uint32_t len) { return len; };
    return o;
  }();
  Reading reading{frames};
  WebmReader r;
  WebmReaderInit(&r, &ops, &reading);
  WebmReaderFeed(&r, file.data(), uint32_t(file.size()));
  WebmReaderFree(&r);
  // An error fails the file only if no frame was read: one with 10 good blocks and then damage
  // still plays those 10.
  if (reading.Error && frames->empty()) {
    *error = "not a WebM stream this reader takes (result " + std::to_string(reading.Error) + ")";
    return false;
  }
  if (frames->empty()) {
    *error = "no audio block";
    return false;
  }
  return true;
}

const char* const kUsage =
    "[rate=48000] [channels=2] [ptime=20]\n"
    "      live WebM of Opus frames: a writer puts each coded message in a block of ptime= ms under an\n"
    "      Opus track of rate= and channels=; a reader sends each block's frame as a message (ours or\n"
    "      ffmpeg's files; link it to MEDIA_AUDIO_CODEC coding=opus decode=1)";

const mediagraph::EndpointFraming kWebm = {"webm", kUsage, WriterStart, WriterFrame, WriterEnd, ReadFile};
// Initialised for its side effect: the framing registers itself before main, without a call from
// elsewhere. kWebm has static storage, so its address stays valid.
const bool kRegistered = mediagraph::TestEndpointRegisterFraming(&kWebm);

}  // namespace
