// The conference and tone modes: SDP legs that a load generator sends PCMU to, either on
// conference bridges or each hearing a progress program, so that what a conference leg and a
// ringback leg cost can be measured beside plain legs.
#include "zrlib/switch/swdb/tool/ConfMode.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/core/lang/KerLang.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/gen/MediaToneGen.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/pbx/MediaPbxApElement.h"
#include "zrlib/media/rtp/MediaCodecElement.h"
#include "zrlib/media/rtp/MediaG711.h"
#include "zrlib/media/rtp/RtpElement.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/switch/progress/SwProgressChannel.h"
#include "zrlib/switch/rtp/SwRtpMediumClass.h"
#include "zrlib/switch/sdp/SwSdpChannel.h"
#include "zrlib/switch/sdp/SwSdpLeg.h"
#include "zrlib/switch/sw/SwPort.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwThread.h"
#include "zrlib/switch/swdb/tool/ProbeThreads.h"

namespace {

// Runs a switch inside this process and plays the owner of its legs. ConfModeRun starts the
// threads, Prepare sends the requests and waits for their answers step by step, the legs are held
// until the stop flag or the hold time, and then everything is freed and the kernel stopped.
// Requests leave through Run::Send, and the answers collect in the Mailbox, which its own kernel
// thread fills and the calling thread reads under one mutex. Messages stay there until the kernel
// has stopped, so a later wait for the same kind must add the number that came before.
constexpr int32_t kSdpPort = 4097;
constexpr int32_t kSubscriberCr = 1000000;  // subscriber k's call reference is this + k
constexpr int kAnswerMs = 30000;

// A thread that keeps every message it is sent, for the mode's steps to wait on.
struct Mailbox {
  std::mutex Mu;
  std::condition_variable Changed;
  // Keyed by message group and id, in order of arrival. Each entry holds one reference, and a list
  // does not shrink before Release, so its size is the total since the start.
  std::map<std::pair<uint16_t, uint16_t>, std::vector<KerMess*>> Got;  // guarded by Mu
  KER_T_HANDLE Handle = 0;

  Mailbox() = default;
  // The mailbox thread keeps this object's address, so a copy would never receive anything.
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  // Once the kernel's threads stopped, before it is released.
  void Release() {
    std::lock_guard<std::mutex> l(Mu);
    for (auto& [key, list] : Got)
      for (KerMess* m : list) KerMessRelease(m);
    Got.clear();
  }
  // Gives the baseline for a later Wait on a kind of message that has come before.
  size_t Count(uint16_t group, uint16_t id) {
    std::lock_guard<std::mutex> l(Mu);
    auto it = Got.find({group, id});
    return it == Got.end() ? 0 : it->second.size();
  }
  // The messages of the kind once at least n came, else empty.
  std::vector<KerMess*> Wait(uint16_t group, uint16_t id, size_t n, int ms = kAnswerMs) {
    // The condition is tested before sleeping, so messages that came earlier count and can end the
    // wait at once. With n = 0 and nothing received the result is empty too, which a caller cannot
    // tell from a timeout.
    std::unique_lock<std::mutex> l(Mu);
    bool came = Changed.wait_for(l, std::chrono::milliseconds(ms), [&] {
      return Got[{group, id}].size() >= n;
    });
    // The caller gets a copy of the list but no references of its own: the pointers stay good
    // until Release and must not be released by the caller.
    return came ? Got[{group, id}] : std::vector<KerMess*>{};
  }
};

// The thread's context is a single pointer. MailboxCreate stores the address it gets as init, so
// the handler fills the very object that the calling thread waits on.
uint32_t MailboxSize() {
  return sizeof(Mailbox*);
}
void MailboxCreate(void* ctx, void* init) {
  *static_cast<Mailbox**>(ctx) = static_cast<Mailbox*>(init);
  KerSetReady(1);
}
// System messages get the kernel's default handling and are not kept, so Wait cannot see them.
int MailboxHandler(void* ctx, KerMess* m) {
  Mailbox* b = *static_cast<Mailbox**>(ctx);
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  {
    std::lock_guard<std::mutex> l(b->Mu);
    // This is the reference that Release gives back.
    KerMessAddRef(m);
    b->Got[{m->Group, m->Id}].push_back(m);
  }
  // Signalled after the lock is dropped, so that a woken waiter can take the mutex at once.
  b->Changed.notify_all();
  return 0;
}

using swprobe::StandCreate;
using swprobe::StandHandler;
using swprobe::StandSize;
using swprobe::StartThread;
using swprobe::WaitReady;

// The element types of transcoded SDP legs, their bridges and their progress programs, offered by
// the resource manager itself.
StrmSimpleProvider* g_media[7];
int RegisterMedia(StrmRegistry* registry) {
  // Both G.711 laws share one factory. The count 7 stands in this array, in g_media and twice in
  // the call below, and all four must change together.
  const MediaElementType types[7] = {{CDRI_E_TYPE_MEDIA_RTP, RtpFactoryCreate},
                                     {CDRI_E_TYPE_MEDIA_AUDIO_CODEC, MediaCodecFactoryCreate},
                                     {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW, MediaG711Factory},
                                     {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ALAW, MediaG711Factory},
                                     {CDRI_E_TYPE_MEDIA_PBX_AP, MediaApCreate},
                                     {CDRI_E_TYPE_MEDIA_AV_MATRIX, MediaAvMatrixCreate},
                                     {CDRI_E_TYPE_MEDIA_PBX_PG_TONE_PLAYER, MediaTonePlayerCreate}};
  MediaElementRegisterAll(registry, types, 7, g_media, 7);
  return 0;
}

// The socket provider, the resource manager, the stand-ins and the switch; its handle, else 0 with
// what did not start on stderr.
KER_T_HANDLE StartSwitch() {
  // The channel, medium and progress classes are registered before any thread is created, so they
  // are in place when the switch thread starts.
  SwSdpChannelRegister();
  SwRtpRegisterMediumClasses();
  SwProgressRegister();
  // Returns handle 0, so that a failing step can report and return in one statement. Threads
  // already running are left to StopKernel, which ConfModeRun calls on that path.
  auto failed = [](const char* what) {
    fprintf(stderr, "zr-sw-probe: %s did not start\n", what);
    return KER_T_HANDLE(0);
  };
  KerThreadDesc d;
  NetDnsThreadDesc(&d);
  if (KerThreadCreate(&d) <= 0) return failed("the DNS thread");
  // Static, so that the addresses handed to the thread description stay valid after this function
  // returns.
  static RmInitBlock rmInit{};
  static char rmName[64];
  rmInit.Init = RegisterMedia;
  Cdri3RmThreadDesc(&d, &rmInit, rmName, "zr-sw-probe");
  if (KerThreadCreate(&d) <= 0) return failed("the resource manager");
  // The socket provider turns ready once it found the resource manager and the DNS service.
  NetPvdSockThreadDesc(&d);
  if (!WaitReady(KerThreadCreate(&d))) return failed("the socket provider");
  static uint32_t lang = KER_THREAD_TYPE_LANG_SRV, cp = 34;
  if (StartThread("SwProbeLang", StandSize, StandCreate, StandHandler, &lang, sizeof lang) <= 0 ||
      StartThread("SwProbeCp", StandSize, StandCreate, StandHandler, &cp, sizeof cp) <= 0)
    return failed("the stand-ins of the language service and call processing");
  SwThreadDescInit(&d);
  KER_T_HANDLE sw = KerThreadCreate(&d);
  return WaitReady(sw) ? sw : failed("the switch thread");
}

// A message without a cause field counts as success.
int32_t CauseOf(KerMess* m) {
  auto* c = static_cast<IE_S_CAUSE*>(KerMessFindIe(m, CP_IE_CAUSE));
  return c ? c->Value : 0;
}
// Callers pass as none a value that their own check refuses: 0 for references, which start at 1,
// and -1 for channel ids and results.
int32_t IntOf(KerMess* m, uint32_t ie, int32_t none) {
  auto* v = static_cast<int32_t*>(KerMessFindIe(m, ie));
  return v ? *v : none;
}
int32_t OwnOf(KerMess* m) {
  auto* o = static_cast<SW_S_CHANNEL*>(KerMessFindIe(m, SW_IE_OWN_CHANNEL));
  return o ? o->Upstream : -1;
}
// The RTP port of the committed answer's audio line, or 0.
int AnswerPort(KerMess* ind) {
  // In "m=audio 16384 RTP/AVP 0" the 8 skips "m=audio " and atoi stops at the next space, giving
  // 16384. Without channel info or an audio line the result is 0.
  void* info = KerMessFindIe(ind, SW_IE_CHANNEL_INFO);
  std::string answer = info ? SwSdpText(KerIeFindChild(info, SDP_IE_SESSION)) : "";
  size_t at = answer.find("m=audio ");
  return at == std::string::npos ? 0 : atoi(answer.c_str() + at + 8);
}

// The state of one run. Apart from Box, it is used by the calling thread alone and needs no lock.
struct Run {
  ConfModeOptions Opts;
  KER_T_HANDLE Switch = 0;
  Mailbox Box;
  // An entry of -1 marks a request not answered yet. FreeAll passes over such legs and
  // subscribers, so it can run after a Prepare that broke off.
  std::vector<int32_t> Bridges, Legs, Subscribers;  // channel ids; leg k has call reference k + 1

  void Send(KerMess* m) { KerMessSendFrom(m, Switch, Box.Handle); }
  // Legs share the generator's sockets in turn. With GenPort 20000 and GenSockets 4, legs 0 to 3
  // get 20000, 20002, 20004 and 20006, and leg 4 gets 20000 again. GenSockets must be at least 1,
  // since it is the divisor.
  int GenPort(size_t k) const { return Opts.GenPort + 2 * int(k % size_t(Opts.GenSockets)); }
  // What went wrong, with the kinds of messages the legs' owner got so far.
  bool Fail(const std::string& what) {
    // Always returns false, for use as "return Fail(...)" or after "||". It takes Box.Mu itself,
    // so the caller must not hold it.
    fprintf(stderr, "zr-sw-probe: %s; the owner got:", what.c_str());
    {
      std::lock_guard<std::mutex> l(Box.Mu);
      for (auto& [key, list] : Box.Got) fprintf(stderr, " %u/%u x%zu", key.first, key.second, list.size());
    }
    fprintf(stderr, "\n");
    return false;
  }

  // Nothing waits for an answer to this request. It goes out ahead of the leg requests, which name
  // the same kSdpPort.
  void SendPort() {
    SwSdpLegConfig cfg;
    cfg.Profile =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=QovPro\r\nt=0 0\r\n"
        "m=audio 0 RTP/AVP 0 8 101\r\n"
        "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
    cfg.VirtAddr = kSdpPort;
    cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", Opts.RtpFrom, Opts.RtpTo));
    std::string error;
    if (KerMess* m = SwSdpLegPortUpdateReq(cfg, Box.Handle, &error)) Send(m);
  }
  bool AllocBridges() {
    // JoinBridges puts leg k on bridge k / BridgeSize, so Legs has to be a multiple of BridgeSize:
    // 12 legs in bridges of 4 give bridges 0 to 2, and leg 11 lands on bridge 2.
    const int32_t count = Opts.Legs / Opts.BridgeSize;
    for (int32_t k = 0; k < count; ++k) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_ALLOC_REQ, 64);
      int32_t ref = k + 1;
      KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
      SW_S_CNF_BRIDGE_INFO info{Opts.BridgeSize};
      KerMessAddIe(&m, &info, SW_IE_CNF_BRIDGE_INFO, sizeof info);
      Send(m);
    }
    Bridges.assign(size_t(count), -1);
    // Answers are matched by reference, not by order. After a timeout the list is empty, the loop
    // does nothing, and the entries left at -1 are caught by the check that follows it.
    for (KerMess* a : Box.Wait(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_ALLOC_CONF, size_t(count))) {
      int32_t ref = IntOf(a, IE_REFERENCE, 0);
      if (CauseOf(a) || ref < 1 || ref > count)
        return Fail("a bridge was refused, cause " + std::to_string(CauseOf(a)));
      Bridges[size_t(ref - 1)] = IntOf(a, SW_IE_CHANNEL_ID, -1);
    }
    for (int32_t b : Bridges)
      if (b < 0) return Fail("the bridges were not all answered");
    return true;
  }
  // Asks for a leg that receives an offer. The offer names the generator's port for this leg as
  // the peer's media address and lists PCMU as its only codec.
  void AllocLeg(int32_t k) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 1024);
    int32_t cr = k + 1, addr = kSdpPort;
    KerMessAddIe(&m, &cr, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    // Keeps the place of the select info, so that the parsed offer can be added further down as a
    // child of the same container.
    void* container = nullptr;
    SW_S_CHANNEL_SELECT_INFO* si =
        SwChannelSelectInfoAppend(&m, &container, SW_E_CHANNEL_TYPE_SDP, sizeof(SW_S_CHANNEL_SELECT_SDP));
    SW_S_CHANNEL_SELECT_SDP select =
        SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_DISABLE);
    // Filled before the next field is added, because the add calls take the address of m and could
    // replace the message that si points into.
    memcpy(si->Spec, &select, sizeof select);
    const std::string offer = "v=0\r\no=peer " + std::to_string(cr) +
                              " 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                              std::to_string(GenPort(size_t(k))) +
                              " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\n";
    KerMess* parsed = SwSdpLegParse(offer, nullptr);
    // The duplicate and the parsed message both belong to this function, which gives them back
    // before the request is sent.
    void* s = KerIeDup(KerMessFindIe(parsed, SDP_IE_SESSION));
    KerMessAddChildIe(&m, &container, s, SDP_IE_SESSION, uint32_t(KerIeHeader(s)->Len));
    KerIeFree(s);
    KerMessRelease(parsed);
    Send(m);
  }
  // Every leg allocated: their channel ids.
  bool AllocLegs() {
    // All requests go out before the first wait, so one timeout of kAnswerMs covers the whole
    // batch and not each leg.
    for (int32_t k = 0; k < Opts.Legs; ++k) AllocLeg(k);
    Legs.assign(size_t(Opts.Legs), -1);
    for (KerMess* a : Box.Wait(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, size_t(Opts.Legs))) {
      int32_t cr = IntOf(a, CP_IE_CR, 0);
      // The range check also protects the index below: cr 1 fills Legs[0], and a missing reference
      // reads as 0 and is refused.
      if (CauseOf(a) || cr < 1 || cr > Opts.Legs)
        return Fail("leg " + std::to_string(cr) + " was refused, cause " + std::to_string(CauseOf(a)));
      Legs[size_t(cr - 1)] = OwnOf(a);
    }
    for (int32_t id : Legs)
      if (id < 0) return Fail("the legs were not all answered");
    return true;
  }
  // The committed answer of every leg, which comes once its media path is decided (a leg connected
  // to nothing opens nothing): the switch's port of each, by leg.
  bool Answers(std::vector<int>* ports) {
    // These indications are matched to legs by channel id, so this turns Legs around, from id to
    // leg number.
    std::map<int32_t, size_t> byId;
    for (size_t k = 0; k < Legs.size(); ++k) byId[Legs[k]] = k;
    ports->assign(Legs.size(), 0);
    size_t answered = 0;
    for (KerMess* ind :
         Box.Wait(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND, size_t(Opts.Legs))) {
      auto it = byId.find(OwnOf(ind));
      // A channel that is not a leg, or a leg whose port is already known, is passed over, so each
      // leg counts once. An indication without an audio port leaves the leg open for a later one.
      if (it == byId.end() || (*ports)[it->second]) continue;
      (*ports)[it->second] = AnswerPort(ind);
      answered += (*ports)[it->second] > 0;
    }
    return answered == Legs.size() || Fail("the legs' answers did not all come");
  }
  // Each leg gets a subscriber of its bridge, connected to it.
  bool JoinBridges() {
    Subscribers.assign(Legs.size(), -1);
    // The legs' own confirmations are of the same kind and still in the mailbox. With 12 legs this
    // is 12, and the wait below is for 24.
    const size_t allocs = Box.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF);
    for (size_t k = 0; k < Legs.size(); ++k) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
      int32_t cr = kSubscriberCr + int32_t(k), addr = SW_PORT_BUILTIN_SS;
      KerMessAddIe(&m, &cr, IE_TYPE_REFERENCE, 4);
      KerMessAddIe(&m, &cr, CP_IE_CR, 4);
      KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
      SW_S_CHANNEL_SELECT_SS ss{};
      ss.AttachMode = 3;
      ss.CnfBridgeId = Bridges[k / size_t(Opts.BridgeSize)];
      SW_S_CHANNEL_SELECT_INFO* si = SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_SS, sizeof ss);
      memcpy(si->Spec, &ss, sizeof ss);
      Send(m);
    }
    for (KerMess* a :
         Box.Wait(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, allocs + Legs.size())) {
      // Leg confirmations come round again here. Their references start at 1, so they give a
      // negative k and are skipped, while 1000003 gives subscriber 3.
      int32_t k = IntOf(a, CP_IE_CR, 0) - kSubscriberCr;
      if (k < 0) continue;
      if (CauseOf(a) || size_t(k) >= Legs.size())
        return Fail("a subscriber was refused, cause " + std::to_string(CauseOf(a)));
      Subscribers[size_t(k)] = OwnOf(a);
    }
    // Connections are requested only once every subscriber is known to be allocated, since each
    // request carries the ids of both ends.
    for (size_t k = 0; k < Legs.size(); ++k) {
      if (Subscribers[k] < 0) return Fail("the subscribers were not all answered");
      KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, 128);
      SW_S_REF_CHANNEL src{}, dst{};
      src.ChannelId = {Legs[k], Legs[k]};
      dst.ChannelId = {Subscribers[k], Subscribers[k]};
      KerMessAddIe(&m, &src, SW_IE_SRC_REF_CHANNEL, sizeof src);
      KerMessAddIe(&m, &dst, SW_IE_DST_REF_CHANNEL, sizeof dst);
      Send(m);
    }
    std::vector<KerMess*> confs =
        Box.Wait(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, Legs.size());
    if (confs.empty()) return Fail("the connections were not all answered");
    // A confirmation without a result field reads as -1 and so counts as a failure.
    for (KerMess* c : confs)
      if (IntOf(c, SW_IE_RESULT, -1) != 0)
        return Fail("a leg's connection to its subscriber failed, result " +
                    std::to_string(IntOf(c, SW_IE_RESULT, -1)));
    return true;
  }
  // Does not wait for confirmations. Prepare goes on to wait for the legs' answers, which come
  // once the media path is decided.
  void ConnectPrograms() {
    for (size_t k = 0; k < Legs.size(); ++k) {
      KerMess* m =
          KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_PROGRESS_INFO_REQ, 128);
      SW_S_REF_CHANNEL s{};
      // PrintEndedPrograms subtracts 1 from this reference to name the leg again.
      s.Cr = int32_t(k + 1);
      s.ChannelId = {Legs[k], Legs[k]};
      SW_S_PROGRESS_KEY key{Opts.Program, 9};  // English
      KerMessAddIe(&m, &s, SW_IE_SRC_REF_CHANNEL, sizeof s);
      KerMessAddIe(&m, &key, SW_IE_PROGRESS_KEY, sizeof key);
      Send(m);
    }
  }
  // One line per leg: its number, the generator's port, the switch's port and the codec, such as
  // "3 20006 16390 PCMU".
  bool WriteLegs(const std::vector<int>& ports) {
    std::ofstream out(Opts.LegsFile, std::ios::trunc);
    for (size_t k = 0; k < ports.size(); ++k) out << k << ' ' << GenPort(k) << ' ' << ports[k] << " PCMU\n";
    // Closing first flushes the buffer, so that a failed write shows in the stream state tested
    // next.
    out.close();
    return bool(out) || Fail("cannot write " + Opts.LegsFile);
  }
  // Frees every channel and then the bridges; true when the switch answered every free.
  bool FreeAll() {
    // Taken before any free is sent, so that answers to these frees cannot slip into the baseline.
    const size_t before = Box.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_CONF);
    size_t frees = 0;
    // Subscribers go before the legs they are connected to, and the bridges come last, when
    // requests to free all their subscribers are already on the way.
    for (const std::vector<int32_t>* list : {&Subscribers, &Legs})
      for (int32_t id : *list) {
        if (id < 0) continue;
        KerMess* f = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, 64);
        SW_S_CHANNEL own{id, id};
        KerMessAddIe(&f, &own, SW_IE_OWN_CHANNEL, sizeof own);
        Send(f);
        ++frees;
      }
    for (size_t k = 0; k < Bridges.size(); ++k) {
      KerMess* f = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_FREE_REQ, 64);
      int32_t ref = int32_t(k + 1);
      KerMessAddIe(&f, &Bridges[k], SW_IE_CHANNEL_ID, 4);
      KerMessAddIe(&f, &ref, IE_REFERENCE, 4);
      Send(f);
    }
    // Both waits run even if the first one times out, each with its own 20 seconds.
    bool freed =
        !Box.Wait(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, before + frees, 20000).empty();
    // Without bridges the wait must be skipped: Wait for 0 messages would come back empty and read
    // as a failure.
    bool bridges =
        Bridges.empty() ||
        !Box.Wait(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_FREE_CONF, Bridges.size(), 20000).empty();
    printf("freed %zu channels and %zu bridges\n", frees, Bridges.size());
    return (freed && bridges) || Fail("the switch did not answer every free");
  }
};

// A program that ended while its leg was held (DISCONNECT_PROGRESS_INFO_IND): the leg and result.
void PrintEndedPrograms(Run* r) {
  // The mailbox thread is still running here and may add to the list, so the lock is held for the
  // whole loop. Nothing is waited for, because a program need not have ended.
  std::lock_guard<std::mutex> l(r->Box.Mu);
  auto it =
      r->Box.Got.find({KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_DISCONNECT_PROGRESS_INFO_IND});
  if (it == r->Box.Got.end()) return;
  for (KerMess* m : it->second) {
    auto* ref = static_cast<SW_S_REF_CHANNEL*>(KerMessFindIe(m, SW_IE_SRC_REF_CHANNEL));
    printf("the program of leg %d ended with result %d\n", ref ? ref->Cr - 1 : -1,
           IntOf(m, SW_IE_RESULT, -1));
  }
}

// The order matters: once the threads have stopped no handler can add a message, and the kept
// messages must go back while the kernel still exists. The class pointers are cleared last, when
// no kernel thread is left to use them.
void StopKernel(Run* r) {
  KerRequestStop();
  KerWaitStopped();
  r->Box.Release();
  KerReleaseAndJoin();
  SwChannelSetSdpClass(nullptr);
  SwSdpChannelSetMediumClass(SW_MEDIA_AUDIO, nullptr);
}

// Bridges must exist before subscribers can name them, and legs before they can be connected.
// Answers comes after the connections, because an unconnected leg sends none. A BridgeSize of 0
// leaves out both bridge steps, and a Program of 0 leaves out the tones.
bool Prepare(Run* r) {
  r->SendPort();
  if (r->Opts.BridgeSize && !r->AllocBridges()) return false;
  if (!r->AllocLegs()) return false;
  if (r->Opts.BridgeSize && !r->JoinBridges()) return false;
  if (r->Opts.Program) r->ConnectPrograms();
  std::vector<int> ports;
  return r->Answers(&ports) && r->WriteLegs(ports);
}

}  // namespace

// Returns 0 when every step and every free succeeded, else 1. The wait for local addresses lasts
// at most 300 times 10 ms, about 3 seconds, and the run goes on even if none was found.
int ConfModeRun(const ConfModeOptions& o, volatile const sig_atomic_t* stop) {
  // The port's source address is chosen among the host's addresses, which the providers learn first.
  for (int i = 0; i < 300 && !(NetPvdStateGet() && NetPvdLocalAddrNext(NetPvdStateGet(), nullptr)); ++i)
    usleep(10000);
  // The mailbox thread points into this object, so each way out of the function goes through
  // StopKernel first.
  Run r;
  r.Opts = o;
  r.Switch = StartSwitch();
  if (r.Switch)
    r.Box.Handle = StartThread("SwProbeLegs", MailboxSize, MailboxCreate, MailboxHandler, &r.Box, 0);
  // The handle is still 0 if the switch did not start, so this one check covers both failures.
  if (!WaitReady(r.Box.Handle)) {
    StopKernel(&r);
    return 1;
  }
  bool ok = Prepare(&r);
  if (ok) {
    if (o.BridgeSize)
      printf("all %d legs ready in %zu bridges of %d\n", o.Legs, r.Bridges.size(), o.BridgeSize);
    else
      printf("all %d legs ready, each hearing program %d\n", o.Legs, o.Program);
    // Standard output may be a pipe; without the flush a reader could miss the ready line until
    // the hold is over.
    fflush(stdout);
    // Sleeps in steps of 20 ms so that the stop flag is noticed soon. A Hold of 5 gives 250 steps,
    // and 0 holds until the flag is set.
    for (int64_t ms = 0; !*stop && (o.Hold == 0 || ms < int64_t(o.Hold) * 1000); ms += 20) usleep(20000);
    PrintEndedPrograms(&r);
  }
  // FreeAll stands first so that it runs even when Prepare failed, and an earlier failure still
  // decides the result.
  ok = r.FreeAll() && ok;
  fflush(stdout);
  StopKernel(&r);
  return ok ? 0 : 1;
}
