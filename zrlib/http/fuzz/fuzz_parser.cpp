// Fuzz target: the streaming parser. The first byte picks the option set and the split step; the
// rest is fed as connection bytes in stretches of that size, with the end of input at the end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zrlib/http/http_builder.h"
#include "zrlib/http/http_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint32_t kOptions[] = {0, 1, 2, 4, 8, 16, 4 | 16, 8 | 4, 2 | 8};
  uint32_t options = kOptions[data[0] % (sizeof kOptions / sizeof kOptions[0])];
  size_t step = 1 + (data[0] >> 4) * 37;
  ++data;
  --size;
  HttpMsgParser p{};
  HttpMsgParserInit(&p, options, -1);
  HttpMsgBuilder b;
  HttpMsgBuilderInit(&b, 0);
  std::vector<uint8_t> piece;
  for (size_t at = 0; at < size || at == 0; at += step) {
    size_t n = size - at < step ? size - at : step;
    piece.assign(data + at, data + at + n);  // each stretch on its own, so reads past it are caught
    HttpMsgParserInput(&p, piece.data(), uint32_t(n));
    KerMess* m;
    while (HttpMsgParserPull(&p, &m, nullptr)) {
      if (!m) continue;
      // Whatever parses can be written back.
      HttpMsgBuilderBegin(&b, StrmDataMessAlloc(HttpMsgSizeHint(m)), 0);
      HttpMsgBuilderCopyMessage(&b, m);
      KerMess* out = HttpMsgBuilderFinish(&b);
      KerMessRelease(out);
      KerMessRelease(m);
    }
    if (size == 0) break;
  }
  KerMess* m;
  if (HttpMsgParserEndOfInput(&p, &m, nullptr) && m) KerMessRelease(m);
  HttpMsgParserClear(&p);
  return 0;
}
