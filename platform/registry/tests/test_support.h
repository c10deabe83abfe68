// A fresh store in a temporary folder per test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/registry/registry.h"

namespace tarv::platform::registry {

class TempStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarv-reg-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto opened = Registry::open(root_);
    ASSERT_TRUE(opened.ok());
    registry_.emplace(*opened);
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Valid only once SetUp has filled registry_.
  const Registry& reg() const { return *registry_; }

  std::filesystem::path root_;
  std::optional<Registry> registry_;
};

}  // namespace tarv::platform::registry
