// Accessory control targets: shared slots, holders, the volume keys' unmute and notifications.
#include "qov/cache/QovCtrlTarget.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Make attaches each control to this one key, so controls of the same type meet in one slot of one
// target.
constexpr DRUMLT_S_QOV_CONTROL_TARGET_KEY kZone{DRUMLT_E_QOV_CONTROL_TARGET_TYPE_ZONE, 5};
constexpr int32_t MUTE = DRUMLT_E_QOV_CONTROL_TYPE_MUTE;
constexpr int32_t SELECT = DRUMLT_E_QOV_CONTROL_TYPE_ZONE_SOURCE_SELECT;
constexpr int32_t BUTTON = DRUMLT_E_CONTROL_TYPE_BUTTON;

struct Seen {
  int32_t control;  // the control called, 0 for the target hook
  DRUMLT_S_QOV_CONTROL_TARGET_STATUS status;
};
// The callbacks are plain functions without captures, so they record into this global; SetUp
// empties it because it outlives each fixture.
std::vector<Seen> g_seen;

// The status is copied by value, so a record stays valid whatever happens to the pointed-to status
// after the callback.
void OnStatus(void*, const DRUMLT_S_QOV_CONTROL_TARGET_STATUS* z, QovCtrlControl* w) {
  g_seen.push_back({w->Id, *z});
}
void OnTarget(QovCtrlTarget*, const DRUMLT_S_QOV_CONTROL_TARGET_STATUS* z) {
  g_seen.push_back({0, *z});
}

class CtrlTargets : public testing::Test {
 protected:
  QovCache cache;
  void SetUp() override {
    g_seen.clear();
    QovCtrlSetTargetHook(OnTarget);
  }
  // The hook is set without a cache argument, so it is reset here rather than left in place for
  // tests that follow.
  void TearDown() override { QovCtrlSetTargetHook(nullptr); }
  // Attaching reports the slots through OnStatus, so a test that counts notifications clears
  // g_seen after its Make calls.
  void Make(QovCtrlControl* w, int32_t type, int32_t id) {
    QovCtrlControlInit(w, type, id, OnStatus, nullptr, 1);
    QovCtrlTargetAttach(&cache, w, kZone);
  }
  // The last status a control (or the hook, 0) saw; Type -1 when none.
  DRUMLT_S_QOV_CONTROL_TARGET_STATUS Last(int32_t control) {
    // Searching from the newest record back returns the latest status when a control was notified
    // several times.
    for (auto it = g_seen.rbegin(); it != g_seen.rend(); ++it)
      if (it->control == control) return it->status;
    return {{-1, -1}, {-1, -1}, {-1, -1}};
  }
  void Expect(int32_t control, int32_t type, int32_t holder, int32_t valueType, int32_t specific) {
    auto z = Last(control);
    EXPECT_EQ(z.ControlKey.Type, type) << "control " << control;
    EXPECT_EQ(z.ControlKey.Id, holder) << "control " << control;
    EXPECT_EQ(z.Value.Type, valueType) << "control " << control;
    EXPECT_EQ(z.Value.Specific, specific) << "control " << control;
  }
};

}  // namespace

TEST_F(CtrlTargets, TwoMuteKeysShareOneLatchedSlot) {
  QovCtrlControl a, b;
  Make(&a, MUTE, 1);
  Make(&b, MUTE, 2);
  g_seen.clear();
  QovCtrlTargetsToggle(&cache, &a, {BUTTON, 1});
  Expect(1, MUTE, 1, BUTTON, 1);
  Expect(2, MUTE, 1, BUTTON, 1);
  Expect(0, MUTE, 1, BUTTON, 1);
  // One hook call plus one call for each of the two attached controls.
  EXPECT_EQ(g_seen.size(), 3u);
  QovCtrlTargetsToggle(&cache, &b, {BUTTON, 1});
  Expect(1, MUTE, 1, BUTTON, 0);  // released with the holder's id
  Expect(2, MUTE, 1, BUTTON, 0);
  DRUMLT_S_QOV_CONTROL_TARGET_STATUS z;
  // The release was announced with holder 1, but the stored slot already reads -1: the
  // notification names who held it, the slot that nobody does.
  ASSERT_EQ(QovCtrlTargetGetStatus(&cache, &b, &z), 1);
  EXPECT_EQ(z.ControlKey.Id, -1);
  // The target's binds point at these local controls, so each is detached before it goes out of
  // scope; the cache belongs to the fixture and lives longer.
  QovCtrlControlDetachAll(&cache, &a);
  QovCtrlControlDetachAll(&cache, &b);
}

TEST_F(CtrlTargets, AVolumeKeyOnAMutedZoneOnlyUnmutes) {
  QovCtrlControl mute, up, down;
  Make(&mute, MUTE, 1);
  Make(&up, DRUMLT_E_QOV_CONTROL_TYPE_VOLUME_UP, 3);
  Make(&down, DRUMLT_E_QOV_CONTROL_TYPE_VOLUME_DOWN, 4);
  QovCtrlTargetsToggle(&cache, &mute, {BUTTON, 1});
  g_seen.clear();
  // The zone is muted, so this press is spent on releasing control 1's mute, and the next volume
  // key finds the zone unmuted.
  QovCtrlTargetsToggle(&cache, &up, {0, 0});
  Expect(1, MUTE, 1, BUTTON, 0);
  EXPECT_EQ(Last(3).ControlKey.Type, -1);  // no volume step reported
  // Not muted: the volume key is a trigger, reported every time.
  g_seen.clear();
  QovCtrlTargetsToggle(&cache, &down, {0, 0});
  Expect(4, DRUMLT_E_QOV_CONTROL_TYPE_VOLUME_DOWN, 4, DRUMLT_E_CONTROL_TYPE_TRIGGER, 0);
  EXPECT_EQ(Last(1).ControlKey.Type, -1);
  for (auto* w : {&mute, &up, &down}) QovCtrlControlDetachAll(&cache, w);
}

TEST_F(CtrlTargets, ReselectingASelectorClears) {
  QovCtrlControl sel;
  Make(&sel, SELECT, 9);
  QovCtrlTargetsToggle(&cache, &sel, {DRUMLT_E_CONTROL_TYPE_SELECTOR, 42});
  Expect(9, SELECT, 9, DRUMLT_E_CONTROL_TYPE_SELECTOR, 42);
  // Toggling the value already held clears the selection: 42 on 42 reports Specific 0, still under
  // holder 9.
  QovCtrlTargetsToggle(&cache, &sel, {DRUMLT_E_CONTROL_TYPE_SELECTOR, 42});
  Expect(9, SELECT, 9, DRUMLT_E_CONTROL_TYPE_SELECTOR, 0);
  DRUMLT_S_QOV_CONTROL_TARGET_STATUS z;
  ASSERT_EQ(QovCtrlTargetGetStatus(&cache, &sel, &z), 1);
  EXPECT_EQ(z.ControlKey.Id, -1);
  QovCtrlControlDetachAll(&cache, &sel);
}

TEST_F(CtrlTargets, EqualSetStatesNotifyOnce) {
  QovCtrlControl a;
  Make(&a, MUTE, 1);
  g_seen.clear();
  QovCtrlTargetsSetState(&cache, &a, {BUTTON, 1});
  // Unlike a toggle, setting the state already held changes nothing, so no release and no second
  // notification follow.
  QovCtrlTargetsSetState(&cache, &a, {BUTTON, 1});
  EXPECT_EQ(g_seen.size(), 2u);  // the hook and the control, once
  // The database side sets a slot of a target by key; an unknown target is left alone.
  QovCtrlTargetSetValue(&cache, {MUTE, 77}, kZone, {BUTTON, 0});
  // The key passed in has id 77, yet the release is reported under holder 1.
  Expect(1, MUTE, 1, BUTTON, 0);
  QovCtrlTargetSetValue(&cache, {MUTE, 77}, {DRUMLT_E_QOV_CONTROL_TARGET_TYPE_ZONE, 6}, {BUTTON, 1});
  // Two calls for the set and two for the release; zone 6 has no target and adds none.
  EXPECT_EQ(g_seen.size(), 4u);
  QovCtrlControlDetachAll(&cache, &a);
}

TEST_F(CtrlTargets, DetachingTheHolderReleasesAndTheLastDetachFreesTheTarget) {
  QovCtrlControl a, b;
  Make(&a, MUTE, 1);
  Make(&b, MUTE, 2);
  QovCtrlTargetsToggle(&cache, &a, {BUTTON, 1});
  g_seen.clear();
  QovCtrlControlDetachAll(&cache, &a);
  Expect(2, MUTE, 1, BUTTON, 0);
  g_seen.clear();
  QovCtrlControlDetachAll(&cache, &b);  // held nothing: no notification
  EXPECT_TRUE(g_seen.empty());
  EXPECT_EQ(cache.ControlTargets.count, 0u);
  // The nines are a marker: a failed status query must leave the caller's struct untouched.
  DRUMLT_S_QOV_CONTROL_TARGET_STATUS z{{9, 9}, {9, 9}, {9, 9}};
  EXPECT_EQ(QovCtrlTargetGetStatus(&cache, &b, &z), 0);
  EXPECT_EQ(z.TargetKey.Type, 9);
  // Attaching again starts with released slots, and the attach reports them.
  EXPECT_EQ(QovCtrlTargetAttach(&cache, &b, kZone), 1);
  Expect(2, MUTE, -1, BUTTON, 0);
  // A repeated attach returns 0 and adds no second link.
  EXPECT_EQ(QovCtrlTargetAttach(&cache, &b, kZone), 0);
  EXPECT_EQ(b.Links.count, 1u);
  QovCtrlControlDetachAll(&cache, &b);
}

TEST_F(CtrlTargets, ManyControlsGrowTheLinkArrayInOrder) {
  // The vector is sized once, so the control addresses kept by the binds do not move.
  std::vector<QovCtrlControl> keys(70);
  for (int32_t i = 0; i < 70; ++i) Make(&keys[i], MUTE, 100 + i);
  QovCtrlTarget* t = static_cast<QovCtrlTarget*>(KerAvlFind(&cache.ControlTargets, &kZone));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Controls.count, 70u);
  int32_t i = 100;
  // Ids 100 to 169 must come back in attach order, which also shows that the binds remain linked
  // after the array has grown.
  for (KerListNode* l = t->Controls.first; l; l = l->next)
    EXPECT_EQ(static_cast<QovCtrlBind*>(l->item)->Control->Id, i++);
  g_seen.clear();
  QovCtrlTargetsToggle(&cache, &keys[3], {BUTTON, 1});
  // The 70 controls plus the hook.
  EXPECT_EQ(g_seen.size(), 71u);
  for (auto& k : keys) QovCtrlControlDetachAll(&cache, &k);
  EXPECT_EQ(cache.ControlTargets.count, 0u);
}
