// Rate meter and sample ring.
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "zrlib/core/filering/KerFileRing.h"

// Monotonic time does not jump when the wall clock is set, so two readings can be subtracted to
// give an elapsed time.
int64_t KerClockMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The ring gets one slot per period: a window of 10000 ms and a period of 20 ms give 500 slots. A
// period of 0 is taken as 1, which also avoids a division by zero, and a window shorter than the
// period still gets one slot.
void KerRateMeterInit(KerRateMeter* meter, uint32_t windowMs, uint32_t periodMs) {
  uint32_t period = periodMs ? periodMs : 1;
  uint32_t slots = windowMs < period ? 1 : windowMs / period;
  uint32_t bytes = slots * static_cast<uint32_t>(sizeof(int32_t));
  // A buffer that is large enough is kept, so RingBytes may exceed the part in use; RingEnd marks
  // the active length.
  if (!meter->RingStart || meter->RingBytes < bytes) {
    free(meter->RingStart);
    meter->RingStart = static_cast<int32_t*>(malloc(bytes));
    if (!meter->RingStart) abort();
    meter->RingBytes = bytes;
  }
  meter->WindowMs = windowMs;
  meter->PeriodMs = periodMs;
  meter->RingEnd = meter->RingStart + slots;
  KerRateMeterReset(meter);
}

void KerRateMeterReset(KerRateMeter* meter) {
  meter->Count = 0;
  meter->Sum = 0;
  meter->Write = meter->Read = meter->RingStart;
  meter->LastChangeMs = KerClockMs();
}

void KerRateMeterFill(KerRateMeter* meter, int32_t value) {
  if (!meter->RingStart) return;
  for (int32_t* p = meter->RingStart; p < meter->RingEnd; ++p) *p = value;
  meter->Count = static_cast<int32_t>(meter->RingEnd - meter->RingStart);
  // The widening comes before the multiplication, so a large value times the slot count cannot
  // overflow 32 bits.
  meter->Sum = static_cast<int64_t>(meter->Count) * value;
  meter->Write = meter->Read = meter->RingStart;
  meter->LastChangeMs = KerClockMs();
}

void KerRateMeterAdd(KerRateMeter* meter, int32_t value) {
  if (!meter->RingStart) return;
  // Write and Read meet both when the ring is empty and when it is full, so Count tells the two
  // apart. When full, the oldest value must leave Sum before the same slot is overwritten.
  if (meter->Count == meter->RingEnd - meter->RingStart) {
    meter->Sum -= *meter->Read;
    if (++meter->Read == meter->RingEnd) meter->Read = meter->RingStart;
    --meter->Count;
  }
  *meter->Write = value;
  if (++meter->Write == meter->RingEnd) meter->Write = meter->RingStart;
  ++meter->Count;
  meter->Sum += value;
  meter->LastChangeMs = KerClockMs();
}

int32_t KerRateMeterAverage(const KerRateMeter* meter) {
  // Integer division drops the fraction: a Sum of 502 over 500 samples gives 1.
  return meter->Count ? static_cast<int32_t>(meter->Sum / meter->Count) : 0;
}

void KerRateMeterFree(KerRateMeter* meter) {
  free(meter->RingStart);
  // Clearing RingStart turns later Add and Fill calls into no-ops and lets Init allocate afresh.
  memset(meter, 0, sizeof *meter);
}

void KerSampleRingInit(KerSampleRing* ring, int32_t capacity, uint32_t* memory) {
  ring->OwnsMemory = memory == nullptr;
  if (!memory) {
    memory =
        static_cast<uint32_t*>(calloc(static_cast<size_t>(capacity > 0 ? capacity : 1), sizeof(uint32_t)));
    if (!memory) abort();
  } else {
    memset(memory, 0, sizeof(uint32_t) * static_cast<size_t>(capacity));
  }
  ring->Maximum = 0;
  // Starting at the largest 32-bit value lets the first sample become the minimum.
  ring->Minimum = 0xFFFFFFFF;
  ring->Count = 0;
  ring->Sum = 0;
  ring->Capacity = capacity;
  ring->Start = ring->Write = memory;
  ring->End = memory + capacity;
}

void KerSampleRingAdd(KerSampleRing* ring, uint32_t value) {
  if (ring->Capacity <= 0) return;
  if (value > ring->Maximum) ring->Maximum = value;
  if (value < ring->Minimum) ring->Minimum = value;
  // Once the ring is full, Write points at the oldest sample, so its value has to be subtracted
  // before the store below replaces it.
  if (ring->Count == ring->Capacity)
    ring->Sum -= *ring->Write;  // the oldest sample leaves
  else
    ++ring->Count;
  *ring->Write = value;
  ring->Sum += value;
  if (++ring->Write == ring->End) ring->Write = ring->Start;
}

void KerSampleRingFree(KerSampleRing* ring) {
  if (ring->OwnsMemory) free(ring->Start);
  ring->Start = ring->End = ring->Write = nullptr;
  ring->OwnsMemory = 0;
}
