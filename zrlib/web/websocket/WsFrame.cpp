// The WebSocket framing state (see WsFrame.h).
#include "zrlib/web/websocket/WsFrame.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/core/install/KerSha1.h"
#include "zrlib/core/textcodec/TextCodec.h"

namespace {

// Performs the WebSocket upgrade handshake over HTTP messages, then turns the byte stream into
// messages and messages into frames. A client adds its key and checks the response; a server
// checks the request, which prepares the accept value, and then adds it to its answer. A
// successful check opens the state, after which received bytes go in through WsInput and come out
// of WsDecode, while WsEncode and the control senders write frames. Flags and the key are shared
// by both directions. Two counters keep framing bytes apart from user bytes: PendingHeader for
// received ones, OwnBytes for sent ones.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Takes over the message. A Sink has priority over the data path, and with neither set the message
// is released here.
void Send(WsFrameState* ws, KerMess* m) {
  if (ws->Sink)
    ws->Sink(ws->SinkUser, m);
  else if (ws->SendPath)
    StrmDataPathRxSend(ws->SendPath, m, STRM_TRACE_NONE);
  else
    KerMessRelease(m);
}

// Acknowledges received framing bytes to the network, since the user never sees them and so cannot
// account for them. The count is cleared even when a Sink is set or there is no path, in which
// case nothing is sent.
void Ack(WsFrameState* ws) {
  uint32_t n = WsTakePendingHeader(ws);
  if (n && ws->SendPath && !ws->Sink) StrmDataPathTxAckSend(ws->SendPath, int32_t(n));
}

// A fresh non-zero mask key from the system's random source.
void NewMask(uint8_t mask[4]) {
  do {
    if (RAND_bytes(mask, 4) != 1) memset(mask, 0, 4);
  } while (!(mask[0] | mask[1] | mask[2] | mask[3]));
}

void RestartKeepAlive(WsFrameState* ws) {
  if (ws->KeepAlive) KerMessTimerRestart(ws->KeepAlive);
}

// Drops all buffered input and any half-built message. OwnBytes, Flags, the key and the keep-alive
// timer are left alone.
void ResetDecoder(WsFrameState* ws) {
  ws->In.clear();
  ws->InPos = 0;
  ws->DecoderState = 0;
  ws->Fragments.clear();
  ws->PendingHeader = 0;
  ws->HeaderToRead = 0;
  ws->ExtPos = 0;
  ws->PayloadLeft = 0;
  ws->MessageSize = 0;
  ws->MessageOpcode = -1;
  ws->MaskPos = 0;
  ws->PingData.clear();
}

bool Masked(const WsFrameState* ws) {
  return (ws->Second & 0x80) != 0;
}
// The payload length is read: the mask key follows in a masked frame, else the header is done.
bool LengthRead(WsFrameState* ws) {
  if (!Masked(ws)) return true;
  ws->HeaderToRead = 4;
  ws->DecoderState = 3;
  return false;
}
int32_t Opcode(const WsFrameState* ws) {
  return ws->First & 0x7F;  // RSV bits count as part of the opcode
}
bool Fin(const WsFrameState* ws) {
  return (ws->First & 0x80) != 0;
}

// Copies the collected payload into a new message and empties the collection, so the next data
// frame starts a new message.
KerMess* CompleteMessage(WsFrameState* ws) {
  uint32_t n = uint32_t(ws->Fragments.size());
  KerMess* m = StrmDataMessAlloc(n + 64);
  if (n) memcpy(StrmDataAppend(&m, n), ws->Fragments.data(), n);
  ws->Fragments.clear();
  ws->MessageSize = 0;
  ws->MessageOpcode = -1;
  return m;
}


}  // namespace

void WsFrameInit(WsFrameState* ws, StrmDataPath* sendPath) {
  ws->SendPath = sendPath;
  ws->KeepAlive = nullptr;
  ws->Flags = 0;
  ws->Key[0] = '\0';
  ws->OwnBytes = 0;
  ws->Sink = nullptr;
  ws->SinkUser = nullptr;
  ResetDecoder(ws);
}

// Base64 of the SHA-1 of key plus GUID; a negative length means a zero-terminated key. The joined
// text is cut to size - 1 before hashing, so the buffer size affects the digest and not just the
// output: a 24-character key plus the 36-character GUID needs a size of at least 61 to be hashed
// whole. The 20-byte digest gives 28 characters.
uint32_t WsAcceptKey(char* buf, uint32_t size, const char* key, int32_t length) {
  if (size == 0) return 0;
  std::string joined(key, length < 0 ? strlen(key) : size_t(length));
  if (joined.size() > size - 1) joined.resize(size - 1);
  joined += kGuid;
  if (joined.size() > size - 1) joined.resize(size - 1);
  KerSha1 sha;
  KerSha1Init(&sha);
  KerSha1Update(&sha, joined.data(), joined.size());
  uint8_t digest[20];
  KerSha1Final(&sha, digest);
  char out[32];
  uint32_t n = KerBase64Encode(digest, 20, out);
  n = std::min<uint32_t>(n, size - 1);
  memcpy(buf, out, n);
  buf[n] = '\0';
  return n;
}

namespace {

void UpgradeLines(HttpMsgBuilder* b) {
  HttpMsgBuilderHeader(b, HTTP_E_MSG_HF_CONNECTION, "Upgrade", -1);
  HttpMsgBuilderHeader(b, HTTP_E_MSG_HF_UPGRADE, "websocket", -1);
  HttpMsgBuilderHeader(b, HTTP_E_MSG_HF_SEC_WEBSOCKET_VERSION, "13", -1);
}

void MarkUpgrade(HttpMsgBuilder* b) {
  if (HTTP_S_MSG_BUILDER_DESC* d = HttpMsgBuilderDesc(b)) d->Flags |= HTTP_B_MSG_BUILDER_DESC_FLAGS_UPGRADE;
}

// Needs both the upgrade option in the Connection field and a websocket entry among the Upgrade
// field's children; other protocols may be listed beside it.
bool HasUpgradeFields(KerMess* m) {
  void* conn = KerMessFindIe(m, HTTP_IE_MSG_HF_CONNECTION);
  if (!conn || KerIeHeader(conn)->Len < 4) return false;
  uint32_t opts;
  memcpy(&opts, conn, 4);
  if (!(opts & HTTP_B_MSG_CONNECTION_OPT_UPGRADE)) return false;
  void* group = KerMessFindIe(m, HTTP_IE_MSG_HF_UPGRADE);
  if (!group) return false;
  for (void* u = KerIeFirstChild(group); u; u = KerIeNextChild(group, u)) {
    if (KerIeHeader(u)->Type != HTTP_IE_MSG_UPGRADE || uint32_t(KerIeHeader(u)->Len) < sizeof(HTTP_S_MSG_UPGRADE))
      continue;
    if (static_cast<HTTP_S_MSG_UPGRADE*>(u)->Protocol == HTTP_E_MSG_UPGRADE_PROTOCOL_WEBSOCKET) return true;
  }
  return false;
}

// The client flag set here decides whether outgoing frames are masked. Input buffered before this
// call is discarded, so bytes that follow the handshake must be fed in afterwards.
void Opened(WsFrameState* ws, bool client) {
  ws->Flags = (ws->Flags & ~(WS_F_CLIENT | WS_F_PING_OUTSTANDING | WS_F_CLOSE_SENT | WS_F_CLOSE_RECEIVED)) |
              WS_F_OPEN | (client ? uint32_t(WS_F_CLIENT) : 0u);
  ResetDecoder(ws);  // own bytes stay: the handshake's may not be paid yet
}

// Gives -1 when the message has no head or its base element is too short, which callers treat as
// neither request nor response.
int32_t HeadType(KerMess* m) {
  void* head = KerMessFindIe(m, HTTP_IE_MSG_HEAD);
  void* base = head ? KerIeFindChild(head, HTTP_IE_MSG_HEAD_BASE) : nullptr;
  if (!base || uint32_t(KerIeHeader(base)->Len) < sizeof(HTTP_S_MSG_HEAD_BASE)) return -1;
  return static_cast<HTTP_S_MSG_HEAD_BASE*>(base)->Msg.Type;
}

}  // namespace

// Leaves the generated key in ws->Key, where WsCheckUpgradeResponse needs it unchanged to compute
// the expected accept value.
void WsAddClientUpgrade(WsFrameState* ws, HttpMsgBuilder* b) {
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) memset(raw, 0x5a, sizeof raw);
  uint32_t n = KerBase64Encode(raw, sizeof raw, ws->Key);
  ws->Key[n] = '\0';
  UpgradeLines(b);
  HttpMsgBuilderHeader(b, HTTP_E_MSG_HF_SEC_WEBSOCKET_KEY, ws->Key, int32_t(n));
  MarkUpgrade(b);
}

// Call after WsCheckUpgradeRequest has succeeded: by then ws->Key holds the accept value computed
// from the client's key, not the key itself.
void WsAddServerUpgrade(WsFrameState* ws, HttpMsgBuilder* b) {
  UpgradeLines(b);
  HttpMsgBuilderHeader(b, HTTP_E_MSG_HF_SEC_WEBSOCKET_ACCEPT, ws->Key, -1);
  MarkUpgrade(b);
}

// Returns 1 and opens the state only for a 101 response with the upgrade fields and an accept
// value matching the key sent. Otherwise it returns 0 and changes nothing, also when the state is
// already open.
int WsCheckUpgradeResponse(WsFrameState* ws, KerMess* m) {
  if (ws->Flags & WS_F_OPEN) return 0;
  HTTP_S_MSG_STATUS status{};
  if (HeadType(m) != HTTP_E_MSG_TYPE_RESPONSE || !HttpMsgGetStatus(m, &status) || status.Code != 101) return 0;
  if (!HasUpgradeFields(m)) return 0;
  KerStrSlice accept{};
  if (!KerMessFindStr(m, int32_t(HTTP_IE_MSG_HF_INVALID) + int32_t(HTTP_E_MSG_HF_SEC_WEBSOCKET_ACCEPT), &accept)) return 0;
  char expected[WS_KEY_TEXT];
  uint32_t n = WsAcceptKey(expected, sizeof expected, ws->Key, -1);
  if (accept.len != n || memcmp(accept.ptr, expected, n) != 0) return 0;
  Opened(ws, true);
  return 1;
}

// On success ws->Key is overwritten with the accept value for WsAddServerUpgrade, and the state is
// open before the answer has been built.
int WsCheckUpgradeRequest(WsFrameState* ws, KerMess* m) {
  if (ws->Flags & WS_F_OPEN) return 0;
  if (HeadType(m) != HTTP_E_MSG_TYPE_REQUEST || !HasUpgradeFields(m)) return 0;
  KerStrSlice key{};
  if (!KerMessFindStr(m, int32_t(HTTP_IE_MSG_HF_INVALID) + int32_t(HTTP_E_MSG_HF_SEC_WEBSOCKET_KEY), &key) || key.len == 0) return 0;
  WsAcceptKey(ws->Key, sizeof ws->Key, key.ptr, int32_t(key.len));
  Opened(ws, false);
  return 1;
}

void WsInputBytes(WsFrameState* ws, const void* bytes, size_t n) {
  // The buffer is emptied only once it has been read to its end; until then InPos marks the first
  // unread byte and new bytes are appended behind it.
  if (ws->InPos == ws->In.size()) {
    ws->In.clear();
    ws->InPos = 0;
  }
  ws->In.append(static_cast<const char*>(bytes), n);
}

void WsInput(WsFrameState* ws, KerMess* data) {
  StrmDataForEach(
      data, [](void* user, uint8_t* bytes, uint32_t n) { WsInputBytes(static_cast<WsFrameState*>(user), bytes, n); },
      ws);
  KerMessRelease(data);
}

// Writes 2 to 14 bytes and returns how many. FIN is always set, so every frame sent is a complete
// message. The shortest length form is chosen: 125 fits in the second byte, while 300 becomes 126,
// 0x01, 0x2C.
uint32_t WsFrameHeader(uint8_t* out, int32_t opcode, uint64_t n, const uint8_t* mask) {
  uint32_t at = 0;
  out[at++] = uint8_t(0x80 | opcode);
  uint8_t maskBit = mask ? 0x80 : 0;
  if (n < 126) {
    out[at++] = uint8_t(maskBit | n);
  } else if (n <= 0xFFFF) {
    out[at++] = uint8_t(maskBit | 126);
    out[at++] = uint8_t(n >> 8);
    out[at++] = uint8_t(n);
  } else {
    out[at++] = uint8_t(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[at++] = uint8_t(n >> shift);
  }
  if (mask) {
    memcpy(out + at, mask, 4);
    at += 4;
  }
  return at;
}

// Returns after at most one message or close, so call it again while input may remain. Header and
// payload may be split anywhere between inputs, as DecoderState keeps the position. A fragmented
// message ends in a continuation frame with opcode 0, the same value as "more input needed", so a
// non-null *out is what tells that a message is ready.
int32_t WsDecode(WsFrameState* ws, KerMess** out) {
  *out = nullptr;
  if (!(ws->Flags & WS_F_OPEN)) return WS_OP_CLOSE;
  while (ws->InPos < ws->In.size()) {
    const uint8_t* in = reinterpret_cast<const uint8_t*>(ws->In.data());
    bool headerDone = false;
    switch (ws->DecoderState) {
      case 0:
        ws->First = in[ws->InPos++];
        ++ws->PendingHeader;
        ws->PayloadLeft = 0;
        ws->ExtPos = 0;
        ws->MaskPos = 0;
        ws->DecoderState = 1;
        break;
      case 1: {
        ws->Second = in[ws->InPos++];
        ++ws->PendingHeader;
        uint8_t code = ws->Second & 0x7F;
        if (code >= 126) {
          // 126 announces a 2-byte length and 127 an 8-byte one, both high byte first: 0x01, 0x2C
          // gives 1 * 256 + 44 = 300.
          ws->HeaderToRead = code == 126 ? 2 : 8;
          ws->DecoderState = 2;
        } else {
          ws->PayloadLeft = code;
          headerDone = LengthRead(ws);
        }
        break;
      }
      case 2:
        ws->Ext[ws->ExtPos++] = in[ws->InPos++];
        ++ws->PendingHeader;
        if (ws->ExtPos == ws->HeaderToRead) {
          ws->PayloadLeft = 0;
          for (uint32_t i = 0; i < ws->HeaderToRead; ++i) ws->PayloadLeft = (ws->PayloadLeft << 8) | ws->Ext[i];
          // The mask key is read with the same index, so it must be back at 0 before state 3
          // begins.
          ws->ExtPos = 0;
          headerDone = LengthRead(ws);
        }
        break;
      case 3:
        ws->Mask[ws->ExtPos++] = in[ws->InPos++];
        ++ws->PendingHeader;
        if (ws->ExtPos == 4) {
          ws->ExtPos = 0;
          headerDone = true;
        }
        break;
      case 4: {
        // State 4 is entered only with payload left and the loop runs only with input left, so at
        // least one byte is taken.
        uint64_t take = std::min<uint64_t>(ws->PayloadLeft, ws->In.size() - ws->InPos);
        int32_t op = Opcode(ws);
        bool control = op >= WS_OP_CLOSE;
        if (!control) {
          // The limit applies to the whole message across its fragments and is tested before the
          // bytes are stored.
          if (ws->MessageSize + take > WS_MESSAGE_MAX) return WS_DECODE_ERROR;
          size_t at = ws->Fragments.size();
          ws->Fragments.insert(ws->Fragments.end(), in + ws->InPos, in + ws->InPos + take);
          if (Masked(ws))
            for (size_t i = 0; i < take; ++i) ws->Fragments[at + i] ^= ws->Mask[(ws->MaskPos + i) & 3];
          ws->MessageSize += take;
        } else {
          ws->PendingHeader += uint32_t(take);  // control payloads are the network's at once
          if (op == WS_OP_PING && ws->PingData.size() + take <= 125) {
            size_t at = ws->PingData.size();
            ws->PingData.append(reinterpret_cast<const char*>(in + ws->InPos), size_t(take));
            if (Masked(ws))
              for (size_t i = 0; i < take; ++i) ws->PingData[at + i] ^= char(ws->Mask[(ws->MaskPos + i) & 3]);
          }
        }
        // Carries the mask phase over to the next input: if 6 payload bytes came first, the
        // seventh is unmasked with Mask[2].
        ws->MaskPos = uint32_t((ws->MaskPos + take) & 3);
        ws->InPos += size_t(take);
        ws->PayloadLeft -= take;
        if (ws->PayloadLeft) break;
        ws->DecoderState = 0;
        if (control) {
          // A ping with payload is answered here, once the payload is complete, because the pong
          // must echo it.
          if (op == WS_OP_PING) WsSendControlData(ws, WS_OP_PONG, ws->PingData.data(), uint32_t(ws->PingData.size()));
          ws->PingData.clear();
          Ack(ws);
          break;
        }
        // While a ping is unanswered, data does not restart the timer; otherwise steady traffic
        // would keep putting off the check for the missing pong.
        if (!(ws->Flags & WS_F_PING_OUTSTANDING)) RestartKeepAlive(ws);
        if (Fin(ws)) {
          *out = CompleteMessage(ws);
          return op;
        }
        break;
      }
      default:
        return WS_DECODE_ERROR;
    }
    if (!headerDone) continue;
    int32_t op = Opcode(ws);
    if (op == WS_OP_CLOSE) {
      ws->Flags |= WS_F_CLOSE_RECEIVED;
      // The connection is closed for decoding once a close has gone both ways; later calls then
      // report WS_OP_CLOSE at once.
      if (ws->Flags & WS_F_CLOSE_SENT) ws->Flags &= ~WS_F_OPEN;
      ws->DecoderState = 0;
      Ack(ws);
      return WS_OP_CLOSE;
    }
    if (op == WS_OP_PING) {
      // Control frames may arrive between the fragments of a message, so ping data has its own
      // buffer and Fragments is left untouched.
      ws->PingData.clear();
      if (!ws->PayloadLeft) WsSendControl(ws, WS_OP_PONG);
    } else if (op == WS_OP_PONG) {
      ws->Flags &= ~WS_F_PING_OUTSTANDING;
      RestartKeepAlive(ws);
    } else if (op > WS_OP_BINARY) {
      // Opcode includes the RSV bits, so a first byte of 0xC2 gives 0x42 and is refused here, as
      // are the undefined opcodes.
      return WS_DECODE_ERROR;
    }
    bool control = op >= WS_OP_CLOSE;
    if (ws->PayloadLeft) {
      ws->DecoderState = 4;
      continue;
    }
    // A frame without payload must be finished here, since state 4 needs input to run. An empty
    // final fragment completes the text collected before it; an empty message with nothing
    // collected is not delivered.
    ws->DecoderState = 0;
    Ack(ws);
    if (!control && Fin(ws) && !ws->Fragments.empty()) {
      *out = CompleteMessage(ws);
      return op;
    }
  }
  return 0;
}

// Consumes the message. Empty messages, and those sent before opening or after our close, are
// dropped without a frame.
void WsEncode(WsFrameState* ws, KerMess* message) {
  uint32_t n = StrmDataMessLen(message);
  if (!(ws->Flags & WS_F_OPEN) || (ws->Flags & WS_F_CLOSE_SENT) || n == 0) {
    KerMessRelease(message);
    return;
  }
  uint8_t mask[4];
  bool client = ws->Flags & WS_F_CLIENT;
  if (client) {
    NewMask(mask);
    struct Masker {
      const uint8_t* Key;
      uint32_t Pos;
    } m{mask, 0};
    // Masks the payload in place, carrying the key position across segments so that their
    // boundaries do not disturb the 4-byte cycle.
    StrmDataForEach(
        message,
        [](void* user, uint8_t* data, uint32_t len) {
          auto* k = static_cast<Masker*>(user);
          for (uint32_t i = 0; i < len; ++i) data[i] ^= k->Key[(k->Pos + i) & 3];
          k->Pos = (k->Pos + len) & 3;
        },
        &m);
  }
  uint8_t header[14];
  uint32_t h = WsFrameHeader(header, WS_OP_BINARY, n, client ? mask : nullptr);
  StrmDataReader r;
  if (!StrmDataReaderInit(&r, message)) {
    StrmDataReaderFree(&r);
    return;
  }
  CDRI_S_DATA_SEG* seg = StrmDataReaderSegPrepend(&r, h);
  if (!seg) {
    StrmDataReaderFree(&r);
    return;
  }
  memcpy(StrmDataSegBytes(seg), header, h);
  KerMess* framed = StrmDataReaderDetach(&r);
  StrmDataReaderFree(&r);
  // Counted as own so that WsPayOwnBytes can later keep the header out of the user's
  // acknowledgements.
  ws->OwnBytes += h;
  Send(ws, framed);
}

void WsSendControl(WsFrameState* ws, int32_t opcode) {
  WsSendControlData(ws, opcode, nullptr, 0);
}

// Data beyond 125 bytes is cut off, which keeps the length in one byte and the frame within 2 + 4
// + 125 bytes. Data may be null when n is 0. Sending a close sets the flag that makes WsEncode
// drop later messages.
void WsSendControlData(WsFrameState* ws, int32_t opcode, const void* data, uint32_t n) {
  n = std::min<uint32_t>(n, 125);
  uint8_t frame[6 + 125];
  uint8_t mask[4];
  bool client = ws->Flags & WS_F_CLIENT;
  if (client) NewMask(mask);
  uint32_t h = WsFrameHeader(frame, opcode, n, client ? mask : nullptr);
  for (uint32_t i = 0; i < n; ++i) frame[h + i] = uint8_t(static_cast<const uint8_t*>(data)[i] ^ (client ? mask[i & 3] : 0));
  h += n;
  KerMess* m = StrmDataMessAlloc(h + 64);
  memcpy(StrmDataAppend(&m, h), frame, h);
  ws->OwnBytes += h;
  if (opcode == WS_OP_CLOSE) ws->Flags |= WS_F_CLOSE_SENT;
  Send(ws, m);
}

// Replaces any earlier timer. With a period of 0 or less, keep-alive is off and the expiry message
// is released here; otherwise it is handed to the new timer.
void WsSetKeepAlive(WsFrameState* ws, int32_t periodMs, KerMess* expiry, KER_T_HANDLE owner) {
  KerMessTimerDestroy(ws->KeepAlive);
  ws->KeepAlive = nullptr;
  if (periodMs <= 0) {
    if (expiry) KerMessRelease(expiry);
    return;
  }
  KerMessTimerSpec spec{};
  spec.PeriodMs = uint32_t(periodMs);
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = owner;
  spec.Message = expiry;
  ws->KeepAlive = KerMessTimerCreate(&spec);
  if (ws->KeepAlive) KerMessTimerStart(ws->KeepAlive);
}

// Call on each timer expiry. It sends a ping and returns 1, or returns 0 if the previous ping is
// still unanswered, meaning a whole period passed without a pong.
int WsKeepAliveTick(WsFrameState* ws) {
  if (ws->Flags & WS_F_PING_OUTSTANDING) return 0;
  ws->Flags |= WS_F_PING_OUTSTANDING;
  RestartKeepAlive(ws);
  WsSendControl(ws, WS_OP_PING);
  return 1;
}

// Destroys the timer too, so keep-alive has to be set again after a reset. The send path, Sink,
// key and OwnBytes remain.
void WsReset(WsFrameState* ws) {
  ws->Flags &= ~(WS_F_OPEN | WS_F_PING_OUTSTANDING | WS_F_CLOSE_SENT | WS_F_CLOSE_RECEIVED);
  ResetDecoder(ws);
  KerMessTimerDestroy(ws->KeepAlive);
  ws->KeepAlive = nullptr;
}

// Splits n acknowledged bytes, charging framing bytes first, and returns the user's share. With
// OwnBytes 6, an acknowledgement of 100 returns 94; with OwnBytes 200, one of 50 returns 0 and
// leaves 150 to pay.
uint32_t WsPayOwnBytes(WsFrameState* ws, uint32_t n) {
  uint32_t own = std::min(ws->OwnBytes, n);
  ws->OwnBytes -= own;
  return n - own;
}

// Reading clears the count, so the same bytes are not acknowledged twice. Headers of data frames
// with payload stay counted until the next Ack or a direct call.
uint32_t WsTakePendingHeader(WsFrameState* ws) {
  uint32_t n = ws->PendingHeader;
  ws->PendingHeader = 0;
  return n;
}
