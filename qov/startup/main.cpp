// QovPro, the audio server: runs as the service "QovPro" or on the console, or performs
// one service-control or installation command. See zrlib/core/host/AppEntry.h for the
// command line and exit codes.
#include "zrlib/bus/msgb/MsgbRemote.h"
#include "zrlib/ctrl/traceclient/TraceClient.h"
#include "qov/startup/AppStartup.h"
#include "zrlib/core/host/AppEntry.h"

int main(int argc, char** argv) {
  // Messages to proxies of other nodes' objects and kernel broadcasts go through the message bus.
  KerServices services = *KerGetServices();
  MsgbFillServices(&services);
  // The outgoing link to a trace viewer, when [Trace] KerCoreLibTraceClientEnable is set.
  services.TraceClientStart = KerTraceClientStart;
  KerSetServices(&services);
  AppEntryHooks hooks;
  hooks.InitHook = AppInitHook;
  hooks.StartHook = AppStartHook;
  hooks.WatchdogHook = KerNoOp;  // switches the watchdog on
  return AppEntryMain(argc, argv, hooks);
}
