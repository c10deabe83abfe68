// The "cdri3 xfer" BIO: OpenSSL reads the DATA messages a stream data path receives and writes
// into DATA messages the path sends, paced by the peer's window. Received bytes are acknowledged
// only as the owner releases the plaintext made from them (a ledger couples the two), so a reader
// that stalls stops the sender after one window.
//
// A BIO belongs to one scheduled object: OpenSSL calls and the data-path callbacks run on that
// object's turns, and the queue and ledger use the path's lock.
#include <openssl/bio.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmDataQueue.h"
#include "zrlib/sec/sec/ApiNetOpenSslInternal.h"

namespace {

struct ApiNetOpenSslBioData {
  void* PreviousOwner;
  const StrmDataPathOps* PreviousOps;
  StrmDataPath* Path;
  uint32_t Directions;
  const NetOpenSslBioEvents* Events;
  void* Owner;
  int Ready;
  StrmDataQueue Queue;
  StrmAckLedger Ledger;
  // Released ciphertext not yet acknowledged to the lower transport: acknowledgements go out in
  // batches of AckBatch bytes (a quarter of a window of at least 64 KiB, else every release), and at
  // once when nothing more is owed, so the lower transport gets a few instead of one per record.
  uint32_t AckHeld;
  uint32_t AckBatch;
  int Collect;
  KerMess* Fill;  // the DATA message being filled while collecting
  CDRI_S_DATA_SEG* FillSeg;
  uint32_t FillUsed;
  uint32_t FillSize;
  const uint8_t* WriteData;  // the write in progress
  size_t WriteLeft;
  size_t WriteTaken;
  uint32_t CollectRead;
  uint32_t CollectWritten;
  uint32_t PacketLimit;
  int Initialised;
  uint64_t BytesRead, BytesWritten;
};

ApiNetOpenSslBioData* Of(StrmDataPath* path) {
  return static_cast<ApiNetOpenSslBioData*>(path->Owner);
}

void SendFill(ApiNetOpenSslBioData* b) {
  KerMess* m = b->Fill;
  if (!m) return;
  b->Fill = nullptr;
  if (b->FillUsed == 0) {
    KerMessRelease(m);
    return;
  }
  if (b->FillUsed < b->FillSize) StrmDataSegSetLen(m, b->FillSeg, b->FillUsed);
  StrmDataPathRxSend(b->Path, m, STRM_TRACE_NONE);
}

// Copies the write in progress into DATA messages; n bytes may be sent now.
int Produce(StrmDataPath* path, uint32_t n) {
  ApiNetOpenSslBioData* b = Of(path);
  size_t left = b->WriteLeft - b->WriteTaken;
  if (left == 0 || n == 0) return 0;
  if (!b->Fill) {
    uint32_t size = b->Collect && b->PacketLimit ? n : uint32_t(std::min<size_t>(n, left));
    b->Fill = StrmDataPathNewDataMess(path, &b->FillSeg, size, 0);
    b->FillSize = size;
    b->FillUsed = 0;
  }
  uint32_t step = uint32_t(std::min<size_t>({size_t(b->FillSize - b->FillUsed), left, size_t(n)}));
  memcpy(StrmDataSegBytes(b->FillSeg) + b->FillUsed, b->WriteData + b->WriteTaken, step);
  b->FillUsed += step;
  b->WriteTaken += step;
  if (b->FillUsed == b->FillSize) SendFill(b);
  return b->WriteTaken < b->WriteLeft;
}

void RecomputeReady(ApiNetOpenSslBioData* b) {
  bool rxOk = !(b->Directions & API_NET_OPENSSL_BIO_DIR_RX) || StrmDataPathRxIsActive(b->Path);
  bool txOk = !(b->Directions & API_NET_OPENSSL_BIO_DIR_TX) || StrmDataPathTxIsActive(b->Path);
  int ready = rxOk && txOk;
  if (ready == b->Ready) return;
  b->Ready = ready;
  if (ready) {
    b->Events->PathActive(b->Owner);
    b->Events->SendRoom(b->Owner, 0);
  } else {
    b->Events->PathLost(b->Owner);
  }
}

// Acknowledges released ciphertext to the lower transport, held back while fewer than a batch of
// bytes are released and more is still owed (whose acknowledgement then brings the held bytes along).
void AckReleased(ApiNetOpenSslBioData* b, uint32_t released, bool now) {
  b->AckHeld += released;
  if (!b->AckHeld || (!now && b->AckHeld < b->AckBatch && b->Ledger.Owed != 0)) return;
  uint32_t n = b->AckHeld;
  b->AckHeld = 0;
  StrmDataPathTxAckSend(b->Path, int32_t(n));
}

void FlushReceived(ApiNetOpenSslBioData* b, bool acknowledge) {
  uint32_t flushed = StrmDataQueueFlush(&b->Queue);
  StrmAckLedgerReset(&b->Ledger);
  if (acknowledge)
    AckReleased(b, flushed, true);
  else
    b->AckHeld = 0;
}

// ---- data-path callbacks ----

int OnTxData(StrmDataPath* path, KerMess* m) {
  ApiNetOpenSslBioData* b = Of(path);
  KerMessAddRef(m);
  StrmDataQueuePush(&b->Queue, m);
  b->Events->DataArrived(b->Owner);
  return 0;
}
int OnRxReady(StrmDataPath* path, uint32_t credited) {
  ApiNetOpenSslBioData* b = Of(path);
  if (b->WriteData && b->WriteTaken < b->WriteLeft)
    StrmDataPathRxProduce(path, Produce);
  else
    b->Events->SendRoom(b->Owner, credited);
  return 0;
}
int OnActiveChange(StrmDataPath* path) {
  RecomputeReady(Of(path));
  return 0;
}
int OnTxGone(StrmDataPath* path) {
  ApiNetOpenSslBioData* b = Of(path);
  FlushReceived(b, false);
  RecomputeReady(b);
  return 0;
}
int OnTxEmptyRequest(StrmDataPath* path, int) {
  FlushReceived(Of(path), true);
  return 1;
}
int OnRxEmptyConfirmed(StrmDataPath* path) {
  ApiNetOpenSslBioData* b = Of(path);
  b->Events->Flushed(b->Owner);
  return 0;
}

const StrmDataPathOps* BioPathOps() {
  static StrmDataPathOps ops;
  static std::once_flag once;
  std::call_once(once, [] {
    StrmDataPathOpsDefaults(&ops);
    ops.TxData = OnTxData;
    ops.RxReady = OnRxReady;
    ops.RxActive = OnActiveChange;
    ops.RxInactive = OnActiveChange;
    ops.TxActive = OnActiveChange;
    ops.TxInactive = OnTxGone;
    ops.TxDetached = OnTxGone;
    ops.TxPeerDeactivated = OnTxGone;
    ops.TxEmptyRequest = OnTxEmptyRequest;
    ops.RxEmptyConfirmed = OnRxEmptyConfirmed;
  });
  return &ops;
}

// ---- the method ----

ApiNetOpenSslBioData* DataOf(BIO* bio) {
  return static_cast<ApiNetOpenSslBioData*>(BIO_get_data(bio));
}

int BioCreate(BIO* bio) {
  auto* b = new (std::nothrow) ApiNetOpenSslBioData();
  if (!b) return 0;
  BIO_set_data(bio, b);
  BIO_set_init(bio, 1);
  return 1;
}

int BioDestroy(BIO* bio) {
  ApiNetOpenSslBioData* b = DataOf(bio);
  if (!b) return 1;
  if (b->Initialised) {
    if (b->Fill) KerMessRelease(b->Fill);
    StrmDataQueueDrop(&b->Queue);
    StrmAckLedgerReset(&b->Ledger);
    // The path goes back to its owner.
    b->Path->Owner = b->PreviousOwner;
    b->Path->Ops = b->PreviousOps;
  }
  delete b;
  BIO_set_data(bio, nullptr);
  return 1;
}

int BioRead(BIO* bio, char* out, size_t size, size_t* readBytes) {
  BIO_clear_retry_flags(bio);
  ApiNetOpenSslBioData* b = DataOf(bio);
  size_t done = 0;
  if (b && b->Initialised) {
    while (done < size) {
      uint8_t* data = nullptr;
      uint32_t n = uint32_t(std::min<size_t>(size - done, UINT32_MAX));
      KerMess* m = StrmDataQueueReadChunk(&b->Queue, &data, &n);
      if (!m) break;
      if (n) memcpy(out + done, data, n);
      done += n;
    }
    StrmDataQueueReleaseRead(&b->Queue);
    if (done) StrmAckLedgerAddIn(&b->Ledger, uint32_t(done));
    if (b->Collect) b->CollectRead += uint32_t(done);
    b->BytesRead += done;
  }
  *readBytes = done;
  if (done == 0) BIO_set_retry_read(bio);
  return 1;
}

int BioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(bio);
  ApiNetOpenSslBioData* b = DataOf(bio);
  size_t taken = 0;
  if (b && b->Initialised && size) {
    b->WriteData = reinterpret_cast<const uint8_t*>(data);
    b->WriteLeft = size;
    b->WriteTaken = 0;
    StrmDataPathRxProduce(b->Path, Produce);
    taken = b->WriteTaken;
    if (!b->Collect) SendFill(b);
    b->WriteData = nullptr;
    b->WriteLeft = b->WriteTaken = 0;
    if (b->Collect) b->CollectWritten += uint32_t(taken);
    b->BytesWritten += taken;
  }
  *written = taken;
  if (taken == 0) BIO_set_retry_write(bio);
  return 1;
}

int BioPuts(BIO* bio, const char* text) {
  size_t length = std::min<size_t>(strlen(text), INT_MAX);
  size_t written = 0;
  BioWrite(bio, text, length, &written);
  return written ? int(written) : -1;
}

long Attach(BIO* bio, ApiNetOpenSslBioData* b, const ApiNetOpenSslBioAttach* a) {
  if (b->Initialised || !a || !a->Path || !a->Events) return 0;
  b->Path = a->Path;
  b->Directions = a->Directions;
  b->Events = a->Events;
  b->Owner = a->Owner;
  b->PacketLimit = a->PacketLimit;
  b->PreviousOwner = a->Path->Owner;
  b->PreviousOps = a->Path->Ops;
  a->Path->Owner = b;
  a->Path->Ops = BioPathOps();
  StrmDataQueueInit(&b->Queue, a->Path->Lock);
  StrmAckLedgerInit(&b->Ledger, b, a->Path->Lock);
  uint32_t window = StrmDataPathTxWindowGet(a->Path);
  StrmAckLedgerConfig(&b->Ledger, 1024, window);
  // A smaller window could stop the lower transport with one partial record read and a batch held.
  b->AckHeld = 0;
  b->AckBatch = window >= 65536 ? window / 4 : 0;
  if (a->PacketLimit) {
    uint32_t packet = 0, window = 0;
    StrmDataPathTxLimitsGet(a->Path, &packet, &window);
    if (packet > a->PacketLimit) StrmDataPathTxWindowSet(a->Path, a->PacketLimit, window);
  }
  if (a->Directions & API_NET_OPENSSL_BIO_DIR_RX) StrmDataPathRxOwnReady(a->Path);
  b->Initialised = 1;
  (void)bio;
  return 1;
}

long BioCtrl(BIO* bio, int cmd, long num, void* arg) {
  ApiNetOpenSslBioData* b = DataOf(bio);
  if (!b) return 0;
  switch (cmd) {
    case BIO_CTRL_EOF:
      return b->Queue.Unread == 0 ? 1 : 0;
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, int(num));
      return 1;
    case BIO_CTRL_PENDING:
      return b->Initialised ? long(b->Queue.Unread) : 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case API_NET_OPENSSL_BIO_CTRL_ATTACH:
      return Attach(bio, b, static_cast<const ApiNetOpenSslBioAttach*>(arg));
  }
  if (!b->Initialised) return 0;
  switch (cmd) {
    case API_NET_OPENSSL_BIO_CTRL_ACTIVATE:
      if (b->Directions & API_NET_OPENSSL_BIO_DIR_RX) StrmDataPathRxActivate(b->Path);
      if (b->Directions & API_NET_OPENSSL_BIO_DIR_TX) StrmDataPathTxActivate(b->Path);
      return 1;
    case API_NET_OPENSSL_BIO_CTRL_DETACH:
      if (StrmDataPathTxIsActive(b->Path)) AckReleased(b, 0, true);
      StrmDataPathRxDeactivate(b->Path);
      StrmDataPathTxDeactivate(b->Path);
      return 1;
    case API_NET_OPENSSL_BIO_CTRL_COLLECT_ON:
      b->Collect = 1;
      b->CollectRead = b->CollectWritten = 0;
      return 1;
    case API_NET_OPENSSL_BIO_CTRL_COLLECT_OFF: {
      SendFill(b);
      auto* out = static_cast<ApiNetOpenSslBioCollected*>(arg);
      if (out) *out = {b->CollectRead, b->CollectWritten};
      b->Collect = 0;
      b->CollectRead = b->CollectWritten = 0;
      return 1;
    }
    case API_NET_OPENSSL_BIO_CTRL_ACK: {
      auto* ack = static_cast<const ApiNetOpenSslBioAck*>(arg);
      if (!ack || !StrmDataPathTxIsActive(b->Path)) return 1;
      StrmAckLedgerAddOut(&b->Ledger, ack->Written);
      uint32_t released = ack->Release < 0 ? StrmAckLedgerReset(&b->Ledger)
                                           : StrmAckLedgerAcked(&b->Ledger, uint32_t(ack->Release));
      AckReleased(b, released, ack->Release < 0);
      return 1;
    }
    case API_NET_OPENSSL_BIO_CTRL_FLUSH_REQ:
      StrmDataPathRxEmptyReq(b->Path, 0);
      return 1;
    default:
      return 0;
  }
}

}  // namespace

BIO_METHOD* ApiNetOpenSslBioMethodNew() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cdri3 xfer");
  if (!method) return nullptr;
  BIO_meth_set_create(method, BioCreate);
  BIO_meth_set_destroy(method, BioDestroy);
  BIO_meth_set_ctrl(method, BioCtrl);
  BIO_meth_set_read_ex(method, BioRead);
  BIO_meth_set_write_ex(method, BioWrite);
  BIO_meth_set_puts(method, BioPuts);
  return method;
}

uint32_t ApiNetOpenSslBioPending(BIO* bio) {
  ApiNetOpenSslBioData* b = bio ? DataOf(bio) : nullptr;
  return b && b->Initialised ? b->Queue.Unread : 0;
}
