// KerJsonTok: a pull tokenizer over JSON text. The current container's closers are kept
// on a stack; a container token that is not entered is skipped as a whole. Any syntax
// error is final (kind 10).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "zrlib/core/json/KerJson.h"

namespace {

bool IsSpace(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsValueEnd(char c) {
  return IsSpace(c) || c == ',' || c == '}' || c == ']';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // not a hexadecimal digit
}

int Fail(KerJsonTok* t) {
  t->Kind = KER_JSON_TOK_ERROR;
  return 0;
}

bool AtEnd(const KerJsonTok* t) {
  return t->Pos >= t->Length;
}
char Peek(const KerJsonTok* t) {
  return t->Text[t->Pos];
}

// Skips white space; 0 (and the kind set) when the text ends.
int SkipSpace(KerJsonTok* t) {
  if (AtEnd(t)) {
    t->Kind = KER_JSON_TOK_EOT;
    return 0;
  }
  while (!AtEnd(t) && IsSpace(Peek(t))) ++t->Pos;
  if (AtEnd(t)) return Fail(t);
  return 1;
}

// Skips white space that must not end the text.
int SkipSpaceInside(KerJsonTok* t) {
  while (!AtEnd(t) && IsSpace(Peek(t))) ++t->Pos;
  return AtEnd(t) ? Fail(t) : 1;
}

void Push(KerJsonTok* t, char closer) {
  if (t->Depth >= t->StackCapacity) {
    t->StackCapacity += 10;
    t->Closers = static_cast<char*>(realloc(t->Closers, static_cast<size_t>(t->StackCapacity)));
    if (!t->Closers) abort();
  }
  t->Closers[t->Depth++] = closer;
  t->InArray = closer == ']';
}

void StrAppend(KerJsonTok* t, char c) {
  if (t->StrLength + 1 >= t->StrCapacity) {
    t->StrCapacity += 500;
    t->Str = static_cast<char*>(realloc(t->Str, static_cast<size_t>(t->StrCapacity)));
    if (!t->Str) abort();
  }
  t->Str[t->StrLength++] = c;
  t->Str[t->StrLength] = 0;
}

int StrictHex(const char* h) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = HexValue(h[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Reads "\uXXXX" at the position (the backslash not yet consumed for the second half of a pair).
int ReadCodeUnit(KerJsonTok* t) {
  if (t->Length - t->Pos < 4) return -1;
  int unit = StrictHex(t->Text + t->Pos);
  if (unit >= 0) t->Pos += 4;
  return unit;
}

// Decodes the escape whose backslash was just consumed and hands its bytes (UTF-8 for \u) to
// `add`. Returns 0 on a malformed escape: an unknown letter, fewer than four hexadecimal digits, a
// surrogate without its other half, or \u0000 (texts here end at their first zero byte).
template <class Add>
int ReadEscape(KerJsonTok* t, Add add) {
  if (AtEnd(t)) return 0;
  char e = t->Text[t->Pos++];
  switch (e) {
    case '"':
    case '\\':
    case '/':
      return add(e);
    case 'b':
      return add('\b');
    case 'f':
      return add('\f');
    case 'n':
      return add('\n');
    case 'r':
      return add('\r');
    case 't':
      return add('\t');
    case 'u':
      break;
    default:
      return 0;
  }
  int code = ReadCodeUnit(t);
  if (code <= 0 || (code >= 0xDC00 && code <= 0xDFFF)) return 0;
  if (code >= 0xD800 && code <= 0xDBFF) {
    if (t->Length - t->Pos < 6 || t->Text[t->Pos] != '\\' || t->Text[t->Pos + 1] != 'u') return 0;
    t->Pos += 2;
    int low = ReadCodeUnit(t);
    if (low < 0xDC00 || low > 0xDFFF) return 0;
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
  }
  auto byte = [&](int b) { return add(static_cast<char>(b)); };
  if (code < 0x80) return byte(code);
  if (code < 0x800) return byte(0xC0 | (code >> 6)) && byte(0x80 | (code & 0x3F));
  if (code < 0x10000)
    return byte(0xE0 | (code >> 12)) && byte(0x80 | ((code >> 6) & 0x3F)) && byte(0x80 | (code & 0x3F));
  return byte(0xF0 | (code >> 18)) && byte(0x80 | ((code >> 12) & 0x3F)) &&
         byte(0x80 | ((code >> 6) & 0x3F)) && byte(0x80 | (code & 0x3F));
}

// After a value: white space, then "," is consumed, a closer is left, anything else fails.
int AfterValue(KerJsonTok* t) {
  if (!SkipSpaceInside(t)) return 0;
  char c = Peek(t);
  if (c == ',') {
    ++t->Pos;
    return AtEnd(t) ? Fail(t) : 1;
  }
  if (c == '}' || c == ']') return 1;
  return Fail(t);
}

int ReadName(KerJsonTok* t) {
  int n = 0;
  auto add = [&](char c) {
    if (n >= KER_JSON_MAX_NAME) return Fail(t);
    t->Name[n++] = c;
    return 1;
  };
  if (Peek(t) == '"') {
    ++t->Pos;
    for (;;) {
      if (AtEnd(t)) return Fail(t);
      char c = t->Text[t->Pos++];
      if (c == '"') break;
      if (c == '\\') {
        if (!ReadEscape(t, add)) return Fail(t);
        continue;
      }
      if (!add(c)) return 0;
    }
    t->Name[n] = 0;
    if (!SkipSpaceInside(t)) return 0;
    if (Peek(t) != ':') return Fail(t);
    ++t->Pos;
    return AtEnd(t) ? Fail(t) : 1;
  }
  for (;;) {
    if (AtEnd(t)) return Fail(t);
    char c = t->Text[t->Pos++];
    if (c == ':') break;
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(letter || c == '_' || c == '$' || c == '-' || c == ' ' || (n > 0 && IsDigit(c)))) return Fail(t);
    if (!add(c)) return 0;
  }
  t->Name[n] = 0;
  return AtEnd(t) ? Fail(t) : 1;
}

int ReadString(KerJsonTok* t) {
  ++t->Pos;
  t->StrLength = 0;
  StrAppend(t, 0);
  t->StrLength = 0;
  for (;;) {
    if (AtEnd(t)) return Fail(t);
    char c = t->Text[t->Pos++];
    if (c == '"') break;
    if (c == '\\') {
      if (!ReadEscape(t, [t](char b) {
            StrAppend(t, b);
            return 1;
          }))
        return Fail(t);
      continue;
    }
    StrAppend(t, c);
  }
  t->Kind = KER_JSON_TOK_STRING;
  return AfterValue(t);
}

int ReadNumber(KerJsonTok* t) {
  bool negative = false;
  if (Peek(t) == '-') {
    negative = true;
    ++t->Pos;
    while (!AtEnd(t) && IsSpace(Peek(t))) ++t->Pos;
  }
  // The magnitude may reach 2^63 for a negative number.
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  uint64_t integer = 0;
  double big = 0;  // the integer part once it no longer fits 64 bits
  bool overflow = false;
  bool fraction = false;
  double fractionValue = 0, weight = 0.1;
  for (;;) {
    if (AtEnd(t)) return Fail(t);
    char c = Peek(t);
    if (IsValueEnd(c)) break;
    if (c == '.') {
      if (fraction) break;  // a second "." ends the number
      fraction = true;
      ++t->Pos;
      continue;
    }
    if (c == 'e' || c == 'E') break;
    ++t->Pos;
    if (!IsDigit(c)) continue;  // stray characters inside a number are skipped
    int digit = c - '0';
    if (fraction) {
      fractionValue += digit * weight;
      weight /= 10;
    } else if (!overflow && integer <= (limit - static_cast<uint64_t>(digit)) / 10) {
      integer = integer * 10 + digit;
    } else {
      if (!overflow) big = static_cast<double>(integer);
      overflow = true;
      big = big * 10 + digit;
    }
  }
  double value = (overflow ? big : static_cast<double>(integer)) + fractionValue;
  bool isDouble = fraction || overflow;  // an integer beyond 64 bits is kept as a double
  if (!AtEnd(t) && (Peek(t) == 'e' || Peek(t) == 'E')) {
    ++t->Pos;
    bool negativeExponent = false;
    if (!AtEnd(t) && (Peek(t) == '+' || Peek(t) == '-')) negativeExponent = t->Text[t->Pos++] == '-';
    int exponent = 0;
    while (!AtEnd(t) && IsDigit(Peek(t))) {
      if (exponent < 100000) exponent = exponent * 10 + (Peek(t) - '0');
      ++t->Pos;
    }
    if (AtEnd(t) || !IsValueEnd(Peek(t))) return Fail(t);
    value *= std::pow(10.0, negativeExponent ? -exponent : exponent);
    isDouble = true;
  }
  if (isDouble) {
    t->Kind = KER_JSON_TOK_DOUBLE;
    t->Double = negative ? -value : value;
  } else {
    t->Kind = KER_JSON_TOK_INT;
    t->Int = negative ? static_cast<int64_t>(0 - integer) : static_cast<int64_t>(integer);
  }
  return AfterValue(t);
}

// "true", "false" or "null", letter by letter with white space allowed between letters.
int ReadWord(KerJsonTok* t, const char* word) {
  for (const char* w = word; *w; ++w) {
    if (w != word)
      while (!AtEnd(t) && IsSpace(Peek(t))) ++t->Pos;
    if (AtEnd(t) || Peek(t) != *w) return Fail(t);
    ++t->Pos;
  }
  return AfterValue(t);
}

int ReadValue(KerJsonTok* t) {
  if (!SkipSpaceInside(t)) return 0;
  char c = Peek(t);
  if (c == '"') return ReadString(t);
  if (c == '-' || IsDigit(c)) return ReadNumber(t);
  if (c == '{' || c == '[') {
    t->Kind = c == '{' ? KER_JSON_TOK_OBJECT : KER_JSON_TOK_ARRAY;
    return 1;  // left at the bracket until entered or skipped
  }
  if (c == 't') {
    t->Kind = KER_JSON_TOK_BOOL;
    t->Bool = 1;
    return ReadWord(t, "true");
  }
  if (c == 'f') {
    t->Kind = KER_JSON_TOK_BOOL;
    t->Bool = 0;
    return ReadWord(t, "false");
  }
  if (c == 'n') {
    t->Kind = KER_JSON_TOK_NULL;
    return ReadWord(t, "null");
  }
  return Fail(t);
}

// Skips the container at the position (matching nesting, strings with their escapes).
int SkipContainer(KerJsonTok* t) {
  int depth = 0;
  while (!AtEnd(t)) {
    char c = t->Text[t->Pos++];
    if (c == '"') {
      while (!AtEnd(t) && Peek(t) != '"') t->Pos += Peek(t) == '\\' ? 2 : 1;
      if (AtEnd(t)) return Fail(t);
      ++t->Pos;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return AfterValue(t);
    }
  }
  return Fail(t);
}

// Reads the next name and value, or the closer, of the current container.
void ReadToken(KerJsonTok* t) {
  if (!SkipSpace(t)) return;
  char c = Peek(t);
  if (c == '}' || c == ']') {
    if (t->Depth == 0 || t->Closers[t->Depth - 1] != c) {
      Fail(t);
      return;
    }
    ++t->Pos;
    if (--t->Depth == 0) {
      t->Kind = KER_JSON_TOK_EOT;  // nothing after the last closer is examined
      return;
    }
    t->Kind = KER_JSON_TOK_END;
    t->InArray = t->Closers[t->Depth - 1] == ']';
    t->Name[0] = 0;
    while (!AtEnd(t) && IsSpace(Peek(t))) ++t->Pos;
    if (!AtEnd(t) && Peek(t) == ',') ++t->Pos;
    return;
  }
  t->Name[0] = 0;
  if (!t->InArray && !ReadName(t)) return;
  ReadValue(t);
}

}  // namespace

void KerJsonTokInit(KerJsonTok* tok, const char* text, int32_t length) {
  memset(tok, 0, sizeof *tok);
  tok->Text = text;
  tok->Length = length < 0 ? static_cast<int32_t>(strlen(text)) : length;
  while (!AtEnd(tok) && IsSpace(Peek(tok))) ++tok->Pos;
  if (AtEnd(tok)) {
    Fail(tok);
  } else if (Peek(tok) == '{') {
    ++tok->Pos;
    Push(tok, '}');
    ReadToken(tok);
  } else if (Peek(tok) == '[') {
    tok->Kind = KER_JSON_TOK_ARRAY;  // a member with an empty name
  } else {
    Fail(tok);
  }
}

void KerJsonTokNext(KerJsonTok* tok) {
  if (tok->Str) tok->Str[0] = 0;
  tok->StrLength = 0;
  switch (tok->Kind) {
    case KER_JSON_TOK_EOT:
    case KER_JSON_TOK_ERROR:
      return;
    case KER_JSON_TOK_OBJECT:
    case KER_JSON_TOK_ARRAY:
      if (!SkipContainer(tok)) return;
      break;
    default:
      break;
  }
  ReadToken(tok);
}

void KerJsonTokEnter(KerJsonTok* tok) {
  if (tok->Kind != KER_JSON_TOK_OBJECT && tok->Kind != KER_JSON_TOK_ARRAY) {
    Fail(tok);
    return;
  }
  Push(tok, tok->Kind == KER_JSON_TOK_OBJECT ? '}' : ']');
  ++tok->Pos;
  tok->Kind = KER_JSON_TOK_ENTERED;
}

void KerJsonTokFree(KerJsonTok* tok) {
  free(tok->Closers);
  free(tok->Str);
  tok->Closers = nullptr;
  tok->Str = nullptr;
}
