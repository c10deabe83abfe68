// Recorders: the audio of one channel medium written into a file. Two stream clients "REC<n>" (the
// channel's id): a file writer (FS_FILE) and, when asked for, a wave element (MEDIA_WAVE, 8 kHz
// 16-bit mono) in front of it. The element in front is offered to the medium's mixer as a port that
// receives (TX), so the recording hears what the mixer gives the medium. A stop with both elements
// open lets the wave element drain into the file first (RX_EMPTY_REQ naming the file writer). The
// owner is told when the file is complete, with 17 (RESOURCE_ERROR) when a client failed before
// anything was written.
//
// Calls: the stream framework (clients, links, request builders), the switch's mixers and channels.
#pragma once

#include <cstdint>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/switch/sw/SwMixer.h"

struct SwRecorder;

struct SwRecorderOps {
  void (*Started)(SwRecorder* r);
  void (*Finished)(SwRecorder* r, int32_t result);
};

enum : uint32_t {
  SW_RECORDER_RUNNING = 1,
  SW_RECORDER_STOPPING = 2,
  SW_RECORDER_WAVE = 4,
  SW_RECORDER_CHANNEL_REF = 8,
};

struct SwRecorder {
  uint32_t Flags;
  int32_t Result;
  const SwRecorderOps* Ops;
  SwChannel* Channel;
  SwContext* Context;
  SwMixerPort Port;
  StrmClient Wave, File;
  FS_S_FILE_PROPS FileProps;  // Size 0, Id -1 while none are known
  KerMess* Start;             // the message that started the recording (one reference)
  bool WaveLinked;            // the wave element is linked to the file writer
  bool EndpointStarted;       // the medium's DN stream endpoint runs
  void* User;
};

// Sets the recorder up on the channel's audio medium (which it needs) and makes its clients.
void SwRecorderInit(SwRecorder* r, const SwRecorderOps* ops, SwChannel* ch);
// The element of the recorded medium's DN stream (SwStreamOps::Element): the recorder's port while
// its element has a transport, else null. For a class that gives that stream operations of its own
// (the recorder is the stream's OpsUser).
SwMixerPort* SwRecorderElement(SwChannelStream* s);
// Resets the clients (the recorder may be freed at once) and leaves the mixer.
void SwRecorderRelease(SwRecorder* r);
// Starts a recording with the file description the message carries (FS_IE_DB_CREATE_FILE_DESC,
// FS_IE_FILE_DESC, or FS_IE_LOG_STORAGE_SERVICE with FS_IE_PATH); 0 when already running.
int SwRecorderStart(SwRecorder* r, KerMess* start, bool useWave);
void SwRecorderStop(SwRecorder* r);
