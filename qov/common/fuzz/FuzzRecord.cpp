// Fuzz target: QovRecordFindItem and QovRecordAddItem on messages of any content (nested record
// containers with lengths that may lie), as devices may send them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qov/common/QovMessHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int32_t id = data[0] % 8;
  uint32_t addSize = data[1];
  data += 2;
  size -= 2;
  if (size > 32000) return 0;
  KerMess* m = KerMessAlloc(uint32_t(size));
  if (size) memcpy(KerMessPayload(m), data, size);
  m->Len = uint32_t(size);
  QovRecordFindItem(m, id);
  QovRecordFindItem(m, DRUMLT_IE_QOV_RECORD);
  void* container = nullptr;
  uint32_t before = m->Len;
  if (void* d = QovRecordAddItem(&m, &container, id, addSize)) {
    // What was added or found is inside the message, and the message only grew.
    uint8_t* p = KerMessPayload(m);
    if (static_cast<uint8_t*>(d) < p || static_cast<uint8_t*>(d) > p + m->Len) abort();
    if (m->Len < before) abort();
    if (QovRecordFindItem(m, id) == nullptr) abort();
  } else if (m->Len != before && m->Len != before + 8) {
    abort();  // at most the empty container was appended
  }
  KerMessRelease(m);
  return 0;
}
