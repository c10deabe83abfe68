// Digest attributes, results and responses: the RFC 2617 and RFC 7616 examples, the parse results of
// malformed headers, and a client's answers with their rising nonce count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "zrlib/sec/sec/SecTypes.h"
#include "zrlib/sec/secitf/SecDigest.h"

namespace {

// Parses the credentials, takes the algorithm, realm and user name from them, and computes the
// response for the given password and method. The response attribute inside the text is not
// compared, so callers can put any value there. EXPECT_TRUE is used because the ASSERT macros only
// work in functions that return void.
std::string Response(const std::string& credentials, const char* password, const char* method = "GET") {
  SipDigestHeader h;
  EXPECT_TRUE(SipDigestCredentialsParse(&h, credentials.c_str(), -1, 0)) << h.Result;
  char ha1[129];
  // No nonce is passed here, so this is the plain HA1 even for a -sess algorithm. The second hash
  // with the nonces has to happen in SipDigestComputeResponse, which gets the parsed header.
  SipDigestHa1(ha1, h.Algorithm.HashType, h.Realm.c_str(), h.Username.c_str(), password);
  char out[129];
  SipDigestComputeResponse(&h, out, ha1, nullptr, method);
  return out;
}

TEST(Digest, RfcExampleResponses) {
  EXPECT_EQ(
      "6629fae49393a05397450978507c4ef1",
      Response(
          "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, nc=00000001, "
          "cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
          "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
          "Circle Of Life"));
  // The attributes without scheme and algorithm: each check below puts its own in front, so the
  // MD5 and SHA-256 results differ by the algorithm alone.
  const std::string rfc7616 =
      "username=\"Mufasa\", realm=\"http-auth@example.org\", uri=\"/dir/index.html\", qop=auth, nc=00000001, "
      "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", response=\"x\", "
      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\", "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\"";
  EXPECT_EQ("8ca523f5e9506fed4657c9700eebdbec",
            Response("Digest algorithm=MD5, " + rfc7616, "Circle of Life"));
  EXPECT_EQ("753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1",
            Response("Digest algorithm=SHA-256, " + rfc7616, "Circle of Life"));
}

// The forms beside qop=auth: no qop (the response over HA1, nonce and HA2 only), MD5-sess (HA1 hashed
// again with the nonces; the count written in lower case whatever the peer wrote), an empty method.
TEST(Digest, ResponsesWithoutQopWithSessAndWithoutMethod) {
  // This text parses without cnonce and nc because it names no qop; a header with the same
  // attributes plus qop=auth is refused in ParseResults.
  const std::string base =
      "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
      "uri=\"/dir/index.html\", response=\"x\"";
  EXPECT_EQ("670fd8c2df070c60b045671b8b24ff02", Response(base, "Circle Of Life"));
  EXPECT_EQ("d518d050cfe1f1ffb0e78535619d74b5",
            Response(base + ", algorithm=MD5-sess, qop=auth, nc=0000000A, cnonce=\"0a4f113b\"", "Circle Of Life"));
  // The same text as in the first check, so only the method differs. It is hashed into HA2, which
  // is why the value changes.
  EXPECT_EQ("2a38c66e35e2b1f6763297add4c6c66f", Response(base, "Circle Of Life", ""));
}

TEST(Digest, ParseResults) {
  // Rows that break the syntax show which error wins: "missing =" has no nonce either, yet reports
  // the bad token, so the check for mandatory attributes comes after the reading. REALM counts as
  // a second realm because names are compared without regard to case. An algorithm must match as a
  // whole (MD5x is not MD5), and nc needs eight hex digits. An attribute the parser does not know
  // is skipped.
  const struct {
    const char* Name;
    const char* Text;
    int32_t Result;
  } cases[] = {
      {"empty", "", DIGEST_AUTH_E_RESULT_NO_TOKEN},
      {"no scheme", "realm=\"a\", nonce=\"b\"", DIGEST_AUTH_E_RESULT_INVALID_HEADER},
      {"other scheme", "Basic realm=\"a\"", DIGEST_AUTH_E_RESULT_INVALID_HEADER},
      {"missing =", "Digest realm \"a\"", DIGEST_AUTH_E_RESULT_INVALID_TOKEN},
      {"unterminated quote", "Digest realm=\"a, nonce=\"b", DIGEST_AUTH_E_RESULT_INVALID_TOKEN},
      {"no comma", "Digest realm=\"a\" nonce=\"b\"", DIGEST_AUTH_E_RESULT_INVALID_TOKEN},
      {"two realms", "Digest realm=\"a\", nonce=\"b\", REALM=\"c\"", DIGEST_AUTH_E_RESULT_DUPLICIT_ATTR},
      {"SHA-1", "Digest realm=\"a\", nonce=\"b\", algorithm=SHA-1", DIGEST_AUTH_E_RESULT_UNKNOWN_ALGORITHM},
      {"MD5 with a tail", "Digest realm=\"a\", nonce=\"b\", algorithm=MD5x",
       DIGEST_AUTH_E_RESULT_UNKNOWN_ALGORITHM},
      {"7-digit nc", "Digest realm=\"a\", nonce=\"b\", nc=0000001", DIGEST_AUTH_E_RESULT_INVALID_NC},
      {"nc not hex", "Digest realm=\"a\", nonce=\"b\", nc=0000000g", DIGEST_AUTH_E_RESULT_INVALID_NC},
      {"no nonce", "Digest realm=\"a\"", DIGEST_AUTH_E_RESULT_MISSING_MANDATORY_ATTR},
      {"unknown attribute", "Digest realm=\"a\", nonce=\"b\", domain=\"/x\"", DIGEST_AUTH_E_RESULT_OK},
  };
  for (auto& c : cases) {
    SipDigestHeader h;
    bool ok = SipDigestChallengeParse(&h, c.Text, -1, 0);
    // The return value and Result must agree: true exactly when Result is OK. The row's name is
    // printed because the loop reports the same source line for every row.
    EXPECT_EQ(c.Result == DIGEST_AUTH_E_RESULT_OK, ok) << c.Name;
    EXPECT_EQ(c.Result, h.Result) << c.Name;
  }
  // Credentials with qop need cnonce and nc.
  SipDigestHeader h;
  EXPECT_FALSE(SipDigestCredentialsParse(
      &h, "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/\", response=\"x\", qop=auth", -1, 0));
  EXPECT_EQ(DIGEST_AUTH_E_RESULT_MISSING_MANDATORY_ATTR, h.Result);
}

TEST(Digest, AttributeValues) {
  SipDigestHeader h;
  // One header with the lenient forms together: leading blanks, single quotes, mixed case in
  // algorithm and stale, and a list with a blank after its comma. The nc is read as hex, so
  // 0000000a gives 10.
  ASSERT_TRUE(SipDigestChallengeParse(
      &h,
      "  Digest realm='sip.example', nonce='abc', algorithm=md5-SESS, qop=\"auth-int, auth\", nc=0000000a, "
      "stale=TRUE, charset=utf-8, userhash=false",
      -1, 0));
  EXPECT_EQ("sip.example", h.Realm);
  EXPECT_EQ("abc", h.Nonce);
  // The session form is kept apart from the algorithm: md5-SESS has the Id and hash type of MD5,
  // and only SessKey tells the two apart.
  EXPECT_EQ(0, h.Algorithm.Id);
  EXPECT_EQ(HASH_TYPE_MD5, h.Algorithm.HashType);
  EXPECT_EQ(1, h.Algorithm.SessKey);
  // One bit for auth and one for auth-int, so the order of the list in the header is not kept.
  EXPECT_EQ(3u, h.QopBits);
  EXPECT_EQ(10u, h.NcValue);
  EXPECT_TRUE(h.Stale);
  EXPECT_FALSE(h.Userhash);
  // The header says utf-8; the value is stored in one fixed spelling, so code can compare it
  // directly.
  EXPECT_EQ("UTF-8", h.Charset);
  // The bit number is the attribute's id, and the mask records presence, not value: userhash=false
  // sets its bit although Userhash is false. The exact comparison also shows that no bit is set
  // for an attribute the header lacks.
  EXPECT_EQ(uint32_t((1 << DIGEST_AUTH_E_ATTR_ID_REALM) | (1 << DIGEST_AUTH_E_ATTR_ID_NONCE) |
                     (1 << DIGEST_AUTH_E_ATTR_ID_ALGORITHM) | (1 << DIGEST_AUTH_E_ATTR_ID_QOP) |
                     (1 << DIGEST_AUTH_E_ATTR_ID_NC) | (1 << DIGEST_AUTH_E_ATTR_ID_STALE) |
                     (1 << DIGEST_AUTH_E_ATTR_ID_CHARSET) | (1 << DIGEST_AUTH_E_ATTR_ID_USERHASH)),
            h.AttrMask);

  // A qop list of only unknown values leaves qop out; no scheme word when the caller says so.
  ASSERT_TRUE(SipDigestHeaderParse(&h, "realm=\"r\", nonce=\"n\", qop=\"x-other\"", -1, 1));
  EXPECT_FALSE(h.HasQop);
  // The header object is used again and held QopBits 3 from the parse before, so zero also proves
  // that a parse clears what the last one left.
  EXPECT_EQ(0u, h.QopBits);
  // The hash name has a hyphen of its own: only the final -sess is the session suffix, and -256
  // belongs to the hash. The commas here have no blank after them, which is accepted too.
  ASSERT_TRUE(SipDigestHeaderParse(&h, "Digest realm=\"r\",nonce=\"n\",algorithm=SHA-512-256-sess", -1, 0));
  EXPECT_EQ(HASH_TYPE_SHA512_256, h.Algorithm.HashType);
  EXPECT_EQ(1, h.Algorithm.SessKey);
  // Two hex digits for each digest byte, without a terminator: 32 bytes give 64. A buffer for the
  // text needs one byte more.
  EXPECT_EQ(64u, SipDigestHashHexLength(HASH_TYPE_SHA256));
  EXPECT_EQ(32u, SipDigestHashHexLength(HASH_TYPE_MD5));
}

TEST(Digest, AnswersTakeQopAuthAndRaiseTheNonceCount) {
  for (const char* algorithm : {"MD5", "SHA-256", "SHA-256-sess"}) {
    // The challenge offers no qop at all, and the answer must still carry qop=auth with a cnonce
    // and a count.
    std::string challenge =
        std::string("Digest realm=\"sip.example\", nonce=\"n1\", opaque=\"o\", algorithm=") + algorithm;
    SipDigestHeader parsed;
    ASSERT_TRUE(SipDigestChallengeParse(&parsed, challenge.c_str(), -1, 0));
    SipDigestResponse r;
    // With a null cnonce the call makes one itself, 32 characters long.
    // LongAndShortValuesSurviveReparseCopyAndMove passes its own instead.
    ASSERT_TRUE(SipDigestResponsePrepare(&r, &parsed, "alice", "secret", nullptr));
    EXPECT_EQ(32u, r.Header.Cnonce.size());
    // Both rounds write from the same prepared response: the count lives in it and rises with each
    // write, starting at 1. Preparing again inside this loop would start a new count for the same
    // nonce.
    for (const char* nc : {"nc=00000001", "nc=00000002"}) {
      std::string credentials = SipDigestResponseWrite(&r, "sip:sip.example", "REGISTER");
      EXPECT_NE(std::string::npos, credentials.find(nc)) << credentials;
      EXPECT_NE(std::string::npos, credentials.find("qop=auth")) << credentials;
      SipDigestHeader back;
      ASSERT_TRUE(SipDigestCredentialsParse(&back, credentials.c_str(), -1, 0)) << credentials;
      char ha1[129];
      // HA1 is computed afresh from the known realm, user and password, not taken from the
      // prepared response, so a wrong HA1 in there would show. For SHA-256-sess the hash type is
      // plain SHA-256, and the session step follows in the next call.
      SipDigestHa1(ha1, back.Algorithm.HashType, "sip.example", "alice", "secret");
      char expected[129];
      SipDigestComputeResponse(&back, expected, ha1, nullptr, "REGISTER");
      EXPECT_EQ(back.Response, expected) << algorithm;
    }
  }
}

TEST(Digest, LongAndShortValuesSurviveReparseCopyAndMove) {
  // Nonces, client nonces and responses are kept in place up to a size and owned beyond it: one
  // header parsed again across that size, copies and moves must keep every value whole.
  SipDigestHeader back;
  // The order matters because one header takes all the values: 400 then 1 replaces a long value by
  // a short one, 127 then 300 goes the other way, and 128 and 127 are neighbours, to catch an
  // error by one.
  for (size_t length : {400u, 1u, 128u, 127u, 300u, 40u}) {
    std::string nonce(length, 'n'), cnonce(length, 'c');
    // Running alphabets instead of one repeated letter, so that a shifted or cut value cannot
    // pass, and lower against upper case so that swapped values cannot. At length 40 the nonce
    // ends in n (39 % 26 = 13) and the cnonce in N.
    for (size_t i = 0; i < length; ++i) nonce[i] = char('a' + i % 26), cnonce[i] = char('A' + i % 26);
    std::string challenge = "Digest realm=\"r\", nonce=\"" + nonce + "\", algorithm=SHA-256";
    SipDigestHeader parsed;
    ASSERT_TRUE(SipDigestChallengeParse(&parsed, challenge.c_str(), -1, 0));
    EXPECT_EQ(parsed.Nonce, nonce);
    SipDigestResponse r;
    ASSERT_TRUE(SipDigestResponsePrepare(&r, &parsed, "alice", "secret", cnonce.c_str()));
    std::string credentials = SipDigestResponseWrite(&r, "sip:r", "REGISTER");
    ASSERT_TRUE(SipDigestCredentialsParse(&back, credentials.c_str(), -1, 0)) << length;
    EXPECT_EQ(back.Nonce, nonce) << length;
    EXPECT_EQ(back.Cnonce, cnonce) << length;
    EXPECT_EQ(64u, back.Response.size());
    // The expected response is computed from the parsed nonce and cnonce with the HA1 kept by the
    // preparation, so a damaged long value would also show as a different hash.
    EXPECT_EQ(back.Response, SipDigestResponseExpected(&back, r.Ha1.c_str(), nullptr, "REGISTER")) << length;
    SipDigestHeader copy = back;
    SipDigestHeader moved = std::move(copy);
    EXPECT_EQ(moved.Nonce, nonce) << length;
    EXPECT_EQ(std::string(moved.Cnonce), cnonce) << length;
    EXPECT_EQ(moved.Response, back.Response) << length;
    // The target was moved from above: such a header must still accept an assignment and then hold
    // full values of its own.
    copy = moved;
    EXPECT_EQ(copy.Nonce.view(), nonce) << length;
    // Comparing the written text covers the attributes that are not checked one by one.
    EXPECT_EQ(SipDigestHeaderWrite(&copy), SipDigestHeaderWrite(&back)) << length;
    // Each round prepares a new response, so each round has to free what that response holds.
    SipDigestResponseFree(&r);
  }
}

TEST(Digest, WrittenFormsAndLengths) {
  char buf[64];
  // The first argument selects the form: with 1 qop is quoted, as in a challenge, with 0 it is
  // bare, as in an answer. The text is taken by the returned length, so the test needs no
  // terminator after it.
  uint32_t n = SipDigestAttrWrite(1, DIGEST_AUTH_E_ATTR_ID_QOP, "auth", buf);
  EXPECT_EQ("qop=\"auth\"", std::string(buf, n));
  n = SipDigestAttrWrite(0, DIGEST_AUTH_E_ATTR_ID_QOP, "auth", buf);
  EXPECT_EQ("qop=auth", std::string(buf, n));
  // A null buffer only counts: nc= is 3 characters and the value 8, which makes 11.
  EXPECT_EQ(11u, SipDigestAttrWrite(0, DIGEST_AUTH_E_ATTR_ID_NC, "00000001", nullptr));
  EXPECT_EQ(12u, SipDigestAttrWrite(0, DIGEST_AUTH_E_ATTR_ID_STALE, "true", nullptr));  // stale="true"
  // An id that has no written form gives length 0, so nothing is added to the header.
  EXPECT_EQ(0u, SipDigestAttrWrite(0, 13, "x", nullptr));

  SipDigestHeader h;
  ASSERT_TRUE(
      SipDigestChallengeParse(&h, "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", stale=true", -1, 0));
  std::string text = SipDigestHeaderWrite(&h);
  EXPECT_EQ(0u, text.find("Digest realm=\"r\""));
  EXPECT_NE(std::string::npos, text.find("stale=true"));
  EXPECT_EQ(text.size(), SipDigestHeaderLength(&h));
  // The scheme is left out from here on. "Digest " is 7 characters with its blank, hence the 7 in
  // the checks below; the text written before keeps its scheme and is parsed again further down.
  h.NoScheme = 1;
  char* bare = SipDigestHeaderText(&h);
  EXPECT_EQ(text.substr(7), bare);
  EXPECT_EQ(text.size() - 7, SipDigestHeaderLength(&h));
  // The text belongs to the caller and is released with free, not delete.
  free(bare);
  // What is written parses back the same.
  SipDigestHeader back;
  ASSERT_TRUE(SipDigestChallengeParse(&back, text.c_str(), -1, 0));
  EXPECT_EQ(h.Realm, back.Realm);
  EXPECT_EQ(h.QopBits, back.QopBits);
  EXPECT_TRUE(back.Stale);
}

TEST(Digest, CredentialsCarriedAsFieldsGiveTheSameResponse) {
  SipDigestHeader h;
  ASSERT_TRUE(SipDigestCredentialsParse(&h,
                                        "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"sip:a\", "
                                        "response=\"x\", qop=auth, nc=0000000A, "
                                        "cnonce=\"c\", algorithm=SHA-256-sess, charset=UTF-8, stale=false",
                                        -1, 0));
  KerMess* m = KerMessAlloc(64);
  SipDigestHeaderAddIes(&h, &m);
  SipDigestHeader back;
  SipDigestHeaderFromIes(&back, m);
  // The message goes before the second header is used, so that header must not depend on the
  // message staying alive.
  KerMessRelease(m);
  EXPECT_EQ(h.AttrMask, back.AttrMask);
  EXPECT_EQ(h.Username, back.Username);
  EXPECT_EQ(10u, back.NcValue);
  EXPECT_EQ(1, back.Algorithm.SessKey);
  char a[129], b[129];
  // Both calls get the same HA1 text and method, so equal results mean that the nonce, uri, qop,
  // count, cnonce and session flag all came through the fields.
  SipDigestComputeResponse(&h, a, "0123456789abcdef", nullptr, "INVITE");
  SipDigestComputeResponse(&back, b, "0123456789abcdef", nullptr, "INVITE");
  EXPECT_STREQ(a, b);
}

// Challenges are built attribute by attribute; the counted length is what is written, items are
// joined by "," in the order added, and each is quoted as its column says.
TEST(Digest, AttributeFieldsWriteInOrderWithTheirCountedLength) {
  SipDigestHeader h;
  SipDigestHeaderInitAttrs(&h, 1);
  SipDigestHeaderAddAttr(&h, DIGEST_AUTH_IE_ATTR_REALM, "sip.test", 8);
  // The value is passed raw, 3 characters with a quote in the middle; writing escapes the quote,
  // so the counted length has to include the added backslash.
  SipDigestHeaderAddAttr(&h, DIGEST_AUTH_IE_ATTR_NONCE, "n\"1", 3);
  // The id 1 with the session flag set is written as SHA-256-sess; the suffix comes from the flag.
  DIGEST_AUTH_S_ALGORITHM sha{1, HASH_TYPE_SHA256, 1};
  SipDigestHeaderAddAttr(&h, DIGEST_AUTH_IE_ATTR_ALGORITHM, &sha, sizeof sha);
  uint32_t qop = DIGEST_AUTH_B_QOP_AUTH | DIGEST_AUTH_B_QOP_AUTH_INT;
  SipDigestHeaderAddAttr(&h, DIGEST_AUTH_IE_ATTR_QOP, &qop, 4);
  int32_t yes = 1;
  SipDigestHeaderAddAttr(&h, DIGEST_AUTH_IE_ATTR_STALE, &yes, 4);
  const std::string expected =
      "Digest realm=\"sip.test\",nonce=\"n\\\"1\",algorithm=SHA-256-sess,qop=\"auth,auth-int\",stale=true";
  EXPECT_EQ(expected, SipDigestHeaderWrite(&h));
  EXPECT_EQ(expected.size(), SipDigestHeaderLength(&h));
  char buf[256];
  EXPECT_EQ(expected.size(), SipDigestHeaderWriteTo(&h, buf));
  h.NoScheme = 1;
  EXPECT_EQ(expected.size() - 7, SipDigestHeaderLength(&h));
  EXPECT_EQ(expected.substr(7), SipDigestHeaderWrite(&h));

  // A copy owns its own fields; parsing what was written gives the same fields in the same order.
  SipDigestHeader copy = h;
  // The copy was made after NoScheme was set, so it writes the short form too. Releasing the
  // original first shows that the two share no fields whose release would break the copy.
  SipDigestHeaderRelease(&h);
  EXPECT_EQ(expected.substr(7), SipDigestHeaderWrite(&copy));
  SipDigestHeader back;
  ASSERT_TRUE(SipDigestChallengeParse(&back, expected.c_str(), -1, 0));
  EXPECT_EQ(expected, SipDigestHeaderWrite(&back));
  EXPECT_EQ(expected.size(), SipDigestHeaderLength(&back));

  // The answer: its announced length is what is written, the uri last.
  SipDigestResponse r;
  ASSERT_TRUE(SipDigestResponsePrepare(&r, &back, "alice", "pw", "c0ffee"));
  // The length is asked for before the write, and the string gets exactly that size, so a count
  // that is too small would mean a write past its end.
  uint32_t n = SipDigestResponseLength(&r, "sip:sip.test");
  std::string out(n, '\0');
  ASSERT_EQ(n, SipDigestResponseWriteTo(&r, out.data(), "sip:sip.test", "REGISTER"));
  EXPECT_EQ(0u, out.find("Digest realm=\"sip.test\",nonce=\"n\\\"1\",username=\"alice\",cnonce=\"c0ffee\","
                         "algorithm=SHA-256-sess,qop=auth,nc=00000001,response=\""))
      << out;
  // The tail is 19 characters: the comma, uri=, two quotes and the 12 of sip:sip.test.
  EXPECT_EQ(out.size() - 19, out.rfind(",uri=\"sip:sip.test\"")) << out;
  SipDigestHeader creds;
  ASSERT_TRUE(SipDigestCredentialsParse(&creds, out.c_str(), -1, 0)) << out;
  char ha1[129], want[129];
  SipDigestHa1(ha1, HASH_TYPE_SHA256, "sip.test", "alice", "pw");
  SipDigestComputeResponse(&creds, want, ha1, nullptr, "REGISTER");
  EXPECT_EQ(creds.Response, want);
  SipDigestResponseFree(&r);
  // Freeing also resets the structure: HA1 is emptied and the pointer to the attribute message is
  // null, so no stale pointer stays behind.
  EXPECT_TRUE(r.Ha1.empty());
  EXPECT_EQ(nullptr, r.Header.Attrs.M);
}

}  // namespace

// An empty view (no data pointer at all) empties a value, short or long, without touching memory.
TEST(Digest, TextTakesAnEmptyViewWithoutData) {
  // One value short enough to be kept in place and one of 300 characters that is owned, so both
  // kinds of storage take the empty assignment.
  SipDigestText shortText("abc"), longText(std::string(300, 'x'));
  shortText = std::string_view();
  longText = std::string_view();
  EXPECT_EQ(0u, shortText.size());
  // c_str must still give a terminated empty string, not the null pointer of the view.
  EXPECT_STREQ("", shortText.c_str());
  EXPECT_EQ(0u, longText.size());
  EXPECT_STREQ("", longText.c_str());
}
