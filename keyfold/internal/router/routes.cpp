#include "keyfold/internal/router/routes.h"

#include "keyfold/internal/notices/notices.h"
#include "keyfold/internal/storage/services.h"

namespace keyfold::router {

void SetUpServices(Services& services) {
  storage::SetUpServices(services);  // validator, embedded database, archiver, login sessions
  (void)services;
}

void RegisterRoutes(const Routes& routes, Services& services) {
  storage::RegisterRoutes(routes, services);  // POST/OPTIONS /v1/clients, DELETE /v1/clients/{id}, POST /v1/backup
  notices::RegisterRoutes(routes, services);  // /licenses for every method, the last public route
  (void)routes;
  (void)services;
}

}  // namespace keyfold::router
