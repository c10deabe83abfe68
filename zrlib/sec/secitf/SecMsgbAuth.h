// The login of message-bus channels: the server and client operations tables a channel
// (MsgbCoreChan) runs its authentication with.
//
// Server: on a CC it issues a digest challenge through an incoming-credentials object of the channel
// (AC), verifies the CR through a session of that object, asks the channel's owner which permissions
// it requires, resolves the user's permissions with the SECITF DB module, lets the owner decide, and
// answers AR 1 with the granted access rights or AR 0. Failed logins back off per peer address across
// channels (SecAuthBackoff): a challenge to an address that is held waits, also on a new connection.
//
// Client: on an AC it asks the channel's owner for its identity (an outbound account row, or a login
// with a stored password) and answers CR "Auth,/,<credentials>"; it answers "E" when it has no usable
// identity, in particular when the stored password does not decode.
//
// The tables go into a channel's configuration (VmTableAuthServer/VmTableAuthClient) or its init.
// Everything runs on the channel thread. Calls: the credential objects, the stored-secret decoder,
// the back-off table, the channel's authentication entry points, the kernel.
#pragma once

#include <cstdint>

#include "zrlib/bus/msgb/MsgbCoreChan.h"

// States of the two machines (for tests and traces).
enum MsgbAuthSrvState : int32_t {
  MSGB_AUTH_SRV_DELETED = -1,
  MSGB_AUTH_SRV_IDLE = 0,
  MSGB_AUTH_SRV_WAIT_DB = 1,
  MSGB_AUTH_SRV_CREATE_CREDS = 2,
  MSGB_AUTH_SRV_GENERATE_CHALLENGE = 3,
  MSGB_AUTH_SRV_CREDENTIALS_IDLE = 4,
  MSGB_AUTH_SRV_WAIT_RESP = 5,
  MSGB_AUTH_SRV_CHECK_RESP = 6,
  MSGB_AUTH_SRV_GET_REQUIRED_PERMISSIONS = 9,
  MSGB_AUTH_SRV_GET_AVAILABLE_PERMISSIONS = 10,
  MSGB_AUTH_SRV_CHECK_REQUIRED_PERMISSIONS = 11,
  MSGB_AUTH_SRV_READY = 12,
};
enum MsgbAuthClnState : int32_t {
  MSGB_AUTH_CLN_DELETED = -1,
  MSGB_AUTH_CLN_IDLE = 0,
  MSGB_AUTH_CLN_WAIT_IDENTITY = 1,
  MSGB_AUTH_CLN_WAIT_DB = 2,
  MSGB_AUTH_CLN_CREATE_CREDS = 3,
};

// Owner type of the users that may log in to a channel (SEC_USERS.Owner_Type, the object type
// MSGB_CHAN of the channel tables). A channel's configuration names the owner (SecSrvUserOwner: this
// type with the channel's id for its private users, or -1 for all of them); without one, -1.
constexpr int32_t kMsgbAuthUserOwnerType = 0x100000;

const MsgbAuthServerOps* MsgbSecAuthServerOps();
const MsgbAuthClientOps* MsgbSecAuthClientOps();

// The current state of a channel's machines (IDLE before first use).
int32_t MsgbSecAuthServerState(const MsgbCoreChan* chan);
int32_t MsgbSecAuthClientState(const MsgbCoreChan* chan);
