/*
 * Turns a message held as fields into SIP text: start line, headers in field order, blank line,
 * body. Everything goes through SipWriterReserve, which finds room in a caller's fixed buffer or
 * in a growing data segment; the put functions copy into that room and advance Len.
 * SipWriterWriteMessage walks the source fields, looks up a header descriptor for a field and
 * calls its Write function for the value, while the name and line end are written in the loop. The
 * first failed reservation sets Overflow, which turns the later puts into no-ops, so the writers
 * return nothing and the flag is checked once at the end.
 */
#include "zrlib/sip/syntax/SipWriter.h"

#include <cstring>

#include "zrlib/bus/msgb/MsgbCoreChan.h"
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/sip/syntax/SipVocabulary.h"

namespace {

uint32_t IeLen(const void* ie) {
  // The length stands in the header that belongs to the element, so ie must be a real field or
  // child, not a pointer into the middle of its text.
  return uint32_t(KerIeHeader(const_cast<void*>(ie))->Len);
}

// A text field's length without its closing NUL.
uint32_t TextLen(const void* ie) {
  uint32_t n = IeLen(ie);
  // One NUL at most is taken off: "bob" stored with its NUL has length 4 and gives 3. A text
  // stored without a NUL keeps its full length, and an empty field gives 0 without a read before
  // its start.
  if (n && static_cast<const char*>(ie)[n - 1] == 0) --n;
  return n;
}

// Copies the bytes unfiltered, CR and LF included, which the line ends need. Text that comes from
// a message goes through SipWriterPutText or SipWriterPutQuoted instead.
void PutStr(SipWriter* w, const char* s) {
  uint32_t n = uint32_t(strlen(s));
  uint8_t* d = SipWriterReserve(w, n);
  if (!d) return;
  memcpy(d, s, n);
  w->Len += n;
}

void PutVocab(SipWriter* w, int32_t kind, int32_t value) {
  // A value outside the vocabulary, such as -1, has no entry and writes nothing.
  const SipVocabEntry* e = SipVocabName(kind, value);
  if (e) SipWriterPutText(w, e->Text, e->Len);
}

// ";" name, and "=" value when given.
void PutParam(SipWriter* w, const char* name) {
  SipWriterPutChar(w, ';');
  PutStr(w, name);
}
void PutParamUint(SipWriter* w, const char* name, uint32_t n) {
  PutParam(w, name);
  SipWriterPutChar(w, '=');
  SipWriterPutUint(w, n);
}
void PutParamText(SipWriter* w, const char* name, const void* ie) {
  PutParam(w, name);
  SipWriterPutChar(w, '=');
  SipWriterPutText(w, static_cast<const char*>(ie), TextLen(ie));
}

// Brackets are for places where a port may follow: "::1" becomes "[::1]", so that the colons of
// the address can't be read as the one before the port. IPv4 never gets them.
void PutIp(SipWriter* w, const NET_S_IP_ADDR* ip, int brackets) {
  char text[64];
  NetAddrToText(ip, text, sizeof text);
  bool v6 = ip->Version == NET_E_IP_VERSION_VERSION_6;
  if (v6 && brackets) SipWriterPutChar(w, '[');
  PutStr(w, text);
  if (v6 && brackets) SipWriterPutChar(w, ']');
}

void PutHost(SipWriter* w, const NET_S_TCPUDP_ADDR* addr, void* container) {
  // A numeric address wins over the host name; Version 0 means there is none, and the name is then
  // looked up among the children of the container (a URI or a Via). Port 0 means no port was given
  // and is left out.
  if (addr->Ip.Version != 0) {
    PutIp(w, &addr->Ip, 1);
  } else if (void* host = KerIeFindChild(container, SIP_IE_MSG_HOST_NAME)) {
    SipWriterPutText(w, static_cast<const char*>(host), TextLen(host));
  }
  if (addr->Port != 0) {
    SipWriterPutChar(w, ':');
    SipWriterPutUint(w, addr->Port);
  }
}

// No space is needed between the two parts, since the closing quote and the "<" already separate
// them: "Bob"<sip:bob@host>.
void PutDisplayAndUri(SipWriter* w, void* container) {
  if (void* dn = KerIeFindChild(container, SIP_IE_MSG_DISPLAY_NAME))
    SipWriterPutQuoted(w, static_cast<const char*>(dn), TextLen(dn));
  if (void* uri = KerIeFindChild(container, SIP_IE_MSG_URI)) SipWriterPutUri(w, uri, 1);
}

void PutSet(SipWriter* w, uint64_t bits, int32_t vocab, char sep) {
  bool first = true;
  for (int32_t n = 0; n < 64; ++n) {
    // Bit n stands for the vocabulary value n: with the methods, bits 0x10 has only bit 4 set and
    // writes INVITE.
    if (!(bits >> n & 1)) continue;
    const SipVocabEntry* e = SipVocabName(vocab, n);
    if (!e) continue;
    if (!first) SipWriterPutChar(w, sep);
    SipWriterPutText(w, e->Text, e->Len);
    // Cleared only after a word was written, so a bit without an entry leaves no stray separator.
    first = false;
  }
}

void WriteSet(SipWriter* w, void* ie, const SipHeaderDesc* d, char sep) {
  // The set starts as one 32-bit word and is widened, because PutSet tests 64 bits.
  uint64_t bits = *static_cast<uint32_t*>(ie);
  int32_t vocab = SIP_VOCAB_OPTION_TAG;
  switch (d->Hf) {
    case SIP_E_MSG_HF_ACCEPT:
      vocab = SIP_VOCAB_CONTENT_TYPE;
      break;
    case SIP_E_MSG_HF_ALLOW:
      vocab = SIP_VOCAB_METHOD;
      break;
    case SIP_E_MSG_HF_ALLOW_EVENTS:
      vocab = SIP_VOCAB_EVENT;
      break;
    case SIP_E_MSG_HF_PRIVACY:
      vocab = SIP_VOCAB_PRIVACY;
      break;
    default:
      // Option tags can go on in a second word that holds the values 32 to 63: bit 1 of Part2
      // becomes bit 33. A shorter record ends after the first word, so the length is tested before
      // Part2 is read.
      if (IeLen(ie) >= sizeof(SIP_S_MSG_OPTION_TAG))
        bits |= uint64_t(static_cast<SIP_S_MSG_OPTION_TAG*>(ie)->Part2) << 32;
      break;
  }
  PutSet(w, bits, vocab, sep);
}

void StartLine(SipWriter* w) {
  void* head = KerMessFindIe(w->Source, SIP_IE_MSG_HEAD);
  if (!head) return;
  auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE));
  if (!base) return;
  void* method = KerIeFindChild(head, SIP_IE_MSG_HEAD_METHOD);
  // A parsed request of an unknown method has Method -1 and its text in 530: still a request.
  bool request = base->Method != -1 || (method && base->Status == -1 && base->StatusCode == -1);
  if (request) {
    // SipMethodText needs a value inside its table, hence the range test before the call. The
    // method's own text is used only when the number names no known method.
    if (base->Method >= 0 && base->Method <= SIP_E_MSG_METHOD_UPDATE)
      PutStr(w, SipMethodText(base->Method));
    else if (method)
      SipWriterPutText(w, static_cast<const char*>(method), TextLen(method));
    else
      PutStr(w, "UNKNOWN");
    SipWriterPutChar(w, ' ');
    if (void* uri = KerIeFindChild(head, SIP_IE_MSG_URI)) {
      // The request URI is written without angle brackets, unlike the URIs in address headers.
      SipWriterPutUri(w, uri, 0);
      SipWriterPutChar(w, ' ');
    }
  }
  PutStr(w, "SIP/");
  SipWriterPutUint(w, uint32_t(base->VersionMaj));
  SipWriterPutChar(w, '.');
  SipWriterPutUint(w, uint32_t(base->VersionMin));
  if (!request) {
    void* phrase = KerIeFindChild(head, SIP_IE_MSG_REASON_FRASE);
    SipWriterPutChar(w, ' ');
    // A known status takes its code from the table, but a phrase in the message goes before the
    // standard one. A status outside the table is written from StatusCode, and only if a phrase
    // came with it; with neither, a fixed 400 line is written.
    if (base->Status >= 0 && base->Status <= SIP_E_MSG_STATUS_NOT_ACCEPTABLE6) {
      PutStr(w, SipStatusCodeText(base->Status));
      SipWriterPutChar(w, ' ');
      if (phrase)
        SipWriterPutText(w, static_cast<const char*>(phrase), TextLen(phrase));
      else
        PutStr(w, SipStatusReasonText(base->Status));
    } else if (phrase) {
      SipWriterPutUint(w, uint32_t(base->StatusCode));
      SipWriterPutChar(w, ' ');
      SipWriterPutText(w, static_cast<const char*>(phrase), TextLen(phrase));
    } else {
      PutStr(w, "400 Bad Request");
    }
  }
  PutStr(w, "\r\n");
}

// The part after another scheme's colon: only what the parser had to decode is escaped again.
void PutOpaque(SipWriter* w, const char* text, uint32_t len) {
  static const char kHex[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < len; ++i) {
    uint8_t c = uint8_t(text[i]);
    // The lower bound also keeps a zero byte away from strchr, which would find it as the end of
    // the list. "%" is in the list, so a decoded percent sign goes out as %25 and a reader decodes
    // it back to the same text; a space becomes %20.
    if (c > 0x20 && c < 0x7F && !strchr("<>{}#^|`\"\\%", c)) {
      SipWriterPutChar(w, char(c));
    } else {
      SipWriterPutChar(w, '%');
      SipWriterPutChar(w, kHex[c >> 4]);
      SipWriterPutChar(w, kHex[c & 15]);
    }
  }
}

void HeaderName(SipWriter* w, const SipHeaderDesc* d) {
  // A header without a short form has an empty Compact and keeps its full name even when the flag
  // is set.
  if ((w->Flags & SIP_WRITER_F_COMPACT) && d->Compact[0])
    PutStr(w, d->Compact);
  else
    PutStr(w, d->Name);
  PutStr(w, ": ");
}

}  // namespace

// No segment exists yet: a put before SipWriterWriteMessage has added one finds neither a buffer
// nor a segment and sets Overflow. This call and SipWriterInitBuffer are what clears that flag, so
// a writer that overflowed must be set up again before reuse.
void SipWriterInit(SipWriter* w, uint32_t flags, KerMess* source) {
  memset(w, 0, sizeof *w);
  w->Flags = flags;
  w->Source = source;
}

void SipWriterInitBuffer(SipWriter* w, char* buffer, uint32_t size) {
  memset(w, 0, sizeof *w);
  // A non-null Fixed selects the buffer mode in SipWriterReserve. Source stays null, so
  // SipWriterWriteMessage returns at once for such a writer.
  w->Fixed = buffer;
  w->FixedSize = size;
  if (size) buffer[0] = 0;
}

// Makes room for n bytes after the text so far and returns where they go, or null. Len is not
// advanced: the caller must fill all n bytes and then add n itself. Use the pointer before the
// next reservation, which may move the segment.
uint8_t* SipWriterReserve(SipWriter* w, uint32_t n) {
  // Once a piece was refused, later ones are too, even if they would fit; otherwise the text would
  // go on after a gap.
  if (w->Overflow) return nullptr;
  // Added in 64 bits, so a huge n can't wrap round to a small need.
  uint64_t need = uint64_t(w->Len) + n;
  if (w->Fixed) {
    // One byte is kept for the NUL: a buffer of 8 takes 7 characters, and the eighth sets
    // Overflow.
    if (need + 1 > w->FixedSize) {
      w->Overflow = 1;
      return nullptr;
    }
    w->Fixed[need] = 0;
    return reinterpret_cast<uint8_t*>(w->Fixed) + w->Len;
  }
  if (!w->Seg || need > SIP_WRITER_CAP) {
    w->Overflow = 1;
    return nullptr;
  }
  if (need > StrmDataSegValid(w->Seg)) {
    // Asks for twice the need, so a run of single characters doesn't grow the segment each time: a
    // need of 3000 asks for 6000. Beyond half the cap it asks for the cap itself.
    uint64_t want = need * 2 > SIP_WRITER_CAP ? SIP_WRITER_CAP : need * 2;
    // Growing may replace both the message and the segment, so both are passed by address;
    // pointers kept from before are stale afterwards.
    if (!StrmDataSegReserve(&w->Out, &w->Seg, uint32_t(want))) {
      w->Overflow = 1;
      return nullptr;
    }
  }
  return StrmDataSegBytes(w->Seg) + w->Len;
}

void SipWriterPutChar(SipWriter* w, char c) {
  if (uint8_t* d = SipWriterReserve(w, 1)) {
    *d = uint8_t(c);
    ++w->Len;
  }
}

// Each input byte gives exactly one output byte, so one reservation of len covers the whole text.
void SipWriterPutText(SipWriter* w, const char* text, uint32_t len) {
  uint8_t* d = SipWriterReserve(w, len);
  if (!d) return;
  for (uint32_t i = 0; i < len; ++i) {
    char c = text[i];
    // A line break stays only when a space or tab follows it inside the text. "a\r\n b" is kept as
    // a folded line, while "a\r\nb" becomes "a", two spaces, "b"; a break at the very end has
    // nothing after it and becomes spaces too.
    bool fold =
        c == '\r' && i + 2 < len && text[i + 1] == '\n' && (text[i + 2] == ' ' || text[i + 2] == '\t');
    if (fold) {
      // Writes CR and LF in one step; the loop then goes on with the space or tab, which is copied
      // as an ordinary byte.
      d[i++] = '\r';
      d[i] = '\n';
      continue;
    }
    d[i] = (c == '\r' || c == '\n' || c == 0) ? ' ' : uint8_t(c);
  }
  w->Len += len;
}

// Goes character by character because escaping makes the text longer: a"b is written as "a\"b".
// Line breaks become spaces here even when folded, and a tab passes unchanged.
void SipWriterPutQuoted(SipWriter* w, const char* text, uint32_t len) {
  SipWriterPutChar(w, '"');
  for (uint32_t i = 0; i < len; ++i) {
    char c = text[i];
    uint8_t u = uint8_t(c);
    bool control = (u < 0x20 && u != '\t' && u != '\r' && u != '\n' && u != 0) || u == 0x7F;
    if (c == '"' || c == '\\' || control) SipWriterPutChar(w, '\\');  // a control byte only as a quoted pair
    SipWriterPutChar(w, (c == '\r' || c == '\n' || c == 0) ? ' ' : c);
  }
  SipWriterPutChar(w, '"');
}

void SipWriterPutUint(SipWriter* w, uint32_t n) {
  // The largest value, 4294967295, has ten digits, so the array has room to spare.
  char digits[12];
  uint32_t len = KerStrFromUint(digits, sizeof digits, 1, n);
  if (uint8_t* d = SipWriterReserve(w, len)) {
    memcpy(d, digits, len);
    w->Len += len;
  }
}

void SipWriterPutEscaped(SipWriter* w, const char* text, uint32_t len, int32_t scheme) {
  static const char kHex[] = "0123456789ABCDEF";
  // The user part of a SIP URI may hold more characters unescaped than the general set: "a;b"
  // stays as it is for sip and sips but becomes "a%3Bb" for another scheme. "@" is in neither set,
  // so it can't be taken for the end of the user part.
  const char* allowed = scheme == SIP_E_MSG_URI_SCHEME_SIP || scheme == SIP_E_MSG_URI_SCHEME_SIPS
                            ? "-_.!~*'()&=+$,;?/"
                            : "-_.!~*'()";
  for (uint32_t i = 0; i < len; ++i) {
    uint8_t c = uint8_t(text[i]);
    bool plain =
        c < 0x80 && c != 0 &&
        ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr(allowed, c));
    if (plain) {
      SipWriterPutChar(w, char(c));
    } else {
      SipWriterPutChar(w, '%');
      SipWriterPutChar(w, kHex[c >> 4]);
      SipWriterPutChar(w, kHex[c & 15]);
    }
  }
}

void SipWriterPutAppId(SipWriter* w) {
  const char* id = MsgbAppIdentify();
  // Without an identification the header value stays empty.
  if (id) SipWriterPutText(w, id, uint32_t(strlen(id)));
}

void SipWriterPutUri(SipWriter* w, void* uri, int brackets) {
  auto* base = static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(uri, SIP_IE_MSG_URI_BASE));
  if (!base) return;
  if (brackets) SipWriterPutChar(w, '<');
  if (base->Scheme == SIP_E_MSG_URI_SCHEME_SIP || base->Scheme == SIP_E_MSG_URI_SCHEME_SIPS) {
    PutStr(w, base->Scheme == SIP_E_MSG_URI_SCHEME_SIP ? "sip:" : "sips:");
  } else if (void* scheme = KerIeFindChild(uri, SIP_IE_MSG_SCHEME)) {
    // Another scheme is written back as it came, so a forwarded URI keeps its meaning.
    SipWriterPutText(w, static_cast<const char*>(scheme), TextLen(scheme));
    SipWriterPutChar(w, ':');
    if (void* rest = KerIeFindChild(uri, SIP_IE_MSG_ABSOLUTE_URI))
      PutOpaque(w, static_cast<const char*>(rest), TextLen(rest));
    // This path returns early, past the host and parameters, so it must close the bracket itself.
    if (brackets) SipWriterPutChar(w, '>');
    return;
  }
  if (void* user = KerIeFindChild(uri, SIP_IE_MSG_USER_INFO)) {
    SipWriterPutEscaped(w, static_cast<const char*>(user), TextLen(user), base->Scheme);
    SipWriterPutChar(w, '@');
  }
  PutHost(w, &base->HostAddr, uri);
  // Parameters left unset are recognised by their own marks: a transport outside the table,
  // address version 0, or a ttl of -1. A ttl of 0 is a real value and is written.
  if (const SipVocabEntry* t = SipVocabName(SIP_VOCAB_TRANSPORT, base->Transport)) {
    PutParam(w, "transport");
    SipWriterPutChar(w, '=');
    SipWriterPutText(w, t->Text, t->Len);
  }
  if (base->McastAddr.Version != 0) {
    PutParam(w, "maddr");
    SipWriterPutChar(w, '=');
    PutIp(w, &base->McastAddr, 1);
  }
  if (base->Ttl != -1) PutParamUint(w, "ttl", uint32_t(base->Ttl));
  if (base->Lr) PutParam(w, "lr");
  // Written without a separator, so the stored text must bring its own leading ";".
  if (void* other = KerIeFindChild(uri, SIP_IE_MSG_URI_OTHER_PARAMS))
    SipWriterPutText(w, static_cast<const char*>(other), TextLen(other));
  if (brackets) SipWriterPutChar(w, '>');
}

// Has two paths. With data already in the slot, the function calls itself once with an empty slot
// to write the head into a message of its own, then copies that in front of the data. Otherwise it
// writes straight into a new segment of the slot's message.
void SipWriterWriteMessage(SipWriter* w, KerMess** slot) {
  if (!w->Source) return;
  // A body already written into the data message (SipBody): the head goes in front of it, and
  // field 550 is not written a second time.
  if (*slot && StrmDataMessLen(*slot) > 0) {
    KerMess* head = nullptr;
    w->BodyInSlot = 1;
    SipWriterWriteMessage(w, &head);
    w->BodyInSlot = 0;
    if (w->Overflow || !head) {
      // After an overflow the inner call can still hand back a message, only without text, so it
      // is released here. The body in the slot is left untouched.
      if (head) KerMessRelease(head);
      return;
    }
    uint32_t n = StrmDataMessLen(head);
    StrmDataReader r;
    if (!StrmDataReaderInit(&r, *slot)) {
      *slot = StrmDataReaderDetach(&r);
      KerMessRelease(head);
      w->Overflow = 1;
      return;
    }
    // Opens room of exactly the head's length before the body, and the head's bytes are then
    // copied into it. The detach that follows gives the message back to the slot whether or not
    // this worked.
    CDRI_S_DATA_SEG* seg = StrmDataReaderSegPrepend(&r, n);
    if (seg) StrmDataPeek(head, StrmDataSegBytes(seg), n);
    else w->Overflow = 1;
    *slot = StrmDataReaderDetach(&r);
    KerMessRelease(head);
    w->Out = *slot;
    w->Seg = nullptr;  // the head's segment was in the message just released
    return;
  }
  if (!*slot) *slot = StrmDataMessAlloc(2048);
  KerMess* m = *slot;
  // The state before the new segment, to which an overflow returns the message.
  uint32_t baseLen = m->Len, baseCount = StrmDataCount(m);
  // Signed, because a nearly full message gives a negative room. With a capacity of 2048 and 100
  // bytes used, 1932 remain, rounded down to 1928; anything under 64 asks for 64, and
  // SipWriterReserve grows it when needed.
  int32_t room = int32_t(m->Capacity) - int32_t(m->Len) - 16;  // less the field and segment heads
  uint32_t first = room >= 64 ? uint32_t(room) & ~7u : 64;
  // Adding may replace the message in the slot, so Out is read again afterwards and m is no longer
  // used. A null segment needs no test here: the first reservation sees it and sets Overflow.
  w->Seg = StrmDataSegAdd(slot, first);
  w->Out = *slot;
  w->Len = 0;

  StartLine(w);
  // One bit for each header kind written, used below to decide what to add. The kinds must stay
  // below 64 for the shift.
  uint64_t written = 0;
  for (void* ie = KerMessFirstIe(w->Source); ie; ie = KerMessNextIe(w->Source, ie)) {
    const SipHeaderDesc* d = SipHeaderDescByIe(KerIeHeader(ie)->Type);
    if (!d) continue;
    if (d->Hf == SIP_E_MSG_HF_UNKNOWN) {
      // The stored text is the whole header line, name included, so HeaderName is not called.
      SipWriterPutText(w, static_cast<const char*>(ie), TextLen(ie));
      PutStr(w, "\r\n");
      continue;
    }
    // A Record-Route element without the raw text of its line was written with the line's first.
    if (d->Hf == SIP_E_MSG_HF_RECORD_ROUTE && !KerIeFindChild(ie, SIP_IE_MSG_HF_INNER_TEXT)) continue;
    HeaderName(w, d);
    // Write puts out the value only.
    d->Write(w, ie, d);
    PutStr(w, "\r\n");
    written |= uint64_t(1) << d->Hf;
  }
  // Added only when the source had no such header, so a forwarded message keeps the one it came
  // with.
  if ((w->Flags & SIP_WRITER_F_ADD_USER_AGENT) && !(written >> SIP_E_MSG_HF_USER_AGENT & 1)) {
    PutStr(w, "User-Agent: ");
    SipWriterPutAppId(w);
    PutStr(w, "\r\n");
  }
  if ((w->Flags & SIP_WRITER_F_ADD_SERVER) && !(written >> SIP_E_MSG_HF_SERVER & 1)) {
    PutStr(w, "Server: ");
    SipWriterPutAppId(w);
    PutStr(w, "\r\n");
  }
  // The length is not computed from the body: a source that carries one must also carry its
  // Content-Length field.
  if (!(written >> SIP_E_MSG_HF_CONTENT_LENGTH & 1)) PutStr(w, "Content-Length: 0\r\n");
  PutStr(w, "\r\n");
  if (void* body = w->BodyInSlot ? nullptr : KerMessFindIe(w->Source, SIP_IE_MSG_BODY)) {
    // Takes off the closing NUL by count, not by looking at the last byte as TextLen does, so a
    // body that itself ends in a zero byte keeps it. The copy is unfiltered, since line breaks
    // belong to the content.
    uint32_t n = IeLen(body) ? IeLen(body) - 1 : 0;
    if (uint8_t* d = SipWriterReserve(w, n)) {
      memcpy(d, body, n);
      w->Len += n;
    }
  }
  if (w->Overflow) {
    // Cuts the half-written segment off again. Out is used because growing may have replaced the
    // message.
    w->Out->Len = baseLen;
    StrmDataCountSet(w->Out, baseCount);
  } else {
    // The segment was reserved larger than the text; this sets it to what was really written.
    StrmDataSegSetLen(w->Out, w->Seg, w->Len);
  }
  *slot = w->Out;
}

// ---- write kinds ----

void SipWriteText(SipWriter* w, void* ie, const SipHeaderDesc*) {
  SipWriterPutText(w, static_cast<const char*>(ie), TextLen(ie));
}

void SipWriteNumber(SipWriter* w, void* ie, const SipHeaderDesc*) {
  // Read as unsigned: a stored -1 would go out as 4294967295.
  SipWriterPutUint(w, *static_cast<uint32_t*>(ie));
}

void SipWriteSetComma(SipWriter* w, void* ie, const SipHeaderDesc* d) {
  WriteSet(w, ie, d, ',');
}

void SipWriteSetSemicolon(SipWriter* w, void* ie, const SipHeaderDesc* d) {
  WriteSet(w, ie, d, ';');
}

void SipWriteEnumText(SipWriter* w, void* ie, const SipHeaderDesc* d) {
  // Any header other than Priority that uses this function is looked up among the content types.
  PutVocab(w, d->Hf == SIP_E_MSG_HF_PRIORITY ? SIP_VOCAB_PRIORITY : SIP_VOCAB_CONTENT_TYPE,
           *static_cast<int32_t*>(ie));
}

void SipWriteCSeq(SipWriter* w, void* ie, const SipHeaderDesc*) {
  auto* rec = static_cast<SIP_S_MSG_CSEQ*>(ie);
  // UINT32_MAX marks a missing sequence number and is written as 0.
  SipWriterPutUint(w, rec->Sequence == UINT32_MAX ? 0 : rec->Sequence);
  SipWriterPutChar(w, ' ');
  if (const SipVocabEntry* e = SipVocabName(SIP_VOCAB_METHOD, rec->Method))
    SipWriterPutText(w, e->Text, e->Len);
  else if (void* m = KerMessFindIe(w->Source, SIP_IE_MSG_HF_CSEQ_METHOD))
    SipWriterPutText(w, static_cast<const char*>(m), TextLen(m));
}

void SipWriteEvent(SipWriter* w, void* ie, const SipHeaderDesc*) {
  auto* rec = static_cast<SIP_S_MSG_EVENT*>(ie);
  const SipVocabEntry* e = SipVocabName(SIP_VOCAB_EVENT, rec->Event);
  if (!e) return;
  SipWriterPutText(w, e->Text, e->Len);
  for (int32_t n = 0; n < 32; ++n) {
    // Bit n adds "." and the event word n, as in "presence.winfo". Several templates come out in
    // table order.
    const SipVocabEntry* t = (rec->Templates >> n & 1) ? SipVocabName(SIP_VOCAB_EVENT, n) : nullptr;
    if (!t) continue;
    SipWriterPutChar(w, '.');
    SipWriterPutText(w, t->Text, t->Len);
  }
  // The length test comes first, because a record without an id ends before Id. The text need not
  // end in a NUL, so strnlen stops at the end of the record.
  if (IeLen(ie) > SIP_EVENT_HEAD && rec->Id[0]) {
    PutParam(w, "id");
    SipWriterPutChar(w, '=');
    SipWriterPutText(w, rec->Id, uint32_t(strnlen(rec->Id, IeLen(ie) - SIP_EVENT_HEAD)));
  }
}

void SipWriteReason(SipWriter* w, void* ie, const SipHeaderDesc*) {
  auto* rec = static_cast<SIP_S_MSG_REASON*>(ie);
  const SipVocabEntry* e = SipVocabName(SIP_VOCAB_REASON_PROTOCOL, rec->Protocol);
  if (!e) return;
  SipWriterPutText(w, e->Text, e->Len);
  // A cause of -1 means none was given; 0 is written.
  if (rec->Cause != -1) PutParamUint(w, "cause", uint32_t(rec->Cause));
  if (IeLen(ie) > SIP_REASON_HEAD && rec->Text[0]) {
    PutParam(w, "text");
    SipWriterPutChar(w, '=');
    SipWriterPutQuoted(w, rec->Text, uint32_t(strnlen(rec->Text, IeLen(ie) - SIP_REASON_HEAD)));
  }
}

void SipWriteSubscState(SipWriter* w, void* ie, const SipHeaderDesc*) {
  auto* rec = static_cast<SIP_S_MSG_SUBSC_STATE*>(ie);
  PutVocab(w, SIP_VOCAB_SUBSC_STATE, rec->State);
  if (const SipVocabEntry* r = SipVocabName(SIP_VOCAB_SUBSC_REASON, rec->Reason)) {
    PutParam(w, "reason");
    SipWriterPutChar(w, '=');
    SipWriterPutText(w, r->Text, r->Len);
  }
  // Both times are left out at -1, while an expiry of 0 is written as "expires=0".
  if (rec->Expires != -1) PutParamUint(w, "expires", uint32_t(rec->Expires));
  if (rec->RetryAfter != -1) PutParamUint(w, "retry-after", uint32_t(rec->RetryAfter));
}

void SipWriteAddress(SipWriter* w, void* ie, const SipHeaderDesc*) {
  PutDisplayAndUri(w, ie);
}

void SipWriteAddressAnswerAfter(SipWriter* w, void* ie, const SipHeaderDesc*) {
  PutDisplayAndUri(w, ie);
  auto* ci = static_cast<SIP_S_MSG_CALL_INFO_BASE*>(KerIeFindChild(ie, SIP_IE_MSG_CALL_INFO_BASE));
  // Zero is a valid delay and is written; only -1 leaves the parameter out.
  if (ci && ci->AnswerAfter != -1) PutParamUint(w, "Answer-After", uint32_t(ci->AnswerAfter));
}

void SipWriteContact(SipWriter* w, void* ie, const SipHeaderDesc*) {
  void* uri = KerIeFindChild(ie, SIP_IE_MSG_URI);
  auto* base = uri ? static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(uri, SIP_IE_MSG_URI_BASE)) : nullptr;
  void* host = uri ? KerIeFindChild(uri, SIP_IE_MSG_HOST_NAME) : nullptr;
  // The wildcard is held as a URI without a scheme whose host is "*". Without this case it would
  // be written as "<*>".
  if (base && base->Scheme == -1 && host && TextLen(host) == 1 && *static_cast<char*>(host) == '*' &&
      !KerIeFindChild(uri, SIP_IE_MSG_SCHEME)) {
    SipWriterPutChar(w, '*');  // the wildcard of a REGISTER that removes every binding
    return;
  }
  PutDisplayAndUri(w, ie);
  auto* cb = static_cast<SIP_S_MSG_CONTACT_BASE*>(KerIeFindChild(ie, SIP_IE_MSG_CONTACT_BASE));
  if (cb && cb->Expires != -1) PutParamUint(w, "expires", uint32_t(cb->Expires));
}

void SipWriteFromTo(SipWriter* w, void* ie, const SipHeaderDesc*) {
  PutDisplayAndUri(w, ie);
  // Comes after the closing ">", so it is a parameter of the header and not of the URI.
  if (void* tag = KerIeFindChild(ie, SIP_IE_MSG_TAG)) PutParamText(w, "tag", tag);
}

void SipWriteRawText(SipWriter* w, void* ie, const SipHeaderDesc*) {
  // Uses the full field length, so the raw text must be stored without a closing NUL, which would
  // come out as a space.
  if (void* raw = KerIeFindChild(ie, SIP_IE_MSG_HF_INNER_TEXT))
    SipWriterPutText(w, static_cast<const char*>(raw), IeLen(raw));
}

// Names and URIs are siblings in one flat list, and a comma goes before each new element. The
// children name, URI, URI give "A"<sip:a>,<sip:b>: the first URI follows its name without a comma,
// the second starts an element.
void SipWriteRoute(SipWriter* w, void* ie, const SipHeaderDesc*) {
  bool first = true;
  for (void* c = KerIeFirstChild(ie); c; c = KerIeNextChild(ie, c)) {
    int32_t id = KerIeHeader(c)->Type;
    if (id == SIP_IE_MSG_DISPLAY_NAME) {
      if (!first) SipWriterPutChar(w, ',');
      SipWriterPutQuoted(w, static_cast<const char*>(c), TextLen(c));
      first = false;
      continue;
    }
    if (id != SIP_IE_MSG_URI) continue;
    void* prev = nullptr;  // a display name right before belongs to this element
    // Walks from the first child again to find the one just before c.
    for (void* q = KerIeFirstChild(ie); q && q != c; q = KerIeNextChild(ie, q)) prev = q;
    if (!first && !(prev && KerIeHeader(prev)->Type == SIP_IE_MSG_DISPLAY_NAME)) SipWriterPutChar(w, ',');
    SipWriterPutUri(w, c, 1);
    first = false;
  }
}

void SipWriteReplaces(SipWriter* w, void* ie, const SipHeaderDesc*) {
  if (void* id = KerIeFindChild(ie, SIP_IE_MSG_HF_CALL_ID))
    SipWriterPutText(w, static_cast<const char*>(id), TextLen(id));
  // A tag that is absent leaves its parameter out.
  if (void* t = KerIeFindChild(ie, SIP_IE_MSG_FROM_TAG)) PutParamText(w, "from-tag", t);
  if (void* t = KerIeFindChild(ie, SIP_IE_MSG_TO_TAG)) PutParamText(w, "to-tag", t);
}

void SipWriteVia(SipWriter* w, void* ie, const SipHeaderDesc*) {
  auto* vb = static_cast<SIP_S_MSG_VIA_BASE*>(KerIeFindChild(ie, SIP_IE_MSG_VIA_BASE));
  if (!vb) return;
  PutStr(w, "SIP/2.0/");
  const SipVocabEntry* t = SipVocabName(SIP_VOCAB_TRANSPORT, vb->Transport);
  // A transport outside the table is written as UDP.
  PutStr(w, t ? t->Text : "UDP");
  SipWriterPutChar(w, ' ');
  PutHost(w, &vb->HostAddr, ie);
  if (vb->ReceivedAddr.Ip.Version != 0) {
    PutParam(w, "received");
    SipWriterPutChar(w, '=');
    // No brackets here, even for IPv6: the port goes into rport and doesn't follow the address.
    PutIp(w, &vb->ReceivedAddr.Ip, 0);
  }
  // A known source port gives ";rport=5062"; if the port was only asked for, the bare ";rport" is
  // written.
  if (vb->ReceivedAddr.Port != 0)
    PutParamUint(w, "rport", vb->ReceivedAddr.Port);
  else if (vb->Rport)
    PutParam(w, "rport");
  if (vb->McastAddr.Version != 0) {
    PutParam(w, "maddr");
    SipWriterPutChar(w, '=');
    PutIp(w, &vb->McastAddr, 1);
  }
  if (vb->Ttl != -1) PutParamUint(w, "ttl", uint32_t(vb->Ttl));
  if (auto* br = static_cast<SIP_S_MSG_BRANCH*>(KerIeFindChild(ie, SIP_IE_MSG_BRANCH))) {
    PutParam(w, "branch");
    SipWriterPutChar(w, '=');
    SipWriterPutText(w, br->Id, uint32_t(strnlen(br->Id, IeLen(br) - SIP_BRANCH_HEAD)));
  }
}
