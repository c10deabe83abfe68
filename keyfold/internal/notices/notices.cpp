/*
 * Serves the licence notices by decoding the JSON document into License records and writing them
 * out again. The round trip is what drops unknown members and fixes the member order. Decoding
 * happens on each request, so a bad document shows up as a 500 answer then, not when the handler
 * is built.
 */
#include "keyfold/internal/notices/notices.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace keyfold::notices {

extern const unsigned char kNoticesDocument[];
extern const std::size_t kNoticesDocumentSize;

std::string_view BuiltInNotices() {
  return std::string_view(reinterpret_cast<const char*>(kNoticesDocument), kNoticesDocumentSize);
}

util::Result<std::vector<License>> DecodeNotices(std::string_view document) {
  // The last argument turns parse exceptions off; a syntax error yields a discarded value, tested
  // next.
  auto parsed = nlohmann::json::parse(document, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array())
    return util::Error("notices: the document is not a JSON array");
  std::vector<License> licenses;
  // An absent member takes the default, but value() throws if a record is not an object or a
  // member has the wrong type, such as a number for "name". One such record fails the whole
  // document.
  try {
    for (const auto& record : parsed) {
      License l;
      auto text = [&](const char* name) { return record.value(name, std::string()); };
      l.Key = text("key");
      l.Name = text("name");
      l.Version = text("version");
      l.Licenses = record.value("license", std::vector<std::string>());
      l.Content = text("licenseContent");
      l.Repository = text("repository");
      l.Copyright = text("copyright");
      licenses.push_back(std::move(l));
    }
  } catch (const nlohmann::json::exception& e) {
    return util::Error(std::string("notices: ") + e.what());
  }
  return licenses;
}

void LicesenseHandler::Licenses(net::Request& req, net::Response& res) {
  auto log = req.Log(Log);
  auto licenses = DecodeNotices(document_);
  if (!licenses.ok()) {
    // The reason goes to the log; the client gets just the general message.
    log.Error(licenses.error().Text());
    net::SendJSON(log, res, "internal server error", 500);
    return;
  }
  // Members keep their documented order, so the answer is built as an order-keeping object.
  auto answer = nlohmann::ordered_json::array();
  for (const auto& l : licenses.value()) {
    nlohmann::ordered_json record;
    record["key"] = l.Key;
    record["name"] = l.Name;
    record["version"] = l.Version;
    record["license"] = l.Licenses;
    record["licenseContent"] = l.Content;
    record["repository"] = l.Repository;
    record["copyright"] = l.Copyright;
    answer.push_back(std::move(record));
  }
  res.result(200);
  res.set(net::http::field::content_type, "application/json");
  res.body() = answer.dump(4);
  res.prepare_payload();
}

}  // namespace keyfold::notices
