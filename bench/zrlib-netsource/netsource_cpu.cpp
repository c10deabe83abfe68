// CPU per stream of N net sources playing one icecast2 mount, beside N ffmpeg command lines decoding
// the same mount to raw S16 (see README.md).
//
// Ours: this process runs the kernel, the resource manager (with the NULL_ENDPOINT provider), the
// socket provider, the media manager's network sources and the "MediaAudioNetSource" thread; a
// bench thread opens N net sources (unclocked) and links each to a NULL_ENDPOINT that takes the
// audio. Measured: this process's CPU time over the window, once every stream is a listener of
// the mount. Anchor: N `ffmpeg -threads 1 -i MOUNT -f s16le -` processes, their CPU time over the
// same window, during which this process's own CPU time (no stream open) is measured too. Rounds
// alternate.
//
// Usage: zrlib_netsource_cpu_bench [streams=8] [seconds=20] [rounds=3]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_stats.h"
#include "bench/common/bench_loopback.h"
#include "zrlib/core/kernel/Ker.h"
#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/ffmpeg/MediaFfmpeg.h"
#include "zrlib/media/mng/MediaMng.h"
#include "zrlib/net/net/NetMess.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/web/webaudio/NetSourceThread.h"
#include "zrlib/web/webaudio/NetSourceTypes.h"

namespace {

// Scratch directory from mkdtemp in main, without a trailing slash. It must be set before
// StartIcecast, and it is pasted unquoted into shell commands, so its path must hold no blanks or
// shell characters.
std::string g_dir;

// Gives the exit status of the shell, or -1 when it did not exit normally. For a pipeline that is
// the status of the last command, which the curl and grep probes below rely on.
int Sh(const std::string& command) {
  int st = system(command.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Calls f about every 50 ms plus the time f itself takes. The call after the deadline catches a
// condition that came true during the last sleep. f may have side effects: the mount probe in
// StartIcecast starts processes.
bool WaitFor(const std::function<bool()>& f, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

std::string Load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The "exec" makes the program replace the shell, so the returned pid is that of the program:
// PidCpu reads its CPU time and Kill reaps it. Redirections in the command still work, as the
// shell sets them up before the exec.
pid_t Spawn(const std::string& command) {
  pid_t pid = fork();
  if (pid == 0) {
    // The child leads a process group of its own, so Kill can signal the group through the
    // negative pid without touching this process.
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void Kill(pid_t pid) {
  // The guard matters because the pid is negated below: -1 would become process 1, and 0 would
  // signal this process's own group.
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// ---- icecast2 fed by ezstream ----

int g_port = 0;
pid_t g_icecast = -1, g_feed = -1;

std::string Mount() { return "http://127.0.0.1:" + std::to_string(g_port) + "/tone.mp3"; }

// Asks icecast's status page for the listener count. -1 means that no count was found, for
// instance when curl got no answer, so a wait for exactly 0 is not ended by a failed request.
int Listeners() {
  std::string s = Capture("curl -s -m 2 http://127.0.0.1:" + std::to_string(g_port) + "/status-json.xsl");
  size_t at = s.find("\"listeners\":");
  // 12 is the length of the searched key with its quotes and colon. For "listeners":8, atoi starts
  // at the 8 and stops at the comma.
  return at == std::string::npos ? -1 : atoi(s.c_str() + at + 12);
}

// Encodes the tone once, then makes up to five attempts to bring up server and feeder, each on a
// newly chosen port. mkdtemp makes a directory for its owner alone; the chmod lets icecast2 write
// its logs there after changing to nobody, which the configuration asks for when run as root.
bool StartIcecast() {
  Sh("chmod 777 " + g_dir + " && ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=60:"
     "sample_rate=44100 -ac 2 -c:a libmp3lame -b:a 128k " + g_dir + "/tone.mp3");
  for (int attempt = 0; attempt < 5; ++attempt) {
    g_port = BenchFreePort();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // icecast2 is spawned to read it. The client limit of 200 bounds how many streams can listen
    // at once.
    std::ofstream(g_dir + "/icecast.xml")
        << "<icecast><limits><clients>200</clients><sources>2</sources></limits><authentication>"
        << "<source-password>source-pw</source-password><admin-user>admin</admin-user>"
        << "<admin-password>admin-pw</admin-password></authentication><hostname>127.0.0.1</hostname>"
        << "<listen-socket><port>" << g_port << "</port><bind-address>127.0.0.1</bind-address></listen-socket>"
        << "<paths><basedir>" << g_dir << "</basedir><logdir>" << g_dir << "</logdir>"
        << "<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>"
        << "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>1</loglevel>"
        << "</logging><security><chroot>0</chroot>"
        << (geteuid() == 0 ? "<changeowner><user>nobody</user><group>nogroup</group></changeowner>" : "")
        << "</security></icecast>";
    // The format values match the encoded tone. The intake repeats because the file lasts 60 s
    // while the default run has 3 rounds of two 20 s windows, 120 s without the waits.
    std::ofstream(g_dir + "/ezstream.xml")
        << "<ezstream><servers><server><hostname>127.0.0.1</hostname><port>" << g_port << "</port>"
        << "<password>source-pw</password></server></servers><streams><stream><mountpoint>/tone.mp3</mountpoint>"
        << "<format>MP3</format><stream_bitrate>128</stream_bitrate><stream_samplerate>44100</stream_samplerate>"
        << "<stream_channels>2</stream_channels></stream></streams><intakes><intake><filename>" << g_dir
        << "/tone.mp3</filename><stream_once>no</stream_once></intake></intakes></ezstream>";
    Sh("chmod 600 " + g_dir + "/ezstream.xml");
    g_icecast = Spawn("icecast2 -c " + g_dir + "/icecast.xml >/dev/null 2>&1");
    // Looks for icecast's own Server header, so another program answering on the port does not
    // pass for it.
    bool up = WaitFor([] { return Sh("curl -s -m 1 -D - -o /dev/null http://127.0.0.1:" + std::to_string(g_port) +
                                     "/ | grep -qi '^Server: Icecast'") == 0; },
                      10000);
    if (!up) {
      Kill(g_icecast);
      continue;
    }
    bool mounted = WaitFor(
        [] {
          // The first probe starts the feeder. Later probes start it again when waitpid reports
          // that it has ended, which also reaps the old process.
          if (g_feed <= 0 || waitpid(g_feed, nullptr, WNOHANG) == g_feed)
            g_feed = Spawn("ezstream -c " + g_dir + "/ezstream.xml >/dev/null 2>&1");
          // The mount never ends, so curl stops at its one-second limit with an error. That does
          // not matter, since the status comes from grep finding the icy-br header.
          return Sh("curl -s -m 1 -D - -o /dev/null " + Mount() + " | grep -q icy-br") == 0;
        },
        15000);
    if (mounted) return true;
    Kill(g_feed);
    Kill(g_icecast);
  }
  return false;
}

// ---- our side ----

void RegisterModules() {
  KerModuleDesc desc;
  NetPvdStateModuleDesc(&desc);
  int32_t index = -1;
  KerModuleRegister(&desc, &index);
}

// Run by the resource manager through rmInit.Init. The callbacks are static so that their address
// stays valid after this function returns.
int RmProviders(StrmRegistry* registry) {
  static StrmSimpleProviderCallbacks nullEndpoint;
  StrmResourceCallbacksInit(&nullEndpoint);
  nullEndpoint.Open = StrmNullEndpointOpen;
  StrmSimpleProviderDesc desc;
  StrmSimpleProviderDescInit(&desc, &nullEndpoint, registry, CDRI_E_TYPE_NULL_ENDPOINT);
  desc.Flags = STRM_PVD_F_MULTI_TRANS;
  StrmSimpleProviderCreate(&desc);
  return 0;
}

// A thread serving a type: "Dns" (nothing asked of it here) and "Net" (no outbound proxy).
struct Serve {
  static uint32_t Size() { return sizeof(uint32_t); }
  // The init block is the 4-byte type number that ServeThread passes. It is copied into the
  // context, whose size is the same 4 bytes, and the type is served before the thread reports
  // ready.
  static void Create(void* ctx, void* init) {
    memcpy(ctx, init, 4);
    uint32_t type;
    memcpy(&type, ctx, 4);
    KerServeTypeId(type, 1);
    KerSetReady(1);
  }
  static int Handler(void*, KerMess* m) {
    // Answers with an empty proxy URL and port -1, sent from this thread's handle to the one that
    // asked.
    if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_PROXY_GET_OUTBOUND_URL_REQ) {
      KerMess* a = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PROXY_GET_OUTBOUND_URL_CONF, 256);
      NetMessAddProxyInfo(&a, 0, "", -1);
      KerMessSendFrom(a, m->SrcHandle, KerGetCurrentHandle());
      return 0;
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  }
};

KER_T_HANDLE ServeThread(const char* name, uint32_t* type) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Create = Serve::Create;
  d.Handler = Serve::Handler;
  d.ContextSize = Serve::Size;
  d.InitBlock = type;
  d.InitLen = 4;
  d.Name = name;
  return KerThreadCreate(&d);
}

// One stream: the net source's client and the NULL_ENDPOINT's, linked once both are enabled.
struct Stream {
  StrmClient Source{}, Sink{};
  // Counts the Enabled callbacks of both clients, in whichever order they come; the link is made
  // when it reaches 2.
  int Enabled = 0;
  bool Linked = false;
};

KER_T_HANDLE g_rm = 0;
// Filled and cleared on the bench thread alone, so it needs no lock. The atomics below are what
// the main thread reads.
std::vector<Stream*> g_streams;
// Not set back between rounds: after one error, this round and the later ones of ours return -1.
std::atomic<int> g_errors{0};
std::atomic<int> g_linked{0};
StrmClientOps g_sourceOps, g_sinkOps;
enum : uint16_t { kOpen = 1, kClose = 2 };
// Counts the kClose messages handled. RoundOurs notes the value before posting and waits for it to
// grow.
std::atomic<int> g_closed{0};

// Works because BenchHandler hands the Stream to StrmClientDescInit for both clients; the cast
// itself checks nothing.
Stream* StreamOf(StrmClient* c) { return static_cast<Stream*>(c->Obj.Owner); }

// Shared by source and sink. If the sink is enabled first, Enabled goes to 1 and nothing happens;
// the source then makes it 2 and the two are linked. Linked keeps a later callback from linking
// again.
int OnEnabled(StrmClient* c) {
  Stream* s = StreamOf(c);
  if (++s->Enabled == 2 && !s->Linked) {
    s->Linked = true;
    StrmClientLink(CDRI_E_MODE_RX | (STRM_LINK_SLOT_PRIMARY << 2) | (STRM_LINK_SLOT_PRIMARY << 17), &s->Source,
                   &s->Sink);
    ++g_linked;
  }
  return 0;
}

// Fills the operation tables that the clients get by address, so it has to run before the first
// kOpen is handled.
void FillOps() {
  StrmClientOpsDefaults(&g_sourceOps);
  g_sourceOps.BuildRequest = [](StrmClient*, KerMess** slot) {
    StrmReqInit(slot, CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE, 1024);
    // StrmReqAddTransConfig gets env by address, and the calls that add items then take the same
    // variable, so the transport configuration comes first.
    void* env = nullptr;
    StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RX;
    auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_NET_SOURCE_CONFIG*>(StrmReqAddConfigItem(
        slot, &env, CDRI3_IE_MEDIA_AUDIO_NET_SOURCE_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_NET_SOURCE_CONFIG)));
    *c = {0, MEDIA_E_CLOCK_MODE_OFF, 20, -1, 5000, -1};
    // Built when the request is made, as the port is known only after StartIcecast. The string
    // lives until the lambda returns, so the slice stays valid during the call.
    std::string url = Mount();
    StrmReqAddConfigStr(slot, &env, 107, KerStrSliceOf(url.c_str(), uint32_t(url.size())));
    return 0;
  };
  g_sourceOps.MayRetry = [](StrmClient* c) { return int(c->Result.Id == CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND); };
  g_sourceOps.Enabled = OnEnabled;
  g_sourceOps.Error = [](StrmClient* c) {
    fprintf(stderr, "net source error %u %u %d\n", c->Result.Id, c->Result.Type, c->Result.TypeSpecificId);
    ++g_errors;
    return 0;
  };
  // The copy has to follow the assignments above: the sink takes over MayRetry and OnEnabled, and
  // then gets its own request and error callbacks.
  g_sinkOps = g_sourceOps;
  g_sinkOps.BuildRequest = [](StrmClient*, KerMess** slot) {
    StrmReqBuildNullEndpoint(slot);
    return 0;
  };
  g_sinkOps.Error = [](StrmClient*) {
    ++g_errors;
    return 0;
  };
}

// Runs on the bench thread, where the streams are opened and stopped; the main thread reaches it
// through Post.
int BenchHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kOpen) {
    int n;
    memcpy(&n, KerMessPayload(m), 4);
    for (int i = 0; i < n; ++i) {
      auto* s = new Stream();
      StrmClientDesc d;
      StrmClientDescInit(&d, s, &g_sourceOps, g_rm);
      // Both clients are initialised before either is started, because OnEnabled links them by
      // address. One descriptor serves both, filled anew for the sink.
      StrmClientInit(&s->Source, &d);
      StrmClientDescInit(&d, s, &g_sinkOps, g_rm);
      StrmClientInit(&s->Sink, &d);
      StrmClientStart(&s->Sink);
      StrmClientStart(&s->Source);
      g_streams.push_back(s);
    }
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kClose) {
    for (Stream* s : g_streams) {
      StrmClientStopHard(&s->Source);
      StrmClientStopHard(&s->Sink);
    }
    g_streams.clear();  // the clients stay allocated: the kernel may still call them
    ++g_closed;
    return 0;
  }
  return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
}

KER_T_HANDLE g_bench = 0;

// The order matters: the collectors are set before KerInit, whose hook registers the network state
// module, and g_rm is set before the bench thread exists, as its clients are given that handle.
// Blocks passed by pointer to threads are static so that they outlive this function.
bool StartOurs() {
  NetPvdCollectors collectors{BenchCollectLoopback, BenchCollectNoRoutes, nullptr, nullptr};
  NetPvdSetCollectors(&collectors);
  KerStartParams p;
  KerStartParamsInit(&p);
  p.HandleBits = 14;
  p.HandleInitial = 1u << 14;
  p.InitHook = RegisterModules;
  KerInit(&p, nullptr);
  KerWaitStarted();
  static RmInitBlock rmInit{};
  rmInit.Init = RmProviders;
  static char rmName[64];
  KerThreadDesc d;
  Cdri3RmThreadDesc(&d, &rmInit, rmName, "NetSourceBench");
  g_rm = KerThreadCreate(&d);
  static uint32_t dnsType = KER_THREAD_TYPE_DNS, netType = NET_SOURCE_NET_TYPE;
  ServeThread("Dns", &dnsType);
  ServeThread("Net", &netType);
  NetPvdSockThreadDesc(&d);
  KER_T_HANDLE sock = KerThreadCreate(&d);
  static MediaMngInit init{};
  init.One = 1;
  init.BlockCount = 0;
  init.Blocks[init.BlockCount++] = MediaFfmpegMngBlock();
  MediaMngThreadDesc(&d);
  // Set after MediaMngThreadDesc has filled the descriptor, so that this block, with ffmpeg as its
  // one entry, is the one used.
  d.InitBlock = &init;
  d.InitLen = sizeof init;
  KerThreadCreate(&d);
  NetSourceThreadDesc(&d);
  KER_T_HANDLE source = KerThreadCreate(&d);
  FillOps();
  KerThreadDescInit(&d);
  d.Handler = BenchHandler;
  d.Name = "Bench";
  g_bench = KerThreadCreate(&d);
  return WaitFor([&] { return KerThreadIsReady(sock) && KerThreadIsReady(source); }, 15000);
}

// User plus system time of all threads of this process. Running children such as curl, ffmpeg and
// icecast2 are not included.
double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of another process, from /proc; 0 when its line cannot be read. It must be called
// before Kill reaps the process.
double PidCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  // The program name stands in parentheses and may itself hold blanks or parentheses, so the last
  // one is searched. Two characters on begins field 3, hence the loop's start; fields 14 and 15
  // are user and system time in clock ticks. At 100 ticks a second, 250 and 50 give 3 s.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = atof(field.c_str());
    if (i == 15) stime = atof(field.c_str());
  }
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void Post(uint16_t id, int n) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, id, 4);
  memcpy(KerMessPayload(m), &n, 4);
  m->Len = 4;
  KerMessSend(m, g_bench);
}

// CPU seconds per stream per second of audio, or a negative value when the streams did not run.
double RoundOurs(int n, int seconds) {
  int closed = g_closed.load();
  Post(kOpen, n);
  // Needs both views: the links made here and the listeners icecast counts.
  bool running = WaitFor([&] { return g_linked.load() >= n && Listeners() >= n; }, 30000);
  if (running) std::this_thread::sleep_for(std::chrono::seconds(2));  // past the mount's first burst
  // Just the sleep lies between the two readings, so the cost of starting the curl probes stays
  // out of the figure.
  double before = ProcessCpu();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double used = ProcessCpu() - before;
  // Read before closing, so a stream that dropped out during the window fails the round.
  int listening = Listeners();
  Post(kClose, 0);
  // Waits for the mount to be empty; otherwise leftover listeners would count towards the n that
  // RoundFfmpeg waits for.
  WaitFor([&] { return g_closed.load() > closed && Listeners() == 0; }, 15000);
  g_linked = 0;
  if (!running || listening < n || g_errors.load()) {
    fprintf(stderr, "ours: %d of %d streams listening, %d errors\n", listening, n, g_errors.load());
    return -1;
  }
  // For example, 1.6 CPU seconds for 8 streams over 20 s give 0.01.
  return used / n / seconds;
}

// The anchor's CPU seconds per stream per second of audio (negative when the streams did not run);
// *idle gets this process's own CPU seconds per second over the same window, with no stream open:
// what the kernel's threads cost whatever the number of streams.
double RoundFfmpeg(int n, int seconds, double* idle) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i)
    pids.push_back(Spawn("ffmpeg -nostdin -loglevel error -threads 1 -i " + Mount() + " -f s16le - >/dev/null"));
  bool running = WaitFor([&] { return Listeners() >= n; }, 30000);
  // The commands do not pace ffmpeg themselves, so the data the mount sends at connection is
  // decoded at once; the pause keeps that out of the window.
  if (running) std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<double> before;
  for (pid_t p : pids) before.push_back(PidCpu(p));
  double ownBefore = ProcessCpu();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  *idle = (ProcessCpu() - ownBefore) / seconds;
  double used = 0;
  // before has the same order as pids, so each process is compared with its own earlier reading.
  // This comes before the kills, while the /proc entries still exist.
  for (size_t i = 0; i < pids.size(); ++i) used += PidCpu(pids[i]) - before[i];
  int listening = Listeners();
  for (pid_t p : pids) Kill(p);
  WaitFor([] { return Listeners() == 0; }, 15000);
  if (!running || listening < n) return -1;
  return used / n / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int streams = argc > 1 ? atoi(argv[1]) : 8;
  int seconds = argc > 2 ? atoi(argv[2]) : 20;
  int rounds = argc > 3 ? atoi(argv[3]) : 3;
  // atoi gives 0 for text that is not a number, so such arguments end here too.
  if (streams <= 0 || seconds <= 0 || rounds <= 0) {
    fprintf(stderr, "usage: %s [streams=8] [seconds=20] [rounds=3]\n", argv[0]);
    return 2;
  }
  char made[] = "/tmp/zr-netsource-bench-XXXXXX";
  if (!mkdtemp(made)) return 1;
  g_dir = made;
  int rc = 0;
  // The server comes first because Mount() needs the port chosen there.
  if (!StartIcecast()) {
    fprintf(stderr, "icecast2 with ezstream did not come up\n");
    rc = 1;
  } else if (!StartOurs()) {
    fprintf(stderr, "the kernel's threads did not get ready\n");
    rc = 1;
  } else {
    printf("%d streams, %d s windows, load %s\n", streams, seconds, Load().c_str());
    std::vector<double> ours, anchor, ratio, idle, beyondIdle;
    for (int r = 1; r <= rounds; ++r) {
      double o = RoundOurs(streams, seconds);
      double i = 0;
      double a = RoundFfmpeg(streams, seconds, &i);
      printf("round %d: ours %.4f, ffmpeg %.4f CPU s per stream-second; ours idle %.4f CPU s per second\n", r, o,
             a, i);
      fflush(stdout);
      // A failed round is left out of the medians and makes the exit status 1, but the remaining
      // rounds still run. a must be above 0 because it is a divisor below.
      if (o < 0 || a <= 0) {
        rc = 1;
        continue;
      }
      ours.push_back(o);
      anchor.push_back(a);
      ratio.push_back(o / a);
      idle.push_back(i);
      // i is for the whole process, so it is shared out over the streams first. With o 0.012, i
      // 0.016, 8 streams and a 0.010, this is (0.012 - 0.002) / 0.010 = 1.
      beyondIdle.push_back((o - i / streams) / a);
    }
    printf("load %s\n", Load().c_str());
    printf("median: ours %.4f, ffmpeg %.4f CPU s per stream-second; ratio ours/ffmpeg %.2f (goal at most 1.2)\n",
           BenchMedian(ours), BenchMedian(anchor), BenchMedian(ratio));
    printf("ours with no stream open: %.4f CPU s per second; ratio without it %.2f\n", BenchMedian(idle),
           BenchMedian(beyondIdle));
  }
  Kill(g_feed);
  Kill(g_icecast);
  Sh("rm -rf " + g_dir);
  // _exit does not flush stdio buffers, so results sent to a pipe or file would be lost without
  // this.
  fflush(stdout);
  _exit(rc);  // the kernel's threads are not taken down one by one
}
