// Element kinds that modules of higher groups add to zr-media-graph (the web client, the WebSocket
// transport, ...): the tool cannot call them, so each registers its kind from a source file its own
// module adds to the tool's target, before main runs.
//
//   const mediagraph::GraphKind kWs = {"NET_WEB_SOCKET", CDRI_E_TYPE_NET_WEB_SOCKET, false, kUsage,
//                                      true, BuildWsRequest, StartWsThread};
//   const bool kRegistered = mediagraph::GraphKindRegister(&kWs);
//
// A registered kind is served by a thread of its own (no factory on the tool's provider thread):
// start() creates it once the kernel, the resource manager and, when needsSockets, the socket
// provider run; build() fills the open request of each element of the kind.
#pragma once

#include <cstdint>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/media/media/tool/Graph.h"

namespace mediagraph {

struct GraphKind {
  const char* type;  // the CDRI_E_TYPE name used in graphs
  int32_t value;
  bool takesAddress;
  const char* usage;  // configuration keys and what the element does
  bool needsSockets;  // the graph needs the socket provider ("Sock" with "Dns")
  // The element's open request (name and address are added by the tool); false: refused, with a
  // message on standard error.
  bool (*build)(KerMess** slot, const GraphElement& e);
  // Starts the kind's threads; false when they did not start. Called once per run, for kinds the
  // graph uses.
  bool (*start)();
};

// Registers a kind (static storage). Returns true, so it can initialise a constant.
bool GraphKindRegister(const GraphKind* kind);
const std::vector<const GraphKind*>& GraphKinds();
const GraphKind* GraphKindOf(int32_t value);

// A kind whose element is an owner of sessions its provider offers (the web proxy's audio
// sessions): the element takes the first session offered as itself, and its links are made with
// the session once that is open. build() fills the session's open request.
struct GraphSessionKind {
  int32_t value;
  bool (*build)(KerMess** slot, const GraphElement& e);
};
bool GraphSessionKindRegister(const GraphSessionKind* kind);
const GraphSessionKind* GraphSessionKindOf(int32_t value);

}  // namespace mediagraph
