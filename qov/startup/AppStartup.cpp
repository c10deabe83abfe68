// The start-up order of the audio server: kernel modules, application threads and the
// settings read on the way.
#include "qov/startup/AppStartup.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qov/db/QovDb.h"
#include "zrlib/db/db/DbBackup.h"
#include "zrlib/db/db/DbEnums.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbPg.h"
#include "zrlib/core/folders/AppFolders.h"
#include "zrlib/fs/fs/Fs.h"
#include "zrlib/fs/fs/FsDbModule.h"
#include "zrlib/media/alsa/MediaAlsaPvd.h"
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/sip/db/SipDb.h"
#include "zrlib/sip/portstack/PsDb.h"
#include "zrlib/switch/progress/SwProgressChannel.h"
#include "zrlib/switch/classes/SwEndpointChannel.h"
#include "zrlib/switch/classes/SwMonitor.h"
#include "zrlib/switch/mft/SwMftChannel.h"
#include "zrlib/switch/rtp/SwRtpMediumClass.h"
#include "zrlib/switch/sdp/SwSdpChannel.h"
#include "zrlib/switch/sw/SwMediaMngBlock.h"
#include "zrlib/switch/sw/SwThread.h"
#include "zrlib/switch/swdb/SwDb.h"
#include "zrlib/switch/swdb/SwDbProgress.h"
#include "zrlib/media/ffmpeg/MediaFfmpeg.h"
#include "zrlib/media/mixer/MediaMixer.h"
#include "zrlib/media/mng/MediaMng.h"
#include "zrlib/media/zrf/MediaZrf.h"
#include "zrlib/media/rtp/MediaCodecElement.h"
#include "zrlib/core/host/KerNode.h"
#include "zrlib/core/host/KerProcess.h"
#include "zrlib/bus/msgb/MsgbCdri3Pvd.h"
#include "zrlib/ctrl/msgbctrl/MsgbCtrl.h"
#include "zrlib/ctrl/msgbctrl/MsgbDb.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetIptables.h"
#include "zrlib/net/net/NetMdnsThread.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPtpThread.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/net/net/NetUdpswPvd.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sec/sec/ApiNetOpenSsl.h"
#include "zrlib/sec/sec/NetOpenSsl.h"
#include "zrlib/web/webaudio/NetSourceThread.h"
#include "zrlib/web/webaudio/NetWebStream.h"
#include "zrlib/web/webproxy/WebProxy.h"
#include "zrlib/web/websocket/WsConn.h"
#include "zrlib/web/x509http/X509HttpWeb.h"
#include "zrlib/sec/sec/SslSock.h"
#include "zrlib/sec/sec/X509Rev.h"
#include "zrlib/sec/secitf/SecItf.h"
#include "zrlib/sec/secitf/SecSecret.h"
#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/ctrl/winupd/WinUpd.h"
#include "zrlib/sec/x509/X509Db.h"
#include "zrlib/sec/x509/X509Mng.h"
#include "qov/langsrv/LangSrv.h"
#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/aoc/AocThread.h"
#include "zrlib/call/cp/CpThread.h"
#include "zrlib/call/cc/CcPeerStubs.h"
#include "zrlib/call/cc/CcThread.h"
#include "qov/cache/QovCache.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccd/CcdTables.h"
#include "zrlib/call/ms/Msd.h"
#include "zrlib/call/ms/MsThread.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/sip/net/SipNetThread.h"
#include "zrlib/sip/net/SipTermTypeCache.h"
#include "zrlib/sip/ps/SipPs.h"

namespace {

// The kernel modules, in registration order.
const AppModuleRow kModuleRows[] = {
    {1, "NetPvdState", NetPvdStateModuleDesc},
    {2, "KerNode", KerNodeModuleDesc},
    {3, "KerGlobalMaps", KerGlobalMapsModuleDesc},
    {4, "ApiNetOpenSsl", ApiNetOpenSslModuleDesc},
    {5, "X509RevRegistry", X509RevRegistryModuleDesc},
    {6, "SecItfDigestCache", SecItfCacheModuleDesc},
    {7, "SipTermTypeCache", SipTermTypeCacheModuleDesc},
    // The cache comes after all the others.
    {8, "QovCache", QovCacheModuleDescribe},
};

void DescribeLangSrv(KerThreadDesc* desc) {
  *desc = LangSrvThreadDesc;
}
void DescribeCp(KerThreadDesc* desc) { CpThreadDescFill(desc, nullptr); }
void DescribeSipNet(KerThreadDesc* desc) { SipNetThreadRegister(desc, nullptr); }
void DescribeSipPs(KerThreadDesc* desc) { SipPsThreadRegister(desc); }
void DescribeCc(KerThreadDesc* desc) { CcThreadDescFill(desc, nullptr); }
void DescribeMs(KerThreadDesc* desc) { MsThreadDescFill(desc, nullptr); }
void DescribeCdri3Rm(KerThreadDesc* desc) {
  static RmInitBlock unused;
  static char name[64];
  Cdri3RmThreadDesc(desc, &unused, name, "QovPro");
}
void* Cdri3RmInitBlock(uint32_t* length);
void* DbItfInitBlock(uint32_t* length);
void* FsInitBlockOf(uint32_t* length);
void* MsgbCtrlInitBlock(uint32_t* length);
void* MsgbCtrlMngInitBlock(uint32_t* length);
void* FwMngInitBlock(uint32_t* length);
void* MediaMngInitBlock(uint32_t* length);
// The web proxy's audio sessions come from the web audio module.
void* WebProxyInitBlock(uint32_t* length) {
  static WebProxyInit init{nullptr, NetWebStreamCreateChild};
  *length = sizeof init;
  return &init;
}

// The switch thread, with the progress channels' requests served by their module, the DTMF, FSK
// and MFT elements by the tone and DTMF provider, the ENDPOINT ports' channels by the endpoint
// class and call monitoring by its module (all registered before the thread exists).
void DescribeSw(KerThreadDesc* desc) {
  SwProgressRegister();
  SwMftRegister();
  SwEndpointRegister();
  SwMonitorRegister();
  SwThreadDescInit(desc);
}

// The application threads, in creation order.
const std::vector<AppThreadRow> kThreadRows = {
    {1, "ZR Framer", KerThreadKind_THREAD_LOOP, KerThreadPriority_PRO_AUDIO, ZrFramerThreadDesc, nullptr, nullptr},
    {2, "Cdri3RmQovPro", KerThreadKind_POOLED, 0, DescribeCdri3Rm, Cdri3RmInitBlock, nullptr},
    {3, "WebSocket", KerThreadKind_POOLED, 0, WsThreadDesc, nullptr, nullptr},
    {4, "NetOpenSsl", KerThreadKind_POOLED, 0, NetOpenSslThreadDesc, nullptr, nullptr},
    {5, "X509 Mng", KerThreadKind_POOLED, 0, X509MngThreadDesc, nullptr, nullptr},
    {6, "X509 Cert Loader", KerThreadKind_THREAD_LOOP, 0, X509LoaderThreadDesc, nullptr, AppCertLoaderEnabled},
    {7, "Mixer", KerThreadKind_THREAD_LOOP, KerThreadPriority_PRO_AUDIO, MediaMixerThreadDesc, nullptr, nullptr},
    {8, "MediaAudioNetSource", KerThreadKind_POOLED, 0, NetSourceThreadDesc, nullptr, nullptr},
    {9, "DNS-SD", KerThreadKind_POOLED, 0, NetDnsSdThreadDesc, nullptr, nullptr},
    {10, "LangSrv", KerThreadKind_POOLED, 0, DescribeLangSrv, nullptr, nullptr},
    {11, "CP", KerThreadKind_POOLED, 0, DescribeCp, nullptr, nullptr},
    {12, "CC", KerThreadKind_POOLED, 0, DescribeCc, nullptr, nullptr},
    // A stand-in that call control needs found until the supplementary services are built; the
    // short-message and charging threads are the real ones.
    {13, "SS", KerThreadKind_POOLED, 0, CcStubSsThreadDescFill, nullptr, nullptr},
    {14, "MS", KerThreadKind_POOLED, 0, DescribeMs, nullptr, nullptr},
    {15, "AOC", KerThreadKind_THREAD_LOOP, 0, AocThreadDescFillServer, nullptr, nullptr},
    // Unready until call processing serves its CP port.
    {16, "SW", KerThreadKind_POOLED, 0, DescribeSw, nullptr, nullptr},
    {17, "SIP-Net", KerThreadKind_POOLED, 0, DescribeSipNet, nullptr, nullptr},
    {18, "SIP-Ps", KerThreadKind_POOLED, 0, DescribeSipPs, nullptr, nullptr},
    {20, "MsgBCtrl", KerThreadKind_POOLED, 0, MsgbCtrlThreadDesc, MsgbCtrlInitBlock, nullptr},
    {21, "MsgBCtrl Mng", KerThreadKind_POOLED, 0, MsgbCtrlMngThreadDesc, MsgbCtrlMngInitBlock, nullptr},
    {22, "MsgBUsersCreator", KerThreadKind_POOLED, 0, MsgbUsersCreatorThreadDesc, nullptr, nullptr},
    {23, "DBItf", KerThreadKind_THREAD_LOOP, 0, DbItfThreadDesc, DbItfInitBlock, nullptr},
    {24, "Ptp", KerThreadKind_POOLED, 0, NetPtpThreadDesc, nullptr, nullptr},
    {25, "Fw Mng", KerThreadKind_POOLED, 0, MsgbFwMngThreadDesc, FwMngInitBlock, nullptr},
    {28, "WebProxy", KerThreadKind_POOLED, 0, WebProxyThreadDesc, WebProxyInitBlock, nullptr},
    {29, "Sock", KerThreadKind_POOLED, 0, NetPvdSockThreadDesc, nullptr, nullptr},
    {30, "Dns", KerThreadKind_THREAD_LOOP, 0, NetDnsThreadDesc, nullptr, nullptr},
    {31, "Iptables", KerThreadKind_THREAD_LOOP, 0, NetIptablesThreadDesc, nullptr, nullptr},
    {32, "SslSock", KerThreadKind_POOLED, 0, SslSockThreadDesc, nullptr, nullptr},
    {33, "MediaMng", KerThreadKind_THREAD_LOOP, KerThreadPriority_PRO_AUDIO, MediaMngThreadDesc, MediaMngInitBlock,
     nullptr},
    {34, "Fs", KerThreadKind_POOLED, 0, FsThreadDescribe, FsInitBlockOf, nullptr},
    {35, "WINUPD", KerThreadKind_POOLED, 0, WinUpdThreadDesc, nullptr, nullptr},
};

struct StartupState {
  AppDbConfig DbConfig;
  int DbStandby = 0;
  int CertLoaderEnabled = 0;
  int Refused = 0;
  int Created = 0;
};
StartupState g_startup;

void StartRange(int first, int last) {
  for (const AppThreadRow& row : kThreadRows)
    if (row.Position >= first && row.Position <= last) AppStartThreads(&row, 1);
}

// The process's HIGH priority class: every thread of the process, and so every thread
// created later, runs at nice -10. Without the right to raise priorities the process
// keeps its priority.
void RaiseProcessPriority() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return;
  while (dirent* entry = readdir(tasks)) {
    int tid = atoi(entry->d_name);
    if (tid > 0) setpriority(PRIO_PROCESS, id_t(tid), -10);
  }
  closedir(tasks);
}

int32_t DecimalOf(const char* text) {
  if (!text) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  int64_t value = 0;
  while (*text >= '0' && *text <= '9') {
    value = value * 10 + (*text++ - '0');
    if (value > INT32_MAX) value = INT32_MAX;
  }
  return int32_t(negative ? -value : value);
}

std::string ReadSetting(KerIni* store, const char* key, const char* defaultValue) {
  char* value = KerIniGet(store, "PostgreSQL", key, defaultValue);
  std::string text = value ? value : defaultValue;
  free(value);
  return text;
}

// The init block of the resource manager: the provider-init callback and the element types whose
// resources peers may retrieve (FS_STORAGE and FS_FILE). The kernel copies it.
RmInitBlock g_rmInit;

void* Cdri3RmInitBlock(uint32_t* length) {
  g_rmInit = RmInitBlock{};
  g_rmInit.Init = AppProviderInit;
  RmTypeSetAdd(g_rmInit.SharedTypes, CDRI_E_TYPE_FS_STORAGE);
  RmTypeSetAdd(g_rmInit.SharedTypes, CDRI_E_TYPE_FS_FILE);
  *length = sizeof g_rmInit;
  return &g_rmInit;
}

// The init block of the "Fs" thread: the folders of the folder storages L0, L1 and L2, and the
// database: "Fs" subscribes to the FS DB module of "DBItf" for the configured storages and its maps.
FsInitBlock g_fsInit;

void* FsInitBlockOf(uint32_t* length) {
  g_fsInit = FsInitBlock{};
  g_fsInit.WithDatabase = 1;
  const int kinds[3] = {APP_FOLDER_FACILITIES_DIR, APP_FOLDER_DATA, APP_FOLDER_USER_DATA};
  for (int i = 0; i < 3; ++i) KerProcessPath(kinds[i], g_fsInit.Folders[i], sizeof g_fsInit.Folders[i], 1);
  *length = sizeof g_fsInit;
  return &g_fsInit;
}

// The init block of the "MediaMng" thread: [General] TestSignals and the blocks of providers that
// live on its registry, in start order (the machine's audio devices, the FFmpeg elements, the G.711
// and Opus elements, the switch's matrix and wave elements). The kernel copies it.
MediaMngInit g_mediaMngInit;

void* MediaMngInitBlock(uint32_t* length) {
  g_mediaMngInit = MediaMngInit{};
  g_mediaMngInit.One = 1;
  g_mediaMngInit.TestSignals = KerIniGetInt("General", "TestSignals", 0);
  g_mediaMngInit.Blocks[g_mediaMngInit.BlockCount++] = MediaAlsaBlock();
  g_mediaMngInit.Blocks[g_mediaMngInit.BlockCount++] = MediaFfmpegMngBlock();
  g_mediaMngInit.Blocks[g_mediaMngInit.BlockCount++] = MediaCodecMngBlock();
  g_mediaMngInit.Blocks[g_mediaMngInit.BlockCount++] = SwMediaMngBlock();
  *length = sizeof g_mediaMngInit;
  return &g_mediaMngInit;
}

// The init blocks of the message-bus threads: "MsgBCtrl" waits for ZR_MSGB, NET_TCP and NET_TLS_FLT;
// "MsgBCtrl Mng" routes file lists to "Fw Mng", delivers firmware with the file reader and takes the
// application's channel operations; "Fw Mng" lists the process's firmware folder. The kernel copies
// them.
MsgbCtrlInit g_msgbCtrlInit;
MsgbCtrlMngInit g_msgbCtrlMngInit;
MsgbFwMngInit g_fwMngInit;

void* MsgbCtrlInitBlock(uint32_t* length) {
  g_msgbCtrlInit = MsgbCtrlDefaultInit();
  *length = sizeof g_msgbCtrlInit;
  return &g_msgbCtrlInit;
}

void* MsgbCtrlMngInitBlock(uint32_t* length) {
  g_msgbCtrlMngInit = MsgbCtrlMngInit{};
  g_msgbCtrlMngInit.HasFwMng = 1;
  g_msgbCtrlMngInit.UserOps = MsgbAppOps();
  g_msgbCtrlMngInit.FwTxTable = MsgbFwTxOps();
  g_msgbCtrlMngInit.FwTxStartReader = reinterpret_cast<const void*>(&MsgbFileReaderStart);
  *length = sizeof g_msgbCtrlMngInit;
  return &g_msgbCtrlMngInit;
}

void* FwMngInitBlock(uint32_t* length) {
  g_fwMngInit = MsgbFwMngInit{};
  KerProcessPath(APP_FOLDER_FIRMWARE, g_fwMngInit.Folder, sizeof g_fwMngInit.Folder, 1);
  *length = sizeof g_fwMngInit;
  return &g_fwMngInit;
}

// Says on the console and in the event log that the database layer is up ("QovPro: running" comes
// at the end of the threads' start, before the database may answer), so that scripts can wait for it.
void ReportDatabaseReady(DbItf* itf) {
  const AppDbConfig& c = g_startup.DbConfig;
  std::string text = "QovPro: database ready (PostgreSQL " +
                     (c.Addr.empty() ? std::string("local") : c.Addr) + ":" + std::to_string(c.Port) +
                     ", database " + c.DbName + ", node " + std::to_string(ApiDbItfNodeId(itf)) + ")\n";
  KerLogText(2, "%s", text.c_str());
}

// The init block of the "DBItf" thread: the DB-module callback, the PostgreSQL connector with a copy
// of the [PostgreSQL] settings (freed by the thread) and the guard role. The kernel copies it.
DbItfInit g_dbItfInit;

void* DbItfInitBlock(uint32_t* length) {
  const AppDbConfig& c = g_startup.DbConfig;
  DbPgConfig config{};
  config.Addr = c.Addr.empty() ? nullptr : c.Addr.c_str();
  config.Port = c.Port;
  config.DbName = c.DbName.c_str();
  config.Password = c.Password.empty() ? nullptr : c.Password.c_str();
  config.User = c.User.empty() ? nullptr : c.User.c_str();
  config.MaxCon = c.MaxCon;
  config.ConTimeout = c.ConTimeout;
  // A restart of the database server or a short outage does not stop the server.
  config.ServerAwaySec = 30;
  g_dbItfInit = DbItfInit{};
  g_dbItfInit.ModulesRegister = [](DbItf* itf) { AppDbModulesRegister(itf); };
  g_dbItfInit.ConnectorCount = 1;
  DbPgRegister(&g_dbItfInit.Connectors[0], &config);
  g_dbItfInit.Standby = uint32_t(g_startup.DbStandby);
  // A fatal database error ends the run like a stop request of the console or the service manager.
  DbItfSetStopHook(KerProcessRequestStop);
  DbItfSetReadyHook(ReportDatabaseReady);
  *length = sizeof g_dbItfInit;
  return &g_dbItfInit;
}

// [MsgB] StoreConInfo: 1 keeps the live message-bus connections in MSGBT_CON_INFO (default 0).
uint32_t MsgbStoreConInfo() {
  char* value = KerIniGetStr("MsgB", "StoreConInfo", "0");
  uint32_t on = DecimalOf(value) != 0;
  free(value);
  return on;
}

// The application's DB modules, in registration order; the areas add theirs here as they are built.
const std::vector<DbModDesc>& AppDbModules() {
  static const std::vector<DbModDesc> modules = {*X509DbModuleDesc(), *DbBackupModuleDesc(), *NetDbModuleDesc(NetDbLinuxPlatformOps()),
                                                 *SecItfDbModuleDesc(SECITF_S_DIGEST_CACHE_MODE{1, 1}),
                                                 *WinUpdDbModuleDesc(), *MediaDbModuleDesc(),
                                                 *MsgbDbModuleDesc(MsgbAppDbHooks(), MsgbStoreConInfo()),
                                                 *FsDbModuleDesc(), *PsPortDbModuleDesc(), *PsCommonDbModuleDesc(), *SipDbModuleDesc(), *SwDbModuleDesc(),
                                                 *CcrModuleDesc(), *CcdModuleDesc(),
                                                 *AocDbModuleDesc(), *MsdModuleDesc()};
  return modules;
}


// The stored-secret scrambler's settings: [Security] ScramblerKeyFile (empty: "scrambler.key" in the
// security folder) and ScramblerV1Key (the 32 hex digits of an older installation's key; empty: none).
void ScramblerConfigure() {
  char* keyFile = KerIniGetStr("Security", "ScramblerKeyFile", "");
  char* v1Key = KerIniGetStr("Security", "ScramblerV1Key", "");
  SecSecretConfigure(keyFile, v1Key);
  free(keyFile);
  free(v1Key);
}

// Says once, on the console and in the event log, that the server runs and where its
// files are.
void ReportRunning() {
  const KerProcess* process = KerProcessGet();
  char trace[PATH_MAX];
  if (!KerProcessPath(KER_PROCESS_ZRLIB_FOLDER_TRACE_FILE_PREFIX, trace, sizeof trace, 0)) trace[0] = 0;
  std::string text = "QovPro: running (process " + std::to_string(getpid()) + "), settings in " +
                     (process ? process->IniPath : std::string("(none)")) + ", trace files " + trace + "*\n";
  KerLogText(2, text.c_str(), KER_LOG_EVERYWHERE_KEEP);
}

}  // namespace

const DbTable* const* AppDbTables() {
  static const std::vector<const DbTable*> tables = [] {
    std::vector<const DbTable*> all;
    for (const DbTable* const* list :
         {NetDbTables(), SecItfTables(), X509DbTables(), PsDbTables(), MediaDbTables(), MsgbDbTables(), FsDbTables(),
          SwDbTables(), CcdTables(), CcdPhoneBookStandInTables(), SipDbTables(), AocDbTables(), MsdTables(), QovDbTables()})
      for (const DbTable* const* t = list; *t; ++t) all.push_back(*t);
    all.push_back(nullptr);
    return all;
  }();
  return tables.data();
}

int AppProviderInit(StrmRegistry* registry) {
  // The element types built so far, each as a simple provider in the resource manager's registry.
  static StrmSimpleProviderCallbacks nullEndpoint;
  StrmResourceCallbacksInit(&nullEndpoint);
  nullEndpoint.Open = StrmNullEndpointOpen;
  StrmSimpleProviderDesc desc;
  StrmSimpleProviderDescInit(&desc, &nullEndpoint, registry, CDRI_E_TYPE_NULL_ENDPOINT);
  desc.Flags = STRM_PVD_F_MULTI_TRANS;
  StrmSimpleProviderCreate(&desc);
  MsgbPvdRegister(registry);
  // The UDP switch runs in an object of its own; its type appears once "Dns" is found.
  NetUdpSwPvdStart(KerGetCurrentHandle(), nullptr);
  return 0;
}

int32_t AppDbModulesRegister(DbItf* itf) {
  int32_t result = DBITF_E_RESULT_OK;
  // The modules' tables follow the layer's own in the catalog, so the start-up creates them,
  // and SQL_ENUMS keeps every enumeration their columns store.
  if (DbCatalog* catalog = DbItfCatalog(itf)) {
    catalog->Tables = DbItfTablesWith(AppDbTables());
    catalog->Enums = DbEnumsOfTables(catalog->Tables);
  }
  // The port stack follows the call-control data's own port tables.
  PsDbFollowCallControlTables(&CCT_PORTS, &CCT_PORT_TYPES);
  for (const DbModDesc& desc : AppDbModules()) {
    if (DbItfState(itf) != DBITF_E_STATE_REGISTER_MODULES) return DbItfState(itf);
    result = ApiDbItfModuleRegister(itf, &desc);
  }
  return result;
}

void KerNoOp(void*) {}
int KerHookReturn0(void*) {
  return 0;
}
int KerHookReturn1(void*) {
  return 1;
}

void AppRegisterModules(const AppModuleRow* rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    KerModuleDesc desc;
    rows[i].Describe(&desc);
    desc.Order = 0;  // equal orders: initialised in registration order, stopped in reverse
    int32_t index = -1;
    if (!KerModuleRegister(&desc, &index))
      KerProcessErrorReport("QovPro: the kernel module %s could not be registered\n", rows[i].Name);
  }
}

KER_T_HANDLE AppStartThreads(const AppThreadRow* rows, size_t count) {
  KER_T_HANDLE last = 0;
  for (size_t i = 0; i < count; ++i) {
    const AppThreadRow& row = rows[i];
    if (row.Wanted && !row.Wanted()) continue;
    KerThreadDesc desc;
    KerThreadDescInit(&desc);
    row.Describe(&desc);
    desc.Kind = row.Kind;
    desc.Priority = row.Priority;
    desc.reserved2 = 0;
    desc.Name = row.Name;
    desc.InitLen = 0;
    desc.InitBlock = nullptr;
    if (row.InitBlock) desc.InitBlock = row.InitBlock(&desc.InitLen);
    last = KerThreadCreate(&desc);
    if (last) {
      ++g_startup.Created;
    } else {
      ++g_startup.Refused;
      KerProcessErrorReport("QovPro: the thread %s could not be created\n", row.Name);
    }
  }
  return last;
}

void AppInitHook() {
  // The node's interfaces, addresses and routes, and their change notices, come from netlink.
  NetPvdCollectors collectors = NetLinuxCollectors();
  NetPvdSetCollectors(&collectors);
  AppRegisterModules(kModuleRows, sizeof kModuleRows / sizeof kModuleRows[0]);
  // The certificate manager downloads CRLs and OCSP answers with the framework's HTTP client.
  X509HttpWebRegister();
}

void AppStartTelephony() {
  // SDP ports choose the SDP channel class, whose audio media open their RTP elements; both are
  // registered before the switch thread runs.
  SwSdpChannelRegister();
  SwRtpRegisterMediumClasses();
  StartRange(10, 19);
}

void AppStartProviders() {
  g_startup.CertLoaderEnabled = AppCertLoaderEnabled();  // decides row 6
  StartRange(2, 9);
  AppStartTelephony();
}

// Where the update-agent link looks: this run's registry store, the database guard's ini file and
// [WinUpd] GuardLiteral, the literal the guard shares (its default is built in, like the guard's).
void WinUpdConfigureFromIni() {
  WinUpdSettings settings = WinUpdDefaultSettings();
  settings.RegistryRoot = KerProcessRegistryRoot();
  settings.GuardIniPath = AppDbGuardIniPath();
  char* literal = KerIniGetStr("WinUpd", "GuardLiteral", settings.GuardLiteral.c_str());
  if (literal) settings.GuardLiteral = literal;
  free(literal);
  WinUpdConfigure(settings);
}

void AppStartServices() {
  StartRange(20, 22);
  ScramblerConfigure();
  WinUpdConfigureFromIni();
  if (KerIni* store = KerProcessIni()) AppDbConfigLoad(store, &g_startup.DbConfig);
  g_startup.DbStandby = AppDbStandbyRead();
  StartRange(23, 28);
}

void AppStartupBegin() {
  g_startup = StartupState{};
}

void AppStartupEnd() {
  if (g_startup.Refused)
    KerProcessErrorReport("QovPro: the server started partly: %d of %d application threads are missing\n",
                          g_startup.Refused, g_startup.Refused + g_startup.Created);
  ReportRunning();
}

void AppStartHook(void*) {
  AppStartupBegin();
  RaiseProcessPriority();
  StartRange(1, 1);
  AppStartProviders();
  AppStartServices();
  StartRange(29, 35);
  AppStartupEnd();
}

void AppDbConfigLoad(KerIni* store, AppDbConfig* config) {
  config->Port = DecimalOf(ReadSetting(store, "Port", "5432").c_str());
  config->Addr = ReadSetting(store, "Addr", "127.0.0.1");
  config->User = ReadSetting(store, "User", "postgres");
  config->Password = ReadSetting(store, "Password", "9468");
  config->DbName = ReadSetting(store, "DbName", "qovpro");
  config->MaxCon = DecimalOf(ReadSetting(store, "MaxCon", "20").c_str());
  config->ConTimeout = DecimalOf(ReadSetting(store, "ConTimeout", "1").c_str());
}

const AppDbConfig* AppStartupDbConfig() {
  return &g_startup.DbConfig;
}

int AppStartupDbStandby() {
  return g_startup.DbStandby;
}

std::string AppDbGuardIniPath() {
  char folder[4096];
  size_t n = AppFoldersKnown(APP_KNOWN_PROGRAM_DATA, folder, sizeof folder);
  std::string path = n ? std::string(folder, n) : std::string("/var/lib/tarv/");
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path + "/TARV/TARV Chorvel Pro/Manager/QovProDbWarden.ini";
}

int AppDbStandbyReadFile(const char* path) {
  FILE* file = fopen(path, "rb");
  if (!file) return 0;
  struct stat info {};
  std::vector<char> text;
  bool whole = fstat(fileno(file), &info) == 0 && info.st_size >= 0 && info.st_size < (1 << 20);
  if (whole) {
    text.resize(size_t(info.st_size));
    whole = fread(text.data(), 1, text.size(), file) == text.size();
  }
  fclose(file);
  if (!whole) return 0;
  KerIni guard;
  KerIniInit(&guard);
  KerIniParse(&guard, text.data(), text.size());
  char* type = KerIniGet(&guard, "Guard", "Type", "STANDALONE");  // stored in the private store only
  int standby = type && (strcmp(type, "STANDBY") == 0 || strcmp(type, "STANDBY_PROMOTED") == 0);
  free(type);
  KerIniFree(&guard);
  return standby;
}

int AppDbStandbyRead() {
  return AppDbStandbyReadFile(AppDbGuardIniPath().c_str());
}

int AppCertLoaderEnabled() {
  return KerIniGetInt("CertLoader", "Enabled", 0) != 0;
}
