// Start-up wiring of the identity provider (used by main.cpp only): each of
// its packages gets its long-lived objects made and its routes added here, so
// the packages know nothing of one another's start-up and the router package
// is only the router and the services container.
//
// SetUpServices runs once the rate limiter exists, RegisterRoutes once the
// three routers exist. Objects that other packages use are kept in Services
// by type, e.g. services.Get<storage::ClientStorer>(), Get<oauth2::Provider>(),
// Get<auth::LoginHandler>(), Get<vqs::AuditApi>().
#pragma once

#include "keyfold/internal/router/routes.h"

namespace keyfold::wiring {

// In start-up order: request validator, embedded database, archiver and login
// sessions (with the value-log clean-up every 6 hours and the session sweep
// every 60 seconds), audit client, OAuth 2.0 provider (over the start-up
// signing key and global secret), client-account mapper, account handler.
// A package that cannot start logs a fatal entry (which ends the process).
void SetUpServices(router::Services& services);

// First the mutual-TLS routes (client registration, backup), then the public
// routes (authorization, token, introspection, revocation, discovery, key
// set, user info, service documentation, notices), then the local routes
// (tokenizer, with its key rotation).
void RegisterRoutes(const router::Routes& routes, router::Services& services);

// The steps of the two above, one per package.
void SetUpStorage(router::Services& services);
void SetUpVqs(router::Services& services);
void SetUpOauth2(router::Services& services);
void RegisterStorageRoutes(const router::Routes& routes, router::Services& services);
void RegisterAuthorizeRoutes(const router::Routes& routes, router::Services& services);
void RegisterOauth2Routes(const router::Routes& routes, router::Services& services);
void RegisterNoticesRoutes(const router::Routes& routes, router::Services& services);
void RegisterTokenizerRoutes(const router::Routes& routes, router::Services& services);

}  // namespace keyfold::wiring
