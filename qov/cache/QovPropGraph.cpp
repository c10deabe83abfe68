#include "qov/cache/QovPropGraph.h"

#include <sys/mman.h>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/util/KerText.h"

namespace {

constexpr uint32_t kMergeDepthLimit = 128;
constexpr uint32_t kBindBlock = 1024;
// Nodes come from blocks of this many, so that the nodes a merge walk visits lie close together
// rather than spread between the value entries and bind arrays allocated beside them. The names,
// read only for failure texts and status, sit in the block after all the nodes so that they do not
// widen the nodes the walk goes through. A freed node's slot (with its name) is reused; the blocks
// go back to the heap with the graph.
constexpr uint32_t kNodeSlab = 128;
constexpr size_t kSlabHeader = alignof(QovPropNode);
static_assert(sizeof(void*) <= kSlabHeader);

// An unused slot: its first word links the free slots, its second keeps the slot's name.
struct FreeSlot {
  void* Next;
  char* Name;
};
static_assert(sizeof(FreeSlot) <= sizeof(QovPropNode));

QovPropNode* NewNode(QovCache* c) {
  if (!c->FreeNodes) {
    size_t names = kSlabHeader + kNodeSlab * sizeof(QovPropNode);
    auto* slab = static_cast<char*>(
        ::operator new(names + kNodeSlab * kQovPropNameSize, std::align_val_t(alignof(QovPropNode))));
    *reinterpret_cast<void**>(slab) = c->NodeSlabs;
    c->NodeSlabs = slab;
    // Pushed last to first, so that slots are handed out in address order.
    for (uint32_t i = kNodeSlab; i-- > 0;) {
      auto* slot = new (slab + kSlabHeader + size_t(i) * sizeof(QovPropNode)) FreeSlot;
      slot->Next = c->FreeNodes;
      slot->Name = slab + names + size_t(i) * kQovPropNameSize;
      c->FreeNodes = slot;
    }
  }
  auto* slot = static_cast<FreeSlot*>(c->FreeNodes);
  c->FreeNodes = slot->Next;
  char* name = slot->Name;
  auto* n = new (slot) QovPropNode();
  n->Name = name;
  n->Name[0] = 0;
  return n;
}

QovPropBind* BindOf(KerListNode* n) {
  return static_cast<QovPropBind*>(n->item);
}

// Every line of [at, at + size).
void PrefetchLines(const void* at, size_t size) {
  auto first = reinterpret_cast<uintptr_t>(at) & ~uintptr_t(63);
  auto end = reinterpret_cast<uintptr_t>(at) + size;
  for (uintptr_t p = first; p < end; p += 64) __builtin_prefetch(reinterpret_cast<const void*>(p));
}
// The part of a node a merge reads, asked for ahead of the merge: a walk through a large subtree
// otherwise waits on memory for every node in turn.
void PrefetchNode(const QovPropNode* n) {
  PrefetchLines(n, offsetof(QovPropNode, link));
}
// The root entries of a node's three sets, which a merge compares and copies first: their
// addresses are read from the node, so this is asked for once the node's own lines have arrived.
// Only the leading lines are asked for: what a comparison reads before a source's name.
constexpr size_t kEntryLines = offsetof(QovPropSource, Name) + 64;
void PrefetchEntries(const QovPropNode* n) {
  for (const QovPropValues* v : {&n->Own, &n->Merge, &n->Effective}) {
    if (const KerAvlNode* k = v->Categories.root) PrefetchLines(k->item, sizeof(QovPropCategory));
    if (const KerAvlNode* e = v->Sources.root) PrefetchLines(e->item, kEntryLines);
  }
}
// The published copy: words in use, stamp, owner, then the flat form.
enum : uint32_t { kPubUsed = 0, kPubStamp, kPubOwner, kPubHeader };
constexpr uint32_t kPubFirstCap = 64;  // a node with a category and a source or two
constexpr uint32_t kSnapshotLocalWords = 512;

QovPropPub* NewPub(uint32_t cap) {
  auto* p = new (::operator new(sizeof(QovPropPub) + size_t(cap) * 4)) QovPropPub();
  p->Cap = cap;
  return p;
}
void FreePub(QovPropPub* p) {
  if (!p) return;
  p->~QovPropPub();
  ::operator delete(p);
}

// The node's copy as words in scratch; the count in use.
uint32_t Encode(const QovPropNode* n, std::vector<uint32_t>& scratch) {
  uint32_t flat;
  while ((flat = QovPropValuesEncode(&n->Effective, scratch.data() + kPubHeader,
                                     uint32_t(scratch.size()) - kPubHeader)) > scratch.size() - kPubHeader)
    scratch.resize(size_t(kPubHeader + flat) * 2);
  uint32_t used = kPubHeader + flat;
  scratch[kPubUsed] = used;
  scratch[kPubStamp] = n->Stamp;
  scratch[kPubOwner] = uint32_t(n->Owner);
  return used;
}

void Publish(QovCache* c, QovPropNode* n) {
  static thread_local std::vector<uint32_t> scratch(kPubHeader + kPubFirstCap);
  uint32_t used = Encode(n, scratch);
  if (n->Pub->Cap < used) {
    // Filled before readers can see it, then swapped in with none of them inside the old one.
    QovPropPub* grown = NewPub(used * 2);
    QovSeqStore(grown->Words(), scratch.data(), used);
    {
      std::lock_guard g(c->PropIndexLock);
      std::swap(n->Pub, grown);
    }
    FreePub(grown);
  } else {
    n->Pub->Seq.WriteBegin();
    QovSeqStore(n->Pub->Words(), scratch.data(), used);
    n->Pub->Seq.WriteEnd();
  }
  n->PubState.store(kQovPubFresh, std::memory_order_release);
}

void ArrayInit(QovPropNodeArray* a) {
  a->Items = a->Inline;
  a->Count = 0;
  a->Cap = 2;
  a->Stale = 0;
}
void ArrayFree(QovPropNodeArray* a) {
  if (a->Items != a->Inline) delete[] a->Items;
  ArrayInit(a);
}
// The array of a list of binds, rebuilt when stale: parents (up) or children of the node.
const QovPropNodeArray& Linked(QovPropNodeArray* a, const KerList* binds, bool up) {
  if (!a->Stale) return *a;
  if (binds->count > a->Cap) {
    uint32_t cap = binds->count * 2;
    auto* items = new QovPropNode*[cap];
    if (a->Items != a->Inline) delete[] a->Items;
    a->Items = items;
    a->Cap = cap;
  }
  uint32_t i = 0;
  for (KerListNode* l = binds->first; l; l = l->next) {
    auto* b = static_cast<QovPropBind*>(l->item);
    a->Items[i++] = up ? b->Parent : b->Child;
  }
  a->Count = i;
  a->Stale = 0;
  return *a;
}

void NoStatus(QovPropNode*) {}
void NoText(QovPropNode*, QovPropNode*) {}

// Whether target is node or below it, walking child lists (each node once).
bool IsAtOrBelow(QovCache* c, QovPropNode* node, const QovPropNode* target) {
  uint32_t epoch = ++c->VisitEpoch;
  std::vector<QovPropNode*> stack{node};
  node->Visit = epoch;
  while (!stack.empty()) {
    QovPropNode* n = stack.back();
    stack.pop_back();
    if (n == target) return true;
    for (KerListNode* l = n->Children.first; l; l = l->next) {
      QovPropNode* child = BindOf(l)->Child;
      if (child->Visit != epoch) {
        child->Visit = epoch;
        stack.push_back(child);
      }
    }
  }
  return false;
}

// Bind arrays are mapped on their own rather than taken from the heap: at 90 KB and more each,
// one per parent, they would otherwise sit between the value entries allocated as the graph is
// built and spread those over many times the memory they fill (the records of most parents use
// the first page of their array only).
void* BindsAlloc(uint32_t count) {
  void* p =
      mmap(nullptr, count * sizeof(QovPropBind), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}
void BindsFree(QovPropBind* binds, uint32_t count) {
  if (binds) munmap(binds, count * sizeof(QovPropBind));
}

// A fresh block of (children + 1024) records: the children's binds move into it in child-list
// order, each going to the end of its child's parent list. The spare records are handed out in
// index order from BindFresh on and written only then, so a block costs memory for the records in
// use rather than for all of them.
void GrowBinds(QovPropNode* p) {
  uint32_t count = p->Children.count + kBindBlock;
  auto* block = static_cast<QovPropBind*>(BindsAlloc(count));
  KerList moved;
  KerListInit(&moved);
  uint32_t i = 0;
  while (KerListNode* l = p->Children.first) {
    QovPropBind* old = BindOf(l);
    QovPropBind* b = &block[i++];
    *b = {p, old->Child, {}, {}, old->Number};
    KerListNodeInit(&b->ChildLink, b);
    KerListNodeInit(&b->ParentLink, b);
    KerListRemove(&old->ChildLink);
    KerListRemove(&old->ParentLink);
    KerListPushBack(&moved, &b->ChildLink);
    KerListPushBack(&b->Child->Parents, &b->ParentLink);
    b->Child->Ups.Stale = 1;
  }
  p->Kids.Stale = 1;
  KerListAppendList(&p->Children, &moved);
  KerListInit(&p->FreeBinds);
  BindsFree(p->Binds, p->BindCount);
  p->Binds = block;
  p->BindCount = count;
  p->BindFresh = i;
}

// The next record of the parent's block: a spare one never used, else the longest unused one
// (those unlinked go to the end of FreeBinds), else from a grown block.
QovPropBind* TakeBind(QovPropNode* p) {
  if (p->BindFresh == p->BindCount && !p->FreeBinds.first) GrowBinds(p);
  if (p->BindFresh < p->BindCount) {
    QovPropBind* b = &p->Binds[p->BindFresh++];
    *b = {p, nullptr, {}, {}, 0};
    KerListNodeInit(&b->ChildLink, b);
    KerListNodeInit(&b->ParentLink, b);
    return b;
  }
  QovPropBind* b = BindOf(p->FreeBinds.first);
  KerListRemove(&b->ChildLink);
  return b;
}

QovPropBind* FindBindFrom(QovPropNode* child, const QovPropNode* parent) {
  for (KerListNode* l = child->Parents.first; l; l = l->next)
    if (BindOf(l)->Parent == parent) return BindOf(l);
  return nullptr;
}

void FreeNode(QovCache* c, QovPropNode* n) {
  QovPropValuesRelease(c, &n->Own);
  QovPropValuesRelease(c, &n->Merge);
  QovPropValuesRelease(c, &n->Effective);
  BindsFree(n->Binds, n->BindCount);
  FreePub(n->Pub);
  ArrayFree(&n->Ups);
  ArrayFree(&n->Kids);
  char* name = n->Name;
  n->~QovPropNode();
  auto* slot = new (n) FreeSlot;
  slot->Next = c->FreeNodes;
  slot->Name = name;
  c->FreeNodes = slot;
}

// The text is formatted into a heap string of its full length (two names of 255 characters fit).
void ReportNode(const char* format, const QovPropNode* a, const QovPropNode* b) {
  auto print = [&](char* to, size_t size) {
    return b ? snprintf(to, size, format, a->Key.Type, a->Key.Id, a->Name, b->Key.Type, b->Key.Id, b->Name)
             : snprintf(to, size, format, a->Key.Type, a->Key.Id, a->Name);
  };
  int n = print(nullptr, 0);
  if (n < 0) return;
  char* text = static_cast<char*>(malloc(size_t(n) + 1));
  if (!text) return;
  print(text, size_t(n) + 1);
  QovPropReport(text);
  free(text);
}

}  // namespace

// KerDebugPrint is the debugger output here and writes standard output as well; a text longer than
// its buffer goes to standard output whole instead.
void QovPropReport(const char* text) {
  if (strlen(text) < 500) {
    KerDebugPrint("%s\n", text);
  } else {
    fprintf(stdout, "%s\n", text);
    fflush(stdout);
  }
  KerLogText(1, "%s\n", text);
}

QovPropNode* QovPropNodeFind(QovCache* c, DRUMLT_S_QOV_PROP_KEY key) {
  return static_cast<QovPropNode*>(KerAvlFind(&c->PropGraph, &key));
}

QovPropNode* QovPropNodeCreate(QovCache* c, DRUMLT_S_QOV_PROP_KEY key) {
  QovPropNode* n = NewNode(c);
  KerAvlNodeInit(&n->link, n);
  n->Key = key;
  KerListInit(&n->FreeBinds);
  KerListInit(&n->Parents);
  KerListInit(&n->Children);
  ArrayInit(&n->Ups);
  ArrayInit(&n->Kids);
  QovPropValuesInitEmpty(&n->Own, key, 0);
  QovPropValuesInitEmpty(&n->Merge, key, 0);
  QovPropValuesInitEmpty(&n->Effective, key, 0);
  n->Cache = c;
  n->StatusListener = NoStatus;
  n->TextListener = NoText;
  std::vector<uint32_t> scratch(kPubHeader + kPubFirstCap);
  uint32_t used = Encode(n, scratch);
  n->Pub = NewPub(used > kPubFirstCap ? used : kPubFirstCap);
  QovSeqStore(n->Pub->Words(), scratch.data(), used);
  std::lock_guard g(c->PropIndexLock);
  KerAvlInsert(&c->PropGraph, &n->link);
  return n;
}

void QovPropNodeDelete(QovCache* c, QovPropNode* n, int remerge) {
  {
    // Once out of the tree no snapshot can reach the node, and none is left inside its copy.
    std::lock_guard g(c->PropIndexLock);
    KerAvlRemove(&n->link);
  }
  while (KerListNode* l = n->Parents.first) {
    QovPropBindUnlink(BindOf(l));
    if (remerge) QovPropMergeParents(c, n);
  }
  while (KerListNode* l = n->Children.first) {
    QovPropNode* child = BindOf(l)->Child;
    QovPropBindUnlink(BindOf(l));
    if (remerge) QovPropMergeParents(c, child);
  }
  FreeNode(c, n);
}

void QovPropSetOwn(QovCache* c, QovPropValues* t, const char* name, int32_t s) {
  {
    QovPropWriteLock g(c);
    QovPropNode* n = QovPropNodeFind(c, t->Key);
    if (!n) {
      n = QovPropNodeCreate(c, t->Key);
      n->Number = s;
    }
    if (int32_t(uint32_t(s) - uint32_t(n->Number)) >= 0) {
      n->Number = s;
      KerStrCopy(n->Name, name, kQovPropNameSize);
      if (QovPropValuesStore(c, &n->Own, t)) QovPropMergeDown(c, n);
    }
  }
  QovPropValuesRelease(c, t);
}

void QovPropLoadRows(QovCache* c, const DRUMLT_S_QOV_PROP_CURSOR* rows, uint32_t count, int32_t s) {
  uint32_t i = 0;
  while (i < count) {
    const DRUMLT_S_QOV_PROP_CURSOR* first = &rows[i];
    QovPropValues t;
    QovPropValuesInit(&t, first);
    for (; i < count && rows[i].Type == first->Type && rows[i].Id == first->Id; ++i)
      QovPropValuesAddRow(c, &t, &rows[i]);
    QovPropSetOwn(c, &t, first->Name, s);
  }
}

void QovPropSetParents(QovCache* c, DRUMLT_S_QOV_PROP_KEY childKey, const DRUMLT_S_QOV_PROP_KEY* parents,
                       uint32_t count, int32_t s) {
  QovPropWriteLock g(c);
  QovPropNode* x = QovPropNodeFind(c, childKey);
  if (!x) return;
  bool refused = false;
  for (uint32_t i = 0; i < count; ++i) {
    QovPropNode* p = QovPropNodeFind(c, parents[i]);
    if (QovPropBind* b = p ? FindBindFrom(x, p) : nullptr) {
      b->Number = s;
      continue;
    }
    if (!p) p = QovPropNodeCreate(c, parents[i]);
    if (!QovPropBindAdd(c, p, x, s)) refused = true;
  }
  // A bind query that names a refused parent leaves out the parents it replaces (a zone inside a
  // zone of its own type no longer lists the site): dropping them as stale would leave the child
  // with no parent at all, so a refusal keeps them until a later query that links.
  if (refused) return;
  for (KerListNode* l = x->Parents.first; l;) {
    KerListNode* next = l->next;
    QovPropBind* b = BindOf(l);
    if (int32_t(uint32_t(s) - uint32_t(b->Number)) > 0) {
      QovPropBindUnlink(b);
      QovPropMergeParents(c, x);
    }
    l = next;
  }
}

void QovPropLoadBindRows(QovCache* c, const DRUMLT_S_QOV_PROP_BIND_CURSOR* rows, uint32_t count, int32_t s) {
  // The shared scratch serves one call at a time; a call running beside it collects on its own.
  int expected = 0;
  bool shared = c->BindScratchBusy.compare_exchange_strong(expected, 1, std::memory_order_acquire);
  std::vector<DRUMLT_S_QOV_PROP_KEY> own;
  uint32_t n = 0;
  auto push = [&](DRUMLT_S_QOV_PROP_KEY k) {
    if (!shared) {
      own.push_back(k);
      return;
    }
    if (n == c->BindScratchCap) {
      auto* grown = new DRUMLT_S_QOV_PROP_KEY[c->BindScratchCap + kBindBlock];
      if (n) memcpy(grown, c->BindScratch, n * sizeof *grown);
      delete[] c->BindScratch;
      c->BindScratch = grown;
      c->BindScratchCap += kBindBlock;
    }
    c->BindScratch[n++] = k;
  };
  auto flush = [&](DRUMLT_S_QOV_PROP_KEY child) {
    if (shared)
      QovPropSetParents(c, child, c->BindScratch, n, s);
    else
      QovPropSetParents(c, child, own.data(), uint32_t(own.size()), s);
    n = 0;
    own.clear();
  };
  for (uint32_t i = 0; i < count; ++i) {
    push({rows[i].O_Type, rows[i].O_Id});
    bool last = i + 1 == count || rows[i + 1].O_BindType != rows[i].O_BindType ||
                rows[i + 1].O_BindId != rows[i].O_BindId;
    if (last) flush({rows[i].O_BindType, rows[i].O_BindId});
  }
  if (shared) c->BindScratchBusy.store(0, std::memory_order_release);
}

int QovPropBindAdd(QovCache* c, QovPropNode* p, QovPropNode* x, int32_t s) {
  if (p == x || IsAtOrBelow(c, x, p)) {
    ReportNode("QOV prop cycle verification failed: %d.%d.%s -> %d.%d.%s", p, x);
    return 0;
  }
  QovPropBind* b = TakeBind(p);
  b->Parent = p;
  b->Child = x;
  b->Number = s;
  KerListPushBack(&p->Children, &b->ChildLink);
  KerListPushBack(&x->Parents, &b->ParentLink);
  p->Kids.Stale = 1;
  x->Ups.Stale = 1;
  QovPropMergeParents(c, x);
  return 1;
}

void QovPropBindUnlink(QovPropBind* b) {
  KerListRemove(&b->ChildLink);
  KerListRemove(&b->ParentLink);
  b->Parent->Kids.Stale = 1;
  b->Child->Ups.Stale = 1;
  b->Child = nullptr;
  KerListPushBack(&b->Parent->FreeBinds, &b->ChildLink);
}

void QovPropMergeParents(QovCache* c, QovPropNode* n) {
  QovPropValues m;
  QovPropValuesInitEmpty(&m, n->Key, 0);
  m.PropId = n->Own.PropId;
  m.ZoneType = n->Own.ZoneType;
  const QovPropNodeArray& ups = Linked(&n->Ups, &n->Parents, true);
  for (uint32_t i = 0; i < ups.Count; ++i) QovPropValuesMergeParent(c, &m, &ups.Items[i]->Effective);
  if (QovPropValuesStore(c, &n->Merge, &m)) QovPropMergeDown(c, n);
  QovPropValuesRelease(c, &m);
}

namespace {

void MergeParentsScalars(QovCache* c, QovPropNode* n);

// What follows a change of a node's effective values (stored: what differed): a new stamp, its
// published copy or stale mark, its listener, then each child's merge. A child needs only its
// scalars merged when only the node's scalars changed, its own entries are as they were, and its
// entries do not follow its scalars.
void EffectiveChanged(QovCache* c, QovPropNode* n, int stored) {
  n->Stamp = KerStateCounterNext();
  // The node the change started from is published now (a snapshot of it usually follows);
  // those below are marked for their first snapshot. A snapshot of a node without an owner is
  // refused whatever its values, so such a node is published when it gets one.
  if (n->Owner) {
    if (c->MergeDepth == 1)
      Publish(c, n);
    else
      n->PubState.store(kQovPubStale, std::memory_order_release);
  }
  n->StatusListener(n);
  // Children are asked for two ahead: while one merges, the next one's entries (whose
  // addresses its node lines, asked for the round before, now hold; not read when only scalars
  // are merged) and the node lines of the one after are on their way.
  const QovPropNodeArray& kids = Linked(&n->Kids, &n->Children, false);
  QovPropNode* const* items = kids.Items;
  uint32_t count = kids.Count;
  bool scalars = stored == QOV_PROP_STORED_SCALARS;
  if (count > 0) PrefetchNode(items[0]);
  if (count > 1) PrefetchNode(items[1]);
  if (count > 0 && !scalars) PrefetchEntries(items[0]);
  for (uint32_t i = 0; i < count; ++i) {
    if (i + 2 < count) PrefetchNode(items[i + 2]);
    if (i + 1 < count && !scalars) PrefetchEntries(items[i + 1]);
    if (scalars && !QovPropValuesEntriesFollowScalars(&items[i]->Own))
      MergeParentsScalars(c, items[i]);
    else
      QovPropMergeParents(c, items[i]);
  }
}

// Counts one level of a down merge; past the limit (a cycle the checks let through) it reports the
// node and the merge stops there.
bool EnterMergeLevel(QovCache* c, QovPropNode* n) {
  if (c->MergeDepth >= kMergeDepthLimit) {
    ReportNode("QOV prop cyclic down merge: %d.%d.%s", n, nullptr);
    return false;
  }
  ++c->MergeDepth;
  return true;
}

// QovPropMergeDown for a node whose merge changed in its scalars only: its effective entries,
// computed from its own entries and its merge's, stay as they are.
void MergeDownScalars(QovCache* c, QovPropNode* n) {
  if (!EnterMergeLevel(c, n)) return;
  QovPropValues t;
  QovPropValuesInitEmpty(&t, n->Key, 0);
  QovPropValuesCopyScalars(&t, &n->Own);
  QovPropValuesInheritScalars(&t, &n->Merge);
  if (QovPropValuesStoreScalars(&n->Effective, &t)) EffectiveChanged(c, n, QOV_PROP_STORED_SCALARS);
  --c->MergeDepth;
}

// QovPropMergeParents for a node none of whose parents' entries changed.
void MergeParentsScalars(QovCache* c, QovPropNode* n) {
  QovPropValues m;
  QovPropValuesInitEmpty(&m, n->Key, 0);
  m.PropId = n->Own.PropId;
  m.ZoneType = n->Own.ZoneType;
  const QovPropNodeArray& ups = Linked(&n->Ups, &n->Parents, true);
  for (uint32_t i = 0; i < ups.Count; ++i) QovPropValuesMergeParentScalars(&m, &ups.Items[i]->Effective);
  if (QovPropValuesStoreScalars(&n->Merge, &m)) MergeDownScalars(c, n);
}

}  // namespace

void QovPropMergeDown(QovCache* c, QovPropNode* n) {
  if (!EnterMergeLevel(c, n)) return;
  QovPropValues t;
  QovPropValuesInitEmpty(&t, n->Key, 0);
  QovPropValuesCopy(c, &t, &n->Own);
  QovPropValuesInherit(c, &t, &n->Merge);
  if (int stored = QovPropValuesStoreParts(c, &n->Effective, &t)) EffectiveChanged(c, n, stored);
  QovPropValuesRelease(c, &t);
  --c->MergeDepth;
}

uint32_t QovPropNodeSnapshot(QovCache* c, const QovPropNode* n, QovPropValues* out) {
  QovPropValuesInitEmpty(out, n->Key, 1);
  QovPropValuesCopy(c, out, &n->Effective);
  QovPropValuesResolve(out);
  return n->Stamp;
}

void QovPropNodePublish(QovCache* c, QovPropNode* n) {
  Publish(c, n);
}

namespace {

// The node's published copy as words (stale: the copy needs rewriting, words untouched); -1 for
// an absent node.
int CopyPublished(QovCache* c, DRUMLT_S_QOV_PROP_KEY key, uint32_t* local, std::vector<uint32_t>& large,
                  uint32_t** words, uint32_t* used, bool* stale) {
  std::shared_lock g(c->PropIndexLock);
  const QovPropNode* n = QovPropNodeFind(c, key);
  if (!n) return -1;
  if (n->PubState.load(std::memory_order_acquire) != kQovPubFresh) {
    *stale = true;
    return 0;
  }
  const QovPropPub* p = n->Pub;
  *words = local;
  if (kPubHeader + p->Cap > kSnapshotLocalWords) {
    large.resize(kPubHeader + p->Cap);
    *words = large.data();
  }
  for (;;) {
    uint32_t seq = p->Seq.ReadBegin();
    *used = QovSeqLoadWord(&p->Words()[kPubUsed]);
    if (*used < kPubHeader || *used > p->Cap) continue;  // torn: the writer is at it
    QovSeqLoad(*words, p->Words(), *used);
    if (!p->Seq.ReadRetry(seq)) break;
  }
  *stale = false;
  return 0;
}

// A stale node, under the graph lock (shared): its values copied as before, and its published
// copy rewritten by the one snapshot that claims it (writers are held off by the shared lock).
int64_t SnapshotLocked(QovCache* c, DRUMLT_S_QOV_PROP_KEY key, QovPropValues* out) {
  std::shared_lock g(c->GraphLock);
  QovPropNode* n = QovPropNodeFind(c, key);
  if (!n) return -1;
  uint32_t state = kQovPubStale;
  if (n->PubState.compare_exchange_strong(state, kQovPubRewriting, std::memory_order_acquire)) Publish(c, n);
  if (!n->Owner) return -1;
  QovPropValuesInitEmpty(out, n->Key, 1);
  QovPropValuesCopy(c, out, &n->Effective);
  return n->Stamp;
}

}  // namespace

// The copy is decoded and resolved after the index lock is left: it belongs to the caller, and a
// node being added or removed should not wait for it.
int64_t QovPropSnapshot(QovCache* c, DRUMLT_S_QOV_PROP_KEY key, QovPropValues* out) {
  uint32_t local[kSnapshotLocalWords];
  std::vector<uint32_t> large;
  uint32_t* words = nullptr;
  uint32_t used = 0;
  bool stale = false;
  if (CopyPublished(c, key, local, large, &words, &used, &stale) < 0) return -1;
  if (stale) {
    int64_t stamp = SnapshotLocked(c, key, out);
    if (stamp >= 0) QovPropValuesResolve(out);
    return stamp;
  }
  if (!words[kPubOwner]) return -1;
  QovPropValuesInitEmpty(out, key, 1);
  QovPropValuesDecode(c, out, words + kPubHeader, used - kPubHeader);
  QovPropValuesResolve(out);
  return words[kPubStamp];
}

int QovPropNodeSetListener(QovCache* c, DRUMLT_S_QOV_PROP_KEY key, QovPropStatusFn status,
                           KER_T_HANDLE owner) {
  QovPropWriteLock g(c);
  QovPropNode* n = QovPropNodeFind(c, key);
  if (!n) return 0;
  n->StatusListener = status ? status : NoStatus;
  if (n->Owner != owner) {
    n->Owner = owner;
    Publish(c, n);
  }
  return 1;
}

int QovPropNodeSetTextListener(QovCache* c, DRUMLT_S_QOV_PROP_KEY key, QovPropTextFn text, int32_t word0,
                               int32_t word1) {
  QovPropWriteLock g(c);
  QovPropNode* n = QovPropNodeFind(c, key);
  if (!n) return 0;
  n->TextListener = text ? text : NoText;
  n->ListenerWord[0] = word0;
  n->ListenerWord[1] = word1;
  return 1;
}

int QovPropTouchTextSink(QovCache* c, int32_t sinkId) {
  QovPropWriteLock g(c);
  QovPropNode* n = QovPropNodeFind(c, {DRUMLT_E_QOV_PROP_TYPE_DEV_SINK, sinkId});
  if (!n || (!n->ListenerWord[0] && !n->ListenerWord[1])) return 0;
  n->Stamp = KerStateCounterNext();
  if (n->Owner) Publish(c, n);
  n->TextListener(n, n);
  return 1;
}

void QovPropGraphClear(QovCache* c) {
  QovPropWriteLock g(c);
  while (KerAvlNode* a = KerAvlFirst(&c->PropGraph))
    QovPropNodeDelete(c, static_cast<QovPropNode*>(a->item), 0);
  std::lock_guard p(c->PoolLock);
  KerListInit(&c->SourcePool);
  KerListInit(&c->CategoryPool);
  KerListInit(&c->WriterSources);
  KerListInit(&c->WriterCategories);
  while (void* block = c->EntryBlocks) {
    c->EntryBlocks = *static_cast<void**>(block);
    ::operator delete(block);
  }
  delete[] c->BindScratch;
  c->BindScratch = nullptr;
  c->BindScratchCap = 0;
  while (void* slab = c->NodeSlabs) {
    c->NodeSlabs = *static_cast<void**>(slab);
    ::operator delete(slab, std::align_val_t(alignof(QovPropNode)));
  }
  c->FreeNodes = nullptr;
}
