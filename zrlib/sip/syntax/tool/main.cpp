// zr-sip-parse: reads SIP messages from files (or stdin), parses them as datagrams or as one stream
// and prints each message's result and field tree by the dictionary's names, the values a reader
// looks for first (method, Request-URI, CSeq, Via, Contact, ...), and with --write the writer's text.
// Exit status 1 when a message failed, 2 on bad arguments or unreadable input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/sip/sdp/SdpParser.h"
#include "zrlib/sip/sdp/SdpWriter.h"
#include "zrlib/sip/syntax/SipBody.h"
#include "zrlib/sip/syntax/SipParser.h"
#include "zrlib/sip/syntax/SipVocabulary.h"
#include "zrlib/sip/syntax/SipWriter.h"

namespace {

// Reads the inputs, runs them through one SIP parser, or through the SDP parser with --sdp, and
// prints what came out. main feeds the bytes, Drain takes and releases the finished messages, and
// Report prints each of them: result line, tree, facts, body and written text. The printing is
// driven by a name table built from the dictionary files, which also says whether a field holds
// children or a plain value. Failures are gathered as 0 or 1 along the way and become the exit
// status, while trouble with arguments or input ends the run at once with 2.
struct IeName {
  int32_t Id;
  const char* Name;
  const char* Contents;
};
// Each dictionary line becomes one row, its name and contents turned into strings by the macro.
// PrintRecord and PrintTree compare the contents string, so its spelling in the dictionary decides
// how a field is printed.
const IeName kNames[] = {
#define KER_DEF_IE(number, NAME, CONTENTS) {number, #NAME, #CONTENTS},
#include "zrlib/sip/syntax/types.def"
#define KER_DEF_IE(number, NAME, CONTENTS) {number, #NAME, #CONTENTS},
#include "zrlib/sip/sdp/types.def"
};

// Gives the first row with this id, or null for an id the dictionary does not have; callers must
// handle null.
const IeName* NameOf(int32_t id) {
  for (const IeName& n : kNames)
    if (n.Id == id) return &n;
  return nullptr;
}

struct Options {
  bool Stream = false;
  uint32_t Pieces = 0;  // stream piece size; 0: whole
  // Takes precedence over Pieces when both are given.
  bool Random = false;
  bool Write = false;
  bool Tree = true;
  bool Bodies = false;  // read SDP and DTMF bodies into fields
  bool Sdp = false;     // each file is a bare SDP body
  std::vector<std::string> Files;
};

void Usage(FILE* f) {
  fputs(
      "usage: zr-sip-parse [--datagram | --stream] [--pieces N | --random-pieces] [--write] [--no-tree] "
      "[FILE...]\n"
      "Parses SIP messages and prints, per message, the parse result, the field tree and key values.\n"
      "  --datagram       each file is one datagram (default)\n"
      "  --stream         all files joined are one byte stream\n"
      "  --pieces N       feed the stream in pieces of N bytes\n"
      "  --random-pieces  feed the stream in pieces of random size (1-64)\n"
      "  --write          print the writer's text of each parsed message (with --sdp: the SDP text)\n"
      "  --bodies         read application/sdp, /dtmf and /dtmf-relay bodies into fields and print\n"
      "                   the result (\"SDP OK\" or the status and reason) and the fields\n"
      "  --sdp            each file is a bare SDP body: its parser result, tree and (--write) text\n"
      "  --no-tree        leave out the field tree\n"
      "  --help           this text\n"
      "Without FILE, standard input is read. Exit 1 when a message failed to parse.\n",
      f);
}

// Keeps one field on one line: quotes and backslashes get a backslash, control bytes become hex,
// so a tab is shown as \x09. Bytes from 0x80 up pass unchanged. The length is given because the
// data need not end in a zero.
std::string Quote(const char* d, uint32_t n) {
  std::string out = "\"";
  for (uint32_t i = 0; i < n; ++i) {
    // Unsigned, or a byte from 0x80 up could count as negative and be taken for a control byte.
    unsigned char c = uint8_t(d[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Writes the URI without angle brackets. One that does not fit the buffer is cut at what fitted,
// and w.Len is the length actually written.
std::string UriText(void* uri) {
  char buf[2048];
  SipWriter w;
  SipWriterInitBuffer(&w, buf, sizeof buf);
  SipWriterPutUri(&w, uri, 0);
  return std::string(buf, w.Len);
}

std::string AddrText(const NET_S_TCPUDP_ADDR& a) {
  char t[64];
  NetAddrToText(&a.Ip, t, sizeof t);
  // Version 0 means that no IP address is set, so only the port is shown, as in ":5060".
  return a.Ip.Version ? std::string(t) + ":" + std::to_string(a.Port) : ":" + std::to_string(a.Port);
}

// Prints the value behind a name already on the line; PrintTree ends the line. The id alone
// decides which struct the bytes are read as, so a new case needs the struct that belongs to its
// id.
void PrintRecord(int32_t id, void* ie, uint32_t len) {
  switch (id) {
    case SIP_IE_MSG_PARSER_DESC: {
      auto* d = static_cast<SIP_S_MSG_PARSER_DESC*>(ie);
      printf(" {Result %d, Type %d}", d->Result, d->Type);
      return;
    }
    case SIP_IE_MSG_HEAD_BASE: {
      auto* h = static_cast<SIP_S_MSG_HEAD_BASE*>(ie);
      printf(" {VersionMaj %d, VersionMin %d, Method %d, Status %d, StatusCode %d}", h->VersionMaj,
             h->VersionMin, h->Method, h->Status, h->StatusCode);
      return;
    }
    case SIP_IE_MSG_URI_BASE: {
      auto* u = static_cast<SIP_S_MSG_URI_BASE*>(ie);
      printf(" {Scheme %d, HostAddr %s, Transport %d, Ttl %d, Lr %d}", u->Scheme,
             AddrText(u->HostAddr).c_str(), u->Transport, u->Ttl, int(u->Lr));
      return;
    }
    case SIP_IE_MSG_VIA_BASE: {
      auto* v = static_cast<SIP_S_MSG_VIA_BASE*>(ie);
      printf(" {HostAddr %s, Transport %d, Ttl %d, ReceivedAddr %s, Rport %d}", AddrText(v->HostAddr).c_str(),
             v->Transport, v->Ttl, AddrText(v->ReceivedAddr).c_str(), int(v->Rport));
      return;
    }
    case SIP_IE_MSG_CONTACT_BASE: {
      auto* c = static_cast<SIP_S_MSG_CONTACT_BASE*>(ie);
      printf(" {Expires %d, Q %g}", c->Expires, c->Q);
      return;
    }
    case SIP_IE_MSG_BRANCH: {
      auto* b = static_cast<SIP_S_MSG_BRANCH*>(ie);
      // The text may run to the end of the field, so the search for its closing zero is limited to
      // the bytes after the fixed head.
      printf(" {Unique %u, Id %s}", b->Unique,
             Quote(b->Id, uint32_t(strnlen(b->Id, len - SIP_BRANCH_HEAD))).c_str());
      return;
    }
    case SIP_IE_MSG_HF_CSEQ: {
      auto* c = static_cast<SIP_S_MSG_CSEQ*>(ie);
      printf(" {Sequence %u, Method %d}", c->Sequence, c->Method);
      return;
    }
    case SIP_IE_MSG_HF_EVENT: {
      auto* e = static_cast<SIP_S_MSG_EVENT*>(ie);
      printf(" {Event %d, Templates 0x%X, Id %s}", e->Event, e->Templates,
             Quote(e->Id, uint32_t(strlen(e->Id))).c_str());
      return;
    }
    case SIP_IE_MSG_HF_REASON: {
      auto* r = static_cast<SIP_S_MSG_REASON*>(ie);
      printf(" {Protocol %d, Cause %d, Text %s}", r->Protocol, r->Cause,
             Quote(r->Text, uint32_t(strlen(r->Text))).c_str());
      return;
    }
    default:
      break;
  }
  const IeName* n = NameOf(id);
  std::string contents = n ? n->Contents : "";
  if (contents == "string") {
    // One closing zero is left out of the quotes. The length is tested first because an empty
    // field has no last byte to look at.
    printf(
        " %s",
        Quote(static_cast<char*>(ie), len && static_cast<char*>(ie)[len - 1] == 0 ? len - 1 : len).c_str());
  } else if (contents == "uint32_t" && len >= 4) {
    // A field of fewer than four bytes does not get here but goes on to the hex dump, so no read
    // passes its end.
    printf(" %u", *static_cast<uint32_t*>(ie));
  } else if (contents == "int32_t" && len >= 4) {
    printf(" %d", *static_cast<int32_t*>(ie));
  } else if (id == SIP_IE_MSG_BODY || id == SIP_IE_MSG_HF_INNER_TEXT) {
    // Only the size is shown. A body is stored with one extra zero at its end, so a length of 5 is
    // printed as 4 bytes.
    printf(" (%u bytes)", id == SIP_IE_MSG_BODY && len ? len - 1 : len);
  } else {
    // At most the first 16 bytes are dumped, so a longer field looks the same as one cut there.
    for (uint32_t i = 0; i < len && i < 16; ++i) printf(" %02X", static_cast<uint8_t*>(ie)[i]);
  }
}

// A null container means the top level of m; otherwise the children of that field are walked. Each
// nested field calls this again one level deeper.
void PrintTree(void* container, KerMess* m, int depth) {
  void* ie = container ? KerIeFirstChild(container) : KerMessFirstIe(m);
  for (; ie; ie = container ? KerIeNextChild(container, ie) : KerMessNextIe(m, ie)) {
    TIEHeader* h = KerIeHeader(ie);
    const IeName* n = NameOf(h->Type);
    // Depth 0 is indented by two spaces and depth 1 by four. An id without a name is printed as
    // its number.
    printf("%*s%s", depth * 2 + 2, "", n ? n->Name : std::to_string(h->Type).c_str());
    bool nested = n && (strcmp(n->Contents, "ies") == 0 || strcmp(n->Contents, "container") == 0);
    if (!nested) PrintRecord(h->Type, ie, uint32_t(h->Len));
    printf("\n");
    if (nested) PrintTree(ie, m, depth + 1);
  }
}

// The values a reader checks first, one "key=value" per line.
void PrintFacts(KerMess* m) {
  // The torture test searches the output for two spaces, key=value and a newline, so a change to
  // the indent or to a key here breaks its facts.
  void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
  if (head) {
    auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE));
    // A negative number means not set, so a request prints its method and a response its status.
    if (base && base->StatusCode >= 0) printf("  status=%d\n", base->StatusCode);
    if (base && base->Method >= 0) printf("  method=%s\n", SipMethodText(base->Method));
    // A method outside the vocabulary is kept as text in a field of its own and printed under the
    // same key.
    if (void* t = KerIeFindChild(head, SIP_IE_MSG_HEAD_METHOD))
      printf("  method=%s\n", static_cast<char*>(t));
    if (void* uri = KerIeFindChild(head, SIP_IE_MSG_URI)) printf("  request-uri=%s\n", UriText(uri).c_str());
    if (base) printf("  version=SIP/%d.%d\n", base->VersionMaj, base->VersionMin);
  }
  if (auto* c = static_cast<SIP_S_MSG_CSEQ*>(KerMessFindIe(m, SIP_IE_MSG_HF_CSEQ))) {
    const SipVocabEntry* e = SipVocabName(SIP_VOCAB_METHOD, c->Method);
    void* t = KerMessFindIe(m, SIP_IE_MSG_HF_CSEQ_METHOD);
    // The vocabulary's name comes first, then the text kept for an unknown method, then nothing.
    printf("  cseq=%u %s\n", c->Sequence, e ? e->Text : t ? static_cast<char*>(t) : "");
  }
  if (void* id = KerMessFindIe(m, SIP_IE_MSG_HF_CALL_ID)) printf("  call-id=%s\n", static_cast<char*>(id));
  struct Addr {
    int32_t Id;
    const char* Key;
  };
  for (Addr a : {Addr{SIP_IE_MSG_HF_FROM, "from"}, Addr{SIP_IE_MSG_HF_TO, "to"}}) {
    void* c = KerMessFindIe(m, a.Id);
    if (!c) continue;
    if (void* uri = KerIeFindChild(c, SIP_IE_MSG_URI)) printf("  %s-uri=%s\n", a.Key, UriText(uri).c_str());
    if (void* tag = KerIeFindChild(c, SIP_IE_MSG_TAG))
      printf("  %s-tag=%s\n", a.Key, static_cast<char*>(tag));
  }
  uint32_t vias = 0;
  for (void* v = KerMessFindIe(m, SIP_IE_MSG_HF_VIA); v; v = KerMessFindNextIe(m, v, SIP_IE_MSG_HF_VIA)) {
    ++vias;
    auto* vb = static_cast<SIP_S_MSG_VIA_BASE*>(KerIeFindChild(v, SIP_IE_MSG_VIA_BASE));
    void* host = KerIeFindChild(v, SIP_IE_MSG_HOST_NAME);
    const SipVocabEntry* t = vb ? SipVocabName(SIP_VOCAB_TRANSPORT, vb->Transport) : nullptr;
    printf("  via=%s %s:%u", t ? t->Text : "?", host ? static_cast<char*>(host) : "",
           vb ? vb->HostAddr.Port : 0);
    if (auto* br = static_cast<SIP_S_MSG_BRANCH*>(KerIeFindChild(v, SIP_IE_MSG_BRANCH)))
      printf(" branch=%s", br->Id);
    // The port printed for rport is the one stored with the received address, not the port of the
    // Via host.
    if (vb && vb->Rport) printf(" rport=%u", vb->ReceivedAddr.Port);
    if (vb && vb->ReceivedAddr.Ip.Version) {
      char ip[64];
      NetAddrToText(&vb->ReceivedAddr.Ip, ip, sizeof ip);
      printf(" received=%s", ip);
    }
    printf("\n");
  }
  printf("  via-count=%u\n", vias);
  // The first Via is printed once more under keys of its own, so its branch and received address
  // can each be matched as a whole line.
  if (void* v = KerMessFindIe(m, SIP_IE_MSG_HF_VIA)) {
    auto* vb = static_cast<SIP_S_MSG_VIA_BASE*>(KerIeFindChild(v, SIP_IE_MSG_VIA_BASE));
    if (auto* br = static_cast<SIP_S_MSG_BRANCH*>(KerIeFindChild(v, SIP_IE_MSG_BRANCH)))
      printf("  via-branch=%s\n", br->Id);
    if (vb && vb->ReceivedAddr.Ip.Version) {
      char ip[64];
      NetAddrToText(&vb->ReceivedAddr.Ip, ip, sizeof ip);
      printf("  via-received=%s\n", ip);
    }
  }
  uint32_t contacts = 0;
  for (void* c = KerMessFindIe(m, SIP_IE_MSG_HF_CONTACT); c;
       c = KerMessFindNextIe(m, c, SIP_IE_MSG_HF_CONTACT)) {
    ++contacts;
    void* uri = KerIeFindChild(c, SIP_IE_MSG_URI);
    auto* cb = static_cast<SIP_S_MSG_CONTACT_BASE*>(KerIeFindChild(c, SIP_IE_MSG_CONTACT_BASE));
    printf("  contact-uri=%s\n", uri ? UriText(uri).c_str() : "");
    if (cb) printf("  contact-expires=%d q=%g\n", cb->Expires, cb->Q);
  }
  // Printed even when it is 0, so the lack of a Contact can be checked too.
  printf("  contact-count=%u\n", contacts);
  for (int32_t id : {int32_t(SIP_IE_MSG_HF_ROUTE), int32_t(SIP_IE_MSG_HF_RECORD_ROUTE)})
    for (void* r = KerMessFindIe(m, id); r; r = KerMessFindNextIe(m, r, id))
      if (void* uri = KerIeFindChild(r, SIP_IE_MSG_URI))
        printf("  %s=%s\n", id == SIP_IE_MSG_HF_ROUTE ? "route" : "record-route", UriText(uri).c_str());
  if (auto* n = static_cast<uint32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_MAX_FORWARDS)))
    printf("  max-forwards=%u\n", *n);
  if (auto* n = static_cast<uint32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_EXPIRES))) printf("  expires=%u\n", *n);
  if (auto* n = static_cast<int32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_TYPE))) {
    const SipVocabEntry* e = SipVocabName(SIP_VOCAB_CONTENT_TYPE, *n);
    // A content type outside the vocabulary is stored as a number with no name, so it shows as
    // "(unknown)".
    printf("  content-type=%s\n", e ? e->Text : "(unknown)");
  }
  if (auto* n = static_cast<uint32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_LENGTH)))
    printf("  content-length=%u\n", *n);
  if (void* a = KerMessFindIe(m, SIP_IE_MSG_HF_AUTHORIZATION)) {
    std::string v = static_cast<char*>(a);
    // Only the text before the first blank is printed: "Digest username=..." gives "Digest". A
    // value without a blank is printed whole.
    printf("  auth-scheme=%s\n", v.substr(0, v.find_first_of(" \t\r\n")).c_str());
  }
  void* body = KerMessFindIe(m, SIP_IE_MSG_BODY);
  // The closing zero stored after the body is taken off; without a body the length is 0.
  printf("  body-length=%u\n", body ? uint32_t(KerIeHeader(body)->Len) - 1 : 0);
}

// The body of a parsed message by its Content-Type; 1 when it failed.
int ReportBody(KerMess** slot) {
  auto* type = static_cast<int32_t*>(KerMessFindIe(*slot, SIP_IE_MSG_HF_CONTENT_TYPE));
  // A message with no Content-Type or no body has nothing to read and does not count as failed;
  // the same goes for other content types below.
  if (!type || !KerMessFindIe(*slot, SIP_IE_MSG_BODY)) return 0;
  const char* reason = nullptr;
  int32_t status;
  switch (*type) {
    case SIP_E_MSG_CONTENT_TYPE_APPLICATION_SDP: status = SipBodyCheckSdp(slot, &reason); break;
    case SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF: status = SipBodyParseDtmf(slot, &reason); break;
    case SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF_RELAY: status = SipBodyParseDtmfRelay(slot, &reason); break;
    default: return 0;
  }
  if (status == SIP_E_MSG_STATUS_OK)
    printf("body: %s\n", *type == SIP_E_MSG_CONTENT_TYPE_APPLICATION_SDP ? SdpResultText(0) : "OK");
  else
    printf("body: %d %s: %s\n", SipStatusCodeValue(status), SipStatusReasonText(status), reason ? reason : "");
  // The fields read from the body lie at the message's top level beside the headers, so the whole
  // message is walked to find them.
  for (void* ie = KerMessFirstIe(*slot); ie; ie = KerMessNextIe(*slot, ie)) {
    int32_t id = KerIeHeader(ie)->Type;
    if (id == SDP_IE_SESSION) {
      printf("  SDP_IE_SESSION\n");
      PrintTree(ie, *slot, 1);
    } else if (id == SIP_IE_MSG_BODY_PBX_DTMF) {
      auto* dtmf = static_cast<SIP_S_MSG_BODY_PBX_DTMF*>(ie);
      printf("  SIP_IE_MSG_BODY_PBX_DTMF {Symbol %c, Duration %u}\n", dtmf->Symbol, dtmf->Duration);
    } else if (id == SIP_IE_MSG_BODY_PBX_FLASH) {
      printf("  SIP_IE_MSG_BODY_PBX_FLASH\n");
    }
  }
  return status == SIP_E_MSG_STATUS_OK ? 0 : 1;
}

// A bare SDP body: the parser's result, the tree and, with --write, the text written back.
int ReportSdp(const std::string& name, const std::string& text, const Options& o) {
  KerMess* m = KerMessAlloc(1024);
  SdpParser p;
  SdpParserClear(&p);
  int32_t r = SdpParse(&p, &m, text.data(), uint32_t(text.size()));
  // The parser can be released here because the result is a plain number and the fields are in m.
  SdpParserRelease(&p);
  printf("sdp %s: result %d %s\n", name.c_str(), r, SdpResultText(r));
  // Looked for whatever the result was, so the fields a failed parse did build are still printed.
  void* session = KerMessFindIe(m, SDP_IE_SESSION);
  if (session && o.Tree) PrintTree(session, m, 0);
  if (session && o.Write) {
    KerMess* data = StrmDataMessAlloc(2048);
    SdpWriter w;
    SdpWriterInit(&w, 0, session);
    uint32_t n = SdpWrite(&w, &data);
    SdpWriterRelease(&w);
    std::string out(n, '\0');
    StrmDataPeek(data, out.data(), n);
    KerMessRelease(data);
    printf("--- written (%u bytes)\n", n);
    // Written by length rather than as a string, so a zero byte would not cut the output short.
    fwrite(out.data(), 1, out.size(), stdout);
    printf("--- end\n");
  }
  KerMessRelease(m);
  return r == 0 ? 0 : 1;
}

// m is a reference because ReportBody is given its address: Drain then releases the message the
// pointer names afterwards.
int Report(KerMess*& m, uint32_t index, uint32_t bytes, const Options& o) {
  // Result starts as a failure, so a message whose desc stays unfilled is not reported as parsed.
  SIP_S_MSG_PARSER_DESC d{-1, 0};
  SipParserDescOf(m, &d);
  printf("message %u: result %d type %d bytes %u\n", index, d.Result, d.Type, bytes);
  if (o.Tree) PrintTree(nullptr, m, 0);
  // The tree is printed for failed messages too, but the facts, the body and the written text only
  // for a message with result 0.
  if (d.Result == 0) PrintFacts(m);
  int bodyFailed = 0;
  // Done before the writing below, so the writer works on the message as the body reader left it.
  if (o.Bodies && d.Result == 0) bodyFailed = ReportBody(&m);
  if (o.Write && d.Result == 0 && KerMessFindIe(m, SIP_IE_MSG_HEAD)) {
    SipWriter w;
    SipWriterInit(&w, 0, m);
    KerMess* out = nullptr;
    SipWriterWriteMessage(&w, &out);
    std::string text(StrmDataMessLen(out), '\0');
    StrmDataPeek(out, text.data(), uint32_t(text.size()));
    KerMessRelease(out);
    printf("--- written (%zu bytes)\n", text.size());
    fwrite(text.data(), 1, text.size(), stdout);
    printf("--- end\n");
  }
  // A body that could not be read fails the message even though its headers parsed.
  return d.Result == 0 && !bodyFailed ? 0 : 1;
}

// Takes every message that is ready and releases it after reporting. The index belongs to the
// caller, so the numbers run on over several feeds and files.
int Drain(BnfParser* p, uint32_t* index, const Options& o) {
  int failed = 0;
  uint32_t bytes;
  while (KerMess* m = BnfParserTakeMessage(p, &bytes, nullptr)) {
    failed |= Report(m, ++*index, bytes, o);
    KerMessRelease(m);
  }
  return failed;
}

int ReadAll(FILE* f, std::string* out) {
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread returns 0 both at the end and on an error, and ferror tells them apart; an empty file is
  // therefore read successfully.
  return !ferror(f);
}

int ReadInput(const std::string& name, std::string* out) {
  if (name == "-") return ReadAll(stdin, out);
  FILE* f = fopen(name.c_str(), "rb");
  if (!f) return 0;
  int ok = ReadAll(f, out);
  fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--datagram") {
      // Of the options that choose the mode, the last one counts: "--pieces 5 --datagram" parses
      // datagrams and ignores the 5.
      o.Stream = false;
    } else if (a == "--stream") {
      o.Stream = true;
    } else if (a == "--pieces" && i + 1 < argc) {
      // Text without a number gives 0 and is refused below. If --pieces is the last argument, this
      // branch is not taken and it ends as an unknown option.
      o.Pieces = uint32_t(strtoul(argv[++i], nullptr, 10));
      o.Stream = true;
      if (o.Pieces == 0) {
        fprintf(stderr, "zr-sip-parse: --pieces needs a number above 0\n");
        return 2;
      }
    } else if (a == "--random-pieces") {
      o.Random = o.Stream = true;
    } else if (a == "--write") {
      o.Write = true;
    } else if (a == "--bodies") {
      o.Bodies = true;
    } else if (a == "--sdp") {
      o.Sdp = true;
    } else if (a == "--no-tree") {
      o.Tree = false;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      fprintf(stderr, "zr-sip-parse: unknown option %s\n", a.c_str());
      Usage(stderr);
      return 2;
    } else {
      o.Files.push_back(a);
    }
  }
  if (o.Files.empty()) o.Files.push_back("-");

  // One parser serves the whole run, so the mode must be settled before it is set up.
  BnfParser p;
  SipParserConfig c;
  SipParserConfigInit(&c);
  c.Stream = o.Stream ? 1 : 0;
  if (!SipParserInit(&p, &c)) {
    fprintf(stderr, "zr-sip-parse: no memory for the parser\n");
    return 2;
  }
  int failed = 0;
  uint32_t index = 0;
  std::string joined;
  for (const std::string& f : o.Files) {
    std::string data;
    if (!ReadInput(f, &data)) {
      fprintf(stderr, "zr-sip-parse: cannot read %s\n", f.c_str());
      SipParserDestroy(&p);
      return 2;
    }
    // Tested before the stream mode, so with --sdp nothing is joined and the stream loop below has
    // no bytes to feed.
    if (o.Sdp) {
      failed |= ReportSdp(f, data, o);
    } else if (o.Stream) {
      joined += data;
    } else {
      BnfParserFeed(&p, data.data(), uint32_t(data.size()));
      // The end of each file closes its datagram; without it the next file's bytes would be fed on
      // to the same one.
      BnfParserEndOfInput(&p);
      failed |= Drain(&p, &index, o);
    }
  }
  if (o.Stream) {
    // The fixed seed makes the random pieces the same on every run, so a failure can be repeated.
    std::mt19937 rng(1);
    for (size_t at = 0; at < joined.size();) {
      // Random sizes run from 1 to 64. A stream of 100 bytes with --pieces 40 is fed as 40, 40
      // and, after the cut below, 20.
      size_t n = o.Random ? 1 + rng() % 64 : o.Pieces ? o.Pieces : joined.size();
      if (n > joined.size() - at) n = joined.size() - at;
      BnfParserFeed(&p, joined.data() + at, uint32_t(n));
      at += n;
      // Drained after each piece, so a message is reported as soon as the bytes that complete it
      // are in.
      failed |= Drain(&p, &index, o);
    }
    // Checked after the last drain, so the messages finished before the stop are already printed;
    // the stop alone makes the exit status 1.
    if (BnfParserIsStopped(&p)) {
      printf("stream stopped at a size limit\n");
      failed = 1;
    }
  }
  SipParserDestroy(&p);
  return failed;
}
