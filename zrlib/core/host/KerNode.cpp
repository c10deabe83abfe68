// Node identity module, KerProcessPath, the kernel ini accessors and the global maps.
#include "zrlib/core/host/KerNode.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/folders/AppFolders.h"

namespace {

// Kinds whose [Process] value is a file-name prefix rather than a folder.
bool IsPrefixKind(int kind) {
  return kind == KER_PROCESS_ZRLIB_FOLDER_TRACE_FILE_PREFIX ||
         kind == KER_PROCESS_ZRLIB_FOLDER_TRACE_ARCH_FILE_PREFIX;
}

// Cuts rather than fails: "abcdef" into 4 bytes gives "abc" and returns 3. With size 0 nothing is
// written, not even the terminator.
size_t CopyCut(char* buffer, size_t size, const char* text) {
  if (size == 0) return 0;
  size_t n = strnlen(text, size - 1);
  memcpy(buffer, text, n);
  buffer[n] = 0;
  return n;
}

}  // namespace

// ---- node identity ----

void KerNodeInit(void* context, void* /*arg*/) {
  auto* uuid = static_cast<KER_T_UUID*>(context);
  memset(uuid, 0, sizeof *uuid);
  // The address is handed over while the UUID is still all zeros; the parse or the creation below
  // fills the same bytes.
  KerNodePublishUuid(uuid);
  KerIni* store = KerProcessIni();
  char* text = store ? KerIniGet(store, "KerNode", "Uuid", nullptr) : nullptr;
  // A stored text that does not parse is treated like a missing one: a new UUID is created and
  // written over it.
  const bool sound = KerUuidParse(text, -1, uuid);
  free(text);
  if (sound) return;
  KerUuidCreate(uuid);  // all zeros when the system gives no random bytes
  // Room for 32 hex digits, 4 hyphens and the terminator.
  char formatted[37];
  KerUuidFormat(uuid, formatted);
  if (store) KerIniSet(store, "KerNode", "Uuid", formatted);  // a read-only store keeps it in memory only
}

void KerNodeModuleDesc(KerModuleDesc* desc) {
  KerModuleDescInit(desc);
  desc->Size = []() -> uint32_t { return sizeof(KER_T_UUID); };
  desc->Init = KerNodeInit;
  // Withdraws the published address when the module's context is freed.
  desc->Free = [](void*) { KerNodePublishUuid(nullptr); };
}

// ---- folders ----

size_t KerHostProcessPath(int kind, char* buffer, size_t size, int create) {
  // Emptied first, so the error return below leaves a valid string.
  if (size) buffer[0] = 0;
  if (kind < 0 || kind >= APP_FOLDER_KIND_COUNT) {
    KerProcessErrorReport("KerProcess: Path[%d] unknown descriptor\n", kind);
    return 0;
  }
  const char* key = AppFoldersProcessKey(kind);
  size_t length = 0;
  char* configured = KerIniGetStr("Process", key, nullptr);
  // An empty value counts as not set and falls back to the application folder.
  if (configured && *configured) {
    length = CopyCut(buffer, size, configured);
  } else if (const AppFolders* folders = KerGetProcessPaths()) {
    char path[PATH_MAX];
    AppFoldersPath(kind, path, sizeof path, folders);
    length = AppFoldersCanonical(buffer, size, path);
  }
  free(configured);
  // Called only for its side effect of storing the default; the returned copy is freed at once.
  free(KerIniGetStr("Process", key, buffer));  // a missing key is stored with the path in use
  // For the prefix kinds the last part of the path begins file names and is no folder itself,
  // hence the 0.
  if (create && length && !AppFoldersCreateDir(buffer, IsPrefixKind(kind) ? 0 : 1))
    KerProcessErrorReport("KerProcess: Path[%d] failed create directory in path %s\n", kind, buffer);
  // The security folder holds the master key: its owner alone may list or enter it, also where an
  // earlier start made it with the default mode.
  if (create && length && kind == KER_PROCESS_ZRLIB_FOLDER_SEC_DATA && chmod(buffer, 0700) != 0)
    KerProcessErrorReport("KerProcess: Path[%d] cannot be made private: %s\n", kind, strerror(errno));
  return length;
}

// ---- ini accessors ----

int32_t KerIniGetInt(const char* section, const char* key, uint32_t defaultValue) {
  // The default goes through the same text form as a stored value, so both are parsed by the code
  // below. Ten digits at most fit easily.
  char text[16];
  snprintf(text, sizeof text, "%u", defaultValue);
  char* value = KerIniGetStr(section, key, text);
  if (!value) return int32_t(defaultValue);
  const char* p = value;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int64_t number = 0;
  // Stops at the first other character: "12ab" gives 12, and "abc" gives 0 rather than the
  // default.
  while (*p >= '0' && *p <= '9') {
    number = number * 10 + (*p++ - '0');
    if (number > int64_t(UINT32_MAX)) number = int64_t(UINT32_MAX);  // saturate instead of wrapping
  }
  free(value);
  // Going through uint32_t keeps the low 32 bits: "-5" stays -5, while "3000000000" comes back as
  // -1294967296, which a caller can cast back to unsigned.
  return int32_t(uint32_t(negative ? -number : number));
}

char* KerIniGetStr(const char* section, const char* key, const char* defaultValue) {
  KerIni* store = KerProcessIni();
  // Even without a store the default is copied to the heap, so the caller can free() the result in
  // either case.
  if (!store) return defaultValue ? KerStrDup(defaultValue) : nullptr;
  return KerIniGet(store, section, key, defaultValue);
}

void KerIniSetInt(const char* section, const char* key, int32_t value) {
  KerIni* store = KerProcessIni();
  if (!store) return;
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  KerIniSet(store, section, key, text);  // only a changed value marks the store changed
}

int KerIniStoreHasKey(KerIni* store, const char* section, const char* key) {
  // The lock is held for the whole walk, since the sections and keys may be changed by other
  // threads. Removed entries are still in the lists and have to be skipped.
  std::lock_guard<std::mutex> lock(store->Lock);
  for (KerIniSection* s : store->Sections) {
    if (s->Removed || strcmp(s->Name, section) != 0) continue;
    for (KerIniKey* k : s->Keys)
      if (!k->Removed && strcmp(k->Name, key) == 0 && k->Value) return 1;
  }
  return 0;
}

void KerIniStoreDeleteKey(KerIni* store, const char* section, const char* key) {
  // The lookup takes and releases the store's lock by itself; the section and key are acquired
  // only when the key was found.
  if (store->ReadOnly || !KerIniStoreHasKey(store, section, key)) return;
  KerIniSection* s = KerIniSectionAcquire(store, section);
  KerIniKey* k = KerIniKeyAcquire(s, key);
  KerIniKeyRemove(k);
  KerIniKeyRelease(k);  // the last reference drops it and marks the store changed
  KerIniSectionRelease(s);
}

int KerIniHasKey(const char* section, const char* key) {
  KerIni* store = KerProcessIni();
  return store ? KerIniStoreHasKey(store, section, key) : 0;
}

void KerIniDeleteKey(const char* section, const char* key) {
  if (KerIni* store = KerProcessIni()) KerIniStoreDeleteKey(store, section, key);
}

int KerLocalTimeOffset(int32_t* minutes) {
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  // The clock counts 100 ns steps from 1601, so dividing by ten million gives seconds, which are
  // then moved to the 1970 epoch.
  const time_t seconds = time_t(int32_t(int64_t(now / 10000000ull) - KER_SECONDS_1601_TO_1970));
  tm local{};
  if (!localtime_r(&seconds, &local)) return 0;
  // With the daylight flag unknown *minutes is left untouched.
  if (local.tm_isdst < 0) return 1;
  // tm_gmtoff is positive east of UTC, so the sign is turned: one hour ahead, 3600 s, gives -60.
  if (minutes) *minutes = int32_t(-local.tm_gmtoff / 60);
  return local.tm_isdst > 0 ? 3 : 2;
}

// ---- global maps ----

struct KerGlobalMaps {
  // One lock for each map, so work on one does not hold up the other. The maps hold bare pointers
  // and do not free what they point to.
  std::mutex lock[2];
  std::map<std::string, void*> map[2];
};

namespace {
std::atomic<KerGlobalMaps*> g_maps{nullptr};
}

void KerGlobalMapsModuleDesc(KerModuleDesc* desc) {
  KerModuleDescInit(desc);
  desc->Size = []() -> uint32_t { return sizeof(KerGlobalMaps); };
  // The object is built in memory the kernel provides, which is why Stop calls the destructor
  // directly instead of using delete.
  desc->Init = [](void* context, void*) { g_maps.store(new (context) KerGlobalMaps()); };
  desc->Stop = [](void* context) {
    // Cleared before the destructor runs, so later calls find no module and return null or 0.
    g_maps.store(nullptr);
    static_cast<KerGlobalMaps*>(context)->~KerGlobalMaps();
  };
}

void* KerGlobalMapFind(int map, const char* name) {
  KerGlobalMaps* maps = g_maps.load();
  if (!maps || map < 0 || map > 1 || !name) return nullptr;
  std::lock_guard<std::mutex> lock(maps->lock[map]);
  auto it = maps->map[map].find(name);
  // A name stored with a null value gives the same answer as an absent one.
  return it == maps->map[map].end() ? nullptr : it->second;
}

int KerGlobalMapSet(int map, const char* name, void* value) {
  KerGlobalMaps* maps = g_maps.load();
  if (!maps || map < 0 || map > 1 || !name) return 0;
  std::lock_guard<std::mutex> lock(maps->lock[map]);
  // Replacing drops the old pointer without freeing it; whoever stored it remains responsible for
  // the object.
  maps->map[map][name] = value;
  return 1;
}
