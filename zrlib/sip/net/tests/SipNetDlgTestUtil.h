// Fixture verbs of the dialog tests: a dialog whose Io records what it sends, session requests of
// an owner, owner requests, and peer messages parsed from text.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "zrlib/core/textcodec/TextCodec.h"
#include "zrlib/sip/net/SipNetDlgFlow.h"
#include "zrlib/sip/net/SipNetDlgOut.h"
#include "zrlib/sip/net/SipNetMessBuild.h"
#include "zrlib/sip/net/SipNetTransUas.h"
#include "zrlib/sip/syntax/SipVocabulary.h"
#include "zrlib/sip/syntax/tests/SipTestUtil.h"

// Drives a SipNetDlg in memory, with no socket and no real transaction. DlgFixture plugs a
// RecordingIo into the dialog, so whatever the dialog sends or asks for ends up in a vector or a
// counter that a test reads back. The usual path is Create, Attach, an owner request, then
// Respond, which builds the answer out of the recorded wire request so that its Via, tags and CSeq
// fit. PeerRequest plays the other direction, using the tag and Call-ID the dialog holds. The free
// functions build requests and pick single headers out of message text.
struct Sent {
  uint32_t Trans;
  MessPtr Mess;
};

// Messages passed in as raw pointers become this object's own: each goes into a MessPtr and lives
// as long as the record, so tests may look at it at any later point.
struct RecordingIo : SipNetDlgIo {
  std::vector<MessPtr> Owner, Link;
  std::vector<Sent> Uac, Trans;  // wire requests of new client transactions; messages to transactions
  std::vector<std::string> Resolves;
  int LinkRequests = 0, CredsRequests = 0, Terminations = 0;
  std::vector<uint32_t> Attached, Broken;
  // Client transactions get 100, 101 and so on, which keeps them apart from server transaction
  // numbers below 100 that a test picks itself.
  uint32_t NextTrans = 100;
  // A confirmed dialog of the port for REFER with Replaces.
  SipNetDlgId ConfirmedDlg;
  SIP_STACK_S_USER_ID ConfirmedUser{-1, 0};

  void ToOwner(SipNetDlg*, KerMess* m) override { Owner.emplace_back(m); }
  uint32_t NewTrans(SipNetDlg*) override { return NextTrans++; }
  void StartUac(SipNetDlg*, const SipNetDlgUac& u, KerMess* wire) override {
    Uac.push_back({u.Trans, MessPtr(wire)});
  }
  void ToTrans(SipNetDlg*, uint32_t t, KerMess* m) override { Trans.push_back({t, MessPtr(m)}); }
  void RequestLink(SipNetDlg*) override { ++LinkRequests; }
  void Resolve(SipNetDlg*, const std::string& host) override { Resolves.push_back(host); }
  void RequestOutCreds(SipNetDlg*) override { ++CredsRequests; }
  int FindConfirmed(SipNetDlg*, const SipNetDlgId& id, SIP_STACK_S_USER_ID* user,
                    SipNetIeCopy* ref) override {
    // Call-ID and both tags must match. On any difference the result is 0, and neither user nor
    // ref is written.
    if (id.CallId != ConfirmedDlg.CallId || id.LocalTag != ConfirmedDlg.LocalTag ||
        id.RemoteTag != ConfirmedDlg.RemoteTag)
      return 0;
    *user = ConfirmedUser;
    // The session ref needs a message to be built in. Its pointer r leads into m, so ref->Set must
    // come before the release. The 4242 is a mark by which a test can recognise this ref.
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, 0, 64);
    void* r = KerMessAddIe(&m, nullptr, IE_SIP_STACK_SESSION_REF, 0);
    int32_t v = 4242;
    KerMessAddChildIe(&m, &r, &v, IE_SIP_STACK_MODULE_TYPE, 4);
    ref->Set(r);
    KerMessRelease(m);
    return 1;
  }
  void ToLink(SipNetDlg*, KerMess* m) override { Link.emplace_back(m); }
  void AttachTrans(SipNetDlg*, uint32_t t) override { Attached.push_back(t); }
  void BreakLink(SipNetDlg*, uint32_t l) override { Broken.push_back(l); }
  void Terminated(SipNetDlg*) override { ++Terminations; }
  void Confirmed(SipNetDlg*) override { ++Confirmations; }
  int Confirmations = 0;
  // What the port knows of users: accounts by id and name, registered users by name.
  std::map<int32_t, int32_t> AccountModes;                          // id → secure mode
  std::map<std::string, SIP_STACK_S_USER_ID> Accounts, Registered;  // name → user
  bool HasDb = false;  // without, ToDb refuses as a port without DB service does
  std::vector<MessPtr> Db;
  // This is the only lookup that reads AccountModes. The two lookups by name report secure mode
  // NONE, whatever mode that map holds for the same user's id. When nothing is found, the output
  // parameters keep their old values.
  bool AccountById(SipNetDlg*, int32_t id, int32_t* mode) override {
    auto it = AccountModes.find(id);
    if (it == AccountModes.end()) return false;
    *mode = it->second;
    return true;
  }
  bool RegisteredUser(SipNetDlg*, const std::string& name, SIP_STACK_S_USER_ID* u, int32_t* mode) override {
    auto it = Registered.find(name);
    if (it == Registered.end()) return false;
    *u = it->second;
    *mode = SIP_STACK_E_SECURE_MODE_NONE;
    return true;
  }
  bool AccountByName(SipNetDlg*, const std::string& name, SIP_STACK_S_USER_ID* u, int32_t* mode) override {
    auto it = Accounts.find(name);
    if (it == Accounts.end()) return false;
    *u = it->second;
    *mode = SIP_STACK_E_SECURE_MODE_NONE;
    return true;
  }
  // The message is taken over in both cases: kept in Db, or released here on refusal. A caller
  // that gets false must not release it again.
  bool ToDb(SipNetDlg*, KerMess* m) override {
    if (!HasDb) {
      KerMessRelease(m);
      return false;
    }
    Db.emplace_back(m);
    return true;
  }
};

// A status element at the top level wins over the one in the message head. With neither the result
// is -1, which is also what a request from OwnerRequest gives, as its head carries Status -1.
inline int32_t StatusOf(KerMess* m) {
  if (auto* s = static_cast<int32_t*>(KerMessFindIe(m, SIP_IE_MSG_STATUS))) return *s;
  void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
  auto* b = head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
  return b ? b->Status : -1;
}

// Empty Host, User and ProxyHost leave their elements out of the message. LocalUser differs: only
// nullptr leaves it out, while "" still adds an element with an empty name.
struct SessionReq {
  int32_t Method = SIP_E_MSG_METHOD_INVITE;
  std::string Host = "127.0.0.1", User = "uas";
  int32_t Scheme = -1, Transport = -1;
  uint32_t Port = 0;
  const char* LocalUser = "qov";
  int32_t SecureMode = SIP_STACK_E_SECURE_MODE_NONE;
  SIP_STACK_S_USER_ID UserId{7, SIP_STACK_E_USER_TYPE_AOR};
  std::string ProxyHost;

  KerMess* Build() const {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ, 512);
    KerMessAddIe(&m, &Method, IE_SIP_STACK_SESSION_METHOD, 4);
    void* r = KerMessAddIe(&m, nullptr, IE_SIP_STACK_REQUEST_URI, 0);
    SIP_S_MSG_URI_BASE b;
    // b starts uninitialised, so the init has to come first; the transport and port set after it
    // replace what it put there.
    SipUriBaseInit(&b, Scheme);
    b.Transport = Transport;
    b.HostAddr.Port = Port;
    KerMessAddChildIe(&m, &r, &b, SIP_IE_MSG_URI_BASE, sizeof b);
    if (!Host.empty()) KerMessAddChildStr(&m, &r, SIP_IE_MSG_HOST_NAME, Host.c_str());
    if (!User.empty()) KerMessAddChildStr(&m, &r, SIP_IE_MSG_USER_INFO, User.c_str());
    KerMessAddIe(&m, &SecureMode, IE_SIP_STACK_USER_SECURE_MODE, 4);
    KerMessAddIe(&m, &UserId, IE_SIP_STACK_USER_ID, sizeof UserId);
    if (LocalUser) KerMessAddStr(&m, IE_SIP_STACK_LOCAL_USER_NAME, LocalUser);
    if (!ProxyHost.empty()) KerMessAddStr(&m, IE_SIP_STACK_PROXY_SRV_HOST_NAME, ProxyHost.c_str());
    void* ref = KerMessAddIe(&m, nullptr, IE_SIP_STACK_SESSION_REF, 0);
    // Differs from the 4242 of FindConfirmed, so the owner's own ref and the ref of a found dialog
    // can be told apart.
    int32_t mine = 55;
    KerMessAddChildIe(&m, &ref, &mine, IE_SIP_STACK_MODULE_TYPE, 4);
    return m;
  }
};

// An owner's SEND_REQUEST: the head with the method, and extra fields.
inline KerMess* OwnerRequest(int32_t method) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 256);
  void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
  // The third value is the method and the fourth the status, -1 because this is a request.
  SIP_S_MSG_HEAD_BASE base{2, 0, method, -1, -1};
  KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  return m;
}

// A wrong message count fails the test but does not stop it: with none the caller gets an empty
// MessPtr, with several the first.
inline MessPtr ParseOne(const std::string& text) {
  Parsed p = ParseDatagram(text);
  EXPECT_EQ(1u, p.size()) << text;
  return p.size() ? std::move(p.Messages[0]) : MessPtr();
}

// Gives the first header line of that name, name included and CRLF left off. Searching for the
// CRLF before the name keeps "To" from matching inside another line, and also means the start line
// is never found. The match is case-sensitive.
inline std::string Line(const std::string& text, const std::string& name) {
  size_t at = text.find("\r\n" + name + ":");
  if (at == std::string::npos) return "(none)";
  size_t end = text.find("\r\n", at + 2);
  return text.substr(at + 2, end - at - 2);
}

inline int CountLines(const std::string& text, const std::string& name) {
  int n = 0;
  // The search goes on just behind the CRLF it found, so the CRLF that ends this line can begin
  // the next match: two Via lines in a row count as 2.
  for (size_t at = text.find("\r\n" + name + ":"); at != std::string::npos;
       at = text.find("\r\n" + name + ":", at + 2))
    ++n;
  return n;
}

// A dialog with its own recording Io, set up by a session request and attached to link 9.
struct DlgFixture {
  // Declared before D and so destroyed after it: the dialog's pointer to Io stays valid for as
  // long as D exists. A copied fixture would still record into the original's Io.
  RecordingIo Io;
  SipNetDlg D;
  DlgFixture() {
    D.Io = &Io;
    D.Handle = 31;
    D.VirtAddr = 1;
    SipNetPortCapsInit(&D.Caps, false);
  }
  void Create(const SessionReq& r = SessionReq{}) {
    KerMess* m = r.Build();
    SipNetDlgSessionCreateReq(&D, m, 77);
    // The request is still ours after the call and is released here, unlike an OwnerRequest, which
    // Establish hands over without keeping a pointer.
    KerMessRelease(m);
  }
  void Attach(uint32_t link = 9, int32_t transport = SIP_E_MSG_TRANSPORT_UDP) {
    NET_S_TCPUDP_ADDR local{}, peer{};
    NetAddrSetV4(&local.Ip, 0x7f000001);
    local.Port = 5070;
    peer = D.PeerAddr;
    SipNetDlgLinkAttached(&D, link, &local, &peer, transport);
  }
  // The text of the n-th wire request.
  std::string Wire(size_t n) { return n < Io.Uac.size() ? SipNetWriteText(Io.Uac[n].Mess.get()) : "(none)"; }
  // A response to the n-th wire request: its Via, From, To (tag), Call-ID and CSeq, with extra lines.
  MessPtr Answer(size_t n, const std::string& statusLine, const std::string& extra = "",
                 const std::string& toTag = "tt1") {
    std::string w = Wire(n);
    // extra goes in directly before Content-Length, so each of its lines must end with CRLF. Pass
    // an empty toTag when the request's To already has a tag, as inside a dialog; otherwise the
    // answer would carry two.
    std::string text = "SIP/2.0 " + statusLine + "\r\n" + Line(w, "Via") + "\r\n" + Line(w, "From") + "\r\n" +
                       Line(w, "To") + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n" + Line(w, "Call-ID") +
                       "\r\n" + Line(w, "CSeq") + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
    return ParseOne(text);
  }
  void Respond(size_t n, const std::string& statusLine, const std::string& extra = "",
               const std::string& toTag = "tt1") {
    MessPtr r = Answer(n, statusLine, extra, toTag);
    // The response goes to the transaction number recorded with the n-th request and stays owned
    // by r. An n out of range throws here, whereas Wire only returns "(none)".
    SipNetDlgRecvResponse(&D, Io.Uac.at(n).Trans, r.get());
  }
  // INVITE, 200 with the Record-Routes and Contact given: an established dialog.
  void Establish(const std::string& extra = "Contact: <sip:uas@127.0.0.1:5062>\r\n") {
    Create();
    Attach();
    SipNetDlgSendRequest(&D, OwnerRequest(SIP_E_MSG_METHOD_INVITE));
    // Answers the request sent last, with the default To tag tt1. PeerRequest writes the same tag
    // in its From, so the two must change together.
    Respond(Io.Uac.size() - 1, "200 OK", extra);
  }
  // A peer request of the dialog with the CSeq number, as its server transaction trans passes it.
  void PeerRequest(uint32_t trans, const std::string& method, uint32_t cseq, const std::string& extra = "",
                   const std::string& branch = "") {
    // CSeq and method make the default branch, e.g. z9hG4bKpeer2INFO for INFO with number 2. A
    // CANCEL has to be given the branch of its INVITE, since the default would differ.
    std::string b = branch.empty() ? "z9hG4bKpeer" + std::to_string(cseq) + method : branch;
    std::string text =
        method + " sip:qov@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=" + b +
        "\r\nFrom: <sip:uas@127.0.0.1>;tag=tt1\r\nTo: <sip:qov@127.0.0.1>;tag=" + D.Id.LocalTag +
        "\r\nCall-ID: " + D.Id.CallId + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n" + extra +
        "Content-Length: 0\r\n\r\n";
    MessPtr m = ParseOne(text);
    // Ownership passes to the dialog with release(), so m no longer frees the message.
    SipNetDlgRecvRequest(&D, trans, m.release());
  }
  // Statuses come in the order they were sent, so a 180 followed by a 200 on one transaction reads
  // {180, 200}.
  std::vector<int32_t> TransStatuses(uint32_t trans) {
    std::vector<int32_t> out;
    for (auto& s : Io.Trans)
      if (s.Trans == trans) out.push_back(StatusOf(s.Mess.get()));
    return out;
  }
  size_t OwnerCount(uint16_t id) {
    size_t n = 0;
    for (auto& m : Io.Owner) n += m->Id == id;
    return n;
  }
};
