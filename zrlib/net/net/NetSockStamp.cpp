// Time stamps of datagram sockets to kernel-clock time.
#include "zrlib/net/net/NetSockStamp.h"

#include <linux/ethtool.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Counts 100 ns units and drops the remainder: 1 s and 250 ns gives 10000002. No epoch is added,
// so a result may only be compared with another reading of the same clock.
KER_T_TIME_STAMP Hundreds(const timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 10000000 + static_cast<uint64_t>(t.tv_nsec / 100);
}

}  // namespace

// Carries only the age of the stamp over to the kernel clock, so the two clocks need not share an
// epoch. With raw at 5 s and phcNow 2000 ns later, the age is 20 units and the result is now - 20.
KER_T_TIME_STAMP NetPvdStampHwToKernel(const timespec& raw, const timespec& phcNow, KER_T_TIME_STAMP now) {
  KER_T_TIME_STAMP r = Hundreds(raw), n = Hundreds(phcNow);
  if (r > n) return now;  // a reset clock or a stamp from the future
  KER_T_TIME_STAMP age = n - r;
  // The values are unsigned, so an age above now would wrap to a huge time.
  return age > now ? now : now - age;
}

// Falls back to the current time whenever the stamp is absent or all zero, the status is neither
// hardware nor software, or the device clock cannot be read.
KER_T_TIME_STAMP NetPvdSockStampToKernel(int32_t status, const timespec* raw, int phcIndex) {
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  if (!raw || (raw->tv_sec == 0 && raw->tv_nsec == 0)) return now;
  if (status == NET_E_PTP_STATUS_IEEE_1588_HARDWARE) {
    timespec phc;
    if (phcIndex < 0 || !NetPvdStampCrossCapture(phcIndex, &phc)) return now;
    // Read again because opening the device takes time: the age is measured at the capture, and
    // subtracting it from the earlier reading would put the stamp too far back.
    KerClockNow(&now);
    return NetPvdStampHwToKernel(*raw, phc, now);
  }
  if (status != NET_E_PTP_STATUS_IEEE_1588_SOFTWARE) return now;
  // A software stamp counts from 1970, so it is moved to the 1601 epoch and shifted by the kernel
  // clock's offset before it is compared with now.
  KER_T_TIME_STAMP stamp = static_cast<uint64_t>(raw->tv_sec + KER_SECONDS_1601_TO_1970) * 10000000 +
                           static_cast<uint64_t>(raw->tv_nsec / 100) + static_cast<uint64_t>(KerClockOffset());
  // A stamp ahead of its clock (clock stepped back, skew) would put the datagram in the future.
  return stamp > now ? now : stamp;
}

int NetPvdStampCrossCapture(int phcIndex, timespec* phc) {
  char path[32];
  snprintf(path, sizeof path, "/dev/ptp%d", phcIndex);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // The dynamic clock id of the device (the kernel's FD_TO_CLOCKID).
  const clockid_t id = static_cast<clockid_t>((~static_cast<unsigned>(fd) << 3) | 3u);
  // The clock id is built from the descriptor, which must therefore stay open until the time is
  // read.
  int ok = clock_gettime(id, phc) == 0;
  // Kept because close may overwrite errno.
  int error = errno;
  close(fd);
  if (!ok) {
    errno = error;
    return 0;
  }
  if (phc->tv_sec == 0 && phc->tv_nsec == 0) {
    errno = EINVAL;  // a clock that reads 0 is not running
    return 0;
  }
  return 1;
}

// Both directions must be covered; event-only stamping is enough for either. A version other than
// 6 is treated as IPv4.
bool NetPvdStampHwFits(const NetPvdStampCaps* caps, int version) {
  bool rx = caps->HwRxAll || (version == 6 ? caps->HwRxV6Event || caps->HwRxV6All : caps->HwRxV4Event || caps->HwRxV4All);
  bool tx = caps->HwTxAll || caps->HwTxTagged ||
            (version == 6 ? caps->HwTxV6Event || caps->HwTxV6All : caps->HwTxV4Event || caps->HwTxV4All);
  return rx && tx;
}

// Hardware wins over software, and a status is never lowered: hardware stays, and software stays
// unless hardware now fits.
int32_t NetPvdStampEvaluate(int32_t status, const NetPvdStampCaps* caps, int version, int crossOk) {
  if (status == NET_E_PTP_STATUS_IEEE_1588_HARDWARE) return status;
  if (NetPvdStampHwFits(caps, version) && caps->CrossStamps && crossOk) return NET_E_PTP_STATUS_IEEE_1588_HARDWARE;
  if (caps->SwRxAll && (caps->SwTxAll || caps->SwTxTagged)) return NET_E_PTP_STATUS_IEEE_1588_SOFTWARE;
  return status;
}

// The capabilities are reset first, so a failed read leaves PhcIndex at -1. The socket serves only
// to carry the ioctl.
int NetPvdStampCapsRead(const char* interfaceName, NetPvdStampCaps* caps) {
  *caps = NetPvdStampCaps{};
  caps->PhcIndex = -1;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ethtool_ts_info info{};
  info.cmd = ETHTOOL_GET_TS_INFO;
  ifreq request{};
  snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interfaceName);
  request.ifr_data = reinterpret_cast<char*>(&info);
  int ok = ioctl(fd, SIOCETHTOOL, &request) == 0;
  int error = errno;
  close(fd);
  if (!ok) {
    errno = error;
    return 0;
  }
  const uint32_t flags = info.so_timestamping;
  const uint32_t rxFilters = info.rx_filters;
  const bool hwRx = flags & SOF_TIMESTAMPING_RX_HARDWARE, hwTx = flags & SOF_TIMESTAMPING_TX_HARDWARE;
  // Filter constants are bit numbers, hence the shift.
  auto filter = [&](int f) { return hwRx && (rxFilters & (1u << f)) != 0; };
  caps->HwRxAll = filter(HWTSTAMP_FILTER_ALL);
  caps->HwRxV4Event = filter(HWTSTAMP_FILTER_PTP_V2_L4_EVENT) || filter(HWTSTAMP_FILTER_PTP_V2_EVENT);
  caps->HwRxV4All = caps->HwRxAll;
  caps->HwRxV6Event = caps->HwRxV4Event;  // the PTP filters of Linux cover both versions
  caps->HwRxV6All = caps->HwRxV4All;
  caps->HwTxAll = hwTx && (info.tx_types & (1u << HWTSTAMP_TX_ON)) != 0;
  caps->CrossStamps = info.phc_index >= 0;
  caps->PhcIndex = info.phc_index;
  caps->ClockFrequency = caps->CrossStamps ? 1000000000ull : 0;  // PHC time is read in nanoseconds
  caps->SwRxAll = (flags & SOF_TIMESTAMPING_RX_SOFTWARE) != 0;
  caps->SwTxAll = (flags & SOF_TIMESTAMPING_TX_SOFTWARE) != 0;
  return 1;
}
