// A channel under test without a running kernel: the holder's hooks record what the channel posts
// to its owner and to itself, which timers run, what it delivers and every byte it sends. Pump moves
// bytes and self-posted wake-ups between two channels until nothing moves.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "zrlib/bus/msgb/MsgbCoreChan.h"
#include "zrlib/bus/msgb/MsgbPath.h"

namespace msgbtest {

constexpr KER_T_HANDLE kOwner = 0x100;

struct Node;
// Channel threads of the channels under test, so that channels of one node reach each other.
inline std::map<KER_T_HANDLE, Node*>& Threads() {
  static std::map<KER_T_HANDLE, Node*> threads;
  return threads;
}

inline std::string Line(const std::string& text) { return text + std::string(1, '\0'); }

struct Node {
  MsgbNode ownNode;  // each channel plays its own node unless given one
  MsgbCoreChan chan;
  std::deque<KerMess*> self;
  std::vector<KerMess*> owner;
  std::vector<KerMess*> delivered;
  std::vector<std::pair<KER_T_HANDLE, KerMess*>> others;  // posted to other handles
  std::vector<KER_T_HANDLE> exitRequests;
  std::map<uint16_t, std::pair<uint32_t, int>> timers;  // id -> (ms, periodic)
  std::string sent;
  std::string unread;  // sent bytes not yet taken by the test
  int closeRequests = 0;

  explicit Node(KER_MSGB_CORE_S_CHAN_CONFIG_XML cfg = {}, KER_T_HANDLE ownerHandle = kOwner,
                bool deliver = true, const MsgbAuthServerOps* server = nullptr,
                const MsgbAuthClientOps* client = nullptr, KER_T_HANDLE thread = 0, MsgbNode* node = nullptr) {
    MsgbCoreChanInit init{};
    init.Provider = this;
    init.Owner = ownerHandle;
    init.Config = cfg;
    init.AuthServer = server;
    init.AuthClient = client;
    if (!node) {
      KerUuidCreate(&ownNode.CoreUuid);
      node = &ownNode;
    }
    init.Node = node;
    init.Post = [](MsgbCoreChan* c, KerMess* m, KER_T_HANDLE dest) {
      Node* n = static_cast<Node*>(c->Init.Provider);
      if (dest == c->ChanThread)
        n->self.push_back(m);
      else if (dest == c->Init.Owner)
        n->owner.push_back(m);
      else if (Threads().count(dest))
        Threads()[dest]->self.push_back(m);
      else
        n->others.push_back({dest, m});
    };
    init.TimerStart = [](MsgbCoreChan* c, uint16_t id, uint32_t ms, int periodic) {
      static_cast<Node*>(c->Init.Provider)->timers[id] = {ms, periodic};
    };
    init.TimerStop = [](MsgbCoreChan* c, uint16_t id) { static_cast<Node*>(c->Init.Provider)->timers.erase(id); };
    init.RequestExit = [](MsgbCoreChan* c, KER_T_HANDLE h) {
      static_cast<Node*>(c->Init.Provider)->exitRequests.push_back(h);
    };
    if (deliver)
      init.Deliver = [](MsgbCoreChan* c, KerMess* m, KER_T_HANDLE) {
        static_cast<Node*>(c->Init.Provider)->delivered.push_back(m);
      };
    MsgbCoreChanCreate(&chan, init);
    if (thread) Threads()[thread] = this;
    MsgbCoreChanStart(&chan, thread);
  }
  ~Node() {
    MsgbCoreChanDestroy(&chan);
    Run();
    if (chan.ChanThread) Threads().erase(chan.ChanThread);
    for (KerMess* m : self) KerMessRelease(m);
    for (KerMess* m : owner) KerMessRelease(m);
    for (KerMess* m : delivered) KerMessRelease(m);
    for (auto& [h, m] : others) KerMessRelease(m);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Handles the wake-ups the channel posted to itself and collects the bytes it sends.
  bool Run() {
    bool moved = false;
    while (!self.empty()) {
      KerMess* m = self.front();
      self.pop_front();
      if (m->Id == KER_MESS_ENUM_MSGB_MNG_CLOSE_REQ)
        ++closeRequests;
      else
        MsgbCoreChanMngMessage(&chan, m);
      KerMessRelease(m);
      moved = true;
    }
    uint8_t buf[4096];
    for (size_t n; (n = MsgbCoreChanTxBytes(&chan, buf, sizeof buf)) != 0;) {
      sent.append(reinterpret_cast<char*>(buf), n);
      unread.append(reinterpret_cast<char*>(buf), n);
      moved = true;
    }
    return moved;
  }
  std::string Take() {
    Run();
    std::string s;
    s.swap(unread);
    return s;
  }
  void Feed(const std::string& bytes) {
    MsgbCoreChanRxChunk(&chan, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    Run();
  }
  // A message to the channel thread from another object, as the kernel would hand it over.
  void Handle(KerMess* m, KER_T_HANDLE from) {
    m->SrcHandle = from;
    MsgbCoreChanMngMessage(&chan, m);
    KerMessRelease(m);
    Run();
  }
  // Lets a running timer expire.
  bool Fire(uint16_t id) {
    auto it = timers.find(id);
    if (it == timers.end()) return false;
    if (!it->second.second) timers.erase(it);
    KerMess* m = KerMessNew(KER_MESS_GROUP_MSGB_MNG, id, 0);
    MsgbCoreChanMngMessage(&chan, m);
    KerMessRelease(m);
    Run();
    return true;
  }
  std::vector<uint16_t> OwnerIds() const {
    std::vector<uint16_t> ids;
    for (KerMess* m : owner) ids.push_back(m->Id);
    return ids;
  }
  KerMess* LastOwner(uint16_t id) const {
    for (auto it = owner.rbegin(); it != owner.rend(); ++it)
      if ((*it)->Id == id) return *it;
    return nullptr;
  }
};

// Moves bytes both ways until neither channel has anything left to say.
inline void Pump(Node& a, Node& b) {
  for (int round = 0; round < 1000; ++round) {
    bool moved = a.Run() | b.Run();
    std::string ab = a.Take(), ba = b.Take();
    if (!ab.empty()) b.Feed(ab);
    if (!ba.empty()) a.Feed(ba);
    if (!moved && ab.empty() && ba.empty()) return;
  }
  ADD_FAILURE() << "channels kept talking";
}

// A frame as a peer would write it.
inline std::string Frame(uint16_t group, uint16_t id, KER_T_HANDLE envelope, const std::string& body,
                         uint32_t flags = 0, KER_T_HANDLE src = 0, int64_t frameLen = -1, int64_t bodyLen = -1) {
  std::string f(40, '\0');
  uint32_t fl = frameLen < 0 ? uint32_t(40 + body.size()) : uint32_t(frameLen);
  uint32_t bl = bodyLen < 0 ? uint32_t(body.size()) : uint32_t(bodyLen);
  std::memcpy(&f[0], &fl, 4);
  std::memcpy(&f[4], &envelope, 4);
  std::memcpy(&f[16], &src, 4);
  std::memcpy(&f[20], &flags, 4);
  std::memcpy(&f[32], &group, 2);
  std::memcpy(&f[34], &id, 2);
  std::memcpy(&f[36], &bl, 4);
  return f + body;
}

// One IE: id, length, data padded to 8.
inline std::string Ie(int32_t id, const void* data, uint32_t len) {
  std::string s(8 + ((len + 7) & ~7u), '\0');
  std::memcpy(&s[0], &id, 4);
  std::memcpy(&s[4], &len, 4);
  if (len) std::memcpy(&s[8], data, len);
  return s;
}

inline std::string ConnectResultFrame(uint32_t result = 0, uint32_t db = KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED,
                                      uint32_t code = 0) {
  KER_MSGB_S_CONNECT_RESULT r{result, db, code};
  return Frame(KER_MESS_GROUP_MSGB_CHAN, KER_MESS_ENUM_MSGB_CHAN_CONNECT_RESULT, 0,
               Ie(KER_MSGB_IE_CONNECT_RESULT, &r, sizeof r));
}

inline std::string PeerHello(const std::string& letters = ":", const std::string& version = "1",
                             const std::string& tag = "ZRMSGB", const std::string& fw = "5.0.51") {
  return Line(tag + "," + version + "," + fw + ",3,2,0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9,Peer," + letters);
}

}  // namespace msgbtest
