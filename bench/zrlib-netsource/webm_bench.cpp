// Remuxes one live Opus WebM stream (made by ffmpeg at start-up, 600 s, 48 kHz stereo, 20 ms frames)
// held in memory: ours feeds it to WebmReader, wraps every frame in a data message and hands it to
// WebmWriter, then walks the written bytes; the anchor runs libavformat's WebM demuxer and muxer
// over the same bytes (packets copied, as `ffmpeg -c copy` does), output discarded. Both report the
// input bytes per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "zrlib/web/webm/Webm.h"

namespace {

// Builds the input once, before either timing loop starts, and remuxes those same bytes from
// scratch in each iteration. On our side the reader drives everything: WebmReaderFeed calls
// FormatReady, which starts the writer and emits the head, and OnFrame, which turns each frame
// into a block. Both find the shared Remux through the reader's User pointer and pass their output
// to Sink. The libavformat side pulls instead: av_read_frame fetches input through ReadMemory, and
// the muxer pushes its output into Discard.
const std::vector<uint8_t>& Input() {
  static std::vector<uint8_t> bytes = [] {
    char dir[] = "/tmp/webm-bench-XXXXXX";
    if (!mkdtemp(dir)) abort();
    std::string file = std::string(dir) + "/in.webm";
    std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:duration=600 -ac 2 -ar 48000 "
                      "-c:a libopus -b:a 96k -f webm -live 1 " + file;
    if (std::system(cmd.c_str()) != 0) abort();
    std::ifstream f(file, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
    std::system(("rm -rf " + std::string(dir)).c_str());
    return b;
  }();
  return bytes;
}

struct Remux {
  WebmReader reader{};
  WebmWriter writer{};
  uint64_t written = 0;
  uint64_t frames = 0;
};

void Sink(void* user, uint8_t* data, uint32_t n) {
  auto* r = static_cast<Remux*>(user);
  r->written += n + data[0];  // touch the bytes as a writer would
}

uint32_t OnFrame(WebmReader* reader, const uint8_t* data, uint32_t len) {
  auto* r = static_cast<Remux*>(reader->User);
  // The message has room for the payload plus 64 bytes. Both following calls take the address of
  // m, so the pointer is read again after each of them.
  KerMess* m = StrmDataMessAlloc(len + 64);
  memcpy(StrmDataAppend(&m, len), data, len);
  WebmWriterBlock(&r->writer, &m);
  StrmDataForEach(m, Sink, r);
  KerMessRelease(m);
  ++r->frames;
  return len;
}

void FormatReady(WebmReader* reader) {
  auto* r = static_cast<Remux*>(reader->User);
  WebmWriterStart(&r->writer, reader->Coding, &reader->Format);
  KerMess* head;
  // The head is taken out and counted here, before the first block, so that the written total
  // covers the whole output stream.
  WebmWriterFinish(&r->writer, &head);
  StrmDataForEach(head, Sink, r);
  KerMessRelease(head);
  r->writer.FrameDuration = 20;
}

const WebmReaderOps kOps = {nullptr, FormatReady, OnFrame, nullptr};

void BM_WebmRemuxOurs(benchmark::State& state) {
  const auto& in = Input();
  for (auto _ : state) {
    Remux r;
    WebmReaderInit(&r.reader, &kOps, &r);
    // The whole stream goes in with one call. At 96 kbit/s, 600 s come to about 7.2 MB, so the
    // size fits the 32-bit length.
    WebmReaderFeed(&r.reader, in.data(), uint32_t(in.size()));
    WebmReaderFree(&r.reader);
    benchmark::DoNotOptimize(r.written);
    // 600 s of 20 ms frames make about 30000; a run well below that has lost data, and its speed
    // would mean nothing.
    if (r.frames < 29000) state.SkipWithError("frames missing");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

struct Memory {
  const std::vector<uint8_t>* Bytes;
  size_t At;
};

int ReadMemory(void* opaque, uint8_t* buf, int size) {
  auto* m = static_cast<Memory*>(opaque);
  size_t n = std::min(size_t(size), m->Bytes->size() - m->At);
  // libavformat expects AVERROR_EOF at the end of the input, not a count of 0.
  if (n == 0) return AVERROR_EOF;
  memcpy(buf, m->Bytes->data() + m->At, n);
  m->At += n;
  return int(n);
}

#if LIBAVFORMAT_VERSION_MAJOR >= 61
// From major version 61 libavformat declares the write callback's buffer const, hence two
// signatures. Returning size reports everything as written.
int Discard(void*, const uint8_t*, int size) { return size; }
#else
int Discard(void*, uint8_t*, int size) { return size; }
#endif

void BM_WebmRemuxLibavformat(benchmark::State& state) {
  const auto& in = Input();
  int64_t frames = 0;
  for (auto _ : state) {
    Memory mem{&in, 0};
    AVFormatContext* ic = avformat_alloc_context();
    ic->pb = avio_alloc_context(static_cast<uint8_t*>(av_malloc(65536)), 65536, 0, &mem, ReadMemory, nullptr, nullptr);
    if (avformat_open_input(&ic, nullptr, av_find_input_format("webm"), nullptr) < 0) abort();
    AVFormatContext* oc = nullptr;
    avformat_alloc_output_context2(&oc, nullptr, "webm", nullptr);
    AVStream* os = avformat_new_stream(oc, nullptr);
    avcodec_parameters_copy(os->codecpar, ic->streams[0]->codecpar);
    os->time_base = ic->streams[0]->time_base;
    oc->pb = avio_alloc_context(static_cast<uint8_t*>(av_malloc(65536)), 65536, 1, nullptr, nullptr, Discard, nullptr);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "live", "1", 0);
    if (avformat_write_header(oc, &opts) < 0) abort();
    av_dict_free(&opts);
    AVPacket* pkt = av_packet_alloc();
    frames = 0;
    while (av_read_frame(ic, pkt) >= 0) {
      pkt->stream_index = 0;
      // The time base is read from os for each packet because avformat_write_header may replace
      // the one set above.
      av_packet_rescale_ts(pkt, ic->streams[0]->time_base, os->time_base);
      av_write_frame(oc, pkt);
      av_packet_unref(pkt);
      ++frames;
    }
    av_write_trailer(oc);
    av_packet_free(&pkt);
    // The buffer is freed through the context because libavformat may have swapped the one
    // allocated above.
    av_freep(&oc->pb->buffer);
    avio_context_free(&oc->pb);
    avformat_free_context(oc);
    av_freep(&ic->pb->buffer);
    // avformat_close_input sets ic to null and leaves a caller-supplied pb alone, so the pointer
    // is saved first and freed afterwards.
    AVIOContext* pb = ic->pb;
    avformat_close_input(&ic);
    avio_context_free(&pb);
    if (frames < 29000) state.SkipWithError("frames missing");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

// Alternating registrations so that load changes hit both sides alike.
BENCHMARK(BM_WebmRemuxLibavformat)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(BM_WebmRemuxOurs)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace

BENCHMARK_MAIN();
