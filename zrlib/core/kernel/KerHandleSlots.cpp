// KerHandleSlots: the slot store behind the handle table (see KerContainers.h).
#include "zrlib/core/kernel/KerContainers.h"

#include <cstdlib>

// Hands out integer handles for stored pointers and resolves them back, with the slot index in a
// handle's low bits and a new number at each reuse, so a stale handle fails to match until the
// numbers wrap. Take, Grow and Release share a first-in, first-out free list under tableLock.
// Lookup skips that lock and pins the slot through UseCount until Unref; Release returns 0 while
// pins remain and must then be repeated.
void KerHandleSlotsInit(KerHandleSlots* s, uint32_t maxSlots, uint32_t growStep) {
  uint32_t cap = 2;
  while (cap < maxSlots && cap < (1u << 30)) cap <<= 1;
  s->slots = nullptr;
  s->freeHead = s->freeTail = 0;
  s->SlotCount.store(0);
  s->GrowStep = growStep;
  s->MaxSlots = cap;
  s->Mask = cap - 1;
}

int KerHandleSlotsGrow(KerHandleSlots* s, uint32_t n) {
  std::lock_guard guard(s->tableLock);
  uint32_t count = s->SlotCount.load();
  if (count >= s->MaxSlots || n == 0) return 0;
  if (!s->slots) {
    // The whole capacity is reserved at once; untouched pages cost nothing, and slots never move.
    s->slots = static_cast<KerHandleSlot*>(calloc(s->MaxSlots, sizeof(KerHandleSlot)));
    if (!s->slots) return 0;
    s->slots[0].Handle.store(-1);  // slot 0 is never handed out
    count = 1;
  }
  // The second test catches a wrapped 32-bit sum. In a new table of 16, n = 16 stops at 16 and
  // yields slots 1 to 15.
  uint32_t end = count + n > s->MaxSlots || count + n < count ? s->MaxSlots : count + n;
  for (uint32_t i = count; i < end; ++i) {
    KerHandleSlot* slot = &s->slots[i];
    // A negative number marks the slot free and holds its next handle, negated.
    slot->Handle.store(-int32_t(i));
    slot->UseCount.store(0);
    slot->value = nullptr;
    slot->nextFree = i + 1 < end ? i + 1 : 0;
  }
  if (end > count) {
    if (s->freeTail)
      s->slots[s->freeTail].nextFree = count;
    else
      s->freeHead = count;
    s->freeTail = end - 1;
  }
  s->SlotCount.store(end);
  return 1;
}

KerHandleSlot* KerHandleSlotsGet(KerHandleSlots* s, int32_t handle) {
  uint32_t idx = uint32_t(handle) & s->Mask;
  if (idx >= s->SlotCount.load()) return nullptr;
  return &s->slots[idx];
}

void* KerHandleSlotsLookup(KerHandleSlots* s, int32_t handle) {
  if (handle == 0) return nullptr;
  KerHandleSlot* slot = KerHandleSlotsGet(s, handle);
  if (!slot) return nullptr;
  // Pin first, compare second: Release retires the handle before it reads UseCount, so either this
  // comparison fails or Release sees the pin.
  slot->UseCount.fetch_add(1, std::memory_order_seq_cst);
  if (slot->Handle.load(std::memory_order_seq_cst) != handle) {
    slot->UseCount.fetch_sub(1, std::memory_order_seq_cst);
    return nullptr;
  }
  return slot->value;
}

void KerHandleSlotsUnref(KerHandleSlots* s, int32_t handle) {
  if (KerHandleSlot* slot = KerHandleSlotsGet(s, handle))
    slot->UseCount.fetch_sub(1, std::memory_order_seq_cst);
}

int32_t KerHandleSlotsTake(KerHandleSlots* s, void* value) {
  for (;;) {
    {
      std::lock_guard guard(s->tableLock);
      if (uint32_t idx = s->freeHead) {
        KerHandleSlot* slot = &s->slots[idx];
        s->freeHead = slot->nextFree;
        if (!s->freeHead) s->freeTail = 0;
        int32_t handle = -slot->Handle.load();
        // The value must be in place before the handle is published, because Lookup reads it
        // without the lock.
        slot->value = value;
        slot->Handle.store(handle);
        return handle;
      }
    }
    if (!s->GrowStep && s->SlotCount.load() != 0) return 0;
    if (!KerHandleSlotsGrow(s, s->GrowStep ? s->GrowStep : 64)) return 0;
  }
}

int KerHandleSlotsRelease(KerHandleSlots* s, int32_t handle) {
  KerHandleSlot* slot = KerHandleSlotsGet(s, handle);
  if (!slot) return 1;
  uint32_t idx = uint32_t(handle) & s->Mask;
  // With 16 slots, handle 3 is followed by 19 and then 35, all at index 3; past INT32_MAX the
  // numbers restart at the index.
  int64_t next = int64_t(handle) + s->MaxSlots;
  if (next > INT32_MAX) next = idx;
  // Retire the handle first so that no new lookup succeeds, then wait for those in progress.
  if (slot->Handle.load(std::memory_order_seq_cst) == handle)
    slot->Handle.store(-int32_t(next), std::memory_order_seq_cst);
  // On a repeated call the handle no longer matches, so its number is not advanced twice.
  if (slot->UseCount.load(std::memory_order_seq_cst) != 0) return 0;
  std::lock_guard guard(s->tableLock);
  slot->value = nullptr;
  slot->nextFree = 0;
  if (s->freeTail)
    s->slots[s->freeTail].nextFree = idx;
  else
    s->freeHead = idx;
  s->freeTail = idx;
  return 1;
}

void KerHandleSlotsFree(KerHandleSlots* s) {
  free(s->slots);
  s->slots = nullptr;
  s->SlotCount.store(0);
  s->freeHead = s->freeTail = 0;
}
