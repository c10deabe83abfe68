// Reading trace files back: a file is a plain sequence of serialized records (16-byte header, then
// Len data bytes). Used by the trace-file reader tool and by tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "zrlib/core/trace/KerTrace.h"

struct KerTraceReadRec {
  KerTraceRecHead Head;
  std::vector<uint8_t> Data;
};

// Parses a whole file into records. False with a message when the file cannot be read or does not
// end exactly at a record boundary (the records before the fault are kept).
bool KerTraceReadFile(const std::string& path, std::vector<KerTraceReadRec>* records, std::string* error);
