// SipNetAttackDetect: a SIP port's attack detection. Links report offences per source address;
// once a second (the port's period) the detector sums them per source, raises one alert per source
// whose offences in a period exceed the threshold (the database then blocks it), and ends a source
// once its window of the relax time holds no offence, reporting the end of an alerted one.
//
// The detector keeps no timers or messages of its own: its Io says what to log, what to tell the
// database and when the period timer runs. The window covers a = ceil(RelaxTout / PortTout)
// periods in n = ceil(a / b) slots of b = ceil(a / 20) periods each.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/core/netaddr/NetAddr.h"

struct SipNetAttackRules {
  int32_t UdpId = -1, TcpId = -1, TlsId = -1, LogId = -1;
};

struct SipNetAttackIo {
  virtual ~SipNetAttackIo() = default;
  virtual void Log(bool error, const std::string& text) = 0;  // the event log (syslog)
  // DB_PORT_ATTACK_DETECTED: the source and its first offending message as text (credentials masked).
  virtual void Detected(const NET_S_IP_ADDR& source, const std::string& packet) = 0;
  virtual void Stopped(const SipNetAttackRules& rules) = 0;  // DB_PORT_ATTACK_STOPPED
  virtual void PeriodTimer(bool run) = 0;
  // Sources that are never counted (the accounts' proxies and registrars: a spoofed source
  // address must not get them blocked).
  virtual bool Exempt(const NET_S_IP_ADDR&) { return false; }
};

struct SipNetAttackConfig {
  bool Enable = false;
  uint32_t Threshold = 20, PortTout = 1000, RelaxTout = 10000, StartTout = 300000;  // ms
  uint32_t SecCtxTout = 1000;  // ms a challenge waits for its answer before it counts as an offence
};

struct SipNetAttackSource {
  NET_S_IP_ADDR Addr{};
  uint32_t Count = 0;  // offences of the current period
  bool Alerted = false;
  int Countdown = 0;             // periods to the next slot
  uint32_t Accum = 0;            // offences of the current slot
  std::vector<uint32_t> Window;  // slot totals, oldest first
  uint64_t Sum = 0;
  bool HasRules = false;
  SipNetAttackRules Rules;
  std::string FirstPacket;
};

struct SipNetAttackDetect {
  static constexpr size_t kMaxSources = 4096;
  std::mutex Mu;
  SipNetAttackIo* Io = nullptr;
  SipNetAttackConfig Cfg;
  bool Active = false;
  bool OffLogged = false;
  uint32_t Slots = 0, PerSlot = 0;        // n and b
  std::list<SipNetAttackSource> Sources;  // in order of their first offence
};

// Ends every source and applies the configuration; false when detection stays off (disabled, or a
// period or relax time of 0, which is logged once). Counting starts at once without StartTout;
// else the caller starts the start timer and calls SipNetAttackStart when it fires.
bool SipNetAttackConfigure(SipNetAttackDetect* d, SipNetAttackIo* io, const SipNetAttackConfig& cfg);
void SipNetAttackStart(SipNetAttackDetect* d);
// Offences of a source (any thread); dropped while inactive, for exempt sources, and for new
// sources beyond 4096.
void SipNetAttackCount(SipNetAttackDetect* d, const NET_S_IP_ADDR& source, uint32_t count,
                       const std::string& firstPacket);
void SipNetAttackTick(SipNetAttackDetect* d);
// The database's block rules for a source; a source already gone has them removed at once.
void SipNetAttackBlocked(SipNetAttackDetect* d, const NET_S_IP_ADDR& source, const SipNetAttackRules& rules);
// The SIP text of an offending message with the values of Authorization and Proxy-Authorization
// replaced, for the attack log.
std::string SipNetAttackMaskCredentials(const std::string& text);

// ---- a link's challenges ----
// The challenges a link sent that wait for their answer (only while the port detects attacks):
// the contexts of one challenge response form one chain with one deadline; a verified answer takes
// its chain away; a chain whose deadline passed is an offence of the link's peer.
struct SipNetSecCtxTable {
  struct Chain {
    std::vector<uint64_t> Ids;
    uint64_t DeadlineMs = 0;
    std::string Request;  // the challenged request as SIP text
  };
  std::list<Chain> Chains;  // oldest first: every chain gets the same timeout
};
void SipNetSecCtxAdd(SipNetSecCtxTable* t, std::vector<uint64_t> ids, std::string request,
                     uint64_t deadlineMs);
// A context was answered with credentials that verified: its chain goes.
void SipNetSecCtxUsed(SipNetSecCtxTable* t, uint64_t id);
// Takes out the chains whose deadline is before nowMs (UINT64_MAX: all): how many, and the first
// one's request.
uint32_t SipNetSecCtxExpire(SipNetSecCtxTable* t, uint64_t nowMs, std::string* firstRequest);

// ---- the detector of a SIP port ----
struct SipNetNetPort;
// The private messages of the port's period and start timers (group PRIVATE, to the port).
inline constexpr uint16_t SIP_NET_PRIVATE_ATTACK_TICK = 20;
inline constexpr uint16_t SIP_NET_PRIVATE_ATTACK_START = 21;

struct SipNetPortAttack {
  SipNetAttackDetect Detect;
  std::unique_ptr<SipNetAttackIo> Io;
  KerMessTimer* Period = nullptr;  // made at the first configuration, on the port's turn
  KerMessTimer* Start = nullptr;
};
// The port applied a configuration (its turn): every source ends, detection starts afresh.
void SipNetPortAttackConfigure(SipNetNetPort* port);
// The port's timers and DB_PORT_ATTACK_BLOCKED; false for any other message.
bool SipNetPortAttackMessage(SipNetNetPort* port, KerMess* m);
// The port's object ends: every source ends (their rules are given back to the database).
void SipNetPortAttackDestroy(SipNetNetPort* port);
// Offences of a source seen by a link (any thread).
void SipNetPortAttackCount(SipNetNetPort* port, const NET_S_IP_ADDR& source, uint32_t count,
                           const std::string& firstRequest);
