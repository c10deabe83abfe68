// A whole call through the real SIP-Net and the real SIP-Ps: sipp calls over UDP on loopback, the
// DB service, the switch, CP and MS are doubles (CP answers at once, the switch answers the caller's
// offer), and the caller ends with BYE. Short messages the same way: sipp sends MESSAGE over UDP or
// TCP and the MS double answers the submission with the result a test sets.
// The resource manager, "Dns", "Sock" and the UDP switch are the real ones.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/net/net/NetUdpswPvd.h"
#include "zrlib/sec/secitf/SecItf.h"
#include "zrlib/sip/net/SipNetThread.h"
#include "zrlib/sip/net/SipTermTypeCache.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/sip/ps/SipPs.h"
#include "zrlib/sip/ps/tests/SipPsSdpNames.h"

namespace {

using pstest::Double;
using pstest::Eventually;
using sipps::AddSdp;
using sipps::SdpName;
using sipps::SelectType;

// The fixture starts a kernel for the test, brings up the network threads, then the doubles,
// SIP-Ps and SIP-Net, and returns from SetUp once the port takes sessions. A test then runs sipp
// as a child process, whose traffic passes through SIP-Net and SIP-Ps to the doubles, and the
// doubles' answer functions send the replies that move the call or message on. The checks read
// sipp's exit status and the messages the doubles have kept. Kernel threads work on while the test
// body runs, so what may arrive after sipp has ended is waited for with WaitCount or Eventually.
constexpr PS_T_VIRT_ADDR kPort = 5160;
constexpr CP_CR kCr = 701;
constexpr uint16_t kSip = KER_MESS_GROUP_SIP_STACK;

// Sends SIP-Ps a message in the name of a double: from becomes the source handle. The port address
// goes in first, then add may append more elements. It gets the address of the message pointer
// because KerMessAddIe takes it in that form.
void ToPs(KER_T_HANDLE ps, KER_T_HANDLE from, uint16_t group, uint16_t id, void (*add)(KerMess**) = nullptr) {
  KerMess* m = KerMessNew(group, id, 256);
  PS_T_VIRT_ADDR a = kPort;
  KerMessAddIe(&m, &a, IE_PS_VIRT_ADDR, 4);
  if (add) add(&m);
  KerMessSendFrom(m, ps, from);
}

class SipPsNetCall : public ::testing::Test {
 protected:
  // The doubles are members of the fixture, so they are destroyed after TearDown has joined the
  // kernel, whose threads call their answer functions.
  Double db, sw, cp, ms;
  KER_T_HANDLE ps = 0, net = 0;
  uint32_t udp = 0, tcp = 0;
  // Set by the test body and read in MsAnswer, which runs for the MS double, hence atomic.
  std::atomic<int32_t> msResult{MS_E_RESULT_PROCEEDING};
  // init, rmInit and rmName are handed to the thread descriptions by address. As members they stay
  // valid until the kernel has been stopped.
  SipNetThreadInit init;
  RmInitBlock rmInit{};
  char rmName[64] = {};
  // Tells TearDown whether there is a kernel to stop, also when an assertion ends SetUp halfway.
  bool kernel = false;

  // The order follows the handles: the resource manager's handle is needed by the UDP switch and
  // SIP-Net, and SIP-Ps must exist before SIP-Net because it is entered there as the owner. An
  // ASSERT that fails returns from SetUp at once, and the test body is then not run.
  void SetUp() override {
    NetPvdCollectors collectors = NetLinuxCollectors();
    NetPvdSetCollectors(&collectors);
    KerStartParams p;
    KerStartParamsInit(&p);
    // The state and cache modules are registered through the kernel's start hook, ahead of the
    // threads created below.
    p.InitHook = [] {
      KerModuleDesc desc;
      NetPvdStateModuleDesc(&desc);
      int32_t index = -1;
      KerModuleRegister(&desc, &index);
      SipTermTypeCacheRegister();
      SecItfCacheModuleRegister();
    };
    KerInit(&p, nullptr);
    KerWaitStarted();
    kernel = true;
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit, rmName, "SipPsNetCallTest");
    KER_T_HANDLE rm = KerThreadCreate(&d);
    NetDnsThreadDesc(&d);
    KerThreadCreate(&d);
    NetPvdSockThreadDesc(&d);
    KER_T_HANDLE sock = KerThreadCreate(&d);
    ASSERT_GT(rm, 0);
    // The UDP switch provider is started after this, so the socket thread has to be ready first.
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(sock) != 0; }));
    KerThreadDescInit(&d);
    // The provider is started from the Create function of a small kernel thread, not from the
    // test's own thread. The thread reports itself ready by hand and afterwards just passes system
    // messages to the default handling.
    d.Create = [](void*, void* block) {
      NetUdpSwPvdStart(**static_cast<KER_T_HANDLE**>(block), nullptr);
      KerSetReady(1);
    };
    d.Handler = [](void*, KerMess* m) {
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    d.ContextSize = [] { return uint32_t(8); };
    // The init block is itself a pointer, sizeof rmRef bytes long. In Create the first dereference
    // yields rmRef's value, the second the handle in rmCopy. Both are static because SetUp does
    // not wait for this thread, so locals could be gone by the time Create reads them.
    static KER_T_HANDLE rmCopy;
    static KER_T_HANDLE* rmRef = &rmCopy;
    rmCopy = rm;
    d.InitBlock = &rmRef;
    d.InitLen = sizeof rmRef;
    d.Name = "SipPsNetCallTest-Pvd";
    KerThreadCreate(&d);

    // The doubles run before SIP-Ps is created, so its first requests, the DB login among them,
    // find a receiver.
    StartDoubles();
    SipPsThreadRegister(&d);
    ps = KerThreadCreate(&d);
    ASSERT_GT(ps, 0);
    SipNetPortSettings port;
    port.VirtAddr = kPort;
    ASSERT_TRUE(NetAddrFromText(&port.BindIp, "127.0.0.1", -1));
    // UDP and TCP get a free port each, kept in members because Sipp builds its target address
    // from them.
    udp = zrtest::FreeLoopbackPort();
    port.UdpPort = udp;
    tcp = zrtest::FreeLoopbackPort();
    port.TcpPort = tcp;
    init.Rm = rm;
    init.Owner = ps;
    init.Ports = {port};
    SipNetThreadRegister(&d, &init);
    net = KerThreadCreate(&d);
    ASSERT_GT(net, 0);
    // The port is assigned after SIP-Ps has logged in to the DB double, so the assignment does not
    // overtake the login.
    ASSERT_TRUE(db.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_DB_MODULE_LOGIN, 1));
    // The DB service assigns the port; SIP-Ps asks SIP-Net for its state, logs in to CP and, once
    // configured, tells SIP-Net it takes the port's sessions.
    ToPs(ps, db.handle, KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND, [](KerMess** m) {
      int32_t stack = PS_PORT_PROTOCOL_STACK_ID_SIP_STACK;
      KerMessAddIe(m, &stack, IE_PS_PORT_STACK_ID, 4);
    });
    // Assigning the port sets off a chain of messages that ends in SIP-Net, so its port record is
    // polled. The pointer is tested first since the port may not be there yet. Both conditions
    // must hold before a test sends anything: without a session handler an INVITE or MESSAGE would
    // not reach SIP-Ps.
    ASSERT_TRUE(Eventually([&] {
      SipNetNetPort* np = SipNetThreadPort(net, kPort);
      return np && np->HandlerAnnounced.load() && np->SessionHandler.load() != 0;
    }));
  }
  // The order is fixed: request the stop, wait until it is done, then release and join. The
  // doubles and init blocks can be destroyed only after that.
  void TearDown() override {
    if (!kernel) return;
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
  }

  // Type and answer function are set before Start, as a double can receive messages as soon as its
  // thread runs. SIP-Ps finds its partners by these types.
  void StartDoubles() {
    db.typeId = SIP_PS_TYPE_DB;
    sw.typeId = SIP_PS_TYPE_SW;
    cp.typeId = SIP_PS_TYPE_CP;
    ms.typeId = SIP_PS_TYPE_MS;
    db.answer = [this](KerMess* m) { DbAnswer(m); };
    sw.answer = [](KerMess* m) { SwAnswer(m); };
    cp.answer = [this](KerMess* m) { CpAnswer(m); };
    ms.answer = [this](KerMess* m) { MsAnswer(m); };
    for (Double* x : {&db, &sw, &cp, &ms}) ASSERT_GT(x->Start("SipPsNetCallDouble"), 0);
  }

  // The switch: the channel options, a channel for every allocation and, for the caller's offer,
  // the answer "sw-answer" in CHANNEL_MEDIA_CHANGED_IND as the switch sends it, with media flowing.
  static void SwAnswer(KerMess* m) {
    if (m->Group != KER_MESS_GROUP_SW) return;
    // The options are confirmed with an empty SDP session, enough for SIP-Ps to have something to
    // offer or pass on.
    if (m->Id == SIP_PS_SW_GET_CHANNEL_OPTIONS_REQ) {
      KerMess* r = KerMessNew(KER_MESS_GROUP_SW, SIP_PS_SW_GET_CHANNEL_OPTIONS_CONF, 64);
      KerMessAddIeCopy(&r, KerMessFindIe(m, IE_PS_VIRT_ADDR));
      KerMessAddIe(&r, nullptr, SIP_PS_SDP_IE_SESSION, 0);
      KerMessSend(r, m->SrcHandle);
      return;
    }
    if (m->Id != KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ && m->Id != KER_MESS_ENUM_SW_FREE_CHANNEL_REQ) return;
    // The confirmation's id is the request's plus one, for allocating and for freeing alike. The
    // call reference is copied back so that SIP-Ps can match it to its connection; the channel {7,
    // 8} goes into the allocation's answer alone.
    KerMess* r = KerMessNew(KER_MESS_GROUP_SW, uint16_t(m->Id + 1), 64);
    KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_CR));
    SW_S_CHANNEL ch{7, 8};
    if (m->Id == KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ) KerMessAddIe(&r, &ch, SW_IE_OWN_CHANNEL, sizeof ch);
    KerMessSend(r, m->SrcHandle);
    // An allocation that brings the caller's offer gets two more messages, after the confirmation:
    // first the answer SDP, then the media state. Any other request ends here.
    if (m->Id != KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ || SelectType(m) != SIP_PS_SW_SDP_RECV_OFFER) return;
    KerMess* changed = KerMessNew(KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_IND, 256);
    KerMessAddIeCopy(&changed, KerMessFindIe(m, CP_IE_CR));
    AddSdp(&changed, "sw-answer", false, true);
    KerMessSend(changed, m->SrcHandle);
    KerMess* state = KerMessNew(KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_STATE_IND, 128);
    KerMessAddIeCopy(&state, KerMessFindIe(m, CP_IE_CR));
    // The channel information is added empty and the state put inside it as a child. The child
    // call takes the address of box as well as that of the message, so box is not to be used from
    // an earlier copy.
    void* box = KerMessAddIe(&state, nullptr, SW_IE_CHANNEL_INFO, 0);
    int32_t streaming = 1;
    KerMessAddChildIe(&state, &box, &streaming, SIP_PS_SW_IE_MEDIA_STATE_INFO, 4);
    KerMessSend(state, m->SrcHandle);
  }

  // Answers the three requests that SIP-Ps needs settled: the port's configuration, the cause
  // maps, and the user of a call or message. Requests of other kinds are ignored without an
  // answer, so a new one in SIP-Ps would be left waiting until it is added here.
  void DbAnswer(KerMess* m) {
    if (m->Group == kSip && m->Id == KER_MESS_ENUM_SIP_STACK_DB_PORT_GET_CONFIG) {
      PS_T_VIRT_ADDR a = kPort;
      KerMess* c = PsPortMsgCreate(KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND, &a, 256);
      void* cfg = KerMessAddIe(&c, nullptr, IE_SIP_STACK_CFG, 0);
      // The configuration parts are just marker texts. Their length, 8 each, leaves out the
      // terminating zero.
      std::string common = "common-1", netitf = "netitf-1";
      KerMessAddChildIe(&c, &cfg, common.data(), IE_SIP_STACK_CFG_COMMON, uint32_t(common.size()));
      KerMessAddChildIe(&c, &cfg, netitf.data(), IE_SIP_STACK_CFG_NETITF, uint32_t(netitf.size()));
      KerMessSendFrom(c, ps, db.handle);
    } else if (m->Group == KER_MESS_GROUP_APIPSCOMMON &&
               m->Id == KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_GET_REQ) {
      KerMess* r = KerMessNew(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_IND, 64);
      KerMessAddIeCopy(&r, KerMessFindIe(m, IE_PS_VIRT_ADDR));
      PS_S_COMMON_CAUSE_MAP maps{PS_CAUSE_MAP_NONE, PS_CAUSE_MAP_NONE};
      KerMessAddIe(&r, &maps, IE_PS_COMMON_CAUSE_MAP, sizeof maps);
      KerMessSend(r, m->SrcHandle);
    } else if (m->Group == kSip && m->Id == KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_REQ) {
      KerMess* r = KerMessNew(kSip, KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_CONF, 256);
      KerMessAddIeCopy(&r, KerMessFindIe(m, IE_PS_VIRT_ADDR));
      // The call reference goes back with the port address, since several connections of one port
      // may be asking for users. The user found is 1002 with one empty, zeroed registration
      // record.
      KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_CR));
      SIP_STACK_S_USER_ID u{1002, SIP_STACK_E_USER_TYPE_AOR};
      KerMessAddIe(&r, &u, IE_SIP_STACK_USER_ID, sizeof u);
      void* env = KerMessAddIe(&r, nullptr, IE_SIP_STACK_REG_USER_INFO_ENV, 0);
      SIP_STACK_S_REG_USER_INFO info{};
      KerMessAddChildIe(&r, &env, &info, IE_SIP_STACK_REG_USER_INFO, sizeof info);
      SIP_STACK_S_CFG_PS_USER userCfg{0, 0, 0, 0};
      SIP_STACK_S_CFG_PS_SHARED shared{0, 0, 0, 60000, -1, -1};
      KerMessAddIe(&r, &userCfg, IE_SIP_STACK_CFG_PS_USER, sizeof userCfg);
      KerMessAddIe(&r, &shared, IE_SIP_STACK_CFG_PS_SHARED, sizeof shared);
      KerMessSendFrom(r, ps, db.handle);
    }
  }

  // CP: the port's login, a call reference, every call answered at once and its release confirmed.
  void CpAnswer(KerMess* m) {
    // Login and call reference requests are answered to their sender. What concerns the call
    // itself goes through ToPs, which adds the port address, with the reference kCr appended. That
    // reference is the same for any call, so this double suits one call at a time.
    if (m->Group != KER_MESS_GROUP_CP) return;
    if (m->Id == KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND) {
      KerMess* r = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_RESP, 16);
      KerMessAddIeCopy(&r, KerMessFindIe(m, IE_PS_VIRT_ADDR));
      KerMessSend(r, m->SrcHandle);
    } else if (m->Id == KER_MESS_ENUM_CP_CPM_CR_ALLOC_IND) {
      KerMess* r = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ALLOC_RESP, 32);
      KerMessAddIeCopy(&r, KerMessFindIe(m, IE_REFERENCE));
      KerMessAddIe(&r, &kCr, CP_IE_CR, 4);
      KerMessSend(r, m->SrcHandle);
    } else if (m->Id == KER_MESS_ENUM_CP_CP_RELEASE_IND) {
      ToPs(ps, cp.handle, KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_RESP,
           [](KerMess** r) { KerMessAddIe(r, &kCr, CP_IE_CR, 4); });
    } else if (m->Id == PS_CP_SETUP_IND) {
      // Alerting goes out before connect, so SIP-Ps sees the call ring and be answered in the
      // usual order with no pause between.
      for (uint16_t id : {uint16_t(SIP_PS_CP_ALERTING_REQ), uint16_t(KER_MESS_ENUM_CP_CP_CONNECT_REQ)})
        ToPs(ps, cp.handle, KER_MESS_GROUP_CP, id, [](KerMess** r) { KerMessAddIe(r, &kCr, CP_IE_CR, 4); });
    }
  }

  // The short-message thread: every submission answered with the test's result, then SENDED.
  void MsAnswer(KerMess* m) {
    // IE_REFERENCE is copied from the submission into both replies, which ties them to the message
    // they answer.
    if (m->Group != KER_MESS_GROUP_MS || m->Id != KER_MESS_ENUM_MS_MS_SETUP_IND) return;
    for (uint16_t id : {uint16_t(KER_MESS_ENUM_MS_MS_SETUP_RESP), uint16_t(KER_MESS_ENUM_MS_MS_RESULT_REQ)}) {
      KerMess* r = KerMessNew(KER_MESS_GROUP_MS, id, 64);
      KerMessAddIeCopy(&r, KerMessFindIe(m, IE_REFERENCE));
      // The first reply carries the test's result, the second is SENDED regardless. With DISABLED
      // the sender must still see the refusal, though a success follows: the later result may not
      // change the answer.
      int32_t result = id == KER_MESS_ENUM_MS_MS_SETUP_RESP ? msResult.load() : int32_t(MS_E_RESULT_SENDED);
      KerMessAddIe(&r, &result, MS_IE_RESULT, 4);
      KerMessSend(r, m->SrcHandle);
    }
  }

  // Runs one sipp scenario to its end and returns what system() gives, 0 when sipp found
  // everything as the scenario expects. The timeout turns a hanging call into a nonzero status
  // after 60 seconds. sipp's output is thrown away, so a mismatch shows up as the status alone.
  // The scenario's own port is picked afresh for each run.
  int Sipp(const char* scenario, bool overTcp = false) {
    std::string cmd = std::string("timeout 60 ") + SIPP + " -sf " + SIPP_DIR + "/" + scenario + " -m 1 -t " +
                      (overTcp ? "t1" : "u1") + " -p " +
                      std::to_string(zrtest::FreeLoopbackPort()) +
                      " -i 127.0.0.1 127.0.0.1:" + std::to_string(overTcp ? tcp : udp) + " >/dev/null 2>&1";
    return system(cmd.c_str());
  }
};

TEST_F(SipPsNetCall, ACallCpAnswersIsConnectedByTheAckAndReleasedByTheCallersBye) {
  if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
  // sipp checks that the 200 carries the switch's answer to its offer.
  EXPECT_EQ(0, Sipp("invite-answered.xml"));
  // The caller's offer, parsed by SIP-Net, went to the switch with the allocation.
  KerMess* alloc = sw.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ);
  // No wait is needed: the 200 carries the switch's answer, which the double sends after it has
  // received this allocation.
  ASSERT_NE(alloc, nullptr);
  EXPECT_EQ(SelectType(alloc), SIP_PS_SW_SDP_RECV_OFFER);
  EXPECT_EQ(SdpName(alloc), "sipp-offer");
  // The ACK confirmed the answer to CP, the BYE released the call as a normal clearing.
  EXPECT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_CONF, 1));
  // sipp may end before CP has been told of the release, so this waits, and asserts because the
  // lines below use the message.
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  auto* c = static_cast<IE_S_CAUSE*>(
      KerMessFindIe(cp.Last(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND), CP_IE_CAUSE));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Value, CP_E_CAUSE_NORMAL_CALL_CLEARING);
  // Once CP confirms the release SIP-Ps lets the session go, and SIP-Net's dialog with it.
  SipNetNetPort* np = SipNetThreadPort(net, kPort);
  // SIP-Net's threads change the list of dialogs, so each poll takes its mutex before looking.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(np->DlgObjMu);
    return np->DlgObjs.empty();
  }));
}

// The text of a call address field (after its attributes).
std::string AddressOf(KerMess* m, int32_t id) {
  // Gives an empty string when the field is missing or holds no more than its attributes, so a
  // comparison fails cleanly without reading past the field. Otherwise the text is read up to its
  // terminating zero.
  void* ie = KerMessFindIe(m, id);
  if (!ie || KerIeHeader(ie)->Len <= int32_t(PS_CALL_ADDRESS_ATTR_SIZE)) return {};
  return static_cast<const char*>(ie) + PS_CALL_ADDRESS_ATTR_SIZE;
}

TEST_F(SipPsNetCall, AMessageIsSubmittedWithItsPartiesAndTextAndAnsweredByTheFirstResult) {
  if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
  // The first text is split before its final e because "\x9Fe" would be read as a single hex
  // escape. The 10240-byte row lists just the first 64 characters.
  struct Row {
    const char* name;
    const char* scenario;
    bool overTcp;
    int32_t result;
    std::string text;  // what the submission carries (the body's start)
  } rows[] = {
      {"accepted while proceeding", "message-accepted.xml", false, MS_E_RESULT_PROCEEDING,
       "hello B, gr\xC3\xBC\xC3\x9F"
       "e"},
      {"a refused sender", "message-disabled.xml", false, MS_E_RESULT_DISABLED, "hello B"},
      {"text/plain with the charset UTF-8", "message-charset.xml", false, MS_E_RESULT_PROCEEDING, "hello B"},
      {"10240 bytes over TCP", "message-10k.xml", true, MS_E_RESULT_PROCEEDING,
       std::string("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-+")},
  };
  // The MS double keeps the submissions of earlier rows, so the count to wait for grows with the
  // rows: the third row waits for the third submission.
  size_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Must be set before sipp starts, as MsAnswer reads it when the submission arrives.
    msResult = row.result;
    EXPECT_EQ(0, Sipp(row.scenario, row.overTcp));
    ASSERT_TRUE(ms.WaitCount(KER_MESS_GROUP_MS, KER_MESS_ENUM_MS_MS_SETUP_IND, ++n));
    KerMess* s = ms.Last(KER_MESS_GROUP_MS, KER_MESS_ENUM_MS_MS_SETUP_IND);
    auto* virt = static_cast<int32_t*>(KerMessFindIe(s, IE_PS_VIRT_ADDR));
    ASSERT_NE(virt, nullptr);
    EXPECT_EQ(*virt, kPort);
    EXPECT_EQ(AddressOf(s, PS_CP_IE_CALLING_ADDRESS), "1001");
    EXPECT_EQ(AddressOf(s, PS_CP_IE_CALLED_ADDRESS), "1002");
    void* text = KerMessFindIe(s, PS_MS_IE_TEXT);
    ASSERT_NE(text, nullptr);
    std::string got(static_cast<const char*>(text));
    // Compares the beginning only; for the long message the size check below shows that the
    // remainder was not cut off.
    EXPECT_EQ(got.substr(0, row.text.size()), row.text);
    if (row.overTcp) {
      EXPECT_GE(got.size(), 10240u);
    }
  }
}

// The MS double would accept whatever reaches it, so a refusal here has to come from SIP-Ps or
// SIP-Net before any submission.
TEST_F(SipPsNetCall, AMessageWithoutUsableTextIsRefusedAndNothingIsSubmitted) {
  if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
  for (const char* scenario :
       {"message-bad-utf8.xml", "message-no-body.xml", "message-json.xml", "message-latin1.xml"}) {
    SCOPED_TRACE(scenario);
    EXPECT_EQ(0, Sipp(scenario));
  }
  // A good one afterwards is the first and only submission: the refusals left nothing behind.
  EXPECT_EQ(0, Sipp("message-accepted.xml"));
  ASSERT_TRUE(ms.WaitCount(KER_MESS_GROUP_MS, KER_MESS_ENUM_MS_MS_SETUP_IND, 1));
  // WaitCount is satisfied by one or more, so the exact count is checked too: a single submission
  // from the four refused messages would make it 2.
  EXPECT_EQ(ms.Count(KER_MESS_GROUP_MS, KER_MESS_ENUM_MS_MS_SETUP_IND), 1u);
}

}  // namespace
