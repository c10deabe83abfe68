// POST /v1/backup on the mutual-TLS listener: writes a backup folder and
// answers its path as plain text, or 500 with the error's text.
#pragma once

#include <memory>

#include "keyfold/internal/router/router.h"
#include "keyfold/internal/storage/archiver.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/net/net.h"

namespace keyfold::storage {

struct BackupHandler {
  logging::Logger Log;
  std::shared_ptr<Archiver> archiver;

  void RegisterRoutes(router::Router& router);
  // The request's body and parameters are not read.
  void HandleBackup(net::Request& req, net::Response& res);
};

}  // namespace keyfold::storage
