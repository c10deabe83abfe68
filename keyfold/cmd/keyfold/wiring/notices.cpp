// Start-up of the /licenses route on the public listener.
#include "keyfold/cmd/keyfold/wiring.h"

#include "keyfold/internal/notices/notices.h"

namespace keyfold::wiring {

void RegisterNoticesRoutes(const router::Routes& routes, router::Services& services) {
  auto handler = std::make_shared<notices::LicesenseHandler>(services.logger);
  routes.publicTls.Handle("", "/licenses",
                          [handler](net::Request& req, net::Response& res) { handler->Licenses(req, res); });
  services.Put(handler);
}

}  // namespace keyfold::wiring
