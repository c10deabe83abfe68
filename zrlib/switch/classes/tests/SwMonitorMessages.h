// The requests of call processing to the monitor class, shared by its tests with doubles and on
// the test cluster.
#pragma once

#include <cstring>
#include <string>

#include "zrlib/sip/portstack/PsStack.h"
#include "zrlib/switch/classes/SwMonitor.h"
#include "zrlib/switch/sw/SwProtocol.h"

namespace swtest {

// A call-address field {Attr {Scheme, Type, Plan, Presentation, Screening}, Info}.
inline void AddAddress(KerMess** m, int32_t id, int32_t presentation, const std::string& text) {
  std::string field(PS_CALL_ADDRESS_ATTR_SIZE + text.size() + 1, '\0');
  std::memcpy(field.data() + SW_CALL_ADDRESS_PRESENTATION_OFFSET, &presentation, 4);
  std::memcpy(field.data() + PS_CALL_ADDRESS_ATTR_SIZE, text.data(), text.size());
  KerMessAddIe(m, field.data(), id, uint32_t(field.size()));
}

// MONITOR_CHAN_ON_REQ for call reference cr on channel, with the caller's address and its
// presentation, monitor info {1, 11, 4097, 9} and call reference 7.
inline KerMess* MonitorOnReq(int32_t cr, int32_t channel, int32_t presentation, const std::string& calling) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_MONITOR_CHAN_ON_REQ, 256);
  SW_S_REF_CHANNEL src{};
  src.ChannelId = {channel, channel};
  KerMessAddIe(&m, &src, SW_IE_SRC_REF_CHANNEL, sizeof src);
  const SwMonitorInfo info{1, 11, 4097, 9};
  KerMessAddIe(&m, &info, SW_CP_IE_SW_MONITOR_INFO, sizeof info);
  KerMessAddIe(&m, &cr, CP_IE_CR, 4);
  AddAddress(&m, PS_CP_IE_CALLING_ADDRESS, presentation, calling);
  const int32_t ref = 7;
  KerMessAddIe(&m, &ref, SW_AOC_IE_CALL_REF, 4);
  return m;
}

}  // namespace swtest
