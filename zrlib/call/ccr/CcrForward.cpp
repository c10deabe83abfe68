// The forwarding properties as one field: the record followed by its texts, found by offset.
#include <cstring>

#include "zrlib/call/ccr/Ccr.h"

namespace {

// The six addresses in field order, with the destination whose type decides whether its text goes.
struct Slot {
  CP_S_DB_CALL_ADDRESS CC_S_PROP_FORWARD::*Address;
  CC_S_DEST CC_S_PROP_FORWARD::*Dest;  // null: included whenever not empty
};
// Writing and reading both walk this table, and the writer's loops and text array count on exactly
// six entries.
const Slot kSlots[] = {
    {&CC_S_PROP_FORWARD::CFNAAddress, &CC_S_PROP_FORWARD::CFNADest},
    {&CC_S_PROP_FORWARD::CFECAddress, &CC_S_PROP_FORWARD::CFECDest},
    {&CC_S_PROP_FORWARD::CFUAddress, &CC_S_PROP_FORWARD::CFUDest},
    {&CC_S_PROP_FORWARD::CFWAddress, &CC_S_PROP_FORWARD::CFWDest},
    {&CC_S_PROP_FORWARD::RedAddress, nullptr},
    {&CC_S_PROP_FORWARD::FacAddress, nullptr},
};

// The pointer member carries an offset while in the message, so pInfo must be at least eight bytes
// wide.
void SetOffset(CP_S_DB_CALL_ADDRESS* a, uint64_t offset) {
  memset(&a->pInfo, 0, sizeof a->pInfo);
  memcpy(&a->pInfo, &offset, sizeof offset);
}

}  // namespace

// The first pass adds up the size because the field is reserved in one piece; the second fills it.
// Both cut texts at 255 bytes, so "12" and "345" take 3 + 4 bytes after the record.
void CcrPropForwardAppend(KerMess** slot, const CC_S_PROP_FORWARD* f) {
  const char* texts[6] = {};
  size_t total = sizeof *f;
  for (int i = 0; i < 6; ++i) {
    const CP_S_DB_CALL_ADDRESS& a = f->*kSlots[i].Address;
    bool wanted =
        a.pInfo && a.pInfo[0] && (!kSlots[i].Dest || (f->*kSlots[i].Dest).Type == CC_E_DEST_TYPE_ADDRESS);
    if (wanted) {
      texts[i] = a.pInfo;
      total += strnlen(a.pInfo, 255) + 1;
    }
  }
  auto* data = static_cast<uint8_t*>(KerMessAddIe(slot, nullptr, CC_IE_PROP_FORWARD, uint32_t(total)));
  // Offsets go into a copy, leaving the caller's pointers intact.
  CC_S_PROP_FORWARD record = *f;
  size_t at = sizeof record;
  for (int i = 0; i < 6; ++i) {
    CP_S_DB_CALL_ADDRESS& a = record.*kSlots[i].Address;
    if (!texts[i]) {
      // 0 lies inside the record, so the reader takes it as no text.
      SetOffset(&a, 0);
      continue;
    }
    size_t n = strnlen(texts[i], 255);
    memcpy(data + at, texts[i], n);
    data[at + n] = 0;
    SetOffset(&a, at);
    at += n + 1;
  }
  memcpy(data, &record, sizeof record);
}

// The texts are not copied: the pointers in out lead into the field, which must outlive it.
bool CcrPropForwardRead(const void* field, uint32_t len, CC_S_PROP_FORWARD* out) {
  memset(out, 0, sizeof *out);
  if (!field || len < sizeof *out) return false;
  const auto* data = static_cast<const uint8_t*>(field);
  memcpy(out, data, sizeof *out);
  for (const Slot& s : kSlots) {
    CP_S_DB_CALL_ADDRESS& a = out->*s.Address;
    uint64_t offset = 0;
    memcpy(&offset, &a.pInfo, sizeof offset);
    // Cleared before the checks, so a rejected offset leaves null and not a number posing as a
    // pointer.
    a.pInfo = nullptr;
    if (offset < sizeof *out || offset >= len) continue;
    if (!memchr(data + offset, 0, len - offset)) continue;
    a.pInfo = const_cast<char*>(reinterpret_cast<const char*>(data + offset));
  }
  return true;
}
