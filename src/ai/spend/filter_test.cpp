/*
 * Checks the SQL text and parameters that filter_clause appends for different filter sets, then
 * its numbering when the list already holds a value.
 */
#include "ai/spend/filter.hpp"

#include <gtest/gtest.h>

namespace rez {
namespace {

TEST(SpendFilter, ColumnsAndParameters) {
  using O = std::optional<std::string>;
  // In the second case "none" takes no parameter, so the session after it still gets ?2.
  struct Case {
    spend::SpendFilters f;
    std::string sql;
    std::vector<std::string> params;
  } cases[] = {
      {{"build", O{}, O{}, O{}, "x"}, " AND purpose = ?2 AND model = ?3", {"build", "x"}},
      {{O{}, "none", "s", O{}, O{}}, " AND mechanism IS NULL AND session = ?2", {"s"}},
      {{"", "cli", O{}, "claude", ""}, " AND mechanism = ?2 AND agent_cli = ?3", {"cli", "claude"}},
      {{"p' OR 1=1 --", O{}, O{}, O{}, O{}}, " AND purpose = ?2", {"p' OR 1=1 --"}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    std::string sql;
    std::vector<std::string> params;
    spend::filter_clause(c.f, sql, params);
    EXPECT_EQ(sql, c.sql);
    EXPECT_EQ(params, c.params);
  }
  // Parameters already on the list move the numbers on.
  std::string sql = "SELECT sum(cost) FROM spend WHERE day = ?1 AND project = ?2";
  // "p1" stands for ?2, because ?1 is not on the list; purpose is pushed second and becomes ?3.
  std::vector<std::string> params{"p1"};
  spend::filter_clause({"build", O{}, O{}, O{}, O{}}, sql, params);
  EXPECT_TRUE(sql.ends_with(" AND purpose = ?3"));
}

}  // namespace
}  // namespace rez
