// Call addresses on the wire and in memory, the call-back init element and the typed readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/call/cc/CcCallAddress.h"

namespace {

// Checks that call addresses and call-back init elements survive the trip into a message and back,
// and that the typed readers refuse fields whose length, offsets, counts or terminators do not
// fit. Where a message is involved, a test appends a value to one owned by a MessHolder, then
// inspects the header and raw bytes or reads the value back. Refusal cases alter a field in place
// before reading it. The last test feeds pseudo-random bytes to the readers and checks that
// returned text stays inside the field.
constexpr uint16_t kTestIe = 955;

struct MessHolder {
  // Appending takes the address of this pointer and may replace it, so the destructor releases
  // whichever message it holds last.
  KerMess* m = KerMessNew(58, 0, 0);
  ~MessHolder() { KerMessRelease(m); }
};

CP_S_CALL_ADDRESS Address(const std::string& info) {
  CP_S_CALL_ADDRESS a{};
  a.Attr = {CP_E_SCHEME_PHONE_NUMBER, CP_E_NUMBER_TYPE_NATIONAL, CP_E_NUMBERING_PLAN_ISDN,
            CP_E_PRESENTATION_IND_ALLOWED, CP_E_SCREENING_IND_NETWORK};
  snprintf(a.Info, sizeof a.Info, "%s", info.c_str());
  return a;
}

// Changes only the length in the header; the bytes behind the new end stay in memory, so a reader
// has to go by Len.
void SetLen(void* ie, int32_t len) {
  KerIeHeader(ie)->Len = len;
}

TEST(CcCallAddress, FieldLengthAndPaddedSizeFollowTheText) {
  struct Row {
    const char* name;
    size_t textLength;
    int32_t ieLen;
    // The field is 20 bytes of attributes, the text and its zero; the payload adds 8 bytes and
    // rounds up to a multiple of 8. Twelve digits: 20 + 12 + 1 = 33, 33 + 8 = 41, padded to 48.
    uint32_t payload;
  } rows[] = {
      {"empty", 0, 21, 32}, {"eleven", 11, 32, 40}, {"twelve", 12, 33, 48}, {"longest", 255, 276, 288}};
  for (const Row& r : rows) {
    MessHolder h;
    CP_S_CALL_ADDRESS a = Address(std::string(r.textLength, '7'));
    void* ie = CcCallAddressAppend(&h.m, &a, kTestIe);
    EXPECT_EQ(KerIeHeader(ie)->Type, kTestIe) << r.name;
    EXPECT_EQ(KerIeHeader(ie)->Len, r.ieLen) << r.name;
    EXPECT_EQ(h.m->Len, r.payload) << r.name;
    CP_S_CALL_ADDRESS back{};
    ASSERT_EQ(CcMessReadCallAddress(h.m, kTestIe, &back), 1) << r.name;
    EXPECT_EQ(memcmp(&back.Attr, &a.Attr, sizeof a.Attr), 0) << r.name;
    EXPECT_STREQ(back.Info, a.Info) << r.name;
  }
}

TEST(CcCallAddress, NestedAppendGrowsTheContainerAndFollowsTheMove) {
  MessHolder h;
  void* container = KerMessAddIe(&h.m, nullptr, 950, 0);
  CP_S_CALL_ADDRESS a = Address(std::string(200, '1'));
  // Both pointers go in by address: growing the message can move it, and the container pointer
  // must then follow to its new place.
  for (int i = 0; i < 20; i++) CcCallAddressAppendNested(&h.m, &container, &a, kTestIe);
  EXPECT_EQ(container, KerMessFindIe(h.m, 950));
  // One nested address is 20 + 200 + 1 = 221 bytes, and the container's length counts the children
  // with their padding.
  EXPECT_EQ(uint32_t(KerIeHeader(container)->Len), 20u * KerIePadded(221));
  CP_S_CALL_ADDRESS back{};
  ASSERT_EQ(CcIeReadCallAddress(KerIeFindChild(container, kTestIe), &back), 1);
  EXPECT_STREQ(back.Info, a.Info);
}

TEST(CcCallAddress, AppendDigitsKeepsAtMost255Characters) {
  struct Row {
    const char* name;
    size_t have;
    const char* add;
    size_t expect;
  } rows[] = {{"fits", 3, "456", 6},
              {"cut at 255", 253, "123", 255},
              {"full stays", 255, "9", 255},
              {"254 takes one", 254, "12", 255}};
  for (const Row& r : rows) {
    CP_S_CALL_ADDRESS a{};
    // Only the first bytes are filled; the rest is zero from the initializer, so the text is
    // terminated even at 255 characters.
    memset(a.Info, 'x', r.have);
    CcCallAddressAppendDigits(&a, r.add);
    EXPECT_EQ(strlen(a.Info), r.expect) << r.name;
    EXPECT_EQ(a.Info[255], 0) << r.name;
  }
  CP_S_CALL_ADDRESS a{};
  memset(a.Info, 'x', 253);
  CcCallAddressAppendDigits(&a, "123");
  // From 253 characters only two more fit before the zero at index 255, so the "3" is dropped.
  EXPECT_EQ(std::string(a.Info + 253), "12");
}

TEST(CcCallAddress, CopyCutsAnUnterminatedSource) {
  CP_S_CALL_ADDRESS src;
  // Leaves no zero byte anywhere in the source, so the copy must stop by size and add the
  // terminator itself.
  memset(&src, 'y', sizeof src);
  src.Attr = Address("").Attr;
  CP_S_CALL_ADDRESS dst{};
  CcCallAddressCopy(&dst, &src);
  EXPECT_EQ(strlen(dst.Info), 255u);
  EXPECT_EQ(dst.Attr.Screening, CP_E_SCREENING_IND_NETWORK);
}

TEST(CcCbInit, LegTextsFollowTheFixedPartByOffset) {
  struct Row {
    const char* name;
    const char* first;
    const char* second;
    // Offsets count from the start of the field, and 0 means no text. With both texts, "12345" and
    // its zero take 208 to 213, "678" starts at 214 and the field ends at 218.
    uint64_t firstAt, secondAt;
    int32_t len;
  } rows[] = {{"both", "12345", "678", 208, 214, 218},
              {"second only", nullptr, "678", 0, 208, 212},
              {"first only", "1", nullptr, 208, 0, 210},
              {"none", nullptr, nullptr, 0, 0, 208}};
  for (const Row& r : rows) {
    MessHolder h;
    CcCbInit init{};
    init.Pars[0].Address.pInfo = r.first;
    init.Pars[1].Address.pInfo = r.second;
    init.Pars[1].Tone = 42;
    init.TransferFlags = CP_E_ECT_FLAGS_NO_NOTIFY;
    void* ie = CcCbInitAppend(&h.m, &init);
    EXPECT_EQ(KerIeHeader(ie)->Type, CB_IE_INIT) << r.name;
    EXPECT_EQ(KerIeHeader(ie)->Len, r.len) << r.name;
    auto* wire = static_cast<IE_S_CB_INIT*>(ie);
    EXPECT_EQ(wire->Pars[0].AddressText, r.firstAt) << r.name;
    EXPECT_EQ(wire->Pars[1].AddressText, r.secondAt) << r.name;
    EXPECT_EQ(wire->Pars[1].Tone, 42) << r.name;
    EXPECT_EQ(wire->TransferFlags, 16) << r.name;
    CcCbInit back{};
    ASSERT_EQ(CcIeReadCbInit(ie, &back), 1) << r.name;
    // A missing text becomes "-", as a std::string must not be built from a null pointer.
    EXPECT_EQ(back.Pars[0].Address.pInfo ? std::string(back.Pars[0].Address.pInfo) : "-",
              r.first ? r.first : "-")
        << r.name;
    EXPECT_EQ(back.Pars[1].Address.pInfo ? std::string(back.Pars[1].Address.pInfo) : "-",
              r.second ? r.second : "-")
        << r.name;
  }
}

TEST(CcCbInit, ReaderRefusesAnOffsetOutsideTheField) {
  MessHolder h;
  CcCbInit init{};
  init.Pars[0].Address.pInfo = "123";
  auto* wire = static_cast<IE_S_CB_INIT*>(CcCbInitAppend(&h.m, &init));
  wire->Pars[1].AddressText = 4000;
  CcCbInit back{};
  EXPECT_EQ(CcIeReadCbInit(wire, &back), 0);
  wire->Pars[1].AddressText = 100;  // inside the fixed part
  EXPECT_EQ(CcIeReadCbInit(wire, &back), 0);
}

TEST(CcIeReaders, ShortOrUnterminatedFieldsReadAsAbsent) {
  MessHolder h;
  // A call address whose text has no zero byte inside the field.
  CP_S_CALL_ADDRESS a = Address("4711");
  void* ie = CcCallAddressAppend(&h.m, &a, kTestIe);
  // Overwrites the terminator of "4711", which sits right after the 20 attribute bytes and four
  // digits. All 5 text bytes within Len 25 are now non-zero.
  static_cast<char*>(ie)[20 + 4] = '9';
  SetLen(ie, 25);
  CP_S_CALL_ADDRESS out{};
  EXPECT_EQ(CcIeReadCallAddress(ie, &out), 0);
  // Length 20 holds the attributes alone, without room for even an empty text's zero.
  SetLen(ie, 20);
  EXPECT_EQ(CcIeReadCallAddress(ie, &out), 0);

  // Destination information of 20 bytes, and one with a group count beyond its room.
  IE_S_DEST_INFO d{};
  KerMessAddIe(&h.m, &d, CC_IE_DEST_INFO, 20);
  EXPECT_EQ(CcMessReadDestInfo(h.m, CC_IE_DEST_INFO), nullptr);
  // A second message keeps the lookup by type from meeting the 20-byte field first.
  MessHolder h2;
  d.Groups.Count = 17;
  KerMessAddIe(&h2.m, &d, CC_IE_DEST_INFO, sizeof d);
  EXPECT_EQ(CcMessReadDestInfo(h2.m, CC_IE_DEST_INFO), nullptr);
  // 16 is the highest count accepted, so the same field passes once its count is lowered.
  static_cast<IE_S_DEST_INFO*>(KerMessFindIe(h2.m, CC_IE_DEST_INFO))->Groups.Count = 16;
  EXPECT_NE(CcMessReadDestInfo(h2.m, CC_IE_DEST_INFO), nullptr);

  // Hold information is 165 bytes plus the text.
  MessHolder h3;
  auto* hold = static_cast<uint8_t*>(KerMessAddIe(&h3.m, nullptr, CC_IE_HOLD_ADDRESS_INFO, 164));
  // One byte short of the fixed part, and with no zero in it, so the text reader finds no end
  // either.
  memset(hold, 1, 164);
  IE_S_HOLD_ADDRESS_INFO head;
  EXPECT_EQ(CcIeReadHoldAddressInfo(hold, &head, &out), 0);
  EXPECT_EQ(CcIeText(hold), nullptr);
}

}  // namespace

namespace {

// Random lengths and bytes under every reader: a reader either refuses the field or returns data
// that lies inside it (the sanitizer builds catch any read past the field).
TEST(CcIeReaders, RandomFieldsAreReadInsideTheirBoundsOrRefused) {
  uint32_t seed = 7;
  if (const char* s = getenv("CC_FUZZ_SEED")) seed = uint32_t(strtoul(s, nullptr, 10));
  int rounds = 100000;
  if (const char* n = getenv("CC_FUZZ_ROUNDS")) rounds = atoi(n);
  // The generator's state must not be 0: shifts and xors would keep it at 0 and make all draws
  // equal.
  uint32_t x = seed;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int i = 0; i < rounds; i++) {
    MessHolder h;
    uint32_t len = next() % 400;
    auto* data = static_cast<uint8_t*>(KerMessAddIe(&h.m, nullptr, CB_IE_INIT, len));
    // About two bytes in three are drawn from 0 to 15, which makes terminators and small values
    // frequent enough to get past the first checks.
    for (uint32_t k = 0; k < len; k++) data[k] = uint8_t(next() % 3 ? next() % 16 : next());
    // The offsets may be written only when the 208-byte fixed part fits into the field.
    if (len >= 208 && next() % 2) {
      auto* w = reinterpret_cast<IE_S_CB_INIT*>(data);
      // Reaches up to 15 beyond the length: with len 300 the offset is 0 to 315, so it can hit the
      // fixed part, the text area or the space past the end.
      w->Pars[0].AddressText = next() % (len + 16);
      w->Pars[1].AddressText = next() % 2 ? 0 : next() % (len + 16);
    }
    CP_S_CALL_ADDRESS a;
    if (CcIeReadCallAddress(data, &a)) {
      EXPECT_LT(strlen(a.Info), 256u);
    }
    IE_S_HOLD_ADDRESS_INFO head;
    // The result is ignored; this call only exercises the reader's memory accesses.
    CcIeReadHoldAddressInfo(data, &head, &a);
    if (const char* t = CcIeText(data)) {
      EXPECT_LT(strlen(t), len);
    }
    CcCbInit cb;
    if (CcIeReadCbInit(data, &cb)) {
      for (auto& leg : cb.Pars)
        if (leg.Address.pInfo) {
          EXPECT_GE(reinterpret_cast<const uint8_t*>(leg.Address.pInfo), data + 208);
          // The strict comparison puts the terminating zero inside the field too, not just the
          // characters.
          EXPECT_LT(reinterpret_cast<const uint8_t*>(leg.Address.pInfo) + strlen(leg.Address.pInfo),
                    data + len);
        }
    }
    // This reader looks the field up by type, so the same bytes are relabelled to let it find
    // them.
    KerIeHeader(data)->Type = CC_IE_DEST_INFO;
    CcMessReadDestInfo(h.m, CC_IE_DEST_INFO);
  }
}

}  // namespace
