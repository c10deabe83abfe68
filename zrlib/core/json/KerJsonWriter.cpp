// KerJsonWriter: JSON text in a growing buffer, with a stack of closers for the open
// objects and arrays. Every string is escaped so that the output is always valid JSON.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zrlib/core/json/KerJson.h"

namespace {

// Builds JSON text by appending to one growing buffer, while a stack of closers records which
// containers are open. Init and Reset put down the root "{", so what is written next is a member
// of it. Every value passes through Member, which sets the comma and the name, before its own text
// follows. KerJsonEnd closes the innermost container and KerJsonFinish all that remain. No flag
// records whether a comma is due: Separator decides from the text already written.
constexpr int32_t kGrowth = 5000;
constexpr int32_t kStackGrowth = 10;

// Leaves 5000 bytes to spare whenever it grows. Text may move, so a pointer into it must be taken
// after the last Reserve.
void Reserve(KerJsonWriter* w, int32_t more) {
  if (w->Length + more <= w->Capacity) return;
  w->Capacity = w->Length + more + kGrowth;
  w->Text = static_cast<char*>(realloc(w->Text, static_cast<size_t>(w->Capacity)));
  if (!w->Text) abort();
}

void Append(KerJsonWriter* w, const char* bytes, int32_t n) {
  Reserve(w, n);
  memcpy(w->Text + w->Length, bytes, static_cast<size_t>(n));
  w->Length += n;
}

void AppendChar(KerJsonWriter* w, char c) {
  Reserve(w, 1);
  w->Text[w->Length++] = c;
}

void Indent(KerJsonWriter* w, int32_t depth) {
  AppendChar(w, '\n');
  for (int32_t i = 0; i < depth * 4; ++i) AppendChar(w, ' ');
}

void Separator(KerJsonWriter* w) {
  if (!w->Pretty) {
    // The last byte is enough to decide: a written string ends in its quote, so a bracket inside a
    // string cannot be mistaken for an opener.
    char last = w->Length ? w->Text[w->Length - 1] : 0;
    if (w->Length && last != ':' && last != '[' && last != '{') AppendChar(w, ',');
    return;
  }
  int32_t at = w->Length - 1;
  while (at > 1 && (w->Text[at] == '\t' || w->Text[at] == '\n' || w->Text[at] == '\r' || w->Text[at] == ' '))
    --at;
  if (at >= 0 && w->Text[at] != '[' && w->Text[at] != '{') AppendChar(w, ',');
  Indent(w, w->Depth);
}

void Quoted(KerJsonWriter* w, const char* text) {
  size_t n = strlen(text);
  Reserve(w, static_cast<int32_t>(n * 6 + 2));
  char* out = w->Text + w->Length;
  *out++ = '"';
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    unsigned char c = *p;
    switch (c) {
      case '\b':
        *out++ = '\\', *out++ = 'b';
        break;
      case '\t':
        *out++ = '\\', *out++ = 't';
        break;
      case '\n':
        *out++ = '\\', *out++ = 'n';
        break;
      case '\f':
        *out++ = '\\', *out++ = 'f';
        break;
      case '\r':
        *out++ = '\\', *out++ = 'r';
        break;
      case '"':
      case '/':
      case '\\':
        *out++ = '\\', *out++ = static_cast<char>(c);
        break;
      default:
        // Unsigned bytes matter here: as negative chars, bytes from 0x80 up would pass for control
        // bytes. They are copied as they are, so UTF-8 text stays UTF-8.
        if (c < 0x20 || c == 0x7F) {
          // Other control bytes are not allowed raw in JSON strings.
          static const char kHex[] = "0123456789abcdef";
          memcpy(out, "\\u00", 4);
          out[4] = kHex[c >> 4];
          out[5] = kHex[c & 15];
          out += 6;
        } else {
          *out++ = static_cast<char>(c);
        }
    }
  }
  *out++ = '"';
  w->Length = static_cast<int32_t>(out - w->Text);
}

// Array elements pass a null name. Inside an object a name is required for valid JSON; an empty
// one is still written, as "":.
void Member(KerJsonWriter* w, const char* name) {
  Separator(w);
  if (name) {
    Quoted(w, name);
    AppendChar(w, ':');
  }
}

void Push(KerJsonWriter* w, char closer) {
  if (w->Depth >= w->StackCapacity) {
    w->StackCapacity += kStackGrowth;
    w->Closers = static_cast<char*>(realloc(w->Closers, static_cast<size_t>(w->StackCapacity)));
    if (!w->Closers) abort();
  }
  w->Closers[w->Depth++] = closer;
}

void Begin(KerJsonWriter* w, const char* name, char opener, char closer) {
  Member(w, name);
  // Puts the bracket on its own line at the indent of its name; Push comes later, so only the
  // contents go one level deeper.
  if (w->Pretty) Indent(w, w->Depth);
  AppendChar(w, opener);
  Push(w, closer);
}

void Start(KerJsonWriter* w) {
  w->Length = 0;
  w->Depth = 0;
  AppendChar(w, '{');
  Push(w, '}');
}

}  // namespace

void KerJsonWriterInit(KerJsonWriter* w) {
  w->Capacity = kGrowth;
  w->Text = static_cast<char*>(malloc(kGrowth));
  w->StackCapacity = kStackGrowth;
  w->Closers = static_cast<char*>(malloc(kStackGrowth));
  if (!w->Text || !w->Closers) abort();
  w->Pretty = 0;
  Start(w);
}

// Keeps the buffer and the Pretty setting. It also works after KerJsonWriterFree: Text is
// allocated here, and Push allocates the closers again from capacity 0.
void KerJsonWriterReset(KerJsonWriter* w) {
  if (!w->Text) {
    w->Capacity = kGrowth;
    w->Text = static_cast<char*>(malloc(kGrowth));
    if (!w->Text) abort();
  }
  Start(w);
}

void KerJsonWriterFree(KerJsonWriter* w) {
  free(w->Text);
  free(w->Closers);
  w->Text = w->Closers = nullptr;
  w->Length = w->Capacity = w->Depth = w->StackCapacity = 0;
}

void KerJsonWriteInt64(KerJsonWriter* w, const char* name, int64_t value) {
  Member(w, name);
  // The longest value, -9223372036854775808, takes 20 characters. to_chars adds no zero, so the
  // length comes from its end pointer.
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  Append(w, digits, static_cast<int32_t>(end - digits));
}

void KerJsonWriteInt(KerJsonWriter* w, const char* name, int32_t value) {
  KerJsonWriteInt64(w, name, value);
}

void KerJsonWriteDouble(KerJsonWriter* w, const char* name, double value) {
  Member(w, name);
  if (!std::isfinite(value)) {
    Append(w, "null", 4);  // JSON has no infinities or NaN
    return;
  }
  char digits[32];
  // %g keeps six significant digits: 1234567.0 is written as 1.23457e+06, and 3.0 as 3, which
  // reads back as an integer.
  int n = snprintf(digits, sizeof digits, "%g", value);
  Append(w, digits, n);
}

void KerJsonWriteStr(KerJsonWriter* w, const char* name, const char* text) {
  Member(w, name);
  if (text)
    Quoted(w, text);
  else
    Append(w, "null", 4);
}

void KerJsonWriteBool(KerJsonWriter* w, const char* name, int flag) {
  Member(w, name);
  if (flag)
    Append(w, "true", 4);
  else
    Append(w, "false", 5);
}

void KerJsonWriteNull(KerJsonWriter* w, const char* name) {
  Member(w, name);
  Append(w, "null", 4);
}

void KerJsonBeginObject(KerJsonWriter* w, const char* name) {
  Begin(w, name, '{', '}');
}
void KerJsonBeginArray(KerJsonWriter* w, const char* name) {
  Begin(w, name, '[', ']');
}

void KerJsonEnd(KerJsonWriter* w) {
  if (w->Depth == 0) return;
  // Depth drops before the indent, so the closer lines up with its opener. The root counts as open
  // too: one End more than the Begins closes it.
  char closer = w->Closers[--w->Depth];
  if (w->Pretty) Indent(w, w->Depth);
  AppendChar(w, closer);
}

void KerJsonWriteValue(KerJsonWriter* w, const KerJsonValue* value) {
  const char* name = value->Name;
  switch (value->Type) {
    case KER_JSON_NULL:
      KerJsonWriteNull(w, name);
      break;
    case KER_JSON_INT:
      KerJsonWriteInt64(w, name, value->Int);
      break;
    case KER_JSON_DOUBLE:
      KerJsonWriteDouble(w, name, value->Double);
      break;
    case KER_JSON_STRING:
      KerJsonWriteStr(w, name, value->Str);
      break;
    case KER_JSON_BOOL:
      KerJsonWriteBool(w, name, value->Bool);
      break;
    case KER_JSON_OBJECT:
      KerJsonBeginObject(w, name);
      // Members come out in the map's name order, not in the order they were parsed or put.
      for (KerJsonValue* m = KerJsonObjectFirst(&value->Object); m; m = KerJsonObjectNext(m))
        KerJsonWriteValue(w, m);
      KerJsonEnd(w);
      break;
    case KER_JSON_ARRAY:
      KerJsonBeginArray(w, name);
      for (int32_t i = 0; i < value->Array.Count; ++i)
        if (value->Array.Items[i]) KerJsonWriteValue(w, value->Array.Items[i]);
      KerJsonEnd(w);
      break;
  }
}

char* KerJsonFinish(KerJsonWriter* w, int32_t* length) {
  while (w->Depth > 0) KerJsonEnd(w);
  // The zero is part of the length: an empty root "{}" gives 3. Reset the writer before using it
  // again.
  AppendChar(w, 0);
  *length = w->Length;
  return w->Text;
}

char* KerJsonText(const KerJsonObject* map, int32_t* length) {
  KerJsonWriter w;
  KerJsonWriterInit(&w);
  for (KerJsonValue* m = KerJsonObjectFirst(map); m; m = KerJsonObjectNext(m)) KerJsonWriteValue(&w, m);
  char* text = KerJsonFinish(&w, length);
  // Only the closers are freed, since the text buffer passes to the caller.
  free(w.Closers);
  return text;
}
