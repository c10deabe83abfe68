// Property value sets: what one node of the property graph carries three times (its own values, the
// merge of its parents' effective values, its effective values), with the category and source
// entries, and the pure rules the graph applies to them: merging one parent, completing own values
// from the parents' merge, storing with change detection and resolving DEFAULT values for readers.
//
// Value sets of graph nodes are read and changed only under the cache's graph lock; a snapshot is
// owned by its caller. Entries come from and go back to the cache's two pools (under its pool lock),
// so every set must be released with QovPropValuesRelease before it is dropped.
#pragma once

#include <cstdint>

#include "qov/common/QovTypes.h"
#include "zrlib/core/kernel/KerContainers.h"

struct QovCache;

// A category entry of a value set (key CategoryId).
struct QovPropCategory {
  KerAvlNode link;
  KerListNode poolLink;
  int32_t CategoryId;
  int32_t Type;  // DRUMLT_E_QOV_SOURCE_CATEGORY
  int32_t Enable, Mute;
  int32_t MinVolume, MaxVolume, Volume, DefVolume;
  int32_t TextEnable, TextProfileId, TextSourceId;
};

// A source entry of a value set. Key {SourceId, PropId}: PropId is the prop the prop source is
// configured on, so a source configured on a site and on a zone stays two entries. In a snapshot
// the entries are ordered by {Priority, order of insertion} instead (OrderKey).
struct QovPropSource {
  KerAvlNode link;
  KerListNode poolLink;
  DRUMLT_S_QOV_SESSION_KEY Key;
  int32_t OrderKey[2];  // {Priority, insertion number}, the key of a snapshot's tree
  int32_t SourceId;
  int32_t SessionId;  // the prop owning the source's session: the site's for a shared source
  int32_t SourceEnable;
  int32_t CategoryId;
  int32_t CategoryType;  // filled in a snapshot
  int32_t Type;          // DRUMLT_E_QOV_SOURCE_TYPE
  int32_t Latency, Priority, Enable, Mute, Volume;
  int32_t TextEnable, TextProfileId, TextSourceId;
  char Name[256];
};

struct QovPropValues {
  KerAvlTree Sources;     // by Key, or by OrderKey in a snapshot
  KerAvlTree Categories;  // by CategoryId
  DRUMLT_S_QOV_PROP_KEY Key;
  // The 16 scalars, PropId .. TextSourceId.
  int32_t PropId;
  int32_t ZoneType;  // DRUMLT_E_QOV_ZONE_TYPE, -1 when not a zone
  DRUMLT_S_QOV_PROP_KEY ParentKey;
  int32_t ParentPropId;
  int32_t ApId, EqId;
  int32_t Enable, Mute, Mcast, Stats, Crypt;  // DRUMLT_E_QOV_DEFAULT_BOOL
  int32_t CryptoSuite;                        // SDP_E_CRYPTO_SUITE
  int32_t TextEnable, TextProfileId, TextSourceId;
  int32_t NextOrder;  // insertion numbers of source entries
};

// One row of the prop cursor (columns matched by name in the query).
struct DRUMLT_S_QOV_PROP_CURSOR {
  int32_t Type, Id;
  char Name[256];
  int32_t Z_Type;
  int32_t P_Id, P_ApId, P_EqId, P_Enable, P_Mute, P_Mcast, P_Stats, P_Crypt, P_CryptoSuite, P_TEnable,
      P_TProfileId, P_TSourceId;
  int32_t C_Id, C_CategoryId, C_Type, C_Enable, C_Mute, C_MinVolume, C_MaxVolume, C_Volume, C_DefVolume,
      C_TEnable, C_TProfileId, C_TSourceId;
  int32_t PS_Id, PS_Priority, PS_Enable, PS_Mute, PS_Volume;
  int32_t S_Id, S_SessionId, S_CategoryId, S_Enable, S_Type, S_Latency, S_Volume, S_TEnable, S_TProfileId,
      S_TSourceId;
};
// A cursor row with every column at its null default (the constants of the other row kind).
void QovPropCursorRowInit(DRUMLT_S_QOV_PROP_CURSOR* row);

enum : int32_t { QOV_VOLUME_MIN = -100000, QOV_VOLUME_MAX = 0 };

// Key comparators: the first 32-bit integer, then the second.
int QovKeyCompare(const void* a, const void* b);
// Initial state. snapshot: the source tree is ordered by priority (insertion order among equals).
void QovPropValuesInitEmpty(QovPropValues* v, DRUMLT_S_QOV_PROP_KEY key, int snapshot);
// Initial state and the scalars of the node's first cursor row.
void QovPropValuesInit(QovPropValues* v, const DRUMLT_S_QOV_PROP_CURSOR* row);
// The row's category entry (C_CategoryId not -1) and source entry (S_Id not -1); an entry whose key
// is present already takes the row's values.
void QovPropValuesAddRow(QovCache* cache, QovPropValues* v, const DRUMLT_S_QOV_PROP_CURSOR* row);
// A fresh entry from the pool (or the heap) in its initial state, inserted; the key must be absent.
QovPropCategory* QovPropCategoryAdd(QovCache* cache, QovPropValues* v, int32_t categoryId);
QovPropSource* QovPropSourceAdd(QovCache* cache, QovPropValues* v, DRUMLT_S_QOV_SESSION_KEY key,
                                int32_t priority);
QovPropCategory* QovPropCategoryFind(const QovPropValues* v, int32_t categoryId);
QovPropSource* QovPropSourceFind(const QovPropValues* v, DRUMLT_S_QOV_SESSION_KEY key);
// Every entry back to the pools.
void QovPropCategoryRelease(QovCache* cache, QovPropValues* v);
void QovPropValuesRelease(QovCache* cache, QovPropValues* v);
// The 16 scalars and a copy of every entry (CategoryType is not copied) into to, whose entries are
// kept (to is normally empty).
void QovPropValuesCopy(QovCache* cache, QovPropValues* to, const QovPropValues* from);
// Merges one parent's effective values v into the merge m of a node (m carries the node's key,
// PropId and ZoneType).
void QovPropValuesMergeParent(QovCache* cache, QovPropValues* m, const QovPropValues* v);
// Completes own values t of a node from its parents' merge.
void QovPropValuesInherit(QovCache* cache, QovPropValues* t, const QovPropValues* merge);
// Stores computed t into d, entry by entry: changed entries move from t into d, unchanged ones of t
// go to the pool. 1 when anything differed. t is left without entries.
int QovPropValuesStore(QovCache* cache, QovPropValues* d, QovPropValues* t);
// The same, saying what differed: QOV_PROP_STORED_SCALARS, QOV_PROP_STORED_ENTRIES (a changed zone
// type counts as entries: the entries merged from the set depend on it), both, or 0.
enum : int { QOV_PROP_STORED_SCALARS = 1, QOV_PROP_STORED_ENTRIES = 2 };
int QovPropValuesStoreParts(QovCache* cache, QovPropValues* d, QovPropValues* t);

// The scalar halves of the rules above, for a node whose parents' and own entries are known not to
// have changed: the entries a merge or an inheritance computes depend on the sets' keys and zone
// types and on the entries only, except in the zones of sessions and contents, whose sources take
// the zone's Enable and Mute (QovPropValuesEntriesFollowScalars answers 1 for those). Store writes
// the 16 scalars only; 1 when any differed.
void QovPropValuesCopyScalars(QovPropValues* to, const QovPropValues* from);
void QovPropValuesMergeParentScalars(QovPropValues* m, const QovPropValues* v);
void QovPropValuesInheritScalars(QovPropValues* t, const QovPropValues* merge);
int QovPropValuesStoreScalars(QovPropValues* d, const QovPropValues* t);
int QovPropValuesEntriesFollowScalars(const QovPropValues* own);

// Resolves DEFAULT values of a snapshot for its readers.
void QovPropValuesResolve(QovPropValues* snapshot);

// The flat form of a set, for readers that copy it as words without the graph lock (the graph's
// published copies): the 16 scalars and every entry's values, sources in tree order. Encode
// answers the words the form takes and writes them only when they fit in cap. Decode adds the
// entries to `to` (initialised, normally empty) as QovPropValuesCopy from the encoded set would;
// 0, with only the scalars taken, when the words are not an encoder's output of that length.
uint32_t QovPropValuesEncode(const QovPropValues* v, uint32_t* to, uint32_t cap);
uint32_t QovPropValuesFlatWords(const uint32_t* words);
int QovPropValuesDecode(QovCache* cache, QovPropValues* to, const uint32_t* words, uint32_t count);

// The calling thread holds the graph lock exclusively (QovPropWriteLock): until it leaves, the
// entries it takes and releases come from and go to the graph writer's own lists, which need no
// pool lock; they are refilled from and given back to the shared pools in batches.
void QovPropWriterEnter(const QovCache* cache);
void QovPropWriterLeave();

// Walks: the first entry and the next, in tree order (null at the end).
inline QovPropSource* QovPropSourceFirst(const QovPropValues* v) {
  KerAvlNode* n = KerAvlFirst(&v->Sources);
  return n ? static_cast<QovPropSource*>(n->item) : nullptr;
}
inline QovPropSource* QovPropSourceNext(const QovPropSource* s) {
  KerAvlNode* n = KerAvlNext(&s->link);
  return n ? static_cast<QovPropSource*>(n->item) : nullptr;
}
inline QovPropCategory* QovPropCategoryFirst(const QovPropValues* v) {
  KerAvlNode* n = KerAvlFirst(&v->Categories);
  return n ? static_cast<QovPropCategory*>(n->item) : nullptr;
}
inline QovPropCategory* QovPropCategoryNext(const QovPropCategory* c) {
  KerAvlNode* n = KerAvlNext(&c->link);
  return n ? static_cast<QovPropCategory*>(n->item) : nullptr;
}
