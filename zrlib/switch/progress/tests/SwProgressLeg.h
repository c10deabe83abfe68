// The leg of the progress tests: a channel class for an ENDPOINT port with a built-in audio
// medium that mixes, whose DN stream's element is zr-media-graph's TEST_ENDPOINT writer "LEG" (a
// WAV file of what the leg hears, full after kHeardSeconds); the arrivals of what the ears got; and
// the measures of what they heard. One leg per test; everything of the class runs on the switch
// thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/media/MediaTypes.h"
#include "zrlib/media/media/tool/Graph.h"
#include "zrlib/media/media/tool/TestEndpoint.h"
#include "zrlib/switch/sw/SwChannel.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwMixer.h"
#include "zrlib/switch/sw/SwThread.h"

namespace swprogresstest {

constexpr double kHeardSeconds = 2.5;
constexpr uint64_t kHeardBytes = uint64_t(kHeardSeconds * 8000) * 2;  // S16 mono at 8000 Hz
inline mediagraph::Graph g_graph;

// What the ears (the graph's writers, by element name) got: the arrival of each block on the
// monotonic clock and its bytes. Written on the ears' threads, after the writer took the block (an
// ear that has all its bytes has completed its file).
struct Arrival {
  std::chrono::steady_clock::time_point at;
  uint32_t bytes;
};
struct Arrivals {
  std::mutex mu;
  std::map<std::string, std::vector<Arrival>> of;
  // The samples a mixer could not give an ear in its ticks (its congestion reports), by the ear's
  // bytes received before each report.
  std::map<std::string, std::vector<std::pair<uint64_t, int64_t>>> missed;
  void Clear() {
    std::lock_guard<std::mutex> l(mu);
    of.clear();
    missed.clear();
  }
  void Add(const std::string& ear, Arrival a) {
    std::lock_guard<std::mutex> l(mu);
    of[ear].push_back(a);
  }
  void Missed(const std::string& ear, int64_t samples) {
    std::lock_guard<std::mutex> l(mu);
    uint64_t n = 0;
    for (const Arrival& a : of[ear]) n += a.bytes;
    missed[ear].push_back({n, samples});
  }
  // The samples ear missed in the reports before its bytes [from, to).
  int64_t MissedWithin(const std::string& ear, uint64_t from, uint64_t to) {
    std::lock_guard<std::mutex> l(mu);
    int64_t n = 0;
    for (const auto& [at, samples] : missed[ear])
      if (at >= from && at < to) n += samples;
    return n;
  }
  uint64_t Bytes(const std::string& ear) {
    std::lock_guard<std::mutex> l(mu);
    uint64_t n = 0;
    for (const Arrival& a : of[ear]) n += a.bytes;
    return n;
  }
  // Whether the ear has recorded its kHeardSeconds.
  bool Full(const std::string& ear) { return Bytes(ear) >= kHeardBytes; }
  // The longest pause (ms) before a block an ear got while it recorded, from its byte `from` on
  // (only ear's when named), and which ear.
  std::pair<std::string, int64_t> LongestPause(const std::string& only = "", uint64_t from = 0) {
    std::lock_guard<std::mutex> l(mu);
    std::pair<std::string, int64_t> longest{"", 0};
    for (const auto& [ear, blocks] : of) {
      if (!only.empty() && ear != only) continue;
      uint64_t kept = 0;
      for (size_t i = 1; i < blocks.size() && kept < kHeardBytes; ++i) {
        kept += blocks[i - 1].bytes;
        if (kept < from) continue;
        int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(blocks[i].at - blocks[i - 1].at).count();
        if (ms > longest.second) longest = {ear, ms};
      }
    }
    return longest;
  }
};
inline Arrivals g_arrivals;

// A late tick of a mixer, once: the first block with sound (a sample beyond 1000) the ear named
// `ear` gets names the matrix that sent it, and that matrix's next tick is held `ms` before it
// runs. Only the matrix waits: the tone players and the ears run on, and what a player sends
// meanwhile queues behind the tick, as when the mixer's thread comes late on a loaded machine.
struct Hold {
  enum State { kOff, kArmed, kPending, kDone };
  std::mutex mu;
  std::string ear;
  int ms = 0;
  State state = kOff;
  KER_T_HANDLE matrix = 0;
  std::atomic<uint64_t> at{0};  // the ear's bytes up to the end of the block that named the matrix
  void Arm(const std::string& name, int holdMs) {
    std::lock_guard<std::mutex> l(mu);
    ear = name;
    ms = holdMs;
    state = name.empty() ? kOff : kArmed;
    matrix = 0;
    at = 0;
  }
  bool Done() {
    std::lock_guard<std::mutex> l(mu);
    return state == kDone;
  }
  // On the ear's thread: block m, from its matrix; true when it is the block that names it.
  bool Heard(const std::string& name, KerMess* m) {
    std::lock_guard<std::mutex> l(mu);
    if (state != kArmed || name != ear) return false;
    int peak = 0;
    StrmDataForEach(
        m,
        [](void* user, uint8_t* data, uint32_t n) {
          int& p = *static_cast<int*>(user);
          for (uint32_t i = 0; i + 1 < n; i += 2) {
            int16_t v;
            std::memcpy(&v, data + i, 2);
            p = std::max(p, std::abs(int(v)));
          }
        },
        &peak);
    if (peak <= 1000) return false;
    matrix = m->SrcHandle;
    state = kPending;
    return true;
  }
  // On the matrix's thread, before its message m: how long to hold it.
  int Due(KER_T_HANDLE self, const KerMess* m) {
    if (!MediaElementIsTick(m)) return 0;
    std::lock_guard<std::mutex> l(mu);
    if (state != kPending || self != matrix) return 0;
    state = kDone;
    return ms;
  }
};
inline Hold g_hold;

// How long the machine held the test's process back: a thread that asks to wake every 10 ms keeps
// the longest it waited beyond that, from Start to Stop.
struct Watch {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longestMs{0};
  std::thread thread;
  void Start() {
    stop = false;
    longestMs = 0;
    thread = std::thread([this] {
      auto last = std::chrono::steady_clock::now();
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto now = std::chrono::steady_clock::now();
        const int64_t late = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count() - 10;
        if (late > longestMs) longestMs = late;
        last = now;
      }
    });
  }
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  ~Watch() { Stop(); }
};

// The graph's TEST_ENDPOINT with the arrivals of what its writers get.
struct RecordingOps {
  StrmDataPathOps ops;  // first: the path's table
  const StrmDataPathOps* original;
  std::string name;
};
inline int RecordData(StrmDataPath* p, KerMess* m) {
  const auto at = std::chrono::steady_clock::now();
  const uint32_t bytes = StrmDataCount(m);
  auto* r = reinterpret_cast<const RecordingOps*>(p->Ops);
  const bool named = bytes && g_hold.Heard(r->name, m);
  const auto* report = static_cast<const MEDIA_S_STREAM_REPORT*>(KerMessFindIe(m, MEDIA_IE_STREAM_REPORT));
  if (report && report->Event == MEDIA_E_STREAM_REPORT_EVENT_CONGESTION)
    g_arrivals.Missed(r->name, report->Samples);
  int result = r->original->TxData(p, m);
  if (bytes) g_arrivals.Add(r->name, {at, bytes});
  if (named) g_hold.at = g_arrivals.Bytes(r->name);
  return result;
}
inline StrmPvdTrans* RecordingEndpointOpen(StrmResource* resource, KerMess** request, uint32_t* resultId) {
  const char* name = StrmReqName(request);
  StrmPvdTrans* t = mediagraph::TestEndpointOpen(resource, request, resultId);
  if (!t || !name) return t;
  // One table per ear, for the run: the endpoints are gone before the next run's graph.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RecordingOps>> tables;
  StrmDataPath* path = &reinterpret_cast<StrmPvdTransObj*>(t->Object)->Path;
  std::lock_guard<std::mutex> l(mu);
  std::unique_ptr<RecordingOps>& r = tables[name];
  if (!r) r = std::make_unique<RecordingOps>();
  r->ops = *path->Ops;
  r->original = path->Ops;
  r->name = name;
  r->ops.TxData = RecordData;
  path->Ops = &r->ops;
  return t;
}
// The real AV matrix whose messages pass g_hold first.
inline int (*g_matrixMessage)(StrmObj*, KerMess*) = nullptr;
inline int HeldMatrixMessage(StrmObj* o, KerMess* m) {
  if (int ms = g_hold.Due(o->Handle, m)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return g_matrixMessage(o, m);
}
inline StrmPvdTrans* HeldMatrixCreate(StrmResource* resource, KerMess** request, uint32_t* resultId) {
  StrmPvdTrans* t = MediaAvMatrixCreate(resource, request, resultId);
  if (!t || !t->Object) return t;
  g_matrixMessage = t->Object->OnMessage;  // the same for every matrix
  t->Object->OnMessage = HeldMatrixMessage;
  return t;
}
struct Leg {
  SwMixerPort Port{};
  StrmClient Client{};
};
inline Leg* LegOf(SwChannel* ch) {
  return static_cast<Leg*>(ch->ClassData);
}
inline StrmClientOps EarOps() {
  StrmClientOps o;
  StrmClientOpsDefaults(&o);
  o.BuildRequest = [](StrmClient*, KerMess** slot) {
    StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_TEST_ENDPOINT, 256);
    return 0;
  };
  o.Enabled = [](StrmClient* c) {
    auto* l = static_cast<Leg*>(c->Obj.Owner);
    SwMixerPortAttach(&l->Port, CDRI_E_MODE_TX, &l->Client);
    return 0;
  };
  return o;
}
inline const StrmClientOps kEarOps = EarOps();
inline const SwStreamOps kEarStream = {SwStreamConnected,
                                       SwStreamDisconnected,
                                       nullptr,
                                       nullptr,
                                       [](SwChannelStream* s) {
                                         Leg* l = LegOf(s->Channel);
                                         return l && l->Port.Element ? &l->Port : nullptr;
                                       },
                                       nullptr};
inline const SwMediaOps kLegMedium = {nullptr, SwMixerCreate};
inline SwChannelClass LegClass() {
  SwChannelClass c{};
  c.Init = [](SwChannel* ch) {
    ch->Own = {ch->Id, ch->Id};
    SwChannelMedia* m = SwMediumSetupBuiltIn(ch, SW_MEDIA_AUDIO, &kLegMedium);
    if (!m) return;
    auto* l = new Leg{};
    ch->ClassData = l;
    l->Port.Media = m;
    l->Port.Direction = SW_MIXER_PORT_TX;
    m->Dn.Ops = &kEarStream;
    SwMediaActivateStreams(m);
    StrmClientDesc d;
    StrmClientDescInit(&d, l, &kEarOps, ch->Context->PortPeer[SW_PORT_RM]);
    StrmClientDescSetName(&d, "LEG");
    StrmClientInit(&l->Client, &d);
    StrmClientStart(&l->Client);
  };
  c.Destroy = [](SwChannel* ch) {
    Leg* l = LegOf(ch);
    ch->ClassData = nullptr;
    if (!l) return;
    StrmClientReset(&l->Client);
    delete l;
  };
  c.Allocate = [](SwChannel* ch, void*) { SwChannelAllocConf(ch, 0); };
  return c;
}
inline const SwChannelClass kLeg = LegClass();

// [start, end) in ms of the runs of 10 ms blocks with sound.
inline std::vector<std::pair<int, int>> Bursts(const std::vector<int16_t>& s) {
  std::vector<std::pair<int, int>> runs;
  bool on = false;
  for (size_t b = 0; b + 80 <= s.size(); b += 80) {
    int peak = 0;
    for (size_t i = b; i < b + 80; ++i) peak = std::max(peak, std::abs(int(s[i])));
    bool sound = peak > 1000;
    if (sound && !on) runs.push_back({int(b / 8), 0});
    if (!sound && on) runs.back().second = int(b / 8);
    on = sound;
  }
  if (on) runs.back().second = int(s.size() / 8);
  return runs;
}
// The whole bursts of a repeated tone (the last may be cut by the end of the recording) keep its
// cadence: the tone player counts the pattern in the samples the mixer takes from it and keeps the
// mixer's whole window filled, which a late mixer tick on a loaded machine does not read past, so
// no tone or pause is shorter than the pattern says and the shortest of each is what it says (20 ms
// either way).
inline void ExpectCadence(const std::vector<std::pair<int, int>>& b, int toneMs, int pauseMs) {
  int shortestTone = INT32_MAX, shortestPause = INT32_MAX;
  for (size_t i = 0; i + 1 < b.size(); ++i) {
    SCOPED_TRACE(i);
    const int tone = b[i].second - b[i].first, pause = b[i + 1].first - b[i].second;
    EXPECT_GE(tone, toneMs - 20);
    EXPECT_GE(pause, pauseMs - 20);
    shortestTone = std::min(shortestTone, tone);
    shortestPause = std::min(shortestPause, pause);
  }
  EXPECT_LE(shortestTone, toneMs + 20);
  EXPECT_LE(shortestPause, pauseMs + 20);
}
// The power (dB, relative) of hz in samples [from, from + n) at 8000 Hz (Goertzel).
inline double Power(const std::vector<int16_t>& s, size_t from, size_t n, double hz) {
  double k = 2 * std::cos(2 * M_PI * hz / 8000), s1 = 0, s2 = 0;
  for (size_t i = from; i < from + n && i < s.size(); ++i) {
    double s0 = s[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return 10 * std::log10(s1 * s1 + s2 * s2 - k * s1 * s2 + 1e-9);
}

// The ear's graph: its file "heard.wav" in dir; false with a reason when it does not parse.
inline bool EarSetUp(const std::filesystem::path& dir, std::string* error) {
  g_graph = {};
  g_arrivals.Clear();
  g_hold.Arm("", 0);
  // EAR: what a progress player element sends its graph.
  const std::string tail = " rate=8000 seconds=" + std::to_string(kHeardSeconds) + "\n";
  if (!mediagraph::ParseGraph("element LEG TEST_ENDPOINT write=" + (dir / "heard.wav").string() + tail +
                                  "element EAR TEST_ENDPOINT write=" + (dir / "element.wav").string() + tail,
                              &g_graph, error))
    return false;
  mediagraph::TestEndpointSetGraph(&g_graph);
  return true;
}
// The samples of a full ear's file.
inline std::vector<int16_t> EarSamples(const std::filesystem::path& dir, const char* file = "heard.wav") {
  std::ifstream in(dir / file, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> v(b.size() > 44 ? (b.size() - 44) / 2 : 0);
  if (!v.empty()) std::memcpy(v.data(), b.data() + 44, v.size() * 2);
  return v;
}

}  // namespace swprogresstest
