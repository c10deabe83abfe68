// What the channel's parts share inside the module; not for callers of the channel.
#pragma once

#include <initializer_list>
#include <string_view>

#include "zrlib/bus/msgb/MsgbCoreChan.h"

void MsgbChanSendLine(MsgbCoreChan* chan, char first, char second, std::initializer_list<std::string_view> args);
void MsgbChanSendRaw(MsgbCoreChan* chan, const void* data, uint32_t len);
void MsgbChanFail(MsgbCoreChan* chan, int32_t code);
void MsgbChanPost(MsgbCoreChan* chan, KerMess* m, KER_T_HANDLE dest);
// Ahead of the messages already queued at dest.
void MsgbChanPostFirst(MsgbCoreChan* chan, KerMess* m, KER_T_HANDLE dest);
void MsgbChanQueueChan(MsgbCoreChan* chan, uint16_t id, KerMess* m);
// The outcome of the duplicate-path check: CD with the result, or CB with the single-peer value.
void MsgbChanPathResult(MsgbCoreChan* chan, int32_t result, int single);
void MsgbChanNotifyOwner(MsgbCoreChan* chan, KerMess* m);
void MsgbChanRestartConnectTimer(MsgbCoreChan* chan);
// The capability exchange is complete: the duplicate-path check may start.
void MsgbChanCapabilitiesDone(MsgbCoreChan* chan);
void MsgbChanRequestExit(MsgbCoreChan* chan, KER_T_HANDLE handle);

// With CodeCfgFlags LOCKED a channel is also touched by other threads: its flag words, its send
// queue and its trace-connection list change only inside this scope, which then holds the kernel
// lock (recursive). Without LOCKED the scope does nothing.
class MsgbChanLockScope {
 public:
  explicit MsgbChanLockScope(const MsgbCoreChan* chan);
  ~MsgbChanLockScope();
  MsgbChanLockScope(const MsgbChanLockScope&) = delete;
  MsgbChanLockScope& operator=(const MsgbChanLockScope&) = delete;

 private:
  bool locked_;
};
// RunFlags and LockedFlags: sets the bits of set, then clears those of clear.
void MsgbChanRunFlags(MsgbCoreChan* chan, uint32_t set, uint32_t clear);
void MsgbChanLockedFlags(MsgbCoreChan* chan, uint32_t set, uint32_t clear);
