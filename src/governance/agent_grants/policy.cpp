/*
 * Works out what a request touches, from two JSON tables keyed by method and route pattern. The
 * agent_grants half finds the tool sets that reach a route and gathers project ids from the path,
 * the query and the body. The route_actions half turns a route's rows, with their conditions on
 * query and body, into kinds of action. Each table is loaded on first use and kept; one that
 * cannot be read is reported on stderr and stays empty. Both halves share split, pattern_matches
 * and query_values, so a change to these shifts both.
 */
#include "governance/agent_grants/policy.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/scan.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/errors/errors.hpp"
#include "control/policy/policy.hpp"
#include "governance/agent_grants/json_match.hpp"

namespace rez::agent_grants {
extern const char* const kRouteToolsets;
}
namespace rez::route_actions {
extern const char* const kRouteActions;
}

namespace rez::agent_grants {
namespace {

// split returns views into its argument, while the table rows outlive the document they came from,
// so the segments are copied.
std::vector<std::string> owned(const std::vector<std::string_view>& parts) {
  return std::vector<std::string>(parts.begin(), parts.end());
}

// The built-in route-toolsets document: each route key with the tool sets
// whose grants reach it, in the document's order (its other keys skipped).
struct Doc {
  json::OrderedMap<std::vector<std::string>> routes;
  static const json::Record<Doc>& json_record() {
    static const auto r = json::record<Doc>("Doc", json::field("routes", &Doc::routes));
    return r;
  }
};

// An unreadable document gives no rows, and toolsets_cover then refuses each route except the
// grant's own self route.
std::vector<RouteToolsetRow> load_toolsets() {
  std::vector<RouteToolsetRow> rows;
  auto doc = json::read<Doc>(kRouteToolsets);
  if (!doc) {
    std::fprintf(stderr, "[agent-grants] route-toolsets.json: %s\n", doc.error().text().c_str());
    return rows;
  }
  for (auto& [key, ids] : doc->routes) {
    auto space = key.find(' ');
    if (space == std::string::npos) continue;
    // "POST /api/plans" becomes the method "POST" and the segments "", "api" and "plans"; the
    // leading slash makes the empty first one, so real segments count from 1.
    rows.push_back({key.substr(0, space), owned(split(std::string_view(key).substr(space + 1))), std::move(ids)});
  }
  return rows;
}

void collect_named(const json::Value& v, int depth, std::vector<std::string>& out) {
  // The body itself is depth 0 and each object or array adds one, so a named key still counts in
  // an object at depth 4 but not at depth 5. BodyScan::object keeps the same limit, and the two
  // must change together.
  if (depth > 4) return;
  if (const json::Object* o = v.get_object()) {
    for (const auto& [k, member] : *o) {
      if (k == "projectId" || k == "project_id" || k == "taskProject" || k == "localId")
        if (const std::string* s = member.get_string()) out.push_back(*s);
      // The walk goes on below a named key too, so a list or object under "projectId" is still
      // searched.
      collect_named(member, depth + 1, out);
    }
  } else if (const json::Array* a = v.get_array()) {
    for (const auto& e : *a) collect_named(e, depth + 1, out);
  }
}

void push_text(const json::Value* v, std::vector<std::string>& out) {
  if (v)
    if (const std::string* s = v->get_string()) out.push_back(*s);
}

}  // namespace

// Missing members and members that are not text add nothing, and a value that is no object is
// passed over: "p9" or 7 in place of {"id":"p9"} yields no id.
void collect_id_existing(const json::Value& v, std::vector<std::string>& out) {
  if (!v.is_object()) return;
  push_text(v.find("id"), out);
  push_text(v.find("existing"), out);
}

// Empty segments are kept: "/api/x/" gives "", "api", "x" and "", and an empty text gives one
// empty segment. The views point into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    auto j = s.find('/', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

const std::vector<RouteToolsetRow>& route_toolsets() {
  // The rows stay in place until the program ends, so RouteToolsets can hold plain pointers to
  // them.
  static const std::vector<RouteToolsetRow> rows = load_toolsets();
  return rows;
}

// body_projects and BodyScan compare this key with literals such as "POST /api/plans/:x/convert",
// so they need the normalized form, not the pattern as the router wrote it.
std::string route_key(std::string_view method, std::string_view pattern) {
  return std::string(method) + " " + policy::normalize_route(pattern);
}

// Both sides are patterns: table is a row's segments with ":x" for a parameter, route is the
// router's pattern with its own parameter names. The row "/api/projects/:x" thus fits the route
// "/api/projects/:id".
bool pattern_matches(const std::vector<std::string>& table, const std::vector<std::string_view>& route) {
  if (route.empty()) return table.empty();
  for (std::size_t i = 0; i < route.size(); ++i) {
    const std::string_view r = route[i];
    // A wildcard takes the rest of the row, however long, but needs at least one segment there.
    if (r.starts_with('*')) return i < table.size();
    if (i >= table.size()) return false;
    // A route parameter accepts whatever the row has in this place, a literal included, so one
    // pattern can match several rows.
    if (r.starts_with(':')) continue;
    if (table[i] != ":x" && table[i] != r) return false;
  }
  return table.size() == route.size();
}

RouteToolsets route_toolset_rows(std::string_view method, std::string_view pattern) {
  RouteToolsets out;
  // The self route is answered before the table is consulted, so it works for a grant with no tool
  // sets and even when the table could not be loaded.
  if (method == "GET" && policy::normalize_route(pattern) == "/api/agent-grants/self") {
    out.self = true;
    return out;
  }
  const auto segments = split(pattern);
  for (const auto& row : route_toolsets())
    if (row.method == method && pattern_matches(row.segments, segments)) out.rows.push_back(&row);
  return out;
}

// One shared tool set in one matching row is enough. A row that lists "core" is open to each
// grant, whether or not the grant names it, and a route without a matching row is refused.
bool toolsets_cover(const AgentGrant& g, const RouteToolsets& route) {
  if (route.self) return true;
  for (const auto* row : route.rows)
    for (const auto& t : row->toolsets) {
      if (t == "core") return true;
      for (const auto& mine : g.toolsets)
        if (mine == t) return true;
    }
  return false;
}

bool toolsets_cover(const AgentGrant& g, std::string_view method, std::string_view pattern) {
  return toolsets_cover(g, route_toolset_rows(method, pattern));
}

std::string toolset_list_text(const AgentGrant& g) {
  // "core" leads the list because toolsets_cover gives it to each grant: a grant for agents and
  // knowledge reads "core, agents, knowledge".
  std::string out = "core";
  for (const auto& t : g.toolsets) out += ", " + t;
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string s(text);
  // Plus signs are replaced before the percent decoding, so an encoded plus survives: "a+b%2Bc"
  // becomes "a b+c".
  if (plus_as_space)
    for (char& c : s)
      if (c == '+') c = ' ';
  return text::lossy_utf8(http::percent_decode(s));
}

// Gives the segment indexes that hold a project id, in ascending order.
// "/api/plans/:project/convert" gives 3, since index 0 is the empty text before the first slash.
std::vector<std::size_t> project_positions(std::string_view pattern) {
  std::vector<std::size_t> out;
  const auto p = split(pattern);
  for (std::size_t i = 0; i < p.size(); ++i) {
    // A wildcard can stand for several path segments, so indexes after it would no longer line up
    // with the path.
    if (p[i].starts_with('*')) break;
    if (!p[i].starts_with(':')) continue;
    std::string name(p[i].substr(1));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A parameter counts when it follows "projects", whatever its name, or when its own name
    // starts with "project" in either case, as ":projectId" does.
    if ((i > 0 && p[i - 1] == "projects") || (name.size() >= 7 && name.starts_with("project"))) out.push_back(i);
  }
  return out;
}

std::vector<std::string> path_projects(std::string_view pattern, std::string_view path) {
  return path_projects(project_positions(pattern), path);
}

std::vector<std::string> path_projects(const std::vector<std::size_t>& positions, std::string_view path) {
  std::vector<std::string> out;
  // The cursor moves forward alone, so positions must be ascending. For position 3 in
  // "/api/plans/p1/convert" it stops at 1, 5 and then 11, where "p1" starts.
  std::size_t at = 0, segment = 0;
  for (std::size_t want : positions) {
    while (segment < want && at != std::string_view::npos) {
      at = path.find('/', at);
      if (at != std::string_view::npos) ++at;
      ++segment;
    }
    // The path has fewer segments than the pattern, so the remaining positions have nothing to
    // read.
    if (at == std::string_view::npos) break;
    // In the last segment find returns npos, and the huge length that results makes substr run to
    // the end of the path.
    out.push_back(percent_decode(path.substr(at, path.find('/', at) - at), false));
  }
  constexpr std::string_view kPrefix = "/api/projects/";
  // This reads the id from the path whatever the pattern looks like, which covers a wildcard route
  // under the prefix. When the pattern named the id as well, it appears twice in the result.
  if (path.starts_with(kPrefix)) {
    std::string_view rest = path.substr(kPrefix.size());
    rest = rest.substr(0, rest.find('/'));
    if (!rest.empty()) out.push_back(percent_decode(rest, false));
  }
  return out;
}

// Returns the values of the wanted keys in query order, one for each matching pair, so a parameter
// given twice yields both values. A key without "=" yields none.
std::vector<std::string> query_values(std::string_view query, const std::vector<std::string_view>& keys) {
  std::vector<std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    // Keys are decoded before they are compared, so "project%49d" is found as "projectId".
    const std::string key = percent_decode(pair.substr(0, eq), true);
    for (auto k : keys)
      if (key == k) {
        out.push_back(percent_decode(pair.substr(eq + 1), true));
        break;
      }
  }
  return out;
}

std::vector<std::string> query_projects(std::string_view query) {
  return query_values(query, {"project", "projectId", "project_id"});
}

// Lists ids named at several depths first, then the top-level members that mean a project on this
// route. The list may hold the same id twice, and it may hold an empty text.
std::vector<std::string> body_projects(std::string_view route_key, const json::Value& body) {
  std::vector<std::string> out;
  collect_named(body, 0, out);
  const json::Object* o = body.get_object();
  if (!o) return out;
  push_text(o->find("project"), out);
  if (route_key == "POST /api/projects") push_text(o->find("id"), out);
  if (route_key == "POST /api/plans" || route_key == "POST /api/plans/import") {
    push_text(o->find("id"), out);
    push_text(o->find("parentId"), out);
  }
  if (route_key == "POST /api/plans/import") {
    // Without an id of its own the import takes the plan's: from the plan
    // document given as data, else from the file's text.
    const json::Value* id = o->find("id");
    // A blank id counts as missing here, yet it was already added above:
    // {"id":"","data":{"plan":{"id":"p9"}}} yields "" and then "p9".
    if (!id || !id->get_string() || text::trim(*id->get_string()).empty()) {
      // Owns the document parsed from the file's text; doc and plan point into it, so it must live
      // until the id has been copied out.
      std::optional<json::Value> read;
      const json::Value* doc = o->find("data");
      // The presence of "data" decides, not its type: with a "data" member of whatever kind,
      // "content" is not read.
      if (!doc)
        if (const std::string* content = o->find("content") ? o->find("content")->get_string() : nullptr) {
          std::string_view t = *content;
          // JSON text starts at its value, so a UTF-8 byte order mark at the front of the file is
          // dropped before parsing.
          if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
          if (auto parsed = json::parse(t)) read = std::move(*parsed);
          doc = read ? &*read : nullptr;
        }
      const json::Value* plan = doc && doc->is_object() ? doc->find("plan") : nullptr;
      // The file's text is one string to collect_named, so from "content" this id is the single
      // one taken; a projectId among the plan's items in that text does not count.
      if (plan && plan->is_object()) push_text(plan->find("id"), out);
    }
  }
  if (route_key == "POST /api/plans/:x/convert") {
    // The body, its parent and each entry of "projects" may carry "id" or "existing", while
    // "adopt" lists bare ids. {"projects":[{"id":"p2"},{"existing":"p9"}]} yields p2 and p9.
    collect_id_existing(body, out);
    if (const json::Value* parent = o->find("parent")) collect_id_existing(*parent, out);
    if (const json::Value* projects = o->find("projects"))
      if (const json::Array* list = projects->get_array())
        for (const auto& p : *list) collect_id_existing(p, out);
    if (const json::Value* adopt = o->find("adopt"))
      if (const json::Array* list = adopt->get_array())
        for (const auto& a : *list) push_text(&a, out);
  }
  return out;
}

namespace {

// body_projects read straight from the text, without building the value.
// It reads every valid body as the parser does, and some invalid ones too
// (a check of more than the handler will read only refuses more). It gives
// up, and the parser reads the text instead, where the two could differ: an
// object with a key given twice (the parsed value keeps only its last), a
// key or a read value written with escapes, or anything it does not know.
class BodyScan {
 public:
  // The scan keeps pointers into text, which must stay alive until run has returned. The two flags
  // settle once which top-level keys name a project on this route.
  BodyScan(std::string_view route_key, std::string_view text)
      : d_(text.data()),
        n_(text.size()),
        top_id_(route_key == "POST /api/projects" || route_key == "POST /api/plans" ||
                route_key == "POST /api/plans/import"),
        top_parent_(route_key == "POST /api/plans" || route_key == "POST /api/plans/import") {
    named_.reserve(4);
  }

  // The projects, or nothing when the scan gave up.
  std::optional<std::vector<std::string>> run() {
    if (!value(0)) return std::nullopt;
    ws();
    // Bytes after the first value mean this is not one JSON text, so the parser is left to judge
    // it.
    if (p_ != n_) return std::nullopt;
    // project, id and parentId are held back until now so that the list has the same order as the
    // one from body_projects.
    for (auto* t : {&project_, &id_, &parent_})
      if (*t) named_.push_back(std::move(**t));
    return std::move(named_);
  }

 private:
  // Keys of an object are kept in a fixed array and searched one by one for repeats; the 33rd key
  // in one object makes the scan give up.
  static constexpr std::size_t kMaxKeys = 32;
  // Bounds the recursion: an array or object at depth 100 hands the text over to the parser
  // instead of using more stack.
  static constexpr int kMaxDepth = 100;

  static bool named_key(std::string_view k) {
    return k == "projectId" || k == "project_id" || k == "taskProject" || k == "localId";
  }

  void ws() {
    while (p_ < n_ && (d_[p_] == ' ' || d_[p_] == '\n' || d_[p_] == '\t' || d_[p_] == '\r')) ++p_;
  }
  int peek() {
    ws();
    return p_ < n_ ? static_cast<unsigned char>(d_[p_]) : -1;
  }

  // At the opening quote: the bytes up to the closing one, and whether any
  // escape was passed over on the way.
  bool string(std::string_view& out, bool& escaped) {
    const std::size_t start = ++p_;
    escaped = false;
    while (true) {
      p_ = json::detail::scan_string(d_, p_, n_);
      if (p_ >= n_) return false;
      if (d_[p_] == '"') {
        out = std::string_view(d_ + start, p_ - start);
        ++p_;
        return true;
      }
      if (d_[p_] == '\\') {
        escaped = true;
        // The escaped byte is skipped with its backslash, so an escaped quote does not end the
        // string.
        p_ += 2;
      } else {
        ++p_;  // a control byte
      }
    }
  }

  // A run of the bytes numbers and literals are made of.
  bool word(bool number) {
    const std::size_t start = p_;
    while (p_ < n_) {
      const char c = d_[p_];
      const bool in = number ? ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')
                             : (c >= 'a' && c <= 'z');
      if (!in) break;
      ++p_;
    }
    return p_ > start;
  }

  bool value(int depth) {
    const int c = peek();
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      std::string_view text;
      bool escaped;
      // Escapes do not matter in a text that is merely passed over; they make the scan give up for
      // keys and for values it collects.
      return string(text, escaped);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return word(true);
    if (c == 't' || c == 'f' || c == 'n') return word(false);
    return false;
  }

  bool array(int depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    if (peek() == ']') {
      ++p_;
      return true;
    }
    while (true) {
      if (!value(depth + 1)) return false;
      // At the end of the text peek gives -1, which is neither a bracket nor a comma, so an
      // unclosed array fails here.
      const int c = peek();
      ++p_;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(int depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    if (peek() == '}') {
      ++p_;
      return true;
    }
    std::array<std::string_view, kMaxKeys> keys;
    std::size_t count = 0;
    while (true) {
      std::string_view key;
      bool escaped;
      // Keys are compared as raw bytes from here on, which is exact because a key with escapes has
      // already been turned away.
      if (peek() != '"' || !string(key, escaped) || escaped || count == kMaxKeys) return false;
      for (std::size_t i = 0; i < count; ++i)
        if (keys[i] == key) return false;
      keys[count++] = key;
      if (peek() != ':') return false;
      ++p_;
      // The top-level keys and the named keys do not overlap, so a value goes to at most one of
      // the two places.
      std::optional<std::string>* top = nullptr;
      if (depth == 0 && key == "project") top = &project_;
      if (depth == 0 && top_id_ && key == "id") top = &id_;
      if (depth == 0 && top_parent_ && key == "parentId") top = &parent_;
      const bool named = depth <= 4 && named_key(key);
      // A wanted key whose value is not text falls through to value, which still finds named keys
      // inside it.
      if ((named || top) && peek() == '"') {
        std::string_view text;
        if (!string(text, escaped) || escaped) return false;
        if (named)
          named_.emplace_back(text);
        else
          *top = std::string(text);
      } else if (!value(depth + 1)) {
        return false;
      }
      const int c = peek();
      ++p_;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  const char* d_;
  std::size_t p_ = 0, n_;
  bool top_id_, top_parent_;
  std::vector<std::string> named_;
  // The top-level members read after the named ones, in this order.
  std::optional<std::string> project_, id_, parent_;
};

}  // namespace

std::vector<std::string> body_text_projects(std::string_view route_key, std::string_view text) {
  // The plan import and conversion read documents and lists the scan does
  // not know.
  const bool plans = route_key == "POST /api/plans/import" || route_key == "POST /api/plans/:x/convert";
  // An empty list from the scan is an answer too; only a scan that gave up goes on to the parser.
  if (!plans)
    if (auto fast = BodyScan(route_key, text).run()) return std::move(*fast);
  auto body = json::parse(text);
  // Text that neither reader accepts gives an empty list, the same as a body that names no
  // project.
  if (!body) return {};
  return body_projects(route_key, *body);
}

namespace {
// A route the project list holds: "projects" followed by its id, or an
// agent's own route.
bool keyed_by_project(const std::vector<std::string>& segments) {
  for (std::size_t i = 0; i + 1 < segments.size(); ++i)
    if (segments[i] == "projects" && segments[i + 1] == ":x") return true;
  // Index 0 is the empty text before the first slash, so index 2 is "agents" in "/api/agents/...".
  return segments.size() > 2 && segments[2] == "agents";
}
}  // namespace

// Gives the warning for one tool set, or none when each of its routes is keyed by a project or the
// table has no route for it.
std::optional<std::string> project_free_routes(std::string_view toolset) {
  std::size_t count = 0;
  for (const auto& row : route_toolsets())
    if (std::find(row.toolsets.begin(), row.toolsets.end(), toolset) != row.toolsets.end() &&
        !keyed_by_project(row.segments))
      ++count;
  if (count == 0) return std::nullopt;
  return "tool set '" + std::string(toolset) + "': " + std::to_string(count) +
         " of its routes are not keyed by a project, so the project list does not hold them (only the standing "
         "order can: reads of them are `read:*`, which the founder's default allows alone, and changes ask or are "
         "refused)";
}

std::vector<std::string> mint_warnings(const std::vector<std::string>& toolsets,
                                       const std::vector<std::string>& projects) {
  std::vector<std::string> out;
  // A grant for all projects has no list that a route could slip past, so there is nothing to warn
  // about.
  if (std::find(projects.begin(), projects.end(), "*") != projects.end()) return out;
  std::vector<std::string> sets = toolsets;
  // Each grant reaches "core", so it is judged as well; sorting and removing repeats keeps it to
  // one warning when the caller listed it too.
  sets.push_back("core");
  std::sort(sets.begin(), sets.end());
  sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
  for (const auto& t : sets)
    if (auto w = project_free_routes(t)) out.push_back(std::move(*w));
  return out;
}

namespace {
// Undoes the split: the empty first segment brings the leading slash back, so "", "api" and
// "plans" join to "POST /api/plans".
std::string key_of_row(const std::string& method, const std::vector<std::string>& segments) {
  std::string key = method + " ";
  for (std::size_t i = 0; i < segments.size(); ++i) key += (i ? "/" : "") + segments[i];
  return key;
}
}  // namespace

// Condenses both route tables into counts and checks, so that a drift between them shows up
// without listing their rows.
json::Value tables_summary() {
  const auto& sets = route_toolsets();
  const auto& actions = route_actions::table();
  std::vector<std::string> set_keys, action_keys;
  for (const auto& r : sets) set_keys.push_back(key_of_row(r.method, r.segments));
  for (const auto& r : actions) action_keys.push_back(key_of_row(r.method, r.segments));
  json::Object methods;
  // The five methods start at zero so that an unused one still appears; a row with another method
  // is left out of these counts.
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) methods.push_back(m, std::uint64_t{0});
  std::vector<std::string> toolsets, row_kinds, also_kinds;
  std::map<std::size_t, std::uint64_t> multi;
  for (const auto& r : sets) {
    if (json::Value* n = methods.find(r.method)) *n = json::Value(n->as_uint() + 1);
    for (const auto& t : r.toolsets)
      if (std::find(toolsets.begin(), toolsets.end(), t) == toolsets.end()) toolsets.push_back(t);
    // Groups the rows with several tool sets by how many they have: two rows with 2 sets and one
    // with 3 give {"2": 2, "3": 1}.
    if (r.toolsets.size() > 1) ++multi[r.toolsets.size()];
  }
  std::uint64_t rules = 0, also = 0, safe = 0;
  for (const auto& r : actions) {
    const auto& v = r.value;
    if (std::find(row_kinds.begin(), row_kinds.end(), v.kind) == row_kinds.end()) row_kinds.push_back(v.kind);
    for (const auto& a : v.also) also_kinds.push_back(a.kind);
    rules += v.rule;
    // Counts rows that have stricter kinds, not the kinds themselves: a row with three of them
    // adds one.
    also += !v.also.empty();
    safe += v.safe;
  }
  std::sort(also_kinds.begin(), also_kinds.end());
  also_kinds.erase(std::unique(also_kinds.begin(), also_kinds.end()), also_kinds.end());
  std::uint64_t also_only = 0;
  // Counts kinds that appear solely as a stricter kind and are no row's own kind.
  for (const auto& k : also_kinds) also_only += std::find(row_kinds.begin(), row_kinds.end(), k) == row_kinds.end();
  json::Object multi_sets;
  for (const auto& [n, count] : multi) multi_sets.push_back(std::to_string(n), count);
  json::Object o;
  o.push_back("rows", static_cast<std::uint64_t>(sets.size()));
  // The lists are compared in order, so equal keys in a different order give false.
  o.push_back("sameKeys", set_keys == action_keys);
  // is_sorted lets equal neighbours through and adjacent_find catches them, so together they
  // demand strictly ascending keys without repeats.
  o.push_back("sorted", std::is_sorted(set_keys.begin(), set_keys.end()) &&
                            std::adjacent_find(set_keys.begin(), set_keys.end()) == set_keys.end());
  o.push_back("methods", json::Value(std::move(methods)));
  o.push_back("toolsets", static_cast<std::uint64_t>(toolsets.size()));
  o.push_back("rowKinds", static_cast<std::uint64_t>(row_kinds.size()));
  o.push_back("alsoOnlyKinds", also_only);
  o.push_back("rules", rules);
  o.push_back("also", also);
  o.push_back("safe", safe);
  o.push_back("multiSet", json::Value(std::move(multi_sets)));
  return json::Value(std::move(o));
}

http::Response unauthenticated_response() {
  return api::error_reply(401, "authentication required");
}

http::Response refusal(std::string message, std::string code) {
  return api::refusal(403, json::Object{{"error", std::move(message)}, {"code", std::move(code)}});
}

http::Response refusal_with_action(std::string message, std::string code, std::string action,
                                   const json::Value& extra) {
  json::Object o{{"error", std::move(message)}, {"code", std::move(code)}, {"action", std::move(action)}};
  // An extra value that is not an object adds nothing to the reply.
  if (const json::Object* e = extra.get_object())
    for (const auto& [k, v] : *e) o.set(k, v);
  return api::refusal(403, std::move(o));
}

http::Response body_too_large_response() {
  return api::error_reply(413, "body too large for an agent grant");
}

}  // namespace rez::agent_grants

namespace rez::route_actions {
namespace {

struct Loaded {
  std::vector<RouteActionRow> rows;
  // Holds positions in rows instead of pointers, so it stays right when the whole struct is moved.
  std::unordered_map<std::string, std::size_t> index;
};

// The route-actions document's records as the document writes them: a
// route's value is its kind alone or a rule; a rule's stricter kinds each
// hold their condition. Unknown keys are passed over, a key given twice or
// a required one missing refuses the record, and a record may also be
// written as the array of its fields in order.
struct WhenRecord {
  // The expected values stay raw here because they may be a text, a boolean or a list; read_raw
  // turns them into texts with condition_texts.
  json::OrderedMap<json::Value> body;
  std::vector<std::string> body_has;
  json::OrderedMap<json::Value> query;
  static const json::Record<WhenRecord>& json_record() {
    using W = WhenRecord;
    static const auto r =
        json::record<W>("When", json::field("body", &W::body).defaulted(),
                        json::field("bodyHas", &W::body_has).defaulted(), json::field("query", &W::query).defaulted());
    return r;
  }
};
struct AlsoRecord {
  WhenRecord when;
  std::string kind;
  static const json::Record<AlsoRecord>& json_record() {
    static const auto r = json::record<AlsoRecord>("Also", json::field("when", &AlsoRecord::when),
                                                   json::field("kind", &AlsoRecord::kind));
    return r;
  }
};
struct RuleRecord {
  std::string kind;
  bool safe = false;
  std::vector<AlsoRecord> also;
  static const json::Record<RuleRecord>& json_record() {
    static const auto r = json::record<RuleRecord>("Rule", json::field("kind", &RuleRecord::kind),
                                                   json::field("safe", &RuleRecord::safe).defaulted(),
                                                   json::field("also", &RuleRecord::also).defaulted());
    return r;
  }
};
// A string literal cannot be a template argument, so the name needs an array of its own.
constexpr char kRawName[] = "Raw";
using RawForms = json::Untagged<kRawName, std::string, RuleRecord>;
struct DocRecord {
  json::OrderedMap<json::Value> routes;
  static const json::Record<DocRecord>& json_record() {
    static const auto r = json::record<DocRecord>("Doc", json::field("routes", &DocRecord::routes));
    return r;
  }
};

// A condition's value as the texts it accepts: a text, a boolean by its
// word, or a list of texts.
bool condition_texts(const json::Value& v, std::vector<std::string>& out) {
  if (const std::string* t = v.get_string()) {
    out.push_back(*t);
    return true;
  }
  if (const bool* b = v.get_bool()) {
    out.push_back(*b ? "true" : "false");
    return true;
  }
  const json::Array* list = v.get_array();
  // A number, null or an object is refused. An empty list is accepted but adds no texts, so no
  // member or parameter can match it.
  if (!list) return false;
  for (const auto& e : *list) {
    if (!e.is_string()) return false;
    out.push_back(e.as_string());
  }
  return true;
}

// Turns one route's value into a Raw. A bare text becomes a kind with no conditions; a rule also
// brings its safe flag and its stricter kinds. Errors carry the route key so that the message
// points at the row.
Result<Raw> read_raw(const std::string& key, const json::Value& v) {
  auto read = json::from_value<RawForms::Type, RawForms>(v);
  if (!read) return fail(key + ": " + read.error().message);
  if (const std::string* kind = std::get_if<std::string>(&*read)) return Raw{*kind, false};
  auto& rule = std::get<RuleRecord>(*read);
  Raw r{std::move(rule.kind), rule.safe};
  r.rule = true;
  for (auto& a : rule.also) {
    Also one;
    one.kind = std::move(a.kind);
    // Body and query conditions have the same shape, so one loop converts both, each into its own
    // list.
    for (auto [from, into] : {std::pair{&a.when.body, &one.when.body}, std::pair{&a.when.query, &one.when.query}})
      for (const auto& [field, value] : *from) {
        std::vector<std::string> texts;
        if (!condition_texts(value, texts))
          return fail(key + ": the expected value of `" + field + "` is not a text, a boolean or a list of texts");
        into->emplace_back(field, std::move(texts));
      }
    one.when.body_has = std::move(a.when.body_has);
    r.also.push_back(std::move(one));
  }
  return r;
}

// When the table cannot be read, rows and index both stay empty and lookup finds nothing for each
// route.
Loaded load() {
  Loaded l;
  auto rows = read_table(kRouteActions);
  if (!rows) {
    std::fprintf(stderr, "[route-actions] route-actions.json: %s\n", rows.error().message.c_str());
    return l;
  }
  l.rows = std::move(*rows);
  for (std::size_t i = 0; i < l.rows.size(); ++i) {
    std::string key = l.rows[i].method + " ";
    for (std::size_t j = 0; j < l.rows[i].segments.size(); ++j) key += (j ? "/" : "") + l.rows[i].segments[j];
    // The position is stored under the method and joined segments, the form in which lookup asks
    // for it. emplace leaves an existing entry alone, so the first row with a key wins.
    l.index.emplace(std::move(key), i);
  }
  return l;
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

}  // namespace

// Reads the whole table or none of it: one bad value fails the call and the rows read so far are
// dropped.
Result<std::vector<RouteActionRow>> read_table(std::string_view text) {
  auto doc = json::read<DocRecord>(text);
  if (!doc) return fail(doc.error().text());
  std::vector<RouteActionRow> rows;
  rows.reserve(doc->routes.size());
  for (const auto& [key, value] : doc->routes) {
    auto raw = read_raw(key, value);
    if (!raw) return std::unexpected(raw.error());
    auto space = key.find(' ');
    // The value was checked before this, so a key without a space is passed over only when its
    // value is well formed.
    if (space == std::string::npos) continue;
    auto segs = agent_grants::split(std::string_view(key).substr(space + 1));
    rows.push_back({key.substr(0, space), std::vector<std::string>(segs.begin(), segs.end()), std::move(*raw)});
  }
  return rows;
}

const std::vector<RouteActionRow>& table() { return loaded().rows; }

// An exact key gives one row. Only without one are the patterns compared, and then several rows
// may come back, whose kinds all apply.
std::vector<Raw> lookup(std::string_view method, std::string_view pattern) {
  const auto& l = loaded();
  if (auto it = l.index.find(agent_grants::route_key(method, pattern)); it != l.index.end())
    return {l.rows[it->second].value};
  // split would turn a trailing slash into an extra empty segment, and "/api/plans/" would then
  // miss the row for "/api/plans".
  std::string_view p = pattern;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const auto segs = agent_grants::split(p);
  std::vector<Raw> out;
  for (const auto& row : l.rows)
    if (row.method == method && agent_grants::pattern_matches(row.segments, segs)) out.push_back(row.value);
  return out;
}

Kinds kinds_for_request(const std::vector<Raw>& rows, std::string_view method) {
  Kinds k;
  // Starts false without rows, so a POST to a route the table does not list is not taken for a
  // read. With rows, each one must be marked safe.
  bool all_safe = !rows.empty();
  for (const auto& r : rows) {
    if (std::find(k.kinds.begin(), k.kinds.end(), r.kind) == k.kinds.end()) k.kinds.push_back(r.kind);
    all_safe = all_safe && r.safe;
  }
  k.reads_only = method == "GET" || method == "HEAD" || all_safe;
  return k;
}

namespace {

bool also_one_of(const std::string& v, const std::vector<std::string>& texts) {
  return std::find(texts.begin(), texts.end(), v) != texts.end();
}

}  // namespace

// All conditions must hold together, while one accepted text is enough for each. No conditions at
// all counts as met.
bool condition_holds(const RouteCondition& c, std::string_view query, const BodyState& body) {
  if (!c.body.empty() || !c.body_has.empty()) {
    // No body: the body's conditions fail. A body that is not a JSON object
    // (no JSON at all, or another value) is judged by the query alone.
    if (body.kind == BodyState::Kind::None) return false;
    if (const json::Object* o = body.value ? body.value->get_object() : nullptr) {
      for (const auto& [field, texts] : c.body) {
        const json::Value* v = o->find(field);
        if (!v || std::none_of(texts.begin(), texts.end(),
                               [&](const std::string& t) { return json_match::value_matches(t, *v); }))
          return false;
      }
      // Only the key must be there; its value may be null or empty.
      for (const auto& field : c.body_has)
        if (!o->find(field)) return false;
    }
  }
  for (const auto& [param, texts] : c.query) {
    // One fitting value is enough when a parameter is repeated: "write=0&write=1" meets a
    // condition that accepts "1". A parameter that is absent has no values and fails.
    const auto values = agent_grants::query_values(query, {param});
    if (std::none_of(values.begin(), values.end(), [&](const std::string& v) { return also_one_of(v, texts); }))
      return false;
  }
  return true;
}

// The returned state points into holder, so holder must outlive it and stay unchanged while the
// state is in use.
BodyState body_state(std::string_view bytes, std::optional<json::Value>& holder) {
  if (bytes.empty()) return {};
  if (auto parsed = json::parse(bytes)) {
    holder = std::move(*parsed);
    return {BodyState::Kind::Json, &*holder};
  }
  return {BodyState::Kind::Unreadable, nullptr};
}

namespace {
bool looks_at_body(const Also& a) { return !a.when.body.empty() || !a.when.body_has.empty(); }
}  // namespace

// Tells whether the kinds can depend on the body; rows whose conditions look at the query alone do
// not need it.
bool needs_body(const std::vector<Raw>& rows) {
  for (const auto& r : rows)
    for (const auto& a : r.also)
      if (looks_at_body(a)) return true;
  return false;
}

// Lists each kind the rows could lead to, with conditions ignored, so it contains whatever
// kinds_for_request can return for the same rows.
std::vector<std::string> all_kinds(const std::vector<Raw>& rows) {
  std::vector<std::string> out;
  auto add = [&](const std::string& kind) {
    if (std::find(out.begin(), out.end(), kind) == out.end()) out.push_back(kind);
  };
  for (const auto& r : rows) {
    add(r.kind);
    for (const auto& a : r.also) add(a.kind);
  }
  return out;
}

Kinds kinds_for_request(const std::vector<Raw>& rows, std::string_view method, std::string_view query,
                        const BodyState& body) {
  Kinds k = kinds_for_request(rows, method);
  // The shorter overload is used for reads_only. The kinds are rebuilt so that each row's stricter
  // kinds follow its own: rows A with a met B, then C, give A, B, C.
  k.kinds.clear();
  auto add = [&](const std::string& kind) {
    if (std::find(k.kinds.begin(), k.kinds.end(), kind) == k.kinds.end()) k.kinds.push_back(kind);
  };
  bool stricter = false;
  for (const auto& r : rows) {
    add(r.kind);
    for (const auto& a : r.also)
      if (condition_holds(a.when, query, body)) {
        add(a.kind);
        // Set even when the kind was already in the list, so a met condition is enough to end
        // reads_only.
        stricter = true;
      }
  }
  // A read that also writes (a query with "write" set) is no longer a read.
  if (stricter) k.reads_only = false;
  return k;
}

}  // namespace rez::route_actions

REZ_JSON_RECORD(rez::route_actions::RuleRecord);
REZ_JSON_RECORD(rez::route_actions::AlsoRecord);
REZ_JSON_RECORD(rez::route_actions::WhenRecord);
REZ_JSON_RECORD(rez::agent_grants::Doc);
