// The call record's message form: built, read back, refused when malformed, and fuzzed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zrlib/call/aoc/AocRecord.h"
#include "zrlib/call/aoc/tests/AocLocalZone.h"

namespace {

// Builds call records, turns them into message fields and checks what comes back from reading,
// rewriting in place and printing as a text line. Sample gives one filled record; Field appends it
// to a message and copies the bytes out, and the tests then damage or read that copy. In a field
// each text pointer is stored as an offset from the field's start, with the texts after a 272-byte
// fixed part. Texts left null here, such as Called.Clip.pInfo, add no bytes and come back null,
// while an empty text comes back empty.
AOCT_S_RECORD Sample() {
  AOCT_S_RECORD r{};
  r.DialValid = 1;
  r.RecvValid = 1;
  r.CallReference = 42;
  r.PR1IsCall = -1;
  r.Calling.Type = AOC_E_CALL_LEG_TYPE_INCOMING;
  r.Calling.Port = 3;
  r.Calling.User = 7;
  r.Calling.Clip.pInfo = "1001";
  r.Calling.Cpn.pInfo = "2002";
  r.Called.Type = AOC_E_CALL_LEG_TYPE_OUTGOING;
  r.Called.User = 8;
  r.Called.Cpn.pInfo = "";  // carried: one zero byte
  r.Called.pUser = "Bob";
  r.EndOfCall = 1700000000;
  r.AlertingTime = 2;
  r.CallTime = 10;
  r.CauseValue = 5;
  return r;
}

// The field's bytes as a separate buffer (its length is the field's, without the padding).
std::vector<uint8_t> Field(const AOCT_S_RECORD& r) {
  KerMess* m = KerMessNew(1, 1, 64);
  // The message is passed by address, so the one released below is whatever the append left in m.
  // The bytes have to be copied out before that release, and a failed append gives an empty
  // vector.
  void* f = CcAocRecordAppend(&m, &r);
  std::vector<uint8_t> out;
  if (f) out.assign(static_cast<uint8_t*>(f), static_cast<uint8_t*>(f) + KerIeHeader(f)->Len);
  KerMessRelease(m);
  return out;
}

// Overwrites one 8-byte offset slot without a bounds check, so at + 8 must not exceed f.size().
void PutOffset(std::vector<uint8_t>& f, size_t at, uint64_t offset) {
  memcpy(f.data() + at, &offset, 8);
}

TEST(AocRecord, TextsFollowTheFixedPartAndReadBack) {
  std::vector<uint8_t> f = Field(Sample());
  // Each text costs its length plus one zero: "1001" and "2002" take 5 each, the empty text 1 and
  // "Bob" 4, so the field is 287 bytes.
  ASSERT_EQ(272u + 5 + 5 + 1 + 4, f.size());
  uint64_t first = 0;
  memcpy(&first, f.data() + 40 + 40, 8);  // Calling.Clip.pInfo
  EXPECT_EQ(272u, first);
  AOCT_S_RECORD r;
  ASSERT_TRUE(CcAocRecordRead(f.data(), uint32_t(f.size()), &r));
  EXPECT_STREQ("1001", r.Calling.Clip.pInfo);
  EXPECT_STREQ("2002", r.Calling.Cpn.pInfo);
  EXPECT_STREQ("", r.Called.Cpn.pInfo);
  EXPECT_STREQ("Bob", r.Called.pUser);
  EXPECT_EQ(nullptr, r.Called.Clip.pInfo);
  EXPECT_EQ(nullptr, r.Calling.pUserNum);
  EXPECT_EQ(42, r.CallReference);
  EXPECT_EQ(10, r.CallTime);
  EXPECT_EQ(5, r.CauseValue);
  // Has to come after the read: it replaces the offsets in f by real pointers, and a later read
  // would take those for offsets. The copied struct still points into f, so f must outlive it.
  ASSERT_TRUE(CcAocRecordFixup(f.data(), uint32_t(f.size())));
  AOCT_S_RECORD inPlace;
  memcpy(&inPlace, f.data(), sizeof inPlace);
  EXPECT_STREQ("Bob", inPlace.Called.pUser);
}

TEST(AocRecord, MalformedFieldsAreRefusedAndLeftAlone) {
  const std::vector<uint8_t> good = Field(Sample());
  struct Case {
    const char* Name;
    std::vector<uint8_t> F;
  };
  std::vector<Case> cases;
  cases.push_back({"shorter than the fixed part", std::vector<uint8_t>(good.begin(), good.begin() + 271)});
  {
    std::vector<uint8_t> f = good;
    // The field is 287 bytes, so 287 is the first offset outside it. The calling side's offsets
    // are still good here, so a fixup that rewrote slots while checking them would change the
    // bytes before refusing.
    PutOffset(f, 144 + 40, f.size());  // Called.Clip.pInfo at the very end
    cases.push_back({"offset at the end", f});
  }
  {
    std::vector<uint8_t> f = good;
    PutOffset(f, 144 + 80, 1u << 20);
    cases.push_back({"offset far past the end", f});
  }
  {
    std::vector<uint8_t> f = good;
    PutOffset(f, 40 + 88, 16);
    cases.push_back({"offset into the fixed part", f});
  }
  {
    std::vector<uint8_t> f = good;
    f.back() = 'x';  // the last text loses its zero
    cases.push_back({"no zero after the text", f});
  }
  for (Case& c : cases) {
    std::vector<uint8_t> before = c.F;
    AOCT_S_RECORD r;
    EXPECT_FALSE(CcAocRecordRead(c.F.data(), uint32_t(c.F.size()), &r)) << c.Name;
    EXPECT_FALSE(CcAocRecordFixup(c.F.data(), uint32_t(c.F.size()))) << c.Name;
    EXPECT_EQ(before, c.F) << c.Name;
  }
  AOCT_S_RECORD r;
  // The length of 300 exceeds the fixed part, so the null pointer itself has to cause the refusal.
  EXPECT_FALSE(CcAocRecordRead(nullptr, 300, &r));
}

TEST(AocRecord, LongTextsAreCutAt255) {
  AOCT_S_RECORD s = Sample();
  std::string longText(400, '9');
  s.Calling.Cpn.pInfo = longText.c_str();
  std::vector<uint8_t> f = Field(s);
  AOCT_S_RECORD r;
  ASSERT_TRUE(CcAocRecordRead(f.data(), uint32_t(f.size()), &r));
  EXPECT_EQ(255u, strlen(r.Calling.Cpn.pInfo));
}

// Values up to 65534 keep their low 16 bits, so 32768 is stored as 32768 - 65536 = -32768. From
// 65535 on the result stays at -1, where plain truncation would turn 65536 into 0. Negative
// durations become 0.
TEST(AocRecord, DurationsKeepTheSixteenBitForm) {
  struct Case {
    int64_t Seconds;
    int16_t Stored;
  } cases[] = {{0, 0},      {10, 10},    {32767, 32767}, {32768, -32768},
               {65535, -1}, {65536, -1}, {1 << 30, -1},  {-5, 0}};
  for (const Case& c : cases) EXPECT_EQ(c.Stored, AocRecordTime16(c.Seconds)) << c.Seconds;
}

// Random and mutated fields: a field that is accepted has every text inside it after the fixed
// part, and reading never touches memory outside the field (the sanitizers watch).
TEST(AocRecord, FuzzedFieldsNeverFault) {
  // A count of 0, which atol also returns for text that is no number, fails the last check because
  // nothing is accepted. The fixed seed makes a failing run repeatable.
  const char* env = getenv("AOC_FUZZ_COUNT");
  const long count = env ? atol(env) : 20000;
  std::mt19937_64 rng(20261220);
  const std::vector<uint8_t> good = Field(Sample());
  long accepted = 0;
  for (long n = 0; n < count; ++n) {
    std::vector<uint8_t> f;
    // Even rounds damage a good field, which keeps many inputs close to valid; odd rounds are 0 to
    // 599 random bytes.
    if (n % 2 == 0) {
      f = good;
      for (int k = int(rng() % 6); k >= 0; --k) f[rng() % f.size()] = uint8_t(rng());
      // Offsets run from 0 to size + 7, covering the fixed part, the texts and just past the end.
      // This must precede the resize, which may leave the field too short for the slot.
      if (rng() % 3 == 0) PutOffset(f, 40 + 40 + 32 * (rng() % 2), rng() % (f.size() + 8));
      f.resize(rng() % 4 == 0 ? rng() % (f.size() + 1) : f.size());
    } else {
      f.resize(rng() % 600);
      for (uint8_t& b : f) b = uint8_t(rng());
    }
    // A heap copy of exactly the field's size, so a read past it is caught.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[f.size() ? f.size() : 1]);
    if (!f.empty()) memcpy(buf.get(), f.data(), f.size());
    AOCT_S_RECORD r;
    if (!CcAocRecordRead(buf.get(), uint32_t(f.size()), &r)) continue;
    ++accepted;
    AOCT_S_RECORD* rp = &r;
    for (const char* t :
         {rp->Calling.Clip.pInfo, rp->Calling.Cpn.pInfo, rp->Called.Clip.pInfo, rp->Called.Cpn.pInfo,
          rp->Called.pUser, rp->Calling.pUser, rp->Called.pUserNum, rp->Calling.pUserNum}) {
      if (!t) continue;
      const auto* p = reinterpret_cast<const uint8_t*>(t);
      ASSERT_GE(p, buf.get() + 272);
      // Strictly less, because p + strlen(t) is the ending zero and that byte must lie in the
      // field too.
      ASSERT_LT(p + strlen(t), buf.get() + f.size());
    }
    ASSERT_TRUE(CcAocRecordFixup(buf.get(), uint32_t(f.size())));
  }
  // Without this the loop could pass by refusing every input.
  EXPECT_GT(accepted, 0);
}

std::string TextOf(const AOCT_S_RECORD& r, size_t size = kAocRecordTextMax) {
  // The 'x' filling means the ending zero must come from CcAocRecordText and not from a cleared
  // buffer.
  std::vector<char> buf(size + 1, 'x');
  CcAocRecordText(&r, buf.data(), size);
  return std::string(buf.data());
}

// The zone is set before each test body and restored after it, so the expected dates don't depend
// on the machine.
class AocRecordTextTest : public ::testing::Test {
 protected:
  AocLocalZone zone_{"UTC"};
};

TEST_F(AocRecordTextTest, ALineCarriesEveryPartWithSeparatorsDroppedFromCopiedTexts) {
  AOCT_S_RECORD r{};
  r.Reference = 12;
  r.CallReference = 7;
  r.EndOfCall = 1700000000;  // 14.11.2023 22:13:20 UTC
  r.Calling.Type = AOC_E_CALL_LEG_TYPE_INCOMING;
  r.Calling.Accounted = 1;
  r.Calling.Port = 3;
  r.Calling.User = 5;
  r.Calling.Clip.pInfo = "+49-30:12";
  r.Calling.Cpn.pInfo = "201";
  r.Calling.pUser = "An-na";
  r.Calling.pUserNum = "";
  r.Called.Type = AOC_E_CALL_LEG_TYPE_OUTGOING;
  r.Called.Port = -1;
  r.Called.Cpn.pInfo = "202";
  r.CallStatus = AOC_E_CS_TYPE_FORWARDED;
  r.PR1IsCall = -1;
  r.ParentReference1 = 5;
  r.AlertingTime = AocRecordTime16(70000);
  r.CallTime = AocRecordTime16(40000);
  r.PrivateCall = -1;
  r.OrderNum = 4;
  r.CauseValue = 5;
  // Colons part the sections and dashes the fields. "A3" is an accounted port 3; on the called
  // side port -1 prints as 0 after "N", and its three missing texts leave the run of dashes. In
  // "-1--25536" the second dash is the separator and the third the minus sign, as 40000 - 65536 =
  // -25536.
  EXPECT_EQ("12-7:14.11.2023-22.13.20:I-A3-+493012-Anna-+493012-201:O-N0----202:F-C5:-1--25536-0-P-4-5",
            TextOf(r))
      << "no internal number: the calling number stands in; 70000 s prints as -1, 40000 s as -25536";
}

TEST_F(AocRecordTextTest, EachKindOfSideAndStatusHasItsForm) {
  struct Case {
    const char* name;
    int32_t type, port, accounted;
    const char* cpn;
    int32_t status;
    const char* side;     // the calling side's form
    const char* status_;  // the status piece
  };
  const Case cases[] = {
      {"service with its code", AOC_E_CALL_LEG_TYPE_SERVICE, 28, 0, "*4-1", AOC_E_CS_TYPE_NORMAL,
       "S-CBIN-*41", "N:"},
      {"service outside the table", AOC_E_CALL_LEG_TYPE_SERVICE, 200, 0, "9", AOC_E_CS_TYPE_MESSAGE,
       "S-INVA-9", "M:"},
      {"DISA keeps its text", AOC_E_CALL_LEG_TYPE_DISA, 14, 0, "12-3", AOC_E_CS_TYPE_TRANSFERED, "D-14-12-3",
       "T-I0-C9:"},
      {"contact centre", AOC_E_CALL_LEG_TYPE_CONTACT_CENTER, 2, 0, "5", AOC_E_CS_TYPE_NORMAL, "C-2-5", "N:"},
      {"unknown", AOC_E_CALL_LEG_TYPE_UNKNOWN, 3, 1, "5", AOC_E_CS_TYPE_NORMAL, "U", "N:"},
      {"mobility, port not charged", AOC_E_CALL_LEG_TYPE_MOBILITY, 8, 0, "5", AOC_E_CS_TYPE_NORMAL,
       "M-N8----5", "N:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AOCT_S_RECORD r{};
    r.Calling.Type = c.type;
    r.Calling.Port = c.port;
    r.Calling.Accounted = c.accounted;
    r.Calling.Cpn.pInfo = c.cpn;
    r.CallStatus = c.status;
    r.PR2IsCall = 1;
    r.ParentReference2 = 9;
    // PR1IsCall and ParentReference1 stay zero, giving "I0", while the second pair gives "C9";
    // only the transferred status prints them. Time 0 shows that day, month and hour are not
    // padded but minutes and seconds are.
    EXPECT_EQ(std::string("0-0:1.1.1970-0.00.00:") + c.side + ":U:" + c.status_ + "0-0-0-N-0-0", TextOf(r));
  }
}

TEST_F(AocRecordTextTest, TheLongestLineFitsAndASmallBufferIsCutWithItsZero) {
  const std::string t(255, '7');
  AOCT_S_RECORD r{};
  for (AOC_S_CALL_LEG* s : {&r.Calling, &r.Called}) {
    s->Type = AOC_E_CALL_LEG_TYPE_OUTGOING;
    s->Accounted = 1;
    // Written as a subtraction because 2147483648 does not fit an int; the lowest value has the
    // longest decimal form, 11 characters.
    s->Port = -2147483647 - 1;
    s->Clip.pInfo = s->Cpn.pInfo = s->pUser = s->pUserNum = t.c_str();
  }
  r.Reference = r.CallReference = r.CauseValue = -2147483647 - 1;
  r.CallStatus = AOC_E_CS_TYPE_TRANSFERED;
  r.ParentReference1 = r.ParentReference2 = -2147483647 - 1;
  const std::string full = TextOf(r);
  EXPECT_LT(full.size(), kAocRecordTextMax);
  // The size counts the ending zero: 41 leaves 40 characters, and 1 leaves room for the zero
  // alone.
  EXPECT_EQ(full.substr(0, 40), TextOf(r, 41));
  EXPECT_EQ("", TextOf(r, 1));
}

}  // namespace
