// KerAvlTree: the intrusive AVL tree with optional duplicate keys (see KerContainers.h).
#include "zrlib/core/kernel/KerContainers.h"

#include <cstring>

// Keeps nodes embedded in the caller's records in key order and within one level of balance at
// each tree node. Insert and remove change the links, then climb the parent links, correcting
// Balance and rotating where one side is two levels taller. When Unique is zero, an equal node
// joins a chain hanging off the tree node instead of the tree; there parent means next, left means
// previous and Balance holds the tree node's address, so DupHead must be tested before those
// fields are read. KerAvlInit must come first, as comparisons go through the tree's function
// pointers. Nothing here takes a lock.
static int AvlCompareNodes(const KerAvlTree* t, const KerAvlNode* a, const KerAvlNode* b) {
  return t->Compare(t->KeyOf(a->item), t->KeyOf(b->item));
}
static int AvlCompareKeyNode(const KerAvlTree* t, const void* key, const KerAvlNode* n) {
  return t->Compare(key, t->KeyOf(n->item));
}

// A nonzero unique makes KerAvlInsert refuse an equal key; zero makes it chain the node as a
// duplicate.
void KerAvlInit(KerAvlTree* tree, KerKeyOfFn keyOf, KerCompareFn compare, int unique) {
  tree->KeyOf = keyOf;
  tree->Compare = compare;
  tree->Unique = unique;
  tree->root = nullptr;
  tree->count = 0;
  tree->CompareNodes = AvlCompareNodes;
  tree->CompareKeyNode = AvlCompareKeyNode;
}

// The cleared tree field is what lets KerAvlRemove recognise a node that is in no tree.
void KerAvlNodeInit(KerAvlNode* node, void* item) {
  memset(node, 0, sizeof *node);
  node->item = item;
}

static inline bool IsDup(const KerAvlNode* n) {
  return n->DupHead == KER_AVL_DUP;
}
// Valid only when IsDup holds; for a tree node Balance is a height difference, not an address.
static inline KerAvlNode* DupOwner(const KerAvlNode* n) {
  return reinterpret_cast<KerAvlNode*>(n->Balance);
}

// Call it while parent still links to old, because that link decides the side. A null parent means
// old was the root; now may be null when a leaf goes away.
static void ReplaceChild(KerAvlTree* t, KerAvlNode* parent, KerAvlNode* old, KerAvlNode* now) {
  if (now) now->parent = parent;
  if (!parent)
    t->root = now;
  else if (parent->left == old)
    parent->left = now;
  else
    parent->right = now;
}

// Rotations return the new subtree root; the caller links it to the old parent. Each is written
// once for the rotation toward Near (x's child z sits on the Far side); S is +1 when Near is left.
template <KerAvlNode* KerAvlNode::*Near, KerAvlNode* KerAvlNode::*Far, int S>
static KerAvlNode* RotateSingle(KerAvlNode* x, KerAvlNode* z) {
  // The keys in t23 lie between x and z, so the subtree can move under x without breaking the
  // order.
  KerAvlNode* t23 = z->*Near;
  x->*Far = t23;
  if (t23) t23->parent = x;
  z->*Near = x;
  x->parent = z;
  // An even z occurs only on removal. With S = 1, x's left of height h and both children of z at
  // h+1, x ends with h against h+1 (+1) and z with h+2 against h+1 (-1).
  if (z->Balance == 0) {
    x->Balance = S;
    z->Balance = -S;
  } else {
    x->Balance = 0;
    z->Balance = 0;
  }
  return z;
}

// z's Near child y becomes the subtree root.
template <KerAvlNode* KerAvlNode::*Near, KerAvlNode* KerAvlNode::*Far, int S>
static KerAvlNode* RotateDouble(KerAvlNode* x, KerAvlNode* z) {
  KerAvlNode* y = z->*Near;
  KerAvlNode* t3 = y->*Far;
  z->*Near = t3;
  if (t3) t3->parent = z;
  y->*Far = z;
  z->parent = y;
  KerAvlNode* t2 = y->*Near;
  x->*Far = t2;
  if (t2) t2->parent = x;
  y->*Near = x;
  x->parent = y;
  // y's two subtrees are split between x and z, so its old Balance decides theirs. With S = 1 and
  // y at +1, x receives the shorter t2 and becomes -1, while z receives the taller t3 and becomes
  // 0.
  if (y->Balance == 0) {
    x->Balance = 0;
    z->Balance = 0;
  } else if (S > 0 ? y->Balance > 0 : y->Balance < 0) {
    x->Balance = -S;
    z->Balance = 0;
  } else {
    x->Balance = 0;
    z->Balance = S;
  }
  y->Balance = 0;
  return y;
}

static constexpr auto RotateLeft = RotateSingle<&KerAvlNode::left, &KerAvlNode::right, 1>;
static constexpr auto RotateRight = RotateSingle<&KerAvlNode::right, &KerAvlNode::left, -1>;
static constexpr auto RotateRightLeft = RotateDouble<&KerAvlNode::left, &KerAvlNode::right, 1>;
static constexpr auto RotateLeftRight = RotateDouble<&KerAvlNode::right, &KerAvlNode::left, -1>;

// Rebalances x, two levels taller on side (+1 right, -1 left), around its child z on that side.
static KerAvlNode* Rebalance(KerAvlNode* x, KerAvlNode* z, int side) {
  // When z leans the opposite way to x, its inner subtree is the tall one; a single rotation would
  // only carry that height across, so the double one is used.
  if (side > 0) return z->Balance < 0 ? RotateRightLeft(x, z) : RotateLeft(x, z);
  return z->Balance > 0 ? RotateLeftRight(x, z) : RotateRight(x, z);
}

// Returns 1 once the node is linked and 0 when a unique tree already has the key. The node must
// not be in a tree at the time, since its links are overwritten without being unhooked.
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
    const int side = z == x->right ? 1 : -1;  // the side that grew
    // x was even or leaned away from the growth. Leaning away, it becomes even at the same height
    // and the climb ends; even, it now leans to side and is one level taller, so its parent must
    // be looked at too.
    if (x->Balance * side <= 0) {
      if (x->Balance != 0) {
        x->Balance = 0;
        break;
      }
      x->Balance = side;
      z = x;
      continue;
    }
    // Read before the rotation, which overwrites x->parent. The rotation brings the subtree back
    // to its height before the insert, so no ancestor needs a change.
    KerAvlNode* g = x->parent;
    ReplaceChild(tree, g, x, Rebalance(x, z, side));
    break;
  }
  if (tree->root) tree->root->parent = nullptr;
  return 1;
}

// Rebalances after the subtree on one side of x lost one level of height.
static void AvlRetraceRemove(KerAvlTree* t, KerAvlNode* x, bool fromLeft) {
  while (x) {
    // The parent and x's side are taken now, because a rotation may put another node in x's place.
    KerAvlNode* g = x->parent;
    bool xIsLeft = g && g->left == x;
    const int side = fromLeft ? 1 : -1;  // the side now the taller
    // An even x now leans to side with its height unchanged, which ends the climb. An x that
    // leaned to the shrunken side becomes even but one level shorter, so the climb goes on.
    if (x->Balance * side <= 0) {
      if (x->Balance == 0) {
        x->Balance = side;
        return;
      }
      x->Balance = 0;
    } else {
      KerAvlNode* z = side > 0 ? x->right : x->left;
      intptr_t b = z->Balance;
      ReplaceChild(t, g, x, Rebalance(x, z, side));
      if (b == 0) return;  // height unchanged after the rotation
    }
    x = g;
    fromLeft = xIsLeft;
  }
}

void KerAvlRemove(KerAvlNode* node) {
  KerAvlTree* t = node->tree;
  if (!t) return;
  t->count--;
  // A chained node is no part of the tree's shape, so unlinking it needs no rebalancing.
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
    // The other duplicates still hold the removed node's address in Balance and must point to h,
    // or stepping on from the last one would start at a node no longer in the tree.
    for (KerAvlNode* d = rest; d; d = d->parent) d->Balance = reinterpret_cast<intptr_t>(h);
    if (rest) rest->left = nullptr;
    // This also overwrites the KER_AVL_DUP mark, turning h into a tree node. It inherits Balance
    // and both children, so no height changes and no retrace is needed.
    h->DupHead = rest;
    h->Balance = node->Balance;
    h->left = node->left;
    h->right = node->right;
    if (h->left) h->left->parent = h;
    if (h->right) h->right->parent = h;
    ReplaceChild(t, node->parent, node, h);
  } else if (node->left && node->right) {
    // s, the next tree node in key order, has no left child and can take the node's place.
    KerAvlNode* s = node->right;
    while (s->left) s = s->left;
    KerAvlNode* start;
    bool fromLeft;
    // As the direct right child, s keeps its own right subtree, so the lost level is on the right
    // of s itself.
    if (s->parent == node) {
      start = s;
      fromLeft = false;
    } else {
      // Taken from deeper down, s leaves its old parent one level shorter on the left. Removing 5
      // whose right child 8 has left child 6 puts 6 in place of 5 and starts the retrace at 8.
      start = s->parent;
      fromLeft = true;
      start->left = s->right;
      if (s->right) s->right->parent = start;
      s->right = node->right;
      s->right->parent = s;
    }
    s->left = node->left;
    s->left->parent = s;
    // Must be set before the retrace, which reads and corrects it on reaching s.
    s->Balance = node->Balance;
    ReplaceChild(t, node->parent, node, s);
    AvlRetraceRemove(t, start, fromLeft);
  } else {
    KerAvlNode* child = node->left ? node->left : node->right;
    KerAvlNode* parent = node->parent;
    // Read before ReplaceChild, after which the parent no longer links to node.
    bool wasLeft = parent && parent->left == node;
    ReplaceChild(t, parent, node, child);
    AvlRetraceRemove(t, parent, wasLeft);
  }
  if (t->root) t->root->parent = nullptr;
  // A null tree makes a second remove do nothing; item is kept, so the node can be inserted again.
  node->tree = nullptr;
  node->parent = node->left = node->right = node->DupHead = nullptr;
  node->Balance = 0;
}

// Returns the tree node for an equal key; its duplicates follow through KerAvlNext.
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

// Finds the first node whose key is not below key, or null if there is none. With 20 at the root
// and children 10 and 30, asking for 25 goes right from 20, notes 30 as best, finds nothing to its
// left and returns 30.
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

// Takes a tree node and returns the end of its chain, the oldest duplicate, or the node itself
// when it has none.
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

// Needs a tree node, since a chained node's parent is its chain link. Without a right child, it
// climbs until it arrives from a left side; null means n was the last.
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

// If A is in the tree and B then C were added with the same key, the steps are A, C, B and then
// A's successor.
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
  // The first in the chain has no previous, so the step back goes to the tree node.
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
    // The next link is saved and the node reset before fn runs, so fn may free the record that
    // holds the node.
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

// The tree is emptied first, so fn already sees it with no root and a zero count. fn may be null,
// which just detaches the nodes.
void KerAvlClear(KerAvlTree* tree, KerItemFn fn) {
  KerAvlNode* root = tree->root;
  tree->root = nullptr;
  tree->count = 0;
  AvlClearNode(root, fn);
}

// Measures by visiting each tree node instead of reading Balance, so the result can serve to check
// the balancing.
static int AvlHeight(const KerAvlNode* n) {
  if (!n) return 0;
  int l = AvlHeight(n->left), r = AvlHeight(n->right);
  return 1 + (l > r ? l : r);
}
int KerAvlHeight(const KerAvlTree* tree) {
  return AvlHeight(tree->root);
}
