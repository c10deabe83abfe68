// The duplicate-path check across the channels of simulated nodes: a second path to a core that is
// reachable already, a new core, and one check of a node at a time.
#include <gtest/gtest.h>

#include "zrlib/bus/msgb/tests/ChanHarness.h"

namespace {

using namespace msgbtest;

const char* kPeerCore = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";  // the core PeerHello names

KER_MSGB_CORE_S_CHAN_CONFIG_XML NotTimed() {
  KER_MSGB_CORE_S_CHAN_CONFIG_XML c{};
  c.DbCfgFlags = KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED;
  return c;
}

// Runs every channel and moves bytes along the linked pairs until nothing moves.
void Settle(std::vector<std::pair<Node*, Node*>> links, std::vector<Node*> loose = {}) {
  for (int round = 0; round < 1000; ++round) {
    bool moved = false;
    for (Node* n : loose) moved |= n->Run();
    for (auto [a, b] : links) {
      moved |= a->Run() | b->Run();
      std::string ab = a->Take(), ba = b->Take();
      if (!ab.empty()) b->Feed(ab), moved = true;
      if (!ba.empty()) a->Feed(ba), moved = true;
    }
    if (!moved) return;
  }
  ADD_FAILURE() << "channels kept talking";
}

std::string HelloOf(const char* core) {
  return Line(std::string("ZRMSGB,1,5.0.51,3,2,") + core + ",Peer,:");
}

struct TwoNodes {
  MsgbNode x, p;
  std::unique_ptr<Node> x1, p1;
  TwoNodes() {
    KerUuidCreate(&x.CoreUuid);
    KerUuidParse(kPeerCore, -1, &p.CoreUuid);
    x1 = std::make_unique<Node>(NotTimed(), kOwner, true, nullptr, nullptr, 0x201, &x);
    p1 = std::make_unique<Node>(NotTimed(), kOwner, true, nullptr, nullptr, 0x301, &p);
    MsgbCoreChanLinkUp(&x1->chan);
    MsgbCoreChanLinkUp(&p1->chan);
    Settle({{x1.get(), p1.get()}});
  }
};

TEST(MsgbPath, ASecondPathToAConnectedCoreIsRefusedWithYetBridged) {
  TwoNodes t;
  ASSERT_TRUE(t.x1->chan.Connected && t.p1->chan.Connected);
  Node x2(NotTimed(), kOwner, true, nullptr, nullptr, 0x202, &t.x);
  MsgbCoreChanLinkUp(&x2.chan);
  x2.Take();
  x2.Feed(HelloOf(kPeerCore) + Line("ACK") + Line("CA") + Line("AA,:"));
  Settle({{t.x1.get(), t.p1.get()}}, {&x2});
  EXPECT_EQ(x2.Take(), Line("ACK") + Line("CA") + Line("AA,:") + Line("CD,3"));
  EXPECT_EQ(x2.chan.TxtTx, KER_MSGB_CORE_E_CHAN_TXT_STATE_ERROR);
  x2.Feed(Line("CB,0"));  // no further line is read
  EXPECT_EQ(x2.Take(), "");
  EXPECT_EQ(x2.chan.EndCode, -1);
  ASSERT_TRUE(x2.Fire(KER_MESS_ENUM_MSGB_MNG_CONNECT_TXT_TOUT));
  EXPECT_EQ(x2.chan.EndCode, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
  EXPECT_EQ(t.x1->chan.EndCode, -1);
  EXPECT_EQ(t.p1->chan.EndCode, -1);
}

TEST(MsgbPath, ANewCoreIsAskedAboutOneHopFurtherAndAccepted) {
  TwoNodes t;
  Node x2(NotTimed(), kOwner, true, nullptr, nullptr, 0x202, &t.x);
  MsgbCoreChanLinkUp(&x2.chan);
  x2.Take();
  x2.Feed(HelloOf("11111111-2222-3333-4444-555555555555") + Line("ACK") + Line("CA") + Line("AA,:"));
  Settle({{t.x1.get(), t.p1.get()}}, {&x2});
  EXPECT_EQ(x2.Take(), Line("ACK") + Line("CA") + Line("AA,:") + Line("CB,0"));
  EXPECT_TRUE(t.x1->chan.PendingRemoteQueries.empty());
}

// The node's other channel ends while the query for it is still on its way, and the ended channel
// never reads it (its transport is gone): the end answers it, so the check does not hang.
TEST(MsgbPath, AQueryToAChannelThatEndsBeforeReadingItIsAnsweredByTheEnd) {
  TwoNodes t;
  Node x2(NotTimed(), kOwner, true, nullptr, nullptr, 0x202, &t.x);
  MsgbCoreChanLinkUp(&x2.chan);
  x2.Take();
  x2.Feed(HelloOf("44444444-2222-3333-4444-555555555555") + Line("ACK") + Line("CA") + Line("AA,:"));
  EXPECT_EQ(x2.Take().find("CB"), std::string::npos);  // x1 is asked
  ASSERT_EQ(t.x1->self.size(), 1u);
  MsgbCoreChanLinkDown(&t.x1->chan);
  for (KerMess* m : t.x1->self) KerMessRelease(m);
  t.x1->self.clear();
  EXPECT_EQ(x2.Take(), Line("CB,0"));
}

TEST(MsgbPath, OneCheckOfANodeRunsAtATime) {
  TwoNodes t;
  Node x2(NotTimed(), kOwner, true, nullptr, nullptr, 0x202, &t.x);
  Node x3(NotTimed(), kOwner, true, nullptr, nullptr, 0x203, &t.x);
  for (Node* n : {&x2, &x3}) {
    MsgbCoreChanLinkUp(&n->chan);
    n->Take();
  }
  x2.Feed(HelloOf("22222222-2222-3333-4444-555555555555") + Line("ACK") + Line("CA") + Line("AA,:"));
  x3.Feed(HelloOf("33333333-2222-3333-4444-555555555555") + Line("ACK") + Line("CA") + Line("AA,:"));
  Settle({{t.x1.get(), t.p1.get()}}, {&x2, &x3});
  EXPECT_NE(x2.Take().find(Line("CB,0")), std::string::npos);
  EXPECT_EQ(x3.Take().find("CB"), std::string::npos);  // still queued behind x2's check
  x2.Feed(Line("CB,1") + Line("AB"));  // x2's peer is a single-peer node: not asked again
  Settle({{t.x1.get(), t.p1.get()}}, {&x2, &x3});
  EXPECT_EQ(x3.Take(), Line("CB,0"));
}

TEST(MsgbPath, AQueryForThisNodesOwnCoreIsAnsweredYetBridgedAtOnce) {
  Node n(NotTimed());
  MsgbCoreChanLinkUp(&n.chan);
  n.Feed(PeerHello() + Line("ACK") + Line("CA") + Line("AA,:") + Line("CB,0"));
  n.Feed(Line("AB") + ConnectResultFrame());
  ASSERT_TRUE(n.chan.Connected);
  n.Take();
  uint8_t own[16];
  MsgbUuidPack(n.ownNode.CoreUuid, own);
  uint32_t ref = 77;
  KER_MSGB_S_CHAN_DESC asker{0x999};
  n.Feed(Frame(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_TRACE_REMOTE_CORES_REQ, 0,
               Ie(KER_MSGB_IE_CHAN_DESC, &asker, 4) + Ie(KER_MSGB_IE_TRACING_CON_REF, &ref, 4) +
                   Ie(KER_MSGB_IE_CORE_UUID, own, 16)));
  uint32_t three = KER_MSGB_CORE_E_ERRORS_YET_BRIDGED;
  std::string want = Frame(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_TRACE_REMOTE_CORES_CONF, 0,
                           Ie(KER_MSGB_IE_TRACING_CON_REF, &ref, 4) + Ie(KER_MSGB_IE_CORE_TRACE_RESULT, &three, 4));
  want[28] = want[29] = '\xff';
  EXPECT_EQ(n.Take(), want);
}

}  // namespace
