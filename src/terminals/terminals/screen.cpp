/*
 * Turns the screen that the pty layer keeps for a terminal into plain text and then into JSON. A
 * source name and an optional line count are settled first; the lines are then fetched, trimmed,
 * cut to the count where the source is a recent one, and joined. Known vault values are hidden in
 * the joined text before it is handed on. The read by name chains these steps and stops at the
 * first error, and no state is kept here between calls.
 */
#include "terminals/terminals/screen.hpp"

#include <algorithm>
#include <array>

#include "base/text/text.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::terminals {

namespace {

// The order has to follow the numbers of ReadSource: one function indexes this array with the enum
// and another casts an index back, so position 2 must stay "visible".
constexpr std::array<std::string_view, 4> kSources = {"recent_unwrapped", "recent", "visible", "detection"};

}  // namespace

std::string_view source_name(ReadSource s) { return kSources[static_cast<std::size_t>(s)]; }

// The error quotes the name after trimming and replacing, so " a-b " is reported as 'a_b'.
Result<ReadSource, std::string> parse_read_mode(std::string_view name) {
  std::string n(text::trim(name));
  std::replace(n.begin(), n.end(), '-', '_');
  for (std::size_t i = 0; i < kSources.size(); ++i)
    if (n == kSources[i]) return static_cast<ReadSource>(i);
  return std::unexpected("source '" + n + "' is not one of: recent_unwrapped, recent, visible, detection");
}

Result<void, std::string> check_terminal_id(std::string_view id) {
  // The length counts bytes, and a byte outside ASCII fails each of the ranges.
  const bool ok = !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
  if (ok) return {};
  return std::unexpected("'" + std::string(id) + "' is not a terminal id \u2014 they look like seat-reviewer or t2-3f9a");
}

std::uint64_t settle_read_lines(std::optional<std::uint64_t> lines) {
  if (!lines) return kDefaultReadLines;
  return std::clamp<std::uint64_t>(*lines, 1, kMaxReadLines);
}

Result<PaneText, std::string> read_pane_text(std::string_view id, ReadSource source, std::optional<std::uint64_t> lines) {
  const std::uint64_t count = settle_read_lines(lines);
  const bool recent = source == ReadSource::Recent || source == ReadSource::RecentUnwrapped;
  auto screen = pty::read_lines(id, recent ? count : 0, source == ReadSource::RecentUnwrapped);
  if (!screen) return std::unexpected("no such terminal: " + std::string(id));
  auto& all = screen->lines;
  while (!all.empty() && text::trim(all.back()).empty()) all.pop_back();
  // Blank lines at the end are gone by now, so they do not use up the count. With 12 lines, 3 of
  // them blank at the end, and a count of 2, 9 remain and the copy starts at index 7.
  const std::size_t from = recent && all.size() > count ? all.size() - count : 0;
  PaneText out;
  out.source = source;
  for (std::size_t i = from; i < all.size(); ++i) {
    if (i > from) out.text += '\n';
    out.text += all[i];
  }
  // The text has been copied, so the lines are dropped and the result carries just the size, flags
  // and cursor.
  all.clear();
  // What the screen shows leaves the service with known vault values hidden.
  out.text = known_values::redact_known_values(out.text);
  out.screen = std::move(*screen);
  return out;
}

json::Value read_json(const PaneText& r) {
  json::Object cursor;
  cursor.push_back("row", r.screen.cursor_row);
  cursor.push_back("col", r.screen.cursor_col);
  cursor.push_back("visible", r.screen.cursor_visible);
  cursor.push_back("wrapPending", r.screen.wrap_pending);
  json::Object o;
  o.push_back("source", std::string(source_name(r.source)));
  o.push_back("text", r.text);
  o.push_back("fellBack", false);
  o.push_back("from", "daemon");
  o.push_back("cols", static_cast<std::uint64_t>(r.screen.cols));
  o.push_back("rows", static_cast<std::uint64_t>(r.screen.rows));
  o.push_back("altScreen", r.screen.alt_screen);
  o.push_back("cursor", json::Value(std::move(cursor)));
  return json::Value(std::move(o));
}

Result<json::Value, std::string> read_pane(std::string_view id, std::string_view source, std::optional<std::uint64_t> lines) {
  auto s = parse_read_mode(source);
  if (!s) return std::unexpected(s.error());
  auto r = read_pane_text(id, *s, lines);
  if (!r) return std::unexpected(r.error());
  json::Object o;
  o.push_back("paneId", std::string(id));
  o.push_back("read", read_json(*r));
  return json::Value(std::move(o));
}

}  // namespace rez::terminals
