#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/lang/KerLang.h"
#include "qov/langsrv/LangSrv.h"

namespace {

template <class F>
bool Eventually(F f, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

// ---- the table and the fallback ----

const char* const kDe[] = {"Guten Tag", nullptr, "Mailbox (de)"};
const char* const kDeCh[] = {"Grüezi"};
const char* const kEn[] = {"Hello", "Goodbye", "Mailbox", "Only English"};
const char* const kFr[] = {"Bonjour", "Au revoir"};
const KerLangTexts kLangs[] = {
    {KER_LANG_ID_EN, 4, kEn},
    {KER_LANG_ID_DE_CH, 1, kDeCh},
    {KER_LANG_ID_DE, 3, kDe},
    {KER_LANG_ID_FR, 2, kFr},
};

std::vector<uint8_t> BuildTable() {
  size_t size = KerLangTableSize(kLangs, 4);
  std::vector<uint8_t> table(size);
  EXPECT_EQ(KerLangTableWrite(table.data(), table.size(), kLangs, 4), 1);
  return table;
}

TEST(LangTable, FallsBackAlongParentLanguages) {
  std::vector<uint8_t> table = BuildTable();
  ASSERT_EQ(KerLangTableCheck(table.data(), table.size()), 1);
  struct Case {
    KER_T_LANG_ID lang;
    uint32_t index;
    const char* text;
  } cases[] = {
      {KER_LANG_ID_DE_CH, 0, "Grüezi"},        // its own text
      {KER_LANG_ID_DE_CH, 2, "Mailbox (de)"},  // missing in de-CH, found in de
      {KER_LANG_ID_DE_CH, 1, "Goodbye"},       // missing in de-CH and de (offset 0), found in English
      {KER_LANG_ID_DE_CH, 3, "Only English"},  // beyond de's texts
      {KER_LANG_ID_DE_AT, 0, "Guten Tag"},     // a language without an entry: its parent
      {KER_LANG_ID_FR_CH, 1, "Au revoir"},    {4242, 0, "Hello"},  // unknown to the locale table: English
      {KER_LANG_ID_EN, 9, "unknown"},                              // no text anywhere
      {KER_LANG_ID_DEF, 0, "unknown"},                             // language 0 ends the chain at once
  };
  for (const Case& c : cases)
    EXPECT_STREQ(KerLangGetText(table.data(), c.lang, c.index), c.text) << c.lang << "/" << c.index;
  EXPECT_STREQ(KerLangGetText(nullptr, KER_LANG_ID_EN, 0), "unknown");

  // A removed language is skipped although its texts are still there.
  ASSERT_EQ(KerLangTableSetRemoved(table.data(), KER_LANG_ID_DE, 1), 1);
  EXPECT_STREQ(KerLangGetText(table.data(), KER_LANG_ID_DE_CH, 2), "Mailbox");
  EXPECT_STREQ(KerLangGetText(table.data(), KER_LANG_ID_DE, 0), "Hello");
  ASSERT_EQ(KerLangTableSetRemoved(table.data(), KER_LANG_ID_DE, 0), 1);
  EXPECT_STREQ(KerLangGetText(table.data(), KER_LANG_ID_DE, 0), "Guten Tag");
  EXPECT_EQ(KerLangTableSetRemoved(table.data(), KER_LANG_ID_IT, 1), 0);
}

TEST(LangTable, RefusesDuplicatesAndDamagedTables) {
  const KerLangTexts twice[] = {{KER_LANG_ID_EN, 4, kEn}, {KER_LANG_ID_EN, 2, kFr}};
  EXPECT_EQ(KerLangTableSize(twice, 2), 0u);
  std::vector<uint8_t> small(16);
  EXPECT_EQ(KerLangTableWrite(small.data(), small.size(), kLangs, 4), 0);

  std::vector<uint8_t> table = BuildTable();
  EXPECT_EQ(KerLangTableCheck(table.data(), table.size() - 1), 0);  // claims more than it has
  std::vector<uint8_t> badMagic = table;
  badMagic[0] ^= 0xFF;
  EXPECT_EQ(KerLangTableCheck(badMagic.data(), badMagic.size()), 0);
  std::vector<uint8_t> badOffsets = table;
  uint32_t far = 0x7FFFFFF0;
  memcpy(badOffsets.data() + 16 + 8, &far, 4);  // first entry's offsets outside the table
  EXPECT_EQ(KerLangTableCheck(badOffsets.data(), badOffsets.size()), 0);

  // A text offset pointing past the table gives no text rather than a read outside it.
  std::vector<uint8_t> badText = table;
  uint32_t offsetsAt;
  memcpy(&offsetsAt, badText.data() + 16 + 8, 4);  // English comes first: its text 0
  memcpy(badText.data() + offsetsAt, &far, 4);
  EXPECT_STREQ(KerLangGetText(badText.data(), KER_LANG_ID_EN, 0), "unknown");
}

// ---- client and server over the kernel ----

class LangKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 4096;
    p.SchedulerThreads = 2;
    KerInit(&p, nullptr);
    KerWaitStarted();
    running_ = true;
  }
  void TearDown() override { StopKernel(); }

 public:
  // Stops the kernel once; the threads' destroy callbacks run during the stop.
  static void StopKernel() {
    if (!running_) return;
    running_ = false;
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
  }

 private:
  static inline bool running_ = false;
};

// Declared after a test's objects that kernel threads use, so that the kernel
// (and with it those threads) stops before the objects go out of scope.
struct StopKernelFirst {
  ~StopKernelFirst() { LangKernelTest::StopKernel(); }
};

// A user thread with a language client on port 0, bound to LANG_SRV.
struct User {
  KerLangClient client;
  std::mutex mu;
  std::vector<std::vector<KER_T_LANG_ID>> changes;
  std::vector<KER_T_LANG_ID> removed;
  std::atomic<int> initDone{0};
  std::atomic<int> langMessages{0};
  std::atomic<int> ready{0};

  static uint32_t Size() { return sizeof(User*); }
  static void Create(void* ctx, void* init) {
    auto* u = static_cast<User*>(init);
    *static_cast<User**>(ctx) = u;
    KerLangClientInit(&u->client, 0);
    u->client.User = u;
    u->client.LanguageRemoved = [](void* user, KER_T_LANG_ID id) {
      auto* self = static_cast<User*>(user);
      std::lock_guard<std::mutex> l(self->mu);
      self->removed.push_back(id);
    };
    u->client.LanguagesChanged = [](void* user, uint32_t n, const KER_T_LANG_ID* ids) {
      auto* self = static_cast<User*>(user);
      std::lock_guard<std::mutex> l(self->mu);
      self->changes.emplace_back(ids, ids + n);
    };
    u->client.InitDoneHook = [](void* user) { static_cast<User*>(user)->initDone.fetch_add(1); };
    KerPortsCreate(1, 1);
    KerPortBind(0, KER_THREAD_TYPE_LANG_SRV);
  }
  static int Handler(void* ctx, KerMess* m) {
    User* u = *static_cast<User**>(ctx);
    if (m->Group == KER_MESS_GROUP_LANG) {
      u->langMessages.fetch_add(1);
      KerLangClientHandle(&u->client, m);
      return 0;
    }
    if (m->Group != KER_MESS_GROUP_SYSTEM) return 0;
    if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY) {
      u->ready.store(1);
      KerLangClientRegister(&u->client);
    }
    return KerSystemMessDefault(m);
  }
  static void Destroy(void* ctx) { KerLangClientFree(&(*static_cast<User**>(ctx))->client); }

  KER_T_HANDLE Start() {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = Create;
    d.Handler = Handler;
    d.Destroy = Destroy;
    d.ContextSize = Size;
    d.InitBlock = this;
    d.Name = "LangUser";
    return KerThreadCreate(&d);
  }
  std::vector<std::vector<KER_T_LANG_ID>> Changes() {
    std::lock_guard<std::mutex> l(mu);
    return changes;
  }
};

KerMess* LangMess(uint16_t id, int lang = -1) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_LANG, id, 16);
  if (lang >= 0) {
    KER_T_LANG_ID v = KER_T_LANG_ID(lang);
    KerMessAddIe(&m, &v, LANG_IE_LANG_ID, sizeof v);
  }
  return m;
}

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    char tmpl[] = "/tmp/langsrv-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  void Write(const std::string& name, const std::string& body) { std::ofstream(path / name) << body; }
};

TEST_F(LangKernelTest, ClientTakesTheServersTableAndFollowsItsLanguages) {
  TempFolder folder;
  folder.Write("en.txt", "# English\n0=Hello\n1=Goodbye\r\n2=Mailbox\n");
  folder.Write("de.txt", "0=Guten Tag\n\n2=Mailbox (de)\nnot a text line\n");
  folder.Write("de-CH.txt", "0=Grüezi\n");
  folder.Write("xx-yy.txt", "0=never read\n");
  folder.Write("notes.md", "ignored\n");

  LangSrvInit init{folder.path.c_str(), nullptr, 0};
  KerThreadDesc desc = LangSrvThreadDesc;
  desc.InitBlock = &init;
  KER_T_HANDLE server = KerThreadCreate(&desc);
  ASSERT_NE(server, 0);
  ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(server) == 1; }));

  // A thread that looks for the language server after it started is bound to it and registers.
  User user;
  StopKernelFirst stopFirst;
  KER_T_HANDLE userHandle = user.Start();
  ASSERT_NE(userHandle, 0);
  ASSERT_TRUE(Eventually([&] { return user.initDone.load() == 1; }));
  ASSERT_NE(user.client.Table, nullptr);
  ASSERT_NE(user.client.TableHandle, 0);
  ASSERT_EQ(user.client.LangCount, 3u);
  EXPECT_EQ(user.Changes().back(),
            (std::vector<KER_T_LANG_ID>{KER_LANG_ID_EN, KER_LANG_ID_DE, KER_LANG_ID_DE_CH}));
  EXPECT_STREQ(KerLangGetText(user.client.Table, KER_LANG_ID_DE_CH, 0), "Grüezi");
  EXPECT_STREQ(KerLangGetText(user.client.Table, KER_LANG_ID_DE_CH, 2), "Mailbox (de)");
  EXPECT_STREQ(KerLangGetText(user.client.Table, KER_LANG_ID_DE_CH, 1), "Goodbye");
  EXPECT_STREQ(KerLangGetText(user.client.Table, KER_LANG_ID_EN, 3), "unknown");

  // Messages of other groups reach the server without any answer.
  int before = user.langMessages.load();
  KerMessSend(KerMessNew(KER_MESS_GROUP_QOV, 1, 0), server);
  KerMessSend(KerMessNew(KER_MESS_GROUP_CP, 1, 0), server);
  // A second registration is answered again; the client calls InitDone only once.
  KerMessSendFrom(LangMess(LANG_REGISTER_REQ), server, userHandle);
  ASSERT_TRUE(Eventually([&] { return user.langMessages.load() == before + 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(user.langMessages.load(), before + 3);
  EXPECT_EQ(user.initDone.load(), 1);
  EXPECT_NE(user.client.Table, nullptr);
}

// A scripted server: serves LANG_SRV and records what the client sends it.
struct FakeServer {
  std::mutex mu;
  std::vector<uint16_t> ids;
  std::atomic<KER_T_HANDLE> client{0};
  static uint32_t Size() { return sizeof(FakeServer*); }
  static void Create(void* ctx, void* init) {
    *static_cast<FakeServer**>(ctx) = static_cast<FakeServer*>(init);
    KerPortsCreate(0, 1);
    KerServeTypeId(KER_THREAD_TYPE_LANG_SRV, 1);
  }
  static int Handler(void* ctx, KerMess* m) {
    auto* s = *static_cast<FakeServer**>(ctx);
    if (m->Group == KER_MESS_GROUP_LANG) {
      std::lock_guard<std::mutex> l(s->mu);
      s->ids.push_back(m->Id);
      s->client.store(m->SrcHandle);
      return 0;
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  }
  KER_T_HANDLE Start() {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = Create;
    d.Handler = Handler;
    d.ContextSize = Size;
    d.InitBlock = this;
    d.Name = "FakeLangSrv";
    return KerThreadCreate(&d);
  }
  size_t Count(uint16_t id) {
    std::lock_guard<std::mutex> l(mu);
    return size_t(std::count(ids.begin(), ids.end(), id));
  }
};

TEST_F(LangKernelTest, ClientHandlesEachLanguageMessage) {
  FakeServer server;
  KER_T_HANDLE serverHandle = server.Start();
  User user;
  StopKernelFirst stopFirst;
  KER_T_HANDLE userHandle = user.Start();
  ASSERT_TRUE(Eventually([&] { return server.Count(LANG_REGISTER_REQ) == 1; }));
  EXPECT_EQ(server.client.load(), userHandle);

  // A handle that is no shared-memory object leaves the client without a table.
  KerMess* conf = LangMess(LANG_REGISTER_CONF);
  KerMessAddIe(&conf, &serverHandle, IE_SHARED_MEM_HANDLE, sizeof serverHandle);
  KerMessSendFrom(conf, userHandle, serverHandle);

  KerMess* add = LangMess(LANG_ADD_LANG_IND, KER_LANG_ID_EN);
  for (int lang : {KER_LANG_ID_DE, KER_LANG_ID_FR, KER_LANG_ID_IT}) {
    KER_T_LANG_ID v = KER_T_LANG_ID(lang);
    KerMessAddIe(&add, &v, LANG_IE_LANG_ID, sizeof v);
  }
  KerMessSendFrom(add, userHandle, serverHandle);
  KerMessSendFrom(LangMess(LANG_REMOVE_LANG_IND, KER_LANG_ID_DE), userHandle, serverHandle);
  KerMessSendFrom(LangMess(LANG_REMOVE_LANG_IND, KER_LANG_ID_ZU), userHandle, serverHandle);  // not listed
  KerMessSendFrom(LangMess(LANG_REMOVE_LANG_IND), userHandle, serverHandle);  // names no language
  KerMessSendFrom(LangMess(LANG_INIT_DONE_IND), userHandle, serverHandle);
  KerMessSendFrom(LangMess(LANG_INIT_DONE_IND), userHandle, serverHandle);
  KerMessSendFrom(LangMess(LANG_CLOSE_FILES_CONF), userHandle, serverHandle);  // other ids: nothing

  ASSERT_TRUE(Eventually([&] { return user.langMessages.load() == 8; }));
  // Every removal is answered, also one that changes nothing.
  ASSERT_TRUE(Eventually([&] { return server.Count(LANG_REMOVE_LANG_RESP) == 3; }));
  EXPECT_EQ(user.client.Table, nullptr);
  EXPECT_EQ(user.client.TableHandle, 0);
  EXPECT_EQ(user.initDone.load(), 1);
  std::vector<std::vector<KER_T_LANG_ID>> changes = user.Changes();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0],
            (std::vector<KER_T_LANG_ID>{KER_LANG_ID_EN, KER_LANG_ID_DE, KER_LANG_ID_FR, KER_LANG_ID_IT}));
  EXPECT_EQ(changes[1], (std::vector<KER_T_LANG_ID>{KER_LANG_ID_EN, KER_LANG_ID_FR, KER_LANG_ID_IT}));
  EXPECT_EQ(changes[2], changes[1]);
  {
    std::lock_guard<std::mutex> l(user.mu);
    EXPECT_EQ(user.removed, (std::vector<KER_T_LANG_ID>{KER_LANG_ID_DE, KER_LANG_ID_ZU}));
  }
  EXPECT_STREQ(KerLangGetText(user.client.Table, KER_LANG_ID_EN, 0), "unknown");
}

}  // namespace

namespace {

TEST_F(LangKernelTest, ServerTakesAnInMemoryTableOrStartsWithoutTexts) {
  // In-memory texts given with the init block.
  LangSrvInit init{nullptr, kLangs, 4};
  KerThreadDesc desc = LangSrvThreadDesc;
  desc.InitBlock = &init;
  KER_T_HANDLE server = KerThreadCreate(&desc);
  ASSERT_NE(server, 0);
  User user;
  StopKernelFirst stopFirst;
  user.Start();
  ASSERT_TRUE(Eventually([&] { return user.initDone.load() == 1; }));
  EXPECT_EQ(user.client.LangCount, 4u);
  EXPECT_STREQ(KerLangGetText(user.client.Table, KER_LANG_ID_DE_CH, 1), "Goodbye");
  KerRequestExit(server);
  ASSERT_TRUE(Eventually([&] {
    KerHandleObject* alive = KerHandleLookupAlive(server);
    if (alive) KerHandleUnref(alive);
    return alive == nullptr;
  }));
  // The client's reference keeps the table readable after the server ended.
  EXPECT_STREQ(KerLangGetText(user.client.Table, KER_LANG_ID_DE_CH, 0), "Grüezi");

  // The plain descriptor, as the start-up creates it, finds no language folder here: the server is
  // ready all the same and hands out an empty table.
  KER_T_HANDLE plain = KerThreadCreate(&LangSrvThreadDesc);
  ASSERT_NE(plain, 0);
  ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(plain) == 1; }));
  User second;
  second.Start();
  ASSERT_TRUE(Eventually([&] { return second.initDone.load() == 1; }));
  EXPECT_EQ(second.client.LangCount, 0u);
  EXPECT_NE(second.client.Table, nullptr);
  EXPECT_STREQ(KerLangGetText(second.client.Table, KER_LANG_ID_EN, 0), "unknown");
}

}  // namespace
