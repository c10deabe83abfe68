// The call-leg properties call processing applies to one leg, taken from resolved call properties.
#include <cstring>

#include "zrlib/call/ccr/Ccr.h"

namespace {

// The flags are not plain booleans: any value other than CC_E_FLAG_YES counts as off.
bool Yes(int32_t flag) {
  return flag == CC_E_FLAG_YES;
}

}  // namespace

void CcrCallLegPropsFromCall(const CC_S_PROP_CALL* p, IE_S_CALL_LEG_PROPERTIES* out) {
  // Clears the whole structure first, so members not set below go out as zero.
  memset(out, 0, sizeof *out);
  IE_S_PROGRESS_INFO& pi = out->ProgressInfo;
  const CC_S_PORT_FLAGS_TONES& t = p->PortFlagsTones;
  // Collects the separate settings into one bit mask; each one that is on adds its own bit.
  pi.Flags = (Yes(t.RESET_ALERT) ? CP_E_PROGRESS_INFO_FLAGS_RESET_ALERT : 0) |
             (Yes(t.RESET_CONNECT) ? CP_E_PROGRESS_INFO_FLAGS_RESET_CONNECT : 0) |
             (Yes(t.RESET_DISCONNECT) ? CP_E_PROGRESS_INFO_FLAGS_RESET_DISCONNECT : 0) |
             (Yes(t.REQUEST_DIAL) ? CP_E_PROGRESS_INFO_FLAGS_REQUEST_DIAL : 0) |
             (Yes(t.REQUEST_ALERT) ? CP_E_PROGRESS_INFO_FLAGS_REQUEST_ALERT : 0) |
             (Yes(t.REQUEST_CONGESTION) ? CP_E_PROGRESS_INFO_FLAGS_REQUEST_CONGESTION : 0);
  pi.Generate[CP_E_GENERATE_POSITIONS_DIAL] = p->PortGenerateDial;
  pi.Generate[CP_E_GENERATE_POSITIONS_ALERT] = p->PortGenerateAlert;
  pi.Generate[CP_E_GENERATE_POSITIONS_CONGESTION] = p->PortGenerateCongestion;
  // The tone is narrowed to 16 bits; -1 keeps its value.
  pi.DialTone = int16_t(p->DialTone);
  // The size is that of the target, so the source array must be at least as large. The same holds
  // for the congestion tones.
  memcpy(pi.AlertTones, p->AlertTones, sizeof pi.AlertTones);
  memcpy(pi.CongestionTones, p->CongestionTones, sizeof pi.CongestionTones);
  pi.LanguageId = p->LanguageId;
  pi.PCBeforeAlerting = p->PCBeforeAlerting;
  pi.PCWhenAlerting = p->PCWhenAlerting;
  const CC_S_PORT_FLAGS_OVERLAP& o = p->PortFlagsOverlap;
  // Sending is 1, receiving 2 and dialing 4, so sending together with dialing gives 5.
  out->OverlapFlags =
      (Yes(o.SENDING_ENABLED) ? 1 : 0) | (Yes(o.RECEIVING_ENABLED) ? 2 : 0) | (Yes(o.DIALING) ? 4 : 0);
  out->NoAnswerTOut = p->NoAnswerTimeout;
  out->HoldInfo = {Yes(p->Flags.HOLD) ? 1 : 0, p->HoldTone, p->HoldLevel};
  out->CtPermitted = Yes(p->Flags.ICT_PERMITTED) ? 1 : 0;
  out->TransReturnTimeout = p->TransReturnTimeout;
  out->MonitorInfo = {p->MonType, p->MonTone, Yes(p->Flags.MON_NOT_READY_DISC) ? 1 : 0, p->MonUserEnabled};
  out->Identify = Yes(p->Flags.IDENTIFY) ? 1 : 0;
  out->ClirEnabled = Yes(p->Flags.CLIR_ENABLED) ? 1 : 0;
  out->ACParam = p->ACParam;
}
