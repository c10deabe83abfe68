// A throw-away registry root for the registry contract's tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "renovo/pkg/registry/registry.h"

namespace renovo::registry::testing {

// Gives each test its own registry in a fresh directory, removed on destruction. Member order
// matters: Open() assigns root while platform is initialized, and store is built from platform.
// The base keys are missing until CreateBaseKeys runs.
struct TempRegistry {
  std::filesystem::path root;
  tarv::platform::registry::Registry platform = Open();
  Registry store = Registry::New(platform, kBaseKey);

  tarv::platform::registry::Registry Open() {
    char tmpl[] = "/tmp/renovo-registry-XXXXXX";
    root = ::mkdtemp(tmpl);
    return tarv::platform::registry::Registry::open(root).value();
  }
  ~TempRegistry() { std::filesystem::remove_all(root); }

  void CreateBaseKeys() {
    (void)platform.create_key(store.DeploymentsKey());
    (void)platform.create_key(store.CommonKey());
  }
};

}  // namespace renovo::registry::testing
