// The login of message-bus channels (see SecMsgbAuth.h).
#include "zrlib/sec/secitf/SecMsgbAuth.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/sec/secitf/SecAuthBackoff.h"
#include "zrlib/sec/secitf/SecCreds.h"
#include "zrlib/sec/secitf/SecSecret.h"

namespace {

// Read from the monotonic clock, so a change of the system time neither shortens nor lengthens a
// back-off. The values only mean something relative to each other within this process.
uint64_t NowMs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// An identity field with an id but no contents (length 0, null pointer). The credentials object,
// the challenge, the session and the verify request all take it from here, which keeps the four in
// agreement.
KerStoredIe ServerIdentity() { return KerStoredIe{uint32_t(KER_MSGB_IE_SECITF_SERVER), 0, nullptr}; }

// ---- server ----

struct Srv {
  // Server login state of one channel, created on the first challenge request and held in
  // AuthServerCtx. The handlers test State before they act, so a message that arrives in another
  // state is refused with 0.
  int32_t State = MSGB_AUTH_SRV_IDLE;
  KER_T_HANDLE Db = 0, InCreds = 0, Sess = 0;
  int32_t Failures = 0;
  int ChallengeWanted = 0;  // a CC arrived before the credentials object was ready
  // -1 until a response has been verified; SrvFail puts it back to -1, so a rejected login leaves
  // no user id behind.
  int32_t UserId = -1;
  // Kept across the asynchronous steps, so that a rejection arriving later can still be booked
  // under the right login.
  std::string Login;
};

// Traces the change before storing it, because the trace needs the old state as well as the new
// one. All state changes go through here; the overload for Cln does the same under the client
// trace type.
void Set(MsgbCoreChan* c, Srv* s, int32_t next) {
  MsgbChanTraceState(c->ChanThread, KER_MSGB_CORE_E_TRACE_TYPE_AUT_SRV, s->State, next);
  s->State = next;
}

Srv* SrvOf(MsgbCoreChan* c) { return static_cast<Srv*>(c->AuthServerCtx); }

// Only starts the work: the object can be used once SECITF_MESS_INBOUND_CREDS_READY arrives, and
// until then the state is CREATE_CREDS. On failure the state falls back to IDLE, which the callers
// detect by the state or by InCreds being 0.
void SrvCreateCreds(MsgbCoreChan* c, Srv* s) {
  SecInCredsDesc d;
  SecInCredsDescInit(&d);
  d.SecItfDb = s->Db;
  const SEC_S_USER_OWNER& configured = c->Init.Config.SecSrvUserOwner;
  // Type 0 means no owner was configured, and then all users of the channel type may log in: {0,
  // 0} becomes {0x100000, -1}, while {0x100000, 7} is passed on as it is.
  d.UserOwner = configured.Type ? configured : SEC_S_USER_OWNER{kMsgbAuthUserOwnerType, -1};
  d.Identity = ServerIdentity();
  s->InCreds = SecInCredsCreate(&d);
  Set(c, s, s->InCreds ? MSGB_AUTH_SRV_CREATE_CREDS : MSGB_AUTH_SRV_IDLE);
  if (!s->InCreds) KerLogText(1, "Channel login: no credentials object for the channel to %s\n", c->PeerAddress.c_str());
}

Srv* SrvFirstUse(MsgbCoreChan* c) {
  if (Srv* s = SrvOf(c)) return s;
  auto* s = new Srv();
  c->AuthServerCtx = s;
  // The search has three outcomes. 0 means the database is not there yet, and SrvOnDbReady
  // continues later; an invalid handle leaves the state IDLE, so this and later challenge requests
  // are answered with 0; any other handle is used at once.
  KER_T_HANDLE db = KerTypeSearchFindDb(KerNotifyId{KER_MESS_GROUP_MSGB_MNG, KER_MESS_ENUM_MSGB_MNG_AUTH_DB_SRV_READY});
  if (db == 0) {
    Set(c, s, MSGB_AUTH_SRV_WAIT_DB);
  } else if (db != KER_HANDLE_TYPE_INVALID) {
    s->Db = db;
    SrvCreateCreds(c, s);
  }
  return s;
}

// The state changes before the challenge goes out, since SrvOnResponse accepts a response in
// WAIT_RESP only.
void SrvSendChallenge(MsgbCoreChan* c, Srv* s, const std::string& value) {
  Set(c, s, MSGB_AUTH_SRV_WAIT_RESP);
  MsgbAuthServerChallenge(c, value);
}

// 1 when the challenge went out or will; 0 when it cannot be made (the channel then ends).
int SrvChallenge(MsgbCoreChan* c, Srv* s) {
  SecChallengeReq req;
  SecChallengeReqInit(&req);
  req.InCreds = s->InCreds;
  req.RealmId = -1;
  req.NoHeader = 1;
  req.Identity = ServerIdentity();
  SipDigestHeader header;
  int32_t r = SecInCredsChallenge(&req, &header, nullptr);
  // 0 means the header is already filled in and can be sent now. 1 means the challenge is still
  // being made and comes as SECITF_MESS_INBOUND_CHALLENGE, which SrvOnSecItfMessage then sends.
  // Any other value is an error.
  if (r == 0) {
    SrvSendChallenge(c, s, SipDigestHeaderWrite(&header));
    return 1;
  }
  if (r == 1) {
    Set(c, s, MSGB_AUTH_SRV_GENERATE_CHALLENGE);
    return 1;
  }
  KerLogText(1, "Channel login: no challenge for the channel to %s (status %d)\n", c->PeerAddress.c_str(), r);
  return 0;
}

// Common end of every rejected login, whether the credentials or the permissions fell short. It
// returns to CREDENTIALS_IDLE and keeps the credentials object and session, so the peer can ask
// for a new challenge on the same channel, subject to the back-off.
void SrvFail(MsgbCoreChan* c, Srv* s, const std::string& login) {
  ++s->Failures;
  Set(c, s, MSGB_AUTH_SRV_CREDENTIALS_IDLE);
  s->UserId = -1;
  // The back-off is kept per address, so without one there is nothing to book the failure under
  // and it is only logged.
  if (!c->PeerAddress.empty())
    SecAuthBackoffFailure(c->PeerAddress.c_str(), login.c_str(), NowMs());
  else
    KerLogText(1, "Channel login rejected: login \"%s\" from an unknown address\n", login.c_str());
  MsgbAuthServerResult(c, 0, 0, {});
}

// Correct credentials alone do not complete a login. The owner is first asked for the permissions
// it requires, and SrvOnRequiredPermissionsGetResp takes up its answer.
void SrvVerified(MsgbCoreChan* c, Srv* s, int32_t userId, const std::string& login) {
  s->UserId = userId;
  s->Login = login;
  Set(c, s, MSGB_AUTH_SRV_GET_REQUIRED_PERMISSIONS);
  MsgbAuthNotifyOwner(c, MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_AUTH_REQUIRED_PERMISSIONS_GET_IND, 0));
}

// Reached only after the owner has accepted the permissions. The back-off of the address is
// cleared here and not in SrvVerified, so a correct password without sufficient permissions still
// counts as a failure.
void SrvSucceed(MsgbCoreChan* c, Srv* s, const KER_MSGB_S_CORE_ACCESS_RIGHTS& rights) {
  Set(c, s, MSGB_AUTH_SRV_READY);
  s->Failures = 0;
  if (!c->PeerAddress.empty()) SecAuthBackoffSuccess(c->PeerAddress.c_str());
  MsgbAuthServerResult(c, 1, uint32_t(s->UserId), rights);
}

// The login named in credentials, for the log ("" when they do not parse).
std::string LoginOf(const std::string& credentials) {
  SipDigestHeader h;
  if (!SipDigestCredentialsParse(&h, credentials.c_str(), int32_t(credentials.size()), 1)) return {};
  return h.Username;
}

// Releases the session before the credentials object it was created from. The state is traced
// while the struct still exists; afterwards the null context makes MsgbSecAuthServerState report
// IDLE, not DELETED.
void SrvDestroy(MsgbCoreChan* c) {
  Srv* s = SrvOf(c);
  if (!s) return;
  if (s->Sess) SecSessRelease(s->Sess);
  if (s->InCreds) SecInCredsRelease(s->InCreds);
  Set(c, s, MSGB_AUTH_SRV_DELETED);
  delete s;
  c->AuthServerCtx = nullptr;
}

int SrvOnChallengeRequest(MsgbCoreChan* c) {
  // Comes before the back-off test, so the credentials object is already being prepared while a
  // held peer waits.
  Srv* s = SrvFirstUse(c);
  if (!c->PeerAddress.empty()) {
    // A delay other than 0 hands the wait to the channel and makes no challenge now. Returning 1
    // tells the caller that the request was taken, not that a challenge was sent.
    if (uint32_t wait = SecAuthBackoffDelayMs(c->PeerAddress.c_str(), NowMs())) {
      MsgbAuthServerHold(c, wait);
      return 1;
    }
  }
  switch (s->State) {
    case MSGB_AUTH_SRV_CREDENTIALS_IDLE:
    // A peer may ask again while a response is outstanding; it then gets a fresh challenge and the
    // state stays WAIT_RESP.
    case MSGB_AUTH_SRV_WAIT_RESP:
      return SrvChallenge(c, s);
    case MSGB_AUTH_SRV_WAIT_DB:
    case MSGB_AUTH_SRV_CREATE_CREDS:
    case MSGB_AUTH_SRV_GENERATE_CHALLENGE:
      // Only a flag, so several requests during the preparation lead to one challenge, sent when
      // the credentials object reports ready.
      s->ChallengeWanted = 1;
      return 1;
    default:
      return 0;
  }
}

int SrvOnResponse(MsgbCoreChan* c, std::string_view payload) {
  Srv* s = SrvOf(c);
  if (!s || s->State != MSGB_AUTH_SRV_WAIT_RESP) return 0;
  // Splits at the first two commas only, because the credentials contain commas themselves. In
  // "Auth,/,<credentials>" they are at 4 and 6: the method is "Auth", the part between them is
  // skipped, and the credentials start at 7. With fewer than two commas the login fails under an
  // empty name.
  size_t first = payload.find(',');
  size_t second = first == std::string_view::npos ? first : payload.find(',', first + 1);
  if (second == std::string_view::npos) {
    SrvFail(c, s, {});
    return 1;
  }
  std::string method(payload.substr(0, first));
  std::string credentials(payload.substr(second + 1));
  std::string login = LoginOf(credentials);
  // The session is created with the first response and reused for later attempts on this channel.
  // If it cannot be created, the response is treated as invalid credentials.
  if (!s->Sess) {
    SecSessDesc d;
    SecSessDescInit(&d);
    d.InCreds = s->InCreds;
    d.Identity = ServerIdentity();
    s->Sess = SecSessCreate(&d);
  }
  SecSessVerifyReq req;
  SecSessVerifyReqInit(&req);
  req.Credentials = credentials.c_str();
  req.Length = -1;
  req.Mode = 1;
  req.Method = method.c_str();
  req.Identity = ServerIdentity();
  int32_t status = s->Sess ? SecSessVerify(s->Sess, &req) : SECITF_E_STATUS_INVALID_CREDS;
  if (status == SECITF_E_STATUS_OK) {
    SrvVerified(c, s, req.UserId, req.Login);
  } else if (status == SECITF_E_STATUS_PENDING) {
    s->Login = login;
    Set(c, s, MSGB_AUTH_SRV_CHECK_RESP);
  } else {
    SrvFail(c, s, login);
  }
  return 1;
}

int SrvOnPasswordResp(MsgbCoreChan*, KerMess*) { return 0; }

int SrvOnInvalidAuthTimeout(MsgbCoreChan*) { return 1; }

// Second permission step: forwards the owner's required permissions together with the user id to
// the database, which is to answer with those the user has.
int SrvOnRequiredPermissionsGetResp(MsgbCoreChan* c, KerMess* m) {
  Srv* s = SrvOf(c);
  if (!s || s->State != MSGB_AUTH_SRV_GET_REQUIRED_PERMISSIONS) return 0;
  KerMess* out = SecItfMessAlloc(SECITF_MESS_DB_GET_PERMISSIONS_REQ, 256);
  const uint32_t reference[2] = {1, 0};
  KerMessAddIe(&out, reference, IE_REFERENCE, sizeof reference);
  KerMessAddIe(&out, &s->UserId, SECITF_IE_USER_ID, 4);
  for (void* ie = KerMessFindIe(m, SECITF_IE_PERMISSION); ie; ie = KerMessFindNextIe(m, ie, SECITF_IE_PERMISSION))
    KerMessAddIeCopy(&out, ie);
  Set(c, s, MSGB_AUTH_SRV_GET_AVAILABLE_PERMISSIONS);
  // Sent in the name of the channel thread, so that the confirmation comes back to this state
  // machine.
  KerMessSendFrom(out, s->Db, c->ChanThread);
  return 1;
}

int SrvOnRequiredPermissionsCheckResp(MsgbCoreChan* c, KerMess* m) {
  Srv* s = SrvOf(c);
  if (!s || s->State != MSGB_AUTH_SRV_CHECK_REQUIRED_PERMISSIONS) return 0;
  int32_t status = 0;
  if (void* ie = KerMessFindIe(m, SECITF_IE_STATUS)) memcpy(&status, ie, 4);
  if (status != 0) {
    SrvFail(c, s, s->Login);
    return 1;
  }
  KER_MSGB_S_CORE_ACCESS_RIGHTS rights{};
  // The length is checked before copying, so a field that is too short is not read past its end;
  // the rights then stay all zero.
  if (void* ie = KerMessFindIe(m, KER_MSGB_IE_CORE_ACCESS_RIGHTS); ie && KerIeHeader(ie)->Len >= int32_t(sizeof rights))
    memcpy(&rights, ie, sizeof rights);
  SrvSucceed(c, s, rights);
  return 1;
}

int SrvOnDbReady(MsgbCoreChan* c, KerMess* m) {
  Srv* s = SrvOf(c);
  if (!s || m->Id != KER_MESS_ENUM_MSGB_MNG_AUTH_DB_SRV_READY || s->State != MSGB_AUTH_SRV_WAIT_DB) return 0;
  KER_T_HANDLE db = KerTypeSearchFindDb(KerNotifyId{KER_MESS_GROUP_MSGB_MNG, KER_MESS_ENUM_MSGB_MNG_AUTH_DB_SRV_READY});
  // Searches again for the service and falls back to the sender of the notification when the
  // search yields no usable handle.
  s->Db = db && db != KER_HANDLE_TYPE_INVALID ? db : m->SrcHandle;
  SrvCreateCreds(c, s);
  // A challenge request may already be waiting for this object. Without it no answer could follow,
  // so the channel is closed.
  if (!s->InCreds) MsgbCoreChanClose(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
  return 1;
}

int32_t StatusOf(KerMess* m) {
  // Starts at -1, so a message without a status field counts as failed for the callers, which test
  // for 0.
  int32_t status = -1;
  if (void* ie = KerMessFindIe(m, SECITF_IE_STATUS)) memcpy(&status, ie, 4);
  return status;
}

std::string StrOf(KerMess* m, int32_t id) {
  KerStrSlice text{};
  return KerMessFindStr(m, id, &text) ? std::string(text.ptr, text.len) : std::string();
}

int SrvOnSecItfMessage(MsgbCoreChan* c, KerMess* m) {
  Srv* s = SrvOf(c);
  if (!s) return 0;
  // Source handle and state must both match, so a late message from another object or an earlier
  // step does not move the machine.
  if (m->Id == SECITF_MESS_INBOUND_CREDS_READY && m->SrcHandle == s->InCreds &&
      s->State == MSGB_AUTH_SRV_CREATE_CREDS) {
    Set(c, s, MSGB_AUTH_SRV_CREDENTIALS_IDLE);
    if (s->ChallengeWanted) {
      s->ChallengeWanted = 0;
      if (!SrvChallenge(c, s)) MsgbCoreChanClose(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
    }
    return 1;
  }
  if (m->Id == SECITF_MESS_INBOUND_CHALLENGE && m->SrcHandle == s->InCreds &&
      s->State == MSGB_AUTH_SRV_GENERATE_CHALLENGE) {
    std::string challenge = StrOf(m, SECITF_IE_CHALLENGE);
    if (StatusOf(m) != 0 || challenge.empty())
      MsgbCoreChanClose(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
    else
      SrvSendChallenge(c, s, challenge);
    return 1;
  }
  if (m->Id == SECITF_MESS_INBOUND_VERIFIED && m->SrcHandle == s->Sess && s->State == MSGB_AUTH_SRV_CHECK_RESP) {
    int32_t userId = -1;
    void* user = KerMessFindIe(m, SECITF_IE_USER_ID);
    if (user) memcpy(&userId, user, 4);
    // Success needs both status 0 and a user id. Without the id there would be no user whose
    // permissions could be looked up.
    if (StatusOf(m) == 0 && user)
      SrvVerified(c, s, userId, StrOf(m, DIGEST_AUTH_IE_ATTR_USERNAME));
    else
      SrvFail(c, s, s->Login);
    return 1;
  }
  // The answer comes from the database thread that ran the request, which need not be the handle the
  // service search gave; it carries the reference of the request.
  if (m->Id == SECITF_MESS_DB_GET_PERMISSIONS_CONF && s->State == MSGB_AUTH_SRV_GET_AVAILABLE_PERMISSIONS &&
      KerMessFindIe(m, IE_REFERENCE)) {
    // Third permission step: the owner receives the permissions found and decides.
    // SrvOnRequiredPermissionsCheckResp turns its answer into success or failure.
    KerMess* out = MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_AUTH_REQUIRED_PERMISSIONS_CHECK_IND, 256);
    for (void* ie = KerMessFindIe(m, SECITF_IE_PERMISSION); ie; ie = KerMessFindNextIe(m, ie, SECITF_IE_PERMISSION))
      KerMessAddIeCopy(&out, ie);
    Set(c, s, MSGB_AUTH_SRV_CHECK_REQUIRED_PERMISSIONS);
    MsgbAuthNotifyOwner(c, out);
    return 1;
  }
  return 0;
}

// ---- client ----

struct Cln {
  // Client login state of one channel, created by the first challenge. Unlike the server it
  // returns to IDLE after each answer, so each new login asks the owner for the identity again.
  int32_t State = MSGB_AUTH_CLN_IDLE;
  KER_T_HANDLE Db = 0, OutCreds = 0;
  int32_t ClientId = -1;
  std::string Challenge;
};

void Set(MsgbCoreChan* c, Cln* s, int32_t next) {
  MsgbChanTraceState(c->ChanThread, KER_MSGB_CORE_E_TRACE_TYPE_AUT_CLN, s->State, next);
  s->State = next;
}

Cln* ClnOf(MsgbCoreChan* c) { return static_cast<Cln*>(c->AuthClientCtx); }

// Zeroing the handle makes a second call harmless and keeps ready messages of the released object
// from matching.
void ClnDrop(Cln* s) {
  if (s->OutCreds) SecOutCredsRelease(s->OutCreds);
  s->OutCreds = 0;
}

// No usable identity: answer "E" so the server rejects at once.
void ClnRefuse(MsgbCoreChan* c, Cln* s) {
  Set(c, s, MSGB_AUTH_CLN_IDLE);
  MsgbAuthClientResponse(c, nullptr);
}

// Login and password are null when ClientId names an account row. The answer to the challenge is
// not computed here but in ClnOnSecItfMessage, once the object reports ready.
void ClnCreateCreds(MsgbCoreChan* c, Cln* s, const char* login, const char* password) {
  SecOutCredsDesc d;
  SecOutCredsDescInit(&d);
  d.SecItfDb = s->Db;
  d.ClientId = s->ClientId;
  d.Login = login;
  d.Password = password;
  s->OutCreds = SecOutCredsCreate(&d);
  if (s->OutCreds)
    Set(c, s, MSGB_AUTH_CLN_CREATE_CREDS);
  else
    ClnRefuse(c, s);
}

void ClnDestroy(MsgbCoreChan* c) {
  Cln* s = ClnOf(c);
  if (!s) return;
  ClnDrop(s);
  Set(c, s, MSGB_AUTH_CLN_DELETED);
  delete s;
  c->AuthClientCtx = nullptr;
}

int ClnOnChallenge(MsgbCoreChan* c, std::string_view challenge) {
  Cln* s = ClnOf(c);
  if (!s) c->AuthClientCtx = s = new Cln();
  // Stored even when a login is already under way: that run then answers the newest challenge, and
  // the owner is not asked twice.
  s->Challenge.assign(challenge);
  if (s->State != MSGB_AUTH_CLN_IDLE) return 1;
  if (!c->Init.Owner) return 0;
  Set(c, s, MSGB_AUTH_CLN_WAIT_IDENTITY);
  MsgbAuthNotifyOwner(c, MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_AUTH_IDENTITY_IND, 0));
  return 1;
}

int ClnOnIdentityResp(MsgbCoreChan* c, KerMess* m) {
  Cln* s = ClnOf(c);
  if (!s || s->State != MSGB_AUTH_CLN_WAIT_IDENTITY) return 0;
  // An object from an earlier login may still be held; its handle would be lost when
  // ClnCreateCreds stores the new one.
  ClnDrop(s);
  s->ClientId = -1;
  // A user id selects an account row, which needs the database and may have to wait for it.
  // Otherwise the owner must supply a login, and that path goes on without a database search.
  if (void* id = KerMessFindIe(m, SECITF_IE_USER_ID)) {
    memcpy(&s->ClientId, id, 4);
    KER_T_HANDLE db = KerTypeSearchFindDb(KerNotifyId{KER_MESS_GROUP_MSGB_MNG, KER_MESS_ENUM_MSGB_MNG_AUTH_DB_CLN_READY});
    if (db == 0) {
      Set(c, s, MSGB_AUTH_CLN_WAIT_DB);
      return 1;
    }
    if (db == KER_HANDLE_TYPE_INVALID) {
      ClnRefuse(c, s);
      return 1;
    }
    s->Db = db;
    ClnCreateCreds(c, s, nullptr, nullptr);
    return 1;
  }
  void* identity = KerMessFindIe(m, SECITF_IE_CLIENT_IDENTITY);
  KerStrSlice login{}, stored{};
  if (!identity || !KerIeFindChildStr(identity, SECITF_IE_CLIENT_LOGIN, &login)) {
    KerLogText(1, "Channel login: no identity to log in to %s with\n", c->PeerAddress.c_str());
    ClnRefuse(c, s);
    return 1;
  }
  std::string loginText(login.ptr, login.len);
  std::vector<char> plain;
  bool hasPassword = false;
  if (KerIeFindChildStr(identity, SECITF_IE_CLIENT_PASSWORD, &stored) && stored.len > 0) {
    int32_t bound = SecSecretDecodeLen(int32_t(stored.len));
    // One byte more than the decoder's bound, all zero, so the decoded text stays terminated: a
    // bound of 24 gives 25 bytes. A bound of 0 or less still gives one byte, and n becomes -1,
    // which refuses the login.
    plain.assign(size_t(bound > 0 ? bound : 0) + 1, 0);
    int32_t n = bound > 0 ? SecSecretDecodeN(stored.ptr, int32_t(stored.len), plain.data()) : -1;
    if (n < 0) {
      OPENSSL_cleanse(plain.data(), plain.size());
      KerLogText(1, "Channel login: the stored password of login \"%s\" does not decode; no login with it\n",
                 loginText.c_str());
      ClnRefuse(c, s);
      return 1;
    }
    // A password that decodes to nothing is passed on as null, the same as when none is stored.
    hasPassword = n > 0;
  }
  ClnCreateCreds(c, s, loginText.c_str(), hasPassword ? plain.data() : nullptr);
  // Freeing the vector would leave the clear text in memory, so it is overwritten first, as on the
  // failure path above.
  if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
  return 1;
}

int ClnOnDbReady(MsgbCoreChan* c, KerMess* m) {
  Cln* s = ClnOf(c);
  if (!s || s->State != MSGB_AUTH_CLN_WAIT_DB) return 0;
  KER_T_HANDLE db = KerTypeSearchFindDb(KerNotifyId{KER_MESS_GROUP_MSGB_MNG, KER_MESS_ENUM_MSGB_MNG_AUTH_DB_CLN_READY});
  s->Db = db && db != KER_HANDLE_TYPE_INVALID ? db : m->SrcHandle;
  ClnCreateCreds(c, s, nullptr, nullptr);
  return 1;
}

int ClnOnSecItfMessage(MsgbCoreChan* c, KerMess* m) {
  Cln* s = ClnOf(c);
  if (!s || m->Id != SECITF_MESS_OUTBOUND_CREDS_READY || m->SrcHandle != s->OutCreds ||
      s->State != MSGB_AUTH_CLN_CREATE_CREDS)
    return 0;
  // Back to IDLE before answering, so that the next challenge starts a new login.
  Set(c, s, MSGB_AUTH_CLN_IDLE);
  SecCredsCtx ctx;
  SecCredsCtxInit(&ctx, s->OutCreds);
  ctx.Mode = 1;
  std::string value;
  if (SecCredsAnswerChallenge(&ctx, s->Challenge.c_str(), int32_t(s->Challenge.size()), nullptr) ==
      SECITF_E_STATUS_OK)
    value = SecCredsWrite(&ctx, "/", "Auth");
  else
    KerLogText(1, "Channel login: no answer to the challenge of %s (status %d)\n", c->PeerAddress.c_str(), ctx.Status);
  // Runs on both paths, and only after the log line has read the status. The value is a string of
  // its own and outlives the context.
  SecCredsCtxClear(&ctx);
  MsgbAuthClientResponse(c, value.empty() ? nullptr : value.c_str());
  return 1;
}

// Filled by position, so the order must follow the members of MsgbAuthServerOps.
const MsgbAuthServerOps kServerOps = {SrvDestroy,
                                      SrvOnChallengeRequest,
                                      SrvOnResponse,
                                      SrvOnPasswordResp,
                                      SrvOnInvalidAuthTimeout,
                                      SrvOnRequiredPermissionsGetResp,
                                      SrvOnRequiredPermissionsCheckResp,
                                      SrvOnDbReady,
                                      SrvOnSecItfMessage};
const MsgbAuthClientOps kClientOps = {ClnDestroy, ClnOnChallenge, ClnOnIdentityResp, ClnOnDbReady, ClnOnSecItfMessage};

}  // namespace

const MsgbAuthServerOps* MsgbSecAuthServerOps() { return &kServerOps; }
const MsgbAuthClientOps* MsgbSecAuthClientOps() { return &kClientOps; }

int32_t MsgbSecAuthServerState(const MsgbCoreChan* chan) {
  auto* s = static_cast<const Srv*>(chan->AuthServerCtx);
  return s ? s->State : MSGB_AUTH_SRV_IDLE;
}
int32_t MsgbSecAuthClientState(const MsgbCoreChan* chan) {
  auto* s = static_cast<const Cln*>(chan->AuthClientCtx);
  return s ? s->State : MSGB_AUTH_CLN_IDLE;
}
