/*
 * Works out the display name once per process, under call_once, and hands out copies; a later
 * call's reader is not consulted, even after an empty result.
 */
#include "keyfold/internal/server/name_resolver.h"

#include <unistd.h>

#include <mutex>

namespace keyfold::server {

NameResolver NewNameResolver(const FriendlyNameReader& friendlyName) {
  static std::once_flag once;
  static NameResolver resolver;
  std::call_once(once, [&] {
    std::string name = friendlyName ? friendlyName() : std::string();
    if (name.empty()) {
      char host[256] = {};
      if (::gethostname(host, sizeof host - 1) == 0) name = host;
    }
    resolver.Name = name;
  });
  return resolver;
}

}  // namespace keyfold::server
