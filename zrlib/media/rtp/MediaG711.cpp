/*
 * Converts between 16-bit PCM and G.711 codes. The four bulk functions only index kTables, whose
 * constructor fills them by running the one-sample functions over the whole index range. A change
 * to those functions therefore changes the bulk results too, and the index shifts must match on
 * both sides.
 */
#include "zrlib/media/rtp/MediaG711.h"

namespace {

// 8 means the value lies above all eight segment ends; the encoders then use the largest code.
int32_t Segment(int32_t value, const int32_t* ends) {
  for (int32_t i = 0; i < 8; ++i)
    if (value <= ends[i]) return i;
  return 8;
}

struct Tables {
  uint8_t Ulaw[16384];
  uint8_t Alaw[4096];
  int16_t UlawLinear[256];
  int16_t AlawLinear[256];
  Tables() {
    // The low two bits are left out because the u-law function shifts them away. Index 8192
    // becomes 0x8000, so the upper half of the table holds the negative samples.
    for (int32_t i = 0; i < 16384; ++i) Ulaw[i] = MediaG711UlawFromLinear(int16_t(uint16_t(i << 2)));
    for (int32_t i = 0; i < 4096; ++i) Alaw[i] = MediaG711AlawFromLinear(int16_t(uint16_t(i << 4)));
    for (int32_t i = 0; i < 256; ++i) {
      UlawLinear[i] = MediaG711UlawToLinear(uint8_t(i));
      AlawLinear[i] = MediaG711AlawToLinear(uint8_t(i));
    }
  }
};

const Tables kTables;

}  // namespace

uint8_t MediaG711UlawFromLinear(int16_t sample) {
  static const int32_t kEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
  int32_t value = sample >> 2, mask = 0xFF;
  if (value < 0) {
    value = -value;
    mask = 0x7F;
  }
  if (value > 8159) value = 8159;
  // The bias lines the segments up with powers of two. Sample 1000 gives 250, then 283: segment 3,
  // step 1, so 0x31, stored inverted as 0xCE.
  value += 0x84 >> 2;
  int32_t segment = Segment(value, kEnds);
  if (segment >= 8) return uint8_t(0x7F ^ mask);
  return uint8_t(((segment << 4) | ((value >> (segment + 1)) & 0xF)) ^ mask);
}

uint8_t MediaG711AlawFromLinear(int16_t sample) {
  static const int32_t kEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  int32_t value = sample >> 3, mask = 0xD5;
  if (value < 0) {
    mask = 0x55;
    value = -value - 1;
  }
  int32_t segment = Segment(value, kEnds);
  if (segment >= 8) return uint8_t(0x7F ^ mask);
  int32_t code = segment << 4;
  code |= segment < 2 ? (value >> 1) & 0xF : (value >> segment) & 0xF;
  return uint8_t(code ^ mask);
}

int16_t MediaG711UlawToLinear(uint8_t code) {
  int32_t u = ~code & 0xFF;
  // 0xCE inverts to 0x31, which gives (8 + 132) << 3 = 1120 and, less the bias of 132, the sample
  // 988.
  int32_t t = (((u & 0xF) << 3) + 0x84) << ((u & 0x70) >> 4);
  return int16_t((u & 0x80) ? 0x84 - t : t - 0x84);
}

int16_t MediaG711AlawToLinear(uint8_t code) {
  int32_t a = code ^ 0x55;
  int32_t t = (a & 0xF) << 4, segment = (a & 0x70) >> 4;
  if (segment == 0)
    t += 8;
  else if (segment == 1)
    t += 0x108;
  else
    t = (t + 0x108) << (segment - 1);
  return int16_t((a & 0x80) ? t : -t);
}

void MediaG711UlawEncode(uint8_t* out, const int16_t* pcm, int32_t bytes) {
  for (int32_t i = 0; i < bytes / 2; ++i) out[i] = kTables.Ulaw[uint16_t(pcm[i]) >> 2];
}

void MediaG711AlawEncode(uint8_t* out, const int16_t* pcm, int32_t bytes) {
  for (int32_t i = 0; i < bytes / 2; ++i) out[i] = kTables.Alaw[uint16_t(pcm[i]) >> 4];
}

void MediaG711UlawDecode(int16_t* out, const uint8_t* codes, int32_t count) {
  for (int32_t i = 0; i < count; ++i) out[i] = kTables.UlawLinear[codes[i]];
}

void MediaG711AlawDecode(int16_t* out, const uint8_t* codes, int32_t count) {
  for (int32_t i = 0; i < count; ++i) out[i] = kTables.AlawLinear[codes[i]];
}
