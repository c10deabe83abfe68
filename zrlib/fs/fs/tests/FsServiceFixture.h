// The "Fs" service test fixture: a running kernel with a resource manager, the "Fs" thread with its
// folder storages L0, L1, L2 on temporary folders (and L4), an info thread that hears the status
// reports, and storage stream clients on threads of their own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/fs/fs/Fs.h"
#include "zrlib/fs/fs/tests/FsRequest.h"

namespace fstest {

namespace fsys = std::filesystem;

using strmtest::kWaitMs;

// A received record copied into plain values, so it can be read after its message is gone. Fields
// that a kind of record does not fill keep their zero or empty defaults.
struct Reply {
  uint32_t Kind = 0;  // 2 reply, 1 notification, 0 ready marker
  uint32_t Op = 0;
  uint32_t Result = 0;
  std::string Path, OldPath, UserData;
  uint32_t Type = 0, Action = 0;
  int64_t Size = 0, Total = 0, Free = 0;
};

// Reads the {size, address} pair at the given place. The second word is used as a memory address,
// whereas a queued request carries an offset there, so this fits received records only. The size
// counts the NUL: "a.txt" has size 6, and going through c_str() ends the copy at the first NUL,
// leaving 5 characters.
inline std::string Str(const uint8_t* record, uint32_t at) {
  uint32_t size;
  uint64_t address;
  memcpy(&size, record + at, 4);
  memcpy(&address, record + at + 8, 8);
  if (!address || !size) return "";
  return std::string(reinterpret_cast<const char*>(uintptr_t(address)), size).c_str();
}

// A storage stream client on its own thread that records every record it receives.
struct Client {
  strmtest::Runner thread;
  StrmEndpoint ep{};
  StrmEndpointOps ops{};
  int32_t location = 0;
  uint16_t addrType = CDRI_E_ADDR_TYPE_FS_PHY_STORAGE;  // or FS_LOG_STORAGE with a service
  // Guards got, ready and stopped, which the stream callbacks write while the test waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Reply> got;
  bool ready = false, stopped = false;

  // Owner has to be the pointer that Start hands to StrmEndpointDescInit, so a Client must keep
  // its address once started.
  static Client* Of(StrmEndpoint* e) { return static_cast<Client*>(e->Client.Obj.Owner); }
  static Client* Of(StrmClient* c) { return static_cast<Client*>(c->Obj.Owner); }

  void Add(Reply r) {
    std::lock_guard<std::mutex> l(mu);
    got.push_back(std::move(r));
    cv.notify_all();
  }
  static Reply Read(uint32_t kind, const uint8_t* rec) {
    Reply r;
    r.Kind = kind;
    uint32_t word;
    memcpy(&word, rec, 4);
    // The top byte is a tag, as in the requests' (2 << 24) | op; the mask drops it, so 0x02000005
    // gives 5.
    r.Op = word & 0xFFFFFF;
    memcpy(&r.Result, rec + 4, 4);
    r.UserData = Str(rec, 8);
    r.Path = Str(rec, 24);
    return r;
  }

  void Start(KER_T_HANDLE rm, int32_t loc) {
    // Set before the stream starts, because BuildRequest reads it to form the address.
    location = loc;
    ASSERT_GT(thread.Start("FsClient"), 0);
    thread.Run([&] {
      StrmEndpointOpsDefaults(&ops);
      ops.Client.BuildRequest = [](StrmClient* c, KerMess** slot) {
        StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_FS_STORAGE, 64);
        FsPhyAddress at = FsPhyStorageAddress(Of(c)->location);
        // Replacing the type lets one builder serve both kinds of address; addrType must therefore
        // be chosen before Start.
        at.Head.Type = Of(c)->addrType;
        memcpy(StrmReqAddAddr(slot, sizeof at), &at, sizeof at);
        return 0;
      };
      ops.Client.Stopped = [](StrmClient* cl) {
        Client* c = Of(cl);
        std::lock_guard<std::mutex> l(c->mu);
        c->stopped = true;
        c->cv.notify_all();
        return 0;
      };
      ops.Ready = [](StrmEndpoint* e) {
        Client* c = Of(e);
        std::lock_guard<std::mutex> l(c->mu);
        c->ready = true;
        c->cv.notify_all();
        return 0;
      };
      ops.OpReply = [](StrmEndpoint* e, KerMess*, uint8_t* rec) {
        // A reply without a record adds nothing to got, so Next does not count it.
        if (!rec) return 0;
        Reply r = Read(2, rec);
        // What lies at 40 and 48 depends on the op, so the same bytes are read both ways: Type
        // overlaps the start of Total, and Size equals Free. The test uses the pair that fits its
        // op.
        memcpy(&r.Type, rec + 40, 4);
        memcpy(&r.Size, rec + 48, 8);
        memcpy(&r.Total, rec + 40, 8);
        memcpy(&r.Free, rec + 48, 8);
        Of(e)->Add(r);
        return 0;
      };
      ops.OpRecordWithData = [](StrmEndpoint* e, KerMess*, uint8_t* rec) {
        Reply r = Read(1, rec);
        memcpy(&r.Action, rec + 40, 4);
        r.OldPath = Str(rec, 96);
        Of(e)->Add(r);
        return 0;
      };
      ops.OpRecord = [](StrmEndpoint* e, KerMess*, uint8_t* rec) {
        Of(e)->Add(Read(0, rec));
        return 0;
      };
      StrmEndpointDesc d;
      StrmEndpointDescInit(&d, this, &ops, rm);
      StrmClientDescSetName(&d.Client, "FsClient");
      // A failing ASSERT leaves only this lambda; Start carries on and then fails on the wait for
      // ready as well.
      ASSERT_GT(StrmEndpointInit(&ep, &d), 0);
      StrmFsStorageStreamInit(&ep);
      StrmClientStart(&ep.Client);
    });
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] { return ready; })) << "stream not ready";
  }

  // Stops the stream and waits until it has closed.
  void Stop() {
    // The stop is only begun here; the Stopped callback reports its end. The flag is not reset, so
    // a Client serves for one start and one stop.
    thread.Run([&] { StrmClientStop(&ep.Client); });
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] { return stopped; })) << "stream not stopped";
  }

  // Sends one request: the path at 24 and up to two more images at 40 and 56 (72-byte record).
  void Send(uint32_t op, const std::string& path, const std::string& image40 = "", const std::string& image56 = "") {
    thread.Run([&] {
      std::vector<std::pair<uint32_t, std::string>> images{{24, path}};
      // An empty image is left out, and its pair stays at size 0 and offset 0 in the zeroed
      // record.
      if (!image40.empty()) images.push_back({40, image40});
      if (!image56.empty()) images.push_back({56, image56});
      FsQueueRequest(&ep, op, images);
    });
  }

  // A request whose op data at 40 is given as raw bytes (SET_INFO's props).
  void SendRaw(uint32_t op, const std::string& path, const std::string& data) {
    thread.Run([&] {
      uint32_t recLen = 40 + uint32_t(data.size());
      // Room for the path with its NUL, rounded up to 8 bytes: 5 characters take 8, 8 characters
      // take 16. The NUL itself comes from the memset below.
      uint32_t total = recLen + ((uint32_t(path.size()) + 8) & ~7u);
      CDRI_S_DATA_SEG* seg;
      KerMess* m = StrmDataPathNewDataMess(&ep.Path, &seg, total, 0);
      uint8_t* rec = StrmDataSegBytes(seg);
      memset(rec, 0, total);
      uint32_t word = (2u << 24) | op, size = uint32_t(path.size()) + 1;
      // Counted from the segment header, not from the record, hence the added header size.
      uint64_t offset = sizeof(CDRI_S_DATA_SEG) + recLen;
      memcpy(rec, &word, 4);
      memcpy(rec + 24, &size, 4);
      memcpy(rec + 32, &offset, 8);
      memcpy(rec + 40, data.data(), data.size());
      memcpy(rec + recLen, path.data(), path.size());
      StrmEndpointQueueOp(&ep, m);
    });
  }

  // Waits for the next n records after the cursor.
  std::vector<Reply> Next(size_t n, int ms = kWaitMs) {
    std::unique_lock<std::mutex> l(mu);
    // Records are not removed from got; only the cursor moves. With cursor 2 and n 1 this waits
    // for a third record. On a timeout the cursor stays put and the result is empty.
    bool ok = cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return got.size() >= cursor + n; });
    std::vector<Reply> out;
    if (!ok) {
      ADD_FAILURE() << "only " << got.size() - cursor << " of " << n << " records";
      return out;
    }
    out.assign(got.begin() + long(cursor), got.begin() + long(cursor + n));
    cursor += n;
    return out;
  }
  // The next operation reply, passing over notifications.
  Reply NextReply() {
    for (;;) {
      auto r = Next(1);
      // Ready markers are passed over too. Whatever is skipped here counts as read and will not
      // come back from Next. A timeout gives a default Reply, recognisable by Kind 0.
      if (r.empty() || r[0].Kind == 2) return r.empty() ? Reply{} : r[0];
    }
  }
  Reply One(uint32_t op, const std::string& path, const std::string& image40 = "") {
    // Replies are not matched to the op, so earlier replies must have been read first, or one of
    // them is returned here.
    Send(op, path, image40);
    return NextReply();
  }
  size_t cursor = 0;
};

class FsService : public strmtest::StrmTest {
 protected:
  fsys::path base_;
  KER_T_HANDLE fs_ = 0;
  strmtest::MessProbe* info_ = nullptr;
  std::vector<std::unique_ptr<Client>> clients_;  // freed after the kernel has stopped

  void SetUp() override {
    StrmTest::SetUp();
    char tmpl[] = "/tmp/fs-service-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    for (const char* d : {"l0", "l1", "l2", "outside"}) fsys::create_directories(base_ / d);
    std::ofstream(base_ / "outside" / "keep") << "keep";
    info_ = &NewProbe();
    info_->Create("FsInfo");
    FsInitBlock init{};
    init.KeepAliveMs = 100;
    init.StallMs = 400;
    for (int i = 0; i < 3; ++i)
      snprintf(init.Folders[i], sizeof init.Folders[i], "%s", (base_ / ("l" + std::to_string(i))).c_str());
    KerThreadDesc d;
    FsThreadDescribe(&d);
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    fs_ = KerThreadCreate(&d);
    ASSERT_GT(fs_, 0);
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_REGISTER_INFO_THREAD_REQ, 0), fs_,
                    info_->handle);
    // Location 4 has to open as well, although only 0 to 2 are given a folder above.
    WaitOpen({0, 1, 2, 4});
  }
  void TearDown() override {
    // The kernel goes first, since its callbacks use the clients, and the folders last, since the
    // storages work in them.
    StrmTest::TearDown();
    clients_.clear();
    fsys::remove_all(base_);
  }

  // Waits until the info thread has heard of every location as OPEN.
  void WaitOpen(std::set<int32_t> locations) {
    // Starts at the first message, so reports that came before this call count too. Repeated
    // reports of a location do no harm to the set.
    size_t cursor = 0;
    while (!locations.empty()) {
      KerMess* m = info_->Next(KER_MESS_GROUP_FS, &cursor);
      ASSERT_NE(m, nullptr) << "storages still closed: " << locations.size();
      for (void* ie = KerMessFindIe(m, FS_IE_PHY_STORAGE_STATS); ie; ie = KerMessFindNextIe(m, ie, FS_IE_PHY_STORAGE_STATS)) {
        auto* st = static_cast<FS_S_PHY_STORAGE_STATS*>(ie);
        if (st->Status == FS_E_PHY_STORAGE_STATUS_OPEN) locations.erase(st->Key.Location);
      }
    }
  }
  // Waits for a status report of the location with that status.
  bool WaitStatus(int32_t location, int32_t status, size_t* cursor) {
    // The caller's cursor lets a later call go on behind the last message read. Further reports in
    // the matching message are passed over.
    for (;;) {
      KerMess* m = info_->Next(KER_MESS_GROUP_FS, cursor);
      if (!m) return false;
      for (void* ie = KerMessFindIe(m, FS_IE_PHY_STORAGE_STATS); ie; ie = KerMessFindNextIe(m, ie, FS_IE_PHY_STORAGE_STATS)) {
        auto* st = static_cast<FS_S_PHY_STORAGE_STATS*>(ie);
        if (st->Key.Location == location && st->Status == status) return true;
      }
    }
  }
  Client& Open(int32_t location = 0) {
    // Held by pointer, so that growing the vector does not move a Client whose address its stream
    // already holds.
    clients_.push_back(std::make_unique<Client>());
    clients_.back()->Start(rm_, location);
    return *clients_.back();
  }
  fsys::path L0() const { return base_ / "l0"; }
};

}  // namespace fstest
