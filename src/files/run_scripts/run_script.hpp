#pragma once
// A run script as the rest of the system starts it: what runs (a program
// and its arguments), where, under which id and label, and whether it is a
// production step that only a person starts; the authored entry of the run
// file behind one, its environment values, the run file's state and the
// package-manager report. Plus the pieces every builder of one shares:
// word quoting per shell, the production-step rule and the name heuristics.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::run_scripts {

// One environment value: a literal text, or a reference to a vault entry
// (`{"$vault": name, "service": s, "scope"?: "project"|"global"}`) filled at
// launch.
struct EnvValue {
  std::string value;  // the literal, or the vault entry's name
  bool vault = false;
  std::string service;
  std::optional<std::string> scope;
  static EnvValue literal(std::string v) { return EnvValue{std::move(v), false, {}, std::nullopt}; }
  bool operator==(const EnvValue&) const = default;
};
using Env = std::map<std::string, EnvValue>;  // names in ascending byte order

// Where an authored entry's app is seen: `url`, `port`, `path`.
struct AuthoredPreview {
  std::optional<std::string> url;
  std::optional<std::uint32_t> port;
  std::optional<std::string> path;
  bool operator==(const AuthoredPreview&) const = default;
  static const json::Record<AuthoredPreview>& json_record();
};

// Where a script's app is seen, and who said so: "authored", "project" or
// "guessed".
struct ScriptPreview {
  std::string url;
  std::string source;
  bool operator==(const ScriptPreview&) const = default;
  static const json::Record<ScriptPreview>& json_record();
};

// One authored entry of `.rez/run.json` after validation.
struct CustomEntry {
  std::string id;
  std::string label;
  std::string kind = "other";
  std::string cwd = ".";
  Env env;
  std::optional<std::string> summary;
  std::optional<std::string> package_manager;
  bool install = false;
  std::vector<std::string> before;
  std::optional<std::vector<std::string>> argv;
  std::optional<std::string> command;
  std::optional<std::string> script;
  std::optional<AuthoredPreview> preview;
  std::vector<std::string> platforms;
  std::vector<std::string> toolchains;
  std::optional<std::string> shell;
  bool guarded = false;
  bool operator==(const CustomEntry&) const = default;
  static const json::Record<CustomEntry>& json_record();
};

// One runnable script as the system reports it.
struct RunScript {
  std::string id;      // "<source>:<path>:<name>", "custom:<cwd>:<id>"
  std::string source;  // "custom", "package.json", "cargo", "make" ...
  std::string path = ".";  // repository-relative folder, "." for the root
  std::string name;
  std::string label;
  std::vector<std::string> argv;  // what is started, program first
  std::string kind = "other";
  std::optional<std::string> summary;
  Env env;
  bool shell = false;  // argv is a composed shell invocation
  std::string display;
  std::optional<std::string> package_manager;
  std::optional<CustomEntry> entry;
  bool editable = false;
  // The folder it runs in when not its `path`: producers outside discovery
  // (targets, the scaffolder) set it, and a resolved launch carries the
  // absolute folder it starts in.
  std::optional<std::string> cwd;
  std::optional<ScriptPreview> preview;
  std::vector<std::string> toolchains;
  std::optional<std::string> unavailable;
  bool guarded = false;
  bool operator==(const RunScript&) const = default;
  static const json::Record<RunScript>& json_record();
};

// The run file's state: `path`, `present`, `error` (null when none),
// `entries`.
struct CustomState {
  std::string path = ".rez/run.json";
  bool present = false;
  std::optional<std::string> error;
  std::vector<CustomEntry> entries;
  bool operator==(const CustomState&) const = default;
  static const json::Record<CustomState>& json_record();
};

// The root's package manager (null when none) and those found on PATH.
struct PackageManagers {
  std::optional<std::string> detected;
  std::vector<std::string> available;
  bool operator==(const PackageManagers&) const = default;
  static const json::Record<PackageManagers>& json_record();
};

json::Value to_json(const RunScript& s);
json::Value to_json(const CustomEntry& e);
json::Value to_json(const CustomState& s);
json::Value to_json(const PackageManagers& p);
json::Value to_json(const EnvValue& v);

// The folder a script starts in: its `cwd` (joined to the repository when
// relative), else its `path` below the repository.
std::filesystem::path folder_of(const RunScript& s, const std::filesystem::path& repository);
// An authored entry that names its own shell or is a bash script, or a
// script that sets variables: what a Run tab prepares and a bare start
// (a preview) does not.
bool needs_run_tab(const RunScript& s);
// The names of a script's environment, ascending.
std::vector<std::string> env_names(const RunScript& s);

// ---- quoting

// One POSIX shell word: unchanged when not empty and only ASCII letters,
// digits and "_./:=@%+-", else in single quotes (a ' written as '\'').
std::string posix_quote(std::string_view word);
// Every element POSIX-quoted, joined with single spaces.
std::string shell_join(const std::vector<std::string>& argv);
// Always single-quoted: fish doubles backslashes and escapes quotes,
// PowerShell doubles each of its five single-quote characters.
std::string fish_quote(std::string_view word);
std::string pwsh_quote(std::string_view word);
// One cmd.exe argument, or the sentence why it cannot be passed safely.
struct CmdQuote {
  std::optional<std::string> word;
  std::optional<std::string> refusal;
};
CmdQuote quote_for_cmd(std::string_view argument);

// ---- production steps

// The ids of the run-file entries the built-in stack flows mark as
// production entries.
bool is_builtin_production_id(std::string_view id);
// Why an entry (its id, its command text) is a production step: a built-in
// production id, or a hosted-service command in one of its segments.
std::optional<std::string> production_reason(std::string_view id, std::string_view command_text);
// The part of the name before its first ':' is release, publish or deploy.
bool is_production_name(std::string_view name);
// The word after its last '/' or '\', cut before an '@' that is not its
// first character, lower-cased, a final ".cmd" or ".exe" removed.
std::string program_name(std::string_view word);
// "is guarded (a production step): only a person starts it, …" for a
// guarded script (its own mark or its entry's); none otherwise.
std::optional<std::string> guarded_refusal(const RunScript& s);
// A target's command line that ships something: the hosted-service rule, or
// a word whose last '/'-part, before its first '.' and then its first ':',
// is release, publish or deploy.
bool is_production_command(std::string_view command_line);
// Either of the two above for a run-file entry, its command text cut once:
// a production id or hosted-service command (production_reason), or a
// production command line (is_production_command).
bool is_production_entry(std::string_view id, std::string_view command_text);

// ---- name and command heuristics

// "dev" (dev, start, serve, watch), "build" (build, compile), "lint",
// "typecheck" (typecheck, tsc), "test" (test, check), else "other", tried
// in that order on the lower-cased name.
std::string kind_of_name(std::string_view name);
// The port a command line names itself (--port=, --web-port=, PORT=, -p,
// --port, --web-port, php -S host:port, python -m http.server N).
std::optional<std::uint16_t> explicit_port(std::string_view command_line);
// The port a known development tool of the command listens on by default.
std::optional<std::uint16_t> default_port(std::string_view command_line);
// A decimal number 0..65535, digits only after one optional '+'.
std::optional<std::uint16_t> port_text(std::string_view text);

// ---- small shared helpers

// The SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// "<path>.<pid>-<n>.tmp", n a process-wide counter from 0.
std::filesystem::path tmp_sibling_path(const std::filesystem::path& path);
// The first text that repeats an earlier one, letter case ignored.
std::optional<std::string> first_case_duplicate(const std::vector<std::string>& texts);
// The kind of a stored podcast record that names none.
inline constexpr std::string_view kDefaultPodcastKind = "general";

// One `scripts` entry of a `.rez/run.json` as the stack flows read it: the
// sentence of what is wrong (an object with a text `id` and exactly one of
// `argv`, `command` (one line) or `script`; `guarded` a boolean, `cwd` a
// text), else whether it is a production step (guarded, or its id or
// command text is one).
struct RunEntryRead {
  std::optional<std::string> problem;
  bool production = false;
};
RunEntryRead read_run_entry(const json::Value& entry);

}  // namespace rez::run_scripts
