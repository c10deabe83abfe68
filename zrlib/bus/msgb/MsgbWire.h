// The bytes of a message-bus connection that do not depend on a channel's state: the hello line
// (building and checking), the core UUID in its text and packed forms, the 40-byte frame head and the
// "%i" number scan that text arguments use. Pure functions; no kernel thread needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerHelpers.h"

inline constexpr const char* kMsgbProtocolTag = "ZRMSGB";
inline constexpr int kMsgbHeadVersion = 1;
inline constexpr const char* kMsgbFwVersion = "5.0.51";
inline constexpr const char* kMsgbFwDescriptor = "5.0.51-rel Dec  9 2025 10:51:18";
inline constexpr const char* kMsgbAppName = "QovPro";
inline constexpr int kMsgbProductId = 3;
inline constexpr int kMsgbProductPartId = 2;

inline constexpr uint32_t kMsgbFrameHeadLen = 40;
inline constexpr uint32_t kMsgbFrameMaxLen = 262144;
inline constexpr uint32_t kMsgbLineMaxLen = 262144;  // including the zero byte
inline constexpr uint32_t kMsgbConnectTimeoutMs = 60000;
inline constexpr uint32_t kMsgbTextTimeoutMs = 20000;
inline constexpr uint32_t kMsgbAuthHoldMs = 5000;
inline constexpr uint32_t kMsgbSilentTicksMax = 5;

// The last 28 bytes of a KerMess header are bytes 12..39 of a frame head.
inline constexpr uint32_t kMsgbHeaderTailLen = 28;
inline uint8_t* MsgbHeaderTail(KerMess* m) {
  return reinterpret_cast<uint8_t*>(m) + sizeof(KerMess) - kMsgbHeaderTailLen;
}
static_assert(sizeof(KerMess) - offsetof(KerMess, SrcHandle) == 24, "SrcHandle starts 24 bytes before the payload");

// The node's core UUID: random, made at first use, kept for the process lifetime.
const KER_T_UUID* MsgbCoreUuid();
// "%08lX-%04X-%04X-%04X-%02X%02X%02X%02X%02X%02X"
std::string MsgbUuidText(const KER_T_UUID& uuid);
// The 32 hex digits of the text form, two per byte.
void MsgbUuidPack(const KER_T_UUID& uuid, uint8_t packed[16]);

// Scans a whole argument in the "%i" form (optional sign; decimal, octal after 0, hexadecimal after
// 0x). 1 and the value when the whole text is one such number.
int MsgbScanInt(std::string_view text, int32_t* value);

struct MsgbHelloOptions {
  uint32_t TxtFlags;  // KER_MSGB_CHAN_TXT_FLAGS
  std::string Identity;  // empty: "QovPro"
};
// The hello line without its zero byte.
std::string MsgbHelloBuild(const MsgbHelloOptions& options, const KER_T_UUID& coreUuid);

struct MsgbHelloPeer {
  int32_t HeadVersion = 0;
  std::string FwVersion;
  int32_t ProductId = 0;
  int32_t ProductPartId = 0;
  uint8_t CoreUuid[16] = {};
  std::string Identity;
  uint32_t TxtFlags = 0;
};
// Checks a received hello (without its zero byte). KER_MSGB_CORE_E_ERRORS_OK when good, HEAD_VERSION
// when only the version differs, DATA_STREAM when it is bad; peer holds what could be read.
int32_t MsgbHelloCheck(std::string_view line, MsgbHelloPeer* peer);

// The option letters of a hello or an AA argument, in the order A, I, T, R, C; other characters are
// ignored.
std::string MsgbTxtFlagLetters(uint32_t flags);
uint32_t MsgbTxtFlagsParse(std::string_view letters);
