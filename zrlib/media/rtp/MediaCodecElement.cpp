/*
 * Moves audio through a two-path element that encodes one way and decodes the other. EncodePump
 * pulls PCM from PrimaryInput, hands it to the class table's Encode and sends the result on
 * Secondary; DecodePump takes coded data from SecondaryInput through Decode to Primary. A pump
 * runs when its outgoing path becomes active or ready and stops when credit or input runs out, so
 * the queues hold the state between runs. G.711 and Opus have their own class tables, which the
 * factories fill once before creating an object.
 */
#include "zrlib/media/rtp/MediaCodecElement.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/rtp/MediaG711.h"
#include "zrlib/media/rtp/MediaOpus.h"

namespace {

MediaCodecElement* ElementOf(StrmDataPath* path) {
  return static_cast<MediaCodecElement*>(StrmRelayOf(path));
}

const MediaCodecElementClassOps* OpsOf(MediaCodecElement* e) {
  return reinterpret_cast<const MediaCodecElementClassOps*>(e->Obj.ClassOps);
}

// Default for both Encode and Decode: the pump still releases the chunk, so the input is consumed
// and nothing is sent.
void EncodeNothing(MediaCodecElement*, const uint8_t*, uint32_t) {}
int32_t NoOffset(MediaCodecElement*) {
  return 0;
}

// True when the queue's cursor has left m: all of its audio has been read.
bool FullyRead(StrmDataQueue* q, KerMess* m) {
  StrmLockEnter(q->Lock);
  bool done = !q->ReadPos || q->ReadPos->item != m;
  StrmLockLeave(q->Lock);
  return done;
}

// A message without audio carrying copies of m's PBX events (with the encoder's time offset) or
// stream reports; null when m has none.
KerMess* ItemsOf(StrmDataPath* out, KerMess* m, bool encoding) {
  // Events go with PCM into the encoder, reports with coded data into the decoder; other items of
  // a message with audio are not copied.
  int32_t id = encoding ? MEDIA_IE_PBX_EVENT : MEDIA_IE_STREAM_REPORT;
  void* ie = KerMessFindIe(m, id);
  if (!ie) return nullptr;
  uint8_t* unused;
  KerMess* items = StrmDataPathNewData(out, &unused, 0, 256);
  for (; ie; ie = KerMessFindNextIe(m, ie, id)) KerMessAddIeCopy(&items, ie);
  return items;
}

void AddTimeOffset(MediaCodecElement* e, KerMess** m) {
  if (!KerMessFindIe(*m, MEDIA_IE_PBX_EVENT)) return;
  int32_t ms = OpsOf(e)->TimeOffset(e);
  KerMessAddIe(m, &ms, MEDIA_IE_TIME_OFFSET, sizeof ms);
}

void PadLastPacket(MediaCodecElement* e) {
  // With PacketBytes 320 and PendingPcm 200, 120 zero bytes are encoded to fill the packet.
  // PacketBytes is tested for 0 first because the remainder would divide by it; a PendingPcm of 0
  // or a whole multiple needs no padding.
  if (e->PacketBytes && e->PendingPcm % e->PacketBytes) {
    std::vector<uint8_t> zeros(e->PacketBytes - e->PendingPcm % e->PacketBytes, 0);
    OpsOf(e)->Encode(e, zeros.data(), uint32_t(zeros.size()));
  }
}

void EncodePump(StrmDataPath* out) {
  MediaCodecElement* e = ElementOf(out);
  StrmDataQueue* q = &e->PrimaryInput;
  while (StrmDataPathRxIsActive(out) && StrmDataPathRxSendable(out) > 0) {
    uint8_t* data;
    // n goes in as the most bytes wanted and comes back as the bytes found; 0 with a message means
    // an item without audio. The floor of 2 still asks for one sample when PacketBytes is 0.
    uint32_t n = std::max<uint32_t>(e->PacketBytes, 2);
    KerMess* m = StrmDataQueueReadChunk(q, &data, &n);
    if (!m) {
      // The PCM sender's empty request waited for this: the last packet goes first.
      if (MediaElementRelayEmptyWaited(&e->Primary)) {
        PadLastPacket(e);
        StrmDataPathTxEmptyPoll(&e->Primary);
      }
      return;
    }
    if (n) {
      OpsOf(e)->Encode(e, data, n);
      // The items follow the audio they came with, so they wait until the last chunk of m is
      // encoded. They are copied before the release, while the read still holds m.
      KerMess* items = FullyRead(q, m) ? ItemsOf(out, m, true) : nullptr;
      StrmDataQueueReleaseRead(q);
      if (items) {
        AddTimeOffset(e, &items);
        StrmDataPathRxSend(out, items, STRM_TRACE_NONE);
      }
      continue;
    }
    KerMess* control = StrmDataQueuePop(q);
    AddTimeOffset(e, &control);
    StrmDataPathRxSend(out, control, STRM_TRACE_NONE);
  }
}

// A LOST report at the head of the decoder input: silence as credit allows; 1 when it is done.
bool Conceal(MediaCodecElement* e, StrmDataPath* out, KerMess* m, MEDIA_S_STREAM_REPORT* report) {
  uint32_t frame = MediaAudioFormatFrameBytes(&e->Format);
  // A negative count is taken as 0, and the product is 64 bits wide so that a long loss does not
  // overflow. The zero test also covers a frame size of 0, which the remainder below could not
  // divide by.
  uint64_t bytes = uint64_t(frame) * uint64_t(std::max<int64_t>(report->Samples, 0));
  if (bytes == 0) return true;
  // With 2-byte frames, 800 lost samples and 1000 bytes of credit, 1000 bytes go out and 300
  // samples remain for a later call. Credit is cut to whole frames so that no sample is split.
  uint32_t room = std::min<uint64_t>(StrmDataPathRxSendable(out), bytes);
  room -= room % frame;
  if (room == 0) return false;
  uint8_t* data;
  KerMess* silence = StrmDataPathNewData(out, &data, room, 0);
  memset(data, 0, room);
  StrmDataPathRxSend(out, silence, STRM_TRACE_NONE);
  // The rest is kept in the queued report itself, which lets a later pump run continue from here.
  report->Samples -= room / frame;
  return report->Samples <= 0;
}

void DecodePump(StrmDataPath* out) {
  MediaCodecElement* e = ElementOf(out);
  StrmDataQueue* q = &e->SecondaryInput;
  while (StrmDataPathRxIsActive(out) && StrmDataPathRxSendable(out) > 0) {
    uint8_t* data;
    // A packet codec must see its message undivided. Otherwise half the credit is read because
    // each code byte becomes two PCM bytes: 320 bytes of credit allow 160 codes. At least 1 is
    // asked so that a credit of 1 still makes progress.
    uint32_t n = e->WholePackets ? UINT32_MAX : std::max<uint32_t>(StrmDataPathRxSendable(out) / 2, 1);
    KerMess* m = StrmDataQueueReadChunk(q, &data, &n);
    if (!m) {
      if (MediaElementRelayEmptyWaited(&e->Secondary)) StrmDataPathTxEmptyPoll(&e->Secondary);
      return;
    }
    if (n) {
      OpsOf(e)->Decode(e, data, n);
      KerMess* items = FullyRead(q, m) ? ItemsOf(out, m, false) : nullptr;
      StrmDataQueueReleaseRead(q);
      if (items) StrmDataPathRxSend(out, items, STRM_TRACE_NONE);
      continue;
    }
    auto* report = static_cast<MEDIA_S_STREAM_REPORT*>(KerMessFindIe(m, MEDIA_IE_STREAM_REPORT));
    // The element's own concealment takes the whole report at once, whatever the credit, and the
    // report is consumed instead of forwarded.
    if (report && report->Event == MEDIA_E_STREAM_REPORT_EVENT_LOST && e->Conceal) {
      e->Conceal(e, report->Samples);
      KerMessRelease(StrmDataQueuePop(q));
      continue;
    }
    if (report && report->Event == MEDIA_E_STREAM_REPORT_EVENT_LOST &&
        MediaAudioFormatFrameBytes(&e->Format) * uint64_t(std::max<int64_t>(report->Samples, 0)) != 0) {
      if (!Conceal(e, out, m, report)) {
        StrmDataQueueRewindMess(q);  // the rest when credit comes
        return;
      }
      KerMessRelease(StrmDataQueuePop(q));
      continue;
    }
    StrmDataPathRxSend(out, StrmDataQueuePop(q), STRM_TRACE_NONE);
  }
}

int EncodeOnActive(StrmDataPath* out) {
  EncodePump(out);
  return 0;
}
int EncodeOnReady(StrmDataPath* out, uint32_t) {
  EncodePump(out);
  return 0;
}
int DecodeOnActive(StrmDataPath* out) {
  DecodePump(out);
  return 0;
}
int DecodeOnReady(StrmDataPath* out, uint32_t) {
  DecodePump(out);
  return 0;
}

// The PCM sender ends its stream: once the queued audio has gone, a partly encoded last packet is
// completed with silence so that it leaves, and only then is the request passed on (passed on
// earlier, the coded side would drop what is still to be encoded).
int PadOnEmpty(StrmDataPath* in, int flush) {
  MediaCodecElement* e = static_cast<MediaCodecElement*>(StrmRelayOf(in));
  if (flush) return 1;
  // Encode as much as credit allows first; audio left over makes the next test hold the request
  // back.
  EncodePump(&e->Secondary);
  if (!MediaElementRelayEmptyAfterQueued(in, flush)) return 0;  // EncodePump pads when it runs dry
  PadLastPacket(e);
  return 1;
}

// ---- G.711 ----

struct MediaG711Element : MediaCodecElement {
  void (*EncodeLaw)(uint8_t*, const int16_t*, int32_t);
  void (*DecodeLaw)(int16_t*, const uint8_t*, int32_t);
  uint8_t Carry;  // an odd PCM byte left from the last call
  bool HasCarry;
};

// PCM into the secondary path's partial outgoing message, which is sent once it holds a packet.
void G711EncodeStep(MediaCodecElement* base, const uint8_t* bytes, uint32_t count) {
  auto* e = static_cast<MediaG711Element*>(base);
  uint8_t pair[2];
  while (count > 0) {
    uint8_t* write;
    // A packet has half as many code bytes as PCM bytes, so 320 PCM bytes ask for a message of
    // 160. room is what that message can still take.
    uint32_t room = StrmDataPathRxSendBuf(&e->Secondary, &write, std::max<uint32_t>(e->PacketBytes / 2, 1));
    if (room == 0) return;
    if (e->HasCarry) {  // a sample split across two calls
      pair[0] = e->Carry;
      pair[1] = *bytes++;
      --count;
      e->HasCarry = false;
      int16_t sample;
      memcpy(&sample, pair, 2);
      e->EncodeLaw(write, &sample, 2);
      StrmDataPathRxSendBufCommit(&e->Secondary, 1);
      continue;
    }
    // room is at least 1 here, so samples of 0 means a single byte is left: given enough room, 5
    // bytes give two codes and carry the fifth into the next call.
    uint32_t samples = std::min(count / 2, room);
    if (samples == 0) {
      e->Carry = *bytes;
      e->HasCarry = true;
      return;
    }
    std::vector<int16_t> pcm(samples);
    memcpy(pcm.data(), bytes, samples * 2);
    e->EncodeLaw(write, pcm.data(), int32_t(samples * 2));
    StrmDataPathRxSendBufCommit(&e->Secondary, samples);
    bytes += samples * 2;
    count -= samples * 2;
  }
  // Each unsent code stands for two PCM bytes, so 60 waiting codes are 120 bytes; PadLastPacket
  // works from this figure.
  e->PendingPcm = StrmDataPathRxSendBufUsed(&e->Secondary) * 2;
}

void G711DecodeStep(MediaCodecElement* base, const uint8_t* bytes, uint32_t count) {
  auto* e = static_cast<MediaG711Element*>(base);
  uint8_t* data;
  KerMess* m = StrmDataPathNewData(&e->Primary, &data, count * 2, 0);
  std::vector<int16_t> pcm(count);
  e->DecodeLaw(pcm.data(), bytes, int32_t(count));
  memcpy(data, pcm.data(), count * 2);
  StrmDataPathRxSend(&e->Primary, m, STRM_TRACE_NONE);
}

int32_t G711TimeOffset(MediaCodecElement* e) {
  return int32_t(
      MediaAudioFormatMsForBytes(&e->Format, int64_t(StrmDataPathRxSendBufUsed(&e->Secondary)) * 2));
}

// ---- Opus ----

struct MediaOpusElement : MediaCodecElement {
  MediaOpusCodec Codec;
  MEDIA_S_AUDIO_FORMAT OutFormat;
  std::vector<int16_t> Pcm;  // the decoder's output, kept from packet to packet
};

void OpusEncodeStep(MediaCodecElement* base, const uint8_t* bytes, uint32_t count) {
  auto* e = static_cast<MediaOpusElement*>(base);
  // Without drain a partial frame stays in the codec for the next call. The callback sends each
  // packet as a message of its own, which keeps the packet boundaries on the coded side.
  int32_t r =
      MediaOpusEncodePcm(&e->Codec, bytes, int32_t(count), false, [e](const uint8_t* packet, int32_t n) {
        uint8_t* data;
        KerMess* m = StrmDataPathNewData(&e->Secondary, &data, uint32_t(n), 0);
        memcpy(data, packet, size_t(n));
        StrmDataPathRxSend(&e->Secondary, m, STRM_TRACE_NONE);
      });
  if (r < 0) StrmPvdTransReportError(&e->Trans, CDRI3_E_RESULT_RUN_ERROR, 0, -1);
  e->PendingPcm = uint32_t(e->Codec.Collected);
}

int32_t OpusTimeOffset(MediaCodecElement* base) {
  auto* e = static_cast<MediaOpusElement*>(base);
  return int32_t(MediaAudioFormatMsForBytes(&e->Format, e->Codec.Collected));
}

// Decodes one packet, or conceals samples when packet is null, onto the primary path.
void OpusDecodeOut(MediaOpusElement* e, const uint8_t* packet, int32_t length, int32_t samples) {
  if (!e->Codec.Decoder) return;
  std::vector<int16_t>& pcm = e->Pcm;
  // Room for the longest Opus packet, 120 ms, at 48000 Hz: 5760 samples per channel. Resizing to
  // the same size later does not allocate again.
  pcm.resize(size_t(5760) * size_t(std::max(e->Codec.OutChannels, 1)));
  int32_t n = MediaOpusDecode(&e->Codec, packet, length, pcm.data(), packet ? 5760 : samples);
  if (n <= 0) return;
  uint32_t bytes = uint32_t(n) * MediaAudioFormatFrameBytes(&e->OutFormat);
  uint8_t* data;
  KerMess* m = StrmDataPathNewData(&e->Primary, &data, bytes, 0);
  memcpy(data, pcm.data(), bytes);
  StrmDataPathRxSend(&e->Primary, m, STRM_TRACE_NONE);
}

void OpusDecodeStep(MediaCodecElement* base, const uint8_t* bytes, uint32_t count) {
  OpusDecodeOut(static_cast<MediaOpusElement*>(base), bytes, int32_t(count), 0);
}

// Concealment in pieces of at most 120 ms, the longest the library makes at once.
void OpusConceal(MediaCodecElement* base, int64_t samples) {
  auto* e = static_cast<MediaOpusElement*>(base);
  // At 48000 Hz a piece is 5760 samples, exactly what OpusDecodeOut's buffer holds per channel.
  // The test of most keeps a rate of 0 out of the loop, where n would stay 0 and samples would
  // never shrink.
  int32_t most = e->OutFormat.SampleRate * 120 / 1000;
  while (samples > 0 && most > 0) {
    int32_t n = int32_t(std::min<int64_t>(samples, most));
    OpusDecodeOut(e, nullptr, 0, n);
    samples -= n;
  }
}

int OpusOpen(StrmPvdTrans* trans) {
  auto* e = static_cast<MediaOpusElement*>(StrmDualOfObj(trans->Object));
  KerMess** request = &trans->Request;
  auto* transConfig = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmReqFindConfig(request, CDRI3_IE_TRANS_CONFIG));
  uint32_t mode = transConfig ? transConfig->Mode : uint32_t(CDRI_E_MODE_RXTX);
  MediaOpusDestroy(&e->Codec);
  e->PendingPcm = 0;
  int32_t error = 0;
  if (mode & CDRI_E_MODE_RX) {
    auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_OPUS_ENCODER_CONFIG*>(
        StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_OPUS_ENCODER_CONFIG));
    if (!c) {
      error = -1;
    } else {
      MediaOpusEncoderConfig config{c->Format.SampleRate,
                                    MediaAudioLayoutChannels(c->Format.ChannelLayout),
                                    uint32_t(c->BitRate),
                                    c->PacketTime,
                                    uint32_t(c->PacketLoss),
                                    c->Application,
                                    c->Vbr,
                                    c->Fec,
                                    c->Bandwidth,
                                    c->Complexity};
      error = MediaOpusEncoderCreate(&e->Codec, &config);
      c->Complexity = config.Complexity;
      e->Format = c->Format;
      // The frame length the encoder settled on counts here, not the packet time: 15 ms at 48000
      // Hz mono is raised to 20 ms, giving 1920 bytes. The pump then reads, and the padding
      // completes, real frames.
      e->PacketBytes = uint32_t(e->Codec.FrameBytes);
    }
  }
  if (error == 0 && (mode & CDRI_E_MODE_TX)) {
    auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_OPUS_DECODER_CONFIG*>(
        StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_OPUS_DECODER_CONFIG));
    error = c ? MediaOpusDecoderCreate(&e->Codec, c->Format.SampleRate,
                                       MediaAudioLayoutChannels(c->Format.ChannelLayout))
              : -1;
    if (c) e->OutFormat = c->Format;
  }
  if (error != 0) {
    // Either failure undoes both halves, so an encoder is not left beside a decoder that could not
    // be made. The return stays 1; the failure travels through the report.
    MediaOpusDestroy(&e->Codec);
    StrmPvdTransReportError(trans, CDRI3_E_RESULT_OPEN_ERROR, 0, -1);
  }
  return 1;
}

MediaCodecElementClassOps opusOps;
std::atomic<uint32_t> opusOpsReady{0};
int (*relayDestroyCheck)(StrmObj*) = nullptr;

// The codec and the decoder's buffer go with the object.
int OpusDestroyCheck(StrmObj* o) {
  // The inherited check decides first: if it answers 0, this returns before touching the codec.
  if (relayDestroyCheck && !relayDestroyCheck(o)) return 0;
  auto* e = static_cast<MediaOpusElement*>(StrmDualOfObj(o));
  MediaOpusDestroy(&e->Codec);
  std::vector<uint8_t>().swap(e->Codec.Frame);
  std::vector<int16_t>().swap(e->Pcm);
  return 1;
}

void OpusClassInit(void*) {
  MediaCodecElementClassOpsInit(&opusOps);
  opusOps.Encode = OpusEncodeStep;
  opusOps.TimeOffset = OpusTimeOffset;
  opusOps.Decode = OpusDecodeStep;
  opusOps.Dual.Trans.Open = OpusOpen;
  // Saved before it is replaced; OpusDestroyCheck would otherwise call itself without end.
  relayDestroyCheck = opusOps.Dual.Obj.DestroyCheck;
  opusOps.Dual.Obj.DestroyCheck = OpusDestroyCheck;
}

MediaCodecElementClassOps g711Ops;
std::atomic<uint32_t> g711OpsReady{0};
int (*relayPrimaryTxBuild)(StrmDataPath*, KerMess**) = nullptr;
int (*relaySecondaryTxBuild)(StrmDataPath*, KerMess**) = nullptr;

// The PCM sender must send whole packets: constant packet size of one packet, window doubled.
int G711PcmLimits(StrmDataPath* path, KerMess** m) {
  // The inherited step runs first because the window doubled below is the one it leaves.
  int r = relayPrimaryTxBuild(path, m);
  MediaCodecElement* e = static_cast<MediaCodecElement*>(StrmRelayOf(path));
  StrmDataPathTxPathFlagsAdd(path, CDRI3_B_DATA_PATH_FLAGS_RX_CONST_PACKET_SIZE);
  StrmDataPathTxWindowSet(path, e->PacketBytes, 2 * StrmDataPathTxWindowGet(path));
  return r;
}

// One code byte per PCM sample of two bytes: the coded sender's packet size and window halved.
int G711CodedLimits(StrmDataPath* path, KerMess** m) {
  int r = relaySecondaryTxBuild(path, m);
  uint32_t packet, window;
  StrmDataPathTxLimitsGet(path, &packet, &window);
  // A packet of 320 and a window of 1280 become 160 and 640; neither falls below 1.
  StrmDataPathTxWindowSet(path, std::max<uint32_t>(packet / 2, 1), std::max<uint32_t>(window / 2, 1));
  return r;
}

void G711ClassInit(void*) {
  MediaCodecElementClassOpsInit(&g711Ops);
  relayPrimaryTxBuild = g711Ops.Dual.Primary.TxBuildActivate;
  relaySecondaryTxBuild = g711Ops.Dual.Secondary.TxBuildActivate;
  g711Ops.Dual.Primary.TxBuildActivate = G711PcmLimits;
  g711Ops.Dual.Secondary.TxBuildActivate = G711CodedLimits;
  g711Ops.Encode = G711EncodeStep;
  g711Ops.TimeOffset = G711TimeOffset;
  g711Ops.Decode = G711DecodeStep;
}

}  // namespace

void MediaCodecElementClassOpsInit(MediaCodecElementClassOps* ops) {
  // The relay's empty requests wait for the queued input (the pumps pass them on).
  MediaElementRelayClassOpsInit(&ops->Dual);
  // Output drives the pumps: decoded PCM leaves on Primary, so its activity starts decoding, and
  // Secondary's starts encoding. These entries must follow the relay's init, which fills the same
  // table.
  ops->Dual.Primary.RxActive = DecodeOnActive;
  ops->Dual.Primary.RxReady = DecodeOnReady;
  ops->Dual.Primary.TxEmptyRequest = PadOnEmpty;
  ops->Dual.Secondary.RxActive = EncodeOnActive;
  ops->Dual.Secondary.RxReady = EncodeOnReady;
  ops->Dual.Trans.Open = [](StrmPvdTrans*) { return 1; };
  ops->Encode = EncodeNothing;
  ops->TimeOffset = NoOffset;
  ops->Decode = EncodeNothing;
}

MediaCodecElement* MediaCodecElementCreate(uint32_t size, StrmResource* resource,
                                           const MediaCodecElementClassOps* ops, KerMess** request) {
  auto* config = static_cast<CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG*>(
      StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_CODEC_CONFIG));
  auto* e = static_cast<MediaCodecElement*>(StrmRelayPvdObjCreate(
      std::max<uint32_t>(size, sizeof(MediaCodecElement)), resource, request, &ops->Dual));
  if (!e) return nullptr;
  e->Format = config->Format;
  // 8000 Hz and 20 ms give 160 samples, 320 bytes in mono 16-bit. The division comes before the
  // frame size, so the result is whole frames: 11025 Hz and 20 ms give 220 samples, not 220.5.
  e->PacketBytes = uint32_t(uint64_t(config->Format.SampleRate) * uint32_t(config->PacketTime) / 1000 *
                            MediaAudioFormatFrameBytes(&config->Format));
  return e;
}

StrmPvdTrans* MediaOpusFactory(StrmResource* resource, KerMess** request, uint32_t*) {
  MediaElementClassOnce(&opusOpsReady, OpusClassInit, nullptr);
  auto* e = static_cast<MediaOpusElement*>(
      StrmRelayPvdObjCreate(sizeof(MediaOpusElement), resource, request, &opusOps.Dual));
  if (!e) return nullptr;
  // These members need their constructors run in place, since the object is created from a byte
  // size and not by a C++ new of this type.
  new (&e->Codec) MediaOpusCodec();
  new (&e->Pcm) std::vector<int16_t>();
  e->WholePackets = true;
  e->Conceal = OpusConceal;
  return &e->Trans;
}

StrmPvdTrans* MediaG711Factory(StrmResource* resource, KerMess** request, uint32_t* resultId) {
  int32_t type = resource->Type;
  auto* config = static_cast<CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG*>(
      StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_CODEC_CONFIG));
  // The checks come before creation, so a refused request makes no object. A missing configuration
  // is refused with the channel layout code.
  if (!config || config->Format.ChannelLayout != MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO)
    return MediaElementRefuse(resultId, type, MEDIA_CODEC_UNSUPPORTED_CHANNEL_LAYOUT);
  if (config->Format.SampleFormat != MEDIA_E_SAMPLE_FORMAT_S16)
    return MediaElementRefuse(resultId, type, MEDIA_CODEC_UNSUPPORTED_SAMPLE_FORMAT);
  // A packet time of 0 would make PacketBytes 0, which G711PcmLimits sets as the packet size.
  if (config->PacketTime == 0) return MediaElementRefuse(resultId, type, MEDIA_CODEC_UNSUPPORTED_FRAME_SIZE);
  MediaElementClassOnce(&g711OpsReady, G711ClassInit, nullptr);
  auto* e = static_cast<MediaG711Element*>(
      MediaCodecElementCreate(sizeof(MediaG711Element), resource, &g711Ops, request));
  if (!e) return nullptr;
  // A type other than u-law gets the A-law functions.
  bool ulaw = type == CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW;
  e->EncodeLaw = ulaw ? MediaG711UlawEncode : MediaG711AlawEncode;
  e->DecodeLaw = ulaw ? MediaG711UlawDecode : MediaG711AlawDecode;
  return &e->Trans;
}
