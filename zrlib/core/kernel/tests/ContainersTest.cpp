/*
 * Checks the kernel's intrusive containers: AVL tree, lists, hash table, named list and handle
 * slots. Most tests link Item records, which embed one node per container, and then compare the
 * visible order, counts and back pointers with what each operation promises. The records belong to
 * the test, so removing or clearing only unlinks them. The named list is also searched while a
 * second thread changes it, and the slot tests follow handles through reuse and wrap-around.
 */
#include "zrlib/core/kernel/KerContainers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// key has to stay first: KerKeyItem hands the item's own address to the compare function, which
// reads an int32_t there.
struct Item {
  int32_t key;
  std::string tag;
  KerAvlNode avl;
  KerListNode node;
  KerHashEntry entry;
};

// Walks forward through tree nodes and their chained duplicates, so the result shows both key
// order and chain order.
std::vector<std::string> TagsInOrder(const KerAvlTree& t) {
  std::vector<std::string> out;
  for (KerAvlNode* n = KerAvlFirst(&t); n; n = KerAvlNext(n)) out.push_back(static_cast<Item*>(n->item)->tag);
  return out;
}

// The same walk backwards; the tests expect the exact mirror of TagsInOrder.
std::vector<std::string> TagsReversed(const KerAvlTree& t) {
  std::vector<std::string> out;
  for (KerAvlNode* n = KerAvlLast(&t); n; n = KerAvlPrev(n)) out.push_back(static_cast<Item*>(n->item)->tag);
  return out;
}

// Checks parent links, key order and the balance of every tree node; returns the height.
int CheckAvl(const KerAvlTree& t, const KerAvlNode* n, const KerAvlNode* parent) {
  // An empty subtree has height 0. Comparisons with the children are strict, so an equal key
  // placed in the tree itself, and not in a chain, fails the check.
  if (!n) return 0;
  EXPECT_EQ(n->parent, parent);
  if (n->left) {
    EXPECT_LT(t.CompareNodes(&t, n->left, n), 0);
  }
  if (n->right) {
    EXPECT_GT(t.CompareNodes(&t, n->right, n), 0);
  }
  int l = CheckAvl(t, n->left, n), r = CheckAvl(t, n->right, n);
  // Balance is right height minus left height: with heights 2 on the left and 1 on the right it
  // must be -1, and the node's own height is 3.
  EXPECT_EQ(n->Balance, r - l);
  EXPECT_LE(std::abs(r - l), 1);
  return 1 + std::max(l, r);
}

TEST(KerAvlTree, SequentialInsertStaysBalancedAndRandomRemovalKeepsInvariants) {
  const int n = 4096;
  std::vector<Item> items(n);
  KerAvlTree t;
  // The last argument 1 makes keys unique; the duplicates test passes 0.
  KerAvlInit(&t, KerKeyItem, KerCmpIntDiff, 1);
  // Ascending keys are the worst case for an unbalanced tree, which would become a chain of 4096
  // nodes.
  for (int i = 0; i < n; ++i) {
    items[i].key = i + 1;
    KerAvlNodeInit(&items[i].avl, &items[i]);
    ASSERT_EQ(KerAvlInsert(&t, &items[i].avl), 1);
  }
  // The AVL height bound: log2(4096) is 12, 1.44 * 12 is 17.28, cut to 17, plus 1 gives 18.
  EXPECT_LE(KerAvlHeight(&t), int(1.44 * std::log2(n)) + 1);
  CheckAvl(t, t.root, nullptr);

  // The fixed seed repeats the same removal order on every run with the same library.
  std::mt19937 rng(7);
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (int i = 0; i < n / 2; ++i) KerAvlRemove(&items[order[i]].avl);
  EXPECT_EQ(t.count, uint32_t(n / 2));
  CheckAvl(t, t.root, nullptr);
  // Starts below the smallest key, 1, so the strict comparison also holds for the first node.
  int32_t prev = INT32_MIN, seen = 0;
  for (KerAvlNode* node = KerAvlFirst(&t); node; node = KerAvlNext(node)) {
    int32_t k = static_cast<Item*>(node->item)->key;
    EXPECT_GT(k, prev);
    prev = k;
    ++seen;
  }
  EXPECT_EQ(seen, n / 2);
  KerAvlRemove(&items[order[0]].avl);  // already out: no-op
  EXPECT_EQ(t.count, uint32_t(n / 2));
}

TEST(KerAvlTree, UniqueRefusesEqualKeyAndFindsLowerBound) {
  Item a{10, "a", {}, {}, {}}, b{20, "b", {}, {}, {}}, dup{20, "dup", {}, {}, {}};
  KerAvlTree t;
  KerAvlInit(&t, KerKeyItem, KerCmpIntDiff, 1);
  for (Item* it : {&a, &b, &dup}) KerAvlNodeInit(&it->avl, it);
  EXPECT_EQ(KerAvlInsert(&t, &a.avl), 1);
  EXPECT_EQ(KerAvlInsert(&t, &b.avl), 1);
  // A refused insert returns 0 and leaves the first item in place, as the lookup below confirms.
  EXPECT_EQ(KerAvlInsert(&t, &dup.avl), 0);
  EXPECT_EQ(KerAvlFind(&t, &b.key), &b);
  // The lower bound is the first key not less than the one asked for: 15 gives 20, and 21 gives
  // null because nothing is that large.
  int32_t k = 15;
  EXPECT_EQ(KerAvlLowerBound(&t, &k)->item, &b);
  k = 21;
  EXPECT_EQ(KerAvlLowerBound(&t, &k), nullptr);
  k = INT32_MIN;  // a subtraction compare would overflow here
  EXPECT_EQ(KerAvlLowerBound(&t, &k)->item, &a);
}

TEST(KerAvlTree, DuplicatesChainNewestFirstAndReplaceRemovedTreeNode) {
  Item a{1, "A", {}, {}, {}}, b1{2, "B1", {}, {}, {}}, b2{2, "B2", {}, {}, {}}, b3{2, "B3", {}, {}, {}};
  KerAvlTree t;
  KerAvlInit(&t, KerKeyItem, KerCmpIntDiff, 0);
  for (Item* it : {&a, &b1, &b2, &b3}) {
    KerAvlNodeInit(&it->avl, it);
    ASSERT_EQ(KerAvlInsert(&t, &it->avl), 1);
  }
  // B1 came first and is the tree node. Later equals go directly behind it, so B2 and then B3 give
  // B1, B3, B2.
  EXPECT_EQ(TagsInOrder(t), (std::vector<std::string>{"A", "B1", "B3", "B2"}));
  EXPECT_EQ(TagsReversed(t), (std::vector<std::string>{"B2", "B3", "B1", "A"}));
  EXPECT_EQ(KerAvlLast(&t)->item, &b2);  // oldest duplicate of the largest key

  // Removing the tree node moves the head of its chain, B3, into the tree, and B2 stays chained to
  // it.
  KerAvlRemove(&b1.avl);
  EXPECT_EQ(TagsInOrder(t), (std::vector<std::string>{"A", "B3", "B2"}));
  EXPECT_EQ(KerAvlFindNode(&t, &b3.key), &b3.avl);
  KerAvlRemove(&b2.avl);  // a chained duplicate leaves its chain
  EXPECT_EQ(TagsInOrder(t), (std::vector<std::string>{"A", "B3"}));

  std::vector<std::string> cleared;
  // The clear callback is a plain function pointer, so the lambda cannot capture; a static pointer
  // leads it to the local vector.
  static std::vector<std::string>* sink;
  sink = &cleared;
  // B3 now holds key 2 in the tree, so the returning B1 becomes its duplicate.
  KerAvlNodeInit(&b1.avl, &b1);
  KerAvlInsert(&t, &b1.avl);
  KerAvlClear(&t, [](void* item) { sink->push_back(static_cast<Item*>(item)->tag); });
  EXPECT_EQ(t.count, 0u);
  EXPECT_EQ(KerAvlFirst(&t), nullptr);
  ASSERT_EQ(cleared.size(), 3u);
  // Duplicates are reported before their tree node.
  EXPECT_LT(std::find(cleared.begin(), cleared.end(), "B1"), std::find(cleared.begin(), cleared.end(), "B3"));
  EXPECT_EQ(b3.avl.tree, nullptr);
}

TEST(KerList, PushPopInsertAppendFindAndClear) {
  Item it[5];
  KerList l, other;
  KerListInit(&l);
  KerListInit(&other);
  for (int i = 0; i < 5; ++i) {
    it[i].key = i;
    KerListNodeInit(&it[i].node, &it[i]);
  }
  // Push-back returns the node that was last before, or null for an empty list.
  EXPECT_EQ(KerListPushBack(&l, &it[1].node), nullptr);
  EXPECT_EQ(KerListPushBack(&l, &it[3].node), &it[1].node);
  KerListPushFront(&l, &it[0].node);
  // The new node comes first in the call, the node it goes in front of second.
  KerListInsertBefore(&it[2].node, &it[3].node);
  KerListPushBack(&other, &it[4].node);
  // Moves the nodes instead of copying them: the source ends empty and each moved node's list
  // pointer must name the new list.
  KerListAppendList(&l, &other);
  EXPECT_EQ(other.count, 0u);
  EXPECT_EQ(other.first, nullptr);
  EXPECT_EQ(l.count, 5u);
  int expect = 0;
  for (KerListNode* n = l.first; n; n = n->next) EXPECT_EQ(static_cast<Item*>(n->item)->key, expect++);
  EXPECT_EQ(it[4].node.list, &l);

  int32_t key = 3;
  EXPECT_EQ(KerListFind(&l, &key, KerKeyItem, KerCmpIntDiff), &it[3]);
  EXPECT_EQ(KerListFind(&l, &it[2], KerKeyItem, nullptr), &it[2]);  // pointer equality

  KerListRemove(&it[2].node);
  KerListRemove(&it[2].node);  // not in a list: no-op
  EXPECT_EQ(l.count, 4u);
  // The list is now 0, 1, 3, 4, so the pops take 4 and 0 and leave 1 and 3 for the walk below.
  EXPECT_EQ(KerListPopBack(&l), &it[4]);
  EXPECT_EQ(KerListPopFront(&l), &it[0]);

  // Removing the current node from inside ForEach is allowed.
  KerListForEach(
      &l, [](void* item, void*) { KerListRemove(&static_cast<Item*>(item)->node); }, nullptr);
  EXPECT_EQ(l.count, 0u);
  EXPECT_EQ(KerListPopFront(&l), nullptr);
}

TEST(KerSortedList, InsertsInOrderAndRefusesEqualKeys) {
  Item it[4] = {{30, "", {}, {}, {}}, {10, "", {}, {}, {}}, {20, "", {}, {}, {}}, {20, "", {}, {}, {}}};
  KerSortedList l;
  KerSortedListInit(&l, KerKeyItem, KerCmpIntDiff);
  for (auto& i : it) KerListNodeInit(&i.node, &i);
  EXPECT_EQ(KerSortedListInsert(&l, &it[0].node), 1);
  EXPECT_EQ(KerSortedListInsert(&l, &it[1].node), 1);
  EXPECT_EQ(KerSortedListInsert(&l, &it[2].node), 1);
  EXPECT_EQ(KerSortedListInsert(&l, &it[3].node), 0);
  std::vector<int> keys;
  for (KerListNode* n = l.list.first; n; n = n->next) keys.push_back(static_cast<Item*>(n->item)->key);
  EXPECT_EQ(keys, (std::vector<int>{10, 20, 30}));
  // On a miss, pos receives the first node with a larger key, which is where the key would go: 25
  // points at 30. After 99 it is null, meaning the end of the list.
  KerListNode* pos = nullptr;
  int32_t k = 25;
  EXPECT_EQ(KerSortedListFind(&l, &k, &pos), nullptr);
  EXPECT_EQ(pos, &it[0].node);
  k = 99;
  EXPECT_EQ(KerSortedListFind(&l, &k, &pos), nullptr);
  EXPECT_EQ(pos, nullptr);
}

TEST(KerHash, BucketsStaySortedAndEqualKeysAreRefused) {
  std::vector<Item> items(20);
  KerHash h;
  // Null compare and hash functions select the defaults, which the bucket checks below show to
  // work on the integer key.
  ASSERT_EQ(KerHashInit(&h, 4, KerKeyItem, nullptr, nullptr), 1);
  for (int i = 0; i < 20; ++i) {
    // 7 and 20 share no factor, so this gives every key from 0 to 19 once, out of order: 0, 7, 14,
    // 1, 8 and so on.
    items[i].key = (i * 7) % 20;
    KerHashEntryInit(&items[i].entry, &items[i]);
    ASSERT_EQ(KerHashInsert(&h, &items[i].entry), 1);
  }
  Item again{7, "", {}, {}, {}};
  KerHashEntryInit(&again.entry, &again);
  EXPECT_EQ(KerHashInsert(&h, &again.entry), 0);
  EXPECT_EQ(h.Count, 20u);
  // A refused entry must not claim membership, or a later remove would act on a table it never
  // joined.
  EXPECT_EQ(again.entry.table, nullptr);
  for (uint32_t b = 0; b < h.BucketCount; ++b) {
    int prev = -1;
    for (KerHashEntry* e = h.buckets[b]; e; e = e->next) {
      int k = static_cast<Item*>(e->item)->key;
      EXPECT_GT(k, prev);
      // An integer key hashes to itself, so with 4 buckets key 13 belongs in bucket 1.
      EXPECT_EQ(uint32_t(k) % 4, b);
      prev = k;
    }
  }
  int32_t k = 13;
  ASSERT_NE(KerHashFind(&h, &k), nullptr);
  KerHashRemove(&static_cast<Item*>(KerHashFind(&h, &k))->entry);
  EXPECT_EQ(KerHashFind(&h, &k), nullptr);
  int counted = 0;
  KerHashForEach(
      &h, [](void*, void* arg) { ++*static_cast<int*>(arg); }, &counted);
  EXPECT_EQ(counted, 19);
  KerHashFree(&h);
  // Freeing the table also detaches the entries still in it, while the items live on in the
  // vector.
  EXPECT_EQ(items[0].entry.table, nullptr);
}

TEST(KerHash, StringKeysWithStringHash) {
  // KerKeyFirst uses the pointer stored in the first field as the key, so name must stay first.
  struct Named {
    const char* name;
    KerHashEntry entry;
  } a{"alpha", {}}, b{"beta", {}};
  KerHash h;
  KerHashInit(&h, 8, KerKeyFirst, KerCmpStr, KerHashStr);
  KerHashEntryInit(&a.entry, &a);
  KerHashEntryInit(&b.entry, &b);
  KerHashInsert(&h, &a.entry);
  KerHashInsert(&h, &b.entry);
  EXPECT_EQ(KerHashFind(&h, "beta"), &b);
  EXPECT_EQ(KerHashFind(&h, "gamma"), nullptr);
  KerHashFree(&h);
}

TEST(KerKeyHelpers, HashesAndCompares) {
  EXPECT_EQ(KerHashStr(nullptr), 0u);
  EXPECT_EQ(KerHashStr(""), 5381u);
  // The hash starts at 5381 and multiplies by 33 before adding each byte: 177573 + 97 = 177670.
  EXPECT_EQ(KerHashStr("a"), 5381u * 33 + 'a');
  // Bytes count as signed: 0xFF adds -1.
  EXPECT_EQ(KerHashStr("\xff"), 5381u * 33 - 1);
  uint32_t pair[2] = {5, 7};
  EXPECT_EQ(KerHashPairSum(pair), 12u);
  // The true difference does not fit in 32 bits, so a plain subtraction could give the wrong sign.
  int32_t lo = INT32_MIN, hi = INT32_MAX;
  EXPECT_LT(KerCmpIntDiff(&lo, &hi), 0);
  EXPECT_GT(KerCmpIntDiff(&hi, &lo), 0);
  // Read as signed, 0xFFFFFFFF would be -1 and sort before 1; the unsigned compare puts it last.
  uint32_t ua = 1, ub = 0xFFFFFFFF;
  EXPECT_EQ(KerCmpU32(&ua, &ub), -1);
  // Null sorts before any string and equals another null.
  EXPECT_EQ(KerCmpStrNull(nullptr, "a"), -1);
  EXPECT_EQ(KerCmpStrNull(nullptr, nullptr), 0);
  // As an unsigned byte 0xE0 is 224, above 'a' at 97; as a signed one it would be -32 and sort
  // first.
  EXPECT_EQ(KerCmpStr("\xe0", "a"), 1);  // unsigned bytes
  EXPECT_EQ(KerCmpStrCase("ABC", "abc"), 0);
}

struct NamedItem {
  const char* name;
  KerListNode node;
};
const char* NameOfItem(void* item) {
  return static_cast<NamedItem*>(item)->name;
}

// One thread searches while another moves entries, so a walk can lose its place and has to start
// over without missing the entry or visiting an unlinked node.
TEST(KerNamedList, FindRestartsWhenTheListChangesAndStillFindsLateEntries) {
  KerNamedList l;
  KerNamedListInit(&l);
  std::vector<NamedItem> items(2000);
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].name = "filler";
    KerListNodeInit(&items[i].node, &items[i]);
    KerNamedListAdd(&l, &items[i].node);
  }
  NamedItem late{"late", {}};
  KerListNodeInit(&late.node, &late);
  std::atomic<bool> go{false};
  std::thread writer([&] {
    // Spins until the searching thread is ready, so that changes and searches overlap.
    while (!go.load()) {
    }
    // Churn the front of the list, then add the wanted entry behind the walk.
    for (int i = 0; i < 200; ++i) {
      KerNamedListRemove(&items[i].node);
      KerNamedListAdd(&l, &items[i].node);
    }
    KerNamedListAdd(&l, &late.node);
  });
  go.store(true);
  void* found = nullptr;
  // A search may finish before the entry is added, so a miss here is not a failure.
  for (int tries = 0; tries < 1000 && !found; ++tries)
    found = KerNamedListFind(&l, "late", NameOfItem, nullptr);
  writer.join();
  // After the join the entry is certainly in the list and nothing changes it, so this search must
  // succeed.
  if (!found) found = KerNamedListFind(&l, "late", NameOfItem, nullptr);
  EXPECT_EQ(found, &late);
  // No search may leave its walk registered once it has returned.
  EXPECT_EQ(l.walks.count, 0u);
  EXPECT_EQ(l.items.count, items.size() + 1);
  static int cleared;
  // The static keeps its value when the test is repeated in one process, so it is reset here.
  cleared = 0;
  KerNamedListClear(&l, [](void*) { ++cleared; });
  EXPECT_EQ(cleared, int(items.size() + 1));
  EXPECT_EQ(KerNamedListPopFront(&l), nullptr);
}

TEST(KerHandleSlots, GenerationsMakeStaleHandlesMissAndFreeSlotsAreReusedOldestFirst) {
  KerHandleSlots s;
  KerHandleSlotsInit(&s, 8, 0);
  ASSERT_EQ(KerHandleSlotsGrow(&s, 3), 1);  // slot 0 reserved, slots 1..3
  int objs[4];
  int32_t h1 = KerHandleSlotsTake(&s, &objs[0]);
  int32_t h2 = KerHandleSlotsTake(&s, &objs[1]);
  int32_t h3 = KerHandleSlotsTake(&s, &objs[2]);
  EXPECT_EQ(h1, 1);
  EXPECT_EQ(h2, 2);
  EXPECT_EQ(h3, 3);
  EXPECT_EQ(KerHandleSlotsTake(&s, &objs[3]), 0);  // full: no handle 0 for an object
  EXPECT_EQ(KerHandleSlotsLookup(&s, 0), nullptr);
  // Slots 0 to 3 exist although the capacity is 8, so index 5 has no slot yet.
  EXPECT_EQ(KerHandleSlotsLookup(&s, 5), nullptr);  // beyond SlotCount

  // A successful lookup holds a reference, and the release below is refused until
  // KerHandleSlotsUnref gives it back.
  EXPECT_EQ(KerHandleSlotsLookup(&s, h2), &objs[1]);
  EXPECT_EQ(KerHandleSlotsRelease(&s, h2), 0);  // a lookup is in progress
  KerHandleSlotsUnref(&s, h2);
  EXPECT_EQ(KerHandleSlotsRelease(&s, h2), 1);
  EXPECT_EQ(KerHandleSlotsRelease(&s, h1), 1);
  int32_t again = KerHandleSlotsTake(&s, &objs[3]);
  // A handle is the slot index plus the capacity for each reuse. Slot 2 was freed before slot 1,
  // so it returns first, as 2 + 8 = 10; slot 1 follows as 9.
  EXPECT_EQ(again, h2 + 8);                          // oldest freed slot, next generation
  EXPECT_EQ(KerHandleSlotsLookup(&s, h2), nullptr);  // the stale handle misses the new object
  EXPECT_EQ(KerHandleSlotsLookup(&s, again), &objs[3]);
  KerHandleSlotsUnref(&s, again);
  EXPECT_EQ(KerHandleSlotsTake(&s, &objs[0]), h1 + 8);
  KerHandleSlotsFree(&s);
}

TEST(KerHandleSlots, GrowingStopsAtCapacityAndGenerationWrapsToSlotIndex) {
  KerHandleSlots s;
  KerHandleSlotsInit(&s, 4, 2);
  EXPECT_EQ(KerHandleSlotsGrow(&s, 2), 1);
  // Asking for 10 more slots is cut to the capacity of 4 and still succeeds; only growing a full
  // table returns 0.
  EXPECT_EQ(KerHandleSlotsGrow(&s, 10), 1);
  EXPECT_EQ(s.SlotCount.load(), 4u);
  EXPECT_EQ(KerHandleSlotsGrow(&s, 1), 0);
  int obj;
  ASSERT_EQ(KerHandleSlotsTake(&s, &obj), 1);
  // After many generations slot 1 holds the last handle below the 31-bit limit; releasing it
  // starts the slot over at its index instead of overflowing.
  const int32_t top = 1 + 4 * ((INT32_MAX - 1) / 4);
  // Stored directly instead of running through some 536 million reuses. top is 1 + 4 * 536870911 =
  // 2147483645, and adding 4 again would pass INT32_MAX.
  KerHandleSlotsGet(&s, 1)->Handle.store(top);
  EXPECT_EQ(KerHandleSlotsRelease(&s, top), 1);
  // The free slot reads -1, its index 1 negated, so the numbering has started over.
  EXPECT_EQ(KerHandleSlotsGet(&s, 1)->Handle.load(), -1);
  KerHandleSlotsFree(&s);
}

}  // namespace
