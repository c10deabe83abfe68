// Intrusive containers of the kernel (see KerContainers.h).
#include "KerContainers.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

// ---------------------------------------------------------------------------------------------
// Kernel lock

static std::recursive_mutex& KernelMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}
void KerLock() {
  KernelMutex().lock();
}
void KerUnlock() {
  KernelMutex().unlock();
}

// ---------------------------------------------------------------------------------------------
// Key, hash and compare helpers

const void* KerKeyFirst(const void* item) {
  return *static_cast<const void* const*>(item);
}
const void* KerKeyItem(const void* item) {
  return item;
}

uint32_t KerHashStr(const void* key) {
  const char* text = static_cast<const char*>(key);
  if (!text) return 0;
  uint32_t h = 5381;
  for (; *text; ++text)
    h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*text)));
  return h;
}

uint32_t KerHashU16(const void* key) {
  uint16_t v;
  memcpy(&v, key, sizeof v);
  return v;
}

uint32_t KerHashPairSum(const void* key) {
  uint32_t v[2];
  memcpy(v, key, sizeof v);
  return v[0] + v[1];
}

int KerCmpIntDiff(const void* a, const void* b) {
  int32_t x, y;
  memcpy(&x, a, 4);
  memcpy(&y, b, 4);
  return x < y ? -1 : (x > y ? 1 : 0);  // no subtraction: it overflows for distant values
}

int KerCmpU32(const void* a, const void* b) {
  uint32_t x, y;
  memcpy(&x, a, 4);
  memcpy(&y, b, 4);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int KerCmpU16Diff(const void* a, const void* b) {
  uint16_t x, y;
  memcpy(&x, a, 2);
  memcpy(&y, b, 2);
  return int(x) - int(y);
}

int KerCmpPointer(const void* a, const void* b) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int KerCmpStrCase(const void* a, const void* b) {
  return strcasecmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

int KerCmpStr(const void* a, const void* b) {
  int r = strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int KerCmpStrNull(const void* a, const void* b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  return KerCmpStr(a, b);
}

// ---------------------------------------------------------------------------------------------
// KerAvlTree

static int AvlCompareNodes(const KerAvlTree* t, const KerAvlNode* a, const KerAvlNode* b) {
  return t->Compare(t->KeyOf(a->item), t->KeyOf(b->item));
}
static int AvlCompareKeyNode(const KerAvlTree* t, const void* key, const KerAvlNode* n) {
  return t->Compare(key, t->KeyOf(n->item));
}

void KerAvlInit(KerAvlTree* tree, KerKeyOfFn keyOf, KerCompareFn compare, int unique) {
  tree->KeyOf = keyOf;
  tree->Compare = compare;
  tree->Unique = unique;
  tree->root = nullptr;
  tree->count = 0;
  tree->CompareNodes = AvlCompareNodes;
  tree->CompareKeyNode = AvlCompareKeyNode;
}

void KerAvlNodeInit(KerAvlNode* node, void* item) {
  memset(node, 0, sizeof *node);
  node->item = item;
}

static inline bool IsDup(const KerAvlNode* n) {
  return n->DupHead == KER_AVL_DUP;
}
static inline KerAvlNode* DupOwner(const KerAvlNode* n) {
  return reinterpret_cast<KerAvlNode*>(n->Balance);
}

static void ReplaceChild(KerAvlTree* t, KerAvlNode* parent, KerAvlNode* old, KerAvlNode* now) {
  if (now) now->parent = parent;
  if (!parent)
    t->root = now;
  else if (parent->left == old)
    parent->left = now;
  else
    parent->right = now;
}

// Rotations return the new subtree root; the caller links it to the old parent.
static KerAvlNode* RotateLeft(KerAvlNode* x, KerAvlNode* z) {
  KerAvlNode* t23 = z->left;
  x->right = t23;
  if (t23) t23->parent = x;
  z->left = x;
  x->parent = z;
  if (z->Balance == 0) {
    x->Balance = 1;
    z->Balance = -1;
  } else {
    x->Balance = 0;
    z->Balance = 0;
  }
  return z;
}

static KerAvlNode* RotateRight(KerAvlNode* x, KerAvlNode* z) {
  KerAvlNode* t23 = z->right;
  x->left = t23;
  if (t23) t23->parent = x;
  z->right = x;
  x->parent = z;
  if (z->Balance == 0) {
    x->Balance = -1;
    z->Balance = 1;
  } else {
    x->Balance = 0;
    z->Balance = 0;
  }
  return z;
}

static KerAvlNode* RotateRightLeft(KerAvlNode* x, KerAvlNode* z) {
  KerAvlNode* y = z->left;
  KerAvlNode* t3 = y->right;
  z->left = t3;
  if (t3) t3->parent = z;
  y->right = z;
  z->parent = y;
  KerAvlNode* t2 = y->left;
  x->right = t2;
  if (t2) t2->parent = x;
  y->left = x;
  x->parent = y;
  if (y->Balance == 0) {
    x->Balance = 0;
    z->Balance = 0;
  } else if (y->Balance > 0) {
    x->Balance = -1;
    z->Balance = 0;
  } else {
    x->Balance = 0;
    z->Balance = 1;
  }
  y->Balance = 0;
  return y;
}

static KerAvlNode* RotateLeftRight(KerAvlNode* x, KerAvlNode* z) {
  KerAvlNode* y = z->right;
  KerAvlNode* t3 = y->left;
  z->right = t3;
  if (t3) t3->parent = z;
  y->left = z;
  z->parent = y;
  KerAvlNode* t2 = y->right;
  x->left = t2;
  if (t2) t2->parent = x;
  y->right = x;
  x->parent = y;
  if (y->Balance == 0) {
    x->Balance = 0;
    z->Balance = 0;
  } else if (y->Balance < 0) {
    x->Balance = 1;
    z->Balance = 0;
  } else {
    x->Balance = 0;
    z->Balance = -1;
  }
  y->Balance = 0;
  return y;
}

int KerAvlInsert(KerAvlTree* tree, KerAvlNode* node) {
  node->parent = node->left = node->right = node->DupHead = nullptr;
  node->Balance = 0;
  KerAvlNode* parent = nullptr;
  KerAvlNode* cur = tree->root;
  int cmp = 0;
  while (cur) {
    cmp = tree->CompareNodes(tree, node, cur);
    if (cmp == 0) {
      if (tree->Unique) return 0;
      // Chain as the newest duplicate: at the head of the tree node's chain.
      KerAvlNode* head = cur->DupHead;
      node->DupHead = KER_AVL_DUP;
      node->Balance = reinterpret_cast<intptr_t>(cur);
      node->parent = head;   // next
      node->left = nullptr;  // previous
      if (head) head->left = node;
      cur->DupHead = node;
      node->tree = tree;
      tree->count++;
      return 1;
    }
    parent = cur;
    cur = cmp < 0 ? cur->left : cur->right;
  }
  node->tree = tree;
  tree->count++;
  node->parent = parent;
  if (!parent) {
    tree->root = node;
    return 1;
  }
  if (cmp < 0)
    parent->left = node;
  else
    parent->right = node;

  KerAvlNode* z = node;
  for (KerAvlNode* x = z->parent; x; x = z->parent) {
    KerAvlNode* g;
    KerAvlNode* n;
    if (z == x->right) {
      if (x->Balance > 0) {
        g = x->parent;
        n = z->Balance < 0 ? RotateRightLeft(x, z) : RotateLeft(x, z);
      } else {
        if (x->Balance < 0) {
          x->Balance = 0;
          break;
        }
        x->Balance = 1;
        z = x;
        continue;
      }
    } else {
      if (x->Balance < 0) {
        g = x->parent;
        n = z->Balance > 0 ? RotateLeftRight(x, z) : RotateRight(x, z);
      } else {
        if (x->Balance > 0) {
          x->Balance = 0;
          break;
        }
        x->Balance = -1;
        z = x;
        continue;
      }
    }
    n->parent = g;
    if (g) {
      if (x == g->left)
        g->left = n;
      else
        g->right = n;
    } else {
      tree->root = n;
    }
    break;
  }
  if (tree->root) tree->root->parent = nullptr;
  return 1;
}

// Rebalances after the subtree on one side of x lost one level of height.
static void AvlRetraceRemove(KerAvlTree* t, KerAvlNode* x, bool fromLeft) {
  while (x) {
    KerAvlNode* g = x->parent;
    bool xIsLeft = g && g->left == x;
    KerAvlNode* n;
    intptr_t b;
    if (fromLeft) {
      if (x->Balance > 0) {
        KerAvlNode* z = x->right;
        b = z->Balance;
        n = b < 0 ? RotateRightLeft(x, z) : RotateLeft(x, z);
      } else if (x->Balance == 0) {
        x->Balance = 1;
        return;
      } else {
        x->Balance = 0;
        x = g;
        fromLeft = xIsLeft;
        continue;
      }
    } else {
      if (x->Balance < 0) {
        KerAvlNode* z = x->left;
        b = z->Balance;
        n = b > 0 ? RotateLeftRight(x, z) : RotateRight(x, z);
      } else if (x->Balance == 0) {
        x->Balance = -1;
        return;
      } else {
        x->Balance = 0;
        x = g;
        fromLeft = xIsLeft;
        continue;
      }
    }
    n->parent = g;
    if (g) {
      if (xIsLeft)
        g->left = n;
      else
        g->right = n;
    } else {
      t->root = n;
    }
    if (b == 0) return;  // height unchanged after the rotation
    x = g;
    fromLeft = xIsLeft;
  }
}

void KerAvlRemove(KerAvlNode* node) {
  KerAvlTree* t = node->tree;
  if (!t) return;
  t->count--;
  if (IsDup(node)) {
    KerAvlNode* owner = DupOwner(node);
    KerAvlNode* next = node->parent;
    KerAvlNode* prev = node->left;
    if (prev)
      prev->parent = next;
    else
      owner->DupHead = next;
    if (next) next->left = prev;
  } else if (node->DupHead) {
    // The newest duplicate takes the node's place with the rest of the chain.
    KerAvlNode* h = node->DupHead;
    KerAvlNode* rest = h->parent;
    for (KerAvlNode* d = rest; d; d = d->parent) d->Balance = reinterpret_cast<intptr_t>(h);
    if (rest) rest->left = nullptr;
    h->DupHead = rest;
    h->Balance = node->Balance;
    h->left = node->left;
    h->right = node->right;
    if (h->left) h->left->parent = h;
    if (h->right) h->right->parent = h;
    ReplaceChild(t, node->parent, node, h);
  } else if (node->left && node->right) {
    KerAvlNode* s = node->right;
    while (s->left) s = s->left;
    KerAvlNode* start;
    bool fromLeft;
    if (s->parent == node) {
      start = s;
      fromLeft = false;
    } else {
      start = s->parent;
      fromLeft = true;
      start->left = s->right;
      if (s->right) s->right->parent = start;
      s->right = node->right;
      s->right->parent = s;
    }
    s->left = node->left;
    s->left->parent = s;
    s->Balance = node->Balance;
    ReplaceChild(t, node->parent, node, s);
    AvlRetraceRemove(t, start, fromLeft);
  } else {
    KerAvlNode* child = node->left ? node->left : node->right;
    KerAvlNode* parent = node->parent;
    bool wasLeft = parent && parent->left == node;
    ReplaceChild(t, parent, node, child);
    AvlRetraceRemove(t, parent, wasLeft);
  }
  if (t->root) t->root->parent = nullptr;
  node->tree = nullptr;
  node->parent = node->left = node->right = node->DupHead = nullptr;
  node->Balance = 0;
}

KerAvlNode* KerAvlFindNode(const KerAvlTree* tree, const void* key) {
  KerAvlNode* cur = tree->root;
  while (cur) {
    int cmp = tree->CompareKeyNode(tree, key, cur);
    if (cmp == 0) return cur;
    cur = cmp < 0 ? cur->left : cur->right;
  }
  return nullptr;
}

void* KerAvlFind(const KerAvlTree* tree, const void* key) {
  KerAvlNode* n = KerAvlFindNode(tree, key);
  return n ? n->item : nullptr;
}

KerAvlNode* KerAvlLowerBound(const KerAvlTree* tree, const void* key) {
  KerAvlNode* cur = tree->root;
  KerAvlNode* best = nullptr;
  while (cur) {
    int cmp = tree->CompareKeyNode(tree, key, cur);
    if (cmp == 0) return cur;
    if (cmp < 0) {
      best = cur;
      cur = cur->left;
    } else {
      cur = cur->right;
    }
  }
  return best;
}

static KerAvlNode* LastDup(KerAvlNode* n) {
  if (!n->DupHead) return n;
  KerAvlNode* d = n->DupHead;
  while (d->parent) d = d->parent;
  return d;
}

KerAvlNode* KerAvlFirst(const KerAvlTree* tree) {
  KerAvlNode* n = tree->root;
  if (!n) return nullptr;
  while (n->left) n = n->left;
  return n;
}

KerAvlNode* KerAvlLast(const KerAvlTree* tree) {
  KerAvlNode* n = tree->root;
  if (!n) return nullptr;
  while (n->right) n = n->right;
  return LastDup(n);
}

static KerAvlNode* TreeSuccessor(KerAvlNode* n) {
  if (n->right) {
    n = n->right;
    while (n->left) n = n->left;
    return n;
  }
  KerAvlNode* p = n->parent;
  while (p && n == p->right) {
    n = p;
    p = p->parent;
  }
  return p;
}

static KerAvlNode* TreePredecessor(KerAvlNode* n) {
  if (n->left) {
    n = n->left;
    while (n->right) n = n->right;
    return n;
  }
  KerAvlNode* p = n->parent;
  while (p && n == p->left) {
    n = p;
    p = p->parent;
  }
  return p;
}

KerAvlNode* KerAvlNext(const KerAvlNode* node) {
  KerAvlNode* n = const_cast<KerAvlNode*>(node);
  if (IsDup(n)) {
    if (n->parent) return n->parent;
    return TreeSuccessor(DupOwner(n));
  }
  if (n->DupHead) return n->DupHead;
  return TreeSuccessor(n);
}

KerAvlNode* KerAvlPrev(const KerAvlNode* node) {
  KerAvlNode* n = const_cast<KerAvlNode*>(node);
  if (IsDup(n)) return n->left ? n->left : DupOwner(n);
  KerAvlNode* p = TreePredecessor(n);
  return p ? LastDup(p) : nullptr;
}

static void AvlClearNode(KerAvlNode* n, KerItemFn fn) {
  if (!n) return;
  KerAvlNode* left = n->left;
  KerAvlNode* right = n->right;
  AvlClearNode(left, fn);
  AvlClearNode(right, fn);
  for (KerAvlNode* d = n->DupHead; d;) {
    KerAvlNode* next = d->parent;
    d->tree = nullptr;
    d->parent = d->left = d->right = d->DupHead = nullptr;
    d->Balance = 0;
    if (fn) fn(d->item);
    d = next;
  }
  n->tree = nullptr;
  n->parent = n->left = n->right = n->DupHead = nullptr;
  n->Balance = 0;
  if (fn) fn(n->item);
}

void KerAvlClear(KerAvlTree* tree, KerItemFn fn) {
  KerAvlNode* root = tree->root;
  tree->root = nullptr;
  tree->count = 0;
  AvlClearNode(root, fn);
}

static int AvlHeight(const KerAvlNode* n) {
  if (!n) return 0;
  int l = AvlHeight(n->left), r = AvlHeight(n->right);
  return 1 + (l > r ? l : r);
}
int KerAvlHeight(const KerAvlTree* tree) {
  return AvlHeight(tree->root);
}

// ---------------------------------------------------------------------------------------------
// KerList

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
    if (compare ? compare(key, k) == 0 : k == key) return n->item;
  }
  return nullptr;
}

void KerListForEach(KerList* list, KerForEachFn fn, void* arg) {
  for (KerListNode* n = list->first; n;) {
    KerListNode* next = n->next;
    fn(n->item, arg);
    n = next;
  }
}

void KerListClear(KerList* list, KerItemFn fn) {
  while (KerListNode* n = list->first) {
    void* item = n->item;
    KerListRemove(n);
    if (!item) break;
    if (fn) fn(item);
  }
}

// ---------------------------------------------------------------------------------------------
// KerSortedList

void KerSortedListInit(KerSortedList* list, KerKeyOfFn keyOf, KerCompareFn compare) {
  KerListInit(&list->list);
  list->KeyOf = keyOf;
  list->Compare = compare;
}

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

int KerSortedListInsert(KerSortedList* list, KerListNode* node) {
  KerListNode* pos;
  if (KerSortedListFind(list, list->KeyOf(node->item), &pos)) return 0;
  if (pos)
    KerListInsertBefore(node, pos);
  else
    KerListPushBack(&list->list, node);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// KerHash

static int HashDefaultCompare(const void* a, const void* b) {
  return KerCmpIntDiff(a, b);
}

static uint32_t HashBucket(const KerHash* t, const void* key) {
  uint32_t h;
  if (t->Hash)
    h = t->Hash(key);
  else
    memcpy(&h, key, 4);
  return h % t->BucketCount;
}

int KerHashInit(KerHash* table, uint32_t bucketCount, KerKeyOfFn keyOf, KerCompareFn compare,
                KerHashFn hash) {
  if (bucketCount == 0) bucketCount = 1;
  table->BucketCount = bucketCount;
  table->Count = 0;
  table->Hash = hash;
  table->KeyOf = keyOf;
  table->Compare = compare ? compare : HashDefaultCompare;
  table->buckets = static_cast<KerHashEntry**>(calloc(bucketCount, sizeof(KerHashEntry*)));
  return table->buckets != nullptr;
}

void KerHashEntryInit(KerHashEntry* entry, void* item) {
  memset(entry, 0, sizeof *entry);
  entry->item = item;
}

int KerHashInsert(KerHash* table, KerHashEntry* entry) {
  const void* key = table->KeyOf(entry->item);
  uint32_t b = HashBucket(table, key);
  KerHashEntry* prev = nullptr;
  KerHashEntry* cur = table->buckets[b];
  for (; cur; prev = cur, cur = cur->next) {
    int cmp = table->Compare(table->KeyOf(cur->item), key);
    if (cmp == 0) return 0;
    if (cmp > 0) break;
  }
  entry->table = table;
  entry->bucket = b;
  entry->prev = prev;
  entry->next = cur;
  if (prev)
    prev->next = entry;
  else
    table->buckets[b] = entry;
  if (cur) cur->prev = entry;
  table->Count++;
  return 1;
}

void KerHashRemove(KerHashEntry* entry) {
  KerHash* t = entry->table;
  if (!t) return;
  if (entry->prev)
    entry->prev->next = entry->next;
  else
    t->buckets[entry->bucket] = entry->next;
  if (entry->next) entry->next->prev = entry->prev;
  t->Count--;
  entry->table = nullptr;
  entry->prev = entry->next = nullptr;
}

void* KerHashFind(const KerHash* table, const void* key) {
  for (KerHashEntry* e = table->buckets[HashBucket(table, key)]; e; e = e->next)
    if (table->Compare(table->KeyOf(e->item), key) == 0) return e->item;
  return nullptr;
}

void KerHashForEach(KerHash* table, KerForEachFn fn, void* arg) {
  for (uint32_t b = 0; b < table->BucketCount; ++b) {
    for (KerHashEntry* e = table->buckets[b]; e;) {
      KerHashEntry* next = e->next;
      fn(e->item, arg);
      e = next;
    }
  }
}

void KerHashClear(KerHash* table, KerItemFn fn) {
  if (!table->buckets) return;
  for (uint32_t b = 0; b < table->BucketCount; ++b) {
    while (KerHashEntry* e = table->buckets[b]) {
      KerHashRemove(e);
      if (fn) fn(e->item);
    }
  }
}

void KerHashFree(KerHash* table) {
  KerHashClear(table, nullptr);
  free(table->buckets);
  table->buckets = nullptr;
}

// ---------------------------------------------------------------------------------------------
// KerNamedList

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

// The named list shares the KerList layout for its first two fields and its count.
static KerList* AsList(KerNamedList* l) {
  return reinterpret_cast<KerList*>(l);
}

struct NamedListLayoutCheck {
  static_assert(offsetof(KerNamedList, first) == offsetof(KerList, first));
  static_assert(offsetof(KerNamedList, last) == offsetof(KerList, last));
};

void KerNamedListAdd(KerNamedList* list, KerListNode* node) {
  KerLock();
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
  KerUnlock();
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
  KerLock();
  if (node->list) {
    auto* list = reinterpret_cast<KerNamedList*>(node->list);
    NamedListUnlink(list, node);
    NamedListTellWalks(list);
  }
  KerUnlock();
}

void* KerNamedListPopFront(KerNamedList* list) {
  KerLock();
  void* item = nullptr;
  if (KerListNode* n = list->first) {
    item = n->item;
    NamedListUnlink(list, n);
    NamedListTellWalks(list);
  }
  KerUnlock();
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

// ---------------------------------------------------------------------------------------------
// KerHandleSlots

void KerHandleSlotsInit(KerHandleSlots* s, uint32_t maxSlots, uint32_t growStep) {
  uint32_t cap = 2;
  while (cap < maxSlots && cap < (1u << 30)) cap <<= 1;
  s->slots = nullptr;
  s->freeHead = s->freeTail = 0;
  s->SlotCount.store(0);
  s->GrowStep = growStep;
  s->MaxSlots = cap;
  s->Mask = cap - 1;
}

int KerHandleSlotsGrow(KerHandleSlots* s, uint32_t n) {
  s->tableLock.lock();
  uint32_t count = s->SlotCount.load();
  if (count >= s->MaxSlots || n == 0) {
    s->tableLock.unlock();
    return 0;
  }
  if (!s->slots) {
    // The whole capacity is reserved at once; untouched pages cost nothing, and slots never move.
    s->slots = static_cast<KerHandleSlot*>(calloc(s->MaxSlots, sizeof(KerHandleSlot)));
    if (!s->slots) {
      s->tableLock.unlock();
      return 0;
    }
    s->slots[0].Handle.store(-1);  // slot 0 is never handed out
    count = 1;
  }
  uint32_t end = count + n > s->MaxSlots || count + n < count ? s->MaxSlots : count + n;
  for (uint32_t i = count; i < end; ++i) {
    KerHandleSlot* slot = &s->slots[i];
    slot->Handle.store(-int32_t(i));
    slot->UseCount.store(0);
    slot->value = nullptr;
    slot->nextFree = i + 1 < end ? i + 1 : 0;
  }
  if (end > count) {
    if (s->freeTail)
      s->slots[s->freeTail].nextFree = count;
    else
      s->freeHead = count;
    s->freeTail = end - 1;
  }
  s->SlotCount.store(end);
  s->tableLock.unlock();
  return 1;
}

KerHandleSlot* KerHandleSlotsGet(KerHandleSlots* s, int32_t handle) {
  uint32_t idx = uint32_t(handle) & s->Mask;
  if (idx >= s->SlotCount.load()) return nullptr;
  return &s->slots[idx];
}

void* KerHandleSlotsLookup(KerHandleSlots* s, int32_t handle) {
  if (handle == 0) return nullptr;
  KerHandleSlot* slot = KerHandleSlotsGet(s, handle);
  if (!slot) return nullptr;
  slot->UseCount.fetch_add(1, std::memory_order_seq_cst);
  if (slot->Handle.load(std::memory_order_seq_cst) != handle) {
    slot->UseCount.fetch_sub(1, std::memory_order_seq_cst);
    return nullptr;
  }
  return slot->value;
}

void KerHandleSlotsUnref(KerHandleSlots* s, int32_t handle) {
  if (KerHandleSlot* slot = KerHandleSlotsGet(s, handle))
    slot->UseCount.fetch_sub(1, std::memory_order_seq_cst);
}

int32_t KerHandleSlotsTake(KerHandleSlots* s, void* value) {
  for (;;) {
    s->tableLock.lock();
    uint32_t idx = s->freeHead;
    if (idx) {
      KerHandleSlot* slot = &s->slots[idx];
      s->freeHead = slot->nextFree;
      if (!s->freeHead) s->freeTail = 0;
      int32_t handle = -slot->Handle.load();
      slot->value = value;
      slot->Handle.store(handle);
      s->tableLock.unlock();
      return handle;
    }
    s->tableLock.unlock();
    if (!s->GrowStep && s->SlotCount.load() != 0) return 0;
    if (!KerHandleSlotsGrow(s, s->GrowStep ? s->GrowStep : 64)) return 0;
  }
}

int KerHandleSlotsRelease(KerHandleSlots* s, int32_t handle) {
  KerHandleSlot* slot = KerHandleSlotsGet(s, handle);
  if (!slot) return 1;
  uint32_t idx = uint32_t(handle) & s->Mask;
  int64_t next = int64_t(handle) + s->MaxSlots;
  if (next > INT32_MAX) next = idx;
  // Retire the handle first so that no new lookup succeeds, then wait for those in progress.
  if (slot->Handle.load(std::memory_order_seq_cst) == handle)
    slot->Handle.store(-int32_t(next), std::memory_order_seq_cst);
  if (slot->UseCount.load(std::memory_order_seq_cst) != 0) return 0;
  s->tableLock.lock();
  slot->value = nullptr;
  slot->nextFree = 0;
  if (s->freeTail)
    s->slots[s->freeTail].nextFree = idx;
  else
    s->freeHead = idx;
  s->freeTail = idx;
  s->tableLock.unlock();
  return 1;
}

void KerHandleSlotsFree(KerHandleSlots* s) {
  free(s->slots);
  s->slots = nullptr;
  s->SlotCount.store(0);
  s->freeHead = s->freeTail = 0;
}
