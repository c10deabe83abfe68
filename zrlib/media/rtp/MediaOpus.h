// The Opus codec core of the Opus element: an encoder that cuts 16-bit PCM into frames of the
// configured duration (collecting partial frames, zero-filling the last one on a drain) and a
// decoder with packet-loss concealment. Uses libopus; one codec per element, no locks.
#pragma once

#include <opus/opus.h>

#include <cstdint>
#include <functional>
#include <vector>

enum : int32_t { MEDIA_OPUS_PACKET_MAX = 1276 };

enum : int32_t {  // MEDIA_E_OPUS_APPLICATION, MEDIA_E_OPUS_VBR, MEDIA_E_OPUS_FEC
  MEDIA_OPUS_APPLICATION_VOIP = 0,
  MEDIA_OPUS_APPLICATION_AUDIO = 1,
  MEDIA_OPUS_APPLICATION_LOWDELAY = 2,
  MEDIA_OPUS_VBR_OFF = 0,
  MEDIA_OPUS_VBR_ON = 1,
  MEDIA_OPUS_VBR_CONSTRAINED = 2,
  MEDIA_OPUS_FEC_OFF = 0,
  MEDIA_OPUS_FEC_ON = 1,
  MEDIA_OPUS_FEC_ON_NO_SILK = 2,
};

struct MediaOpusEncoderConfig {
  int32_t SampleRate;
  int32_t Channels;
  uint32_t BitRate;
  int64_t PacketTime;  // 100-ns units
  uint32_t PacketLoss;
  int32_t Application;
  int32_t Vbr;
  int32_t Fec;
  int32_t Bandwidth;   // Hz, -1 = not set
  int32_t Complexity;  // 0 = library default; above 10 is lowered to 10
};

struct MediaOpusCodec {
  OpusEncoder* Encoder = nullptr;
  int32_t Channels = 0;
  int32_t FrameSamples = 0;  // per channel, from the frame duration the encoder uses
  int32_t FrameBytes = 0;
  std::vector<uint8_t> Frame;
  int32_t Collected = 0;
  OpusDecoder* Decoder = nullptr;
  int32_t OutChannels = 0;

  MediaOpusCodec() = default;
  ~MediaOpusCodec();
  MediaOpusCodec(const MediaOpusCodec&) = delete;
  MediaOpusCodec& operator=(const MediaOpusCodec&) = delete;
};

// The frame duration control value (5001-5009) and its length in microseconds for a packet time.
int32_t MediaOpusFrameDuration(int64_t packetTime, int32_t* microseconds);
// 0 or the first failing library error code (the encoder is then destroyed).
int32_t MediaOpusEncoderCreate(MediaOpusCodec* codec, MediaOpusEncoderConfig* config);
int32_t MediaOpusDecoderCreate(MediaOpusCodec* codec, int32_t sampleRate, int32_t channels);
void MediaOpusDestroy(MediaOpusCodec* codec);

// Feeds PCM bytes; every whole frame is encoded and handed to packet (bytes, length). With drain,
// a partial frame is completed with zeros and encoded. Returns 0 or the negative library error of
// the encode that failed (the rest of the input is not used).
using MediaOpusPacketSink = std::function<void(const uint8_t*, int32_t)>;
int32_t MediaOpusEncodePcm(MediaOpusCodec* codec, const uint8_t* pcm, int32_t bytes, bool drain,
                           const MediaOpusPacketSink& packet);
// Decodes one packet into out (room for maxSamples per channel); a null packet conceals maxSamples
// samples. Returns samples per channel, or a negative library error; 0 for an unusable packet.
int32_t MediaOpusDecode(MediaOpusCodec* codec, const uint8_t* packet, int32_t length, int16_t* out,
                        int32_t maxSamples);
