/*
 * Turns the filters into SQL conditions from a fixed table of columns, so the only column names
 * that can reach the SQL text are the ones written here.
 */
#include "ai/spend/filter.hpp"

#include <string_view>
#include <utility>

namespace rez::spend {

void filter_clause(const SpendFilters& f, std::string& sql, std::vector<std::string>& params) {
  const std::pair<const std::optional<std::string>*, const char*> columns[] = {
      {&f.purpose, "purpose"}, {&f.mechanism, "mechanism"}, {&f.session, "session"},
      {&f.agent_cli, "agent_cli"}, {&f.model, "model"},
  };
  for (auto [value, column] : columns) {
    if (!*value || (*value)->empty()) continue;
    if (std::string_view(column) == "mechanism" && **value == "none") {
      sql += " AND mechanism IS NULL";
      continue;
    }
    params.push_back(**value);
    sql += " AND ";
    sql += column;
    sql += " = ?";
    // The value is already pushed, so a list of one gives ?2.
    sql += std::to_string(params.size() + 1);
  }
}

}  // namespace rez::spend
