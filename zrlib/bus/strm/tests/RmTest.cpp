// The resource manager's directory: registrations, searches with address preference, cancels,
// subscriptions and answers to peers.
#include "zrlib/bus/strm/tests/StrmFixture.h"

namespace strmtest {
namespace {

// Drives a live resource manager from the outside: probe objects send it requests as registries,
// as a client or as a peer, and the tests compare the recorded answers with short text names.
// Registrations wait for their result code before the test goes on, so the directory is in a known
// state when a search or subscription is judged. Search answers, cancels and notifications for the
// client arrive in one queue read through one cursor, so tests must take them in order. RmWithPeer
// adds a thread playing a remote manager, which the real one asks for resources and then loses.
constexpr int32_t kType = CDRI_E_TYPE_NET_UDP;

// Header of 4 bytes, then 16 bytes of fill. The header is copied over the first four only, so the
// byte after it still holds fill, which is what Entries prints: UuidAddr(1) reads back as "u1".
std::vector<uint8_t> UuidAddr(uint8_t fill) {
  std::vector<uint8_t> a(20, fill);
  CDRI_S_ADDR head{16, CDRI_E_ADDR_TYPE_UUID};
  memcpy(a.data(), &head, 4);
  return a;
}
// The text is stored without a terminator and Size counts the text alone: "cam" gives 7 bytes with
// Size 3. Readers must take the length from Size.
std::vector<uint8_t> TextAddr(const char* text) {
  std::vector<uint8_t> a(4 + strlen(text));
  CDRI_S_ADDR head{uint16_t(strlen(text)), CDRI_E_ADDR_TYPE_STRING};
  memcpy(a.data(), &head, 4);
  memcpy(a.data() + 4, text, strlen(text));
  return a;
}
// The result points into the vector, so the vector must outlive its use; a temporary lasts until
// the end of the full call expression.
const CDRI_S_ADDR* A(const std::vector<uint8_t>& a) {
  return reinterpret_cast<const CDRI_S_ADDR*>(a.data());
}

// The addresses of the entries of an answer, in order, as text ("u<fill>" or the string).
std::vector<std::string> Entries(KerMess* m) {
  std::vector<std::string> out;
  for (void* env = KerMessFindIe(m, CDRI3_IE_RESOURCE_ENV); env;
       env = KerMessFindNextIe(m, env, CDRI3_IE_RESOURCE_ENV)) {
    int32_t type;
    CDRI_S_ADDR* a;
    Cdri3ResourceEnvRead(env, &type, &a);
    if (a->Type == CDRI_E_ADDR_TYPE_UUID)
      out.push_back("u" + std::to_string(reinterpret_cast<uint8_t*>(a + 1)[0]));
    else
      out.push_back(std::string(reinterpret_cast<char*>(a + 1), a->Size));
  }
  return out;
}

// Each probe has its own cursor, since Next moves past what it returns and past messages of other
// groups. Sharing a cursor between probes would skip answers.
class Rm : public StrmTest {
 protected:
  Runner user_;
  MessProbe regA_, regB_, client_, peer_;
  size_t aCursor_ = 0, bCursor_ = 0, cCursor_ = 0, pCursor_ = 0;

  void SetUp() override {
    StrmTest::SetUp();
    ASSERT_GT(user_.Start("User"), 0);
    // Run waits for the closure, so the probes' handles are set before a test uses them as
    // senders.
    user_.Run([&] {
      regA_.Create("regA");
      regB_.Create("regB");
      client_.Create("client");
      peer_.Create("peer");
    });
  }
  // Sends a proposal in the name of reg and waits for the confirmation; with a release id the same
  // exchange withdraws the resource. Returns the manager's result code, 0 on success. 999 means no
  // answer came in time and 998 an answer without a code, so neither can pass for success.
  uint32_t Register(MessProbe& reg, size_t* cursor, int32_t type, const std::vector<uint8_t>& addr,
                    uint16_t id = KER_MESS_ENUM_CDRI3_RM_REGISTER_PVD_RESOURCE_REQ) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_RM, id, 128);
    Cdri3MessProposalAdd(&m, type, A(addr), reg.handle);
    KerMessSendFrom(m, rm_, reg.handle);
    KerMess* conf = reg.Next(KER_MESS_GROUP_CDRI3_RM, cursor);
    if (!conf) return 999;
    auto* code = static_cast<uint32_t*>(StrmMessFindSized(conf, CDRI3_IE_RESULT_CODE, 4));
    return code ? *code : 998;
  }
  // Starts a search for kType from the client. A null addr leaves the address field out
  // altogether, which is a different request from an address that matches nothing. The iteration
  // number comes back in the proposal.
  void Begin(uint32_t flags, const std::vector<uint8_t>* addr, uint32_t iteration = 1) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_ITERATE_BEGIN_REQ, 128);
    CDRI3_S_RM_ITERATOR it{uint32_t(kType), flags, iteration};
    KerMessAddIe(&m, &it, CDRI3_IE_RM_ITERATOR, sizeof it);
    KerMessAddThreadHandleIe(&m, 0);
    if (addr) KerMessAddIe(&m, addr->data(), CDRI3_IE_ADDR, uint32_t(addr->size()));
    KerMessSendFrom(m, rm_, client_.handle);
  }
  // Closes the client's search. Without it the next Begin would find one still open and get an
  // empty answer.
  void End() {
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_ITERATE_END_REQ, 0), rm_,
                    client_.handle);
  }
  // Returns the client's next manager message whatever its id, or null after the wait, so callers
  // check the id where kinds could be confused.
  KerMess* ClientNext() { return client_.Next(KER_MESS_GROUP_CDRI3_RM, &cCursor_); }
};

TEST_F(Rm, RegistrationsAreUniquePerTypeAndAddress) {
  EXPECT_EQ(0u, Register(regA_, &aCursor_, kType, UuidAddr(1)));
  // The same type and address is refused even from another registry, while the next line shows
  // that another type makes the same address free again.
  EXPECT_EQ(uint32_t(CDRI3_E_RESULT_PVD_RESOURCE_ALREADY_EXIST),
            Register(regB_, &bCursor_, kType, UuidAddr(1)));
  EXPECT_EQ(0u, Register(regB_, &bCursor_, kType + 1, UuidAddr(1)));
  // Releasing an address that was not registered is reported as an error and not passed over as
  // done.
  EXPECT_EQ(uint32_t(CDRI3_E_RESULT_PVD_RESOURCE_NOT_FOUND),
            Register(regB_, &bCursor_, kType, UuidAddr(9), KER_MESS_ENUM_CDRI3_RM_RELEASE_PVD_RESOURCE_REQ));
  EXPECT_EQ(0u,
            Register(regA_, &aCursor_, kType, UuidAddr(1), KER_MESS_ENUM_CDRI3_RM_RELEASE_PVD_RESOURCE_REQ));
}

TEST_F(Rm, SearchesPreferTheAddressAndFallBackToDefaultResources) {
  // The two UUID addresses act as default resources, the text address does not: a search without
  // address finds "u1" and "u2" but not "cam".
  ASSERT_EQ(0u, Register(regA_, &aCursor_, kType, UuidAddr(1)));
  ASSERT_EQ(0u, Register(regB_, &bCursor_, kType, UuidAddr(2)));
  ASSERT_EQ(0u, Register(regB_, &bCursor_, kType, TextAddr("cam")));
  // Named vectors, because the rows below keep pointers to them through the whole loop.
  std::vector<uint8_t> cam = TextAddr("cam"), mic = TextAddr("mic");
  // The two flags differ when the address is known: with "cam", the prefer flag gives "cam" alone,
  // while the priority flag gives "cam" and then "u1", "u2". With the unknown "mic", the prefer
  // flag falls back to the defaults and no flag gives nothing.
  struct Row {
    const char* name;
    uint32_t flags;
    const std::vector<uint8_t>* addr;
    std::vector<std::string> want;
  } rows[] = {
      {"no address: the default resources only", 0, nullptr, {"u1", "u2"}},
      {"exact address", 0, &cam, {"cam"}},
      {"unknown address without flags", 0, &mic, {}},
      {"unknown address, prefer the address", CDRI3_B_RM_ITERATION_FLAGS_PREFFER_ADDR, &mic, {"u1", "u2"}},
      {"known address, prefer the address", CDRI3_B_RM_ITERATION_FLAGS_PREFFER_ADDR, &cam, {"cam"}},
      {"address first, then the defaults",
       CDRI3_B_RM_ITERATION_FLAGS_PRIORITY_ADDR,
       &cam,
       {"cam", "u1", "u2"}},
  };
  uint32_t iteration = 1;
  for (Row& row : rows) {
    Begin(row.flags, row.addr, iteration);
    KerMess* p = ClientNext();
    ASSERT_NE(nullptr, p) << row.name;
    // A search that finds nothing is still answered with a proposal, one without entries, so the
    // row for "mic" without flags waits for a message like the others.
    EXPECT_EQ(KER_MESS_ENUM_CDRI3_RM_ITERATE_PROPOSE_IND, p->Id) << row.name;
    auto* it = static_cast<CDRI3_S_RM_ITERATOR*>(StrmMessFindSized(p, CDRI3_IE_RM_ITERATOR, 12));
    ASSERT_NE(nullptr, it) << row.name;
    // The echoed number ties the answer to this row's search; a late answer to an earlier row
    // would carry a smaller one.
    EXPECT_EQ(iteration, it->Iteration) << row.name;
    EXPECT_EQ(row.want, Entries(p)) << row.name;
    // Each search is closed before the next row opens its own, or that row would get an empty
    // answer.
    End();
    ++iteration;
  }
}

TEST_F(Rm, AnOpenSearchIsToldWhenAProposedResourceGoes) {
  ASSERT_EQ(0u, Register(regA_, &aCursor_, kType, UuidAddr(1)));
  Begin(0, nullptr);
  KerMess* p = ClientNext();
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(std::vector<std::string>{"u1"}, Entries(p));
  Begin(0, nullptr, 2);  // a second search while the first is open: an empty answer
  KerMess* second = ClientNext();
  ASSERT_NE(nullptr, second);
  EXPECT_TRUE(Entries(second).empty());
  ASSERT_EQ(0u,
            Register(regA_, &aCursor_, kType, UuidAddr(1), KER_MESS_ENUM_CDRI3_RM_RELEASE_PVD_RESOURCE_REQ));
  // The release is confirmed to regA and the cancel goes to the client. They are read from
  // separate probes, so their relative order does not matter.
  KerMess* cancel = ClientNext();
  ASSERT_NE(nullptr, cancel);
  EXPECT_EQ(KER_MESS_ENUM_CDRI3_RM_ITERATE_CANCEL_IND, cancel->Id);
  // The cancel names the resource that went, so the client can tell which proposed entry to drop.
  EXPECT_EQ(std::vector<std::string>{"u1"}, Entries(cancel));
}

TEST_F(Rm, SubscriptionsAreCountedAndFilteredByAddress) {
  // Adds or removes one subscription of the client for kType; a null addr subscribes without an
  // address. The id alone decides between add and remove, so both carry the same fields and a
  // removal can match its add.
  auto notify = [&](uint16_t id, const std::vector<uint8_t>* addr) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_RM, id, 64);
    int32_t type = kType;
    KerMessAddIe(&m, &type, CDRI3_IE_TYPE, 4);
    KerMessAddThreadHandleIe(&m, 0);
    if (addr) KerMessAddIe(&m, addr->data(), CDRI3_IE_ADDR, uint32_t(addr->size()));
    KerMessSendFrom(m, rm_, client_.handle);
  };
  std::vector<uint8_t> cam = TextAddr("cam");
  ASSERT_EQ(0u, Register(regA_, &aCursor_, kType, UuidAddr(1)));
  notify(KER_MESS_ENUM_CDRI3_RM_NOTIFY_ADD_REQ, nullptr);
  notify(KER_MESS_ENUM_CDRI3_RM_NOTIFY_ADD_REQ, nullptr);  // counted, no second listing
  notify(KER_MESS_ENUM_CDRI3_RM_NOTIFY_ADD_REQ, &cam);     // nothing at that address yet
  // Three requests lead to one listing. Had the second add produced another, the read after the
  // next registration would find "u1" where "u2" is expected.
  KerMess* listing = ClientNext();
  ASSERT_NE(nullptr, listing);
  EXPECT_EQ(KER_MESS_ENUM_CDRI3_RM_NOTIFY_REGISTER_PVD_RESOURCE_IND, listing->Id);
  EXPECT_EQ(std::vector<std::string>{"u1"}, Entries(listing));

  ASSERT_EQ(0u, Register(regB_, &bCursor_, kType, UuidAddr(2)));
  KerMess* added = ClientNext();  // only the subscription without address hears of it
  ASSERT_NE(nullptr, added);
  EXPECT_EQ(std::vector<std::string>{"u2"}, Entries(added));
  // This address matches both subscriptions, the one without address and the one for "cam", so the
  // client hears of it twice. The doubled add does not raise that to three.
  ASSERT_EQ(0u, Register(regB_, &bCursor_, kType, cam));
  KerMess* one = ClientNext();
  KerMess* two = ClientNext();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(std::vector<std::string>{"cam"}, Entries(one));
  EXPECT_EQ(std::vector<std::string>{"cam"}, Entries(two));

  notify(KER_MESS_ENUM_CDRI3_RM_NOTIFY_REMOVE_REQ, nullptr);  // still held once
  ASSERT_EQ(0u,
            Register(regA_, &aCursor_, kType, UuidAddr(1), KER_MESS_ENUM_CDRI3_RM_RELEASE_PVD_RESOURCE_REQ));
  // The count went from 2 to 1, so the subscription without address still reports the release.
  KerMess* released = ClientNext();
  ASSERT_NE(nullptr, released);
  EXPECT_EQ(KER_MESS_ENUM_CDRI3_RM_NOTIFY_RELEASE_PVD_RESOURCE_IND, released->Id);
  // This takes the count from 1 to 0 and the next line ends the "cam" subscription, so the
  // registration of "u3" should go unannounced.
  notify(KER_MESS_ENUM_CDRI3_RM_NOTIFY_REMOVE_REQ, nullptr);
  notify(KER_MESS_ENUM_CDRI3_RM_NOTIFY_REMOVE_REQ, &cam);
  ASSERT_EQ(0u, Register(regA_, &aCursor_, kType, UuidAddr(3)));
  Begin(0, nullptr);  // a search answer marks the end of what the subscriptions would have said
  KerMess* last = ClientNext();
  ASSERT_NE(nullptr, last);
  // A subscription left behind would have announced "u3" before the proposal, and this id check
  // would see that notification instead.
  EXPECT_EQ(KER_MESS_ENUM_CDRI3_RM_ITERATE_PROPOSE_IND, last->Id);
}

TEST_F(Rm, PeersGetOnlyTheSharedTypes) {
  // The fixture puts CDRI_E_TYPE_FS_FILE among the shared types but not kType, so of these two
  // resources a peer may learn of "u4" only.
  ASSERT_EQ(0u, Register(regA_, &aCursor_, CDRI_E_TYPE_FS_FILE, UuidAddr(4)));
  ASSERT_EQ(0u, Register(regA_, &aCursor_, kType, UuidAddr(5)));
  for (int32_t type : {int32_t(CDRI_E_TYPE_FS_FILE), kType}) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_RETRIEVE_PVD_RESOURCE_REQ, 64);
    KerMessAddIe(&m, &type, CDRI3_IE_TYPE, 4);
    KerMessAddThreadHandleIe(&m, client_.handle);
    KerMessSendFrom(m, rm_, peer_.handle);
    KerMess* conf = peer_.Next(KER_MESS_GROUP_CDRI3_RM, &pCursor_);
    ASSERT_NE(nullptr, conf);
    EXPECT_EQ(KER_MESS_ENUM_CDRI3_RM_RETRIEVE_PVD_RESOURCE_CONF, conf->Id);
    // An unshared type is answered with an ordinary confirmation that has no entries: kType gives
    // an empty list although "u5" is registered.
    EXPECT_EQ(type == kType ? std::vector<std::string>{} : std::vector<std::string>{"u4"}, Entries(conf));
  }
  // The peer holds a copy: when the resource goes, it is told to withdraw it.
  ASSERT_EQ(0u, Register(regA_, &aCursor_, CDRI_E_TYPE_FS_FILE, UuidAddr(4),
                         KER_MESS_ENUM_CDRI3_RM_RELEASE_PVD_RESOURCE_REQ));
  KerMess* withdraw = peer_.Next(KER_MESS_GROUP_CDRI3_RM, &pCursor_);
  ASSERT_NE(nullptr, withdraw);
  EXPECT_EQ(KER_MESS_ENUM_CDRI3_RM_WITHDRAW_PVD_RESOURCE_REQ, withdraw->Id);
}

}  // namespace
}  // namespace strmtest

namespace strmtest {
namespace {

class RmWithPeer : public Rm {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which starts the manager thread with rmInit_; the base adds
    // to the block without clearing it, so this type stays in.
    RmTypeSetAdd(rmInit_.RemoteTypes, kType);
    Rm::SetUp();
  }
};

TEST_F(RmWithPeer, ASearchAsksThePeersAndForgetsWhatAVanishedPeerHeld) {
  // A stand-in for another node's resource manager: it serves RM_REMOTE and answers retrievals
  // with one default resource of its registry.
  Runner& peer = NewRunner();
  EventLog log;
  // The probe's handle stands in as the remote registry that owns the proposed resource.
  KER_T_HANDLE remoteRegistry = peer_.handle;
  peer.onOther = [&](KerMess* m) {
    // The query is only noted here; it falls through to the default system handling below, so the
    // sender still gets its normal treatment.
    if (m->Group == KER_MESS_GROUP_SYSTEM && m->Id == KER_MESS_ENUM_SYSTEM_READY_QUERY) log.Add("watched");
    if (m->Group == KER_MESS_GROUP_CDRI3_RM && m->Id == KER_MESS_ENUM_CDRI3_RM_RETRIEVE_PVD_RESOURCE_REQ) {
      KerMess* a =
          KerMessNew(KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_RETRIEVE_PVD_RESOURCE_CONF, 256);
      // The answer carries the type and thread handle of the request, copied from its fields.
      KerMessAddIeCopy(&a, KerMessFindIe(m, CDRI3_IE_TYPE));
      KerMessAddIeCopy(&a, KerMessFindIe(m, IE_THREAD_HANDLE));
      std::vector<uint8_t> addr = UuidAddr(8);
      Cdri3MessProposalAdd(&a, kType, A(addr), remoteRegistry);
      log.Add("retrieved");  // before the answer, which the test may read at once
      KerMessSend(a, m->SrcHandle);
      return 0;
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  ASSERT_GT(peer.Start("RmRemote"), 0);
  peer.Run([] { KerServeTypeId(KER_THREAD_TYPE_RM_REMOTE, 1); });
  // Waits until the ready query has reached the peer, so that the search does not start before the
  // manager has found it.
  ASSERT_TRUE(log.WaitFor("watched"));

  ASSERT_EQ(0u, Register(regA_, &aCursor_, kType, UuidAddr(1)));
  Begin(0, nullptr);
  KerMess* p = ClientNext();
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(1u, log.Count("retrieved"));
  // Local entries come before those fetched from the peer. The inner parentheses keep the macro
  // from splitting the braces at the comma.
  EXPECT_EQ((std::vector<std::string>{"u1", "u8"}), Entries(p));

  // The peer ends: its resource goes, and the open search hears of it.
  ASSERT_EQ(1, KerRequestExit(peer.handle));
  KerMess* cancel = ClientNext();
  ASSERT_NE(nullptr, cancel);
  EXPECT_EQ(KER_MESS_ENUM_CDRI3_RM_ITERATE_CANCEL_IND, cancel->Id);
  // Only the peer's "u8" is cancelled; the local "u1" of the same proposal is not listed.
  EXPECT_EQ(std::vector<std::string>{"u8"}, Entries(cancel));
}

}  // namespace
}  // namespace strmtest
