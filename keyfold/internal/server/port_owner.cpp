/*
 * Finds out who holds a TCP port and words the message about it. The search joins two views of
 * /proc: the socket tables give the inodes of listening sockets, and the links in each process's
 * fd directory show which process has such an inode open. A separate probe, which shares nothing
 * with that search, tells whether a port is taken by connecting to it on the loopback addresses.
 */
#include "keyfold/internal/server/server.h"

#include "keyfold/pkg/util/util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace keyfold::server {

namespace fs = std::filesystem;

namespace {

// Socket inodes listening on the port, from /proc/net/tcp and tcp6.
std::set<std::string> ListeningInodes(uint16_t port, bool& readAny) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    // One readable table is enough; the flag lets the caller tell a port without listeners from
    // tables that could not be read.
    readAny = true;
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
      // The port is in hexadecimal: a local field of 0100007F:20FB gives 0x20FB, which is 8443.
      if (std::strtoul(local.substr(colon + 1).c_str(), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace

util::Result<std::vector<PortOwner>> ListeningProcesses(uint16_t port) {
  bool readAny = false;
  std::set<std::string> inodes = ListeningInodes(port, readAny);
  if (!readAny) return util::Error("the socket tables in /proc/net could not be read");
  std::vector<PortOwner> owners;
  if (inodes.empty()) return owners;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::string pidText = proc.path().filename().string();
    if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdError;
    // A process whose fd directory cannot be opened yields no entries here, so the list can be
    // empty although the port is held.
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdError)) {
      std::error_code linkError;
      std::string target = fs::read_symlink(fd.path(), linkError).string();
      if (linkError || target.rfind("socket:[", 0) != 0) continue;
      // Cuts the inode out of the link text: socket:[12345] has 14 characters, so 14 - 9 = 5 are
      // taken from position 8.
      if (inodes.count(target.substr(8, target.size() - 9)) == 0) continue;
      std::string name;  // the whole name: "TARV Keyfold.main" has a space
      std::getline(std::ifstream(proc.path() / "comm"), name);
      owners.push_back({std::stoi(pidText), name});
      // One matching socket is enough, so a process is listed once however many it holds.
      break;
    }
  }
  return owners;
}

std::string OccupiedPortMessage(const std::string& address, uint16_t port) {
  auto owners = ListeningProcesses(port);
  if (!owners) {
    return fmt::format(
        "failed to start server on {}, the port is already occupied. The process ids that use the port could "
        "not be "
        "retrieved \n{}",
        address, owners.error().Text());
  }
  if (owners->empty()) {
    return fmt::format(
        "failed to start server on {}, the port is already occupied. The process names that use the port "
        "could not "
        "be retrieved \n{}",
        address, "o process ids provided");
  }
  std::string table = "Id ProcessName\n-- -----------";
  for (const auto& owner : *owners) table += fmt::format("\n{} {}", owner.pid, owner.name);
  return fmt::format("failed to start server on {}, the port is already occupied \n{}", address, table);
}

namespace {

bool ConnectWithin(int family, const sockaddr* address, socklen_t length, int timeoutMs) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, address, length) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A refused connection also wakes the poll, so the socket's pending error, not the wake-up,
    // tells whether the connection was made.
    if (::poll(&p, 1, timeoutMs) == 1) {
      int error = 0;
      socklen_t len = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

// Port 0 is never probed. IPv6 is tried only after IPv4 fails, and each try has its own 100 ms, so
// the call can take about 200 ms.
bool PortOccupied(uint16_t port) {
  if (port == 0) return false;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ConnectWithin(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4, 100)) return true;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_addr = in6addr_loopback;
  return ConnectWithin(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6, 100);
}

}  // namespace keyfold::server
