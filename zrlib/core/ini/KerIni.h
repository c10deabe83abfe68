// KerIni: settings held in memory as sections of keys, read with a default that is
// stored when the key is missing (so the saved file lists every setting in use), and
// saved to an ini file through a sequence of copies (".inw" being written, ".inn" the
// new file, ".ino" the old one) so that a complete file survives a crash at any point.
//
// Getters return heap copies that the caller frees with free(). Names of sections and
// keys compare byte for byte. A store is safe to use from several threads.
//
// Calls: the file system; the kernel (threads, messages) for the writer thread only.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct KerIni;
struct KerIniSection;

struct KerIniKey {
  char* Name;
  char* Value;  // null: no value
  KerIniSection* Section;
  uint32_t RefCount;
  uint32_t Removed;
  std::atomic_flag ValueFlag;  // guards Value
};

struct KerIniSection {
  char* Name;
  KerIni* Store;
  std::vector<KerIniKey*> Keys;  // in creation order
  uint32_t RefCount;
  uint32_t Removed;
};

typedef void (*KerIniChangeCallback)(void* arg);
typedef int (*KerIniSaveCallback)(KerIni* store);

struct KerIni {
  std::vector<KerIniSection*> Sections;              // in creation order
  std::atomic<KerIniChangeCallback> ChangeCallback;  // set after ChangeArg
  void* ChangeArg;
  std::atomic<uint32_t> Changed;
  uint32_t ReadOnly;
  uint32_t Checksum;  // 1: the file carries and must carry the checksum line
  uint32_t Loaded;
  uint32_t WriterHandle;
  char* Path;  // ini file path without suffix
  KerIniSaveCallback SaveCallback;
  std::mutex Lock;      // guards the section and key lists and reference counts
  std::mutex SaveLock;  // one save at a time
};

// Every field zero: read-write, no callbacks. Free releases every section and key.
void KerIniInit(KerIni* store);
void KerIniFree(KerIni* store);
// Sets Path (copied) and a SaveCallback that writes the store to it.
void KerIniSetPath(KerIni* store, const char* path);

char* KerIniGet(KerIni* store, const char* section, const char* key, const char* defaultValue);
int KerIniStoreGetInt(KerIni* store, const char* section, const char* key, int defaultValue);
void KerIniSet(KerIni* store, const char* section, const char* key, const char* value);

KerIniSection* KerIniSectionAcquire(KerIni* store, const char* name);
KerIniKey* KerIniKeyAcquire(KerIniSection* section, const char* name);
void KerIniKeyRelease(KerIniKey* key);
void KerIniSectionRelease(KerIniSection* section);
// Marks the key (or section) removed: invisible from now on, freed with its last reference.
void KerIniKeyRemove(KerIniKey* key);
void KerIniSectionRemove(KerIniSection* section);

char* KerStrDup(const char* text);

void KerIniParse(KerIni* store, const char* text, size_t length);
// The file text from Path, Path".inn" or Path".ino" (the first sound one), restoring
// Path from a copy; malloc'ed, not terminated; null when none was taken.
char* KerIniFileRead(const char* path, uint32_t checksum, size_t* length);
// 1 when saved (or nothing to save), 0 on failure (Changed stays set).
int KerIniFileWrite(KerIni* store, const char* path);
// Loads Path into the store (a missing file leaves an empty store marked changed).
void KerIniLoad(KerIni* store);

// Starts the "Ini File Stdlib Writer" kernel thread, which from then on saves the store
// (to its Path) after changes, one save at a time and off the scheduler threads. Needs a
// running kernel; returns the thread's handle (0 when it could not be created).
int32_t KerIniWriterStart(KerIni* store);

// The file text the store would be saved as (tests and diagnostics); malloc'ed.
char* KerIniFormat(KerIni* store, size_t* length);
