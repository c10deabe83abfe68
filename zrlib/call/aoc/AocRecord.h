// The call record (AOCT_S_RECORD, one AOCT_RECORDS row) and its message form AOC_IE_RECORD: the
// 272-byte fixed part in which each of the eight string references holds the byte offset of its
// text from the start of the field (0: no string), followed by the texts with their zeros, in the
// order Calling.Clip, Calling.Cpn, Called.Clip, Called.Cpn, Called.pUser, Calling.pUser,
// Called.pUserNum, Calling.pUserNum.
//
// A received field is outside input: CcAocRecordRead and CcAocRecordFixup accept it only when it
// holds the fixed part and every offset is 0 or names a text after the fixed part whose zero lies
// inside the field; otherwise they leave it alone and answer false (the caller drops it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/call/cc/CcCallAddress.h"

inline constexpr int32_t AOC_IE_RECORD = 1203;

enum AOC_E_CS_TYPE : int32_t {
  AOC_E_CS_TYPE_NORMAL = 0,
  AOC_E_CS_TYPE_FORWARDED = 1,
  AOC_E_CS_TYPE_TRANSFERED = 2,
  AOC_E_CS_TYPE_MESSAGE = 3
};
enum AOC_E_CALL_LEG_TYPE : int32_t {
  AOC_E_CALL_LEG_TYPE_UNKNOWN = 0,
  AOC_E_CALL_LEG_TYPE_INCOMING = 1,
  AOC_E_CALL_LEG_TYPE_OUTGOING = 2,
  AOC_E_CALL_LEG_TYPE_SERVICE = 3,
  AOC_E_CALL_LEG_TYPE_DISA = 4,
  AOC_E_CALL_LEG_TYPE_CONTACT_CENTER = 5,
  AOC_E_CALL_LEG_TYPE_MOBILITY = 6
};

struct AOC_S_CALL_LEG {
  int32_t Type;
  int32_t Accounted;
  int32_t Port;
  int32_t User;
  CP_S_DB_CALL_ADDRESS Clip;
  CP_S_DB_CALL_ADDRESS Cpn;
  const char* pUser;
  const char* pUserNum;
  int32_t NoNotify;
  int32_t Reserved;
};

struct AOCT_S_RECORD {
  int32_t Reference;
  int32_t DialValid;
  int32_t RecvValid;
  int32_t CallStatus;
  int32_t CallReference;
  int32_t ParentReference1;
  int32_t PR1IsCall;
  int32_t ParentReference2;
  int32_t PR2IsCall;
  int32_t Reserved;
  AOC_S_CALL_LEG Calling;
  AOC_S_CALL_LEG Called;
  int32_t EndOfCall;     // seconds since 1970 (signed 32-bit: the format ends in 2038)
  int16_t AlertingTime;  // seconds; all bits set above 65535
  int16_t CallTime;      // likewise
  int16_t Impulses;
  int16_t OrderNum;
  int32_t PrivateCall;
  int32_t CauseValue;
  int32_t TakenOver;
};

static_assert(sizeof(AOC_S_CALL_LEG) == 104);
static_assert(offsetof(AOC_S_CALL_LEG, Cpn) == 48 && offsetof(AOC_S_CALL_LEG, pUser) == 80);
static_assert(sizeof(AOCT_S_RECORD) == 272);
static_assert(offsetof(AOCT_S_RECORD, Calling) == 40 && offsetof(AOCT_S_RECORD, Called) == 144);
static_assert(offsetof(AOCT_S_RECORD, EndOfCall) == 248 && offsetof(AOCT_S_RECORD, AlertingTime) == 252);
static_assert(offsetof(AOCT_S_RECORD, CallTime) == 254 && offsetof(AOCT_S_RECORD, TakenOver) == 268);

// A duration in the record's 16-bit form: all bits set when longer than 65535 seconds, negative
// durations as 0.
int16_t AocRecordTime16(int64_t seconds);

// Appends AOC_IE_RECORD built from a record in memory (texts cut at 255 characters; a null text
// is not carried, an empty one is). Returns the field, or null when it could not be added.
void* CcAocRecordAppend(KerMess** slot, const AOCT_S_RECORD* record);
// The record of a received field of len bytes, its texts pointing into the field; false (out zeroed)
// when the field is short or an offset is not acceptable.
bool CcAocRecordRead(const void* field, uint32_t len, AOCT_S_RECORD* out);
// The same in place: the offsets become references into the field. false: the field is unchanged.
bool CcAocRecordFixup(void* field, uint32_t len);

// Room for the longest text line: eight texts of 255 characters, the numbers and separators.
inline constexpr size_t kAocRecordTextMax = 8 * 255 + 256;
// The record's one-line text form into buffer (cut to size, always zero-terminated when size > 0):
// "Reference-CallReference:" local end time ":" calling side ":" called side ":" status ":" times,
// impulses, P or N, order number and cause. Returns the length of the last piece written (the
// caller takes the line's length from its zero).
int CcAocRecordText(const AOCT_S_RECORD* record, char* buffer, size_t size);
