// Hex, base64 and ARC4 against published vectors; the decoders fuzzed; the SIP record helpers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zrlib/core/textcodec/TextCodec.h"

namespace {

// Sizing the string beforehand and comparing it with the returned count checks the length rule on
// each use.
std::string Hex(const std::string& bytes) {
  std::string out(bytes.size() * 2, '?');
  EXPECT_EQ(out.size(), KerHexEncode(bytes.data(), uint32_t(bytes.size()), out.data()));
  return out;
}
std::string Unhex(const std::string& text) {
  // Sized for every whole pair plus one spare byte, then cut to what the decoder reports.
  std::string out(text.size() / 2 + 1, '\0');
  out.resize(KerHexDecode(text.data(), uint32_t(text.size()), reinterpret_cast<uint8_t*>(out.data())));
  return out;
}
std::string B64(const std::string& bytes) {
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  std::string out((bytes.size() + 2) / 3 * 4, '?');
  EXPECT_EQ(out.size(), KerBase64Encode(bytes.data(), uint32_t(bytes.size()), out.data()));
  return out;
}
std::string Unb64(const std::string& text) {
  // One group more than the text can yield, so the string has room even when the text is shorter
  // than a group.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  out.resize(KerBase64Decode(text.data(), uint32_t(text.size()), reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

TEST(KerHex, EncodesLowerCaseAndStopsAtTheFirstBadPair) {
  // The explicit length is needed because the first byte is a NUL, which would otherwise end the
  // string.
  EXPECT_EQ("00ab", Hex(std::string("\x00\xAB", 2)));
  EXPECT_EQ(std::string("\x00\xAB", 2), Unhex("00AbZ9"));
  EXPECT_EQ("", Unhex("a"));
  EXPECT_EQ("\x12", Unhex("12g4"));  // a pair holding one bad digit ends decoding
  // 99 cannot result from a hex digit, so finding it unchanged shows that a failed call leaves out
  // alone.
  uint8_t v = 99;
  EXPECT_EQ(0, KerHexDigitValue('g', &v));
  EXPECT_EQ(99, v);
  EXPECT_EQ(1, KerHexDigitValue('F', &v));
  EXPECT_EQ(15, v);
}

TEST(KerBase64, Rfc4648VectorsAndTheStopAtABadGroup) {
  const char* vectors[][2] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"},
                              {"abc", "YWJj"},
                              {"ab", "YWI="},
                              {"a", "YQ=="}};
  // Each pair is checked in both directions; the inputs cover all three remainders of the length
  // modulo 3, and so no, one and two "=".
  for (auto& v : vectors) {
    EXPECT_EQ(v[1], B64(v[0])) << v[0];
    EXPECT_EQ(v[0], Unb64(v[1])) << v[1];
  }
  // These bytes encode to "+/8=", so the round trip uses the two alphabet characters that are
  // neither letters nor digits.
  EXPECT_EQ("\xFB\xFF", B64("\xFB\xFF").empty() ? "" : Unb64(B64("\xFB\xFF")));  // + and /
  EXPECT_EQ("ab", Unb64("YWI="));
  EXPECT_EQ("", Unb64("YW"));
  EXPECT_EQ("abc", Unb64("YWJjYW!="));  // stops before the bad group
  EXPECT_EQ("abc", Unb64("YWJjY"));     // characters after the last whole group are ignored
  EXPECT_EQ("", Unb64("=AAA"));         // "=" cannot start a group
}

TEST(KerCodecs, DecodersNeverWriteBeyondTheirBoundOnRandomInput) {
  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(42);
  const char alphabet[] = "ABCxyz019+/=!-aF \n";
  // len is at most 63, so the largest results are 31 bytes from hex and 45 from base64; 80 leaves
  // a margin.
  std::vector<uint8_t> out(64 + 16);
  for (int i = 0; i < 1000000; ++i) {
    uint32_t len = rng() % 64;
    std::string text(len, ' ');
    // About half the characters come from the alphabet, so that some groups decode and the loops
    // get past their first step; the rest are arbitrary bytes. The - 1 leaves out the array's NUL.
    for (char& c : text) c = (rng() & 1) ? alphabet[rng() % (sizeof alphabet - 1)] : char(rng());
    uint32_t hex = KerHexDecode(text.data(), len, out.data());
    ASSERT_LE(hex, len / 2);
    uint32_t b64 = KerBase64Decode(text.data(), len, out.data());
    ASSERT_LE(b64, len / 4 * 3);
  }
}

std::vector<uint8_t> Keystream(const std::vector<uint8_t>& key, uint32_t n) {
  SecArc4State st;
  SecArc4Init(&st, key.data(), uint32_t(key.size()));
  // Encrypting zeros yields the keystream itself, as XOR with 0 changes nothing.
  std::vector<uint8_t> zeros(n, 0), out(n);
  SecArc4Crypt(&st, zeros.data(), out.data(), n);
  return out;
}

TEST(SecArc4, Rfc6229KeystreamsAndSkip) {
  std::vector<uint8_t> k40 = {1, 2, 3, 4, 5};
  // 272 is 256 + 16, just enough for the block at offset 256, where the 8-bit index has gone round
  // once.
  std::vector<uint8_t> s = Keystream(k40, 272);
  auto at = [&](size_t off) {
    return std::vector<uint8_t>(s.begin() + long(off), s.begin() + long(off) + 16);
  };
  EXPECT_EQ((std::vector<uint8_t>{0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3, 0x52, 0x4a,
                                  0x0a, 0x11, 0x18, 0xa8}),
            at(0));
  EXPECT_EQ((std::vector<uint8_t>{0x1c, 0xfc, 0xf6, 0x2b, 0x03, 0xed, 0xdb, 0x64, 0x1d, 0x77, 0xdf, 0xcf,
                                  0x7f, 0x8d, 0x8c, 0x93}),
            at(256));
  std::vector<uint8_t> k128(16);
  for (int i = 0; i < 16; ++i) k128[i] = uint8_t(i + 1);
  std::vector<uint8_t> s128 = Keystream(k128, 16);
  EXPECT_EQ((std::vector<uint8_t>{0x9a, 0xc7, 0xcc, 0x9a, 0x60, 0x9d, 0x1e, 0xf7, 0xb2, 0x93, 0x28, 0x99,
                                  0xcd, 0xe4, 0x1b, 0x97}),
            s128);

  // Skipping five bytes then encrypting the rest gives the tail of one whole encryption; calls
  // in pieces continue the stream.
  SecArc4State st;
  SecArc4Init(&st, k40.data(), 5);
  EXPECT_EQ(1, st.I);
  EXPECT_EQ(0, st.J);
  SecArc4Skip(&st, 5);
  std::vector<uint8_t> zeros(20, 0), rest(20);
  SecArc4Crypt(&st, zeros.data(), rest.data(), 7);
  SecArc4Crypt(&st, zeros.data() + 7, rest.data() + 7, 13);
  // 5 skipped and 20 encrypted bytes must equal positions 5 to 24 of the unbroken keystream.
  EXPECT_EQ(std::vector<uint8_t>(s.begin() + 5, s.begin() + 25), rest);
}

TEST(SipRecords, InitialisersAndPredicates) {
  SIP_S_MSG_HEAD_BASE head;
  // The record starts uninitialised, so the checks below hold only if the initialiser writes every
  // field they read.
  SipHeadBaseInitRequest(&head, 4);
  EXPECT_EQ(2, head.VersionMaj);
  EXPECT_EQ(0, head.VersionMin);
  EXPECT_EQ(4, head.Method);
  EXPECT_EQ(-1, head.Status);
  EXPECT_EQ(-1, head.StatusCode);
  SipHeadBaseInitResponse(&head, SIP_E_MSG_STATUS_OK);
  EXPECT_EQ(-1, head.Method);
  EXPECT_EQ(SIP_E_MSG_STATUS_OK, head.Status);

  SIP_S_MSG_CONTACT_BASE contact;
  SipContactBaseInit(&contact);
  EXPECT_EQ(-1, contact.Expires);
  EXPECT_EQ(-1.0, contact.Q);

  SIP_S_MSG_URI_BASE uri;
  // The pattern makes sure that zeros found afterwards come from the initialiser and not from
  // fresh memory.
  memset(&uri, 0x5A, sizeof uri);
  SipUriBaseInit(&uri, 1);
  EXPECT_EQ(1, uri.Scheme);
  EXPECT_EQ(0u, uri.HostAddr.Port);
  EXPECT_EQ(0u, uri.HostAddr.Ip.Version);
  EXPECT_EQ(0u, uri.McastAddr.Version);
  EXPECT_EQ(-1, uri.Transport);
  EXPECT_EQ(-1, uri.Ttl);
  EXPECT_FALSE(uri.Lr);

  SIP_S_MSG_VIA_BASE via;
  memset(&via, 0x5A, sizeof via);
  SipViaBaseInit(&via, 2);
  EXPECT_EQ(2, via.Transport);
  EXPECT_EQ(-1, via.Ttl);
  EXPECT_EQ(0u, via.ReceivedAddr.Port);
  EXPECT_FALSE(via.Rport);

  // These are enumeration values, not SIP codes: 3 is OK, and 0 to 2 are the provisional statuses.
  EXPECT_EQ(1, SipStatusIsOk(3));
  EXPECT_EQ(0, SipStatusIsOk(2));
  for (int32_t s : {0, 1, 2}) EXPECT_EQ(1, SipStatusIsProvisional(s)) << s;
  // The neighbours on either side of the range; -1 is also what a request head holds as its
  // status.
  for (int32_t s : {-1, 3}) EXPECT_EQ(0, SipStatusIsProvisional(s)) << s;
  EXPECT_EQ(1, SipFlagIsSet(-5));
  EXPECT_EQ(0, SipFlagIsSet(0));
}

}  // namespace

namespace {

int Check(const char* bytes) {
  // The slice's length starts at 0 because the check only writes it; the text is bounded by its
  // NUL.
  KerStrSlice c{0, bytes};
  return KerUtf8CharCheck(&c);
}

TEST(Utf8, CharCheckRefusesOverlongSurrogatesAndBeyondUnicode) {
  // In order: an overlong NUL, the surrogate U+D800, and U+110000, the first value beyond Unicode.
  EXPECT_EQ(3, Check("\xC0\x80"));
  EXPECT_EQ(3, Check("\xED\xA0\x80"));
  EXPECT_EQ(3, Check("\xF4\x90\x80\x80"));
  // The literal's own NUL stands where the third byte should be, so this is cut short rather than
  // invalid.
  EXPECT_EQ(1, Check("\xE2\x82"));
  EXPECT_EQ(0, Check("\xE2\x82\xAC"));
  // U+10FFFF, the highest valid character, just below the refused F4 90.
  EXPECT_EQ(0, Check("\xF4\x8F\xBF\xBF"));
  EXPECT_EQ(0, Check(""));
}

TEST(Utf8, Utf16ConversionPairsSurrogatesAndStopsAtTheFirstFault) {
  char out[16];
  // The surrogate pair is U+1F600, which takes four bytes: F0 9F 98 80.
  const char16_t pair[] = {u'a', 0xD83D, 0xDE00, 0};
  const char16_t* s = pair;
  char* d = out;
  EXPECT_EQ(0, Utf16ToUtf8(&s, reinterpret_cast<const char16_t*>(~uintptr_t(0)), &d, out + sizeof out, 0));
  EXPECT_EQ(std::string("a\xF0\x9F\x98\x80"), std::string(out, size_t(d - out)));

  // No 0 unit ends this array, so the calls below have to pass its real end.
  const char16_t lone[] = {0xDC00};
  s = lone;
  d = out;
  EXPECT_EQ(3, Utf16ToUtf8(&s, lone + 1, &d, out + sizeof out, 0));
  EXPECT_EQ(lone, s);
  // The failed call left s and d where they were, so the same arguments can be used again, now
  // leniently.
  EXPECT_EQ(0, Utf16ToUtf8(&s, lone + 1, &d, out + sizeof out, 1));
  EXPECT_EQ(std::string("\xED\xB0\x80"), std::string(out, size_t(d - out)));

  const char16_t high[] = {u'x', 0xD800};
  s = high;
  d = out;
  EXPECT_EQ(1, Utf16ToUtf8(&s, high + 2, &d, out + sizeof out, 0));
  // The "x" was converted, and the source stops at the high surrogate, ready to be retried with
  // more input.
  EXPECT_EQ(high + 1, s);
  s = pair + 1;
  d = out;
  // Three bytes of room for a four-byte character: nothing is written, not even a part of it.
  EXPECT_EQ(2, Utf16ToUtf8(&s, pair + 3, &d, out + 3, 0));
  EXPECT_EQ(out, d);
}

TEST(Utf8, CountCopySubstringAndFind) {
  // The "b" is a literal of its own because it would otherwise be read as one more hex digit of
  // \xAC.
  const char* text = "a\xC3\xA9\xE2\x82\xAC" "b";  // a é € b
  EXPECT_EQ(4u, Utf8CharCount(text));
  // Counting ends at the bad sequence, so the z after it does not add to the result.
  EXPECT_EQ(1u, Utf8CharCount("a\xC0\x80z"));
  char buf[8];
  EXPECT_EQ(3u, Utf8CopyPrefix(buf, text, 6));  // a, é; € would reach size - 1
  EXPECT_STREQ("a\xC3\xA9", buf);
  // Two characters but five bytes, 2 + 3: the result counts bytes.
  EXPECT_EQ(5, Utf8Substring(text, 1, 2, buf, sizeof buf));
  EXPECT_STREQ("\xC3\xA9\xE2\x82\xAC", buf);
  EXPECT_EQ(0, Utf8Substring(text, 9, 1, buf, sizeof buf));
  // The text is 7 bytes long, and size 7 admits at most 5.
  EXPECT_EQ(-2, Utf8Substring(text, 0, 4, buf, 7));
  EXPECT_EQ(-1, Utf8Substring("a\xC0\x80", 0, 3, buf, sizeof buf));
  // The index counts characters: the second match is at 3, although its byte offset is 4.
  EXPECT_EQ(3, Utf8FindNth("\xC3\xA9xy\xC3\xA9xy", "\xC3\xA9", 2));
  EXPECT_EQ(0, Utf8FindNth("\xC3\xA9xy", "\xC3\xA9", 0));
  // Only two matches exist, so the search reaches the end of the text.
  EXPECT_EQ(-1, Utf8FindNth("xyx", "x", 3));
}

TEST(SipRecords, OnlyUdpIsUnreliable) {
  EXPECT_EQ(0, SipTransportIsReliable(0));
  for (int32_t t = 1; t <= 6; ++t) EXPECT_EQ(1, SipTransportIsReliable(t));
}

}  // namespace
