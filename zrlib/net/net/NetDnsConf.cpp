// Readers of resolv.conf and the hosts file.
#include "zrlib/net/net/NetDnsConf.h"

#include <cstdio>
#include <cstring>

#include "zrlib/net/net/NetTypes.h"

namespace {

constexpr size_t kLineMax = 254;      // characters of a line with its line end; longer lines are dropped whole
constexpr size_t kServerTextMax = 63;  // the longest name-server text taken

// Calls onLine with the words of each line that fits, the text from "#" (and ";" where asked) cut.
template <class F>
void ForEachLine(const char* path, bool semicolonComments, F onLine) {
  FILE* f = path ? fopen(path, "re") : nullptr;
  if (!f) return;
  char buffer[kLineMax + 1];
  bool dropping = false;  // the rest of a line that did not fit
  while (fgets(buffer, sizeof buffer, f)) {
    size_t n = strlen(buffer);
    bool complete = n > 0 && buffer[n - 1] == '\n';
    if (dropping || (!complete && !feof(f))) {
      dropping = !complete;
      continue;
    }
    buffer[strcspn(buffer, semicolonComments ? "#;\r\n" : "#\r\n")] = 0;
    std::vector<std::string> words;
    for (char* p = buffer; *p;) {
      p += strspn(p, " \t");
      size_t w = strcspn(p, " \t");
      if (w) words.emplace_back(p, w);
      p += w;
    }
    if (!words.empty()) onLine(words);
  }
  fclose(f);
}

bool IsAddress(const std::string& text) {
  NET_S_IP_ADDR ip{};
  return NetAddrFromText(&ip, text.c_str(), int32_t(text.size())) != 0;
}

}  // namespace

NetDnsResolvConf NetDnsReadResolvConf(const char* path) {
  NetDnsResolvConf conf;
  ForEachLine(path, true, [&](const std::vector<std::string>& w) {
    if (w[0] == "nameserver" && w.size() > 1 && w[1].size() <= kServerTextMax && IsAddress(w[1]))
      conf.NameServers.push_back(w[1]);
    else if (w[0] == "search" || w[0] == "domain")
      conf.SearchList.assign(w.begin() + 1, w.end());
  });
  return conf;
}

std::vector<NetDnsHostRow> NetDnsHosts(const char* path) {
  std::vector<NetDnsHostRow> rows;
  ForEachLine(path, false, [&](const std::vector<std::string>& w) {
    if (w.size() < 2 || !IsAddress(w[0])) return;
    for (size_t i = 1; i < w.size(); i++) rows.push_back({w[i], w[0]});
  });
  return rows;
}
