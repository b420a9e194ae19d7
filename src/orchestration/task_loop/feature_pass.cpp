// The feature side of a task's knowledge update.
#include "orchestration/task_loop/feature_pass.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "kg/sources/git_read.hpp"
#include "planning/feature_scan/paths.hpp"
#include "planning/features/linker.hpp"
#include "planning/features/readers.hpp"
#include "planning/features/store.hpp"
#include "planning/features/tree.hpp"
#include "project/collections/load.hpp"
#include "v2/tasks/task.hpp"

namespace rez::task_loop {

namespace fs = std::filesystem;

namespace {

// How long the pass waits for another writer of the tree (a scan, a naming
// pass) to finish before it gives up.
constexpr std::chrono::seconds kTreeWait{30};
// Passed to git_log as its limit, so a task's commits further back than this bring in no files.
constexpr std::size_t kCommits = 500;
constexpr std::array<std::string_view, 4> kLayers = {"backend", "frontend", "data", "jobs"};

// Changes A to Z alone and leaves every other byte as it is, so UTF-8 text keeps its length and
// its other letters.
std::string pass_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Yields at least one piece: "" gives one empty piece, and "a/b/" gives "a", "b" and "". Callers
// rely on that for back() and for size arithmetic. The pieces are views into `path`, which must
// outlive them.
std::vector<std::string_view> pass_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// How many leading folders two paths share (their file names not counted).
std::size_t pass_shared_dirs(std::string_view a, std::string_view b) {
  const auto x = pass_components(a);
  const auto y = pass_components(b);
  // Stopping at n + 1 keeps the last piece, the file name, out of the comparison: "src/api/a.ts"
  // and "src/api/b/c.ts" share 2.
  std::size_t n = 0;
  while (n + 1 < x.size() && n + 1 < y.size() && x[n] == y[n]) ++n;
  return n;
}

// The part paths of a feature in every layer: each part's ref up to its "#".
std::vector<std::string> pass_part_paths(const json::Value& record) {
  // A part without a string ref is passed over. A file named by several parts comes out several
  // times, which does no harm to a set or to a highest score.
  std::vector<std::string> out;
  for (std::string_view layer : kLayers)
    for (const auto& part : features::node_parts_of(record, layer))
      if (const json::Value* ref = part.find("ref"); ref && ref->is_string())
        out.push_back(features::split_hash(ref->as_string()).first);
  return out;
}

// Returns a copy, so update_features can add entries without touching the loaded record. A missing
// or non-object field gives an empty object to start from.
json::Object pass_object_field(const json::Value& record, std::string_view name) {
  const json::Value* v = features::field(record, name);
  return v && v->is_object() ? v->as_object() : json::Object{};
}

// Reads via["task:<id>"].by. A link with no such entry answers false, so only a link recorded as
// made by wording keeps a feature out of the candidates.
bool pass_linked_by_wording(const json::Value& record, const std::string& task_id) {
  const json::Value* via = features::field(record, "via");
  const json::Value* link = via && via->is_object() ? via->find("task:" + task_id) : nullptr;
  const json::Value* by = link && link->is_object() ? link->find("by") : nullptr;
  return by && by->is_string() && by->as_string() == "wording";
}

// The status the feature's tasks give it, if any: building while one is
// under way, done when all are done and it has parts (building without).
std::optional<std::string> pass_status_from_tasks(const json::Value& record, const collections::TaskList& tasks,
                                                  bool has_parts) {
  // `found` counts only ids that the task list still has. With three ids, one of them gone from
  // the list and two done, found and done are both 2 and the feature counts as finished.
  std::size_t found = 0, done = 0;
  bool busy = false;
  for (const auto& id : features::node_tasks(record))
    for (const auto& t : *tasks)
      if (t->task.id == id) {
        ++found;
        const std::string& s = t->task.status;
        busy = busy || s == "blocked" || s == "review" || s == "doing";
        done += s == "done";
        break;
      }
  // One task under way outweighs any number of finished ones.
  if (busy) return "building";
  // Without the test on `found`, a feature with no known task would compare 0 to 0 and come out as
  // finished.
  if (found > 0 && done == found) return has_parts ? "done" : "building";
  // A mix of done and not yet started tasks gives no answer, and the caller then leaves the stored
  // status alone.
  return std::nullopt;
}

}  // namespace

std::vector<std::string> task_files(const std::vector<PassCommit>& commits, const std::vector<std::string>& refs,
                                    std::string_view task_id) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : commits) {
    // The comparison is case-sensitive, so the refs must arrive trimmed and lower-cased, as
    // update_features prepares them. The minimum length keeps a very short ref from matching
    // unrelated commits.
    bool mine = std::any_of(refs.begin(), refs.end(),
                            [&](const std::string& r) { return r.size() >= 7 && c.hash.starts_with(r); });
    for (const auto& value : c.task_trailers) {
      if (mine) break;
      std::string_view rest = value;
      // Takes one comma-separated item per turn. For "T-1, T-2" the first turn compares "T-1",
      // then drops four characters and compares " T-2" after trimming. Whole items are compared,
      // so "T-1" does not match "T-12".
      while (!mine) {
        const std::size_t comma = rest.find(',');
        mine = text::trim(rest.substr(0, comma)) == task_id;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    if (!mine) continue;
    for (const auto& f : c.files)
      if (seen.insert(f).second) out.push_back(f);
  }
  return out;
}

bool pass_part_file(std::string_view path) {
  static constexpr std::array<std::string_view, 8> kPlainNames = {
      "package-lock.json", "pnpm-lock.yaml", "yarn.lock", "bun.lockb", "cargo.lock", "changelog.md", "license",
      "readme.md"};
  static constexpr std::array<std::string_view, 6> kFolders = {"e2e", "docs", "test", "tests", "fixtures", "__tests__"};
  const auto parts = pass_components(path);
  const std::string_view base = parts.back();
  const std::string lower = pass_ascii_lower(base);
  // The lower-cased name is compared, so "README.md" and "Cargo.lock" are refused too.
  if (std::find(kPlainNames.begin(), kPlainNames.end(), lower) != kPlainNames.end()) return false;
  if (base.starts_with('.') || lower.ends_with(".md") || lower.ends_with(".snap")) return false;
  // The dots on both sides are part of the mark: "cart.test.ts" is refused while "latest.ts"
  // passes.
  for (std::string_view mark : {".test.", ".spec.", ".gen."})
    if (base.find(mark) != std::string_view::npos) return false;
  // Every piece of the path is tested, at any depth and as spelled, so "web/docs/a.ts" is refused.
  // The file name is a piece too.
  return std::none_of(parts.begin(), parts.end(), [](std::string_view p) {
    return std::find(kFolders.begin(), kFolders.end(), p) != kFolders.end();
  });
}

Result<FeaturePass> update_features(const Where& w, const v2_tasks::Task& task) {
  // The writer lives until the function returns, so the linking, the reading of the records and
  // the patches below all happen under one hold of the tree.
  auto writer = features::TreeWriter::take_within(w.project, kTreeWait);
  if (!writer) return fail(features::scan_running(w.project));
  FeaturePass out;
  auto linked = linker::link_features(w.root, w.project);
  if (!linked) return std::unexpected(linked.error());
  out.links = std::move(*linked);

  // The task's files: those of its commits among the newest of the history.
  std::optional<fs::path> repo;
  std::vector<PassCommit> commits;
  // A project without a repository, or a log that cannot be read, is no failure here: no files are
  // found, but the features' status is still worked out from their tasks.
  if (auto folder = features::repo_root(w.root, w.project)) {
    repo = *folder;
    if (auto log = sources::git_log(*repo, kCommits, sources::GitDetail::MessageAndFiles))
      for (auto& c : *log) {
        PassCommit pc{std::move(c.hash), {}, std::move(c.files)};
        for (auto& [key, value] : c.trailers)
          if (key == "task") pc.task_trailers.push_back(std::move(value));
        commits.push_back(std::move(pc));
      }
  }
  std::vector<std::string> refs;
  for (const auto& e : task.evidence)
    if (e.kind == "commit") refs.push_back(pass_ascii_lower(text::trim(e.ref)));
  const auto files = task_files(commits, refs, task.id);

  // Read after the linker has run, so that links it stored for this task count when the candidates
  // are picked. The candidates below point into this list, so it must not change while they are in
  // use.
  auto records = features::load_records(w.root, w.project);
  if (!records) return std::unexpected(records.error());
  auto tasks = collections::load_tasks_cached(w.root, w.project);
  if (!tasks) return fail(tasks.error());

  // Parts are claimed before the retired check, so a file of a retired feature is not handed to
  // another one. Parents are gathered after it, so a feature whose children are all retired counts
  // as a leaf again.
  std::set<std::string> claimed, parents;
  for (const auto& r : *records) {
    for (auto& p : pass_part_paths(r)) claimed.insert(std::move(p));
    if (features::node_status(r) == "retired") continue;
    if (auto parent = features::node_parent(r)) parents.insert(*parent);
  }
  std::vector<const json::Value*> candidates;
  for (const auto& r : *records) {
    // A candidate is linked to the task, has no live child, and is neither locked, retired nor
    // linked by wording alone.
    const auto ids = features::node_tasks(r);
    if (std::find(ids.begin(), ids.end(), task.id) == ids.end()) continue;
    if (parents.contains(std::string(features::record_id(r))) || features::is_locked(r)) continue;
    if (features::node_status(r) == "retired" || pass_linked_by_wording(r, task.id)) continue;
    candidates.push_back(&r);
  }

  // Each new file to the candidate whose parts share the most folders with
  // it (ties to the smallest id); with one candidate, to that one.
  std::map<const json::Value*, std::vector<std::string>> assigned;
  for (const auto& f : files) {
    if (candidates.empty()) break;
    if (claimed.contains(f) || !pass_part_file(f) || !features::is_code_ref(f) || !repo) continue;
    // With the error code, a path that cannot be examined is skipped instead of throwing. A file
    // that a commit touched but that has since been deleted is dropped here.
    std::error_code ec;
    if (!fs::is_regular_file(*repo / f, ec)) continue;
    const json::Value* best = nullptr;
    std::size_t best_score = 0;
    for (const json::Value* c : candidates) {
      std::size_t score = 0;
      // A candidate scores by its closest part. For "src/api/c.ts", one holding "src/api/a.ts"
      // scores 2 and one holding "src/ui/b.tsx" scores 1, so the first gets the file.
      for (const auto& p : pass_part_paths(*c)) score = std::max(score, pass_shared_dirs(f, p));
      const bool better = !best || score > best_score ||
                          (score == best_score && features::record_id(*c) < features::record_id(*best));
      if (better) best = c, best_score = score;
    }
    // Among several candidates, a file that shares no folder with any of them stays unassigned. A
    // sole candidate takes it even at 0, which is how a feature without parts can get its first.
    if (best_score > 0 || candidates.size() == 1) assigned[best].push_back(f);
  }

  for (const json::Value* c : candidates) {
    // Collects only the fields that change; if it stays empty, the feature is neither written nor
    // reported.
    json::Object h;
    json::Array added;
    const auto it = assigned.find(c);
    if (it != assigned.end()) {
      // Both fields start from the stored content, so the patch sends the old entries along with
      // the new ones.
      json::Object parts = pass_object_field(*c, "parts");
      json::Object via = pass_object_field(*c, "via");
      for (const auto& f : it->second) {
        const std::string layer = features::file_layer(f);
        if (!parts.find(layer)) parts.push_back(layer, json::Value(json::Array{}));
        if (json::Value* list = parts.find(layer); list && list->is_array())
          list->as_array().emplace_back(json::Object{{"ref", f}});
        // Keyed by "file:" and the path, beside the "task:" keys that pass_linked_by_wording looks
        // up. The entry records which task brought the file in.
        via.set("file:" + f, json::Value(json::Object{{"by", "knowledge"},
                                                      {"task", task.id},
                                                      {"confidence", 0.8},
                                                      {"at", time::now_rfc3339()},
                                                      {"auto", true}}));
        added.emplace_back(f);
      }
      h.push_back("parts", json::Value(std::move(parts)));
      h.push_back("via", json::Value(std::move(via)));
    }
    json::Value status;
    // The record still holds the parts from before this pass, so files added just now have to be
    // counted separately.
    const bool has_parts = !added.empty() || !pass_part_paths(*c).empty();
    if (auto target = pass_status_from_tasks(*c, *tasks, has_parts); target && *target != features::node_status(*c)) {
      h.push_back("status", *target);
      status = json::Value(*target);
    }
    if (h.empty()) continue;
    // The stored source and lock values go along with the patch, and an absent lock is sent as
    // false.
    for (const char* kept : {"source", "locked"})
      if (const json::Value* v = features::field(*c, kept); v && !v->is_null()) h.set(kept, *v);
    if (!h.find("locked")) h.push_back("locked", false);
    const std::string id(features::record_id(*c));
    auto written = features::patch_feature(w.root, w.project, *c, json::Object{{"fields", json::Value(std::move(h))}});
    // A refused patch does not end the pass: the id is reported and the remaining candidates still
    // get their turn.
    if (!written) {
      out.skipped.emplace_back(id);
      continue;
    }
    const json::Value* title = c->find("title");
    // `status` stays null when the pass did not change it.
    out.features.emplace_back(json::Object{{"id", id},
                                           {"title", title && title->is_string() ? title->as_string() : std::string()},
                                           {"partsAdded", json::Value(std::move(added))},
                                           {"status", std::move(status)}});
  }
  return out;
}

}  // namespace rez::task_loop
