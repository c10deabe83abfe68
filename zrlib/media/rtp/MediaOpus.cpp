/*
 * Wraps a libopus encoder and decoder that live side by side in one MediaOpusCodec.
 * MediaOpusEncodePcm cuts PCM of varying length into frames, keeps the remainder in Frame and
 * Collected, and gives finished packets to a callback. Decoding handles one packet per call, or
 * fills a gap when there is none. The matching create call must succeed first; without it both
 * return OPUS_INVALID_STATE.
 */
#include "zrlib/media/rtp/MediaOpus.h"

#include <algorithm>
#include <cstring>

namespace {

int32_t ApplicationOf(int32_t application) {
  switch (application) {
    case MEDIA_OPUS_APPLICATION_VOIP:
      return OPUS_APPLICATION_VOIP;
    case MEDIA_OPUS_APPLICATION_AUDIO:
      return OPUS_APPLICATION_AUDIO;
    case MEDIA_OPUS_APPLICATION_LOWDELAY:
      return OPUS_APPLICATION_RESTRICTED_LOWDELAY;
    default:
      // libopus refuses -1, so an unknown value fails the encoder creation.
      return -1;
  }
}

// Picks the smallest Opus band that reaches hz: 7000 gives wideband, and anything above 12000
// gives fullband.
int32_t BandwidthOf(int32_t hz) {
  if (hz <= 4000) return OPUS_BANDWIDTH_NARROWBAND;
  if (hz <= 6000) return OPUS_BANDWIDTH_MEDIUMBAND;
  if (hz <= 8000) return OPUS_BANDWIDTH_WIDEBAND;
  if (hz <= 12000) return OPUS_BANDWIDTH_SUPERWIDEBAND;
  return OPUS_BANDWIDTH_FULLBAND;
}

int32_t EncodeFrame(MediaOpusCodec* c, const uint8_t* pcm, const MediaOpusPacketSink& packet) {
  uint8_t out[MEDIA_OPUS_PACKET_MAX];
  int32_t n = opus_encode(c->Encoder, reinterpret_cast<const opus_int16*>(pcm), c->FrameSamples, out,
                          MEDIA_OPUS_PACKET_MAX);
  if (n < 0) return n;
  // out is on the stack, so the callback must copy the packet before it returns.
  packet(out, n);
  return 0;
}

}  // namespace

MediaOpusCodec::~MediaOpusCodec() {
  MediaOpusDestroy(this);
}

int32_t MediaOpusFrameDuration(int64_t packetTime, int32_t* microseconds) {
  static const int32_t kLimits[] = {2500, 5000, 10000, 20000, 40000, 60000, 80000, 100000};
  // From 100-ns units to microseconds, then up to the next Opus duration: 150000 is 15000 us,
  // which picks 20000. Adding i works because the libopus duration constants are consecutive.
  int64_t t = packetTime / 10;
  for (int32_t i = 0; i < 8; ++i) {
    if (t <= kLimits[i]) {
      *microseconds = kLimits[i];
      return OPUS_FRAMESIZE_2_5_MS + i;
    }
  }
  *microseconds = 120000;
  return OPUS_FRAMESIZE_120_MS;
}

int32_t MediaOpusEncoderCreate(MediaOpusCodec* c, MediaOpusEncoderConfig* config) {
  if (c->Encoder) opus_encoder_destroy(c->Encoder);
  c->Encoder = nullptr;
  c->Collected = 0;
  int error = OPUS_OK;
  c->Encoder = opus_encoder_create(config->SampleRate, config->Channels, ApplicationOf(config->Application), &error);
  if (error != OPUS_OK) {
    c->Encoder = nullptr;
    return error;
  }
  c->Channels = config->Channels;
  int32_t microseconds = 0;
  int32_t duration = MediaOpusFrameDuration(config->PacketTime, &microseconds);
  // The frame follows the duration the encoder was given, so packet times between the Opus
  // durations (15 ms) still encode whole frames.
  c->FrameSamples = int32_t(int64_t(microseconds) * config->SampleRate / 1000000);
  // 20 ms at 48000 Hz is 960 samples per channel, 3840 bytes in stereo.
  c->FrameBytes = c->FrameSamples * 2 * config->Channels;
  c->Frame.assign(size_t(c->FrameBytes), 0);
  if (config->Complexity > 10) config->Complexity = 10;
  int32_t steps[] = {
      opus_encoder_ctl(c->Encoder, OPUS_SET_EXPERT_FRAME_DURATION(duration)),
      opus_encoder_ctl(c->Encoder, OPUS_SET_BITRATE(int32_t(config->BitRate))),
      opus_encoder_ctl(c->Encoder, OPUS_SET_VBR(config->Vbr != MEDIA_OPUS_VBR_OFF ? 1 : 0)),
      opus_encoder_ctl(c->Encoder, OPUS_SET_VBR_CONSTRAINT(config->Vbr == MEDIA_OPUS_VBR_CONSTRAINED ? 1 : 0)),
      config->Complexity > 0 ? opus_encoder_ctl(c->Encoder, OPUS_SET_COMPLEXITY(config->Complexity)) : OPUS_OK,
      config->Bandwidth != -1 ? opus_encoder_ctl(c->Encoder, OPUS_SET_MAX_BANDWIDTH(BandwidthOf(config->Bandwidth)))
                              : OPUS_OK,
      opus_encoder_ctl(c->Encoder, OPUS_SET_PACKET_LOSS_PERC(int32_t(config->PacketLoss))),
      opus_encoder_ctl(c->Encoder, OPUS_SET_INBAND_FEC(config->Fec == MEDIA_OPUS_FEC_ON           ? 1
                                                       : config->Fec == MEDIA_OPUS_FEC_ON_NO_SILK ? 2
                                                                                                  : 0)),
  };
  // All the settings have been tried by now; the first one refused ends the encoder and its code
  // is returned.
  for (int32_t r : steps) {
    if (r != OPUS_OK) {
      opus_encoder_destroy(c->Encoder);
      c->Encoder = nullptr;
      return r;
    }
  }
  return 0;
}

int32_t MediaOpusDecoderCreate(MediaOpusCodec* c, int32_t sampleRate, int32_t channels) {
  if (c->Decoder) opus_decoder_destroy(c->Decoder);
  int error = OPUS_OK;
  c->Decoder = opus_decoder_create(sampleRate, channels, &error);
  if (error != OPUS_OK) c->Decoder = nullptr;
  c->OutChannels = channels;
  return error;
}

// May be called again on the same codec: the pointers are cleared, so nothing is freed twice.
void MediaOpusDestroy(MediaOpusCodec* c) {
  if (c->Encoder) opus_encoder_destroy(c->Encoder);
  if (c->Decoder) opus_decoder_destroy(c->Decoder);
  c->Encoder = nullptr;
  c->Decoder = nullptr;
  c->Frame.clear();
  c->Collected = 0;
}

int32_t MediaOpusEncodePcm(MediaOpusCodec* c, const uint8_t* pcm, int32_t bytes, bool drain,
                           const MediaOpusPacketSink& packet) {
  if (!c->Encoder || c->FrameBytes <= 0) return OPUS_INVALID_STATE;
  while (bytes > 0) {
    // A whole frame is encoded straight from the input, but only when nothing is collected;
    // otherwise samples would leave out of order.
    if (c->Collected == 0 && bytes >= c->FrameBytes) {
      int32_t r = EncodeFrame(c, pcm, packet);
      if (r) return r;
      pcm += c->FrameBytes;
      bytes -= c->FrameBytes;
      continue;
    }
    // With 1920-byte frames and calls of 1000 bytes, the second call takes 920 to fill the frame,
    // encodes it and starts the next with 80.
    int32_t take = std::min(bytes, c->FrameBytes - c->Collected);
    memcpy(c->Frame.data() + c->Collected, pcm, size_t(take));
    c->Collected += take;
    pcm += take;
    bytes -= take;
    if (c->Collected == c->FrameBytes) {
      // Reset before encoding: if the encode failed with the count still full, the next call would
      // take 0 bytes and loop without progress.
      c->Collected = 0;
      int32_t r = EncodeFrame(c, c->Frame.data(), packet);
      if (r) return r;
    }
  }
  if (drain && c->Collected > 0) {
    memset(c->Frame.data() + c->Collected, 0, size_t(c->FrameBytes - c->Collected));
    c->Collected = 0;
    return EncodeFrame(c, c->Frame.data(), packet);
  }
  return 0;
}

int32_t MediaOpusDecode(MediaOpusCodec* c, const uint8_t* packet, int32_t length, int16_t* out, int32_t maxSamples) {
  if (!c->Decoder) return OPUS_INVALID_STATE;
  int32_t n = maxSamples;
  if (packet) {
    // The packet's own duration is checked first, so one too long for out is refused before
    // decoding.
    n = opus_decoder_get_nb_samples(c->Decoder, packet, length);
    if (n <= 0) return 0;
    if (n > maxSamples) return OPUS_BUFFER_TOO_SMALL;
  }
  // A null packet makes libopus conceal n samples; the last 0 asks for no in-band FEC data.
  return opus_decode(c->Decoder, packet, packet ? length : 0, out, n, 0);
}
