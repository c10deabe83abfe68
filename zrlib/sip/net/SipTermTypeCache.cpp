// The terminal-type table: entries by Id, the ordered pattern set, the user-agent result cache.
#include "zrlib/sip/net/SipTermTypeCache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zrlib/core/regex/KerRegex.h"

namespace {

struct Entry {
  int32_t Id = 0;
  std::string Name;
  int32_t Value = 0;
  std::string Pattern;
  KerRegex* Regex = nullptr;
  SIP_STACK_S_TERM_TYPE_PARS Pars{};
  SIP_STACK_S_TERM_TYPE_REVISION Revision{};
  uint64_t Order = 0;  // when it joined the pattern set: first stored wins on equal revision
  ~Entry() { KerRegexFree(Regex); }
};

struct UaHash {
  size_t operator()(const std::string& s) const {
    uint32_t h = 5381;
    for (unsigned char c : s) h = h * 33 + c;
    return h;
  }
};

// Results of earlier matches. Misses are kept in LRU order (a list of their texts); hits are few
// (one per distinct peer software) and start afresh at their bound.
struct UaCache {
  struct Result {
    int32_t Id;
    std::list<std::string>::iterator Lru;  // misses only
  };
  std::mutex Mu;
  std::unordered_map<std::string, Result, UaHash> Results;
  std::list<std::string> Misses;  // most recent first
  size_t Hits = 0;

  void Clear() {
    Results.clear();
    Misses.clear();
    Hits = 0;
  }
  void Erase(std::unordered_map<std::string, Result, UaHash>::iterator it) {
    if (it->second.Id < 0)
      Misses.erase(it->second.Lru);
    else
      --Hits;
    Results.erase(it);
  }
  void Put(const std::string& ua, int32_t id) {
    auto it = Results.find(ua);
    if (it != Results.end()) Erase(it);
    if (id < 0) {
      if (Misses.size() >= SIP_TERM_TYPE_CACHE_MISSES) Erase(Results.find(Misses.back()));
      Misses.push_front(ua);
      Results.emplace(ua, Result{id, Misses.begin()});
    } else {
      if (Hits >= SIP_TERM_TYPE_CACHE_HITS) {
        for (auto r = Results.begin(); r != Results.end();)
          r = r->second.Id >= 0 ? Results.erase(r) : std::next(r);
        Hits = 0;
      }
      ++Hits;
      Results.emplace(ua, Result{id, Misses.end()});
    }
  }
  // 1 and *id when cached; a miss moves to the front.
  int Find(const std::string& ua, int32_t* id) {
    auto it = Results.find(ua);
    if (it == Results.end()) return 0;
    if (it->second.Id < 0) Misses.splice(Misses.begin(), Misses, it->second.Lru);
    *id = it->second.Id;
    return 1;
  }
  void DropId(int32_t id) {
    for (auto r = Results.begin(); r != Results.end();) {
      auto next = std::next(r);
      if (r->second.Id == id) Erase(r);
      r = next;
    }
  }
};

int RevisionCompare(const SIP_STACK_S_TERM_TYPE_REVISION& a, const SIP_STACK_S_TERM_TYPE_REVISION& b) {
  if (a.Major != b.Major) return a.Major < b.Major ? -1 : 1;
  if (a.Minor != b.Minor) return a.Minor < b.Minor ? -1 : 1;
  if (a.Patch != b.Patch) return a.Patch < b.Patch ? -1 : 1;
  return 0;
}

int32_t CaptureNumber(const char* text, const KerRegexCapture& c) {
  if (c.Start < 0 || c.End <= c.Start) return -1;
  int64_t v = 0;
  for (int32_t i = c.Start; i < c.End; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = std::min<int64_t>(v * 10 + (text[i] - '0'), INT32_MAX);
  }
  return int32_t(v);
}

}  // namespace

struct SipTermTypeCache {
  std::shared_mutex Lock;  // guards Entries, Patterns, Default, NextOrder
  std::map<int32_t, std::unique_ptr<Entry>> Entries;
  std::vector<Entry*> Patterns;  // highest revision first, then in the order stored
  Entry* Default = nullptr;
  uint64_t NextOrder = 0;
  UaCache Cache;
  std::atomic<KER_T_HANDLE> Db{0};
  std::atomic<uint64_t> Reports{0};

  void SortPatterns() {
    std::stable_sort(Patterns.begin(), Patterns.end(), [](const Entry* a, const Entry* b) {
      int c = RevisionCompare(a->Revision, b->Revision);
      return c != 0 ? c > 0 : a->Order < b->Order;
    });
  }
  void DropPattern(Entry* e) {
    Patterns.erase(std::remove(Patterns.begin(), Patterns.end(), e), Patterns.end());
    KerRegexFree(e->Regex);
    e->Regex = nullptr;
  }
};

namespace {

int32_t g_moduleIndex = -1;
// The running module's context, whichever way it was registered.
std::atomic<SipTermTypeCache*> g_running{nullptr};

std::string UaKey(const char* ua) {
  return std::string(ua, SipTermTypeUaLength(ua));
}

// Step 2 of a match: the winning entry among the patterns that match, or null.
Entry* MatchPatterns(SipTermTypeCache* c, const char* text) {
  for (Entry* e : c->Patterns) {
    KerRegexCapture caps[8];
    if (!KerRegexMatch(e->Regex, text, caps, 8)) continue;
    SIP_STACK_S_TERM_TYPE_REVISION peer{-1, -1, -1};
    peer.Major = CaptureNumber(text, caps[1]);
    if (peer.Major >= 0) peer.Minor = CaptureNumber(text, caps[2]);
    if (peer.Minor >= 0) peer.Patch = CaptureNumber(text, caps[3]);
    // The set is ordered by revision, highest first: the first entry not above the peer wins.
    if (RevisionCompare(e->Revision, peer) <= 0) return e;
  }
  return nullptr;
}

// db: the receiver as read under the table's lock the result was found under (0: none yet).
void Report(SipTermTypeCache* c, KER_T_HANDLE db, int32_t id, const std::string& ua) {
  c->Reports.fetch_add(1);
  if (!db) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_TERM_MNG_SET_CACHE,
                          uint32_t(64 + ua.size()));
  if (!m) return;
  KerMessAddIe(&m, &id, IE_SIP_STACK_DB_TERM_MNG_CACHE_ID, 4);
  KerMessAddStr(&m, IE_SIP_STACK_DB_TERM_MNG_CACHE_UA, ua.c_str());
  KerMessSend(m, db);
}

}  // namespace

uint32_t SipTermTypeUaLength(const char* ua) {
  if (!ua) return 0;
  size_t n = strnlen(ua, SIP_TERM_TYPE_UA_MAX + 1);
  if (n <= SIP_TERM_TYPE_UA_MAX) return uint32_t(n);
  n = SIP_TERM_TYPE_UA_MAX;
  // Never keep half a character: back up over continuation bytes to the start of the cut one.
  while (n > 0 && (static_cast<unsigned char>(ua[n]) & 0xC0) == 0x80) --n;
  return uint32_t(n);
}

uint32_t SipTermTypeCacheSize() {
  return sizeof(SipTermTypeCache);
}

void SipTermTypeCacheInit(void* context, void*) {
  g_running.store(new (context) SipTermTypeCache());
}

void SipTermTypeCacheStop(void* context) {
  auto* c = static_cast<SipTermTypeCache*>(context);
  SipTermTypeCache* expected = c;
  g_running.compare_exchange_strong(expected, nullptr);
  c->~SipTermTypeCache();
}

void SipTermTypeCacheModuleDesc(KerModuleDesc* d) {
  KerModuleDescInit(d);
  d->Size = SipTermTypeCacheSize;
  d->Init = SipTermTypeCacheInit;
  d->Stop = SipTermTypeCacheStop;
}

int SipTermTypeCacheRegister() {
  if (g_moduleIndex >= 0) return 1;
  KerModuleDesc d;
  SipTermTypeCacheModuleDesc(&d);
  return KerModuleRegister(&d, &g_moduleIndex);
}

SipTermTypeCache* SipTermTypeCacheGet() {
  return g_running.load();
}

void SipTermTypeCacheSetDb(SipTermTypeCache* cache, KER_T_HANDLE db) {
  if (!cache) return;
  // Taken exclusively: a match found before (against a table still being filled) is not reported
  // to the new receiver, which would store it over a better result.
  std::unique_lock<std::shared_mutex> lock(cache->Lock);
  cache->Db.store(db);
}

int SipTermTypeUpdate(SipTermTypeCache* c, const SipTermTypeHead* head, const SIP_STACK_S_TERM_TYPE* rec) {
  if (!c || !head || !rec) return 0;
  std::unique_lock<std::shared_mutex> lock(c->Lock);
  auto& slot = c->Entries[head->Id];
  const bool known = slot != nullptr;
  if (!slot) {
    slot = std::make_unique<Entry>();
    slot->Id = head->Id;
  }
  Entry* e = slot.get();
  const std::string name = head->Name ? head->Name : "";
  const bool pattern = rec->Pattern && *rec->Pattern;
  // The same row again (a change notification can come after the row was read): earlier results
  // still hold, and stored ones must not be lost to a match that would report a fresh miss.
  if (known && e->Name == name && e->Value == head->Value && e->Revision.Major == rec->Revision.Major &&
      e->Revision.Minor == rec->Revision.Minor && e->Revision.Patch == rec->Revision.Patch &&
      memcmp(&e->Pars, &rec->Pars, sizeof e->Pars) == 0 &&
      (pattern ? e->Pattern == rec->Pattern && c->Default != e : e->Pattern.empty() && c->Default == e))
    return pattern ? e->Regex != nullptr : 1;
  e->Name = name;
  e->Value = head->Value;
  int result = 1;
  if (rec->Pattern && *rec->Pattern) {
    if (c->Default == e) c->Default = nullptr;
    if (e->Pattern != rec->Pattern || !e->Regex) {
      c->DropPattern(e);
      e->Pattern = rec->Pattern;
      e->Regex = KerRegexCompile(rec->Pattern);
      if (e->Regex) {
        e->Order = c->NextOrder++;
        c->Patterns.push_back(e);
      } else {
        result = 0;
      }
    }
    e->Pars = rec->Pars;
    e->Revision = rec->Revision;
    c->SortPatterns();
  } else {
    c->DropPattern(e);
    e->Pattern.clear();
    e->Pars = rec->Pars;
    e->Revision = rec->Revision;
    c->Default = e;
  }
  // Earlier results may no longer hold for the changed type.
  std::lock_guard<std::mutex> g(c->Cache.Mu);
  c->Cache.Clear();
  return result;
}

void SipTermTypeDelete(SipTermTypeCache* c, int32_t id) {
  if (!c) return;
  std::unique_lock<std::shared_mutex> lock(c->Lock);
  auto it = c->Entries.find(id);
  if (it == c->Entries.end()) return;
  Entry* e = it->second.get();
  c->DropPattern(e);
  if (c->Default == e) c->Default = nullptr;
  {
    std::lock_guard<std::mutex> g(c->Cache.Mu);
    c->Cache.DropId(id);
  }
  c->Entries.erase(it);
}

void SipTermTypeCachePut(SipTermTypeCache* c, int32_t id, const char* ua) {
  if (!c || !ua) return;
  std::shared_lock<std::shared_mutex> lock(c->Lock);
  // A result naming a type that is gone would outlive it.
  if (id >= 0 && !c->Entries.count(id)) return;
  std::lock_guard<std::mutex> g(c->Cache.Mu);
  c->Cache.Put(UaKey(ua), id < 0 ? -1 : id);
}

int32_t SipTermTypeMatch(SipTermTypeCache* c, const char* ua, SIP_STACK_S_TERM_TYPE_PARS* pars) {
  if (pars) *pars = SIP_STACK_S_TERM_TYPE_PARS{};
  if (!c) return -1;
  std::string key = ua ? UaKey(ua) : std::string();
  Entry* found = nullptr;
  bool fresh = false;
  int32_t result = -1;
  {
    std::shared_lock<std::shared_mutex> lock(c->Lock);
    const KER_T_HANDLE db = c->Db.load();
    bool cached = false;
    if (ua) {
      int32_t id = -1;
      {
        std::lock_guard<std::mutex> g(c->Cache.Mu);
        cached = c->Cache.Find(key, &id) != 0;
      }
      if (cached && id >= 0) {
        auto it = c->Entries.find(id);
        if (it != c->Entries.end()) found = it->second.get();
      }
      if (!cached) {
        found = MatchPatterns(c, key.c_str());
        fresh = true;
      }
    }
    int32_t matchedId = found ? found->Id : -1;
    if (!found) found = c->Default;
    if (found) {
      result = found->Id;
      if (pars) *pars = found->Pars;
    }
    if (fresh) {
      lock.unlock();
      Report(c, db, matchedId, key);
    }
  }
  return result;
}

void SipTermTypeParams(SipTermTypeCache* c, int32_t id, SIP_STACK_S_TERM_TYPE_PARS* out) {
  *out = SIP_STACK_S_TERM_TYPE_PARS{};
  if (!c) return;
  std::shared_lock<std::shared_mutex> lock(c->Lock);
  auto it = c->Entries.find(id);
  const Entry* e = it != c->Entries.end() ? it->second.get() : c->Default;
  if (e) *out = e->Pars;
}

uint64_t SipTermTypeReportCount(SipTermTypeCache* c) {
  return c ? c->Reports.load() : 0;
}
