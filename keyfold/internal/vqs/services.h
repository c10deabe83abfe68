// How start-up wires this package in: SetUpServices keeps the audit API in
// the shared services, services.Get<vqs::AuditApi>(), which is always
// present; when audit entries are off or the video-management server's
// settings cannot be used it sends nothing.
#pragma once

#include "keyfold/internal/router/routes.h"

namespace keyfold::vqs {

void SetUpServices(router::Services& services);

}  // namespace keyfold::vqs
