#include "keyfold/internal/files/files.h"

#include "keyfold/pkg/util/util.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace keyfold::files {

util::Result<std::vector<std::string>> ReadLinesInReverse(const std::string& path, std::size_t count,
                                                          std::size_t blockSize) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Errorf("open {}: {}", path, std::strerror(errno));
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return util::Errorf("stat {}: cannot find the file size", path);
  if (blockSize == 0) blockSize = 4096;

  std::vector<std::string> kept;  // newest first
  std::string pending;            // the bytes after the last line feed seen, in file order
  auto keep = [&](std::string_view line) {
    auto trimmed = util::TrimSpace(line);
    if (!trimmed.empty()) kept.emplace_back(trimmed);
  };

  std::streamoff end = size;
  std::string block;
  while (end > 0 && kept.size() < count) {
    const std::streamoff start = end > static_cast<std::streamoff>(blockSize) ? end - blockSize : 0;
    block.resize(static_cast<std::size_t>(end - start));
    in.seekg(start);
    if (!in.read(block.data(), static_cast<std::streamsize>(block.size())))
      return util::Errorf("read {}: {}", path, std::strerror(errno));
    // Lines are taken from the end of the block; the head before its first line feed waits for the next
    // block.
    std::size_t tail = block.size();
    for (std::size_t i = block.size(); i-- > 0 && kept.size() < count;) {
      if (block[i] != '\n') continue;
      keep(block.substr(i + 1, tail - i - 1) + pending);
      pending.clear();
      tail = i;
    }
    pending = block.substr(0, tail) + pending;
    end = start;
  }
  if (end == 0 && kept.size() < count) keep(pending);
  return std::vector<std::string>(kept.rbegin(), kept.rend());
}

}  // namespace keyfold::files
