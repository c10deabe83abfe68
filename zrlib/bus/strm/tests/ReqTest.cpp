/*
 * Checks the records that the request builders write, byte by byte or field by field, and then the
 * RTP codec helpers, the CDRI3 envelopes and the address comparison. In the builder tests one
 * Request holds a message slot that successive builders refill; Config finds a record in it, and
 * Matches compares that record with a Layout of expected bytes. A builder may reuse or replace the
 * message in the slot, so a record has to be looked up again after each build.
 */
#include "zrlib/bus/strm/StrmReq.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Expected record bytes written by offset, independent of the C record declarations. Bytes the
// builders leave unwritten are masked out of the comparison.
struct Layout {
  // Both vectors have the record's full length; known[i] says whether bytes[i] takes part in the
  // comparison.
  std::vector<uint8_t> bytes;
  std::vector<bool> known;
  explicit Layout(size_t n) : bytes(n, 0), known(n, false) {}
  // Copies the low four bytes of v, which relies on a little-endian machine. That is why -1 and
  // 0xFFFFFFFF both stand for four FF bytes.
  Layout& I32(size_t off, int64_t v) { return Put(off, &v, 4); }
  Layout& I64(size_t off, int64_t v) { return Put(off, &v, 8); }
  // Marks the range as known without writing to it. The bytes are zero from the constructor, and
  // Put calls this after its copy to mark what it has just stored, so it does not clear a range
  // that was already Put.
  Layout& Zero(size_t off, size_t n) {
    for (size_t i = 0; i < n; ++i) known[off + i] = true;
    return *this;
  }
  Layout& Put(size_t off, const void* v, size_t n) {
    memcpy(&bytes[off], v, n);
    return Zero(off, n);
  }
  // The Ip part of an address: Version then, for version 4, the four zero bytes of 0.0.0.0.
  Layout& Addr(size_t off, int32_t port, uint32_t version) {
    // Addr(32, 0, 4) makes bytes 32 to 43 known; with version 0 the same call stops at byte 39,
    // and the rest of the address is not compared.
    I32(off, port).I32(off + 4, version);
    return version == 4 ? Zero(off + 8, 4) : *this;
  }
};

::testing::AssertionResult Matches(const void* data, uint32_t len, const Layout& want) {
  // The length is compared first, which also keeps the loop inside both the record and the
  // expected bytes.
  if (len != want.bytes.size())
    return ::testing::AssertionFailure() << "length " << len << ", want " << want.bytes.size();
  auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i)
    if (want.known[i] && p[i] != want.bytes[i])
      return ::testing::AssertionFailure()
             << "byte " << i << " is " << int(p[i]) << ", want " << int(want.bytes[i]);
  return ::testing::AssertionSuccess();
}

// The length comes from the record's own header, so Matches checks the size the builder declared
// as well as the contents.
uint32_t IeLen(const void* ie) {
  return uint32_t(KerIeHeader(const_cast<void*>(ie))->Len);
}

// Owns the message in the slot. Initialising with size 0 leaves the slot null, and the destructor
// uses that to let the message go.
struct Request {
  KerMess* m = nullptr;
  ~Request() { StrmReqInit(&m, 0, 0); }
  void* Config(int32_t id) { return StrmReqFindConfig(&m, id); }
  CDRI3_S_TRANS_CONFIG* Trans() { return static_cast<CDRI3_S_TRANS_CONFIG*>(Config(CDRI3_IE_TRANS_CONFIG)); }
};

const MEDIA_S_AUDIO_FORMAT kS16Mono8k{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};

TEST(StrmReqBuilders, TransConfigDefaultsComeFirstInTheEnvironment) {
  Request r;
  StrmReqBuildNullEndpoint(&r.m);
  void* env = StrmReqFindConfigEnv(&r.m);
  ASSERT_NE(nullptr, env);
  // The transport configuration has to be the first child of the environment, not merely present
  // in it.
  EXPECT_EQ(CDRI3_IE_TRANS_CONFIG, KerIeHeader(KerIeFirstChild(env))->Type);
  EXPECT_TRUE(Matches(
      r.Trans(), IeLen(r.Trans()),
      Layout(20).I32(0, CDRI_E_MODE_RXTX).I32(4, 0).I32(8, 0xFFFFFFFF).I32(12, 0x20000).I32(16, 0xFC00)));
  EXPECT_EQ(CDRI_E_TYPE_NULL_ENDPOINT, StrmReqType(&r.m));
  EXPECT_EQ(0u, *static_cast<uint32_t*>(r.Config(CDRI3_IE_NULL_ENDPOINT_TRANS_CONFIG)));
}

TEST(StrmReqBuilders, FileRequestsFollowTheRecordLayout) {
  Request r;
  // Longer than the name field, to show the cut: 1023 characters from offset 36, then a terminator
  // at 36 + 1023 = 1059.
  std::string path(1500, 'p');
  StrmReqBuildFsFileWrite(&r.m, 3, path.c_str());
  void* c = r.Config(CDRI3_IE_FS_FILE_CONFIG);
  ASSERT_NE(nullptr, c);
  Layout want(1072);
  want.I32(0, FS_E_FILE_DISPOSITION_CREATE_ALWAYS).I32(4, FS_B_FILE_FLAGS_DB_EVIDENCE).I32(8, -1);
  // The 64-bit value starts at 16, so bytes 12 to 15 stay unknown and are not compared.
  want.I64(16, INT64_MAX)
      .I32(24, -1)
      .I32(28, 0)
      .I32(32, 3)
      .Put(36, path.data(), 1023)
      .Zero(36 + 1023, 1)
      .I32(1064, 0);
  EXPECT_TRUE(Matches(c, IeLen(c), want));
  EXPECT_EQ(CDRI_E_MODE_TX, r.Trans()->Mode);
  // The storage address of a write names no service.
  auto* a = StrmReqFindAddr(&r.m);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(4, a->Size);
  EXPECT_EQ(CDRI_E_ADDR_TYPE_FS_LOG_STORAGE, a->Type);
  // The value follows the address header directly, so a + 1 points at it. It is -1 although the
  // builder was given service 3, which shows up in the file record at offset 32 instead.
  EXPECT_EQ(-1, *reinterpret_cast<int32_t*>(a + 1));

  // Refills the same slot, so c and a from the write request must not be used from here on.
  StrmReqBuildFsFileReadFromStorage(&r.m, 5, "a/b", FS_B_FILE_FLAGS_ONE_SHOT);
  auto* rc = static_cast<CDRI3_S_FS_FILE_CONFIG*>(r.Config(CDRI3_IE_FS_FILE_CONFIG));
  EXPECT_EQ(FS_E_FILE_DISPOSITION_OPEN_EXISTING, rc->Disposition);
  EXPECT_EQ(uint32_t(FS_B_FILE_FLAGS_ONE_SHOT), rc->Flags);
  EXPECT_EQ(5, rc->FileDesc.Service);
  EXPECT_STREQ("a/b", rc->FileDesc.Name);
  EXPECT_EQ(5, *reinterpret_cast<int32_t*>(StrmReqFindAddr(&r.m) + 1));
  EXPECT_EQ(CDRI_E_MODE_RX, r.Trans()->Mode);
}

TEST(StrmReqBuilders, NetworkRequestsFollowTheRecordLayouts) {
  Request r;
  void* env;
  StrmReqBuildTcp(&r.m, &env);
  void* tcp = r.Config(CDRI3_IE_NET_TCP_CONFIG);
  Layout tcpWant(80);
  tcpWant.I32(0, 11).I32(4, -1).I32(8, 0).I32(12, -1).I32(16, -1).I32(20, -1).I32(24, -1).I32(28, -1);
  // The two addresses are 24 bytes apart and the second ends the record: 56 + 24 = 80. Version 4
  // has twelve bytes checked, version 0 just eight.
  tcpWant.Addr(32, 0, 4).Addr(56, 0, 0);
  EXPECT_TRUE(Matches(tcp, IeLen(tcp), tcpWant));

  StrmReqBuildTcpConnect(&r.m, "host.example", 6990);
  auto* connect = static_cast<CDRI3_S_NET_TCP_CONFIG*>(r.Config(CDRI3_IE_NET_TCP_CONFIG));
  EXPECT_EQ(6990, connect->ConnectAddr.Port);
  // The host name travels in a record of its own, while the port goes into ConnectAddr.
  EXPECT_STREQ("host.example", static_cast<char*>(r.Config(CDRI3_IE_NET_CONNECT_URL_ADDR)));

  StrmReqBuildUdp(&r.m, &env);
  void* udp = r.Config(CDRI3_IE_NET_UDP_CONFIG);
  Layout udpWant(88);
  udpWant.I32(0, 0x20600)
      .I32(4, -1)
      .I32(8, -1)
      .I32(12, 4)
      .I32(16, 60)
      .Addr(20, 0, 4)
      .Addr(44, 0, 0)
      .I32(68, 0);
  EXPECT_TRUE(Matches(udp, IeLen(udp), udpWant));

  StrmReqBuildWebStream(&r.m);
  void* web = r.Config(CDRI3_IE_NET_WEB_STREAM_CONFIG);
  Layout webWant(64);
  // Bytes 20 to 23 and 44 to 47 are skipped by these offsets and so stay out of the comparison.
  webWant.I32(0, 0).I32(4, 0).I32(8, 1).I32(12, 80).I32(16, -1).I32(24, -1).I32(28, -1).I32(32, -1);
  webWant.I32(36, -1).I32(40, -1).I64(48, -1).I32(56, -1);
  EXPECT_TRUE(Matches(web, IeLen(web), webWant));
}

TEST(StrmReqBuilders, TcpServerAndConnectAdjustTheConfiguration) {
  Request r;
  void* env;
  CDRI3_S_NET_TCP_CONFIG* c = StrmReqBuildTcp(&r.m, &env);
  // Changes the record inside the request through the pointer the builder returned, so no new
  // lookup is needed.
  StrmTcpConfigSetServer(c, 6990, 5);
  EXPECT_EQ(uint32_t(1 + 2 + 4), c->Flags);
  EXPECT_EQ(6990, c->BindAddr.Port);
  EXPECT_EQ(0u, c->BindAddr.Ip.Version);
  EXPECT_EQ(5, c->MaxClients);
  // Zeroed first, so that the memcmp over the whole structure below compares defined bytes.
  NET_S_TCPUDP_ADDR to{};
  to.Port = 80;
  to.Ip.Version = 6;
  to.Ip.Spec.Bytes[15] = 1;
  StrmTcpConfigSetConnect(c, &to);
  EXPECT_EQ(0, memcmp(&to, &c->ConnectAddr, sizeof to));
  // Switching the same configuration to connecting clears the port 6990 that SetServer had put
  // into the bind address.
  EXPECT_EQ(0, c->BindAddr.Port);
}

TEST(StrmReqBuilders, MediaRequestsFollowTheRecordLayouts) {
  Request r;
  void* env;
  StrmReqBuildRtpSource(&r.m, 5004, &env);
  void* rtp = r.Config(CDRI3_IE_MEDIA_AUDIO_RTP_SOURCE_CONFIG);
  Layout rtpWant(100);
  rtpWant.I32(0, 0).Addr(4, 5004, 4).Addr(28, 0, 0).I32(52, 0).I32(72, 2).I32(76, 1000).I32(80, -1);
  rtpWant.I32(84, -1).I32(88, -1).I32(92, -1).I32(96, 10);
  EXPECT_TRUE(Matches(rtp, IeLen(rtp), rtpWant));
  EXPECT_EQ(CDRI_E_MODE_TX, r.Trans()->Mode);

  StrmReqBuildAudioGenerator(&r.m, &kS16Mono8k);
  void* gen = r.Config(CDRI3_IE_MEDIA_AUDIO_GEN_CONFIG);
  Layout genWant(176);
  genWant.I32(0, 0).I32(4, 0).I32(8, 0).I32(12, 1).I32(16, 0).I32(20, 8000).I32(24, 0xFFFFFFFF).I32(28, 10);
  // Nine entries of 16 bytes start at offset 32 and fill the record to its end: 32 + 9 * 16 = 176.
  for (int i = 0; i < 9; ++i)
    genWant.I32(32 + 16 * i, 1000).I32(36 + 16 * i, 2147483647).I32(40 + 16 * i, 0).I32(44 + 16 * i, 0);
  EXPECT_TRUE(Matches(gen, IeLen(gen), genWant));

  uint32_t pattern[] = {7, 8};
  StrmReqBuildToneGen(&r.m, pattern, 2);
  void* tone = r.Config(CDRI3_IE_MEDIA_AUDIO_PBX_TONE_GEN_CONFIG);
  // The record grows with the pattern: 20 fixed bytes and two 4-byte entries make 28, with 7 and 8
  // at offsets 20 and 24.
  EXPECT_TRUE(
      Matches(tone, IeLen(tone),
              Layout(28).I32(0, 0).I32(4, 1).I32(8, 0).I32(12, 8000).I32(16, 10).I32(20, 7).I32(24, 8)));
  EXPECT_EQ(960000u, r.Trans()->StatsSize);

  StrmReqBuildAudioFileSource(&r.m, "x.wav");
  EXPECT_STREQ("x.wav", static_cast<char*>(r.Config(CDRI3_IE_PATH)));
  void* file = r.Config(CDRI3_IE_MEDIA_AUDIO_FILE_SOURCE_CONFIG);
  EXPECT_TRUE(Matches(file, IeLen(file), Layout(20).I32(0, 0).I32(4, 0).I32(8, 10).I32(12, -1).I32(16, 0)));

  StrmReqBuildCodec(&r.m, MEDIA_E_AUDIO_CODING_G711_ALAW, &kS16Mono8k);
  void* codec = r.Config(CDRI3_IE_MEDIA_AUDIO_CODEC_CONFIG);
  EXPECT_TRUE(Matches(codec, IeLen(codec),
                      Layout(24).I32(0, 1).I32(4, 0).I32(8, 8000).I32(12, 2).I32(16, 64000).I32(20, 20)));
  EXPECT_EQ(CDRI_E_TYPE_MEDIA_AUDIO_CODEC, StrmReqType(&r.m));

  StrmReqBuildMpegEncoder(&r.m, CDRI_E_TYPE_MEDIA_AUDIO_CODEC_MP3, &kS16Mono8k, 128000);
  void* mpeg = r.Config(CDRI3_IE_MEDIA_AUDIO_MPEG_ENCODER_CONFIG);
  Layout mpegWant(48);
  mpegWant.I32(0, 1)
      .I32(4, 0)
      .I32(8, 8000)
      .I32(12, 0)
      .I32(16, 128000)
      .I32(20, 0)
      .I32(24, 3)
      .I32(28, 0)
      .I32(32, 4);
  // The requested 128000 is expected twice, at offset 16 and again at 44.
  mpegWant.I32(36, 32000).I32(40, 320000).I32(44, 128000);
  EXPECT_TRUE(Matches(mpeg, IeLen(mpeg), mpegWant));

  KER_MSGB_CORE_S_CHAN_CONFIG_XML* core = StrmReqBuildMsgbChannel(&r.m);
  Layout coreWant(104);
  // Zero(40, 64) reaches the end of the record at 104; bytes 36 to 39 are left unknown.
  coreWant.Zero(0, 12).I32(12, 100).I32(16, 1024).Zero(20, 8).I32(28, 0).I32(32, -1).Zero(40, 64);
  EXPECT_TRUE(Matches(core, IeLen(core), coreWant));
  EXPECT_EQ(CDRI_E_TYPE_ZR_MSGB, StrmReqType(&r.m));
}

TEST(StrmReqBuilders, EncoderAndDecoderCoverTheirCodings) {
  Request r;
  MEDIA_S_AUDIO_FORMAT f48{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 48000};
  // A packet time of 0 selects a default, here 100000. Packet times are in units of 100 ns, so
  // that is 10 ms, and 48000 Hz * 10 ms gives the 480 samples returned.
  EXPECT_EQ(480u, StrmReqBuildAudioEncoder(&r.m, MEDIA_E_AUDIO_CODING_OPUS, &f48, 64000, 0));
  auto* opus = static_cast<CDRI3_S_MEDIA_AUDIO_OPUS_ENCODER_CONFIG*>(
      r.Config(CDRI3_IE_MEDIA_AUDIO_OPUS_ENCODER_CONFIG));
  ASSERT_NE(nullptr, opus);
  EXPECT_EQ(100000, opus->PacketTime);
  EXPECT_EQ(MEDIA_E_OPUS_APPLICATION_AUDIO, opus->Application);
  EXPECT_EQ(CDRI_E_TYPE_MEDIA_AUDIO_CODEC_OPUS, StrmReqType(&r.m));

  MEDIA_S_AUDIO_FORMAT f16{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 16000};
  // 200000 units of 100 ns are 20 ms: 16000 Hz * 20 ms = 320 samples. This codec record stores the
  // time in milliseconds, hence the 20 below.
  EXPECT_EQ(320u, StrmReqBuildAudioEncoder(&r.m, MEDIA_E_AUDIO_CODING_G722, &f16, 0, 200000));
  EXPECT_EQ(20, static_cast<CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG*>(r.Config(CDRI3_IE_MEDIA_AUDIO_CODEC_CONFIG))
                    ->PacketTime);
  EXPECT_EQ(CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G722, StrmReqType(&r.m));
  EXPECT_EQ(CDRI_E_MODE_RX, r.Trans()->Mode);

  // Remembered to show that a coding the encoder builder refuses returns 0 and leaves the previous
  // request in place, with the same message and the same length.
  KerMess* before = r.m;
  uint32_t lenBefore = r.m->Len;
  EXPECT_EQ(0u, StrmReqBuildAudioEncoder(&r.m, MEDIA_E_AUDIO_CODING_PCM, &f16, 0, 0));
  EXPECT_EQ(before, r.m);
  EXPECT_EQ(lenBefore, r.m->Len);

  // An MPEG Layer II frame holds 1152 samples, so the count follows from the coding and not from a
  // packet time.
  EXPECT_EQ(1152u, StrmReqBuildAudioEncoder(&r.m, MEDIA_E_AUDIO_CODING_MP2, &f48, 128000, 0));
  EXPECT_EQ(uint32_t(CDRI3_B_AUDIO_CODEC_MPEG_FLAGS_REAL_TIME),
            static_cast<CDRI3_S_MEDIA_AUDIO_MPEG_ENCODER_CONFIG*>(
                r.Config(CDRI3_IE_MEDIA_AUDIO_MPEG_ENCODER_CONFIG))
                ->Flags);

  EXPECT_EQ(160u, StrmReqBuildAudioEncoder(&r.m, MEDIA_E_AUDIO_CODING_G729, &kS16Mono8k, 0, 0));
  // The same coding that the encoder builder accepts gets 0 from the decoder builder, so callers
  // have to check the two directions separately.
  EXPECT_EQ(0, StrmReqBuildAudioDecoder(&r.m, MEDIA_E_AUDIO_CODING_G729, &kS16Mono8k));
  EXPECT_EQ(1, StrmReqBuildAudioDecoder(&r.m, MEDIA_E_AUDIO_CODING_AAC, &f48));
  EXPECT_EQ(uint32_t(3), static_cast<CDRI3_S_MEDIA_AUDIO_MPEG_DECODER_CONFIG*>(
                             r.Config(CDRI3_IE_MEDIA_AUDIO_MPEG_DECODER_CONFIG))
                             ->Flags);
  // Decoder requests use the opposite mode to encoder requests, which were checked as
  // CDRI_E_MODE_RX above.
  EXPECT_EQ(CDRI_E_MODE_TX, r.Trans()->Mode);
}

TEST(StrmReqBuilders, CodecFromSdpReadsTheOpusAttributes) {
  Request r;
  KerMess* sdp = KerMessAlloc(256);
  // Serves as the parent for the attribute. It is passed on by address, as is the message, so it
  // must be read again from this variable after an addition.
  void* container = KerMessAddIe(&sdp, nullptr, 600, 0);
  SDP_S_RTP_OPUS_ATTRIB attrib{};
  // Cbr set must turn variable bit rate off, and UseInbandFec must turn forward error correction
  // on; the checks on Vbr and Fec below follow from these two.
  attrib.Cbr = 1;
  attrib.UseInbandFec = 1;
  KerMessAddChildIe(&sdp, &container, &attrib, SDP_IE_RTP_OPUS_ATTRIB, sizeof attrib);
  MEDIA_S_AUDIO_CODEC_FORMAT f{{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 48000},
                               MEDIA_E_AUDIO_CODING_OPUS,
                               32000,
                               200000};
  EXPECT_EQ(1, StrmReqBuildCodecFromSdp(&r.m, &f, container));
  auto* enc = static_cast<CDRI3_S_MEDIA_AUDIO_OPUS_ENCODER_CONFIG*>(
      r.Config(CDRI3_IE_MEDIA_AUDIO_OPUS_ENCODER_CONFIG));
  EXPECT_EQ(MEDIA_E_OPUS_VBR_OFF, enc->Vbr);
  EXPECT_EQ(MEDIA_E_OPUS_FEC_ON, enc->Fec);
  // The SDP path chooses the VOIP application, where StrmReqBuildAudioEncoder chose AUDIO for the
  // same coding.
  EXPECT_EQ(MEDIA_E_OPUS_APPLICATION_VOIP, enc->Application);
  EXPECT_NE(nullptr, r.Config(CDRI3_IE_MEDIA_AUDIO_OPUS_DECODER_CONFIG));
  // One request carries both an encoder and a decoder record, so its mode covers both directions.
  EXPECT_EQ(CDRI_E_MODE_RXTX, r.Trans()->Mode);
  // Request owns just r.m, so the SDP message is released by hand; container points into it and
  // ends with it.
  KerMessRelease(sdp);
}

TEST(StrmRtpCodec, FromFormatAndFromSdp) {
  CDRI3_S_MEDIA_RTP_ENCODER_CONFIG e{};
  MEDIA_S_AUDIO_FORMAT f{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 8000};
  StrmRtpCodecFromFormat(&e, 200, MEDIA_E_AUDIO_CODING_PCM, &f);
  EXPECT_EQ(96, e.PayloadTypes[0]);
  EXPECT_EQ(CDRI_E_TYPE_MEDIA_AUDIO_CODEC_PCM, e.CodecType);
  // Two channels of 16-bit samples make a frame of 4 bytes, and 160 samples of 4 bytes give the
  // PacketAlign of 640.
  EXPECT_EQ(4, e.FrameSize);
  EXPECT_EQ(160, e.PacketSamples);
  EXPECT_EQ(640, e.PacketAlign);

  KerMess* sdp = KerMessAlloc(256);
  void* container = KerMessAddIe(&sdp, nullptr, 600, 0);
  CDRI3_S_MEDIA_RTP_DECODER_CONFIG d{};
  MEDIA_S_AUDIO_CODEC_FORMAT g722{{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 16000},
                                  MEDIA_E_AUDIO_CODING_G722,
                                  64000,
                                  200000};
  // The format alone is not enough: the call returns 0 until the container holds a codec
  // attribute, and the same call succeeds once it has been added.
  EXPECT_EQ(0, StrmRtpDecCodecFromSdp(&d, &g722, container));  // no codec attribute
  SDP_S_CODEC_ATTRIB attrib{SDP_E_RTP_CODEC_G722, 0, 9, 0, 0, 1};
  KerMessAddChildIe(&sdp, &container, &attrib, SDP_IE_RTP_CODEC_ATTRIB, sizeof attrib);
  EXPECT_EQ(1, StrmRtpDecCodecFromSdp(&d, &g722, container));
  EXPECT_EQ(9, d.PayloadTypes[0]);
  // RTP counts G.722 with an 8000 Hz clock although the audio is sampled at 16000 Hz.
  // PacketSamples follows the sampling rate: 16000 * 20 ms = 320.
  EXPECT_EQ(8000, d.ClockRate);
  EXPECT_EQ(320, d.PacketSamples);
  KerMessRelease(sdp);
}

TEST(StrmReqHelpers, NamesLookupsAndEmptySlots) {
  Request r;
  StrmReqInitWithTransConfig(&r.m, CDRI_E_TYPE_NET_TCP, 64);
  EXPECT_STREQ("NET_TCP", StrmReqName(&r.m));
  KerMessAddStr(&r.m, CDRI3_IE_NAME_PREF, "Cam");
  EXPECT_STREQ("Cam", StrmReqName(&r.m));
  StrmReqInitWithTransConfig(&r.m, 200, 64);
  // A type without a name gets its number in hex: 200 is c8. A preferred name, as with "Cam"
  // above, goes before the type's name.
  EXPECT_STREQ("Item_c8", StrmReqName(&r.m));

  // A field at top level is not configuration.
  uint32_t count = 3;
  KerMessAddIe(&r.m, &count, CDRI3_IE_TRANS_AT_ONCE_MESS_CNT, 4);
  EXPECT_EQ(nullptr, r.Config(CDRI3_IE_TRANS_AT_ONCE_MESS_CNT));

  // Size 0 empties the slot whatever the type. The lookups that follow must accept the null slot
  // and answer with null, an empty string or 0.
  StrmReqInit(&r.m, 5, 0);
  EXPECT_EQ(nullptr, r.m);
  EXPECT_EQ(nullptr, r.Config(CDRI3_IE_TRANS_CONFIG));
  EXPECT_STREQ("", StrmReqName(&r.m));
  EXPECT_EQ(0, StrmReqType(&r.m));
}

TEST(StrmReqHelpers, AppendingIntoTheEnvironmentAfterGrowthLandsInside) {
  Request r;
  void* env = StrmReqInitWithTransConfig(&r.m, CDRI_E_TYPE_NULL_ENDPOINT, 8);
  // Kept for comparing addresses only; the message it points at may be gone once the request has
  // grown.
  KerMess* first = r.m;
  std::vector<char> big(4000, 'b');
  // 4000 bytes do not fit the small request, so the message is replaced. env goes in by address
  // and is moved to the new message, which the next append depends on.
  StrmReqAddConfigStr(&r.m, &env, CDRI3_IE_PATH, KerStrSlice{uint32_t(big.size()), big.data()});
  EXPECT_NE(first, r.m) << "the request should have grown";
  StrmReqAddAtOnceMessCount(&r.m, &env, 9);
  EXPECT_EQ(env, StrmReqFindConfigEnv(&r.m));
  auto* count = static_cast<uint32_t*>(r.Config(CDRI3_IE_TRANS_AT_ONCE_MESS_CNT));
  ASSERT_NE(nullptr, count);
  EXPECT_EQ(9u, *count);
  // The environment's offset plus its length must equal the message length. An element added
  // behind the environment instead of inside it would make the message longer than that sum.
  EXPECT_EQ(r.m->Len, uint32_t(static_cast<uint8_t*>(env) - KerMessPayload(r.m)) + IeLen(env));
}

TEST(StrmReqHelpers, ReusesALargeEnoughRequestAndReplacesASmallOne) {
  Request r;
  StrmReqInit(&r.m, 1, 4000);
  KerMess* big = r.m;
  // A smaller demand keeps the large message but resets its contents, which the length of 16
  // shows.
  StrmReqInit(&r.m, 1, 10);
  EXPECT_EQ(big, r.m);
  EXPECT_EQ(16u, r.m->Len);  // only the type
  StrmReqInit(&r.m, 1, 9000);
  // Too small this time, so the new message has room for the demand plus STRM_REQ_RESERVE for
  // later additions.
  EXPECT_GE(r.m->Capacity, 9000u + STRM_REQ_RESERVE);
}

TEST(Cdri3Envelopes, ResultsPropsAndProposalsRoundTrip) {
  KerMess* m = KerMessAlloc(64);
  CDRI3_S_TRACE_RESULT* res;
  Cdri3MessResultAdd(&m, &res);
  *res = CDRI3_S_TRACE_RESULT{CDRI3_E_RESULT_TRANS_CLOSING, 9, -1};
  void* props = Cdri3MessPropsAdd(&m, CDRI_E_TYPE_FS_FILE);
  FS_S_FILE_PROPS fp{1234, 7};
  KerMessAddChildIe(&m, &props, &fp, FS_IE_FILE_PROPS, sizeof fp);
  // A 4-byte header, with size 16 and the type as little-endian 16-bit values, then the 16 address
  // bytes, of which the first three are set.
  uint8_t raw[4 + 16] = {16, 0, CDRI_E_ADDR_TYPE_UUID, 0, 1, 2, 3};
  auto* addr = reinterpret_cast<CDRI_S_ADDR*>(raw);
  void* env = Cdri3MessProposalAdd(&m, CDRI_E_TYPE_NET_TCP, addr, 77);

  CDRI3_S_TRACE_RESULT* got;
  ASSERT_NE(nullptr, Cdri3MessResultGet(m, &got));
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(uint32_t(CDRI3_E_RESULT_TRANS_CLOSING), got->Id);
  EXPECT_EQ(1234, static_cast<FS_S_FILE_PROPS*>(Cdri3MessPropsFind(m, FS_IE_FILE_PROPS))->Size);
  int32_t type;
  KER_T_HANDLE handle;
  CDRI_S_ADDR* back = Cdri3ProposalRead(m, env, &type, &handle);
  EXPECT_EQ(CDRI_E_TYPE_NET_TCP, type);
  EXPECT_EQ(77, handle);
  EXPECT_TRUE(StrmAddrEqual(addr, back));
  // Adding a proposal with a handle must also flag the message as carrying one.
  EXPECT_TRUE(m->Flags & KER_MESS_F_THREAD_HANDLE_IE);
  KerMessRelease(m);
}

TEST(StrmAddr, CompareOrdersWithoutOverflow) {
  // Rows run through the order of comparison: type, then size, then bytes. With types 0xFFFF and
  // 0, a difference cut to 16 signed bits would be -1 and reverse the result; 0x01 against 0xFF
  // would reverse likewise if bytes were signed.
  struct Row {
    const char* name;
    uint16_t sizeA, typeA, sizeB, typeB;
    uint8_t byteA, byteB;
    int want;
  } rows[] = {
      {"type first", 4, 1, 1, 7, 0, 0, -1},
      {"then size", 1, 2, 2, 2, 9, 0, -1},
      {"then bytes, unsigned", 1, 2, 1, 2, 0x01, 0xFF, -1},
      {"large types do not wrap", 1, 0xFFFF, 1, 0, 0, 0, 1},
      {"equal", 1, 2, 1, 2, 5, 5, 0},
  };
  for (const Row& row : rows) {
    // Room for the 4-byte header and up to 4 address bytes, the largest size in the table. Only
    // the first address byte varies; the others stay zero.
    uint8_t a[8] = {}, b[8] = {};
    auto* pa = reinterpret_cast<CDRI_S_ADDR*>(a);
    auto* pb = reinterpret_cast<CDRI_S_ADDR*>(b);
    *pa = CDRI_S_ADDR{row.sizeA, row.typeA};
    *pb = CDRI_S_ADDR{row.sizeB, row.typeB};
    a[4] = row.byteA;
    b[4] = row.byteB;
    EXPECT_EQ(row.want, StrmAddrCompare(pa, pb)) << row.name;
    // Swapping the operands must negate the result, and equality must agree with a result of 0, so
    // sorting and lookup cannot disagree on these rows.
    EXPECT_EQ(-row.want, StrmAddrCompare(pb, pa)) << row.name;
    EXPECT_EQ(row.want == 0, StrmAddrEqual(pa, pb) != 0) << row.name;
  }
}

}  // namespace
