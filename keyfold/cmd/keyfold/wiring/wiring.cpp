// The start-up wiring of the identity provider's packages: which objects each
// package makes, in which order, and which routes go on which listener.
#include "keyfold/cmd/keyfold/wiring.h"

namespace keyfold::wiring {

void SetUpServices(router::Services& services) {
  SetUpStorage(services);  // validator, embedded database, archiver, login sessions
  SetUpVqs(services);      // audit entries to the video-management server
  SetUpOauth2(services);   // OAuth 2.0 provider, client-account mapper, account logon
}

void RegisterRoutes(const router::Routes& routes, router::Services& services) {
  RegisterStorageRoutes(routes, services);    // POST/OPTIONS /v1/clients, DELETE /v1/clients/{id}, POST /v1/backup
  RegisterAuthorizeRoutes(routes, services);  // /v1/authorize: login page or SMART-on-FHIR launch
  RegisterOauth2Routes(routes, services);     // token, introspect, revoke, discovery, keys, userinfo, docs
  RegisterNoticesRoutes(routes, services);    // /licenses for every method, the last public route
  RegisterTokenizerRoutes(routes, services);  // local: GET /v1/auth, GET /v1/jwks; key rotation
}

}  // namespace keyfold::wiring
