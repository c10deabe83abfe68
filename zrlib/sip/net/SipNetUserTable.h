// SipNetUserTable: a SIP port's registered users, one entry per AOR user that has a registrar
// binding ("SIP-Net-RgS"). Dialogs, links and transactions find a registered user's contact, link,
// keep-alive, security user and realm here; the port adds an entry for each binding it creates
// (REGISTER sessions and restored registrations) and frees it when the binding goes.
//
// Three ordered indexes over the same entries: by user id (Id, then Type), by binding handle and
// by user name (byte comparison). The lock is re-entrant because freeing a replaced entry inside
// an add runs the table's actions, which may come back into the table; no operation waits for
// another object while holding it.
//
//   SipNetUserTable t;
//   SipNetUserTableInit(&t, &io);               // io: closes bindings, ends sessions, forwards
//   SipNetUserBinding b{...};                   // what the binding knows of its user
//   SipNetUserTableAdd(&t, b, &sessionId, dlg); // 1 inserted (an older binding of the user replaced)
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/sip/net/SipNetDlgState.h"
#include "zrlib/sip/net/SipNetPort.h"
#include "zrlib/sip/net/SipNetTypes.h"

struct SipNetUserTable;

// What the table does to objects outside it; the port's implementation uses the kernel.
struct SipNetUserTableIo {
  virtual ~SipNetUserTableIo() = default;
  virtual void CloseBinding(KER_T_HANDLE binding) = 0;
  // SESSION_DESTROY_REQ with the session id to the binding's REGISTER dialog.
  virtual void DestroySession(KER_T_HANDLE dlg, const SIP_STACK_S_SESSION_ID& session) = 0;
  // Takes one reference of m.
  virtual void SendToBinding(KER_T_HANDLE binding, KerMess* m) = 0;
};

// The user's side of a binding as the table copies it.
struct SipNetUserBinding {
  KER_T_HANDLE Handle = 0;
  SIP_STACK_S_USER_ID User{-1, -1};
  std::string UserName;
  int32_t SecureMode = 0;  // SIP_STACK_E_SECURE_MODE
  SIP_STACK_S_KEEP_ALIVE KeepAlive{-1, 0};
  int32_t SecUserId = -1;
  // What SipNetUserTableUpdate copies.
  const void* Contact = nullptr;  // SIP_IE_MSG_URI or none
  uint32_t LinkId = 0;
  std::string Domain;
};

struct SipNetUserEntry {
  SipNetUserTable* Table = nullptr;
  SIP_STACK_S_USER_ID User{-1, -1};
  std::string UserName;
  KER_T_HANDLE Binding = 0;
  std::string Domain;
  int32_t SecureMode = 0;
  SIP_STACK_S_KEEP_ALIVE KeepAlive{-1, 0};
  int32_t SecUserId = -1;
  KER_T_HANDLE Dlg = 0;  // the binding's REGISTER dialog, 0 none
  SIP_STACK_S_SESSION_ID Session{0};
  SipNetIeCopy Contact;
  uint32_t LinkId = 0;
};

struct SipNetUserIdLess {
  bool operator()(const SIP_STACK_S_USER_ID& a, const SIP_STACK_S_USER_ID& b) const {
    return a.Id != b.Id ? a.Id < b.Id : a.Type < b.Type;
  }
};

struct SipNetUserTable {
  std::recursive_mutex Mu;
  std::map<SIP_STACK_S_USER_ID, SipNetUserEntry*, SipNetUserIdLess> ById;
  std::map<KER_T_HANDLE, SipNetUserEntry*> ByBinding;
  std::map<std::string, SipNetUserEntry*> ByName;
  SipNetUserTableIo* Io = nullptr;
  SipNetUserTable() = default;
  SipNetUserTable(const SipNetUserTable&) = delete;
  SipNetUserTable& operator=(const SipNetUserTable&) = delete;
  // What is left goes without the table's actions (its objects are gone by then).
  ~SipNetUserTable() {
    for (auto& [id, e] : ById) delete e;
  }
};

void SipNetUserTableInit(SipNetUserTable* t, SipNetUserTableIo* io);
void SipNetUserTableDestroy(SipNetUserTable* t);
// 1 inserted, 0 not (then the new binding is closed). With a session (a REGISTER) an entry of the
// same user id, then one of the same user name, is replaced: the new entry takes over its contact,
// domain, security user and link, the old binding is closed and its dialog's session ended. Without
// one (a restore) a user already present keeps its binding.
int SipNetUserTableAdd(SipNetUserTable* t, const SipNetUserBinding& b, const SIP_STACK_S_SESSION_ID* session,
                       KER_T_HANDLE dlg);
// The port's link to a binding broke: its entry goes (its dialog's session is ended).
void SipNetUserTableRemoveBinding(SipNetUserTable* t, KER_T_HANDLE binding);
bool SipNetUserTableHas(SipNetUserTable* t, SIP_STACK_S_USER_ID user);
// IE_SIP_STACK_USER_ID's Type becomes AOR; m goes (one reference added) to the user's binding.
// 1 when sent; the caller keeps its own reference either way.
int SipNetUserTableForward(SipNetUserTable* t, KerMess* m);
bool SipNetUserTableContact(SipNetUserTable* t, SIP_STACK_S_USER_ID user, SipNetIeCopy* out);
bool SipNetUserTableLink(SipNetUserTable* t, SIP_STACK_S_USER_ID user, uint32_t* out);
bool SipNetUserTableKeepAlive(SipNetUserTable* t, SIP_STACK_S_USER_ID user, SIP_STACK_S_KEEP_ALIVE* out);
int32_t SipNetUserTableSecUser(SipNetUserTable* t, SIP_STACK_S_USER_ID user);
bool SipNetUserTableByName(SipNetUserTable* t, const std::string& name, SIP_STACK_S_USER_ID* user,
                           int32_t* secureMode);
// The realm of the user's domain among the port's aliases, -1 when the user or the alias is unknown.
int32_t SipNetUserTableRealm(SipNetUserTable* t, const std::string& name, const SipNetPortCaps* caps);
// The binding's link id, contact and domain into its entry.
void SipNetUserTableUpdate(SipNetUserTable* t, const SipNetUserBinding& b);
// The binding's security user id and keep-alive into its entry.
void SipNetUserTableSetParams(SipNetUserTable* t, const SipNetUserBinding& b);
void SipNetUserTableClearLink(SipNetUserTable* t, SIP_STACK_S_USER_ID user);
// Calls f(entry) for every entry under the lock (CTI subscriptions go to every binding).
template <class F>
void SipNetUserTableEach(SipNetUserTable* t, F f) {
  std::lock_guard<std::recursive_mutex> g(t->Mu);
  for (auto& [id, e] : t->ById) f(*e);
}
size_t SipNetUserTableSize(SipNetUserTable* t);
