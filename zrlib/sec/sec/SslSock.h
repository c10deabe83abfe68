// The "SslSock" thread: TLS directly on the socket provider's TCP sockets, as the stream transport
// NET_TLS (used by secure WebSocket connections). It is an instance of the socket provider whose
// socket kind is TCP with a TLS variant of the socket slots: ciphertext moves between the socket
// and OpenSSL through two BIO pairs, plaintext between OpenSSL and the transport's data path.
// A server socket takes its certificate and key from the PEM file named in the open request
// (CDRI3_IE_NET_TLS_CERT_FILE); its accepted connections share them. A client verifies its server
// against the default trust store and checks the connect name (or address). NET_DTLS is registered
// and every open of it fails.
//
// Calls: the socket provider (transports, sockets, waiters, the Linux TCP slots), OpenSSL and the
// stream framework.
#pragma once

#include "zrlib/core/kernel/Ker.h"

// The thread descriptor: name "SslSock", pooled; ready once the resource manager and the DNS
// service are found.
void SslSockThreadDesc(KerThreadDesc* desc);

// How long a closing connection waits for its socket to take the close_notify (250 ms unless set;
// tests on a loaded machine give it longer). Returns the limit in force before.
int SslSockSetCloseFlushMs(int ms);
