// The SECITF tables and module on the test cluster: the default realm, the triggers' refusals and
// typed-reference clean-up, digest-hash updates, the digest cache following the tables, HA1 look-ups
// (never for remote senders), outbound client monitors and permission resolution.
#include <cstdio>
#include <optional>

#include "zrlib/db/db/DbGen.h"

#include "zrlib/sec/secitf/SecDigest.h"
#include "zrlib/sec/secitf/tests/SecitfFixture.h"

// A table of another module that owns an outbound client account in its column CLIENTID.
struct OwnerRec {
  // The row layout that kOwnerCols describes: each column there gives the offset and size of its
  // field (0 and 4, four bytes each), so a change here has to be made there too.
  int32_t Id;
  int32_t ClientId;
};
const DbColumn kOwnerCols[] = {
    {DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY, -1},
    {DB_COL_INTEGER, "CLIENTID", 4, 4, nullptr, nullptr, 0, DB_KIND_REFERENCE, -1},
};
// Runs when the table's triggers are generated. Only the pass with declare 0 adds code: the step
// that deletes the account named by ClientId. That step declares nothing, so the other pass stays
// empty.
void OwnerAfter(DbGen* gen, int declare, uint32_t) {
  if (!declare) SecTrigDeleteUserClient(gen, "ClientId");
}
const DbGenCallback kOwnerAfter[] = {OwnerAfter};
// The initialiser goes by position, and the 2 and the 1 are the lengths of kOwnerCols and
// kOwnerAfter: adding a column or callback means raising its count.
const DbTable kClientOwner = {"SEC_TEST_CLIENT_OWNER", 0, 0, 0, sizeof(OwnerRec), &kOwnerCols[0], nullptr, nullptr,
                              nullptr, 0, nullptr, 2, kOwnerCols, 0, nullptr, 0, nullptr, 0, nullptr, {}, 1, kOwnerAfter};

// The module's tables with the test's own one behind them, ended by a null pointer as in the list
// it copies. The vector is static, so the returned pointer stays valid after the call, and the
// list is built once.
const DbTable* const* TestTables() {
  static std::vector<const DbTable*> tables = [] {
    std::vector<const DbTable*> all;
    for (const DbTable* const* t = SecItfTables(); *t; ++t) all.push_back(*t);
    all.push_back(&kClientOwner);
    all.push_back(nullptr);
    return all;
  }();
  return tables.data();
}

// Puts the extended table list into the catalog, so the owner table is part of the schema, and
// registers the module. The mode is read from g_mode here, which is why Start sets it before it
// starts the kernel.
void DbItfTestExtraRegistrations(DbItf* itf) {
  DbItfCatalog(itf)->Tables = DbItfTablesWith(TestTables());
  ApiDbItfModuleRegister(itf, SecItfDbModuleDesc(secitftest::g_mode));
}

namespace {

using secitftest::StatusOf;
using secitftest::Shell;
using secitftest::StrOf;

// What the message bus would have carried to remote objects.
std::mutex g_remoteLock;
std::vector<uint16_t> g_remoteIds;  // guarded by g_remoteLock
// Takes the place of the real bus sender: it keeps only the message's id and releases the message,
// as the sender owns it. It can run on a kernel thread while the test reads the list, hence the
// lock.
int RemoteSend(KerHandleObject*, KerMess* m) {
  std::lock_guard guard(g_remoteLock);
  g_remoteIds.push_back(m->Id);
  KerMessRelease(m);
  return 1;
}

class SecItfDbTest : public secitftest::SecItfTest {
 protected:
  // Kernel services a test replaced; they are put back once the kernel has stopped, as its threads
  // read them while they run.
  std::optional<KerServices> savedServices_;

  void TearDown() override {
    secitftest::SecItfTest::TearDown();
    if (savedServices_) KerSetServices(&*savedServices_);
  }

  // Looks up a user of owner 0/0 in realm 0. The result goes into a local buffer of 64 hex digits
  // and a terminator, so nothing of the cache is used once the lock is released. A caller that
  // expects a failure passes status and goes by that.
  static std::string CachedHa1(const char* login, int32_t hashType, int32_t* status = nullptr) {
    SEC_S_USER_OWNER owner{0, 0};
    char ha1[65];
    SecItfCacheLockShared();
    int32_t s = SecItfCacheUserHa1(&owner, login, 0, hashType, ha1, nullptr, nullptr);
    SecItfCacheUnlockShared();
    if (status) *status = s;
    return ha1;
  }
  // Builds a request for a user of owner 0/0 in realm 0. The realm name is optional; when it is
  // given, it must match the name of that realm, or the answer is UNKNOWN_REALM.
  KerMess* Ha1Request(const char* login, int32_t hashType, const char* realm = nullptr) {
    KerMess* m = SecItfMessAlloc(SECITF_MESS_DB_GET_USER_HA1, 128);
    int32_t realmId = 0;
    SEC_S_USER_OWNER owner{0, 0};
    KerMessAddIe(&m, &realmId, SECITF_IE_REALM_ID, 4);
    KerMessAddStr(&m, SECITF_IE_USER_NAME, login);
    KerMessAddIe(&m, &owner, SECITF_IE_USER_OWNER, sizeof owner);
    KerMessAddIe(&m, &hashType, SECITF_IE_HASH_TYPE, 4);
    if (realm) KerMessAddStr(&m, SECITF_IE_REALM, realm);
    return m;
  }
};

TEST_F(SecItfDbTest, DefaultRealmTriggerRefusalsAndPasswordHashes) {
  Start();
  // Nothing was inserted yet, so this row comes from the start-up itself.
  EXPECT_EQ("0|0|0|ZrLibRealm", Value("select Id||'|'||Owner_Type||'|'||Owner_Id||'|'||Realm from sec_digest_realms"));
  std::string user = AddUser("login");
  std::string other = AddUser("other");
  // The order of the cases counts: the third one must succeed, as it makes the realm r5 that the
  // last one selects. The two column changes point to an existing user and realm, so the refusal
  // comes from the trigger and not from a foreign key. A null Owner_Id is refused like a nonzero
  // one.
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"update sec_digest_realms set Owner_Type=1114112 where Id=0", "Owner_type has to be MAIN for id 0"},
      {"insert into sec_digest_realms (Owner_Type,Owner_Id,Realm) values (0,5,'r5')", "Owner_id has to be zero for type MAIN"},
      {"insert into sec_digest_realms (Owner_Type,Owner_Id,Realm) values (1114112,5,'r5')", ""},
      {"insert into sec_users (Login,Owner_Type,Owner_Id) values ('x',0,3)", "Owner_id has to be zero for type MAIN"},
      {"update sec_users set Owner_Id=null where Login='login'", "Owner_id has to be zero for type MAIN"},
      {"update sec_users_digest_hash set UserId=(select Id from sec_users where Login='other') where UserId=(select Id "
       "from sec_users where Login='login')", "Cannot change column UserId"},
      {"update sec_users_digest_hash set RealmId=(select Id from sec_digest_realms where Realm='r5') where UserId=(select "
       "Id from sec_users where Login='login')", "Cannot change column RealmId"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, Error(c.sql)) << c.sql;

  // The update is committed on the database thread before SetPassword returns, so the test's own
  // connection can read the hashes at once.
  ASSERT_EQ(DBITF_E_RESULT_OK, SetPassword(user, "pw"));
  // The expected hash comes from a system tool, independent of the code under test. printf adds no
  // newline, which would otherwise be hashed too.
  EXPECT_EQ(Shell("printf 'login:ZrLibRealm:pw' | md5sum"), Value("select Hash from sec_users_digest_hash where UserId=" + user));
  EXPECT_EQ(Shell("printf 'login:ZrLibRealm:pw' | sha256sum"),
            Value("select Sha_256 from sec_users_digest_hash where UserId=" + user));
  EXPECT_EQ(64u, Value("select Sha_512_256 from sec_users_digest_hash where UserId=" + user).size());
  ASSERT_EQ(DBITF_E_RESULT_OK, SetPassword(user, nullptr));
  // count(column) leaves out nulls, so a sum of 0 means that a null password cleared all three
  // hashes while the row itself stayed.
  EXPECT_EQ("0", Value("select count(Hash)+count(Sha_256)+count(Sha_512_256) from sec_users_digest_hash where UserId=" + user));
  // A user without a digest-hash row is reported, and no row is made for it.
  EXPECT_EQ(DBITF_E_RESULT_NO_SUCH_KEY, SetPassword("999999", "pw"));
}

TEST_F(SecItfDbTest, DeletingGroupsAndUsersRemovesTheirTypedReferences) {
  Start();
  std::string group = Value("insert into sec_groups (Name) values ('g') returning Id");
  std::string role = Value("insert into sec_roles (Name) values ('r') returning Id");
  // Owner_Type 1 makes the new group the owner of this user, so the user has to go when the group
  // does.
  std::string user = Value("insert into sec_users (Login,Owner_Type,Owner_Id) values ('member',1," + group + ") returning Id");
  std::string main = AddUser("main");
  // Three maps: from the group, from the user main onto the group, and from main onto the global
  // object. The type column decides which table an id points to, so a plain foreign key cannot
  // clean these up and triggers have to.
  ASSERT_TRUE(Exec("insert into sec_role_maps (SrcType,SrcId,ObjType,ObjId,RoleId) values (0," + group + ",0,null," + role +
                   "),(1," + main + ",1," + group + "," + role + "),(1," + main + ",0,null," + role + ")"));
  ASSERT_TRUE(Exec("delete from sec_groups where Id=" + group));
  // Value gives an empty string when no row is found, so this says that the owned user is gone.
  EXPECT_EQ("", Value("select Id from sec_users where Id=" + user));
  EXPECT_EQ("1", Value("select count(*) from sec_role_maps"));  // the group's source and object rows went
  ASSERT_TRUE(Exec("delete from sec_users where Id=" + main));
  // The last map had main as its source, so it goes with that user, and so does the hash row that
  // AddUser made.
  EXPECT_EQ("0", Value("select count(*) from sec_role_maps"));
  EXPECT_EQ("0", Value("select count(*) from sec_users_digest_hash"));
}

TEST_F(SecItfDbTest, DeletingARowThatOwnsAClientAccountDeletesTheAccount) {
  Start();
  std::string client = Value("insert into sec_user_clients (Name,Login) values ('c','agent') returning Id");
  std::string kept = Value("insert into sec_user_clients (Name,Login) values ('k','other') returning Id");
  ASSERT_TRUE(Exec("insert into sec_test_client_owner (ClientId) values (" + client + "),(null)"));
  // One statement deletes both owner rows. The one with a null ClientId must not fail or delete
  // anything, and the account that no row owns stays.
  ASSERT_TRUE(Exec("delete from sec_test_client_owner"));
  EXPECT_EQ(kept, Value("select string_agg(Id::text,',') from sec_user_clients"));
}

TEST_F(SecItfDbTest, TheCacheFollowsPasswordLoginAndRealmChanges) {
  Start();
  std::string user = AddUser("login");
  ASSERT_EQ(DBITF_E_RESULT_OK, SetPassword(user, "pw"));
  std::string md5 = Shell("printf 'login:ZrLibRealm:pw' | md5sum");
  // The cache learns of a commit through a notification some time later, so its state is polled; a
  // single read here could still see the old one.
  EXPECT_TRUE(Eventually([&] { return CachedHa1("login", HASH_TYPE_MD5) == md5; }));
  ASSERT_EQ(DBITF_E_RESULT_OK, SetPassword(user, "new"));
  std::string fresh = Shell("printf 'login:ZrLibRealm:new' | md5sum");
  EXPECT_TRUE(Eventually([&] { return CachedHa1("login", HASH_TYPE_MD5) == fresh; }));
  int32_t status = 0;
  // The cache reports a hash type it does not hold as UNKNOWN_HA1. A request to the database
  // module with the same type gets the MD5 value instead, as Ha1LookUpsAnswerLocalSendersOnly
  // shows.
  CachedHa1("login", HASH_TYPE_SHA1, &status);
  EXPECT_EQ(SECITF_E_STATUS_UNKNOWN_HA1, status);
  ASSERT_TRUE(Exec("update sec_users set Login='renamed' where Id=" + user));
  // The old name must be gone and the new one present in the same poll. The hash is still the one
  // made with the old login: a rename moves the entry but does not compute HA1 again, which would
  // need the password.
  EXPECT_TRUE(Eventually([&] {
    int32_t s = 0;
    CachedHa1("login", HASH_TYPE_MD5, &s);
    return s == SECITF_E_STATUS_UNKNOWN_USER && CachedHa1("renamed", HASH_TYPE_MD5) == fresh;
  }));
  ASSERT_TRUE(Exec("update sec_digest_realms set Realm='Other' where Id=0"));
  EXPECT_TRUE(Eventually([] {
    SecItfCacheLockShared();
    // The text is compared before the unlock, since the pointer leads into the cache's own data,
    // which can change once the lock is released.
    const char* text = SecItfCacheRealmText(-1);
    bool changed = text && std::string(text) == "Other";
    SecItfCacheUnlockShared();
    return changed;
  }));
}

TEST_F(SecItfDbTest, Ha1LookUpsAnswerLocalSendersOnly) {
  // Only the bus sender is exchanged, in a copy of the current services. This is done before
  // Start, so that no kernel thread reads the table while it changes.
  savedServices_ = *KerGetServices();
  KerServices services = *savedServices_;
  services.MsgbRemoteSend = RemoteSend;
  KerSetServices(&services);
  Start();
  std::string user = AddUser("login");
  ASSERT_EQ(DBITF_E_RESULT_OK, SetPassword(user, "pw"));
  std::string md5 = Shell("printf 'login:ZrLibRealm:pw' | md5sum");

  struct Case {
    const char* name;
    int32_t hashType;
    const char* realm;
    int32_t status;
    std::string ha1;
  } cases[] = {
      {"login", HASH_TYPE_MD5, nullptr, SECITF_E_STATUS_OK, md5},
      {"login", HASH_TYPE_SHA1, nullptr, SECITF_E_STATUS_OK, md5},  // any other type reads the MD5 column
      {"login", HASH_TYPE_SHA256, "ZrLibRealm", SECITF_E_STATUS_OK, Shell("printf 'login:ZrLibRealm:pw' | sha256sum")},
      {"login", HASH_TYPE_MD5, "Elsewhere", SECITF_E_STATUS_UNKNOWN_REALM, ""},
      {"nobody", HASH_TYPE_MD5, nullptr, SECITF_E_STATUS_UNKNOWN_USER, ""},
  };
  // One request at a time: Next picks answers by message id only, so with several under way an
  // answer could be taken for the wrong case. A refused look-up carries no HA1, which StrOf turns
  // into an empty string.
  for (const Case& c : cases) {
    Send(Ha1Request(c.name, c.hashType, c.realm));
    KerMess* a = probe_.Next(SECITF_MESS_DB_USER_HA1);
    ASSERT_NE(nullptr, a) << c.name;
    EXPECT_EQ(c.status, StatusOf(a)) << c.name << " " << c.hashType;
    EXPECT_EQ(c.ha1, StrOf(a, SECITF_IE_HA1)) << c.name << " " << c.hashType;
    KerMessRelease(a);
  }

  // A remote object, and a request that came over the message bus, get no HA1.
  auto* remote = new KerHandleObject{};
  remote->Free = [](KerHandleObject* o) { delete o; };
  // The handle type is what makes this sender remote: an answer to it would go through RemoteSend
  // and leave its id in g_remoteIds.
  KER_T_HANDLE remoteHandle = KerHandleRegister(remote, KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT, 0, "Remote");
  ASSERT_NE(0, remoteHandle);
  Send(Ha1Request("login", HASH_TYPE_MD5), remoteHandle);
  KerMess* viaBus = Ha1Request("login", HASH_TYPE_MD5);
  // This request has the local probe as sender, and only the bus object number shows where it came
  // from, so checking the sender's handle would not be enough.
  viaBus->MsgbObject = 7;
  Send(viaBus);
  KerMess* monitor = SecItfMessAlloc(SECITF_MESS_DB_OUTBOUND_CLIENT_MONITOR, 16);
  int32_t client = 1;
  KerMessAddIe(&monitor, &client, SECITF_IE_CLIENT_ID, 4);
  Send(monitor, remoteHandle);
  // Realms are public: the remote object's realm request is answered, after the requests above.
  KerMess* realm = SecItfMessAlloc(SECITF_MESS_DB_GET_REALM, 16);
  int32_t realmId = 0;
  KerMessAddIe(&realm, &realmId, SECITF_IE_REALM_ID, 4);
  Send(realm, remoteHandle);
  EXPECT_TRUE(Eventually([] {
    std::lock_guard guard(g_remoteLock);
    return std::find(g_remoteIds.begin(), g_remoteIds.end(), SECITF_MESS_DB_REALM) != g_remoteIds.end();
  }));
  // The refused bus request and this one would both be answered to the probe. This one's answer is
  // taken first; a second within 200 ms would mean that the bus request had been served.
  Send(Ha1Request("login", HASH_TYPE_MD5));
  KerMess* local = probe_.Next(SECITF_MESS_DB_USER_HA1);
  ASSERT_NE(nullptr, local);
  KerMessRelease(local);
  EXPECT_EQ(nullptr, probe_.Next(SECITF_MESS_DB_USER_HA1, 200));
  {
    std::lock_guard guard(g_remoteLock);
    // Exactly one entry: neither the remote look-up nor the monitor request got any answer, not
    // even an error.
    EXPECT_EQ(std::vector<uint16_t>{SECITF_MESS_DB_REALM}, g_remoteIds);
    // The list outlives the test, so it is emptied for a repeated run in the same process.
    g_remoteIds.clear();
  }
  KerHandleClose(remoteHandle);
}

TEST_F(SecItfDbTest, ClientMonitorsGetTheStoredPasswordAndItsChanges) {
  Start();
  std::string id = Value("insert into sec_user_clients (Name,Login,Password) values ('c','agent','$2$stored') returning Id");
  KerMess* m = SecItfMessAlloc(SECITF_MESS_DB_OUTBOUND_CLIENT_MONITOR, 16);
  int32_t client = atoi(id.c_str());
  KerMessAddIe(&m, &client, SECITF_IE_CLIENT_ID, 4);
  Send(m);
  KerMess* info = probe_.Next(SECITF_MESS_DB_OUTBOUND_CLIENT_INFO);
  ASSERT_NE(nullptr, info);
  EXPECT_EQ("agent", StrOf(info, SECITF_IE_CLIENT_LOGIN));
  // The password is delivered exactly as the column holds it.
  EXPECT_EQ("$2$stored", StrOf(info, SECITF_IE_CLIENT_PASSWORD));
  KerMessRelease(info);
  ASSERT_TRUE(Exec("update sec_user_clients set Password='$2$changed' where Id=" + id));
  // The subscription may still report the row as it was (its start and the first read race); the
  // change must follow.
  std::string password;
  // Reads until the new value comes. Any message before it must still show the old password, so a
  // mixed or empty value fails. If no message arrives within the time limit, Next gives null, the
  // loop ends and the check after it fails.
  while (password != "$2$changed" && (info = probe_.Next(SECITF_MESS_DB_OUTBOUND_CLIENT_INFO)) != nullptr) {
    password = StrOf(info, SECITF_IE_CLIENT_PASSWORD);
    KerMessRelease(info);
    if (password != "$2$changed") {
      EXPECT_EQ("$2$stored", password);
    }
  }
  EXPECT_EQ("$2$changed", password);
}

// Permissions: groups with a cycle, default roles for NULL role maps, and the lower RoleId's Pars
// when two roles grant one type.
TEST_F(SecItfDbTest, PermissionsFollowGroupsDefaultRolesAndTheLowerRole) {
  Start();
  // The roles are made in this order so that their generated Ids rise: low, high, default. The
  // choice between two granting roles depends on it.
  std::string low = Value("insert into sec_roles (Name) values ('low') returning Id");
  std::string high = Value("insert into sec_roles (Name) values ('high') returning Id");
  std::string deflt = Value("insert into sec_roles (Name) values ('default') returning Id");
  // Group a's parent is b and b's parent is a: the closure must end.
  std::string a = Value("insert into sec_groups (Name,DefaultRoleId) values ('a'," + deflt + ") returning Id");
  std::string b = Value("insert into sec_groups (Name,ParentId) values ('b'," + a + ") returning Id");
  // The cycle needs two steps, as b does not exist yet when a is inserted.
  ASSERT_TRUE(Exec("update sec_groups set ParentId=" + b + " where Id=" + a));
  std::string user = Value("insert into sec_users (Login,Owner_Type,Owner_Id,DefaultRoleId) values ('u',0,0," + low +
                           ") returning Id");
  // The user is a direct member of b only, so whatever a grants proves that the parents are
  // followed.
  ASSERT_TRUE(Exec("insert into sec_user_group_maps (GroupId,UserId) values (" + b + "," + user + ")"));
  // Global object: the user maps to role high and to NULL (its default: low); group b maps to NULL
  // (b has no default: ignored); group a, reached as b's parent, maps to NULL (its default).
  ASSERT_TRUE(Exec("insert into sec_role_maps (SrcType,SrcId,ObjType,ObjId,RoleId) values (1," + user + ",0,null," +
                   high + "),(0," + b + ",0,null,null),(0," + a + ",0,null,null),(1," + user + ",0,null,null)"));
  // Type 196608 is granted by both high and low with different Pars, 196612 only by the default
  // role of group a, and 196613 only by high, with null Pars.
  ASSERT_TRUE(Exec("insert into sec_role_permissions (RoleId,Type,Pars) values (" + high + ",196608,'\"high\"'),(" + low +
                   ",196608,'\"low\"'),(" + deflt + ",196612,'{\"d\":1}'),(" + high + ",196613,null)"));

  KerMess* m = SecItfMessAlloc(SECITF_MESS_DB_GET_PERMISSIONS_REQ, 128);
  int32_t userId = atoi(user.c_str());
  KerMessAddIe(&m, &userId, SECITF_IE_USER_ID, 4);
  // The object id -1 in a request stands for the null ObjId of the maps on the global object.
  SecItfMessAddPermission(&m, 0, -1, 196608, nullptr);  // TRACE_VIEW
  SecItfMessAddPermission(&m, 0, -1, 196612, nullptr);  // FW_UPDATE
  SecItfMessAddPermission(&m, 0, -1, 196613, nullptr);  // REBOOT
  SecItfMessAddPermission(&m, 0, -1, 196609, nullptr);  // TRACE_STORE: nobody grants it
  SecItfMessAddPermission(&m, 1, 5, 196608, nullptr);   // another object: no maps
  Send(m);
  KerMess* conf = probe_.Next(SECITF_MESS_DB_GET_PERMISSIONS_CONF);
  ASSERT_NE(nullptr, conf);
  EXPECT_EQ(SECITF_E_STATUS_OK, StatusOf(conf));
  std::vector<std::string> got;
  // A message can hold several fields with the same id, so each search goes on from the last one
  // found. The entries point into the message and are copied to strings before it is released.
  for (void* ie = KerMessFindIe(conf, SECITF_IE_PERMISSION); ie; ie = KerMessFindNextIe(conf, ie, SECITF_IE_PERMISSION)) {
    auto* p = static_cast<SEC_S_PERMISSION*>(ie);
    got.push_back(std::to_string(p->ObjectType) + "/" + std::to_string(p->ObjectId) + "/" + std::to_string(p->Permission) +
                  "=" + p->Par);
  }
  KerMessRelease(conf);
  // The lower role Id (low, made first) wins TRACE_VIEW; FW_UPDATE comes through group a's default.
  EXPECT_EQ((std::vector<std::string>{"0/-1/196608=\"low\"", "0/-1/196612={\"d\": 1}", "0/-1/196613="}), got);

  // A request without a user id is answered too, with BAD_REQUEST and no permissions, so the
  // sender is not left waiting.
  KerMess* bad = SecItfMessAlloc(SECITF_MESS_DB_GET_PERMISSIONS_REQ, 64);
  SecItfMessAddPermission(&bad, 0, -1, 196608, nullptr);
  Send(bad);
  conf = probe_.Next(SECITF_MESS_DB_GET_PERMISSIONS_CONF);
  ASSERT_NE(nullptr, conf);
  EXPECT_EQ(SECITF_E_STATUS_BAD_REQUEST, StatusOf(conf));
  EXPECT_EQ(nullptr, KerMessFindIe(conf, SECITF_IE_PERMISSION));
  KerMessRelease(conf);
}

}  // namespace
