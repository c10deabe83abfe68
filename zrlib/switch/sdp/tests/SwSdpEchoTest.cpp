// Two SDP legs of one call through the real "SW" thread and its RTP element groups: leg A speaks
// PCMA with a recorded call (sip-tester's g711a.pcap, replayed as captured by tests/pcap_player.py),
// leg B speaks PCMU with sipp's RTP echo. What A's player hears back has gone A → mixer → B → echo →
// B → mixer → A, through two transcodings each way, and must be the recording again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zrlib/media/rtp/MediaG711.h"
#include "zrlib/media/rtp/tests/UdpPort.h"
#include "zrlib/switch/rtp/tests/SwRtpLegFixture.h"

namespace strmtest {
namespace {

using namespace swrtptest;

const char* kPcap = "/usr/share/sip-tester/g711a.pcap";

// A child process with its standard input on a pipe and its standard output on another, stopped
// and reaped when it goes out of scope.
struct Child {
  pid_t pid = -1;
  FILE* in = nullptr;   // the child's standard input
  FILE* out = nullptr;  // the child's standard output
  // argv[0] is looked up on PATH; dir is where it runs (sipp may write files there).
  bool Start(const std::vector<std::string>& argv, const std::string& dir, bool pipes) {
    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
    if (pipes && (pipe(toChild) != 0 || pipe(fromChild) != 0)) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (pipes) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[1]);
        close(fromChild[0]);
      } else {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      if (chdir(dir.c_str()) != 0) _exit(126);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (pipes) {
      close(toChild[0]);
      close(fromChild[1]);
      in = fdopen(toChild[1], "w");
      out = fdopen(fromChild[0], "r");
      return in && out;
    }
    return true;
  }
  std::string Line() {
    char line[256] = {};
    return out && fgets(line, sizeof line, out) ? line : "";
  }
  int Wait() {
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return -1;
  }
  // Stops and reaps the child and closes its pipes; the object may start another.
  void Reset() {
    if (in) fclose(in);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
    pid = -1;
    in = out = nullptr;
  }
  ~Child() { Reset(); }
};

std::vector<int16_t> ReadAlaw(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  std::vector<uint8_t> codes{std::istreambuf_iterator<char>(f), {}};
  std::vector<int16_t> pcm(codes.size());
  if (!codes.empty()) MediaG711AlawDecode(pcm.data(), codes.data(), int32_t(codes.size()));
  return pcm;
}

// The best normalised correlation of want[from, from + n) with got at any offset in
// [from + minLag, from + maxLag].
double BestCorrelation(const std::vector<int16_t>& want, size_t from, size_t n,
                       const std::vector<int16_t>& got, long minLag, long maxLag) {
  double best = 0;
  for (long lag = minLag; lag <= maxLag; ++lag) {
    const long at = long(from) + lag;
    if (at < 0 || size_t(at) + n > got.size()) continue;
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < n; ++i) {
      const double x = want[from + i], y = got[size_t(at) + i];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

class SwSdpEchoTest : public SwRtpLegTest {
 protected:
  SwSdpEchoTest() : SwRtpLegTest(32000) {}

  KerMess* Alloc(int32_t cr, const std::string& sdp) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 1024);
    int32_t ref = cr, addr = kAddr;
    KerMessAddIe(&m, &ref, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    void* container = nullptr;
    SW_S_CHANNEL_SELECT_INFO* si = SwChannelSelectInfoAppend(&m, &container, SW_E_CHANNEL_TYPE_SDP, 20);
    auto* sel = reinterpret_cast<SW_S_CHANNEL_SELECT_SDP*>(reinterpret_cast<uint8_t*>(si) + 4);
    sel->Type = SW_SDP_CHANNEL_TYPE_RECV_OFFER;
    sel->SrtpMode = SW_SDP_SECURITY_MODE_DISABLE;
    KerMess* parsed = SwSdpLegParse(sdp, nullptr);
    EXPECT_NE(parsed, nullptr);
    if (parsed) {
      void* s = KerIeDup(KerMessFindIe(parsed, SDP_IE_SESSION));
      KerMessAddChildIe(&m, &container, s, SDP_IE_SESSION, uint32_t(KerIeHeader(s)->Len));
      KerIeFree(s);
      KerMessRelease(parsed);
    }
    size_t before = client_.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF);
    Send(m);
    return Nth(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, before + 1);
  }
  void Connect(int32_t a, int32_t b, int32_t ref) {
    for (auto [src, dst] : {std::pair{a, b}, std::pair{b, a}}) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, 128);
      SW_S_REF_CHANNEL s{}, d{};
      s.ChannelId = {src, src};
      d.ChannelId = {dst, dst};
      KerMessAddIe(&m, &s, SW_IE_SRC_REF_CHANNEL, sizeof s);
      KerMessAddIe(&m, &d, SW_IE_DST_REF_CHANNEL, sizeof d);
      KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
      Send(m);
    }
  }
  void Free(int32_t id, int32_t cr) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, 64);
    SW_S_CHANNEL own{id, id};
    KerMessAddIe(&m, &own, SW_IE_OWN_CHANNEL, sizeof own);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    Send(m);
  }
  // The answer a channel got in its CHANNEL_MEDIA_CHANGED_IND.
  std::string Answer(int32_t id) {
    for (KerMess* ind : client_.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND))
      if (OwnId(ind) == id) {
        void* info = KerMessFindIe(ind, SW_IE_CHANNEL_INFO);
        return info ? SwSdpText(KerIeFindChild(info, SDP_IE_SESSION)) : "";
      }
    return "";
  }
};

TEST_F(SwSdpEchoTest, ARecordedCallPlayedIntoLegAComesBackFromSippsEchoOnLegB) {
  if (system("command -v sipp >/dev/null 2>&1") != 0) GTEST_SKIP() << "sipp is not installed";
  if (system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  if (!std::filesystem::exists(kPcap)) GTEST_SKIP() << kPcap << " is not installed (sip-tester)";
  Port();
  // The peers' ports of this program: the player's RTP (and RTCP) pair, sipp's echo port (it binds
  // that port + 2 as well) and sipp's SIP port, which it needs to run at all.
  const int playerPort = base_ + 10, echoPort = base_ + 12, sipPort = base_ + 16;
  char tmpl[] = "/tmp/sw-sdp-echo-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, sent = dir + "/sent.alaw", heard = dir + "/heard.alaw";
  struct Gone {
    std::string dir;
    ~Gone() { std::filesystem::remove_all(dir); }
  } gone{dir};

  Child sipp;
  ASSERT_TRUE(sipp.Start({"sipp", "-sn", "uas", "-rtp_echo", "-mp", std::to_string(echoPort), "-mi",
                          "127.0.0.1", "-i", "127.0.0.1", "-p", std::to_string(sipPort), "-nostdin"},
                         dir, false));
  ASSERT_TRUE(Eventually([&] { return rtptest::UdpPortBound(uint32_t(echoPort)); }, kWaitMs));
  // Bound before leg A's answer names its port, so that the leg never sends to a closed one.
  Child player;
  auto startPlayer = [&] {
    return player.Start(
        {"python3", SW_SDP_TESTS_DIR "/pcap_player.py", kPcap, std::to_string(playerPort), sent, heard, "2"},
        dir, true);
  };
  ASSERT_TRUE(startPlayer());
  ASSERT_EQ(player.Line(), "ready\n");

  // Leg A towards the player and leg B towards sipp, connected: the ids of the two channels and
  // leg A's port. Called again for a fresh call when the switch ended the legs of the last one.
  struct Call {
    int32_t ida = -1, idb = -1, crA = 0, crB = 0;
    int portA = 0;
    size_t errorsBefore = 0;  // the switch's MEDIA_ERROR_INDs before this call
  };
  auto setUpCall = [&](int n, Call* call) {
    call->crA = 2 * n + 1;
    call->crB = 2 * n + 2;
    const size_t changed = client_.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND);
    call->errorsBefore = client_.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_ERROR_IND);
    KerMess* a = Alloc(call->crA, SwSdpOffer("m=audio " + std::to_string(playerPort) + " RTP/AVP 8",
                                             "a=rtpmap:8 PCMA/8000\r\n"));
    KerMess* b = Alloc(call->crB, SwSdpOffer("m=audio " + std::to_string(echoPort) + " RTP/AVP 0",
                                             "a=rtpmap:0 PCMU/8000\r\n"));
    ASSERT_TRUE(a && b);
    ASSERT_EQ(Cause(a), 0);
    ASSERT_EQ(Cause(b), 0);
    call->ida = OwnId(a);
    call->idb = OwnId(b);
    Connect(call->ida, call->idb, n + 1);
    ASSERT_TRUE(
        client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND, changed + 2));
    int portB = 0;
    for (KerMess* ind : client_.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND)) {
      if (OwnId(ind) == call->ida) call->portA = AnswerPort(ind);
      if (OwnId(ind) == call->idb) portB = AnswerPort(ind);
    }
    const std::string answerA = Answer(call->ida), answerB = Answer(call->idb);
    ASSERT_NE(answerA.find("m=audio " + std::to_string(call->portA) + " RTP/AVP 8"), std::string::npos)
        << answerA;
    ASSERT_NE(answerB.find("m=audio " + std::to_string(portB) + " RTP/AVP 0"), std::string::npos) << answerB;
    ASSERT_TRUE(Eventually(
        [&] {
          return rtptest::UdpPortBound(uint32_t(call->portA)) && rtptest::UdpPortBound(uint32_t(portB));
        },
        kWaitMs));
  };
  size_t freed = 0;
  auto freeCall = [&](const Call& call) {
    Free(call.ida, call.crA);
    Free(call.idb, call.crB);
    freed += 2;
    ASSERT_TRUE(client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, freed));
  };
  int calls = 0;
  Call call;
  ASSERT_NO_FATAL_FAILURE(setUpCall(calls++, &call));

  // Second by second over the speech of the recording (1.5 s to 6.5 s), each second found in what
  // came back up to 3 s later: a lost or repeated stretch, noise or a wrong codec law on either
  // leg fails the second it falls in.
  // On a loaded machine one second may hold a late packet that the jitter buffer concealed: one of
  // the five may dip, not below 0.8; the others hold 0.9. A machine that starves the peers or the
  // switch for longer breaks a take (a switch stalled for most of a second sends nothing for it, so
  // leg A may send fewer samples than it was sent): the capture is played again, up to three takes,
  // on the same legs (a fault of the legs breaks every take). A switch starved for more than a second ends
  // the legs itself: its mixer's tick, that far off the mixer's clock, fails the mixer and every member with
  // a MEDIA_ERROR_IND. Those legs carry nothing more, so the next take is played on a fresh call.
  std::string seconds;
  std::vector<double> perSecond;
  for (int take = 1; take <= 3; ++take) {
    if (take > 1) {
      player.Reset();
      ASSERT_TRUE(startPlayer());
      ASSERT_EQ(player.Line(), "ready\n");
    }
    fprintf(player.in, "%d\n", call.portA);
    fflush(player.in);
    ASSERT_EQ(player.Wait(), 0);
    std::vector<int16_t> want = ReadAlaw(sent), got = ReadAlaw(heard);
    ASSERT_GE(want.size(), 7u * 8000) << "the capture holds too little audio";
    seconds += "take " + std::to_string(take) + ": ";
    perSecond.clear();
    for (size_t from = 12000; from + 8000 <= 52000; from += 8000) {
      perSecond.push_back(got.size() >= want.size() ? BestCorrelation(want, from, 8000, got, -4000, 24000)
                                                    : 0);
      seconds += std::to_string(perSecond.back()) + " ";
    }
    if (got.size() < want.size())
      seconds += "(leg A sent too little: " + std::to_string(got.size()) + " samples) ";
    std::sort(perSecond.begin(), perSecond.end());
    if (perSecond[0] >= 0.8 && perSecond[1] >= 0.9) break;
    if (client_.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_ERROR_IND) > call.errorsBefore &&
        take < 3) {
      seconds += "(the switch ended the legs with a media error: a new call) ";
      ASSERT_NO_FATAL_FAILURE(freeCall(call));
      ASSERT_NO_FATAL_FAILURE(setUpCall(calls++, &call));
    }
    seconds += "; ";
  }
  EXPECT_GE(perSecond[0], 0.8) << "correlation per second, " << seconds;
  EXPECT_GE(perSecond[1], 0.9) << "correlation per second, " << seconds;
  freeCall(call);
}

}  // namespace
}  // namespace strmtest
