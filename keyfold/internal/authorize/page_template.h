// The login page's template language: a small, strict subset of the usual
// double-brace form. `{{.Name}}` writes a text value HTML-escaped (safe in
// element text and in quoted attribute values); `{{if .Flag}} … {{else}} …
// {{end}}` (nestable) tests a flag. Every name must be one the page knows,
// so a broken page is found when it is parsed at start-up, not at a login.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "keyfold/pkg/util/result.h"

namespace keyfold::authorize {

// The values a template is executed with: texts and flags by name.
struct TemplateData {
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, bool, std::less<>> flags;
};

class PageTemplate {
 public:
  // Parses the source; `texts` and `flags` are the names it may use.
  static util::Result<PageTemplate> Parse(std::string_view source, const std::set<std::string>& texts,
                                          const std::set<std::string>& flags);
  static util::Result<PageTemplate> ParseFile(const std::string& path, const std::set<std::string>& texts,
                                              const std::set<std::string>& flags);

  std::string Execute(const TemplateData& data) const;

  struct Node;

 private:
  std::shared_ptr<const std::vector<Node>> nodes_;
};


}  // namespace keyfold::authorize
