// Multicast DNS message writing and reading.
#include "zrlib/net/net/NetMdns.h"
#include "zrlib/net/net/NetBytes.h"

#include <cctype>

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kRdlengthMax = 65535;

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, uint16_t(v >> 16));
  Put16(b, uint16_t(v));
}
// Overwrites two bytes in place, which suits the header counts and RDLENGTH, known only once later
// bytes are written. Both bytes must already exist, as nothing grows here.
void Set16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

// Cuts the name to 255 characters and splits it at the dots. Empty labels are dropped, so "a..b."
// gives "a" and "b"; a zero length byte in mid-name would end it early.
std::vector<std::string> Labels(const std::string& name) {
  std::string text = name.substr(0, kNetMdnsNameMax);
  std::vector<std::string> labels;
  size_t start = 0;
  while (start < text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    if (dot > start) labels.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  return labels;
}

bool SameLetters(const uint8_t* stored, const std::string& label) {
  for (size_t i = 0; i < label.size(); ++i)
    if (std::tolower(stored[i]) != std::tolower(uint8_t(label[i]))) return false;
  return true;
}

// Whether the stored bytes at p spell labels[from..] and end right there with a zero byte,
// following the pointers the message holds.
bool SuffixAt(const std::vector<uint8_t>& b, size_t p, const std::vector<std::string>& labels, size_t from) {
  // The search may start at a byte that only looks like a name, so following pointers could go
  // round in a circle; this count ends it.
  int pointers = 0;
  size_t i = from;
  while (p < b.size()) {
    uint8_t len = b[p];
    if (len >= 0xC0) {
      if (p + 1 >= b.size() || ++pointers > kNetMdnsPointersMax) return false;
      // The low 14 bits are an offset from the start of the message: C0 0C leads to byte 12, just
      // behind the header.
      p = ((len << 8) | b[p + 1]) & 0x3FFF;
      continue;
    }
    if (len == 0) return i == labels.size();
    if (len >= 64 || i == labels.size() || len != labels[i].size() || p + 1 + len > b.size()) return false;
    if (!SameLetters(&b[p + 1], labels[i])) return false;
    p += 1 + len;
    ++i;
  }
  return false;
}

// A record's fixed part; returns where RDLENGTH stands.
size_t RecordBegin(NetMdnsWriter* w, const std::string& owner, uint16_t type, uint16_t cls, uint32_t ttl) {
  NetMdnsWriteName(w, owner);
  Put16(w->Bytes, type);
  Put16(w->Bytes, cls);
  Put32(w->Bytes, ttl);
  // RDLENGTH is a placeholder until RecordEnd fills it. Its index is returned, not a pointer,
  // because the vector may reallocate while the data is appended.
  Put16(w->Bytes, 0);
  return w->Bytes.size() - 2;
}
void RecordEnd(NetMdnsWriter* w, size_t rdlength) {
  // The two bytes of RDLENGTH itself don't count: with the field at 40 and the message now 52
  // bytes long, the data is 10 bytes.
  Set16(w->Bytes, rdlength, uint16_t(w->Bytes.size() - rdlength - 2));
}

constexpr uint16_t kFlush = kNetMdnsClassTopBit | kNetMdnsClassIn;

void WritePtr(NetMdnsWriter* w, const NetMdnsInstance& in) {
  // PTR goes out without the cache flush bit, as other hosts offering the same service share this
  // owner name and their records must stay cached.
  size_t at = RecordBegin(w, in.ServiceName, NET_MDNS_TYPE_PTR, kNetMdnsClassIn, kNetMdnsTtlService);
  NetMdnsWriteName(w, in.FullName);  // a name is at most 256 bytes: always within RDLENGTH
  RecordEnd(w, at);
}

void WriteSrv(NetMdnsWriter* w, const NetMdnsInstance& in) {
  size_t at = RecordBegin(w, in.FullName, NET_MDNS_TYPE_SRV, kFlush, kNetMdnsTtlService);
  Put16(w->Bytes, 0);  // priority
  Put16(w->Bytes, 0);  // weight
  Put16(w->Bytes, in.Port);
  NetMdnsWriteName(w, in.FullName);
  RecordEnd(w, at);
}

void WriteTxt(NetMdnsWriter* w, const NetMdnsInstance& in) {
  size_t at = RecordBegin(w, in.FullName, NET_MDNS_TYPE_TXT, kFlush, kNetMdnsTtlService);
  for (const auto& [key, value] : in.Txt) {
    size_t length = key.size() + 1 + value.size();
    // A pair too long is left out whole, not cut. Key "path" with value "/" has length 6, and the
    // byte written for it makes 7 in all.
    if (length > 254) continue;
    // The data written so far plus the length byte and this pair must still fit the 16-bit
    // RDLENGTH; a shorter pair later on may fit even so.
    if (w->Bytes.size() - at - 2 + 1 + length > kRdlengthMax) continue;
    w->Bytes.push_back(uint8_t(length));
    w->Bytes.insert(w->Bytes.end(), key.begin(), key.end());
    w->Bytes.push_back('=');
    w->Bytes.insert(w->Bytes.end(), value.begin(), value.end());
  }
  RecordEnd(w, at);
}

int WriteAddresses(NetMdnsWriter* w, const NetMdnsInstance& in) {
  for (const NET_S_IP_ADDR& a : in.Addrs) {
    bool v6 = a.Version == NET_E_IP_VERSION_VERSION_6;
    size_t at = RecordBegin(w, in.FullName, v6 ? NET_MDNS_TYPE_AAAA : NET_MDNS_TYPE_A, kFlush, kNetMdnsTtlAddress);
    uint8_t bytes[16] = {};  // an address of unknown version writes four zero bytes
    if (v6)
      NetAddrToIn6(&a, bytes);
    else if (a.Version == NET_E_IP_VERSION_VERSION_4)
      NetAddrToIn4(&a, bytes);
    w->Bytes.insert(w->Bytes.end(), bytes, bytes + (v6 ? 16 : 4));
    RecordEnd(w, at);
  }
  return int(in.Addrs.size());
}

void WriteNsec(NetMdnsWriter* w, const NetMdnsInstance& in) {
  size_t at = RecordBegin(w, in.FullName, NET_MDNS_TYPE_NSEC, kFlush, kNetMdnsTtlService);
  NetMdnsWriteName(w, in.FullName);
  // Window 0, five bytes: A (1), TXT (16), AAAA (28), SRV (33).
  for (uint8_t b : {0x00, 0x05, 0x40, 0x00, 0x80, 0x08, 0x40}) w->Bytes.push_back(b);
  RecordEnd(w, at);
}

// SRV, TXT and address records of an instance; returns how many.
int WriteHostRecords(NetMdnsWriter* w, const NetMdnsInstance& in) {
  int n = 0;
  if (in.Port != 0) WriteSrv(w, in), ++n;
  if (!in.Txt.empty()) WriteTxt(w, in), ++n;
  return n + WriteAddresses(w, in);
}

}  // namespace

void NetMdnsBegin(NetMdnsWriter* w, uint16_t flags) {
  w->Bytes.assign(kHeaderSize, 0);
  Set16(w->Bytes, 2, flags);
  for (uint16_t& c : w->Counts) c = 0;
}

void NetMdnsFinish(NetMdnsWriter* w) {
  for (int i = 0; i < 4; ++i) Set16(w->Bytes, 4 + 2 * size_t(i), w->Counts[i]);
}

// Dropping labels from the front one at a time finds the longest stored suffix first. With
// "_http._tcp.local" at offset 12, "Room 12._http._tcp.local" becomes 7, "Room 12", C0 0C: 10
// bytes instead of 26. A name without labels becomes a single zero byte.
void NetMdnsWriteName(NetMdnsWriter* w, const std::string& name) {
  std::vector<std::string> labels = Labels(name);
  std::vector<uint8_t>& b = w->Bytes;
  size_t found = labels.size();
  size_t at = 0;
  for (size_t from = 0; from < labels.size() && found == labels.size(); ++from)
    for (size_t p = kHeaderSize; p < b.size() && p <= 0x3FFF; ++p)
      if (SuffixAt(b, p, labels, from)) {
        found = from;
        at = p;
        break;
      }
  for (size_t i = 0; i < found; ++i) {
    // A length byte has room for 63 at most; its two top bits mark a pointer.
    size_t len = labels[i].size() > 63 ? 63 : labels[i].size();
    b.push_back(uint8_t(len));
    b.insert(b.end(), labels[i].begin(), labels[i].begin() + long(len));
  }
  if (found < labels.size())
    Put16(b, uint16_t(0xC000 | at));
  else
    b.push_back(0);
}

void NetMdnsWriteProbe(NetMdnsWriter* w, const std::vector<const NetMdnsInstance*>& instances) {
  NetMdnsBegin(w, 0);
  for (const NetMdnsInstance* in : instances) {
    NetMdnsWriteName(w, in->FullName);
    Put16(w->Bytes, NET_MDNS_TYPE_ANY);
    Put16(w->Bytes, kFlush);
    ++w->Counts[0];
  }
  // These records may only follow once all questions are written, because a message holds its
  // sections in the order of the header counts.
  for (const NetMdnsInstance* in : instances) w->Counts[2] = uint16_t(w->Counts[2] + WriteHostRecords(w, *in));
  NetMdnsFinish(w);
}

void NetMdnsWriteResponse(NetMdnsWriter* w, const std::vector<const NetMdnsInstance*>& instances) {
  NetMdnsBegin(w, kNetMdnsFlagsResponse);
  for (const NetMdnsInstance* in : instances) {
    WritePtr(w, *in);
    ++w->Counts[1];
  }
  for (const NetMdnsInstance* in : instances) {
    w->Counts[3] = uint16_t(w->Counts[3] + WriteHostRecords(w, *in));
    WriteNsec(w, *in);
    ++w->Counts[3];
  }
  NetMdnsFinish(w);
}

bool NetMdnsReadHeader(NetMdnsReader* r, NetMdnsHeader* out) {
  if (r->Length < kHeaderSize) return false;
  const uint8_t* p = r->Data;
  out->Id = NetBe16(p);
  out->Flags = NetBe16(p + 2) & kNetMdnsFlagsKept;
  out->QdCount = NetBe16(p + 4);
  out->AnCount = NetBe16(p + 6);
  out->NsCount = NetBe16(p + 8);
  out->ArCount = NetBe16(p + 10);
  r->Cursor = kHeaderSize;
  return true;
}

// Walks the labels and follows pointers, joining them with dots. The cursor moves only on success;
// on failure out may hold part of a name.
bool NetMdnsReadName(NetMdnsReader* r, std::string* out) {
  out->clear();
  size_t p = r->Cursor;
  size_t after = 0;  // behind the first pointer
  int pointers = 0;
  bool lastWasPointer = false;
  bool first = true;
  for (;;) {
    if (p >= r->Length) return false;
    uint8_t b = r->Data[p];
    if (b == 0) {
      r->Cursor = pointers ? after : p + 1;
      return true;
    }
    if (b < 64) {
      if (p + 1 + b > r->Length) return false;
      if (!first) out->push_back('.');
      for (size_t i = 0; i < b; ++i) out->push_back(char(std::tolower(r->Data[p + 1 + i])));
      // Only the text is cut; the walk goes on, so the cursor still ends up behind the whole name.
      if (out->size() > kNetMdnsNameMax) out->resize(kNetMdnsNameMax);
      first = false;
      lastWasPointer = false;
      p += 1 + b;
      continue;
    }
    if (p + 1 >= r->Length || lastWasPointer || ++pointers > kNetMdnsPointersMax) return false;
    size_t target = ((size_t(b) << 8) | r->Data[p + 1]) & 0x3FFF;
    if (target >= r->Length) return false;
    // In the byte stream the name ends with its first pointer, wherever later ones lead, so
    // reading resumes there.
    if (pointers == 1) after = p + 2;
    lastWasPointer = true;
    p = target;
  }
}

bool NetMdnsReadQuestion(NetMdnsReader* r, NetMdnsQuestion* out) {
  if (!NetMdnsReadName(r, &out->Name) || r->Length - r->Cursor < 4) return false;
  out->Type = NetBe16(r->Data + r->Cursor);
  out->Class = NetBe16(r->Data + r->Cursor + 2);
  r->Cursor += 4;
  return true;
}

// After a false return the cursor may already stand behind the name, since NetMdnsReadName has
// moved it.
bool NetMdnsReadRecord(NetMdnsReader* r, NetMdnsRecord* out) {
  if (!NetMdnsReadName(r, &out->Name) || r->Length - r->Cursor < 10) return false;
  const uint8_t* p = r->Data + r->Cursor;
  out->Type = NetBe16(p);
  out->Class = NetBe16(p + 2);
  out->Ttl = NetBe32(p + 4);
  out->RdLength = NetBe16(p + 8);
  // An offset into the whole message, not a copy, because names within the data may point back to
  // earlier bytes.
  out->RdataOffset = r->Cursor + 10;
  if (r->Length - out->RdataOffset < out->RdLength) return false;
  r->Cursor = out->RdataOffset + out->RdLength;
  return true;
}
