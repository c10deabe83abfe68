// The "MediaAudioNetSource" thread: the provider thread of the internet radio sources. It registers
// one MEDIA_AUDIO_NET_SOURCE (42) resource with the resource manager, and every open request for it
// creates a MediaNetSourceTrans (NetSourceTrans.h) on this thread. It keeps the handles of the
// services its transports talk to: port 0 the resource manager (thread type 3), port 1 the NET
// service (10, outbound proxy look-ups), port 2 the DB service (26, the Media DB module). A
// transport opened while the DB service is not known resolves the URL of its request directly.
//
// Pooled (kind 0): its objects run on the shared scheduler threads, one at a time per object.
//
// Calls: the kernel (threads, ports), the stream framework's registry, the media element frame.
#pragma once

#include "zrlib/core/kernel/Ker.h"

enum : int32_t { NET_SOURCE_PORT_RM = 0, NET_SOURCE_PORT_NET = 1, NET_SOURCE_PORT_DB = 2, NET_SOURCE_PORT_COUNT = 3 };
enum : uint32_t { NET_SOURCE_RM_TYPE = 3, NET_SOURCE_NET_TYPE = 10, NET_SOURCE_DB_TYPE = 26 };

// Optional init block: a test's trusted CA list for the web clients' HttpClients (-1: the system's).
struct NetSourceThreadInit {
  int32_t TrustedCaListId;
};

void NetSourceThreadDesc(KerThreadDesc* desc);
