// Call addresses, the call-back init element and the typed field readers.
#include "zrlib/call/cc/CcCallAddress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zrlib/core/trace/KerTrace.h"

namespace {

// Stops at kCcCallAddressInfoMax, so a text that lacks its zero byte is still measured inside
// Info.
uint32_t InfoLength(const CP_S_CALL_ADDRESS* address) {
  return uint32_t(strnlen(address->Info, kCcCallAddressInfoMax));
}

// Fills kCcCallAddressFixed + n + 1 bytes, and callers must have reserved exactly that many. For
// "0301234", n is 7 and 8 bytes follow the attributes, the last being the zero byte the readers
// insist on.
void WriteAddress(uint8_t* data, const CP_S_CALL_ADDRESS* address, uint32_t n) {
  memcpy(data, &address->Attr, kCcCallAddressFixed);
  memcpy(data + kCcCallAddressFixed, address->Info, n);
  data[kCcCallAddressFixed + n] = 0;
}

// A negative length counts as 0, so the unsigned size checks in the readers reject it instead of
// seeing a huge value.
uint32_t IeLen(const void* ie) {
  int32_t len = KerIeHeader(const_cast<void*>(ie))->Len;
  return len < 0 ? 0 : uint32_t(len);
}

}  // namespace

// The field is added without data and filled in place. The returned pointer lies inside the
// message, so it holds only until a later append moves that message.
void* CcCallAddressAppend(KerMess** slot, const CP_S_CALL_ADDRESS* address, uint16_t ieId) {
  uint32_t n = InfoLength(address);
  auto* data = static_cast<uint8_t*>(KerMessAddIe(slot, nullptr, ieId, kCcCallAddressFixed + n + 1));
  WriteAddress(data, address, n);
  return data;
}

void* CcCallAddressAppendNested(KerMess** slot, void** containerSlot, const CP_S_CALL_ADDRESS* address,
                                uint16_t ieId) {
  uint32_t n = InfoLength(address);
  auto* data = static_cast<uint8_t*>(
      KerMessAddChildIe(slot, containerSlot, nullptr, ieId, kCcCallAddressFixed + n + 1));
  WriteAddress(data, address, n);
  return data;
}

void CcCallAddressAppendDigits(CP_S_CALL_ADDRESS* address, const char* text) {
  uint32_t have = InfoLength(address);
  if (have >= kCcCallAddressInfoMax || !text) return;
  // Only the room left is filled: with 250 characters held and 10 given, 5 are added and the rest
  // are dropped.
  uint32_t add = uint32_t(strnlen(text, kCcCallAddressInfoMax - have));
  memcpy(address->Info + have, text, add);
  address->Info[have + add] = 0;
  address->Info[kCcCallAddressInfoMax] = 0;
}

void CcCallAddressCopy(CP_S_CALL_ADDRESS* destination, const CP_S_CALL_ADDRESS* source) {
  if (destination == source) return;
  destination->Attr = source->Attr;
  uint32_t n = InfoLength(source);
  // Only the used part of the text is copied, so bytes behind the destination's zero byte may be
  // left over from an earlier address.
  memmove(destination->Info, source->Info, n);
  destination->Info[n] = 0;
  destination->Info[kCcCallAddressInfoMax] = 0;
}

// Lays the field out as the fixed part, then the first leg's text, then the second's, each with
// its zero byte. For "12" and "345" the sizes are 3 and 4, so the offsets are kCcCbInitFixed and
// kCcCbInitFixed + 3. A null text takes no room, while an empty one takes one byte and so stays
// distinct from none.
void* CcCbInitAppend(KerMess** slot, const CcCbInit* init) {
  const char* first = init->Pars[0].Address.pInfo;
  const char* second = init->Pars[1].Address.pInfo;
  uint32_t firstSize = first ? uint32_t(strlen(first)) + 1 : 0;
  uint32_t secondSize = second ? uint32_t(strlen(second)) + 1 : 0;
  auto* data =
      static_cast<uint8_t*>(KerMessAddIe(slot, nullptr, CB_IE_INIT, kCcCbInitFixed + firstSize + secondSize));
  memcpy(data, init, kCcCbInitFixed);
  auto* wire = reinterpret_cast<IE_S_CB_INIT*>(data);
  // The copy above brought the in-memory pointers along in these places. They must become 0, which
  // CcIeReadCbInit takes as no text, unless an offset is set below.
  wire->Pars[0].AddressText = 0;
  wire->Pars[1].AddressText = 0;
  if (first) {
    memcpy(data + kCcCbInitFixed, first, firstSize);
    wire->Pars[0].AddressText = kCcCbInitFixed;
  }
  if (second) {
    memcpy(data + kCcCbInitFixed + firstSize, second, secondSize);
    wire->Pars[1].AddressText = kCcCbInitFixed + firstSize;
  }
  return data;
}

// A non-null result may be cast to a record of the given size. It points into m and lives no
// longer than the message does.
const void* CcIeFindRecord(KerMess* m, int32_t ieId, uint32_t size) {
  if (!m) return nullptr;
  void* ie = KerMessFindIe(m, ieId);
  if (!ie || IeLen(ie) < size) return nullptr;
  return ie;
}

const char* CcIeText(const void* ie) {
  if (!ie) return nullptr;
  uint32_t len = IeLen(ie);
  if (len == 0 || !memchr(ie, 0, len)) return nullptr;
  return static_cast<const char*>(ie);
}

int CcIeReadCallAddress(const void* ie, CP_S_CALL_ADDRESS* out) {
  if (!ie) return 0;
  uint32_t len = IeLen(ie);
  // At least one byte must follow the attributes, which also keeps the subtraction in the search
  // below from wrapping. Up to the copy, out is untouched, so a result of 0 leaves it as it was.
  if (len < kCcCallAddressFixed + 1) return 0;
  auto* bytes = static_cast<const uint8_t*>(ie);
  const void* zero = memchr(bytes + kCcCallAddressFixed, 0, len - kCcCallAddressFixed);
  if (!zero) return 0;
  uint32_t n = uint32_t(static_cast<const uint8_t*>(zero) - (bytes + kCcCallAddressFixed));
  if (n > kCcCallAddressInfoMax) n = kCcCallAddressInfoMax;
  memcpy(&out->Attr, bytes, kCcCallAddressFixed);
  memcpy(out->Info, bytes + kCcCallAddressFixed, n);
  out->Info[n] = 0;
  out->Info[kCcCallAddressInfoMax] = 0;
  return 1;
}

int CcMessReadCallAddress(KerMess* m, int32_t ieId, CP_S_CALL_ADDRESS* out) {
  return m ? CcIeReadCallAddress(KerMessFindIe(m, ieId), out) : 0;
}

const IE_S_DEST_INFO* CcMessReadDestInfo(KerMess* m, int32_t ieId) {
  auto* d = static_cast<const IE_S_DEST_INFO*>(CcIeFindRecord(m, ieId, sizeof(IE_S_DEST_INFO)));
  if (!d) return nullptr;
  // The count is checked against the array's own size, so callers can loop up to Count without a
  // further check.
  if (d->Groups.Count < 0 || d->Groups.Count > int32_t(sizeof d->Groups.GroupIds / sizeof(int32_t)))
    return nullptr;
  if (!memchr(d->StationNumber, 0, sizeof d->StationNumber)) return nullptr;
  return d;
}

// Either output may be null when the caller wants just the other. All checks come before the first
// write, so a result of 0 changes neither.
int CcIeReadHoldAddressInfo(const void* ie, IE_S_HOLD_ADDRESS_INFO* head, CP_S_CALL_ADDRESS* addr) {
  if (!ie) return 0;
  uint32_t len = IeLen(ie);
  if (len < kCcHoldAddressInfoFixed + 1) return 0;
  auto* bytes = static_cast<const uint8_t*>(ie);
  const uint8_t* text = bytes + kCcHoldAddressInfoFixed;
  const void* zero = memchr(text, 0, len - kCcHoldAddressInfoFixed);
  if (!zero) return 0;
  if (head) memcpy(head, bytes, kCcHoldAddressInfoFixed);
  if (addr) {
    uint32_t n = uint32_t(static_cast<const uint8_t*>(zero) - text);
    if (n > kCcCallAddressInfoMax) n = kCcCallAddressInfoMax;
    // In the fixed part the address attributes sit behind 4 bytes and the destination information;
    // the text starts only after the whole fixed part.
    memcpy(&addr->Attr, bytes + 4 + sizeof(IE_S_DEST_INFO), kCcCallAddressFixed);
    memcpy(addr->Info, text, n);
    addr->Info[n] = 0;
    addr->Info[kCcCallAddressInfoMax] = 0;
  }
  return 1;
}

// The texts are not copied: pInfo points into the field, so the message must outlive out. The
// fixed part is written before the offsets are checked, so the contents of out count only after a
// result of 1.
int CcIeReadCbInit(const void* ie, CcCbInit* out) {
  if (!ie) return 0;
  uint32_t len = IeLen(ie);
  if (len < kCcCbInitFixed) return 0;
  auto* bytes = static_cast<const uint8_t*>(ie);
  IE_S_CB_INIT wire;
  // Both forms have the same layout, so one copy fills either. The offsets are read from wire
  // because the same bytes in out are replaced by pointers.
  memcpy(&wire, bytes, kCcCbInitFixed);
  memcpy(out, bytes, kCcCbInitFixed);
  for (int leg = 0; leg < 2; leg++) {
    uint64_t at = wire.Pars[leg].AddressText;
    out->Pars[leg].Address.pInfo = nullptr;
    if (at == 0) continue;
    // An offset inside the fixed part is refused as well as one past the end. Once at is below
    // len, it fits 32 bits and the search length below is at least 1.
    if (at < kCcCbInitFixed || at >= len) return 0;
    if (!memchr(bytes + at, 0, len - uint32_t(at))) return 0;
    out->Pars[leg].Address.pInfo = reinterpret_cast<const char*>(bytes + at);
  }
  return 1;
}

void CcTraceError(CC_E_ERROR error, int32_t ieId, const KerMess* m) {
  if (!KerTraceIsOn(KER_TRACE_ID_CC_ERROR)) return;
  // Id goes into the upper 16 bits and Group below it: Id 0x12 with Group 3 gives 0x00120003.
  // Without a message both this value and the handle are 0.
  CC_ERROR_CONTENTS c{error, ieId, m ? (uint32_t(m->Id) << 16) | m->Group : 0u, m ? m->SrcHandle : 0};
  KerTraceWriteData(KER_TRACE_ID_CC_ERROR, &c, sizeof c);
}

KerMess* CcMessCopyTight(const KerMess* m) {
  if (!m) return nullptr;
  // The capacity asked for is the used length, not the source's capacity. The header values are
  // then carried over one by one, as the payload copy does not include them.
  KerMess* c = KerMessNew(m->Group, m->Id, m->Len);
  c->SrcHandle = m->SrcHandle;
  c->Flags = m->Flags;
  c->Reference = m->Reference;
  c->TraceId = m->TraceId;
  c->Len = m->Len;
  memcpy(KerMessPayload(c), KerMessPayload(const_cast<KerMess*>(m)), m->Len);
  return c;
}

// An empty text is held as null, so no memory is spent on it. Info must be null or an owned text
// on entry because the old value is freed; a fresh record therefore has to be zeroed first.
void CcHeldAddressSet(CcHeldAddress* held, const CP_S_CALL_ADDRESS* a) {
  held->Attr = a->Attr;
  size_t n = strnlen(a->Info, sizeof a->Info - 1);
  char* text = nullptr;
  if (n) {
    text = static_cast<char*>(malloc(n + 1));
    memcpy(text, a->Info, n);
    text[n] = 0;
  }
  free(held->Info);
  held->Info = text;
}

// Duplicates the text so that each record owns and frees its own. As in CcHeldAddressSet, the
// target must already be initialised.
void CcHeldAddressCopy(CcHeldAddress* to, const CcHeldAddress* from) {
  if (to == from) return;
  to->Attr = from->Attr;
  char* text = from->Info ? strdup(from->Info) : nullptr;
  free(to->Info);
  to->Info = text;
}

// Returns a full-size copy that is independent of held; a null text comes back as an empty one.
CP_S_CALL_ADDRESS CcHeldAddressGet(const CcHeldAddress* held) {
  CP_S_CALL_ADDRESS a{};
  a.Attr = held->Attr;
  if (held->Info) snprintf(a.Info, sizeof a.Info, "%s", held->Info);
  return a;
}

void CcHeldAddressFree(CcHeldAddress* held) {
  free(held->Info);
  // Clearing the pointer allows a second free, or a later set, on the same record.
  held->Info = nullptr;
}

int CcHeldAddressReadIe(const void* ie, CcHeldAddress* held) {
  CP_S_CALL_ADDRESS a;
  if (!CcIeReadCallAddress(ie, &a)) return 0;
  CcHeldAddressSet(held, &a);
  return 1;
}

int CcHeldAddressRead(KerMess* m, int32_t ieId, CcHeldAddress* held) {
  return m ? CcHeldAddressReadIe(KerMessFindIe(m, ieId), held) : 0;
}

void CcHeldAddressAppend(KerMess** slot, const CcHeldAddress* held, uint16_t ieId) {
  CP_S_CALL_ADDRESS a = CcHeldAddressGet(held);
  CcCallAddressAppend(slot, &a, ieId);
}

// Goes through the full-size form, so the length limit of CcCallAddressAppendDigits applies here
// too. The text is allocated anew, which leaves pointers obtained earlier from CcHeldAddressText
// stale.
void CcHeldAddressAppendDigits(CcHeldAddress* held, const char* digits) {
  CP_S_CALL_ADDRESS a = CcHeldAddressGet(held);
  CcCallAddressAppendDigits(&a, digits);
  CcHeldAddressSet(held, &a);
}
