// Element kinds registered by higher groups: see GraphKinds.h.
#include "zrlib/media/media/tool/GraphKinds.h"

namespace mediagraph {

namespace {

// Filled by static initialisers before main, read only afterwards.
std::vector<const GraphKind*>& List() {
  static std::vector<const GraphKind*> list;
  return list;
}

std::vector<const GraphSessionKind*>& Sessions() {
  static std::vector<const GraphSessionKind*> list;
  return list;
}

}  // namespace

bool GraphSessionKindRegister(const GraphSessionKind* kind) {
  Sessions().push_back(kind);
  return true;
}

const GraphSessionKind* GraphSessionKindOf(int32_t value) {
  for (const GraphSessionKind* k : Sessions())
    if (k->value == value) return k;
  return nullptr;
}

bool GraphKindRegister(const GraphKind* kind) {
  List().push_back(kind);
  return true;
}

const std::vector<const GraphKind*>& GraphKinds() {
  return List();
}

const GraphKind* GraphKindOf(int32_t value) {
  for (const GraphKind* k : List())
    if (k->value == value) return k;
  return nullptr;
}

}  // namespace mediagraph
