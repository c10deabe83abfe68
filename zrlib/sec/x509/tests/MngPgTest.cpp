// The "X509 Mng" thread and DB module on the test cluster: the master key at start, the store
// requests, the certificate and trusted-CA queries, the default certificate, user identification
// and TLS connection records.
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>

#include "zrlib/sec/x509/tests/X509Fixture.h"

namespace {

using x509test::Owned;

// Drives the manager thread and the DB module with messages from a probe thread, then compares
// both the answers and the table rows, which it reads over a separate SQL connection. Requests go
// to the manager unless a test names the database thread, which skips the manager and reaches the
// module directly. Both work in parallel with the test, so a change made by SQL or by a message
// without an answer is polled for before the next step builds on it. Sealing a store request needs
// the process master key, so those tests start the manager first.
class X509MngTest : public x509test::X509Test {
 protected:
  // The "sec" subfolder is what the fixture gives the process as its security folder, so this is
  // the file the manager itself reads and writes.
  std::string KeyFile() { return Path("sec/master.key"); }
  // Waits until a database session's last statement (and it is done) contains text.
  bool StatementDone(const std::string& text) {
    // An idle session still shows its last statement, while the session running this poll is
    // active and so cannot match its own query text. The text goes into a LIKE pattern: an
    // underscore matches any character and a quote would end the literal.
    return Eventually([&] {
      return Value("select count(*) from pg_stat_activity where state='idle' and query like '%" + text + "%'") != "0";
    });
  }
  // The condition should select one row. A NULL column reads as an empty string, which the tests
  // use to check that a value is absent.
  std::string CertRow(const std::string& column, const std::string& where) {
    return Value("select " + column + " from x509_certs where " + where);
  }
  // Brings the tool's output into the form in which the server prints a bytea: what follows the
  // equals sign, without colons and line end, in lower case. "AA:0B" becomes "\xaa0b".
  std::string Fingerprint(const std::string& pem) {
    std::string out = Sh("openssl x509 -in " + pem + " -noout -fingerprint -sha1");
    out = out.substr(out.find('=') + 1);
    std::string hex;
    for (char c : out)
      if (isxdigit(static_cast<unsigned char>(c))) hex += char(tolower(c));
    return "\\x" + hex;
  }
};

// The key id tells the outcomes apart: 2 when the key file and the stored public key agree, 1 when
// they do not.
TEST_F(X509MngTest, FirstStartWritesTheKeyLaterStartsCheckItAndAnotherKeyIsInvalid) {
  Start();
  struct stat st {};
  ASSERT_EQ(0, stat(KeyFile().c_str(), &st));
  // The file holds a private key, so nobody but its owner may read or write it.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(2, ApiNetOpenSslMasterKeyId());
  EXPECT_EQ("1", Value("select count(*) from x509_master_public_key"));
  EXPECT_EQ("0", Value("select State from x509_master_key_state"));
  // The stored public key is the file's.
  std::string pub = Sh("openssl pkey -in sec/master.key -pubout -outform DER | od -An -tx1 | tr -d ' \\n'");
  EXPECT_EQ("\\x" + pub, Value("select K.Data from x509_public_keys K join x509_master_public_key M on M.KeyId=K.Id"));

  Restart();
  EXPECT_EQ(2, ApiNetOpenSslMasterKeyId());
  // The captured log is cleared in SetUp and not by a restart, so this searches the reports of
  // both starts.
  EXPECT_NE(std::string::npos, x509test::LogText().find("read from")) << x509test::LogText();

  // The kernel has to be down while the file is replaced, as the check against the stored public
  // key is made at start-up.
  Stop();
  Sh("openssl genrsa -out sec/master.key 2048");
  Start();
  EXPECT_EQ(1, ApiNetOpenSslMasterKeyId());
  EXPECT_NE(std::string::npos, x509test::LogText().find("Invalid master RSA key\n"));
  EXPECT_EQ("1", Value("select State from x509_master_key_state"));
  // The foreign key is refused without being recorded: the table still holds just the first key.
  EXPECT_EQ("1", Value("select count(*) from x509_public_keys"));
}

// The manager is left out and the probe plays its part, so the test alone decides when a check is
// sent. The lock is held by a made-up node 900.
TEST_F(X509MngTest, ACheckThatMeetsAnotherNodesLockIsAnsweredTryAgainWhenTheLockGoes) {
  Start(false);
  ASSERT_TRUE(Exec("insert into db_itf_active_instances (Id,LastActivity) values (900,localtimestamp)"));
  ASSERT_TRUE(Exec("insert into x509_master_public_key_lock (Id,NodeId) values (1,900)"));
  EVP_PKEY* key = ApiNetOpenSslRsaGenerate(2048);
  uint8_t* der = nullptr;
  size_t length = ApiNetOpenSslKeyEncode(key, 0, &der);
  KerMess* check = New(X509_MNG_MESS_DB_MASTER_KEY_CHECK, uint32_t(length + 32));
  KerMessAddIe(&check, der, X509_IE_MASTER_KEY, uint32_t(length));
  // The same check is needed twice, so the copy is taken before the first one is sent.
  KerMess* again = KerMessCopy(check);
  Send(check, itf_);
  // The node may go only after the module has looked at the lock. Deleted earlier, it would take
  // the lock with it, and the first check would succeed instead of being told to try again.
  ASSERT_TRUE(StatementDone("from X509_MASTER_PUBLIC_KEY_LOCK where Id=1"));
  // The lock row is not deleted directly: it goes with the node that holds it, as it would after a
  // node's end.
  ASSERT_TRUE(Exec("delete from db_itf_active_instances where Id=900"));
  Owned first(probe_.Next(X509_MNG_MESS_DB_MASTER_KEY_RESULT));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(X509_E_MASTER_KEY_RESULT_TRY_AGAIN, first.Int(X509_IE_MASTER_KEY_RESULT));
  // Nothing holds the lock now, so the repeated check goes through and records the public key.
  Send(again, itf_);
  Owned second(probe_.Next(X509_MNG_MESS_DB_MASTER_KEY_RESULT));
  EXPECT_EQ(X509_E_MASTER_KEY_RESULT_OK, second.Int(X509_IE_MASTER_KEY_RESULT));
  EXPECT_EQ("1", Value("select count(*) from x509_master_public_key"));
  free(der);
  EVP_PKEY_free(key);
}

TEST_F(X509MngTest, StoreRequestsImportChainsOnceWithSealedKeys) {
  MakeChain();
  Start();
  Owned first(Store("leaf.p12", "pw", X509_E_STORE_REQ_TYPE_CERT, X509_E_STORE_REQ_FORMAT_PKCS12));
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(X509_E_STORE_RESULT_OK, first.Int(X509_IE_STORE_RESULT));
  // The parameters were sent as {"I":1} and return with a space after the colon, so the comparison
  // is with the returned spelling.
  EXPECT_EQ("{\"I\": 1}", first.Str(X509_IE_STORE_REQ_PARS));
  std::string leafId = CertRow("Id", "Descr='leaf.test'"), interId = CertRow("Id", "Descr='Test Inter'"),
              rootId = CertRow("Id", "Descr='Test Root'");
  // The issuers are listed from the nearest upwards, the intermediate before the root.
  EXPECT_EQ("{\"CertId\":" + leafId + ",\"Issuers\":[" + interId + "," + rootId + "]}",
            first.Str(X509_IE_STORE_RESULT_PARS));
  // Flags: leaf 0, path-length-0 intermediate CA|CA_USER, root CA|CA_ROOT; issuer links up to the root.
  EXPECT_EQ("0", CertRow("Flags", "Id=" + leafId));
  // CA counts 1, CA_ROOT 2 and CA_USER 4, so the intermediate has 1 + 4 = 5 and the root below 1 +
  // 2 = 3.
  EXPECT_EQ("5", CertRow("Flags", "Id=" + interId));
  EXPECT_EQ("3", CertRow("Flags", "Id=" + rootId));
  EXPECT_EQ(interId, CertRow("IssuerId", "Id=" + leafId));
  EXPECT_EQ(rootId, CertRow("IssuerId", "Id=" + interId));
  EXPECT_EQ(Fingerprint("leaf.pem"), CertRow("Fingerprint", "Id=" + leafId));
  // The private key is stored sealed: its clear DER appears nowhere in the row.
  std::string clear = Sh("openssl pkey -in leaf.key -outform DER | od -An -tx1 | tr -d ' \\n'");
  std::string stored = CertRow("PrivateKey", "Id=" + leafId);
  // Guards the search that follows, which an empty column would pass as well. The text has two
  // digits for each byte, so 600 characters stand for about 300 bytes.
  ASSERT_GT(stored.size(), 600u);
  // 64 hex digits are the first 32 bytes of the clear key.
  EXPECT_EQ(std::string::npos, stored.find(clear.substr(0, 64)));
  // The file carries a private key for the leaf alone, so the root's column stays empty.
  EXPECT_EQ("", CertRow("PrivateKey", "Id=" + rootId));

  Owned again(Store("leaf.p12", "pw", X509_E_STORE_REQ_TYPE_CERT, X509_E_STORE_REQ_FORMAT_PKCS12));
  EXPECT_EQ(X509_E_STORE_RESULT_DUPLICIT_CERT, again.Int(X509_IE_STORE_RESULT));
  // A duplicate is still answered with the Id of the row already there, so the sender can use the
  // certificate as after a first import.
  EXPECT_NE(std::string::npos, again.Str(X509_IE_STORE_RESULT_PARS).find("\"CertId\":" + leafId + ","));
  EXPECT_EQ("3", Value("select count(*) from x509_certs"));

  // Each case is a store request with the result it must give. The order matters: the last one
  // also changes the root's row, which is checked after the loop.
  struct Case {
    const char* Name;
    const char* File;
    const char* Password;
    int32_t Type, Format, Result;
  } cases[] = {
      {"a CRL", "root.pem", nullptr, X509_E_STORE_REQ_TYPE_CRL, X509_E_STORE_REQ_FORMAT_PEM,
       X509_E_STORE_RESULT_UNKNOWN_TYPE},
      {"an unknown format", "root.pem", nullptr, X509_E_STORE_REQ_TYPE_CERT, 7, X509_E_STORE_RESULT_UNKNOWN_FORMAT},
      {"a wrong password", "leaf.p12", "no", X509_E_STORE_REQ_TYPE_CERT, X509_E_STORE_REQ_FORMAT_PKCS12,
       X509_E_STORE_RESULT_CORRUPTED},
      {"a trusted root again", "root.pem", nullptr, X509_E_STORE_REQ_TYPE_TRUSTED_CA, X509_E_STORE_REQ_FORMAT_PEM,
       X509_E_STORE_RESULT_DUPLICIT_CERT},
  };
  for (const Case& c : cases) {
    Owned r(Store(c.File, c.Password, c.Type, c.Format));
    EXPECT_EQ(c.Result, r.Int(X509_IE_STORE_RESULT)) << c.Name;
  }
  // The root first came in as part of a plain certificate import. Importing it again as a trusted
  // CA reports a duplicate, yet marks the existing row as trusted.
  EXPECT_EQ("t", CertRow("TrustedCa", "Id=" + rootId));

  // The other two flag values: an intermediate that may issue CAs (CA), a root limited to
  // end-entity certificates (CA | CA_ROOT | CA_USER).
  Sh("printf 'basicConstraints=critical,CA:TRUE,pathlen:1\\n' > mid.ext && "
     "openssl req -newkey rsa:2048 -nodes -keyout mid.key -out mid.csr -subj '/CN=Test Mid' && "
     "openssl x509 -req -in mid.csr -CA root.pem -CAkey root.key -CAcreateserial -out mid.pem -days 5 -extfile mid.ext && "
     "openssl req -x509 -newkey rsa:2048 -nodes -keyout flat.key -out flat.pem -days 5 -subj '/CN=Test Flat' "
     "-addext basicConstraints=critical,CA:TRUE,pathlen:0");
  for (const char* file : {"mid.pem", "flat.pem"}) {
    Owned r(Store(file, nullptr, X509_E_STORE_REQ_TYPE_TRUSTED_CA, X509_E_STORE_REQ_FORMAT_PEM));
    EXPECT_EQ(X509_E_STORE_RESULT_OK, r.Int(X509_IE_STORE_RESULT)) << file;
  }
  // The path length makes the difference: 1 leaves room for a further CA, so CA_USER is absent and
  // the value is 1. The root with path length 0 has all three bits, 1 + 2 + 4 = 7.
  EXPECT_EQ("1", CertRow("Flags", "Descr='Test Mid'"));
  EXPECT_EQ("7", CertRow("Flags", "Descr='Test Flat'"));
  // The file held this certificate alone, so the link was made to a root that was already in the
  // table.
  EXPECT_EQ(rootId, CertRow("IssuerId", "Descr='Test Mid'"));
}

// Covers two cases in which data must outlast its handling: a result nobody waits for and a
// certificate that cannot be read.
TEST_F(X509MngTest, AnUnansweredRequestLeavesItsResultAndAnUndecodableRowIsKept) {
  MakeChain();
  Start();
  // A request written without an owner (as another tool would) is answered into the result table.
  KerMess* m = StoreRequest("root.pem", nullptr, X509_E_STORE_REQ_TYPE_TRUSTED_CA, X509_E_STORE_REQ_FORMAT_PEM);
  Send(m, itf_);
  // The root has to be stored before its row can be damaged below.
  Owned stored(probe_.Next(X509_MNG_MESS_DB_STORE_CONF));
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(Exec("insert into x509_store_req (Type,Format,Owner) values (2,1,0)"));
  ASSERT_TRUE(Eventually([&] { return Value("select count(*) from x509_store_req_result") == "1"; }));
  EXPECT_EQ("2", Value("select Result from x509_store_req_result"));
  // The result has an end of validity, which must still lie more than 590 seconds ahead when it is
  // read.
  EXPECT_EQ("1", Value("select count(*) from x509_store_req_result where ValidTo > localtimestamp + interval '590 s'"));
  // An answered request leaves its own table, even though its result stays.
  EXPECT_EQ("0", Value("select count(*) from x509_store_req"));

  // Damaged data is reported and skipped, never deleted.
  std::string root = CertRow("Id", "Descr='Test Root'");
  ASSERT_TRUE(Exec("update x509_certs set Data='\\x3000' where Id=" + root));
  KerMess* get = New(X509_MNG_MESS_GET_TRUSTED_CA_LIST_REQ);
  // No list is created in this test: -2 asks for all trusted CAs instead of the members of one
  // list.
  int32_t all = -2;
  KerMessAddIe(&get, &all, X509_IE_TRUSTED_CA_LIST_ID, 4);
  Send(get);
  Owned list(probe_.Next(X509_MNG_MESS_GET_TRUSTED_CA_LIST_CONF));
  ASSERT_TRUE(list.ok());
  // The unreadable row costs only its own entry. The answer still arrives, here with no
  // certificate in it.
  EXPECT_EQ(0u, list.Count(X509_IE_TRUSTED_CA_CERT));
  EXPECT_EQ("1", Value("select count(*) from x509_certs where Id=" + root));
}

TEST_F(X509MngTest, CertificatesComeWithTheirChainAndTrustedListsEndAtCrossCertificates) {
  MakeChain();
  Start();
  Owned stored(Store("leaf.p12", "pw", X509_E_STORE_REQ_TYPE_TRUSTED_CA, X509_E_STORE_REQ_FORMAT_PKCS12));
  ASSERT_EQ(X509_E_STORE_RESULT_OK, stored.Int(X509_IE_STORE_RESULT));
  int32_t leaf = atoi(CertRow("Id", "Descr='leaf.test'").c_str());
  std::string inter = CertRow("Id", "Descr='Test Inter'"), root = CertRow("Id", "Descr='Test Root'");

  KerMess* get = New(X509_MNG_MESS_GET_CERT_REQ);
  KerMessAddIe(&get, &leaf, X509_IE_CERT_ID, 4);
  Send(get);
  Owned conf(probe_.Next(X509_MNG_MESS_GET_CERT_CONF));
  ASSERT_TRUE(conf.ok());
  EXPECT_EQ(leaf, conf.Int(X509_IE_CERT_ID));
  // The leaf itself is not among the issuers: the two are the intermediate and the root.
  EXPECT_EQ(2u, conf.Count(X509_IE_CERT_ISSUER));
  uint8_t* der = nullptr;
  size_t length = 0;
  // The key travels sealed in the message. Unsealing gives a buffer of clear DER that the caller
  // frees, as is done below.
  ASSERT_TRUE(ApiNetOpenSslUnsealIe(conf.M, X509_IE_CERT_PRIVATE_KEY, &der, &length));
  EVP_PKEY* key = ApiNetOpenSslKeyFromDer(der, length, X509_CERT_KEY_TYPE(conf.Int(X509_IE_CERT_PRIVATE_KEY_TYPE)));
  X509* cert = ApiNetOpenSslX509FromIe(conf.M, X509_IE_CERT);
  // Certificate and key come from separate elements of the answer, so this shows that they belong
  // together.
  EXPECT_EQ(1, X509_check_private_key(cert, key));
  X509_free(cert);
  EVP_PKEY_free(key);
  free(der);

  // A cross-certified pair (root issued by inter as well) still lists each CA once.
  ASSERT_TRUE(Exec("update x509_certs set IssuerId=" + inter + " where Id=" + root));
  KerMess* list = New(X509_MNG_MESS_GET_TRUSTED_CA_LIST_REQ);
  int32_t all = -2;
  KerMessAddIe(&list, &all, X509_IE_TRUSTED_CA_LIST_ID, 4);
  Send(list);
  Owned cas(probe_.Next(X509_MNG_MESS_GET_TRUSTED_CA_LIST_CONF));
  ASSERT_TRUE(cas.ok());
  // The intermediate and the root now name each other as issuer. Each appears once, and the leaf
  // is left out although its file was imported as trusted.
  EXPECT_EQ(2u, cas.Count(X509_IE_TRUSTED_CA_CERT));
  // So does a chain walk of GET_CERT.
  KerMess* again = New(X509_MNG_MESS_GET_CERT_REQ);
  KerMessAddIe(&again, &leaf, X509_IE_CERT_ID, 4);
  Send(again);
  Owned looped(probe_.Next(X509_MNG_MESS_GET_CERT_CONF));
  // From the leaf the links run to the intermediate, the root and back to the intermediate. A walk
  // that ended only at a missing issuer would never finish.
  EXPECT_EQ(2u, looped.Count(X509_IE_CERT_ISSUER));
}

TEST_F(X509MngTest, TheDefaultCertificateComesWithItsOwnSealedKeyNeverTheMasterKey) {
  Start();
  KerMess* get = New(X509_MNG_MESS_GET_CERT_REQ);
  // -1 stands for the default certificate, which the manager has without an import. The answer
  // carries the same -1.
  int32_t id = -1;
  KerMessAddIe(&get, &id, X509_IE_CERT_ID, 4);
  Send(get);
  Owned conf(probe_.Next(X509_MNG_MESS_GET_CERT_CONF));
  ASSERT_TRUE(conf.ok());
  EXPECT_EQ(-1, conf.Int(X509_IE_CERT_ID));
  EXPECT_EQ(1u, conf.Count(X509_IE_CERT_ISSUER));
  uint8_t* der = nullptr;
  size_t length = 0;
  ASSERT_TRUE(ApiNetOpenSslUnsealIe(conf.M, X509_IE_CERT_PRIVATE_KEY, &der, &length));
  EVP_PKEY* key = ApiNetOpenSslKeyFromDer(der, length, X509_CERT_KEY_TYPE_RSA);
  EVP_PKEY* master = ApiNetOpenSslMasterKeyDup();
  X509* cert = ApiNetOpenSslX509FromIe(conf.M, X509_IE_CERT);
  EXPECT_EQ(1, X509_check_private_key(cert, key));
  // EVP_PKEY_eq returns 1 for equal keys, while 0 and the negative values mean different or not
  // comparable, so the test is for anything but 1.
  EXPECT_NE(1, EVP_PKEY_eq(key, master));
  X509_free(cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(master);
  free(der);
}

TEST_F(X509MngTest, UsersAreIdentifiedByTheSubjectAttributesOfTheirPolicy) {
  MakeChain();
  Start();
  // Makes a user with one distinguished name and a row for each attribute, and returns the user's
  // Id. In the tests' data type 0 is the common name, 3 the organisation and 4 the unit.
  auto user = [&](const std::string& login, std::vector<std::pair<int, std::string>> items) {
    std::string id = Value("insert into sec_users (Login,Owner_Type,Owner_Id) values ('" + login + "',0,0) returning Id");
    std::string name = Value("insert into x509_identify_user_dist_names (UserId) values (" + id + ") returning Id");
    for (auto& [type, value] : items)
      Exec("insert into x509_identify_user_dist_names_items (NameId,Type,Value) values (" + name + "," +
           std::to_string(type) + ",'" + value + "')");
    return atoi(id.c_str());
  };
  int32_t cnOnly = user("cn", {{0, "leaf.test"}});
  int32_t all = user("all", {{0, "leaf.test"}, {4, "Unit"}, {3, "Org"}});
  // Differs from the user before it in the common name alone. It shows that one wrong attribute of
  // a policy is enough to rule a user out.
  user("wrongOrg", {{0, "other.test"}, {4, "Unit"}, {3, "Org"}});
  std::string policy = Value("insert into x509_identify_user_policy (Descr) values ('o') returning Id");
  Exec("insert into x509_identify_user_policy_items (PolicyId,Type) values (" + policy + ",3)");
  // Sends the leaf certificate with the policies in the given order and returns the user found, or
  // -1. The first number of a policy is 0 for a built-in one and 1 for a custom one, whose Id
  // follows.
  auto identify = [&](std::vector<CDRI3_S_NET_TLS_FLT_IDENTIFY_POLICY> policies) {
    KerMess* m = New(X509_MNG_MESS_IDENTIFY_USER_REQ, 4096);
    X509* cert = ApiNetOpenSslX509ReadPemFile(Path("leaf.pem").c_str());
    ApiNetOpenSslX509AppendIe(cert, &m, X509_IE_CERT);
    X509_free(cert);
    for (auto& p : policies) KerMessAddIe(&m, &p, CDRI3_IE_NET_TLS_FLT_CFG_IDENTIFY_POLICY, sizeof p);
    Send(m);
    Owned conf(probe_.Next(X509_MNG_MESS_IDENTIFY_USER_CONF));
    return conf.Int(X509_IE_CLIENT_USER_ID);
  };
  EXPECT_EQ(all, identify({{0, 1}}));
  EXPECT_EQ(-1, identify({{0, 2}}));  // no user has locality and country
  // The common name alone fits two users, and either is accepted.
  int32_t byCn = identify({{0, 0}});
  EXPECT_TRUE(byCn == cnOnly || byCn == all);
  // The first policy finds nobody, so the search goes on to the second.
  EXPECT_EQ(all, identify({{0, 2}, {1, atoi(policy.c_str())}}));  // the custom policy: O=Org
  // An edited custom policy counts at the next identification.
  Exec("update x509_identify_user_policy_items set Type=2 where PolicyId=" + policy);
  // No user has an attribute of type 2, so the edited policy must find nobody. The edit arrives
  // with a delay, so each round sends a new request until it has taken effect.
  EXPECT_TRUE(Eventually([&] { return identify({{1, atoi(policy.c_str())}}) == -1; }));
}

TEST_F(X509MngTest, ConnectionRecordsKeepTheKeysAndDeletingTheOwnerClosesTheConnection) {
  Start();
  // The module makes the settings row when the master key is settled (it may still be on its way).
  ASSERT_TRUE(Eventually([&] { return Value("select count(*) from x509_ssl_con_mng") == "1"; }));
  // An update before the row exists would succeed without changing anything, and the wait below
  // would run out.
  ASSERT_TRUE(Exec("update x509_ssl_con_mng set ConStoreEnable=true, ConExpirySec=60 where Id=0"));
  ASSERT_TRUE(Eventually([] { return ApiNetOpenSslSessionKeyLogOn() != 0; }));
  // The first byte tells the connections of this test apart, since records are found by their
  // client random. The bytes not named are zero.
  auto established = [&](uint8_t first) {
    KerMess* m = New(X509_MNG_MESS_SSL_CON_ESTABLISHED, 1024);
    uint8_t client[32] = {first, 0xAB}, server[32] = {1};
    KerMessAddIe(&m, client, X509_IE_SSL_CON_CLIENT_RANDOM, 32);
    KerMessAddIe(&m, server, X509_IE_SSL_CON_SERVER_RANDOM, 32);
    KerMessAddStr(&m, X509_IE_SSL_CON_HANDSHAKE_KEY, "CLIENT_TRAFFIC_SECRET_0 aa bb");
    KerMessAddStr(&m, X509_IE_SSL_CON_HANDSHAKE_KEY, "SERVER_TRAFFIC_SECRET_0 aa cc");
    Send(m);
  };
  established(0x10);
  ASSERT_TRUE(Eventually([&] { return Value("select count(*) from x509_ssl_con_owner") == "1"; }));
  // The two key lines are kept in the order sent, each ended by a line feed.
  EXPECT_EQ("CLIENT_TRAFFIC_SECRET_0 aa bb\nSERVER_TRAFFIC_SECRET_0 aa cc\n",
            Value("select convert_from(Keys,'UTF8') from x509_ssl_con_info"));
  // The client random is stored as hex text, so its first bytes 0x10 and 0xAB read "10ab".
  EXPECT_EQ("10ab", Value("select left(Client_Random,4) from x509_ssl_con_info"));
  // The owner is the thread that reported the connection, and the close request below goes to that
  // handle.
  EXPECT_EQ(std::to_string(probe_.Handle), Value("select ConId from x509_ssl_con_owner"));
  ASSERT_TRUE(Exec("delete from x509_ssl_con_owner"));
  Owned close(probe_.Next(X509_MNG_MESS_SSL_CON_CLOSE_REQ));
  EXPECT_TRUE(close.ok());

  // A connection that ended at once may have its close handled before its record is written
  // (parallel workers): the record is closed as soon as it is there and keeps no owner row.
  KerMess* early = New(X509_MNG_MESS_SSL_CON_CLOSED);
  uint8_t earlyClient[32] = {0x30, 0xAB};
  KerMessAddIe(&early, earlyClient, X509_IE_SSL_CON_CLIENT_RANDOM, 32);
  Send(early, itf_);
  // The lookup for the close must have run and found nothing before the connection is reported.
  // Otherwise this would be the ordinary order, a record first and its close later.
  ASSERT_TRUE(StatementDone("from X509_SSL_CON_INFO where Client_Random = $1"));
  established(0x30);
  EXPECT_TRUE(Eventually([&] {
    return Value("select count(*) from x509_ssl_con_info where left(Client_Random,4)='30ab' and Close_TS > Establish_TS") ==
               "1" &&
           Value("select count(*) from x509_ssl_con_owner") == "0";
  }));
  // Proving that nothing comes costs the whole waiting time, so it is 300 ms instead of the
  // default 20 seconds.
  EXPECT_EQ(nullptr, probe_.Next(X509_MNG_MESS_SSL_CON_CLOSE_REQ, 300));

  // A connection that ends closes its record without being asked to close.
  established(0x20);
  ASSERT_TRUE(Eventually([&] { return Value("select count(*) from x509_ssl_con_owner") == "1"; }));
  KerMess* closed = New(X509_MNG_MESS_SSL_CON_CLOSED);
  uint8_t client[32] = {0x20, 0xAB};
  KerMessAddIe(&closed, client, X509_IE_SSL_CON_CLIENT_RANDOM, 32);
  Send(closed);
  // Here the owner row goes because the connection ended, so its removal must not come back as a
  // close request.
  ASSERT_TRUE(Eventually([&] { return Value("select count(*) from x509_ssl_con_owner") == "0"; }));
  EXPECT_EQ(nullptr, probe_.Next(X509_MNG_MESS_SSL_CON_CLOSE_REQ, 300));

  // Recording switched off removes every record and the session keys are no longer asked for.
  ASSERT_TRUE(Exec("update x509_ssl_con_mng set ConExpirySec=0 where Id=0"));
  // Storing is still enabled in the row: an expiry of 0 seconds is enough to switch recording off.
  ASSERT_TRUE(Eventually([&] { return Value("select count(*) from x509_ssl_con_info") == "0"; }));
  EXPECT_TRUE(Eventually([] { return ApiNetOpenSslSessionKeyLogOn() == 0; }));
}

TEST_F(X509MngTest, WithoutADatabaseTheLocalResponderAnswersEmptyOnceTheResourceManagerIsThere) {
  // This start leaves out both the resource manager and the manager thread, so the test can create
  // them in the reverse of the usual order.
  Start(false);
  X509MngInit init{1, 0};
  mng_ = X509MngCreate(&init);
  // Its start-up waits for the resource manager: it answers for the default certificate, but no
  // key is settled and it is not ready.
  KerMess* ask = New(X509_MNG_MESS_GET_CERT_REQ);
  int32_t byDefault = -1;
  KerMessAddIe(&ask, &byDefault, X509_IE_CERT_ID, 4);
  Send(ask);
  Owned answered(probe_.Next(X509_MNG_MESS_GET_CERT_CONF));
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(0, KerThreadIsReady(mng_));
  // Checked before the resource manager starts, because the key is made soon after that.
  EXPECT_FALSE(std::filesystem::exists(Path("sec/master.key")));
  StartRm();
  ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(mng_) != 0; })) << x509test::LogText();
  EXPECT_EQ(2, ApiNetOpenSslMasterKeyId());  // a key was made and kept in the key file
  KerMess* list = New(X509_MNG_MESS_GET_TRUSTED_CA_LIST_REQ);
  int32_t all = -2;
  KerMessAddIe(&list, &all, X509_IE_TRUSTED_CA_LIST_ID, 4);
  Send(list);
  Owned cas(probe_.Next(X509_MNG_MESS_GET_TRUSTED_CA_LIST_CONF));
  ASSERT_TRUE(cas.ok());
  EXPECT_EQ(-2, cas.Int(X509_IE_TRUSTED_CA_LIST_ID));
  EXPECT_EQ(0u, cas.Count(X509_IE_TRUSTED_CA_CERT));
  // The request has neither a certificate nor a policy, and must still be answered, with no user.
  KerMess* identify = New(X509_MNG_MESS_IDENTIFY_USER_REQ);
  Send(identify);
  Owned user(probe_.Next(X509_MNG_MESS_IDENTIFY_USER_CONF));
  EXPECT_EQ(-1, user.Int(X509_IE_CLIENT_USER_ID));
  // A CRL check for a CA nobody loads is unavailable.
  KerMess* check = New(X509_MNG_MESS_CRL_CHECK_REQ);
  int32_t ca = 77;
  KerMessAddIe(&check, &ca, X509_IE_CERT_ID, 4);
  KerMessAddStr(&check, X509_IE_CRL_DIST_POINT, "http://127.0.0.1:9/x.crl");
  Send(check);
  Owned unavailable(probe_.Next(X509_MNG_MESS_CRL_CHECK_CONF));
  EXPECT_EQ(X509_E_CHECK_RESULT_CRL_UNAVAILABLE, unavailable.Int(X509_IE_CHECK_RESULT));
  // The answer names the CA that was asked about but no distribution point.
  EXPECT_EQ(0u, unavailable.Count(X509_IE_CRL_DIST_POINT));
  EXPECT_EQ(77, unavailable.Int(X509_IE_CERT_ID));
}

}  // namespace
