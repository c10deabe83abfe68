// Exports and proxies over two channels on a running kernel: a message posted to a proxy reaches the
// remote object from the proxy of its sender, with the handle it carries mapped; frames for objects
// that were not exported are dropped; proxies vanish with the channel.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "zrlib/bus/msgb/tests/ChanHarness.h"
#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/bus/msgb/MsgbRemote.h"

namespace {

using namespace msgbtest;

// What the kernel hands to the channel threads and the test objects, collected for the test thread.
std::mutex g_lock;
std::map<KER_T_HANDLE, std::vector<KerMess*>> g_inbox;

int Collect(void* context, KerMess* m) {
  KerMessAddRef(m);
  std::lock_guard<std::mutex> lock(g_lock);
  g_inbox[KER_T_HANDLE(reinterpret_cast<intptr_t>(context))].push_back(m);
  return 0;  // the object goes on
}

KER_T_HANDLE NewObject(const char* name, intptr_t key) {
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = name;
  d.Ops.Message = Collect;
  d.Context = reinterpret_cast<void*>(key);
  return KerSchedObjectCreate(&d);
}

std::vector<KerMess*> Take(intptr_t key) {
  std::lock_guard<std::mutex> lock(g_lock);
  std::vector<KerMess*> v;
  v.swap(g_inbox[KER_T_HANDLE(key)]);
  return v;
}

// The test thread plays both channel threads: it hands each channel what the kernel queued for it.
void RunChannel(Node& n, intptr_t key) {
  for (KerMess* m : Take(key)) {
    if (m->Group == KER_MESS_GROUP_MSGB_CHAN) {
      MsgbCoreChanLocalMessage(&n.chan, m);
      continue;
    }
    if (m->Group == KER_MESS_GROUP_SYSTEM)
      MsgbCoreChanSystemMessage(&n.chan, m);
    else if (m->Group == KER_MESS_GROUP_MSGB_MNG)
      MsgbCoreChanMngMessage(&n.chan, m);
    KerMessRelease(m);
  }
}

template <typename F>
bool Until(Node& a, Node& b, F done) {
  for (int i = 0; i < 5000; ++i) {
    RunChannel(a, 1);
    RunChannel(b, 2);
    Pump(a, b);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

KER_MSGB_CORE_S_CHAN_CONFIG_XML NotTimed() {
  KER_MSGB_CORE_S_CHAN_CONFIG_XML c{};
  c.DbCfgFlags = KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED;
  return c;
}

TEST(MsgbRemote, AMessageToAProxyArrivesFromTheProxyOfItsSenderWithHandlesMapped) {
  KerServices services{};
  MsgbFillServices(&services);
  KerStartParams p;
  KerStartParamsInit(&p);
  p.SchedulerThreads = 1;
  ScopedKernel kernel(p, &services);
  KER_T_HANDLE chanA = NewObject("chan A", 1), chanB = NewObject("chan B", 2);
  KER_T_HANDLE x = NewObject("x on B", 3), y = NewObject("y on A", 4);
  KerSchedObjectSetAllSystem(y);  // y looks at the answers to its port search itself
  {
    KER_MSGB_CORE_S_CHAN_CONFIG_XML typesWanted = NotTimed();
    typesWanted.CodeCfgFlags = KER_MSGB_CHAN_CODE_CFG_FLAGS_THREAD_TYPE_ENABLE;
    Node a(typesWanted, kOwner, false, nullptr, nullptr, chanA);
    Node b(NotTimed(), kOwner, false, nullptr, nullptr, chanB);
    MsgbCoreChanLinkUp(&a.chan);
    MsgbCoreChanLinkUp(&b.chan);
    ASSERT_TRUE(Until(a, b, [&] { return a.chan.Connected && b.chan.Connected; }));

    // B exports x; A stands for it with a proxy and tells B the proxy's handle.
    ASSERT_NE(MsgbExport(&b.chan, x, 1), nullptr);
    ASSERT_TRUE(Until(a, b, [&] { return b.chan.ExportsByPeerHandle.size() == 1; }));
    ASSERT_EQ(a.chan.Proxies.count(x), 1u);
    KER_T_HANDLE px = a.chan.Proxies[x]->Base.handle;
    EXPECT_EQ(b.chan.ExportsByPeerHandle.begin()->first, px);
    char name[KER_HANDLE_NAME_MAX + 1];
    ASSERT_TRUE(KerHandleGetName(px, name));
    EXPECT_STREQ(name, "x on B");

    // x declares a type on B; a port search on A finds it through the proxy, version 1.
    uint32_t declared[2] = {55, 3};
    KerMess* decl = KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_TYPE_DECLARED, 8);
    std::memcpy(KerMessPayload(decl), declared, 8);
    decl->Len = 8;
    ASSERT_EQ(KerMessSendFrom(decl, chanB, x), 1);
    ASSERT_TRUE(Until(a, b, [&] { return !a.chan.Proxies[x]->ServedTypes.empty(); }));
    uint32_t wanted = 55;
    KerMess* search = KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_TYPE_SEARCH, 4);
    std::memcpy(KerMessPayload(search), &wanted, 4);
    search->Len = 4;
    KerMessBroadcastFrom(search, y, nullptr, nullptr);
    std::vector<KerMess*> found;
    ASSERT_TRUE(Until(a, b, [&] {
      for (KerMess* f : Take(4)) found.push_back(f);
      return !found.empty();
    }));
    EXPECT_EQ(found[0]->Id, KER_MESS_ENUM_SYSTEM_TYPE_DECLARED);
    EXPECT_EQ(found[0]->SrcHandle, px);
    uint32_t pair[2];
    std::memcpy(pair, KerMessPayload(found[0]), 8);
    EXPECT_EQ(pair[0], 55u);
    EXPECT_EQ(pair[1], 1u);
    for (KerMess* f : found) KerMessRelease(f);

    // y posts to the proxy, naming itself and an object B cannot know.
    KerMess* m = KerMessNew(70, 5, 64);
    KerMessAddThreadHandleIe(&m, y);
    KerMessAddThreadHandleIe(&m, chanA);
    KerMessAddThreadHandleIe(&m, 0x7ffffff);
    m->Flags |= 0x100;
    ASSERT_EQ(KerMessSendFrom(m, px, y), 1);
    std::vector<KerMess*> got;
    ASSERT_TRUE(Until(a, b, [&] {
      auto more = Take(3);
      got.insert(got.end(), more.begin(), more.end());
      return !got.empty();
    }));
    ASSERT_EQ(b.chan.Proxies.count(y), 1u);
    KER_T_HANDLE py = b.chan.Proxies[y]->Base.handle;
    KerMess* in = got[0];
    EXPECT_EQ(in->Group, 70);
    EXPECT_EQ(in->Id, 5);
    EXPECT_EQ(in->SrcHandle, py);
    EXPECT_EQ(in->Flags & 0x100u, 0u);
    auto* h1 = static_cast<KER_T_HANDLE*>(KerMessFindIe(in, IE_THREAD_HANDLE));
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(*h1, py);
    auto* h2 = static_cast<KER_T_HANDLE*>(KerMessFindNextIe(in, h1, IE_THREAD_HANDLE));
    ASSERT_NE(h2, nullptr);
    // A scheduled object named in a message is exported with it.
    ASSERT_EQ(b.chan.Proxies.count(chanA), 1u);
    EXPECT_EQ(*h2, b.chan.Proxies[chanA]->Base.handle);
    // A handle of nothing is announced, stands in the message as a proxy, and is destroyed after it.
    auto* h3 = static_cast<KER_T_HANDLE*>(KerMessFindNextIe(in, h2, IE_THREAD_HANDLE));
    ASSERT_NE(h3, nullptr);
    EXPECT_NE(*h3, 0);
    EXPECT_NE(*h3, 0x7ffffff);
    ASSERT_TRUE(Until(a, b, [&] { return b.chan.Proxies.count(0x7ffffff) == 0; }));
    EXPECT_EQ(KerHandleLookupAlive(*h3), nullptr);
    EXPECT_TRUE(a.chan.PendingDeadExports.empty());
    for (KerMess* g : got) KerMessRelease(g);

    // Shared memory offered with a message is read on the other side through its own handle.
    KER_T_HANDLE shm = KerShmCreate(4096, 0, nullptr);
    ASSERT_NE(shm, 0);
    auto* mine = static_cast<KerShm*>(KerHandleLookup(shm));
    KerShmMap(mine);
    ASSERT_EQ(mine->State, KER_SHM_STATE_MAPPED);
    std::memcpy(mine->Base, "written on A", 13);
    KerMess* offer = KerMessNew(70, 7, 32);
    KerMessAddIe(&offer, &shm, IE_SHARED_MEM_HANDLE, sizeof shm);
    offer->Flags |= 4;
    ASSERT_EQ(KerMessSendFrom(offer, px, y), 1);
    std::vector<KerMess*> offered;
    ASSERT_TRUE(Until(a, b, [&] {
      for (KerMess* f : Take(3)) offered.push_back(f);
      return !offered.empty();
    }));
    auto* imported = static_cast<KER_T_HANDLE*>(KerMessFindIe(offered[0], IE_SHARED_MEM_HANDLE));
    ASSERT_NE(imported, nullptr);
    ASSERT_NE(*imported, 0);
    EXPECT_NE(*imported, shm);
    auto* theirs = static_cast<KerShm*>(KerHandleLookup(*imported));
    ASSERT_NE(theirs, nullptr);
    KerShmMap(theirs);
    ASSERT_EQ(theirs->State, KER_SHM_STATE_MAPPED);
    EXPECT_STREQ(static_cast<char*>(theirs->Base), "written on A");
    KerHandleUnref(theirs);
    KerHandleUnref(mine);
    const KER_T_HANDLE importedHandle = *imported;
    for (KerMess* f : offered) KerMessRelease(f);
    // A lets go of the memory: B is told and lets go of its own handle too.
    ASSERT_EQ(b.chan.SharedMemImports.size(), 1u);
    KerHandleClose(shm);
    ASSERT_TRUE(Until(a, b, [&] { return b.chan.SharedMemImports.empty(); }));
    EXPECT_TRUE(a.chan.SharedMemExports.empty());
    EXPECT_EQ(KerHandleLookupAlive(importedHandle), nullptr);

    // A frame naming an object B never exported is dropped.
    KerMess* stray = KerMessNew(70, 6, 0);
    stray->SrcHandle = y;
    MsgbCoreChanQueue(&a.chan, stray, chanB);
    ASSERT_TRUE(Until(a, b, [&] { return b.chan.DroppedFrames == 1; }));
    EXPECT_TRUE(Take(2).empty());

    // A's link goes: its proxies vanish, and a post to one is refused.
    MsgbCoreChanLinkDown(&a.chan);
    EXPECT_EQ(KerHandleLookupAlive(px), nullptr);
    EXPECT_TRUE(a.chan.Proxies.empty());
    EXPECT_TRUE(a.chan.Exports.empty());
  }
  for (intptr_t k = 1; k <= 4; ++k)
    for (KerMess* m : Take(k)) KerMessRelease(m);
  for (KER_T_HANDLE h : {chanA, chanB, x, y}) KerHandleClose(h);
  for (KerHandleObject* o = KerHandleFirst(KER_HANDLE_TYPE_SHARED_MEMORY); o; o = KerHandleNext(o)) KerHandleCloseObject(o);
  KerHandleIterEnd(KER_HANDLE_TYPE_SHARED_MEMORY, nullptr);
  kernel.Stop();
}

}  // namespace

namespace {

TEST(MsgbRemote, AMessageFromCReachesAsObjectThroughTheProxyOnB) {
  KerServices services{};
  MsgbFillServices(&services);
  KerStartParams p;
  KerStartParamsInit(&p);
  p.SchedulerThreads = 1;
  ScopedKernel kernel(p, &services);
  // Keys 11..14 are the channel threads a1 (A to B), b1 (B to A), b2 (B to C), c2 (C to B).
  KER_T_HANDLE ta1 = NewObject("a1", 11), tb1 = NewObject("b1", 12), tb2 = NewObject("b2", 13),
               tc2 = NewObject("c2", 14);
  KER_T_HANDLE x = NewObject("x on A", 15), z = NewObject("z on C", 16);
  {
    KER_MSGB_CORE_S_CHAN_CONFIG_XML thirdNode = NotTimed();
    thirdNode.CodeCfgFlags = KER_MSGB_CHAN_CODE_CFG_FLAGS_THREAD_REMOTE_ENABLE;  // A takes C's objects via B
    Node a1(thirdNode, kOwner, false, nullptr, nullptr, ta1);
    Node b1(NotTimed(), kOwner, false, nullptr, nullptr, tb1);
    Node b2(NotTimed(), kOwner, false, nullptr, nullptr, tb2);
    Node c2(NotTimed(), kOwner, false, nullptr, nullptr, tc2);
    std::vector<std::pair<Node*, intptr_t>> all = {{&a1, 11}, {&b1, 12}, {&b2, 13}, {&c2, 14}};
    auto until = [&](auto done) {
      for (int i = 0; i < 5000; ++i) {
        for (auto [n, key] : all) RunChannel(*n, key);
        Pump(a1, b1);
        Pump(b2, c2);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    };
    for (auto [n, key] : all) MsgbCoreChanLinkUp(&n->chan);
    ASSERT_TRUE(until([&] { return a1.chan.Connected && b1.chan.Connected && b2.chan.Connected && c2.chan.Connected; }));

    // A exports x to B; B exports its proxy of x on to C.
    ASSERT_NE(MsgbExport(&a1.chan, x, 1), nullptr);
    ASSERT_TRUE(until([&] { return b1.chan.Proxies.count(x) == 1; }));
    KER_T_HANDLE onB = b1.chan.Proxies[x]->Base.handle;
    EXPECT_EQ(MsgbExport(&b1.chan, onB, 1), nullptr);  // never back over its own channel
    ASSERT_NE(MsgbExport(&b2.chan, onB, 1), nullptr);
    ASSERT_TRUE(until([&] { return c2.chan.Proxies.count(onB) == 1; }));
    KER_T_HANDLE onC = c2.chan.Proxies[onB]->Base.handle;

    ASSERT_EQ(KerMessSendFrom(KerMessNew(71, 9, 0), onC, z), 1);
    std::vector<KerMess*> got;
    ASSERT_TRUE(until([&] {
      for (KerMess* f : Take(15)) got.push_back(f);
      return !got.empty();
    }));
    EXPECT_EQ(got[0]->Group, 71);
    EXPECT_EQ(got[0]->Id, 9);
    // It comes from A's proxy of B's proxy of z.
    ASSERT_EQ(b2.chan.Proxies.count(z), 1u);
    KER_T_HANDLE zOnB = b2.chan.Proxies[z]->Base.handle;
    ASSERT_EQ(a1.chan.Proxies.count(zOnB), 1u);
    EXPECT_EQ(got[0]->SrcHandle, a1.chan.Proxies[zOnB]->Base.handle);
    for (KerMess* f : got) KerMessRelease(f);
  }
  for (intptr_t k = 11; k <= 16; ++k)
    for (KerMess* m : Take(k)) KerMessRelease(m);
  for (KER_T_HANDLE h : {ta1, tb1, tb2, tc2, x, z}) KerHandleClose(h);
  kernel.Stop();
}

}  // namespace
