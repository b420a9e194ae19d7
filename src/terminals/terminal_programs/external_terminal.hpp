#pragma once
// Opening a folder in the computer's own terminal program: the built-in
// catalogue of terminal programs, which of them this computer has, the
// choice of one (the pinned one, else the next that works), its command
// line and its start, detached from the service.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::external_terminal {

// One row of the catalogue.
struct TerminalProgram {
  std::optional<std::string_view> program;  // looked up on the search path
  std::string_view id;
  std::string_view label;
  std::vector<std::string_view> app_paths;  // application bundles; may start with "~/"
  int platform = 0;                         // 0 Windows, 1 Linux, 2 macOS
  bool system = false;                      // part of the OS, always there
};

// The eight rows in catalogue order (the "auto" order of each platform).
const std::vector<TerminalProgram>& catalogue();
// "auto" or the id of any row of any platform, exactly.
bool is_known(std::string_view id);

// The facts of the running system the opener asks for.
class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  virtual int os() const = 0;
  virtual std::optional<std::string> var(const std::string& name) const = 0;
  virtual bool is_file(const std::string& path) const = 0;
  virtual bool is_dir(const std::string& path) const = 0;
  // The program's full path on the fresh search path, or none.
  virtual std::optional<std::string> which(const std::string& program) const = 0;
};

// What the launcher starts: an argument list, never a shell string.
struct TerminalLaunch {
  std::string program;
  std::vector<std::string> args;
  std::string dir;
  std::map<std::string, std::string> env;  // set over the child's environment
  bool new_console = false;
};

class TerminalLauncher {
 public:
  virtual ~TerminalLauncher() = default;
  // Nothing, or the sentence why it did not start.
  virtual std::optional<std::string> launch(const TerminalLaunch& l) = 0;
};

// The probe and launcher in force: the real ones unless a test put others
// in their slots (an empty slot puts the real one back).
std::shared_ptr<SystemProbe> probe();
std::shared_ptr<TerminalLauncher> launcher();
void set_probe(std::shared_ptr<SystemProbe> p);
void set_launcher(std::shared_ptr<TerminalLauncher> l);

// A row as found on this computer.
struct DetectedTerminal {
  std::string id;
  std::string label;
  bool installed = false;
  std::optional<std::string> path;
  bool system = false;
};

std::string expand_home(std::string_view path, const SystemProbe& probe);
std::optional<std::string> locate(const TerminalProgram& row, const SystemProbe& probe);
// The rows of the probe's platform, in catalogue order.
std::vector<DetectedTerminal> detect(const SystemProbe& probe);
// The installed rows to try for `requested`: its own first (unless "auto"),
// then every other installed id once, in detection order.
std::vector<const DetectedTerminal*> candidates(const std::vector<DetectedTerminal>& rows, std::string_view requested);
json::Value terminal_json(const DetectedTerminal& row);

// The install offer of a terminal program the window shows beside a
// missing one, or none.
using OfferSource = std::function<std::optional<json::Value>(std::string_view id)>;

// The answer of GET /api/terminal/external.
json::Value list_json(const std::vector<DetectedTerminal>& rows, std::string_view pinned, const SystemProbe& probe,
                      const OfferSource& offers);

// A word of a Windows Terminal command line: every ";" preceded by a
// backslash, so that wt does not read it as the start of a new tab.
std::string wt_word(std::string_view word);

// The shell a terminal opens with, where the terminal takes one (Windows).
struct Shell {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

struct OpenedTerminal {
  std::string id;
  std::string label;
  std::string dir;
  std::vector<std::string> command;
  bool fell_back = false;
  std::optional<std::string> note;
};

// Opens `folder` in the terminal `requested` ("auto" or an id), falling
// back to the next that works; the failures go into the note.
Result<OpenedTerminal> open(const SystemProbe& probe, TerminalLauncher& launcher, const std::string& folder,
                            const std::optional<Shell>& shell, std::string_view requested);

// The real launcher: the program in a session of its own, standard error
// into an unlinked log file, watched for 900 ms; a program that ends within
// that with another code than 0 (or by a signal, as 128+N) is a failure
// naming its last line of error output; one still running is then waited
// for by a thread of its own.
std::optional<std::string> launch_detached(const TerminalLaunch& l);

// The environment a started terminal program gets: the service's, without
// its secrets (the terminals' stripping rules) or the machine token, with
// PATH the fresh search path, then the launch's own entries.
std::map<std::string, std::string> launch_environment(const std::map<std::string, std::string>& extra);

}  // namespace rez::external_terminal
