// The PRD template catalogue over a real user file: the built-in order,
// a user override in place and its removal, and the refusals.
#include "base/env/env.hpp"
#include "project/prd_templates/prd_templates.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/testing/testing.hpp"

namespace rez::prd_templates {
namespace {

// A "*" marks a built-in, so one comparison checks both the order and where each template came
// from.
std::vector<std::string> ids_and_flags(const Catalogue& c) {
  std::vector<std::string> out;
  for (const auto& t : c.templates) out.push_back(t.id + (t.builtin ? "*" : ""));
  return out;
}

TEST(PrdTemplates, BuiltInsUserOverridesAndRefusals) {
  testing::TempDir dir;
  // The "sub" folder does not exist yet, so the first save has to create it.
  const auto file = dir / "sub" / "prd-templates.json";
  // Points the catalogue at the temporary file. The variable holds for the whole process, so it is
  // unset at the end of the test.
  rez::env::set_process("REZ_PRD_TEMPLATES", file.c_str());
  auto c = catalogue();
  // With no user file there are just the bundled templates, in their own order and without a
  // warning.
  EXPECT_EQ(ids_and_flags(c), (std::vector<std::string>{"standard*", "lean*", "technical*"}));
  EXPECT_TRUE(c.warnings.empty());
  EXPECT_EQ(c.templates[0].sections.size(), 11u);
  EXPECT_EQ(c.templates[1].name, "Lean / MVP");

  PrdTemplate lean{.id = "lean", .name = "Mine", .description = "", .sections = {{"Only", 1, "g"}}};
  ASSERT_TRUE(save_user_template(lean));
  ASSERT_TRUE(save_user_template(PrdTemplate{.id = "extra", .name = "X", .description = "", .sections = {{"S", 2, ""}}}));
  // The override keeps second place and loses its star, while the new id joins at the end.
  EXPECT_EQ(ids_and_flags(catalogue()), (std::vector<std::string>{"standard*", "lean", "technical*", "extra"}));
  EXPECT_NE(testing::read_file(file).find("\"builtin\": false"), std::string::npos);
  ASSERT_TRUE(remove_user_template("lean"));
  // With the override gone the built-in is back in the same place, and the other user template is
  // still there.
  EXPECT_EQ(ids_and_flags(catalogue()), (std::vector<std::string>{"standard*", "lean*", "technical*", "extra"}));

  // An id that exists only as a built-in and an id that nobody knows are refused with different
  // sentences.
  EXPECT_EQ(remove_user_template("standard").error().message,
            "'standard' comes from the bundled catalogue with no user override — nothing to remove (save a template "
            "with this id to override it first)");
  EXPECT_EQ(remove_user_template("nope").error().message, "no such PRD template: nope");
  // validate() reports only the first broken rule, so each case satisfies the rules checked before
  // the one it is meant to break.
  struct Case {
    PrdTemplate t;
    std::string error;
  } bad[] = {
      {{.id = "Lean", .name = "L", .sections = {{"S", 1, ""}}},
       "'Lean' is not a usable template id — lowercase letters, digits, '-' only"},
      {{.id = std::string(65, 'a'), .name = "L", .sections = {{"S", 1, ""}}},
       "'" + std::string(65, 'a') + "' is not a usable template id — lowercase letters, digits, '-' only"},
      {{.id = "x", .name = " ", .sections = {{"S", 1, ""}}}, "'x' has no name"},
      {{.id = "x", .name = "X"}, "'x' has no sections — a template with nothing to seed is not one"},
      {{.id = "x", .name = "X", .sections = {{" ", 1, ""}}}, "'x' has a section with no title"},
      {{.id = "x", .name = "X", .sections = {{"S", 3, ""}}},
       "'x' section 'S' has level 3 — a PRD section is level 1 (a heading) or 2 (a requirement)"},
  };
  for (const auto& b : bad) EXPECT_EQ(validate(b.t).error().message, b.error);
  // 64 characters is the longest id accepted; the case with 65 above is refused.
  EXPECT_TRUE(validate({.id = std::string(64, 'a'), .name = "L", .sections = {{"S", 1, ""}}}));

  // An empty object or array is a tier without templates, no warning.
  for (const char* empty : {"{}", "[]"}) {
    // This overwrites the file from the steps above, so "extra" is gone from the catalogue too.
    testing::write_file(file, empty);
    const auto only = catalogue();
    EXPECT_EQ(ids_and_flags(only), (std::vector<std::string>{"standard*", "lean*", "technical*"})) << empty;
    EXPECT_TRUE(only.warnings.empty()) << empty;
  }

  // A user template that breaks the rules is a warning; the rest still read.
  testing::write_file(file, R"({"templates":[{"id":"Lean","name":"L","description":"","sections":[{"title":"S","level":1,"guidance":""}]}]})");
  c = catalogue();
  // "Lean" with a capital fails the id rule, so it neither overrides "lean" nor joins the list:
  // the three built-ins remain, with one warning that starts with the file's path.
  EXPECT_EQ(c.templates.size(), 3u);
  ASSERT_EQ(c.warnings.size(), 1u);
  EXPECT_TRUE(c.warnings[0].starts_with(file.string() + ": ")) << c.warnings[0];
  rez::env::unset_process("REZ_PRD_TEMPLATES");
}

}  // namespace
}  // namespace rez::prd_templates
