#include "renovo/pkg/notary/canonical_json.h"

#include <cstdio>

namespace renovo::notary {
namespace {

void AppendString(std::string& out, const std::string& text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void Append(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // nlohmann's object is a std::map keyed by std::string, so iteration is
      // already in byte order of the member names.
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, name);
        out.push_back(':');
        Append(out, member);
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, element);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::string:
      AppendString(out, value.get_ref<const std::string&>());
      break;
    default:
      // Numbers, booleans and null have a single textual form in nlohmann's writer.
      out += value.dump();
  }
}

}  // namespace

std::string Canonical(const nlohmann::json& value) {
  std::string out;
  Append(out, value);
  return out;
}

}  // namespace renovo::notary
