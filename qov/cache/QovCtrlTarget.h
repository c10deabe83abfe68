// Accessory control targets: the state that several controls (keys and volume controllers on
// several accessories) share for one target (a device source, a prop source or a zone), so that all
// of them show the same state. A target has one slot per control type (a latched BUTTON, a
// SELECTOR's value or a stateless TRIGGER), who holds it, and its attached controls; every change is
// reported to the target's status hook and to each attached control of the same type.
//
// Locking: the cache's control lock guards the tree and the lists (attach exclusive, key and value
// operations shared), its slot lock the slot contents. Hooks and callbacks run after the slot lock is
// released while the control lock is still held: they must not attach or detach.
//
//   QovCtrlControl key;
//   QovCtrlControlInit(&key, DRUMLT_E_QOV_CONTROL_TYPE_MUTE, 17, OnStatus, self, 1);
//   QovCtrlTargetAttach(cache, &key, {DRUMLT_E_QOV_CONTROL_TARGET_TYPE_ZONE, 5});
//   QovCtrlTargetsToggle(cache, &key, {DRUMLT_E_CONTROL_TYPE_BUTTON, 1});   // a key press
#pragma once

#include <cstdint>

#include "qov/cache/QovCache.h"

struct QovCtrlTarget;
struct QovCtrlControl;

struct QovCtrlBind {
  QovCtrlTarget* Target;
  QovCtrlControl* Control;
  KerListNode TargetLink;   // in the target's control list, or its free list while unused
  KerListNode ControlLink;  // in the control's list
};

typedef void (*QovCtrlTargetHook)(QovCtrlTarget* target, const DRUMLT_S_QOV_CONTROL_TARGET_STATUS* status);
typedef void (*QovCtrlControlCallback)(void* arg, const DRUMLT_S_QOV_CONTROL_TARGET_STATUS* status,
                                       QovCtrlControl* control);

struct QovCtrlSlot {
  DRUMLT_S_CONTROL_VALUE Value;
  int32_t Holder;  // control id, -1 = none
};

struct QovCtrlTarget {
  KerAvlNode link;
  DRUMLT_S_QOV_CONTROL_TARGET_KEY Key;
  QovCtrlTargetHook Hook;
  QovCtrlBind* Links;  // the records this target owns
  uint32_t LinkCount;
  KerList FreeLinks;
  KerList Controls;  // attached controls in order of attachment
  QovCtrlSlot Slots[DRUMLT_E_QOV_CONTROL_TYPE_COUNT];
};

// Owned by the caller; detach it from every target before it goes.
struct QovCtrlControl {
  KerList Links;  // its QovCtrlBind records
  int32_t Type;   // DRUMLT_E_QOV_CONTROL_TYPE
  int32_t Id;
  QovCtrlControlCallback Callback;
  void* Arg;
  int32_t SlotHolder;  // nonzero when the control may hold a slot
};

void QovCtrlControlInit(QovCtrlControl* control, int32_t type, int32_t id, QovCtrlControlCallback callback,
                        void* arg, int32_t slotHolder);
// The hook every new target gets (the site manager's target-status routine); null: none.
void QovCtrlSetTargetHook(QovCtrlTargetHook hook);

// 1 when the target was created, 0 when it existed. Takes the control lock exclusively; the control's
// callback gets the current status of its slot.
int QovCtrlTargetAttach(QovCache* c, QovCtrlControl* control, DRUMLT_S_QOV_CONTROL_TARGET_KEY key);
// The caller holds the control lock exclusively. A slot the control holds is released (and
// reported when it was pressed or selected); a target left without controls is freed.
void QovCtrlTargetDetach(QovCache* c, QovCtrlBind* link);
// Detaches a control from all its targets (takes the control lock).
void QovCtrlControlDetachAll(QovCache* c, QovCtrlControl* control);
// A key event of the control on all its targets (control lock shared).
void QovCtrlTargetsToggle(QovCache* c, QovCtrlControl* control, DRUMLT_S_CONTROL_VALUE value);
// An absolute value the control reports, on all its targets; notified only when a slot changed.
void QovCtrlTargetsSetState(QovCache* c, QovCtrlControl* control, DRUMLT_S_CONTROL_VALUE value);
// One slot of one target, from the database side; nothing for a target without controls.
void QovCtrlTargetSetValue(QovCache* c, DRUMLT_S_QOV_CONTROL_KEY control,
                           DRUMLT_S_QOV_CONTROL_TARGET_KEY target, DRUMLT_S_CONTROL_VALUE value);
// 1 and the status of the control's slot on its first target; 0 (out untouched) without targets.
int QovCtrlTargetGetStatus(QovCache* c, const QovCtrlControl* control,
                           DRUMLT_S_QOV_CONTROL_TARGET_STATUS* out);
// Every target freed (kernel stop); controls still attached are left with empty lists.
void QovCtrlTargetsClear(QovCache* c);
