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
#include <mutex>
#include <string>
#include <vector>

#include "zrlib/sip/net/SipNetDlg.h"
#include "zrlib/sip/net/SipNetPort.h"
#include "zrlib/sip/net/SipNetTrans.h"

struct SipNetServer;

// What the port runs with.
struct SipNetPortSettings {
  int32_t VirtAddr = 1;
  NET_S_IP_ADDR BindIp{};             // also the local address requests must name (besides the domain)
  uint32_t UdpPort = 0, TcpPort = 0;  // 0: that server is off
  uint32_t UdpCloseDelay = 5000, TcpCloseDelay = 5000;  // ms
  SipNetTransTimes Times{500, 4000, 5000};
  std::string LocalDomain;
  bool RegistrarEnable = false;
  // The outbound login of the port's account sessions, until accounts come from the database
  // (empty: account sessions have no credentials and every challenge goes to their owner).
  std::string AccountLogin, AccountPassword;
};

// A port's network side: its servers, the shared tables, the owner of its sessions.
struct SipNetNetPort {
  SipNetPortSettings Settings;
  KER_T_HANDLE Rm = 0;
  std::atomic<KER_T_HANDLE> Owner{0};  // the session handler (SIP-Ps); 0: sessions get 503
  std::mutex CapsMu;                   // guards Caps
  SipNetPortCaps Caps;
  SipNetDlgTable Dialogs;
  std::atomic<uint32_t> NextDlg{1};
  SipNetServer* Udp = nullptr;
  SipNetServer* Tcp = nullptr;
  std::atomic<int> ServersReady{0};
  std::atomic<int> ServerErrors{0};
  std::atomic<int> Links{0};
  struct Uac {
    NET_S_TCPUDP_ADDR Peer;
    int32_t Method;
  };
  std::mutex UacMu;             // guards PendingUac and PendingDlg
  std::vector<Uac> PendingUac;  // client requests waiting for their link
  struct DlgLink {
    NET_S_TCPUDP_ADDR Peer;
    KER_T_HANDLE Dlg;
  };
  std::vector<DlgLink> PendingDlg;           // dialogs waiting for a link to their peer
  std::mutex DlgObjMu;                       // guards DlgObjs
  std::map<uint32_t, KER_T_HANDLE> DlgObjs;  // confirmed dialog objects by dialog handle
};

// The private message (group PRIVATE) by which a link tells a dialog that it is the dialog's link:
// IE_SIP_STACK_TRANS_LOCAL_ADDR, IE_SIP_STACK_TRANS_PEER_ADDR, IE_SIP_STACK_TRANSPORT, from the link.
inline constexpr uint16_t SIP_NET_PRIVATE_LINK_ATTACHED = 1;

// Asks for a link to peer on behalf of the dialog (UDP: a link made by the UDP server). The dialog
// gets SIP_NET_PRIVATE_LINK_ATTACHED once the link's path is ready; from then on it sends the
// link SEND_REQUEST (trace address Trans = the dialog's transaction number), and the link answers
// with every response as RECV_RESPONSE with that number (a made-up 408 when none comes). 0 when the
// port has no server of that transport.
int SipNetNetPortDlgLinkReq(SipNetNetPort* port, const NET_S_TCPUDP_ADDR* peer, int32_t transport,
                            KER_T_HANDLE dlg);

// Creates the port and starts its servers; call on a kernel thread. The port must outlive its
// links (the kernel's stop ends them).
SipNetNetPort* SipNetNetPortOpen(const SipNetPortSettings* settings, KER_T_HANDLE rm, KER_T_HANDLE owner);
// 1 when every configured server listens.
int SipNetNetPortReady(SipNetNetPort* port);
// Sends one request of the method to a UDP peer from a link of its own (made by the UDP server);
// its final status, or the 408 of its timeout, goes to the owner as RECV_RESPONSE with
// SIP_IE_MSG_STATUS. 1 when asked.
int SipNetNetPortUacStart(SipNetNetPort* port, const NET_S_TCPUDP_ADDR* peer, int32_t method);
// The port's capabilities as the checks read them (a copy taken under its lock).
void SipNetNetPortCaps(SipNetNetPort* port, SipNetPortCaps* out);
