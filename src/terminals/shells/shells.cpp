/*
 * Finds the shells of this machine and turns profile references into something a terminal can
 * start. inventory reads /etc/shells and probes versions; cached_inventory keeps the result for
 * the whole process, and redetect replaces it under two locks. For a launch, profile_for_launch
 * gets a Profile from profile_for_ref, check_launch makes sure its program can be found, and
 * spawn_spec_for_profile fills the pty's spec from the outcome. A plain shell goes by
 * terminal_plan or command_in and then apply_plan. The other functions are text helpers for WSL,
 * Windows paths, version output and Git Bash settings.
 */
#include "terminals/shells/shells.hpp"

#include <cstdint>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/json/parse.hpp"
#include "service/logs/logs.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "terminals/pty/pty.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "terminals/shell_pref/shell_pref.hpp"

namespace rez::shells {

namespace {

Status as_status(std::optional<std::string> why) {
  if (why) return fail(std::move(*why));
  return {};
}

bool is_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a /bin/sh that links to another program counts as a regular
  // file. The execute bit is asked as well, since a file that cannot be run is no shell to offer.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A shell of one of the Linux kinds, with the start arguments of its kind.
shell_pref::Shell new_shell(const std::string& id, const std::string& path) {
  // The id fills both the first and the fourth member, id and kind: for these Linux shells the two
  // are the same word, and version_args later goes by the kind.
  shell_pref::Shell sh{id, shell_pref::display_name(id), path, id};
  if (id == "bash") sh.args = {"--login", "-i"};
  else if (id == "zsh") sh.args = {"-l"};
  sh.source = "/etc/shells";
  sh.os = std::string(shell_pref::current_os());
  return sh;
}

// Every shell asked for its version at once, one thread each; all joined
// before the answer.
void probe_versions(shell_pref::Inventory& inv) {
  std::vector<std::thread> threads;
  // One slot per shell is the most that can be needed, as a shell without version arguments starts
  // no thread.
  threads.reserve(inv.shells.size());
  for (auto& sh : inv.shells) {
    auto args = version_args(sh.kind);
    if (!args) continue;
    // Each thread holds a reference to its own element and writes only that element's version, so
    // no lock is needed. It also means inv.shells must not grow or shrink until the threads are
    // joined.
    threads.emplace_back([&sh, args = std::move(*args)] {
      if (auto out = run_capture(sh.program, args, std::chrono::seconds(2))) sh.version = parse_version(*out);
    });
  }
  // The threads refer to the caller's inventory, and destroying a std::thread that is still
  // joinable ends the process, so the function cannot return before this loop.
  for (auto& t : threads) t.join();
}

}  // namespace

bool is_shell_id(std::string_view id) { return shell_pref::is_shell_id(id); }

Status check_setting(const json::Value& setting) { return as_status(shell_pref::check_setting(setting)); }

// Walks the file line by line and keeps, for each known name, the first path that exists, in file
// order. The login shell becomes auto_id only when a shell of its name is in the list and its own
// path exists. `exists` is passed in, so the function touches no disk itself.
shell_pref::Inventory inventory_from(std::string_view etc_shells, const std::optional<std::string>& login_shell,
                                     const std::function<bool(const std::string&)>& exists) {
  static constexpr std::string_view kKnown[] = {"bash", "zsh", "fish", "nu", "sh"};
  shell_pref::Inventory inv;
  std::optional<std::string> named;  // the id of the login shell's program
  while (!etc_shells.empty()) {
    const auto nl = etc_shells.find('\n');
    std::string_view line = text::trim(etc_shells.substr(0, nl));
    etc_shells = nl == std::string_view::npos ? std::string_view() : etc_shells.substr(nl + 1);
    // Only absolute paths are read on, which drops comment lines along with blank ones.
    if (line.empty() || line.front() != '/') continue;
    const std::string path(line);
    const std::string id = base_name(path);
    if (std::find(std::begin(kKnown), std::end(kKnown), id) == std::end(kKnown)) continue;
    // Done before the duplicate test, so a login shell listed as a second spelling still counts:
    // with /bin/bash kept and /usr/bin/bash as the login shell, auto_id is "bash", and the program
    // started for it is /bin/bash.
    if (login_shell && *login_shell == path && exists(path)) named = id;
    if (inv.find(id) || !exists(path)) continue;
    inv.shells.push_back(new_shell(id, path));
  }
  if (named) {
    inv.auto_id = named;
  } else if (login_shell) {
    // $SHELL names a program /etc/shells spells another way (/usr/bin/zsh
    // beside /bin/zsh): the shell of the same name, when there is one.
    const std::string id = base_name(*login_shell);
    // Being present on disk is not enough: a login shell whose name is not in the list leaves
    // auto_id unset, so auto_id never names a shell that find cannot return.
    if (inv.find(id) && exists(*login_shell)) inv.auto_id = id;
  }
  return inv;
}

shell_pref::Inventory inventory() {
  std::ifstream f("/etc/shells");
  // A file that cannot be opened reads as empty text, which ends in an empty list without an auto
  // shell and not in an error.
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto inv = inventory_from(text, env::given("SHELL"), &is_file);
  probe_versions(inv);
  return inv;
}

namespace {
struct KeptShells {
  std::mutex list_mu;    // guards list and generation
  std::mutex detect_mu;  // one detection at a time
  std::shared_ptr<const shell_pref::Inventory> list;
  std::uint64_t generation = 0;
};
KeptShells& kept_shells() {
  // A static inside the function is built on first use, and the language makes that safe when
  // several threads arrive at once.
  static KeptShells k;
  return k;
}
}  // namespace

// Runs a new detection, or takes over one that another thread finished while this one waited. The
// generation tells the two apart: threads A and B both read 4, A detects and raises it to 5, and B
// then sees 5 instead of 4 and returns A's list. Lists already handed out stay valid, because they
// are shared and never changed in place.
std::shared_ptr<const shell_pref::Inventory> redetect() {
  auto& k = kept_shells();
  std::uint64_t seen;
  {
    std::lock_guard lk(k.list_mu);
    // Must be read before waiting for detect_mu; read afterwards, it would already include the
    // other thread's result and the detection would run a second time.
    seen = k.generation;
  }
  std::lock_guard detecting(k.detect_mu);
  {
    std::lock_guard lk(k.list_mu);
    if (k.generation != seen && k.list) return k.list;
  }
  agent_cli::expire_fresh_path();
  auto fresh = std::make_shared<const shell_pref::Inventory>(inventory());
  // list_mu is taken again only for the swap. Held during the detection, it would block every
  // reader of the cached list while shells are being asked for their versions.
  std::lock_guard lk(k.list_mu);
  k.list = fresh;
  ++k.generation;
  return fresh;
}

// The first lock ends with its block, before redetect is called: redetect locks the same
// std::mutex, which a thread must not lock twice.
std::shared_ptr<const shell_pref::Inventory> cached_inventory() {
  {
    auto& k = kept_shells();
    std::lock_guard lk(k.list_mu);
    if (k.list) return k.list;
  }
  return redetect();
}

Status resolve_profile(std::string_view name, std::string_view reference) {
  constexpr std::string_view kShell = "shell:";
  // A well-formed shell reference is accepted by its form alone, so a setting may name a shell
  // this machine lacks. The refusal then comes from profile_for_launch when the terminal is
  // opened.
  if (reference.substr(0, kShell.size()) == kShell && is_shell_id(reference.substr(kShell.size()))) return {};
  const std::vector<std::string> profiles = terminal_profiles::profile_ids();
  if (!reference.starts_with(kShell) && is_known_profile_ref(profiles, reference)) return {};
  // A shell id too long for the rule, or an agent inside WSL, is known
  // when this machine has it.
  if (profile_for_ref(reference)) return {};
  return fail(std::string(name) + " '" + std::string(reference) + "' is not a known terminal profile. Known: " +
              text::join(profiles));
}

// Plans are sought from the most specific name to the general catalogue: the bare "shell", a
// detected shell, an agent program, then any other profile. Nothing is returned for an unknown
// reference.
std::optional<LaunchPlan> launch_for_profile(std::string_view profile) {
  constexpr std::string_view kShell = "shell:";
  // No program is named here, so the choice of the shell is left to whoever carries out the plan.
  if (profile == "shell") return LaunchPlan{std::nullopt, {}, "Shell", std::nullopt, false};
  if (profile.substr(0, kShell.size()) == kShell) {
    const auto id = profile.substr(kShell.size());
    // A malformed id is turned away before cached_inventory, which may have to run a whole
    // detection.
    if (!is_shell_id(id)) return std::nullopt;
    const auto machine = cached_inventory();
    const shell_pref::Shell* sh = machine ? machine->find(id) : nullptr;
    if (!sh) return std::nullopt;
    return LaunchPlan{sh->program, {}, std::string(id), std::nullopt, false};
  }
  if (auto agent = terminal_profiles::resolve_program(profile))
    return LaunchPlan{agent->program, agent->args, std::string(profile), agent->kind, false};
  // A sign-in, daemon or person's profile: what the catalogue says it starts.
  auto found = terminal_profiles::find_profile(profile);
  if (!found) return std::nullopt;
  return LaunchPlan{found->command, found->args, found->label, found->agent_kind, found->manual};
}

// `known` is not consulted for shell references: they are judged by form, so "shell:fish" counts
// as known whether or not the list has it.
bool is_known_profile_ref(const std::vector<std::string>& known, std::string_view reference) {
  constexpr std::string_view kShell = "shell:";
  if (reference.substr(0, kShell.size()) == kShell) return is_shell_id(reference.substr(kShell.size()));
  return std::find(known.begin(), known.end(), reference) != known.end();
}

// Gives the standard output of a run that ended in time with success, and nothing otherwise, so
// cut-off text or the output of a failed run is never parsed as a version. Input and error output
// are tied to null, which keeps a program from waiting for typing.
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::nanoseconds limit) {
  launch::Command cmd(program, args);
  cmd.in = launch::Stdio::Null;
  cmd.err = launch::Stdio::Null;
  // Overrides a value inherited from the environment, since this variable decides the encoding in
  // which wsl.exe writes.
  cmd.set_env("WSL_UTF8", "0");
  launch::RunLimits limits;
  // The cast cuts off fractions: two seconds become 2000, and anything under a millisecond becomes
  // 0.
  limits.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  limits.drain = std::chrono::milliseconds(200);
  limits.max_output = 1024 * 1024;
  auto ran = launch::run(std::move(cmd), limits);
  if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
  return std::move(ran->out);
}

namespace {
bool ascii_iequal(std::string_view a, std::string_view b) {
  return text::ascii_lower(a) == text::ascii_lower(b);
}
bool is_env_name(std::string_view n) {
  if (n.empty() || (n.front() >= '0' && n.front() <= '9')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}
}  // namespace

// Adds names to a WSLENV list without disturbing what is there: "A/p:B" with the names a and C
// gives "A/p:B:C". Existing entries keep their flags and order, and empty pieces between colons
// are dropped.
std::string wslenv(const std::optional<std::string>& current, const std::vector<std::string>& names) {
  std::vector<std::string> entries;
  if (current) {
    std::string_view rest = *current;
    while (true) {
      const auto colon = rest.find(':');
      const auto piece = rest.substr(0, colon);
      if (!piece.empty()) entries.emplace_back(piece);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& name : names) {
    // WSLENV and PATH are never added, in any letter case, nor is a name that could not stand in
    // the list, such as one holding a colon or a slash.
    if (!is_env_name(name) || ascii_iequal(name, "WSLENV") || ascii_iequal(name, "PATH")) continue;
    const bool there = std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
      // Only the part before the slash is the name; the rest are flags. Without a slash find
      // returns npos and substr keeps the whole entry.
      return ascii_iequal(std::string_view(e).substr(0, e.find('/')), name);
    });
    if (!there) entries.push_back(name);
  }
  return text::join(entries, ":");
}

// C:\Users\me becomes /mnt/c/Users/me, and a bare C: becomes /mnt/c/. Network paths, paths without
// a drive and drive-relative ones such as C:notes come back with their slashes as they were.
std::string to_wsl_path(std::string_view path) {
  std::string p(path);
  // The longer prefix has to be tried first, since the shorter one matches it too. Cutting its 8
  // characters and putting two backslashes back turns \\?\UNC\host\share into \\host\share.
  if (p.starts_with(R"(\\?\UNC\)")) p = R"(\\)" + p.substr(8);
  else if (p.starts_with(R"(\\?\)")) p = p.substr(4);
  if (p.empty() || p.starts_with(R"(\\)")) return p;
  // isalpha and tolower are undefined for negative values, which a plain char can hold for
  // non-ASCII bytes. The test against 0x80 then keeps a locale from accepting other letters as a
  // drive.
  const auto letter = static_cast<unsigned char>(p[0]);
  const bool drive = p.size() >= 2 && std::isalpha(letter) && letter < 0x80 && p[1] == ':' &&
                     (p.size() == 2 || p[2] == '\\' || p[2] == '/');
  if (!drive) return p;
  std::string rest = p.size() == 2 ? std::string("/") : p.substr(2);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return "/mnt/" + std::string(1, static_cast<char>(std::tolower(letter))) + rest;
}

// Takes the first dotted number of the first line that is not blank. "GNU bash, version
// 5.2.21(1)-release" gives "5.2.21": the run of digits and dots stops at the bracket. Later lines
// are not looked at, even when the first has no version.
std::optional<std::string> parse_version(std::string_view output) {
  const std::string decoded = text::lossy_utf8(output);
  std::string_view rest = decoded, line;
  bool found = false;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty()) {
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto is_run = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    if (!is_run(line[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && is_run(line[j])) ++j;
    std::string_view run = line.substr(i, j - i);
    // The position moves past the run before the run is judged, so the `continue` below goes on to
    // new text instead of meeting the same run for ever.
    i = j;
    while (!run.empty() && run.front() == '.') run.remove_prefix(1);
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    // A number without an inner dot, or with two dots in a row, is passed over: "build 7 of 1..2,
    // 3.4" gives "3.4".
    if (run.find('.') == std::string_view::npos || run.find("..") != std::string_view::npos) continue;
    return std::string(run);
  }
  return std::nullopt;
}

// Nothing means the shell is not asked at all; probe_versions then starts no thread and the
// version stays unset. Both "sh" and "wsl" take that way.
std::optional<std::vector<std::string>> version_args(std::string_view kind) {
  if (kind == "git-bash" || kind == "bash" || kind == "zsh" || kind == "fish" || kind == "nu")
    return std::vector<std::string>{"--version"};
  if (kind == "pwsh" || kind == "powershell")
    return std::vector<std::string>{"-NoLogo", "-NoProfile", "-Command", "$PSVersionTable.PSVersion.ToString()"};
  if (kind == "cmd") return std::vector<std::string>{"/d", "/c", "ver"};
  return std::nullopt;
}

std::string join_windows(std::string_view folder, std::string_view relative) {
  // The slash is used only when the folder has one and no backslash. This is settled before the
  // trailing separators are cut, because in "C:/" the only hint is the one about to go. "C:/Git"
  // with "bin\bash.exe" gives "C:/Git/bin/bash.exe".
  const char sep = folder.find('/') != std::string_view::npos && folder.find('\\') == std::string_view::npos ? '/' : '\\';
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.remove_suffix(1);
  std::string rel(relative);
  std::replace(rel.begin(), rel.end(), '\\', sep);
  return std::string(folder) + sep + rel;
}

std::optional<std::string> parent_folder(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  const auto cut = path.find_last_of("\\/");
  // A top-level folder has no parent here: "C:\Git" is cut right after the colon and "/usr" at
  // position 0, so both give nothing, while "C:\Git\bin" gives "C:\Git". Position 0 must be tested
  // before path[cut - 1] is read.
  if (cut == std::string_view::npos || cut == 0 || path[cut - 1] == ':') return std::nullopt;
  return std::string(path.substr(0, cut));
}

// Falls back to /bin/sh, with no arguments, when there is no auto shell, when its id is not in the
// list, or when it is a WSL shell.
ShellPlan terminal_plan(const shell_pref::Inventory& machine) {
  if (machine.auto_id)
    if (const auto* sh = machine.find(*machine.auto_id); sh && sh->kind != "wsl")
      return ShellPlan{sh->program, sh->args, {sh->env.begin(), sh->env.end()}};
  return ShellPlan{"/bin/sh", {}, {}};
}

ShellPlan terminal_plan() { return terminal_plan(*cached_inventory()); }

// Gives a Profile for three kinds of reference: a found shell, an agent inside a WSL distribution,
// and whatever the profile catalogue knows. A shell or WSL reference the machine cannot serve ends
// with nothing and is not tried against the catalogue.
std::optional<Profile> profile_for_ref(std::string_view reference, const shell_pref::Inventory& machine) {
  constexpr std::string_view kShell = "shell:";
  if (reference.starts_with(kShell)) {
    const auto* sh = machine.find(reference.substr(kShell.size()));
    if (!sh) return std::nullopt;
    Profile p = terminal_profiles::new_profile(std::string(reference), sh->label, sh->program,
                                               "A " + sh->label + " shell. Opening it changes no default.");
    p.args = sh->args;
    return p;
  }
  constexpr std::string_view kWslAgent = "wsl-agent:";
  if (reference.starts_with(kWslAgent)) {
    const auto rest = reference.substr(kWslAgent.size());
    // The split is at the first colon only: "wsl-agent:claude:Ubuntu-22.04" gives the agent claude
    // and the distribution Ubuntu-22.04, which is then sought as "wsl:Ubuntu-22.04".
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto agent_id = rest.substr(0, colon);
    const std::string distro(rest.substr(colon + 1));
    const auto* tool = agent_cli::descriptor_by_id(agent_id);
    const auto* sh = machine.find("wsl:" + distro);
    if (!tool || !sh) return std::nullopt;
    const std::string program(tool->program);
    Profile p = terminal_profiles::new_profile(std::string(reference), program + " (" + distro + ", WSL)", sh->program,
                                               std::string(tool->label) + " inside the " + distro +
                                                   " WSL distribution. A plain terminal you drive yourself.");
    p.args = sh->args;
    // bash runs as a login and interactive shell so that the person's start files are read first,
    // which is where PATH is often extended. exec then puts the agent in bash's place, so the
    // terminal ends when the agent does.
    p.args.insert(p.args.end(), {"-e", "bash", "-lic", "exec " + program});
    p.manual = true;
    return p;
  }
  return terminal_profiles::find_profile(reference);
}

std::optional<Profile> profile_for_ref(std::string_view reference) {
  return profile_for_ref(reference, *cached_inventory());
}

namespace {

constexpr std::string_view kModFolder = "claude-mods/rez-interactive";

// A built-in Interactive-pane profile whose mod folder is missing: the pane's
// arguments dropped, every other one kept in order.
void drop_missing_pane(Profile& p) {
  // The folder is the argument after the flag, so a flag standing last has none and the profile is
  // left alone. Profiles that are not built in, or have another shape, are left alone as well.
  const auto at = std::find(p.args.begin(), p.args.end(), "--plugin-dir");
  if (at == p.args.end() || at + 1 == p.args.end() || !p.builtin || p.shape != "interactive") return;
  const std::string folder = *(at + 1);
  std::error_code ec;
  // The form with an error code does not throw; a folder that cannot be examined counts as
  // missing.
  if (std::filesystem::is_directory(folder, ec)) return;
  logs::warn("terminal", "'" + p.id + "': the Claude Code mod folder " + folder +
                             " is not there (reinstall the REZ tools, they ship it under tools/" +
                             std::string(kModFolder) + "); opening plain claude");
  std::vector<std::string> kept;
  // Flag and value go together, and only when both match: --plugin-dir with another folder, or
  // --settings with other JSON, stays. Skipping one extra index steps over the value.
  for (std::size_t i = 0; i < p.args.size(); ++i) {
    const bool pair_follows = i + 1 < p.args.size();
    if (pair_follows && p.args[i] == "--plugin-dir" && p.args[i + 1] == folder) {
      ++i;
      continue;
    }
    if (pair_follows && p.args[i] == "--settings" && p.args[i + 1] == R"({"tui":"fullscreen"})") {
      ++i;
      continue;
    }
    kept.push_back(p.args[i]);
  }
  p.args = std::move(kept);
}

// A profile a person wrote is never treated as an agent, even under an agent's id, so check_launch
// leaves its command unchanged.
bool is_agent_profile(const Profile& p) {
  return p.builtin && (p.family || agent_cli::login_descriptor(p.id) != nullptr);
}

}  // namespace

// Returns the profile ready to start, or a failure that says why its terminal cannot open.
// `search` is passed in, so the decision does not depend on the real PATH. The pane is cleaned up
// first, because that applies whether or not the program is found.
Result<Profile> check_launch(Profile p, const std::function<agent_cli::ProgramSearch(std::string_view)>& search,
                             bool rez_os) {
  drop_missing_pane(p);
  // Without a command there is no program to look for.
  if (!p.command) return p;
  const bool agent = is_agent_profile(p);
  const auto found = search(*p.command);
  // A plain find keeps the command as it was written. A find marked `extra` is enough only for an
  // agent, handled next; any other profile then goes on to the failure.
  if (found.path && !found.extra) return p;
  if (agent && found.path) {
    p.command = *found.path;
    const auto parent = std::filesystem::path(*found.path).parent_path();
    // The folder is kept so that spawn_spec_for_profile can put it on the child's PATH. A path
    // without a folder part leaves it unset.
    if (!parent.empty()) p.program_dir = parent.string();
    return p;
  }
  std::string looked;
  if (agent && !found.searched.empty()) {
    // At most 8 folders are named and the rest are counted: with 20 searched, the sentence lists 8
    // and ends with "and 12 more". The min keeps the end of the range inside a shorter list.
    std::vector<std::string> first(found.searched.begin(),
                                   found.searched.begin() + std::min<std::size_t>(8, found.searched.size()));
    looked = " Looked for " + text::join(found.tried) + " in " + std::to_string(found.searched.size()) +
             " folders: " + text::join(first) +
             (found.searched.size() > 8 ? " and " + std::to_string(found.searched.size() - 8) + " more" : "") + ".";
  }
  const std::string hint =
      agent && rez_os ? " On REZ OS the coding agents come with its setup: open \"Finish setting up REZ OS\" from the "
                        "apps (it needs the internet), or run `rez-os setup` in a terminal."
                      : "";
  return fail("'" + *p.command + "' is not installed, or not on this app's PATH \u2014 so the '" + p.id +
              "' terminal cannot open. Install it and reopen the tab, or use the 'shell' profile and run it "
              "yourself." + looked + hint);
}

Result<Profile> profile_for_launch(std::string_view reference) {
  constexpr std::string_view kShell = "shell:";
  auto p = profile_for_ref(reference);
  // A shell reference gets its own sentence, as a list of profile ids would not tell the person
  // which shells the computer has.
  if (!p && reference.starts_with(kShell))
    return fail("'" + std::string(reference.substr(kShell.size())) + "' is not a shell this computer has, so the '" +
                std::string(reference) + "' terminal cannot open. Settings > Terminal > Shells lists the ones it has.");
  if (!p)
    return fail("no terminal profile '" + std::string(reference) + "'. Known: " +
                text::join(terminal_profiles::profile_ids()));
  std::error_code ec;
  const bool rez_os = std::filesystem::is_regular_file("/usr/bin/rez-os", ec);
  return check_launch(std::move(*p), [](std::string_view name) { return agent_cli::find_program(name); }, rez_os);
}

// Text that is not JSON, an env that is no object and a blank path all count as not set, so a
// damaged settings file does not stop claude_git_bash_env from offering a path.
bool settings_sets_git_bash_path(std::string_view settings_text) {
  auto v = json::parse(settings_text);
  if (!v || !v->is_object()) return false;
  const json::Value* env = v->find("env");
  if (!env || !env->is_object()) return false;
  const json::Value* path = env->find("CLAUDE_CODE_GIT_BASH_PATH");
  return path && path->is_string() && !text::trim(path->as_string()).empty();
}

std::optional<std::string> git_bash_program(const shell_pref::Inventory& machine) {
  // With several Git Bash installs, the first in discovery order is used.
  for (const auto& sh : machine.shells)
    if (sh.kind == "git-bash") return sh.program;
  return std::nullopt;
}

namespace {
bool file_sets_git_bash_path(const std::filesystem::path& file) {
  std::ifstream f(file, std::ios::binary);
  if (!f) return false;
  std::string text((std::istreambuf_iterator<char>(f)), {});
  return settings_sets_git_bash_path(text);
}
}  // namespace

// Offers the variable only when nobody has set it: the process environment is asked first, then
// the user's settings, then the folder's two settings files. Any hit returns nothing, so a choice
// already made is not overridden. The files are read on each call, so an edit counts at the next
// launch.
std::optional<std::pair<std::string, std::string>> claude_git_bash_env(std::string_view program,
                                                                       const std::optional<std::string>& folder,
                                                                       const shell_pref::Inventory& machine) {
  if (program != "claude") return std::nullopt;
  if (const auto set = env::given("CLAUDE_CODE_GIT_BASH_PATH"); set && !text::trim(*set).empty()) return std::nullopt;
  const auto config = env::given("CLAUDE_CONFIG_DIR");
  const std::filesystem::path config_dir =
      config && !config->empty() ? std::filesystem::path(*config) : paths::home_dir() / ".claude";
  if (file_sets_git_bash_path(config_dir / "settings.json")) return std::nullopt;
  if (folder)
    for (const char* name : {"settings.json", "settings.local.json"})
      if (file_sets_git_bash_path(std::filesystem::path(*folder) / ".claude" / name)) return std::nullopt;
  const auto bash = git_bash_program(machine);
  if (!bash || bash->empty()) return std::nullopt;
  return std::pair<std::string, std::string>{"CLAUDE_CODE_GIT_BASH_PATH", *bash};
}

std::optional<std::pair<std::string, std::string>> claude_git_bash_env(std::string_view program,
                                                                       const std::optional<std::string>& folder) {
  // Tested here as well because the argument cached_inventory() is evaluated before the call, and
  // would start a detection for programs that never need it.
  if (program != "claude") return std::nullopt;
  return claude_git_bash_env(program, folder, *cached_inventory());
}

// Makes one shell for each line that is not blank, in the listing's order. The name is kept as
// written, so the id "wsl:Ubuntu-22.04" differs from one in another letter case.
std::vector<shell_pref::Shell> wsl_shells(std::string_view listing, const std::string& wsl_program) {
  std::vector<shell_pref::Shell> out;
  std::string text(listing);
  // In UTF-16 an ASCII letter comes with a zero byte beside it. Dropping those leaves plain text
  // for ASCII names, and a listing already in UTF-8 passes through unchanged.
  std::erase(text, '\0');
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string name(text::trim(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (name.empty()) continue;
    shell_pref::Shell sh;
    sh.id = "wsl:" + name;
    sh.label = name + " (WSL)";
    sh.program = wsl_program;
    sh.kind = "wsl";
    sh.source = "wsl.exe -l -q";
    sh.os = "windows";
    out.push_back(std::move(sh));
  }
  return out;
}

ShellPlan command_in(const shell_pref::Shell& shell, const std::optional<std::string>& folder) {
  ShellPlan out{shell.program, shell.args, {shell.env.begin(), shell.env.end()}};
  // Only a WSL shell is told its folder by argument, as a path in Linux form. For other kinds the
  // plan leaves the folder out, so the caller has to set it on the spawn.
  if (shell.kind == "wsl" && folder && !folder->empty()) {
    out.args.emplace_back("--cd");
    out.args.push_back(to_wsl_path(*folder));
  }
  return out;
}

void apply_plan(const ShellPlan& plan, pty::SpawnSpec& spec, const std::string& command) {
  spec.program = plan.program;
  spec.args = plan.args;
  // The plan's variables are laid over those already in the spec: equal names are replaced and
  // others stay. Program and arguments are replaced as a whole, while the folder and size are not
  // touched.
  for (const auto& [k, v] : plan.env) spec.env[k] = v;
  spec.command_shown = command;
  spec.shell_plan = true;
}

pty::SpawnSpec spawn_spec_for_profile(const Profile& profile, std::uint16_t cols, std::uint16_t rows) {
  pty::SpawnSpec spec;
  // PATH is changed only for a profile whose program check_launch found in an extra folder; the
  // others start with the spec's environment as it is.
  if (profile.program_dir) spec.env["PATH"] = agent_cli::path_with_dir(*profile.program_dir, agent_cli::fresh_path());
  spec.program = profile.command;
  spec.args = profile.args;
  spec.cwd = profile.cwd;
  spec.cols = cols;
  spec.rows = rows;
  return spec;
}

}  // namespace rez::shells
