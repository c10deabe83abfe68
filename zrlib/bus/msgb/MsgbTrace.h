// Trace records a peer streams over a channel: trace frames are read record by record and put into
// this node's trace with a local core number per remote core, or handed whole to the channel owner
// (CodeCfgFlags TRACE_RX_TO_OWNER). Local core numbers are node-wide: 0 is this node's own core.
#pragma once

#include <cstddef>
#include <cstdint>

struct MsgbCoreChan;

inline constexpr uint32_t kMsgbTraceRecHeadLen = 16;

// Reads trace-frame bytes in the trace states of the byte parser; returns how many were used.
size_t MsgbTraceRxBytes(MsgbCoreChan* chan, const uint8_t* data, size_t n);
// Starts reading a trace frame of bodyLen bytes whose 12-byte head was read.
void MsgbTraceRxBegin(MsgbCoreChan* chan, uint32_t bodyLen);
// Hands a trace frame read as a message (MSGB_CHAN 2) to the owner; takes the message.
void MsgbTraceToOwner(MsgbCoreChan* chan, struct KerMess* m);
// At connect: decides whether this node streams its trace to the peer and subscribes when it does.
void MsgbTraceTxSetup(MsgbCoreChan* chan);
// Copies up to max bytes of the trace frame being sent, preparing the next one when none is; 0 when
// there is nothing to send. Called only between queued items.
size_t MsgbTraceTxBytes(MsgbCoreChan* chan, uint8_t* out, size_t max);
// Whether a trace frame is partly sent (no other item may come between its pieces).
bool MsgbTraceTxBusy(const MsgbCoreChan* chan);
// Ends trace sending (reset).
void MsgbTraceTxStop(MsgbCoreChan* chan);

inline constexpr uint32_t kMsgbTraceFrameBodyMax = 130816;

// The channel's remote core -> local core number map. Find gives 0 when the remote core has none;
// Add takes a new local number (0 when none is left) and Delete gives it back, each traced as
// MSGB_CORE_MAP_ID_MNG CREATE or DELETE. Free deletes every entry (channel destroyed).
uint16_t MsgbTraceMapFind(MsgbCoreChan* chan, uint16_t remoteCore);
uint16_t MsgbTraceMapAdd(MsgbCoreChan* chan, uint16_t remoteCore);
void MsgbTraceMapDelete(MsgbCoreChan* chan, uint16_t remoteCore);
void MsgbTraceMapFree(MsgbCoreChan* chan);

// Node-wide local core numbers: the first free number (count 1), 0 when none is left.
uint16_t MsgbTraceCoreNumberTake();
void MsgbTraceCoreNumberDrop(uint16_t number);
