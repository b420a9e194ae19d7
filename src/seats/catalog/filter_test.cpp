#include "seats/catalog/filter.hpp"

#include <gtest/gtest.h>

namespace rez::catalog {
namespace {

TEST(CatalogFilter, CheckNamesTheFirstBadValue) {
  struct Case {
    Filter f;
    std::optional<std::string> want;
  } cases[] = {
      {Filter{.kind = "skill", .agent = "cursor"},
       "agent 'cursor' is not one of claude, codex, antigravity, gemini"},
      {Filter{.kind = "Skill", .agent = "cursor"},
       "kind 'Skill' is not one of skill, mcp, plugin, agent, memory, hook, connector, output-style, profile"},
      {Filter{.kind = "", .cli = "nope"}, "agent 'nope' is not one of claude, codex, antigravity, gemini"},
      {Filter{.agent = "codex", .cli = "nope"}, std::nullopt},
      {Filter{.kind = "output-style", .agent = ""}, std::nullopt},
      {Filter{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_filter(c.f), c.want);
}

TEST(CatalogFilter, ItemTests) {
  const ItemView pdf{"skill", "claude", "user", "Tool box", "Reads PDF files", "/home/u/.claude/skills/pdf", true};
  const ItemView hook{"hook", "codex", "project", "fmt", std::nullopt, std::nullopt, false};
  struct Case {
    Filter f;
    bool pdf, hook;
  } cases[] = {
      {Filter{}, true, true},
      {Filter{.kind = ""}, true, true},
      {Filter{.kind = "hook"}, false, true},
      {Filter{.source = "user"}, true, false},
      {Filter{.cli = "codex"}, false, true},
      {Filter{.agent = "claude", .cli = "codex"}, true, false},
      {Filter{.loads = false}, false, true},
      {Filter{.q = "PDF tool"}, true, false},
      {Filter{.q = "tool  PDF"}, true, false},
      {Filter{.q = "pdf missing"}, false, false},
      {Filter{.q = " \t\u3000"}, true, true},
      {Filter{.text = "project"}, false, true},
      {Filter{.q = "", .text = "project"}, true, true},
      {Filter{.q = "skills/pdf"}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_matches(c.f, pdf), c.pdf) << c.f.q.value_or("") << c.f.kind.value_or("");
    EXPECT_EQ(filter_matches(c.f, hook), c.hook) << c.f.q.value_or("") << c.f.kind.value_or("");
  }
}

}  // namespace
}  // namespace rez::catalog
