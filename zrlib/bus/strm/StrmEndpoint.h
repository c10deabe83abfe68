// Client links and stream endpoints.
//
// Client links connect the data of a client's provider transport with another object by a kernel
// link whose ends carry mirrored StrmLinkInfo records: once on request (StrmClientLink,
// StrmClientLinkToPeer) or as a standing StrmClientLinkEntry that connects whenever both sides are
// open and is broken when one closes. Entries are changed on the thread that owns both objects.
//
// A StrmEndpoint is a stream client that moves its transport's data itself: a data-path object of
// its own (served inside the endpoint's scheduled object), its StrmDataPath, and a standing link
// entry to the provider transport. The user fills one StrmEndpointOps table: the client events,
// the data-path object's class slots, the data path's slots, and the stream hooks (ready, not
// ready, data received, produce). The storage stream sends op records through the data path and
// counts the answers; the file stream keeps the file's properties.
//
//   StrmEndpointOps ops;
//   StrmEndpointOpsDefaults(&ops);
//   ops.Ready = OnReady; ops.Produce = OnProduce; ops.Segment = OnSegment;
//   StrmEndpointDesc d;
//   StrmEndpointDescInit(&d, owner, &ops, rm);
//   StrmEndpointInit(endpoint, &d);  // endpoint: zeroed memory that outlives the kernel object
//   StrmClientStart(&endpoint->Client);
#pragma once

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmTypes.h"

// ---- client links ----
enum : uint32_t { STRM_LINK_OWNED = 1, STRM_LINK_ESTABLISHED = 2, STRM_LINK_ATTACHED = 4 };

struct StrmClientLinkEntry {
  uint32_t Mode;  // CDRI_E_MODE seen from First; 0 = never connect
  uint32_t Flags;
  int (*Connect)(StrmClientLinkEntry*);
  StrmObj* First;
  KerListNode FirstNode;
  uint32_t FirstSlot;
  StrmObj* Second;
  KerListNode SecondNode;
  uint32_t SecondSlot;
};

struct StrmLinkPeer {
  uint32_t Slot;
  uint32_t PeerType;
  KER_T_HANDLE Handle;
};

// arg: bits 0-1 the mode seen from A, bits 2-16 the kind delivered to A, bits 17-31 the kind
// delivered to B.
int StrmClientLink(uint32_t arg, StrmClient* a, StrmClient* b);
int StrmClientLinkToPeer(uint32_t arg, StrmClient* client, const StrmLinkPeer* peer);
void StrmClientLinkEntryInit(StrmClientLinkEntry* entry, uint32_t mode, StrmObj* first, uint32_t firstSlot,
                             StrmObj* second, uint32_t secondSlot);
void StrmClientLinkAttach(StrmClientLinkEntry* entry);
void StrmClientLinkDetach(StrmClientLinkEntry* entry);
int StrmClientLinkConnect(StrmClientLinkEntry* entry);
typedef int (*StrmClientLinkWalkFn)(StrmClientLinkEntry* entry, int ownSide, StrmObj** peer, void* arg);
void StrmClientLinkWalk(StrmObj* object, StrmClientLinkWalkFn fn, void* arg);
int StrmClientLinkDetachFrom(StrmClientLinkEntry* entry, int ownSide, StrmObj** peer, void* arg);

// The client events over an object's entries (run by the stream client).
void StrmClientLinksOpened(StrmObj* client, KerMess** request);
void StrmClientLinksEnabled(StrmObj* client, int enabled);
void StrmClientLinksClosed(StrmObj* client);
void StrmClientLinksBreak(StrmObj* client);

// ---- endpoints ----
struct StrmEndpoint;

struct StrmEndpointOps {
  StrmClientOps Client;   // slots 0-13
  StrmObjClassOps Data;   // slots 14-22: the data-path object
  StrmDataPathOps Path;   // slots 23-43
  int (*Ready)(StrmEndpoint*);
  int (*NotReady)(StrmEndpoint*);
  uint32_t (*DataReceived)(StrmEndpoint*, KerMess*);  // bytes to acknowledge
  uint32_t (*Segment)(StrmEndpoint*, uint8_t* data, uint32_t n);
  int (*EmptyRequest)(StrmEndpoint*);
  int (*MayProduce)(StrmEndpoint*, uint32_t credited);
  int (*Produce)(StrmEndpoint*, uint32_t amount);  // nonzero to go on
  int (*RxEmptyConfirmed)(StrmEndpoint*);
  // Storage streams only.
  int (*OpReply)(StrmEndpoint*, KerMess*, uint8_t* record);
  int (*OpRecord)(StrmEndpoint*, KerMess*, uint8_t* record);
  int (*OpRecordWithData)(StrmEndpoint*, KerMess*, uint8_t* record);
};

enum : uint32_t {
  STRM_EP_TX_MODE = 1,
  STRM_EP_RX_MODE = 2,
  STRM_EP_RX_ACTIVE = 4,
  STRM_EP_TX_ACTIVE = 8,
  STRM_EP_READY = 0x10,
  STRM_EP_TORN_DOWN = 0x20,
};
enum : uint32_t { STRM_EP_STORAGE_STOP_WHEN_ANSWERED = 1 };

struct StrmEndpoint {
  StrmClient Client;
  StrmObj DataObj;
  StrmDataPath Path;
  StrmClientLinkEntry Entry;
  const StrmEndpointOps* Ops;
  uint32_t Flags;
  // Data that came while the sending half was still activating; handed on once ready.
  void* EarlyData;
  // Storage stream.
  uint32_t Options;
  uint32_t StorageFlags;
  KerList WaitingOps;
  uint32_t ReplyBufferSize;
  uint32_t Outstanding;
  // File stream.
  FS_S_FILE_PROPS FileProps;
};

struct StrmEndpointDesc {
  StrmClientDesc Client;
  const StrmEndpointOps* Ops;
  uint32_t DataMessagesPerTurn;  // 0 = the kernel's default
  // The owner sends and acknowledges on the data path from other threads too, outside the
  // endpoint's turn: the data-path object uses its lock. The hooks still run in the turn only.
  int SharedPath;
};

void StrmEndpointOpsDefaults(StrmEndpointOps* ops);
// The object slots and data-path slots of an endpoint (ops: the user's table from slot 14).
void StrmEndpointDataOpsInit(StrmEndpointOps* ops);
void StrmEndpointDescInit(StrmEndpointDesc* desc, void* owner, const StrmEndpointOps* ops, KER_T_HANDLE rm);
// Memory zeroed by the caller; 0 when the kernel refused the objects.
KER_T_HANDLE StrmEndpointInit(StrmEndpoint* endpoint, const StrmEndpointDesc* desc);
StrmEndpoint* StrmEndpointOf(StrmClient* client);
// The kernel's destroy of the endpoint, run from the user's Destroy slot by an owner that frees the
// endpoint's memory right after it (the slot then returns 0).
void StrmEndpointTeardown(StrmEndpoint* endpoint);

void StrmFsStorageStreamInit(StrmEndpoint* endpoint);
KerMess* StrmEndpointBuildOpMess(StrmEndpoint* endpoint, CDRI_S_DATA_SEG** seg, const char* text);
void StrmEndpointQueueOp(StrmEndpoint* endpoint, KerMess* op);
void StrmFsFileStreamInit(StrmEndpoint* endpoint);

// Storage op records: the code word's top byte is the kind, the low 24 bits the op.
enum : uint32_t { STRM_FS_OP_LIST = 22, STRM_FS_OP_RECORD_SIZE = 40 };
