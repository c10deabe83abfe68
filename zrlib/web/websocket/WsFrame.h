// WsFrameState: the WebSocket protocol (version 13) of one connection: the opening handshake on
// both sides, a frame encoder and decoder, keep-alive pings and the closing handshake. Every
// message this side sends is one unfragmented binary frame; received text, binary and fragmented
// messages are all delivered as plain byte messages; pings are answered with pongs echoing their data; the
// closing handshake carries no status code. Client frames are masked with a fresh random non-zero
// key each.
//
// Used by the WebSocket transport (WsConn) and by the web proxy's inbound connections. Everything
// runs on the thread that owns the connection. May call: the kernel (messages, timers), the stream
// data messages and paths, the HTTP builder and message model, SHA-1 and base64, OpenSSL's random
// bytes.
//
//   WsFrameState ws{};
//   WsFrameInit(&ws, &networkPath);
//   WsAddClientUpgrade(&ws, &builder);           // the handshake request's header lines
//   if (WsCheckUpgradeResponse(&ws, response)) ...  // open: WsEncode, and WsDecode per input
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/web/http/Http.h"
#include "zrlib/web/http/HttpBuilder.h"

enum : uint32_t {
  WS_F_CLIENT = 1,            // outgoing frames are masked
  WS_F_OPEN = 2,
  WS_F_PING_OUTSTANDING = 4,
  WS_F_CLOSE_SENT = 8,
  WS_F_CLOSE_RECEIVED = 16,
};

enum : int32_t {
  WS_OP_CONTINUATION = 0,
  WS_OP_TEXT = 1,
  WS_OP_BINARY = 2,
  WS_OP_CLOSE = 8,
  WS_OP_PING = 9,
  WS_OP_PONG = 10,
  WS_DECODE_ERROR = -1,
};

enum : uint64_t { WS_MESSAGE_MAX = 268435447 };
enum : uint32_t { WS_KEY_TEXT = 80 };

struct WsFrameState {
  StrmDataPath* SendPath;  // frames go out here; consumed header bytes are acknowledged on it
  KerMessTimer* KeepAlive;
  uint32_t Flags;
  char Key[WS_KEY_TEXT];  // own Sec-WebSocket-Key (client) or the computed accept value (server)
  uint32_t OwnBytes;      // header and control-frame bytes sent, to be paid out of network credit
  // Decoder.
  std::string In;  // input bytes not yet decoded
  size_t InPos;
  uint32_t DecoderState;  // 0 first byte, 1 second byte, 2 extended length, 3 mask key, 4 payload
  std::vector<uint8_t> Fragments;  // payload of the message being received
  uint32_t PendingHeader;          // header bytes consumed and not yet acknowledged
  uint32_t HeaderToRead;
  uint8_t Ext[8];
  uint32_t ExtPos;
  uint8_t First, Second;
  uint8_t Mask[4];
  uint32_t MaskPos;
  uint64_t PayloadLeft;
  uint64_t MessageSize;
  int32_t MessageOpcode;  // opcode of the first frame of the message being received
  std::string PingData;   // payload of the ping being read, echoed in its pong
  // When set, frames go here instead of the send path and acknowledgements are only counted.
  void (*Sink)(void* user, KerMess* frame);
  void* SinkUser;
};

void WsFrameInit(WsFrameState* ws, StrmDataPath* sendPath);

// The Sec-WebSocket-Accept value of a key into buf (size bytes, 80 suffice); its length.
uint32_t WsAcceptKey(char* buf, uint32_t size, const char* key, int32_t length);
void WsAddClientUpgrade(WsFrameState* ws, HttpMsgBuilder* b);
void WsAddServerUpgrade(WsFrameState* ws, HttpMsgBuilder* b);
// 1 when the handshake succeeded and the state is open.
int WsCheckUpgradeRequest(WsFrameState* ws, KerMess* request);
int WsCheckUpgradeResponse(WsFrameState* ws, KerMess* response);

// Hands the decoder an input data message (its bytes are taken; the message is released).
void WsInput(WsFrameState* ws, KerMess* data);
void WsInputBytes(WsFrameState* ws, const void* bytes, size_t n);
// 0, 1 or 2 with a completed message in *out (the opcode of its first frame); 0 with no message when
// more bytes are needed; 8 when a close frame arrived or the state is not open; -1 on a protocol
// error.
int32_t WsDecode(WsFrameState* ws, KerMess** out);
// Sends the message's data as one binary frame (the message is taken).
void WsEncode(WsFrameState* ws, KerMess* message);
void WsSendControl(WsFrameState* ws, int32_t opcode);
// A control frame with a payload of at most 125 bytes (a pong echoes its ping's).
void WsSendControlData(WsFrameState* ws, int32_t opcode, const void* data, uint32_t n);
// The frame header of a payload of n bytes (client role: with the mask key); its length.
uint32_t WsFrameHeader(uint8_t* out, int32_t opcode, uint64_t n, const uint8_t* mask);

void WsSetKeepAlive(WsFrameState* ws, int32_t periodMs, KerMess* expiry, KER_T_HANDLE owner);
// 1 when a ping was sent, 0 when the previous ping is still unanswered.
int WsKeepAliveTick(WsFrameState* ws);
// Open, ping, close flags cleared (the role stays), decoder emptied, keep-alive timer destroyed.
void WsReset(WsFrameState* ws);
// Own bytes paid out of a network credit of n: the rest, for the user's side.
uint32_t WsPayOwnBytes(WsFrameState* ws, uint32_t n);
// The pending header bytes, now acknowledged (cleared).
uint32_t WsTakePendingHeader(WsFrameState* ws);
