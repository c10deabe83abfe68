// rtp-loadgen: the RTP load generator of the media benchmarks. It plays both ends of many call legs
// at once: for each leg of a legs file it sends G.711 at 20 ms (160 bytes a packet, recorded speech
// from a pcap or a generated tone) from its generator port to the leg's far port, and measures what
// comes back to its generator ports: per received stream the loss from the sequence numbers and the
// transit-time variation of each packet against its RTP timestamp, over a window after a warm-up.
//
// Legs file: one leg a line, "INDEX GENPORT FARPORT CODEC" (CODEC PCMU or PCMA); lines starting
// with '#' are skipped. Several legs may share a generator port: the streams that arrive there are
// told apart by their source port and SSRC. One thread sends (sendmmsg, batched per socket, the
// legs spread evenly over the 20 ms), one thread per generator port receives (recvmmsg, kernel
// receive time stamps).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zrlib/media/rtp/MediaG711.h"

namespace {

constexpr int kFrameBytes = 160;  // 20 ms at 8 kHz
constexpr int64_t kFrameNs = 20'000'000;
constexpr int kBatch = 64;

struct Options {
  std::string Legs;
  std::string Addr = "127.0.0.1";
  std::string Pcap = "/usr/share/sip-tester/g711a.pcap";
  double Seconds = 30;
  double Warmup = 3;
  int RcvBuf = 8 << 20;
};

void Usage(FILE* f) {
  fputs(
      "usage: rtp-loadgen --legs FILE [--seconds S] [--warmup W] [--addr ADDR] [--pcap FILE]\n"
      "Sends G.711 at 20 ms for every leg of FILE and measures loss and jitter of what comes back.\n"
      "  --legs FILE     one leg a line: INDEX GENPORT FARPORT CODEC (PCMU or PCMA); # comments\n"
      "  --seconds S     how long to send (default 30)\n"
      "  --warmup W      seconds before the measuring window opens (default 3); the window ends\n"
      "                  one second before sending stops\n"
      "  --addr ADDR     IPv4 address of the generator ports and the far ports (default 127.0.0.1)\n"
      "  --pcap FILE     A-law RTP (payload type 8) to take the speech from (default\n"
      "                  /usr/share/sip-tester/g711a.pcap); a 1 kHz tone when it cannot be read\n"
      "  --rcvbuf BYTES  receive buffer of each generator socket (default 8388608)\n"
      "  --help          this text\n"
      "Prints one summary line (legs, streams, packets, loss %, p99 and worst jitter in ms).\n"
      "Exit 0 when it ran, 1 when a port cannot be bound or the legs file is unusable, 2 on bad\n"
      "arguments.\n",
      f);
}

bool Number(const char* text, double lo, double hi, double* out) {
  char* end = nullptr;
  double v = strtod(text, &end);
  if (!*text || *end || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

int Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help") {
      Usage(stdout);
      exit(0);
    }
    if (i + 1 >= argc) return 0;
    const char* v = argv[++i];
    double n = 0;
    if (a == "--legs") {
      o->Legs = v;
    } else if (a == "--addr") {
      o->Addr = v;
    } else if (a == "--pcap") {
      o->Pcap = v;
    } else if (a == "--seconds" && Number(v, 1, 86400, &n)) {
      o->Seconds = n;
    } else if (a == "--warmup" && Number(v, 0, 3600, &n)) {
      o->Warmup = n;
    } else if (a == "--rcvbuf" && Number(v, 4096, 1 << 30, &n)) {
      o->RcvBuf = int(n);
    } else {
      return 0;
    }
  }
  return !o->Legs.empty() && o->Seconds > o->Warmup + 1;
}

struct Leg {
  int Index = 0;
  int GenPort = 0, FarPort = 0;
  int PayloadType = 0;
  size_t Socket = 0;  // index into the generator sockets
  uint16_t Seq = 0;
  uint32_t Ts = 0, Ssrc = 0;
  int64_t Next = 0;  // ns (CLOCK_MONOTONIC) of the next packet
  size_t Frame = 0;
};

bool ReadLegs(const std::string& path, std::vector<Leg>* legs, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  int lineNo = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    Leg l;
    std::string codec;
    if (!(s >> l.Index >> l.GenPort >> l.FarPort >> codec) || l.GenPort < 1 || l.GenPort > 65535 ||
        l.FarPort < 1 || l.FarPort > 65535 || (codec != "PCMU" && codec != "PCMA")) {
      *error = path + ":" + std::to_string(lineNo) + ": not INDEX GENPORT FARPORT PCMU|PCMA: " + line;
      return false;
    }
    l.PayloadType = codec == "PCMU" ? 0 : 8;
    legs->push_back(l);
  }
  if (legs->empty()) *error = path + " holds no leg";
  return !legs->empty();
}

uint32_t Read32(const uint8_t* p, bool swap) {
  uint32_t v;
  memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

// The A-law payloads of the pcap's RTP packets of payload type 8 in order, cut into 20 ms frames.
std::vector<uint8_t> PcapAlaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> f{std::istreambuf_iterator<char>(in), {}}, out;
  if (f.size() < 24) return out;
  uint32_t magic;
  memcpy(&magic, f.data(), 4);
  bool swap = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
  if (!swap && magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) return out;
  uint32_t link = Read32(&f[20], swap);
  for (size_t at = 24; at + 16 <= f.size();) {
    uint32_t caplen = Read32(&f[at + 8], swap);
    size_t p = at + 16, end = p + caplen;
    at = end;
    if (end > f.size()) break;
    if (link == 1) {  // Ethernet, VLAN tags skipped
      p += 12;
      while (p + 2 <= end && f[p] == 0x81 && f[p + 1] == 0x00) p += 4;
      if (p + 2 > end || f[p] != 0x08 || f[p + 1] != 0x00) continue;
      p += 2;
    } else if (link == 113) {  // Linux cooked
      if (p + 16 > end || f[p + 14] != 0x08 || f[p + 15] != 0x00) continue;
      p += 16;
    } else if (link != 101) {
      continue;
    }
    if (p + 20 > end || (f[p] >> 4) != 4 || f[p + 9] != 17) continue;
    p += size_t(f[p] & 15) * 4 + 8;  // IPv4 and UDP headers
    if (p + 12 > end || (f[p] >> 6) != 2 || (f[p + 1] & 0x7f) != 8) continue;
    size_t header = 12 + size_t(f[p] & 15) * 4;
    if (f[p] & 0x10) {
      if (p + header + 4 > end) continue;
      header += 4 + 4 * size_t((f[p + header + 2] << 8) | f[p + header + 3]);
    }
    if (p + header < end) out.insert(out.end(), f.begin() + long(p + header), f.begin() + long(end));
  }
  out.resize(out.size() / kFrameBytes * kFrameBytes);
  return out;
}

std::vector<uint8_t> ToneAlaw() {
  std::vector<int16_t> pcm(8000);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 1000 * double(i) / 8000));
  std::vector<uint8_t> out(pcm.size());
  MediaG711AlawEncode(out.data(), pcm.data(), int32_t(pcm.size()));
  return out;
}

std::vector<uint8_t> AlawToUlaw(const std::vector<uint8_t>& alaw) {
  std::vector<int16_t> pcm(alaw.size());
  MediaG711AlawDecode(pcm.data(), alaw.data(), int32_t(alaw.size()));
  std::vector<uint8_t> out(alaw.size());
  MediaG711UlawEncode(out.data(), pcm.data(), int32_t(pcm.size()));
  return out;
}

int64_t Now(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What one generator port hears of one stream (a source port and SSRC).
struct Stream {
  int SourcePort = 0;
  uint32_t Ssrc = 0;
  int PayloadType = -1;  // of its last packet
  bool Started = false;
  int64_t MaxExt = 0;                 // the highest sequence number so far, counting wraps
  int64_t FirstExt = 0, LastExt = 0;  // in the window
  uint64_t Received = 0;              // in the window
  bool Seen = false;                  // a packet in the window
  int64_t PrevArrival = 0;
  uint32_t PrevTs = 0;
  double Jitter = 0;  // RFC 3550 estimate, ms
};

struct Receiver {
  int Fd = -1;
  int Port = 0;
  std::unordered_map<uint64_t, Stream> Streams;
  std::vector<float> Deviation;  // |D| of every packet in the window, ms
  uint64_t Other = 0;            // datagrams that are no RTP (RTCP, short)
};

struct Window {
  int64_t From = 0, To = 0;  // CLOCK_REALTIME ns: the kernel's receive stamps are on that clock
};

void OnPacket(Receiver* r, const Window& w, const uint8_t* p, size_t n, int sourcePort, int64_t arrival) {
  if (n < 12 || (p[0] >> 6) != 2 || ((p[1] & 0x7f) >= 72 && (p[1] & 0x7f) <= 76)) {
    ++r->Other;
    return;
  }
  uint16_t seq = uint16_t((p[2] << 8) | p[3]);
  uint32_t ts = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
  uint32_t ssrc = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
  Stream& s = r->Streams[(uint64_t(uint32_t(sourcePort)) << 32) | ssrc];
  s.PayloadType = p[1] & 0x7f;
  if (!s.Started) {
    s.Started = true;
    s.SourcePort = sourcePort;
    s.Ssrc = ssrc;
    s.MaxExt = 0x10000 + seq;
  }
  // A late packet from before a wrap lies behind the highest one, not a whole cycle ahead.
  const int64_t ext = s.MaxExt + int16_t(uint16_t(seq - uint16_t(s.MaxExt)));
  s.MaxExt = std::max(s.MaxExt, ext);
  bool inWindow = arrival >= w.From && arrival < w.To;
  if (inWindow) {
    if (!s.Seen) s.FirstExt = s.LastExt = ext;
    s.Seen = true;
    s.FirstExt = std::min(s.FirstExt, ext);
    s.LastExt = std::max(s.LastExt, ext);
    ++s.Received;
  }
  if (s.PrevArrival) {
    double d = double(arrival - s.PrevArrival) / 1e6 - double(int32_t(ts - s.PrevTs)) / 8.0;
    s.Jitter += (std::fabs(d) - s.Jitter) / 16;
    if (inWindow) r->Deviation.push_back(float(std::fabs(d)));
  }
  s.PrevArrival = arrival;
  s.PrevTs = ts;
}

void Receive(Receiver* r, const Window* w, const std::atomic<bool>* stop) {
  std::vector<uint8_t> bufs(size_t(kBatch) * 2048);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in from[kBatch];
  alignas(cmsghdr) char control[kBatch][64];
  while (!stop->load(std::memory_order_relaxed)) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {&bufs[size_t(i) * 2048], 2048};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    int n = recvmmsg(r->Fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;  // the receive time-out: look at stop again
    const int64_t fallback = Now(CLOCK_REALTIME);
    for (int i = 0; i < n; ++i) {
      int64_t arrival = fallback;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec t;
          memcpy(&t, CMSG_DATA(c), sizeof t);
          arrival = int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
        }
      OnPacket(r, *w, &bufs[size_t(i) * 2048], msgs[i].msg_len, ntohs(from[i].sin_port), arrival);
    }
  }
}

int OpenSocket(const in_addr& addr, int port, int rcvbuf, std::string* error) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = addr;
  a.sin_port = htons(uint16_t(port));
  int on = 1;
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &rcvbuf, sizeof rcvbuf);
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *error = "cannot bind port " + std::to_string(port) + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

struct SendTotals {
  uint64_t Sent = 0, Failed = 0;
  uint64_t InWindow = 0;            // packets sent while the measuring window was open
  uint64_t LateInWindow = 0;        // of those, sent more than a frame after they were due
  int64_t WorstLateNs = 0;          // how late the sender was for a packet, at worst
  int64_t WorstLateInWindowNs = 0;  // the same for the packets sent in the window
};

// Sends every leg's packets from now until end (CLOCK_MONOTONIC ns), leg i starting i/N of a frame
// after the first.
SendTotals Send(std::vector<Leg>& legs, const std::vector<int>& fds, const in_addr& addr,
                const std::vector<uint8_t>& alaw, const std::vector<uint8_t>& ulaw, int64_t end,
                const Window& w) {
  SendTotals t;
  const int64_t start = Now(CLOCK_MONOTONIC) + 10'000'000;
  for (size_t i = 0; i < legs.size(); ++i)
    legs[i].Next = start + kFrameNs * int64_t(i) / int64_t(legs.size());
  const size_t frames = alaw.size() / kFrameBytes;
  struct Pending {
    std::vector<mmsghdr> Msgs;
    std::vector<iovec> Iov;
    std::vector<sockaddr_in> To;
    std::vector<std::array<uint8_t, 12 + kFrameBytes>> Packets;
    int Count = 0;
  };
  std::vector<Pending> pending(fds.size());
  for (Pending& p : pending) {
    p.Msgs.resize(kBatch);
    p.Iov.resize(kBatch);
    p.To.resize(kBatch);
    p.Packets.resize(kBatch);
  }
  auto flush = [&](size_t s) {
    Pending& p = pending[s];
    for (int done = 0; done < p.Count;) {
      int n = sendmmsg(fds[s], p.Msgs.data() + done, unsigned(p.Count - done), 0);
      if (n <= 0) {  // a refused or full send: that packet is counted and skipped
        ++t.Failed;
        ++done;
        continue;
      }
      t.Sent += uint64_t(n);
      done += n;
    }
    p.Count = 0;
  };
  for (int64_t tick = start; tick < end; tick += 1'000'000) {
    timespec at{time_t(tick / 1'000'000'000), long(tick % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    const int64_t now = Now(CLOCK_MONOTONIC), real = Now(CLOCK_REALTIME);
    const bool inWindow = real >= w.From && real < w.To;
    for (Leg& l : legs) {
      while (l.Next <= now) {
        t.InWindow += inWindow;
        t.LateInWindow += inWindow && now - l.Next > kFrameNs;
        t.WorstLateNs = std::max(t.WorstLateNs, now - l.Next);
        if (inWindow) t.WorstLateInWindowNs = std::max(t.WorstLateInWindowNs, now - l.Next);
        Pending& p = pending[l.Socket];
        auto& pkt = p.Packets[size_t(p.Count)];
        pkt[0] = 0x80;
        pkt[1] = uint8_t(l.PayloadType);
        pkt[2] = uint8_t(l.Seq >> 8);
        pkt[3] = uint8_t(l.Seq);
        for (int k = 0; k < 4; ++k) {
          pkt[4 + k] = uint8_t(l.Ts >> (24 - 8 * k));
          pkt[8 + k] = uint8_t(l.Ssrc >> (24 - 8 * k));
        }
        const std::vector<uint8_t>& payload = l.PayloadType == 8 ? alaw : ulaw;
        memcpy(&pkt[12], &payload[(l.Frame % frames) * kFrameBytes], kFrameBytes);
        p.To[size_t(p.Count)] = {};
        p.To[size_t(p.Count)].sin_family = AF_INET;
        p.To[size_t(p.Count)].sin_addr = addr;
        p.To[size_t(p.Count)].sin_port = htons(uint16_t(l.FarPort));
        p.Iov[size_t(p.Count)] = {pkt.data(), pkt.size()};
        p.Msgs[size_t(p.Count)].msg_hdr = {};
        p.Msgs[size_t(p.Count)].msg_hdr.msg_name = &p.To[size_t(p.Count)];
        p.Msgs[size_t(p.Count)].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        p.Msgs[size_t(p.Count)].msg_hdr.msg_iov = &p.Iov[size_t(p.Count)];
        p.Msgs[size_t(p.Count)].msg_hdr.msg_iovlen = 1;
        if (++p.Count == kBatch) flush(l.Socket);
        ++l.Seq;
        l.Ts += kFrameBytes;
        ++l.Frame;
        l.Next += kFrameNs;
      }
    }
    for (size_t s = 0; s < pending.size(); ++s)
      if (pending[s].Count) flush(s);
  }
  return t;
}

double Percentile(std::vector<float>& v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, size_t(q * double(v.size())));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    Usage(stderr);
    return 2;
  }
  in_addr addr{};
  if (inet_pton(AF_INET, o.Addr.c_str(), &addr) != 1) {
    fprintf(stderr, "rtp-loadgen: --addr %s is no IPv4 address\n", o.Addr.c_str());
    return 2;
  }
  std::vector<Leg> legs;
  std::string error;
  if (!ReadLegs(o.Legs, &legs, &error)) {
    fprintf(stderr, "rtp-loadgen: %s\n", error.c_str());
    return 1;
  }
  std::vector<uint8_t> alaw = PcapAlaw(o.Pcap);
  const bool speech = !alaw.empty();
  if (!speech) alaw = ToneAlaw();
  const std::vector<uint8_t> ulaw = AlawToUlaw(alaw);

  // One socket and receiving thread per generator port.
  std::map<int, size_t> byPort;
  std::vector<int> fds;
  std::vector<Receiver> receivers;
  receivers.reserve(legs.size());
  for (Leg& l : legs) {
    auto [it, added] = byPort.emplace(l.GenPort, fds.size());
    if (added) {
      int fd = OpenSocket(addr, l.GenPort, o.RcvBuf, &error);
      if (fd < 0) {
        fprintf(stderr, "rtp-loadgen: %s\n", error.c_str());
        return 1;
      }
      fds.push_back(fd);
      receivers.emplace_back();
      receivers.back().Fd = fd;
      receivers.back().Port = l.GenPort;
    }
    l.Socket = it->second;
  }
  std::mt19937 random{std::random_device{}()};
  for (Leg& l : legs) {
    l.Ssrc = uint32_t(random());
    l.Seq = uint16_t(random());
    l.Ts = uint32_t(random());
  }
  Window w;
  const int64_t realStart = Now(CLOCK_REALTIME);
  w.From = realStart + int64_t(o.Warmup * 1e9);
  w.To = realStart + int64_t((o.Seconds - 1) * 1e9);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (Receiver& r : receivers) threads.emplace_back(Receive, &r, &w, &stop);
  SendTotals sent = Send(legs, fds, addr, alaw, ulaw, Now(CLOCK_MONOTONIC) + int64_t(o.Seconds * 1e9), w);
  usleep(300000);
  stop = true;
  for (std::thread& t : threads) t.join();
  for (int fd : fds) close(fd);

  // Loss: per stream from its sequence numbers in the window; a leg that heard nothing at all in
  // the window counts a whole window's packets lost.
  const double window = double(w.To - w.From) / 1e9;
  uint64_t received = 0, expected = 0, streams = 0, other = 0;
  std::vector<float> deviation, jitters;
  for (Receiver& r : receivers) {
    other += r.Other;
    deviation.insert(deviation.end(), r.Deviation.begin(), r.Deviation.end());
    for (auto& [key, s] : r.Streams) {
      if (!s.Seen) continue;
      ++streams;
      received += s.Received;
      expected += std::max<uint64_t>(s.Received, uint64_t(s.LastExt - s.FirstExt) + 1);
      jitters.push_back(float(s.Jitter));
    }
  }
  // A stream from a leg's far port to its generator port must carry the leg's codec (what a
  // transcoding far end has to turn the other leg's codec into); ports shared by legs are skipped.
  std::map<std::pair<int, int>, int> codecOf;  // (generator port, far port) -> payload type, -1 shared
  for (const Leg& l : legs) {
    auto [it, added] = codecOf.emplace(std::pair{l.GenPort, l.FarPort}, l.PayloadType);
    if (!added) it->second = -1;
  }
  uint64_t wrongCodec = 0;
  std::set<std::pair<int, int>> heard;
  for (Receiver& r : receivers)
    for (auto& [key, s] : r.Streams) {
      auto it = codecOf.find({r.Port, s.SourcePort});
      if (s.Seen) heard.insert({r.Port, s.SourcePort});
      if (s.Seen && it != codecOf.end() && it->second >= 0 && it->second != s.PayloadType) ++wrongCodec;
    }
  std::string silentLegs;
  size_t silentNamed = 0, silentUnnamed = 0;
  for (const Leg& l : legs)
    if (codecOf[{l.GenPort, l.FarPort}] >= 0 && !heard.count({l.GenPort, l.FarPort})) {
      if (silentNamed++ < 10)
        silentLegs += (silentLegs.empty() ? "" : ",") + std::to_string(l.Index);
      else
        ++silentUnnamed;
    }
  if (silentUnnamed) silentLegs += ",... (" + std::to_string(silentUnnamed) + " more)";
  const uint64_t silent = legs.size() > streams ? legs.size() - streams : 0;
  expected += silent * uint64_t(window * 50);
  const double loss = expected ? 100.0 * double(expected - received) / double(expected) : 100;
  // What a far end that sends fewer packets than it gets (a mixer dropping frames) loses never
  // shows in its sequence numbers: the shortfall of all received against all sent in the window
  // does (each leg's packets come back as one stream on its pair's leg, a little later). Packets
  // this sender sent late (a busy machine) are left out of what is due: a far end that plays out
  // at its own pace keeps a late burst's delay, so at the window's end it may still hold, for
  // each leg, as many frames as the sender's worst lateness spans. So late packets, up to that
  // many for each leg, are not due; a loss larger than that still shows.
  const uint64_t heldAtEnd = uint64_t(sent.WorstLateInWindowNs / kFrameNs) * legs.size();
  const uint64_t notDue = std::min(sent.LateInWindow, heldAtEnd);
  const double due = double(sent.InWindow - notDue);
  const double shortfall = due > 0 ? std::max(0.0, 100.0 * (due - double(received)) / due) : 100;
  const double p99 = Percentile(deviation, 0.99);
  float worstStream = jitters.empty() ? 0 : *std::max_element(jitters.begin(), jitters.end());
  printf(
      "rtp-loadgen: legs %zu streams %llu silent %llu window %.1f s sent %llu (failed %llu, sender late "
      "%.2f ms at worst, %llu in the window, %llu of them late, %llu not due) received %llu expected %llu "
      "loss %.4f %% "
      "shortfall %.4f %% "
      "jitter p99 %.3f ms"
      " worst-stream %.3f ms other %llu wrong-codec %llu payload %s silent-legs %s\n",
      legs.size(), (unsigned long long)streams, (unsigned long long)silent, window,
      (unsigned long long)sent.Sent, (unsigned long long)sent.Failed, double(sent.WorstLateNs) / 1e6,
      (unsigned long long)sent.InWindow, (unsigned long long)sent.LateInWindow, (unsigned long long)notDue,
      (unsigned long long)received, (unsigned long long)expected, loss, shortfall, p99, double(worstStream),
      (unsigned long long)other, (unsigned long long)wrongCodec, speech ? "pcap" : "tone",
      silentLegs.empty() ? "-" : silentLegs.c_str());
  return 0;
}
