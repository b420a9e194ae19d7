#pragma once
// What a grant's request is checked against before its standing order: the
// route tables built into the service (which tool sets reach a route, and
// what kind of action it is), the projects a request names in its path,
// query and body, and the fixed refusal answers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "governance/agent_grants/grant.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "net/http/http.hpp"

namespace rez::agent_grants {

struct RouteToolsetRow {
  std::string method;
  std::vector<std::string> segments;  // the pattern split at "/", the empty first one kept
  std::vector<std::string> toolsets;
};
// Loaded once from the built-in route-toolsets.json; empty (with one line on
// standard error) when it does not parse.
const std::vector<RouteToolsetRow>& route_toolsets();

// A route pattern's segments at every "/" (the empty first one kept).
std::vector<std::string_view> split(std::string_view pattern);

// "<METHOD> <pattern>" with the query cut, trailing "/" removed and every
// ":param" segment written ":x".
std::string route_key(std::string_view method, std::string_view pattern);
// A table row's segments against a route pattern's: ":x" in the table or
// ":param" in the route matches any one segment; "*rest" in the route ends
// the walk, matching when the table still has a segment there.
bool pattern_matches(const std::vector<std::string>& table, const std::vector<std::string_view>& route);
// GET /api/agent-grants/self, or a matching row that lists "core" or one of
// the grant's tool sets.
bool toolsets_cover(const AgentGrant& g, std::string_view method, std::string_view pattern);
// What toolsets_cover reads of the route, apart from the grant: whether it
// is the grant's own view (open to every grant), else the table rows that
// match it, in table order.
struct RouteToolsets {
  bool self = false;
  std::vector<const RouteToolsetRow*> rows;
};
RouteToolsets route_toolset_rows(std::string_view method, std::string_view pattern);
bool toolsets_cover(const AgentGrant& g, const RouteToolsets& route);
// "core, <the grant's tool sets>".
std::string toolset_list_text(const AgentGrant& g);

// "%XX" decoded ("+" as a blank when asked), then read as UTF-8 with
// invalid sequences replaced.
std::string percent_decode(std::string_view text, bool plus_as_space);
// The projects a request path names: the segments at the pattern's project
// parameters (a parameter after "projects", or one whose name begins with
// "project"), then the first segment after "/api/projects/".
std::vector<std::string> path_projects(std::string_view pattern, std::string_view path);
// The pattern's side of it, worked out once per route: the positions of
// those parameters among the segments.
std::vector<std::size_t> project_positions(std::string_view pattern);
std::vector<std::string> path_projects(const std::vector<std::size_t>& positions, std::string_view path);
std::vector<std::string> query_values(std::string_view query, const std::vector<std::string_view>& keys);
std::vector<std::string> query_projects(std::string_view query);
std::vector<std::string> body_projects(std::string_view route_key, const json::Value& body);
// The texts of an object's "id" and then "existing" members.
void collect_id_existing(const json::Value& v, std::vector<std::string>& out);
// The same for the body's text: none when it is not JSON.
std::vector<std::string> body_text_projects(std::string_view route_key, std::string_view text);

// The warning for a tool set whose routes a project list does not hold
// (none when every route of it is keyed by a project).
std::optional<std::string> project_free_routes(std::string_view toolset);
// Nothing for a grant of every project; else one warning per tool set of
// the grant and "core", in byte order, that reaches routes no project keys.
std::vector<std::string> mint_warnings(const std::vector<std::string>& toolsets,
                                       const std::vector<std::string>& projects);

// What the two built-in tables hold: rows, whether both carry the same keys
// in the same order and in byte order, rows by method, tool sets, kinds,
// rules, and rows by how many tool sets they name (more than one).
json::Value tables_summary();

http::Response unauthenticated_response();
http::Response refusal(std::string message, std::string code);
http::Response refusal_with_action(std::string message, std::string code, std::string action,
                                   const json::Value& extra = {});
http::Response body_too_large_response();

}  // namespace rez::agent_grants

namespace rez::route_actions {

// When a stricter kind applies as well: every body field holds one of its
// texts, every named body field is there, every query parameter has one
// of its texts.
struct RouteCondition {
  std::vector<std::pair<std::string, std::vector<std::string>>> body;
  std::vector<std::string> body_has;
  std::vector<std::pair<std::string, std::vector<std::string>>> query;
};
struct Also {
  RouteCondition when;
  std::string kind;
};
// A route's action: its kind, whether a POST of it only reads, and the
// stricter kinds some of its requests add. rule: written as an object in
// the table, not as a bare kind.
struct Raw {
  std::string kind;
  bool safe = false;
  std::vector<Also> also;
  bool rule = false;
};
struct RouteActionRow {
  std::string method;
  std::vector<std::string> segments;
  Raw value;
};
// A route-actions document's rows in document order: every route key
// ("<METHOD> <path>") with its kind alone or its rule ({kind, safe?,
// also?: [{when: {body?, bodyHas?, query?}, kind}]}, objects or arrays of
// their fields); unknown keys are passed over. The reader's message when a
// value is neither form ("data did not match any variant of untagged enum
// Raw"), a key is given twice or a required one is missing.
Result<std::vector<RouteActionRow>> read_table(std::string_view text);
// Loaded once from the built-in route-actions.json; empty (with one line on
// standard error) when it does not read.
const std::vector<RouteActionRow>& table();

// The row of the route's own key, else every row that matches the pattern.
std::vector<Raw> lookup(std::string_view method, std::string_view pattern);

struct Kinds {
  std::vector<std::string> kinds;  // in order, without repeats
  bool reads_only = false;         // GET or HEAD, or every row marked safe, and no stricter kind added
};
// The rows' own kinds, without looking at any condition.
Kinds kinds_for_request(const std::vector<Raw>& rows, std::string_view method);

// What the request's body is to the conditions: none (no body, or an empty
// one), a JSON value, or bytes that are not JSON.
struct BodyState {
  enum class Kind { None, Json, Unreadable } kind = Kind::None;
  const json::Value* value = nullptr;  // with Json
};
// The state of the bytes; a parsed value is kept in holder.
BodyState body_state(std::string_view bytes, std::optional<json::Value>& holder);

// Whether a stricter kind's condition holds for the request. Its query
// conditions always count. Its body conditions (each body field against its
// texts by json_match::value_matches: a text, a boolean or a number by its
// text, an array by any element of those; and the fields the body has) fail
// a request without a body, count for a body that is a JSON object, and are
// not looked at for any other body, whose request the query alone then
// judges.
bool condition_holds(const RouteCondition& c, std::string_view query, const BodyState& body);
// Some stricter kind of the rows looks at the body.
bool needs_body(const std::vector<Raw>& rows);
// Every row kind and every stricter kind, each once, conditions unread.
std::vector<std::string> all_kinds(const std::vector<Raw>& rows);
// For each row its kind, then every stricter kind whose condition holds for
// this query and body. A stricter kind that applies makes the request one
// that does more than read.
Kinds kinds_for_request(const std::vector<Raw>& rows, std::string_view method, std::string_view query,
                        const BodyState& body);

}  // namespace rez::route_actions
