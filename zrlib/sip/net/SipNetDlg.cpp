// Dialog identities and the port's dialog table.
#include "zrlib/sip/net/SipNetDlg.h"

#include <cstring>

namespace {

// Takes the text up to its first zero byte but never beyond the element's length, so no terminator
// is needed. A missing element or a negative length gives an empty string.
std::string IeText(void* ie) {
  if (!ie) return {};
  int32_t n = KerIeHeader(ie)->Len;
  const char* s = static_cast<const char*>(ie);
  return std::string(s, strnlen(s, n > 0 ? size_t(n) : 0));
}

// A missing header and a header without a tag both give an empty string, which the lookups read as
// no tag.
std::string TagOf(KerMess* m, int32_t header) {
  void* h = KerMessFindIe(m, header);
  return h ? IeText(KerIeFindChild(h, SIP_IE_MSG_TAG)) : std::string();
}

SipNetDlgTable::Key FullKey(const SipNetDlgId& id) {
  return {id.CallId, id.RemoteTag, id.LocalTag, id.RegUser};
}
// The local tag is left blank on entering and on lookup alike, so a repeated first request, which
// has no To tag, still finds its dialog.
SipNetDlgTable::Key PartialKey(const SipNetDlgId& id) {
  return {id.CallId, id.RemoteTag, std::string(), id.RegUser};
}
// Neither tag takes part, so REGISTER requests with the same Call-ID and user meet the same dialog
// even when their From tag differs.
SipNetDlgTable::Key RegisterKey(const SipNetDlgId& id) {
  return {id.CallId, std::string(), std::string(), id.RegUser};
}

// Null for SIP_NET_DLG_TREE_NONE and unknown values. Callers test for it before they use KeyIn,
// which would treat such a value as the register tree.
std::map<SipNetDlgTable::Key, uint32_t>* TreeOf(SipNetDlgTable* t, int32_t tree) {
  switch (tree) {
    case SIP_NET_DLG_TREE_FULL:
      return &t->Full;
    case SIP_NET_DLG_TREE_PARTIAL:
      return &t->Partial;
    case SIP_NET_DLG_TREE_REGISTER:
      return &t->Register;
    default:
      return nullptr;
  }
}

SipNetDlgTable::Key KeyIn(int32_t tree, const SipNetDlgId& id) {
  return tree == SIP_NET_DLG_TREE_FULL      ? FullKey(id)
         : tree == SIP_NET_DLG_TREE_PARTIAL ? PartialKey(id)
                                            : RegisterKey(id);
}

// The caller holds the lock. The key is rebuilt from e.Id, so Id must still be the one the entry
// was entered with; otherwise the old key would stay in the tree.
void LeaveLocked(SipNetDlgTable* t, SipNetDlgTable::Entry& e) {
  if (auto* tree = TreeOf(t, e.Tree)) tree->erase(KeyIn(e.Tree, e.Id));
  e.Tree = SIP_NET_DLG_TREE_NONE;
}

// The caller holds the lock; 0 means no dialog. REGISTER requests look in their own tree only,
// others in the full tree and then perhaps in the partial one.
uint32_t FindLocked(SipNetDlgTable* t, const SipNetDlgId& id, bool isRegister) {
  if (isRegister) {
    auto it = t->Register.find(RegisterKey(id));
    return it == t->Register.end() ? 0 : it->second;
  }
  auto it = t->Full.find(FullKey(id));
  if (it != t->Full.end()) return it->second;
  // The partial tree holds dialogs whose local tag the peer does not know yet: a request with a To
  // tag is not theirs (an ended dialog's request would otherwise meet a stranger's INVITE that
  // reused its Call-ID and From tag, and hear 491 in place of 481).
  if (!id.LocalTag.empty()) return 0;
  it = t->Partial.find(PartialKey(id));
  return it == t->Partial.end() ? 0 : it->second;
}

}  // namespace

SipNetDlgId SipNetDlgIdFromRequest(KerMess* m) {
  SipNetDlgId id;
  id.CallId = IeText(KerMessFindIe(m, SIP_IE_MSG_HF_CALL_ID));
  // The request comes from the peer, so the To tag is ours and the From tag is the peer's.
  id.LocalTag = TagOf(m, SIP_IE_MSG_HF_TO);
  id.RemoteTag = TagOf(m, SIP_IE_MSG_HF_FROM);
  void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
  auto* base = head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
  if (base && base->Method == SIP_E_MSG_METHOD_REGISTER)
    if (void* from = KerMessFindIe(m, SIP_IE_MSG_HF_FROM))
      if (void* uri = KerIeFindChild(from, SIP_IE_MSG_URI))
        id.RegUser = IeText(KerIeFindChild(uri, SIP_IE_MSG_USER_INFO));
  return id;
}

// Here the From tag is the local one, the reverse of SipNetDlgIdFromRequest. All three elements
// must be present; otherwise the result is 0 and out stays unchanged.
int SipNetDlgIdFromContainer(SipNetDlgId* out, void* c) {
  void* callId = KerIeFindChild(c, SIP_IE_MSG_HF_CALL_ID);
  void* from = KerIeFindChild(c, SIP_IE_MSG_FROM_TAG);
  void* to = KerIeFindChild(c, SIP_IE_MSG_TO_TAG);
  if (!callId || !from || !to) return 0;
  *out = SipNetDlgId{IeText(callId), IeText(to), IeText(from), std::string()};
  return 1;
}

uint32_t SipNetDlgFind(SipNetDlgTable* t, const SipNetDlgId& id, bool isRegister) {
  std::lock_guard<std::mutex> g(t->Mu);
  return FindLocked(t, id, isRegister);
}

uint32_t SipNetDlgFindForRequest(SipNetDlgTable* t, KerMess* request, bool (*isAlive)(uint32_t)) {
  SipNetDlgId id = SipNetDlgIdFromRequest(request);
  // A user is read only from a REGISTER, so having one settles the question. The method is checked
  // again for a REGISTER whose From URI has no user.
  bool isRegister = !id.RegUser.empty() || [&] {
    void* head = KerMessFindIe(request, SIP_IE_MSG_HEAD);
    auto* base =
        head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
    return base && base->Method == SIP_E_MSG_METHOD_REGISTER;
  }();
  std::lock_guard<std::mutex> g(t->Mu);
  uint32_t h = FindLocked(t, id, isRegister);
  // isAlive runs under the table's lock and must not call the table. A dead dialog is taken out of
  // its tree and the handle list, and the request is treated as matching none. A null isAlive
  // skips the check.
  if (h && isAlive && !isAlive(h)) {
    auto it = t->ByHandle.find(h);
    if (it != t->ByHandle.end()) {
      LeaveLocked(t, it->second);
      t->ByHandle.erase(it);
    }
    return 0;
  }
  return h;
}

void SipNetDlgTableAdd(SipNetDlgTable* t, uint32_t handle, const SipNetDlgId& id) {
  std::lock_guard<std::mutex> g(t->Mu);
  // Creates the entry or replaces its Id. The entry must not be in a tree at this point, because
  // LeaveLocked finds the tree key through Id.
  t->ByHandle[handle].Id = id;
}

int SipNetDlgTableEnter(SipNetDlgTable* t, uint32_t handle, const SipNetDlgId& id, int32_t tree) {
  std::lock_guard<std::mutex> g(t->Mu);
  auto it = t->ByHandle.find(handle);
  auto* target = TreeOf(t, tree);
  if (it == t->ByHandle.end() || !target) return 0;
  auto held = target->find(KeyIn(tree, id));
  // A key held by another dialog is refused and this entry stays where it was. Entering again
  // under its own key is allowed.
  if (held != target->end() && held->second != handle) return 0;
  // The old key must go before Id is overwritten. This is how a dialog moves, for example from the
  // partial to the full tree once its local tag counts.
  LeaveLocked(t, it->second);
  it->second.Id = id;
  it->second.Tree = tree;
  (*target)[KeyIn(tree, id)] = handle;
  return 1;
}

// Lookups no longer find the dialog, but its entry and user stay, so it can enter a tree again.
void SipNetDlgTableLeave(SipNetDlgTable* t, uint32_t handle) {
  std::lock_guard<std::mutex> g(t->Mu);
  auto it = t->ByHandle.find(handle);
  if (it != t->ByHandle.end()) LeaveLocked(t, it->second);
}

void SipNetDlgTableRemove(SipNetDlgTable* t, uint32_t handle) {
  std::lock_guard<std::mutex> g(t->Mu);
  auto it = t->ByHandle.find(handle);
  if (it == t->ByHandle.end()) return;
  // The tree is left first, since erasing the entry alone would leave a key that leads to a
  // removed handle.
  LeaveLocked(t, it->second);
  t->ByHandle.erase(it);
}

int SipNetDlgTableSetUser(SipNetDlgTable* t, uint32_t handle, const SIP_STACK_S_USER_ID& user) {
  std::lock_guard<std::mutex> g(t->Mu);
  auto it = t->ByHandle.find(handle);
  if (it == t->ByHandle.end()) return 0;
  it->second.User = user;
  return 1;
}

int SipNetDlgTableUser(SipNetDlgTable* t, uint32_t handle, SIP_STACK_S_USER_ID* out) {
  std::lock_guard<std::mutex> g(t->Mu);
  auto it = t->ByHandle.find(handle);
  // A user id of -1 means that no user was set; out is then left unchanged.
  if (it == t->ByHandle.end() || it->second.User.Id == -1) return 0;
  *out = it->second.User;
  return 1;
}

// Walks the entries and compares their Id rather than a tree key, so a dialog in the partial tree
// is found by its local tag too. Entries outside the trees are skipped.
uint32_t SipNetDlgFindByCallIdTag(SipNetDlgTable* t, const std::string& fromTag, const std::string& callId) {
  std::lock_guard<std::mutex> g(t->Mu);
  // Our own request coming back carries our local tag as its From tag.
  for (const auto& [handle, e] : t->ByHandle)
    if (e.Tree != SIP_NET_DLG_TREE_NONE && e.Id.CallId == callId && e.Id.LocalTag == fromTag) return handle;
  return 0;
}
