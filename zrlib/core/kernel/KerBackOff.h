// A waiter's back-off while another thread finishes a few instructions it has begun.
#pragma once

#include <cstdint>

// Waits for another thread to finish a step of a few instructions it has begun (a sender linking
// the message it has put in place, a lookup letting go of a handle slot, a user letting go of an
// object, a writer half-way through): Wait() spins a moment, then sleeps, 1 µs at first and twice
// as long each time up to 1 ms. Yielding would not do: a real-time thread that yields hands its
// processor only to other real-time threads, so a waiter that had taken the processor of the
// time-sharing thread it waited for kept that thread from running until the system's real-time
// throttling stepped in, most of a second later.
class KerBackOff {
 public:
  void Wait();

 private:
  uint32_t rounds_ = 0;
};
