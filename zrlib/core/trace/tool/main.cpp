// qov-trace-read: lists the records of audio-server trace files with their time, core, trace id and
// the names the embedded type dictionary gives them, and the fields of traced messages.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zrlib/core/trace/KerTraceRead.h"

namespace {

// Turns binary trace files into readable text. main reads the options, builds the lookup tables
// once with LoadNames, then has the trace reader split a file into records and hands them in order
// to PrintRecord. That method picks a layout from the contents kind the dictionary gives the trace
// id: messages go on to PrintFields, which walks nested fields, and typed records go through
// DecodeRecord and then FormatFields or ListFields. The printing methods get the tables as const,
// so an id without an entry shows as a number, a length or "?" and adds nothing to them.
const char* USAGE =
    "Usage: qov-trace-read [--hex] [--brief] FILE...\n"
    "Lists the records of trace files (<prefix>NNN.bin): time (UTC), core id, trace id and its name,\n"
    "then the contents: texts as written, traced messages by group and message name followed by\n"
    "their fields (one a line, nested fields indented; texts of several lines as '| ' lines; secret\n"
    "fields were masked when traced), records in the display format the type dictionary gives them\n"
    "(else as Name=value), other records by their length (with --hex, their bytes).\n"
    "  --hex    show the bytes of records and fields that are not texts or messages\n"
    "  --brief  list traced messages without their fields\n"
    "  --help   show this text\n"
    "Exit status: 0 when every file parsed to its end, 1 otherwise, 2 on wrong arguments.\n";

// One entry of Names::types. Widths of 0 mean "not given", and aliased uses -1 for "no typedef"
// because SizeOf accepts ids from 0 up.
struct TypeInfo {
  std::string contents;
  int explicitWidth = 0;
  int implicitWidth = 0;
  bool isSigned = false;
  int aliased = -1;  // typedefs: the aliased type
};

// An array value above 0 is an element count; 0 or less marks a single value, which is how
// DecodeRecord tells the two apart.
struct Member {
  std::string name;
  int type;
  int array;
};

struct Names {
  std::map<int, std::string> groups;
  std::map<int, std::map<int, std::string>> messages;          // group -> id -> name
  std::map<int, std::string> contents;                         // trace id -> ContentsType
  std::map<int, int> contentsType;                             // trace id -> ContentsTypeId
  std::map<int, std::pair<std::string, std::string>> formats;  // trace id -> TraceFormat, TraceArgs
  std::map<int, TypeInfo> types;
  std::map<int, std::vector<Member>> members;  // record type -> members in order
  std::map<int, std::map<int, std::string>> enums;
  struct Ie {
    std::string name;
    std::string contents;  // Type, String, Ies, Void or Raw
    int type = -1;         // record type of Type fields
  };
  std::map<int, Ie> ies;
};

// Copies the dictionary's tables into maps. The parser is told not to throw, so text that is not
// valid JSON gives empty tables and the listing goes on with ids and lengths.
Names LoadNames() {
  Names names;
  nlohmann::json dict = nlohmann::json::parse(KerTraceDictionary,
                                              KerTraceDictionary + KerTraceDictionaryLength, nullptr, false);
  if (dict.is_discarded()) return names;
  std::map<int, std::map<int, std::string>>& enums = names.enums;
  // Enumerations are loaded first because the message names below are copied from them. Rows that
  // are not objects are skipped here and in the later tables.
  for (const auto& e : dict["Enums"])
    if (e.is_object())
      for (const auto& item : e["Items"]) enums[e["Id"].get<int>()][item["Id"].get<int>()] = item["Val"];
  for (const auto& t : dict["BaseTypes"]) {
    if (!t.is_object()) continue;
    TypeInfo& info = names.types[t["Id"].get<int>()];
    info.contents = t["Contents"];
    info.explicitWidth = t["ExplicitWidth"];
    info.implicitWidth = t["ImplicitWidth"];
    info.isSigned = t["Signed"];
  }
  // The typedef's id may have no base type row; operator[] then creates an entry with zero widths,
  // which is enough since SizeOf follows the alias first.
  for (const auto& m : dict["TypedefMembers"])
    if (m.is_object()) names.types[m["Id"].get<int>()].aliased = m["MemberTypeId"];
  for (const auto& m : dict["StructureMembers"])
    if (m.is_object())
      names.members[m["Id"].get<int>()].push_back({m["Name"], m["MemberTypeId"], m["ArraySize"]});
  for (const auto& g : dict["MessGroups"]) {
    if (!g.is_object()) continue;
    names.groups[g["Id"].get<int>()] = g["Name"];
    // A group's message names are the items of the enumeration its IdEnum refers to. An unknown
    // IdEnum gives an empty map, and PrintRecord then shows message ids as numbers.
    names.messages[g["Id"].get<int>()] = enums[g["IdEnum"].get<int>()];
  }
  for (const auto& ie : dict["Ies"])
    if (ie.is_object())
      names.ies[ie["Id"].get<int>()] = {ie["Name"], ie["ContentsType"], ie["ContentsTypeId"].get<int>()};
  for (const auto& t : dict["TraceIds"])
    if (t.is_object()) {
      names.contents[t["Id"].get<int>()] = t["ContentsType"];
      names.contentsType[t["Id"].get<int>()] = t["ContentsTypeId"];
      // A format is kept when both it and its arguments are texts; otherwise PrintRecord lists the
      // record as Name=value.
      if (t["TraceFormat"].is_string() && t["TraceArgs"].is_string())
        names.formats[t["Id"].get<int>()] = {t["TraceFormat"], t["TraceArgs"]};
    }
  return names;
}

// Byte size of a primitive or enumeration on this machine; 0 for records and unknown types.
int SizeOf(const Names& names, int type) {
  auto it = names.types.find(type);
  if (it == names.types.end()) return 0;
  const TypeInfo& t = it->second;
  if (t.aliased >= 0) return SizeOf(names, t.aliased);
  if (t.explicitWidth && t.contents != "Struct") return t.explicitWidth;
  // An explicit width wins over this one. Implicit widths 3 and 4 are codes for 4 and 8 bytes,
  // while others are the size itself: 2 gives 2. Structures end up at 0 even with a width, so
  // DecodeRecord stops at them.
  if (t.implicitWidth && t.contents != "Struct")
    return t.implicitWidth == 3 ? 4 : t.implicitWidth == 4 ? 8 : t.implicitWidth;
  if (t.contents == "Enum") return 4;
  return 0;
}

// The text is what a listing shows; the number is kept beside it so that a format can ask for
// hexadecimal even where the text is an enumeration name.
struct FieldValue {
  std::string name;
  std::string text;    // enumeration item, number or characters
  int64_t number = 0;  // numbers and enumerations
  bool isNumber = false;
};

// The members of a record whose members are primitives, enumerations or character arrays, in
// order; stops at the first member it cannot place.
std::vector<FieldValue> DecodeRecord(const Names& names, int type, const std::vector<uint8_t>& data) {
  std::vector<FieldValue> out;
  auto members = names.members.find(type);
  if (members == names.members.end()) return out;
  size_t offset = 0;
  for (const Member& m : members->second) {
    int size = SizeOf(names, m.type);
    if (!size) break;
    // Aligns the member to a multiple of its own size: from offset 5, a member of 4 bytes starts
    // at (5 + 3) / 4 * 4 = 8.
    offset = (offset + size_t(size) - 1) / size_t(size) * size_t(size);
    size_t count = m.array > 0 ? size_t(m.array) : 1;
    // Data shorter than the record is accepted: the members decoded so far are returned.
    if (offset >= data.size()) break;
    auto info = names.types.find(m.type);
    if (m.array > 0 && size == 1 && info != names.types.end() && info->second.implicitWidth == 1) {
      // A character array that ends the record runs to the end of the data (a text of any length).
      bool last = &m == &members->second.back();
      size_t end = last ? data.size() : std::min(data.size(), offset + count);
      std::string text(data.begin() + long(offset), data.begin() + long(end));
      // Cuts the text at its first zero; without one, find gives npos and substr keeps it whole.
      out.push_back({m.name, text.substr(0, text.find('\0'))});
    } else if (m.array <= 0 && offset + size_t(size) <= data.size()) {
      // The copy fills the low bytes of a zeroed value, which relies on a little-endian machine.
      uint64_t raw = 0;
      memcpy(&raw, data.data() + offset, size_t(size));
      int64_t value = int64_t(raw);
      bool isSigned = info != names.types.end() && (info->second.isSigned || info->second.contents == "Enum");
      // Sign extension: a 2-byte 0xFFFE has bit 15 set, so bits 16 and up are filled and the value
      // becomes -2. Eight-byte values need none, and shifting by 64 would be undefined.
      // Enumerations count as signed so that negative items find their names.
      if (isSigned && size < 8 && (raw >> (size * 8 - 1)) & 1) value = int64_t(raw | (~0ull << (size * 8)));
      auto e = names.enums.find(m.type);
      bool named = e != names.enums.end() && e->second.count(int(value));
      out.push_back({m.name, named ? e->second.at(int(value)) : std::to_string(value), value, true});
    } else {
      break;
    }
    offset += size_t(size) * count;
  }
  return out;
}

// " Name=value ..." for every decoded member.
std::string ListFields(const std::vector<FieldValue>& fields) {
  std::string out;
  for (const FieldValue& f : fields) out += " " + f.name + "=" + f.text;
  return out;
}

// Fills a display format of the dictionary: "{n}" takes argument n, a member path such as
// "Old[-1]."; "{n,w}" pads it to w characters (on the left; negative w on the right); "{n:H}"
// shows a number in hexadecimal. Paths into nested members and unknown names show as "?".
std::string FormatFields(const std::string& format, const std::string& args,
                         const std::vector<FieldValue>& fields) {
  std::vector<std::string> paths;
  // The <= makes empty args give one empty path. "Old[-1].,New[-1]." gives "Old[-1]." as argument
  // 0 and "New[-1]." as argument 1.
  for (size_t start = 0; start <= args.size();) {
    size_t comma = args.find(',', start);
    if (comma == std::string::npos) comma = args.size();
    paths.push_back(args.substr(start, comma - start));
    start = comma + 1;
  }
  auto valueOf = [&](size_t index, char letter) -> std::string {
    if (index >= paths.size()) return "?";
    const std::string& path = paths[index];
    size_t bracket = path.find('[');
    // The first dot after the bracket must be the last character. "Old[-1]." has it at index 7 of
    // length 8 and passes; "A[-1].B[-1]." has it at index 5 of length 12 and gives "?". The number
    // in the brackets plays no part.
    if (bracket == std::string::npos || path.find('.', bracket) + 1 != path.size()) return "?";
    std::string name = path.substr(0, bracket);
    for (const FieldValue& f : fields) {
      if (f.name != name) continue;
      if ((letter == 'H' || letter == 'X' || letter == 'x') && f.isNumber) {
        char hex[32];
        // The number was widened to 64 bits, so a negative one prints 16 digits: -1 gives
        // FFFFFFFFFFFFFFFF.
        snprintf(hex, sizeof hex, letter == 'x' ? "%llx" : "%llX", static_cast<unsigned long long>(f.number));
        return hex;
      }
      return f.text;
    }
    return "?";
  };
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    // An opening brace with no closing one after it is copied as an ordinary character.
    size_t close = format[i] == '{' ? format.find('}', i) : std::string::npos;
    if (close == std::string::npos) {
      out += format[i];
      continue;
    }
    std::string spec = format.substr(i + 1, close - i - 1);
    char letter = 0;
    // The letter is cut off first, then the width, which leaves the index: "{1,-4:H}" gives letter
    // H, width -4 and argument 1.
    if (size_t colon = spec.find(':'); colon != std::string::npos) {
      letter = colon + 1 < spec.size() ? spec[colon + 1] : 0;
      spec.resize(colon);
    }
    int width = 0;
    if (size_t comma = spec.find(','); comma != std::string::npos) {
      width = atoi(spec.c_str() + comma + 1);
      spec.resize(comma);
    }
    std::string value = valueOf(size_t(atoi(spec.c_str())), letter);
    // Padding never shortens a value: "7" with width -4 becomes "7" and three spaces, while a
    // value longer than the width stays whole.
    size_t pad = size_t(std::abs(width)) > value.size() ? size_t(std::abs(width)) - value.size() : 0;
    out += width < 0 ? value + std::string(pad, ' ') : std::string(pad, ' ') + value;
    i = close;
  }
  return out;
}

std::string TimeText(uint64_t t) {
  // The flag is cleared before the call, so this recursion goes one level deep.
  if (t & KER_TRACE_INTRO_TIME_BIT) return "intro " + TimeText(t & ~KER_TRACE_INTRO_TIME_BIT);
  const uint64_t epochOffset = 116444736000000000ull;
  if (t < epochOffset) return std::to_string(t);
  // Dividing by 10000000 turns units of 100 ns into seconds, and epochOffset is the count at the
  // start of 1970. Smaller stamps were returned as plain numbers above, because the unsigned
  // difference would wrap.
  time_t seconds = time_t((t - epochOffset) / 10000000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char text[64];
  size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  snprintf(text + n, sizeof text - n, ".%07u", unsigned((t - epochOffset) % 10000000));
  return text;
}

// Keeps a text on one output line: a line feed becomes '|' and other control bytes '.', while
// bytes from 128 up pass unchanged so that UTF-8 survives. A zero ends the text even if data
// follows.
std::string Printable(const std::vector<uint8_t>& data) {
  std::string text;
  for (uint8_t c : data) {
    if (c == 0) break;
    text += (c >= 32 && c < 127) || c >= 128 ? char(c) : c == '\n' ? '|' : '.';
  }
  return text;
}

std::string Hex(const uint8_t* data, size_t n) {
  std::string text;
  char byte[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(byte, sizeof byte, "%02x ", data[i]);
    text += byte;
  }
  return text;
}

// " len=N", with --hex followed by the bytes.
std::string LengthText(const uint8_t* data, size_t n, bool hex) {
  return " len=" + std::to_string(n) + (hex ? " " + Hex(data, n) : "");
}

// A text with control bytes shown as \r, \t or \xNN.
std::string Escaped(const std::string& text) {
  std::string out;
  char code[8];
  // The loop variable is unsigned so that bytes from 128 up do not turn negative and pass the test
  // for control bytes below 32.
  for (unsigned char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (c < 32 || c == 127) {
      snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out += char(c);
    }
  }
  return out;
}

// The fields of a traced message, one a line at the given depth; containers list their children one
// level deeper.
void PrintFields(const Names& names, const uint8_t* data, size_t len, int depth, bool hex) {
  std::string indent(size_t(depth) * 2, ' ');
  size_t off = 0;
  // A field is a 4-byte id, a 4-byte length, the value and padding to 8 bytes. A rest of fewer
  // than 8 bytes cannot hold another header and is passed over silently.
  while (off + 8 <= len) {
    int32_t id, n;
    memcpy(&id, data + off, 4);
    memcpy(&n, data + off + 4, 4);
    // The loop condition keeps len - off - 8 from wrapping. After a bad length the next header
    // cannot be found, so this container ends here, while the caller goes on with its own next
    // field.
    if (n < 0 || size_t(n) > len - off - 8) {
      printf("%s(field %d: length %d runs past its container)\n", indent.c_str(), id, n);
      return;
    }
    const uint8_t* value = data + off + 8;
    // Moves on before the value is printed, since the text branch uses continue. A length of 5
    // advances 8 + 8 = 16 bytes. If the last field lacks its padding, off passes len and the loop
    // ends.
    off += 8 + ((size_t(n) + 7) & ~size_t(7));
    auto it = names.ies.find(id);
    std::string name = it == names.ies.end() ? "IE " + std::to_string(id) : it->second.name;
    std::string contents = it == names.ies.end() ? "" : it->second.contents;
    // The depth limit bounds the recursion; a container at depth 16 is listed by its length
    // instead.
    if (contents == "Ies" && depth < 16) {
      printf("%s%s\n", indent.c_str(), name.c_str());
      PrintFields(names, value, size_t(n), depth + 1, hex);
    } else if (contents == "String") {
      // strnlen keeps the read inside the field when the text has no zero.
      std::string text(reinterpret_cast<const char*>(value), strnlen(reinterpret_cast<const char*>(value), size_t(n)));
      if (text.find('\n') == std::string::npos) {
        printf("%s%s=\"%s\"\n", indent.c_str(), name.c_str(), Escaped(text).c_str());
        continue;
      }
      // Texts of several lines (such as whole protocol messages): one line each.
      printf("%s%s:\n", indent.c_str(), name.c_str());
      for (size_t from = 0; from < text.size();) {
        size_t nl = text.find('\n', from);
        size_t to = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(from, to - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        printf("%s  | %s\n", indent.c_str(), Escaped(line).c_str());
        from = nl == std::string::npos ? text.size() : nl + 1;
      }
    } else if (contents == "Type" && it->second.type >= 0 && names.members.count(it->second.type)) {
      std::vector<FieldValue> decoded = DecodeRecord(names, it->second.type, std::vector<uint8_t>(value, value + n));
      printf("%s%s%s\n", indent.c_str(), name.c_str(), decoded.empty() ? (" len=" + std::to_string(n)).c_str() : ListFields(decoded).c_str());
    } else if (contents == "Void") {
      printf("%s%s\n", indent.c_str(), name.c_str());
    } else {
      printf("%s%s%s\n", indent.c_str(), name.c_str(), LengthText(value, size_t(n), hex).c_str());
    }
  }
}

// Prints the common start of the line, then the contents by the first test that holds. LOST and
// LOG are recognised by their ids and so work without a dictionary; a message shorter than its
// head falls through to the plain length.
void PrintRecord(const KerTraceReadRec& r, const Names& names, bool hex, bool brief) {
  uint16_t id = r.Head.TraceId;
  const char* idName = id < KER_TRACE_ID_COUNT ? KerTraceIdNames[id] : "?";
  printf("%s core=%u id=%u %s", TimeText(r.Head.Time).c_str(), r.Head.CoreId, id, idName);
  auto kind = names.contents.find(id);
  std::string contents = kind == names.contents.end() ? "" : kind->second;
  if (id == KER_TRACE_LOST && r.Data.size() == 4) {
    uint32_t n;
    memcpy(&n, r.Data.data(), 4);
    printf(" lost=%u\n", n);
  } else if (contents == "String" || id == KER_TRACE_LOG) {
    printf(" \"%s\"\n", Printable(r.Data).c_str());
  } else if (contents == "Message" && r.Data.size() >= sizeof(KerTraceMessHead)) {
    KerTraceMessHead h;
    memcpy(&h, r.Data.data(), sizeof h);
    auto g = names.groups.find(h.Group);
    std::string group = g == names.groups.end() ? std::to_string(h.Group) : g->second;
    std::string mess = std::to_string(h.Id);
    auto ids = names.messages.find(h.Group);
    if (ids != names.messages.end() && ids->second.count(h.Id)) mess = ids->second.at(h.Id);
    printf(" %s.%s src=%u dest=%u ref=%u len=%u\n", group.c_str(), mess.c_str(), h.SrcHandle, h.DestHandle,
           h.Reference, h.Len);
    if (!brief) PrintFields(names, r.Data.data() + sizeof h, r.Data.size() - sizeof h, 1, hex);
  } else if (contents == "Type" && names.contentsType.count(id)) {
    std::vector<FieldValue> decoded = DecodeRecord(names, names.contentsType.at(id), r.Data);
    auto format = names.formats.find(id);
    std::string fields = ListFields(decoded);
    // The display format replaces the Name=value list. Formats may end in a space, as "{0} -> {1}
    // " does, so trailing spaces are dropped before the length is appended.
    if (format != names.formats.end()) {
      fields = " " + FormatFields(format->second.first, format->second.second, decoded);
      while (fields.size() > 1 && fields.back() == ' ') fields.pop_back();
    }
    printf("%s%s\n", fields.c_str(), LengthText(r.Data.data(), r.Data.size(), hex).c_str());
  } else {
    printf("%s\n", LengthText(r.Data.data(), r.Data.size(), hex).c_str());
  }
}

}  // namespace

// Options are collected before a file is opened, so they apply to files named before them too. A
// file that fails sets the status to 1 without stopping the ones after it.
int main(int argc, char** argv) {
  bool hex = false, brief = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      fputs(USAGE, stdout);
      return 0;
    }
    if (!strcmp(argv[i], "--hex")) {
      hex = true;
    } else if (!strcmp(argv[i], "--brief")) {
      brief = true;
    } else if (argv[i][0] == '-') {
      fprintf(stderr, "qov-trace-read: unknown option %s\n%s", argv[i], USAGE);
      return 2;
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty()) {
    fputs(USAGE, stderr);
    return 2;
  }
  Names names = LoadNames();
  int status = 0;
  for (const std::string& file : files) {
    std::vector<KerTraceReadRec> records;
    std::string error;
    // Whatever records the reader delivered are listed even when it reports failure; the error
    // follows them.
    bool complete = KerTraceReadFile(file, &records, &error);
    printf("== %s: %zu records\n", file.c_str(), records.size());
    if (!records.empty() && records[0].Head.TraceId == KER_TRACE_TRACE_DESC) {
      std::string desc = Printable(records[0].Data);
      if (desc.find(KerTraceDictionarySum) == std::string::npos)
        printf("note: the trace names another dictionary; names may not match\n");
    }
    for (const KerTraceReadRec& r : records) PrintRecord(r, names, hex, brief);
    if (!complete) {
      fprintf(stderr, "qov-trace-read: %s\n", error.c_str());
      status = 1;
    }
  }
  return status;
}
