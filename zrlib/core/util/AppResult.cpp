// Application results (APP_S_RESULT): the order used where results are compared or sorted.
#include "zrlib/core/util/KerUtil.h"

int32_t AppResultCompare(int32_t typeA, int32_t idA, int32_t typeB, int32_t idB) {
  // Differences in 64 bits: the QOV type and errno-sized ids must not wrap.
  int64_t d = typeA != typeB ? int64_t(typeA) - typeB : int64_t(idA) - idB;
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}
