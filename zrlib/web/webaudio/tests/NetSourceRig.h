// The user side of the net source tests: the threads a net source needs beside the kernel and the
// resource manager (a NET stand-in, the media manager with the network decoder sources, the
// "MediaAudioNetSource" thread), a user client that logs what its transport reports, and a sink
// that keeps the audio.
#pragma once

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zrlib/bus/strm/tests/StrmEnd.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/ffmpeg/MediaFfmpeg.h"
#include "zrlib/media/mng/MediaMng.h"
#include "zrlib/net/net/NetMess.h"
#include "zrlib/web/webaudio/NetSourceThread.h"
#include "zrlib/web/webaudio/NetSourceTrans.h"

namespace radiotest {

using strmtest::End;
using strmtest::EventLog;
using strmtest::kWaitMs;
using strmtest::Runner;

// What the user's sink received: the bytes, and the stream format the open confirmed.
struct Received {
  std::mutex Mu;
  std::string Bytes;
  MEDIA_S_AUDIO_CODEC_FORMAT Format{{-1, -1, -1}, -1, -1, -1};
};
inline Received* g_received = nullptr;

inline int KeepData(StrmDataPath* p, KerMess* m) {
  uint32_t n = StrmDataCount(m);
  std::string got(n, '\0');
  StrmDataPeek(m, got.data(), n);
  {
    std::lock_guard<std::mutex> l(g_received->Mu);
    g_received->Bytes += got;
  }
  StrmDataPathTxAckSend(p, int32_t(n));
  return 0;
}

// The user of one net source: builds its request and logs what its transport reports.
struct User {
  StrmClient c{};
  StrmClientOps ops{};
  std::function<void(KerMess**)> build;
  EventLog* log = nullptr;
  static User* Of(StrmClient* c) { return static_cast<User*>(c->Obj.Owner); }
  void Init(KER_T_HANDLE rm) {
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient* c, KerMess** slot) {
      Of(c)->build(slot);
      return 0;
    };
    // Only while the providers are still being registered at the resource manager.
    ops.MayRetry = [](StrmClient* c) { return int(c->Result.Id == CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND); };
    ops.Opened = [](StrmClient* c) {
      if (auto* f = static_cast<MEDIA_S_AUDIO_CODEC_FORMAT*>(StrmIeFindChildSized(
              StrmClientFindPropsEnv(c), MEDIA_IE_AUDIO_CODEC_FORMAT, sizeof(MEDIA_S_AUDIO_CODEC_FORMAT)))) {
        std::lock_guard<std::mutex> l(g_received->Mu);
        g_received->Format = *f;
      }
      return 0;
    };
    ops.Enabled = [](StrmClient* c) {
      Of(c)->log->Add("enabled");
      return 0;
    };
    ops.Error = [](StrmClient* c) {
      // Retried (MayRetry): the thread's resource is not registered yet.
      if (c->Result.Id == CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND) return 0;
      Of(c)->log->Add("error " + std::to_string(c->Result.Id) + " " + std::to_string(c->Result.Type) + " " +
                      std::to_string(c->Result.TypeSpecificId));
      return 0;
    };
    ops.Control = [](StrmClient* c, KerMess* m) {
      CDRI3_S_TRACE_RESULT* r = nullptr;
      if (KerMessFindIe(m, CDRI3_IE_MEDIA_AUDIO_NET_SOURCE_STATS))
        Of(c)->log->Add("stats");
      else if (Cdri3MessResultGet(m, &r) && r && r->Type == CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE)
        Of(c)->log->Add(r->TypeSpecificId == 1 ? "playing" : "buffering");
      return 0;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    ASSERT_GT(StrmClientInit(&c, &d), 0);
  }
};

inline void NetSourceRequest(KerMess** slot, const std::string& url, int32_t clockMode, uint32_t holdUpPlay,
                      int32_t dbId = -1) {
  StrmReqInit(slot, CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE, 1024);
  void* env = nullptr;
  StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RX;
  auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_NET_SOURCE_CONFIG*>(StrmReqAddConfigItem(
      slot, &env, CDRI3_IE_MEDIA_AUDIO_NET_SOURCE_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_NET_SOURCE_CONFIG)));
  *c = {0, clockMode, 20, -1, holdUpPlay, dbId};
  if (!url.empty()) StrmReqAddConfigStr(slot, &env, 107, KerStrSliceOf(url.c_str(), uint32_t(url.size())));
}

// How long an open of a net source may take before it has an outcome, from the transport's own
// watchdogs: the resolution ends within 3 x HoldUpPlay, and every entry's child opens or is given
// up within 3 x HoldUpPlay of its start; the confirmation and the user's enable are a step of
// messages on top (kWaitMs, as for any other step).
inline int OpenLimitMs(uint32_t holdUpPlayMs, int entries) {
  return int(3 * holdUpPlayMs * uint32_t(1 + entries)) + kWaitMs;
}

// The frequency of the left channel of interleaved stereo audio, from its upward zero crossings
// (interpolated between samples), skipping the first second.
inline double ToneFrequency(const std::string& bytes, const MEDIA_S_AUDIO_FORMAT& f) {
  std::vector<double> left;
  if (f.SampleFormat == MEDIA_E_SAMPLE_FORMAT_FLOAT) {
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      float v;
      memcpy(&v, bytes.data() + i, 4);
      left.push_back(v);
    }
  } else if (f.SampleFormat == MEDIA_E_SAMPLE_FORMAT_S16) {
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      int16_t v;
      memcpy(&v, bytes.data() + i, 2);
      left.push_back(v);
    }
  }
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = size_t(f.SampleRate) + 1; i < left.size(); ++i)
    if (left[i - 1] < 0 && left[i] >= 0) {
      double at = double(i - 1) + left[i - 1] / (left[i - 1] - left[i]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  if (crossings < 2) return 0;
  return (crossings - 1) * double(f.SampleRate) / (last - first);
}

// The threads and the user of net sources, for a fixture that runs the kernel and the resource
// manager. Start on set-up; the objects live until after the kernel stopped.
struct SourceRig {
  Runner Net, UserThread;
  End Sink;
  EventLog* Log = nullptr;
  EventLog Probe;
  KER_T_HANDLE Rm = 0;
  KER_T_HANDLE SourceThread = 0;  // the "MediaAudioNetSource" thread
  Received Got;
  std::vector<std::unique_ptr<User>> Users;
  // The proxy the NET service names for every look-up: Id 0 is none; a Type above HTTPS is SOCKS.
  std::atomic<int32_t> ProxyId{0}, ProxyType{0};

  // netStandIn: serve the NET type here (leave it out when a socket provider, which serves it, runs).
  void Start(KER_T_HANDLE rm, EventLog* log, bool netStandIn) {
    Rm = rm;
    Log = log;
    g_received = &Got;
    if (netStandIn) StartNet();
    MediaMngInit init{};
    init.One = 1;
    init.Blocks[init.BlockCount++] = MediaFfmpegMngBlock();
    KerThreadDesc d;
    MediaMngThreadDesc(&d);
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    ASSERT_GT(KerThreadCreate(&d), 0);
    KerThreadDesc n;
    NetSourceThreadDesc(&n);
    SourceThread = KerThreadCreate(&n);
    ASSERT_GT(SourceThread, 0);
    ASSERT_GT(UserThread.Start("User"), 0);
    AwaitNetworkSources();
  }
  // Until the media manager's network sources are registered at the resource manager, a net
  // source's child would fail to be placed: a probe without URL is opened (and refused) first.
  void AwaitNetworkSources() {
    Users.push_back(std::make_unique<User>());
    User* u = Users.back().get();
    u->build = [](KerMess** slot) {
      StrmReqInit(slot, CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE_PT, 256);
      void* env = nullptr;
      StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RX;
    };
    u->log = &Probe;
    UserThread.Run([this, u] {
      u->Init(Rm);
      StrmClientStart(&u->c);
    });
    ASSERT_TRUE(Probe.WaitFor("error 29 42 30", 1, 2 * kWaitMs)) << Probe.Joined();
    UserThread.Run([u] { StrmClientStopHard(&u->c); });
  }
  void StartNet() {
    Net.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_PROXY_GET_OUTBOUND_URL_REQ) {
        KerMess* a = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PROXY_GET_OUTBOUND_URL_CONF, 256);
        NET_S_PROXY_INFO* info = NetMessAddProxyInfo(&a, ProxyId.load(), "127.0.0.1", -1);
        info->Type = ProxyType.load();
        info->Port = 9;
        KerMessSendFrom(a, m->SrcHandle, Net.handle);
        return 0;
      }
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    ASSERT_GT(Net.Start("Net"), 0);
    Net.Run([] {
      KerServeTypeId(NET_SOURCE_NET_TYPE, 1);
      KerSetReady(1);
    });
  }
  ~SourceRig() { g_received = nullptr; }

  // Opens a net source. With linkWithinMs (OpenLimitMs of the request), waits until the open has an
  // outcome: it must be enabled, and then the sink is linked to it; an open that fails instead
  // fails the test at once.
  void Open(std::function<void(KerMess**)> build, int linkWithinMs = 0) {
    Users.push_back(std::make_unique<User>());
    User* u = Users.back().get();
    u->build = std::move(build);
    u->log = Log;
    UserThread.Run([this, u] {
      u->Init(Rm);
      StrmClientStart(&u->c);
    });
    if (!linkWithinMs) return;
    ASSERT_EQ("enabled", OpenOutcome(linkWithinMs)) << Log->Joined();
    Sink.Start("Sink", Log);
    Sink.thread.Run([this] { Sink.ops.TxData = KeepData; });
    ASSERT_EQ(1, strmtest::LinkEnd(Sink, Users.back()->c.Obj.Identity.Handle, STRM_LINK_SLOT_PRIMARY,
                                   CDRI_E_MODE_RX));
    Sink.EnableAndActivate();
  }
  void StopLast() {
    UserThread.Run([this] { StrmClientStopHard(&Users.back()->c); });
  }
  void ClearLog() {
    std::lock_guard<std::mutex> l(Log->mu);
    Log->events.clear();
  }
  // "enabled", the first error, or "" when neither came within ms.
  std::string OpenOutcome(int ms) {
    std::string outcome;
    std::unique_lock<std::mutex> l(Log->mu);
    Log->cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (const std::string& e : Log->events)
        if (e == "enabled" || e.rfind("error", 0) == 0) {
          outcome = e;
          return true;
        }
      return false;
    });
    return outcome;
  }
  std::string FirstError(int ms = kWaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (const std::string& e : Log->Snapshot())
        if (e.rfind("error", 0) == 0) return e;
      if (std::chrono::steady_clock::now() > end) return "";
      std::unique_lock<std::mutex> l(Log->mu);
      Log->cv.wait_for(l, std::chrono::milliseconds(50));
    }
  }
  size_t BytesReceived() {
    std::lock_guard<std::mutex> l(Got.Mu);
    return Got.Bytes.size();
  }
  bool WaitForAudio(size_t bytes) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (BytesReceived() < bytes) {
      if (std::chrono::steady_clock::now() > end) return false;
      usleep(20000);
    }
    return true;
  }
  // The audio received so far, judged as a tone: its frequency (0 when none can be told).
  double Frequency() {
    std::lock_guard<std::mutex> l(Got.Mu);
    return ToneFrequency(Got.Bytes, Got.Format.Base);
  }
  MEDIA_S_AUDIO_FORMAT Format() {
    std::lock_guard<std::mutex> l(Got.Mu);
    return Got.Format.Base;
  }
};

}  // namespace radiotest
