// Random messages of the groups the port stack reads (SW, SW_CONTROL, CP, APIPSCOMMON, PS_PORT),
// made of the fields it looks at with random lengths (short ones included), into the fixture stack;
// and random texts into the reader of the PS_VIRT_ADDR update event. Run under the sanitizers.
#include <algorithm>
#include <cstdlib>
#include <random>

#include "zrlib/sip/portstack/PsDb.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"

using namespace pstest;

namespace {

constexpr int32_t kIds[] = {IE_PS_VIRT_ADDR,
                            CP_IE_CR,
                            CP_IE_CAUSE,
                            IE_PS_PORT_ERROR,
                            IE_PS_PORT_STATE_DESC,
                            IE_PS_PORT_PROPERTIES,
                            kConfigIe,
                            IE_PS_COMMON_CAUSE_MAP,
                            IE_PS_COMMON_CAUSE_TABLE_ID,
                            IE_PS_COMMON_CAUSE_TABLE_HEAD,
                            IE_PS_COMMON_CAUSE_TABLE_ITEM,
                            SW_IE_OWN_CHANNEL,
                            IE_REFERENCE,
                            IE_PS_PORT_DISABLED_RESOURCES};
// With the switch's provider and private groups, which reach a stack only by mistake.
constexpr uint16_t kGroups[] = {KER_MESS_GROUP_SW,     KER_MESS_GROUP_SW_CONTROL,  KER_MESS_GROUP_SW_PROVIDER,
                                KER_MESS_GROUP_CP,     KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_GROUP_APIPSCOMMON,
                                KER_MESS_GROUP_PS_PORT};

// PS_FUZZ_RUNS sets the number of inputs of each test (the defaults keep the ordinary run short;
// 1000000 for the long run under the sanitizers).
int Runs(int fallback) {
  const char* text = std::getenv("PS_FUZZ_RUNS");
  int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : fallback;
}

// PS_FUZZ_SEED varies the inputs of a long run (each test adds its own fixed seed).
uint32_t Seed(uint32_t own) {
  const char* text = std::getenv("PS_FUZZ_SEED");
  return own + (text ? uint32_t(std::strtoul(text, nullptr, 10)) : 0u);
}

using PsFuzzTest = PsKernelTest;

TEST_F(PsFuzzTest, RandomFieldsNeverFaultTheStack) {
  std::mt19937 rng(Seed(20261219));
  const int runs = Runs(20000);
  for (int i = 0; i < runs; ++i) {
    uint16_t group = kGroups[rng() % std::size(kGroups)];
    KerMess* m = KerMessNew(group, uint16_t(rng() % 32), 256);
    int fields = int(rng() % 5);
    for (int f = 0; f < fields; ++f) {
      uint8_t data[64];
      uint32_t len = rng() % 60;
      for (uint32_t b = 0; b < len; ++b) data[b] = uint8_t(rng() % 4 == 0 ? rng() : rng() % 3);
      KerMessAddIe(&m, data, kIds[rng() % std::size(kIds)], len);
    }
    // From any of its peers: the stack must not trust a group to come from its usual sender.
    Double* from[] = {&proto, &proto, &db, &cp, &ms, &sw, &rm};
    KerMessSendFrom(m, stack.handle, from[rng() % std::size(from)]->handle);
    if (i % 10000 == 9999) stack.Run([] {});  // a bounded queue on long runs
  }
  stack.Run([] {});  // every message handled, the thread alive
  SUCCEED();
}

// Random CP messages made of the call-data fields into a connection's call handling, and random
// peer-change indications (their direction containers with random children) into its channel side.
TEST_F(PsFuzzTest, RandomCallDataNeverFaultsAConnection) {
  constexpr int32_t kCallIds[] = {PS_CP_IE_CALLING_ADDRESS,
                                  PS_CP_IE_CALLED_ADDRESS,
                                  PS_CP_IE_CONNECTED_ADDRESS,
                                  PS_CP_IE_CALLING_NAME,
                                  PS_CP_IE_CALL_TYPE,
                                  PS_CP_IE_TERMINAL,
                                  PS_CP_IE_TONE_HOLD_ENABLE,
                                  PS_CP_IE_MONITOR_ENABLE,
                                  PS_CC_IE_DEST_INFO,
                                  PS_CC_IE_RING_PATTERN,
                                  CP_IE_CAUSE,
                                  CP_IE_HOLD_LEVEL};
  constexpr uint16_t kTypes[] = {4, 8, 10, 18, 20, 21, 30, 33, 45, 46, 48, 49, 59, 62};
  PS_T_VIRT_ADDR addr = 4097;
  KerMessSendFrom(PsPortMsgCreate(KER_MESS_ENUM_PS_PORT_STACK_LOGIN_IND, &addr, 0), stack.handle,
                  proto.handle);
  std::mt19937 rng(Seed(20261220));
  PsConn* c = nullptr;
  stack.Run([&] {
    stack.ops.ConnDestroy = [](PsConn* conn) {
      PsConnTeardown(conn);
      free(conn);
    };
    c = static_cast<PsConn*>(calloc(1, sizeof(PsConn)));
    c->Self = c;
    c->Stack = &stack.ctx->Ps;
    c->Port = stack.Port(addr);
    ASSERT_NE(c->Port, nullptr);
    c->Cr = c->Tid = 5;
    PsConnInit(c);
  });
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->Port, nullptr);
  // In slices, so a long run is many short hand-overs to the stack's thread.
  const int runs = Runs(20000);
  for (int done = 0; done < runs; done += 10000) {
    int slice = std::min(10000, runs - done);
    stack.Run([&] {
      for (int i = 0; i < slice; ++i) {
        bool sw = rng() % 4 == 0;
        KerMess* m = sw ? KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_PEER_CHANNEL_CHANGED_IND, 256)
                        : PsConnCpMsgCreate(c, kTypes[rng() % std::size(kTypes)]);
        if (sw) KerMessAddIe(&m, &c->Cr, CP_IE_CR, 4);
        int fields = int(rng() % 5);
        for (int f = 0; f < fields; ++f) {
          uint8_t data[300];
          uint32_t len = rng() % 2 ? rng() % 40 : rng() % sizeof(data);
          for (uint32_t b = 0; b < len; ++b) data[b] = uint8_t(rng() % 4 == 0 ? rng() : '1' + rng() % 3);
          int32_t id =
              sw ? (rng() % 2 ? SW_IE_CHANNEL_CONNECT_UPSTREAM_INFO : SW_IE_CHANNEL_CONNECT_DOWNSTREAM_INFO)
                 : kCallIds[rng() % std::size(kCallIds)];
          KerMessAddIe(&m, data, id, len);
        }
        if (sw)
          PsStackOnSwMsg(&stack.ctx->Ps, m);
        else
          PsConnOnCpMsg(c, m);
        KerMessRelease(m);
      }
    });
  }
  stack.Run([&] {
    c->ClrState = APIPSCOMMON_E_CON_CLEARING_STATE_NULL;
    stack.ops.ConnDestroy(c);
  });
}

TEST(PsAssignEventFuzz, RandomTextsNeverFaultTheReader) {
  std::mt19937 rng(Seed(7));
  const char pieces[] = "{}\":,-0123456789NewPhysAddrOldVirtAddr []tfnul\\";
  const int runs = Runs(200000);
  for (int i = 0; i < runs; ++i) {
    char text[48];
    uint32_t len = rng() % sizeof(text);
    for (uint32_t b = 0; b < len; ++b)
      text[b] = rng() % 8 == 0 ? char(rng()) : pieces[rng() % (sizeof(pieces) - 1)];
    int32_t a, b;
    PsDbAssignEventRead(text, len, &a, &b);  // no zero inside: the length bounds the read
  }
  SUCCEED();
}

}  // namespace
