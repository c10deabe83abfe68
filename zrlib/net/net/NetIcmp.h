// ICMP ping of the socket provider. A user of a UDP transport asks with an ICMP_PING control request
// naming the peer (address or host name), the echoes to send at most (Repeat), the time to wait for
// each (Time) and the own address; the transport resolves a name through the DNS service and hands
// the ping to the "Sock" thread as NET ITF_CREATE_ICMP_PING_REQ. The thread keeps one ICMP channel
// per own address: an endpoint on a raw IP transport of its own provider (ICMP or ICMPv6), which
// sends 40-byte echo requests, matches replies by identifier and sequence and destination-unreachable
// reports by their embedded destination, and answers each ping once with a control indication
// {Result OK / REMOTE_HOST_NOT_REACHABLE / LOCAL_HOST_ERROR, echoes sent, round trip of the last
// echo in ms, TTL of an IPv4 reply}. A channel's socket closes after 60 s without pings; the
// channel reopens it for the next ping.
//
// Without the right to raw sockets the raw IP transport uses a ping socket (NetSockLinux.h), so
// the channel sees the same packets either way.
//
// Threads: everything here runs on the "Sock" thread (the transport's messages and the channels'
// endpoints).
//
// Calls: the socket layer, the stream framework (endpoints), the DNS service, kernel timers, the
// checksums of NetChecksum.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/net/net/NetPvdSock.h"

enum : uint32_t { NET_ICMP_ECHO_SIZE = 40, NET_ICMP_IDLE_MS = 60000 };

struct NetIcmpChannel;

struct NetIcmpPing {
  NetIcmpChannel* Channel;
  KerMess* Request;  // the ITF_CREATE_ICMP_PING_REQ, kept for the reply
  int32_t Result;
  NET_S_IP_ADDR Peer;
  uint32_t Id;
  uint16_t Sequence;
  int32_t Remaining;
  int64_t SendTimeMs;
  int32_t ReplyTtl;
  KerMessTimer* Timer;
};

struct NetIcmpChannel {
  struct NetIcmpPings* Owner;
  StrmEndpoint Endpoint;
  StrmEndpointOps Ops;
  NET_S_IP_ADDR Own;
  bool Started, Active;
  std::map<uint32_t, NetIcmpPing*> Pings;
  uint32_t NextId;
  KerMessTimer* Spare;  // the idle timer kept from the last finished ping
};

struct NetIcmpPings {
  std::map<std::string, NetIcmpChannel*> Channels;  // by own address text
  KER_T_HANDLE Rm = 0;
};

// ---- socket transport side ----
// ICMP_PING control request at a UDP socket.
void NetIcmpPingRequest(NetPvdSock* s, KerMess* request);
// The DNS answer of a ping's host look-up.
void NetIcmpDnsResult(NetPvdSock* s, KerMess* m);

// ---- "Sock" thread ----
void NetIcmpPingsFree(NetIcmpPings* pings);
// NET ITF_CREATE_ICMP_PING_REQ.
void NetIcmpPingCreateReq(NetIcmpPings* pings, KerMess* m);
