/*
 * Asks the system for its host name, lets the resolver replace it with a canonical name, and
 * copies the result, cut to fit, into the caller's buffer.
 */
#include "zrlib/core/netaddr/NetHostname.h"

#include <netdb.h>
#include <unistd.h>

#include <cstring>

size_t NetHostNameGet(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  char host[kNetHostNameMax + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return 0;
  const char* name = host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* info = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &info) == 0 && info && info->ai_canonname && info->ai_canonname[0])
    name = info->ai_canonname;
  size_t n = strnlen(name, kNetHostNameMax);
  if (n > size - 1) n = size - 1;
  // The name may point into info, so info is freed only after this copy.
  memcpy(buffer, name, n);
  buffer[n] = 0;
  if (info) freeaddrinfo(info);
  return n;
}
