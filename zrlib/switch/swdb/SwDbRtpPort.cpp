// PORT_UPDATE_REQ of an RTP port from the media, network and public-address tables.
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sip/sdp/SdpCodecFmtp.h"
#include "zrlib/sip/sdp/SdpSession.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/swdb/SwDb.h"

namespace {

constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 128, 0, 0};
const DbCursorParam kOneInt[] = {kInt};
// In the order of the mapping query: private address, private port, protocol.
const DbCursorParam kNatParams[] = {kText, kInt, kInt};

const DbCursor kPortAll = {"SW_DB_RTP_PORT_ALL", &MEDIA_RTP_PORT, nullptr, nullptr, 0, 0, nullptr, {}};
const DbCursor kPort1 = {"SW_DB_RTP_PORT_Q1", &MEDIA_RTP_PORT, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kItf1 = {"SW_DB_RTP_INTERFACE_Q1", &MEDIA_RTP_INTERFACE, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kCrypto1 = {"SW_DB_RTP_CRYPTO_Q1", &MEDIA_RTP_CRYPTO, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kProfile1 = {"SW_DB_RTP_PROFILE_Q1", &MEDIA_RTP_PROFILE, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kCodec1 = {
    "SW_DB_RTP_CODEC_Q1", &MEDIA_RTP_PROFILE_CODEC, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kG729 = {
    "SW_DB_RTP_G729_Q1", &MEDIA_RTP_PROFILE_CODEC_G729, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kH264 = {
    "SW_DB_RTP_H264_Q1", &MEDIA_RTP_PROFILE_CODEC_H264, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kH265 = {
    "SW_DB_RTP_H265_Q1", &MEDIA_RTP_PROFILE_CODEC_H265, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kOpus = {
    "SW_DB_RTP_OPUS_Q1", &MEDIA_RTP_PROFILE_CODEC_OPUS, nullptr, nullptr, 0, 1, kOneInt, {}};

// Laid over the rows of NetDbGetBindIter, so the fields must keep the order and types of that
// result.
struct BindRow {
  int32_t Id;
  char* IpAddr;
};

// The public side of a FIXED mapping: {IpAddr, Port, PortRange}.
struct NatRow {
  char* IpAddr;
  int32_t Port, PortRange;
};
// The offsets 0, 8 and 12 are those of NatRow with 8-byte pointers. A change to the struct has to
// be repeated here, or values land in the wrong fields.
const DbColumn kNatCols[] = {{DB_COL_VARCHAR, "IPADDR", 0, 128, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                             {DB_COL_INTEGER, "PORT", 8, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                             {DB_COL_INTEGER, "PORTRANGE", 12, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1}};
const DbTable kNatShape = {"SW_DB_NAT_ROW",
                           DB_TABLE_F_SHAPE,
                           0,
                           0,
                           sizeof(NatRow),
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           0,
                           nullptr,
                           3,
                           kNatCols,
                           0,
                           nullptr,
                           0,
                           nullptr,
                           0,
                           nullptr,
                           {}};
const DbCursor kNat = {"SW_DB_NAT_MAPPING", &kNatShape, nullptr, nullptr, 0, 3, kNatParams, {}};

constexpr int32_t kUdp = 1, kNatFixed = 1, kRtpAvpf = 1;
constexpr uint32_t kInsert = 1, kUpdate = 2, kDelete = 4;

// Only the pointer is atomic; the text is not copied. A name passed to SwDbSetSessionName must
// stay valid and unchanged as long as a worker may still build sessions from it.
std::atomic<const char*> g_sessionName{"QovPro"};

KER_T_HANDLE Self() {
  return ApiDbItfModuleProcess();
}

bool IsHex(char c) {
  return isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

void SwDbSetSessionName(const char* name) {
  // Null brings the default back, so the pointer read by SwDbRtpProfileAdd is never null.
  g_sessionName = name ? name : "QovPro";
}

int SwDbAddrFromText(const char* text, NET_S_IP_ADDR* out) {
  if (!text) return 0;
  const char* p = text;
  while (*p && IsHex(*p)) ++p;
  if (!*p || *p == '.' || *p == 'x' || *p == 'X') return NetAddrFromTextV4(out, text, -1) == 1;
  if (*p == ':') return NetAddrFromTextV6(out, text, -1) == 1;
  return 0;
}

int SwDbRtpItfRange(const MEDIA_S_RTP_INTERFACE* row, int32_t* from, int32_t* to) {
  int32_t f = row->UdpFrom, t = row->UdpTo;
  int changed = 0;
  // Both ends unset means that no range was configured. One unset end is treated as a mistake
  // instead and corrected below, with 1 returned so that the caller can log it.
  if (f <= 0 && t <= 0) {
    *from = SW_DB_DEFAULT_UDP_FROM;
    *to = SW_DB_DEFAULT_UDP_TO;
    return 0;  // the documented default, nothing to report
  }
  // The start is settled before the end, because the end is checked against it. The cap of 65534
  // leaves room for f + 1: 70000 to 0 becomes 65534 to 65535, and 0 to 5000 becomes 1024 to 5000.
  // A start such as 500 is kept.
  if (f <= 0) f = 1024, changed = 1;
  if (f > 65534) f = 65534, changed = 1;
  if (t > 65535) t = 65535, changed = 1;
  if (t <= f) t = f + 1, changed = 1;
  *from = f;
  *to = t;
  return changed;
}

void SwDbRtpItfInfoAdd(DbItf* itf, KerMess** slot, const MEDIA_S_RTP_INTERFACE* row,
                       const NET_S_IP_ADDR* addr) {
  // Begins as the local view of the address; a FIXED mapping then replaces the ports with the
  // public ones. The same row is passed once per address, so nothing in it may be changed here.
  SW2_S_SDP_PORT_ITF_INFO info{};
  info.IpAddr = *addr;
  SwDbRtpItfRange(row, &info.PortFrom, &info.PortTo);
  // -1 means that audio or video has no value of its own and takes the general one, which also
  // fills the third slot.
  info.Dscp[0] = row->DscpAudio != -1 ? row->DscpAudio : row->Dscp;
  info.Dscp[1] = row->DscpVideo != -1 ? row->DscpVideo : row->Dscp;
  info.Dscp[2] = row->Dscp;
  info.AddrMode = row->NatMethod;
  if (row->NatMethod == kNatFixed) {
    // FIXED is withdrawn until a mapping is found. Without one, or with a public address that
    // can't be parsed, the interface goes out with its local ports and mode 0.
    info.AddrMode = 0;
    char text[NET_ADDR_TEXT_SIZE];
    NetAddrToText(addr, text, sizeof text);
    // The mapping is keyed by the row's own start port, as the public side was configured for it.
    auto* nat = static_cast<NatRow*>(ApiDbItfGetSql(
        itf,
        "select A.IpAddr,M.Public_Port as Port,M.Port_Range as PortRange from NET_PUBLIC_ADDR_MAPPING as M "
        "join "
        "NET_PUBLIC_ADDR as A on M.Public_IpAddr = A.Id where M.Private_IpAddr=$1 and M.Private_Port=$2 and "
        "M.Protocol=$3",
        &kNat, 3, text, row->UdpFrom, kUdp));
    NET_S_IP_ADDR pub{};
    if (nat && SwDbAddrFromText(nat->IpAddr, &pub)) {
      info.NatIpAddr = pub;
      info.PortFrom = nat->Port;
      // The end is the start plus the range: port 30000 with a range of 100 gives 30000 to 30100.
      info.PortTo = nat->Port + nat->PortRange;
      info.AddrMode = kNatFixed;
    }
  }
  KerMessAddIe(slot, &info, SW2_IE_SDP_PORT_ITF_INFO, sizeof info);
}

uint32_t SwDbRtpPortInterfaces(DbItf* itf, KerMess** slot, int32_t virtAddr) {
  // Rows and addresses are collected in vectors first, because the work on each of them runs
  // statements of its own and a row is only good until the next one.
  std::vector<MEDIA_S_RTP_INTERFACE> rows;
  DbItfIterator* it = ApiDbItfIteratorSql(
      itf, 0, "select * from MEDIA_RTP_INTERFACE where VirtAddr=$1 order by Id", &kItf1, 1, virtAddr);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
    rows.push_back(*static_cast<MEDIA_S_RTP_INTERFACE*>(r));
  uint32_t added = 0;
  for (const MEDIA_S_RTP_INTERFACE& row : rows) {
    int32_t from, to;
    // Called here for the log only; SwDbRtpItfInfoAdd works the range out again from the same row,
    // so both see the same values.
    if (SwDbRtpItfRange(&row, &from, &to))
      KerLogText(1, "SW DB: RTP interface %d of port %d: UDP range %d-%d taken as %d-%d\n", row.Id, virtAddr,
                 row.UdpFrom, row.UdpTo, from, to);
    // Tests the corrected range, not the configured one. A start of 0 has become 1024 by now and
    // gives no warning, while 500 does.
    if (from < 1024)
      KerLogText(1, "SW DB: RTP interface %d of port %d: UDP range %d-%d lies in the privileged ports\n",
                 row.Id, virtAddr, from, to);
    std::vector<NET_S_IP_ADDR> addrs;
    DbItfIterator* bind = NetDbGetBindIter(itf, NET_INTERFACE_BIND_TYPE_MEDIA_RTP_INTERFACE, row.Id);
    for (void* r = bind ? ApiDbItfFirst(bind) : nullptr; r; r = ApiDbItfNext(bind)) {
      NET_S_IP_ADDR a{};
      // Text that is no address is skipped, and the other bindings of the interface still count.
      if (SwDbAddrFromText(static_cast<BindRow*>(r)->IpAddr, &a)) addrs.push_back(a);
    }
    for (const NET_S_IP_ADDR& a : addrs) {
      if (!NetAddrIsAny(&a)) {
        SwDbRtpItfInfoAdd(itf, slot, &row, &a);
        ++added;
        continue;
      }
      // A wildcard stands for every local address of its version the providers know.
      NetPvdState* s = NetPvdStateGet();
      std::vector<NET_S_IP_ADDR> local;
      // Without provider state a wildcard yields no address at all, and the wildcard itself is not
      // sent. The addresses are copied before use, so the walk over the provider's list is
      // finished before any statement runs.
      if (s)
        for (NetPvdLocalAddr* l = NetPvdLocalAddrNext(s, nullptr); l; l = NetPvdLocalAddrNext(s, l))
          if (l->Key.Addr.Version == a.Version) local.push_back(l->Key.Addr);
      for (const NET_S_IP_ADDR& l : local) {
        SwDbRtpItfInfoAdd(itf, slot, &row, &l);
        ++added;
      }
    }
  }
  // Counts the entries written, not the table rows: one interface bound to a wildcard may add
  // several, and one without a usable address adds none.
  return added;
}

namespace {

template <class Row>
const Row* ParamRow(DbItf* itf, const char* sql, const DbCursor* cursor, int32_t id) {
  // The row is found by the id of the codec row, which both tables share. It is valid only until
  // the next statement, so callers copy what they need at once.
  return static_cast<const Row*>(ApiDbItfGetSql(itf, sql, cursor, 1, id));
}

// The codec group of one row; false when its parameter row is missing (the codec is left out).
bool CodecAdd(DbItf* itf, KerMsgCursor* c, const MEDIA_S_RTP_PROFILE_CODEC& row) {
  SDP_S_RTP_G729_ATTRIB g729{};
  SDP_S_RTP_H264_ATTRIB h264{};
  SDP_S_RTP_H265_ATTRIB h265{};
  SDP_S_RTP_OPUS_ATTRIB opus{};
  // Names the parameter field to write after the general attributes. It stays 0 for codecs without
  // a parameter table, and then none of the structs above is sent.
  int32_t extra = 0;
  switch (row.Codec) {
    case SDP_E_RTP_CODEC_G729: {
      auto* p = ParamRow<MEDIA_S_RTP_PROFILE_CODEC_G729>(
          itf, "select * from MEDIA_RTP_PROFILE_CODEC_G729 where Id=$1", &kG729, row.Id);
      // The parameters are read before the codec group is opened, so leaving here writes nothing
      // and the cursor stays where it was.
      if (!p) return false;
      SdpG729AttribInit(&g729);
      g729.Capability = uint32_t(p->Capability);
      extra = SDP_IE_RTP_G729_ATTRIB;
      break;
    }
    case SDP_E_RTP_CODEC_H264: {
      auto* p = ParamRow<MEDIA_S_RTP_PROFILE_CODEC_H264>(
          itf, "select * from MEDIA_RTP_PROFILE_CODEC_H264 where Id=$1", &kH264, row.Id);
      if (!p) return false;
      SdpH264AttribInit(&h264);
      h264.ProfileLevelId = p->ProfileLevelId;
      h264.PacketizationMode = p->PacketizationMode;
      extra = SDP_IE_RTP_H264_ATTRIB;
      break;
    }
    case SDP_E_RTP_CODEC_H265: {
      auto* p = ParamRow<MEDIA_S_RTP_PROFILE_CODEC_H265>(
          itf, "select * from MEDIA_RTP_PROFILE_CODEC_H265 where Id=$1", &kH265, row.Id);
      if (!p) return false;
      h265.ProfileSpace = p->ProfileSpace;
      h265.ProfileId = p->ProfileId;
      h265.LevelId = p->LevelId;
      extra = SDP_IE_RTP_H265_ATTRIB;
      break;
    }
    case SDP_E_RTP_CODEC_OPUS:
      if (!ParamRow<MEDIA_S_RTP_PROFILE_CODEC_OPUS>(
              itf, "select * from MEDIA_RTP_PROFILE_CODEC_OPUS where Id=$1", &kOpus, row.Id))
        return false;
      SdpOpusAttribInit(&opus);
      extra = SDP_IE_RTP_OPUS_ATTRIB;
      break;
    default:
      break;
  }
  SDP_S_CODEC_ATTRIB a;
  SdpCodecAttribInit(&a, row.Codec, row.PayloadType);
  a.PacketTime = row.PacketTime;
  a.ClockRate = row.ClockRate;
  a.Channels = row.Channels;
  // From here on nothing returns early, so each opened group is also left again. The general
  // attributes come first, then at most one parameter field.
  KerMsgCursorOpen(c, SDP_IE_CODEC);
  KerMsgCursorAdd(c, &a, SDP_IE_RTP_CODEC_ATTRIB, sizeof a);
  if (extra == SDP_IE_RTP_G729_ATTRIB) KerMsgCursorAdd(c, &g729, extra, sizeof g729);
  if (extra == SDP_IE_RTP_H264_ATTRIB) KerMsgCursorAdd(c, &h264, extra, sizeof h264);
  if (extra == SDP_IE_RTP_H265_ATTRIB) KerMsgCursorAdd(c, &h265, extra, sizeof h265);
  if (extra == SDP_IE_RTP_OPUS_ATTRIB) KerMsgCursorAdd(c, &opus, extra, sizeof opus);
  // Back to the session level, so that the next codec lands beside this one and not inside it.
  KerMsgCursorLeave(c, 1);
  return true;
}

}  // namespace

// The cursor stands inside the session. Each media is followed directly by its codec groups, as
// every reader of the session model (SdpView, SdpNextCodec) expects.
void SwDbRtpProfileCodecs(DbItf* itf, KerMsgCursor* c, int32_t profileId) {
  // The codecs are read once and then sorted into the three media. Rows audio A, video V, audio B
  // come out as audio, A, B, video, V, text; inside a medium the order by priority is kept.
  std::vector<MEDIA_S_RTP_PROFILE_CODEC> rows;
  DbItfIterator* it = ApiDbItfIteratorSql(
      itf, 0, "select * from MEDIA_RTP_PROFILE_CODEC where ProfileId=$1 order by Priority desc, Id", &kCodec1,
      1, profileId);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
    rows.push_back(*static_cast<MEDIA_S_RTP_PROFILE_CODEC*>(r));
  for (int32_t type : {SDP_E_MEDIA_AUDIO, SDP_E_MEDIA_VIDEO, SDP_E_MEDIA_TEXT}) {
    SDP_S_MEDIA_ATTRIB ma;
    SdpMediaAttribInit(&ma);
    ma.Type = type;
    ma.Protocol = kRtpAvpf;
    // Each medium is written even if the profile has no codec for it, so a session has audio,
    // video and text in this order every time.
    KerMsgCursorOpen(c, SDP_IE_MEDIA);
    KerMsgCursorAdd(c, &ma, SDP_IE_MEDIA_ATTRIB, sizeof ma);
    KerMsgCursorLeave(c, 1);
    for (const MEDIA_S_RTP_PROFILE_CODEC& row : rows) {
      const SdpRtpCodecInfo* info = SdpRtpCodecLookup(row.Codec);
      // A codec missing from the lookup table matches no medium and is left out without a message.
      if (!info || info->MediaType != type) continue;
      CodecAdd(itf, c, row);
    }
  }
}

void SwDbRtpProfileAdd(DbItf* itf, KerMess** slot, const MEDIA_S_RTP_PROFILE* profile) {
  KerMsgCursor c;
  KerMsgCursorInit(&c, slot);
  KerMsgCursorOpen(&c, SDP_IE_SESSION);
  SDP_S_SESSION_ATTRIB sa;
  SdpSessionAttribInit(&sa);
  // The session attributes carry table values: the profile's id as session id and its quality as
  // version. The cast through uint32_t prevents sign extension, so -1 becomes 4294967295 and does
  // not fill all 64 bits.
  sa.Id = uint64_t(uint32_t(profile->Id));
  sa.Version = uint64_t(uint32_t(profile->Quality));
  KerMsgCursorAdd(&c, &sa, SDP_IE_SESSION_ATTRIB, sizeof sa);
  KerMsgCursorAddStr(&c, g_sessionName.load(), SDP_IE_SESSION_NAME);
  SwDbRtpProfileCodecs(itf, &c, profile->Id);
  KerMsgCursorLeave(&c, 0);
  KerMsgCursorClear(&c);
}

KerMess* SwDbRtpPortBuild(DbItf* itf, const MEDIA_S_RTP_PORT* row, uint32_t parts) {
  // The owner releases the half-built message if a statement throws. The helpers get the slot and
  // not the pointer, because adding a field may replace the message.
  DbMessOwner m(KerMessNew(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_UPDATE_REQ,
                           SW_DB_PORT_UPDATE_CAPACITY));
  int32_t addr = row->VirtAddr;
  KerMessAddIe(m.Slot(), &addr, IE_PS_VIRT_ADDR, 4);
  KerMessAddThreadHandleIe(m.Slot(), 0);
  SW_S_PORT_INFO pi{};
  pi.Type = SW_E_PORT_TYPE_SDP;
  // Which parts follow, so that the switch replaces only those (an interface part may be empty).
  uint32_t given = parts | SW_SDP_PORT_PARTS_GIVEN;
  memcpy(pi.Spec, &given, 4);
  KerMessAddIe(m.Slot(), &pi, SW_IE_PORT_INFO, sizeof pi);
  SW2_S_SDP_PORT_INFO si{
      row->Flags, row->JbDelay, row->JbDepth, row->LongTermGlitch, row->RtcpReportInterval, row->ProfileId};
  KerMessAddIe(m.Slot(), &si, SW2_IE_SDP_PORT_INFO, sizeof si);
  // With none of the part bits set, only the fields above are sent: address, thread handle, port
  // info and the port's own settings.
  bool all = parts & SW_DB_PART_ALL;
  if (all || (parts & SW_DB_PART_INTERFACES)) SwDbRtpPortInterfaces(itf, m.Slot(), row->VirtAddr);
  if (all || (parts & SW_DB_PART_CODECS)) {
    std::vector<MEDIA_S_RTP_PROFILE> profiles;
    std::vector<std::string> keep;
    // The port's own profile comes first if its row exists, followed by the station profiles from
    // the highest quality down.
    if (auto* own = static_cast<MEDIA_S_RTP_PROFILE*>(ApiDbItfGetSql(
            itf, "select * from MEDIA_RTP_PROFILE where Id=$1", &kProfile1, 1, row->ProfileId)))
      profiles.push_back(*own);
    DbItfIterator* it =
        ApiDbItfIteratorSql(itf, 0, "select * from MEDIA_RTP_PROFILE where Type=$1 order by Quality desc, Id",
                            &kProfile1, 1, int32_t(MEDIA_RTP_PROFILE_TYPE_STATION));
    for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
      profiles.push_back(*static_cast<MEDIA_S_RTP_PROFILE*>(r));
    // This loop runs statements for each profile, so the list had to be complete before it starts.
    for (MEDIA_S_RTP_PROFILE& p : profiles) {
      p.Name = nullptr;  // not used; the row memory is gone after the next statement
      SwDbRtpProfileAdd(itf, m.Slot(), &p);
    }
  }
  if (all || (parts & SW_DB_PART_CRYPTO)) {
    SW2_S_SDP_PORT_CRYPTO_INFO ci;
    // -1 marks a free entry. The field is sent even when no suite is found, so that the switch can
    // tell an empty list from one that was not part of the update.
    for (int32_t& s : ci.ValidSuite) s = -1;
    uint32_t n = 0;
    DbItfIterator* it = ApiDbItfIteratorSql(
        itf, 0, "select * from MEDIA_RTP_CRYPTO where VirtAddr=$1 order by Priority desc, Id", &kCrypto1, 1,
        row->VirtAddr);
    // The limit of 12 counts accepted suites only. A value out of range takes no place, so with 15
    // valid rows the 12 of highest priority are kept.
    for (void* r = it ? ApiDbItfFirst(it) : nullptr; r && n < 12; r = ApiDbItfNext(it)) {
      int32_t suite = static_cast<MEDIA_S_RTP_CRYPTO*>(r)->Suite;
      if (suite >= 0 && suite <= SW_DB_CRYPTO_SUITE_MAX) ci.ValidSuite[n++] = suite;
    }
    KerMessAddIe(m.Slot(), &ci, SW2_IE_SDP_PORT_CRYPTO_INFO, sizeof ci);
  }
  return m.Release();
}

void SwDbRtpPortUpdate(DbItf* itf, KER_T_HANDLE dest, const MEDIA_S_RTP_PORT* row, uint32_t parts) {
  KerMess* m = SwDbRtpPortBuild(itf, row, parts);
  // Without a destination the message is still built, with all its statements and log lines, and
  // then released here, since nobody else takes it over.
  if (!dest) {
    KerMessRelease(m);
    return;
  }
  KerMessSendFrom(m, dest, Self());
}

void SwDbRtpPortsUpdateAll(DbItf* itf, KER_T_HANDLE dest, uint32_t parts) {
  // Copied in full first, because building each port runs many statements while the iterator would
  // still be open.
  std::vector<MEDIA_S_RTP_PORT> rows;
  DbItfIterator* it =
      ApiDbItfIteratorSql(itf, 0, "select * from MEDIA_RTP_PORT order by VirtAddr", &kPortAll, 0);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
    rows.push_back(*static_cast<MEDIA_S_RTP_PORT*>(r));
  for (const MEDIA_S_RTP_PORT& row : rows) SwDbRtpPortUpdate(itf, dest, &row, parts);
}

void SwDbRtpPortChanged(DbItf* itf, KER_T_HANDLE dest, KerMess* ind) {
  uint32_t events = DbNotifyEvent(ind);
  // All keys of the indication are gathered before the first statement. Fields too short to hold a
  // key are passed over.
  std::vector<int32_t> keys;
  for (void* ie = KerMessFindIe(ind, DBITF_IE_EVENT_KEY); ie;
       ie = KerMessFindNextIe(ind, ie, DBITF_IE_EVENT_KEY))
    if (uint32_t(KerIeHeader(ie)->Len) >= kDbEventKeyHead)
      keys.push_back(static_cast<const DBITF_S_EVENT_KEY*>(ie)->PrimaryKey);
  for (int32_t key : keys) {
    // A delete is answered from the key alone, as the row no longer exists. It is tested first, so
    // it wins if the indication also carries other event bits.
    if (events & kDelete) {
      if (dest) KerMessSendFrom(SwPortReleaseReqCreate(key), dest, Self());
      continue;
    }
    if (!(events & (kInsert | kUpdate))) continue;
    auto* row = static_cast<MEDIA_S_RTP_PORT*>(
        ApiDbItfGetSql(itf, "select * from MEDIA_RTP_PORT where VirtAddr=$1", &kPort1, 1, key));
    // The row may have gone between the event and this query; then there is nothing to send for
    // the key.
    if (!row) continue;
    MEDIA_S_RTP_PORT copy = *row;
    // The copy is needed because the build runs statements that end the life of row. A new port
    // gets all its parts; a changed one only the base, so the switch keeps the interfaces, codecs
    // and crypto it already has.
    SwDbRtpPortUpdate(itf, dest, &copy, (events & kInsert) ? SW_DB_PART_ALL : SW_DB_PART_BASE);
  }
}
