// The trace client: when [Trace] KerCoreLibTraceClientEnable is set, the server connects out to a
// trace viewer (KerCoreLibTraceClientServerAddress, KerCoreLibTraceClientServerPort; 127.0.0.1:19191
// by default) over a NET_TCP stream endpoint, announces itself with the trace description line,
// uploads the embedded type dictionary when the viewer asks ('D'), then sends the intro and every
// cached and live trace record. Lines the viewer sends back that begin "TRACEIDS:" switch the trace
// ids; they are applied on a thread of their own because applying writes TraceIds.txt. A lost
// connection is replaced by a fresh one, which starts over with the description line.
//
// Calls: the kernel (threads, ports, messages), the stream endpoint and request builders, the trace
// facility (readers, intro, trace-id switches), the type dictionary and the host's ini accessors.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/KerTypes.h"

enum KER_TRACE_CLIENT_THREAD_TYPE : uint32_t {
#define KER_DEF_THREAD_TYPE(number, NAME) KER_THREAD_TYPE_##NAME = number,
#include "zrlib/ctrl/traceclient/types.def"
};
enum KER_MESS_ENUM_TRACE_CLIENT : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) KER_MESS_ENUM_##GROUP##_##NAME = number,
#include "zrlib/ctrl/traceclient/types.def"
};
enum KER_TRACE_CLIENT_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/ctrl/traceclient/types.def"
};

// The viewer's lines are cut after this many bytes.
constexpr uint32_t KER_TRACE_CLIENT_LINE_MAX = 20000;

// Reads [Trace] KerCoreLibTraceClientEnable and, when it is non-zero, creates the threads
// "KerCoreLibTraceClient" and "KerCoreLibTraceClientTraceIds". Meant for the kernel's
// TraceClientStart service (called at kernel start).
void KerTraceClientStart();
