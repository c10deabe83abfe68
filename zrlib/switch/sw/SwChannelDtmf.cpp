#include "zrlib/switch/sw/SwChannelDtmf.h"

#include <cstring>
#include <vector>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/media/pbx/MediaPbxApMess.h"
#include "zrlib/sip/portstack/PsStack.h"
#include "zrlib/switch/sw/SwTypes.h"

namespace {

const SwMftDtmfSink* gMftSink = nullptr;

KER_T_HANDLE Self(SwContext* c) {
  return c->OwnHandle;
}

void SendThroughStack(SwChannel* ch, const SW_S_STACK_DTMF_SYMBOL* symbol) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_REQ, 64);
  KerMessAddIe(&m, symbol, SW_IE_STACK_DTMF_SYMBOL, sizeof *symbol);
  CP_CR cr = ch->Cr;
  KerMessAddIe(&m, &cr, CP_IE_CR, sizeof cr);
  KerMessSendFrom(m, ch->Owner, Self(ch->Context));
}

void SendThroughGenerator(SwChannelMedia* audio, const SW_S_STACK_DTMF_SYMBOL* symbol, uint32_t mode) {
  if (!audio->Dn.DtmfGenerator) return;
  KER_T_HANDLE element = audio->Dn.DtmfGenerator(&audio->Dn, symbol, mode);
  if (!element) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, 32);
  const CDRI3_S_MEDIA_PBX_AP_DTMF_GEN_CMD cmd{symbol->Symbol, symbol->Duration};
  KerMessAddIe(&m, &cmd, CDRI3_IE_MEDIA_PBX_AP_DTMF_GEN_CMD, sizeof cmd);
  KerMessSendFrom(m, element, Self(audio->Channel->Context));
}

void Log(SwChannel* ch, const SW_S_STACK_DTMF_SYMBOL* symbol) {
  if (ch->EventCount >= SW_MEDIA_SESSION_EVENTS_MAX) return;
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  SW_S_MEDIA_SESSION_EVENT_INFO& e = ch->Events[ch->EventCount++];
  e.Mode = MEDIA_B_PBX_DTMF_MODE_DET_STACK;
  // The kernel clock can be set back under a running call; a leg never starts in the future.
  e.Shift = now > ch->Created ? uint32_t((now - ch->Created) / 10000) : 0;
  e.Event[0] = symbol->Symbol;
  e.Event[1] = 0;
}

void Relay(SwChannel* ch, const SW_S_STACK_DTMF_SYMBOL* symbol) {
  SwChannelMedia* audio = ch->Media[SW_MEDIA_AUDIO];
  if (!audio) return;
  // A channel the digit reaches may go or change the list while it sends: walk a copy of the far
  // channels' ids and look each up again.
  std::vector<int32_t> targets;
  for (SwConEnd* end : audio->Up.Cons)
    if ((end->Con->Flags & SW2_CHANNEL_CON_FLAG_CONNECT) && end->Con->Dn.Stream)
      targets.push_back(end->Con->Dn.Stream->Channel->Id);
  for (int32_t id : targets) {
    SwChannel* far = SwChannelFind(ch->Context, id);
    if (!far) continue;
    switch (far->Type) {
      case SW_E_CHANNEL_TYPE_BASIC:
      case SW_E_CHANNEL_TYPE_DIGITAL:
      case SW_E_CHANNEL_TYPE_RTP_TRANSCODER:
      case SW_E_CHANNEL_TYPE_SDP:
        SwChannelSendDtmf(far, symbol);
        break;
      case SW_E_CHANNEL_TYPE_MFT:
        if (gMftSink && gMftSink->WantsDetector(far)) gMftSink->StackSymbol(far, symbol);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void SwChannelSetMftDtmfSink(const SwMftDtmfSink* sink) {
  gMftSink = sink;
}

uint32_t SwChannelDtmfMode(SwChannel* ch) {
  SwChannelMedia* audio = ch->Media[SW_MEDIA_AUDIO];
  return audio ? uint32_t(audio->DtmfMode) : SW_DTMF_MODE_NONE_MEDIUM;
}

void SwChannelSendDtmf(SwChannel* ch, const SW_S_STACK_DTMF_SYMBOL* symbol) {
  const uint32_t mode = SwChannelDtmfMode(ch);
  if (mode & MEDIA_B_PBX_DTMF_MODE_GEN_STACK) {
    SendThroughStack(ch, symbol);
    return;
  }
  SwChannelMedia* audio = ch->Media[SW_MEDIA_AUDIO];
  if (audio && (mode & (MEDIA_B_PBX_DTMF_MODE_GEN_INBAND | MEDIA_B_PBX_DTMF_MODE_GEN_EVENT)))
    SendThroughGenerator(audio, symbol, mode);
}

void SwChannelOnDtmfSymbol(SwChannel* ch, KerMess* m) {
  const void* ie = PsMsgIe(m, SW_IE_STACK_DTMF_SYMBOL, sizeof(SW_S_STACK_DTMF_SYMBOL));
  if (!ie) return;
  SW_S_STACK_DTMF_SYMBOL symbol;
  memcpy(&symbol, ie, sizeof symbol);
  Log(ch, &symbol);
  Relay(ch, &symbol);
}

int SwChannelDtmfElementReport(SwContext*, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_CDRI3_PVD_CTRL || m->Id != KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ)
    return 0;
  const auto* cmd = static_cast<const CDRI3_S_MEDIA_PBX_AP_MFT_CMD*>(
      PsMsgIe(m, CDRI3_IE_MEDIA_PBX_AP_MFT_CMD, sizeof(CDRI3_S_MEDIA_PBX_AP_MFT_CMD)));
  // The digits a channel sends play on a generator the element keeps for the thread: each one it
  // has played (or could not start) is confirmed to the thread, which has nothing to move on.
  return cmd && cmd->Mode == CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR &&
         cmd->Cmd == CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF;
}
