// Control and resource-manager messages may come from another node: whatever their shape, a
// receiver reads no field past its end and refuses or ignores what lacks a required part.
#include "zrlib/bus/strm/tests/StrmFixture.h"

namespace strmtest {
namespace {

// Writes a raw field (id, length as claimed, then the given bytes) at the end of the payload.
void RawIe(KerMess* m, int32_t id, int32_t claimedLen, const std::vector<uint8_t>& bytes) {
  // The field goes at the current end of the payload, with no check against the capacity, so the
  // message must be created large enough. Len grows by the bytes really given, rounded up to 8,
  // and never by claimedLen: 16 bytes claimed as 4000 add 8 + 16 = 24, which leaves the claim
  // pointing far past the payload.
  uint8_t* at = KerMessPayload(m) + m->Len;
  memcpy(at, &id, 4);
  memcpy(at + 4, &claimedLen, 4);
  if (!bytes.empty()) memcpy(at + 8, bytes.data(), bytes.size());
  m->Len += 8 + ((uint32_t(bytes.size()) + 7) & ~7u);
}

std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> b(4);
  memcpy(b.data(), &v, 4);
  return b;
}

// A resource environment holding the given children (already laid out), as raw bytes.
std::vector<uint8_t> Env(const std::vector<std::vector<uint8_t>>& children) {
  // No padding is added between children, because Child has already rounded each one up to a
  // multiple of 8.
  std::vector<uint8_t> out;
  for (auto& c : children) out.insert(out.end(), c.begin(), c.end());
  return out;
}
// A negative claimed length means the true one. The length field holds the unpadded size while the
// vector is padded with zeros: two data bytes give length 2 in a 16-byte child, so a sibling
// behind it still starts aligned.
std::vector<uint8_t> Child(int32_t id, const std::vector<uint8_t>& data, int32_t claimed = -1) {
  std::vector<uint8_t> out(8 + ((data.size() + 7) & ~size_t(7)), 0);
  int32_t len = claimed < 0 ? int32_t(data.size()) : claimed;
  memcpy(out.data(), &id, 4);
  memcpy(out.data() + 4, &len, 4);
  if (!data.empty()) memcpy(out.data() + 8, data.data(), data.size());
  return out;
}
// The size is written as given and never compared with the value, which lets a row claim 200 bytes
// and supply four. A 16-byte value makes 20 bytes here, and 8 + 24 = 32 once wrapped by Child.
std::vector<uint8_t> Addr(uint16_t size, uint16_t type, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> out(4);
  memcpy(out.data(), &size, 2);
  memcpy(out.data() + 2, &type, 2);
  out.insert(out.end(), value.begin(), value.end());  // may be empty
  return out;
}

struct Row {
  const char* name;
  std::function<KerMess*()> build;
  int replyId;  // -1: no reply
  // Compared only when a reply is expected; the 0 in rows with replyId -1 is not looked at.
  uint32_t result;
};

using Malformed = StrmTest;

// Silence cannot be waited for, so each bad message is followed by a good one from the same
// sender. If the first answer to arrive belongs to the good one, the bad one was ignored;
// otherwise it must be the expected refusal, with the good one's answer next.
TEST_F(Malformed, TruncatedResourceManagerRequestsAreRefusedOrIgnored) {
  Runner& user = NewRunner();
  ASSERT_GT(user.Start("User"), 0);
  MessProbe& probe = NewProbe();
  user.Run([&] { probe.Create("sender"); });
  // Wraps a filler so that the message is created only when its row runs. The filler is copied
  // into the returned function, but uuid is captured by reference and has to outlive the rows.
  auto reg = [](std::function<void(KerMess*)> fill) {
    return [fill] {
      KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_REGISTER_PVD_RESOURCE_REQ, 512);
      fill(m);
      return m;
    };
  };
  std::vector<uint8_t> uuid(16, 7);
  Row rows[] = {
      {"environment without its type", reg([&](KerMess* m) {
         auto env = Env({Child(CDRI3_IE_ADDR, Addr(16, 2, uuid))});
         RawIe(m, CDRI3_IE_RESOURCE_ENV, int32_t(env.size()), env);
         RawIe(m, IE_THREAD_HANDLE, 4, U32(5));
       }),
       KER_MESS_ENUM_CDRI3_RM_REGISTER_PVD_RESOURCE_CONF, CDRI3_E_RESULT_CONFIG_NOT_SET},
      {"address value shorter than its size", reg([&](KerMess* m) {
         // The child's own length is true (4 + 4 = 8 bytes); only the size inside the address
         // oversteps, so checking field lengths alone would not catch it.
         auto env = Env({Child(CDRI3_IE_TYPE, U32(9)), Child(CDRI3_IE_ADDR, Addr(200, 2, {1, 2, 3, 4}))});
         RawIe(m, CDRI3_IE_RESOURCE_ENV, int32_t(env.size()), env);
         RawIe(m, IE_THREAD_HANDLE, 4, U32(5));
       }),
       KER_MESS_ENUM_CDRI3_RM_REGISTER_PVD_RESOURCE_CONF, CDRI3_E_RESULT_CONFIG_NOT_SET},
      {"entry without the registry handle", reg([&](KerMess* m) {
         auto env = Env({Child(CDRI3_IE_TYPE, U32(9)), Child(CDRI3_IE_ADDR, Addr(16, 2, uuid))});
         RawIe(m, CDRI3_IE_RESOURCE_ENV, int32_t(env.size()), env);
       }),
       KER_MESS_ENUM_CDRI3_RM_REGISTER_PVD_RESOURCE_CONF, CDRI3_E_RESULT_CONFIG_NOT_SET},
      {"type field of two bytes", reg([&](KerMess* m) {
         // The padding keeps the address child where a reader expects it, so the short type is the
         // sole defect.
         auto env = Env({Child(CDRI3_IE_TYPE, {9, 0}), Child(CDRI3_IE_ADDR, Addr(16, 2, uuid))});
         RawIe(m, CDRI3_IE_RESOURCE_ENV, int32_t(env.size()), env);
         RawIe(m, IE_THREAD_HANDLE, 4, U32(5));
       }),
       KER_MESS_ENUM_CDRI3_RM_REGISTER_PVD_RESOURCE_CONF, CDRI3_E_RESULT_CONFIG_NOT_SET},
      {"field running past the payload",
       reg([&](KerMess* m) { RawIe(m, CDRI3_IE_RESOURCE_ENV, 4000, Env({Child(CDRI3_IE_TYPE, U32(9))})); }),
       -1, 0},
      {"child running past its container", reg([&](KerMess* m) {
         // The container is honest at 16 + 32 = 48 bytes, while its second child claims 900 for 20
         // bytes of data.
         auto env = Env({Child(CDRI3_IE_TYPE, U32(9)), Child(CDRI3_IE_ADDR, Addr(16, 2, uuid), 900)});
         RawIe(m, CDRI3_IE_RESOURCE_ENV, int32_t(env.size()), env);
       }),
       -1, 0},
      {"length beyond the capacity",
       [] {
         KerMess* m =
             KerMessNew(KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_REGISTER_PVD_RESOURCE_REQ, 16);
         // Only the length is forged; no field is written, so the test itself stays within its
         // allocation.
         m->Len = m->Capacity + 64;
         return m;
       },
       -1, 0},
      {"search without its iterator",
       [] { return KerMessNew(KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_ITERATE_BEGIN_REQ, 16); }, -1,
       0},
      {"search with a short iterator",
       [] {
         KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_ITERATE_BEGIN_REQ, 64);
         RawIe(m, CDRI3_IE_RM_ITERATOR, 4, U32(9));
         return m;
       },
       -1, 0},
      {"subscription without its type",
       [] { return KerMessNew(KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_NOTIFY_ADD_REQ, 16); }, -1, 0},
      {"retrieval without its requester",
       [] {
         KerMess* m =
             KerMessNew(KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_RETRIEVE_PVD_RESOURCE_REQ, 64);
         RawIe(m, CDRI3_IE_TYPE, 4, U32(17));
         return m;
       },
       -1, 0},
  };
  // After every row a well-formed search: its empty proposal shows that the row was handled.
  auto sentinel = [&] {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_ITERATE_BEGIN_REQ, 64);
    CDRI3_S_RM_ITERATOR it{CDRI_E_TYPE_MEDIA_WAVE, 0, 42};
    KerMessAddIe(&m, &it, CDRI3_IE_RM_ITERATOR, sizeof it);
    KerMessAddThreadHandleIe(&m, 0);
    KerMessSendFrom(m, rm_, probe.handle);
  };
  // Carried from row to row, so an unexpected extra answer to one row turns up in the checks of
  // the next.
  size_t cursor = 0;
  for (Row& row : rows) {
    KerMessSendFrom(row.build(), rm_, probe.handle);
    sentinel();
    KerMess* got = probe.Next(KER_MESS_GROUP_CDRI3_RM, &cursor);
    ASSERT_NE(nullptr, got) << row.name;
    if (row.replyId >= 0) {
      EXPECT_EQ(row.replyId, got->Id) << row.name;
      // Stays 99 when the confirmation has no result code of four bytes, so the comparison reports
      // that instead of reading a null pointer.
      uint32_t code = 99;
      auto* c = static_cast<uint32_t*>(StrmMessFindSized(got, CDRI3_IE_RESULT_CODE, 4));
      if (c) code = *c;
      EXPECT_EQ(row.result, code) << row.name;
      got = probe.Next(KER_MESS_GROUP_CDRI3_RM, &cursor);
      ASSERT_NE(nullptr, got) << row.name;
    }
    EXPECT_EQ(KER_MESS_ENUM_CDRI3_RM_ITERATE_PROPOSE_IND, got->Id) << row.name;
  }
}

// Same scheme as the resource manager test, with a close request as the message that must be
// answered after each row.
TEST_F(Malformed, TruncatedControlRequestsAtARegistryAreRefusedOrIgnored) {
  Runner& pvd = NewRunner();
  static StrmRegistry reg;
  static StrmProvider prov;
  // A fatal assertion inside the helper returns only from the helper; this wrapper ends the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(StartNullEndpointProvider(pvd, reg, prov));
  Runner& user = NewRunner();
  ASSERT_GT(user.Start("User"), 0);
  MessProbe& probe = NewProbe();
  user.Run([&] { probe.Create("sender"); });
  auto open = [](std::function<void(KerMess*)> fill) {
    return [fill] {
      KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_OPEN_REQ, 512);
      fill(m);
      return m;
    };
  };
  Row rows[] = {
      {"type of two bytes", open([](KerMess* m) {
         // This row stops at the type, hence provider not found; the next one has a usable type,
         // gets as far as the address and fails there with a different result.
         RawIe(m, CDRI3_IE_TYPE, 2, {1, 0});
       }),
       KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_CONF, CDRI3_E_RESULT_PVD_NOT_FOUND},
      {"address shorter than its size", open([](KerMess* m) {
         RawIe(m, CDRI3_IE_TYPE, 4, U32(CDRI_E_TYPE_NULL_ENDPOINT));
         RawIe(m, CDRI3_IE_ADDR, 8, Addr(64, 2, {1, 2, 3, 4}));
       }),
       KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_CONF, CDRI3_E_RESULT_ADDR_NOT_FOUND},
      {"field running past the payload", open([](KerMess* m) {
         RawIe(m, CDRI3_IE_TYPE, 4, U32(CDRI_E_TYPE_NULL_ENDPOINT));
         // No bytes follow the claim of 5000, so the payload grows by the 8-byte header alone. The
         // valid type in front does not earn the request a reply.
         RawIe(m, CDRI3_IE_CONFIG_ENV, 5000, {});
       }),
       -1, 0},
      {"confirmation without its result code",
       [] {
         KerMess* m =
             KerMessNew(KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_REGISTER_PVD_RESOURCE_CONF, 64);
         return m;
       },
       -1, 0},
  };
  size_t cursor = 0;
  for (Row& row : rows) {
    KerMessSendFrom(row.build(), pvd.handle, probe.handle);
    // Sent after the row from the same handle, so its confirmation shows that the row has been
    // dealt with.
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CLOSE_REQ, 0),
                    pvd.handle, probe.handle);
    KerMess* got = probe.Next(KER_MESS_GROUP_CDRI3_USR_CTRL, &cursor);
    ASSERT_NE(nullptr, got) << row.name;
    if (row.replyId >= 0) {
      EXPECT_EQ(row.replyId, got->Id) << row.name;
      EXPECT_EQ(row.result, ResultIdOf(got)) << row.name;
      got = probe.Next(KER_MESS_GROUP_CDRI3_USR_CTRL, &cursor);
      ASSERT_NE(nullptr, got) << row.name;
    }
    EXPECT_EQ(KER_MESS_ENUM_CDRI3_USR_CTRL_CLOSE_CONF, got->Id) << row.name;
  }
  // Both objects are torn down on the provider's own thread, the provider before the registry.
  pvd.Run([&] {
    StrmProviderDestroy(&prov);
    StrmRegistryDestroy(&reg);
  });
}

}  // namespace
}  // namespace strmtest
