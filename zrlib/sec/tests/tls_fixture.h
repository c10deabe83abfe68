// Fixture of the TLS connection tests: the revocation CA with a server certificate "srv"
// (srv.test) and a stranger from another CA, the revocation registry module, a probe standing in
// for "X509 Mng", and a runner thread "Conn" on which a connection's steps run.
#pragma once

#include <cstdlib>

#include "sec_fixture.h"
#include "strm/tests/strm_fixture.h"
#include "zrlib/sec/X509Rev.h"

namespace sectest {

class TlsConnTest : public strmtest::StrmTest {
 protected:
  strmtest::Runner* conn_ = nullptr;
  strmtest::MessProbe* mng_ = nullptr;
  KerModuleDesc registryDesc_{};
  void* registry_ = nullptr;

  static void SetUpTestSuite() {
    MakeRevocationCa();
    MakeIssued("srv", "srv.test", "ca");
    MakeCa("other");
    MakeIssued("stranger", "stranger", "other");
  }
  void SetUp() override {
    strmtest::StrmTest::SetUp();
    X509RevRegistryModuleDesc(&registryDesc_);
    registry_ = calloc(1, registryDesc_.Size());
    registryDesc_.Init(registry_, nullptr);
    mng_ = &NewProbe();
    mng_->Create("X509 Mng");
    X509RevSetMngHandle(mng_->handle);
    conn_ = &NewRunner();
    ASSERT_GT(conn_->Start("Conn"), 0);
  }
  void TearDown() override {
    strmtest::StrmTest::TearDown();
    registryDesc_.Stop(registry_);
    free(registry_);
  }
};

}  // namespace sectest
