// The registered-user table of a SIP port.
#include "zrlib/sip/net/SipNetUserTable.h"

#include <algorithm>
#include <cctype>

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Out of the three indexes; the session is ended and the entry freed.
void EntryFree(SipNetUserEntry* e) {
  SipNetUserTable* t = e->Table;
  // An index slot is erased only if it still points at this entry. ByBinding is filled by plain
  // assignment, so two entries with an equal handle share one slot and the later one owns it.
  auto id = t->ById.find(e->User);
  if (id != t->ById.end() && id->second == e) t->ById.erase(id);
  auto b = t->ByBinding.find(e->Binding);
  if (b != t->ByBinding.end() && b->second == e) t->ByBinding.erase(b);
  auto n = t->ByName.find(e->UserName);
  if (n != t->ByName.end() && n->second == e) t->ByName.erase(n);
  // Copied out before the delete because DestroySession runs last: a callback that comes back into
  // the table then no longer finds the entry.
  KER_T_HANDLE dlg = e->Dlg;
  SIP_STACK_S_SESSION_ID session = e->Session;
  delete e;
  if (dlg && t->Io) t->Io->DestroySession(dlg, session);
}

SipNetUserEntry* Find(SipNetUserTable* t, SIP_STACK_S_USER_ID user) {
  auto it = t->ById.find(user);
  return it == t->ById.end() ? nullptr : it->second;
}

// The new entry takes over what the old binding had learnt (its contact until the new REGISTER is
// stored), then the old binding and its entry go.
void Replace(SipNetUserEntry* old, SipNetUserEntry* e) {
  // Add may call this twice for one new entry, first for the holder of its user id, then for the
  // holder of its name. The second call overwrites domain, security user and link, but an empty
  // contact there leaves the first one's in place.
  if (!old->Contact.Empty()) e->Contact.Set(old->Contact.Get());
  e->Domain = old->Domain;
  e->SecUserId = old->SecUserId;
  e->LinkId = old->LinkId;
  // Read before EntryFree, which deletes old.
  KER_T_HANDLE binding = old->Binding;
  EntryFree(old);
  // A REGISTER that arrives on the same binding keeps its handle, so that handle must stay open.
  if (binding && binding != e->Binding && e->Table->Io) e->Table->Io->CloseBinding(binding);
}

// The lambda takes unsigned char because tolower is undefined for negative char values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

// Expects a table without entries: the maps hold plain pointers, and clearing them deletes
// nothing.
void SipNetUserTableInit(SipNetUserTable* t, SipNetUserTableIo* io) {
  Guard g(t->Mu);
  t->ById.clear();
  t->ByBinding.clear();
  t->ByName.clear();
  t->Io = io;
}

// Ends the sessions through EntryFree but closes no binding. Each loop starts again from begin()
// because EntryFree erases from the maps.
void SipNetUserTableDestroy(SipNetUserTable* t) {
  Guard g(t->Mu);
  while (!t->ById.empty()) EntryFree(t->ById.begin()->second);
  // Entries only one index still held (a name or binding shared by nothing else) go too.
  while (!t->ByBinding.empty()) EntryFree(t->ByBinding.begin()->second);
  while (!t->ByName.empty()) EntryFree(t->ByName.begin()->second);
}

int SipNetUserTableAdd(SipNetUserTable* t, const SipNetUserBinding& b, const SIP_STACK_S_SESSION_ID* session,
                       KER_T_HANDLE dlg) {
  auto* e = new SipNetUserEntry;
  e->Table = t;
  e->User = b.User;
  e->UserName = b.UserName;
  e->Binding = b.Handle;
  e->SecureMode = b.SecureMode;
  e->KeepAlive = b.KeepAlive;
  e->SecUserId = b.SecUserId;
  if (session) {
    e->Session = *session;
    e->Dlg = dlg;
  }
  Guard g(t->Mu);
  bool inserted = true;
  if (SipNetUserEntry* old = Find(t, b.User)) {
    if (session)
      Replace(old, e);
    else
      inserted = false;
  }
  if (inserted) {
    // Looked up only after the id step, since that Replace may have removed the entry that held
    // this name.
    auto n = t->ByName.find(b.UserName);
    if (n != t->ByName.end()) {
      if (session)
        Replace(n->second, e);
      else
        inserted = false;
    }
  }
  if (inserted) {
    // The name is free here unless an Io callback during Replace added it again; emplace then
    // refuses, and the new entry is dropped below.
    inserted = t->ByName.emplace(e->UserName, e).second;
    if (inserted) {
      t->ById[e->User] = e;
      t->ByBinding[e->Binding] = e;
    }
  }
  if (!inserted) {
    // A restore of a user already present: its own binding and session are not the table's.
    e->Dlg = 0;
    // Plain delete rather than EntryFree: the entry is in no index.
    delete e;
    if (b.Handle && t->Io) t->Io->CloseBinding(b.Handle);
    return 0;
  }
  return 1;
}

// An unknown handle is ignored, so a break reported for a binding that Replace has already dropped
// does no harm.
void SipNetUserTableRemoveBinding(SipNetUserTable* t, KER_T_HANDLE binding) {
  Guard g(t->Mu);
  auto it = t->ByBinding.find(binding);
  if (it != t->ByBinding.end()) EntryFree(it->second);
}

bool SipNetUserTableHas(SipNetUserTable* t, SIP_STACK_S_USER_ID user) {
  Guard g(t->Mu);
  return Find(t, user) != nullptr;
}

int SipNetUserTableForward(SipNetUserTable* t, KerMess* m) {
  auto* user = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(m, IE_SIP_STACK_USER_ID));
  // The length is checked before Type is written into the message.
  if (!user || KerIeHeader(user)->Len < int32_t(sizeof *user)) return 0;
  // Type is part of the map key, so it must be set before Find. The change stays in m even when 0
  // is returned.
  user->Type = SIP_STACK_E_USER_TYPE_AOR;
  Guard g(t->Mu);
  SipNetUserEntry* e = Find(t, *user);
  if (!e || !t->Io) return 0;
  KerMessAddRef(m);
  t->Io->SendToBinding(e->Binding, m);
  return 1;
}

bool SipNetUserTableContact(SipNetUserTable* t, SIP_STACK_S_USER_ID user, SipNetIeCopy* out) {
  Guard g(t->Mu);
  SipNetUserEntry* e = Find(t, user);
  if (!e || e->Contact.Empty()) return false;
  out->Set(e->Contact.Get());
  return true;
}

// True with 0 in out means the user is known but has no link, as after SipNetUserTableClearLink.
bool SipNetUserTableLink(SipNetUserTable* t, SIP_STACK_S_USER_ID user, uint32_t* out) {
  Guard g(t->Mu);
  SipNetUserEntry* e = Find(t, user);
  if (!e) return false;
  *out = e->LinkId;
  return true;
}

bool SipNetUserTableKeepAlive(SipNetUserTable* t, SIP_STACK_S_USER_ID user, SIP_STACK_S_KEEP_ALIVE* out) {
  Guard g(t->Mu);
  SipNetUserEntry* e = Find(t, user);
  if (!e) return false;
  *out = e->KeepAlive;
  return true;
}

// Gives -1 for an unknown user and also for an entry whose security user was never set.
int32_t SipNetUserTableSecUser(SipNetUserTable* t, SIP_STACK_S_USER_ID user) {
  Guard g(t->Mu);
  SipNetUserEntry* e = Find(t, user);
  return e ? e->SecUserId : -1;
}

bool SipNetUserTableByName(SipNetUserTable* t, const std::string& name, SIP_STACK_S_USER_ID* user,
                           int32_t* secureMode) {
  Guard g(t->Mu);
  auto it = t->ByName.find(name);
  if (it == t->ByName.end()) return false;
  if (user) *user = it->second->User;
  if (secureMode) *secureMode = it->second->SecureMode;
  return true;
}

int32_t SipNetUserTableRealm(SipNetUserTable* t, const std::string& name, const SipNetPortCaps* caps) {
  std::string domain;
  {
    Guard g(t->Mu);
    auto it = t->ByName.find(name);
    if (it == t->ByName.end()) return -1;
    // Copied so that the alias scan runs without the lock. Both sides are lowered, so
    // "Example.COM" matches the alias "example.com"; the first match wins.
    domain = Lower(it->second->Domain);
  }
  for (const auto& [alias, realm] : caps->Aliases)
    if (Lower(alias) == domain) return realm;
  return -1;
}

void SipNetUserTableUpdate(SipNetUserTable* t, const SipNetUserBinding& b) {
  Guard g(t->Mu);
  SipNetUserEntry* e = Find(t, b.User);
  // A late report from a replaced binding must not overwrite its successor: if handle 9 took over
  // from 5, an update carrying 5 stops here.
  if (!e || e->Binding != b.Handle) return;
  e->LinkId = b.LinkId;
  if (b.Contact)
    e->Contact.Set(b.Contact);
  else
    e->Contact.Clear();
  e->Domain = b.Domain;
}

void SipNetUserTableSetParams(SipNetUserTable* t, const SipNetUserBinding& b) {
  Guard g(t->Mu);
  SipNetUserEntry* e = Find(t, b.User);
  if (!e || e->Binding != b.Handle) return;
  e->SecUserId = b.SecUserId;
  e->KeepAlive = b.KeepAlive;
}

// Goes by user alone, with no check of the binding; domain and security user stay for a later
// Replace to hand on.
void SipNetUserTableClearLink(SipNetUserTable* t, SIP_STACK_S_USER_ID user) {
  Guard g(t->Mu);
  SipNetUserEntry* e = Find(t, user);
  if (!e) return;
  e->Contact.Clear();
  e->LinkId = 0;
}

size_t SipNetUserTableSize(SipNetUserTable* t) {
  Guard g(t->Mu);
  return t->ById.size();
}
