#pragma once
// The query record of the questions to the person: one project's
// (GET /api/projects/:id/questions) and the inbox across every project that
// is not archived (GET /api/questions). Every field is optional; the
// routes read their values (answered=yes, say, is text here and the list's
// filter refuses it).
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::questions {

struct QuestionsQuery {
  std::optional<std::string> status;  // one status or a comma list
  std::optional<std::string> scope;   // self, tree or all; on the inbox, all or one project id
  std::optional<std::string> parent;
  std::optional<std::string> q;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> type;      // one type or a comma list
  std::optional<std::string> answered;  // "true" or "false"
  std::optional<std::string> since;     // an ISO time to the second
  static constexpr bool kQuery = true;
  static const json::Record<QuestionsQuery>& json_record();
};

}  // namespace rez::questions
