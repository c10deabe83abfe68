// KerList: the intrusive doubly linked list (see KerContainers.h).
#include "zrlib/core/kernel/KerContainers.h"

#include <cstring>

// Links nodes that the caller provides, so nothing here allocates or frees memory. Each node
// records its list, which lets removal work from the node alone; insertion sets that field and
// raises the count, and removal undoes both. Insertion does not check for an earlier membership,
// so a node must be out of every list first. No function locks: callers sharing a list must
// serialize access.
void KerListInit(KerList* list) {
  memset(list, 0, sizeof *list);
}

void KerListNodeInit(KerListNode* node, void* item) {
  node->item = item;
  node->list = nullptr;
  node->prev = node->next = nullptr;
}

KerListNode* KerListPushBack(KerList* list, KerListNode* node) {
  KerListNode* last = list->last;
  node->list = list;
  node->prev = last;
  node->next = nullptr;
  if (last)
    last->next = node;
  else
    list->first = node;
  list->last = node;
  list->count++;
  // The former last node; null tells the caller that the list was empty.
  return last;
}

void KerListPushFront(KerList* list, KerListNode* node) {
  node->list = list;
  node->prev = nullptr;
  node->next = list->first;
  if (list->first)
    list->first->prev = node;
  else
    list->last = node;
  list->first = node;
  list->count++;
}

void KerListRemove(KerListNode* node) {
  KerList* list = node->list;
  // A node in no list is left alone, so removing it twice does not lower the count twice.
  if (!list) return;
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

void* KerListPopFront(KerList* list) {
  KerListNode* n = list->first;
  if (!n) return nullptr;
  KerListRemove(n);
  return n->item;
}

void* KerListPopBack(KerList* list) {
  KerListNode* n = list->last;
  if (!n) return nullptr;
  KerListRemove(n);
  return n->item;
}

void KerListInsertBefore(KerListNode* node, KerListNode* before) {
  // The neighbour must already be in a list, as its list is used unchecked.
  KerList* list = before->list;
  node->list = list;
  node->next = before;
  node->prev = before->prev;
  if (before->prev)
    before->prev->next = node;
  else
    list->first = node;
  before->prev = node;
  list->count++;
}

void KerListInsertAfter(KerListNode* node, KerListNode* after) {
  KerList* list = after->list;
  node->list = list;
  node->prev = after;
  node->next = after->next;
  if (after->next)
    after->next->prev = node;
  else
    list->last = node;
  after->next = node;
  list->count++;
}

void KerListAppendList(KerList* list, KerList* other) {
  if (!other->first || list == other) return;
  // Every moved node needs its new owner, or a later removal would change the wrong list's ends
  // and count.
  for (KerListNode* n = other->first; n; n = n->next) n->list = list;
  if (list->last) {
    list->last->next = other->first;
    other->first->prev = list->last;
  } else {
    list->first = other->first;
  }
  list->last = other->last;
  list->count += other->count;
  other->first = other->last = nullptr;
  other->count = 0;
}

void* KerListFind(const KerList* list, const void* key, KerKeyOfFn keyOf, KerCompareFn compare) {
  for (KerListNode* n = list->first; n; n = n->next) {
    const void* k = keyOf(n->item);
    // Without a compare function, keys match only as identical pointers.
    if (compare ? compare(key, k) == 0 : k == key) return n->item;
  }
  return nullptr;
}

void KerListForEach(KerList* list, KerForEachFn fn, void* arg) {
  for (KerListNode* n = list->first; n;) {
    // Read before the call, since fn may unlink or free the current node.
    KerListNode* next = n->next;
    fn(n->item, arg);
    n = next;
  }
}

void KerListClear(KerList* list, KerItemFn fn) {
  while (KerListNode* n = list->first) {
    void* item = n->item;
    // Unlinked before fn runs, which may free the item together with its node.
    KerListRemove(n);
    if (!item) break;
    if (fn) fn(item);
  }
}
