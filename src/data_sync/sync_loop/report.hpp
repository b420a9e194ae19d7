#pragma once
// The sync engine's report of a turn in words and JSON, for the status and
// the per-project sync route.
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "sync/integrate/merge.hpp"
#include "sync/runner/turn.hpp"

namespace rez::data_sync {

// "took 3 file(s) from the remote; pushed", "nothing new from the remote;
// nothing to push", or the guard's sentence when it stopped the push.
std::string report_summary(const sync::runner::SyncOutcome& report);
// "1 thing that looks like a secret: nothing was sent", "3 things that look ...".
std::string blocked_summary(std::size_t findings);
// null, {"kind":"up-to-date"}, {"kind":"fast-forward","to","changed"},
// {"kind":"merged","commit","changed","conflicts"}, {"kind":"busy","paths"}.
json::Value integrate_json(const std::optional<sync::integrate::IntegrateOutcome>& outcome);
// {"id","kind","path","field","text"}
json::Value conflict_json(const sync::integrate::ConflictSummary& conflict);

}  // namespace rez::data_sync
