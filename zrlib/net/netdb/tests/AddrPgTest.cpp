// Address containers on the test cluster: the port stored functions, a moved port range, the four
// ways a returned block joins the heap, blocks that go with their node; then the module's slot
// allocator answering ALLOC and FREE requests, with double and foreign frees ignored.
#include <mutex>
#include <vector>

#include "zrlib/net/netdb/tests/NetdbFixture.h"

namespace {

class NetDbAddrTest : public netdbtest::NetDbTest {
 protected:
  std::string Range(const char* owner, int type, const char* base, int size) {
    std::string c = Value(std::string("insert into NET_ADDR_CONTAINER (OwnerType,OwnerId) values (983041,") + owner +
                          ") returning Id");
    return Value("insert into NET_ADDR_RANGE (ContainerId,Type,Base,Size) values (" + c + "," + std::to_string(type) +
                 ",'" + base + "'," + std::to_string(size) + ") returning Id");
  }
  std::string Heap(const std::string& range) {
    return Value("select string_agg(Distance||'+'||Range,',' order by Distance) from NET_ADDR_HEAP where RangeId=" +
                 range);
  }
  void Take(const std::string& range, int distance, int length) {
    ASSERT_EQ("", Error("insert into NET_ADDR_NODE_ALLOC (NodeId,RangeId,Distance,Range) values (" + node_ + "," +
                        range + "," + std::to_string(distance) + "," + std::to_string(length) + ")"));
  }
  void Give(const std::string& range, int distance) {
    ASSERT_EQ("", Error("delete from NET_ADDR_NODE_ALLOC where RangeId=" + range +
                        " and Distance=" + std::to_string(distance)));
  }
};

TEST_F(NetDbAddrTest, PortFunctionsBindTheFirstFreeOffsetAndFollowAMovedBase) {
  Start();
  std::string r = Range("1", 1, "40000", 4);
  EXPECT_EQ("40000", Value("select zrf_NET_RESERVE_UDP_PORT(983041,1,983040,10,40000)"));
  EXPECT_EQ("40001", Value("select zrf_NET_RESERVE_UDP_PORT(983041,1,983040,11,40001)"));
  EXPECT_EQ("40002", Value("select zrf_NET_SUGGEST_UDP_PORT(983041,1)"));
  EXPECT_EQ("40002", Value("select zrf_NET_ALLOC_UDP_PORT(983041,1,983040,12)"));
  EXPECT_EQ("-1", Value("select zrf_NET_RESERVE_UDP_PORT(983041,1,983040,13,40004)"));
  // A bound port is not free: -1, and its owner keeps it.
  EXPECT_EQ("-1", Value("select zrf_NET_RESERVE_UDP_PORT(983041,1,983040,13,40000)"));
  EXPECT_EQ("10", Value("select string_agg(OwnerId::text,',') from NET_ADDR_RANGE_BIND where Distance=0"));
  EXPECT_EQ("40003", Value("select zrf_NET_ALLOC_UDP_PORT(983041,1,983040,13)"));
  EXPECT_EQ("-1", Value("select zrf_NET_ALLOC_UDP_PORT(983041,1,983040,14)"));
  EXPECT_FALSE(Value("select zrf_NET_FREE_ADDR(983040,11)").empty());
  EXPECT_EQ("40001", Value("select zrf_NET_ALLOC_UDP_PORT(983041,1,983040,14)"));

  // Base 5000 to 5010: binds move ten offsets down, those below 0 go.
  std::string moved = Range("2", 1, "5000", 20);
  for (int port = 5000; port < 5016; ++port)
    ASSERT_EQ(std::to_string(port), Value("select zrf_NET_RESERVE_UDP_PORT(983041,2,983040," + std::to_string(100 + port) +
                                          "," + std::to_string(port) + ")"));
  ASSERT_EQ("", Error("update NET_ADDR_RANGE set Base='5010' where Id=" + moved));
  EXPECT_EQ("0,1,2,3,4,5", Value("select string_agg(Distance::text,',' order by Distance) from NET_ADDR_RANGE_BIND "
                                 "where RangeId=" + moved));
  EXPECT_EQ("5110", Value("select OwnerId from NET_ADDR_RANGE_BIND where Distance=0 and RangeId=" + moved));
}

TEST_F(NetDbAddrTest, ReturnedBlocksJoinTheirNeighboursInTheHeapAndGoWithTheirNode) {
  Start();
  std::string r = Range("1", 1, "6000", 96);
  EXPECT_EQ("0+96", Heap(r));
  // Three blocks taken; given back first, last, middle: insert, grow the next, join both.
  Take(r, 0, 32);
  Take(r, 32, 32);
  Take(r, 64, 32);
  ASSERT_EQ("", Error("update NET_ADDR_HEAP set Distance=96,Range=0 where RangeId=" + r));
  Give(r, 0);
  EXPECT_EQ("0+32,96+0", Heap(r));
  Give(r, 64);
  EXPECT_EQ("0+32,64+32", Heap(r));
  Give(r, 32);
  EXPECT_EQ("0+96", Heap(r));
  // Two blocks covering the range: the second given back grows the first.
  Take(r, 0, 32);
  Take(r, 32, 64);
  ASSERT_EQ("", Error("delete from NET_ADDR_HEAP where RangeId=" + r));
  Give(r, 0);
  Give(r, 32);
  EXPECT_EQ("0+96", Heap(r));
  // A node's blocks go back when its active row goes.
  Take(r, 0, 32);
  ASSERT_EQ("", Error("update NET_ADDR_HEAP set Distance=32,Range=64 where RangeId=" + r));
  ASSERT_EQ("", Error("delete from DB_ITF_ACTIVE_INSTANCES where Id=" + node_));
  EXPECT_EQ("0", Value("select count(*) from NET_ADDR_NODE_ALLOC"));
  EXPECT_EQ("0+96", Heap(r));
}

// A thread that asks for slots and keeps the answers.
struct Client {
  std::mutex Lock;
  std::vector<std::vector<int32_t>> Answers;  // ports of each ALLOC_CONF, guarded by Lock
  std::vector<int32_t> Counts;                // the count of each ALLOC_CONF, guarded by Lock
  KER_T_HANDLE Handle = 0;
  static int Handler(void* ctx, KerMess* m) {
    Client* self = *static_cast<Client**>(ctx);
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    if (m->Group != KER_MESS_GROUP_NET || m->Id != NET_MESS_ADDR_CONTAINER_ALLOC_CONF) return 0;
    std::vector<int32_t> ports;
    if (void* ie = KerMessFindIe(m, NET_IE_TCPUDP_PORT))
      ports.assign(static_cast<int32_t*>(ie), static_cast<int32_t*>(ie) + KerIeHeader(ie)->Len / 4);
    auto* d = static_cast<NET_S_ADDR_CONTAINER_DESC*>(KerMessFindIe(m, NET_IE_ADDR_CONTAINER_DESC));
    std::lock_guard guard(self->Lock);
    self->Answers.push_back(ports);
    self->Counts.push_back(d ? d->Range : -2);
    return 0;
  }
  void Start(const char* name) { Handle = netdbtest::StartTestThread(this, name); }
  // Sends ALLOC_REQ and waits for its answer.
  std::vector<int32_t> Alloc(KER_T_HANDLE itf, int32_t container, int32_t n, int32_t* count = nullptr) {
    size_t before;
    {
      std::lock_guard guard(Lock);
      before = Answers.size();
    }
    KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ADDR_CONTAINER_ALLOC_REQ, 64);
    NET_S_ADDR_CONTAINER_DESC d{container, NET_E_ADDR_RANGE_TYPE_PORT, n};
    KerMessAddIe(&m, &d, NET_IE_ADDR_CONTAINER_DESC, sizeof d);
    KerMessSendFrom(m, itf, Handle);
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard guard(Lock);
      return Answers.size() > before;
    }));
    std::lock_guard guard(Lock);
    if (count) *count = Counts.back();
    return Answers.back();
  }
  void Free(KER_T_HANDLE itf, int32_t container, std::vector<int32_t> ports) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ADDR_CONTAINER_FREE_REQ, 64 + 4 * uint32_t(ports.size()));
    NET_S_ADDR_CONTAINER_DESC d{container, NET_E_ADDR_RANGE_TYPE_PORT, int32_t(ports.size())};
    KerMessAddIe(&m, &d, NET_IE_ADDR_CONTAINER_DESC, sizeof d);
    KerMessAddIe(&m, ports.data(), NET_IE_TCPUDP_PORT, 4 * uint32_t(ports.size()));
    KerMessSendFrom(m, itf, Handle);
  }
};

TEST_F(NetDbAddrTest, SlotsComeInBlocksOf32AndADoubleOrForeignFreeIsIgnored) {
  Start();
  std::string r = Range("1", 1, "5000", 100);
  std::string container = Value("select ContainerId from NET_ADDR_RANGE where Id=" + r);
  Client a, b;
  a.Start("AddrClientA");
  b.Start("AddrClientB");
  std::vector<int32_t> first = a.Alloc(itfHandle_, atoi(container.c_str()), 40);
  ASSERT_EQ(40u, first.size());
  EXPECT_EQ(5000, first.front());
  EXPECT_EQ(5039, first.back());
  EXPECT_EQ("0+32,32+32", Value("select string_agg(Distance||'+'||Range,',' order by Distance) from NET_ADDR_NODE_ALLOC"));
  EXPECT_EQ("64+36", Heap(r));
  // 5000 freed twice and 5001 freed by a thread that does not hold it: 5000 comes back once only.
  a.Free(itfHandle_, atoi(container.c_str()), {5000});
  a.Free(itfHandle_, atoi(container.c_str()), {5000});
  b.Free(itfHandle_, atoi(container.c_str()), {5001});
  // The block that has free slots is used first; the freed 5000 follows, handed out once.
  EXPECT_EQ((std::vector<int32_t>{5040, 5041}), b.Alloc(itfHandle_, atoi(container.c_str()), 2));
  std::vector<int32_t> next = b.Alloc(itfHandle_, atoi(container.c_str()), 24);
  ASSERT_EQ(24u, next.size());
  EXPECT_EQ(5063, next[21]);
  EXPECT_EQ(5000, next[22]);
  EXPECT_EQ(5064, next[23]);
  // A request the heap cannot serve whole gets nothing and holds nothing.
  std::string small = Range("2", 1, "7000", 2);
  std::string other = Value("select ContainerId from NET_ADDR_RANGE where Id=" + small);
  int32_t count = -1;
  EXPECT_TRUE(a.Alloc(itfHandle_, atoi(other.c_str()), 3, &count).empty());
  EXPECT_EQ(0, count);
  // Its block went back to the heap, where other nodes find it.
  EXPECT_EQ("0", Value("select count(*) from NET_ADDR_NODE_ALLOC where RangeId=" + small));
  EXPECT_EQ("0+2", Heap(small));
  EXPECT_EQ((std::vector<int32_t>{7000, 7001}), b.Alloc(itfHandle_, atoi(other.c_str()), 2));
}

}  // namespace
