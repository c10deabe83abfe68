// Scheduler calendar generation.
#include "zrlib/db/DbSchedGen.h"

int DbSchedGenerate(DbItf*) {
  return 0;
}
