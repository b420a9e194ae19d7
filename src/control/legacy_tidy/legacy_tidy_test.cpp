// Where each old path of the retired terminal add-on moved.
#include "control/legacy_tidy/legacy_tidy.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"

using namespace rez;

TEST(RetiredTerminalRoutes, NameTheRouteThatReplacedThem) {
  const struct {
    const char* path;
    const char* moved;
  } cases[] = {
      {"/api/termdock/agents/a1/prompt", "/api/agents/a1/prompt"},
      {"/api/termdock/agents", "/api/agents"},
      {"/api/termdock/panes/p1", "/api/agents/panes/p1"},
      {"/api/termdock/status", "/api/agents"},
      {"/api/termdock", "/api/agents"},
      {"/api/termdock/agentsx", "/api/agentsx"},
  };
  for (const auto& c : cases) {
    const auto r = legacy_tidy::removed(c.path);
    EXPECT_EQ(r.moved, c.moved) << c.path;
    EXPECT_EQ(r.error, "removed");
  }
  EXPECT_EQ(json::to_json(legacy_tidy::removed("/api/termdock/panes/p1")),
            R"({"error":"removed","hint":"termdock is not part of Rez any more: agents run in Rez's own terminals. )"
            R"(/api/termdock/panes/p1 is now /api/agents/panes/p1 (the MCP tools keep their names; )"
            R"(rez_termdock_status and rez_termdock_start are removed).","moved":"/api/agents/panes/p1"})");
}
