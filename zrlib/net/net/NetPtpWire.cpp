// PTP message bytes: header, time stamps, the messages sent and the reader.
#include "zrlib/net/net/NetPtpWire.h"
#include "zrlib/net/net/NetBytes.h"

namespace {

// Turns PTP version 2 messages into bytes and back, without any state between calls. A writer
// builds a header record with Header and passes it to Short or Long, which put down the header,
// one time stamp and, for answers, the requester's identity. NetPtpRead takes the same layout
// apart and checks length, version, domain and type on the way. The caller owns the buffers, and a
// writer's buffer must hold the full 44 or 54 bytes because no size is passed in.
constexpr int64_t kUnitsPerSecond = 10000000;  // 100-ns units

// The control byte is what PTP version 1 used to tell messages apart; version 2 receivers go by
// the type in byte 0. The peer-delay messages have no value of their own and get 5.
uint8_t ControlField(uint32_t type) {
  switch (type) {
    case NET_E_PTP_MSG_TYPE_SYNC: return 0;
    case NET_E_PTP_MSG_TYPE_DELAY_REQ: return 1;
    case NET_E_PTP_MSG_TYPE_FOLLOW_UP: return 2;
    case NET_E_PTP_MSG_TYPE_DELAY_RESP: return 3;
    case NET_E_PTP_MSG_TYPE_MANAGEMENT: return 4;
    default: return 5;
  }
}

// Takes 10 bytes: the clock identity in 0 to 7 and the port number in 8 and 9. IdentityRead must
// keep the same layout, since a requester recognises its answer by this identity.
void IdentityWrite(uint8_t* p, const NET_S_PTP_PORT_IDENTITY& id) {
  NetPutBe64(p, id.ClockIdentity);
  NetPutBe16(p + 8, uint32_t(id.PortNumber));
}
NET_S_PTP_PORT_IDENTITY IdentityRead(const uint8_t* p) {
  NET_S_PTP_PORT_IDENTITY id{};
  id.ClockIdentity = NetBe64(p);
  id.PortNumber = NetBe16(p + 8);
  return id;
}

NET_S_PTP_MSG_HEADER Header(uint32_t type, uint32_t domain, uint32_t flags, int64_t correction,
                            const NET_S_PTP_PORT_IDENTITY& own, uint32_t sequence) {
  NET_S_PTP_MSG_HEADER h{};
  h.Type = type;
  h.Version = NET_E_PTP_MSG_VERSION_VERSION_2;
  h.Domain = domain;
  h.Flags = flags;
  h.Correction = correction;
  h.Identity = own;
  h.Sequence = sequence;
  h.Interval = kNetPtpIntervalNone;
  return h;
}

size_t Short(uint8_t* out, const NET_S_PTP_MSG_HEADER& h, int64_t time) {
  // The length written into the header is the same constant that is returned, so the message's own
  // length field and the datagram size agree.
  NetPtpHeaderWrite(out, h, kNetPtpShortLength);
  NetPtpTimestampWrite(out + kNetPtpHeaderLength, time);
  return kNetPtpShortLength;
}
size_t Long(uint8_t* out, const NET_S_PTP_MSG_HEADER& h, int64_t time, const NET_S_PTP_PORT_IDENTITY& requesting) {
  NetPtpHeaderWrite(out, h, kNetPtpLongLength);
  NetPtpTimestampWrite(out + kNetPtpHeaderLength, time);
  // The identity starts where a short message ends, at byte 44, and fills the rest up to 54.
  IdentityWrite(out + kNetPtpShortLength, requesting);
  return kNetPtpLongLength;
}

}  // namespace

NET_S_PTP_TIMESTAMP NetPtpTimestampFromKernel(int64_t t) {
  NET_S_PTP_TIMESTAMP r{};
  r.Seconds = uint64_t(t / kUnitsPerSecond);
  // The remainder counts 100-ns units, hence the factor 100. For example t = 12345678 gives 1
  // second and 2345678 * 100 = 234567800 ns. The largest result, 999999900, fits in 32 bits.
  r.NanoSeconds = uint32_t(t % kUnitsPerSecond) * 100;
  return r;
}

int64_t NetPtpTimestampToKernel(const NET_S_PTP_TIMESTAMP& t) {
  // Nanoseconds below a full 100-ns unit are dropped: 199 ns becomes 1 unit.
  return int64_t(t.Seconds) * kUnitsPerSecond + t.NanoSeconds / 100;
}

void NetPtpHeaderWrite(uint8_t* out, const NET_S_PTP_MSG_HEADER& h, uint16_t length) {
  out[0] = uint8_t(h.Type & 0x0F);  // transportSpecific 0
  out[1] = 2;
  NetPutBe16(out + 2, length);
  out[4] = uint8_t(h.Domain);
  out[5] = 0;
  NetPutBe16(out + 6, h.Flags);
  NetPutBe64(out + 8, uint64_t(h.Correction));
  // The reserved bytes are written too, because the caller's buffer may be uninitialised and would
  // otherwise send stack contents.
  for (int i = 16; i < 20; ++i) out[i] = 0;
  IdentityWrite(out + 20, h.Identity);
  NetPutBe16(out + 30, h.Sequence);
  out[32] = ControlField(h.Type);
  out[33] = uint8_t(h.Interval);
}

void NetPtpTimestampWrite(uint8_t* out, int64_t kernelTime) {
  NET_S_PTP_TIMESTAMP t = NetPtpTimestampFromKernel(kernelTime);
  NetPutBe64(out, t.Seconds);
  // Dropping the lower 16 bits makes the stamp's step 65536 ns. The 234567800 ns of kernel time
  // 12345678 are sent as 3579 and read back as 234553344 ns, so the time returns as 12345533,
  // which is 14.5 microseconds early.
  NetPutBe16(out + 8, t.NanoSeconds >> 16);
}

int64_t NetPtpTimestampRead(const uint8_t* in) {
  NET_S_PTP_TIMESTAMP t{};
  t.Seconds = NetBe64(in);
  t.NanoSeconds = uint32_t(NetBe16(in + 8)) << 16;
  return NetPtpTimestampToKernel(t);
}

size_t NetPtpWriteSync(uint8_t* out, uint32_t domain, const NET_S_PTP_PORT_IDENTITY& own, uint32_t sequence) {
  // The stamp stays 0 because the TWO_STEP flag announces a Follow_Up, which carries the real
  // transmit time under the same sequence number.
  return Short(out, Header(NET_E_PTP_MSG_TYPE_SYNC, domain, NET_B_PTP_MSG_FLAGS_TWO_STEP, 0, own, sequence), 0);
}

size_t NetPtpWriteFollowUp(uint8_t* out, uint32_t domain, const NET_S_PTP_PORT_IDENTITY& own, uint32_t sequence,
                           int64_t syncSent) {
  return Short(out, Header(NET_E_PTP_MSG_TYPE_FOLLOW_UP, domain, 0, 0, own, sequence), syncSent);
}

size_t NetPtpWriteDelayReq(uint8_t* out, uint32_t domain, const NET_S_PTP_PORT_IDENTITY& own, uint32_t sequence) {
  return Short(out, Header(NET_E_PTP_MSG_TYPE_DELAY_REQ, domain, NET_B_PTP_MSG_FLAGS_UNICAST, 0, own, sequence), 0);
}

size_t NetPtpWritePdelayReq(uint8_t* out, uint32_t domain, const NET_S_PTP_PORT_IDENTITY& own, uint32_t sequence) {
  return Short(out, Header(NET_E_PTP_MSG_TYPE_PDELAY_REQ, domain, NET_B_PTP_MSG_FLAGS_UNICAST, 0, own, sequence), 0);
}

size_t NetPtpWriteDelayResp(uint8_t* out, const NET_S_PTP_MSG_HEADER& request, const NET_S_PTP_PORT_IDENTITY& own,
                            int64_t requestReceived) {
  // Sequence and identity are echoed so the requester can match the answer to its request, and the
  // stamp is the time the request arrived here.
  NET_S_PTP_MSG_HEADER h = Header(NET_E_PTP_MSG_TYPE_DELAY_RESP, request.Domain, NET_B_PTP_MSG_FLAGS_UNICAST,
                                  request.Correction, own, request.Sequence);
  return Long(out, h, requestReceived, request.Identity);
}

size_t NetPtpWritePdelayResp(uint8_t* out, const NET_S_PTP_MSG_HEADER& request, const NET_S_PTP_PORT_IDENTITY& own,
                             int64_t requestReceived) {
  NET_S_PTP_MSG_HEADER h =
      Header(NET_E_PTP_MSG_TYPE_PDELAY_RESP, request.Domain, NET_B_PTP_MSG_FLAGS_TWO_STEP | NET_B_PTP_MSG_FLAGS_UNICAST,
             request.Correction, own, request.Sequence);
  return Long(out, h, requestReceived, request.Identity);
}

size_t NetPtpWritePdelayRespFollowUp(uint8_t* out, uint32_t domain, const NET_S_PTP_PORT_IDENTITY& own,
                                     const NET_S_PTP_MSG_HEADER& request, int64_t responseSent) {
  // The correction is 0 here because NetPtpWritePdelayResp already returned the request's
  // correction; sending it in both would count it twice.
  NET_S_PTP_MSG_HEADER h = Header(NET_E_PTP_MSG_TYPE_PDELAY_RESP_FOLLOW_UP, domain, NET_B_PTP_MSG_FLAGS_UNICAST, 0,
                                  own, request.Sequence);
  return Long(out, h, responseSent, request.Identity);
}

bool NetPtpRead(const uint8_t* d, size_t length, uint32_t domain, NetPtpMessage* out) {
  // All header fields below are read at fixed offsets up to byte 33, so this check has to come
  // first. It also keeps the later subtraction from wrapping around.
  if (length < kNetPtpHeaderLength) return false;
  NET_S_PTP_MSG_HEADER& h = out->Header;
  h = NET_S_PTP_MSG_HEADER{};
  h.Type = d[0] & 0x0F;
  h.Version = d[1];
  h.Domain = d[4];
  h.Flags = NetBe16(d + 6);
  h.Correction = int64_t(NetBe64(d + 8));
  h.Identity = IdentityRead(d + 20);
  h.Sequence = NetBe16(d + 30);
  h.Interval = d[33];
  // By now the header in out has been overwritten, so after a false return its contents must not
  // be used. The domain on the wire is one byte, so a domain argument above 255 matches no
  // message.
  if (h.Version != NET_E_PTP_MSG_VERSION_VERSION_2 || h.Domain != domain) return false;
  size_t need;
  switch (h.Type) {
    case NET_E_PTP_MSG_TYPE_SYNC:
    case NET_E_PTP_MSG_TYPE_DELAY_REQ:
    case NET_E_PTP_MSG_TYPE_PDELAY_REQ:
    case NET_E_PTP_MSG_TYPE_FOLLOW_UP:
      need = 10;
      break;
    case NET_E_PTP_MSG_TYPE_DELAY_RESP:
    case NET_E_PTP_MSG_TYPE_PDELAY_RESP:
    case NET_E_PTP_MSG_TYPE_PDELAY_RESP_FOLLOW_UP:
      need = 20;
      break;
    default:
      return false;
  }
  // Counts the body only: a DELAY_RESP of 50 bytes leaves 16 where 20 are needed and is refused.
  // Extra bytes at the end are accepted, and the header's own length field is not consulted.
  if (length - kNetPtpHeaderLength < need) return false;
  out->Timestamp = NetPtpTimestampRead(d + kNetPtpHeaderLength);
  out->HasRequesting = need == 20;
  // Cleared for messages without the field, so a reused record does not keep the identity of an
  // earlier answer.
  out->Requesting = out->HasRequesting ? IdentityRead(d + kNetPtpShortLength) : NET_S_PTP_PORT_IDENTITY{};
  return true;
}
