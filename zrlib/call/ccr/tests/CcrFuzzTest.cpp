// Random input into digit collection, number rewrite, templates, number forms and the forwarding
// field reader; built with AddressSanitizer and UndefinedBehaviorSanitizer, so any read or write out
// of bounds, overflow or misaligned access fails the run.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zrlib/call/ccr/Ccr.h"

namespace {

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
    std::string prefix = s.substr(0, rng() % 6), begin = RandomText(rng, 300), end = RandomText(rng, 20);
    row.PrefixNum = prefix.data();
    row.pAddBegin = begin.data();
    row.pAddEnd = end.data();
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
    CP_S_CALL_ADDRESS copy = a;
    CcNumberNormalize(&g, &copy);
    CcNumberForms f;
    int forms = 0;
    for (int ok = CcNumberFormsFirst(&g, &a, &f); ok; ok = CcNumberFormsNext(&f)) {
      ASSERT_LE(strlen(f.Form.Info), 255u);
      ASSERT_LT(++forms, 10);
    }
    std::vector<uint8_t> field(272 + rng() % 64);
    for (auto& b : field) b = uint8_t(rng());
    CC_S_PROP_FORWARD back;
    ASSERT_TRUE(CcrPropForwardRead(field.data(), uint32_t(field.size()), &back));
    for (const char* t : {back.CFNAAddress.pInfo, back.CFECAddress.pInfo, back.CFUAddress.pInfo,
                          back.CFWAddress.pInfo, back.RedAddress.pInfo, back.FacAddress.pInfo}) {
      if (t) {
        ASSERT_LT(strlen(t), field.size());
      }
    }
  }
}

}  // namespace
