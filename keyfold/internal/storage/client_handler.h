// The client-registration endpoints of the mutual-TLS listener:
// OPTIONS and POST /v1/clients register a client (answering its id and, for a
// confidential client, its secret, shown this once); DELETE /v1/clients/{id}
// removes a confidential client that proves its secret with HTTP Basic.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "keyfold/internal/models/client_factory.h"
#include "keyfold/internal/router/router.h"
#include "keyfold/internal/storage/embedded_database.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/net/net.h"
#include "keyfold/pkg/validator/validator.h"

namespace keyfold::storage {

class ClientHandler {
 public:
  // Registers the registration request's cross-field rules with the validator.
  ClientHandler(logging::Logger log, std::shared_ptr<ClientStorer> store,
                std::shared_ptr<validator::Validator> validator);

  void RegisterRoutes(router::Router& router);

  void RegisterClient(net::Request& req, net::Response& res);
  void DeleteClient(net::Request& req, net::Response& res);

  validator::ErrorBag ValidateClientRequest(const models::PostClientRequest& request) const;

 private:
  logging::Logger log_;
  std::shared_ptr<ClientStorer> store_;
  std::shared_ptr<validator::Validator> validator_;
  const std::vector<std::string> responseTypes_{"code", ""};
  const std::vector<std::string> grantTypes_{"authorization_code", "refresh_token", "client_credentials"};
  const std::vector<std::string> applicationTypes_{"web"};
};

// The record the validator checks for a registration request.
validator::Record PostClientRequestRecord(const models::PostClientRequest& request);

}  // namespace keyfold::storage
