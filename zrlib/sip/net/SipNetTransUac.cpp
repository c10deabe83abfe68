// Requests of client transactions, built as message fields.
#include "zrlib/sip/net/SipNetTransUac.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "zrlib/sip/net/SipNetTrans.h"
#include "zrlib/sip/net/SipNetTransUas.h"

namespace {

// Message and container go in by address because the message can move when it grows; after each
// call the caller must go on with the updated pointers.
void AddUri(KerMess** slot, void** container, const NET_S_TCPUDP_ADDR& host, const std::string& user) {
  SIP_S_MSG_URI_BASE base{};
  base.Scheme = SIP_E_MSG_URI_SCHEME_SIP;
  base.HostAddr = host;
  base.Transport = -1;
  base.Ttl = -1;
  void* inner = KerMessAddChildIe(slot, container, nullptr, SIP_IE_MSG_URI, 0);
  void* b = KerMessAddGrandchildIe(slot, container, &inner, SIP_IE_MSG_URI_BASE, sizeof base);
  memcpy(b, &base, sizeof base);
  if (!user.empty())
    KerMessAddGrandchildStrSlice(slot, container, &inner, SIP_IE_MSG_USER_INFO,
                                 KerStrSliceOfStr(user.c_str()));
  char text[NET_ADDR_TEXT_SIZE];
  // The host name is the numeric address without the port, which stays in HostAddr of the base
  // record.
  NetAddrToText(&host.Ip, text, sizeof text);
  KerMessAddGrandchildStrSlice(slot, container, &inner, SIP_IE_MSG_HOST_NAME, KerStrSliceOfStr(text));
}

}  // namespace

// The caller owns the returned message and has to release it.
KerMess* SipNetTransBuildRequest(const SipNetRequestSpec* spec, const SipNetPortCaps* caps) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 1024);
  void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
  // Version 2.0 with the method filled in and the status left at -1; SipNetTransBuildResponse does
  // the reverse.
  SIP_S_MSG_HEAD_BASE base{2, 0, spec->Method, -1, -1};
  KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  AddUri(&m, &head, spec->Peer, spec->User);
  void* via = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HF_VIA, 0);
  SIP_S_MSG_VIA_BASE vb{};
  vb.HostAddr = spec->Local;
  vb.Transport = spec->Transport;
  vb.Ttl = -1;
  // With rport the server sends its response to the port the request came from, which matters
  // behind a NAT.
  vb.Rport = true;
  KerMessAddChildIe(&m, &via, &vb, SIP_IE_MSG_VIA_BASE, sizeof vb);
  std::string branch = std::string(SIP_BRANCH_COOKIE) + spec->BranchKey;
  // The record is the fixed part before Id, then cookie and key, then a zero from the zeroed
  // buffer. Key "0000abcd" gives "z9hG4bK0000abcd", 15 characters and the terminator.
  std::vector<uint8_t> rec(offsetof(SIP_S_MSG_BRANCH, Id) + branch.size() + 1, 0);
  uint32_t unique = 1;
  memcpy(rec.data(), &unique, 4);
  memcpy(rec.data() + offsetof(SIP_S_MSG_BRANCH, Id), branch.data(), branch.size());
  KerMessAddChildIe(&m, &via, rec.data(), SIP_IE_MSG_BRANCH, uint32_t(rec.size()));
  void* from = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HF_FROM, 0);
  AddUri(&m, &from, spec->Local, "qov");
  KerMessAddChildStr(&m, &from, SIP_IE_MSG_TAG, spec->FromTag.c_str());
  void* to = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HF_TO, 0);
  AddUri(&m, &to, spec->Peer, spec->User);
  // A request outside a dialog must go without a To tag, as the peer assigns it; a server without
  // the dialog would answer a tagged one with 481.
  if (!spec->ToTag.empty()) KerMessAddChildStr(&m, &to, SIP_IE_MSG_TAG, spec->ToTag.c_str());
  KerMessAddStr(&m, SIP_IE_MSG_HF_CALL_ID, spec->CallId.c_str());
  // The CSeq repeats the request's method, because the receiving side refuses a mismatch when it
  // builds the transaction key.
  SIP_S_MSG_CSEQ cseq{spec->CSeq, spec->Method};
  KerMessAddIe(&m, &cseq, SIP_IE_MSG_HF_CSEQ, sizeof cseq);
  SipNetPortCommonHeaders(caps, &m);
  return m;
}
