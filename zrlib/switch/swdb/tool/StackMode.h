// zr-sw-probe's --stack mode (StackMode.cpp).
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbItf.h"

// Registers the port stack's two modules and the probe's job module; from ModulesRegister.
void StackModeRegister(DbItf* itf);
// Brings port addr from login to a started port logged in to the CP double, then through a changed
// configuration, printing what happens; 0 when it reached READY (7/2) both times with two CP logins,
// one logout and one MS login.
int StackModeRun(KER_T_HANDLE itf, int32_t addr);
