#pragma once
// The review runs of a project: the list and a new run, one run, and a
// reviewer's report. Least form: the query record of one run, read before
// the route answers; the routes are served later.
#include <cstdint>
#include <optional>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::review_run {

// GET /api/projects/:id/review-runs/:rid: one review run.
struct ReviewRunQuery {
  std::optional<std::uint64_t> wait;  // seconds to wait for the run's verdict before answering
  static constexpr bool kQuery = true;
  static const json::Record<ReviewRunQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::review_run
