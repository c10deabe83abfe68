// The FFmpeg element block: media elements built on libavformat, libavcodec and libswresample,
// hosted by the media manager thread's registry.
//
//   MEDIA_AUDIO_RESAMPLER (45)        two-path relay: PCM from one format into another (swresample)
//   MEDIA_AUDIO_FILE_SOURCE (40)      one-path source: a file or URL decoded to PCM, RUN/PAUSE/SEEK,
//                                     play positions, metadata, optionally paced by its own clock
//   MEDIA_AUDIO_NET_SOURCE_PT (43)    one-path source: a network stream decoded as credit allows
//   MEDIA_AUDIO_CODEC (20)            dispatcher to the codec element of the request's coding
//   MEDIA_AUDIO_CODEC_G722/MP2/MP3/AAC/VORBIS   two-path relays: PCM on the primary path, the coded
//                                     stream on the secondary path
//
// FFmpeg calls may block (file and network input) or take long (codec work), so every element owns
// a worker kernel thread that makes all of its FFmpeg calls. The element's transport part (control
// steps, data paths, credit) stays on the hosting thread, which only "kicks" the worker: one kernel
// message per kind (RX1, RX2, CTRL, STATE, TIMER), of which at most one is in flight at a time, so
// any number of kicks collapse into one. Stop, close and destroy set the stop flag, which the
// worker's interrupt check turns into an aborted FFmpeg read, probe or open.
//
// On the media manager thread the block is MediaFfmpegMngBlock(); any other hosting thread:
//   MediaFfmpegBlock block{};
//   block.NetHandle = netService;                    // outbound proxy look-ups (0: none)
//   MediaFfmpegInit(&block, &registry);              // registers every provider
//   ...
//   MediaFfmpegExit(&block);
//
// Calls: the media element frame and formats (zrlib/media/media), the stream framework, the MPEG frame
// filter (zrlib/media/rtp), the NET proxy messages (zrlib/net/net) and FFmpeg 5.1.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <deque>
#include <atomic>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/media/MediaSample.h"
#include "zrlib/media/media/MediaTypes.h"
#include "zrlib/media/ffmpeg/MediaFfmpegTypes.h"
#include "zrlib/media/gen/MediaGenTypes.h"
#include "zrlib/media/mng/MediaMng.h"
#include "zrlib/media/rtp/MpegAudio.h"

// Reasons of the elements' OPEN_ERROR reports and refusals (TypeSpecificId).
enum : int32_t {
  MEDIA_FFMPEG_UNSUPPORTED_CODING = 3,
  MEDIA_FFMPEG_FILE_DOES_NOT_EXIST = 13,
  MEDIA_FFMPEG_CONFIG_INVALID = 16,
  MEDIA_FFMPEG_TRANSPORT_FAILED = 17,
  MEDIA_FFMPEG_HTTP_INVALID_URL = 30,
};

// ---- the provider block ----
struct MediaFfmpegBlock {
  StrmRegistry* Registry;
  KER_T_HANDLE NetHandle;  // the network service answering PROXY_GET_OUTBOUND_URL_REQ (0: none)
  StrmSimpleProvider* Resampler;
  StrmSimpleProvider* FileSource;
  StrmSimpleProvider* NetSourcePt;
  StrmSimpleProvider* CodecDispatch;
  StrmSimpleProvider* Codecs[MEDIA_E_AUDIO_CODING_MAX];
};
// Clears the proxy environment, initialises FFmpeg's network layer and registers the providers in
// the order resampler, file source, network source, codec dispatcher, codecs. Runs on the thread
// that owns the registry.
void MediaFfmpegInit(MediaFfmpegBlock* block, StrmRegistry* registry);
void MediaFfmpegExit(MediaFfmpegBlock* block);
// The block as the media manager thread runs it (MediaMngInit::Blocks): Init at the thread's start,
// the NET port's peer as the proxy look-up service, Exit at its end.
const MediaMngBlock* MediaFfmpegMngBlock();
// FFmpeg never takes a proxy from the environment: "http_proxy" is removed from it (proxies come
// per input, from the outbound proxy look-up).
void MediaFfmpegClearProxyEnv();

// ---- format mappings ----
uint64_t MediaFfmpegLayoutMask(int32_t layout);
int32_t MediaFfmpegCodecId(int32_t coding);
int32_t MediaFfmpegSampleFmt(const MEDIA_S_AUDIO_FORMAT* format);  // AVSampleFormat or -1
int32_t MediaFfmpegFromSampleFmt(int32_t avFormat);                // packed form; -1 when none
int32_t MediaFfmpegTsToMs(AVRational timeBase, int64_t ts);
int64_t MediaFfmpegMsToTs(AVRational timeBase, int64_t ms);
int32_t MediaFfmpegOpenError(int error);
// Every 3-byte sample b0 b1 b2 becomes the 32-bit sample b2 b1 b0 0; count samples.
void MediaFfmpegS24ToS32(int32_t* dst, const uint8_t* src, uint32_t count);

// ---- the codec block: one direction of a codec, or a source's decoder ----
enum : uint32_t {
  MEDIA_FFMPEG_CODEC_EOS = 1,
  MEDIA_FFMPEG_CODEC_PLANAR_OUT = 2,
  MEDIA_FFMPEG_CODEC_DECODER = 4,
  MEDIA_FFMPEG_CODEC_PLANAR_ALLOWED = 8,
};
struct MediaFfmpegCodec {
  void* Owner;
  const AVCodec* Codec;
  AVCodecContext* Ctx;
  AVPacket* Packet;
  AVFrame* Frame;
  AVChannelLayout Layout;
  MEDIA_S_AUDIO_FORMAT Format;  // configured; -1 fields are taken from the codec
  int32_t BitRate;
  uint32_t Flags;
  uint32_t OutSampleBytes, OutFrameBytes, OutChannels;
  MediaSampleConverter Converter;
  uint32_t CodecChannels, CodecSampleBytes, CodecFrameBytes;
  int32_t PendingSamples, PendingOffset;  // of the frame received and not yet sent
  int32_t CodecPlanar;
  // Decoded samples gathered for MediaFfmpegDecodeGather, already in the output format: one region
  // of StagedCap frames per output plane (one region when the output is interleaved); the samples
  // waiting are frames StagedStart to StagedEnd of each region.
  uint8_t* Staged;
  uint32_t StagedCap, StagedStart, StagedEnd;
};
void MediaFfmpegCodecInit(MediaFfmpegCodec* block, void* owner, uint32_t flags);
void MediaFfmpegCodecFree(MediaFfmpegCodec* block);
void MediaFfmpegCodecReset(MediaFfmpegCodec* block);
// Decoder from stream parameters (sources): one thread; a codec that lists sample formats but whose
// stream does not say is asked for its first packed one.
int MediaFfmpegDecoderAlloc(MediaFfmpegCodec* block, const AVCodec* codec, const AVCodecParameters* par);
// Opens the context and settles the output format from the configured one and the codec's.
int MediaFfmpegDecoderOpen(MediaFfmpegCodec* block);
int MediaFfmpegEncoderAlloc(MediaFfmpegCodec* block);
int MediaFfmpegEncoderOpen(MediaFfmpegCodec* block);
// Checks the configured format against what the codec lists; settles the block's layout.
int MediaFfmpegFormatCheck(MediaFfmpegCodec* block);
// Receives decoded audio and sends at most *bytes of it as one DATA message on path (*bytes = sent).
// 0 or a negative FFmpeg error.
int MediaFfmpegDecodeOut(MediaFfmpegCodec* block, StrmDataPath* path, uint32_t* bytes);
// The same for unclocked sources, in fewer and larger messages: decoded frames gather until one
// message of *bytes can go, or the decoder has ended. 0 bytes sent and not ended: more packets first.
int MediaFfmpegDecodeGather(MediaFfmpegCodec* block, StrmDataPath* path, uint32_t* bytes);
// The decoder reached its end of stream and nothing gathered is left.
bool MediaFfmpegCodecEnded(const MediaFfmpegCodec* block);
// Decoded frames (samples per channel) gathered and not yet sent.
uint32_t MediaFfmpegGathered(const MediaFfmpegCodec* block);
// Sends every finished packet on path; at the encoder's end confirms the drain of drained (when not
// null). 0 or a negative FFmpeg error.
int MediaFfmpegEncodeOut(MediaFfmpegCodec* block, StrmDataPath* path, StrmDataPath* drained);
int MediaFfmpegSendPacket(MediaFfmpegCodec* block, AVPacket* packet);

// ---- the element and its worker ----
enum : uint16_t {
  MEDIA_FFMPEG_KICK_RX1 = 0,
  MEDIA_FFMPEG_KICK_RX2 = 1,
  MEDIA_FFMPEG_KICK_CTRL = 2,
  MEDIA_FFMPEG_KICK_STATE = 3,
  MEDIA_FFMPEG_KICK_TIMER = 4,
  MEDIA_FFMPEG_KICKS = 5,
};
enum : uint32_t {
  MEDIA_FFMPEG_F_DESTROY = 1,
  MEDIA_FFMPEG_F_ENDED = 2,
  MEDIA_FFMPEG_F_STOP = 4,
  MEDIA_FFMPEG_F_OPENED = 8,
  MEDIA_FFMPEG_F_RUNNING = 0x10,
  MEDIA_FFMPEG_F_ENABLED = 0x20,
  MEDIA_FFMPEG_F_PRIMARY_DRAIN = 0x40,
  MEDIA_FFMPEG_F_PRIMARY_DRAINED = 0x80,
  MEDIA_FFMPEG_F_SECONDARY_DRAIN = 0x100,
  MEDIA_FFMPEG_F_SECONDARY_DRAINED = 0x200,
};

struct MediaFfmpegElement;
// Every position runs on the worker thread. Open/Close/Enable/Disable return 1 when the step is done.
struct MediaFfmpegOps {
  void (*Cleanup)(MediaFfmpegElement*);
  void (*Control)(MediaFfmpegElement*, KerMess*);
  void (*Timer)(MediaFfmpegElement*);
  int (*Open)(MediaFfmpegElement*);
  int (*Close)(MediaFfmpegElement*);
  int (*Enable)(MediaFfmpegElement*);
  int (*Disable)(MediaFfmpegElement*);
  void (*PrimaryDrained)(MediaFfmpegElement*);
  void (*SecondaryDrained)(MediaFfmpegElement*);
  void (*Rx1)(MediaFfmpegElement*);
  void (*Rx2)(MediaFfmpegElement*);
};
void MediaFfmpegOpsDefaults(MediaFfmpegOps* ops);

// The part every FFmpeg element shares. Allocated apart from its stream object (which points at it)
// and freed when the object is destroyed, after the worker has ended.
struct MediaFfmpegElement {
  MediaFfmpegBlock* Block;
  StrmObj* Object;
  StrmPvdTrans* Trans;
  StrmDataPath* Primary;    // the one path of a source
  StrmDataPath* Secondary;  // null for sources
  StrmRelayObj* Relay;      // null for sources
  const MediaFfmpegOps* Ops;
  int32_t WatchdogWatched;
  KER_T_HANDLE Worker;
  std::atomic<KerMess*> Kicks[MEDIA_FFMPEG_KICKS];
  std::mutex Lock;  // guards Flags and ControlQueue
  uint32_t Flags;
  std::deque<KerMess*> ControlQueue;
  std::condition_variable Ended;  // the worker set MEDIA_FFMPEG_F_ENDED
  AVFormatContext* Input;
  KerMessTimer* Timer;
  int64_t OpenTimeoutUs;  // read and open time limit of the input (microseconds)
  // Called on the worker when the input is about to read its protocol (set only around a read).
  void (*BeforeInputRead)(MediaFfmpegElement*) = nullptr;
  virtual ~MediaFfmpegElement() = default;
};

// The objects: a one-path provider transport (sources) or a relay (resampler, codecs), each
// pointing at its element.
struct MediaFfmpegOneObj : StrmPvdTransObj {
  MediaFfmpegElement* Element;
};
struct MediaFfmpegTwoObj : StrmRelayPvdObj {
  MediaFfmpegElement* Element;
};
void MediaFfmpegOneOpsInit(StrmPvdTransClassOps* ops);
void MediaFfmpegTwoOpsInit(StrmRelayClassOps* ops);
// Builds the object around the element (owned from here: on failure it is deleted and null is
// returned) and starts the worker.
MediaFfmpegOneObj* MediaFfmpegOneCreate(MediaFfmpegElement* element, StrmResource* resource,
                                        KerMess** request, const StrmPvdTransClassOps* classOps);
MediaFfmpegTwoObj* MediaFfmpegTwoCreate(MediaFfmpegElement* element, StrmResource* resource,
                                        KerMess** request, const StrmRelayClassOps* classOps);
MediaFfmpegElement* MediaFfmpegElementOf(StrmObj* object);
MediaFfmpegElement* MediaFfmpegElementOfPath(StrmDataPath* path);

// Sets bits (under the element's lock); returns the flags before.
uint32_t MediaFfmpegFlagsSet(MediaFfmpegElement* e, uint32_t bits);
uint32_t MediaFfmpegFlagsClear(MediaFfmpegElement* e, uint32_t bits);
uint32_t MediaFfmpegFlagsGet(MediaFfmpegElement* e);
void MediaFfmpegKick(MediaFfmpegElement* e, uint16_t kick);
// Stops data handling (opened, running, enabled cleared) and reports {id, the element's type,
// reason} to the user, so the report says which element failed and why.
void MediaFfmpegReportError(MediaFfmpegElement* e, int32_t id, int32_t reason = -1);
// The reason of a failed FFmpeg read or decode while streaming: TRANSPORT_FAILED for a read
// (the input broke off), CONFIG_INVALID for data the decoder cannot take.
int32_t MediaFfmpegRunError(int error, bool read);
// Closes the input when an error was reported, then finishes the pending step.
void MediaFfmpegStepDone(MediaFfmpegElement* e);
void MediaFfmpegCloseInput(MediaFfmpegElement* e);
void MediaFfmpegTimerStart(MediaFfmpegElement* e, int32_t ms, bool periodic);
void MediaFfmpegTimerOnce(MediaFfmpegElement* e, int32_t ms);
void MediaFfmpegTimerStop(MediaFfmpegElement* e);
// Opens url into e->Input with the options (taken; freed here). The context is allocated first so
// that the interrupt check and the time limit guard the opening call too.
int MediaFfmpegOpenInput(MediaFfmpegElement* e, const char* url, AVDictionary** options);
// The chosen audio stream's index and its decoder, or a negative error.
int MediaFfmpegFindAudioStream(MediaFfmpegElement* e, const AVCodec** decoder);

// A scoped hold of a stream object's lock (the worker's data path calls).
class MediaFfmpegObjLock {
 public:
  explicit MediaFfmpegObjLock(StrmObj* object) : lock_(&object->Lock) { StrmLockEnter(lock_); }
  ~MediaFfmpegObjLock() { StrmLockLeave(lock_); }
  MediaFfmpegObjLock(const MediaFfmpegObjLock&) = delete;
  MediaFfmpegObjLock& operator=(const MediaFfmpegObjLock&) = delete;

 private:
  StrmLock* lock_;
};

// ---- element factories (registered by MediaFfmpegInit) ----
StrmPvdTrans* MediaFfmpegResamplerCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);
StrmPvdTrans* MediaFfmpegFileSourceCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);
StrmPvdTrans* MediaFfmpegNetSourcePtCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);
StrmPvdTrans* MediaFfmpegCodecCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);
StrmPvdTrans* MediaFfmpegCodecDispatch(StrmResource* resource, KerMess** request, uint32_t* resultId);
// The block whose registry holds the resource (set by MediaFfmpegInit).
MediaFfmpegBlock* MediaFfmpegBlockOf(StrmResource* resource);

// What the codec element asks of its senders (exposed for the tests): the PCM sender's packet size
// and window for a window w, and the coded sender's. 0 when the configuration cannot give one.
uint32_t MediaFfmpegPcmWindow(int32_t rate, uint32_t frameBytes, uint32_t frameBufBytes, int32_t bitRate,
                              uint32_t window);
uint32_t MediaFfmpegCodedWindow(int32_t rate, uint32_t outFrameBytes, uint32_t window);
