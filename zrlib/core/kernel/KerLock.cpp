// The kernel lock: one process-wide recursive lock for short kernel-wide updates (see KerContainers.h).
#include "zrlib/core/kernel/KerContainers.h"

#include <mutex>

static std::recursive_mutex& KernelMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}
void KerLock() {
  KernelMutex().lock();
}
void KerUnlock() {
  KernelMutex().unlock();
}
