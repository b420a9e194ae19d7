/*
 * Carries one project between database rows and a project folder, in both directions, and lists
 * the entries of a folder that the rows do not keep. Going out, all rows are read first and files
 * are written only afterwards. Coming in, the folder is read and converted completely before a
 * transaction opens, so a folder that fails these steps changes nothing in the database. The
 * functions share no state and are handed over as one set at the end.
 */
#include "upgrade/bundle_rows/bundle_rows.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "data_sync/project_export/project_export.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/migrate/copy.hpp"
#include "upgrade/from_pg/content.hpp"
#include "upgrade/from_pg/move.hpp"
#include "upgrade/from_pg/snapshot.hpp"
#include "upgrade/to_db/readers.hpp"
#include "upgrade/upgrade/export.hpp"
#include "upgrade/upgrade/v1_files.hpp"
#include "v2/project/store.hpp"

namespace rez::bundle_rows {

namespace fs = std::filesystem;

namespace {

// The file of the older single-file form that holds each part the database
// keeps as a document of its own.
const char* older_file(std::string_view part) {
  // A part not listed here gives null, and the caller skips it. Part and file names can differ:
  // "edges" is kept in outline_edges.json, "tree" in files.json.
  static constexpr std::pair<std::string_view, const char*> kFiles[] = {
      {"tasks", "tasks.json"},         {"edges", "outline_edges.json"}, {"prd", "prd.json"},
      {"scope", "scope.json"},         {"brainstorm", "brainstorm.json"}, {"comments", "comments.json"},
      {"attachments", "attachments.json"}, {"handoffs", ".rez/handoffs.json"}, {"tree", "files.json"}};
  for (const auto& [name, file] : kFiles)
    if (name == part) return file;
  return nullptr;
}

// For use after "begin" only. The rollback's own result is dropped, so the caller gets the cause
// of the failure and not a second error.
Status rolled_back(db::CachedClient& c, std::string why) {
  (void)c.batch("rollback");
  return fail(std::move(why));
}

}  // namespace

Result<std::optional<std::vector<std::string>>> rows_to_folder(const fs::path& scratch, const std::string& id) {
  // Two layers: the Result carries a database error, the optional inside it says whether the
  // project exists.
  auto rows = db::guarded<std::optional<from_pg::ProjectRows>>(
      [&](db::CachedClient& c) -> Result<std::optional<from_pg::ProjectRows>> {
        auto tables = from_pg::schema_tables(c);
        if (!tables) return std::unexpected(tables.error());
        auto doc = from_pg::read_doc(c, *tables, "projects", "id", id);
        if (!doc) return std::unexpected(doc.error());
        if (!*doc) return std::optional<from_pg::ProjectRows>();
        auto read = from_pg::snapshot_project(c, id);
        if (!read) return std::unexpected(read.error());
        return std::optional<from_pg::ProjectRows>(std::move(*read));
      });
  if (!rows) return std::unexpected(rows.error());
  if (!*rows) return std::nullopt;
  auto content = from_pg::content_from_rows(**rows);
  if (!content) return fail(content.error());
  std::error_code ec;
  fs::create_directories(scratch, ec);
  if (ec) return fail("create " + scratch.string() + ": " + ec.message());
  // The input points into `rows` and `content`, so both must stay in place until the write is
  // over; the notes are moved out only after it.
  from_pg::WriteInput in{scratch, &**rows, &*content, upgrade::new_stamp(), false, std::nullopt};
  if (auto written = from_pg::write_project(in); !written) return fail(written.error());
  return std::optional<std::vector<std::string>>(std::move(content->notes));
}

Status folder_to_rows(const fs::path& staging, const std::string& id) {
  // Two ways to fail: an empty optional means there is no project folder, an error inside it means
  // that reading the folder failed.
  auto folder = to_db::read_store_folder(staging, id);
  if (!folder) return fail("the staged project " + id + " is not a project folder");
  if (!*folder) return std::unexpected(folder->error());
  const migrate::ProjectFolder& project = **folder;
  // The existence check and the part rows use `id`, while the project rows are written from the
  // document, so the two ids must agree.
  if (project.document.id != id) return fail("the staged project names itself " + project.document.id);
  // The parts the database keeps as documents of their own, in the older
  // form the move to files reads them from.
  auto opened = v2_project::open_folder(staging, id);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return fail("the staged project " + id + " is not a project folder");
  // Beside <staging>/<id>, not in it, so the list of left-out entries never meets this folder.
  const fs::path older = staging / ".older-form";
  if (auto w = upgrade::write_v1_project(***opened, older); !w) return fail(w.error());
  // A part whose file gives no document adds no entry here, so its table is left alone.
  std::vector<std::pair<std::string, json::Value>> parts;  // table, document
  for (const auto& pt : from_pg::part_tables())
    if (const char* file = older_file(pt.part))
      if (auto doc = upgrade::read_json_file(older / file)) parts.emplace_back(pt.table, std::move(*doc));
  if (auto checks = upgrade::read_json_file(staging / id / "checks.json")) parts.emplace_back("checks", std::move(*checks));

  return db::guarded<void>([&](db::CachedClient& c) -> Status {
    auto tables = from_pg::schema_tables(c);
    if (!tables) return std::unexpected(tables.error());
    // A failed "begin" opened no transaction, so this return needs no rollback; the later ones do.
    if (auto b = c.batch("begin"); !b) return fail(db::error_text(b.error()));
    // Two imports of one id wait for each other here: the second finds the first's row.
    if (auto l = c.query_once("select pg_advisory_xact_lock(hashtext('rez.projects:' || $1))", {db::Param::text(id)}); !l)
      return rolled_back(c, db::error_text(l.error()));
    // Must follow the lock. PostgreSQL holds it until the transaction ends, so no other import of
    // this id gets between this look and the commit.
    auto there = from_pg::read_doc(c, *tables, "projects", "id", id);
    if (!there) return rolled_back(c, there.error().message);
    if (*there) return rolled_back(c, "project '" + id + "' already exists — import under a different id");
    migrate::MigrationReport report;
    migrate::write_project_rows(c, project, report);
    // Failures are read from the report. One is enough to undo the whole import, and only the
    // first is passed on.
    if (!report.failed.empty()) return rolled_back(c, report.failed.front());
    for (const auto& [table, doc] : parts) {
      // A database whose schema lacks the table takes the project without that part.
      if (!tables->contains(table)) continue;
      if (auto w = db::upsert_by_key_on(c, "rez." + table, "project_id", id, doc); !w)
        return rolled_back(c, w.error().message);
    }
    if (auto done = c.batch("commit"); !done) return rolled_back(c, db::error_text(done.error()));
    return {};
  });
}

std::vector<std::string> left_out(const fs::path& staging, const std::string& id) {
  // The project's own documents, its assets, its record collections and the
  // split layout's parts the rows carry; under docs, the texts and the parts.
  const auto kept = [](const std::string& name) {
    for (const char* own : {"project.json", "rez.json", "state.json", "recipe.json", "checks.json", "assets", "records"})
      if (name == own) return true;
    return std::find(std::begin(upgrade::kV2EntryNames), std::end(upgrade::kV2EntryNames), name) !=
           std::end(upgrade::kV2EntryNames);
  };
  std::vector<std::string> out;
  // A missing folder sets `ec` and gives no entries rather than an error. The type is taken
  // without following links, so a link to a folder is listed without "/".
  const auto look = [&](const fs::path& dir, const std::string& prefix, const auto& keep) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".") || keep(name)) continue;  // a dot entry is this machine's, never a bundle's
      std::error_code kind;
      out.push_back(prefix + name + (fs::is_directory(it->symlink_status(kind)) ? "/" : ""));
    }
  };
  look(staging / id, "", kept);
  look(staging / id / "docs", "docs/",
       [](const std::string& n) { return n == "text" || n == "scope" || n == "prd" || n == "brainstorm"; });
  // One sort over both levels, so "docs/notes.md" falls between "boards/" and "sketch/".
  std::sort(out.begin(), out.end());
  return out;
}

// The members are filled by position, so this order must match the struct's.
project_export::DatabaseProjects hooks() { return {&rows_to_folder, &folder_to_rows, &left_out}; }

}  // namespace rez::bundle_rows
