// Builds and queues one storage request record on a client's storage stream, shared by the service
// tests and the stream benchmark: a 72-byte record whose word 0 is (2 << 24) | op, with each image
// (path at 24, op data at 40 or 56) a {size incl. NUL, offset} pair pointing past the record.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/bus/strm/StrmEndpoint.h"

inline void FsQueueRequest(StrmEndpoint* ep, uint32_t op, const std::vector<std::pair<uint32_t, std::string>>& images) {
  const uint32_t recLen = 72;
  uint32_t total = recLen;
  for (auto& [at, s] : images) total += (uint32_t(s.size()) + 1 + 7) & ~7u;
  CDRI_S_DATA_SEG* seg;
  KerMess* m = StrmDataPathNewDataMess(&ep->Path, &seg, total, 0);
  uint8_t* rec = StrmDataSegBytes(seg);
  memset(rec, 0, total);
  uint32_t word = (2u << 24) | op;
  memcpy(rec, &word, 4);
  uint32_t pos = recLen;
  for (auto& [at, s] : images) {
    uint32_t size = uint32_t(s.size()) + 1;
    uint64_t offset = sizeof(CDRI_S_DATA_SEG) + pos;
    memcpy(rec + at, &size, 4);
    memcpy(rec + at + 8, &offset, 8);
    memcpy(rec + pos, s.data(), s.size());
    pos += (size + 7) & ~7u;
  }
  StrmEndpointQueueOp(ep, m);
}
