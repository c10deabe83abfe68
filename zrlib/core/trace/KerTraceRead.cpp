// Parsing of trace files.
#include "zrlib/core/trace/KerTraceRead.h"

#include <cstdio>
#include <cstring>

// Loads the whole file into memory, then steps from header to header, each Len giving the start of
// the next record. Records are appended to the vector without clearing it, so those parsed before
// a fault stay. An empty file gives true and no records.
bool KerTraceReadFile(const std::string& path, std::vector<KerTraceReadRec>* records, std::string* error) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  // fread returns 0 at the end and on an error alike; only ferror, asked before fclose, tells them
  // apart.
  bool failed = ferror(f);
  fclose(f);
  if (failed) {
    *error = path + ": read error";
    return false;
  }
  size_t off = 0;
  while (off < bytes.size()) {
    if (bytes.size() - off < sizeof(KerTraceRecHead)) {
      *error = path + ": truncated record header at offset " + std::to_string(off);
      return false;
    }
    KerTraceReadRec rec;
    memcpy(&rec.Head, bytes.data() + off, sizeof rec.Head);
    off += sizeof rec.Head;
    // Compared with the bytes left instead of adding Len to off, so a huge Len cannot wrap the
    // sum.
    if (bytes.size() - off < rec.Head.Len) {
      *error = path + ": record at offset " + std::to_string(off - sizeof rec.Head) + " runs past the end";
      return false;
    }
    rec.Data.assign(bytes.begin() + long(off), bytes.begin() + long(off + rec.Head.Len));
    off += rec.Head.Len;
    records->push_back(std::move(rec));
  }
  return true;
}
