// Small kernel helpers: the debug print (standard output and, while tracing is up, the trace), uuids
// from the system's random source, hexadecimal and enumeration-name formatting, the thread cycle
// calibration, and shared-memory objects on POSIX shared memory named by the kernel's uuids.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/kernel/KerInternal.h"

// ---- debug print ----

int KerDebugPrint(const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) return 0;
  uint32_t len = uint32_t(n) < sizeof text ? uint32_t(n) : uint32_t(sizeof text - 1);
  const KerServices* s = KerGetServices();
  bool traced = s->TraceIsOn && s->TraceWrite && s->TraceIsOn(KER_TRACE_ID_DEBUG);
  if (traced) s->TraceWrite(KER_TRACE_ID_DEBUG, text, len);
  int printed = int(fwrite(text, 1, len, stdout));
  fflush(stdout);
  if (traced && s->TraceFlush) s->TraceFlush();
  return printed;
}

// ---- uuids and formatting ----

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int KerUuidParse(const char* text, int32_t length, KER_T_UUID* uuid) {
  if (!text) return 0;
  size_t len = length < 0 ? strlen(text) : size_t(length);
  if (len != 36) return 0;
  uint8_t bytes[16];
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return 0;
      ++i;
      continue;
    }
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return 0;
    bytes[b++] = uint8_t(hi << 4 | lo);
    i += 2;
  }
  uuid->TimeLow = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  uuid->TimeMid = uint16_t(bytes[4] << 8 | bytes[5]);
  uuid->TimeHiAndVersion = uint16_t(bytes[6] << 8 | bytes[7]);
  uuid->ClockSeq = uint16_t(bytes[8] << 8 | bytes[9]);
  memcpy(uuid->Node, bytes + 10, 6);
  return 1;
}

void KerUuidToBytes(const KER_T_UUID* uuid, uint8_t bytes[16]) {
  bytes[0] = uint8_t(uuid->TimeLow >> 24);
  bytes[1] = uint8_t(uuid->TimeLow >> 16);
  bytes[2] = uint8_t(uuid->TimeLow >> 8);
  bytes[3] = uint8_t(uuid->TimeLow);
  bytes[4] = uint8_t(uuid->TimeMid >> 8);
  bytes[5] = uint8_t(uuid->TimeMid);
  bytes[6] = uint8_t(uuid->TimeHiAndVersion >> 8);
  bytes[7] = uint8_t(uuid->TimeHiAndVersion);
  bytes[8] = uint8_t(uuid->ClockSeq >> 8);
  bytes[9] = uint8_t(uuid->ClockSeq);
  memcpy(bytes + 10, uuid->Node, 6);
}

int KerUuidCreate(KER_T_UUID* uuid) {
  uint8_t b[16];
  if (getrandom(b, sizeof b, 0) != ssize_t(sizeof b)) {
    memset(uuid, 0, sizeof *uuid);
    return 0;
  }
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);  // version 4: random
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);  // the standard variant
  uuid->TimeLow = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  uuid->TimeMid = uint16_t(b[4] << 8 | b[5]);
  uuid->TimeHiAndVersion = uint16_t(b[6] << 8 | b[7]);
  uuid->ClockSeq = uint16_t(b[8] << 8 | b[9]);
  memcpy(uuid->Node, b + 10, 6);
  return 1;
}

uint32_t KerHexReversed(const void* bytes, uint32_t n, char* text) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t v = p[n - 1 - i];
    text[2 * i] = digits[v >> 4];
    text[2 * i + 1] = digits[v & 15];
  }
  text[2 * n] = 0;
  return 2 * n;
}

static char g_enumRing[512];
static std::atomic<uint32_t> g_enumRingPos{0};

const char* KerEnumName(int32_t value, const KerEnumNames* table, const char* prefix) {
  if (table) {
    for (uint32_t i = 0; i < table->RangeCount; ++i) {
      const KerEnumRange& r = table->Ranges[i];
      if (value >= r.First && int64_t(value) < int64_t(r.First) + r.Count) {
        if (const char* name = table->Names[r.Offset + value - r.First]) return name;
        break;
      }
    }
  }
  size_t prefixLen = strlen(prefix);
  if (prefixLen > 506) return prefix;
  uint32_t need = uint32_t(prefixLen + 6);
  // Texts are handed out round the ring without a lock: each caller claims its own stretch.
  uint32_t pos = g_enumRingPos.load(std::memory_order_relaxed), start, next;
  do {
    start = pos + need <= 511 ? pos : 0;
    next = start + need;
  } while (!g_enumRingPos.compare_exchange_weak(pos, next, std::memory_order_relaxed));
  char* out = g_enumRing + start;
  if (uint32_t(value) <= 255)
    snprintf(out, need, "%s%02x", prefix, unsigned(value) & 0xFF);
  else
    snprintf(out, need, "%s%04x", prefix, unsigned(value) & 0xFFFF);
  return out;
}

// ---- thread cycle counter ----
// The thread's processor time in nanoseconds stands for its cycle counter, and CLOCK_MONOTONIC in
// nanoseconds for the performance counter.

uint64_t KerThreadCycles() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

static KerCycleRateRec g_cycleRate;
static std::atomic<int> g_cycleRateDone{0};

const KerCycleRateRec* KerCycleRate() {
  if (g_cycleRateDone.load(std::memory_order_acquire)) return &g_cycleRate;
  {
    KerLockGuard kernelLock;
    if (!g_cycleRateDone.load(std::memory_order_relaxed)) {
      const uint64_t f = 1000000000ull;
      uint64_t best = 0;
      for (int i = 0; i < 10; ++i) {
        uint64_t c0 = KerThreadCycles(), t0 = KerMonoNs(), t1;
        do t1 = KerMonoNs();
        while (t1 - t0 <= f / 200);
        uint64_t cycles = KerThreadCycles() - c0, counts = t1 - t0;
        uint64_t rate = cycles / counts + (cycles % counts > f / 400 ? 1 : 0);
        if (rate > best) best = rate;
      }
      // A thread kept off the processor by a loaded machine may measure less than one cycle per
      // count; its clock never runs slower than that while it runs.
      g_cycleRate = KerCycleRateRec{std::max<uint64_t>(best, 1), f};
      g_cycleRateDone.store(1, std::memory_order_release);
    }
  }
  return &g_cycleRate;
}

// ---- shared memory ----

static void (*g_shmExportGone)(KerShm*) = nullptr;

void KerShmSetExportGone(void (*gone)(KerShm* object)) {
  g_shmExportGone = gone;
}

static void FreeShm(KerHandleObject* o) {
  delete static_cast<KerShm*>(o);
}

// The kernel names its mappings with upper-case uuid texts; a name from elsewhere must be one.
static bool IsKernelShmName(const char* name) {
  KER_T_UUID uuid;
  if (!name || !KerUuidParse(name, -1, &uuid)) return false;
  for (const char* c = name; *c; ++c)
    if (*c >= 'a' && *c <= 'f') return false;
  return true;
}

KER_T_HANDLE KerShmCreate(uint32_t size, uint32_t flags, const char* name) {
  auto* s = new KerShm();
  s->Size = size;
  s->State = KER_SHM_STATE_FAILED;
  s->Flags = flags & (KER_SHM_HEAP | KER_SHM_OPEN_EXISTING);
  s->fd = -1;
  s->Free = FreeShm;
  if (s->Flags & KER_SHM_HEAP) {
    s->Base = calloc(1, size ? size : 1);
    s->State = s->Base ? KER_SHM_STATE_MAPPED : KER_SHM_STATE_FAILED;
  } else {
    s->Name = static_cast<char*>(calloc(1, KER_SHM_NAME_SIZE));
    if (name) snprintf(s->Name, KER_SHM_NAME_SIZE, "%s", name);
  }
  KER_T_HANDLE h = KerHandleRegister(s, KER_HANDLE_TYPE_SHARED_MEMORY, KER_REG_KERNEL, nullptr);
  if (!h) {
    free(s->Base);
    free(s->Name);
    delete s;
  }
  return h;
}

void KerShmMap(KerShm* s) {
  if (s->Flags & KER_SHM_HEAP) return;
  KerLockGuard kernelLock;
  if (s->Flags & KER_SHM_MAPPED) return;
  s->State = KER_SHM_STATE_FAILED;
  s->Base = nullptr;
  char path[KER_SHM_NAME_SIZE + 1];
  if (s->Flags & KER_SHM_OPEN_EXISTING) {
    // Only a mapping the kernel made, of at least the size asked for, is opened.
    if (s->Name && IsKernelShmName(s->Name)) {
      snprintf(path, sizeof path, "/%s", s->Name);
      s->fd = shm_open(path, O_RDWR | O_CLOEXEC, 0);
      struct stat st;
      if (s->fd >= 0 && (fstat(s->fd, &st) != 0 || uint64_t(st.st_size) < s->Size)) {
        close(s->fd);
        s->fd = -1;
      }
    }
  } else {
    KER_T_UUID u;
    KerUuidCreate(&u);
    snprintf(s->Name, KER_SHM_NAME_SIZE, "%08lX-%04X-%04X-%04X-%02X%02X%02X%02X%02X%02X",
             (unsigned long)u.TimeLow, u.TimeMid, u.TimeHiAndVersion, u.ClockSeq, u.Node[0], u.Node[1],
             u.Node[2], u.Node[3], u.Node[4], u.Node[5]);
    snprintf(path, sizeof path, "/%s", s->Name);
    s->fd = shm_open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (s->fd >= 0 && ftruncate(s->fd, off_t(s->Size)) != 0) {
      close(s->fd);
      shm_unlink(path);
      s->fd = -1;
    }
  }
  if (s->fd >= 0 && s->Size) {
    void* base = mmap(nullptr, s->Size, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, 0);
    if (base != MAP_FAILED) {
      s->Base = base;
      s->State = KER_SHM_STATE_MAPPED;
    }
  }
  s->Flags |= KER_SHM_MAPPED;
}

void KerShmDestroy(KerHandleObject* o) {
  if (o->Free != FreeShm) return;  // another object registered under this type keeps its own ways
  auto* s = static_cast<KerShm*>(o);
  if (s->Flags & KER_SHM_HEAP) {
    free(s->Base);
    s->Base = nullptr;
    return;
  }
  if (s->Flags & KER_SHM_MAPPED) {
    if (s->Base) munmap(s->Base, s->Size);
    if (s->fd >= 0) close(s->fd);
    // The creator removes the name; the memory lives on while other processes keep it mapped.
    if (!(s->Flags & KER_SHM_OPEN_EXISTING) && s->fd >= 0) {
      char path[KER_SHM_NAME_SIZE + 1];
      snprintf(path, sizeof path, "/%s", s->Name);
      shm_unlink(path);
    }
    s->Base = nullptr;
    s->fd = -1;
  }
  if ((s->Flags & KER_SHM_EXPORTED) && g_shmExportGone) g_shmExportGone(s);
  free(s->Name);
  s->Name = nullptr;
}
