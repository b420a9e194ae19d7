#pragma once
// A run script as the rest of the system starts it: what runs (a program
// and its arguments), where, under which id and title, and whether it is a
// production step that only a person starts. Plus the pieces every builder
// of one shares: shell quoting and the production test of a command line.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::run_scripts {

struct RunScript {
  std::string id;      // "<source>:<folder>:<name>"
  std::string source;  // "target", "scaffold", "package.json" ...
  std::optional<std::string> kind;  // "run", "build" ... for target commands
  std::string title;
  std::string cwd;                  // absolute
  std::string command;              // the command line as shown
  std::vector<std::string> argv;    // what is started; empty when unresolved
  bool production = false;
  std::optional<std::string> explanation;  // why there is nothing to run yet
  // The variables an authored entry sets itself (its "env" names, sorted),
  // and whether it must run through a shell (it names a "shell", or it is a
  // "script" of several lines): what a Run tab prepares for it.
  std::vector<std::string> env;
  bool shell = false;
  bool operator==(const RunScript&) const = default;
};

// {"id", "source", "kind"?, "title", "cwd", "command", "argv", "production",
// "explanation"?}.
json::Value to_json(const RunScript& s);

// One POSIX shell word: left bare when it is only safe characters, else in
// single quotes (a ' written as '\''). The empty text is ''.
std::string shell_quote(std::string_view word);
// Every element quoted, joined with single spaces.
std::string shell_join(const std::vector<std::string>& argv);

// Whether the command line puts something on a hosted service. No hosted
// provider's publish commands are known to this build, so none is found.
std::optional<std::string> guard_reason(std::string_view command_line);

// A command line that ships something: the guard's finding, or a word whose
// last '/'-part, before its first '.' and then its first ':', is release,
// publish or deploy.
bool is_production_command(std::string_view command_line);

// One `scripts` entry of a `.rez/run.json` as the run list reads it: the
// sentence of what is wrong (an object with a text `id` and exactly one of
// `argv`, `command` (one line) or `script`; `guarded` a boolean, `cwd` a
// text), else whether it is a production step (guarded, or its command
// line ships something).
struct RunEntryRead {
  std::optional<std::string> problem;
  bool production = false;
};
RunEntryRead read_run_entry(const json::Value& entry);

}  // namespace rez::run_scripts
