// QovPro from outside for end-to-end calls: one server (the e2e-server script: a private PostgreSQL,
// QovPro as `make run` starts it, the telephony rows of fixture.sql) shared by a test binary's tests,
// sipp stations on free loopback ports, psql for rows and qov-trace-read for the server's traces.
//
//   E2eServer& s = E2eServer::Get();       // started on first use, stopped at exit
//   ASSERT_TRUE(s.ok()) << s.error();
//   EXPECT_EQ(0, s.Sipp("register.xml", "201", "201"));
//   EXPECT_EQ("1|4", s.Sql("select Id, LoginFlags from CCT_PORT_INFOS"));
#pragma once

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/core/testsupport/LoopbackPort.h"

namespace e2e {

// A command's standard output (its standard error goes to the test's log).
inline std::string Sh(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  return out;
}

// A file's text ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fixture file of this folder, each @KEY@ of values replaced by its value.
inline std::string Fixture(const std::string& name, const std::map<std::string, int>& values = {}) {
  std::string sql = ReadFile(E2E_DIR "/" + name);
  for (const auto& [key, value] : values) {
    const std::string mark = "@" + key + "@", text = std::to_string(value);
    for (size_t at = 0; (at = sql.find(mark, at)) != std::string::npos; at += text.size())
      sql.replace(at, mark.size(), text);
  }
  return sql;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// 127.0.0.1 at that port (0: the kernel picks one when bound).
inline sockaddr_in LoopbackAddr(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

// Every port the binary hands out (stations, callers, sipp's media, the server's SIP and RTP ports)
// lies in blocks it claims with the lock files of the framework's other tests and the benchmarks
// (zrtest::ClaimPortBlocks): below the range the system gives sockets bound to port 0, so no socket
// of another program is given one, and locked, so no other program hands one out. A station's port
// stays free for its next sipp while none holds it, and a port picked for a caller or a listener is
// still free when it binds.
class PortPool {
 public:
  static PortPool& Get() {
    static PortPool pool;
    return pool;
  }
  // count ports in a row from a multiple of align, inside one block, none kept, each binding for UDP
  // and TCP just now; kept: never handed out again (a station's or a listener's for the binary).
  // Picks go round the pool's blocks in order: a port comes again only after the pool's other
  // ports, long after the server's last message to the run that had it. 0 when no block is left.
  int Take(int count, int align, bool kept) {
    constexpr int block = zrtest::kPortBlock;
    std::lock_guard<std::mutex> g(mu_);
    // At the end of the claimed blocks: another block while fewer than kBlocks are held, and after a
    // whole round without a fit (every port in use), else round to the first block again.
    size_t walked = 0;
    for (;;) {
      const size_t end = blocks_.size() * block;
      if (cursor_ >= end) {
        if (blocks_.size() < kBlocks || walked >= end) {
          const int base = zrtest::ClaimPortBlock(int(blocks_.size() + 1) * 13 * block);
          if (!base) return 0;
          blocks_.push_back(base);
          walked = 0;
        } else {
          cursor_ = 0;
        }
      }
      const size_t at = cursor_ / block;
      const int base = blocks_[at];
      int port = base + int(cursor_ % block);
      port += (align - port % align) % align;
      const size_t next = port + count > base + block ? (at + 1) * block : at * block + size_t(port + count - base);
      walked += next - cursor_;
      cursor_ = next;
      if (port + count > base + block) continue;
      bool fits = true;
      for (int p = port; p < port + count && fits; ++p)
        fits = !kept_.count(p) && zrtest::PortBindable(p, SOCK_DGRAM) && zrtest::PortBindable(p, SOCK_STREAM);
      if (!fits) continue;
      if (kept)
        for (int p = port; p < port + count; ++p) kept_.insert(p);
      return port;
    }
  }
  // count ports in a row of blocks of their own (a server's RTP range), kept for the rest of the
  // binary; the first, 0 when no such run of blocks is free.
  int Range(int count) {
    std::lock_guard<std::mutex> g(mu_);
    const int blocks = (count + zrtest::kPortBlock - 1) / zrtest::kPortBlock;
    return zrtest::ClaimPortBlocks(blocks, ++ranges_ * 29 * zrtest::kPortBlock);
  }

 private:
  // The blocks picks go round before a port comes again: a binary's sipp runs use a few hundred.
  static constexpr size_t kBlocks = 16;
  std::mutex mu_;
  std::vector<int> blocks_;  // the blocks' first ports, in the order claimed
  size_t cursor_ = 0;        // the next pick's offset into blocks_ (kPortBlock a block)
  std::set<int> kept_;       // the stations' and the server's listeners' ports
  int ranges_ = 0;
  PortPool() = default;
};

// A port free just now for a caller's or a client's socket, UDP or TCP alike.
inline int FreePort() {
  return PortPool::Get().Take(1, 1, false);
}

// A port for one of the server's listeners (UDP or TCP), kept for the rest of the binary like a
// station's: the server binds it again after a restart or when its SIP port comes back.
inline int ListenPort() {
  return PortPool::Get().Take(1, 1, true);
}

// A SIP port for a user agent that listens on UDP and TCP alike and on TLS at the next port
// (baresip): an even port, both free just now.
inline int FreeSipPort() {
  return PortPool::Get().Take(2, 2, false);
}

// A media port for sipp (-mp): it binds the audio and video RTP and RTCP ports from there (port to
// port + 3), so an even port with all four free just now.
inline int FreeMediaPort() {
  return PortPool::Get().Take(4, 2, false);
}

// The first of count ports in a row for a server's RTP range (UdpFrom to UdpFrom + count - 1).
inline int FreeRtpRange(int count) {
  return PortPool::Get().Range(count);
}

// Whether something listens on this loopback port (UDP, or TCP).
inline bool Listening(int port, bool tcp = false) {
  return !Sh(std::string("ss -Hl") + (tcp ? "t" : "u") + "n 'src 127.0.0.1:" + std::to_string(port) + "'")
              .empty();
}

// One local port per station number for the whole binary, whichever test file registers it: a new
// port would add a second contact to the station's address, and calls would fork to a dead one.
inline int PortOf(const std::string& number) {
  static std::map<std::string, int> ports;
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  auto [it, made] = ports.emplace(number, 0);
  // The port and the next one (a baresip station's TLS listener).
  if (made) it->second = PortPool::Get().Take(2, 2, true);
  return it->second;
}

// One SIP message of a sipp message log (-trace_msg): when (seconds since the epoch), whether sipp
// sent it (else it received it), its first line and its text from there (no CRs, no blank lines).
struct SippMessage {
  double At = 0;
  bool Sent = false;
  std::string First;
  std::string Text;
};

inline std::vector<SippMessage> SippMessages(const std::string& path) {
  std::vector<SippMessage> out;
  std::istringstream in(ReadFile(path));
  int blank = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // sipp starts each entry with "----...---- YYYY-MM-DD HH:MM:SS.micro", then "UDP message sent|received".
    const size_t dashes = line.find_first_not_of('-');
    if (dashes >= 10 && dashes != std::string::npos && line[dashes] == ' ') {
      SippMessage& m = out.emplace_back();
      std::tm tm{};
      double sec = 0;
      if (sscanf(line.c_str() + dashes + 1, "%d-%d-%d %d:%d:%lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                 &tm.tm_hour, &tm.tm_min, &sec) == 6) {
        tm.tm_year -= 1900, tm.tm_mon -= 1, tm.tm_isdst = -1;
        m.At = double(mktime(&tm)) + sec;
      }
      blank = 0;
      continue;
    }
    if (out.empty()) continue;
    SippMessage& m = out.back();
    if (m.First.empty() && line.find("message sent") != std::string::npos) m.Sent = true;
    if (line.empty()) {
      ++blank;
      continue;
    }
    if (blank >= 1 && m.First.empty()) m.First = line;
    if (!m.First.empty()) m.Text += line + "\n";
  }
  return out;
}

// A header's value in a message's text (after its colon), "" without it.
inline std::string Header(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':')
      return line.substr(line.find(':') + 1);
  }
  return "";
}

// Polls cond every 100 ms for up to limitMs: the server answers from its own threads and database.
inline bool Eventually(const std::function<bool()>& cond, int limitMs = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

class E2eServer {
 public:
  static E2eServer& Get() {
    static E2eServer server;
    return server;
  }
  E2eServer(const E2eServer&) = delete;
  E2eServer& operator=(const E2eServer&) = delete;
  ~E2eServer() { Sh(Script() + " stop " + Quote(dir_) + " >/dev/null 2>&1"); }

  bool ok() const { return sipPort_ > 0; }
  const std::string& error() const { return error_; }
  int SipPort() const { return sipPort_; }
  const std::string& Dir() const { return dir_; }

  // One statement on the server's database; rows as "a|b" lines without the last newline.
  std::string Sql(const std::string& statement) const {
    std::string out = Sh(Script() + " sql " + Quote(dir_) + " " + Quote(statement));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // sipp runs scenario (of sipp/) as station user (its digest login, password "e2e-secret") toward
  // service on a free loopback port, at most timeoutSec; its exit status (0: the scenario passed).
  // Runs may overlap (a station beside its caller); LastSipp names the last one started. The SIP
  // and media ports are free ones unless given. SippLog names a run's message log. sipp ends at once
  // with 254 when it cannot bind its sockets (a media port picked free was taken meanwhile): a new
  // run picks another, up to three runs; the local port stays (a station's is its registered contact).
  int Sipp(const std::string& scenario, const std::string& service, const std::string& user,
           int timeoutSec = 30, int localPort = 0, int mediaPort = 0) const {
    if (!localPort) localPort = FreePort();
    const std::string log = SippLog(scenario, service, localPort);
    {
      std::lock_guard<std::mutex> g(mu_);
      lastSippLog_ = log;
    }
    for (int attempt = 0;; ++attempt) {
      std::string cmd = "timeout " + std::to_string(timeoutSec + 10) + " " SIPP " -sf " E2E_DIR "/sipp/" +
                        scenario + " -s " + service + " -au " + user +
                        " -ap e2e-secret -m 1 -i 127.0.0.1 -p " + std::to_string(localPort) +
                        " -mi 127.0.0.1 -mp " + std::to_string(mediaPort ? mediaPort : FreeMediaPort()) +
                        " -timeout " + std::to_string(timeoutSec) + " -trace_msg -message_file " +
                        Quote(log + ".msg") + " 127.0.0.1:" + std::to_string(sipPort_) + " >" +
                        Quote(log + ".out") + " 2>&1";
      int rc = system(cmd.c_str());
      rc = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
      if (rc != 254 || attempt == 2) return rc;
    }
  }
  std::string SippLog(const std::string& scenario, const std::string& service, int localPort) const {
    return dir_ + "/sipp-" + scenario + "-" + service + "-" + std::to_string(localPort);
  }
  // What the last sipp run printed and the first lines of each message it sent and received.
  std::string LastSipp() const {
    std::string lastSippLog_;
    {
      std::lock_guard<std::mutex> g(mu_);
      lastSippLog_ = this->lastSippLog_;
    }
    return Sh("tail -n 5 " + Quote(lastSippLog_ + ".out") +
              "; grep -E '^(SIP/2.0|[A-Z]+ sip:)|message (sent|received)' " + Quote(lastSippLog_ + ".msg") +
              " 2>/dev/null | head -n 40");
  }

  // Every record of the server's trace files, as qov-trace-read lists them (with its options).
  std::string Trace(const std::string& options = "") const {
    const std::string folder = dir_ + "/programdata/TARV/TARV Chorvel Pro/Manager/Trace";
    return Sh("cd " + Quote(folder) + " && " + Quote(Build() + "/bin/qov-trace-read") + " " + options +
              " QovPro*.bin 2>/dev/null");
  }

 private:
  std::string dir_;
  std::string error_;
  int sipPort_ = 0;
  mutable std::mutex mu_;
  mutable std::string lastSippLog_;  // guarded by mu_

  E2eServer() {
    dir_ = std::filesystem::temp_directory_path() / ("zrlib-call-e2e-" + std::to_string(getpid()));
    // The SIP port and the RTP range of port 1 (fixture.sql) from the binary's blocks.
    const int sip = ListenPort(), rtp = FreeRtpRange(40);
    if (!sip || !rtp) {
      error_ = "no free block of loopback ports to claim";
      return;
    }
    std::string out = Sh("E2E_SIP_PORT=" + std::to_string(sip) + " E2E_RTP_FROM=" + std::to_string(rtp) + " " +
                         Script() + " start " + Quote(dir_) + " " + Quote(Build()) + " 2>&1");
    size_t at = out.find("sip_port=");
    if (at == std::string::npos) {
      error_ = "e2e-server start: " + out;
      return;
    }
    sipPort_ = atoi(out.c_str() + at + 9);
  }
  static std::string Script() { return E2E_DIR "/e2e-server"; }
  static std::string Build() {
    const char* b = getenv("TARV_BUILD_DIR");
    return b && *b ? b : TARV_BUILD_DIR_DEFAULT;
  }
};

// Ends the server and starts it again on the same database and folder (e2e-server restart): its
// output, empty when it is up again. The last console is kept as console-N.log.
inline std::string RestartServer(const E2eServer& s) {
  const char* b = getenv("TARV_BUILD_DIR");
  const std::string build = b && *b ? b : TARV_BUILD_DIR_DEFAULT;
  return Sh(std::string(E2E_DIR "/e2e-server restart ") + Quote(s.Dir()) + " " + Quote(build) + " 2>&1");
}

}  // namespace e2e
