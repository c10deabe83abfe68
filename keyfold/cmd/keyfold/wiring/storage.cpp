// Start-up of the storage package: the request validator, the embedded client
// database, the archiver and the login sessions with their background tasks;
// the registration and backup routes on the mutual-TLS listener.
#include "keyfold/cmd/keyfold/wiring.h"

#include "keyfold/internal/storage/archiver.h"
#include "keyfold/internal/storage/backup_handler.h"
#include "keyfold/internal/storage/client_handler.h"
#include "keyfold/internal/storage/periodic_task.h"
#include "keyfold/internal/storage/session_storage.h"
#include "keyfold/internal/validators/validators.h"

namespace keyfold::wiring {

using namespace storage;
namespace {

// Converts to nanoseconds without loss when passed to StartTask.
constexpr std::chrono::hours kValueLogCleanUpPeriod{6};
// An expired session can stay in memory for about a minute until the next sweep removes it.
constexpr std::chrono::seconds kSessionSweepPeriod{60};

// Runs the task until shutdown; the services keep it alive.
void StartTask(router::Services& services, std::chrono::nanoseconds period, std::function<void()> work) {
  auto task = std::make_shared<PeriodicTask>(period, std::move(work));
  // The callback's copy of the pointer is what keeps the task alive; without it the task would be
  // destroyed when StartTask returns.
  services.OnShutdown([task] { task->Stop(); });
}

}  // namespace

void SetUpStorage(router::Services& services) {
  const auto& log = services.logger;
  auto validator = validators::NewValidator();
  if (!validator.ok()) log.Fatal(validator.error().Text());
  services.Put(std::make_shared<validator::Validator>(std::move(validator).value()));

  const auto& server = services.configuration.Server;
  // The cast drops fractions of a second: 1500 ms becomes 1 s, and anything under a second becomes
  // 0.
  auto ttl = std::chrono::duration_cast<std::chrono::seconds>(server.PublicClientTTL);
  auto opened = NewEmbeddedDatabase(server.DataDir, ttl, log);
  if (!opened.ok()) log.Fatal("unable to configure database, " + opened.error().Text());
  std::shared_ptr<EmbeddedDatabase> db = std::move(opened).value();
  services.Put(db);
  // The same database is filed under two types, since services are looked up by type. Route code
  // asks for the ClientStorer interface and gets this one instance.
  services.Put(std::static_pointer_cast<ClientStorer>(db));
  services.Put(std::make_shared<Archiver>(*db, server.DataDir));
  // Capturing db by value keeps the database alive for as long as the task can run.
  StartTask(services, kValueLogCleanUpPeriod, [db] { db->RunValueLogCleanUp(); });

  auto sessions = std::make_shared<AuthSessionMemoryStorage>();
  services.Put(sessions);
  // The logger is captured by copy, so the task does not depend on the reference held by this
  // function.
  StartTask(services, kSessionSweepPeriod, [sessions, log] {
    sessions->RemoveExpiredSessions();
    log.Debug("sessions removed");
  });
}

// Call after SetUpStorage, which puts in the store, validator and archiver fetched here. Both
// handlers go on the mutual-TLS listener only.
void RegisterStorageRoutes(const router::Routes& routes, router::Services& services) {
  auto clients = std::make_shared<ClientHandler>(services.logger, services.Get<ClientStorer>(),
                                                 services.Get<validator::Validator>());
  clients->RegisterRoutes(routes.publicMtls);
  services.Put(clients);

  auto backup = std::make_shared<BackupHandler>(BackupHandler{services.logger, services.Get<Archiver>()});
  backup->RegisterRoutes(routes.publicMtls);
  // Kept in the services so that the handler outlives this function, as its routes need it.
  services.Put(backup);
}

}  // namespace keyfold::wiring
