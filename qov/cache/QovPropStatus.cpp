/*
 * Turns a node's effective values into an UPDATE_PROP_IND message and posts it to the node's
 * owner. The builder packs a snapshot into IEs; the listener uses it for later changes, and the
 * attach function installs that listener and can send the first message itself. Both take a
 * snapshot, build, release the snapshot and then post, as the message holds its own copies.
 */
#include "qov/cache/QovPropStatus.h"

#include <mutex>

namespace {

// The payload room the message starts with; IEs past it grow the message.
constexpr uint32_t kStatusRoom = 1040;

void Post(KerMess* m, KER_T_HANDLE owner) {
  KerMessSendFrom(m, owner, KerGetCurrentHandle());
}

void NoText(QovPropNode*, QovPropNode*) {}

}  // namespace

KerMess* QovPropStatusBuild(const QovPropValues* v, uint32_t stamp) {
  KerMess* m = KerMessNew(QOV_MNG, QOV_MNG_UPDATE_PROP_IND, kStatusRoom);
  DRUMLT_S_QOV_PROP_STATUS st{};
  st.Key = v->Key;
  st.PropId = v->PropId;
  st.ParentKey = v->ParentKey;
  st.ParentPropId = v->ParentPropId;
  st.ApId = v->ApId;
  st.EqId = v->EqId;
  st.Enable = v->Enable;
  st.Mute = v->Mute;
  st.Mcast = v->Mcast;
  st.Stats = v->Stats;
  st.Crypt = v->Crypt;
  st.CryptoSuite = v->CryptoSuite;
  st.UpCounter = int32_t(stamp);
  // The message is passed by address because adding an IE may replace it with a larger one.
  KerMessAddIe(&m, &st, DRUMLT_IE_QOV_PROP_STATUS, sizeof st);
  for (KerAvlNode* a = KerAvlLast(&v->Categories); a; a = KerAvlPrev(a)) {
    auto* k = static_cast<const QovPropCategory*>(a->item);
    DRUMLT_S_QOV_PROP_CATEGORY_STATUS cs{k->CategoryId, k->Enable, k->Mute,     k->MinVolume,
                                         k->MaxVolume,  k->Volume, k->DefVolume};
    KerMessAddIe(&m, &cs, DRUMLT_IE_QOV_PROP_CATEGORY_STATUS, sizeof cs);
  }
  // A snapshot orders its sources by {Priority, insertion}: backwards is descending priority.
  for (KerAvlNode* a = KerAvlLast(&v->Sources); a; a = KerAvlPrev(a)) {
    auto* s = static_cast<const QovPropSource*>(a->item);
    DRUMLT_S_QOV_PROP_SOURCE_STATUS ss{s->Key, s->Priority, s->Enable, s->Mute, s->Volume};
    KerMessAddIe(&m, &ss, DRUMLT_IE_QOV_PROP_SOURCE_STATUS, sizeof ss);
  }
  return m;
}

void QovPropStatusListener(QovPropNode* node) {
  if (!node->Owner) return;
  QovPropValues snap;
  // The snapshot takes entries from the cache's pools, so it has to be released once the message
  // is built.
  uint32_t stamp = QovPropNodeSnapshot(node->Cache, node, &snap);
  KerMess* m = QovPropStatusBuild(&snap, stamp);
  QovPropValuesRelease(node->Cache, &snap);
  Post(m, node->Owner);
}

int QovPropAttachStatusListener(QovCache* c, DRUMLT_S_QOV_PROP_KEY key, KER_T_HANDLE owner, int first) {
  {
    QovPropWriteLock g(c);
    QovPropNode* n = QovPropNodeFind(c, key);
    if (!n) n = QovPropNodeCreate(c, key);
    n->StatusListener = QovPropStatusListener;
    n->Owner = owner;
    QovPropNodePublish(c, n);
    n->TextListener = NoText;
    n->ListenerWord[0] = n->ListenerWord[1] = 0;
  }
  // The lock ended with the block above, so the snapshot is taken without holding it.
  if (!first) return 0;
  QovPropValues snap;
  int64_t stamp = QovPropSnapshot(c, key, &snap);
  // A negative stamp means no snapshot; the listener stays installed all the same.
  if (stamp < 0) return 0;
  KerMess* m = QovPropStatusBuild(&snap, uint32_t(stamp));
  QovPropValuesRelease(c, &snap);
  Post(m, owner);
  return 1;
}
