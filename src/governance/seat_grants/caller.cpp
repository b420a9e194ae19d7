/*
 * Works out who sent a request from its headers, its task grant or a hook's body, and puts the
 * answer into a Who of up to four identifiers. A grant outranks the headers in caller_from_headers
 * and request_author. same_caller and same_session compare two such results, and fill_missing
 * completes one from another. The one shared state is the terminal lookup, set through
 * set_seat_terminal_lookup and guarded by a shared mutex.
 */
#include "governance/seat_grants/caller.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "governance/agent_grants/store.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "governance/grants/grants.hpp"
#include "net/http/http.hpp"

namespace rez::seat_grants {

namespace {

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

std::shared_mutex g_caller_terminal_lookup_lock;
SeatTerminalLookup g_caller_terminal_lookup;

bool agent_name(std::string_view n) { return agent_grants::check_agent_name(n).has_value(); }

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
  // The limit of 120 applies after trimming. Longer text is refused, not cut, so two long ids
  // cannot become equal by shortening.
  if (t.empty() || t.size() > 120) return std::nullopt;
  if (!text::control_free(t)) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> grant_address() {
  auto g = grants::current_task_grant();
  if (!g) return std::nullopt;
  return g->name;
}

std::optional<std::string> header_seat(const http::Headers& headers) {
  auto v = header_id(headers, "x-rez-agent");
  if (!v || !agent_name(*v)) return std::nullopt;
  return v;
}

void set_seat_terminal_lookup(SeatTerminalLookup lookup) {
  std::unique_lock lock(g_caller_terminal_lookup_lock);
  g_caller_terminal_lookup = std::move(lookup);
}

Who caller_from_headers(const http::Headers& headers, const std::optional<std::string>& grant_name) {
  Who w;
  if (grant_name) {
    // A grant proves who it is; a header naming some terminal proves nothing.
    w.seat = grant_name;
    // The header is kept only if it names the terminal that the lookup gives for this grant; with
    // no lookup set, the terminal stays empty. The seat and tab headers are not read on this
    // branch.
    if (auto named = header_id(headers, "x-rez-terminal")) {
      std::optional<std::string> own;
      {
        // The lookup runs with the shared lock held, so it must not call set_seat_terminal_lookup,
        // which takes the same mutex exclusively.
        std::shared_lock lock(g_caller_terminal_lookup_lock);
        if (g_caller_terminal_lookup) own = g_caller_terminal_lookup(*grant_name);
      }
      if (own && *own == *named) w.terminal = std::move(named);
    }
    return w;
  }
  w.seat = header_seat(headers);
  w.tab = header_id(headers, "x-rez-tab");
  w.terminal = header_id(headers, "x-rez-terminal");
  return w;
}

Who caller_from_headers(const http::Headers& headers) { return caller_from_headers(headers, grant_address()); }

Who hook_caller(const http::Headers& headers, const json::Value& body) {
  Who w;
  w.seat = header_id(headers, "x-rez-seat");
  if (const json::Value* s = body.find("session_id"); s && s->is_string()) w.session = clean_id(s->as_string());
  w.tab = header_id(headers, "x-rez-tab");
  w.terminal = header_id(headers, "x-rez-terminal");
  return w;
}

bool same_caller(const Who& a, const Who& b) {
  // The first identifier that both sides have decides alone: with different seats the answer is no
  // even if the terminals match. With none in common it is no as well, so two empty callers are
  // not the same.
  if (a.seat && b.seat) return *a.seat == *b.seat;
  if (a.terminal && b.terminal) return *a.terminal == *b.terminal;
  if (a.session && b.session) return *a.session == *b.session;
  if (a.tab && b.tab) return *a.tab == *b.tab;
  return false;
}

bool same_session(const Who& a, const Who& b) {
  // The session comes before the terminal, so two sessions that ran one after the other in the
  // same terminal are told apart.
  if (a.session && b.session) return *a.session == *b.session;
  if (a.terminal && b.terminal) return *a.terminal == *b.terminal;
  return false;
}

std::string caller_label(const Who& w) {
  if (w.seat) return *w.seat;
  if (w.tab) return "tab-" + *w.tab;
  if (w.session) return "session " + std::string(text::truncate_chars(*w.session, 8));
  return "nobody";
}

void fill_missing(Who& target, const Who& source) {
  if (!target.seat) target.seat = source.seat;
  if (!target.session) target.session = source.session;
  if (!target.tab) target.tab = source.tab;
  if (!target.terminal) target.terminal = source.terminal;
}

std::string request_author(const http::Headers& headers) {
  // The order is the rule: the grant, then an actor name that already starts with agent:, then the
  // header, and only then a person. A header that is blank, over 80 characters or has a space
  // inside is passed over, and the search goes on.
  if (auto grant = grant_address()) return "agent:" + *grant;
  const std::string name = actor::current_name();
  if (name.starts_with("agent:")) return name;
  if (auto h = headers.get("x-rez-agent")) {
    const std::string v(text::trim(*h));
    bool plain = !v.empty() && v.size() <= 80;
    for (char c : v) plain = plain && c >= 0x21 && c < 0x7f;
    if (plain) return "agent:" + v;
  }
  if (name == "ui" && actor::caller_is_person()) return "person:owner";
  return "person:cli";
}

}  // namespace rez::seat_grants

REZ_JSON_RECORD(rez::seat_grants::Who);
