// SipNetKeepAliveObj: a user's keep-alive on a link as scheduled object
// ("SIP-Net-KeepAlive.<link handle>") of the SIP-Net thread, over SipNetKeepAlive's logic.
//
// The link makes one per user that asks (LINK_KEEP_ALIVE_REQ) and passes it the requests; the
// object's OPTIONS sessions are the port's own (SipNetPortSessionCreateReq), its reports go out as
// from the link. LINK_KEEP_ALIVE_DESTROY ends it (once a session being made has answered).
#pragma once

#include "zrlib/sip/net/SipNetKeepAlive.h"
#include "zrlib/sip/net/SipNetLink.h"

// 0 when no object could be made. Called on the SIP-Net thread.
KER_T_HANDLE SipNetKeepAliveObjCreate(SipNetNetPort* port, KER_T_HANDLE link, SIP_STACK_S_USER_ID user,
                                      const NET_S_TCPUDP_ADDR& peer, int32_t transport);
