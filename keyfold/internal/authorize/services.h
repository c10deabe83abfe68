// How start-up wires the authorization endpoint in: NewAuthorizeHandler picks
// the handler of the authentication provider setting ("local-auth": the login
// page; "smart-on-fhir": the SMART-on-FHIR launch; anything else: none), and
// RegisterRoutes adds its routes to the public router and keeps it alive.
#pragma once

#include <memory>

#include "keyfold/internal/auth/auth.h"
#include "keyfold/internal/authorize/base_handler.h"
#include "keyfold/internal/router/routes.h"

namespace keyfold::authorize {

// The handler of the configured provider, or none; a handler that cannot
// start is returned as an error.
util::Result<std::shared_ptr<OAuth2Handler>> NewAuthorizeHandler(
    BaseAuthHandler base, std::shared_ptr<auth::LoginHandler> accounts);

void RegisterRoutes(const router::Routes& routes, router::Services& services);

}  // namespace keyfold::authorize
