// qov-trace-read: lists the records of audio-server trace files with their time, core, trace id and
// the names the embedded type dictionary gives them.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zrlib/trace/ker_trace_read.h"

namespace {

// Lists trace files as text, one line per record. main reads the arguments, has LoadNames turn the
// embedded JSON dictionary into lookup maps once, then reads the files in turn and hands their
// records to PrintRecord, which picks a layout from the record's id, its contents type and its
// size. TimeText, Printable and Hex each turn one value into text. Only the exit status carries
// over from file to file, so one that fails to parse does not stop the next.
const char* USAGE =
    "Usage: qov-trace-read [--hex] FILE...\n"
    "Lists the records of trace files (<prefix>NNN.bin): time (UTC), core id, trace id and its name,\n"
    "then the contents: texts as written, traced messages by group and message name, other records\n"
    "by their length (with --hex, their bytes).\n"
    "  --hex    show the bytes of records that are not texts or messages\n"
    "  --help   show this text\n"
    "Exit status: 0 when every file parsed to its end, 1 otherwise, 2 on wrong arguments.\n";

struct Names {
  std::map<int, std::string> groups;
  std::map<int, std::map<int, std::string>> messages;  // group -> id -> name
  std::map<int, std::string> contents;                 // trace id -> ContentsType
};

// Parses with exceptions off: text that is not JSON gives an empty Names, and the listing then
// shows numbers in place of names. A group refers to its enumeration by id, so all enumerations
// are collected before the groups are read.
Names LoadNames() {
  Names names;
  nlohmann::json dict = nlohmann::json::parse(KerTraceDictionary,
                                              KerTraceDictionary + KerTraceDictionaryLength, nullptr, false);
  if (dict.is_discarded()) return names;
  std::map<int, std::map<int, std::string>> enums;
  for (const auto& e : dict["Enums"])
    if (e.is_object())
      for (const auto& item : e["Items"]) enums[e["Id"].get<int>()][item["Id"].get<int>()] = item["Val"];
  for (const auto& g : dict["MessGroups"]) {
    if (!g.is_object()) continue;
    names.groups[g["Id"].get<int>()] = g["Name"];
    // An enumeration id that was not collected yields an empty map here, and messages of that
    // group then print their numeric id.
    names.messages[g["Id"].get<int>()] = enums[g["IdEnum"].get<int>()];
  }
  for (const auto& t : dict["TraceIds"])
    if (t.is_object()) names.contents[t["Id"].get<int>()] = t["ContentsType"];
  return names;
}

std::string TimeText(uint64_t t) {
  // The flag bit is cleared before the call to itself, so the recursion is at most one level deep.
  if (t & KER_TRACE_INTRO_TIME_BIT) return "intro " + TimeText(t & ~KER_TRACE_INTRO_TIME_BIT);
  // The number of 100 ns steps from 1601 to 1970. For t = 116444736010000001 the difference is
  // 10000001, which is one second and one step, so the time part reads 00:00:01.0000001. A smaller
  // t is printed as a plain number.
  const uint64_t epochOffset = 116444736000000000ull;
  if (t < epochOffset) return std::to_string(t);
  time_t seconds = time_t((t - epochOffset) / 10000000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char text[64];
  size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  snprintf(text + n, sizeof text - n, ".%07u", unsigned((t - epochOffset) % 10000000));
  return text;
}

std::string Printable(const std::vector<uint8_t>& data) {
  std::string text;
  for (uint8_t c : data) {
    // The text ends at the first zero byte, so padding behind it does not show.
    if (c == 0) break;
    // Bytes from 128 up pass unchanged, which keeps UTF-8 readable; a line break becomes '|' so
    // that the record stays on one line.
    text += (c >= 32 && c < 127) || c >= 128 ? char(c) : c == '\n' ? '|' : '.';
  }
  return text;
}

std::string Hex(const std::vector<uint8_t>& data) {
  std::string text;
  char byte[4];
  for (uint8_t c : data) {
    snprintf(byte, sizeof byte, "%02x ", c);
    text += byte;
  }
  return text;
}

void PrintRecord(const KerTraceReadRec& r, const Names& names, bool hex) {
  uint16_t id = r.Head.TraceId;
  const char* idName = id < KER_TRACE_ID_COUNT ? KerTraceIdNames[id] : "?";
  printf("%s core=%u id=%u %s", TimeText(r.Head.Time).c_str(), r.Head.CoreId, id, idName);
  auto kind = names.contents.find(id);
  std::string contents = kind == names.contents.end() ? "" : kind->second;
  // A record with this id but another size is not read as a counter and goes on to the later
  // branches.
  if (id == KER_TRACE_LOST && r.Data.size() == 4) {
    uint32_t n;
    memcpy(&n, r.Data.data(), 4);
    printf(" lost=%u\n", n);
  } else if (contents == "String" || id == KER_TRACE_LOG) {
    printf(" \"%s\"\n", Printable(r.Data).c_str());
  } else if (contents == "Message" && r.Data.size() >= sizeof(KerTraceMessHead)) {
    KerTraceMessHead h;
    // Copied out because a byte vector gives no alignment for the struct; the branch condition has
    // already made sure that the whole head is there.
    memcpy(&h, r.Data.data(), sizeof h);
    auto g = names.groups.find(h.Group);
    std::string group = g == names.groups.end() ? std::to_string(h.Group) : g->second;
    std::string mess = std::to_string(h.Id);
    auto ids = names.messages.find(h.Group);
    if (ids != names.messages.end() && ids->second.count(h.Id)) mess = ids->second.at(h.Id);
    printf(" %s.%s src=%u dest=%u ref=%u len=%u\n", group.c_str(), mess.c_str(), h.SrcHandle, h.DestHandle,
           h.Reference, h.Len);
  } else {
    printf(" len=%zu%s%s\n", r.Data.size(), hex ? " " : "", hex ? Hex(r.Data).c_str() : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool hex = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      fputs(USAGE, stdout);
      return 0;
    }
    if (!strcmp(argv[i], "--hex")) {
      hex = true;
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
    bool complete = KerTraceReadFile(file, &records, &error);
    printf("== %s: %zu records\n", file.c_str(), records.size());
    if (!records.empty() && records[0].Head.TraceId == KER_TRACE_TRACE_DESC) {
      std::string desc = Printable(records[0].Data);
      if (desc.find(KerTraceDictionarySum) == std::string::npos)
        printf("note: the trace names another dictionary; names may not match\n");
    }
    for (const KerTraceReadRec& r : records) PrintRecord(r, names, hex);
    // The records that were returned are listed above even when the file did not parse to its end;
    // the error follows on stderr and the remaining files are still read.
    if (!complete) {
      fprintf(stderr, "qov-trace-read: %s\n", error.c_str());
      status = 1;
    }
  }
  return status;
}
