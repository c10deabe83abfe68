// Small shared routines of the audio application: codec packet timing, the default sink stream
// configuration, comparators of EQ and display configurations, the nested record container of
// device-API messages and the event-key field with a fresh change stamp. No state; any thread.
#pragma once

#include <cstdint>

#include "qov/common/QovTypes.h"

// Sets the format's PacketTime (100-ns units) from its Coding and returns the samples per packet:
// 20 ms for G.711 and G.722, 1152 samples for MP2, MP3 and AAC (a SampleRate of 0 or less counts as
// 48000 there), 10 ms for every other coding.
int32_t QovCodecFormatPacketSamples(MEDIA_S_AUDIO_CODEC_FORMAT* format);
// Fills the defaults of a sink stream (S16, stereo, 48000 Hz, Opus at 192000 bit/s, 480 samples per
// packet, no payload type, latency, light or name); DropoutTout and the addresses' IP parts stay.
void QovSinkStreamConfigInit(DRUMLT_S_SINK_STREAM_CONFIG* config);
// 0 when equal, else the difference (unsigned subtraction, read as signed) of the first unequal field.
int32_t QovEqConfigCompare(const DRUMLT_S_EQ_CONFIG* a, const DRUMLT_S_EQ_CONFIG* b);
int32_t QovDisplayConfigCompare(const DRUMLT_S_DISPLAY_CONFIG* a, const DRUMLT_S_DISPLAY_CONFIG* b);

// The record container (DRUMLT_IE_QOV_RECORD) of a device-API message: a top-level IE whose data is
// a sequence of sub-IEs. QovRecordAddItem returns the data of sub-IE id in it, adding it zeroed with
// size bytes when absent (an existing one is returned as it is); *container remembers the container
// between calls and follows the message when it grows (*slot is then the new message). Adding needs
// the container to be the last IE of the message and its sub-IEs to fill it exactly: otherwise
// nothing is added and the result is null.
void* QovRecordAddItem(KerMess** slot, void** container, int32_t id, uint32_t size);
// The data of the first sub-IE id inside the first record container of m, or null. Lengths that run
// past their container or the message end the search (messages come from devices).
void* QovRecordFindItem(KerMess* m, int32_t id);

// Appends DBITF_IE_EVENT_KEY {key, 0, next change stamp, VALID} to *slot (grown when needed).
void* QovAppendEventKey(KerMess** slot, int32_t key);
