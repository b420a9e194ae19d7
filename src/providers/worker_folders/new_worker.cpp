/*
 * Fills a new Worker folder inside a project's code folder and answers with its dir, entry file
 * and file list. The job looks up the code folder, picks and checks the target, and claims it
 * against other jobs before a source writes anything. It then branches on the source variant: a
 * template is scaffolded or copied by the helpers at the top, while a local folder or a git clone
 * is put in place first and then shares one closing step that settles the wrangler config.
 * Failures travel back as values, and plain texts get their HTTP status from their wording.
 */
#include "providers/worker_folders/new_worker.hpp"

#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "providers/worker_folders/config.hpp"
#include "providers/worker_folders/project_templates.hpp"
#include "providers/worker_folders/tree.hpp"
#include "repo/git/run.hpp"
#include "repo/git/sync.hpp"

namespace rez::cloudflare {

namespace fs = std::filesystem;

namespace {

// The same 120 seconds are written out in git_clone's deadline sentence, so the two have to change
// together.
constexpr std::chrono::milliseconds kCloneLimit{120000};

// Failures that already are a JobFailure bypass this helper, because going through the text again
// would lose the status a lookup chose.
std::unexpected<JobFailure> job_fail(std::string text) { return std::unexpected(text_failure(std::move(text))); }

// Splits on both slash kinds and is true at the first segment that is empty, "." or "..". For "x/"
// the cut at 1 sets from to 2, the rest is empty and the text is refused; an empty text is refused
// the same way.
bool bad_segment(std::string_view dir) {
  std::size_t from = 0;
  while (true) {
    const auto cut = dir.find_first_of("/\\", from);
    const std::string_view seg = dir.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
    if (seg.empty() || seg == "." || seg == "..") return true;
    if (cut == std::string_view::npos) return false;
    from = cut + 1;
  }
}

// Fills the folder of a template source; `main` and `files` on success.
// A project template's repo/ as the new Worker: renamed, its setup
// commands kept in the Worker's record.
Result<NewWorker, JobFailure> from_project_template(const fs::path& projects_root, const fs::path& code,
                                                    const WorkerTarget& target, std::string_view name,
                                                    const std::string& id) {
  // Asked before anything is created, so an unknown template id fails without leaving a folder.
  // The error keeps its own status, such as 404 for "no such template: shop".
  auto files = project_template_files(projects_root, id, name);
  if (!files) return std::unexpected(std::move(files.error()));
  // Only the root needs the collision check: for any other dir, worker_dir has already refused a
  // path that exists.
  if (target.dir == ".")
    if (auto free = check_root_free(code, *files); !free) return job_fail(std::move(free.error().message));
  std::error_code ec;
  fs::create_directories(target.folder, ec);
  if (ec) return job_fail(ec.message());
  auto setup = scaffold_project_template(projects_root, id, target.folder, name);
  if (!setup) {
    discard_folder(target.folder);
    return std::unexpected(std::move(setup.error()));
  }
  // The names are candidates for the one config that is renamed and read below, so a template
  // without one of them at the top of repo/ cannot be used.
  auto config = first_existing_config(target.folder, {"wrangler.json", "wrangler.jsonc", "wrangler.toml"});
  if (!config) return job_fail("template '" + id + "' repo/ has no wrangler config at its root");
  if (auto renamed = set_config_name(target.folder / *config, name); !renamed)
    return job_fail(std::move(renamed.error().message));
  // Read again after the rename, which proves the rewritten file still parses and gives the entry
  // file; a config without a main falls back to src/index.ts.
  auto summary = read_wrangler_config(target.folder / *config);
  if (!summary) return job_fail("the wrangler config became unreadable after rewriting its name");
  if (!setup->empty()) {
    // Starts from the record already in the folder, if there is one, so its other keys survive and
    // just "setup" is replaced. With no setup commands the record is not touched.
    json::Value record = read_worker_record(target.folder).value_or(json::Value(json::Object{}));
    json::Array steps;
    for (const auto& s : *setup) steps.push_back(json::Value(s));
    record.as_object().set("setup", json::Value(std::move(steps)));
    if (auto w = write_worker_record(target.folder, record); !w) return job_fail(std::move(w.error().message));
  }
  return NewWorker{target.dir, summary->main.value_or("src/index.ts"), list_files(target.folder)};
}

// Turns the id into one of three kinds and handles each apart: built-in files are written out, a
// project template is scaffolded, and a function is copied from the code folder of the project it
// names.
Result<NewWorker, JobFailure> from_template(const fs::path& projects_root, const CodeFolderOf& code_folder_of,
                                            const fs::path& code,
                                            const WorkerTarget& target, std::string_view name, std::string_view id) {
  auto parsed = parse_template_id(id);
  if (!parsed) return job_fail(std::move(parsed.error().message));
  std::error_code ec;
  if (const auto* b = std::get_if<BuiltinId>(&*parsed)) {
    // parse_template_id accepts any flavour, so this lookup is what refuses "builtin:vue", and it
    // does so before the folder is made.
    auto files = builtin_template(b->flavour);
    if (!files) return job_fail(std::move(files.error().message));
    if (target.dir == ".") {
      std::vector<std::string> paths;
      for (const auto& f : *files) paths.emplace_back(f.path);
      if (auto free = check_root_free(code, paths); !free) return job_fail(std::move(free.error().message));
    }
    fs::create_directories(target.folder, ec);
    if (ec) return job_fail(ec.message());
    auto written = write_builtin_template(target.folder, b->flavour, name);
    if (!written) return job_fail(std::move(written.error().message));
    return NewWorker{target.dir, "src/index.ts", std::move(*written)};
  }
  if (const auto* p = std::get_if<ProjectTemplateId>(&*parsed))
    return from_project_template(projects_root, code, target, name, p->id);
  const auto& f = std::get<FunctionId>(*parsed);
  // The function may belong to a different project, so its folder comes from the same lookup as
  // the target's, and that lookup's status is passed on unchanged.
  auto other = code_folder_of(f.project);
  if (!other) return std::unexpected(std::move(other.error()));
  // The path comes from the template id and must stay inside the other project's folder;
  // "function:lib:../.." is refused here.
  auto source = confine_to(*other, fs::path(f.path));
  if (!source) return job_fail(std::move(source.error().message));
  if (*source == target.folder) return job_fail("refusing to copy a function into itself");
  if (target.dir == ".")
    if (auto free = check_root_free(code, list_files(*source)); !free) return job_fail(std::move(free.error().message));
  auto main = copy_worker(*source, target.folder, name);
  if (!main) return job_fail(std::move(main.error().message));
  return NewWorker{target.dir, std::move(*main), list_files(target.folder)};
}

// The steps after a folder source's tree or a clone is in place; the
// folder is discarded on any failure.
Result<NewWorker, JobFailure> finish_copy(const WorkerTarget& target, std::string_view name) {
  // Gives the entry file, from a config that is there or one it adds. The file list is taken
  // afterwards so that an added wrangler.jsonc is in it.
  auto main = ensure_wrangler_config(target.folder, name);
  if (!main) {
    discard_folder(target.folder);
    return job_fail(std::move(main.error().message));
  }
  return NewWorker{target.dir, std::move(*main), list_files(target.folder)};
}

}  // namespace

// The wording decides the status, so rephrasing a message that holds "no such" changes the HTTP
// answer. The search is case-sensitive: a system text that begins "No such file" stays a 400.
JobFailure text_failure(std::string text) {
  const std::uint16_t status = text.find("no such") != std::string::npos ? 404 : 400;
  return {status, std::move(text)};
}

std::optional<std::string> check_worker_name(std::string_view name) {
  const std::string n(name);
  // Length is tested first, so a 64-character name that also holds bad characters is reported as
  // too long.
  if (name.size() >= 64) return "worker name '" + n + "' must be 63 characters or fewer";
  // The empty test has to come before name[0], which an empty view does not have.
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return "worker name '" + n + "' must start with a lowercase letter";
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return "worker name '" + n + "' may only contain lowercase letters, digits and '-'";
  return std::nullopt;
}

Result<WorkerTemplateId> parse_template_id(std::string_view id) {
  const std::string text(id);
  // 8 is the length of "builtin:" and of "project:". What follows is taken as it is, even when
  // empty or unknown, and is judged when the template is looked up.
  if (id.starts_with("builtin:")) return WorkerTemplateId{BuiltinId{std::string(id.substr(8))}};
  if (id.starts_with("project:")) return WorkerTemplateId{ProjectTemplateId{std::string(id.substr(8))}};
  if (id.starts_with("function:")) {
    const std::string_view rest = id.substr(9);
    // The first colon divides project from path, so a path may hold more of them: "p1:workers/a:b"
    // gives "p1" and "workers/a:b". No colon, an empty project or an empty path is refused.
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size())
      return fail("'" + text + "' is not a usable template id \u2014 expected function:<projectId>:<path>");
    return WorkerTemplateId{FunctionId{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))}};
  }
  // The bare words must match exactly; "Hono" or " hono" falls through to the refusal.
  if (id == "fetch" || id == "hono") return WorkerTemplateId{BuiltinId{text}};
  return fail("'" + text +
              "' is not a usable template id \u2014 expected builtin:<fetch|hono>, project:<id>, "
              "function:<projectId>:<path>, or a bare 'fetch'/'hono'");
}

const json::Record<TemplateSource>& TemplateSource::json_record() {
  // Built on first use and then shared. The name given here appears in read errors, as in
  // "expected struct variant WorkerSource::Git with 2 elements".
  static const auto r =
      json::record<TemplateSource>("variant WorkerSource::Template", json::field("template", &TemplateSource::id));
  return r;
}

const json::Record<FolderSource>& FolderSource::json_record() {
  static const auto r = json::record<FolderSource>("variant WorkerSource::Folder", json::field("path", &FolderSource::path));
  return r;
}

const json::Record<GitSource>& GitSource::json_record() {
  // A missing ref reads as none, in an object and in an array such as ["git","repo"], while url
  // stays required.
  static const auto r = json::record<GitSource>("variant WorkerSource::Git", json::field("url", &GitSource::url),
                                                json::field("ref", &GitSource::ref).defaulted());
  return r;
}

json::Value source_json(const WorkerSource& s) {
  if (const auto* t = std::get_if<TemplateSource>(&s)) return json::Value(json::Object{{"kind", "template"}, {"template", t->id}});
  if (const auto* f = std::get_if<FolderSource>(&s)) return json::Value(json::Object{{"kind", "folder"}, {"path", f->path}});
  const auto& g = std::get<GitSource>(s);
  // The ref key is written even without a ref, as null, so the echoed shape of a git source does
  // not vary.
  return json::Value(json::Object{{"kind", "git"}, {"url", g.url}, {"ref", g.ref ? json::Value(*g.ref) : json::Value(nullptr)}});
}

Result<WorkerSource> pick_source(const std::optional<WorkerSource>& source, const std::optional<std::string>& tmpl) {
  // An explicit source wins when both are given; the template text is then ignored, not compared.
  if (source) return *source;
  if (tmpl) return WorkerSource{TemplateSource{*tmpl}};
  return fail("source is required: {kind:\"template\",template} | {kind:\"folder\",path} | {kind:\"git\",url}");
}

std::optional<std::string> check_git_url(std::string_view url) {
  // Trimmed for the test and for the quoted address, so blanks around it neither cause a refusal
  // nor show up in one. Prefixes are all that is checked.
  const std::string_view t = text::trim(url);
  if (t.starts_with("https://") || t.starts_with("git@") || t.starts_with("ssh://")) return std::nullopt;
  return "git url '" + std::string(t) + "' must be https://, git@\u2026:, or ssh://";
}

Result<WorkerTarget> worker_dir(const fs::path& code_folder, std::string_view project_id, std::string_view name,
                                const std::optional<std::string>& dir) {
  std::error_code ec;
  // canonical needs an existing path, so a missing code folder fails here, and the target below is
  // built on a root free of symlinks.
  const fs::path root = fs::canonical(code_folder, ec);
  if (ec) return fail("could not resolve the root: " + ec.message());
  // Must come before bad_segment, which would refuse "." as a segment.
  if (dir && text::trim(*dir) == ".") return WorkerTarget{root, "."};
  // A dir of blanks counts as no dir and gets the default.
  std::string text = dir ? std::string(text::trim(*dir)) : "";
  if (text.empty()) text = project_id == "__settings__" ? std::string(name) : "workers/" + std::string(name);
  // The backslash is tested by hand because a POSIX path is absolute only with a leading '/'.
  if (fs::path(text).is_absolute() || text.starts_with('/') || text.starts_with('\\'))
    return fail("dir must be relative to the project root, not absolute");
  // The default text passes through here too, so a name of ".." would give "workers/.." and be
  // refused.
  if (bad_segment(text)) return fail("dir may not contain '.', '..' or an empty segment");
  const fs::path target = root / text;
  // symlink_status does not follow links, so a dangling link also counts as something already
  // there.
  if (fs::exists(fs::symlink_status(target, ec))) return fail(target.string() + " already exists");
  return WorkerTarget{target, text};
}

Status check_root_free(const fs::path& code_folder, const std::vector<std::string>& files) {
  std::error_code ec;
  // Looked for separately because a config under another name would not collide: a wrangler.toml
  // is not among the files of a template that writes wrangler.jsonc.
  if (fs::is_directory(code_folder, ec) && find_wrangler_config(code_folder))
    return fail("dir \".\" already holds a wrangler config \u2014 this root is already a function");
  std::string taken;
  // Gathers all the taken names instead of stopping at the first, so one answer tells the user
  // everything to move.
  for (const auto& f : files)
    if (fs::exists(fs::symlink_status(code_folder / f, ec))) taken += (taken.empty() ? "" : ", ") + f;
  if (!taken.empty())
    return fail("dir \".\" already has: " + taken + " \u2014 remove them first, or pick a different template/dir");
  return {};
}

Status git_clone(std::string_view url, const std::optional<std::string>& ref, const fs::path& target) {
  auto env = git_credentials::resolve_push_access(url, false);
  if (!env) return std::unexpected(std::move(env.error()));
  // Without this git could stop to ask for a user name and hold the job until the deadline; with
  // it the clone fails at once.
  env->emplace_back("GIT_TERMINAL_PROMPT", "0");
  std::vector<std::string> args{"-c", "protocol.file.allow=never", "clone", "--depth", "1"};
  if (ref) {
    args.emplace_back("--branch");
    args.push_back(*ref);
  }
  // Ends git's options, so an address that begins with '-' cannot be read as one.
  args.emplace_back("--");
  args.emplace_back(url);
  args.push_back(target.string());
  // git runs with the parent as its working directory, so the parent must exist first; the target
  // itself is left for git to create.
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(ec.message());
  auto ran = git::run_named(parent, args, kCloneLimit, *env, "clone");
  if (!ran) {
    // The timeout is recognised by the runner's wording, so a change to that sentence would let
    // its raw text through here.
    if (ran.error().message.find("gave up after") != std::string::npos)
      return fail("git clone exceeded its 120s deadline and was stopped");
    return std::unexpected(std::move(ran.error()));
  }
  // The child ran but failed. Its stderr goes through git::masked before it becomes part of a
  // message the user sees.
  if (!ran->success) return fail("git clone failed: " + std::string(text::trim(git::masked(ran->stderr_bytes))));
  return {};
}

Result<NewWorker, JobFailure> new_worker_job(const fs::path& projects_root, const CodeFolderOf& code_folder_of,
                                             std::string_view project_id,
                                             std::string_view name, const WorkerSource& source,
                                             const std::optional<std::string>& dir, const FolderGate& gate) {
  auto code = code_folder_of(project_id);
  if (!code) return std::unexpected(std::move(code.error()));
  auto target = worker_dir(*code, project_id, name, dir);
  if (!target) return job_fail(std::move(target.error().message));
  // The code folder itself (dir ".") is never discarded, so it needs no claim.
  FolderClaim claim(target->dir == "." ? fs::path() : target->folder);
  // worker_dir saw nothing on disk, but another job may be about to fill the same folder. The
  // claim is a local, so it is held until this function returns on whichever path.
  if (target->dir != "." && !claim.held()) return job_fail(target->folder.string() + " already exists");
  if (const auto* t = std::get_if<TemplateSource>(&source)) return from_template(projects_root, code_folder_of, *code, *target, name, t->id);
  std::error_code ec;
  if (const auto* f = std::get_if<FolderSource>(&source)) {
    if (target->dir == ".")
      return job_fail("dir \".\" is only supported for a template source (071) \u2014 use an explicit dir for a folder source");
    // A relative path would be resolved against the working directory of the process, which the
    // user cannot know.
    if (!fs::path(f->path).is_absolute()) return job_fail("'" + f->path + "' must be an absolute path");
    // The resolved path is what the gate, the nesting check and the copy work on, so a link cannot
    // show them different folders. Messages keep the path as the user typed it.
    const fs::path from = fs::canonical(f->path, ec);
    if (ec) return job_fail(f->path + ": " + ec.message());
    if (!fs::is_directory(from, ec)) return job_fail("'" + f->path + "' is not a directory");
    // An empty gate allows the folder. It is asked before the size is measured, and its refusal is
    // a 403 instead of a status from the text.
    if (gate)
      if (auto refused = gate(from)) return std::unexpected(JobFailure{403, std::move(*refused)});
    if (auto nested = refuse_nested_folders(from, target->folder); !nested) return job_fail(std::move(nested.error().message));
    if (!folder_within_limit(from))
      return job_fail("'" + f->path + "' is larger than the 200MB limit for copying a function's source");
    // The refusals above come before this line, so none of them leaves a folder behind.
    fs::create_directories(target->folder, ec);
    if (ec) return job_fail(ec.message());
    if (auto copied = copy_tree(from, target->folder, copy_skips()); !copied) {
      discard_folder(target->folder);
      return job_fail(std::move(copied.error().message));
    }
    return finish_copy(*target, name);
  }
  const auto& g = std::get<GitSource>(source);
  if (target->dir == ".")
    return job_fail("dir \".\" is only supported for a template source (071) \u2014 use an explicit dir for a git source");
  if (auto bad = check_git_url(g.url)) return job_fail(std::move(*bad));
  // The target did not exist before this job, so whatever a stopped or failed clone left there can
  // be removed whole.
  if (auto cloned = git_clone(g.url, g.ref, target->folder); !cloned) {
    discard_folder(target->folder);
    return job_fail(std::move(cloned.error().message));
  }
  // A Worker inside a project keeps no clone history, while one in the settings folder keeps its
  // .git. The link itself is examined, so a .git that is a symlink or a plain file is not entered.
  if (project_id != "__settings__" && fs::is_directory(fs::symlink_status(target->folder / ".git", ec))) {
    auto emptied = remove_tree(target->folder / ".git");
    // Removes the emptied directory itself. If either step fails the whole copy is discarded,
    // since a leftover .git would look like a repository of its own.
    if (emptied) fs::remove(target->folder / ".git", ec);
    if (!emptied || ec) {
      discard_folder(target->folder);
      return job_fail(emptied ? ec.message() : std::move(emptied.error().message));
    }
  }
  return finish_copy(*target, name);
}

}  // namespace rez::cloudflare
