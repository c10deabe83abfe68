// KerSortedList: a KerList kept in key order (see KerContainers.h).
#include "zrlib/core/kernel/KerContainers.h"

void KerSortedListInit(KerSortedList* list, KerKeyOfFn keyOf, KerCompareFn compare) {
  KerListInit(&list->list);
  list->KeyOf = keyOf;
  list->Compare = compare;
}

// Walks from the front and stops at the first item whose key is equal or greater. That node
// becomes the position; null there means the list holds no such item, so an insert must append.
void* KerSortedListFind(const KerSortedList* list, const void* key, KerListNode** position) {
  for (KerListNode* n = list->list.first; n; n = n->next) {
    int cmp = list->Compare(key, list->KeyOf(n->item));
    if (cmp == 0) {
      if (position) *position = n;
      return n->item;
    }
    if (cmp < 0) {
      if (position) *position = n;
      return nullptr;
    }
  }
  if (position) *position = nullptr;
  return nullptr;
}

// A key already in the list is refused with 0, and the node stays unlinked.
int KerSortedListInsert(KerSortedList* list, KerListNode* node) {
  KerListNode* pos;
  if (KerSortedListFind(list, list->KeyOf(node->item), &pos)) return 0;
  if (pos)
    KerListInsertBefore(node, pos);
  else
    KerListPushBack(&list->list, node);
  return 1;
}
