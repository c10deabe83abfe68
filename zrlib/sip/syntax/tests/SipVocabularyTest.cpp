// The vocabulary and the header table: exact-length case-insensitive lookups, status classes, the
// phrases as the tables hold them, and the table's order and field ids.
#include <gtest/gtest.h>

#include <cstring>

#include "zrlib/sip/syntax/SipHeaderTable.h"
#include "zrlib/sip/syntax/SipVocabulary.h"

namespace {

// Pins down the lookup tables that the parser and writer share. Words are looked up by kind and
// text through Look, and give their index or -1; header entries are reached by name, by field id
// or by Hf, and the tests check that these ways lead to the same entry. Many expected values are
// plain numbers, so inserting or moving a table entry shows up here.
int32_t Look(int32_t kind, const char* text) {
  return SipVocabLookup(kind, KerStrSliceOfStr(text));
}

TEST(SipVocabulary, LookupsIgnoreCaseButNeedTheExactLength) {
  EXPECT_EQ(4, Look(SIP_VOCAB_METHOD, "invite"));
  EXPECT_EQ(4, Look(SIP_VOCAB_METHOD, "InViTe"));
  EXPECT_EQ(4, Look(SIP_VOCAB_METHOD, "INVITE"));
  EXPECT_EQ(-1, Look(SIP_VOCAB_METHOD, "INVITEX"));
  EXPECT_EQ(-1, Look(SIP_VOCAB_METHOD, "INVIT"));
  EXPECT_EQ(33, Look(SIP_VOCAB_OPTION_TAG, "TIMER"));
  EXPECT_EQ(23, Look(SIP_VOCAB_EVENT, "qov-control"));
  EXPECT_EQ(4, Look(SIP_VOCAB_TRANSPORT, "tls-sctp"));
  EXPECT_EQ(2, Look(SIP_VOCAB_CONTACT_PARAM, "+sip.instance"));
  // An index with no word gives null, so a caller must check before it reads Text.
  EXPECT_EQ(nullptr, SipVocabName(SIP_VOCAB_METHOD, 14));
  EXPECT_STREQ("WSS", SipVocabName(SIP_VOCAB_TRANSPORT, 6)->Text);
}

// The look-ups' equality folds A-Z only: bytes a case bit apart that are not letters stay apart.
TEST(SipVocabulary, EqualityFoldsLettersOnly) {
  // '@' and '`' are 0x40 and 0x60, one case bit (0x20) apart, as are 0xC1 and 0xE1. A comparison
  // that merely masked that bit would call them equal.
  struct Row {
    const char* Name;
    const char* A;
    const char* B;
    int Equal;
  } rows[] = {
      {"same case", "Call-ID", "Call-ID", 1},
      {"other case", "Call-ID", "cALL-id", 1},
      {"at sign and grave", "a@b", "A`b", 0},
      {"bracket and brace", "x[y", "X{y", 0},
      {"caret and tilde", "^", "~", 0},
      {"non-ASCII", "\xC1", "\xE1", 0},
      {"differs at the end", "branch", "brancH", 1},
      {"one letter off", "branch", "branck", 0},
  };
  // The length comes from A alone, so both texts of a row must be equally long.
  for (const Row& r : rows) EXPECT_EQ(r.Equal, SipVocabEqual(r.A, r.B, uint32_t(strlen(r.A)))) << r.Name;
}

TEST(SipVocabulary, EveryTableFindsEachOfItsWords) {
  for (int32_t k = 0; k < SIP_VOCAB_COUNT; ++k)
    for (int32_t v = 0; v < int32_t(SipVocabCount(k)); ++v) {
      const SipVocabEntry* e = SipVocabName(k, v);
      ASSERT_NE(nullptr, e) << k << " " << v;
      // The lookup must return the very index it started from, so no table may hold a word twice,
      // not even in another case.
      EXPECT_EQ(v, SipVocabLookup(k, KerStrSliceOf(e->Text, e->Len))) << e->Text;
    }
}

TEST(SipVocabulary, StatusCodesByTextAndByClass) {
  // A code with its own entry keeps its status, as 183 and 606 do. Another code from 100 to 699
  // falls back to its class: 299 gives OK and 599 gives SERVER_INTERNAL_ERROR. Codes outside that
  // range, such as 42 and 700, give BAD_REQUEST.
  struct Row {
    int32_t Code;
    int32_t Status;
  } rows[] = {{183, SIP_E_MSG_STATUS_SESSION_PROGRESS},
              {199, SIP_E_MSG_STATUS_TRYING},
              {299, SIP_E_MSG_STATUS_OK},
              {422, SIP_E_MSG_STATUS_BAD_REQUEST},
              {699, SIP_E_MSG_STATUS_BUSY_EVERYWHERE},
              {42, SIP_E_MSG_STATUS_BAD_REQUEST},
              {700, SIP_E_MSG_STATUS_BAD_REQUEST},
              {599, SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR},
              {399, SIP_E_MSG_STATUS_MULTIPLE_CHOICES},
              {606, SIP_E_MSG_STATUS_NOT_ACCEPTABLE6}};
  for (const Row& r : rows) EXPECT_EQ(r.Status, SipStatusFromCode(r.Code)) << r.Code;
  // The code is matched as text, not as a number, so a leading zero makes it unknown.
  EXPECT_EQ(-1, SipStatusByCodeText(KerStrSliceOfStr("0180")));
  EXPECT_EQ(SIP_E_MSG_STATUS_RINGING, SipStatusByCodeText(KerStrSliceOfStr("180")));
  EXPECT_STREQ("Not acceptable", SipStatusReasonText(SIP_E_MSG_STATUS_NOT_ACCEPTABLE));
  EXPECT_STREQ("Addresss Incomplete", SipStatusReasonText(SIP_E_MSG_STATUS_ADDRESS_INCOMPLETE));
  EXPECT_STREQ("Request Entity Too Long", SipStatusReasonText(SIP_E_MSG_STATUS_REQUEST_ENTITY_TOO_LONG));
  EXPECT_EQ(484, SipStatusCodeValue(SIP_E_MSG_STATUS_ADDRESS_INCOMPLETE));
  EXPECT_STREQ("UPDATE", SipMethodText(13));
}

TEST(SipHeaderTable, SortedByNameWithTheFieldIdsOfTheirValues) {
  const SipHeaderDesc* t = SipHeaderTable();
  // Entry 0 stands outside the name order, so the first pair compared is 1 and 2. The strict
  // comparison also rules out two equal names.
  for (uint32_t i = 2; i < SIP_HEADER_COUNT; ++i)
    EXPECT_LT(SipVocabCompare(t[i - 1].Name, t[i - 1].NameLen, t[i].Name, t[i].NameLen), 0) << t[i].Name;
  EXPECT_STREQ("Refer-To", t[28].Name);
  EXPECT_STREQ("Referred-By", t[29].Name);
  for (uint32_t i = 0; i < SIP_HEADER_COUNT; ++i) {
    uint32_t hf = t[i].Hf;
    // The field id follows from Hf: 4 gives 559 and 11 gives 567. For 5 to 10 there is no such
    // rule, so the entry's own id is used and the comparison holds by itself; the ids 560, 562 and
    // 565 checked below fall into that gap.
    uint32_t want = hf <= 4 ? 555 + hf : hf >= 11 ? 556 + hf : t[i].IeId;
    EXPECT_EQ(want, t[i].IeId) << t[i].Name;
    EXPECT_EQ(&t[i], SipHeaderDescByIe(int32_t(t[i].IeId)));
    // Hf 0 is left out because looking it up gives null, as checked below.
    if (hf) {
      EXPECT_EQ(&t[i], SipHeaderDescByHf(int32_t(hf)));
    }
  }
  EXPECT_EQ(562u, SipHeaderDescByHf(SIP_E_MSG_HF_CALL_ID)->IeId);
  EXPECT_EQ(560u, SipHeaderDescByHf(SIP_E_MSG_HF_CONTENT_LENGTH)->IeId);
  EXPECT_EQ(565u, SipHeaderDescByHf(SIP_E_MSG_HF_CSEQ)->IeId);
  EXPECT_EQ(599u, SipHeaderDescByHf(SIP_E_MSG_HF_VIA)->IeId);
  EXPECT_EQ(nullptr, SipHeaderDescByIe(SIP_IE_MSG_HF_CSEQ_METHOD));
  EXPECT_EQ(nullptr, SipHeaderDescByIe(603));
  EXPECT_EQ(nullptr, SipHeaderDescByHf(0));
  EXPECT_EQ(nullptr, SipHeaderDescByHf(47));
}

TEST(SipHeaderTable, NamesAndCompactFormsIgnoreCase) {
  for (const char* name : {"v", "V", "via", "VIA"})
    EXPECT_EQ(uint32_t(SIP_E_MSG_HF_VIA), SipHeaderDescByName(KerStrSliceOfStr(name))->Hf) << name;
  // An unknown name gives an entry with Hf 0 rather than null, unlike the lookups by id, so Hf can
  // be read without a check. The letters s and r count as unknown here, while v, b, i and k are
  // known.
  EXPECT_EQ(0u, SipHeaderDescByName(KerStrSliceOfStr("s"))->Hf);
  EXPECT_EQ(0u, SipHeaderDescByName(KerStrSliceOfStr("r"))->Hf);
  EXPECT_EQ(0u, SipHeaderDescByName(KerStrSliceOfStr("X-Unknown"))->Hf);
  EXPECT_EQ(uint32_t(SIP_E_MSG_HF_REFERRED_BY), SipHeaderDescByName(KerStrSliceOfStr("b"))->Hf);
  EXPECT_EQ(uint32_t(SIP_E_MSG_HF_HISTORY_INFO), SipHeaderDescByName(KerStrSliceOfStr("History-Info"))->Hf);
  EXPECT_EQ(uint32_t(SIP_E_MSG_HF_CALL_ID), SipHeaderDescByName(KerStrSliceOfStr("I"))->Hf);
  EXPECT_EQ(uint32_t(SIP_E_MSG_HF_SUPPORTED), SipHeaderDescByName(KerStrSliceOfStr("k"))->Hf);
  // Every full name finds its own entry in any case, and a near miss of each finds none.
  for (uint32_t i = 1; i < SIP_HEADER_COUNT; ++i) {
    const SipHeaderDesc& d = SipHeaderTable()[i];
    std::string name(d.Name, d.NameLen), upper = name, longer = name + "x";
    for (char& c : upper) c = char(toupper(uint8_t(c)));
    EXPECT_EQ(&d, SipHeaderDescByName(KerStrSliceOfStr(name.c_str()))) << name;
    EXPECT_EQ(&d, SipHeaderDescByName(KerStrSliceOfStr(upper.c_str()))) << upper;
    // One letter more, as in "Viax", must not match on the shared beginning.
    EXPECT_EQ(0u, SipHeaderDescByName(KerStrSliceOfStr(longer.c_str()))->Hf) << name;
  }
}

}  // namespace
