// The life of one message in the short-message thread: submission, call reference, check, routing,
// one child per destination, store, port delivery with next destinations, repeats and credit
// checks, service delivery, charging, the final result and cancel. Each step runs for one kernel
// message on one connection in one state; a message that reaches a connection in a state that does
// not expect it changes nothing.
#pragma once

#include "zrlib/call/ms/MsThread.h"

// Messages deeper than this are not split into their stations' deliveries again.
constexpr int32_t kMsMaxDepth = 32;
// The repeat timeout of a connection without message properties (ms).
constexpr int32_t kMsDefaultRepeatMs = 60000;

// An int32 field of the message; false when the message or the field is missing or the field is
// shorter than four bytes.
bool MsReadInt(KerMess* m, int32_t id, int32_t* out);

// A submitted message; parent and resubmit for a station's resubmission by the store step.
void MsSetupInd(MsCtx* ctx, KerMess* m, MsCon* parent, bool resubmit);
void MsCrAllocResp(MsCon* con, KerMess* m);
void MsOnCheckAnswer(MsCon* con, KerMess* m);
void MsOnCc(MsCon* con, KerMess* m);
void MsOnStoreAnswer(MsCon* con, KerMess* m);
void MsOnCreditAnswer(MsCon* con, KerMess* m);
// Any other MS-group message for a connection (port answers, repeat timer, cancel).
void MsConMessage(MsCon* con, KerMess* m);
void MsConCancel(MsCon* con);
