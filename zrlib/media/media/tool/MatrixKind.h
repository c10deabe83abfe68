// The AV matrix (MEDIA_AV_MATRIX) in zr-media-graph: its request from the configuration keys and
// its control statements.
#pragma once

#include <functional>
#include <string>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/media/media/tool/Graph.h"

namespace mediagraph {

// Builds the matrix's request into slot; false for other kinds.
bool BuildMatrixRequest(KerMess** slot, const GraphElement& element, int32_t type);

// Sends one control statement to the matrix: "OP A B [priority=N]" (OP one of ATTACH ... DISCONNECT_CNF,
// A and B element names or 0) or "FORMAT A [rate=N] [channels=N] [sample=S16]". handleOf gives an
// element's handle (0 when unknown). false with a reason for a statement it cannot read.
bool SendMatrixControl(StrmClient* matrix, const GraphControl& control,
                       const std::function<KER_T_HANDLE(const std::string&)>& handleOf, std::string* error);

extern const char* const kMatrixUsage;

}  // namespace mediagraph
