// PTP messages on the wire: the 34-byte common header, the 10-byte time stamps of the program's own
// form (64-bit seconds since 1601-01-01 UTC, the kernel clock's epoch, and the upper 16 bits of the
// nanoseconds), the messages the "Ptp" thread sends, and the reader of received datagrams.
// Version 2 only; big-endian fields; pure code. Times are kernel-clock values: 100-ns units since
// 1601-01-01 UTC.
//
//   uint8_t b[kNetPtpLongLength];
//   size_t n = NetPtpWriteSync(b, domain, own, sequence);   // 44 bytes
//   NetPtpMessage m;
//   if (NetPtpRead(data, length, domain, &m)) ... m.Header.Type, m.Timestamp, m.Requesting
//
// Calls: nothing but the record definitions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/net/net/NetTypes.h"

constexpr size_t kNetPtpHeaderLength = 34;
constexpr size_t kNetPtpShortLength = 44;  // header and one time stamp
constexpr size_t kNetPtpLongLength = 54;   // header, time stamp and the requesting port identity
constexpr uint32_t kNetPtpIntervalNone = 127;

enum : uint32_t {
  NET_B_PTP_MSG_FLAGS_LEAP_61 = 0x0001,
  NET_B_PTP_MSG_FLAGS_LEAP_59 = 0x0002,
  NET_B_PTP_MSG_FLAGS_CURRENT_UTC_OFFSET_VALID = 0x0004,
  NET_B_PTP_MSG_FLAGS_PTP_TIMESCALE = 0x0008,
  NET_B_PTP_MSG_FLAGS_TIME_TRACEABLE = 0x0010,
  NET_B_PTP_MSG_FLAGS_FREQUENCY_TRACEABLE = 0x0020,
  NET_B_PTP_MSG_FLAGS_SYNCHRONIZATION_UCERTAIN = 0x0040,
  NET_B_PTP_MSG_FLAGS_ALTERNATE_MASTER = 0x0100,
  NET_B_PTP_MSG_FLAGS_TWO_STEP = 0x0200,
  NET_B_PTP_MSG_FLAGS_UNICAST = 0x0400,
  NET_B_PTP_MSG_FLAGS_PROFILE_SPECIFIC1 = 0x2000,
  NET_B_PTP_MSG_FLAGS_PROFILE_SPECIFIC2 = 0x4000,
  NET_B_PTP_MSG_FLAGS_SECURITY = 0x8000,
};

// Kernel-clock time and the record form (whole nanoseconds).
NET_S_PTP_TIMESTAMP NetPtpTimestampFromKernel(int64_t kernelTime);
int64_t NetPtpTimestampToKernel(const NET_S_PTP_TIMESTAMP& t);

// 34 bytes; wide fields (PortNumber, Sequence, Interval) are cut to their low bits.
void NetPtpHeaderWrite(uint8_t* out, const NET_S_PTP_MSG_HEADER& h, uint16_t length);
// 10 bytes: seconds, then the nanoseconds' upper 16 bits; the reader takes the lower 16 as 0.
void NetPtpTimestampWrite(uint8_t* out, int64_t kernelTime);
int64_t NetPtpTimestampRead(const uint8_t* in);

// The messages sent; each returns its length (44 or 54). `own` is the sending port's identity.
size_t NetPtpWriteSync(uint8_t* out, uint32_t domain, const NET_S_PTP_PORT_IDENTITY& own, uint32_t sequence);
size_t NetPtpWriteFollowUp(uint8_t* out, uint32_t domain, const NET_S_PTP_PORT_IDENTITY& own, uint32_t sequence,
                           int64_t syncSent);
size_t NetPtpWriteDelayReq(uint8_t* out, uint32_t domain, const NET_S_PTP_PORT_IDENTITY& own, uint32_t sequence);
size_t NetPtpWritePdelayReq(uint8_t* out, uint32_t domain, const NET_S_PTP_PORT_IDENTITY& own, uint32_t sequence);
// Answers take domain, sequence and correction from the request's header.
size_t NetPtpWriteDelayResp(uint8_t* out, const NET_S_PTP_MSG_HEADER& request, const NET_S_PTP_PORT_IDENTITY& own,
                            int64_t requestReceived);
size_t NetPtpWritePdelayResp(uint8_t* out, const NET_S_PTP_MSG_HEADER& request, const NET_S_PTP_PORT_IDENTITY& own,
                             int64_t requestReceived);
size_t NetPtpWritePdelayRespFollowUp(uint8_t* out, uint32_t domain, const NET_S_PTP_PORT_IDENTITY& own,
                                     const NET_S_PTP_MSG_HEADER& request, int64_t responseSent);

struct NetPtpMessage {
  NET_S_PTP_MSG_HEADER Header;
  int64_t Timestamp;                   // the body's time stamp, kernel-clock form
  NET_S_PTP_PORT_IDENTITY Requesting;  // answers only
  bool HasRequesting;
};

// Reads a received datagram of the given domain: false for anything shorter than its type needs,
// another version than 2 (the whole byte), another domain, or a type the thread does not take.
bool NetPtpRead(const uint8_t* data, size_t length, uint32_t domain, NetPtpMessage* out);
