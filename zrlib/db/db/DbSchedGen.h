// Scheduler calendar generation: expands each scheduler of DB_ITF_SCHEDULERS whose GenerateId is not
// 0 into DB_ITF_SCHEDULER_CALENDAR entries (local wall-clock start and length) by its repeat pattern,
// end, times of day (absolute or relative to opening hours), holidays and exception days. The work is
// cut into runs of at most about 5000 entries; the state between runs is kept in
// DB_ITF_SCHEDULERS_GEN, so a run resumes where the last one stopped.
//
// Calls: the client API (from a worker of the connector's module), the kernel clock.
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbItf.h"

// Generates for one pending scheduler; 1 when one was handled (call again), 0 when none is pending.
int DbSchedGenerate(DbItf* itf);
