// Requests of the RTP kinds: see RtpKinds.h.
#include "zrlib/media/media/tool/RtpKinds.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/media/tool/SourceKinds.h"
#include "zrlib/media/media/tool/TestEndpoint.h"
#include "zrlib/media/rtp/Rtcp.h"
#include "zrlib/media/rtp/RtpTypes.h"
#include "zrlib/net/net/NetPvdSock.h"
#include "zrlib/net/net/NetTypes.h"

namespace mediagraph {

const char* const kRtpSourceUsage =
    "port=PORT [bind=IP] [group=IP] [from=IP:PORT] [coding=pcmu|pcma|l16|opus] [pt=N] [in_rate=HZ]\n"
    "      [in_channels=N] [rate=HZ] [channels=N] [sample=S16] [clock=sync|unsync|off] [holdup=MS] [period=MS]\n"
    "      receives one RTP stream on a UDP port (group=: a multicast group it joins; from=: only that\n"
    "      sender) and plays it decoded, in the stream's format unless rate=/channels= ask for another";
const char* const kRtpUsage =
    "[coding=pcmu|pcma|l16|opus] [pt=N] [rate=HZ] [channels=N] [ptime=MS] [rtcp=MS (SR and SDES\n"
    "      on its rtcp side, link rtp.rtcp to a NET_UDP)]\n"
    "      [srtp=AES_CM_128_HMAC_SHA1_80|AES_CM_128_HMAC_SHA1_32 key=BASE64]\n"
    "      packs its primary side's coded audio (PCM for l16) into RTP packets on its secondary side;\n"
    "      with srtp= it sends SRTP and SRTCP under the inline master key and salt (30 bytes, base64\n"
    "      as in an SDP crypto line); receive=1 [in_srtp=SUITE in_key=BASE64]: RTP arriving on its\n"
    "      secondary side also leaves as coded audio on its primary side (decrypted under in_key=);\n"
    "      stats=MS reports RX_STATS (processed, resync, lost, error, ...) every MS and at the end";
const char* const kCodecEncoderUsage =
    "coding=pcmu|pcma|opus [rate=HZ] [channels=N] [ptime=MS] [bitrate=BPS] [decode=1]\n"
    "      encodes its primary side's PCM into its secondary side (decode=1: decodes its secondary\n"
    "      side's coded audio into PCM on its primary side)";
const char* const kUdpUsage =
    "[bind=IP:PORT] [to=IP:PORT] [group=IP]\n"
    "      a UDP socket: what its link brings goes to to= (the one peer it hears from, too)";

namespace {

struct Coding {
  const char* name;
  int32_t coding;
  int32_t payloadType;  // the static one, or the usual dynamic one
  int32_t rate, channels;
};
const Coding kCodings[] = {
    {"pcmu", MEDIA_E_AUDIO_CODING_G711_ULAW, 0, 8000, 1},
    {"pcma", MEDIA_E_AUDIO_CODING_G711_ALAW, 8, 8000, 1},
    {"l16", MEDIA_E_AUDIO_CODING_PCM, 96, 8000, 1},
    {"opus", MEDIA_E_AUDIO_CODING_OPUS, 111, 48000, 2},
};

const Coding* CodingOf(const GraphElement& e) {
  const std::string* name = e.Find("coding");
  for (const Coding& c : kCodings)
    if (!name || *name == c.name) return &c;
  return nullptr;
}

// The coded stream's format: the coding's rate and channels unless the keys say otherwise. L16 is
// big-endian S16 on the wire; the other codings carry PCM as S16.
MEDIA_S_AUDIO_FORMAT StreamFormat(const GraphElement& e, const Coding& c, const char* prefix) {
  std::string p = prefix;
  MEDIA_S_AUDIO_FORMAT f;
  MediaAudioFormatSet(&f, LayoutForChannels(Number(e, (p + "channels").c_str(), c.channels)),
                      MEDIA_E_SAMPLE_FORMAT_S16, int32_t(Number(e, (p + "rate").c_str(), c.rate)));
  return f;
}

// "IP:PORT" (IPv6 in brackets); false when it does not parse.
bool AddrOf(const std::string& text, NET_S_TCPUDP_ADDR* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string ip = text.substr(0, colon);
  if (ip.size() > 1 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  char* end;
  long port = strtol(text.c_str() + colon + 1, &end, 10);
  if (*end || port < 0 || port > 65535) return false;
  out->Port = int32_t(port);
  return NetAddrFromText(&out->Ip, ip.c_str(), -1) != 0;
}

// The SRTP suite of srtp= (-1: none, -2: a name we do not know).
int32_t SuiteOf(const GraphElement& e) {
  const std::string* suite = e.Find("srtp");
  if (!suite) return -1;
  if (*suite == "AES_CM_128_HMAC_SHA1_80") return SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_80;
  if (*suite == "AES_CM_128_HMAC_SHA1_32") return SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_32;
  return -2;
}

// The key field of an inline key (base64 of the master key and salt); false when it does not
// decode to the 30 bytes of the suites.
bool AddSrtpKey(KerMess** slot, void** env, int32_t id, const std::string& base64) {
  constexpr size_t kKeyAndSalt = 30;
  std::vector<uint8_t> bytes(base64.size() / 4 * 3 + 3);
  int n = base64.empty() || base64.size() % 4
              ? -1
              : EVP_DecodeBlock(bytes.data(), reinterpret_cast<const uint8_t*>(base64.data()),
                                int(base64.size()));
  size_t pad = base64.size() >= 2 ? (base64.end()[-1] == '=') + (base64.end()[-2] == '=') : 0;
  if (n < 0 || size_t(n) - pad != kKeyAndSalt) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return false;
  }
  std::vector<uint8_t> field(sizeof(SDP_S_RTP_SECURITY_KEY) + kKeyAndSalt);
  SDP_S_RTP_SECURITY_KEY head{};
  memcpy(field.data(), &head, sizeof head);
  memcpy(field.data() + sizeof head, bytes.data(), kKeyAndSalt);
  memcpy(StrmReqAddConfigItem(slot, env, id, uint32_t(field.size())), field.data(), field.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  OPENSSL_cleanse(field.data(), field.size());
  return true;
}

bool IpOf(const GraphElement& e, const char* key, NET_S_IP_ADDR* out) {
  const std::string* v = e.Find(key);
  return v && NetAddrFromText(out, v->c_str(), -1) != 0;
}

}  // namespace

bool NeedsSockets(int32_t type) {
  return type == CDRI_E_TYPE_NET_UDP || type == CDRI_E_TYPE_MEDIA_AUDIO_RTP_SOURCE;
}

bool BuildRtpRequest(KerMess** slot, const GraphElement& e, int32_t type) {
  const Coding* coding = CodingOf(e);
  switch (type) {
    case CDRI_E_TYPE_MEDIA_AUDIO_RTP_SOURCE: {
      void* env;
      auto* c = StrmReqBuildRtpSource(slot, int32_t(Number(e, "port", 0)), &env);
      IpOf(e, "bind", &c->BindAddr.Ip);
      IpOf(e, "group", &c->McastGroup);
      if (const std::string* from = e.Find("from")) AddrOf(*from, &c->ConnectAddr);
      const std::string* clock = e.Find("clock");
      if (clock) c->ClockMode = *clock == "sync" ? MEDIA_E_CLOCK_MODE_SYNC
                                : *clock == "unsync" ? MEDIA_E_CLOCK_MODE_UNSYNC
                                                     : MEDIA_E_CLOCK_MODE_OFF;
      c->HoldUpTime = int32_t(Number(e, "holdup", c->HoldUpTime));
      c->Periodicity = int32_t(Number(e, "period", c->Periodicity));
      if (e.Find("rate") || e.Find("channels") || e.Find("sample")) c->Format = FormatOf(e);
      CDRI3_S_MEDIA_AUDIO_RTP_PAYLOAD_CONFIG p{};
      if (coding) {
        p.PayloadType = int32_t(Number(e, "pt", coding->payloadType));
        p.Format.Base = StreamFormat(e, *coding, "in_");
        p.Format.Coding = coding->coding;
      } else {
        p.PayloadType = -1;  // refused by the element
      }
      p.Format.BitRate = p.Format.PacketTime = -1;
      memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_AUDIO_RTP_PAYLOAD_CONFIG, sizeof p), &p, sizeof p);
      return true;
    }
    case CDRI_E_TYPE_MEDIA_RTP: {
      StrmReqInit(slot, CDRI_E_TYPE_MEDIA_RTP, 256);
      void* env;
      StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RXTX;
      CDRI3_S_MEDIA_RTP_ENCODER_CONFIG c{};
      if (coding) {
        MEDIA_S_AUDIO_FORMAT f = StreamFormat(e, *coding, "");
        StrmRtpCodecFromFormat(&c, int32_t(Number(e, "pt", coding->payloadType)), coding->coding, &f);
        // Packet samples count at the frame rate: Opus runs its RTP clock at 48 kHz whatever rate
        // the encoder takes. Coded packets of a variable size (Opus) go one per message; PCM and
        // G.711 are cut into packets of ptime.
        int64_t ptime = Number(e, "ptime", 20);
        c.PacketSamples = int32_t(int64_t(c.FrameRate) * ptime / 1000);
        if (coding->coding == MEDIA_E_AUDIO_CODING_PCM)
          c.PacketAlign = c.FrameSize * c.PacketSamples;
        else if (coding->coding == MEDIA_E_AUDIO_CODING_OPUS)
          c.PacketAlign = 0;
        else
          c.PacketAlign = c.PacketSamples;  // one byte a sample
      } else {
        c.PayloadTypes[0] = -1;
      }
      c.PayloadTypes[1] = -1;
      c.EndianFormat = -1;
      c.StatsInterval = c.CryptoSuite = -1;
      // stats=MS: receive statistics (RX_STATS: processed, resynchronised, lost, refused packets, ...)
      // every MS and at the end; a packet that fails its SRTP check or replays one is refused.
      int32_t stats = int32_t(Number(e, "stats", -1));
      c.StatsInterval = stats;
      c.RtcpInterval = int32_t(Number(e, "rtcp", -1));
      // A sender's reports: SR with the sender's statistics and SDES with its CNAME.
      if (c.RtcpInterval > 0) c.RtcpSendTypes = RTCP_TYPE_SR | RTCP_TYPE_SDES;
      int32_t suite = SuiteOf(e);
      const std::string* key = e.Find("key");
      if (suite == -2 || (suite >= 0) != (key != nullptr)) {
        fprintf(stderr,
                "zr-media-graph: %s: srtp= takes AES_CM_128_HMAC_SHA1_80 or AES_CM_128_HMAC_SHA1_32, "
                "and goes with key=\n",
                e.name.c_str());
        StrmReqInit(slot, type, 64);  // no configuration: refused by the element
        return true;
      }
      c.CryptoSuite = suite;
      memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_RTP_ENCODER_CONFIG, sizeof c), &c, sizeof c);
      if (key && !AddSrtpKey(slot, &env, SDP_IE_RTP_SECURITY_SEND_KEY, *key)) {
        fprintf(stderr, "zr-media-graph: %s: key= must be the base64 of 30 bytes (master key and salt)\n",
                e.name.c_str());
        StrmReqInit(slot, type, 64);
        return true;
      }
      // receive=1: RTP arriving on the secondary side leaves as coded audio on the primary side,
      // decrypted under in_srtp= and in_key= when given.
      if (Number(e, "receive", 0) == 1 && coding) {
        CDRI3_S_MEDIA_RTP_DECODER_CONFIG d{};
        MEDIA_S_AUDIO_FORMAT f = StreamFormat(e, *coding, "");
        StrmRtpDecCodecFromFormat(&d, int32_t(Number(e, "pt", coding->payloadType)), coding->coding, &f);
        d.PayloadTypes[1] = -1;
        if (coding->coding != MEDIA_E_AUDIO_CODING_PCM) d.EndianFormat = -1;
        d.BufferSizeMax = 65536;
        d.MonitorInterval = d.LongTermGlitch = -1;
        d.StatsInterval = stats;
        int32_t inSuite = -1;
        if (const std::string* s = e.Find("in_srtp")) {
          inSuite = *s == "AES_CM_128_HMAC_SHA1_80"   ? SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_80
                    : *s == "AES_CM_128_HMAC_SHA1_32" ? SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_32
                                                      : -2;
        }
        const std::string* inKey = e.Find("in_key");
        if (inSuite == -2 || (inSuite >= 0) != (inKey != nullptr)) {
          fprintf(stderr, "zr-media-graph: %s: in_srtp= takes AES_CM_128_HMAC_SHA1_80 or "
                          "AES_CM_128_HMAC_SHA1_32, and goes with in_key=\n", e.name.c_str());
          StrmReqInit(slot, type, 64);
          return true;
        }
        d.CryptoSuite = inSuite;
        memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_RTP_DECODER_CONFIG, sizeof d), &d, sizeof d);
        if (inKey && !AddSrtpKey(slot, &env, SDP_IE_RTP_SECURITY_RECV_KEY, *inKey)) {
          fprintf(stderr, "zr-media-graph: %s: in_key= must be the base64 of 30 bytes (master key and salt)\n",
                  e.name.c_str());
          StrmReqInit(slot, type, 64);
        }
      }
      return true;
    }
    case CDRI_E_TYPE_MEDIA_AUDIO_CODEC: {
      if (!coding || coding->coding == MEDIA_E_AUDIO_CODING_PCM) {
        StrmReqInit(slot, type, 64);  // no configuration: refused by the element
        return true;
      }
      MEDIA_S_AUDIO_FORMAT f = StreamFormat(e, *coding, "");
      if (Number(e, "decode", 0) == 1) {  // coded audio on the secondary side, PCM on the primary
        StrmReqBuildAudioDecoder(slot, coding->coding, &f);
        return true;
      }
      int64_t ptime = Number(e, "ptime", 20) * 10000;
      StrmReqBuildAudioEncoder(slot, coding->coding, &f, int32_t(Number(e, "bitrate", 64000)), ptime);
      return true;
    }
    case CDRI_E_TYPE_NET_UDP: {
      void* env;
      CDRI3_S_NET_UDP_CONFIG* u = StrmReqBuildUdp(slot, &env);
      if (const std::string* bind = e.Find("bind")) AddrOf(*bind, &u->BindAddr);
      IpOf(e, "group", &u->McastGroup);
      if (const std::string* to = e.Find("to"); to && AddrOf(*to, &u->ConnectAddr)) {
        // Sent to the peer, and only the peer's datagrams taken, without sender addresses.
        u->Flags = (u->Flags & ~uint32_t(NET_UDP_F_RECVFROM_ADDR)) | NET_UDP_F_RECVFROM_CONNECT_IP |
                   NET_UDP_F_RECVFROM_CONNECT_PORT;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace mediagraph
