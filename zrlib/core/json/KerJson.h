// The framework's JSON on byte strings: KerJsonWriter builds compact or indented text in
// a growing buffer; KerJsonTok walks text token by token without building anything and
// is lenient (member names need not be quoted, stray characters inside numbers are
// skipped); KerJsonValue trees are built from the tokenizer. Escapes in names and strings
// decode to UTF-8 (\uXXXX and surrogate pairs included); a malformed escape is a syntax
// error. Object members are ordered by name without regard to case, and names differing
// only in case are one member.
// Nothing here fails except by a syntax error of the input (token kind 10); the tree
// builder also refuses nesting deeper than 512 levels.
//
// Calls: the kernel containers (object maps).
#pragma once
#include <cstddef>
#include <cstdint>

#include "zrlib/core/kernel/KerContainers.h"

enum KerJsonType : uint32_t {
  KER_JSON_NULL = 0,
  KER_JSON_INT = 1,
  KER_JSON_DOUBLE = 2,
  KER_JSON_STRING = 3,
  KER_JSON_OBJECT = 4,
  KER_JSON_ARRAY = 5,
  KER_JSON_BOOL = 6,
};

// An ordered map of member values keyed by name.
struct KerJsonObject {
  KerAvlTree Members;
};

struct KerJsonValue;
struct KerJsonArray {
  int32_t Count;
  int32_t Capacity;
  KerJsonValue** Items;  // a slot may be empty
};

// One heap block: the node, then the room asked for (string values), then the name.
struct KerJsonValue {
  KerAvlNode Link;
  uint32_t Type;
  char* Name;  // null for array elements
  union {
    int64_t Int;
    double Double;
    char* Str;
    KerJsonObject Object;
    KerJsonArray Array;
    int32_t Bool;
  };
  char* Room() { return reinterpret_cast<char*>(this + 1); }
};

// ---- writer ----
struct KerJsonWriter {
  int32_t Length;
  int32_t Capacity;
  char* Text;
  int32_t Depth;
  int32_t StackCapacity;
  char* Closers;
  int32_t Pretty;  // 0 compact, 1 indented
};

void KerJsonWriterInit(KerJsonWriter* w);
void KerJsonWriterReset(KerJsonWriter* w);
void KerJsonWriterFree(KerJsonWriter* w);
void KerJsonWriteInt(KerJsonWriter* w, const char* name, int32_t value);
void KerJsonWriteInt64(KerJsonWriter* w, const char* name, int64_t value);
void KerJsonWriteDouble(KerJsonWriter* w, const char* name, double value);
void KerJsonWriteStr(KerJsonWriter* w, const char* name, const char* text);
void KerJsonWriteBool(KerJsonWriter* w, const char* name, int flag);
void KerJsonWriteNull(KerJsonWriter* w, const char* name);
void KerJsonBeginObject(KerJsonWriter* w, const char* name);
void KerJsonBeginArray(KerJsonWriter* w, const char* name);
void KerJsonEnd(KerJsonWriter* w);
void KerJsonWriteValue(KerJsonWriter* w, const KerJsonValue* value);
// Closes everything open, appends a zero; the buffer stays the writer's. *length counts the zero.
char* KerJsonFinish(KerJsonWriter* w, int32_t* length);
// "{", every member of the map, "}" and a zero in a fresh buffer that the caller frees.
char* KerJsonText(const KerJsonObject* map, int32_t* length);

// ---- tokenizer ----
enum KerJsonTokKind : int32_t {
  KER_JSON_TOK_ENTERED = 0,
  KER_JSON_TOK_INT = 1,
  KER_JSON_TOK_DOUBLE = 2,
  KER_JSON_TOK_STRING = 3,
  KER_JSON_TOK_OBJECT = 4,
  KER_JSON_TOK_ARRAY = 5,
  KER_JSON_TOK_BOOL = 6,
  KER_JSON_TOK_NULL = 7,
  KER_JSON_TOK_END = 8,
  KER_JSON_TOK_EOT = 9,
  KER_JSON_TOK_ERROR = 10,
};

constexpr int KER_JSON_MAX_NAME = 1022;

struct KerJsonTok {
  const char* Text;
  int32_t Length;
  int32_t Pos;
  int32_t InArray;
  char* Closers;
  int32_t Depth;
  int32_t StackCapacity;
  int32_t Kind;
  char Name[KER_JSON_MAX_NAME + 1];
  char* Str;
  int32_t StrLength;
  int32_t StrCapacity;
  int64_t Int;
  double Double;
  int32_t Bool;
};

void KerJsonTokInit(KerJsonTok* tok, const char* text, int32_t length);  // length -1: up to the zero
void KerJsonTokNext(KerJsonTok* tok);
void KerJsonTokEnter(KerJsonTok* tok);
void KerJsonTokFree(KerJsonTok* tok);

// ---- tree ----
KerJsonObject* KerJsonParse(const char* text, int32_t length);
int KerJsonParseInto(KerJsonObject* map, const char* text, int32_t length);
KerJsonObject* KerJsonObjectNew();
void KerJsonObjectInit(KerJsonObject* map);
KerJsonValue* KerJsonObjectPut(KerJsonObject* map, const char* name, size_t room, uint32_t type);
KerJsonValue* KerJsonObjectPutInt(KerJsonObject* map, const char* name, int64_t value);
KerJsonValue* KerJsonObjectPutStr(KerJsonObject* map, const char* name, const char* text);
KerJsonValue* KerJsonObjectGet(const KerJsonObject* map, const char* name);
KerJsonValue* KerJsonObjectFirst(const KerJsonObject* map);
KerJsonValue* KerJsonObjectNext(const KerJsonValue* member);
KerJsonValue* KerJsonArrayPut(KerJsonArray* array, int32_t index, size_t room, uint32_t type);
int32_t KerJsonGetInt(const KerJsonValue* value);
const char* KerJsonGetStr(const KerJsonValue* value);
void KerJsonFree(KerJsonValue* value);
void KerJsonObjectFree(KerJsonObject* map);
