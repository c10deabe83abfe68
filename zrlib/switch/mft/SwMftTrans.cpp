/*
 * Moves data between a client and the detector or generator that runs in a processing element.
 * Client data waits in GenQueue and goes out as one DATA command at a time, normally acknowledged
 * when the element confirms it; detected data waits in DetQueue until SwMftProduce hands it on.
 * What differs between the kinds sits in three function tables reached through Own. The
 * configuration is read before the DTMF mode is applied, because the mode rules look at what it
 * asked for. DetPeer and GenPeer hold the element a START went to, and 0 means none is running.
 */
#include "zrlib/switch/mft/SwMftTrans.h"

#include <time.h>

#include <cstring>

#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/pbx/MediaPbxApMess.h"
#include "zrlib/sip/portstack/PsStack.h"
#include "zrlib/switch/mft/SwMftChannel.h"
#include "zrlib/switch/sw/SwChannelDtmf.h"
#include "zrlib/switch/sw/SwMedia.h"

namespace {

uint32_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The count wraps after about 49.7 days, so times are compared by their difference, not by size.
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}
// Reading the time may empty both rings, so callers do it before they use StackCount or
// DetectedCount. Last moves on at every call, so the gap is measured from the previous symbol of
// either source.
uint32_t Clock(SwMftTrans* t) {
  t->Now = t->Io->NowMs ? t->Io->NowMs(t) : MonotonicMs();
  // A quiet gap ends the history of both rings.
  if (t->Now - t->Last >= t->Gap) t->StackCount = t->DetectedCount = 0;
  t->Last = t->Now;
  return t->Now;
}
void Activate(SwMftTrans* t, bool sending, bool on) {
  if (t->Io->Activate) t->Io->Activate(t, sending, on);
}
void Send(SwMftTrans* t, KerMess* m, KER_T_HANDLE to) {
  KerMessSendFrom(m, to, t->Self);
}
int32_t ConfigId(const SwMftTrans* t) {
  return t->Kind == CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF ? int32_t(CDRI3_IE_MEDIA_DTMF_CONFIG)
                                                       : int32_t(CDRI3_IE_MEDIA_FSK_CONFIG);
}
void SendCmd(SwMftTrans* t, int32_t cmd, int32_t mode, KER_T_HANDLE to) {
  const bool start = cmd == CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START;
  KerMess* m = SwMftCmdReqCreate(t, cmd, mode, start ? uint32_t(t->Config.size()) + 16 : 0);
  if (start && mode == CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR) t->Own->AppendDetConfig(t, &m);
  if (start && mode == CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR) t->Own->AppendGenConfig(t, &m);
  Send(t, m, to);
}
// Slots 42 and 44: the copy of the open's configuration field.
void AppendConfig(SwMftTrans* t, KerMess** m) {
  // Config stays empty for MFT, whose ReadNothing stores nothing, so its START goes without this
  // field.
  if (!t->Config.empty()) KerMessAddIe(m, t->Config.data(), ConfigId(t), uint32_t(t->Config.size()));
}
void Nothing(SwMftTrans*) {}
void NoStackSymbol(SwMftTrans*, const SW_S_STACK_DTMF_SYMBOL*) {}
void NoStackGenerate(SwMftTrans*, KerMess*, uint32_t) {}
// One data message of the bytes, in one segment.
KerMess* DataMess(const void* bytes, uint32_t n) {
  KerMess* m = StrmDataMessAlloc(n + 32);
  memcpy(StrmDataAppend(&m, n), bytes, n);
  return m;
}
void Deliver(SwMftTrans* t, const void* bytes, uint32_t n) {
  if (t->Io->Deliver) {
    t->Io->Deliver(t, DataMess(bytes, n));
  }
}
// Needs a queue that isn't empty. The length is read before the release, and the client is
// credited with exactly that many bytes.
void DataAck(SwMftTrans* t) {
  KerMess* m = t->GenQueue.front();
  t->GenQueue.pop_front();
  if (t->Io->Ack) t->Io->Ack(t, StrmDataMessLen(m));
  KerMessRelease(m);
}
// Slot 48 of DTMF.
void StackGenerate(SwMftTrans* t, KerMess* data, uint32_t n) {
  SwChannel* target = t->Context ? SwChannelFind(t->Context, t->Target) : nullptr;
  if (!target) return;
  std::vector<char> bytes(n);
  StrmDataPeek(data, bytes.data(), n);
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_REQ, 32 + n * 16);
  CP_CR cr = target->Cr;
  KerMessAddIe(&m, &cr, CP_IE_CR, sizeof cr);
  for (char b : bytes) {
    const SW_S_STACK_DTMF_SYMBOL s{b, 1000};
    KerMessAddIe(&m, &s, SW_IE_STACK_DTMF_SYMBOL, sizeof s);
  }
  Send(t, m, target->Owner);
}
// Slot 47 of DTMF: each symbol once, but the in-band copy of a digit the call stack reported.
void DetectedDtmf(SwMftTrans* t, const char* bytes, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const char s = bytes[i];
    const uint32_t now = Clock(t);
    const uint32_t pos = t->DetectedCount % SW_MFT_RING;
    t->Detected[pos] = {s, 0};
    ++t->DetectedCount;
    const SwMftStackDigit& stack = t->Stack[pos];
    // The nth detected symbol is compared with the nth one from the stack. If the stack reported a
    // 5 at 1000 with a hold of 300, Expiry is 1300: a first detected 5 at 1200 gives -100 and is
    // dropped, while one at 1301 gives 1 and is delivered. The signed difference stays right when
    // the clock wraps.
    const bool copy =
        t->DetectedCount <= t->StackCount && stack.Symbol == s && int32_t(now - stack.Expiry) <= 0;
    if (!copy) Deliver(t, &s, 1);
  }
}
// A field of the message itself or, for an open request built by a client, of its configuration.
const void* ConfigIe(KerMess* m, int32_t id, uint32_t* len) {
  void* ie = KerMessFindIe(m, id);
  if (!ie) ie = StrmReqFindConfig(&m, id);
  if (!ie) return nullptr;
  *len = KerIeHeader(ie)->Len;
  return ie;
}

// Slot 40 of DTMF and FSK: Detector of the kind's field makes a detector, else a generator.
int32_t ReadDetectorConfig(SwMftTrans* t, KerMess* openRequest) {
  const int32_t id = ConfigId(t);
  uint32_t len = 0;
  const void* ie = ConfigIe(openRequest, id, &len);
  if (!ie || len < sizeof(int32_t)) return SW_MFT_CONFIG_NOT_SUPPORTED;
  const auto* bytes = static_cast<const uint8_t*>(ie);
  // The whole field is kept, since each START sends it again to the element.
  t->Config.assign(bytes, bytes + len);
  int32_t detector = 0;
  memcpy(&detector, bytes, sizeof detector);
  if (detector)
    t->DetWanted = true;
  else
    t->GenWanted = true;
  return 0;
}
// Slot 40 of MFT: opens, wanting neither.
int32_t ReadNothing(SwMftTrans*, KerMess*) {
  return 0;
}
// Slot 41 of DTMF: the DtmfMode rule.
void DtmfModeRule(SwMftTrans* t, SwChannel*) {
  const uint32_t m = t->DtmfMode;
  // With DET_STACK the sending half doesn't depend on the element, although SwMftDetConnected
  // still sends the element a START.
  if (t->DetWanted && !(m & MEDIA_B_PBX_DTMF_MODE_DET_STACK) &&
      (m & (MEDIA_B_PBX_DTMF_MODE_DET_INBAND | MEDIA_B_PBX_DTMF_MODE_DET_EVENT)))
    t->DetThroughElement = true;
  if (t->GenWanted) {
    const bool inElement = m & (MEDIA_B_PBX_DTMF_MODE_GEN_INBAND | MEDIA_B_PBX_DTMF_MODE_GEN_EVENT);
    // GEN_STACK together with GEN_INBAND sets GenThroughStack and GenFeedsElement but not
    // GenThroughElement: data goes both ways, and losing the element doesn't flush the queue.
    if (m & MEDIA_B_PBX_DTMF_MODE_GEN_STACK)
      t->GenThroughStack = true;
    else if (inElement)
      t->GenThroughElement = true;
    if (inElement) t->GenFeedsElement = true;
  }
}
// Slot 41 of FSK and MFT: both always through the element.
void ThroughElement(SwMftTrans* t, SwChannel*) {
  if (t->DetWanted) t->DetThroughElement = true;
  if (t->GenWanted) t->GenThroughElement = t->GenFeedsElement = true;
}
// Slot 47 of FSK and MFT: the bytes as they came.
void DeliverBytes(SwMftTrans* t, const char* bytes, uint32_t n) {
  if (n) Deliver(t, bytes, n);
}
void StackSymbolDtmf(SwMftTrans* t, const SW_S_STACK_DTMF_SYMBOL* symbol);

const SwMftTransOwnOps kDtmfOps = {ReadDetectorConfig, DtmfModeRule, AppendConfig,    Nothing,
                                   AppendConfig,       Nothing,      StackSymbolDtmf, DetectedDtmf,
                                   StackGenerate};
const SwMftTransOwnOps kFskOps = {ReadDetectorConfig, ThroughElement, AppendConfig,  Nothing,
                                  AppendConfig,       Nothing,        NoStackSymbol, DeliverBytes,
                                  NoStackGenerate};
const SwMftTransOwnOps kMftOps = {ReadNothing, ThroughElement, AppendConfig, Nothing,        AppendConfig,
                                  Nothing,     NoStackSymbol,  DeliverBytes, NoStackGenerate};

}  // namespace

// Any other value gets the MFT table, so the result is never null.
const SwMftTransOwnOps* SwMftOwnOpsOf(int32_t kind) {
  switch (kind) {
    case CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF:
      return &kDtmfOps;
    case CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_FSK:
      return &kFskOps;
    default:
      return &kMftOps;
  }
}

SwMftTrans::~SwMftTrans() {
  // A transport that goes without its close still lets go of its channel, which must not name it.
  SwMftChannelForget(this);
  for (KerMess* m : GenQueue) KerMessRelease(m);
  for (KerMess* m : DetQueue) KerMessRelease(m);
}

int32_t SwMftReadConfig(SwMftTrans* t, KerMess* openRequest) {
  return t->Own->ReadConfig(t, openRequest);
}

void SwMftApplyDtmfMode(SwMftTrans* t, SwChannel* target) {
  SwChannelMedia* audio = target ? target->Media[SW_MEDIA_AUDIO] : nullptr;
  t->DtmfMode = audio ? uint32_t(audio->DtmfMode) : SW_DTMF_MODE_NONE_MEDIUM;
  t->Own->ApplyDtmfMode(t, target);
}

KerMess* SwMftCmdReqCreate(SwMftTrans* t, int32_t cmd, int32_t mode, uint32_t room) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, 32 + room);
  const CDRI3_S_MEDIA_PBX_AP_MFT_CMD c{t->Kind, mode, cmd};
  KerMessAddIe(&m, &c, CDRI3_IE_MEDIA_PBX_AP_MFT_CMD, sizeof c);
  return m;
}

// DetPeer guards against a second STOP, and it is cleared last because the STOP is addressed to
// it.
void SwMftDetStop(SwMftTrans* t) {
  if (!t->DetWanted || !t->DetPeer) return;
  if (t->DetThroughElement) Activate(t, true, false);
  t->Own->DetStopped(t);
  SendCmd(t, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_STOP, CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR, t->DetPeer);
  t->DetPeer = 0;
}

void SwMftGenStop(SwMftTrans* t) {
  if (!t->GenWanted || !t->GenPeer) return;
  // The flush acknowledges what is queued, so the client isn't left waiting for an element that is
  // going.
  if (t->GenThroughElement) SwMftGenFlush(t);
  t->Own->GenStopped(t);
  SendCmd(t, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_STOP, CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR, t->GenPeer);
  t->GenPeer = 0;
}

void SwMftDetConnected(SwMftTrans* t, KER_T_HANDLE h) {
  // A move to another element stops the old one first; a handle of 0 goes no further and leaves
  // nothing running.
  SwMftDetStop(t);
  if (!t->DetWanted || !h) return;
  if (t->DetThroughElement) Activate(t, true, true);
  t->DetPeer = h;
  SendCmd(t, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START, CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR, h);
}

void SwMftGenConnected(SwMftTrans* t, KER_T_HANDLE h) {
  SwMftGenStop(t);
  if (!t->GenWanted || !h) return;
  if (t->GenThroughElement) Activate(t, false, true);
  t->GenPeer = h;
  SendCmd(t, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START, CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR, h);
}

void SwMftDataReceived(SwMftTrans* t, KerMess* data) {
  // The queue holds a reference of its own, apart from the caller's.
  KerMessAddRef(data);
  t->GenQueue.push_back(data);
  SwMftGenSendNext(t);
}

// The message sent stays at the front until its CONF, and InFlight keeps it from being sent twice.
// With messages of 0, 4 and 2 bytes and a peer that is fed, the first is acknowledged at once, the
// second goes out and the loop ends; its CONF acknowledges 4 bytes and sends the third.
void SwMftGenSendNext(SwMftTrans* t) {
  while (!t->InFlight && !t->GenQueue.empty()) {
    KerMess* data = t->GenQueue.front();
    const uint32_t n = StrmDataMessLen(data);
    if (n > 0 && t->GenThroughStack) t->Own->StackGenerate(t, data, n);
    if (n > 0 && t->GenPeer && t->GenFeedsElement) {
      KerMess* m = SwMftCmdReqCreate(t, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA,
                                     CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR, n + 16);
      void* field = KerMessAddIe(&m, nullptr, CDRI3_IE_MEDIA_PBX_AP_MFT_DATA, n);
      StrmDataPeek(data, field, n);
      Send(t, m, t->GenPeer);
      t->InFlight = true;
      return;
    }
    // Nothing takes these bytes (or they went to the stack): the client's window moves on at once.
    DataAck(t);
  }
}

void SwMftGenFlush(SwMftTrans* t) {
  while (!t->GenQueue.empty()) DataAck(t);
  // The message in flight has been acknowledged by now, so its CONF must not acknowledge another.
  // If 2 new bytes are queued before that CONF, they wait, and the CONF then sends them instead of
  // acknowledging them unsent.
  if (t->InFlight) t->Discard = true;
  Activate(t, false, false);
}

void SwMftControl(SwMftTrans* t, KerMess* m) {
  const auto* cmd = static_cast<const CDRI3_S_MEDIA_PBX_AP_MFT_CMD*>(
      PsMsgIe(m, CDRI3_IE_MEDIA_PBX_AP_MFT_CMD, sizeof(CDRI3_S_MEDIA_PBX_AP_MFT_CMD)));
  if (!cmd) return;
  if (cmd->Mode == CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR && cmd->Cmd == CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF) {
    if (!t->Discard && t->InFlight && !t->GenQueue.empty()) DataAck(t);
    t->InFlight = t->Discard = false;
    SwMftGenSendNext(t);
  } else if (cmd->Mode == CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR &&
             cmd->Cmd == CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA) {
    // The message is kept past this call until SwMftProduce takes it, so it needs its own
    // reference.
    KerMessAddRef(m);
    t->DetQueue.push_back(m);
  }
}

void SwMftProduce(SwMftTrans* t) {
  while (!t->DetQueue.empty()) {
    KerMess* m = t->DetQueue.front();
    t->DetQueue.pop_front();
    uint32_t len = 0;
    // The data points into the message, which is therefore released only after delivery; a message
    // without the field is dropped.
    if (const void* data = ConfigIe(m, CDRI3_IE_MEDIA_PBX_AP_MFT_DATA, &len))
      t->Own->DeliverDetected(t, static_cast<const char*>(data), len);
    KerMessRelease(m);
  }
}

void SwMftStackSymbol(SwMftTrans* t, const SW_S_STACK_DTMF_SYMBOL* symbol) {
  t->Own->StackSymbol(t, symbol);
}

namespace {
void StackSymbolDtmf(SwMftTrans* t, const SW_S_STACK_DTMF_SYMBOL* symbol) {
  const uint32_t now = Clock(t);
  // With a Guard of 200 and a Duration of 100 the hold is 300: the matching in-band symbol is
  // dropped within 300 ms, and a running detector gets the same figure in a DELAY command.
  const uint32_t hold = t->Guard + symbol->Duration;
  t->Stack[t->StackCount % SW_MFT_RING] = {symbol->Symbol, now + hold};
  ++t->StackCount;
  if (t->DetPeer) {
    KerMess* m =
        SwMftCmdReqCreate(t, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DELAY, CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR, 16);
    KerMessAddIe(&m, &hold, CDRI3_IE_MEDIA_PBX_AP_MFT_DELAY, sizeof hold);
    Send(t, m, t->DetPeer);
  }
  Deliver(t, &symbol->Symbol, 1);
}
}  // namespace

void SwMftDisable(SwMftTrans* t) {
  SwMftGenStop(t);
  // SwMftGenStop flushes only when a peer runs and GenThroughElement is set, so the flush is made
  // here in any case; a second one finds the queue empty.
  SwMftGenFlush(t);
  SwMftDetStop(t);
  // SwMftDetStop returns early without a peer, so the sending half is turned off here too.
  Activate(t, true, false);
}
