/*
 * Carries the SRTP keys of a medium from the crypto lines of the descriptions to its commitment.
 * SwCryptoOffer and SwCryptoAnswer write the own lines into a build, SwCryptoTakePeer keeps the
 * peer's line on the active stream, and SwCryptoCommit works on what they left to fix the receive
 * and send key. A suite or tag of -1 stands for no line. Streams and commitments own their key
 * IEs, which are wiped before they are freed.
 */
#include "zrlib/switch/sdp/SwSdpCrypto.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "zrlib/sip/sdp/SdpCrypto.h"
#include "zrlib/sip/sdp/SdpSession.h"

namespace {

SwCryptoKeyGenerator gGenerator = nullptr;

bool IsAttrib(void* ie) {
  return KerIeHeader(ie)->Type == SDP_IE_RTP_SECURITY_ATTRIB &&
         uint32_t(KerIeHeader(ie)->Len) >= sizeof(SDP_S_RTP_SECURITY_ATTRIB);
}

// The first key after attrib, before the next attribute.
void* KeyAfter(void* media, void* attrib) {
  // Attributes and keys are siblings in the media, so position alone ties a key to its attribute.
  // With attribute 1, attribute 2, key, the first attribute has no key and must not borrow the
  // second's. A key IE shorter than its fixed part is passed over.
  for (void* c = KerIeNextChild(media, attrib); c; c = KerIeNextChild(media, c)) {
    if (KerIeHeader(c)->Type == SDP_IE_RTP_SECURITY_ATTRIB) return nullptr;
    if (KerIeHeader(c)->Type == SDP_IE_RTP_SECURITY_KEY &&
        uint32_t(KerIeHeader(c)->Len) >= SDP_RTP_SECURITY_KEY_ATTRIB_SIZE)
      return c;
  }
  return nullptr;
}

// The first attribute of a suite (and its key) in media, or 0.
int LineBySuite(void* media, int32_t suite, SDP_S_RTP_SECURITY_ATTRIB** attrib, void** key) {
  for (void* c = media ? KerIeFirstChild(media) : nullptr; c; c = KerIeNextChild(media, c))
    if (IsAttrib(c) && static_cast<SDP_S_RTP_SECURITY_ATTRIB*>(c)->Suite == suite) {
      *attrib = static_cast<SDP_S_RTP_SECURITY_ATTRIB*>(c);
      *key = KeyAfter(media, c);
      // A line without a key still counts as found; *key is then null and the caller has to check
      // it.
      return 1;
    }
  return 0;
}

// The attribute after prev (null: the first).
SDP_S_RTP_SECURITY_ATTRIB* NextAttrib(void* media, void* prev) {
  for (void* c = prev ? KerIeNextChild(media, prev) : KerIeFirstChild(media); c; c = KerIeNextChild(media, c))
    if (IsAttrib(c)) return static_cast<SDP_S_RTP_SECURITY_ATTRIB*>(c);
  return nullptr;
}

int KeysDiffer(void* a, void* b) {
  if (!a || !b) return a != b;
  return SdpSecurityKeyCompare(a, SdpSecurityKeyValueLength(a), b, SdpSecurityKeyValueLength(b)) != 0;
}

bool MediumSecure(const SwSdpStream* r) {
  return SwSdpProtocolIsSecure(r->Protocol);
}

// Wipes the key over the length of its IE before the memory goes back, and nulls the slot so that
// a second call has nothing to wipe.
void FreeKey(void** slot) {
  if (*slot) OPENSSL_cleanse(*slot, uint32_t(KerIeHeader(*slot)->Len));
  KerIeFree(*slot);
  *slot = nullptr;
}

// The old key is freed before the new one is cloned, so key must not be the IE that the slot
// holds.
void ReplaceKey(void** slot, const void* key) {
  FreeKey(slot);
  KerIeCloneReplace(slot, key);
}

}  // namespace

bool SwSdpProtocolIsSecure(int32_t protocol) {
  return protocol == SDP_E_PROTOCOL_RTP_SAVP || protocol == SDP_E_PROTOCOL_RTP_SAVPF;
}

void SwCryptoSetKeyGenerator(SwCryptoKeyGenerator g) {
  gGenerator = g;
}

// Lets the generator fill a stack buffer and moves the result into a heap IE, wiping the buffer on
// both ways out. The generator returns the length of the value behind the attributes: 16 bytes of
// attributes and a value of 30 give a Len of 46, which is then padded for the allocation. A suite
// with key size 0 gets the attributes alone.
void* SwCryptoNewKey(int32_t suite) {
  alignas(8) uint8_t buffer[SDP_RTP_SECURITY_KEY_ATTRIB_SIZE + SDP_A_RTP_SECURITY_KEY_STORE];
  auto* key = reinterpret_cast<SDP_S_RTP_SECURITY_KEY*>(buffer);
  uint32_t n = (gGenerator ? gGenerator : &SdpSecurityKeyGenerate)(key, suite, SDP_A_RTP_SECURITY_KEY_STORE);
  // A suite that needs material and got none must not go out with an empty or guessable key.
  if (n == 0 && SdpCryptoKeySize(suite) != 0) {
    OPENSSL_cleanse(buffer, sizeof buffer);
    return nullptr;
  }
  // A heap IE: header, then the attributes and the value.
  uint32_t len = SDP_RTP_SECURITY_KEY_ATTRIB_SIZE + n;
  uint32_t padded = KerIePadded(len);
  auto* block = static_cast<uint8_t*>(calloc(1, padded));
  auto* h = reinterpret_cast<TIEHeader*>(block);
  h->Type = SDP_IE_RTP_SECURITY_KEY;
  h->Len = int32_t(len);
  memcpy(block + 8, buffer, len);
  OPENSSL_cleanse(buffer, sizeof buffer);
  return block + 8;
}

int SwCryptoFirstLine(void* media, SDP_S_RTP_SECURITY_ATTRIB** attrib, void** key) {
  SDP_S_RTP_SECURITY_ATTRIB* a = media ? NextAttrib(media, nullptr) : nullptr;
  if (!a) return 0;
  *attrib = a;
  *key = KeyAfter(media, a);
  return 1;
}

int SwCryptoLineByTag(void* media, int32_t tag, SDP_S_RTP_SECURITY_ATTRIB** attrib, void** key) {
  for (SDP_S_RTP_SECURITY_ATTRIB* a = media ? NextAttrib(media, nullptr) : nullptr; a;
       a = NextAttrib(media, a))
    if (a->Tag == tag) {
      *attrib = a;
      *key = KeyAfter(media, a);
      return 1;
    }
  return 0;
}

int SwCryptoOffer(SwSdpStream* r, SwSdpBuild* b) {
  int result = r->State->SrtpMode != SW_SDP_SECURITY_MODE_DEMAND;
  if (!MediumSecure(r)) return result;
  const int32_t* suites = SwSdpStateSuites(r->State);
  bool appended = false;
  // The list ends at -1 or after 12 entries. Tags follow the position: a list X, Y, -1 is offered
  // as tag 1 with X and tag 2 with Y, and SwCryptoTakePeer checks the answer against these tags.
  for (int i = 0; suites && i < 12 && suites[i] != -1; ++i) {
    void* key = SwCryptoNewKey(suites[i]);
    if (!key) return 0;  // the generator failed: no line rather than a weak one
    SDP_S_RTP_SECURITY_ATTRIB a;
    SdpSecurityAttribInit(&a, i + 1, suites[i]);
    a.FecOrder = a.Kdr = a.Wsh = -1;
    a.Params = 0;
    SwSdpBuildAdd(b, &a, SDP_IE_RTP_SECURITY_ATTRIB, sizeof a);
    SwSdpBuildAdd(b, key, SDP_IE_RTP_SECURITY_KEY, uint32_t(KerIeHeader(key)->Len));
    FreeKey(&key);
    appended = true;
  }
  return appended ? 1 : result;
}

int SwCryptoAnswer(SwSdpStream* r, void* offerMedia, SwSdpBuild* b) {
  SwSdpState* s = r->State;
  int result = s->SrtpMode != SW_SDP_SECURITY_MODE_DEMAND;
  if (!MediumSecure(r) || !offerMedia) return result;
  const int32_t* suites = SwSdpStateSuites(s);
  // An MPT channel that does not transcode answers with its best match only; otherwise each port
  // suite offered with a key gets a line.
  bool first = (s->Flags & SW_SDP_CHANNEL_FLAG_MPT) &&
               !(r->FullTrans & (SW2_CHANNEL_MEDIA_TRANS_EXPL | SW2_CHANNEL_MEDIA_TRANS_IMPL));
  // Walking the port's suites makes the port's preference the order of the lines, while the tags
  // stay the peer's. An offer of tag 1 with X and tag 2 with Y, against a port list Y, X, is
  // answered with tag 2, then tag 1.
  for (int i = 0; suites && i < 12 && suites[i] != -1; ++i) {
    SDP_S_RTP_SECURITY_ATTRIB* a = nullptr;
    void* key = nullptr;
    if (!LineBySuite(offerMedia, suites[i], &a, &key) || !key) continue;
    SDP_S_RTP_SECURITY_ATTRIB copy = *a;
    void* k = KerIeDup(key);
    SwSdpBuildAdd(b, &copy, SDP_IE_RTP_SECURITY_ATTRIB, sizeof copy);
    SwSdpBuildAdd(b, k, SDP_IE_RTP_SECURITY_KEY, uint32_t(KerIeHeader(k)->Len));
    FreeKey(&k);
    result = 1;
    if (first) break;
  }
  return result;
}

int SwCryptoTakePeer(SwSdpMedium* m, void* ownMedia, void* peerMedia) {
  SwSdpStream* r = &m->Active;
  bool committed = m->Commit.Suite != -1;
  if (MediumSecure(r)) {
    SDP_S_RTP_SECURITY_ATTRIB* a = nullptr;
    void* key = nullptr;
    if (SwCryptoFirstLine(peerMedia, &a, &key) && key) {
      bool ok = true;
      if (r->State->Type == SW_SDP_CHANNEL_TYPE_SEND_OFFER) {
        SDP_S_RTP_SECURITY_ATTRIB* own = nullptr;
        void* ownKey = nullptr;
        // An answer must pick a line we offered, by tag and suite. After offering tag 1 with X and
        // tag 2 with Y, an answer of tag 2 with X is turned down.
        ok = SwCryptoLineByTag(ownMedia, a->Tag, &own, &ownKey) && own->Suite == a->Suite;
      }
      if (ok) {
        r->CryptoTag = a->Tag;
        r->CryptoSuite = a->Suite;
        ReplaceKey(&r->CryptoKey, key);
        // SwCryptoCommit leaves an existing commitment alone, so the peer's new key has to reach
        // it here.
        if (committed) ReplaceKey(&m->Commit.RecvKey, key);
        return 1;
      }
    }
  }
  FreeKey(&r->CryptoKey);
  r->CryptoTag = r->CryptoSuite = -1;
  return committed ? 1 : 0;
}

// keyA becomes the receive key and keyB the send key; swapped, neither direction could be
// decrypted.
void SwMediaCommitCrypto(SwSdpCommit* c, const SDP_S_RTP_SECURITY_ATTRIB* attrib, const void* keyA,
                         const void* keyB) {
  c->Suite = attrib->Suite;
  c->Tag = attrib->Tag;
  ReplaceKey(&c->RecvKey, keyA);
  ReplaceKey(&c->SendKey, keyB);
  ++c->Count;
}

int SwCryptoCommit(SwSdpMedium* m, void* ownMedia, SwSdpMedium* other) {
  SwSdpStream* r = &m->Active;
  SwSdpState* s = r->State;
  SwSdpCommit* c = &m->Commit;
  // A commitment is made once: the suite must be back at -1 before another pair can be chosen
  // here.
  if (!MediumSecure(r) || c->Suite != -1) return 1;
  SDP_S_RTP_SECURITY_ATTRIB* a = nullptr;
  void* key = nullptr;
  if (s->Type == SW_SDP_CHANNEL_TYPE_RECV_OFFER && !(r->NetTrans & SW2_CHANNEL_MEDIA_TRANS_EXPL_RTP)) {
    if (other) {
      // What the other leg sends is what this leg receives, so its pair is taken over crosswise.
      if (other->Commit.Suite != -1) {
        c->Suite = other->Commit.Suite;
        c->Tag = other->Commit.Tag;
        ReplaceKey(&c->RecvKey, other->Commit.SendKey);
        ReplaceKey(&c->SendKey, other->Commit.RecvKey);
        ++c->Count;
      }
      if (other->Active.CryptoTag != -1 && SwCryptoLineByTag(ownMedia, other->Active.CryptoTag, &a, &key))
        SwMediaCommitCrypto(c, a, key, other->Active.CryptoKey);
    } else if (SwCryptoFirstLine(ownMedia, &a, &key) && key) {
      SwMediaCommitCrypto(c, a, key, key);
    }
  } else if (s->Type == SW_SDP_CHANNEL_TYPE_RECV_OFFER) {
    if (SwCryptoFirstLine(ownMedia, &a, &key) && key) {
      // With RTP transcoding the switch encrypts by itself and needs a send key of its own. That
      // key is kept while suite and tag of the first line stay the same, so committing again does
      // not change it.
      if (!(r->CryptoKey && r->CryptoSuite == a->Suite && r->CryptoTag == a->Tag)) {
        void* fresh = SwCryptoNewKey(a->Suite);
        FreeKey(&r->CryptoKey);
        if (!fresh) {
          r->CryptoSuite = r->CryptoTag = -1;
          return 0;  // no key of our own: the medium cannot be committed
        }
        r->CryptoKey = fresh;
        r->CryptoSuite = a->Suite;
        r->CryptoTag = a->Tag;
      }
      SwMediaCommitCrypto(c, a, key, r->CryptoKey);
    }
  } else if (s->Type == SW_SDP_CHANNEL_TYPE_SEND_OFFER) {
    // For an offer of ours, SwCryptoTakePeer has stored the chosen tag: the peer's key is
    // received, the key of our line with that tag is sent.
    if (r->CryptoTag != -1 && SwCryptoLineByTag(ownMedia, r->CryptoTag, &a, &key))
      SwMediaCommitCrypto(c, a, r->CryptoKey, key);
  }
  return c->Suite == -1 && s->SrtpMode == SW_SDP_SECURITY_MODE_DEMAND ? 0 : 1;
}

int SwCryptoLinesChanged(SwSdpStream* r, void* ownMedia, void* peerMedia) {
  if (!MediumSecure(r)) return 0;
  if (!ownMedia || !peerMedia) return ownMedia != peerMedia;
  const int32_t* suites = SwSdpStateSuites(r->State);
  SDP_S_RTP_SECURITY_ATTRIB* own = nullptr;
  // Pairs each port suite found in the peer's lines with the next own line, in the order
  // SwCryptoAnswer writes them. With a port list X, Y and peer lines Y, X, Z, the own lines must
  // be X, then Y; one left over is a change too.
  for (int i = 0; suites && i < 12 && suites[i] != -1; ++i) {
    SDP_S_RTP_SECURITY_ATTRIB* pa = nullptr;
    void* pk = nullptr;
    if (!LineBySuite(peerMedia, suites[i], &pa, &pk)) continue;
    own = NextAttrib(ownMedia, own);
    if (!own || SdpSecurityAttribCompare(own, pa) != 0 || KeysDiffer(KeyAfter(ownMedia, own), pk)) return 1;
  }
  return NextAttrib(ownMedia, own) ? 1 : 0;
}

int SwCryptoLinesDiffer(void* a, void* b) {
  SDP_S_RTP_SECURITY_ATTRIB* x = a ? NextAttrib(a, nullptr) : nullptr;
  SDP_S_RTP_SECURITY_ATTRIB* y = b ? NextAttrib(b, nullptr) : nullptr;
  for (; x && y; x = NextAttrib(a, x), y = NextAttrib(b, y))
    if (SdpSecurityAttribCompare(x, y) != 0 || KeysDiffer(KeyAfter(a, x), KeyAfter(b, y))) return 1;
  return x || y ? 1 : 0;
}
