// Change subscriptions of DB modules and the order in which their answers reach clients.
//
// A module subscribes to event bits of a subscribable table (DB_TABLE_F_SUBSCRIBABLE); each committed
// change that the change listener hands to DbTableNotify becomes one notification message per
// subscriber and event bit, sent to the subscriber handle (normally the DBItf thread, which runs the
// module's handler on a worker). A subscription made for a client handle numbers its notifications
// per (module, client) queue: whatever the handlers of notification n send to the client through
// ApiDbItfSubscriberDone reaches it after everything sent for n-1, even when a Parallel module runs
// several notifications at once. Messages that arrive early are parked in the queue until their
// number is due. The handle monitor removes the subscriptions of a client that goes away.
//
// Only the DBItf thread and its workers may bind a worker to a queue (message flag 0x100 with
// DB_ITF_IE_SUBSCRIBER_QUEUE); the same flag from anyone else is ignored.
//
// Calls: the kernel (messages, watches), the DbItf records (DbItfInternal.h), the connector's
// SubscriptionsChanged operation.
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbItf.h"

struct DbSubscriberQueue;

// One change notification as delivered to subscribers (IE 789; 24 bytes, then the text).
struct DBITF_S_EVENT_KEY {
  int32_t PrimaryKey;
  int32_t Reserved;
  int64_t PrimaryKey64;
  int32_t ParInt;
  int32_t Tc;         // DBITF_E_TC
  char ParString[1];  // zero-terminated; absent in a 24-byte key
};
constexpr uint32_t kDbEventKeyHead = 24;

// IE 802.
struct DBITF_S_SUBSCRIBER_MSGID {
  uint32_t Group;
  uint32_t Id;
  uint32_t Subscriber;
  uint32_t Reserved;
  uint64_t Table;  // the DbTable pointer; 0 for a plain handle watch
};

// IE 803.
struct DBITF_S_SUBSCRIBER_QUEUE {
  uint32_t Subscriber;  // the client handle
  int32_t Num;
  uint32_t Forwarded;
};

enum : uint32_t { DB_MESS_F_SUBSCRIBER_QUEUE = 0x100 };

// The input of DbTableNotify.
struct DbNotifyInput {
  const DbTable* Table;
  uint32_t Events;
  uint32_t KeyCount;
  const uint32_t* KeyLengths;
  const DBITF_S_EVENT_KEY* const* Keys;
};

struct DbSubscribeReq {
  KER_T_HANDLE Subscriber;
  uint16_t Group;
  uint16_t MessageId;
  const DbTable* Table;
  uint32_t Events;
  const uint32_t* Filter;
  KER_T_HANDLE Client;  // 0: no client queue
};

// ---- subscribing (from a worker of the subscribing module) ----
int32_t ApiDbItfSubscribe(DbItf* itf, const DbTable* table, uint32_t events, uint16_t messageId,
                          const uint32_t* filter);
int32_t ApiDbItfSubscribeValue(DbItf* itf, const DbTable* table, uint32_t events, uint16_t messageId,
                               KER_T_HANDLE client, const uint32_t* filter);
int32_t DbSubscriptionAdd(DbItf* itf, const DbSubscribeReq* req);
// Removes event bits of the subscriber {subscriber, group, message id} of the table.
int32_t DbSubscriptionRemove(DbItf* itf, const DbTable* table, KER_T_HANDLE subscriber, uint16_t group,
                             uint16_t messageId, uint32_t events);
// Closes subscriptions (new ones get IMPROPER_STATE, notifications stop) and frees every subscriber.
void DbSubscriptionsCloseAll(DbItf* itf);

// ---- delivery ----
void DbTableNotify(DbItf* itf, const DbNotifyInput* input);
// After changes may have been missed (the change listener was not listening for gapMs): every
// subscriber of every table gets one reload notice, a notification without keys for the lowest event
// bit it subscribed, carrying DBITF_IE_EVENT_RELOAD (the gap in ms): whatever it keeps of the table
// must be read again. Sent in the subscriber's notification order, before any later change.
// Returns the number of notices sent.
uint32_t DbTableReloadNotify(DbItf* itf, uint32_t gapMs);
// Whether a notification message is a reload notice.
bool DbNotifyIsReload(KerMess* m);

// ---- from a worker handling a queued notification ----
void ApiDbItfSubscriberForward(KerMess* m);
// Posts m to a client's queue under notification number n: sent at once when n is due, else parked
// until every earlier number is done.
void DbModSubscriberQueuePost(DbItf* itf, DbSubscriberQueue* q, KerMess* m, int32_t n);
// The same for the queue the current worker is bound to, under its current number; 0 (m released)
// when the worker is bound to none.
int DbModSubscriberQueuePostCurrent(KerMess* m);
void ApiDbItfSubscriberDone(DbItf* itf, KerMess* m);

// ---- handle monitor ----
void ApiDbItfHandleWatch(DbItf* itf, KER_T_HANDLE handle, uint16_t group, uint16_t messageId);

// The table a notification message names (IE 785), checked against the catalog's tables; null when
// absent or not one of them.
const DbTable* DbNotifyTable(DbItf* itf, KerMess* m);
// The event bits of a notification message (IE DBITF_IE_EVENT); 0 when absent.
uint32_t DbNotifyEvent(KerMess* m);
// The table of the catalog with this name, without regard to case; null when none.
const DbTable* DbItfFindTable(DbItf* itf, const char* name);

// ---- hooks of the DbItf (DbItf.cpp) ----
struct DbModContext;
struct DbSubState;
DbSubState* DbSubStateCreate(DbItf* itf);
void DbSubStateDestroy(DbSubState* state);
// Before a request runs: binds the worker to its client queue when the message asks for it.
void DbModSubscriberBind(DbModContext* worker, KerMess* m);
// After a request: normal end (flush and complete) or an unwind (forwards dropped, nothing completed).
void DbModSubscriberUnbind(DbModContext* worker, bool normalEnd);
// Handle-monitor messages on the DBItf thread (SUBSCRIBER_HANDLE_MONITOR_ON/OFF/DESTROYED). The end of
// a watched thread reaches the monitor through the kernel watch that KerSystemMessDefault runs.
void DbHandleMonMessage(DbItf* itf, KerMess* m);
// The "DbItfHandleMon" object (0 until the first watch that links): the ends of its links reach the
// DBItf thread as SUBSCRIBER_HANDLE_MONITOR_DESTROYED from it. Read on the DBItf thread.
KER_T_HANDLE DbHandleMonObject(DbItf* itf);
// A request that is dropped after its reruns kept failing still ends its chain, so that the client's
// later numbers are not held back for ever.
void DbModSubscriberAbandon(DbItf* itf, DbModule* module, KerMess* request);
// UNSUBSCRIBE_HANDLE_REQ on a worker of the DbItf's own module.
void DbUnsubscribeHandle(DbItf* itf, KerMess* m);
// Counters for tests and benchmarks: queues alive, subscribers alive.
uint32_t DbSubscriberQueueCount(DbItf* itf);
uint32_t DbSubscriberCount(DbItf* itf);
