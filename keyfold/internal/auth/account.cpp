/*
 * Checks accounts and looks them up by client id in a JSON file. NewFileMapper makes sure the file
 * exists and gives its path to a FileMapper. GetByClientID gets the parsed file from Records,
 * which keeps it in a cache shared by copies of the mapper and guarded by a mutex. The parsed
 * document is constant and held by shared pointer, so a look-up can go on reading it while another
 * thread replaces the cache.
 */
#include "keyfold/internal/auth/account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace keyfold::auth {
namespace {

bool HasInvalidCharacter(std::string_view text) {
  return text.find_first_of("\"[]:;|=+*?<>/\\") != std::string_view::npos;
}

// A missing or null member counts as empty text. A member of another type, such as a number, makes
// get throw, which GetByClientID turns into an error.
std::string MemberText(const nlohmann::json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || it->is_null()) return "";
  return it->get<std::string>();
}

}  // namespace

util::Result<Account> NewAccount(std::string_view name, std::string_view domain) {
  if (name.empty() || name.size() > 255 || HasInvalidCharacter(name)) {
    return util::Error("name contains invalid characters");
  }
  if (domain.size() > 255 || HasInvalidCharacter(domain)) {
    return util::Error("domain contains invalid characters");
  }
  return Account{std::string(name), std::string(domain)};
}

util::Result<FileMapper> NewFileMapper(std::string_view dataDir) {
  std::string path = (std::filesystem::path(dataDir).lexically_normal() / kClientAccountFile).string();
  // O_EXCL makes the test for the file and its creation one step, so an existing mapping is never
  // overwritten; EEXIST is then the normal case.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return FileMapper(path);
    return util::Error("open " + path + ": " + std::strerror(errno));
  }
  ssize_t written = ::write(fd, kEmptyMapping.data(), kEmptyMapping.size());
  // close may change errno, so it is kept first.
  int saved = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(kEmptyMapping.size())) {
    // A partly written file must not stay, or the next start would accept it as an existing
    // mapping. A short write sets no errno, hence EIO.
    std::filesystem::remove(path);
    return util::Error("write " + path + ": " + std::strerror(written < 0 ? saved : EIO));
  }
  return FileMapper(path);
}

util::Result<FileMapper::Parsed> FileMapper::Records() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return util::Error("open " + path_ + ": " + std::strerror(errno));
  // The stamp is taken before the file is read. If the file changes in between, the stored stamp
  // is the older one and the next look-up reads again.
  Stamp stamp{static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size),
               static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  {
    std::shared_lock reading(read_->mutex);
    if (stamp == read_->stamp) return read_->records;
  }
  std::lock_guard lock(read_->mutex);
  if (stamp == read_->stamp) return read_->records;  // read by another thread meanwhile
  std::ifstream in(path_, std::ios::binary);
  if (!in) return util::Error("open " + path_ + ": " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  auto records = nlohmann::json::parse(text.str(), nullptr, false);
  // The stamp is stored for invalid JSON as well, so that error is repeated without parsing until
  // the file changes. A failed open leaves the stamp alone and is tried again.
  read_->stamp = stamp;
  if (records.is_discarded()) {
    read_->records = util::Error("client-account mapping is not valid JSON");
  } else {
    read_->records = Parsed(std::make_shared<const nlohmann::json>(std::move(records)));
  }
  return read_->records;
}

util::Result<Account> FileMapper::GetByClientID(std::string_view clientId) const {
  auto read = Records();
  if (!read) return read.error();
  const nlohmann::json& records = **read;
  try {
    if (!records.is_array()) return util::Error("client-account mapping is not a JSON array");
    for (const auto& record : records) {
      if (!record.is_object())
        return util::Error("client-account mapping holds a record that is not an object");
      // The first record with the id wins, and its names are checked only now, by NewAccount.
      if (MemberText(record, "client_id") == clientId) {
        return NewAccount(MemberText(record, "user_name"), MemberText(record, "domain"));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return util::Error(e.what());
  }
  return util::Error("could not find mapping for " + std::string(clientId));
}

}  // namespace keyfold::auth
