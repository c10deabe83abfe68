/*
 * Turns key presses and reported values into slot changes on shared targets, then tells the
 * interested controls what the slot now holds. Attaching finds or creates the target in the
 * cache's tree and joins it to the control through a record that sits in both their lists. A
 * change then walks the control's records, alters each target's slot under the slot lock, builds a
 * status there and passes it on once that lock is released. The records live in a block owned by
 * the target, so the last detach frees both together.
 */
#include "qov/cache/QovCtrlTarget.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace {

constexpr uint32_t kLinkBlock = 32;

// Copied into each target when it is created, so a later change of the hook does not reach targets
// that already exist.
std::atomic<QovCtrlTargetHook> g_targetHook{nullptr};

// Types not listed here, volume up and down among them, become triggers: their slots keep no
// state, and a key event on them is only reported.
int32_t SlotKind(int32_t index) {
  switch (index) {
    case DRUMLT_E_QOV_CONTROL_TYPE_PAGING_CALL:
    case DRUMLT_E_QOV_CONTROL_TYPE_PROP_SOURCE_TRIGGER:
    case DRUMLT_E_QOV_CONTROL_TYPE_MUTE:
      return DRUMLT_E_CONTROL_TYPE_BUTTON;
    case DRUMLT_E_QOV_CONTROL_TYPE_ZONE_SOURCE_SELECT:
      return DRUMLT_E_CONTROL_TYPE_SELECTOR;
    default:
      return DRUMLT_E_CONTROL_TYPE_TRIGGER;
  }
}

// The type indexes Slots directly, so the public functions check it before they touch a slot.
bool ValidType(int32_t type) {
  return type >= 0 && type < DRUMLT_E_QOV_CONTROL_TYPE_COUNT;
}

QovCtrlBind* BindOf(KerListNode* n) {
  return static_cast<QovCtrlBind*>(n->item);
}

// Controls are matched by the type in the status, not by the type of the key that caused it. When
// a volume key releases a mute, the mute controls are called and the volume controls are not.
void Notify(QovCtrlTarget* t, const DRUMLT_S_QOV_CONTROL_TARGET_STATUS& z) {
  if (t->Hook) t->Hook(t, &z);
  for (KerListNode* l = t->Controls.first; l; l = l->next) {
    QovCtrlControl* w = BindOf(l)->Control;
    if (w->Type == z.ControlKey.Type && w->Callback) w->Callback(w->Arg, &z, w);
  }
}

// A fresh block of (attached controls + 32) records; the attached links move into it keeping their
// places in the target's and the controls' lists.
void GrowLinks(QovCtrlTarget* t) {
  // Runs only when the free list is empty, so every old record is attached and gets moved before
  // the old block is deleted. With 32 controls attached the new block has 64 records, 32 of them
  // free. Any QovCtrlBind pointer taken earlier is dangling afterwards.
  uint32_t count = t->Controls.count + kLinkBlock;
  auto* block = new QovCtrlBind[count];
  uint32_t i = 0;
  for (KerListNode* l = t->Controls.first; l;) {
    KerListNode* next = l->next;
    QovCtrlBind* old = BindOf(l);
    QovCtrlBind* b = &block[i++];
    b->Target = t;
    b->Control = old->Control;
    KerListNodeInit(&b->TargetLink, b);
    KerListNodeInit(&b->ControlLink, b);
    KerListInsertBefore(&b->TargetLink, &old->TargetLink);
    KerListRemove(&old->TargetLink);
    KerListInsertBefore(&b->ControlLink, &old->ControlLink);
    KerListRemove(&old->ControlLink);
    l = next;
  }
  KerListInit(&t->FreeLinks);
  for (; i < count; ++i) {
    QovCtrlBind* b = &block[i];
    b->Target = t;
    b->Control = nullptr;
    KerListNodeInit(&b->TargetLink, b);
    KerListNodeInit(&b->ControlLink, b);
    KerListPushBack(&t->FreeLinks, &b->TargetLink);
  }
  delete[] t->Links;
  t->Links = block;
  t->LinkCount = count;
}

QovCtrlTarget* CreateTarget(QovCache* c, DRUMLT_S_QOV_CONTROL_TARGET_KEY key) {
  auto* t = new QovCtrlTarget();
  KerAvlNodeInit(&t->link, t);
  t->Key = key;
  t->Hook = g_targetHook.load();
  KerListInit(&t->FreeLinks);
  KerListInit(&t->Controls);
  for (int32_t i = 0; i < DRUMLT_E_QOV_CONTROL_TYPE_COUNT; ++i) t->Slots[i] = {{SlotKind(i), 0}, -1};
  KerAvlInsert(&c->ControlTargets, &t->link);
  return t;
}

void FreeTarget(QovCtrlTarget* t) {
  delete[] t->Links;
  delete t;
}

// The absolute-value rule of buttons and selectors; triggers never change. 1 when changed.
bool ApplyState(QovCtrlSlot* s, int32_t holder, int32_t specific, DRUMLT_S_QOV_CONTROL_TARGET_STATUS* z) {
  // The caller fills z with its own control id, which stays when a value is set. A change to 0
  // reports the previous holder instead: if 17 holds value 3 and control 20 sends 0, z names 17
  // and the slot has no holder. If 20 sends 5, z names 20 and the slot passes to it. Without a
  // change z is left alone.
  if (s->Value.Type == DRUMLT_E_CONTROL_TYPE_TRIGGER || specific == s->Value.Specific) return false;
  s->Value.Specific = specific;
  if (specific == 0) {
    z->ControlKey.Id = s->Holder;
    s->Holder = -1;
  } else {
    s->Holder = holder;
  }
  z->Value = s->Value;
  return true;
}

// A key event on one target's slot (under the slot lock): the status to report.
DRUMLT_S_QOV_CONTROL_TARGET_STATUS ToggleSlot(QovCtrlTarget* t, const QovCtrlControl* w,
                                              DRUMLT_S_CONTROL_VALUE v) {
  if (w->Type == DRUMLT_E_QOV_CONTROL_TYPE_VOLUME_UP || w->Type == DRUMLT_E_QOV_CONTROL_TYPE_VOLUME_DOWN) {
    // On a muted target a volume key only releases the mute.
    QovCtrlSlot& mute = t->Slots[DRUMLT_E_QOV_CONTROL_TYPE_MUTE];
    if (mute.Value.Specific != 0) {
      // The holder is copied into z before the slot is cleared, since the status has to name the
      // control that held the mute.
      DRUMLT_S_QOV_CONTROL_TARGET_STATUS z{
          t->Key, {DRUMLT_E_QOV_CONTROL_TYPE_MUTE, mute.Holder}, {DRUMLT_E_CONTROL_TYPE_BUTTON, 0}};
      mute.Value.Specific = 0;
      mute.Holder = -1;
      return z;
    }
  }
  QovCtrlSlot& s = t->Slots[w->Type];
  DRUMLT_S_QOV_CONTROL_TARGET_STATUS z{t->Key, {w->Type, w->Id}, s.Value};
  if (s.Value.Type == DRUMLT_E_CONTROL_TYPE_BUTTON) {
    s.Value.Specific = s.Value.Specific ? 0 : 1;
    if (s.Value.Specific) {
      s.Holder = w->Id;
    } else {
      z.ControlKey.Id = s.Holder;
      s.Holder = -1;
    }
  } else if (s.Value.Type == DRUMLT_E_CONTROL_TYPE_SELECTOR) {
    // From value 2, a key with 3 moves the slot to 3 and makes that control the holder; the same
    // key again returns it to 0 and reports the holder being released.
    if (v.Specific == s.Value.Specific || v.Specific == 0) {  // reselecting deselects
      s.Value.Specific = 0;
      z.ControlKey.Id = s.Holder;
      s.Holder = -1;
    } else {
      s.Value.Specific = v.Specific;
      s.Holder = w->Id;
    }
  }
  // The value taken when z was built is the one before the key event, so it is replaced here.
  z.Value = s.Value;
  return z;
}

}  // namespace

void QovCtrlControlInit(QovCtrlControl* w, int32_t type, int32_t id, QovCtrlControlCallback callback,
                        void* arg, int32_t slotHolder) {
  // Empties the list without unlinking anything, so it must not be called on a control that is
  // still attached.
  KerListInit(&w->Links);
  w->Type = type;
  w->Id = id;
  w->Callback = callback;
  w->Arg = arg;
  w->SlotHolder = slotHolder;
}

void QovCtrlSetTargetHook(QovCtrlTargetHook hook) {
  g_targetHook.store(hook);
}

int QovCtrlTargetAttach(QovCache* c, QovCtrlControl* w, DRUMLT_S_QOV_CONTROL_TARGET_KEY key) {
  if (!ValidType(w->Type)) return 0;
  std::lock_guard g(c->ControlLock);
  auto* t = static_cast<QovCtrlTarget*>(KerAvlFind(&c->ControlTargets, &key));
  int created = 0;
  if (!t) {
    t = CreateTarget(c, key);
    created = 1;
  }
  bool linked = false;
  // Attaching the same pair twice adds no second record, which would make one key press toggle the
  // slot twice. The callback below still runs.
  for (KerListNode* l = w->Links.first; l && !linked; l = l->next) linked = BindOf(l)->Target == t;
  if (!linked) {
    if (!t->FreeLinks.first) GrowLinks(t);
    QovCtrlBind* b = BindOf(t->FreeLinks.first);
    KerListRemove(&b->TargetLink);
    b->Control = w;
    KerListPushBack(&t->Controls, &b->TargetLink);
    KerListPushBack(&w->Links, &b->ControlLink);
  }
  DRUMLT_S_QOV_CONTROL_TARGET_STATUS z;
  {
    std::lock_guard s(c->SlotLock);
    const QovCtrlSlot& slot = t->Slots[w->Type];
    z = {key, {w->Type, slot.Holder}, slot.Value};
  }
  // Only the new control is told, because attaching changes no slot.
  if (w->Callback) w->Callback(w->Arg, &z, w);
  return created;
}

void QovCtrlTargetDetach(QovCache* c, QovCtrlBind* b) {
  QovCtrlTarget* t = b->Target;
  QovCtrlControl* w = b->Control;
  // Unlinked first, so that the release reported below goes to the remaining controls and not to
  // the one leaving.
  KerListRemove(&b->TargetLink);
  KerListRemove(&b->ControlLink);
  b->Control = nullptr;
  KerListPushBack(&t->FreeLinks, &b->TargetLink);
  // A control set up with SlotHolder 0 leaves the slot as it is when it detaches.
  if (w->SlotHolder && ValidType(w->Type)) {
    DRUMLT_S_QOV_CONTROL_TARGET_STATUS z;
    bool released = false;
    {
      std::lock_guard s(c->SlotLock);
      QovCtrlSlot& slot = t->Slots[w->Type];
      if (slot.Holder == w->Id) {
        z = {t->Key, {w->Type, slot.Holder}, slot.Value};
        if (slot.Value.Type != DRUMLT_E_CONTROL_TYPE_TRIGGER) released = slot.Value.Specific != 0;
        slot.Value.Specific = 0;
        slot.Holder = -1;
        z.Value = slot.Value;
      }
    }
    if (released) Notify(t, z);
  }
  // Done last because the hook above receives t. Freeing the target also frees the block that
  // contains b, so the caller must not use b after the call.
  if (!t->Controls.first) {
    KerAvlRemove(&t->link);
    FreeTarget(t);
  }
}

void QovCtrlControlDetachAll(QovCache* c, QovCtrlControl* w) {
  // The loop takes the list's head afresh each time, since a detach removes that record and may
  // free it.
  std::lock_guard g(c->ControlLock);
  while (KerListNode* l = w->Links.first) QovCtrlTargetDetach(c, BindOf(l));
}

void QovCtrlTargetsToggle(QovCache* c, QovCtrlControl* w, DRUMLT_S_CONTROL_VALUE v) {
  if (!ValidType(w->Type)) return;
  std::shared_lock g(c->ControlLock);
  // Each target toggles from its own state: a button attached to one target at 0 and another at 1
  // leaves them at 1 and 0.
  for (KerListNode* l = w->Links.first; l; l = l->next) {
    QovCtrlTarget* t = BindOf(l)->Target;
    DRUMLT_S_QOV_CONTROL_TARGET_STATUS z;
    {
      std::lock_guard s(c->SlotLock);
      // The control lock is only shared here, so the slot lock is what keeps two simultaneous key
      // events from both reading the same old value.
      z = ToggleSlot(t, w, v);
    }
    Notify(t, z);
  }
}

void QovCtrlTargetsSetState(QovCache* c, QovCtrlControl* w, DRUMLT_S_CONTROL_VALUE v) {
  if (!ValidType(w->Type)) return;
  std::shared_lock g(c->ControlLock);
  for (KerListNode* l = w->Links.first; l; l = l->next) {
    QovCtrlTarget* t = BindOf(l)->Target;
    DRUMLT_S_QOV_CONTROL_TARGET_STATUS z{t->Key, {w->Type, w->Id}, {}};
    bool changed;
    {
      std::lock_guard s(c->SlotLock);
      changed = ApplyState(&t->Slots[w->Type], w->Id, v.Specific, &z);
    }
    if (changed) Notify(t, z);
  }
}

void QovCtrlTargetSetValue(QovCache* c, DRUMLT_S_QOV_CONTROL_KEY q, DRUMLT_S_QOV_CONTROL_TARGET_KEY key,
                           DRUMLT_S_CONTROL_VALUE v) {
  if (!ValidType(q.Type)) return;
  std::shared_lock g(c->ControlLock);
  auto* t = static_cast<QovCtrlTarget*>(KerAvlFind(&c->ControlTargets, &key));
  // The value is not kept for later: a target created afterwards starts with its slots at 0 and no
  // holder.
  if (!t) return;
  DRUMLT_S_QOV_CONTROL_TARGET_STATUS z{key, q, {}};
  bool changed;
  {
    std::lock_guard s(c->SlotLock);
    changed = ApplyState(&t->Slots[q.Type], q.Id, v.Specific, &z);
  }
  if (changed) Notify(t, z);
}

int QovCtrlTargetGetStatus(QovCache* c, const QovCtrlControl* w, DRUMLT_S_QOV_CONTROL_TARGET_STATUS* out) {
  if (!ValidType(w->Type)) return 0;
  std::shared_lock g(c->ControlLock);
  // The first record is the oldest attachment still in place; the control's other targets may be
  // in a different state.
  KerListNode* l = w->Links.first;
  if (!l) return 0;
  QovCtrlTarget* t = BindOf(l)->Target;
  std::lock_guard s(c->SlotLock);
  const QovCtrlSlot& slot = t->Slots[w->Type];
  *out = {t->Key, {w->Type, slot.Holder}, slot.Value};
  return 1;
}

void QovCtrlTargetsClear(QovCache* c) {
  std::lock_guard g(c->ControlLock);
  while (KerAvlNode* n = KerAvlFirst(&c->ControlTargets)) {
    auto* t = static_cast<QovCtrlTarget*>(n->item);
    // The controls' link nodes lie inside the target's block, so they are taken out of the
    // controls' lists before the block is freed. No slot release is reported here.
    while (KerListNode* l = t->Controls.first) {
      KerListRemove(l);
      KerListRemove(&BindOf(l)->ControlLink);
    }
    KerAvlRemove(n);
    FreeTarget(t);
  }
}
