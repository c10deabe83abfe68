// How start-up wires this package in: SetUpServices makes the request
// validator, the embedded client database, the archiver and the login-session
// store, keeps them in the shared services and starts the value-log clean-up
// (every 6 hours) and the login-session sweep (every 60 seconds), both stopped
// by the services' shutdown hooks; RegisterRoutes adds the
// client-registration and backup routes to the mutual-TLS router.
//
// Other packages find the objects by type:
//   services.Get<storage::EmbeddedDatabase>(), Get<storage::ClientStorer>(),
//   Get<storage::AuthSessionMemoryStorage>(), Get<storage::Archiver>(),
//   Get<validator::Validator>().
#pragma once

#include "keyfold/internal/router/routes.h"

namespace keyfold::storage {

void SetUpServices(router::Services& services);
void RegisterRoutes(const router::Routes& routes, router::Services& services);

}  // namespace keyfold::storage
