// Multicast DNS messages: what the responder writes, read back with the same readers a querier's
// message goes through, and the names the readers refuse.
#include <gtest/gtest.h>

#include <cstring>

#include "zrlib/net/net/NetMdns.h"

namespace {

// Checks the DNS message layer byte by byte. Messages built by the response and probe writers are
// read back with the module's own readers and, where layout matters, compared with literal bytes.
// Other tests feed hand-made bytes to the readers to pin down which names, headers, questions and
// records they refuse. Offsets count from the start of the message, so the first name stands at
// 12, behind the fixed header, and the expected compression pointers follow from that.
NET_S_IP_ADDR Ip(const char* text) {
  NET_S_IP_ADDR a{};
  EXPECT_EQ(1, NetAddrFromText(&a, text, -1));
  return a;
}

// The common starting point, which tests then alter. The empty "sn" value is there on purpose, to
// show how a TXT entry without a value is written.
NetMdnsInstance Room12() {
  NetMdnsInstance in;
  in.ServiceName = "_http._tcp.local";
  in.FullName = "Room 12._http._tcp.local";
  in.Port = 8080;
  in.Txt = {{"txtvers", "1"}, {"sn", ""}};
  in.Addrs = {Ip("192.0.2.7")};
  return in;
}

// Returns the records of the answer, authority and additional sections as one list in wire order.
// Questions are read only to move the cursor past them.
std::vector<NetMdnsRecord> ReadAll(const std::vector<uint8_t>& b, NetMdnsHeader* h) {
  NetMdnsReader r(b.data(), b.size());
  EXPECT_TRUE(NetMdnsReadHeader(&r, h));
  for (int i = 0; i < h->QdCount; ++i) {
    NetMdnsQuestion q;
    EXPECT_TRUE(NetMdnsReadQuestion(&r, &q));
  }
  std::vector<NetMdnsRecord> records;
  for (int i = 0; i < h->AnCount + h->NsCount + h->ArCount; ++i) {
    NetMdnsRecord rec;
    EXPECT_TRUE(NetMdnsReadRecord(&r, &rec)) << i;
    records.push_back(rec);
  }
  // Nothing may be left over: the header counts must account for the whole message.
  EXPECT_EQ(b.size(), r.Cursor);
  return records;
}

// Lets one comparison check the number, kinds and order of the records.
std::vector<uint16_t> Types(const std::vector<NetMdnsRecord>& records) {
  std::vector<uint16_t> types;
  for (const auto& r : records) types.push_back(r.Type);
  return types;
}

TEST(Mdns, ResponseCarriesPtrThenSrvTxtANsecWithEveryRepeatOfTheFullNameAPointer) {
  NetMdnsInstance in = Room12();
  NetMdnsWriter w;
  NetMdnsWriteResponse(&w, {&in});
  const std::vector<uint8_t>& b = w.Bytes;
  NetMdnsHeader h;
  std::vector<NetMdnsRecord> rec = ReadAll(b, &h);
  // The response bit and the authoritative-answer bit.
  EXPECT_EQ(0x8400, h.Flags);
  EXPECT_EQ(0, h.QdCount);
  EXPECT_EQ(1, h.AnCount);
  EXPECT_EQ(0, h.NsCount);
  EXPECT_EQ(4, h.ArCount);
  EXPECT_EQ((std::vector<uint16_t>{12, 33, 16, 1, 47}), Types(rec));
  // The PTR keeps plain class 1, because several hosts may share a service name. The others belong
  // to this instance alone and carry the cache-flush bit, 0x8000.
  EXPECT_EQ((std::vector<uint16_t>{1, 0x8001, 0x8001, 0x8001, 0x8001}),
            (std::vector<uint16_t>{rec[0].Class, rec[1].Class, rec[2].Class, rec[3].Class, rec[4].Class}));
  EXPECT_EQ(4500u, rec[0].Ttl);
  EXPECT_EQ(120u, rec[3].Ttl);

  // The PTR owner in full at 12; its target is the instance label and a pointer back to it.
  const uint8_t owner[] = {5, '_', 'h', 't', 't', 'p', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0};
  EXPECT_EQ(std::vector<uint8_t>(owner, owner + sizeof owner), std::vector<uint8_t>(b.begin() + 12, b.begin() + 30));
  // This comes to 40: 12 header bytes, 18 for the owner, then 10 for type, class, TTL and length.
  size_t target = rec[0].RdataOffset;
  EXPECT_EQ(10, rec[0].RdLength);
  // The escape \x07 ends before "R" only because R is no hex digit. A label starting with 0-9 or
  // a-f would be swallowed into it, so split the literal if the name changes.
  EXPECT_EQ(std::string("\x07Room 12\xC0\x0C", 10), std::string(b.begin() + long(target), b.begin() + long(target) + 10));
  // Every later owner is one pointer to that target.
  for (size_t i = 1; i < rec.size(); ++i) {
    // Back over the 10 fixed bytes and the 2-byte pointer that is the whole owner. An owner
    // written in full would be longer, and the next check would fail.
    size_t at = rec[i].RdataOffset - 12;
    EXPECT_EQ(0xC0, b[at]) << i;
    // One byte is enough for the offset since the target lies below 256; the upper bits would
    // otherwise spill into the 0xC0 byte.
    EXPECT_EQ(target, b[at + 1]) << i;
    EXPECT_EQ("room 12._http._tcp.local", rec[i].Name);
  }
  // SRV: priority, weight, port, target as a pointer.
  const uint8_t* srv = &b[rec[1].RdataOffset];
  EXPECT_EQ(8, rec[1].RdLength);
  // 0x1F90 is port 8080.
  EXPECT_EQ(std::vector<uint8_t>({0, 0, 0, 0, 0x1F, 0x90, 0xC0, uint8_t(target)}), std::vector<uint8_t>(srv, srv + 8));
  // TXT: length-prefixed "key=value", the empty value keeping its '='.
  EXPECT_EQ(std::string("\x09txtvers=1\x03sn="), std::string(b.begin() + long(rec[2].RdataOffset),
                                                              b.begin() + long(rec[2].RdataOffset + rec[2].RdLength)));
  EXPECT_EQ(std::vector<uint8_t>({192, 0, 2, 7}),
            std::vector<uint8_t>(b.begin() + long(rec[3].RdataOffset), b.begin() + long(rec[3].RdataOffset) + 4));
  // NSEC: next name as a pointer, then window 0 listing A, TXT, AAAA and SRV.
  const uint8_t nsec[] = {0xC0, uint8_t(target), 0x00, 0x05, 0x40, 0x00, 0x80, 0x08, 0x40};
  EXPECT_EQ(std::vector<uint8_t>(nsec, nsec + sizeof nsec),
            std::vector<uint8_t>(b.begin() + long(rec[4].RdataOffset), b.end()));
}

TEST(Mdns, InstanceWithoutPortOrTxtStillGetsPtrAddressesAndNsec) {
  NetMdnsInstance in = Room12();
  // Port 0 leaves out the SRV record and an empty list the TXT record.
  in.Port = 0;
  in.Txt.clear();
  in.Addrs = {Ip("192.0.2.7"), Ip("2001:db8::7")};
  NetMdnsWriter w;
  NetMdnsWriteResponse(&w, {&in});
  NetMdnsHeader h;
  std::vector<NetMdnsRecord> rec = ReadAll(w.Bytes, &h);
  EXPECT_EQ((std::vector<uint16_t>{12, 1, 28, 47}), Types(rec));
  EXPECT_EQ(16, rec[2].RdLength);
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(0, memcmp(v6, &w.Bytes[rec[2].RdataOffset], 16));
  // The bitmap is the last five bytes of the message, so this is its first byte, the one holding
  // A.
  EXPECT_EQ(0x40, w.Bytes[w.Bytes.size() - 5]);  // the bitmap does not follow what was written
}

TEST(Mdns, ProbeAsksAnyWithTheUnicastBitAndPutsHostRecordsInAuthority) {
  // Two instances share one probe, and `b` has no TXT, so the authority count shows that records
  // are left out per instance.
  NetMdnsInstance a = Room12(), b = Room12();
  b.FullName = "Desk._http._tcp.local";
  b.Txt.clear();
  NetMdnsWriter w;
  NetMdnsWriteProbe(&w, {&a, &b});
  NetMdnsReader r(w.Bytes.data(), w.Bytes.size());
  NetMdnsHeader h;
  ASSERT_TRUE(NetMdnsReadHeader(&r, &h));
  EXPECT_EQ(0, h.Flags);
  EXPECT_EQ(2, h.QdCount);
  EXPECT_EQ(0, h.AnCount);
  EXPECT_EQ(5, h.NsCount);  // a: SRV, TXT, A; b: SRV, A
  EXPECT_EQ(0, h.ArCount);
  // The questions come in the order the instances were passed.
  for (const char* name : {"room 12._http._tcp.local", "desk._http._tcp.local"}) {
    NetMdnsQuestion q;
    ASSERT_TRUE(NetMdnsReadQuestion(&r, &q));
    EXPECT_EQ(name, q.Name);
    EXPECT_EQ(255, q.Type);
    EXPECT_EQ(0x8001, q.Class);
  }
}

TEST(Mdns, NamesCompressWithoutRegardToCaseAndOnlyOnWholeLabels) {
  NetMdnsWriter w;
  // The header takes 12 bytes, so "_http" starts at 12, "_tcp" at 18 and "local" at 23. These are
  // the pointer values expected below.
  NetMdnsBegin(&w, 0);
  NetMdnsWriteName(&w, "_http._tcp.local");
  size_t end = w.Bytes.size();
  NetMdnsWriteName(&w, "_HTTP._TCP.LOCAL");
  EXPECT_EQ(std::vector<uint8_t>({0xC0, 12}), std::vector<uint8_t>(w.Bytes.begin() + long(end), w.Bytes.end()));
  end = w.Bytes.size();
  NetMdnsWriteName(&w, "_ipp._tcp.local");  // shares "_tcp.local" only
  EXPECT_EQ(std::vector<uint8_t>({4, '_', 'i', 'p', 'p', 0xC0, 18}),
            std::vector<uint8_t>(w.Bytes.begin() + long(end), w.Bytes.end()));
  end = w.Bytes.size();
  // As text "tcp.local" is a suffix of "_tcp.local", so a plain string match would point into the
  // middle of a label.
  NetMdnsWriteName(&w, "tcp.local");  // "_tcp" is not "tcp": only "local" is shared
  EXPECT_EQ(std::vector<uint8_t>({3, 't', 'c', 'p', 0xC0, 23}),
            std::vector<uint8_t>(w.Bytes.begin() + long(end), w.Bytes.end()));
}

TEST(Mdns, ReadNameFollowsPointersAndRefusesBadOnes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;  // bytes after a 12-byte header; the name is read at 12
    bool ok;
    std::string text;
    size_t cursor;  // where the reading stops
  };
  // At 12: "Ab" 0; at 16: "x" + pointer to 12.
  const std::vector<uint8_t> base = {2, 'A', 'b', 0, 1, 'x', 0xC0, 12};
  // The pointer to a pointer is refused although its chain ends in a valid root at 16. In the loop
  // each jump lands on a label, so it takes the limit on the number of jumps to end it.
  std::vector<Case> cases = {
      {"plain, lower-cased", base, true, "ab", 16},
      {"empty name", {0}, true, "", 13},
      {"ends inside a label", {5, 'a', 'b'}, false, "", 0},
      {"no terminating zero", {1, 'a'}, false, "", 0},
      {"pointer to a pointer", {0xC0, 14, 0xC0, 16, 0}, false, "", 0},
      {"pointer past the end", {0xC0, 0x7F}, false, "", 0},
      {"pointer cut short", {0xC0}, false, "", 0},
      {"0x40 length counts as a pointer", {0x40, 12}, false, "", 0},
      {"pointer loop through a label", {1, 'z', 0xC0, 12}, false, "", 0},
  };
  for (const Case& c : cases) {
    // Twelve zero bytes take the place of the header, so the pointers in the table are true
    // message offsets.
    std::vector<uint8_t> msg(12, 0);
    msg.insert(msg.end(), c.tail.begin(), c.tail.end());
    NetMdnsReader r(msg.data(), msg.size());
    r.Cursor = 12;
    std::string text;
    EXPECT_EQ(c.ok, NetMdnsReadName(&r, &text)) << c.name;
    // After a refusal neither the text nor the cursor is checked.
    if (!c.ok) continue;
    EXPECT_EQ(c.text, text) << c.name;
    EXPECT_EQ(c.cursor, r.Cursor) << c.name;
  }
  // The cursor stands behind the first pointer met.
  std::vector<uint8_t> msg(12, 0);
  msg.insert(msg.end(), base.begin(), base.end());
  NetMdnsReader r(msg.data(), msg.size());
  // The label "x" takes 16 and 17 and the pointer 18 and 19, so reading goes on at 20, not behind
  // the name it jumped to.
  r.Cursor = 16;
  std::string text;
  ASSERT_TRUE(NetMdnsReadName(&r, &text));
  EXPECT_EQ("x.ab", text);
  EXPECT_EQ(20u, r.Cursor);
}

TEST(Mdns, SixteenPointersPassAndTheSeventeenthIsRefused) {
  for (int hops : {16, 17}) {
    std::vector<uint8_t> msg(12, 0);
    msg.push_back(0);  // the root at 12
    size_t previous = 12;
    for (int i = 0; i < hops; ++i) {
      size_t here = msg.size();
      // Each step is a label "a" and a pointer to the step before, at 13, 17, 21 and so on. The
      // label keeps a pointer from landing on another pointer, so only the number of jumps can
      // cause a refusal. The last offset is 77, so it fits the low byte.
      msg.insert(msg.end(), {1, 'a', 0xC0, uint8_t(previous)});
      previous = here;
    }
    NetMdnsReader r(msg.data(), msg.size());
    r.Cursor = previous;
    std::string text;
    EXPECT_EQ(hops == 16, NetMdnsReadName(&r, &text)) << hops;
  }
}

TEST(Mdns, ShortHeadersQuestionsAndRecordsAreRefused) {
  // One byte short of a header.
  std::vector<uint8_t> msg(11, 0);
  NetMdnsReader r(msg.data(), msg.size());
  NetMdnsHeader h;
  EXPECT_FALSE(NetMdnsReadHeader(&r, &h));
  msg = std::vector<uint8_t>(12, 0);
  msg.insert(msg.end(), {0, 0, 1, 0});  // root name, then 3 of the 4 question bytes
  NetMdnsReader q(msg.data(), msg.size());
  q.Cursor = 12;
  NetMdnsQuestion question;
  EXPECT_FALSE(NetMdnsReadQuestion(&q, &question));
  // The first byte completes the class begun by the four bytes above, so the record reads: root
  // name, type 1, class 1, TTL 0, length 9.
  msg.insert(msg.end(), {1, 0, 0, 0, 0, 0, 9, 1, 2});  // record with RDLENGTH 9, 2 bytes there
  // A new reader is needed, because the insert changed the size and may have moved the buffer.
  NetMdnsReader rr(msg.data(), msg.size());
  rr.Cursor = 12;
  NetMdnsRecord rec;
  EXPECT_FALSE(NetMdnsReadRecord(&rr, &rec));
}

}  // namespace
