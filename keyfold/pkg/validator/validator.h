// The request validator: runs declarative rules ("required,min=1,dive,url")
// attached to the fields of a request record, collects one failure per field
// in an ErrorBag keyed by the field's JSON name, and turns failures into
// sentences through named message templates ("{{.Field}} must have a value").
//
// Usage:
//   validator::Record r{"PostClientRequest", {
//       {"client_name", "ClientName", "required,min=1,max=70", FieldValue::Text(name)},
//       {"redirect_uris,omitempty", "RedirectURIs", "omitempty,min=1,dive,url", FieldValue::List(uris)}}};
//   auto bag = v.GetErrorBag(v.Validate(r, context));
//   if (!bag.Empty()) reply(v.BagToString(bag, ";"));
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyfold/pkg/util/result.h"

namespace keyfold::validator {

// The value of one record field: a text, a list of texts, or a list that is absent (null).
class FieldValue {
 public:
  static FieldValue Text(std::string text);
  static FieldValue List(std::vector<std::string> list);
  static FieldValue AbsentList();
  // A list that may be absent.
  static FieldValue OptionalList(const std::optional<std::vector<std::string>>& list);

  bool IsList() const { return isList_; }
  bool IsAbsent() const { return absent_; }
  const std::string& text() const { return text_; }
  const std::vector<std::string>& list() const { return list_; }
  // The value as a text, lists in brackets with blanks between entries.
  std::string ToString() const;

 private:
  bool isList_ = false;
  bool absent_ = false;
  std::string text_;
  std::vector<std::string> list_;
};

struct Field {
  std::string jsonTag;     // the "json" tag; the name is the part before the first comma, "-" for none
  std::string structName;  // the record field's own name
  std::string rules;       // comma-separated rules in the order they run
  FieldValue value;
};

struct Record {
  std::string typeName;
  std::vector<Field> fields;
};

// Data that context-aware rules read, keyed by the callers' context keys.
using Context = std::map<int, std::any>;

struct validationError {
  std::string Field;        // the field's name in messages
  std::string StructField;  // the record field's own name
  std::string Value;
  std::string Tag;    // the rule name
  std::string Param;  // the rule's parameter
};

class ErrorBag {
 public:
  // Replaces an earlier error of the same field.
  void Add(validationError error);
  bool Empty() const { return errors_.empty(); }
  bool FailedOn(const std::string& field) const { return errors_.count(field) != 0; }
  ErrorBag GetErrorsFor(const std::vector<std::string>& fields) const;
  const std::map<std::string, validationError>& Errors() const { return errors_; }

 private:
  std::map<std::string, validationError> errors_;
};

using PlainRule = std::function<bool(const std::string& value)>;
using ContextRule = std::function<bool(const Context& context, const std::string& value)>;

// Reports record-level failures under a field name with a rule text.
class StructLevel {
 public:
  explicit StructLevel(const Record& record) : record_(record) {}
  const Record& Current() const { return record_; }
  // The value of the field with that JSON name, or null.
  const FieldValue* Get(std::string_view jsonName) const;
  void ReportError(const std::string& fieldName, const std::string& structName, const std::string& ruleText);
  std::vector<validationError>& Errors() { return errors_; }

 private:
  const Record& record_;
  std::vector<validationError> errors_;
};
using StructRule = std::function<void(StructLevel& level)>;

class Validator {
 public:
  // Requires a template named "default"; every template must parse.
  static util::Result<Validator> New(const std::map<std::string, std::string>& templates,
                                     std::map<std::string, PlainRule> plainRules,
                                     std::map<std::string, ContextRule> contextRules);

  // Registers a record-level rule that runs after the field rules of every record of that type.
  void RegisterStructValidation(const std::string& typeName, StructRule rule);

  // Field rules in field order, then the record-level rules; failures in the order found.
  std::vector<validationError> Validate(const Record& record, const Context& context = {}) const;

  static ErrorBag GetErrorBag(const std::vector<validationError>& errors);
  // One message per bag entry, sorted in ascending byte order.
  std::vector<std::string> BagToSlice(const ErrorBag& bag) const;
  std::string BagToString(const ErrorBag& bag, std::string_view separator) const;
  // The message of the rule's template, or of "default"; "%q is invalid" when the template cannot be
  // executed.
  std::string getCustomError(const std::string& rule, const std::string& field) const;

 private:
  Validator() = default;
  bool RunRule(const std::string& name, const std::string& param, const std::string& value,
               const Context& context, bool& known) const;
  void ValidateField(const Field& field, const Context& context, std::vector<validationError>& errors) const;

  std::map<std::string, std::vector<std::pair<bool, std::string>>> templates_;  // (is action, text) parts
  std::map<std::string, PlainRule> plainRules_;
  std::map<std::string, ContextRule> contextRules_;
  std::map<std::string, std::vector<StructRule>> structRules_;
};

// The field name used in messages: the JSON tag up to its first comma; empty for "-".
std::string JsonName(std::string_view jsonTag);

}  // namespace keyfold::validator
