// The socket provider's list of working STUN servers.
#include "zrlib/net/net/NetStunServer.h"

#include <algorithm>
#include <cstring>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/net/net/NetMess.h"

namespace {

// Keeps configured STUN servers and the addresses their names resolve to, and finds out which of
// them answer. Both kinds live in Tree, the addresses as children of their configured entry. An
// update or the keep-alive timer leads to Resolve, DnsResult stores the addresses, Test sends each
// a STUN_BIND through the list's own endpoint, and TestResult puts it into Active or takes it out.
// Entries without a timer skip the test and become active directly. The list's Lock guards all of
// this; the helpers that take an entry expect it to be held.
constexpr int32_t kRetryDelayMs = 10000;
constexpr uint32_t kHostMax = 255;

NetStunServers* ListOf(StrmClient* c) {
  return static_cast<NetStunServers*>(c->Obj.Owner);
}

// Configured entries have a host and no address text, children an empty host and an address, so
// the two kinds do not collide in one map.
std::tuple<std::string, uint32_t, std::string> TreeKey(const std::string& host, const NET_S_TCPUDP_ADDR& key) {
  char address[NET_ADDR_TEXT_SIZE] = "";
  if (key.Ip.Version) NetAddrToText(&key.Ip, address, sizeof address);
  return {host, key.Port, address};
}

uint32_t PortOrDefault(uint32_t port) {
  return port ? port : NET_STUN_DEFAULT_PORT;
}

NetStunServerEntry* Find(NetStunServers* l, const std::string& host, const NET_S_TCPUDP_ADDR& key) {
  auto it = l->Tree.find(TreeKey(host, key));
  return it == l->Tree.end() ? nullptr : it->second;
}

// The key must not be in the tree yet, as its old entry would be overwritten; callers use Find
// first. The parent's Children list is left to DnsResult.
NetStunServerEntry* Create(NetStunServers* l, const std::string& host, const NET_S_TCPUDP_ADDR& key,
                           NetStunServerEntry* parent) {
  auto* e = new NetStunServerEntry{parent, {}, key, host, 0, -1, -1, 0, false, nullptr};
  l->Tree[TreeKey(host, key)] = e;
  return e;
}

// Puts the entry into the active list or takes it out; a priority already in the list keeps the
// entry out.
void Activate(NetStunServers* l, NetStunServerEntry* e, bool on) {
  // Taking the entry out first lets a second call move it to a changed priority. The list is kept
  // in rising order: 1001 goes between 1000 and 1002.
  auto it = std::find(l->Active.begin(), l->Active.end(), e);
  if (it != l->Active.end()) l->Active.erase(it);
  e->Active = false;
  if (!on) return;
  auto at = std::find_if(l->Active.begin(), l->Active.end(),
                         [&](NetStunServerEntry* x) { return x->Priority >= e->Priority; });
  if (at != l->Active.end() && (*at)->Priority == e->Priority) return;
  l->Active.insert(at, e);
  e->Active = true;
}

// Unlinks and frees an entry (a configured one with its children).
void Release(NetStunServers* l, NetStunServerEntry* e) {
  Activate(l, e, false);
  for (NetStunServerEntry* child : e->Children) {
    // Cut before the recursive call, which would otherwise erase the child from the very list this
    // loop walks.
    child->Parent = nullptr;
    Release(l, child);
  }
  e->Children.clear();
  if (e->Parent) {
    auto& siblings = e->Parent->Children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), e), siblings.end());
  }
  l->Tree.erase(TreeKey(e->Host, e->Key));
  if (e->Timer) {
    KerMessTimerStop(e->Timer);
    KerMessTimerDestroy(e->Timer);
  }
  delete e;
}

// The reference of a configured server: its port, then its host name with the terminating zero.
KerMess* AddReference(KerMess* m, const NetStunServerEntry* s) {
  std::string bytes(sizeof(uint32_t), '\0');
  memcpy(bytes.data(), &s->Key.Port, sizeof(uint32_t));
  bytes += s->Host;
  bytes += '\0';
  KerMessAddIe(&m, bytes.data(), IE_REFERENCE, uint32_t(bytes.size()));
  return m;
}

NetStunServerEntry* FindByReference(NetStunServers* l, KerMess* m) {
  void* ie = StrmMessFindSized(m, IE_REFERENCE, sizeof(uint32_t) + 1);
  if (!ie) return nullptr;
  uint32_t n = uint32_t(KerIeHeader(ie)->Len);
  auto* bytes = static_cast<const char*>(ie);
  // The host is used as a C string below, so its zero has to lie within the item.
  if (!memchr(bytes + 4, 0, n - 4)) return nullptr;
  NET_S_TCPUDP_ADDR key{};
  memcpy(&key.Port, bytes, 4);
  return Find(l, bytes + 4, key);
}

// Starts or restarts the wait for the next resolution. The message carries port and host, not a
// pointer, so one that arrives after the entry is gone finds nothing.
void SetTimer(NetStunServers* l, NetStunServerEntry* s) {
  KerMessTimerSpec spec{};
  spec.PeriodMs = uint32_t(s->KeepAlive > 0 ? s->KeepAlive : 1);
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = l->Endpoint.Client.Obj.Handle;
  spec.Message = AddReference(KerMessNew(KER_MESS_GROUP_NET_STUN, NET_STUN_MESS_KEEP_ALIVE_IND, 300), s);
  if (s->Timer) {
    KerMessTimerStop(s->Timer);
    KerMessTimerSet(s->Timer, &spec);
  } else {
    s->Timer = KerMessTimerCreate(&spec);
  }
  if (s->Timer) KerMessTimerStart(s->Timer);
}

// The configured keep-alive is in seconds, so 30 becomes 30000 ms; -1 removes the timer and with
// it the testing. Before the endpoint runs the value is only stored, and NetStunEndpointStart sets
// the timer.
void SetConfig(NetStunServers* l, NetStunServerEntry* s, const NET_S_STUN_SERVER_CONFIG* c) {
  s->Priority = c->Priority;
  s->Rto = c->Rto;
  if (c->KeepAlive == -1) {
    s->KeepAlive = -1;
    if (s->Timer) {
      KerMessTimerStop(s->Timer);
      KerMessTimerDestroy(s->Timer);
      s->Timer = nullptr;
    }
    return;
  }
  s->KeepAlive = c->KeepAlive * 1000;
  if (l->Started) SetTimer(l, s);
}

void Test(NetStunServers* l, NetStunServerEntry* s) {
  for (NetStunServerEntry* child : s->Children) {
    if (!s->Timer) {
      Activate(l, child, true);
      continue;
    }
    KerMess* m = StrmNewControlReq(256);
    // Picks the endpoint's socket: BuildRequest lists the IPv4 socket first and the IPv6 one
    // second.
    uint32_t bindId = child->Key.Ip.Version == 6 ? 1 : 0;
    KerMessAddIe(&m, &bindId, CDRI3_IE_NET_BIND_ID, 4);
    int32_t control = CDRI3_E_NET_UDP_CONTROL_STUN_BIND;
    KerMessAddIe(&m, &control, CDRI3_IE_NET_UDP_CONTROL, 4);
    // The child's key serves as the reference; NetStunBindRequest copies it into the reply, where
    // TestResult reads it.
    KerMessAddIe(&m, &child->Key, IE_REFERENCE, sizeof child->Key);
    CDRI3_S_NET_STUN_BIND item{};
    item.Nr = int32_t(NET_STUN_DEFAULT_NR);
    item.Rto = -1;
    // 0 asks for a single run, as this list repeats the test with its own timer.
    item.KeepAlive = 0;
    item.HostAddr = child->Key;
    KerMessAddIe(&m, &item, CDRI3_IE_NET_STUN_BIND, sizeof item);
    StrmClientSendToProvider(&l->Endpoint.Client, m);  // dropped while the endpoint has no transport
  }
  // Puts the children one generation behind, and each answer brings its child level. After
  // DnsResult both stand at 1, say; this makes the parent 2, and the round is over when all
  // children have 2.
  if (s->Timer) s->Generation++;
}

void Resolve(NetStunServers* l, NetStunServerEntry* s) {
  if (s->Host.empty()) {
    Test(l, s);
    return;
  }
  if (!l->Started || !l->Dns) return;  // resolved when the endpoint starts
  KerMess* m = NetDnsMessResolveReq(NET_E_DNS_QUERY_TYPE_ANY, s->Host.c_str(), KerIePadded(uint32_t(s->Host.size()) + 5));
  AddReference(m, s);
  m->TraceId = int16_t(KerThreadCurrentTraceId());
  KerMessSendFrom(m, l->Dns, l->Endpoint.Client.Obj.Handle);
}

void DnsResult(NetStunServers* l, KerMess* m) {
  std::lock_guard<std::mutex> g(l->Lock);
  NetStunServerEntry* s = FindByReference(l, m);
  if (!s) return;
  // A new generation marks the children named in this answer; those left with an older one are
  // released below. An answer without usable records therefore removes them all.
  s->Generation++;
  int32_t k = 0;
  for (void* ie = KerMessFindIe(m, NET_IE_DNS_RECORD); ie; ie = KerMessFindNextIe(m, ie, NET_IE_DNS_RECORD)) {
    if (uint32_t(KerIeHeader(ie)->Len) < sizeof(NET_S_DNS_RECORD)) continue;
    NET_S_TCPUDP_ADDR key{};
    key.Port = s->Key.Port;
    key.Ip = static_cast<NET_S_DNS_RECORD*>(ie)->IpAddr;
    NetStunServerEntry* child = Find(l, "", key);
    if (!child) child = Create(l, "", key, s);
    // Keeps the order of the configured servers first and that of the records second: priority 2
    // gives its addresses 2000, 2001 and 2002.
    child->Priority = s->Priority * 1000 + k++;
    child->Rto = s->Rto;
    child->KeepAlive = s->KeepAlive;
    child->Generation = s->Generation;
    auto& kids = s->Children;
    // Removed and inserted again, because a known address may have a new place in this answer.
    kids.erase(std::remove(kids.begin(), kids.end(), child), kids.end());
    auto at = std::find_if(kids.begin(), kids.end(), [&](NetStunServerEntry* x) { return x->Priority >= child->Priority; });
    if (at == kids.end() || (*at)->Priority != child->Priority) kids.insert(at, child);
    if (child->Active) Activate(l, child, true);  // its priority may have changed
  }
  // Collected first, since Release changes the Children list.
  std::vector<NetStunServerEntry*> stale;
  for (NetStunServerEntry* child : s->Children)
    if (child->Generation != s->Generation) stale.push_back(child);
  for (NetStunServerEntry* child : stale) Release(l, child);
  Test(l, s);
}

void TestResult(NetStunServers* l, KerMess* m) {
  auto* key = static_cast<NET_S_TCPUDP_ADDR*>(StrmMessFindSized(m, IE_REFERENCE, sizeof(NET_S_TCPUDP_ADDR)));
  auto* item = static_cast<CDRI3_S_NET_STUN_BIND*>(StrmMessFindSized(m, CDRI3_IE_NET_STUN_BIND, sizeof(CDRI3_S_NET_STUN_BIND)));
  if (!key || !item) return;
  std::lock_guard<std::mutex> g(l->Lock);
  NetStunServerEntry* child = Find(l, "", *key);
  NetStunServerEntry* p = child ? child->Parent : nullptr;
  if (!p || !p->Timer) return;
  // Test sent the item with an empty mapped address, and QueryDone fills it only after an answer,
  // so a set IP version means the server works.
  Activate(l, child, item->MappedAddr.Ip.Version != 0);
  child->Generation = p->Generation;
  for (NetStunServerEntry* c : p->Children)
    if (c->Generation != p->Generation) return;
  // Every child answered: the next resolution follows one keep-alive after the last answer.
  SetTimer(l, p);
}

// The lock is not taken for the whole function: DnsResult and TestResult lock for themselves, and
// a std::mutex must not be locked twice by one thread.
int EndpointMessage(StrmClient* c, KerMess* m) {
  NetStunServers* l = ListOf(c);
  if (!StrmMessCheck(m)) return 0;
  if (m->Group == KER_MESS_GROUP_DNS) {
    DnsResult(l, m);
  } else if (m->Group == KER_MESS_GROUP_NET_STUN && m->Id == NET_STUN_MESS_KEEP_ALIVE_IND) {
    std::lock_guard<std::mutex> g(l->Lock);
    if (NetStunServerEntry* s = FindByReference(l, m)) Resolve(l, s);
  } else if (m->Group == KER_MESS_GROUP_CDRI3_USR_CTRL && m->Id == KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND) {
    auto* control = static_cast<int32_t*>(StrmMessFindSized(m, CDRI3_IE_NET_UDP_CONTROL, 4));
    if (control && *control == CDRI3_E_NET_UDP_CONTROL_STUN_BIND) TestResult(l, m);
  }
  return 0;
}

// The endpoint's open request: one UDP socket per IP version on the any address, answering STUN.
int BuildRequest(StrmClient*, KerMess** slot) {
  void* env;
  CDRI3_S_NET_UDP_CONFIG* v4 = StrmReqBuildUdp(slot, &env);
  v4->Flags |= NET_UDP_F_STUN_RESPONSE;
  // Copied after the flag is set, so both sockets answer STUN; only the bind address differs.
  CDRI3_S_NET_UDP_CONFIG v6 = *v4;
  v6.BindAddr.Ip = NET_S_IP_ADDR{};
  v6.BindAddr.Ip.Version = NET_E_IP_VERSION_VERSION_6;
  KerMessAddChildIe(slot, &env, &v6, CDRI3_IE_NET_UDP_CONFIG, sizeof v6);
  return 0;
}

}  // namespace

void NetStunServersInit(NetStunServers* l) {
  StrmEndpointOpsDefaults(&l->Ops);
  l->Ops.Client.Message = EndpointMessage;
  l->Ops.Client.BuildRequest = BuildRequest;
  // Together with the unlimited attempts set in NetStunEndpointStart, the endpoint keeps trying to
  // open, with a delay of 10 seconds.
  l->Ops.Client.MayRetry = [](StrmClient*) { return 1; };
}

void NetStunServersFree(NetStunServers* l) {
  std::lock_guard<std::mutex> g(l->Lock);
  // Release erases from Tree and frees children along with their parent, so the configured entries
  // are gathered before the first call.
  std::vector<NetStunServerEntry*> configured;
  for (auto& [key, e] : l->Tree)
    if (!e->Parent) configured.push_back(e);
  for (NetStunServerEntry* e : configured) Release(l, e);
}

void NetStunEndpointStart(NetStunServers* l, KER_T_HANDLE rm, KER_T_HANDLE dns) {
  std::lock_guard<std::mutex> g(l->Lock);
  if (l->Started) return;
  l->Rm = rm;
  l->Dns = dns;
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, l, &l->Ops, rm);
  d.Client.OpenAttempts = UINT32_MAX;
  d.Client.AllocAttempts = UINT32_MAX;
  d.Client.Delay = kRetryDelayMs;
  StrmClientDescSetName(&d.Client, "Sock.Stun");
  StrmClientDescTraceCtrlSet(&d.Client, KER_TRACE_ID_NET_STUN_SERVER_TRANS);
  // On failure Started stays false, so a later call can try again.
  if (!StrmEndpointInit(&l->Endpoint, &d)) return;
  // Has to be set before the loop below, because Resolve sends no look-up until it is.
  l->Started = true;
  StrmClientStart(&l->Endpoint.Client);
  std::vector<NetStunServerEntry*> configured;
  for (auto& [key, e] : l->Tree)
    if (!e->Parent) configured.push_back(e);
  for (NetStunServerEntry* s : configured) {
    if (s->KeepAlive >= 0) SetTimer(l, s);
    Resolve(l, s);
  }
}

// Adds, changes or removes one configured server; priority 0 removes it with its addresses. A
// changed server keeps its present children until the next DNS answer.
void NetStunServerUpdate(NetStunServers* l, KerMess* m) {
  void* ie = StrmMessFindSized(m, NET_IE_STUN_SERVER_CONFIG, sizeof(NET_S_STUN_SERVER_CONFIG));
  if (!ie) return;
  auto* c = static_cast<NET_S_STUN_SERVER_CONFIG*>(ie);
  uint32_t n = uint32_t(KerIeHeader(ie)->Len) - uint32_t(sizeof *c);
  const char* text = static_cast<const char*>(ie) + sizeof *c;
  std::string host(text, strnlen(text, std::min(n, kHostMax)));
  NET_S_TCPUDP_ADDR key{};
  // The default goes into the key, so port 0 and port 3478 name the same entry.
  key.Port = PortOrDefault(uint32_t(c->Port));
  std::lock_guard<std::mutex> g(l->Lock);
  NetStunServerEntry* s = Find(l, host, key);
  if (c->Priority == 0) {
    if (s) Release(l, s);
    return;
  }
  if (!s) s = Create(l, host, key, nullptr);
  SetConfig(l, s, c);
  Resolve(l, s);
}

// Copies the working servers out in priority order, up to max, so the caller can use them without
// the lock.
int NetStunServersOfVersion(NetStunServers* l, uint32_t version, NetStunServer* out, int max) {
  std::lock_guard<std::mutex> g(l->Lock);
  int n = 0;
  for (NetStunServerEntry* e : l->Active) {
    if (n >= max) break;
    if (e->Key.Ip.Version != version) continue;
    out[n++] = NetStunServer{e->Key, e->Rto};
  }
  return n;
}

std::vector<std::string> NetStunServersActiveTexts(NetStunServers* l) {
  std::lock_guard<std::mutex> g(l->Lock);
  std::vector<std::string> texts;
  for (NetStunServerEntry* e : l->Active) {
    char address[NET_ADDR_TEXT_SIZE];
    NetTcpUdpAddrToText(&e->Key, address, sizeof address);
    texts.push_back(std::string(address) + " " + std::to_string(e->Priority));
  }
  return texts;
}
