// Random messages of the groups the switch reads (SW, SW_CONTROL, SW_PROVIDER, CP, SW2_PRIVATE), from
// any of its peers: some made of random fields, the others well-formed requests on live channels,
// transactions and ports, mutated (fields dropped, cut short, bytes flipped, ids swapped, doubled).
// Run under the sanitizers: SW_FUZZ_RUNS sets the number of inputs (the default keeps the ordinary run
// short; 1000000 for the long run), SW_FUZZ_SEED varies them.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "zrlib/fs/fs/FsTypes.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/sip/sdp/SdpTypes.h"
#include "zrlib/switch/sw/SwChannel.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwThread.h"

namespace {

// The environment value counts only when atoi yields a positive number, so unset, empty, "0", "-5"
// or "abc" give the fallback instead of a run that tests nothing.
int Runs(int fallback) {
  const char* text = std::getenv("SW_FUZZ_RUNS");
  int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : fallback;
}
// The variable is added to the test's own base, so one setting moves both tests and they still
// draw different sequences: SW_FUZZ_SEED=5 gives 20261224 in the first test and 20261226 in the
// second. Unset, the base is used unchanged and the run repeats its draws.
uint32_t Seed(uint32_t own) {
  const char* text = std::getenv("SW_FUZZ_SEED");
  return own + (text ? uint32_t(std::strtoul(text, nullptr, 10)) : 0u);
}

// A peer of the switch that keeps nothing: a million answers must not pile up. It notes the last
// marker answer (PORT_RELEASE_CONF naming a negative address) and the channels allocations gave.
struct Sink {
  // Must be set before Start, because Create reads it on the new thread; 0 means the peer serves
  // no type id.
  uint32_t typeId = 0;
  KER_T_HANDLE handle = 0;
  // Written by the peer's thread and polled by the test's, hence atomic. The starting 0 can never
  // equal a marker, since markers are negative.
  std::atomic<int32_t> marker{0};
  // Stays 0 until the first answer that carries a channel, and is left alone by answers without
  // one.
  std::atomic<int32_t> lastChannel{0};

  // The kernel's context block holds just a pointer to the Sink, which itself lives in the test
  // fixture and has to outlive the thread.
  static uint32_t Size() { return sizeof(Sink*); }
  static void Create(void* ctx, void* init) {
    *static_cast<Sink**>(ctx) = static_cast<Sink*>(init);
    // The Sink arrives through InitBlock. The type id is served before the thread declares itself
    // ready.
    if (auto* s = static_cast<Sink*>(init); s->typeId) KerServeTypeId(s->typeId, 1);
    KerSetReady(1);
  }
  static int Handler(void* ctx, KerMess* m) {
    Sink* s = *static_cast<Sink**>(ctx);
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    // The length is checked before the address is read. Releases of ordinary ports, such as 4097,
    // are answered here too; as their addresses are positive they leave the marker alone.
    if (m->Group == KER_MESS_GROUP_SW_PROVIDER && m->Id == KER_MESS_ENUM_SW_PROVIDER_PORT_RELEASE_CONF)
      if (auto* v = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR)); v && KerIeHeader(v)->Len == 4)
        if (*v < 0) s->marker = *v;
    // A field shorter than SW_S_CHANNEL is not read; a longer one is accepted, since just its
    // start is used.
    if (m->Group == KER_MESS_GROUP_SW && m->Id == KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF)
      if (auto* o = static_cast<SW_S_CHANNEL*>(KerMessFindIe(m, SW_IE_OWN_CHANNEL));
          o && KerIeHeader(o)->Len >= int32_t(sizeof(SW_S_CHANNEL)))
        s->lastChannel = o->Upstream;
    return 0;
  }
  // Hands this object to the new thread as its InitBlock, so the Sink must not move or die before
  // the kernel is joined. The handle is kept as the sender address of later messages.
  KER_T_HANDLE Start(const char* name) {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = Create;
    d.Handler = Handler;
    d.ContextSize = Size;
    d.InitBlock = this;
    d.Name = name;
    handle = KerThreadCreate(&d);
    return handle;
  }
};

// The ENDPOINT port's class: an audio medium whose streams connect at once; allocations complete.
void FuzzInit(SwChannel* ch) {
  ch->Own = {ch->Id, ch->Id};
  // Both streams of each channel share this table, and channels outlive this call, so it is
  // static. Each operation reports its completion from inside the call, so no media provider is
  // needed to bring a stream up or down.
  static const SwStreamOps ops = {[](SwChannelStream* s) { SwStreamConnected(s); },
                                  [](SwChannelStream* s) { SwStreamDisconnected(s); },
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr};
  // If no medium is created the channel stays without audio; FuzzAllocate has a branch for that.
  if (SwChannelMedia* m = SwMediaCreate(ch, SW_MEDIA_AUDIO, nullptr)) m->Up.Ops = m->Dn.Ops = &ops;
}
// Runs after FuzzInit and relies on the medium made there. The COMPLETE flag is set on both paths;
// without a medium there is no stream to activate, so completion is called directly.
void FuzzAllocate(SwChannel* ch, void*) {
  SwChannelMedia* audio = ch->Media[SW_MEDIA_AUDIO];
  ch->Flags |= SW2_CHANNEL_FLAG_COMPLETE;
  if (!audio) {
    SwChannelComplete(ch);
    return;
  }
  audio->Flags |= SW2_CHANNEL_MEDIA_FLAG_VALID;
  SwMediaActivateStreams(audio);
  SwMediaSetCapb(audio);
}
// Value initialisation leaves the hooks not named here null, so this class neither handles
// messages nor cleans up anything of its own.
SwChannelClass FuzzClass() {
  SwChannelClass c{};
  c.Init = FuzzInit;
  c.Allocate = FuzzAllocate;
  return c;
}
// The switch is given this object's address, so it has static storage; TearDown withdraws it after
// the kernel has been joined.
const SwChannelClass kFuzzClass = FuzzClass();

// Field ids for random messages and for renaming a field in Mutate. They come from several modules
// on purpose: a renamed field puts the bytes of one type under the id of another.
constexpr int32_t kIds[] = {IE_REFERENCE,
                            IE_TYPE_REFERENCE,
                            CP_IE_CR,
                            CP_IE_TID,
                            CP_IE_CAUSE,
                            CP_IE_JOIN_LEG_INFO,
                            CP_IE_JOIN_TRANS_ID,
                            IE_PS_VIRT_ADDR,
                            IE_PS_PHYS_ADDR,
                            IE_THREAD_HANDLE,
                            SW_IE_OWN_CHANNEL,
                            SW_IE_SUSPEND_CR,
                            SW_IE_CHANNEL_ID,
                            SW_IE_CHANNEL_INFO,
                            SW_IE_CHANNEL_SELECT_INFO,
                            SW_IE_CHANNEL_AUDIO_INFO,
                            SW_IE_SRC_REF_CHANNEL,
                            SW_IE_DST_REF_CHANNEL,
                            SW_IE_RECONNECT_REF_CHANNEL,
                            SW_IE_CONNECT_HIGH_PRIORITY,
                            SW_IE_PORT_INFO,
                            SW_IE_RESOURCE_TYPE,
                            SW_IE_RESOURCE_INFO,
                            SW_IE_RESULT,
                            SW2_IE_SDP_PORT_INFO,
                            SW2_IE_SDP_PORT_CRYPTO_INFO,
                            SW2_IE_SDP_PORT_ITF_INFO,
                            SW2_IE_GLOBAL_INFO,
                            SDP_IE_SESSION,
                            FS_IE_FILE_DESC,
                            FS_IE_PATH};
constexpr uint16_t kGroups[] = {KER_MESS_GROUP_SW, KER_MESS_GROUP_SW_CONTROL, KER_MESS_GROUP_SW_PROVIDER,
                                KER_MESS_GROUP_CP, KER_MESS_GROUP_SW2_PRIVATE};
// The test registers 4097 as an ENDPOINT port and WellFormed registers 4098 as an SDP port; the
// others get a registration only when case 0 of WellFormed happens to pick them.
constexpr int32_t kPorts[] = {4097, 4098, 4099, 0x80000, 0x80001};

// Runs the real switch thread against five Sinks. The inputs are generated on the test's thread
// from one generator, so a seed repeats the sequence of draws; the channel ids also depend on how
// many answers have arrived, so they may differ between two runs with the same seed.
class SwFuzzTest : public ::testing::Test {
 protected:
  Sink rm, lang, db, cp, stack;
  KER_T_HANDLE sw = 0;
  std::mt19937 rng;

  // The endpoint class is set before the switch thread exists, and the peers are created before
  // it. The final wait ensures that the test's first message goes to a switch that is ready. A
  // failed assertion here skips the test body, but TearDown still runs.
  void SetUp() override {
    SwChannelSetEndpointClass(&kFuzzClass);
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 1u << 12;
    p.SchedulerThreads = 2;
    KerInit(&p, nullptr);
    KerWaitStarted();
    rm.typeId = 3;
    lang.typeId = 54;
    db.typeId = 26;
    cp.typeId = 34;
    ASSERT_GT(rm.Start("SwRm"), 0);
    ASSERT_GT(lang.Start("SwLang"), 0);
    ASSERT_GT(db.Start("SwDb"), 0);
    ASSERT_GT(cp.Start("SwCp"), 0);
    ASSERT_GT(stack.Start("SwStack"), 0);
    KerThreadDesc d;
    SwThreadDescInit(&d);
    sw = KerThreadCreate(&d);
    ASSERT_GT(sw, 0);
    ASSERT_TRUE(pstest::Eventually([&] { return KerThreadIsReady(sw) == 1; }));
  }
  // The threads are joined before the class is withdrawn and before the fixture's Sinks are
  // destroyed, because both are used by pointer from those threads.
  void TearDown() override {
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
    SwChannelSetEndpointClass(nullptr);
  }

  // n must not be 0, as it is the divisor.
  int32_t Pick(const int32_t* v, size_t n) { return v[rng() % n]; }
  // Seven times in eight this gives one of the twelve ids ending at the last channel the stack was
  // given, which are likely to be live: with 20 it gives 9 to 20. Otherwise it is any 32-bit
  // value. Before the first allocation the near ids are 0 down to -11.
  SW_S_CHANNEL Channel() {
    int32_t last = stack.lastChannel;
    int32_t id = rng() % 8 == 0 ? int32_t(rng()) : last - int32_t(rng() % 12);
    return {id, id};
  }
  // Just twelve values (0 to 11), so call references and transaction ids of separate requests
  // collide often and hit objects made earlier.
  int32_t Small() { return int32_t(rng() % 12); }

  // One well-formed request of the kinds the switch serves, on its live objects.
  KerMess* WellFormed() {
    // These are drawn for every request, whether or not its kind uses them. The caller owns the
    // returned message.
    int32_t cr = Small(), tid = Small(), ref = int32_t(rng()), addr = Pick(kPorts, std::size(kPorts));
    SW_S_CHANNEL ch = Channel();
    KerMess* m = nullptr;
    // Allocation, connection and transaction requests have two case numbers each and so come up
    // twice as often as the rest; the default branch is reached by 11 alone.
    switch (rng() % 14) {
      case 0:
        // Any of the five addresses with a type from 0 to 8, so an address already in use can be
        // registered again as another kind of port.
        return SwPortRegisterReqCreate(addr, int32_t(rng() % 9), stack.handle, nullptr, 0);
      case 12: {
        // An SDP port's registration or update: settings and interfaces with their UDP ranges.
        SW_S_PORT_INFO* info = nullptr;
        // info points into the message, so it is filled in before the first KerMessAddIe, which
        // takes the address of m and may replace the message.
        m = SwPortRegisterReqCreate(4098, SW_E_PORT_TYPE_SDP, stack.handle, &info, 0);
        // An update carries the same fields as a registration, so changing the id is enough.
        if (rng() % 2) m->Id = KER_MESS_ENUM_SW_PROVIDER_PORT_UPDATE_REQ;
        // Half the requests leave the word 0; the others combine the "given" mark with a random
        // choice of the low four bits.
        uint32_t parts = rng() % 2 ? 0 : SW_SDP_PORT_PARTS_GIVEN | (rng() % 16);
        memcpy(info->Spec, &parts, 4);
        SW2_S_SDP_PORT_INFO settings{};
        // Ranges from -1 to 10, so a negative profile is tried as well.
        settings.ProfileId = Small() - 1;
        KerMessAddIe(&m, &settings, SW2_IE_SDP_PORT_INFO, sizeof settings);
        for (int n = int(rng() % 3); n > 0; --n) {
          SW2_S_SDP_PORT_ITF_INFO itf{};
          itf.IpAddr.Version = rng() % 4 ? uint32_t(NET_E_IP_VERSION_VERSION_4) : uint32_t(rng() % 8);
          itf.IpAddr.Spec.Bytes[0] = 127;
          itf.IpAddr.Spec.Bytes[3] = uint8_t(1 + rng() % 3);
          itf.PortFrom = rng() % 4 ? int32_t(20000 + rng() % 200) : int32_t(rng());
          itf.PortTo = rng() % 4 ? itf.PortFrom + int32_t(rng() % 64) - 4 : int32_t(rng());
          KerMessAddIe(&m, &itf, SW2_IE_SDP_PORT_ITF_INFO, sizeof itf);
        }
        return m;
      }
      case 13: {
        // A supplementary-services channel, its bridge id sometimes one that does not exist.
        SW_S_CHANNEL_SELECT_SS* ss = nullptr;
        // ss points into the message; the values the helper put there stay unless one of the two
        // draws below replaces them.
        m = SwAllocChannelReqCreate(uint32_t(cr), &ss);
        if (rng() % 4 == 0) ss->CnfBridgeId = Small();
        if (rng() % 4 == 0) ss->AttachMode = int32_t(rng() % 8);
        return m;
      }
      case 1:
        return SwPortReleaseReqCreate(addr);
      case 2:
      case 3: {
        m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
        KerMessAddIe(&m, &ref, IE_TYPE_REFERENCE, 4);
        KerMessAddIe(&m, &cr, CP_IE_CR, 4);
        // With the one-in-five chance from the draw above, about 60% of these requests name 4097.
        if (rng() % 2) addr = 4097;  // the ENDPOINT port: most of these make a channel
        KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
        const int32_t types[] = {SW_E_CHANNEL_TYPE_BASIC, SW_E_CHANNEL_TYPE_SS,
                                 SW_E_CHANNEL_TYPE_SS_CNF_BRIDGE, SW_E_CHANNEL_TYPE_SDP, int32_t(rng() % 32)};
        // The payload is 16 to 36 bytes in steps of 4, whatever the type, so a type may come with
        // a payload of another type's size.
        SwChannelSelectInfoAppend(&m, nullptr,
                                  rng() % 2 ? SW_E_CHANNEL_TYPE_BASIC : Pick(types, std::size(types)),
                                  16 + 4 * (rng() % 6));
        return m;
      }
      case 4: {
        // All nine requests get the same set of fields, so a request may carry some it has no use
        // for.
        const uint16_t ids[] = {
            KER_MESS_ENUM_SW_FREE_CHANNEL_REQ,          KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ,
            KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ,         KER_MESS_ENUM_SW_SUSPEND_CHANNEL_REQ,
            KER_MESS_ENUM_SW_RESUME_CHANNEL_REQ,        KER_MESS_ENUM_SW_FREE_SUSPENDED_CHANNEL_REQ,
            KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_REQ, KER_MESS_ENUM_SW_CHANNEL_START_RECORD_REQ,
            KER_MESS_ENUM_SW_CHANNEL_STOP_RECORD_REQ};
        m = KerMessNew(KER_MESS_GROUP_SW, ids[rng() % std::size(ids)], 64);
        KerMessAddIe(&m, &ch, SW_IE_OWN_CHANNEL, sizeof ch);
        KerMessAddIe(&m, &cr, CP_IE_CR, 4);
        KerMessAddIe(&m, &cr, SW_IE_SUSPEND_CR, 4);
        KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
        return m;
      }
      case 5:
      case 6: {
        const uint16_t ids[] = {
            KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, KER_MESS_ENUM_SW_CONTROL_DISCONNECT_CHAN_REQ,
            KER_MESS_ENUM_SW_CONTROL_RECONNECT_CHAN_REQ, KER_MESS_ENUM_SW_CONTROL_CALL_INFO_REQ};
        m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, ids[rng() % std::size(ids)], 160);
        SW_S_REF_CHANNEL s{}, d{}, r{};
        s.ChannelId = ch;
        d.ChannelId = Channel();
        r.ChannelId = Channel();
        // Source and destination share one call reference, while the reconnect channel keeps 0.
        // The three channel ids are drawn separately and may coincide.
        s.Cr = d.Cr = uint32_t(cr);
        KerMessAddIe(&m, &s, SW_IE_SRC_REF_CHANNEL, sizeof s);
        KerMessAddIe(&m, &d, SW_IE_DST_REF_CHANNEL, sizeof d);
        if (rng() % 2) KerMessAddIe(&m, &r, SW_IE_RECONNECT_REF_CHANNEL, sizeof r);
        // An empty field: its presence is the whole information, so there is no data to pass.
        if (rng() % 2) KerMessAddIe(&m, nullptr, SW_IE_CONNECT_HIGH_PRIORITY, 0);
        KerMessAddIe(&m, &cr, CP_IE_CR, 4);
        KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
        return m;
      }
      case 7:
      case 8: {
        const uint16_t ids[] = {
            KER_MESS_ENUM_CP_CPM_TRANSACTION_CREATE_REQ, KER_MESS_ENUM_CP_CPM_TRANSACTION_ATTACH_REQ,
            KER_MESS_ENUM_CP_CPM_TRANSACTION_CR_ATTACH_REQ, KER_MESS_ENUM_CP_CPM_TRANSACTION_DETACH_REQ,
            KER_MESS_ENUM_CP_CPM_TRANSACTION_JOIN_REQ};
        m = KerMessNew(KER_MESS_GROUP_CP, ids[rng() % std::size(ids)], 96);
        KerMessAddIe(&m, &tid, CP_IE_TID, 4);
        KerMessAddIe(&m, &cr, CP_IE_CR, 4);
        // Drawn from the same twelve values as tid, so a transaction is sometimes asked to join
        // itself.
        int32_t join = Small();
        KerMessAddIe(&m, &join, CP_IE_JOIN_TRANS_ID, 4);
        return m;
      }
      case 9: {
        const uint16_t ids[] = {KER_MESS_ENUM_SW_CONF_BRIDGE_ALLOC_REQ, KER_MESS_ENUM_SW_CONF_BRIDGE_FREE_REQ,
                                KER_MESS_ENUM_SW_CONF_BRIDGE_REARRANGE_REQ,
                                KER_MESS_ENUM_SW_GET_CHANNEL_OPTIONS_REQ};
        m = KerMessNew(KER_MESS_GROUP_SW, ids[rng() % std::size(ids)], 64);
        // Bridges are named by a channel id, so an id from Channel() may name an ordinary channel,
        // a bridge or nothing.
        KerMessAddIe(&m, &ch.Upstream, SW_IE_CHANNEL_ID, 4);
        KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
        KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
        return m;
      }
      case 10: {
        const uint16_t ids[] = {
            KER_MESS_ENUM_SW2_PRIVATE_CHANNEL_FREE_REQ, KER_MESS_ENUM_SW2_PRIVATE_CHANNEL_DETACH_REQ,
            KER_MESS_ENUM_SW2_PRIVATE_SDP_PORT_OPTIONS_TIMEOUT_IND,
            KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_GLOBALS_IND, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_PORT_REQ};
        m = KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, ids[rng() % std::size(ids)], 64);
        // All 32 bits are random, so unassigned flag bits are set too.
        uint32_t flags = rng();
        KerMessAddIe(&m, &flags, SW2_IE_GLOBAL_INFO, 4);
        KerMessAddIe(&m, &ch, SW_IE_OWN_CHANNEL, sizeof ch);
        KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
        return m;
      }
      default: {
        const uint16_t ids[] = {
            KER_MESS_ENUM_SW_PROVIDER_PORT_UPDATE_REQ, KER_MESS_ENUM_SW_PROVIDER_RESOURCE_REGISTER_REQ,
            KER_MESS_ENUM_SW_PROVIDER_RESOURCE_RELEASE_REQ, KER_MESS_ENUM_SW_PROVIDER_RESOURCE_UPDATE_REQ};
        m = KerMessNew(KER_MESS_GROUP_SW_PROVIDER, ids[rng() % std::size(ids)], 128);
        KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
        SW_S_PORT_INFO info{};
        info.Type = int32_t(rng() % 6);
        KerMessAddIe(&m, &info, SW_IE_PORT_INFO, sizeof info);
        SW2_S_SDP_PORT_INFO sdp{};
        sdp.ProfileId = Small();
        KerMessAddIe(&m, &sdp, SW2_IE_SDP_PORT_INFO, sizeof sdp);
        int32_t phys = Small(), type = Small();
        KerMessAddIe(&m, &phys, IE_PS_PHYS_ADDR, 4);
        KerMessAddIe(&m, &type, SW_IE_RESOURCE_TYPE, 4);
        return m;
      }
    }
  }

  // Its fields again, each kept, dropped, cut short, flipped, renamed or doubled.
  KerMess* Mutate(KerMess* in) {
    // Takes over the message passed in and returns a new one. The group is kept; one time in
    // sixteen the id becomes a random 0 to 63, which delivers the fields of one request under
    // another.
    KerMess* out = KerMessNew(in->Group, rng() % 16 == 0 ? uint16_t(rng() % 64) : in->Id, 256);
    out->Flags = in->Flags;
    // Walks the old message while adding to the new one, so replacing out cannot disturb the
    // iteration.
    for (void* ie = KerMessFirstIe(in); ie; ie = KerMessNextIe(in, ie)) {
      int32_t id = KerIeHeader(ie)->Type;
      uint32_t len = KerIeHeader(ie)->Len;
      // A copy, because the cases below shorten, lengthen or overwrite the bytes.
      std::vector<uint8_t> data(static_cast<uint8_t*>(ie), static_cast<uint8_t*>(ie) + len);
      // Each field has one chance in eight of each change, and two in eight of staying as it is.
      switch (rng() % 8) {
        case 0:
          // Continues the loop over the fields, not the switch, so the field is left out.
          continue;
        case 1:
          // The result is shorter than before: a 4-byte field becomes 0 to 3 bytes. The test of
          // len avoids a division by zero for empty fields.
          data.resize(len ? rng() % len : 0);
          break;
        case 2:
          // Overwrites up to three bytes; the same position may be drawn twice. An empty field has
          // no position to draw.
          for (int k = 0; k < 3 && !data.empty(); ++k) data[rng() % data.size()] = uint8_t(rng());
          break;
        case 3:
          id = Pick(kIds, std::size(kIds));
          break;
        case 4:
          // Appends 0 to 15 copies of one random byte, so a field can be longer than its type.
          data.resize(len + rng() % 16, uint8_t(rng()));
          break;
        case 5:
          // Adds the first of two equal copies; the common call after the switch adds the second.
          KerMessAddIe(&out, data.data(), id, uint32_t(data.size()));
          break;
        default:
          break;
      }
      KerMessAddIe(&out, data.data(), id, uint32_t(data.size()));
    }
    // Released last, since the loop reads its fields until the end.
    KerMessRelease(in);
    return out;
  }

  KerMess* Random() {
    KerMess* m = KerMessNew(kGroups[rng() % std::size(kGroups)], uint16_t(rng() % 112), 256);
    for (int f = int(rng() % 6); f > 0; --f) {
      uint8_t data[80];
      // Half the fields are 0 to 11 bytes, around the size of an integer or a channel pair; the
      // others go up to 79, which still fits the buffer.
      uint32_t len = rng() % 2 ? rng() % 12 : rng() % sizeof(data);
      // Three bytes in four are 0, 1 or 2, so that many integers come out small or with plausible
      // low bytes instead of being rejected at once as wild values.
      for (uint32_t b = 0; b < len; ++b) data[b] = uint8_t(rng() % 4 == 0 ? rng() : rng() % 3);
      KerMessAddIe(&m, data, Pick(kIds, std::size(kIds)), len);
    }
    return m;
  }

  // Every message sent so far handled: the marker's answer comes after them. Nothing on the switch
  // thread refers to this frame, so a wait that gives up leaves nothing behind.
  bool Drain(int32_t marker) {
    // The marker must differ from the previous one, or an earlier answer would end the wait at
    // once. It goes out from the stack's handle because the stack's Sink is the one polled.
    KerMessSendFrom(SwPortReleaseReqCreate(marker), sw, stack.handle);
    return pstest::Eventually([&] { return stack.marker == marker; }, 600000);
  }
};

TEST_F(SwFuzzTest, RandomAndMutatedRequestsNeverFaultTheSwitch) {
  rng.seed(Seed(20261219));
  // Live objects to aim at: ports of each kind and some channels on them.
  KerMessSendFrom(SwPortRegisterReqCreate(4097, SW_E_PORT_TYPE_ENDPOINT, stack.handle, nullptr, 0), sw,
                  stack.handle);
  // A weighted choice: the stack and call processing are each picked twice in seven, the other
  // three once.
  Sink* from[] = {&stack, &stack, &cp, &cp, &db, &rm, &lang};
  const int runs = Runs(20000);
  // Sending pauses after each slice until the switch has caught up, which bounds its queue. 12000
  // runs make slices of 5000, 5000 and 2000.
  constexpr int kSlice = 5000;
  int32_t marker = -1;
  for (int done = 0; done < runs; done += kSlice) {
    for (int i = done; i < std::min(runs, done + kSlice); ++i) {
      uint32_t kind = rng() % 8;
      // Three in eight are random, two in eight well-formed and three in eight mutated. The
      // well-formed ones keep creating live objects for the others to hit.
      KerMess* m = kind < 3 ? Random() : kind < 5 ? WellFormed() : Mutate(WellFormed());
      // Call processing sends its own group; any peer may send any group by mistake.
      Sink* src = m->Group == KER_MESS_GROUP_CP && rng() % 2 ? &cp : from[rng() % std::size(from)];
      // The message is handed over here, so its group has to be looked at before this call.
      KerMessSendFrom(m, sw, src->handle);
      // The generated messages can release port 4097 or register it as another type, so it is
      // registered again after every 200 inputs; otherwise later allocations could find no
      // ENDPOINT port.
      if (i % 200 == 199)
        KerMessSendFrom(SwPortRegisterReqCreate(4097, SW_E_PORT_TYPE_ENDPOINT, stack.handle, nullptr, 0), sw,
                        stack.handle);
    }
    // Markers count down from -2, one for each slice. The number in the text is the count before
    // the failing slice, so the cause lies within the next 5000 inputs.
    ASSERT_TRUE(Drain(--marker)) << "the switch stopped answering after " << done << " inputs";
  }
}

// The fixture stack of the port stack's tests with its port registered at the real switch as an SP
// port it owns: random and mutated switch requests from the stack, its protocol side and call
// processing into the switch, whose answers go to the stack's own code, and random messages of the
// stack's groups (SW, CP, APIPSCOMMON, PS_PORT) into the stack, both threads running at once.
class SwPsFuzzTest : public pstest::PsKernelTest {
 protected:
  KER_T_HANDLE swThread = 0;
  void SetUp() override {
    // Set before the base class's SetUp, because the real switch thread from StartPeers takes the
    // double's place.
    swDouble = false;
    PsKernelTest::SetUp();
    stack.Run([&] {
      // The connection is torn down first, since that still needs the memory that free then
      // returns.
      stack.ops.ConnDestroy = [](PsConn* c) {
        PsConnTeardown(c);
        free(c);
      };
    });
    // swThread has to be set by now, which the base class's SetUp sees to through StartPeers. The
    // port belongs to the stack, while the message goes out in the name of proto.
    KerMessSendFrom(SwPortRegisterReqCreate(4097, SW_E_PORT_TYPE_SP, stack.handle, nullptr, 0), swThread,
                    proto.handle);
    PS_T_VIRT_ADDR a = 4097;
    KerMessSendFrom(PsPortMsgCreate(KER_MESS_ENUM_PS_PORT_STACK_LOGIN_IND, &a, 0), stack.handle,
                    proto.handle);
  }
  // Waits until the switch is ready, so that the registration in SetUp is not sent to a thread
  // still starting.
  void StartPeers() override {
    KerThreadDesc d;
    SwThreadDescInit(&d);
    swThread = KerThreadCreate(&d);
    ASSERT_GT(swThread, 0);
    ASSERT_TRUE(pstest::Eventually([&] { return KerThreadIsReady(swThread) == 1; }));
  }
};

TEST_F(SwPsFuzzTest, RandomTrafficBetweenStackAndSwitchNeverFaultsEither) {
  std::mt19937 rng(Seed(20261221));
  constexpr uint16_t kStackGroups[] = {KER_MESS_GROUP_SW, KER_MESS_GROUP_CP, KER_MESS_GROUP_APIPSCOMMON,
                                       KER_MESS_GROUP_PS_PORT};
  const int runs = Runs(20000);
  constexpr int kSlice = 5000;
  int32_t marker = -1;
  for (int done = 0; done < runs; done += kSlice) {
    for (int i = done; i < std::min(runs, done + kSlice); ++i) {
      // One message in four goes to the stack, one in four is an allocation and two in four are
      // random fields for the switch.
      uint32_t kind = rng() % 4;
      if (kind == 0) {
        // Into the stack, as if from the switch or its other peers.
        KerMess* m = KerMessNew(kStackGroups[rng() % std::size(kStackGroups)], uint16_t(rng() % 64), 256);
        for (int f = int(rng() % 5); f > 0; --f) {
          uint8_t data[64];
          uint32_t len = rng() % sizeof(data);
          for (uint32_t b = 0; b < len; ++b) data[b] = uint8_t(rng() % 4 == 0 ? rng() : rng() % 3);
          KerMessAddIe(&m, data, kIds[rng() % std::size(kIds)], len);
        }
        pstest::Double* from[] = {&proto, &cp, &db, &rm};
        // Half of these name the switch as sender; the other half is spread evenly over the four
        // doubles.
        KerMessSendFrom(m, stack.handle, rng() % 2 ? swThread : from[rng() % std::size(from)]->handle);
        continue;
      }
      // Into the switch: an allocation on the stack's port, well-formed or cut, or random fields.
      KerMess* m = nullptr;
      if (kind == 1) {
        m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
        int32_t ref = int32_t(rng()), cr = int32_t(rng() % 16), addr = 4097;
        // Each of the three fields is whole seven times in eight and otherwise cut to 0 to 3
        // bytes, so about two requests in three, (7/8)^3, have all of them whole.
        KerMessAddIe(&m, &ref, IE_TYPE_REFERENCE, rng() % 8 ? 4 : rng() % 4);
        KerMessAddIe(&m, &cr, CP_IE_CR, rng() % 8 ? 4 : rng() % 4);
        KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, rng() % 8 ? 4 : rng() % 4);
        SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_BASIC, 16);
      } else {
        m = KerMessNew(kGroups[rng() % std::size(kGroups)], uint16_t(rng() % 112), 256);
        for (int f = int(rng() % 5); f > 0; --f) {
          uint8_t data[64];
          uint32_t len = rng() % 2 ? rng() % 12 : rng() % sizeof(data);
          for (uint32_t b = 0; b < len; ++b) data[b] = uint8_t(rng() % 4 == 0 ? rng() : rng() % 3);
          int32_t id = kIds[rng() % std::size(kIds)];
          // The bytes 01 10 00 00 are 0x1001, or 4097, in little-endian order. Without this a
          // random address would hardly ever name the registered port; bytes after the fourth stay
          // random.
          if (id == IE_PS_VIRT_ADDR && len >= 4) memcpy(data, "\x01\x10\0\0", 4);  // the stack's port
          KerMessAddIe(&m, data, id, len);
        }
      }
      KerMessSendFrom(m, swThread, m->Group == KER_MESS_GROUP_CP && rng() % 2 ? cp.handle : stack.handle);
    }
    // Both threads have handled everything so far: the switch's marker answer, then the stack's run.
    --marker;
    // Sent from proto, whose double keeps the messages it gets, so the answer can be searched for
    // below.
    KerMessSendFrom(SwPortReleaseReqCreate(marker), swThread, proto.handle);
    ASSERT_TRUE(pstest::Eventually(
        [&] {
          // Looks through all release answers kept so far. Each slice has its own marker, so
          // answers from earlier slices do not match.
          for (KerMess* a : proto.Of(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_RELEASE_CONF))
            if (auto* v = static_cast<int32_t*>(KerMessFindIe(a, IE_PS_VIRT_ADDR));
                v && KerIeHeader(v)->Len == 4 && *v == marker)
              return true;
          return false;
        },
        600000))
        << "the switch stopped answering after " << done << " inputs";
    // Comes after the switch's marker because the switch's answers are by then queued at the
    // stack; the empty call returns once the stack's thread has worked through them.
    stack.Run([] {});
  }
}

}  // namespace
