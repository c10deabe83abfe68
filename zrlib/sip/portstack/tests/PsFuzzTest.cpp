// Random messages of the groups the port stack reads (SW, SW_CONTROL, CP, APIPSCOMMON, PS_PORT),
// made of the fields it looks at with random lengths (short ones included), into the fixture stack;
// and random texts into the reader of the PS_VIRT_ADDR update event. Run under the sanitizers.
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
constexpr uint16_t kGroups[] = {KER_MESS_GROUP_SW, KER_MESS_GROUP_SW_CONTROL, KER_MESS_GROUP_CP,
                                KER_MESS_GROUP_APIPSCOMMON, KER_MESS_GROUP_PS_PORT};

using PsFuzzTest = PsKernelTest;

TEST_F(PsFuzzTest, RandomFieldsNeverFaultTheStack) {
  std::mt19937 rng(20261219);
  for (int i = 0; i < 20000; ++i) {
    uint16_t group = kGroups[rng() % std::size(kGroups)];
    KerMess* m = KerMessNew(group, uint16_t(rng() % 32), 256);
    int fields = int(rng() % 5);
    for (int f = 0; f < fields; ++f) {
      uint8_t data[64];
      uint32_t len = rng() % 60;
      for (uint32_t b = 0; b < len; ++b) data[b] = uint8_t(rng() % 4 == 0 ? rng() : rng() % 3);
      KerMessAddIe(&m, data, kIds[rng() % std::size(kIds)], len);
    }
    KerMessSendFrom(m, stack.handle, proto.handle);
  }
  stack.Run([] {});  // every message handled, the thread alive
  SUCCEED();
}

TEST(PsAssignEventFuzz, RandomTextsNeverFaultTheReader) {
  std::mt19937 rng(7);
  const char pieces[] = "{}\":,-0123456789NewPhysAddrOldVirtAddr []tfnul\\";
  for (int i = 0; i < 200000; ++i) {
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
