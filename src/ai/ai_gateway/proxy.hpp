#pragma once
// What the gateway does with one model call besides the transport: the
// token a request carries, whether it is a model call, what goes upstream
// (query, body, model), the provider key from the vault (kept 60 s), the
// error bodies in each provider's format, and the finishing of a forwarded
// call: its record in the call log and its one booking on the spend meter.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/ai_gateway/gateway.hpp"
#include "ai/ai_gateway/meter.hpp"
#include "ai/ai_gateway/tokens.hpp"
#include "base/result/result.hpp"

namespace rez::ai_gateway {

// Whether method and path (cut at "?") are a model call of the preset's
// family (by its key kind).
bool is_model_call(const GatewayPreset& p, std::string_view method, std::string_view upstream_path);

namespace proxy {

using HeaderItems = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kBodyLimit = 67108864;
inline constexpr std::string_view kClientGone = "the client closed the connection before the end";

// The gateway token of a request: x-api-key, authorization (without its
// "Bearer "), x-goog-api-key, api-key, then a "key=" piece of the query.
std::optional<std::string> request_key(const HeaderItems& headers, std::string_view query);
std::optional<std::string> request_model(std::string_view upstream_path, std::string_view body);
// "?" and the query's pieces without the empty ones and "key=" ones, or "".
std::string upstream_query(std::string_view query);
// A streamed chat-completions body gets stream_options.include_usage true.
std::string ask_for_stream_usage(std::string_view upstream_path, std::string body);
// A transport error's text with the upstream address in it replaced.
std::string upstream_error_text(std::string_view error, std::string_view upstream);
// The JSON error body in the preset's format (none: the default one).
std::string error_body(const GatewayPreset* preset, std::uint16_t status, std::string_view type,
                       std::string_view message);
// The current time as a call's `at`: RFC 3339 UTC, the fraction only as far
// as it is not zero.
std::string call_time();

// Blocking. The provider's key (none for the servers on this machine), or
// the sentence why there is none to use.
Result<std::optional<std::string>> provider_key(std::string_view provider);
// Empties the key cache, so the next call reads the vault again.
void forget_keys();

// A refused call's record, logged; the caller answers error_body.
void log_refusal(const GatewayPreset& p, std::string_view method, std::string_view path, std::uint16_t status,
                 std::string_view message, const std::optional<tokens::TokenRecord>& grant, std::uint64_t ms = 0);

// A forwarded call between its answer and its end.
struct CallState {
  GatewayCall call;
  UsageMeter meter;
  tokens::TokenRecord grant;
  std::chrono::steady_clock::time_point start;
  std::mutex m;  // held while a chunk is fed and while finishing
  bool finished = false;
  CallState(GatewayCall c, std::string_view content_type, tokens::TokenRecord g,
            std::chrono::steady_clock::time_point s)
      : call(std::move(c)), meter(content_type), grant(std::move(g)), start(s) {}
};

// Feeds one answer chunk to the meter (nothing once finished).
void feed_call(CallState& st, std::string_view chunk);
// Finishes the call once: fills the record, books it when due (on the
// blocking pool), logs it. Later calls do nothing.
void finish_call(CallState& st, std::optional<std::string> error);
// The same, the booking and the log line left to the caller to run (after
// the agent has its answer's end); none when the call had finished already.
std::optional<std::function<void()>> finish_call_later(CallState& st, std::optional<std::string> error);
// Runs a finished call's booking and log line (finish_call_later's job)
// on the blocking pool after those handed over before it, one at a time: a
// burst of calls leaves its bookings queued, not a thread waiting for the
// ledger for each, and the call's own thread is free for the next call.
void book_in_turn(std::function<void()> job);
// The gateway's turn at the spend ledger: its cap checks and bookings go
// one at a time, so a burst of calls holds one ledger connection, not one
// a call (the ledger's writes are one at a time anyway).
std::unique_lock<std::mutex> ledger_turn();
// The same for the cap checks, which only read (they never wait behind a
// booking).
std::unique_lock<std::mutex> caps_turn();
// Blocking: books one usage row "gwb:<id>"; the booked cost or the error.
Result<double> book_usage(const GatewayCall& call, const tokens::TokenRecord& grant, const UsageTotals& totals);

}  // namespace proxy

// A key changed or removed in the vault is read again by the next call.
inline void forget_keys() { proxy::forget_keys(); }

}  // namespace rez::ai_gateway
