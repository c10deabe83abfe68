// How start-up wires the tokenizer in: RegisterRoutes makes the key chain,
// starts the key rotation (stopped by the shutdown hooks), builds the
// handlers with the cloud key-set verifier and adds GET /v1/auth and
// GET /v1/jwks to the localhost router.
#pragma once

#include "keyfold/internal/router/routes.h"

namespace keyfold::tokenizer {

void RegisterRoutes(const router::Routes& routes, router::Services& services);

}  // namespace keyfold::tokenizer
