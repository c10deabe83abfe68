// zr-sip-net run as a child process with one port on loopback, spoken to by plain sockets and by
// sipp: answers, retransmissions, refusals, malformed input and the stream framing of TCP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/sip/net/tests/SipNetToolProcess.h"

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}


// A count or seed from the environment (a long fuzz run sets SIP_NET_FUZZ_RUNS, e.g. 1000000, and
// SIP_NET_FUZZ_SEED per process when it is split), else the quick default.
uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* v = getenv(name);
  return v && *v ? uint32_t(strtoul(v, nullptr, 10)) : fallback;
}

// One mutation of a sound message: bytes flipped, cut, a piece repeated, a NUL. Positions inside
// [keepFrom, keepTo) are spared by the flips (the dialog case keeps its CSeq line there).
std::string Mutate(std::string text, const std::function<uint32_t()>& next, size_t keepFrom = 0,
                   size_t keepTo = 0) {
  auto pos = [&] {
    size_t at = next() % text.size();
    return at >= keepFrom && at < keepTo ? keepTo % text.size() : at;
  };
  switch (next() % 4) {
    case 0:
      for (int k = 0; k < 4; ++k) text[pos()] = char(next() & 0xff);
      break;
    case 1:
      text.resize(next() % text.size());
      break;
    case 2:
      text.insert(next() % text.size(), text.substr(0, next() % 200));
      break;
    default:
      text[pos()] = '\0';
      break;
  }
  return text;
}

std::string FirstLine(const std::string& m) {
  return m.substr(0, m.find("\r\n"));
}

std::string Header(const std::string& m, const std::string& name) {
  size_t at = m.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  at += name.size() + 4;
  return m.substr(at, m.find("\r\n", at) - at);
}

struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0, to = 0;
  explicit Udp(uint16_t server) : to(server) {
    sockaddr_in sa = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t n = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
    port = ntohs(sa.sin_port);
  }
  ~Udp() { close(fd); }
  void Send(const std::string& d) {
    sockaddr_in sa = Loopback(to);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  std::string Recv(int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    char buf[65536];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    return std::string(buf, size_t(std::max<ssize_t>(r, 0)));
  }
};

struct Tcp {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  std::string pending;
  explicit Tcp(uint16_t server) {
    sockaddr_in sa = Loopback(server);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t n = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
    port = ntohs(sa.sin_port);
  }
  ~Tcp() { close(fd); }
  void Send(const std::string& d) { (void)!send(fd, d.data(), d.size(), MSG_NOSIGNAL); }
  // Bytes until the stream holds n of them, ms passes or the peer closes.
  bool Fill(size_t n, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pending.size() < n) {
      int left =
          int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                  .count());
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) != 1) return false;
      char buf[65536];
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) return false;
      pending.append(buf, size_t(r));
    }
    return true;
  }
  // One whole message (its head and Content-Length bytes), or empty.
  std::string Recv(int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pending.find("\r\n\r\n") == std::string::npos)
      if (!Fill(pending.size() + 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count())))
        return {};
    size_t head = pending.find("\r\n\r\n") + 4;
    size_t len = size_t(atoi(Header(pending.substr(0, head), "Content-Length").c_str()));
    if (!Fill(head + len, 5000)) return {};
    std::string m = pending.substr(0, head + len);
    pending.erase(0, head + len);
    return m;
  }
  // Whether the server closes the connection within ms.
  bool Closed(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buf[4096];
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) return true;
    }
    return false;
  }
};

struct Req {
  std::string method = "OPTIONS", transport = "UDP", host = "127.0.0.1", branch = "z9hG4bK-b1", toTag, extra,
              body;
  std::string cseq;
  std::string dialog;  // Call-ID and From tag are made of it (of the branch when empty)
  uint16_t via = 0;
  std::string Text() const {
    std::string s = method + " sip:svc@" + host + " SIP/2.0\r\n";
    s += "Via: SIP/2.0/" + transport + " 127.0.0.1:" + std::to_string(via) + ";branch=" + branch +
         ";rport\r\n";
    const std::string& id = dialog.empty() ? branch : dialog;
    s += "From: <sip:alice@127.0.0.1>;tag=ft-" + id + "\r\nTo: <sip:svc@127.0.0.1>" +
         (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: c-" + id + "\r\n";
    s += "CSeq: 1 " + (cseq.empty() ? method : cseq) + "\r\n" + extra;
    // An INVITE that opens a dialog names where the peer takes its requests.
    if (method == "INVITE" && extra.find("Contact:") == std::string::npos)
      s += "Contact: <sip:alice@127.0.0.1:" + std::to_string(via) + ">\r\n";
    return s + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

class Tool : public ::testing::Test {
 protected:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int out_ = -1;  // the tool's stdout
  std::string bind_ = "127.0.0.1";

  // The next line the tool prints, or empty after ms.
  std::string Line(int ms) {
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, ms) == 1 && read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // What the tool printed so far, read without waiting (a long run would fill the pipe); counts the
  // sessions the owner released.
  uint32_t ended_ = 0;
  std::string outTail_;
  void DrainOut() {
    char buf[65536];
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
      ssize_t r = read(out_, buf, sizeof buf);
      if (r <= 0) break;
      outTail_.append(buf, size_t(r));
      size_t nl;
      while ((nl = outTail_.find('\n')) != std::string::npos) {
        if (outTail_.compare(0, nl, "session released") == 0) ++ended_;
        outTail_.erase(0, nl + 1);
      }
    }
  }

  void Start(std::vector<std::string> extra = {}) {
    port_ = zrtest::FreeLoopbackPort();
    ASSERT_NE(0, port_);
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      // The tool's complaints go to the test's log.
      dup2(2, 2);
      close(out[0]);
      std::vector<std::string> args{
          SIP_NET_TOOL,         "run", "--bind", bind_, "--udp", std::to_string(port_), "--tcp",
          std::to_string(port_)};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    std::string line = Line(20000);
    ASSERT_EQ(0u, line.find("ready")) << "zr-sip-net said: " << line;
  }
  // Stops the tool: it must end cleanly (a sanitizer's finding ends it with another status).
  void Stop() {
    if (out_ >= 0) close(out_);
    out_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "zr-sip-net ended with " << (WIFSIGNALED(status) ? "signal " : "status ")
          << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    }
    pid_ = -1;
  }
  void TearDown() override { Stop(); }
  std::string AskUdp(Req r) {
    Udp u(port_);
    r.via = u.port;
    u.Send(r.Text());
    return u.Recv();
  }
  int Sipp(const std::string& scenario, const std::string& transport) {
    std::string cmd = std::string("timeout 60 ") + SIPP + " -sf " + SIPP_DIR + "/" + scenario + " -m 1 -t " +
                      transport + " -i 127.0.0.1 127.0.0.1:" + std::to_string(port_) + " >/dev/null 2>&1";
    return system(cmd.c_str());
  }
};

TEST_F(Tool, OptionsIsAnsweredWithEveryViaATagAndTheCommonHeaders) {
  Start();
  Udp u(port_);
  Req r;
  r.via = u.port;
  r.extra = "Via: SIP/2.0/UDP 10.9.9.9;branch=z9hG4bK-far\r\n";
  u.Send(r.Text());
  std::string a = u.Recv();
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(a)) << a;
  EXPECT_NE(std::string::npos, a.find("received=127.0.0.1;rport=" + std::to_string(u.port))) << a;
  EXPECT_NE(std::string::npos, a.find("Via: SIP/2.0/UDP 10.9.9.9;branch=z9hG4bK-far\r\n")) << a;
  EXPECT_NE(std::string::npos, Header(a, "To").find(";tag=")) << a;
  EXPECT_EQ("ACK,BYE,CANCEL,INFO,INVITE,MESSAGE,NOTIFY,OPTIONS,SUBSCRIBE", Header(a, "Allow"));
  EXPECT_EQ("replaces", Header(a, "Supported"));
  EXPECT_EQ("70", Header(a, "Max-Forwards"));
  // A retransmission gets the same bytes and no new transaction (the same tag).
  u.Send(r.Text());
  EXPECT_EQ(a, u.Recv());
  Tcp t(port_);
  r.transport = "TCP";
  r.via = t.port;
  r.branch = "z9hG4bK-tcp";
  t.Send(r.Text());
  std::string b = t.Recv();
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(b)) << b;
  EXPECT_NE(std::string::npos, b.find("Via: SIP/2.0/TCP ")) << b;
}

TEST_F(Tool, RequestsThePortCannotTakeAreRefusedWithTheirStatus) {
  Start();
  struct Row {
    const char* name;
    Req req;
    const char* status;
  };
  auto with = [](auto f) {
    Req r;
    f(r);
    return r;
  };
  Row rows[] = {
      {"MESSAGE outside a dialog goes to the owner", with([](Req& r) {
         r.method = "MESSAGE";
         r.extra = "Content-Type: text/plain\r\n";
         r.body = "hi";
       }),
       "SIP/2.0 200"},
      {"INFO outside a dialog", with([](Req& r) { r.method = "INFO"; }), "SIP/2.0 481"},
      {"unknown content type", with([](Req& r) {
         r.method = "MESSAGE";
         r.extra = "Content-Type: application/foo\r\n";
         r.body = "hi";
       }),
       "SIP/2.0 415"},
      {"unknown method", with([](Req& r) { r.method = "FOO"; }), "SIP/2.0 405"},
      {"INVITE without hops left", with([](Req& r) {
         r.method = "INVITE";
         r.extra = "Max-Forwards: 0\r\n";
       }),
       "SIP/2.0 483"},
      {"OPTIONS without hops left", with([](Req& r) { r.extra = "Max-Forwards: 0\r\n"; }), "SIP/2.0 200"},
      {"Require 100rel", with([](Req& r) { r.extra = "Require: 100rel\r\n"; }), "SIP/2.0 420"},
      {"foreign host", with([](Req& r) { r.host = "192.0.2.1"; }), "SIP/2.0 404"},
      {"REGISTER with To tag", with([](Req& r) {
         r.method = "REGISTER";
         r.toTag = "x";
       }),
       "SIP/2.0 400"},
      {"REGISTER without registrar", with([](Req& r) { r.method = "REGISTER"; }), "SIP/2.0 501"},
      {"BYE with an unknown To tag", with([](Req& r) {
         r.method = "BYE";
         r.toTag = "nobody";
       }),
       "SIP/2.0 481"},
  };
  int n = 0;
  for (Row& row : rows) {
    row.req.branch = "z9hG4bK-row" + std::to_string(++n);
    std::string a = AskUdp(row.req);
    EXPECT_EQ(row.status, FirstLine(a).substr(0, 11)) << row.name << "\n" << a;
    if (std::string(row.name) == "unknown content type") {
      std::string accept = Header(a, "Accept");
      EXPECT_EQ(7, std::count(accept.begin(), accept.end(), ',')) << accept;
    }
    if (std::string(row.name) == "Require 100rel") {
      EXPECT_EQ("100rel", Header(a, "Unsupported"));
    }
  }
}

TEST_F(Tool, MalformedRequestsAreDroppedAndTheNextRequestIsAnswered) {
  Start();
  Req good;
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"two spaces in the request line",
       [] {
         std::string t = Req{}.Text();
         return t.replace(t.find(" sip:"), 1, "  ");
       }()},
      {"branch without cookie",
       [] {
         Req r;
         r.branch = "abcdefgh1";
         return r.Text();
       }()},
      {"no CSeq",
       [] {
         std::string t = Req{}.Text();
         size_t at = t.find("CSeq:");
         return t.erase(at, t.find("\r\n", at) + 2 - at);
       }()},
      {"CSeq of another method",
       [] {
         Req r;
         r.cseq = "INVITE";
         return r.Text();
       }()},
      {"truncated", Req{}.Text().substr(0, 60)},
  };
  Udp u(port_);
  int n = 0;
  for (const Row& row : rows) {
    u.Send(row.text);
    Req next;
    next.via = u.port;
    next.branch = "z9hG4bK-after" + std::to_string(++n);
    u.Send(next.Text());
    std::string a = u.Recv();
    EXPECT_EQ("SIP/2.0 200 OK", FirstLine(a)) << row.name;
    EXPECT_NE(std::string::npos, a.find(next.branch))
        << row.name << ": the first answer is the next request's";
  }
  // The same on one TCP connection (but the truncated one, which a stream waits to complete).
  Tcp t(port_);
  for (const Row& row : rows) {
    if (std::string(row.name) == "truncated") continue;
    t.Send(row.text);
    Req next;
    next.transport = "TCP";
    next.via = t.port;
    next.branch = "z9hG4bK-tcp-after" + std::to_string(++n);
    t.Send(next.Text());
    std::string a = t.Recv();
    EXPECT_EQ("SIP/2.0 200 OK", FirstLine(a)) << row.name;
    EXPECT_NE(std::string::npos, a.find(next.branch))
        << row.name << ": the first answer is the next request's";
  }
}

TEST_F(Tool, AnUnacknowledgedFinalResponseToAnInviteRepeatsOnUdpUntilTheAck) {
  // The link must not close idle during the test's 5 s of silence after the ACK: the OPTIONS that
  // follows is sent once, with no retransmission to find a new link.
  Start({"--t1", "50", "--t2", "400", "--close-delay", "60000"});
  Udp u(port_);
  Req inv;
  inv.method = "INVITE";
  inv.via = u.port;
  u.Send(inv.Text());
  EXPECT_EQ("SIP/2.0 100 Trying", FirstLine(u.Recv()));
  EXPECT_EQ("SIP/2.0 180 Ringing", FirstLine(u.Recv()));
  std::string busy = u.Recv();
  EXPECT_EQ("SIP/2.0 486 Busy Here", FirstLine(busy));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(busy, u.Recv()) << "repeat " << i;
  // A retransmitted INVITE gets the 486 again.
  u.Send(inv.Text());
  EXPECT_EQ(busy, u.Recv());
  Req ack = inv;
  ack.method = "ACK";
  ack.toTag = Header(busy, "To").substr(Header(busy, "To").find("tag=") + 4);
  u.Send(ack.Text());
  // After the ACK only the answer to a new request arrives.
  Req opt;
  opt.via = u.port;
  opt.branch = "z9hG4bK-later";
  std::string next;
  do next = u.Recv();
  while (FirstLine(next) == "SIP/2.0 486 Busy Here");
  u.Send(opt.Text());
  if (next.empty()) next = u.Recv();
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(next)) << next;
  EXPECT_EQ("", u.Recv(1200)) << "no 486 after the ACK";
}

TEST_F(Tool, AnIncomingSubscribeOpensADialogThatOur200ConfirmsAndItsRequestsFindIt) {
  Start();
  Udp u(port_);
  Req sub;
  sub.method = "SUBSCRIBE";
  sub.via = u.port;
  sub.dialog = "sub-1";
  sub.extra =
      "Event: dialog\r\nExpires: 60\r\nContact: <sip:alice@127.0.0.1:" + std::to_string(u.port) + ">\r\n";
  u.Send(sub.Text());
  std::string ok = u.Recv();
  ASSERT_EQ("SIP/2.0 200 OK", FirstLine(ok)) << ok;
  std::string to = Header(ok, "To");
  ASSERT_NE(std::string::npos, to.find(";tag=")) << ok;
  EXPECT_NE(std::string::npos, Header(ok, "Contact").find("sip:svc@127.0.0.1")) << ok;
  EXPECT_EQ("peer SUBSCRIBE", Line(5000)) << "the owner took the session, then the request";
  // The refresh carries our tag and a higher CSeq: the dialog passes it to the owner.
  Req refresh = sub;
  refresh.branch = "z9hG4bK-sub-2";
  refresh.toTag = to.substr(to.find("tag=") + 4);
  std::string text = refresh.Text();
  text.replace(text.find("CSeq: 1 "), 8, "CSeq: 2 ");
  u.Send(text);
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(u.Recv()));
  EXPECT_EQ("peer SUBSCRIBE", Line(5000));
  // The same number again is stale; a tag we never gave names no dialog.
  refresh.branch = "z9hG4bK-sub-3";
  u.Send(refresh.Text());
  EXPECT_EQ("SIP/2.0 400 Bad Request", FirstLine(u.Recv()));
  refresh.branch = "z9hG4bK-sub-4";
  refresh.toTag = "not-ours";
  u.Send(refresh.Text());
  EXPECT_EQ("SIP/2.0 481 Call Does Not Exist", FirstLine(u.Recv()));
}

TEST_F(Tool, AnUnacknowledged200RepeatsUntilHAndTheOwnerHearsOfIt) {
  Start({"--t1", "50", "--t2", "400", "--invite-final", "200"});
  Udp u(port_);
  Req inv;
  inv.method = "INVITE";
  inv.via = u.port;
  u.Send(inv.Text());
  EXPECT_EQ("SIP/2.0 100 Trying", FirstLine(u.Recv()));
  EXPECT_EQ("SIP/2.0 180 Ringing", FirstLine(u.Recv()));
  std::string ok = u.Recv();
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(ok));
  EXPECT_EQ(ok, u.Recv()) << "G repeats the 200 too";
  EXPECT_EQ("uas failed", Line(20000));
}

// The ACK of a 2xx comes in a transaction of its own: it still ends the 200's repeats, so a
// repeated INVITE is absorbed and the next thing the peer hears is the answer to its next request.
TEST_F(Tool, TheAckOfA200InItsOwnBranchEndsThe200sRepeats) {
  Start({"--t1", "50", "--t2", "400", "--invite-final", "200"});
  Udp u(port_);
  Req inv;
  inv.method = "INVITE";
  inv.via = u.port;
  inv.dialog = "d-ack";
  u.Send(inv.Text());
  EXPECT_EQ("SIP/2.0 100 Trying", FirstLine(u.Recv()));
  EXPECT_EQ("SIP/2.0 180 Ringing", FirstLine(u.Recv()));
  std::string ok = u.Recv();
  ASSERT_EQ("SIP/2.0 200 OK", FirstLine(ok));
  std::string to = Header(ok, "To");
  Req ack = inv;
  ack.method = "ACK";
  ack.toTag = to.substr(to.find(";tag=") + 5);
  ack.branch = "z9hG4bK-ack-own";
  u.Send(ack.Text());
  EXPECT_EQ("peer ACK", Line(5000));
  u.Send(inv.Text());
  Req probe;
  probe.via = u.port;
  probe.branch = "z9hG4bK-after-ack";
  u.Send(probe.Text());
  std::string next = u.Recv();
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(next));
  EXPECT_EQ("OPTIONS", Header(next, "CSeq").substr(Header(next, "CSeq").find(' ') + 1)) << next;
}

TEST_F(Tool, OnTcpTheFinalResponseGoesOnce) {
  Start({"--t1", "50", "--t2", "400"});
  Tcp t(port_);
  Req inv;
  inv.method = "INVITE";
  inv.transport = "TCP";
  inv.via = t.port;
  t.Send(inv.Text());
  EXPECT_EQ("SIP/2.0 100 Trying", FirstLine(t.Recv()));
  EXPECT_EQ("SIP/2.0 180 Ringing", FirstLine(t.Recv()));
  EXPECT_EQ("SIP/2.0 486 Busy Here", FirstLine(t.Recv()));
  EXPECT_EQ("", t.Recv(1200));
}

TEST_F(Tool, TcpFramingKeepAlivesAndCaps) {
  Start();
  Req r;
  r.transport = "TCP";
  {
    // One byte per write, then two requests in one segment: answers in order.
    Tcp t(port_);
    r.via = t.port;
    for (char c : r.Text()) t.Send(std::string(1, c));
    EXPECT_EQ("SIP/2.0 200 OK", FirstLine(t.Recv()));
    Req a = r, b = r;
    a.branch = "z9hG4bK-seg-a";
    b.branch = "z9hG4bK-seg-b";
    t.Send(a.Text() + b.Text());
    EXPECT_NE(std::string::npos, t.Recv().find(a.branch));
    EXPECT_NE(std::string::npos, t.Recv().find(b.branch));
    // A double CR LF is answered with one CR LF, a single one with nothing.
    t.Send("\r\n\r\n");
    ASSERT_TRUE(t.Fill(2, 5000));
    EXPECT_EQ("\r\n", t.pending);
    t.pending.clear();
    t.Send("\r\n");
    EXPECT_FALSE(t.Fill(1, 500));
  }
  {
    Tcp t(port_);
    Req big = r;
    big.via = t.port;
    std::string text = big.Text();
    text.replace(text.find("Content-Length: 0"), 17, "Content-Length: 4000000000");
    t.Send(text);
    EXPECT_TRUE(t.Closed(5000)) << "a body over the cap closes the link";
  }
}

// Requests that end in the turn they arrive (refusals on TCP, where J is skipped; an ACK without
// transaction) leave the link sound: many of them, then a request that is answered.
// One UDP peer's link holds every transaction it opened (completed ones for J): retransmissions and
// a CANCEL still find theirs among thousands, and a request of a new branch is not taken for one.
TEST_F(Tool, RetransmissionsAndCancelFindTheirTransactionAmongThousandsOnOneLink) {
  Start({"--invite-hold"});
  Udp u(port_);
  const int n = 3000;
  std::vector<std::string> answers;
  auto options = [&](int i) {
    Req r;
    r.via = u.port;
    r.branch = "z9hG4bK-many" + std::to_string(i);
    return r.Text();
  };
  // Each answer is waited for long: among thousands, one comes after a stall of a loaded machine.
  for (int i = 0; i < n; ++i) {
    u.Send(options(i));
    answers.push_back(u.Recv(30000));
    ASSERT_EQ("SIP/2.0 200 OK", FirstLine(answers.back())) << i;
  }
  Req invite;
  invite.method = "INVITE";
  invite.via = u.port;
  invite.branch = "z9hG4bK-many-invite";
  u.Send(invite.Text());
  EXPECT_EQ("SIP/2.0 100 Trying", FirstLine(u.Recv()));
  EXPECT_EQ("SIP/2.0 180 Ringing", FirstLine(u.Recv()));
  for (int i : {0, 1, n / 2, n - 2, n - 1}) {
    u.Send(options(i));
    EXPECT_EQ(answers[size_t(i)], u.Recv()) << i;  // the same bytes: the same transaction
  }
  Req cancel = invite;
  cancel.method = "CANCEL";
  u.Send(cancel.Text());
  std::string a = u.Recv(), b = u.Recv();
  if (FirstLine(a) != "SIP/2.0 200 OK") std::swap(a, b);
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(a)) << a;
  EXPECT_EQ("INVITE", Header(b, "CSeq").substr(2)) << b;
  EXPECT_EQ("SIP/2.0 487 Request Terminated", FirstLine(b)) << b;
  u.Send(options(n));
  std::string fresh = u.Recv();
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(fresh));
  EXPECT_NE(Header(answers.back(), "To"), Header(fresh, "To"));
}

TEST_F(Tool, RequestsEndingAtOnceLeaveTheLinkSound) {
  Start();
  Tcp t(port_);
  Udp u(port_);
  for (int i = 0; i < 50; ++i) {
    Req r;
    r.transport = "TCP";
    r.via = t.port;
    r.branch = "z9hG4bK-end" + std::to_string(i);
    r.method = i % 2 ? "INFO" : "ACK";
    t.Send(r.Text());
    r.transport = "UDP";
    r.via = u.port;
    u.Send(r.Text());
    if (i % 2) {
      EXPECT_EQ("SIP/2.0 481", FirstLine(t.Recv()).substr(0, 11));
      EXPECT_EQ("SIP/2.0 481", FirstLine(u.Recv()).substr(0, 11));
    }
  }
  Req ok;
  ok.transport = "TCP";
  ok.via = t.port;
  ok.branch = "z9hG4bK-end-ok";
  t.Send(ok.Text());
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(t.Recv()));
}

TEST_F(Tool, AnIdleTcpLinkClosesAfterItsDelay) {
  Start({"--close-delay", "300"});
  Tcp t(port_);
  Req r;
  r.transport = "TCP";
  r.via = t.port;
  t.Send(r.Text());
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(t.Recv()));
  EXPECT_TRUE(t.Closed(10000));
}

// Mutations of sound requests (bytes flipped, cut, repeated) at both transports: the tool stays up
// and answers a sound request after every hundred of them (which also keeps UDP from dropping any).
TEST_F(Tool, MutatedInputLeavesThePortAnswering) {
  Start();
  const uint32_t runs = EnvNumber("SIP_NET_FUZZ_RUNS", 400);
  uint32_t seed = EnvNumber("SIP_NET_FUZZ_SEED", 12345);
  std::function<uint32_t()> next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  Req base;
  base.extra = "Content-Type: application/sdp\r\nRequire: replaces\r\n";
  base.body =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
  Udp u(port_);
  auto t = std::make_unique<Tcp>(port_);
  for (uint32_t i = 0; i < runs; ++i) {
    base.method = i % 3 == 0 ? "INVITE" : i % 3 == 1 ? "OPTIONS" : "MESSAGE";
    base.branch = "z9hG4bK-m" + std::to_string(i);
    std::string text = Mutate(base.Text(), next);
    u.Send(text);
    if (i % 4 == 0) t->Send(text);
    if (i % 100 == 99 || i + 1 == runs) {
      Req r;
      r.via = u.port;
      r.branch = "z9hG4bK-sync" + std::to_string(i);
      u.Send(r.Text());
      std::string a;
      do a = u.Recv(10000);
      while (!a.empty() && a.find(r.branch) == std::string::npos);
      ASSERT_EQ("SIP/2.0 200 OK", FirstLine(a))
          << "no answer after input " << i << " (seed " << EnvNumber("SIP_NET_FUZZ_SEED", 12345) << ")";
      DrainOut();
      t = std::make_unique<Tcp>(port_);  // the last one was most likely closed on a framing error
    }
  }
  Udp fresh(port_);
  Req r;
  r.via = fresh.port;
  r.branch = "z9hG4bK-sound";
  fresh.Send(r.Text());
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(fresh.Recv()));
}

// The corpus's captured requests and responses, rewritten into a dialog and mutated, go into an
// established dialog: the tool's own session (`--session`, `--session-wait`) to this test as the
// far end, which answers the INVITE 200 and then sends them as the peer. After every batch a sound
// INFO must be answered; a closing BYE ends the dialog and the tool reports it destroyed; the
// tool then exits cleanly (an ASan/UBSan build catches crashes and leaks there). A dialog holds
// many batches, a new one (and a new tool) starts after every SIP_NET_FUZZ_PER_DIALOG inputs.
// BYE seeds are left out of the mutations: a mutated BYE that stays sound ends the dialog early,
// and the closing BYE of each dialog goes through the same path.
TEST_F(Tool, MutatedMessagesIntoEstablishedDialogsLeaveNoDialogBehind) {
  std::vector<std::string> seeds;
  for (const auto& e : std::filesystem::directory_iterator(SIP_CORPUS_DIR)) {
    if (e.path().extension() != ".sip") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (text.rfind("BYE ", 0) != 0 && text.find("\r\n\r\n") != std::string::npos) seeds.push_back(text);
  }
  std::sort(seeds.begin(), seeds.end());
  ASSERT_GE(seeds.size(), 20u);
  const uint32_t runs = EnvNumber("SIP_NET_FUZZ_RUNS", 2000);
  const uint32_t perDialog = std::max<uint32_t>(1, EnvNumber("SIP_NET_FUZZ_PER_DIALOG", 1000));
  const uint32_t seed0 = EnvNumber("SIP_NET_FUZZ_SEED", 12345);
  uint32_t seed = seed0;
  std::function<uint32_t()> next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  uint32_t done = 0;
  for (uint32_t d = 0; done < runs; ++d) {
    Udp u(0);
    int big = 4 << 20;
    setsockopt(u.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const std::string me = "127.0.0.1:" + std::to_string(u.port);
    ended_ = 0;
    Start({"--session-wait", "--session", "sip:uas@" + me});
    u.to = port_;
    // The tool's INVITE, answered 200 with our tag and Contact; its ACK.
    std::string inv;
    do inv = u.Recv(20000);
    while (!inv.empty() && inv.rfind("INVITE ", 0) != 0);
    ASSERT_FALSE(inv.empty()) << "dialog " << d << ": no INVITE from the tool";
    const std::string tag = "uas-" + std::to_string(seed0) + "-" + std::to_string(d);
    std::string ok = "SIP/2.0 200 OK\r\nVia: " + Header(inv, "Via") + "\r\nFrom: " + Header(inv, "From") +
                     "\r\nTo: " + Header(inv, "To") + ";tag=" + tag +
                     "\r\nCall-ID: " + Header(inv, "Call-ID") + "\r\nCSeq: " + Header(inv, "CSeq") +
                     "\r\nContact: <sip:uas@" + me + ">\r\nContent-Length: 0\r\n\r\n";
    u.Send(ok);
    std::string ack;
    do ack = u.Recv(10000);
    while (!ack.empty() && ack.rfind("ACK ", 0) != 0);
    ASSERT_FALSE(ack.empty()) << "dialog " << d << ": no ACK to our 200";
    std::string contact = Header(inv, "Contact");
    std::string target = contact.substr(contact.find('<') + 1);
    target = target.substr(0, target.find('>'));
    // The peer's side of the dialog: From is our To, To is the tool's From.
    const std::string via = "Via: SIP/2.0/UDP " + me, from = "From: <sip:uas@" + me + ">;tag=" + tag,
                      to = "To: " + Header(inv, "From"), callId = "Call-ID: " + Header(inv, "Call-ID");
    uint32_t cseq = 1, branches = 0;
    auto request = [&](const std::string& method, uint32_t n, const std::string& rest, std::string* branch) {
      *branch =
          "z9hG4bK-p" + std::to_string(seed0) + "-" + std::to_string(d) + "-" + std::to_string(branches++);
      return method + " " + target + " SIP/2.0\r\n" + via + ";branch=" + *branch + ";rport\r\n" + from +
             "\r\n" + to + "\r\n" + callId + "\r\nCSeq: " + std::to_string(n) + " " + method +
             "\r\nMax-Forwards: 70\r\n" + rest;
    };
    // Sends a sound request as a UAC does over UDP, again every half second until its final
    // answer arrives (a loaded host drops datagrams on either side: the tool's 2xx to unACKed
    // re-INVITEs fill our buffer), for 20 s; the answer, or empty.
    auto ask = [&](const std::string& text, const std::string& branch) {
      for (int tries = 0; tries < 40; ++tries) {
        u.Send(text);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < end) {
          std::string a = u.Recv(100);
          if (a.find(branch) != std::string::npos && a.rfind("SIP/2.0 1", 0) != 0) return a;
        }
      }
      return std::string();
    };
    for (uint32_t k = 0; k < perDialog && done < runs; ++k, ++done) {
      // The seed's start line (a request's method or a response's status), its headers other than
      // the dialog's and its body; the dialog's Via, From, To, Call-ID and a CSeq that rises.
      const std::string& s = seeds[next() % seeds.size()];
      size_t eol = s.find("\r\n"), headEnd = s.find("\r\n\r\n");
      std::string start = s.substr(0, eol), rest, cseqMethod = "INFO";
      for (size_t at = eol + 2; at < headEnd + 2;) {
        size_t e = s.find("\r\n", at);
        std::string line = s.substr(at, e - at);
        at = e + 2;
        std::string name = line.substr(0, line.find(':'));
        if (name == "CSeq") cseqMethod = line.substr(line.rfind(' ') + 1);
        if (name != "Via" && name != "v" && name != "From" && name != "f" && name != "To" && name != "t" &&
            name != "Call-ID" && name != "i" && name != "CSeq" && name != "Max-Forwards")
          rest += line + "\r\n";
      }
      rest += s.substr(headEnd + 2);
      std::string text, branch;
      if (start.rfind("SIP/2.0 ", 0) == 0) {
        // A response in the dialog to a request the tool never sent: the transactions drop it.
        branch = "z9hG4bK-r" + std::to_string(seed0) + "-" + std::to_string(branches++);
        text = start + "\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) + ";branch=" + branch +
               "\r\nFrom: " + Header(inv, "From") + "\r\nTo: " + Header(inv, "To") + ";tag=" + tag + "\r\n" +
               callId + "\r\nCSeq: " + std::to_string(next() % 10 + 1) + " " + cseqMethod + "\r\n" + rest;
      } else {
        text = request(start.substr(0, start.find(' ')), ++cseq, rest, &branch);
      }
      size_t keep = text.find("\r\nCSeq: ");
      u.Send(Mutate(text, next, keep, text.find("\r\n", keep + 2) + 2));
      if (k % 200 == 199) {
        std::string b, info = request("INFO", ++cseq, "Content-Length: 0\r\n\r\n", &b);
        std::string a = ask(info, b);
        ASSERT_FALSE(a.empty()) << "dialog " << d << ": no answer to the INFO after input " << k;
        ASSERT_NE("SIP/2.0 481", FirstLine(a).substr(0, 11)) << "dialog " << d << " ended under input " << k;
        DrainOut();
      }
    }
    std::string b, byeText = request("BYE", ++cseq, "Content-Length: 0\r\n\r\n", &b);
    std::string bye = ask(byeText, b);
    EXPECT_EQ("SIP/2.0 200", FirstLine(bye).substr(0, 11)) << "dialog " << d << ": " << FirstLine(bye);
    for (int i = 0; i < 400 && ended_ == 0; ++i) {
      usleep(50000);
      DrainOut();
    }
    EXPECT_EQ(1u, ended_) << "dialog " << d << ": the owner did not release its session";
    // Gone from the dialog table: a further request of the dialog finds none.
    bool gone = false;
    std::string last;
    for (int i = 0; i < 100 && !gone; ++i) {
      std::string info = request("INFO", ++cseq, "Content-Length: 0\r\n\r\n", &b);
      last = FirstLine(ask(info, b));
      gone = last.substr(0, 11) == "SIP/2.0 481";
      if (!gone) usleep(50000);
    }
    EXPECT_TRUE(gone) << "dialog " << d << " left behind: " << last;
    Stop();
    if (HasFailure()) return;
  }
}

// One request as the silent peer got it, with the kernel's arrival time (loopback: its send time).
struct Arrival {
  std::string text;
  double ms;
};

class SilentPeer : public Tool {
 protected:
  static constexpr uint32_t kT1 = 100, kT2 = 800;

  // Starts the tool with one request of the method to a silent peer; returns what the peer got.
  std::vector<Arrival> Run(const std::string& method, std::string* result) {
    std::vector<Arrival> got;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, bind_.c_str(), &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return got;
    socklen_t n = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
    // Each datagram is stamped when it reaches the socket, so the schedule does not depend on when
    // this test gets round to reading it.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    Start({"--t1", std::to_string(kT1), "--t2", std::to_string(kT2), "--uac",
           method + "@" + bind_ + ":" + std::to_string(ntohs(sa.sin_port))});
    *result = Line(20000);
    // The transaction has ended; once the tool has too, everything it sent is in the kernel.
    Stop();
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 500) == 1) {
      char buf[4096], control[256];
      iovec iov{buf, sizeof buf};
      msghdr mh{};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      ssize_t r = recvmsg(fd, &mh, 0);
      timespec ts{};
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
          memcpy(&ts, CMSG_DATA(c), sizeof ts);
      got.push_back(
          {std::string(buf, size_t(std::max<ssize_t>(r, 0))), double(ts.tv_sec) * 1e3 + ts.tv_nsec / 1e6});
    }
    close(fd);
    return got;
  }

  // The sends against the retransmission timer: it starts at T1, doubles at each expiry (up to cap,
  // 0: no cap) and is restarted when it fires, until 64 x T1 end the transaction. A late expiry
  // moves the rest of the schedule on, and the transport's thread may pass a send on late (the gap
  // after it is then shorter), but no more sends fit in than on time: that holds on every run. A
  // busy host makes some expiries late, seldom all: a gap under one and a half times its period
  // among the first three and among those from the fifth on tells the doubling and the cap from a
  // schedule that grows too slowly or too fast (twice the period or more there). A run the host
  // spoiled for that is made again, twice at most; a wrong schedule spoils every run.
  std::vector<Arrival> RunOnSchedule(const std::string& method, uint32_t cap) {
    std::vector<uint32_t> periods{kT1};
    for (uint32_t t = 0; t + periods.back() < 64 * kT1;) {
      t += periods.back();
      periods.push_back(cap && periods.back() >= cap ? cap : 2 * periods.back());
    }
    const size_t onTime = periods.size();  // sends at 0 and at each expiry before 64 x T1
    std::vector<Arrival> got;
    std::string spoiled;
    for (int run = 1; run <= 3; ++run) {
      std::string result;
      got = Run(method, &result);
      EXPECT_EQ("uac " + method + " 408", result);
      std::ostringstream seen;
      seen << "sent at (ms):";
      for (const Arrival& a : got) seen << " " << int(a.ms - got.front().ms);
      EXPECT_LE(got.size(), onTime) << seen.str();
      bool doublesAtFirst = false, keepsOnLater = false;
      for (size_t k = 0; k + 1 < got.size() && k < periods.size(); ++k) {
        double gap = got[k + 1].ms - got[k].ms;
        if (k <= 2 && gap < 1.5 * periods[k]) doublesAtFirst = true;
        if (k >= 4 && gap < 1.5 * periods[k]) keepsOnLater = true;
      }
      if (got.size() >= 6 && doublesAtFirst && keepsOnLater) return got;
      spoiled += "\n  run " + std::to_string(run) + ": " +
                 (got.size() < 6    ? "fewer than 6 sends; "
                  : !doublesAtFirst ? "no gap of the first three under 1.5 times its period; "
                                    : "no gap from the fifth on under 1.5 times its period; ") +
                 seen.str();
      if (HasFailure()) break;
    }
    ADD_FAILURE() << "no run on schedule:" << spoiled;
    return got;
  }
};

TEST_F(SilentPeer, OptionsIsRepeatedOnEAndEndsWith408) {
  // E runs 100, 200, 400, 800, 800 ... ms until F ends the transaction at 64 x T1 = 6.4 s: 11
  // sends when every expiry is on time.
  std::vector<Arrival> got = RunOnSchedule("OPTIONS", kT2);
  ASSERT_FALSE(got.empty());
  for (const Arrival& g : got) EXPECT_EQ(got.front().text, g.text);
  EXPECT_EQ(0u, got.front().text.find("OPTIONS sip:svc@" + bind_)) << got.front().text;
}

TEST_F(SilentPeer, InviteIsRepeatedOnAWithoutBoundAndEndsWith408) {
  // A runs 100, 200, 400, 800, 1600, 3200 ms until B at 6.4 s: 7 sends on time, none capped at T2.
  std::vector<Arrival> got = RunOnSchedule("INVITE", 0);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(0u, got.front().text.find("INVITE sip:svc@" + bind_)) << got.front().text;
}

// A peer that answers the tool's one request with the status, twice (the second a repeat of the
// first, as a peer whose answer crossed our retransmission sends it); returns what the peer got.
class RepeatingPeer : public Tool {
 protected:
  static std::string Header(const std::string& msg, const std::string& name) {
    size_t at = msg.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    size_t end = msg.find("\r\n", at + 2);
    return msg.substr(at + 2, end - at - 2);
  }
  std::vector<std::string> Run(const std::string& method, int status, std::string* result) {
    std::vector<std::string> got;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, bind_.c_str(), &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return got;
    socklen_t n = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
    Start({"--t1", "50", "--t2", "400", "--uac",
           method + "@" + bind_ + ":" + std::to_string(ntohs(sa.sin_port))});
    char buf[4096];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return got;
    ssize_t r = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    const std::string request(buf, size_t(std::max<ssize_t>(r, 0)));
    const std::string answer = "SIP/2.0 " + std::to_string(status) + " Answer\r\n" + Header(request, "Via") +
                               "\r\n" + Header(request, "From") + "\r\n" + Header(request, "To") +
                               ";tag=peer1\r\n" + Header(request, "Call-ID") + "\r\n" +
                               Header(request, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
    for (int i = 0; i < 2; ++i) {
      sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      // What the first answer brings back comes before the repeat. A retransmission of the request
      // that left before the tool had the answer (T1 is short, a loaded machine slow) is passed over.
      while (poll(&p, 1, 300) == 1) {
        r = recv(fd, buf, sizeof buf, 0);
        std::string text(buf, size_t(std::max<ssize_t>(r, 0)));
        if (text != request) got.push_back(text);
      }
    }
    *result = Line(5000);
    close(fd);
    return got;
  }
};

// A completed client transaction keeps what it still has to do without its request: a repeated
// busy of an INVITE gets the very ACK the first one got, a repeated 200 of an OPTIONS goes to
// nobody (the owner hears the answer once).
TEST_F(RepeatingPeer, ARepeatedFinalAnswerOfACompletedRequestIsAcknowledgedAgainOrAbsorbed) {
  std::string result;
  std::vector<std::string> got = Run("INVITE", 486, &result);
  EXPECT_EQ("uac INVITE 486", result);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(0u, got[0].find("ACK sip:svc@" + bind_)) << got[0];
  EXPECT_NE(std::string::npos, got[0].find(";tag=peer1")) << got[0];
  EXPECT_EQ(got[0], got[1]);
  Stop();
  got = Run("OPTIONS", 200, &result);
  EXPECT_EQ("uac OPTIONS 200", result);
  EXPECT_TRUE(got.empty()) << got.front();
  EXPECT_EQ("", Line(500)) << "the repeat reached the owner";
}

TEST_F(Tool, SippGetsItsAnswersOnUdpAndTcp) {
  if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
  Start();
  EXPECT_EQ(0, Sipp("options.xml", "u1"));
  EXPECT_EQ(0, Sipp("options.xml", "t1"));
  EXPECT_EQ(0, Sipp("invite-busy.xml", "u1"));
  EXPECT_EQ(0, Sipp("invite-busy.xml", "t1"));
}

// An answered incoming call lives on in its dialog: the peer's ACK and BYE reach the owner, and
// the owner's own BYE leaves with the dialog's route set, target and tags (UDP and TCP).
TEST_F(Tool, AnAnsweredIncomingCallIsCarriedByItsDialogToTheBye) {
  if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
  Start({"--invite-final", "200"});
  for (const char* transport : {"u1", "t1"}) {
    EXPECT_EQ(0, Sipp("invite-call.xml", transport)) << transport;
    EXPECT_EQ("peer ACK", Line(5000)) << transport;
    EXPECT_EQ("peer BYE", Line(5000)) << transport;
    EXPECT_EQ("session released", Line(5000)) << transport;
  }
}

TEST_F(Tool, TheAnsweringSidesByeFollowsTheRecordedRoutesToThePeersContact) {
  if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
  Start({"--invite-final", "200", "--invite-bye"});
  for (const char* transport : {"u1", "t1"}) {
    EXPECT_EQ(0, Sipp("invite-call-our-bye.xml", transport)) << transport;
    EXPECT_EQ("peer ACK", Line(5000)) << transport;
    EXPECT_EQ("dlg BYE 200", Line(5000)) << transport;
    EXPECT_EQ("session released", Line(5000)) << transport;
  }
}

// A quiet call outlives the link's close delay: the dialog keeps its link, so our BYE still goes.
TEST_F(Tool, AnAnsweredCallKeepsItsLinkOpenPastTheCloseDelay) {
  if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
  Start(
      {"--invite-final", "200", "--invite-bye-on-info", "--close-delay", "300", "--t1", "50", "--t4", "50"});
  EXPECT_EQ(0, Sipp("invite-call-idle-bye.xml", "u1"));
  EXPECT_EQ("peer ACK", Line(5000));
  // A 200 repeated before its ACK arrived is acknowledged again, and each ACK reaches the owner.
  std::string next;
  do next = Line(5000);
  while (next == "peer ACK");
  EXPECT_EQ("peer INFO", next);
  EXPECT_EQ("dlg BYE 200", Line(5000));
  EXPECT_EQ("session released", Line(5000));
}

TEST_F(Tool, InsideAnAnsweredCallARequestWhoseCSeqDoesNotRiseGets400) {
  Start({"--invite-final", "200"});
  Udp u(port_);
  Req inv;
  inv.method = "INVITE";
  inv.via = u.port;
  inv.dialog = "d1";
  u.Send(inv.Text());
  EXPECT_EQ("SIP/2.0 100 Trying", FirstLine(u.Recv()));
  EXPECT_EQ("SIP/2.0 180 Ringing", FirstLine(u.Recv()));
  std::string ok = u.Recv();
  ASSERT_EQ("SIP/2.0 200 OK", FirstLine(ok));
  std::string to = Header(ok, "To");
  std::string tag = to.substr(to.find(";tag=") + 5);
  Req ack = inv;
  ack.method = "ACK";
  ack.toTag = tag;
  ack.branch = "z9hG4bK-ack1";  // the ACK of a 2xx is a transaction of its own
  u.Send(ack.Text());
  EXPECT_EQ("peer ACK", Line(5000));
  // CSeq 1 again (the INVITE's number): not above the last one.
  Req info = inv;
  info.method = "INFO";
  info.toTag = tag;
  info.branch = "z9hG4bK-info1";
  u.Send(info.Text());
  EXPECT_EQ("SIP/2.0 400 Bad Request", FirstLine(u.Recv()));
  Req bye = inv;
  bye.method = "BYE";
  bye.toTag = tag;
  bye.branch = "z9hG4bK-bye2";
  bye.extra = "";
  std::string text = bye.Text();
  text.replace(text.find("CSeq: 1 BYE"), 11, "CSeq: 2 BYE");
  u.Send(text);
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(u.Recv()));
  EXPECT_EQ("peer BYE", Line(5000));
  EXPECT_EQ("session released", Line(5000));
  // The dialog is gone: a late request of it gets 481.
  Req late = bye;
  late.branch = "z9hG4bK-late3";
  text = late.Text();
  text.replace(text.find("CSeq: 1 BYE"), 11, "CSeq: 3 BYE");
  u.Send(text);
  EXPECT_EQ("SIP/2.0 481 Call Does Not Exist", FirstLine(u.Recv()));
}

}  // namespace
