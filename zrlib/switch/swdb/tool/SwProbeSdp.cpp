// zr-sw-probe offer / answer: one SDP leg of the switch on SDP files, without SIP and without a
// database. The port comes from the command line (its RTP profile is an SDP file whose o= session id
// is the profile id); "answer" reads a received offer and writes the answer the leg sends, "offer"
// writes the leg's offer and, given the peer's answer, applies it and prints what was committed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/sip/sdp/SdpSession.h"
#include "zrlib/switch/sdp/SwSdpLeg.h"

namespace {

// What ParseSdp gathers and Run consumes; the initial values are the defaults the usage text
// promises. An empty Local, Nat, Out or Answer means the option was not given, and Run branches on
// that.
struct SdpOptions {
  std::string Command;
  std::string Profile, Offer, Answer, Out;
  std::string Local;
  int32_t From = 20000, To = 20009;
  int32_t Flags = 27;
  int32_t SrtpMode = SW_SDP_SECURITY_MODE_ENABLE;
  uint32_t ChannelFlags = 0;
  std::vector<int32_t> Suites{0, 1};
  int32_t AddrMode = NET_PUBLIC_ADDR_NONE;
  std::string Nat;
  bool Negotiated = false;
};

void SdpUsage(FILE* f) {
  fputs(
      "usage: zr-sw-probe answer --profile FILE --offer FILE [options]\n"
      "       zr-sw-probe offer --profile FILE [--answer FILE] [options]\n"
      "One SDP leg of the switch on SDP files. \"answer\" writes the answer to a received offer; \"offer\"\n"
      "writes the leg's offer and, with --answer, applies the peer's answer and prints what was committed.\n"
      "  --profile FILE     the port's RTP profile as SDP (its o= session id is the profile id)\n"
      "  --offer FILE       the received offer (answer)\n"
      "  --answer FILE      the peer's answer to our offer (offer); - reads it from stdin after the offer\n"
      "  --out FILE         where the SDP goes (default: stdout)\n"
      "  --local ADDR       the local RTP address (default: chosen by route towards the offer's address)\n"
      "  --ports FROM-TO    the interface's UDP range (default 20000-20009)\n"
      "  --flags N          the port's MEDIA_B_RTP_PORT_FLAGS (default 27)\n"
      "  --srtp MODE        enable, demand or disable (default enable)\n"
      "  --suites LIST      SRTP suites in order of preference, numbers, comma-separated (default 0,1)\n"
      "  --avpf             the channel supports RTP/AVPF\n"
      "  --nat-fixed ADDR   the interface's fixed public address\n"
      "  --negotiated       write every negotiated codec and crypto line instead of the answer sent\n"
      "  --help             this text\n"
      "Exit 0 on success, 3 when the leg fails (its cause on stderr), 2 on bad arguments, 1 on unreadable\n"
      "files.\n",
      f);
}

// Accepts only a text that is a number as a whole and lies in lo..hi. strtol stops at the first
// foreign character, so "12x" leaves *end at 'x' and fails; an empty text leaves *end at the
// terminator and needs its own test. On failure *out keeps its old value, so a default survives.
bool Number(const std::string& text, int32_t lo, int32_t hi, int32_t* out) {
  char* end = nullptr;
  long n = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || n < lo || n > hi) return false;
  *out = int32_t(n);
  return true;
}

// Returns nonzero when the arguments are usable and 0 when the caller should print the usage and
// exit with 2. argv[0] is the command word itself, so options start at index 1. A repeated option
// overrides the earlier one.
int ParseSdp(int argc, char** argv, SdpOptions* o) {
  o->Command = argv[0];
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string v;
    // Takes the next argument as the option's value and steps i past it. When none is left it
    // returns false, the && in the branch fails, no later name matches either, and the final else
    // rejects the command line.
    auto value = [&]() {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    if (a == "--help") {
      SdpUsage(stdout);
      exit(0);
    } else if (a == "--avpf") {
      o->ChannelFlags |= SW_SDP_CHANNEL_FLAG_AVPF_SUPPORTED;
    } else if (a == "--negotiated") {
      o->Negotiated = true;
    } else if (a == "--profile" && value()) {
      o->Profile = v;
    } else if (a == "--offer" && value()) {
      o->Offer = v;
    } else if (a == "--answer" && value()) {
      o->Answer = v;
    } else if (a == "--out" && value()) {
      o->Out = v;
    } else if (a == "--local" && value()) {
      o->Local = v;
    } else if (a == "--nat-fixed" && value()) {
      o->Nat = v;
      o->AddrMode = NET_PUBLIC_ADDR_FIXED;
    } else if (a == "--flags" && value()) {
      if (!Number(v, 0, 63, &o->Flags)) return 0;
    } else if (a == "--ports" && value()) {
      size_t dash = v.find('-');
      // Splits at the first dash: "20000-20009" gives From 20000 and To 20009. The range must hold
      // at least two ports, since To equal to From is refused.
      if (dash == std::string::npos || !Number(v.substr(0, dash), 1, 65534, &o->From) ||
          !Number(v.substr(dash + 1), 2, 65535, &o->To) || o->To <= o->From)
        return 0;
    } else if (a == "--srtp" && value()) {
      if (v == "enable")
        o->SrtpMode = SW_SDP_SECURITY_MODE_ENABLE;
      else if (v == "demand")
        o->SrtpMode = SW_SDP_SECURITY_MODE_DEMAND;
      else if (v == "disable")
        o->SrtpMode = SW_SDP_SECURITY_MODE_DISABLE;
      else
        return 0;
    } else if (a == "--suites" && value()) {
      // The list replaces the default instead of extending it, and its order is kept as the order
      // of preference. An empty item between commas, as in "0,,1", fails in Number.
      o->Suites.clear();
      std::stringstream in(v);
      for (std::string item; std::getline(in, item, ',');) {
        int32_t s;
        // The size is tested before the push, so twelve suites are taken and a thirteenth fails.
        if (!Number(item, 0, 11, &s) || o->Suites.size() == 12) return 0;
        o->Suites.push_back(s);
      }
    } else {
      return 0;
    }
  }
  // A profile is needed for both commands and an offer only for "answer"; a command word other
  // than these two is refused here.
  if (o->Profile.empty()) return 0;
  if (o->Command == "answer") return !o->Offer.empty();
  return o->Command == "offer";
}

bool ReadFile(const std::string& path, std::string* out) {
  // Reads stdin up to its end, so the peer must close its side before the run goes on.
  if (path == "-") {
    *out = std::string(std::istreambuf_iterator<char>(std::cin), {});
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  *out = std::string(std::istreambuf_iterator<char>(in), {});
  return true;
}

bool WriteOut(const std::string& path, const std::string& text) {
  if (path.empty()) {
    fwrite(text.data(), 1, text.size(), stdout);
    // With "--answer -" the peer answers what it reads here, and Run then blocks on stdin; without
    // the flush the offer could sit in the buffer while both sides wait.
    fflush(stdout);
    return true;
  }
  std::ofstream out(path, std::ios::binary);
  out << text;
  return bool(out);
}

// Passed to KerInit as the InitHook, so the provider state module is registered during the
// kernel's start, before WaitForAddresses or Run ask for its state.
void RegisterProviderState() {
  KerModuleDesc desc;
  NetPvdStateModuleDesc(&desc);
  int32_t index = -1;
  KerModuleRegister(&desc, &index);
}

// The providers learn the host's addresses and routes shortly after the start.
void WaitForAddresses() {
  // Polls every 10 ms for up to about 3 s and stops at the first address known. The state itself
  // may not exist yet, hence the null test. Running out of time is no error here: Run goes on with
  // the addresses it finds.
  for (int i = 0; i < 300; ++i) {
    NetPvdState* s = NetPvdStateGet();
    if (s && NetPvdLocalAddrNext(s, nullptr)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The index is the protocol value, so the table's order must not change: 0 is RTP/AVP and 3 is
// RTP/SAVPF. A value outside the table prints as "-".
const char* ProtocolName(int32_t p) {
  static const char* names[] = {"RTP/AVP", "RTP/AVPF", "RTP/SAVP", "RTP/SAVPF"};
  return p >= 0 && p < 4 ? names[p] : "-";
}

// Indexed by the suite numbers --suites takes. The option accepts 0 to 11 but only 0 to 5 have a
// name here, so suite 7 prints as "-".
const char* SuiteName(int32_t s) {
  static const char* names[] = {"AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32",
                                "AES_192_CM_HMAC_SHA1_80", "AES_192_CM_HMAC_SHA1_32",
                                "AES_256_CM_HMAC_SHA1_80", "AES_256_CM_HMAC_SHA1_32"};
  return s >= 0 && s < 6 ? names[s] : "-";
}

// One line per medium of what the leg committed.
std::string Committed(SwSdpLeg* leg) {
  std::string out;
  static const char* media[] = {"audio", "video", "text"};
  // The same index t selects the name, the Present flag and the medium, so the name table has to
  // follow the order of the leg's media.
  for (int t = 0; t < 3; ++t) {
    if (!leg->Present[t]) continue;
    SwSdpMedium* m = &leg->Media[t];
    SDP_S_CODEC_ATTRIB* c = m->Commit.Codec ? SdpCodecAttrib(m->Commit.Codec) : nullptr;
    char line[256];
    if (!c) {
      // The active result goes first when it is nonzero; otherwise the medium's own result is
      // shown.
      snprintf(line, sizeof line, "%s: nothing committed (result %d)\n", media[t],
               m->Active.Result ? m->Active.Result : m->Result);
    } else {
      snprintf(line, sizeof line, "%s: codec %d payload type %d, %s, port %d, suite %s tag %d\n", media[t],
               c->Id, c->PayloadType, ProtocolName(m->Commit.Protocol), m->Active.RtpPort,
               SuiteName(m->Commit.Suite), m->Commit.Tag);
    }
    out += line;
  }
  return out;
}

// Returns the exit code: 1 for file or port trouble, 2 for a bad address, 3 for a failed leg, 0
// otherwise. The kernel must be running and ctx initialised; the caller frees the ports
// afterwards, so a leg set up here has to be released on each way out.
int Run(const SdpOptions& o, SwContext* ctx) {
  std::string profile, peer, error;
  if (!ReadFile(o.Profile, &profile)) {
    fprintf(stderr, "zr-sw-probe: cannot read %s\n", o.Profile.c_str());
    return 1;
  }
  SwSdpLegConfig cfg;
  cfg.Profile = profile;
  cfg.PortFlags = o.Flags;
  cfg.Suites = o.Suites;
  NET_S_IP_ADDR local{};
  bool haveLocal = !o.Local.empty();
  if (haveLocal && !NetAddrFromText(&local, o.Local.c_str(), -1)) {
    fprintf(stderr, "zr-sw-probe: --local %s is no IP address\n", o.Local.c_str());
    return 2;
  }
  std::vector<std::string> itfs;
  // With --local the port gets that single interface; without it, one for each address the
  // provider state lists, all with the same port range.
  if (haveLocal) {
    itfs.push_back(o.Local);
  } else {
    NetPvdState* s = NetPvdStateGet();
    for (NetPvdLocalAddr* l = s ? NetPvdLocalAddrNext(s, nullptr) : nullptr; l;
         l = NetPvdLocalAddrNext(s, l)) {
      char t[NET_ADDR_TEXT_SIZE];
      NetAddrToText(&l->Key.Addr, t, sizeof t);
      itfs.push_back(t);
    }
  }
  for (const std::string& ip : itfs) {
    SW2_S_SDP_PORT_ITF_INFO i = SwSdpLegInterface(ip.c_str(), o.From, o.To);
    // The fixed public address is put on each interface, whatever its local address.
    if (o.AddrMode == NET_PUBLIC_ADDR_FIXED) {
      i.AddrMode = NET_PUBLIC_ADDR_FIXED;
      if (!NetAddrFromText(&i.NatIpAddr, o.Nat.c_str(), -1)) {
        fprintf(stderr, "zr-sw-probe: --nat-fixed %s is no IP address\n", o.Nat.c_str());
        return 2;
      }
    }
    cfg.Interfaces.push_back(i);
  }
  SwPort* port = SwSdpLegPortCreate(ctx, cfg, &error);
  if (!port) {
    fprintf(stderr, "zr-sw-probe: %s: %s\n", o.Profile.c_str(), error.c_str());
    return 1;
  }
  SwSdpLeg leg;
  SwSdpLegInit(&leg, ctx, port);
  int rc = 0;
  int32_t cause = 0;
  if (o.Command == "answer") {
    if (!ReadFile(o.Offer, &peer)) {
      fprintf(stderr, "zr-sw-probe: cannot read %s\n", o.Offer.c_str());
      // The leg is already initialised at this point, so this early return releases it, unlike the
      // returns above.
      SwSdpLegRelease(&leg);
      return 1;
    }
    SW_S_CHANNEL_SELECT_SDP select =
        SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, o.ChannelFlags, o.SrtpMode);
    // A null local address leaves the choice to the leg, by route towards the offer's address. The
    // text is written before cause is looked at, so output appears for a failed leg too.
    cause = SwSdpLegAnswer(&leg, &select, peer, haveLocal ? &local : nullptr, &error);
    if (!WriteOut(o.Out, SwSdpLegText(&leg, !o.Negotiated))) rc = 1;
  } else {
    SW_S_CHANNEL_SELECT_SDP select =
        SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_SEND_OFFER, o.ChannelFlags, o.SrtpMode);
    cause = SwSdpLegOffer(&leg, &select, haveLocal ? &local : nullptr);
    // The offer is written in full whether or not --negotiated was given; that option only affects
    // "answer".
    if (!WriteOut(o.Out, SwSdpLegText(&leg, false))) rc = 1;
    // The answer is read only after the offer is out, which lets a peer produce it from that
    // offer. If making the offer failed, no answer is read.
    if (cause == 0 && !o.Answer.empty()) {
      if (!ReadFile(o.Answer, &peer)) {
        fprintf(stderr, "zr-sw-probe: cannot read %s\n", o.Answer.c_str());
        rc = 1;
      } else {
        cause = SwSdpLegApplyAnswer(&leg, peer, &error);
        // The report avoids the stream that carries the SDP: without --out stdout holds the offer
        // alone and the report goes to stderr.
        fputs(Committed(&leg).c_str(), o.Out.empty() ? stderr : stdout);
      }
    }
  }
  if (cause != 0) {
    fprintf(stderr, "zr-sw-probe: the leg fails with cause %d%s%s\n", cause, error.empty() ? "" : ": ",
            error.c_str());
    // A file error already recorded keeps its code 1; the leg's cause is still printed.
    if (rc == 0) rc = 3;
  }
  SwSdpLegRelease(&leg);
  return rc;
}

}  // namespace

// Parses first, so bad arguments and --help end the run before a kernel exists. After that the
// order matters: collectors, kernel start, addresses, ports, then the teardown in reverse.
int SwProbeSdpMain(int argc, char** argv) {
  SdpOptions o;
  if (!ParseSdp(argc, argv, &o)) {
    SdpUsage(stderr);
    return 2;
  }
  // Set before KerInit, ahead of the provider module's start. The variable lives in this frame
  // until after KerReleaseAndJoin, so it outlasts the kernel's threads.
  NetPvdCollectors collectors = NetLinuxCollectors();
  NetPvdSetCollectors(&collectors);
  KerStartParams p;
  KerStartParamsInit(&p);
  p.SchedulerThreads = 1;
  p.InitHook = RegisterProviderState;
  KerInit(&p, nullptr);
  KerWaitStarted();
  // Given --local, Run does not list the host's addresses, so there is nothing to wait for.
  if (o.Local.empty()) WaitForAddresses();
  int rc;
  {
    SwContext ctx{};
    SwPortsInit(&ctx);
    rc = Run(o, &ctx);
    // The ports are freed while the kernel still runs and after Run has released its leg; the stop
    // is requested only then.
    SwPortsFree(&ctx);
  }
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
  return rc;
}
