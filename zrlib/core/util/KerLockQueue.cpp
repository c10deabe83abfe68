// The locked queue: a list of items handed between threads under the owner's lock.
#include "zrlib/core/util/KerUtil.h"

namespace {

// Every change of the queue invalidates the positions held on it.
void ResetCursors(KerLockQueue* queue) {
  // Popping also takes the cursor off the list, so it is told of one change and must be attached
  // again to hear of another. The callers hold the lock.
  while (auto* cursor = static_cast<KerLockQueueCursor*>(KerListPopFront(&queue->cursors))) {
    cursor->Position = nullptr;
    cursor->Changed = 1;
  }
}

}  // namespace

void KerLockQueueInit(KerLockQueue* queue) {
  KerListInit(&queue->items);
  KerListInit(&queue->cursors);
}

void KerLockQueuePush(KerLockQueue* queue, std::mutex* lock, KerListNode* item) {
  std::lock_guard<std::mutex> guard(*lock);
  KerListPushBack(&queue->items, item);
  ResetCursors(queue);
}

void* KerLockQueuePop(KerLockQueue* queue, std::mutex* lock) {
  std::lock_guard<std::mutex> guard(*lock);
  void* item = KerListPopFront(&queue->items);
  // An empty queue was not changed, so its cursors stay valid.
  if (item) ResetCursors(queue);
  return item;
}

void KerLockQueueDrain(KerLockQueue* queue, std::mutex* lock, void (*callback)(void* arg, void* item),
                       void* arg) {
  // The lock is taken anew for every item and is free while the callback runs, so the callback may
  // itself use the queue; items pushed meanwhile are drained too. Without a callback the items are
  // just removed.
  while (void* item = KerLockQueuePop(queue, lock))
    if (callback) callback(arg, item);
}

uint32_t KerLockQueueCount(KerLockQueue* queue, std::mutex* lock) {
  std::lock_guard<std::mutex> guard(*lock);
  return queue->items.count;
}

void KerLockQueueCursorAttach(KerLockQueue* queue, std::mutex* lock, KerLockQueueCursor* cursor,
                              void* position) {
  std::lock_guard<std::mutex> guard(*lock);
  KerListNodeInit(&cursor->node, cursor);
  cursor->Position = position;
  cursor->Changed = 0;
  KerListPushBack(&queue->cursors, &cursor->node);
}

void KerLockQueueCursorDetach(KerLockQueue* queue, std::mutex* lock, KerLockQueueCursor* cursor) {
  std::lock_guard<std::mutex> guard(*lock);
  // A change of the queue may already have taken the cursor off, so its list is checked under the
  // lock before removal.
  if (cursor->node.list == &queue->cursors) KerListRemove(&cursor->node);
}
