// The DNS-SD advertiser's protocol engine: services and their instances as the application asks
// to advertise them, and one responder per bind address that claims its instances' names by
// probing, announces them, answers queries (known answers suppressed, unicast answers where every
// question asked for one), and renames an instance to "Name (2)", "Name (3)" ... when another
// host answers for its name while it is being claimed.
//
// No sockets and no kernel here: the "DNS-SD" thread owns one NetMdnsAdvertiser, opens a UDP
// transport for each responder the engine reports, passes in what the transports deliver and the
// responders' timer expiries, and sends what comes back. Time is monotonic milliseconds.
//
//   NetMdnsAdvertiser adv;
//   NetMdnsChanges c = adv.Advertise(entry, now);     // c.Opened: responders needing a transport
//   adv.TransportReady(bind, now);                    // probing starts
//   std::vector<NetMdnsSend> out = adv.Timer(bind, now);  // at adv.NextDueMs(bind)
//   out = adv.Receive(bind, sender, ownAddr, data, length, now);
//
// Calls: the mDNS codec and the address helpers. Not thread-safe: one thread drives it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/net/net/NetMdns.h"

enum class NetMdnsState { Idle = 0, HoldOff = 1, Probing = 2, Announcing = 3, Pacing = 4, AnswerDelay = 5, Ready = 6 };

constexpr uint32_t kNetMdnsPort = 5353;

struct NetMdnsItf {
  int32_t IfId = 0;
  int32_t PrefixLength = 0;
  NET_S_TCPUDP_ADDR BindAddr{};  // port 5353 as the application sends it
};

// One advertise entry: no interfaces withdraws the service.
struct NetMdnsAdvertiseEntry {
  std::string Domain;   // "local"
  std::string Service;  // "_http._tcp"
  std::string Instance;
  int32_t Port = 0;
  std::vector<NetMdnsItf> Itfs;
  std::vector<std::pair<std::string, std::string>> Txt;
};

// Responders made (need their transport opened) and destroyed (transport to release), by bind address.
struct NetMdnsChanges {
  std::vector<NET_S_TCPUDP_ADDR> Opened;
  std::vector<NET_S_TCPUDP_ADDR> Closed;
};

struct NetMdnsSend {
  NET_S_TCPUDP_ADDR To;
  std::vector<uint8_t> Bytes;
};

class NetMdnsAdvertiser {
 public:
  // random(a, b): a uniform integer in [a, b]; the default draws from a seeded generator.
  explicit NetMdnsAdvertiser(std::function<int32_t(int32_t, int32_t)> random = nullptr);
  ~NetMdnsAdvertiser();
  NetMdnsAdvertiser(const NetMdnsAdvertiser&) = delete;
  NetMdnsAdvertiser& operator=(const NetMdnsAdvertiser&) = delete;

  NetMdnsChanges Advertise(const NetMdnsAdvertiseEntry& entry, int64_t nowMs);
  void TransportReady(const NET_S_TCPUDP_ADDR& bind, int64_t nowMs);
  void TransportDown(const NET_S_TCPUDP_ADDR& bind);
  std::vector<NetMdnsSend> Timer(const NET_S_TCPUDP_ADDR& bind, int64_t nowMs);
  // ownAddr: the local address the datagram arrived at (packet information); null when unknown,
  // and such a datagram is dropped, as its sender cannot be checked.
  std::vector<NetMdnsSend> Receive(const NET_S_TCPUDP_ADDR& bind, const NET_S_TCPUDP_ADDR& sender,
                                   const NET_S_IP_ADDR* ownAddr, const uint8_t* data, size_t length, int64_t nowMs);

  // When the responder's timer expires next (-1: not armed, or no such responder).
  int64_t NextDueMs(const NET_S_TCPUDP_ADDR& bind) const;
  NetMdnsState State(const NET_S_TCPUDP_ADDR& bind) const;
  // Current full names of the responder's instances, in creation order.
  std::vector<std::string> FullNames(const NET_S_TCPUDP_ADDR& bind) const;
  size_t ResponderCount() const;

  struct Service;
  struct Instance;
  struct Responder;

 private:
  struct AddrLess {
    bool operator()(const NET_S_TCPUDP_ADDR& a, const NET_S_TCPUDP_ADDR& b) const;
  };
  Responder* FindResponder(const NET_S_TCPUDP_ADDR& bind) const;
  Instance* LookupInstance(const Responder* r, const std::string& fullName) const;
  // With changes: a responder left without instances goes at once and is reported there.
  void DestroyInstance(Instance* in, NetMdnsChanges* changes);
  void DropEmptyResponders(NetMdnsChanges* changes);
  void StartProbing(Responder* r, int64_t nowMs);
  void Arm(Responder* r, int64_t periodMs, bool restart, int64_t nowMs);
  void Rename(Instance* in);
  void Mark(Responder* r, Instance* in, uint16_t qclass, const NET_S_TCPUDP_ADDR& sender);
  void Question(Responder* r, const NetMdnsQuestion& q, const NET_S_TCPUDP_ADDR& sender);
  NetMdnsInstance View(const Responder* r, const Instance* in) const;
  NetMdnsSend Probe(Responder* r);
  bool Response(Responder* r, std::vector<NetMdnsSend>* out);

  std::function<int32_t(int32_t, int32_t)> random_;
  std::map<NET_S_TCPUDP_ADDR, std::unique_ptr<Responder>, AddrLess> responders_;
  std::map<std::string, std::unique_ptr<Service>> services_;  // by lower-case "domain/service"
  std::map<std::string, Instance*> instances_;               // by lower-case key with interface and bind address
};
