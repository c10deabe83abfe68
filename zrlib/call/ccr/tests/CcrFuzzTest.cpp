// Random input into digit collection, number rewrite, templates, number forms and the forwarding
// field reader; built with AddressSanitizer and UndefinedBehaviorSanitizer, so any read or write out
// of bounds, overflow or misaligned access fails the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zrlib/call/ccr/Ccr.h"

namespace {

// The length runs from 0 to max - 1, so max must not be 0. The alphabet's own NUL is left out of
// the draw, which keeps the C string as long as s. The tests give rng a fixed seed, so a failing
// input comes back at the same loop index on the next run.
std::string RandomText(std::mt19937& rng, size_t max) {
  static const char alphabet[] = "0123456789*#+ABCDTtPp()%SMRsmrCcLl\",\\ x\t";
  std::string s(rng() % max, ' ');
  for (char& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
  return s;
}

TEST(CcrFuzz, DigitsRewriteAndTemplatesStayInBounds) {
  std::mt19937 rng(3);
  for (int i = 0; i < 1000000; ++i) {
    std::string s = RandomText(rng, 300);
    CcrDigits d;
    CcrDigitsCollect(s.c_str(), &d);
    ASSERT_LE(d.Count, 255u);
    CCT_S_ROUTER_NUMBER row{};
    // The prefix is cut from the start of the number, 0 to 5 characters, so it matches. An
    // independent random one would rarely fit, and the rewriting behind the match would hardly
    // run.
    std::string prefix = s.substr(0, rng() % 6), begin = RandomText(rng, 300), end = RandomText(rng, 20);
    // The row only borrows these buffers, so the strings must live until the rewrite is done.
    row.PrefixNum = prefix.data();
    row.pAddBegin = begin.data();
    row.pAddEnd = end.data();
    // The counts deliberately leave the sensible range: DigitsAfter runs from -1 to 298,
    // RemoveFromBegin from -5 to 294, and RemoveFromEnd takes any 32-bit value, negative ones
    // included.
    row.DigitsAfter = int32_t(rng() % 300) - 1;
    row.RemoveFromBegin = int32_t(rng() % 300) - 5;
    row.RemoveFromEnd = int32_t(rng());
    char out[256];
    CcrNumberRewrite(&row, &d, s.c_str(), out);
    ASSERT_LE(strlen(out), 255u);
    char text[1000];
    std::string tmpl = RandomText(rng, 60);
    ASSERT_LE(CcrTextExpand(tmpl.c_str(), s.c_str(), prefix.c_str(), nullptr, text), 999u);
  }
}

TEST(CcrFuzz, NumberFormsAndForwardFieldsStayInBounds) {
  std::mt19937 rng(5);
  std::string p[8];
  for (int i = 0; i < 200000; ++i) {
    for (auto& t : p) t = RandomText(rng, 5);
    CCT_S_GLOBAL g{};
    g.InternationalPrefix0 = p[0].data();
    g.InternationalPrefix1 = p[1].data();
    g.InternationalNumber = p[2].data();
    g.NationalPrefix0 = p[3].data();
    g.NationalNumber = p[4].data();
    g.Flags.LOCAL_POSSIBLE = int32_t(rng() % 2);
    g.Flags.NORMALIZE_CLIPS = int32_t(rng() % 2);
    CP_S_CALL_ADDRESS a{};
    a.Attr.Scheme = int32_t(rng() % 3) - 1;
    a.Attr.Type = int32_t(rng() % 7) - 1;
    std::string n = RandomText(rng, 300);
    strncpy(a.Info, n.c_str(), 255);
    // Normalizing changes the address in place, so it works on a copy and the forms below start
    // from the unchanged input.
    CP_S_CALL_ADDRESS copy = a;
    CcNumberNormalize(&g, &copy);
    CcNumberForms f;
    int forms = 0;
    for (int ok = CcNumberFormsFirst(&g, &a, &f); ok; ok = CcNumberFormsNext(&f)) {
      ASSERT_LE(strlen(f.Form.Info), 255u);
      // At most nine forms may come out. The limit also ends the test if the iteration never
      // stops.
      ASSERT_LT(++forms, 10);
    }
    // The field is 272 to 335 bytes long and wholly random, so any offsets or lengths stored in it
    // are arbitrary too. The reader must still return true.
    std::vector<uint8_t> field(272 + rng() % 64);
    for (auto& b : field) b = uint8_t(rng());
    CC_S_PROP_FORWARD back;
    ASSERT_TRUE(CcrPropForwardRead(field.data(), uint32_t(field.size()), &back));
    for (const char* t : {back.CFNAAddress.pInfo, back.CFECAddress.pInfo, back.CFUAddress.pInfo,
                          back.CFWAddress.pInfo, back.RedAddress.pInfo, back.FacAddress.pInfo}) {
      // A text may be absent. One that ends with its NUL inside the field is shorter than the
      // field.
      if (t) {
        ASSERT_LT(strlen(t), field.size());
      }
    }
  }
}

TEST(CcrFuzz, ComplexChangesStayInTheirFields) {
  // CCR_TPL_FUZZ_COUNT inputs (20000 unless set; a full run takes 1000000).
  const char* env = getenv("CCR_TPL_FUZZ_COUNT");
  long count = env ? strtol(env, nullptr, 10) : 0;
  // Unset, unreadable, zero and negative values all end up here.
  if (count <= 0) count = 20000;
  // The last two bytes form one UTF-8 character but are drawn singly, so broken sequences occur as
  // well.
  static const char tplAlphabet[] = "[]-!\",0123456789CPTFRNcx?\xC3\xAB";
  auto tpl = [&](std::mt19937& rng) {
    std::string t(rng() % 40, ' ');
    for (char& c : t) c = tplAlphabet[rng() % (sizeof tplAlphabet - 1)];
    return t;
  };
  std::mt19937 rng(9);
  for (long i = 0; i < count; ++i) {
    std::string t[6];
    // One text in eight is a plain run of up to 1199 letters, longer than both the address and the
    // text limits, so that cutting is tested too.
    for (auto& x : t) x = rng() % 8 ? tpl(rng) : std::string(rng() % 1200, 'a');
    CCT_S_COMPLEX_ROUTER_RECORD rec{};
    char** texts[] = {&rec.pChangeCalledInfo,   &rec.pChangeCallingInfo,  &rec.pChangeText,
                      &rec.pChangeFacilityInfo, &rec.pChangeRedirectInfo, &rec.pChangeName};
    // About one template in five is null. rec borrows the others from t, which therefore has to
    // outlive the call.
    for (int k = 0; k < 6; ++k) *texts[k] = rng() % 5 ? t[k].data() : nullptr;
    for (int32_t* v : {&rec.ChangeCalledScheme, &rec.ChangeCalledSubType, &rec.ChangeCallingScheme,
                       &rec.ChangeCallingSubType, &rec.ChangeCallingNumPlan, &rec.ChangeCallingPresentation,
                       &rec.ChangeCallingScreening, &rec.ChangeCallType, &rec.ChangeCalledTone})
      *v = int32_t(rng() % 4) - 1;
    CC_S_COMPLEX_CHANGE change;
    CC_S_COMPLEX_CMP cmp;
    // The loops here and below rely on the two named members being the first and last of an
    // unbroken run of int32_t flags. A member of another size in between would break the walk.
    for (int32_t* f = &change.CALLED_FORMAT; f <= &change.MARK_MONITOR; ++f) *f = int32_t(rng() % 2);
    for (int32_t* f = &cmp.CALLED_SCHEME; f <= &cmp.REDIRECT_PREFIX; ++f) *f = int32_t(rng() % 2);
    CP_S_CALL_ADDRESS addr[4];
    for (auto& a : addr) {
      a = {};
      a.Attr.Scheme = int32_t(rng() % 2);
      std::string n = RandomText(rng, 300);
      strncpy(a.Info, n.c_str(), 255);
    }
    std::string text = RandomText(rng, 1200), name = RandomText(rng, 300);
    KerMess* m = KerMessNew(KER_MESS_GROUP_CCR, 5, 64);
    // Each address is left out about one time in four, so templates also meet missing source
    // numbers.
    CcrComplexChangesAppend(&m, change, cmp, rec, rng() % 4 ? &addr[0] : nullptr,
                            rng() % 4 ? &addr[1] : nullptr, text.c_str(), name.c_str(),
                            rng() % 4 ? &addr[2] : nullptr, rng() % 4 ? &addr[3] : nullptr);
    for (int32_t id :
         {CP_IE_CALLED_ADDRESS, CP_IE_CALLING_ADDRESS, CP_IE_FACILITY_ADDRESS, CP_IE_REDIRECTING_ADDRESS}) {
      auto* f = static_cast<const char*>(KerMessFindIe(m, id));
      if (!f) continue;
      uint32_t len = uint32_t(KerIeHeader(const_cast<char*>(f))->Len);
      // Strictly greater, because even an empty number needs its NUL after the attributes.
      ASSERT_GT(len, sizeof(CP_CALL_ADDRESS_ATTR));
      ASSERT_LE(len, sizeof(CP_CALL_ADDRESS_ATTR) + 256u);  // at most 255 characters and the NUL
      ASSERT_EQ(f[len - 1], 0);
    }
    for (int32_t id : {int32_t(MS_IE_TEXT), int32_t(CP_IE_CALLING_NAME)}) {
      KerStrSlice sl{};
      if (KerMessFindStr(m, id, &sl)) {
        ASSERT_LT(sl.len, 999u);
      }
    }
    KerMessRelease(m);
  }
}

}  // namespace

namespace {

// Random bundle-data fields, cut at every length: a read gives a whole field or nothing, and what
// it gives is written back byte for byte.
TEST(CcrFuzz, BundleDataIsReadWholeOrNotAtAll) {
  const char* env = getenv("CCR_TPL_FUZZ_COUNT");
  const long count = env ? atol(env) : 20000;
  std::mt19937 rng(11);
  for (long i = 0; i < count; ++i) {
    std::vector<uint8_t> f(rng() % 24);
    // Mostly small bytes make the length in bytes 2 and 3 small enough to fit a field of at most
    // 23 bytes now and then. The 0xff bytes give lengths far beyond it.
    for (uint8_t& b : f) b = uint8_t(rng() % 8 == 0 ? 0xff : rng() % 12);
    KerMess* m = KerMessNew(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ, 64);
    KerMessAddIe(&m, f.empty() ? nullptr : f.data(), CC_IE_BUNDLE_DATA, uint32_t(f.size()));
    CcrBundleData d;
    // The length is stored low byte first: 5, 0 means five bytes after the head. The size test
    // stands first so that f[2] and f[3] are read only when the head is there.
    const bool whole =
        f.size() >= kCcrBundleDataHead && f.size() >= kCcrBundleDataHead + (f[2] | (f[3] << 8));
    ASSERT_EQ(CcrBundleDataRead(m, &d), whole) << f.size();
    if (whole) {
      KerMess* back = KerMessNew(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF, 64);
      CcrBundleDataAppend(&back, d);
      auto* w = static_cast<uint8_t*>(KerMessFindIe(back, CC_IE_BUNDLE_DATA));
      // The field may have bytes after the counted causes. They are not written back, so the
      // comparison covers only the length that was written.
      ASSERT_EQ(uint32_t(KerIeHeader(w)->Len), kCcrBundleDataHead + d.Causes.size());
      ASSERT_EQ(memcmp(w, f.data(), KerIeHeader(w)->Len), 0);
      KerMessRelease(back);
    }
    KerMessRelease(m);
  }
}

}  // namespace
