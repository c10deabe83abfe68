// The certificate manager's fixture (zrlib/sec/x509/tests/X509Fixture.h) with what its downloads
// need: the network provider state on a fake loopback interface, a DNS stand-in, the socket
// provider, and the downloads on the framework's HTTP client registered with the manager.
#pragma once

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/tests/FakeNet.h"
#include "zrlib/sec/x509/tests/X509Fixture.h"
#include "zrlib/web/x509http/X509HttpWeb.h"

namespace x509test {

class X509DownloadTest : public X509Test {
 protected:
  strmtest::Runner dns_;

  void SetUp() override {
    X509Test::SetUp();
    if (IsSkipped()) return;
    static FakeNet net;
    net = FakeNet{};
    net.itfs = {{1, "lo", {{"127.0.0.1", 8}}}};
    NetPvdCollectors collectors = net.Collectors();
    NetPvdSetCollectors(&collectors);
    g_extraInit = RegisterProviderState;
    X509HttpWebRegister();
  }
  void TearDown() override {
    X509Test::TearDown();
    X509HttpRegister(nullptr);
    g_extraInit = nullptr;
    NetPvdSetCollectors(nullptr);
  }

  // The manager's start (Start) followed by the DNS stand-in and the socket provider.
  void StartWithNet() {
    Start();
    ASSERT_GT(dns_.Start("Dns"), 0);
    dns_.Run([] {
      KerServeTypeId(KER_THREAD_TYPE_DNS, 1);
      KerSetReady(1);
    });
    KerThreadDesc d;
    NetPvdSockThreadDesc(&d);
    KER_T_HANDLE sock = KerThreadCreate(&d);
    ASSERT_GT(sock, 0);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(sock) != 0; }));
  }
};

}  // namespace x509test
