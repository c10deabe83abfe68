// Client link entries: the mirrored link infos and the trace ids each end receives, connection
// only when both sides are open, and detaching from one peer at a time.
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"

namespace strmtest {
namespace {

// A stream object that records the link info of every data link offered to it.
struct LinkObj {
  StrmObj obj{};
  StrmObjClassOps ops{};
  StrmDataPath path{};
  StrmDataPathOps pathOps{};
  std::mutex mu;
  std::vector<std::pair<int32_t, StrmLinkInfo>> got;  // kind, info

  static StrmDataPath* PathForLink(StrmObj* o, const KerLinkInfo* info) {
    auto* self = static_cast<LinkObj*>(o->Owner);
    StrmLinkInfo li{};
    memcpy(&li, info->UserData, std::min<uint32_t>(info->UserLen, sizeof li));
    std::lock_guard<std::mutex> l(self->mu);
    self->got.push_back({info->PeerKind, li});
    return &self->path;
  }
  void Create(const char* name, int32_t type, uint32_t attachMode, uint16_t base) {
    ops = *StrmObjBaseOpsDefaults();
    ops.PathForLink = PathForLink;
    ops.DestroyCheck = [](StrmObj*) { return 0; };  // the test destroys, the memory outlives the kernel
    StrmObjDesc d;
    StrmObjDescInit(&d, this, &ops);
    StrmObjDescNameSet(&d, "%s", name);
    d.Type = type;
    d.TraceDesc.AttachMode = attachMode;
    for (int i = 1; i < 5; ++i) d.TraceDesc.Ids[i] = uint16_t(base + i);  // RX 1, RX data 2, TX 3, TX data 4
    StrmObjCreate(&obj, &d);
    StrmDataPathOpsDefaults(&pathOps);
    StrmDataPathInit(&path, this, &pathOps, &obj);
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return got.size();
  }
};

class Links : public StrmTest {
 protected:
  Runner user_;
  std::vector<std::unique_ptr<LinkObj>> kept_;  // freed after the kernel has stopped
  void SetUp() override {
    StrmTest::SetUp();
    ASSERT_GT(user_.Start("LinkUser"), 0);
  }
  bool WaitCount(LinkObj& o, size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (o.Count() < n && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    return o.Count() >= n;
  }
};

TEST_F(Links, EachEndGetsTheMirroredInfoWithTheTraceIdsTheRulesChoose) {
  constexpr uint16_t N = STRM_TRACE_NONE;
  struct Row {
    const char* name;
    uint32_t mode, attachA, attachB;
    StrmLinkInfo wantA, wantB;  // Size, Mode, Slot, PeerType, RX ctrl/data, TX ctrl/data
  } rows[] = {
      {"RX, both offer everything", CDRI_E_MODE_RX, 3, 3,
       {24, 1, 1, 20, 101, 102, 103, 104}, {24, 2, 2, 10, 103, 104, 101, 102}},
      {"RXTX, A offers nothing, B offers TX", CDRI_E_MODE_RXTX, 0, 2,
       {24, 3, 1, 20, 203, 204, N, N}, {24, 3, 2, 10, N, N, 203, 204}},
      {"TX, A offers RX, B offers RX", CDRI_E_MODE_TX, 1, 1,
       {24, 2, 1, 20, 101, 102, 201, 202}, {24, 1, 2, 10, 201, 202, 101, 102}},
      {"NONE, neither offers", CDRI_E_MODE_NONE, 0, 0,
       {24, 0, 1, 20, N, N, N, N}, {24, 0, 2, 10, N, N, N, N}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = std::make_unique<LinkObj>(), b = std::make_unique<LinkObj>();
    StrmClientLinkEntry entry;
    user_.Run([&] {
      a->Create("A", 10, row.attachA, 100);
      b->Create("B", 20, row.attachB, 200);
      a->obj.ObjFlags |= STRM_OBJ_OPEN;
      b->obj.ObjFlags |= STRM_OBJ_OPEN;
      StrmClientLinkEntryInit(&entry, row.mode, &a->obj, 1, &b->obj, 2);
      StrmClientLinkAttach(&entry);
      if (row.mode == 0) {
        EXPECT_EQ(uint32_t(STRM_LINK_ATTACHED), entry.Flags);  // mode 0 never connects by itself
        EXPECT_EQ(1, StrmClientLinkConnect(&entry));
      }
    });
    ASSERT_TRUE(WaitCount(*a, 1));
    ASSERT_TRUE(WaitCount(*b, 1));
    EXPECT_EQ(1, a->got[0].first);
    EXPECT_EQ(2, b->got[0].first);
    EXPECT_EQ(0, memcmp(&row.wantA, &a->got[0].second, sizeof(StrmLinkInfo)));
    EXPECT_EQ(0, memcmp(&row.wantB, &b->got[0].second, sizeof(StrmLinkInfo)));
    user_.Run([&] {
      StrmClientLinkDetach(&entry);
      StrmObjDestroy(&a->obj);
      StrmObjDestroy(&b->obj);
    });
    kept_.push_back(std::move(a));
    kept_.push_back(std::move(b));
  }
}

TEST_F(Links, AnEntryConnectsOnlyWhenBothAreOpenAndDetachFromTakesOneEntry) {
  auto a = std::make_unique<LinkObj>(), b = std::make_unique<LinkObj>();
  auto* twice = static_cast<StrmClientLinkEntry*>(calloc(2, sizeof(StrmClientLinkEntry)));
  user_.Run([&] {
    a->Create("A", 10, 1, 100);
    b->Create("B", 20, 1, 200);
    a->obj.ObjFlags |= STRM_OBJ_OPEN;
    for (int i = 0; i < 2; ++i) {
      StrmClientLinkEntryInit(&twice[i], CDRI_E_MODE_RXTX, &a->obj, 1, &b->obj, 2);
      StrmClientLinkAttach(&twice[i]);
      EXPECT_EQ(uint32_t(STRM_LINK_ATTACHED), twice[i].Flags);  // B is not open
    }
    StrmClientLinkAttach(&twice[0]);  // a second attach detaches first: still two entries
    EXPECT_EQ(2u, a->obj.ClientLinks.count);
    StrmClientLinkWalk(&a->obj, StrmClientLinkDetachFrom, &b->obj);
    EXPECT_EQ(1u, a->obj.ClientLinks.count);
    EXPECT_EQ(1u, b->obj.ClientLinks.count);
    // The first entry in A's list went: twice[1], since twice[0] was attached again behind it.
    EXPECT_EQ(0u, twice[1].Flags & STRM_LINK_ATTACHED);
    EXPECT_EQ(uint32_t(STRM_LINK_ATTACHED), twice[0].Flags);
    StrmObjDestroy(&a->obj);
    EXPECT_EQ(0u, b->obj.ClientLinks.count);
    StrmObjDestroy(&b->obj);
  });
  free(twice);
  kept_.push_back(std::move(a));
  kept_.push_back(std::move(b));
}

}  // namespace
}  // namespace strmtest
