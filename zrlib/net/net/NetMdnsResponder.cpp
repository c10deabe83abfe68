// DNS-SD advertiser engine: services, instances, responders and their probe/announce/answer steps.
#include "zrlib/net/net/NetMdnsResponder.h"

#include <algorithm>
#include <cctype>
#include <random>

namespace {

constexpr size_t kLabelMax = 63;
constexpr int64_t kProbeSpacingMs = 6000;

std::string Cut(const std::string& text, size_t n) {
  return text.size() > n ? text.substr(0, n) : text;
}
std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(uint8_t(c)));
  return text;
}
std::string AddrKey(const NET_S_TCPUDP_ADDR& a) {
  char text[NET_ADDR_TEXT_SIZE];
  NetAddrToText(&a.Ip, text, sizeof text);
  return std::string(text) + "#" + std::to_string(a.Port);
}
std::string ServiceKey(const std::string& domain, const std::string& service) {
  return Lower(domain) + "/" + Lower(service);
}
// Interface and bind address are part of the key, so one name on two interfaces is two instances,
// each renamed on its own.
std::string InstanceKey(const std::string& domain, const std::string& service, const std::string& instance, int32_t ifId,
                        const NET_S_TCPUDP_ADDR& bind) {
  return ServiceKey(domain, service) + "/" + Lower(instance) + "/" + std::to_string(ifId) + "/" + AddrKey(bind);
}

// "_type._proto.domain" split into service type and domain; false when it is not a service name.
bool SplitServiceName(const std::string& name, std::string* type, std::string* domain) {
  if (name.empty() || name[0] != '_') return false;
  size_t dot = name.find('.', 1);
  if (dot == std::string::npos) return false;
  // The protocol label is optional: "_http._tcp.local" splits into "_http._tcp" and "local",
  // "_http.local" into "_http" and "local".
  if (dot + 1 < name.size() && name[dot + 1] == '_') {
    dot = name.find('.', dot + 1);
    if (dot == std::string::npos) return false;
  }
  *type = name.substr(0, dot);
  *domain = name.substr(dot + 1);
  return true;
}

bool IsMulticast(const NET_S_IP_ADDR& a) {
  if (a.Version == NET_E_IP_VERSION_VERSION_4) {
    uint8_t b[4];
    NetAddrToIn4(&a, b);
    return (b[0] & 0xF0) == 0xE0;
  }
  return a.Version == NET_E_IP_VERSION_VERSION_6 && a.Spec.Bytes[0] == 0xFF;
}

bool SameAddr(const NET_S_TCPUDP_ADDR& a, const NET_S_TCPUDP_ADDR& b) {
  return a.Port == b.Port && NetAddrCompare(&a.Ip, &b.Ip) == 0;
}

}  // namespace

struct NetMdnsAdvertiser::Service {
  std::string Domain, Type, Name;  // Name: "type.domain"
  int32_t Port = 0;
  std::vector<std::pair<std::string, std::string>> Txt;
  std::vector<Instance*> Instances;  // creation order
};

// An instance is listed three times: in instances_ under Key, in its service and in its responder.
// The entries are raw pointers, so one deleted singly must leave all three first, as
// DestroyInstance sees to.
struct NetMdnsAdvertiser::Instance {
  Service* Svc;
  Responder* Resp;
  std::string Name;  // current, with any rename suffix
  std::string Requested;
  int32_t IfId;
  NET_S_TCPUDP_ADDR Bind;
  std::string FullName;
  std::string Key;
  int32_t RenameCounter = 1;
  // The responder's batch in which the instance was last marked; known answers count against
  // Pending only while this is still the open batch.
  uint32_t BatchSerial = 0;
  int32_t Pending = 0;
};

struct NetMdnsAdvertiser::Responder {
  NetMdnsItf Itf;
  NET_S_TCPUDP_ADDR Group{};  // the multicast group at the bind port
  std::vector<Instance*> Instances;
  NetMdnsState State = NetMdnsState::Idle;
  bool Ready = false;
  int64_t TimerDueMs = -1;  // -1: not armed
  // Far enough back that the first probing never has to wait, yet half the minimum so that
  // subtracting it from the current time doesn't overflow.
  int64_t LastProbeStartMs = INT64_MIN / 2;
  int32_t SendCounter = 0;
  int32_t Conflicts = 0;
  uint32_t BatchSerial = 0;
  int32_t Pending = 0;
  // How many of the Pending questions want a unicast answer to Querier; the response is unicast
  // only when the two counts are equal.
  int32_t Unicast = 0;
  NET_S_TCPUDP_ADDR Querier{};
};

// Port first, then address: a strict order, so two bind addresses share a map entry only if both
// parts are equal.
bool NetMdnsAdvertiser::AddrLess::operator()(const NET_S_TCPUDP_ADDR& a, const NET_S_TCPUDP_ADDR& b) const {
  if (a.Port != b.Port) return a.Port < b.Port;
  return NetAddrCompare(&a.Ip, &b.Ip) < 0;
}

NetMdnsAdvertiser::NetMdnsAdvertiser(std::function<int32_t(int32_t, int32_t)> random) : random_(std::move(random)) {
  if (!random_) {
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    random_ = [engine](int32_t a, int32_t b) { return std::uniform_int_distribution<int32_t>(a, b)(*engine); };
  }
}

NetMdnsAdvertiser::~NetMdnsAdvertiser() {
  for (auto& [key, in] : instances_) delete in;
}

NetMdnsAdvertiser::Responder* NetMdnsAdvertiser::FindResponder(const NET_S_TCPUDP_ADDR& bind) const {
  auto it = responders_.find(bind);
  return it == responders_.end() ? nullptr : it->second.get();
}

size_t NetMdnsAdvertiser::ResponderCount() const {
  return responders_.size();
}

NetMdnsState NetMdnsAdvertiser::State(const NET_S_TCPUDP_ADDR& bind) const {
  Responder* r = FindResponder(bind);
  return r ? r->State : NetMdnsState::Idle;
}

int64_t NetMdnsAdvertiser::NextDueMs(const NET_S_TCPUDP_ADDR& bind) const {
  Responder* r = FindResponder(bind);
  return r ? r->TimerDueMs : -1;
}

std::vector<std::string> NetMdnsAdvertiser::FullNames(const NET_S_TCPUDP_ADDR& bind) const {
  std::vector<std::string> names;
  if (Responder* r = FindResponder(bind))
    for (const Instance* in : r->Instances) names.push_back(in->FullName);
  return names;
}

// ---- advertising ----

void NetMdnsAdvertiser::DestroyInstance(Instance* in, NetMdnsChanges* changes) {
  instances_.erase(in->Key);
  auto& list = in->Svc->Instances;
  list.erase(std::remove(list.begin(), list.end(), in), list.end());
  Responder* r = in->Resp;
  r->Instances.erase(std::remove(r->Instances.begin(), r->Instances.end(), in), r->Instances.end());
  delete in;
  // Without changes an emptied responder stays in the map; Advertise uses this and calls
  // DropEmptyResponders once the new instances are in place.
  if (r->Instances.empty() && changes) {
    changes->Closed.push_back(r->Itf.BindAddr);
    responders_.erase(r->Itf.BindAddr);
  }
}

void NetMdnsAdvertiser::DropEmptyResponders(NetMdnsChanges* changes) {
  for (auto it = responders_.begin(); it != responders_.end();) {
    if (it->second->Instances.empty()) {
      changes->Closed.push_back(it->first);
      it = responders_.erase(it);
    } else {
      ++it;
    }
  }
}

NetMdnsChanges NetMdnsAdvertiser::Advertise(const NetMdnsAdvertiseEntry& e, int64_t nowMs) {
  NetMdnsChanges changes;
  std::string domain = Cut(e.Domain, kLabelMax), type = Cut(e.Service, kLabelMax);
  std::string skey = ServiceKey(domain, type);
  auto sit = services_.find(skey);
  Service* svc = sit == services_.end() ? nullptr : sit->second.get();
  if (svc) {
    // Every request replaces the service's instances: names and rename counters start again. A
    // responder emptied here keeps its transport (and its probing times) when the request gives
    // it instances again.
    while (!svc->Instances.empty()) DestroyInstance(svc->Instances.front(), nullptr);
    svc->Txt.clear();
    svc->Port = 0;
  }
  if (e.Itfs.empty()) {
    if (svc) services_.erase(skey);
    DropEmptyResponders(&changes);
    return changes;
  }
  if (!svc) {
    auto made = std::make_unique<Service>();
    made->Domain = domain;
    made->Type = type;
    made->Name = Cut(type + "." + domain, kNetMdnsNameMax);
    svc = made.get();
    services_[skey] = std::move(made);
  }
  svc->Port = e.Port;
  svc->Txt = e.Txt;
  std::string name = Cut(e.Instance, kLabelMax);
  for (const NetMdnsItf& itf : e.Itfs) {
    std::string key = InstanceKey(domain, type, name, itf.IfId, itf.BindAddr);
    if (instances_.count(key)) continue;
    Responder* r = FindResponder(itf.BindAddr);
    if (!r) {
      auto made = std::make_unique<Responder>();
      made->Itf = itf;
      const char* group = itf.BindAddr.Ip.Version == NET_E_IP_VERSION_VERSION_4 ? "224.0.0.251" : "ff02::fb";
      NetAddrFromText(&made->Group.Ip, group, -1);
      made->Group.Port = itf.BindAddr.Port;
      r = made.get();
      responders_[itf.BindAddr] = std::move(made);
      changes.Opened.push_back(itf.BindAddr);
    }
    auto* in = new Instance();
    in->Svc = svc;
    in->Resp = r;
    in->Name = in->Requested = name;
    in->IfId = itf.IfId;
    in->Bind = itf.BindAddr;
    in->FullName = Cut(name + "." + svc->Name, kNetMdnsNameMax);
    in->Key = key;
    instances_[key] = in;
    svc->Instances.push_back(in);
    r->Instances.push_back(in);
    if (r->Ready) {
      // Every instance of the responder is claimed and announced again.
      r->TimerDueMs = -1;
      r->State = NetMdnsState::Idle;
      StartProbing(r, nowMs);
    }
  }
  DropEmptyResponders(&changes);
  return changes;
}

// ---- timing ----

void NetMdnsAdvertiser::Arm(Responder* r, int64_t periodMs, bool restart, int64_t nowMs) {
  // Without restart a running deadline wins, so callers wanting a new one clear TimerDueMs first
  // or pass restart.
  if (r->TimerDueMs >= 0 && !restart) return;
  r->TimerDueMs = nowMs + periodMs;
}

// Spaces starts of probing by 6000 ms. With the last start at 10000, a call at 12000 arms 4000 ms
// and goes to HoldOff, from which Timer moves on to Probing; a call at 16000 probes after a random
// 0 to 250 ms.
void NetMdnsAdvertiser::StartProbing(Responder* r, int64_t nowMs) {
  r->SendCounter = 0;
  int64_t previous = r->LastProbeStartMs;
  r->LastProbeStartMs = nowMs;
  if (nowMs - previous > kProbeSpacingMs - 1) {
    Arm(r, random_(0, 250), false, nowMs);
    r->State = NetMdnsState::Probing;
  } else {
    Arm(r, previous + kProbeSpacingMs - nowMs, false, nowMs);
    r->State = NetMdnsState::HoldOff;
  }
}

void NetMdnsAdvertiser::TransportReady(const NET_S_TCPUDP_ADDR& bind, int64_t nowMs) {
  Responder* r = FindResponder(bind);
  if (!r) return;
  r->Ready = true;
  StartProbing(r, nowMs);
}

void NetMdnsAdvertiser::TransportDown(const NET_S_TCPUDP_ADDR& bind) {
  Responder* r = FindResponder(bind);
  if (!r) return;
  r->Ready = false;
  r->TimerDueMs = -1;
  r->State = NetMdnsState::Idle;
}

std::vector<NetMdnsSend> NetMdnsAdvertiser::Timer(const NET_S_TCPUDP_ADDR& bind, int64_t nowMs) {
  std::vector<NetMdnsSend> out;
  Responder* r = FindResponder(bind);
  if (!r) return out;
  // Must be cleared first: the Arm calls below don't restart, so an expired deadline left in place
  // would keep them from taking effect.
  r->TimerDueMs = -1;
  switch (r->State) {
    case NetMdnsState::HoldOff:
      Arm(r, random_(0, 250), false, nowMs);
      r->State = NetMdnsState::Probing;
      break;
    case NetMdnsState::Probing:
      // The counter lets three probes out. If the first goes at time t, the others follow at t+250
      // and t+500, and t+750 switches to Announcing, whose first response goes at t+1000.
      if (r->SendCounter > 2) {
        r->SendCounter = 0;
        Arm(r, 250, false, nowMs);
        r->State = NetMdnsState::Announcing;
      } else {
        out.push_back(Probe(r));
        Arm(r, 250, false, nowMs);
      }
      break;
    case NetMdnsState::Announcing:
      if (r->SendCounter > 1) {
        Arm(r, 1000, false, nowMs);
        r->State = NetMdnsState::Pacing;
      } else {
        // Marking each instance makes Response include it. Unicast isn't raised, so Pending
        // exceeds it and the announcement goes to the group even if unicast questions came in
        // meanwhile.
        for (Instance* in : r->Instances) {
          ++in->Pending;
          in->BatchSerial = r->BatchSerial;
          ++r->Pending;
        }
        ++r->BatchSerial;
        Response(r, &out);
        Arm(r, 1000, false, nowMs);
      }
      break;
    case NetMdnsState::Pacing:
      // Questions that arrived since the last response share one answer, which keeps responses a
      // second apart under steady questioning.
      if (r->Pending > 0) {
        Response(r, &out);
        Arm(r, 1000, false, nowMs);
      } else {
        // No timer runs in Ready; the next question arms one from Receive or is answered there at
        // once.
        r->State = NetMdnsState::Ready;
      }
      break;
    case NetMdnsState::AnswerDelay:
      Response(r, &out);
      Arm(r, 1000, false, nowMs);
      r->State = NetMdnsState::Pacing;
      break;
    case NetMdnsState::Idle:
    case NetMdnsState::Ready:
      break;
  }
  return out;
}

// ---- messages ----

NetMdnsInstance NetMdnsAdvertiser::View(const Responder* r, const Instance* in) const {
  NetMdnsInstance v;
  v.ServiceName = in->Svc->Name;
  v.FullName = in->FullName;
  v.Port = uint16_t(in->Svc->Port);
  v.Txt = in->Svc->Txt;
  // The addresses of every responder of this service on the sending responder's interface.
  for (const Instance* other : in->Svc->Instances)
    if (other->Resp->Itf.IfId == r->Itf.IfId) v.Addrs.push_back(other->Resp->Itf.BindAddr.Ip);
  return v;
}

NetMdnsSend NetMdnsAdvertiser::Probe(Responder* r) {
  std::vector<NetMdnsInstance> views;
  for (const Instance* in : r->Instances) views.push_back(View(r, in));
  std::vector<const NetMdnsInstance*> list;
  for (const NetMdnsInstance& v : views) list.push_back(&v);
  NetMdnsWriter w;
  NetMdnsWriteProbe(&w, list);
  ++r->SendCounter;
  return NetMdnsSend{r->Group, std::move(w.Bytes)};
}

// Sends one message for the instances with pending questions and closes the round: the counts and
// the querier are reset even when nothing is sent. SendCounter rises only for a message, which
// Announcing relies on.
bool NetMdnsAdvertiser::Response(Responder* r, std::vector<NetMdnsSend>* out) {
  std::vector<NetMdnsInstance> views;
  for (const Instance* in : r->Instances)
    if (in->Pending > 0) views.push_back(View(r, in));
  // Unicast only when every pending question of the batch asked for it, from one querier.
  NET_S_TCPUDP_ADDR to = (r->Unicast > 0 && r->Pending == r->Unicast) ? r->Querier : r->Group;
  for (Instance* in : r->Instances) in->Pending = 0;
  r->Pending = r->Unicast = 0;
  r->Querier = NET_S_TCPUDP_ADDR{};
  if (views.empty()) return false;  // every answer was known already: nothing to say
  std::vector<const NetMdnsInstance*> list;
  for (const NetMdnsInstance& v : views) list.push_back(&v);
  NetMdnsWriter w;
  NetMdnsWriteResponse(&w, list);
  ++r->SendCounter;
  out->push_back(NetMdnsSend{to, std::move(w.Bytes)});
  return true;
}

// Undoes what Advertise joined: "room 12._http._tcp.local" is split at the first dot and again by
// SplitServiceName, then keyed with this responder's interface and address, so the same name on
// another responder isn't found.
NetMdnsAdvertiser::Instance* NetMdnsAdvertiser::LookupInstance(const Responder* r, const std::string& fullName) const {
  size_t dot = fullName.find('.');
  if (dot == std::string::npos || dot == 0) return nullptr;
  std::string type, domain;
  if (!SplitServiceName(fullName.substr(dot + 1), &type, &domain)) return nullptr;
  auto it = instances_.find(InstanceKey(domain, type, fullName.substr(0, dot), r->Itf.IfId, r->Itf.BindAddr));
  return it == instances_.end() ? nullptr : it->second;
}

void NetMdnsAdvertiser::Rename(Instance* in) {
  instances_.erase(in->Key);
  ++in->RenameCounter;
  // Built from Requested, not Name, so suffixes don't pile up: "Room 12" becomes "Room 12 (2)",
  // then "Room 12 (3)".
  in->Name = Cut(in->Requested + " (" + std::to_string(in->RenameCounter) + ")", kLabelMax);
  in->FullName = Cut(in->Name + "." + in->Svc->Name, kNetMdnsNameMax);
  in->Key = InstanceKey(in->Svc->Domain, in->Svc->Type, in->Name, in->IfId, in->Bind);
  instances_[in->Key] = in;
}

// Counts one question for the instance and its responder. Two unicast questions from one querier
// give Pending 2 and Unicast 2; a third from elsewhere makes Pending 3 but leaves Unicast at 2, so
// Response picks the group.
void NetMdnsAdvertiser::Mark(Responder* r, Instance* in, uint16_t qclass, const NET_S_TCPUDP_ADDR& sender) {
  ++r->Pending;
  if (qclass & kNetMdnsClassTopBit) {
    if (r->Unicast > 0 && !SameAddr(r->Querier, sender)) {
      // Another querier in the batch: the answer goes to the group.
    } else {
      r->Querier = sender;
      ++r->Unicast;
    }
  }
  ++in->Pending;
  in->BatchSerial = r->BatchSerial;
}

void NetMdnsAdvertiser::Question(Responder* r, const NetMdnsQuestion& q, const NET_S_TCPUDP_ADDR& sender) {
  // The top bit is the wish for a unicast answer and no part of the class; Mark looks at it in the
  // full value.
  uint16_t cls = q.Class & 0x7FFF;
  if (cls != kNetMdnsClassIn && cls != NET_MDNS_TYPE_ANY) return;
  if (q.Type == NET_MDNS_TYPE_PTR || q.Type == NET_MDNS_TYPE_ANY) {
    std::string type, domain;
    // A service name marks the instances of that service; with ANY or PTR, a name that isn't one
    // is tried as an instance's full name below.
    if (SplitServiceName(q.Name, &type, &domain)) {
      for (Instance* in : r->Instances)
        if (Lower(in->Svc->Type) == type && Lower(in->Svc->Domain) == domain) Mark(r, in, q.Class, sender);
      return;
    }
  } else if (q.Type != NET_MDNS_TYPE_TXT && q.Type != NET_MDNS_TYPE_SRV) {
    return;  // addresses are not asked for by themselves
  }
  if (Instance* in = LookupInstance(r, q.Name)) Mark(r, in, q.Class, sender);
}

// Works through a message in section order: questions raise the pending counts, known answers
// lower them again, and only then is an answer sent or scheduled. A response received while names
// are still being claimed is searched for conflicts instead.
std::vector<NetMdnsSend> NetMdnsAdvertiser::Receive(const NET_S_TCPUDP_ADDR& bind, const NET_S_TCPUDP_ADDR& sender,
                                                    const NET_S_IP_ADDR* ownAddr, const uint8_t* data, size_t length,
                                                    int64_t nowMs) {
  std::vector<NetMdnsSend> out;
  Responder* r = FindResponder(bind);
  if (!r) return out;
  NetMdnsReader reader(data, length);
  NetMdnsHeader h;
  if (!NetMdnsReadHeader(&reader, &h)) return out;
  // A datagram sent to us directly must come from our own link.
  if (!ownAddr) return out;
  if (!IsMulticast(*ownAddr) && NetAddrComparePrefix(&sender.Ip, ownAddr, uint32_t(r->Itf.PrefixLength)) != 0)
    return out;
  bool response = (h.Flags & kNetMdnsFlagQr) != 0;
  bool truncated = (h.Flags & kNetMdnsFlagTc) != 0;
  bool claiming = r->State == NetMdnsState::Idle || r->State == NetMdnsState::HoldOff || r->State == NetMdnsState::Probing;
  // Questions are read even when they go unanswered, as the answers can only be reached by passing
  // them.
  for (int i = 0; i < h.QdCount; ++i) {
    NetMdnsQuestion q;
    if (!NetMdnsReadQuestion(&reader, &q)) continue;
    if (!response && !claiming) Question(r, q, sender);
  }
  for (int i = 0; i < h.AnCount; ++i) {
    NetMdnsRecord rec;
    if (!NetMdnsReadRecord(&reader, &rec)) continue;
    if ((rec.Class & 0x7FFF) != kNetMdnsClassIn) continue;
    std::string target;
    if (rec.Type == NET_MDNS_TYPE_PTR) {
      // A second reader leaves the main cursor behind the record. It spans the whole message
      // because the target may be compressed with pointers to earlier bytes.
      NetMdnsReader at(data, length);
      at.Cursor = rec.RdataOffset;
      if (!NetMdnsReadName(&at, &target)) continue;
    }
    if (response && claiming) {
      if (rec.Type == NET_MDNS_TYPE_TXT || rec.Type == NET_MDNS_TYPE_SRV) target = rec.Name;
      if (target.empty()) continue;
      // Once its name has changed, the instance is no longer found under the old one, so a PTR,
      // SRV and TXT in one response cause a single rename.
      if (Instance* in = LookupInstance(r, target)) {
        Rename(in);
        ++r->Conflicts;
      }
    } else if (!response && !claiming && rec.Type == NET_MDNS_TYPE_PTR) {
      Instance* in = LookupInstance(r, target);
      // Only an instance marked in the batch still open qualifies; a known answer in some later
      // query must not cancel an earlier querier's question.
      if (in && in->BatchSerial == r->BatchSerial && in->Pending > 0) {
        --in->Pending;  // the querier knows this answer already
        --r->Pending;
      }
    }
  }
  // The new names need a fresh claim: the restart replaces a probe timer already running, and
  // probing begins again from its first probe after at least 6000 ms.
  if (r->Conflicts > 0) {
    r->Conflicts = 0;
    r->SendCounter = 0;
    Arm(r, kProbeSpacingMs, true, nowMs);
    r->State = NetMdnsState::HoldOff;
  }
  if (r->Pending > 0) {
    if (!truncated) ++r->BatchSerial;  // a truncated query's known answers follow: the batch stays open
    // Announcing, Pacing and AnswerDelay have a timer running, and a later Response takes in the
    // new questions.
    if (r->State != NetMdnsState::Ready) return out;
    if (truncated) {
      // The delay gives the rest of the known answers time to arrive and lower the pending counts.
      Arm(r, random_(400, 500), true, nowMs);
      r->State = NetMdnsState::AnswerDelay;
    } else if (r->Pending == r->Unicast) {
      // Unicast questions from one querier are answered at once, and the state stays Ready.
      Response(r, &out);
    } else {
      // Questions arriving during the short random delay join the same response.
      Arm(r, random_(20, 120), false, nowMs);
      r->State = NetMdnsState::AnswerDelay;
    }
  }
  return out;
}
