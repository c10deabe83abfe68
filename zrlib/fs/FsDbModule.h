// The FS DB module: the storage service's partner inside the "DBItf" thread (module Id 32, name
// "FS", serving group FS). This entry holds its descriptor, context, start and end, and the
// dispatch of its messages; it confirms the "Fs" thread's subscription. The storage configuration
// tables and the stored-file records that the other FS messages work on are still to come: those
// messages are ignored until then.
#pragma once

#include "zrlib/db/DbItf.h"

const DbModDesc* FsDbModuleDesc();
