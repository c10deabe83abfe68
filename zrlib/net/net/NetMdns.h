// Multicast DNS messages of the DNS-SD responder: the probe query and the response it sends, the
// record data of PTR, SRV, TXT, A, AAAA and NSEC, name writing with compression, and the readers of
// headers, questions, records and (compressed) names. Pure code on byte buffers, big-endian fields:
// the responder copies a written message into its data path and hands received data to the readers.
//
//   NetMdnsWriter w;
//   NetMdnsWriteResponse(&w, instances);  // PTR answers, then SRV/TXT/A/AAAA/NSEC additionals
//   NetMdnsReader r(bytes, length);
//   NetMdnsHeader h;  NetMdnsQuestion q;
//   if (NetMdnsReadHeader(&r, &h)) for (int i = 0; i < h.QdCount && NetMdnsReadQuestion(&r, &q); ++i) ...
//
// Calls: nothing but the address records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/net/net/NetTypes.h"

enum NetMdnsType : uint16_t {
  NET_MDNS_TYPE_A = 1,
  NET_MDNS_TYPE_PTR = 12,
  NET_MDNS_TYPE_TXT = 16,
  NET_MDNS_TYPE_AAAA = 28,
  NET_MDNS_TYPE_SRV = 33,
  NET_MDNS_TYPE_NSEC = 47,
  NET_MDNS_TYPE_ANY = 255,
};

constexpr uint16_t kNetMdnsClassIn = 0x0001;
constexpr uint16_t kNetMdnsClassTopBit = 0x8000;  // unicast response (question), cache flush (record)
constexpr uint32_t kNetMdnsTtlService = 4500;
constexpr uint32_t kNetMdnsTtlAddress = 120;
constexpr uint16_t kNetMdnsFlagsResponse = 0x8400;  // QR, AA
constexpr uint16_t kNetMdnsFlagQr = 0x8000;
constexpr uint16_t kNetMdnsFlagTc = 0x0200;
constexpr uint16_t kNetMdnsFlagsKept = 0x87B0;
constexpr size_t kNetMdnsNameMax = 255;
constexpr int kNetMdnsPointersMax = 16;

// One instance as a message shows it. Addrs: the bind addresses of the responders of this
// instance's service on the sending responder's interface, in service order.
struct NetMdnsInstance {
  std::string ServiceName;  // "_http._tcp.local"
  std::string FullName;     // "Room 12._http._tcp.local"; also the host name of SRV, A and AAAA
  uint16_t Port = 0;
  std::vector<std::pair<std::string, std::string>> Txt;
  std::vector<NET_S_IP_ADDR> Addrs;
};

// A message being written; Counts are QD, AN, NS and AR, put into the header by NetMdnsFinish.
struct NetMdnsWriter {
  std::vector<uint8_t> Bytes;
  uint16_t Counts[4] = {0, 0, 0, 0};
};

// Starts a message: the 12-byte header with ID 0 and the given flags.
void NetMdnsBegin(NetMdnsWriter* w, uint16_t flags);
// Writes the four counts into the header.
void NetMdnsFinish(NetMdnsWriter* w);
// Writes a name, as a pointer to the longest suffix already in the message where there is one.
void NetMdnsWriteName(NetMdnsWriter* w, const std::string& name);

// The probe: an ANY question with the unicast bit per instance, then each instance's SRV (port not
// 0), TXT (pairs present) and address records in the authority section.
void NetMdnsWriteProbe(NetMdnsWriter* w, const std::vector<const NetMdnsInstance*>& instances);
// The response (announcement or answer): a PTR per instance, then SRV, TXT, address records and
// NSEC of each in the additional section.
void NetMdnsWriteResponse(NetMdnsWriter* w, const std::vector<const NetMdnsInstance*>& instances);

struct NetMdnsHeader {
  uint16_t Id = 0;
  uint16_t Flags = 0;  // masked with kNetMdnsFlagsKept
  uint16_t QdCount = 0, AnCount = 0, NsCount = 0, ArCount = 0;
};
struct NetMdnsQuestion {
  std::string Name;  // lower case
  uint16_t Type = 0;
  uint16_t Class = 0;
};
struct NetMdnsRecord {
  std::string Name;  // lower case
  uint16_t Type = 0;
  uint16_t Class = 0;
  uint32_t Ttl = 0;
  uint16_t RdLength = 0;
  size_t RdataOffset = 0;  // where the record data starts in the message
};

// A cursor over one received message.
struct NetMdnsReader {
  const uint8_t* Data;
  size_t Length;
  size_t Cursor = 0;
  NetMdnsReader(const uint8_t* data, size_t length) : Data(data), Length(length) {}
};

bool NetMdnsReadHeader(NetMdnsReader* r, NetMdnsHeader* out);
// Reads a name at the cursor into at most 255 lower-case characters; refuses a message ending
// inside it, a pointer to a pointer, more than 16 pointers and a pointer past the end.
bool NetMdnsReadName(NetMdnsReader* r, std::string* out);
bool NetMdnsReadQuestion(NetMdnsReader* r, NetMdnsQuestion* out);
// Reads a record's fixed part and moves the cursor past its data.
bool NetMdnsReadRecord(NetMdnsReader* r, NetMdnsRecord* out);
