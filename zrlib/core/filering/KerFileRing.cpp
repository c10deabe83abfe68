// KerFileRing: numbered files base000.ext, base001.ext, ... written in turn. At most the
// kept count of older files stays beside the current one; numbering wraps around the
// index space, and an open continues after the newest file found on disk.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/core/filering/KerFileRing.h"

namespace {

// Brings an index into 0..space-1, also from below zero, where % gives a negative remainder: with
// a space of 1000, -1 becomes 999 and 1000 becomes 0.
uint32_t Wrap(int64_t index, uint32_t space) {
  int64_t r = index % static_cast<int64_t>(space);
  return static_cast<uint32_t>(r < 0 ? r + space : r);
}

// Whether index lies in the cyclic window from oldest to newest.
bool InWindow(uint32_t index, uint32_t oldest, uint32_t newest, uint32_t space) {
  // Both distances are measured forward from oldest, so the window may cross the wrap. With oldest
  // 998, newest 1 and space 1000, index 999 has distance 1 against 3 and is inside; index 5 has
  // distance 7 and is outside.
  return Wrap(static_cast<int64_t>(index) - oldest, space) <=
         Wrap(static_cast<int64_t>(newest) - oldest, space);
}

// Works on a copy, so the ring's own Name keeps naming the current file while older ones are
// looked up or removed.
std::string NameOf(const KerFileRing* ring, uint32_t index) {
  std::string name = ring->Name;
  for (uint32_t i = 0; i < ring->Digits; ++i) {
    name[ring->DigitsPos + ring->Digits - 1 - i] = static_cast<char>('0' + index % 10);
    index /= 10;
  }
  return name;
}

// Name changes even when the open fails, but Current moves only on success.
bool OpenIndex(KerFileRing* ring, uint32_t index, const char* mode) {
  KerFileRingSetIndex(ring, index);
  ring->File = KerFileOpenUtf8(ring->Name, mode);
  ring->IsOpen = ring->File != nullptr;
  if (ring->IsOpen) ring->Current = index;
  return ring->IsOpen;
}

void CloseFile(KerFileRing* ring) {
  if (ring->File) fclose(ring->File);
  ring->File = nullptr;
  ring->IsOpen = 0;
}

// Present indexes of files named base + exactly Digits decimal digits + extension.
std::vector<bool> PresentIndexes(const KerFileRing* ring, const std::string& base,
                                 const std::string& extension) {
  // One flag for each index. A name that passes the checks below has exactly Digits digits, so its
  // index is always below IndexSpace.
  std::vector<bool> present(ring->IndexSpace, false);
  size_t slash = base.find_last_of('/');
  // A base without a slash is looked for in the working directory, and "/log" in the root, where
  // cutting at the slash would leave an empty folder name.
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : base.substr(0, slash));
  std::string prefix = slash == std::string::npos ? base : base.substr(slash + 1);
  DIR* dir = opendir(folder.c_str());
  if (!dir) return present;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // The exact length comes first: it keeps the comparisons and digit reads below inside the
    // name.
    if (name.size() != prefix.size() + ring->Digits + extension.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - extension.size(), extension.size(), extension) != 0) continue;
    uint32_t index = 0;
    bool digits = true;
    for (uint32_t i = 0; i < ring->Digits && digits; ++i) {
      char c = name[prefix.size() + i];
      digits = c >= '0' && c <= '9';
      index = index * 10 + static_cast<uint32_t>(c - '0');
    }
    if (digits) present[index] = true;
  }
  closedir(dir);
  return present;
}

}  // namespace

FILE* KerFileOpenUtf8(const char* path, const char* mode) {
  return fopen(path, mode);
}
// Follows access(): 0 means the file exists and -1 that it was not found, so callers compare with
// 0.
int KerFileExistsUtf8(const char* path) {
  return access(path, F_OK) == 0 ? 0 : -1;
}
int KerFileRemoveUtf8(const char* path) {
  return remove(path);
}

// Overwrites the digits in place, the last one first: 7 with three digits becomes "007". The
// length of Name never changes, and no file is opened or renamed.
void KerFileRingSetIndex(KerFileRing* ring, uint32_t index) {
  for (uint32_t i = 0; i < ring->Digits; ++i) {
    ring->Name[ring->DigitsPos + ring->Digits - 1 - i] = static_cast<char>('0' + index % 10);
    index /= 10;
  }
}

KerFileRing* KerFileRingOpen(const char* base, const char* extension, uint32_t digits, uint64_t fileSize,
                             uint64_t totalSize, KerFileRingOnOpen onOpen, void* user, int continueNewest) {
  // Five digits at most keep the index space, and with it the table of present files, at 100000
  // entries.
  if (!base || !extension || digits < 1 || digits > 5 || fileSize == 0) return nullptr;
  auto* ring = static_cast<KerFileRing*>(calloc(1, sizeof(KerFileRing)));
  if (!ring) return nullptr;
  ring->Digits = digits;
  ring->IndexSpace = 1;
  for (uint32_t i = 0; i < digits; ++i) ring->IndexSpace *= 10;
  // The older files that fit beside the current one: a total of 100 with files of 30 gives 99 / 30
  // = 3, so four files with the current one. The result is held to a quarter of the index space,
  // but is never below 2.
  uint64_t kept = totalSize ? (totalSize - 1) / fileSize : 0;
  if (kept > ring->IndexSpace / 4) kept = ring->IndexSpace / 4;
  if (kept < 2) kept = 2;
  ring->Kept = static_cast<uint32_t>(kept);
  ring->FileSize = fileSize;
  ring->OnOpen = onOpen;
  ring->User = user;
  const std::string baseText = base, extensionText = extension;
  std::string name = baseText + std::string(digits, '0') + extensionText;
  ring->Name = strdup(name.c_str());
  ring->DigitsPos = static_cast<uint32_t>(baseText.size());
  ring->ExtensionPos = ring->DigitsPos + digits;

  const uint32_t space = ring->IndexSpace;
  std::vector<bool> present = PresentIndexes(ring, baseText, extensionText);
  uint32_t newest = 0;
  if (present[space - 1]) {
    // The numbering has wrapped: the newest closes the run of files that starts at 0.
    newest = space - 1;
    // For 998, 999, 000 and 001 the run from 0 ends at 1, which is the newest. If 000 is absent,
    // the newest stays at the last index.
    for (uint32_t i = 0; i < space && present[i]; ++i) newest = i;
  } else {
    for (uint32_t i = 0; i < space; ++i)
      if (present[i]) newest = i;
  }
  // Without continueNewest the current file will be newest + 1, so the window starts one later;
  // either way Kept indexes lie before the current one. Files outside it are removed.
  ring->Oldest = Wrap(static_cast<int64_t>(newest) + (continueNewest ? 0 : 1) - ring->Kept, space);
  for (uint32_t i = 0; i < space; ++i)
    if (present[i] && !InWindow(i, ring->Oldest, newest, space)) KerFileRemoveUtf8(NameOf(ring, i).c_str());

  uint32_t current = continueNewest ? newest : Wrap(static_cast<int64_t>(newest) + 1, space);
  // Append mode keeps the content of a file that is being continued.
  if (!OpenIndex(ring, current, "ab+")) {
    free(ring->Name);
    free(ring);
    return nullptr;
  }
  if (ring->OnOpen)
    ring->OnOpen(ring, ring->User);
  else
    fseek(ring->File, 0, SEEK_END);
  // The position gives the bytes already in the file, so a continued file counts towards FileSize.
  // With a callback, it is wherever the callback left it.
  long position = ftell(ring->File);
  ring->Written = position > 0 ? static_cast<uint64_t>(position) : 0;
  ring->LastGood = current;
  return ring;
}

// Writes the bytes whole into one file, changing files first when they would pass FileSize. A
// block larger than FileSize is not split: it goes into the new file.
void KerFileRingWrite(KerFileRing* ring, const void* bytes, size_t n) {
  if (!ring || !ring->IsOpen) return;
  if (ring->Written + n > ring->FileSize) {
    const uint32_t space = ring->IndexSpace;
    CloseFile(ring);
    uint32_t next = Wrap(static_cast<int64_t>(ring->Current) + 1, space);
    if (next == ring->Oldest) return;
    // The window is full, so the oldest file goes before a new one is added. The file may never
    // have existed, for example in a young ring, hence the check.
    if (Wrap(static_cast<int64_t>(ring->Current) - ring->Oldest, space) == ring->Kept) {
      std::string oldest = NameOf(ring, ring->Oldest);
      if (KerFileExistsUtf8(oldest.c_str()) == 0) KerFileRemoveUtf8(oldest.c_str());
      ring->Oldest = Wrap(static_cast<int64_t>(ring->Oldest) + 1, space);
    }
    // Each failed attempt gives up one more file, until Oldest reaches the index to be opened. The
    // ring then stays closed and later writes return at once.
    while (!OpenIndex(ring, next, "wb")) {
      // Perhaps the disk is full: give up the oldest file and try again.
      if (ring->Oldest == next) return;
      KerFileRemoveUtf8(NameOf(ring, ring->Oldest).c_str());
      ring->Oldest = Wrap(static_cast<int64_t>(ring->Oldest) + 1, space);
    }
    ring->Written = 0;
    if (ring->OnOpen) {
      ring->OnOpen(ring, ring->User);
      long position = ftell(ring->File);
      uint64_t wrote = position > 0 ? static_cast<uint64_t>(position) : 0;
      // What the callback wrote counts for at most a quarter of the file: with FileSize 1000, a
      // start of 400 bytes counts as 250, which leaves 750 for data.
      ring->Written = wrote < ring->FileSize / 4 ? wrote : ring->FileSize / 4;
    }
    ring->LastGood = next;
  }
  fwrite(bytes, 1, n, ring->File);
  ring->Written += n;
}

// Never changes files, so the bytes stay in the current one even past FileSize; the next
// KerFileRingWrite sees the larger count and moves on. Only the bytes fwrite accepted are counted,
// and fewer than n gives 0.
int KerFileRingWriteFlush(KerFileRing* ring, const void* bytes, size_t n) {
  if (!ring || !ring->IsOpen) return 0;
  size_t done = fwrite(bytes, 1, n, ring->File);
  fflush(ring->File);
  ring->Written += done;
  return done == n ? 1 : 0;
}

void KerFileRingFlush(KerFileRing* ring) {
  if (ring && ring->IsOpen) fflush(ring->File);
}

// Accepts null and a ring whose file is already closed. The ring itself is freed, so the pointer
// must not be used afterwards.
void KerFileRingClose(KerFileRing* ring) {
  if (!ring) return;
  if (ring->IsOpen) fflush(ring->File);
  CloseFile(ring);
  free(ring->Name);
  free(ring);
}
