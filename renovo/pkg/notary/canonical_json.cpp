#include "renovo/pkg/notary/canonical_json.h"

#include "renovo/pkg/errors/sprintf.h"

namespace renovo::notary {
namespace {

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
        out += errors::QuoteJson(name);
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
      out += errors::QuoteJson(value.get_ref<const std::string&>());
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
