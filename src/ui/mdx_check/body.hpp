#pragma once
// The body of POST /api/mdx/check and its answer.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "ui/mdx_check/checker.hpp"

namespace rez::mdx_check {

// {source, path?, stories?}: the text, the path of its file when it has
// one, and the stories of the component library the caller knows of.
struct CheckBody {
  std::string source;
  std::optional<std::string> path;
  std::vector<StoryRow> stories;
  static const json::Record<CheckBody>& json_record();
};

// {ok, problems}: ok when there are no problems.
struct CheckAnswer {
  bool ok = true;
  std::vector<Problem> problems;
  static const json::Record<CheckAnswer>& json_record();
};

// The GET /api/mdx/components query: a name filter and the view ("brief"
// asks for short entries).
struct ComponentsQuery {
  std::optional<std::string> name;
  std::optional<std::string> view;
  static constexpr bool kQuery = true;
  static const json::Record<ComponentsQuery>& json_record();
};

}  // namespace rez::mdx_check
