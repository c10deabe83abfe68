// One end of the message bus between two test processes: the resource manager with the ZR_MSGB
// provider, a DNS stand-in, the socket provider and a bridge thread that links a TCP connection on
// loopback to a ZR_MSGB transport, as the bus control would. The test's kernel listens; the
// connector client program connects. Used by both, so the two ends are set up alike.
//
//   BusNode::NetStateRegister        InitHook of the kernel (the socket provider's state module)
//   BusNode::FillServices(&s)        the bus's kernel services
//   node.Start(listen, port, name)   once the kernel runs
//
// The node keeps every client and link it made, stopped ones too (the kernel may still close them),
// and frees them when it is destroyed: after its kernel has stopped.
//
// The channel is not timed on either end: the test's kernel runs its timers on a virtual clock, so
// neither end may take the other's silence for a lost peer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/bus/msgb/MsgbCdri3Pvd.h"
#include "zrlib/bus/msgb/MsgbRemote.h"
#include "zrlib/bus/msgb/MsgbTypes.h"
#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/tests/FakeNet.h"

namespace ccbus {

// A kernel thread whose messages go to a closure.
struct Thread {
  std::function<int(KerMess*)> handler;
  KER_T_HANDLE handle = 0;
  KER_T_HANDLE Start(const char* name) {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.ContextSize = [] { return uint32_t(sizeof(Thread*)); };
    d.Create = [](void* ctx, void* init) { *static_cast<Thread**>(ctx) = *static_cast<Thread**>(init); };
    d.Handler = [](void* ctx, KerMess* m) { return (*static_cast<Thread**>(ctx))->handler(m); };
    Thread* self = this;
    d.InitBlock = &self;
    d.InitLen = sizeof self;
    d.Name = name;
    handle = KerThreadCreate(&d);
    return handle;
  }
};

class BusNode {
 public:
  std::atomic<bool> listening{false};
  std::atomic<bool> connected{false};
  std::atomic<int> errors{0};
  std::atomic<int> listenErrors{0};
  // Called on the bridge thread for each event ("listening", "connected", "msgb-error <code>").
  std::function<void(const std::string&)> onEvent;
  // The port a listening end tries next when its server could not be opened (the same one unless
  // set); the server is opened again 300 ms of kernel time later.
  std::function<uint32_t()> portAgain;
  uint32_t Port() const { return port_.load(); }

  static void NetStateRegister() {
    KerModuleDesc desc;
    NetPvdStateModuleDesc(&desc);
    int32_t index = -1;
    KerModuleRegister(&desc, &index);
  }
  static void FillServices(KerServices* services) { MsgbFillServices(services); }

  // Before the kernel starts: the socket provider reads loopback as the host's one interface.
  void SetCollectors() {
    net_.itfs = {{1, "lo", {{"127.0.0.1", 8}}}};
    collectors_ = net_.Collectors();
    NetPvdSetCollectors(&collectors_);
  }

  // With the kernel running: the threads, then the bridge listening on or connecting to port.
  bool Start(bool listen, uint32_t port, const char* name) {
    current_ = this;
    listen_ = listen;
    port_ = port;
    identity_ = name;
    rmInit_.Init = [](StrmRegistry* registry) {
      MsgbPvdRegister(registry);
      return 0;
    };
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit_, rmName_, name);
    rm_ = KerThreadCreate(&d);
    dns_.handler = [](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_PRIVATE) {
        KerServeTypeId(KER_THREAD_TYPE_DNS, 1);
        KerSetReady(1);
      }
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    dns_.Start("Dns");
    KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, 1, 0), dns_.handle);
    NetPvdSockThreadDesc(&d);
    KER_T_HANDLE sock = KerThreadCreate(&d);
    for (int i = 0; i < 2000 && !KerThreadIsReady(sock); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!rm_ || !KerThreadIsReady(sock)) return false;
    bridge_.handler = [this](KerMess* m) { return BridgeMessage(m); };
    bridge_.Start("Bridge");
    KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, kStart, 0), bridge_.handle);
    return true;
  }

 private:
  struct Client {
    StrmClient client{};
    StrmClientOps ops{};
    std::string name;
    std::function<void(KerMess**)> build;
    std::function<StrmClient*(KerMess*)> acceptChild;
  };
  static constexpr uint16_t kStart = 1, kWatch = 3, kListenAgain = 4;

  void Event(const std::string& e) {
    if (onEvent) onEvent(e);
  }

  Client* NewClient(const std::string& name, std::function<void(KerMess**)> build) {
    auto* c = clients_.emplace_back(std::make_unique<Client>()).get();
    c->name = name;
    c->build = std::move(build);
    StrmClientOpsDefaults(&c->ops);
    c->ops.BuildRequest = [](StrmClient* sc, KerMess** slot) {
      static_cast<Client*>(sc->Obj.Owner)->build(slot);
      return 0;
    };
    c->ops.Error = [](StrmClient* sc) {
      auto* self = static_cast<Client*>(sc->Obj.Owner);
      BusNode* node = current_;
      node->errors++;
      CDRI3_S_TRACE_RESULT* r = nullptr;
      StrmClientGetResult(sc, &r);
      if (self->name == "msgb") node->Event("msgb-error " + std::to_string(r ? r->TypeSpecificId : 0));
      if (self->name == "listener") {
        node->listenErrors++;
        node->Event("listen-error");
        // Only a server that never opened is opened again: one that listened ends with its kernel.
        if (!node->listening) {
          KerMessTimerDestroy(node->listenAgain_);
          node->listenAgain_ = node->Later(kListenAgain);
        }
        return 0;
      }
      node->connected = false;
      node->ticksDown_ = 3;
      return 0;
    };
    c->ops.MayRetry = [](StrmClient*) { return 0; };
    c->ops.Enabled = [](StrmClient* sc) {
      if (static_cast<Client*>(sc->Obj.Owner)->name == "listener") {
        current_->listening = true;
        current_->Event("listening");
      }
      return 0;
    };
    c->ops.AcceptChild = [](StrmClient* sc, KerMess* m) -> StrmClient* {
      auto* self = static_cast<Client*>(sc->Obj.Owner);
      return self->acceptChild ? self->acceptChild(m) : nullptr;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, c, &c->ops, rm_);
    StrmClientDescSetName(&d, name.c_str());
    StrmClientInit(&c->client, &d);
    return c;
  }

  // A timer 300 ms on for the bridge thread; the one for a server opened again is destroyed when it
  // has fired, the periodic watch lives as long as the kernel.
  KerMessTimer* Later(uint16_t id, bool periodic = false) {
    KerMessTimerSpec spec{};
    spec.PeriodMs = 300;
    spec.Flags = uint8_t(KER_MESS_TIMER_POST | (periodic ? KER_MESS_TIMER_PERIODIC : 0));
    spec.Owner = bridge_.handle;
    spec.Message = KerMessNew(KER_MESS_GROUP_PRIVATE, id, 0);
    KerMessTimer* timer = KerMessTimerCreate(&spec);
    KerMessTimerStart(timer);
    return timer;
  }

  // A ZR_MSGB client whose transport is linked to the TCP client's transport once both are open.
  void Bridge(Client* tcp) {
    Client* msgb = NewClient("msgb", [this](KerMess** slot) {
      KER_MSGB_CORE_S_CHAN_CONFIG_XML* cfg = StrmReqBuildMsgbChannel(slot);
      cfg->CodeCfgFlags |= KER_MSGB_CHAN_CODE_CFG_FLAGS_THREAD_TYPE_ENABLE;
      cfg->DbCfgFlags |= KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED;
      void* env = StrmReqFindConfigEnv(slot);
      auto* owner = static_cast<KER_T_HANDLE*>(KerIeFindChild(env, CDRI3_IE_MSGB_CONFIG_OWNER));
      *owner = bridge_.handle;
      MsgbPvdReqAddIdentity(slot, identity_.c_str());
    });
    tcp_ = tcp;
    msgb_ = msgb;
    auto* entry = links_.emplace_back(std::make_unique<StrmClientLinkEntry>()).get();
    StrmClientLinkEntryInit(entry, CDRI_E_MODE_RXTX, &tcp->client.Obj, 1, &msgb->client.Obj, 2);
    StrmClientLinkAttach(entry);
    StrmClientStart(&msgb->client);
  }

  void BridgeStart() {
    Client* tcp;
    if (listen_) {
      tcp = listener_ = NewClient("listener", [this](KerMess** slot) {
        void* env;
        CDRI3_S_NET_TCP_CONFIG* c = StrmReqBuildTcp(slot, &env);
        StrmTcpConfigSetServer(c, int32_t(port_.load()), -1);
        c->BindAddr.Ip = FakeNet::Ip("127.0.0.1");
      });
      tcp->acceptChild = [this](KerMess*) {
        Client* child = NewClient("accepted", [](KerMess** slot) {
          void* env;
          StrmReqBuildTcp(slot, &env);
        });
        Bridge(child);
        return &child->client;
      };
    } else {
      tcp = NewClient("connector", [this](KerMess** slot) {
        void* env;
        CDRI3_S_NET_TCP_CONFIG* c = StrmReqBuildTcp(slot, &env);
        NET_S_TCPUDP_ADDR peer{};
        peer.Ip = FakeNet::Ip("127.0.0.1");
        peer.Port = port_.load();
        StrmTcpConfigSetConnect(c, &peer);
      });
      Bridge(tcp);
    }
    StrmClientStart(&tcp->client);
  }

  // The connecting end replaces its pair when the channel has been down for four ticks in a row
  // (a failed connect, a lost peer); a server that could not be opened is opened again.
  int BridgeMessage(KerMess* m) {
    if (m->Group == KER_MESS_GROUP_MSGB_MNG && m->Id == KER_MESS_ENUM_MSGB_MNG_CONNECT_IND) {
      connected = true;
      Event("connected");
    }
    if (m->Group == KER_MESS_GROUP_MSGB_MNG && m->Id == KER_MESS_ENUM_MSGB_MNG_DISCONNECT_IND) {
      connected = false;
      ticksDown_ = 3;
      Event("disconnected");
    }
    if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kListenAgain) {
      KerMessTimerDestroy(listenAgain_);
      listenAgain_ = nullptr;
      StrmClientStop(&listener_->client);
      if (portAgain) port_ = portAgain();
      BridgeStart();
    } else if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kWatch) {
      if (connected) {
        ticksDown_ = 0;
      } else if (++ticksDown_ >= 4) {
        ticksDown_ = 0;
        StrmClientStop(&msgb_->client);
        StrmClientStop(&tcp_->client);
        BridgeStart();
      }
    } else if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kStart) {
      BridgeStart();
      if (!listen_) Later(kWatch, true);
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  }

  static inline BusNode* current_ = nullptr;
  FakeNet net_;
  NetPvdCollectors collectors_{};
  RmInitBlock rmInit_{};
  char rmName_[64] = {};
  KER_T_HANDLE rm_ = 0;
  Thread dns_, bridge_;
  Client* tcp_ = nullptr;
  Client* msgb_ = nullptr;
  Client* listener_ = nullptr;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::unique_ptr<StrmClientLinkEntry>> links_;
  KerMessTimer* listenAgain_ = nullptr;  // bridge thread only
  bool listen_ = false;
  std::atomic<uint32_t> port_{0};
  std::string identity_;
  int ticksDown_ = 0;
};

}  // namespace ccbus
