/*
 * Fills a record from a YAML file and from environment variables, and writes it out as JSON or as
 * one line of text. A Schema drives all of it: each field carries a typed pointer into the
 * caller's record, and small visitors pick the conversion for that type. The readers write
 * straight through those pointers, so the record must outlive the schema, and a reader that
 * returns an error may already have changed some fields. Whichever reader runs last wins for a
 * field that both supply. The key warnings use the same key rule as the YAML reader, so the two
 * agree on what is known.
 */
#include "keyfold/pkg/configuration/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace keyfold::configuration {

using util::Error;
using util::Errorf;
using util::Result;

// The returned fields point into this object, so they must not be used after it is destroyed, and
// a copy of the object needs its own call. The YAML keys are empty, so UseVqsProxy is read from
// "usevqsproxy".
std::vector<Field> Features::Fields() {
  return {
      {"UseVqsProxy", "", "USE_VQS_PROXY", &UseVqsProxy},
      {"UseTelemetry", "", "USE_TELEMETRY", &UseTelemetry},
      {"UseAuditLogs", "", "USE_AUDIT_LOGS", &UseAuditLogs},
      {"UseAlarmLogs", "", "USE_ALARM_LOGS", &UseAlarmLogs},
  };
}

namespace {

// The cast matters because passing a negative char to isxdigit is undefined.
bool IsHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Whether the text parses as a URL reference: no control characters, valid
// percent escapes, a scheme (when present) that starts with a letter, and a
// numeric port after the host.
bool IsUrlReference(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == '%') {
      // An escape needs two more characters: in "a%41" the percent sign is at 1 and 1 + 2 is below
      // the size 4, while "a%4" fails.
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
    }
  }
  std::string_view rest = text;
  size_t colon = rest.find(':');
  size_t firstSpecial = rest.find_first_of("/?#");
  // A colon can end a scheme only when it comes before any slash, question mark or hash; in
  // "//host:80" it belongs to the port.
  if (colon != std::string_view::npos && (firstSpecial == std::string_view::npos || colon < firstSpecial)) {
    if (colon == 0) return false;  // missing protocol scheme
    std::string_view scheme = rest.substr(0, colon);
    bool validScheme = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0;
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
        validScheme = false;
    }
    if (validScheme) rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information is cut off first, so a colon inside "user:word@host" is not taken for the
    // start of the port.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    // A bracketed IPv6 host has colons of its own, so the port is looked for only after the
    // closing bracket: "[::1]:8443" gives "8443".
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return false;
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return false;
        port = after.substr(1);
      }
    } else {
      size_t portColon = authority.rfind(':');
      if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
      // Without a port, portColon is npos and substr returns the whole authority as the host.
      std::string_view host = authority.substr(0, portColon);
      for (char c : host) {
        if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
            c == '^' || c == '`')
          return false;
      }
    }
    // An empty port passes, so "host:" is accepted just like "host".
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  return true;
}

}  // namespace

// All parts are checked before Origins is assigned, so a bad part leaves the former list in place.
Status OriginDecoder::Decode(const std::string& value) {
  std::vector<std::string> parts = util::Split(value, ",");
  for (const auto& part : parts) {
    if (part != "*" && !IsUrlReference(part)) return Errorf("invalid origin: {}", util::Quote(part));
  }
  Origins = std::move(parts);
  return {};
}

namespace {

// Both ReadConfigFile and UnknownKeys go through this rule; if they differed, a key could be read
// and still be reported as unknown.
std::string YamlKey(const Field& f) {
  return f.yamlKey.empty() ? util::ToLower(f.name) : f.yamlKey;
}

// Supplies the type names for YAML and environment errors. Like the other visitors here, it needs
// an overload for each FieldRef alternative, and adding a type to the variant does not compile
// until they all have one.
std::string TypeName(const FieldRef& ref) {
  struct V {
    std::string operator()(int*) const { return "int"; }
    std::string operator()(int64_t*) const { return "int64"; }
    std::string operator()(double*) const { return "float64"; }
    std::string operator()(std::string*) const { return "string"; }
    std::string operator()(bool*) const { return "bool"; }
    std::string operator()(Duration*) const { return "duration"; }
    std::string operator()(std::vector<std::string>*) const { return "[]string"; }
    std::string operator()(OriginDecoder*) const { return "OriginDecoder"; }
  };
  return std::visit(V{}, ref);
}

// --- YAML ---

std::string YamlTag(const YAML::Node& node) {
  if (node.IsSequence()) return "!!seq";
  if (node.IsMap()) return "!!map";
  return "!!str";
}

std::string YamlShown(const YAML::Node& node) {
  if (node.IsScalar()) return "`" + node.Scalar() + "`";
  return "";
}

// Declared ahead because the YAML decoding uses it before its definition further down.
Result<int64_t> ParseInteger(std::string_view text, int bits);

// Converts one YAML node to the type of the field. Each overload assigns only after its conversion
// succeeded, so on an error the field keeps its value.
Status DecodeYamlScalarInto(const YAML::Node& node, const FieldRef& ref) {
  // The parser counts lines from zero, hence the + 1.
  auto typeError = [&] {
    std::string shown = YamlShown(node);
    return Errorf("line {}: cannot unmarshal {}{} into {}", node.Mark().line + 1, YamlTag(node),
                  shown.empty() ? "" : " " + shown, TypeName(ref));
  };
  struct V {
    const YAML::Node& node;
    const std::function<Error()>& typeError;
    Status operator()(int* p) const {
      if (!node.IsScalar()) return typeError();
      auto v = ParseInteger(node.Scalar(), 64);
      // Parsing with 64 bits and then checking the range gives a value such as 3000000000 the
      // usual type error instead of cutting it to fit.
      if (!v || *v < INT32_MIN || *v > INT32_MAX) return typeError();
      *p = static_cast<int>(*v);
      return {};
    }
    Status operator()(int64_t* p) const {
      if (!node.IsScalar()) return typeError();
      auto v = ParseInteger(node.Scalar(), 64);
      if (!v) return typeError();
      *p = *v;
      return {};
    }
    Status operator()(double* p) const {
      if (!node.IsScalar()) return typeError();
      try {
        *p = node.as<double>();
      } catch (const YAML::Exception&) {
        return typeError();
      }
      return {};
    }
    Status operator()(std::string* p) const {
      if (!node.IsScalar()) return typeError();
      *p = node.Scalar();
      return {};
    }
    Status operator()(bool* p) const {
      if (!node.IsScalar()) return typeError();
      // The YAML library also takes words such as "yes" and "on", which ParseBool refuses for
      // environment variables.
      try {
        *p = node.as<bool>();
      } catch (const YAML::Exception&) {
        return typeError();
      }
      return {};
    }
    Status operator()(Duration* p) const {
      if (!node.IsScalar()) return typeError();
      // A plain integer is taken as a count of Duration ticks, the form FieldJson writes; other
      // text goes to ParseDuration.
      if (auto n = ParseInteger(node.Scalar(), 64)) {
        *p = Duration(*n);
        return {};
      }
      auto d = util::ParseDuration(node.Scalar());
      if (!d) return typeError();
      *p = *d;
      return {};
    }
    Status operator()(std::vector<std::string>* p) const {
      if (!node.IsSequence()) return typeError();
      // The list is built aside, so an item that is not a scalar does not leave the field half
      // filled.
      std::vector<std::string> out;
      for (const auto& item : node) {
        if (!item.IsScalar()) return typeError();
        out.push_back(item.Scalar());
      }
      *p = std::move(out);
      return {};
    }
    // In YAML, origins are a sequence like any other string list, not one comma-separated text as
    // in the environment.
    Status operator()(OriginDecoder* p) const { return (*this)(&p->Origins); }
  };
  std::function<Error()> te = typeError;
  return std::visit(V{node, te}, ref);
}

}  // namespace

// Walks the schema, not the file, so each field looks up its own key. Problems with single values
// are collected and reported together, while an unreadable file or a wrong root type ends the call
// before any field is touched.
Status ReadConfigFile(const Schema& schema, const std::string& path) {
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  std::ifstream in(cleaned, std::ios::in | std::ios::binary);
  // The directory test is needed because opening a directory for reading can succeed on Linux.
  if (cleaned.empty() || !in.is_open() || std::filesystem::is_directory(cleaned)) {
    return Errorf("unable to read configuration file from {}", path);
  }
  std::stringstream text;
  text << in.rdbuf();
  YAML::Node root;
  try {
    root = YAML::Load(text.str());
  } catch (const YAML::Exception& e) {
    return Errorf("unable to decode configuration file yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
  // An empty file, or one holding only comments, parses to a null node and is reported as an
  // error.
  if (root.IsNull() || !root.IsDefined()) return Error("unable to decode configuration file EOF");
  if (!root.IsMap()) {
    return Errorf(
        "unable to decode configuration file yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into "
        "Configuration",
        root.Mark().line + 1, YamlTag(root));
  }
  std::vector<std::string> errors;
  for (const auto& section : schema) {
    // The lookup goes through a const reference, so a missing key yields an undefined node and the
    // tree is not altered.
    const YAML::Node& constRoot = root;
    const YAML::Node node = section.name.empty() ? constRoot : constRoot[section.yamlKey];
    if (!section.name.empty()) {
      // IsDefined has to come first: asking the node of a missing key for its type throws. A
      // section that is present but null is skipped like an absent one.
      if (!node.IsDefined() || node.IsNull()) continue;
      if (!node.IsMap()) {
        errors.push_back(fmt::format("line {}: cannot unmarshal {} into {}", node.Mark().line + 1,
                                     YamlTag(node), section.name));
        continue;
      }
    }
    for (const auto& field : section.fields) {
      const YAML::Node value = node[YamlKey(field)];
      // An explicit null leaves the field's value alone, as a missing key does.
      if (!value.IsDefined() || value.IsNull()) continue;
      if (auto st = DecodeYamlScalarInto(value, field.ref); !st) errors.push_back(st.error().Text());
    }
  }
  if (!errors.empty()) {
    std::string joined = "yaml: unmarshal errors:";
    for (const auto& e : errors) joined += "\n  " + e;
    return Errorf("unable to decode configuration file {}", joined);
  }
  return {};
}

// --- unknown keys ---

namespace {

// Counts the single-character insertions, deletions and replacements that turn a into b, keeping
// one row of the table. For "ab" and "b" the row goes from 0 1 to 1 1 and then 2 1, so the result
// is 1.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old cell must be saved before it is overwritten, because it is the diagonal neighbour
      // of the next column.
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The shown text may carry the section in front, while key is the bare name that is compared.
// There is no distance limit, so a suggestion is missing only when there are no non-empty
// candidates.
std::string UnknownKeyWarning(const std::string& shown, const std::string& key,
                              const std::vector<std::string>& known) {
  std::string nearest;
  std::size_t best = SIZE_MAX;
  for (const auto& candidate : known) {
    // Lookup is case-sensitive, so "Port" is reported as unknown; lowering it here gives "port"
    // distance 0 and makes it the suggestion.
    std::size_t d = EditDistance(util::ToLower(key), candidate);
    // The strict comparison keeps the first candidate in schema order when several are equally
    // near.
    if (d < best) best = d, nearest = candidate;
  }
  std::string text = "unknown configuration key " + util::Quote(shown);
  if (!nearest.empty()) text += " (did you mean " + util::Quote(nearest) + "?)";
  return text;
}

}  // namespace

// Goes the other way from ReadConfigFile: it walks the keys in the file and looks each one up in
// the schema. It changes no field.
std::vector<std::string> UnknownKeys(const Schema& schema, const std::string& path,
                                     const std::vector<std::string>& alsoKnown) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(std::filesystem::path(path).lexically_normal().string());
  } catch (const YAML::Exception&) {
    return {};
  }
  if (!root.IsMap()) return {};
  // The known top-level names are the caller's extras, the keys of named sections and the field
  // keys of unnamed sections.
  std::vector<std::string> topLevel = alsoKnown;
  for (const auto& section : schema) {
    if (!section.name.empty()) {
      topLevel.push_back(section.yamlKey);
    } else {
      for (const auto& field : section.fields) topLevel.push_back(YamlKey(field));
    }
  }
  std::vector<std::string> warnings;
  for (const auto& entry : root) {
    std::string key = entry.first.Scalar();
    const Section* section = nullptr;
    for (const auto& s : schema) {
      if (!s.name.empty() && s.yamlKey == key) section = &s;
    }
    // A key that is no section may still be a top-level field or one of the caller's extras;
    // neither has inner keys to check.
    if (section == nullptr) {
      if (std::find(topLevel.begin(), topLevel.end(), key) == topLevel.end())
        warnings.push_back(UnknownKeyWarning(key, key, topLevel));
      continue;
    }
    if (!entry.second.IsMap()) continue;  // ReadConfigFile reports it
    std::vector<std::string> fields;
    for (const auto& field : section->fields) fields.push_back(YamlKey(field));
    for (const auto& inner : entry.second) {
      std::string name = inner.first.Scalar();
      if (std::find(fields.begin(), fields.end(), name) == fields.end())
        warnings.push_back(UnknownKeyWarning(key + "." + name, name, fields));
    }
  }
  return warnings;
}

// --- environment ---

namespace {

// Accepts a sign, the prefixes 0x, 0o and 0b, and a bare leading zero for octal, so "010" is 8 and
// "08" is an error. The result must fit a signed number of the given bits.
Result<int64_t> ParseInteger(std::string_view text, int bits) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x')
      base = 16, prefixed = true;
    else if (p == 'o')
      base = 8, prefixed = true;
    else if (p == 'b')
      base = 2, prefixed = true;
    else
      base = 8;
  }
  if (prefixed) s.remove_prefix(2);
  std::string digits;
  // Starting with '_' after a prefix makes "0x" alone fail the check after the loop, while "0x_ff"
  // is still accepted.
  char previous = prefixed ? '_' : 0;
  for (char c : s) {
    if (c == '_') {
      // Underscores are refused in plain decimal numbers: "1_000" fails, but "0x1_000" and "0_17"
      // pass.
      if (!prefixed && base != 8) return Error("invalid syntax");
      if (previous == '_' && !digits.empty()) return Error("invalid syntax");
      previous = c;
      continue;
    }
    digits.push_back(c);
    previous = c;
  }
  if (digits.empty() || previous == '_') return Error("invalid syntax");
  unsigned __int128 value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return Error("invalid syntax");
    if (d >= base) return Error("invalid syntax");
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Checking after every digit keeps the value near 64 bits, so the 128-bit arithmetic cannot
    // wrap however long the text is.
    if (value > (static_cast<unsigned __int128>(1) << 64)) return Error("value out of range");
  }
  // For 32 bits the limit is 2147483648: that magnitude is allowed with a minus sign and refused
  // without one.
  unsigned __int128 limit = static_cast<unsigned __int128>(1) << (bits - 1);
  if ((!negative && value >= limit) || (negative && value > limit)) return Error("value out of range");
  // Subtracting 1 before negating avoids overflow for the lowest number: 2^63 becomes 2^63 - 1, is
  // negated, and the last - 1 gives -2^63. For "-0" the unsigned subtraction wraps, the cast gives
  // -1 and the result is 0.
  int64_t v = negative ? -static_cast<int64_t>(value - 1) - 1 : static_cast<int64_t>(value);
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Error("invalid syntax");
}

// strtod alone would skip leading spaces, read hexadecimal and stop at the first odd character, so
// the checks after it refuse all three.
Result<double> ParseFloat(const std::string& s) {
  if (s.empty()) return Error("invalid syntax");
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || s.find_first_of("xXpP") != std::string::npos ||
      std::isspace(static_cast<unsigned char>(s[0]))) {
    return Error("invalid syntax");
  }
  // ERANGE is also set for numbers too small to represent; those are accepted as the tiny or zero
  // result, and only an overflow to infinity is refused.
  if (errno == ERANGE && std::isinf(v)) return Error("value out of range");
  return v;
}

// The counterpart of DecodeYamlScalarInto for one environment text. A field is assigned only after
// its text was parsed.
Status AssignFromText(const FieldRef& ref, const std::string& value) {
  struct V {
    const std::string& value;
    Status operator()(int* p) const {
      // The 32-bit limit makes the cast below lossless.
      auto v = ParseInteger(value, 32);
      if (!v) return Errorf("parsing {}: {}", util::Quote(value), v.error().Text());
      *p = static_cast<int>(*v);
      return {};
    }
    Status operator()(int64_t* p) const {
      auto v = ParseInteger(value, 64);
      if (!v) return Errorf("parsing {}: {}", util::Quote(value), v.error().Text());
      *p = *v;
      return {};
    }
    Status operator()(double* p) const {
      auto v = ParseFloat(value);
      if (!v) return Errorf("parsing {}: {}", util::Quote(value), v.error().Text());
      *p = *v;
      return {};
    }
    Status operator()(std::string* p) const {
      *p = value;
      return {};
    }
    Status operator()(bool* p) const {
      auto v = ParseBool(value);
      if (!v) return Errorf("parsing {}: {}", util::Quote(value), v.error().Text());
      *p = *v;
      return {};
    }
    Status operator()(Duration* p) const {
      auto v = util::ParseDuration(value);
      if (!v) return v.error();
      *p = *v;
      return {};
    }
    Status operator()(std::vector<std::string>* p) const {
      // Blank text clears the list, so a variable that is set but empty can remove entries that
      // came from the file.
      if (util::TrimSpace(value).empty()) {
        p->clear();
      } else {
        *p = util::Split(value, ",");
      }
      return {};
    }
    Status operator()(OriginDecoder* p) const { return p->Decode(value); }
  };
  return std::visit(V{value}, ref);
}

}  // namespace

// Stops at the first value that cannot be converted; fields assigned before it keep their new
// values.
Status ReadConfigFromEnv(const Schema& schema) {
  for (const auto& section : schema) {
    std::string prefix = util::ToUpper(section.name);
    for (const auto& field : section.fields) {
      // A field MtlsPort in section Server without its own variable name is read from
      // SERVER_MTLSPORT.
      std::string base = field.envName.empty() ? util::ToUpper(field.name) : field.envName;
      std::vector<std::string> names;
      names.push_back(prefix.empty() ? base : prefix + "_" + base);
      // The bare name is a second choice only for a field with its own variable name in a named
      // section; in an unnamed section the first name is already bare.
      if (!field.envName.empty() && !prefix.empty()) names.push_back(field.envName);
      for (const auto& name : names) {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) continue;
        if (auto st = AssignFromText(field.ref, value); !st) {
          return Errorf(
              "Unable to read configuration from environment assigning {} to {}: converting '{}' to type "
              "{}. details: {}",
              name, field.name, value, TypeName(field.ref), st.error().Text());
        }
        // The first variable that is set decides, even when empty, so the bare name cannot
        // override the prefixed one.
        break;
      }
    }
  }
  return {};
}

// --- output ---

namespace {

nlohmann::ordered_json FieldJson(const FieldRef& ref) {
  struct V {
    nlohmann::ordered_json operator()(int* p) const { return *p; }
    nlohmann::ordered_json operator()(int64_t* p) const { return *p; }
    // 2.0 becomes 2 and 0.5 stays as it is. The 1e15 bound keeps the cast within int64 and the
    // whole number exact.
    nlohmann::ordered_json operator()(double* p) const {
      // Whole numbers print without a fraction, as the readers write them.
      if (std::isfinite(*p) && std::floor(*p) == *p && std::fabs(*p) < 1e15) return static_cast<int64_t>(*p);
      return *p;
    }
    nlohmann::ordered_json operator()(std::string* p) const { return *p; }
    nlohmann::ordered_json operator()(bool* p) const { return *p; }
    nlohmann::ordered_json operator()(Duration* p) const { return static_cast<int64_t>(p->count()); }
    nlohmann::ordered_json operator()(std::vector<std::string>* p) const {
      // An empty list is written as null, not as an empty array.
      if (p->empty()) return nullptr;
      return *p;
    }
    nlohmann::ordered_json operator()(OriginDecoder* p) const { return (*this)(&p->Origins); }
  };
  return std::visit(V{}, ref);
}

// Text for people to read: durations are formatted and list items are separated by spaces, so an
// item containing a space cannot be told from two.
std::string FieldText(const FieldRef& ref) {
  struct V {
    std::string operator()(int* p) const { return std::to_string(*p); }
    std::string operator()(int64_t* p) const { return std::to_string(*p); }
    std::string operator()(double* p) const { return fmt::format("{}", *p); }
    std::string operator()(std::string* p) const { return *p; }
    std::string operator()(bool* p) const { return *p ? "true" : "false"; }
    std::string operator()(Duration* p) const { return util::FormatDuration(*p); }
    std::string operator()(std::vector<std::string>* p) const {
      std::string out = "[";
      for (size_t i = 0; i < p->size(); ++i) out += (i ? " " : "") + (*p)[i];
      return out + "]";
    }
    std::string operator()(OriginDecoder* p) const { return (*this)(&p->Origins); }
  };
  return std::visit(V{}, ref);
}

}  // namespace

// The ordered JSON type keeps insertion order, so members follow the schema. Members are named by
// the field and section names, not by their YAML keys.
std::string ToJson(const Schema& schema) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& section : schema) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    for (const auto& field : section.fields) obj[field.name] = FieldJson(field.ref);
    if (section.name.empty()) {
      // Fields of an unnamed section go straight into the root object, where a repeated name
      // replaces the earlier value.
      for (auto& [k, v] : obj.items()) root[k] = v;
    } else {
      root[section.name] = std::move(obj);
    }
  }
  // dump throws when a string is not valid UTF-8; WriteConfigToFile catches that, while direct
  // callers of ToJson must handle it themselves.
  return root.dump(2);
}

std::string ToText(const Schema& schema) {
  std::string out = "{";
  bool firstSection = true;
  for (const auto& section : schema) {
    std::string fields;
    for (size_t i = 0; i < section.fields.size(); ++i) {
      fields += (i ? " " : "") + section.fields[i].name + ":" + FieldText(section.fields[i].ref);
    }
    out += firstSection ? "" : " ";
    firstSection = false;
    out += section.name.empty() ? fields : section.name + ":{" + fields + "}";
  }
  return out + "}";
}

// The text is produced before the file is opened, because opening truncates it and a failed
// conversion must not cost the existing contents. The mode passed to open affects only a newly
// created file, so fchmod sets it on one that already existed.
Status WriteConfigToFile(const Schema& schema, const std::string& path) {
  std::string text;
  try {
    text = ToJson(schema);
  } catch (const nlohmann::json::exception& e) {
    return Errorf("unable to convert config to json {}", e.what());
  }
  // Owner-only: the file tells where the keys are and how the server is set up.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("unable to create configuration file open {}: {}", path, std::strerror(errno));
  (void)::fchmod(fd, 0600);
  size_t written = 0;
  // write may take only part of the text, so the loop goes on from the offset reached.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      // A call interrupted by a signal before writing anything is simply repeated.
      if (errno == EINTR) continue;
      // errno is saved because close may overwrite it before the message is built.
      int err = errno;
      ::close(fd);
      return Errorf("unable to write to configuration file write {}: {}", path, std::strerror(err));
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace keyfold::configuration
