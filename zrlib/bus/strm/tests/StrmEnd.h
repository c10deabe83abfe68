// A data end for stream tests: a stream object with one data path on a kernel thread of its own.
// As a sender it produces a byte pattern as credit allows (all of Total, or Send(n) at a time); as a
// receiver it checks the pattern and acknowledges what it got (or holds it until Release).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"

namespace strmtest {

constexpr uint32_t kChunk = 16384;

inline uint8_t PatternAt(uint64_t i) {
  return uint8_t((i * 7 + (i >> 12)) & 0xFF);
}

// One end: the sender produces a pattern as credit allows; the receiver checks it and acknowledges.
struct End {
  Runner thread;
  StrmObj obj{};
  StrmDataPath path{};
  StrmObjClassOps classOps{};
  StrmDataPathOps ops{};
  EventLog* log = nullptr;
  std::string name;
  uint64_t total = 0;          // sender: bytes to send
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> acked{0};  // receiver: acknowledged so far (counted before the ack leaves)
  std::atomic<bool> autoAck{true};
  std::atomic<bool> corrupt{false};
  uint64_t held = 0;                       // receiver thread only
  const std::atomic<uint64_t>* downstreamAcked = nullptr;  // sender: the receiver's count
  std::atomic<bool> ackedAhead{false};

  static End* Of(StrmDataPath* p) { return static_cast<End*>(p->Owner); }

  // Runs on the object's turn and on the owner thread's (activation): the lock keeps them apart.
  void Produce() {
    StrmLockEnter(&obj.Lock);
    ProduceLocked();
    StrmLockLeave(&obj.Lock);
  }
  void ProduceLocked() {
    for (;;) {
      uint32_t room = StrmDataPathRxSendable(&path);
      uint64_t left = total - sent.load();
      if (!room || !left) return;
      uint32_t n = uint32_t(std::min<uint64_t>({room, left, kChunk}));
      uint8_t* data;
      KerMess* m = StrmDataPathNewData(&path, &data, n, 0);
      uint64_t at = sent.load();
      for (uint32_t i = 0; i < n; ++i) data[i] = PatternAt(at + i);
      sent += n;
      StrmDataPathRxSend(&path, m, STRM_TRACE_NONE);
    }
  }
  // Receiver: the window it announces (0: the default).
  uint32_t window = 0;
  std::atomic<int> emptyRequests{0};
  std::atomic<int> emptyConfirmed{0};

  // Sends n more bytes of the pattern (as room allows now and later).
  void Send(uint64_t n) {
    thread.Run([this, n] {
      StrmLockEnter(&obj.Lock);
      total += n;
      ProduceLocked();
      StrmLockLeave(&obj.Lock);
    });
  }
  uint32_t RxAcked() {
    uint32_t v = 0;
    thread.Run([&] {
      StrmLockEnter(&obj.Lock);  // the object's turns write it on another thread
      v = path.RxAck;
      StrmLockLeave(&obj.Lock);
    });
    return v;
  }
  void Start(const char* n, EventLog* events) {
    name = n;
    log = events;
    ASSERT_GT(thread.Start(n), 0);
    classOps = *StrmObjBaseOpsDefaults();
    classOps.Message = ObjectMessage;
    classOps.PathForLink = [](StrmObj* o, const KerLinkInfo*) { return &static_cast<End*>(o->Owner)->path; };
    StrmDataPathOpsDefaults(&ops);
    ops.RxActive = [](StrmDataPath* p) {
      Of(p)->log->Add(Of(p)->name + ":rx-active");
      Of(p)->Produce();
      return 0;
    };
    ops.TxActive = [](StrmDataPath* p) {
      Of(p)->log->Add(Of(p)->name + ":tx-active");
      return 0;
    };
    ops.RxReady = [](StrmDataPath* p, uint32_t) {
      End* e = Of(p);
      if (e->downstreamAcked && p->RxAck > e->downstreamAcked->load()) e->ackedAhead = true;
      e->Produce();
      return 0;
    };
    ops.TxData = [](StrmDataPath* p, KerMess* m) {
      End* e = Of(p);
      uint32_t n = StrmDataCount(m);
      std::string bytes(n, '\0');
      StrmDataPeek(m, bytes.data(), n);
      uint64_t at = e->received.load();
      for (uint32_t i = 0; i < n; ++i)
        if (uint8_t(bytes[i]) != PatternAt(at + i) && !e->corrupt.exchange(true))
          fprintf(stderr, "first bad byte at %llu (message of %u at %llu)\n", (unsigned long long)(at + i), n,
                  (unsigned long long)at);
      e->received += n;
      if (e->autoAck) {
        e->acked += n;
        StrmDataPathTxAckSend(p, int32_t(n));
      } else {
        e->held += n;
      }
      return 0;
    };
    ops.TxEmptyRequest = [](StrmDataPath* p, int) {
      ++Of(p)->emptyRequests;
      return 1;
    };
    ops.RxEmptyConfirmed = [](StrmDataPath* p) {
      ++Of(p)->emptyConfirmed;
      return 0;
    };
    thread.Run([this] {
      CreatePathObj(&obj, &path, this, &classOps, &ops, name, STRM_OBJ_F_LOCKED);
      if (::testing::Test::HasFatalFailure()) return;
      if (window) StrmDataPathTxWindowSet(&path, std::min(window, STRM_DEFAULT_PACKET_SIZE), window);
    });
  }
  // Runs fn on the object's own turn and waits for it: what an object's owner does there cannot
  // interleave with the messages the object is handling.
  void RunOnObject(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<int>>(0);
    auto* job = new std::function<void()>([fn, done] {
      fn();
      done->store(1);
    });
    KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, 1, sizeof job);
    memcpy(KerMessPayload(m), &job, sizeof job);
    m->Len = sizeof job;
    KerMessSend(m, obj.Handle);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!done->load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_TRUE(done->load()) << "object closure did not run";
  }
  static int ObjectMessage(StrmObj*, KerMess* m) {
    if (m->Group != KER_MESS_GROUP_PRIVATE || m->Id != 1 || m->Len != sizeof(void*)) return 0;
    std::function<void()>* job;
    memcpy(&job, KerMessPayload(m), sizeof job);
    (*job)();
    delete job;
    return 0;
  }
  void EnableAndActivate() {
    RunOnObject([this] {
      StrmDataPathRxEnable(&path);
      StrmDataPathTxEnable(&path);
      StrmDataPathRxPendingActivate(&path);
      StrmDataPathTxPendingActivate(&path);
      StrmDataPathActivate(&path);
    });
  }
  // Acknowledges what was held and acknowledges from now on.
  void Release() {
    thread.Run([this] {
      autoAck = true;
      acked += held;
      StrmDataPathTxAckSend(&path, int32_t(held));
      held = 0;
    });
  }
};


// Links an end to a stream object: the object sees `modeAtObj` (CDRI_E_MODE_RX: it sends to the end)
// on link slot `slot`, the end the mirrored mode. 1 when linked. The end's link-up is queued first,
// so that whatever the object sends when its own link-up runs reaches the end after it; activate
// the end only after this returns.
inline int LinkEnd(End& e, KER_T_HANDLE object, uint32_t slot, uint32_t modeAtObj = CDRI_E_MODE_RXTX) {
  uint32_t modeAtEnd = modeAtObj;
  if (modeAtObj == CDRI_E_MODE_RX) modeAtEnd = CDRI_E_MODE_TX;
  if (modeAtObj == CDRI_E_MODE_TX) modeAtEnd = CDRI_E_MODE_RX;
  StrmLinkInfo forObj{24, modeAtObj, slot, 0, STRM_TRACE_NONE, STRM_TRACE_NONE, STRM_TRACE_NONE, STRM_TRACE_NONE};
  StrmLinkInfo forEnd = forObj;
  forEnd.Mode = modeAtEnd;
  KerLinkEnd toObj{e.obj.Handle, 1, sizeof forObj, &forObj};
  KerLinkEnd toEnd{object, 2, sizeof forEnd, &forEnd};
  int linked = 0;
  e.thread.Run([&] { linked = KerLinkCreate(&toEnd, &toObj, nullptr); });
  return linked;
}

inline bool WaitUntil(std::function<bool()> fn, int ms = 60000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace strmtest
