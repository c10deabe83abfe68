// Operating-system accounts for the identity provider's logins: the Linux
// stand-ins for the Windows logon, account, group and SID calls. Passwords and
// account state go through PAM (service "keyfold"), users and groups through
// NSS. Users and groups are named "DOMAIN\name" with the upper-case short host
// name as the domain of local accounts, and carry Windows-style SIDs: the
// host's own when it resolves them (sssd), otherwise derived from
// /etc/machine-id and the uid/gid (see README.md).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyfold/pkg/util/result.h"

namespace keyfold::windows {

// Account flags of NetUserGetInfo's flags word that the login checks.
inline constexpr std::uint32_t kAccountDisabled = 0x2;
inline constexpr std::uint32_t kAccountLockedOut = 0x10;

// A user of the operating system's user database.
struct OsUser {
  std::string sid;
  std::string primaryGroupSid;
  std::string username;  // DOMAIN\name
  std::string fullName;
  std::string homeDir;
  std::string accountName;  // the name the user database knows
  uid_t uid = 0;
  gid_t gid = 0;
};

struct GroupRecord {
  std::string sid;
  std::string name;
};

// Proof of a successful password check: who logged on and the groups the
// logon carries (the user's groups at the time of the logon).
struct LogonToken {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Upper-case short host name: the domain of local accounts.
std::string MachineName();

// "S-1-5-21-a-b-c": derived from /etc/machine-id (see README.md).
std::string MachineSid();
// Derived from a machine id text (32 hex digits); exposed for tests.
std::string MachineSidFromId(std::string_view machineId);

// SIDs of a uid or gid: the host's own when it resolves one, else derived.
std::string UserSid(uid_t uid);
std::string GroupSid(gid_t gid);
// The uid or gid behind a derived SID of this machine.
std::optional<uid_t> UidFromSid(std::string_view sid);
std::optional<gid_t> GidFromSid(std::string_view sid);

// Looks up a user account by name ("name", ".\name", "HOST\name"); groups
// and other domains are not found.
util::Result<OsUser> LookupUser(std::string_view name);

// Checks a password through PAM with the "keyfold" service (authentication
// and account management). Errors: "call to LogonUserW failed".
util::Result<LogonToken> LogonUser(std::string_view name, std::string_view domain, std::string_view password);

// SIDs of the groups a logon carries.
std::vector<std::string> GetGlobalGroupsFromToken(const LogonToken& token);

// Names of the user's groups from the group database, primary group included.
util::Result<std::vector<std::string>> GetUserGlobalGroups(std::string_view name, std::string_view domain);
// SIDs of the user's groups (primary group included).
util::Result<std::vector<std::string>> GetUserLocalGroups(const OsUser& user);

// Resolves a group SID or a group name to its record.
util::Result<GroupRecord> LookupGroupSid(std::string_view sid);
util::Result<GroupRecord> LookupGroupName(std::string_view name);

// Account flags word: kAccountDisabled when the account has expired,
// kAccountLockedOut when its password is locked. Error "user %s does not
// exist" when there is no such user.
util::Result<std::uint32_t> NetUserGetInfo(std::string_view domain, std::string_view name);

// Name of the PAM service used by LogonUser.
inline constexpr const char* kPamService = "keyfold";

}  // namespace keyfold::windows
