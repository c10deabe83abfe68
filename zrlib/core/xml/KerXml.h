// KerXmlReader: a streaming XML reader fed arbitrary chunks of a document. It binds what
// it reads to a static schema: each open element gets a record into which its attributes
// are converted (integers, texts, keywords, dates), and the element's callbacks see the
// record when its start tag is complete, receive its text and are told when it ends.
// Names and keywords match without regard to case. Without a schema, a raw mode hands
// names and values to four callbacks instead.
//
// Handled: start, end and empty-element tags, attributes in either quote, the five
// predefined entities, character references and comments. Not handled: declarations,
// processing instructions, CDATA and namespaces. Nesting depth and text values are
// bounded so that a hostile document cannot exhaust memory.
//
// Calls: zrlib/core/clock (calendar conversions).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct KerXmlEntry;
struct KerXmlElementDesc;

struct KerXmlElementOps {
  int (*Start)(void* user, KerXmlEntry* entry);  // non-zero: the reader's status
  void (*Free)(void* user, KerXmlEntry* entry);
  void (*End)(void* user, KerXmlEntry* entry);
  int (*Text)(void* user, KerXmlEntry* entry, const char* bytes, size_t length);  // 0 refuses
};

struct KerXmlEnumEntry {
  const char* Name;  // null ends the table
  int64_t Value;
  uint32_t NameLength;  // filled when the table is built
};

struct KerXmlEnumTable {
  int Built;
  KerXmlEnumEntry* Entries;
  const KerXmlEnumEntry** ByName;  // built: sorted without regard to case
  uint32_t Count;
};

enum KerXmlAttrType : uint8_t {
  KER_XML_INT = 0,
  KER_XML_TEXT_FIXED = 2,
  KER_XML_TEXT_OWNED = 3,  // heap text that the element's callbacks take over
  KER_XML_TEXT_HEAP = 4,   // heap text freed by the reader when the element ends
  KER_XML_CALENDAR_TIME = 6,
  KER_XML_TIME_STAMP = 7,
  KER_XML_KEYWORD = 8,
  KER_XML_CALENDAR_TIME_2 = 9,
  KER_XML_KEYWORD_2 = 10,
};

enum : uint8_t { KER_XML_ATTR_OPTIONAL = 1 };
enum : uint8_t { KER_XML_DATE = 1, KER_XML_TIME = 2, KER_XML_DATE_TIME = 3 };

struct KerXmlAttrDesc {
  const char* Name;  // null ends the table
  uint8_t Type;
  uint8_t Flags;
  uint8_t DateMode;
  uint32_t Offset;  // of the value in the element's record
  uint32_t Size;
  KerXmlEnumTable* Keywords;
  int64_t DefaultInt;
  const char* DefaultText;
  uint32_t NameLength;  // filled when the schema is built
};

struct KerXmlAttrTable {
  uint64_t RecordSize;
  KerXmlAttrDesc* Attrs;  // at most 32, ended by a null name
  int Built;
  const KerXmlAttrDesc** ByName;
  uint32_t Count;
};

struct KerXmlChildren {
  KerXmlElementDesc** Elements;  // ended by null
  int Built;
  KerXmlElementDesc** ByName;
  uint32_t Count;
};

struct KerXmlElementDesc {
  const char* Name;
  const KerXmlElementOps* Ops;
  KerXmlAttrTable* Attrs;
  KerXmlChildren* Children;
  uint32_t NameLength;
};

struct KerXmlRawOps {
  int (*StartName)(void* user, const char* name);
  int (*EndName)(void* user, const char* name);
  int (*AttrName)(void* user, const char* name);
  int (*AttrValue)(void* user, const char* value);
};

struct KerXmlEntry {
  KerXmlEntry* Parent;
  const KerXmlElementDesc* Desc;  // null for an unknown element
  void* Record;
  uint32_t Given;  // mask of the attributes given
  char* RawName;
  uint32_t Depth;
};

enum : uint32_t {
  KER_XML_LENIENT_ENTITIES = 1,
  KER_XML_IGNORE_UNKNOWN_ELEMENTS = 2,
  KER_XML_IGNORE_UNKNOWN_ATTRIBUTES = 4,
};

enum KerXmlStatus {
  KER_XML_OK = 0,
  KER_XML_E_ATTR_TYPE = 1,
  KER_XML_E_TEXT_OUTSIDE = 2,
  KER_XML_E_END_WITHOUT_ELEMENT = 3,
  KER_XML_E_NAME_EXPECTED = 4,
  KER_XML_E_AFTER_NAME = 5,
  KER_XML_E_CHAR_NOT_UTF8 = 7,
  KER_XML_E_CHAR_REF = 8,
  KER_XML_E_GT_EXPECTED = 9,
  KER_XML_E_EQ_EXPECTED = 10,
  KER_XML_E_QUOTE_EXPECTED = 11,
  KER_XML_E_AFTER_VALUE = 12,
  KER_XML_E_END_MISMATCH = 14,
  KER_XML_E_ENTITY = 15,
  KER_XML_E_REQUIRED_ATTR = 16,
  KER_XML_E_VALUE = 17,
  KER_XML_E_UNKNOWN_ELEMENT = 18,
  KER_XML_E_UNKNOWN_ATTR = 19,
  KER_XML_E_TEXT_REFUSED = 20,
  KER_XML_E_BANG_NOT_COMMENT = 22,
  KER_XML_E_TOO_DEEP = 23,  // nesting deeper than KER_XML_MAX_DEPTH
};

constexpr uint32_t KER_XML_MAX_DEPTH = 256;
constexpr size_t KER_XML_MAX_HEAP_TEXT = 1 << 20;

struct KerXmlReader {
  const KerXmlElementDesc* Schema;
  void* User;
  int State;
  uint32_t Flags;
  int Status;
  uint32_t Line;
  uint32_t Column;
  KerXmlEntry* Stack;
  const KerXmlRawOps* Raw;
  // Work state of the reader.
  std::string Name;
  bool NameUnknown;
  const KerXmlAttrDesc* Attr;
  bool SkipValue;
  char Quote;
  char Entity[8];
  int EntityLength;   // -1 outside an entity
  std::string Value;  // the attribute value gathered so far
  bool ValueTooLong;
};

void KerXmlSchemaBuild(KerXmlElementDesc* root);
void KerXmlSchemaFree(KerXmlElementDesc* root);
// Sets the reader up on a schema (or raw operations when schema is null).
void KerXmlReaderInit(KerXmlReader* reader, const KerXmlElementDesc* schema, void* user, uint32_t flags,
                      const KerXmlRawOps* raw);
int KerXmlFeed(KerXmlReader* reader, const char* bytes, size_t length);
void KerXmlClear(KerXmlReader* reader);
