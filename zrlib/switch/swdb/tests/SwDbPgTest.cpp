// The "SW" DB module on the test cluster: a switch double subscribes and receives the RTP port
// configurations built from the media, network and public-address tables, then what each table
// change resends. The providers' local addresses come from this host's netlink.
#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/fs/fs/FsDbModule.h"
#include "zrlib/fs/fs/FsTypes.h"
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/net/net/tests/FakeNet.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sip/portstack/PsDb.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/sip/sdp/SdpSession.h"
#include "zrlib/switch/progress/SwPrompt.h"
#include "zrlib/switch/swdb/SwDb.h"
#include "zrlib/switch/swdb/SwDbProgress.h"
#include "zrlib/switch/swdb/tests/SwDbTestTables.h"

void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, SwDbModuleDesc());
}

namespace {

using pstest::Double;
constexpr uint16_t kProvider = KER_MESS_GROUP_SW_PROVIDER;
constexpr int kUpdate = KER_MESS_ENUM_SW_PROVIDER_PORT_UPDATE_REQ;
constexpr int kRelease = KER_MESS_ENUM_SW_PROVIDER_PORT_RELEASE_REQ;

std::vector<SW2_S_SDP_PORT_ITF_INFO> Infos(KerMess* m) {
  std::vector<SW2_S_SDP_PORT_ITF_INFO> out;
  for (void* ie = KerMessFindIe(m, SW2_IE_SDP_PORT_ITF_INFO); ie;
       ie = KerMessFindNextIe(m, ie, SW2_IE_SDP_PORT_ITF_INFO))
    out.push_back(*static_cast<SW2_S_SDP_PORT_ITF_INFO*>(ie));
  return out;
}

// Each session as "id:version:" and its media, "a" audio codecs, "v" video, "t" text, e.g.
// "7:0:a0,1,11/v/t".
std::vector<std::string> Sessions(KerMess* m) {
  std::vector<std::string> out;
  for (void* s = KerMessFindIe(m, SDP_IE_SESSION); s; s = KerMessFindNextIe(m, s, SDP_IE_SESSION)) {
    auto* sa = static_cast<SDP_S_SESSION_ATTRIB*>(KerIeFindChild(s, SDP_IE_SESSION_ATTRIB));
    std::string text = std::to_string(sa->Id) + ":" + std::to_string(sa->Version) + ":";
    std::string media;
    for (void* c = KerIeFirstChild(s); c; c = KerIeNextChild(s, c)) {
      int32_t type = KerIeHeader(c)->Type;
      if (type == SDP_IE_MEDIA) {
        SDP_S_MEDIA_ATTRIB* ma = SdpMediaAttrib(c);
        if (!media.empty()) media += "/";
        media += ma->Type == SDP_E_MEDIA_AUDIO ? "a" : ma->Type == SDP_E_MEDIA_VIDEO ? "v" : "t";
        if (ma->Protocol != 1) media += "!proto";
      } else if (type == SDP_IE_CODEC) {
        if (media.back() != 'a' && media.back() != 'v' && media.back() != 't') media += ",";
        media += std::to_string(SdpCodecAttrib(c)->Id);
      }
    }
    out.push_back(text + media);
  }
  return out;
}

std::string Crypto(KerMess* m) {
  auto* ci = static_cast<SW2_S_SDP_PORT_CRYPTO_INFO*>(KerMessFindIe(m, SW2_IE_SDP_PORT_CRYPTO_INFO));
  if (!ci) return "none";
  std::string s;
  for (int32_t v : ci->ValidSuite) s += (s.empty() ? "" : ",") + std::to_string(v);
  return s;
}

// The parts an update names (SW_SDP_PORT_PARTS_GIVEN and the part bits).
uint32_t Parts(KerMess* m) {
  auto* pi = static_cast<SW_S_PORT_INFO*>(KerMessFindIe(m, SW_IE_PORT_INFO));
  uint32_t p = 0;
  if (pi) memcpy(&p, pi->Spec, 4);
  return p;
}

// Each tone of a DB_PROGRESS_TONE_LOAD_IND as "source/language:item,item...".
std::vector<std::string> Tones(KerMess* m) {
  std::vector<std::string> out;
  for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie)) {
    if (KerIeHeader(ie)->Type == SW_IE_PROGRESS_KEY) {
      auto* k = static_cast<SW_S_PROGRESS_KEY*>(ie);
      out.push_back(std::to_string(k->ProgressId) + "/" + std::to_string(k->LanguageId) + ":");
    } else if (KerIeHeader(ie)->Type == SW_IE_PROGRESS_TONE_PATTERN && !out.empty()) {
      auto* items = static_cast<uint32_t*>(ie);
      for (uint32_t k = 0; k < uint32_t(KerIeHeader(ie)->Len) / 4; ++k)
        out.back() +=
            (k ? "," : "") + std::to_string(items[k] >> 16) + "." + std::to_string(items[k] & 0xffff);
    }
  }
  return out;
}

// Each SW_IE_PROGRESS_ENV of a parse answer as "language:" and its commands, blank-separated, each
// "ActionId.Action" and its source: "t<source>/<lang>" tone, "f<file>" a recording, "p<name>" a prompt,
// "x<port>" aux.
std::vector<std::string> Envs(KerMess* m) {
  std::vector<std::string> out;
  for (void* env = KerMessFindIe(m, SW_IE_PROGRESS_ENV); env;
       env = KerMessFindNextIe(m, env, SW_IE_PROGRESS_ENV)) {
    std::string text;
    for (void* ie = KerIeFindChild(env, SW_IE_PROGRESS_CMD); ie;
         ie = KerIeFindNextChild(env, ie, SW_IE_PROGRESS_CMD)) {
      auto* c = static_cast<SW_S_PROGRESS_CMD*>(ie);
      if (text.empty()) text = std::to_string(c->Key.LanguageId) + ":";
      text += " " + std::to_string(c->ActionId) + "." + std::to_string(c->Action);
      if (c->PlaySource == SW_E_PROGRESS_SOURCE_TONE)
        text += "t" + std::to_string(c->Tone.ProgressId) + "/" + std::to_string(c->Tone.LanguageId);
      else if (c->PlaySource == SW_E_PROGRESS_SOURCE_FILE && c->FileId != -1)
        text += "f" + std::to_string(c->FileId) + "@" + std::to_string(c->StorageId);
      else if (c->PlaySource == SW_E_PROGRESS_SOURCE_FILE)
        text += "p" + std::string(c->FileName) + "@" + std::to_string(c->StorageId);
      else if (c->PlaySource == SW_E_PROGRESS_SOURCE_AUX)
        text += "x" + std::to_string(c->Aux);
      if (c->Key.ProgressId != 0) text += "#" + std::to_string(c->Key.ProgressId);
    }
    out.push_back(text.empty() ? "empty" : text);
  }
  return out;
}

int32_t Addr(KerMess* m) {
  auto* a = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR));
  return a ? *a : -1;
}

std::string Text(const NET_S_IP_ADDR& a) {
  char t[NET_ADDR_TEXT_SIZE];
  NetAddrToText(&a, t, sizeof t);
  return t;
}

class SwDbTest : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;
  std::unique_ptr<Double> sw_;
  std::string node_;

  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    NetPvdCollectors collectors = NetLinuxCollectors();
    NetPvdSetCollectors(&collectors);
    kernelInitHook_ = RegisterProviderState;
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([](DbItf* itf) {
      DbItfCatalog(itf)->Tables = DbItfTablesWith(swtest::SwDbTestTables());
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    node_ = std::to_string(ApiDbItfNodeId(s_itf));
    sw_ = std::make_unique<Double>();
    ASSERT_GT(sw_->Start("SwDouble"), 0);
  }
  void TearDown() override {
    DbItfTest::TearDown();
    sw_.reset();
    NetPvdSetCollectors(nullptr);
  }
  void Exec(const std::string& sql) {
    ASSERT_TRUE(db_->Exec(sql.c_str())) << sql << ": " << PQerrorMessage(db_->Pg);
  }
  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  void Send(KerMess* m) { KerMessSendFrom(m, itfHandle_, sw_->handle); }
  void Subscribe() {
    Send(KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_SUBSCRIBE_REQ, 0));
    ASSERT_TRUE(
        sw_->WaitCount(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_GLOBALS_IND, 1));
  }
  // The n-th PORT_UPDATE_REQ (from 1) once it came.
  KerMess* Update(size_t n) {
    if (!sw_->WaitCount(kProvider, kUpdate, n)) return nullptr;
    return sw_->Of(kProvider, kUpdate)[n - 1];
  }
  // The first PORT_UPDATE_REQ of this port after the first `after` ones: the change event of a row
  // written just before the subscription may reach the module after it and resend its port first.
  // The first update after `after` of that port with those parts (a row written before the
  // subscription may still resend a part of its port in between).
  KerMess* UpdateOf(int32_t addr, uint32_t parts, size_t after) {
    for (size_t n = after + 1; sw_->WaitCount(kProvider, kUpdate, n); ++n)
      if (KerMess* m = sw_->Of(kProvider, kUpdate)[n - 1];
          Addr(m) == addr && Parts(m) == (parts | SW_SDP_PORT_PARTS_GIVEN))
        return m;
    return nullptr;
  }
  // A port with a profile of three audio codecs and crypto rows of suites 0, 1 and 10.
  void Port(int32_t addr, const std::string& profile) {
    std::string a = std::to_string(addr);
    Exec("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (" + a + ",'p" + a + "',-1,13)");
    Exec("insert into MEDIA_RTP_PORT (VirtAddr,ProfileId) values (" + a + "," + profile + ")");
    Exec("insert into MEDIA_RTP_CRYPTO (VirtAddr,Priority,Suite) values (" + a + ",5,0),(" + a + ",3,10),(" +
         a + ",4,1)");
  }
  std::string Profile(const std::string& name, int type, int quality) {
    return Value("insert into MEDIA_RTP_PROFILE (Name,Type,Quality) values ('" + name + "'," +
                 std::to_string(type) + "," + std::to_string(quality) + ") returning Id");
  }
  // An RTP interface of the port bound to one address of this node (its own address type).
  std::string Interface(int32_t port, int from, int to, int nat, const std::string& ip) {
    std::string itf = Value("insert into MEDIA_RTP_INTERFACE (VirtAddr,UdpFrom,UdpTo,NatMethod) values (" +
                            std::to_string(port) + "," + std::to_string(from) + "," + std::to_string(to) +
                            "," + std::to_string(nat) + ") returning Id");
    std::string netItf = Value("insert into NET_INTERFACE (NodeId,SystemId,Name) values (" + node_ + ",'t" +
                               itf + "','t" + itf + "') returning Id");
    std::string addr = Value("insert into NET_INTERFACE_ADDR (NodeId,ItfId,IpVersion,IpAddr) values (" +
                             node_ + "," + netItf + ",4,'" + ip + "') returning Id");
    std::string type =
        Value("insert into NET_INTERFACE_ADDR_TYPE (Name) values ('rtp" + itf + "') returning Id");
    Exec("insert into NET_INTERFACE_ADDR_ASSIGN (NodeId,AddrTypeId,AddrId) values (" + node_ + "," + type +
         "," + addr + ")");
    Exec("insert into NET_INTERFACE_BIND (ObjectType,ObjectId,AddrTypeId) values (2," + itf + "," + type +
         ")");
    return itf;
  }
  // Every IPv4 address the providers know.
  static std::vector<std::string> LocalV4() {
    std::vector<std::string> out;
    NetPvdState* s = NetPvdStateGet();
    for (NetPvdLocalAddr* l = NetPvdLocalAddrNext(s, nullptr); l; l = NetPvdLocalAddrNext(s, l))
      if (l->Key.Addr.Version == NET_E_IP_VERSION_VERSION_4) out.push_back(Text(l->Key.Addr));
    return out;
  }
};

TEST_F(SwDbTest, SubscribingSendsEveryPortWithItsWildcardInterfaceProfilesAndSuites) {
  std::string own = Profile("own", MEDIA_RTP_PROFILE_TYPE_PORT, 0);
  std::string low = Profile("low", MEDIA_RTP_PROFILE_TYPE_STATION, 1);
  std::string high = Profile("high", MEDIA_RTP_PROFILE_TYPE_STATION, 5);
  // PCMU, PCMA, telephone-event by Priority, a G729 without its parameter row, H264 with one.
  Exec("insert into MEDIA_RTP_PROFILE_CODEC (ProfileId,Priority,PayloadType,Codec) values (" + own +
       ",20,8,1),(" + own + ",30,0,0),(" + own + ",10,101,11),(" + own + ",25,18,8),(" + own + ",5,99,14)");
  Exec(
      "insert into MEDIA_RTP_PROFILE_CODEC_H264 (Id,ProfileLevelId,PacketizationMode) select Id,4325407,1 "
      "from "
      "MEDIA_RTP_PROFILE_CODEC where Codec=14");
  Port(4097, own);
  Interface(4097, 20000, 20009, 0, "0.0.0.0");
  Subscribe();

  // The subscription sends the one port whole. The change events of the rows written just before it
  // may reach the module after it (on other workers) and send the port again, whole or in part,
  // each time as it is now: the first whole update is judged, and none names another port.
  KerMess* m = UpdateOf(4097, SW_SDP_PORT_PART_ALL, 0);
  ASSERT_TRUE(m);
  for (KerMess* u : sw_->Of(kProvider, kUpdate)) EXPECT_EQ(Addr(u), 4097);
  EXPECT_TRUE(m->Flags & 2) << "the owner handle is marked for the message bus";
  auto* pi = static_cast<SW_S_PORT_INFO*>(KerMessFindIe(m, SW_IE_PORT_INFO));
  ASSERT_TRUE(pi);
  EXPECT_EQ(pi->Type, SW_E_PORT_TYPE_SDP);
  auto* si = static_cast<SW2_S_SDP_PORT_INFO*>(KerMessFindIe(m, SW2_IE_SDP_PORT_INFO));
  ASSERT_TRUE(si);
  EXPECT_EQ(
      std::vector<int32_t>({si->Flags, si->JbDelay, si->JbDepth, si->LongTermGlitch, si->RtcpReportInterval}),
      std::vector<int32_t>({27, 60, 200, 180000, 1000}));
  EXPECT_EQ(std::to_string(si->ProfileId), own);

  // 0.0.0.0 stands for each IPv4 address of the host, each with the interface's range.
  std::vector<std::string> local = LocalV4(), got;
  ASSERT_FALSE(local.empty());
  for (const auto& i : Infos(m)) {
    got.push_back(Text(i.IpAddr));
    EXPECT_EQ(i.PortFrom, 20000);
    EXPECT_EQ(i.PortTo, 20009);
    EXPECT_EQ(i.AddrMode, 0);
    EXPECT_EQ(std::vector<int32_t>(i.Dscp, i.Dscp + 6), std::vector<int32_t>({46, 40, -1, 0, 0, 0}));
  }
  EXPECT_EQ(got, local);

  EXPECT_EQ(Sessions(m),
            std::vector<std::string>({own + ":0:a0,1,11/v14/t", high + ":5:a/v/t", low + ":1:a/v/t"}));
  EXPECT_EQ(Crypto(m), "0,1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1");
  auto* g = static_cast<SW2_S_GLOBAL_INFO*>(
      KerMessFindIe(sw_->Last(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_GLOBALS_IND),
                    SW2_IE_GLOBAL_INFO));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Flags, uint32_t(SW2_GLOBAL_MONITOR_RECORD_WAVE));
}

TEST_F(SwDbTest, EachTableChangeResendsOnlyItsPart) {
  std::string own = Profile("own", MEDIA_RTP_PROFILE_TYPE_PORT, 0);
  Exec("insert into MEDIA_RTP_PROFILE_CODEC (ProfileId,Priority,PayloadType,Codec) values (" + own +
       ",1,0,0)");
  Port(4097, own);
  Port(4098, own);
  std::string itf = Interface(4097, 20000, 20009, 0, "127.0.0.1");
  Subscribe();
  ASSERT_TRUE(Update(2));
  // Each step looks at the updates after the ones before it. A change event may come twice (one per
  // row, or a row written before the subscription whose event came after it): the step takes the
  // first update of each port with its part (and, where given, with the change it looks for) and
  // passes over the others.
  const uint32_t kGiven = SW_SDP_PORT_PARTS_GIVEN;
  auto next = [&](int32_t addr, uint32_t parts, size_t* from,
                  const std::function<bool(KerMess*)>& carries = nullptr) -> KerMess* {
    for (size_t n = *from + 1; sw_->WaitCount(kProvider, kUpdate, n); ++n)
      if (KerMess* m = sw_->Of(kProvider, kUpdate)[n - 1];
          Addr(m) == addr && Parts(m) == parts && (!carries || carries(m))) {
        *from = n;
        return m;
      }
    return nullptr;
  };
  auto count = [&] { return sw_->Count(kProvider, kUpdate); };

  size_t from = count();
  Exec("update MEDIA_RTP_PORT set JbDelay=80 where VirtAddr=4097");
  KerMess* m = next(4097, kGiven, &from);
  ASSERT_TRUE(m);
  EXPECT_EQ(static_cast<SW2_S_SDP_PORT_INFO*>(KerMessFindIe(m, SW2_IE_SDP_PORT_INFO))->JbDelay, 80);
  EXPECT_TRUE(Infos(m).empty());
  EXPECT_TRUE(Sessions(m).empty());
  EXPECT_EQ(Crypto(m), "none");

  // A codec change resends the codec part of every port, in key order.
  from = count();
  Exec("insert into MEDIA_RTP_PROFILE_CODEC (ProfileId,Priority,PayloadType,Codec) values (" + own +
       ",2,8,1)");
  for (int32_t addr : {4097, 4098}) {
    m = next(addr, kGiven | SW_SDP_PORT_PART_CODECS, &from);
    ASSERT_TRUE(m) << addr;
    EXPECT_EQ(Sessions(m), std::vector<std::string>({own + ":0:a1,0/v/t"}));
    EXPECT_TRUE(Infos(m).empty());
    EXPECT_EQ(Crypto(m), "none");
  }

  size_t at = count();
  Exec("update MEDIA_RTP_CRYPTO set Priority=9 where Suite=1");
  for (int32_t addr : {4097, 4098}) {
    from = at;
    m = next(addr, kGiven | SW_SDP_PORT_PART_CRYPTO, &from);
    ASSERT_TRUE(m) << addr;
    EXPECT_EQ(Crypto(m), "1,0,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1");
    EXPECT_TRUE(Sessions(m).empty());
  }

  // An interface change: the interface part, which for 4098 is empty. The event of the interface
  // row written before the subscription may still come now, with 4097's range as it was.
  at = count();
  Exec("update MEDIA_RTP_INTERFACE set UdpTo=20099 where Id=" + itf);
  from = at;
  m = next(4097, kGiven | SW_SDP_PORT_PART_INTERFACES, &from,
           [](KerMess* u) { return !(Infos(u).size() == 1 && Infos(u)[0].PortTo == 20009); });
  ASSERT_TRUE(m);
  ASSERT_EQ(Infos(m).size(), 1u);
  EXPECT_EQ(Infos(m)[0].PortTo, 20099);
  EXPECT_EQ(Crypto(m), "none");
  from = at;
  m = next(4098, kGiven | SW_SDP_PORT_PART_INTERFACES, &from);
  ASSERT_TRUE(m);
  EXPECT_TRUE(Infos(m).empty());

  // Deleting a port releases that port only.
  at = count();
  Exec("delete from MEDIA_RTP_CRYPTO where VirtAddr=4098");
  from = at;
  m = next(4098, kGiven | SW_SDP_PORT_PART_CRYPTO, &from);  // the crypto part of both ports
  ASSERT_TRUE(m);
  EXPECT_EQ(Crypto(m), "-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1");
  from = at;
  ASSERT_TRUE(next(4097, kGiven | SW_SDP_PORT_PART_CRYPTO, &from));
  Exec("delete from MEDIA_RTP_PORT where VirtAddr=4098");
  ASSERT_TRUE(sw_->WaitCount(kProvider, kRelease, 1));
  auto released = sw_->Of(kProvider, kRelease);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(Addr(released[0]), 4098);

  // A new port comes with everything; its crypto rows follow with their own event, which resends the
  // crypto part of both ports. The module's workers run in parallel, so those two may come first.
  at = count();
  Port(4099, own);
  from = at;
  m = next(4099, kGiven | SW_SDP_PORT_PART_ALL, &from);
  ASSERT_TRUE(m);
  EXPECT_EQ(Sessions(m).size(), 1u);
  EXPECT_NE(Crypto(m), "none");
  for (int32_t addr : {4097, 4099}) {
    from = at;
    EXPECT_TRUE(next(addr, kGiven | SW_SDP_PORT_PART_CRYPTO, &from)) << addr;
  }
  // In this step only the new port comes whole (before it, the late event of a row written before
  // the subscription may resend its port whole).
  for (size_t n = at + 1; n <= count(); ++n) {
    KerMess* u = sw_->Of(kProvider, kUpdate)[n - 1];
    if (Parts(u) & SW_SDP_PORT_PART_ALL) {
      EXPECT_EQ(Addr(u), 4099) << n;
    }
  }
}

TEST_F(SwDbTest, TonePatternsComeAtSubscriptionAndAfterEachChangeOfTheToneRows) {
  Subscribe();
  // No tone rows: a load without tones all the same, which lets the switch's programs go.
  ASSERT_EQ(sw_->Count(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_TONE_LOAD_IND), 1u);
  EXPECT_TRUE(
      Tones(sw_->Last(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_TONE_LOAD_IND))
          .empty());
  std::string ring = Value("insert into SW_PROGRESS_SOURCE (Source,Name) values (1,'ringback') returning Id");
  std::string busy = Value("insert into SW_PROGRESS_SOURCE (Source,Name) values (1,'busy') returning Id");
  // A ringback tone: 425 Hz for 1000 ms, 4000 ms of silence, again; the busy tone in English.
  Exec("insert into SW_PROGRESS_TONE (Key_SourceId,Key_LanguageId,Action,Duration) values (" + ring +
       ",0,1,1000),(" + ring + ",0,0,4000),(" + ring + ",0,3,0),(" + busy + ",9,1,500),(" + busy +
       ",9,0,500),(" + busy + ",9,3,0)");
  auto last = [&] {
    return Tones(sw_->Last(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_TONE_LOAD_IND));
  };
  std::vector<std::string> both = {ring + "/0:1.1000,0.4000,3.0", busy + "/9:1.500,0.500,3.0"};
  EXPECT_TRUE(pstest::Eventually([&] {
    return sw_->Count(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_TONE_LOAD_IND) > 0 &&
           last() == both;
  }));

  // 130 steps of one tone: the first 128 reach the switch.
  Exec("insert into SW_PROGRESS_TONE (Key_SourceId,Key_LanguageId,Action,Duration) select " + busy +
       ",1029,1,g from generate_series(1,130) g");
  std::string longTone = busy + "/1029:";
  for (int k = 1; k <= 128; ++k) longTone += (k > 1 ? ",1." : "1.") + std::to_string(k);
  EXPECT_TRUE(pstest::Eventually([&] {
    auto t = last();
    return t.size() == 3 && t[2] == longTone;
  }));

  // A second subscription sends them again, before the global flags.
  size_t loads = sw_->Count(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_TONE_LOAD_IND);
  Send(KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_SUBSCRIBE_REQ, 0));
  ASSERT_TRUE(sw_->WaitCount(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_GLOBALS_IND, 2));
  EXPECT_GE(sw_->Count(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_TONE_LOAD_IND),
            loads + 1);
  EXPECT_EQ(last().size(), 3u);
}

TEST_F(SwDbTest, FixedNatTakesThePublicRangeOnlyWithAMapping) {
  Port(4097, "null");
  Interface(4097, 20000, 20009, 1, "127.0.0.1");
  Interface(4097, 30000, 30009, 1, "127.0.0.2");
  std::string pub = Value("insert into NET_PUBLIC_ADDR (IpAddr) values ('198.51.100.7') returning Id");
  Exec(
      "insert into NET_PUBLIC_ADDR_MAPPING "
      "(NodeId,Protocol,Port_Range,Public_IpAddr,Public_Port,Private_IpAddr,"
      "Private_Port) values (" +
      node_ + ",1,100," + pub + ",40000,'127.0.0.1',20000)");
  // A TCP mapping of the other address does not count.
  Exec(
      "insert into NET_PUBLIC_ADDR_MAPPING "
      "(NodeId,Protocol,Port_Range,Public_IpAddr,Public_Port,Private_IpAddr,"
      "Private_Port) values (" +
      node_ + ",0,100," + pub + ",50000,'127.0.0.2',30000)");
  Subscribe();
  auto infos = Infos(Update(1));
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(Text(infos[0].IpAddr), "127.0.0.1");
  EXPECT_EQ(Text(infos[0].NatIpAddr), "198.51.100.7");
  EXPECT_EQ(infos[0].AddrMode, 1);
  EXPECT_EQ(infos[0].PortFrom, 40000);
  EXPECT_EQ(infos[0].PortTo, 40100);
  EXPECT_EQ(Text(infos[1].IpAddr), "127.0.0.2");
  EXPECT_EQ(infos[1].AddrMode, 0);
  EXPECT_EQ(infos[1].NatIpAddr.Version, 0u);
  EXPECT_EQ(infos[1].PortFrom, 30000);
  EXPECT_EQ(infos[1].PortTo, 30009);
  EXPECT_EQ(Sessions(Update(1)).size(), 0u) << "no profile, no station profiles";
}

TEST_F(SwDbTest, StorageFlagsRequestsAndBindChangesAreAnsweredByKey) {
  Exec("insert into FS_LOGICAL_STORAGE (Service,Flags_Save_File_Evidence) values (5,true)");
  Port(4097, "null");
  Port(4098, "null");
  std::string itf = Interface(4098, 20000, 20009, 0, "127.0.0.1");
  Subscribe();
  auto* g = static_cast<SW2_S_GLOBAL_INFO*>(
      KerMessFindIe(sw_->Last(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_GLOBALS_IND),
                    SW2_IE_GLOBAL_INFO));
  EXPECT_EQ(g->Flags, uint32_t(SW2_GLOBAL_MONITOR_RECORD_WAVE | SW2_GLOBAL_MONITOR_RECORD_SHORT_NAMES));
  Exec("update FS_LOGICAL_STORAGE set Flags_Save_File_Evidence=false");
  ASSERT_TRUE(sw_->WaitCount(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_GLOBALS_IND, 2));
  g = static_cast<SW2_S_GLOBAL_INFO*>(
      KerMessFindIe(sw_->Last(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_GLOBALS_IND),
                    SW2_IE_GLOBAL_INFO));
  EXPECT_EQ(g->Flags, 0u);

  // The binding subscription is the network side's row for this node.
  EXPECT_EQ(
      Value("select count(*) from NET_INTERFACE_BIND_SUBS where MessGroup=67 and MessId=26 and ObjectType=2 "
            "and NodeId=" +
            node_),
      "1");
  ASSERT_TRUE(Update(2));
  // A binding indication of the interface (as the network side sends it): that port's interfaces.
  KerMess* ind =
      KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_SDP_ITF_BIND_IND, 64);
  DBITF_S_EVENT_KEY key{};
  key.PrimaryKey = atoi(itf.c_str());
  key.ParInt = 2;
  KerMessAddIe(&ind, &key, DBITF_IE_EVENT_KEY, kDbEventKeyHead);
  size_t before = sw_->Count(kProvider, kUpdate);
  Send(ind);
  KerMess* m = UpdateOf(4098, SW_SDP_PORT_PART_INTERFACES, before);
  ASSERT_TRUE(m);
  EXPECT_EQ(Infos(m).size(), 1u);
  EXPECT_EQ(Crypto(m), "none");

  // The switch's own requests: one port's configuration, a record answered with the channel alone.
  KerMess* req = KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_PORT_REQ, 16);
  int32_t addr = 4097;
  KerMessAddIe(&req, &addr, IE_PS_VIRT_ADDR, 4);
  before = sw_->Count(kProvider, kUpdate);
  Send(req);
  m = UpdateOf(4097, SW_SDP_PORT_PART_ALL, before);
  ASSERT_TRUE(m);
  EXPECT_EQ(Crypto(m), "0,1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1");
  req = KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_MONITOR_CREATE_RECORD_REQ, 16);
  int32_t channel = 77;
  KerMessAddIe(&req, &channel, SW_IE_CHANNEL_ID, 4);
  Send(req);
  ASSERT_TRUE(
      sw_->WaitCount(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_MONITOR_CREATE_RECORD_CONF, 1));
  KerMess* conf =
      sw_->Last(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_MONITOR_CREATE_RECORD_CONF);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(conf, SW_IE_CHANNEL_ID)), 77);
  EXPECT_FALSE(KerMessFindIe(conf, FS_IE_DB_CREATE_FILE_DESC));
}

class SwDbRecordTest : public SwDbTest {
 protected:
  // DB_MONITOR_CREATE_RECORD_REQ of channel 5 with the monitor's description of a recording named
  // by the template; the answer's description once it came (Result -99 when it had none).
  FS_S_DB_CREATE_FILE_DESC Create(const std::string& name, int32_t id = -1,
                                  int32_t flags = FS_B_FILE_DESC_FLAGS_FORMAT_PATH |
                                                  FS_B_FILE_DESC_FLAGS_CREATE) {
    KerMess* req =
        KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_MONITOR_CREATE_RECORD_REQ,
                   sizeof(FS_S_DB_CREATE_FILE_DESC) + 64);
    int32_t channel = 5;
    KerMessAddIe(&req, &channel, SW_IE_CHANNEL_ID, 4);
    FS_S_DB_CREATE_FILE_DESC d{};
    d.FileDesc.Id = id;
    d.FileDesc.MaxSize = INT64_MAX;
    d.FileDesc.TimeAlive = -1;
    d.FileDesc.Flags = flags;
    d.FileDesc.Service = 5;
    snprintf(d.FileDesc.Name, sizeof d.FileDesc.Name, "%s", name.c_str());
    KerMessAddIe(&req, &d, FS_IE_DB_CREATE_FILE_DESC, sizeof d);
    size_t n = sw_->Count(KER_MESS_GROUP_SW2_PRIVATE, kConf) + 1;
    Send(req);
    FS_S_DB_CREATE_FILE_DESC out{};
    out.Result = -99;
    if (!sw_->WaitCount(KER_MESS_GROUP_SW2_PRIVATE, kConf, n)) return out;
    KerMess* conf = sw_->Of(KER_MESS_GROUP_SW2_PRIVATE, kConf)[n - 1];
    EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(conf, SW_IE_CHANNEL_ID)), 5);
    if (auto* a = static_cast<FS_S_DB_CREATE_FILE_DESC*>(KerMessFindIe(conf, FS_IE_DB_CREATE_FILE_DESC)))
      out = *a;
    return out;
  }
  static constexpr int kConf = KER_MESS_ENUM_SW2_PRIVATE_DB_MONITOR_CREATE_RECORD_CONF;
};

// The monitor's long template: the answer names a new VOICEREC row, kept until it is deleted, with
// the name the storage will open (the day's folder, the local time, the literal parts).
TEST_F(SwDbRecordTest, ACreateRecordMakesTheRecordingsRowAndAnswersItsIdAndName) {
  FS_S_DB_CREATE_FILE_DESC d = Create("%D%Svr_%L_7_%N_100_.pcm");
  ASSERT_EQ(d.Result, FS_E_RESULT_OK);
  ASSERT_GT(d.FileDesc.Id, 0);
  EXPECT_EQ(d.FileDesc.Flags, FS_B_FILE_DESC_FLAGS_CREATE) << "the name is expanded: FORMAT_PATH is cleared";
  EXPECT_EQ(d.FileDesc.Service, 5);
  EXPECT_EQ(d.FileDesc.MaxSize, INT64_MAX);
  const std::string name = d.FileDesc.Name;
  EXPECT_TRUE(
      std::regex_match(name, std::regex(R"((\d{4}-\d\d-\d\d)/vr_\1-\d\d-\d\d-\d\d-\d{6}_7__100_\.pcm)")))
      << name;
  const std::string id = std::to_string(d.FileDesc.Id);
  EXPECT_EQ(
      Value(
          "select Service||'|'||FullName||'|'||coalesce(ValidTime::text,'none')||'|'||Flags_Ref_Eternal::text"
          "||'|'||(CreateTime is not null)::text from FS_FILE where Id=" +
          id),
      "5|" + name + "|none|false|true");

  // Short names within one clock tick still get rows of their own.
  FS_S_DB_CREATE_FILE_DESC a = Create("%D%Svr_%T.wav"), b = Create("%D%Svr_%T.wav");
  ASSERT_EQ(a.Result, FS_E_RESULT_OK);
  ASSERT_EQ(b.Result, FS_E_RESULT_OK);
  EXPECT_NE(a.FileDesc.Id, b.FileDesc.Id);
  EXPECT_NE(std::string(a.FileDesc.Name), std::string(b.FileDesc.Name));
  EXPECT_EQ(Value("select count(*) from FS_FILE where Service=5"), "3");
}

// Descriptions no row is made for: the answer carries the reason and the table stays as it was.
TEST_F(SwDbRecordTest, ADescriptionTheStorageWouldRefuseIsAnsweredWithItsResultAndNoRow) {
  Exec("insert into FS_FILE (Service,FullName,ValidTime) values (5,'taken.pcm',null)");
  const std::string taken = Value("select Id from FS_FILE where FullName='taken.pcm'");
  struct Case {
    const char* what;
    std::string name;
    int32_t id, flags, result;
  } cases[] = {
      {"a name climbing out of the storage", "%D%S..%Sx.pcm", -1, 9, FS_E_RESULT_INVALID_PATH},
      {"a name that would break an evidence line", "%D%Svr_\"x\";.pcm", -1, 9, FS_E_RESULT_INVALID_PATH},
      {"an empty name", "%N", -1, 9, FS_E_RESULT_INVALID_PATH},
      {"a name taken already", "taken.pcm", -1, FS_B_FILE_DESC_FLAGS_CREATE, FS_E_RESULT_ALREADY_EXISTS},
      {"an existing file by its id", "", atoi(taken.c_str()), FS_B_FILE_DESC_FLAGS_CREATE,
       FS_E_RESULT_INVALID_PATH},
      {"a description that does not create", "%D%Svr_%T.pcm", -1, FS_B_FILE_DESC_FLAGS_FORMAT_PATH,
       FS_E_RESULT_INVALID_PATH},
  };
  for (const Case& c : cases) {
    FS_S_DB_CREATE_FILE_DESC d = Create(c.name, c.id, c.flags);
    EXPECT_EQ(d.Result, c.result) << c.what;
    EXPECT_EQ(d.FileDesc.Id, c.id) << c.what;
  }
  EXPECT_EQ(Value("select count(*) from FS_FILE"), "1");
}

class SwDbParseTest : public SwDbTest {
 protected:
  // A parse request of the key with the given parameters (id, value bytes); its answer once it came.
  KerMess* Parse(int32_t program, int32_t lang,
                 const std::vector<std::pair<int32_t, std::string>>& params = {}) {
    KerMess* req =
        KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_REQ, 128);
    SW_S_PROGRESS_KEY key{program, lang};
    KerMessAddIe(&req, &key, SW_IE_PROGRESS_KEY, sizeof key);
    int32_t channel = 33;
    KerMessAddIe(&req, &channel, SW_IE_CHANNEL_ID, 4);
    for (const auto& [id, value] : params) {
      std::string data(reinterpret_cast<const char*>(&id), 4);
      data += value;
      KerMessAddIe(&req, data.data(), SW_IE_PROGRESS_PAR_DATA, uint32_t(data.size()));
    }
    size_t n = sw_->Count(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_CONF);
    Send(req);
    if (!sw_->WaitCount(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_CONF, n + 1))
      return nullptr;
    return sw_->Of(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_CONF)[n];
  }
  std::string Program(const std::string& name) {
    return Value("insert into SW_PROGRESS (Name) values ('" + name + "') returning Id");
  }
  std::string Source(int type, const std::string& name) {
    return Value("insert into SW_PROGRESS_SOURCE (Source,Name) values (" + std::to_string(type) + ",'" +
                 name + "') returning Id");
  }
  // A command: the columns given, the others at their defaults.
  void Command(const std::string& program, int order, const std::string& columns, const std::string& values) {
    Exec("insert into SW_PROGRESS_COMMAND (ProgressId,_Order" + (columns.empty() ? "" : "," + columns) +
         ") values (" + program + "," + std::to_string(order) + (values.empty() ? "" : "," + values) + ")");
  }
  // A call address whose Info text (from byte 20) is the digits.
  static std::string Clip(const std::string& digits) {
    return std::string(20, '\0') + digits + std::string(1, '\0');
  }
};

TEST_F(SwDbParseTest, ProgramIsBuiltForTheLanguageAndEachFallback) {
  std::string prog = Program("announce");
  std::string rec = Source(2, "greeting"), ring = Source(1, "ring"), port = Source(3, "line");
  Exec("insert into SW_PROGRESS_FILE (Key_SourceId,Key_LanguageId,FileId) values (" + rec + ",1029,501),(" +
       rec + ",0,500)");
  Exec("insert into SW_PROGRESS_TONE (Key_SourceId,Key_LanguageId,Action,Duration) values (" + ring +
       ",0,1,1000)");
  Exec("insert into SW_PROGRESS_AUX (Key_SourceId,Key_LanguageId,PortAddr) values (" + port + ",9,4444)");
  // The recording with its built-in prompt (index 1 "error"); a spoken calling number; the aux port,
  // else the tone; a pause; back to the start twice.
  Command(prog, 1, "FileSourceId,FileDefaultId,Priority", rec + ",1,2");
  Command(prog, 2, "Action,Par,ParFmt", "6,3,14");
  Command(prog, 3, "AuxSourceId,ToneSourceId,Priority", port + "," + ring + "," + std::to_string(3 | 1 << 3));
  Command(prog, 4, "Action,Duration", "0,200");
  Command(prog, 5, "Action,Repeat", "2,2");
  Subscribe();
  std::string p = "#" + prog;

  KerMess* m = Parse(atoi(prog.c_str()), 1029, {{SW_E_PROGRESS_PAR_CLIP, Clip("+4 2")}});
  ASSERT_TRUE(m);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFirstIe(m)), 33) << "the channel id comes first";
  auto* info = static_cast<SW_S_PROGRESS_CMD_INFO*>(KerMessFindIe(m, SW_IE_PROGRESS_CMD_INFO));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Key.ProgressId, atoi(prog.c_str()));
  EXPECT_EQ(info->Key.LanguageId, 1029);
  EXPECT_EQ(info->Flags, 0u);
  // Czech, its fallback English, then no language: the tone stands in where the aux port has no row
  // of the language, and without a language the spoken number is left out.
  EXPECT_EQ(Envs(m),
            (std::vector<std::string>{
                "1029: 1.1f501@3" + p + " 1.1pcz/error.pcm@2" + p + " 2.1pcz/nm_04_1.pcm@2" + p +
                    " 3.1pcz/nm_02_2.pcm@2" + p + " 4.1t" + ring + "/0" + p + " 5.0" + p + " 6.2" + p,
                "9: 1.1f500@3" + p + " 1.1pen/error.pcm@2" + p + " 2.1pen/nm_04_1.pcm@2" + p +
                    " 3.1pen/nm_02_1.pcm@2" + p + " 4.1x4444" + p + " 5.0" + p + " 6.2" + p,
                "0: 1.1f500@3" + p + " 1.1punkn/error.pcm@2" + p + " 2.1t" + ring + "/0" + p + " 3.0" + p +
                    " 4.2" + p}));

  // Language 0 parses English first; a parameter that cannot be spoken empties that language only,
  // and the next language takes over its container.
  m = Parse(atoi(prog.c_str()), 0, {{SW_E_PROGRESS_PAR_CLIP, "short"}});
  ASSERT_TRUE(m);
  ASSERT_EQ(Envs(m).size(), 1u);
  EXPECT_EQ(Envs(m)[0].substr(0, 2), "0:");
  m = Parse(atoi(prog.c_str()), 0, {{SW_E_PROGRESS_PAR_CLIP, Clip("7")}});
  ASSERT_TRUE(m);
  ASSERT_EQ(Envs(m).size(), 2u);
  EXPECT_EQ(Envs(m)[0].substr(0, 2), "9:");

  // An unknown program: the channel id alone.
  m = Parse(999999, 9);
  ASSERT_TRUE(m);
  EXPECT_FALSE(KerMessFindIe(m, SW_IE_PROGRESS_CMD_INFO));
  EXPECT_FALSE(KerMessFindIe(m, SW_IE_PROGRESS_ENV));
  EXPECT_TRUE(KerMessFindIe(m, SW_IE_CHANNEL_ID));
}

TEST_F(SwDbParseTest, SequencesAreExpandedOncePerContainer) {
  std::string a = Program("a"), b = Program("b"), ring = Source(1, "ring2");
  Exec("insert into SW_PROGRESS_TONE (Key_SourceId,Key_LanguageId,Action,Duration) values (" + ring +
       ",9,1,100)");
  // a plays b and itself; b plays a tone and a again.
  Command(a, 1, "Action,SequenceId", "4," + b);
  Command(a, 2, "Action,SequenceId", "4," + a);
  Command(b, 1, "ToneSourceId,Priority", ring + ",1");
  Command(b, 2, "Action,SequenceId", "4," + a);
  Subscribe();
  KerMess* m = Parse(atoi(a.c_str()), 9);
  ASSERT_TRUE(m);
  std::vector<std::string> envs = Envs(m);
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_EQ(envs[0], "9: 1.4#" + a + " 2.4#" + a + " 3.1t" + ring + "/9#" + b + " 4.4#" + b);
  // Without a language the tone of language 9 is not there; its step keeps its number.
  EXPECT_EQ(envs[1], "0: 1.4#" + a + " 2.4#" + a + " 4.4#" + b);
}

TEST_F(SwDbParseTest, ADeepChainOfSequencesFailsTheLanguage) {
  // p0 plays p1, p1 plays p2, ... p20: more than 16 levels.
  std::vector<std::string> ids;
  for (int i = 0; i <= 20; ++i) ids.push_back(Program("chain" + std::to_string(i)));
  for (int i = 0; i < 20; ++i) Command(ids[i], 1, "Action,SequenceId", "4," + ids[i + 1]);
  Command(ids[20], 1, "Action", "5");
  Subscribe();
  KerMess* m = Parse(atoi(ids[0].c_str()), 9);
  ASSERT_TRUE(m);
  EXPECT_EQ(Envs(m), (std::vector<std::string>{"empty"}));
  EXPECT_TRUE(KerMessFindIe(m, SW_IE_PROGRESS_CMD_INFO));
}

TEST_F(SwDbParseTest, TestValuesFollowTheParseCountUntilTheCommandsChange) {
  std::string prog = Program("counter");
  Command(prog, 1, "Action,Par,ParFmt", "6,0,6");
  Subscribe();
  // Each parse raises the count: the test values 0, 1, 2 in turn (when this test's parses are the first).
  std::vector<std::string> said;
  for (int i = 0; i < 3; ++i) {
    KerMess* m = Parse(atoi(prog.c_str()), 9);
    ASSERT_TRUE(m);
    said.push_back(Envs(m)[0]);
  }
  uint32_t first = 0;
  while (first < 3 && said[0] != "9: 1.1pen/nm_0" + std::to_string(first) + "_1.pcm@2#" + prog) ++first;
  ASSERT_LT(first, 3u) << said[0];
  EXPECT_EQ(said[1], "9: 1.1pen/nm_0" + std::to_string(first + 1) + "_1.pcm@2#" + prog);
  // A changed command starts the count again.
  Exec("update SW_PROGRESS_COMMAND set Repeat=1 where ProgressId=" + prog);
  EXPECT_TRUE(pstest::Eventually([&] {
    KerMess* m = Parse(atoi(prog.c_str()), 9);
    return m && Envs(m)[0] == "9: 1.1pen/nm_00_1.pcm@2#" + prog;
  }));
}

TEST_F(SwDbParseTest, RecordingOperationsKeepSourcesOtherProgramsPlay) {
  int32_t program = -1, other = -1;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    ApiDbItfBegin(itf);
    program = SwDbProgressDefine(itf, "welcome", 70);
    other = SwDbProgressDefine(itf, "welcome2", 71);
    ApiDbItfEnd(itf, 2);
  }));
  ASSERT_GT(program, 0);
  std::string p = std::to_string(program), o = std::to_string(other);
  EXPECT_EQ(Value("select Flags_Auto_Delete::text from SW_PROGRESS where Id=" + p), "true");
  std::string src = Value("select Id from SW_PROGRESS_SOURCE where Name='welcome' and Source=2");
  EXPECT_EQ(Value("select FileId from SW_PROGRESS_FILE where Key_LanguageId=0 and Key_SourceId=" + src),
            "70");
  EXPECT_EQ(
      Value("select FileSourceId||'/'||Action||'/'||(Priority&2) from SW_PROGRESS_COMMAND where ProgressId=" +
            p),
      src + "/1/2");

  // Defining it again updates: the same program, the same first command, the new file.
  ASSERT_TRUE(Run([&](DbItf* itf) {
    ApiDbItfBegin(itf);
    EXPECT_EQ(SwDbProgressDefine(itf, "welcome", 72), program);
    EXPECT_EQ(SwDbProgressFileSet(itf, "welcome", 1029, 73), atoi(src.c_str()));
    EXPECT_GT(SwDbProgressCommandAdd(itf, other, atoi(src.c_str())), 0);
    EXPECT_GT(SwDbProgressCommandAdd(itf, other, 987654), 0);
    ApiDbItfEnd(itf, 2);
  }));
  EXPECT_EQ(Value("select count(*) from SW_PROGRESS_COMMAND where ProgressId=" + p), "1");
  EXPECT_EQ(Value("select FileId from SW_PROGRESS_FILE where Key_LanguageId=0 and Key_SourceId=" + src),
            "72");
  EXPECT_EQ(Value("select min(FileSourceId) from SW_PROGRESS_COMMAND where ProgressId=" + o), "-1")
      << "an unknown source is not named";

  // Removing the Czech file leaves the source (it has another); removing the last one clears the
  // program's commands but keeps the source that the other program plays.
  ASSERT_TRUE(Run([&](DbItf* itf) {
    ApiDbItfBegin(itf);
    SwDbProgressUpdateFiles(itf, program, 1029, "welcome");
    ApiDbItfEnd(itf, 2);
  }));
  EXPECT_EQ(Value("select FileSourceId from SW_PROGRESS_COMMAND where ProgressId=" + p), src);
  ASSERT_TRUE(Run([&](DbItf* itf) {
    ApiDbItfBegin(itf);
    SwDbProgressUpdateFiles(itf, program, 0, "welcome");
    ApiDbItfEnd(itf, 2);
  }));
  EXPECT_EQ(Value("select FileSourceId from SW_PROGRESS_COMMAND where ProgressId=" + p), "-1");
  EXPECT_EQ(Value("select count(*) from SW_PROGRESS_SOURCE where Id=" + src), "1");

  // Deleting the other program's commands takes its own source with it, and the shared one now too.
  std::string src2 = Value("select Id from SW_PROGRESS_SOURCE where Name='welcome2'");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    ApiDbItfBegin(itf);
    SwDbProgressDeleteCommands(itf, other);
    ApiDbItfEnd(itf, 2);
  }));
  EXPECT_EQ(Value("select count(*) from SW_PROGRESS_COMMAND where ProgressId=" + o), "0");
  EXPECT_EQ(Value("select count(*) from SW_PROGRESS_SOURCE where Id in (" + src + "," + src2 + ")"), "0");
  EXPECT_EQ(Value("select count(*) from SW_PROGRESS_FILE where Key_SourceId=" + src2), "0");
}

}  // namespace
