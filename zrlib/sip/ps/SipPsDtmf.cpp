// The DTMF bodies of received INFO requests: SIP-Net hands the body over as text, and its keys are
// read here with the stack's body readers (kept apart: their header does not mix with SipPs.h's).
#include "zrlib/sip/syntax/SipBody.h"

int32_t SipPsDtmfBodyRead(KerMess** slot, int32_t contentType) {
  const char* reason = nullptr;
  return contentType == SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF_RELAY ? SipBodyParseDtmfRelay(slot, &reason)
                                                                      : SipBodyParseDtmf(slot, &reason);
}
