// Seeded random input into a live CC beside a live CP: every group call control takes, ids across
// their ranges, the fields its handlers read with random lengths and contents, from CP's side, the
// DB's side and strangers. Built with AddressSanitizer and UndefinedBehaviorSanitizer; the thread
// must keep answering and nothing may fault. CC_FUZZ_SEED replays a seed, CC_FUZZ_COUNT sets how
// many messages go in.
#include <gtest/gtest.h>

#include <random>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/call/cp/tests/CpBench.h"

namespace {

TEST(CcFuzzTest, SeededRandomInputNeverFaults) {
  CcCtx* cc = nullptr;
  CcThreadInit init{1, &cc, nullptr};
  cpbench::BenchOptions o;
  o.startCc = [&] { return CcThreadStart(&init); };
  cpbench::CpBench b(o);
  uint32_t seed = 1;
  if (const char* s = getenv("CC_FUZZ_SEED")) seed = uint32_t(strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  const uint16_t groups[] = {KER_MESS_GROUP_CP,  KER_MESS_GROUP_CC,  KER_MESS_GROUP_CB, KER_MESS_GROUP_CCR,
                             KER_MESS_GROUP_CCD, KER_MESS_GROUP_AOC, KER_MESS_GROUP_CCI};
  const int32_t ies[] = {CP_IE_TID,
                         CP_IE_CR,
                         CC_IE_ADR,
                         CCR_IE_ADR,
                         CCI_IE_ADR,
                         IE_REFERENCE,
                         IE_PS_VIRT_ADDR,
                         CC_IE_GLOBAL_DATA,
                         CC_IE_CONNECTOR_ID,
                         AOC_IE_CALL_REF,
                         AOC_IE_CREDIT_ANS,
                         CB_IE_STATE,
                         CP_IE_DESTINATION_HANDLE,
                         CP_IE_CONNECTED_ADDRESS,
                         CP_IE_PORT_LOGIN_PARAMS,
                         AOC_IE_INFO,
                         CC_IE_SERVICE,
                         CC_IE_DESTINATION_ID,
                         CC_IE_DESTINATION_ID_EX,
                         CC_IE_DESTINATION_ID_AC,
                         CC_IE_DESTINATION_TIMER,
                         CC_IE_DESTINATION_ID_CANCEL,
                         CC_IE_DESTINATION_CANCEL_ALL,
                         CC_IE_DESTINATION_ADDRESS_PAR,
                         CC_IE_EXT_ROUT_RESULT,
                         CC_IE_ROUTING_INFO,
                         CC_IE_PROPERTIES,
                         CC_IE_DEST_INFO,
                         CP_IE_CALLED_ADDRESS,
                         CP_IE_CALLING_ADDRESS,
                         CC_IE_RESTART_ROUTING,
                         CC_IE_USER_ID,
                         CC_IE_STATION_DEST,
                         CC_IE_QUEUE_PARAMS,
                         CC_IE_RESERVE_USER,
                         CC_IE_RESERVE_USER_PROP,
                         CC_IE_CONNECTOR_PROPS,
                         MS_IE_TEXT,
                         CC_IE_STATION_ID,
                         CC_IE_DISABLE_IDENTIFY,
                         CP_IE_CAUSE,
                         CP_IE_CALLING_NAME,
                         CTI_IE_QUEUE_POSITION,
                         CC_IE_USER_STATUS,
                         CC_IE_ACD_GROUP,
                         CC_IE_ACD_RECORD,
                         CC_IE_ACD_REMOVED};
  // Small Tids and handles so that random messages meet live records.
  auto word = [&] { return rng() % 4 ? uint32_t(rng() % 6) : uint32_t(rng()); };
  int count = 20000;
  if (const char* c = getenv("CC_FUZZ_COUNT")) count = atoi(c);
  for (int n = 0; n < count; n++) {
    uint16_t group = groups[rng() % std::size(groups)];
    KerMess* m = KerMessNew(group, uint16_t(rng() % 110), 256);
    int fields = int(rng() % 5);
    for (int f = 0; f < fields; f++) {
      uint32_t data[260];
      for (uint32_t& w : data) w = word();
      uint32_t len = rng() % 2 ? (rng() % 5) * 4 : rng() % sizeof data;
      KerMessAddIe(&m, data, ies[rng() % std::size(ies)], len);
    }
    cpbench::Double* from = rng() % 3 == 0 ? &b.db : rng() % 2 ? &b.stranger : &b.aoc;
    from->SendRaw(m, b.ccHandle);
    if (n % 500 == 499) {
      b.Settle();
      for (cpbench::Double* d : b.All()) d->Clear();
    }
  }
  b.Settle();
  ASSERT_NE(cc, nullptr);
  // Still answering: a new call record is made and confirmed.
  b.stranger.Send(cpbench::Msg(KER_MESS_GROUP_CP, CPM_TRANSACTION_CREATE_REQ).U32(CP_IE_TID, 0x7777),
                  b.ccHandle);
  b.Settle();
  EXPECT_NE(CcTconFind(cc, 0x7777), nullptr);
}

}  // namespace
