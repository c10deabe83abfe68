// The switch thread "SW": a kernel thread (kind 0) that serves the service type SW (32) and takes
// every media request of the telephony engine in the groups SW (48), SW_CONTROL (49) and
// SW_PROVIDER (50). This is its shell: client ports RM (3), LANG_SRV (54), DB (26) and CP (34),
// READY once the DB and CP ports are found, a start-up run once when all four are, the stream
// registry it provides media elements through, and the dispatch by group. Requests whose objects
// (ports, channels, bridges) it does not hold yet get the refusal form of SwProtocol.h, so every
// client still receives its answer.
#pragma once

#include <cstdint>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/switch/sw/SwTypes.h"

enum : uint32_t { SW_PORT_RM = 0, SW_PORT_LANG = 1, SW_PORT_DB = 2, SW_PORT_CP = 3, SW_PORT_COUNT = 4 };

struct SwContext {
  KER_T_HANDLE OwnHandle;
  KER_T_HANDLE PortPeer[SW_PORT_COUNT];
  uint32_t FoundPorts;  // bit n: port n was found
  uint8_t Started;
  uint32_t GlobalFlags;  // SW2_B_GLOBAL_FLAGS
  StrmRegistry Registry;
  KerHash CpTrans;   // SwCpTrans by CP_TID
  KerHash CallLegs;  // SwCallLeg by CP_CR
  KerHash Ports;     // SwPort by PS_T_VIRT_ADDR
  int32_t NextChannelId;
  KerHash Channels;   // SwChannel by SW_T_CHANNEL_ID
  KerHash Suspended;  // suspended SwChannel by suspend CP_CR
  KerHash TonePatterns;
  void* ExtensionData;  // the registered extension's, made and freed by it
};

// A module above the thread that serves some of its requests (the progress player: its SW_CONTROL
// progress requests, parse answers, tone loads and timeouts) registers its handler once, before
// any switch thread starts. Message returns 1 when it took the message; Destroy frees the
// extension's data of a context whose thread ends.
// ChannelMessage takes the requests a channel class of the thread hands over (the subscriber's
// CHANNEL_START_PLAY_REQ and CHANNEL_STOP_PLAY_REQ); ChannelDestroy frees what the extension keeps
// for such a channel when it goes.
struct SwChannel;
struct SwExtension {
  int (*Message)(SwContext* c, KerMess* m);
  void (*Destroy)(SwContext* c);
  void (*ChannelMessage)(SwChannel* ch, KerMess* m);
  void (*ChannelDestroy)(SwChannel* ch);
};
void SwThreadSetExtension(const SwExtension* ext);
// The registered extension, or null.
const SwExtension* SwThreadExtension();

// A module above the thread that offers stream elements through the thread's registry (the tone
// and DTMF provider: MEDIA_DTMF, MEDIA_FSK, MEDIA_MFT) adds its provider set once, before any switch
// thread starts; each thread calls it when it creates its registry (the registry's owner is the
// context). The registry frees the providers at the thread's end. At most four sets; adding one
// twice keeps one.
void SwThreadAddProviders(void (*start)(SwContext* c));

// A module above the thread that takes some of its requests (call monitoring: the MONITOR_CHAN
// requests and the database side's answers to them) adds its handler once, before any switch
// thread starts; it sees every message but the SYSTEM group's after the extension and returns 1
// when it took the message. At most four; adding one twice keeps one.
void SwThreadAddHandler(int (*handler)(SwContext* c, KerMess* m));

// The thread descriptor of "SW" (kind 0, no init block).
void SwThreadDescInit(KerThreadDesc* desc);
