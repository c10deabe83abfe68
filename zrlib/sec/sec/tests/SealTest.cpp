// The sealed envelope: round trips, tampering, the older version made with the command-line tool.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <string>

#include "zrlib/sec/sec/tests/SecFixture.h"

namespace {

using namespace sectest;

// The bytes are copied into the string before the result is cleared, so the caller owns nothing
// else. Zero bytes survive because the length is passed along.
std::string Seal(const std::string& plain, const char* text = nullptr) {
  ApiNetOpenSslSealResult r{};
  EXPECT_EQ(1, ApiNetOpenSslSealBuffer(&r, plain.data(), plain.size(), text));
  std::string sealed(reinterpret_cast<char*>(r.Data), r.Length);
  ApiNetOpenSslSealResultClear(&r);
  return sealed;
}

// The whole envelope goes in as the first part, with an empty second part. On a refusal the
// function returns false and leaves the outputs as they were.
bool Unseal(const std::string& sealed, std::string* plain, std::string* text = nullptr,
            int* version = nullptr) {
  ApiNetOpenSslSealResult r{};
  if (!ApiNetOpenSslUnsealBuffer(&r, sealed.data(), sealed.size(), nullptr, 0)) return false;
  plain->assign(reinterpret_cast<char*>(r.Data), r.Length);
  if (text) *text = r.Text ? r.Text : "";
  if (version) *version = r.Version;
  ApiNetOpenSslSealResultClear(&r);
  return true;
}

class Sealed : public ::testing::Test {
 protected:
  void SetUp() override { StartModule(); }
};

TEST_F(Sealed, RoundTripsFromOneByteToOneMebibyte) {
  // 15, 16 and 17 sit on either side of the 16-byte AES block.
  for (size_t n : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(4096), size_t(1) << 20}) {
    std::string plain(n, 0);
    RAND_bytes(reinterpret_cast<unsigned char*>(plain.data()), int(n));
    std::string sealed = Seal(plain);
    // The envelope is a 256-byte header block, data as long as the plaintext, and a 16-byte tag:
    // 17 bytes give 289.
    EXPECT_EQ(256 + n + 16, sealed.size());
    std::string back;
    int version = 0;
    ASSERT_TRUE(Unseal(sealed, &back, nullptr, &version)) << n;
    EXPECT_EQ(2, version);
    EXPECT_TRUE(back == plain) << n;
  }
}

TEST_F(Sealed, TextTravelsInTheHeaderAndTwoPartsJoin) {
  std::string sealed = Seal("secret key bytes", "label");
  ApiNetOpenSslSealResult r{};
  // The cut falls exactly where the 256-byte header block ends, so one part is the header and the
  // other the data with its tag.
  ASSERT_EQ(1, ApiNetOpenSslUnsealBuffer(&r, sealed.data(), 256, sealed.data() + 256, sealed.size() - 256));
  EXPECT_EQ("secret key bytes", std::string(reinterpret_cast<char*>(r.Data), r.Length));
  EXPECT_STREQ("label", r.Text);
  ApiNetOpenSslSealResultClear(&r);
}

// A streaming run fed in pieces of the given size; the output, or "" with *ok false on failure.
std::string Stream(int seal, const std::string& in, size_t piece, bool* ok, std::string* text = nullptr,
                   const char* sealText = nullptr) {
  struct Sink {
    std::string Out, Text;
  } sink;
  // The callbacks capture nothing, so they convert to plain function pointers; the sink reaches
  // them through arg.
  ApiNetOpenSslSealOutput output{
      [](void* arg, const uint8_t* bytes, size_t n) { static_cast<Sink*>(arg)->Out.append(reinterpret_cast<const char*>(bytes), n); },
      [](void* arg, const char* t) { static_cast<Sink*>(arg)->Text = t; }};
  ApiNetOpenSslSealCtx* ctx = ApiNetOpenSslSealCtxNew(seal, &output, &sink, sealText);
  *ok = ctx != nullptr;
  // The last piece is cut to what remains: 17 bytes in pieces of 7 go in as 7, 7 and 3. Empty
  // input makes no update call and goes straight to the final one.
  for (size_t at = 0; *ok && at < in.size(); at += piece)
    *ok = ApiNetOpenSslSealCtxUpdate(ctx, in.data() + at, std::min(piece, in.size() - at)) == 1;
  // The length reported at the end must equal the number of bytes the callback received over the
  // whole run.
  size_t length = 0;
  *ok = *ok && ApiNetOpenSslSealCtxFinal(ctx, &length) == 1 && length == sink.Out.size();
  ApiNetOpenSslSealCtxFree(ctx);
  // The text is handed back even when the run failed, while the output gathered so far is dropped.
  if (text) *text = sink.Text;
  return *ok ? sink.Out : "";
}

TEST_F(Sealed, AStreamedRunInPiecesMatchesTheWholeBufferForm) {
  for (size_t n : {size_t(0), size_t(1), size_t(17), size_t(70000)}) {
    for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
      if (n > 20000 && piece < 4096) continue;  // byte pieces of a large run test nothing new
      SCOPED_TRACE(std::to_string(n) + " bytes in pieces of " + std::to_string(piece));
      std::string plain(n, 0);
      // A fixed pattern (7, 38, 69 and so on); 31 is odd, so any 256 bytes in a row all differ.
      for (size_t i = 0; i < n; ++i) plain[i] = char(i * 31 + 7);
      bool ok = false;
      std::string sealed = Stream(1, plain, piece, &ok, nullptr, "stream text");
      ASSERT_TRUE(ok);
      EXPECT_EQ(256 + n + 16, sealed.size());
      std::string back, text;
      ASSERT_TRUE(Unseal(sealed, &back, &text));  // the buffer form opens what the stream sealed
      EXPECT_EQ(plain, back);
      EXPECT_EQ("stream text", text);
      std::string streamed = Stream(0, Seal(plain, "t"), piece, &ok, &text);  // and the other way round
      EXPECT_TRUE(ok);
      EXPECT_EQ(plain, streamed);
      EXPECT_EQ("t", text);
    }
  }
}

TEST_F(Sealed, AStreamedUnsealRefusesAChangedTagAndACutEnvelope) {
  std::string sealed = Seal(std::string(5000, 'z'));
  bool ok = true;
  std::string changed = sealed;
  // The envelope ends with the tag, so this leaves the header and the data intact.
  changed.back() ^= 1;
  Stream(0, changed, 100, &ok);
  EXPECT_FALSE(ok);
  // Only 10 bytes follow the header block, fewer than the 16 of a tag.
  Stream(0, sealed.substr(0, 256 + 10), 100, &ok);  // cut inside the tag
  EXPECT_FALSE(ok);
  Stream(0, sealed.substr(0, 200), 100, &ok);  // not even a whole header block
  EXPECT_FALSE(ok);
}

TEST_F(Sealed, OneFlippedByteAnywhereIsRefused) {
  std::string sealed = Seal(std::string(100, 'k'));
  // The envelope is 372 bytes: 0 and 255 are the ends of the header block, 256 and 300 lie in the
  // data, and the last byte, 371, belongs to the tag.
  for (size_t at : {size_t(0), size_t(255), size_t(256), size_t(300), sealed.size() - 1}) {
    std::string bad = sealed;
    bad[at] = char(bad[at] ^ 0x01);
    std::string back;
    EXPECT_FALSE(Unseal(bad, &back)) << "flipped byte " << at;
  }
  std::string back;
  EXPECT_FALSE(Unseal(sealed.substr(0, sealed.size() - 1), &back));
  // A header block alone is refused, although an envelope of empty data is valid: that one still
  // has its tag, 272 bytes in all.
  EXPECT_FALSE(Unseal(sealed.substr(0, 256), &back));
}

TEST_F(Sealed, MessageFieldsCarryTheSealedForm) {
  KerMess* m = KerMessAlloc(64);
  // The message is passed by address, so the call may change which message m points to; the lines
  // below use m as it stands afterwards.
  ASSERT_EQ(1, ApiNetOpenSslSealToIe(&m, "private", 1537, 7));
  EXPECT_EQ(uint32_t(256 + 7 + 16), KerIeHeader(KerMessFindIe(m, 1537))->Len);
  uint8_t* plain = nullptr;
  size_t length = 0;
  ASSERT_EQ(1, ApiNetOpenSslUnsealIe(m, 1537, &plain, &length));
  EXPECT_EQ("private", std::string(reinterpret_cast<char*>(plain), length));
  // The opened bytes are a separate allocation that the caller releases with free.
  free(plain);
  KerMessRelease(m);
}

// A version-1 envelope written with the command-line tool: the header RSA-OAEP encrypted with the
// master public key, then AES-256-CBC data.
class SealedV1 : public Sealed {
 protected:
  // The header is 8 fixed bytes, the 32-byte key, the 16-byte IV and the tail, 56 bytes before the
  // tail. It must fit in one RSA block, which OAEP padding makes smaller than the 256-byte key
  // size.
  std::string MakeV1(const std::string& plain, const std::string& headerTail) {
    EVP_PKEY* master = ApiNetOpenSslMasterKeyDup();
    std::string pub = TempDir() + "/master.pub";
    EXPECT_EQ(1, ApiNetOpenSslKeyWriteFile(master, pub.c_str(), 1, 0));
    EVP_PKEY_free(master);
    std::string key(32, 0), iv(16, 0);
    RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32);
    RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16);
    // The explicit length 8 is needed because the prefix contains zero bytes, which would
    // otherwise end the string early.
    std::string header = std::string("\x78\x56\x34\x12\x01\x00\x01\x00", 8) + key + iv + headerTail;
    WriteFile(TempDir() + "/v1.header", header);
    WriteFile(TempDir() + "/v1.plain", plain);
    EXPECT_EQ(0, Sh("openssl pkeyutl -encrypt -pubin -inkey master.pub -pkeyopt rsa_padding_mode:oaep "
                    "-in v1.header -out v1.block && openssl enc -aes-256-cbc -K " +
                    Hex(key) + " -iv " + Hex(iv) + " -in v1.plain -out v1.data"));
    return ReadFile(TempDir() + "/v1.block") + ReadFile(TempDir() + "/v1.data");
  }
  // The tool wants bare hex digits, so the separator is '\0', meaning none. The function also
  // writes a closing NUL: 32 bytes need room for 65 characters, and pop_back leaves 64.
  static std::string Hex(const std::string& bytes) {
    std::string out(bytes.size() * 2 + 1, '\0');
    OPENSSL_buf2hexstr_ex(out.data(), out.size(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size(), '\0');
    out.pop_back();
    return out;
  }
};

TEST_F(SealedV1, AnEnvelopeMadeWithTheToolStillOpens) {
  std::string plain(1000, 'v');
  // The length 9 keeps the NUL after the eight letters, which the header text must carry.
  std::string sealed = MakeV1(plain, std::string("old text\0", 9));
  // CBC padding adds at least one byte, so 1000 bytes become 63 blocks, 1008 bytes, and the
  // envelope 1264.
  EXPECT_EQ(256 + 16 * (1000 / 16 + 1), sealed.size());
  std::string back, text;
  int version = 0;
  ASSERT_TRUE(Unseal(sealed, &back, &text, &version));
  EXPECT_EQ(1, version);
  EXPECT_EQ(plain, back);
  EXPECT_EQ("old text", text);
  bool ok = false;
  // Pieces of 33 bytes line up with neither the 256-byte header nor the 16-byte blocks, so both
  // are split across updates.
  EXPECT_EQ(plain, Stream(0, sealed, 33, &ok, &text));  // streamed too
  EXPECT_TRUE(ok);
}

TEST_F(SealedV1, AHeaderTextWithoutItsNulIsRefused) {
  // The 13 letters run to the very end of the header with no NUL; the rest of the envelope is well
  // formed, so the text alone causes the refusal.
  std::string sealed = MakeV1("data", "no terminator");
  std::string back;
  EXPECT_FALSE(Unseal(sealed, &back));
}

TEST_F(Sealed, NothingSealsOrOpensWithoutAMasterKey) {
  // Sealed while the key is still set, so the later refusal to open it comes from the missing key.
  std::string sealed = Seal("x");
  // Taken before the key is cleared, so that it can be put back at the end; the tests that follow
  // in this process need it.
  EVP_PKEY* master = ApiNetOpenSslMasterKeyDup();
  ApiNetOpenSslMasterKeySet(nullptr, 0);
  ApiNetOpenSslSealResult r{};
  EXPECT_EQ(0, ApiNetOpenSslSealBuffer(&r, "x", 1, nullptr));
  EXPECT_EQ(0, ApiNetOpenSslUnsealBuffer(&r, sealed.data(), sealed.size(), nullptr, 0));
  // Neither refused call left data behind, so there is no result to clear.
  EXPECT_EQ(nullptr, r.Data);
  ApiNetOpenSslSealOutput output{[](void*, const uint8_t*, size_t) {}, nullptr};
  EXPECT_EQ(nullptr, ApiNetOpenSslSealCtxNew(1, &output, nullptr, nullptr));
  ApiNetOpenSslMasterKeySet(master, 1);
}

}  // namespace
