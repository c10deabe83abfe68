// Framework utilities that other subsystems call: the locked queue that hands items between a
// producer and a consumer thread, the default audio format, the fields of the CTI call-event reports
// (strictly increasing time stamps, node and uuid identity texts), the mapping of clearing causes to
// CTI causes, and the packing of records that hold texts and byte blocks into one contiguous buffer.
//
// Calls: zrlib/core/kernel (messages, fields, lists, uuids, the node's uuid), zrlib/core/clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/clock/KerClock.h"

// ---- type definitions (types.def) ----
enum KER_UTIL_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/core/util/types.def"
};
#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/core/util/types.def"

// ---- application results ----
// The order of two results: the Type difference, or, when the Types are equal, the Id difference.
int32_t AppResultCompare(int32_t typeA, int32_t idA, int32_t typeB, int32_t idB);

// ---- locked queue ----

// A position held on a locked queue. Every push or pop detaches all registered cursors (Position
// null, Changed 1) and empties the queue's cursor list, so a holder re-reads after a change.
struct KerLockQueueCursor {
  KerListNode node;
  void* Position;
  int Changed;
};

// First-in first-out items. An item is a list node whose first field points to the item itself (a
// kernel message fits: its header starts with such a node). The lock is the caller's.
struct KerLockQueue {
  KerList items;
  KerList cursors;
};

void KerLockQueueInit(KerLockQueue* queue);
void KerLockQueuePush(KerLockQueue* queue, std::mutex* lock, KerListNode* item);
void* KerLockQueuePop(KerLockQueue* queue, std::mutex* lock);  // null when empty
// Pops until empty; the callback (may be null) runs outside the lock for each item.
void KerLockQueueDrain(KerLockQueue* queue, std::mutex* lock, void (*callback)(void* arg, void* item),
                       void* arg);
uint32_t KerLockQueueCount(KerLockQueue* queue, std::mutex* lock);
// Registers a cursor at an item of the queue (or at none).
void KerLockQueueCursorAttach(KerLockQueue* queue, std::mutex* lock, KerLockQueueCursor* cursor,
                              void* position);
void KerLockQueueCursorDetach(KerLockQueue* queue, std::mutex* lock, KerLockQueueCursor* cursor);

// ---- default audio format ----

struct KerAudioFormatDefault {
  MEDIA_S_AUDIO_FORMAT Format;
  uint32_t FrameMs;
  uint32_t FrameBytes;
};
// S16, stereo, 44100 Hz; the frame size is frameMs x 44100 / 1000 samples of 2 channels x 2 bytes.
void KerAudioFormatInitDefault(KerAudioFormatDefault* record, uint32_t frameMs);

// ---- CTI report fields ----

enum : uint32_t { KER_UUID_TEXT_LEN = 37 };  // 36 characters and the terminating zero

// Upper-case uuid text into a buffer of at least KER_UUID_TEXT_LEN bytes.
void KerUuidToText(const KER_T_UUID* uuid, char text[KER_UUID_TEXT_LEN]);
// The next CTI time stamp: the kernel clock, but always later than the one given before.
KER_T_TIME_STAMP KerCtiTimestampNext();
void KerMessAddCtiTimestamp(KerMess** slot);
void KerMessAddUuidText(KerMess** slot, int32_t id, const KER_T_UUID* uuid);
void KerMsgCursorAddUuidText(KerMsgCursor* cursor, int32_t id, const KER_T_UUID* uuid);
// Appends the node's uuid as CTI_IE_NODE_ID; 0 (nothing appended) before the node identity is known.
int KerMessAddNodeId(KerMess** slot);

CTI_E_CAUSE KerCtiCauseMap(const IE_S_CAUSE* cause);

// ---- record packing ----

// Offsets of the record's text fields (pointers to zero-terminated texts) and block fields (a 32-bit
// length, and 8 bytes further a pointer to the bytes). Each list ends with -1; only the low 24 bits
// of an entry are the offset.
struct KerRecordLayout {
  uint32_t FixedSize;
  const int32_t* TextOffsets;
  const int32_t* BlockOffsets;
};
enum : int32_t { KER_RECORD_LIST_END = -1, KER_RECORD_OFFSET_MASK = 0xFFFFFF };

size_t KerRecordPackedSize(const KerRecordLayout* layout, const void* record);
// Copies the record with its texts and blocks into buffer, the copied pointers pointing into it:
// 1, or 0 when the buffer is too small or a block of non-zero length has no bytes.
int KerRecordPack(const KerRecordLayout* layout, const void* record, void* buffer, size_t length);
