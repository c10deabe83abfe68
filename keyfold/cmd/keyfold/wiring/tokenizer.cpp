// Start-up of the tokenizer: key chain and rotation, GET /v1/auth and
// GET /v1/jwks on the localhost listener.
#include "keyfold/cmd/keyfold/wiring.h"

#include "keyfold/internal/proxy/proxy.h"
#include "keyfold/internal/tokenizer/handler.h"

namespace keyfold::wiring {

using namespace tokenizer;

void RegisterTokenizerRoutes(const router::Routes& routes, router::Services& services) {
  const auto& conf = services.configuration;
  auto provider = services.Get<oauth2::Provider>();
  if (!provider) services.logger.Fatal("the tokenizer needs the OAuth 2.0 provider");

  auto chain = std::make_shared<KeyChain>();
  KeyRotation::Options rotation;
  rotation.interval = conf.Tokenizer.JWTKeysRotationInterval;
  auto rotator = std::make_shared<KeyRotation>(services.logger, chain, rotation);
  rotator->Start();
  services.OnShutdown([rotator] { rotator->Stop(); });

  net::CurlClientOptions client;
  client.proxy = proxy::NewFactory(conf.Features).GetProxy().Func;
  auto auth = NewHandler(services.logger, chain, provider, conf.Cloud, client);
  auto keys = std::make_shared<KeysHandler>(services.logger, chain);
  auth->RegisterRoutes(routes.localTls);
  keys->RegisterRoutes(routes.localTls);

  // The routes refer to the handlers; the services keep them alive.
  services.Put(chain);
  services.Put(rotator);
  services.Put(auth);
  services.Put(keys);
}

}  // namespace keyfold::wiring
