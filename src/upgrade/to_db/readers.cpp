/*
 * Reads a projects folder from its files for the copy into the database, as four functions that
 * readers() hands over together. read_store_folder gathers one project: it opens the folder store
 * and takes the document first, because its id and artifact list steer later reads, then adds
 * state, recipe, artifacts, assets, changelog and records. A store or document that fails to open
 * ends the read with an error, while a failing asset or collection keeps its error in its own
 * entry. save_workspace goes a step further than reading and passes the decoded document to the
 * workspace store.
 */
#include "upgrade/to_db/readers.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json_file/json_file.hpp"
#include "base/text/text.hpp"
#include "memory/memory/store.hpp"
#include "project/config/store.hpp"
#include "project/collections/load.hpp"
#include "project/collections/specs.hpp"
#include "project/config/workspace.hpp"
#include "project/project/assets.hpp"
#include "project/project_state/state_doc.hpp"
#include "v2/project/changelog.hpp"
#include "v2/project/document.hpp"
#include "v2/project/store.hpp"
#include "v2/project_records/ids.hpp"
#include "v2/project_records/records.hpp"
#include "v2/workspace/workspace.hpp"

namespace rez::to_db {

namespace fs = std::filesystem;
using migrate::NamedBytes;
using migrate::ProjectDocument;
using migrate::ProjectFolder;
using migrate::WorkspaceOutcome;

namespace {

// A missing file, a failed read and text that is not JSON all end as none, so callers cannot tell
// them apart.
std::optional<json::Value> read_value(const fs::path& file) {
  auto text = json_file::read_text(file);
  if (!text || !*text) return std::nullopt;
  auto v = json::parse(**text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Looks at the entry itself without following it, so a link whose target is gone still counts as
// present.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The root's workspace document: the split form when the root keeps it,
// else workspace.json. Anything unreadable counts as no document.
std::optional<json::Value> workspace_value(const fs::path& root) {
  if (v2::has_workspace_layout(root)) {
    auto split = v2::read_workspace_layout(root);
    if (!split || !*split) return std::nullopt;
    return json::Value(std::move(**split));
  }
  return read_value(root / "workspace.json");
}

// No readable document gives the default outcome. JSON that does not decode as a workspace is told
// apart from a store that refused the save, and both carry the reason as text.
WorkspaceOutcome save_workspace(const fs::path& root) {
  auto value = workspace_value(root);
  if (!value) return {};
  auto w = json::from_value<config::Workspace>(*value);
  if (!w) return {WorkspaceOutcome::Kind::NotAWorkspace, w.error().text()};
  if (auto saved = links::save_workspace(config::store_for(root), *w); !saved)
    return {WorkspaceOutcome::Kind::NotSaved, saved.error().message};
  return {WorkspaceOutcome::Kind::Saved, {}};
}

// Each note is paired with its id, and its value is the whole note as JSON.
std::vector<migrate::MemoryNote> memory_notes(const fs::path& root) {
  std::vector<migrate::MemoryNote> out;
  for (auto& note : memory::list_note_files(memory::MemoryStore{v2::workspace_path(root, "memory")}))
    out.push_back({note.id, json::to_value(note)});
  return out;
}

// The listed type is normalized before anything is taken from the project, so the id, the artifact
// paths and the document all come from the same normalized form.
ProjectDocument document_of(project::Project p) {
  p = project::normalize_listed_type(std::move(p));
  ProjectDocument d;
  d.id = p.meta.id;
  for (const auto& a : p.artifacts) d.artifacts.push_back(a.path);
  d.doc = project::project_to_value(p);
  return d;
}

Result<ProjectDocument> project_document(const json::Value& value) {
  auto p = project::project_from_value(value);
  if (!p) return std::unexpected(p.error());
  return document_of(std::move(*p));
}

// What a folder store holds that the copy carries, by top-level name; the
// rest is named as staying on disk.
constexpr std::array<std::string_view, 11> kCarried{"project.json", "rez.json", "state.json", "recipe.json",
                                                    "assets",       "log",      "docs",       "records",
                                                    "sketch",       "podcasts", "build"};

// A file or a link counts as something. A directory counts only with at least one entry, and one
// that cannot be opened looks empty.
bool holds_anything(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(p, ec))) return true;
  return fs::directory_iterator(p, ec) != fs::directory_iterator();
}

// Collects names from the folder's top level and from docs/, passing over dot names, carried names
// and empty directories. A tasks folder with one file in project "two" becomes "two/tasks/ stays
// on disk" and the rest of the sentence.
std::vector<std::string> left_on_disk(const fs::path& folder, const std::string& id) {
  std::vector<std::string> names;
  auto look = [&](const fs::path& dir, const std::string& prefix, auto&& keep) {
    std::error_code ec;
    // A directory that cannot be opened sets ec, so the loop ends at once and adds no names.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = text::lossy_utf8(it->path().filename().native());
      if (name.starts_with(".") || keep(name) || !holds_anything(it->path())) continue;
      std::error_code kind;
      const bool dir_entry = fs::is_directory(it->symlink_status(kind));
      names.push_back(prefix + name + (dir_entry ? "/" : ""));
    }
  };
  look(folder, "",
       [](const std::string& n) { return std::find(kCarried.begin(), kCarried.end(), n) != kCarried.end(); });
  // docs is a carried name at the top level, yet only docs/text is read for artifacts, so its
  // other entries are looked at separately here.
  look(folder / "docs", "docs/", [](const std::string& n) { return n == "text"; });
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names)
    out.push_back(id + "/" + n + " stays on disk — the project store keeps it in the folder, not in the database");
  return out;
}

// Every collection folder of records/ (in name order) as its row of
// rez.records; a folder whose name is no collection id is left on disk.
std::vector<migrate::NamedRecords> record_collections(const fs::path& root, const std::string& name) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root / name / "records", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    std::string c = text::lossy_utf8(it->path().filename().native());
    if (fs::is_directory(it->symlink_status(kind)) && collections::is_valid_collection_id(c)) names.push_back(c);
  }
  // Directory order is unspecified, so sorting is what gives the name order.
  std::sort(names.begin(), names.end());
  std::vector<migrate::NamedRecords> out;
  for (auto& c : names) {
    auto loaded = collections::load_records_files(root, name, c);
    // A collection that fails to load still gets its entry, holding the error in place of the
    // document, so the others are read all the same.
    Result<json::Value> doc = loaded ? Result<json::Value>(collections::declared_to_value(std::move(loaded->doc)))
                                     : Result<json::Value>(std::unexpected(loaded.error()));
    out.push_back({std::move(c), std::move(doc)});
  }
  return out;
}

}  // namespace

// Three results are possible: none when the folder is not a folder store, an error when it is one
// but cannot be read, and otherwise the project with everything the copy takes.
std::optional<Result<ProjectFolder>> read_store_folder(const fs::path& root, const std::string& name) {
  const fs::path folder = root / name;
  // Settles the common case of a folder without rez.json before any store is opened.
  if (!present(folder / "rez.json")) return std::nullopt;
  auto h = v2_project::open_folder(root, name);
  if (!h) return Result<ProjectFolder>(std::unexpected(h.error()));
  if (!*h) return std::nullopt;
  // The three stars go through the result, the optional and the pointer to the handle, the first
  // two checked just above.
  store::StoreHandle& store = ***h;
  auto p = v2_project::read_project_json(store);
  if (!p) return Result<ProjectFolder>(std::unexpected(p.error()));
  ProjectFolder out;
  out.document = document_of(std::move(*p));
  // Refers into out.document, so out must not be moved from until the last use of id below.
  const std::string& id = out.document.id;
  // The state as its store reads it from the files (this machine's part
  // with it), when the folder has one.
  if (present(folder / "state.json") || present(folder / ".local" / "machine.json"))
    out.state = json::to_value(project_state::load_files(root, name));
  // A recipe that is missing or not JSON is simply none and does not fail the project.
  out.recipe = read_value(folder / "recipe.json");
  out.artifacts = migrate::read_artifacts(folder / "docs" / "text", out.document.artifacts);
  // If the listing itself fails the project goes on without assets. An asset that is listed but
  // cannot be read keeps its error beside its name.
  if (auto assets = project::list_assets(root, name))
    for (const auto& asset : *assets) {
      auto bytes = project::read_asset(root, name, asset);
      out.assets.push_back({asset, bytes ? Result<std::string>(std::move(*bytes))
                                         : Result<std::string>(std::unexpected(bytes.error()))});
    }
  for (auto& entry : v2_project::read_changelog(store)) {
    // An entry without an integer "seq" goes in under 0. The number is read out before the entry
    // is moved from.
    std::int64_t seq = 0;
    if (const auto* n = entry.find("seq")) n->get_i64(seq);
    out.changelog.push_back({seq, std::move(entry)});
  }
  out.records = record_collections(root, name);
  // Toolchain folders are named first, followed by the sorted remainder. "sketch" and "build" are
  // among the carried names, which keeps left_on_disk from naming them as well.
  out.left = migrate::toolchain_folders(folder, id);
  auto rest = left_on_disk(folder, id);
  out.left.insert(out.left.end(), rest.begin(), rest.end());
  return Result<ProjectFolder>(std::move(out));
}

// The functions are matched to the members of CopyReaders by position, so their order here has to
// follow that struct.
migrate::CopyReaders readers() { return {&save_workspace, &memory_notes, &project_document, &read_store_folder}; }

}  // namespace rez::to_db
