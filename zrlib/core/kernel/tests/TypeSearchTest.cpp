#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/kernel/tests/KernelFixture.h"

namespace {

constexpr uint16_t kApp = KER_MESS_GROUP_QOV;
constexpr uint16_t kAsk = 1, kNotify = 7;
constexpr uint32_t kDb = 26;

// A thread that asks for the database provider on kAsk and again when it is notified.
struct Asker {
  Probe& probe;
  std::atomic<KER_T_HANDLE> last{-1000};
  std::atomic<int> asked{0};
  std::atomic<int> notified{0};  // notices handled: the probe records a message before its hook runs
  Asker(Probe& p, const char* name) : probe(p) {
    probe.onMessage = [this](KerMess* m) {
      if (m->Group == kApp && (m->Id == kAsk || m->Id == kNotify)) {
        last.store(KerTypeSearchFindDb(KerNotifyId{kApp, kNotify}));
        asked.fetch_add(1);
        if (m->Id == kNotify) notified.fetch_add(1);
      }
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    probe.Start(name);
  }
  KER_T_HANDLE Ask() {
    int before = asked.load();
    KerMessSend(KerMessNew(kApp, kAsk, 0), probe.handle);
    Eventually([&] { return asked.load() > before; });
    return last.load();
  }
};

// A provider of the database type that says it is ready once it has declared the type.
KER_T_HANDLE StartProvider(Probe& p, const char* name) {
  p.onCreate = [] {
    KerServeTypeId(kDb, 1);
    KerSetReady(1);
  };
  p.onMessage = [](KerMess* m) {
    if (m->Group == kApp && m->Id == 2) KerSetReady(0);
    if (m->Group == kApp && m->Id == 3) return 1;  // ends the thread
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  return p.Start(name);
}

using TypeSearch = KernelTest;

TEST_F(TypeSearch, AskersWaitForAProviderThatAppearsLater) {
  Asker a(NewProbe(), "asker a"), b(NewProbe(), "asker b");
  EXPECT_EQ(a.Ask(), 0);
  EXPECT_EQ(b.Ask(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a.probe.Count(kApp, kNotify), 0u);

  Probe& provider = NewProbe();
  KER_T_HANDLE h = StartProvider(provider, "db");
  ASSERT_TRUE(Eventually([&] { return a.last.load() == h && b.last.load() == h; }));
  for (Asker* asker : {&a, &b}) {
    auto notes = asker->probe.Of(kApp, kNotify);
    ASSERT_EQ(notes.size(), 1u) << "each asker is told once";
    EXPECT_EQ(notes[0].src, h) << "the notice comes from the provider";
  }
  EXPECT_EQ(a.Ask(), h) << "later questions are answered at once";
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(a.probe.Count(kApp, kNotify), 1u);
  StopKernel();
}

// Only a question asked before any provider is known waits; once the search has an answer (a
// provider, or invalid after losing one) a question is answered at once and nothing is queued, so
// polling is safe from there on.
TEST_F(TypeSearch, LostProvidersGiveInvalidUntilANewOneIsReady) {
  Asker a(NewProbe(), "asker");
  EXPECT_EQ(a.Ask(), 0) << "the first question waits";
  Probe& first = NewProbe();
  KER_T_HANDLE h1 = StartProvider(first, "db one");
  ASSERT_TRUE(Eventually([&] { return a.notified.load() == 1; }));
  EXPECT_EQ(a.last.load(), h1);
  EXPECT_EQ(a.Ask(), h1);

  KerMessSend(KerMessNew(kApp, 2, 0), h1);  // unready
  ASSERT_TRUE(Eventually([&] { return a.Ask() == KER_HANDLE_TYPE_INVALID; }));
  KerMessSend(KerMessNew(kApp, 3, 0), h1);  // ends
  ASSERT_TRUE(Eventually([&] { return first.destroyed.load() == 1; }));
  EXPECT_EQ(a.Ask(), KER_HANDLE_TYPE_INVALID) << "not queued meanwhile";

  Probe& second = NewProbe();
  KER_T_HANDLE h2 = StartProvider(second, "db two");
  ASSERT_TRUE(Eventually([&] { return a.Ask() == h2; }));
  EXPECT_EQ(a.probe.Count(kApp, kNotify), 1u) << "only the first question waited";
  StopKernel();
}

TEST_F(TypeSearch, AScheduledObjectThatEndsWhileWaitingIsForgotten) {
  static std::atomic<KER_T_HANDLE> objectAnswer{-1000};
  static std::atomic<int> objectNotified{0};
  objectAnswer.store(-1000);
  objectNotified.store(0);
  Probe& owner = NewProbe();
  ASSERT_GT(owner.Start("owner"), 0);
  std::atomic<KER_T_HANDLE> object{0};
  owner.onMessage = [&](KerMess* m) {
    if (m->Group == kApp && m->Id == 1) {
      KerSchedObjectDesc d;
      KerSchedObjectDescInit(&d);
      d.Name = "waiting object";
      d.Context = &objectAnswer;
      d.Ops.Message = [](void*, KerMess* msg) {
        if (msg->Group == kApp && msg->Id == kAsk)
          objectAnswer.store(KerTypeSearchFindDb(KerNotifyId{kApp, kNotify}));
        if (msg->Group == kApp && msg->Id == kNotify) objectNotified.fetch_add(1);
        return 0;
      };
      object.store(KerSchedObjectCreate(&d));
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  KerMessSend(KerMessNew(kApp, 1, 0), owner.handle);
  ASSERT_TRUE(Eventually([&] { return object.load() != 0; }));
  KerMessSend(KerMessNew(kApp, kAsk, 0), object.load());
  ASSERT_TRUE(Eventually([] { return objectAnswer.load() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the monitor links up
  KerHandleClose(object.load());

  Asker later(NewProbe(), "later");
  EXPECT_EQ(later.Ask(), 0);
  Probe& provider = NewProbe();
  KER_T_HANDLE h = StartProvider(provider, "db");
  ASSERT_TRUE(Eventually([&] { return later.last.load() == h; })) << "the search goes on for the others";
  EXPECT_EQ(objectNotified.load(), 0);
  StopKernel();
}

}  // namespace
