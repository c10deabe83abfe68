// Firmware delivery in the text phase of a channel: the firmware mode, the file list the owner gives
// for a peer's version, and one file transfer at a time whose bytes a reader thread supplies and the
// channel writes raw into the stream. This node only delivers; a node that asks it for firmware
// fetches with CH, CF, CS, CT, CV, CE and lets the channel go on with CO.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zrlib/core/kernel/Ker.h"

struct MsgbCoreChan;

// The deliverer's table (VmTableFwTx). Each returns nonzero when it handled the event.
struct MsgbFwOps {
  void (*End)(MsgbCoreChan* chan);
  int (*OnFilesResp)(MsgbCoreChan* chan, KerMess* m);
  int (*OnFilesRequest)(MsgbCoreChan* chan, std::string_view line);
  int (*OnFileRequest)(MsgbCoreChan* chan, std::string_view name);
  int (*OnEnd)(MsgbCoreChan* chan);
};
const MsgbFwOps* MsgbFwTxOps();  // this program's deliverer

// What VmFwTxStartReader is called with; it returns the reader thread's handle, 0 on failure.
struct MsgbFwReaderStart {
  KER_T_HANDLE ChanThread;
  uint32_t TraceRef;
  const void* StorageEnv;  // a field (IE data), or null
  const char* Name;
  const char* PeerFwVersion;
};
typedef KER_T_HANDLE (*MsgbFwStartReaderFn)(const MsgbFwReaderStart* start);

enum : int32_t {
  MSGB_FILE_XFER_TX_WAIT_OPEN = 0,
  MSGB_FILE_XFER_TX_OPEN = 1,
  MSGB_FILE_XFER_TX_READ = 2,
  MSGB_FILE_XFER_TX_END = 3,
  MSGB_FILE_XFER_TX_WAIT_FINISH = 4,
};

struct MsgbFwFile {
  std::string OpenName;
  std::string StoreName;
  std::vector<uint8_t> StorageEnv;  // the whole field (header and data), empty when none
};

struct MsgbFileXfer {
  int32_t State = MSGB_FILE_XFER_TX_WAIT_OPEN;
  KER_T_HANDLE Reader = 0;
  int64_t Remaining = 0;
  int64_t Unacked = 0;
  std::string StoredName;
};

struct MsgbFwState {
  std::vector<uint8_t> StorageEnv;
  std::vector<MsgbFwFile> Files;
  MsgbFileXfer* Xfer = nullptr;
};

// FwMode from the own FW_TX and FW_RX and the peer's letters T and R.
int MsgbFwDecide(MsgbCoreChan* chan);
// The step after both capability answers: complete, wait for CO, send CH, or end with FW_VERSION.
void MsgbFwProceed(MsgbCoreChan* chan);
// Commands CH, CF, CE; 0 when the command fails.
int MsgbFwCommand(MsgbCoreChan* chan, char letter, std::string_view line);
// A line received while a file transfer runs.
void MsgbFwXferLine(MsgbCoreChan* chan, std::string_view line);
// FW_GET_FILES_RESP and the reader's messages; nonzero when handled.
int MsgbFwMngMessage(MsgbCoreChan* chan, KerMess* m);
// Ends a running transfer and the firmware tables' work (going binary, destroy).
void MsgbFwEnd(MsgbCoreChan* chan);
