// SDP parse + write beside libosip2 and sofia-sip, and digest verification beside a bare EVP loop:
// same inputs, same run, alternating rounds; medians, allocations per operation, load average.
// See README.md.
#define SIP_BENCH_ALLOC_IMPL
#include "bench/zrlib-sip-parse/bench_alloc.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/sec/sec/SecTypes.h"
#include "zrlib/sec/secitf/SecDigest.h"
#include "zrlib/sip/sdp/SdpParser.h"
#include "zrlib/sip/sdp/SdpWriter.h"

// sofia-sip's SDP types clash with libosip2's: its parse + print lives in sofia_sdp.cpp.
void SofiaSdp(const char* text, size_t len);

namespace {

// baresip 1.0's audio offer with SRTP (zrlib/sip/sdp/tests/corpus/baresip-1.0-offer-srtp.sdp).
const char kBaresipSrtp[] =
    "v=0\r\no=- 1404558861 1285474784 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n"
    "a=tool:baresip 1.0.0\r\nm=audio 17526 RTP/SAVP 0 8 9 96 101\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\na=rtpmap:9 G722/8000\r\na=rtpmap:96 opus/48000/2\r\n"
    "a=fmtp:96 stereo=1;sprop-stereo=1\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
    "a=sendrecv\r\na=label:1\r\na=rtcp-rsize\r\na=ssrc:2927623287 cname:sip:alice@127.0.0.1\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:t5dAsZEXd9MqxWNZ0TwBJyXS+Yw7dtRhunuNe9fW\r\n"
    "a=minptime:20\r\na=ptime:20\r\n";

// linphone-cli 5.1's audio + video offer (zrlib/sip/sdp/tests/corpus/linphone-5.1-offer-video.sdp).
const char kAudioVideo[] =
    "v=0\r\n"
    "o=alice 4039 153 IN IP6 fd00::2\r\n"
    "s=Talk\r\n"
    "c=IN IP6 fd00::2\r\n"
    "t=0 0\r\n"
    "a=rtcp-xr:rcvr-rtt=all:10000 stat-summary=loss,dup,jitt,TTL voip-metrics\r\n"
    "m=audio 17100 RTP/AVP 96 97 98 0 8 18 99 100 101\r\n"
    "a=rtpmap:96 opus/48000/2\r\n"
    "a=fmtp:96 useinbandfec=1\r\n"
    "a=rtpmap:97 speex/16000\r\n"
    "a=fmtp:97 vbr=on\r\n"
    "a=rtpmap:98 speex/8000\r\n"
    "a=fmtp:98 vbr=on\r\n"
    "a=fmtp:18 annexb=yes\r\n"
    "a=rtpmap:99 telephone-event/48000\r\n"
    "a=rtpmap:100 telephone-event/16000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=rtcp-fb:* trr-int 1000\r\n"
    "a=rtcp-fb:* ccm tmmbr\r\n"
    "m=video 17200 RTP/AVP 96 97\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:97 H264/90000\r\n"
    "a=fmtp:97 profile-level-id=42801F\r\n"
    "a=rtcp-fb:* trr-int 1000\r\n"
    "a=rtcp-fb:* ccm tmmbr\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtcp-fb:96 nack sli\r\n"
    "a=rtcp-fb:96 ack rpsi\r\n"
    "a=rtcp-fb:96 ccm fir\r\n"
    "a=rtcp-fb:97 nack pli\r\n"
    "a=rtcp-fb:97 ccm fir\r\n";

// One operation covers both directions: the text becomes a kernel message, then the session
// element found in that message is written into a second one. Any failure aborts, so a rejected
// input can't pass for a fast run.
void OursSdp(const char* text, size_t len) {
  KerMess* m = KerMessAlloc(1024);
  SdpParser p;
  SdpParserClear(&p);
  // m goes in by address, so the pointer used and released below is the one SdpParse left there.
  if (SdpParse(&p, &m, text, uint32_t(len)) != SDP_E_PARSER_RESULT_OK) abort();
  SdpParserRelease(&p);
  KerMess* data = StrmDataMessAlloc(2048);
  SdpWriter w;
  // The writer works from the session element inside m, so m has to outlive the writer and is
  // released last.
  SdpWriterInit(&w, 0, KerMessFindIe(m, SDP_IE_SESSION));
  if (SdpWrite(&w, &data) == 0) abort();
  SdpWriterRelease(&w);
  KerMessRelease(data);
  KerMessRelease(m);
}

// Takes no length because sdp_message_parse reads up to the terminating zero. The printed text is
// allocated by the library and handed to the caller, so freeing it with osip_free belongs to the
// operation.
void OsipSdp(const char* text) {
  sdp_message_t* sdp = nullptr;
  sdp_message_init(&sdp);
  if (sdp_message_parse(sdp, text) != 0) abort();
  char* out = nullptr;
  if (sdp_message_to_str(sdp, &out) != 0) abort();
  osip_free(out);
  sdp_message_free(sdp);
}

// ---- digest ----

struct Evp {
  // One context serves all the hashes of a case: Hex initialises it afresh on each call, so no
  // state passes from one digest to the next.
  EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
  const EVP_MD* Md;
  // The algorithm is looked up by name here, once, which keeps the fetch out of the timed
  // verification.
  explicit Evp(const char* name) : Md(EVP_MD_fetch(nullptr, name, nullptr)) {}
  ~Evp() { EVP_MD_CTX_free(Ctx); }
  // Lower-case hex of the digest of text into out.
  void Hex(const std::string& text, char* out) {
    static const char kHex[] = "0123456789abcdef";
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestInit_ex(Ctx, Md, nullptr);
    EVP_DigestUpdate(Ctx, text.data(), text.size());
    EVP_DigestFinal_ex(Ctx, d, &n);
    // The high half of a byte comes first: 0xa7 gives 'a' then '7'. The caller's buffer needs 2 *
    // n + 1 characters, 33 for MD5 and 65 for SHA-256.
    for (unsigned i = 0; i < n; ++i) {
      out[2 * i] = kHex[d[i] >> 4];
      out[2 * i + 1] = kHex[d[i] & 15];
    }
    out[2 * n] = 0;
  }
};

// What both contenders start from. Ha1 has room for the hex of a 64-byte digest and its
// terminating zero; the fixed Nonce and Cnonce make the expected response the same on each run.
struct DigestCase {
  std::string Credentials;
  char Ha1[129];
  std::string Nonce = "Y+Vw9GPlb8jD0Q3Xr1m9C7b6P2l8ZQxk", Cnonce = "0a4f113b9e2d4c1f";
};

// Credentials as a client writes them for a challenge of algorithm, with the right response.
DigestCase MakeCase(const char* algorithm, int32_t hashType) {
  DigestCase c;
  SipDigestHa1(c.Ha1, hashType, "sip.test", "alice", "secret-pw");
  // The algorithm name here and the hashType given to SipDigestHa1 have to mean the same hash,
  // otherwise the stored Ha1 won't fit the response and OursVerify aborts.
  std::string challenge = "Digest realm=\"sip.test\",nonce=\"" + c.Nonce + "\",qop=\"auth\",algorithm=" + algorithm;
  SipDigestHeader parsed;
  SipDigestChallengeParse(&parsed, challenge.c_str(), -1, 0);
  SipDigestResponse r;
  SipDigestResponsePrepare(&r, &parsed, "alice", "secret-pw", c.Cnonce.c_str());
  // The text is copied into the std::string before SipDigestResponseFree releases r.
  c.Credentials = SipDigestResponseWrite(&r, "sip:sip.test", "REGISTER");
  SipDigestResponseFree(&r);
  return c;
}

// Ours: parse the credentials, compute the expected response from the stored HA1, compare.
void OursVerify(const DigestCase& c) {
  // The header is parsed anew in each operation, which the bare loop doesn't do. The password is
  // not hashed here, since Ha1 was computed in MakeCase.
  SipDigestHeader h;
  if (!SipDigestCredentialsParse(&h, c.Credentials.data(), int32_t(c.Credentials.size()), 0)) abort();
  char out[129];
  uint32_t n = SipDigestComputeResponse(&h, out, c.Ha1, nullptr, "REGISTER");
  // The length is checked first, so the compare never reads past the end of the received response.
  if (n != h.Response.size() || CRYPTO_memcmp(out, h.Response.data(), n) != 0) abort();
}

// The bare loop: the same two hashes over already-known strings, and the compare.
void EvpVerify(Evp& evp, const DigestCase& c, const std::string& response) {
  char ha2[129], out[129];
  // Method and URI repeat the literals of MakeCase; change them in both places or the compare
  // below aborts.
  evp.Hex("REGISTER:sip:sip.test", ha2);
  // Joined as RFC 7616 lays it out for qop=auth: HA1:nonce:nc:cnonce:qop:HA2. The count 00000001
  // has to equal the one in the credentials. Building these strings is part of the measured time.
  evp.Hex(std::string(c.Ha1) + ":" + c.Nonce + ":00000001:" + c.Cnonce + ":auth:" + ha2, out);
  if (CRYPTO_memcmp(out, response.data(), response.size()) != 0) abort();
}

}  // namespace

int main(int argc, char** argv) {
  // With 15 rounds and the starting case turning by one each round, each of the three SDP
  // contenders goes first five times.
  int rounds = 15, iterations = 20000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help") {
      printf("usage: bench_zrlib_sdp_digest [--rounds N] [--iterations N]\n"
             "SDP parse + write beside libosip2 and sofia-sip; digest verification beside a bare EVP loop.\n");
      return 0;
    }
    // The value is consumed by ++i, while a still holds the option's name, so the next test can't
    // mistake the value for an option. An option without a value at the end of the line is
    // ignored.
    if (a == "--rounds" && i + 1 < argc) rounds = atoi(argv[++i]);
    if (a == "--iterations" && i + 1 < argc) iterations = atoi(argv[++i]);
  }
  double loadStart = BenchLoadAverage();
  printf("%-34s %6s | %-10s %10s %10s | %s\n", "input", "bytes", "contender", "ns/op", "ops/s", "allocs/op");
  struct Sdp {
    const char* Name;
    const char* Text;
  } sdps[] = {{"baresip audio offer, SRTP", kBaresipSrtp}, {"linphone audio + video offer", kAudioVideo}};
  // SIP_BENCH_ONLY=digest skips the SDP part (for profiling).
  const char* only = getenv("SIP_BENCH_ONLY");
  // The null test comes first because a std::string can't be built from a null pointer when the
  // variable is unset.
  bool digestOnly = only && std::string(only) == "digest";
  for (Sdp& s : sdps) {
    if (digestOnly) break;
    size_t len = strlen(s.Text);
    // The order matters: the ratio below takes index 0 as ours and 1 and 2 as the anchors. The
    // lambdas capture by reference, so they must not outlive this pass of the loop.
    std::vector<SipBenchCase> cases = {
        {"ours", [&] { OursSdp(s.Text, len); }, {}, 0},
        {"libosip2", [&] { OsipSdp(s.Text); }, {}, 0},
        {"sofia-sip", [&] { SofiaSdp(s.Text, len); }, {}, 0},
    };
    SipBenchRun(cases, rounds, iterations);
    double best = std::min(BenchMedian(cases[1].NsPerOp), BenchMedian(cases[2].NsPerOp));
    for (SipBenchCase& c : cases)
      printf("%-34s %6zu | %-10s %10.0f %10.0f | %.1f\n", s.Name, len, c.Name.c_str(), BenchMedian(c.NsPerOp),
             1e9 / BenchMedian(c.NsPerOp), c.AllocsPerOp);
    // Anchor time over our time, so higher is better for ours: with anchors at 4000 and 5000 ns
    // and ours at 2000 ns it prints 2.00x.
    printf("%-34s %6s | ratio vs the faster anchor %.2fx (goal >= 1.0)\n", "", "", best / BenchMedian(cases[0].NsPerOp));
  }
  // Name is the algorithm token written into the challenge, Evp the name OpenSSL fetches by; for
  // SHA-256 the two differ.
  struct Alg {
    const char* Name;
    int32_t HashType;
    const char* Evp;
  } algs[] = {{"MD5", HASH_TYPE_MD5, "MD5"}, {"SHA-256", HASH_TYPE_SHA256, "SHA2-256"}};
  for (Alg& a : algs) {
    DigestCase c = MakeCase(a.Name, a.HashType);
    SipDigestHeader h;
    // Parsed once outside the timing, only to give the bare loop the response it compares with.
    SipDigestCredentialsParse(&h, c.Credentials.c_str(), -1, 0);
    std::string response = h.Response;
    Evp evp(a.Evp);
    std::vector<SipBenchCase> cases = {
        {"ours", [&] { OursVerify(c); }, {}, 0},
        {"bare EVP", [&] { EvpVerify(evp, c, response); }, {}, 0},
    };
    SipBenchRun(cases, rounds, iterations);
    std::string name = std::string("digest verify ") + a.Name;
    for (SipBenchCase& k : cases)
      printf("%-34s %6zu | %-10s %10.0f %10.0f | %.1f\n", name.c_str(), c.Credentials.size(), k.Name.c_str(),
             BenchMedian(k.NsPerOp), 1e9 / BenchMedian(k.NsPerOp), k.AllocsPerOp);
    // A ratio of 0.5 means ours takes twice as long as the bare loop, the allowance for parsing
    // the header: 600 ns bare against 1000 ns ours prints 0.60x.
    printf("%-34s %6s | ratio vs the bare loop %.2fx (goal >= 0.5)\n", "", "",
           BenchMedian(cases[1].NsPerOp) / BenchMedian(cases[0].NsPerOp));
  }
  printf("load average %.2f at the start, %.2f at the end; %d rounds of %d operations each, medians\n", loadStart,
         BenchLoadAverage(), rounds, iterations);
  return 0;
}
