// SipTermTypeCache: the process-wide table of terminal types that recognises a SIP peer by its
// User-Agent (or Server) text. SIP-Net's challenge code, the registrar, SIP-Ps and the SIP Stack DB
// service share it; every function may be called from any thread.
//
// Contract:
//  - Updates and deletes take the table's lock exclusively, matches and parameter reads shared; the
//    user-agent result cache has a mutex of its own (a shared reader may reorder its LRU list).
//    Lock order: table lock, then result cache. The DB report of a match is sent after both are let go.
//  - A type's pattern is a regular expression anchored at the start of the text (zrlib/core/regex);
//    its capture groups 1-3 are read as the peer's version Major.Minor.Patch. Of the matching types
//    the one with the highest revision not above the peer's version wins; on equal revision the one
//    stored first. No match: the default type (the one most recently stored without a pattern).
//  - User-agent texts are cut to 255 bytes on a UTF-8 character boundary before they are matched,
//    cached or reported. The result cache holds at most 4096 misses (least recently used go first)
//    and 4096 hits (it starts afresh when full); results naming a deleted type go with it, a
//    changed type empties it (one stored again unchanged keeps it).
//  - A fresh match is reported to the DB thread set when it was made: SipTermTypeCacheSetDb waits
//    for the matches running, so none found before it (against a table not yet filled) is reported.
//
//   SipTermTypeCacheRegister();                         // from the application's init hook
//   SipTermTypeCache* c = SipTermTypeCacheGet();
//   SipTermTypeUpdate(c, &head, &rec);
//   int32_t id = SipTermTypeMatch(c, "Acme Phone 1.4", &pars);
#pragma once

#include <cstdint>

#include "zrlib/sip/net/SipNetTypes.h"

struct SipTermTypeCache;

// The head of a terminal-type row: its Id, name and one further int of the caller's record.
struct SipTermTypeHead {
  int32_t Id;
  const char* Name;
  int32_t Value;
};

// The rest of the row: pattern (null or empty: none), parameters, revision.
struct SIP_STACK_S_TERM_TYPE {
  const char* Pattern;
  SIP_STACK_S_TERM_TYPE_PARS Pars;
  SIP_STACK_S_TERM_TYPE_REVISION Revision;
};

enum : uint32_t {
  SIP_TERM_TYPE_UA_MAX = 255,         // bytes of a user-agent text that count
  SIP_TERM_TYPE_CACHE_MISSES = 4096,  // results without a term type kept, LRU
  SIP_TERM_TYPE_CACHE_HITS = 4096,    // results with a term type kept before the cache starts afresh
};

// The kernel module (registered once; its context is the cache): by SipTermTypeCacheRegister, or
// by a start-up table from SipTermTypeCacheModuleDesc.
int SipTermTypeCacheRegister();
void SipTermTypeCacheModuleDesc(KerModuleDesc* desc);
SipTermTypeCache* SipTermTypeCacheGet();
// Module callbacks, public so that a test can run a cache in a block of its own.
uint32_t SipTermTypeCacheSize();
void SipTermTypeCacheInit(void* context, void* arg);
void SipTermTypeCacheStop(void* context);

// 1 when the row is stored with a usable pattern or as the default; 0 when its pattern does not
// compile (the entry stays, matches nothing and may still be named by cached results).
int SipTermTypeUpdate(SipTermTypeCache* cache, const SipTermTypeHead* head, const SIP_STACK_S_TERM_TYPE* rec);
void SipTermTypeDelete(SipTermTypeCache* cache, int32_t id);
void SipTermTypeCacheSetDb(SipTermTypeCache* cache, KER_T_HANDLE db);
// Feeds a stored result back (-1: no term type matches the text).
void SipTermTypeCachePut(SipTermTypeCache* cache, int32_t id, const char* userAgent);
// The term type Id of a user-agent text, or -1; pars (may be null) gets the entry's parameters or
// zeros. A result found by matching (not from the cache) is reported to the DB thread.
int32_t SipTermTypeMatch(SipTermTypeCache* cache, const char* userAgent, SIP_STACK_S_TERM_TYPE_PARS* pars);
// The parameters of the entry with that Id, else of the default entry, else zeros.
void SipTermTypeParams(SipTermTypeCache* cache, int32_t id, SIP_STACK_S_TERM_TYPE_PARS* out);
// Fresh matches so far (each one reported, or counted only while no DB thread is set).
uint64_t SipTermTypeReportCount(SipTermTypeCache* cache);
// A user-agent text cut as the cache keys it.
uint32_t SipTermTypeUaLength(const char* userAgent);
