// The registrar of a SIP port on the SIP-Net thread: REGISTER sessions become "SIP-Net-RgS"
// scheduled objects (SipNetReg.h holds their logic), each the owner of one REGISTER dialog (the
// requests of one Call-ID and From user), found again by the link through the port's dialog objects.
//
// A first REGISTER reaches the port's object as SESSION_CREATE_IND holding the whole request, the
// link's id and the verified user; the binding asks the SIP Stack DB service who the user is
// (DB_NETITF_GET_USER_REQ, the verified user's id first, else the From user), then is created and
// entered in the port's user table, or the REGISTER gets 404 (no AOR user, nothing to bind).
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"

struct SipNetNetPort;
struct SipNetUserTable;
struct SipNetAccList;

// On the port's turn: the registrar's messages of the port (true when m was one): a first REGISTER
// (SESSION_CREATE_IND from the link), the stored registrations (DB_REGISTRAR_RECORDS), a probe's
// restore (NETITF_REG_SRV_CREATE_REQ), user changes for a binding (DB_USER_AOR_CHANGED,
// DB_NETITF_GET_USER_CONF), CTI subscriptions (a copy to every binding) and account changes
// (DB_ACCOUNT_CHANGED: to the account's "SIP-Net-Acc" object, made when there is none).
bool SipNetPortRegistrarMessage(SipNetNetPort* port, KerMess* m);
// A first REGISTER of a dialog (SESSION_CREATE_IND from the link).
void SipNetPortRegisterSession(SipNetNetPort* port, KerMess* ind);
// The port is ready: it asks the SIP Stack DB service for its stored registrations (a registrar)
// and its accounts (DB_ACCOUNT_GET_ALL; each comes back as DB_ACCOUNT_CHANGED).
void SipNetPortServicesReady(SipNetNetPort* port);
// The port stops: its accounts unregister and end (ACCOUNT_FLUSH_REQ), or, forced (the port's
// error), end at once. 1 while some remain: the last one's end reaches the port as
// ACCOUNT_FLUSH_REQ, and its accounts are loaded again when it is next ready.
int SipNetPortAccountsFlush(SipNetNetPort* port, bool force);
// DB_REGISTRAR_RECORDS: each stored contact is probed with OPTIONS ("SIP-Net-RgO"); one that
// answers 200 gets its binding back (NETITF_REG_SRV_CREATE_REQ to the port), any other answer
// deletes the stored registration.
void SipNetPortRegistrarRecords(SipNetNetPort* port, KerMess* records);
// NETITF_REG_SRV_CREATE_REQ from a probe: the binding of a stored registration.
void SipNetPortRegistrarRestore(SipNetNetPort* port, KerMess* m);
// A session request's target (in place): without request URI (other methods than REGISTER) the
// registered contact of its user; a request URI without base (address and host) the account's
// proxy. NOT_FOUND (404) when there is none, else OK.
int32_t SipNetPortSessionTarget(SipNetUserTable* users, SipNetAccList* accounts, KerMess** req);
// A link of the port is gone: the bindings whose registration it carried decide what is left.
void SipNetPortLinkGone(SipNetNetPort* port, uint32_t link);
// The port goes: its bindings are closed and its user table emptied.
void SipNetPortRegistrarStop(SipNetNetPort* port);
