// The node's published identity and the host's folder lookup.
#include "zrlib/core/kernel/KerNode.h"

#include <atomic>

namespace {

// Holds the node's identity and the folder lookup in separate atomics, so threads read and publish
// them without a lock; for the UUID only the pointer is kept.
std::atomic<const KER_T_UUID*> g_nodeUuid{nullptr};
std::atomic<int32_t> g_nodeDbId{0};
std::atomic<KerProcessPathFn> g_pathLookup{nullptr};

}  // namespace

const KER_T_UUID* KerNodeUuid() {
  return g_nodeUuid.load();
}

void KerNodePublishUuid(const KER_T_UUID* uuid) {
  g_nodeUuid.store(uuid);
}

int32_t KerNodeDbId() {
  return g_nodeDbId.load();
}

void KerNodeSetDbId(int32_t id) {
  g_nodeDbId.store(id);
}

size_t KerProcessPath(int kind, char* buffer, size_t size, int create) {
  KerProcessPathFn lookup = g_pathLookup.load();
  if (lookup) return lookup(kind, buffer, size, create);
  // With size 0 the buffer is not touched.
  if (size) buffer[0] = 0;
  return 0;
}

void KerProcessPathInstall(KerProcessPathFn lookup) {
  g_pathLookup.store(lookup);
}
