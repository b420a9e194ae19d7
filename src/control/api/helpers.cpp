/*
 * Gives handlers a failure status read from its text, a refusal for callers other than the window,
 * and the bytes a Range header asks for. The failure helpers each pass their own rule table to
 * by_rules; require_human only builds a sentence and leaves the decision to window_only.
 * parse_byte_range tells a header it can't use apart from a range the file can't meet, and cuts a
 * good span through capped_end.
 */
#include "control/api/helpers.hpp"

#include <charconv>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/status_rules.hpp"
#include "control/state/state.hpp"
#include "service/actor_slots/actor_slots.hpp"

namespace rez::api_error {

api::ApiError conflict_if_exists(std::string text) { return api::by_rules(std::move(text), api::rules::kAlreadyExists); }

api::ApiError from_agent_code(std::string text) { return api::by_rules(std::move(text), api::rules::kAgentCodes); }

api::ApiError from_browser_error(std::string text) { return api::by_rules(std::move(text), api::rules::kBrowser); }

}  // namespace rez::api_error

namespace rez::api {

std::optional<Refusal> window_only(std::string sentence) {
  if (actor::caller_is_window()) return std::nullopt;
  return error_refusal(403, std::move(sentence));
}

std::optional<Refusal> require_human(std::string_view action) {
  return window_only(std::string(action) +
                     " is a human act \u2014 do it from Settings \u2192 Database, or run the equivalent `rez db "
                     "\u2026` command at a real terminal.");
}

namespace {

// Ends are inclusive, so the longest span from 100 ends at 100 + 2097151 = 2097251. Near the top
// of the 64-bit range the sum would wrap, so the cap stays at the maximum there.
std::uint64_t capped_end(std::uint64_t start, std::uint64_t last) {
  constexpr std::uint64_t span = kMaxRangeBytes - 1;
  std::uint64_t cap = start > UINT64_MAX - span ? UINT64_MAX : start + span;
  return std::min(last, cap);
}

}  // namespace

RangeRequest parse_byte_range(std::string_view header, std::uint64_t size) {
  std::string_view h = text::trim(header);
  if (!h.starts_with("bytes=")) return RangeRequest::unusable();
  h.remove_prefix(6);
  h = text::trim(h.substr(0, h.find(',')));
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return RangeRequest::unusable();
  std::string_view before = text::trim(h.substr(0, dash));
  std::string_view after = text::trim(h.substr(dash + 1));
  // Must come before size - 1, which would wrap for an empty file.
  if (size == 0) return RangeRequest::unsatisfiable();
  std::uint64_t last = size - 1;
  if (!before.empty()) {
    auto start = text::parse_u64(before);
    if (!start) return RangeRequest::unusable();
    if (*start >= size) return RangeRequest::unsatisfiable();
    if (!after.empty()) {
      auto end = text::parse_u64(after);
      if (!end) return RangeRequest::unusable();
      last = std::min(last, *end);
    }
    if (last < *start) return RangeRequest::unsatisfiable();
    return RangeRequest::span(*start, capped_end(*start, last));
  }
  auto n = text::parse_u64(after);
  if (!n) return RangeRequest::unusable();
  if (*n == 0) return RangeRequest::unsatisfiable();
  // "-100" of 300 bytes starts at 200; "-500" asks for more than there is and starts at 0.
  std::uint64_t start = *n > size ? 0 : size - *n;
  return RangeRequest::span(start, capped_end(start, last));
}


}  // namespace rez::api
