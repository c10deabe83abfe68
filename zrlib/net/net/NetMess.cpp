// Builders of the NET and DNS requests.
#include "zrlib/net/net/NetMess.h"

#include <cstring>

namespace {

// A null text counts as 0 whatever length says, so callers may pass the two on unchecked. Any
// negative length measures up to the zero; otherwise the length is taken as given and the text
// needs no terminator.
uint32_t TextLength(const char* text, int32_t length) {
  if (!text) return 0;
  return length < 0 ? uint32_t(strlen(text)) : uint32_t(length);
}

// A field holding a record followed by a zero-terminated text.
void* AddRecordWithText(KerMess** slot, int32_t id, const void* record, uint32_t size, const char* text,
                        uint32_t n) {
  // The field is added without data and filled in place: record, text, then one zero byte. A
  // 3-letter host takes size + 4 bytes, and an empty text still leaves its zero.
  void* ie = KerMessAddIe(slot, nullptr, id, size + n + 1);
  memcpy(ie, record, size);
  // With a missing text n is 0, and memcpy must not be given a null source.
  if (n) memcpy(static_cast<uint8_t*>(ie) + size, text, n);
  static_cast<uint8_t*>(ie)[size + n] = 0;
  return ie;
}

}  // namespace

KerMess* NetMessAddrContainerAllocReq(int32_t containerId, uint32_t n, void** reference) {
  // The capacity counts each field padded on its own. The reference goes in last because
  // *reference points into the message: adding another field may move the message and leave that
  // pointer stale.
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ADDR_CONTAINER_ALLOC_REQ,
                          KerIePadded(sizeof(NET_S_ADDR_CONTAINER_DESC)) + KerIePadded(n));
  NET_S_ADDR_CONTAINER_DESC d{containerId, NET_E_ADDR_RANGE_TYPE_IP, 1};
  KerMessAddIe(&m, &d, NET_IE_ADDR_CONTAINER_DESC, sizeof d);
  *reference = KerMessAddIe(&m, nullptr, IE_REFERENCE, n);
  return m;
}

// *address points into the message as well, so the caller fills it before adding further fields.
KerMess* NetMessAddrContainerFreeReq(int32_t containerId, NET_S_IP_ADDR** address) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ADDR_CONTAINER_FREE_REQ,
                          KerIePadded(sizeof(NET_S_ADDR_CONTAINER_DESC)) + KerIePadded(sizeof(NET_S_IP_ADDR)));
  NET_S_ADDR_CONTAINER_DESC d{containerId, NET_E_ADDR_RANGE_TYPE_IP, 1};
  KerMessAddIe(&m, &d, NET_IE_ADDR_CONTAINER_DESC, sizeof d);
  *address = static_cast<NET_S_IP_ADDR*>(KerMessAddIe(&m, nullptr, NET_IE_IP_ADDR, sizeof(NET_S_IP_ADDR)));
  return m;
}

NET_S_PROXY_INFO* NetMessAddProxyInfo(KerMess** slot, int32_t id, const char* host, int32_t length) {
  NET_S_PROXY_INFO r{id, NET_E_PROXY_TYPE_HTTP, 0};
  return static_cast<NET_S_PROXY_INFO*>(
      AddRecordWithText(slot, NET_IE_PROXY_INFO, &r, sizeof r, host, TextLength(host, length)));
}

KerMess* NetMessProxyGetOutboundUrlReq(int32_t id, const char* url, int32_t length) {
  uint32_t n = TextLength(url, length);
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PROXY_GET_OUTBOUND_URL_REQ,
                          KerIePadded(sizeof(NET_S_PROXY_INFO) + n + 1));
  // Passing the measured n instead of length keeps the field in step with the capacity reserved
  // above.
  NetMessAddProxyInfo(&m, id, url, int32_t(n));
  return m;
}

// On null *length stays unwritten. Otherwise use *length to bound the host, since a field filled
// to its end may hold no zero.
const char* NetProxyInfoHost(void* ie, uint32_t* length) {
  uint32_t len = uint32_t(KerIeHeader(ie)->Len);
  if (len < sizeof(NET_S_PROXY_INFO)) return nullptr;
  const char* host = static_cast<const char*>(ie) + sizeof(NET_S_PROXY_INFO);
  uint32_t room = len - uint32_t(sizeof(NET_S_PROXY_INFO));
  *length = uint32_t(strnlen(host, room));
  // With no bytes behind the record, host points past the field, so a literal empty text is
  // returned instead.
  return room ? host : "";
}

KerMess* NetDnsMessAlloc(uint16_t id, uint32_t capacity) {
  return KerMessNew(KER_MESS_GROUP_DNS, id, capacity);
}

// The capacity is for fields the caller adds later; the reference's room is added on top. With a
// null reference, length is ignored.
KerMess* NetDnsMessWithRef(uint32_t capacity, const void* reference, uint32_t length) {
  KerMess* m = NetDnsMessAlloc(NET_MESS_DNS_RESOLVE_REQ, capacity + (reference ? KerIePadded(length) : 0));
  if (reference) KerMessAddIe(&m, reference, IE_REFERENCE, length);
  return m;
}

// The host must end in a zero, as it is always measured here; extra reserves room for fields the
// caller appends.
KerMess* NetDnsMessResolveReq(int32_t queryType, const char* host, uint32_t extra) {
  uint32_t n = TextLength(host, -1);
  KerMess* m = NetDnsMessAlloc(NET_MESS_DNS_RESOLVE_REQ, KerIePadded(sizeof(NET_S_DNS_QUERY) + n + 1) + extra);
  NET_S_DNS_QUERY q{queryType, -1};
  AddRecordWithText(&m, NET_IE_DNS_QUERY, &q, sizeof q, host, n);
  return m;
}

KerMess* NetDnsMessResolveInetReq(const char* host, int32_t length, const void* reference,
                                  uint32_t referenceLength) {
  uint32_t n = TextLength(host, length);
  // The reference is already in the message when the query is added, so it comes first.
  KerMess* m = NetDnsMessWithRef(KerIePadded(sizeof(NET_S_DNS_QUERY) + n + 1), reference, referenceLength);
  NET_S_DNS_QUERY q{NET_E_DNS_QUERY_TYPE_INET, -1};
  AddRecordWithText(&m, NET_IE_DNS_QUERY, &q, sizeof q, host, n);
  return m;
}
