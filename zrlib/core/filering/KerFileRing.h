// Three small kernel helpers: KerRateMeter averages integer samples over a time window,
// KerSampleRing keeps the last n samples with their sum, minimum and maximum, and
// KerFileRing writes a rotating set of numbered files (base, digits, extension) with a
// size limit per file and a bound on the number of files kept.
//
// Calls: the C library and the file system only.
#pragma once
#include <cstdint>
#include <cstdio>

// Milliseconds of the kernel's monotonic clock.
int64_t KerClockMs();

struct KerRateMeter {
  uint32_t WindowMs;
  uint32_t PeriodMs;
  uint32_t RingBytes;
  int32_t Count;
  int32_t* RingStart;
  int32_t* RingEnd;
  int32_t* Write;
  int32_t* Read;
  int64_t LastChangeMs;
  int64_t Sum;
};

void KerRateMeterInit(KerRateMeter* meter, uint32_t windowMs, uint32_t periodMs);  // meter zeroed first time
void KerRateMeterReset(KerRateMeter* meter);
void KerRateMeterFill(KerRateMeter* meter, int32_t value);
void KerRateMeterAdd(KerRateMeter* meter, int32_t value);
int32_t KerRateMeterAverage(const KerRateMeter* meter);
void KerRateMeterFree(KerRateMeter* meter);

struct KerSampleRing {
  uint32_t Maximum;
  uint32_t Minimum;
  int32_t Count;
  uint32_t Sum;
  int32_t Capacity;
  int32_t OwnsMemory;
  uint32_t* Write;
  uint32_t* Start;
  uint32_t* End;
};

void KerSampleRingInit(KerSampleRing* ring, int32_t capacity, uint32_t* memory);
void KerSampleRingAdd(KerSampleRing* ring, uint32_t value);
void KerSampleRingFree(KerSampleRing* ring);

struct KerFileRing;
typedef void (*KerFileRingOnOpen)(KerFileRing* ring, void* user);

struct KerFileRing {
  FILE* File;
  int32_t IsOpen;
  char* Name;  // base, digits, extension
  uint32_t DigitsPos;
  uint32_t ExtensionPos;
  uint32_t Digits;      // 1..5
  uint32_t IndexSpace;  // 10 to the digits
  uint32_t Kept;        // older files kept
  uint64_t FileSize;
  uint64_t Written;
  uint32_t Oldest;
  uint32_t Current;
  int64_t LastGood;
  KerFileRingOnOpen OnOpen;
  void* User;
};

KerFileRing* KerFileRingOpen(const char* base, const char* extension, uint32_t digits, uint64_t fileSize,
                             uint64_t totalSize, KerFileRingOnOpen onOpen, void* user, int continueNewest);
void KerFileRingWrite(KerFileRing* ring, const void* bytes, size_t n);
int KerFileRingWriteFlush(KerFileRing* ring, const void* bytes, size_t n);
void KerFileRingFlush(KerFileRing* ring);
void KerFileRingClose(KerFileRing* ring);
void KerFileRingSetIndex(KerFileRing* ring, uint32_t index);

// File calls on UTF-8 paths (Linux file names are UTF-8 already).
FILE* KerFileOpenUtf8(const char* path, const char* mode);
int KerFileExistsUtf8(const char* path);  // 0 when the file exists, -1 when not
int KerFileRemoveUtf8(const char* path);
