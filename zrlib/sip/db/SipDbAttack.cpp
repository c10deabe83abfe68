// Attacks SIP-Net detected: the source blocked by one IP filter rule per enabled transport of the
// port and written to SIP_STACK_ATTACK_LOG (DB_PORT_ATTACK_DETECTED, answered DB_PORT_ATTACK_BLOCKED
// with the rules), and unblocked again when the attack stopped (DB_PORT_ATTACK_STOPPED).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstring>
#include <string>
#include <vector>

#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/db/db/DbItf.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sip/db/SipDb.h"
#include "zrlib/sip/db/SipDbShared.h"
#include "zrlib/sip/portstack/PsStack.h"
#include "zrlib/sip/portstack/PsTypes.h"

namespace {

using sipdb::Ie;

constexpr DbCursorParam kI = sipdb::kIntParam;
constexpr DbCursorParam kT = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 255, 0, 0};
constexpr DbCursorParam kPacket = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, SipDbAttackPacketMax + 1, 0, 0};

using sipdb::IntRow;
using sipdb::kIntShape;

struct CfgRow {
  int32_t UdpEnable, UdpPort, TcpEnable, TcpPort, TlsEnable, TlsPort;
};
#define O(F) uint32_t(offsetof(CfgRow, F))
const DbColumn kCfgCols[] = {
    {DB_COL_INTEGER, "UDPENABLE", O(UdpEnable), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_INTEGER, "UDPPORT", O(UdpPort), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_INTEGER, "TCPENABLE", O(TcpEnable), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_INTEGER, "TCPPORT", O(TcpPort), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_INTEGER, "TLSENABLE", O(TlsEnable), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_INTEGER, "TLSPORT", O(TlsPort), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
};
#undef O
const DbTable kCfgShape = {.Name = "SIP_DB_ATK_CFG",
                           .Flags = DB_TABLE_F_SHAPE,
                           .RecordSize = sizeof(CfgRow),
                           .ColumnCount = sizeof kCfgCols / sizeof kCfgCols[0],
                           .Columns = kCfgCols};

// The offending message as the message's data: valid UTF-8, cut on a character boundary to fit
// the column.
std::string Packet(KerMess* m) {
  uint32_t n = StrmDataMessLen(m);
  if (!n) return {};
  std::string raw(n, '\0');
  raw.resize(StrmDataPeek(m, raw.data(), n));
  // A NUL would end the text early; the cleaner replaces what is no character.
  for (char& c : raw)
    if (c == 0) c = ' ';
  std::vector<char> out(raw.size() * 3 + 4);
  uint32_t len = PsUtf8Clean(raw.c_str(), uint32_t(raw.size()), out.data(), uint32_t(out.size()));
  if (len > SipDbAttackPacketMax) {
    len = SipDbAttackPacketMax;
    while (len && (static_cast<unsigned char>(out[len]) & 0xC0) == 0x80) --len;
  }
  return std::string(out.data(), len);
}

}  // namespace

void SipDbAttackDetected(DbItf* itf, KerMess* m) {
  const auto* port = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  const auto* addr = Ie<NET_S_IP_ADDR>(m, IE_SIP_STACK_ATTACK_ADDR);
  if (!port || !addr) return;
  SIP_STACK_NETITF_S_ATTACK_RULES rules{-1, -1, -1, -1};
  char text[NET_ADDR_TEXT_SIZE] = "";
  NetAddrToText(addr, text, sizeof text);
  const std::string packet = Packet(m);
  ApiDbItfBegin(itf);
  static const DbCursorParam kP[] = {kI};
  static const DbCursor kCfg = {"SIP_DB_ATK_CFG", &kCfgShape, nullptr, nullptr, 0, 1, kP, {}};
  if (auto* c = static_cast<CfgRow*>(ApiDbItfGetSql(
          itf,
          "select Udp_Enable::int as UdpEnable, Udp_Port as UdpPort, Tcp_Enable::int as TcpEnable, "
          "Tcp_Port as TcpPort, Tls_Enable::int as TlsEnable, Tls_Port as TlsPort from SIP_STACK_CFG "
          "where Port=$1 for update",
          &kCfg, 1, *port))) {
    const CfgRow cfg = *c;
    if (cfg.UdpEnable) rules.UdpId = NetDbIpfBlockSip(itf, 17, cfg.UdpPort, addr);
    if (cfg.TcpEnable) rules.TcpId = NetDbIpfBlockSip(itf, 6, cfg.TcpPort, addr);
    if (cfg.TlsEnable) rules.TlsId = NetDbIpfBlockSip(itf, 6, cfg.TlsPort, addr);
    static const DbCursorParam kP2[] = {kI, kI, kT, kPacket};
    static const DbCursor kLog = {"SIP_DB_ATK_LOG", &kIntShape, nullptr, nullptr, 0, 4, kP2, {}};
    if (auto* r = static_cast<IntRow*>(ApiDbItfGetSql(
            itf,
            "insert into SIP_STACK_ATTACK_LOG (NodeId,SipPortId,SourceIp,SourcePacket,Start) values "
            "($1,$2,$3,nullif($4,''),now()) returning Id as Value",
            &kLog, 4, ApiDbItfNodeId(itf), *port, text, packet.c_str())))
      rules.LogId = r->Value;
  }
  ApiDbItfEnd(itf, 2);
  // Answered also for a port without configuration (all -1): the port keeps no half-blocked source.
  KerMess* a = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_PORT_ATTACK_BLOCKED, 96);
  KerMessAddIe(&a, port, IE_PS_VIRT_ADDR, 4);
  KerMessAddIe(&a, &rules, IE_SIP_STACK_ATTACK_RULES, sizeof rules);
  KerMessAddIe(&a, addr, IE_SIP_STACK_ATTACK_ADDR, sizeof *addr);
  KerMessSend(a, m->SrcHandle);
}

void SipDbAttackStopped(DbItf* itf, KerMess* m) {
  const auto* rules = Ie<SIP_STACK_NETITF_S_ATTACK_RULES>(m, IE_SIP_STACK_ATTACK_RULES);
  if (!rules) return;
  ApiDbItfBegin(itf);
  for (int32_t id : {rules->UdpId, rules->TcpId, rules->TlsId})
    if (id >= 0) NetDbIpfRuleDelete(itf, id);
  if (rules->LogId >= 0) {
    static const DbCursorParam kP[] = {kI};
    static const DbCursor kStop = {"SIP_DB_ATK_STOP", &kIntShape, nullptr, nullptr, 0, 1, kP, {}};
    ApiDbItfCommand(itf, "update SIP_STACK_ATTACK_LOG set Stop=now() where Id=$1", &kStop, 1, rules->LogId);
  }
  ApiDbItfEnd(itf, 2);
}

void SipDbAttackCloseOpen(DbItf* itf) {
  static const DbCursor kClose = {"SIP_DB_ATK_CLOSE", &kIntShape, nullptr, nullptr, 0, 0, nullptr, {}};
  ApiDbItfCommand(itf, "update SIP_STACK_ATTACK_LOG set Stop=now() where Stop < '1970-01-01'", &kClose, 0);
}
