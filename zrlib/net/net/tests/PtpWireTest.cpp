// PTP message bytes: what each sent message carries, the program's own time-stamp form, and the
// datagrams the reader refuses.
#include <gtest/gtest.h>

#include <vector>

#include "zrlib/net/net/NetPtpWire.h"

namespace {

// Checks the message writers byte by byte and then passes their output through NetPtpRead, so that
// both directions have to agree. Each message writer fills the caller's buffer and returns the
// length it wrote. Answers are built from a request header, either one written and read back or
// one filled in by hand, and that is how the requester's identity gets into them. Time stamps lose
// their low bits on the wire, so those comparisons allow a bounded loss, while the kernel record
// form has to come back unchanged.
NET_S_PTP_PORT_IDENTITY Id(uint64_t clock, int32_t port) {
  NET_S_PTP_PORT_IDENTITY id{};
  id.ClockIdentity = clock;
  id.PortNumber = port;
  return id;
}

const NET_S_PTP_PORT_IDENTITY kMaster = Id(0x0011223344556677ull, 1);
const NET_S_PTP_PORT_IDENTITY kSlave = Id(0x8899AABBCCDDEEFFull, 2);
// 2026-12-17 in 100-ns units since 1601, with a fraction that needs every digit.
constexpr int64_t kTime = 134104320001234567;

TEST(PtpWire, SyncHeaderCarriesEveryFieldAtItsOffset) {
  // The buffer starts uninitialised, so the zeros expected in the header and in the ten bytes
  // behind it have to be put there by the writer.
  uint8_t b[kNetPtpLongLength];
  ASSERT_EQ(44u, NetPtpWriteSync(b, 7, kMaster, 0x12345));
  const std::vector<uint8_t> header = {
      0x00, 0x02, 0x00, 44, 7, 0, 0x02, 0x00,                  // type, version, length, domain, flags TWO_STEP
      0, 0, 0, 0, 0, 0, 0, 0,                                  // correction
      0, 0, 0, 0,                                              // reserved
      0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0, 1,    // identity
      0x23, 0x45,                                              // sequence cut to 16 bits
      0, 127};                                                 // control, interval
  EXPECT_EQ(header, std::vector<uint8_t>(b, b + 34));
  EXPECT_EQ(std::vector<uint8_t>(10, 0), std::vector<uint8_t>(b + 34, b + 44));  // originTimestamp 0
}

TEST(PtpWire, EachMessageHasItsLengthFlagsControlAndBody) {
  uint8_t req[kNetPtpLongLength];
  NetPtpWriteDelayReq(req, 7, kSlave, 41);
  NetPtpMessage request;
  // Reading the request back gives the answers below a real header to copy from, with sequence 41
  // and the identity of kSlave.
  ASSERT_TRUE(NetPtpRead(req, 44, 7, &request));
  request.Header.Correction = 0x1234;  // an answer copies the request's correction

  struct Case {
    const char* name;
    size_t length;
    uint32_t type;
    uint16_t flags;
    uint8_t control;
    int64_t correction;
    uint32_t sequence;
    int64_t time;
    bool requesting;
  };
  std::vector<std::pair<Case, std::vector<uint8_t>>> cases;
  // The rows share the buffer b, so the bytes are copied here before the next writer overwrites
  // them. The writer call is itself an argument and has therefore filled b before this body runs.
  auto add = [&](Case c, size_t written, const uint8_t* bytes) {
    EXPECT_EQ(c.length, written) << c.name;
    cases.push_back({c, std::vector<uint8_t>(bytes, bytes + written)});
  };
  uint8_t b[kNetPtpLongLength];
  add({"Follow_Up", 44, 8, 0x0000, 2, 0, 9, kTime, false}, NetPtpWriteFollowUp(b, 7, kMaster, 9, kTime), b);
  add({"Delay_Req", 44, 1, 0x0400, 1, 0, 41, 0, false}, NetPtpWriteDelayReq(b, 7, kSlave, 41), b);
  add({"Pdelay_Req", 44, 2, 0x0400, 5, 0, 42, 0, false}, NetPtpWritePdelayReq(b, 7, kSlave, 42), b);
  add({"Delay_Resp", 54, 9, 0x0400, 3, 0x1234, 41, kTime, true}, NetPtpWriteDelayResp(b, request.Header, kMaster, kTime),
      b);
  add({"Pdelay_Resp", 54, 3, 0x0600, 5, 0x1234, 41, kTime, true},
      NetPtpWritePdelayResp(b, request.Header, kMaster, kTime), b);
  // Unlike the two answers above, this one expects correction 0 although the request header holds
  // 0x1234. Sequence 41 and the requesting identity still come from the request.
  add({"Pdelay_Resp_Follow_Up", 54, 10, 0x0400, 5, 0, 41, kTime, true},
      NetPtpWritePdelayRespFollowUp(b, 7, kMaster, request.Header, kTime), b);
  for (const auto& [c, bytes] : cases) {
    // The length field is big-endian: 0 and 54 for a 54-byte message.
    EXPECT_EQ(c.length, size_t((bytes[2] << 8) | bytes[3])) << c.name;
    EXPECT_EQ(c.control, bytes[32]) << c.name;
    NetPtpMessage m;
    // Stops the test on failure, because the checks below would otherwise look at fields the
    // reader never filled.
    ASSERT_TRUE(NetPtpRead(bytes.data(), bytes.size(), 7, &m)) << c.name;
    EXPECT_EQ(c.type, m.Header.Type) << c.name;
    EXPECT_EQ(c.flags, m.Header.Flags) << c.name;
    EXPECT_EQ(c.correction, m.Header.Correction) << c.name;
    EXPECT_EQ(c.sequence, m.Header.Sequence) << c.name;
    EXPECT_EQ(127u, m.Header.Interval) << c.name;
    EXPECT_LE(m.Timestamp, c.time) << c.name;  // rounded down to 65536 ns
    // In 100-ns units; rows without a time have to read back as 0 or just below it.
    EXPECT_LT(c.time - m.Timestamp, 656) << c.name;
    EXPECT_EQ(c.requesting, m.HasRequesting) << c.name;
    if (c.requesting) {
      EXPECT_EQ(kSlave.ClockIdentity, m.Requesting.ClockIdentity) << c.name;
      EXPECT_EQ(2, m.Requesting.PortNumber) << c.name;
    }
  }
}

TEST(PtpWire, TimeStampKeepsSecondsAndTheUpperSixteenBitsOfTheNanoseconds) {
  uint8_t b[10];
  NetPtpTimestampWrite(b, kTime);
  const uint64_t seconds = uint64_t(kTime / 10000000);
  const uint32_t nanos = uint32_t(kTime % 10000000) * 100;  // 123456700
  // Seconds are stored most significant byte first: i = 0 shifts by 56, i = 7 by 0.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(uint8_t(seconds >> (56 - 8 * i)), b[i]) << i;
  EXPECT_EQ(uint8_t(nanos >> 24), b[8]);
  // 123456700 >> 16 is 1883, or 0x075B, so the last two bytes are 0x07 and 0x5B.
  EXPECT_EQ(uint8_t(nanos >> 16), b[9]);
  // Read back: the lower 16 bits of the nanoseconds are gone.
  EXPECT_EQ(int64_t(seconds) * 10000000 + ((nanos >> 16) << 16) / 100, NetPtpTimestampRead(b));
  // The stored part is 1883 * 65536 = 123404288 ns, which is 1234042 whole units; against 1234567
  // the loss is 525, under the limit of 656.
  EXPECT_LT(kTime - NetPtpTimestampRead(b), 65536 / 100 + 1);
  // The record form is exact.
  EXPECT_EQ(kTime, NetPtpTimestampToKernel(NetPtpTimestampFromKernel(kTime)));
}

TEST(PtpWire, ReaderRefusesWhatTheThreadMustNotTake) {
  uint8_t sync[kNetPtpLongLength], resp[kNetPtpLongLength];
  NetPtpWriteSync(sync, 7, kMaster, 1);
  NET_S_PTP_MSG_HEADER request{};
  request.Domain = 7;
  request.Identity = kSlave;
  NetPtpWriteDelayResp(resp, request, kMaster, kTime);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  // Changes one byte in a copy, so sync stays intact for the next row. The index has to be below
  // n.
  auto edit = [](const uint8_t* from, size_t n, size_t at, uint8_t value) {
    std::vector<uint8_t> b(from, from + n);
    b[at] = value;
    return b;
  };
  // The cut messages keep their original length field, so only the byte count passed in tells that
  // they are short. The 50-byte Delay_Resp still has its whole time stamp but just six of the ten
  // identity bytes. In the 0x12 row the low nibble is still 2, yet it must be refused.
  const std::vector<Case> cases = {
      {"a whole Sync", std::vector<uint8_t>(sync, sync + 44), true},
      {"header only", std::vector<uint8_t>(sync, sync + 34), false},
      {"33 bytes", std::vector<uint8_t>(sync, sync + 33), false},
      {"minor version in the high nibble", edit(sync, 44, 1, 0x12), false},
      {"version 1", edit(sync, 44, 1, 0x01), false},
      {"another domain", edit(sync, 44, 4, 8), false},
      {"transportSpecific nibble is ignored", edit(sync, 44, 0, 0x10), true},
      {"an Announce", edit(sync, 44, 0, 11), false},
      {"a Delay_Resp without its requesting identity", std::vector<uint8_t>(resp, resp + 50), false},
      {"a whole Delay_Resp", std::vector<uint8_t>(resp, resp + 54), true},
  };
  for (const Case& c : cases) {
    NetPtpMessage m;
    EXPECT_EQ(c.ok, NetPtpRead(c.bytes.data(), c.bytes.size(), 7, &m)) << c.name;
  }
}

}  // namespace
