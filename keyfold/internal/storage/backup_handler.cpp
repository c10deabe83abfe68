/*
 * Serves POST /v1/backup: the backup runs within the request, and the plain-text answer is the new
 * folder's path or, with status 500, the error text.
 */
#include "keyfold/internal/storage/backup_handler.h"

namespace keyfold::storage {
namespace {

void SendText(net::Response& res, unsigned status, std::string body) {
  res.result(status);
  res.set(net::http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.prepare_payload();
}

}  // namespace

void BackupHandler::RegisterRoutes(router::Router& router) {
  // The route captures this, so the handler must outlive the router.
  router.Handle("POST", "/v1/backup",
                [this](net::Request& req, net::Response& res) { HandleBackup(req, res); });
}

void BackupHandler::HandleBackup(net::Request&, net::Response& res) {
  auto folder = archiver->DoBackup();
  if (!folder.ok()) {
    SendText(res, 500, folder.error().Text());
    return;
  }
  SendText(res, 200, folder.value());
}

}  // namespace keyfold::storage
