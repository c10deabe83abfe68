// Call addresses in memory (CP_S_CALL_ADDRESS) and on the wire (IE_S_CALL_ADDRESS), the helpers that
// fill, copy and append them, the builder of the call-back init element CB_IE_INIT, and the typed
// readers every call thread uses on received fields.
//
// Contract: appends grow the message in the slot (by the need plus 256 bytes, as every field append
// does) and update the slot; the returned pointer is the new field's data. Readers never trust a
// field's length: a field shorter than its record, a text without its zero byte inside the field or
// a count beyond the record's room reads as absent (result 0 or null).
//
//   CP_S_CALL_ADDRESS a{};
//   CcCallAddressAppendDigits(&a, "0301234");
//   CcCallAddressAppend(&m, &a, CP_IE_CALLED_ADDRESS);
//   ...
//   CP_S_CALL_ADDRESS got;
//   if (CcMessReadCallAddress(m, CP_IE_CALLED_ADDRESS, &got)) ...
#pragma once

#include <cstdint>

#include "zrlib/call/cc/CcTypes.h"

// In-memory address inside larger records: the attributes and a text pointer (or none).
struct CP_S_DB_CALL_ADDRESS {
  CP_CALL_ADDRESS_ATTR Attr;
  const char* pInfo;
};

// In-memory form of IE_S_CB_LEG_INIT / IE_S_CB_INIT: each leg's address names its text by pointer.
struct CcCbLegInit {
  int32_t Flags;
  int32_t InitTimeout;
  int32_t StationFrom;
  CC_S_DEST Dest;
  int32_t Pad0;
  CP_S_DB_CALL_ADDRESS Address;
  int32_t Tone;
  int32_t MaxAlertingTime;
  int32_t MaxQueueTime;
  int32_t TagValid;
  IE_S_CP_TAG Tag;
  int32_t RelatedCRValid;
  uint32_t RelatedCR;
};
struct CcCbInit {
  CcCbLegInit Pars[2];
  int32_t Flags;
  int32_t SecondStart;
  int32_t RepeatTimeOut;
  int32_t MaxTime;
  int32_t TransferType;
  int32_t TransferId;
  int32_t TransferFlags;
  int32_t Pad;
};
static_assert(sizeof(CcCbLegInit) == sizeof(IE_S_CB_LEG_INIT));
static_assert(offsetof(CcCbLegInit, Address) == offsetof(IE_S_CB_LEG_INIT, AddressAttr));
static_assert(offsetof(CcCbLegInit, Address.pInfo) == offsetof(IE_S_CB_LEG_INIT, AddressText));
static_assert(sizeof(CcCbInit) == sizeof(IE_S_CB_INIT));

constexpr uint32_t kCcCbInitFixed = sizeof(IE_S_CB_INIT);

// ---- building ----
void* CcCallAddressAppend(KerMess** slot, const CP_S_CALL_ADDRESS* address, uint16_t ieId);
// The same as the last child of the open container *containerSlot (the message's last top-level
// field); the container grows with it and *containerSlot follows the message when it moves.
void* CcCallAddressAppendNested(KerMess** slot, void** containerSlot, const CP_S_CALL_ADDRESS* address,
                                uint16_t ieId);
// Appends text to Info while Info holds at most 254 characters, keeping at most 255.
void CcCallAddressAppendDigits(CP_S_CALL_ADDRESS* address, const char* text);
void CcCallAddressCopy(CP_S_CALL_ADDRESS* destination, const CP_S_CALL_ADDRESS* source);
void* CcCbInitAppend(KerMess** slot, const CcCbInit* init);

// ---- typed readers ----
// The first top-level field of the id when it holds at least size bytes, else null.
const void* CcIeFindRecord(KerMess* m, int32_t ieId, uint32_t size);
// The field's data as text when a zero byte lies inside its length, else null.
const char* CcIeText(const void* ie);
// A wire call address (at least attributes and a zero byte, the zero inside the field) into out,
// the text cut at 255 characters. 1 when read.
int CcIeReadCallAddress(const void* ie, CP_S_CALL_ADDRESS* out);
int CcMessReadCallAddress(KerMess* m, int32_t ieId, CP_S_CALL_ADDRESS* out);
// Destination information with a group count within its room; null when absent or unsound.
const IE_S_DEST_INFO* CcMessReadDestInfo(KerMess* m, int32_t ieId);
// Hold information: the fixed part into head (Addr's text not included) and its address into addr.
int CcIeReadHoldAddressInfo(const void* ie, IE_S_HOLD_ADDRESS_INFO* head, CP_S_CALL_ADDRESS* addr);
// Reads a CB_IE_INIT back: the fixed part, and the two leg texts as pointers into the field (or
// null); 0 when a text offset points outside the field or its text has no zero byte.
int CcIeReadCbInit(const void* ie, CcCbInit* out);

// ---- held addresses ----
// A call address held at its text's length. A call's routing steps and legs keep theirs for as
// long as the call lives; inline, at 276 bytes each, they were the larger part of those records.
struct CcHeldAddress {
  CP_CALL_ADDRESS_ATTR Attr;
  char* Info;  // owned; null for no text
};
void CcHeldAddressSet(CcHeldAddress* held, const CP_S_CALL_ADDRESS* a);
void CcHeldAddressCopy(CcHeldAddress* to, const CcHeldAddress* from);
CP_S_CALL_ADDRESS CcHeldAddressGet(const CcHeldAddress* held);
void CcHeldAddressFree(CcHeldAddress* held);
inline const char* CcHeldAddressText(const CcHeldAddress* held) {
  return held->Info ? held->Info : "";
}
// The message's address into held; 1 when read (held stays as it was otherwise).
int CcHeldAddressRead(KerMess* m, int32_t ieId, CcHeldAddress* held);
int CcHeldAddressReadIe(const void* ie, CcHeldAddress* held);
void CcHeldAddressAppend(KerMess** slot, const CcHeldAddress* held, uint16_t ieId);
void CcHeldAddressAppendDigits(CcHeldAddress* held, const char* digits);

// ---- kept messages ----
// A copy of m sized to its fields, for messages a call keeps while it is held (the sender's
// capacity, 1 or 2 KB for a setup, a check-in request or a destination list, would stay with each
// call); null for null.
KerMess* CcMessCopyTight(const KerMess* m);

// ---- the CC_ERROR trace ----
void CcTraceError(CC_E_ERROR error, int32_t ieId, const KerMess* m);
