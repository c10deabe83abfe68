// A user of the machine as logins and tokens see it: SID, "DOMAIN\name" and
// the groups (SID and display name) the user belongs to.
#pragma once

#include <string>
#include <vector>

namespace keyfold::auth {

struct Group {
  std::string SID;
  std::string Name;
};

struct UserInfo {
  std::vector<Group> Groups;  // no defined order
  std::string UserSID;
  std::string Username;
};

}  // namespace keyfold::auth
