// SipNetLink: one transport association of a SIP port with one peer (a TCP connection or the
// datagrams of one UDP peer), and the port's transport servers that accept them.
//
// A link is a stream endpoint named "SIP-Net-Lnk", a child of its server ("SIP-Net-UDP" over the
// UDP switch, "SIP-Net-TCP" over a listening TCP transport). It frames and parses what arrives
// (datagram mode for UDP, stream mode for TCP), answers CR LF CR LF keep-alives with CR LF, runs
// the server transactions of the requests it receives, and closes after its close delay without
// traffic or transactions. Everything a link does runs in its own endpoint's turn; the port's
// tables it shares (dialog table, capabilities) have locks of their own.
//
// Server transactions (RFC 3261 17.2): a retransmitted request gets the last response again
// byte for byte; final responses of an INVITE repeat on G until the ACK or H, others are kept
// for J; reliable links skip G, I and J. The checks and first-request answers are those of
// SipNetTransUas.h; a request that passes goes to the port's session owner as SESSION_CREATE_IND
// (an INVITE gets 100 Trying first), and the owner answers with SEND_RESPONSE to the link.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/sip/net/SipNetAcc.h"
#include "zrlib/sip/net/SipNetAttack.h"
#include "zrlib/sip/net/SipNetDlg.h"
#include "zrlib/sip/net/SipNetDlgState.h"
#include "zrlib/sip/net/SipNetKeepAlive.h"
#include "zrlib/sip/net/SipNetPort.h"
#include "zrlib/sip/net/SipNetRegStats.h"
#include "zrlib/sip/net/SipNetTrans.h"
#include "zrlib/sip/net/SipNetUserTable.h"

struct SipNetServer;
struct KerSubscribers;

enum SipNetPublicAddrMode : int32_t {
  SIP_NET_PUBLIC_ADDR_NONE = 0,
  SIP_NET_PUBLIC_ADDR_FIXED = 1,
  SIP_NET_PUBLIC_ADDR_STUN = 2,
  SIP_NET_PUBLIC_ADDR_STUN_V4_ONLY = 3
};

// What the port runs with.
struct SipNetPortSettings {
  int32_t VirtAddr = 1;
  NET_S_IP_ADDR BindIp{};             // also the local address requests must name (besides the domain)
  uint32_t UdpPort = 0, TcpPort = 0;  // 0: that server is off
  uint32_t UdpCloseDelay = 5000, TcpCloseDelay = 5000;  // ms
  // TLS (NET_TLS_FLT over a listening TCP transport): 0 leaves it off. The certificate and trusted
  // CA list are ids of the certificate store ("X509 Mng"; -1 the default certificate, -2 every
  // trusted CA); PeerVerify CDRI3_E_NET_TLS_FLT_PEER_VERIFY (STRICT also refuses a certificate
  // that belongs to no user); protocols below TLS 1.2 are never accepted.
  uint32_t TlsPort = 0;
  uint32_t TlsCloseDelay = 5000;
  int32_t TlsPeerVerify = 0;
  int32_t TlsServerCertId = -1, TlsTrustedCaListId = -2;
  // Public-address modes per transport (SipNetPublicAddrMode); STUN needs the STUN server, and only
  // UDP may use it.
  int32_t UdpPublicAddrMode = 0, TcpPublicAddrMode = 0, TlsPublicAddrMode = 0;
  std::string StunServer;
  KER_T_HANDLE Db = 0;  // receives DB_PORT_NETITF_STATE; 0: nobody
  SipNetTransTimes Times{500, 4000, 5000};
  std::string LocalDomain;
  bool RegistrarEnable = false;
  // The registrar's limits (seconds) and whether registrations over TCP / TLS outlive their
  // connection; SipDb is the SIP Stack DB service that stores them (0: REGISTER gets 500).
  uint32_t RegistrarMaxExpiry = 3600, RegistrarMinExpiry = 30;
  uint32_t RegistrarTcpPersistent = 0, RegistrarTlsPersistent = 0;
  KER_T_HANDLE SipDb = 0;
  // The outbound login of the port's account sessions, until accounts come from the database
  // (empty: account sessions have no credentials and every challenge goes to their owner).
  std::string AccountLogin, AccountPassword;
  // The port's secure mode for outgoing sessions (SIP_STACK_E_SECURE_MODE: NONE, TLS, SIPS); a
  // session takes the stricter of it and its user's, and under SIPS a sip: URI is refused with 404.
  int32_t SecureMode = 0;
  // Digest authentication: requests other than ACK and CANCEL must carry credentials that the
  // security interface (the "SECITF" DB module SecItfDb) verifies against the SIP users' security
  // users (owner type 0x110000), in the port's realm or that of the identity's domain alias.
  bool AuthRequired = false;
  bool DigestMd5 = true, DigestSha256 = false;
  int32_t RealmId = 0;
  KER_T_HANDLE SecItfDb = 0;
  // Attack detection: challenges left unanswered counted per source (SipNetAttack.h).
  SipNetAttackConfig IpFilter;
  // The thread's CTI subscribers, told of every registration's state (null: nobody).
  KerSubscribers* CtiSubscribers = nullptr;
};

// A port's network side: its servers, the shared tables, the owner of its sessions.
//
// The port is a scheduled object ("SIP-Net-Port") that runs its state machine in its own turns:
// a configuration is checked, its servers are allocated (UDP, TCP, TLS) and, once every one of them
// listens, the port is READY (NETITF_PORT_READY to the owner). A changed configuration while READY
// makes it UNREADY, frees the servers and applies the new one; an error (INVALID_CONFIG,
// STUN_ADDR_MISSING, a server that fails) frees everything and leaves the port in ERROR until the
// next configuration. Each state change of the DB view goes to Settings.Db as DB_PORT_NETITF_STATE.
struct SipNetNetPort {
  SipNetPortSettings Settings;  // the current configuration: written only while no server runs
  KER_T_HANDLE Rm = 0;
  std::atomic<KER_T_HANDLE> Owner{0};  // hears the port's state (SIP-Ps); 0: sessions get 503
  // The session handler SIP-Ps announced with PS_PORT_READY (0 after PS_PORT_UNREADY: sessions get
  // 503); until the first announcement the owner takes sessions, so that it can refuse them itself.
  std::atomic<KER_T_HANDLE> SessionHandler{0};
  std::atomic<bool> HandlerAnnounced{false};
  std::mutex CapsMu;  // guards Caps
  SipNetPortCaps Caps;
  SipNetDlgTable Dialogs;
  std::atomic<uint32_t> NextDlg{1};
  SipNetServer* Udp = nullptr;
  SipNetServer* Tcp = nullptr;
  SipNetServer* Tls = nullptr;
  KER_T_HANDLE Handle = 0;                  // the port's scheduled object
  std::atomic<int32_t> State{-1};           // SIP_STACK_NETITF_E_PORT_STATE
  std::mutex PendingMu;                     // guards Pending
  std::vector<SipNetPortSettings> Pending;  // the next configuration (at most one)
  bool Configured = false;                  // on the port's turn only, as are the server states
  bool Removing = false;                    // taken away: freed to WAIT_CFG, not ERROR (port's turn)
  KerMessTimer* DetachGuard = nullptr;      // bounds the wait for the answered calls (port's turn)
  int32_t SrvState[3] = {};                 // SIP_STACK_NETITF_E_SRV_STATE by SIP_STACK_NETITF_E_SRV_ID
  std::atomic<int> ServersReady{0};
  std::atomic<int> ServerErrors{0};
  std::atomic<int> Links{0};
  struct Uac {
    NET_S_TCPUDP_ADDR Peer;
    int32_t Method;
    int32_t Transport = SIP_E_MSG_TRANSPORT_UDP;
  };
  std::mutex UacMu;             // guards PendingUac, PendingDlg and ReadyUdpLinks
  std::vector<Uac> PendingUac;  // client requests waiting for their link
  struct DlgLink {
    NET_S_TCPUDP_ADDR Peer;
    KER_T_HANDLE Dlg;
    int32_t Transport = SIP_E_MSG_TRANSPORT_UDP;
  };
  std::vector<DlgLink> PendingDlg;  // dialogs waiting for a link to their peer
  // UDP links whose data path is up, by peer: a dialog to a peer that has one attaches to it at
  // once (the UDP server makes no second link for a peer).
  std::vector<DlgLink> ReadyUdpLinks;        // Dlg: the link's handle
  std::mutex DlgObjMu;                       // guards DlgObjs, SessionObjs, LinkDialogs and DlgSessionRefs
  std::map<uint32_t, KER_T_HANDLE> DlgObjs;  // confirmed dialog objects by dialog handle
  std::set<KER_T_HANDLE> SessionObjs;        // those of them that carry sessions (not the registrar's)
  std::map<uint32_t, int> LinkDialogs;       // links by handle: how many dialog objects use each
  // The session references of the confirmed dialog objects by dialog handle (REFER with Replaces
  // hands them to the referring dialog's owner).
  std::map<uint32_t, SipNetIeCopy> DlgSessionRefs;
  SipNetUserTable Users;                       // the registrar's bindings (SipNetRegObj.h)
  std::unique_ptr<SipNetUserTableIo> UsersIo;  // made with the first REGISTER
  SipNetRegStats RegStats;                     // reported once the registrar port is ready
  SipNetAccList Accounts;                      // loaded from the SIP Stack DB service when ready
  SipNetKeepAliveUsers KeepAliveUsers;         // the links' keep-alive objects by user
  SipNetPortAttack Attack;                     // fed by the links' unanswered challenges
  // The port's own object, its servers, links and dialog objects each hold the port; the last of
  // them to go frees it.
  std::atomic<int> Holders{1};
};

// The private message (group PRIVATE) by which a link tells a dialog that it is the dialog's link:
// IE_SIP_STACK_TRANS_LOCAL_ADDR, IE_SIP_STACK_TRANS_PEER_ADDR, IE_SIP_STACK_TRANSPORT, from the link.
inline constexpr uint16_t SIP_NET_PRIVATE_LINK_ATTACHED = 1;
// The private message by which a connection the port opened for a dialog says it failed before it
// was ready (refused, no answer, a TLS server that did not verify): the dialog asks again.
inline constexpr uint16_t SIP_NET_PRIVATE_LINK_FAILED = 2;
// The private message by which the port asks a ready UDP link to take a dialog (the sender): the
// link answers SIP_NET_PRIVATE_LINK_ATTACHED, or SIP_NET_PRIVATE_LINK_FAILED while it closes.
inline constexpr uint16_t SIP_NET_PRIVATE_LINK_ATTACH_REQ = 3;
// The private message by which a port being taken away asks each confirmed dialog object to end its
// session (an answered call with our BYE, SipNetDlgEndSession), and the one by which such an object
// tells the port it has gone; the port's detach guard (64 x T1 and a second) is the third.
inline constexpr uint16_t SIP_NET_PRIVATE_DLG_END_REQ = 4;
inline constexpr uint16_t SIP_NET_PRIVATE_DLG_GONE = 5;
inline constexpr uint16_t SIP_NET_PRIVATE_DETACH_GUARD = 6;
// The private message of SipNetNetPortRemove to the port's object.
inline constexpr uint16_t SIP_NET_PRIVATE_PORT_REMOVE = 7;
// The private message of a link's challenge timer: the oldest challenge waiting for its answer is due.
inline constexpr uint16_t SIP_NET_PRIVATE_LINK_SEC_CTX_DUE = 8;

// Asks for a link to peer on behalf of the dialog (UDP: a link made by the UDP server; TCP and TLS:
// a connection of the port's own, the TLS one verifying its server as client transactions do). The dialog
// gets SIP_NET_PRIVATE_LINK_ATTACHED once the link's path is ready; from then on it sends the
// link SEND_REQUEST (trace address Trans = the dialog's transaction number), and the link answers
// with every response as RECV_RESPONSE with that number (a made-up 408 when none comes). 0 when the
// port has no server of that transport (UDP) or the transport is unknown.
int SipNetNetPortDlgLinkReq(SipNetNetPort* port, const NET_S_TCPUDP_ADDR* peer, int32_t transport,
                            KER_T_HANDLE dlg);
// The owner type of a SIP user's security user.
constexpr int32_t kSipNetUserOwnerType = 0x110000;

// A dialog object starts (+1) or stops (-1) using a link; a link in use by a dialog stays open
// when idle, so that the dialog's later requests (our BYE) still have their way to the peer.
void SipNetNetPortLinkUse(SipNetNetPort* port, uint32_t link, int delta);
// Who takes the port's new sessions (see SessionHandler); 0: nobody.
KER_T_HANDLE SipNetNetPortSessionHandler(SipNetNetPort* port);
// NETITF_PORT_GET_READY_STATE of asker: NETITF_PORT_READY or NETITF_PORT_UNREADY from the port,
// answered on the port's turn (any thread may ask).
void SipNetNetPortReadyStateReq(SipNetNetPort* port, KER_T_HANDLE asker);
// Creates the port and starts its servers; call on a kernel thread. The port must outlive its
// links (the kernel's stop ends them).
SipNetNetPort* SipNetNetPortOpen(const SipNetPortSettings* settings, KER_T_HANDLE rm, KER_T_HANDLE owner);
// The port's object ends with its thread; the port itself is freed once its servers, links and
// dialog objects are gone too. A holder of the port (a dialog object) takes and gives back its hold.
void SipNetNetPortHold(SipNetNetPort* port);
void SipNetNetPortRelease(SipNetNetPort* port);
// The port is taken from the SIP stack (its assignment went; any thread): the owner hears it
// UNREADY, new sessions get 503, each answered call ends with our BYE and, once they have all
// ended (or 64 x T1 later), the servers stop and the port waits for a configuration, with which a
// later assignment opens it again.
void SipNetNetPortRemove(SipNetNetPort* port);
// Ports of the process not yet freed.
int SipNetNetPortLive();
// 1 when the port is READY (every configured server listens).
int SipNetNetPortReady(SipNetNetPort* port);
// A new configuration for the port (any thread): applied at once while the port waits or is in
// ERROR, after freeing while READY, else when the running step ends. An unchanged one is dropped.
void SipNetNetPortConfigure(SipNetNetPort* port, const SipNetPortSettings* settings);
// SIP_STACK_NETITF_E_ERROR of a configuration that cannot run (0 when it can): no transport at
// all or TCP / TLS in a STUN mode INVALID_CONFIG, UDP in a STUN mode without server
// STUN_ADDR_MISSING.
int32_t SipNetPortSettingsCheck(const SipNetPortSettings* settings);
// The STUN server of a configuration, "host", "host:port", "[v6]" or "[v6]:port" (port 3478 when
// none is given); false when it does not read as one.
bool SipNetStunServerSplit(const std::string& text, std::string* host, int32_t* port);
// Whether a new configuration differs from the current one in what the port runs with.
bool SipNetPortSettingsChanged(const SipNetPortSettings& current, const SipNetPortSettings& next);
// Sends one request of the method to a peer from a link of its own: on UDP a child the UDP server
// makes, on TCP a connection of its own (no retransmissions: the stream carries the request once).
// Its final status, the 408 of its timeout, or 503 when the connection fails or ends first, goes
// to the owner as RECV_RESPONSE with SIP_IE_MSG_STATUS. 1 when asked.
int SipNetNetPortUacStart(SipNetNetPort* port, const NET_S_TCPUDP_ADDR* peer, int32_t method,
                          int32_t transport = SIP_E_MSG_TRANSPORT_UDP);
// The port's capabilities as the checks read them (a copy taken under its lock).
void SipNetNetPortCaps(SipNetNetPort* port, SipNetPortCaps* out);
