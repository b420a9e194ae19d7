/*
 * Turns a project's stored scaffold choice into one bash script: run the generator, enter the
 * target folder, set up git, install, commit, then start the development server if there is one.
 * Every refusal comes back as an error before a script exists, and nothing is run or written here.
 * The target decides the shape: an existing empty repository gets files copied in from a temporary
 * folder when the generator makes its own folder, and other cases run the generator in place.
 */
#include "project/scaffold/script.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/env/env.hpp"
#include "project/scaffold/scaffold.hpp"
#include "repo/git/run.hpp"

namespace rez::run_scripts {

std::string commit_address() { return git::commit_email(); }

Result<RunScript> scaffold_script(const std::filesystem::path& projects_root, const project::Meta& meta) {
  namespace sc = scaffold;
  if (!meta.scaffold) return fail("this project has no scaffold configured");
  const auto& spec = *meta.scaffold;
  auto def = sc::find_scaffolder(spec.scaffolder);
  if (!def) return std::unexpected(def.error());
  auto target = sc::resolve_target(projects_root, meta);
  if (!target) return std::unexpected(target.error());
  const std::string t = target->folder.string();
  // Takes the error in place of an exception. A folder that cannot be opened gives an end iterator
  // and so reads as empty.
  std::error_code ec;
  // One scaffold a folder: a repository counts what a generator leaves,
  // a folder of its own anything at all.
  if (target->into_existing) {
    if (sc::looks_scaffolded(target->folder, false))
      return fail(t + " already looks scaffolded — delete its contents to scaffold again");
  } else if (std::filesystem::is_directory(target->folder, ec) &&
             std::filesystem::directory_iterator(target->folder, ec) != std::filesystem::directory_iterator()) {
    return fail(t + " already has content — delete it to scaffold again");
  }
  // Used as the working folder when the generator creates the target folder itself.
  const std::filesystem::path parent =
      target->folder.has_parent_path() ? target->folder.parent_path() : projects_root / meta.id;
  auto pm = sc::resolve_package_manager(*def, spec.package_manager);
  if (!pm) return std::unexpected(pm.error());
  std::vector<std::string> post;
  for (const auto& step : def->post_steps) {
    if (step == "gitInit") continue;  // every script ends with its own git init
    if (step != "install") return fail("'" + def->id + "' names an unknown postStep '" + step + "'");
    // `pm` is a Result around an optional: the outer one has succeeded by now, and the inner one
    // is empty for scaffolders that use no manager.
    if (!*pm) return fail("'" + def->id + "' has an \"install\" postStep but no package manager");
    // For pnpm the option keeps a workspace in a folder above from taking over the install.
    post.push_back(**pm == "pnpm" ? std::string("pnpm install --ignore-workspace") : posix_quote(**pm) + " install");
  }
  auto argv = sc::compose_argv(*def, *pm, spec.flags, meta.id);
  if (!argv) return std::unexpected(argv.error());
  const std::string generator = shell_join(*argv);
  const std::string qt = posix_quote(t);
  const bool parent_run = def->run_in == "parent";
  std::vector<std::string> lines;
  if (target->into_existing && parent_run) {
    // The generator makes its own folder: it runs aside and its files are
    // copied in, never over what the repository holds.
    lines = {"REZ_SCAFFOLD_TMP=\"$(mktemp -d)\"",
             "REZ_SCAFFOLD_NAME=" + posix_quote(meta.id),
             "cd \"$REZ_SCAFFOLD_TMP\"",
             generator,
             "rm -rf \"$REZ_SCAFFOLD_TMP/$REZ_SCAFFOLD_NAME/.git\"",
             "cp -an \"$REZ_SCAFFOLD_TMP/$REZ_SCAFFOLD_NAME/.\" " + qt + "/",
             "rm -rf \"$REZ_SCAFFOLD_TMP\"",
             "cd " + qt};
  } else {
    lines = {generator, "cd " + qt};
  }
  // A generator may already have made a repository, so init runs only without one.
  lines.push_back("[ -d .git ] || git init -q");
  lines.insert(lines.end(), post.begin(), post.end());
  // Committing fails when nothing changed, and under -e that would end the script before the
  // server starts; "|| true" prevents it. The identity is passed on the command line, so git needs
  // none configured.
  lines.push_back("git add -A && git -c user.name=\"Rez Zevireru\" -c user.email=" + posix_quote(commit_address()) +
                  " commit -q --no-verify -m " + posix_quote("Scaffold with " + def->id) + " || true");
  const auto dev = sc::dev_command(*def, *pm);
  if (dev) lines.push_back("exec " + shell_join(*dev));
  std::string script;
  for (const auto& l : lines) script += (script.empty() ? "" : "\n") + l;
  RunScript s;
  s.id = "scaffold:.:" + def->id;
  s.source = "scaffold";
  s.name = def->id;
  s.label = (dev ? "Scaffold & run · " : "Scaffold · ") + def->label;
  s.kind = dev ? "dev" : "other";
  s.summary = def->summary;
  s.env["REZ_SCAFFOLD"] = EnvValue::literal(def->id);
  // A generator that makes the folder starts beside it; the others in it.
  s.cwd = !target->into_existing && parent_run ? parent.string() : t;
  s.display = generator + " …";
  s.package_manager = *pm;
  s.shell = true;
  // With -e a failed generator stops the script before anything is installed or committed.
  s.argv = {"bash", "-ec", script};
  if (dev) {
    // Hyphens become spaces so that the id reads as words: "next" with "npm run dev" gives "next
    // npm run dev". A port stated there beats a default one.
    std::string words = def->id;
    std::replace(words.begin(), words.end(), '-', ' ');
    for (const auto& w : *dev) words += " " + w;
    auto port = explicit_port(words);
    if (!port) port = default_port(words);
    if (port) s.preview = ScriptPreview{"http://localhost:" + std::to_string(*port) + "/", "guessed"};
  }
  return s;
}

}  // namespace rez::run_scripts
