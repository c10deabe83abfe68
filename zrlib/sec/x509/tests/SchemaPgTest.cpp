// The X509 tables on the test cluster: made by the start-up's schema pass, with the rules their
// triggers keep (one master key row, owners that cannot move, CRL bodies counted by the points that
// name them, notifications of trusted CAs).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/sec/x509/tests/X509Fixture.h"

// Checks the rules that the X509 tables keep by themselves, using plain SQL and no manager thread.
// The table list given here adds the tables of the security interface and of the store to the
// catalogue, and the kernel's start-up creates them in the test's database. Each test then opens
// its own connection, builds rows with the small insert helpers and passes their Ids on as text. A
// rule is shown either by the message of a refused statement or by what a permitted one leaves in
// related tables.
void DbItfTestExtraRegistrations(DbItf* itf) { DbItfCatalog(itf)->Tables = DbItfTablesWith(x509test::Tables()); }

namespace {

class X509SchemaTest : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;
  // The connection is opened after the kernel is up, because the start-up makes the tables the
  // statements need.
  void Start() {
    ASSERT_TRUE(StartKernel());
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
  }
  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  bool Exec(const std::string& sql) { return db_->Exec(sql.c_str()); }
  // Returns an empty string when the statement succeeds, otherwise the server's main message
  // without severity or position, or "?" if there is none. With several statements in one text the
  // first failure ends the run.
  std::string Error(const std::string& sql) {
    PGresult* r = PQexec(db_->Pg, sql.c_str());
    std::string e;
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
      // The message belongs to the result, so it is copied before PQclear frees it.
      e = m ? m : "?";
    }
    PQclear(r);
    return e;
  }
  // The fingerprint must be new within the test, since the table refuses a second row with the
  // same one.
  std::string Cert(const std::string& fingerprintHex) {
    return Value("insert into x509_certs (Fingerprint,ValidFrom,ValidTo) values ('\\x" + fingerprintHex +
                 "',now(),now()) returning Id");
  }
  std::string Point(const std::string& cert, const std::string& url, const std::string& md5) {
    return Value("insert into x509_crl_dist_point (CertId,Url,CrlMd5,ValidTo) values (" + cert + ",'" + url +
                 "','\\x" + md5 + "',now()) returning Id");
  }
};

// 32 hex digits give the 16 bytes of an MD5 value. The tests need only two different ones: the
// database does not compare them with the stored body.
const std::string kMd5A = "00112233445566778899aabbccddeeff";
const std::string kMd5B = "ffeeddccbbaa99887766554433221100";

TEST_F(X509SchemaTest, RowRulesAreKeptByTheDatabase) {
  Start();
  // Both inserts travel in one call and so form one transaction: when Id 2 is refused, the key 'k'
  // is undone too.
  EXPECT_EQ("Invalid primary key", Error("insert into x509_public_keys (Name) values ('k'); "
                                         "insert into x509_master_public_key (Id,KeyId) values (2,1)"));
  std::string key = Value("insert into x509_public_keys (Name) values ('master key') returning Id");
  ASSERT_TRUE(Exec("insert into x509_master_public_key (Id,KeyId) values (1," + key + ")"));
  ASSERT_TRUE(Exec("delete from x509_master_public_key"));
  // The key was named by the master row and goes when that row is deleted.
  EXPECT_EQ("0", Value("select count(*) from x509_public_keys where Id=" + key));

  std::string a = Cert("aa"), b = Cert("bb");
  // Only the refusal is checked here, as the server words this message itself. The exact texts
  // compared in this test come from the tables' triggers.
  EXPECT_FALSE(Error("insert into x509_certs (Fingerprint,ValidFrom,ValidTo) values ('\\xaa',now(),now())").empty());
  std::string list = Value("insert into x509_trusted_ca_lists (Descr) values ('l') returning Id");
  std::string list2 = Value("insert into x509_trusted_ca_lists (Descr) values ('m') returning Id");
  std::string entry = Value("insert into x509_trusted_ca_lists_certs (List,CertId) values (" + list + "," + a +
                            ") returning Id");
  EXPECT_EQ("Cannot modify List column",
            Error("update x509_trusted_ca_lists_certs set List=" + list2 + " where Id=" + entry));
  // An entry may change its certificate but not its list. It now names b, which the deletion below
  // depends on.
  EXPECT_TRUE(Exec("update x509_trusted_ca_lists_certs set CertId=" + b + " where Id=" + entry));
  std::string client = Value("insert into sec_user_clients (Name) values ('c') returning Id");
  std::string client2 = Value("insert into sec_user_clients (Name) values ('d') returning Id");
  std::string cc = Value("insert into x509_client_certs (UserId,CertId) values (" + client + "," + a + ") returning Id");
  EXPECT_EQ("Cannot modify UserId column", Error("update x509_client_certs set UserId=" + client2 + " where Id=" + cc));
  // A certificate's issuer link goes when the issuer goes; its list entries go with it.
  ASSERT_TRUE(Exec("update x509_certs set IssuerId=" + b + " where Id=" + a));
  ASSERT_TRUE(Exec("delete from x509_certs where Id=" + b));
  // Deleting b sets the link in a to NULL, read as an empty string, and leaves a itself in place.
  EXPECT_EQ("", Value("select IssuerId from x509_certs where Id=" + a));
  EXPECT_EQ("0", Value("select count(*) from x509_trusted_ca_lists_certs"));
}

TEST_F(X509SchemaTest, CrlBodiesAreCountedByThePointsThatNameThem) {
  Start();
  std::string ca = Cert("01"), other = Cert("02");
  std::string p1 = Point(ca, "http://a/crl", kMd5A);
  Point(other, "http://b/crl", kMd5A);
  // A body stored after its points starts with their number.
  ASSERT_TRUE(Exec("insert into x509_crl_data (Md5,Data) values ('\\x" + kMd5A + "','\\x3082') on conflict do nothing"));
  // Both points named this MD5 before the body existed, so the count starts at 2 and not at 0.
  EXPECT_EQ("2", Value("select RefCount from x509_crl_data"));
  Point(ca, "http://c/crl", kMd5A);
  EXPECT_EQ("3", Value("select RefCount from x509_crl_data"));
  // The points refer to a body by its MD5, so a changed value would part them from it.
  EXPECT_EQ("Cannot modify column MD5", Error("update x509_crl_data set Md5='\\x" + kMd5B + "'"));
  // A point that moves to another CRL gives its reference back; the last one removes the body.
  ASSERT_TRUE(Exec("update x509_crl_dist_point set CrlMd5='\\x" + kMd5B + "' where Id=" + p1));
  // One of three points has moved away, 3 - 1 = 2. No body is stored for the second MD5, so the
  // table still has one row and the query needs no condition.
  EXPECT_EQ("2", Value("select RefCount from x509_crl_data"));
  ASSERT_TRUE(Exec("delete from x509_certs where Id=" + other));
  // The certificate takes its point with it, and that deletion gives back a reference as well: 2 -
  // 1 = 1.
  EXPECT_EQ("1", Value("select RefCount from x509_crl_data"));
  ASSERT_TRUE(Exec("delete from x509_crl_dist_point where CrlMd5='\\x" + kMd5A + "'"));
  EXPECT_EQ("0", Value("select count(*) from x509_crl_data"));
}

TEST_F(X509SchemaTest, ADeletedPolicyLeavesNoItemsAndANodeItsLockRows) {
  Start();
  std::string policy = Value("insert into x509_identify_user_policy (Descr) values ('p') returning Id");
  ASSERT_TRUE(Exec("insert into x509_identify_user_policy_items (PolicyId,Type) values (" + policy + ",0)"));
  // The policy already has an item of this type, and a second one is refused.
  EXPECT_FALSE(Error("insert into x509_identify_user_policy_items (PolicyId,Type) values (" + policy + ",0)").empty());
  ASSERT_TRUE(Exec("delete from x509_identify_user_policy where Id=" + policy));
  EXPECT_EQ("0", Value("select count(*) from x509_identify_user_policy_items"));

  // This is the running kernel's own row. min returns NULL for an empty table, read as an empty
  // string, which the next line rules out.
  std::string node = Value("select min(Id) from db_itf_active_instances");
  ASSERT_FALSE(node.empty());
  std::string req = Value("insert into x509_store_req (Type) values (0) returning Id");
  ASSERT_TRUE(Exec("insert into x509_store_req_lock (Id,NodeId,UniqueId) values (" + req + "," + node + ",7)"));
  ASSERT_TRUE(Exec("insert into x509_master_public_key_lock (Id,NodeId) values (1," + node + ")"));
  ASSERT_TRUE(Exec("insert into x509_master_key_state (Id,NodeId) values (1," + node + ")"));
  // The insert names no state, so 2 is the column's default.
  EXPECT_EQ("2", Value("select State from x509_master_key_state"));
  ASSERT_TRUE(Exec("delete from db_itf_active_instances where Id=" + node));
  EXPECT_EQ("0", Value("select count(*) from x509_store_req_lock"));
  EXPECT_EQ("0", Value("select count(*) from x509_master_public_key_lock"));
  // Only the lock on the request belonged to the node. The request itself outlives it.
  EXPECT_EQ("1", Value("select count(*) from x509_store_req"));
}

}  // namespace
