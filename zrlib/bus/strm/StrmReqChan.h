// Requests of the channel transports: builders and accessors for the DTMF detector (MEDIA_DTMF),
// the TLS filter (NET_TLS_FLT) with its lower TCP layer, plain TLS (NET_TLS) and the UDP switch
// (NET_UDP_SW); local bind addresses for listeners and connectors; the control requests a client
// sends to an open transport of those kinds (matrix control, TLS-filter identity and permission
// answers, UDP-switch commands) and the handling of the TLS filter's control indications.
//
// Builders follow StrmReq.h: the slot's message is reused or reallocated, emptied and filled with
// CDRI3_IE_TYPE and a CDRI3_IE_CONFIG_ENV holding CDRI3_IE_TRANS_CONFIG and the type's record. The
// "Add" operations append inside the existing config env (it must be the last top-level field, as
// every builder leaves it); "Find"/"Next" return data inside the config env or null.
//
//   KerMess* req = nullptr;
//   StrmReqBuildTlsFlt(&req, nullptr)->PeerVerify = CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT;
//   StrmReqAddTlsFltTcpClient(&req, "10.1.2.3", 6990);
//
// Calls: the kernel, the address helpers of zrlib/net/net and OpenSSL (certificates of indications).
#pragma once

#include <openssl/x509.h>

#include <cstdint>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"

// ---- builders ----
void StrmReqBuildDtmfDetector(KerMess** slot);
CDRI3_S_NET_TLS_FLT_CONFIG* StrmReqBuildTlsFlt(KerMess** slot, void** envOut);
void* StrmReqBuildTls(KerMess** slot);  // the config env
CDRI3_S_NET_UDP_CONFIG* StrmReqBuildUdpSw(KerMess** slot, void** envOut, int32_t port);

// ---- TLS-filter items ----
CDRI3_S_NET_TLS_FLT_CONFIG* StrmReqFindTlsFltConfig(KerMess* const* slot);
// The first server name (previous = null) or the one after previous; null after the last.
const char* StrmReqNextTlsFltServerName(KerMess* const* slot, const char* previous);
const char* StrmReqFindTlsFltSni(KerMess* const* slot);
void StrmReqAddTlsFltIdentifyPolicy(KerMess** slot, int32_t type, int32_t id);
CDRI3_S_NET_TLS_FLT_IDENTIFY_POLICY* StrmReqNextTlsFltIdentifyPolicy(
    KerMess* const* slot, const CDRI3_S_NET_TLS_FLT_IDENTIFY_POLICY* previous);
CDRI_S_TRACE_DESC* StrmReqAddTlsFltLlTraceDesc(KerMess** slot);
CDRI_S_TRACE_DESC* StrmReqFindTlsFltLlTraceDesc(KerMess* const* slot);
int32_t* StrmReqFindTlsFltLlType(KerMess* const* slot);
CDRI3_S_NET_TCP_CONFIG* StrmReqAddTlsFltTcpServer(KerMess** slot, int32_t port, int32_t maxClients);
CDRI3_S_NET_TCP_CONFIG* StrmReqAddTlsFltTcpConnect(KerMess** slot, const NET_S_TCPUDP_ADDR* address);
// An IPv4 or IPv6 literal connects to that address; any other text goes to the TCP provider to be
// resolved (CDRI3_IE_NET_CONNECT_URL_ADDR).
void StrmReqAddTlsFltTcpClient(KerMess** slot, const char* host, int32_t port);
// Whether a host text is taken as an address literal (and which, through out).
int StrmHostTextIsLiteral(const char* host, NET_S_IP_ADDR* out);

// A local address to bind: listeners get one listening configuration per distinct address,
// connectors a CDRI3_IE_NET_BIND_ADDR field per address.
void StrmReqAddBindAddr(KerMess** slot, const NET_S_IP_ADDR* address);

// ---- UDP-switch items ----
CDRI3_S_NET_UDP_SW_STUN_CFG* StrmReqAddUdpSwStunCfg(KerMess** slot);
CDRI3_S_NET_UDP_SW_STUN_SRV_QUERY_PARS* StrmReqAddUdpSwStunServer(KerMess** slot, const char* host,
                                                                  int32_t port);
CDRI_S_TRACE_DESC* StrmReqAddUdpSwLlTraceDesc(KerMess** slot);
CDRI3_S_NET_UDP_SW_PING_CFG* StrmReqAddUdpSwPingCfg(KerMess** slot);

// ---- control requests (CONTROL_REQ to the client's transport; dropped without one) ----
void StrmClientSendAvMatrixCtrl(StrmClient* client, const CDRI3_S_MEDIA_AV_MATRIX_CTRL* control,
                                KER_T_HANDLE a, KER_T_HANDLE b);
void StrmClientSendUdpSwCreateChild(StrmClient* client, const NET_S_TCPUDP_ADDR* peer);
void StrmClientSendUdpSwStunAddr(StrmClient* client);
void StrmClientSendUdpSwPing(StrmClient* client, int asError);

// A client class that talks to a TLS filter: the standard slots, then three of its own.
struct StrmClientTlsFltOps {
  StrmClientOps Client;
  // The peer's certificate (null when it sent none or an unreadable one); nonzero answers with *userId.
  int (*Identify)(StrmClient*, X509* certificate, int32_t* userId);
  // Nonzero answers with *granted (1 on entry).
  int (*Check)(StrmClient*, int32_t userId, int32_t* granted, KerMess* indication);
  int (*Granted)(StrmClient*, int32_t userId);
};
// Fills the standard slots with the client defaults, Control with StrmClientTlsFltControlInd,
// Identify and Check answering (1) and Granted doing nothing.
void StrmClientTlsFltOpsDefaults(StrmClientTlsFltOps* ops);
// The Control slot of such classes: answers IDENTIFY_USER and CHECK_USER_PERMISSIONS; indications
// lacking the command or the user id they need are ignored.
int StrmClientTlsFltControlInd(StrmClient* client, KerMess* indication);
// The same three slots after the standard ones of an endpoint's table.
struct StrmEndpointTlsFltOps {
  StrmEndpointOps Endpoint;
  int (*Identify)(StrmEndpoint*, X509* certificate, int32_t* userId);
  int (*Check)(StrmEndpoint*, int32_t userId, int32_t* granted, KerMess* indication);
  int (*Granted)(StrmEndpoint*, int32_t userId);
};
// The endpoint defaults, Client.Control = StrmEndpointTlsFltControlInd, Identify and Check answering.
void StrmEndpointOpsTlsDefaults(StrmEndpointTlsFltOps* ops);
int StrmEndpointTlsFltControlInd(StrmClient* client, KerMess* indication);
// CHECK_USER_PERMISSIONS answer; when granted, the Granted slot of ops (when given) follows.
void StrmClientSendTlsFltPermissions(StrmClient* client, int32_t userId, int32_t granted,
                                     const StrmClientTlsFltOps* ops);

// ---- certificates and TLS timers ----
// The certificate in the DER bytes of the first field with that id; null when the field is absent,
// the bytes are not one whole certificate, or they run past the field. Free with X509_free.
X509* X509MessFindCert(KerMess* m, int32_t id);
// A message of group NET_OPENSSL with the given id and payload room.
KerMess* NetOpenSslMessAlloc(uint16_t id, uint32_t room);
