// Firmware delivery: firmware mode, file list from the owner, one reader-fed file transfer.
#include "zrlib/bus/msgb/MsgbFw.h"

#include <cstring>

#include "zrlib/bus/msgb/MsgbInternal.h"

namespace {

// FwMode holds one of these: MsgbFwDecide stores it and MsgbFwProceed acts on it.
constexpr int kFwNone = 0, kFwDeliver = 1, kFwReceive = 2;

// The trace call takes the old state from x, so it has to come before the assignment.
void SetXferState(MsgbCoreChan* c, MsgbFileXfer* x, int32_t state) {
  MsgbChanTraceState(c->ChanThread, KER_MSGB_CORE_E_TRACE_TYPE_FILE_XFER, x->State, state);
  x->State = state;
}

// Creates the state on first use. Code that must not create it tests c->Fw for null instead, and
// after MsgbFwEnd a new call starts with an empty state.
MsgbFwState* State(MsgbCoreChan* c) {
  if (!c->Fw) c->Fw = new MsgbFwState();
  return c->Fw;
}

// The configuration holds the table's address as an integer; 0 gives a null table, which the
// callers test for.
const MsgbFwOps* Ops(MsgbCoreChan* c) {
  return reinterpret_cast<const MsgbFwOps*>(uintptr_t(c->Init.Config.VmTableFwTx));
}

// An IE pointer addresses the data, with its header in the 8 bytes before it. The copy starts at
// the header and runs to the padded end, so OpsFileRequest can later hand out data() + 8 as a
// field again. A null field gives an empty vector, which stands for "none".
std::vector<uint8_t> FieldCopy(const void* ie) {
  if (!ie) return {};
  const uint8_t* head = static_cast<const uint8_t*>(ie) - 8;
  return std::vector<uint8_t>(head, head + KerIePadded(uint32_t(KerIeHeader(const_cast<void*>(ie))->Len)));
}

std::string ChildText(void* container, int32_t id) {
  KerStrSlice s{};
  if (!KerIeFindChildStr(container, id, &s) || !s.ptr) return {};
  std::string t(s.ptr, s.len);
  if (!t.empty() && t.back() == 0) t.pop_back();
  // Returning through c_str() also cuts the text at the first embedded zero. A missing child gives
  // an empty string, the same as an empty one.
  return t.c_str();
}

// Names a peer may ask for: plain names only, so that it cannot leave the firmware storage.
bool PlainName(std::string_view name) {
  if (name.empty() || name.find('/') != name.npos || name.find('\\') != name.npos) return false;
  return name.find("..") == name.npos;
}

// Does nothing without a transfer, so it can be called twice. Reader is already 0 when the peer
// has acknowledged all bytes, and then no second exit request goes out.
void XferEnd(MsgbCoreChan* c) {
  MsgbFwState* fw = c->Fw;
  if (!fw || !fw->Xfer) return;
  if (fw->Xfer->Reader) MsgbChanRequestExit(c, fw->Xfer->Reader);
  delete fw->Xfer;
  fw->Xfer = nullptr;
}

// Deletes the transfer: a caller's MsgbFileXfer pointer is dangling after this call.
void BackToCommands(MsgbCoreChan* c) {
  MsgbChanSetTxtTx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_TXT_CMD);
  XferEnd(c);
}

// Needs a running transfer whose Reader is still set. With a null size the message carries no size
// field.
void ToReader(MsgbCoreChan* c, uint16_t id, const int32_t* size) {
  KerMess* m = MsgbMngMessAlloc(c, id, 16);
  if (size) KerMessAddIe(&m, size, KER_MSGB_IE_FILE_SIZE, sizeof *size);
  MsgbChanPost(c, m, c->Fw->Xfer->Reader);
}

// ---- the deliverer's table ----

void OpsEnd(MsgbCoreChan* c) {
  if (c->Fw) c->Fw->Files.clear();
}

// Turns the line into a question to the owner. "CH,a,b" gives the descriptors "a" and "b"; "CH,a"
// leaves out the hardware field, and a bare "CH" leaves out both. Further commas stay in the
// hardware descriptor.
int OpsFilesRequest(MsgbCoreChan* c, std::string_view line) {
  // CH,<firmware descriptor>,<hardware descriptor>
  std::string_view args = line.size() > 3 ? line.substr(3) : std::string_view();
  size_t comma = args.find(',');
  std::string_view fwDesc = args.substr(0, comma);
  std::string_view hwDesc = comma == args.npos ? std::string_view() : args.substr(comma + 1);
  KerMess* m = MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_FW_GET_FILES_IND, uint32_t(64 + line.size()));
  KerMessAddStr(&m, KER_MSGB_IE_PEER_FW_VERSION, c->Peer.FwVersion.c_str());
  if (line.size() > 3) KerMessAddStrSlice(&m, KER_MSGB_IE_FW_DESCRIPTOR, KerStrSlice{uint32_t(fwDesc.size()), fwDesc.data()});
  if (comma != args.npos) KerMessAddStrSlice(&m, KER_MSGB_IE_HW_DESCRIPTOR, KerStrSlice{uint32_t(hwDesc.size()), hwDesc.data()});
  KER_MSGB_S_FW_PRODUCT_IDS ids{c->Peer.ProductId, c->Peer.ProductPartId};
  KerMessAddIe(&m, &ids, KER_MSGB_IE_FW_PRODUCT_IDS, sizeof ids);
  MsgbChanNotifyOwner(c, m);
  // The command stays in hand until the owner's response reaches OpsFilesResp, which sends the
  // answer line.
  c->CommandInHand = 'H';
  return 1;
}

// Accepted only while a CH is waiting for it. The names go to the peer in the AH line, while the
// store names and storage fields stay here for OpsFileRequest.
int OpsFilesResp(MsgbCoreChan* c, KerMess* m) {
  if (c->CommandInHand != 'H') return 0;
  MsgbFwState* fw = State(c);
  fw->StorageEnv = FieldCopy(KerMessFindIe(m, KER_MSGB_IE_FW_STORAGE_ENV));
  KerMess* answer = MsgbTxtMessAlloc('A', 'H', 64);
  for (void* d = KerMessFindIe(m, KER_MSGB_IE_FW_FILE_DESC); d; d = KerMessFindNextIe(m, d, KER_MSGB_IE_FW_FILE_DESC)) {
    MsgbFwFile f;
    f.OpenName = ChildText(d, KER_MSGB_IE_FILE_OPEN_NAME);
    // Without an open name the peer could not ask for the file, so the entry is skipped.
    if (f.OpenName.empty()) continue;
    f.StoreName = ChildText(d, KER_MSGB_IE_FILE_STORE_NAME);
    f.StorageEnv = FieldCopy(KerIeFindChild(d, KER_MSGB_IE_FILE_STORAGE_ENV));
    MsgbTxtAppendArg(&answer, f.OpenName);
    fw->Files.push_back(std::move(f));
  }
  c->CommandInHand = 0;
  MsgbTxtSend(c, answer);
  return 1;
}

// Returns 0 when a transfer is running already, no starter is configured or the reader does not
// start. A refused name counts as handled, because it gets its own answer, AF with 0.
int OpsFileRequest(MsgbCoreChan* c, std::string_view name) {
  MsgbFwState* fw = State(c);
  if (fw->Xfer) return 0;
  if (!PlainName(name)) {
    // The view need not end in a zero, which %s requires, and the cut at 200 characters bounds the
    // log line.
    std::string shown(name.substr(0, 200));
    KerLogText(1, "Firmware file \"%s\" refused to the peer: not a plain file name\n", shown.c_str());
    MsgbChanSendLine(c, 'A', 'F', {"0"});
    return 1;
  }
  // The loop has no break, so among equal names the entry added last is used. A name that is not
  // listed still goes to the reader, with the general storage field and no store name.
  const MsgbFwFile* listed = nullptr;
  for (const MsgbFwFile& f : fw->Files)
    if (f.OpenName == name) listed = &f;
  const std::vector<uint8_t>& env = listed && !listed->StorageEnv.empty() ? listed->StorageEnv : fw->StorageEnv;
  auto start = reinterpret_cast<MsgbFwStartReaderFn>(uintptr_t(c->Init.Config.VmFwTxStartReader));
  if (!start) return 0;
  std::string nameText(name);
  // The strings and the storage pointer belong to this call and to the firmware state; nameText
  // ends with this function, so the starter has to copy what the reader uses later.
  MsgbFwReaderStart args{c->ChanThread, uint32_t(c->ChanThread), env.empty() ? nullptr : env.data() + 8, nameText.c_str(),
                         c->Peer.FwVersion.c_str()};
  KER_T_HANDLE reader = start(&args);
  if (!reader) return 0;
  // Created after the reader has started, so the failures above leave no transfer behind.
  fw->Xfer = new MsgbFileXfer();
  fw->Xfer->Reader = reader;
  if (listed) fw->Xfer->StoredName = listed->StoreName;
  // CF is answered later, when the reader reports the file as open or failed.
  c->CommandInHand = 'F';
  MsgbChanSetTxtTx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_FILE_TX);
  return 1;
}

int OpsEndCommand(MsgbCoreChan* c) {
  MsgbChanSendLine(c, 'A', 'E', {});
  MsgbChanNotifyOwner(c, MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_FW_STORED_IND, 0));
  return 1;
}

// The entries follow the field order of MsgbFwOps, in which the files response comes before the
// files request.
const MsgbFwOps kDeliverer = {OpsEnd, OpsFilesResp, OpsFilesRequest, OpsFileRequest, OpsEndCommand};

// Messages that do not fit the transfer's state are ignored but still count as handled.
int ReaderMessage(MsgbCoreChan* c, KerMess* m) {
  MsgbFileXfer* x = c->Fw ? c->Fw->Xfer : nullptr;
  if (!x || m->SrcHandle != x->Reader) return 1;  // only the running reader counts
  switch (m->Id) {
    case KER_MESS_ENUM_MSGB_MNG_FILE_OPEN_IND: {
      auto* size = static_cast<int32_t*>(KerMessFindIe(m, KER_MSGB_IE_FILE_SIZE));
      if (x->State != MSGB_FILE_XFER_TX_WAIT_OPEN || !size || *size < 0) break;
      // Remaining counts bytes the reader has yet to supply, Unacked those the peer has yet to
      // confirm. With a size of 1000, a block of 600 leaves Remaining at 400, and a later CT,600
      // leaves Unacked at 400.
      x->Remaining = x->Unacked = *size;
      c->CommandInHand = 0;
      if (x->StoredName.empty())
        MsgbChanSendLine(c, 'A', 'F', {"1"});
      else
        MsgbChanSendLine(c, 'A', 'F', {"1", x->StoredName});
      SetXferState(c, x, MSGB_FILE_XFER_TX_OPEN);
      break;
    }
    case KER_MESS_ENUM_MSGB_MNG_FILE_ERROR_IND:
      // Before the open this is an ordinary refusal and the channel goes on. Later the peer
      // already counts on the announced size, so the channel fails.
      if (x->State != MSGB_FILE_XFER_TX_WAIT_OPEN) {
        MsgbChanFail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
        break;
      }
      c->CommandInHand = 0;
      MsgbChanSendLine(c, 'A', 'F', {"0"});
      BackToCommands(c);
      break;
    case KER_MESS_ENUM_MSGB_MNG_FILE_DATA_IND: {
      void* data = KerMessFindIe(m, KER_MSGB_IE_FILE_DATA);
      if (x->State != MSGB_FILE_XFER_TX_READ || !data) break;
      uint32_t n = uint32_t(KerIeHeader(data)->Len);
      if (int64_t(n) > x->Remaining) {  // more than announced: the peer would read it as text
        MsgbChanFail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
        break;
      }
      MsgbChanSendRaw(c, data, n);
      x->Remaining -= n;
      // All bytes are supplied, but the peer's acknowledgements may still be on their way.
      if (x->Remaining == 0) SetXferState(c, x, MSGB_FILE_XFER_TX_END);
      break;
    }
    case KER_MESS_ENUM_MSGB_MNG_FILE_EOF_IND:
      // READ is left as soon as Remaining reaches 0, so an end of file in this state means fewer
      // bytes than announced.
      if (x->State == MSGB_FILE_XFER_TX_READ) MsgbChanFail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
      break;
    default:
      break;
  }
  return 1;
}

int LineNumber(std::string_view line, int32_t* n) { return line.size() > 3 && MsgbScanInt(line.substr(3), n); }

}  // namespace

const MsgbFwOps* MsgbFwTxOps() { return &kDeliverer; }

// When this node can do both, the peer must show exactly one of T and R, or the mode is none. When
// it can only deliver, a peer with T and R still gives kFwDeliver.
int MsgbFwDecide(MsgbCoreChan* c) {
  const bool tx = c->Init.Config.DbCfgFlags & KER_MSGB_CHAN_DB_CFG_FLAGS_FW_TX;
  const bool rx = c->RunFlags & KER_MSGB_CHAN_UNLOCKED_FLAGS_FW_RX;
  const bool peerT = c->PeerTxtFlags & KER_MSGB_CHAN_TXT_FLAGS_FW_TX;
  const bool peerR = c->PeerTxtFlags & KER_MSGB_CHAN_TXT_FLAGS_FW_RX;
  int mode = kFwNone;
  if (tx && rx)
    mode = peerT && !peerR ? kFwReceive : (peerR && !peerT ? kFwDeliver : kFwNone);
  else if (tx && peerR)
    mode = kFwDeliver;
  else if (rx && peerT)
    mode = kFwReceive;
  c->FwMode = mode;
  return mode;
}

void MsgbFwProceed(MsgbCoreChan* c) {
  if (!c->GotCapabilities || !c->AnsweredCapabilities || c->CapabilitiesComplete) return;
  const bool check = c->VersionsDiffer || (c->PeerTxtFlags & KER_MSGB_CHAN_TXT_FLAGS_FW_CHECK_NEW) ||
                     (c->RunFlags & KER_MSGB_CHAN_UNLOCKED_FLAGS_FW_CHECK_NEW);
  if (check && !c->PeerFwDone) {
    if (c->FwMode == kFwDeliver) return;  // the peer fetches, then sends CO
    if (c->FwMode == kFwReceive) {
      // An answer is awaited already, so a repeated call sends no second CH.
      if (c->AwaitedAnswer) return;
      c->AwaitedAnswer = 'H';
      MsgbChanSendLine(c, 'C', 'H', {kMsgbFwDescriptor, ""});
      return;
    }
    // No firmware can flow in this mode. Differing versions end the channel, while a mere wish to
    // check for new firmware lets it complete.
    if (c->VersionsDiffer) {
      MsgbChanFail(c, KER_MSGB_CORE_E_ERRORS_FW_VERSION);
      return;
    }
  }
  MsgbChanCapabilitiesDone(c);
}

int MsgbFwCommand(MsgbCoreChan* c, char letter, std::string_view line) {
  const MsgbFwOps* ops = Ops(c);
  if (!ops || !(c->Init.Config.DbCfgFlags & KER_MSGB_CHAN_DB_CFG_FLAGS_FW_TX)) return 0;
  switch (letter) {
    case 'H':
      return ops->OnFilesRequest ? ops->OnFilesRequest(c, line) : 0;
    case 'F':
      return line.size() > 3 && ops->OnFileRequest ? ops->OnFileRequest(c, line.substr(3)) : 0;
    case 'E':
      return ops->OnEnd ? ops->OnEnd(c) : 0;
    default:
      return 0;
  }
}

// The peer's lines follow the order CS, CT (repeated), CV. A line that does not fit the current
// state fails the channel, since the two ends would no longer agree on where raw bytes begin.
void MsgbFwXferLine(MsgbCoreChan* c, std::string_view line) {
  MsgbFileXfer* x = c->Fw ? c->Fw->Xfer : nullptr;
  if (line.empty() || !x) {
    MsgbChanFail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
    return;
  }
  MsgbChanRestartConnectTimer(c);
  int32_t n = 0;
  std::string_view cmd = line.substr(0, 2);
  if (cmd == "CS" && x->State == MSGB_FILE_XFER_TX_OPEN && LineNumber(line, &n)) {
    // Sent before the reader is told to start, so that the size line precedes the raw bytes. A CS
    // with 0 gets the size too, but ends the transfer.
    MsgbChanSendLine(c, 'A', 'S', {std::to_string(x->Remaining)});
    if (n != 0) {
      ToReader(c, KER_MESS_ENUM_MSGB_MNG_FILE_READ_START, nullptr);
      SetXferState(c, x, MSGB_FILE_XFER_TX_READ);
    } else {
      BackToCommands(c);
    }
    return;
  }
  // END is accepted too because acknowledgements trail the data. The count is passed on to the
  // reader before it is subtracted from Unacked.
  if (cmd == "CT" && (x->State == MSGB_FILE_XFER_TX_READ || x->State == MSGB_FILE_XFER_TX_END) && LineNumber(line, &n)) {
    ToReader(c, KER_MESS_ENUM_MSGB_MNG_FILE_DATA_RESP, &n);
    x->Unacked -= n;
    if (x->Unacked == 0) {
      SetXferState(c, x, MSGB_FILE_XFER_TX_WAIT_FINISH);
      MsgbChanRequestExit(c, x->Reader);
      // Keeps XferEnd from requesting the exit again and makes ReaderMessage drop what the old
      // reader still sends.
      x->Reader = 0;
    }
    return;
  }
  if (line == "CV" && x->State == MSGB_FILE_XFER_TX_WAIT_FINISH) {
    // The transfer is gone before AV goes out, so the peer's next CF does not find one running.
    BackToCommands(c);
    MsgbChanSendLine(c, 'A', 'V', {});
    return;
  }
  MsgbChanFail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
}

int MsgbFwMngMessage(MsgbCoreChan* c, KerMess* m) {
  switch (m->Id) {
    case KER_MESS_ENUM_MSGB_MNG_FW_GET_FILES_RESP: {
      const MsgbFwOps* ops = Ops(c);
      if (ops && ops->OnFilesResp) ops->OnFilesResp(c, m);  // an answer nobody asked for is dropped
      return 1;
    }
    case KER_MESS_ENUM_MSGB_MNG_FILE_OPEN_IND:
    case KER_MESS_ENUM_MSGB_MNG_FILE_ERROR_IND:
    case KER_MESS_ENUM_MSGB_MNG_FILE_CLOSE_IND:
    case KER_MESS_ENUM_MSGB_MNG_FILE_EOF_IND:
    case KER_MESS_ENUM_MSGB_MNG_FILE_DATA_IND:
      return ReaderMessage(c, m);
    default:
      return 0;
  }
}

// The order matters: the transfer and the table's End both use c->Fw, so it is deleted last. The
// null pointer makes a second call harmless.
void MsgbFwEnd(MsgbCoreChan* c) {
  if (!c->Fw) return;
  XferEnd(c);
  const MsgbFwOps* ops = Ops(c);
  if (ops && ops->End) ops->End(c);
  delete c->Fw;
  c->Fw = nullptr;
}
