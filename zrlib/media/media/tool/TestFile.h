// The TEST_FILE element of zr-media-graph: a file on disk served the way a file element serves its
// stream, for elements that frame files (WAVE). A reader (read=FILE) announces the file's size and
// id (-1) in its activation (FS_IE_FILE_PROPS) and sends the bytes its peer demands with pointer
// requests, or the file in sequence when its peer demands nothing; a read at the end of the file
// asks for an empty confirmation. A writer (write=FILE) writes every DATA message where its
// CDRI3_IE_POINTER puts it (from the start, the current position or the end) and the next one
// behind it.
#pragma once

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/media/media/tool/Graph.h"

namespace mediagraph {

StrmPvdTrans* TestFileOpen(StrmResource* resource, KerMess** request, uint32_t* resultId);

}  // namespace mediagraph
