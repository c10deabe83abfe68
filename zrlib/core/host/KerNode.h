// Node identity, the node's folders and the kernel's ini accessors.
//
// Every audio-server process is one node with a persistent UUID kept in the kernel ini
// file ([KerNode] Uuid), a set of folders it works in (the [Process] keys, defaulting to
// the application folders) and a few ini accessors that modules read their settings
// with: a missing key is stored with its default, so the ini file lists every setting in
// use after the first run. The global map module keeps two name-keyed maps.
//
// Calls: zrlib/core/host (the host context and its ini store), zrlib/core/ini, zrlib/core/folders,
// zrlib/core/clock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerNode.h"
#include "zrlib/core/host/KerProcess.h"

// ---- node identity module ----
// Context: the node's 16-byte UUID. Reads [KerNode] Uuid or creates and stores a new one.
void KerNodeInit(void* context, void* arg);
// A module descriptor for KerModuleRegister (size and init; stop does nothing). The UUID is
// published to the kernel (KerNodeUuid) while the module runs.
void KerNodeModuleDesc(KerModuleDesc* desc);

// ---- folders ----
// The host's folder lookup behind KerProcessPath (installed by KerProcessStart): [Process]
// <key> when set, else the application folder default, which is then stored under the key.
// An unknown kind gives 0, an empty buffer and an error report.
size_t KerHostProcessPath(int kind, char* buffer, size_t size, int create);

// ---- kernel ini accessors on the host's ini store ----
// Value read as an optional sign and decimal digits (0 when none); a missing key is
// stored with the default as decimal text.
int32_t KerIniGetInt(const char* section, const char* key, uint32_t defaultValue);
// Heap copy of the value or the default (stored when the key is missing); free() it.
char* KerIniGetStr(const char* section, const char* key, const char* defaultValue);
void KerIniSetInt(const char* section, const char* key, int32_t value);
int KerIniHasKey(const char* section, const char* key);
void KerIniDeleteKey(const char* section, const char* key);
// The same on a given store.
int KerIniStoreHasKey(KerIni* store, const char* section, const char* key);
void KerIniStoreDeleteKey(KerIni* store, const char* section, const char* key);

// Local time against UTC: 0 conversion failed, 1 daylight flag unknown, 2 standard
// time, 3 daylight time; for 2 and 3 *minutes (when asked) is UTC minus local time.
int KerLocalTimeOffset(int32_t* minutes);

// ---- global map module ----
struct KerGlobalMaps;
void KerGlobalMapsModuleDesc(KerModuleDesc* desc);
// Looks a name up in map 0 or 1; null when absent.
void* KerGlobalMapFind(int map, const char* name);
// Adds or replaces; 0 without a running module.
int KerGlobalMapSet(int map, const char* name, void* value);
