// The "SW" thread on a running kernel with doubles of the threads its ports bind (RM, LANG_SRV, DB,
// CP), and the client builders of its protocol.
#include <memory>
#include <random>

#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwThread.h"

using pstest::Double;
using pstest::Eventually;

namespace {

class SwThreadTest : public ::testing::Test {
 protected:
  Double rm, lang, db, cp, client;
  KER_T_HANDLE sw = 0;

  void SetUp() override {
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 1u << 12;
    p.SchedulerThreads = 2;
    KerInit(&p, nullptr);
    KerWaitStarted();
    rm.typeId = 3;
    lang.typeId = 54;
    db.typeId = 26;
    cp.typeId = 34;
    KerThreadDesc d;
    SwThreadDescInit(&d);
    sw = KerThreadCreate(&d);
    ASSERT_GT(sw, 0);
    ASSERT_GT(client.Start("SwClient"), 0);
  }
  void TearDown() override {
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
  }
  // A request from the client; the answer, when one comes, is the client's next message.
  KerMess* Ask(KerMess* m, size_t answers) {
    KerMessSendFrom(m, sw, client.handle);
    if (!Eventually([&] { return client.got.size() >= answers; })) return nullptr;
    std::lock_guard<std::mutex> l(client.mu);
    return client.got[answers - 1];
  }
};

TEST_F(SwThreadTest, ReadyWithDbAndCpAndStartedOnceWithAllFourPorts) {
  ASSERT_GT(db.Start("SwDb"), 0);
  EXPECT_EQ(KerThreadIsReady(sw), 0);
  ASSERT_GT(cp.Start("SwCp"), 0);
  ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(sw) == 1; }));
  EXPECT_EQ(db.Count(KER_MESS_GROUP_SW2_PRIVATE), 0u);  // not started: two ports missing
  ASSERT_GT(lang.Start("SwLang"), 0);
  ASSERT_GT(rm.Start("SwRm"), 0);
  ASSERT_TRUE(db.WaitCount(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_SUBSCRIBE_REQ, 1));
  EXPECT_TRUE(lang.WaitCount(KER_MESS_GROUP_LANG, 6, 1));

  // The DB thread ends and comes back: the port finds the new one, start-up does not run again.
  KerRequestExit(db.handle);
  Double db2;
  db2.typeId = 26;
  ASSERT_GT(db2.Start("SwDb2"), 0);
  // A request answered through the new DB port's peer would show it is bound; the switch answers
  // LANG_CLOSE_FILES_REQ on the language port, which also marks that everything before it was handled.
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_LANG, 7, 0), sw, lang.handle);
  ASSERT_TRUE(lang.WaitCount(KER_MESS_GROUP_LANG, 8, 1));
  EXPECT_EQ(db2.Count(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_SUBSCRIBE_REQ), 0u);
  EXPECT_EQ(db.Count(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_SUBSCRIBE_REQ), 1u);
}

TEST_F(SwThreadTest, RequestsWithoutObjectsGetTheRefusalFormAndMuteRequestsNoAnswer) {
  // A mute request first: no answer may come for it before the allocation's.
  KerMess* mute = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_MUTE_CHAN_REQ, 16);
  KerMessSendFrom(mute, sw, client.handle);
  KerMess* alloc = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
  int32_t ref = 77, cr = 5, addr = 4097;
  KerMessAddIe(&alloc, &ref, IE_TYPE_REFERENCE, 4);
  KerMessAddIe(&alloc, &cr, CP_IE_CR, 4);
  KerMessAddIe(&alloc, &addr, IE_PS_VIRT_ADDR, 4);
  SwChannelSelectInfoAppend(&alloc, nullptr, SW_E_CHANNEL_TYPE_BASIC, 16);
  KerMess* a = Ask(alloc, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Group, KER_MESS_GROUP_SW);
  EXPECT_EQ(a->Id, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF);
  std::vector<int32_t> ids;
  for (void* ie = KerMessFirstIe(a); ie; ie = KerMessNextIe(a, ie)) ids.push_back(KerIeHeader(ie)->Type);
  EXPECT_EQ(ids, (std::vector<int32_t>{IE_TYPE_REFERENCE, CP_IE_CR, IE_PS_VIRT_ADDR, CP_IE_CAUSE}));
  EXPECT_EQ(static_cast<IE_S_CAUSE*>(KerMessFindIe(a, CP_IE_CAUSE))->Value, 12);
  EXPECT_EQ(KerMessFindIe(a, SW_IE_OWN_CHANNEL), nullptr);

  KerMess* release =
      KerMessNew(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_RESOURCE_RELEASE_REQ, 32);
  int32_t phys = 33, type = 2;
  KerMessAddIe(&release, &phys, IE_PS_PHYS_ADDR, 4);
  KerMessAddIe(&release, &type, SW_IE_RESOURCE_TYPE, 4);
  a = Ask(release, 2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Id, KER_MESS_ENUM_SW_PROVIDER_RESOURCE_RELEASE_CONF);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(a, IE_PS_PHYS_ADDR)), 33);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(a, HW_IE_ERROR)), 9);
  EXPECT_EQ(client.Count(KER_MESS_GROUP_SW_CONTROL), 0u);
}

TEST_F(SwThreadTest, SelectInfoBuildersMatchTheirWireForm) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 64);
  SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_SDP, 20);
  SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_BASIC, 16);  // a second container
  auto* select = static_cast<uint8_t*>(SwChannelSelectInfoFind(m));
  ASSERT_NE(select, nullptr);
  ASSERT_EQ(KerIeHeader(select)->Len, 24);
  // Type 18, then Type, Flags and SrtpMode 0, MptProfileId and RecvMonitoring -1.
  const uint8_t golden[24] = {18, 0, 0, 0, 0,    0,    0,    0,    0,    0,    0,    0,
                              0,  0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(memcmp(select, golden, sizeof(golden)), 0);
  KerMessRelease(m);

  SW_S_CHANNEL_SELECT_SS* ss = nullptr;
  m = SwAllocChannelReqCreate(9, &ss);
  ASSERT_NE(ss, nullptr);
  EXPECT_EQ(ss->AttachMode, 3);
  EXPECT_EQ(ss->CnfBridgeId, -1);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR)), 0x80000);
  EXPECT_EQ(KerIeHeader(SwChannelSelectInfoFind(m))->Len, 36);
  KerMessRelease(m);

  SW_S_PORT_INFO* info = nullptr;
  m = SwPortRegisterReqCreate(4097, 5, client.handle, &info, 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Type, 5);
  EXPECT_EQ(KerIeHeader(KerMessFindIe(m, SW_IE_PORT_INFO))->Len, 24);
  EXPECT_NE(m->Flags & KER_MESS_F_THREAD_HANDLE_IE, 0u);
  KerMessRelease(m);

  int32_t ref[3] = {1, 2, 3};
  KerMess* holder = KerMessNew(KER_MESS_GROUP_SW, 0, 32);
  KerMessAddIe(&holder, ref, IE_REFERENCE, 12);
  m = SwConfBridgeFreeConfCreate(6, KerMessFindIe(holder, IE_REFERENCE));
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(m, SW_IE_CHANNEL_ID)), 6);
  EXPECT_EQ(KerIeHeader(KerMessFindIe(m, IE_REFERENCE))->Len, 12);
  KerMessRelease(m);
  KerMessRelease(holder);

  m = SwResourceReleaseConfCreate(nullptr, 4);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(m, IE_PS_PHYS_ADDR)), 0);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(m, SW_IE_RESOURCE_TYPE)), 4);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(m, HW_IE_ERROR)), 9);
  KerMessRelease(m);
}

}  // namespace

namespace {

// Random messages of the groups the switch reads, with the fields its answers copy at random
// lengths, into the running switch; it answers or drops each and stays alive.
TEST_F(SwThreadTest, RandomFieldsNeverFaultTheSwitch) {
  const int32_t ids[] = {IE_REFERENCE,        CP_IE_CR,           IE_PS_VIRT_ADDR, SW_IE_OWN_CHANNEL,
                         SW_IE_SUSPEND_CR,    SW_IE_CHANNEL_INFO, IE_PS_PHYS_ADDR, SW_IE_RESOURCE_TYPE,
                         SW_IE_RESOURCE_INFO, SW_IE_CHANNEL_ID,   SW_IE_PORT_INFO};
  const uint16_t groups[] = {KER_MESS_GROUP_SW, KER_MESS_GROUP_SW_CONTROL,  KER_MESS_GROUP_SW_PROVIDER,
                             KER_MESS_GROUP_CP, KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_GROUP_LANG};
  std::mt19937 rng(48);
  for (int i = 0; i < 20000; ++i) {
    KerMess* m = KerMessNew(groups[rng() % std::size(groups)], uint16_t(rng() % 40), 256);
    for (int f = int(rng() % 5); f > 0; --f) {
      uint8_t data[48];
      uint32_t len = rng() % 48;
      for (uint32_t b = 0; b < len; ++b) data[b] = uint8_t(rng());
      KerMessAddIe(&m, data, ids[rng() % std::size(ids)], len);
    }
    KerMessSendFrom(m, sw, client.handle);
  }
  // A last request answered shows that everything before it was handled.
  KerMess* fin = KerMessNew(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_RELEASE_REQ, 16);
  int32_t addr = -7;
  KerMessAddIe(&fin, &addr, IE_PS_VIRT_ADDR, 4);
  KerMessSendFrom(fin, sw, client.handle);
  EXPECT_TRUE(Eventually([&] {
    for (KerMess* a : client.Of(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_RELEASE_CONF))
      if (auto* v = static_cast<int32_t*>(KerMessFindIe(a, IE_PS_VIRT_ADDR));
          v && KerIeHeader(v)->Len == 4 && *v == -7)
        return true;
    return false;
  }));
}

}  // namespace
