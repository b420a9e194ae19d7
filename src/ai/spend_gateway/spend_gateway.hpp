#pragma once
// The Cloudflare AI gateway's cost in the spend ledger: its request log
// read through the hosted AI service and booked as `gateway` rows (the
// sync), and the settle pass that lets those rows stand for the agents' own
// estimates of the same turns.
#include <cstdint>
#include <optional>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::spend {
struct Ledger;
}

namespace rez::spend_gateway {

// A Cloudflare account id is known: CLOUDFLARE_ACCOUNT_ID, else the
// vault's cloudflare entry of that name.
bool connected();

// One read of the gateway's log: the entries fetched, those booked as usage
// rows and their cost, those skipped (failed or unattributable), those whose
// session no agent turn names yet (read again next time), and the agents'
// own turn estimates the gateway's rows replaced.
struct GatewaySyncReport {
  std::uint64_t fetched = 0, added = 0;
  double usd = 0;
  std::uint64_t skipped = 0, unknown_session = 0, settled = 0;
  static const json::Record<GatewaySyncReport>& json_record();
};

// One pass over the gateway's log (at most 10 pages of 50).
Result<GatewaySyncReport> sync();
// The sync when connected, else the sentence why not.
Result<json::Value> sync_now();
// Settles the turns old enough against the gateway requests around them;
// how many were settled. `now_ns`: Unix nanoseconds.
Result<std::uint64_t> settle(std::int64_t now_ns);
// The sync cursor (Unix nanoseconds), or none.
std::optional<std::int64_t> read_cursor(spend::Ledger& l);
// The grace before a turn is settled: REZ_SPEND_GATEWAY_GRACE_SECS clamped
// to 0..3600, else 120 s.
std::int64_t grace_seconds();
// The sync's thread, once a process, unless REZ_SPEND_GATEWAY_SYNC is "off".
void start();

}  // namespace rez::spend_gateway
