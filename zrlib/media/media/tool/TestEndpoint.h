// The TEST_ENDPOINT element of zr-media-graph: a one-path element that plays a WAV or raw PCM file
// into its link (read=<file>) or records what its link delivers into one (write=<file>). With both it
// is a two-way endpoint: it plays one file and records the other on the same link (linked from it,
// the link carries audio both ways), in the format of the file it plays.
//
// A reader announces its format (and its timing) in its activation, inside
// CDRI3_IE_MEDIA_STREAM_PROPS, sends the file in packets of 20 ms as credit
// allows and then asks for an empty confirmation; when every element downstream has taken the
// audio, its user receives the RX_EMPTY indication. A writer takes its format from its
// configuration or from the reader's activation and completes the file when the empty request
// reaches it, so the file is whole before the reader's user hears of it.
//
// Configuration keys: read or write (the file), pcm=1 (raw samples, no header; default when the
// name does not end in .wav), rate (8000), channels (1 or 2), sample (S8, S16, S32, FLOAT, DOUBLE;
// S16) for raw files and writers without an announced format; seconds (writer) records that much
// audio, completes the file and reports itself full, then discards what follows (for endless
// sources); timing=FILE (writer) writes a line "<kernel clock> <bytes>" per message received;
// paced=MS (reader) sends one packet of MS milliseconds per MS of the kernel's timer instead of as
// fast as credit allows; controls=FILE (reader) writes a line "<kernel clock> <SendTime> <PlayTime>"
// per timing announcement (ZRF header) its peer sends back, in its activation or later;
// framing=NAME: coded frames in a container (see EndpointFraming), a reader sending one message
// per frame (paced=MS: one frame per MS). The announced format is a top-level CDRI3_IE_MEDIA_STREAM_FORMAT or
// one inside CDRI3_IE_MEDIA_STREAM_PROPS.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/media/media/tool/Graph.h"

namespace mediagraph {

// Reasons of a refused open (OPEN_ERROR's type-specific id).
enum : int32_t {
  kEndpointNoFile = 1,      // neither read nor write
  kEndpointCannotOpen = 2,  // the file cannot be opened or created
  kEndpointBadFile = 3,     // not a WAV file this endpoint reads
  kEndpointBadConfig = 4,   // a rate, channel count or sample format it cannot use
};

// The graph's format keys: the layout of a channel count (1, 2 or 6) and the sample format of a name
// (S8, S16, S24, S32, FLOAT, DOUBLE); -1 for others.
int32_t LayoutForChannels(long channels);
int32_t SampleFormatFromName(const std::string& name);

// The WAV container: PCM integer samples with the 16-byte format chunk; FLOAT and DOUBLE with the
// 18-byte one and a fact chunk.
std::vector<uint8_t> WavHeader(const MEDIA_S_AUDIO_FORMAT& format, uint32_t dataBytes);
// Parses a WAV file's header: the format and where its data lies. false with a reason otherwise.
bool WavParse(std::span<const uint8_t> file, MEDIA_S_AUDIO_FORMAT* format, size_t* dataAt, size_t* dataBytes,
              std::string* error);

// A container of coded frames a TEST_ENDPOINT writes (framing=NAME on a writer) or reads
// (framing=NAME on a reader: one message per frame), registered by the module that knows it (the
// WebM writer and reader of the web group register "webm"). len32 is the endpoint's own.
struct EndpointFraming {
  const char* name;
  const char* usage;  // its keys and what it holds, for --help
  // A writer's container for the element e; null when its keys do not fit (error says why).
  void* (*writerStart)(const GraphElement& e, std::string* error);
  // Appends to out the file bytes of one frame (the container's head before the first).
  void (*writerFrame)(void* writer, const uint8_t* frame, uint32_t n, std::vector<uint8_t>* out);
  void (*writerEnd)(void* writer);
  // Splits a whole file into its frames; false with a reason when it is not such a file.
  bool (*readFile)(std::span<const uint8_t> file, std::vector<std::vector<uint8_t>>* frames,
                   std::string* error);
};
// Registers a framing (static storage), before main runs; returns true.
bool TestEndpointRegisterFraming(const EndpointFraming* framing);
const std::vector<const EndpointFraming*>& TestEndpointFramings();

// The element's factory; the element finds its configuration in the graph by its name.
void TestEndpointSetGraph(const Graph* graph);
const Graph* TestEndpointGraph();
// Called once per writer with seconds= when it is full (on the element's thread).
void TestEndpointSetFullHook(void (*full)());
StrmPvdTrans* TestEndpointOpen(StrmResource* resource, KerMess** request, uint32_t* resultId);

}  // namespace mediagraph
