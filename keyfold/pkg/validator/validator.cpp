/*
 * Checks records against comma-separated rule texts and turns the failures into messages.
 * Templates are parsed once at construction into literal and field parts, so a bad template is
 * refused before validation starts. Validate walks the fields first and then runs the record rules
 * registered for the type, appending their errors to the same list. GetErrorBag reduces that list
 * to one error per field with the last one winning, which is how a record rule replaces a field
 * failure. The bag functions then fill in the templates and sort the messages.
 */
#include "keyfold/pkg/validator/validator.h"

#include <curl/curl.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <set>

#include "keyfold/pkg/util/util.h"

namespace keyfold::validator {
namespace {

// Lengths are in code points: "äöü" has six bytes in UTF-8 and counts as 3.
std::size_t CountCharacters(std::string_view text) {
  // UTF-8: count every byte that does not continue a character.
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

std::optional<std::size_t> ParseCount(const std::string& param) {
  // Nine digits at most keep the number within range of std::stoul, so it cannot throw. With no
  // result, the min or max rule that asked for the count fails.
  if (param.empty() || param.size() > 9 || !std::all_of(param.begin(), param.end(), ::isdigit))
    return std::nullopt;
  return static_cast<std::size_t>(std::stoul(param));
}

bool IsAbsoluteUrl(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  // The flag admits schemes that libcurl cannot transfer. No default scheme is requested, so a
  // relative text such as "/relative/path" does not parse.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  char* host = nullptr;
  bool hasHost =
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && host[0] != '\0';
  // libcurl allocates the host text, so it has to be released with curl_free, which accepts null
  // when the lookup failed.
  curl_free(host);
  return hasHost;
}

// FullMatch ties the pattern to the whole text, and only lower-case hex digits are accepted. The
// pattern is compiled once, on first use.
bool IsUuid(const std::string& text) {
  static const RE2 pattern("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return RE2::FullMatch(text, pattern);
}

bool IsUuid4(const std::string& text) {
  // Narrower than the plain form: the third group must start with 4 and the fourth with 8, 9, a or
  // b.
  static const RE2 pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return RE2::FullMatch(text, pattern);
}

struct ParsedRule {
  std::string name;
  std::string param;
};

// "min=3,dive" becomes {min, 3} and {dive, ""}. Only the first '=' splits, so a parameter may
// contain '=' but not a comma. Empty parts are dropped, so an empty text means no rules.
std::vector<ParsedRule> ParseRules(std::string_view rules) {
  std::vector<ParsedRule> parsed;
  for (const auto& part : util::Split(rules, ",")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      parsed.push_back({part, ""});
    } else {
      parsed.push_back({part.substr(0, eq), part.substr(eq + 1)});
    }
  }
  return parsed;
}

// Parses "{{.Name}}" actions; any other use of "{{" does not parse.
util::Result<std::vector<std::pair<bool, std::string>>> ParseTemplate(const std::string& name,
                                                                      const std::string& text) {
  // The flag is true for a field name and false for literal text: "{{.Field}} must have" becomes
  // {true, "Field"}, {false, " must have"}.
  std::vector<std::pair<bool, std::string>> parts;
  std::size_t at = 0;
  while (at < text.size()) {
    auto open = text.find("{{", at);
    if (open == std::string::npos) {
      parts.emplace_back(false, text.substr(at));
      break;
    }
    if (open > at) parts.emplace_back(false, text.substr(at, open - at));
    auto close = text.find("}}", open + 2);
    if (close == std::string::npos) return util::Error("template: " + name + ": unclosed action");
    // Trimming allows spaces inside the braces, as in "{{ .Field }}".
    auto action = std::string(util::TrimSpace(std::string_view(text).substr(open + 2, close - open - 2)));
    static const RE2 fieldAction(R"(\.[A-Za-z_][A-Za-z0-9_]*)");
    if (!RE2::FullMatch(action, fieldAction)) {
      return util::Error("template: " + name + ": unexpected action " + util::Quote(action));
    }
    // Drops the leading dot, leaving the bare name that getCustomError compares.
    parts.emplace_back(true, action.substr(1));
    at = close + 2;
  }
  return parts;
}

}  // namespace

FieldValue FieldValue::Text(std::string text) {
  FieldValue v;
  v.text_ = std::move(text);
  return v;
}

FieldValue FieldValue::List(std::vector<std::string> list) {
  FieldValue v;
  v.isList_ = true;
  v.list_ = std::move(list);
  return v;
}

// Absent is kept apart from empty: "required" accepts an empty list but not an absent one, and
// "omitempty" skips only the absent one.
FieldValue FieldValue::AbsentList() {
  FieldValue v;
  v.isList_ = true;
  v.absent_ = true;
  return v;
}

FieldValue FieldValue::OptionalList(const std::optional<std::vector<std::string>>& list) {
  return list ? List(*list) : AbsentList();
}

// Entries are separated by spaces inside brackets, as in "[a b]". The same text is handed to rules
// that have no list form of their own.
std::string FieldValue::ToString() const {
  if (!isList_) return text_;
  std::string out = "[";
  for (std::size_t i = 0; i < list_.size(); ++i) out += (i ? " " : "") + list_[i];
  return out + "]";
}

std::string JsonName(std::string_view jsonTag) {
  // Without a comma, find returns npos and substr takes the whole tag.
  auto name = jsonTag.substr(0, jsonTag.find(','));
  return name == "-" ? std::string() : std::string(name);
}

void ErrorBag::Add(validationError error) {
  // The key is copied first because error is moved from in the next statement. A later error for
  // the same field replaces the earlier one.
  auto field = error.Field;
  errors_.insert_or_assign(field, std::move(error));
}

ErrorBag ErrorBag::GetErrorsFor(const std::vector<std::string>& fields) const {
  ErrorBag subset;
  for (const auto& field : fields) {
    auto it = errors_.find(field);
    if (it != errors_.end()) subset.Add(it->second);
  }
  return subset;
}

// Returns a pointer into the record's fields, or null when no field has that name, so callers must
// check unless they know the record.
const FieldValue* StructLevel::Get(std::string_view jsonName) const {
  for (const auto& field : record_.fields)
    if (JsonName(field.jsonTag) == jsonName) return &field.value;
  return nullptr;
}

void StructLevel::ReportError(const std::string& fieldName, const std::string& structName,
                              const std::string& ruleText) {
  // The rule text takes the place of the rule name, so it selects the template and is what
  // {{.Rule}} prints. The value and the parameter stay empty.
  errors_.push_back(validationError{fieldName, structName, "", ruleText, ""});
}

util::Result<Validator> Validator::New(const std::map<std::string, std::string>& templates,
                                       std::map<std::string, PlainRule> plainRules,
                                       std::map<std::string, ContextRule> contextRules) {
  // getCustomError falls back to this template without checking that it exists.
  if (!templates.count("default")) {
    return util::Error("Validation templates must at least have a \"default\" template");
  }
  Validator v;
  for (const auto& [name, text] : templates) {
    auto parsed = ParseTemplate(name, text);
    if (!parsed.ok()) return parsed.error();
    v.templates_[name] = std::move(parsed).value();
  }
  v.plainRules_ = std::move(plainRules);
  v.contextRules_ = std::move(contextRules);
  return v;
}

void Validator::RegisterStructValidation(const std::string& typeName, StructRule rule) {
  // Several rules may be added for one type; they run in the order of registration.
  structRules_[typeName].push_back(std::move(rule));
}

bool Validator::RunRule(const std::string& name, const std::string& param, const std::string& value,
                        const Context& context, bool& known) const {
  known = true;
  if (name == "required") return !value.empty();
  if (name == "min" || name == "max") {
    auto limit = ParseCount(param);
    if (!limit) return false;
    auto count = CountCharacters(value);
    return name == "min" ? count >= *limit : count <= *limit;
  }
  if (name == "oneof") {
    // The allowed words are separated by spaces, so a choice cannot contain one. The comparison is
    // exact, including case.
    auto words = util::Split(param, " ");
    return std::find(words.begin(), words.end(), value) != words.end();
  }
  if (name == "url") return IsAbsoluteUrl(value);
  if (name == "uuid") return IsUuid(value);
  if (name == "uuid4") return IsUuid4(value);
  // Custom rules are looked up after the built-in names, so one registered as "min" would not be
  // reached. A plain rule is preferred to a context rule of the same name.
  if (auto plain = plainRules_.find(name); plain != plainRules_.end()) return plain->second(value);
  if (auto rule = contextRules_.find(name); rule != contextRules_.end()) return rule->second(context, value);
  // An unknown name returns false, so a misspelled rule shows up as a failure of the field instead
  // of being ignored.
  known = false;
  return false;
}

void Validator::ValidateField(const Field& field, const Context& context,
                              std::vector<validationError>& errors) const {
  const std::string name = JsonName(field.jsonTag);
  const FieldValue& value = field.value;
  auto rules = ParseRules(field.rules);
  auto fail = [&](const std::string& fieldName, const std::string& shown, const ParsedRule& rule) {
    errors.push_back(validationError{fieldName, field.structName, shown, rule.name, rule.param});
  };

  // Rules before "dive" apply to the field as a whole. The index is kept after the loop to tell
  // where the entry rules begin.
  std::size_t i = 0;
  for (; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    if (rule.name == "dive") break;
    if (rule.name == "omitempty") {
      // Leaves the whole field, including any rules after "dive". An empty but present list goes
      // on, so "omitempty,min=1" fails for it.
      if (value.IsList() ? value.IsAbsent() : value.text().empty()) return;
      continue;
    }
    bool passed = false;
    if (value.IsList()) {
      if (rule.name == "required") {
        passed = !value.IsAbsent();
      } else if (rule.name == "min" || rule.name == "max") {
        auto limit = ParseCount(rule.param);
        passed =
            limit && (rule.name == "min" ? value.list().size() >= *limit : value.list().size() <= *limit);
      } else if (rule.name == "unique") {
        // The set merges duplicates: {"a", "b", "a"} leaves 2 of 3 entries, so the sizes differ
        // and the rule fails.
        std::set<std::string> seen(value.list().begin(), value.list().end());
        passed = seen.size() == value.list().size();
      } else {
        bool known = false;
        passed = RunRule(rule.name, rule.param, value.ToString(), context, known);
      }
    } else {
      bool known = false;
      passed = RunRule(rule.name, rule.param, value.text(), context, known);
    }
    if (!passed) {
      fail(name, value.ToString(), rule);
      // Only the first failure is reported, and entries are not checked once the list itself has
      // failed.
      return;
    }
  }
  // Ends here when there was no "dive" or the value is a single text, which has no entries.
  if (i == rules.size() || !value.IsList()) return;

  const std::vector<ParsedRule> entryRules(rules.begin() + static_cast<std::ptrdiff_t>(i) + 1, rules.end());
  for (std::size_t index = 0; index < value.list().size(); ++index) {
    const auto& entry = value.list()[index];
    for (const auto& rule : entryRules) {
      if (rule.name == "omitempty") {
        // Ends the rules for this entry only; the next entry is still checked.
        if (entry.empty()) break;
        continue;
      }
      bool known = false;
      if (!RunRule(rule.name, rule.param, entry, context, known)) {
        // The index is part of the name, as in "scope[0]", so failures of different entries stay
        // separate in the bag.
        fail(name + "[" + std::to_string(index) + "]", entry, rule);
        break;
      }
    }
  }
}

std::vector<validationError> Validator::Validate(const Record& record, const Context& context) const {
  std::vector<validationError> errors;
  for (const auto& field : record.fields) ValidateField(field, context, errors);
  if (auto rules = structRules_.find(record.typeName); rules != structRules_.end()) {
    // The rules of one type share this object, so their errors collect in the order the rules run.
    StructLevel level(record);
    for (const auto& rule : rules->second) rule(level);
    // Appended after the field errors on purpose: the bag keeps the last error for a name.
    for (auto& error : level.Errors()) errors.push_back(std::move(error));
  }
  return errors;
}

ErrorBag Validator::GetErrorBag(const std::vector<validationError>& errors) {
  ErrorBag bag;
  for (const auto& error : errors) bag.Add(error);
  return bag;
}

std::string Validator::getCustomError(const std::string& rule, const std::string& field) const {
  auto it = templates_.find(rule);
  if (it == templates_.end()) it = templates_.find("default");
  std::string message;
  for (const auto& [isAction, text] : it->second) {
    if (!isAction) {
      message += text;
    } else if (text == "Field") {
      message += field;
    } else if (text == "Rule") {
      message += rule;
    } else {
      // A name other than Field or Rule discards the text built so far and gives, for example,
      // "client_id" in quotes followed by "is invalid".
      return util::Quote(field) + " is invalid";
    }
  }
  return message;
}

std::vector<std::string> Validator::BagToSlice(const ErrorBag& bag) const {
  std::vector<std::string> messages;
  for (const auto& [field, error] : bag.Errors()) messages.push_back(getCustomError(error.Tag, error.Field));
  // Sorts by the finished message in byte order, so the wording of the templates decides the
  // order, not the field names.
  std::sort(messages.begin(), messages.end());
  return messages;
}

std::string Validator::BagToString(const ErrorBag& bag, std::string_view separator) const {
  std::string joined;
  auto messages = BagToSlice(bag);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The separator goes between messages only, and an empty bag gives an empty text.
    if (i) joined += separator;
    joined += messages[i];
  }
  return joined;
}

}  // namespace keyfold::validator
