#pragma once
// The spend meter's query filter.
#include <optional>
#include <string>
#include <vector>

namespace rez::spend {

struct SpendFilters {
  std::optional<std::string> purpose, mechanism, session, agent_cli, model;
};

// Appends " AND <column> = ?n" for each given, non-empty filter (purpose,
// mechanism, session, agent_cli, model in this order), pushing its value;
// n counts from 2 (?1 belongs to the calling query). mechanism "none"
// appends " AND mechanism IS NULL" and no parameter. Values never enter
// the SQL text.
void filter_clause(const SpendFilters& f, std::string& sql, std::vector<std::string>& params);

}  // namespace rez::spend
