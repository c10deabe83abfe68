// The server's display name for the login page: the video-management
// server's friendly name when it can be read, else the host name.
#pragma once

#include <functional>
#include <string>

namespace keyfold::server {

struct NameResolver {
  std::string Name;
};

// Reads the video-management server's friendly name; empty when unknown.
using FriendlyNameReader = std::function<std::string()>;

// The single resolver of the process, made at the first call.
NameResolver NewNameResolver(const FriendlyNameReader& friendlyName = nullptr);

}  // namespace keyfold::server
