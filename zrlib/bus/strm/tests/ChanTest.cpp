// Channel transport requests: builder layouts, accessors, bind addresses, host texts, control
// requests and the TLS filter's control indications.
#include "zrlib/bus/strm/StrmReqChan.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zrlib/bus/strm/StrmInternal.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/netaddr/NetAddr.h"

namespace {

// Expected record bytes by offset; bytes the builders leave unwritten are not compared.
struct Layout {
  // The two vectors run in parallel: bytes holds the expected value at an offset, known says
  // whether that offset is compared. Padding stays unknown, so its content cannot fail a test.
  std::vector<uint8_t> bytes;
  std::vector<bool> known;
  // n has to be the exact length of the field, since Matches compares lengths before it looks at
  // bytes.
  explicit Layout(size_t n) : bytes(n, 0), known(n, false) {}
  // The 64-bit parameter lets callers write -1 or 0xFFFFFFFF alike; both store FF FF FF FF. The
  // copy takes the first 4 bytes of v, which are its low half on a little-endian machine.
  Layout& I32(size_t off, int64_t v) { return Put(off, &v, 4); }
  Layout& I64(size_t off, int64_t v) { return Put(off, &v, 8); }
  Layout& U16(size_t off, uint16_t v) { return Put(off, &v, 2); }
  // A later Put on the same offset replaces the earlier value, which lets a test take a shared
  // layout and change single fields. There is no range check: off + n must stay within the size
  // given to the constructor.
  Layout& Put(size_t off, const void* v, size_t n) {
    memcpy(&bytes[off], v, n);
    for (size_t i = 0; i < n; ++i) known[off + i] = true;
    return *this;
  }
  // Port and Version of an address; version 4 also its four zero address bytes.
  Layout& Addr(size_t off, int32_t port, uint32_t version) {
    // For any version but 4 the address bytes stay unknown. Addr(32, 0, 4) therefore covers bytes
    // 32 to 43, while Addr(56, 0, 0) covers just 56 to 63.
    I32(off, port).I32(off + 4, version);
    return version == 4 ? I32(off + 8, 0) : *this;
  }
  // A 4-byte 1 is followed by five 16-bit ids of 0xFFFF, the value for an id that is not set. They
  // end at byte 14, and the last two bytes of the 16-byte record are not compared.
  Layout& TraceDescUnset(size_t off) {
    I32(off, 1);
    for (int i = 0; i < 5; ++i) U16(off + 4 + 2 * i, 0xFFFF);
    return *this;
  }
};

// Takes the length from the header that belongs to the field data, so ie must be a pointer
// returned by a field lookup and not the address of a plain record.
uint32_t IeLen(const void* ie) {
  return uint32_t(KerIeHeader(const_cast<void*>(ie))->Len);
}

::testing::AssertionResult Matches(const void* data, const Layout& want) {
  // A missing field becomes an ordinary test failure, so callers can pass the result of a lookup
  // without checking it first.
  if (!data) return ::testing::AssertionFailure() << "field absent";
  uint32_t len = IeLen(data);
  // Comparing lengths first also keeps the loop below inside both the field and the vectors.
  if (len != want.bytes.size())
    return ::testing::AssertionFailure() << "length " << len << ", want " << want.bytes.size();
  auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i)
    if (want.known[i] && p[i] != want.bytes[i])
      return ::testing::AssertionFailure() << "byte " << i << " is " << int(p[i]) << ", want " << int(want.bytes[i]);
  return ::testing::AssertionSuccess();
}

// Holds the message slot of one test. The builders and Add functions take the address of m because
// they may replace the message, so pointers obtained earlier should be looked up again after such
// a call.
struct Request {
  KerMess* m = nullptr;
  ~Request() { StrmReqInit(&m, 0, 0); }
  void* Config(int32_t id) { return StrmReqFindConfig(&m, id); }
  // Collects the fields with this id in the order they stand in the config env. The pointers lead
  // into the message and are not copies.
  std::vector<void*> All(int32_t id) {
    std::vector<void*> out;
    void* env = StrmReqFindConfigEnv(&m);
    for (void* ie = KerIeFindChild(env, id); ie; ie = KerIeFindNextChild(env, ie, id)) out.push_back(ie);
    return out;
  }
};

Layout TransConfig(int32_t mode, int32_t window) {
  // The chained calls return a reference to the temporary, so std::move is needed to move the
  // vectors into the result instead of copying them. This happens before the temporary is
  // destroyed.
  return std::move(Layout(20).I32(0, mode).I32(4, 0).I32(8, 0xFFFFFFFF).I32(12, window).I32(16, 64512));
}

// The part that the plain TLS, connector and listener records share. The loop sets the five values
// at 12, 16, 20, 24 and 28 to -1. Both addresses, at 32 and 56, stay unknown until a caller adds
// them.
Layout ConnectingTcp() {
  Layout l(80);
  l.I32(0, 11).I32(4, -1).I32(8, 0);
  for (size_t off = 12; off < 32; off += 4) l.I32(off, -1);
  return l;
}

NET_S_IP_ADDR Ip(const char* text) {
  NET_S_IP_ADDR a{};
  // A text that does not parse is reported but does not end the test, because ASSERT macros cannot
  // be used in a function that returns a value.
  EXPECT_TRUE(NetAddrFromText(&a, text, -1)) << text;
  return a;
}

TEST(StrmReqChan, BuildersWriteTheSpecifiedTypesAndDefaults) {
  // One slot serves all four builders, so each later one starts from the message the previous one
  // left and must still produce its own type and records.
  Request r;
  StrmReqBuildDtmfDetector(&r.m);
  EXPECT_EQ(CDRI_E_TYPE_MEDIA_DTMF, StrmReqType(&r.m));
  EXPECT_TRUE(Matches(r.Config(CDRI3_IE_TRANS_CONFIG), TransConfig(CDRI_E_MODE_RX, 100)));
  // Bytes 4 to 7 are left out on purpose: the 64-bit values start at 8, and the gap before them is
  // padding.
  EXPECT_TRUE(Matches(r.Config(CDRI3_IE_MEDIA_DTMF_CONFIG), Layout(64)
                                                                .I32(0, 1)
                                                                .I64(8, 40000)
                                                                .I64(16, 40000)
                                                                .I64(24, 20000)
                                                                .I64(32, -3500)
                                                                .I64(40, 10000)
                                                                .I64(48, 100)
                                                                .I32(56, 30)
                                                                .I32(60, 1)));

  void* env = nullptr;
  StrmReqBuildTlsFlt(&r.m, &env);
  EXPECT_EQ(CDRI_E_TYPE_NET_TLS_FLT, StrmReqType(&r.m));
  // The env handed out by the builder has to be the one a later lookup finds, since callers go on
  // appending to it.
  EXPECT_EQ(env, StrmReqFindConfigEnv(&r.m));
  EXPECT_TRUE(Matches(r.Config(CDRI3_IE_TRANS_CONFIG), TransConfig(CDRI_E_MODE_RXTX, 131072)));
  EXPECT_TRUE(Matches(StrmReqFindTlsFltConfig(&r.m),
                      Layout(36).I32(0, 0).I32(4, 0).I32(8, 2).I32(12, 1).I32(16, -1).I32(20, -1).I32(24, -1).I32(
                          28, 0).I32(32, 0)));

  env = StrmReqBuildTls(&r.m);
  EXPECT_EQ(CDRI_E_TYPE_NET_TLS, StrmReqType(&r.m));
  EXPECT_EQ(env, StrmReqFindConfigEnv(&r.m));
  EXPECT_TRUE(Matches(r.Config(CDRI3_IE_NET_TCP_CONFIG), ConnectingTcp().Addr(32, 0, 4).Addr(56, 0, 0)));
  EXPECT_TRUE(Matches(r.Config(CDRI3_IE_NET_TLS_CONFIG), Layout(4).I32(0, CDRI3_E_NET_TLS_METHOD_NEGOTIATE)));

  // The port argument appears at offset 20, in the bind address. The second address, at 44, keeps
  // port 0 and version 0.
  StrmReqBuildUdpSw(&r.m, &env, 5060);
  EXPECT_EQ(CDRI_E_TYPE_NET_UDP_SW, StrmReqType(&r.m));
  EXPECT_TRUE(Matches(r.Config(CDRI3_IE_NET_UDP_CONFIG),
                      Layout(88)
                          .I32(0, 0x20600)
                          .I32(4, -1)
                          .I32(8, -1)
                          .I32(12, 4)
                          .I32(16, 60)
                          .Addr(20, 5060, 0)
                          .Addr(44, 0, 0)
                          .I32(68, 0)));
}

TEST(StrmReqChan, TlsFilterItemsAreFoundInOrder) {
  Request r;
  void* env;
  StrmReqBuildTlsFlt(&r.m, &env);
  // With no items added yet, both lookups must return null and not a neighbouring field.
  EXPECT_EQ(nullptr, StrmReqNextTlsFltServerName(&r.m, nullptr));
  EXPECT_EQ(nullptr, StrmReqFindTlsFltSni(&r.m));
  StrmReqAddConfigStr(&r.m, &env, CDRI3_IE_NET_TLS_FLT_CFG_SERVER_NAME, KerStrSliceOfStr("a.example"));
  // The SNI stands between the two server names, so the walk over the names has to skip a field
  // with another id.
  StrmReqAddConfigStr(&r.m, &env, CDRI3_IE_NET_TLS_FLT_CFG_SNI, KerStrSliceOfStr("sni.example"));
  StrmReqAddConfigStr(&r.m, &env, CDRI3_IE_NET_TLS_FLT_CFG_SERVER_NAME, KerStrSliceOfStr("b.example"));
  StrmReqAddTlsFltIdentifyPolicy(&r.m, CDRI3_E_NET_TLS_FLT_IDENTIFY_POLICY_CUSTOM, 7);
  StrmReqAddTlsFltIdentifyPolicy(&r.m, CDRI3_E_NET_TLS_FLT_IDENTIFY_POLICY_OWNER, 9);
  CDRI_S_TRACE_DESC* trace = StrmReqAddTlsFltLlTraceDesc(&r.m);
  // The returned pointer leads into the message, so the id is written before another Add can move
  // the record.
  trace->Ids[0] = 42;

  std::vector<std::string> names;
  // Each result is passed back as the position to continue from. The names are copied into strings
  // because the pointers belong to the message.
  for (const char* n = StrmReqNextTlsFltServerName(&r.m, nullptr); n; n = StrmReqNextTlsFltServerName(&r.m, n))
    names.push_back(n);
  EXPECT_EQ((std::vector<std::string>{"a.example", "b.example"}), names);
  EXPECT_STREQ("sni.example", StrmReqFindTlsFltSni(&r.m));
  auto* p1 = StrmReqNextTlsFltIdentifyPolicy(&r.m, nullptr);
  ASSERT_NE(nullptr, p1);
  auto* p2 = StrmReqNextTlsFltIdentifyPolicy(&r.m, p1);
  ASSERT_NE(nullptr, p2);
  EXPECT_EQ(7, p1->Id);
  EXPECT_EQ(CDRI3_E_NET_TLS_FLT_IDENTIFY_POLICY_OWNER, p2->Type);
  EXPECT_EQ(nullptr, StrmReqNextTlsFltIdentifyPolicy(&r.m, p2));
  // The 42 replaces the first of the five unset ids, at offset 4; the other four must still be
  // 0xFFFF.
  EXPECT_TRUE(Matches(StrmReqFindTlsFltLlTraceDesc(&r.m), Layout(16).TraceDescUnset(0).U16(4, 42)));
  // A trace descriptor for the lower layer does not by itself choose a lower layer; the type
  // appears once a TCP item is added.
  EXPECT_EQ(nullptr, StrmReqFindTlsFltLlType(&r.m));

  // Lower layer: a listener and its defaults.
  StrmReqAddTlsFltTcpServer(&r.m, 6990, 12);
  ASSERT_NE(nullptr, StrmReqFindTlsFltLlType(&r.m));
  EXPECT_EQ(CDRI_E_TYPE_NET_TCP, *StrmReqFindTlsFltLlType(&r.m));
  // A listener differs from a connector in its flags, 7 instead of 11, and in the client limit at
  // offset 8, here 12. The port goes into the bind address, whose version stays 0 until an address
  // is bound.
  Layout server = ConnectingTcp();
  server.I32(0, 7).I32(8, 12).Addr(32, 6990, 0).Addr(56, 0, 0);
  EXPECT_TRUE(Matches(r.Config(CDRI3_IE_NET_TCP_CONFIG), server));
  // Every item is still inside the config env.
  EXPECT_STREQ("a.example", StrmReqNextTlsFltServerName(&r.m, nullptr));
}

TEST(StrmReqChan, HostTextIsALiteralOnlyWhenItParsesAsOne) {
  // The texts sit near the border between address and name. "dead" has just hex digits but is a
  // name, "[::1]" is one because of its brackets, and "0x7f.1" is accepted as an IPv4 address in
  // the old hexadecimal short form. An empty text also takes the name path.
  struct Case {
    const char* host;
    bool literal;
    uint32_t version;
  } cases[] = {
      {"10.1.2.3", true, 4},      {"host.example", false, 0}, {"::1", true, 6},
      {"fe80::1", true, 6},       {"[::1]", false, 0},        {"abc.example", false, 0},
      {"0x7f.1", true, 4},        {"dead", false, 0},         {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Request r;
    StrmReqBuildTlsFlt(&r.m, nullptr);
    StrmReqAddTlsFltTcpClient(&r.m, c.host, 6990);
    auto* tcp = static_cast<CDRI3_S_NET_TCP_CONFIG*>(r.Config(CDRI3_IE_NET_TCP_CONFIG));
    ASSERT_NE(nullptr, tcp);
    EXPECT_EQ(11u, tcp->Flags);
    // The port is stored in ConnectAddr on both paths, so a host that still has to be resolved
    // does not lose it.
    EXPECT_EQ(6990u, tcp->ConnectAddr.Port);
    EXPECT_EQ(0u, tcp->BindAddr.Ip.Version);
    EXPECT_EQ(c.version, tcp->ConnectAddr.Ip.Version);
    auto* url = static_cast<const char*>(r.Config(CDRI3_IE_NET_CONNECT_URL_ADDR));
    // Exactly one of the two forms may be present: a literal fills the address and adds no URL
    // field, while a name leaves version 0 and travels unchanged in the URL field.
    if (c.literal) {
      EXPECT_EQ(nullptr, url);
    } else {
      ASSERT_NE(nullptr, url);
      EXPECT_STREQ(c.host, url);
    }
  }
  // The loop checks just the version, so the parsed address itself is compared once here.
  Request r;
  StrmReqBuildTlsFlt(&r.m, nullptr);
  StrmReqAddTlsFltTcpClient(&r.m, "10.1.2.3", 1);
  auto* tcp = static_cast<CDRI3_S_NET_TCP_CONFIG*>(r.Config(CDRI3_IE_NET_TCP_CONFIG));
  NET_S_IP_ADDR want = Ip("10.1.2.3");
  EXPECT_EQ(0, NetAddrCompare(&want, &tcp->ConnectAddr.Ip));
}

TEST(StrmReqChan, AListenerGetsOneConfigurationPerBindAddress) {
  Request r;
  StrmReqBuildTlsFlt(&r.m, nullptr);
  StrmReqAddTlsFltTcpServer(&r.m, 6990, 3);
  NET_S_IP_ADDR a = Ip("10.0.0.1"), b = Ip("fd00::2");
  StrmReqAddBindAddr(&r.m, &a);
  // Binding the same address again must not add a second configuration. The first call fills in
  // the existing listener, whose bind version was still 0.
  StrmReqAddBindAddr(&r.m, &a);
  ASSERT_EQ(1u, r.All(CDRI3_IE_NET_TCP_CONFIG).size());
  StrmReqAddBindAddr(&r.m, &b);
  // The repeated address is now followed by another one, so the duplicate check has to look at
  // every configuration and not just the last.
  StrmReqAddBindAddr(&r.m, &a);
  auto configs = r.All(CDRI3_IE_NET_TCP_CONFIG);
  ASSERT_EQ(2u, configs.size());
  auto* first = static_cast<CDRI3_S_NET_TCP_CONFIG*>(configs[0]);
  auto* second = static_cast<CDRI3_S_NET_TCP_CONFIG*>(configs[1]);
  EXPECT_EQ(0, NetAddrCompare(&a, &first->BindAddr.Ip));
  EXPECT_EQ(0, NetAddrCompare(&b, &second->BindAddr.Ip));
  // The unused connect address takes the IP version of the bound address, 4 for the first listener
  // and 6 for the second, though the builder left it at 0.
  EXPECT_EQ(4u, first->ConnectAddr.Ip.Version);
  EXPECT_EQ(6u, second->ConnectAddr.Ip.Version);
  // Identical but for the addresses.
  EXPECT_EQ(0, memcmp(first, second, offsetof(CDRI3_S_NET_TCP_CONFIG, BindAddr.Ip)));
  EXPECT_EQ(6990u, second->BindAddr.Port);
  EXPECT_EQ(0u, r.All(CDRI3_IE_NET_BIND_ADDR).size());
}

TEST(StrmReqChan, ConnectorsGetSeparateBindAddressFields) {
  NET_S_IP_ADDR a = Ip("10.0.0.1"), b = Ip("10.0.0.2");
  Request tls;
  StrmReqBuildTlsFlt(&tls.m, nullptr);
  StrmReqAddTlsFltTcpClient(&tls.m, "host.example", 6990);
  StrmReqAddBindAddr(&tls.m, &a);
  StrmReqAddBindAddr(&tls.m, &b);
  // The connector keeps a single TCP configuration however many local addresses are added; they
  // become fields of their own, in the order of the calls.
  EXPECT_EQ(1u, tls.All(CDRI3_IE_NET_TCP_CONFIG).size());
  auto binds = tls.All(CDRI3_IE_NET_BIND_ADDR);
  ASSERT_EQ(2u, binds.size());
  EXPECT_EQ(0, NetAddrCompare(&b, static_cast<NET_S_IP_ADDR*>(binds[1])));

  // A UDP switch without a peer listens on each address; with a peer name it binds fields.
  Request udp;
  void* env;
  StrmReqBuildUdpSw(&udp.m, &env, 5060);
  StrmReqAddBindAddr(&udp.m, &a);
  StrmReqAddBindAddr(&udp.m, &b);
  auto configs = udp.All(CDRI3_IE_NET_UDP_CONFIG);
  ASSERT_EQ(2u, configs.size());
  // The second configuration must take over the port given to the builder, since the bind call
  // passes an address without a port.
  EXPECT_EQ(5060u, static_cast<CDRI3_S_NET_UDP_CONFIG*>(configs[1])->BindAddr.Port);
  EXPECT_EQ(0, NetAddrCompare(&b, &static_cast<CDRI3_S_NET_UDP_CONFIG*>(configs[1])->BindAddr.Ip));
  // Adding a peer name turns the same request from a listener into a connector. The third address
  // therefore becomes a bind field, and the two existing configurations stay as they are.
  StrmReqAddConfigStr(&udp.m, &env, CDRI3_IE_NET_CONNECT_URL_ADDR, KerStrSliceOfStr("peer.example"));
  NET_S_IP_ADDR c = Ip("10.0.0.3");
  StrmReqAddBindAddr(&udp.m, &c);
  EXPECT_EQ(2u, udp.All(CDRI3_IE_NET_UDP_CONFIG).size());
  EXPECT_EQ(1u, udp.All(CDRI3_IE_NET_BIND_ADDR).size());
}

TEST(StrmReqChan, UdpSwitchItemsCarryTheirDefaults) {
  Request r;
  StrmReqBuildUdpSw(&r.m, nullptr, 0);
  StrmReqAddUdpSwStunCfg(&r.m);
  StrmReqAddUdpSwStunServer(&r.m, "stun.example", 3478);
  StrmReqAddUdpSwLlTraceDesc(&r.m);
  StrmReqAddUdpSwPingCfg(&r.m);
  EXPECT_TRUE(Matches(r.Config(CDRI3_IE_NET_UDP_SW_STUN_CFG), Layout(12).I32(0, 0).I32(4, 0).I32(8, 0)));
  EXPECT_TRUE(Matches(r.Config(CDRI3_IE_NET_UDP_SW_LL_TRACE_DESC), Layout(16).TraceDescUnset(0)));
  EXPECT_TRUE(Matches(r.Config(CDRI3_IE_NET_UDP_SW_PING_CFG), Layout(8).I32(0, 1000).I32(4, 5)));
  // The server entry is a container, so its URL, port and query parameters are looked up as
  // children of this field and not in the config env.
  void* server = r.Config(CDRI3_IE_NET_UDP_SW_STUN_SRV);
  ASSERT_NE(nullptr, server);
  KerStrSlice url;
  ASSERT_TRUE(KerIeFindChildStr(server, NET_IE_URL, &url));
  // The slice carries its own length, so the string is built from pointer and length without
  // relying on a terminator.
  EXPECT_EQ("stun.example", std::string(url.ptr, url.len));
  EXPECT_TRUE(Matches(KerIeFindChild(server, NET_IE_TCPUDP_PORT), Layout(4).I32(0, 3478)));
  EXPECT_TRUE(
      Matches(KerIeFindChild(server, CDRI3_IE_NET_UDP_SW_STUN_SRV_QUERY_PARS), Layout(8).I32(0, 500).I32(4, 7)));
  // The nested container passes the received-message check.
  EXPECT_TRUE(StrmMessCheck(r.m));
}

// ---- certificates ----

// A self-signed certificate in DER form, made by the openssl tool.
const std::vector<uint8_t>& CertDer() {
  // The static local runs the lambda once, on first use, and every test that needs a certificate
  // shares the result. Starting the tool for each caller would be slow.
  static const std::vector<uint8_t> der = [] {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/strmcertXXXXXX";
    EXPECT_NE(nullptr, mkdtemp(dir));
    std::string d = dir;
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                      "/k.pem -outform DER -out " + d + "/c.der -subj /CN=strm-test -days 1 2>/dev/null";
    int rc = system(cmd.c_str());
    // If the tool is missing or fails, the failure is recorded here and the vector normally stays
    // empty. The lambda returns a value, so it cannot stop with an ASSERT.
    EXPECT_EQ(0, rc);
    std::ifstream f(d + "/c.der", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(d);
    return bytes;
  }();
  return der;
}

KerMess* WithField(int32_t id, const void* data, uint32_t len) {
  // The extra 64 bytes leave room for the field header. Len is set to 0 so that the field becomes
  // the first one in the message. The caller releases the result.
  KerMess* m = KerMessAlloc(len + 64);
  m->Len = 0;
  KerMessAddIe(&m, data, id, len);
  return m;
}

TEST(StrmReqChan, CertificatesAreDecodedOnlyFromWholeFields) {
  const auto& der = CertDer();
  // Besides catching a failed certificate tool, this keeps der.end() - 10 below within the vector.
  ASSERT_GT(der.size(), 100u);
  std::vector<uint8_t> trailing = der;
  trailing.push_back(0);
  // Each bad case breaks the match between DER length and field length. Truncated bytes promise
  // more than the field holds, and a trailing byte leaves one unused. The garbage reads as a
  // sequence (0x30) of 48 bytes (0x30 again), but just 38 of its 40 bytes remain.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool valid;
  } cases[] = {
      {"whole", der, true},
      {"truncated", std::vector<uint8_t>(der.begin(), der.end() - 10), false},
      {"trailing byte", trailing, false},
      {"garbage", std::vector<uint8_t>(40, 0x30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KerMess* m = WithField(X509_IE_CERT, c.bytes.data(), uint32_t(c.bytes.size()));
    X509* x = X509MessFindCert(m, X509_IE_CERT);
    EXPECT_EQ(c.valid, x != nullptr);
    // X509_free accepts null, so the invalid cases need no branch of their own.
    X509_free(x);
    KerMessRelease(m);
  }
  // The message holds a field, but under another id, which must count as absent.
  KerMess* m = WithField(X509_IE_CLIENT_USER_ID, "abcd", 4);
  EXPECT_EQ(nullptr, X509MessFindCert(m, X509_IE_CERT));
  KerMessRelease(m);
}

// ---- control requests and indications, on a running kernel ----

class ChanControl : public strmtest::StrmTest {
 protected:
  strmtest::MessProbe* transport_ = nullptr;
  strmtest::MessProbe* self_ = nullptr;
  StrmClient client_{};
  StrmClientTlsFltOps ops_{};
  // Marks how far the transport's messages have been read, so each NextRequest continues after the
  // one returned before.
  size_t cursor_ = 0;

  void SetUp() override {
    StrmTest::SetUp();
    transport_ = &NewProbe();
    transport_->Create("transport");
    self_ = &NewProbe();
    self_->Create("client");
    StrmClientTlsFltOpsDefaults(&ops_);
    // ClassOps points at the first member of the larger table. The control handler receives just
    // the client, so it reaches Identify, Check and Granted through this pointer; a bare
    // StrmClientOps here would make it read past the end.
    client_.ClassOps = &ops_.Client;
    client_.Obj.Handle = self_->handle;
    // This handle is both the destination of the control requests and the sender that indications
    // are expected to come from.
    client_.Obj.Identity.Handle = transport_->handle;
    for (uint16_t& id : client_.Obj.TraceDesc.Ids) id = 0xFFFF;
    client_.Obj.TraceDesc.Ids[CDRI_E_TRACE_OBJECT_USR_MSG] = 77;
  }
  KerMess* NextRequest() { return transport_->Next(KER_MESS_GROUP_CDRI3_PVD_CTRL, &cursor_); }
  // An indication as the transport would send it.
  KerMess* Indication(KER_T_HANDLE from) {
    KerMess* m = StrmNewMess(KER_MESS_GROUP_CDRI3_USR_CTRL, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND, 64, -1);
    // The tests hand indications straight to the handler without sending them through the kernel,
    // so the sender has to be filled in by hand.
    m->SrcHandle = from;
    return m;
  }
  static uint32_t U32(KerMess* m, int32_t id) {
    // The start value remains if the field is absent. An expected 0, such as the create-child
    // command, therefore cannot be met by a missing field.
    uint32_t v = 0xDEAD;
    StrmMessFindU32(m, id, &v);
    return v;
  }
};

TEST_F(ChanControl, ControlRequestsCarryTheirFieldsFromTheClient) {
  CDRI3_S_MEDIA_AV_MATRIX_CTRL ctrl{CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_CONNECT, 3};
  StrmClientSendAvMatrixCtrl(&client_, &ctrl, 101, 202);
  KerMess* m = NextRequest();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, m->Id);
  EXPECT_EQ(self_->handle, m->SrcHandle);
  EXPECT_TRUE(m->Flags & KER_MESS_F_THREAD_HANDLE_IE);
  EXPECT_TRUE(Matches(KerMessFindIe(m, CDRI3_IE_MEDIA_AV_MATRIX_CTRL), Layout(8).I32(0, 2).I32(4, 3)));
  void* a = KerMessFindIe(m, IE_THREAD_HANDLE);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(101u, *static_cast<KER_T_HANDLE*>(a));
  // The two handles share one field id, so their order is all that tells a from b.
  EXPECT_EQ(202u, *static_cast<KER_T_HANDLE*>(KerMessFindNextIe(m, a, IE_THREAD_HANDLE)));

  NET_S_TCPUDP_ADDR peer{5062, Ip("10.9.8.7")};
  StrmClientSendUdpSwCreateChild(&client_, &peer);
  m = NextRequest();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0u, U32(m, CDRI3_IE_NET_UDP_SW_CTRL_CMD));
  // The type and the peer address of the new child are looked up among the message's properties,
  // while the command is a field of the message itself.
  auto* props = static_cast<CDRI3_S_PROPS*>(Cdri3MessPropsFind(m, CDRI3_IE_PROPS));
  ASSERT_NE(nullptr, props);
  EXPECT_EQ(uint32_t(CDRI_E_TYPE_NET_UDP_SW), props->Type);
  auto* got = static_cast<NET_S_TCPUDP_ADDR*>(Cdri3MessPropsFind(m, CDRI3_IE_NET_PEER_ADDR));
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(0, memcmp(&peer, got, sizeof peer));

  StrmClientSendUdpSwStunAddr(&client_);
  m = NextRequest();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(2u, U32(m, CDRI3_IE_NET_UDP_SW_CTRL_CMD));
  // Both pings carry command 3. The error variant is told apart by the presence of an extra field,
  // not by its value.
  for (int asError : {0, 1}) {
    StrmClientSendUdpSwPing(&client_, asError);
    m = NextRequest();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(3u, U32(m, CDRI3_IE_NET_UDP_SW_CTRL_CMD));
    EXPECT_EQ(asError != 0, KerMessFindIe(m, CDRI3_IE_NET_UDP_SW_PING_AS_ERROR) != nullptr);
  }

  // Without a transport nothing is sent; the next request is the marker sent after it.
  client_.Obj.Identity.Handle = 0;
  StrmClientSendUdpSwStunAddr(&client_);
  client_.Obj.Identity.Handle = transport_->handle;
  StrmClientSendUdpSwPing(&client_, 0);
  // Had the request without a transport been sent after all, command 2 would be read here before
  // the marker's 3.
  m = NextRequest();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(3u, U32(m, CDRI3_IE_NET_UDP_SW_CTRL_CMD));
}

// The slots are plain function pointers, so the lambdas put into them cannot capture anything.
// They record what they saw here, through g_calls.
struct TlsCalls {
  int identify = 0;
  bool hadCertificate = false;
  int check = 0;
  int32_t checkedUser = 0;
  int granted = 0;
};
// Has to point at a live TlsCalls before an indication reaches the replaced slots, since they use
// it without a check.
TlsCalls* g_calls = nullptr;

TEST_F(ChanControl, TlsFilterIndicationsAreAnsweredOnlyWhenComplete) {
  TlsCalls calls;
  g_calls = &calls;
  ops_.Identify = [](StrmClient*, X509* cert, int32_t* user) {
    ++g_calls->identify;
    g_calls->hadCertificate = cert != nullptr;
    *user = 55;
    return 1;
  };
  // Overrides the preset grant of 1: user 55 is accepted and any other id refused, while the
  // return value 1 asks for an answer in both cases.
  ops_.Check = [](StrmClient*, int32_t user, int32_t* granted, KerMess*) {
    ++g_calls->check;
    g_calls->checkedUser = user;
    *granted = user == 55;
    return 1;
  };
  ops_.Granted = [](StrmClient*, int32_t) {
    ++g_calls->granted;
    return 0;
  };
  const KER_T_HANDLE from = transport_->handle;
  // The message is released after the handler returns, so the handler must not keep or release it.
  auto send = [&](KerMess* m) {
    StrmClientTlsFltControlInd(&client_, m);
    KerMessRelease(m);
  };
  int32_t identify = CDRI3_E_NET_TLS_FLT_CTRL_CMD_IDENTIFY_USER;
  int32_t check = CDRI3_E_NET_TLS_FLT_CTRL_CMD_CHECK_USER_PERMISSIONS;
  int32_t user = 55;

  // Ignored: no command; CHECK without the user id; a sender other than the transport.
  send(Indication(from));
  KerMess* m = Indication(from);
  KerMessAddIe(&m, &check, CDRI3_IE_NET_TLS_FLT_CTRL_CMD, 4);
  send(m);
  // This indication has both the command and the user id, so the sender is the one reason left to
  // ignore it.
  m = Indication(self_->handle);
  KerMessAddIe(&m, &check, CDRI3_IE_NET_TLS_FLT_CTRL_CMD, 4);
  KerMessAddIe(&m, &user, X509_IE_CLIENT_USER_ID, 4);
  send(m);
  EXPECT_EQ(0, calls.check);

  // IDENTIFY with a whole certificate, then with a truncated one.
  const auto& der = CertDer();
  // Half a certificate cannot be decoded, yet Identify still runs, with null, and its answer is
  // sent. Whether a user without a readable certificate is accepted is thus up to the slot.
  for (uint32_t len : {uint32_t(der.size()), uint32_t(der.size() / 2)}) {
    m = Indication(from);
    KerMessAddIe(&m, &identify, CDRI3_IE_NET_TLS_FLT_CTRL_CMD, 4);
    KerMessAddIe(&m, der.data(), X509_IE_CERT, len);
    send(m);
    EXPECT_EQ(len == der.size(), calls.hadCertificate);
    KerMess* answer = NextRequest();
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(1u, U32(answer, CDRI3_IE_NET_TLS_FLT_CTRL_CMD));
    EXPECT_EQ(55u, U32(answer, X509_IE_CLIENT_USER_ID));
  }
  // The count covers the whole test so far, so it also shows that none of the ignored indications
  // reached Identify.
  EXPECT_EQ(2, calls.identify);

  // CHECK: granted and refused answers; Granted follows only a grant.
  for (int32_t who : {55, 56}) {
    m = Indication(from);
    KerMessAddIe(&m, &check, CDRI3_IE_NET_TLS_FLT_CTRL_CMD, 4);
    KerMessAddIe(&m, &who, X509_IE_CLIENT_USER_ID, 4);
    send(m);
    KerMess* answer = NextRequest();
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(2u, U32(answer, CDRI3_IE_NET_TLS_FLT_CTRL_CMD));
    EXPECT_EQ(uint32_t(who), U32(answer, X509_IE_CLIENT_USER_ID));
    EXPECT_EQ(who == 55 ? 1u : 0u, U32(answer, CDRI3_IE_NET_TLS_FLT_ACCESS_GRANTED));
  }
  EXPECT_EQ(2, calls.check);
  EXPECT_EQ(1, calls.granted);
  // Nothing else was sent: the ignored indications produced no answers.
  EXPECT_EQ(4u, transport_->Count(KER_MESS_GROUP_CDRI3_PVD_CTRL));
  g_calls = nullptr;
}

TEST_F(ChanControl, AnEndpointAnswersThroughTheSlotsAfterItsStandardOnes) {
  // Static because the captureless lambda below can use a static local but not an ordinary one.
  static int granted = 0;
  StrmEndpoint ep{};
  StrmEndpointTlsFltOps ops;
  StrmEndpointOpsTlsDefaults(&ops);
  ops.Granted = [](StrmEndpoint*, int32_t user) {
    granted = user;
    return 0;
  };
  // Both pointers lead into the same table: Ops to its standard endpoint part and ClassOps to the
  // client part inside that. They have to be set together, or the client and endpoint slots would
  // come from different tables.
  ep.Ops = &ops.Endpoint;
  ep.Client.ClassOps = &ops.Endpoint.Client;
  // The copied identity lets the endpoint send from the same handle to the same transport as the
  // fixture's client, so NextRequest sees its answer.
  ep.Client.Obj = client_.Obj;
  // The handler is given the embedded client and has to get back to the endpoint around it before
  // it can call the endpoint's slots.
  ASSERT_EQ(&ep, StrmEndpointOf(&ep.Client));
  KerMess* m = Indication(transport_->handle);
  int32_t check = CDRI3_E_NET_TLS_FLT_CTRL_CMD_CHECK_USER_PERMISSIONS, user = 9;
  KerMessAddIe(&m, &check, CDRI3_IE_NET_TLS_FLT_CTRL_CMD, 4);
  KerMessAddIe(&m, &user, X509_IE_CLIENT_USER_ID, 4);
  // The call goes through the table to check that the defaults installed the endpoint's handler.
  // Check is not replaced, so the preset grant of 1 stands and Granted receives user 9.
  EXPECT_EQ(1, ep.Client.ClassOps->Control(&ep.Client, m));
  KerMessRelease(m);
  KerMess* answer = NextRequest();
  ASSERT_NE(nullptr, answer);
  EXPECT_EQ(1u, U32(answer, CDRI3_IE_NET_TLS_FLT_ACCESS_GRANTED));
  EXPECT_EQ(9, granted);
}

TEST(StrmReqChan, TlsTimerMessagesAreOfTheirGroup) {
  KerMess* m = NetOpenSslMessAlloc(3, 16);
  EXPECT_EQ(KER_MESS_GROUP_NET_OPENSSL, m->Group);
  EXPECT_EQ(3, m->Id);
  // The allocator may provide more room than requested, so the capacity is checked as a lower
  // bound.
  EXPECT_GE(m->Capacity, 16u);
  KerMessRelease(m);
}

}  // namespace
