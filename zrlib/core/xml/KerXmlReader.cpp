// The reader's byte-by-byte state machine. States:
//   0 content            1 after '<'             2 element name        3 attribute name
//   4 before '='         5 before the value      6 value               7 after a value
//   8 inside a start tag 9 after '/' of "/>"     10 after "</"         11 end-tag name
//   12 after an end-tag name                     13-17 "<!", "<!-", comment, "-", "--"
// An entity ("&...;") runs beside states 0 and 6 while EntityLength >= 0.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/xml/KerXml.h"

namespace {

bool IsSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}
bool IsNameStart(unsigned char c) {
  return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9');
}
// In raw mode a name of 99 bytes is still taken; the byte that makes it 100 fails the reader.
constexpr size_t kRawNameRoom = 100;

// Whether any name of a sorted table starts with `prefix` (without case); *exact is the
// entry equal to it, when there is one.
template <class Sorted, class T>
bool Candidates(Sorted sorted, uint32_t count, const std::string& prefix, const T** exact) {
  *exact = nullptr;
  // Binary search for the first entry that is not below the prefix. Names that begin with the
  // prefix sort from the prefix upwards, so this entry begins with it if any does. With "id" and
  // "index" in the table, the prefix "in" stops at "index": a candidate, but not exact, as the
  // lengths 5 and 2 differ.
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (strcasecmp(sorted[mid]->Name, prefix.c_str()) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == count || strncasecmp(sorted[lo]->Name, prefix.c_str(), prefix.size()) != 0) return false;
  // The prefix is already known to match, so equal lengths mean equal names. NameLength has to be
  // filled in before any lookup.
  if (sorted[lo]->NameLength == prefix.size()) *exact = sorted[lo];
  return true;
}

const KerXmlElementDesc* ParentDesc(const KerXmlReader* r, const KerXmlEntry* entry) {
  // The schema stands above the document: its Children list the elements allowed at the top level.
  return entry->Parent ? entry->Parent->Desc : r->Schema;
}

bool ChildCandidates(const KerXmlElementDesc* parent, const std::string& name,
                     const KerXmlElementDesc** exact) {
  *exact = nullptr;
  // An unknown parent has no description, so its children count as unknown too. A child table that
  // has not been built gives the same answer.
  if (!parent || !parent->Children || !parent->Children->Built) return false;
  return Candidates(parent->Children->ByName, parent->Children->Count, name, exact);
}

bool AttrCandidates(const KerXmlElementDesc* element, const std::string& name, const KerXmlAttrDesc** exact) {
  *exact = nullptr;
  if (!element || !element->Attrs || !element->Attrs->Built) return false;
  return Candidates(element->Attrs->ByName, element->Attrs->Count, name, exact);
}

bool StoreInt(void* destination, uint32_t size, uint64_t value) {
  // The value is cut to its low bytes, which keeps negative numbers intact: -1 passed as 64 bits
  // becomes 0xFFFF in a 2-byte field.
  switch (size) {
    case 1:
      *static_cast<uint8_t*>(destination) = static_cast<uint8_t>(value);
      return true;
    case 2:
      *static_cast<uint16_t*>(destination) = static_cast<uint16_t>(value);
      return true;
    case 4:
      *static_cast<uint32_t*>(destination) = static_cast<uint32_t>(value);
      return true;
    case 8:
      *static_cast<uint64_t*>(destination) = value;
      return true;
    default:
      return false;
  }
}

int DigitValue(char c, int base) {
  // 99 stands for a character that is no digit at all. It fails the test against the base, as 8
  // and 9 do in an octal number.
  int v = c >= '0' && c <= '9'
              ? c - '0'
              : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : (c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99));
  return v < base ? v : -1;
}

bool ParseInteger(const std::string& text, void* destination, uint32_t size) {
  // Eight-byte integers are refused here, although StoreInt can write that size for keywords,
  // defaults and time stamps.
  if (size != 1 && size != 2 && size != 4) return false;
  const uint64_t limit = size == 4 ? 0xFFFFFFFFull : (size == 2 ? 0xFFFFull : 0xFFull);
  size_t at = 0;
  int base = 10;
  bool negative = false;
  // The prefix picks the base as in C, and a bare x is allowed too: "0x1F" and "x1F" give 31,
  // "010" gives 8 and "08" fails. A sign selects base 10, so "-010" is -10 and "-0x10" fails.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16, at = 2;
  } else if (!text.empty() && text[0] == '0') {
    base = 8;
  } else if (!text.empty() && (text[0] == 'x' || text[0] == 'X')) {
    base = 16, at = 1;
  } else if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-', at = 1;
  }
  // Catches an empty text, a lone sign and a hexadecimal prefix without digits.
  if (at >= text.size()) return false;
  uint64_t value = 0;
  for (; at < text.size(); ++at) {
    int digit = DigitValue(text[at], base);
    // Tests before multiplying whether another digit can fit. With a limit of 255, "300" fails
    // here because 30 is above 255 / 10 = 25, while "256" gets past with 25 and fails at the check
    // after the addition.
    if (digit < 0 || value > limit / static_cast<uint64_t>(base)) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (value > limit) return false;
  }
  return StoreInt(destination, size, negative ? 0 - value : value);
}

bool ParseDate(const std::string& text, int mode, bool timeStamp, void* destination, uint32_t size) {
  // A time stamp needs a field of 8 bytes and a calendar time one of 4.
  if (size != (timeStamp ? 8u : 4u) || mode < 1 || mode > 3) return false;
  uint32_t f[6] = {timeStamp ? 1601u : 1970u, 1, 1, 0, 0, 0};
  // Fields 0 to 5 run from the year to the second. A time without a date starts at the hour and
  // keeps the preset first of January; a date without a time keeps midnight.
  int field = mode == 2 ? 3 : 0;
  int digits = 0;
  // Judges a finished field, at its separator or at the end of the text. The year and month have
  // passed before the day is looked at, so KerDaysInMonth is given a month from 1 to 12.
  auto complete = [&](int i) {
    switch (i) {
      case 0:
        return timeStamp ? f[0] > 1600 : f[0] >= 1970;
      case 1:
        return f[1] >= 1 && f[1] <= 12;
      case 2:
        return f[2] >= 1 &&
               static_cast<int>(f[2]) <= KerDaysInMonth(static_cast<int>(f[1]), static_cast<int>(f[0]));
      case 3:
        return f[3] <= 23;
      default:
        return f[i] < 60;
    }
  };
  // Judges a field while its digits still arrive, so only the upper bound can apply: 2024 passes
  // through 2, 20 and 202. Stopping at the bound also keeps the multiplication from overflowing.
  // Calendar years end at 2035, which keeps the seconds since 1970 within a signed 32-bit number.
  auto upper = [&](int i) {
    switch (i) {
      case 0:
        return f[0] < (timeStamp ? 3000u : 2036u);
      case 1:
        return f[1] <= 12;
      case 2:
        return static_cast<int>(f[2]) <= KerDaysInMonth(static_cast<int>(f[1]), static_cast<int>(f[0]));
      case 3:
        return f[3] <= 23;
      default:
        return f[i] < 60;
    }
  };
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // Leading zeros do not raise the value and pass the bound, so the digits are counted as
      // well.
      if (++digits > 10) return false;
      // The first digit replaces the preset value; otherwise a month given as "5" would become 15.
      if (digits == 1) f[field] = 0;
      f[field] = f[field] * 10 + static_cast<uint32_t>(c - '0');
      if (!upper(field)) return false;
      continue;
    }
    // Each separator fits only certain fields: "2024/02/29 12:30:00" in mode 3 moves from field 0
    // to field 5. The space after the day is accepted in mode 3 alone, so a date cannot run on
    // into a time in mode 1.
    bool allowed = (c == '/' && (field == 0 || field == 1)) || (c == ' ' && field == 2 && mode == 3) ||
                   (c == ':' && (field == 3 || field == 4));
    if (!allowed || digits == 0 || !complete(field)) return false;
    ++field;
    digits = 0;
  }
  int last = mode == 1 ? 2 : 5;
  // Fields may not be left out at the end: "12:30" stops in field 4 and is refused.
  if (field != last || digits == 0 || !complete(field)) return false;
  KER_S_TIME time{};
  time.Year = static_cast<uint16_t>(f[0]);
  time.Month = static_cast<uint16_t>(f[1]);
  time.Day = static_cast<uint16_t>(f[2]);
  time.Hour = static_cast<uint16_t>(f[3]);
  time.Minute = static_cast<uint16_t>(f[4]);
  time.Second = static_cast<uint16_t>(f[5]);
  KER_T_TIME_STAMP stamp = 0;
  if (timeStamp) {
    KerTimeToFiletime(&time, &stamp);
    return StoreInt(destination, 8, stamp);
  }
  if (!KerTimeLocalToFiletime(&time, &stamp)) return false;
  // The division turns the stamp into whole seconds, and the constant moves their start from 1601
  // to 1970. The signed step keeps a moment before 1970 as a negative 32-bit number.
  int64_t seconds = static_cast<int64_t>(stamp / 10000000) - KER_SECONDS_1601_TO_1970;
  return StoreInt(destination, 4, static_cast<uint32_t>(static_cast<int32_t>(seconds)));
}

bool ConvertValue(const KerXmlAttrDesc* a, const std::string& text, void* record) {
  char* destination = static_cast<char*>(record) + a->Offset;
  switch (a->Type) {
    case KER_XML_INT:
      return ParseInteger(text, destination, a->Size);
    case KER_XML_TEXT_FIXED:
      // A text that is too long is refused and not cut: a field of 4 bytes takes three and the
      // zero.
      if (a->Size == 0 || text.size() > a->Size - 1) return false;
      memcpy(destination, text.c_str(), text.size() + 1);
      return true;
    case KER_XML_TEXT_OWNED:
    case KER_XML_TEXT_HEAP: {
      if (a->Size != sizeof(char*)) return false;
      char* old;
      // The record was zeroed when it was allocated, so the first value finds a null pointer here
      // and free does nothing.
      memcpy(&old, destination, sizeof old);
      free(old);  // an attribute given twice keeps the last value only
      char* copy = strdup(text.c_str());
      memcpy(destination, &copy, sizeof copy);
      return copy != nullptr;
    }
    case KER_XML_CALENDAR_TIME:
    case KER_XML_CALENDAR_TIME_2:
      return ParseDate(text, a->DateMode & 3, false, destination, a->Size);
    case KER_XML_TIME_STAMP:
      return ParseDate(text, a->DateMode & 3, true, destination, a->Size);
    case KER_XML_KEYWORD:
    case KER_XML_KEYWORD_2: {
      if (!a->Keywords || !a->Keywords->Built) return false;
      const KerXmlEnumEntry* exact = nullptr;
      // The beginning of a keyword is not enough; an entry has to match in full.
      if (!Candidates(a->Keywords->ByName, a->Keywords->Count, text, &exact) || !exact) return false;
      return StoreInt(destination, a->Size, static_cast<uint64_t>(exact->Value));
    }
    default:
      return false;
  }
}

bool Supported(uint8_t type) {
  // Has to agree with the cases of ConvertValue, or a type would be accepted at its name and then
  // fail at its value.
  return type == 0 || (type >= 2 && type <= 4) || (type >= 6 && type <= 10);
}

// Fills in an optional attribute that the start tag left out. Types without a case here keep the
// zeros of the fresh record: an owned text stays null and a date stays 0.
void ApplyDefault(const KerXmlAttrDesc* a, void* record) {
  char* destination = static_cast<char*>(record) + a->Offset;
  switch (a->Type) {
    case KER_XML_INT:
    case KER_XML_KEYWORD:
    case KER_XML_KEYWORD_2:
      StoreInt(destination, a->Size, static_cast<uint64_t>(a->DefaultInt));
      break;
    case KER_XML_TEXT_FIXED:
      if (a->Size) {
        // A default that is too long is cut to fit, whereas a value from the document would be
        // refused.
        size_t n = a->DefaultText ? strnlen(a->DefaultText, a->Size - 1) : 0;
        memcpy(destination, a->DefaultText ? a->DefaultText : "", n);
        destination[n] = 0;
      }
      break;
    case KER_XML_TEXT_HEAP:
      if (a->Size == sizeof(char*)) {
        char* copy = a->DefaultText ? strdup(a->DefaultText) : nullptr;
        memcpy(destination, &copy, sizeof copy);
      }
      break;
    default:
      break;
  }
}

// Carries out the transitions on a reader. It holds nothing but the pointer, so KerXmlFeed can
// make a new one for each chunk; whatever must outlive a chunk belongs in KerXmlReader. An error
// is recorded through Fail, and the feed loop stops at the byte that set it.
struct Machine {
  KerXmlReader* r;

  int Fail(int status) { return r->Status = status; }

  KerXmlEntry* Open() { return r->Stack; }

  // Text of the content or of a value, as it is handed on.
  void HandOn(const char* bytes, size_t n) {
    if (n == 0 || r->Status) return;
    // State 6 means that the text belongs to an attribute value, which is only gathered until
    // FinishValue converts it whole. Content goes straight to the Text callback, so one text can
    // arrive in several pieces, split at entities, comments, child elements and chunk ends.
    if (r->State == 6) {
      if (r->Raw) {
        if (r->Value.size() + n <= kRawNameRoom - 1) r->Value.append(bytes, n);
      } else if (r->Value.size() + n > KER_XML_MAX_HEAP_TEXT) {
        // Only noted here. FinishValue turns it into an error, and only for an attribute whose
        // value is wanted.
        r->ValueTooLong = true;
      } else if (r->Attr && !r->SkipValue) {
        r->Value.append(bytes, n);
      }
      return;
    }
    KerXmlEntry* e = Open();
    if (e && e->Desc && e->Desc->Ops && e->Desc->Ops->Text && !e->Desc->Ops->Text(r->User, e, bytes, n))
      Fail(KER_XML_E_TEXT_REFUSED);
  }

  void ResolveEntity() {
    const std::string gathered(r->Entity, static_cast<size_t>(r->EntityLength));
    // Cleared first, so that the next byte is ordinary input again whichever way this method
    // returns.
    r->EntityLength = -1;
    char out[4];
    size_t n = 0;
    if (gathered[0] == '#') {
      bool hex = gathered.size() > 1 && gathered[1] == 'x';
      size_t at = hex ? 2 : 1;
      if (at >= gathered.size()) {
        Fail(KER_XML_E_CHAR_REF);
        return;
      }
      uint32_t value = 0;
      for (; at < gathered.size(); ++at) {
        int digit = DigitValue(gathered[at], hex ? 16 : 10);
        if (digit < 0) {
          Fail(KER_XML_E_CHAR_REF);
          return;
        }
        value = (value * (hex ? 16 : 10) + static_cast<uint32_t>(digit)) % 65536;
      }
      // A zero would end the C strings that values are handled as, and 0xD800 to 0xDFFF are
      // surrogates, which have no UTF-8 form.
      if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
        Fail(KER_XML_E_CHAR_NOT_UTF8);
        return;
      }
      // One to three bytes are enough, as the value is below 65536: reference #xE9 gives 0xC3
      // 0xA9, and #x20AC gives 0xE2 0x82 0xAC.
      if (value < 0x80) {
        out[n++] = static_cast<char>(value);
      } else if (value < 0x800) {
        out[n++] = static_cast<char>(0xC0 | (value >> 6));
        out[n++] = static_cast<char>(0x80 | (value & 0x3F));
      } else {
        out[n++] = static_cast<char>(0xE0 | (value >> 12));
        out[n++] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out[n++] = static_cast<char>(0x80 | (value & 0x3F));
      }
      HandOn(out, n);
      return;
    }
    static const struct {
      const char* name;
      char c;
    } kNamed[] = {{"quot", '"'}, {"apos", '\''}, {"amp", '&'}, {"lt", '<'}, {"gt", '>'}};
    for (const auto& e : kNamed)
      if (strcasecmp(gathered.c_str(), e.name) == 0) {
        HandOn(&e.c, 1);
        return;
      }
    // Lenient mode hands on the bare name without the ampersand and semicolon, so an unknown nbsp
    // arrives as the text "nbsp".
    if (r->Flags & KER_XML_LENIENT_ENTITIES)
      HandOn(gathered.data(), gathered.size());
    else
      Fail(KER_XML_E_ENTITY);
  }

  // One byte inside an entity. Returns true when the byte was taken by the entity.
  bool EntityByte(unsigned char c) {
    if (r->EntityLength == 0) {
      // A byte that cannot begin a name is an error even in lenient mode, so an ampersand followed
      // by a space always fails.
      if (c != '#' && !IsNameStart(c)) {
        Fail(KER_XML_E_NAME_EXPECTED);
        return true;
      }
      r->Entity[r->EntityLength++] = static_cast<char>(c);
      return true;
    }
    if (c == ';') {
      ResolveEntity();
      return true;
    }
    bool nameByte = IsNameChar(c) || c == '#';
    // Six bytes are room for references such as #65535 and #x20AC. A seventh name byte is an
    // error, or in lenient mode ends the entity.
    if (nameByte && r->EntityLength < 6) {
      r->Entity[r->EntityLength++] = static_cast<char>(c);
      return true;
    }
    if (!(r->Flags & KER_XML_LENIENT_ENTITIES)) {
      Fail(nameByte ? KER_XML_E_ENTITY : KER_XML_E_AFTER_NAME);
      return true;
    }
    const std::string gathered(r->Entity, static_cast<size_t>(r->EntityLength));
    r->EntityLength = -1;
    HandOn(gathered.data(), gathered.size());
    // The byte that ended the entity is dropped, except a markup or closing quote byte,
    // which keeps the document's structure.
    bool structural =
        (r->State == 0 && c == '<') || (r->State == 6 && c == static_cast<unsigned char>(r->Quote));
    // False makes the feed loop pass the same byte to Byte(), so an unfinished entity does not
    // swallow the start of a tag or the end of a value.
    return !structural;
  }

  void Push() {
    // The top-level element has depth 1, so 256 nested elements are accepted and the next one
    // fails before anything is allocated.
    uint32_t depth = r->Stack ? r->Stack->Depth + 1 : 1;
    if (depth > KER_XML_MAX_DEPTH) {
      Fail(KER_XML_E_TOO_DEEP);
      return;
    }
    auto* e = static_cast<KerXmlEntry*>(calloc(1, sizeof(KerXmlEntry)));
    e->Parent = r->Stack;
    e->Depth = depth;
    r->Stack = e;
  }

  static void FreeHeapTexts(KerXmlEntry* e) {
    if (!e->Desc || !e->Desc->Attrs || !e->Record) return;
    for (const KerXmlAttrDesc* a = e->Desc->Attrs->Attrs; a->Name; ++a) {
      // Only fields that ConvertValue and ApplyDefault can have written are read as pointers, and
      // both insist on pointer size. Owned texts are passed over because they belong to the
      // callbacks.
      if (a->Type != KER_XML_TEXT_HEAP || a->Size != sizeof(char*)) continue;
      char* text;
      memcpy(&text, static_cast<char*>(e->Record) + a->Offset, sizeof text);
      free(text);
    }
  }

  static void Pop(KerXmlReader* reader) {
    KerXmlEntry* e = reader->Stack;
    if (!e) return;
    // The callback comes first, while the record and its texts still exist and the entry is still
    // on the stack.
    if (e->Desc && e->Desc->Ops && e->Desc->Ops->Free) e->Desc->Ops->Free(reader->User, e);
    FreeHeapTexts(e);
    reader->Stack = e->Parent;
    free(e->Record);
    free(e->RawName);
    free(e);
  }

  void ElementNameByte() {
    KerXmlEntry* e = Open();
    if (r->Raw) {
      if (r->Name.size() >= kRawNameRoom) Fail(KER_XML_E_UNKNOWN_ELEMENT);
      return;
    }
    const KerXmlElementDesc* exact;
    // Looked up after every byte, so an impossible name fails at its first wrong character: if
    // only "item" is allowed, "ix" stops at the x. Once the name is known to be unknown, the
    // search is not repeated.
    if (!r->NameUnknown && !ChildCandidates(ParentDesc(r, e), r->Name, &exact)) Unknown();
  }

  void Unknown() {
    if (!(r->Flags & KER_XML_IGNORE_UNKNOWN_ELEMENTS))
      Fail(KER_XML_E_UNKNOWN_ELEMENT);
    else
      r->NameUnknown = true;
  }

  void FinishElementName() {
    KerXmlEntry* e = Open();
    if (r->Raw) {
      // The name is kept as written for the comparison with the end tag and for the EndName
      // callback.
      e->RawName = strdup(r->Name.c_str());
      if (r->Raw->StartName)
        if (int status = r->Raw->StartName(r->User, e->RawName)) Fail(status);
      return;
    }
    const KerXmlElementDesc* exact = nullptr;
    // Now that the name is complete, being the start of an allowed one is no longer enough: "ite"
    // passes byte by byte and is found unknown here.
    if (!r->NameUnknown && (!ChildCandidates(ParentDesc(r, e), r->Name, &exact) || !exact)) Unknown();
    if (r->Status || r->NameUnknown || !exact) return;
    e->Desc = exact;
    // The record must start as zeros, because ConvertValue and FreeHeapTexts free the pointers
    // they find in it. An empty record still gets one byte, as a request for none may return null.
    if (exact->Attrs) e->Record = calloc(1, exact->Attrs->RecordSize ? exact->Attrs->RecordSize : 1);
  }

  // Runs at the slash or closing bracket that ends the start tag. Missing attributes are settled
  // before Start is called, so that callback sees a complete record, and text and children follow
  // after it.
  void CompleteStartTag() {
    KerXmlEntry* e = Open();
    if (!e->Desc) return;
    if (KerXmlAttrTable* attrs = e->Desc->Attrs) {
      uint32_t i = 0;
      for (const KerXmlAttrDesc* a = attrs->Attrs; a->Name; ++a, ++i) {
        // Bit i belongs to entry i of Attrs, as set in FinishAttrName. The 32 bits of the mask are
        // the reason for the limit of 32 attributes.
        if (e->Given & (1u << i)) continue;
        if (!(a->Flags & KER_XML_ATTR_OPTIONAL)) {
          Fail(KER_XML_E_REQUIRED_ATTR);
          return;
        }
        ApplyDefault(a, e->Record);
      }
    }
    if (e->Desc->Ops && e->Desc->Ops->Start)
      if (int status = e->Desc->Ops->Start(r->User, e)) Fail(status);
  }

  // Ends an element after an empty-element tag and after an end tag alike. The callbacks have to
  // run before Pop, which frees the record and the raw name they are given.
  void ElementEnd() {
    KerXmlEntry* e = Open();
    if (e->Desc && e->Desc->Ops && e->Desc->Ops->End) e->Desc->Ops->End(r->User, e);
    if (r->Raw && r->Raw->EndName)
      if (int status = r->Raw->EndName(r->User, e->RawName ? e->RawName : "")) Fail(status);
    Pop(r);
    r->State = 0;
  }

  void AttrNameByte() {
    KerXmlEntry* e = Open();
    if (r->Raw) {
      if (r->Name.size() >= kRawNameRoom) Fail(KER_XML_E_UNKNOWN_ATTR);
      return;
    }
    const KerXmlAttrDesc* exact;
    // Nothing is looked up for an unknown element, nor for the rest of a name that is already
    // being skipped.
    if (e->Desc && !r->SkipValue && !AttrCandidates(e->Desc, r->Name, &exact)) UnknownAttr();
  }

  void UnknownAttr() {
    if (!(r->Flags & KER_XML_IGNORE_UNKNOWN_ATTRIBUTES))
      Fail(KER_XML_E_UNKNOWN_ATTR);
    else
      r->SkipValue = true;
  }

  void FinishAttrName() {
    KerXmlEntry* e = Open();
    r->Attr = nullptr;
    if (r->Raw) {
      if (r->Raw->AttrName)
        if (int status = r->Raw->AttrName(r->User, r->Name.c_str())) Fail(status);
      return;
    }
    if (!e->Desc || r->SkipValue) return;  // attributes of unknown elements are ignored
    const KerXmlAttrDesc* exact = nullptr;
    if (!AttrCandidates(e->Desc, r->Name, &exact) || !exact) {
      UnknownAttr();
      return;
    }
    if (!Supported(exact->Type)) {
      if (r->Flags & KER_XML_IGNORE_UNKNOWN_ATTRIBUTES)
        r->SkipValue = true;
      else
        Fail(KER_XML_E_ATTR_TYPE);
      return;
    }
    // The bit number is the distance between two pointers, so ByName has to point into the Attrs
    // array itself and not at copies.
    e->Given |= 1u << (exact - e->Desc->Attrs->Attrs);
    r->Attr = exact;
  }

  void FinishValue() {
    KerXmlEntry* e = Open();
    if (r->Raw) {
      if (r->Raw->AttrValue)
        if (int status = r->Raw->AttrValue(r->User, r->Value.c_str())) Fail(status);
    } else if (r->Attr && !r->SkipValue) {
      // Converted only now, because entities and chunk ends may have split the value into pieces.
      if (r->ValueTooLong || !ConvertValue(r->Attr, r->Value, e->Record)) Fail(KER_XML_E_VALUE);
    }
    r->Attr = nullptr;
    r->SkipValue = false;
    r->Value.clear();
    r->ValueTooLong = false;
  }

  void StartName(unsigned char c) {
    r->Name.assign(1, static_cast<char>(c));
    r->NameUnknown = false;
  }

  // Compares the end tag with the innermost open element. Raw names must agree byte for byte, so
  // "A" closed by "a" fails. With a schema the name is looked up without regard to case and the
  // descriptions are compared. An unknown name has no description and passes only when unknown
  // elements are ignored.
  void EndTagName() {
    KerXmlEntry* e = Open();
    if (r->Raw) {
      if (!e->RawName || r->Name != e->RawName) Fail(KER_XML_E_END_MISMATCH);
      return;
    }
    const KerXmlElementDesc* exact = nullptr;
    bool any = ChildCandidates(ParentDesc(r, e), r->Name, &exact);
    if (any && exact) {
      if (exact != e->Desc) Fail(KER_XML_E_END_MISMATCH);
    } else if (!(r->Flags & KER_XML_IGNORE_UNKNOWN_ELEMENTS)) {
      Fail(KER_XML_E_UNKNOWN_ELEMENT);
    }
  }

  // Processes one byte; text bytes of the content and of values are gathered by the caller.
  void Byte(unsigned char c) {
    switch (r->State) {
      case 0:
        // With an element open, KerXmlFeed gathers ordinary text itself, so only markup and
        // ampersands arrive here. With none open every byte does, and anything but white space or
        // a tag is an error.
        if (c == '<') {
          r->State = 1;
        } else if (Open() && c == '&') {
          r->EntityLength = 0;
        } else if (!Open() && !IsSpace(c)) {
          Fail(KER_XML_E_TEXT_OUTSIDE);
        }
        break;
      case 1:
        if (c == '/') {
          if (!Open())
            Fail(KER_XML_E_END_WITHOUT_ELEMENT);
          else
            r->State = 10;
        } else if (c == '!') {
          r->State = 13;
        } else if (IsNameStart(c)) {
          // The entry must be on the stack before the name is examined, as ElementNameByte finds
          // the allowed names through its Parent.
          Push();
          if (r->Status) break;
          StartName(c);
          r->State = 2;
          ElementNameByte();
        } else {
          Fail(KER_XML_E_NAME_EXPECTED);
        }
        break;
      case 2:
        if (IsNameChar(c)) {
          r->Name += static_cast<char>(c);
          ElementNameByte();
          break;
        }
        FinishElementName();
        if (r->Status) break;
        // The byte that ended the name still has to act: a closing bracket right after the name
        // also completes the start tag.
        AfterStartTagPart(c, KER_XML_E_AFTER_NAME);
        break;
      case 3:
        if (IsNameChar(c)) {
          r->Name += static_cast<char>(c);
          AttrNameByte();
          break;
        }
        FinishAttrName();
        if (r->Status) break;
        if (c == '=')
          r->State = 5;
        else if (IsSpace(c))
          r->State = 4;
        else
          Fail(KER_XML_E_AFTER_NAME);
        break;
      case 4:
        if (c == '=')
          r->State = 5;
        else if (!IsSpace(c))
          Fail(KER_XML_E_EQ_EXPECTED);
        break;
      case 5:
        if (c == '"' || c == '\'') {
          // Remembered because only the same kind of quote ends the value; the other kind is
          // ordinary text inside it.
          r->Quote = static_cast<char>(c);
          r->Value.clear();
          r->ValueTooLong = false;
          r->State = 6;
        } else if (!IsSpace(c)) {
          Fail(KER_XML_E_QUOTE_EXPECTED);
        }
        break;
      case 6:
        if (c == '&') {
          r->EntityLength = 0;
        } else if (c == static_cast<unsigned char>(r->Quote)) {
          FinishValue();
          r->State = 7;
        }
        break;
      case 7:
        // Two attributes need white space between them: a="1"b="2" fails at the b.
        AfterStartTagPart(c, KER_XML_E_AFTER_VALUE);
        break;
      case 8:
        if (c == '/' || c == '>') {
          AfterStartTagPart(c, KER_XML_E_NAME_EXPECTED);
        } else if (IsNameStart(c)) {
          StartName(c);
          r->SkipValue = false;
          r->State = 3;
          AttrNameByte();
        } else if (!IsSpace(c)) {
          Fail(KER_XML_E_NAME_EXPECTED);
        }
        break;
      case 9:
        if (c == '>')
          ElementEnd();
        else
          Fail(KER_XML_E_GT_EXPECTED);
        break;
      case 10:
        if (IsNameStart(c)) {
          StartName(c);
          r->State = 11;
        } else {
          Fail(KER_XML_E_NAME_EXPECTED);
        }
        break;
      case 11:
        if (IsNameChar(c)) {
          r->Name += static_cast<char>(c);
          if (r->Raw && r->Name.size() >= kRawNameRoom) Fail(KER_XML_E_UNKNOWN_ELEMENT);
          break;
        }
        EndTagName();
        if (r->Status) break;
        if (c == '>')
          ElementEnd();
        else if (IsSpace(c))
          r->State = 12;
        else
          Fail(KER_XML_E_AFTER_NAME);
        break;
      case 12:
        if (c == '>')
          ElementEnd();
        else if (!IsSpace(c))
          Fail(KER_XML_E_GT_EXPECTED);
        break;
      case 13:
      case 14:
        // Both dashes are required, so a DOCTYPE declaration fails at its D.
        if (c == '-')
          ++r->State;
        else
          Fail(KER_XML_E_BANG_NOT_COMMENT);
        break;
      case 15:
        if (c == '-') r->State = 16;
        break;
      case 16:
        // A single dash belongs to the comment and leads back to state 15. After two dashes only
        // the closing bracket may follow, so neither "a--b" nor a third dash before the bracket is
        // accepted.
        r->State = c == '-' ? 17 : 15;
        break;
      case 17:
        if (c == '>')
          r->State = 0;
        else
          Fail(KER_XML_E_GT_EXPECTED);
        break;
    }
  }

  // White space, "/" or ">" after an element name or a value.
  void AfterStartTagPart(unsigned char c, int otherwise) {
    if (IsSpace(c)) {
      r->State = 8;
    } else if (c == '/') {
      // Start is called already at the slash; the element ends in state 9 when the bracket
      // arrives, so an empty element gets both callbacks in order.
      CompleteStartTag();
      r->State = 9;
    } else if (c == '>') {
      CompleteStartTag();
      r->State = 0;
    } else {
      Fail(otherwise);
    }
  }
};

}  // namespace

// Overwrites the state without releasing anything, so a reader with open elements has to go
// through KerXmlClear first. The reader must be a constructed object, because its strings are
// cleared and not created. The schema has to be built before feeding: without its tables every
// name is unknown.
void KerXmlReaderInit(KerXmlReader* reader, const KerXmlElementDesc* schema, void* user, uint32_t flags,
                      const KerXmlRawOps* raw) {
  reader->Schema = schema;
  reader->User = user;
  reader->State = 0;
  reader->Flags = flags;
  reader->Status = 0;
  reader->Line = 1;
  reader->Column = 1;
  reader->Stack = nullptr;
  // Raw operations given together with a schema are ignored.
  reader->Raw = schema ? nullptr : raw;
  reader->Name.clear();
  reader->NameUnknown = false;
  reader->Attr = nullptr;
  reader->SkipValue = false;
  reader->Quote = 0;
  reader->EntityLength = -1;
  reader->Value.clear();
  reader->ValueTooLong = false;
}

// Processes one chunk, which may end anywhere, even inside a name or an entity, since the state is
// kept in the reader. After an error, later calls return the same status and read nothing. An
// element still open after the last chunk is not reported; Stack is then not null.
int KerXmlFeed(KerXmlReader* reader, const char* bytes, size_t length) {
  if (reader->Status) return reader->Status;
  Machine m{reader};
  // Text of the content (with an element open) or of a value, not yet handed on.
  const char* pending = nullptr;
  size_t pendingLength = 0;
  // A run of text is handed on in one call and without a copy, as pending points into the caller's
  // bytes.
  auto flush = [&] {
    if (pendingLength) m.HandOn(pending, pendingLength);
    pending = nullptr;
    pendingLength = 0;
  };
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    const int state = reader->State;
    bool gathered = false;
    if (reader->EntityLength >= 0) {
      if (m.EntityByte(c)) gathered = true;
    } else if ((state == 0 && reader->Stack && c != '<' && c != '&') ||
               (state == 6 && c != '&' && c != static_cast<unsigned char>(reader->Quote))) {
      if (!pending) pending = bytes + i;
      ++pendingLength;
      gathered = true;
    }
    if (!gathered) {
      // The text must go out before the byte acts, because HandOn chooses between content and
      // value by the state at that moment.
      flush();
      if (!reader->Status) m.Byte(c);
    }
    // Returns before the position moves, so Line and Column stay at the byte where the error was
    // noticed. Columns count bytes, not characters.
    if (reader->Status) return reader->Status;
    if (c == '\n') {
      ++reader->Line;
      reader->Column = 1;
    } else {
      ++reader->Column;
    }
  }
  // The waiting text lies in the caller's chunk, which need not exist any more at the next call.
  flush();
  return reader->Status;
}

// Drops the elements still open, innermost first. Their Free callbacks run but End does not, so
// cleanup must not rely on End. State and Status stay as they are; KerXmlReaderInit has to follow
// before another document.
void KerXmlClear(KerXmlReader* reader) {
  while (reader->Stack) Machine::Pop(reader);
}
