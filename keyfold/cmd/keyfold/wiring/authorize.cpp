// Start-up of the authorization endpoint: the login page ("local-auth") or
// the SMART-on-FHIR launch ("smart-on-fhir") on the public listener.
#include "keyfold/cmd/keyfold/wiring.h"

#include "keyfold/internal/authorize/login_page.h"
#include "keyfold/internal/smart/ehr_handler.h"
#include "keyfold/internal/vqs/settings.h"

namespace keyfold::wiring {

using namespace authorize;

namespace {

// The handler of the configured provider, or none; a handler that cannot
// start is returned as an error.
util::Result<std::shared_ptr<OAuth2Handler>> NewAuthorizeHandler(
    BaseAuthHandler base, std::shared_ptr<auth::LoginHandler> accounts) {
  const std::string& provider = base.conf.Authentication.Provider;
  if (provider == "local-auth") {
    auto resolver = server::NewNameResolver([] {
      auto name = vqs::ReadServerFriendlyName();
      return name ? *name : std::string();
    });
    auto handler = NewLoginPageHandler(std::move(base), resolver, accounts);
    if (!handler) return handler.error();
    return std::static_pointer_cast<OAuth2Handler>(*handler);
  }
  if (provider == "smart-on-fhir") {
    auto options = smart::EhrClientOptions(base.conf);
    return std::static_pointer_cast<OAuth2Handler>(std::make_shared<smart::EhrHandler>(
        std::move(base), accounts, std::make_shared<net::CurlClient>(options)));
  }
  return std::shared_ptr<OAuth2Handler>();
}

}  // namespace

void RegisterAuthorizeRoutes(const router::Routes& routes, router::Services& services) {
  const auto& log = services.logger;
  auto clients = services.Get<storage::ClientStorer>();
  auto sessions = services.Get<storage::AuthSessionMemoryStorage>();
  auto provider = services.Get<oauth2::Provider>();
  auto validator = services.Get<validator::Validator>();
  if (!clients || !sessions || !provider || !validator)
    log.Fatal(
        "the authorization endpoint needs the client store, the login sessions, the provider and the "
        "validator");
  // The store refers to the client database and the sessions; keep them alive with it.
  auto store = std::shared_ptr<storage::AuthStorer>(
      new storage::AuthStore(*clients, *sessions), [clients, sessions](storage::AuthStorer* s) { delete s; });
  auto audit = services.Get<vqs::AuditApi>();
  BaseAuthHandler base(log, provider, services.configuration, validator, store, audit);
  auto handler = NewAuthorizeHandler(std::move(base), services.Get<auth::LoginHandler>());
  if (!handler) log.Exit(handler.error().Text());
  if (!*handler) {
    log.Info("no authentication provider registered");
    return;
  }
  (*handler)->RegisterRoutes(routes.publicTls);
  services.Put(*handler);
  log.Info("registered authentication provider: " + services.configuration.Authentication.Provider);
}

}  // namespace keyfold::wiring
