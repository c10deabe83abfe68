// SipNetAccOptObj: an account's OPTIONS keep-alive (SipNetAccOpt.h) as scheduled object
// "SIP-Net-Acc-Opt" of the SIP-Net thread, made and closed by its account object.
//
// Its sessions are the port's own (SipNetPortSessionCreateReq), its reports go to the port's SIP
// Stack DB client as DB_ACCOUNT_OPT_STATE of the account. The link it watches answers its
// attachment, forwards its report request to the account's keep-alive object on that link and says
// when it goes (SIP_NET_PRIVATE_LINK_FAILED from the link, sent as the keep-alive object ends).
// The keep-alive starts on the object's first turn, so that nothing answers it before it exists.
#pragma once

#include <string>

#include "zrlib/sip/net/SipNetAcc.h"
#include "zrlib/sip/net/SipNetLink.h"

// 0 when no object could be made. Called on the SIP-Net thread.
KER_T_HANDLE SipNetAccOptObjCreate(SipNetNetPort* port, int32_t accountId, const std::string& userName,
                                   int32_t secureMode, const SipNetSrvAddr& proxy,
                                   SIP_STACK_S_KEEP_ALIVE keepAlive);
// The account resets or goes: the object ends (once a session being made has answered).
void SipNetAccOptObjClose(KER_T_HANDLE obj);
