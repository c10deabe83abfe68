// The registration of the revocation manager's downloads (see X509Http.h).
#include "zrlib/sec/x509/X509Http.h"

#include <atomic>

namespace {

std::atomic<const X509HttpOps*> g_ops{nullptr};

}  // namespace

void X509HttpRegister(const X509HttpOps* ops) {
  g_ops.store(ops, std::memory_order_release);
}

const X509HttpOps* X509HttpRegistered() {
  return g_ops.load(std::memory_order_acquire);
}
