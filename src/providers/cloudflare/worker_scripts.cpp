/*
 * Turns a Worker script id into a runnable script description: the command, its working folder,
 * its labels and its Cloudflare variables. An id is a kind prefix, the Worker's folder and the
 * Worker's name; `worker_run_script` picks the kind by prefix, reads the id back and resolves the
 * folder, refusing one outside the project. The folder's own files then decide the command:
 * whether an install goes first, which package manager runs it, and which setup steps there are.
 * Nothing is started here and no state is kept, so each call sees the files as they are at that
 * moment.
 */
#include "providers/cloudflare/worker_scripts.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/json/parse.hpp"

namespace rez::cloudflare {

namespace fs = std::filesystem;

namespace {

// The search goes on behind the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty: an empty one matches everywhere and the loop would not
// end.
std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

// Colons in the folder are encoded so that the first plain colon after the prefix ends the folder:
// "a:b" and "api" under "cloud-dev:" give "cloud-dev:a%3Ab:api". The worker is last and needs no
// encoding.
std::string make_id(std::string_view prefix, std::string_view folder, std::string_view worker) {
  return std::string(prefix) + replace_all(std::string(folder), ":", "%3A") + ":" + std::string(worker);
}

// Splits at the first colon after the prefix, so later ones belong to the worker:
// "cloud-dev:apps/x:w:1" gives folder "apps/x" and worker "w:1". An empty folder or worker is
// accepted; only a wrong prefix or a missing colon gives none.
std::optional<WorkerScriptRef> read_id(std::string_view prefix, std::string_view id) {
  if (!id.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = id.substr(prefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return WorkerScriptRef{replace_all(std::string(rest.substr(0, colon)), "%3A", ":"), std::string(rest.substr(colon + 1))};
}

// Links followed, errors as "not there".
bool is_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_folder(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Blank text has to leave here, as the length below is worked out from two real positions: "  a
  // b " has 2 and 4, so 3 characters are kept.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The package's own dev script, when it is not plain `wrangler dev`.
bool has_custom_dev(const fs::path& folder) {
  std::ifstream in(folder / "package.json", std::ios::binary);
  // A package.json that is missing, unparsable or without a text `dev` script counts as having no
  // custom one, so the caller falls back to wrangler.
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  auto v = json::parse(text.str());
  if (!v || !v->is_object()) return false;
  const json::Value* scripts = v->find("scripts");
  const json::Value* dev = scripts && scripts->is_object() ? scripts->find("dev") : nullptr;
  if (!dev || !dev->is_string()) return false;
  // Only the surrounding blanks are ignored: " wrangler dev " is still the plain command, while
  // "wrangler dev --port 1" counts as custom.
  const std::string d = trimmed(dev->as_string());
  return !d.empty() && d != "wrangler dev";
}

}  // namespace

// These prefixes appear again in the parsers below and in `worker_run_script`; a changed one must
// change in all three places or its ids are no longer recognised.
std::string dev_script_id(std::string_view f, std::string_view w) { return make_id("cloud-dev:", f, w); }
std::string tail_script_id(std::string_view f, std::string_view w) { return make_id("cloud-tail:", f, w); }
std::string setup_script_id(std::string_view f, std::string_view w) { return make_id("cloud-setup:", f, w); }
std::string deploy_script_id(std::string_view f, std::string_view w) { return make_id("cloud-deploy:", f, w); }
std::optional<WorkerScriptRef> parse_dev_script_id(std::string_view id) { return read_id("cloud-dev:", id); }
std::optional<WorkerScriptRef> parse_tail_script_id(std::string_view id) { return read_id("cloud-tail:", id); }
std::optional<WorkerScriptRef> parse_setup_script_id(std::string_view id) { return read_id("cloud-setup:", id); }
std::optional<WorkerScriptRef> parse_deploy_script_id(std::string_view id) { return read_id("cloud-deploy:", id); }

// None means no install step: either there is no package.json or a node_modules folder exists.
// Only its existence is checked, not whether its contents match the lock file.
std::optional<std::string> install_manager(const fs::path& folder) {
  if (!is_file(folder / "package.json") || is_folder(folder / "node_modules")) return std::nullopt;
  return std::string(is_file(folder / "pnpm-lock.yaml") ? "pnpm" : "npm");
}

namespace {

// The Worker's folder below the working folder, canonical, or why not.
Result<fs::path> worker_folder(const fs::path& working_folder, const std::string& rel) {
  std::error_code ec;
  // Both paths are made canonical, with links and ".." resolved, so the comparison below is
  // between real locations; a folder that does not exist fails at this stage.
  const fs::path root = fs::canonical(working_folder, ec);
  if (ec) return fail("could not resolve the project root: " + ec.message());
  const bool here = rel.empty() || rel == ".";
  const fs::path joined = here ? working_folder : fs::path(rel).is_absolute() ? fs::path(rel) : working_folder / rel;
  const fs::path folder = fs::canonical(joined, ec);
  if (ec) return fail("could not resolve " + joined.string() + ": " + ec.message());
  // Compares whole path components, not characters: with root /p/app, /p/app2 is refused though
  // its text starts the same. The root itself passes, and the form with both ends copes with a
  // folder shorter than the root.
  const auto [end, _] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
  if (end != root.end()) return fail(joined.string() + " is outside the project repository");
  return folder;
}

// What every Worker script shares: id, source, folder, name, label, the
// Cloudflare references from the vault.
run_scripts::RunScript worker_script(std::string_view id, const WorkerScriptRef& ref, const fs::path& folder,
                                     std::string_view label) {
  run_scripts::RunScript s;
  s.id = std::string(id);
  s.source = "cloudflare";
  s.path = ref.folder.empty() ? "." : ref.folder;
  s.name = ref.worker;
  s.label = std::string(label) + " \u00b7 " + ref.worker;
  for (const char* name : {"CLOUDFLARE_API_TOKEN", "CLOUDFLARE_ACCOUNT_ID"})
    s.env[name] = run_scripts::EnvValue{name, true, "cloudflare", std::nullopt};
  s.cwd = folder.string();
  return s;
}

}  // namespace

// Keeps the order of the steps and skips entries that are no text; a record of another shape gives
// an empty list, which the setup script treats as a failure.
std::vector<std::string> setup_steps(const json::Value& record) {
  std::vector<std::string> out;
  const json::Value* steps = record.is_object() ? record.find("setup") : nullptr;
  if (steps && steps->is_array())
    for (const auto& s : steps->as_array())
      if (s.is_string()) out.push_back(s.as_string());
  return out;
}

Result<run_scripts::RunScript> dev_run_script(const fs::path& working_folder, std::string_view id) {
  auto ref = parse_dev_script_id(id);
  if (!ref) return fail("not a cloud-dev id: " + std::string(id));
  auto resolved = worker_folder(working_folder, ref->folder);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& folder = *resolved;

  const auto manager = install_manager(folder);
  // Asked separately from `manager`, which is empty once node_modules exists, while a custom dev
  // script still needs to know who runs it.
  const std::string runner = is_file(folder / "pnpm-lock.yaml") ? "pnpm" : "npm";
  const bool custom = has_custom_dev(folder);
  const std::string step = custom ? runner + " run dev" : std::string("npx wrangler dev");
  run_scripts::RunScript s = worker_script(id, *ref, folder, "Dev");
  s.kind = "dev";
  s.display = step;
  // A single known command runs directly; an install before it, or the package's own script, goes
  // through bash.
  if (!custom && !manager) {
    s.argv = {"npx", "wrangler", "dev"};
    s.summary = step;
  } else {
    // With `-e` a failed install ends the script before the dev command starts. For pnpm and a
    // custom script the text is "pnpm install", a line break, "pnpm run dev"; the summary shows
    // the same with "&&".
    s.argv = {"bash", "-ec", manager ? *manager + " install\n" + step : step};
    s.summary = manager ? *manager + " install && " + step : step;
    s.shell = true;
  }
  return s;
}

// Two layers of answer: none means the id is of no kind known here, so a caller can tell that
// apart from an error, which means the kind was recognised but the id, folder or setup marker did
// not work out.
std::optional<Result<run_scripts::RunScript>> worker_run_script(const fs::path& working_folder, std::string_view id) {
  using Answer = Result<run_scripts::RunScript>;
  if (id.starts_with("cloud-dev:")) return dev_run_script(working_folder, id);
  const char* word = id.starts_with("cloud-deploy:") ? "cloud-deploy"
                     : id.starts_with("cloud-tail:") ? "cloud-tail"
                     : id.starts_with("cloud-setup:") ? "cloud-setup"
                                                      : nullptr;
  if (!word) return std::nullopt;
  // The word plus a colon is the same prefix just matched, so a failure here can only be the
  // missing colon between folder and worker.
  auto ref = read_id(std::string(word) + ":", id);
  if (!ref) return Answer(fail("not a " + std::string(word) + " id: " + std::string(id)));
  auto folder = worker_folder(working_folder, ref->folder);
  if (!folder) return Answer(std::unexpected(folder.error()));
  const std::string_view w = word;
  if (w == "cloud-tail") {
    run_scripts::RunScript s = worker_script(id, *ref, *folder, "Logs");
    s.argv = {"npx", "wrangler", "tail", "--format", "pretty"};
    s.display = "npx wrangler tail --format pretty";
    s.summary = s.display;
    return Answer(std::move(s));
  }
  if (w == "cloud-deploy") {
    run_scripts::RunScript s = worker_script(id, *ref, *folder, "Deploy");
    s.display = "npx wrangler deploy";
    // It puts the Worker on the account: a production step, which only the
    // person starts at once.
    s.guarded = true;
    // As for dev, bash is used only when an install has to come first, and its failure stops the
    // deploy.
    if (const auto manager = install_manager(*folder)) {
      s.argv = {"bash", "-ec", *manager + " install\nnpx wrangler deploy"};
      s.summary = *manager + " install && npx wrangler deploy";
      s.shell = true;
    } else {
      s.argv = {"npx", "wrangler", "deploy"};
      s.summary = s.display;
    }
    return Answer(std::move(s));
  }
  // Only cloud-setup is left at this point. Its commands come from the marker file in the Worker's
  // folder, read afresh on each call.
  std::ifstream in(*folder / ".rez/function.json", std::ios::binary);
  if (!in) return Answer(fail(folder->string() + " has no .rez/function.json marker"));
  std::ostringstream text;
  text << in.rdbuf();
  auto marker = json::parse(text.str());
  // An unparsable marker becomes an empty list and so ends in the same error as one without steps.
  const auto steps = marker ? setup_steps(*marker) : std::vector<std::string>{};
  if (steps.empty()) return Answer(fail(folder->string() + " has no setup steps"));
  std::string script;
  // Joins the steps with line breaks into one script: "a" and "b" run in the same shell, so a `cd`
  // or variable set in one step holds for the next, and `-e` stops at a failing command.
  for (const auto& step : steps) script += (script.empty() ? "" : "\n") + step;
  run_scripts::RunScript s = worker_script(id, *ref, *folder, "Setup");
  s.argv = {"bash", "-ec", script};
  s.display = "setup";
  s.summary = script;
  s.shell = true;
  return Answer(std::move(s));
}

}  // namespace rez::cloudflare
