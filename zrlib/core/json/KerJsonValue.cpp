// KerJsonValue trees: object maps on the kernel's AVL tree ordered by name without
// regard to case, arrays of element pointers, and the parser over KerJsonTok.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "zrlib/core/json/KerJson.h"

namespace {

// Builds, searches and frees trees of KerJsonValue nodes. Parsing runs a KerJsonTok over the text:
// Fill turns the current token into a node through FromToken and, for a container, enters it and
// calls itself until the closer. Object members hang in an AVL tree by the link inside their own
// block, array elements in a growing table of pointers. Putting under a name or index already
// taken frees the old node, so pointers to it die with it.
const void* NameOf(const void* item) {
  return static_cast<const KerJsonValue*>(item)->Name;
}

// Without regard to case; a missing name sorts before any name.
int CompareNames(const void* a, const void* b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  int r = strcasecmp(static_cast<const char*>(a), static_cast<const char*>(b));
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// The zeroed block makes a new number 0, an array empty and a string without room a null Str. Name
// "id" with room 4 needs 7 bytes after the node: the text at Room(), the name at Room() + 4. One
// free releases them all.
KerJsonValue* NewValue(const char* name, size_t room, uint32_t type) {
  size_t nameLength = name ? strlen(name) + 1 : 0;
  auto* v = static_cast<KerJsonValue*>(calloc(1, sizeof(KerJsonValue) + room + nameLength));
  if (!v) abort();
  KerAvlNodeInit(&v->Link, v);
  v->Type = type;
  if (name) {
    v->Name = v->Room() + room;
    memcpy(v->Name, name, nameLength);
  }
  if (type == KER_JSON_OBJECT) KerJsonObjectInit(&v->Object);
  if (type == KER_JSON_STRING && room) v->Str = v->Room();
  return v;
}

void FreeMember(void* item) {
  KerJsonFree(static_cast<KerJsonValue*>(item));
}

// The node goes into `map` if there is one, otherwise into `array` at `index`. Containers come out
// empty for Fill to load, and a null token becomes a real node, so array positions are kept.
KerJsonValue* FromToken(const KerJsonTok* t, KerJsonObject* map, KerJsonArray* array, int32_t index) {
  uint32_t type = KER_JSON_NULL;
  size_t room = 0;
  switch (t->Kind) {
    case KER_JSON_TOK_INT:
      type = KER_JSON_INT;
      break;
    case KER_JSON_TOK_DOUBLE:
      type = KER_JSON_DOUBLE;
      break;
    case KER_JSON_TOK_STRING:
      type = KER_JSON_STRING;
      room = static_cast<size_t>(t->StrLength) + 1;
      break;
    case KER_JSON_TOK_OBJECT:
      type = KER_JSON_OBJECT;
      break;
    case KER_JSON_TOK_ARRAY:
      type = KER_JSON_ARRAY;
      break;
    case KER_JSON_TOK_BOOL:
      type = KER_JSON_BOOL;
      break;
    default:
      break;
  }
  // A repeated name replaces the earlier member: {"a":1,"A":2} leaves one member, named "A", with
  // 2.
  KerJsonValue* v =
      map ? KerJsonObjectPut(map, t->Name, room, type) : KerJsonArrayPut(array, index, room, type);
  switch (type) {
    case KER_JSON_INT:
      v->Int = t->Int;
      break;
    case KER_JSON_DOUBLE:
      v->Double = t->Double;
      break;
    case KER_JSON_BOOL:
      v->Bool = t->Bool;
      break;
    case KER_JSON_STRING:
      if (t->StrLength) memcpy(v->Str, t->Str, static_cast<size_t>(t->StrLength));
      v->Str[t->StrLength] = 0;
      break;
    default:
      break;
  }
  return v;
}

// Deeper nesting is refused as a syntax error rather than exhausting the stack.
constexpr int kMaxDepth = 512;

// Fills a map (or an array) from the tokens of the current container until it ends.
void Fill(KerJsonTok* t, KerJsonObject* map, KerJsonArray* array, int depth) {
  for (int32_t index = 0;; ++index) {
    if (t->Kind == KER_JSON_TOK_END || t->Kind == KER_JSON_TOK_EOT || t->Kind == KER_JSON_TOK_ERROR) return;
    KerJsonValue* v = FromToken(t, map, array, index);
    if (v->Type == KER_JSON_OBJECT || v->Type == KER_JSON_ARRAY) {
      bool isObject = v->Type == KER_JSON_OBJECT;
      if (depth >= kMaxDepth) {
        // The tokenizer saw no error, so its kind is set by hand; that makes every outer Fill
        // return. The refused container already hangs in its parent, empty, and is freed with the
        // tree.
        t->Kind = KER_JSON_TOK_ERROR;
        return;
      }
      if (!isObject) {
        v->Array.Capacity = 100;
        v->Array.Items = static_cast<KerJsonValue**>(calloc(100, sizeof(KerJsonValue*)));
        if (!v->Array.Items) abort();
      }
      // Enter only steps past the bracket; Next then reads the first token inside. Without Enter,
      // Next would skip the container as a whole.
      KerJsonTokEnter(t);
      KerJsonTokNext(t);
      Fill(t, isObject ? &v->Object : nullptr, isObject ? nullptr : &v->Array, depth + 1);
      // An inner closer gives END and this loop goes on with the next sibling. The outermost
      // closer gives EOT, which like an error ends all levels.
      if (t->Kind != KER_JSON_TOK_END) return;
    }
    KerJsonTokNext(t);
  }
}

}  // namespace

void KerJsonObjectInit(KerJsonObject* map) {
  KerAvlInit(&map->Members, NameOf, CompareNames, 1);
}

KerJsonObject* KerJsonObjectNew() {
  auto* map = static_cast<KerJsonObject*>(calloc(1, sizeof(KerJsonObject)));
  if (!map) abort();
  KerJsonObjectInit(map);
  return map;
}

// The old member is unlinked before it is freed, because its tree link lies in the same block.
// `name` must not point into that member: it is copied only after the free.
KerJsonValue* KerJsonObjectPut(KerJsonObject* map, const char* name, size_t room, uint32_t type) {
  if (KerAvlNode* old = KerAvlFindNode(&map->Members, name)) {
    KerAvlRemove(old);
    KerJsonFree(static_cast<KerJsonValue*>(old->item));
  }
  KerJsonValue* v = NewValue(name, room, type);
  KerAvlInsert(&map->Members, &v->Link);
  return v;
}

KerJsonValue* KerJsonObjectPutInt(KerJsonObject* map, const char* name, int64_t value) {
  KerJsonValue* v = KerJsonObjectPut(map, name, 0, KER_JSON_INT);
  v->Int = value;
  return v;
}

KerJsonValue* KerJsonObjectPutStr(KerJsonObject* map, const char* name, const char* text) {
  // Null text gives a string node whose Str is null, unlike "", which has room for its zero byte.
  if (!text) return KerJsonObjectPut(map, name, 0, KER_JSON_STRING);
  size_t n = strlen(text) + 1;
  KerJsonValue* v = KerJsonObjectPut(map, name, n, KER_JSON_STRING);
  memcpy(v->Str, text, n);
  return v;
}

KerJsonValue* KerJsonObjectGet(const KerJsonObject* map, const char* name) {
  return static_cast<KerJsonValue*>(KerAvlFind(&map->Members, name));
}

KerJsonValue* KerJsonObjectFirst(const KerJsonObject* map) {
  KerAvlNode* n = KerAvlFirst(&map->Members);
  return n ? static_cast<KerJsonValue*>(n->item) : nullptr;
}

KerJsonValue* KerJsonObjectNext(const KerJsonValue* member) {
  KerAvlNode* n = KerAvlNext(&member->Link);
  return n ? static_cast<KerJsonValue*>(n->item) : nullptr;
}

KerJsonValue* KerJsonArrayPut(KerJsonArray* array, int32_t index, size_t room, uint32_t type) {
  if (index < 0) return nullptr;
  if (index >= array->Capacity) {
    // Putting at 250 into a table of 100 grows it to 350. The new slots must be cleared, since
    // replacing, freeing and writing all test a slot for null.
    int32_t capacity = index + 100;
    auto* items = static_cast<KerJsonValue**>(
        realloc(array->Items, sizeof(KerJsonValue*) * static_cast<size_t>(capacity)));
    if (!items) abort();
    memset(items + array->Capacity, 0,
           sizeof(KerJsonValue*) * static_cast<size_t>(capacity - array->Capacity));
    array->Items = items;
    array->Capacity = capacity;
  }
  if (array->Items[index]) KerJsonFree(array->Items[index]);
  KerJsonValue* v = NewValue(nullptr, room, type);
  array->Items[index] = v;
  // Count is the highest index used plus one, so it includes empty slots in between.
  if (index >= array->Count) array->Count = index + 1;
  return v;
}

int32_t KerJsonGetInt(const KerJsonValue* value) {
  if (!value) return -1;
  switch (value->Type) {
    case KER_JSON_INT:
      return static_cast<int32_t>(value->Int);
    case KER_JSON_BOOL:
      return value->Bool;
    case KER_JSON_DOUBLE: {
      double d = value->Double;
      // The bounds lie one outside the int32 range because the cast drops the fraction:
      // -2147483648.5 still becomes -2147483648. Writing the test negated also catches NaN, which
      // gives INT32_MIN.
      if (!(d > -2147483649.0 && d < 2147483648.0)) return d > 0 ? INT32_MAX : INT32_MIN;
      return static_cast<int32_t>(d);
    }
    case KER_JSON_STRING: {
      int64_t n = 0;
      // Reads leading digits only: "12px" gives 12, while "-5", "" and a null Str give 0. Clamping
      // at each step keeps a long run of digits from overflowing n.
      for (const char* p = value->Str; p && *p >= '0' && *p <= '9'; ++p)
        if ((n = n * 10 + (*p - '0')) > INT32_MAX) n = INT32_MAX;
      return static_cast<int32_t>(n);
    }
    default:
      return -1;
  }
}

const char* KerJsonGetStr(const KerJsonValue* value) {
  return value && value->Type == KER_JSON_STRING ? value->Str : nullptr;
}

void KerJsonFree(KerJsonValue* value) {
  if (!value) return;
  if (value->Type == KER_JSON_OBJECT) KerAvlClear(&value->Object.Members, FreeMember);
  if (value->Type == KER_JSON_ARRAY) {
    // Elements go before the table that points to them; empty slots pass as null and are ignored.
    for (int32_t i = 0; i < value->Array.Count; ++i) KerJsonFree(value->Array.Items[i]);
    free(value->Array.Items);
  }
  free(value);
}

void KerJsonObjectFree(KerJsonObject* map) {
  if (!map) return;
  KerAvlClear(&map->Members, FreeMember);
  free(map);
}

// Adds to what the map already holds. On a syntax error it returns 0, and the members read up to
// there stay in the map.
int KerJsonParseInto(KerJsonObject* map, const char* text, int32_t length) {
  KerJsonTok t;
  KerJsonTokInit(&t, text, length);
  Fill(&t, map, nullptr, 0);
  int ok = t.Kind != KER_JSON_TOK_ERROR;
  KerJsonTokFree(&t);
  return ok;
}

// Malformed text gives the members read before the error, not null; KerJsonParseInto tells the two
// cases apart.
KerJsonObject* KerJsonParse(const char* text, int32_t length) {
  KerJsonObject* map = KerJsonObjectNew();
  KerJsonParseInto(map, text, length);
  return map;
}
