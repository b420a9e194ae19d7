/*
 * Shared steps for API handlers that work on a project: loading it with errors turned into
 * ApiError, choosing the directory an agent works in, setting the project's folder, journalling a
 * change and deriving worker names. project_workdir resolves an id and hands the loaded meta to
 * project_workdir_of, which tries the repository, then the working directory, then the project's
 * own folder. set_project_folder writes the two meta fields that this search reads.
 */
#include "project/project_store/handler_steps.hpp"

#include <system_error>
#include <vector>

#include "base/text/text.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/new_record.hpp"
#include "project/project_store/project.hpp"
#include "repo/resolve/repo_report.hpp"
#include "repo/resolve/targets.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::api {

namespace fs = std::filesystem;

namespace {

// The repository-file handlers' rule: the missing-thing rule, and a
// session hand-off with nothing to resume.
constexpr StatusRule kProjectOrError[] = {
    {"no such", 404}, {"No such file", 404}, {"nothing_to_resume", 404, StatusRule::Test::BeginsWith}};

// The error_code form does not throw on a file system error; a path that cannot be examined counts
// as no directory.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Text that is blank after trimming counts as unset, so a field holding only spaces does not pick
// a folder.
std::optional<std::string> set_text(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Whether `inner` is `outer` or lies below it, whole components compared
// (a trailing separator on either side aside).
bool within(const fs::path& inner, const fs::path& outer) {
  // Whole components are compared so that "/a/bc" is not taken to lie in "/a/b"; dropping empty
  // ones makes "/a/b/" equal to "/a/b".
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p)
      if (!c.empty()) out.push_back(c);
    return out;
  };
  const auto a = parts(inner), b = parts(outer);
  if (a.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

Result<project::Project, ApiError> find_project(const fs::path& root, std::string_view id) {
  // A settings key is answered with a label and never looked up as a stored project.
  if (project::is_settings_key(id)) return project::asset_owner_label(id);
  return load_project(root, id);
}

Result<project::Project, ApiError> load_project(const fs::path& root, std::string_view id) {
  auto p = project::get(root, id);
  if (!p) return std::unexpected(from_text(std::move(p.error().message)));
  return std::move(*p);
}

Result<project::Project, ApiError> project_or_error(const fs::path& root, std::string_view id) {
  if (project::is_settings_key(id)) return project::asset_owner_label(id);
  auto p = project::get(root, id);
  // Differs from find_project only in how a failed load becomes an ApiError: here the status comes
  // from the kProjectOrError rules.
  if (!p) return std::unexpected(by_rules(std::move(p.error().message), kProjectOrError));
  return std::move(*p);
}

Result<fs::path, ApiError> project_workdir(const fs::path& root, std::optional<std::string_view> given, bool create) {
  const std::string id(given ? text::trim(*given) : std::string_view());
  // A missing or blank id means no project was named, so the projects root itself is the working
  // directory.
  if (id.empty()) return root;
  if (id == "__settings__") return project::functions_dir();
  auto p = load_project(root, id);
  if (!p) return std::unexpected(std::move(p.error()));
  return project_workdir_of(root, p->meta, create);
}

Result<fs::path, ApiError> project_workdir_of(const fs::path& root, const project::Meta& meta, bool create) {
  const std::string& id = meta.id;
  if (set_text(meta.repo)) {
    auto repo = resolve::project_repo_path(meta.repo, std::nullopt, id);
    if (repo) return fs::path(*repo);
    // Reached when a repository is set but does not resolve. The plain folder is tried next; after
    // that, only a caller with `create` set goes on to the fallbacks below, and others get the
    // repository's error.
    if (auto plain = resolve::plain_project_folder(meta)) return *plain;
    if (!create) return std::unexpected(bad_request(std::move(repo.error().message)));
  }
  if (auto wd = set_text(meta.working_dir)) {
    std::error_code ec;
    // canonical fails on a path that does not exist, so an outdated working directory is passed
    // over for the project's own folder.
    const fs::path canon = fs::canonical(fs::path(*wd), ec);
    if (!ec && is_dir(canon)) return canon;
  }
  // The project's own folder, built only from an id that passed its check.
  auto own = project::project_dir(root, id);
  if (!own) return std::unexpected(from_text(std::move(own.error().message)));
  if (is_dir(*own)) return *own;
  if (create) {
    // Made only inside a projects root that is there: never a root (or
    // anything above it) on the way.
    std::error_code ec;
    if (!root.is_absolute() || !is_dir(root))
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    else
      fs::create_directory(*own, ec);
    // An error counts only if the folder is still not there, so one that appeared in the meantime
    // is accepted.
    if (ec && !is_dir(*own))
      return std::unexpected(
          ApiError{500, "could not create a working directory for this project's agent seat: " + ec.message()});
    return *own;
  }
  return std::unexpected(ApiError{
      404, "project '" + id +
               "' has no directory on disk yet and no repository path, so there is nowhere for an agent to work. "
               "Set one: POST /api/projects/" +
               id + "/meta {\"repo\":\"/absolute/path/to/a/git/work/tree\"}, or the Git tab in the window."});
}

Result<bool> check_project_folder(std::string_view given) {
  const std::string folder(text::trim(given));
  if (folder.empty()) return fail("Choose the folder the project's files are in.");
  const fs::path p(folder);
  if (!p.is_absolute()) return fail("the folder must be an absolute path, not '" + folder + "'");
  if (!is_dir(p)) return fail("there is no directory at " + folder);
  // The value is true when no git directory is found in the folder; an unusable folder is an
  // error, not false.
  return !resolve::has_git_dir(p);
}

void set_project_folder(project::Meta& meta, std::string_view given, bool plain) {
  const std::string folder(text::trim(given));
  if (plain) {
    meta.working_dir = folder;
    // project_workdir_of looks at the repository first, so one left set here would win over the
    // plain folder.
    meta.repo.reset();
    return;
  }
  // A working directory inside the new repository is kept: with "/w/app" chosen, "/w/app/api"
  // stays and "/w/other" is cleared.
  if (meta.working_dir && !within(fs::path(*meta.working_dir), fs::path(folder))) meta.working_dir.reset();
  meta.repo = folder;
}

Result<void, ApiError> record_change(const fs::path& root, std::string_view id, std::string_view tool,
                                     const json::Value& args) {
  if (auto ok = changelog::append(root, id, tool, args); !ok) return std::unexpected(from_text(ok.error().message));
  return {};
}

// Gives lowercase ASCII letters, digits and single dashes, starting with a letter and at most 63
// characters long. "My Func_2!" becomes "my-func-2": a run of other bytes turns into one dash, and
// dashes at either end are dropped.
std::string worker_name(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.push_back(static_cast<char>(c));
    else if (!out.empty() && out.back() != '-')
      out.push_back('-');
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) out = "function";
  // A name that starts with a digit gets a prefix: "2fa" becomes "fn-2fa". This comes before the
  // cut so that the prefix counts toward the length.
  if (!(out[0] >= 'a' && out[0] <= 'z')) out = "fn-" + out;
  // The cut can land just after a dash, so trailing dashes are trimmed once more.
  if (out.size() > 63) out.resize(63);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string worker_name_for_folder(std::string_view folder) {
  if (folder.empty() || folder == ".") return "function";
  // The last component as a path reads it: separators and "." parts pass
  // over; a path that ends in ".." or is only separators has none.
  std::string_view last;
  std::string_view rest = folder;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const bool none = last.empty() || last == "..";
  // Without a usable last component the whole text is used: "src/api/./" gives "api", while
  // "src/.." has none and gives "src". A component that is not valid UTF-8 falls back the same
  // way.
  return worker_name(none || !text::valid_utf8(last) ? folder : last);
}

}  // namespace rez::api
