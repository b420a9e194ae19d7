/*
 * Keeps a project's artifacts in one of three homes: rows in the database when a pool is present,
 * the docs/text folder of a folder store, or the plain project folder. Writes, reads and removals
 * first ask home_of which home applies, then branch on the Home it returns. Writes and removals do
 * their work inside edit_maybe, so the content, the artifacts list and the journal entry change
 * under one project lock. Reads take no lock.
 */
#include "project/project_store/artifacts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/filesys/filesys.hpp"
#include "base/text/text.hpp"
#include "project/project_store/artifacts_files.hpp"
#include "project/project_store/project.hpp"
#include "store/atomic/atomic.hpp"
#include "store/text/names.hpp"
#include "storedb/db_client/db.hpp"
#include "v2/project/store.hpp"

namespace rez::project {

namespace fs = std::filesystem;
namespace af = artifact_files;

namespace {

constexpr std::string_view kStayInside = "artifact path must stay inside the project";

// Where the project's artifacts live: the folder store's docs/text, named by
// the path in NFC with '/' between its parts, or the plain project folder,
// named by the path as given.
struct Home {
  // Left empty when `database` is set, so callers branch on `database` before they use it.
  af::Place place;
  std::string listed;  // the path the artifacts list and the journal carry
  bool store = false;
  bool database = false;  // a row of rez.artifacts
};

// The path rule is tested first, so a bad path fails with the caller's `refusal` before a store is
// looked at. A present database pool then wins over both folder homes, and a folder store wins
// over the plain project folder.
Result<Home> home_of(const fs::path& root, std::string_view id, std::string_view path, std::string_view refusal) {
  auto parts = af::parts_of(path);
  if (!parts) return fail(std::string(refusal));
  if (db::pool_present()) {
    // This branch returns before project_dir is reached, so the id has to be checked here.
    if (auto ok = validate_id(id); !ok) return std::unexpected(ok.error());
    Home h;
    h.listed = std::string(path);
    h.database = true;
    return h;
  }
  auto dir = project_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  auto h = v2_project::open_folder(root, id);
  if (!h) return std::unexpected(h.error());
  if (!*h) return Home{af::Place{root, *dir, std::move(*parts), std::string(path)}, std::string(path), false};
  std::string joined;
  // Rebuilding the path from its parts gives one spelling per document: "a\b//./c.txt" has the
  // parts a, b and c.txt and becomes "a/b/c.txt".
  for (const std::string& p : *parts) joined += (joined.empty() ? "" : "/") + p;
  std::string nfc = text::nfc(joined);
  // Normalizing can change the text, so the result is checked again and split again; the parts
  // taken from the original path are not reused.
  if (!store::is_safe_rel_path(nfc)) return fail(std::string(kStayInside) + ": " + nfc);
  auto store_parts = af::parts_of(nfc);
  if (!store_parts) return fail(std::string(kStayInside) + ": " + nfc);
  return Home{af::Place{root, (**h)->folder / "docs" / "text", std::move(*store_parts), nfc}, nfc, true};
}

json::Value path_args(const std::string& path) {
  json::Object o;
  o.push_back("path", path);
  return json::Value(std::move(o));
}

}  // namespace

bool artifact_path_ok(std::string_view path) { return af::parts_of(path).has_value(); }

Result<fs::path> resolve_inside(const fs::path& root, std::string_view id, std::string_view path) {
  auto parts = af::parts_of(path);
  if (!parts) return fail("path '" + std::string(path) + "' must stay inside the project");
  auto dir = project_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  fs::path out = *dir;
  // Joined part by part, so '\' also becomes a folder step: "notes\a.md" ends as notes/a.md under
  // the project's folder.
  for (const std::string& p : *parts) out /= p;
  return out;
}

Result<std::string> write_artifact(const fs::path& root, std::string_view id, std::string_view path,
                                   std::string_view content) {
  auto home = home_of(root, id, path, std::string(kStayInside) + ": " + std::string(path));
  if (!home) return std::unexpected(home.error());
  std::string where;
  auto saved = edit_maybe(root, id, "artifact_write", [&](Project& p) -> Result<Edit> {
    // A Result has to hold something from the start; each branch below either replaces this
    // failure or returns.
    Result<fs::path> written = fail("");
    if (home->database) {
      if (auto w = db::pg_artifact_write(std::string(id), home->listed, std::string(content)); !w)
        return std::unexpected(w.error());
      // No file exists in this case, so the caller gets a label of the form
      // rez.artifacts:<id>/<path> in place of a file path.
      written = fs::path("rez.artifacts:" + std::string(id) + "/" + home->listed);
    } else if (home->store) {
      // settle makes the missing folders and checks them against the root; the batch then writes
      // to the path it gave. When settle fails, the write is skipped and the shared check below
      // returns the error.
      written = af::settle(home->place);
      if (written)
        if (auto w = store::atomic::apply_batch_ok({store::atomic::FileOp::write(*written, std::string(content))}); !w)
          return fail("write " + home->listed + ": " + w.error().text());
    } else {
      written = af::write(home->place, content);
    }
    // Leaving here on a failure keeps both the list and the journal untouched, since edit_maybe
    // saves and journals only after the change succeeds.
    if (!written) return std::unexpected(written.error());
    where = written->string();
    bool listed = false;
    // Compared with the listed spelling, so writing the same document twice does not list it
    // twice.
    for (const Artifact& a : p.artifacts) listed = listed || a.path == home->listed;
    if (!listed) p.artifacts.push_back(Artifact{home->listed, std::nullopt});
    json::Object args;
    args.push_back("path", home->listed);
    args.push_back("bytes", static_cast<std::uint64_t>(content.size()));
    // The project is saved only when the list grew, while the journal gets an entry for an
    // overwrite as well.
    return Edit{json::Value(std::move(args)), !listed, true};
  });
  if (!saved) return std::unexpected(saved.error());
  return where;
}

Result<std::optional<std::string>> read_artifact_capped(const fs::path& root, std::string_view id,
                                                        std::string_view path, std::uint64_t max_bytes) {
  auto home = home_of(root, id, path, kStayInside);
  if (!home) return std::unexpected(home.error());
  if (home->database) {
    auto body = db::pg_artifact_bytes(std::string(id), home->listed);
    if (!body) return fail("read " + std::string(path) + ": " + body.error().message);
    // A missing row is reported in the words a missing file would give, so callers need not know
    // which store answered.
    if (!*body) return fail("read " + std::string(path) + ": No such file or directory");
    // An empty optional means "larger than the cap", not "missing"; a body of exactly max_bytes is
    // still returned.
    if ((*body)->size() > max_bytes) return std::optional<std::string>();
    return std::optional<std::string>(std::move(**body));
  }
  // Failure sentences name the path as the caller wrote it, not its normalized form.
  home->place.shown = std::string(path);
  return af::read_capped(home->place, max_bytes);
}

Result<std::string> read_artifact(const fs::path& root, std::string_view id, std::string_view path) {
  auto body = read_artifact_capped(root, id, path, kArtifactReadCap);
  if (!body) return std::unexpected(body.error());
  // The inner empty optional is the capped read's "too large" answer; here it becomes an ordinary
  // error.
  if (!*body) return fail("read " + std::string(path) + ": " + std::generic_category().message(EFBIG));
  return std::move(**body);
}

Status remove_artifact(const fs::path& root, std::string_view id, std::string_view path) {
  auto home = home_of(root, id, path, kStayInside);
  if (!home) return std::unexpected(home.error());
  // Refused before edit_maybe, so no lock is taken and nothing is journalled.
  if (home->database)
    return fail(std::string(path) + ": removing a document is not supported in the database store; empty it instead");
  home->place.shown = std::string(path);
  auto saved = edit_maybe(root, id, "artifact_remove", [&](Project& p) -> Result<Edit> {
    if (home->store) {
      // locate makes no folders. When the parent folder is missing it gives none, and the removal
      // goes on to drop the path from the list.
      auto found = af::locate(home->place);
      if (!found) return std::unexpected(found.error());
      struct stat st {};
      // A link counts as removable in its own right; a folder or other kind of file under this
      // name is left where it is.
      if (*found && filesys::current().stat(**found, st, false) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        if (auto r = store::atomic::apply_batch_ok({store::atomic::FileOp::remove(**found)}); !r)
          return fail("remove " + std::string(path) + ": " + r.error().text());
    } else if (auto r = af::remove(home->place); !r) {
      return std::unexpected(r.error());
    }
    const auto before = p.artifacts.size();
    // Both spellings are dropped: in a folder store "notes\a.md" is listed as "notes/a.md", but an
    // entry may also carry the path as given.
    std::erase_if(p.artifacts, [&](const Artifact& a) { return a.path == path || a.path == home->listed; });
    // Journalled even when nothing was listed; the project is saved only when an entry was
    // dropped.
    return Edit{path_args(std::string(path)), p.artifacts.size() != before, true};
  });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

}  // namespace rez::project
