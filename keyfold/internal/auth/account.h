// Accounts that client-credentials clients act as: the Account record and
// the client-account.json mapping from client id to account.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "keyfold/pkg/util/result.h"

namespace keyfold::auth {

struct Account {
  std::string Name;
  std::string Domain;
  // "DOMAIN\Name", or Name alone without a domain.
  std::string String() const { return Domain.empty() ? Name : Domain + "\\" + Name; }
};

// Name of 1 to 255 characters, domain of at most 255, neither holding any of
// " [ ] : ; | = + * ? < > / or backslash.
util::Result<Account> NewAccount(std::string_view name, std::string_view domain);

class ClientMapper {
 public:
  virtual ~ClientMapper() = default;
  virtual util::Result<Account> GetByClientID(std::string_view clientId) const = 0;
};

inline constexpr const char* kClientAccountFile = "client-account.json";
// What a new mapping file holds: one empty record.
inline constexpr std::string_view kEmptyMapping = R"([{"client_id": "", "user_name": "", "domain": ""}])";

// Reads client-account.json when it has changed since the last look-up (its inode, size
// or modification time differ), so edits take effect at once without a read
// and parse on every token request.
class FileMapper : public ClientMapper {
 public:
  explicit FileMapper(std::string path) : path_(std::move(path)), read_(std::make_shared<LastRead>()) {}
  util::Result<Account> GetByClientID(std::string_view clientId) const override;
  const std::string& Path() const { return path_; }

 private:
  struct Stamp {
    unsigned long long inode = 0, size = 0;
    long long modified = -1;  // nanoseconds; -1: none read
    bool operator==(const Stamp&) const = default;
  };
  using Parsed = std::shared_ptr<const nlohmann::json>;
  struct LastRead {
    std::shared_mutex mutex;
    Stamp stamp;
    util::Result<Parsed> records = util::Error("not read");  // guarded by mutex
  };
  util::Result<Parsed> Records() const;

  std::string path_;
  std::shared_ptr<LastRead> read_;
};

// The mapper over client-account.json in the data directory; creates the file
// with one empty record and mode 0600 when it does not exist.
util::Result<FileMapper> NewFileMapper(std::string_view dataDir);

}  // namespace keyfold::auth
