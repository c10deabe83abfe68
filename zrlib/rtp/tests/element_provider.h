// A provider thread offering element types through the resource manager, shared by the element
// tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "strm/tests/strm_fixture.h"
#include "zrlib/media/MediaElement.h"

namespace strmtest {

struct ElementProvider {
  ElementProvider(const char* name, std::vector<MediaElementType> types)
      : name(name), types(std::move(types)), providers(this->types.size()) {}

  void Start(KER_T_HANDLE rm) {
    thread.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&reg, m);
      if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&reg, m);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    ASSERT_GT(thread.Start(name), 0);
    thread.Run([this, rm] {
      StrmRegistryInit(&reg, this, nullptr);
      StrmRegistrySetRm(&reg, rm);
      const auto n = uint32_t(types.size());
      count = MediaElementRegisterAll(&reg, types.data(), n, providers.data(), n);
    });
  }
  void Stop() {
    thread.Run([this] {
      for (uint32_t i = 0; i < count; ++i) MediaElementUnregister(providers[i]);
      StrmRegistryDestroy(&reg);
    });
  }

  const char* name;
  std::vector<MediaElementType> types;
  Runner thread;
  StrmRegistry reg{};
  std::vector<StrmSimpleProvider*> providers;
  uint32_t count = 0;
};

}  // namespace strmtest
