// Short messages: a SIP MESSAGE from a station becomes a submission to the short-message thread, and
// that thread's first result answers the MESSAGE. A MESSAGE needs no call leg: it is one request and
// one answer, so it waits in a small table by reference rather than as a port-stack connection.
#include <chrono>
#include <cstring>
#include <string>
#include <unordered_map>

#include "zrlib/sip/ps/SipPs.h"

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

// The status the request gets before anything is submitted, or 0 when it may go on.
int32_t Check(KerMess* m, std::string* text) {
  void* ct = KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_TYPE);
  int32_t type = IeLen(ct) >= 4 ? *static_cast<int32_t*>(ct) : -1;
  bool hasBody = BodyText(m, text);
  if (ct && type != SIP_E_MSG_CONTENT_TYPE_TEXT_PLAIN) return SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE;
  if (!hasBody) return SIP_E_MSG_STATUS_BAD_REQUEST;
  if (!ct) return SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE;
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

}  // namespace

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
  // The final result (MS_RESULT_REQ) changes nothing on the SIP side: the first one answered.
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
