// The property graph in QovCache: one QovPropNode per site, zone and sink, linked child to parent by
// QovPropBind records. Each node keeps its own values as read from the database, the merge of its
// parents' effective values and its effective values (QovPropValues.h). A change of own values or
// links recomputes the node and propagates down to every descendant whose stored values actually
// changed; each changed node gets a new change stamp and its status listener is called.
//
// Locking: every operation below runs under the cache's graph lock held exclusively, except those
// that say they take it themselves. Listeners run under that exclusive lock: they must neither
// block nor take the graph lock. Readers take resolved snapshots (QovPropSnapshot) and return their
// entries with QovPropValuesRelease.
//
// Snapshots do not take the graph lock, so they never queue behind a merge or a waiting writer:
// every node keeps a published copy of what a snapshot needs (stamp, owner, effective values in
// their flat form), rewritten under the copy's sequence counter, and a snapshot copies it under
// the index lock (shared), which only adding or removing a node takes exclusively. A change
// rewrites the copy of the node it starts from (the one whose own values or parents changed) and
// only marks the nodes below it stale, so that a change through a large subtree does not write
// every copy: the first snapshot of a stale node takes the graph lock shared, as before, copies
// the node's values and rewrites the copy. A snapshot is therefore always one whole state of the
// node: that of its copy, or that under the graph lock.
//
//   QovPropWriteLock g(cache);
//   QovPropNode* zone = QovPropNodeCreate(cache, {DRUMLT_E_QOV_PROP_TYPE_ZONE, 5});
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "qov/cache/QovCache.h"
#include "qov/cache/QovPropValues.h"

struct QovPropNode;

struct QovPropBind {
  QovPropNode* Parent;
  QovPropNode* Child;
  KerListNode ChildLink;   // in the parent's child list, or its free list while unused
  KerListNode ParentLink;  // in the child's parent list
  int32_t Number;          // notification number of the last refresh
};

enum : uint32_t { kQovPubFresh = 0, kQovPubStale = 1, kQovPubRewriting = 2 };

// A node's published copy: Words()[0] the words in use, [1] the stamp, [2] the owner, then the
// effective values' flat form (QovPropValuesEncode). Written under Seq by the graph writer; the
// block is replaced, under the index lock, only when it is too small.
struct QovPropPub {
  QovSeqLock Seq;
  uint32_t Cap;  // words after this header
  uint32_t* Words() { return reinterpret_cast<uint32_t*>(this + 1); }
  const uint32_t* Words() const { return reinterpret_cast<const uint32_t*>(this + 1); }
};

// The nodes at the other end of a node's parent or child binds, in list order: what a merge walk
// reads instead of going through the bind records, rebuilt from the list when the list changed.
// The bind records stay what defines the links.
struct QovPropNodeArray {
  QovPropNode** Items;  // Inline while Cap is 2
  uint32_t Count, Cap;
  int Stale;  // the list changed since Items was built
  QovPropNode* Inline[2];
};

// The graph lock held exclusively for a scope, with the holder's value-set entries taken from and
// given back to the graph writer's own lists (QovPropWriterEnter).
class QovPropWriteLock {
 public:
  explicit QovPropWriteLock(QovCache* c) : guard_(c->GraphLock) { QovPropWriterEnter(c); }
  ~QovPropWriteLock() { QovPropWriterLeave(); }
  QovPropWriteLock(const QovPropWriteLock&) = delete;
  QovPropWriteLock& operator=(const QovPropWriteLock&) = delete;

 private:
  std::lock_guard<QovRwLock> guard_;
};

typedef void (*QovPropStatusFn)(QovPropNode* node);
typedef void (*QovPropTextFn)(QovPropNode* node, QovPropNode* same);

constexpr uint32_t kQovPropNameSize = 256;

// What a merge walk reads and writes comes first, from the node's first byte on (nodes start on a
// cache line), so that a node visited costs as few lines as its fields fill; the tree link and
// the bind lists, which the walk does not read, follow; the name, read only for failure texts and
// status, lives outside the node (in its block).
struct alignas(64) QovPropNode {
  DRUMLT_S_QOV_PROP_KEY Key;  // the graph's key (QovCache.cpp's PropGraph)
  uint32_t Stamp;             // 29 bits
  // kQovPubFresh: Pub holds the node's stamp, owner and effective values; kQovPubStale: a merge
  // changed them below the node it started from and left Pub as it was, for the first snapshot
  // to rewrite (kQovPubRewriting while it does).
  std::atomic<uint32_t> PubState;
  KER_T_HANDLE Owner;  // the thread consuming the node's status; 0 = none
  int32_t Number;      // of the last own-value load
  QovPropStatusFn StatusListener;
  QovPropNodeArray Ups, Kids;  // the parent and child nodes of Parents and Children
  QovPropValues Own, Merge, Effective;
  KerAvlNode link;
  KerList Parents;   // binds in which this node is the child, in order of addition
  KerList Children;  // binds in which this node is the parent, in order of addition
  QovCache* Cache;   // the cache holding the node, for listeners that take snapshots
  QovPropTextFn TextListener;
  int32_t ListenerWord[2];  // the text listener's; nonzero when it wants text refreshes
  uint32_t Visit;           // cycle checks
  QovPropBind* Binds;       // the records this node owns as a parent
  uint32_t BindCount;
  uint32_t BindFresh;  // Binds[BindFresh..BindCount) were never handed out
  KerList FreeBinds;   // unlinked records
  char* Name;          // kQovPropNameSize bytes, owned by the graph
  QovPropPub* Pub;     // what snapshots copy (pointer: PropIndexLock; contents: Pub->Seq)
};

// One row of the bind queries: the node (O_BindType, O_BindId) has the parent (O_Type, O_Id).
struct DRUMLT_S_QOV_PROP_BIND_CURSOR {
  int32_t O_Type, O_Id, O_BindType, O_BindId;
};

QovPropNode* QovPropNodeFind(QovCache* c, DRUMLT_S_QOV_PROP_KEY key);
// A new node with empty values and do-nothing listeners, inserted (the key must be absent).
QovPropNode* QovPropNodeCreate(QovCache* c, DRUMLT_S_QOV_PROP_KEY key);
// Removes and frees a node. remerge: its parents' merge and that of each former child is recomputed
// as each bind is unlinked; without, the binds are only unlinked.
void QovPropNodeDelete(QovCache* c, QovPropNode* node, int remerge);
// Stores computed own values (t carries the node's key) under the graph lock, which it takes: the
// node is created when absent; ignored when s is older than the node's number. t is released.
void QovPropSetOwn(QovCache* c, QovPropValues* t, const char* name, int32_t s);
// Stores every node of prop cursor rows ordered by Type, Id (QovPropSetOwn per node).
void QovPropLoadRows(QovCache* c, const DRUMLT_S_QOV_PROP_CURSOR* rows, uint32_t count, int32_t s);
// The parents of one child (graph lock taken): new binds are added, named ones refreshed to s, and
// those not refreshed (s - number > 0) unlinked.
void QovPropSetParents(QovCache* c, DRUMLT_S_QOV_PROP_KEY child, const DRUMLT_S_QOV_PROP_KEY* parents,
                       uint32_t count, int32_t s);
// Groups bind rows by child and sets each child's parents; the rows of one child are consecutive.
void QovPropLoadBindRows(QovCache* c, const DRUMLT_S_QOV_PROP_BIND_CURSOR* rows, uint32_t count, int32_t s);
// Links parent to child, refused (with the cycle text) when parent is the child or below it.
// 1 when linked.
int QovPropBindAdd(QovCache* c, QovPropNode* parent, QovPropNode* child, int32_t s);
void QovPropBindUnlink(QovPropBind* bind);
void QovPropMergeParents(QovCache* c, QovPropNode* node);
void QovPropMergeDown(QovCache* c, QovPropNode* node);
// Rewrites the node's published copy after a change of its stamp, owner or effective values that
// did not come from a merge (which publishes itself).
void QovPropNodePublish(QovCache* c, QovPropNode* node);
// A resolved copy of the node's effective values (source entries by priority); the node's stamp.
uint32_t QovPropNodeSnapshot(QovCache* c, const QovPropNode* node, QovPropValues* out);
// The same by key from the node's published copy, without the graph lock; -1 (out untouched) for
// an absent node or one without owner.
int64_t QovPropSnapshot(QovCache* c, DRUMLT_S_QOV_PROP_KEY key, QovPropValues* out);
// Every node, pooled entry and the bind scratch freed (kernel stop).
void QovPropGraphClear(QovCache* c);
// The listeners' and owner's fields of a node (graph lock taken); 0 when the node is absent.
int QovPropNodeSetListener(QovCache* c, DRUMLT_S_QOV_PROP_KEY key, QovPropStatusFn status,
                           KER_T_HANDLE owner);
// The text listener and its two words (graph lock taken); 0 when the node is absent.
int QovPropNodeSetTextListener(QovCache* c, DRUMLT_S_QOV_PROP_KEY key, QovPropTextFn text, int32_t word0,
                               int32_t word1);
// A text profile or source the sink shows changed (graph lock taken): when the sink's node exists
// and one of its listener words is set, it gets a new stamp and its text listener is called with the
// node as both arguments. 1 when called.
int QovPropTouchTextSink(QovCache* c, int32_t sinkId);
// The failure texts go to the debugger output, standard output and the event log.
void QovPropReport(const char* text);
