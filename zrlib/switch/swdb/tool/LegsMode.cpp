// The legs mode: N pairs of SDP channels on one SDP port of the real "SW" thread, with the resource
// manager, the socket provider and the media engine's RTP, codec, processing and matrix elements,
// so that a load generator can send and receive their audio. Each leg is allocated with an offer
// whose c=/m= name the generator's port for it, the two legs of a pair are connected both ways, and
// once every leg has its answer a legs file tells the generator where to send: one line a leg,
// "INDEX GENPORT SWITCHPORT CODEC". The legs are held, then freed.
#include "zrlib/switch/swdb/tool/LegsMode.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/core/lang/KerLang.h"
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/pbx/MediaPbxApElement.h"
#include "zrlib/media/rtp/MediaCodecElement.h"
#include "zrlib/media/rtp/RtpElement.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/sip/portstack/PsDb.h"
#include "zrlib/switch/rtp/SwRtpMediumClass.h"
#include "zrlib/switch/sdp/SwSdpChannel.h"
#include "zrlib/switch/sdp/SwSdpLeg.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwThread.h"
#include "zrlib/switch/swdb/tool/ProbeThreads.h"

namespace {

// ParseLegs fills this once before the kernel starts, and it lives in LegsModeMain until the
// kernel has stopped. The owner's thread reads it through a pointer without locking, so nothing
// may change it after parsing.
struct LegsOptions {
  int32_t Pairs = 0;
  int32_t GenPort = 0;
  int32_t GenSockets = 1;
  int32_t From = 40000, To = 0;  // To 0: From + 4 a pair, the RTP and RTCP ports of both legs
  int32_t Flags = 27;
  std::string CodecA = "PCMU", CodecB = "PCMA";
  std::string Addr = "127.0.0.1";
  std::string Out;
  int32_t Hold = 30;
  int32_t Wait = 120;
  int32_t Schedulers = 2;
};

void LegsUsage(FILE* f) {
  fputs(
      "usage: zr-sw-probe legs --pairs N --gen-port P --out FILE [options]\n"
      "Runs the switch thread with its media elements and one SDP port, allocates N pairs of SDP\n"
      "channels (leg A offers CODEC_A, leg B CODEC_B), connects each pair both ways, writes the legs\n"
      "file once every leg is answered, holds the calls, then frees them.\n"
      "  --pairs N          call pairs (1-5000), 2N legs\n"
      "  --gen-port P       the load generator's first port: leg i's offer names P + 2 * (i % G)\n"
      "  --gen-sockets G    generator ports the legs are spread over (1-1000, default 1)\n"
      "  --out FILE         the legs file: INDEX GENPORT SWITCHPORT CODEC, one line a leg\n"
      "  --ports FROM-TO    the SDP port's UDP range (default 40000 to 40000 + 4N)\n"
      "  --flags N          the port's MEDIA_B_RTP_PORT_FLAGS (default 27: full transcoding, symmetric\n"
      "                     sending; 16: no transcoding, direct media where the codecs meet)\n"
      "  --codecs A,B       the codecs the two legs offer, PCMU or PCMA (default PCMU,PCMA)\n"
      "  --addr ADDR        the IPv4 address of the port and of the generator (default 127.0.0.1)\n"
      "  --hold SECONDS     how long the calls are held once all are answered (default 30)\n"
      "  --wait SECONDS     how long the calls may take to be answered (default 120)\n"
      "  --schedulers N     the kernel's scheduler threads (1-64, default 2)\n"
      "  --help             this text\n"
      "Prints \"all N pairs answered\" when the legs file is written and \"all 2N legs freed\" at the end.\n"
      "Exit 0 when every leg was answered and freed, 1 when the switch did not start or a leg failed,\n"
      "2 on bad arguments.\n",
      f);
}

// Takes the whole text as a decimal number within lo to hi, and leaves *out untouched when it
// returns false.
bool LegsNumber(const std::string& text, long lo, long hi, int32_t* out) {
  char* end = nullptr;
  long n = strtol(text.c_str(), &end, 10);
  // The empty text needs its own test, as strtol would leave end on the terminator and yield 0.
  // For "12x" end stops at the x and the text is refused; a number too big for long comes back as
  // the largest long and falls to the range test.
  if (text.empty() || *end || n < lo || n > hi) return false;
  *out = int32_t(n);
  return true;
}

// Returns 1 when the options can be run and 0 when the caller should show the usage. Each option
// but --help takes the next argument as its value, and a repeated option keeps its last value.
int ParseLegs(int argc, char** argv, LegsOptions* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help") {
      LegsUsage(stdout);
      exit(0);
    }
    if (i + 1 >= argc) return 0;
    std::string v = argv[++i];
    bool ok = true;
    if (a == "--pairs") {
      ok = LegsNumber(v, 1, 5000, &o->Pairs);
    } else if (a == "--gen-port") {
      ok = LegsNumber(v, 1, 65534, &o->GenPort);
    } else if (a == "--gen-sockets") {
      ok = LegsNumber(v, 1, 1000, &o->GenSockets);
    } else if (a == "--flags") {
      ok = LegsNumber(v, 0, 63, &o->Flags);
    } else if (a == "--hold") {
      ok = LegsNumber(v, 0, 86400, &o->Hold);
    } else if (a == "--wait") {
      ok = LegsNumber(v, 1, 86400, &o->Wait);
    } else if (a == "--schedulers") {
      ok = LegsNumber(v, 1, 64, &o->Schedulers);
    } else if (a == "--out") {
      o->Out = v;
    } else if (a == "--addr") {
      o->Addr = v;
    } else if (a == "--ports") {
      size_t dash = v.find('-');
      // The first dash splits the range. A missing end, as in "40000-", leaves an empty text that
      // LegsNumber refuses, and a range of a single port is refused by To > From.
      ok = dash != std::string::npos && LegsNumber(v.substr(0, dash), 1, 65534, &o->From) &&
           LegsNumber(v.substr(dash + 1), 2, 65535, &o->To) && o->To > o->From;
    } else if (a == "--codecs") {
      size_t comma = v.find(',');
      // Without a comma the first substr takes the whole text and CodecB becomes empty, so "PCMU"
      // alone fails the check below. With "PCMU,PCMA,PCMU" the second codec is "PCMA,PCMU" and
      // fails too.
      o->CodecA = v.substr(0, comma);
      o->CodecB = comma == std::string::npos ? "" : v.substr(comma + 1);
      for (const std::string& c : {o->CodecA, o->CodecB}) ok = ok && (c == "PCMU" || c == "PCMA");
    } else {
      ok = false;
    }
    if (!ok) return 0;
  }
  // Worked out after the loop because --pairs may follow --ports or come without it. An explicit
  // range has To of at least 2, so 0 still means none was given. 100 pairs from 40000 give 40401;
  // the end is capped at the highest UDP port.
  if (!o->To) o->To = std::min(65535, o->From + 4 * o->Pairs + 1);
  // The highest generator port an offer will name must be a valid port. Sockets beyond the number
  // of legs are not used: port 65000 with 1000 sockets passes for 100 pairs (65000 + 2 * 199 =
  // 65398) but not for 400 (65000 + 2 * 799 = 66598).
  const long lastGen = o->GenPort + 2L * (std::min(o->GenSockets, 2 * o->Pairs) - 1);
  return o->Pairs && o->GenPort && lastGen <= 65535 && !o->Out.empty();
}

// The virtual address the port update sets up and every allocation names; the two must agree.
constexpr int32_t kPortAddr = 4097;

// The owner's own messages, sent by LegsModeMain.
constexpr uint16_t kBegin = 1;
constexpr uint16_t kFreeAll = 2;

// A leg's place in LegsOwner::Legs gives its role: even places are leg A, and the odd place after
// each is its leg B. GenPort and Codec are set before the owner's thread starts, while Id and
// SwitchPort are filled in from the switch's messages.
struct Leg {
  int32_t Id = -1;  // the channel
  int32_t GenPort = 0;
  int32_t SwitchPort = 0;  // of its answer
  std::string Codec;
};

// The owner of the SDP port: its state is touched on its own thread only, the atomics by main.
struct LegsOwner {
  const LegsOptions* Opts = nullptr;
  KER_T_HANDLE Switch = 0;
  std::vector<Leg> Legs;
  // From channel id to place in Legs, for the media indications, which are matched by channel and
  // not by call reference.
  std::unordered_map<int32_t, size_t> ByChannel;
  std::map<std::pair<uint32_t, uint32_t>, size_t> Tally;  // every message to the owner, by group and id
  // Answered counts a leg once, however often its media changes. Freed also counts legs that never
  // got a channel.
  size_t Allocated = 0, Connected = 0, Answered = 0, Freed = 0;  // Connected: pairs
  std::atomic<bool> Ready{false};   // every leg answered and connected; the legs file written
  std::atomic<bool> Failed{false};  // a leg failed: the run is over
  std::atomic<bool> Done{false};    // every leg freed
};

// Must run on the owner's thread: the current handle becomes the message's source, which is where
// the switch's answers go.
void Send(LegsOwner* o, KerMess* m) {
  KerMessSendFrom(m, o->Switch, KerGetCurrentHandle());
}

int32_t PayloadType(const std::string& codec) {
  // The static RTP/AVP payload types; ParseLegs admits no codec but these two.
  return codec == "PCMU" ? 0 : 8;
}

// The description the generator would send for this leg. Leg 3 with port 20002 and PCMA gets
// session id 4, "m=audio 20002 RTP/AVP 8" and "a=rtpmap:8 PCMA/8000".
std::string Offer(const LegsOptions& opts, const Leg& leg, size_t index) {
  const std::string pt = std::to_string(PayloadType(leg.Codec));
  return "v=0\r\no=gen " + std::to_string(index + 1) + " 1 IN IP4 " + opts.Addr + "\r\ns=-\r\nc=IN IP4 " +
         opts.Addr + "\r\nt=0 0\r\nm=audio " + std::to_string(leg.GenPort) + " RTP/AVP " + pt +
         "\r\na=rtpmap:" + pt + " " + leg.Codec + "/8000\r\n";
}

void Allocate(LegsOwner* o, size_t index) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 1024);
  // The reference is the leg's index plus one, so that 0 can stand for a confirmation without a
  // reference. Leg 0 goes out as 1, and OwnerHandler subtracts the one again.
  int32_t cr = int32_t(index + 1), addr = kPortAddr;
  KerMessAddIe(&m, &cr, IE_TYPE_REFERENCE, 4);
  KerMessAddIe(&m, &cr, CP_IE_CR, 4);
  KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
  void* container = nullptr;
  SW_S_CHANNEL_SELECT_INFO* si = SwChannelSelectInfoAppend(&m, &container, SW_E_CHANNEL_TYPE_SDP, 20);
  // The SDP part of the selection starts 4 bytes into the select info. It points into the message,
  // and adding an element takes the address of m, so it is filled in before the session is added
  // and not touched afterwards.
  auto* sel = reinterpret_cast<SW_S_CHANNEL_SELECT_SDP*>(reinterpret_cast<uint8_t*>(si) + 4);
  sel->Type = SW_SDP_CHANNEL_TYPE_RECV_OFFER;
  sel->SrtpMode = SW_SDP_SECURITY_MODE_DISABLE;
  KerMess* parsed = SwSdpLegParse(Offer(*o->Opts, o->Legs[index], index), nullptr);
  if (parsed) {
    // The session is duplicated out of the parsed message and added with the length its own header
    // gives. Both the duplicate and the parsed message belong to this function, which releases
    // them once the child is in.
    void* s = KerIeDup(KerMessFindIe(parsed, SDP_IE_SESSION));
    KerMessAddChildIe(&m, &container, s, SDP_IE_SESSION, uint32_t(KerIeHeader(s)->Len));
    KerIeFree(s);
    KerMessRelease(parsed);
  }
  Send(o, m);
}

// One request connects the pair both ways.
void Connect(LegsOwner* o, int32_t a, int32_t b) {
  // No reference goes with the request: the owner counts confirmations and does not match them to
  // pairs.
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, 128);
  SW_S_REF_CHANNEL s{}, d{};
  s.ChannelId = {a, a};
  d.ChannelId = {b, b};
  KerMessAddIe(&m, &s, SW_IE_SRC_REF_CHANNEL, sizeof s);
  KerMessAddIe(&m, &d, SW_IE_DST_REF_CHANNEL, sizeof d);
  Send(o, m);
}

void FreeAll(LegsOwner* o) {
  for (size_t i = 0; i < o->Legs.size(); ++i) {
    // A leg without a channel gets no request and so no confirmation; it is counted as freed here,
    // or the total would never be reached.
    if (o->Legs[i].Id < 0) {
      ++o->Freed;
      continue;
    }
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, 64);
    SW_S_CHANNEL own{o->Legs[i].Id, o->Legs[i].Id};
    int32_t cr = int32_t(i + 1);
    KerMessAddIe(&m, &own, SW_IE_OWN_CHANNEL, sizeof own);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    Send(o, m);
  }
  // When no leg had a channel, no confirmation will come to set Done.
  if (o->Freed == o->Legs.size()) o->Done = true;
}

// The caller's choice of none decides what a missing element means: OwnerHandler takes a missing
// cause as 0, success, but a missing connect result as -1, failure.
int32_t IntIe(KerMess* m, uint32_t ie, int32_t none) {
  auto* v = static_cast<int32_t*>(KerMessFindIe(m, ie));
  return v ? *v : none;
}

int32_t OwnId(KerMess* m) {
  auto* own = static_cast<SW_S_CHANNEL*>(KerMessFindIe(m, SW_IE_OWN_CHANNEL));
  // The -1 matches no key of ByChannel, since allocations with a negative id are refused.
  return own ? own->Upstream : -1;
}

// The RTP port of the audio line of the description the channel sends its peer, or 0.
int32_t AnswerPort(KerMess* ind) {
  void* info = KerMessFindIe(ind, SW_IE_CHANNEL_INFO);
  std::string answer = info ? SwSdpText(KerIeFindChild(info, SDP_IE_SESSION)) : "";
  size_t at = answer.find("m=audio ");
  // The 8 skips "m=audio " itself and atoi stops at the next space, so "m=audio 40002 RTP/AVP 0"
  // gives 40002. A declined audio line has port 0 and counts as no answer.
  return at == std::string::npos ? 0 : atoi(answer.c_str() + at + 8);
}

// Failed is not cleared again: WaitFor gives up at its next poll, and Run returns 1 even if the
// legs are later freed.
void Fail(LegsOwner* o, const std::string& why) {
  fprintf(stderr, "zr-sw-probe legs: %s\n", why.c_str());
  o->Failed = true;
}

bool WriteLegs(const LegsOwner* o) {
  std::ofstream out(o->Opts->Out);
  for (size_t i = 0; i < o->Legs.size(); ++i)
    out << i << ' ' << o->Legs[i].GenPort << ' ' << o->Legs[i].SwitchPort << ' ' << o->Legs[i].Codec << '\n';
  return bool(out);
}

// Every leg connected to its pair and answered: the generator may start.
void CheckReady(LegsOwner* o) {
  // The last answer and the last connection may come in either order, so both branches call this.
  // For 2 pairs it takes 4 answers and 2 connections. The test of Ready keeps later media changes
  // from writing the file again.
  if (o->Ready || o->Answered < o->Legs.size() || o->Connected < o->Legs.size() / 2) return;
  if (!WriteLegs(o)) {
    Fail(o, "cannot write " + o->Opts->Out);
    return;
  }
  printf("all %d pairs answered; legs in %s\n", o->Opts->Pairs, o->Opts->Out.c_str());
  fflush(stdout);
  // Set last, so that the file is written before Run sees Ready and begins the hold.
  o->Ready = true;
}

// Drives the run as a chain of messages: kBegin sends the port update and all allocations, the
// last allocation confirmed sends the connects, and answers and connect confirmations lead to
// CheckReady. kFreeAll then starts the freeing, and the last free confirmation sets Done.
int OwnerHandler(void* ctx, KerMess* m) {
  LegsOwner* o = *static_cast<LegsOwner**>(ctx);
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  // Counted before the dispatch, so that messages no branch below handles still show in the totals
  // printed at the end.
  ++o->Tally[{m->Group, m->Id}];
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kBegin) {
    SwSdpLegConfig cfg;
    // Lists both codecs that --codecs admits, so that either leg's offer finds its codec in the
    // port's profile.
    cfg.Profile =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=QovPro\r\nt=0 0\r\nm=audio 0 RTP/AVP 8 0\r\n"
        "a=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n";
    cfg.PortFlags = o->Opts->Flags;
    cfg.VirtAddr = kPortAddr;
    cfg.Interfaces.push_back(SwSdpLegInterface(o->Opts->Addr.c_str(), o->Opts->From, o->Opts->To));
    std::string error;
    KerMess* update = SwSdpLegPortUpdateReq(cfg, KerGetCurrentHandle(), &error);
    if (!update) {
      Fail(o, "the SDP port: " + error);
      return 0;
    }
    // The update goes ahead of the allocations because they name the address it sets up. Its own
    // answer is not waited for.
    Send(o, update);
    for (size_t i = 0; i < o->Legs.size(); ++i) Allocate(o, i);
  } else if (m->Group == KER_MESS_GROUP_SW && m->Id == KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF) {
    const int32_t cr = IntIe(m, CP_IE_CR, 0), cause = IntIe(m, CP_IE_CAUSE, 0), id = OwnId(m);
    // The reference is checked before it serves as an index; a confirmation without one reads as 0
    // and is refused here.
    if (cr < 1 || size_t(cr) > o->Legs.size() || id < 0 || cause) {
      Fail(o, "leg " + std::to_string(cr - 1) + " was not allocated (cause " + std::to_string(cause) + ")");
      return 0;
    }
    o->Legs[size_t(cr - 1)].Id = id;
    o->ByChannel[id] = size_t(cr - 1);
    // Confirmations are placed by reference, so their order does not matter. Connecting waits for
    // the last one, when every id is known, and then joins legs 0 and 1, 2 and 3, and so on.
    if (++o->Allocated == o->Legs.size())
      for (size_t i = 0; i + 1 < o->Legs.size(); i += 2) Connect(o, o->Legs[i].Id, o->Legs[i + 1].Id);
  } else if (m->Group == KER_MESS_GROUP_SW_CONTROL && m->Id == KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF) {
    const int32_t r = IntIe(m, SW_IE_RESULT, -1);
    if (r != 0) Fail(o, "CONNECT_CHAN_REQ answered result " + std::to_string(r));
    ++o->Connected;
    CheckReady(o);
  } else if (m->Group == KER_MESS_GROUP_SW && m->Id == KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND) {
    auto it = o->ByChannel.find(OwnId(m));
    const int32_t port = AnswerPort(m);
    if (it != o->ByChannel.end() && port > 0) {
      Leg& leg = o->Legs[it->second];
      // A port of 0 marks a leg not yet answered. A further indication replaces the port but does
      // not raise the count, which would otherwise reach the total with legs still missing.
      if (!leg.SwitchPort) ++o->Answered;
      leg.SwitchPort = port;
      CheckReady(o);
    }
  } else if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kFreeAll) {
    FreeAll(o);
  } else if (m->Group == KER_MESS_GROUP_SW && m->Id == KER_MESS_ENUM_SW_FREE_CHANNEL_CONF) {
    if (++o->Freed == o->Legs.size()) {
      printf("messages to the owner (group/id count):");
      for (auto& [key, n] : o->Tally) printf(" %u/%u %zu", key.first, key.second, n);
      printf("\nall %zu legs freed\n", o->Legs.size());
      fflush(stdout);
      // Comes after the printing, since Run returns once it sees Done and the owner's data goes
      // with it.
      o->Done = true;
    }
  }
  return 0;
}

uint32_t PointerSize() {
  return sizeof(void*);
}

// The thread's context is a single pointer to the LegsOwner on Run's stack, copied from the init
// data. Setting ready is what Run waits for before it sends kBegin.
void PointerCreate(void* ctx, void* init) {
  *static_cast<void**>(ctx) = *static_cast<void**>(init);
  KerSetReady(1);
}

using swprobe::StandCreate;
using swprobe::StandHandler;
using swprobe::StandSize;
using swprobe::StartThread;
using swprobe::WaitReady;

// The element types the channels' RTP groups open through the resource manager.
StrmSimpleProvider* g_legsMedia[6];
// Handed to the resource manager as its Init callback. The two G.711 codec types share one
// factory.
int RegisterLegsMedia(StrmRegistry* registry) {
  const MediaElementType types[6] = {{CDRI_E_TYPE_MEDIA_RTP, RtpFactoryCreate},
                                     {CDRI_E_TYPE_MEDIA_AUDIO_CODEC, MediaCodecFactoryCreate},
                                     {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW, MediaG711Factory},
                                     {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ALAW, MediaG711Factory},
                                     {CDRI_E_TYPE_MEDIA_PBX_AP, MediaApCreate},
                                     {CDRI_E_TYPE_MEDIA_AV_MATRIX, MediaAvMatrixCreate}};
  // Both counts must follow the size of types and of g_legsMedia when an element type is added.
  MediaElementRegisterAll(registry, types, 6, g_legsMedia, 6);
  return 0;
}

// Runs as the kernel's InitHook; LegsModeMain then polls for the state this module provides.
void RegisterLegsProviderState() {
  KerModuleDesc desc;
  NetPvdStateModuleDesc(&desc);
  int32_t index = -1;
  KerModuleRegister(&desc, &index);
}

// The resource manager, DNS and socket provider, the stand-ins and the switch thread; the switch's
// handle, or 0.
KER_T_HANDLE StartSwitch() {
  // Static because the resource manager's thread is given their addresses and runs on after this
  // function returns.
  static RmInitBlock rmInit{};
  static char rmName[64];
  rmInit.Init = RegisterLegsMedia;
  KerThreadDesc d;
  Cdri3RmThreadDesc(&d, &rmInit, rmName, "zr-sw-probe");
  if (KerThreadCreate(&d) <= 0) return 0;
  NetDnsThreadDesc(&d);
  if (KerThreadCreate(&d) <= 0) return 0;
  NetPvdSockThreadDesc(&d);
  // Of the threads started here, only the socket provider and the switch are waited for until
  // ready; for the others a valid handle is enough.
  if (!WaitReady(KerThreadCreate(&d))) return 0;
  static uint32_t types[3] = {26, 34, KER_THREAD_TYPE_LANG_SRV};
  static const char* names[3] = {"SwLegsDb", "SwLegsCp", "SwLegsLang"};
  for (int i = 0; i < 3; ++i)
    if (StartThread(names[i], StandSize, StandCreate, StandHandler, &types[i], 4) <= 0) return 0;
  SwThreadDescInit(&d);
  KER_T_HANDLE sw = KerThreadCreate(&d);
  return WaitReady(sw) ? sw : 0;
}

// Waits until done() or failure, at most seconds; true when done() came.
template <typename Done>
bool WaitFor(const LegsOwner& o, int32_t seconds, Done done) {
  for (int64_t ms = 0; ms < int64_t(seconds) * 1000; ms += 20) {
    if (done()) return true;
    if (o.Failed) return false;
    usleep(20000);
  }
  // One last look, for a result that came during the final sleep; with seconds 0 it is the only
  // one.
  return done();
}

int Run(const LegsOptions& opts) {
  LegsOwner owner;
  owner.Opts = &opts;
  owner.Legs.resize(size_t(opts.Pairs) * 2);
  for (size_t i = 0; i < owner.Legs.size(); ++i) {
    // Legs take the generator's ports in turn, two apart: from port 20000 with 4 sockets, leg 5
    // gets 20000 + 2 * (5 % 4) = 20002.
    owner.Legs[i].GenPort = opts.GenPort + 2 * int32_t(i % size_t(opts.GenSockets));
    owner.Legs[i].Codec = i % 2 ? opts.CodecB : opts.CodecA;
  }
  // Legs and the switch's handle are in place before the owner's thread starts, as its handler
  // uses both without checking.
  owner.Switch = StartSwitch();
  if (!owner.Switch) {
    fprintf(stderr, "zr-sw-probe legs: the switch did not start\n");
    return 1;
  }
  LegsOwner* self = &owner;
  KER_T_HANDLE h = StartThread("SwLegsOwner", PointerSize, PointerCreate, OwnerHandler, &self, sizeof self);
  if (!WaitReady(h)) return 1;
  printf("legs mode: %d pairs on %s ports %d-%d, Flags %d, codecs %s,%s\n", opts.Pairs, opts.Addr.c_str(),
         opts.From, opts.To, opts.Flags, opts.CodecA.c_str(), opts.CodecB.c_str());
  fflush(stdout);
  // The work starts by message so that the requests are sent from the owner's thread and their
  // answers return to it.
  KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, kBegin, 0), h);
  if (!WaitFor(owner, opts.Wait, [&] { return owner.Ready.load(); })) {
    // Fail has already printed its reason; only a timeout still needs a message.
    if (!owner.Failed)
      fprintf(stderr, "zr-sw-probe legs: %zu of %zu legs answered within %d s\n", owner.Answered,
              owner.Legs.size(), opts.Wait);
    return 1;
  }
  // The condition never holds, so this waits out the hold and ends early only on a failure. The
  // result is ignored because the legs are to be freed in either case.
  WaitFor(owner, opts.Hold, [] { return false; });
  KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, kFreeAll, 0), h);
  // Up to 3000 waits of 20 ms, about a minute, for the confirmations.
  for (int i = 0; i < 3000 && !owner.Done; ++i) usleep(20000);
  if (!owner.Done) {
    fprintf(stderr, "zr-sw-probe legs: %zu of %zu legs freed\n", owner.Freed, owner.Legs.size());
    return 1;
  }
  return owner.Failed ? 1 : 0;
}

}  // namespace

int LegsModeMain(int argc, char** argv) {
  LegsOptions opts;
  if (!ParseLegs(argc, argv, &opts)) {
    LegsUsage(stderr);
    return 2;
  }
  NET_S_IP_ADDR ip{};
  // Offer writes the address after "IN IP4", so another address family cannot be used.
  if (!NetAddrFromText(&ip, opts.Addr.c_str(), -1) || ip.Version != NET_E_IP_VERSION_VERSION_4) {
    fprintf(stderr, "zr-sw-probe legs: --addr %s is no IPv4 address\n", opts.Addr.c_str());
    return 2;
  }
  // The channel and medium classes are registered before the kernel starts and the SDP and audio
  // classes are taken back only after its threads have been joined.
  SwSdpChannelRegister();
  SwRtpRegisterMediumClasses();
  // A local whose address is handed over: it must stay in scope until NetPvdSetCollectors(nullptr)
  // below.
  NetPvdCollectors collectors = NetLinuxCollectors();
  NetPvdSetCollectors(&collectors);
  KerStartParams p;
  KerStartParamsInit(&p);
  p.SchedulerThreads = uint32_t(opts.Schedulers);
  p.InitHook = RegisterLegsProviderState;
  KerInit(&p, nullptr);
  KerWaitStarted();
  // The port's source address is chosen among the host's addresses, which the providers learn first.
  for (int i = 0; i < 300 && !(NetPvdStateGet() && NetPvdLocalAddrNext(NetPvdStateGet(), nullptr)); ++i)
    usleep(10000);
  int rc = Run(opts);
  // Reached whether Run succeeded or not. The threads must be stopped and joined before the
  // collectors and classes they may be using are cleared.
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
  NetPvdSetCollectors(nullptr);
  SwChannelSetSdpClass(nullptr);
  SwSdpChannelSetMediumClass(SW_MEDIA_AUDIO, nullptr);
  return rc;
}
