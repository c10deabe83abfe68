// Duplicate-path check: trace connections, the node's scheduler and the hop-by-hop relay.
#include "zrlib/bus/msgb/MsgbPath.h"

#include <algorithm>
#include <cstring>

#include "zrlib/bus/msgb/MsgbCoreChan.h"
#include "zrlib/bus/msgb/MsgbInternal.h"

namespace {

// Traces the change with the old state, which the assignment then overwrites.
void SetConState(MsgbTraceCon* t, int32_t state) {
  MsgbChanTraceState(t->Id, KER_MSGB_CORE_E_TRACE_TYPE_TRACE_CON, t->State, state);
  t->State = state;
}

// Null means the check has been deleted meanwhile; callers drop the late message.
MsgbTraceCon* FindCon(MsgbCoreChan* c, uint32_t id) {
  for (MsgbTraceCon* t : c->TraceCons)
    if (t->Id == id) return t;
  return nullptr;
}

// Reads the first four bytes of a field, so it also serves to take the handle out of a channel
// descriptor. A missing or shorter field gives the fallback.
uint32_t U32Field(KerMess* m, int32_t id, uint32_t fallback = 0) {
  void* f = KerMessFindIe(m, id);
  if (!f || uint32_t(KerIeHeader(f)->Len) < 4) return fallback;
  uint32_t v;
  std::memcpy(&v, f, 4);
  return v;
}

// TRACE_REMOTE_CORES_CONF with Result 0 (no other path known through this channel) to the asker.
void AnswerNoPath(MsgbCoreChan* c, KER_T_HANDLE asker, uint32_t ref) {
  KerMess* conf = MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_TRACE_REMOTE_CORES_CONF, 32);
  uint32_t zero = 0;
  KerMessAddIe(&conf, &ref, KER_MSGB_IE_TRACING_CON_REF, sizeof ref);
  KerMessAddIe(&conf, &zero, KER_MSGB_IE_CORE_TRACE_RESULT, sizeof zero);
  MsgbChanPost(c, conf, asker);
}

// Takes a query other channels announced for c; false when c's end has answered it already.
bool TakeExpected(MsgbCoreChan* c, KER_T_HANDLE asker, uint32_t ref) {
  // Run adds entries from other channels' threads, hence the node lock. Whoever removes the entry,
  // this function or MsgbPathChanEnd, owes the answer, so the asker does not get two for one
  // query.
  MsgbNode* node = MsgbNodeOf(c);
  std::lock_guard<std::mutex> lock(node->Lock);
  auto& expected = c->QueriesExpected;
  auto it = std::find(expected.begin(), expected.end(), std::make_pair(asker, ref));
  if (it == expected.end()) return false;
  expected.erase(it);
  return true;
}

// The channel given as from only sends; thread belongs to the channel that owns the check, which
// may be another one.
void PostScheduled(MsgbCoreChan* from, uint32_t id, KER_T_HANDLE thread) {
  KerMess* m = MsgbMngMessAlloc(from, KER_MESS_ENUM_MSGB_MNG_CORE_TRACE_SCHEDULED, 16);
  KerMessAddIe(&m, &id, KER_MSGB_IE_TRACING_CON_REF, sizeof id);
  MsgbChanPostFirst(from, m, thread);
}

// Registers a queued check; starts it at once when none runs.
void Schedule(MsgbCoreChan* c, MsgbTraceCon* t) {
  MsgbNode* node = MsgbNodeOf(c);
  SetConState(t, MSGB_TRACE_CON_QUEUED);
  // Tells Delete that this check holds a place in the scheduler and has to give it up.
  t->Scheduled = 1;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(node->Lock);
    // Ids are counted up from 1, so 0 can mean that no check runs.
    if (!node->RunningId) {
      node->RunningId = t->Id;
      node->RunningThread = c->ChanThread;
      start = true;
    } else {
      node->Waiting.push_back({t->Id, c->ChanThread});
    }
  }
  // Posted after the node lock is released; the decision itself was made under it.
  if (start) PostScheduled(c, t->Id, c->ChanThread);
}

// Frees the check and, if it was running, starts the node's next one. The caller must not use t
// afterwards.
void Delete(MsgbCoreChan* c, MsgbTraceCon* t) {
  {
    MsgbChanLockScope scope(c);
    c->TraceCons.erase(std::remove(c->TraceCons.begin(), c->TraceCons.end(), t), c->TraceCons.end());
  }
  if (t->Query) KerMessRelease(t->Query);
  SetConState(t, MSGB_TRACE_CON_DELETED);
  if (t->Scheduled) {
    MsgbNode* node = MsgbNodeOf(c);
    uint32_t nextId = 0;
    KER_T_HANDLE nextThread = 0;
    {
      std::lock_guard<std::mutex> lock(node->Lock);
      // The place passes to the next check within one hold of the lock, so a new check cannot slip
      // in between. With 5 running and 6 and 7 waiting, deleting 5 makes 6 run and leaves 7
      // waiting, while deleting 7 just removes it from the queue.
      if (node->RunningId == t->Id) {
        node->RunningId = 0;
        node->RunningThread = 0;
        if (!node->Waiting.empty()) {
          std::tie(nextId, nextThread) = node->Waiting.front();
          node->Waiting.pop_front();
          node->RunningId = nextId;
          node->RunningThread = nextThread;
        }
      } else {
        auto& w = node->Waiting;
        w.erase(std::remove_if(w.begin(), w.end(), [&](auto& e) { return e.first == t->Id; }), w.end());
      }
    }
    if (nextId) PostScheduled(c, nextId, nextThread);
  }
  delete t;
}

// A relayed query is answered to the peer and deleted here, so t may be gone on return. The node's
// own check stays in WAIT_DONE and keeps its place in the scheduler until the channel goes binary
// or ends.
void Finish(MsgbCoreChan* c, MsgbTraceCon* t) {
  SetConState(t, MSGB_TRACE_CON_FINISHED);
  if (t->Query) {
    KerMess* a = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_TRACE_REMOTE_CORES_CONF, 48);
    // The answer repeats the asker's reference from the query; t->Id has a meaning only on this
    // node.
    uint32_t ref = U32Field(t->Query, KER_MSGB_IE_TRACING_CON_REF);
    uint32_t result = uint32_t(t->Result);
    KerMessAddIe(&a, &ref, KER_MSGB_IE_TRACING_CON_REF, sizeof ref);
    KerMessAddIe(&a, &result, KER_MSGB_IE_CORE_TRACE_RESULT, sizeof result);
    // An empty field: its presence alone is the information.
    if (t->SinglePeer) KerMessAddIe(&a, nullptr, KER_MSGB_IE_CORE_SINGLE_PEER, 0);
    MsgbChanQueueChan(c, KER_MESS_ENUM_MSGB_CHAN_TRACE_REMOTE_CORES_CONF, a);
    SetConState(t, MSGB_TRACE_CON_DONE);
    Delete(c, t);
    return;
  }
  SetConState(t, MSGB_TRACE_CON_WAIT_DONE);
  MsgbChanPathResult(c, t->Result, t->SinglePeer);
}

// Asks the node's other registered channels about the peer's core. The targets are gathered under
// the lock as thread handles, since a channel may end once the lock is released.
void Run(MsgbCoreChan* c, MsgbTraceCon* t) {
  SetConState(t, MSGB_TRACE_CON_TRACING);
  MsgbNode* node = MsgbNodeOf(c);
  std::vector<std::pair<KER_T_HANDLE, bool>> targets;
  bool others = false;
  {
    std::lock_guard<std::mutex> lock(node->Lock);
    for (MsgbCoreChan* o : node->Channels) {
      if (o == c) continue;
      others = true;
      bool sameCore = std::memcmp(o->Peer.CoreUuid, c->Peer.CoreUuid, 16) == 0;
      // A channel with a single peer leads no further, so it is worth asking only if that peer is
      // the very core in question.
      if (!sameCore && o->PeerIsSingle) continue;
      targets.push_back({o->ChanThread, true});
      // Noted before the request is posted: if the target ends before taking the request, its
      // MsgbPathChanEnd finds the entry and answers it.
      o->QueriesExpected.push_back({c->ChanThread, t->Id});
    }
    if (!others) t->SinglePeer = node->SinglePeer;
  }
  for (auto& [thread, _] : targets) {
    KerMess* q = MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_TRACE_REMOTE_CORES_REQ, 64);
    // The channel field names the target; the tracing fields name the asker.
    static_cast<KER_MSGB_S_CHAN_DESC*>(KerMessFindIe(q, KER_MSGB_IE_CHAN_DESC))->hChan = thread;
    KerMessAddIe(&q, c->Peer.CoreUuid, KER_MSGB_IE_CORE_UUID, 16);
    KER_MSGB_S_CHAN_DESC asker{c->ChanThread};
    KerMessAddIe(&q, &asker, KER_MSGB_IE_TRACING_CHAN_DESC, sizeof asker);
    KerMessAddIe(&q, &t->Id, KER_MSGB_IE_TRACING_CON_REF, sizeof t->Id);
    MsgbChanPost(c, q, thread);
    ++t->Outstanding;
  }
  // With nobody to ask, the check ends at once with the result it has, 0.
  if (!t->Outstanding) Finish(c, t);
}

// Returns null when the query could be answered on the spot, because Finish has then deleted the
// check.
MsgbTraceCon* Create(MsgbCoreChan* c, KerMess* query) {
  MsgbNode* node = MsgbNodeOf(c);
  auto* t = new MsgbTraceCon();
  {
    std::lock_guard<std::mutex> lock(node->Lock);
    t->Id = ++node->NextId;
  }
  t->Channel = c;
  {
    MsgbChanLockScope scope(c);
    c->TraceCons.push_back(t);
  }
  if (query) {
    // The caller releases its message after the call, so the check takes a reference of its own,
    // which Delete gives back.
    KerMessAddRef(query);
    t->Query = query;
    void* uuid = KerMessFindIe(query, KER_MSGB_IE_CORE_UUID);
    uint8_t own[16];
    MsgbUuidPack(node->CoreUuid, own);
    // The asker is looking for this very node, so the core is reachable through this channel
    // already. The answer needs no turn in the scheduler, and Scheduled stays 0.
    if (uuid && uint32_t(KerIeHeader(uuid)->Len) >= 16 && std::memcmp(uuid, own, 16) == 0) {
      t->Result = KER_MSGB_CORE_E_ERRORS_YET_BRIDGED;
      Finish(c, t);
      return nullptr;
    }
  }
  Schedule(c, t);
  return t;
}

}  // namespace

MsgbNode* MsgbNodeDefault() {
  // Made on first use and kept until the process ends.
  static MsgbNode* node = [] {
    auto* n = new MsgbNode();
    n->CoreUuid = *MsgbCoreUuid();
    return n;
  }();
  return node;
}

MsgbNode* MsgbNodeOf(MsgbCoreChan* c) { return c->Init.Node ? c->Init.Node : MsgbNodeDefault(); }

void MsgbPathCheckStart(MsgbCoreChan* c) { Create(c, nullptr); }

void MsgbPathPeerMessage(MsgbCoreChan* c, KerMess* m) {
  if (m->Id == KER_MESS_ENUM_MSGB_CHAN_TRACE_REMOTE_CORES_REQ) {
    // A peer that passes on a query has a node behind it, so Run must again consider this channel.
    c->PeerIsSingle = 0;
    Create(c, m);
    return;
  }
  // An answer to a query this channel relayed for another channel of its node.
  uint32_t ref = U32Field(m, KER_MSGB_IE_TRACING_CON_REF);
  // The reference comes from this node's own counter, which its channels share, so it is enough to
  // find the query. An answer without a pending query is ignored.
  for (auto it = c->PendingRemoteQueries.begin(); it != c->PendingRemoteQueries.end(); ++it) {
    KerMess* q = *it;
    if (U32Field(q, KER_MSGB_IE_TRACING_CON_REF) != ref) continue;
    KER_T_HANDLE asker = KER_T_HANDLE(U32Field(q, KER_MSGB_IE_TRACING_CHAN_DESC));
    uint32_t result = U32Field(m, KER_MSGB_IE_CORE_TRACE_RESULT);
    KerMess* conf = MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_TRACE_REMOTE_CORES_CONF, 32);
    // The field names the channel that asked; the post goes to the thread that sent the query.
    static_cast<KER_MSGB_S_CHAN_DESC*>(KerMessFindIe(conf, KER_MSGB_IE_CHAN_DESC))->hChan = asker;
    KerMessAddIe(&conf, &ref, KER_MSGB_IE_TRACING_CON_REF, sizeof ref);
    KerMessAddIe(&conf, &result, KER_MSGB_IE_CORE_TRACE_RESULT, sizeof result);
    MsgbChanPost(c, conf, q->SrcHandle);
    // Remembered for later checks, which then skip this channel unless its peer is the core they
    // look for.
    if (KerMessFindIe(m, KER_MSGB_IE_CORE_SINGLE_PEER)) c->PeerIsSingle = 1;
    c->PendingRemoteQueries.erase(it);
    KerMessRelease(q);
    return;
  }
}

int MsgbPathMngMessage(MsgbCoreChan* c, KerMess* m) {
  switch (m->Id) {
    case KER_MESS_ENUM_MSGB_MNG_CORE_TRACE_SCHEDULED: {
      MsgbTraceCon* t = FindCon(c, U32Field(m, KER_MSGB_IE_TRACING_CON_REF));
      // A start message may arrive after its check was deleted; Delete has then passed the turn on
      // already.
      if (t && t->State == MSGB_TRACE_CON_QUEUED) Run(c, t);
      return 1;
    }
    case KER_MESS_ENUM_MSGB_MNG_TRACE_REMOTE_CORES_REQ: {
      // Relay to the peer; the answer comes back as MSGB_CHAN 11.
      void* uuid = KerMessFindIe(m, KER_MSGB_IE_CORE_UUID);
      uint32_t ref = U32Field(m, KER_MSGB_IE_TRACING_CON_REF);
      // Not found means that MsgbPathChanEnd has answered already, and a second answer would be
      // counted against another channel's.
      if (!TakeExpected(c, KER_T_HANDLE(U32Field(m, KER_MSGB_IE_TRACING_CHAN_DESC)), ref)) return 1;
      if (!uuid || !c->ChanHandleRegistered) {
        // Not usable as a relay (any more): no other path is known through it.
        AnswerNoPath(c, m->SrcHandle, ref);
        return 1;
      }
      // Kept until the peer answers or the channel ends, as the record of who gets the result.
      KerMessAddRef(m);
      c->PendingRemoteQueries.push_back(m);
      KerMess* q = KerMessNew(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_TRACE_REMOTE_CORES_REQ, 64);
      KER_MSGB_S_CHAN_DESC asker{KER_T_HANDLE(U32Field(m, KER_MSGB_IE_TRACING_CHAN_DESC))};
      KerMessAddIe(&q, &asker, KER_MSGB_IE_CHAN_DESC, sizeof asker);
      KerMessAddIe(&q, &ref, KER_MSGB_IE_TRACING_CON_REF, sizeof ref);
      KerMessAddIe(&q, uuid, KER_MSGB_IE_CORE_UUID, 16);
      MsgbChanQueueChan(c, KER_MESS_ENUM_MSGB_CHAN_TRACE_REMOTE_CORES_REQ, q);
      return 1;
    }
    case KER_MESS_ENUM_MSGB_MNG_TRACE_REMOTE_CORES_CONF: {
      MsgbTraceCon* t = FindCon(c, U32Field(m, KER_MSGB_IE_TRACING_CON_REF));
      if (!t || t->State != MSGB_TRACE_CON_TRACING) return 1;
      if (t->Outstanding) --t->Outstanding;
      int32_t result = int32_t(U32Field(m, KER_MSGB_IE_CORE_TRACE_RESULT));
      // The first nonzero result decides. With three channels asked, two zeros leave Outstanding
      // at 1; a nonzero answer sets it to 0 at any point and finishes the check. Answers that come
      // later find it no longer tracing and are dropped.
      if (result) {
        t->Result = result;
        t->Outstanding = 0;
      }
      if (!t->Outstanding) Finish(c, t);
      return 1;
    }
    default:
      return 0;
  }
}

void MsgbPathChanRegister(MsgbCoreChan* c) {
  MsgbNode* node = MsgbNodeOf(c);
  std::lock_guard<std::mutex> lock(node->Lock);
  // A second registration adds no second entry, so a check does not ask the same channel twice.
  if (!c->ChanHandleRegistered) node->Channels.push_back(c);
  c->ChanHandleRegistered = 1;
}

// Delete removes the check from the list, which ends the loop. This also frees the place held by a
// check in WAIT_DONE.
void MsgbPathChanBinary(MsgbCoreChan* c) {
  while (!c->TraceCons.empty()) Delete(c, c->TraceCons.back());
}

void MsgbPathChanEnd(MsgbCoreChan* c) {
  std::vector<std::pair<KER_T_HANDLE, uint32_t>> unanswered;
  if (c->ChanHandleRegistered) {
    MsgbNode* node = MsgbNodeOf(c);
    std::lock_guard<std::mutex> lock(node->Lock);
    // Unregistering and taking the expected queries happen under one lock, so no Run can add
    // another in between.
    node->Channels.erase(std::remove(node->Channels.begin(), node->Channels.end(), c), node->Channels.end());
    c->ChanHandleRegistered = 0;
    unanswered.swap(c->QueriesExpected);
  }
  // Queries still on their way here would reach a channel that no longer answers.
  for (auto& [asker, ref] : unanswered) AnswerNoPath(c, asker, ref);
  // These were taken from QueriesExpected when they were relayed, so the two loops do not answer
  // the same query twice.
  for (KerMess* q : c->PendingRemoteQueries) {
    AnswerNoPath(c, q->SrcHandle, U32Field(q, KER_MSGB_IE_TRACING_CON_REF));
    KerMessRelease(q);
  }
  c->PendingRemoteQueries.clear();
  MsgbPathChanBinary(c);
}
