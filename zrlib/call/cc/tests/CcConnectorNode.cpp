// A connector client as a program of its own on the message bus: a kernel whose bus node connects
// to the test's kernel on loopback, and a client thread that finds the call-control thread by its
// type through the bus, logs in as the connector and answers every route request with the ext
// router's default destination, asking for caching. It reports on stdout, a line each:
//   ready            the kernel and the bus node run
//   connected        the bus channel went binary
//   found <proxy>    the type search found call control (through a proxy)
//   asked <n>        the n-th route request, said just before its answer leaves
//   msgb-error <code>, disconnected
// It ends when the process that started it is gone.
//
//   cc_connector_node --connect PORT --connector ID
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/cc/tests/CcBusNode.h"
#include "zrlib/call/ccr/Ccr.h"

namespace {

constexpr uint16_t kSearchTick = 7;

int32_t g_connector = 0;
ccbus::Thread g_client;
KER_T_HANDLE g_cc = 0;
KerMessTimer* g_searchTimer = nullptr;
unsigned g_asked = 0;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Search() {
  uint32_t wanted = CC_SERVICE_CC;
  KerMess* search = KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_TYPE_SEARCH, 4);
  std::memcpy(KerMessPayload(search), &wanted, 4);
  search->Len = 4;
  KerMessBroadcastFrom(search, g_client.handle, nullptr, nullptr);
}

void Answer(KerMess* m) {
  void* adr = KerMessFindIe(m, CCR_IE_ADR);
  void* dest = KerMessFindIe(m, CC_IE_DESTINATION_ID);
  if (!adr || !dest) {
    Say("bad-request");
    return;
  }
  KerMess* r = KerMessNew(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF, 256);
  KerMessAddIe(&r, adr, CCR_IE_ADR, sizeof(CCR_S_ADR));
  // The result and an empty Par text.
  uint8_t result[sizeof(IE_S_EXT_ROUT_RESULT) + 1] = {};
  IE_S_EXT_ROUT_RESULT rr{2, 1, 0};
  std::memcpy(result, &rr, sizeof rr);
  KerMessAddIe(&r, result, CC_IE_EXT_ROUT_RESULT, sizeof result);
  KerMessAddIe(&r, dest, CC_IE_DESTINATION_ID, sizeof(CC_S_DEST));
  // Said first: once the answer has served the call, the test finds the line on the pipe.
  Say("asked " + std::to_string(++g_asked));
  KerMessSendFrom(r, m->SrcHandle, g_client.handle);
}

int Client(KerMess* m) {
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kSearchTick) {
    if (!g_cc) Search();
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_SYSTEM && m->Id == KER_MESS_ENUM_SYSTEM_TYPE_DECLARED && m->Len >= 8) {
    uint32_t pair[2];
    std::memcpy(pair, KerMessPayload(m), 8);
    if (pair[0] != CC_SERVICE_CC || g_cc) return 0;
    g_cc = m->SrcHandle;
    KerMessTimerStop(g_searchTimer);
    Say("found " + std::to_string(g_cc));
    KerMess* login = KerMessNew(KER_MESS_GROUP_CC, CC_CONNECTOR_LOGIN_IND, 32);
    KerMessAddIe(&login, &g_connector, CC_IE_CONNECTOR_ID, sizeof g_connector);
    KerMessSendFrom(login, g_cc, g_client.handle);
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_SYSTEM && m->Id == 2 && m->SrcHandle == g_cc) {
    Say("cc-gone");
    g_cc = 0;  // search again and log in anew
    KerMessTimerStart(g_searchTimer);
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_CCR && m->Id == CCR_ROUTE_REQ) {
    Answer(m);
    return 0;
  }
  return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
}

void LogToStderr(int, const char* text) {
  std::fprintf(stderr, "%s", text);
}

int Usage(const char* program, FILE* to) {
  std::fprintf(to,
               "usage: %s --connect PORT --connector ID\n"
               "A connector client on the message bus: connects to the bus node on 127.0.0.1:PORT, finds\n"
               "call control, logs in as connector ID and answers its route requests (default\n"
               "destination, cached). Reports its progress as lines on stdout; runs until ended.\n",
               program);
  return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Ended with the test's process, even one that crashed.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return Usage(argv[0], stdout);
  uint32_t port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    char* end = nullptr;
    long v = std::strtol(argv[i + 1], &end, 10);
    if (*end || v <= 0) return Usage(argv[0], stderr);
    if (std::strcmp(argv[i], "--connect") == 0 && v < 65536)
      port = uint32_t(v);
    else if (std::strcmp(argv[i], "--connector") == 0 && v <= INT32_MAX)
      g_connector = int32_t(v);
    else
      return Usage(argv[0], stderr);
  }
  if (argc != 5 || !port || !g_connector) return Usage(argv[0], stderr);

  static ccbus::BusNode node;
  node.onEvent = Say;
  node.SetCollectors();
  KerServices services{};
  services.LogText = LogToStderr;
  ccbus::BusNode::FillServices(&services);
  KerSetServices(&services);
  KerStartParams p;
  KerStartParamsInit(&p);
  p.HandleBits = 12;
  p.HandleInitial = 4096;
  p.SchedulerThreads = 2;
  p.InitHook = ccbus::BusNode::NetStateRegister;
  KerInit(&p, nullptr);
  KerWaitStarted();

  g_client.handler = Client;
  g_client.Start("Connector client");
  KerSchedObjectSetAllSystem(g_client.handle);
  if (!node.Start(false, port, "Connector node")) {
    std::fprintf(stderr, "the bus node did not start\n");
    return 1;
  }
  KerMessTimerSpec spec{};
  spec.PeriodMs = 100;
  spec.Flags = KER_MESS_TIMER_POST | KER_MESS_TIMER_PERIODIC;
  spec.Owner = g_client.handle;
  spec.Message = KerMessNew(KER_MESS_GROUP_PRIVATE, kSearchTick, 0);
  g_searchTimer = KerMessTimerCreate(&spec);
  KerMessTimerStart(g_searchTimer);
  Say("ready");
  // Runs until the test ends it (SIGTERM or SIGKILL) or its process is gone.
  while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::_Exit(0);  // the kernel's threads still run: no static destructor may run under them
}
