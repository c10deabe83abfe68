// Router destinations: the number router with its cached statements, the integer routers and the
// text router with its replacement template.
#include <strings.h>
#include <cstdlib>
#include <cstring>

#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/core/kernel/KerContainers.h"
#include "zrlib/db/db/DbArena.h"
#include "zrlib/db/db/DbSql.h"

namespace {

// Decides which characters CcrDigitsCollect counts as digits. Letters are accepted in upper case
// only, so 'A' to 'D' count while 'a' to 'd' are passed over like punctuation.
bool IsDialChar(char c) {
  return (c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+' || (c >= 'A' && c <= 'D');
}

void Put(DbSql* sql, const char* text) {
  DbSqlAppend(sql, text);
}

// The scheduler filter of a record row: missing, not started yet, started, or inverted.
void SchedulerFilter(DbSql* sql) {
  const char* parts[] = {"(",
                         ".DB_ITF_SCHEDULERS.Started is null or (",
                         ".DB_ITF_SCHEDULERS.Started=true and ",
                         ".DB_ITF_SCHEDULERS.Negative=false) or (",
                         ".DB_ITF_SCHEDULERS.Started=false and ",
                         ".DB_ITF_SCHEDULERS.Negative=true))"};
  // The schema name goes between neighbouring parts, so with schema "s" the text starts
  // "(s.DB_ITF_SCHEDULERS.Started is null or (s.DB_ITF_SCHEDULERS.Started=true and ". A new part
  // must therefore begin with ".DB_ITF_SCHEDULERS" or the statement breaks.
  Put(sql, parts[0]);
  for (size_t i = 1; i < sizeof parts / sizeof parts[0]; ++i) {
    DbSqlAppend(sql, sql->Catalog ? sql->Catalog->SchemaName : "public");
    Put(sql, parts[i]);
  }
}

// Builds the statement text for one count and kind. Count is written into the text as a literal,
// which is why the cache needs a slot per count; the router id and the digits stay parameters $1
// and $2.
void BuildNumberSql(DbSql* sql, uint32_t count, uint32_t kind) {
  // Only the table's own columns: the layer maps result columns by name, and the scheduler's ID
  // would overwrite the row's.
  Put(sql, "select ");
  DbSqlAppendSchema(sql);
  Put(sql, "CCT_ROUTERS_NUMBER.* from ");
  DbSqlAppendSchema(sql);
  Put(sql, "CCT_ROUTERS_NUMBER left join ");
  DbSqlAppendSchema(sql);
  // The left join keeps rows whose TIMECOND matches no scheduler. Their Started comes out as null,
  // which the first branch of SchedulerFilter accepts; an inner join would lose them.
  Put(sql, "DB_ITF_SCHEDULERS on (");
  DbSqlAppendSchema(sql);
  Put(sql, "CCT_ROUTERS_NUMBER.TIMECOND=");
  DbSqlAppendSchema(sql);
  Put(sql, "DB_ITF_SCHEDULERS.Id) where ");
  SchedulerFilter(sql);
  Put(sql, " and RouterId=$1");
  // Kind 2 looks for prefixes that begin with what has been dialled so far: for "49" the condition
  // is LEFT(PrefixNum,2)='49', which finds a prefix "4930" that kinds 0 and 1 could not find yet.
  if (kind == 2) {
    Put(sql, " and LEFT(PrefixNum,");
    DbSqlAppendInt(sql, int32_t(count));
    Put(sql, ")=$2 order by priority");
  } else {
    Put(sql, " and (PrefixNum in (null,''");
    // Lists each leading part of the dialled digits, so a row matches when its prefix starts the
    // number. With count 3 and $2 '491' the list gains '4', '49' and '491'.
    for (uint32_t i = 1; i <= count; ++i) {
      Put(sql, ",LEFT($2,");
      DbSqlAppendInt(sql, int32_t(i));
      Put(sql, ")");
    }
    Put(sql, "))");
    // Kind 0 serves complete numbers, so rows that need more digits than were dialled are left out
    // here. Prefix "49" with digitsafter 3 needs a count of at least 5; a negative digitsafter
    // counts as 0.
    if (kind == 0) {
      Put(sql, " and (LENGTH(PrefixNum)+(case when digitsafter<0 then 0 else digitsafter end))<=");
      DbSqlAppendInt(sql, int32_t(count));
    }
    Put(sql, " order by priority");
  }
  // The layer's explicit reads add the row limit themselves (" limit $3").
}

const CCT_S_ROUTER_NUMBER* NumberRow(DbItf* itf, CcrStmtCache* cache, uint32_t count, uint32_t kind,
                                     int32_t router, const char* digits) {
  const char* sql = CcrNumberSqlGet(itf, cache, count, kind);
  // A count or kind outside the cache's range ends up as "no row". NumberRoute then returns false
  // and CcrRouterRoute answers with the router's default destination.
  if (!sql) return nullptr;
  // Without digits the statements of kinds 0 and 1 do not use $2, and the server refuses a
  // parameter whose type it cannot tell: pass the router id alone then.
  uint32_t values = count == 0 && kind != 2 ? 1 : 2;
  return static_cast<const CCT_S_ROUTER_NUMBER*>(
      ApiDbItfGetSqlPrepared(itf, sql, &CCI_ROUTERS_NUMBER_SHAPE, values, router, digits));
}

// Tells whether the row changes the address at all. Null or empty additions, removal counts of
// zero or less, and -1 in Scheme or SubType each mean "leave as it is"; when that holds for the
// whole row, NumberRoute puts no address into the answer.
bool Rewrites(const CCT_S_ROUTER_NUMBER* r) {
  return (r->pAddBegin && r->pAddBegin[0]) || (r->pAddEnd && r->pAddEnd[0]) || r->RemoveFromBegin > 0 ||
         r->RemoveFromEnd > 0 || r->Scheme != -1 || r->SubType != -1;
}

// Appends at most the room left in a 256-byte text.
void Append(char* out, const char* text, size_t n) {
  // The text in out must already be terminated, since its length is measured afresh on each call.
  // Up to 255 characters plus the NUL are kept: with 250 used, a 10-character text loses its last
  // 5.
  size_t used = strlen(out);
  if (used >= 255) return;
  if (n > 255 - used) n = 255 - used;
  memcpy(out + used, text, n);
  out[used + n] = 0;
}

// Returns true once an answer has been posted, and asking for more digits counts as one. On false
// nothing was posted, so the caller still has to send the default answer.
bool NumberRoute(DbItf* itf, CcrStmtCache* cache, const CCT_S_ROUTER* router, const CCR_S_ADR& adr,
                 const CP_S_CALL_ADDRESS& address, int32_t fieldId, bool complete) {
  CcrDigits d;
  CcrDigitsCollect(address.Info, &d);
  const CCT_S_ROUTER_NUMBER* row;
  if (complete) {
    row = NumberRow(itf, cache, d.Count, 0, router->Id, d.Text);
  } else {
    const CCT_S_ROUTER_NUMBER* a = NumberRow(itf, cache, d.Count, 1, router->Id, d.Text);
    const CCT_S_ROUTER_NUMBER* b = NumberRow(itf, cache, d.Count, 2, router->Id, d.Text);
    // Row a has a prefix already covered by the digits, row b one that the digits may still grow
    // into. The lower Priority value wins and a tie goes to a; if a is missing, b is taken, which
    // may itself be null.
    row = a && (!b || a->Priority <= b->Priority) ? a : b;
  }
  if (!row) return false;
  int64_t end =
      int64_t(strlen(row->PrefixNum ? row->PrefixNum : "")) + (row->DigitsAfter == -1 ? 0 : row->DigitsAfter);
  // More digits can still come, so a row that needs them is not routed yet. With prefix "49" and
  // DigitsAfter 3, end is 5: four digits ask for more, the fifth routes the call. A DigitsAfter of
  // -1 adds nothing to the prefix length.
  if (!complete && int64_t(d.Count) < end) {
    CcrAnswer a(CCR_ROUTE_NOT_ENOUGHT_CONF, adr);
    a.Post(itf);
    return true;
  }
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  a.AddDest(row->Dest);
  // The tone goes out only when the count hits end exactly; a number that already has further
  // digits gets none.
  if (int64_t(d.Count) == end && row->Tone != -1) a.AddInt(CP_IE_PROGRESS_TYPE, row->Tone);
  IE_S_CALL_FLAGS flags{};
  flags.NextNumbers = row->DigitsAfter == -1 ? 1 : 2;
  a.Add(CC_IE_CALL_FLAGS, &flags, sizeof flags);
  if (Rewrites(row)) {
    CP_S_CALL_ADDRESS out{};
    // The row overrides only the attributes it sets; the others are carried over from the address
    // that came in, so they must be copied before Scheme and Type are replaced.
    out.Attr = address.Attr;
    if (row->Scheme != -1) out.Attr.Scheme = row->Scheme;
    if (row->SubType != -1) out.Attr.Type = row->SubType;
    CcrNumberRewrite(row, &d, address.Info, out.Info);
    CcrCallAddressAppend(a.Slot(), &out, fieldId);
  }
  a.AddInt(CC_IE_DB_KEY_ID, row->Id);
  a.Post(itf);
  return true;
}

// Routes by one integer, which may be a number type, a call type or a port value. As in
// NumberRoute, false means that nothing was posted.
bool IntRoute(DbItf* itf, const CCT_S_ROUTER* router, const CCR_S_ADR& adr, int32_t value,
              const CP_S_CALL_ADDRESS* toneAddress) {
  auto* row =
      static_cast<const CCT_S_ROUTER_INT*>(ApiDbItfGet(itf, &CCI_ROUTERS_INT_INTPAR, 2, router->Id, value));
  if (!row) return false;
  // The row's tone is suppressed when the given address already holds digits. A null toneAddress,
  // or one with empty Info, keeps the tone.
  int32_t tone = toneAddress && toneAddress->Info[0] ? -1 : row->Tone;
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  a.AddDest(row->Dest);
  if (tone != -1) a.AddInt(CP_IE_PROGRESS_TYPE, tone);
  a.AddInt(CC_IE_DB_KEY_ID, row->Id);
  a.Post(itf);
  return true;
}

bool TextRoute(DbItf* itf, const CCT_S_ROUTER* router, const CCR_S_ADR& adr, const char* text,
               KerMess* request) {
  DbItfIterator* it = ApiDbItfIterator(itf, &CCI_ROUTERS_STRING_PRIORITY, 1, router->Id);
  const CCT_S_ROUTER_STRING* found = nullptr;
  // The first row that fits wins, so the iterator's order decides between overlapping prefixes. A
  // row with a null or empty prefix fits any text and hides the rows after it.
  for (auto* r = it ? static_cast<const CCT_S_ROUTER_STRING*>(ApiDbItfFirst(it)) : nullptr; r && !found;
       r = static_cast<const CCT_S_ROUTER_STRING*>(ApiDbItfNext(it)))
    if (!r->pPrefixText || strncasecmp(r->pPrefixText, text, strlen(r->pPrefixText)) == 0) found = r;
  if (!found) return false;
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  a.AddInt(CC_IE_DB_KEY_ID, found->Id);
  a.AddDest(found->Dest);
  if (found->pReplaceWith && found->pReplaceWith[0]) {
    CP_S_CALL_ADDRESS calling, called;
    bool hasCalling = CcrCallAddressRead(request, CP_IE_CALLING_ADDRESS, &calling);
    bool hasCalled = CcrCallAddressRead(request, CP_IE_CALLED_ADDRESS, &called);
    char out[1000];
    uint32_t n = CcrTextExpand(found->pReplaceWith, text, hasCalling ? calling.Info : nullptr,
                               hasCalled ? called.Info : nullptr, out);
    // The length n excludes the NUL, so n + 1 sends the terminator with the text. CcrTextExpand
    // writes at most 999 characters and the NUL, which is what out holds.
    a.Add(MS_IE_TEXT, out, n + 1);
  }
  a.Post(itf);
  return true;
}

}  // namespace

// Splits a dial string into its digits and remembers where each stood. "12P(5)3T" gives Text
// "123", Len 3, Count 4 and Pos 0, 1, 6, 7: the final 'T' has a position but no digit. Collection
// stops at the first 'T' or after 255 digits, and a null info gives an empty result.
void CcrDigitsCollect(const char* info, CcrDigits* out) {
  memset(out, 0, sizeof *out);
  uint32_t n = 0;
  bool endedByT = false;
  const char* p = info ? info : "";
  uint32_t pos = 0;
  while (n < 255) {
    char c = p[pos];
    if (c == 0) break;
    if (c == 'T' || c == 't') {
      endedByT = true;
      break;
    }
    if ((c == 'P' || c == 'p') && p[pos + 1] == '(') {
      const char* close = strchr(p + pos + 2, ')');
      // The whole P(...) part is skipped, so digits inside it are not matched against prefixes.
      // Without a closing bracket the rest of the string is skipped.
      pos = close ? uint32_t(close - p) + 1 : uint32_t(strlen(p));
      continue;
    }
    if (IsDialChar(c)) {
      out->Text[n] = c;
      out->Pos[n] = uint8_t(pos > 255 ? 255 : pos);
      ++n;
    }
    ++pos;
  }
  out->Len = n;
  out->Count = n;
  if (endedByT && n < 255) {
    out->Pos[n] = uint8_t(pos > 255 ? 255 : pos);
    out->Count = n + 1;
  }
}

// Returns the cached text, building it on first use; the pointer belongs to the cache and callers
// must not free it. The slot is chosen by kind and count alone, while the text contains the schema
// name of the first caller's catalog, so one cache must not serve catalogs with different schemas.
const char* CcrNumberSqlGet(DbItf* itf, CcrStmtCache* cache, uint32_t count, uint32_t kind) {
  if (count >= kCcrStmtCounts || kind >= kCcrStmtKinds) return nullptr;
  std::atomic<char*>& slot = cache->Texts[kind][count];
  if (char* text = slot.load(std::memory_order_acquire)) return text;
  KerLockGuard lock;
  // Another thread may have filled the slot while this one waited for the lock; without the second
  // look the statement would be built twice and one copy lost. The release store below pairs with
  // the acquire load above, so a reader that sees the pointer also sees the finished text.
  if (char* text = slot.load(std::memory_order_relaxed)) return text;
  DbSql* sql = DbSqlCreate(itf ? DbItfCatalog(itf) : nullptr, 0, 500);
  BuildNumberSql(sql, count, kind);
  char* text = strdup(DbSqlTerminate(sql));
  DbSqlFree(sql);
  slot.store(text, std::memory_order_release);
  return text;
}

// Output is pAddBegin, the kept digits, pAddEnd, then the untouched rest. For "0049123" with
// prefix "00", DigitsAfter 3, two removed in front, one at the end, and additions "+" and "#", cut
// is 5: "49" is kept, "23" follows, giving "+49#23".
void CcrNumberRewrite(const CCT_S_ROUTER_NUMBER* row, const CcrDigits* d, const char* info, char* out) {
  out[0] = 0;
  if (row->pAddBegin) Append(out, row->pAddBegin, strlen(row->pAddBegin));
  int64_t prefixLen = int64_t(strlen(row->PrefixNum ? row->PrefixNum : ""));
  int64_t cut = prefixLen + (row->DigitsAfter > 0 ? row->DigitsAfter : 0);
  int64_t from = row->RemoveFromBegin > 0 ? row->RemoveFromBegin : 0;
  int64_t removeEnd = row->RemoveFromEnd > 0 ? row->RemoveFromEnd : 0;
  // A trailing 'T' counts as a collected entry without a digit: never read past the digits.
  int64_t kept = cut - removeEnd - from;
  if (from < cut && kept > 0 && from < int64_t(d->Len)) {
    if (kept > int64_t(d->Len) - from) kept = int64_t(d->Len) - from;
    Append(out, d->Text + from, size_t(kept));
  }
  if (row->pAddEnd) Append(out, row->pAddEnd, strlen(row->pAddEnd));
  if (cut < int64_t(d->Count)) {
    // The rest is copied from the original string, not from the collected digits, so a trailing
    // 'T' or a P(...) part behind the cut survives. Pos translates the digit index into an index
    // in info.
    size_t start = d->Pos[cut];
    size_t infoLen = strlen(info);
    if (start < infoLen) Append(out, info + start, infoLen - start);
  }
}

// Skips blanks and reads a decimal number, moving the cursor past both. No digits gives 0 rather
// than an error, so "(,3)" reads as (0,3).
uint32_t CcrTextReadInt(const char** cursor) {
  const char* p = *cursor;
  while (*p == ' ' || *p == '\t') ++p;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + uint64_t(*p - '0');
    // Capping at each step keeps the next multiplication far inside 64 bits, however many digits
    // follow.
    if (v > UINT32_MAX) v = UINT32_MAX;
    ++p;
  }
  *cursor = p;
  return uint32_t(v);
}

namespace {

struct Expander {
  char* Out;
  uint32_t Len = 0;
  // Stops at 999 so that the closing NUL still fits into a 1000-byte buffer; Put silently drops
  // what goes beyond.
  bool Full() const { return Len >= 999; }
  void Put(const char* s, size_t n) {
    for (size_t i = 0; i < n && !Full(); ++i) Out[Len++] = s[i];
  }
};

void SkipBlanks(const char** p) {
  while (**p == ' ' || **p == '\t') ++*p;
}

// Reads "(o,t)" after %SM or %SR; false (cursor where reading failed) when malformed.
bool ReadPair(const char** p, uint32_t* o, uint32_t* t) {
  SkipBlanks(p);
  if (**p != '(') return false;
  ++*p;
  *o = CcrTextReadInt(p);
  SkipBlanks(p);
  if (**p != ',') return false;
  ++*p;
  *t = CcrTextReadInt(p);
  SkipBlanks(p);
  if (**p != ')') return false;
  ++*p;
  return true;
}

// The n-th non-overlapping case-insensitive occurrence of needle in text, or -1.
int64_t FindNth(const char* text, const char* needle, uint32_t n) {
  size_t nl = strlen(needle), tl = strlen(text);
  if (nl == 0 || nl > tl) return -1;
  // An n of 0 is treated as 1. Matches do not overlap: in "aaaa" the second "aa" is at 2, not at
  // 1.
  uint32_t seen = 0, want = n <= 1 ? 1 : n;
  for (size_t i = 0; i + nl <= tl;) {
    if (strncasecmp(text + i, needle, nl) == 0) {
      if (++seen == want) return int64_t(i);
      i += nl;
    } else {
      ++i;
    }
  }
  return -1;
}

}  // namespace

uint32_t CcrTextExpand(const char* tmpl, const char* text, const char* calling, const char* called,
                       char* out) {
  Expander e{out};
  const char* p = tmpl;
  const char* msg = text ? text : "";
  uint64_t msgLen = strlen(msg);
  while (*p && !e.Full()) {
    if (*p != '%') {
      e.Put(p++, 1);
      continue;
    }
    char c = p[1];
    if (c == 0) break;
    if (c == '%') {
      e.Put("%", 1);
      p += 2;
    } else if (c == 'C' || c == 'c') {
      if (calling) e.Put(calling, strlen(calling));
      p += 2;
    } else if (c == 'L' || c == 'l') {
      if (called) e.Put(called, strlen(called));
      p += 2;
    } else if (c == 'S' || c == 's') {
      char k = p[2];
      if (k == 0) break;
      const char* q = p + 3;
      if (k == 'M' || k == 'm') {
        uint32_t o = 0, t = 0;
        // %SM(o,t) copies t characters from offset o, and t = 0 means up to the end: "hello world"
        // with (6,3) gives "wor". An offset past the end adds nothing.
        if (ReadPair(&q, &o, &t) && o < msgLen) {
          uint64_t take = t == 0 ? msgLen - o : t;
          if (take > msgLen - o) take = msgLen - o;
          e.Put(msg + o, size_t(take));
        }
        // The cursor stays where reading failed, so the remainder of a malformed token is copied
        // as ordinary text: "%SM(3;4)" leaves ";4)".
        p = q;
      } else if (k == 'R' || k == 'r') {
        uint32_t o = 0, t = 0;
        // 64-bit sums: o + t never wraps.
        if (ReadPair(&q, &o, &t) && o < msgLen && uint64_t(o) + t < msgLen)
          e.Put(msg + o, size_t(msgLen - t - o));
        p = q;
      } else if (k == 'S' || k == 's') {
        // %SS("needle",n,w) copies w characters after the n-th occurrence, or all the rest when w
        // is 0. From "PIN 12 PIN 3456", %SS("pin ",2,2) gives "34". A backslash lets the needle
        // contain a quote.
        char needle[1000];
        size_t nl = 0;
        bool ok = false;
        SkipBlanks(&q);
        if (*q == '(') {
          ++q;
          SkipBlanks(&q);
          if (*q == '"') {
            ++q;
            while (*q && *q != '"') {
              if (*q == '\\' && q[1]) ++q;
              if (nl < 999) needle[nl++] = *q;
              ++q;
            }
            needle[nl] = 0;
            if (*q == '"') {
              ++q;
              SkipBlanks(&q);
              if (*q == ',') {
                ++q;
                uint32_t n = CcrTextReadInt(&q);
                SkipBlanks(&q);
                if (*q == ',') {
                  ++q;
                  uint32_t w = CcrTextReadInt(&q);
                  SkipBlanks(&q);
                  if (*q == ')') {
                    ++q;
                    ok = true;
                    int64_t at = FindNth(msg, needle, n);
                    if (at >= 0) {
                      uint64_t from = uint64_t(at) + nl;
                      uint64_t take = w == 0 ? msgLen - from : w;
                      if (take > msgLen - from) take = msgLen - from;
                      e.Put(msg + from, size_t(take));
                    }
                  }
                }
              }
            }
          }
        }
        (void)ok;
        p = q;
      } else {
        p += 3;
      }
    } else {
      ++p;  // the '%' is dropped; the character after it is ordinary text
    }
  }
  out[e.Len] = 0;
  return e.Len;
}

// Picks the routing rule by the router's type. For a route request exactly one answer leaves here:
// either the chosen rule posts its own and returns true, or the default destination is posted at
// the end.
void CcrRouterRoute(DbItf* itf, CcrStmtCache* cache, KerMess* request, const CCR_S_ADR& adr) {
  // Going through uint32_t keeps a negative id from being sign-extended into the 64-bit key: -2
  // becomes 4294967294.
  auto* router = static_cast<const CCT_S_ROUTER*>(
      adr.Dest.Id == -1 ? nullptr : ApiDbItfGetKey(itf, &CCT_ROUTERS, uint64_t(uint32_t(adr.Dest.Id))));
  if (request->Id != CCR_ROUTE_REQ) return;
  if (!router) {
    CcrRouteConfPost(itf, adr, CC_S_DEST{CC_E_DEST_TYPE_DEFAULT, 0}, -1);
    return;
  }
  bool answered = false;
  CP_S_CALL_ADDRESS address;
  switch (router->RouterType) {
    case CC_E_RT_CALLED_NUMBER:
    case CC_E_RT_CALLING_NUMBER: {
      int32_t id = router->RouterType == CC_E_RT_CALLED_NUMBER ? CP_IE_CALLED_ADDRESS : CP_IE_CALLING_ADDRESS;
      if (CcrCallAddressRead(request, id, &address) && address.Attr.Scheme == CP_E_SCHEME_PHONE_NUMBER) {
        // A calling number arrives whole, so it counts as complete at once; a called number is
        // complete only when the request carries the sending-complete element.
        bool complete =
            id == CP_IE_CALLING_ADDRESS || KerMessFindIe(request, CP_IE_SENDING_COMPLETE) != nullptr;
        answered = NumberRoute(itf, cache, router, adr, address, id, complete);
      }
      break;
    }
    case CC_E_RT_CALLED_NUMBER_TYPE:
    case CC_E_RT_CALLING_NUMBER_TYPE: {
      int32_t id =
          router->RouterType == CC_E_RT_CALLED_NUMBER_TYPE ? CP_IE_CALLED_ADDRESS : CP_IE_CALLING_ADDRESS;
      if (CcrCallAddressRead(request, id, &address) && address.Attr.Scheme == CP_E_SCHEME_PHONE_NUMBER)
        answered = IntRoute(itf, router, adr, address.Attr.Type, &address);
      break;
    }
    case CC_E_RT_CALL_TYPE:
    case CC_E_RT_IN_PORT: {
      int32_t id =
          router->RouterType == CC_E_RT_CALL_TYPE ? int32_t(CP_IE_CALL_TYPE) : int32_t(IE_PS_VIRT_ADDR);
      auto* value = static_cast<uint8_t*>(KerMessFindIe(request, id));
      // The element's length is checked before four bytes are copied out of it; a shorter one
      // counts as absent and leads to the default destination.
      if (value && uint32_t(KerIeHeader(value)->Len) >= sizeof(int32_t)) {
        int32_t v;
        memcpy(&v, value, sizeof v);
        bool hasCalled = CcrCallAddressRead(request, CP_IE_CALLED_ADDRESS, &address);
        answered = IntRoute(itf, router, adr, v, hasCalled ? &address : nullptr);
      }
      break;
    }
    case CC_E_RT_TEXT: {
      auto* text = static_cast<uint8_t*>(KerMessFindIe(request, MS_IE_TEXT));
      if (text) {
        uint32_t len = uint32_t(KerIeHeader(text)->Len);
        char* copy = static_cast<char*>(DbModAlloc(len + 1));
        memcpy(copy, text, len);
        // The element is bounded by its length, while TextRoute works on C strings, hence the copy
        // with its own terminator.
        copy[len] = 0;
        answered = TextRoute(itf, router, adr, copy, request);
      }
      break;
    }
    default:
      break;
  }
  if (!answered) CcrRouteConfPost(itf, adr, router->DefaultDest, -1);
}
