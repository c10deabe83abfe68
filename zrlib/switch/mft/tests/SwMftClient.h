// The test's client of a DTMF, FSK or MFT element of the switch: a stream endpoint that opens the
// element by channel address through the resource manager, keeps what it receives and what was
// acknowledged, and sends the data it is given at its next produce. Its hooks run on the thread
// that owns it; the test reads it under its lock.
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/switch/mft/SwMftTrans.h"

namespace swmfttest {

struct Client {
  StrmEndpoint ep{};
  StrmEndpointOps ops{};
  bool detector = true;
  int32_t channel = -1;
  int32_t type = CDRI_E_TYPE_MEDIA_DTMF;
  std::mutex mu;
  std::string received;
  std::vector<std::string> events;
  uint32_t acked = 0;
  std::vector<std::string> toSend;  // each a data message of its own, sent at the next produce

  static Client* Of(StrmClient* c) { return static_cast<Client*>(c->Obj.Owner); }
  static Client* Of(StrmEndpoint* e) { return static_cast<Client*>(e->Client.Obj.Owner); }
  void Log(const std::string& e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(e);
  }
  bool Saw(const std::string& e) {
    std::lock_guard<std::mutex> l(mu);
    for (auto& x : events)
      if (x == e) return true;
    return false;
  }
  std::string Events() {
    std::lock_guard<std::mutex> l(mu);
    std::string out;
    for (auto& x : events) out += x + " ";
    return out;
  }
  std::string Received() {
    std::lock_guard<std::mutex> l(mu);
    return received;
  }
  uint32_t Acked() {
    std::lock_guard<std::mutex> l(mu);
    return acked;
  }

  void Init(KER_T_HANDLE rm) {
    StrmEndpointOpsDefaults(&ops);
    ops.Client.BuildRequest = [](StrmClient* c, KerMess** slot) {
      Client* self = Of(c);
      void* env;
      if (self->type == CDRI_E_TYPE_MEDIA_DTMF) {
        StrmReqBuildDtmfDetector(slot);
        static_cast<CDRI3_S_MEDIA_DTMF_CONFIG*>(StrmReqFindConfig(slot, CDRI3_IE_MEDIA_DTMF_CONFIG))
            ->Detector = self->detector;
        env = StrmReqFindConfigEnv(slot);
      } else {
        env = StrmReqInitWithTransConfig(slot, self->type, 256);
        const int32_t fsk = self->detector;
        if (self->type == CDRI_E_TYPE_MEDIA_FSK)
          std::memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_FSK_CONFIG, 4), &fsk, 4);
      }
      auto* t = static_cast<CDRI3_S_TRANS_CONFIG*>(
          StrmIeFindChildSized(env, CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)));
      t->Mode = self->detector ? CDRI_E_MODE_RX : CDRI_E_MODE_TX;
      uint8_t addr[8] = {4, 0, CDRI_E_ADDR_TYPE_SW_CHANNEL, 0};
      std::memcpy(addr + 4, &self->channel, 4);
      env = StrmReqFindConfigEnv(slot);
      std::memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_ADDR, sizeof addr), addr, sizeof addr);
      return 0;
    };
    // The switch registers its elements at the resource manager once it has found its peers, which
    // may be after the test's first open: until then the open is retried.
    ops.Client.MayRetry = [](StrmClient* c) {
      return int(c->Result.Id == CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND);
    };
    ops.Client.Error = [](StrmClient* c) {
      CDRI3_S_TRACE_RESULT* r = nullptr;
      StrmClientGetResult(c, &r);
      Of(c)->Log("error:" + std::to_string(r ? r->Id : 0));
      return 0;
    };
    ops.Client.Enabled = [](StrmClient* c) {
      Of(c)->Log("enabled");
      return 0;
    };
    ops.Client.Closed = [](StrmClient* c) {
      Of(c)->Log("closed");
      return 0;
    };
    ops.Ready = [](StrmEndpoint* e) {
      Of(e)->Log("ready");
      return 0;
    };
    ops.MayProduce = [](StrmEndpoint* e, uint32_t credited) {
      Client* self = Of(e);
      std::lock_guard<std::mutex> l(self->mu);
      self->acked += credited;
      return 1;
    };
    ops.Produce = [](StrmEndpoint* e, uint32_t) {
      Client* self = Of(e);
      std::vector<std::string> out;
      {
        std::lock_guard<std::mutex> l(self->mu);
        out.swap(self->toSend);
      }
      for (const std::string& s : out) {
        uint8_t* data;
        KerMess* m = StrmDataPathNewData(&e->Path, &data, uint32_t(s.size()), 0);
        std::memcpy(data, s.data(), s.size());
        StrmDataPathRxSend(&e->Path, m, STRM_TRACE_NONE);
      }
      return 0;
    };
    ops.Segment = [](StrmEndpoint* e, uint8_t* data, uint32_t n) {
      Client* self = Of(e);
      std::lock_guard<std::mutex> l(self->mu);
      self->received.append(reinterpret_cast<char*>(data), n);
      return n;
    };
    StrmEndpointDesc d;
    StrmEndpointDescInit(&d, this, &ops, rm);
    StrmClientDescSetName(&d.Client, "DTMF client");
    ASSERT_GT(StrmEndpointInit(&ep, &d), 0);
  }
};

}  // namespace swmfttest
