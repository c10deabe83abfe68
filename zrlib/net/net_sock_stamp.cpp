// Time stamps of datagram sockets to kernel-clock time.
#include "zrlib/net/net_sock_stamp.h"

KER_T_TIME_STAMP NetPvdSockStampToKernel(int32_t status, const timespec* raw) {
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  if (!raw || (raw->tv_sec == 0 && raw->tv_nsec == 0) || status != NET_E_PTP_STATUS_IEEE_1588_SOFTWARE) return now;
  KER_T_TIME_STAMP stamp = static_cast<uint64_t>(raw->tv_sec + KER_SECONDS_1601_TO_1970) * 10000000 +
                           static_cast<uint64_t>(raw->tv_nsec / 100) + static_cast<uint64_t>(KerClockOffset());
  // A stamp ahead of its clock (clock stepped back, skew) would put the datagram in the future.
  return stamp > now ? now : stamp;
}
