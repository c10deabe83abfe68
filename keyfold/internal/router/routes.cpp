#include "keyfold/internal/router/routes.h"

namespace keyfold::router {

void SetUpServices(Services& services) {
  (void)services;
}

void RegisterRoutes(const Routes& routes, Services& services) {
  (void)routes;
  (void)services;
}

}  // namespace keyfold::router
