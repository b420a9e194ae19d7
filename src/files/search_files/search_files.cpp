/*
 * Turns a search request into a plan, runs it and streams the results as JSON lines. `plan` checks
 * the request and settles which folders are walked and which projects have their records looked up
 * in a database. `run_search` then walks the folders while `search_records` runs beside it, both
 * writing to one sink, and closes with a "done" line and an end marker. A channel name maps to the
 * cancel flag of its latest search, so claiming a channel stops the search that held it before.
 * Database lookups go through a function that `set_record_find` must install first; without it
 * each project asked yields an error.
 */
#include "files/search_files/search_files.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <mutex>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "files/protected_paths/protected_paths.hpp"
#include "service/runtime_threads/threads.hpp"
#include "store/handle/handle.hpp"
#include "store/text/names.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::search_files {

namespace fs = std::filesystem;
namespace rg = rez::rg_search;

// The record is built once, on first use. Only `q` is listed without a default, so a request may
// consist of the query alone.
const json::Record<SearchBody>& SearchBody::json_record() {
  static const auto r = json::record<SearchBody>(
      "SearchBody", json::field("q", &SearchBody::q), json::field("mode", &SearchBody::mode).defaulted(),
      json::field("scopes", &SearchBody::scopes).defaulted(), json::field("folder", &SearchBody::folder).defaulted(),
      json::field("caseSensitive", &SearchBody::caseSensitive).defaulted(), json::field("wholeWord", &SearchBody::wholeWord).defaulted(),
      json::field("regex", &SearchBody::regex).defaulted(), json::field("hidden", &SearchBody::hidden).defaulted(),
      json::field("limit", &SearchBody::limit).defaulted(), json::field("channel", &SearchBody::channel).defaulted());
  return r;
}

namespace {

// Names directly below the projects root that hold the program's own data. `plan` turns them into
// full paths, so a folder of the same name elsewhere is unaffected.
constexpr std::string_view kRootOwn[] = {".rez",      ".files",       ".trash",      "workspace",
                                         "workspace.local.json", "session.json", "agent-roles"};
// The same for each project folder under the projects root.
constexpr std::string_view kProjectOwn[] = {"kg", "log", ".local", ".rez"};
constexpr std::size_t kMaxChannelChars = 64;

// Compares whole components, so ".github" or "a.git" does not count.
bool has_git_part(const fs::path& p) {
  for (const auto& c : p)
    if (c == ".git") return true;
  return false;
}

// Whether `path` is `folder` or below it, by whole components.
bool within(const fs::path& path, const fs::path& folder) {
  auto pi = path.begin();
  for (auto fi = folder.begin(); fi != folder.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    // Comparing components rather than text keeps "/a/bc" out of "/a/b". A path that ends before
    // the folder does is not inside it either.
    if (pi == path.end() || *pi != *fi) return false;
  }
  // Every component of the folder was met, so a path equal to the folder counts as within it.
  return true;
}

std::string joined(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) {
    if (!out.empty()) out += ' ';
    out += n;
  }
  return out;
}

PlanRefusal refused(std::uint16_t status, std::string message) { return PlanRefusal{status, std::move(message)}; }

}  // namespace

// Gives the folder with its links resolved. The error has two shapes that `plan` tells apart: no
// text means there is no such folder, a text says why an existing folder may not be searched.
Result<fs::path, std::optional<std::string>> resolve_folder(const fs::path& path) {
  std::error_code ec;
  const fs::path canon = fs::canonical(path, ec);
  if (ec || !fs::is_directory(canon, ec)) return std::unexpected(std::nullopt);
  // Both spellings are tested, here and for ".git" below. A link with a harmless name can lead to
  // a hidden folder, and a hidden name can be a link to a harmless one.
  if (auto why = protected_paths::hidden_settings_path(path)) return std::unexpected(std::move(why));
  if (auto why = protected_paths::hidden_settings_path(canon)) return std::unexpected(std::move(why));
  if (has_git_part(path) || has_git_part(canon))
    return std::unexpected(std::optional<std::string>("'.git' is not part of what search covers"));
  return canon;
}

// The deepest project folder that holds the path, or null when none does. With roots "/p/a" and
// "/p/a/sub", the path "/p/a/sub/x" belongs to the second, by 4 components against 3. The result
// points into `roots` and lasts only as long as that vector is unchanged.
const ProjectRoot* owning_root(const std::vector<ProjectRoot>& roots, const fs::path& path) {
  const ProjectRoot* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& r : roots) {
    if (!within(path, r.path)) continue;
    const auto len = static_cast<std::size_t>(std::distance(r.path.begin(), r.path.end()));
    // ">=" lets the later of two equally deep roots win, which happens when two projects name the
    // same folder.
    if (!best || len >= best_len) {
      best = &r;
      best_len = len;
    }
  }
  return best;
}

// Checks the request from cheap to costly: mode and query first, then scopes, and only then the
// disk. Refusals carry the HTTP status: 400 for a bad request, 404 for a folder that is not there,
// 403 for one that may not be searched.
Result<SearchPlan, PlanRefusal> plan(const PlanInputs& in, const SearchBody& body) {
  rg::SearchMode mode = rg::SearchMode::All;
  if (body.mode) {
    if (*body.mode == "all" || *body.mode == "everything")
      mode = rg::SearchMode::All;
    else if (*body.mode == "names")
      mode = rg::SearchMode::Names;
    else if (*body.mode == "contents")
      mode = rg::SearchMode::Contents;
    else
      return std::unexpected(refused(400, "mode '" + *body.mode + "' must be one of: all, names, contents"));
  }
  SearchPlan p;
  p.options = rg::default_options(body.q, mode);
  p.options.case_sensitive = body.caseSensitive;
  p.options.whole_word = body.wholeWord;
  p.options.regex = body.regex;
  p.options.hidden = body.hidden;
  // A limit of 0 becomes 1 and one of 5000 becomes 1000; without a limit the default stays.
  if (body.limit) p.options.max_hits = std::clamp<std::uint64_t>(*body.limit, 1, 1000);
  if (auto why = rg::validate(p.options)) return std::unexpected(refused(400, *why));
  bool files_scope = true, projects_scope = true;
  if (body.scopes) {
    // A missing list means both scopes, but an empty one is refused, since it would ask for
    // nothing.
    if (body.scopes->empty()) return std::unexpected(refused(400, "scopes is empty: name files, projects or both"));
    // Cleared first, so that just the named scopes are switched on.
    files_scope = projects_scope = false;
    for (const auto& s : *body.scopes) {
      if (s == "files")
        files_scope = true;
      else if (s == "projects")
        projects_scope = true;
      else
        return std::unexpected(refused(400, "scope '" + s + "' must be one of: files, projects"));
    }
  }
  std::error_code ec;
  // Project folders are resolved through their links, so the root is too; otherwise paths built
  // from it would not compare equal. If that fails the path is used as given.
  fs::path projects_root = fs::canonical(in.projects_root, ec);
  if (ec) projects_root = in.projects_root;
  p.projects_root = projects_root;
  // When the projects cannot be listed, the plan goes on without any.
  if (auto metas = project_reads::list_meta(projects_root)) {
    for (const auto& m : *metas) {
      if (m.creating) continue;
      // Decides where the project's records are: in files, which the walk finds, or in the
      // database, which needs the record stage.
      const bool file_records = store::projects::has_project_file(projects_root, m.id);
      // A project folder that is missing or refused is left out quietly; one bad project must not
      // fail the whole search.
      if (auto folder = resolve_folder(projects_root / m.id))
        p.project_roots.push_back(ProjectRoot{*folder, m.id, m.title, m.archived,
                                              file_records ? ProjectRoot::Kind::FileRecords
                                                           : ProjectRoot::Kind::DbRecords});
      for (const auto* outside : {&m.repo, &m.working_dir}) {
        if (!*outside) continue;
        const std::string t(text::trim(**outside));
        // A relative path would depend on the folder the process happens to run in, so it is
        // passed over.
        if (t.empty() || !fs::path(t).is_absolute()) continue;
        if (auto folder = resolve_folder(t))
          p.project_roots.push_back(ProjectRoot{*folder, m.id, m.title, m.archived, ProjectRoot::Kind::Outside});
      }
      // Added even when the project folder could not be resolved, since these records are not read
      // from it.
      if (!file_records) p.db_projects.emplace_back(m.id, m.title);
    }
  }
  // Full paths as text: the refusal test in `run_search` compares them letter for letter with the
  // paths of the walk.
  for (auto e : kRootOwn) p.excluded.push_back((projects_root / e).string());
  for (const auto& r : p.project_roots)
    if (r.kind != ProjectRoot::Kind::Outside)
      for (auto e : kProjectOwn) p.excluded.push_back((r.path / e).string());
  // A failure is held back here, because it matters only for a relative folder or for the "files"
  // scope.
  const auto files_root = in.files_root ? in.files_root() : Result<std::string>(std::unexpected(Error{"no Files root"}));
  std::vector<fs::path> walk;
  const std::string folder(body.folder ? text::trim(*body.folder) : std::string_view());
  if (!folder.empty()) {
    fs::path asked = folder;
    if (!asked.is_absolute()) {
      if (!files_root) return std::unexpected(refused(400, files_root.error().message));
      // A relative folder is taken from the Files root.
      asked = fs::path(*files_root) / asked;
    }
    auto canon = resolve_folder(asked);
    if (!canon) {
      // No text in the error means not found; a text means refused.
      if (!canon.error()) return std::unexpected(refused(404, "'" + folder + "' is not a folder search can look in"));
      return std::unexpected(refused(403, *canon.error()));
    }
    // The scopes are not consulted for a named folder: it has to lie in the Files root or in any
    // of the project folders.
    bool inside = files_root && within(*canon, fs::path(*files_root));
    for (const auto& r : p.project_roots) inside = inside || within(*canon, r.path);
    if (!inside) return std::unexpected(refused(403, "'" + folder + "' is not inside the Files root or a project"));
    // Being inside a project is not enough, since "log/x" of a project lies below an excluded
    // folder. It has to be caught here, as the walk would start underneath the path that is
    // excluded.
    for (const auto& e : p.excluded)
      if (within(*canon, fs::path(e))) return std::unexpected(refused(403, "Rez keeps its own data there; it is not searched"));
    walk.push_back(*canon);
    // Database records lie in no folder, so a search of one folder leaves them out.
    p.db_projects.clear();
  } else {
    if (files_scope) {
      if (files_root)
        walk.emplace_back(*files_root);
      else
        p.notes.push_back("The Files root could not be used: " + files_root.error().message);
    }
    if (projects_scope)
      for (const auto& r : p.project_roots) walk.push_back(r.path);
    else
      p.db_projects.clear();
  }
  // Records are matched by their text, so a names search has no use for them. Clearing them before
  // the next check also keeps its note out of a names search.
  if (mode == rg::SearchMode::Names) p.db_projects.clear();
  if (body.regex && !p.db_projects.empty()) {
    p.notes.push_back(
        "Records of projects that keep them in a database are searched by words, so a regular expression leaves them "
        "out.");
    p.db_projects.clear();
  }
  // Nothing is left to search. The notes gathered so far explain why, for example when only
  // "files" was asked for and its root is unusable.
  if (walk.empty() && p.db_projects.empty())
    return std::unexpected(refused(400, p.notes.empty() ? std::string("there is no folder to search") : joined(p.notes)));
  for (const auto& w : walk) {
    // Drops a folder that is already a root, such as a repository that is also the working folder.
    // Only equal paths are dropped; a folder nested in another root stays. Hits name their root by
    // its index in this list, so the order must not change afterwards.
    if (std::any_of(p.roots.begin(), p.roots.end(), [&](const rg::SearchRoot& r) { return r.path == w; })) continue;
    rg::SearchRoot r;
    r.path = w;
    r.left_out.insert(p.excluded.begin(), p.excluded.end());
    p.roots.push_back(std::move(r));
  }
  return p;
}

json::Value match_range(const rg::MatchRange& r) {
  return json::Value(json::Array{json::Value(static_cast<std::uint64_t>(r.from)), json::Value(static_cast<std::uint64_t>(r.to))});
}

// JSON writes line breaks inside strings as escapes, so the one added here is what separates the
// records of the stream.
std::string ndjson_line(const json::Value& v) {
  std::string out = json::write(v);
  out += '\n';
  return out;
}

// Both kinds of hit share the root, path and project fields and differ in the middle part. Project
// fields are written only when the hit lies in a project.
json::Object hit_line(const SearchPlan& plan, const rg::SearchEvent& event) {
  json::Object o;
  const bool is_name = std::holds_alternative<rg::NameHit>(event);
  const std::size_t root_index = is_name ? std::get<rg::NameHit>(event).root : std::get<rg::ContentHit>(event).root;
  const std::string& rel = is_name ? std::get<rg::NameHit>(event).path : std::get<rg::ContentHit>(event).path;
  // An index outside the plan gives an empty root instead of reading past the list.
  const fs::path root = root_index < plan.roots.size() ? plan.roots[root_index].path : fs::path();
  const fs::path full = root / rel;
  // Looked up by the full path and not by the root of the hit, so a file found through the Files
  // root is still credited to the project that holds it.
  const ProjectRoot* owner = owning_root(plan.project_roots, full);
  bool record = false;
  if (is_name) {
    const auto& h = std::get<rg::NameHit>(event);
    o.push_back("kind", "name");
    o.push_back("root", root.string());
    o.push_back("path", h.path);
    o.push_back("dir", h.dir);
    o.push_back("score", static_cast<std::int64_t>(h.score));
  } else {
    const auto& h = std::get<rg::ContentHit>(event);
    // A match in a record file is shown as a record, but only where the project keeps its records
    // as files. Elsewhere a file of the same name is plain content.
    record = owner && owner->kind == ProjectRoot::Kind::FileRecords && store::layout::is_record_file(h.path);
    o.push_back("kind", record ? "record" : "content");
    o.push_back("root", root.string());
    o.push_back("path", h.path);
    o.push_back("line", h.hit.line);
    o.push_back("col", static_cast<std::uint64_t>(h.hit.col));
    o.push_back("text", h.hit.text);
    json::Array ranges;
    ranges.reserve(h.hit.ranges.size());
    std::transform(h.hit.ranges.begin(), h.hit.ranges.end(), std::back_inserter(ranges), match_range);
    o.push_back("ranges", std::move(ranges));
  }
  if (owner) {
    o.push_back("projectId", owner->project_id);
    o.push_back("projectTitle", owner->project_title);
    if (owner->archived) o.push_back("archived", true);
    // The path below the project, which differs from the hit's path when the walk began higher up:
    // root "/r", hit "a/sub/x" and project "/r/a" give "sub/x".
    const std::string inside = full.lexically_relative(owner->path).generic_string();
    if (owner->kind == ProjectRoot::Kind::Outside) o.push_back("projectPath", inside);
    if (record) {
      const fs::path in(inside);
      if (std::distance(in.begin(), in.end()) == 2 && *in.begin() == "tasks")
        if (auto name = store::layout::parse_record_file_name(in.filename().string())) o.push_back("taskId", name->id);
    }
  }
  return o;
}

// The closing line sums up both stages. After a failed walk it holds just the error, so a reader
// must not expect counts in every closing line.
json::Object done_line(const Result<rg::SearchStats, rg::SearchError>& walk, const RecordSearchResult& records,
                       std::chrono::milliseconds ms, const SearchPlan& plan) {
  json::Object o;
  o.push_back("kind", "done");
  if (!walk) {
    o.push_back("error", walk.error().message);
    return o;
  }
  const auto& s = *walk;
  o.push_back("files", s.files);
  o.push_back("searched", s.searched);
  o.push_back("hits", s.hits);
  o.push_back("names", s.names);
  o.push_back("records", records.records);
  o.push_back("recordsTimedOut", records.timed_out);
  json::Object skipped;
  // Null says that the number is not known, which is different from 0.
  skipped.push_back("ignored", s.ignored ? json::Value(*s.ignored) : json::Value());
  skipped.push_back("git", s.git);
  skipped.push_back("excluded", s.excluded);
  skipped.push_back("refused", s.refused);
  skipped.push_back("binary", s.binary);
  skipped.push_back("large", s.large);
  skipped.push_back("unreadable", s.unreadable);
  o.push_back("skipped", std::move(skipped));
  o.push_back("ms", static_cast<std::uint64_t>(ms.count()));
  std::vector<std::string> by = s.truncated_by;
  // The limits of the record stage join those of the walk without repeats: if both ran out of
  // time, "time" stands there once.
  if (records.capped && std::find(by.begin(), by.end(), "records") == by.end()) by.emplace_back("records");
  if (records.timed_out > 0 && std::find(by.begin(), by.end(), "time") == by.end()) by.emplace_back("time");
  o.push_back("truncated", !by.empty());
  json::Array reasons(by.begin(), by.end());
  o.push_back("truncatedBy", std::move(reasons));
  o.push_back("cancelled", s.cancelled);
  json::Array roots;
  for (const auto& r : plan.roots) roots.emplace_back(r.path.string());
  o.push_back("roots", std::move(roots));
  json::Array notes(plan.notes.begin(), plan.notes.end());
  // The plan's notes come first, then what went wrong with single projects.
  for (const auto& e : records.errors) notes.emplace_back(e);
  o.push_back("notes", std::move(notes));
  return o;
}

// ---------------------------------------------------------------- channels

namespace {

struct ChannelRegistry {
  std::mutex mu;
  std::map<std::string, CancelFlag, std::less<>> flags;
};

ChannelRegistry& channels() {
  static ChannelRegistry r;
  return r;
}

}  // namespace

// The trimmed name, or none when it is too long: 64 characters pass and 65 do not, counted as
// characters and not as bytes. Requests with a blank name all share "default" and so stop one
// another.
std::optional<std::string> channel_name(const std::optional<std::string>& raw) {
  const std::string t(raw ? text::trim(*raw) : std::string_view());
  if (text::char_count(t) > kMaxChannelChars) return std::nullopt;
  return t.empty() ? std::string("default") : t;
}

void claim_channel(const std::string& channel, const CancelFlag& flag) {
  CancelFlag before;
  {
    auto& r = channels();
    std::lock_guard lk(r.mu);
    auto& slot = r.flags[channel];
    // Putting in the new flag and taking out the old one happen under one lock, so two claims at
    // once cannot both miss the other.
    before = std::exchange(slot, flag);
  }
  // The first claim finds no flag. A second claim with the same flag must not stop its own search.
  if (before && before != flag) before->store(true);
}

void forget_channel(const std::string& channel, const CancelFlag& flag) {
  auto& r = channels();
  std::lock_guard lk(r.mu);
  auto it = r.flags.find(channel);
  // The slot may already belong to a newer search when an older one ends. Comparing the flags
  // keeps the older one from removing it, and makes a second call for the same search do nothing.
  if (it != r.flags.end() && it->second == flag) r.flags.erase(it);
}

// ---------------------------------------------------------------- the record stage

namespace {

std::mutex g_find_mu;
RecordFind g_find;

// What the finds of one record stage hand back, shared with the threads
// that run them (which may outlive a stage that stopped at its deadline).
struct FindResults {
  std::mutex mu;
  std::condition_variable ready;
  // Each result with the index of its project, in the order the finds ended and not in the order
  // of the plan.
  std::deque<std::pair<std::size_t, Result<std::vector<RecordHit>>>> done;
};

}  // namespace

// Takes effect for record stages that start later; one already running works with its own copy.
void set_record_find(RecordFind find) {
  std::lock_guard lk(g_find_mu);
  g_find = std::move(find);
}

json::Object record_line(const std::string& project_id, const std::string& project_title, const RecordHit& hit) {
  json::Object o;
  o.push_back("kind", "record");
  o.push_back("projectId", project_id);
  o.push_back("projectTitle", project_title);
  o.push_back("recordKind", hit.kind);
  o.push_back("id", hit.id);
  o.push_back("title", hit.title);
  o.push_back("text", hit.text);
  o.push_back("origin", hit.origin);
  // Tells these lines from the record hits of the file walk, which have the same kind.
  o.push_back("source", "find");
  if (hit.kind == "task") o.push_back("taskId", hit.id);
  if (hit.path) o.push_back("path", *hit.path);
  if (hit.line) o.push_back("line", *hit.line);
  return o;
}

// Asks the find for each database project, at most four at a time, and sends the hits as they come
// in. It ends when all have answered, at the deadline, on cancel, when `send` returns false or
// after 100 records. What was counted until then is returned in each case.
RecordSearchResult search_records(std::chrono::steady_clock::time_point deadline, const fs::path& projects_root,
                                  const SearchPlan& plan, const std::function<bool(std::string_view)>& send,
                                  const std::atomic<bool>& cancel) {
  RecordSearchResult out;
  if (plan.db_projects.empty() || plan.options.mode == rg::SearchMode::Names) return out;
  RecordFind find;
  {
    std::lock_guard lk(g_find_mu);
    // Copied out so the lock is not held while the finds run.
    find = g_find;
  }
  const std::string q(text::trim(plan.options.q));
  const auto& projects = plan.db_projects;
  // Shared ownership, because a find still running at the deadline stores its result after this
  // function has returned.
  auto results = std::make_shared<FindResults>();
  std::size_t started = 0, finished = 0;
  auto start_next = [&] {
    const std::size_t i = started++;
    // Everything is captured by value for the same reason: the plan may be gone before the job
    // ends.
    auto job = [results, i, find, projects_root, id = projects[i].first, q] {
      Result<std::vector<RecordHit>> r = find ? find(projects_root, id, q, 20)
                                              : Result<std::vector<RecordHit>>(std::unexpected(Error{"the record find is not here"}));
      std::lock_guard lk(results->mu);
      results->done.emplace_back(i, std::move(r));
      results->ready.notify_all();
    };
    try {
      runtime_threads::start_thread("rez-search-find", std::move(job));
    } catch (const std::system_error& e) {
      // A thread that cannot start is booked as a failed result, since the loop below waits for
      // one result per project. This takes the lock, so `start_next` must not be called while it
      // is held.
      std::lock_guard lk(results->mu);
      results->done.emplace_back(i, std::unexpected(Error{e.what()}));
    }
  };
  while (started < projects.size() && started < 4) start_next();
  while (finished < projects.size()) {
    std::optional<std::pair<std::size_t, Result<std::vector<RecordHit>>>> next;
    {
      std::unique_lock lk(results->mu);
      while (results->done.empty()) {
        if (cancel.load()) return out;
        if (std::chrono::steady_clock::now() >= deadline) {
          // Counts the projects without an answer, started or not: with 10 projects and 3
          // finished, 7 timed out.
          out.timed_out += projects.size() - finished;
          return out;
        }
        // Nothing signals a cancel or the deadline, so the wait is cut into slices of 25 ms to
        // look at both.
        results->ready.wait_for(lk, std::chrono::milliseconds(25));
      }
      next = std::move(results->done.front());
      results->done.pop_front();
    }
    ++finished;
    // One starts for each that ended, which keeps at most four running.
    if (started < projects.size()) start_next();
    // The index leads back to the project, as results arrive in any order.
    const auto& [id, title] = projects[next->first];
    if (!next->second) {
      // Three sentences at most, so a fault common to many projects does not flood the notes.
      if (out.errors.size() < 3)
        out.errors.push_back("The records of \u201c" + title + "\u201d could not be searched: " + next->second.error().message);
      continue;
    }
    for (const auto& hit : *next->second) {
      // Tested before a hit is sent, so `capped` is set only when a 101st hit really exists.
      if (out.records >= 100) {
        out.capped = true;
        return out;
      }
      if (cancel.load() || !send(ndjson_line(json::Value(record_line(id, title, hit))))) return out;
      out.records += 1;
    }
  }
  return out;
}

// ---------------------------------------------------------------- the search task

void run_search(const SearchPlan& plan, const CancelFlag& cancel, const std::string& channel, const LineSink& sink) {
  const auto start = std::chrono::steady_clock::now();
  // Returning false makes the walk stop as cancelled. The walk and the record stage both write to
  // `sink` without a lock here, so it must accept calls from several threads.
  const rg::Emit emit = [&](const rg::SearchEvent& e) {
    if (cancel->load()) return false;
    sink(ndjson_line(json::Value(hit_line(plan, e))), false);
    return true;
  };
  const auto& excluded = plan.excluded;
  const auto own = protected_paths::hidden_folders();
  // Turned into text once, because the refusal test runs for the entries of the whole walk.
  std::vector<std::string> own_text;
  for (const auto& f : own) own_text.push_back(f.string());
  // Splits "/a/b/c.txt" into the name "c.txt" and its direct parent "b". Without a slash the whole
  // text is the name and the parent is empty.
  const rg::Refusal refuse = [&](const std::string& full) {
    const auto slash = full.rfind('/');
    const std::string_view name = std::string_view(full).substr(slash + 1);
    std::string_view parent = std::string_view(full).substr(0, slash == std::string::npos ? 0 : slash);
    parent = parent.substr(parent.rfind('/') == std::string_view::npos ? 0 : parent.rfind('/') + 1);
    if (protected_paths::hidden_entry_name(parent, name) || protected_paths::hidden_credential_name(name)) return true;
    // After the tests by name come those by place. They compare exact paths, which is enough to
    // stop at a folder when the walk reaches it.
    return std::find(own_text.begin(), own_text.end(), full) != own_text.end() ||
           std::find(excluded.begin(), excluded.end(), full) != excluded.end();
  };
  // The walk on this thread, the record stage beside it on one of its own
  // (after the walk when the machine gives no thread). A fault in either
  // ends the search with its closing line, never the service.
  RecordSearchResult records;
  // Writes `records` from another thread, so nothing may read it before the join. The deadline
  // counts from the start of the search, not from the start of this stage.
  const auto record_stage = [&] {
    try {
      records = search_records(start + plan.options.budget, plan.projects_root, plan,
                               [&](std::string_view line) {
                                 if (cancel->load()) return false;
                                 sink(line, false);
                                 return true;
                               },
                               *cancel);
    } catch (const std::exception& e) {
      // An exception leaving a thread would end the process, so it becomes a note in the closing
      // line.
      records.errors.emplace_back(std::string("the record search stopped: ") + e.what());
    }
  };
  std::optional<std::thread> beside;
  try {
    // If no thread can be had, `beside` stays empty and the stage runs after the walk, with
    // whatever is left of the time.
    beside.emplace(record_stage);
  } catch (const std::system_error&) {
  }
  Result<rg::SearchStats, rg::SearchError> walk = std::unexpected(rg::SearchError{});
  try {
    walk = rg::search(plan.roots, plan.options, refuse, *cancel, emit);
  } catch (const std::exception& e) {
    // Caught here so that the join below is always reached: destroying a thread that was not
    // joined would end the process.
    walk = std::unexpected(rg::SearchError{false, std::string("the search stopped: ") + e.what()});
  }
  if (beside)
    beside->join();
  else
    record_stage();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Sent without looking at the cancel flag, so a stopped search gets its closing line too. Both
  // stages are over by now, which makes it the last line.
  sink(ndjson_line(json::Value(done_line(walk, records, ms, plan))), false);
  // The channel is given up before the end marker, which can lead the receiver to let go of the
  // stream.
  forget_channel(channel, cancel);
  sink({}, true);
}

}  // namespace rez::search_files

REZ_JSON_RECORD(rez::search_files::SearchBody);
