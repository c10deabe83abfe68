#include "keyfold/internal/router/routes.h"

#include "keyfold/internal/authorize/services.h"
#include "keyfold/internal/notices/notices.h"
#include "keyfold/internal/oauth2/services.h"
#include "keyfold/internal/storage/services.h"
#include "keyfold/internal/tokenizer/services.h"
#include "keyfold/internal/vqs/services.h"

namespace keyfold::router {

void SetUpServices(Services& services) {
  storage::SetUpServices(services);  // validator, embedded database, archiver, login sessions
  vqs::SetUpServices(services);      // audit entries to the video-management server
  oauth2::SetUpServices(services);   // OAuth 2.0 provider, client-account mapper, account logon
  (void)services;
}

void RegisterRoutes(const Routes& routes, Services& services) {
  storage::RegisterRoutes(routes, services);  // POST/OPTIONS /v1/clients, DELETE /v1/clients/{id}, POST /v1/backup
  authorize::RegisterRoutes(routes, services);  // /v1/authorize: login page or SMART-on-FHIR launch
  oauth2::RegisterRoutes(routes, services);   // token, introspect, revoke, discovery, keys, userinfo, docs
  notices::RegisterRoutes(routes, services);  // /licenses for every method, the last public route
  tokenizer::RegisterRoutes(routes, services);  // local: GET /v1/auth, GET /v1/jwks; key rotation
  (void)routes;
  (void)services;
}

}  // namespace keyfold::router
