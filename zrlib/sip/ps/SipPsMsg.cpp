// Short messages: a SIP MESSAGE from a station becomes a submission to the short-message thread, and
// that thread's first result answers the MESSAGE. A MESSAGE needs no call leg: it is one request and
// one answer, so it waits in a small table by reference rather than as a port-stack connection.
#include <strings.h>
#include <chrono>

#include <cstring>
#include <string>
#include <unordered_map>

#include "zrlib/sip/ps/SipPs.h"
#include "zrlib/sip/syntax/SipVocabulary.h"

struct SipPsMsgTable {
  struct Waiting {
    int32_t VirtAddr;
    SIP_STACK_S_TRACE_ADDR Trace;
    KER_T_HANDLE Link;  // the SIP-Net link that holds the MESSAGE's transaction
    std::chrono::steady_clock::time_point Since;
  };
  uint32_t NextRef = 1;
  std::unordered_map<uint32_t, Waiting> ByRef;
};

namespace {

// A non-INVITE transaction is gone after 64 T1 (32 s): an entry older than that has nobody left
// to answer, so it is dropped rather than kept for an answer that may never come.
constexpr auto kWaitLimit = std::chrono::seconds(32);
constexpr size_t kWaitingMax = 4096;

void Answer(int32_t virtAddr, const SIP_STACK_S_TRACE_ADDR& trace, KER_T_HANDLE link, int32_t status,
            bool textOnly = false) {
  KerMess* r = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 128);
  KerMessAddIe(&r, &virtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessAddIe(&r, &trace, IE_SIP_STACK_TRACE_ADDR, sizeof trace);
  void* head = KerMessAddIe(&r, nullptr, SIP_IE_MSG_HEAD, 0);
  SIP_S_MSG_HEAD_BASE base{2, 0, -1, status, -1};
  KerMessAddChildIe(&r, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  if (textOnly) {
    SIP_S_MSG_ACCEPT accept{1u << SIP_E_MSG_CONTENT_TYPE_TEXT_PLAIN};
    KerMessAddIe(&r, &accept, SIP_IE_MSG_HF_ACCEPT, sizeof accept);
  }
  KerMessSend(r, link);
}

uint32_t IeLen(void* ie) {
  int32_t n = ie ? KerIeHeader(ie)->Len : 0;
  return n > 0 ? uint32_t(n) : 0;
}

// The body as the request's Content-Length bounds it; false when there is none.
bool BodyText(KerMess* m, std::string* out) {
  void* body = KerMessFindIe(m, SIP_IE_MSG_BODY);
  if (!body) return false;
  uint32_t len = IeLen(body);
  if (auto* cl = static_cast<uint32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_LENGTH));
      cl && IeLen(cl) >= 4 && *cl < len)
    len = *cl;
  out->assign(static_cast<const char*>(body), len);
  return !out->empty();
}

// The Content-Type's verdict: 0 for text/plain (named, or written with parameters the parser left
// to us), 415 for anything else, -1 when the request has none.
int32_t TypeCheck(KerMess* m) {
  void* ct = KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_TYPE);
  if (ct) {
    int32_t type = IeLen(ct) >= 4 ? *static_cast<int32_t*>(ct) : -1;
    return type == SIP_E_MSG_CONTENT_TYPE_TEXT_PLAIN ? 0 : SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE;
  }
  KerStrSlice written{};
  if (!KerMessFindStr(m, SIP_IE_MSG_HF_CONTENT_TYPE_TEXT, &written)) return -1;
  return SipPsMsgContentTypeCheck(written.ptr, written.len);
}

// The status the request gets before anything is submitted, or 0 when it may go on.
int32_t Check(KerMess* m, std::string* text) {
  int32_t type = TypeCheck(m);
  bool hasBody = BodyText(m, text);
  if (type > 0) return type;
  if (!hasBody) return SIP_E_MSG_STATUS_BAD_REQUEST;
  if (type < 0) return SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE;
  // The text travels NUL-terminated and is stored and shown as UTF-8: a NUL would cut it short
  // unseen, a malformed byte would reach the receiver as garbage.
  if (text->find('\0') != std::string::npos || !SipPsMsgTextIsUtf8(text->data(), text->size()))
    return SIP_E_MSG_STATUS_BAD_REQUEST;
  return 0;
}

void DropStale(SipPsMsgTable* tab) {
  auto now = std::chrono::steady_clock::now();
  for (auto it = tab->ByRef.begin(); it != tab->ByRef.end();)
    it = now - it->second.Since > kWaitLimit ? tab->ByRef.erase(it) : std::next(it);
}

bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && strchr("-.!%*_+`'~", c) != nullptr);
}

// A cursor over a header value: tokens, quoted strings and the separators between them.
struct ValueReader {
  const char* s;
  size_t n, i = 0;
  void SkipWs() {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  bool Char(char c) {
    SkipWs();
    if (i >= n || s[i] != c) return false;
    ++i;
    return true;
  }
  std::string Token() {
    SkipWs();
    size_t start = i;
    while (i < n && TokenChar(s[i])) ++i;
    return std::string(s + start, i - start);
  }
  // A token or a quoted string (its escapes undone); false when neither stands here.
  bool Value(std::string* out) {
    SkipWs();
    if (i < n && s[i] == '"') {
      out->clear();
      for (++i; i < n; ++i) {
        if (s[i] == '"') {
          ++i;
          return true;
        }
        if (s[i] == '\\' && i + 1 < n) ++i;
        out->push_back(s[i]);
      }
      return false;  // no closing quote
    }
    *out = Token();
    return !out->empty();
  }
  bool AtEnd() {
    SkipWs();
    return i >= n;
  }
};

bool SameWord(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

int32_t SipPsMsgContentTypeCheck(const char* value, size_t len) {
  constexpr int32_t kRefused = SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE;
  ValueReader r{value, len};
  std::string type = r.Token();
  if (!r.Char('/')) return kRefused;
  std::string subtype = r.Token();
  if (!SameWord(type, "text") || !SameWord(subtype, "plain")) return kRefused;
  while (!r.AtEnd()) {
    std::string name, v;
    if (!r.Char(';') || (name = r.Token()).empty() || !r.Char('=') || !r.Value(&v)) return kRefused;
    // The text is checked, stored and passed on as UTF-8: a text in another charset would reach
    // the receiver as garbage.
    if (SameWord(name, "charset") && !SameWord(v, "utf-8")) return kRefused;
  }
  return 0;
}

bool SipPsMsgTextIsUtf8(const char* text, size_t len) {
  auto* s = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < len;) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (len - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

int32_t SipPsMsgStatusOfResult(int32_t msResult) {
  switch (msResult) {
    case MS_E_RESULT_PROCEEDING:
      return SIP_E_MSG_STATUS_ACCEPTED;
    case MS_E_RESULT_SENDED:
      return SIP_E_MSG_STATUS_OK;
    case MS_E_RESULT_DESTINATION_UNKNOWN:
      return SIP_E_MSG_STATUS_NOT_FOUND;
    case MS_E_RESULT_DISABLED:
      return SIP_E_MSG_STATUS_FORBIDDEN;
    default:
      return SIP_E_MSG_STATUS_TEMPORARILY_UNAVAILABLE;
  }
}

void SipPsMsgTableCreate(SipPsStack* t) {
  t->Msgs = new SipPsMsgTable;
}

void SipPsMsgTableDestroy(SipPsStack* t) {
  delete t->Msgs;
  t->Msgs = nullptr;
}

void SipPsMsgOnSessionInd(SipPsStack* t, KerMess* m) {
  auto* ta = static_cast<const SIP_STACK_S_TRACE_ADDR*>(
      PsMsgIe(m, IE_SIP_STACK_TRACE_ADDR, sizeof(SIP_STACK_S_TRACE_ADDR)));
  auto* virt = static_cast<const int32_t*>(PsMsgIe(m, IE_PS_VIRT_ADDR, 4));
  if (!ta || !virt) return;  // nothing to answer by
  PsPort* port = PsStackFindPortByMsg(&t->Ps, m, nullptr);
  if (!port || port->StackState != SIP_STACK_PS_E_PORT_STACK_STATE_READY) {
    Answer(*virt, *ta, m->SrcHandle, SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE);
    return;
  }
  std::string text;
  if (int32_t status = Check(m, &text)) {
    Answer(*virt, *ta, m->SrcHandle, status, status == SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE);
    return;
  }
  SipPsMsgTable* tab = t->Msgs;
  DropStale(tab);
  if (tab->ByRef.size() >= kWaitingMax) {
    Answer(*virt, *ta, m->SrcHandle, SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE);
    return;
  }
  uint32_t ref = tab->NextRef++;
  if (tab->NextRef == 0) tab->NextRef = 1;
  KerMess* s = KerMessNew(KER_MESS_GROUP_MS, KER_MESS_ENUM_MS_MS_SETUP_IND, uint32_t(text.size()) + 512);
  KerMessAddIe(&s, &ref, IE_REFERENCE, sizeof ref);
  KerMessAddIe(&s, &port->VirtAddr, IE_PS_VIRT_ADDR, 4);
  if (auto* user = static_cast<const SIP_STACK_S_USER_ID*>(
          PsMsgIe(m, IE_SIP_STACK_USER_ID, sizeof(SIP_STACK_S_USER_ID)));
      user && user->Id != -1)
    KerMessAddIe(&s, &user->Id, PS_CP_IE_TERMINAL, 4);
  void* calling = nullptr;
  for (int32_t id :
       {SIP_IE_MSG_HF_P_ASSERTED_IDENTITY, SIP_IE_MSG_HF_P_PREFERRED_IDENTITY, SIP_IE_MSG_HF_FROM})
    if ((calling = KerMessFindIe(m, id)) && KerIeFindChild(calling, SIP_IE_MSG_URI)) break;
  SipPsAddUriUser(&s, PS_CP_IE_CALLING_ADDRESS, calling);
  // The called party is the Request-URI's user, else the To user.
  void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
  void* ruri = head ? KerIeFindChild(head, SIP_IE_MSG_URI) : nullptr;
  KerStrSlice user{};
  bool ruriUser = ruri && KerIeFindChildStr(ruri, SIP_IE_MSG_USER_INFO, &user) && user.len > 0;
  SipPsAddUriUser(&s, PS_CP_IE_CALLED_ADDRESS, ruriUser ? head : KerMessFindIe(m, SIP_IE_MSG_HF_TO));
  KerMessAddIe(&s, text.c_str(), PS_MS_IE_TEXT, uint32_t(text.size()) + 1);
  tab->ByRef[ref] = {*virt, *ta, m->SrcHandle, std::chrono::steady_clock::now()};
  if (!KerPortSend(SIP_PS_PORT_MS, s)) {  // no short-message thread: nobody can take it
    tab->ByRef.erase(ref);
    Answer(*virt, *ta, m->SrcHandle, SIP_E_MSG_STATUS_TEMPORARILY_UNAVAILABLE);
  }
}

void SipPsMsgOnMsMsg(SipPsStack* t, KerMess* m) {
  if (m->Id == KER_MESS_ENUM_MS_MS_SETUP_REQ) {
    SipPsMsgOutSetupReq(t, m);
    return;
  }
  // The final result (MS_RESULT_REQ) changes nothing on the SIP side: the first one answered.
  // MS_CANCEL_REQ follows only a PROCEEDING, which a message connection never sends: its one
  // answer is the final one.
  if (m->Id != KER_MESS_ENUM_MS_MS_SETUP_RESP) return;
  auto* ref = static_cast<const uint32_t*>(PsMsgIe(m, IE_REFERENCE, 4));
  auto* result = static_cast<const int32_t*>(PsMsgIe(m, MS_IE_RESULT, 4));
  if (!ref || !result) return;
  SipPsMsgTable* tab = t->Msgs;
  auto it = tab->ByRef.find(*ref);
  if (it == tab->ByRef.end()) return;
  SipPsMsgTable::Waiting w = it->second;
  tab->ByRef.erase(it);
  Answer(w.VirtAddr, w.Trace, w.Link, SipPsMsgStatusOfResult(*result));
}

// ---- outgoing: MS_SETUP_REQ to a station ----

namespace {

constexpr uint32_t kMsgSlot = 0;  // a message connection's only timer: its guard

void SendMsConf(KER_T_HANDLE to, CP_CR cr, int32_t result) {
  KerMess* r = KerMessNew(KER_MESS_GROUP_MS, KER_MESS_ENUM_MS_MS_SETUP_CONF, 32);
  KerMessAddIe(&r, &cr, CP_IE_CR, 4);
  KerMessAddIe(&r, &result, MS_IE_RESULT, 4);
  KerMessSend(r, to);
}

// The one answer: the connection goes after the step (state NULL), letting its session go.
void Finish(SipPsConn* c, int32_t result) {
  if (c->MsgStep == SIP_PS_MSG_STEP_DONE) return;
  c->MsgStep = SIP_PS_MSG_STEP_DONE;
  PsConnStackTimerStop(&c->Ps, kMsgSlot);
  SendMsConf(c->MsgOwner, c->Ps.Cr, result);
  c->Ps.MsgState = APIPSCOMMON_E_CON_MSG_STATE_NULL;
}

const char* AddressText(KerMess* m, int32_t id) {
  void* ie = m ? KerMessFindIe(m, id) : nullptr;
  if (!ie || IeLen(ie) <= PS_CALL_ADDRESS_ATTR_SIZE) return nullptr;
  const char* text = static_cast<const char*>(ie) + PS_CALL_ADDRESS_ATTR_SIZE;
  return memchr(text, 0, IeLen(ie) - PS_CALL_ADDRESS_ATTR_SIZE) ? text : nullptr;
}

// The text as the request holds it: NUL-terminated inside its field, else nothing.
bool RequestText(KerMess* m, std::string* out) {
  void* ie = KerMessFindIe(m, PS_MS_IE_TEXT);
  if (!ie) return false;
  const char* text = static_cast<const char*>(ie);
  const void* end = memchr(text, 0, IeLen(ie));
  if (!end) return false;
  out->assign(text, size_t(static_cast<const char*>(end) - text));
  return true;
}

void AskUser(SipPsConn* c) {
  KerMess* q = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_REQ, 256);
  KerMessAddIe(&q, &c->Ps.Port->VirtAddr, IE_PS_VIRT_ADDR, 4);
  if (void* called = KerMessFindIe(c->MsgReq, PS_CP_IE_CALLED_ADDRESS)) KerMessAddIeCopy(&q, called);
  KerMessAddIe(&q, &c->Ps.Cr, CP_IE_CR, 4);
  if (void* term = KerMessFindIe(c->MsgReq, PS_CP_IE_TERMINAL); term && IeLen(term) >= 4)
    KerMessAddIe(&q, term, PS_CP_IE_TERMINAL, 4);
  KerPortSendFrom(SIP_PS_PORT_DB, q, c->Ps.Stack->OwnHandle);
  c->MsgStep = SIP_PS_MSG_STEP_USER;
}

// The session toward the user's registered contact (an account's: its proxy with the called user),
// From the calling number.
void CreateSession(SipPsConn* c) {
  KerMess* m = SipPsConnMessNew(c, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ);
  void* ref = KerMessAddIe(&m, nullptr, IE_SIP_STACK_SESSION_REF, 0);
  KerMessAddChildIe(&m, &ref, &c->Ps.Cr, CP_IE_CR, 4);
  ++c->CreateCounter;
  KerMessAddChildIe(&m, &ref, &c->CreateCounter, IE_SIP_STACK_SESSION_CREATE_ID, 4);
  int32_t method = SIP_E_MSG_METHOD_MESSAGE;
  KerMessAddIe(&m, &method, IE_SIP_STACK_SESSION_METHOD, 4);
  KerMessAddIe(&m, &c->User, IE_SIP_STACK_USER_ID, sizeof c->User);
  KerMessAddIe(&m, &c->SecureMode, IE_SIP_STACK_USER_SECURE_MODE, 4);
  if (c->Registrations) KerMessAddIeCopy(&m, c->Registrations);
  const char* calling = AddressText(c->MsgReq, PS_CP_IE_CALLING_ADDRESS);
  const bool account = c->User.Type == SIP_STACK_E_USER_TYPE_ACCOUNT;
  if (account && c->LocalUserName && *c->LocalUserName)
    KerMessAddStr(&m, IE_SIP_STACK_LOCAL_USER_NAME, c->LocalUserName);
  else
    KerMessAddStr(&m, IE_SIP_STACK_LOCAL_USER_NAME, calling && *calling ? calling : "nobody");
  if (const char* called = AddressText(c->MsgReq, PS_CP_IE_CALLED_ADDRESS); account && called) {
    void* uri = KerMessAddIe(&m, nullptr, IE_SIP_STACK_REQUEST_URI, 0);
    KerMessAddChildStr(&m, &uri, SIP_IE_MSG_USER_INFO, called);
  }
  SipPsConnSend(c, m);
  c->MsgStep = SIP_PS_MSG_STEP_SESSION;
}

void OnUser(SipPsConn* c, KerMess* m) {
  if (c->MsgStep != SIP_PS_MSG_STEP_USER) return;
  auto* user =
      static_cast<const SIP_STACK_S_USER_ID*>(PsMsgIe(m, IE_SIP_STACK_USER_ID, sizeof(SIP_STACK_S_USER_ID)));
  if (!user) return Finish(c, MS_E_RESULT_DESTINATION_UNKNOWN);
  c->User = *user;
  KerIeCloneReplace(&c->Registrations, KerMessFindIe(m, IE_SIP_STACK_REG_USER_INFO_ENV));
  if (auto* mode = static_cast<const int32_t*>(PsMsgIe(m, IE_SIP_STACK_USER_SECURE_MODE, 4)))
    c->SecureMode = *mode;
  KerStrSlice name{};
  free(c->LocalUserName);
  c->LocalUserName =
      KerMessFindStr(m, IE_SIP_STACK_LOCAL_USER_NAME, &name) ? strndup(name.ptr, name.len) : nullptr;
  // A station that is not registered now may be later: the short-message thread repeats.
  const bool registered = c->Registrations && KerIeFirstChild(c->Registrations);
  if (c->User.Type == SIP_STACK_E_USER_TYPE_AOR && !registered) return Finish(c, MS_E_RESULT_TRY_AGAIN_LATER);
  CreateSession(c);
}

void SendMessage(SipPsConn* c) {
  std::string text;
  RequestText(c->MsgReq, &text);
  KerMess* m = SipPsConnMessNew(c, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, SIP_E_MSG_METHOD_MESSAGE);
  int32_t type = SIP_E_MSG_CONTENT_TYPE_TEXT_PLAIN;
  KerMessAddIe(&m, &type, SIP_IE_MSG_HF_CONTENT_TYPE, 4);
  uint32_t len = uint32_t(text.size());
  KerMessAddIe(&m, &len, SIP_IE_MSG_HF_CONTENT_LENGTH, 4);
  KerMessAddIe(&m, text.data(), SIP_IE_MSG_BODY, len);
  SipPsConnSend(c, m);
  c->MsgStep = SIP_PS_MSG_STEP_RESPONSE;
}

void OnSessionConf(SipPsConn* c, KerMess* m) {
  auto* id = static_cast<const SIP_STACK_S_SESSION_ID*>(
      PsMsgIe(m, IE_SIP_STACK_SESSION_ID, sizeof(SIP_STACK_S_SESSION_ID)));
  auto* status = static_cast<const int32_t*>(PsMsgIe(m, SIP_IE_MSG_STATUS, 4));
  auto* counter = static_cast<const int32_t*>(PsMsgIe(m, IE_SIP_STACK_SESSION_CREATE_ID, 4));
  const bool current =
      c->MsgStep == SIP_PS_MSG_STEP_SESSION && !c->HasSession && counter && *counter == c->CreateCounter;
  if (!current) {
    // Nobody takes this session: its dialog must not stay.
    if (id && !status) {
      KerMess* d = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, 64);
      KerMessAddIe(&d, &c->Ps.Port->VirtAddr, IE_PS_VIRT_ADDR, 4);
      KerMessAddIe(&d, id, IE_SIP_STACK_SESSION_ID, sizeof *id);
      KerMessSend(d, m->SrcHandle);
    }
    return;
  }
  // No contact to send to, no link: the station may be there later.
  if (status || !id) return Finish(c, MS_E_RESULT_TRY_AGAIN_LATER);
  c->SessionId = *id;
  c->HasSession = 1;
  c->SessionHandle = m->SrcHandle;
  SendMessage(c);
}

void OnResponse(SipPsConn* c, KerMess* m) {
  if (c->MsgStep != SIP_PS_MSG_STEP_RESPONSE || m->SrcHandle != c->SessionHandle) return;
  const int32_t status = SipPsResponseStatus(m);
  if (SipPsStatusProvisional(status)) return;
  Finish(c, SipPsMsgOutResultOfStatus(status));
}

}  // namespace

int32_t SipPsMsgOutResultOfStatus(int32_t status) {
  const int32_t code = status >= 0 ? SipStatusCodeValue(status) : -1;
  return code >= 200 && code < 300 ? MS_E_RESULT_SENDED : MS_E_RESULT_TRY_AGAIN_LATER;
}

void SipPsMsgOutSetupReq(SipPsStack* t, KerMess* m) {
  auto* cr = static_cast<const CP_CR*>(PsMsgIe(m, CP_IE_CR, sizeof(CP_CR)));
  if (!cr || *cr == -1) return;  // nothing to answer by
  PsPort* port = PsStackFindPortByMsg(&t->Ps, m, nullptr);
  if (!port || port->StackState != SIP_STACK_PS_E_PORT_STACK_STATE_READY ||
      !SipPsPortFind(t, port->VirtAddr)->NetItf)
    return SendMsConf(m->SrcHandle, *cr, MS_E_RESULT_TRY_AGAIN_LATER);
  // A reference some connection holds is not taken over.
  if (PsStackFindConnByCr(&t->Ps, cr)) return SendMsConf(m->SrcHandle, *cr, MS_E_RESULT_DISABLED);
  std::string text;
  const char* called = AddressText(m, PS_CP_IE_CALLED_ADDRESS);
  // Nothing a repeat would mend: no text (or one a station could not show), no one to send it to.
  if (!RequestText(m, &text) || !SipPsMsgTextIsUtf8(text.data(), text.size()) || !called || !*called)
    return SendMsConf(m->SrcHandle, *cr, MS_E_RESULT_DISABLED);
  SipPsConn* c = SipPsConnCreate(SipPsPortFind(t, port->VirtAddr), *cr, *cr, APIPSCOMMON_E_CON_TYPE_MSG);
  ++port->MsgConnCount;
  KerMessAddRef(m);
  c->MsgReq = m;
  c->MsgOwner = m->SrcHandle;
  c->Ps.MsgState = APIPSCOMMON_E_CON_MSG_STATE_SEND_REQ;
  PsConnStackTimerStart(&c->Ps, kMsgSlot, KER_MESS_ENUM_SIP_STACK_PS_MSG_TIMER, SIP_PS_MSG_OUT_GUARD_MS);
  AskUser(c);
}

void SipPsMsgOutOnSip(SipPsConn* c, KerMess* m) {
  switch (m->Id) {
    case KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_CONF:
      return OnUser(c, m);
    case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF:
      return OnSessionConf(c, m);
    case KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE:
      return OnResponse(c, m);
    case KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND:
      if (m->SrcHandle != c->SessionHandle) return;
      c->HasSession = 0;
      c->SessionHandle = 0;
      return Finish(c, MS_E_RESULT_TRY_AGAIN_LATER);
    case KER_MESS_ENUM_SIP_STACK_PS_MSG_TIMER:
      return Finish(c, MS_E_RESULT_TRY_AGAIN_LATER);
    default:
      return;  // a request inside a MESSAGE session is nobody's
  }
}
