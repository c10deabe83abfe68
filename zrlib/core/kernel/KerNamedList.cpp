// KerNamedList: a list under the kernel lock whose walks survive removals (see KerContainers.h).
#include "zrlib/core/kernel/KerContainers.h"

#include <cstddef>
#include <cstring>

namespace {
// Keeps a list that can change while a search has let go of the kernel lock. A search links a
// NamedWalk from its own stack into walks; an add, a removal or a pop sets restart on the linked
// walks. A walk that finds restart set begins again at the head, since its saved next pointer may
// be stale.
struct NamedWalk {
  int restart;
  KerListNode node;
};
}  // namespace

void KerNamedListInit(KerNamedList* list) {
  KerListInit(&list->items);
  KerListInit(&list->walks);
}

// Popping unlinks each walk as it is told, so a restarting walk has to link itself again. Callers
// hold the kernel lock.
static void NamedListTellWalks(KerNamedList* list) {
  while (auto* w = static_cast<NamedWalk*>(KerListPopFront(&list->walks))) w->restart = 1;
}

// The items list is the named list's first member, so a node's owner leads back to it.
static KerNamedList* NamedListOf(KerList* items) {
  static_assert(offsetof(KerNamedList, items) == 0);
  return reinterpret_cast<KerNamedList*>(items);
}

void KerNamedListAdd(KerNamedList* list, KerListNode* node) {
  KerLockGuard kernelLock;
  KerListPushBack(&list->items, node);
  NamedListTellWalks(list);
}

void KerNamedListRemove(KerListNode* node) {
  KerLockGuard kernelLock;
  if (KerList* items = node->list) {
    KerListRemove(node);
    NamedListTellWalks(NamedListOf(items));
  }
}

void* KerNamedListPopFront(KerNamedList* list) {
  KerLockGuard kernelLock;
  void* item = KerListPopFront(&list->items);
  if (item) NamedListTellWalks(list);
  return item;
}

void* KerNamedListFind(KerNamedList* list, const char* name, const char* (*nameOf)(void* item),
                       void (*found)(void* item)) {
  NamedWalk walk{};
  KerListNodeInit(&walk.node, &walk);
  KerLock();
restart:
  walk.restart = 0;
  if (!walk.node.list) KerListPushBack(&list->walks, &walk.node);
  for (KerListNode* n = list->items.first; n;) {
    void* item = n->item;
    const char* itemName = nameOf(item);
    if (itemName && name && strcmp(itemName, name) == 0) {
      // found runs with the lock still held, so the item is still on the list; after the unlock
      // another thread may remove it.
      if (found) found(item);
      KerListRemove(&walk.node);
      KerUnlock();
      return item;
    }
    KerListNode* next = n->next;
    KerUnlock();  // let writers in between two entries
    KerLock();
    if (walk.restart) goto restart;
    n = next;
  }
  KerListRemove(&walk.node);
  KerUnlock();
  return nullptr;
}

void KerNamedListClear(KerNamedList* list, KerItemFn fn) {
  // Each pop takes the lock for itself, so fn runs outside it.
  while (void* item = KerNamedListPopFront(list))
    if (fn) fn(item);
}
