// SipNetTrans: the parts of a SIP transaction (RFC 3261 section 17) that every transaction object
// shares: its key, the port's key index and the plan of the timers A to K.
//
// Keys: {Type UAC/UAS, CSeq method, branch after "z9hG4bK", top Via host (UAS)}. Two keys are equal
// when branch and method are; for UAS keys ACK counts as INVITE, so an ACK for a non-2xx response
// finds its INVITE transaction. A method outside the vocabulary is keyed by its text (the request
// then gets 405 from its transaction instead of being dropped before anyone could answer it).
//
// Timers: one period per slot; on a reliable link (TCP, TLS) only B, F, H, UAS_RESP and CANCEL run,
// the others are skipped; on UDP J is skipped for a server transaction that sent a challenge.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zrlib/sip/net/SipNetTypes.h"
#include "zrlib/sip/syntax/SipSyntaxTypes.h"

inline constexpr char SIP_BRANCH_COOKIE[] = "z9hG4bK";

struct SipNetTransKey {
  int32_t Type = SIP_STACK_NETITF_E_TRANS_ID_TYPE_UAC;
  int32_t Method = -1;     // SIP_E_MSG_METHOD of the CSeq
  std::string MethodText;  // the CSeq method's own text when Method is -1
  std::string Branch;      // after the cookie
  std::string Host;        // top Via host, UAS only
};

// SIP_E_MSG_PARSER_RESULT: OK, INVALID_MSG, INVALID_METHOD, TRANS_ID_NO_VIA, RESP_TOO_MUCH_VIAS,
// TRANS_ID_BRANCH_ID_MISSING, TRANS_ID_BRANCH_ID_INVALID, TRANS_ID_CSEQ_MISSING, TRANS_ID_CSEQ_INVALID.
int32_t SipNetTransKeyFromMessage(SipNetTransKey* out, KerMess* m, int32_t type);
bool SipNetTransKeyEqual(const SipNetTransKey& a, const SipNetTransKey& b);
uint32_t SipNetTransKeyHash(const SipNetTransKey& k);  // h = 5381, h = h * 33 + byte over the branch
// The packed form (SIP_STACK_NETITF_S_TRANS_ID_PACKED followed by branch and host, each zero-ended).
std::vector<uint8_t> SipNetTransKeyPack(const SipNetTransKey& k, uint32_t hDlg);
int SipNetTransKeyUnpack(SipNetTransKey* out, uint32_t* hDlg, const void* data, uint32_t len);

// The port's key index: 256 buckets each for UAC and UAS keys, one mutex.
struct SipNetTransIndex {
  struct Entry {
    SipNetTransKey Key;
    uint32_t Trans;
    uint32_t Dlg;
  };
  std::mutex Mu;  // guards Buckets
  std::vector<Entry> Buckets[2][256];
};
void SipNetTransIndexAdd(SipNetTransIndex* x, const SipNetTransKey& k, uint32_t trans, uint32_t dlg);
void SipNetTransIndexRemove(SipNetTransIndex* x, const SipNetTransKey& k, uint32_t trans);
// 1 and the handles when a transaction with an equal key is entered.
int SipNetTransIndexFind(SipNetTransIndex* x, const SipNetTransKey& k, uint32_t* trans, uint32_t* dlg);

// One timer slot of a transaction: the type that runs in it (-1 none) and its period.
struct SipNetTransTimerSlot {
  int32_t Timer = -1;  // SIP_STACK_NETITF_E_TIMER
  uint32_t PeriodMs = 0;
};
struct SipNetTransTimes {
  uint32_t T1, T2, T4;  // ms
};
// Slot 0: A, C, D, E, G, I, J, K, UAS_RESP; slot 1: B, F, H; slot 2: CANCEL.
int SipNetTransTimerSlotOf(int32_t timer);
// The message type that a timer's expiry sends (TRANS_TIMER_A ...).
uint16_t SipNetTransTimerMessId(int32_t timer);
// Plans a start of the timer in its slot: 1 and the slot's new type and period, or 0 when the
// transaction's link skips it (the slot is then left as it was).
int SipNetTransTimerPlan(SipNetTransTimerSlot* slot, int32_t timer, int flag, bool reliable,
                         bool uasChallenged, const SipNetTransTimes& t);
