// A node of the message-bus control plane for tests: a process with a kernel, the resource manager
// with the ZR_MSGB provider, the socket provider, "MsgBCtrl", "MsgBCtrl Mng" with the application's
// operations, and a stand-in for the "MsgB" DB module that takes its channel rows from stdin and
// prints what the manager reports.
//
// Commands (one per line on stdin):
//   srv <chan> <port>              a TCP server channel on 127.0.0.1:<port>
//   cln <chan> <port> <reconnect>  a TCP client channel to 127.0.0.1:<port>
//   del <chan>                     the channel is deleted
//   drop-state                     the next CHAN_STATE is not confirmed
//   count                          prints "objects <n>": the kernel's scheduled objects and threads
// Output lines:
//   ready | login
//   state <chan> <MSGB_E_CHAN_DB_STATE>
//   con <chan> <create|connected|state|props|delete> [<detail>]   (props: the peer's port)
//
//   msgbctrl_test_node [--fw DIR [--fs-delay MS]]   (--fw: server channels deliver the firmware files
//                                                 of DIR; --fs-delay: the storage service starts MS later)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/bus/msgb/MsgbCdri3Pvd.h"
#include "zrlib/bus/msgb/MsgbRemote.h"
#include "zrlib/bus/msgb/MsgbTypes.h"
#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/fs/fs/Fs.h"
#include "zrlib/ctrl/msgbctrl/MsgbCtrl.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/tests/FakeNet.h"

namespace {

// Runs one control-plane node that a test drives through its standard input and watches through
// its standard output. main starts the kernel and the service threads, then wraps each input line
// in a private message to the DBItf thread. That thread's handler turns commands into channel
// messages for the manager, and the manager's reports into output lines and confirmations. The
// manager's handle is learned from its login message, so a test has to see "login" before it sends
// srv, cln or del.
constexpr uint16_t kCommand = 1;
FakeNet g_net;
// Lines come from main as well as from the DBItf handler; the lock keeps each line and its flush
// together.
std::mutex g_outMu;
KER_T_HANDLE g_db = 0;
// Works once: the next CHAN_STATE clears it, so a repeated report is confirmed again.
bool g_dropState = false;
std::string g_fwFolder;
// The sender of the latest login message, 0 until then. Channel commands are addressed to it.
KER_T_HANDLE g_manager = 0;

// The flush matters because stdout to a pipe is buffered: without it a test waiting for a line
// might not see it until much later.
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_outMu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Builds the message the real DB module would send for a changed channel: the channel reference at
// the top, and everything else as children of one MSGBDB_IE_CFG element. The add calls take the
// addresses of m and cfg, so only the pointers they leave behind may be used afterwards.
KerMess* ChannelConfig(int32_t chan, const std::string& kind, int32_t port, int32_t reconnect) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGBDB, KER_MESS_ENUM_MSGBDB_CHAN_CFG_CHANGED, 512);
  KerMessAddIe(&m, &chan, MSGBDB_IE_CHAN_REF, 4);
  void* cfg = KerMessAddIe(&m, nullptr, MSGBDB_IE_CFG, 0);
  // Only a server channel of a node started with --fw delivers firmware; a client gets 0 in either
  // case.
  uint32_t flags = kind == "srv" && !g_fwFolder.empty() ? KER_MSGB_CHAN_DB_CFG_FLAGS_FW_TX : 0;
  MSGBT_CHAN_CFG c{kind == "srv" ? MSGB_E_LL_TYPE_TCPSRV : MSGB_E_LL_TYPE_TCPCLN, 2500, -1, flags, 1};
  KerMessAddChildIe(&m, &cfg, &c, MSGBDB_IE_MSGB_CFG, sizeof c);
  // A server listens on loopback only, while a client binds to the any address and leaves the
  // choice of its local address to the system.
  NET_S_IP_ADDR bind = FakeNet::Ip(kind == "srv" ? "127.0.0.1" : "0.0.0.0");
  bind.Version = 4;
  if (kind == "srv") {
    MSGBT_LL_TCPSRV_CFG s{port, 16000, 300, 300, 0, 0, 0, -1, -1, 0, -1, 0};
    KerMessAddChildIe(&m, &cfg, &s, MSGBDB_IE_TCPSRV_CFG, sizeof s);
    KerMessAddChildIe(&m, &cfg, &bind, MSGBDB_IE_IP_BIND_ADDRESS, sizeof bind);
  } else {
    // The values follow the order of the struct's fields, so a changed struct needs a change here.
    // The remote address is not among them: it travels as text in a child element of its own.
    MSGBT_LL_TCPCLN_CFG s{0, port, reconnect, 0, 0, 0, -1, 0, 0};
    KerMessAddChildIe(&m, &cfg, &s, MSGBDB_IE_TCPCLN_CFG, sizeof s);
    KerMessAddChildIe(&m, &cfg, &bind, MSGBDB_IE_IP_BIND_ADDRESS, sizeof bind);
    KerMessAddChildStr(&m, &cfg, MSGBDB_IE_IP_REMOTE_ADDRESS, "127.0.0.1");
  }
  DRMK_S_MSGB_CHAN_CFG app{DRMK_SRV_E_MSGB_CHAN_TYPE_ADMIN};
  KerMessAddChildIe(&m, &cfg, &app, IE_DRUMLT_MSGB_CHAN_INFO, sizeof app);
  return m;
}

// Walks the kernel's handles of both types. Each walk runs to its end, so it is closed with a null
// object.
int32_t CountObjects() {
  int32_t n = 0;
  for (int32_t type : {KER_HANDLE_TYPE_THREAD, KER_HANDLE_TYPE_SCHED_OBJECT}) {
    KerHandleObject* o = KerHandleFirst(type);
    for (; o; o = KerHandleNext(o)) ++n;
    KerHandleIterEnd(type, nullptr);
  }
  return n;
}

void Command(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  // A missing last word leaves reconnect as it is: "cln 2 7000" keeps 10000, and "cln 2 7000 500"
  // sets 500.
  int32_t chan = 0, port = 0, reconnect = 10000;
  if (verb == "srv" || verb == "cln") {
    in >> chan >> port >> reconnect;
    KerMessSendFrom(ChannelConfig(chan, verb, port, reconnect), g_manager, g_db);
  } else if (verb == "del") {
    in >> chan;
    KerMess* m = KerMessNew(KER_MESS_GROUP_MSGBDB, KER_MESS_ENUM_MSGBDB_CHAN_DELETED, 16);
    KerMessAddIe(&m, &chan, MSGBDB_IE_CHAN_REF, 4);
    KerMessSendFrom(m, g_manager, g_db);
  } else if (verb == "drop-state") {
    g_dropState = true;
  } else if (verb == "count") {
    Say("objects " + std::to_string(CountObjects()));
  }
}

// Gives -1 for an absent element, which then also appears in the printed line or in the
// acknowledgement.
int32_t IntOf(KerMess* m, int32_t id) {
  auto* v = static_cast<int32_t*>(KerMessFindIe(m, id));
  return v ? *v : -1;
}

// Echoes the channel and connection references of the report, so that its sender can tell which
// one is acknowledged.
void Ack(KerMess* m, uint16_t id) {
  KerMess* back = KerMessNew(KER_MESS_GROUP_MSGBDB, id, 32);
  int32_t chan = IntOf(m, MSGBDB_IE_CHAN_REF);
  int32_t con = IntOf(m, MSGBDB_IE_CON_REF);
  KerMessAddIe(&back, &chan, MSGBDB_IE_CHAN_REF, 4);
  KerMessAddIe(&back, &con, MSGBDB_IE_CON_REF, 4);
  KerMessSendFrom(back, m->SrcHandle, g_db);
}

std::string PropsDetail(KerMess* m) {
  void* env = KerMessFindIe(m, KER_MSGB_IE_LL_PROPS_ENV);
  auto* tcp = env ? static_cast<CDRI3_S_NET_TCP_PROPS*>(KerIeFindChild(env, CDRI3_IE_NET_TCP_PROPS)) : nullptr;
  return tcp ? std::to_string(tcp->DstAddr.Port) : "none";
}

// Commands from main and reports from the manager both arrive here. System messages get the
// kernel's default handling, and other foreign groups are ignored.
int DbHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kCommand) {
    Command(std::string(reinterpret_cast<char*>(KerMessPayload(m)), m->Len));
    return 0;
  }
  if (m->Group != KER_MESS_GROUP_MSGBDB) return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  std::string chan = std::to_string(IntOf(m, MSGBDB_IE_CHAN_REF));
  switch (m->Id) {
    case KER_MESS_ENUM_MSGBDB_CTRL_LOGIN:
      g_manager = m->SrcHandle;
      Say("login");
      break;
    case KER_MESS_ENUM_MSGBDB_CHAN_STATE:
      Say("state " + chan + " " + std::to_string(IntOf(m, MSGBDB_IE_CHAN_STATE)));
      // The state line has been printed already, so the test sees the report even when its
      // confirmation is held back.
      if (g_dropState) {
        g_dropState = false;
        break;
      }
      // The received message itself goes back with only its id changed, so it returns the channel
      // and state as they came. The added reference is for this second send.
      KerMessAddRef(m);
      m->Id = KER_MESS_ENUM_MSGBDB_CHAN_STATE_CONF;
      KerMessSendFrom(m, m->SrcHandle, g_db);
      break;
    case KER_MESS_ENUM_MSGBDB_CON_CREATE:
      Say("con " + chan + " create");
      Ack(m, KER_MESS_ENUM_MSGBDB_CON_MESS_ACK);
      break;
    case KER_MESS_ENUM_MSGBDB_CON_CONNECTED:
      Say("con " + chan + " connected");
      Ack(m, KER_MESS_ENUM_MSGBDB_CON_MESS_ACK);
      break;
    case KER_MESS_ENUM_MSGBDB_CON_STATE:
      Say("con " + chan + " state " + std::to_string(IntOf(m, MSGBDB_IE_CON_STATE)));
      Ack(m, KER_MESS_ENUM_MSGBDB_CON_MESS_ACK);
      break;
    case KER_MESS_ENUM_MSGBDB_CON_PROPS:
      Say("con " + chan + " props " + PropsDetail(m));
      Ack(m, KER_MESS_ENUM_MSGBDB_CON_MESS_ACK);
      break;
    case KER_MESS_ENUM_MSGBDB_CON_DELETE:
      Say("con " + chan + " delete");
      Ack(m, KER_MESS_ENUM_MSGBDB_CON_MESS_ACK);
      break;
    default:
      break;
  }
  return 0;
}

void DbCreate(void*, void*) {
  KerServeTypeId(26, 0);
  KerSetReady(1);
}

uint32_t NoContext() {
  return 0;
}

void RegisterModules() {
  KerModuleDesc desc;
  NetPvdStateModuleDesc(&desc);
  int32_t index = -1;
  KerModuleRegister(&desc, &index);
}

// Log text stays off stdout, which carries only the lines a test parses.
void LogToStderr(int, const char* text) {
  std::fprintf(stderr, "%s", text);
}

KER_T_HANDLE StartThread(KerThreadDesc* d) {
  KER_T_HANDLE h = KerThreadCreate(d);
  if (!h) std::fprintf(stderr, "thread %s not created\n", d->Name);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  int fsDelayMs = 0;
  // Accepts no arguments, "--fw DIR" (argc 3) or "--fw DIR --fs-delay MS" (argc 5); anything else
  // ends with code 2.
  if ((argc == 3 || argc == 5) && std::strcmp(argv[1], "--fw") == 0 &&
      (argc == 3 || std::strcmp(argv[3], "--fs-delay") == 0)) {
    g_fwFolder = argv[2];
    if (argc == 5) fsDelayMs = std::atoi(argv[4]);
  } else if (argc > 1) {
    std::fprintf(stderr, "usage: %s [--fw DIR [--fs-delay MS]] (commands on stdin; see the file's header)\n", argv[0]);
    return 2;
  }
  g_net.itfs = {{1, "lo", {{"127.0.0.1", 8}}}};
  NetPvdCollectors collectors = g_net.Collectors();
  NetPvdSetCollectors(&collectors);
  KerServices services{};
  services.LogText = LogToStderr;
  MsgbFillServices(&services);
  KerSetServices(&services);
  KerStartParams p;
  KerStartParamsInit(&p);
  p.HandleBits = 12;
  p.HandleInitial = 4096;
  p.SchedulerThreads = 4;
  p.InitHook = RegisterModules;
  KerInit(&p, nullptr);
  KerWaitStarted();
  MsgbCtrlMngSetReportTimeout(500);

  static RmInitBlock rmInit{};
  static char rmName[64];
  rmInit.Init = [](StrmRegistry* registry) {
    MsgbPvdRegister(registry);
    return 0;
  };
  KerThreadDesc d;
  Cdri3RmThreadDesc(&d, &rmInit, rmName, "Node");
  StartThread(&d);
  KerThreadDescInit(&d);
  d.ContextSize = NoContext;
  d.Create = [](void*, void*) {
    KerServeTypeId(KER_THREAD_TYPE_DNS, 1);
    KerSetReady(1);
  };
  d.Handler = [](void*, KerMess* m) { return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0; };
  d.Name = "Dns";
  StartThread(&d);
  NetPvdSockThreadDesc(&d);
  StartThread(&d);

  KerThreadDescInit(&d);
  d.ContextSize = NoContext;
  d.Create = DbCreate;
  d.Handler = DbHandler;
  d.Name = "DBItf";
  // Started before the manager, whose login this thread has to receive.
  g_db = StartThread(&d);

  // This node waits for ZR_MSGB and NET_TCP only: it has no TLS filter.
  static MsgbCtrlInit ctrlInit{};
  // Types is a bit set in 32-bit words: a type of 35 would set bit 3 of word 1.
  for (int32_t type : {CDRI_E_TYPE_ZR_MSGB, CDRI_E_TYPE_NET_TCP}) ctrlInit.Types[type / 32] |= 1u << (type % 32);
  MsgbCtrlThreadDesc(&d);
  d.InitBlock = &ctrlInit;
  d.InitLen = sizeof ctrlInit;
  StartThread(&d);
  static MsgbCtrlMngInit mngInit{};
  mngInit.UserOps = MsgbAppOps();
  if (!g_fwFolder.empty()) {
    // The storage service (its root storage L4) and the firmware manager over the folder.
    static FsInitBlock fsInit{};
    // Captures nothing, because fsInit is static, and fills a descriptor of its own. It can
    // therefore run on the detached thread while main goes on reusing d.
    auto startFs = [] {
      KerThreadDesc fs;
      FsThreadDescribe(&fs);
      fs.InitBlock = &fsInit;
      fs.InitLen = sizeof fsInit;
      StartThread(&fs);
    };
    if (fsDelayMs > 0) {
      // The storage service comes late, as it may on a busy machine.
      std::thread([startFs, fsDelayMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(fsDelayMs));
        startFs();
      }).detach();
    } else {
      startFs();
    }
    static MsgbFwMngInit fwInit{};
    std::snprintf(fwInit.Folder, sizeof fwInit.Folder, "%s", g_fwFolder.c_str());
    MsgbFwMngThreadDesc(&d);
    d.InitBlock = &fwInit;
    d.InitLen = sizeof fwInit;
    StartThread(&d);
    // These fields have to be filled before the manager thread is started with mngInit below.
    mngInit.HasFwMng = 1;
    mngInit.FwTxTable = MsgbFwTxOps();
    mngInit.FwTxStartReader = reinterpret_cast<const void*>(&MsgbFileReaderStart);
  }
  MsgbCtrlMngThreadDesc(&d);
  d.InitBlock = &mngInit;
  d.InitLen = sizeof mngInit;
  StartThread(&d);
  MsgbUsersCreatorThreadDesc(&d);
  StartThread(&d);

  // Tells only that main has got through its thread starts. The manager's login is a separate
  // event, and a delayed storage service may still be to come.
  Say("ready");
  for (std::string line; std::getline(std::cin, line);) {
    // Passing the line as a message makes Command run in the DBItf thread, beside the reports. The
    // payload has no terminating NUL, so the handler relies on Len.
    KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, kCommand, uint32_t(line.size()));
    std::memcpy(KerMessPayload(m), line.data(), line.size());
    m->Len = uint32_t(line.size());
    KerMessSend(m, g_db);
  }
  // stdin closed: the test is over.
  _exit(0);
}
