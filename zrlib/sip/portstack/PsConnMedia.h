// The connection's side of its media slots, called by the channel state machine and the SW_CONTROL
// dispatch (PsConnMedia.cpp); stacks use the entry points in PsStack.h.
#pragma once

#include "zrlib/sip/portstack/PsStack.h"

// The own channel was allocated: objects bound to neither peer direction attach to it.
void PsConnMediaOnOwnChannel(PsConn* conn);
// The own channel is being freed: the streams of those objects stop.
void PsConnMediaOnFree(PsConn* conn);
// PEER_CHANNEL_CHANGED_IND: objects bound to a peer direction follow its channel.
void PsConnMediaOnPeerChanged(PsConn* conn, KerMess* m);
// A MUTE_CHAN_CONF of the own channel: objects waiting for it are muted and send what waited.
void PsConnMediaOnMuted(PsConn* conn);
// Teardown: every object is detached and destroyed.
void PsConnMediaDestroyAll(PsConn* conn);
