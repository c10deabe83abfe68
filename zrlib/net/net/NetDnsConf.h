// The system's DNS configuration as the "Net" DB module reloads it into its DNS_NS, DNS_SEARCH and
// DNS_HOSTS tables: the name servers and the search list of resolv.conf, the rows of the hosts file.
// A file that cannot be opened gives no entries.
//
//   for (const std::string& ns : NetDnsReadResolvConf(NET_DNS_RESOLV_CONF).NameServers) insert(ns);
//
// Calls: the address helpers and the C library.
#pragma once

#include <string>
#include <vector>

#define NET_DNS_RESOLV_CONF "/etc/resolv.conf"
#define NET_DNS_HOSTS "/etc/hosts"

struct NetDnsHostRow {
  std::string Name;
  std::string Addr;  // the address text as the file gives it
};

struct NetDnsResolvConf {
  // The "nameserver" addresses in file order; texts that are no IPv4 or IPv6 address are left out.
  std::vector<std::string> NameServers;
  // The domains of the last "search" or "domain" line, in order.
  std::vector<std::string> SearchList;
};

// Both parts of resolv.conf in one read of the file.
NetDnsResolvConf NetDnsReadResolvConf(const char* resolvConfPath);
// One row per host name of each line "address name...", cut at "#"; a line without a name or with
// an address that does not read is skipped, and so is a line longer than 254 characters with its line end, whole.
std::vector<NetDnsHostRow> NetDnsHosts(const char* hostsPath);
