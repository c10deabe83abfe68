// The SDP writer: the session part, then each media with its codecs, feedback and crypto lines.
#include "zrlib/sip/sdp/SdpWriter.h"

#include <cstring>

#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/sip/sdp/SdpCodecFmtp.h"
#include "zrlib/sip/sdp/SdpSession.h"
#include "zrlib/sip/sdp/SdpText.h"
#include "zrlib/core/textcodec/TextCodec.h"

namespace {

// Subtracted from the spare capacity in SdpWrite, so the text segment is never asked to fill the
// message completely.
constexpr uint32_t kSegOverhead = 16;

// Indexed by the mode value. Sendrecv has no entry, so the range check in WriteMedia must stay in
// step with this table.
const char* const kModeAttribs[] = {"inactive", "recvonly", "sendonly"};
// Indexed by bit number in SDP_S_RTCP_FB::Vals, so the order must follow the SDP_E_RTCP_FB_TYPE
// values.
const char* const kFbWords[] = {"ack", "nack", "trr-int", "ccm"};
// Indexed by Nack.Type; FeedbackLines checks the range against the 3 entries.
const char* const kNackWords[] = {"pli", "sli", "rpsi"};
// Indexed by bit number in Ccm.Vals.
const char* const kCcmWords[] = {"fir", "tmmbr", "tstr", "vbcm"};
const char* const kParamWords[] = {
    "KDR", "UNENCRYPTED_SRTP", "UNENCRYPTED_SRTCP", "UNAUTHENTICATED_SRTP", "FEC_ORDER", "FEC_KEY", "WSH"};

// A child shorter than the record is treated as absent, which lets callers cast the result
// directly.
void* Sized(void* container, int32_t id, uint32_t size) {
  void* ie = container ? KerIeFindChild(container, id) : nullptr;
  return ie && uint32_t(KerIeHeader(ie)->Len) >= size ? ie : nullptr;
}

void Crlf(SdpWriter* w) {
  SdpWriterBytes(w, "\r\n", 2);
}

// Widens before negating, because the lowest int32_t has no positive counterpart in 32 bits:
// -2147483648 is written as '-' and 2147483648.
void Int(SdpWriter* w, int32_t v) {
  if (v < 0) {
    SdpWriterChar(w, '-');
    SdpWriterUint(w, uint64_t(-int64_t(v)));
  } else {
    SdpWriterUint(w, uint64_t(v));
  }
}

// The text ends at its first zero byte or at the IE length, so a payload without a terminator is
// written in full and not overrun. A null IE leaves just the prefix.
void TextLine(SdpWriter* w, const char* prefix, void* ie) {
  SdpWriterText(w, prefix);
  if (ie)
    SdpWriterBytes(w, static_cast<const char*>(ie),
                   uint32_t(strnlen(static_cast<const char*>(ie), uint32_t(KerIeHeader(ie)->Len))));
  Crlf(w);
}

// The length must exceed the fixed part, so that at least one byte of address text is present as
// well.
const SDP_S_CONN_ADDR* Addr(void* ie) {
  return ie && uint32_t(KerIeHeader(ie)->Len) > SDP_CONN_ADDR_FIXED_SIZE
             ? static_cast<const SDP_S_CONN_ADDR*>(ie)
             : nullptr;
}

// An address that has only a text gives false, and callers then leave out the address part.
bool HasIp(const SDP_S_CONN_ADDR* a) {
  return a && (a->IpAddr.Version == 4 || a->IpAddr.Version == 6);
}

void WriteAddr(SdpWriter* w, const SDP_S_CONN_ADDR* a) {
  SdpWriterText(w, a->IpAddr.Version == 6 ? "IN IP6 " : "IN IP4 ");
  char text[NET_ADDR_TEXT_SIZE];
  uint32_t n = NetAddrToText(&a->IpAddr, text, sizeof text);
  SdpWriterBytes(w, text, n);
  if (a->IpAddr.Version == 4 && a->Ttl != -1) {
    SdpWriterChar(w, '/');
    Int(w, a->Ttl);
  }
  if (a->IpAddrRange != 1) {
    SdpWriterChar(w, '/');
    Int(w, a->IpAddrRange);
  }
}

void Attr(SdpWriter* w, const char* name) {
  SdpWriterText(w, "a=");
  SdpWriterText(w, name);
}

// Writes one line for each bit set in Vals. A negative payloadType stands for the whole media and
// is written as '*'. For payload type 96 with Vals 2, Nack.Type 0 and no App text, the result is
// "a=rtcp-fb:96 nack pli".
void FeedbackLines(SdpWriter* w, const SDP_S_RTCP_FB* fb, int32_t payloadType) {
  for (int t = 0; t < 4; ++t) {
    if (!(fb->Vals & (1u << t))) continue;
    SdpWriterText(w, "a=rtcp-fb:");
    if (payloadType < 0)
      SdpWriterChar(w, '*');
    else
      Int(w, payloadType);
    SdpWriterChar(w, ' ');
    SdpWriterText(w, kFbWords[t]);
    if (t == SDP_E_RTCP_FB_TYPE_ACK || t == SDP_E_RTCP_FB_TYPE_NACK) {
      int32_t type = t == SDP_E_RTCP_FB_TYPE_ACK ? fb->Ack.Type : fb->Nack.Type;
      const char* app = t == SDP_E_RTCP_FB_TYPE_ACK ? fb->Ack.App : fb->Nack.App;
      // A type outside the known values, including the initial -1, gives no word; the line then
      // carries only the App text, or a bare "ack" or "nack".
      const char* word = t == SDP_E_RTCP_FB_TYPE_ACK ? (type == 0 ? "rpsi" : nullptr)
                                                     : (type >= 0 && type < 3 ? kNackWords[type] : nullptr);
      if (word) {
        SdpWriterChar(w, ' ');
        SdpWriterText(w, word);
      }
      uint32_t n = uint32_t(strnlen(app, SDP_RTCP_FB_TEXT_MAX + 1));
      if (n) {
        SdpWriterChar(w, ' ');
        SdpWriterBytes(w, app, n);
      }
    } else if (t == SDP_E_RTCP_FB_TYPE_TRR_INT) {
      SdpWriterChar(w, ' ');
      Int(w, fb->Trr);
    } else {
      for (int c = 0; c < 4; ++c) {
        if (!(fb->Ccm.Vals & (1u << c))) continue;
        SdpWriterChar(w, ' ');
        SdpWriterText(w, kCcmWords[c]);
        // The smaxpr value belongs to tmmbr alone, and -1 means that none was given.
        if (c == SDP_E_RTCP_FB_CCM_TYPE_TMMBR && fb->Ccm.MaxPr != -1) {
          SdpWriterText(w, " smaxpr=");
          Int(w, fb->Ccm.MaxPr);
        }
        uint32_t n = uint32_t(strnlen(fb->Ccm.Vbcms, SDP_RTCP_FB_TEXT_MAX + 1));
        if (c == SDP_E_RTCP_FB_CCM_TYPE_VBCM && n) {
          SdpWriterChar(w, ' ');
          SdpWriterBytes(w, fb->Ccm.Vbcms, n);
        }
      }
    }
    Crlf(w);
  }
}

// The IE holds a fixed attribute part followed by the raw key bytes. It must be longer than that
// part, which CryptoLines checks, or the unsigned subtraction would wrap.
void Key(SdpWriter* w, void* ie) {
  auto* k = static_cast<const SDP_S_RTP_SECURITY_KEY*>(ie);
  uint32_t n = uint32_t(KerIeHeader(ie)->Len) - SDP_RTP_SECURITY_KEY_ATTRIB_SIZE;
  SdpWriterText(w, "inline:");
  // Base64 makes 4 characters of every 3 bytes started, so 30 key bytes need 40. The text is
  // encoded straight into the reserved room, and the cursor then moves by the count the encoder
  // returns.
  uint8_t* at = HttpMsgBuilderReserve(&w->Builder, 4 * ((n + 2) / 3));
  if (at)
    HttpMsgBuilderAdvance(&w->Builder,
                          KerBase64Encode(static_cast<uint8_t*>(ie) + SDP_RTP_SECURITY_KEY_ATTRIB_SIZE, n,
                                          reinterpret_cast<char*>(at)));
  if (k->Attrib.Lifetime > 0) {
    // The lifetime is written as a power of two, found from its highest set bit: 1048576 gives
    // "|2^20". A value between two powers is rounded down, so 1500000 also gives 20.
    int bit = 31;
    while (bit > 0 && !(uint32_t(k->Attrib.Lifetime) & (1u << bit))) --bit;
    SdpWriterText(w, "|2^");
    Int(w, bit);
  }
  // The MKI is written only when both id and length are known, for example "|1:4".
  if (k->Attrib.MkiId != -1 && k->Attrib.MkiLength != -1) {
    SdpWriterChar(w, '|');
    Int(w, k->Attrib.MkiId);
    SdpWriterChar(w, ':');
    Int(w, k->Attrib.MkiLength);
  }
}

// The session parameters come after the keys in a crypto line, so they can be written only once
// the last key is out. Null means that no line is open, which lets CryptoLines call this before
// its first attribute.
void EndCrypto(SdpWriter* w, const SDP_S_RTP_SECURITY_ATTRIB* a) {
  if (!a) return;
  for (int b = 0; b < 7; ++b)
    if (a->Params & (1u << b)) {
      SdpWriterChar(w, ' ');
      SdpWriterText(w, kParamWords[b]);
    }
  if (a->FecOrder != -1) {
    const char* name = SdpNameOf(kSdpFecOrderNames, 2, a->FecOrder);
    SdpWriterText(w, " FEC_ORDER=");
    if (name) SdpWriterText(w, name);
  }
  if (a->Kdr != -1) {
    SdpWriterText(w, " KDR=");
    Int(w, a->Kdr);
  }
  if (a->Wsh != -1) {
    SdpWriterText(w, " WSH=");
    Int(w, a->Wsh);
  }
  Crlf(w);
}

// Attributes and keys are flat siblings: each attribute opens a line, and the keys behind it
// belong to that line until the next attribute. An attribute with two keys and one FEC key gives
// the suite, then " inline:...;inline:..." and " FEC_KEY=inline:...". Keys before the first
// attribute are skipped, as the walk starts there.
void CryptoLines(SdpWriter* w, void* media) {
  const SDP_S_RTP_SECURITY_ATTRIB* open = nullptr;
  int32_t prev = 0;
  for (void* c = KerIeFindChild(media, SDP_IE_RTP_SECURITY_ATTRIB); c; c = KerIeNextChild(media, c)) {
    int32_t id = KerIeHeader(c)->Type;
    uint32_t len = uint32_t(KerIeHeader(c)->Len);
    if (id == SDP_IE_RTP_SECURITY_ATTRIB && len >= sizeof(SDP_S_RTP_SECURITY_ATTRIB)) {
      EndCrypto(w, open);
      open = static_cast<const SDP_S_RTP_SECURITY_ATTRIB*>(c);
      SdpWriterText(w, "a=crypto:");
      Int(w, open->Tag);
      SdpWriterChar(w, ' ');
      if (const char* suite = SdpNameOf(kSdpSuiteNames, 12, open->Suite)) SdpWriterText(w, suite);
    } else if (open && (id == SDP_IE_RTP_SECURITY_KEY || id == SDP_IE_RTP_SECURITY_FEC_KEY) &&
               len > SDP_RTP_SECURITY_KEY_ATTRIB_SIZE) {
      // A key right after one of the same kind continues the list with ';'; otherwise it starts a
      // new list with its own lead-in.
      if (id == prev)
        SdpWriterChar(w, ';');
      else if (id == SDP_IE_RTP_SECURITY_KEY)
        SdpWriterChar(w, ' ');
      else
        SdpWriterText(w, " FEC_KEY=");
      Key(w, c);
    }
    prev = id;
  }
  // The last line has no following attribute to close it.
  EndCrypto(w, open);
}

// The lines must keep this order, since RFC 4566 fixes the sequence of the session fields.
void WriteSession(SdpWriter* w, void* session) {
  auto* sa =
      static_cast<SDP_S_SESSION_ATTRIB*>(Sized(session, SDP_IE_SESSION_ATTRIB, sizeof(SDP_S_SESSION_ATTRIB)));
  // Stands in for missing attributes: the zeros give "v=0" and "t=0 0", and the -1 keeps the b=
  // line out.
  SDP_S_SESSION_ATTRIB none{};
  none.Mode = none.Bandwith = -1;
  if (!sa) sa = &none;
  SdpWriterText(w, "v=");
  SdpWriterUint(w, sa->ProtocolVersion);
  Crlf(w);
  SdpWriterText(w, "o=");
  void* user = KerIeFindChild(session, SDP_IE_SESSION_USER_NAME);
  if (user)
    SdpWriterBytes(w, static_cast<const char*>(user),
                   uint32_t(strnlen(static_cast<const char*>(user), uint32_t(KerIeHeader(user)->Len))));
  else
    SdpWriterChar(w, '-');
  SdpWriterChar(w, ' ');
  SdpWriterUint(w, sa->Id);
  SdpWriterChar(w, ' ');
  SdpWriterUint(w, sa->Version);
  const SDP_S_CONN_ADDR* orig = Addr(KerIeFindChild(session, SDP_IE_SESSION_ORIG_ADDR));
  if (HasIp(orig)) {
    SdpWriterChar(w, ' ');
    WriteAddr(w, orig);
  }
  Crlf(w);
  void* name = KerIeFindChild(session, SDP_IE_SESSION_NAME);
  // The s= line is mandatory and may not be empty, so a session without a name gets a single
  // space.
  if (name)
    TextLine(w, "s=", name);
  else
    SdpWriterText(w, "s= \r\n");
  const struct {
    int32_t Id;
    const char* Prefix;
  } texts[] = {{SDP_IE_SESSION_INFO, "i="},
               {SDP_IE_SESSION_URI, "u="},
               {SDP_IE_SESSION_EMAIL, "e="},
               {SDP_IE_SESSION_PHONE, "p="}};
  for (auto& t : texts)
    if (void* ie = KerIeFindChild(session, t.Id)) TextLine(w, t.Prefix, ie);
  const SDP_S_CONN_ADDR* conn = Addr(KerIeFindChild(session, SDP_IE_SESSION_CONN_ADDR));
  if (HasIp(conn)) {
    SdpWriterText(w, "c=");
    WriteAddr(w, conn);
    Crlf(w);
  }
  if (sa->Bandwith != -1) {
    SdpWriterText(w, "b=AS:");
    Int(w, sa->Bandwith);
    Crlf(w);
  }
  SdpWriterText(w, "t=");
  SdpWriterUint(w, sa->StartTime);
  SdpWriterChar(w, ' ');
  SdpWriterUint(w, sa->StopTime);
  Crlf(w);
}

// The rtpmap line needs a known codec name and a clock rate; without them the format parameters
// and feedback are still written. The channel count appears only above 1, so 48000 Hz stereo ends
// in "/48000/2" and mono in "/48000".
void WriteCodec(SdpWriter* w, void* codec) {
  SDP_S_CODEC_ATTRIB* a = SdpCodecAttrib(codec);
  if (!a) return;
  const SdpRtpCodecInfo* row = SdpRtpCodecLookup(a->Id);
  if (row && a->ClockRate > 0) {
    SdpWriterText(w, "a=rtpmap:");
    Int(w, a->PayloadType);
    SdpWriterChar(w, ' ');
    SdpWriterText(w, row->Name);
    SdpWriterChar(w, '/');
    Int(w, a->ClockRate);
    if (a->Channels > 1) {
      SdpWriterChar(w, '/');
      Int(w, a->Channels);
    }
    Crlf(w);
  }
  if (a->PacketTime != -1) {
    SdpWriterText(w, "a=ptime:");
    Int(w, a->PacketTime);
    Crlf(w);
  }
  // The result is used without a null check, so SdpCodecFmtpOpsGet has to return an entry for
  // whatever id the record holds.
  SdpCodecFmtpOpsGet(a->Id)->WriteFmtp(w, codec);
  auto* fb = static_cast<SDP_S_RTCP_FB*>(Sized(codec, SDP_IE_RTCP_FB, sizeof(SDP_S_RTCP_FB)));
  if (fb) FeedbackLines(w, fb, a->PayloadType);
}

// The codec groups are siblings of the media under the session, which is why both are needed. They
// are walked twice in the same order: for the payload types on the m= line, then for their
// attribute lines.
void WriteMedia(SdpWriter* w, void* session, void* media) {
  SDP_S_MEDIA_ATTRIB none;
  SdpMediaAttribInit(&none);
  SDP_S_MEDIA_ATTRIB* ma = SdpMediaAttrib(media);
  if (!ma) ma = &none;
  const SDP_S_CONN_ADDR* addr = Addr(KerIeFindChild(media, SDP_IE_MEDIA_CONN_ADDR));
  SdpWriterText(w, "m=");
  if (const char* name = SdpNameOf(kSdpMediaNames, 6, ma->Type)) SdpWriterText(w, name);
  SdpWriterChar(w, ' ');
  // A media without an address record gets port 0, which RFC 3264 uses for a rejected or disabled
  // stream.
  Int(w, addr ? addr->Port : 0);
  if (addr && addr->PortRange > 1) {
    SdpWriterChar(w, '/');
    Int(w, addr->PortRange);
  }
  SdpWriterChar(w, ' ');
  if (const char* proto = SdpNameOf(kSdpProtocolNames, 4, ma->Protocol)) SdpWriterText(w, proto);
  void* first = SdpNextCodec(session, media);
  // The m= line needs at least one format, so a media without codecs still lists payload type 0.
  if (!first) SdpWriterText(w, " 0");
  for (void* c = first; c; c = SdpNextCodec(session, c)) {
    SDP_S_CODEC_ATTRIB* ca = SdpCodecAttrib(c);
    SdpWriterChar(w, ' ');
    Int(w, ca ? ca->PayloadType : 0);
  }
  Crlf(w);
  if (void* info = KerIeFindChild(media, SDP_IE_MEDIA_INFO)) TextLine(w, "i=", info);
  const SDP_S_CONN_ADDR* sessionAddr = Addr(KerIeFindChild(session, SDP_IE_SESSION_CONN_ADDR));
  // A media with the same IP as the session inherits the session's c= line and needs none of its
  // own.
  if (HasIp(addr) && (!sessionAddr || NetAddrCompare(&addr->IpAddr, &sessionAddr->IpAddr) != 0)) {
    SdpWriterText(w, "c=");
    WriteAddr(w, addr);
    Crlf(w);
  }
  if (ma->Bandwith != -1) {
    SdpWriterText(w, "b=AS:");
    Int(w, ma->Bandwith);
    Crlf(w);
  }
  // Sendrecv is the default in SDP and gets no line. The test also keeps -1 away from the table
  // index.
  if (ma->Mode >= SDP_E_MODE_INACTIVE && ma->Mode < SDP_E_MODE_SENDRECV) {
    Attr(w, kModeAttribs[ma->Mode]);
    Crlf(w);
  }
  if (ma->PacketTime != -1) {
    SdpWriterText(w, "a=ptime:");
    Int(w, ma->PacketTime);
    Crlf(w);
  }
  const SDP_S_CONN_ADDR* rtcp = Addr(KerIeFindChild(media, SDP_IE_MEDIA_RTCP_ADDR));
  // A port of -1 means that no RTCP port was given. The IP is optional: without one the line is
  // just "a=rtcp:" and the port.
  if (rtcp && rtcp->Port != -1) {
    SdpWriterText(w, "a=rtcp:");
    Int(w, rtcp->Port);
    if (HasIp(rtcp)) {
      SdpWriterChar(w, ' ');
      WriteAddr(w, rtcp);
    }
    Crlf(w);
  }
  for (void* c = first; c; c = SdpNextCodec(session, c)) WriteCodec(w, c);
  // Media-wide feedback belongs to the feedback profiles only; the -1 makes FeedbackLines write
  // '*' for the payload type.
  if (ma->Protocol == SDP_E_PROTOCOL_RTP_AVPF || ma->Protocol == SDP_E_PROTOCOL_RTP_SAVPF) {
    auto* fb = static_cast<SDP_S_RTCP_FB*>(Sized(media, SDP_IE_RTCP_FB, sizeof(SDP_S_RTCP_FB)));
    if (fb) FeedbackLines(w, fb, -1);
  }
  // Key lines go out only under the two secure profiles, even if the media holds crypto records.
  if (ma->Protocol == SDP_E_PROTOCOL_RTP_SAVP || ma->Protocol == SDP_E_PROTOCOL_RTP_SAVPF)
    CryptoLines(w, media);
}

}  // namespace

// The text must be terminated; use SdpWriterBytes for counted text.
void SdpWriterText(SdpWriter* w, const char* text) {
  HttpMsgBuilderAppendBytes(&w->Builder, text, uint32_t(strlen(text)));
}
void SdpWriterBytes(SdpWriter* w, const char* text, uint32_t len) {
  HttpMsgBuilderAppendBytes(&w->Builder, text, len);
}
void SdpWriterUint(SdpWriter* w, uint64_t value) {
  HttpMsgBuilderUint(&w->Builder, 0, value);
}
void SdpWriterChar(SdpWriter* w, char c) {
  HttpMsgBuilderPutChar(&w->Builder, c);
}

// The codec operations are installed here because WriteCodec looks them up. Source starts as null:
// a caller that passes no session must set it before SdpWrite.
void SdpWriterInit(SdpWriter* w, uint32_t mode, void* session) {
  SdpCodecFmtpInstall();
  HttpMsgBuilderInit(&w->Builder, mode);
  w->Session = session;
  w->Source = nullptr;
}

void SdpWriterRelease(SdpWriter* w) {
  HttpMsgBuilderReset(&w->Builder);
}

// Writes straight into a new segment at the end of *dataSlot, opened with the spare capacity and
// cut to the real length afterwards. Session takes precedence over Source. The result is the
// number of bytes written, or 0 when there is no session, no target message or not enough room.
// Use *dataSlot again after the call, as the message pointer may have changed.
uint32_t SdpWrite(SdpWriter* w, KerMess** dataSlot) {
  HttpMsgBuilderReset(&w->Builder);
  void* session = w->Session ? w->Session : (w->Source ? KerMessFindIe(w->Source, SDP_IE_SESSION) : nullptr);
  if (!session || !dataSlot || !*dataSlot) return 0;
  KerMess* mess = *dataSlot;
  // The comparison comes first so that the unsigned subtraction can't wrap on a nearly full
  // message. With Capacity 2048 and Len 1001, 1031 bytes remain, and rounding down to a multiple
  // of 8 gives 1024.
  uint32_t free = mess->Capacity > mess->Len + kSegOverhead ? mess->Capacity - mess->Len - kSegOverhead : 0;
  free &= ~7u;
  HttpMsgBuilder* b = &w->Builder;
  b->Seg = StrmDataSegAdd(&mess, free);
  // Taken after the segment is added, because that call receives the address of mess and may
  // replace it.
  b->Mess = mess;
  b->Capacity = free;
  b->Start = b->Cursor = StrmDataSegBytes(b->Seg);

  WriteSession(w, session);
  for (void* m = KerIeFindChild(session, SDP_IE_MEDIA); m; m = KerIeFindNextChild(session, m, SDP_IE_MEDIA))
    WriteMedia(w, session, m);

  // The builder holds the current message pointer, so it is read back before the segment is
  // finished.
  mess = b->Mess;
  uint32_t written = b->Overflow ? 0 : b->Length;
  StrmDataSegSetLen(mess, b->Seg, written);
  // A truncated description is never left behind: on overflow the whole segment is removed. That
  // works only while it is still the last IE of the message.
  if (b->Overflow) KerMessDropLastIe(mess, b->Seg);
  // The message goes back to the caller, so the builder gives up its pointer before the reset.
  b->Mess = nullptr;
  HttpMsgBuilderReset(b);
  *dataSlot = mess;
  return written;
}
