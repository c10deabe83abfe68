// zr-sw-probe's --cycles mode (CycleMode.cpp).
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"

// On the running switch thread sw, in each of rounds rounds: cycles times a pair of channels on the
// built-in SP port allocated, connected, disconnected and freed, one step after the other; then
// cycles times a bare ping-pong of eight messages (four requests, each answered) between two kernel
// threads of the probe's own. Prints each round's rates and at the end their medians and ratio; 0
// when every step was answered without a cause or result.
int CycleModeRun(KER_T_HANDLE sw, int32_t cycles, int32_t rounds);
