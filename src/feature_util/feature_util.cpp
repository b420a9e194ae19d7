/*
 * Helpers that mostly work on what the caller passes in: SQL filter text built in step with its
 * parameters, a walk up the folders for a repository root, and a ranking of grants by how little
 * they allow. Only the two text sets keep state between calls; guards and cards each have their
 * own, with its own lock.
 */
#include "feature_util/feature_util.hpp"

#include <limits>
#include <mutex>
#include <set>
#include <system_error>

namespace rez::spend {

void filter_clause(const SpendFilters& f, std::string& sql, std::vector<std::string>& params) {
  const std::pair<const std::optional<std::string>*, const char*> columns[] = {
      {&f.purpose, "purpose"}, {&f.mechanism, "mechanism"}, {&f.session, "session"},
      {&f.agent_cli, "agent_cli"}, {&f.model, "model"},
  };
  for (auto [value, column] : columns) {
    if (!*value || (*value)->empty()) continue;
    // "none" asks for rows without a mechanism; as "= ?" never holds for NULL, it needs its own
    // clause and uses up no number.
    if (std::string_view(column) == "mechanism" && **value == "none") {
      sql += " AND mechanism IS NULL";
      continue;
    }
    // The value is pushed before the number is taken: on an empty list the size becomes 1 and the
    // clause gets ?2.
    params.push_back(**value);
    sql += " AND ";
    sql += column;
    sql += " = ?";
    sql += std::to_string(params.size() + 1);
  }
}

}  // namespace rez::spend

namespace rez::loopguard {

Tracker new_tracker(std::string key, std::filesystem::path cwd, std::int32_t n, std::uint64_t now_ms) {
  Tracker t;
  t.repo = cwd;
  // Climbs from cwd and stops at the first .git, file or folder. The root is its own parent and a
  // relative path ends in an empty one, so the loop ends either way and repo stays cwd. With the
  // error code, an unreadable folder counts as having no .git instead of throwing.
  for (std::filesystem::path dir = cwd;;) {
    std::error_code ec;
    if (std::filesystem::exists(dir / ".git", ec)) {
      t.repo = dir;
      break;
    }
    auto parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  t.key = std::move(key);
  t.cwd = std::move(cwd);
  t.n = n;
  t.started_ms = now_ms;
  t.updated_ms = now_ms;
  return t;
}

}  // namespace rez::loopguard

namespace rez::project {
bool is_tristate(std::string_view s) { return s == "on" || s == "off" || s == "inherit"; }
}  // namespace rez::project

namespace {

// A process-wide set of texts under its own lock, held only to insert.
struct TextSet {
  std::mutex mu;
  // std::less<> lets find compare a string_view directly, without making a string.
  std::set<std::string, std::less<>> texts;
  void insert(std::string_view t) {
    std::lock_guard lk(mu);
    texts.emplace(t);
  }
  bool contains(std::string_view t) {
    std::lock_guard lk(mu);
    return texts.find(t) != texts.end();
  }
};

TextSet& guard_texts() {
  // Never deleted, so the set can still be used while other statics are destroyed at exit.
  static TextSet* s = new TextSet;
  return *s;
}

TextSet& card_texts() {
  static TextSet* s = new TextSet;
  return *s;
}

}  // namespace

namespace rez::guards {
std::string remember_text(std::string_view text) {
  guard_texts().insert(text);
  return std::string(text);
}
bool remembered(std::string_view text) { return guard_texts().contains(text); }
}  // namespace rez::guards

namespace rez::cards {
std::string remember_text(std::string text) {
  card_texts().insert(text);
  return text;
}
bool remembered(std::string_view text) { return card_texts().contains(text); }
}  // namespace rez::cards

namespace rez::agent_grants {

RankedGrant rank(AgentGrant g) {
  RankedGrant r;
  r.toolsets = g.toolsets.size();
  bool every = false;
  // One "*" anywhere makes the grant rank wider than any list of named projects.
  for (const auto& p : g.projects) every = every || p == "*";
  r.projects = every ? std::numeric_limits<std::uint64_t>::max() : g.projects.size();
  // The move comes last because the counts above read g.
  r.grant = std::move(g);
  return r;
}

// best is taken as it comes: agent, life and project are checked only for the grants in rest, so
// the caller must seed it with one that qualifies.
RankedGrant narrowest_of(std::vector<AgentGrant> rest, RankedGrant best, std::string_view agent,
                         std::string_view project_id, std::int64_t now_secs) {
  for (auto& g : rest) {
    if (g.agent != agent || !is_live(g, now_secs) || !covers_project(g, project_id)) continue;
    RankedGrant cand = rank(std::move(g));
    // Tool sets decide first: 1 tool set with "*" beats 2 tool sets with one project. Projects
    // count only on a tie, and full equality keeps best.
    bool keep = best.toolsets < cand.toolsets || (best.toolsets == cand.toolsets && best.projects <= cand.projects);
    if (!keep) best = std::move(cand);
  }
  return best;
}

std::uint64_t count_live_seat_grants(std::vector<AgentGrant> grants, std::uint64_t count, std::int64_t now_secs) {
  for (const auto& g : grants)
    if (grant_meta::seat(g) && is_live(g, now_secs)) ++count;
  return count;
}

}  // namespace rez::agent_grants
