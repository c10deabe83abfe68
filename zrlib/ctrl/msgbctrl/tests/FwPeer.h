// A raw peer that fetches firmware from a node's listening channel over plain TCP: it speaks the text
// phase as a node of another firmware version that can receive (hello, ACK, CA/AA), asks for the
// file list (CH) and for files (CF, CS), reads the raw bytes and confirms them with a CT line per
// chunk it got, then ends the transfer (CV). Shared by the firmware test and the benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

namespace msgbctrltest {

class FwPeer {
 public:
  ~FwPeer() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect(uint16_t port) {
    if (fd_ >= 0) close(fd_);  // a refused try's socket
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Hellos, ACKs and the capability exchange: afterwards the node waits for firmware commands.
  bool Handshake() {
    if (ReadLine().rfind("ZRMSGB,", 0) != 0) return false;
    Send("ZRMSGB,1,5.0.40,3,2,0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9,Peer,:R");
    Send("ACK");
    if (ReadLine() != "ACK" || ReadLine() != "CA") return false;
    Send("CA");
    Send("AA,:R");
    return ReadLine().rfind("AA,", 0) == 0;
  }
  // One command line and its answer line.
  std::string Command(const std::string& line) {
    Send(line);
    return ReadLine();
  }
  // Fetches a file: its bytes go to sink in the chunks they arrived in; each chunk is confirmed
  // with a CT line. The AF answer is returned in *af; false when the transfer did not run to its end.
  bool Fetch(const std::string& name, std::string* af, const std::function<void(const char*, size_t)>& sink) {
    *af = Command("CF," + name);
    if (af->rfind("AF,1", 0) != 0) return false;
    std::string as = Command("CS,1");
    if (as.rfind("AS,", 0) != 0) return false;
    int64_t left = std::stoll(as.substr(3));
    char buf[65536];
    while (left > 0) {
      size_t n;
      if (!buffered_.empty()) {
        n = std::min<size_t>(buffered_.size(), size_t(left));
        sink(buffered_.data(), n);
        buffered_.erase(0, n);
      } else {
        ssize_t r = Read(buf, std::min<int64_t>(sizeof buf, left));
        if (r <= 0) return false;
        n = size_t(r);
        sink(buf, n);
      }
      left -= int64_t(n);
      Send("CT," + std::to_string(n));
    }
    return Command("CV") == "AV";
  }

 private:
  int fd_ = -1;
  std::string buffered_;

  ssize_t Read(char* buf, size_t n) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return -1;
    return read(fd_, buf, n);
  }
  void Send(const std::string& line) {
    std::string bytes = line + std::string(1, '\0');
    (void)send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  std::string ReadLine() {
    for (;;) {
      size_t end = buffered_.find('\0');
      if (end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      char buf[4096];
      ssize_t r = Read(buf, sizeof buf);
      if (r <= 0) return "<closed>";
      buffered_.append(buf, size_t(r));
    }
  }
};

}  // namespace msgbctrltest
