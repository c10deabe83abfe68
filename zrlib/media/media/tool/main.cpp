// zr-media-graph: runs a small graph of media elements on a real kernel and prints what happens.
//
// It starts the kernel, the resource manager and the channel-driver provider thread (which
// registers the element kinds below), opens and enables every element of the graph through the
// resource manager as its user, links them, and waits until every reading endpoint reports that
// its audio was taken by everything downstream (RX_EMPTY); then it closes the elements and stops.
// Every indication an element sends its user is printed on a line of its own.
//
// New element kinds (devices, files, HTTP) are one row of kKinds each. Graphs with RTP sources or
// UDP sockets also get the socket provider ("Sock", with "Dns").
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/fs/fs/Fs.h"
#include "zrlib/media/alsa/MediaAlsaPvd.h"
#include "zrlib/media/alsa/MediaAlsaTypes.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/ffmpeg/MediaFfmpeg.h"
#include "zrlib/media/gen/MediaToneGen.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/media/tool/FfmpegKinds.h"
#include "zrlib/media/media/tool/Graph.h"
#include "zrlib/media/media/tool/GraphKinds.h"
#include "zrlib/media/media/tool/MatrixKind.h"
#include "zrlib/media/media/tool/PbxKind.h"
#include "zrlib/media/media/tool/RtpKinds.h"
#include "zrlib/media/media/tool/SourceKinds.h"
#include "zrlib/media/media/tool/TestEndpoint.h"
#include "zrlib/media/media/tool/TestHub.h"
#include "zrlib/media/media/tool/TestFile.h"
#include "zrlib/media/mixer/MediaMixer.h"
#include "zrlib/media/pbx/MediaPbxApElement.h"
#include "zrlib/media/pbx/MediaXconElement.h"
#include "zrlib/media/rtp/MediaCodecElement.h"
#include "zrlib/media/rtp/RtpAudioSource.h"
#include "zrlib/media/rtp/RtpElement.h"
#include "zrlib/media/wave/MediaWave.h"
#include "zrlib/media/zrf/MediaZrf.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetPvdState.h"

namespace mediagraph {
namespace {

// ---- element kinds ----

std::atomic<uint32_t> g_relayReady{0};
MediaElementDualClassOps g_relayOps;

void FillRelay(void*) {
  MediaElementRelayClassOpsInit(&g_relayOps);
}

StrmPvdTrans* PassThroughOpen(StrmResource* r, KerMess** request, uint32_t*) {
  MediaElementClassOnce(&g_relayReady, FillRelay, nullptr);
  StrmRelayPvdObj* o = StrmRelayPvdObjCreate(0, r, request, &g_relayOps);
  return o ? &o->Trans : nullptr;
}

struct ElementKind {
  const char* type;  // the CDRI_E_TYPE name used in graphs
  int32_t value;
  MediaElementFactory factory;
  bool takesAddress;  // opened at a resource of its own (@ADDRESS); else at the provider's default
                      // (a kind without factory registers its own provider and resources)
  const char* usage;  // configuration keys and what the element does
};

const ElementKind kKinds[] = {
    {"TEST_ENDPOINT", CDRI_E_TYPE_TEST_ENDPOINT, TestEndpointOpen, false,
     "read=FILE | write=FILE | read=FILE write=FILE [pcm=1] [rate=8000] [channels=1] [sample=S16]\n"
     "      [framing=len32] plays a WAV or raw PCM file into its link, or records its link into one, or\n"
     "      both on one link (linked from it, in the format it plays; framing=len32: each\n"
     "      message behind its 4-byte length, for coded audio; packet=, window=: its receiving half's\n"
     "      largest message and window in bytes; paced=MS: a reader sends MS of audio every MS of the\n"
     "      clock, as a real-time source does, instead of as fast as credit allows)"},
    {"TEST_FILTER", CDRI_E_TYPE_TEST_FILTER, PassThroughOpen, false,
     "(no keys)\n      passes audio and in-band items on unchanged (a relay)"},
    {"TEST_HUB", CDRI_E_TYPE_TEST_HUB, TestHubOpen, false,
     "(no keys)\n      a hub: what one link brings leaves every other link, byte for byte, at the pace of the\n"
     "      slowest"},
    {"MEDIA_PBX_PG_TONE_PLAYER", CDRI_E_TYPE_MEDIA_PBX_PG_TONE_PLAYER, MediaTonePlayerCreate, false,
     kToneUsage},
    {"MEDIA_AUDIO_GENERATOR", CDRI_E_TYPE_MEDIA_AUDIO_GENERATOR, MediaAudioGenCreate, false, kGeneratorUsage},
    {"MEDIA_AUDIO_CAPTURE", CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE, nullptr, true, kCaptureUsage},
    {"MEDIA_AUDIO_RENDER", CDRI_E_TYPE_MEDIA_AUDIO_RENDER, nullptr, true, kRenderUsage},
    {"MEDIA_AUDIO_MIXER", CDRI_E_TYPE_MEDIA_AUDIO_MIXER, MediaMixerCreate, false, kMixerUsage},
    {"TEST_FILE", CDRI_E_TYPE_TEST_FILE, TestFileOpen, false,
     "read=FILE | write=FILE\n"
     "      a file served by pointer requests (its size in its activation), or written where they point"},
    {"MEDIA_WAVE", CDRI_E_TYPE_MEDIA_WAVE, MediaWaveFactory, false, kWaveUsage},
    // The file streams of the storage service, with --files.
    {"FS_FILE", CDRI_E_TYPE_FS_FILE, nullptr, true,
     "@PATH [mode=read|write]\n"
     "      a file of the storage service (--files DIR: PATH inside DIR), read or written by pointer "
     "requests"},
    // The FFmpeg elements register through their own block (MediaFfmpegInit).
    {"MEDIA_AUDIO_FILE_SOURCE", CDRI_E_TYPE_MEDIA_AUDIO_FILE_SOURCE, nullptr, false, kFileSourceUsage},
    {"MEDIA_AUDIO_NET_SOURCE_PT", CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE_PT, nullptr, false, kNetSourceUsage},
    {"MEDIA_AUDIO_RESAMPLER", CDRI_E_TYPE_MEDIA_AUDIO_RESAMPLER, nullptr, false, kResamplerUsage},
    {"MEDIA_AUDIO_CODEC_G722", CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G722, nullptr, false, kCodecUsage},
    {"MEDIA_AUDIO_CODEC_MP2", CDRI_E_TYPE_MEDIA_AUDIO_CODEC_MP2, nullptr, false, kCodecUsage},
    {"MEDIA_AUDIO_CODEC_MP3", CDRI_E_TYPE_MEDIA_AUDIO_CODEC_MP3, nullptr, false, kCodecUsage},
    {"MEDIA_AUDIO_CODEC_AAC", CDRI_E_TYPE_MEDIA_AUDIO_CODEC_AAC, nullptr, false, kCodecUsage},
    {"MEDIA_AUDIO_CODEC_VORBIS", CDRI_E_TYPE_MEDIA_AUDIO_CODEC_VORBIS, nullptr, false, kCodecUsage},
    {"MEDIA_AUDIO_ZRF_XMITTER", CDRI_E_TYPE_MEDIA_AUDIO_ZRF_XMITTER, MediaZrfXmitterCreate, false,
     kZrfXmitterUsage},
    {"MEDIA_AUDIO_ZRF_RECEIVER", CDRI_E_TYPE_MEDIA_AUDIO_ZRF_RECEIVER, MediaZrfReceiverCreate, false,
     kZrfReceiverUsage},
    {"MEDIA_AV_MATRIX", CDRI_E_TYPE_MEDIA_AV_MATRIX, MediaAvMatrixCreate, false, kMatrixUsage},
    {"MEDIA_PBX_AP", CDRI_E_TYPE_MEDIA_PBX_AP, MediaApCreate, false, kPbxApUsage},
    {"MEDIA_PBX_XCON", CDRI_E_TYPE_MEDIA_PBX_XCON, MediaXconCreate, false, kPbxXconUsage},
    {"MEDIA_AUDIO_RTP_SOURCE", CDRI_E_TYPE_MEDIA_AUDIO_RTP_SOURCE, RtpSourceCreate, false, kRtpSourceUsage},
    {"MEDIA_RTP", CDRI_E_TYPE_MEDIA_RTP, RtpFactoryCreate, false, kRtpUsage},
    {"MEDIA_AUDIO_CODEC", CDRI_E_TYPE_MEDIA_AUDIO_CODEC, MediaCodecFactoryCreate, false, kCodecEncoderUsage},
    // The socket provider serves it (graphs with it start "Sock").
    {"NET_UDP", CDRI_E_TYPE_NET_UDP, nullptr, false, kUdpUsage},
};

// Element types the graph's elements open inside themselves (the codecs the codec dispatcher and
// the RTP source's pipeline ask for), registered beside the kinds.
const MediaElementType kInnerTypes[] = {
    {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW, MediaG711Factory},
    {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ALAW, MediaG711Factory},
    {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_OPUS, MediaOpusFactory},
};

// The kinds higher groups registered (GraphKinds.h), as rows of the table; made once, before the
// graph is read.
const std::vector<ElementKind>& RegisteredKinds() {
  static const std::vector<ElementKind> rows = [] {
    std::vector<ElementKind> v;
    for (const GraphKind* k : GraphKinds())
      v.push_back({k->type, k->value, nullptr, k->takesAddress, k->usage});
    return v;
  }();
  return rows;
}

const ElementKind* KindOf(const std::string& type) {
  for (const ElementKind& k : kKinds)
    if (type == k.type) return &k;
  for (const ElementKind& k : RegisteredKinds())
    if (type == k.type) return &k;
  return nullptr;
}

void PrintUsage(FILE* to) {
  fprintf(to,
          "Usage: zr-media-graph [--timeout SECONDS] [--files DIR] [--own-threads] [--cards FILE] GRAPH\n"
          "Runs a graph of media elements on the kernel and prints the elements' indications.\n"
          "GRAPH is a file (\"-\" reads standard input) of lines:\n"
          "  element NAME TYPE [@ADDRESS] [KEY=VALUE ...]\n"
          "  link FROM[.primary|.secondary] TO[.primary|.secondary]\n"
          "A link carries audio from FROM to TO (by default out of FROM's secondary side and into TO's\n"
          "primary side); a '#' that begins a word starts a comment. The run ends when every reading endpoint's audio was\n"
          "taken downstream and every writer with seconds= is full (a graph without either ends at the\n"
          "first RX_EMPTY), or fails after the timeout (default 60 s). --files DIR runs the storage service\n"
          "with DIR as its folder storage L0, whose files FS_FILE elements open. --own-threads serves\n"
          "MEDIA_AUDIO_MIXER from the \"Mixer\" thread and the ZRF types from the \"ZR Framer\" thread, as the\n"
          "server does, instead of from the test provider's thread. --cards FILE stands for\n"
          "the machine's sound cards when no ALSA PCM is listed: lines \"card INDEX ID CTL NAME...\" each\n"
          "followed by its \"pcm DEVICE play|capture|both PCM\" lines; @uuid:ID,DEVICE opens one of them.\n"
          "Element types:\n");
  for (const ElementKind& k : kKinds) fprintf(to, "  %s %s\n", k.type, k.usage);
  for (const ElementKind& k : RegisteredKinds()) fprintf(to, "  %s %s\n", k.type, k.usage);
  if (!TestEndpointFramings().empty())
    fprintf(to, "Containers of coded frames (TEST_ENDPOINT framing=NAME):\n");
  for (const EndpointFraming* f : TestEndpointFramings()) fprintf(to, "  %s %s\n", f->name, f->usage);
  fprintf(to, "Exit status: 0 done, 1 bad command line or graph, 2 an element failed, 3 timed out.\n");
}

// ---- kernel threads ----

// A kernel thread that runs closures posted to it; other messages go to onOther.
struct Thread {
  KER_T_HANDLE handle = 0;
  std::function<int(KerMess*)> onOther;

  static void Create(void* ctx, void* init) { *static_cast<Thread**>(ctx) = *static_cast<Thread**>(init); }
  static int Handler(void* ctx, KerMess* m) {
    Thread* t = *static_cast<Thread**>(ctx);
    if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == 1 && m->Len == sizeof(void*)) {
      std::function<void()>* fn;
      memcpy(&fn, KerMessPayload(m), sizeof fn);
      (*fn)();
      delete fn;
      return 0;
    }
    if (t->onOther) return t->onOther(m);
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  }
  static uint32_t Size() { return sizeof(Thread*); }
  bool Start(const char* name) {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = Create;
    d.Handler = Handler;
    d.ContextSize = Size;
    Thread* self = this;
    d.InitBlock = &self;
    d.InitLen = sizeof self;
    d.Name = name;
    handle = KerThreadCreate(&d);
    return handle > 0;
  }
  void Post(std::function<void()> fn) {
    auto* p = new std::function<void()>(std::move(fn));
    KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, 1, sizeof p);
    memcpy(KerMessPayload(m), &p, sizeof p);
    m->Len = sizeof p;
    KerMessSend(m, handle);
  }
};

// ---- the run ----

struct Node {
  const GraphElement* element;
  const ElementKind* kind;
  StrmClient client{};
  // An owner of sessions (GraphSessionKind): the first session offered, whose client is the one
  // the element's links use.
  std::unique_ptr<Node> session;
  bool isSession = false;
  bool reader = false;
  bool finishing = false;  // a WAVE writer asked to empty its file side
  bool finished = false;
};

struct Run {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Node>> nodes;
  int enabled = 0, drained = 0, readers = 0, closed = 0;
  int sessions = 0;                                 // sessions taken and open
  int emptied = 0, filled = 0, limitedWriters = 0;  // any RX_EMPTY; writers with a length
  bool failed = false;
  bool closing = false;
  bool ended = false;  // the run is over: scheduled steps are dropped

  void Print(const std::string& line) {
    std::lock_guard<std::mutex> l(mu);
    printf("%s\n", line.c_str());
    fflush(stdout);
  }
  void Count(int Run::*counter) {
    std::lock_guard<std::mutex> l(mu);
    ++(this->*counter);
    cv.notify_all();
  }
  bool WaitFor(std::function<bool()> done, std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_until(l, until, [&] { return failed || done(); }) && !failed;
  }
};
Run g_run;
StrmClientOps g_clientOps;
KER_T_HANDLE g_rm = 0;  // where the elements and the sessions are opened

// An element on one of the machine's audio devices (ALSA PCMs), not a test signal.
bool IsDevice(const Node* n) {
  return n->kind->value == CDRI_E_TYPE_MEDIA_AUDIO_RENDER ||
         (n->kind->value == CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE && n->element->address.rfind("Test ", 0) != 0);
}

// The types the server's own threads offer ("Mixer", "ZR Framer"), with --own-threads.
bool g_ownThreads = false;
bool IsOwnThreadKind(int32_t type) {
  return type == CDRI_E_TYPE_MEDIA_AUDIO_MIXER || type == CDRI_E_TYPE_MEDIA_AUDIO_ZRF_XMITTER ||
         type == CDRI_E_TYPE_MEDIA_AUDIO_ZRF_RECEIVER;
}

// Devices appear once the "MediaMng" thread has listed them, the own threads' types once their
// registries have reached the resource manager: their opens are tried again meanwhile.
bool ListedLater(const Node* n) {
  return IsDevice(n) || (g_ownThreads && IsOwnThreadKind(n->kind->value));
}

Node* NodeOf(StrmClient* c) {
  return static_cast<Node*>(c->Obj.Owner);
}

std::string ResultText(const CDRI3_S_TRACE_RESULT& r) {
  return std::to_string(r.Id) + " type " + std::to_string(r.Type) + " reason " + std::to_string(r.TypeSpecificId);
}

// What an element told about its stream in its open reply (file duration, metadata).
void PrintProps(StrmClient* c, const std::string& name) {
  void* props = StrmClientFindPropsEnv(c);
  if (!props) return;
  if (auto* fp = static_cast<CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_PROPS*>(StrmIeFindChildSized(
          props, CDRI3_IE_MEDIA_AUDIO_FILE_SOURCE_PROPS, sizeof(CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_PROPS))))
    g_run.Print("props " + name + " DURATION " + std::to_string(fp->Duration) + " RATE " +
                std::to_string(fp->Format.SampleRate));
  const std::pair<int32_t, const char*> texts[] = {
      {MEDIA_IE_METADATA_ARTIST, "ARTIST"}, {MEDIA_IE_METADATA_TITLE, "TITLE"}, {MEDIA_IE_METADATA_ALBUM, "ALBUM"}};
  for (auto [id, label] : texts)
    for (void* t = KerIeFindChild(props, id); t; t = KerIeFindNextChild(props, t, id))
      g_run.Print("props " + name + " " + label + " " +
                  std::string(static_cast<const char*>(t), strnlen(static_cast<const char*>(t), KerIeHeader(t)->Len)));
}

// The fields of an indication that tests read, as " NAME value ..." words.
std::string DescribeControl(KerMess* m) {
  std::string text;
  auto words = [&](const char* name, const void* ie, uint32_t count, bool isSigned) {
    if (uint32_t(KerIeHeader(const_cast<void*>(ie))->Len) < count * 4) return;
    text += std::string(" ") + name;
    for (uint32_t i = 0; i < count; ++i) {
      int32_t v;
      memcpy(&v, static_cast<const uint8_t*>(ie) + 4 * i, 4);
      text += " " + (isSigned ? std::to_string(v) : std::to_string(uint32_t(v)));
    }
  };
  for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie)) {
    switch (KerIeHeader(ie)->Type) {
      case MEDIA_IE_STREAM_RX_STATS: words("RX_STATS", ie, 7, false); break;
      case MEDIA_IE_JITTER_STATS: words("JITTER", ie, 7, true); break;
      case CDRI3_IE_MEDIA_AUDIO_ZRF_XMITTER_STATS: words("XMITTER_STATS", ie, 2, true); break;
      case CDRI3_IE_MEDIA_AUDIO_ZRF_XMITTER_IO_STATS: words("XMITTER_IO_STATS", ie, 3, true); break;
      case CDRI3_IE_MEDIA_AUDIO_ZRF_RECEIVER_STATE: words("RECEIVER_STATE", ie, 1, true); break;
      case CDRI3_IE_MEDIA_AUDIO_MIXER_STATS: words("MIXER_STATS", ie, 7, true); break;
      case CDRI3_IE_DATA_DROP_OUT: text += " DROP_OUT"; break;
      case CDRI3_IE_MEDIA_AUDIO_RENDER_STATS: words("RENDER_STATS", ie, 20, false); break;
      case CDRI3_IE_MEDIA_AUDIO_MIXER_INPUT_STATS: words("MIXER_INPUT_STATS", ie, 15, false); break;
    }
  }
  return text;
}

// A file stream of the storage service's L0 at the element's address: read (the default) or
// written from the start.
void BuildFileRequest(KerMess** slot, const GraphElement& e) {
  FsPhyAddress at = FsPhyStorageAddress(0);
  CDRI3_S_FS_FILE_CONFIG* c = StrmReqBuildFsFileRead(slot, reinterpret_cast<const CDRI_S_ADDR*>(&at), e.address.c_str());
  const std::string* mode = e.Find("mode");
  bool write = mode && *mode == "write";
  c->Disposition = write ? FS_E_FILE_DISPOSITION_CREATE_ALWAYS : FS_E_FILE_DISPOSITION_OPEN_EXISTING;
  static_cast<CDRI3_S_TRANS_CONFIG*>(
      StrmIeFindChildSized(StrmReqFindConfigEnv(slot), CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)))
      ->Mode = write ? CDRI_E_MODE_TX : CDRI_E_MODE_RX;
}

StrmClientOps MakeClientOps() {
  StrmClientOps ops;
  StrmClientOpsDefaults(&ops);
  ops.BuildRequest = [](StrmClient* c, KerMess** slot) {
    Node* n = NodeOf(c);
    const std::string& address = n->element->address;
    if (n->isSession) {
      GraphSessionKindOf(n->kind->value)->build(slot, *n->element);
      KerMessAddStr(slot, CDRI3_IE_NAME_PREF, (n->element->name + ".session").c_str());
      return 0;
    }
    if (n->kind->value == CDRI_E_TYPE_FS_FILE) {
      BuildFileRequest(slot, *n->element);
      KerMessAddStr(slot, CDRI3_IE_NAME_PREF, n->element->name.c_str());
      return 0;
    }
    const GraphKind* registered = GraphKindOf(n->kind->value);
    if (registered && !registered->build(slot, *n->element)) StrmReqInit(slot, n->kind->value, 64);
    bool built = registered || BuildSourceRequest(slot, *n->element, n->kind->value) ||
                 BuildFfmpegRequest(slot, *n->element, n->kind->value) ||
                 BuildMatrixRequest(slot, *n->element, n->kind->value) ||
                 BuildRtpRequest(slot, *n->element, n->kind->value) ||
                 BuildPbxApRequest(slot, *n->element, n->kind->value) ||
                 BuildPbxXconRequest(slot, *n->element, n->kind->value);
    if (!built) StrmReqInit(slot, n->kind->value, 256 + uint32_t(address.size()));
    if (!address.empty()) {
      // A text address, with its terminating zero; "uuid:ID,DEVICE" is a card's PCM device.
      std::vector<uint8_t> a(sizeof(CDRI_S_ADDR) + address.size() + 1, 0);
      CDRI_S_ADDR head{uint16_t(address.size() + 1), uint16_t(CDRI_E_ADDR_TYPE_STRING)};
      size_t comma = address.rfind(',');
      if (address.rfind("uuid:", 0) == 0 && comma != std::string::npos) {
        a.assign(sizeof(CDRI_S_ADDR) + 16, 0);
        head = CDRI_S_ADDR{16, uint16_t(CDRI_E_ADDR_TYPE_UUID)};
        MediaAlsaCardPcmUuid(address.substr(5, comma - 5), atoi(address.c_str() + comma + 1),
                             n->kind->value == CDRI_E_TYPE_MEDIA_AUDIO_RENDER, a.data() + sizeof head);
      } else {
        memcpy(a.data() + sizeof head, address.data(), address.size());
      }
      memcpy(a.data(), &head, sizeof head);
      KerMessAddIe(slot, a.data(), CDRI3_IE_ADDR, uint32_t(a.size()));
    }
    KerMessAddStr(slot, CDRI3_IE_NAME_PREF, n->element->name.c_str());
    void* env;
    if (!built) {
      // packet= and window= (bytes) set what the element's receiving half takes, for the elements
      // without a request of their own.
      CDRI3_S_TRANS_CONFIG* tc = StrmReqAddTransConfig(slot, &env);
      if (long packet = Number(*n->element, "packet", 0); packet > 0) tc->TxMaxPacketSize = uint32_t(packet);
      if (long window = Number(*n->element, "window", 0); window > 0) tc->TxWindow = uint32_t(window);
    }
    return 0;
  };
  ops.MayRetry = [](StrmClient* c) { return ListedLater(NodeOf(c)) ? StrmClientMayRetry(c) : 0; };
  ops.Enabled = [](StrmClient* c) {
    Node* n = NodeOf(c);
    PrintProps(c, n->element->name);
    g_run.Print("enabled " + n->element->name + (n->isSession ? " session" : ""));
    g_run.Count(n->isSession ? &Run::sessions : &Run::enabled);
    return 0;
  };
  // The first session an owner's provider offers becomes the element; later ones are refused.
  ops.AcceptChild = [](StrmClient* c, KerMess*) -> StrmClient* {
    Node* n = NodeOf(c);
    if (n->isSession || n->session || !GraphSessionKindOf(n->kind->value)) return nullptr;
    {
      std::lock_guard<std::mutex> l(g_run.mu);
      if (g_run.closing) return nullptr;
    }
    auto s = std::make_unique<Node>();
    s->element = n->element;
    s->kind = n->kind;
    s->isSession = true;
    StrmClientDesc d;
    StrmClientDescInit(&d, s.get(), &g_clientOps, g_rm);
    StrmClientDescSetName(&d, (n->element->name + ".session").c_str());
    StrmClientInit(&s->client, &d);
    n->session = std::move(s);
    g_run.Print("session " + n->element->name);
    return &n->session->client;
  };
  ops.Control = [](StrmClient* c, KerMess* m) {
    const std::string& name = NodeOf(c)->element->name;
    if (KerMessFindIe(m, CDRI3_IE_PVD_TRANS_RX_EMPTY)) {
      g_run.Print("indication " + name + " RX_EMPTY");
      if (NodeOf(c)->reader) g_run.Count(&Run::drained);
      if (NodeOf(c)->finishing) {
        std::lock_guard<std::mutex> l(g_run.mu);
        NodeOf(c)->finished = true;
      }
      g_run.Count(&Run::emptied);
    } else if (auto* ms = static_cast<int32_t*>(StrmMessFindSized(m, CDRI3_IE_MEDIA_POSITION, 4))) {
      g_run.Print("indication " + name + " POSITION " + std::to_string(*ms));
    } else {
      g_run.Print("indication " + name + " CONTROL_IND" + DescribeControl(m));
    }
    return 0;
  };
  // What an element sends its user outside the stream framework's indications (access point reports).
  ops.Message = [](StrmClient* c, KerMess* m) {
    std::string report = DescribePbxApReport(m);
    if (!report.empty()) g_run.Print("report " + NodeOf(c)->element->name + " " + report);
    return 0;
  };
  ops.Error = [](StrmClient* c) {
    if (ListedLater(NodeOf(c)) && c->Result.Id == CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND &&
        c->AllocCount < c->AllocAttempts)
      return 0;  // not listed yet: tried again
    g_run.Print("indication " + NodeOf(c)->element->name + " ERROR " + ResultText(c->Result));
    std::lock_guard<std::mutex> l(g_run.mu);
    if (!g_run.closing) g_run.failed = true;
    g_run.cv.notify_all();
    return 0;
  };
  ops.Closed = [](StrmClient* c) {
    g_run.Count(&Run::closed);
    return 0;
  };
  return ops;
}

// Runs fn on the thread and waits for it.
void RunOn(Thread& t, std::function<void()> fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  t.Post([&] {
    fn();
    std::lock_guard<std::mutex> l(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return done; });
}

struct Options {
  std::string graphFile;
  std::string cardsFile;  // --cards: the sound cards to offer
  int timeoutSeconds = 60;
  std::string filesDir;  // --files: the storage service's folder L0
  bool ownThreads = false;
};

// The sound cards of --cards, offered when ALSA lists no PCM.
std::vector<MediaAlsaCard> g_cards;
std::vector<MediaAlsaCard> ListedCards() {
  return g_cards;
}

bool LoadCards(const std::string& file) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string what;
    if (!(words >> what) || what[0] == '#') continue;
    if (what == "card") {
      MediaAlsaCard c{};
      if (!(words >> c.Index >> c.Id >> c.Ctl)) return false;
      std::getline(words >> std::ws, c.Name);
      g_cards.push_back(std::move(c));
    } else if (what == "pcm" && !g_cards.empty()) {
      MediaAlsaCardPcm p{};
      std::string dir;
      if (!(words >> p.Device >> dir >> p.Open)) return false;
      p.Plays = dir != "capture";
      p.Records = dir != "play";
      g_cards.back().Pcms.push_back(p);
    } else {
      return false;
    }
  }
  MediaAlsaSetCardLister(ListedCards);
  return true;
}

int ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (a == "--files" && i + 1 < argc) {
      o->filesDir = argv[++i];
      if (o->filesDir.empty() || o->filesDir.size() >= sizeof(FsInitBlock{}.Folders[0])) {
        fprintf(stderr, "zr-media-graph: bad --files \"%s\"\n", argv[i]);
        return 1;
      }
    } else if (a == "--own-threads") {
      o->ownThreads = true;
    } else if (a == "--cards" && i + 1 < argc) {
      o->cardsFile = argv[++i];
    } else if (a == "--timeout" && i + 1 < argc) {
      char* end;
      long v = strtol(argv[++i], &end, 10);
      if (*end || v <= 0 || v > 86400) {
        fprintf(stderr, "zr-media-graph: bad --timeout \"%s\"\n", argv[i]);
        return 1;
      }
      o->timeoutSeconds = int(v);
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      fprintf(stderr, "zr-media-graph: unknown option \"%s\" (see --help)\n", a.c_str());
      return 1;
    } else if (o->graphFile.empty()) {
      o->graphFile = a;
    } else {
      fprintf(stderr, "zr-media-graph: one graph only (see --help)\n");
      return 1;
    }
  }
  if (o->graphFile.empty()) {
    PrintUsage(stderr);
    return 1;
  }
  return -1;
}

bool LoadGraph(const Options& o, Graph* g) {
  std::stringstream text;
  if (o.graphFile == "-") {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(o.graphFile);
    if (!in) {
      fprintf(stderr, "zr-media-graph: cannot read %s\n", o.graphFile.c_str());
      return false;
    }
    text << in.rdbuf();
  }
  std::string error;
  if (!ParseGraph(text.str(), g, &error)) {
    fprintf(stderr, "zr-media-graph: %s: %s\n", o.graphFile.c_str(), error.c_str());
    return false;
  }
  for (const GraphElement& e : g->elements) {
    const ElementKind* k = KindOf(e.type);
    if (!k) {
      fprintf(stderr, "zr-media-graph: %s: line %d: unknown element type \"%s\" (see --help)\n",
              o.graphFile.c_str(), e.line, e.type.c_str());
      return false;
    }
    if (!e.address.empty() && !k->takesAddress) {
      fprintf(stderr, "zr-media-graph: %s: line %d: %s takes no address\n", o.graphFile.c_str(), e.line,
              e.type.c_str());
      return false;
    }
  }
  return true;
}

// Kernel, resource manager and the channel-driver provider thread with its element kinds.
struct Engine {
  KER_T_HANDLE rm = 0;
  char rmName[64];
  RmInitBlock rmInit{};
  Thread provider, user;
  StrmRegistry registry{};
  StrmSimpleProvider* providers[std::size(kKinds) + std::size(kInnerTypes) + 1]{};
  uint32_t providerCount = 0;
  MediaFfmpegBlock ffmpeg{};
  KER_T_HANDLE devices = 0;  // the "MediaMng" thread with the machine's (or ALSA_CONFIG_PATH's) PCMs

  bool Start(bool sockets) {
    // The machine's interfaces and addresses, so that a listener at one of them (the web proxy's at
    // 127.0.0.1) finds it.
    static NetPvdCollectors collectors = NetLinuxCollectors();
    if (sockets) NetPvdSetCollectors(&collectors);
    KerStartParams p;
    KerStartParamsInit(&p);
    if (sockets) p.InitHook = [] {
      KerModuleDesc desc;
      NetPvdStateModuleDesc(&desc);
      int32_t index = -1;
      KerModuleRegister(&desc, &index);
    };
    KerInit(&p, nullptr);
    KerWaitStarted();
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit, rmName, "MediaGraph");
    rm = KerThreadCreate(&d);
    if (rm <= 0) return false;
    if (sockets) {
      NetDnsThreadDesc(&d);
      if (KerThreadCreate(&d) <= 0) return false;
      NetPvdSockThreadDesc(&d);
      KER_T_HANDLE sock = KerThreadCreate(&d);
      if (sock <= 0) return false;
      // Its NET_UDP resources exist once it is ready.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!KerThreadIsReady(sock)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    provider.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&registry, m);
      if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&registry, m);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    if (!provider.Start("MediaCdriPvd") || !user.Start("MediaGraphUser")) return false;
    MediaMngInit devicesInit{};
    devicesInit.One = 1;
    devicesInit.Blocks[devicesInit.BlockCount++] = MediaAlsaBlock();
    MediaMngThreadDesc(&d);
    d.InitBlock = &devicesInit;
    d.InitLen = sizeof devicesInit;
    devices = KerThreadCreate(&d);
    if (devices <= 0) return false;
    if (g_ownThreads) {
      for (void (*describe)(KerThreadDesc*) : {MediaMixerThreadDesc, ZrFramerThreadDesc}) {
        describe(&d);
        if (KerThreadCreate(&d) <= 0) return false;
      }
    }
    RunOn(provider, [this] {
      StrmRegistryInit(&registry, this, nullptr);
      StrmRegistrySetRm(&registry, rm);
      MediaElementType types[std::size(kKinds) + std::size(kInnerTypes)];
      uint32_t n = 0;
      for (const ElementKind& k : kKinds)
        if (k.factory && !(g_ownThreads && IsOwnThreadKind(k.value))) types[n++] = {k.value, k.factory};
      for (const MediaElementType& t : kInnerTypes) types[n++] = t;
      providerCount = MediaElementRegisterAll(&registry, types, n, providers, n);
      providers[providerCount++] = MediaTestSignalRegister(&registry);
      MediaFfmpegInit(&ffmpeg, &registry);
    });
    return true;
  }
  // The storage service with dir as its folder storage L0; true once L0 is open (its file streams
  // are then registered at the resource manager).
  bool StartFiles(const std::string& dir, int timeoutSeconds) {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    auto onFs = [&](KerMess* m) {
      if (m->Group != KER_MESS_GROUP_FS) return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
      for (void* ie = KerMessFindIe(m, FS_IE_PHY_STORAGE_STATS); ie; ie = KerMessFindNextIe(m, ie, FS_IE_PHY_STORAGE_STATS)) {
        auto* st = static_cast<FS_S_PHY_STORAGE_STATS*>(ie);
        if (st->Key.Location == 0 && st->Status == FS_E_PHY_STORAGE_STATUS_OPEN) {
          std::lock_guard<std::mutex> l(mu);
          open = true;
          cv.notify_all();
        }
      }
      return 0;
    };
    RunOn(user, [&] { user.onOther = onFs; });  // the handler is the user thread's own
    FsInitBlock init{};
    snprintf(init.Folders[0], sizeof init.Folders[0], "%s", dir.c_str());
    KerThreadDesc d;
    FsThreadDescribe(&d);
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    KER_T_HANDLE fs = KerThreadCreate(&d);
    bool ok = fs > 0;
    if (ok) {
      KerMessSendFrom(KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_REGISTER_INFO_THREAD_REQ, 0), fs, user.handle);
      std::unique_lock<std::mutex> l(mu);
      ok = cv.wait_for(l, std::chrono::seconds(timeoutSeconds), [&] { return open; });
    }
    RunOn(user, [this] { user.onOther = nullptr; });  // the locals above go with this function
    return ok;
  }
  void Stop() {
    RunOn(provider, [this] {
      MediaFfmpegExit(&ffmpeg);
      for (uint32_t i = 0; i < providerCount; ++i) MediaElementUnregister(providers[i]);
      StrmRegistryDestroy(&registry);
    });
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
  }
};

// A link from a two-way endpoint (read= and write=) carries audio both ways.
bool TwoWay(const GraphElement& e) {
  return e.type == "TEST_ENDPOINT" && e.Find("read") && e.Find("write");
}

uint32_t LinkArg(const GraphLink& l, bool twoWay) {
  auto slot = [](uint32_t named, uint32_t otherwise) { return named ? named & ~kGraphSlotExplicit : otherwise; };
  uint32_t from = slot(l.fromSlot, STRM_LINK_SLOT_SECONDARY);
  uint32_t to = slot(l.toSlot, STRM_LINK_SLOT_PRIMARY);
  // Seen from the first element it sends (RX is the sending half).
  return (twoWay ? CDRI_E_MODE_RXTX : CDRI_E_MODE_RX) | from << 2 | to << 17;
}

Node* NodeNamed(const std::string& name) {
  for (auto& n : g_run.nodes)
    if (n->element->name == name) return n.get();
  return nullptr;
}

// The control statements, in order, once every link is made.
void SendControls(const Graph& graph, Engine& engine) {
  auto handleOf = [](const std::string& name) {
    Node* n = NodeNamed(name);
    return n ? n->client.Obj.Identity.Handle : KER_T_HANDLE(0);
  };
  RunOn(engine.user, [&] {
    for (const GraphControl& c : graph.controls) {
      Node* n = NodeNamed(c.element);
      std::string error;
      bool sent = (n->kind->value == CDRI_E_TYPE_MEDIA_AV_MATRIX && SendMatrixControl(&n->client, c, handleOf, &error)) ||
                  (n->kind->value == CDRI_E_TYPE_MEDIA_PBX_AP && SendPbxApControl(&n->client, c, &error)) ||
                  (n->kind->value == CDRI_E_TYPE_MEDIA_PBX_XCON && SendPbxXconControl(&n->client, c, handleOf, &error));
      if (sent)
        g_run.Print("control " + c.element + " " + c.words[0]);
      else
        g_run.Print("control " + c.element + " not sent: " + (error.empty() ? "the element takes none" : error));
    }
  });
}

// A mixer's step=MS:VALUE[:FADE]: MS ms after the links are made, its gain (the output's, for every
// output) changes to VALUE, ramping over FADE ms (default 0: the mixer's own ramp).
std::vector<std::thread> StartGainSteps(Engine& engine) {
  std::vector<std::thread> steps;
  for (auto& n : g_run.nodes) {
    const std::string* step = n->element->Find("step");
    if (!step || n->kind->value != CDRI_E_TYPE_MEDIA_AUDIO_MIXER) continue;
    long ms = 0, value = 0, fade = 0;
    if (sscanf(step->c_str(), "%ld:%ld:%ld", &ms, &value, &fade) < 2) {
      g_run.Print("step " + n->element->name + " ignored: not MS:VALUE[:FADE]");
      continue;
    }
    Node* node = n.get();
    steps.emplace_back([&engine, node, ms, value, fade] {
      {
        std::unique_lock<std::mutex> l(g_run.mu);
        if (g_run.cv.wait_for(l, std::chrono::milliseconds(ms), [] { return g_run.ended || g_run.failed; })) return;
      }
      RunOn(engine.user, [&] {
        KerMess* m = StrmNewControlReq(128);
        int32_t all = 0;
        CDRI3_S_MEDIA_AUDIO_MIXER_IO_CTRL c{{0, int32_t(value), 0, 0}, uint32_t(fade), 0};
        KerMessAddIe(&m, &all, IE_THREAD_HANDLE, sizeof all);
        KerMessAddIe(&m, &c, CDRI3_IE_MEDIA_AUDIO_MIXER_IO_CTRL, sizeof c);
        StrmClientSendToProvider(&node->client, m);
      });
      g_run.Print("step " + node->element->name + " gain " + std::to_string(value));
    });
  }
  return steps;
}

int RunGraph(const Graph& graph, const Options& o, Engine& engine) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutSeconds);
  g_clientOps = MakeClientOps();
  for (const GraphElement& e : graph.elements) {
    auto n = std::make_unique<Node>();
    n->element = &e;
    n->kind = KindOf(e.type);
    n->reader = e.type == "TEST_ENDPOINT" && e.Find("read");
    g_run.readers += n->reader;
    g_run.limitedWriters += e.type == "TEST_ENDPOINT" && e.Find("write") && e.Find("seconds");
    g_run.nodes.push_back(std::move(n));
  }
  RunOn(engine.user, [&] {
    for (auto& n : g_run.nodes) {
      StrmClientDesc d;
      StrmClientDescInit(&d, n.get(), &g_clientOps, engine.rm);
      if (ListedLater(n.get())) {
        d.AllocAttempts = d.OpenAttempts = 100;
        d.Delay = 50;
        d.SetupFlags |= STRM_CL_SETUP_SUPPRESS_ALLOC_ERROR;
      }
      StrmClientDescSetName(&d, n->element->name.c_str());
      StrmClientInit(&n->client, &d);
      StrmClientStart(&n->client);
    }
  });
  size_t count = g_run.nodes.size();
  if (!g_run.WaitFor([&] { return size_t(g_run.enabled) == count; }, until)) return g_run.failed ? 2 : 3;
  // Owners of sessions wait for their first session (a browser's request) before any link is made.
  int owners = int(std::count_if(g_run.nodes.begin(), g_run.nodes.end(), [](const auto& n) {
    return GraphSessionKindOf(n->kind->value) != nullptr;
  }));
  if (owners && !g_run.WaitFor([&] { return g_run.sessions == owners; }, until)) return g_run.failed ? 2 : 3;
  RunOn(engine.user, [&] {
    for (const GraphLink& l : graph.links) {
      Node *from = nullptr, *to = nullptr;
      for (auto& n : g_run.nodes) {
        if (n->element->name == l.from) from = n->session ? n->session.get() : n.get();
        if (n->element->name == l.to) to = n->session ? n->session.get() : n.get();
      }
      if (StrmClientLink(LinkArg(l, TwoWay(*from->element)), &from->client, &to->client) != 1)
        g_run.Print("link " + l.from + " " + l.to + " failed");
      else
        g_run.Print("linked " + l.from + " " + l.to);
    }
  });
  SendControls(graph, engine);
  std::vector<std::thread> steps = StartGainSteps(engine);
  // Readers drain and writers with a length fill; a graph of neither (a source with an end) waits
  // for the first RX_EMPTY.
  auto finished = [] {
    if (!g_run.readers && !g_run.limitedWriters) return g_run.emptied > 0;
    return g_run.drained == g_run.readers && g_run.filled == g_run.limitedWriters;
  };
  int rc = g_run.WaitFor(finished, until) ? 0 : g_run.failed ? 2 : 3;
  {
    std::lock_guard<std::mutex> l(g_run.mu);
    g_run.ended = true;
    g_run.cv.notify_all();
  }
  for (std::thread& t : steps) t.join();
  return rc;
}

// A WAVE writer writes its header when its file side is asked to empty, as the switch's recorder
// ends a recording: without it a writer fed by an element that never ends its stream (the AV
// matrix) leaves its header unwritten.
void FinishWaveWriters(const Graph& graph, Engine& engine) {
  std::vector<std::pair<Node*, Node*>> writers;  // the wave and its file
  for (const GraphLink& l : graph.links) {
    if (l.fromSlot != 0 && l.fromSlot != 2) continue;  // out of its secondary side
    Node *wave = nullptr, *file = nullptr;
    for (auto& n : g_run.nodes) {
      if (n->element->name == l.from && n->kind->value == CDRI_E_TYPE_MEDIA_WAVE) wave = n.get();
      if (n->element->name == l.to) file = n.get();
    }
    if (wave && file && (wave->client.Obj.ObjFlags & STRM_OBJ_OPEN)) writers.emplace_back(wave, file);
  }
  if (writers.empty()) return;
  RunOn(engine.user, [&] {
    for (auto& [wave, file] : writers) {
      {
        std::lock_guard<std::mutex> l(g_run.mu);
        wave->finishing = true;
      }
      KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_RX_EMPTY_REQ, 32);
      m->TraceId = StrmObjCtrlTraceId(&wave->client.Obj);
      KerMessAddThreadHandleIe(&m, file->client.Obj.Identity.Handle);
      KerMessSendFrom(m, wave->client.Obj.Identity.Handle, wave->client.Obj.Handle);
    }
  });
  g_run.WaitFor(
      [&] {
        return std::all_of(writers.begin(), writers.end(), [](const auto& w) { return w.first->finished; });
      },
      std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

void CloseAll(Engine& engine) {
  {
    std::lock_guard<std::mutex> l(g_run.mu);
    g_run.closing = true;
  }
  int opened = 0;
  RunOn(engine.user, [&] {
    for (auto& n : g_run.nodes) {
      // A session first: its close answers the browser.
      if (n->session && (n->session->client.Obj.ObjFlags & STRM_OBJ_OPEN)) {
        ++opened;
        StrmClientClose(&n->session->client);
      }
      if (n->client.Obj.ObjFlags & STRM_OBJ_OPEN) {
        ++opened;
        StrmClientClose(&n->client);
      }
    }
  });
  std::unique_lock<std::mutex> l(g_run.mu);
  g_run.cv.wait_for(l, std::chrono::seconds(10), [&] { return g_run.closed >= opened; });
  // A session's close answers its browser through the provider's connection and the socket
  // threads, which nothing confirms back: they get a moment before the kernel stops.
  bool sessions = std::any_of(g_run.nodes.begin(), g_run.nodes.end(),
                              [](const auto& n) { return n->session != nullptr; });
  l.unlock();
  if (sessions) std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace mediagraph

int main(int argc, char** argv) {
  using namespace mediagraph;
  Options options;
  if (int rc = ParseOptions(argc, argv, &options); rc >= 0) return rc;
  if (!options.cardsFile.empty() && !LoadCards(options.cardsFile)) {
    fprintf(stderr, "zr-media-graph: bad --cards \"%s\"\n", options.cardsFile.c_str());
    return 1;
  }
  static Graph graph;  // read by the endpoints until the kernel stops
  if (!LoadGraph(options, &graph)) return 1;
  TestEndpointSetGraph(&graph);
  g_ownThreads = options.ownThreads;
  TestEndpointSetFullHook([] { g_run.Count(&Run::filled); });
  static Engine engine;
  bool sockets = false;
  std::vector<const GraphKind*> registered;
  for (const GraphElement& e : graph.elements) {
    int32_t value = KindOf(e.type)->value;
    sockets |= NeedsSockets(value);
    if (const GraphKind* k = GraphKindOf(value)) {
      sockets |= k->needsSockets;
      if (std::find(registered.begin(), registered.end(), k) == registered.end()) registered.push_back(k);
    }
  }
  if (!engine.Start(sockets)) {
    fprintf(stderr, "zr-media-graph: the kernel did not start\n");
    return 2;
  }
  for (const GraphKind* k : registered)
    if (k->start && !k->start()) {
      fprintf(stderr, "zr-media-graph: the thread serving %s did not start\n", k->type);
      engine.Stop();
      return 2;
    }
  if (!options.filesDir.empty() && !engine.StartFiles(options.filesDir, options.timeoutSeconds)) {
    fprintf(stderr, "zr-media-graph: the storage service did not open %s\n", options.filesDir.c_str());
    engine.Stop();
    return 2;
  }
  g_rm = engine.rm;
  int rc = RunGraph(graph, options, engine);
  if (rc == 3) fprintf(stderr, "zr-media-graph: timed out after %d s\n", options.timeoutSeconds);
  FinishWaveWriters(graph, engine);
  CloseAll(engine);
  g_run.Print(rc == 0 ? "done" : "failed");
  engine.Stop();
  return rc;
}
