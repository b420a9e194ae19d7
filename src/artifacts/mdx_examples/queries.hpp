#pragma once
// The records of /api/projects/:id/mdx/run-examples: the read's query, the
// change's body and the answer of both.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::mdx_examples {

// The query of the read: the .mdx file's path in the project.
struct RunExamplesQuery {
  std::optional<std::string> path;
  static constexpr bool kQuery = true;
  static const json::Record<RunExamplesQuery>& json_record();
};

// The body of the change: the file, and whether its examples may run. Both
// may be missing (or null); the handler answers that with its own sentence.
struct Put {
  std::optional<std::string> path;
  std::optional<bool> enabled;
  static const json::Record<Put>& json_record();
};

// The answer of both: the path as stored, and whether the file is allowed
// (the read) or the value the person set (the change).
struct Switch {
  std::string path;
  bool enabled = false;
  static const json::Record<Switch>& json_record();
};

}  // namespace rez::mdx_examples
