// ITU-T G.711 u-law and A-law by lookup tables: 16-bit PCM to code bytes and back, with results
// identical to the classic reference encoder and decoder. The tables are built once, before main.
#pragma once

#include <cstdint>

// Encoders take a byte count of 16-bit PCM (bytes / 2 samples); decoders a count of code bytes.
void MediaG711UlawEncode(uint8_t* out, const int16_t* pcm, int32_t bytes);
void MediaG711AlawEncode(uint8_t* out, const int16_t* pcm, int32_t bytes);
void MediaG711UlawDecode(int16_t* out, const uint8_t* codes, int32_t count);
void MediaG711AlawDecode(int16_t* out, const uint8_t* codes, int32_t count);

// The reference algorithms the tables are made from (one sample or code at a time).
uint8_t MediaG711UlawFromLinear(int16_t sample);
uint8_t MediaG711AlawFromLinear(int16_t sample);
int16_t MediaG711UlawToLinear(uint8_t code);
int16_t MediaG711AlawToLinear(uint8_t code);
