// The revocation manager on the test cluster with its downloads on the framework's HTTP client:
// CRLs downloaded from a loopback "python3 -m http.server" (conditional GETs answered 304), kept in
// the distribution-point rows and shared CRL bodies, redirects vetted hop by hop, and OCSP queries
// answered by "openssl ocsp" behind a loopback HTTP server.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/sec/sec/tests/SecFixture.h"
#include "zrlib/web/x509http/tests/DownloadFixture.h"

namespace {

using x509test::Listening;
using x509test::Owned;

// Drives the revocation manager by kernel messages against servers started for each test, and
// reads outcomes from its confirmations, the database, the server logs and the download counters.
// MakeCa must come first, because the certificates and URLs carry the servers' ports; StartAll
// then brings up the manager and stores the root, whose row id the helpers put into their
// messages. A load is posted without waiting, so its result shows in the database or in the check
// that follows it. The URL tests at the end use no fixture and call the two URL functions
// directly.
class X509RchTest : public x509test::X509DownloadTest {
 protected:
  int crlPort_ = 0, ocspPort_ = 0;
  std::string root_;

  // The CRL server and the OCSP responder, then a CA with a database: "good" valid, "bad" revoked,
  // both naming the CRL address and the responder; "stranger" issued outside the database; the CRL
  // in www/crl.der.
  void MakeCa() {
    crlPort_ = ServeCrls();
    // The responder starts before index.txt and the root's files exist. They are written further
    // down, before any test sends it a query.
    ocspPort_ = Serve("python3 " + std::string(X509_TEST_SOURCE_DIR) + "/ocsp_responder.py 0 index.txt root.pem root.key",
                      "ocsp.log");
    std::string crlUrl = "http://127.0.0.1:" + std::to_string(crlPort_) + "/crl.der";
    // The leaf section applies to what "openssl ca" issues with this file, so good and bad carry
    // both addresses.
    std::ofstream(Path("ca.cnf")) << "[ca]\ndefault_ca=d\n[d]\ndir=.\ndatabase=index.txt\nnew_certs_dir=.\n"
                                     "certificate=root.pem\nprivate_key=root.key\nserial=serial\ncrlnumber=crlnumber\n"
                                     "default_md=sha256\ndefault_days=10\ndefault_crl_days=2\npolicy=p\n"
                                     "unique_subject=no\nx509_extensions=leaf\n[p]\ncommonName=supplied\n"
                                     "[leaf]\ncrlDistributionPoints=URI:"
                                  << crlUrl << "\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:" << ocspPort_ << "/\n";
    // "openssl ca" needs index.txt to exist, even if empty, and a starting value in serial and
    // crlnumber.
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 30 -subj '/CN=Test Root' "
       "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
       "touch index.txt && echo 1000 > serial && echo 1000 > crlnumber && mkdir -p www");
    for (const char* name : {"good", "bad"})
      Sh(std::string("openssl req -newkey rsa:2048 -nodes -keyout ") + name + ".key -out " + name + ".csr -subj /CN=" +
         name + " && openssl ca -batch -config ca.cnf -in " + name + ".csr -out " + name + ".pem");
    // Signed by the same root, but "openssl x509 -req" does not write to index.txt, so the
    // responder has no entry for this serial and answers unknown.
    Sh("openssl req -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.csr -subj /CN=stranger && "
       "openssl x509 -req -in stranger.csr -CA root.pem -CAkey root.key -CAcreateserial -out stranger.pem -days 5");
    // The CRL is generated after the revocation, so it lists bad. copy.der holds the same bytes
    // under a second name, for the test of shared bodies.
    Sh("openssl ca -config ca.cnf -revoke bad.pem && openssl ca -config ca.cnf -gencrl -out crl.pem && "
       "openssl crl -in crl.pem -outform DER -out www/crl.der && cp www/crl.der www/copy.der");
  }
  void StartAll() {
    StartWithNet();
    Owned stored(Store("root.pem", nullptr, X509_E_STORE_REQ_TYPE_TRUSTED_CA, X509_E_STORE_REQ_FORMAT_PEM));
    ASSERT_TRUE(stored.ok());
    // The root's row id as text. CrlLoad, CrlCheck and OcspCheck turn it into the CA id of their
    // messages, so they work only after StartAll.
    root_ = Value("select Id from x509_certs where Descr='Test Root'");
  }
  std::string Url(const std::string& file) { return "http://127.0.0.1:" + std::to_string(crlPort_) + "/" + file; }
  KerMess* WithCert(uint16_t id, const std::string& pem, int32_t caId) {
    KerMess* m = New(id, 4096);
    KerMessAddIe(&m, &caId, X509_IE_CERT_ID, 4);
    X509* cert = ApiNetOpenSslX509ReadPemFile(Path(pem).c_str());
    ApiNetOpenSslX509AppendIe(cert, &m, X509_IE_CERT);
    X509_free(cert);
    return m;
  }
  void CrlLoad(const std::string& url) {
    KerMess* m = New(X509_MNG_MESS_CRL_LOAD_REQ, 512);
    int32_t ca = atoi(root_.c_str());
    uint64_t notAfter = 0;
    KerClockNow(&notAfter);
    // 86400 seconds of 10,000,000 clock units each put the expiry one day ahead, so the point is
    // still wanted when it is loaded.
    notAfter += 86400ULL * 10000000ULL;
    KerMessAddIe(&m, &ca, X509_IE_CERT_ID, 4);
    KerMessAddStr(&m, X509_IE_CRL_DIST_POINT, url.c_str());
    KerMessAddIe(&m, &notAfter, X509_IE_CERT_NOT_AFTER, 8);
    Send(m);
  }
  int32_t CrlCheck(const std::string& pem, const std::string& url) {
    KerMess* m = WithCert(X509_MNG_MESS_CRL_CHECK_REQ, pem, atoi(root_.c_str()));
    KerMessAddStr(&m, X509_IE_CRL_DIST_POINT, url.c_str());
    Send(m);
    Owned conf(probe_.Next(X509_MNG_MESS_CRL_CHECK_CONF));
    // The confirmation must not name a distribution point. A mismatch is recorded, but the result
    // is still returned to the caller.
    EXPECT_EQ(0u, conf.Count(X509_IE_CRL_DIST_POINT));
    return conf.Int(X509_IE_CHECK_RESULT);
  }
  // A check against the stored CA, or with a negative id a system check whose issuer comes along.
  int32_t OcspCheck(const std::string& pem, const std::vector<std::string>& urls, int32_t systemId = 0) {
    // The default 0 selects the stored root. A negative id is passed on as it is, and the issuer
    // certificate then has to travel in the message.
    KerMess* m = WithCert(X509_MNG_MESS_OCSP_CHECK_REQ, pem, systemId < 0 ? systemId : atoi(root_.c_str()));
    if (systemId < 0) {
      X509* issuer = ApiNetOpenSslX509ReadPemFile(Path("root.pem").c_str());
      ApiNetOpenSslX509AppendIe(issuer, &m, X509_IE_CERT_ISSUER);
      X509_free(issuer);
    }
    // The order counts: the manager tries the addresses in the order in which they are added.
    for (const std::string& url : urls) KerMessAddStr(&m, X509_IE_OSCP_URL, url.c_str());
    Send(m);
    Owned conf(probe_.Next(X509_MNG_MESS_OCSP_CHECK_CONF));
    return conf.Int(X509_IE_CHECK_RESULT);
  }
};

TEST_F(X509RchTest, CrlsAreDownloadedCheckedRefreshedConditionallyAndShared) {
  MakeCa();
  StartAll();
  CrlLoad(Url("crl.der"));
  // A load is not confirmed to its sender, so the test polls until the body's row appears. The
  // server's log is printed if it never does.
  ASSERT_TRUE(Eventually([&] { return Value("select count(*) from x509_crl_data") == "1"; })) << Read(Path("http.log"));
  EXPECT_EQ(X509_E_CHECK_RESULT_REVOKED, CrlCheck("bad.pem", Url("crl.der")));
  EXPECT_EQ(X509_E_CHECK_RESULT_OK, CrlCheck("good.pem", Url("crl.der")));
  // The body must be stored byte for byte. md5sum prints 32 hex digits before the file name, and
  // only these are compared.
  EXPECT_EQ(Value("select md5(Data) from x509_crl_data"),
            Sh("md5sum www/crl.der").substr(0, 32));

  // The next check asks with the validators of the last answer: the server says 304.
  KerMess* alarm = New(X509_MNG_MESS_CRL_DP_NEXT_CHECK_ALARM, 512);
  // Sending the alarm by hand starts the refresh at once, without waiting for the point's next
  // check to fall due.
  int32_t ca = atoi(root_.c_str());
  KerMessAddIe(&alarm, &ca, X509_IE_CERT_ID, 4);
  KerMessAddStr(&alarm, X509_IE_CRL_DIST_POINT, Url("crl.der").c_str());
  Send(alarm);
  // The log puts the status right after the quoted request line, so the leading quote keeps a 304
  // elsewhere in the line from matching.
  ASSERT_TRUE(Eventually([&] { return Read(Path("http.log")).find("\" 304 ") != std::string::npos; }))
      << Read(Path("http.log"));

  // A second point serving the same bytes shares the body.
  CrlLoad(Url("copy.der"));
  // One body row used by two points: the count rises to 2 while x509_crl_data keeps a single row.
  ASSERT_TRUE(Eventually([&] { return Value("select RefCount from x509_crl_data") == "2"; }));
  EXPECT_EQ("1", Value("select count(*) from x509_crl_data"));
  EXPECT_EQ("2", Value("select count(*) from x509_crl_dist_point"));
}

TEST_F(X509RchTest, ABadCrlOrAMissingPointEndsThePointAndChecksAreUnavailable) {
  MakeCa();
  // The forged CRL is built from the same database but issued and signed by Other, so its
  // signature does not verify with Test Root's key.
  Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 3 -subj '/CN=Other' && "
     "openssl ca -config ca.cnf -gencrl -keyfile other.key -cert other.pem -out other.crl 2>/dev/null; "
     "openssl crl -in other.crl -outform DER -out www/forged.der");
  const int redirector = Serve("python3 " + std::string(X509_TEST_SOURCE_DIR) + "/redirect_server.py 0", "redirect.log");
  StartAll();
  // The redirect target follows /to/ percent-encoded, so that its own colon and slashes stay
  // within one path segment of the redirecting server's URL.
  const std::string via = "http://127.0.0.1:" + std::to_string(redirector) + "/to/";
  struct Case {
    const char* Name;
    std::string Url;
  } cases[] = {{"a CRL signed by another key", Url("forged.der")},
               {"a point that answers 404", Url("missing.der")},
               {"an https point", "https://127.0.0.1:" + std::to_string(crlPort_) + "/crl.der"},
               {"a redirect to https", via + "https%3A%2F%2F127.0.0.1%3A" + std::to_string(crlPort_) + "%2Fcrl.der"},
               {"a redirect to a loopback address", via + "http%3A%2F%2F127.0.0.1%3A" + std::to_string(crlPort_) +
                                                        "%2Fcrl.der"},
               {"a redirect to a link-local address", via + "http%3A%2F%2F169.254.0.1%2Fcrl.der"}};
  for (const Case& c : cases) {
    CrlLoad(c.Url);
    // bad.pem is on the real CRL, so a point that had been accepted by mistake would give REVOKED
    // here instead of CRL_UNAVAILABLE.
    EXPECT_EQ(X509_E_CHECK_RESULT_CRL_UNAVAILABLE, CrlCheck("bad.pem", c.Url)) << c.Name;
  }
  // The forged CRL was downloaded, but no body may remain from it.
  EXPECT_EQ("0", Value("select count(*) from x509_crl_data"));
  // Neither the https address nor a redirect's target was fetched.
  EXPECT_EQ(std::string::npos, Read(Path("http.log")).find("GET /crl.der")) << Read(Path("http.log"));
  // Shows that the redirecting server did answer, so the redirect cases failed because of their
  // targets and not because the server was down.
  EXPECT_NE(std::string::npos, Read(Path("redirect.log")).find("302")) << Read(Path("redirect.log"));
}

TEST_F(X509RchTest, OcspAnswersTryTheNextAddressOnUnknownAndRefuseOtherSchemesButSystemChecksEndWithTheirFirstAnswer) {
  MakeCa();
  StartAll();
  const std::string responder = "http://127.0.0.1:" + std::to_string(ocspPort_) + "/";
  // A port that was free a moment ago, so nothing is expected to listen there and the connection
  // fails.
  const std::string nobody = "http://127.0.0.1:" + std::to_string(zrtest::FreeLoopbackPort()) + "/";
  struct Case {
    const char* Name;
    const char* Pem;
    std::vector<std::string> Urls;
    int32_t Result;
  } cases[] = {
      {"revoked", "bad.pem", {responder}, X509_E_CHECK_RESULT_REVOKED},
      {"good after an address without responder", "good.pem", {nobody, responder}, X509_E_CHECK_RESULT_OK},
      {"unknown everywhere", "stranger.pem", {responder, responder}, X509_E_CHECK_RESULT_OCSP_UNAVAILABLE},
      {"no responder", "good.pem", {nobody}, X509_E_CHECK_RESULT_OCSP_UNAVAILABLE},
      {"https and file addresses", "good.pem", {"https://127.0.0.1:1/", "file:///etc/passwd"},
       X509_E_CHECK_RESULT_OCSP_UNAVAILABLE},
  };
  // Without a system id these checks run against the stored root, where a failed or unknown answer
  // moves on to the next address.
  for (const Case& c : cases) EXPECT_EQ(c.Result, OcspCheck(c.Pem, c.Urls)) << c.Name;

  // A system check (issuer known only from the chain) ends with its first response: an address
  // without a responder leaves it unavailable and the next address is not asked.
  auto asked = [&] {
    // Counts the POST request lines in the responder's log, one for each query that reached it.
    std::string log = Read(Path("ocsp.log"));
    size_t n = 0;
    for (size_t at = log.find("\"POST "); at != std::string::npos; at = log.find("\"POST ", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(X509_E_CHECK_RESULT_REVOKED, OcspCheck("bad.pem", {responder}, -1));
  // The https address is refused before a download starts, so it yields no response and the
  // responder behind it is still asked.
  EXPECT_EQ(X509_E_CHECK_RESULT_OK, OcspCheck("good.pem", {"https://127.0.0.1:1/", responder}, -2));
  size_t before = asked();
  EXPECT_EQ(X509_E_CHECK_RESULT_OCSP_UNAVAILABLE, OcspCheck("good.pem", {nobody, responder}, -3));
  EXPECT_EQ(X509_E_CHECK_RESULT_OCSP_UNAVAILABLE, OcspCheck("stranger.pem", {responder, responder}, -4));
  // The check that begins with nobody ends without reaching the responder, and the one for
  // stranger stops after its first unknown: 0 + 1 queries, although three responder addresses were
  // given.
  EXPECT_EQ(before + 1, asked()) << Read(Path("ocsp.log"));
}

// The downloads are the framework HTTP client's: its requests and responses are counted, and with
// no client registered nothing is fetched at all.
TEST_F(X509RchTest, DownloadsGoThroughTheRegisteredHttpClientAndNothingIsFetchedWithoutOne) {
  MakeCa();
  StartAll();
  // The counters run for the whole process and earlier tests have moved them, so only differences
  // mean anything.
  const X509HttpWebCounters before = X509HttpWebCountersRead();
  CrlLoad(Url("crl.der"));
  ASSERT_TRUE(Eventually([&] { return Value("select count(*) from x509_crl_data") == "1"; })) << Read(Path("http.log"));
  EXPECT_EQ(X509_E_CHECK_RESULT_REVOKED, CrlCheck("bad.pem", Url("crl.der")));
  const std::string responder = "http://127.0.0.1:" + std::to_string(ocspPort_) + "/";
  EXPECT_EQ(X509_E_CHECK_RESULT_OK, OcspCheck("good.pem", {responder}));
  const X509HttpWebCounters after = X509HttpWebCountersRead();
  // One GET for the CRL and one POST for the OCSP query. The CRL check between them uses the
  // stored list and downloads nothing.
  EXPECT_EQ(before.Requests + 2, after.Requests);
  EXPECT_EQ(before.Responses + 2, after.Responses);

  // Takes the client away while the manager keeps running, so the loads that follow find none.
  X509HttpRegister(nullptr);
  // This has to be a new point: crl.der is already stored and could be checked without any
  // download.
  CrlLoad(Url("copy.der"));
  EXPECT_EQ(X509_E_CHECK_RESULT_CRL_UNAVAILABLE, CrlCheck("bad.pem", Url("copy.der")));
  EXPECT_EQ(X509_E_CHECK_RESULT_OCSP_UNAVAILABLE, OcspCheck("good.pem", {responder}));
  EXPECT_EQ(std::string::npos, Read(Path("http.log")).find("GET /copy.der")) << Read(Path("http.log"));
  EXPECT_NE(std::string::npos, x509test::LogText().find("no HTTP client is registered")) << x509test::LogText();
  EXPECT_EQ(after.Requests, X509HttpWebCountersRead().Requests);
}

// A redirect to a loopback address is refused by the client's vetting before the hop: the target
// is never asked and the point ends; a relative redirect on a loopback server is refused alike.
TEST_F(X509RchTest, ARedirectToLoopbackIsRefusedThroughTheHttpClient) {
  MakeCa();
  const int redirector = Serve("python3 " + std::string(X509_TEST_SOURCE_DIR) + "/redirect_server.py 0", "redirect.log");
  StartAll();
  const std::string via = "http://127.0.0.1:" + std::to_string(redirector) + "/to/";
  // The relative target decodes to "/crl.der" and is resolved against the redirecting server,
  // which gives a loopback address again.
  struct Case {
    const char* Name;
    std::string Url;
  } cases[] = {
      {"an absolute loopback target", via + "http%3A%2F%2F127.0.0.1%3A" + std::to_string(crlPort_) + "%2Fcrl.der"},
      {"a relative target on the redirecting server", via + "%2Fcrl.der"},
  };
  for (const Case& c : cases) {
    const X509HttpWebCounters before = X509HttpWebCountersRead();
    CrlLoad(c.Url);
    EXPECT_EQ(X509_E_CHECK_RESULT_CRL_UNAVAILABLE, CrlCheck("bad.pem", c.Url)) << c.Name;
    const X509HttpWebCounters after = X509HttpWebCountersRead();
    EXPECT_EQ(before.RedirectsRefused + 1, after.RedirectsRefused) << c.Name;
    // The one request is the first hop. The target is refused before SendHop runs a second time,
    // so it adds nothing.
    EXPECT_EQ(before.Requests + 1, after.Requests) << c.Name << ": only the redirecting server was asked";
  }
  EXPECT_EQ(std::string::npos, Read(Path("http.log")).find("GET /crl.der")) << Read(Path("http.log"));
}

// A body larger than the transport's window arrives whole (the download gives the window back as
// it takes the data); one announced beyond 64 MiB is refused at its head.
TEST_F(X509RchTest, BodiesAreTakenWholeUpToTheirBoundAndRefusedBeyondIt) {
  MakeCa();
  // 67108865 is 64 * 1048576 + 1, the smallest size over the bound. truncate sets the length
  // without writing data, so the file is quick to make.
  Sh("head -c 3000000 /dev/urandom > www/large.der && truncate -s 67108865 www/huge.der");
  StartAll();
  struct Case {
    const char* Name;
    const char* File;
    int Responses;  // responses received whole
  } cases[] = {{"3 MB that are no CRL", "large.der", 1}, {"64 MiB and one byte", "huge.der", 0}};
  for (const Case& c : cases) {
    const X509HttpWebCounters before = X509HttpWebCountersRead();
    CrlLoad(Url(c.File));
    EXPECT_EQ(X509_E_CHECK_RESULT_CRL_UNAVAILABLE, CrlCheck("bad.pem", Url(c.File))) << c.Name;
    // The random 3 MB body arrives whole and counts, although it is then rejected as a CRL. The
    // huge one is stopped at its head, before OnDone would count it.
    EXPECT_EQ(before.Responses + c.Responses, X509HttpWebCountersRead().Responses) << c.Name;
  }
  // The file was asked for, so the refusal came from the announced length and not from an earlier
  // failure.
  EXPECT_NE(std::string::npos, Read(Path("http.log")).find("GET /huge.der")) << Read(Path("http.log"));
}

// The first IPv4 address of this machine that is neither loopback nor link-local, or empty.
std::string OutsideAddress() {
  ifaddrs* all = nullptr;
  // An empty result makes the redirect test skip itself.
  if (getifaddrs(&all) != 0) return std::string();
  std::string found;
  for (ifaddrs* i = all; i && found.empty(); i = i->ifa_next) {
    // ifa_addr is null for an interface that has no address, so it is tested before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    // In host byte order the top byte is the first octet, so 127 means loopback, and the top half
    // 0xA9FE is 169.254, link-local.
    if ((ip >> 24) == 127 || (ip >> 16) == 0xA9FE) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(all);
  return found;
}

// Redirects between addresses the vetting allows (this machine's own address outside loopback)
// are followed hop by hop, relative ones made absolute: nine lead to the CRL, the tenth ends the
// load before its target is asked.
TEST_F(X509RchTest, RedirectsToAllowedAddressesAreFollowedUpToNine) {
  const std::string host = OutsideAddress();
  // Skips before MakeCa, so no server or key is made for nothing.
  if (host.empty()) GTEST_SKIP() << "this machine has no address outside loopback and link-local";
  MakeCa();
  Sh("cp www/crl.der www/far.der");
  // -u stops Python from holding its output back, so far.log shows each line as soon as it is
  // written.
  const int far = Serve("python3 -u -m http.server --bind " + host + " --directory www 0", "far.log", host.c_str());
  const int redirector = Serve("python3 " + std::string(X509_TEST_SOURCE_DIR) + "/redirect_server.py 0 " + host,
                               "redirect.log", host.c_str());
  StartAll();
  // Builds a URL that leads through the given number of redirects to the file on the far server.
  // The target is percent-encoded to stay one path segment.
  auto chain = [&](int redirects, const std::string& file) {
    return "http://" + host + ":" + std::to_string(redirector) + "/hops/" + std::to_string(redirects) + "/http%3A%2F%2F" +
           host + "%3A" + std::to_string(far) + "%2F" + file;
  };
  const X509HttpWebCounters before = X509HttpWebCountersRead();
  const std::string nine = chain(9, "far.der");
  CrlLoad(nine);
  // The check names the chain's first URL, because a point keeps the address it was loaded by,
  // however many hops lay behind it.
  EXPECT_EQ(X509_E_CHECK_RESULT_REVOKED, CrlCheck("bad.pem", nine)) << Read(Path("redirect.log")) << Read(Path("far.log"));
  // Nine redirecting answers and the CRL itself make ten requests.
  EXPECT_EQ(before.Requests + 10, X509HttpWebCountersRead().Requests);

  // ten.der is never created; the load has to end before anyone asks for it.
  const std::string ten = chain(10, "ten.der");
  CrlLoad(ten);
  EXPECT_EQ(X509_E_CHECK_RESULT_CRL_UNAVAILABLE, CrlCheck("bad.pem", ten));
  // Ten more requests, all to the redirecting server. Its tenth 302 takes Redirects to 10, past
  // the limit of 9, and no further hop is sent.
  EXPECT_EQ(before.Requests + 20, X509HttpWebCountersRead().Requests) << "ten redirects asked, their target never";
  // Running out of hops is not a refused target, so this counter stays where it was.
  EXPECT_EQ(before.RedirectsRefused, X509HttpWebCountersRead().RedirectsRefused);
  EXPECT_NE(std::string::npos, Read(Path("far.log")).find("GET /far.der")) << Read(Path("far.log"));
  EXPECT_EQ(std::string::npos, Read(Path("far.log")).find("GET /ten.der")) << Read(Path("far.log"));
}

TEST(X509HttpUrls, OnlyHttpIsFetchedAndRedirectsNeverReachLoopbackOrLinkLocal) {
  // Nothing is fetched here, so the addresses need not exist. Literal addresses resolve without a
  // name server; localhost goes through the machine's own lookup. The same loopback URL is allowed
  // as a job's address and refused as a redirect.
  struct Case {
    const char* Url;
    bool Redirect;
    bool Allowed;
  } cases[] = {
      {"http://127.0.0.1:8080/crl", false, true},      {"https://example.com/crl", false, false},
      {"file:///etc/passwd", false, false},            {"ldap://example.com/crl", false, false},
      {"http://127.0.0.1:8080/crl", true, false},      {"http://[::1]/crl", true, false},
      {"http://169.254.169.254/latest", true, false},  {"http://localhost/crl", true, false},
      {"http://192.0.2.10/crl", true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Allowed, X509HttpWebUrlAllowed(c.Url, c.Redirect)) << c.Url;
  // The prefix has 18 characters, so the URL has 1118 against a limit of 1023.
  EXPECT_FALSE(X509HttpWebUrlAllowed("http://192.0.2.10/" + std::string(1100, 'a'), false)) << "longer than a target";
  EXPECT_FALSE(X509HttpWebUrlAllowed("http://192.0.2.10/a b", false)) << "a blank";
  // A line break would end the request line early and turn the rest into a header field of its
  // own.
  EXPECT_FALSE(X509HttpWebUrlAllowed("http://192.0.2.10/a\r\nX-Injected: 1", false)) << "a line break";
}

TEST(X509HttpUrls, RedirectTargetsAreMadeAbsoluteAgainstTheUrlTheyAnswered) {
  // The cases cover an absolute target, a kept port, a dropped query, a base without a path, and a
  // target that takes only the base's scheme. The last one resolves to loopback without complaint,
  // because resolving does not vet: X509HttpWebUrlAllowed has to be called on the result.
  struct Case {
    const char* Base;
    const char* Location;
    const char* Resolved;
  } cases[] = {
      {"http://a.test/x/y.crl", "http://b.test/z.crl", "http://b.test/z.crl"},
      {"http://a.test/x/y.crl", "https://b.test/z.crl", "https://b.test/z.crl"},
      {"http://a.test:81/x/y.crl", "/z.crl", "http://a.test:81/z.crl"},
      {"http://a.test/x/y.crl?q=1", "z.crl", "http://a.test/x/z.crl"},
      {"http://a.test", "z.crl", "http://a.test/z.crl"},
      {"http://a.test/x/y.crl", "//127.0.0.1/z.crl", "http://127.0.0.1/z.crl"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Resolved, X509HttpWebResolve(c.Base, c.Location)) << c.Base << " " << c.Location;
}

}  // namespace
