// Stand-ins for the peers the CC thread needs before it is ready: the supplementary-services thread
// "SS" (service type 36), the short-message thread "MS" (39), the charging thread "AOC" (40) and the
// charging DB module "AOC" (group 63). QovPro runs only the SS stand-in now (the short-message and
// charging threads and the charging module are the real ones); tests keep them all as fixtures. Each answers only what a call needs to go through call control:
//   SS  CCR_ROUTE_REQ (a service destination) -> CCR_ROUTE_CONF {CCR_IE_ADR, destination DISABLED 0}
//   MS  takes everything and answers nothing
//   AOC AOC_TID_CREATED_IND -> AOC_TID_CREATED_RESP {CP_IE_TID, AOC_IE_CALL_REF 1, 2, 3 ...}
//   DB  AOC_CREDIT_INFO_REQ -> AOC_CREDIT_INFO_CONF {IE_REFERENCE, CP_IE_TID, one AOC_IE_CREDIT_ANS
//       {Id, 2147483647} per AOC_IE_CREDIT_DST, then one {-1, 2147483647} per AOC_IE_CREDIT_SRC}:
//       no credit object limits anyone.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"

struct DbModDesc;
struct KerThreadDesc;

void CcStubSsThreadDescFill(KerThreadDesc* desc);
void CcStubMsThreadDescFill(KerThreadDesc* desc);
void CcStubAocThreadDescFill(KerThreadDesc* desc);
const DbModDesc* CcStubAocDbModuleDesc();
// The answer of the DB stub to one AOC_CREDIT_INFO_REQ (a new message; the caller sends it).
KerMess* CcStubAocCreditInfo(KerMess* request);
