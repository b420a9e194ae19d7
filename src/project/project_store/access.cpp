/*
 * Reads, checks for, saves and summarises projects, choosing the store anew on each call. A
 * configured database wins; otherwise a folder that opens as a v2 store goes through v2_project,
 * and the rest is a plain project.json. On the file road the id is checked while the path is
 * built, before a folder is opened, and the database helpers check it themselves. A save then
 * raises the project's write count and announces the change, whether or not it succeeded.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "service/bus/bus.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"
#include "store/handle/handle.hpp"
#include "store/text/names.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/razud/razud.hpp"
#include "v2/project/document.hpp"
#include "v2/project/store.hpp"

namespace rez::project {

namespace fs = std::filesystem;

namespace {

// The database road: the project's row of rez.projects, keyed by id.
constexpr const char* kTable = "rez.projects";

// Two levels are unpacked: an error means the query failed, an empty row means there is no such
// project. Keeping them apart stops a database fault from looking like a missing project.
Result<Project> db_get(std::string_view id) {
  if (auto ok = validate_id(id); !ok) return std::unexpected(ok.error());
  auto row = db::pg_rows_by_key(kTable, "id", std::string(id));
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("no such project: " + std::string(id));
  auto p = project_from_value(**row);
  if (!p) return fail(db::unreadable_doc(p.error().message));
  return normalize_listed_type(std::move(*p));
}

// Fetches just the "meta" member of the document, so the steps and parts are neither transferred
// nor parsed.
Result<Meta> db_get_meta(std::string_view id) {
  if (auto ok = validate_id(id); !ok) return std::unexpected(ok.error());
  auto value = db::pg_value_by_key(kTable, "id", std::string(id), "meta");
  if (!value) return std::unexpected(value.error());
  if (!*value) return fail("no such project: " + std::string(id));
  auto m = meta_from_value(**value);
  if (!m) return fail(db::unreadable_doc(m.error().message));
  return std::move(*m);
}

Result<bool> db_exists(std::string_view id) {
  if (auto ok = validate_id(id); !ok) return std::unexpected(ok.error());
  return db::pg_exists_by_key(kTable, "id", std::string(id));
}

// The row key comes from the document's own meta.id, so the two cannot disagree.
Status db_save(const Project& project) {
  if (auto ok = validate_id(project.meta.id); !ok) return ok;
  return db::pg_upsert_by_key(kTable, "id", project.meta.id, project_to_value(project));
}

// An empty file gives an empty string, not an error: inserting no characters sets the fail bit on
// `ss`, while only the bad bit of `in` is tested. The parser then decides what to make of it.
Result<std::string> read_plain(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("read " + file.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("read " + file.string() + ": " + std::strerror(errno));
  return ss.str();
}

// The link itself is examined, so a link whose target is missing still counts as present. A path
// that cannot be examined counts as not present.
bool describable(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Status write_plain(const fs::path& dir, const Project& project) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  std::string text = project_to_pretty(project);
  text.push_back('\n');
  const fs::path file = dir / "project.json";
  // Flushed before the rename: a crash leaves the old document or the new.
  auto r = paths::replace_via(tmp_sibling_path(file), file, text, 0644);
  if (!r) {
    const std::string why = std::strerror(r.error().error);
    // The step tells a failed rename from a failure before it, so the message names the part that
    // went wrong.
    if (r.error().step == filesys::ReplaceError::Step::Replace) return fail("replace project.json: " + why);
    return fail("write project.json: " + why);
  }
  return {};
}

// An invalid id gets no project notice, but the project list is still announced as changed and its
// generation advances.
void announce(std::string_view id) {
  if (validate_id(id)) bus::notify_project(std::string(id), "project");
  bus::publish_projects_changed();
  bus::advance_projects_generation();
}

}  // namespace

Result<Project> get(const fs::path& root, std::string_view id) {
  if (db::pool_present()) return db_get(id);
  auto file = project_json_path(root, id);
  if (!file) return std::unexpected(file.error());
  auto h = v2_project::open_folder(root, id);
  if (!h) return std::unexpected(h.error());
  // An empty handle is not an error: the folder is not a v2 store, and reading goes on with the
  // plain file.
  if (*h) {
    auto p = v2_project::read_project_json(***h);
    if (!p) return std::unexpected(p.error());
    return normalize_listed_type(std::move(*p));
  }
  auto text = read_plain(*file);
  if (!text) return std::unexpected(text.error());
  auto p = read_project(*text);
  if (!p) return fail("parse " + file->string() + ": " + p.error().message);
  return normalize_listed_type(std::move(*p));
}

// A project that cannot be read gives empty lists, which a caller cannot tell from a project with
// no services. Use get where the reason matters.
ServicesAndBindings services_and_bindings(const fs::path& root, std::string_view id) {
  auto p = get(root, id);
  if (!p) return {};
  return {p->meta.enabled_services, p->meta.bindings};
}

// Chooses the store in the same order as get, so both look at the same copy of a project. Keep the
// two in step when a store is added.
Result<Meta> get_meta(const fs::path& root, std::string_view id) {
  if (db::pool_present()) return db_get_meta(id);
  auto file = project_json_path(root, id);
  if (!file) return std::unexpected(file.error());
  auto h = v2_project::open_folder(root, id);
  if (!h) return std::unexpected(h.error());
  if (*h) return v2_project::read_meta(***h);
  auto text = read_plain(*file);
  if (!text) return std::unexpected(text.error());
  auto m = read_meta_only(*text);
  if (!m) return fail("parse " + file->string() + ": " + m.error().message);
  return std::move(*m);
}

Result<bool> exists(const fs::path& root, std::string_view id) {
  if (db::pool_present()) return db_exists(id);
  auto file = project_json_path(root, id);
  if (!file) return std::unexpected(file.error());
  // Only a path that is not there makes the project absent: a root or a
  // project folder that cannot be looked into (a file in its place, no
  // permission, a link loop) is the system's own error, never "no project".
  struct stat sb;
  // lstat does not follow a link at the end of the path, so a project.json that is a dangling link
  // still counts as there.
  if (::lstat(file->c_str(), &sb) == 0) return true;
  if (errno == ENOTDIR) {
    // A file in the project folder's place, in a root that is a folder: no
    // project is there (making one there fails at its own step).
    const int was = errno;
    const fs::path folder = file->parent_path();
    struct stat fb, rb;
    // Answers false only when the folder's own path holds something other than a folder and the
    // root, with links followed, is a folder. If the root itself is a file, the first lstat fails
    // and the error is reported below.
    if (::lstat(folder.c_str(), &fb) == 0 && !S_ISDIR(fb.st_mode) && ::stat(folder.parent_path().c_str(), &rb) == 0 &&
        S_ISDIR(rb.st_mode))
      return false;
    // The calls above may have overwritten errno. It is put back so the message below is about
    // project.json, not about the later looks.
    errno = was;
  }
  if (errno != ENOENT) return fail(std::generic_category().message(errno));
  // From here on project.json is known to be absent, and only a rez.json marker can still make
  // this a project. An id that is not a valid slug is answered without looking for one.
  if (!store::is_valid_slug(id)) return false;
  const fs::path marker = root / std::string(id) / "rez.json";
  // stat follows links here, so a marker linked to a regular file counts, while a folder named
  // rez.json does not.
  if (::stat(marker.c_str(), &sb) == 0) return S_ISREG(sb.st_mode);
  if (errno != ENOENT) return fail(std::generic_category().message(errno));
  return false;
}

Status save(const fs::path& root, const Project& project) {
  const std::string& id = project.meta.id;
  // The lambda gathers every early return into `out`, so the write count and the announcement
  // below also follow a failed save, which may have changed part of the files.
  Status out = [&]() -> Status {
    if (db::pool_present()) return db_save(project);
    auto dir = project_dir(root, id);
    if (!dir) return std::unexpected(dir.error());
    auto h = v2_project::open_folder(root, id);
    if (!h) return std::unexpected(h.error());
    if (*h) return v2_project::save_project(***h, project);
    // An existing project.json keeps its plain form even in a root that has a store format. A new
    // project gets a v2 folder only when the root has that format.
    if (describable(*dir / "project.json") || !store::store_format(root)) return write_plain(*dir, project);
    auto made = projects::create_project_store(root, id);
    if (!made) return std::unexpected(made.error());
    // project.json before rez.json: a reader never finds the marker alone.
    return v2_project::create_project_folder(**made, project);
  }();
  // The project's write count: the caches of its documents read again,
  // also for a project kept in the database, whose files show nothing.
  if (validate_id(id)) razud::note_file_activity(root, id);
  // Announced after the write count is raised, so a listener that reads at once does not meet the
  // old count.
  announce(id);
  return out;
}

// Reads the whole project but passes on only the outline: meta in full, parts as a number, and id
// and type for each block. Block contents stay out.
Result<json::Value> summary(const fs::path& root, std::string_view id) {
  auto p = get(root, id);
  if (!p) return std::unexpected(p.error());
  json::Array steps;
  for (const auto& s : p->steps) {
    json::Array blocks;
    for (const auto& b : s.blocks) {
      json::Object one;
      one.push_back("id", b.id);
      one.push_back("type", b.type);
      blocks.push_back(json::Value(std::move(one)));
    }
    // A step without blocks still gets an empty "blocks" array, so readers need not handle a
    // missing key.
    json::Object step;
    step.push_back("id", s.id);
    step.push_back("title", s.title);
    step.push_back("blocks", json::Value(std::move(blocks)));
    steps.push_back(json::Value(std::move(step)));
  }
  json::Object out;
  out.push_back("meta", meta_to_value(p->meta));
  out.push_back("partsCount", static_cast<unsigned long long>(p->parts.size()));
  out.push_back("steps", json::Value(std::move(steps)));
  return json::Value(std::move(out));
}

}  // namespace rez::project
