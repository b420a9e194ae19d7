#pragma once
// The query of GET /api/projects/:id/mdx/run-examples: whether running the
// examples of an MDX file is allowed.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::mdx_examples {

// The repository-relative path of the MDX file.
struct RunExamplesQuery {
  std::optional<std::string> path;
  static constexpr bool kQuery = true;
  static const json::Record<RunExamplesQuery>& json_record();
};

}  // namespace rez::mdx_examples
