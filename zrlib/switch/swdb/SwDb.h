// The switch's database side: the DB module "SW" (module Id 67, the SW2_PRIVATE group) of the DBItf
// thread. The switch thread never reads the database; when it subscribes (DB_SUBSCRIBE_REQ) this
// module sends it every RTP port's configuration as SW_PROVIDER PORT_UPDATE_REQ and the global
// recording flags, then follows the media, network and storage tables behind them and sends what
// changed: a changed table resends only its part of each port's configuration, a deleted port
// becomes PORT_RELEASE_REQ.
//
// A PORT_UPDATE_REQ holds, in this order: IE_PS_VIRT_ADDR, IE_THREAD_HANDLE 0, SW_IE_PORT_INFO
// (Type SDP), SW2_IE_SDP_PORT_INFO; with the interface part one SW2_IE_SDP_PORT_ITF_INFO per usable
// local address; with the codec part one SDP_IE_SESSION per profile (the port's own first, then the
// station profiles by Quality, highest first); with the crypto part SW2_IE_SDP_PORT_CRYPTO_INFO.
//
// Calls: the DB layer (zrlib/db/db), the media tables (zrlib/media/db), the network tables and bind
// subscriptions (zrlib/net/netdb), the providers' local addresses (zrlib/net/net), the storage
// tables (zrlib/fs/fs), the SDP model (zrlib/sip/sdp) and the switch's types (zrlib/switch/sw).
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbItf.h"
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/switch/sw/SwTypes.h"

// The parts of a port update (a bit set; 0 gives the base fields only).
// The switch replaces only the parts an update names (SW_SDP_PORT_PARTS_GIVEN in SW_IE_PORT_INFO).
enum : uint32_t {
  SW_DB_PART_BASE = 0,
  SW_DB_PART_ALL = SW_SDP_PORT_PART_ALL,
  SW_DB_PART_INTERFACES = SW_SDP_PORT_PART_INTERFACES,
  SW_DB_PART_CODECS = SW_SDP_PORT_PART_CODECS,
  SW_DB_PART_CRYPTO = SW_SDP_PORT_PART_CRYPTO,
};
// The UDP range an interface gets when its row names none (UDPFROM and UDPTO both 0).
enum : int32_t { SW_DB_DEFAULT_UDP_FROM = 16384, SW_DB_DEFAULT_UDP_TO = 32766 };
enum : uint32_t { SW_DB_PORT_UPDATE_CAPACITY = 2048 };
enum : int32_t { SW_DB_VOICEREC_SERVICE = 5, SW_DB_CRYPTO_SUITE_MAX = 5 };

// Id 67, "SW", a 4-byte context (the subscribed switch thread), parallel.
const DbModDesc* SwDbModuleDesc();
// The session name of the profiles' SDP sessions (default "QovPro"); set before the layer starts.
void SwDbSetSessionName(const char* name);

// The parses since SW_PROGRESS_COMMAND last changed (0 after each change).
uint32_t SwDbProgressParseCount();

// ---- on a DB worker ----
// The subscriptions of a DB_SUBSCRIBE_REQ: each table behind the ports and the global flags, and
// the interface-binding subscription of the network side.
int32_t SwDbSubscribe(DbItf* itf);
void SwDbHandler(DbItf* itf, void* ctx);

// One PORT_UPDATE_REQ of a MEDIA_RTP_PORT row with the given parts (built, not sent).
KerMess* SwDbRtpPortBuild(DbItf* itf, const MEDIA_S_RTP_PORT* row, uint32_t parts);
void SwDbRtpPortUpdate(DbItf* itf, KER_T_HANDLE dest, const MEDIA_S_RTP_PORT* row, uint32_t parts);
// SwDbRtpPortUpdate for every MEDIA_RTP_PORT row, in key order.
void SwDbRtpPortsUpdateAll(DbItf* itf, KER_T_HANDLE dest, uint32_t parts);
// A DB_UPDATE_SDP_PORT_IND: inserted ports get everything, updated ones the base part, deleted ones
// PORT_RELEASE_REQ.
void SwDbRtpPortChanged(DbItf* itf, KER_T_HANDLE dest, KerMess* ind);
// The interface infos of a port; the number added.
uint32_t SwDbRtpPortInterfaces(DbItf* itf, KerMess** slot, int32_t virtAddr);
// One interface info of a local address (the NAT mapping looked up for FIXED).
void SwDbRtpItfInfoAdd(DbItf* itf, KerMess** slot, const MEDIA_S_RTP_INTERFACE* row,
                       const NET_S_IP_ADDR* addr);
// The SDP session of a profile with its media and codecs.
void SwDbRtpProfileAdd(DbItf* itf, KerMess** slot, const MEDIA_S_RTP_PROFILE* profile);
void SwDbRtpProfileCodecs(DbItf* itf, KerMsgCursor* cursor, int32_t profileId);

// ---- without the database ----
// An address text of a bind row: IPv4 when the first character that is not a hex digit is '.',
// 'x' or 'X' (or there is none), IPv6 when it is ':'; 1 when it converts.
int SwDbAddrFromText(const char* text, NET_S_IP_ADDR* out);
// The UDP range an interface row stands for: 0/0 is the default range, a missing start 1024, an end
// above 65535 is 65535 and an end not above the start gives one pair. 1 when the row's own values
// were changed (the caller logs it).
int SwDbRtpItfRange(const MEDIA_S_RTP_INTERFACE* row, int32_t* from, int32_t* to);
