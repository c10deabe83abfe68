// Audio formats: the helpers over MEDIA_S_AUDIO_FORMAT and MEDIA_S_AUDIO_CODEC_FORMAT that every
// audio path uses: table lookups of channels, planarity and sample sizes; millisecond and byte
// arithmetic; comparisons; codec formats from a parsed SDP codec and their HTTP audio content type.
//
// Pure functions: no locks, no allocation; callable from any thread. Values outside a table give 0
// (channels, bytes) or -1 (codings, content types).
#pragma once

#include <cstdint>

#include "zrlib/media/media/MediaTypes.h"

int32_t MediaAudioLayoutChannels(int32_t layout);
int32_t MediaAudioLayoutIsPlanar(int32_t layout);
int32_t MediaSampleFormatBytes(int32_t format);

void MediaAudioFormatSet(MEDIA_S_AUDIO_FORMAT* fmt, int32_t layout, int32_t sampleFormat, int32_t rate);
int32_t MediaAudioFormatIsSet(const MEDIA_S_AUDIO_FORMAT* fmt);
uint32_t MediaAudioFormatFrameBytes(const MEDIA_S_AUDIO_FORMAT* fmt);
int64_t MediaAudioFormatSamplesForMs(const MEDIA_S_AUDIO_FORMAT* fmt, int64_t ms);
uint32_t MediaAudioFormatBytesForMs(const MEDIA_S_AUDIO_FORMAT* fmt, int64_t ms);
// Milliseconds of audio in bytes; 0 for a format without frame size or rate.
int64_t MediaAudioFormatMsForBytes(const MEDIA_S_AUDIO_FORMAT* fmt, int64_t bytes);
// Whole target frames for the source bytes, limited to maxToBytes; 64-bit arithmetic, so large
// amounts do not wrap (the result is below maxToBytes, so it fits 32 bits).
uint32_t MediaAudioFormatConvertBytes(const MEDIA_S_AUDIO_FORMAT* from, const MEDIA_S_AUDIO_FORMAT* to,
                                      uint32_t fromBytes, uint32_t maxToBytes);
int32_t MediaAudioFormatCompare(const MEDIA_S_AUDIO_FORMAT* a, const MEDIA_S_AUDIO_FORMAT* b);

void MediaCodecFormatClear(MEDIA_S_AUDIO_CODEC_FORMAT* cf);
void MediaCodecFormatFromFormat(MEDIA_S_AUDIO_CODEC_FORMAT* cf, const MEDIA_S_AUDIO_FORMAT* fmt,
                                int32_t coding);
int32_t MediaCodecFormatCompare(const MEDIA_S_AUDIO_CODEC_FORMAT* a, const MEDIA_S_AUDIO_CODEC_FORMAT* b);

int32_t MediaCodingFromSdpCodec(int32_t codec);
// Reads an SDP_IE_CODEC container (its SDP_IE_RTP_CODEC_ATTRIB and optional SDP_IE_RTP_OPUS_ATTRIB
// children): 1 and a filled codec format, or 0 with the codec format cleared.
int32_t MediaCodecFormatFromSdp(MEDIA_S_AUDIO_CODEC_FORMAT* cf, void* codecIe);
int32_t MediaCodecFormatToHttpAudioType(const MEDIA_S_AUDIO_CODEC_FORMAT* cf);
