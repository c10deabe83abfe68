// SipNetDlg: the identity of a SIP-Net dialog and the port's dialog table that finds the dialog of
// an incoming request.
//
// Identity: {Call-ID, local tag, remote tag, registration user (the From user of a REGISTER)}; an
// incoming request gives local = To tag, remote = From tag. The table keeps each dialog in its
// handle tree and in at most one of three id trees: full {Call-ID, remote, local, user}, partial
// {Call-ID, remote, user} (the peer does not know our tag yet) and REGISTER {Call-ID, user}. Texts
// compare byte for byte, case-sensitive. Every call takes the table's mutex; the dialog objects
// themselves are reached by handle.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "zrlib/sip/net/SipNetTypes.h"
#include "zrlib/sip/syntax/SipSyntaxTypes.h"

struct SipNetDlgId {
  std::string CallId, LocalTag, RemoteTag, RegUser;
};

// The id an incoming request names (REGISTER: with the From user).
SipNetDlgId SipNetDlgIdFromRequest(KerMess* request);
// From a DLG_ID-style container: FROM_TAG is the remote tag, TO_TAG the local one; 0 unless all
// three fields are there.
int SipNetDlgIdFromContainer(SipNetDlgId* out, void* container);

enum SipNetDlgTree : int32_t {
  SIP_NET_DLG_TREE_NONE = -1,
  SIP_NET_DLG_TREE_FULL,
  SIP_NET_DLG_TREE_PARTIAL,
  SIP_NET_DLG_TREE_REGISTER
};

struct SipNetDlgTable {
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  struct Entry {
    SipNetDlgId Id;
    int32_t Tree = SIP_NET_DLG_TREE_NONE;
    SIP_STACK_S_USER_ID User{-1, -1};  // the dialog's user; Id -1: none known
  };
  std::mutex Mu;  // guards all four trees
  std::map<uint32_t, Entry> ByHandle;
  std::map<Key, uint32_t> Full, Partial, Register;
};

// The dialog handle of a request, or 0: REGISTER in the REGISTER tree, others in the full tree and
// then in the partial one. isAlive (may be null) tells whether a found handle's object still exists;
// a dead one is removed from the table and 0 returned.
uint32_t SipNetDlgFindForRequest(SipNetDlgTable* t, KerMess* request, bool (*isAlive)(uint32_t handle));
uint32_t SipNetDlgFind(SipNetDlgTable* t, const SipNetDlgId& id, bool isRegister);
// A new entry in the handle tree only.
void SipNetDlgTableAdd(SipNetDlgTable* t, uint32_t handle, const SipNetDlgId& id);
// Copy the dialog's present id into its entry and enter it into that tree (leaving another); 0 when
// the handle is unknown or another dialog holds that key.
int SipNetDlgTableEnter(SipNetDlgTable* t, uint32_t handle, const SipNetDlgId& id, int32_t tree);
void SipNetDlgTableLeave(SipNetDlgTable* t, uint32_t handle);
void SipNetDlgTableRemove(SipNetDlgTable* t, uint32_t handle);
// The dialog's user: the owner of the credentials its first request was verified with. Requests of
// the dialog must be verified as that user. Set: 0 when the handle is unknown; get: 0 when the
// handle is unknown or the dialog has no user.
int SipNetDlgTableSetUser(SipNetDlgTable* t, uint32_t handle, const SIP_STACK_S_USER_ID& user);
int SipNetDlgTableUser(SipNetDlgTable* t, uint32_t handle, SIP_STACK_S_USER_ID* out);
// The loop test's look-up: a dialog of the port whose local tag is the From tag of a request that
// came back to us (Call-ID and that tag), in the full or partial tree.
uint32_t SipNetDlgFindByCallIdTag(SipNetDlgTable* t, const std::string& fromTag, const std::string& callId);
