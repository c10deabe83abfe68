// A registry store in a temporary folder, made the process's store through
// TARV_REGISTRY_ROOT for the test's duration.
#pragma once

#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace keyfold::vqs {

class TemporaryRegistry {
 public:
  TemporaryRegistry() {
    char pattern[] = "/tmp/keyfold-vqs-reg-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("TARV_REGISTRY_ROOT", root_.c_str(), 1);
  }
  ~TemporaryRegistry() {
    ::unsetenv("TARV_REGISTRY_ROOT");
    std::filesystem::remove_all(root_);
  }
  tarv::platform::registry::Registry Store() const {
    return tarv::platform::registry::Registry::open(root_).value();
  }
  void Set(std::string_view key, std::string_view name, const tarv::platform::registry::Value& value) const {
    auto store = Store();
    ASSERT_TRUE(store.create_key(key).ok());
    ASSERT_TRUE(store.set_value(key, name, value).ok());
  }

 private:
  std::filesystem::path root_;
};

}  // namespace keyfold::vqs
