// A connector through the real routing and data modules on the test cluster: the number router
// leads to an ext router whose connector is served by a client, its settings from CCT_CONNECTORS
// and the cache count going to CCT_CONNECTORS_BOUND. Timers and the cache's age run on the bench's
// virtual clock. The client is a thread of the test (the bench's stranger double, logged in as the
// connector) or a program of its own on the message bus (cc_connector_node).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zrlib/bus/msgb/tests/NodeProcess.h"
#include "zrlib/call/cc/tests/CcBusNode.h"
#include "zrlib/call/cc/tests/CcRealDbFixture.h"
#include "zrlib/core/testsupport/LoopbackPort.h"

namespace {

using ccrealdb::CcRealDbTest;
using cpbench::CpBench;
using cpbench::Double;
using cpbench::Msg;

class ConnectorRows : public CcRealDbTest {
 protected:
  int connector_ = 0;

  // Port 7 dials through a number router ("2" and any digits after) to an ext router served by
  // the connector (CacheBy CPN, two entries, 5000 ms), whose default destination is a dead end.
  void SetUpRows() {
    connector_ = Insert("cct_connectors", "name, cacheby, cachecount, cachevalidtime",
                        "'c', " + S(CC_E_CONNECTOR_CACHE_CPN) + ", 2, 5000");
    Exec("insert into cct_connectors_bound (id, nodeid, cachecount) values (" + S(connector_) + ", 1, 0)");
    int ext = Insert("cct_ext_routers", "connectorid, defaultdest_type, defaultdest_id",
                     S(connector_) + ", " + S(CC_E_DEST_TYPE_DISABLED) + ", 0");
    int router = Insert("cct_routers", "name, routertype, defaultdest_type, defaultdest_id",
                        "'r', " + S(CC_E_RT_CALLED_NUMBER) + ", " + S(CC_E_DEST_TYPE_DISABLED) + ", 0");
    Insert("cct_routers_number", "routerid, prefixnum, digitsafter, priority, dest_type, dest_id, tone",
           S(router) + ", '2', -1, 1, " + S(CC_E_DEST_TYPE_EXT_ROUTER) + ", " + S(ext) + ", -1");
    int out = Props("outdest_type, outdest_id", S(CC_E_DEST_TYPE_ROUTER) + ", " + S(router));
    Exec("insert into cct_ports (id, propertiesid) values (7, " + S(out) + ")");
    LoginPorts({7});
    // CC asked for global data before the module was there: asked again, the data module
    // subscribes to the connector rows for CC.
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_CCD, CCD_GLOBAL_DATA_REQ, 64), itf_.load(), b->ccHandle);
  }
  CcConnector* Connector() {
    return static_cast<CcConnector*>(KerHashFind(&cc->ConnectorTable, &connector_));
  }
  // How often the client has been asked, once the calls so far are done.
  virtual size_t Asked() = 0;
  // A call to the number; returns once the ext router has had its answer (the call then ends).
  void Call(const char* called) {
    size_t before = b->db.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ);
    uint32_t cr = b->AllocCr();
    b->port.Send(CpBench::Setup(cr, 7).Addr(CP_IE_CALLED_ADDRESS, called).Addr(CP_IE_CALLING_ADDRESS, "100"));
    // Router, ext router, and the ext router again with the connector's result.
    ASSERT_TRUE(Until([&] { return b->db.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ) >= before + 3; }));
  }
  std::string BoundCount() {
    return db_->Value(("select cachecount from cct_connectors_bound where id=" + S(connector_)).c_str());
  }

  // CacheBy CPN: the second call to the number within 5 s is routed from the cache (the client is
  // asked once); at 5 s the entry is too old and the client is asked again; the count reaches the
  // bound row. A change of the row to CacheBy CLIP empties the cache and the row counts 0.
  void CheckTheCache() {
    Call("201");
    EXPECT_EQ(Asked(), 1u);
    ASSERT_TRUE(Until([&] { return BoundCount() == "1"; })) << BoundCount();
    b->Advance(4999);
    Call("201");
    EXPECT_EQ(Asked(), 1u) << "routed from the cache";
    b->Advance(1);
    Call("201");
    EXPECT_EQ(Asked(), 2u) << "the entry is 5000 ms old";
    Call("202");
    EXPECT_EQ(Asked(), 3u);
    ASSERT_TRUE(Until([&] { return BoundCount() == "2"; })) << BoundCount();

    // The row's change reaches CC through the data module's subscription.
    ASSERT_TRUE(Until([&] {
      Exec("update cct_connectors set cacheby=" + S(CC_E_CONNECTOR_CACHE_CLIP) +
           " where id=" + S(connector_));
      return Connector()->CacheBy == CC_E_CONNECTOR_CACHE_CLIP;
    }));
    EXPECT_EQ(Connector()->Cache.count, 0u);
    ASSERT_TRUE(Until([&] { return BoundCount() == "0"; })) << BoundCount();
  }
};

class CcConnectorRealDbTest : public ConnectorRows {
 protected:
  void SetUp() override {
    CcRealDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetUpRows();
    // The client answers every route request with the ext router's default and asks for caching.
    b->stranger.onMessage = [](Double& d, KerMess* m) {
      if (m->Group != KER_MESS_GROUP_CCR || m->Id != CCR_ROUTE_REQ) return;
      Msg r(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF);
      r.Raw(CCR_IE_ADR, KerMessFindIe(m, CCR_IE_ADR), sizeof(CCR_S_ADR));
      uint8_t result[sizeof(IE_S_EXT_ROUT_RESULT) + 1] = {};
      IE_S_EXT_ROUT_RESULT rr{2, 1, 0};
      memcpy(result, &rr, sizeof rr);
      r.Raw(CC_IE_EXT_ROUT_RESULT, result, sizeof result);
      r.Raw(CC_IE_DESTINATION_ID, KerMessFindIe(m, CC_IE_DESTINATION_ID), sizeof(CC_S_DEST));
      d.Send(r, m->SrcHandle);
    };
    b->stranger.Send(
        Msg(KER_MESS_GROUP_CC, CC_CONNECTOR_LOGIN_IND).U32(CC_IE_CONNECTOR_ID, uint32_t(connector_)),
        b->ccHandle);
    ASSERT_TRUE(Until([&] { return Connector() && Connector()->PropsKnown; }));
  }
  size_t Asked() override { return b->stranger.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ); }
};

TEST_F(CcConnectorRealDbTest, ACachedAnswerServesTheNumberForItsValidTimeAndANewKeyOrderEmptiesIt) {
  CheckTheCache();
}

// The client as a program on the message bus: the bench's kernel listens on loopback, the program
// connects, finds CC by its type through the bus, logs in as the connector and answers through it.
class CcConnectorBusTest : public ConnectorRows {
 protected:
  ccbus::BusNode node_;
  KerServices busServices_{};
  pid_t child_ = -1;
  int out_ = -1;
  std::string lines_;  // what the program said so far

  void SetUp() override {
    ccbus::BusNode::FillServices(&busServices_);
    services_ = &busServices_;
    initHook_ = ccbus::BusNode::NetStateRegister;
    node_.SetCollectors();
    CcRealDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetUpRows();
    uint16_t port = zrtest::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    // A port taken meanwhile by another test: the server is opened again on another one once the
    // bench's clock has moved on.
    node_.portAgain = [] { return uint32_t(zrtest::FreeLoopbackPort()); };
    ASSERT_TRUE(node_.Start(true, port, "Test node"));
    ASSERT_TRUE(Until([&] {
      if (node_.listenErrors.exchange(0)) b->Advance(300);
      return node_.listening.load();
    })) << "the bus node does not listen";
    child_ = msgbtest::SpawnNode(
        {CC_CONNECTOR_NODE, "--connect", std::to_string(node_.Port()), "--connector", S(connector_)}, &out_,
        false);
    ASSERT_GT(child_, 0);
    ASSERT_TRUE(Until([&] { return Said("found "); })) << "the client did not find CC:\n" << Lines();
    ASSERT_TRUE(Until([&] { return Connector() && Connector()->Client && Connector()->PropsKnown; }))
        << Lines();
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    CcRealDbTest::TearDown();
    NetPvdSetCollectors(nullptr);
  }
  // Reads what the program has written so far.
  const std::string& Lines() {
    char buf[4096];
    pollfd p{out_, POLLIN, 0};
    while (out_ >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      lines_.append(buf, size_t(n));
    }
    return lines_;
  }
  bool Said(const std::string& start) {
    const std::string& all = Lines();
    return all.compare(0, start.size(), start) == 0 || all.find("\n" + start) != std::string::npos;
  }
  size_t Asked() override {
    const std::string& all = Lines();
    size_t n = 0;
    for (size_t at = all.find("asked "); at != std::string::npos; at = all.find("asked ", at + 1)) n++;
    return n;
  }
};

TEST_F(CcConnectorBusTest, AClientOnTheBusIsCachedAsAThreadOfTheTestIs) {
  CheckTheCache();
}

}  // namespace
