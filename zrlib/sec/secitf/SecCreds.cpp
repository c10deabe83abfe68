// Incoming and outgoing digest credentials: the InCreds, session and OutCreds objects, nonces, and the
// credentials context.
#include "zrlib/sec/secitf/SecCreds.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/db/db/DbItf.h"
#include "zrlib/sec/secitf/SecItfInternal.h"
#include "zrlib/sec/secitf/SecSecret.h"
#include "zrlib/core/textcodec/TextCodec.h"

namespace {

// Runs both ends of digest authentication on scheduled objects. On the server side an InCreds
// object makes challenges whose nonces carry their own data, and a session checks the responses:
// nonce first, then the HA1 lookup, the digest and the history of the nonce. Realms and HA1s come
// from the shared cache where it is switched on, which gives a result at once; otherwise the
// database is asked by message, the call returns PENDING and the result is posted later. On the
// client side an OutCreds object holds an account, and a credentials context uses it to answer
// challenges.
constexpr uint32_t kNonceKeyLen = 32;
constexpr size_t kMaxNonces = 3;
constexpr uint64_t kUnitsPerSecond = 10000000;

// A heap copy of a message field.
struct StoredIe {
  bool Present = false;
  uint32_t Id = 0;
  std::vector<uint8_t> Data;
  void Set(const KerStoredIe& ie) {
    Present = ie.id != 0 || ie.len != 0;
    Id = ie.id;
    Data.assign(static_cast<const uint8_t*>(ie.data), static_cast<const uint8_t*>(ie.data) + (ie.data ? ie.len : 0));
  }
  void Add(KerMess** m) const {
    if (Present) KerMessAddIe(m, Data.data(), int32_t(Id), uint32_t(Data.size()));
  }
};

// Replaces the placeholder for the current object by its real handle. This has to be done during
// the caller's own call, because a handler that runs later has another current handle.
KER_T_HANDLE Resolve(KER_T_HANDLE h) {
  return h == KER_OWNER_CURRENT ? KerGetCurrentHandle() : h;
}

std::string NameAfter(KER_T_HANDLE owner, const char* suffix) {
  char name[KER_HANDLE_NAME_MAX + 1] = "";
  if (!KerHandleGetName(owner, name) || !name[0]) snprintf(name, sizeof name, "Unknown");
  std::string full = std::string(name) + suffix;
  return full.substr(0, KER_HANDLE_NAME_MAX);
}

// Gives ctx to a scheduled object, which deletes it through Destroy at the end of its life. If
// creation fails, ctx is deleted here, so a caller that gets 0 must not touch its pointer again.
template <class T>
KER_T_HANDLE CreateObject(T* ctx, const std::string& name, int (*message)(void*, KerMess*)) {
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = name.c_str();
  d.Owner = KER_OWNER_CURRENT;
  d.Ops.Message = message;
  d.Ops.Destroy = [](void* c) { delete static_cast<T*>(c); };
  d.Context = ctx;
  KER_T_HANDLE h = KerSchedObjectCreate(&d);
  if (!h) delete ctx;
  return h;
}

// Holds a reference on a scheduled object's context while in scope.
template <class T>
struct Ref {
  KER_T_HANDLE Handle;
  T* Ctx;
  explicit Ref(KER_T_HANDLE h) : Handle(h), Ctx(h > 0 ? static_cast<T*>(KerSchedObjectGetContext(h)) : nullptr) {}
  ~Ref() {
    if (Ctx) KerSchedObjectUnref(Handle);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

// The object sends the start message to itself, so its first work runs in its own handler. The
// handlers compare the source with Id, which therefore has to be set before this call.
void SendStart(KER_T_HANDLE h) {
  KerMessSendFrom(SecItfMessAlloc(SECITF_MESS_START_OBJ, 0), h, h);
}

std::string HexRandom(uint32_t bytes) {
  std::vector<uint8_t> b(bytes);
  if (RAND_bytes(b.data(), int(bytes)) != 1) return {};
  std::string hex(2 * bytes + 1, '\0');
  hex.resize(KerHexEncode(b.data(), bytes, hex.data()));
  return hex;
}

uint64_t Now() {
  KER_T_TIME_STAMP now = 0;
  KerClockNow(&now);
  return now;
}

}  // namespace

// ---- InCreds ----
struct SecInCreds {
  KER_T_HANDLE Owner = 0, SecItfDb = 0, Id = 0;
  int32_t Qop = 1, Charset = 0;
  SEC_S_USER_OWNER UserOwner{0, -1};
  int32_t NonceLifetime = 28800;
  StoredIe Identity;
  uint8_t NonceKey[kNonceKeyLen];  // set at creation, then only read
  EVP_MAC_CTX* NonceMac = nullptr;  // HMAC-SHA256 keyed with NonceKey; copied for each use
  uint32_t NonceMask = 0;
  std::mutex Lock;  // guards LastStamp
  uint64_t LastStamp = 0;
  std::atomic<int> Ready{0};
  SECITF_S_DIGEST_CACHE_MODE CacheMode{};  // written before Ready turns 1
  ~SecInCreds() {
    EVP_MAC_CTX_free(NonceMac);
    OPENSSL_cleanse(NonceKey, sizeof NonceKey);
  }
};

namespace {

// Prepares one keyed context at creation; NonceTag copies it, which saves fetching and keying the
// MAC for each nonce. OSSL_PARAM holds only a pointer to the digest name, so that array must live
// until EVP_MAC_init returns.
bool NonceMacInit(SecInCreds* c) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  c->NonceMac = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  EVP_MAC_free(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  return c->NonceMac && EVP_MAC_init(c->NonceMac, c->NonceKey, kNonceKeyLen, params) == 1;
}

// The first 16 bytes of HMAC-SHA256(record); all zero when the MAC fails (and so matches nothing made).
void NonceTag(const SecInCreds* c, const uint8_t record[16], uint8_t tag[16]) {
  uint8_t mac[EVP_MAX_MD_SIZE] = {};
  size_t n = 0;
  // Several threads can make and check nonces at once, so the work is done on a copy and the
  // shared context stays as it was keyed.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(c->NonceMac);
  if (!ctx || EVP_MAC_update(ctx, record, 16) != 1 || EVP_MAC_final(ctx, mac, &n, sizeof mac) != 1 || n < 16) {
    RAND_bytes(mac, 16);  // a failed MAC never yields a tag anyone can predict
  }
  EVP_MAC_CTX_free(ctx);
  memcpy(tag, mac, 16);
}

// The lowest byte goes first whatever the machine's byte order: 0x11223344 is stored as 44 33 22
// 11, and GetWord reverses this.
void PutWord(uint8_t* p, uint32_t w) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(w >> (8 * i));
}
uint32_t GetWord(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Builds a nonce that can be checked without a table. Its 16-byte record holds the word w0, then
// the realm id and both halves of the stamp, each XORed with w0; a 16-byte tag follows, and the
// whole is written as 64 hex digits. The stamp is the time of expiry: with 100 ns units, a
// lifetime of 28800 s adds 288,000,000,000 to the clock.
uint64_t MakeNonce(SecInCreds* c, int32_t realmId, char out[65]) {
  uint64_t stamp = Now() + uint64_t(c->NonceLifetime) * kUnitsPerSecond;
  {
    std::lock_guard guard(c->Lock);
    // Sessions tell nonces apart by their stamps, so no two may be equal, even within one clock
    // tick or after the clock steps back: if the last stamp was 1000 and this one comes out as
    // 1000, it becomes 1001.
    if (stamp <= c->LastStamp) stamp = c->LastStamp + 1;
    c->LastStamp = stamp;
  }
  uint8_t raw[32];
  uint32_t w0 = uint32_t(stamp << 8) ^ c->NonceMask;
  PutWord(raw, w0);
  PutWord(raw + 4, uint32_t(realmId < 0 ? 0 : realmId) ^ w0);
  PutWord(raw + 8, uint32_t(stamp) ^ w0);
  PutWord(raw + 12, uint32_t(stamp >> 32) ^ w0);
  NonceTag(c, raw, raw + 16);
  out[KerHexEncode(raw, 32, out)] = 0;
  return stamp;
}

// Reverses MakeNonce. The tag is compared before a field is decoded, so a nonce from another
// InCreds object, which has another key, fails as invalid. w0 is read from the record itself, so
// the mask is not needed. For an expired nonce realmId and stamp are still filled in, because
// SecSessVerify uses the stamp to drop its history; for an invalid one they stay untouched.
int32_t CheckNonce(const SecInCreds* c, std::string_view text, int32_t* realmId, uint64_t* stamp) {
  uint8_t raw[32];
  if (text.size() != 64 || KerHexDecode(text.data(), 64, raw) != 32) return SECITF_E_STATUS_INVALID_NONCE;
  uint8_t tag[16];
  NonceTag(c, raw, tag);
  if (CRYPTO_memcmp(tag, raw + 16, 16) != 0) return SECITF_E_STATUS_INVALID_NONCE;
  uint32_t w0 = GetWord(raw);
  if (realmId) *realmId = int32_t(GetWord(raw + 4) ^ w0);
  uint64_t s = uint64_t(GetWord(raw + 8) ^ w0) | uint64_t(GetWord(raw + 12) ^ w0) << 32;
  if (stamp) *stamp = s;
  return s < Now() ? SECITF_E_STATUS_EXPIRED_NONCE : SECITF_E_STATUS_OK;
}

bool ChallengeHashKnown(int32_t hashType) {
  return hashType == HASH_TYPE_MD5 || hashType == HASH_TYPE_SHA256 || hashType == HASH_TYPE_SHA512_256;
}

// Fills the header with a fresh nonce and opaque value. Hash types other than the two SHA ones
// come out as MD5 here, so callers rule out unknown types first. The stamp is the same number that
// SendVerified later reports as the context id, which lets a receiver match the two.
void FillChallenge(SecInCreds* c, int32_t realmId, const char* realm, int32_t noHeader, int32_t hashType, SipDigestHeader* h,
                   uint64_t* stamp) {
  SipDigestHeaderInit(h, noHeader ? 1 : 0);
  SipDigestHeaderInitAttrs(h, 1);
  char nonce[65];
  uint64_t s = MakeNonce(c, realmId, nonce);
  if (stamp) *stamp = s;
  h->Stamp = s;
  std::string opaque = HexRandom(16);
  SipDigestHeaderAddAttr(h, DIGEST_AUTH_IE_ATTR_REALM, realm, uint32_t(strlen(realm)));
  SipDigestHeaderAddAttr(h, DIGEST_AUTH_IE_ATTR_NONCE, nonce, uint32_t(strlen(nonce)));
  SipDigestHeaderAddAttr(h, DIGEST_AUTH_IE_ATTR_OPAQUE, opaque.data(), uint32_t(opaque.size()));
  int32_t algorithmId = hashType == HASH_TYPE_SHA256       ? DIGEST_AUTH_E_ALGORITHM_SHA_256
                        : hashType == HASH_TYPE_SHA512_256 ? DIGEST_AUTH_E_ALGORITHM_SHA_512_256
                                                           : DIGEST_AUTH_E_ALGORITHM_MD5;
  DIGEST_AUTH_S_ALGORITHM algorithm{algorithmId, hashType, 0};
  SipDigestHeaderAddAttr(h, DIGEST_AUTH_IE_ATTR_ALGORITHM, &algorithm, sizeof algorithm);
  if (c->Qop & DIGEST_AUTH_B_QOP_AUTH) {
    uint32_t qop = DIGEST_AUTH_B_QOP_AUTH;
    SipDigestHeaderAddAttr(h, DIGEST_AUTH_IE_ATTR_QOP, &qop, 4);
  }
  if (c->Charset == 0) {
    int32_t utf8 = DIGEST_AUTH_E_CHARSET_UTF_8;
    SipDigestHeaderAddAttr(h, DIGEST_AUTH_IE_ATTR_CHARSET, &utf8, 4);
  }
}

// CacheMode must be complete before this runs, since other threads read it as soon as they see
// Ready. Callers test Ready first, so the owner is told once.
void InCredsReady(SecInCreds* c) {
  c->Ready = 1;
  KerMess* m = SecItfMessAlloc(SECITF_MESS_INBOUND_CREDS_READY, 64);
  c->Identity.Add(&m);
  KerMessSendFrom(m, c->Owner, c->Id);
}

// The realm answer of a challenge asked of the database: the challenge goes to the requester.
void InCredsRealmAnswer(SecInCreds* c, KerMess* m) {
  KER_T_HANDLE requester = 0;
  if (void* ie = KerMessFindIe(m, IE_THREAD_HANDLE)) memcpy(&requester, ie, sizeof requester);
  int32_t realmId = -1;
  if (void* ie = KerMessFindIe(m, SECITF_IE_REALM_ID)) memcpy(&realmId, ie, 4);
  KerStrSlice realm{};
  bool known = KerMessFindStr(m, SECITF_IE_REALM, &realm) != 0;
  int32_t status = known ? SECITF_E_STATUS_OK : SECITF_E_STATUS_UNKNOWN_REALM;
  KerMess* out = SecItfMessAlloc(SECITF_MESS_INBOUND_CHALLENGE, 512);
  KerMessAddIe(&out, &status, SECITF_IE_STATUS, 4);
  // Fields that were not used up above are copied on, so an identity carried by the answer reaches
  // the requester with its challenge.
  for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie)) {
    int32_t id = KerIeHeader(ie)->Type;
    if (id != IE_THREAD_HANDLE && id != SECITF_IE_REALM_ID && id != SECITF_IE_REALM) KerMessAddIeCopy(&out, ie);
  }
  if (known) {
    SipDigestHeader h;
    uint64_t stamp = 0;
    int32_t hashType = HASH_TYPE_MD5;
    if (void* ie = KerMessFindIe(m, SECITF_IE_HASH_TYPE)) memcpy(&hashType, ie, 4);
    FillChallenge(c, realmId, std::string(realm.ptr, realm.len).c_str(), KerMessFindIe(m, SECITF_IE_NO_HEADER) != nullptr,
                  ChallengeHashKnown(hashType) ? hashType : int32_t(HASH_TYPE_MD5), &h, &stamp);
    KerMessAddStr(&out, SECITF_IE_CHALLENGE, SipDigestHeaderWrite(&h).c_str());
    KerMessAddIe(&out, &stamp, SECITF_IE_CTX_ID, 8);
  }
  KerMessSendFrom(out, requester, c->Id);
}

int InCredsMessage(void* context, KerMess* m) {
  auto* c = static_cast<SecInCreds*>(context);
  if (m->Group != KER_MESS_GROUP_SECITF) return 0;
  switch (m->Id) {
    case SECITF_MESS_START_OBJ:
      // If the cache is loaded already, the owner is told at once. Otherwise Ready stays 0 until
      // DB_READY brings the mode, and challenges go through the database in the meantime.
      if (m->SrcHandle == c->Id && !c->Ready && SecItfCacheAwaitReady(&c->CacheMode)) InCredsReady(c);
      break;
    case SECITF_MESS_DB_READY:
      if (!c->Ready) {
        if (void* ie = KerMessFindIe(m, SECITF_IE_DIGEST_CACHE_MODE)) memcpy(&c->CacheMode, ie, sizeof c->CacheMode);
        InCredsReady(c);
      }
      break;
    case SECITF_MESS_DB_REALM:
      InCredsRealmAnswer(c, m);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

void SecInCredsDescInit(SecInCredsDesc* desc) {
  *desc = SecInCredsDesc{};
  desc->Owner = KER_OWNER_CURRENT;
  desc->Qop = DIGEST_AUTH_B_QOP_AUTH;
  desc->UserOwner = {0, -1};
  desc->NonceLifetime = 28800;
}

KER_T_HANDLE SecInCredsCreate(const SecInCredsDesc* desc) {
  auto* c = new SecInCreds();
  c->Owner = Resolve(desc->Owner);
  c->SecItfDb = desc->SecItfDb;
  c->Qop = desc->Qop;
  c->Charset = desc->Charset;
  c->UserOwner = desc->UserOwner;
  c->NonceLifetime = desc->NonceLifetime;
  c->Identity.Set(desc->Identity);
  // Key and mask are drawn anew for each object, so its nonces stop being valid when it is
  // replaced.
  if (RAND_bytes(c->NonceKey, sizeof c->NonceKey) != 1 ||
      RAND_bytes(reinterpret_cast<uint8_t*>(&c->NonceMask), sizeof c->NonceMask) != 1 || !NonceMacInit(c)) {
    delete c;
    return 0;
  }
  KER_T_HANDLE h = CreateObject(c, NameAfter(c->Owner, "-InCreds"), InCredsMessage);
  if (!h) return 0;
  c->Id = h;
  SendStart(h);
  return h;
}

void SecInCredsRelease(KER_T_HANDLE inCreds) {
  if (inCreds > 0) KerHandleClose(inCreds);
}

void SecChallengeReqInit(SecChallengeReq* req) {
  *req = SecChallengeReq{};
  req->Requester = KER_OWNER_CURRENT;
  req->RealmId = -1;
  req->HashType = HASH_TYPE_MD5;
}

// Either fills header and stamp from the cached realm and returns OK, or asks the database and
// returns PENDING. In the second case header and stamp stay untouched, and the challenge goes to
// the requester as a message from InCredsRealmAnswer.
int32_t SecInCredsChallenge(const SecChallengeReq* req, SipDigestHeader* header, uint64_t* stamp) {
  Ref<SecInCreds> ref(req->InCreds);
  SecInCreds* c = ref.Ctx;
  if (!c) return SECITF_E_STATUS_INVALID_CREDS;
  if (!ChallengeHashKnown(req->HashType)) return SECITF_E_STATUS_UNKNOWN_ALOGORITHM;
  if (c->Ready && c->CacheMode.RealmOn) {
    SecItfCacheLockShared();
    // The text belongs to the cache and may change once the lock is dropped, so it is copied
    // before that; afterwards the pointer is only tested for null.
    const char* realm = SecItfCacheRealmText(req->RealmId);
    std::string text = realm ? realm : "";
    SecItfCacheUnlockShared();
    if (!realm) return SECITF_E_STATUS_UNKNOWN_REALM;
    FillChallenge(c, req->RealmId, text.c_str(), req->NoHeader, req->HashType, header, stamp);
    return SECITF_E_STATUS_OK;
  }
  KerMess* m = SecItfMessAlloc(SECITF_MESS_DB_GET_REALM, 64);
  int32_t realmId = req->RealmId < 0 ? 0 : req->RealmId;
  KerMessAddIe(&m, &realmId, SECITF_IE_REALM_ID, 4);
  KerMessAddThreadHandleIe(&m, Resolve(req->Requester));
  if (req->NoHeader) KerMessAddIe(&m, nullptr, SECITF_IE_NO_HEADER, 0);
  KerMessAddIe(&m, &req->HashType, SECITF_IE_HASH_TYPE, 4);
  StoredIe identity;
  identity.Set(req->Identity);
  identity.Add(&m);
  KerMessSendFrom(m, c->SecItfDb, c->Id);
  return SECITF_E_STATUS_PENDING;
}

uint64_t SecNonceMake(KER_T_HANDLE inCreds, int32_t realmId, char out[65]) {
  out[0] = 0;
  Ref<SecInCreds> ref(inCreds);
  return ref.Ctx ? MakeNonce(ref.Ctx, realmId, out) : 0;
}

int32_t SecNonceCheck(KER_T_HANDLE inCreds, const char* text, int32_t* realmId, uint64_t* stamp) {
  Ref<SecInCreds> ref(inCreds);
  if (!ref.Ctx || !text) return SECITF_E_STATUS_INVALID_NONCE;
  return CheckNonce(ref.Ctx, text, realmId, stamp);
}

// ---- sessions ----
namespace {

// What a nonce was first used with. Later responses on it must repeat the realm, user name and
// opaque value, and the qop if the first one had it; SessCheck compares them.
struct SessNonce {
  uint64_t Stamp;
  int32_t RealmId;
  std::string UserName;
  bool HasOpaque;
  std::string Opaque;
  bool HasQop;
  std::string Qop;
  bool NcSeen = false;
  uint32_t LastNc = 0;
};

// One response on its way through verification. It may wait in Pending for the database, so it
// keeps its own copies of the method and identity, which outlast the caller's request.
struct SessEntry {
  SipDigestHeader Creds;
  int32_t RealmId = 0;
  uint64_t Stamp = 0;
  bool NewNonce = false;
  int32_t UserId = -1;
  SEC_S_USER_OWNER UserOwner{0, -1};
  std::string Method;
  KER_T_HANDLE Requester = 0;
  StoredIe Identity;
};

}  // namespace

struct SecSess {
  KER_T_HANDLE Owner = 0, Id = 0, InCreds = 0;
  ~SecSess();
  StoredIe Identity;
  // SecSessVerify runs on the caller's thread while the database's answers run on the session's
  // own schedule, which may be another processor: everything below is changed under this lock.
  std::mutex Lock;
  int State = 0;  // 1 while a DB_GET_USER_HA1 is outstanding
  bool Released = false;  // SecSessRelease was called: answers handed over on another thread are dropped
  std::deque<SessEntry> Pending;
  std::list<SessNonce> Nonces;  // most recently used first
  // The last verified user, used again while the cache reports it unchanged.
  bool HasLast = false;
  std::string UserName;
  int32_t RealmId = 0, UserId = -1;
  SEC_S_USER_OWNER UserOwner{0, -1};
  std::string Ha1;
  uint64_t Generation = 0;
  // The last nonce whose tag checked out, with what it carries: the same text again needs no MAC.
  std::string CheckedNonce;
  int32_t CheckedRealmId = 0;
  uint64_t CheckedStamp = 0;
};

namespace {

// The sessions of this process, for the DB module's worker that hands an HA1 answer over on its own
// thread (SecSessTakeHa1Answer). A session leaves it as it is destroyed; an answer handed over
// holds the shared lock throughout, so its session is not destroyed under it.
std::shared_mutex g_sessionsLock;
std::unordered_map<KER_T_HANDLE, SecSess*> g_sessions;

}  // namespace

SecSess::~SecSess() {
  std::unique_lock guard(g_sessionsLock);
  // The handle may by now belong to a newer session, so the entry is erased only if it still
  // points to this one. A session whose creation failed has Id 0 and finds no entry.
  auto found = g_sessions.find(Id);
  if (found != g_sessions.end() && found->second == this) g_sessions.erase(found);
}

namespace {

// Accepts one to eight hex digits, the most that fit into 32 bits: "0000000a" gives 10. Other text
// is refused and leaves out unset.
bool ParseNc(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char ch : text) {
    uint8_t d;
    if (!KerHexDigitValue(ch, &d)) return false;
    v = v << 4 | d;
  }
  *out = v;
  return true;
}

// Checks the digest first, so a wrong password leaves the nonce list as it was. Then the response
// must agree with the nonce's earlier use, and its count must be higher than the last one: after
// 00000002, a 00000005 passes, but the same 00000005 again is INVALID_NC. Gaps are allowed.
int32_t SessCheck(SecSess* s, SessEntry* e, const std::string& ha1) {
  std::string expected = SipDigestResponseExpected(&e->Creds, ha1.c_str(), nullptr, e->Method.c_str());
  std::string_view got = e->Creds.Response;
  // An empty expected value counts as a refusal by itself, so that an empty response cannot match
  // it.
  if (expected.empty() || expected.size() != got.size() || CRYPTO_memcmp(expected.data(), got.data(), got.size()) != 0)
    return SECITF_E_STATUS_DENIED;
  auto n = s->Nonces.begin();
  while (n != s->Nonces.end() && n->Stamp != e->Stamp) ++n;
  if (n == s->Nonces.end()) {
    s->Nonces.push_front(SessNonce{e->Stamp, e->RealmId, e->Creds.Username, e->Creds.HasOpaque, e->Creds.Opaque,
                                   e->Creds.HasQop, e->Creds.Qop});
    n = s->Nonces.begin();
    e->NewNonce = true;
  }
  if (n->HasOpaque != e->Creds.HasOpaque || (n->HasOpaque && n->Opaque != e->Creds.Opaque))
    return SECITF_E_STATUS_DIFFERENT_OPAQUE;
  if (n->RealmId != e->RealmId) return SECITF_E_STATUS_DIFFERENT_REALM;
  if (n->UserName != e->Creds.Username) return SECITF_E_STATUS_DIFFERENT_USER;
  if (n->HasQop && (!e->Creds.HasQop || n->Qop != e->Creds.Qop)) return SECITF_E_STATUS_DIFFERENT_QOP;
  uint32_t nc = 0;
  if (!e->Creds.HasNc || !ParseNc(e->Creds.Nc, &nc)) return SECITF_E_STATUS_INVALID_NC;
  if (n->NcSeen && nc <= n->LastNc) return SECITF_E_STATUS_INVALID_NC;
  n->NcSeen = true;
  n->LastNc = nc;
  // Moves the entry to the front without copying it, so the trim below drops the nonces at the
  // back, those accepted longest ago.
  s->Nonces.splice(s->Nonces.begin(), s->Nonces, n);
  while (s->Nonces.size() > kMaxNonces) s->Nonces.pop_back();
  return SECITF_E_STATUS_OK;
}

// Generation 0 switches the reuse off, because a later lookup would have nothing to compare with.
void Remember(SecSess* s, const SessEntry& e, const std::string& ha1, uint64_t generation) {
  s->HasLast = generation != 0;
  s->UserName = e.Creds.Username;
  s->RealmId = e.RealmId;
  s->UserId = e.UserId;
  s->UserOwner = e.UserOwner;
  s->Ha1 = ha1;
  s->Generation = generation;
}

// The HA1 of an entry: 0 with ha1 filled, 1 asked of the database, or an error.
int32_t SessFindHa1(SecSess* s, SecInCreds* c, SessEntry* e, std::string* ha1, uint64_t* generation) {
  if (!c) return SECITF_E_STATUS_INVALID_CREDS;
  SECITF_S_DIGEST_CACHE_MODE mode = c->Ready ? c->CacheMode : SECITF_S_DIGEST_CACHE_MODE{0, 0};
  *generation = 0;
  // With users cached the result is final here, good or bad. With only realms cached, a wrong
  // realm ends the lookup and a right one goes on to the database. With neither, the database is
  // asked and gets the realm text as well.
  if (mode.RealmOn || mode.UserOn) {
    // The HA1 and its generation are read under one hold of the lock, so they describe the same
    // state of the user.
    SecItfCacheLockShared();
    const char* realm = SecItfCacheRealmText(e->RealmId);
    bool realmOk = realm && e->Creds.Realm == realm;
    int32_t status = realmOk ? SECITF_E_STATUS_OK : SECITF_E_STATUS_UNKNOWN_REALM;
    if (realmOk && mode.UserOn) {
      // The remembered user holds only while the cache reports it unchanged (a password change
      // changes its hash rows and so its generation).
      if (s->HasLast && s->RealmId == e->RealmId && s->UserName == e->Creds.Username &&
          SecItfCacheUserGeneration(s->UserId) == s->Generation) {
        *ha1 = s->Ha1;
        e->UserId = s->UserId;
        e->UserOwner = s->UserOwner;
        *generation = s->Generation;
      } else {
        char text[65];
        status = SecItfCacheUserHa1(&c->UserOwner, e->Creds.Username.c_str(), e->RealmId, e->Creds.Algorithm.HashType,
                                    text, &e->UserId, &e->UserOwner);
        if (status == SECITF_E_STATUS_OK) {
          *ha1 = text;
          *generation = SecItfCacheUserGeneration(e->UserId);
        }
      }
    }
    SecItfCacheUnlockShared();
    if (status != SECITF_E_STATUS_OK || mode.UserOn) return status;
  }
  KerMess* m = SecItfMessAlloc(SECITF_MESS_DB_GET_USER_HA1, 256);
  // A response that names no algorithm counts as MD5, the default of the digest scheme.
  int32_t hashType = e->Creds.HasAlgorithm ? e->Creds.Algorithm.HashType : int32_t(HASH_TYPE_MD5);
  KerMessAddStr(&m, SECITF_IE_USER_NAME, e->Creds.Username.c_str());
  KerMessAddIe(&m, &c->UserOwner, SECITF_IE_USER_OWNER, sizeof c->UserOwner);
  KerMessAddIe(&m, &hashType, SECITF_IE_HASH_TYPE, 4);
  KerMessAddIe(&m, &e->RealmId, SECITF_IE_REALM_ID, 4);
  if (!mode.RealmOn) KerMessAddStr(&m, SECITF_IE_REALM, e->Creds.Realm.c_str());
  ApiDbItfPost(m, c->SecItfDb, s->Id);
  return SECITF_E_STATUS_PENDING;
}

// Posts the result of an entry that had to wait. User and URI go along only on success, and the
// stamp only with the first accepted response on a nonce. Without a requester of its own the entry
// is answered to the session's owner.
void SendVerified(SecSess* s, const SessEntry& e, int32_t status) {
  KerMess* m = SecItfMessAlloc(SECITF_MESS_INBOUND_VERIFIED, 256);
  KerMessAddIe(&m, &status, SECITF_IE_STATUS, 4);
  s->Identity.Add(&m);
  e.Identity.Add(&m);
  if (status == SECITF_E_STATUS_OK) {
    KerMessAddIe(&m, &e.UserId, SECITF_IE_USER_ID, 4);
    KerMessAddIe(&m, &e.UserOwner, SECITF_IE_USER_OWNER, sizeof e.UserOwner);
    KerMessAddStr(&m, DIGEST_AUTH_IE_ATTR_URI, e.Creds.Uri.c_str());
    KerMessAddStr(&m, DIGEST_AUTH_IE_ATTR_USERNAME, e.Creds.Username.c_str());
    if (e.NewNonce) KerMessAddIe(&m, &e.Stamp, SECITF_IE_CTX_ID, 8);
  }
  KerMessSendFrom(m, e.Requester ? e.Requester : s->Owner, s->Id);
}

// The database's HA1 answer for the first queued entry, then the entries queued behind it.
void SessHa1Answer(SecSess* s, KerMess* m) {
  if (s->Pending.empty()) return;
  // The next entry's question goes out before anything else is done with this answer: the
  // database then works on it while this one is checked and delivered. (Looking up an HA1 reads
  // nothing that checking an answer writes.) Answers keep the order of the entries.
  int32_t r = SECITF_E_STATUS_PENDING;
  std::string text;
  uint64_t generation = 0;
  // With A, B and C queued, B's lookup starts and A is then checked and sent. If B has to wait for
  // the database, the loop below returns with State still 1. If the cache answered, B is checked
  // and sent as well and C is looked up. State returns to 0 only when the queue is empty.
  if (s->Pending.size() > 1) {
    Ref<SecInCreds> creds(s->InCreds);
    r = SessFindHa1(s, creds.Ctx, &s->Pending[1], &text, &generation);
  }
  SessEntry e = std::move(s->Pending.front());
  s->Pending.pop_front();
  KerStrSlice ha1{};
  void* user = KerMessFindIe(m, SECITF_IE_USER_ID);
  void* owner = KerMessFindIe(m, SECITF_IE_USER_OWNER);
  int32_t status = SECITF_E_STATUS_DENIED;
  if (user && owner && KerMessFindStr(m, SECITF_IE_HA1, &ha1)) {
    memcpy(&e.UserId, user, 4);
    memcpy(&e.UserOwner, owner, sizeof e.UserOwner);
    status = SessCheck(s, &e, std::string(ha1.ptr, ha1.len));
  }
  SendVerified(s, e, status);
  // Entries that were answered without the database (or failed at once) go out here, up to the
  // next one that waits for it.
  while (!s->Pending.empty()) {
    SessEntry& next = s->Pending.front();
    if (r == SECITF_E_STATUS_PENDING) return;
    if (r == SECITF_E_STATUS_OK) {
      r = SessCheck(s, &next, text);
      if (r == SECITF_E_STATUS_OK) Remember(s, next, text, generation);
    }
    SendVerified(s, next, r);
    s->Pending.pop_front();
    if (s->Pending.empty()) break;
    // The InCreds object is looked up again for each entry, since it may be gone by now; the entry
    // then ends with INVALID_CREDS.
    Ref<SecInCreds> creds(s->InCreds);
    text.clear();
    generation = 0;
    r = SessFindHa1(s, creds.Ctx, &s->Pending.front(), &text, &generation);
  }
  s->State = 0;
}

int SessMessage(void* context, KerMess* m) {
  auto* s = static_cast<SecSess*>(context);
  if (m->Group != KER_MESS_GROUP_SECITF || m->Id != SECITF_MESS_DB_USER_HA1) return 0;
  std::lock_guard guard(s->Lock);
  if (s->State == 1) SessHa1Answer(s, m);
  return 0;
}

}  // namespace

bool SecSessIsSession(KER_T_HANDLE handle) {
  std::shared_lock guard(g_sessionsLock);
  return g_sessions.count(handle) != 0;
}

// The answer reaches the session on the worker that read the HA1: the next entry's request goes out
// from there and finds that worker (and its connection) at once, with no wake-up of a scheduler
// thread for the session in between.
bool SecSessTakeHa1Answer(KER_T_HANDLE sess, KerMess* answer) {
  // The registry lock comes first and the session's Lock second, as in SecSessRelease. Code that
  // holds a session's Lock must not take the registry lock, or the two could block each other.
  std::shared_lock registry(g_sessionsLock);
  auto found = g_sessions.find(sess);
  // With false the answer still belongs to the caller. Past this point it is released here, even
  // when the session ignores it.
  if (found == g_sessions.end()) return false;
  SecSess* s = found->second;
  {
    std::lock_guard guard(s->Lock);
    if (!s->Released && s->State == 1) SessHa1Answer(s, answer);
  }
  KerMessRelease(answer);
  return true;
}

void SecSessDescInit(SecSessDesc* desc) {
  *desc = SecSessDesc{};
  desc->Owner = KER_OWNER_CURRENT;
}

KER_T_HANDLE SecSessCreate(const SecSessDesc* desc) {
  auto* s = new SecSess();
  s->Owner = Resolve(desc->Owner);
  s->InCreds = desc->InCreds;
  s->Identity.Set(desc->Identity);
  KER_T_HANDLE h = CreateObject(s, NameAfter(desc->InCreds, "-Sess"), SessMessage);
  if (h) {
    // The lock is taken only after CreateObject has returned: on failure that call deletes s, and
    // the destructor takes this same lock.
    std::unique_lock guard(g_sessionsLock);
    s->Id = h;
    g_sessions[h] = s;
  }
  return h;
}

// The mark comes before the close because other references can keep the session alive for a while,
// and answers handed over by a worker in that time must be dropped. Both locks are gone before
// KerHandleClose, which may run the destructor, and that needs the registry lock for itself.
void SecSessRelease(KER_T_HANDLE sess) {
  if (sess <= 0) return;
  {
    std::shared_lock registry(g_sessionsLock);
    auto found = g_sessions.find(sess);
    if (found != g_sessions.end()) {
      std::lock_guard guard(found->second->Lock);
      found->second->Released = true;
    }
  }
  KerHandleClose(sess);
}

void SecSessVerifyReqInit(SecSessVerifyReq* req) {
  *req = SecSessVerifyReq{};
  req->Length = -1;
  req->UserId = -1;
  req->UserOwner = {0, -1};
}

// Returns OK with the user filled into req, an error, or PENDING. With PENDING req is not filled
// and the result arrives as an INBOUND_VERIFIED message. While one entry waits for the database,
// later ones queue behind it, so posted results keep the order of the calls.
int32_t SecSessVerify(KER_T_HANDLE sess, SecSessVerifyReq* req) {
  // Declared before the lock guard and so destroyed after it: dropping the last reference may
  // delete the session, and its mutex has to be unlocked by then.
  Ref<SecSess> ref(sess);
  SecSess* s = ref.Ctx;
  if (!s) return SECITF_E_STATUS_INVALID_SESS;
  SessEntry e;
  if (!SipDigestCredentialsParse(&e.Creds, req->Credentials, req->Length, req->Mode))
    return SECITF_E_STATUS_INVALID_RESPONSE;
  Ref<SecInCreds> creds(s->InCreds);
  if (!creds.Ctx) return SECITF_E_STATUS_INVALID_CREDS;
  std::lock_guard guard(s->Lock);
  int32_t status;
  // The tag of this same text has been checked before, but time has passed since, so the expiry is
  // tested again.
  if (!s->CheckedNonce.empty() && e.Creds.Nonce == s->CheckedNonce) {
    e.RealmId = s->CheckedRealmId;
    e.Stamp = s->CheckedStamp;
    status = e.Stamp < Now() ? SECITF_E_STATUS_EXPIRED_NONCE : SECITF_E_STATUS_OK;
  } else {
    status = CheckNonce(creds.Ctx, e.Creds.Nonce, &e.RealmId, &e.Stamp);
    if (status == SECITF_E_STATUS_OK) {
      s->CheckedNonce = e.Creds.Nonce;
      s->CheckedRealmId = e.RealmId;
      s->CheckedStamp = e.Stamp;
    }
  }
  if (status == SECITF_E_STATUS_EXPIRED_NONCE) {
    s->Nonces.remove_if([&](const SessNonce& n) { return n.Stamp == e.Stamp; });
    return status;
  }
  if (status != SECITF_E_STATUS_OK) return status;
  e.Method = req->Method ? req->Method : "";
  e.Requester = req->Requester;
  e.Identity.Set(req->Identity);
  if (s->State == 1) {
    s->Pending.push_back(std::move(e));
    return SECITF_E_STATUS_PENDING;
  }
  std::string ha1;
  uint64_t generation = 0;
  status = SessFindHa1(s, creds.Ctx, &e, &ha1, &generation);
  // The entry is queued and State set before the lock is dropped, so even a very quick answer
  // finds both in place.
  if (status == SECITF_E_STATUS_PENDING) {
    s->Pending.push_back(std::move(e));
    s->State = 1;
    return status;
  }
  if (status != SECITF_E_STATUS_OK) return status;
  status = SessCheck(s, &e, ha1);
  if (status != SECITF_E_STATUS_OK) return status;
  Remember(s, e, ha1, generation);
  req->Login = e.Creds.Username;
  req->Uri = e.Creds.Uri;
  req->UserId = e.UserId;
  req->UserOwner = e.UserOwner;
  req->Stamp = e.Stamp;
  req->NewNonce = e.NewNonce ? 1 : 0;
  return SECITF_E_STATUS_OK;
}

// ---- OutCreds ----
struct SecOutCreds {
  KER_T_HANDLE Owner = 0, SecItfDb = 0, Id = 0;
  int32_t ClientId = -1;
  StoredIe Identity;
  int Reported = 0;
  std::mutex Lock;  // guards the account below: answering threads read it while the handler replaces it
  bool HasLogin = false, HasPassword = false, DecodeFailed = false;
  std::string Login, Password;
  ~SecOutCreds() { OPENSSL_cleanse(Password.data(), Password.size()); }
};

namespace {

// Account data can arrive again after a change, but the owner is told of readiness only once.
// Reported needs no lock, as it is used only from the message handler.
void OutCredsReport(SecOutCreds* c) {
  if (c->Reported) return;
  c->Reported = 1;
  KerMess* m = SecItfMessAlloc(SECITF_MESS_OUTBOUND_CREDS_READY, 64);
  c->Identity.Add(&m);
  KerMessSendFrom(m, c->Owner, c->Id);
}

// Replaces the account with what the database sent. Decoding is done outside the lock, and the
// plain copies are wiped afterwards. If a stored password does not decode, DecodeFailed is set,
// and SecCredsAnswerChallenge then refuses the challenge instead of answering it with an empty
// password.
void OutCredsInfo(SecOutCreds* c, KerMess* m) {
  KerStrSlice login{}, password{};
  bool hasLogin = KerMessFindStr(m, SECITF_IE_CLIENT_LOGIN, &login) != 0;
  bool hasStored = KerMessFindStr(m, SECITF_IE_CLIENT_PASSWORD, &password) != 0;
  std::string plain;
  bool failed = false;
  if (hasStored) {
    int32_t bound = SecSecretDecodeLen(int32_t(password.len));
    std::vector<char> out(size_t(bound > 0 ? bound : 0) + 1);
    failed = bound <= 0 || SecSecretDecodeN(password.ptr, int32_t(password.len), out.data()) < 0;
    if (!failed) plain = out.data();
    OPENSSL_cleanse(out.data(), out.size());
    if (failed)
      KerLogText(1, "Outgoing credentials: the stored password of client %d does not decode; no login with it\n",
                 c->ClientId);
  }
  {
    std::lock_guard guard(c->Lock);
    c->HasLogin = hasLogin;
    c->Login = hasLogin ? std::string(login.ptr, login.len) : std::string();
    c->HasPassword = hasStored && !failed;
    c->DecodeFailed = failed;
    // The assignment may free or only partly overwrite the old buffer, so the old password is
    // wiped first.
    OPENSSL_cleanse(c->Password.data(), c->Password.size());
    c->Password = plain;
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  OutCredsReport(c);
}

int OutCredsMessage(void* context, KerMess* m) {
  auto* c = static_cast<SecOutCreds*>(context);
  if (m->Group != KER_MESS_GROUP_SECITF) return 0;
  if (m->Id == SECITF_MESS_START_OBJ && m->SrcHandle == c->Id) {
    bool ask;
    {
      std::lock_guard guard(c->Lock);
      // The database is needed only for a client id that came without a login. With a login, or
      // with neither, the object reports ready at once.
      ask = !c->HasLogin && c->ClientId != -1;
    }
    if (ask) {
      KerMess* out = SecItfMessAlloc(SECITF_MESS_DB_OUTBOUND_CLIENT_MONITOR, 16);
      KerMessAddIe(&out, &c->ClientId, SECITF_IE_CLIENT_ID, 4);
      KerMessSendFrom(out, c->SecItfDb, c->Id);
    } else {
      OutCredsReport(c);
    }
  } else if (m->Id == SECITF_MESS_DB_OUTBOUND_CLIENT_INFO && m->SrcHandle != 0 && m->SrcHandle != c->Id) {
    OutCredsInfo(c, m);
  }
  return 0;
}

}  // namespace

void SecOutCredsDescInit(SecOutCredsDesc* desc) {
  *desc = SecOutCredsDesc{};
  desc->Owner = KER_OWNER_CURRENT;
  desc->ClientId = -1;
}

KER_T_HANDLE SecOutCredsCreate(const SecOutCredsDesc* desc) {
  auto* c = new SecOutCreds();
  c->Owner = Resolve(desc->Owner);
  c->SecItfDb = desc->SecItfDb;
  c->ClientId = desc->ClientId;
  c->Identity.Set(desc->Identity);
  c->HasLogin = desc->Login != nullptr;
  c->Login = desc->Login ? desc->Login : "";
  c->HasPassword = desc->Password != nullptr;
  c->Password = desc->Password ? desc->Password : "";
  KER_T_HANDLE h = CreateObject(c, NameAfter(c->Owner, "-OutCreds"), OutCredsMessage);
  if (!h) return 0;
  c->Id = h;
  SendStart(h);
  return h;
}

void SecOutCredsRelease(KER_T_HANDLE outCreds) {
  if (outCreds > 0) KerHandleClose(outCreds);
}

// Status starts as NO_CHALLENGE, so SecCredsWrite returns an empty string until a challenge has
// been answered. Mode is left as it was.
void SecCredsCtxInit(SecCredsCtx* ctx, KER_T_HANDLE outCreds) {
  SecCredsCtxClear(ctx);
  ctx->OutCreds = outCreds;
  ctx->Status = SECITF_E_STATUS_NO_CHALLENGE;
}

void SecCredsCtxClear(SecCredsCtx* ctx) {
  SipDigestResponseFree(&ctx->Response);
}

// Login and password are copied under one lock, so an update that arrives meanwhile cannot pair an
// old login with a new password, and the digest work holds no lock. The result is also kept in
// ctx->Status, which decides whether SecCredsWrite may use the prepared response.
int32_t SecCredsAnswerChallenge(SecCredsCtx* ctx, const char* challenge, int32_t length, const char* clientNonce) {
  Ref<SecOutCreds> ref(ctx->OutCreds);
  SecOutCreds* c = ref.Ctx;
  if (!c) return ctx->Status = SECITF_E_STATUS_INVALID_CREDS;
  std::string login, password;
  bool hasLogin, failed;
  {
    std::lock_guard guard(c->Lock);
    hasLogin = c->HasLogin;
    failed = c->DecodeFailed;
    login = c->Login;
    password = c->Password;
  }
  int32_t status = SECITF_E_STATUS_OK;
  SipDigestHeader parsed;
  if (!hasLogin) {
    status = SECITF_E_STATUS_UNKNOWN_CLIENT;
  } else if (failed) {
    status = SECITF_E_STATUS_INVALID_CREDS;
  } else if (!SipDigestChallengeParse(&parsed, challenge, length, ctx->Mode)) {
    status = SECITF_E_STATUS_INVALID_CHALLENGE;
  } else if (!SipDigestResponsePrepare(&ctx->Response, &parsed, login.c_str(), password.c_str(), clientNonce)) {
    status = SECITF_E_STATUS_UNKNOWN_ALOGORITHM;
  }
  OPENSSL_cleanse(password.data(), password.size());
  return ctx->Status = status;
}

std::string SecCredsWrite(SecCredsCtx* ctx, const char* uri, const char* method) {
  if (ctx->Status != SECITF_E_STATUS_OK) return {};
  return SipDigestResponseWrite(&ctx->Response, uri, method);
}
