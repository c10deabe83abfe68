// Start-up of the OAuth 2.0 provider, the client-account mapper and the
// account handler; the token, introspection, revocation, discovery, key-set,
// user-info and documentation routes on the public listener.
#include "keyfold/cmd/keyfold/wiring.h"

#include "keyfold/internal/auth/auth.h"
#include "keyfold/internal/oauth2/handlers.h"
#include "keyfold/internal/oauth2/provider.h"
#include "keyfold/internal/storage/embedded_database.h"

namespace keyfold::wiring {

using namespace oauth2;
namespace {

// The provider's view of the client database: any failure is "not found".
class StoredClients : public ClientSource {
 public:
  explicit StoredClients(std::shared_ptr<storage::ClientStorer> store) : store_(std::move(store)) {}
  // Passes the store's result on unchanged, errors included. Nothing is cached in this class, so
  // each lookup asks the store again.
  util::Result<models::Client> GetClient(const std::string& clientId) override {
    return store_->FindClient(clientId);
  }

 private:
  std::shared_ptr<storage::ClientStorer> store_;
};

}  // namespace

// Runs after SetUpStorage, which supplies the client store; the signing material must already be
// in the services too. Fatal ends the process, so the pointers can be dereferenced below the
// check.
void SetUpOauth2(router::Services& services) {
  const auto& log = services.logger;
  auto material = services.Get<router::SigningMaterial>();
  auto store = services.Get<storage::ClientStorer>();
  if (!material || !store) log.Fatal("the OAuth 2.0 provider needs the signing key and the client database");
  // The provider is built once and shared: the token, authorization and tokenizer routes all fetch
  // this same object by type.
  services.Put(NewOauth2(services.configuration, std::make_shared<StoredClients>(store),
                         material->globalSecret, material->signingKey.Key));

  auto mapper = auth::NewFileMapper(services.configuration.Server.DataDir);
  if (!mapper) log.Fatal(mapper.error().Text());
  // The cast files the object under the ClientMapper interface, the type RegisterOauth2Routes asks
  // for. Stored as FileMapper, it would not be found under that type.
  services.Put(std::static_pointer_cast<auth::ClientMapper>(std::make_shared<auth::FileMapper>(*mapper)));
  // One login handler serves both the token route and the authorization endpoint.
  services.Put(std::make_shared<auth::LoginHandler>());
}

// Needs SetUpOauth2 to have run, because the provider is dereferenced here for its signing key.
// Handlers are all made first, then routed, then handed to the services.
void RegisterOauth2Routes(const router::Routes& routes, router::Services& services) {
  const auto& log = services.logger;
  const auto& conf = services.configuration;
  auto provider = services.Get<Provider>();
  auto accounts = services.Get<auth::LoginHandler>();
  auto token =
      std::make_shared<TokenHandler>(provider, log, accounts, conf, services.Get<auth::ClientMapper>());
  auto introspect = std::make_shared<IntrospectHandler>(provider, log);
  auto revoke = std::make_shared<RevokeTokenHandler>(provider, log);
  auto wellKnown = std::make_shared<WellKnownHandler>(log, conf, services.version);
  // The key set is fixed at this point and holds one key, the provider's signing key. The
  // tokenizer's rotating keys live in a separate chain with its own handler.
  auto keys = std::make_shared<JWKsHandler>(log, std::vector<jwt::KeyPtr>{provider->SigningKey()});
  auto userInfo = std::make_shared<UserInfoHandler>(log, provider);
  auto documentation = NewServiceDoumentationHandler(conf.Server.TemplateDir);
  // Unlike the failures in SetUpOauth2, this one is only logged. A default-constructed handler
  // takes the place of the failed one, so start-up continues and the documentation routes are
  // still registered.
  if (!documentation)
    log.Error("unable to setup service documentation handler " + documentation.error().Text());
  auto docs = std::make_shared<ServiceDocumentationHandler>(documentation ? *documentation
                                                                          : ServiceDocumentationHandler{});

  token->RegisterRoutes(routes.publicTls);
  introspect->RegisterRoutes(routes.publicTls);
  revoke->RegisterRoutes(routes.publicTls);
  wellKnown->RegisterRoutes(routes.publicTls);
  keys->RegisterRoutes(routes.publicTls);
  userInfo->RegisterRoutes(routes.publicTls);
  docs->RegisterRoutes(routes.publicTls);

  // The routes refer to the handlers; the services keep them alive.
  services.Put(token);
  services.Put(introspect);
  services.Put(revoke);
  services.Put(wellKnown);
  services.Put(keys);
  services.Put(userInfo);
  services.Put(docs);
}

}  // namespace keyfold::wiring
