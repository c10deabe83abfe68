// The media manager thread "MediaMng": the kernel thread that owns the machine's own audio devices
// and the media elements that run beside them (the FFmpeg elements).
//
// The thread hosts one StrmRegistry and three ports: 0 finds the resource manager (service type 3;
// its peer becomes the registry's resource manager), 1 the NET service (10), 2 the DB service (26).
// It becomes READY only when all three have found their peer. What lives on the registry comes in
// blocks (MediaMngBlock): the device provider and the FFmpeg block. Each block is started on the
// thread when it is created, in the order of the init block, learns the peers of the ports as they
// are found, may take the messages the thread does not handle itself (group MEDIA for the device
// provider), and is stopped in reverse order before the registry is destroyed.
//
// The registry's exit sync (MediaMngEnv::ExitSync) is signalled when the thread is asked to end:
// helper threads of the blocks (notice threads, stream workers) wait on it and end with it.
//
// Calls: the kernel (threads, ports, exit syncs) and the stream framework's registry.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/bus/strm/Strm.h"

// The ports of the thread, by index.
enum : int32_t { MEDIA_MNG_PORT_RM = 0, MEDIA_MNG_PORT_NET = 1, MEDIA_MNG_PORT_DB = 2, MEDIA_MNG_PORT_COUNT = 3 };
// The service types the ports search.
enum : uint32_t { MEDIA_MNG_RM_TYPE = 3, MEDIA_MNG_NET_TYPE = 10, MEDIA_MNG_DB_TYPE = 26 };

struct MediaMngInit;

// What a block gets at its start; valid until its Stop returns.
struct MediaMngEnv {
  StrmRegistry* Registry;   // the thread's registry (its OwnHandle is the source of reports)
  KER_T_HANDLE ExitSync;    // signalled when the thread is asked to end
  const MediaMngInit* Init; // the thread's init block
};

// One block of providers on the registry. Every callback runs on the MediaMng thread.
struct MediaMngBlock {
  const char* Name;
  // Creates the block's providers; returns its state (null: the block failed and is left out).
  void* (*Start)(const MediaMngEnv* env);
  // A port found its peer (index MEDIA_MNG_PORT_*). May be null.
  void (*PeerFound)(void* state, int32_t port, KER_T_HANDLE peer);
  // A message of a group the thread does not handle itself; 1 when the block took it. May be null.
  int (*Message)(void* state, KerMess* m);
  // Destroys the block's providers and frees the state.
  void (*Stop)(void* state);
};

enum : uint32_t { MEDIA_MNG_MAX_BLOCKS = 4 };

// The thread's init block (copied by the kernel). Window and One have no use on this platform and
// are kept for the shape of the block; TestSignals is the start-up's [General] TestSignals value.
struct MediaMngInit {
  void* Window;
  uint32_t One;
  int32_t TestSignals;
  uint32_t BlockCount;
  const MediaMngBlock* Blocks[MEDIA_MNG_MAX_BLOCKS];
};

// Fills the thread description: name "MediaMng", own thread with a message loop (kind 2), the
// "Pro Audio" priority (6), and the callbacks. The caller sets InitBlock and InitLen.
void MediaMngThreadDesc(KerThreadDesc* desc);
