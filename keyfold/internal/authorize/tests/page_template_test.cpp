#include <gtest/gtest.h>

#include "keyfold/internal/authorize/page_template.h"

namespace keyfold::authorize {
namespace {

const std::set<std::string> kTexts = {"Name", "BasePath"};
const std::set<std::string> kFlags = {"Bad", "Missing"};

TEST(PageTemplate, EscapesValuesAndPicksBranches) {
  auto page = PageTemplate::Parse(
      R"(<a href="{{.BasePath}}/x">{{ .Name }}</a>{{if .Bad}}B{{if .Missing}}M{{else}}m{{end}}{{else}}ok{{end}})",
      kTexts, kFlags);
  ASSERT_TRUE(page) << page.error().Text();
  TemplateData data{{{"Name", "<b>&'x'</b>"}, {"BasePath", "\"><script>"}}, {{"Bad", true}}};
  EXPECT_EQ(page->Execute(data),
            R"(<a href="&#34;&gt;&lt;script&gt;/x">&lt;b&gt;&amp;&#39;x&#39;&lt;/b&gt;</a>Bm)");
  data.flags = {{"Bad", false}};
  EXPECT_EQ(page->Execute(data).substr(page->Execute(data).size() - 2), "ok");
}

TEST(PageTemplate, RefusesUnknownNamesAndBrokenStructure) {
  for (const char* source : {"{{.Other}}", "{{if .Name}}x{{end}}", "{{if .Bad}}x", "x{{end}}", "{{.Name",
                             "{{if .Bad}}{{else}}{{else}}{{end}}", "{{Name}}"}) {
    EXPECT_FALSE(PageTemplate::Parse(source, kTexts, kFlags)) << source;
  }
}

}  // namespace
}  // namespace keyfold::authorize
