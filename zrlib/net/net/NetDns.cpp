// The "Dns" thread and its resolver pool.
#include "zrlib/net/net/NetDns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "zrlib/net/net/NetMess.h"

namespace {

// Returns the getaddrinfo code unchanged. On failure there is no list to free and out stays as it
// was.
int SystemLookup(const char* name, const addrinfo* hints, std::vector<NET_S_IP_ADDR>* out) {
  addrinfo* list = nullptr;
  int rc = getaddrinfo(name, nullptr, hints, &list);
  if (rc != 0) return rc;
  // Without a socket type the resolver lists each address once per type: keep its first place.
  for (addrinfo* a = list; a; a = a->ai_next) {
    NET_S_TCPUDP_ADDR t{};
    // Entries that do not convert are skipped, so success with an empty out is possible;
    // NetDnsStatusOf reports that as NO_SUCH_NAME.
    if (!NetTcpUdpAddrFromSockAddr(&t, a->ai_addr, a->ai_addrlen)) continue;
    bool seen = false;
    for (const NET_S_IP_ADDR& ip : *out) seen = seen || NetAddrCompare(&ip, &t.Ip) == 0;
    if (!seen) out->push_back(t.Ip);
  }
  freeaddrinfo(list);
  return 0;
}

// Atomic because each resolver thread loads it per look-up without holding the state's lock.
std::atomic<NetDnsLookup> g_lookup{SystemLookup};

// One look-up waiting for a resolver thread.
struct Job {
  KER_T_HANDLE Requester;
  int32_t Type;
  std::string Name;
  void* Reference;  // copy of the request's IE_REFERENCE (KerIeDup), or null
  bool Malformed;
};

// Shared by the "Dns" thread and its resolvers. Lock guards all the fields but Self, which is set
// before the first resolver starts and only read afterwards.
struct DnsState {
  KER_T_HANDLE Self = 0;
  std::mutex Lock;
  // Work wakes resolvers for a new job, a finished one or the stop; Ended tells Destroy that the
  // last resolver has left.
  std::condition_variable Work, Ended;
  std::deque<Job> Queue;
  std::unordered_set<KER_T_HANDLE> Busy;              // requesters with a look-up on a resolver
  // An entry exists only while its count is above zero, so its mere presence means that the
  // requester has open look-ups.
  std::unordered_map<KER_T_HANDLE, uint32_t> Pending;  // requesters' queued and running look-ups
  uint32_t Live = 0;
  bool Stop = false;
};

// Builds and sends the answer of one request.
void Answer(KER_T_HANDLE self, const Job& job) {
  KerMess* reply = NetDnsMessAlloc(NET_MESS_DNS_RESOLVE_CONF, 256);
  if (job.Reference) KerMessAddIeCopy(&reply, job.Reference);
  int32_t status = E_DNS_STATUS_FORMAT_ERROR;
  if (!job.Malformed) {
    NET_S_IP_ADDR literal{};
    std::vector<NET_S_IP_ADDR> addrs;
    int rc = 0;
    // Literals are tested here again, because one that had to queue behind earlier look-ups also
    // arrives through a resolver.
    if (NetHostToAddr(job.Name.c_str(), job.Type, &literal)) {
      addrs.push_back(literal);
    } else {
      addrinfo hints = NetDnsHints(job.Type);
      rc = g_lookup.load()(job.Name.c_str(), &hints, &addrs);
    }
    for (const NET_S_IP_ADDR& ip : addrs) {
      NET_S_DNS_RECORD r{ip, NET_DNS_TTL};
      KerMessAddIe(&reply, &r, NET_IE_DNS_RECORD, sizeof r);
    }
    status = NetDnsStatusOf(rc, rc ? 0 : addrs.size());
  }
  KerMessAddIe(&reply, &status, NET_IE_DNS_RESULT, sizeof status);
  KerMessSendFrom(reply, job.Requester, self);
}

void DropJob(Job& job) {
  KerIeFree(job.Reference);
  job.Reference = nullptr;
}

// Body of each resolver thread. The lock is held except while Answer runs, so a slow name blocks
// neither the other resolvers nor the "Dns" thread.
int ResolverMain(void*, void* init) {
  DnsState* st = *static_cast<DnsState**>(init);
  std::unique_lock<std::mutex> lk(st->Lock);
  for (;;) {
    // The oldest look-up of a requester that has none running: a requester's answers stay in order.
    auto next = st->Queue.end();
    // The predicate leaves next at the job it found, and the lock stays held from there to the
    // erase, so the iterator is still valid when used.
    st->Work.wait(lk, [&] {
      if (st->Stop) return true;
      for (next = st->Queue.begin(); next != st->Queue.end(); ++next)
        if (!st->Busy.count(next->Requester)) return true;
      return false;
    });
    // Stop wins over waiting jobs: they remain in Queue, and Destroy frees them unanswered.
    if (st->Stop) break;
    Job job = std::move(*next);
    st->Queue.erase(next);
    // Marked before unlocking, so no other resolver takes a later job of this requester. With A1,
    // A2, B1 queued, the first resolver takes A1 and the second passes over A2 to B1.
    st->Busy.insert(job.Requester);
    lk.unlock();
    Answer(st->Self, job);
    DropJob(job);
    lk.lock();
    // Cleared only after the answer is sent; earlier, a following answer to the same requester
    // could overtake it.
    st->Busy.erase(job.Requester);
    if (--st->Pending[job.Requester] == 0) st->Pending.erase(job.Requester);
    st->Work.notify_all();
  }
  if (--st->Live == 0) st->Ended.notify_all();
  return 0;
}

// The thread context holds just a pointer; the state itself is on the heap, made by Create and
// deleted by Destroy.
uint32_t ContextSize() {
  return sizeof(DnsState*);
}

void StartResolvers(DnsState* st) {
  for (uint32_t i = 1; i <= NET_DNS_RESOLVERS; i++) {
    char name[16];
    snprintf(name, sizeof name, "Dns.%u", i);
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Kind = KerThreadKind_THREAD_BODY;
    d.Body = ResolverMain;
    d.InitBlock = &st;
    d.InitLen = sizeof st;
    d.Name = name;
    {
      std::lock_guard<std::mutex> g(st->Lock);
      // Counted before the thread exists, so a resolver that ends at once cannot take Live below
      // zero. A failed creation takes the count back.
      st->Live++;
    }
    if (!KerThreadCreate(&d)) {
      std::lock_guard<std::mutex> g(st->Lock);
      st->Live--;
      KerLogText(1, "Dns: resolver thread %s not started", name);
    }
  }
}

void Create(void* context, void*) {
  auto* st = new DnsState;
  // Has to be set before StartResolvers, since the resolvers send their answers from this handle.
  st->Self = KerGetThreadHandle();
  *static_cast<DnsState**>(context) = st;
  StartResolvers(st);
  KerServeTypeId(KER_THREAD_TYPE_DNS, 1);
  KerSetReady(1);
}

void Destroy(void* context) {
  DnsState* st = *static_cast<DnsState**>(context);
  {
    std::unique_lock<std::mutex> lk(st->Lock);
    st->Stop = true;
    st->Work.notify_all();
    // A running look-up is not interrupted, so this lasts until the slowest one returns. Only then
    // may the state go, as the resolvers use it to their end.
    st->Ended.wait(lk, [st] { return st->Live == 0; });
  }
  for (Job& job : st->Queue) DropJob(job);
  delete st;
}

// The job starts as malformed and loses that mark only when the query record is there in full. It
// owns its copy of the reference, which DropJob frees.
Job JobOf(KerMess* m) {
  Job job{m->SrcHandle, 0, {}, KerIeDup(KerMessFindIe(m, IE_REFERENCE)), true};
  void* ie = KerMessFindIe(m, NET_IE_DNS_QUERY);
  if (!ie) return job;
  int32_t len = KerIeHeader(ie)->Len;
  if (len < int32_t(sizeof(NET_S_DNS_QUERY))) return job;
  auto* q = static_cast<NET_S_DNS_QUERY*>(ie);
  const char* text = static_cast<const char*>(ie) + sizeof(NET_S_DNS_QUERY);
  job.Type = q->Type;
  // The name ends at its first zero or at the end of the element, so a text without a terminator
  // is not read past.
  job.Name.assign(text, strnlen(text, size_t(len) - sizeof(NET_S_DNS_QUERY)));
  job.Malformed = false;
  return job;
}

void Resolve(DnsState* st, KerMess* m) {
  Job job = JobOf(m);
  NET_S_IP_ADDR literal{};
  // Direct requests need no resolver: malformed ones, and names that NetHostToAddr turns into an
  // address by itself.
  bool direct = job.Malformed || NetHostToAddr(job.Name.c_str(), job.Type, &literal);
  {
    std::lock_guard<std::mutex> g(st->Lock);
    // A requester with look-ups still open gets even a literal's answer behind theirs.
    if (!direct || st->Pending.count(job.Requester)) {
      st->Pending[job.Requester]++;
      st->Queue.push_back(std::move(job));
      st->Work.notify_one();
      return;
    }
  }
  // Reached with the lock released and nothing of this requester open, so the answer can go out
  // from the "Dns" thread itself.
  Answer(st->Self, job);
  DropJob(job);
}

int Handler(void* context, KerMess* m) {
  DnsState* st = *static_cast<DnsState**>(context);
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group != KER_MESS_GROUP_DNS) return 0;
  if (m->Id == NET_MESS_DNS_RESOLVE_REQ) {
    Resolve(st, m);
  } else if (m->Id == NET_MESS_DNS_QUERY_REQ) {
    KerMess* reply = NetDnsMessAlloc(NET_MESS_DNS_QUERY_CONF, 64);
    if (void* ref = KerMessFindIe(m, IE_REFERENCE)) KerMessAddIeCopy(&reply, ref);
    KerMessSendFrom(reply, m->SrcHandle, st->Self);
  }
  return 0;
}

}  // namespace

void NetDnsThreadDesc(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Kind = KerThreadKind_THREAD_LOOP;
  d->Create = Create;
  d->Handler = Handler;
  d->Destroy = Destroy;
  d->ContextSize = ContextSize;
  d->Name = "Dns";
}

void NetDnsSetLookup(NetDnsLookup lookup) {
  g_lookup.store(lookup ? lookup : SystemLookup);
}

// Fields a case does not set stay zero, so the TCP and UDP types restrict the socket type but not
// the address family. Unknown types get empty hints.
addrinfo NetDnsHints(int32_t queryType) {
  addrinfo h{};
  switch (queryType) {
    case NET_E_DNS_QUERY_TYPE_ANY:
      h.ai_flags = AI_ALL;
      h.ai_family = AF_UNSPEC;
      break;
    case NET_E_DNS_QUERY_TYPE_ANY_TCP:
      h.ai_socktype = SOCK_STREAM;
      h.ai_protocol = IPPROTO_TCP;
      break;
    case NET_E_DNS_QUERY_TYPE_ANY_UDP:
      h.ai_socktype = SOCK_DGRAM;
      h.ai_protocol = IPPROTO_UDP;
      break;
    case NET_E_DNS_QUERY_TYPE_INET:
      h.ai_family = AF_INET;
      break;
    case NET_E_DNS_QUERY_TYPE_INET6:
      h.ai_family = AF_INET6;
      break;
    default:
      break;
  }
  return h;
}

int32_t NetDnsStatusOf(int eaiCode, size_t addressCount) {
  switch (eaiCode) {
    case 0:
      return addressCount ? E_DNS_STATUS_OK : E_DNS_STATUS_NO_SUCH_NAME;
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return E_DNS_STATUS_NO_SUCH_NAME;
    case EAI_AGAIN:
    case EAI_FAIL:
      return E_DNS_STATUS_SERVER_FAILURE;
    // Codes not listed above, EAI_MEMORY and EAI_SYSTEM among them, end here.
    default:
      return E_DNS_STATUS_FORMAT_ERROR;
  }
}
