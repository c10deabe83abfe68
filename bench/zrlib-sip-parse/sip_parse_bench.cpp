// SIP message parsing to typed fields beside libosip2 and sofia-sip, same bytes, same run,
// alternating rounds; medians, allocations per message, load average. See README.md.
#define SIP_BENCH_ALLOC_IMPL
#include "bench/zrlib-sip-parse/bench_alloc.h"

#include <osipparser2/osip_parser.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_protos.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/sip/syntax/SipParser.h"

namespace {

// Has no body and already says Content-Length: 0, so main uses it as it stands.
const char kRegister[] =
    "REGISTER sip:capture.test SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:39279;branch=z9hG4bK-13544-1-4;rport\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Capture User\" <sip:alice@capture.test>;tag=13544SIPpTag01\r\n"
    "To: <sip:alice@capture.test>\r\n"
    "Call-ID: 1-13544@127.0.0.1\r\n"
    "CSeq: 2 REGISTER\r\n"
    "Contact: <sip:alice@127.0.0.1:39279;transport=UDP;ob>;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-00a0c91e6bf6>\"\r\n"
    "Authorization: Digest username=\"alice\",realm=\"capture.test\",uri=\"sip:capture.test\","
    "nonce=\"Y+Vw9GPlb8jD0Q3Xr1m9C7b6P2l8ZQxk\",response=\"4d5c3b8f1f7b7e6d0a1e2f3c4b5a6978\",algorithm=MD5\r\n"
    "Expires: 60\r\n"
    "User-Agent: sipp\r\n"
    "Content-Length: 0\r\n\r\n";

// Not to be fed directly: main passes it through WithLength, which makes the Content-Length agree
// with the SDP below. The body can therefore be edited without counting bytes by hand.
const char kInvite[] =
    "INVITE sip:bob@192.0.2.20:5060;transport=udp SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.30:5060;branch=z9hG4bK7d2c.2f4b9e1a3c5d7e9f0a1b2c3d4e5f6071.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.31:5060;branch=z9hG4bKa1b2.c3d4e5f60718293a4b5c6d7e8f901234.0;received=192.0.2.41\r\n"
    "Via: SIP/2.0/UDP 192.0.2.42:5070;branch=z9hG4bKdfc44da17b563b9e;rport=5070;received=192.0.2.42\r\n"
    "Record-Route: <sip:192.0.2.30;lr;ftag=1be8bf3d5bf631c8>\r\n"
    "Record-Route: <sip:192.0.2.31;lr;ftag=1be8bf3d5bf631c8;did=0a1.b2c3>\r\n"
    "Record-Route: <sip:192.0.2.32:5080;transport=tcp;lr;r2=on;ftag=1be8bf3d5bf631c8>\r\n"
    "Contact: <sip:alice-0x563c3921e340@192.0.2.42:5070>\r\n"
    "Max-Forwards: 67\r\n"
    "To: <sip:bob@example.org>\r\n"
    "From: \"Alice\" <sip:alice@example.org>;tag=1be8bf3d5bf631c8\r\n"
    "Call-ID: 071f9f351ef69ebb\r\n"
    "CSeq: 39947 INVITE\r\n"
    "User-Agent: baresip v1.0.0 (x86_64/linux)\r\n"
    "Allow: INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY,SUBSCRIBE,INFO,MESSAGE,REFER\r\n"
    "Supported: replaces,norefersub\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 291\r\n\r\n"
    "v=0\r\n"
    "o=- 1594413893 3286004880 IN IP4 192.0.2.42\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.42\r\n"
    "t=0 0\r\n"
    "m=audio 10230 RTP/AVP 96 9 0 8 101\r\n"
    "a=rtpmap:96 opus/48000/2\r\n"
    "a=fmtp:96 stereo=1;sprop-stereo=1\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=sendrecv\r\n";

const char kOk[] =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:32779;rport=32779;branch=z9hG4bK47008d258f0a81f0;received=127.0.0.1\r\n"
    "From: <sip:alice@127.0.0.1:57499>;tag=6cd51176421eb50d\r\n"
    "To: <sip:alice@127.0.0.1:57499>;tag=f0de442ff53b3df34063c48a982859c4.e37f72af\r\n"
    "Call-ID: f58b316dd189100b\r\n"
    "CSeq: 4150 REGISTER\r\n"
    "Contact: <sip:alice-0x5593f414f340@127.0.0.1:32779>;expires=60\r\n"
    "Expires: 60\r\n"
    "Server: kamailio (5.6.3 (x86_64/linux))\r\n"
    "Content-Length: 0\r\n\r\n";

// Text is a std::string so that its size is known beforehand and no contender spends time on
// strlen.
struct Message {
  const char* Name;
  std::string Text;
};

// The Content-Length of a text set to its body's size.
std::string WithLength(std::string text) {
  // Needs both the blank line and a "Content-Length: " header (16 characters with the space) in
  // the text, as neither search is checked.
  size_t body = text.find("\r\n\r\n") + 4;
  size_t at = text.find("Content-Length: ") + 16;
  // The new number is worked out before the replacement, so a change in its digit count doesn't
  // disturb it. For kInvite the 291 becomes 310; in a stream, a length of 291 would leave 19 body
  // bytes to be taken for the start of the next message.
  text.replace(at, text.find("\r\n", at) - at, std::to_string(text.size() - body));
  return text;
}

// Ours: one parser per connection (datagram or stream mode), each message taken as its fields.
struct Ours {
  // The parser lives across operations, so its set-up is not in the timing, whereas Osip and Sofia
  // make a new message object each time. Call Datagram on an object built with false and Stream on
  // one built with true.
  BnfParser P;
  explicit Ours(bool stream) {
    SipParserConfig c;
    SipParserConfigInit(&c);
    c.Stream = stream ? 1 : 0;
    SipParserInit(&P, &c);
  }
  ~Ours() { SipParserDestroy(&P); }
  void Datagram(const std::string& m) {
    // A datagram ends with its packet, so the end of input is signalled before the message is
    // taken.
    BnfParserFeed(&P, m.data(), uint32_t(m.size()));
    BnfParserEndOfInput(&P);
    Take();
  }
  void Stream(const std::string& m) {
    // No end of input here: the connection goes on, and the Content-Length tells where the message
    // stops.
    BnfParserFeed(&P, m.data(), uint32_t(m.size()));
    Take();
  }
  void Take() {
    // Takes messages until none is left, so the next operation starts with an empty parser. The
    // messages taken belong to the caller and are released here, also after their result has been
    // checked.
    while (KerMess* m = BnfParserTakeMessage(&P, nullptr, nullptr)) {
      SIP_S_MSG_PARSER_DESC d{};
      SipParserDescOf(m, &d);
      if (d.Result != 0) abort();
      KerMessRelease(m);
    }
  }
};

// Relies on the parser_init call in main. Creating and freeing the message object is part of the
// operation.
void Osip(const std::string& m) {
  osip_message_t* msg = nullptr;
  osip_message_init(&msg);
  if (osip_message_parse(msg, m.data(), m.size()) != 0) abort();
  osip_message_free(msg);
}

void Sofia(const std::string& m) {
  msg_t* msg = msg_make(sip_default_mclass(), 0, m.data(), ssize_t(m.size()));
  sip_t* sip = msg ? sip_object(msg) : nullptr;
  // Covers three failures: no message made, no SIP object in it, and a header that sofia-sip put
  // on its error list. The sip pointer belongs to msg and goes with it in msg_destroy.
  if (!sip || sip->sip_error) abort();
  msg_destroy(msg);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15, iterations = 20000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help") {
      printf("usage: bench_zrlib_sip_parse [--rounds N] [--iterations N]\n"
             "SIP parsing to typed fields: ours (datagram, stream) beside libosip2 and sofia-sip.\n");
      return 0;
    }
    if (a == "--rounds" && i + 1 < argc) rounds = atoi(argv[++i]);
    if (a == "--iterations" && i + 1 < argc) iterations = atoi(argv[++i]);
  }
  // libosip2 has to set up its parser tables before the first osip_message_parse.
  if (parser_init() != 0) return 1;
  double loadStart = BenchLoadAverage();
  Message messages[] = {{"REGISTER with Authorization", kRegister},
                        {"INVITE, SDP, 3 Via, 3 Record-Route", WithLength(kInvite)}, {"200 OK to REGISTER", kOk}};
  printf("%-36s %6s | %-10s %12s %10s %8s | %s\n", "message", "bytes", "contender", "ns/msg", "msgs/s", "MB/s",
         "allocs/msg");
  for (Message& m : messages) {
    // Fresh parsers for each input, shared by the warm-up, the allocation count and all timed
    // rounds of that input.
    Ours datagram(false), stream(true);
    // The order is relied on below: 0 and 1 are ours, the anchors start at 2.
    std::vector<SipBenchCase> cases = {
        {"ours dgram", [&] { datagram.Datagram(m.Text); }, {}, 0},
        {"ours stream", [&] { stream.Stream(m.Text); }, {}, 0},
        {"libosip2", [&] { Osip(m.Text); }, {}, 0},
        {"sofia-sip", [&] { Sofia(m.Text); }, {}, 0},
    };
    // The variable is an index from 0 to 3 in the order above, so 2 runs libosip2 alone. The
    // braces copy the chosen case before the vector is overwritten.
    if (const char* only = getenv("SIP_BENCH_ONLY")) cases = {cases[size_t(atoi(only))]};  // for profiling
    SipBenchRun(cases, rounds, iterations);
    // With a single case there are no anchors to index, so only its time is printed.
    if (cases.size() < 4) {
      for (SipBenchCase& c : cases) printf("%-36s | %-10s %12.0f\n", m.Name, c.Name.c_str(), BenchMedian(c.NsPerOp));
      continue;
    }
    double best = 0;
    // Finds the faster anchor; best == 0 means none has been looked at yet.
    for (size_t k = 2; k < cases.size(); ++k) {
      double ns = BenchMedian(cases[k].NsPerOp);
      if (best == 0 || ns < best) best = ns;
    }
    for (SipBenchCase& c : cases) {
      double ns = BenchMedian(c.NsPerOp);
      // MB are 1e6 bytes: a 500-byte message at 2000 ns gives 500000 msgs/s and 250.0 MB/s.
      printf("%-36s %6zu | %-10s %12.0f %10.0f %8.1f | %.1f\n", m.Name, m.Text.size(), c.Name.c_str(), ns, 1e9 / ns,
             1e9 / ns * double(m.Text.size()) / 1e6, c.AllocsPerOp);
    }
    // Anchor time over our time: 3000 ns for the faster anchor and 1500 ns for ours prints 2.00x.
    printf("%-36s %6s | ratio vs the faster anchor: dgram %.2fx, stream %.2fx\n", "", "",
           best / BenchMedian(cases[0].NsPerOp), best / BenchMedian(cases[1].NsPerOp));
    // The work the rule machine does per message whatever the speed: rules pushed, and the bytes
    // of typed fields in the kernel message it hands over.
    uint32_t pushes = datagram.P.Pushes;
    // One more message outside the timing, with the steps of Datagram but without Take, because
    // the message itself is needed for its size.
    BnfParserFeed(&datagram.P, m.Text.data(), uint32_t(m.Text.size()));
    BnfParserEndOfInput(&datagram.P);
    // The counter runs on over the parser's life, so the difference gives the share of this one
    // message.
    pushes = datagram.P.Pushes - pushes;
    KerMess* out = BnfParserTakeMessage(&datagram.P, nullptr, nullptr);
    printf("%-36s %6s | %u rules pushed, %u bytes of fields in the message\n", "", "", pushes, out ? out->Len : 0);
    // out may be null, in which case 0 bytes were printed and there is nothing to release.
    if (out) KerMessRelease(out);
  }
  // The load at both ends shows whether other work on the machine may have disturbed the figures.
  printf("load average %.2f at the start, %.2f at the end; %d rounds of %d messages each, medians\n", loadStart,
         BenchLoadAverage(), rounds, iterations);
  return 0;
}
