// MediaAlsaConverter: converts audio between the user's format and the device's (sample format,
// channels, rate) with libswresample, and passes it unchanged (bypass) when both are equal.
// Input is put in whole (device packets or data messages); output is read in the sizes the caller
// can take. Not thread-safe: one stream's worker uses it.
//
// Usage:
//   MediaAlsaConverter c;  if (c.Setup(from, to) < 0) fail;
//   c.Put(bytes, n);  uint32_t ready = c.Available(room);  c.Read(out, ready);
#pragma once

#include <cstdint>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/media/media/MediaTypes.h"

struct SwrContext;

class MediaAlsaConverter {
 public:
  MediaAlsaConverter() = default;
  MediaAlsaConverter(const MediaAlsaConverter&) = delete;
  MediaAlsaConverter& operator=(const MediaAlsaConverter&) = delete;
  ~MediaAlsaConverter();

  // 0, or a negative error: -EINVAL for a format the converter cannot handle (S8, S24, DOUBLE,
  // unset fields), a resampler error otherwise. A failed setup leaves the converter in bypass.
  int Setup(const MEDIA_S_AUDIO_FORMAT& from, const MEDIA_S_AUDIO_FORMAT& to);
  // Drops buffered input and output; back to bypass.
  void Reset();
  bool Bypass() const { return Swr == nullptr; }

  void Put(const uint8_t* data, uint32_t n);
  // Takes every data byte of the message (the caller keeps its reference).
  void PutMess(KerMess* m);
  // Bytes ready to read, at most room and whole output frames; converts buffered input as needed.
  // Negative on a resampler error.
  int64_t Available(uint32_t room);
  uint32_t Read(uint8_t* dst, uint32_t n);

  uint32_t OutFrameBytes() const { return OutFrame; }

 private:
  void Convert();
  // Grows a buffer without clearing what it adds (the bytes are written next).
  static void Reserve(std::vector<uint8_t>& buffer, size_t bytes);
  SwrContext* Swr = nullptr;
  uint32_t InFrame = 0, OutFrame = 0;
  int InRate = 0, OutRate = 0;
  std::vector<uint8_t> In;  // In[0, InLen): whole input frames and a partial one at the end
  size_t InLen = 0;
  std::vector<uint8_t> Out;  // Out[OutRead, OutLen): ready output
  size_t OutLen = 0, OutRead = 0;
  int Error = 0;
};
