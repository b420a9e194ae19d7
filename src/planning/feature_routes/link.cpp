// The feature link, blame and pack.
#include "planning/feature_routes/link.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/actor/actor.hpp"
#include "planning/features/readers.hpp"
#include "project/collections/feature_spec.hpp"
#include "planning/features/tree.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/run.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/writes.hpp"
#include "project/project_store/project.hpp"
#include "repo/git/runner.hpp"

namespace rez::feature_routes {

namespace fs = std::filesystem;

namespace {

// Each refusal of a malformed link goes through here, so they share the one kind of error that the
// tests see as status 400.
api::RecordError bad_link(std::string text) { return collections::bad_request(std::move(text)); }

// Treats the array as a set of texts: adding a ref it holds, or removing one it lacks, changes
// nothing. A value that is not an array, such as a field not yet filled, becomes an empty array
// first, even for a removal. From ["a","b"], removing "a" leaves ["b"] and adding "b" leaves both
// as they were.
void add_or_remove_link(json::Value& list, const std::string& ref, bool remove) {
  if (!list.is_array()) list = json::Value(json::Array{});
  json::Array& a = list.as_array();
  if (remove) {
    // Erases all equal copies, so a list that came in with duplicates does not keep the ref after
    // a removal.
    a.erase(std::remove_if(a.begin(), a.end(), [&](const json::Value& v) { return v.is_string() && v.as_string() == ref; }),
            a.end());
  } else if (std::none_of(a.begin(), a.end(), [&](const json::Value& v) { return v.is_string() && v.as_string() == ref; })) {
    a.emplace_back(ref);
  }
}

// git with no hooks, no prompt and no configuration of the repository's
// own making beyond what git always reads.
Result<std::string> git_link(const fs::path& repo, std::vector<std::string> args) {
  // `-c` is an option of git itself and has to stand before the subcommand, so the caller's
  // arguments are appended after it.
  std::vector<std::string> all{"-c", "core.hooksPath=/dev/null"};
  for (auto& a : args) all.push_back(std::move(a));
  auto out = git::run(repo, all, std::chrono::seconds(30));
  if (!out) return std::unexpected(std::move(out.error()));
  // A git that ran and exited with a failure is told apart from one that could not be run. Its
  // stderr is raw bytes, so it is made valid UTF-8 before it goes into the error text.
  if (!out->success) return fail("git failed: " + std::string(text::trim(text::lossy_utf8(out->stderr_bytes))));
  return std::move(out->stdout_bytes);
}

// The full hash of a 7-to-40-digit sha: it reaches git only as hex digits
// after --end-of-options.
Result<std::string> resolve_commit_link(const fs::path& repo, const std::string& sha) {
  // `^{commit}` peels an annotated tag to its commit and makes git refuse a hash that names a tree
  // or a blob. `--verify` requires the argument to name exactly one object, so an ambiguous prefix
  // fails too.
  auto out = git_link(repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", sha + "^{commit}"});
  std::string full = out ? std::string(text::trim(*out)) : std::string();
  if (!out || full.size() != 40) return fail("no commit '" + sha + "' in this repository");
  return full;
}

// Gives at most `cap` bytes from the start of the file. An empty text stands for a link on the
// way, something that is not a regular file, a file that cannot be read and an empty file alike;
// `pack` leaves the passage out in all four cases.
std::string read_plain_link(const fs::path& repo, const std::string& rel, std::size_t cap) {
  // Never through a link: every component below the repository must be a
  // plain folder or file.
  fs::path at = repo;
  std::error_code ec;
  for (const auto& part : fs::path(rel)) {
    at /= part;
    // `symlink_status` looks at the link itself where `status` would follow it. For "lib/users.ts"
    // the loop tests repo/lib and then repo/lib/users.ts; the repository folder itself is not
    // tested.
    if (fs::is_symlink(fs::symlink_status(at, ec))) return {};
  }
  if (!fs::is_regular_file(fs::symlink_status(at, ec))) return {};
  std::ifstream in(at, std::ios::binary);
  std::string out(cap, '\0');
  in.read(out.data(), static_cast<std::streamsize>(cap));
  // `gcount` is what was really read, so a 30-byte file under a cap of 4000 gives 30 bytes and no
  // padding of zeros.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace

// Builds the new field values in `changes` from copies, adds the note for `via`, patches the
// record once and then journals the link. The refusals for a bad request all come before the
// patch, so a refused link leaves the stored record as it was.
collections::RecordResult<json::Value> apply_link(const fs::path& root, std::string_view project_id,
                                                  std::string_view feature_id, const LinkRequest& link) {
  auto records = features::load_records(root, project_id);
  if (!records) {
    // The error carries only text, so the prefix "no such" is what separates a missing project
    // from a store that failed. Rewording that message would change the kind of error given here.
    if (records.error().message.starts_with("no such")) return std::unexpected(collections::not_found(records.error().message));
    return std::unexpected(collections::store_error(records.error()));
  }
  auto found = std::find_if(records->begin(), records->end(),
                            [&](const json::Value& r) { return features::record_id(r) == feature_id; });
  if (found == records->end()) return std::unexpected(collections::not_found("no such feature: " + std::string(feature_id)));
  const json::Value& record = *found;
  std::string ref(text::trim(link.ref));
  json::Object changes;
  std::string label;
  // Works on a copy, so the loaded record stays untouched if the link is refused later. `parts`
  // that are missing or not an object become an empty object, which lets the loops below run
  // without a further check.
  auto parts_copy = [&] {
    const json::Value* p = features::field(record, "parts");
    return p && p->is_object() ? *p : json::Value(json::Object{});
  };
  if (link.type == "commit") {
    auto sha = features::normalize_commit(ref);
    if (!sha) return std::unexpected(bad_link("'" + ref + "' is not a commit sha"));
    auto repo = features::repo_root(root, project_id);
    if (!repo) {
      // Without a repository a short sha cannot be expanded, so only the full 40 digits pass.
      // Either way `ref` ends as the full hash, which lets the plain text comparison in
      // `add_or_remove_link` see two spellings of one commit as the same.
      if (sha->size() != 40)
        return std::unexpected(bad_link("this project has no repository to resolve a short sha in — give the full 40-digit hash"));
      ref = *sha;
    } else {
      auto full = resolve_commit_link(*repo, *sha);
      if (!full) return std::unexpected(bad_link(full.error().message));
      ref = *full;
    }
    const json::Value* stored = features::field(record, "commits");
    json::Value list = stored ? *stored : json::Value(json::Array{});
    add_or_remove_link(list, ref, link.remove);
    changes.push_back("commits", std::move(list));
    label = "commit:" + ref;
  } else if (link.type == "task" || link.type == "prd") {
    // The link type and the field name differ for tasks: "task" is kept under "tasks", while "prd"
    // is kept under "prd".
    const std::string key = link.type == "task" ? "tasks" : "prd";
    if (!link.on) {
      const json::Value* stored = features::field(record, key);
      json::Value list = stored ? *stored : json::Value(json::Array{});
      add_or_remove_link(list, ref, link.remove);
      changes.push_back(key, std::move(list));
    } else {
      json::Value parts = parts_copy();
      bool matched = false;
      // The walk does not stop at the first match, so a file that stands in two groups gets the
      // link on both entries.
      for (auto& [group, entries] : parts.as_object())
        if (entries.is_array())
          for (json::Value& e : entries.as_array())
            if (json::Object* o = e.get_object())
              if (const json::Value* r = o->find("ref"); r && r->is_string() && r->as_string() == *link.on) {
                matched = true;
                add_or_remove_link((*o)[key], ref, link.remove);
              }
      // Without this check the patch would store a `via` note for a link that stands on no entry.
      if (!matched)
        return std::unexpected(bad_link(std::string(feature_id) + " has no part '" + *link.on + "' — link the file first"));
      changes.push_back("parts", std::move(parts));
    }
    label = link.type + ":" + ref;
  } else if (link.type == "file") {
    if (!features::is_code_ref(ref))
      return std::unexpected(bad_link("'" + ref + "' must be a repo-relative path with an optional #symbol"));
    std::string part;
    if (link.part) {
      if (std::find(features::PART_GROUPS.begin(), features::PART_GROUPS.end(), *link.part) == features::PART_GROUPS.end())
        return std::unexpected(bad_link("part '" + *link.part + "' — accepted: backend, frontend, data, jobs"));
      part = *link.part;
    } else {
      // The layer is found from the path alone, so the symbol is cut off first:
      // "lib/users.ts#getUser" is placed by "lib/users.ts".
      part = features::file_layer(features::split_hash(ref).first);
    }
    json::Value parts = parts_copy();
    for (auto& [group, entries] : parts.as_object()) {
      // When adding, the target group is skipped and the ref is taken out of the others, so a file
      // moved from backend to data does not stay in both. When removing, no group is skipped,
      // whatever `part` says.
      if (!entries.is_array() || (group == part && !link.remove)) continue;
      json::Array& a = entries.as_array();
      a.erase(std::remove_if(a.begin(), a.end(), [&](const json::Value& e) {
                const json::Value* r = e.find("ref");
                return r && r->is_string() && r->as_string() == ref;
              }),
              a.end());
    }
    if (!link.remove) {
      json::Value& list = parts.as_object()[part];
      if (!list.is_array()) list = json::Value(json::Array{});
      json::Array& a = list.as_array();
      // An entry already in the target group is left alone, so the tasks and PRD refs that hang on
      // it survive a second link of the same file.
      if (std::none_of(a.begin(), a.end(), [&](const json::Value& e) {
            const json::Value* r = e.find("ref");
            return r && r->is_string() && r->as_string() == ref;
          }))
        a.emplace_back(json::Object{{"ref", ref}});
    }
    changes.push_back("parts", std::move(parts));
    label = "file:" + ref;
  } else {
    return std::unexpected(bad_link("link type '" + link.type + "' — accepted: task, prd, commit, file"));
  }
  // An explicit `by` wins. Otherwise a request whose actor is "ui" counts as a person's and
  // anything else as an agent's.
  const std::string by = link.by ? *link.by : actor::current_name() == "ui" ? "person" : "agent";
  const json::Value* via_stored = features::field(record, "via");
  json::Value via = via_stored && via_stored->is_object() ? *via_stored : json::Value(json::Object{});
  // The label is the key, so a new note replaces the earlier one for the same link. A removal
  // keeps the label with `removed` set instead of dropping it. Confidence is 1 when not given and
  // is held to 0..1, so 1.7 is stored as 1.
  if (link.remove)
    via.as_object().set(label, json::Value(json::Object{{"removed", true}, {"by", by}, {"at", time::now_rfc3339()}}));
  else
    via.as_object().set(label, json::Value(json::Object{{"by", by},
                                                        {"confidence", std::clamp(link.confidence.value_or(1.0), 0.0, 1.0)},
                                                        {"at", time::now_rfc3339()}}));
  changes.push_back("via", std::move(via));
  // `source` and `locked` go into the patch with their stored values, so that adding a link states
  // them unchanged; an absent or null `locked` is sent as false.
  if (const json::Value* s = features::field(record, "source"); s && !s->is_null()) changes.push_back("source", *s);
  const json::Value* locked = features::field(record, "locked");
  changes.push_back("locked", locked && !locked->is_null() ? *locked : json::Value(false));
  auto written = collections::patch(root, project_id, features::COLLECTION, feature_id,
                                    json::Object{{"fields", json::Value(std::move(changes))}});
  // Returns before the journal is touched, so a patch that failed leaves no `feature_link` entry.
  if (!written) return written;
  if (auto logged = changelog::append(root, project_id, "feature_link",
                                      json::Value(json::Object{{"id", feature_id}, {"type", link.type}, {"ref", ref},
                                                               {"remove", link.remove}}));
      !logged)
    return std::unexpected(collections::store_error(logged.error()));
  return written;
}

// Collects entries in a fixed order, the feature first, then its tasks, then its files by group,
// and only then numbers them. The number in the markdown and the `n` of the citation come from the
// same index, so "[2]" in an answer leads to the second citation.
Result<json::Value> pack(const fs::path& root, std::string_view project_id, std::string_view feature_id) {
  auto detail = features::feature_detail(root, project_id, feature_id);
  if (!detail) return fail(std::move(detail.error().message));
  auto repo = features::repo_root(root, project_id);
  auto meta = project::get_meta(root, project_id);
  const std::string project_title = meta ? meta->title : std::string(project_id);
  const json::Value& feature = *detail->find("feature");
  const std::string title = feature.find("title") && feature.find("title")->is_string() ? feature.find("title")->as_string() : "";
  // `path` is filled for files only and decides whether the citation has one. `locator` is empty
  // in the entries made here, so the passage heading shows kind and id alone.
  struct Entry {
    std::string kind, id, locator, text, title, path;
  };
  std::vector<Entry> entries;
  {
    std::string body = title;
    if (const json::Value* s = features::field(feature, "summary"); s && s->is_string()) body += "\n\n" + s->as_string();
    entries.push_back({"feature", std::string(feature_id), "", body, title, ""});
  }
  for (const json::Value& t : detail->find("tasks")->as_array())
    entries.push_back({"task", t.find("id")->as_string(), "", t.find("title")->as_string() + " (" + t.find("status")->as_string() + ")",
                       t.find("title")->as_string(), ""});
  for (std::string_view group : features::PART_GROUPS)
    for (const json::Value& part : detail->find("parts")->find(group)->as_array()) {
      const std::string path = part.find("path")->as_string();
      // Files need a repository to be read from; without one the pack still holds the feature and
      // its tasks.
      if (!repo || !features::is_code_ref(path)) continue;
      const std::string text = read_plain_link(*repo, path, 4000);
      // Skipped before numbering, so a file that gave no text leaves no gap in the passage
      // numbers.
      if (text.empty()) continue;
      entries.push_back({"file", path, "", text, path, path});
    }
  std::string markdown;
  json::Array citations;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    markdown += "[" + std::to_string(i + 1) + "] (" + e.kind + ": " + e.id + (e.locator.empty() ? "" : " " + e.locator) + ")\n" +
                std::string(text::trim(e.text)) + "\n\n";
    json::Object c{{"n", std::uint64_t(i + 1)}, {"projectId", project_id}, {"projectTitle", project_title},
                   {"kind", e.kind},           {"id", e.id},               {"title", e.title}};
    if (!e.path.empty()) c.push_back("path", e.path);
    citations.emplace_back(std::move(c));
  }
  return json::Value(json::Object{{"markdown", markdown},
                                  {"citations", json::Value(std::move(citations))},
                                  {"note", "the feature, its tasks and the files it is made of, as stored"}});
}

}  // namespace rez::feature_routes
