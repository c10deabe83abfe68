// Fixture of the TLS connection tests: the revocation CA with a server certificate "srv"
// (srv.test) and a stranger from another CA, the revocation registry module, a probe standing in
// for "X509 Mng", and a runner thread "Conn" on which a connection's steps run.
#pragma once

#include <cstdlib>

#include "zrlib/sec/sec/tests/SecFixture.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/sec/sec/X509Rev.h"

namespace sectest {

// A running kernel with the revocation registry module and a probe standing in for "X509 Mng".
class RegistryTest : public strmtest::StrmTest {
 protected:
  strmtest::MessProbe* mng_ = nullptr;
  KerModuleDesc registryDesc_{};
  void* registry_ = nullptr;

  // Starts the kernel, the registry and the probe, and a runner thread of that name.
  void StartRegistry(const char* runnerName, strmtest::Runner** runner) {
    strmtest::StrmTest::SetUp();
    X509RevRegistryModuleDesc(&registryDesc_);
    registry_ = calloc(1, registryDesc_.Size());
    registryDesc_.Init(registry_, nullptr);
    mng_ = &NewProbe();
    mng_->Create("X509 Mng");
    X509RevSetMngHandle(mng_->handle);
    *runner = &NewRunner();
    ASSERT_GT((*runner)->Start(runnerName), 0);
  }
  void TearDown() override {
    strmtest::StrmTest::TearDown();
    registryDesc_.Stop(registry_);
    free(registry_);
  }
};

class TlsConnTest : public RegistryTest {
 protected:
  strmtest::Runner* conn_ = nullptr;

  static void SetUpTestSuite() {
    MakeRevocationCa();
    MakeIssued("srv", "srv.test", "ca");
    MakeCa("other");
    MakeIssued("stranger", "stranger", "other");
  }
  void SetUp() override { StartRegistry("Conn", &conn_); }
};

}  // namespace sectest
