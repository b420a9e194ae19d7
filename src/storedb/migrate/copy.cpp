/*
 * Copies a projects folder into the connected database and keeps a report of what was written,
 * skipped or failed. copy_files_to_db takes a snapshot of the installed hooks, writes the
 * workspace, session and memory notes, then hands the project folders one by one to copy_folder.
 * There a folder is read completely into a ProjectFolder, through the folder store's hook or by
 * the plain reader here, before write_project_rows sends its rows over one connection. The hooks
 * have to be installed with set_copy_readers beforehand, and they are the state shared between
 * threads, guarded by readers_lock. Trouble with a single file or row becomes a sentence of the
 * report, so the remaining items still get their turn.
 */
#include "storedb/migrate/copy.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/json_file/json_file.hpp"
#include "base/text/text.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::migrate {

namespace fs = std::filesystem;

namespace {

std::mutex readers_lock;
CopyReaders installed;  // guarded by readers_lock

// Returns a copy rather than a reference: the lock is released before any hook runs, and a run
// keeps the same set of hooks even if set_copy_readers is called meanwhile.
CopyReaders readers() {
  std::lock_guard<std::mutex> held(readers_lock);
  return installed;
}

// A JSON document of the folder: a file that is missing, unreadable or not
// JSON counts as absent.
std::optional<json::Value> read_value(const fs::path& file) {
  // Two layers are tested: the read itself can fail, and a read that succeeded can still hold no
  // text.
  auto text = json_file::read_text(file);
  if (!text || !*text) return std::nullopt;
  auto v = json::parse(**text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string name_of(const fs::path& p) { return text::lossy_utf8(p.filename().native()); }

// The error_code form does not throw, so a path that is missing or cannot be examined is simply
// not a folder. A link to a folder counts as one.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trimmed(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// changelog.jsonl: one entry per non-empty line, numbered from 0 before it
// is parsed. A file that cannot be read as text gives none.
std::vector<NumberedEntry> read_changelog_lines(const fs::path& file) {
  std::vector<NumberedEntry> out;
  auto text = json_file::read_text(file);
  if (!text || !*text) return out;
  std::string_view rest = **text;
  std::int64_t seq = 0;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline has no `end`: the whole remainder was taken as the line, and
    // an empty rest ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimmed(line);
    if (line.empty()) continue;
    // The number is used up before parsing, and blank lines never get this far. The lines
    // `{"a":1}`, blank, `oops`, `{"b":2}` get 0 for the first, 1 without an entry for `oops`, and
    // 2 for the last.
    NumberedEntry e{seq++, std::nullopt};
    if (auto v = json::parse(line)) e.entry = std::move(*v);
    out.push_back(std::move(e));
  }
  return out;
}

// The regular files directly in `folder`, by name; entries that cannot be
// looked at are passed over and sub-folders are not entered.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Kept apart from `ec`, which steers the loop: one entry that cannot be examined must not end
    // the listing.
    std::error_code kind;
    // symlink_status looks at the link itself, so a link to a file is not listed here. The order
    // is whatever the directory gives; read_artifacts sorts for itself.
    if (fs::is_regular_file(it->symlink_status(kind))) out.push_back(it->path());
  }
  return out;
}

// A plain folder's own files, read as the first layout keeps them.
Result<ProjectFolder> read_plain_folder(const fs::path& folder, const json::Value& value, const CopyReaders& r) {
  auto doc = r.project_document(value);
  if (!doc) return std::unexpected(doc.error());
  ProjectFolder p;
  p.document = std::move(*doc);
  // Bound to the copy inside `p`, because `doc` has just been moved from.
  const std::string& id = p.document.id;
  p.state = read_value(folder / "state.json");
  p.recipe = read_value(folder / "recipe.json");
  p.artifacts = read_artifacts(folder, p.document.artifacts);
  if (is_dir(folder / "assets"))
    for (const auto& file : files_in(folder / "assets")) p.assets.push_back({name_of(file), read_file_bytes(file)});
  p.changelog = read_changelog_lines(folder / "changelog.jsonl");
  p.left = toolchain_folders(folder, id);
  return p;
}

// Row failures are already reported inside write_project_rows; `ran` fails only when the guarded
// call as a whole did.
void write_project(const ProjectFolder& p, MigrationReport& report) {
  // Refused as a whole (the database is being moved, or went): the
  // document's write is the one that failed, and nothing else was copied.
  if (auto ran = db::run_guarded([&](db::CachedClient& c) { write_project_rows(c, p, report); }); !ran)
    report.failed.push_back("project " + p.document.id + ": " + ran.error().message);
}

void copy_folder(const fs::path& root, const fs::path& folder, const CopyReaders& r, MigrationReport& report) {
  const std::string name = name_of(folder);
  // Three answers are possible: nothing means a plain folder, handled further down; an error means
  // a folder store that cannot be read; a value is ready to write. The return in this branch keeps
  // a folder store from being read a second time as a plain folder.
  if (auto stored = r.store_folder(root, name)) {
    if (!*stored)
      report.failed.push_back(name + "/project.json: " + stored->error().message);
    else
      write_project(**stored, report);
    return;
  }
  auto value = read_value(folder / "project.json");
  // A folder without a readable project.json is not treated as a project and leaves no sentence in
  // the report.
  if (!value) return;
  auto plain = read_plain_folder(folder, *value, r);
  if (!plain)
    report.failed.push_back(name + "/project.json: " + plain.error().message);
  else
    write_project(*plain, report);
}

}  // namespace

// One project's rows, in the order document, state, recipe, artifacts,
// assets, changelog; nothing further once the document is refused. The
// statements go one after another on one connection of the shared pool,
// each its own transaction.
void write_project_rows(db::CachedClient& c, const ProjectFolder& p, MigrationReport& report) {
  const std::string& id = p.document.id;
  // Every later row is keyed by this id, so a refused document ends the project before anything
  // else is written under it.
  if (auto w = db::upsert_by_key_on(c, "rez.projects", "id", id, p.document.doc); !w) {
    report.failed.push_back("project " + id + ": " + w.error().message);
    return;
  }
  ++report.projects;
  if (p.state) {
    if (auto w = db::upsert_by_key_on(c, "rez.project_state", "project_id", id, *p.state))
      ++report.states;
    else
      report.failed.push_back("state of " + id + ": " + w.error().message);
  }
  if (p.recipe) {
    if (auto w = db::upsert_by_key_on(c, "rez.recipes", "project_id", id, *p.recipe))
      ++report.recipes;
    else
      report.failed.push_back("recipe of " + id + ": " + w.error().message);
  }
  for (const auto& a : p.artifacts) {
    // An artifact may be named by the document without being readable, which counts as skipped. An
    // asset was found by listing its folder, so the same condition further down counts as failed.
    if (!a.bytes) {
      report.skipped.push_back(id + "/" + a.name + ": listed but not on disk");
      continue;
    }
    if (auto w = db::write_artifact_on(c, id, a.name, *a.bytes))
      ++report.artifacts;
    else
      report.failed.push_back("artifact " + id + "/" + a.name + ": " + w.error().message);
  }
  for (const auto& a : p.assets) {
    if (!a.bytes) {
      report.failed.push_back("asset " + id + "/" + a.name + ": " + a.bytes.error().message);
      continue;
    }
    if (auto w = db::write_asset_on(c, id, a.name, *a.bytes))
      ++report.assets;
    else
      report.failed.push_back("asset " + id + "/" + a.name + ": " + w.error().message);
  }
  for (const auto& line : p.changelog) {
    const std::string n = std::to_string(line.seq);
    // The entry is left out but its number stays taken, so later entries keep the numbers they had
    // in the file.
    if (!line.entry) {
      report.skipped.push_back(id + "/changelog.jsonl line " + n + ": not JSON");
      continue;
    }
    if (auto w = db::put_changelog_entry_on(c, id, line.seq, *line.entry))
      ++report.changelog_entries;
    else
      report.failed.push_back("changelog " + id + "#" + n + ": " + w.error().message);
  }
  for (const auto& r : p.records) {
    // A collection that could not be read and one that could not be written end in the same
    // Status, so both are reported by the one branch below. The count goes up by one per
    // collection, not per record in it.
    Status w = r.doc ? db::write_record_on(c, id, r.collection, *r.doc) : Status(std::unexpected(r.doc.error()));
    if (w)
      ++report.tables["records"];
    else
      report.failed.push_back("records " + id + "/" + r.collection + ": " + w.error().message);
  }
  // Reached only when the document was accepted; a refused project does not mention what stays on
  // disk.
  report.skipped.insert(report.skipped.end(), p.left.begin(), p.left.end());
}

void set_copy_readers(const CopyReaders& r) {
  std::lock_guard<std::mutex> held(readers_lock);
  installed = r;
}

// Reads in binary mode so that no byte is translated. An empty file is a success with an empty
// string, which callers must keep apart from a failed read.
Result<std::string> read_file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(Error{std::error_code(errno, std::generic_category()).message()});
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(Error{std::error_code(errno, std::generic_category()).message()});
  return bytes;
}

// `listed` is taken by value because the names found on disk are added to it; the document's own
// list stays as it was.
std::vector<NamedBytes> read_artifacts(const fs::path& home, std::vector<std::string> listed) {
  for (const auto& file : files_in(home)) {
    std::string name = name_of(file);
    if (name.ends_with(".md") && std::find(listed.begin(), listed.end(), name) == listed.end())
      listed.push_back(std::move(name));
  }
  // std::unique drops only neighbours, so the sort has to come first. With b.md, a.txt, b.md
  // listed and a.md also on disk, the result is a.md, a.txt, b.md.
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  std::error_code ec;
  const fs::path inside = fs::weakly_canonical(home, ec);
  std::vector<NamedBytes> out;
  for (auto& name : listed) {
    // A listed path is the document's word, not the folder's: it is read
    // only where it lands inside the folder, links resolved.
    const fs::path rel(name);
    std::error_code where;
    const fs::path file = fs::weakly_canonical(home / rel, where);
    // Compares whole path components, not characters: for a home of /r/p, the file /r/p/x.md runs
    // through all of `inside`, while /r/pq/x.md stops at `pq`. The name `../q/x.md` resolves to
    // /r/q/x.md and stops at `q`. Absolute names are refused even if they point inside, and so is
    // a name such as `.` that resolves to the folder itself.
    auto [stop, _] = std::mismatch(inside.begin(), inside.end(), file.begin(), file.end());
    bool confined = !ec && !where && !rel.is_absolute() && stop == inside.end() && file != inside;
    Result<std::string> bytes = confined ? read_file_bytes(file) : std::unexpected(Error{"outside the project"});
    out.push_back({std::move(name), std::move(bytes)});
  }
  return out;
}

// The sentences follow the fixed order of the names below, whatever order the disk has them in.
std::vector<std::string> toolchain_folders(const fs::path& folder, const std::string& id) {
  std::vector<std::string> out;
  for (const char* name : {"sketch", "podcasts", "build"})
    if (is_dir(folder / name)) out.push_back(id + "/" + name + "/ stays on disk — the toolchain needs real files");
  return out;
}

Result<MigrationReport> copy_files_to_db(const fs::path& root) {
  // The destructor runs on every return, early refusals included, so no path out of this function
  // can forget the announcement.
  struct Announce {
    ~Announce() { announce_everything(); }
  } announce;
  if (!db::pool_present()) return std::unexpected(Error{"connect a database before migrating into it"});
  const CopyReaders r = readers();
  // All hooks are required before the first write, so a partly filled set cannot lead to a
  // half-made copy.
  if (!r.workspace || !r.memory_notes || !r.project_document || !r.store_folder)
    return std::unexpected(Error{"the project model is not here to read the projects of " + root.string()});
  MigrationReport report;

  const WorkspaceOutcome ws = r.workspace(root);
  switch (ws.kind) {
    case WorkspaceOutcome::Kind::Absent: break;
    case WorkspaceOutcome::Kind::Saved: report.workspace = true; break;
    case WorkspaceOutcome::Kind::NotAWorkspace:
      report.failed.push_back("workspace.json is not a workspace: " + ws.error);
      break;
    case WorkspaceOutcome::Kind::NotSaved: report.failed.push_back("workspace.json: " + ws.error); break;
  }

  if (auto session = read_value(root / "session.json")) {
    if (auto w = db::pg_insert_row("rez.session", *session))
      report.session = true;
    else
      report.failed.push_back("session.json: " + w.error().message);
  }

  for (const auto& note : r.memory_notes(root)) {
    if (auto w = db::pg_upsert_by_key("rez.memory", "id", note.id, note.doc))
      ++report.memories;
    else
      report.failed.push_back("memory " + note.id + ": " + w.error().message);
  }

  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) return std::unexpected(Error{"read " + root.string() + ": " + ec.message()});
  // The folders are gathered before the first of them is copied, so the listing is finished by the
  // time the long work starts.
  std::vector<fs::path> folders;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(Error{"read " + root.string() + ": " + ec.message()});
    const std::string name = name_of(it->path());
    // The memory folder was already handled through memory_notes and must not be taken for a
    // project; names starting with a dot are passed over.
    if (name.starts_with(".") || name == "memory") continue;
    std::error_code kind;
    if (it->is_directory(kind)) folders.push_back(it->path());
  }
  for (const auto& folder : folders) copy_folder(root, folder, r, report);
  return report;
}

}  // namespace rez::migrate
