// QovCache: the process-wide, in-memory copy of the audio application's configuration that the
// media and site managers read on every decision without asking the database: audio, EQ, light and
// text profiles, text sources, the property graph of sites, zones and sinks (QovPropGraph.h), the
// sessions and streams the media manager's DB module records, and the accessory control targets
// (QovCtrlTarget.h).
//
// The record is a kernel module (QovCacheModuleRegister, then QovCacheGet). Each tree has its own
// lock, taken only around one lookup or update and never across a database call; no operation holds
// two tree locks, except the graph's index and pool locks inside the graph lock, the profile lock
// inside the profile writers' lock and the control targets' slot lock inside the control lock.
// Lookups hand out copies, never row pointers; profile rows and graph snapshots are copied under
// sequence counters (QovSeqLock.h), so lookups do not wait for refreshes or merges. A change carries the
// notification number N of its source and is applied only when N - stored number >= 0 (signed
// 32-bit), so that parallel DB workers cannot undo a newer change.
//
//   QovCache* c = QovCacheGet();
//   MEDIA_S_AUDIO_CODEC_FORMAT f;
//   if (QovCacheAudioProfileFind(c, profileId, &f)) ...
#pragma once

#include <atomic>
#include <cstdint>

#include "qov/cache/QovRwLock.h"
#include "qov/cache/QovSeqLock.h"
#include "qov/common/QovTypes.h"
#include "zrlib/core/kernel/Ker.h"

struct QovPropSource;

// The locks are kept apart by padding so that a reader taking one lock, or a merge taking pool
// entries, does not pull the cache line of another lock or of the tree it guards away from the
// threads using those (the record comes from malloc, so padding rather than alignment).
struct QovCache {
  // Readers take ProfileLock shared and copy a row's values under the row's Seq; a refresh of a
  // row in place takes only ProfileWriteLock, so lookups never wait for it. Adding or dropping a
  // row takes both (ProfileWriteLock first, then ProfileLock exclusively).
  QovRwLock ProfileLock;
  char ProfilePad[64];
  KerAvlTree AudioProfiles;  // QovAudioProfileRow by Id (shape: ProfileLock; values: row Seq)
  KerAvlTree EqProfiles;     // QovEqProfileRow by Id (shape: ProfileLock; values: row Seq)
  KerSpin ProfileWriteLock;  // the writers of profile rows, and their Number fields

  char TextPad0[64];
  QovRwLock TextLock;
  char TextPad1[64];
  KerAvlTree LightProfiles;                                   // QovLightProfileRow by Id (TextLock)
  KerAvlTree TextProfiles;                                    // QovTextProfileRow by Id (TextLock)
  KerAvlTree TextSources;                                     // QovTextSourceRow by Id (TextLock)
  int32_t MonitoringLightId, PagingLightId, TalkbackLightId;  // -1 = none (TextLock)

  char PoolPad0[64];
  KerSpin PoolLock;                       // the two pools and the allocation counts
  KerList SourcePool;                     // free QovPropSource entries (PoolLock)
  KerList CategoryPool;                   // free QovPropCategory entries (PoolLock)
  uint64_t SourceAllocs, CategoryAllocs;  // entries ever allocated (PoolLock)
  void* EntryBlocks;                      // the entries' blocks, linked through their first word (PoolLock)
  char PoolPad1[64];
  // Free entries of the graph writer (GraphLock exclusive, taken through QovPropWriteLock): a merge
  // takes and releases its entries here without the pool lock.
  KerList WriterSources, WriterCategories;

  QovRwLock GraphLock;
  char GraphPad[64];
  // Snapshot readers take PropIndexLock shared, not the graph lock: it guards the shape of
  // PropGraph, the nodes' lifetimes and their published copies' blocks, and is taken exclusively
  // (inside the graph lock) only to add or remove a node or give it a larger block.
  QovRwLock PropIndexLock;
  char PropIndexPad[64];
  KerAvlTree PropGraph;  // QovPropNode by DRUMLT_S_QOV_PROP_KEY (GraphLock; shape also PropIndexLock)
  DRUMLT_S_QOV_PROP_KEY* BindScratch;  // one QovPropLoadBinds at a time (BindScratchBusy)
  uint32_t BindScratchCap;
  std::atomic<int> BindScratchBusy;
  void* NodeSlabs;      // blocks of graph nodes, linked through their first word (GraphLock)
  void* FreeNodes;      // unused node slots, linked through their first word (GraphLock)
  uint32_t MergeDepth;  // GraphLock (exclusive)
  uint32_t VisitEpoch;  // cycle checks (GraphLock exclusive)

  char SessionPad0[64];
  QovRwLock SessionLock;
  char SessionPad1[64];
  KerAvlTree Sessions;  // QovCacheSessionRow by {SourceId, PropId} (SessionLock)

  char StreamPad0[64];
  QovRwLock StreamLock;
  char StreamPad1[64];
  KerAvlTree Streams;  // QovCacheStreamRow by QovStreamKeyCompare (StreamLock)

  char ControlPad0[64];
  QovRwLock ControlLock;
  char ControlPad1[64];
  KerSpin SlotLock;  // slot values of every control target
  char ControlPad2[64];
  KerAvlTree ControlTargets;  // QovCtrlTarget by {Type, Id} (ControlLock)

  QovCache();
  ~QovCache();
  QovCache(const QovCache&) = delete;
  QovCache& operator=(const QovCache&) = delete;
};

// ---- rows ----
struct QovAudioProfileRow {
  KerAvlNode link;
  int32_t Number;  // ProfileWriteLock
  int32_t Id;
  QovSeqLock Seq;
  MEDIA_S_AUDIO_CODEC_FORMAT Format;  // written and read under Seq
};
struct QovEqBands {
  int32_t Band[10];
};
struct QovEqProfileRow {
  KerAvlNode link;
  int32_t Number;  // ProfileWriteLock
  int32_t Id;
  QovSeqLock Seq;
  QovEqBands Bands;  // written and read under Seq
};
struct QovLightProfileRow {
  KerAvlNode link;
  int32_t Number;
  int32_t Id;
  char Name[256];
  DRUMLT_S_LIGHT_PROFILE Profile;
};
struct QovTextProfileRow {
  KerAvlNode link;
  int32_t Number;
  int32_t Id;
  int32_t LightProfileId;
  int32_t SourceId;
  DRUMLT_S_TEXT_PROFILE Profile;
};
struct QovTextSourceRow {
  KerAvlNode link;
  int32_t Number;
  int32_t Id;
  int32_t Type;  // DRUMLT_E_QOV_TEXT_SOURCE_TYPE, -1 without a sentence
  char Sentence[4096];
};
// Session and stream rows: the fields beyond the key belong to the media manager's DB module.
struct QovCacheSessionRow {
  KerAvlNode link;
  DRUMLT_S_QOV_SESSION_KEY Key;
  int32_t Number;
};
struct QovCacheStreamRow {
  KerAvlNode link;
  DRUMLT_S_QOV_STREAM_KEY Key;
  int32_t Number;
  int32_t Status;  // DRUMLT_E_QOV_SOURCE_STATUS
  MEDIA_S_AUDIO_CODEC_FORMAT Format;
  int32_t PeerSourceId;
  char McastGroup[128];
  int32_t TargetPort;
  KER_T_HANDLE AttachHandle;
};

// ---- the database rows the updates take (null texts: the column is null) ----
struct QovAudioProfileDbRow {
  int32_t Id, SiteId;
  const char* Name;
  int32_t Codec, BitRate, SampleRate, SampleFormat, ChannelLayout;
};
struct QovEqProfileDbRow {
  int32_t Id, SiteId;
  const char* Name;
  int32_t Band[10];
};
struct QovLightProfileDbRow {
  int32_t Id, SiteId;
  const char* Name;
  const char* Description;
  DRUMLT_S_LIGHT_PROFILE
  Profile;  // Type, Pattern, Colours, Intensity, StrobeSpeed, Priority, AudioSync, Duration
};
struct QovTextProfileDbRow {
  int32_t Id, SiteId, LightProfileId, SourceId;
  const char* Name;
  const char* Description;
  int32_t Light;  // boolean
  DRUMLT_S_TEXT_PROFILE
  Profile;  // TextLayout, ScrollSpeed, FontColour, BackColour, AudioSync, TimeLimit, Duration, Repetition
};
struct QovTextSourceDbRow {
  int32_t Id, SiteId, Type;
  const char* Sentence;
};

// ---- the kernel module ----
uint32_t QovCacheModSize();
void QovCacheModInit(void* context, void* arg);
void QovCacheModStop(void* context);
// Fills a kernel module descriptor for the cache (for the start-up's module table).
void QovCacheModuleDescribe(KerModuleDesc* desc);
// Registers the module (before the kernel starts); 1 when registered.
int QovCacheModuleRegister();
// The cache record while the kernel runs, else null.
QovCache* QovCacheGet();

int QovStreamKeyCompare(const void* a, const void* b);

// ---- row maintenance (exclusive lock of the row's kind) ----
void QovCacheAudioProfileUpdate(QovCache* c, const QovAudioProfileDbRow* row, int32_t n);
void QovCacheEqProfileUpdate(QovCache* c, const QovEqProfileDbRow* row, int32_t n);
void QovCacheLightProfileUpdate(QovCache* c, const QovLightProfileDbRow* row, int32_t n);
void QovCacheTextProfileUpdate(QovCache* c, const QovTextProfileDbRow* row, int32_t n);
void QovCacheTextSourceUpdate(QovCache* c, const QovTextSourceDbRow* row, int32_t n);
// Drops a row when n is not older than its number; 1 when dropped.
int QovCacheAudioProfileDrop(QovCache* c, int32_t id, int32_t n);
int QovCacheEqProfileDrop(QovCache* c, int32_t id, int32_t n);
int QovCacheLightProfileDrop(QovCache* c, int32_t id, int32_t n);
int QovCacheTextProfileDrop(QovCache* c, int32_t id, int32_t n);
int QovCacheTextSourceDrop(QovCache* c, int32_t id, int32_t n);

// ---- lookups (shared lock, copies out) ----
int QovCacheAudioProfileFind(QovCache* c, int32_t id, MEDIA_S_AUDIO_CODEC_FORMAT* out);
int QovCacheEqProfileFind(QovCache* c, int32_t id, DRUMLT_S_EQ_CONFIG* out);
// The well-known light profiles' ids (-1 = none known).
void QovCacheWellKnownLights(QovCache* c, int32_t* monitoring, int32_t* paging, int32_t* talkback);
// Every light profile in ascending Id as DRUMLT_IE_LIGHT_PROFILE_ID and DRUMLT_IE_LIGHT_PROFILE inside
// the two nested containers (both the last IEs of the message). 0.
int QovCacheLightProfilesAppend(QovCache* c, KerMess** slot, void** outer, void** inner);
// DRUMLT_IE_TEXT_CONFIG {-1, upStamp} into the container, then, for a source entry whose text
// profile and text source are cached and whose text source is a SENTENCE, the source id, the text
// profile and the sentence. 1 when a text was attached.
int QovCacheTextConfigAppend(QovCache* c, KerMess** slot, void** container, uint32_t upStamp,
                             const QovPropSource* source);
// DRUMLT_IE_QOV_SINK_STREAM_CONFIG for a STREAMING stream into the container; the appended config
// (valid until the message grows) or null.
DRUMLT_S_QOV_SINK_STREAM_CONFIG* QovCacheSinkStreamConfig(QovCache* c, KerMess** slot, void** container,
                                                          DRUMLT_S_QOV_STREAM_KEY key, int32_t sourceType);
// Whether a stream of a source of higher priority than key's is streaming on the sink (key.Type is
// set to the sink's stream type); 1 also when the sink has no snapshot.
int QovCacheHigherStreamActive(QovCache* c, DRUMLT_S_QOV_STREAM_KEY* key, DRUMLT_S_QOV_PROP_KEY sink);

// ---- sessions and streams (the caller holds the kind's lock exclusively) ----
QovCacheSessionRow* QovCacheSessionCreate(QovCache* c, DRUMLT_S_QOV_SESSION_KEY key);
QovCacheSessionRow* QovCacheSessionFind(QovCache* c, DRUMLT_S_QOV_SESSION_KEY key);
void QovCacheSessionDelete(QovCache* c, QovCacheSessionRow* row);
QovCacheStreamRow* QovCacheStreamCreate(QovCache* c, DRUMLT_S_QOV_STREAM_KEY key);
QovCacheStreamRow* QovCacheStreamFind(QovCache* c, DRUMLT_S_QOV_STREAM_KEY key);
void QovCacheStreamDelete(QovCache* c, QovCacheStreamRow* row);
