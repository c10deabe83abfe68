// QovPro, the audio server: runs as the service "QovPro" or on the console, or performs
// one service-control or installation command. See zrlib/host/app_entry.h for the
// command line and exit codes.
#include "zrlib/msgb/MsgbRemote.h"
#include "zrlib/traceclient/TraceClient.h"
#include "qov/startup/app_startup.h"
#include "zrlib/host/app_entry.h"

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
