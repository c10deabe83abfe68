// zr-sw-probe: runs a kernel with the providers' address state (netlink), a "DBItf" thread on a
// PostgreSQL database with the network, storage, port and media tables and the switch's DB module
// "SW", and a probe thread that subscribes as the switch would. It prints every message the module
// sends (PORT_UPDATE_REQ decoded field by field, PORT_RELEASE_REQ, the tone patterns,
// DB_UPDATE_GLOBALS_IND) and, with
// --pool, applies each update to an SDP port of its own and prints the port's interfaces with the
// order in which their port-pair pools hand out pairs. Change the tables with psql while it runs.
// The password comes from PGPASSWORD, never from the command line.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/core/lang/KerLang.h"
#include "zrlib/core/textcodec/TextCodec.h"
#include "zrlib/db/db/DbEnums.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbPg.h"
#include "zrlib/fs/fs/FsDbModule.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/media/gen/MediaToneGen.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sip/portstack/PsDb.h"
#include "zrlib/switch/sw/SwGeneratorClass.h"
#include "zrlib/switch/sw/SwPort.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwSdpPort.h"
#include "zrlib/switch/sw/SwThread.h"
#include "zrlib/switch/swdb/SwDb.h"
#include "zrlib/switch/swdb/SwDbProgress.h"
#include "zrlib/switch/swdb/tool/ConfMode.h"
#include "zrlib/switch/swdb/tool/CycleMode.h"
#include "zrlib/switch/swdb/tool/LegsMode.h"
#include "zrlib/switch/swdb/tool/ProbeThreads.h"
#include "zrlib/switch/swdb/tool/StackMode.h"

namespace {

// Turns the command line into exactly one run mode, brings up the kernel and then the database
// thread, and only then starts that mode's threads. The threads work by messages alone: their
// context is a pointer to a Probe or Owner in main's frame, so main joins the kernel before those
// objects go. In the switch mode the owner thread moves from port registration to allocating,
// connecting and freeing channels, each step set off by the answers to the one before. main
// meanwhile polls in 20 ms ticks and learns of progress through two atomics in Owner and the
// signal flag.
struct Options {
  std::string Host = "127.0.0.1";
  int32_t Port = 5432;
  std::string DbName;
  std::string User = "postgres";
  // 0 sets no time limit: main's wait then ends on a signal or, in the switch mode, once every
  // channel is freed.
  int32_t Seconds = 0;
  bool Pool = false;
  int32_t Channels = 0;    // the switch mode's generator channels per mixer; 0: the subscriber mode
  int32_t Mixers = 1;      // the switch mode's connected sets, one mixer each
  int32_t Hold = 0;        // seconds the switch mode keeps its mixers before it frees the channels
  int32_t Cycles = 0;      // the cycle mode's channel pairs per round; 0: none
  int32_t Rounds = 0;      // the cycle mode's rounds; 0: five
  int32_t Schedulers = 2;  // the kernel's scheduler threads
  int32_t StackAddr = 0;   // the stack mode's port; 0: none
  ConfModeOptions Legs;    // the conference and tone modes (Legs.Legs 0: neither)
  bool Conf = false;       // --conf, not --tone
  int32_t Bridge = 0;      // --bridge
};

// Takes the stream so that --help can write to stdout and exit 0, while refused arguments write to
// stderr and exit 2.
void Usage(FILE* f) {
  fputs(
      "usage: zr-sw-probe --dbname NAME [--host ADDR] [--port N] [--user NAME] [--for SECONDS]\n"
      "                   [--pool | --switch N [--mixers K] [--hold SECONDS] | --stack ADDR |\n"
      "                    --cycles N [--rounds R] |\n"
      "                    (--conf N --bridge M | --tone N --program ID) --legs-file FILE\n"
      "                    --gen-port P [--gen-sockets G] [--rtp-ports FROM-TO] [--hold SECONDS]]\n"
      "                   [--schedulers N]\n"
      "       zr-sw-probe offer|answer ... (one SDP leg on SDP files; zr-sw-probe answer --help)\n"
      "       zr-sw-probe legs ... (SDP call legs for a load generator; zr-sw-probe legs --help)\n"
      "Runs the switch's DB module \"SW\" on a PostgreSQL database (tables made when missing) with a probe\n"
      "that subscribes as the switch does, and prints each message the module sends it.\n"
      "  --dbname NAME    database (a lower-case identifier; created when missing)\n"
      "  --host ADDR      server address (default 127.0.0.1)\n"
      "  --port N         server port (default 5432)\n"
      "  --user NAME      login (default postgres); the password is read from PGPASSWORD\n"
      "  --for SECONDS    stop after this many seconds (default: run until interrupted)\n"
      "  --pool           keep an SDP port per update and print its interfaces and pair pools\n"
      "  --switch N       run the switch thread itself (it subscribes) with the resource manager, the\n"
      "                   AV matrix and generator elements and ENDPOINT port 65001 of the generator\n"
      "                   channel class; allocate N channels (2-64), connect each to the next and\n"
      "                   print every answer the port's owner gets; then free them and end\n"
      "  --mixers K       with --switch: K sets of N channels (1-1000), each connected in itself, so\n"
      "                   K mixers of N generators each\n"
      "  --hold SECONDS   with --switch: keep the mixers this long once all are connected, then free;\n"
      "                   with --conf or --tone: keep the legs this long once all are ready\n"
      "  --cycles N       run the switch thread and, in each round, N times: allocate a pair of channels\n"
      "                   on the built-in SP port, connect, disconnect and free them; then N times a bare\n"
      "                   ping-pong of eight messages between two kernel threads; print both rates\n"
      "  --rounds R       with --cycles: rounds (1-100, default 5); medians and their ratio at the end\n"
      "  --conf N         run the switch with the media engine and N SDP legs (1-4000) on SDP port 4097,\n"
      "                   each answering an offer of PCMU 20 ms from 127.0.0.1, in conference bridges\n"
      "  --bridge M       with --conf: legs per bridge (2-64; N a multiple of M)\n"
      "  --tone N         the same N SDP legs without bridges, each hearing a progress program\n"
      "  --program ID     with --tone: the program (SW_PROGRESS Id, language 9) each leg hears; a leg\n"
      "                   connected to nothing opens no media at all\n"
      "  --legs-file FILE with --conf or --tone: written once every leg has its answer, as rtp-loadgen\n"
      "                   reads it: INDEX GENPORT SWITCHPORT PCMU, one line a leg\n"
      "  --gen-port P     the load generator's first port: leg k's offer names 127.0.0.1:P + 2 (k % G)\n"
      "  --gen-sockets G  generator ports the legs are spread over (1-1000, default 1)\n"
      "  --rtp-ports FROM-TO  the SDP port's UDP range on 127.0.0.1 (default 30000-39999)\n"
      "  --schedulers N   the kernel's scheduler threads (1-64, default 2)\n"
      "  --stack ADDR     run a port stack of the VoIP thread's settings on the port modules \"PsPort\" and\n"
      "                   \"PsCommon\" with doubles of CP and MS and a protocol side; bring virtual port\n"
      "                   ADDR (1-2147483647) from login to started and logged in to CP, printing each\n"
      "                   message the doubles get and each state of its PS_PORT_INFO row; then end\n"
      "  --help           this text\n"
      "Exit 2 on bad arguments, 1 when the database layer does not start or (--switch) the channels\n"
      "were not all connected and freed within --for, or (--stack) the port did not reach READY with one\n"
      "CP login, or (--conf, --tone) a bridge, leg or connection was refused or not answered in 30 s.\n",
      f);
}

// Returns 0 on bad arguments and non-zero otherwise; --help does not return at all. The loop
// checks each value against its own range, and the rules between options come after it, so options
// may stand in any order.
int Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it. With none left it returns
    // false, so the option's branch is not taken and the chain falls through to the final return
    // 0: a trailing "--port" is refused in that way.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help") {
      Usage(stdout);
      exit(0);
    } else if (a == "--pool") {
      o->Pool = true;
    } else if (a == "--stack" && value(&v)) {
      char* end = nullptr;
      long n = strtol(v.c_str(), &end, 10);
      // strtol leaves end on the first character it could not use, so "12x" is refused by *end. An
      // empty value leaves *end at the terminator and reads as 0, hence the separate test for
      // empty.
      if (v.empty() || *end || n < 1 || n > 2147483647L) return 0;
      o->StackAddr = int32_t(n);
    } else if ((a == "--conf" || a == "--tone" || a == "--bridge" || a == "--program" || a == "--gen-port" ||
                a == "--gen-sockets") &&
               value(&v)) {
      char* end = nullptr;
      long n = strtol(v.c_str(), &end, 10);
      // A bridge needs at least two legs; the other options in this group start at 1, which also
      // keeps 0 free to mean "not given" in the checks after the loop.
      long lo = a == "--bridge" ? 2 : 1;
      long max = a == "--bridge"        ? 64
                 : a == "--program"     ? 2147483647L
                 : a == "--gen-port"    ? 65534
                 : a == "--gen-sockets" ? 1000
                                        : 4000;
      if (v.empty() || *end || n < lo || n > max) return 0;
      if (a == "--conf" || a == "--tone") {
        // --conf and --tone share the leg count, so a second one of either is refused here rather
        // than overwriting the first.
        if (o->Legs.Legs) return 0;
        o->Legs.Legs = int32_t(n);
        o->Conf = a == "--conf";
      }
      if (a == "--bridge") o->Bridge = int32_t(n);
      if (a == "--program") o->Legs.Program = int32_t(n);
      if (a == "--gen-port") o->Legs.GenPort = int32_t(n);
      if (a == "--gen-sockets") o->Legs.GenSockets = int32_t(n);
    } else if (a == "--rtp-ports" && value(&v)) {
      int from = 0, to = 0;
      char rest = 0;
      // The third conversion catches trailing text: "30000-39999" yields 2 and passes,
      // "30000-39999x" yields 3 and is refused. Equal bounds are refused too, as to must be
      // greater than from.
      if (sscanf(v.c_str(), "%d-%d%c", &from, &to, &rest) != 2 || from < 1024 || to > 65535 || to <= from)
        return 0;
      o->Legs.RtpFrom = from;
      o->Legs.RtpTo = to;
    } else if (a == "--legs-file" && value(&o->Legs.LegsFile)) {
    } else if (a == "--dbname" && value(&o->DbName)) {
    } else if (a == "--host" && value(&o->Host)) {
    } else if (a == "--user" && value(&o->User)) {
    } else if ((a == "--port" || a == "--for" || a == "--switch") && value(&v)) {
      char* end = nullptr;
      long n = strtol(v.c_str(), &end, 10);
      long max = a == "--port" ? 65535 : a == "--for" ? 86400 : 64;
      // --switch needs two channels for there to be anything to connect. --port and --for accept
      // 0, which for --for is the same as leaving it out.
      if (v.empty() || *end || n < (a == "--switch" ? 2 : 0) || n > max) return 0;
      (a == "--port" ? o->Port : a == "--for" ? o->Seconds : o->Channels) = int32_t(n);
    } else if ((a == "--mixers" || a == "--hold" || a == "--cycles" || a == "--rounds" ||
                a == "--schedulers") &&
               value(&v)) {
      char* end = nullptr;
      long n = strtol(v.c_str(), &end, 10);
      long max = a == "--mixers"   ? 1000
                 : a == "--hold"   ? 86400
                 : a == "--cycles" ? 10000000
                 : a == "--rounds" ? 100
                                   : 64;
      if (v.empty() || *end || n < 1 || n > max) return 0;
      (a == "--mixers"   ? o->Mixers
       : a == "--hold"   ? o->Hold
       : a == "--cycles" ? o->Cycles
       : a == "--rounds" ? o->Rounds
                         : o->Schedulers) = int32_t(n);
    } else {
      return 0;
    }
  }
  ConfModeOptions& legs = o->Legs;
  // Each chosen mode adds one, and more than one is refused. A sum of 0 is the plain subscriber,
  // and --pool is the subscriber with an extra, which is why it excludes the other modes as well.
  if (int(o->Pool) + int(o->Channels != 0) + int(o->StackAddr != 0) + int(o->Cycles != 0) +
          int(legs.Legs != 0) >
      1)
    return 0;
  // Options that only refine a mode are refused without it: --mixers needs --switch, --rounds
  // needs --cycles, and --hold needs --switch, --conf or --tone. Mixers is compared with its
  // default, so an explicit "--mixers 1" passes in any mode.
  if ((!o->Channels && o->Mixers != 1) || (!o->Channels && !legs.Legs && o->Hold) ||
      (!o->Cycles && o->Rounds))
    return 0;
  if (legs.Legs) {
    // --conf takes a bridge size that divides its legs, --tone a program.
    if (o->Conf ? !o->Bridge || legs.Legs % o->Bridge || legs.Program : o->Bridge || !legs.Program) return 0;
    // Neither the legs file nor the generator's port has a default, so both must be given.
    if (legs.LegsFile.empty() || !legs.GenPort) return 0;
    legs.BridgeSize = o->Bridge;
    // RtpFrom is at least 1024 when given, so 0 marks a missing --rtp-ports and both bounds are
    // filled in together.
    if (!legs.RtpFrom) legs.RtpFrom = 30000, legs.RtpTo = 39999;
    // Checks the highest generator port an offer can name. With --gen-port 65000 and 300 sockets,
    // 4000 legs would reach 65000 + 2 * 299 = 65598 and are refused, while 100 legs use only 100
    // sockets, reach 65198 and pass.
    if (legs.GenPort + 2 * (std::min(legs.GenSockets, legs.Legs) - 1) > 65535) return 0;
    legs.Hold = o->Hold;
  } else if (o->Bridge || legs.Program || legs.GenPort || legs.GenSockets != 1 || legs.RtpFrom ||
             !legs.LegsFile.empty()) {
    // Without --conf or --tone, the options that belong to those modes are refused rather than
    // ignored.
    return 0;
  }
  // The database name is the one argument without a default that every mode needs.
  return !o->DbName.empty() && DbPgDbNameValid(o->DbName.c_str());
}

// An address whose Version is 0 counts as not set and prints as "-".
std::string Text(const NET_S_IP_ADDR& a) {
  if (!a.Version) return "-";
  char t[NET_ADDR_TEXT_SIZE];
  NetAddrToText(&a, t, sizeof t);
  return t;
}

const char* MediaName(int32_t t) {
  return t == SDP_E_MEDIA_AUDIO   ? "audio"
         : t == SDP_E_MEDIA_VIDEO ? "video"
         : t == SDP_E_MEDIA_TEXT  ? "text"
                                  : "other";
}

// Names the parts of the port that an update carries, from a bit mask in the first four bytes of
// Spec. A missing element gives "?", a mask without the GIVEN bit means the sender named no parts,
// and GIVEN with no part bit prints "base".
std::string PartsText(KerMess* m) {
  const auto* pi = static_cast<SW_S_PORT_INFO*>(KerMessFindIe(m, SW_IE_PORT_INFO));
  if (!pi) return "?";
  uint32_t p = 0;
  // Copied out with memcpy because Spec is not declared as a uint32_t; this avoids relying on its
  // alignment or type.
  memcpy(&p, pi->Spec, 4);
  if (!(p & SW_SDP_PORT_PARTS_GIVEN)) return "all (not named)";
  std::string s;
  if (p & SW_SDP_PORT_PART_ALL) s += " all";
  if (p & SW_SDP_PORT_PART_INTERFACES) s += " interfaces";
  if (p & SW_SDP_PORT_PART_CODECS) s += " codecs";
  if (p & SW_SDP_PORT_PART_CRYPTO) s += " crypto";
  // Each name was appended with a space before it, so the first character is dropped: " interfaces
  // codecs" becomes "interfaces codecs".
  return s.empty() ? "base" : s.substr(1);
}

// Prints only what the message holds: each element is looked up on its own and skipped when
// absent, since an update may carry just some parts. A port address that is missing shows as -1.
void PrintUpdate(KerMess* m) {
  auto* addr = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR));
  printf("PORT_UPDATE_REQ port %d parts %s\n", addr ? *addr : -1, PartsText(m).c_str());
  if (auto* s = static_cast<SW2_S_SDP_PORT_INFO*>(KerMessFindIe(m, SW2_IE_SDP_PORT_INFO)))
    printf("  settings Flags %d JbDelay %d JbDepth %d LongTermGlitch %d RtcpReportInterval %d ProfileId %d\n",
           s->Flags, s->JbDelay, s->JbDepth, s->LongTermGlitch, s->RtcpReportInterval, s->ProfileId);
  // The interface element can occur many times, so the search continues from the last one found
  // until it returns null.
  for (void* ie = KerMessFindIe(m, SW2_IE_SDP_PORT_ITF_INFO); ie;
       ie = KerMessFindNextIe(m, ie, SW2_IE_SDP_PORT_ITF_INFO)) {
    auto* i = static_cast<SW2_S_SDP_PORT_ITF_INFO*>(ie);
    printf("  interface %s AddrMode %d NatIpAddr %s ports %d-%d Dscp %d,%d,%d\n", Text(i->IpAddr).c_str(),
           i->AddrMode, Text(i->NatIpAddr).c_str(), i->PortFrom, i->PortTo, i->Dscp[0], i->Dscp[1],
           i->Dscp[2]);
  }
  for (void* s = KerMessFindIe(m, SDP_IE_SESSION); s; s = KerMessFindNextIe(m, s, SDP_IE_SESSION)) {
    // The session's attributes hold the profile in Id and the quality in Version; a session
    // without them prints 0 for both.
    auto* sa = static_cast<SDP_S_SESSION_ATTRIB*>(KerIeFindChild(s, SDP_IE_SESSION_ATTRIB));
    printf("  session profile %llu quality %llu:", sa ? (unsigned long long)sa->Id : 0ull,
           sa ? (unsigned long long)sa->Version : 0ull);
    // Media and codec elements are children of the same session and are printed in message order
    // on one line, so a codec stands after whatever media element precedes it.
    for (void* c = KerIeFirstChild(s); c; c = KerIeNextChild(s, c)) {
      if (KerIeHeader(c)->Type == SDP_IE_MEDIA) {
        SDP_S_MEDIA_ATTRIB* ma = SdpMediaAttrib(c);
        printf(" %s", ma ? MediaName(ma->Type) : "?");
      } else if (KerIeHeader(c)->Type == SDP_IE_CODEC) {
        SDP_S_CODEC_ATTRIB* ca = SdpCodecAttrib(c);
        const SdpRtpCodecInfo* info = ca ? SdpRtpCodecLookup(ca->Id) : nullptr;
        // A codec that the lookup does not know still prints its payload type, with "?" for the
        // name.
        if (ca) printf(" %s/%d", info ? info->Name : "?", ca->PayloadType);
      }
    }
    printf("\n");
  }
  if (auto* ci = static_cast<SW2_S_SDP_PORT_CRYPTO_INFO*>(KerMessFindIe(m, SW2_IE_SDP_PORT_CRYPTO_INFO))) {
    printf("  crypto");
    for (int32_t v : ci->ValidSuite) printf(" %d", v);
    printf("\n");
  }
}

const char* ToneActionName(uint32_t a) {
  return a == SW_TONE_ACTION_SILENT      ? "SILENT"
         : a == SW_TONE_ACTION_GEN_425HZ ? "GEN_425Hz"
         : a == SW_TONE_ACTION_THROUGH   ? "THROUGH"
         : a == SW_TONE_ACTION_REPEAT    ? "REPEAT"
                                         : "?";
}

// Walks the elements in message order because a pattern does not name its tone source: the key
// element before it starts the output line and the pattern completes it.
void PrintTones(KerMess* m) {
  printf("DB_PROGRESS_TONE_LOAD_IND\n");
  for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie)) {
    if (KerIeHeader(ie)->Type == SW_IE_PROGRESS_KEY) {
      auto* k = static_cast<SW_S_PROGRESS_KEY*>(ie);
      printf("  tone source %d language %d:", k->ProgressId, k->LanguageId);
    } else if (KerIeHeader(ie)->Type == SW_IE_PROGRESS_TONE_PATTERN) {
      auto* items = static_cast<uint32_t*>(ie);
      // The element's length in bytes gives the number of 32-bit items. Each item holds the action
      // in its upper half and a value in its lower half, so 0x000103E8 is action code 1 with value
      // 1000.
      uint32_t n = uint32_t(KerIeHeader(ie)->Len) / 4;
      // At most eight items are printed; a longer pattern ends with its full item count instead.
      for (uint32_t k = 0; k < n && k < 8; ++k)
        printf(" %s %u", ToneActionName(items[k] >> 16), items[k] & 0xffffu);
      if (n > 8) printf(" ... (%u items)", n);
      printf("\n");
    }
  }
}

// Prints nothing for a port without SDP data.
void PrintPools(SwPort* port) {
  SwSdpPortData* d = SwSdpPortOf(port);
  if (!d) return;
  printf("  port %d generation %u interfaces %zu\n", port->VirtAddr, SwSdpPortGeneration(d),
         SwSdpPortInterfaces(d).size());
  for (SwSdpInterface* i : SwSdpPortInterfaces(d)) {
    // The listing below has to allocate to learn the order, so it works on a local copy of the
    // pool and not through the port's own object.
    SwSdpPool copy = i->Pool;
    printf("  pool %s %d-%d pairs %u entry %u byte(s) first:", Text(i->Info.IpAddr).c_str(), i->PoolFrom,
           i->PoolTo, copy.Pairs, copy.Width);
    std::vector<int32_t> order;
    // Allocates until -1 reports the pool empty, which gives the complete order. Only the first
    // six pairs are printed, followed by the last one when there are more.
    for (int32_t v; (v = SwSdpPoolAlloc(&copy)) != -1;) order.push_back(v);
    for (size_t k = 0; k < order.size() && k < 6; ++k) printf(" %d", order[k]);
    if (order.size() > 6) printf(" ... last %d", order.back());
    printf("\n");
  }
}

// State of the subscriber thread. It lives in main, which fills Opts and Db before it creates the
// thread and keeps the object until the kernel has been joined.
struct Probe {
  Options Opts;
  KER_T_HANDLE Db = 0;
  SwContext Ctx{};
};

// The thread context holds a single pointer to the Probe, so its size is that of the pointer and
// not of the struct.
uint32_t ProbeSize() {
  return sizeof(Probe*);
}

void ProbeCreate(void* ctx, void* init) {
  auto* p = static_cast<Probe*>(init);
  *static_cast<Probe**>(ctx) = p;
  // The handle can only be taken here, on the new thread itself. SwPortsInit comes before the
  // subscription, so the port table exists by the time the first update arrives.
  p->Ctx.OwnHandle = KerGetCurrentHandle();
  SwPortsInit(&p->Ctx);
  KerSetReady(1);
  // Sent with this thread's own handle as the sender, which tells the module where its messages
  // should go.
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_SUBSCRIBE_REQ, 0),
                  p->Db, p->Ctx.OwnHandle);
}

// Frees the ports still in the table; the Probe itself belongs to main.
void ProbeDestroy(void* ctx) {
  Probe* p = *static_cast<Probe**>(ctx);
  SwPortsFree(&p->Ctx);
}

// Prints each message by group and id, leaving system messages to the kernel's default handling.
// Anything not recognised is still shown with its numbers and length, so that nothing the module
// sends goes unseen.
int ProbeHandler(void* ctx, KerMess* m) {
  Probe* p = *static_cast<Probe**>(ctx);
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group == KER_MESS_GROUP_SW_PROVIDER && m->Id == KER_MESS_ENUM_SW_PROVIDER_PORT_UPDATE_REQ) {
    PrintUpdate(m);
    if (p->Opts.Pool) {
      // The update is applied before the port is looked up, so that the pools printed are those
      // after the change.
      SwPortUpdate(&p->Ctx, m);
      auto* addr = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR));
      if (SwPort* port = addr ? SwPortFind(&p->Ctx, *addr) : nullptr) PrintPools(port);
    }
  } else if (m->Group == KER_MESS_GROUP_SW_PROVIDER && m->Id == KER_MESS_ENUM_SW_PROVIDER_PORT_RELEASE_REQ) {
    auto* addr = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR));
    printf("PORT_RELEASE_REQ port %d\n", addr ? *addr : -1);
    // Ports enter the table only through the --pool branch above, so without that option there is
    // nothing here to destroy.
    if (SwPort* port = addr ? SwPortFind(&p->Ctx, *addr) : nullptr) SwPortDestroy(port);
  } else if (m->Group == KER_MESS_GROUP_SW2_PRIVATE &&
             m->Id == KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_TONE_LOAD_IND) {
    PrintTones(m);
  } else if (m->Group == KER_MESS_GROUP_SW2_PRIVATE &&
             m->Id == KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_GLOBALS_IND) {
    auto* g = static_cast<SW2_S_GLOBAL_INFO*>(KerMessFindIe(m, SW2_IE_GLOBAL_INFO));
    printf("DB_UPDATE_GLOBALS_IND Flags %u\n", g ? g->Flags : 0u);
  } else {
    printf("message %u/%u (%u bytes)\n", m->Group, m->Id, m->Len);
  }
  // Output to a pipe or file is block buffered, so it is flushed after each message to let a
  // reader follow the run as it happens.
  fflush(stdout);
  return 0;
}

// ---- the switch mode ----

constexpr int32_t kEndpointAddr = 65001;

// The owner of the ENDPOINT port: registers it, allocates the channels, connects each to the next
// and prints what it is answered.
struct Owner {
  // Set before the owner thread is created, because OwnerCreate already sends to it.
  KER_T_HANDLE Switch = 0;
  // Written by the owner thread and read by main to address kFreeAll. main reads it only after it
  // has seen Connected, which is stored later on the owner's side.
  KER_T_HANDLE Self = 0;
  int32_t Channels = 0;  // per mixer
  int32_t Mixers = 1;
  bool Hold = false;         // the channels are freed on kFreeAll, not once connected
  std::vector<int32_t> Ids;  // by allocation order; mixer k holds Ids[k * Channels] on
  // Connects and Frees count answers, not requests, and are touched only by the owner's handler;
  // main sees just the two atomics.
  size_t Connects = 0;
  size_t Frees = 0;
  std::atomic<bool> Connected{false};  // every channel connected
  std::atomic<bool> Done{false};       // every channel connected and freed again
};

// The owner's own message: free every channel (sent by main once the hold is over).
constexpr uint16_t kFreeAll = 1;

// Widened before the multiplication. The option limits allow 64 channels by 1000 mixers, 64000 in
// all.
size_t AllChannels(const Owner* o) {
  return size_t(o->Channels) * size_t(o->Mixers);
}

void FreeAll(Owner* o);

uint32_t OwnerSize() {
  return sizeof(Owner*);
}

void OwnerSend(Owner* o, KerMess* m) {
  KerMessSendFrom(m, o->Switch, KerGetCurrentHandle());
}

// Registers the port and does no more; its confirmation starts the allocations in OwnerHandler.
void OwnerCreate(void* ctx, void* init) {
  auto* o = static_cast<Owner*>(init);
  *static_cast<Owner**>(ctx) = o;
  o->Self = KerGetCurrentHandle();
  KerSetReady(1);
  OwnerSend(
      o, SwPortRegisterReqCreate(kEndpointAddr, SW_E_PORT_TYPE_ENDPOINT, KerGetCurrentHandle(), nullptr, 0));
}

// Empty when the answer carries no cause, which OwnerHandler also uses as its test for a
// successful allocation.
std::string CauseText(KerMess* m) {
  auto* c = static_cast<IE_S_CAUSE*>(KerMessFindIe(m, CP_IE_CAUSE));
  return c ? " cause " + std::to_string(c->Value) : "";
}

// The same number goes in under two element types. The handler prints the CP_IE_CR of the answer,
// which ties each confirmation to its request.
void Allocate(Owner* o, int32_t cr) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
  int32_t addr = kEndpointAddr;
  KerMessAddIe(&m, &cr, IE_TYPE_REFERENCE, 4);
  KerMessAddIe(&m, &cr, CP_IE_CR, 4);
  KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
  SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_BASIC, 16);
  OwnerSend(o, m);
}

// Each side names its channel by one number in both fields, just as FreeAll does. The answer
// carries a result, which OwnerHandler prints and counts.
void ConnectPair(Owner* o, int32_t a, int32_t b) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, 128);
  SW_S_REF_CHANNEL src{}, dst{};
  src.ChannelId = {a, a};
  dst.ChannelId = {b, b};
  KerMessAddIe(&m, &src, SW_IE_SRC_REF_CHANNEL, sizeof src);
  KerMessAddIe(&m, &dst, SW_IE_DST_REF_CHANNEL, sizeof dst);
  OwnerSend(o, m);
}

// The answers drive the sequence: the registration triggers all allocations, the last allocation
// all connects, the last connect the release or the hold, and the last release sets Done.
int OwnerHandler(void* ctx, KerMess* m) {
  Owner* o = *static_cast<Owner**>(ctx);
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group == KER_MESS_GROUP_SW_PROVIDER && m->Id == KER_MESS_ENUM_SW_PROVIDER_PORT_REGISTER_CONF) {
    auto* e = static_cast<int32_t*>(KerMessFindIe(m, HW_IE_ERROR));
    printf("PORT_REGISTER_CONF port %d%s\n", kEndpointAddr,
           e ? (" error " + std::to_string(*e)).c_str() : "");
    // All channels are requested at once, without waiting for each answer. References start at 1,
    // so that 0 never stands for a request.
    if (!e)
      for (size_t k = 0; k < AllChannels(o); ++k) Allocate(o, int32_t(k + 1));
  } else if (m->Group == KER_MESS_GROUP_SW && m->Id == KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF) {
    auto* own = static_cast<SW_S_CHANNEL*>(KerMessFindIe(m, SW_IE_OWN_CHANNEL));
    auto* cr = static_cast<int32_t*>(KerMessFindIe(m, CP_IE_CR));
    printf("ALLOC_CHANNEL_CONF cr %d channel %d%s\n", cr ? *cr : -1, own ? own->Upstream : -1,
           CauseText(m).c_str());
    // Only granted channels are stored, in the order their answers arrive, and that order decides
    // which set a channel falls in. The connects below start only when the full number is present,
    // so a refused allocation keeps the run from going further.
    if (own && CauseText(m).empty()) o->Ids.push_back(own->Upstream);
    // Each set is a chain, so that its channels share one mixer and no two sets do.
    if (o->Ids.size() == AllChannels(o))
      for (size_t k = 0; k + 1 < o->Ids.size(); ++k)
        if ((k + 1) % size_t(o->Channels) != 0) ConnectPair(o, o->Ids[k], o->Ids[k + 1]);
  } else if (m->Group == KER_MESS_GROUP_SW_CONTROL && m->Id == KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF) {
    auto* r = static_cast<int32_t*>(KerMessFindIe(m, SW_IE_RESULT));
    printf("CONNECT_CHAN_CONF result %d\n", r ? *r : -1);
    // A chain of N channels takes N - 1 connects, so each mixer needs one fewer than it has
    // channels. With 4 channels and 2 mixers, 8 - 2 = 6 answers complete the set.
    if (++o->Connects == o->Ids.size() - size_t(o->Mixers)) {
      printf("all %zu channels connected in %d mixer(s)\n", o->Ids.size(), o->Mixers);
      o->Connected = true;
      // With a hold the channels stay connected and main decides when to free them, by sending
      // kFreeAll.
      if (!o->Hold) FreeAll(o);
    }
  } else if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kFreeAll) {
    FreeAll(o);
  } else if (m->Group == KER_MESS_GROUP_SW && m->Id == KER_MESS_ENUM_SW_FREE_CHANNEL_CONF) {
    auto* own = static_cast<SW_S_CHANNEL*>(KerMessFindIe(m, SW_IE_OWN_CHANNEL));
    printf("FREE_CHANNEL_CONF channel %d%s\n", own ? own->Upstream : -1, CauseText(m).c_str());
    // Done ends main's wait and is what makes the switch mode exit with 0.
    if (++o->Frees == o->Ids.size()) o->Done = true;
  } else {
    printf("message %u/%u (%u bytes) to the port's owner\n", m->Group, m->Id, m->Len);
  }
  fflush(stdout);
  return 0;
}

// Only sends the requests. Ids stays as it is, because the handler compares the number of answers
// with its size to know when the last channel is gone.
void FreeAll(Owner* o) {
  for (int32_t id : o->Ids) {
    KerMess* f = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, 64);
    SW_S_CHANNEL own{id, id};
    KerMessAddIe(&f, &own, SW_IE_OWN_CHANNEL, sizeof own);
    OwnerSend(o, f);
  }
}

// The resource manager's own providers: the matrix the mixers open and the channels' generators.
StrmSimpleProvider* g_media[2];
uint32_t g_mediaCount = 0;
// Handed to the resource manager as its Init callback, so the media types are registered by the
// manager's own set-up and not from main.
int RegisterMedia(StrmRegistry* registry) {
  const MediaElementType types[2] = {{CDRI_E_TYPE_MEDIA_AV_MATRIX, MediaAvMatrixCreate},
                                     {CDRI_E_TYPE_MEDIA_AUDIO_GENERATOR, MediaAudioGenCreate}};
  g_mediaCount = MediaElementRegisterAll(registry, types, 2, g_media, 2);
  return 0;
}

// The switch thread with its peers; its handle once it is ready, else 0.
KER_T_HANDLE StartSwitchThread(char rmName[64]) {
  // Static, because the thread descriptor keeps a pointer to it that must remain valid after this
  // function has returned.
  static RmInitBlock rmInit{};
  rmInit.Init = RegisterMedia;
  KerThreadDesc d;
  Cdri3RmThreadDesc(&d, &rmInit, rmName, "zr-sw-probe");
  if (KerThreadCreate(&d) <= 0) return 0;
  if (swprobe::StartStand("SwProbeLang", KER_THREAD_TYPE_LANG_SRV) <= 0 ||
      swprobe::StartStand("SwProbeCp", 34) <= 0)
    return 0;
  // Installed before the switch thread is created, so the ENDPOINT port has generator channels
  // from the start. The setting is global, and main clears it once the kernel has been joined.
  SwChannelSetEndpointClass(SwGeneratorClass());
  SwThreadDescInit(&d);
  KER_T_HANDLE sw = KerThreadCreate(&d);
  return swprobe::WaitReady(sw) ? sw : 0;
}

// The switch thread with its peers; the owner thread starts once the switch is ready.
bool StartSwitch(Owner* owner, char rmName[64]) {
  // Stored before the owner thread exists: OwnerCreate sends its registration as its first act and
  // needs a switch that is ready to take it.
  owner->Switch = StartSwitchThread(rmName);
  if (!owner->Switch) return false;
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Name = "SwProbeOwner";
  d.ContextSize = OwnerSize;
  d.Create = OwnerCreate;
  d.Handler = OwnerHandler;
  d.InitBlock = owner;
  return KerThreadCreate(&d) > 0;
}

// Runs as the kernel's InitHook, so the module is registered as part of kernel start-up, ahead of
// the database thread that main creates later.
void RegisterProviderState() {
  KerModuleDesc desc;
  NetPvdStateModuleDesc(&desc);
  int32_t index = -1;
  KerModuleRegister(&desc, &index);
}

// A global because RegisterModules receives only the DbItf. main sets it before the database
// thread that makes the call is created.
bool g_stackMode = false;

void RegisterModules(DbItf* itf) {
  // Built once and kept for the life of the process, since other code is given a pointer into it.
  // Each source list ends with a null pointer, which stops the inner loop and is not copied.
  static const std::vector<const DbTable*> all = [] {
    std::vector<const DbTable*> t;
    for (const DbTable* const* list : {NetDbTables(), FsDbTables(), PsDbCallControlStandInTables(),
                                       PsDbTables(), MediaDbTables(), SwDbTables()})
      for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
    // The joined list is passed on as a bare pointer, so it needs a null terminator of its own.
    t.push_back(nullptr);
    return t;
  }();
  DbItfCatalog(itf)->Tables = DbItfTablesWith(all.data());
  // The enums are derived from the final table list, so Tables must be assigned first.
  DbItfCatalog(itf)->Enums = DbEnumsOfTables(DbItfCatalog(itf)->Tables);
  ApiDbItfModuleRegister(itf, SwDbModuleDesc());
  if (g_stackMode) StackModeRegister(itf);
}

// A signal handler may portably do little more than store to a volatile sig_atomic_t, so OnSignal
// sets this and the waiting loops test it.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
  g_stop = 1;
}

}  // namespace

// The offer and answer commands (SwProbeSdp.cpp): one SDP leg on SDP files.
int SwProbeSdpMain(int argc, char** argv);

int main(int argc, char** argv) {
  // These commands do their own parsing and start before the kernel. Passing argc - 1 and argv + 1
  // puts the command word in the place of the program name.
  if (argc > 1 && (strcmp(argv[1], "offer") == 0 || strcmp(argv[1], "answer") == 0))
    return SwProbeSdpMain(argc - 1, argv + 1);
  if (argc > 1 && strcmp(argv[1], "legs") == 0) return LegsModeMain(argc - 1, argv + 1);
  Options o;
  if (!Parse(argc, argv, &o)) {
    Usage(stderr);
    return 2;
  }
  // Set ahead of the database thread, which reads it while registering its modules.
  g_stackMode = o.StackAddr != 0;
  const char* password = getenv("PGPASSWORD");
  NetPvdCollectors collectors = NetLinuxCollectors();
  // The collectors are in place before KerInit, whose hook registers the module for the provider
  // state.
  NetPvdSetCollectors(&collectors);
  KerStartParams p;
  KerStartParamsInit(&p);
  p.SchedulerThreads = uint32_t(o.Schedulers);
  p.InitHook = RegisterProviderState;
  KerInit(&p, nullptr);
  // Threads are created only after the kernel reports that it has started.
  KerWaitStarted();

  DbItfInit init{};
  init.ModulesRegister = RegisterModules;
  init.ConnectorCount = 1;
  DbPgConfig config{};
  // The configuration borrows the text of o's strings; o lives until main returns and is not
  // changed after parsing.
  config.Addr = o.Host.c_str();
  config.Port = o.Port;
  config.DbName = o.DbName.c_str();
  // With PGPASSWORD unset, an empty password is passed instead of a null pointer.
  config.Password = password ? password : "";
  config.User = o.User.c_str();
  config.MaxCon = 4;
  config.ConTimeout = 5;
  DbPgRegister(&init.Connectors[0], &config);
  KerThreadDesc d;
  DbItfThreadDesc(&d);
  d.InitBlock = &init;
  d.InitLen = sizeof init;
  KER_T_HANDLE db = KerThreadCreate(&d);
  int ready = 0;
  // Polls for at most 3000 * 10 ms, about 30 seconds. If the thread was not created, db is 0 and
  // the loop is skipped, leaving ready at 0 for the error path.
  for (int i = 0; db && i < 3000 && !ready; ++i) {
    ready = KerThreadIsReady(db) != 0;
    if (!ready) usleep(10000);
  }
  if (!ready) {
    fprintf(stderr, "zr-sw-probe: the database layer did not start on %s:%d/%s\n", o.Host.c_str(), o.Port,
            o.DbName.c_str());
    // The stop is requested, awaited and then joined, in this order, and the same three calls end
    // the other paths that shut the kernel down here.
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
    return 1;
  }
  // Installed only once the database is up, so an interrupt during start-up still has its default
  // effect and ends the process at once.
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  printf("zr-sw-probe: %s \"SW\" on %s:%d/%s\n",
         o.Channels || o.Cycles || o.Legs.Legs ? "the switch subscribes to" : "subscribed to", o.Host.c_str(),
         o.Port, o.DbName.c_str());
  fflush(stdout);

  if (o.Legs.Legs) {
    return ConfModeRun(o.Legs, &g_stop);
  }
  if (o.StackAddr) {
    int rc = StackModeRun(db, o.StackAddr);
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
    return rc;
  }
  Probe probe;
  probe.Opts = o;
  probe.Db = db;
  Owner owner;
  owner.Channels = o.Channels;
  owner.Mixers = o.Mixers;
  owner.Hold = o.Hold > 0;
  static char rmName[64];
  // This mode needs the switch but no owner thread. Rounds is 0 when not given and becomes 5 here;
  // a switch that did not start gives exit code 1.
  if (o.Cycles) {
    KER_T_HANDLE sw = StartSwitchThread(rmName);
    int rc = sw ? CycleModeRun(sw, o.Cycles, o.Rounds ? o.Rounds : 5) : 1;
    if (!sw) fprintf(stderr, "zr-sw-probe: the switch did not start\n");
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
    // Cleared only after the join, when no switch thread can be using the class any more.
    SwChannelSetEndpointClass(nullptr);
    return rc;
  }
  if (o.Channels) {
    // The switch subscribes itself; the probe is the owner of its ENDPOINT port.
    if (!StartSwitch(&owner, rmName)) fprintf(stderr, "zr-sw-probe: the switch did not start\n");
  } else {
    KerThreadDesc pd;
    KerThreadDescInit(&pd);
    pd.Name = "SwProbe";
    pd.ContextSize = ProbeSize;
    pd.Create = ProbeCreate;
    pd.Destroy = ProbeDestroy;
    pd.Handler = ProbeHandler;
    pd.InitBlock = &probe;
    KerThreadCreate(&pd);
  }

  // Cleared when the hold is over, so that kFreeAll is sent once and not again on each later tick.
  bool holding = owner.Hold;
  // Only ticks after Connected add to it. Starting from -1, fifty ticks give 999, so a hold of one
  // second ends on the fifty-first.
  int64_t held = -1;  // ms since every channel was connected, while holding
  // Time is counted in ticks of 20 ms and not read from a clock: --for 2 allows 100 passes. The
  // cast keeps the product in 64 bits, and a hold counts against this limit as well.
  for (int64_t ms = 0; !g_stop && !owner.Done && (o.Seconds == 0 || ms < int64_t(o.Seconds) * 1000);
       ms += 20) {
    usleep(20000);
    if (holding && owner.Connected && (held += 20) >= int64_t(o.Hold) * 1000) {
      holding = false;
      // main asks by message instead of calling FreeAll itself, so Ids and the counters stay with
      // the owner thread.
      KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, kFreeAll, 0), owner.Self);
    }
  }
  // Only the switch mode has a goal to reach; for the subscriber, running out of time or being
  // interrupted is a normal end.
  bool failed = o.Channels && !owner.Done;
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
  SwChannelSetEndpointClass(nullptr);
  return failed ? 1 : 0;
}
