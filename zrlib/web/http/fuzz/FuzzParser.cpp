// Fuzz target: the streaming parser. The first byte picks the option set and the split step, the
// second whether the stretches are fed as bytes or as stream data messages of one to three
// segments (the path that hands input messages out without a copy); the rest is fed as connection
// bytes in stretches of that size, with the end of input at the end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zrlib/web/http/HttpBuilder.h"
#include "zrlib/web/http/HttpParser.h"

namespace {

// Whatever parses can be written back.
void WriteBack(HttpMsgBuilder* b, KerMess* m) {
  if (!m) return;
  if (m->Group == KER_MESS_GROUP_CDRI3_XFER) {
    StrmDataMessLen(m);  // body data: walk its segments
  } else {
    HttpMsgBuilderBegin(b, StrmDataMessAlloc(HttpMsgSizeHint(m)), 0);
    HttpMsgBuilderCopyMessage(b, m);
    KerMessRelease(HttpMsgBuilderFinish(b));
  }
  KerMessRelease(m);
}

KerMess* DataMessage(const uint8_t* bytes, size_t n, size_t segments) {
  StrmDataReader r;
  StrmDataReaderInit(&r, StrmDataMessAlloc(uint32_t(n) + 64 * uint32_t(segments)));
  size_t from = 0;
  for (size_t s = 0; s < segments; ++s) {
    size_t k = s + 1 == segments ? n - from : (n - from) / (segments - s);
    if (k) memcpy(StrmDataSegBytes(StrmDataReaderSegAppend(&r, uint32_t(k))), bytes + from, k);
    from += k;
  }
  return StrmDataReaderDetach(&r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t kOptions[] = {0, 1, 2, 4, 8, 16, 4 | 16, 8 | 4, 2 | 8};
  uint32_t options = kOptions[data[0] % (sizeof kOptions / sizeof kOptions[0])];
  size_t step = 1 + (data[0] >> 4) * 37;
  bool messages = data[1] & 1;
  size_t segments = 1 + (data[1] >> 1) % 3;
  data += 2;
  size -= 2;
  HttpMsgParser p{};
  HttpMsgParserInit(&p, options, -1);
  HttpMsgBuilder b;
  HttpMsgBuilderInit(&b, 0);
  std::vector<uint8_t> piece;
  for (size_t at = 0; at < size || at == 0; at += step) {
    size_t n = size - at < step ? size - at : step;
    KerMess* m;
    if (messages) {
      HttpMsgParserAppend(&p, DataMessage(data + at, n, segments));
      while (HttpMsgParserPullData(&p, &m, nullptr)) WriteBack(&b, m);
      HttpMsgParserTakeConsumed(&p);
      if (options & HTTP_PARSER_OPT_KEEP_RAW) HttpMsgParserDropRaw(&p);
    } else {
      piece.assign(data + at, data + at + n);  // each stretch on its own, so reads past it are caught
      HttpMsgParserInput(&p, piece.data(), uint32_t(n));
      while (HttpMsgParserPull(&p, &m, nullptr)) WriteBack(&b, m);
    }
    if (size == 0) break;
  }
  KerMess* m;
  if (HttpMsgParserEndOfInput(&p, &m, nullptr) && m) KerMessRelease(m);
  HttpMsgParserClear(&p);
  return 0;
}
