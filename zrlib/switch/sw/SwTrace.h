// The switch's trace records of its CP transactions, call legs, channels, streams and stream
// connections, written when their trace id is switched on.
#pragma once

#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/switch/sw/SwMedia.h"

// Each writer checks its own trace id first and returns before it reads the object, so a trace
// that is off costs little more than that check. When it is on, the object's current fields are
// copied into a record on the stack, whose address and size go to the trace. Channel, stream and
// connection records share one rule for the transaction id.
inline int32_t SwTraceTidOf(const SwChannel* ch) {
  return ch->Leg ? ch->Leg->Tid : -1;
}

inline void SwTraceCpTrans(int32_t tid, int32_t state) {
  if (!KerTraceIsOn(SW_TRACE_ID_SW_CP_TRANS)) return;
  // The values are matched to the record's fields by position, so their order must follow its
  // definition.
  SW_CP_TRANS_CONTENTS rec{tid, state};
  KerTraceWriteData(SW_TRACE_ID_SW_CP_TRANS, &rec, sizeof rec);
}

inline void SwTraceCpTransLeg(const SwCallLeg* leg, int32_t state) {
  if (!KerTraceIsOn(SW_TRACE_ID_SW_CP_TRANS_LEG)) return;
  SW_CP_TRANS_LEG_CONTENTS rec{leg->Cr, leg->Tid, state};
  KerTraceWriteData(SW_TRACE_ID_SW_CP_TRANS_LEG, &rec, sizeof rec);
}

inline void SwTraceChannel(const SwChannel* ch, int32_t state) {
  if (!KerTraceIsOn(SW_TRACE_ID_SW_CHANNEL)) return;
  SW_CHANNEL_CONTENTS rec{ch->Id, ch->Cr, SwTraceTidOf(ch), ch->Type, state};
  KerTraceWriteData(SW_TRACE_ID_SW_CHANNEL, &rec, sizeof rec);
}

inline void SwTraceStream(const SwChannelStream* s) {
  if (!KerTraceIsOn(SW_TRACE_ID_SW_CHANNEL_STREAM)) return;
  // Channel and Media are followed without a null check, so a stream must be traced while both
  // still exist.
  const SwChannel* ch = s->Channel;
  SW_CHANNEL_STREAM_CONTENTS rec{ch->Id,       ch->Cr,       SwTraceTidOf(ch), ch->Type,       s->Media->Type,
                                 s->Direction, s->ValidCons, s->ActiveCons,    s->ConnectCons, s->Flags};
  KerTraceWriteData(SW_TRACE_ID_SW_CHANNEL_STREAM, &rec, sizeof rec);
}

// Has no trace check of its own, as SwTraceCon calls it only once the id is known to be on.
inline SW2_S_CHANNEL_CON_STREAM_TRACE SwTraceConEnd(const SwConEnd& e) {
  const SwChannelStream* s = e.Stream;
  const SwChannel* ch = s->Channel;
  return {ch->Id,        ch->Cr,         SwTraceTidOf(ch), ch->Type,  s->ValidCons,
          s->ActiveCons, s->ConnectCons, s->Flags,         e.ConFlags};
}

inline void SwTraceCon(const SwStreamCon* con) {
  if (!KerTraceIsOn(SW_TRACE_ID_SW_CHANNEL_CON)) return;
  // The media type is read from the Up end alone and stands for the whole connection.
  SW_CHANNEL_CON_CONTENTS rec{con->Up.Stream->Media->Type, con->Priority, con->Flags, SwTraceConEnd(con->Up),
                              SwTraceConEnd(con->Dn)};
  KerTraceWriteData(SW_TRACE_ID_SW_CHANNEL_CON, &rec, sizeof rec);
}
