/*
 * Turns a small template language into a tree of nodes once, then renders that tree as often as
 * needed. The source is literal text mixed with {{.Name}} values and {{if .Name}} blocks that may
 * hold an {{else}} and close with {{end}}. Parse checks each name against the sets the caller
 * passes, so a misspelled one fails at load time and not while a page is rendered. Execute only
 * walks the finished tree.
 */
#include "keyfold/internal/authorize/page_template.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "keyfold/pkg/util/util.h"

namespace keyfold::authorize {

struct PageTemplate::Node {
  enum Kind { Literal, Value, Condition } kind = Literal;
  std::string text;  // the literal text, or the name of the value or flag
  // Filled only for a Condition: `then` for a true flag, `otherwise` for a false one, left empty
  // when there is no else.
  std::vector<Node> then, otherwise;
};

namespace {

using Node = PageTemplate::Node;

class Parser {
 public:
  Parser(std::string_view source, const std::set<std::string>& texts, const std::set<std::string>& flags)
      : source_(source), texts_(texts), flags_(flags) {}

  // Reads nodes until the end of the source or an {{else}} / {{end}} action,
  // which is returned in `stop`.
  util::Status ParseList(std::vector<Node>& out, std::string& stop) {
    stop.clear();
    while (pos_ < source_.size()) {
      auto open = source_.find("{{", pos_);
      if (open != pos_) {
        auto end = open == std::string_view::npos ? source_.size() : open;
        out.push_back(Node{Node::Literal, std::string(source_.substr(pos_, end - pos_)), {}, {}});
        pos_ = end;
        continue;
      }
      auto close = source_.find("}}", open + 2);
      if (close == std::string_view::npos) return Fail("unclosed action");
      // For "{{ .UserName }}" at position 0, close is 13, the action trims to ".UserName" and pos_
      // moves on to 15.
      std::string action(util::TrimSpace(source_.substr(open + 2, close - open - 2)));
      pos_ = close + 2;
      if (action == "else" || action == "end") {
        stop = action;
        return {};
      }
      if (action.rfind("if ", 0) == 0) {
        std::string name(util::TrimSpace(std::string_view(action).substr(3)));
        if (name.empty() || name[0] != '.' || !flags_.count(name.substr(1)))
          return Fail("unknown flag " + name);
        Node node{Node::Condition, name.substr(1), {}, {}};
        std::string inner;
        // The nested call advances the same pos_ and clears inner first, so an else branch that
        // runs into the end of the source leaves inner empty and is reported as lacking its end. A
        // second else for the same if fails there too.
        if (auto st = ParseList(node.then, inner); !st) return st;
        if (inner == "else") {
          if (auto st = ParseList(node.otherwise, inner); !st) return st;
        }
        if (inner != "end") return Fail("{{if " + name + "}} without {{end}}");
        out.push_back(std::move(node));
        continue;
      }
      if (action.empty() || action[0] != '.' || !texts_.count(action.substr(1)))
        return Fail("unknown value {{" + action + "}}");
      out.push_back(Node{Node::Value, action.substr(1), {}, {}});
    }
    return {};
  }

  util::Error Fail(const std::string& what) const {
    auto line = 1 + std::count(source_.begin(), source_.begin() + static_cast<std::ptrdiff_t>(pos_), '\n');
    return util::Errorf("template line {}: {}", line, what);
  }

 private:
  std::string_view source_;
  std::size_t pos_ = 0;
  const std::set<std::string>& texts_;
  const std::set<std::string>& flags_;
};

// Literals go out as written because they are the page's own markup, while values are
// HTML-escaped. A value missing from data writes nothing, and a missing flag counts as false.
void Run(const std::vector<Node>& nodes, const TemplateData& data, std::string& out) {
  for (const auto& node : nodes) {
    switch (node.kind) {
      case Node::Literal:
        out += node.text;
        break;
      case Node::Value:
        if (auto it = data.texts.find(node.text); it != data.texts.end()) out += util::HtmlEscape(it->second);
        break;
      case Node::Condition: {
        auto it = data.flags.find(node.text);
        Run(it != data.flags.end() && it->second ? node.then : node.otherwise, data, out);
        break;
      }
    }
  }
}

}  // namespace

util::Result<PageTemplate> PageTemplate::Parse(std::string_view source, const std::set<std::string>& texts,
                                               const std::set<std::string>& flags) {
  Parser parser(source, texts, flags);
  auto nodes = std::make_shared<std::vector<Node>>();
  std::string stop;
  if (auto st = parser.ParseList(*nodes, stop); !st) return st.error();
  // Inside a condition, ParseList uses up else and end itself, so one that reaches this level
  // belongs to no if.
  if (!stop.empty()) return parser.Fail("unexpected {{" + stop + "}}");
  PageTemplate page;
  page.nodes_ = std::move(nodes);
  return page;
}

util::Result<PageTemplate> PageTemplate::ParseFile(const std::string& path,
                                                   const std::set<std::string>& texts,
                                                   const std::set<std::string>& flags) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Errorf("open {}: cannot read the file", path);
  std::stringstream text;
  text << in.rdbuf();
  auto page = Parse(text.str(), texts, flags);
  if (!page) return util::Errorf("{}: {}", path, page.error().Text());
  return page;
}

std::string PageTemplate::Execute(const TemplateData& data) const {
  std::string out;
  // A PageTemplate without nodes, such as one not filled by Parse, renders as an empty string.
  if (nodes_) Run(*nodes_, data, out);
  return out;
}

}  // namespace keyfold::authorize
