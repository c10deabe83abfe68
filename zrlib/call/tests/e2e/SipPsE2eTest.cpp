// SIP calls through the whole server, seen from the stations: how a cancel, a refusal and a hang-up
// reach the other side, re-INVITEs of the caller, calls without an offer, INFO and OPTIONS in a call,
// the media probe of a silent leg, fake alerting, calls to users nobody can reach, call control's
// own refusals, a SIPS port's listeners and a baresip call with its RTP. The stations are played by
// the test itself (SipUa: a UDP socket on loopback, digest credentials answered), so a test decides
// what each side sends and when. Everything runs on port 9 of fixture-sipps.sql, loaded by the
// first test that needs it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/call/tests/e2e/E2eServer.h"

namespace {

using e2e::E2eServer;
using e2e::Eventually;

std::string Md5Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += hex[d[i] >> 4], out += hex[d[i] & 15];
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}
std::string Hdr(const std::string& msg, const std::string& name) {
  return Trim(e2e::Header(msg.substr(0, msg.find("\r\n\r\n")), name));
}
std::string Body(const std::string& msg) {
  size_t at = msg.find("\r\n\r\n");
  return at == std::string::npos ? "" : msg.substr(at + 4);
}
int Status(const std::string& msg) {
  return msg.rfind("SIP/2.0 ", 0) == 0 ? atoi(msg.c_str() + 8) : 0;
}
std::string FirstLine(const std::string& msg) {
  return msg.substr(0, msg.find("\r\n"));
}
// A parameter of a header value (the To tag), "" without it.
std::string Param(const std::string& value, const std::string& name) {
  std::smatch m;
  if (std::regex_search(value, m, std::regex(";" + name + "=([^;>, ]+)"))) return m[1];
  return "";
}
// The URI in a header value's angle brackets (a Contact).
std::string UriOf(const std::string& value) {
  size_t a = value.find('<'), b = value.find('>');
  return a == std::string::npos || b == std::string::npos ? value : value.substr(a + 1, b - a - 1);
}

std::string Sdp(int mediaPort, const std::string& direction, int version = 1) {
  return "v=0\r\no=- 1 " + std::to_string(version) +
         " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(mediaPort) +
         " RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 "
         "telephone-event/8000\r\na=" +
         direction + "\r\n";
}

// The answer to an offer's direction.
std::string Answering(const std::string& offer) {
  if (offer.find("a=sendonly") != std::string::npos) return "recvonly";
  if (offer.find("a=recvonly") != std::string::npos) return "sendonly";
  if (offer.find("a=inactive") != std::string::npos) return "inactive";
  return "sendrecv";
}

// A station's UDP port between two of its user agents: held by an unread socket, so that what the
// server still sends there meanwhile (a late repeat of the last call's requests) goes with the
// socket instead of coming back to the server as unreachable.
class ParkedPorts {
 public:
  static void Park(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = e2e::LoopbackAddr(port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::lock_guard<std::mutex> g(Mutex());
      Fds()[port] = fd;
    } else if (fd >= 0) {
      close(fd);
    }
  }
  static void Release(int port) {
    std::lock_guard<std::mutex> g(Mutex());
    if (auto it = Fds().find(port); it != Fds().end()) {
      close(it->second);
      Fds().erase(it);
    }
  }
 private:
  static std::mutex& Mutex() {
    static std::mutex mu;
    return mu;
  }
  static std::map<int, int>& Fds() {  // port to socket, guarded by Mutex()
    static std::map<int, int> fds;
    return fds;
  }
};

// One side of a call: a SIP user agent on a loopback UDP port toward the server's port. It keeps
// every message it receives for the test to take in order of arrival; OPTIONS probes are answered
// with ProbeAnswer at once (0: left to the test), and with AnswerReinvites a re-INVITE of the server
// is answered 200 with an answer of its direction.
// Over UDP the server sends a request again until it hears an answer, and under load a repeat may
// come after the answer, even in a later call. The agent treats a request of the same Call-ID and
// CSeq as one it got before as a repeat, as a UAS does: one it answered gets its last response
// again, one the test still holds is left to the test's answer, and neither is kept for the test
// again. What the agents of a port got is kept for the binary, as the station's port is.
class SipUa {
 public:
  struct Dialog {
    std::string CallId, LocalTag, RemoteTag, Target, To;
    int CSeq = 0;
    std::string InviteBranch;  // the last INVITE's, for its CANCEL
    std::string InviteVia;
    std::string FarCallId;  // the Call-ID of the other side's leg, when the test knows it
  };

  SipUa(const std::string& user, int localPort, int serverPort)
      : user_(user),
        port_(localPort),
        server_(serverPort),
        media_(e2e::FreeMediaPort()),
        tx_(TransactionsOf(localPort)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = e2e::LoopbackAddr(localPort);
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ParkedPorts::Release(localPort);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (bound_) reader_ = std::thread([this] { Read(); });
  }
  ~SipUa() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    if (bound_) ParkedPorts::Park(port_);
  }
  bool Bound() const { return bound_; }
  int Media() const { return media_; }
  std::atomic<int> ProbeAnswer{200};
  std::atomic<bool> AnswerReinvites{true};
  std::atomic<int> Probes{0};

  void Send(const std::string& text) { SendTo(text, e2e::LoopbackAddr(server_), ""); }

  // The first message not taken yet for which pred holds (called with the agent's lock held),
  // taken; "" after limitMs.
  std::string Wait(const std::function<bool(const std::string&)>& pred, int limitMs = 15000) {
    std::unique_lock<std::mutex> g(mu_);
    std::string got;
    cv_.wait_for(g, std::chrono::milliseconds(limitMs), [&] {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it)
        if (pred(*it)) {
          got = *it;
          inbox_.erase(it);
          return true;
        }
      return false;
    });
    if (IsNewInvite(got)) tx_.calls.insert(Hdr(got, "Call-ID"));
    return got;
  }
  std::string WaitRequest(const std::string& method, int limitMs = 15000) {
    return Wait([&](const std::string& m) { return m.rfind(method + " ", 0) == 0; }, limitMs);
  }
  // A request of the method in the call of this Call-ID (any call's when it is "").
  std::string WaitInCall(const std::string& method, const std::string& callId, int limitMs = 15000) {
    return Wait(
        [&](const std::string& m) {
          return m.rfind(method + " ", 0) == 0 && (callId.empty() || Hdr(m, "Call-ID") == callId);
        },
        limitMs);
  }
  // The INVITE of a call new to the station: no To tag, and a Call-ID no INVITE taken before had.
  std::string WaitCall(int limitMs = 15000) {
    return Wait([&](const std::string& m) { return IsNewInvite(m) && !tx_.calls.count(Hdr(m, "Call-ID")); },
                limitMs);
  }
  // The ACK of the final response to this INVITE received.
  std::string WaitAck(const std::string& invite, int limitMs = 15000) {
    const std::string want = KeyOf(invite, "ACK");
    return Wait([&](const std::string& m) { return m.rfind("ACK ", 0) == 0 && KeyOf(m) == want; }, limitMs);
  }
  // A response to the request of this CSeq number and method: a final one (minStatus 200), or the
  // first at or above minStatus.
  std::string WaitResponse(const Dialog& d, int cseq, const std::string& method, int minStatus = 200,
                           int limitMs = 15000) {
    const std::string want = std::to_string(cseq) + " " + method;
    return Wait(
        [&](const std::string& m) {
          return Status(m) >= minStatus && Hdr(m, "CSeq") == want && Hdr(m, "Call-ID") == d.CallId;
        },
        limitMs);
  }
  // Every message received so far for which pred holds, in order of arrival (taken or not,
  // retransmissions and those answered at once too).
  std::vector<std::string> Received(const std::function<bool(const std::string&)>& pred) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& m : received_)
      if (pred(m)) out.push_back(m);
    return out;
  }
  // What the agent sent and received, a line each with its Call-ID and CSeq.
  std::string Log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }

  // A new dialog toward the number.
  Dialog NewCall(const std::string& number) {
    Dialog d;
    const int n = ++calls_;
    d.CallId = "sipps-" + user_ + "-" + std::to_string(n) + "-" + std::to_string(getpid()) + "@127.0.0.1";
    d.LocalTag = "ua" + user_ + "t" + std::to_string(n);
    d.Target = "sip:" + number + "@127.0.0.1:" + std::to_string(server_);
    d.To = "<" + d.Target + ">";
    return d;
  }

  std::string Request(Dialog& d, const std::string& method, const std::string& extra, const std::string& body,
                      const std::string& auth = "") {
    const std::string branch = "z9hG4bK" + user_ + "b" + std::to_string(++branches_);
    std::string r = method + " " + d.Target + " SIP/2.0\r\n";
    const std::string via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) + ";branch=" + branch + ";rport";
    r += "Via: " + via + "\r\n";
    r += "From: <sip:" + user_ + "@127.0.0.1:" + std::to_string(server_) + ">;tag=" + d.LocalTag + "\r\n";
    r += "To: " + d.To + (d.RemoteTag.empty() ? "" : ";tag=" + d.RemoteTag) + "\r\n";
    r += "Call-ID: " + d.CallId + "\r\nCSeq: " + std::to_string(d.CSeq) + " " + method + "\r\n";
    r += "Contact: <sip:" + user_ + "@127.0.0.1:" + std::to_string(port_) + ">\r\nMax-Forwards: 70\r\n";
    if (!auth.empty()) r += auth;
    r += extra;
    if (!body.empty() && extra.find("Content-Type") == std::string::npos && method != "INFO")
      r += "Content-Type: application/sdp\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (method == "INVITE") d.InviteBranch = branch, d.InviteVia = via;
    return r;
  }

  // The credentials for the dialog's next request of this method: the request goes once without,
  // the port's digest challenge (it asks for one on every request but ACK and CANCEL) is
  // acknowledged and answered; "" when a final other than 401/407 came (*first holds it).
  std::string Authorize(Dialog& d, const std::string& method, const std::string& extra = "",
                        const std::string& body = "", std::string* first = nullptr) {
    ++d.CSeq;
    const std::string target = d.Target;
    Send(Request(d, method, extra, body));
    std::string r = WaitResponse(d, d.CSeq, method);
    if (first) *first = r;
    if (Status(r) != 401 && Status(r) != 407) return "";
    if (method == "INVITE") Ack(d, r, true);
    const std::string ch = Hdr(r, Status(r) == 401 ? "WWW-Authenticate" : "Proxy-Authenticate");
    auto p = [&](const std::string& name) {
      std::smatch m;
      if (std::regex_search(ch, m, std::regex(name + "=\"?([^\",]*)\"?"))) return std::string(m[1]);
      return std::string();
    };
    const std::string realm = p("realm"), nonce = p("nonce"), qop = p("qop"), opaque = p("opaque");
    const std::string ha1 = Md5Hex(user_ + ":" + realm + ":e2e-secret"), ha2 = Md5Hex(method + ":" + target);
    std::string auth = "Digest username=\"" + user_ + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                       "\", uri=\"" + target + "\", algorithm=MD5";
    if (qop.find("auth") != std::string::npos) {
      const std::string nc = "00000001", cnonce = "c" + std::to_string(++branches_);
      auth += ", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\", response=\"" +
              Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2) + "\"";
    } else {
      auth += ", response=\"" + Md5Hex(ha1 + ":" + nonce + ":" + ha2) + "\"";
    }
    if (!opaque.empty()) auth += ", opaque=\"" + opaque + "\"";
    return (Status(r) == 401 ? "Authorization: " : "Proxy-Authorization: ") + auth + "\r\n";
  }
  // A request of the dialog with credentials: the CSeq number it went with, 0 when no challenge
  // came (*first holds the answer that came instead).
  int SendAuthed(Dialog& d, const std::string& method, const std::string& extra = "",
                 const std::string& body = "", std::string* first = nullptr) {
    const std::string auth = Authorize(d, method, extra, body, first);
    if (auth.empty()) return 0;
    ++d.CSeq;
    Send(Request(d, method, extra, body, auth));
    return d.CSeq;
  }

  // The ACK of an INVITE's final response: for an error in the INVITE's transaction (its branch),
  // for a 2xx a request of its own, with an answer when given.
  void Ack(Dialog& d, const std::string& response, bool error, const std::string& body = "") {
    std::string r = "ACK " + d.Target + " SIP/2.0\r\n";
    if (error) {
      r += "Via: " + d.InviteVia + "\r\n";
    } else {
      r += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) + ";branch=z9hG4bK" + user_ + "a" +
           std::to_string(++branches_) + ";rport\r\n";
    }
    r += "From: <sip:" + user_ + "@127.0.0.1:" + std::to_string(server_) + ">;tag=" + d.LocalTag + "\r\n";
    r += "To: " + Hdr(response, "To") + "\r\nCall-ID: " + d.CallId +
         "\r\nCSeq: " + Hdr(response, "CSeq").substr(0, Hdr(response, "CSeq").find(' ')) +
         " ACK\r\nMax-Forwards: 70\r\n";
    if (!body.empty()) r += "Content-Type: application/sdp\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Send(r);
  }

  // Takes a 2xx to the dialog's INVITE: the remote tag and target.
  void Established(Dialog& d, const std::string& ok) {
    d.RemoteTag = Param(Hdr(ok, "To"), "tag");
    const std::string contact = UriOf(Hdr(ok, "Contact"));
    if (!contact.empty()) d.Target = contact;
  }

  void Cancel(Dialog& d) {
    std::string r = "CANCEL " + d.Target + " SIP/2.0\r\nVia: " + d.InviteVia + "\r\n";
    r += "From: <sip:" + user_ + "@127.0.0.1:" + std::to_string(server_) + ">;tag=" + d.LocalTag + "\r\n";
    r += "To: " + d.To + "\r\nCall-ID: " + d.CallId + "\r\nCSeq: " + std::to_string(d.CSeq) +
         " CANCEL\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    Send(r);
  }

  // A response to a request received, with our tag on To when it has none.
  void Reply(const std::string& req, int status, const std::string& reason, const std::string& body = "",
             const std::string& extra = "") {
    std::string r = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
    std::istringstream in(req.substr(0, req.find("\r\n\r\n")));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      for (const char* h : {"Via:", "v:", "From:", "f:", "Call-ID:", "i:", "CSeq:"})
        if (strncasecmp(line.c_str(), h, strlen(h)) == 0) r += line + "\r\n";
      if (strncasecmp(line.c_str(), "To:", 3) == 0 || strncasecmp(line.c_str(), "t:", 2) == 0)
        r += line + (line.find(";tag=") == std::string::npos ? ";tag=" + TagFor(req) : "") + "\r\n";
    }
    r += "Contact: <sip:" + user_ + "@127.0.0.1:" + std::to_string(port_) + ">\r\n" + extra;
    if (!body.empty()) r += "Content-Type: application/sdp\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    {
      std::lock_guard<std::mutex> g(mu_);
      tx_.answered[KeyOf(req)] = r;
    }
    Send(r);
  }

  // Our tag in the dialog a request received belongs to: one per Call-ID.
  std::string TagFor(const std::string& req) const {
    return "st" + user_ + "-" + std::to_string(std::hash<std::string>{}(Hdr(req, "Call-ID")) % 1000000);
  }

  // Registers this station's contact (its port) as its number.
  bool Register() {
    Dialog d = NewCall(user_);
    d.Target = "sip:127.0.0.1:" + std::to_string(server_);
    d.To = "<sip:" + user_ + "@127.0.0.1:" + std::to_string(server_) + ">";
    const int cseq = SendAuthed(d, "REGISTER", "Expires: 3600\r\n");
    return cseq && Status(WaitResponse(d, cseq, "REGISTER")) == 200;
  }

 private:
  // What the agents of a port did with the requests they got, by Call-ID and CSeq (KeyOf).
  struct Transactions {
    std::set<std::string> kept;                   // every request received, taken or answered at once
    std::map<std::string, std::string> answered;  // the last response sent to a request
    std::set<std::string> ownAcks;                // the ACKs of INVITEs the agent answered by itself
    std::set<std::string> calls;                  // the Call-IDs of new INVITEs taken
  };
  static Transactions& TransactionsOf(int port) {
    static std::mutex mu;
    static std::map<int, Transactions> ports;  // an entry stays where it is: its agent holds it
    std::lock_guard<std::mutex> g(mu);
    return ports[port];
  }
  // A message's Call-ID and CSeq (with the method given instead of its own when one is).
  static std::string KeyOf(const std::string& m, const std::string& method = "") {
    std::istringstream cseq(Hdr(m, "CSeq"));
    std::string number, own;
    cseq >> number >> own;
    return Hdr(m, "Call-ID") + " " + number + " " + (method.empty() ? own : method);
  }
  static bool IsNewInvite(const std::string& m) {
    return m.rfind("INVITE ", 0) == 0 && Param(Hdr(m, "To"), "tag").empty();
  }

  void SendTo(const std::string& text, const sockaddr_in& to, const char* note) {
    {
      std::lock_guard<std::mutex> g(mu_);
      log_ +=
          "> " + FirstLine(text) + "  [" + Hdr(text, "Call-ID") + " " + Hdr(text, "CSeq") + "]" + note + "\n";
    }
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  std::string user_;
  int port_, server_, media_;
  Transactions& tx_;  // guarded by mu_
  int fd_ = -1;
  bool bound_ = false;
  // Counted for the binary: a Call-ID, tag or branch used by an earlier test's agent on the same
  // port would be taken by the server for that test's dialog or transaction.
  static inline std::atomic<int> calls_{0}, branches_{0};
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::vector<std::string> received_;
  std::string log_;

  void Read() {
    std::vector<char> buf(65536);
    while (!stop_) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) continue;
      std::string text(buf.data(), size_t(n));
      const bool request = Status(text) == 0;
      bool repeat = false, ownAck = false;
      std::string again;
      {
        std::lock_guard<std::mutex> g(mu_);
        log_ += "< " + FirstLine(text) + "  [" + Hdr(text, "Call-ID") + " " + Hdr(text, "CSeq") + "]\n";
        received_.push_back(text);
        if (request) {
          const std::string key = KeyOf(text);
          repeat = !tx_.kept.insert(key).second;
          if (auto it = tx_.answered.find(key); it != tx_.answered.end()) again = it->second;
          ownAck = text.rfind("ACK ", 0) == 0 && tx_.ownAcks.count(key);
        }
      }
      // A repeat of a request answered gets the last response again, where the repeat came from.
      if (repeat && !again.empty()) SendTo(again, from, " again");
      if (repeat || ownAck) continue;
      if (text.rfind("OPTIONS ", 0) == 0 && ProbeAnswer) {
        ++Probes;
        Reply(text, ProbeAnswer, ProbeAnswer == 200 ? "OK" : "Probe");
        continue;
      }
      if (text.rfind("INVITE ", 0) == 0 && AnswerReinvites && !Param(Hdr(text, "To"), "tag").empty()) {
        {
          std::lock_guard<std::mutex> g(mu_);
          tx_.ownAcks.insert(KeyOf(text, "ACK"));
        }
        Reply(text, 200, "OK", Sdp(media_, Answering(Body(text)), 7));
        continue;
      }
      // Responses come again too (a 2xx until the server has our ACK): one copy waits for the test.
      std::lock_guard<std::mutex> g(mu_);
      bool seen = false;
      for (const auto& m : inbox_) seen |= m == text;
      if (!seen) inbox_.push_back(text);
      cv_.notify_all();
    }
  }
};

class SipPsE2e : public ::testing::Test {
 protected:
  E2eServer& s = E2eServer::Get();

  static int& Sip9() {
    static int port = 0;
    return port;
  }
  static std::string& LoadError() {
    static std::string error;
    return error;
  }

  void SetUp() override {
    ASSERT_TRUE(s.ok()) << s.error();
    if (!Sip9() && LoadError().empty()) {
      const int sip = e2e::ListenPort(), rtp = e2e::FreeRtpRange(40);
      // psql's errors go with its output: a failing fixture names its statement.
      const std::string out =
          e2e::Sh(std::string(E2E_DIR "/e2e-server sql ") + e2e::Quote(s.Dir()) + " " +
                  e2e::Quote(e2e::Fixture("fixture-sipps.sql", {{"SIP9", sip}, {"RTP9", rtp}})) + " 2>&1");
      if (s.Sql("select count(*) from CCT_STATIONS where Owner_PortId = 9") != "12")
        LoadError() = "fixture-sipps.sql did not load: " + out;
      else if (!Eventually([&] { return e2e::Listening(sip); }))
        LoadError() = "nothing listens on UDP " + std::to_string(sip);
      else
        Sip9() = sip;
    }
    ASSERT_TRUE(LoadError().empty()) << LoadError();
  }

  std::unique_ptr<SipUa> Ua(const std::string& user) {
    auto ua = std::make_unique<SipUa>(user, e2e::PortOf(user), Sip9());
    EXPECT_TRUE(ua->Bound()) << user;
    return ua;
  }
  std::unique_ptr<SipUa> Station(const std::string& user) {
    auto ua = Ua(user);
    EXPECT_TRUE(ua->Register()) << user << " did not register\n" << ua->Log();
    return ua;
  }

  // A's call to B's number up to B's ringing: B has the INVITE (in *invite) and answered it 180, A
  // heard the 180. The CSeq number of A's INVITE, 0 when it failed.
  int Ring(SipUa& a, SipUa::Dialog& d, SipUa& b, std::string* invite, const std::string& offer = "x") {
    const int cseq = a.SendAuthed(d, "INVITE", "", offer == "x" ? Sdp(a.Media(), "sendrecv") : offer);
    if (!cseq) return 0;
    *invite = b.WaitCall();
    if (invite->empty()) return 0;
    b.Reply(*invite, 180, "Ringing");
    if (Status(a.WaitResponse(d, cseq, "INVITE", 180)) != 180) return 0;
    return cseq;
  }
  // The same call answered by B (with an answer to the server's offer, else an offer of its own) and
  // acknowledged by A (with an answer when the 200 offered): the 200 A got.
  std::string Answered(SipUa& a, SipUa::Dialog& d, SipUa& b, const std::string& offer = "x",
                       std::string* bInvite = nullptr, bool earlyMedia = false) {
    std::string invite;
    const int cseq = Ring(a, d, b, &invite, offer);
    if (!cseq) return "";
    if (bInvite) *bInvite = invite;
    d.FarCallId = Hdr(invite, "Call-ID");
    const std::string body = Body(invite);
    const std::string answer = body.empty() ? Sdp(b.Media(), "sendrecv") : Sdp(b.Media(), Answering(body));
    if (earlyMedia) {
      b.Reply(invite, 183, "Session Progress", answer);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // B's early media play a while
    }
    b.Reply(invite, 200, "OK", answer);
    const std::string ok = a.WaitResponse(d, cseq, "INVITE");
    if (Status(ok) != 200) return "";
    a.Established(d, ok);
    a.Ack(d, ok, false, offer.empty() ? Sdp(a.Media(), "sendrecv") : "");
    if (b.WaitAck(invite).empty()) return "";
    return ok;
  }
  static size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The dialog of a station's side of the server's INVITE, for requests of its own.
  static SipUa::Dialog DialogOf(SipUa& station, const std::string& invite) {
    SipUa::Dialog bd;
    bd.CallId = Hdr(invite, "Call-ID");
    bd.LocalTag = station.TagFor(invite);
    bd.RemoteTag = Param(Hdr(invite, "From"), "tag");
    bd.To = Hdr(invite, "From").substr(0, Hdr(invite, "From").find(';'));
    bd.Target = UriOf(Hdr(invite, "Contact"));
    bd.CSeq = 100;
    return bd;
  }
  // The trace's records naming what (for a failure's message).
  std::string TraceLines(const std::string& what) {
    std::istringstream in(s.Trace());
    std::string out;
    int n = 0;
    for (std::string line; std::getline(in, line) && n < 40;)
      if (line.find(what) != std::string::npos) out += line + "\n", ++n;
    return out;
  }
  // Port 9's RTP port with flags 16 (SYMM_SEND without transcoding: the switch gives each leg the
  // far end's address) while it lives; its flags go back when it goes, and the next test waits until
  // the switch has them.
  struct DirectMedia {
    E2eServer& s;
    std::string flags;
    explicit DirectMedia(E2eServer& server) : s(server) {
      flags = s.Sql("select Flags from MEDIA_RTP_PORT where VirtAddr = 9");
      if (flags.empty()) flags = "27";
    }
    bool On() {
      const size_t updates = CountOf(s.Trace(), "DB_UPDATE_SDP_PORT_IND");
      return s.Sql("update MEDIA_RTP_PORT set Flags = 16 where VirtAddr = 9").empty() &&
             Eventually([&] { return CountOf(s.Trace(), "DB_UPDATE_SDP_PORT_IND") > updates; });
    }
    ~DirectMedia() {
      const size_t before = CountOf(s.Trace(), "DB_UPDATE_SDP_PORT_IND");
      s.Sql("update MEDIA_RTP_PORT set Flags = " + flags + " where VirtAddr = 9");
      Eventually([&] { return CountOf(s.Trace(), "DB_UPDATE_SDP_PORT_IND") > before; });
    }
  };
  // A datagram sent to the loopback port from a socket of its own: the first answer it gets, ""
  // after limitMs.
  static std::string SentAgain(int port, const std::string& text, int limitMs = 15000) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return "";
    timeval tv{limitMs / 1000, (limitMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const sockaddr_in to = e2e::LoopbackAddr(port);
    std::string got;
    if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        ssize_t(text.size())) {
      std::vector<char> buf(65536);
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n > 0) got.assign(buf.data(), size_t(n));
    }
    close(fd);
    return got;
  }
  // A's BYE, and B's answer to the server's one.
  void HangUp(SipUa& a, SipUa::Dialog& d, SipUa& b) {
    const int cseq = a.SendAuthed(d, "BYE");
    EXPECT_EQ(200, Status(a.WaitResponse(d, cseq, "BYE"))) << a.Log();
    const std::string bye = b.WaitInCall("BYE", d.FarCallId);
    EXPECT_FALSE(bye.empty()) << b.Log();
    if (!bye.empty()) b.Reply(bye, 200, "OK");
  }
};

// A cancels while B rings: A's CANCEL is confirmed and its INVITE ends 487; B's INVITE is cancelled
// with the cause of a normal clearing.
TEST_F(SipPsE2e, ACancelAfterRingingEnds487AndCancelsBWithCause16) {
  auto b = Station("271");
  auto a = Ua("270");
  SipUa::Dialog d = a->NewCall("271");
  std::string invite;
  const int cseq = Ring(*a, d, *b, &invite);
  ASSERT_NE(0, cseq) << a->Log() << b->Log();
  a->Cancel(d);
  EXPECT_EQ(200, Status(a->WaitResponse(d, cseq, "CANCEL"))) << a->Log();
  const std::string final = a->WaitResponse(d, cseq, "INVITE");
  EXPECT_EQ(487, Status(final)) << a->Log();
  if (Status(final) >= 300) a->Ack(d, final, true);
  const std::string cancel = b->WaitRequest("CANCEL");
  ASSERT_FALSE(cancel.empty()) << b->Log();
  EXPECT_NE(std::string::npos, Hdr(cancel, "Reason").find("Q.850;cause=16")) << cancel;
  b->Reply(cancel, 200, "OK");
  b->Reply(invite, 487, "Request Terminated");
  EXPECT_FALSE(b->WaitRequest("ACK").empty()) << b->Log();
}

// B's refusals reach A as the same status; a busy and a declined call name their Q.850 cause.
TEST_F(SipPsE2e, BsRefusalsReachAAsTheSameStatus) {
  auto b = Station("271");
  auto a = Ua("270");
  struct Case {
    int status;
    const char* reason;
  };
  for (const Case& k : {Case{486, "Busy Here"}, Case{603, "Decline"}, Case{404, "Not Found"},
                        Case{480, "Temporarily Unavailable"}}) {
    SipUa::Dialog d = a->NewCall("271");
    const int cseq = a->SendAuthed(d, "INVITE", "", Sdp(a->Media(), "sendrecv"));
    ASSERT_NE(0, cseq) << k.status << a->Log();
    const std::string invite = b->WaitRequest("INVITE");
    ASSERT_FALSE(invite.empty()) << k.status << b->Log();
    b->Reply(invite, k.status, k.reason);
    EXPECT_FALSE(b->WaitRequest("ACK").empty()) << k.status << b->Log();
    const std::string final = a->WaitResponse(d, cseq, "INVITE");
    EXPECT_EQ(k.status, Status(final)) << a->Log();
    if (Status(final) >= 300) a->Ack(d, final, true);
    // The cause B's status gave travels with the call: A's answer names it.
    EXPECT_NE(std::string::npos, Hdr(final, "Reason").find("SIP;cause=" + std::to_string(k.status))) << final;
    printf("B's %d reached A as \"%s\", Reason: %s\n", k.status, FirstLine(final).c_str(),
           Hdr(final, "Reason").c_str());
  }
}

// A BYE without Reason is a normal clearing: the other side's BYE names Q.850 cause 16, both ways.
TEST_F(SipPsE2e, AByeWithoutReasonClearsTheOtherSideWithCause16) {
  auto b = Station("271");
  auto a = Ua("270");
  SipUa::Dialog d = a->NewCall("271");
  std::string bInvite1;
  ASSERT_FALSE(Answered(*a, d, *b, "x", &bInvite1).empty()) << a->Log() << b->Log();
  const int cseq = a->SendAuthed(d, "BYE");
  EXPECT_EQ(200, Status(a->WaitResponse(d, cseq, "BYE"))) << a->Log();
  std::string bye = b->WaitInCall("BYE", d.FarCallId);
  ASSERT_FALSE(bye.empty()) << b->Log();
  b->Reply(bye, 200, "OK");
  EXPECT_NE(std::string::npos, Hdr(bye, "Reason").find("Q.850;cause=16")) << bye;

  // The server sends a request again until it hears an answer: under load a repeat of the first
  // call's INVITE or BYE may reach B after B answered it. B answers a repeat again with its last
  // answer (to where it came from), and does not take the INVITE's for the next call.
  for (const std::string& request : {bInvite1, bye}) {
    const std::string again = SentAgain(e2e::PortOf("271"), request);
    EXPECT_EQ(200, Status(again)) << FirstLine(request) << ": B did not answer its repeat\n" << b->Log();
    EXPECT_EQ(Hdr(request, "Call-ID") + " " + Hdr(request, "CSeq"),
              Hdr(again, "Call-ID") + " " + Hdr(again, "CSeq"));
  }

  // B hangs up the next call: its BYE (sent as a plain request of the dialog B answered) reaches A.
  SipUa::Dialog d2 = a->NewCall("271");
  std::string bInvite;
  ASSERT_FALSE(Answered(*a, d2, *b, "x", &bInvite).empty()) << a->Log() << b->Log();
  EXPECT_NE(Hdr(bInvite1, "Call-ID"), Hdr(bInvite, "Call-ID")) << "B took the first call's INVITE again";
  // B's leg is a dialog of its own: a new Call-ID, the caller's number in From, CSeq 1.
  EXPECT_NE(d2.CallId, Hdr(bInvite, "Call-ID"));
  EXPECT_NE(std::string::npos, Hdr(bInvite, "From").find("sip:270@")) << bInvite;
  EXPECT_EQ("1 INVITE", Hdr(bInvite, "CSeq"));
  SipUa::Dialog bd = DialogOf(*b, bInvite);
  // B's BYE, a request of the dialog the server's INVITE made (B's From: its number at the port).
  const int bcseq = b->SendAuthed(bd, "BYE");
  EXPECT_EQ(200, Status(b->WaitResponse(bd, bcseq ? bcseq : bd.CSeq, "BYE"))) << b->Log();
  bye = a->WaitInCall("BYE", d2.CallId);
  ASSERT_FALSE(bye.empty()) << a->Log();
  a->Reply(bye, 200, "OK");
  EXPECT_NE(std::string::npos, Hdr(bye, "Reason").find("Q.850;cause=16")) << bye;
}

// A's re-INVITEs in an answered call: a hold is taken (CP_HOLD_IND) and answered 200, a second
// hold while held is 400, one without SDP 400, the retrieve 200, and an INVITE while A's own is
// still being served 500.
TEST_F(SipPsE2e, TheCallersReinvitesHoldRetrieveAndTheirRefusals) {
  auto b = Station("271");
  auto a = Ua("270");
  SipUa::Dialog d = a->NewCall("271");
  ASSERT_FALSE(Answered(*a, d, *b).empty()) << a->Log() << b->Log();
  // The server keeps the call through every re-INVITE. A BYE of its own fails the test with what
  // the server traced of ending calls (media errors, releases, failed transactions, timers), and
  // both sides answer theirs: unanswered, the server repeats them to the next test's agents on
  // these ports.
  auto endedByServer = [&](const char* when) {
    const std::string bye = a->Wait(
        [&](const std::string& m) { return m.rfind("BYE ", 0) == 0 && Hdr(m, "Call-ID") == d.CallId; }, 0);
    if (bye.empty()) return false;
    a->Reply(bye, 200, "OK");
    const std::string other = b->WaitRequest("BYE");
    if (!other.empty()) b->Reply(other, 200, "OK");
    std::istringstream in(s.Trace("--brief"));
    std::deque<std::string> ending;
    for (std::string line; std::getline(in, line);) {
      if (line.find("DB_POSTGRESQL") != std::string::npos || line.find("X509") != std::string::npos ||
          line.find("TRANS_TIMER") != std::string::npos)
        continue;
      for (const char* what : {"MEDIA_ERROR", "DESTROY", "RELEASE", "FAILED", "LOGOUT", "_TIMER"})
        if (line.find(what) != std::string::npos) {
          ending.push_back(line);
          if (ending.size() > 40) ending.pop_front();
          break;
        }
    }
    std::string traced;
    for (const std::string& line : ending) traced += line + "\n";
    ADD_FAILURE() << "the server ended the call " << when << ", Reason: " << Hdr(bye, "Reason") << "\n"
                  << a->Log() << b->Log() << "the server's trace of ending calls:\n"
                  << traced;
    return true;
  };
  struct Step {
    const char* what;
    std::string sdp;
    int status;
  };
  int version = 2;
  for (const Step& k :
       {Step{"hold", Sdp(a->Media(), "sendonly", version++), 200},
        Step{"hold while held", Sdp(a->Media(), "sendonly", version++), 400}, Step{"no SDP", "", 400},
        Step{"retrieve", Sdp(a->Media(), "sendrecv", version++), 200}}) {
    std::string first;
    int cseq = a->SendAuthed(d, "INVITE", "", k.sdp, &first);
    const std::string r = cseq ? a->WaitResponse(d, cseq, "INVITE") : first;
    EXPECT_EQ(k.status, Status(r)) << k.what << "\n" << a->Log();
    a->Ack(d, r, Status(r) >= 300);
    if (std::string(k.what) == "hold") {
      EXPECT_NE(std::string::npos, Body(r).find("a=recvonly")) << "the answer to a sendonly offer\n" << r;
    }
    // B may get the hold's media change as a re-INVITE of its own, answered by its UA.
  }
  EXPECT_TRUE(Eventually([&] { return s.Trace().find("CP.CP_HOLD_IND") != std::string::npos; }));
  EXPECT_TRUE(Eventually([&] { return s.Trace().find("CP.CP_RETRIEVE_IND") != std::string::npos; }));
  if (endedByServer("after the retrieve")) return;

  // Two re-INVITEs at once: the second, sent before the first is answered, gets 500.
  {
    // Both challenges first, then the two requests back to back with their credentials.
    const std::string hold = Sdp(a->Media(), "sendonly", version++),
                      back = Sdp(a->Media(), "sendrecv", version++);
    const std::string auth1 = a->Authorize(d, "INVITE", "", hold),
                      auth2 = a->Authorize(d, "INVITE", "", back);
    ASSERT_FALSE(auth1.empty() || auth2.empty()) << a->Log();
    const int one = ++d.CSeq;
    a->Send(a->Request(d, "INVITE", "", hold, auth1));
    const int two = ++d.CSeq;
    a->Send(a->Request(d, "INVITE", "", back, auth2));
    const std::string r2 = a->WaitResponse(d, two, "INVITE");
    const std::string r1 = a->WaitResponse(d, one, "INVITE");
    printf("two re-INVITEs at once: the first \"%s\", the second \"%s\"\n", FirstLine(r1).c_str(),
           FirstLine(r2).c_str());
    if (!r2.empty()) a->Ack(d, r2, Status(r2) >= 300);
    if (!r1.empty()) a->Ack(d, r1, Status(r1) >= 300);
    if (endedByServer("during the two re-INVITEs at once")) return;
    EXPECT_EQ(200, Status(r1)) << a->Log();
    EXPECT_EQ(500, Status(r2)) << a->Log();
  }
  HangUp(*a, d, *b);
}

// Glare: with direct media (the port's flags 16, SYMM_SEND without transcoding) a re-INVITE of A
// that moves its media makes the switch renegotiate B's leg, and the server re-INVITEs B. B sends
// a re-INVITE of its own before it answers ours and gets 491; B then takes ours (A's re-INVITE is
// answered once B's media follow), the call goes on, and B's next re-INVITE is served.
TEST_F(SipPsE2e, AReinviteCrossingOursGets491AndTheNextIsServed) {
  DirectMedia direct(s);
  ASSERT_TRUE(direct.On()) << "the switch never heard of the port's new flags";
  auto b = Station("271");
  auto a = Ua("270");
  SipUa::Dialog d = a->NewCall("271");
  std::string bInvite;
  ASSERT_FALSE(Answered(*a, d, *b, "x", &bInvite).empty()) << a->Log() << b->Log();
  b->AnswerReinvites = false;
  // A moves its media (another RTP port): B's leg, working directly with A's, has to follow.
  const int moved = a->SendAuthed(d, "INVITE", "", Sdp(a->Media() + 10, "sendrecv", 2));
  ASSERT_NE(0, moved) << a->Log();
  // The media may still be settling when the call is up: when A's ringing leg leaves its tone
  // after B's ACK, B's leg is moved from the server to A's address by a re-INVITE of its own,
  // answered here. Ours offers A's new port (the move A made meanwhile comes after it).
  const std::string moves = "m=audio " + std::to_string(a->Media() + 10) + " ";
  std::string ours;
  for (int settling = 0; settling < 3 && ours.empty(); ++settling) {
    const std::string r = b->Wait([](const std::string& m) {
      return m.rfind("INVITE ", 0) == 0 && !Param(Hdr(m, "To"), "tag").empty();
    });
    if (r.empty()) break;
    if (Body(r).find(moves) != std::string::npos) {
      ours = r;
      continue;
    }
    EXPECT_NE(std::string::npos, Body(r).find("m=audio " + std::to_string(a->Media()) + " "))
        << "a re-INVITE before A's move offers B neither A's address nor its new one\n" << r;
    b->Reply(r, 200, "OK", Sdp(b->Media(), Answering(Body(r)), 7));
    EXPECT_FALSE(b->WaitRequest("ACK").empty()) << b->Log();
  }
  ASSERT_FALSE(ours.empty()) << "B is not offered A's new port\n" << b->Log() << a->Log();
  SipUa::Dialog bd = DialogOf(*b, bInvite);
  const int crossing = b->SendAuthed(bd, "INVITE", "", Sdp(b->Media(), "sendrecv", 8));
  ASSERT_NE(0, crossing) << b->Log();
  const std::string pending = b->WaitResponse(bd, crossing, "INVITE");
  EXPECT_EQ(491, Status(pending)) << b->Log();
  if (Status(pending) >= 300) b->Ack(bd, pending, true);
  b->Reply(ours, 200, "OK", Sdp(b->Media(), Answering(Body(ours)), 9));
  EXPECT_FALSE(b->WaitRequest("ACK").empty()) << "our re-INVITE was not acknowledged\n" << b->Log();
  const std::string movedOk = a->WaitResponse(d, moved, "INVITE");
  EXPECT_EQ(200, Status(movedOk)) << a->Log();
  if (!movedOk.empty()) a->Ack(d, movedOk, Status(movedOk) >= 300);
  // B's next re-INVITE, with nothing of ours pending, is served; the media changes that follow it
  // (A's leg follows B's, then B's its own new answer) are taken by both agents.
  b->AnswerReinvites = true;
  const int next = b->SendAuthed(bd, "INVITE", "", Sdp(b->Media() + 10, "sendrecv", 10));
  ASSERT_NE(0, next) << b->Log();
  const std::string served = b->WaitResponse(bd, next, "INVITE");
  EXPECT_EQ(200, Status(served)) << b->Log() << a->Log();
  if (!served.empty()) b->Ack(bd, served, Status(served) >= 300);
  printf("glare: B's crossing re-INVITE \"%s\", A's \"%s\", B's next \"%s\"\n", FirstLine(pending).c_str(),
         FirstLine(movedOk).c_str(), FirstLine(served).c_str());
  HangUp(*a, d, *b);
}

// Direct media, call after call: the caller learns the callee's media address from its first
// answer or from one re-INVITE after its ACK, and never from a second answer to its one offer (a
// 183 and a 200 with different answers: a caller keeps the first and sends where the switch no
// longer listens). Its hold (sendonly) is answered recvonly with a real port, never with port 0
// (which refuses the stream).
TEST_F(SipPsE2e, DirectMediaTellsEveryCallerTheCalleesAddressAndAHeldStreamKeepsAPort) {
  DirectMedia direct(s);
  ASSERT_TRUE(direct.On()) << "the switch never heard of the port's new flags";
  auto b = Station("271");
  auto a = Ua("270");
  const std::string callee = "m=audio " + std::to_string(b->Media()) + " ";
  int inTheAnswer = 0, byReinvite = 0;
  for (int call = 0; call < 20; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    SipUa::Dialog d = a->NewCall("271");
    a->AnswerReinvites = false;  // the test takes the server's re-INVITE itself
    // Every other call B answers after early media of its own (a 183 with its answer): call
    // control joins the caller to them while it rings, and the caller's media move to B's while
    // the caller has our answer in the ringback's 183 and CP's connect is still to come.
    const std::string ok = call % 2 ? Answered(*a, d, *b, "x", nullptr, true) : Answered(*a, d, *b);
    ASSERT_FALSE(ok.empty()) << a->Log() << b->Log();
    const std::vector<std::string> answers = a->Received([&](const std::string& m) {
      return Status(m) >= 180 && Status(m) < 300 && Hdr(m, "Call-ID") == d.CallId &&
             Hdr(m, "CSeq") == Hdr(ok, "CSeq") && !Body(m).empty();
    });
    ASSERT_FALSE(answers.empty()) << a->Log();
    for (const std::string& m : answers)
      EXPECT_EQ(Body(answers.front()), Body(m)) << FirstLine(m) << " answered A's offer anew\n" << a->Log();
    const bool direct = Body(answers.front()).find(callee) != std::string::npos;
    (direct ? inTheAnswer : byReinvite)++;
    if (!direct) {
      // The answer named the server: the callee's address follows in a re-INVITE after the ACK.
      const std::string moved = a->Wait([&](const std::string& m) {
        return m.rfind("INVITE ", 0) == 0 && Hdr(m, "Call-ID") == d.CallId;
      });
      ASSERT_FALSE(moved.empty()) << "no re-INVITE moved A's media to B's\n" << ok << a->Log();
      EXPECT_NE(std::string::npos, Body(moved).find(callee)) << moved;
      a->Reply(moved, 200, "OK", Sdp(a->Media(), Answering(Body(moved)), 7));
      EXPECT_FALSE(a->WaitRequest("ACK").empty()) << a->Log();
    }
    a->AnswerReinvites = true;
    const int hold = a->SendAuthed(d, "INVITE", "", Sdp(a->Media(), "sendonly", 2));
    ASSERT_NE(0, hold) << a->Log();
    const std::string held = a->WaitResponse(d, hold, "INVITE");
    EXPECT_EQ(200, Status(held)) << a->Log();
    a->Ack(d, held, Status(held) >= 300);
    // Call control takes the held leg off the callee's: the stream stays with a port of ours.
    const std::string body = Body(held);
    const size_t m = body.find("m=audio ");
    ASSERT_NE(std::string::npos, m) << held;
    EXPECT_NE(0, atoi(body.c_str() + m + 8)) << "a held stream answered with port 0 is refused\n" << held;
    EXPECT_NE(std::string::npos, Body(held).find("a=recvonly")) << held;
    // The server's re-INVITEs of the call (one a transaction, however often repeated).
    std::set<std::string> reinvites;
    for (const std::string& r : a->Received([&](const std::string& x) {
           return x.rfind("INVITE ", 0) == 0 && Hdr(x, "Call-ID") == d.CallId;
         }))
      reinvites.insert(Hdr(r, "CSeq"));
    EXPECT_EQ(direct ? 0u : 1u, reinvites.size()) << a->Log();
    HangUp(*a, d, *b);
  }
  printf("direct media: the callee's address in the first answer %d times, by re-INVITE %d times\n", inTheAnswer,
         byReinvite);
}

// An INVITE without SDP: the 200 carries the offer and the ACK's answer sets up the call, which
// stays up to the BYE. To a station that takes no offer (Sdp_GiveOffer 0) the INVITE goes bare and
// the server's ACK answers the station's offer.
TEST_F(SipPsE2e, InvitesWithoutOfferGetTheOfferInThe200AndTheAnswerInTheAck) {
  auto b = Station("271");
  auto a = Ua("270");
  SipUa::Dialog d = a->NewCall("271");
  const std::string ok = Answered(*a, d, *b, "");
  ASSERT_FALSE(ok.empty()) << a->Log() << b->Log();
  EXPECT_NE(std::string::npos, Body(ok).find("m=audio ")) << ok;
  // The call is up: an OPTIONS in it is answered.
  const int cseq = a->SendAuthed(d, "OPTIONS", "Accept: application/sdp\r\n");
  EXPECT_EQ(200, Status(a->WaitResponse(d, cseq, "OPTIONS"))) << a->Log();
  HangUp(*a, d, *b);

  auto c = Station("272");
  SipUa::Dialog d2 = a->NewCall("272");
  std::string invite;
  const int icseq = Ring(*a, d2, *c, &invite);
  ASSERT_NE(0, icseq) << a->Log() << c->Log();
  EXPECT_EQ("", Body(invite)) << "an INVITE to a station taking no offer goes bare\n" << invite;
  c->Reply(invite, 200, "OK", Sdp(c->Media(), "sendrecv"));
  const std::string ok2 = a->WaitResponse(d2, icseq, "INVITE");
  ASSERT_EQ(200, Status(ok2)) << a->Log();
  a->Established(d2, ok2);
  a->Ack(d2, ok2, false);
  const std::string ack = c->WaitRequest("ACK");
  EXPECT_NE(std::string::npos, Body(ack).find("m=audio ")) << "the ACK answers the station's offer\n" << ack;
  HangUp(*a, d2, *c);
}

// INFO and OPTIONS in an answered call: a dtmf-relay key is 200, reaches the switch and goes on to
// the other side, an INFO without Content-Type is 400, OPTIONS 200 with the channel options.
TEST_F(SipPsE2e, InfoAndOptionsInACall) {
  auto b = Station("271");
  auto a = Ua("270");
  SipUa::Dialog d = a->NewCall("271");
  ASSERT_FALSE(Answered(*a, d, *b).empty()) << a->Log() << b->Log();
  int cseq =
      a->SendAuthed(d, "INFO", "Content-Type: application/dtmf-relay\r\n", "Signal=5\r\nDuration=160\r\n");
  EXPECT_EQ(200, Status(a->WaitResponse(d, cseq, "INFO"))) << a->Log();
  EXPECT_TRUE(Eventually([&] { return s.Trace().find("STACK_DTMF_SYMBOL_IND") != std::string::npos; }, 10000))
      << TraceLines("DTMF");
  // The switch plays the key on toward B: B's leg sends it as an INFO of its own.
  const std::string relayed = b->WaitRequest("INFO");
  EXPECT_NE(std::string::npos, Body(relayed).find("Signal=5")) << "B did not get the key\n"
                                                               << relayed << b->Log();
  if (!relayed.empty()) b->Reply(relayed, 200, "OK");
  std::string first;
  cseq = a->SendAuthed(d, "INFO", "", "Signal=6\r\nDuration=160\r\n", &first);
  EXPECT_EQ(400, Status(cseq ? a->WaitResponse(d, cseq, "INFO") : first)) << a->Log();
  cseq = a->SendAuthed(d, "OPTIONS", "Accept: application/sdp\r\n");
  const std::string opt = a->WaitResponse(d, cseq, "OPTIONS");
  EXPECT_EQ(200, Status(opt)) << a->Log();
  EXPECT_NE(std::string::npos, Body(opt).find("m=audio ")) << opt;
  HangUp(*a, d, *b);
}

// A leg whose media are silent is probed with OPTIONS: a 405 shows the peer is there and the call
// goes on (probed again); a 408 ends it, and A gets the BYE; so does a probe left unanswered.
TEST_F(SipPsE2e, AProbeAnswered405KeepsTheCallAnd408OrNoAnswerEndsIt) {
  auto b = Station("271");
  auto a = Ua("270");
  SipUa::Dialog d = a->NewCall("271");
  b->ProbeAnswer = 405;
  ASSERT_FALSE(Answered(*a, d, *b).empty()) << a->Log() << b->Log();
  ASSERT_TRUE(Eventually([&] { return b->Probes >= 2; }, 20000)) << "B was not probed twice\n" << b->Log();
  EXPECT_EQ("", a->WaitRequest("BYE", 100)) << "a 405 ended the call";
  b->ProbeAnswer = 408;
  const std::string bye = a->WaitRequest("BYE", 20000);
  ASSERT_FALSE(bye.empty()) << "a 408 did not end the call\n" << a->Log() << b->Log();
  a->Reply(bye, 200, "OK");

  // A probe nobody answers ends the next call the same way.
  b->ProbeAnswer = 0;
  SipUa::Dialog d2 = a->NewCall("271");
  ASSERT_FALSE(Answered(*a, d2, *b).empty()) << a->Log() << b->Log();
  EXPECT_FALSE(b->WaitRequest("OPTIONS", 20000).empty()) << "B was not probed\n" << b->Log();
  const std::string bye2 = a->WaitRequest("BYE", 20000);
  ASSERT_FALSE(bye2.empty()) << "an unanswered probe did not end the call\n" << a->Log() << b->Log();
  a->Reply(bye2, 200, "OK");
}

// A call to a user who is not registered but has fake alerting rings the caller (CP hears the fake
// alerting) and reaches the user once it registers; without a registration the call ends when the
// fake alerting runs out.
TEST_F(SipPsE2e, FakeAlertingRingsUntilTheUserRegistersOrItsTimeRunsOut) {
  auto a = Ua("270");
  SipUa::Dialog d = a->NewCall("274");
  const int cseq = a->SendAuthed(d, "INVITE", "", Sdp(a->Media(), "sendrecv"));
  ASSERT_NE(0, cseq) << a->Log();
  EXPECT_EQ(180, Status(a->WaitResponse(d, cseq, "INVITE", 180))) << a->Log();
  EXPECT_TRUE(Eventually([&] { return s.Trace().find("CP_FAKE_ALERTING_IND") != std::string::npos; }));
  auto b = Station("274");
  const std::string invite = b->WaitRequest("INVITE");
  ASSERT_FALSE(invite.empty()) << "no INVITE once 274 registered\n" << b->Log();
  b->Reply(invite, 200, "OK", Sdp(b->Media(), Answering(Body(invite))));
  const std::string ok = a->WaitResponse(d, cseq, "INVITE");
  ASSERT_EQ(200, Status(ok)) << a->Log();
  a->Established(d, ok);
  a->Ack(d, ok, false);
  EXPECT_FALSE(b->WaitRequest("ACK").empty()) << b->Log();
  HangUp(*a, d, *b);

  SipUa::Dialog d2 = a->NewCall("275");
  const int cseq2 = a->SendAuthed(d2, "INVITE", "", Sdp(a->Media(), "sendrecv"));
  ASSERT_NE(0, cseq2) << a->Log();
  const auto start = std::chrono::steady_clock::now();
  const std::string final = a->WaitResponse(d2, cseq2, "INVITE", 200, 30000);
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(Status(final), 400) << a->Log();
  if (Status(final) >= 300) a->Ack(d2, final, true);
  printf("fake alerting of 3 s without registration: \"%s\" after %.2f s\n", FirstLine(final).c_str(), after);
  // The fake alerting's timer ran out and the call was released with FAKE_ALERTING_TIMEOUT_CLEARING
  // (CP cause 16): the first cause the trace names after the timer.
  auto cleared = [&] {
    const std::string trace = s.Trace();
    const size_t timer = trace.rfind("SIP_STACK.PS_FAKE_ALERTING_TIMER");
    const size_t cause = timer == std::string::npos ? timer : trace.find("CP_IE_CAUSE ", timer);
    return cause != std::string::npos &&
           trace.substr(cause, trace.find('\n', cause) - cause) == "CP_IE_CAUSE Type=0 Value=16";
  };
  EXPECT_TRUE(Eventually(cleared, 10000)) << TraceLines("FAKE_ALERTING");
}

// Calls nobody can take: a SIP user without registration and a station that is no SIP user get 404;
// an INVITE replacing a dialog that does not exist gets 481.
TEST_F(SipPsE2e, CallsToUnknownUsersGet404AndAnUnknownReplaces481) {
  auto a = Ua("270");
  for (const char* number : {"273", "278"}) {
    SipUa::Dialog d = a->NewCall(number);
    std::string first;
    const int cseq = a->SendAuthed(d, "INVITE", "", Sdp(a->Media(), "sendrecv"), &first);
    const std::string final = cseq ? a->WaitResponse(d, cseq, "INVITE") : first;
    EXPECT_EQ(404, Status(final)) << number << "\n" << a->Log();
    if (Status(final) >= 300 && cseq) a->Ack(d, final, true);
  }
  // A number the port's router sends to its default, DISABLED: call control refuses it.
  {
    SipUa::Dialog d = a->NewCall("279");
    std::string first;
    const int cseq = a->SendAuthed(d, "INVITE", "", Sdp(a->Media(), "sendrecv"), &first);
    const std::string final = cseq ? a->WaitResponse(d, cseq, "INVITE") : first;
    EXPECT_EQ(403, Status(final)) << a->Log();
    EXPECT_NE(std::string::npos, Hdr(final, "Reason").find("Q.850;cause=87")) << final;
    if (Status(final) >= 300 && cseq) a->Ack(d, final, true);
  }
  SipUa::Dialog d = a->NewCall("271");
  std::string first;
  const int cseq = a->SendAuthed(d, "INVITE", "Replaces: nosuchcall@127.0.0.1;to-tag=x1;from-tag=y1\r\n",
                                 Sdp(a->Media(), "sendrecv"), &first);
  const std::string final = cseq ? a->WaitResponse(d, cseq, "INVITE") : first;
  EXPECT_EQ(481, Status(final)) << a->Log();
  if (Status(final) >= 300 && cseq) a->Ack(d, final, true);
}

// U277 has stations 277 and 2777: both ring, 2777 answers, and 277's INVITE is cancelled with the
// Reason that tells it the call was taken elsewhere.
TEST_F(SipPsE2e, TheSecondStationsAnswerCancelsTheFirstAsCompletedElsewhere) {
  auto first = Station("277");
  auto second = Station("2777");
  auto a = Ua("270");
  SipUa::Dialog d = a->NewCall("277");
  const int cseq = a->SendAuthed(d, "INVITE", "", Sdp(a->Media(), "sendrecv"));
  ASSERT_NE(0, cseq) << a->Log();
  const std::string i1 = first->WaitRequest("INVITE"), i2 = second->WaitRequest("INVITE");
  ASSERT_FALSE(i1.empty() || i2.empty()) << first->Log() << second->Log();
  first->Reply(i1, 180, "Ringing");
  second->Reply(i2, 180, "Ringing");
  second->Reply(i2, 200, "OK", Sdp(second->Media(), Answering(Body(i2))));
  const std::string ok = a->WaitResponse(d, cseq, "INVITE");
  ASSERT_EQ(200, Status(ok)) << a->Log();
  a->Established(d, ok);
  a->Ack(d, ok, false);
  EXPECT_FALSE(second->WaitRequest("ACK").empty()) << second->Log();
  const std::string cancel = first->WaitRequest("CANCEL");
  ASSERT_FALSE(cancel.empty()) << first->Log();
  EXPECT_EQ("SIP;cause=200;text=\"Call completed elsewhere\"", Hdr(cancel, "Reason")) << cancel;
  first->Reply(cancel, 200, "OK");
  first->Reply(i1, 487, "Request Terminated");
  EXPECT_FALSE(first->WaitRequest("ACK").empty()) << first->Log();
  HangUp(*a, d, *second);
}

// U276 may not hold (HOLD NO): its hold is refused with 488, and the call is active again, so the
// next re-INVITE is served.
TEST_F(SipPsE2e, ARefusedHoldLeavesTheCallActiveForTheNextReinvite) {
  auto b = Station("271");
  auto a = Ua("276");
  SipUa::Dialog d = a->NewCall("271");
  ASSERT_FALSE(Answered(*a, d, *b).empty()) << a->Log() << b->Log();
  int version = 2;
  for (const auto& [sdp, status] : {std::pair{Sdp(a->Media(), "sendonly", version++), 488},
                                    std::pair{Sdp(a->Media(), "sendrecv", version++), 200}}) {
    const int cseq = a->SendAuthed(d, "INVITE", "", sdp);
    ASSERT_NE(0, cseq) << a->Log();
    const std::string r = a->WaitResponse(d, cseq, "INVITE");
    EXPECT_EQ(status, Status(r)) << a->Log();
    a->Ack(d, r, Status(r) >= 300);
  }
  HangUp(*a, d, *b);
}

// A REFER whose Refer-To replaces a call of another user (272's call to 271) is refused with 404,
// and the referring call goes on.
TEST_F(SipPsE2e, AReferReplacingAnotherUsersCallGets404) {
  auto b = Station("271");
  auto c = Ua("272");
  auto a = Ua("270");
  SipUa::Dialog other = c->NewCall("271");
  ASSERT_FALSE(Answered(*c, other, *b).empty()) << c->Log() << b->Log();
  SipUa::Dialog d = a->NewCall("271");
  ASSERT_FALSE(Answered(*a, d, *b).empty()) << a->Log() << b->Log();
  const std::string referTo = "Refer-To: <sip:271@127.0.0.1:" + std::to_string(Sip9()) +
                              "?Replaces=" + std::regex_replace(other.CallId, std::regex("@"), "%40") +
                              "%3Bto-tag%3D" + other.RemoteTag + "%3Bfrom-tag%3D" + other.LocalTag +
                              ">\r\nReferred-By: <sip:270@127.0.0.1:" + std::to_string(Sip9()) + ">\r\n";
  std::string first;
  const int cseq = a->SendAuthed(d, "REFER", referTo, "", &first);
  const std::string r = cseq ? a->WaitResponse(d, cseq, "REFER") : first;
  EXPECT_EQ(404, Status(r)) << a->Log();
  // Both calls are still up: each ends with its own BYE.
  HangUp(*a, d, *b);
  HangUp(*c, other, *b);
}

// The SIP user table takes one default account per port: a second is refused with the table's
// text, and the refused statement leaves no row.
TEST_F(SipPsE2e, ASecondDefaultAccountOfAPortIsRefused) {
  const std::string out = e2e::Sh(std::string(E2E_DIR "/e2e-server sql ") + e2e::Quote(s.Dir()) + " " +
                                  e2e::Quote("insert into SIP_STACK_USERS (Type, Port, AccountName, "
                                             "Account_Default) values (2, 9, 'sipps-a', true); insert into "
                                             "SIP_STACK_USERS (Type, Port, AccountName, Account_Default) "
                                             "values (2, 9, 'sipps-b', true)") +
                                  " 2>&1");
  EXPECT_NE(std::string::npos, out.find("Duplicit Default account for port 9")) << out;
  EXPECT_EQ("0", s.Sql("select count(*) from SIP_STACK_USERS where Port = 9 and Type = 2"));
}

// baresip as both stations (280 calls 281, which answers on its own; digest credentials both):
// PCMU flows both ways through the server for about 30 s, 20 ms a packet, without loss to speak
// of, and the caller's hang-up clears the callee too. The capture is dumpcap's on lo, read back by
// tshark; the figures are printed, and only loose bounds asserted.
TEST_F(SipPsE2e, BaresipCallsBaresipWithPcmuBothWays) {
  for (const char* tool : {"/usr/bin/baresip", "/usr/bin/dumpcap", "/usr/bin/tshark"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  struct Side {
    std::string user, dir;
    int sip, rtp;
  };
  Side a{"280", s.Dir() + "/baresip-280", 0, 0};
  Side b{"281", s.Dir() + "/baresip-281", e2e::PortOf("281"), 0};
  auto configure = [&](const Side& x) {
    std::filesystem::create_directories(x.dir);
    std::ofstream(x.dir + "/config") << "poll_method epoll\nsip_listen 127.0.0.1:" << x.sip
                                     << "\naudio_player aubridge,sink\naudio_source ausine,440\n"
                                        "audio_alert aufile,/dev/null\nausrc_srate 48000\nauplay_srate "
                                        "48000\nausrc_channels 2\nauplay_channels 1\nrtp_ports "
                                     << x.rtp << "-" << x.rtp + 3
                                     << "\nrtp_timeout 0\nmodule_path /usr/lib/baresip/modules\n"
                                        "module g711.so\nmodule ausine.so\nmodule aufile.so\nmodule "
                                        "aubridge.so\nmodule_app account.so\nmodule_app menu.so\n";
    std::ofstream(x.dir + "/accounts") << "<sip:" << x.user << "@127.0.0.1:" << Sip9()
                                       << ";transport=udp>;auth_pass=e2e-secret;audio_codecs=PCMU;"
                                       << (&x == &a ? "regint=0" : "answermode=auto;regint=3600") << "\n";
  };
  // baresip gives up when a port of its SIP listeners (at its start) or of its RTP range (at the
  // call) is taken: the ports were free when picked, but any other socket of the host may have
  // taken one since.
  auto portTaken = [](const std::string& log) {
    return log.find("Address already in use") != std::string::npos;
  };
  // A process of the test's, ended and waited for when it goes or gives way to the next: a
  // baresip told to end unregisters first and may wait for the server's answer for a while, so
  // after 10 s it and its children are killed (its next one binds the same SIP port).
  struct Process {
    std::string pid;
    void Start(const std::string& command) {
      End();
      pid = e2e::Sh(command + " & echo $!");
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    }
    void End() {
      if (pid.empty()) return;
      e2e::Sh("kids=$(pgrep -P " + pid + "); kill " + pid + " 2>/dev/null; for i in $(seq 100); do kill -0 " +
              pid + " 2>/dev/null || break; sleep 0.1; done; kill -9 " + pid +
              " $kids 2>/dev/null; for k in $kids; do for i in $(seq 50); do kill -0 $k 2>/dev/null || "
              "break; sleep 0.1; done; done");
      pid.clear();
    }
    ~Process() { End(); }
  } callee, dumpcap;
  // The capture: the stations' RTP, the server's RTP ports and the SIP port, so that a failure
  // shows the SDPs each side got and who sent what to whom.
  const std::string capture = s.Dir() + "/baresip.pcapng", captureLog = s.Dir() + "/dumpcap.log";
  const std::string serverRtp =
      s.Sql("select UdpFrom || '-' || UdpTo from MEDIA_RTP_INTERFACE where VirtAddr = 9");
  auto range = [](int from) { return std::to_string(from) + "-" + std::to_string(from + 3); };
  // A call whose station found a port taken is made again on new ports; the callee's SIP port is
  // its station's for the binary, so it registers the same contact again.
  std::string aOut, bOut;
  for (int attempt = 0; attempt < 3; ++attempt) {
    b.rtp = e2e::FreeMediaPort();
    a.sip = e2e::FreeSipPort();
    a.rtp = e2e::FreeMediaPort();
    configure(a);
    configure(b);
    dumpcap.End();
    std::filesystem::remove(b.dir + "/out.log");
    callee.Start("timeout 100 baresip -f " + e2e::Quote(b.dir) + " -t 90 >" + e2e::Quote(b.dir + "/out.log") +
                 " 2>&1");
    Eventually([&] {
      bOut = e2e::ReadFile(b.dir + "/out.log");
      return bOut.find("200 OK") != std::string::npos || portTaken(bOut);
    });
    if (portTaken(bOut)) {
      printf("the callee found a port taken, started again:\n%s\n", bOut.c_str());
      continue;
    }
    ASSERT_NE(std::string::npos, bOut.find("200 OK")) << "the callee did not register\n" << bOut;
    const std::string filter = "udp and (portrange " + range(a.rtp) + " or portrange " + range(b.rtp) +
                               (serverRtp.empty() ? "" : " or portrange " + serverRtp) + " or port " +
                               std::to_string(Sip9()) + ")";
    std::filesystem::remove(capture);
    std::filesystem::remove(captureLog);
    // A capture buffer of 64 MiB: under load dumpcap may not read for seconds, and a packet the
    // kernel dropped for it would count as lost on the way.
    dumpcap.Start("dumpcap -q -i lo -B 64 -a duration:120 -f " + e2e::Quote(filter) + " -w " +
                  e2e::Quote(capture) + " >" + e2e::Quote(captureLog) + " 2>&1");
    ASSERT_TRUE(Eventually([&] {
      return e2e::ReadFile(captureLog).find("Capturing on") != std::string::npos;
    })) << "dumpcap did not start\n"
        << e2e::ReadFile(captureLog);
    // The caller dials and quits after 32 s, hanging up.
    e2e::Sh("timeout 60 baresip -f " + e2e::Quote(a.dir) + " -t 32 -e " +
            e2e::Quote("/dial sip:281@127.0.0.1:" + std::to_string(Sip9())) + " >" +
            e2e::Quote(a.dir + "/out.log") + " 2>&1");
    aOut = e2e::ReadFile(a.dir + "/out.log");
    bOut = e2e::ReadFile(b.dir + "/out.log");
    if (aOut.find("Call established") != std::string::npos || !(portTaken(aOut) || portTaken(bOut))) break;
    printf("a station found a port taken, the call is made again on new ports:\n%s%s\n", aOut.c_str(),
           bOut.c_str());
  }
  ASSERT_FALSE(dumpcap.pid.empty()) << "no start without a port taken\n" << bOut;
  EXPECT_NE(std::string::npos, aOut.find("Call established")) << aOut;
  EXPECT_TRUE(Eventually([&] {
    return e2e::ReadFile(b.dir + "/out.log").find("terminated") != std::string::npos;
  })) << "the caller's hang-up did not clear the callee\n"
      << e2e::ReadFile(b.dir + "/out.log");
  // dumpcap has written the whole capture when it prints its counts.
  e2e::Sh("kill -INT " + dumpcap.pid);
  EXPECT_TRUE(Eventually([&] {
    return e2e::ReadFile(captureLog).find("Packets captured") != std::string::npos;
  })) << "dumpcap did not end\n"
      << e2e::ReadFile(captureLog);
  // Per receiving side: packets, payload types, sequence span and timestamp steps.
  // Sequence numbers (16 bits) and timestamps (32 bits) start at random and may wrap within the
  // call: both are followed as unwrapped counts.
  struct Stream {
    int packets = 0, otherPt = 0, oddSteps = 0;
    long firstSeq = -1, lastSeq = -1;
    uint32_t lastTs = 0;
    uint64_t samples = 0;
  };
  std::map<std::string, Stream> got;
  // Only what the server's RTP ports (or, with direct media, the other station) sent counts: a
  // station's port may also get datagrams some other program still sends to a port it had.
  int serverFrom = 0, serverTo = -1;
  sscanf(serverRtp.c_str(), "%d-%d", &serverFrom, &serverTo);
  std::istringstream rows(e2e::Sh("tshark -n -r " + e2e::Quote(capture) +
                                  " -o rtp.heuristic_rtp:TRUE -Y rtp -T fields -e udp.srcport -e udp.dstport "
                                  "-e rtp.p_type -e rtp.seq -e rtp.timestamp 2>/dev/null"));
  for (std::string line; std::getline(rows, line);) {
    int from = 0, port = 0, pt = -1;
    long seq = 0;
    unsigned long ts = 0;
    if (sscanf(line.c_str(), "%d %d %d %ld %lu", &from, &port, &pt, &seq, &ts) != 5) continue;
    if (port % 2) continue;  // RTCP
    const bool toA = port >= a.rtp && port <= a.rtp + 3, toB = port >= b.rtp && port <= b.rtp + 3;
    if (!toA && !toB) continue;  // toward the server
    const int peer = toA ? b.rtp : a.rtp;
    if (!(from >= serverFrom && from <= serverTo) && !(from >= peer && from <= peer + 3)) continue;
    Stream& st = got[toA ? "caller" : "callee"];
    if (pt != 0) {
      ++st.otherPt;
      continue;
    }
    if (st.packets) {
      const uint32_t step = uint32_t(ts) - st.lastTs;
      if (step != 160) ++st.oddSteps;
      st.samples += step;
      long next = st.lastSeq - (st.lastSeq & 0xFFFF) + seq;  // seq in the same 65536-wide turn
      if (next < st.lastSeq - 32768) next += 65536;
      else if (next > st.lastSeq + 32768) next -= 65536;
      st.lastSeq = next;
    } else {
      st.firstSeq = st.lastSeq = seq;
    }
    ++st.packets;
    st.lastTs = uint32_t(ts);
  }
  for (const char* side : {"caller", "callee"}) {
    const Stream& st = got[side];
    const long expected = st.lastSeq - st.firstSeq + 1;
    const double loss = expected > 0 ? 100.0 * double(expected - st.packets) / double(expected) : 100.0;
    printf(
        "baresip %s received %d PCMU packets (%d of another type), %.1f s of audio, %d steps other than "
        "160, loss %.2f %%\n",
        side, st.packets, st.otherPt, double(st.samples) / 8000.0, st.oddSteps, loss);
    EXPECT_GE(st.packets, 1000) << side << ": 20 s of 20 ms packets at the least";
    EXPECT_LT(loss, 1.0) << side;
    EXPECT_LT(st.oddSteps, st.packets / 100 + 1) << side << ": packets of 20 ms (160 samples)";
  }
  if (HasFailure()) {
    // A station's log without its status line of the audio rates, rewritten in place every 100 ms.
    auto stationLog = [](const Side& x) {
      return e2e::Sh("tr '\\r' '\\n' <" + e2e::Quote(x.dir + "/out.log") +
                     " | grep -v '^ *\\[[0-9:]*\\] audio=' | grep -v '^ *$' | grep -v '^/' | cut -c1-250");
    };
    ADD_FAILURE()
        << "caller SIP " << a.sip << " RTP " << range(a.rtp) << ", callee SIP " << b.sip << " RTP "
        << range(b.rtp) << ", server SIP " << Sip9() << " RTP " << serverRtp << "\nSIP:\n"
        << e2e::Sh("tshark -n -r " + e2e::Quote(capture) +
                   " -Y sip -T fields -e frame.time_relative -e udp.srcport -e udp.dstport -e sip.Method "
                   "-e sip.Status-Code -e sip.CSeq -e sdp.connection_info -e sdp.media -e sdp.media_attr "
                   "2>/dev/null | cut -c1-250")
        << "UDP flows:\n"
        << e2e::Sh("tshark -n -q -r " + e2e::Quote(capture) + " -z conv,udp 2>/dev/null | cut -c1-250")
        << "first datagrams to each port but SIP:\n"
        << e2e::Sh("tshark -n -r " + e2e::Quote(capture) + " -Y " +
                   e2e::Quote("udp.dstport != " + std::to_string(Sip9()) +
                              " and udp.srcport != " + std::to_string(Sip9())) +
                   " -T fields -e frame.time_relative -e udp.srcport -e udp.dstport -e udp.length "
                   "2>/dev/null | sort -k3,3n -s | awk '$3 != last {n = 0} {last = $3} n++ < 3'")
        << "dumpcap:\n"
        << e2e::ReadFile(captureLog) << "caller's baresip:\n"
        << stationLog(a) << "callee's baresip:\n"
        << stationLog(b);
  }
}

// A port whose secure mode is SIPS listens for TLS only: its UDP and TCP listeners, up while the
// mode was none, close (port 10, made and removed here; TLS left off, so nothing listens then).
TEST_F(SipPsE2e, ASipsPortHasNoUdpOrTcpListener) {
  const int udp = e2e::ListenPort(), tcp = e2e::ListenPort();
  struct Undo {
    E2eServer& s;
    ~Undo() {
      s.Sql(
          "delete from SIP_STACK_CFG where Port = 10; delete from PS_VIRT_ADDR where VirtAddr = 10; "
          "delete from NET_INTERFACE_BIND where ObjectType = 1114112 and ObjectId = 10");
    }
  } undo{s};
  s.Sql(
      "insert into NET_INTERFACE_BIND (ObjectType, ObjectId, AddrTypeId) select 1114112, 10, Id from "
      "NET_INTERFACE_ADDR_TYPE where Name = 'e2e loopback'; insert into PS_VIRT_ADDR (VirtAddr, Name, "
      "PhysAddr, StackId) values (10, 'sip10', -1, 13); insert into SIP_STACK_CFG (Port, Udp_Port, "
      "Tcp_Enable, Tcp_Port, Tls_Enable) values (10, " +
      std::to_string(udp) + ", true, " + std::to_string(tcp) + ", false)");
  ASSERT_TRUE(Eventually([&] { return e2e::Listening(udp) && e2e::Listening(tcp, true); }))
      << "port 10 never listened on UDP " << udp << " and TCP " << tcp;
  s.Sql("update SIP_STACK_CFG set Secure_Mode = 2 where Port = 10");
  EXPECT_TRUE(Eventually([&] { return !e2e::Listening(udp) && !e2e::Listening(tcp, true); }))
      << "a SIPS port still listens: UDP " << e2e::Listening(udp) << ", TCP " << e2e::Listening(tcp, true);
}

// Call control refusing A itself, with calls disabled and each cause in turn as the mode's cause:
// USER_BUSY is 486 with Q.850 17, CALL_REJECT 603 with Q.850 21, DESTINATION_DISABLED 403 with
// Q.850 87.
TEST_F(SipPsE2e, CallControlsRefusalsReachTheCallerWithTheirStatusAndQ850Cause) {
  const std::string internal =
      s.Sql("select coalesce(Pars_Flags_Port_Is_Internal, 0) from CCT_PORTS where Id = 9");
  struct Undo {
    E2eServer& s;
    std::string sql;
    ~Undo() { s.Sql(sql); }
  } undo{s,
         "update CCT_GLOBAL set Flags_Disable_Calls = false; update CCT_PORTS set "
         "Pars_Flags_Port_Is_Internal = " +
             (internal.empty() ? std::string("0") : internal) + " where Id = 9"};
  ASSERT_EQ("", s.Sql("update CCT_PORTS set Pars_Flags_Port_Is_Internal = 1 where Id = 9"));
  ASSERT_EQ("", s.Sql("insert into CCT_GLOBAL (Id) select 1 where not exists (select 1 from CCT_GLOBAL)"));
  auto a = Ua("270");
  struct Case {
    int cause, status;
    const char* q850;
  };
  for (const Case& k :
       {Case{3, 486, "Q.850;cause=17"}, Case{5, 603, "Q.850;cause=21"}, Case{10, 403, "Q.850;cause=87"}}) {
    ASSERT_EQ("", s.Sql("update CCT_GLOBAL set Flags_Disable_Calls = true, pEmNumbers = '112', "
                        "EmTonesDisableCalls = -1, EmCausesDisableCalls = " +
                        std::to_string(k.cause)));
    // Call control learns the mode from the row's change notification: the first refusal may wait.
    std::string final;
    EXPECT_TRUE(Eventually([&] {
      SipUa::Dialog d = a->NewCall("271");
      std::string first;
      const int cseq = a->SendAuthed(d, "INVITE", "", Sdp(a->Media(), "sendrecv"), &first);
      final = cseq ? a->WaitResponse(d, cseq, "INVITE") : first;
      if (cseq && Status(final) >= 300) a->Ack(d, final, true);
      return Status(final) == k.status;
    })) << k.cause
        << "\n"
        << a->Log();
    EXPECT_NE(std::string::npos, Hdr(final, "Reason").find(k.q850)) << k.cause << "\n" << final;
  }
}

}  // namespace
