// The message-bus channel: byte parser, text phase, send queue and core-to-core frames.
#include "zrlib/bus/msgb/MsgbCoreChan.h"

#include "zrlib/bus/msgb/MsgbFw.h"
#include "zrlib/bus/msgb/MsgbInternal.h"
#include "zrlib/bus/msgb/MsgbPath.h"
#include "zrlib/bus/msgb/MsgbRemote.h"
#include "zrlib/bus/msgb/MsgbTrace.h"
#include "zrlib/core/kernel/KerBackOff.h"
#include "zrlib/core/trace/KerTrace.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

using TxtState = KER_MSGB_CORE_E_CHAN_TXT_STATE;
// Size of a fresh line buffer at link-up and the step to which RxText rounds its growth.
constexpr uint32_t kLineStart = 64;
constexpr uint32_t kIeDepthMax = 16;
// Header Flags a peer may set: the payload holds thread-handle or shared-memory-handle fields.
constexpr uint32_t kPeerFlagsKept = 2 | 4;

// The channel whose turn runs on this thread (MsgbCoreChanTurnBegin), none outside turns.
thread_local MsgbCoreChan* t_turnChan = nullptr;

int NoContainers(int32_t) { return 0; }

// Takes over m. The Post hook, when set, replaces the kernel send altogether, so the source handle
// is written before the branch and both ways name the channel thread as sender.
void PostTo(MsgbCoreChan* c, KerMess* m, KER_T_HANDLE dest) {
  m->SrcHandle = c->ChanThread;
  if (c->Init.Post) {
    c->Init.Post(c, m, dest);
    return;
  }
  KerMessSendFrom(m, dest, c->ChanThread);  // an undeliverable message is released by the kernel
}

// Consumes m in either case: without an owner it is released, so callers build their notice
// without asking first whether anyone listens.
void NotifyOwner(MsgbCoreChan* c, KerMess* m) {
  if (!c->Init.Owner) {
    KerMessRelease(m);
    return;
  }
  PostTo(c, m, c->Init.Owner);
}

void NotifyOwnerId(MsgbCoreChan* c, uint16_t id) { NotifyOwner(c, MsgbMngMessAlloc(c, id, 0)); }

void PostSelf(MsgbCoreChan* c, uint16_t id) { PostTo(c, MsgbMngMessAlloc(c, id, 0), c->ChanThread); }

// Timers exist only through the hooks, and a timer's id is the management message id that
// MsgbCoreChanMngMessage handles. Without a hook nothing is started and no timeout arrives.
void TimerStart(MsgbCoreChan* c, uint16_t id, uint32_t ms, int periodic) {
  if (c->Init.TimerStart) c->Init.TimerStart(c, id, ms, periodic);
}
void TimerStop(MsgbCoreChan* c, uint16_t id) {
  if (c->Init.TimerStop) c->Init.TimerStop(c, id);
}

// The flag is what makes an expiry count: the handler of CONNECT_TXT_TOUT does nothing while
// TextTimerRunning is 0, so an expiry message already under way when the timer is stopped has no
// effect.
void TextTimerStart(MsgbCoreChan* c) {
  TimerStart(c, KER_MESS_ENUM_MSGB_MNG_CONNECT_TXT_TOUT, kMsgbTextTimeoutMs, 0);
  c->TextTimerRunning = 1;
}
void TextTimerStop(MsgbCoreChan* c) {
  if (!c->TextTimerRunning) return;
  TimerStop(c, KER_MESS_ENUM_MSGB_MNG_CONNECT_TXT_TOUT);
  c->TextTimerRunning = 0;
}

// True after a close, a refused CONNECT_RESULT or a destroy, but not while idle. Code that calls a
// hook or a line handler asks this afterwards, because the call may have ended the channel, and
// writing RxState then would bring it back to life.
bool Ended(const MsgbCoreChan* c) { return c->RxState == MSGB_RX_STOPPED || c->RxState == MSGB_RX_UNUSABLE; }

// Builds "XY,arg,arg" with a terminating zero that is part of the message length, since the zero
// is what ends the line at the receiver. 'C','D' with the argument "5" leaves as the 5 bytes
// "CD,5" and zero.
void SendLine(MsgbCoreChan* c, char first, char second, std::initializer_list<std::string_view> args = {}) {
  KerMess* m = MsgbTxtMessAlloc(first, second, 16);
  for (std::string_view a : args) MsgbTxtAppendArg(&m, a);
  MsgbTxtSend(c, m);
}

// For the hello and its ACK, which lack the two-letter form. The zero is added and counted here:
// "ACK" leaves as 4 bytes.
void SendRawLine(MsgbCoreChan* c, std::string_view text) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGB_TXT, 0, uint32_t(text.size() + 1));
  std::memcpy(KerMessPayload(m), text.data(), text.size());
  KerMessPayload(m)[text.size()] = 0;
  m->Len = uint32_t(text.size() + 1);
  MsgbTxtSend(c, m);
}

// Queues a frame for the peer's channel itself, which PeerMessage handles there, hence the
// envelope 0. Without m an empty message is made. Local sender handle and trace id are reset
// before it goes out. Takes over m.
void QueueChan(MsgbCoreChan* c, uint16_t id, KerMess* m = nullptr) {
  if (!m) m = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, id, 0);
  KerMessSetId(m, KER_MESS_GROUP_MSGB_CHAN, id);
  m->SrcHandle = 0;
  m->TraceId = KER_TRACE_ID_NONE;
  MsgbCoreChanQueue(c, m, 0);
}

// Drops a partly received frame. RxState is left alone, so each caller has to set a state that
// fits an empty receiver.
void ReleaseRx(MsgbCoreChan* c) {
  if (c->RxMess) KerMessRelease(c->RxMess);
  c->RxMess = nullptr;
  c->RxHave = 0;
  c->RxNeed = 0;
}

// The queue is swapped out under the lock and its messages are released after it, which keeps the
// locked stretch short. The item being sent has already left the queue and is released separately,
// even when half of it is out.
void ReleaseTx(MsgbCoreChan* c) {
  std::deque<KerMess*> queued;
  {
    MsgbChanLockScope scope(c);
    queued.swap(c->TxQueue);
    c->TxQueueBytes = 0;
  }
  for (KerMess* m : queued) KerMessRelease(m);
  if (c->TxItem) KerMessRelease(c->TxItem);
  c->TxItem = nullptr;
  c->TxItemLen = c->TxReadPos = 0;
}

// T, R and C as they stand (R and C are run-time flags that authentication may withdraw).
uint32_t CapabilityFlags(const MsgbCoreChan* c) {
  uint32_t f = 0;
  if (c->Init.Config.DbCfgFlags & KER_MSGB_CHAN_DB_CFG_FLAGS_FW_TX) f |= KER_MSGB_CHAN_TXT_FLAGS_FW_TX;
  if (c->RunFlags & KER_MSGB_CHAN_UNLOCKED_FLAGS_FW_RX) f |= KER_MSGB_CHAN_TXT_FLAGS_FW_RX;
  if (c->RunFlags & KER_MSGB_CHAN_UNLOCKED_FLAGS_FW_CHECK_NEW) f |= KER_MSGB_CHAN_TXT_FLAGS_FW_CHECK_NEW;
  return f;
}

// Flags announced in the hello. The request for unauthenticated information goes out only together
// with the demand for a login, because without a login there is no refusal that would lead to it.
uint32_t OwnTxtFlags(const MsgbCoreChan* c) {
  const auto& cfg = c->Init.Config;
  uint32_t f = 0;
  if (cfg.DbCfgFlags & KER_MSGB_CHAN_DB_CFG_FLAGS_AUTH_PEER_REQ) {
    f |= KER_MSGB_CHAN_TXT_FLAGS_AUTH_PEER_REQ;
    if (cfg.CodeCfgFlags & KER_MSGB_CHAN_CODE_CFG_FLAGS_UNAUTH_INFO_REQ) f |= KER_MSGB_CHAN_TXT_FLAGS_UNAUTH_INFO_REQ;
  }
  if (cfg.DbCfgFlags & KER_MSGB_CHAN_DB_CFG_FLAGS_FW_TX) f |= KER_MSGB_CHAN_TXT_FLAGS_FW_TX;
  return f | CapabilityFlags(c);
}

void Fail(MsgbCoreChan* c, int32_t code) { MsgbCoreChanClose(c, code); }

// ---- text phase ----

void RegisterChanHandle(MsgbCoreChan* c) {
  // The object is filled in completely before it is registered, since other threads may find it
  // from then on. It keeps its own copy of the thread handle, so MsgbChanFromHandle can test the
  // thread without touching the channel. If registration fails, handle and object pointer stay
  // empty, which ReleaseChanHandle and ConnectedNow allow for.
  auto* o = new MsgbChanHandleObject{};
  o->ChanThread = c->ChanThread;
  o->Chan = c;
  o->Users.store(0);
  o->Alive.store(1);
  // The cast back from the base is valid only while Base is the first member of
  // MsgbChanHandleObject.
  o->Base.Free = [](KerHandleObject* b) { delete reinterpret_cast<MsgbChanHandleObject*>(b); };
  std::string name = c->Peer.Identity.substr(0, KER_HANDLE_NAME_MAX);
  KER_T_HANDLE h = KerHandleRegister(&o->Base, KER_HANDLE_TYPE_MSGB_CHANNEL, 0, name.c_str());
  if (!h) {  // no kernel to register with
    delete o;
    return;
  }
  c->ChanHandle = h;
  c->ChanHandleObj = o;
}

// Alive is cleared before the wait for Users. MsgbChanFromHandle counts itself in Users before it
// reads Alive, so a late caller either sees 0 and backs out or is seen here and waited for. After
// the loop no other thread holds the channel pointer. A thread that still owes a MsgbChanDone must
// not get here: it would wait for itself.
void ReleaseChanHandle(MsgbCoreChan* c) {
  MsgbChanHandleObject* o = c->ChanHandleObj;
  if (!o) return;
  o->Alive.store(0);
  for (KerBackOff usersWait; o->Users.load() != 0;) usersWait.Wait();
  o->Chan = nullptr;
  c->ChanHandleObj = nullptr;
  KER_T_HANDLE h = c->ChanHandle;
  c->ChanHandle = 0;
  KerHandleClose(h);
}

// Called from both directions and acts only on the second call, when our CB has been sent and the
// peer's CB has arrived. The handle is registered before the AB goes out, so it exists by the time
// ConnectedNow reports it. The peer's AB then moves TxtTx, and RxText switches to frames.
void MaybeGoBinary(MsgbCoreChan* c) {
  if (c->TxtTx != KER_MSGB_CORE_E_CHAN_TXT_STATE_PENDING_BINARY ||
      c->TxtRx != KER_MSGB_CORE_E_CHAN_TXT_STATE_PENDING_BINARY)
    return;
  std::string name = "MSGB[" + c->Peer.Identity + "]";
  // A long identity loses its end and the closing bracket: 60 characters make 5 + 60 + 1 = 66, cut
  // to 63.
  if (name.size() > 63) name.resize(63);
  if (c->ChanThread) {
    KerHandleObject* o = KerHandleLookup(c->ChanThread);
    if (o) {
      KerHandleSetName(o, name.c_str());
      KerHandleUnref(o);
    }
  }
  RegisterChanHandle(c);
  MsgbPathChanRegister(c);
  MsgbChanSetTxtRx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_IN_BINARY);
  c->CommandInHand = 0;
  SendLine(c, 'A', 'B');
}

void StartPathCheck(MsgbCoreChan* c) { MsgbPathCheckStart(c); }

// Ends this side's part of the text phase. An error is told to the peer as CD with its number, and
// the peer closes with that same code. Lines are no longer read here after that, so the restarted
// text timer limits how long the channel waits for the link to go. Success sends CB and waits for
// AB.
void PathResult(MsgbCoreChan* c, int32_t other, int single) {
  if (other) {
    c->PendingError = other;
    SendLine(c, 'C', 'D', {std::to_string(other)});
    MsgbChanSetTxtTx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_ERROR);
    TextTimerStop(c);
    TextTimerStart(c);
    return;
  }
  SendLine(c, 'C', 'B', {single ? "1" : "0"});
  c->AwaitedAnswer = 'B';
  MsgbChanSetTxtTx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_PENDING_BINARY);
  MaybeGoBinary(c);
}

void FirmwareDecision(MsgbCoreChan* c) { MsgbFwProceed(c); }

void OnHello(MsgbCoreChan* c, std::string_view line) {
  // The pessimistic state is set first and replaced only when the check succeeds. The ACK is sent
  // in either case, and a refusal takes effect in OnAck, once the peer has acknowledged our hello
  // too. Verdicts other than HEAD_VERSION leave PendingError at the DATA_STREAM that link-up put
  // there.
  MsgbChanSetTxtTx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_WAIT_INIT_STRING_ACK_ERROR);
  int32_t verdict = MsgbHelloCheck(line, &c->Peer);
  c->PeerHeadVersion = c->Peer.HeadVersion;
  if (verdict == KER_MSGB_CORE_E_ERRORS_OK) {
    c->PeerTxtFlags = c->Peer.TxtFlags;
    MsgbChanSetTxtTx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_WAIT_INIT_STRING_ACK_OK);
  } else if (verdict == KER_MSGB_CORE_E_ERRORS_HEAD_VERSION) {
    c->PendingError = KER_MSGB_CORE_E_ERRORS_HEAD_VERSION;
  }
  SendRawLine(c, "ACK");
}

void OnAck(MsgbCoreChan* c, std::string_view line) {
  // A line other than ACK is ignored, and the text timer keeps running, so a peer that never
  // acknowledges still runs into the timeout.
  if (line != "ACK") return;
  TextTimerStop(c);
  if (c->TxtTx == KER_MSGB_CORE_E_CHAN_TXT_STATE_WAIT_INIT_STRING_ACK_ERROR) {
    Fail(c, c->PendingError);
    return;
  }
  KerMess* info = MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_PEER_INIT_INFO_IND, 64);
  KerMessAddStr(&info, KER_MSGB_IE_PEER_FW_VERSION, c->Peer.FwVersion.c_str());
  // The owner gets handle 0 here, because the channel handle is registered only when both sides
  // are ready for binary.
  KER_T_HANDLE none = 0;
  KerMessAddIe(&info, &none, KER_MSGB_IE_CHAN_HANDLE, sizeof none);
  NotifyOwner(c, info);
  c->VersionsDiffer = c->Peer.FwVersion != kMsgbFwVersion;
  if (c->VersionsDiffer) MsgbFwDecide(c);
  // Different versions are acceptable only if MsgbFwDecide chose a mode. With FwMode still 0 the
  // channel ends before any command is sent.
  if (c->VersionsDiffer && c->FwMode == 0) {
    Fail(c, KER_MSGB_CORE_E_ERRORS_FW_VERSION);
    return;
  }
  MsgbChanSetTxtTx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_TXT_CMD);
  // Without a required login the peer counts as authenticated at once. OnCommand then accepts its
  // CA and CB and treats CC, CR and CI as protocol errors.
  if (!(c->Init.Config.DbCfgFlags & KER_MSGB_CHAN_DB_CFG_FLAGS_AUTH_PEER_REQ)) {
    c->PeerAuthenticated = 1;
    MsgbChanSetTxtRx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_AUTHENTICATED);
  }
  // The first command depends on what the peer announced: a login if it demands one, otherwise the
  // capabilities. AwaitedAnswer has to name the same letter, as Dispatch ends the channel on an
  // answer that does not match.
  if (c->PeerTxtFlags & KER_MSGB_CHAN_TXT_FLAGS_AUTH_PEER_REQ) {
    c->AwaitedAnswer = 'C';
    SendLine(c, 'C', 'C');
  } else {
    c->AwaitedAnswer = 'A';
    SendLine(c, 'C', 'A');
  }
}

// The first argument of a command or answer line ("XY,arg..."); empty when there is none.
std::string_view FirstArg(std::string_view line) { return line.size() > 3 ? line.substr(3) : std::string_view(); }

void ChallengeRequest(MsgbCoreChan* c) {
  // Set before the hook runs, because the hook may answer at once through MsgbAuthServerChallenge,
  // which clears it. Until that answer a further command from the peer is a protocol error.
  c->CommandInHand = 'C';
  if (!c->Init.AuthServer || !c->Init.AuthServer->OnChallengeRequest || !c->Init.AuthServer->OnChallengeRequest(c))
    Fail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
}

// A case that accepts its command returns. A break means that the command does not fit the present
// state, and it falls through to the common failure at the end, which closes the channel with
// DATA_STREAM.
void OnCommand(MsgbCoreChan* c, char letter, std::string_view line) {
  const bool serving = c->Init.Config.DbCfgFlags & KER_MSGB_CHAN_DB_CFG_FLAGS_AUTH_PEER_REQ;
  switch (letter) {
    case 'A':
      // Answered once, and only after the login, because MsgbAuthServerResult may have withdrawn
      // firmware flags that these letters report.
      if (!c->PeerAuthenticated || c->AnsweredCapabilities) break;
      SendLine(c, 'A', 'A', {":" + MsgbTxtFlagLetters(CapabilityFlags(c))});
      c->AnsweredCapabilities = 1;
      FirmwareDecision(c);
      return;
    case 'C':
      if (!serving || c->PeerAuthenticated) break;
      // During a hold the challenge request is kept, not refused. The peer waits for its answer
      // until AUTH_INVALID_TOUT arrives and ChallengeRequest runs for it.
      if (c->AuthHold) {
        c->CommandInHand = 'C';
        c->AuthHeldChallenge = 1;
        return;
      }
      ChallengeRequest(c);
      return;
    case 'R':
      if (!serving || c->PeerAuthenticated) break;
      c->CommandInHand = 'R';
      // A missing server table, a missing hook or a hook that returns 0 counts as a failed login
      // ("AR,0"), not as a broken stream, so the peer may try again.
      if (!c->Init.AuthServer || !c->Init.AuthServer->OnResponse ||
          !c->Init.AuthServer->OnResponse(c, FirstArg(line)))
        MsgbAuthServerResult(c, 0, 0, {});
      return;
    case 'I': {
      if (!serving || c->PeerAuthenticated) break;
      std::string_view text = FirstArg(line);
      KerMess* m = MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_AUTH_PEER_UNAUTH_INFO, uint32_t(text.size() + 16));
      KerMessAddStrSlice(&m, KER_MSGB_IE_UNAUTH_INFO, KerStrSlice{uint32_t(text.size()), text.data()});
      NotifyOwner(c, m);
      SendLine(c, 'A', 'I');
      return;
    }
    case 'B': {
      int32_t n = 0;
      if (!c->PeerAuthenticated || !MsgbScanInt(FirstArg(line), &n)) break;
      c->PeerIsSingle = n;
      MsgbChanSetTxtRx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_PENDING_BINARY);
      // Our answer AB may have to wait until this side has sent its own CB. The command stays in
      // hand until MaybeGoBinary sends AB.
      c->CommandInHand = 'B';
      MaybeGoBinary(c);
      return;
    }
    case 'D': {
      int32_t code = 0;
      if (!MsgbScanInt(FirstArg(line), &code)) break;
      MsgbChanSetTxtRx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_ERROR);
      Fail(c, code);
      return;
    }
    case 'O':
      c->PeerFwDone = 1;
      SendLine(c, 'A', 'O');
      FirmwareDecision(c);
      return;
    case 'H':
    case 'F':
    case 'E':
      if (MsgbFwCommand(c, letter, line)) return;
      break;
    default:
      break;
  }
  Fail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
}

// Drives our side of the login. AC leads to CR; "AR,1" leads to CA; "AR,0" leads to a new CC, or
// first to CI if the peer wants information; AI leads back to CC. Dispatch has already cleared
// AwaitedAnswer, so a case that sends another command names the next expected letter again.
void OnAnswer(MsgbCoreChan* c, char letter, std::string_view line) {
  switch (letter) {
    case 'A':
      // Only the firmware capabilities are replaced by the answer. The two login flags are masked
      // out of it and keep their values from the hello, so this line cannot change whether a login
      // is demanded.
      c->PeerTxtFlags &= ~uint32_t(KER_MSGB_CHAN_TXT_FLAGS_FW_TX | KER_MSGB_CHAN_TXT_FLAGS_FW_RX |
                                   KER_MSGB_CHAN_TXT_FLAGS_FW_CHECK_NEW);
      c->PeerTxtFlags |= MsgbTxtFlagsParse(FirstArg(line)) & ~uint32_t(KER_MSGB_CHAN_TXT_FLAGS_AUTH_PEER_REQ |
                                                                        KER_MSGB_CHAN_TXT_FLAGS_UNAUTH_INFO_REQ);
      c->GotCapabilities = 1;
      MsgbFwDecide(c);
      FirmwareDecision(c);
      return;
    case 'C':
      if (!c->Init.AuthClient || !c->Init.AuthClient->OnChallenge || !c->Init.AuthClient->OnChallenge(c, FirstArg(line)))
        MsgbAuthClientResponse(c, nullptr);
      return;
    case 'R': {
      int32_t ok = 0;
      if (!MsgbScanInt(FirstArg(line), &ok)) break;
      if (ok == 1) {
        c->AwaitedAnswer = 'A';
        SendLine(c, 'C', 'A');
      } else if (c->PeerTxtFlags & KER_MSGB_CHAN_TXT_FLAGS_UNAUTH_INFO_REQ) {
        c->AwaitedAnswer = 'I';
        // With the enable flag the owner is asked for the text, and CI goes out when its response
        // arrives as a management message. Otherwise CI is sent at once without an argument.
        if (c->Init.Config.CodeCfgFlags & KER_MSGB_CHAN_CODE_CFG_FLAGS_UNAUTH_INFO_ENABLE)
          NotifyOwnerId(c, KER_MESS_ENUM_MSGB_MNG_AUTH_UNAUTH_INFO_GET_IND);
        else
          SendLine(c, 'C', 'I');
      } else {
        c->AwaitedAnswer = 'C';
        SendLine(c, 'C', 'C');
      }
      return;
    }
    case 'I':
      // The owner asked for a close together with its information text. The information has now
      // been acknowledged, so the channel ends with LOGIN_DENIED and does not start another login.
      if (c->TxtRx == KER_MSGB_CORE_E_CHAN_TXT_STATE_PENDING_ERROR) {
        Fail(c, KER_MSGB_CORE_E_ERRORS_LOGIN_DENIED);
        return;
      }
      c->AwaitedAnswer = 'C';
      SendLine(c, 'C', 'C');
      return;
    case 'B':
      MsgbChanSetTxtTx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_IN_BINARY);
      return;
    case 'O':
      c->PeerFwDone = 1;
      FirmwareDecision(c);
      return;
    case 'D':
      Fail(c, c->PendingError);
      return;
    default:
      break;
  }
  Fail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
}

// Accepts "XY" or "XY,..." only: "CB,1" gives kind C and letter B, while "CBX" is refused. Each
// direction has at most one command open: CommandInHand guards the peer's, AwaitedAnswer ours.
void Dispatch(MsgbCoreChan* c, std::string_view line) {
  if (line.size() < 2 || (line.size() > 2 && line[2] != ',')) {
    Fail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
    return;
  }
  char kind = line[0], letter = line[1];
  if (kind == 'C') {
    if (c->CommandInHand) {
      Fail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
      return;
    }
    OnCommand(c, letter, line);
  } else if (kind == 'A') {
    if (!c->AwaitedAnswer || c->AwaitedAnswer != letter) {
      Fail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
      return;
    }
    // Cleared before the handler runs, as the handler may send the next command and set a new
    // letter.
    c->AwaitedAnswer = 0;
    OnAnswer(c, letter, line);
  } else {
    Fail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
  }
}

// The send-side state alone decides how a received line is read. The same bytes may be a hello, an
// ACK, a command or answer, or a line of a firmware transfer.
void OnLine(MsgbCoreChan* c, std::string_view line) {
  switch (c->TxtTx) {
    case KER_MSGB_CORE_E_CHAN_TXT_STATE_WAIT_INIT_STRING:
      OnHello(c, line);
      break;
    case KER_MSGB_CORE_E_CHAN_TXT_STATE_WAIT_INIT_STRING_ACK_OK:
    case KER_MSGB_CORE_E_CHAN_TXT_STATE_WAIT_INIT_STRING_ACK_ERROR:
      OnAck(c, line);
      break;
    case KER_MSGB_CORE_E_CHAN_TXT_STATE_TXT_CMD:
    case KER_MSGB_CORE_E_CHAN_TXT_STATE_PENDING_BINARY:
    case KER_MSGB_CORE_E_CHAN_TXT_STATE_IN_BINARY:
      Dispatch(c, line);
      break;
    case KER_MSGB_CORE_E_CHAN_TXT_STATE_FILE_TX:
      MsgbFwXferLine(c, line);
      break;
    default:
      break;  // ERROR after CD: the line is not read
  }
}

// Runs from whichever comes second, our CONNECT_RESULT being queued or the peer's arriving, and
// therefore once per link. The connect timer gives way to the periodic activity timer, unless the
// channel is configured as not timed or has a period of 0.
void ConnectedNow(MsgbCoreChan* c) {
  c->Connected = 1;
  KerMess* m = MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_CONNECT_IND, 64);
  KerMessAddStr(&m, KER_MSGB_IE_PEER_FW_VERSION, c->Peer.FwVersion.c_str());
  KerMessAddIe(&m, &c->ChanHandle, KER_MSGB_IE_CHAN_HANDLE, sizeof c->ChanHandle);
  NotifyOwner(c, m);
  MsgbTraceTxSetup(c);
  const auto& cfg = c->Init.Config;
  TimerStop(c, KER_MESS_ENUM_MSGB_MNG_CONNECT_TOUT);
  if (!(cfg.DbCfgFlags & KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED) && cfg.PollTout)
    TimerStart(c, KER_MESS_ENUM_MSGB_MNG_ACTIVITY_TOUT, cfg.PollTout, 1);
  if (!c->SearchSent && c->ChanHandle) {
    // Once in the channel's life every local thread declares its types to the channel.
    c->SearchSent = 1;
    uint32_t any = 0;
    KerMess* search = KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_TYPE_SEARCH, 4);
    std::memcpy(KerMessPayload(search), &any, 4);
    search->Len = 4;
    KerMessBroadcastFrom(search, c->ChanThread, nullptr, nullptr);
  }
}

void QueueConnectResult(MsgbCoreChan* c) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_CONNECT_RESULT, 64);
  KER_MSGB_S_CONNECT_RESULT r{};
  r.Result = 0;
  r.RemoteDbCfgFlags = c->Init.Config.DbCfgFlags;
  // The login may have withdrawn trace reception after configuration. The peer is told the present
  // state, not the configured one.
  if (!(c->RunFlags & KER_MSGB_CHAN_UNLOCKED_FLAGS_TRACE_RX_ENABLE))
    r.RemoteDbCfgFlags &= ~uint32_t(KER_MSGB_CHAN_DB_CFG_FLAGS_TRACE_RX_ENABLE);
  r.RemoteCodeCfgFlags = c->Init.Config.CodeCfgFlags;
  KerMessAddIe(&m, &r, KER_MSGB_IE_CONNECT_RESULT, sizeof r);
  if (!c->Init.ThreadTypes.empty())
    KerMessAddIe(&m, c->Init.ThreadTypes.data(), KER_MSGB_IE_THREAD_TYPES,
                 uint32_t(c->Init.ThreadTypes.size() * sizeof(KER_MSGB_S_THREAD_TYPE_PAIR)));
  QueueChan(c, KER_MESS_ENUM_MSGB_CHAN_CONNECT_RESULT, m);
  // 2 stands for a good result, in our field once it is queued and in the peer's once it is
  // received. A refused result from the peer is recorded as 3.
  c->OwnConnectResult = 2;
  if (c->PeerConnectResult == 2) ConnectedNow(c);
}

// CONNECT_RESULT is queued as this side's first frame. Bytes that follow the last text line in the
// same chunk are already frame bytes, so the receiver must expect a 12-byte head before RxText
// returns. The line buffer is given up, and the next link-up allocates it anew.
void EnterBinary(MsgbCoreChan* c) {
  MsgbFwEnd(c);
  MsgbPathChanBinary(c);
  QueueConnectResult(c);
  c->RxState = MSGB_RX_FRAME_HEAD;
  c->RxHave = 0;
  c->RxNeed = 12;
  c->Line.clear();
  c->Line.shrink_to_fit();
  c->LineLen = 0;
}

// Appends text bytes to the line buffer; returns how many were consumed. A complete line is handled.
// Whether the channel still waits for the peer's hello or its ACK: lines of printable text only.
bool InHelloExchange(const MsgbCoreChan* c) {
  return c->TxtTx == KER_MSGB_CORE_E_CHAN_TXT_STATE_WAIT_INIT_STRING ||
         c->TxtTx == KER_MSGB_CORE_E_CHAN_TXT_STATE_WAIT_INIT_STRING_ACK_OK ||
         c->TxtTx == KER_MSGB_CORE_E_CHAN_TXT_STATE_WAIT_INIT_STRING_ACK_ERROR;
}

// Takes text up to and including the next zero byte. If a chunk holds "AB", a zero and 12 more
// bytes, 3 are consumed and MsgbCoreChanRxChunk hands the 12 on in whatever state the line has
// left.
size_t RxText(MsgbCoreChan* c, const uint8_t* data, size_t n) {
  const void* zero = std::memchr(data, 0, n);
  size_t take = zero ? size_t(static_cast<const uint8_t*>(zero) - data) : n;
  // A control byte can start neither the hello nor its ACK: a peer that sends one is no bus peer,
  // and holding its connection until the text phase times out would only serve it.
  if (InHelloExchange(c) &&
      std::any_of(data, data + take, [](uint8_t b) { return b < 0x20 || b == 0x7F; })) {
    Fail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
    return n;
  }
  // The zero counts as part of the line, so at most kMsgbLineMaxLen - 1 characters can precede it.
  // The test comes before the buffer grows, which bounds the memory an unfinished line can take.
  if (c->LineLen + take + (zero ? 1 : 0) > kMsgbLineMaxLen) {
    Fail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
    return n;
  }
  if (c->Line.size() < c->LineLen + take) {
    // Geometric growth in steps of 64 bytes, capped at the longest line.
    size_t want = std::max<size_t>(c->Line.size() * 2, c->LineLen + take);
    // From a 64-byte buffer with 60 bytes used, 10 more give 128 by doubling. 100 more need 160,
    // which is rounded up to 192.
    want = (want + kLineStart - 1) / kLineStart * kLineStart;
    c->Line.resize(std::min<size_t>(want, kMsgbLineMaxLen));
  }
  std::memcpy(c->Line.data() + c->LineLen, data, take);
  c->LineLen += take;
  if (!zero) return n;
  // The line is copied and the length reset before it is handled, because the handler may close
  // the channel, and the reset clears the buffer.
  std::string line(reinterpret_cast<const char*>(c->Line.data()), c->LineLen);
  c->LineLen = 0;
  OnLine(c, line);
  // The text states survive a close, so they prove nothing unless the channel is still running.
  // Both directions must have reached binary, whichever AB came last.
  if (!Ended(c) && c->TxtTx == KER_MSGB_CORE_E_CHAN_TXT_STATE_IN_BINARY &&
      c->TxtRx == KER_MSGB_CORE_E_CHAN_TXT_STATE_IN_BINARY)
    EnterBinary(c);
  return take + 1;
}

void PeerMessage(MsgbCoreChan* c, KerMess* m);

void FrameComplete(MsgbCoreChan* c) {
  KerMess* m = c->RxMess;
  // Ownership moves to this function at once. A failure below resets the channel, which would
  // otherwise release the same message a second time.
  c->RxMess = nullptr;
  // A frame completed here ends the hold of an earlier POLL. If the frame is itself a POLL,
  // PeerMessage sets the flag again.
  MsgbChanLockedFlags(c, 0, KER_MSGB_CHAN_LOCKED_FLAGS_POLL_REC);
  m->Flags &= kPeerFlagsKept;
  m->MsgbObject = c->RxEnvelope;
  if (!c->RxIsTrace && !KerMessCheckIes(m, kIeDepthMax, NoContainers)) {
    KerMessRelease(m);
    Fail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
    return;
  }
  if (c->RxIsTrace) {
    MsgbTraceToOwner(c, m);  // the records as they came
  } else if (m->Group == KER_MESS_GROUP_MSGB_CHAN) {
    PeerMessage(c, m);
  } else if (!c->Connected) {
    KerMessRelease(m);
    Fail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
    return;
  } else if (c->Init.Deliver) {
    c->Init.Deliver(c, m, c->RxEnvelope);
  } else {
    MsgbDeliver(c, m, c->RxEnvelope);
  }
  // Any of the handlers above may have ended the channel. Going back to FRAME_HEAD would undo that
  // state.
  if (Ended(c)) return;
  c->RxState = MSGB_RX_FRAME_HEAD;
  c->RxHave = 0;
  c->RxNeed = 12;
}

void FrameHeadComplete(MsgbCoreChan* c) {
  uint32_t frameLen, envelope;
  std::memcpy(&frameLen, c->Scratch, 4);
  std::memcpy(&envelope, c->Scratch + 4, 4);
  uint8_t traceFlag = c->Scratch[8];
  // One unsigned comparison tests both limits before anything is allocated. The head is 40 bytes
  // (12 + 28): a length of 39 wraps to 4294967295 and is refused, 40 gives an empty body and
  // passes.
  if (frameLen - kMsgbFrameHeadLen > kMsgbFrameMaxLen - kMsgbFrameHeadLen) {
    Fail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
    return;
  }
  uint32_t body = frameLen - kMsgbFrameHeadLen;
  c->RxIsTrace = traceFlag != 0;
  // Trace frames go to the trace reader as a stream unless the owner wants them. In that case they
  // are collected whole, like ordinary messages.
  if (c->RxIsTrace && !(c->Init.Config.CodeCfgFlags & KER_MSGB_CHAN_CODE_CFG_FLAGS_TRACE_RX_TO_OWNER)) {
    MsgbTraceRxBegin(c, body);
    return;
  }
  c->RxMess = KerMessAlloc(body);
  c->RxEnvelope = envelope;
  c->RxState = MSGB_RX_FRAME_REST;
  c->RxHave = 0;
  // What remains is the header tail and the payload: a body of 100 bytes has frame length 140, of
  // which 128 are still to come.
  c->RxNeed = frameLen - 12;
}

// Consumes no more than the current piece needs, so a chunk may end anywhere in a frame. The
// caller comes back with the remaining bytes, and RxHave keeps the place between chunks.
size_t RxFrame(MsgbCoreChan* c, const uint8_t* data, size_t n) {
  size_t take = std::min<size_t>(n, c->RxNeed - c->RxHave);
  if (c->RxState == MSGB_RX_FRAME_HEAD) {
    std::memcpy(c->Scratch + c->RxHave, data, take);
    c->RxHave += uint32_t(take);
    if (c->RxHave == c->RxNeed) FrameHeadComplete(c);
    return take;
  }
  // Header tail (28 bytes) and payload are contiguous in the message block.
  std::memcpy(MsgbHeaderTail(c->RxMess) + c->RxHave, data, take);
  c->RxHave += uint32_t(take);
  if (c->RxHave == c->RxNeed) {
    if (c->RxMess->Len != c->RxNeed - kMsgbHeaderTailLen) {
      // BodyLen must match FrameLen; the payload is read only within the frame.
      Fail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
      return take;
    }
    FrameComplete(c);
  }
  return take;
}

// The functions called from here only borrow m. Each case ends in a break, so that the single
// release at the bottom covers all of them.
void PeerMessage(MsgbCoreChan* c, KerMess* m) {
  switch (m->Id) {
    case KER_MESS_ENUM_MSGB_CHAN_CONNECT_RESULT: {
      auto* r = static_cast<KER_MSGB_S_CONNECT_RESULT*>(KerMessFindIe(m, KER_MSGB_IE_CONNECT_RESULT));
      if (!r || uint32_t(KerIeHeader(r)->Len) < sizeof *r || r->Result != 0) {
        c->PeerConnectResult = 3;
        // Reading stops without MsgbCoreChanClose, whose reset would empty the send queue and drop
        // the CLOSE_ENABLE just put there.
        QueueChan(c, KER_MESS_ENUM_MSGB_CHAN_CLOSE_ENABLE);
        c->RxState = MSGB_RX_STOPPED;
        break;
      }
      c->PeerConnectResult = 2;
      c->PeerDbCfgFlags = r->RemoteDbCfgFlags;
      c->PeerCodeCfgFlags = r->RemoteCodeCfgFlags;
      c->PeerThreadTypes.clear();
      if (void* t = KerMessFindIe(m, KER_MSGB_IE_THREAD_TYPES)) {
        // The count comes from the element's own length and is rounded down: 20 bytes hold two
        // 8-byte pairs, and the rest is ignored.
        uint32_t count = uint32_t(KerIeHeader(t)->Len) / sizeof(KER_MSGB_S_THREAD_TYPE_PAIR);
        auto* pairs = static_cast<KER_MSGB_S_THREAD_TYPE_PAIR*>(t);
        c->PeerThreadTypes.assign(pairs, pairs + count);
      }
      if (c->OwnConnectResult == 2) ConnectedNow(c);
      break;
    }
    case KER_MESS_ENUM_MSGB_CHAN_TRACE_REMOTE_CORES_REQ:
    case KER_MESS_ENUM_MSGB_CHAN_TRACE_REMOTE_CORES_CONF:
      MsgbPathPeerMessage(c, m);
      break;
    case KER_MESS_ENUM_MSGB_CHAN_SHARED_MEM_ALLOC:
    case KER_MESS_ENUM_MSGB_CHAN_SHARED_MEM_FREE:
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_CREATED:
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_DESTROYED:
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_NAME:
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_READY:
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_UNREADY:
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_TYPE_ID_SET:
    case KER_MESS_ENUM_MSGB_CHAN_LOCAL_OBJECT_TYPE_ID_REMOVED:
    case KER_MESS_ENUM_MSGB_CHAN_REMOTE_OBJECT_HANDLE:
      MsgbRemotePeerMessage(c, m);
      break;
    case KER_MESS_ENUM_MSGB_CHAN_POLL:
      MsgbChanLockedFlags(c, KER_MSGB_CHAN_LOCKED_FLAGS_POLL_REC, 0);
      break;
    case KER_MESS_ENUM_MSGB_CHAN_EMPTY_MESS_REQ:
      // The confirmation takes the way through the channel thread's own queue, so it is sent only
      // when that thread gets to it.
      PostSelf(c, KER_MESS_ENUM_MSGB_MNG_EMPTY_MESS_REQ);
      break;
    case KER_MESS_ENUM_MSGB_CHAN_GET_CORE_ACCESS_RIGHTS_REQ: {
      KerMess* a = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_GET_CORE_ACCESS_RIGHTS_CONF, 16);
      KerMessAddIe(&a, &c->GrantedRights, KER_MSGB_IE_CORE_ACCESS_RIGHTS, sizeof c->GrantedRights);
      QueueChan(c, KER_MESS_ENUM_MSGB_CHAN_GET_CORE_ACCESS_RIGHTS_CONF, a);
      break;
    }
    case KER_MESS_ENUM_MSGB_CHAN_GET_CORE_ACCESS_RIGHTS_CONF: {
      KerMess* n = MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_GET_CORE_ACCESS_RIGHTS_CONF, 16);
      // The owner gets its confirmation even if the peer sent no rights; the element is then
      // missing from it.
      if (void* r = KerMessFindIe(m, KER_MSGB_IE_CORE_ACCESS_RIGHTS)) KerMessAddIeCopy(&n, r);
      NotifyOwner(c, n);
      break;
    }
    default:
      break;  // CLOSE_ENABLE, EMPTY_MESS_CONF and ids this channel does not serve
  }
  KerMessRelease(m);
}

// Runs once per PollTout. If nothing counted as sent since the last tick, it asks the peer for a
// sign of life. Any received byte sets SilentTicks back to 0, so the channel ends only after
// kMsgbSilentTicksMax ticks in a row without one. Peers flagged TIMED_PEER_NO_RX_TEST are spared
// this test.
void KeepAliveTick(MsgbCoreChan* c) {
  if (!c->Connected) return;
  if (!(c->RunFlags & KER_MSGB_CHAN_UNLOCKED_FLAGS_ACTIVITY)) QueueChan(c, KER_MESS_ENUM_MSGB_CHAN_EMPTY_MESS_REQ);
  MsgbChanRunFlags(c, 0, KER_MSGB_CHAN_UNLOCKED_FLAGS_ACTIVITY);
  if (c->PeerCodeCfgFlags & KER_MSGB_CHAN_CODE_CFG_FLAGS_TIMED_PEER_NO_RX_TEST) return;
  if (++c->SilentTicks >= kMsgbSilentTicksMax) Fail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
}

void KickSending(MsgbCoreChan* c) {
  // Our sending counts as activity only for a peer that runs its own activity timer or works with
  // polls. For any other peer the flag stays clear, so each tick sends EMPTY_MESS_REQ, and the
  // answer to it keeps SilentTicks down.
  bool peerTimed = !(c->PeerDbCfgFlags & KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED) ||
                   (c->PeerCodeCfgFlags & KER_MSGB_CHAN_CODE_CFG_FLAGS_DATA_POLLED);
  if (peerTimed) MsgbChanRunFlags(c, KER_MSGB_CHAN_UNLOCKED_FLAGS_ACTIVITY, 0);
  if (c->Init.TxKick) c->Init.TxKick(c);
}

// One TX_MESS_QUEUED wake-up outstanding however many messages are queued; it waits behind what
// the channel thread's queue already holds, so that those messages leave together.
void PostTxNotice(MsgbCoreChan* c) {
  {
    MsgbChanLockScope scope(c);
    if (c->TxNoticePending) return;
    c->TxNoticePending = 1;
  }
  PostSelf(c, KER_MESS_ENUM_MSGB_MNG_TX_MESS_QUEUED);
}

}  // namespace

// ---- shared with the channel's other parts ----

void MsgbChanSendLine(MsgbCoreChan* c, char first, char second, std::initializer_list<std::string_view> args) {
  SendLine(c, first, second, args);
}
// Sends bytes exactly as given, with neither a terminating zero nor a frame head. The text group
// is what makes MsgbCoreChanTxBytes leave the head out.
void MsgbChanSendRaw(MsgbCoreChan* c, const void* data, uint32_t len) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGB_TXT, 0, len);
  std::memcpy(KerMessPayload(m), data, len);
  m->Len = len;
  MsgbCoreChanQueue(c, m, 0);
}
void MsgbChanFail(MsgbCoreChan* c, int32_t code) { Fail(c, code); }
void MsgbChanPostFirst(MsgbCoreChan* c, KerMess* m, KER_T_HANDLE dest) {
  m->SrcHandle = c->ChanThread;
  if (c->Init.Post) {
    c->Init.Post(c, m, dest);
    return;
  }
  KerMessSendFirstFrom(m, dest, c->ChanThread);
}
void MsgbChanQueueChan(MsgbCoreChan* c, uint16_t id, KerMess* m) { QueueChan(c, id, m); }
// The check may finish after the channel has ended. Its result is then dropped, as it would queue
// lines and restart the text timer.
void MsgbChanPathResult(MsgbCoreChan* c, int32_t result, int single) {
  if (!Ended(c)) PathResult(c, result, single);
}
void MsgbChanPost(MsgbCoreChan* c, KerMess* m, KER_T_HANDLE dest) { PostTo(c, m, dest); }
void MsgbChanNotifyOwner(MsgbCoreChan* c, KerMess* m) { NotifyOwner(c, m); }
void MsgbChanRestartConnectTimer(MsgbCoreChan* c) {
  TimerStop(c, KER_MESS_ENUM_MSGB_MNG_CONNECT_TOUT);
  TimerStart(c, KER_MESS_ENUM_MSGB_MNG_CONNECT_TOUT, kMsgbConnectTimeoutMs, 0);
}
void MsgbChanCapabilitiesDone(MsgbCoreChan* c) {
  c->CapabilitiesComplete = 1;
  if (c->PeerAuthenticated) StartPathCheck(c);
}
void MsgbChanRequestExit(MsgbCoreChan* c, KER_T_HANDLE handle) {
  if (c->Init.RequestExit)
    c->Init.RequestExit(c, handle);
  else
    KerRequestExit(handle);
}

// ---- operations ----

// A node that wants poll messages sends POLL after each chunk it consumed in the binary phase,
// unless it holds an unanswered POLL of the peer.
struct PollAfterChunk {
  MsgbCoreChan* c;
  // As a destructor this runs on every way out of MsgbCoreChanRxChunk, after the whole chunk has
  // been handled.
  ~PollAfterChunk() {
    if (!(c->Init.Config.CodeCfgFlags & KER_MSGB_CHAN_CODE_CFG_FLAGS_DATA_POLLED)) return;
    // Relies on the order of the MSGB_RX values: the binary states must stay together between
    // FRAME_HEAD and TRACE_REC_BODY.
    if (c->RxState < MSGB_RX_FRAME_HEAD || c->RxState > MSGB_RX_TRACE_REC_BODY) return;
    if (c->LockedFlags & KER_MSGB_CHAN_LOCKED_FLAGS_POLL_REC) return;
    // Allows one outstanding notice. The flag is cleared when the next chunk arrives, not when the
    // POLL is sent.
    if (c->RunFlags & KER_MSGB_CHAN_UNLOCKED_FLAGS_POLL_TO_SEND) return;
    MsgbChanRunFlags(c, KER_MSGB_CHAN_UNLOCKED_FLAGS_POLL_TO_SEND, 0);
    PostSelf(c, KER_MESS_ENUM_MSGB_MNG_POLL);
  }
};

// Sets up state only; timers and notices begin with MsgbCoreChanStart. The trace and firmware
// permissions are copied from the configuration into RunFlags, because a login may withdraw them
// later while the configuration stays as it was.
void MsgbCoreChanCreate(MsgbCoreChan* c, const MsgbCoreChanInit& init) {
  c->Init = init;
  const uint32_t db = init.Config.DbCfgFlags;
  c->RunFlags = 0;
  if (db & KER_MSGB_CHAN_DB_CFG_FLAGS_TRACE_TX_ENABLE) c->RunFlags |= KER_MSGB_CHAN_UNLOCKED_FLAGS_TRACE_TX_ENABLE;
  if (db & KER_MSGB_CHAN_DB_CFG_FLAGS_TRACE_RX_ENABLE) c->RunFlags |= KER_MSGB_CHAN_UNLOCKED_FLAGS_TRACE_RX_ENABLE;
  if (db & KER_MSGB_CHAN_DB_CFG_FLAGS_FW_RX) c->RunFlags |= KER_MSGB_CHAN_UNLOCKED_FLAGS_FW_RX;
  if (db & KER_MSGB_CHAN_DB_CFG_FLAGS_FW_CHECK_NEW) c->RunFlags |= KER_MSGB_CHAN_UNLOCKED_FLAGS_FW_CHECK_NEW;
  MsgbChanSetTxtTx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_IDLE);
  MsgbChanSetTxtRx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_IDLE);
  c->RxState = MSGB_RX_IDLE;
}

void MsgbCoreChanStart(MsgbCoreChan* c, KER_T_HANDLE thread) {
  // Must come first, since the notices sent below carry this handle as their source and channel
  // description.
  c->ChanThread = thread;
  if (thread) KerSchedObjectSetAllSystem(thread);
  TimerStart(c, KER_MESS_ENUM_MSGB_MNG_CONNECT_TOUT, kMsgbConnectTimeoutMs, 0);
  NotifyOwnerId(c, KER_MESS_ENUM_MSGB_MNG_CREATE_IND);
}

// Starts the text phase on a fresh link. Our hello leaves at once, without waiting for the peer's.
// PendingError begins as DATA_STREAM, so a hello refused without a more specific verdict still
// ends with a defined code.
void MsgbCoreChanLinkUp(MsgbCoreChan* c) {
  c->PeerHeadVersion = 0;
  c->PendingError = KER_MSGB_CORE_E_ERRORS_DATA_STREAM;
  MsgbHelloOptions o{OwnTxtFlags(c), c->Init.Identity};
  std::string hello = MsgbHelloBuild(o, MsgbNodeOf(c)->CoreUuid);
  TextTimerStop(c);
  c->RxState = MSGB_RX_TEXT;
  MsgbChanSetTxtTx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_WAIT_INIT_STRING);
  ReleaseRx(c);
  c->Line.assign(kLineStart, 0);
  c->LineLen = 0;
  c->RxBytesSinceLinkUp = 0;
  SendRawLine(c, hello);
  TextTimerStart(c);
}

// Drops what belongs to one link. The channel handle goes first, which keeps other threads out
// before the remote objects, queue and trace state are taken apart. RxState and the timers are
// left to the caller.
void MsgbCoreChanReset(MsgbCoreChan* c) {
  ReleaseChanHandle(c);
  MsgbRemoteClear(c);
  c->OwnConnectResult = c->PeerConnectResult = 0;
  MsgbChanRunFlags(c, 0, KER_MSGB_CHAN_UNLOCKED_FLAGS_CONNECT_RESULT_SEND);
  c->Connected = 0;
  ReleaseRx(c);
  c->Line.clear();
  c->LineLen = 0;
  ReleaseTx(c);
  MsgbTraceTxStop(c);
  c->PeerThreadTypes.clear();
  MsgbPathChanEnd(c);
}

void MsgbCoreChanLinkDown(MsgbCoreChan* c) {
  // A second link-down, or one before any link-up, reports nothing. A channel stopped by an error
  // is not idle, so it still reports the disconnect and can be linked up again afterwards.
  if (c->RxState == MSGB_RX_IDLE) return;
  NotifyOwnerId(c, KER_MESS_ENUM_MSGB_MNG_DISCONNECT_IND);
  MsgbCoreChanReset(c);
  c->RxState = MSGB_RX_IDLE;
}

// Only the first call has an effect, so the first code is the one reported. STOPPED is set before
// OnError, which makes a nested close from that hook return at once. CLOSE_REQ is merely posted,
// so the functions further up the stack can still finish with the channel.
void MsgbCoreChanClose(MsgbCoreChan* c, int32_t code) {
  if (Ended(c)) return;
  MsgbCoreChanReset(c);
  c->RxState = MSGB_RX_STOPPED;
  c->EndCode = code;
  TextTimerStop(c);
  if (c->Init.OnError) c->Init.OnError(c, code);
  KerMess* m = MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_ERROR_IND, 64);
  uint32_t u = uint32_t(code);
  KerMessAddIe(&m, &u, KER_MSGB_IE_ERROR, sizeof u);
  if (code == KER_MSGB_CORE_E_ERRORS_HEAD_VERSION)
    KerMessAddIe(&m, &c->PeerHeadVersion, KER_MSGB_IE_PEER_HEAD_VERSION, sizeof c->PeerHeadVersion);
  if (code == KER_MSGB_CORE_E_ERRORS_FW_VERSION) KerMessAddStr(&m, KER_MSGB_IE_PEER_FW_VERSION, c->Peer.FwVersion.c_str());
  NotifyOwner(c, m);
  PostSelf(c, KER_MESS_ENUM_MSGB_MNG_CLOSE_REQ);
}

void MsgbCoreChanDestroy(MsgbCoreChan* c) {
  if (t_turnChan == c) t_turnChan = c->TurnOuter;  // destroyed inside its own turn, which never ends
  if (c->Init.OnDestroy) c->Init.OnDestroy(c);
  MsgbCoreChanReset(c);
  // From here on the authentication entry points return at once, so calls made by the Destroy
  // hooks below cannot queue lines or start a hold.
  c->RxState = MSGB_RX_UNUSABLE;
  NotifyOwnerId(c, KER_MESS_ENUM_MSGB_MNG_DESTROY_IND);
  if (c->Init.AuthServer && c->Init.AuthServer->Destroy) c->Init.AuthServer->Destroy(c);
  if (c->Init.AuthClient && c->Init.AuthClient->Destroy) c->Init.AuthClient->Destroy(c);
  MsgbChanSetTxtTx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_DELETED);
  MsgbChanSetTxtRx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_DELETED);
  MsgbFwEnd(c);
  MsgbTraceMapFree(c);
  TextTimerStop(c);
  if (c->AuthHold) TimerStop(c, KER_MESS_ENUM_MSGB_MNG_AUTH_INVALID_TOUT);
  TimerStop(c, KER_MESS_ENUM_MSGB_MNG_CONNECT_TOUT);
  TimerStop(c, KER_MESS_ENUM_MSGB_MNG_ACTIVITY_TOUT);
}

// Feeds a chunk through the parsers, which each report how much they used. One chunk may hold the
// end of the text phase, several frames and the start of another, so the state is looked up anew
// for every piece.
void MsgbCoreChanRxChunk(MsgbCoreChan* c, const uint8_t* data, size_t n) {
  c->SilentTicks = 0;
  c->RxBytesSinceLinkUp += n;
  MsgbChanRunFlags(c, 0, KER_MSGB_CHAN_UNLOCKED_FLAGS_POLL_TO_SEND);
  PollAfterChunk poll{c};
  while (n && !Ended(c)) {
    size_t used;
    switch (c->RxState) {
      case MSGB_RX_TEXT:
        used = RxText(c, data, n);
        break;
      case MSGB_RX_FRAME_HEAD:
      case MSGB_RX_FRAME_REST:
        used = RxFrame(c, data, n);
        break;
      case MSGB_RX_TRACE_HEAD:
      case MSGB_RX_TRACE_REC_HEAD:
      case MSGB_RX_TRACE_REC_BODY:
        used = MsgbTraceRxBytes(c, data, n);
        break;
      default:
        return;  // idle or stopped: the bytes are dropped
    }
    data += used;
    n -= used;
  }
}

// Fills the caller's buffer without regard to item limits; TxItem and TxReadPos keep the place
// between calls. A 100-byte payload makes a 140-byte frame: with max 60 the first call yields the
// head, the 28-byte tail and 20 payload bytes, and the next goes on at position 60. Fewer than max
// bytes means that nothing more was ready.
size_t MsgbCoreChanTxBytes(MsgbCoreChan* c, uint8_t* out, size_t max) {
  size_t done = 0;
  while (done < max) {
    if (!c->TxItem) {
      // Trace frames go between queued items once CONNECT_RESULT is out, never inside one.
      if (c->RunFlags & KER_MSGB_CHAN_UNLOCKED_FLAGS_CONNECT_RESULT_SEND) {
        size_t t = MsgbTraceTxBytes(c, out + done, max - done);
        if (t) {
          done += t;
          continue;
        }
      }
      KerMess* m;
      {
        MsgbChanLockScope scope(c);
        if (c->TxQueue.empty()) break;
        m = c->TxQueue.front();
        c->TxQueue.pop_front();
      }
      c->TxItem = m;
      c->TxReadPos = 0;
      if (m->Group == KER_MESS_GROUP_MSGB_TXT) {
        c->TxItemLen = m->Len;
      } else {
        // Trace output is allowed as soon as this frame is taken up. It can still only follow it,
        // since trace bytes are fetched only while no item is in progress.
        if (m->Group == KER_MESS_GROUP_MSGB_CHAN && m->Id == KER_MESS_ENUM_MSGB_CHAN_CONNECT_RESULT)
          MsgbChanRunFlags(c, KER_MSGB_CHAN_UNLOCKED_FLAGS_CONNECT_RESULT_SEND, 0);
        uint32_t frameLen = m->Len + kMsgbFrameHeadLen;
        std::memcpy(c->TxHead, &frameLen, 4);
        std::memcpy(c->TxHead + 4, &m->MsgbObject, 4);
        // The first of these bytes is the trace flag that FrameHeadComplete reads; 0 marks an
        // ordinary message.
        std::memset(c->TxHead + 8, 0, 4);
        c->TxItemLen = frameLen;
      }
      c->TxQueueBytes -= c->TxItemLen;
    }
    KerMess* m = c->TxItem;
    size_t take = std::min<size_t>(max - done, c->TxItemLen - c->TxReadPos);
    if (m->Group == KER_MESS_GROUP_MSGB_TXT) {
      std::memcpy(out + done, KerMessPayload(m) + c->TxReadPos, take);
    } else {
      // Head (12 bytes of our own, then the header tail) and payload, read straight from the block.
      size_t left = take, pos = c->TxReadPos;
      uint8_t* dst = out + done;
      if (pos < 12) {
        size_t k = std::min<size_t>(left, 12 - pos);
        std::memcpy(dst, c->TxHead + pos, k);
        dst += k, pos += k, left -= k;
      }
      if (left) std::memcpy(dst, MsgbHeaderTail(m) + (pos - 12), left);
    }
    c->TxReadPos += uint32_t(take);
    done += take;
    if (c->TxReadPos == c->TxItemLen) {
      KerMessRelease(m);
      c->TxItem = nullptr;
    }
  }
  return done;
}

// Takes over m, which must not be touched once the lock is released, as another thread may already
// be sending it. The size counted here has to equal the TxItemLen that MsgbCoreChanTxBytes
// subtracts: the bare length for text, length plus frame head for the rest.
void MsgbCoreChanQueue(MsgbCoreChan* c, KerMess* m, KER_T_HANDLE envelope) {
  uint32_t size = m->Len;
  if (m->Group != KER_MESS_GROUP_MSGB_TXT) {
    m->MsgbObject = envelope;
    size += kMsgbFrameHeadLen;
  }
  {
    MsgbChanLockScope scope(c);
    c->TxQueue.push_back(m);
    c->TxQueueBytes += size;
  }
  if (t_turnChan == c) {
    c->TxKickDue = 1;  // the turn's end decides
    return;
  }
  PostTxNotice(c);  // outside a turn, or another thread of a LOCKED channel
}

// Turns nest. A repeated turn of the same channel only counts up, while a turn of another channel
// remembers the interrupted one in TurnOuter. Each call needs its MsgbCoreChanTurnEnd on the same
// thread.
void MsgbCoreChanTurnBegin(MsgbCoreChan* c) {
  if (c->TurnDepth++ == 0) {
    c->TurnOuter = t_turnChan;
    t_turnChan = c;
  }
}

void MsgbCoreChanTurnEnd(MsgbCoreChan* c) {
  if (c->TurnDepth > 1) {
    --c->TurnDepth;
    return;
  }
  // More wrapped messages are waiting, so sending is put off to a notice behind them, and the
  // output of all of them leaves together.
  if (c->TxKickDue && c->WrappedWaiting.load(std::memory_order_relaxed) > 0) {
    c->TxKickDue = 0;
    PostTxNotice(c);
  }
  // Still inside the turn while sending, so that what the sending queues is sent by this loop too.
  while (c->TxKickDue) {
    // Cleared before sending: a message queued meanwhile sets it again and brings another round.
    c->TxKickDue = 0;
    KickSending(c);
  }
  c->TurnDepth = 0;
  t_turnChan = c->TurnOuter;
  c->TurnOuter = nullptr;
}

size_t MsgbCoreChanTxPending(const MsgbCoreChan* c) {
  // Trace output has no total known in advance, so the largest value stands for "more to send".
  if (c->TraceTxState || c->TraceTxPos < c->TraceTxBuf.size()) return SIZE_MAX;
  size_t n = c->TxItem ? c->TxItemLen - c->TxReadPos : 0;
  MsgbChanLockScope scope(c);
  if (c->TxQueue.empty()) return n;
  return n + std::max<uint64_t>(c->TxQueueBytes, 1);  // an empty line still has to be taken
}

// Returns nonzero if the message was one of the channel's own. m is only read and still belongs to
// the caller. Ids not listed are offered to the firmware part first, then to the path part.
int MsgbCoreChanMngMessage(MsgbCoreChan* c, KerMess* m) {
  switch (m->Id) {
    case KER_MESS_ENUM_MSGB_MNG_TRACE_RECORD_QUEUED:
      // Cleared before sending, so that a record queued during the send can raise a new notice.
      c->TraceQueuedNotice.store(0);
      KickSending(c);
      return 1;
    case KER_MESS_ENUM_MSGB_MNG_TX_MESS_QUEUED:
      c->TxNoticePending = 0;
      KickSending(c);
      return 1;
    case KER_MESS_ENUM_MSGB_MNG_CONNECT_TOUT:
      // The login limit ends when the peer's CB has been answered, which may be before the channel
      // counts as connected.
      if (!c->Connected && c->TxtRx != KER_MSGB_CORE_E_CHAN_TXT_STATE_IN_BINARY)
        Fail(c, KER_MSGB_CORE_E_ERRORS_LOGIN_TOUT);
      return 1;
    case KER_MESS_ENUM_MSGB_MNG_CONNECT_TXT_TOUT:
      if (c->TextTimerRunning) {
        c->TextTimerRunning = 0;
        // What the channel saw tells a silent peer from lines that never left or never arrived.
        KerLogText(1,
                   "Message-bus channel %s: text phase timed out (text received %d, sent %d; %llu bytes "
                   "received, own lines %s)\n",
                   c->PeerAddress.empty() ? "(peer unknown)" : c->PeerAddress.c_str(), int(c->TxtRx), int(c->TxtTx),
                   static_cast<unsigned long long>(c->RxBytesSinceLinkUp),
                   c->TxItem || !c->TxQueue.empty() ? "still queued" : "sent");
        Fail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
      }
      return 1;
    case KER_MESS_ENUM_MSGB_MNG_ACTIVITY_TOUT:
      KeepAliveTick(c);
      return 1;
    case KER_MESS_ENUM_MSGB_MNG_EMPTY_MESS_REQ:
      if (c->Connected) QueueChan(c, KER_MESS_ENUM_MSGB_CHAN_EMPTY_MESS_CONF);
      return 1;
    case KER_MESS_ENUM_MSGB_MNG_POLL:
      // A POLL is needless when other output is about to leave anyway.
      if (!c->TxNoticePending && !c->TxKickDue) QueueChan(c, KER_MESS_ENUM_MSGB_CHAN_POLL);
      return 1;
    case KER_MESS_ENUM_MSGB_MNG_LAYER_PROPS_REQ: {
      void* props = KerMessFindIe(m, KER_MSGB_IE_LL_PROPS_ENV);
      c->LinkProps.clear();
      if (props) {
        const uint8_t* head = static_cast<const uint8_t*>(props) - 8;
        c->LinkProps.assign(head, head + KerIePadded(uint32_t(KerIeHeader(props)->Len)));
      }
      return 1;
    }
    case KER_MESS_ENUM_MSGB_MNG_GET_CORE_ACCESS_RIGHTS_REQ:
      if (c->Connected) QueueChan(c, KER_MESS_ENUM_MSGB_CHAN_GET_CORE_ACCESS_RIGHTS_REQ);
      return 1;
    case KER_MESS_ENUM_MSGB_MNG_AUTH_INVALID_TOUT:
      c->AuthHold = 0;
      if (c->Init.AuthServer && c->Init.AuthServer->OnInvalidAuthTimeout) c->Init.AuthServer->OnInvalidAuthTimeout(c);
      // The hook above may have ended the channel, hence the second condition. Otherwise the
      // challenge request kept during the hold is served now.
      if (c->AuthHeldChallenge && !Ended(c)) {
        c->AuthHeldChallenge = 0;
        ChallengeRequest(c);
      }
      return 1;
    case KER_MESS_ENUM_MSGB_MNG_AUTH_UNAUTH_INFO_GET_RESP: {
      KerStrSlice text{};
      KerMessFindStr(m, KER_MSGB_IE_UNAUTH_INFO, &text);
      if (KerMessFindIe(m, KER_MSGB_IE_UNAUTH_CLOSE_REQ)) MsgbChanSetTxtRx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_PENDING_ERROR);
      SendLine(c, 'C', 'I', {std::string_view(text.ptr ? text.ptr : "", text.len)});
      return 1;
    }
    case KER_MESS_ENUM_MSGB_MNG_AUTH_IDENTITY_RESP:
      if (c->Init.AuthClient && c->Init.AuthClient->OnIdentityResp) c->Init.AuthClient->OnIdentityResp(c, m);
      return 1;
    case KER_MESS_ENUM_MSGB_MNG_AUTH_PASSWORD_RESP:
      if (c->Init.AuthServer && c->Init.AuthServer->OnPasswordResp) c->Init.AuthServer->OnPasswordResp(c, m);
      return 1;
    case KER_MESS_ENUM_MSGB_MNG_AUTH_REQUIRED_PERMISSIONS_GET_RESP:
      if (c->Init.AuthServer && c->Init.AuthServer->OnRequiredPermissionsGetResp)
        c->Init.AuthServer->OnRequiredPermissionsGetResp(c, m);
      return 1;
    case KER_MESS_ENUM_MSGB_MNG_AUTH_REQUIRED_PERMISSIONS_CHECK_RESP:
      if (c->Init.AuthServer && c->Init.AuthServer->OnRequiredPermissionsCheckResp)
        c->Init.AuthServer->OnRequiredPermissionsCheckResp(c, m);
      return 1;
    case KER_MESS_ENUM_MSGB_MNG_AUTH_DB_SRV_READY:
    case KER_MESS_ENUM_MSGB_MNG_AUTH_DB_CLN_READY:
      // The server side hears of either database becoming ready, the client side only of its own.
      if (c->Init.AuthServer && c->Init.AuthServer->OnDbReady) c->Init.AuthServer->OnDbReady(c, m);
      if (m->Id == KER_MESS_ENUM_MSGB_MNG_AUTH_DB_CLN_READY && c->Init.AuthClient && c->Init.AuthClient->OnDbReady)
        c->Init.AuthClient->OnDbReady(c, m);
      return 1;
    default:
      return MsgbFwMngMessage(c, m) || MsgbPathMngMessage(c, m);
  }
}

// ---- message builders ----

KerMess* MsgbTxtMessAlloc(char first, char second, uint32_t room) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGB_TXT, 0, room + 3);
  uint8_t* p = KerMessPayload(m);
  p[0] = uint8_t(first);
  p[1] = uint8_t(second);
  p[2] = 0;
  m->Len = 3;
  return m;
}

// Overwrites the old terminator with a comma and adds a new one. "CB" has length 3; appending "1"
// needs 3 + 1 + 1 = 5 and gives "CB,1" and zero. The message may move when it grows, so the
// caller's pointer is updated through slot, and arg must not point into the message.
void MsgbTxtAppendArg(KerMess** slot, std::string_view arg) {
  KerMess* m = *slot;
  uint32_t need = m->Len + uint32_t(arg.size()) + 1;
  if (need > m->Capacity) m = *slot = KerMessReserve(m, need);
  uint8_t* p = KerMessPayload(m);
  p[m->Len - 1] = ',';
  std::memcpy(p + m->Len, arg.data(), arg.size());
  m->Len = need;
  p[m->Len - 1] = 0;
}

void MsgbTxtSend(MsgbCoreChan* c, KerMess* m) { MsgbCoreChanQueue(c, m, 0); }

// Every management message begins with the channel description, by which the receiver tells
// channels apart. The room is a starting size including the configured overhead.
KerMess* MsgbMngMessAlloc(MsgbCoreChan* c, uint16_t id, uint32_t room) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGB_MNG, id, room + c->Init.Config.MngMessOverhead + 16);
  KER_MSGB_S_CHAN_DESC d{c->ChanThread};
  KerMessAddIe(&m, &d, KER_MSGB_IE_CHAN_DESC, sizeof d);
  return m;
}

// ---- authentication ----

void MsgbAuthServerChallenge(MsgbCoreChan* c, std::string_view challenge) {
  // The server side may answer long after the request, when the channel has already ended; the
  // challenge is then dropped.
  if (Ended(c)) return;
  c->CommandInHand = 0;
  SendLine(c, 'A', 'C', {challenge});
}

// Ends a CR command. Granted rights can only take away what the configuration allowed: without
// TRACE_VIEW trace sending stops, without TRACE_STORE trace reception, without FW_UPDATE both
// firmware flags. This must happen before the peer's CA is answered, because the letters sent then
// come from these flags.
void MsgbAuthServerResult(MsgbCoreChan* c, int accepted, uint32_t userId, const KER_MSGB_S_CORE_ACCESS_RIGHTS& rights) {
  if (Ended(c)) return;
  c->CommandInHand = 0;
  if (accepted) {
    c->AuthUserId = userId;
    c->GrantedRights = rights;
    SendLine(c, 'A', 'R', {"1"});
    const uint32_t sys = rights.SystemFlags;
    if (!(sys & KER_MSGB_CORE_ACCESS_TRACE_VIEW)) MsgbChanRunFlags(c, 0, KER_MSGB_CHAN_UNLOCKED_FLAGS_TRACE_TX_ENABLE);
    if (!(sys & KER_MSGB_CORE_ACCESS_TRACE_STORE)) MsgbChanRunFlags(c, 0, KER_MSGB_CHAN_UNLOCKED_FLAGS_TRACE_RX_ENABLE);
    if (!(sys & KER_MSGB_CORE_ACCESS_FW_UPDATE))
      MsgbChanRunFlags(c, 0, KER_MSGB_CHAN_UNLOCKED_FLAGS_FW_RX | KER_MSGB_CHAN_UNLOCKED_FLAGS_FW_CHECK_NEW);
    c->PeerAuthenticated = 1;
    MsgbChanSetTxtRx(c, KER_MSGB_CORE_E_CHAN_TXT_STATE_AUTHENTICATED);
    return;
  }
  SendLine(c, 'A', 'R', {"0"});
  // From the third refusal on, each one starts a hold, during which the peer's next challenge
  // request waits for the timer.
  if (++c->AuthRejections >= 3) {
    c->AuthHold = 1;
    TimerStart(c, KER_MESS_ENUM_MSGB_MNG_AUTH_INVALID_TOUT, kMsgbAuthHoldMs, 0);
  }
}

void MsgbAuthClientResponse(MsgbCoreChan* c, const char* response) {
  if (Ended(c)) return;
  c->AwaitedAnswer = 'R';
  // A null response is sent as "E", so the peer still gets a complete CR line that it can refuse,
  // and the login goes on in the usual order.
  SendLine(c, 'C', 'R', {"Auth", "/", response ? std::string_view(response) : std::string_view("E")});
}

// Puts the channel into the same state as a CC that arrives during a hold, so the timer's expiry
// leads to ChallengeRequest. The timer is stopped first, so that ms replaces any time still
// running.
void MsgbAuthServerHold(MsgbCoreChan* c, uint32_t ms) {
  if (Ended(c)) return;
  c->CommandInHand = 'C';
  c->AuthHeldChallenge = 1;
  c->AuthHold = 1;
  TimerStop(c, KER_MESS_ENUM_MSGB_MNG_AUTH_INVALID_TOUT);
  TimerStart(c, KER_MESS_ENUM_MSGB_MNG_AUTH_INVALID_TOUT, ms, 0);
}

void MsgbAuthNotifyOwner(MsgbCoreChan* c, KerMess* m) { NotifyOwner(c, m); }

// Takes the kernel lock only for channels configured as LOCKED. The decision is kept in locked_,
// so that the destructor releases exactly what was taken.
MsgbChanLockScope::MsgbChanLockScope(const MsgbCoreChan* c)
    : locked_(c->Init.Config.CodeCfgFlags & KER_MSGB_CHAN_CODE_CFG_FLAGS_LOCKED) {
  if (locked_) KerLock();
}

MsgbChanLockScope::~MsgbChanLockScope() {
  if (locked_) KerUnlock();
}

// Clearing wins when a bit is in both masks. RunFlags 5 with set 2 and clear 4 becomes 3.
void MsgbChanRunFlags(MsgbCoreChan* c, uint32_t set, uint32_t clear) {
  MsgbChanLockScope scope(c);
  c->RunFlags = (c->RunFlags | set) & ~clear;
}

void MsgbChanLockedFlags(MsgbCoreChan* c, uint32_t set, uint32_t clear) {
  MsgbChanLockScope scope(c);
  c->LockedFlags = (c->LockedFlags | set) & ~clear;
}

void MsgbChanTraceState(uint32_t id, int32_t type, int32_t old, int32_t next) {
  // Setting a state again to the value it already has leaves no trace record.
  if (old == next || !KerTraceIsOn(KER_TRACE_ID_MSGB_CORE_CHAN_STATE)) return;
  const int32_t rec[4] = {int32_t(id), type, old, next};
  KerTraceWriteData(KER_TRACE_ID_MSGB_CORE_CHAN_STATE, rec, sizeof rec);
}

void MsgbChanSetTxtTx(MsgbCoreChan* c, int32_t state) {
  MsgbChanTraceState(c->ChanThread, KER_MSGB_CORE_E_TRACE_TYPE_TXT_TX, c->TxtTx, state);
  c->TxtTx = state;
}

void MsgbChanSetTxtRx(MsgbCoreChan* c, int32_t state) {
  MsgbChanTraceState(c->ChanThread, KER_MSGB_CORE_E_TRACE_TYPE_TXT_RX, c->TxtRx, state);
  c->TxtRx = state;
}

// On success the caller holds a reference and a user count and must give both back with
// MsgbChanDone; until then ReleaseChanHandle waits. Users is raised before Alive is read, which is
// the other half of the order kept there. A missing or finished thread, or a handle of another
// type, gives null with nothing held.
MsgbCoreChan* MsgbChanFromHandle(KerHandleObject* object) {
  if (!object || object->type != KER_HANDLE_TYPE_MSGB_CHANNEL) return nullptr;
  auto* o = reinterpret_cast<MsgbChanHandleObject*>(object);
  KerHandleAddRef(object);
  o->Users.fetch_add(1);
  KerHandleObject* thread = o->Alive.load() ? KerHandleLookupAlive(o->ChanThread) : nullptr;
  bool ok = thread && thread->type == KER_HANDLE_TYPE_SCHED_OBJECT && o->Alive.load() && o->Chan;
  if (thread) KerHandleUnref(thread);
  if (!ok) {
    MsgbChanDone(object);
    return nullptr;
  }
  return o->Chan;
}

void MsgbChanDone(KerHandleObject* object) {
  // The count goes down before the reference, because giving up the last reference may free the
  // object.
  reinterpret_cast<MsgbChanHandleObject*>(object)->Users.fetch_sub(1);
  KerHandleUnref(object);
}

const char* MsgbAppIdentify() {
  static std::string text;
  static std::once_flag once;
  // Built by the first caller while others wait, and not changed afterwards, so the returned
  // pointer stays usable by any thread.
  std::call_once(once, [] {
    text = std::string(kMsgbAppName) + "-" + kMsgbFwVersion;
    if (text.size() > 63) text.resize(63);
  });
  return text.c_str();
}
