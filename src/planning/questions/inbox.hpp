#pragma once
// The Inbox: questions of one project, a list of projects or every project,
// counted, filtered, ordered and capped, each written as its view.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "planning/questions/list.hpp"
#include "planning/questions/rules.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::questions {

// The project's title (none when it has none or does not load) and whether
// its questions are hidden (archived or gone); cached for 10 seconds.
struct ProjectLabel {
  std::optional<std::string> title;
  bool hidden = false;
};
ProjectLabel project_label(const state::ControlPlaneState& st, std::string_view project);

// The question with `bankId` (else the rest of a "bank:" source),
// `projectId` and `projectTitle`.
json::Value view(const state::ControlPlaneState& st, std::string_view project, const QuestionData& q);

struct Selection {
  bool all = false;
  std::vector<std::string> projects;  // when not all, in order
};
// {"questions", "counts", "generatedAt"}, or the store's sentence.
Result<json::Value> list(const state::ControlPlaneState& st, const Selection& sel,
                                      const QuestionFilter& f);

}  // namespace rez::questions
