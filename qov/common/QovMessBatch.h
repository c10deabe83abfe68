// A batching writer that packs many items into few messages: each item is appended to the message
// QovMessBatchNext returns, and a message is sent once it holds 64 items or 31680 payload bytes.
// Destinations: a thread handle; 0 = the current DB module's subscriber queue under the current
// notification number (released when the worker is bound to none); -2 = forwarded in notification
// order (ApiDbItfSubscriberForward). Items are appended through &batch->Mess, since a growing
// message moves. One owner; not shared between threads.
//
//   QovMessBatch b{nullptr, KER_MESS_GROUP_QOV_SM, typeId, handle, 0};
//   for (...) KerMessAddIe(&(QovMessBatchNext(&b), b.Mess), item, id, len);
//   QovMessBatchFlush(&b, itf);
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbItf.h"
#include "zrlib/core/kernel/Ker.h"

struct QovMessBatch {
  KerMess* Mess;  // or null
  uint16_t Group;
  uint16_t Type;
  int32_t Destination;
  uint32_t Count;
};

enum : int32_t { QOV_BATCH_TO_SUBSCRIBER_QUEUE = 0, QOV_BATCH_FORWARD = -2 };
enum : uint32_t { QOV_BATCH_MAX_ITEMS = 64, QOV_BATCH_MAX_LEN = 31680, QOV_BATCH_CAPACITY = 32000 };

// The message to append the next item to: the current one while it has room, else a fresh one after
// the full one was sent.
KerMess* QovMessBatchNext(QovMessBatch* batch);
// Sends the pending message (if any); itf is the DB context of a worker, or null.
void QovMessBatchFlush(QovMessBatch* batch, DbItf* itf);
