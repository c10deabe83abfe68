// Parsing of the zr-media-graph text graph: see Graph.h.
#include "zrlib/media/media/tool/Graph.h"

#include <set>
#include <sstream>

namespace mediagraph {

namespace {

// Slots of two-path elements (the stream framework's link slots); an RTP element's RTCP path is
// its third.
constexpr uint32_t kPrimary = 1, kSecondary = 2, kRtcp = 3;

// Splits a link end into element name and slot. No side gives 0, the default side, whereas "audio"
// gives 0x100 | 0 = 0x100, so that port 0 chosen on purpose stays distinct from no choice; "raw"
// gives 0x101. Only the first dot splits: "a.b.c" has the side "b.c" and is refused.
bool SplitSide(const std::string& word, std::string* name, uint32_t* slot, std::string* error) {
  size_t dot = word.find('.');
  *name = word.substr(0, dot);
  *slot = 0;
  if (dot == std::string::npos) return true;
  std::string side = word.substr(dot + 1);
  if (side == "primary") *slot = kPrimary;
  else if (side == "secondary") *slot = kSecondary;
  else if (side == "rtcp")
    *slot = kRtcp;
  else if (side == "audio") *slot = kGraphSlotExplicit | 0;
  else if (side == "raw") *slot = kGraphSlotExplicit | 1;
  else {
    *error = "unknown side \"" + side + "\" (primary, secondary, rtcp, audio or raw)";
    return false;
  }
  return true;
}

// Accepts 1 to 63 letters, digits, '_' or '-'. Leaving out the dot matters: SplitSide cuts a link
// end at its first dot, so a name holding one could not be linked.
bool ValidName(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  for (char c : s)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

// Words split at blanks; a double-quoted part may hold blanks (the quotes are dropped).
bool SplitWords(const std::string& line, std::vector<std::string>* out) {
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : line) {
    // A quote marks a word as begun even if nothing follows, so "" yields an empty word. Quotes
    // may also open in mid-word: path="a b".wav becomes the single word path=a b.wav.
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
      if (inWord) out->push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) out->push_back(word);
  return !quoted;
}

}  // namespace

// The pointer refers into the elements vector, so adding elements afterwards can invalidate it.
const GraphElement* Graph::Find(const std::string& name) const {
  for (const GraphElement& e : elements)
    if (e.name == name) return &e;
  return nullptr;
}

// Works in one pass and stops at the first fault. Elements must be declared above the links and
// controls that name them, since names holds only what was read so far. Results are appended to
// out, which is not cleared, and after a failure it keeps the statements already accepted.
bool ParseGraph(const std::string& text, Graph* out, std::string* error) {
  std::istringstream in(text);
  std::string raw;
  std::set<std::string> names;
  int line = 0;
  // Captures line by reference, so each message carries the number of the statement being read.
  auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(line) + ": " + what;
    return false;
  };
  while (std::getline(in, raw)) {
    ++line;
    // A comment starts at a '#' that begins a word ("*#" in a DTMF digit string is no comment).
    for (size_t hash = raw.find('#'); hash != std::string::npos; hash = raw.find('#', hash + 1))
      if (hash == 0 || raw[hash - 1] == ' ' || raw[hash - 1] == '\t') {
        raw.resize(hash);
        break;
      }
    std::vector<std::string> w;
    if (!SplitWords(raw, &w)) return fail("unbalanced double quote");
    if (w.empty()) continue;
    if (w[0] == "element") {
      if (w.size() < 3) return fail("element needs a name and a type");
      GraphElement e;
      e.name = w[1];
      e.type = w[2];
      e.line = line;
      if (!ValidName(e.name)) return fail("bad element name \"" + e.name + "\"");
      if (!names.insert(e.name).second) return fail("element \"" + e.name + "\" named twice");
      for (size_t i = 3; i < w.size(); ++i) {
        // An address is recognised only directly after the type; a later word starting with '@' is
        // held to the key=value form.
        if (w[i][0] == '@' && i == 3) {
          e.address = w[i].substr(1);
          continue;
        }
        size_t eq = w[i].find('=');
        if (eq == std::string::npos || eq == 0) return fail("expected key=value, got \"" + w[i] + "\"");
        if (!e.config.emplace(w[i].substr(0, eq), w[i].substr(eq + 1)).second)
          return fail("key \"" + w[i].substr(0, eq) + "\" given twice");
      }
      out->elements.push_back(std::move(e));
    } else if (w[0] == "link") {
      if (w.size() != 3) return fail("link needs exactly two ends");
      GraphLink l;
      l.line = line;
      std::string why;
      if (!SplitSide(w[1], &l.from, &l.fromSlot, &why) || !SplitSide(w[2], &l.to, &l.toSlot, &why)) return fail(why);
      if (!names.count(l.from)) return fail("unknown element \"" + l.from + "\"");
      if (!names.count(l.to)) return fail("unknown element \"" + l.to + "\"");
      // Compares names without sides, so linking x.secondary to x.primary is refused too.
      if (l.from == l.to) return fail("an element cannot be linked to itself");
      out->links.push_back(l);
    } else if (w[0] == "control") {
      // Three words at least means that a GraphControl has one or more words, which
      // SendMatrixControl relies on when it reads words[0].
      if (w.size() < 3) return fail("control needs an element and what to send");
      if (!names.count(w[1])) return fail("unknown element \"" + w[1] + "\"");
      out->controls.push_back(GraphControl{w[1], std::vector<std::string>(w.begin() + 2, w.end()), line});
    } else {
      return fail("unknown statement \"" + w[0] + "\" (element, link or control)");
    }
  }
  if (out->elements.empty()) {
    *error = "the graph has no elements";
    return false;
  }
  return true;
}

}  // namespace mediagraph
