// Kernel services that other modules call directly: the watchdog's exemption and the power notices
// it reads, the service-type search, named shared memory behind SHARED_MEMORY handles, uuid text and
// byte forms, the debug print, hexadecimal and enumeration-name formatting, and the calibration of
// the thread cycle counter. Include with zrlib/ as include root.
#pragma once

#include <cstdarg>

#include "zrlib/core/kernel/Ker.h"

// ---- watchdog ----

// The thread is no longer pinged; 0 when the handle is no live kernel thread or the thread is ending.
int KerWatchdogExempt(KER_T_HANDLE handle);
// Power notices from the service control handler: a suspend silences the watchdog until a resume.
void KerPowerSuspend();
void KerPowerResume();
// Kernel side, called by KerInit and KerStep, and by KerStop after every queue is gone.
void KerWatchdogStart(uint32_t nowMs);
void KerWatchdogStep(uint32_t stepNowMs);
// Milliseconds from the step at stepNowMs until the watchdog needs the next step; UINT32_MAX: none.
uint32_t KerWatchdogWaitMs(uint32_t stepNowMs);
void KerWatchdogFree();

// ---- service-type search ----

struct KerNotifyId {
  uint16_t Group;
  uint16_t Id;
};
// The ready provider of a service type, KER_HANDLE_TYPE_INVALID after it was lost, or 0: not known
// yet, in which case the calling object later receives an empty message with the notify group and id
// from the provider, and then asks again.
KER_T_HANDLE KerTypeSearchFind(uint32_t typeId, KerNotifyId notify);
KER_T_HANDLE KerTypeSearchFindDb(KerNotifyId notify);  // the database service (type 26)
// A watcher of a scheduled object: callback(arg) runs once when the watched object ends (or at once
// when it cannot be watched). The returned monitor handle is closed to stop watching.
KER_T_HANDLE SchedObjMonCreate(KER_T_HANDLE watched, void (*callback)(void* arg), void* arg);
void KerTypeSearchFree();  // KerStop

// ---- shared memory ----

enum : uint32_t {
  KER_SHM_HEAP = 0x1,
  KER_SHM_EXPORTED = 0x100,
  KER_SHM_OPEN_EXISTING = 0x200,
  KER_SHM_MAPPED = 0x400,
};
enum : uint32_t { KER_SHM_STATE_MAPPED = 0, KER_SHM_STATE_FAILED = 2 };
enum : uint32_t { KER_SHM_NAME_SIZE = 64 };

struct KerShm : KerHandleObject {
  uint32_t Size;
  uint32_t State;
  void* Base;
  char* Name;  // 64-byte buffer: the uuid name of the mapping
  int fd;
  uint32_t Flags;
};

// A shared-memory object of size bytes (flags: KER_SHM_HEAP or KER_SHM_OPEN_EXISTING with the name
// another node sent); the handle, 0 when refused.
KER_T_HANDLE KerShmCreate(uint32_t size, uint32_t flags, const char* name);
void KerShmMap(KerShm* object);  // maps on first use; the caller reads State and Base
void KerShmDestroy(KerHandleObject* object);
// Lets the message bus learn of an exported object's end.
void KerShmSetExportGone(void (*gone)(KerShm* object));

// ---- uuids, formatting, debug print ----

struct KER_T_UUID {
  uint32_t TimeLow;
  uint16_t TimeMid;
  uint16_t TimeHiAndVersion;
  uint16_t ClockSeq;
  uint8_t Node[6];
};

int KerUuidParse(const char* text, int32_t length, KER_T_UUID* uuid);  // length -1: terminated text
void KerUuidToBytes(const KER_T_UUID* uuid, uint8_t bytes[16]);
int KerUuidCreate(KER_T_UUID* uuid);  // 0 when the system has no random bytes to give
uint32_t KerHexReversed(const void* bytes, uint32_t n, char* text);

struct KerEnumRange {
  int32_t First;
  int32_t Count;
  int32_t Offset;
};
struct KerEnumNames {
  const KerEnumRange* Ranges;
  uint32_t RangeCount;
  const char* const* Names;
};
const char* KerEnumName(int32_t value, const KerEnumNames* table, const char* prefix);

int KerDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

struct KerCycleRateRec {
  uint64_t CyclesPerCount;  // thread cycles per tick of the counter
  uint64_t Frequency;       // counter ticks per second
};
const KerCycleRateRec* KerCycleRate();
uint64_t KerThreadCycles();  // cycles the calling thread has run so far
