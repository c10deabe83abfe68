// Layered configuration readers shared by the identity provider and its
// launcher: a record describes its fields once (a Schema of sections and
// fields with their YAML keys and environment variables), and the readers
// fill it from a YAML file and from the environment, and write it as JSON.
//
// The identity provider's own record is keyfold::config::Configuration
// (keyfold/internal/config/config.h); the launcher reads the Features switches
// from the top level of the same file.
#pragma once

#include "keyfold/pkg/util/result.h"
#include "keyfold/pkg/util/util.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace keyfold::configuration {

using util::Duration;
using util::Status;

// OriginDecoder is the list of allowed cross-origin request origins; from one
// environment value it is decoded by splitting at "," where each part must be
// "*" or a URL reference.
struct OriginDecoder {
  std::vector<std::string> Origins;

  Status Decode(const std::string& value);
  bool operator==(const OriginDecoder&) const = default;
};

// A pointer to one field of a record, by the field's type.
using FieldRef = std::variant<int*, int64_t*, double*, std::string*, bool*, Duration*,
                              std::vector<std::string>*, OriginDecoder*>;

struct Field {
  std::string name;     // field name, e.g. "MtlsPort"; the JSON key
  std::string yamlKey;  // empty: the field name in lower case
  std::string envName;  // empty: only <SECTION>_<FIELD NAME IN CAPITALS> is looked up
  FieldRef ref;
};

struct Section {
  std::string name;     // record field name, e.g. "Server"; empty: fields at top level
  std::string yamlKey;  // e.g. "idp-oidc"
  std::vector<Field> fields;
};

using Schema = std::vector<Section>;

// The four feature switches.
struct Features {
  bool UseVqsProxy = false;
  bool UseTelemetry = false;
  bool UseAuditLogs = false;
  bool UseAlarmLogs = false;

  std::vector<Field> Fields();
};

// ReadConfigFile decodes the YAML file at path into the record described by
// schema. Fields without a key in the file keep their value; keys without a
// field are ignored; a value of the wrong type is an error, the other fields
// are still applied.
Status ReadConfigFile(const Schema& schema, const std::string& path);

// UnknownKeys names the keys of the YAML file at path that no field of the
// schema reads (nor any of `alsoKnown` at the top level), one warning text
// each, with the nearest known key:
//   unknown configuration key "idp-oidc.acess-token-expiry" (did you mean "access-token-expiry"?)
// A file that cannot be read or parsed gives none (ReadConfigFile reports it).
std::vector<std::string> UnknownKeys(const Schema& schema, const std::string& path,
                                     const std::vector<std::string>& alsoKnown = {});

// ReadConfigFromEnv applies the environment: each field is looked up first as
// <SECTION>_<VARIABLE>, then as <VARIABLE>; set-but-empty counts as set.
Status ReadConfigFromEnv(const Schema& schema);

// WriteConfigToFile writes the record as JSON indented by two spaces, keys by
// field name in declaration order; the file is created 0600 and truncated.
Status WriteConfigToFile(const Schema& schema, const std::string& path);

// ToJson returns the text WriteConfigToFile writes.
std::string ToJson(const Schema& schema);

// ToText prints the record with its field names, e.g.
// {Server:{Port:8080 MtlsPort:8081 ...} Ehr:{...} ...}.
std::string ToText(const Schema& schema);

}  // namespace keyfold::configuration
