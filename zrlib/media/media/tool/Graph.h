// The text graph of zr-media-graph: elements (name, type, address, configuration) and the links
// between them, one statement per line.
//
//   # comment                                            (a '#' that begins a word)
//   element <name> <TYPE> [@<address>] [key=value ...]    ("double quotes" keep blanks in a word)
//   link <from>[.primary|.secondary|.audio|.raw] <to>[.primary|.secondary|.audio|.raw]
//   control <element> <word> ...                         (sent once every link is made)
//
// An address names the resource an element is opened at (a text address; kinds that take none
// are opened at their provider's default resource). A link carries audio from its first element to its second. Without a side, a link leaves an
// element from its secondary side and enters it on its primary side (two-path elements); one-path
// elements have a single side and ignore it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mediagraph {

struct GraphElement {
  std::string name;
  std::string type;  // a CDRI_E_TYPE name
  std::string address;
  std::map<std::string, std::string> config;
  int line = 0;

  const std::string* Find(const std::string& key) const {
    auto it = config.find(key);
    return it == config.end() ? nullptr : &it->second;
  }
};

// A link slot named explicitly, 0 included (the AV matrix's audio 0 and raw 1 ports).
constexpr uint32_t kGraphSlotExplicit = 0x100;

struct GraphLink {
  std::string from, to;
  uint32_t fromSlot = 0, toSlot = 0;  // 0: the default side; else a slot, or kGraphSlotExplicit | slot
  int line = 0;
};

// A control request to an element, in words the element's kind reads.
struct GraphControl {
  std::string element;
  std::vector<std::string> words;
  int line = 0;
};

struct Graph {
  std::vector<GraphElement> elements;
  std::vector<GraphLink> links;
  std::vector<GraphControl> controls;
  const GraphElement* Find(const std::string& name) const;
};

// Parses text; on a fault returns false with "line N: what" in error.
bool ParseGraph(const std::string& text, Graph* out, std::string* error);

}  // namespace mediagraph
