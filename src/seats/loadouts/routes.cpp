/*
 * Serves the HTTP routes that list, read, store and remove loadouts, and holds the save and remove
 * functions behind the two changes. Reads load the workspace and lay its stored loadouts over the
 * built-in ones. A change first settles who acts and why, then runs inside loadout_edit, which
 * takes the workspace lock, loads the document, lets the change edit it and append a journal line,
 * and saves last. Errors travel up as text, and loadout_refused turns that text into an HTTP
 * status.
 */
#include "seats/loadouts/routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/api/queries.hpp"
#include "control/state/state.hpp"
#include "project/config/store.hpp"
#include "project/locks/locks.hpp"
#include "project/project_store/project.hpp"

namespace rez::loadouts {

namespace fs = std::filesystem;
const json::Record<RemoveLoadoutQuery>& RemoveLoadoutQuery::json_record() {
  static const auto r =
      json::record<RemoveLoadoutQuery>("RemoveLoadoutQuery", json::field("reason", &RemoveLoadoutQuery::reason));
  return r;
}

namespace {

struct PutBody {
  Loadout loadout;
  std::optional<std::string> reason;
  static const json::Record<PutBody>& json_record() {
    static const auto r = json::record<PutBody>("PutBody", json::field("loadout", &PutBody::loadout),
                                                json::field("reason", &PutBody::reason))
                              .deny_unknown();
    return r;
  }
};

// The status comes from the wording: "no loadout 'x'" from remove and "is not one of" from
// get_route give 404, while "ai.loadouts: at most ..." gives 400. Rewording either of the first
// two changes the status.
api::Failure loadout_refused(const std::string& text) {
  const std::uint16_t status =
      text.rfind("no loadout", 0) == 0 || text.find("is not one of") != std::string::npos ? 404 : 400;
  return api::error_body(status, text);
}

bool loadout_agent_name_ok(std::string_view v) {
  if (v.empty() || v.size() > 80) return false;
  for (char c : v)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '@' || c == '_')) return false;
  return true;
}

// Who acts: the window is the person, the command line is the person at a
// terminal, anyone else is an agent (named by x-rez-agent when it names one).
std::string loadout_actor(const http::Request& req) {
  const std::string name = actor::current_name();
  // The 6 is the length of "agent:". The rest is trimmed and cut to 80 characters, and a blank
  // rest gives "agent:unknown".
  if (name.rfind("agent:", 0) == 0) {
    const std::string rest(text::trim(std::string_view(name).substr(6)));
    return "agent:" + (rest.empty() ? std::string("unknown") : std::string(text::truncate_chars(rest, 80)));
  }
  // The window counts as the owner only when caller_is_person agrees; otherwise "ui" is recorded
  // as the command line is.
  if (name == "ui" && actor::caller_is_person()) return "person:owner";
  if (name == "cli" || name == "ui") return "person:cli";
  // Reached only when the current name is not an agent's, ui or cli, so the header cannot replace
  // those. A header that fails the checks gives "agent:mcp".
  if (auto h = req.headers.get("x-rez-agent")) {
    bool printable = true;
    for (char c : *h)
      if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) printable = false;
    const std::string v(text::trim(*h));
    if (printable && loadout_agent_name_ok(v)) return "agent:" + v;
  }
  return "agent:mcp";
}

bool loadout_is_agent(const std::string& who) { return who.size() >= 6 && who.rfind("agent:", 0) == 0; }

// A blank reason counts as none, so spaces cannot satisfy the demand made of agents.
std::optional<std::string> loadout_reason(const std::optional<std::string>& r) {
  if (!r) return std::nullopt;
  std::string t(text::trim(*r));
  if (t.empty()) return std::nullopt;
  return t;
}

bool loadout_builtin_id(const std::string& id) { return builtin().contains(id); }

// The id and two flags are added to the loadout's own members. Both flags can be true: a built-in
// id with a stored version over it.
json::Value list_entry(const std::string& id, const Loadout& l, bool stored) {
  json::Value v = json::to_value(l);
  v.as_object().push_back("id", id);
  v.as_object().push_back("builtin", loadout_builtin_id(id));
  v.as_object().push_back("stored", stored);
  return v;
}

Result<json::Value, api::Failure> list_route(api::Context& cx) {
  auto ws = config::load_workspace(config::store_for(cx.state().root));
  if (!ws) return std::unexpected(loadout_refused(ws.error().message));
  json::Array entries;
  for (const auto& [id, l] : effective(ws->ai.loadouts)) entries.push_back(list_entry(id, l, ws->ai.loadouts.contains(id)));
  json::Array core;
  for (const auto s : kBaseSkills) core.push_back(json::Value(std::string(s)));
  json::Object o;
  o.push_back("loadouts", json::Value(std::move(entries)));
  o.push_back("core", json::Value(std::move(core)));
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> get_route(api::Context& cx, const api::ProjectQuery& q, const api::Param<"id">& id) {
  auto ws = config::load_workspace(config::store_for(cx.state().root));
  if (!ws) return std::unexpected(loadout_refused(ws.error().message));
  const LoadoutMap all = effective(ws->ai.loadouts);
  auto it = all.find(id.value);
  if (it == all.end()) {
    std::string ids;
    for (const auto& [k, _] : all) ids += (ids.empty() ? "" : ", ") + k;
    return std::unexpected(loadout_refused("loadout '" + id.value + "' is not one of: " + ids));
  }
  // A project's folder adds what the agent programs find there.
  std::optional<fs::path> folder;
  // A blank project is treated as not given. A project without a working directory of its own
  // falls back to the folder of its name under the root.
  if (const auto& project = q.project; project && !text::trim(*project).empty()) {
    auto meta = project::get_meta(cx.state().root, *project);
    if (!meta) return std::unexpected(loadout_refused("unknown project '" + *project + "': " + meta.error().message));
    folder = meta->working_dir ? fs::path(*meta->working_dir) : cx.state().root / *project;
  }
  json::Array missing;
  // When known_names gives no answer the list stays empty, so an empty missing does not prove that
  // the items were found.
  if (auto known = known_names(cx.state().root, folder))
    for (auto& m : missing_items(it->second, *known)) missing.push_back(json::Value(std::move(m)));
  json::Object o;
  o.push_back("id", id.value);
  o.push_back("loadout", json::to_value(it->second));
  o.push_back("builtin", loadout_builtin_id(id.value));
  o.push_back("missing", json::Value(std::move(missing)));
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> put_route(api::Context& cx, const PutBody& body, const api::Param<"id">& id) {
  const std::string by = loadout_actor(cx.request());
  const auto reason = loadout_reason(body.reason);
  if (!reason && loadout_is_agent(by))
    return std::unexpected(loadout_refused("an agent saving a loadout says why: give a reason"));
  Loadout l = body.loadout;
  // No folder is passed, unlike in get_route, so names are checked without a project's own. The
  // check is skipped when known_names gives no answer.
  if (auto known = known_names(cx.state().root)) {
    auto missing = missing_items(l, *known);
    if (!missing.empty()) {
      std::string names;
      for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
      return std::unexpected(loadout_refused("loadout '" + id.value + "' names what this machine does not have (" +
                                             names + "); rez catalog list shows what it has"));
    }
  }
  // Set on a copy of the body, over whatever author or reason the sent loadout carried.
  l.updated_by = by;
  l.reason = reason;
  auto change = save(cx.state().root, id.value, l, by);
  if (!change) return std::unexpected(loadout_refused(change.error().message));
  json::Object o;
  o.push_back("ok", true);
  o.push_back("change", std::move(*change));
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> delete_route(api::Context& cx, const RemoveLoadoutQuery& q,
                                               const api::Param<"id">& id) {
  const std::string by = loadout_actor(cx.request());
  const auto reason = loadout_reason(q.reason);
  if (!reason && loadout_is_agent(by))
    return std::unexpected(loadout_refused("an agent removing a loadout says why: give a reason"));
  auto done = remove(cx.state().root, id.value, by, reason);
  if (!done) return std::unexpected(loadout_refused(done.error().message));
  return std::move(*done);
}

// The locked read-modify-write of the workspace document both changes make.
template <class Change>
Result<json::Value> loadout_edit(const fs::path& root, Change&& change) {
  // Taken before the load and kept in scope until return, so another writer using this lock cannot
  // change the document between the load and the save.
  auto lock = locks::write_lock_waiting(root, "", "workspace");
  if (lock.refused()) return fail(lock.refusal());
  auto& store = config::store_for(root);
  auto ws = config::load_workspace(store);
  if (!ws) return fail(ws.error().message);
  // The change edits ws in place; when it fails, the return skips the save and the edits are
  // dropped with ws.
  auto answer = change(*ws);
  if (!answer) return answer;
  if (auto saved = links::save_workspace(store, *ws); !saved) return fail(saved.error().message);
  return answer;
}

}  // namespace

fs::path journal_path(const fs::path& root) { return config::workspace_files(root).parent_path() / "ai-loadouts-journal.jsonl"; }

// Appends one JSON line and returns nullopt on success or the error text. The newline is part of
// the same buffer, so line and ending go out in one write.
std::optional<std::string> append_journal(const fs::path& path, const json::Value& v) {
  const std::string line = json::write(v) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return path.string() + ": " + std::strerror(errno);
  const ssize_t n = ::write(fd, line.data(), line.size());
  // close may overwrite errno, so it is kept first. A short write sets no errno and is reported as
  // EIO.
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return path.string() + ": " + std::strerror(n < 0 ? err : EIO);
  return std::nullopt;
}

Result<json::Value> save(const fs::path& root, const std::string& id, const Loadout& l, const std::string& by) {
  return loadout_edit(root, [&](config::Workspace& ws) -> Result<json::Value> {
    if (auto bad = validate_one(id, l, ws.ai.tiers)) return fail(*bad);
    // The limit applies only to a new id that is not built in; replacing a stored loadout or
    // storing over a built-in one passes even when the count is full.
    if (!ws.ai.loadouts.contains(id) && !loadout_builtin_id(id) && own_count(ws.ai.loadouts) >= kMaxConfigured)
      return fail("ai.loadouts: at most " + std::to_string(kMaxConfigured));
    // Taken before the assignment below, so a first save over a built-in journals the built-in
    // version as before, and a new id journals null.
    const LoadoutMap before_all = effective(ws.ai.loadouts);
    auto before = before_all.find(id);
    ws.ai.loadouts[id] = json::to_value(l);
    json::Object entry;
    entry.push_back("at", time::now_rfc3339());
    entry.push_back("by", by);
    entry.push_back("loadout", id);
    entry.push_back("before", before == before_all.end() ? json::Value(nullptr) : json::to_value(before->second));
    entry.push_back("after", json::to_value(l));
    json::Value v(std::move(entry));
    // Written before loadout_edit saves, so a journal that cannot be written stops the change.
    if (auto failed = append_journal(journal_path(root), v)) return fail(*failed);
    return v;
  });
}

Result<json::Value> remove(const fs::path& root, const std::string& id, const std::string& by,
                           const std::optional<std::string>& reason) {
  return loadout_edit(root, [&](config::Workspace& ws) -> Result<json::Value> {
    std::optional<json::Value> removed;
    if (auto it = ws.ai.loadouts.find(id); it != ws.ai.loadouts.end()) {
      // Copied before the erase, which invalidates the iterator; the journal needs the old value.
      removed = it->second;
      ws.ai.loadouts.erase(it);
    }
    const bool is_builtin = loadout_builtin_id(id);
    // A built-in id with nothing stored is no error: it is journalled with removed null and
    // answered with removed false and builtin true.
    if (!removed && !is_builtin) return fail("no loadout '" + id + "'");
    json::Object entry;
    entry.push_back("at", time::now_rfc3339());
    entry.push_back("by", by);
    entry.push_back("loadout", id);
    entry.push_back("removed", removed ? *removed : json::Value(nullptr));
    entry.push_back("reason", reason ? json::Value(*reason) : json::Value(nullptr));
    if (auto failed = append_journal(journal_path(root), json::Value(std::move(entry)))) return fail(*failed);
    json::Object o;
    o.push_back("ok", true);
    o.push_back("removed", removed.has_value());
    o.push_back("builtin", is_builtin);
    return json::Value(std::move(o));
  });
}

// The ":id" segment reaches the handlers as api::Param<"id">.
void router(api::Routes& routes) {
  routes.get("/api/ai/loadouts", &list_route);
  routes.get("/api/ai/loadouts/:id", &get_route);
  routes.put("/api/ai/loadouts/:id", &put_route);
  routes.del("/api/ai/loadouts/:id", &delete_route);
}

}  // namespace rez::loadouts

REZ_QUERY_RECORD(rez::loadouts::RemoveLoadoutQuery);
