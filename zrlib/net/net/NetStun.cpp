// STUN Binding client and responder of the socket provider's UDP sockets.
#include "zrlib/net/net/NetStun.h"
#include "zrlib/net/net/NetBytes.h"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/core/util/KerText.h"
#include "zrlib/net/net/NetMess.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetStunServer.h"

namespace {

// Sends Binding requests to learn the address others see for a UDP socket, and answers requests
// that arrive on it. A query starts from a control request or from the socket's activation;
// QueryStep sends one request and sets the timer, whose message comes back through
// NetStunTransMessage and steps it again. NetStunReceive only turns an answer into a message, so
// QueryDone runs beside the other query work and either frees the query or lets it wait for its
// keep-alive. The query map has no lock; the threads share the Tx queue under TxLock and the
// atomic QueryCount.
const char kSource[] = "zrlib/net/net/NetStun.cpp";
constexpr uint16_t kAttrMapped = 0x0001, kAttrXorMapped = 0x0020;
constexpr uint16_t kBindingRequest = 0x0001, kBindingSuccess = 0x0101;

// Reads an address attribute value (reserved byte, family, port, address); XOR-ed with the cookie
// and transaction id when xor is set.
int ReadAddrValue(const uint8_t* v, uint32_t n, const uint8_t* header, bool xored, NET_S_TCPUDP_ADDR* out) {
  // The shortest value is IPv4: reserved byte, family, two port bytes and four address bytes, 8 in
  // all.
  if (n < 8 || v[0] != 0) return 0;
  uint8_t mask[16];
  memcpy(mask, header + 4, 16);  // cookie then transaction id
  // A zero mask leaves the bytes as they are, so one path reads both attribute kinds. With the
  // mask, port 3478 (0x0D96) travels as 0x2C84, because the cookie starts with 0x2112.
  if (!xored) memset(mask, 0, sizeof mask);
  NET_S_TCPUDP_ADDR a{};
  a.Port = NetBe16(v + 2) ^ NetBe16(mask);
  if (v[1] == 1 && n == 8) {
    NetAddrSetV4(&a.Ip, NetBe32(v + 4) ^ NetBe32(mask));
  } else if (v[1] == 2 && n == 20) {
    a.Ip.Version = NET_E_IP_VERSION_VERSION_6;
    for (int i = 0; i < 16; i++) a.Ip.Spec.Bytes[i] = v[4 + i] ^ mask[i];
  } else {
    // Family and length have to agree: 1 with 8 bytes, 2 with 20. Any other pair is refused with
    // the output untouched, so a plain address found earlier by NetStunMappedAttrFind survives.
    return 0;
  }
  *out = a;
  return 1;
}

NetStunSock* StunOf(NetPvdSock* s) {
  return s->Stun;
}

// ---- sending ----

void Queue(NetPvdSock* s, const NET_S_TCPUDP_ADDR* to, const uint8_t* bytes, uint32_t n, uint32_t place) {
  // n may be at most NET_STUN_MAX_MESSAGE, the size of Bytes; callers here pass 20 for a request
  // and up to 44 for a response.
  NetStunSock* st = StunOf(s);
  {
    std::lock_guard<std::mutex> g(st->TxLock);
    NetStunDatagram d{};
    d.To = *to;
    d.Length = n;
    memcpy(d.Bytes, bytes, n);
    st->Tx.push_back(d);
  }
  // The datagram is in Tx before the post, so the side woken by it finds something to pop. When
  // the post fails, the error is reported and the datagram stays queued.
  if (int error = s->Ops->Post(s, NET_B_PVD_SOCK_TX_READY))
    ApiNetPvdTransReportError(s->Trans, NET_E_RESULT_LOCAL_HOST_ERROR, error, nullptr, kSource, place);
}

// All requests of a query carry the same TxId, so an answer to an earlier one still matches after
// later ones have gone out.
void SendRequest(NetStunQuery* q, const NetStunServer* server) {
  uint8_t bytes[NET_STUN_HEADER_SIZE];
  NetStunRequestWrite(bytes, q->TxId);
  Queue(q->Sock, &server->Addr, bytes, sizeof bytes, NET_STUN_PLACE_POST_REQUEST);
}

// ---- queries ----

KerMess* TimerMessage(NetStunQuery* q) {
  // The message names the query by transaction id, not by pointer: one that is still under way
  // when the query is freed finds nothing in FindQuery and is dropped.
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET_STUN, NET_STUN_MESS_KEEP_ALIVE_IND, 64);
  KerMessAddIe(&m, q->TxId, IE_REFERENCE, NET_STUN_TXID_SIZE);
  uint32_t bindId = uint32_t(q->Sock->BindId);
  KerMessAddIe(&m, &bindId, CDRI3_IE_NET_BIND_ID, 4);
  return m;
}

// Makes a query with default settings and enters it in the map. Its timer is created but not
// started; the first QueryStep does that. The id has to be settled before TimerMessage runs, since
// it goes into the message.
NetStunQuery* QueryCreate(NetPvdSock* s) {
  NetStunSock* st = StunOf(s);
  auto* q = static_cast<NetStunQuery*>(calloc(1, sizeof(NetStunQuery)));
  q->Sock = s;
  q->Nr = NET_STUN_DEFAULT_NR;
  // -1 means not chosen yet: QueryStep then takes the server's value and, if that is -1 too, 500
  // ms.
  q->Rto = -1;
  q->KeepAlive = -1;
  q->AttemptsLeft = -1;
  // Repeats until the first four id bytes are new in this socket's map; otherwise the new query
  // would replace another one's entry.
  do {
    if (RAND_bytes(q->TxId, sizeof q->TxId) != 1) {
      // Without the generator the id still has to be unique in the socket: a counter then.
      static std::atomic<uint32_t> counter{1};
      uint32_t n = counter.fetch_add(1);
      memcpy(q->TxId, &n, 4);
    }
    memcpy(&q->Key, q->TxId, 4);
  } while (st->Queries.count(q->Key));
  st->Queries[q->Key] = q;
  // Follows the size of the map, for the waiter, which must not read the map itself.
  st->QueryCount.fetch_add(1);
  KerMessTimerSpec spec{};
  spec.PeriodMs = NET_STUN_DEFAULT_RTO_MS;
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = s->Trans->Base.Trans.Identity.Handle;
  spec.Message = TimerMessage(q);
  q->Timer = KerMessTimerCreate(&spec);
  return q;
}

// Ends a query for good, with its pending reply either sent or released. The caller must not use q
// afterwards; the same holds after QueryDone and QueryStep, which may end up here.
void QueryFree(NetStunQuery* q, bool sendReply) {
  NetPvdSock* s = q->Sock;
  if (q->PendingReply) {
    if (sendReply) {
      StrmPvdTransSendToUser(&s->Trans->Base.Trans, q->PendingReply);
    } else {
      KerMessRelease(q->PendingReply);
    }
  }
  NetStunSock* st = StunOf(s);
  st->Queries.erase(q->Key);
  st->QueryCount.fetch_sub(1);
  if (q->Timer) {
    KerMessTimerStop(q->Timer);
    KerMessTimerDestroy(q->Timer);
  }
  free(q);
}

// Restarts the query's one timer with a new period of at least 1 ms; it serves both the repeat
// interval and the keep-alive wait.
void StartTimer(NetStunQuery* q, int32_t ms) {
  if (!q->Timer) return;
  KerMessTimerStop(q->Timer);
  KerMessTimerStartPeriod(q->Timer, uint32_t(ms > 0 ? ms : 1));
}

// The provider's working servers of the socket's IP version, in order.
void TakeProviderServers(NetStunQuery* q) {
  auto* pool = static_cast<NetPvdSockPool*>(q->Sock->KindContext);
  auto* core = pool ? static_cast<NetPvdCore*>(pool->OwnerContext) : nullptr;
  // Without a pool or a server list ServerCount stays 0, and QueryStep asks again at the next
  // tick.
  if (!core || !core->Stun) return;
  q->ServerCount = NetStunServersOfVersion(core->Stun, q->Sock->Local.Ip.Version, q->Servers, NET_STUN_MAX_SERVERS);
  for (int i = 0; i < q->ServerCount; i++)
    if (q->Servers[i].Addr.Port == 0) q->Servers[i].Addr.Port = NET_STUN_DEFAULT_PORT;
}

void QueryDone(NetStunQuery* q, const NET_S_TCPUDP_ADDR* mapped);

// One tick of a run. With Nr 4 and Rto 500, AttemptsLeft goes from -1 to 3, 2, 1 and 0 while
// requests leave at about 0, 500, 1000 and 1500 ms. The step at 2000 ms finds 0 and ends the run
// without an address, so the last request also gets a full Rto for its answer.
void QueryStep(NetStunQuery* q) {
  if (q->AttemptsLeft == 0) {
    QueryDone(q, nullptr);
    return;
  }
  if (q->ServerCount == 0) TakeProviderServers(q);
  if (q->ServerCount > 0) {
    const NetStunServer& server = q->Servers[q->Current % q->ServerCount];
    SendRequest(q, &server);
    if (q->Rto == -1) q->Rto = server.Rto;
  }
  // An attempt is used up even when no server was known, so a run without servers ends as well.
  q->AttemptsLeft = (q->AttemptsLeft == -1 ? q->Nr : q->AttemptsLeft) - 1;
  if (q->Rto == -1) q->Rto = NET_STUN_DEFAULT_RTO_MS;
  StartTimer(q, q->Rto);
}

// The socket's activation waited for this query: the mapped address goes to the transport's user
// as the UDP properties, or the step fails LOCAL_ADDR_NOT_MAPPED.
void InquiryDone(NetPvdSock* s, const NET_S_TCPUDP_ADDR* mapped) {
  // fetch_and returns the flags as they were, so only the caller that really cleared the bit goes
  // on and the step is not finished twice.
  if (!(s->State.fetch_and(~NET_PVD_SOCK_S_STUN_INQUIRY) & NET_PVD_SOCK_S_STUN_INQUIRY)) return;
  if (!mapped) {
    ApiNetPvdSockFail(s, NET_E_RESULT_LOCAL_ADDR_NOT_MAPPED, 0, nullptr, kSource, NET_STUN_PLACE_NOT_MAPPED);
    return;
  }
  StrmPvdTrans* pt = &s->Trans->Base.Trans;
  void* props;
  KerMess* m = StrmPvdTransGetReplyProps(pt, &props);
  CDRI3_S_NET_UDP_PROPS p{s->Local, *mapped};
  KerMessAddChildIe(&m, &props, &p, CDRI3_IE_NET_UDP_PROPS, sizeof p);
  StrmPvdTransAddReplyItems(pt, m);
  NetPvdSockStepDone(s);
}

// Ends one run; mapped is null when no answer came. A reply or an inquiry is served once, so the
// results of later keep-alive runs are not reported to anyone.
void QueryDone(NetStunQuery* q, const NET_S_TCPUDP_ADDR* mapped) {
  if (KerMess* reply = q->PendingReply) {
    // Cleared before the send, so that QueryFree below does not send the same message again.
    q->PendingReply = nullptr;
    if (mapped) {
      if (auto* item = static_cast<CDRI3_S_NET_STUN_BIND*>(KerMessFindIe(reply, CDRI3_IE_NET_STUN_BIND))) {
        // The number of requests sent so far: with Nr 4 and an answer after the second,
        // AttemptsLeft is 2 and the item says 2. Without an answer the item goes back as it came.
        item->Nr = q->Nr - q->AttemptsLeft;
        item->MappedAddr = *mapped;
      }
    }
    StrmPvdTransSendToUser(&q->Sock->Trans->Base.Trans, reply);
  } else if (q->Inquiry) {
    q->Inquiry = false;
    InquiryDone(q->Sock, mapped);
  }
  if (q->KeepAlive < 0) {
    QueryFree(q, false);
    return;
  }
  // Marks the query idle: late answers are ignored, and the next timer message starts a new run
  // with the full Nr.
  q->AttemptsLeft = -1;
  StartTimer(q, q->KeepAlive);
}

// The four-byte key only narrows the search; the whole id is compared after it. The key is loaded
// by memcpy as in QueryCreate, so both sides see the same byte order.
NetStunQuery* FindQuery(NetPvdSock* s, const uint8_t* txid) {
  NetStunSock* st = StunOf(s);
  if (!st) return nullptr;
  uint32_t key;
  memcpy(&key, txid, 4);
  auto it = st->Queries.find(key);
  if (it == st->Queries.end() || memcmp(it->second->TxId, txid, NET_STUN_TXID_SIZE) != 0) return nullptr;
  return it->second;
}

// Accepts each server of the query, not just the one asked last, since a slow answer can arrive
// after Current has moved on.
bool FromServer(const NetStunQuery* q, const NET_S_TCPUDP_ADDR* sender) {
  for (int i = 0; i < q->ServerCount; i++)
    if (q->Servers[i].Addr.Port == sender->Port && NetAddrCompare(&q->Servers[i].Addr.Ip, &sender->Ip) == 0)
      return true;
  return false;
}

// A default socket makes the bind id unnecessary; otherwise the id is an index, checked against
// SocketCount. The result may be null.
NetPvdSock* SocketOf(NetPvdTrans* t, KerMess* m) {
  if (t->DefaultSocket) return t->DefaultSocket;
  auto* id = static_cast<uint32_t*>(StrmMessFindSized(m, CDRI3_IE_NET_BIND_ID, 4));
  if (!id || *id >= t->SocketCount) return nullptr;
  return t->Sockets[*id];
}

// Sends the host look-up of a STUN_BIND request; 1 when it went out.
int StartLookup(NetStunQuery* q, const char* host) {
  NetPvdSock* s = q->Sock;
  auto* pool = static_cast<NetPvdSockPool*>(s->KindContext);
  KER_T_HANDLE dns = pool ? pool->DnsService : 0;
  if (!dns) return 0;
  NET_S_PVD_SOCK_REFERENCE ref{NET_E_PVD_SOCK_REFERENCE_TYPE_STUN_BIND, uint32_t(s->BindId)};
  uint32_t extra = KerIePadded(KerIePadded(sizeof ref) + KerIePadded(NET_STUN_TXID_SIZE));
  KerMess* m = NetDnsMessResolveReq(s->QueryType, host, extra);
  // One container holds both the socket and the query; NetStunDnsResult looks inside such a
  // container for the transaction id.
  void* container = KerMessAddIe(&m, nullptr, IE_REFERENCE, 0);
  KerMessAddChildIe(&m, &container, &ref, NET_IE_PVD_SOCK_REFERENCE, sizeof ref);
  KerMessAddChildIe(&m, &container, q->TxId, IE_REFERENCE, NET_STUN_TXID_SIZE);
  m->TraceId = StrmObjCtrlTraceId(&s->Trans->Base.Obj);
  return KerMessSendFrom(m, dns, s->Trans->Base.Trans.Identity.Handle) ? 1 : 0;
}

// Whether the attributes fill the message exactly: each header and padded value inside it.
bool AttrsFit(const uint8_t* d, uint32_t n) {
  // A 5-byte value moves the position by 4 + 8 = 12. A value running past the end carries it
  // beyond n, so the final comparison fails.
  uint32_t at = NET_STUN_HEADER_SIZE;
  while (at + 4 <= n) at += 4 + ((uint32_t(NetBe16(d + at + 2)) + 3) & ~3u);
  return at == n;
}

}  // namespace

// Tells STUN from user data on the same socket. The size test comes first because the header reads
// need 20 bytes. A message with one IPv4 address attribute has 12 in its length field and is 32
// bytes long.
int NetStunIsMessage(const uint8_t* d, uint32_t n) {
  if (n < NET_STUN_HEADER_SIZE || (d[0] & 0xC0) != 0) return 0;
  uint32_t length = NetBe16(d + 2);
  return NetBe32(d + 4) == NET_STUN_MAGIC_COOKIE && length % 4 == 0 && NET_STUN_HEADER_SIZE + length == n;
}

void NetStunRequestWrite(uint8_t out[NET_STUN_HEADER_SIZE], const uint8_t txid[NET_STUN_TXID_SIZE]) {
  NetPutBe16(out, kBindingRequest);
  NetPutBe16(out + 2, 0);
  NetPutBe32(out + 4, NET_STUN_MAGIC_COOKIE);
  memcpy(out + 8, txid, NET_STUN_TXID_SIZE);
}

uint32_t NetStunMappedAttrWrite(uint8_t* out, const NET_S_TCPUDP_ADDR* a) {
  uint32_t value = a->Ip.Version == 4 ? 8 : a->Ip.Version == 6 ? 20 : 0;
  if (!value) return 0;
  NetPutBe16(out, kAttrMapped);
  // The length field leaves out the attribute's own 4-byte header, while the return value includes
  // it.
  NetPutBe16(out + 2, value);
  out[4] = 0;
  out[5] = a->Ip.Version == 4 ? 1 : 2;
  NetPutBe16(out + 6, a->Port);
  if (a->Ip.Version == 4) {
    NetPutBe32(out + 8, NetAddrV4(&a->Ip));
  } else {
    memcpy(out + 8, a->Ip.Spec.Bytes, 16);
  }
  return 4 + value;
}

uint32_t NetStunResponseWrite(uint8_t out[NET_STUN_MAX_MESSAGE], const uint8_t* request,
                              const NET_S_TCPUDP_ADDR* requester) {
  // The attribute is written first, behind the space for the header, because its size goes into
  // the length field and an address of no version ends the work here.
  uint32_t n = NetStunMappedAttrWrite(out + NET_STUN_HEADER_SIZE, requester);
  if (!n) return 0;
  NetPutBe16(out, kBindingSuccess);
  NetPutBe16(out + 2, n);
  memcpy(out + 4, request + 4, 16);
  return NET_STUN_HEADER_SIZE + n;
}

// A plain address is remembered while the search goes on; an XOR-ed one found later overwrites it.
// An attribute running past the end rejects the whole message, so the output counts only when 1 is
// returned.
int NetStunMappedAttrFind(const uint8_t* message, uint32_t length, NET_S_TCPUDP_ADDR* out) {
  if (length < NET_STUN_HEADER_SIZE) return 0;
  int found = 0;
  uint32_t at = NET_STUN_HEADER_SIZE;
  // Attribute values are padded to four bytes.
  while (at + 4 <= length) {
    uint16_t type = NetBe16(message + at);
    uint32_t n = NetBe16(message + at + 2);
    const uint8_t* v = message + at + 4;
    if (at + 4 + n > length) return 0;
    if (type == kAttrXorMapped && ReadAddrValue(v, n, message, true, out)) return 1;
    if (type == kAttrMapped && !found) found = ReadAddrValue(v, n, message, false, out);
    at += 4 + ((n + 3) & ~3u);
  }
  return found;
}

void NetStunSockInit(NetPvdSock* s) {
  if (!s->Stun) s->Stun = new NetStunSock();
}

// QueryFree erases its own map entry, so the loop takes begin() afresh each time. The queries go
// before st, which QueryFree still uses.
void NetStunSockFree(NetPvdSock* s) {
  NetStunSock* st = StunOf(s);
  if (!st) return;
  while (!st->Queries.empty()) QueryFree(st->Queries.begin()->second, false);
  delete st;
  s->Stun = nullptr;
}

// Keeps st, so the socket can take new queries later. Queries whose reply has already gone out are
// freed without a message.
void NetStunDropQueries(NetPvdSock* s) {
  NetStunSock* st = StunOf(s);
  if (!st) return;
  while (!st->Queries.empty()) QueryFree(st->Queries.begin()->second, true);
}

int NetStunReceive(NetPvdSock* s, const NET_S_TCPUDP_ADDR* sender, const uint8_t* d, uint32_t n) {
  NetStunSock* st = StunOf(s);
  if (!st || !NetStunIsMessage(d, n)) return 0;
  uint16_t type = NetBe16(d);
  // The mask 0x0110 picks the class bits of the type: 0 is a request, 0x0100 a success response.
  // With STUN processing off, a request is left to the user.
  if ((type & 0x0110) == 0) {
    if (!(s->State & NET_PVD_SOCK_S_STUN)) return 0;
    if (!AttrsFit(d, n)) return 1;  // a malformed request is dropped unanswered
    uint8_t out[NET_STUN_MAX_MESSAGE];
    if (uint32_t length = NetStunResponseWrite(out, d, sender))
      Queue(s, sender, out, length, NET_STUN_PLACE_POST_RESPONSE);
    return 1;
  }
  if ((type & 0x0110) != 0x0100 || st->QueryCount.load() == 0) return 0;
  NET_S_TCPUDP_ADDR mapped{};
  // A response without a readable address is used up here, and the query's timer simply goes on.
  if (!NetStunMappedAttrFind(d, n, &mapped)) return 1;
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET_STUN, NET_STUN_MESS_RESPONSE_IND, 128);
  uint32_t bindId = uint32_t(s->BindId);
  KerMessAddIe(&m, &bindId, CDRI3_IE_NET_BIND_ID, 4);
  KerMessAddIe(&m, d + 8, IE_REFERENCE, NET_STUN_TXID_SIZE);
  KerMessAddIe(&m, &mapped, NET_IE_TCPUDP_ADDR, sizeof mapped);
  KerMessAddIe(&m, sender, CDRI3_IE_NET_PEER_ADDR, sizeof *sender);
  KerMessSend(m, s->Trans->Base.Trans.Identity.Handle);
  return 1;
}

// Copies the oldest datagram out under the lock, so the caller can send it without holding TxLock.
int NetStunTxPop(NetPvdSock* s, NetStunDatagram* out) {
  NetStunSock* st = StunOf(s);
  if (!st) return 0;
  std::lock_guard<std::mutex> g(st->TxLock);
  if (st->Tx.empty()) return 0;
  *out = st->Tx.front();
  st->Tx.pop_front();
  return 1;
}

// Turns a STUN_BIND item into a query. An address in the item wins over a host name; with neither,
// QueryStep takes the provider's servers. The reply is built at once from the request's reference
// and item and waits in PendingReply until the run ends.
void NetStunBindRequest(NetPvdSock* s, KerMess* request) {
  if (!StunOf(s)) return;
  void* ie = StrmMessFindSized(request, CDRI3_IE_NET_STUN_BIND, sizeof(CDRI3_S_NET_STUN_BIND));
  if (!ie) return;
  auto* item = static_cast<CDRI3_S_NET_STUN_BIND*>(ie);
  uint32_t itemLen = uint32_t(KerIeHeader(ie)->Len);
  const char* host = nullptr;
  if (itemLen > sizeof *item) {
    auto* text = static_cast<const char*>(ie) + sizeof *item;
    // The name counts only if a zero byte lies within the item, so using it as a string does not
    // read past the end.
    if (memchr(text, 0, itemLen - sizeof *item) && text[0]) host = text;
  }
  NetStunQuery* q = QueryCreate(s);
  if (item->Nr != -1) q->Nr = item->Nr;
  if (item->Rto != -1) q->Rto = item->Rto;
  // Keep-alive 0 repeats nothing: a repetition after 0 ms would ask the server without pause.
  if (item->KeepAlive > 0) q->KeepAlive = item->KeepAlive * 1000;
  KerMess* reply = StrmNewControlInd(itemLen + 128);
  int32_t control = CDRI3_E_NET_UDP_CONTROL_STUN_BIND;
  KerMessAddIe(&reply, &control, CDRI3_IE_NET_UDP_CONTROL, 4);
  if (void* ref = KerMessFindIe(request, IE_REFERENCE)) KerMessAddIeCopy(&reply, ref);
  KerMessAddIeCopy(&reply, ie);
  q->PendingReply = reply;
  if (item->HostAddr.Ip.Version == 4 || item->HostAddr.Ip.Version == 6) {
    q->Servers[0].Addr = item->HostAddr;
    if (q->Servers[0].Addr.Port == 0) q->Servers[0].Addr.Port = NET_STUN_DEFAULT_PORT;
    q->Servers[0].Rto = q->Rto;
    q->ServerCount = 1;
  } else if (host) {
    q->ServerPort = int32_t(item->HostAddr.Port);
    if (StartLookup(q, host)) {
      // The timer has not been started, so the query rests until NetStunDnsResult steps it.
      q->WaitingDns = true;
      return;
    }
    QueryFree(q, true);  // no DNS service: the requester gets its item back unchanged
    return;
  }
  QueryStep(q);
}

void NetStunDnsResult(NetPvdSock* s, KerMess* m) {
  void* block = StrmMessFindSized(m, IE_REFERENCE, 0);
  auto* txid = static_cast<uint8_t*>(block ? StrmIeFindChildSized(block, IE_REFERENCE, NET_STUN_TXID_SIZE) : nullptr);
  NetStunQuery* q = txid ? FindQuery(s, txid) : nullptr;
  if (!q || !q->WaitingDns) return;
  // Cleared at once, so a second answer to the same look-up is ignored.
  q->WaitingDns = false;
  for (void* ie = KerMessFindIe(m, NET_IE_DNS_RECORD); ie && q->ServerCount < int32_t(NET_STUN_MAX_SERVERS);
       ie = KerMessFindNextIe(m, ie, NET_IE_DNS_RECORD)) {
    if (uint32_t(KerIeHeader(ie)->Len) < sizeof(NET_S_DNS_RECORD)) continue;
    NetStunServer& server = q->Servers[q->ServerCount++];
    server.Addr.Ip = static_cast<NET_S_DNS_RECORD*>(ie)->IpAddr;
    server.Addr.Port = q->ServerPort ? uint32_t(q->ServerPort) : NET_STUN_DEFAULT_PORT;
    server.Rto = q->Rto;
  }
  if (q->ServerCount == 0) {
    QueryFree(q, true);
    return;
  }
  QueryStep(q);
}

int NetStunInquiryStart(NetPvdSock* s, int32_t nr, int32_t keepAlive) {
  // Set before the message goes out, so the bit is there when InquiryDone tests it.
  s->State |= NET_PVD_SOCK_S_STUN_INQUIRY;
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET_STUN, NET_STUN_MESS_INQUIRY_START_IND, 64);
  uint32_t bindId = uint32_t(s->BindId);
  KerMessAddIe(&m, &bindId, CDRI3_IE_NET_BIND_ID, 4);
  int32_t values[2] = {nr, keepAlive};
  KerMessAddIe(&m, values, IE_REFERENCE, sizeof values);
  return KerMessSend(m, s->Trans->Base.Trans.Identity.Handle) ? 0 : -1;
}

int NetStunTakeWaiting(NetPvdSock* s, int fd) {
  NetStunSock* st = StunOf(s);
  if (!st || st->QueryCount.load() == 0) return -1;
  uint8_t d[NET_STUN_MAX_MESSAGE + 4];
  sockaddr_storage from{};
  socklen_t n = sizeof from;
  // MSG_PEEK leaves the datagram in the kernel's buffer, so one that is not STUN is still there
  // for the user's read.
  ssize_t r = recvfrom(fd, d, sizeof d, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &n);
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  if (!NetStunIsMessage(d, uint32_t(r))) return -1;  // a longer datagram is no answer of ours either
  // Takes the datagram just peeked at, which relies on nobody else reading this socket between the
  // two calls.
  r = recvfrom(fd, d, sizeof d, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &n);
  if (r <= 0) return -1;
  NET_S_TCPUDP_ADDR sender{};
  NetTcpUdpAddrFromSockAddr(&sender, reinterpret_cast<sockaddr*>(&from), n);
  NetStunReceive(s, &sender, d, uint32_t(r));
  return 1;
}

void NetStunTransMessage(NetPvdTrans* t, KerMess* m) {
  NetPvdSock* s = SocketOf(t, m);
  if (m->Id == NET_STUN_MESS_INQUIRY_START_IND) {
    auto* values = static_cast<int32_t*>(StrmMessFindSized(m, IE_REFERENCE, 2 * sizeof(int32_t)));
    if (!s || !values || !StunOf(s)) return;
    NetStunQuery* q = QueryCreate(s);
    q->Inquiry = true;
    if (values[0] != -1) q->Nr = values[0];
    if (values[1] > 0) q->KeepAlive = values[1] * 1000;
    QueryStep(q);
    return;
  }
  auto* txid = static_cast<uint8_t*>(StrmMessFindSized(m, IE_REFERENCE, NET_STUN_TXID_SIZE));
  NetStunQuery* q = s && txid ? FindQuery(s, txid) : nullptr;
  if (!q || q->WaitingDns) return;
  if (m->Id == NET_STUN_MESS_KEEP_ALIVE_IND) {
    // A tick within a run means the last request went unanswered, so the next server is tried:
    // with two servers and Nr 4 the order is 0, 1, 0, 1. An idle query starts its new run without
    // moving on.
    if (q->AttemptsLeft != -1 && q->ServerCount > 0) q->Current = (q->Current + 1) % q->ServerCount;
    QueryStep(q);
  } else if (m->Id == NET_STUN_MESS_RESPONSE_IND) {
    auto* mapped = static_cast<NET_S_TCPUDP_ADDR*>(StrmMessFindSized(m, NET_IE_TCPUDP_ADDR, sizeof(NET_S_TCPUDP_ADDR)));
    auto* sender = static_cast<NET_S_TCPUDP_ADDR*>(StrmMessFindSized(m, CDRI3_IE_NET_PEER_ADDR, sizeof(NET_S_TCPUDP_ADDR)));
    // Only a running query takes an answer, and only from a server it asks.
    if (!mapped || !sender || q->AttemptsLeft == -1 || !FromServer(q, sender)) return;
    QueryDone(q, mapped);
  }
}
