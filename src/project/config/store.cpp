/*
 * Loads, checks and saves the workspace document of a projects root, which is kept in a single
 * file, a split layout or a database row. A read asks the thread's ReadingScope first; for files
 * it then asks the store's cached copy, which counts only while the files' stamp is the one it was
 * taken under. Failing both, the reader for that form of storage parses the document. A reader
 * that finds nothing looks again under the write lock and then stores the defaults; those and
 * migrated documents go through links::save_workspace. A save derives the pinned project,
 * validates, takes the lock, drops remembered copies, writes and notifies the bus.
 */
#include "project/config/store.hpp"


#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "project/config/lookups.hpp"
#include "project/config/migrate.hpp"
#include "project/config/types.hpp"
#include "service/bus/bus.hpp"
#include "project/locks/locks.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/fingerprint/fingerprint.hpp"
#include "v2/workspace/workspace.hpp"

namespace rez::config {

// The map is keyed by the path's text, so two spellings of one folder get two stores, each with
// its own mutex and cache. Entries are not removed, which is what lets callers keep the returned
// reference for the life of the process.
WorkspaceStore& store_for(const fs::path& root) {
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<WorkspaceStore>> stores;
  std::lock_guard lk(m);
  auto& s = stores[root.string()];
  if (!s) s = std::make_unique<WorkspaceStore>(root);
  return *s;
}

bool database_configured() { return db::pool_present(); }

// The database is asked first: once it is connected the answer is workspace.json, even when the
// root has the split layout.
fs::path workspace_files(const fs::path& root) {
  if (!database_configured() && v2::has_workspace_layout(root)) return root / "workspace.local.json";
  return root / "workspace.json";
}

std::vector<fs::path> workspace_file_list(const fs::path& root) {
  // The layout is looked at once, so the list is of one layout even while it changes.
  if (database_configured() || !v2::has_workspace_layout(root)) return {root / "workspace.json"};
  std::vector<fs::path> files{root / "workspace.local.json"};
  for (const auto& [key, file] : v2::kWorkspaceCompanions) files.push_back(root / "workspace" / std::string(file));
  return files;
}

// The stamp covers the companion files too, so an edit to one of them alone is enough to make the
// cached document stale.
std::uint64_t workspace_stamp(const fs::path& root) { return fingerprint::of_paths(workspace_file_list(root)); }

namespace {
struct Text {
  bool missing = false;
  std::string bytes;
};
// A file that does not exist is an answer, not a failure: ENOENT gives missing = true with empty
// bytes, while other open errors give a sentence with the system's reason.
Result<Text> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    // errno is copied at once, because building the message below may make calls that change it.
    const int e = errno;
    if (e == ENOENT) return Text{true, {}};
    return fail("read " + p.string() + ": " + std::strerror(e));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return Text{false, ss.str()};
}

// The defaults take the ordinary save path, so they are validated and announced like a person's
// own edit. If they cannot be stored the caller gets the error, not an unsaved document.
Result<Workspace> write_default(WorkspaceStore& store) {
  Workspace w = default_workspace();
  if (auto st = links::save_workspace(store, w); !st) return std::unexpected(st.error());
  return w;
}

// A reader that found no document looks again under the write lock before
// it writes the defaults: another reader may have written them meanwhile,
// and the person may already have edited what it wrote.
using Reader = Result<Workspace> (*)(WorkspaceStore&, std::uint64_t, bool);
Result<Workspace> none_found(WorkspaceStore& store, Reader again, bool locked) {
  // locked is true only on the second look, so the recursion ends here: the first call takes the
  // lock and runs the reader once more, and that run writes the defaults if there is still no
  // document.
  if (locked) return write_default(store);
  auto lock = locks::write_lock_waiting(store.root, "", "workspace");
  if (lock.refused()) return fail(lock.refusal());
  // The stamp is taken again now that the lock is held, since the caller's may predate a write by
  // the previous holder. write_back compares against this newer one.
  return again(store, workspace_stamp(store.root), true);
}

// A migrated document is stored again only while the files are those it was
// read from: a hand edit made since is never overwritten with the older
// copy (the next read migrates the edit). read_stamp is 0 for the database.
void write_back(WorkspaceStore& store, Workspace& w, std::uint64_t read_stamp) {
  // A document that needed no migration is not saved, so ordinary reads cause no writes. w is
  // changed in place, so the caller answers the migrated form even when a later step here gives
  // up.
  if (!migrate_workspace(w)) return;
  // The loader answers what the save stores.
  if (auto pin = derived_pinned_project(w)) w.ui->pinned_project_id = std::move(pin->value);
  auto lock = locks::write_lock_waiting(store.root, "", "workspace");
  if (lock.refused()) return;
  // The comparison has to come after the lock is taken, or another writer could store a newer
  // document between the check and the save.
  if (read_stamp != 0 && workspace_stamp(store.root) != read_stamp) return;
  // A failed write back is only logged, so the read still succeeds with the migrated document.
  if (auto st = links::save_workspace(store, w); !st) {
    std::fprintf(stderr, "[config] migrated the workspace document but could not write it back: %s\n",
                 st.error().message.c_str());
    std::fflush(stderr);
  }
}

Result<Workspace> read_split(WorkspaceStore& store, std::uint64_t stamp, bool locked) {
  // Two layers to unwrap: an outer failure means the layout could not be read, while an empty
  // inner value means there is no document yet and leads to the defaults.
  auto obj = v2::read_workspace_layout(store.root);
  if (!obj) return fail(obj.error());
  if (!*obj) return none_found(store, read_split, locked);
  auto w = json::from_value<Workspace>(json::Value(std::move(**obj)));
  if (!w)
    return fail("the workspace in " + store.root.string() + " is not valid: " + w.error().detail() +
                ". Fix workspace.local.json or delete it to regenerate this machine's settings.");
  write_back(store, *w, stamp);
  return std::move(*w);
}

Result<Workspace> read_single(WorkspaceStore& store, std::uint64_t stamp, bool locked) {
  const fs::path p = store.root / "workspace.json";
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return none_found(store, read_single, locked);
  auto text = read_file(p);
  if (!text) return std::unexpected(text.error());
  auto w = json::read<Workspace>(text->bytes);
  // An invalid document stops the read instead of being replaced by the defaults, so the person's
  // text stays on disk to be fixed.
  if (!w)
    return fail(p.string() + " is not a valid workspace document: " + w.error().detail() +
                ". Fix it or delete it to regenerate the defaults.");
  write_back(store, *w, stamp);
  return std::move(*w);
}

// The one row of rez.workspace; nothing is cached in this form.
Result<Workspace> read_database(WorkspaceStore& store, std::uint64_t, bool locked) {
  auto row = db::pg_read_singleton("rez.workspace");
  if (!row) return std::unexpected(row.error());
  if (!*row) return none_found(store, read_database, locked);
  auto w = json::from_value<Workspace>(**row);
  if (!w)
    return fail("the workspace document in the database is not valid: " + w.error().detail() +
                ". Fix it, or delete the row in rez.workspace to regenerate the defaults.");
  write_back(store, *w, 0);
  return std::move(*w);
}
}  // namespace

namespace {

// What a thread's scope remembers: one document and the address of the store it came from, not a
// table of stores.
struct Reading {
  const WorkspaceStore* store = nullptr;
  std::shared_ptr<const Workspace> doc;
};
// Null while no scope lives on the thread. The outermost scope owns the object; nested scopes and
// read_workspace only borrow it.
thread_local Reading* t_reading = nullptr;

Result<std::shared_ptr<const Workspace>> read_workspace_now(WorkspaceStore& store);

}  // namespace

// A nested scope finds t_reading set and leaves outer_ false, so its destructor does nothing.
// Scopes must therefore end in the reverse order of their making, on the thread that made them, as
// local variables do.
ReadingScope::ReadingScope() {
  if (t_reading) return;
  t_reading = new Reading();
  outer_ = true;
}

ReadingScope::~ReadingScope() {
  if (!outer_) return;
  delete t_reading;
  t_reading = nullptr;
}

// A save on this thread: the document a scope remembers is read again.
static void forget_scoped_reading() {
  // Only the contents are cleared. The Reading itself stays, because the scope that owns it is
  // still alive and will delete it; the next read fills it again.
  if (!t_reading) return;
  t_reading->store = nullptr;
  t_reading->doc.reset();
}

// Inside a scope the last store read is the one remembered. Reading one store, then a second, then
// the first again goes to read_workspace_now three times, as the second document displaced the
// first.
Result<std::shared_ptr<const Workspace>> read_workspace(WorkspaceStore& store) {
  if (!t_reading) return read_workspace_now(store);
  if (t_reading->store == &store && t_reading->doc) return t_reading->doc;
  auto w = read_workspace_now(store);
  // Only a success is remembered, so after a failure the next reader in the same scope tries
  // afresh.
  if (w) {
    t_reading->store = &store;
    t_reading->doc = *w;
  }
  return w;
}

namespace {

Result<std::shared_ptr<const Workspace>> read_workspace_now(WorkspaceStore& store) {
  if (database_configured()) {
    auto w = read_database(store, 0, false);
    if (!w) return std::unexpected(w.error());
    return std::make_shared<const Workspace>(std::move(*w));
  }
  // The stamp is taken before the files are read. If one changes while the document is being
  // parsed, the stamp at the end differs from s0, and the document is not cached under a stamp it
  // does not match.
  const std::uint64_t s0 = workspace_stamp(store.root);
  {
    // The mutex covers only the look at the cache, not the parsing. Two threads that miss together
    // both read the files, and the one that finishes later leaves its copy in the cache.
    std::lock_guard lk(store.m);
    if (store.cached && store.cached->first == s0) return store.cached->second;
  }
  auto w = v2::has_workspace_layout(store.root) ? read_split(store, s0, false) : read_single(store, s0, false);
  if (!w) return std::unexpected(w.error());
  auto shared = std::make_shared<const Workspace>(std::move(*w));
  // When write_back or the defaults have just changed the files, the stamps differ: the document
  // is returned but not cached, and a later read that finds the files at rest caches it.
  if (workspace_stamp(store.root) == s0) {
    std::lock_guard lk(store.m);
    store.cached.emplace(s0, shared);
  }
  return shared;
}

}  // namespace

// Copies the document out of the shared one, so the caller may change it without touching what the
// cache or other readers hold.
Result<Workspace> load_workspace(WorkspaceStore& store) {
  auto w = read_workspace(store);
  if (!w) return std::unexpected(w.error());
  return **w;
}

namespace {
// An absent file, a read error and text that does not parse give the same empty answer, so each
// caller falls back to its own default.
std::optional<json::Value> raw_main(const fs::path& root) {
  auto text = read_file(workspace_files(root));
  if (!text || text->missing) return std::nullopt;
  auto v = json::parse(text->bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}
}  // namespace

// Only a boolean false at ai.mcp.shared answers false. A missing file, a missing key on the way
// down or a value of another kind, such as the string "false", counts as true.
bool ai_mcp_shared(const fs::path& root) {
  auto v = raw_main(root);
  if (!v) return true;
  const json::Value* ai = v->find("ai");
  const json::Value* mcp = ai ? ai->find("mcp") : nullptr;
  const json::Value* shared = mcp ? mcp->find("shared") : nullptr;
  if (!shared || !shared->is_bool()) return true;
  return shared->as_bool();
}

std::optional<std::string> terminal_grid(const fs::path& root) {
  auto v = raw_main(root);
  if (!v) return std::nullopt;
  const json::Value* t = v->find("terminal");
  const json::Value* g = t ? t->find("grid") : nullptr;
  if (!g || !g->is_string()) return std::nullopt;
  // Trimmed and lowered as validate_workspace does for the same setting, so " Ghostty " gives
  // "ghostty". An unknown word gives no answer instead of an error, since this path does not go
  // through the save's checks.
  std::string s = text::ascii_lower(text::trim(g->as_string()));
  if (s == "ghostty" || s == "alacritty") return s;
  return std::nullopt;
}

// The fallback to "all" is for a selection that no space of the document has. Say "work" is
// selected and only "all" has pins: if "work" is in spaces the answer is none, and if it is not,
// the answer is the first pin of "all".
std::optional<std::string> pinned_project_of(const Workspace& w) {
  if (!w.ui) return std::nullopt;
  std::string selected = "all";
  if (const auto& id = w.ui->selected_space_id; id && *id != "all")
    if (std::any_of(w.spaces.begin(), w.spaces.end(), [&](const json::Value& s) {
          const json::Value* sid = s.find("id");
          return sid && sid->is_string() && sid->as_string() == *id;
        }))
      selected = *id;
  auto it = w.ui->space_pins.find(selected);
  if (it == w.ui->space_pins.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// Two levels of optional tell "no change" from "change to none". If the pins give p1 and the ui
// holds p1, the result is empty; if the pins give nothing and the ui holds p1, it is a DerivedPin
// with an empty value, which clears the setting. A document of version 28 keeps what it holds.
std::optional<DerivedPin> derived_pinned_project(const Workspace& w) {
  if (w.version < 29 || !w.ui) return std::nullopt;
  auto pin = pinned_project_of(w);
  if (pin == w.ui->pinned_project_id) return std::nullopt;
  return DerivedPin{std::move(pin)};
}

// ---- the save's checks ---------------------------------------------------------

namespace {
bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
// The count leaves out the '#': "#fff" gives n = 3 and passes, while "#ffff" gives 4 and fails
// although hex digits follow.
bool is_colour(std::string_view s) {
  if (s.empty() || s[0] != '#') return false;
  const std::size_t n = s.size() - 1;
  if (n != 3 && n != 6 && n != 8) return false;
  // isxdigit is defined only for unsigned char values and EOF. Without the cast, a byte above 127
  // could reach it as a negative number.
  for (char c : s.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}
// w.ui must be set, as it is dereferenced at once; validate_workspace tests that before calling.
Status validate_ui(const Workspace& w) {
  const UiSettings& ui = *w.ui;
  const std::vector<std::string> engines{"base", "radix"}, modes{"dark", "light", "system"}, themes{"pcb", "orca"},
      bodies{"geist", "plex-sans", "space-grotesk", "system"}, monos{"plex-mono", "dejavu", "system"},
      roles{"primary",   "primary-foreground", "secondary", "secondary-foreground", "background",
            "foreground", "surface",           "surface-raised", "border",          "field",
            "ring",      "link",               "success",   "warning",              "destructive"};
  if (!contains(engines, ui.engine))
    return fail("ui.engine '" + ui.engine + "' is not an engine this app ships. Known: " + join_comma(engines) + ".");
  if (!contains(modes, ui.mode)) return fail("ui.mode '" + ui.mode + "' is not a mode. Known: " + join_comma(modes) + ".");
  if (!contains(themes, ui.theme))
    return fail("ui.theme '" + ui.theme + "' is not a theme this app ships. Known: " + join_comma(themes) + ".");
  if (ui.font_body && !contains(bodies, *ui.font_body))
    return fail("ui.fontBody '" + *ui.font_body + "' is not a font this app offers. Known: " + join_comma(bodies) + ".");
  if (ui.font_mono && !contains(monos, *ui.font_mono))
    return fail("ui.fontMono '" + *ui.font_mono + "' is not a font this app offers. Known: " + join_comma(monos) + ".");
  if (ui.pinned_project_id)
    if (auto st = check_pinned_project_id(*ui.pinned_project_id); !st) return st;
  // Looks at the form of the id only and does not search w.spaces. An id whose space is not in the
  // document passes, and pinned_project_of then falls back to "all" for it.
  auto space_known = [&](std::string_view id) {
    if (id == "all") return true;
    if (!is_space_id(id)) return false;
    return true;
  };
  if (ui.selected_space_id && !space_known(*ui.selected_space_id))
    return fail("ui.selectedSpaceId '" + *ui.selected_space_id + "' is not a workspace id.");
  // Counted before the entries are looked at: 25 pass, and 26 are refused even if each one is well
  // formed.
  if (ui.space_last.size() > 25)
    return fail("ui.spaceLast names " + std::to_string(ui.space_last.size()) + " workspaces; at most 25.");
  for (const auto& [k, v] : ui.space_last) {
    if (!space_known(k)) return fail("ui.spaceLast names '" + k + "', which is not a workspace id.");
    if (auto st = check_pinned_project_id_as(v.project_id, "ui.spaceLast." + k + ".projectId"); !st) return st;
  }
  for (const auto& [k, v] : ui.overrides) {
    if (!contains(roles, k))
      return fail("ui.overrides names '" + k + "', which is not a colour role anything reads. Known: " + join_comma(roles) +
                  ".");
    if (!is_colour(v))
      return fail("ui.overrides." + k + " is '" + v + "', which is not a colour. Use #rgb, #rrggbb or #rrggbbaa.");
  }
  return {};
}
}  // namespace

// The order is fixed, so moving a check changes which sentence a person sees for a document with
// several mistakes. w is only read, not corrected.
Status validate_workspace(const Workspace& w) {
  if (w.project_types.empty()) return fail("workspace must define at least one project type");
  {
    std::vector<std::string> ids;
    for (const auto& t : w.project_types) ids.push_back(t.id);
    if (auto d = first_duplicate(ids)) return fail("duplicate project type id: " + *d);
  }
  // Loaded once per call, so the tabs, the default profile and the floating profile are judged
  // against the same list.
  const std::vector<std::string> profiles = terminal_profiles::load_catalogue();
  const std::string known = join_comma(profiles);
  const TerminalConfig& term = w.terminal;
  for (std::size_t i = 0; i < term.tabs.size(); ++i) {
    const TerminalTab& tab = term.tabs[i];
    // Tested before the profile, so such a tab is told that `startup` is gone rather than that its
    // profile is unknown.
    if (tab.startup)
      return fail("terminal tab " + std::to_string(i) + " ('" + tab.title +
                  "') carries `startup`, which no longer exists — a tab names a `profile` and the command is read "
                  "from the profile catalogue. Known: " +
                  known);
    if (!contains(profiles, tab.profile))
      return fail("terminal tab " + std::to_string(i) + " ('" + tab.title + "') asks for profile '" + tab.profile +
                  "', which is not in the catalogue. Known: " + known + ". Add one in " +
                  terminal_profiles::catalogue_path().string() + ".");
  }
  if (!contains(profiles, term.default_profile))
    return fail("terminal.defaultProfile is '" + term.default_profile + "', which is not in the catalogue. Known: " +
                known + ".");
  if (term.floating.default_profile && !contains(profiles, *term.floating.default_profile))
    return fail("terminal.floating.defaultProfile '" + *term.floating.default_profile +
                "' is not a known terminal profile. Known: " + known);
  if (term.floating.working_dir)
    if (auto st = check_folder_setting("terminal.floating.workingDir", *term.floating.working_dir); !st) return st;
  // Text made only of blanks counts as not set. The trimmed path is the one that must be absolute,
  // so " /srv/code " passes.
  if (w.files.code_folder) {
    const std::string cf(text::trim(*w.files.code_folder));
    if (!cf.empty() && !fs::path(cf).is_absolute()) return fail("files.codeFolder '" + cf + "' must be an absolute path");
  }
  if (auto why = validate_agents(term.agents)) return fail(*why);
  // One copy of the pointers serves this whole validation, even if set_engine_checks runs
  // meanwhile. A null pointer skips its check.
  const EngineChecks engines = engine_checks();
  if (engines.terminal_and_ai)
    if (auto why = engines.terminal_and_ai(w)) return fail(*why);
  // Model tiers, shells, the environment filter, memory limits,
  // PRD templates and spaces: accepted as stored until their subsystems
  // bring their checks.
  const std::vector<std::string> restore{"lazy", "ask", "auto", "off"};
  if (!contains(restore, term.restore.agents))
    return fail("terminal.restore.agents is '" + term.restore.agents + "'; it must be lazy, ask, auto or off");
  if (term.grid) {
    const std::string g = text::ascii_lower(text::trim(*term.grid));
    if (g != "ghostty" && g != "alacritty")
      return fail("terminal.grid is '" + *term.grid + "'; it must be ghostty or alacritty");
  }
  if (term.center_width)
    if (auto st = check_percentage("terminal.centerWidth", *term.center_width); !st) return st;
  if (w.ui)
    if (auto st = validate_ui(w); !st) return st;
  if (w.rails.left)
    if (auto st = validate_widgets(*w.rails.left, "workspace rails"); !st) return st;
  if (w.rails.right)
    if (auto st = validate_widgets(*w.rails.right, "workspace rails"); !st) return st;
  for (const auto& t : w.project_types)
    if (auto st = validate_project_type(t); !st) return st;
  // The tiers and spaces checks run only after the project types have passed, so they can count on
  // type ids that are neither empty nor repeated.
  if (engines.tiers)
    if (auto bad = engines.tiers(w)) return fail(*bad);
  if (engines.spaces)
    if (auto bad = engines.spaces(w)) return fail(*bad);
  return {};
}

namespace {
// One atomic per pointer lets checks be set while other threads validate. They are not swapped as
// a unit: a reader that overlaps set_engine_checks may get some old pointers and some new ones.
std::atomic<decltype(EngineChecks::terminal_and_ai)> g_terminal_and_ai{nullptr};
std::atomic<decltype(EngineChecks::tiers)> g_tiers{nullptr};
std::atomic<decltype(EngineChecks::loadout_names)> g_loadout_names{nullptr};
std::atomic<decltype(EngineChecks::spaces)> g_spaces{nullptr};
}  // namespace

void set_engine_checks(EngineChecks checks) {
  // Release here pairs with acquire in engine_checks: a thread that sees the new pointer also sees
  // what was written before it was stored.
  g_terminal_and_ai.store(checks.terminal_and_ai, std::memory_order_release);
  g_tiers.store(checks.tiers, std::memory_order_release);
  g_loadout_names.store(checks.loadout_names, std::memory_order_release);
  g_spaces.store(checks.spaces, std::memory_order_release);
}

EngineChecks engine_checks() {
  return {g_terminal_and_ai.load(std::memory_order_acquire), g_tiers.load(std::memory_order_acquire),
          g_loadout_names.load(std::memory_order_acquire), g_spaces.load(std::memory_order_acquire)};
}

}  // namespace rez::config

namespace rez::links {

using config::Workspace;
using config::WorkspaceStore;
namespace fs = std::filesystem;

namespace {
// Clears both memories that a save makes stale, this thread's scope and the store's cache. Scopes
// on other threads keep the document they hold until they end.
void drop(WorkspaceStore& store) {
  config::forget_scoped_reading();
  std::lock_guard lk(store.m);
  store.cached.reset();
}

// The text goes to a temporary name in the same folder first and then takes the place of
// workspace.json. The caller must hold the workspace write lock, because writers of this root
// share that temporary name.
Status write_single(const fs::path& root, const Workspace& w) {
  const fs::path path = root / "workspace.json";
  const fs::path tmp = root / "workspace.json.tmp";
  const std::string text = config::to_pretty(w);
  // A temporary file left by a writer that was killed is ours to replace:
  // writers of this root take the lock first.
  ::unlink(tmp.c_str());
  auto r = paths::replace_via(tmp, path, text, 0644);
  if (!r) {
    const std::string why = std::strerror(r.error().error);
    // The step tells a failed swap from a failed write of the temporary file, which the system's
    // reason alone would not show.
    if (r.error().step == paths::ReplaceError::Step::Replace) return fail("replace workspace.json: " + why);
    return fail("write workspace.json: " + why);
  }
  return {};
}
}  // namespace

namespace {
// The names a changed loadout gives (skills, agents, plug-ins, MCP
// servers) must be known on this machine; loadouts saved before as they are
// now are not looked at again.
Status check_loadout_names(WorkspaceStore& store, const Workspace& w) {
  if (w.ai.loadouts.empty()) return {};
  auto stored = config::load_workspace(store);
  // Null when the stored document cannot be loaded; each given loadout then counts as changed and
  // goes to the check.
  const auto* before = stored ? &stored->ai.loadouts : nullptr;
  // Only the given document's loadouts are walked, so removing one is no change. With "fast" and
  // "deep" stored and only an unaltered "fast" given, the names are not checked.
  const bool changed = std::any_of(w.ai.loadouts.begin(), w.ai.loadouts.end(), [&](const auto& kv) {
    if (!before) return true;
    auto it = before->find(kv.first);
    return it == before->end() || !(it->second == kv.second);
  });
  if (!changed) return {};
  const auto check = config::engine_checks().loadout_names;
  if (!check) return {};
  if (auto why = check(store.root, w, before)) return fail(*why);
  return {};
}
}  // namespace

// The document is checked before the lock is requested, so a refused one makes no other writer
// wait. Once the lock is held, a failed write is kept in result instead of returned early, so that
// the notice and the second drop still happen.
Status save_workspace(WorkspaceStore& store, const Workspace& given) {
  // The pinned project follows the spaces' pins; the caller's document is
  // left as it is.
  std::optional<Workspace> pinned;
  // The copy is made only when the pin has to change; otherwise w refers straight to the caller's
  // document. pinned is declared outside the if because w may refer to it until the end.
  if (auto pin = config::derived_pinned_project(given)) {
    pinned = given;
    pinned->ui->pinned_project_id = std::move(pin->value);
  }
  const Workspace& w = pinned ? *pinned : given;
  if (auto st = config::validate_workspace(w); !st) return st;
  if (auto st = check_loadout_names(store, w); !st) return st;
  auto lock = locks::write_lock_waiting(store.root, "", "workspace");
  if (lock.refused()) return fail(lock.refusal());
  drop(store);
  // Starts as success, so the file branches below need to set it only when something fails.
  Status result;
  // The order matters: the database wins over files, and the folder must exist before either file
  // form is written. An error from creating it ends the chain, so nothing is written.
  if (config::database_configured()) {
    result = db::pg_insert_row("rez.workspace", config::to_value(w));
  } else if (auto ec = paths::create_private_dirs(store.root)) {
    result = fail(ec.message());
  } else if (v2::has_workspace_layout(store.root)) {
    if (auto r = v2::write_workspace_split(store.root, config::to_value(w)); !r) result = fail(r.error());
  } else {
    result = write_single(store.root, w);
  }
  // Announced whether or not the write went through: readers look again.
  bus::notify("workspace");
  // Reading a document that is already there does not wait for the write lock, so a reader may
  // have filled the cache after the first drop. This removes such a copy.
  drop(store);
  return result;
}

}  // namespace rez::links
