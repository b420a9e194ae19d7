/*
 * Composes the command line and environment a script is started with. `shell_launch` puts an
 * entry's earlier steps and its main step into one script text, quoted and joined by the rules of
 * the shell kind, and places it as the last argument. `launch_by_id` and `script_unavailable_text`
 * run discovery anew and pick a script by its id. `vault_env` is a separate step that resolves an
 * environment's vault references, so the values it reveals have no part in composing argv.
 * Failures come back as results carrying a sentence.
 */
#include "files/run_scripts/launch.hpp"

#include <algorithm>

#include "base/text/text.hpp"
#include "files/run_scripts/discover.hpp"
#include "files/run_scripts/entry.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::run_scripts {

namespace fs = std::filesystem;

Result<Launch> shell_launch(const CustomEntry& e, const fs::path& repo, const ShellSpec& shell, const fs::path& folder,
                            std::string_view wsl_folder) {
  auto before = steps_before_main(e, repo);
  if (!before) return std::unexpected(std::move(before.error()));
  std::vector<std::string> steps = std::move(*before);
  // A `command` wins over a `script`; `argv` is used further down when neither is given.
  std::optional<std::string> main = e.command ? e.command : e.script;
  // Trimming first keeps a closing newline from counting as a second line: "one\n" is one line,
  // "one\ntwo" is several.
  bool several = std::any_of(steps.begin(), steps.end(),
                             [](const std::string& s) { return text::trim(s).find('\n') != std::string_view::npos; }) ||
                 (main && text::trim(*main).find('\n') != std::string_view::npos);
  const std::string& k = shell.kind;
  // Dereferences `e.argv`, so each caller checks that it is set.
  auto words = [&](auto quote) {
    std::string out;
    for (const auto& w : *e.argv) out += (out.empty() ? "" : " ") + quote(w);
    return out;
  };
  std::string script;
  std::vector<std::string> flags;
  if (k == "pwsh" || k == "powershell") {
    // PowerShell takes a quoted word at the start of a line as a string value; the call operator
    // `&` makes it run as a command.
    if (!main && e.argv) main = "& " + words(pwsh_quote);
    // Makes an error raised by a cmdlet end the script instead of letting the next step run.
    script = "$ErrorActionPreference = 'Stop'";
    for (const auto& s : steps) script += "\n" + s;
    if (main) script += "\n" + *main;
    flags = {"-NoLogo", "-NoProfile", "-Command"};
  } else if (k == "cmd") {
    if (several)
      return fail("a script of several lines cannot run in cmd.exe; give it a `shell` (bash, pwsh) or write it as one command line");
    if (!main && e.argv) {
      std::string line;
      // One word that cannot be quoted for cmd.exe refuses the whole launch, with the quoting's
      // own sentence.
      for (const auto& w : *e.argv) {
        auto q = quote_for_cmd(w);
        if (q.refusal) return fail(std::move(*q.refusal));
        line += (line.empty() ? "" : " ") + *q.word;
      }
      main = line;
    }
    if (main) steps.push_back(*main);
    // `&&` runs a step when the one before it succeeded, the part that `-e` plays for the POSIX
    // shells.
    for (const auto& s : steps) script += (script.empty() ? "" : " && ") + s;
    flags = {"/d", "/s", "/c"};
  } else {
    const bool posix = k == "git-bash" || k == "wsl" || k == "bash" || k == "zsh" || k == "sh";
    if (!main && e.argv) {
      if (posix) main = words(posix_quote);
      else if (k == "fish") main = words(fish_quote);
      else
        return fail(shell.label +
                    " has no quoting Rez knows for an `argv` step; write the script as a `command`, or give it a `shell` "
                    "(bash, pwsh)");
    }
    if (main) steps.push_back(*main);
    for (const auto& s : steps) script += (script.empty() ? "" : "\n") + s;
    // `-e` ends the script at the first failing step; `--login` has Git Bash read its profile
    // first.
    flags = k == "git-bash" ? std::vector<std::string>{"--login", "-ec"}
            : posix         ? std::vector<std::string>{"-ec"}
                            : std::vector<std::string>{"-c"};
  }
  Launch out;
  out.argv.push_back(shell.path);
  // wsl.exe takes its own options up to `--`, and the rest is run inside the distribution. This is
  // the one kind whose folder ends up in argv; for the others the caller has to set the working
  // folder.
  if (k == "wsl") {
    out.argv.insert(out.argv.end(), shell.args.begin(), shell.args.end());
    out.argv.insert(out.argv.end(), {"--cd", wsl_folder.empty() ? folder.string() : std::string(wsl_folder), "--", "bash"});
  }
  out.argv.insert(out.argv.end(), flags.begin(), flags.end());
  out.argv.push_back(std::move(script));
  out.env = shell.env;
  return out;
}

Result<RunScript> launch_by_id(const fs::path& repo, std::string_view id, const std::optional<std::string>& preview_url) {
  return build_launch(discover_noted(repo, list_limit(), preview_url).scripts, repo, id);
}

std::optional<std::string> script_unavailable_text(const fs::path& repo, std::string_view id) {
  for (const auto& s : discover_noted(repo, list_limit(), std::nullopt).scripts)
    if (s.id == id) return s.unavailable;
  return std::nullopt;
}

// The first failure returns its error and drops what was gathered, so a caller gets either the
// full environment or none.
Result<std::map<std::string, std::string>> vault_env(std::string_view project, const Env& env) {
  std::map<std::string, std::string> out;
  for (const auto& [name, v] : env) {
    if (!v.vault) {
      out[name] = v.value;
      continue;
    }
    std::vector<std::optional<std::string>> scopes;
    // An empty optional stands for the machine's scope; the order of this list is the order of the
    // search.
    if (!v.scope) scopes = {std::string(project), std::nullopt};
    else if (*v.scope == "project") scopes = {std::string(project)};
    else if (*v.scope == "global") scopes = {std::nullopt};
    else
      return fail("env " + name + " names an unknown vault scope '" + *v.scope + "' (expected \"project\" or \"global\")");
    const std::string unset = "env " + name + " refers to vault entry " + v.service + "/" + v.value + " which is not set";
    bool found = false;
    for (const auto& scope : scopes) {
      auto entries = vault::list_entries(vault::ScopeFilter{scope});
      // A listing or an entry that cannot be read ends the search at once. Only a missing entry
      // moves on to the next scope, so the machine's value does not stand in for a project entry
      // that failed to open.
      if (!entries) return std::unexpected(std::move(entries.error()));
      auto match = std::find_if(entries->begin(), entries->end(), [&](const vault::VaultEntry& e) {
        return e.name == v.value && e.service == v.service && e.project == scope;
      });
      if (match == entries->end()) continue;
      auto value = vault::reveal_value(*match);
      if (!value) return std::unexpected(std::move(value.error()));
      out[name] = std::move(*value);
      found = true;
      break;
    }
    if (!found) return fail(unset);
  }
  return out;
}

}  // namespace rez::run_scripts
