// Writes small zip archives for tests, including entries a careful reader must refuse.
#pragma once

#include <minizip/zip.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace keyfold::testzip {

struct Entry {
  std::string name;
  std::string content;
  bool symlink = false;  // content is the link target
};

inline bool WriteZip(const std::string& path, const std::vector<Entry>& entries) {
  zipFile zf = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  if (zf == nullptr) return false;
  bool ok = true;
  for (const auto& e : entries) {
    zip_fileinfo info{};
    unsigned long mode =
        e.symlink ? (S_IFLNK | 0777) : (e.name.ends_with('/') ? (S_IFDIR | 0755) : (S_IFREG | 0644));
    info.external_fa = mode << 16;
    // Made by Unix (3) so that readers take the mode from the upper attribute bits.
    ok = ok && zipOpenNewFileInZip4(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                    nullptr, 0, (3 << 8) | 20, 0) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(zf, e.content.data(), static_cast<unsigned>(e.content.size())) == ZIP_OK;
    ok = ok && zipCloseFileInZip(zf) == ZIP_OK;
  }
  return zipClose(zf, nullptr) == ZIP_OK && ok;
}

}  // namespace keyfold::testzip
