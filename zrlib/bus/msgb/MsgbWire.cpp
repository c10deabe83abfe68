// Hello line, core UUID forms and the "%i" scan of the message-bus text phase.
#include "zrlib/bus/msgb/MsgbWire.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/bus/msgb/MsgbTypes.h"

// The once_flag makes the creation run a single time even when several threads ask first at the
// same moment. The pointer refers to static storage, so callers must not free it.
const KER_T_UUID* MsgbCoreUuid() {
  static KER_T_UUID uuid;
  static std::once_flag once;
  std::call_once(once, [] { KerUuidCreate(&uuid); });
  return &uuid;
}

std::string MsgbUuidText(const KER_T_UUID& u) {
  // The text is 32 digits and 4 hyphens; with the zero byte that is 37 bytes.
  char text[40];
  std::snprintf(text, sizeof text, "%08lX-%04X-%04X-%04X-%02X%02X%02X%02X%02X%02X", (unsigned long)u.TimeLow,
                unsigned(u.TimeMid), unsigned(u.TimeHiAndVersion), unsigned(u.ClockSeq), u.Node[0], u.Node[1],
                u.Node[2], u.Node[3], u.Node[4], u.Node[5]);
  return text;
}

// Shifting puts the high byte first whatever the host's byte order, matching the text digits:
// TimeLow 0x0A1B2C3D is packed as 0A 1B 2C 3D.
void MsgbUuidPack(const KER_T_UUID& u, uint8_t p[16]) {
  p[0] = uint8_t(u.TimeLow >> 24);
  p[1] = uint8_t(u.TimeLow >> 16);
  p[2] = uint8_t(u.TimeLow >> 8);
  p[3] = uint8_t(u.TimeLow);
  p[4] = uint8_t(u.TimeMid >> 8);
  p[5] = uint8_t(u.TimeMid);
  p[6] = uint8_t(u.TimeHiAndVersion >> 8);
  p[7] = uint8_t(u.TimeHiAndVersion);
  p[8] = uint8_t(u.ClockSeq >> 8);
  p[9] = uint8_t(u.ClockSeq);
  for (int i = 0; i < 6; ++i) p[10 + i] = u.Node[i];
}

int MsgbScanInt(std::string_view text, int32_t* value) {
  // The limit of 32 characters leaves room in buf for the zero byte that strtoll needs.
  if (text.empty() || text.size() > 32) return 0;
  char buf[40];
  text.copy(buf, text.size());
  buf[text.size()] = 0;
  // strtoll would skip leading blanks by itself, so a leading space or tab has to be refused here.
  if (buf[0] == ' ' || buf[0] == '\t') return 0;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(buf, &end, 0);
  // Refuses text without digits, text with something behind the number ("12x" stops at x) and
  // values strtoll had to clamp.
  if (end == buf || *end != 0 || errno == ERANGE) return 0;
  // Both the signed and the unsigned 32-bit range are accepted: 4294967295 is stored as -1, while
  // 4294967296 is refused.
  if (v < INT32_MIN || v > UINT32_MAX) return 0;
  *value = int32_t(v);
  return 1;
}

std::string MsgbTxtFlagLetters(uint32_t flags) {
  std::string s;
  if (flags & KER_MSGB_CHAN_TXT_FLAGS_AUTH_PEER_REQ) s += 'A';
  if (flags & KER_MSGB_CHAN_TXT_FLAGS_UNAUTH_INFO_REQ) s += 'I';
  if (flags & KER_MSGB_CHAN_TXT_FLAGS_FW_TX) s += 'T';
  if (flags & KER_MSGB_CHAN_TXT_FLAGS_FW_RX) s += 'R';
  if (flags & KER_MSGB_CHAN_TXT_FLAGS_FW_CHECK_NEW) s += 'C';
  return s;
}

uint32_t MsgbTxtFlagsParse(std::string_view letters) {
  uint32_t f = 0;
  for (char c : letters) {
    switch (c) {
      case 'A': f |= KER_MSGB_CHAN_TXT_FLAGS_AUTH_PEER_REQ; break;
      case 'I': f |= KER_MSGB_CHAN_TXT_FLAGS_UNAUTH_INFO_REQ; break;
      case 'T': f |= KER_MSGB_CHAN_TXT_FLAGS_FW_TX; break;
      case 'R': f |= KER_MSGB_CHAN_TXT_FLAGS_FW_RX; break;
      case 'C': f |= KER_MSGB_CHAN_TXT_FLAGS_FW_CHECK_NEW; break;
      default: break;
    }
  }
  return f;
}

std::string MsgbHelloBuild(const MsgbHelloOptions& o, const KER_T_UUID& uuid) {
  std::string s = kMsgbProtocolTag;
  s += "," + std::to_string(kMsgbHeadVersion);
  s += ",";
  s += kMsgbFwVersion;
  s += "," + std::to_string(kMsgbProductId);
  s += "," + std::to_string(kMsgbProductPartId);
  s += "," + MsgbUuidText(uuid);
  s += ",";
  s += o.Identity.empty() ? std::string(kMsgbAppName) : o.Identity;
  // The colon keeps the last field from being empty when no flag is set, because MsgbHelloCheck
  // refuses an empty last field. MsgbTxtFlagsParse skips it like other unknown characters.
  s += ",:" + MsgbTxtFlagLetters(o.TxtFlags);
  return s;
}

int32_t MsgbHelloCheck(std::string_view line, MsgbHelloPeer* peer) {
  std::string_view fields[8];
  size_t n = 0, pos = 0;
  bool more = true;
  while (more && n < 8) {
    size_t comma = line.find(',', pos);
    if (comma == std::string_view::npos) {
      fields[n++] = line.substr(pos);
      more = false;
    } else {
      fields[n++] = line.substr(pos, comma - pos);
      pos = comma + 1;
    }
  }
  if (n < 1 || fields[0] != kMsgbProtocolTag) return KER_MSGB_CORE_E_ERRORS_DATA_STREAM;
  if (n < 2 || !MsgbScanInt(fields[1], &peer->HeadVersion)) return KER_MSGB_CORE_E_ERRORS_DATA_STREAM;
  // The version is judged before the number of fields, so a peer whose newer hello has another
  // layout still ends as HEAD_VERSION, with its version already stored in peer.
  if (peer->HeadVersion != kMsgbHeadVersion) return KER_MSGB_CORE_E_ERRORS_HEAD_VERSION;
  // Every field present; only a field followed by a comma may be empty, so the last may not.
  if (n < 8 || fields[7].empty()) return KER_MSGB_CORE_E_ERRORS_DATA_STREAM;
  peer->FwVersion = std::string(fields[2]);
  peer->Identity = std::string(fields[6]);
  peer->TxtFlags = MsgbTxtFlagsParse(fields[7]);
  if (!MsgbScanInt(fields[3], &peer->ProductId) || !MsgbScanInt(fields[4], &peer->ProductPartId))
    return KER_MSGB_CORE_E_ERRORS_DATA_STREAM;
  std::string uuidText(fields[5]);
  KER_T_UUID uuid;
  // 36 is the length of the text form, hyphens included.
  if (uuidText.size() != 36 || !KerUuidParse(uuidText.c_str(), -1, &uuid)) return KER_MSGB_CORE_E_ERRORS_DATA_STREAM;
  MsgbUuidPack(uuid, peer->CoreUuid);
  return KER_MSGB_CORE_E_ERRORS_OK;
}
