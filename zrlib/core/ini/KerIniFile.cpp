// Ini files on disk. Saving writes Path".inw", turns it into Path".inn", moves the old
// file to Path".ino" and the new one into place, syncing each step, so one complete
// copy exists under Path, ".inn" or ".ino" at every moment. Reading takes the first
// complete one and puts it back under Path. Files hold CR LF line ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/core/ini/KerIni.h"

namespace {

bool ReadWhole(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Text mode: CR LF arrives as LF.
std::string FromTextMode(const std::string& raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i)
    if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) text += raw[i];
  return text;
}

std::string ToTextMode(const char* text, size_t length) {
  std::string raw;
  raw.reserve(length + length / 16);
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\n') raw += '\r';
    raw += text[i];
  }
  return raw;
}

bool ChecksumSound(const std::string& text) {
  if (text.size() < 2) return false;
  std::string tail = text.substr(text.size() - 2);
  if (tail == "##") return true;
  unsigned sum = 0;
  for (size_t i = 0; i < text.size() - 2; ++i)
    if (text[i] != '\r' && text[i] != '\n') sum += static_cast<unsigned char>(text[i]);
  char digits[3];
  snprintf(digits, sizeof digits, "%02x", sum & 0xFF);
  return tail == digits;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void SyncFolder(const std::string& path) {
  int fd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Ini files may hold secrets (the database password), so only their owner may read them.
bool WriteDurably(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (fchmod(fd, 0600) != 0) {
    close(fd);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  bool ok = fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

void Remove(const std::string& path) {
  unlink(path.c_str());
}

bool Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return false;
  SyncFolder(to);
  return true;
}

bool SaveOnce(KerIni* store, const std::string& path) {
  const std::string inw = path + ".inw", inn = path + ".inn", ino = path + ".ino";
  {
    std::lock_guard<std::mutex> lock(store->Lock);
    store->Changed = 0;
  }
  size_t length = 0;
  char* text = KerIniFormat(store, &length);
  bool written = WriteDurably(inw, ToTextMode(text, length));
  free(text);
  if (!written) {
    Remove(inw);
    return false;
  }
  Remove(inn);
  if (!Rename(inw, inn)) {
    Remove(inw);
    return false;
  }
  Remove(ino);
  if (Exists(path) && !Rename(path, ino)) return false;
  Remove(path);
  if (!Rename(inn, path)) return false;
  Remove(ino);
  SyncFolder(path);
  return true;
}

}  // namespace

char* KerIniFileRead(const char* path, uint32_t checksum, size_t* length) {
  const std::string base = path;
  const std::string candidates[3] = {base, base + ".inn", base + ".ino"};
  std::string raw;
  int taken = -1;
  for (int i = 0; i < 3 && taken < 0; ++i) {
    if (!ReadWhole(candidates[i], &raw)) continue;
    if (!checksum || ChecksumSound(FromTextMode(raw))) taken = i;
  }
  if (taken < 0) return nullptr;
  std::string text = FromTextMode(raw);
  char* out = static_cast<char*>(malloc(text.size() + 1));
  memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  *length = text.size();

  bool restored = true;
  if (taken > 0) {
    // Put the copy back under Path atomically, so a crash here cannot leave a torn Path.
    const std::string temp = base + ".inw";
    restored = WriteDurably(temp, raw) && Rename(temp, base);
    if (!restored) Remove(temp);
  }
  if (restored) {
    Remove(base + ".inw");
    Remove(base + ".ino");
    Remove(base + ".inn");
    SyncFolder(base);
  }
  return out;
}

int KerIniFileWrite(KerIni* store, const char* path) {
  if (!path) return 0;
  std::lock_guard<std::mutex> saving(store->SaveLock);
  while (store->Changed) {
    if (!SaveOnce(store, path)) {
      store->Changed = 1;  // the next save retries
      fprintf(stderr, "KerIni: saving %s failed: %s\n", path, strerror(errno));
      return 0;
    }
  }
  return 1;
}

void KerIniLoad(KerIni* store) {
  size_t length = 0;
  char* text = store->Path ? KerIniFileRead(store->Path, store->Checksum, &length) : nullptr;
  KerIniParse(store, text, length);
  if (length == 0) store->Changed = 1;  // an empty file is written out at the next save
  free(text);
}
