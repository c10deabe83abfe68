// SRTP protect + unprotect of one RTP packet with a 160-byte payload (AES_CM_128_HMAC_SHA1_80),
// ours beside libsrtp2: same key, same packets, one sender and one receiver context per side.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

#include "zrlib/rtp/Srtp.h"

namespace {

constexpr int32_t kPayload = 160;

std::vector<uint8_t> Master() {
  std::vector<uint8_t> m(30);
  for (size_t i = 0; i < m.size(); ++i) m[i] = uint8_t(i * 11 + 5);
  return m;
}

void FillPacket(uint8_t* p, RtpHeaderInfo* h, int32_t sequence) {
  h->PayloadType = 0;
  h->Sequence = sequence & 0xFFFF;
  h->TimeStamp = uint32_t(sequence) * 160u;
  h->Ssrc = 0x1234;
  h->HeaderLength = 12;
  RtpHeaderWrite(p, h);
  memset(p + 12, 0x55, kPayload);
}

void BM_Srtp_ProtectUnprotect(benchmark::State& state) {
  std::vector<uint8_t> ie(sizeof(SDP_S_RTP_SECURITY_KEY), 0);
  auto master = Master();
  ie.insert(ie.end(), master.begin(), master.end());
  SrtpContext tx, rx;
  SrtpContextInit(&tx);
  SrtpContextInit(&rx);
  if (SrtpContextKeyRtp(&tx, 0, ie.data(), int32_t(ie.size())) != 0 ||
      SrtpContextKeyRtp(&rx, 0, ie.data(), int32_t(ie.size())) != 0) {
    state.SkipWithError("keying failed");
    return;
  }
  SrtpContextSetSource(&tx, 0x1234, 0, 0);
  uint8_t packet[1600];
  RtpHeaderInfo h{};
  int32_t sequence = 0;
  for (auto _ : state) {
    FillPacket(packet, &h, sequence++);
    int32_t n = tx.Protect(&tx, packet, 12 + kPayload, sizeof packet, &h);
    if (rx.Unprotect(&rx, packet, &n, &h) != 0) {
      state.SkipWithError("unprotect failed");
      break;
    }
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
  SrtpContextClear(&tx);
  SrtpContextClear(&rx);
}
BENCHMARK(BM_Srtp_ProtectUnprotect);

void BM_Libsrtp_ProtectUnprotect(benchmark::State& state) {
  srtp_init();
  auto master = Master();
  srtp_policy_t policy;
  memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  policy.key = master.data();
  policy.window_size = 128;
  srtp_t tx = nullptr, rx = nullptr;
  policy.ssrc.type = ssrc_any_outbound;
  srtp_create(&tx, &policy);
  policy.ssrc.type = ssrc_any_inbound;
  srtp_create(&rx, &policy);
  uint8_t packet[1600];
  RtpHeaderInfo h{};
  int32_t sequence = 0;
  for (auto _ : state) {
    FillPacket(packet, &h, sequence++);
    int n = 12 + kPayload;
    srtp_protect(tx, packet, &n);
    if (srtp_unprotect(rx, packet, &n) != srtp_err_status_ok) {
      state.SkipWithError("unprotect failed");
      break;
    }
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
  srtp_dealloc(tx);
  srtp_dealloc(rx);
}
BENCHMARK(BM_Libsrtp_ProtectUnprotect);

}  // namespace

BENCHMARK_MAIN();
