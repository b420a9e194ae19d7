#pragma once
// The review runs of a project: the list and a new run, one run (which may
// wait for its verdict), and a seat's report; and the host through which
// the runs' drivers start, watch and stop seats of this service.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}
namespace rez::state {
struct ControlPlaneState;
}

namespace rez::review_run {

class ReviewHost;

// GET /api/projects/:id/review-runs/:rid: one review run.
struct ReviewRunQuery {
  std::optional<std::uint64_t> wait;  // seconds to wait for the run's verdict before answering
  static constexpr bool kQuery = true;
  static const json::Record<ReviewRunQuery>& json_record();
};

// Who reports or starts a run: the seat the request's agent grant names,
// else a usable x-rez-agent header, else "lead".
std::string caller_seat(const std::optional<std::string>& grant_seat, std::optional<std::string_view> agent_header);

// The seats of this service: a Claude seat started through the seat start.
std::shared_ptr<ReviewHost> service_host(std::shared_ptr<state::ControlPlaneState> st);

void router(api::Routes& routes);

}  // namespace rez::review_run
