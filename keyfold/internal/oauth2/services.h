// How start-up wires this package in: SetUpServices builds the OAuth 2.0
// provider (over the client database, with the start-up signing key and
// global secret), the client-account mapper and the account handler;
// RegisterRoutes adds the token, introspection, revocation, discovery, key-set,
// user-info and service-documentation routes to the public router.
//
// Other packages find the objects by type: services.Get<oauth2::Provider>(),
// Get<auth::ClientMapper>(), Get<auth::LoginHandler>().
#pragma once

#include "keyfold/internal/router/routes.h"

namespace keyfold::oauth2 {

void SetUpServices(router::Services& services);
void RegisterRoutes(const router::Routes& routes, router::Services& services);

}  // namespace keyfold::oauth2
