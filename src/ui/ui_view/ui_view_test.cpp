#include "ui/ui_view/ui_view.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rez::ui_view {
namespace {

TEST(ViewIds, TheRuleOfTheProjectPanelsTabs) {
  const std::pair<std::string, bool> cases[] = {
      {"skills", true},
      {"mcp", true},
      {"agent_roles-2", true},
      {"9lives", true},
      {std::string(48, 'a'), true},
      {std::string(49, 'a'), false},
      {"", false},
      {" ", false},
      {"Skills", false},
      {"my view", false},
      {"-mcp", false},
      {"_mcp", false},
      {"mcp/x", false},
      {"mcp.", false},
      {"caf\xc3\xa9", false},  // a letter outside ASCII
      {std::string("mc\0p", 4), false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(valid_view_id(id), valid) << id;
}

}  // namespace
}  // namespace rez::ui_view
