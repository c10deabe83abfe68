// Start-up of the audit client of the video-management server.
#include "keyfold/cmd/keyfold/wiring.h"

#include "keyfold/internal/vqs/audit.h"

namespace keyfold::wiring {

using namespace vqs;

void SetUpVqs(router::Services& services) {
  auto audit = NewAuditApi(services.configuration.Features, services.logger);
  if (!audit) {
    // Logged by NewAuditApi; logins go on without audit entries.
    services.Put<AuditApi>(std::make_shared<DefaultAuditApi>(nullptr, services.logger));
    return;
  }
  services.Put<AuditApi>(*audit);
}

}  // namespace keyfold::wiring
