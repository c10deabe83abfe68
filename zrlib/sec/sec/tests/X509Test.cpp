// Certificate and key helpers, the default self-signed certificate and the system issuer lookup.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zrlib/sec/sec/tests/SecFixture.h"

namespace {

using namespace sectest;

// Tests the certificate, key and trust-directory helpers with real certificates and key files. The
// suite set-up runs once and issues a chain of root, intermediate and leaf; the tests load these
// by name with Cert and compare the helpers' results with OpenSSL's own functions or with values
// worked out by hand. Several tests go beyond single calls: they run the openssl command line,
// restart the module or build a trust directory. Certificates from Cert are freed by the test,
// unless it gave them to a holder. The last test needs no fixture and checks the host name helper.
class X509Helpers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartModule();
    MakeCa("root");
    // An intermediate CA issued by the root, and a leaf issued by the intermediate.
    MakeIssued("inter", "Test inter", "root",
               "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=keyCertSign");
    // Each certificate names its issuer, so the chain has to be made from the root down. The
    // caIssuers entry sits between two OCSP entries on purpose of the walker test: the walker must
    // skip it and still reach the second OCSP address.
    MakeIssued("leaf", "leaf.test", "inter",
               "authorityInfoAccess=OCSP;URI:http://127.0.0.1:1/a,caIssuers;URI:http://x/ca,OCSP;URI:http://"
               "127.0.0.1:2/b\n"
               "crlDistributionPoints=URI:http://127.0.0.1:3/one.crl,URI:http://127.0.0.1:4/two.crl");
  }
};

// Returning 1 asks the walker to go on to the next address. The text comes with a length, so the
// string is built without relying on a terminator.
int Collect(const char* text, int length, void* user) {
  static_cast<std::vector<std::string>*>(user)->emplace_back(text, size_t(length));
  return 1;
}

TEST_F(X509Helpers, IssuerRelationHoldsWithoutTheRootPresent) {
  X509 *root = Cert("root"), *inter = Cert("inter"), *leaf = Cert("leaf");
  ASSERT_TRUE(root && inter && leaf);
  EXPECT_EQ(1, ApiNetOpenSslX509IsIssuedBy(leaf, inter));  // the intermediate's own issuer is unknown
  EXPECT_EQ(1, ApiNetOpenSslX509IsIssuedBy(inter, root));
  EXPECT_EQ(0, ApiNetOpenSslX509IsIssuedBy(leaf, root));
  EXPECT_EQ(0, ApiNetOpenSslX509IsIssuedBy(root, inter));
  EXPECT_EQ(1, ApiNetOpenSslX509IsCa(inter));
  // The intermediate's pathlen:0 has to come back as 0, while root and leaf give -1; "no further
  // CA below" and "no limit given" must stay distinct.
  EXPECT_EQ(0, ApiNetOpenSslX509CaPathLen(inter));
  EXPECT_EQ(-1, ApiNetOpenSslX509CaPathLen(root));
  EXPECT_EQ(-1, ApiNetOpenSslX509CaPathLen(leaf));
  EXPECT_EQ(1, ApiNetOpenSslX509IsSelfSigned(root));
  EXPECT_EQ(0, ApiNetOpenSslX509IsSelfSigned(leaf));

  ApiNetOpenSslCertHolder holder;
  ApiNetOpenSslCertHolderInit(&holder);
  // The holder is given root and inter along with the array, so after the Clear below the test
  // frees only leaf.
  holder.Ca = static_cast<X509**>(calloc(2, sizeof(X509*)));
  holder.Ca[0] = root;
  holder.Ca[1] = inter;
  holder.CaCount = 2;
  EXPECT_EQ(inter, ApiNetOpenSslCertHolderFindIssuer(&holder, leaf));
  EXPECT_EQ(nullptr, ApiNetOpenSslCertHolderFindIssuer(&holder, root));  // self-signed: never an issuer
  ApiNetOpenSslCertHolderClear(&holder);
  X509_free(leaf);
}

TEST_F(X509Helpers, AddressWalkersSeeEveryUriAndStopWhenAsked) {
  X509* leaf = Cert("leaf");
  std::vector<std::string> ocsp, crl;
  ApiNetOpenSslX509ForEachOcspUrl(leaf, Collect, &ocsp);
  ApiNetOpenSslX509ForEachCrlUrl(leaf, Collect, &crl);
  EXPECT_EQ((std::vector<std::string>{"http://127.0.0.1:1/a", "http://127.0.0.1:2/b"}), ocsp);
  EXPECT_EQ((std::vector<std::string>{"http://127.0.0.1:3/one.crl", "http://127.0.0.1:4/two.crl"}), crl);
  int seen = 0;
  // The callback counts the call and then returns 0, which ends the walk: two addresses are
  // present, but only one may be seen.
  ApiNetOpenSslX509ForEachCrlUrl(
      leaf, [](const char*, int, void* user) { return ++*static_cast<int*>(user), 0; }, &seen);
  EXPECT_EQ(1, seen);
  X509_free(leaf);
}

TEST_F(X509Helpers, FieldsHashesAndFingerprint) {
  X509* leaf = Cert("leaf");
  uint8_t* der = nullptr;
  size_t length = ApiNetOpenSslX509ToDer(leaf, &der);
  ASSERT_GT(length, 0u);
  // The message starts far smaller than one certificate, so the appends have to enlarge it. They
  // take the address of m because the message may move as it grows.
  KerMess* m = KerMessAlloc(64);
  ASSERT_NE(nullptr, ApiNetOpenSslX509AppendIe(leaf, &m, 1536));
  ASSERT_NE(nullptr, ApiNetOpenSslX509AppendIe(leaf, &m, 1536));
  void* cursor = nullptr;
  int count = 0;
  // The cursor starts as null and carries the position from call to call. Each certificate
  // returned belongs to the loop, which frees it; null ends the walk after the two appended
  // copies.
  while (X509* x = ApiNetOpenSslX509NextFromIe(m, &cursor, 1536)) {
    EXPECT_EQ(0, X509_cmp(x, leaf));
    X509_free(x);
    ++count;
  }
  EXPECT_EQ(2, count);
  KerMessRelease(m);
  uint8_t fingerprint[20], expected[20];
  unsigned n = 0;
  // The expected value is computed apart from the helper, as SHA-1 over the DER bytes, which gives
  // 20 bytes.
  EVP_Digest(der, length, expected, &n, EVP_sha1(), nullptr);
  ASSERT_EQ(1, ApiNetOpenSslX509Fingerprint(leaf, fingerprint));
  EXPECT_EQ(0, memcmp(expected, fingerprint, 20));
  free(der);
  X509* inter = Cert("inter");
  // The leaf's issuer name is the intermediate's subject name, so the two hashes must agree.
  EXPECT_EQ(ApiNetOpenSslX509IssuerHash(leaf), ApiNetOpenSslX509SubjectHash(inter));
  char* subject = ApiNetOpenSslX509SubjectText(leaf);
  EXPECT_STREQ("CN=leaf.test", subject);
  free(subject);
  X509_free(inter);
  X509_free(leaf);
}

// Through a cursor the DER lands inside the container the cursor entered, in a message that had no
// room for it, and what follows the container stays where a reader finds it.
TEST_F(X509Helpers, ACursorAddsTheCertificateInsideItsContainer) {
  X509* leaf = Cert("leaf");
  X509* inter = Cert("inter");
  KerMess* m = KerMessAlloc(16);
  KerMsgCursor cursor;
  KerMsgCursorInit(&cursor, &m);
  for (X509* x : {leaf, inter}) {
    KerMsgCursorOpen(&cursor, 1541);
    ASSERT_NE(nullptr, ApiNetOpenSslX509CursorAddIe(x, &cursor, 1536));
    int32_t id = x == leaf ? 1 : 2;
    // The id is added behind the certificate in the same container. Reading back 1 and 2 below
    // shows that the growth caused by the DER kept both the open container's length and the write
    // position right.
    KerMsgCursorAdd(&cursor, &id, 1532, 4);
    KerMsgCursorLeave(&cursor, 1);
  }
  int32_t tail = 77;
  KerMsgCursorAdd(&cursor, &tail, 1548, 4);
  // A null certificate is refused, and the checks that follow show that the message can still be
  // read.
  EXPECT_EQ(nullptr, ApiNetOpenSslX509CursorAddIe(nullptr, &cursor, 1536));
  int index = 0;
  for (void* c = KerMessFindIe(m, 1541); c; c = KerMessFindNextIe(m, c, 1541), ++index) {
    void* der = KerIeFindChild(c, 1536);
    ASSERT_NE(nullptr, der);
    X509* x = ApiNetOpenSslX509FromDer(der, size_t(KerIeHeader(der)->Len));
    EXPECT_EQ(0, X509_cmp(x, index == 0 ? leaf : inter));
    X509_free(x);
    auto* id = static_cast<int32_t*>(KerIeFindChild(c, 1532));
    ASSERT_NE(nullptr, id);
    EXPECT_EQ(index + 1, *id);
  }
  EXPECT_EQ(2, index);
  auto* last = static_cast<int32_t*>(KerMessFindIe(m, 1548));
  ASSERT_NE(nullptr, last);
  EXPECT_EQ(77, *last);
  KerMessRelease(m);
  X509_free(inter);
  X509_free(leaf);
}

TEST_F(X509Helpers, Pkcs12AndPemLoadIntoAHolderAndFailuresLeaveItCleared) {
  ASSERT_EQ(0, Sh("openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile inter.pem -passout pass:pw "
                  "-out leaf.p12"));
  std::string p12 = ReadFile(TempDir() + "/leaf.p12");
  ApiNetOpenSslCertHolder holder;
  ApiNetOpenSslCertHolderInit(&holder);
  ASSERT_EQ(1, ApiNetOpenSslCertHolderLoadPkcs12(&holder, p12.data(), p12.size(), "pw"));
  EXPECT_TRUE(holder.Cert && holder.Key);
  EXPECT_EQ(1, holder.CaCount);
  // The holder is still full from the load before. A wrong password must not only fail but also
  // remove the old certificate, key and chain, so that a caller cannot go on with stale contents.
  EXPECT_EQ(0, ApiNetOpenSslCertHolderLoadPkcs12(&holder, p12.data(), p12.size(), "wrong"));
  EXPECT_TRUE(!holder.Cert && !holder.Key && holder.CaCount == 0);
  std::string pem = ReadFile(TempDir() + "/leaf.pem") + ReadFile(TempDir() + "/leaf.key");
  ASSERT_EQ(1, ApiNetOpenSslCertHolderLoadPem(&holder, pem.data(), pem.size()));
  EXPECT_TRUE(holder.Cert && holder.Key);
  EXPECT_EQ(0, ApiNetOpenSslCertHolderLoadPem(&holder, "junk", 4));
  EXPECT_TRUE(!holder.Cert && !holder.Key);
  ApiNetOpenSslCertHolderClear(&holder);
}

TEST_F(X509Helpers, KeysRoundTripAndRsaLimits) {
  EVP_PKEY* rsa = ApiNetOpenSslMasterKeyDup();
  // The key has a 256-byte modulus. OAEP with SHA-1 costs two 20-byte hashes and 2 bytes, so 256 -
  // 42 = 214; PKCS#1 v1.5 costs 11, so 256 - 11 = 245; without padding all 256 bytes are usable.
  EXPECT_EQ(214, ApiNetOpenSslRsaMaxPlain(rsa, RSA_KEY_PADDING_PKCS1_OAEP));
  EXPECT_EQ(245, ApiNetOpenSslRsaMaxPlain(rsa, RSA_KEY_PADDING_PKCS1));
  EXPECT_EQ(256, ApiNetOpenSslRsaMaxPlain(rsa, RSA_KEY_PADDING_NO));
  uint8_t* der = nullptr;
  X509_CERT_KEY_TYPE type;
  size_t length = ApiNetOpenSslKeyToDer(rsa, &der, &type);
  ASSERT_EQ(X509_CERT_KEY_TYPE_RSA, type);
  EVP_PKEY* back = ApiNetOpenSslKeyFromDer(der, length, type);
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(1, EVP_PKEY_eq(rsa, back));
  free(der);
  uint8_t sealed[256], plain[256];
  size_t n = 0;
  // Encrypting with the re-read key and decrypting with the original shows that both hold the same
  // pair after the DER round trip.
  ASSERT_EQ(1, ApiNetOpenSslRsaEncrypt(back, "hello", 5, RSA_KEY_PADDING_PKCS1_OAEP, sealed));
  ASSERT_EQ(1, ApiNetOpenSslRsaDecrypt(rsa, sealed, RSA_KEY_PADDING_PKCS1_OAEP, plain, &n));
  EXPECT_EQ("hello", std::string(reinterpret_cast<char*>(plain), n));
  std::string path = TempDir() + "/written.key";
  ASSERT_EQ(1, ApiNetOpenSslKeyWriteFile(rsa, path.c_str(), 1, 1));
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EVP_PKEY* read = ApiNetOpenSslRsaReadFile(path.c_str(), 1, 1);
  EXPECT_EQ(1, EVP_PKEY_eq(rsa, read));
  EVP_PKEY_free(read);
  EVP_PKEY_free(back);

  // A second key type shows that the type returned by ApiNetOpenSslKeyToDer follows the key and
  // leads ApiNetOpenSslKeyFromDer to the right decoder.
  Sh("openssl ecparam -name prime256v1 -genkey -noout -out ec.pem");
  FILE* file = fopen((TempDir() + "/ec.pem").c_str(), "rb");
  EVP_PKEY* ec = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  fclose(file);
  length = ApiNetOpenSslKeyToDer(ec, &der, &type);
  ASSERT_EQ(X509_CERT_KEY_TYPE_EC, type);
  back = ApiNetOpenSslKeyFromDer(der, length, type);
  EXPECT_EQ(1, EVP_PKEY_eq(ec, back));
  free(der);
  EVP_PKEY_free(back);
  EVP_PKEY_free(ec);
  EVP_PKEY_free(rsa);
}

TEST_F(X509Helpers, SelfSignedLeavesOutAbsentSubjectTexts) {
  EVP_PKEY* key = ApiNetOpenSslMasterKeyDup();
  ApiNetOpenSslSelfSignedSpec spec;
  ApiNetOpenSslSelfSignedSpecDefault(&spec);
  spec.Key = key;
  spec.Cn = "only cn";
  // A null text must leave its entry out of the name altogether, not add an empty one; with only
  // Cn set the subject has exactly one entry.
  spec.O = nullptr;
  X509* x = ApiNetOpenSslSelfSignedMake(&spec);
  ASSERT_NE(nullptr, x);
  EXPECT_EQ(1, X509_NAME_entry_count(X509_get_subject_name(x)));
  EXPECT_EQ(1, ApiNetOpenSslX509IsSelfSigned(x));
  KER_T_TIME_STAMP notAfter = 0;
  ASSERT_EQ(1, ApiNetOpenSslX509NotAfter(x, &notAfter));
  EXPECT_EQ(API_NET_OPENSSL_TIME_2072, notAfter);
  X509_free(x);
  spec.Key = nullptr;
  EXPECT_EQ(nullptr, ApiNetOpenSslSelfSignedMake(&spec));
  EVP_PKEY_free(key);
}

// The default certificate has a key of its own (never the master key), kept sealed beside it with
// owner-only access, and both are reused after a restart of the module.
TEST_F(X509Helpers, DefaultCertificateHasItsOwnSealedKeyAndSurvivesARestart) {
  // The name has to be set before the first Get, which makes the certificate with it.
  ApiNetOpenSslSelfSignedSubjectSet("TARV Chorvel Pro");
  EVP_PKEY* key = nullptr;
  X509* first = ApiNetOpenSslSelfSignedGet(&key);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, key);
  EVP_PKEY* master = ApiNetOpenSslMasterKeyDup();
  // EVP_PKEY_eq has several results for keys that do not match, 0 and negative ones, so the test
  // asks for anything but 1.
  EXPECT_NE(1, EVP_PKEY_eq(master, key));
  EXPECT_EQ(1, X509_check_private_key(first, key));
  char* cn = ApiNetOpenSslX509SubjectEntry(first, X509_DIST_NAME_TYPE_COMMON_NAME);
  EXPECT_STREQ("TARV Chorvel Pro", cn);
  free(cn);
  std::string folder = TempDir() + "/sec/";
  struct stat st {};
  ASSERT_EQ(0, stat((folder + "selfsigned.pem").c_str(), &st));
  ASSERT_EQ(0, stat((folder + "selfsigned.key").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // A PEM key carries this marker in its header line; finding it would mean that the key was
  // written unsealed.
  EXPECT_EQ(std::string::npos, ReadFile(folder + "selfsigned.key").find("PRIVATE KEY"));

  // Restart: a fresh module with the same master key reads both files back.
  KerModuleDesc desc;
  ApiNetOpenSslModuleDesc(&desc);
  ApiNetOpenSslModule* old = ApiNetOpenSslModuleGet();
  // The module is torn down and set up again in the same memory. The old master key has to be put
  // back before the next Get, because the key file was sealed under it and could not be opened
  // with another.
  desc.Free(old);
  desc.Init(old, nullptr);
  ApiNetOpenSslMasterKeySet(master, 1);
  EVP_PKEY* key2 = nullptr;
  X509* second = ApiNetOpenSslSelfSignedGet(&key2);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(0, X509_cmp(first, second));
  EXPECT_EQ(1, EVP_PKEY_eq(key, key2));
  X509_free(first);
  X509_free(second);
  EVP_PKEY_free(key);
  EVP_PKEY_free(key2);
}

// Only self-signed CA certificates of the trust directory whose subject equals the name exactly.
TEST_F(X509Helpers, SystemLookupFindsOnlyRootsWithTheExactName) {
  // OpenSSL finds certificates in a directory through file names made from the subject hash, so
  // the directory is rehashed after every addition.
  ASSERT_EQ(0, Sh("mkdir -p store && cp root.pem inter.pem store/ && openssl rehash store"));
  // A root whose subject contains the asked name but has one entry more.
  Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout wider.key -out store/wider.pem -days 30 "
     "-subj '/O=Other/CN=Test root' -addext basicConstraints=critical,CA:TRUE && openssl rehash store");
  setenv(X509_get_default_cert_dir_env(), (TempDir() + "/store").c_str(), 1);
  NetWinPvdSystemLookup* lookup = ModNetWinPvdSysLookupNew();
  X509 *root = Cert("root"), *inter = Cert("inter");
  X509* found = ModNetWinPvdSysLookupFind(lookup, X509_get_subject_name(root));
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(0, X509_cmp(found, root));
  X509_free(found);
  EXPECT_EQ(nullptr, ModNetWinPvdSysLookupFind(lookup, X509_get_subject_name(inter)));  // not a root
  // This name is a true part of the wider root's subject, O=Other without the CN, so a lookup that
  // compared only some entries would wrongly find that root.
  X509_NAME* partial = X509_NAME_new();
  X509_NAME_add_entry_by_txt(partial, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Other"), -1,
                             -1, 0);
  EXPECT_EQ(nullptr, ModNetWinPvdSysLookupFind(lookup, partial));
  X509_NAME_free(partial);
  ModNetWinPvdSysLookupFree(lookup);
  X509_free(root);
  X509_free(inter);
}

// The lookup method lets a store without the root verify a chain whose root is in the trust store.
TEST_F(X509Helpers, LookupMethodSuppliesTheRootDuringVerification) {
  ASSERT_EQ(0, Sh("mkdir -p store && cp root.pem store/ && openssl rehash store"));
  X509 *inter = Cert("inter"), *leaf = Cert("leaf");
  // The round without the lookup is the control: the chain must fail there, which proves that the
  // root comes from the lookup method in the second round. The loop variable doubles as the
  // expected result.
  for (int withLookup : {0, 1}) {
    X509_STORE* store = X509_STORE_new();
    if (withLookup) {
      ASSERT_NE(nullptr, X509_STORE_add_lookup(store, ApiNetOpenSslLookupMethod()));
    }
    STACK_OF(X509)* chain = sk_X509_new_null();
    // Pushing takes no reference, and sk_X509_free frees the list but not its certificates, so
    // inter lasts for both rounds and is freed once at the end.
    sk_X509_push(chain, inter);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, chain);
    EXPECT_EQ(withLookup, X509_verify_cert(ctx))
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    sk_X509_free(chain);
    X509_STORE_free(store);
  }
  X509_free(inter);
  X509_free(leaf);
}

TEST(HostName, IsTheSystemsAndIsCutToTheBuffer) {
  char name[256], small[4];
  size_t n = ModNetWinPvdGetHostName(name, sizeof name);
  char expected[256];
  gethostname(expected, sizeof expected);
  EXPECT_STREQ(expected, name);
  EXPECT_EQ(strlen(expected), n);
  // Four bytes hold three characters and the terminator: a host called "server" gives "ser" and 3,
  // while "pc" fits and gives 2. The return value is the length written, not the length needed.
  size_t cut = ModNetWinPvdGetHostName(small, sizeof small);
  EXPECT_EQ(std::min<size_t>(strlen(expected), 3), cut);
  EXPECT_EQ(0, small[cut]);
  EXPECT_EQ(0, strncmp(expected, small, cut));
}

}  // namespace
