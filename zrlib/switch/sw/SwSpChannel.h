// The SP channel class: what an SP port (the built-in 0x80001 among them) always chooses. Its one
// audio medium is built in (capabilities known, VALID, full transcoding EN|EXPL|ACTIVE), starts both
// streams at creation and never mixes; an allocation, reallocation or check succeeds at once.
#pragma once

#include "zrlib/switch/sw/SwChannel.h"

const SwChannelClass* SwSpChannelClass();
