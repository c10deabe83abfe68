// The duplicate-path check: before a new channel goes binary, its node asks its other channels
// (and, one hop further, their peers) whether the new peer's core is reachable already. One check
// of a node runs at a time, first come first served; relayed queries are answered hop by hop.
//
// A node is a MsgbNode: its core UUID, its channels that went binary, and the scheduler. A process
// has one (MsgbNodeDefault); tests that play several nodes in one process give each channel theirs.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerHelpers.h"

struct MsgbCoreChan;

enum : int32_t {
  MSGB_TRACE_CON_DELETED = -1,
  MSGB_TRACE_CON_IDLE = 0,
  MSGB_TRACE_CON_QUEUED = 1,
  MSGB_TRACE_CON_TRACING = 2,
  MSGB_TRACE_CON_FINISHED = 3,
  MSGB_TRACE_CON_WAIT_DONE = 4,
  MSGB_TRACE_CON_DONE = 5,
};

struct MsgbTraceCon {
  uint32_t Id = 0;
  MsgbCoreChan* Channel = nullptr;
  int32_t State = MSGB_TRACE_CON_IDLE;
  KerMess* Query = nullptr;  // a relayed query (one reference), null for the node's own check
  uint32_t Outstanding = 0;
  int SinglePeer = 0;
  int32_t Result = 0;
  int Scheduled = 0;
};

struct MsgbNode {
  KER_T_UUID CoreUuid{};
  std::mutex Lock;  // guards everything below
  std::vector<MsgbCoreChan*> Channels;  // channels that went binary and have not ended
  uint32_t NextId = 0;
  uint32_t RunningId = 0;
  KER_T_HANDLE RunningThread = 0;
  std::deque<std::pair<uint32_t, KER_T_HANDLE>> Waiting;
  int SinglePeer = 0;  // this program is never a single-peer node
};
MsgbNode* MsgbNodeDefault();
MsgbNode* MsgbNodeOf(MsgbCoreChan* chan);

// Starts the node's own check for the channel (capabilities complete, peer authenticated).
void MsgbPathCheckStart(MsgbCoreChan* chan);
// MSGB_CHAN 10 and 11 from the peer; takes nothing (the caller releases the message).
void MsgbPathPeerMessage(MsgbCoreChan* chan, KerMess* m);
// MSGB_MNG 37, 38 and 40; nonzero when handled.
int MsgbPathMngMessage(MsgbCoreChan* chan, KerMess* m);
// The channel has its MSGB_CHANNEL identity: other checks of the node may ask through it.
void MsgbPathChanRegister(MsgbCoreChan* chan);
// The channel went binary: its checks deleted (the node's next check may start).
void MsgbPathChanBinary(MsgbCoreChan* chan);
// The channel ended or is destroyed: unregistered, pending queries answered with 0, checks deleted.
void MsgbPathChanEnd(MsgbCoreChan* chan);
