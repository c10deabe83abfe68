// The WAVE element (MEDIA_WAVE, 56): RIFF/WAVE framing between an audio element (primary side) and
// a file element (secondary side) that serves pointer requests.
//
// Reading: when the file side's sending half becomes active the element asks for the RIFF header,
// walks the chunk headers, reads the format body (MediaWaveParse.h) and then asks for the data
// chunk and for one byte at the end of the file; the data arrives on the file path and leaves on
// the audio path as it arrived. A header it cannot use is reported once as RUN_ERROR with a
// MEDIA_E_WAVE_RESULT code (32 header, 33 chunk, 34 format body, 35 no format chunk, 37 no data
// chunk); the element stays open.
//
// Writing: audio from the PCM sender goes to the file from position 44 on; the 44-byte header,
// with the sizes of the audio passed so far, is written at position 0 on every empty request of the
// PCM sender and when it deactivates while the file side is still active.
//
// Credit passes through: what the audio side acknowledges is acknowledged to the file side and the
// reverse. Opening needs CDRI3_IE_MEDIA_WAVE_CONFIG (else OPEN_ERROR with NO_CONFIG, 11) with a
// format that has a sample size and channel count (else reason 6).
//
// Calls: the header walk (MediaWaveParse.h), the element frame, the stream framework's relay.
#pragma once

#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/wave/MediaWaveParse.h"

StrmPvdTrans* MediaWaveFactory(StrmResource* resource, KerMess** request, uint32_t* resultId);
