// Requests to the routing module served on a worker of a "DBItf" thread on the test cluster, with
// each answer kept whole as a Reply whose fields the test looks up by id.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/call/ccd/tests/CcdPgFixture.h"
#include "zrlib/call/ccr/Ccr.h"

namespace ccrtest {

// The message group of the marker that Ask sends behind each request. It must differ from the
// group of the answers, or the marker would be taken for one.
constexpr uint16_t kSentinel = 98;

// The content of a CC_IE_STATION_DEST field. Stations reads it through a cast, so order and size
// of the members must match the field exactly.
struct StationDest {
  int32_t StationId, IsExternal, TryTimeout;
};

// One answer, kept whole; fields are looked up by the test.
class Reply {
 public:
  // Takes over the message and releases it at the end. Null is allowed and means that the module
  // gave no answer.
  explicit Reply(KerMess* m) : m_(m) {}
  ~Reply() {
    if (m_) KerMessRelease(m_);
  }
  // The source is left empty so that the message is released only once; a moved-from Reply reads
  // like an absent answer.
  Reply(Reply&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  Reply& operator=(Reply&& o) noexcept {
    if (this != &o) {
      if (m_) KerMessRelease(m_);
      m_ = o.m_;
      o.m_ = nullptr;
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  bool Present() const { return m_ != nullptr; }
  bool Has(int32_t id) const { return m_ && KerMessFindIe(m_, id); }
  template <typename T>
  T Get(int32_t id) const {
    // Copies no more than the field holds and no more than T takes. A shorter field leaves the
    // rest zero, and a missing one gives all zeros, so use Has or Int where zero is a valid value.
    T v{};
    if (void* f = m_ ? KerMessFindIe(m_, id) : nullptr)
      memcpy(&v, f, std::min<size_t>(sizeof v, KerIeHeader(f)->Len));
    return v;
  }
  int32_t Int(int32_t id, int32_t none = -99) const { return Has(id) ? Get<int32_t>(id) : none; }
  // Plain destinations only; the extended ones with Par and Queue are a different field.
  std::vector<CC_S_DEST> Dests() const {
    std::vector<CC_S_DEST> out;
    for (void* d = m_ ? KerMessFindIe(m_, CC_IE_DESTINATION_ID) : nullptr; d;
         d = KerMessFindNextIe(m_, d, CC_IE_DESTINATION_ID))
      out.push_back(*static_cast<CC_S_DEST*>(d));
    return out;
  }
  std::vector<StationDest> Stations() const {
    std::vector<StationDest> out;
    for (void* d = m_ ? KerMessFindIe(m_, CC_IE_STATION_DEST) : nullptr; d;
         d = KerMessFindNextIe(m_, d, CC_IE_STATION_DEST))
      out.push_back(*static_cast<StationDest*>(d));
    return out;
  }
  // The content is taken as a C string, so the field must be closed with a zero.
  std::string Text(int32_t id) const {
    return Has(id) ? static_cast<const char*>(KerMessFindIe(m_, id)) : "(none)";
  }
  std::string Address(int32_t id) const {
    CP_S_CALL_ADDRESS a;
    return CcrCallAddressRead(m_, id, &a) ? a.Info : "(none)";
  }
  // The Reply keeps ownership; the pointer is good only as long as the Reply lives.
  KerMess* Mess() const { return m_; }

 private:
  KerMess* m_;
};

inline bool Same(const CC_S_DEST& d, int32_t type, int32_t id) {
  return d.Type == type && d.Id == id;
}

class CcrProbeTest : public CcdPgTest {
 protected:
  strmtest::MessProbe* probe_ = nullptr;
  // Index of the first probe message not read yet. The probe keeps all messages of a test, so
  // without it a second Ask would find the first answer again.
  size_t cursor_ = 0;
  CcrStmtCache cache_;

  void SetUp() override {
    CcdPgTest::SetUp();
    if (IsSkipped()) return;
    probe_ = new strmtest::MessProbe();
    probe_->Create("CcrProbe");
    CcrModInit(nullptr, &cache_);
  }
  void TearDown() override {
    // Jobs use the statement cache and the probe's handle, so both stay until the base fixture has
    // been taken down.
    CcdPgTest::TearDown();
    CcrModExit(&cache_);
    delete probe_;
  }
  static std::string S(int v) { return std::to_string(v); }

  static KerMess* Request(uint16_t id, CC_S_DEST dest) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CCR, id, 512);
    // The address field goes in first. Answers are expected to begin with one as well, which Ask
    // checks.
    CCR_S_ADR adr{5, 6, dest};
    KerMessAddIe(&m, &adr, CCR_IE_ADR, sizeof adr);
    return m;
  }
  static void AddAddress(KerMess** m, int32_t id, const char* text) {
    CP_S_CALL_ADDRESS a{};
    a.Attr = {CP_E_SCHEME_PHONE_NUMBER, 0, 0, 0, 0};
    strncpy(a.Info, text, 255);
    CcrCallAddressAppend(m, &a, id);
  }
  static void AddCaller(KerMess** m, int32_t user, int32_t station) {
    IE_S_DEST_INFO d{};
    d.User = user;
    d.Station = station;
    // The ids not given are set to -1, because 0 could be a real id.
    d.Port = d.CreatedPort = d.PortType = d.StationType = d.MyRingGroup = -1;
    KerMessAddIe(m, &d, CC_IE_OP_DEST_INFO, sizeof d);
  }

  // Serves the request on a worker; the answer, or an absent one when nothing was answered.
  Reply Ask(KerMess* request) {
    Job job;
    job.Fn = [&](DbItf* itf) {
      CcrDispatch(itf, &cache_, request);
      // Sent from the same job after the dispatch, so an answer sent while dispatching lies before
      // the marker. That lets Ask notice a missing answer without running into the timeout.
      KerMessSend(KerMessNew(kSentinel, 0, 8), probe_->handle);
    };
    KerMess* m = KerMessNew(kTestGroup, 1, sizeof(Job*));
    // Only the address of the job travels in the message. The job lives on this stack, so Ask has
    // to wait for Done before it goes on.
    Job* jp = &job;
    memcpy(KerMessPayload(m), &jp, sizeof jp);
    m->Len = sizeof jp;
    KerMessSendFrom(m, itfHandle_, probe_->handle);
    EXPECT_TRUE(Eventually([&] { return job.Done.load() != 0; }));
    KerMessRelease(request);
    KerMess* answer = nullptr;
    for (;;) {
      KerMess* got = nullptr;
      {
        // The lock is held only while the next message is taken. If nothing arrives for 30
        // seconds, got stays null and the loop ends as it does at the marker.
        std::unique_lock<std::mutex> l(probe_->mu);
        probe_->cv.wait_for(l, std::chrono::seconds(30), [&] { return cursor_ < probe_->got.size(); });
        if (cursor_ < probe_->got.size()) got = probe_->got[cursor_++];
      }
      if (!got || got->Group == kSentinel) break;
      // Messages of other groups that reach the probe are passed over and are not counted as
      // answers.
      if (got->Group != KER_MESS_GROUP_CCR) continue;
      EXPECT_EQ(answer, nullptr) << "a second answer";
      EXPECT_EQ(KerIeHeader(KerMessFirstIe(got))->Type, CCR_IE_ADR);
      // The probe keeps its messages; the reply works on a copy.
      answer = KerMessCopy(got);
    }
    return Reply(answer);
  }
  // The hook more can add further fields before the request is sent. It returns the message
  // because adding a field works on the pointer and may exchange it.
  Reply RouteUser(int user, int station = -1, KerMess* (*more)(KerMess*) = nullptr) {
    KerMess* m = Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_USER, user});
    if (station != -1) KerMessAddIe(&m, &station, CC_IE_STATION_ID, sizeof station);
    if (more) m = more(m);
    return Ask(m);
  }
  int Station(int user, const std::string& columns = "", const std::string& values = "") {
    return Insert("cct_stations", "name, userid, active" + columns, "'st', " + S(user) + ", true" + values);
  }
};

}  // namespace ccrtest
