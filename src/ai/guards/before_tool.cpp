/*
 * Decides, before a tool runs, whether the call is refused and with what message.
 * check_before_tool is the entry: it takes the tool name, command and path out of the payload,
 * runs the checks in a fixed order and returns the first Refusal, or nullopt to let the call pass.
 * Shell commands are split into segments, whose programs, options and redirect targets are
 * compared with the checkout's folders. The checks judge the text of a call and do not run it.
 * fact_gate alone keeps state between calls: the paths already asked about in each session, under
 * a mutex.
 */
#include "ai/guards/before_tool.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "ai/guards/sensitive.hpp"
#include "ai/guards/shell.hpp"
#include "base/env/env.hpp"
#include "base/text/text.hpp"

namespace rez::guards {

namespace fs = std::filesystem;

namespace {

// Compared with the full tool name, letter case included. check_before_tool and fact_gate treat
// these names as edits.
const char* const kEditTools[] = {"Edit", "Write", "MultiEdit", "NotebookEdit"};
// Compared with the result of guard_short_tool, so a name with a prefix ending in "__" is found
// too.
const char* const kRezWriteTools[] = {
    "rez_mkdir",       "rez_git_hunk",        "rez_git_sync",        "rez_git_stage",       "rez_git_merge",
    "rez_git_reset",   "rez_git_stash",       "rez_git_commit",      "rez_git_branch",      "rez_git_rebase",
    "rez_git_revert",  "rez_repo_write",      "rez_git_discard",     "rez_file_manage",     "rez_upload_file",
    "rez_worktree_prune", "rez_git_cherry_pick", "rez_worktree_create", "rez_worktree_remove"};
// Shells get two rules in guard_read_only_in: the text after -c is checked as a command of its
// own, and a shell that would read commands from its input is refused.
const char* const kShells[] = {"bash", "sh", "zsh", "dash", "ksh", "fish"};
// Programs whose first operand may be a script file. The shells appear here as well as in kShells,
// since `bash ./x.sh` runs a file just as `node ./x.js` does.
const char* const kInterpreters[] = {"python", "python3", "node", "ruby", "perl", "deno", "bun", "php",
                                     "tsx",    "ts-node", "bash", "sh",   "zsh",  "dash", "ksh", "fish"};
const char* const kFileChangers[] = {"rm",       "rmdir", "touch", "mkdir",  "chmod",  "chown", "chgrp",
                                     "truncate", "shred", "unlink", "dd",    "mktemp", "ed",    "ex"};
const char* const kCopiers[] = {"cp", "mv", "install", "ln", "rsync", "scp"};
// Git subcommands that can change the repository. Some have reading forms too, such as `git branch
// --list`, which guard_git_reads picks out. A new writing subcommand has to be added here to be
// refused.
const char* const kGitWriters[] = {"add",     "am",          "apply",       "branch",   "checkout",     "cherry-pick",
                                   "clean",   "commit",      "fetch",       "gc",       "init",         "merge",
                                   "mv",      "pull",        "push",        "rebase",   "reset",        "restore",
                                   "revert",  "rm",          "stash",       "switch",   "tag",          "update-index",
                                   "update-ref", "worktree", "config",      "notes",    "replace",      "submodule",
                                   "filter-branch", "prune", "repack",      "lfs"};

// Taking the array by reference keeps its length in N, so the lists need no end marker. The whole
// word must match.
template <std::size_t N>
bool guard_one_of(std::string_view w, const char* const (&list)[N]) {
  return std::any_of(std::begin(list), std::end(list), [&](const char* x) { return w == x; });
}

// Compares whole words: "--fix=all" does not match "--fix". guard_has_option handles that form.
bool guard_has(const std::vector<std::string>& args, std::initializer_list<std::string_view> any) {
  for (const auto& a : args)
    for (auto x : any)
      if (a == x) return true;
  return false;
}

// An operand here is a non-empty word that does not start with "-". An option's separate value
// counts as one too: `cp -t dir a` gives dir and a. A lone "-" is dropped. As no empty word gets
// in, callers may read the first character of an operand.
std::vector<std::string> guard_operands(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (!a.empty() && a[0] != '-') out.push_back(a);
  return out;
}

std::string guard_lower(std::string_view s) {
  std::string out(s);
  // tolower needs a value in the range of unsigned char; without the cast a byte above 127 could
  // arrive as a negative number.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The word is resolved from cwd, and one matching root is enough. With no roots the answer is
// false.
bool guard_in_any(std::string_view word, const fs::path& cwd, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return path_in_checkout(word, cwd, r); });
}

// An option given alone or with its value joined by "=".
bool guard_has_option(const std::vector<std::string>& args, std::initializer_list<std::string_view> names) {
  // The length is tested before the character after the name is read. For "--fix", the word
  // "--fix=true" matches and "--fixture" does not.
  for (const auto& a : args)
    for (auto n : names)
      if (a == n || (a.size() > n.size() && a.starts_with(n) && a[n.size()] == '=')) return true;
  return false;
}

// Whether the program rewrites files where they lie: an "-i" option of sed
// and perl, tee, or a formatter or fixer with its write switch.
bool guard_in_place(const std::string& program, const std::vector<std::string>& args) {
  // For these two, a single-dash word with an i anywhere in it counts, so -pi, -ni and -i.bak all
  // match.
  if (program == "sed" || program == "perl") {
    for (const auto& a : args)
      if (a == "--in-place" || a.starts_with("--in-place=") || (a.size() >= 2 && a[0] == '-' && a[1] != '-' &&
                                                                a.find('i') != std::string::npos))
        return true;
    return false;
  }
  if (program == "tee" || program == "patch" || program == "goimports") return true;
  // `ruff format` writes unless told to check or diff, while other ruff commands need --fix to
  // write. This test must therefore come before the general one for ruff below.
  if (program == "ruff" && !args.empty() && args[0] == "format") return !guard_has(args, {"--check", "--diff"});
  if (program == "ruff" || program == "eslint" || program == "standard" || program == "stylelint" ||
      program == "markdownlint")
    return guard_has_option(args, {"--fix"});
  // `dprint fmt` writes without a switch, hence the extra look at the first word.
  if (program == "biome" || program == "dprint" || program == "prettier")
    return guard_has_option(args, {"--write", "-w", "--apply", "--fix"}) || (!args.empty() && args[0] == "fmt");
  // These write by default, so the test is for the switch that stops them. The group after it
  // prints its result by default, so there the test is for the switch that makes it write.
  if (program == "black" || program == "isort" || program == "rustfmt" || program == "autopep8")
    return !guard_has(args, {"--check", "--diff"});
  if (program == "gofmt" || program == "shfmt" || program == "clang-format") return guard_has(args, {"-w", "-i"});
  return false;
}

// Names and shapes of file-changing calls in several script languages, searched for in raw text
// without parsing it. `open('a.txt', 'w')` matches and `open('a.txt')` does not. The pattern is
// compiled once, on first use.
const RE2& guard_inline_write() {
  static const RE2 kInlineWrite(
      R"(writeFile|appendFile|createWriteStream|\bfs\.(?:rm|unlink|rename|copyFile|mkdir|truncate|cp)|rmSync|unlinkSync|renameSync|write_text|write_bytes|\.write\(|open\([^)]*['"][wax]\+?b?['"]|os\.(?:remove|unlink|rename|replace|makedirs|mkdir|rmdir)|shutil\.|File\.(?:write|open\([^)]*['"]w)|IO\.write|FileUtils|Deno\.(?:write|remove|rename|mkdir)|\bunlink\b|\brename\b)");
  return kInlineWrite;
}

// Looks at every argument and not just the one after -c or -e, so the caller need not work out
// which word holds the code.
bool guard_inline_writes(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& x) { return RE2::PartialMatch(x, guard_inline_write()); });
}

// The word after the first of the options, or none.
std::optional<std::string> guard_word_after(const std::vector<std::string>& args,
                                            std::initializer_list<std::string_view> names) {
  // The loop ends one short of the list, so an option in the last place, with no word after it,
  // gives none.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    for (auto n : names)
      if (args[i] == n) return args[i + 1];
  return std::nullopt;
}

// The value of an option written "--name value" or "--name=value".
std::optional<std::string> guard_option_value(const std::vector<std::string>& args, std::string_view name) {
  // Both forms are tried at each word, so whichever comes first in the command wins. "--name="
  // with nothing after it gives an empty string, which is not the same as none.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size()) return args[i + 1];
    if (args[i].size() > name.size() && args[i].starts_with(name) && args[i][name.size()] == '=')
      return args[i].substr(name.size() + 1);
  }
  return std::nullopt;
}

// The empty word is ruled out first, because all_of is true for an empty range.
bool guard_letters(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// tar's option clusters: the first argument, with or without its "-", and
// any later "-" cluster of letters no longer than eight characters.
std::vector<std::string> guard_tar_clusters(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The limit of eight characters counts the dash and does not apply to the first word. `tar xzf
    // a.tgz -C out` gives the clusters "xzf" and "C"; callers compare letters with their case, so
    // that C is not taken for c.
    if (a.size() < 2 || a[0] != '-' || a[1] == '-' || !guard_letters(std::string_view(a).substr(1)) || (i > 0 && a.size() > 8)) {
      // tar accepts its options without a dash in the first place only, so a plain word later on
      // is not read as a cluster.
      if (i == 0 && guard_letters(a)) out.push_back(a);
      continue;
    }
    out.push_back(a.substr(1));
  }
  return out;
}

// The archive tar writes or reads: after "-f" or "--file", or after a
// cluster ending in "f".
std::optional<std::string> guard_tar_file(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("--file=")) return a.substr(7);
    // "--file=" holds its own value and is tested before this line; the forms below need a
    // following word, which the last argument lacks.
    if (i + 1 >= args.size()) continue;
    if (a == "--file") return args[i + 1];
    const bool cluster = (a.size() >= 2 && a[0] == '-' && a[1] != '-' && guard_letters(std::string_view(a).substr(1))) ||
                         (i == 0 && guard_letters(a));
    // The f must be the last letter, since the next word is then its value: `tar -czf out.tgz src`
    // gives out.tgz.
    if (cluster && a.back() == 'f') return args[i + 1];
  }
  return std::nullopt;
}

bool guard_package_writes(const std::string& p, const std::vector<std::string>& a, int depth);

// Judges by the first word whether a package manager or build tool changes files. npx and bunx
// start another program, so that one is judged in turn, and depth makes a chain such as `npx npx
// ...` come to an end.
bool guard_package_writes(const std::string& p, const std::vector<std::string>& a, int depth) {
  if (depth > kCommandMaxDepth) return false;
  const std::string first = a.empty() ? std::string() : a[0];
  if (p == "npm" || p == "bun" || p == "pnpm" || p == "yarn") {
    static const char* const kWrites[] = {"i",      "rm",     "up",      "ci",     "add",    "link",     "init",
                                          "pack",   "prune",  "patch",   "remove", "update", "unlink",   "dedupe",
                                          "create", "install", "upgrade", "version", "publish", "uninstall", "patch-commit"};
    if (guard_one_of(first, kWrites)) return true;
    // The word after run, exec, x or dlx is taken as the program when it is one of three known
    // fixers, and its own options decide. At least two words are present here, so a.begin() + 2 is
    // at most the end.
    if ((first == "x" || first == "dlx" || first == "run" || first == "exec") && a.size() > 1 &&
        (a[1] == "biome" || a[1] == "eslint" || a[1] == "prettier"))
      return guard_in_place(a[1], std::vector<std::string>(a.begin() + 2, a.end()));
    return false;
  }
  if (p == "npx" || p == "bunx") {
    if (a.empty()) return false;
    const std::vector<std::string> rest(a.begin() + 1, a.end());
    // `npx prettier --write .` is found by guard_in_place, and `npx npm install` by the recursive
    // call.
    return guard_in_place(program_name(a[0]), rest) || guard_package_writes(program_name(a[0]), rest, depth + 1);
  }
  if (p == "pip" || p == "pip3" || p == "uv" || p == "poetry" || p == "pipenv") {
    static const char* const kWrites[] = {"add", "lock", "sync", "init", "remove", "install", "uninstall"};
    return guard_one_of(first, kWrites);
  }
  if (p == "cargo") {
    static const char* const kWrites[] = {"rm",     "add",     "fix",     "new",    "init",
                                          "remove", "update",  "install", "publish", "generate-lockfile"};
    if (guard_one_of(first, kWrites)) return true;
    // `cargo fmt` writes unless --check is given, while clippy writes when --fix is.
    if (first == "fmt") return !guard_has(a, {"--check"});
    if (first == "clippy") return guard_has(a, {"--fix"});
    return false;
  }
  if (p == "go") {
    if (first == "get" || first == "fmt" || first == "generate" || first == "install") return true;
    // Counts as writing except for three reading verbs, so `go mod tidy` and a bare `go mod` both
    // count.
    if (first == "mod") return !(a.size() > 1 && (a[1] == "verify" || a[1] == "graph" || a[1] == "why"));
  }
  return false;
}

// Called for subcommands found in kGitWriters, to pick out the forms that just read. A subcommand
// without a rule here, such as commit, falls through to false and so counts as writing.
bool guard_git_reads(const GitSubcommand& g) {
  const auto& a = g.args;
  const std::string next = a.empty() ? std::string() : a[0];
  if (g.name == "lfs") return next == "env" || next == "ls-files" || next == "status";
  if (g.name == "stash" || g.name == "notes") return next == "list" || next == "show";
  if (g.name == "worktree") return next == "list";
  if (g.name == "submodule") return a.empty() || next == "status" || next == "summary";
  // A single word without a dash asks for a value: `git config user.name` reads, while `git config
  // user.name x` has two words and sets it.
  if (g.name == "config")
    return guard_has(a, {"--get", "--list", "-l", "--get-all", "--get-regexp"}) || (a.size() == 1 && a[0][0] != '-');
  if (g.name == "branch" || g.name == "tag") {
    static const char* const kChanging[] = {"-d", "-D", "-m", "-M", "-c", "-C", "-f", "--delete", "--move", "--copy",
                                            "--force", "-u", "--set-upstream-to", "--unset-upstream",
                                            "--edit-description", "-s", "--sign", "-F", "--file", "--annotate",
                                            "--create-reflog", "--track", "-t"};
    // Changing options are looked for in the whole command before anything is accepted as a
    // listing, so `git branch --list -D x` still counts as writing.
    for (const auto& x : a) {
      if (guard_one_of(x, kChanging) || x.starts_with("--set-upstream-to=")) return false;
      // The letters differ between the two: `git branch -a` lists, while `git tag -a` creates an
      // annotated tag.
      if (g.name == "tag" && (x == "-a" || x == "-m")) return false;
    }
    static const char* const kListing[] = {"--list",    "-l",       "--contains", "--no-contains", "--merged",
                                           "--no-merged", "--points-at", "--format", "--sort", "--show-current",
                                           "--column"};
    // Set when the word before was a listing option without "=", so that this word may be its
    // value. `git branch --contains abc` reads, because abc follows such an option. `git branch
    // topic` creates a branch: topic follows nothing, and the answer is false.
    bool valued_next = false;
    for (const auto& x : a) {
      const std::string opt = x.substr(0, x.find('='));
      // With --list or -l the operands are patterns and not new names, so the remaining words need
      // no look.
      if (guard_one_of(opt, kListing) && (opt == "--list" || opt == "-l")) return true;
      if (x.empty() || x[0] != '-') {
        if (!valued_next) return false;
        valued_next = false;
        continue;
      }
      valued_next = guard_one_of(opt, kListing) && x.find('=') == std::string::npos;
    }
    // Reached when no operand stood alone, which includes a bare `git branch` or `git tag`: both
    // list.
    return true;
  }
  return false;
}

// Takes the segments in order and returns the reason for the first one found to write. cwd is
// passed by value: a cd moves it for the segments that follow, but a cd inside `bash -c` does not
// move it for the outer command. depth counts the commands nested through find -exec and shell -c.
std::optional<std::string> guard_read_only_in(std::string_view command, fs::path cwd, const std::vector<fs::path>& roots,
                                              int depth) {
  if (depth > kCommandMaxDepth) return std::nullopt;
  // Captures cwd by reference, so a word is resolved from the folder in force at that point of the
  // command.
  auto in = [&](std::string_view w) { return guard_in_any(w, cwd, roots); };
  for (const auto& seg : split_command(command)) {
    // Redirects are tested before the program is looked at, so a segment that is nothing but `>
    // file` is covered too.
    for (const auto& t : seg.targets)
      if (in(t)) return "it redirects output into " + t;
    const CommandHead head = command_head(seg.words);
    if (head.rest.empty()) continue;
    const std::string p = program_name(head.rest[0]);
    const std::vector<std::string> a(head.rest.begin() + 1, head.rest.end());
    const std::vector<std::string> o = guard_operands(a);
    // Looks for xargs among the words in front of head.rest, which command_head has taken off: in
    // `ls | xargs rm` the program is rm. This relies on head.rest being the tail of seg.words, so
    // that the difference in length is where it starts.
    const bool through_xargs = std::find(seg.words.begin(), seg.words.end() - static_cast<std::ptrdiff_t>(head.rest.size()),
                                         "xargs") != seg.words.end() - static_cast<std::ptrdiff_t>(head.rest.size());
    // Changes no file, but later relative words depend on it: after `cd src`, `rm a` is tested as
    // src/a.
    if (p == "cd" || p == "pushd") {
      const std::string home = env::raw("HOME").value_or("/");
      // No operand means the home folder. A target that starts with a variable can't be known, so
      // the first root is assumed and later relative words count as inside the checkout. For "~/x"
      // two characters are dropped and x is joined to the home folder. Joining an absolute target
      // replaces cwd, as operator/ does for paths.
      if (o.empty())
        cwd = home;
      else if (o[0][0] == '$')
        cwd = roots.empty() ? cwd : roots[0];
      else if (o[0][0] == '~')
        cwd = fs::path(home) / o[0].substr(o[0].size() > 1 && o[0][1] == '/' ? 2 : 1);
      else
        cwd = cwd / o[0];
      cwd = normalize_path(cwd);
      continue;
    }
    // For git the subcommand decides and not the paths, so a writing one is refused whatever
    // folder the command has moved to.
    if (p == "git") {
      auto g = git_subcommand(a);
      if (!g || !guard_one_of(g->name, kGitWriters) || guard_git_reads(*g)) continue;
      return "`git " + g->name + "` writes the repository";
    }
    // The code these run is not part of the command's text, or is built as it runs, so there is
    // nothing to split and test.
    if (p == "eval" || p == "." || p == "source") return "`" + p + "` runs code that cannot be checked before it runs";
    const bool inline_flag = guard_has(a, {"-c", "-lc", "-ec"});
    // Without an operand, or with -s, a shell takes its commands from its input. With an inline
    // flag the text is at hand, and the last step of this loop checks it.
    if (guard_one_of(p, kShells) && !inline_flag && (o.empty() || guard_has(a, {"-s"})))
      return "`" + p + "` runs commands from its input, which cannot be checked before it runs";
    // With no inline-code option the first operand is taken as a script, provided it looks like a
    // file: no blanks, and a dot or slash in it. So `bun run` is not mistaken for one. `python3
    // /tmp/x.py` is refused when /tmp lies outside the roots, while a script within them goes on
    // to the later rules.
    if (guard_one_of(p, kInterpreters) && !o.empty() && !guard_has(a, {"-c", "-e", "-m", "-p", "--eval"})) {
      const std::string& script = o[0];
      const bool looks_file = script.find_first_of(" \t") == std::string::npos && script.find_first_of("./") != std::string::npos;
      if (looks_file && !in(script))
        return "`" + p + " " + script + "` runs a script from outside the checkout, which cannot be checked before it runs";
    }
    // xargs supplies the file names from its input, so the operands that the rules below would
    // test are not in the command.
    if (through_xargs && (guard_one_of(p, kFileChangers) || guard_one_of(p, kCopiers) || p == "perl" || p == "sed"))
      return "`xargs " + p + "` changes files named on its input";
    if (p == "find") {
      if (guard_has(a, {"-delete", "-fprint", "-fls", "-fprintf"})) return std::string("`find -delete` (or -fprint) changes files");
      for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] == "-exec" || a[i] == "-execdir" || a[i] == "-ok" || a[i] == "-okdir") {
          std::string inner;
          // The words are quoted again so that the recursive check splits them as they stand here.
          // Without that, a blank or semicolon inside a word would begin a new word or segment.
          for (std::size_t k = i + 1; k < a.size(); ++k) inner += (inner.empty() ? "" : " ") + text::single_quote(a[k]);
          if (auto r = guard_read_only_in(inner, cwd, roots, depth + 1)) return "`find " + a[i] + "`: " + *r;
        }
      continue;
    }
    // Three passes. Sending data is refused whatever the address, -o is judged by the file it
    // names, and -O by the current folder, since that is where it saves.
    if (p == "curl") {
      for (std::size_t i = 0; i < a.size(); ++i) {
        const std::string& x = a[i];
        // The method may stand apart or be joined, as in `-X POST` and `-XPOST`, and is compared
        // in lower case.
        if (x == "-d" || x == "-F" || x == "-T" || x == "--form" || x == "--upload-file" || x.starts_with("--data") ||
            x.starts_with("--json") ||
            ((x == "-X" || x == "--request") && i + 1 < a.size() && guard_lower(a[i + 1]) != "get" &&
             guard_lower(a[i + 1]) != "head") ||
            (x.size() > 2 && x.starts_with("-X") && guard_lower(x.substr(2)) != "get"))
          return std::string("`curl` sends data (a read-only seat reads; it reports through its REZ tools)");
      }
      for (std::size_t i = 0; i + 1 < a.size(); ++i)
        if ((a[i] == "-o" || a[i] == "--output") && in(a[i + 1])) return "`curl -o` writes " + a[i + 1];
      // A cluster such as -sSLO contains -O as well, so single-dash words are searched for the
      // letter.
      for (const auto& x : a)
        if ((x == "-O" || x == "--remote-name" || x == "--remote-name-all" ||
             (x.size() > 1 && x[0] == '-' && x[1] != '-' && x.find('O') != std::string::npos)) &&
            in("."))
          return std::string("`curl -O` writes a file into the checkout");
      continue;
    }
    if (p == "wget") {
      // With --spider wget checks that a page is there and saves nothing, so the destination does
      // not matter.
      if (!guard_has(a, {"--spider"})) {
        // The file it fetches goes to -O's file when one is named, else
        // into -P's folder, else into the current folder.
        std::optional<std::string> out = guard_option_value(a, "--output-document");
        // Forms are tried in turn until one gives a name: --output-document, then `-O name`, then
        // `-Oname`.
        if (!out) out = guard_word_after(a, {"-O"});
        for (const auto& x : a)
          if (!out && x.size() > 2 && x.starts_with("-O")) out = x.substr(2);
        std::optional<std::string> prefix = guard_option_value(a, "--directory-prefix");
        if (!prefix) prefix = guard_word_after(a, {"-P"});
        const std::string dest = out ? *out : prefix ? *prefix : std::string(".");
        // A destination of "-" is standard output and not a file.
        if (dest != "-" && in(dest)) return std::string("`wget` writes the file it fetches into the checkout");
      }
      // Stands outside the --spider test, so sending data is refused with that option too.
      for (const auto& x : a)
        if (x.starts_with("--post-data") || x.starts_with("--post-file") || x.starts_with("--method"))
          return std::string("`wget` sends data");
      continue;
    }
    if (p == "tar" || p == "bsdtar") {
      const auto clusters = guard_tar_clusters(a);
      auto cluster_has = [&](char c) {
        return std::any_of(clusters.begin(), clusters.end(), [&](const std::string& k) { return k.find(c) != std::string::npos; });
      };
      // Unpacking is judged by the folder it goes to, -C's or the current one. Creating is judged
      // by where the archive lies, since the files packed are just read.
      if (guard_has(a, {"--extract", "--get"}) || cluster_has('x')) {
        std::optional<std::string> dir = guard_option_value(a, "--directory");
        if (!dir) dir = guard_word_after(a, {"-C"});
        if (in(dir.value_or("."))) return std::string("`tar -x` unpacks into the checkout");
      }
      if (guard_has(a, {"--create"}) || cluster_has('c')) {
        const auto archive = guard_tar_file(a);
        if (archive && *archive != "-" && in(*archive)) return std::string("`tar -c` writes an archive into the checkout");
      }
      continue;
    }
    if (p == "7z" || p == "7za" || p == "gzip" || p == "gunzip" || p == "bunzip2" || p == "unzip" || p == "xz" ||
        p == "unxz" || p == "zstd") {
      // Listing, testing and writing to standard output leave the files alone. The bare t and l
      // are 7z's command letters; the rest are options.
      if (guard_has(a, {"t", "l", "-l", "-t", "-c", "-p", "-v", "--list", "--test", "--stdout"})) continue;
      const std::string packs = "`" + p + "` unpacks or packs files in the checkout";
      const bool seven = p == "7z" || p == "7za";
      // 7z's first operand is its command letter, not a file.
      for (std::size_t i = seven ? 1 : 0; i < o.size(); ++i)
        if (in(o[i])) return packs;
      // unzip and 7z unpack into -d's (7z: -o's) folder, else the current one.
      if (p == "unzip" && in(guard_word_after(a, {"-d"}).value_or("."))) return packs;
      // 7z joins the folder to its option, as in `-oout`, so the value is what follows the first
      // two characters.
      if (seven && !o.empty() && (o[0] == "x" || o[0] == "e")) {
        std::string dir = ".";
        for (const auto& x : a)
          if (x.size() > 2 && x.starts_with("-o")) dir = x.substr(2);
        if (in(dir)) return packs;
      }
      continue;
    }
    if (p == "awk" || p == "gawk" || p == "mawk" || p == "nawk") {
      // Finds a print sent to a file with >, a call of system(), or a pipe to a quoted command.
      // `{print $1 > "out"}` matches and `{print $1}` does not. The target is not resolved, so it
      // does not matter where the file lies.
      static const RE2 kAwkWrites(R"((print|printf)[^;}]*>|system\s*\(|\|\s*"|-i\s*inplace)");
      const bool inplace = guard_word_after(a, {"-i"}) == std::optional<std::string>("inplace");
      if (inplace || std::any_of(a.begin(), a.end(), [](const std::string& x) { return RE2::PartialMatch(x, kAwkWrites); }))
        return std::string("`awk` writes a file or runs a command");
      continue;
    }
    if (guard_one_of(p, kFileChangers)) {
      // dd names its output with of=, so that word decides and `if=` may point into the checkout.
      if (p == "dd") {
        for (const auto& x : a)
          if (x.starts_with("of=") && in(x.substr(3))) return "`dd` writes " + x.substr(3);
        continue;
      }
      // Judged by the folder given with -p or --tmpdir=. The 9 below is the length of "--tmpdir=".
      if (p == "mktemp") {
        for (std::size_t i = 0; i < a.size(); ++i) {
          if (a[i] == "-p" && i + 1 < a.size() && in(a[i + 1])) return "`mktemp` changes " + a[i + 1];
          if (a[i].starts_with("--tmpdir=") && in(a[i].substr(9))) return "`mktemp` changes " + a[i].substr(9);
        }
        continue;
      }
      // Without an operand there is no path to test, so it is refused outright.
      if (p == "ed" && o.empty()) return std::string("`ed` edits a file");
      for (const auto& x : o)
        if (in(x)) return "`" + p + "` changes " + x;
      continue;
    }
    if (guard_one_of(p, kCopiers)) {
      std::optional<std::string> dest;
      for (std::size_t i = 0; i + 1 < a.size(); ++i)
        if (a[i] == "-t" || a[i] == "--target-directory") dest = a[i + 1];
      std::vector<std::string> sources = o;
      // Unless -t names the destination, the last operand is it and the others are sources: `cp a
      // b out` gives out, with a and b.
      if (!dest && !o.empty()) {
        dest = o.back();
        sources.pop_back();
      }
      if (dest && in(*dest)) return "`" + p + "` writes into " + *dest;
      // Copying out of the checkout only reads it. Sources matter when the program removes them
      // afterwards, as mv does and rsync with --remove-source-files.
      if (p == "mv" || (p == "rsync" && guard_has(a, {"--remove-source-files"})))
        for (const auto& s : sources)
          if (in(s)) return "`" + p + "` takes " + s + " out of the checkout";
      continue;
    }
    if (p == "perl" || p == "sed") {
      // The first operand is taken as the script and the rest as files: `sed -i s/a/b/ x.txt`
      // tests x.txt. With fewer than two operands the file can't be told from the script, so the
      // command is refused.
      if (guard_in_place(p, a)) {
        if (o.size() < 2) return "`" + p + " -i` edits files in place";
        for (std::size_t i = 1; i < o.size(); ++i)
          if (in(o[i])) return "`" + p + " -i` edits files in place";
      }
      if (p == "perl" && guard_inline_writes(a)) return std::string("an inline perl script writes a file");
      // A sed script can write with its w command and run a command with its e flag, even without
      // -i, so the script's text is searched for both.
      if (p == "sed")
        for (const auto& x : a)
          if (x.find(";w ") != std::string::npos || x.find("/w ") != std::string::npos ||
              x.find("/e;") != std::string::npos || x.starts_with("w ") || x.ends_with("/e"))
            return std::string("a `sed` script writes a file or runs a command");
      continue;
    }
    // Handled ahead of guard_in_place, which is true for tee whatever it writes. Here a target
    // outside the roots passes.
    if (p == "tee") {
      for (const auto& x : o)
        if (in(x)) return "`tee` writes " + x;
      continue;
    }
    // This test and the next go by the program and its options and not by paths, because such
    // tools often choose their files themselves.
    if (guard_in_place(p, a)) return "`" + p + "` rewrites files in place";
    if (guard_package_writes(p, a, 0)) return "`" + p + " " + (a.empty() ? std::string() : a[0]) + "` writes the checkout";
    const bool interpreter = p == "bun" || p == "php" || p == "tsx" || p == "node" || p == "ruby" || p == "perl" ||
                             p == "deno" || p == "python" || p == "python3" || p == "ts-node" || p == "osascript" ||
                             p.starts_with("python3.");
    if (interpreter && guard_inline_writes(a)) return "an inline " + p + " script writes a file";
    // A leading "-", or redirected input with no operand, means the program text itself comes from
    // the input.
    if (interpreter && ((!a.empty() && a[0] == "-") || (seg.input_redirected && o.empty()))) {
      // In these forms the input is not the script: a version is printed, node runs its tests, or
      // the code is given with --eval=.
      const bool asks_version = guard_has(a, {"--version"}) || (p.starts_with("python") && guard_has(a, {"-V"})) ||
                                (p == "node" && (guard_has(a, {"-v", "--test"}) ||
                                                 std::any_of(a.begin(), a.end(), [](const std::string& x) {
                                                   return x.starts_with("--eval=");
                                                 })));
      if (!asks_version) return p + " runs a script from its input, which cannot be checked before it runs";
    }
    // The text after the flag is checked as a command of its own, starting from the folder reached
    // so far. In `cd src && bash -c 'rm a'` the word a is resolved in src.
    if (guard_one_of(p, kShells))
      for (std::size_t i = 0; i + 1 < a.size(); ++i)
        if (a[i] == "-c" || a[i] == "-lc" || a[i] == "-ec")
          if (auto r = guard_read_only_in(a[i + 1], cwd, roots, depth + 1)) return r;
  }
  return std::nullopt;
}

}  // namespace

// Starts the recursive check at depth 0. The reason is a clause and not a sentence, because
// check_before_tool sets it after "this seat is read-only and".
std::optional<std::string> read_only_reason(std::string_view command, const fs::path& cwd, const std::vector<fs::path>& roots) {
  return guard_read_only_in(command, cwd, roots, 0);
}

// Looks for the ways a command can keep git hooks from running: variables set in front of a
// program or exported, a hooks path moved by `git -c` or `git config`, and --no-verify with its
// short form. The first one found gives the reason.
std::optional<std::string> no_verify_reason(std::string_view command) {
  for (const auto& seg : split_command(command)) {
    const CommandHead head = command_head(seg.words);
    // Stays empty for a segment made of assignments alone. Those are still tested, so HUSKY=0 on
    // its own is found too.
    const std::string p = head.rest.empty() ? std::string() : program_name(head.rest[0]);
    for (const auto& [name, value] : head.assignments) {
      // SKIP is a plain name that other programs may use for their own ends, so it counts in front
      // of git only.
      if (name == "SKIP" && !value.empty() && p == "git") return "SKIP=" + value + " skips pre-commit hooks";
      if (name == "HUSKY" && value == "0") return std::string("HUSKY=0 turns husky's hooks off");
      if (name == "LEFTHOOK" && (value == "0" || value == "false")) return std::string("LEFTHOOK=0 turns lefthook's hooks off");
      if (name == "GIT_CONFIG_PARAMETERS" && value.find("hooksPath") != std::string::npos)
        return std::string("GIT_CONFIG_PARAMETERS moves core.hooksPath");
      if (name == "PRE_COMMIT_ALLOW_NO_CONFIG") return std::string("PRE_COMMIT_ALLOW_NO_CONFIG skips the pre-commit config");
    }
    if (head.rest.empty()) continue;
    const std::vector<std::string> a(head.rest.begin() + 1, head.rest.end());
    if (p == "export")
      for (const auto& x : a)
        if (x == "HUSKY=0" || x == "LEFTHOOK=0") return "export " + x + " turns the git hooks off";
    if (p != "git") continue;
    // Done before git_subcommand, because git's own options stand in front of the subcommand. The
    // comparison is in lower case, as git ignores case in this key.
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == "-c" && guard_lower(a[i + 1]).starts_with("core.hookspath"))
        return "`git -c " + a[i + 1] + "` points git's hooks elsewhere";
    auto g = git_subcommand(a);
    if (!g) continue;
    if (guard_has(g->args, {"--no-verify"})) return "`git " + g->name + " --no-verify` skips the repository's hooks";
    if (g->name == "commit") {
      for (const auto& x : g->args) {
        if (x.size() < 2 || x[0] != '-' || x[1] == '-') continue;
        // -m, -F, -C and -c take the rest of the word as their value.
        if (x[1] == 'm' || x[1] == 'F' || x[1] == 'C' || x[1] == 'c') continue;
        // In a cluster each letter is an option of its own, so -an contains -n. The walk ends at
        // the first character that is not a letter.
        for (std::size_t k = 1; k < x.size() && std::isalpha(static_cast<unsigned char>(x[k])); ++k)
          if (x[k] == 'n') return std::string("`git commit -n` is --no-verify: it skips the repository's hooks");
      }
    }
    if (g->name == "config") {
      // One argument alone prints the value, so `git config core.hooksPath` passes, while the same
      // key with a value after it is refused.
      const bool reads = g->args.size() == 1 || guard_has(g->args, {"--get", "--list", "-l"});
      if (!reads)
        for (const auto& x : g->args)
          if (guard_lower(x) == "core.hookspath") return std::string("`git config core.hooksPath` moves the repository's hooks");
    }
  }
  return std::nullopt;
}

// The first key present decides, in the order given. If its value is not a string the result is
// none, and the later keys are not tried.
std::optional<std::string> tool_path(const json::Value& tool_input) {
  for (const char* k : {"file_path", "notebook_path", "path"})
    if (const json::Value* v = tool_input.find(k)) {
      if (!v->is_string()) return std::nullopt;
      return v->as_string();
    }
  return std::nullopt;
}

// Gives a file one name relative to the root, however the call spelled it: with root /r and cwd
// /r/src, "../a.js" becomes "a.js". The config and sensitive-path tests and fact_gate's record
// work on this form. A path outside the root comes back as it was given.
std::string display_path(std::string_view path, const fs::path& cwd, const fs::path& root) {
  fs::path p(std::string{path});
  if (p.is_relative()) p = cwd / p;
  p = normalize_path(p);
  const fs::path r = normalize_path(root);
  if (under_root(p, r)) {
    fs::path rel = p.lexically_relative(r);
    if (!rel.empty()) return rel.string();
  }
  return std::string(path);
}

namespace {

// Expects the form display_path returns. Folders are matched on the path as written, and the
// remaining rules on the lower-case file name alone, so a config in a subfolder counts as well.
bool guard_config_file(std::string r) {
  if (r.starts_with("./")) r = r.substr(2);
  std::replace(r.begin(), r.end(), '\\', '/');
  const auto slash = r.rfind('/');
  const std::string f = guard_lower(slash == std::string::npos ? r : r.substr(slash + 1));
  if (r.starts_with(".husky/") || r.find("/.husky/") != std::string::npos) return true;
  if (r.starts_with(".git/hooks/") || r.starts_with(".githooks/")) return true;
  if (r == ".claude/settings.json" || r == ".claude/settings.local.json" || r.ends_with("/.claude/settings.json")) return true;
  // The folder names are listed along with the files beneath them, because moving or removing a
  // folder takes its rules with it.
  if (r == ".rez" || r == ".rez/" || r == ".rez/rules" || r == ".rez/rules/" || r.starts_with(".rez/rules/") ||
      r.ends_with("/.rez/rules") || r.find("/.rez/rules/") != std::string::npos)
    return true;
  static const char* const kNames[] = {
      "biome.json",     "biome.jsonc",         ".biome.json",     ".editorconfig",      ".prettierignore",
      ".eslintignore",  "rustfmt.toml",        ".rustfmt.toml",   "clippy.toml",        ".clippy.toml",
      "ruff.toml",      ".ruff.toml",          ".flake8",         ".pylintrc",          "pylintrc",
      "mypy.ini",       ".mypy.ini",           ".golangci.yml",   ".golangci.yaml",     ".golangci.toml",
      ".pre-commit-config.yaml", "lefthook.yml", "lefthook.yaml", ".lefthook.yml",      "lefthook-local.yml",
      ".lintstagedrc",  ".markdownlint.json",  ".markdownlint.yaml", ".markdownlintrc", ".swiftlint.yml",
      ".rubocop.yml",   "phpstan.neon",        ".stylelintignore", ".markdownlintignore", "checkstyle.xml",
      "detekt.yml",     ".scalafmt.conf",      "analysis_options.yaml", ".shellcheckrc", ".commitlintrc",
      "dprint.json",    ".dprint.json"};
  if (guard_one_of(f, kNames)) return true;
  // Names whose ending varies. The prefix alone does not settle it: the name must also pass one of
  // the three tests in the loop, so "eslint.config.js" counts and "eslint.config.md" does not.
  static const char* const kPrefixes[] = {".eslintrc",   "eslint.config.",      ".prettierrc",     "prettier.config.",
                                          ".stylelintrc", "stylelint.config.",  ".lintstagedrc",   "lint-staged.config.",
                                          "commitlint.config.", ".commitlintrc", ".markdownlint", ".oxlintrc", "oxlint"};
  for (const char* pre : kPrefixes) {
    if (!f.starts_with(pre)) continue;
    for (const char* ext : {".json", ".js", ".ts", ".cjs", ".mjs", ".yml", ".yaml", ".toml"})
      if (f.ends_with(ext)) return true;
    if (f.find('.') == std::string::npos) return true;
    // The bare names begin with a dot, so the test above does not accept them. The sizes do:
    // .eslintrc has 9 characters, .prettierrc 11 and .stylelintrc 12.
    if ((f.starts_with(".eslintrc") && f.size() > 8) || (f.starts_with(".prettierrc") && f.size() > 10) ||
        (f.starts_with(".stylelintrc") && f.size() > 11))
      return true;
  }
  return false;
}

// Keeps what follows the last "__": "x__rez_mkdir" gives "rez_mkdir". A name without one is
// returned whole.
std::string guard_short_tool(const std::string& tool) {
  const auto at = tool.rfind("__");
  return at == std::string::npos ? tool : tool.substr(at + 2);
}

}  // namespace

namespace {

// Maps a session id to the paths it has been asked about. Hold m for as long as sessions is read
// or changed.
struct FactGateAsked {
  std::mutex m;
  std::map<std::string, std::set<std::string>> sessions;
};
// Created on first use and kept until the process ends. Being a pointer, it is not destroyed at
// exit, when another thread might still be using it.
FactGateAsked& fact_gate_asked() {
  static FactGateAsked* a = new FactGateAsked();
  return *a;
}

}  // namespace

// Refuses the first edit of a file in a session with a list of questions, and lets the repeated
// edit through. Files outside the checkout pass unasked. So do new files and the document, lock
// and image types below, unless the path is sensitive.
std::optional<Refusal> fact_gate(const json::Value& payload, const fs::path& cwd, const fs::path& root) {
  const json::Value* tn = payload.find("tool_name");
  if (!tn || !tn->is_string() || !guard_one_of(tn->as_string(), kEditTools)) return std::nullopt;
  const json::Value* ti = payload.find("tool_input");
  if (!ti || !ti->is_object()) return std::nullopt;
  const auto path = tool_path(*ti);
  if (!path || !path_in_checkout(*path, cwd, root)) return std::nullopt;
  fs::path absolute(*path);
  if (absolute.is_relative()) absolute = cwd / absolute;
  const std::string shown = display_path(*path, cwd, root);
  // A sensitive path skips both exemptions below, so a new file or a .md file there is asked about
  // too.
  const bool sensitive = sensitive_path(shown);
  if (!sensitive) {
    const auto slash = shown.rfind('/');
    const std::string name = guard_lower(slash == std::string::npos ? shown : shown.substr(slash + 1));
    for (const char* suffix : {".md", ".mdx", ".txt", ".lock", ".snap", ".png", ".svg", ".csv"})
      if (name.ends_with(suffix)) return std::nullopt;
    // With an error_code, exists reports a file system error by returning false and does not throw
    // out of the check.
    std::error_code ec;
    if (!fs::exists(absolute, ec)) return std::nullopt;
  }
  const json::Value* sid = payload.find("session_id");
  // Calls with no usable session id share one entry, so a path is asked about once among them.
  const std::string session = sid && sid->is_string() ? sid->as_string() : std::string();
  {
    auto& asked = fact_gate_asked();
    std::lock_guard lk(asked.m);
    // Keeps the map from growing without end. When it holds more than kFactGateSessionsMax
    // sessions and an unknown one arrives, the whole map is dropped, and sessions still at work
    // are asked once more about their files. A known session does not cause this.
    if (asked.sessions.size() > kFactGateSessionsMax && !asked.sessions.contains(session)) asked.sessions.clear();
    // insert tells in second whether the path was new, so looking and recording are one step under
    // the lock. The first try records the path and goes on to the refusal; the repeat finds it
    // there and returns none.
    if (!asked.sessions[session].insert(shown).second) return std::nullopt;
  }
  const std::string extra = sensitive ? " This path is sensitive (secrets, auth, payment, migrations or CI): also say what "
                                        "breaks if this change is wrong and how it is undone."
                                      : "";
  return Refusal{"before the first edit of " + shown +
                     ", look and then say, in your reply: (1) who imports or calls it (quote the lines, from a search), "
                     "(2) the public functions or types this edit touches, (3) any schema or data format it reads or "
                     "writes, (4) what you were asked to do, in the person's own words." +
                     extra +
                     " Then make the same edit again: it will go through. (Guard `fact-gate`, on for this project in "
                     "Settings > Guards.)",
                 "fact-gate"};
}

// The order counts. The window and read-only checks come first and do not consult on(), so the
// project's guard settings do not reach them. The three named guards follow, each asking on() for
// its own switch. root serves to name files and to bound the config and fact checks, while roots
// is the set of folders a read-only seat must leave alone.
std::optional<Refusal> check_before_tool(const json::Value& payload, const HookCaller& caller, const fs::path& cwd,
                                         const fs::path& root, const std::vector<fs::path>& roots, const GuardOnTest& on) {
  const json::Value* tn = payload.find("tool_name");
  const std::string tool = tn && tn->is_string() ? tn->as_string() : std::string();
  // Stands in for a tool_input that is missing or not an object, so the lookups below find nothing
  // instead of needing their own tests.
  static const json::Value kEmpty(json::Object{});
  const json::Value* ti = payload.find("tool_input");
  const json::Value& input = ti && ti->is_object() ? *ti : kEmpty;
  const json::Value* cv = input.find("command");
  const std::string command = cv && cv->is_string() ? cv->as_string() : std::string();
  const auto path = tool_path(input);
  const bool edit = guard_one_of(tool, kEditTools);
  const std::string short_name = guard_short_tool(tool);

  if (caller.seat && tool == "Bash") {
    // Matches the header name followed by the value ui, in either letter case and with optional
    // quotes or blanks, as in `-H 'X-REZ-Client: ui'`. The closing \b keeps a longer word that
    // begins with ui from matching.
    static const RE2 kWindow(R"((?i)x-rez-client['"]?\s*[:=,]\s*['"]?\s*ui\b)");
    if (RE2::PartialMatch(command, kWindow))
      return Refusal{"this command calls REZ as the person's window (X-REZ-Client: ui). A seat uses its own tools; what "
                     "only the person may change, the person changes in the window.",
                     "window-guard"};
  }
  if (caller.read_only) {
    if (edit)
      return Refusal{"this seat is read-only (a reviewing role), so " + tool +
                         (path ? " (" + display_path(*path, cwd, root) + ")" : std::string()) +
                         " is refused. Report what should change as a finding instead; a writing seat applies it.",
                     "read-only-stop"};
    if (guard_one_of(short_name, kRezWriteTools))
      return Refusal{"this seat is read-only, so " + tool + " is refused. Report the change as a finding; a writing seat makes it.",
                     "read-only-stop"};
    if (tool == "Bash") {
      // Must come before read_only_reason, whose recursion stops at a depth limit and then gives
      // no reason. A command that can't be followed to its end is refused here instead.
      if (!command_readable(command))
        return Refusal{"this command is too long or too deeply nested to be checked", "read-only-stop"};
      if (auto reason = read_only_reason(command, cwd, roots))
        return Refusal{"this seat is read-only and " + *reason +
                           ", so the command is refused. Read, test and report; write scratch notes under /tmp if you "
                           "need them.",
                       "read-only-stop"};
    }
  }
  // Holds for writing seats as well. A read-only seat gets here when the check above found
  // nothing.
  if (tool == "Bash" && on("no-verify-guard"))
    if (auto reason = no_verify_reason(command))
      return Refusal{*reason +
                         ". Let the hooks run and fix what they report. (Guard `no-verify-guard`; a person can turn it "
                         "off in the project's Settings > Guards.)",
                     "no-verify-guard"};
  // Gathers the paths the call may write, then refuses the first one that is an existing config
  // file inside the checkout.
  if (on("config-guard")) {
    std::vector<std::string> candidates;
    if ((edit || short_name == "rez_file_manage" || short_name == "rez_repo_write") && path) candidates.push_back(*path);
    // Redirect targets count for every program, arguments just for those that write files. The
    // arguments are added whole, options included, since a word that names no config file is
    // dropped by the tests below.
    if (tool == "Bash")
      for (const auto& seg : split_command(command)) {
        candidates.insert(candidates.end(), seg.targets.begin(), seg.targets.end());
        const CommandHead head = command_head(seg.words);
        if (head.rest.empty()) continue;
        const std::string p = program_name(head.rest[0]);
        const std::vector<std::string> a(head.rest.begin() + 1, head.rest.end());
        static const char* const kWriters[] = {"tee", "cp", "mv", "install", "ln", "rsync", "scp", "truncate", "rm"};
        if (guard_one_of(p, kWriters) || ((p == "sed" || p == "perl") && guard_in_place(p, a)))
          candidates.insert(candidates.end(), a.begin(), a.end());
      }
    for (const auto& c : candidates) {
      if (!path_in_checkout(c, cwd, root)) continue;
      const std::string shown = display_path(c, cwd, root);
      if (!guard_config_file(shown)) continue;
      fs::path on_disk(c);
      if (on_disk.is_relative()) on_disk = cwd / on_disk;
      std::error_code ec;
      // A config that is not there yet may be created; the guard protects the ones in place.
      if (!fs::exists(on_disk, ec)) continue;
      return Refusal{shown +
                         " is a linter, formatter, type-checker or hook config. Fix the code so it passes the rule as it "
                         "is; if the rule itself is wrong, say so in your report and a person changes it. (Guard "
                         "`config-guard`; a person can turn it off in the project's Settings > Guards.)",
                     "config-guard"};
    }
  }
  // Comes last because fact_gate records the path when it refuses. An edit stopped by an earlier
  // guard is not recorded, so its questions are still asked later.
  if (edit && on("fact-gate")) return fact_gate(payload, cwd, root);
  return std::nullopt;
}

}  // namespace rez::guards
