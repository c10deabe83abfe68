// A provider thread offering element types through the resource manager, shared by the element
// tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/media/media/MediaElement.h"

namespace strmtest {

struct ElementProvider {
  // The registry, its providers and the thread that serves them live together here. The provider
  // list is sized from the member because the parameter has been moved from by then, which works
  // because types is declared before providers.
  ElementProvider(const char* name, std::vector<MediaElementType> types)
      : name(name), types(std::move(types)), providers(this->types.size()) {}

  void Start(KER_T_HANDLE rm) {
    // Set before the thread starts, so the handler is in place for its first message. Control and
    // resource manager messages go to the registry, which is initialised on the same thread
    // further down.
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
      // Just the first count entries were filled by the registration. They are unregistered before
      // the registry they belong to is destroyed, on the thread that created both.
      for (uint32_t i = 0; i < count; ++i) MediaElementUnregister(providers[i]);
      StrmRegistryDestroy(&reg);
    });
  }

  // An OPEN_REQ of type straight to the provider's address; the caller adds its configuration.
  KerMess* OpenRequest(int32_t type) const {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_OPEN_REQ, 256);
    KerMessAddIe(&m, &type, CDRI3_IE_TYPE, 4);
    // The address has a variable length, so its size is computed from its content and not taken
    // from the type.
    auto* addr = reinterpret_cast<const CDRI_S_ADDR*>(reg.DefaultAddress);
    KerMessAddIe(&m, addr, CDRI3_IE_ADDR, StrmAddrBytes(addr));
    return m;
  }
  // Sends an open request from probe; the OPEN_CONF's result as "id type reason", "ok" or "none".
  std::string Open(KerMess* m, MessProbe& probe, size_t* cursor) const {
    CDRI3_S_LINK_REF ref{7, 0};
    KerMessAddIe(&m, &ref, CDRI3_IE_LINK_REF, sizeof ref);
    KerMessSendFrom(m, thread.handle, probe.handle);
    for (;;) {
      // The caller keeps the cursor between calls, so a later open does not read an earlier
      // confirmation again. Other messages of the group are skipped, and a null message ends the
      // wait with "none".
      KerMess* r = probe.Next(KER_MESS_GROUP_CDRI3_USR_CTRL, cursor);
      if (!r) return "none";
      if (r->Id != KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_CONF) continue;
      CDRI3_S_TRACE_RESULT* result = nullptr;
      Cdri3MessResultGet(r, &result);
      if (!result) return "ok";
      return std::to_string(result->Id) + " " + std::to_string(result->Type) + " " +
             std::to_string(result->TypeSpecificId);
    }
  }

  const char* name;
  std::vector<MediaElementType> types;
  Runner thread;
  StrmRegistry reg{};
  std::vector<StrmSimpleProvider*> providers;
  uint32_t count = 0;
};

}  // namespace strmtest
