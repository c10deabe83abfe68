#include "zrlib/switch/sdp/tests/SwSdpFixture.h"
