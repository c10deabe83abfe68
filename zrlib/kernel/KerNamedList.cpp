// KerNamedList: a list under the kernel lock whose walks survive removals (see KerContainers.h).
#include "KerContainers.h"

#include <cstring>

namespace {
struct NamedWalk {
  int restart;
  KerListNode node;
};
}  // namespace

void KerNamedListInit(KerNamedList* list) {
  list->first = list->last = nullptr;
  list->count = 0;
  KerListInit(&list->walks);
}

static void NamedListTellWalks(KerNamedList* list) {
  while (auto* w = static_cast<NamedWalk*>(KerListPopFront(&list->walks))) w->restart = 1;
}

// A node's owner pointer is typed KerList*: the named list matches KerList in its first two
// fields (checked below) and is only ever reached back through that pointer as a KerNamedList.
static KerList* AsList(KerNamedList* l) {
  return reinterpret_cast<KerList*>(l);
}

struct NamedListLayoutCheck {
  static_assert(offsetof(KerNamedList, first) == offsetof(KerList, first));
  static_assert(offsetof(KerNamedList, last) == offsetof(KerList, last));
};

void KerNamedListAdd(KerNamedList* list, KerListNode* node) {
  KerLockGuard kernelLock;
  node->list = AsList(list);
  node->prev = list->last;
  node->next = nullptr;
  if (list->last)
    list->last->next = node;
  else
    list->first = node;
  list->last = node;
  list->count++;
  NamedListTellWalks(list);
}

static void NamedListUnlink(KerNamedList* list, KerListNode* node) {
  if (node->prev)
    node->prev->next = node->next;
  else
    list->first = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    list->last = node->prev;
  list->count--;
  node->list = nullptr;
  node->prev = node->next = nullptr;
}

void KerNamedListRemove(KerListNode* node) {
  KerLockGuard kernelLock;
  if (node->list) {
    auto* list = reinterpret_cast<KerNamedList*>(node->list);
    NamedListUnlink(list, node);
    NamedListTellWalks(list);
  }
}

void* KerNamedListPopFront(KerNamedList* list) {
  KerLockGuard kernelLock;
  void* item = nullptr;
  if (KerListNode* n = list->first) {
    item = n->item;
    NamedListUnlink(list, n);
    NamedListTellWalks(list);
  }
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
  for (KerListNode* n = list->first; n;) {
    void* item = n->item;
    const char* itemName = nameOf(item);
    if (itemName && name && strcmp(itemName, name) == 0) {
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
  while (void* item = KerNamedListPopFront(list))
    if (fn) fn(item);
}
