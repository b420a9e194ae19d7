#include "orchestration/orch_exec/exec.hpp"
#include "orchestration/stall_watch/stall_watch.hpp"

namespace rez::orch_exec {

std::optional<StallSign> stall_sign(const orch_jobs::Job& job, std::int64_t now) {
  auto calls = stall_watch::snapshot(job.seat);
  if (!calls || calls->calls.empty()) return std::nullopt;
  // A seat that has been quiet for ten minutes is not judged by old calls.
  if (now - calls->calls.back().at_ms > kStallQuietMs) return std::nullopt;
  // No spend meter runs here yet, so the spend test is skipped.
  auto found = stall_watch::check(*calls, job.files, stall_watch::CostShare{});
  if (!found) return std::nullopt;
  return StallSign{std::move(found->key), std::move(found->message)};
}

void forget_stall_record(const std::string& seat) { stall_watch::forget(seat); }

}  // namespace rez::orch_exec
