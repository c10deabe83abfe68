// Test verbs over a cache record of its own: prop cursor rows, own-value loads, bind queries and
// resolved snapshots, so that each test reads as the graph it builds.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "qov/cache/QovPropGraph.h"

inline bool operator==(DRUMLT_S_QOV_PROP_KEY a, DRUMLT_S_QOV_PROP_KEY b) {
  return a.Type == b.Type && a.Id == b.Id;
}
inline std::ostream& operator<<(std::ostream& os, DRUMLT_S_QOV_PROP_KEY k) {
  return os << k.Type << "." << k.Id;
}

namespace qovtest {

constexpr int32_t SITE = DRUMLT_E_QOV_PROP_TYPE_SITE;
constexpr int32_t ZONE = DRUMLT_E_QOV_PROP_TYPE_ZONE;
constexpr int32_t SINK = DRUMLT_E_QOV_PROP_TYPE_DEV_SINK;
constexpr int32_t PHYSICAL = DRUMLT_E_QOV_ZONE_TYPE_PHYSICAL;
constexpr int32_t CONTENT = DRUMLT_E_QOV_ZONE_TYPE_CONTENT;
constexpr int32_t VOLUME = DRUMLT_E_QOV_ZONE_TYPE_VOLUME;

// The prop id of a node: distinct per node.
inline int32_t PropIdOf(int32_t type, int32_t id) {
  return type * 100000 + id;
}

// The own row of a node with every P_ value unset.
inline DRUMLT_S_QOV_PROP_CURSOR OwnRow(int32_t type, int32_t id, int32_t zoneType = -1,
                                       const char* name = nullptr) {
  DRUMLT_S_QOV_PROP_CURSOR r;
  QovPropCursorRowInit(&r);
  r.Type = type;
  r.Id = id;
  r.Z_Type = type == ZONE ? zoneType : -1;
  r.P_Id = PropIdOf(type, id);
  if (name) snprintf(r.Name, sizeof r.Name, "%s", name);
  return r;
}

// A category row of a node: its own row's scalars plus one category.
inline DRUMLT_S_QOV_PROP_CURSOR CategoryRow(DRUMLT_S_QOV_PROP_CURSOR own, int32_t categoryId, int32_t type,
                                            int32_t volume = 0, int32_t enable = -1, int32_t mute = -1) {
  own.C_Id = categoryId;
  own.C_CategoryId = categoryId;
  own.C_Type = type;
  own.C_Volume = volume;
  own.C_Enable = enable;
  own.C_Mute = mute;
  return own;
}

// A source row of a node: the own row's key with one prop source.
inline DRUMLT_S_QOV_PROP_CURSOR SourceRow(const DRUMLT_S_QOV_PROP_CURSOR& own, int32_t sourceId,
                                          int32_t priority, int32_t categoryId = 0, int32_t volume = 0) {
  DRUMLT_S_QOV_PROP_CURSOR r;
  QovPropCursorRowInit(&r);
  r.Type = own.Type;
  r.Id = own.Id;
  r.Z_Type = own.Z_Type;
  r.P_Id = own.P_Id;
  snprintf(r.Name, sizeof r.Name, "source %d", sourceId);
  r.PS_Id = sourceId * 10;
  r.PS_Priority = priority;
  r.S_Id = sourceId;
  r.S_SessionId = own.P_Id;
  r.S_CategoryId = categoryId;
  r.S_Enable = 1;
  r.S_Volume = volume;
  return r;
}

class PropGraph : public testing::Test {
 protected:
  QovCache cache;

  void Load(std::vector<DRUMLT_S_QOV_PROP_CURSOR> rows, int32_t s = 1) {
    QovPropLoadRows(&cache, rows.data(), uint32_t(rows.size()), s);
  }
  void Load(const DRUMLT_S_QOV_PROP_CURSOR& row, int32_t s = 1) { Load(std::vector{row}, s); }
  void Bind(DRUMLT_S_QOV_PROP_KEY child, std::initializer_list<DRUMLT_S_QOV_PROP_KEY> parents,
            int32_t s = 1) {
    std::vector<DRUMLT_S_QOV_PROP_BIND_CURSOR> rows;
    for (auto p : parents) rows.push_back({p.Type, p.Id, child.Type, child.Id});
    QovPropLoadBindRows(&cache, rows.data(), uint32_t(rows.size()), s);
  }
  QovPropNode* Node(DRUMLT_S_QOV_PROP_KEY k) { return QovPropNodeFind(&cache, k); }
  // The resolved snapshot of a node (its owner set first); the test releases it with Drop.
  QovPropValues Snap(DRUMLT_S_QOV_PROP_KEY k) {
    QovPropValues v;
    QovPropNodeSetListener(&cache, k, nullptr, 1);
    EXPECT_GE(QovPropSnapshot(&cache, k, &v), 0);
    return v;
  }
  void Drop(QovPropValues* v) { QovPropValuesRelease(&cache, v); }
  const QovPropValues& Effective(DRUMLT_S_QOV_PROP_KEY k) { return Node(k)->Effective; }
  std::vector<DRUMLT_S_QOV_PROP_KEY> ParentsOf(DRUMLT_S_QOV_PROP_KEY k) {
    std::vector<DRUMLT_S_QOV_PROP_KEY> out;
    for (KerListNode* l = Node(k)->Parents.first; l; l = l->next)
      out.push_back(static_cast<QovPropBind*>(l->item)->Parent->Key);
    return out;
  }
  // Entries held by value sets now: allocated minus pooled.
  uint64_t LiveEntries() {
    std::lock_guard w(cache.GraphLock);  // the writer's lists
    std::lock_guard g(cache.PoolLock);
    return cache.SourceAllocs + cache.CategoryAllocs - cache.SourcePool.count - cache.CategoryPool.count -
           cache.WriterSources.count - cache.WriterCategories.count;
  }
};

}  // namespace qovtest
