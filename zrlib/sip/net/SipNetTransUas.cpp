// Request checks, the dialog's answer to a first request, the body check, the wire response and the
// generators of the server side.
#include "zrlib/sip/net/SipNetTransUas.h"

#include <sys/random.h>

#include <strings.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/sec/sec/SecTypes.h"
#include "zrlib/sip/portstack/PsTypes.h"
#include "zrlib/sip/sdp/SdpParser.h"
#include "zrlib/sip/syntax/SipBody.h"
#include "zrlib/sip/syntax/SipWriter.h"

namespace {

// Negative lengths become zero, so the size comparisons below cannot be passed by a wrapped value.
uint32_t IeLen(void* ie) {
  int32_t n = KerIeHeader(ie)->Len;
  return n > 0 ? uint32_t(n) : 0;
}

std::string IeText(void* ie) {
  if (!ie) return {};
  const char* s = static_cast<const char*>(ie);
  return std::string(s, strnlen(s, IeLen(ie)));
}

// A missing field and one too short for T both give null, so callers need a single test before
// they read the record. A longer field is accepted.
template <class T>
T* Rec(void* ie) {
  return ie && IeLen(ie) >= sizeof(T) ? static_cast<T*>(ie) : nullptr;
}

SIP_S_MSG_HEAD_BASE* HeadBase(KerMess* m) {
  void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
  return head ? Rec<SIP_S_MSG_HEAD_BASE>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
}

// The set has 64 bits: Part1 holds tags 0 to 31, Part2 tags 32 to 63. A shorter field supplies
// only the low half, and a missing header is the empty set.
uint64_t TagSet(KerMess* m, int32_t id) {
  auto* t = static_cast<SIP_S_MSG_OPTION_TAG*>(KerMessFindIe(m, id));
  if (!t) return 0;
  uint64_t bits = t->Part1;
  if (IeLen(t) >= sizeof(SIP_S_MSG_OPTION_TAG)) bits |= uint64_t(t->Part2) << 32;
  return bits;
}

bool SameIp(const NET_S_IP_ADDR& a, const NET_S_IP_ADDR& b) {
  return NetAddrCompare(&a, &b) == 0;
}

std::string ToTag(KerMess* m) {
  void* to = KerMessFindIe(m, SIP_IE_MSG_HF_TO);
  return to ? IeText(KerIeFindChild(to, SIP_IE_MSG_TAG)) : std::string();
}

// The generator: one 64-bit value seeded from the system's random source, its low 32 bits a counter.
std::atomic<uint32_t> g_counter{0};
// Written once by Seed and constant afterwards, so it is read without a lock, but only after a
// call of NextCounter.
uint32_t g_high = 0;
std::once_flag g_seeded;

// Runs once, through call_once. The upper half becomes the fixed part of the Call-IDs, the lower
// half the counter's start; a short read counts as a failure and takes the fallback.
void Seed() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) != sizeof v) v = uint64_t(KerMessLiveCount()) * 0x9E3779B97F4A7C15ull;
  g_high = uint32_t(v >> 32);
  g_counter.store(uint32_t(v));
}

// fetch_add returns the old value, so the + 1 yields the number this call reserved. Concurrent
// callers get different numbers until 32 bits wrap.
uint32_t NextCounter() {
  std::call_once(g_seeded, Seed);
  return g_counter.fetch_add(1) + 1;
}

}  // namespace

// Each enum value is used as a bit number, so methods and events must stay below 32. Aliases,
// local domain and digest switches are not set here.
void SipNetPortCapsInit(SipNetPortCaps* caps, bool registrarEnable) {
  caps->Allow = 0;
  for (int32_t m : {SIP_E_MSG_METHOD_ACK, SIP_E_MSG_METHOD_BYE, SIP_E_MSG_METHOD_CANCEL,
                    SIP_E_MSG_METHOD_INFO, SIP_E_MSG_METHOD_INVITE, SIP_E_MSG_METHOD_MESSAGE,
                    SIP_E_MSG_METHOD_NOTIFY, SIP_E_MSG_METHOD_OPTIONS, SIP_E_MSG_METHOD_SUBSCRIBE})
    caps->Allow |= 1u << m;
  if (registrarEnable) caps->Allow |= 1u << SIP_E_MSG_METHOD_REGISTER;
  caps->AllowEvents = 0;
  for (int32_t e : {SIP_E_MSG_EVENT_DIALOG, SIP_E_MSG_EVENT_MESSAGE_SUMMARY, SIP_E_MSG_EVENT_CHECK_SYNC,
                    SIP_E_MSG_EVENT_REBOOT_NOW, SIP_E_MSG_EVENT_QOV_CONTROL})
    caps->AllowEvents |= 1u << e;
  caps->Supported = 1ull << SIP_E_MSG_OPTION_TAG_REPLACES;
  // With nothing required, SipNetTransCheckRequest does not answer 421; a bit set here makes that
  // extension mandatory for peers.
  caps->Required = 0;
  caps->RegistrarEnable = registrarEnable;
}

// The first of the three identities that has a URI decides. If its host matches no alias, the
// result is the port's realm; the remaining identities are not tried.
int32_t SipNetTransChallengeRealm(const SipNetPortCaps* caps, KerMess* req, int32_t portRealm) {
  void* identity = nullptr;
  for (int32_t id :
       {SIP_IE_MSG_HF_P_ASSERTED_IDENTITY, SIP_IE_MSG_HF_P_PREFERRED_IDENTITY, SIP_IE_MSG_HF_FROM})
    if ((identity = KerMessFindIe(req, id)) && KerIeFindChild(identity, SIP_IE_MSG_URI)) break;
  void* uri = identity ? KerIeFindChild(identity, SIP_IE_MSG_URI) : nullptr;
  std::string host = uri ? IeText(KerIeFindChild(uri, SIP_IE_MSG_HOST_NAME)) : std::string();
  if (!host.empty())
    for (const auto& a : caps->Aliases)
      if (strcasecmp(a.first.c_str(), host.c_str()) == 0) return a.second;
  return portRealm;
}

// The terminal's preference counts only when both digests are enabled; with one enabled that one
// is used regardless, and -1 means there is none to challenge with.
int32_t SipNetTransChallengeHash(const SipNetPortCaps* caps, bool termSha256) {
  if (caps->DigestMd5 && caps->DigestSha256) return termSha256 ? HASH_TYPE_SHA256 : HASH_TYPE_MD5;
  if (caps->DigestSha256) return HASH_TYPE_SHA256;
  if (caps->DigestMd5) return HASH_TYPE_MD5;
  return -1;
}

// With both digests enabled either is accepted, even the one SipNetTransChallengeHash would not
// have picked.
bool SipNetTransCredentialsHashAllowed(const SipNetPortCaps* caps, int32_t hashType) {
  return (hashType == HASH_TYPE_MD5 && caps->DigestMd5) ||
         (hashType == HASH_TYPE_SHA256 && caps->DigestSha256);
}

std::string SipNetTransCredentials(KerMess* req, bool proxy) {
  return IeText(KerMessFindIe(req, proxy ? SIP_IE_MSG_HF_PROXY_AUTHORIZATION : SIP_IE_MSG_HF_AUTHORIZATION));
}

// Server is read only when the User-Agent field is absent; one that is present but empty gives an
// empty string.
std::string SipNetTransUserAgent(KerMess* req) {
  void* ua = KerMessFindIe(req, SIP_IE_MSG_HF_USER_AGENT);
  return IeText(ua ? ua : KerMessFindIe(req, SIP_IE_MSG_HF_SERVER));
}

// An empty host is refused first, and an unset LocalDomain is skipped. Names are compared without
// case, as host names are.
bool SipNetPortDomainIsLocal(const SipNetPortCaps* caps, const std::string& host) {
  if (host.empty()) return false;
  if (!caps->LocalDomain.empty() && strcasecmp(caps->LocalDomain.c_str(), host.c_str()) == 0) return true;
  for (const auto& a : caps->Aliases)
    if (strcasecmp(a.first.c_str(), host.c_str()) == 0) return true;
  return false;
}

// The first failed check gives the status, so the order decides which error the peer sees. The two
// tag sets are zeroed at the start; only 420 fills unsupported and only 421 fills missing.
int32_t SipNetTransCheckRequest(const SipNetPortCaps* caps, KerMess* req, const NET_S_IP_ADDR* localIp,
                                uint64_t* unsupported, uint64_t* missing) {
  *unsupported = *missing = 0;
  SIP_S_MSG_HEAD_BASE* base = HeadBase(req);
  if (!base) return SIP_E_MSG_STATUS_BAD_REQUEST;
  auto* maxf = Rec<uint32_t>(KerMessFindIe(req, SIP_IE_MSG_HF_MAX_FORWARDS));
  // A missing Max-Forwards passes. OPTIONS is exempt at zero, because the element where the count
  // ends may answer it itself.
  if (base->Method != SIP_E_MSG_METHOD_OPTIONS && maxf && *maxf == 0) return SIP_E_MSG_STATUS_TOO_MANY_HOPS;
  auto* cseq = Rec<SIP_S_MSG_CSEQ>(KerMessFindIe(req, SIP_IE_MSG_HF_CSEQ));
  if (base->Method < 0 || (cseq && cseq->Method == -1)) return SIP_E_MSG_STATUS_METHOD_NOT_ALLOWED;
  if (cseq && cseq->Method == -2) return SIP_E_MSG_STATUS_BAD_REQUEST;
  void* head = KerMessFindIe(req, SIP_IE_MSG_HEAD);
  void* uri = KerIeFindChild(head, SIP_IE_MSG_URI);
  auto* ub = uri ? Rec<SIP_S_MSG_URI_BASE>(KerIeFindChild(uri, SIP_IE_MSG_URI_BASE)) : nullptr;
  if (!ub) return SIP_E_MSG_STATUS_BAD_REQUEST;
  // A URI of another scheme has no host of ours to check: say what is wrong with it.
  if (ub->Scheme != SIP_E_MSG_URI_SCHEME_SIP && ub->Scheme != SIP_E_MSG_URI_SCHEME_SIPS)
    return SIP_E_MSG_STATUS_UNSUPPORTED_URI_SCHEME;
  std::string host = IeText(KerIeFindChild(uri, SIP_IE_MSG_HOST_NAME));
  if (host.empty()) return SIP_E_MSG_STATUS_BAD_REQUEST;
  // The URI is ours by name or by numeric address. Without localIp, or with an address of version
  // 0, only the name can match.
  bool local = SipNetPortDomainIsLocal(caps, host) ||
               (localIp && ub->HostAddr.Ip.Version != 0 && SameIp(ub->HostAddr.Ip, *localIp));
  if (!local) return SIP_E_MSG_STATUS_NOT_FOUND;
  // Every required tag must be in Supported. If only bit 3 were supported and bits 3 and 5
  // required, unsupported would get bit 5 alone, ready for the response's Unsupported header.
  uint64_t require = TagSet(req, SIP_IE_MSG_HF_REQUIRE);
  if (require & ~caps->Supported) {
    *unsupported = require & ~caps->Supported;
    return SIP_E_MSG_STATUS_BAD_EXTENSION;
  }
  std::string reason;
  // Parsing can add fields to the message, so it runs on a copy that is thrown away: this is only
  // a check and the request stays as it was.
  KerMess* probe = KerMessCopy(req);
  int32_t body = SipNetTransParseBody(&probe, &reason);
  KerMessRelease(probe);
  if (body != SIP_E_MSG_STATUS_OK) return body;
  // These are the extensions this port insists on and the peer did not list in Supported.
  uint64_t need = caps->Required & ~TagSet(req, SIP_IE_MSG_HF_SUPPORTED);
  if (need) {
    *missing = need;
    return SIP_E_MSG_STATUS_EXTENSION_REQUIRED;
  }
  return SIP_E_MSG_STATUS_OK;
}

// The message may grow and move: the caller must go on with *slot and drop pointers into the old
// message. No Content-Type means there is nothing to check.
int32_t SipNetTransParseBody(KerMess** slot, std::string* reason) {
  KerMess* m = *slot;
  void* ct = KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_TYPE);
  if (!ct) return SIP_E_MSG_STATUS_OK;
  // A field too short for a number becomes -1 and so ends in the default case with 415.
  int32_t type = IeLen(ct) >= 4 ? *static_cast<int32_t*>(ct) : -1;
  switch (type) {
    case SIP_E_MSG_CONTENT_TYPE_APPLICATION_SDP: {
      void* body = KerMessFindIe(m, SIP_IE_MSG_BODY);
      // SDP without a body or a Content-Length is accepted unparsed. Otherwise the smaller size
      // counts: a length of 200 with 150 bytes present parses 150.
      auto* len = Rec<uint32_t>(KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_LENGTH));
      if (!body || !len) return SIP_E_MSG_STATUS_OK;
      // The body moves when the message grows: parse a copy.
      std::string text(static_cast<char*>(body), std::min(*len, IeLen(body)));
      SdpParser p;
      SdpParserClear(&p);
      int32_t r = SdpParse(&p, slot, text.data(), uint32_t(text.size()));
      SdpParserRelease(&p);
      if (r != SDP_E_PARSER_RESULT_OK) {
        if (reason) *reason = SdpResultText(r);
        return SIP_E_MSG_STATUS_BAD_REQUEST;
      }
      return SIP_E_MSG_STATUS_OK;
    }
    // These types are accepted by their name alone; their content is not looked at here.
    case SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF:
    case SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF_RELAY:
    case SIP_E_MSG_CONTENT_TYPE_APPLICATION_DIALOG_INFO_XML:
    case SIP_E_MSG_CONTENT_TYPE_APPLICATION_JSON:
    case SIP_E_MSG_CONTENT_TYPE_APPLICATION_SIMPLE_MESSAGE_SUMMARY:
    case SIP_E_MSG_CONTENT_TYPE_TEXT_PLAIN:
      return SIP_E_MSG_STATUS_OK;
    default:  // BROADSOFT, a type with parameters the parser left unnamed (-1), anything above TEXT_PLAIN
      return SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE;
  }
}

// For a request that matches no dialog: OK lets it open one or stand alone, another status is the
// answer to send, and -1 means to send none.
int32_t SipNetDlgFirstRequestStatus(KerMess* req, bool registrarEnable) {
  SIP_S_MSG_HEAD_BASE* base = HeadBase(req);
  if (!base) return SIP_E_MSG_STATUS_BAD_REQUEST;
  // This comes before the other checks because SIP never answers an ACK, not even a malformed one.
  if (base->Method == SIP_E_MSG_METHOD_ACK) return -1;
  void* from = KerMessFindIe(req, SIP_IE_MSG_HF_FROM);
  if (!KerMessFindIe(req, SIP_IE_MSG_HF_CALL_ID) || !from ||
      IeText(KerIeFindChild(from, SIP_IE_MSG_TAG)).empty())
    return SIP_E_MSG_STATUS_BAD_REQUEST;
  bool isRegister = base->Method == SIP_E_MSG_METHOD_REGISTER;
  // A To tag refers to an existing dialog, and there is none here, hence 481. REGISTER builds no
  // dialog, so there the tag is simply a bad request.
  if (!ToTag(req).empty())
    return isRegister ? SIP_E_MSG_STATUS_BAD_REQUEST : SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST;
  switch (base->Method) {
    case SIP_E_MSG_METHOD_INVITE:
    case SIP_E_MSG_METHOD_SUBSCRIBE:
    case SIP_E_MSG_METHOD_OPTIONS:
    case SIP_E_MSG_METHOD_MESSAGE:  // a short message stands alone: the owner answers it
      return SIP_E_MSG_STATUS_OK;
    case SIP_E_MSG_METHOD_REGISTER: {
      // The user is checked before the switch, so a REGISTER without one gets 400 even where the
      // registrar is off; only a well-formed one gets 501.
      void* uri = KerIeFindChild(from, SIP_IE_MSG_URI);
      if (!uri || IeText(KerIeFindChild(uri, SIP_IE_MSG_USER_INFO)).empty())
        return SIP_E_MSG_STATUS_BAD_REQUEST;
      return registrarEnable ? SIP_E_MSG_STATUS_OK : SIP_E_MSG_STATUS_NOT_IMPLEMENTED;
    }
    default:  // BYE, INFO, NOTIFY ... outside a dialog
      return SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST;
  }
}

// Changes the top Via in place. It has to run before SipNetTransBuildResponse, which copies the
// Via lines into the response.
void SipNetViaSetReceived(KerMess* req, const NET_S_TCPUDP_ADDR* peer) {
  void* via = KerMessFindIe(req, SIP_IE_MSG_HF_VIA);
  auto* vb = via ? Rec<SIP_S_MSG_VIA_BASE>(KerIeFindChild(via, SIP_IE_MSG_VIA_BASE)) : nullptr;
  if (!vb) return;
  // With rport, address and port are recorded even if they equal the Via's, so a sender seen at
  // port 40000 is answered there. Without it only a differing address is noted, and port 0 marks
  // that no port was recorded.
  if (vb->Rport) {
    vb->ReceivedAddr = *peer;
  } else if (!SameIp(vb->HostAddr.Ip, peer->Ip)) {
    vb->ReceivedAddr.Ip = peer->Ip;
    vb->ReceivedAddr.Port = 0;
  }
}

// Used for requests and responses alike. The message may move, so the caller's pointers to its
// fields are stale afterwards.
void SipNetPortCommonHeaders(const SipNetPortCaps* caps, KerMess** slot) {
  KerMessAddIe(slot, &caps->Allow, SIP_IE_MSG_HF_ALLOW, 4);
  KerMessAddIe(slot, &caps->AllowEvents, SIP_IE_MSG_HF_ALLOW_EVENTS, 4);
  SIP_S_MSG_OPTION_TAG sup{uint32_t(caps->Supported), uint32_t(caps->Supported >> 32)};
  KerMessAddIe(slot, &sup, SIP_IE_MSG_HF_SUPPORTED, sizeof sup);
  uint32_t maxf = 70;
  KerMessAddIe(slot, &maxf, SIP_IE_MSG_HF_MAX_FORWARDS, 4);
}

// Null when the request has no usable head. The request is only read, its fields are copied, and
// the caller owns the new message.
KerMess* SipNetTransBuildResponse(KerMess* req, const SipNetResponseSpec* spec, const SipNetPortCaps* caps) {
  SIP_S_MSG_HEAD_BASE* reqBase = HeadBase(req);
  if (!reqBase) return nullptr;
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 1024);
  KerMessAddIe(&m, &spec->VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessAddIe(&m, &spec->Trace, IE_SIP_STACK_TRACE_ADDR, sizeof spec->Trace);
  void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
  SIP_S_MSG_HEAD_BASE base{2, 0, -1, spec->Status, -1};
  KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  if (!spec->Reason.empty()) KerMessAddChildStr(&m, &head, SIP_IE_MSG_REASON_FRASE, spec->Reason.c_str());
  // All Via lines are copied in their order, since the response finds its way back through them
  // from top to bottom.
  for (void* via = KerMessFindIe(req, SIP_IE_MSG_HF_VIA); via;
       via = KerMessFindNextIe(req, via, SIP_IE_MSG_HF_VIA))
    KerMessAddIeCopy(&m, via);
  if (void* from = KerMessFindIe(req, SIP_IE_MSG_HF_FROM)) KerMessAddIeCopy(&m, from);
  if (void* to = KerMessFindIe(req, SIP_IE_MSG_HF_TO)) {
    // The tag is added only if the request had none: within a dialog To already carries ours, and
    // a second would break the match. A 100 goes without one, as it does not set up a dialog.
    bool addTag = !KerIeFindChild(to, SIP_IE_MSG_TAG) && !spec->LocalTag.empty() &&
                  spec->Status != SIP_E_MSG_STATUS_TRYING;
    void* copy = KerMessAddIeCopy(&m, to);
    if (addTag) KerMessAddChildStr(&m, &copy, SIP_IE_MSG_TAG, spec->LocalTag.c_str());
  }
  // The separate method text exists for methods outside the vocabulary; without it the peer could
  // not match the response's CSeq.
  for (int32_t id : {SIP_IE_MSG_HF_CALL_ID, SIP_IE_MSG_HF_CSEQ, SIP_IE_MSG_HF_CSEQ_METHOD})
    if (void* ie = KerMessFindIe(req, id)) KerMessAddIeCopy(&m, ie);
  // Record-Route lines go back as the peer wrote them (the writer writes each line's raw text).
  for (void* rr = KerMessFindIe(req, SIP_IE_MSG_HF_RECORD_ROUTE); rr;
       rr = KerMessFindNextIe(req, rr, SIP_IE_MSG_HF_RECORD_ROUTE))
    if (KerIeFindChild(rr, SIP_IE_MSG_HF_INNER_TEXT)) KerMessAddIeCopy(&m, rr);
  int32_t challengeId = spec->Proxy ? SIP_IE_MSG_HF_PROXY_AUTHENTICATE : SIP_IE_MSG_HF_WWW_AUTHENTICATE;
  // Each challenge header is directly followed by the id of its security context, which keeps the
  // pairs together when there are several.
  for (const SipNetChallenge& c : spec->Challenges) {
    KerMessAddStr(&m, challengeId, c.Header.c_str());
    KerMessAddIe(&m, &c.SecCtxId, IE_SIP_STACK_SEC_CTX_ID, 8);
  }
  if (spec->Unsupported) {
    SIP_S_MSG_OPTION_TAG t{uint32_t(spec->Unsupported), uint32_t(spec->Unsupported >> 32)};
    KerMessAddIe(&m, &t, SIP_IE_MSG_HF_UNSUPPORTED, sizeof t);
  }
  if (spec->Require) {
    SIP_S_MSG_OPTION_TAG t{uint32_t(spec->Require), uint32_t(spec->Require >> 32)};
    KerMessAddIe(&m, &t, SIP_IE_MSG_HF_REQUIRE, sizeof t);
  }
  // Accept tells the peer which body types would have worked, so it goes only with 415.
  if (spec->Status == SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE) {
    SIP_S_MSG_ACCEPT accept{spec->Accept};
    KerMessAddIe(&m, &accept, SIP_IE_MSG_HF_ACCEPT, sizeof accept);
  }
  SipNetPortCommonHeaders(caps, &m);
  return m;
}

// Returns the complete wire text, or an empty string when the writer produced no output. The
// caller keeps ownership of m.
std::string SipNetWriteText(KerMess* m) {
  KerMess* out = nullptr;
  // An owner's SDP comes as its session tree: it becomes the body, with its Content-Type and
  // Content-Length, on a copy so the caller's message stays as it gave it.
  KerMess* sdp = nullptr;
  // A finished body takes precedence; the session tree is converted only when there is none.
  if (KerMessFindIe(m, SDP_IE_SESSION) && !KerMessFindIe(m, SIP_IE_MSG_BODY)) {
    sdp = KerMessCopy(m);
    int32_t done = 0;
    SipBodyAddSdp(&sdp, &out, &done);
  }
  SipWriter w;
  SipWriterInit(&w, 0, sdp ? sdp : m);
  SipWriterWriteMessage(&w, &out);
  // The writer was set up on the copy, so it can be released only after the message is written.
  if (sdp) KerMessRelease(sdp);
  if (!out) return {};
  std::string text(StrmDataMessLen(out), '\0');
  StrmDataPeek(out, text.data(), uint32_t(text.size()));
  KerMessRelease(out);
  return text;
}

// Eight hex digits and the terminator fill the 9 bytes exactly: counter 0x1a2b gives "00001a2b".
void SipNetTagNew(char out[9]) {
  snprintf(out, 9, "%08x", NextCounter());
}

void SipNetCallIdNew(char out[17]) {
  // This has to be a statement of its own before g_high is read: the first call seeds g_high, and
  // the order in which arguments are evaluated is not fixed.
  uint32_t c = NextCounter();
  snprintf(out, 17, "%08x%08x", g_high, c);
}

void SipNetBranchKeyNew(char out[9]) {
  uint32_t r = 0;
  // The fallback multiplies by an odd number, which maps different counter values to different
  // keys in 32 bits.
  if (getrandom(&r, sizeof r, 0) != sizeof r) r = NextCounter() * 2654435761u;
  snprintf(out, 9, "%08x", r);
}
