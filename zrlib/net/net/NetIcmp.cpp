// ICMP ping: the request at the UDP socket and the ICMP channels of the "Sock" thread.
#include "zrlib/net/net/NetIcmp.h"
#include "zrlib/net/net/NetBytes.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/net/net/NetChecksum.h"
#include "zrlib/net/net/NetMess.h"
#include "zrlib/net/net/NetPvdCore.h"

namespace {

constexpr uint8_t kEchoRequest4 = 8, kEchoReply4 = 0, kUnreachable4 = 3;
constexpr uint8_t kEchoRequest6 = 128, kEchoReply6 = 129, kUnreachable6 = 1;
// Unreachable codes only the destination host itself sends (protocol or port unreachable): they come
// from another program's traffic to a host that is up, so they end no ping.
constexpr uint8_t kProtocolUnreachable4 = 2, kPortUnreachable4 = 3, kPortUnreachable6 = 4;
constexpr uint8_t kPayloadByte = 0x45;

// Steady clock, so setting the system time does not distort the round-trip times.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Null while the socket has no pool; callers have to check.
NetPvdCore* CoreOf(NetPvdSock* s) {
  auto* pool = static_cast<NetPvdSockPool*>(s->KindContext);
  return pool ? static_cast<NetPvdCore*>(pool->OwnerContext) : nullptr;
}

// Also serves as the key of a channel in NetIcmpPings. An address without a version gives the
// empty text, so pings with no own address share one channel.
std::string AddrText(const NET_S_IP_ADDR& a) {
  char t[NET_ADDR_TEXT_SIZE] = "";
  if (a.Version) NetAddrToText(&a, t, sizeof t);
  return t;
}

// ---- socket transport side ----

// The ping item as bytes: the record and the host text behind it (with its zero).
std::string ItemBytes(void* ie) {
  // The copy can be changed through a cast to the record while the message it came from stays
  // untouched.
  return std::string(static_cast<const char*>(ie), KerIeHeader(ie)->Len);
}

// Hands the ping to the core's thread. The user's handle and the trace id travel along because
// Reply takes both from the request and answers that user directly, without coming back through
// the socket.
void Forward(NetPvdSock* s, std::string item, void* reference) {
  NetPvdCore* core = CoreOf(s);
  if (!core) return;
  StrmPvdTrans* t = &s->Trans->Base.Trans;
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ITF_CREATE_ICMP_PING_REQ, uint32_t(item.size()) + 256);
  int32_t control = CDRI3_E_NET_UDP_CONTROL_ICMP_PING;
  KerMessAddIe(&m, &control, CDRI3_IE_NET_UDP_CONTROL, 4);
  KerMessAddThreadHandleIe(&m, t->UserHandle);
  KER_T_TRACE_ID trace = KER_T_TRACE_ID(StrmObjCtrlTraceId(&s->Trans->Base.Obj));
  KerMessAddIe(&m, &trace, IE_TRACE_ID, sizeof trace);
  if (reference) KerMessAddIe(&m, reference, IE_REFERENCE, uint32_t(KerIeHeader(reference)->Len));
  KerMessAddIe(&m, item.data(), CDRI3_IE_NET_ICMP_PING, uint32_t(item.size()));
  KerMessSendFrom(m, core->Handle, t->Identity.Handle);
}

// ---- channels ----

NetIcmpChannel* ChannelOf(StrmClient* c) {
  return static_cast<NetIcmpChannel*>(c->Obj.Owner);
}

CDRI3_S_NET_ICMP_PING* ItemOf(KerMess* m) {
  return static_cast<CDRI3_S_NET_ICMP_PING*>(StrmMessFindSized(m, CDRI3_IE_NET_ICMP_PING, sizeof(CDRI3_S_NET_ICMP_PING)));
}

// Group PRIVATE with id 0 is what ChannelMessage accepts as a timer message; the ping's id travels
// as the reference.
KerMess* TimerMessage(uint32_t id) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, 0, 32);
  KerMessAddIe(&m, &id, IE_REFERENCE, sizeof id);
  return m;
}

// Arms an existing timer anew, with a period of at least 1 ms. The new message carries the given
// id, so a timer taken over from another ping reports its present owner.
void StartTimer(KerMessTimer* timer, uint32_t id, uint32_t ms) {
  KerMessTimerSpec spec{};
  spec.PeriodMs = ms ? ms : 1;
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = timer->Owner;
  spec.Message = TimerMessage(id);
  KerMessTimerStop(timer);
  KerMessTimerSet(timer, &spec);
  KerMessTimerStart(timer);
}

// Answers the ping request with its item updated, to the user named in it; releases the request.
void Reply(KerMess* request, int32_t result, int32_t remaining, int32_t timeMs, int32_t ttl) {
  // Points into the request, which therefore may be released only at the very end.
  CDRI3_S_NET_ICMP_PING* asked = ItemOf(request);
  std::string item = ItemBytes(asked);
  auto* out = reinterpret_cast<CDRI3_S_NET_ICMP_PING*>(item.data());
  out->Result = result;
  // The number of echoes used up: a Repeat of 4 with 1 remaining gives 3.
  out->Repeat = asked->Repeat - remaining;
  out->Time = timeMs;
  out->Ttl = ttl;
  KerMess* reply = StrmNewControlInd(uint32_t(item.size()) + 128);
  int32_t control = CDRI3_E_NET_UDP_CONTROL_ICMP_PING;
  KerMessAddIe(&reply, &control, CDRI3_IE_NET_UDP_CONTROL, 4);
  if (void* ref = KerMessFindIe(request, IE_REFERENCE)) KerMessAddIeCopy(&reply, ref);
  KerMessAddIe(&reply, item.data(), CDRI3_IE_NET_ICMP_PING, uint32_t(item.size()));
  if (auto* trace = static_cast<KER_T_TRACE_ID*>(StrmMessFindSized(request, IE_TRACE_ID, sizeof(KER_T_TRACE_ID))))
    reply->TraceId = int16_t(*trace);
  auto* user = static_cast<KER_T_HANDLE*>(StrmMessFindSized(request, IE_THREAD_HANDLE, sizeof(KER_T_HANDLE)));
  if (user) {
    KerMessSend(reply, *user);
  } else {
    KerMessRelease(reply);
  }
  KerMessRelease(request);
}

// Answers the ping and deletes it, so p must not be touched afterwards. Result has to be set
// before the call. The entry also leaves the channel's map, which matters to callers that walk it.
void Finish(NetIcmpPing* p) {
  NetIcmpChannel* ch = p->Channel;
  // Time counts from the latest echo, or from the creation of the ping when none was sent.
  Reply(p->Request, p->Result, p->Remaining, int32_t(NowMs() - p->SendTimeMs), p->ReplyTtl);
  ch->Pings.erase(p->Id);
  // The last ping leaves its timer to the channel as the idle timer. If it fires before a new ping
  // takes it over, ChannelMessage closes the socket.
  if (ch->Pings.empty() && !ch->Spare) {
    ch->Spare = p->Timer;
    if (ch->Spare) StartTimer(ch->Spare, p->Id, NET_ICMP_IDLE_MS);
  } else if (p->Timer) {
    KerMessTimerStop(p->Timer);
    KerMessTimerDestroy(p->Timer);
  }
  delete p;
}

// Sends the next echo and arms the timer for its reply. ChannelActive or NetIcmpPingCreateReq
// sends the first one, ChannelMessage the repeats after a timeout.
void Send(NetIcmpPing* p) {
  NetIcmpChannel* ch = p->Channel;
  // Raised before each echo, so a late reply to an earlier one no longer matches.
  p->Sequence++;
  bool v6 = ch->Own.Version == 6;
  NET_S_TCPUDP_ADDR to{};
  to.Ip = p->Peer;
  uint8_t* data = nullptr;
  KerMess* m = StrmDataPathNewData(&ch->Endpoint.Path, &data, NET_ICMP_ECHO_SIZE, KerIePadded(sizeof to));
  if (m) {
    // The checksum field has to be zero while the checksum is computed, so the header is cleared
    // first and the checksum is stored last.
    memset(data, 0, 8);
    data[0] = v6 ? kEchoRequest6 : kEchoRequest4;
    NetPutBe16(data + 4, p->Id & 0xFFFF);
    NetPutBe16(data + 6, p->Sequence);
    memset(data + 8, kPayloadByte, NET_ICMP_ECHO_SIZE - 8);
    NetPutBe16(data + 2, v6 ? NetIcmpv6Checksum(&ch->Own, &p->Peer, data, NET_ICMP_ECHO_SIZE)
                       : NetInetChecksum(0, data, NET_ICMP_ECHO_SIZE));
    KerMessAddIe(&m, &to, NET_IE_TCPUDP_ADDR, sizeof to);
    StrmDataPathRxSend(&ch->Endpoint.Path, m, STRM_TRACE_NONE);
  }
  // Done even when no message could be had: the echo then counts as lost, and the timer still
  // carries the ping to its end.
  p->Remaining--;
  p->SendTimeMs = NowMs();
  auto* item = ItemOf(p->Request);
  if (p->Timer) StartTimer(p->Timer, p->Id, uint32_t(item && item->Time > 0 ? item->Time : 1));
}

// An echo carries only the low 16 bits of a ping's id, so replies are matched on those.
// NetIcmpPingCreateReq keeps them unique within a channel.
NetIcmpPing* PingOfIdentifier(NetIcmpChannel* ch, uint16_t identifier) {
  for (auto& [id, p] : ch->Pings)
    if ((id & 0xFFFF) == identifier) return p;
  return nullptr;
}

void PeerUnreachable(NetIcmpChannel* ch, const NET_S_IP_ADDR& peer) {
  // Collected first, because Finish erases from the map this loop walks.
  std::vector<NetIcmpPing*> hit;
  for (auto& [id, p] : ch->Pings)
    if (NetAddrCompare(&p->Peer, &peer) == 0) hit.push_back(p);
  for (NetIcmpPing* p : hit) {
    p->Result = NET_E_RESULT_REMOTE_HOST_NOT_REACHABLE;
    Finish(p);
  }
}

void ReceiveV6(NetIcmpChannel* ch, const uint8_t* d, uint32_t n, const NET_S_IP_ADDR& from, const NET_S_IP_ADDR& own) {
  // The checksum runs over the stored checksum too, so an intact message gives 0.
  if (n < 8 || NetIcmpv6Checksum(&from, &own, d, n) != 0) return;
  if (d[0] == kEchoReply6) {
    NetIcmpPing* p = PingOfIdentifier(ch, NetBe16(d + 4));
    if (p && NetBe16(d + 6) == p->Sequence) {
      // No IP header is read on this path, so ReplyTtl keeps its initial -1.
      p->Result = NET_E_RESULT_OK;
      Finish(p);
    }
  } else if (d[0] == kUnreachable6 && d[1] != kPortUnreachable6 && n >= 8 + 40 && (d[8] >> 4) == 6) {
    // The error quotes the IPv6 packet that failed, starting at byte 8. Its destination lies 24
    // bytes into that header, at bytes 32 to 47, hence the minimum length of 48. That address
    // names the pinged host; the sender of the error may be a router on the way.
    NET_S_IP_ADDR dest{};
    dest.Version = NET_E_IP_VERSION_VERSION_6;
    memcpy(dest.Spec.Bytes, d + 8 + 24, 16);
    PeerUnreachable(ch, dest);
  }
}

void ReceiveV4(NetIcmpChannel* ch, const uint8_t* d, uint32_t n) {
  NetIpv4Header h;
  int hl = n >= 20 ? NetIpv4HeaderRead(&h, d, n) : -1;
  // A header length is never above n, so the subtraction cannot wrap. With n = 28 and a 20-byte
  // header, exactly the 8 bytes of an ICMP header remain.
  if (hl < 0 || n - uint32_t(hl) < 8) return;
  const uint8_t* icmp = d + hl;
  uint32_t len = n - uint32_t(hl);
  if (NetInetChecksum(0, icmp, len) != 0) return;
  if (icmp[0] == kEchoReply4) {
    NetIcmpPing* p = PingOfIdentifier(ch, NetBe16(icmp + 4));
    if (p && NetBe16(icmp + 6) == p->Sequence) {
      p->ReplyTtl = h.timeToLive;
      p->Result = NET_E_RESULT_OK;
      Finish(p);
    }
  } else if (icmp[0] == kUnreachable4 && icmp[1] != kProtocolUnreachable4 && icmp[1] != kPortUnreachable4 &&
             len >= 8 + 20) {
    // As with IPv6, the quoted header's destination tells which host was not reached. The quote
    // has to hold at least the 20 bytes of a plain header.
    NetIpv4Header inner;
    if (NetIpv4HeaderRead(&inner, icmp + 8, len - 8) < 0) return;
    PeerUnreachable(ch, inner.destination);
  }
}

// Copies the packet into one contiguous buffer for the parsers and reports its whole length as
// consumed, also when the packet is ignored.
uint32_t ChannelReceive(StrmEndpoint* e, KerMess* m) {
  NetIcmpChannel* ch = ChannelOf(&e->Client);
  uint32_t n = StrmDataMessLen(m);
  std::vector<uint8_t> bytes(n);
  StrmDataPeek(m, bytes.data(), n);
  auto* from = static_cast<NET_S_TCPUDP_ADDR*>(StrmMessFindSized(m, NET_IE_TCPUDP_ADDR, sizeof(NET_S_TCPUDP_ADDR)));
  auto* info = static_cast<CDRI3_S_NET_PACKET_INFO*>(
      StrmMessFindSized(m, CDRI3_IE_NET_PACKET_INFO, sizeof(CDRI3_S_NET_PACKET_INFO)));
  if (ch->Own.Version == 6) {
    // The IPv6 checksum covers the address the packet was sent to. The packet info gives it even
    // when the channel's own address is unspecified; without the info the channel's address has to
    // do.
    if (from) ReceiveV6(ch, bytes.data(), n, from->Ip, info ? info->OwnIpAddr : ch->Own);
  } else {
    ReceiveV4(ch, bytes.data(), n);
  }
  return n;
}

// Sends the first echo of the pings that came in before the channel was open.
int ChannelActive(StrmEndpoint* e) {
  NetIcmpChannel* ch = ChannelOf(&e->Client);
  ch->Active = true;
  std::vector<NetIcmpPing*> waiting;
  for (auto& [id, p] : ch->Pings) waiting.push_back(p);
  for (NetIcmpPing* p : waiting) Send(p);
  return 0;
}

// Pings stay in place: the timer of each one ends it if the channel is still not active when it
// fires.
int ChannelNotReady(StrmEndpoint* e) {
  ChannelOf(&e->Client)->Active = false;
  return 0;
}

// Finish erases the entry it is given, so each round starts again at the first one left.
void FinishAll(NetIcmpChannel* ch) {
  while (!ch->Pings.empty()) Finish(ch->Pings.begin()->second);
}

// Ends the open pings with the result they hold. That is LOCAL_HOST_ERROR from their creation,
// since the other results are set only right before Finish.
int ChannelError(StrmClient* c) {
  NetIcmpChannel* ch = ChannelOf(c);
  ch->Active = false;
  FinishAll(ch);
  return 0;
}

// Handles the timer messages. With no ping left the message means idle; otherwise its id names the
// ping whose wait is over.
int ChannelMessage(StrmClient* c, KerMess* m) {
  NetIcmpChannel* ch = ChannelOf(c);
  if (m->Group != KER_MESS_GROUP_PRIVATE || m->Id != 0) return 0;
  if (ch->Pings.empty()) {
    // Idle: the socket closes; the channel stays for its address and opens again for a ping.
    if (ch->Started) StrmClientStop(&ch->Endpoint.Client);
    // Lets the next NetIcmpPingCreateReq start the client again.
    ch->Started = false;
    ch->Active = false;
    return 0;
  }
  auto* id = static_cast<uint32_t*>(StrmMessFindSized(m, IE_REFERENCE, sizeof(uint32_t)));
  auto it = id ? ch->Pings.find(*id) : ch->Pings.end();
  // A message already posted when its timer was stopped can name a ping that is gone; it is
  // dropped.
  if (it == ch->Pings.end()) return 0;
  NetIcmpPing* p = it->second;
  if (!ch->Active) {
    Finish(p);  // the channel never became active in time: LOCAL_HOST_ERROR, nothing sent
    return 0;
  }
  // With a Repeat of 3, the first echo leaves 2 remaining and two timeouts send the others. The
  // third timeout finds 0 and reports the host as not reachable.
  if (p->Remaining > 0) {
    Send(p);
    return 0;
  }
  p->Result = NET_E_RESULT_REMOTE_HOST_NOT_REACHABLE;
  Finish(p);
  return 0;
}

// Asks for a raw IP transport bound to the channel's own address, with the ICMP protocol of that
// address's family. Packet info is switched on because ChannelReceive needs it for the IPv6
// checksum.
int ChannelBuildRequest(StrmClient* c, KerMess** slot) {
  NetIcmpChannel* ch = ChannelOf(c);
  void* env;
  CDRI3_S_NET_IP_CONFIG config{};
  config.Flags = NET_IP_F_PKTINFO;
  config.Protocol = ch->Own.Version == 6 ? int32_t(IPPROTO_ICMPV6) : int32_t(IPPROTO_ICMP);
  config.Ttl = -1;
  config.Dscp = -1;
  config.BindAddr = ch->Own;
  StrmReqInit(slot, CDRI_E_TYPE_NET_IP, KerIePadded(sizeof config));
  StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RXTX;
  KerMessAddChildIe(slot, &env, &config, CDRI3_IE_NET_IP_CONFIG, sizeof config);
  return 0;
}

// Makes the channel of one own address and enters it in pings only when its endpoint came up. Null
// therefore leaves nothing behind, and a later ping tries again.
NetIcmpChannel* ChannelCreate(NetIcmpPings* pings, const NET_S_IP_ADDR& own) {
  auto* ch = new NetIcmpChannel{};
  ch->Owner = pings;
  ch->Own = own;
  uint16_t start = 0;
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&start), sizeof start) != 1) start = 1;
  ch->NextId = start;  // identifiers apart from other pingers of the host
  StrmEndpointOpsDefaults(&ch->Ops);
  ch->Ops.Client.BuildRequest = ChannelBuildRequest;
  ch->Ops.Client.Message = ChannelMessage;
  ch->Ops.Client.Error = ChannelError;
  // A failed channel is worth retrying only while a ping waits for it.
  ch->Ops.Client.MayRetry = [](StrmClient* c) { return ChannelOf(c)->Pings.empty() ? 0 : 1; };
  ch->Ops.Ready = ChannelActive;
  ch->Ops.NotReady = ChannelNotReady;
  ch->Ops.DataReceived = ChannelReceive;
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, ch, &ch->Ops, pings->Rm);
  StrmClientDescSetNameFormat(&d.Client, "Sock.Icmp.%s", AddrText(own).c_str());
  StrmClientDescTraceCtrlSet(&d.Client, KER_TRACE_ID_NET_ICMP_TRANS);
  if (!StrmEndpointInit(&ch->Endpoint, &d)) {
    delete ch;
    return nullptr;
  }
  pings->Channels[AddrText(own)] = ch;
  return ch;
}

}  // namespace

// Fills in the own address and gets the ping to Forward. A peer given as an address goes there at
// once; a host name first takes a trip through the DNS service and continues in NetIcmpDnsResult.
void NetIcmpPingRequest(NetPvdSock* s, KerMess* request) {
  void* ie = StrmMessFindSized(request, CDRI3_IE_NET_ICMP_PING, sizeof(CDRI3_S_NET_ICMP_PING));
  if (!ie) return;
  std::string item = ItemBytes(ie);
  auto* ping = reinterpret_cast<CDRI3_S_NET_ICMP_PING*>(item.data());
  void* reference = KerMessFindIe(request, IE_REFERENCE);
  int32_t queryType = s->QueryType;
  // An own address given in the item fixes the family of the look-up, so that the peer found
  // matches it. Otherwise the socket's local address and query type apply.
  if (ping->OwnIpAddr.Version == 4) {
    queryType = NET_E_DNS_QUERY_TYPE_INET;
  } else if (ping->OwnIpAddr.Version == 6) {
    queryType = NET_E_DNS_QUERY_TYPE_INET6;
  } else {
    ping->OwnIpAddr = s->Local.Ip;
  }
  if (ping->PeerIpAddr.Version == 4 || ping->PeerIpAddr.Version == 6) {
    Forward(s, item, reference);
    return;
  }
  const char* host = item.size() > sizeof *ping ? item.data() + sizeof *ping : "";
  // Host text without a zero inside the item counts as empty, because it is used as a C string
  // below.
  if (!memchr(host, 0, item.size() - sizeof *ping)) host = "";
  auto* pool = static_cast<NetPvdSockPool*>(s->KindContext);
  KER_T_HANDLE dns = pool ? pool->DnsService : 0;
  if (!dns) {
    Forward(s, item, reference);  // no look-up possible: the ping goes on without a peer
    return;
  }
  // The DNS service copies the reference into its answer, so all that is needed to resume travels
  // in it: the socket's BindId, the item and the requester's own reference. Nothing is stored here
  // meanwhile.
  NET_S_PVD_SOCK_REFERENCE ref{NET_E_PVD_SOCK_REFERENCE_TYPE_ICMP_PING, uint32_t(s->BindId)};
  uint32_t refLen = reference ? uint32_t(KerIeHeader(reference)->Len) : 0;
  uint32_t extra = KerIePadded(KerIePadded(sizeof ref) + KerIePadded(uint32_t(item.size())) + KerIePadded(refLen));
  KerMess* m = NetDnsMessResolveReq(queryType, host, extra);
  void* container = KerMessAddIe(&m, nullptr, IE_REFERENCE, 0);
  KerMessAddChildIe(&m, &container, &ref, NET_IE_PVD_SOCK_REFERENCE, sizeof ref);
  KerMessAddChildIe(&m, &container, item.data(), CDRI3_IE_NET_ICMP_PING, uint32_t(item.size()));
  if (reference) KerMessAddChildIe(&m, &container, reference, IE_REFERENCE, refLen);
  m->TraceId = int16_t(KerThreadCurrentTraceId());
  KerMessSendFrom(m, dns, s->Trans->Base.Trans.Identity.Handle);
}

// Resumes a ping from the reference block of the DNS answer. Without an address record the peer
// stays as it was asked, and the ping is forwarded all the same, so that the user still gets an
// answer.
void NetIcmpDnsResult(NetPvdSock* s, KerMess* m) {
  void* block = StrmMessFindSized(m, IE_REFERENCE, 0);
  void* ie = block ? StrmIeFindChildSized(block, CDRI3_IE_NET_ICMP_PING, sizeof(CDRI3_S_NET_ICMP_PING)) : nullptr;
  if (!ie) return;
  std::string item = ItemBytes(ie);
  auto* ping = reinterpret_cast<CDRI3_S_NET_ICMP_PING*>(item.data());
  if (auto* record = static_cast<NET_S_DNS_RECORD*>(StrmMessFindSized(m, NET_IE_DNS_RECORD, sizeof(NET_S_DNS_RECORD))))
    ping->PeerIpAddr = record->IpAddr;
  Forward(s, item, KerIeFindChild(block, IE_REFERENCE));
}

void NetIcmpPingCreateReq(NetIcmpPings* pings, KerMess* m) {
  CDRI3_S_NET_ICMP_PING* item = ItemOf(m);
  if (!item) return;
  std::string key = AddrText(item->OwnIpAddr);
  auto it = pings->Channels.find(key);
  NetIcmpChannel* ch = it != pings->Channels.end() ? it->second : ChannelCreate(pings, item->OwnIpAddr);
  // The request outlives this call as the ping's Request. Reply gives this reference back, also on
  // the path without a channel.
  KerMessAddRef(m);
  if (!ch) {
    // Passing the full Repeat as remaining reports 0 echoes sent.
    Reply(m, NET_E_RESULT_LOCAL_HOST_ERROR, item->Repeat, 0, -1);
    return;
  }
  auto* p = new NetIcmpPing{};
  p->Request = m;
  // Stands until a reply or a timeout says otherwise, so a ping that ends before its channel opens
  // reports a local error.
  p->Result = NET_E_RESULT_LOCAL_HOST_ERROR;
  p->Peer = item->PeerIpAddr;
  p->Remaining = item->Repeat;
  p->ReplyTtl = -1;
  p->SendTimeMs = NowMs();
  p->Channel = ch;
  // The id has to be new both as a map key and in its low 16 bits, or replies could reach another
  // ping.
  p->Id = ch->NextId++;
  while (ch->Pings.count(p->Id) || PingOfIdentifier(ch, uint16_t(p->Id))) p->Id = ch->NextId++;
  ch->Pings[p->Id] = p;
  // Taking over the idle timer also calls off the pending close of the socket.
  if (ch->Spare) {
    p->Timer = ch->Spare;
    ch->Spare = nullptr;
    StartTimer(p->Timer, p->Id, uint32_t(item->Time > 0 ? item->Time : 1));
  } else {
    KerMessTimerSpec spec{};
    spec.PeriodMs = uint32_t(item->Time > 0 ? item->Time : 1);
    spec.Flags = KER_MESS_TIMER_POST;
    spec.Owner = ch->Endpoint.Client.Obj.Handle;
    spec.Message = TimerMessage(p->Id);
    p->Timer = KerMessTimerCreate(&spec);
    if (p->Timer) KerMessTimerStart(p->Timer);  // runs until the first echo too: a channel that never opens
  }
  if (!ch->Started) {
    ch->Started = true;
    StrmClientStart(&ch->Endpoint.Client);
  }
  // On a channel that is not active yet, ChannelActive sends the first echo.
  if (ch->Active) Send(p);
}

// Releases the requests of open pings without answering them. The NetIcmpPings object itself
// stays, with no channels.
void NetIcmpPingsFree(NetIcmpPings* pings) {
  for (auto& [key, ch] : pings->Channels) {
    for (auto& [id, p] : ch->Pings) {
      KerMessRelease(p->Request);
      KerMessTimerDestroy(p->Timer);
      delete p;
    }
    KerMessTimerDestroy(ch->Spare);
    delete ch;
  }
  pings->Channels.clear();
}
