/*
 * Works out who sent a request and compares, names and completes such identities. Header values
 * pass a visible-ASCII check and then clean_id, and a seat must also fit the seat name rule; a
 * value that fails is treated as absent, not as an error. A task grant overrides the seat header.
 * Absent members matter throughout, since comparing and filling in both look at which ones are
 * set.
 */
#include "agents/seat_grants/caller.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/grants/grants.hpp"
#include "net/http/http.hpp"

namespace rez::seat_grants {

namespace {

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    // Tab is let through here, but clean_id refuses one inside the text, as it lies below 0x20.
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

// The seat name rule: a lowercase letter, then lowercase letters, digits,
// '_' or '-', at most 32 in all.
bool agent_name(std::string_view n) {
  if (n.empty() || n.size() > 32 || n.front() < 'a' || n.front() > 'z') return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::optional<std::string> header_id(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return clean_id(*v);
}

}  // namespace

const json::Record<Who>& Who::json_record() {
  static const auto r = json::record<Who>(
      "Who", json::field("seat", &Who::seat).skip_if_empty(), json::field("session", &Who::session).skip_if_empty(),
      json::field("tab", &Who::tab).skip_if_empty(), json::field("terminal", &Who::terminal).skip_if_empty());
  return r;
}

std::optional<std::string> clean_id(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto t = text::trim(*text);
  // The limit counts bytes after trimming, not characters: 61 two-byte letters are already too
  // long.
  if (t.empty() || t.size() > 120) return std::nullopt;
  for (std::size_t i = 0; i < t.size();) {
    // Decoding is needed to tell a control character from a continuation byte: "À" is C3 80 in
    // UTF-8, and its second byte alone would look like U+0080.
    const auto d = text::decode_step(t.substr(i));
    if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return std::nullopt;
    // A step of length 0 still moves one byte on, so the loop ends.
    i += d.len ? d.len : 1;
  }
  return std::string(t);
}

std::optional<std::string> grant_address() {
  auto g = grants::current_task_grant();
  if (!g) return std::nullopt;
  return "grant-" + g->id;
}

std::optional<std::string> header_seat(const http::Headers& headers) {
  auto v = header_id(headers, "x-rez-agent");
  if (!v || !agent_name(*v)) return std::nullopt;
  return v;
}

Who caller_from_headers(const http::Headers& headers) {
  Who w;
  // Under a grant the seat header is not even read, so a request cannot name another seat that
  // way.
  if (auto g = grant_address())
    w.seat = std::move(g);
  else
    w.seat = header_seat(headers);
  w.tab = header_id(headers, "x-rez-tab");
  w.terminal = header_id(headers, "x-rez-terminal");
  return w;
}

bool same_caller(const Who& a, const Who& b) {
  // The first shared kind decides alone: two callers in one terminal but with different seats are
  // different. The relation is not transitive, so it cannot serve as a key for grouping.
  if (a.seat && b.seat) return *a.seat == *b.seat;
  if (a.terminal && b.terminal) return *a.terminal == *b.terminal;
  if (a.session && b.session) return *a.session == *b.session;
  if (a.tab && b.tab) return *a.tab == *b.tab;
  return false;
}

std::string caller_label(const Who& w) {
  if (w.seat) return *w.seat;
  if (w.tab) return "tab-" + *w.tab;
  // Only the start of the session is shown, so two sessions can share a label; compare with
  // same_caller instead.
  if (w.session) return "session " + std::string(text::truncate_chars(*w.session, 8));
  return "nobody";
}

void fill_missing(Who& target, const Who& source) {
  // Members the target already has are kept, even where the source disagrees.
  if (!target.seat) target.seat = source.seat;
  if (!target.session) target.session = source.session;
  if (!target.tab) target.tab = source.tab;
  if (!target.terminal) target.terminal = source.terminal;
}

}  // namespace rez::seat_grants

REZ_JSON_RECORD(rez::seat_grants::Who);
