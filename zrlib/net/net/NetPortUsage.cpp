// Port usage from /proc: the reserved local ports and the socket tables.
#include "zrlib/net/net/NetPortUsage.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "zrlib/net/net/NetTypes.h"

namespace {

// Reports reserved port ranges and sockets to a caller's callback by reading procfs text.
// NetPvdPortUsage walks the reserved list once per protocol, then collects the inodes of this
// process's sockets and passes that set to the four socket table walks, where a row's inode
// decides the own flag. The callback runs on the calling thread, and a socket's address text sits
// in a stack buffer, so a callback that keeps it must copy it. Nothing is kept between calls.
constexpr int32_t kTcp = 6, kUdp = 17;
constexpr unsigned kListen = 0x0A;

// A whole file's text; empty when it cannot be read.
std::string ReadFile(const char* path) {
  // procfs files report a size of 0, so the text is read in chunks until fread returns nothing.
  std::string text;
  if (FILE* f = fopen(path, "re")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    fclose(f);
  }
  return text;
}

// The inodes of the sockets this process holds open.
std::set<unsigned long> OwnSocketInodes() {
  std::set<unsigned long> inodes;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return inodes;
  while (dirent* e = readdir(d)) {
    char target[64];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    // readlink writes no terminator, so one byte is held back for it. "." and ".." are not links;
    // readlink fails on them and they are skipped.
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    unsigned long inode;
    if (sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  closedir(d);
  return inodes;
}

// The local address of a table row ("0100007F:1F90" or 32 hex digits and the port).
bool ParseLocal(const char* text, bool v6, NET_S_TCPUDP_ADDR* out) {
  const char* colon = strchr(text, ':');
  size_t digits = v6 ? 32 : 8;
  // The exact digit count keeps the 8-character copies below inside the text.
  if (!colon || size_t(colon - text) != digits) return false;
  *out = NET_S_TCPUDP_ADDR{};
  // The kernel prints each 32-bit word of the address as the number it holds in memory.
  for (size_t word = 0; word < digits / 8; word++) {
    char hex[9];
    memcpy(hex, text + word * 8, 8);
    hex[8] = 0;
    char* end;
    uint32_t w = uint32_t(strtoul(hex, &end, 16));
    if (*end) return false;
    memcpy(out->Ip.Spec.Bytes + word * 4, &w, 4);
  }
  if (v6) {
    out->Ip.Version = NET_E_IP_VERSION_VERSION_6;
  } else {
    uint32_t networkOrder;
    memcpy(&networkOrder, out->Ip.Spec.Bytes, 4);
    NetAddrSetV4(&out->Ip, ntohl(networkOrder));
  }
  char* end;
  unsigned long port = strtoul(colon + 1, &end, 16);
  if (end == colon + 1 || port > 65535) return false;
  out->Port = uint32_t(port);
  return true;
}

void SocketTable(int32_t tag, NetPortUsageFn fn, void* user, const char* path, bool v6, int32_t protocol,
                 const std::set<unsigned long>& own) {
  std::string text = ReadFile(path);
  size_t at = text.find('\n');  // the header line
  while (at != std::string::npos && at + 1 < text.size()) {
    size_t end = text.find('\n', at + 1);
    std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    // Moves on before any row is skipped, so a bad row cannot stall the loop; npos after the last
    // row ends it.
    at = end;
    char slot[16], local[64], remote[64];
    unsigned state;
    unsigned long inode;
    // The five skipped columns lie between the state and the inode. The state is hexadecimal, so
    // "0A" reads as 10.
    if (sscanf(line.c_str(), "%15s %63s %63s %x %*s %*s %*s %*s %*s %lu", slot, local, remote, &state, &inode) != 5)
      continue;
    // UDP has no listening state, so its rows all pass.
    if (protocol == kTcp && state != kListen) continue;
    NET_S_TCPUDP_ADDR a;
    if (!ParseLocal(local, v6, &a)) continue;
    char address[NET_ADDR_TEXT_SIZE];
    NetAddrToText(&a.Ip, address, sizeof address);
    fn(user, address, protocol, int32_t(a.Port), 1, own.count(inode) ? 1 : 0, tag);
  }
}

}  // namespace

void NetPvdReservedPorts(int32_t tag, NetPortUsageFn fn, void* user, const char* text, int32_t protocol) {
  const char* p = text;
  while (*p) {
    size_t n = strcspn(p, ",\n");
    std::string item(p, n);
    p += n;
    if (*p) p++;
    unsigned first, last;
    char rest;
    int fields = sscanf(item.c_str(), "%u-%u%c", &first, &last, &rest);
    if (fields == 1) {
      // "8080" and "8080x" both stop after one field above; the second scan tells them apart,
      // since the trailing character makes it return 2.
      if (sscanf(item.c_str(), "%u%c", &first, &rest) != 1) continue;
      last = first;
    } else if (fields != 2) {
      continue;
    }
    // Also bounds first, so the count is at least 1: 9000-9010 gives 11.
    if (last < first || last > 65535) continue;
    for (const char* any : {"0.0.0.0", "::"})
      fn(user, any, protocol, int32_t(first), int32_t(last - first + 1), 0, tag);
  }
}

void NetPvdPortUsage(int32_t tag, NetPortUsageFn fn, void* user) {
  std::string reserved = ReadFile("/proc/sys/net/ipv4/ip_local_reserved_ports");
  NetPvdReservedPorts(tag, fn, user, reserved.c_str(), kTcp);
  NetPvdReservedPorts(tag, fn, user, reserved.c_str(), kUdp);
  // Taken once before the tables are read; a socket opened after this is reported as not own.
  std::set<unsigned long> own = OwnSocketInodes();
  SocketTable(tag, fn, user, "/proc/net/tcp", false, kTcp, own);
  SocketTable(tag, fn, user, "/proc/net/tcp6", true, kTcp, own);
  SocketTable(tag, fn, user, "/proc/net/udp", false, kUdp, own);
  SocketTable(tag, fn, user, "/proc/net/udp6", true, kUdp, own);
}
