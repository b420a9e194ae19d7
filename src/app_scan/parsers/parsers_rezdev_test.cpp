// rezdev app-scan parse run as a child process: the file text on stdin, the
// record on stdout, exit 0 whatever the text.
#include <gtest/gtest.h>

#include <string>

#include "base/json/parse.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"

namespace {

using rez::testing::rezdev;

// Runs each path and text of a table through the rezdev command, reads the printed record as JSON
// and compares its summary, category and parser. Readable and unreadable texts alike must exit 0,
// while the last call, which names no path, must exit 1. The ASSERT lines end the test before a
// missing record is dereferenced.
TEST(AppScanParseCli, RecordsForEveryText) {
  REZ_NEED_REZDEV();
  struct Case {
    const char* path;
    std::string input;
    const char* summary;
    const char* category;
    const char* parser;
  } cases[] = {
      {"config.toml", "a = 1\n[b]\nc = 2\n", "TOML config with top-level keys a, b.", "config", "toml"},
      {"'.\\cfg\\e.json'", "{}", "JSON file with no top-level keys.", "config", "json"},
      {"d.json", "[1,2]", "JSON array of 2 items.", "config", "json"},
      {"d.json", "[1]", "JSON array of 1 item.", "config", "json"},
      {"d.json", "42", "JSON file holding a single value.", "config", "json"},
      {"x.yaml", "just words", "The YAML file could not be read: it is not a mapping or a list.", "config", "yaml"},
      {"notes.txt", "hello", "No parser applies to this file.", "file", ""},
      {"deep.json", std::string(20000, '['), "The JSON file could not be read: it is not valid JSON.", "config", "json"},
  };
  for (const auto& c : cases) {
    // The path joins the command text as it stands, so the table's backslash path carries its own
    // single quotes.
    auto ran = rezdev(std::string("app-scan parse ") + c.path, c.input);
    ASSERT_EQ(ran.code, 0) << c.path << " " << ran.err;
    auto v = rez::json::parse(ran.out);
    ASSERT_TRUE(v) << ran.out;
    EXPECT_EQ(v->find("summary")->as_string(), c.summary) << c.path;
    EXPECT_EQ(v->find("category")->as_string(), c.category) << c.path;
    EXPECT_EQ(v->find("parser")->as_string(), c.parser) << c.path;
  }
  // Forty-one nested maps still give a record.
  std::string yaml;
  // Each key is indented two spaces more than the one before, so k1 lies inside k0, k2 inside k1,
  // and the top level holds k0 alone.
  for (int i = 0; i < 41; ++i) yaml += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k" + std::to_string(i) + ":\n";
  auto ran = rezdev("app-scan parse deep.yaml", yaml);
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(rez::json::parse(ran.out)->find("summary")->as_string(), "YAML config with top-level keys k0.");
  EXPECT_EQ(rezdev("app-scan parse").code, 1);
}

}  // namespace
