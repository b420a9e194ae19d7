/*
 * Reads and writes a project's project.json, keeping values that belong to one machine out of it.
 * On a write, the repo path and the project link go to the machine database, and the document gets
 * a description of the code instead: remote, branch and scope, or a mark that it lies inside the
 * project. On a read, the two values are filled back in from the database. The saving methods take
 * the folder lock and then call write_project_json, which takes none itself. Each write ends by
 * refreshing the project's index row.
 */
#include "v2/project/document.hpp"

#include <sys/stat.h>

#include <sstream>

#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "store/atomic/atomic.hpp"
#include "store/digest/digest.hpp"
#include "store/gitfiles/gitfiles.hpp"
#include "store/machine/machine.hpp"
#include "store/text/names.hpp"

namespace rez::v2_project {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_whole(const fs::path& p) {
  auto text = json_file::read_text(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// `path` is set before the read, so a caller can name the file in its own parse error as well.
Result<std::string> read_document_text(store::StoreHandle& h, fs::path& path) {
  path = h.folder / "project.json";
  std::atomic<bool> busy{false};
  auto text = store::atomic::read_retry(path, busy);
  if (!text) return fail("read " + path.string() + ": " + text.error().message());
  return std::move(*text);
}

bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// The folder git keeps its files in: <repo>/.git, or where a .git file points.
std::optional<fs::path> dot_git(const fs::path& repo) {
  const fs::path dot = repo / ".git";
  std::error_code ec;
  if (fs::is_directory(dot, ec)) return dot;
  auto text = read_whole(dot);
  if (!text) return std::nullopt;
  std::string_view t = text::trim(*text);
  if (!t.starts_with("gitdir:")) return std::nullopt;
  // The 7 is the length of "gitdir:". A relative target is taken from the repo folder, not from
  // the working directory.
  fs::path to(std::string(text::trim(t.substr(7))));
  return to.is_absolute() ? to : repo / to;
}

// The URL of the remote "origin", else of the first remote the
// configuration lists.
std::optional<std::string> remote_url(const fs::path& git_dir) {
  auto text = read_whole(git_dir / "config");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line, section;
  std::optional<std::string> first, origin;
  while (std::getline(in, line)) {
    std::string_view l = text::trim(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l[0] == '[') {
      section = std::string(l);
      continue;
    }
    // The section text is kept with its brackets and quotes, so the prefix takes in the remotes of
    // every name and the test for origin below compares the whole header.
    if (!section.starts_with("[remote \"")) continue;
    const auto eq = l.find('=');
    // The whole key is compared, so pushurl does not pass for url.
    if (eq == std::string_view::npos || text::trim(l.substr(0, eq)) != "url") continue;
    std::string url(text::trim(l.substr(eq + 1)));
    if (!first) first = url;
    if (section == "[remote \"origin\"]" && !origin) origin = url;
  }
  return origin ? origin : first;
}

std::optional<std::string> head_branch(const fs::path& git_dir) {
  auto text = read_whole(git_dir / "HEAD");
  if (!text) return std::nullopt;
  std::string_view t = text::trim(*text);
  constexpr std::string_view kRef = "ref: refs/heads/";
  // A detached HEAD holds a commit id instead of a ref and gives no branch. Only the prefix is
  // cut, so slashes stay: refs/heads/a/b gives a/b.
  if (!t.starts_with(kRef)) return std::nullopt;
  return std::string(t.substr(kRef.size()));
}

// The scope is kept even when no git folder is found; remote and branch then stay unset.
project::CodeRef code_from_repo(const fs::path& repo, const std::vector<std::string>& scope) {
  project::CodeRef c;
  c.scope = scope;
  if (auto g = dot_git(repo)) {
    if (auto url = remote_url(*g)) c.remote = strip_credentials(*url);
    c.branch = head_branch(*g);
  }
  return c;
}

bool empty_code(const project::CodeRef& c) { return !c.remote && !c.branch && c.scope.empty() && !c.inside; }

Status write_marker_and_git_files(store::StoreHandle& h) {
  const std::string marker = layout_marker_json(h.project_id, h.registry->device_id);
  if (auto w = store::atomic::apply_batch_ok({store::atomic::FileOp::write(h.folder / "rez.json", marker)}); !w)
    return fail("write rez.json: " + w.error().text());
  if (auto g = store::layout::ensure_git_files(h.folder); !g) return fail("write the git files: " + g.error().text());
  return {};
}

}  // namespace

// Drops the user part between the scheme and the host. A text without "://", such as the short
// user@host:path form, comes back unchanged.
std::string strip_credentials(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto host_start = scheme + 3;
  // The authority ends at the first slash, question mark or hash, so an @ further on in the path
  // is not taken for the end of a user part.
  const auto path_start = url.find_first_of("/?#", host_start);
  const std::string_view authority = url.substr(host_start, path_start == std::string_view::npos ? std::string_view::npos
                                                                                                  : path_start - host_start);
  // The last @ counts, so one inside the user part goes too: in u:p@h it is at 3, and h is what
  // stays.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
}

namespace {

// The rule of both forms: the recorded value, else (repo only) the repo
// sub-folder when the code is inside the project.
template <class Repo, class Link>
void fill_from(store::StoreHandle& h, project::Meta& m, Repo&& repo_of, Link&& link_of) {
  if (!m.repo) {
    if (auto r = repo_of()) m.repo = std::move(*r);
    else if (m.code && m.code->inside.value_or(false)) m.repo = (h.folder / "repo").string();
  }
  if (!m.zevireru_project_id)
    if (auto z = link_of()) m.zevireru_project_id = std::move(*z);
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& rows, const std::string& id) {
  auto it = rows.find(id);
  if (it == rows.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Asks the database for this one project. A failed query counts as no recorded value, so reading
// the document still succeeds.
void fill_machine_fields(store::StoreHandle& h, project::Meta& m) {
  auto& db = *h.registry->machine_db;
  fill_from(
      h, m,
      [&]() -> std::optional<std::string> {
        auto r = store::store_db::get_repo_path(db, h.project_id);
        return r ? *r : std::nullopt;
      },
      [&]() -> std::optional<std::string> {
        auto z = store::store_db::get_zevireru_link(db, h.project_id);
        return z ? *z : std::nullopt;
      });
}

// Loads the rows of all projects at once, so that read_meta_with can serve many projects without a
// query for each. If a query fails, its map stays empty and the fallback rules apply.
MachineFields machine_fields(store::StoreRegistry& registry) {
  MachineFields f;
  if (auto r = store::store_db::all_repo_paths(*registry.machine_db)) f.repo_paths = std::move(*r);
  if (auto z = store::store_db::all_zevireru_links(*registry.machine_db)) f.zevireru_links = std::move(*z);
  return f;
}

Result<project::Meta> read_meta_with(store::StoreHandle& h, const MachineFields& fields) {
  fs::path path;
  auto text = read_document_text(h, path);
  if (!text) return std::unexpected(text.error());
  auto m = project::read_meta_only(*text);
  if (!m) return fail("parse " + path.string() + ": " + m.error().message);
  fill_from(
      h, *m, [&] { return lookup(fields.repo_paths, h.project_id); },
      [&] { return lookup(fields.zevireru_links, h.project_id); });
  return std::move(*m);
}

Result<project::Project> read_project_json(store::StoreHandle& h) {
  fs::path path;
  auto text = read_document_text(h, path);
  if (!text) return std::unexpected(text.error());
  auto p = project::read_project(*text);
  if (!p) return fail("parse " + path.string() + ": " + p.error().message);
  fill_machine_fields(h, p->meta);
  return std::move(*p);
}

Result<project::Meta> read_meta(store::StoreHandle& h) {
  fs::path path;
  auto text = read_document_text(h, path);
  if (!text) return std::unexpected(text.error());
  auto m = project::read_meta_only(*text);
  if (!m) return fail("parse " + path.string() + ": " + m.error().message);
  fill_machine_fields(h, *m);
  return std::move(*m);
}

// The folder lock must be held by the caller; the methods here that call this take it first.
Status write_project_json(store::StoreHandle& h, const project::Project& p) {
  auto& db = *h.registry->machine_db;
  project::Project copy = p;
  const std::optional<std::string> repo = std::move(copy.meta.repo);
  // Moving out of an optional leaves it engaged, so the reset is what really removes the path from
  // the copy.
  copy.meta.repo.reset();
  if (repo) {
    const fs::path repo_path(*repo);
    // The path can be worked out again from the project folder, so `inside` is all that is
    // recorded; remote, branch and scope are not.
    if (same_path(repo_path, h.folder / "repo")) {
      copy.meta.code = project::CodeRef{};
      copy.meta.code->inside = true;
    } else {
      auto mapped = store::store_db::get_repo_path(db, h.project_id);
      // The repo is the one already mapped on this machine, so the recorded remote and branch stay
      // and only the scope is brought up to date. A new or changed path has its git files read
      // instead.
      if (mapped && *mapped && **mapped == *repo && copy.meta.code) {
        copy.meta.code->scope = copy.meta.scope;
      } else {
        copy.meta.code = code_from_repo(repo_path, copy.meta.scope);
      }
      if (empty_code(*copy.meta.code)) copy.meta.code.reset();
    }
  }
  copy.meta.zevireru_project_id.reset();
  std::string text = project::project_to_pretty(copy);
  text.push_back('\n');
  // The document goes first: if it cannot be written, the database rows and the index stay as they
  // were. Failures of the database writes after it are ignored and the save still succeeds.
  if (auto w = store::atomic::apply_batch_ok({store::atomic::FileOp::write(h.folder / "project.json", text)}); !w)
    return fail("write project.json: " + w.error().text());
  (void)store::store_db::set_repo_path(db, h.project_id, repo);
  (void)store::store_db::set_zevireru_link(db, h.project_id, p.meta.zevireru_project_id);
  index_project(h, copy, text);
  return {};
}

Status write_new_project_json(store::StoreHandle& h, const project::Project& p) {
  auto lock = store::store_handle::lock_folder(h);
  if (!lock) return fail(lock.error());
  return write_project_json(h, p);
}

Status save_project(store::StoreHandle& h, const project::Project& p) {
  auto lock = store::store_handle::lock_folder(h);
  if (!lock) return fail(lock.error());
  return write_project_json(h, p);
}

// Must run after the document is written, since size and time are taken from the file on disk.
// write_project_json passes its stripped copy, so the stored meta holds neither the repo path nor
// the link.
void index_project(store::StoreHandle& h, const project::Project& p, std::string_view text) {
  const fs::path file = h.folder / "project.json";
  store::store_db::ProjectRow row;
  struct stat sb;
  const bool have = ::stat(file.c_str(), &sb) == 0;
  if (have) {
    // Whole nanoseconds: 2 s and 5 ns give 2000000005. A time before 1970 is stored as 0.
    const std::int64_t ns = static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
    row.mtime = ns < 0 ? 0 : ns;
  }
  row.id = h.project_id;
  row.title = p.meta.title;
  row.type = p.meta.project_type;
  row.group_id = p.meta.group_id;
  row.parent_id = p.meta.parent_id;
  row.format = 2;
  row.path = h.folder.string();
  // Size and time are hashed along with the text, so writing the same text again at another time
  // gives a new hash.
  row.hash = store::digest::sha256_hex(std::string(text) + ":" + std::to_string(have ? sb.st_size : 0) + ":" +
                                       std::to_string(row.mtime));
  row.archived = p.meta.archived;
  row.meta = project::meta_to_compact(p.meta);
  (void)store::store_db::upsert_project_row(*h.registry->machine_db, row);
}

// createdAt is the moment of the call, so two calls for the same project give different texts.
std::string layout_marker_json(std::string_view id, std::string_view device) {
  json::Object o;
  o.push_back("format", 2);
  o.push_back("id", std::string(id));
  o.push_back("createdAt", time::now_rfc3339());
  o.push_back("createdBy", std::string(device));
  std::string out = json::write_pretty(json::Value(std::move(o)));
  out.push_back('\n');
  return out;
}

Status create_project_folder(store::StoreHandle& h, const project::Project& p) {
  if (!store::is_valid_slug(h.project_id))
    return fail("'" + h.project_id + "' is not a usable project id here (workspace, session, rez are kept by the projects folder)");
  std::error_code ec;
  // A folder that already exists is no error. It has to be there before anything is written into
  // it.
  fs::create_directories(h.folder, ec);
  if (ec) return fail("create " + h.folder.string() + ": " + ec.message());
  auto lock = store::store_handle::lock_folder(h);
  if (!lock) return fail(lock.error());
  // Calls write_project_json and not save_project, because the lock is already held. The marker
  // comes after the document, so a failed document write leaves no new rez.json behind.
  if (auto w = write_project_json(h, p); !w) return w;
  return write_marker_and_git_files(h);
}

Status write_layout_files(store::StoreHandle& h) {
  auto lock = store::store_handle::lock_folder(h);
  if (!lock) return fail(lock.error());
  return write_marker_and_git_files(h);
}

void forget_project(store::StoreHandle& h) {
  (void)store::store_db::forget_project_rows(*h.registry->machine_db, h.project_id);
  // The handle closes first, so the index database is shut before its folder goes.
  store::forget_project(h.registry, h.project_id);
  // The error is taken but not looked at: an index folder that is absent or cannot be removed does
  // not stop the caller.
  std::error_code ec;
  fs::remove_all(store::layout::index_dir(h.registry->root, h.project_id), ec);
}

}  // namespace rez::v2_project
