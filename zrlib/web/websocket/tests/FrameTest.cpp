// The WebSocket framing state on its own: handshake checks on parsed messages, the encoder's frame
// forms and masks, the decoder over frames cut at any byte.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "zrlib/web/http/HttpParser.h"
#include "zrlib/web/websocket/WsFrame.h"

namespace {

// Copies the payload out by peeking and leaves the message with the caller, so the sink and the
// decode loop below each release it themselves after calling this.
std::string Bytes(KerMess* m) {
  uint32_t n = StrmDataMessLen(m);
  std::string s(n, '\0');
  StrmDataPeek(m, s.data(), n);
  return s;
}

KerMess* Data(const std::string& bytes) {
  KerMess* m = StrmDataMessAlloc(uint32_t(bytes.size()) + 64);
  // An empty string skips the append and gives a message without data, which the encoder test
  // needs to show that no frame goes out for it.
  if (!bytes.empty()) memcpy(StrmDataAppend(&m, uint32_t(bytes.size())), bytes.data(), bytes.size());
  return m;
}

// A framing state whose frames are collected instead of sent.
struct Ws {
  // Zeroed before WsFrameInit, which gets a null send path: frames have nowhere to go until the
  // sink is set, so the sink must be in place before anything is encoded or a ping is decoded.
  WsFrameState S{};
  std::vector<std::string> Sent;
  explicit Ws(uint32_t flags) {
    WsFrameInit(&S, nullptr);
    S.Flags = flags;
    // Captures nothing, because Sink is a plain function pointer; the object comes back through
    // SinkUser. The frame belongs to the sink, which copies its bytes and releases it.
    S.Sink = [](void* user, KerMess* m) {
      static_cast<Ws*>(user)->Sent.push_back(Bytes(m));
      KerMessRelease(m);
    };
    // Ties the state to this object's address, so a Ws must not be copied or moved: frames would
    // still be collected in the old object.
    S.SinkUser = this;
  }
  ~Ws() { WsReset(&S); }
  // Feeds bytes one at a time and collects every decoded message (result, bytes).
  std::vector<std::pair<int32_t, std::string>> Decode(const std::string& wire, bool byteWise = true) {
    std::vector<std::pair<int32_t, std::string>> got;
    // One input can complete several messages, so this pulls until WsDecode hands out none. The
    // message pointer decides, not the result, because a joined message can come with result 0, as
    // the fragment row below expects.
    auto drain = [&] {
      for (;;) {
        KerMess* m = nullptr;
        int32_t r = WsDecode(&S, &m);
        if (m) {
          got.push_back({r, Bytes(m)});
          KerMessRelease(m);
          continue;
        }
        // Result 0 without a message only means that more bytes are needed and is not recorded. A
        // close (8) or an error (-1) becomes an entry with empty text.
        if (r != 0) got.push_back({r, ""});
        return r;
      }
    };
    if (!byteWise) {
      WsInput(&S, Data(wire));
      drain();
      return got;
    }
    for (char c : wire) {
      WsInputBytes(&S, &c, 1);
      // Stops at the first close or error, so that it is recorded once and the rest of the wire is
      // not fed.
      if (drain() != 0) break;
    }
    return got;
  }
};

// A frame as a peer writes it: FIN and opcode byte, then the payload, masked when mask is given.
std::string Frame(uint8_t first, const std::string& payload, const uint8_t* mask = nullptr) {
  // Room for the longest header: 2 fixed bytes, 8 of extended length and 4 of mask key.
  uint8_t head[14];
  uint32_t h = WsFrameHeader(head, 0, payload.size(), mask);
  // WsFrameHeader supplies only the length form and the key. Replacing the first byte lets a test
  // write any FIN, reserved and opcode bits, such as 0xC2: FIN, RSV1 and opcode 2.
  head[0] = first;
  std::string out(reinterpret_cast<char*>(head), h);
  // The four key bytes repeat, so payload byte 4 uses key byte 0 again; without a mask, XOR with 0
  // leaves the payload as it is.
  for (size_t i = 0; i < payload.size(); ++i) out += char(payload[i] ^ (mask ? mask[i & 3] : 0));
  return out;
}

KerMess* Parse(const std::string& text) {
  HttpMsgParser p{};
  HttpMsgParserInit(&p, 0, KER_TRACE_ID_NONE);
  HttpMsgParserSetHeadEvent(&p);  // an upgrade request reads as having a body to the end
  HttpMsgParserInput(&p, text.data(), uint32_t(text.size()));
  KerMess* m = nullptr;
  KerMess* got = nullptr;
  // Keeps the first message for the caller to release and frees later ones while draining the
  // parser. The result stays null when the text yields no message, hence the callers' null checks.
  while (HttpMsgParserPull(&p, &m, nullptr)) {
    if (m && !got)
      got = m;
    else if (m)
      KerMessRelease(m);
  }
  HttpMsgParserClear(&p);
  return got;
}

TEST(WsFrame, TheAcceptKeyOfTheProtocolsWorkedExample) {
  char out[80];
  // A SHA-1 digest has 20 bytes, which base64 turns into 28 characters, the last one padding.
  ASSERT_EQ(28u, WsAcceptKey(out, sizeof out, "dGhlIHNhbXBsZSBub25jZQ==", -1));
  EXPECT_STREQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", out);
}

TEST(WsFrame, HandshakesOpenOnlyOnAnUpgradeWithTheRightAcceptValue) {
  Ws client(0);
  HttpMsgBuilder b;
  HttpMsgBuilderInit(&b, 0);
  HttpMsgBuilderBegin(&b, StrmDataMessAlloc(1280), 0);
  HttpMsgBuilderRequestText(&b, HTTP_E_MSG_METHOD_GET, "/chat?room=1", -1);
  WsAddClientUpgrade(&client.S, &b);
  HttpMsgBuilderEndHeaders(&b);
  KerMess* request = HttpMsgBuilderFinish(&b);
  std::string text = Bytes(request);
  KerMessRelease(request);
  // 24 characters are the base64 form of the 16-byte nonce the protocol asks for.
  EXPECT_EQ(24u, strlen(client.S.Key));
  EXPECT_NE(std::string::npos, text.find("Sec-WebSocket-Key: " + std::string(client.S.Key) + "\r\n")) << text;

  // The server side takes the request and computes the accept value.
  Ws server(0);
  KerMess* parsed = Parse(text);
  ASSERT_NE(nullptr, parsed);
  EXPECT_EQ(1, WsCheckUpgradeRequest(&server.S, parsed));
  EXPECT_EQ(0, WsCheckUpgradeRequest(&server.S, parsed)) << "already open";
  KerMessRelease(parsed);
  char accept[80];
  WsAcceptKey(accept, sizeof accept, client.S.Key, -1);
  EXPECT_STREQ(accept, server.S.Key);

  const struct {
    const char* Row;
    std::string Response;
    int Opens;
  } rows[] = {
      {"a valid answer",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           std::string(accept) + "\r\n\r\n",
       1},
      {"a wrong accept value",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaLlWMHiDd4+AdeLPM=\r\n\r\n",
       0},
      {"status 200", "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                         std::string(accept) + "\r\nContent-Length: 0\r\n\r\n",
       0},
      {"no Upgrade field",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + std::string(accept) +
           "\r\n\r\n",
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Row);
    // Each row must start unopened, since an open state refuses a handshake. Key is left alone, so
    // the accept value computed above stays the right one for all rows.
    client.S.Flags = 0;
    KerMess* response = Parse(row.Response);
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(row.Opens, WsCheckUpgradeResponse(&client.S, response));
    // Success sets both the open and the client flag; a refused answer leaves neither.
    EXPECT_EQ(row.Opens ? WS_F_OPEN | WS_F_CLIENT : 0u, client.S.Flags);
    KerMessRelease(response);
  }
}

TEST(WsFrame, EncodedFramesUseTheShortestLengthAndAFreshMaskEach) {
  Ws server(WS_F_OPEN);
  Ws client(WS_F_OPEN | WS_F_CLIENT);
  // The sizes sit on both sides of each length form: up to 125 fits the second byte, 126 to 65535
  // takes 2 more bytes (header 4), and 65536 upwards takes 8 more (header 10).
  const struct {
    size_t Size;
    uint32_t HeaderLength;  // server form
    uint8_t Code;
  } rows[] = {{1, 2, 1}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}, {1 << 20, 10, 127}};
  std::set<std::string> masks;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Size);
    std::string payload(row.Size, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7 + 3);
    WsEncode(&server.S, Data(payload));
    WsEncode(&client.S, Data(payload));
    ASSERT_EQ(1u, server.Sent.size());
    ASSERT_EQ(1u, client.Sent.size());
    std::string s = server.Sent[0], c = client.Sent[0];
    server.Sent.clear();
    client.Sent.clear();
    EXPECT_EQ(0x82, uint8_t(s[0]));
    EXPECT_EQ(row.Code, uint8_t(s[1]));
    ASSERT_EQ(row.HeaderLength + row.Size, s.size());
    // Code 127 announces a 64-bit big-endian length; these sizes fit in 32 bits, so its upper four
    // bytes must be zero.
    if (row.Code == 127) {
      EXPECT_EQ(std::string(4, '\0'), s.substr(2, 4));
    }
    EXPECT_TRUE(payload == s.substr(row.HeaderLength));
    // The client's frame: mask bit, the same length, a non-zero key that unmasks the payload.
    EXPECT_EQ(0x80 | row.Code, uint8_t(c[1]));
    // The key follows the length field, so a client header is 4 bytes longer than the server's: 6
    // instead of 2 for a 1-byte payload.
    std::string mask = c.substr(row.HeaderLength, 4);
    EXPECT_NE(std::string(4, '\0'), mask);
    masks.insert(mask);
    std::string unmasked = c.substr(row.HeaderLength + 4);
    for (size_t i = 0; i < unmasked.size(); ++i) unmasked[i] ^= mask[i & 3];
    EXPECT_TRUE(payload == unmasked);
  }
  EXPECT_EQ(std::size(rows), masks.size()) << "two frames shared a mask";
  // Only the six headers count as own bytes, 32 in all; the payloads do not.
  EXPECT_EQ(2u + 2 + 4 + 4 + 10 + 10, server.S.OwnBytes);

  // Nothing goes out without data, or once the close was sent.
  WsEncode(&server.S, Data(""));
  WsSendControl(&server.S, WS_OP_CLOSE);
  WsEncode(&server.S, Data("late"));
  ASSERT_EQ(1u, server.Sent.size());
  // The explicit length 2 keeps the zero byte, at which a plain C string would end. 0x88 is FIN
  // with opcode 8, and the zero length shows that no status code is sent.
  EXPECT_EQ(std::string("\x88\x00", 2), server.Sent[0]);
}

TEST(WsFrame, TheDecoderJoinsFragmentsAnswersPingsAndRefusesReservedBits) {
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  // Longer than 65535 bytes, so the decoder has to read the 8-byte length form.
  std::string big(70000, 'b');
  const struct {
    const char* Row;
    std::string Wire;
    std::vector<std::pair<int32_t, std::string>> Expected;
    size_t Pongs;
  } rows[] = {
      {"three fragments give one message",
       Frame(0x01, "one ", key) + Frame(0x00, "two ", key) + Frame(0x80, "three", key),
       {{0, "one two three"}},
       0},
      {"a ping with data between messages",
       Frame(0x82, "a", key) + Frame(0x89, "are you there", key) + Frame(0x82, "b", key),
       {{2, "a"}, {2, "b"}},
       1},
      {"a long masked frame", Frame(0x82, big, key), {{2, big}}, 0},
      {"an unmasked frame of a server", Frame(0x81, "plain"), {{1, "plain"}}, 0},
      {"RSV1 set", Frame(0xC2, "x", key), {{-1, ""}}, 0},
      {"opcode 3", Frame(0x83, "x", key), {{-1, ""}}, 0},
      {"a close frame", Frame(0x82, "last", key) + Frame(0x88, "", key), {{2, "last"}, {8, ""}}, 0},
  };
  // Byte by byte, each header and payload is cut at every position; whole, several frames wait in
  // one input. Both must give the same results.
  for (bool byteWise : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.Row) + (byteWise ? " (byte by byte)" : " (whole)"));
      Ws ws(WS_F_OPEN);
      EXPECT_EQ(row.Expected, ws.Decode(row.Wire, byteWise));
      ASSERT_EQ(row.Pongs, ws.Sent.size());
      if (row.Pongs) {
        // 0x8A is FIN with opcode 10 and 0x0D the 13 bytes of data. The text is a separate literal
        // because its leading "a" would otherwise be read as another hex digit of the escape.
        EXPECT_EQ(std::string("\x8A\x0D") + "are you there", ws.Sent[0]) << "a pong echoes its ping's data";
      }
    }
  }
}

TEST(WsFrame, HeaderBytesAreOwedToTheNetworkAndAClosedStateDecodesNothing) {
  const uint8_t key[4] = {1, 2, 3, 4};
  Ws ws(WS_F_OPEN);
  ws.Decode(Frame(0x82, "abc", key), false);
  EXPECT_EQ(6u, WsTakePendingHeader(&ws.S));  // 2 + 4 mask bytes; the payload is the user's
  ws.Decode(Frame(0x89, "xy", key), false);
  EXPECT_EQ(0u, WsTakePendingHeader(&ws.S)) << "acknowledged at once (no path here)";
  // Set outright, because the pong just sent counts as own bytes too. A credit of 4 goes entirely
  // to the debt, leaving 6; of the next 12, 6 settle it and 6 remain for the user.
  ws.S.OwnBytes = 10;
  EXPECT_EQ(0u, WsPayOwnBytes(&ws.S, 4));
  EXPECT_EQ(6u, WsPayOwnBytes(&ws.S, 12));

  Ws closed(0);
  KerMess* m = nullptr;
  // A complete, valid one-byte frame, so the close result comes from the missing open flag and not
  // from a lack of input.
  WsInputBytes(&closed.S, "\x82\x01x", 3);
  EXPECT_EQ(WS_OP_CLOSE, WsDecode(&closed.S, &m));
  EXPECT_EQ(nullptr, m);
}

}  // namespace
