// CTI report fields, the clearing-cause map and the default audio format.
#include <cstdio>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/kernel/KerNode.h"
#include "zrlib/core/util/KerUtil.h"

// Builds small values for messages: the default audio format, UUIDs as text, report time stamps
// and the report cause for a clearing cause. The KerMessAdd methods and the cursor variant make a
// value in a local variable and pass it with its field id and size to the message code. Time
// stamps come from KerCtiTimestampNext, whose last value is shared by all threads under a lock.
void KerAudioFormatInitDefault(KerAudioFormatDefault* record, uint32_t frameMs) {
  record->Format.SampleFormat = MEDIA_E_SAMPLE_FORMAT_S16;
  record->Format.ChannelLayout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
  record->Format.SampleRate = 44100;
  record->FrameMs = frameMs;
  // Two bytes a sample for two channels: 20 ms gives 882 * 2 * 2 = 3528 bytes. Dividing first
  // drops part samples, so 25 ms gives 1102 * 4 = 4408. The 64-bit product does not wrap for large
  // frameMs.
  record->FrameBytes = uint32_t(uint64_t(frameMs) * 44100 / 1000 * 2 * 2);
}

void KerUuidToText(const KER_T_UUID* uuid, char text[KER_UUID_TEXT_LEN]) {
  snprintf(text, KER_UUID_TEXT_LEN, "%08lX-%04X-%04X-%04X-%02X%02X%02X%02X%02X%02X",
           (unsigned long)uuid->TimeLow, uuid->TimeMid, uuid->TimeHiAndVersion, uuid->ClockSeq, uuid->Node[0],
           uuid->Node[1], uuid->Node[2], uuid->Node[3], uuid->Node[4], uuid->Node[5]);
}

KER_T_TIME_STAMP KerCtiTimestampNext() {
  static std::mutex lock;
  static KER_T_TIME_STAMP last = 0;
  std::lock_guard<std::mutex> guard(lock);
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  // Stamps strictly increase even if the clock stands still or steps back: after 100, another
  // reading of 100 or less gives 101.
  if (now <= last) now = last + 1;
  last = now;
  return now;
}

void KerMessAddCtiTimestamp(KerMess** slot) {
  KER_T_TIME_STAMP stamp = KerCtiTimestampNext();
  KerMessAddIe(slot, &stamp, CTI_IE_TIMESTAMP, sizeof stamp);
}

void KerMessAddUuidText(KerMess** slot, int32_t id, const KER_T_UUID* uuid) {
  char text[KER_UUID_TEXT_LEN];
  KerUuidToText(uuid, text);
  KerMessAddIe(slot, text, id, KER_UUID_TEXT_LEN);
}

void KerMsgCursorAddUuidText(KerMsgCursor* cursor, int32_t id, const KER_T_UUID* uuid) {
  char text[KER_UUID_TEXT_LEN];
  KerUuidToText(uuid, text);
  KerMsgCursorAdd(cursor, text, id, KER_UUID_TEXT_LEN);
}

// Returns 0 and leaves the message as it was when the node has no UUID, otherwise 1.
int KerMessAddNodeId(KerMess** slot) {
  const KER_T_UUID* node = KerNodeUuid();
  if (!node) return 0;
  KerMessAddUuidText(slot, CTI_IE_NODE_ID, node);
  return 1;
}

CTI_E_CAUSE KerCtiCauseMap(const IE_S_CAUSE* cause) {
  switch (cause->Value) {
    case CP_E_CAUSE_NORMAL_CALL_CLEARING:
      return CTI_E_CAUSE_NORMAL;
    case CP_E_CAUSE_USER_BUSY:
      return CTI_E_CAUSE_BUSY;
    case CP_E_CAUSE_USER_NOT_RESPONDING:
      return CTI_E_CAUSE_NOT_RESPONDING;
    case CP_E_CAUSE_CALL_REJECT:
      return CTI_E_CAUSE_REJECTED;
    case CP_E_CAUSE_UNSELECTED_USER_CLEARING:
      return CTI_E_CAUSE_UNSELECTED;
    case CP_E_CAUSE_DESTINATION_UNKNOWN:
      return CTI_E_CAUSE_UNKNOWN_DEST;
    // Invalid and disabled destinations share one report cause, so a receiver cannot tell them
    // apart.
    case CP_E_CAUSE_DESTINATION_INVALID:
    case CP_E_CAUSE_DESTINATION_DISABLED:
      return CTI_E_CAUSE_DISABLED_DEST;
    case CP_E_CAUSE_DESTINATION_INCOMPATIBLE:
      return CTI_E_CAUSE_INCOMPATIBLE_DEST;
    case CP_E_CAUSE_DESTINATION_FORWARDED:
      return CTI_E_CAUSE_FORWARDED;
    case CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL:
    case CP_E_CAUSE_NO_FREE_CIRCUIT_REMOTE:
      return CTI_E_CAUSE_NO_CIRCUIT;
    case CP_E_CAUSE_NETWORK_OUT_OF_ORDER:
      return CTI_E_CAUSE_NETWORK_OUT_OF_ORDER;
    case CP_E_CAUSE_FAKE_ALERTING_TIMEOUT_CLEARING:
      return CTI_E_CAUSE_FAKE_ALERTING_TIMEOUT_CLEARING;
    case CP_E_CAUSE_FAKE_ALERTING_ACCEPTED_ELSEWHERE:
      return CTI_E_CAUSE_FAKE_ALERTING_ACCEPTED_ELSEWHERE;
    case CP_E_CAUSE_FAKE_ALERTING_CALLER_HANGSUP:
      return CTI_E_CAUSE_FAKE_ALERTING_CALLER_HANGSUP;
    // Causes without a case of their own are reported as OTHER.
    default:
      return CTI_E_CAUSE_OTHER;
  }
}
