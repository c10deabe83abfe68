// zr-sw-probe: runs a kernel with the providers' address state (netlink), a "DBItf" thread on a
// PostgreSQL database with the network, storage, port and media tables and the switch's DB module
// "SW", and a probe thread that subscribes as the switch would. It prints every message the module
// sends (PORT_UPDATE_REQ decoded field by field, PORT_RELEASE_REQ, DB_UPDATE_GLOBALS_IND) and, with
// --pool, applies each update to an SDP port of its own and prints the port's interfaces with the
// order in which their port-pair pools hand out pairs. Change the tables with psql while it runs.
// The password comes from PGPASSWORD, never from the command line.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "zrlib/core/textcodec/TextCodec.h"
#include "zrlib/db/db/DbEnums.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbPg.h"
#include "zrlib/fs/fs/FsDbModule.h"
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sip/portstack/PsDb.h"
#include "zrlib/switch/sw/SwPort.h"
#include "zrlib/switch/sw/SwSdpPort.h"
#include "zrlib/switch/swdb/SwDb.h"

namespace {

struct Options {
  std::string Host = "127.0.0.1";
  int32_t Port = 5432;
  std::string DbName;
  std::string User = "postgres";
  int32_t Seconds = 0;
  bool Pool = false;
};

void Usage(FILE* f) {
  fputs(
      "usage: zr-sw-probe --dbname NAME [--host ADDR] [--port N] [--user NAME] [--for SECONDS] [--pool]\n"
      "       zr-sw-probe offer|answer ... (one SDP leg on SDP files; zr-sw-probe answer --help)\n"
      "Runs the switch's DB module \"SW\" on a PostgreSQL database (tables made when missing) with a probe\n"
      "that subscribes as the switch does, and prints each message the module sends it.\n"
      "  --dbname NAME    database (a lower-case identifier; created when missing)\n"
      "  --host ADDR      server address (default 127.0.0.1)\n"
      "  --port N         server port (default 5432)\n"
      "  --user NAME      login (default postgres); the password is read from PGPASSWORD\n"
      "  --for SECONDS    stop after this many seconds (default: run until interrupted)\n"
      "  --pool           keep an SDP port per update and print its interfaces and pair pools\n"
      "  --help           this text\n"
      "Exit 2 on bad arguments, 1 when the database layer does not start.\n",
      f);
}

int Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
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
    } else if (a == "--dbname" && value(&o->DbName)) {
    } else if (a == "--host" && value(&o->Host)) {
    } else if (a == "--user" && value(&o->User)) {
    } else if ((a == "--port" || a == "--for") && value(&v)) {
      char* end = nullptr;
      long n = strtol(v.c_str(), &end, 10);
      if (*end || n < 0 || n > (a == "--port" ? 65535 : 86400)) return 0;
      (a == "--port" ? o->Port : o->Seconds) = int32_t(n);
    } else {
      return 0;
    }
  }
  return !o->DbName.empty() && DbPgDbNameValid(o->DbName.c_str());
}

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

std::string PartsText(KerMess* m) {
  const auto* pi = static_cast<SW_S_PORT_INFO*>(KerMessFindIe(m, SW_IE_PORT_INFO));
  if (!pi) return "?";
  uint32_t p = 0;
  memcpy(&p, pi->Spec, 4);
  if (!(p & SW_SDP_PORT_PARTS_GIVEN)) return "all (not named)";
  std::string s;
  if (p & SW_SDP_PORT_PART_ALL) s += " all";
  if (p & SW_SDP_PORT_PART_INTERFACES) s += " interfaces";
  if (p & SW_SDP_PORT_PART_CODECS) s += " codecs";
  if (p & SW_SDP_PORT_PART_CRYPTO) s += " crypto";
  return s.empty() ? "base" : s.substr(1);
}

void PrintUpdate(KerMess* m) {
  auto* addr = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR));
  printf("PORT_UPDATE_REQ port %d parts %s\n", addr ? *addr : -1, PartsText(m).c_str());
  if (auto* s = static_cast<SW2_S_SDP_PORT_INFO*>(KerMessFindIe(m, SW2_IE_SDP_PORT_INFO)))
    printf("  settings Flags %d JbDelay %d JbDepth %d LongTermGlitch %d RtcpReportInterval %d ProfileId %d\n",
           s->Flags, s->JbDelay, s->JbDepth, s->LongTermGlitch, s->RtcpReportInterval, s->ProfileId);
  for (void* ie = KerMessFindIe(m, SW2_IE_SDP_PORT_ITF_INFO); ie;
       ie = KerMessFindNextIe(m, ie, SW2_IE_SDP_PORT_ITF_INFO)) {
    auto* i = static_cast<SW2_S_SDP_PORT_ITF_INFO*>(ie);
    printf("  interface %s AddrMode %d NatIpAddr %s ports %d-%d Dscp %d,%d,%d\n", Text(i->IpAddr).c_str(),
           i->AddrMode, Text(i->NatIpAddr).c_str(), i->PortFrom, i->PortTo, i->Dscp[0], i->Dscp[1],
           i->Dscp[2]);
  }
  for (void* s = KerMessFindIe(m, SDP_IE_SESSION); s; s = KerMessFindNextIe(m, s, SDP_IE_SESSION)) {
    auto* sa = static_cast<SDP_S_SESSION_ATTRIB*>(KerIeFindChild(s, SDP_IE_SESSION_ATTRIB));
    printf("  session profile %llu quality %llu:", sa ? (unsigned long long)sa->Id : 0ull,
           sa ? (unsigned long long)sa->Version : 0ull);
    for (void* c = KerIeFirstChild(s); c; c = KerIeNextChild(s, c)) {
      if (KerIeHeader(c)->Type == SDP_IE_MEDIA) {
        SDP_S_MEDIA_ATTRIB* ma = SdpMediaAttrib(c);
        printf(" %s", ma ? MediaName(ma->Type) : "?");
      } else if (KerIeHeader(c)->Type == SDP_IE_CODEC) {
        SDP_S_CODEC_ATTRIB* ca = SdpCodecAttrib(c);
        const SdpRtpCodecInfo* info = ca ? SdpRtpCodecLookup(ca->Id) : nullptr;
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

void PrintPools(SwPort* port) {
  SwSdpPortData* d = SwSdpPortOf(port);
  if (!d) return;
  printf("  port %d generation %u interfaces %zu\n", port->VirtAddr, SwSdpPortGeneration(d),
         SwSdpPortInterfaces(d).size());
  for (SwSdpInterface* i : SwSdpPortInterfaces(d)) {
    SwSdpPool copy = i->Pool;
    printf("  pool %s %d-%d pairs %u entry %u byte(s) first:", Text(i->Info.IpAddr).c_str(), i->PoolFrom,
           i->PoolTo, copy.Pairs, copy.Width);
    std::vector<int32_t> order;
    for (int32_t v; (v = SwSdpPoolAlloc(&copy)) != -1;) order.push_back(v);
    for (size_t k = 0; k < order.size() && k < 6; ++k) printf(" %d", order[k]);
    if (order.size() > 6) printf(" ... last %d", order.back());
    printf("\n");
  }
}

struct Probe {
  Options Opts;
  KER_T_HANDLE Db = 0;
  SwContext Ctx{};
};

uint32_t ProbeSize() {
  return sizeof(Probe*);
}

void ProbeCreate(void* ctx, void* init) {
  auto* p = static_cast<Probe*>(init);
  *static_cast<Probe**>(ctx) = p;
  p->Ctx.OwnHandle = KerGetCurrentHandle();
  SwPortsInit(&p->Ctx);
  KerSetReady(1);
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_SUBSCRIBE_REQ, 0),
                  p->Db, p->Ctx.OwnHandle);
}

void ProbeDestroy(void* ctx) {
  Probe* p = *static_cast<Probe**>(ctx);
  SwPortsFree(&p->Ctx);
}

int ProbeHandler(void* ctx, KerMess* m) {
  Probe* p = *static_cast<Probe**>(ctx);
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group == KER_MESS_GROUP_SW_PROVIDER && m->Id == KER_MESS_ENUM_SW_PROVIDER_PORT_UPDATE_REQ) {
    PrintUpdate(m);
    if (p->Opts.Pool) {
      SwPortUpdate(&p->Ctx, m);
      auto* addr = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR));
      if (SwPort* port = addr ? SwPortFind(&p->Ctx, *addr) : nullptr) PrintPools(port);
    }
  } else if (m->Group == KER_MESS_GROUP_SW_PROVIDER && m->Id == KER_MESS_ENUM_SW_PROVIDER_PORT_RELEASE_REQ) {
    auto* addr = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR));
    printf("PORT_RELEASE_REQ port %d\n", addr ? *addr : -1);
    if (SwPort* port = addr ? SwPortFind(&p->Ctx, *addr) : nullptr) SwPortDestroy(port);
  } else if (m->Group == KER_MESS_GROUP_SW2_PRIVATE &&
             m->Id == KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_GLOBALS_IND) {
    auto* g = static_cast<SW2_S_GLOBAL_INFO*>(KerMessFindIe(m, SW2_IE_GLOBAL_INFO));
    printf("DB_UPDATE_GLOBALS_IND Flags %u\n", g ? g->Flags : 0u);
  } else {
    printf("message %u/%u (%u bytes)\n", m->Group, m->Id, m->Len);
  }
  fflush(stdout);
  return 0;
}

void RegisterProviderState() {
  KerModuleDesc desc;
  NetPvdStateModuleDesc(&desc);
  int32_t index = -1;
  KerModuleRegister(&desc, &index);
}

void RegisterModules(DbItf* itf) {
  static const std::vector<const DbTable*> all = [] {
    std::vector<const DbTable*> t;
    for (const DbTable* const* list :
         {NetDbTables(), FsDbTables(), PsDbCallControlStandInTables(), PsDbTables(), MediaDbTables()})
      for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
    t.push_back(nullptr);
    return t;
  }();
  DbItfCatalog(itf)->Tables = DbItfTablesWith(all.data());
  DbItfCatalog(itf)->Enums = DbEnumsOfTables(DbItfCatalog(itf)->Tables);
  ApiDbItfModuleRegister(itf, SwDbModuleDesc());
}

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
  g_stop = 1;
}

}  // namespace

// The offer and answer commands (SwProbeSdp.cpp): one SDP leg on SDP files.
int SwProbeSdpMain(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc > 1 && (strcmp(argv[1], "offer") == 0 || strcmp(argv[1], "answer") == 0))
    return SwProbeSdpMain(argc - 1, argv + 1);
  Options o;
  if (!Parse(argc, argv, &o)) {
    Usage(stderr);
    return 2;
  }
  const char* password = getenv("PGPASSWORD");
  NetPvdCollectors collectors = NetLinuxCollectors();
  NetPvdSetCollectors(&collectors);
  KerStartParams p;
  KerStartParamsInit(&p);
  p.SchedulerThreads = 2;
  p.InitHook = RegisterProviderState;
  KerInit(&p, nullptr);
  KerWaitStarted();

  DbItfInit init{};
  init.ModulesRegister = RegisterModules;
  init.ConnectorCount = 1;
  DbPgConfig config{};
  config.Addr = o.Host.c_str();
  config.Port = o.Port;
  config.DbName = o.DbName.c_str();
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
  for (int i = 0; db && i < 3000 && !ready; ++i) {
    ready = KerThreadIsReady(db) != 0;
    if (!ready) usleep(10000);
  }
  if (!ready) {
    fprintf(stderr, "zr-sw-probe: the database layer did not start on %s:%d/%s\n", o.Host.c_str(), o.Port,
            o.DbName.c_str());
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
    return 1;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  printf("zr-sw-probe: subscribed to \"SW\" on %s:%d/%s\n", o.Host.c_str(), o.Port, o.DbName.c_str());
  fflush(stdout);

  Probe probe;
  probe.Opts = o;
  probe.Db = db;
  KerThreadDesc pd;
  KerThreadDescInit(&pd);
  pd.Name = "SwProbe";
  pd.ContextSize = ProbeSize;
  pd.Create = ProbeCreate;
  pd.Destroy = ProbeDestroy;
  pd.Handler = ProbeHandler;
  pd.InitBlock = &probe;
  KerThreadCreate(&pd);

  for (int64_t ms = 0; !g_stop && (o.Seconds == 0 || ms < int64_t(o.Seconds) * 1000); ms += 20) usleep(20000);
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
  return 0;
}
