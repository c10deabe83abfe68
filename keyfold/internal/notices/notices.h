// GET (and every other method of) /licenses on the public TLS listener: the
// licence notices of the open-source libraries the identity provider is built
// from, as an indented JSON array. The document is built into the program
// from notices.json (written by make_notices.py).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/net/net.h"
#include "keyfold/pkg/util/result.h"

namespace keyfold::notices {

struct License {
  std::string Key;                    // "key"
  std::string Name;                   // "name"
  std::string Version;                // "version"
  std::vector<std::string> Licenses;  // "license"
  std::string Content;                // "licenseContent"
  std::string Repository;             // "repository"
  std::string Copyright;              // "copyright"
};

// The built-in notices document.
std::string_view BuiltInNotices();

// Decodes a notices document; members not listed above are dropped.
util::Result<std::vector<License>> DecodeNotices(std::string_view document);

class LicesenseHandler {
 public:
  explicit LicesenseHandler(logging::Logger log, std::string_view document = BuiltInNotices())
      : Log(std::move(log)), document_(document) {}

  void Licenses(net::Request& req, net::Response& res);

  logging::Logger Log;

 private:
  std::string_view document_;
};

}  // namespace keyfold::notices
